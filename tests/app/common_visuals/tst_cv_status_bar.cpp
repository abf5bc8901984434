// The status bar under a real event loop: deadlines, the floating label and the fallback.
#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/vmr_floating_label.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QDialog>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTest>
#include "support/glyph_loads.h"

using namespace velmora;
using velmoracore::CoreDef;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

// The main window's part in this: it installs the bar and clears it on every resize.
class Window : public QMainWindow {
public:
    Window()
    {
        bar = new VMRStatusBar(this);
        bar->hide();
        setStatusBar(bar);
        resize(800, 600);
        show();
    }
    VMRStatusBar *bar;

protected:
    void resizeEvent(QResizeEvent *e) override
    {
        QMainWindow::resizeEvent(e);
        bar->clear_messages_and_hide();
    }
};

// Milliseconds until the bar hides, counted from clock's start; limit_ms when it never does.
qint64 hidden_at(VMRStatusBar *bar, const QElapsedTimer &clock, int limit_ms)
{
    while (bar->isVisible() && clock.elapsed() < limit_ms)
        QTest::qWait(5);
    return clock.elapsed();
}

// A busy machine may run the timer late, never early: the bounds below check the order of
// events and the earliest moment, and leave seconds of room above it.
constexpr int kLateRoomMs = 10000;

} // namespace

class TestStatusBar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { CoreDef::DEBUG = false; }

    void fresh_bar_is_idle();
    void hides_at_latest_deadline_later_message();
    void hides_at_latest_deadline_earlier_message();
    void empty_message_arms_nothing();
    void resize_clears_everything();
    void floating_label_geometry_and_style();
    void empty_floating_message_hides_label();
    void bar_without_parent_falls_back();
    void click_hides_floating_label_only();
    void clear_message_leaves_bar_visible();
    void notice_stays_until_its_time_data();
    void notice_stays_until_its_time();
    void texts_side_by_side_data();
    void texts_side_by_side();
    void unread_warnings_stay_reachable_data();
    void unread_warnings_stay_reachable();
    void a_warning_naming_a_long_column_shows_a_start_and_copies_whole();
};

void TestStatusBar::fresh_bar_is_idle()
{
    Window w;
    QVERIFY(!w.bar->has_messages());
    QVERIFY(!w.bar->hide_status_bar_timer.isActive());
    QVERIFY(!w.bar->isVisible());
    QVERIFY(!w.bar->floating_status_label->isVisible());
}

void TestStatusBar::hides_at_latest_deadline_later_message()
{
    Window w;
    QElapsedTimer clock;
    clock.start();
    w.bar->showMessage(QStringLiteral("first"), 1000);
    QVERIFY(w.bar->isVisible());
    QTest::qWait(500);
    const qint64 second_at = clock.elapsed();
    w.bar->showMessage(QStringLiteral("second"), 3000);
    // The first message's time is up, the second's is not: the bar stays.
    while (clock.elapsed() < 1500)
        QTest::qWait(20);
    if (clock.elapsed() < second_at + 3000)
        QVERIFY(w.bar->isVisible());
    const qint64 t = hidden_at(w.bar, clock, int(second_at) + 3000 + kLateRoomMs);
    QVERIFY2(t >= second_at + 3000, qPrintable(QString::number(t)));
    QVERIFY2(!w.bar->isVisible(), qPrintable(QString::number(t)));
    QVERIFY(!w.bar->has_messages());
}

void TestStatusBar::hides_at_latest_deadline_earlier_message()
{
    Window w;
    QElapsedTimer clock;
    clock.start();
    w.bar->showMessage2(QStringLiteral("first"), 5000, false);
    QTest::qWait(100);
    const qint64 second_at = clock.elapsed();
    w.bar->showMessage(QStringLiteral("second"), 1000);
    // The later message's shorter time replaces the first one's.
    QVERIFY(w.bar->time_to_hide && w.bar->time_to_hide->remainingTime() <= 1000);
    const qint64 t = hidden_at(w.bar, clock, int(second_at) + 1000 + kLateRoomMs);
    QVERIFY2(t >= second_at + 1000, qPrintable(QString::number(t)));
    QVERIFY2(!w.bar->isVisible(), qPrintable(QString::number(t)));
    QCOMPARE(w.bar->status_label->text(), QString());
}

