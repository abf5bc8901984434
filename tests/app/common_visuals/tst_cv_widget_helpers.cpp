// The highlight animator, the font helper, the save modes and the UI delay.
#include "app/common_visuals/delay_ui_tool.h"
#include "app/common_visuals/eliding_header_view.h"
#include "app/common_visuals/font_helper.h"
#include "app/common_visuals/save_mode.h"
#include "app/common_visuals/widget_animator.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "support/painted_texts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <cmath>
#include <limits>
#include <memory>
#include <unistd.h>

using namespace velmora;
using velmoracore::CoreDef;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

// Lets a FontChange travel inside a QVariant, which is how addColumn and QFETCH carry it from the
// data slot to the test. It has to stand at global scope, ahead of the first
// addColumn<FontChange>.
Q_DECLARE_METATYPE(velmora::FontChange)

namespace {

// What the callable writes to standard error.
template <typename F>
QByteArray capture_stderr(F &&f)
{
    // The swap is made on descriptor 2 itself, so output is caught whether it goes through C
    // stdio, a C++ stream or a plain write.
    QTemporaryFile file;
    file.open();
    // Text still buffered from before the call must reach the real standard error, or it would
    // land in the captured bytes.
    fflush(stderr);
    const int saved = dup(2);
    dup2(file.handle(), 2);
    f();
    // Flushed while descriptor 2 still points at the file; after the restore below, leftover text
    // would miss the capture.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Duplicated descriptors share one file offset, so the writes left it at the end. Without
    // going back to 0, readAll would return nothing.
    file.seek(0);
    return file.readAll();
}


} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data is not
// a test: it fills the table for the slot of the same name, which then runs once per row.
class TestWidgetHelpers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test and each data row. Both globals are process-wide and some tests turn
    // them on, so the reset here keeps a test from depending on what ran before it.
    void init()
    {
        runtime_snapshot_glbl().is_dark_mode = false;
        CoreDef::DEBUG = false;
    }

    void narrow_header_sections_elide_data();
    void narrow_header_sections_elide();
    void header_clicks_act_as_before_data();
    void header_clicks_act_as_before();
    void combine_style_sheet_data();
    void combine_style_sheet();
    void group_box_scoping();
    void highlight_restores_after_time();
    void second_highlight_restarts_time();
    void restores_hidden_widget_not_destroyed();
    void highlight_outlives_animator();
    void animator_failure_logged_at_debug();

    void font_change_data();
    void font_change();
    void font_failure_is_logged();

    void save_mode_from_value();

    void delay_returns_at_once_data();
    void delay_returns_at_once();
    void delay_ends_at_deadline_with_events_flowing();
    void delay_stops_after_its_passes();
    void delay_bad_seconds_reported_only_in_debug();
};

void TestWidgetHelpers::combine_style_sheet_data()
{
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("expected");
    const QString s = WidgetAnimator::LIGHT_HIGHLIGHT_STYLE;
    QTest::newRow("empty") << "" << s;
    QTest::newRow("bare declarations") << "color: white;" << "color: white;" + s;
    // The style goes inside the block, before its closing brace, after one added space. Here the
    // original already has a space before the brace, so two appear; the next row's "c:d}" has
    // none, so one does.
    QTest::newRow("rule block") << "QLabel { color: red; }" << "QLabel { color: red;  " + s + " }";
    QTest::newRow("last of two blocks") << "A{a:b} B{c:d}" << "A{a:b} B{c:d " + s + " }";
}

void TestWidgetHelpers::combine_style_sheet()
{
    QFETCH(QString, original);
    QFETCH(QString, expected);
    QCOMPARE(WidgetAnimator::combine_style_sheet(original, WidgetAnimator::LIGHT_HIGHLIGHT_STYLE), expected);
}

