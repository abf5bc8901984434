// The dialog base and the pick-values dialog.
#include "app/common_visuals/pick_any_value_dialog.h"
#include "app/common_visuals/vmr_dialog.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "forms/distinct_chooser_form/distinct_chooser_form.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace velmora;
using velmoracore::CoreDef;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

// Ticks a row the way a user does: make it current and press Space.
void tick(PickAnyValueDialog &d, int row)
{
    // The key acts on the current item, so the row must be made current first. Space toggles the
    // check box: ticking the same row twice would clear it again.
    d.ui->listWidget->setCurrentRow(row);
    QTest::keyClick(d.ui->listWidget->viewport(), Qt::Key_Space);
}

// Runs the dialog modally and presses what `press` does once it is up.
int run(PickAnyValueDialog &d, std::function<void()> press)
{
    // Must be queued before exec(), which blocks until the dialog closes. The zero timer fires
    // from the dialog's own event loop, and `press` has to end the dialog or exec() does not
    // return.
    QTimer::singleShot(0, &d, press);
    return d.exec();
}

} // namespace

// Each test builds its dialogs on the stack and checks them through public members and the widgets
// of `ui`. The tests share no fixture object, but they do share two process-wide flags, which
// init() resets.
class TestDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Some tests leave dark mode
    // or DEBUG switched on when they end, so the reset here keeps the tests independent of their
    // order.
    void init()
    {
        runtime_snapshot_glbl().is_dark_mode = false;
        CoreDef::DEBUG = false;
    }

    void dialog_without_owner();
    void dialogs_share_services_not_helpers();
    void fix_dark_mode_by_theme();
    void fix_dark_mode_failure_logged_only_in_debug();
    void highlight_default_is_3000_ms();
    void dialogs_open_within_the_screen();
    void content_larger_than_the_screen_scrolls();

    void rows_follow_the_list();
    void title_rule_data();
    void title_rule();
    void selection_in_row_order();
    void ok_cancel_escape_results();
};

void TestDialogs::dialog_without_owner()
{
    VMRDialog d(nullptr);
    QVERIFY(d.parent.isNull());
    QVERIFY(d.alerts);
    QVERIFY(d.widget_animator);

    QWidget owner;
    // Declared after `owner` so that it is destroyed first. In the other order the owner's
    // destructor would delete a child that lives on the stack.
    VMRDialog owned(&owner);
    QCOMPARE(owned.parent.data(), &owner);
    QCOMPARE(owned.parentWidget(), &owner);
}

// Compares addresses, not contents: the services must be the same objects in both dialogs, while
// the alerts and animator helpers belong to one dialog each. Both dialogs are alive at once, so
// differing addresses do mean separate helpers.
void TestDialogs::dialogs_share_services_not_helpers()
{
    VMRDialog a(nullptr), b(nullptr);
    QCOMPARE(&a.logger(), &b.logger());
    QCOMPARE(&a.runtime_snapshot(), &runtime_snapshot_glbl());
    QCOMPARE(&a.icons(), &b.icons());
    QCOMPARE(&a.preferences_store(), &b.preferences_store());
    QCOMPARE(&a.notifier(), &b.notifier());
    QVERIFY(a.alerts.get() != b.alerts.get());
    QVERIFY(a.widget_animator.get() != b.widget_animator.get());
}

void TestDialogs::fix_dark_mode_by_theme()
{
    VMRDialog d(nullptr);
    QComboBox combo;
    combo.setStyleSheet(QStringLiteral("QComboBox { color: red; }"));
    d.fix_dark_mode(&combo);
    // In the light theme the call must leave a widget's own style sheet untouched.
    QCOMPARE(combo.styleSheet(), QStringLiteral("QComboBox { color: red; }"));
    runtime_snapshot_glbl().is_dark_mode = true;
    d.fix_dark_mode(&combo);
    // The dark style replaces the whole sheet, so the earlier red rule is gone. The same dialog is
    // used for both calls, which shows that the flag is read per call and not kept from
    // construction.
    QCOMPARE(combo.styleSheet(), QStringLiteral("color: white;"));
}