void TestStatusBar::empty_message_arms_nothing()
{
    Window w;
    w.bar->showMessage(QString(), 100);
    w.bar->showMessage2(QString(), 100, false);
    QVERIFY(!w.bar->isVisible());
    QVERIFY(!w.bar->time_to_hide.has_value());
    QVERIFY(!w.bar->hide_status_bar_timer.isActive());
}

void TestStatusBar::resize_clears_everything()
{
    Window w;
    w.bar->showMessage(QStringLiteral("temporary"), 5000);
    w.bar->showMessage2(QStringLiteral("floating"), 5000);
    QVERIFY(w.bar->has_messages());
    w.resize(700, 500);
    QVERIFY(!w.bar->isVisible());
    QVERIFY(!w.bar->floating_status_label->isVisible());
    QVERIFY(!w.bar->has_messages());
}

void TestStatusBar::floating_label_geometry_and_style()
{
    Window w;
    QPalette p = w.bar->palette();
    p.setColor(QPalette::Window, QColor(240, 241, 242));
    w.bar->setPalette(p);
    auto *later_child = new QLabel(QStringLiteral("covering"), &w);
    later_child->show();

    const QString message = QStringLiteral("3 rows selected, mean 4.5");
    w.bar->showMessage2(message, 1000);
    const QFontMetrics fm = w.bar->floating_status_font_metrics;
    const int mw = fm.horizontalAdvance(message), mh = fm.height();
    VMRFloatingLabel *label = w.bar->floating_status_label;
    QCOMPARE(label->geometry(), QRect(800 - mw - 38, 600 - mh - 10, mw + 10, mh + 5));
    QCOMPARE(label->styleSheet(), QStringLiteral("background-color: rgb(240, 241, 242)"));
    QCOMPARE(label->text(), message);
    QCOMPARE(label->parentWidget(), &w);
    QVERIFY(label->isVisible());
    QVERIFY(!w.bar->isVisible()); // a floating message alone leaves the bar hidden
    QCOMPARE(w.children().last(), label); // raised above the other children
    QTRY_VERIFY(!label->isVisible());
    QCOMPARE(label->text(), QString());
}

void TestStatusBar::empty_floating_message_hides_label()
{
    Window w;
    w.bar->showMessage2(QStringLiteral("summary"), 5000);
    w.bar->showMessage2(QString(), 5000);
    QVERIFY(!w.bar->floating_status_label->isVisible());
    QCOMPARE(w.bar->floating_status_label->text(), QString());
}

void TestStatusBar::bar_without_parent_falls_back()
{
    for (const bool debug : {false, true}) {
        CoreDef::DEBUG = debug;
        LogCapture log;
        VMRStatusBar bar(nullptr);
        bar.showMessage2(QStringLiteral("fallback"), 2000);
        QCOMPARE(bar.status_label->text(), QStringLiteral("fallback"));
        QVERIFY(bar.isVisible());
        QCOMPARE(bar.floating_status_label->text(), QString());
        QVERIFY(!bar.floating_status_label->isVisible());
        QCOMPARE(log.count(QStringLiteral("Could not display floating status label"), LogLevel::WARNING),
                 debug ? 1 : 0);
        if (debug)
            QVERIFY(log.records(LogLevel::WARNING).last().details.has_value());
        QVERIFY(bar.time_to_hide.has_value());
    }
}

void TestStatusBar::click_hides_floating_label_only()
{
    Window w;
    w.bar->showMessage2(QStringLiteral("click me"), 400);
    VMRFloatingLabel *label = w.bar->floating_status_label;
    QTest::mouseClick(label, Qt::LeftButton);
    QVERIFY(!label->isVisible());
    QVERIFY(w.bar->has_messages()); // the text stays until the deadline
    QTRY_VERIFY(!w.bar->has_messages());
}