// For a group box the highlight is wrapped in a selector built from the object name, because bare
// declarations on a widget would also cascade to its children. Dark mode selects the orange style.
void TestWidgetHelpers::group_box_scoping()
{
    runtime_snapshot_glbl().is_dark_mode = true;
    WidgetAnimator animator;
    QGroupBox named, unnamed;
    named.setObjectName(QStringLiteral("nodeGroupBox"));
    animator.highlight_widget(&named, 50);
    animator.highlight_widget(&unnamed, 50);
    QCOMPARE(named.styleSheet(), QStringLiteral("QGroupBox#nodeGroupBox{color: orange; font-weight: bold;}"));
    QCOMPARE(unnamed.styleSheet(), QStringLiteral("QGroupBox#{color: orange; font-weight: bold;}"));
    // QTRY_COMPARE keeps the event loop running while it waits, which lets the 50 ms timers fire.
    // Both boxes must get their own empty sheet back from the one animator.
    QTRY_COMPARE(named.styleSheet(), QString());
    QTRY_COMPARE(unnamed.styleSheet(), QString());
}

void TestWidgetHelpers::highlight_restores_after_time()
{
    WidgetAnimator animator;
    QLabel label;
    label.show();
    QElapsedTimer clock;
    clock.start();
    animator.highlight_widget(&label, 200);
    QCOMPARE(label.styleSheet(), WidgetAnimator::LIGHT_HIGHLIGHT_STYLE);
    QTRY_COMPARE(label.styleSheet(), QString());
    // Qt's default coarse timers may fire up to 5% early, and 5% of 200 ms is 10 ms, hence 190.
    QVERIFY(clock.elapsed() >= 190);
}

void TestWidgetHelpers::second_highlight_restarts_time()
{
    WidgetAnimator animator;
    QLabel label;
    // A sheet that isn't empty lets the last comparison tell a true restore from a mere clearing.
    label.setStyleSheet(QStringLiteral("color: white;"));
    const QString highlighted = QStringLiteral("color: white;") + WidgetAnimator::LIGHT_HIGHLIGHT_STYLE;
    animator.highlight_widget(&label, 150);
    QTest::qWait(50);
    // Starts at about 50 ms and lasts 300 ms, so the highlight should now end at about 350 ms
    // instead of 150 ms.
    animator.set_animation_to_widget(&label, WidgetAnimator::LIGHT_HIGHLIGHT_STYLE, 300);
    QCOMPARE(label.styleSheet(), highlighted); // merged into the saved sheet, not doubled
    // This wait ends at about 250 ms: 100 ms past the end of the first highlight and 100 ms before
    // the end of the second.
    QTest::qWait(200);                          // the first highlight's time is up
    QCOMPARE(label.styleSheet(), highlighted);
    // The sheet from before the first highlight must return. Had the second call saved the current
    // sheet as the original, the label would stay highlighted.
    QTRY_COMPARE(label.styleSheet(), QStringLiteral("color: white;"));
}

void TestWidgetHelpers::restores_hidden_widget_not_destroyed()
{
    LogCapture log;
    WidgetAnimator animator;
    QLabel hidden;
    hidden.setStyleSheet(QStringLiteral("color: red;"));
    auto *doomed = new QLabel;
    animator.highlight_widget(&hidden, 50);
    animator.highlight_widget(doomed, 50);
    // Deleted while its highlight is still pending, so the timer comes due for a widget that no
    // longer exists.
    delete doomed;
    QTRY_COMPARE(hidden.styleSheet(), QStringLiteral("color: red;"));
    // Both highlights end at about the same moment. The extra 30 ms gives the deleted label's turn
    // time to come before the log is checked.
    QTest::qWait(30);
    QVERIFY(!log.contains(QStringLiteral("Could not change stylesheet")));
}

void TestWidgetHelpers::highlight_outlives_animator()
{
    QLabel label;
    {
        // The animator dies at the end of this block, long before the 50 ms are up, so the restore
        // can't depend on its lifetime.
        WidgetAnimator animator;
        animator.highlight_widget(&label, 50);
    }
    QTRY_COMPARE(label.styleSheet(), QString());
}

void TestWidgetHelpers::animator_failure_logged_at_debug()
{
    LogCapture log;
    WidgetAnimator animator;
    animator.set_animation_to_widget(nullptr, QStringLiteral("color: red;"));
    const auto records = log.records(LogLevel::DEBUG);
    // A failed QCOMPARE leaves the test at once, so records.last() below is never called on an
    // empty list.
    QCOMPARE(log.count(QStringLiteral("Could not change stylesheet"), LogLevel::DEBUG), 1);
    QVERIFY(records.last().details.has_value());
    // No widget to reset is nothing to do, not a failure.
    animator.reset_style_sheet(nullptr);
    QCOMPARE(log.count(QStringLiteral("Could not change stylesheet")), 1);
}