void TestDialogs::fix_dark_mode_failure_logged_only_in_debug()
{
    VMRDialog d(nullptr);
    LogCapture log;
    // A null widget is the way to make the call fail. The failure must not reach the caller in
    // either mode; DEBUG decides just whether it is logged.
    d.fix_dark_mode(nullptr);
    QVERIFY(log.records().isEmpty());
    CoreDef::DEBUG = true;
    d.fix_dark_mode(nullptr);
    // The count covers both calls. As the first one logged nothing, the single error comes from
    // the call made with DEBUG on.
    QCOMPARE(log.count(QStringLiteral("Could not change stylesheet for dark mode"), LogLevel::ERROR), 1);
}

void TestDialogs::highlight_default_is_3000_ms()
{
    VMRDialog d(nullptr);
    QLabel label;
    QElapsedTimer clock;
    // Started before the highlight, so the measured time can't be shorter than the highlight
    // itself.
    clock.start();
    d.highlight_widget(&label);
    QCOMPARE(label.styleSheet(), QStringLiteral("color: blue; font-weight: bold;"));
    // Stops 200 ms short of the default duration, to catch a highlight that ends too early.
    QTest::qWait(2800);
    // Still highlighted before its time is up (a busy machine may have woken us later).
    if (clock.elapsed() < 3000)
        QCOMPARE(label.styleSheet(), QStringLiteral("color: blue; font-weight: bold;"));
    // The label had no style sheet to begin with, so an empty one means the highlight was undone.
    // The polling wait allows for a late timer; the check after it rejects an early one.
    QTRY_COMPARE_WITH_TIMEOUT(label.styleSheet(), QString(), velmora_test::wait_ms());
    QVERIFY(clock.elapsed() >= 3000);
}

void TestDialogs::dialogs_open_within_the_screen()
{
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    // The available area leaves out space reserved by the desktop, such as a task bar, so it can
    // be smaller than the screen.
    const QRect area = owner.screen()->availableGeometry();
    // A form's size that fits, one taller than the screen, one larger both ways.
    for (const QSize form : {QSize(300, 200), QSize(area.width() / 2, area.height() + 200), area.size() + QSize(300, 300)}) {
        VMRDialog d(&owner);
        auto *layout = new QVBoxLayout(&d);
        layout->addWidget(new QLabel(QStringLiteral("text")));
        d.resize(form);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The frame geometry includes the title bar and borders, which must be on the screen too.
        // The message names the requested size, as the three sizes share this line.
        QVERIFY2(area.contains(d.frameGeometry()), qPrintable(QStringLiteral("%1x%2").arg(form.width()).arg(form.height())));
        // A form that fits must keep its exact size. The other two are taller than the area by 200
        // and 300 pixels, so they have to shrink and are not compared.
        if (form.height() < area.height())
            QCOMPARE(d.size(), form);
        QVERIFY(d.frameGeometry().intersects(owner.frameGeometry()));
        // Shown again after it was moved off the screen: back inside.
        d.hide();
        // Puts the top left corner 20 pixels from the bottom right of the area, so nearly the
        // whole dialog is outside. It is moved while hidden because the correction is expected on
        // the next show().
        d.move(area.right() - 20, area.bottom() - 20);
        d.show();
        QVERIFY(area.contains(d.frameGeometry()));
    }
}

void TestDialogs::content_larger_than_the_screen_scrolls()
{
    VMRDialog d(nullptr);
    auto *layout = new QVBoxLayout(&d);
    auto *page = new QWidget(&d);
    page->setObjectName(QStringLiteral("page"));
    const QRect area = d.screen()->availableGeometry();
    // Twice the height of the available area, so the page can't be shown whole and has to scroll.
    page->setMinimumSize(300, area.height() * 2);
    layout->addWidget(page);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
    layout->addWidget(buttons);
    // Called once the page is in the dialog's layout, which is a precondition: a widget outside it
    // is refused, as the end of this test checks. The scroll area takes its object name from the
    // page, "page" giving "page_scroll_area".
    QScrollArea *scroll = d.make_scrollable(page);
    QCOMPARE(scroll->widget(), page);
    QCOMPARE(scroll->objectName(), QStringLiteral("page_scroll_area"));
    d.resize(400, area.height() * 3);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QVERIFY(area.contains(d.frameGeometry()));
    // The rectangle of the whole button box in global coordinates, to match `area`. The buttons
    // stay outside the scroll area, so they must remain reachable however tall the page is.
    const QRect ok(buttons->mapToGlobal(QPoint(0, 0)), buttons->size());
    QVERIFY(area.contains(ok));
    // A maximum above zero means part of the page lies beyond the visible height.
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    // Only a widget of the dialog's layouts can be put in a scroll area.
    QWidget loose;
    QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, d.make_scrollable(&loose));
}