void TestStatusBar::clear_message_leaves_bar_visible()
{
    Window w;
    w.bar->showMessage(QStringLiteral("temporary"), 300);
    w.bar->showMessage2(QStringLiteral("in bar"), 300, false);
    w.bar->clearMessage();
    QCOMPARE(w.bar->currentMessage(), QString());
    QCOMPARE(w.bar->status_label->text(), QString());
    QVERIFY(w.bar->isVisible());
    QTRY_VERIFY(!w.bar->isVisible());
}

void TestStatusBar::notice_stays_until_its_time_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("beside"); // what the bar's own label shows then
    QTest::addColumn<QString>("line");   // the main line then
    const QString notice = QStringLiteral("Warning: low on memory");
    QTest::newRow("a message") << "message" << "Reading files" << notice;
    QTest::newRow("an in-bar message") << "message2" << "Reading files" << notice;
    QTest::newRow("clearing the line") << "clear" << "" << notice;
    QTest::newRow("ending the notice's text as a busy line") << "end" << "" << notice;
    QTest::newRow("a second notice joins") << "notice" << "" << notice + QStringLiteral("  |  Worker ready");
    QTest::newRow("the same notice again") << "same" << "" << notice;
}

// A notice is not replaced before its time by what comes after it; then the line is free.
void TestStatusBar::notice_stays_until_its_time()
{
    QFETCH(QString, road);
    QFETCH(QString, beside);
    QFETCH(QString, line);
    Window w;
    const QString notice = QStringLiteral("Warning: low on memory");
    QElapsedTimer clock;
    clock.start();
    w.bar->show_notice(notice, 1500);
    if (road == QLatin1String("message"))
        w.bar->showMessage(QStringLiteral("Reading files"), 5000);
    else if (road == QLatin1String("message2"))
        w.bar->showMessage2(QStringLiteral("Reading files"), 5000, false);
    else if (road == QLatin1String("clear"))
        w.bar->clearMessage();
    else if (road == QLatin1String("end"))
        w.bar->end_message(notice);
    else if (road == QLatin1String("notice"))
        w.bar->show_notice(QStringLiteral("Worker ready"), 100);
    else if (road == QLatin1String("same"))
        w.bar->show_notice(notice, 100);
    if (clock.elapsed() < 1500) {
        QCOMPARE(w.bar->currentMessage(), line);
        QCOMPARE(w.bar->status_label->text(), beside);
        QVERIFY(w.bar->isVisible());
    }
    // Its time up, the line takes the next message.
    QTRY_VERIFY(!w.bar->notice_held());
    QVERIFY(clock.elapsed() >= 1500);
    w.bar->showMessage(QStringLiteral("next"), 5000);
    QCOMPARE(w.bar->currentMessage(), QStringLiteral("next"));
}

void TestStatusBar::texts_side_by_side_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("second");
    const QString preview = QStringLiteral("Could not preview data, please try again later..");
    const QString long_text = QStringLiteral("Read 1,250,000 rows of sales_2026_all_regions_final.csv from the Local Cloud "
                                             "Worker in 14.2 s, with 3 columns typed as text");
    for (const QSize size : {QSize(1600, 1000), QSize(1100, 720)}) {
        const QString at = QStringLiteral(" at %1x%2").arg(size.width()).arg(size.height());
        QTest::newRow(qPrintable("a message beside" + at)) << size << "message" << preview;
        QTest::newRow(qPrintable("a long message beside" + at)) << size << "message" << long_text;
        QTest::newRow(qPrintable("an in-bar message" + at)) << size << "message2" << preview;
        QTest::newRow(qPrintable("a floating message" + at)) << size << "floating" << QStringLiteral("3 rows selected, mean 4.5");
    }
}