void TestWidgetHelpers::font_change_data()
{
    QTest::addColumn<bool>("start_bold");
    QTest::addColumn<bool>("in_pixels");
    QTest::addColumn<FontChange>("change");
    QTest::addColumn<int>("size");   // points, or pixels for a pixel-sized font
    QTest::addColumn<int>("weight");
    QTest::addColumn<bool>("italic");
    QTest::addColumn<QString>("family"); // empty: unchanged

    const int normal = QFont::Normal, bold = QFont::Bold;
    // The expected sizes follow from font_change, which starts each label at 10 points, or at 12
    // pixels when in_pixels is set.
    QTest::newRow("only the widget") << false << false << FontChange{} << 10 << normal << false << "";
    QTest::newRow("bold false on a bold label") << true << false << FontChange{.is_bold = false}
                                                << 10 << normal << false << "";
    // The two fields conflict, and is_bold decides: the result is normal although the weight asks
    // for bold. The next row shows the same rule with is_bold true.
    QTest::newRow("bold weight then bold false") << false << false
        << FontChange{.is_bold = false, .weight = QFont::Bold} << 10 << normal << false << "";
    QTest::newRow("a given bold wins over a given weight") << true << false
        << FontChange{.is_bold = true, .weight = QFont::Medium} << 10 << bold << false << "";
    // Both steps apply together: 10 + 3 - 1 = 12.
    QTest::newRow("plus 3 minus 1") << false << false
        << FontChange{.increment_size = 3, .decrement_size = 1} << 12 << normal << false << "";
    QTest::newRow("plus 0") << false << false << FontChange{.increment_size = 0} << 10 << normal << false << "";
    // Fields left unset keep what the label had, so the bold start survives the change of family
    // and size.
    QTest::newRow("family and plus 1") << true << false
        << FontChange{.increment_size = 1, .family = QStringLiteral("Courier New")} << 11 << bold << false
        << "Courier New";
    QTest::newRow("italic and light weight") << false << false
        << FontChange{.weight = QFont::Weight(300), .is_italic = true} << 10 << int(QFont::Light) << true << "";
    // 10 - 20 would give -10, and QFont accepts only sizes above 0, so the result stops at 1.
    QTest::newRow("size clamped to 1") << false << false << FontChange{.decrement_size = 20} << 1 << normal
                                       << false << "";
    // 12 + 2 = 14, still in pixels. A change made through the point size would switch the font's
    // unit.
    QTest::newRow("pixel font changes pixels") << false << true << FontChange{.increment_size = 2} << 14
                                               << normal << false << "";
}

void TestWidgetHelpers::font_change()
{
    QFETCH(bool, start_bold);
    QFETCH(bool, in_pixels);
    QFETCH(FontChange, change);
    QFETCH(int, size);
    QFETCH(int, weight);
    QFETCH(bool, italic);
    QFETCH(QString, family);

    QLabel label;
    QFont f(QStringLiteral("Liberation Sans"));
    if (in_pixels)
        f.setPixelSize(12);
    else
        f.setPointSize(10);
    f.setBold(start_bold);
    label.setFont(f);
    FontHelper::change_font_size(&label, change);
    const QFont out = label.font();
    // A QFont holds its size in one unit and returns -1 for the other, so the getter has to match
    // the unit set above.
    QCOMPARE(in_pixels ? out.pixelSize() : out.pointSize(), size);
    QCOMPARE(int(out.weight()), weight);
    QCOMPARE(out.italic(), italic);
    // family() gives the requested name, not the font found on the system, so the comparison holds
    // even where neither family is installed.
    QCOMPARE(out.family(), family.isEmpty() ? f.family() : family);
}

void TestWidgetHelpers::font_failure_is_logged()
{
    LogCapture log;
    FontHelper::change_font_size(nullptr, {.increment_size = 1});
    // Unlike the animator's failure, which is logged at DEBUG, this one is a WARNING.
    QCOMPARE(log.count(QStringLiteral("Could not change font"), LogLevel::WARNING), 1);
}