void TestDialogs::rows_follow_the_list()
{
    PickAnyValueDialog d(nullptr, {"beta", "alpha", "beta", ""});
    QListWidget *list = d.ui->listWidget;
    QCOMPARE(list->count(), 4); // placeholders gone, duplicates and the empty text kept
    const QStringList expected{"beta", "alpha", "beta", ""};
    for (int i = 0; i < list->count(); ++i) {
        QCOMPARE(list->item(i)->text(), expected.at(i));
        QCOMPARE(list->item(i)->checkState(), Qt::Unchecked);
        // An exact comparison, so flags a list item has by default, such as being draggable, must
        // have been removed.
        QCOMPARE(list->item(i)->flags(), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    // An empty list is valid input and gives a dialog without rows.
    PickAnyValueDialog empty(nullptr, {});
    QCOMPARE(empty.ui->listWidget->count(), 0);
}

void TestDialogs::title_rule_data()
{
    QTest::addColumn<std::optional<QString>>("title");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << std::optional<QString>() << "Pick Values";
    // A title that is present but empty counts as no title and gives the default.
    QTest::newRow("empty") << std::optional<QString>(QString()) << "Pick Values";
    QTest::newRow("given") << std::optional<QString>(QStringLiteral("Sensitive columns for fairness analysis"))
                           << "Sensitive columns for fairness analysis";
}

void TestDialogs::title_rule()
{
    QFETCH(std::optional<QString>, title);
    QFETCH(QString, expected);
    PickAnyValueDialog d(nullptr, {"a"}, title);
    QCOMPARE(d.windowTitle(), expected);
}

void TestDialogs::selection_in_row_order()
{
    PickAnyValueDialog d(nullptr, {"x", "y", "x", "z"});
    QVERIFY(d.get_selected_items().isEmpty()); // before the dialog ran
    // Ticked in the order 3, 0, 2, yet the result follows the rows: 0, 2, 3 give "x", "x", "z".
    // Equal texts in separate rows are each returned.
    tick(d, 3);
    tick(d, 0);
    tick(d, 2);
    d.ui->listWidget->setCurrentRow(1); // selected, not ticked
    QCOMPARE(d.get_selected_items(), (QStringList{"x", "x", "z"}));
}

void TestDialogs::ok_cancel_escape_results()
{
    PickAnyValueDialog ok(nullptr, {"a", "b"});
    tick(ok, 1);
    QCOMPARE(run(ok, [&] { ok.ui->buttonBox->button(QDialogButtonBox::Ok)->click(); }), int(QDialog::Accepted));
    QCOMPARE(ok.get_selected_items(), QStringList{"b"}); // still readable after closing

    PickAnyValueDialog cancel(nullptr, {"a"});
    QCOMPARE(run(cancel, [&] { cancel.ui->buttonBox->button(QDialogButtonBox::Cancel)->click(); }),
             int(QDialog::Rejected));

    PickAnyValueDialog escape(nullptr, {"a"});
    // Escape must give the same result as Cancel.
    QCOMPARE(run(escape, [&] { QTest::keyClick(&escape, Qt::Key_Escape); }), int(QDialog::Rejected));

    PickAnyValueDialog empty(nullptr, {});
    // OK is accepted with nothing to pick, so callers have to expect an accepted dialog with an
    // empty selection.
    QCOMPARE(run(empty, [&] { empty.ui->buttonBox->button(QDialogButtonBox::Ok)->click(); }), int(QDialog::Accepted));
    QVERIFY(empty.get_selected_items().isEmpty());
}

QTEST_MAIN(TestDialogs)
#include "tst_cv_dialogs.moc"