// A held notice and what comes meanwhile are both readable on the line, at each window size:
// apart, each whole or elided with its whole text in the tooltip, nothing drawn over either.
void TestStatusBar::texts_side_by_side()
{
    QFETCH(QSize, size);
    QFETCH(QString, road);
    QFETCH(QString, second);
    QMainWindow w;
    auto *bar = new VMRStatusBar(&w);
    QFont bold = bar->font();
    bold.setBold(true); // as the main window sets it
    bar->setFont(bold);
    w.setStatusBar(bar);
    w.setCentralWidget(new QWidget);
    w.resize(size);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString notice = QStringLiteral("Warning: Your Cloud Worker : Local Cloud Worker is running low on memory (% 4.2). "
                                          "Please consider launching a new Cloud Worker with more memory capacity");
    bar->show_notice(notice, 60000);
    if (road == QLatin1String("message"))
        bar->showMessage(second, 60000);
    else if (road == QLatin1String("message2"))
        bar->showMessage2(second, 60000, false);
    else
        bar->showMessage2(second, 60000);
    QTRY_VERIFY(bar->isVisible());
    QCoreApplication::processEvents();
    // Long texts never hold the window wider than it is.
    QCOMPARE(w.width(), size.width());

    auto *message = bar->findChild<QLabel *>(QStringLiteral("status_message_label"));
    QVERIFY2(message, "the temporary message has a label of its own");
    QCOMPARE(message->text(), notice);
    QList<QLabel *> texts{message};
    if (road == QLatin1String("floating")) {
        QVERIFY(bar->floating_status_label->isVisible());
        QCOMPARE(bar->floating_status_label->text(), second);
        // Above the bar, over none of its line.
        const QRect floating = bar->floating_status_label->geometry();
        QVERIFY2(floating.bottom() < bar->mapTo(&w, QPoint(0, 0)).y(),
                 qPrintable(QStringLiteral("%1 over the bar at %2").arg(floating.bottom()).arg(bar->y())));
    } else {
        QCOMPARE(bar->status_label->text(), second);
        texts << bar->status_label;
    }
    const QImage line = bar->grab().toImage();
    QList<QRect> places;
    for (QLabel *label : texts) {
        const QRect r = label->geometry().translated(label->parentWidget()->mapTo(bar, QPoint(0, 0)));
        QVERIFY2(bar->rect().contains(r), qPrintable(label->objectName()));
        for (const QRect &other : places)
            QVERIFY2(!r.intersects(other), qPrintable(label->objectName()));
        places << r;
        const int needed = label->fontMetrics().horizontalAdvance(label->text());
        if (needed > label->contentsRect().width())
            QCOMPARE(label->toolTip(), label->text());
        // A text that fits in half the line is never cut.
        if (needed < size.width() / 3)
            QVERIFY2(label->width() >= needed, qPrintable(label->text()));
        // What the bar shows there is the label's own drawing, with nothing beneath it.
        QCOMPARE(line.copy(r), label->grab().toImage());
    }
}

void TestStatusBar::unread_warnings_stay_reachable_data()
{
    QTest::addColumn<QString>("gone_by");
    QTest::newRow("its time") << "time";
    QTest::newRow("a window resize") << "resize";
}