void TestWidgetHelpers::save_mode_from_value()
{
    QCOMPARE(SaveMode::from_value(0), SaveMode::SAVE);
    QCOMPARE(SaveMode::from_value(3), SaveMode::APPLY_STEPS);
    QCOMPARE(SaveMode::from_value(SaveMode::SAVE_AS), SaveMode::SAVE_AS);
    QCOMPARE(int(SaveMode::SAVE_AS), 1);
    QCOMPARE(SaveMode::members().at(2), SaveMode::EXPORT_DATA);
    // The nearest values on either side of the valid range 0 to 3.
    for (int bad : {4, -1}) {
        try {
            SaveMode::from_value(bad);
            QFAIL("accepted a value outside 0 to 3");
        } catch (const velmoracore::ValueError &e) {
            QCOMPARE(e.message(), QStringLiteral("%1 is not a valid save mode").arg(bad));
        }
    }
}

void TestWidgetHelpers::delay_returns_at_once_data()
{
    QTest::addColumn<double>("secs");
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative") << -2.0;
    // Half a millisecond, which must count as no delay at all.
    QTest::newRow("below a millisecond") << 0.0005;
}

void TestWidgetHelpers::delay_returns_at_once()
{
    QFETCH(double, secs);
    bool fired = false;
    // A zero timer fires as soon as the event loop runs, so fired shows whether delay_ui handled
    // any events.
    QTimer::singleShot(0, this, [&] { fired = true; });
    DelayUITool::delay_ui(secs);
    QVERIFY(!fired); // no pass ran
    // Proves the timer was really pending; otherwise the check above could pass for the wrong
    // reason.
    QTRY_VERIFY(fired);
}

void TestWidgetHelpers::delay_ends_at_deadline_with_events_flowing()
{
    int ticks = 0;
    QTimer busy; // always due, so every pass lasts its full 100 ms
    connect(&busy, &QTimer::timeout, this, [&] { ++ticks; });
    busy.start(0);
    QElapsedTimer clock;
    clock.start();
    DelayUITool::delay_ui(0.35);
    const qint64 elapsed = clock.elapsed();
    busy.stop();
    // The lower bound is strict, since the delay may not end early. The upper one leaves 10 s of
    // slack for a slow, loaded machine.
    QVERIFY2(elapsed >= 350 && elapsed < 350 + 10000, qPrintable(QString::number(elapsed)));
    QVERIFY(ticks > 0);
}

void TestWidgetHelpers::delay_stops_after_its_passes()
{
    // No events pending: each pass returns at once, so 31 passes end long before 10 s.
    QElapsedTimer clock;
    clock.start();
    DelayUITool::delay_ui(10.0);
    QVERIFY2(clock.elapsed() < 9000, qPrintable(QString::number(clock.elapsed())));
}

void TestWidgetHelpers::delay_bad_seconds_reported_only_in_debug()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QCOMPARE(capture_stderr([&] { DelayUITool::delay_ui(nan); }), QByteArray());
    CoreDef::DEBUG = true;
    const QByteArray out = capture_stderr([&] { DelayUITool::delay_ui(nan); });
    QVERIFY2(out.startsWith("Could not delay UI") && out.endsWith('\n'), out.constData());
    QElapsedTimer clock;
    clock.start();
    // 1e10 s is 1e13 ms, far beyond the 2147483647 a 32-bit int can hold. The call must report
    // this and return soon rather than wait.
    const QByteArray huge = capture_stderr([&] { DelayUITool::delay_ui(1e10); });
    QVERIFY(huge.startsWith("Could not delay UI"));
    QVERIFY2(clock.elapsed() < 9000, qPrintable(QString::number(clock.elapsed())));
}

// A table's or a tree's header narrower than a column's name paints it cut with "…"; a wide
// one paints it whole.
void TestWidgetHelpers::narrow_header_sections_elide_data()
{
    QTest::addColumn<bool>("tree");
    QTest::newRow("table") << false;
    QTest::newRow("tree") << true;
}

void TestWidgetHelpers::narrow_header_sections_elide()
{
    QFETCH(bool, tree);
    QStandardItemModel model(2, 2);
    model.setHorizontalHeaderLabels({QStringLiteral("Miles_per_Gallon"), QStringLiteral("Name")});
    std::unique_ptr<QAbstractItemView> view;
    if (tree)
        view = std::make_unique<QTreeView>();
    else
        view = std::make_unique<QTableView>();
    view->setModel(&model);
    ElidingHeaderView::install(view.get());
    // Fetched only after install, since the cast below expects the view's header to be the eliding
    // one by then.
    QHeaderView *h = tree ? static_cast<QTreeView *>(view.get())->header()
                          : static_cast<QTableView *>(view.get())->horizontalHeader();
    QVERIFY(dynamic_cast<ElidingHeaderView *>(h));
    // A stretched last section would fill the 800 pixel view and override the width set for
    // "Name".
    h->setStretchLastSection(false);
    // setStyle doesn't take ownership, so the test holds the style and can read the texts it
    // recorded.
    auto style = std::make_unique<velmoratest::PaintedTexts>();
    h->setStyle(style.get());
    h->resizeSection(0, h->fontMetrics().horizontalAdvance(QStringLiteral("Miles_per_Gallon")) / 2);
    h->resizeSection(1, h->fontMetrics().horizontalAdvance(QStringLiteral("Name")) * 4);
    view->resize(800, 200);
    h->grab();
    // The style was declared after the view and so is destroyed first. Detaching it here, before
    // any check can return early, keeps the header from pointing at a dead style.
    h->setStyle(nullptr);
    const QStringList painted = style->texts;
    QVERIFY2(painted.contains(QStringLiteral("Name")), qPrintable(painted.join(u'|')));
    bool cut = false;
    for (const QString &t : painted)
        if (t.startsWith(QStringLiteral("Mil"))) {
            // The full name has 16 characters, so a text ending in the ellipsis with fewer than 16
            // has really lost some.
            QVERIFY2(t.endsWith(QChar(0x2026)) && t.size() < 16, qPrintable(t));
            cut = true;
        }
    // Guards against a loop that found no text starting with "Mil" and so checked nothing.
    QVERIFY2(cut, qPrintable(painted.join(u'|')));
}

// A click on a section of the installed header does what the table's own header did: it
// selects the column, or sorts by it when sorting is on.
void TestWidgetHelpers::header_clicks_act_as_before_data()
{
    QTest::addColumn<bool>("sorting");
    QTest::newRow("selects") << false;
    QTest::newRow("sorts") << true;
}

void TestWidgetHelpers::header_clicks_act_as_before()
{
    QFETCH(bool, sorting);
    QStandardItemModel model;
    model.setHorizontalHeaderLabels({QStringLiteral("id"), QStringLiteral("qty")});
    // The qty values go in as c, a, b, which is neither ascending nor descending, so an unsorted
    // column can't pass the check below.
    for (const auto &[id, qty] : {std::pair{"1", "c"}, std::pair{"2", "a"}, std::pair{"3", "b"}})
        model.appendRow({new QStandardItem(QString::fromLatin1(id)), new QStandardItem(QString::fromLatin1(qty))});
    QTableView view;
    view.setModel(&model);
    ElidingHeaderView::install(&view);
    view.setSortingEnabled(sorting);
    view.resize(400, 200);
    view.show();
    // The click needs a shown window with its sections laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QHeaderView *h = view.horizontalHeader();
    QVERIFY(dynamic_cast<ElidingHeaderView *>(h));
    // The middle of section 1 in viewport coordinates, clear of the edges, where a press would
    // start a resize.
    const QPoint at(h->sectionViewportPosition(1) + h->sectionSize(1) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    if (sorting) {
        QCOMPARE(h->sortIndicatorSection(), 1);
        QStringList column;
        for (int r = 0; r < model.rowCount(); ++r)
            column << model.index(r, 1).data().toString();
        // Either direction is accepted, as long as the rows agree with the arrow the header shows.
        QCOMPARE(column.join(u','), h->sortIndicatorOrder() == Qt::AscendingOrder ? QStringLiteral("a,b,c")
                                                                                   : QStringLiteral("c,b,a"));
    } else {
        QVERIFY(view.selectionModel()->isColumnSelected(1));
        QVERIFY(!view.selectionModel()->isColumnSelected(0));
    }
}

// Supplies main with a QApplication, which widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestWidgetHelpers)
#include "tst_cv_widget_helpers.moc"