// Warnings whose notice went unread are still one click away, and the bar holds its height
// for them; once read, the bar hides as before.
void TestStatusBar::unread_warnings_stay_reachable()
{
    QFETCH(QString, gone_by);
    Window w;
    const QStringList warnings = {QStringLiteral("Column 'a' was read as Windows-1252"),
                                  QStringLiteral("Column 't' was kept as the server's text:\nyear 1500")};
    w.bar->show_warnings(warnings, 300);
    QVERIFY(w.bar->warnings_clickable());
    QVERIFY(!w.bar->unread_warnings->isVisible());
    const int height = w.bar->height();
    if (gone_by == QLatin1String("resize"))
        w.resize(700, 500);
    QTRY_VERIFY(w.bar->currentMessage().isEmpty());
    QTest::qWait(50);
    QVERIFY(w.bar->isVisible());
    QVERIFY(w.bar->unread_warnings->isVisible());
    QCOMPARE(w.bar->unread_warnings->text(), QStringLiteral("2 unread warnings"));
    QCOMPARE(w.bar->height(), height);
    // Another message comes and goes: they stay.
    w.bar->showMessage(QStringLiteral("Loaded 3 rows"), 100);
    QTRY_VERIFY(w.bar->currentMessage().isEmpty());
    QVERIFY(w.bar->unread_warnings->isVisible());

    QLabel *label = w.bar->unread_warnings;
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(4, label->height() / 2));
    QTRY_VERIFY(w.bar->warnings_window && w.bar->warnings_window->isVisible());
    const QString shown = w.bar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"))->toPlainText();
    for (const QString &warning : warnings)
        QVERIFY2(shown.contains(warning), qPrintable(shown));
    QVERIFY(!label->isVisible());
    QTRY_VERIFY(!w.bar->isVisible());

    // New warnings are unread again, counted afresh; while unread, later ones join them, each once.
    w.bar->warnings_window->close();
    w.bar->show_warnings({QStringLiteral("one more")}, 100);
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("1 unread warning"));
    w.bar->show_warnings({QStringLiteral("one more"), QStringLiteral("a step's"), QStringLiteral("a step's")}, 100);
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("2 unread warnings"));
    // A later run's notice counts its own; the bar still holds both to read.
    w.bar->show_warnings({QStringLiteral("a step's")}, 100);
    QCOMPARE(w.bar->currentMessage(), QStringLiteral("Warning: a step's"));
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("2 unread warnings"));
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(4, label->height() / 2));
    QTRY_VERIFY(w.bar->warnings_window && w.bar->warnings_window->isVisible());
    QCOMPARE(w.bar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"))->toPlainText(),
             QStringLiteral("one more\n\na step's"));
    // Warnings that come while the window is open join what it shows, which stays.
    w.bar->show_warnings({QStringLiteral("a step's"), QStringLiteral("a later read's")}, 100);
    QCOMPARE(w.bar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"))->toPlainText(),
             QStringLiteral("one more\n\na step's\n\na later read's"));
}

// A warning that names a column of a 5,000-keycap name is laid out as a start of that line in
// the warnings window, and a copy by keys takes every warning whole.
void TestStatusBar::a_warning_naming_a_long_column_shows_a_start_and_copies_whole()
{
    Window w;
    QString name;
    for (int i = 0; i < 5'000; ++i)
        name += QString::fromUtf8("1\u20E3");
    const QStringList warnings = {QStringLiteral("Result column '%1' turns numbers into text").arg(name),
                                  QStringLiteral("Converted columns: x")};
    // The notice on the line lays out a start of its first line, not the whole (25,101 glyph
    // loads when it did); so do its tip and a floating message naming the column.
    const long before_show = velmora_test::glyph_loads();
    w.bar->show_warnings(warnings, 5000);
    QLabel *notice = w.bar->message_label;
    notice->repaint();
    const long at_notice = velmora_test::glyph_loads() - before_show;
    QVERIFY2(at_notice < 10 * TextBounds::SHOWN_CLUSTERS, qPrintable(QString::number(at_notice)));
    QVERIFY(TextBounds::clusters(notice->toolTip()) <= TextBounds::SHOWN_CLUSTERS + 1);
    w.bar->showMessage2(QStringLiteral("Running a formula on ") + name, 5000, true);
    QVERIFY(w.bar->floating_status_label->text().startsWith(QStringLiteral("Running a formula on 1\u20E3")));
    QVERIFY(TextBounds::clusters(w.bar->floating_status_label->text()) <= TextBounds::SHOWN_CLUSTERS + 1);
    w.bar->showMessage2(QString(), 0, true);
    QTest::mouseClick(notice, Qt::LeftButton, {}, QPoint(4, notice->height() / 2));
    QTRY_VERIFY(w.bar->warnings_window && w.bar->warnings_window->isVisible());
    auto *view = w.bar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"));
    const QStringList shown = view->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(shown.size(), 3);
    QVERIFY2(TextBounds::clusters(shown[0]) <= TextBounds::SHOWN_CLUSTERS + 60, qPrintable(QString::number(shown[0].size())));
    QVERIFY(shown[0].startsWith(QStringLiteral("Result column '1\u20E3")));
    QCOMPARE(shown[2], warnings[1]);
    QVERIFY(QTest::qWaitForWindowActive(w.bar->warnings_window));
    view->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), view);
    QApplication::clipboard()->clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), warnings.join(QStringLiteral("\n\n")));
}

QTEST_MAIN(TestStatusBar)
#include "tst_cv_status_bar.moc"
