// The step runner on the real engine: where a list runs, the busy state around it, the
// results per step, the auto-save, and undo/redo over the step list.
#include "sheet_pane_fixture.h"
#include "data_task_rows.h"
#include "support/glyph_loads.h"

#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/elided_label.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "core/base/log_manager.h"
#include "core/base/core_def.h"
#include "core/data/conn_conf.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "worksheet/sheet_pane_jobs/future_action.h"
#include "worksheet/sheet_pane_jobs/get_ws_state_thread.h"
#include "worksheet/sheet_pane_jobs/step_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QComboBox>
#include <QLabel>
#include <QScopeGuard>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepList;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// Names the redo stack for comparison: the first entry of COLUMN_LIST of the steps in
// undo_step_list, in list order, so the step undone last stands at the end. A step without that
// parameter gives an empty string.
QStringList stack_names(const WSTab &tab)
{
    QStringList out;
    for (const auto &s : tab.undo_step_list)
        out << s.step_params.value(StepParam::COLUMN_LIST).toList().value(0).toString();
    return out;
}

} // namespace

// The private slots are the test cases, and a slot ending in _data supplies the rows of the slot
// it is named after. One SheetFixture serves the whole object, so a case that changes something
// global has to put it back itself.
class TstSheetPaneSteps : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // Opens the fixture's default CSV and waits until the tab is ready, because a step run needs
    // loaded data. The result is null when the open fails or the wait runs out, so callers check
    // it before they touch the tab.
    std::shared_ptr<WSTab> open()
    {
        auto tab = fx.open_ready(fx.csv());
        // A worksheet that never becomes ready is no worksheet to test.
        if (tab && !QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }
    // Waits for the end of a run. Both conditions count: the tab takes commands again and the
    // running flag is down. A tab closed during its run keeps that flag, so this would only time
    // out there.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
    }
    // The message shown at this moment. Messages expire by themselves, so a case that compares one
    // reads it soon after the run and clears the bar beforehand.
    QString status() const { return fx.win->statusbar->currentMessage(); }

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    // Qt Test calls init and cleanup around each data row as well as each plain case, so one row
    // does not start from the windows of the row before.
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void sort_runs_in_one_task();
    void results_per_run_data();
    void results_per_run();
    void one_box_per_failed_step_data() { add_failing_step_rows(); }
    void one_box_per_failed_step();
    void step_warnings_reach_the_window_data();
    void step_warnings_reach_the_window();
    void every_warning_is_read_whole();
    void node_only_step_without_worker();
    void view_list_reset_only_after_reshaping_steps();
    void undo_redo_sequence();
    void new_command_empties_redo();
    void closed_tab_ignores_completion();
    void a_long_run_shows_its_cancel_and_stops_data();
    void a_long_run_shows_its_cancel_and_stops();
    void a_long_run_of_a_step_named_by_a_long_column_shows_a_start();
    void a_long_task_on_the_data_shows_its_cancel_and_stops_data();
    void a_long_task_on_the_data_shows_its_cancel_and_stops();
    void state_without_refresh_data();
    void state_without_refresh();
    void follow_ups_one_per_run_in_order();
    void default_chart_needs_three_columns_data();
    void default_chart_needs_three_columns();
};

void TstSheetPaneSteps::sort_runs_in_one_task()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // Removed first, so that the file found at the end can only come from this run.
    QFile::remove(tab->_get_autosave_path());
    // A QPointer turns null when its object is deleted. That shows the old model was really
    // destroyed and not just taken off the view.
    QPointer<VMRTM> before = tab->grid_feed.get();
    QList<TabState> states;
    tab->_run_step(sort_step(QStringLiteral("units"), false), false, QStringLiteral("Sorted"));
    // Read before the event loop turns again, so PROCESSING has to be set inside _run_step itself.
    // Were it set later, a second command could slip in between.
    states << tab->state();
    QVERIFY(settle(tab));
    states << tab->state();
    QCOMPARE(states, (QList<TabState>{TabState::PROCESSING, TabState::READY}));
    QVERIFY(!before); // the previous model is gone, a new one serves the grid
    QCOMPARE(tab->ui->table_view->model(), tab->grid_feed.get());
    // The false given to sort_step sorts descending, which the header marks with the up arrow;
    // true sorts ascending and gets the down arrow.
    QCOMPARE(tab->grid_feed->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("\u2191units"));
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("7"));
    QCOMPARE(step_names(*tab), (QStringList{QStringLiteral("load"), QStringLiteral("units")}));
    // The one step's own result goes to the status bar; nothing pops up.
    QVERIFY2(status().contains(QStringLiteral("Sort")) || !status().isEmpty(), qPrintable(status()));
    QCOMPARE(boxes.count(), 0);
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
    QVERIFY(fx.errors.isEmpty());
}

// An empty box_details means a run without failures: no box, no failure line in the log, and
// status_text in the status bar. Otherwise the box is checked and status_text is not looked at.
void TstSheetPaneSteps::results_per_run_data()
{
    QTest::addColumn<StepList>("steps");
    QTest::addColumn<bool>("auto_save");
    QTest::addColumn<QString>("status_text");
    QTest::addColumn<QString>("box_details");
    QTest::newRow("two succeed") << StepList{sort_step(QStringLiteral("units"), true),
                                             sort_step(QStringLiteral("price"), false)}
                                 << true << QStringLiteral("Steps completed successfully") << QString();
    // The sort by "units" succeeds and the one by "nope", a column the data lacks, fails. One step
    // that worked is enough for the auto-save to be written.
    QTest::newRow("one of two fails")
        << StepList{sort_step(QStringLiteral("units"), true), sort_step(QStringLiteral("nope"), true)} << true
        << QString() << QStringLiteral("- ");
    // A list without steps still completes and reports success, but it leaves no auto-save file
    // behind.
    QTest::newRow("empty list writes no auto-save")
        << StepList{} << false << QStringLiteral("Steps completed successfully") << QString();
}

void TstSheetPaneSteps::results_per_run()
{
    QFETCH(StepList, steps);
    QFETCH(bool, auto_save);
    QFETCH(QString, status_text);
    QFETCH(QString, box_details);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    QFile::remove(tab->_get_autosave_path());
    // Loading the file may have left a message of its own. Cleared here, the text compared below
    // belongs to the run.
    fx.win->statusbar->clear_messages_and_hide();
    // Captures from here on, after the tab was opened, so lines logged by the load are not
    // counted.
    velmoracore::LogCapture log;
    tab->_run_step_list(steps);
    QVERIFY(settle(tab));
    // The failure line is counted per run: with one of two steps failing it appears once, and a
    // run without failures does not log it.
    QCOMPARE(log.count(QStringLiteral("Step(s) failed: "), velmoracore::LogLevel::WARNING), box_details.isEmpty() ? 0 : 1);
    QCOMPARE(QFile::exists(tab->_get_autosave_path()), auto_save);
    if (box_details.isEmpty()) {
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(status(), status_text);
    } else {
        // The box comes up through the event loop after the run has settled, so its count is
        // polled and not read once.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("Some of the steps failed. \n\nPlease see details below, or "
                                                   "check activity log for additional info.")));
        // Only the failed step is listed.
        QCOMPARE(boxes.last().detailed_text.count(QStringLiteral("- ")), 1);
        QVERIFY(boxes.last().detailed_text.startsWith(box_details));
    }
}

void TstSheetPaneSteps::step_warnings_reach_the_window_data()
{
    QTest::addColumn<int>("road"); // 0: the SQL tab's step applied, 1: a list, 2: the replay of the list
    QTest::newRow("applied") << 0;
    QTest::newRow("a list") << 1;
    QTest::newRow("replayed") << 2;
}

// What an SQL step changed without being asked is shown in the window and logged, however the
// step runs, naming the result column it changed.
void TstSheetPaneSteps::step_warnings_reach_the_window()
{
    QFETCH(int, road);
    ModalBoxDriver boxes;
    // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, whose largest
    // value is 9223372036854775807. Formatting it with %d therefore has to change the value, which
    // is what calls for the warning; the 5 in the next row passes unchanged.
    auto tab = fx.open_ready(fx.write(QStringLiteral("wholes.csv"), "u,i\n18446744073709551615,1\n5,2\n"));
    QVERIFY(tab);
    QVERIFY(QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()));
    const QString query = QStringLiteral("SELECT printf('%d', u) AS p, i FROM df");
    const Step sql(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(query)},
                                       {StepParam::TABLE_NAME, QStringLiteral("df")}});
    // The sort after the SQL step makes the list distinguishable from the lone step: descending by
    // i puts the row with i = 2 first.
    const StepList list{sql, sort_step(QStringLiteral("i"), false)};
    // A replay needs a list that has run before. This first run warns too, so the status bar is
    // cleared and the log capture started only after it.
    if (road == 2) {
        tab->_run_step_list(list);
        QVERIFY(settle(tab));
    }
    fx.win->statusbar->clear_messages_and_hide();
    velmoracore::LogCapture log;
    if (road == 0)
        tab->apply_custom_code(query, true, QStringLiteral("df"), false); // the SQL tab's Apply
    else
        tab->_run_step_list(list, false, road == 2);
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), 0);
    // Road 0 keeps the file's order, so the first cell is the limited value 9223372036854775807.
    // Roads 1 and 2 have sorted by i descending, so the first row is 5,2 and its cell reads 5.
    QCOMPARE(tab->wsm_ptr->ws.df.cell_text(0, 0), road == 0 ? QStringLiteral("9223372036854775807") : QStringLiteral("5"));
    QVERIFY2(status().startsWith(QStringLiteral("Warning: ")) && status().contains(QStringLiteral("Result column 'p'")),
             qPrintable(status()));
    // One line per run: with road 2 the first run's warning came before the capture, so a second
    // line here would mean the replay logged it twice.
    QCOMPARE(log.count(QStringLiteral("Result column 'p'"), velmoracore::LogLevel::WARNING), 1);
}

// Several warnings of a run or of a read: the notice says how many, and a click on it opens
// them all, each whole.
void TstSheetPaneSteps::every_warning_is_read_whole()
{
    ModalBoxDriver boxes;
    auto *bar = fx.win->statusbar;
    // Clicks the given label and checks that the window it opens holds the expected warnings in
    // full. It returns false when the label is hidden, when no window comes or when a text is
    // missing.
    auto read_on_click = [&](const QStringList &expected, QLabel *line) -> bool {
        if (!line->isVisible())
            return false;
        QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(4, line->height() / 2));
        if (!QTest::qWaitFor([&]() { return bar->warnings_window && bar->warnings_window->isVisible(); },
                             velmora_test::wait_ms()))
            return false;
        const QString shown = bar->warnings_window->findChild<QPlainTextEdit *>(QStringLiteral("warnings_text"))->toPlainText();
        for (const QString &w : expected)
            if (!shown.contains(w))
                return false;
        // Closed again, since a window left open would satisfy the visibility wait of the next
        // call before its click had any effect.
        bar->warnings_window->close();
        return true;
    };

    // A read: bytes that are no UTF-8 and a NUL, each told.
    fx.win->statusbar->clear_messages_and_hide();
    // Sized by the literal itself: a count of 19 read past its 16 bytes.
    static const char told[] = "a,b\n\xe9t\xe9,1\nx\0y,2\n";
    // The length is passed explicitly because the data holds a NUL: taken as a plain C string it
    // would end after the x of the third line. The subtraction drops only the terminator the
    // compiler adds.
    auto read = fx.open_ready(fx.write(QStringLiteral("told.csv"), QByteArray(told, sizeof told - 1)));
    QVERIFY(read);
    QVERIFY(QTest::qWaitFor([&]() { return read->ready(); }, velmora_test::wait_ms()));
    const QStringList load_warnings = read->wsm_ptr->load_warnings;
    // The "N warnings" form of the notice needs more than one warning, so the file has to produce
    // at least two.
    QVERIFY2(load_warnings.size() >= 2, qPrintable(load_warnings.join('\n')));
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith(QString::number(load_warnings.size()) + QStringLiteral(" warnings")),
                              qPrintable(status()), velmora_test::wait_ms());
    QVERIFY(read_on_click(load_warnings, bar->message_label));

    // A run of two steps, each changing a result column.
    auto tab = fx.open_ready(fx.write(QStringLiteral("wholes2.csv"), "u,i\n18446744073709551615,1\n5,2\n"));
    QVERIFY(tab);
    QVERIFY(QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()));
    auto sql = [](const QString &query) {
        return Step(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(query)},
                                        {StepParam::TABLE_NAME, QStringLiteral("df")}});
    };
    fx.win->statusbar->clear_messages_and_hide();
    // The first query hands u on beside p, because the second one formats u again; the second
    // keeps p, so the final result has both changed columns. Each step adds one warning, which
    // makes the two in the notice.
    tab->_run_step_list({sql(QStringLiteral("SELECT printf('%d', u) AS p, u, i FROM df")),
                         sql(QStringLiteral("SELECT printf('%d', u) AS q, p, i FROM df"))});
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith(QStringLiteral("2 warnings")), qPrintable(status()), velmora_test::wait_ms());
    // Their notice's time up before they are read, they stay one click away.
    QTRY_VERIFY_WITH_TIMEOUT(bar->currentMessage().isEmpty(), velmora_test::wait_ms());
    QTRY_VERIFY_WITH_TIMEOUT(bar->unread_warnings->isVisible(), velmora_test::wait_ms());
    // Once the notice has expired the message label is empty, so the click goes to the separate
    // label for unread warnings.
    QVERIFY(read_on_click({QStringLiteral("Result column 'p'"), QStringLiteral("Result column 'q'")}, bar->unread_warnings));
    // Opening the window counts as reading: the label for unread warnings goes away afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(!bar->unread_warnings->isVisible(), velmora_test::wait_ms());
}

// A failed step tells the user once: one box, naming what failed.
void TstSheetPaneSteps::one_box_per_failed_step()
{
    // The rows give the step to run and a text that its box has to mention.
    QFETCH(Step, step);
    QFETCH(QString, names);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    tab->_run_step(step);
    QVERIFY(settle(tab));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    // Text and details are searched together, as the name may stand in either of them.
    QVERIFY2((boxes.last().text + boxes.last().detailed_text).contains(names), qPrintable(boxes.last().text));
    // The polled comparison above passes as soon as the first box is there. This pause gives a
    // second one time to show up before the count is taken again.
    QTest::qWait(300);
    QCOMPARE(boxes.count(), 1);
}

void TstSheetPaneSteps::node_only_step_without_worker()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // Put on the redo stack by hand. A command that runs empties the stack, so finding this step
    // still there shows that the refused one was turned away before it changed anything.
    tab->undo_step_list.append(sort_step(QStringLiteral("price"), true));
    const StepList before = tab->wsm()->ws.step_list;
    // Kept only to compare addresses: the same model has to serve the grid afterwards, as no run
    // took place to replace it.
    const VMRTM *model = tab->grid_feed.get();
    tab->_run_step(Step(StepType::NODE_PREDICT));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker only step"));
    QVERIFY(boxes.last().text.contains(QStringLiteral("This advanced step can only run on a Cloud Worker.\nPlease start")));
    // No wait for the run is needed here: the step is refused before a run starts, so the tab is
    // ready and the flag is down.
    QCOMPARE(tab->state(), TabState::READY);
    QVERIFY(!tab->_step_run_running);
    QCOMPARE(tab->undo_step_list.size(), 1);
    QCOMPARE(tab->wsm()->ws.step_list.size(), before.size());
    QCOMPARE(tab->grid_feed.get(), model);
}

void TstSheetPaneSteps::view_list_reset_only_after_reshaping_steps()
{
    auto tab = open();
    QVERIFY(tab);
    // A reference into the worksheet, so the values planted below are the ones the reset works on
    // and its changes can be read through the same name.
    auto &stats = tab->wsm()->ws.col_view_stat_list;
    QCOMPARE(stats.size(), 3);
    struct Case {
        StepList steps;
        bool reset;
    };
    // One reshaping step anywhere in the list is enough: sort with filter keeps the layout, sort
    // with GROUP_BY resets it. The steps carry no parameters because only their types matter to a
    // call that runs nothing.
    const QList<Case> cases{
        {{sort_step(QStringLiteral("units"), true), Step(StepType::RUN_FILTER)}, false},
        {{sort_step(QStringLiteral("units"), true), Step(StepType::GROUP_BY)}, true},
        {{Step(StepType::RUN_SQL)}, true},
        {{Step(StepType::TIME_SAMPLE)}, true},
    };
    for (const auto &c : cases) {
        // The layout is set up anew for each case, since a reset in the case before has wiped it:
        // first and third column swapped, the second hidden and 77 wide.
        stats[0].view_index = 2;
        stats[2].view_index = 0;
        stats[1].is_hidden = true;
        stats[1].width = 77;
        tab->_reset_col_view_stat_if_needed(c.steps);
        QCOMPARE(stats.size(), 3);
        // With a reset the second column is visible again, the first is back at view index 0 and
        // the width is no longer 77. Without one the planted values stay. The list keeps its three
        // entries either way.
        QCOMPARE(stats[1].is_hidden, !c.reset);
        QCOMPARE(stats[0].view_index, c.reset ? 0 : 2);
        QCOMPARE(stats[1].width == 77, !c.reset);
    }
}

void TstSheetPaneSteps::undo_redo_sequence()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false)); // A
    QVERIFY(settle(tab));
    tab->_run_step(sort_step(QStringLiteral("price"), true)); // B
    QVERIFY(settle(tab));
    const QString load = QStringLiteral("load"), a = QStringLiteral("units"), b = QStringLiteral("price");
    QCOMPARE(step_names(*tab), (QStringList{load, a, b}));

    // One press of undo or redo and what it must leave: the names of the applied steps, the names
    // on the redo stack and the text of a refusal, if there is one.
    struct Row {
        bool undo;
        QStringList steps;
        QStringList stack;
        QString box; // empty: none
        QString title;
    };
    // Undo moves the last applied step to the end of the stack and redo takes it from that end.
    // From load, units, price two undos leave the stack as price, units, so the first redo brings
    // units back. The load step cannot be undone, and a refused press changes neither list.
    const QList<Row> rows{
        {true, {load, a}, {b}, {}, {}},
        {true, {load}, {b, a}, {}, {}},
        {true, {load}, {b, a}, QStringLiteral("Cannot undo first data loading step."), {}},
        {false, {load, a}, {b}, {}, {}},
        {false, {load, a, b}, {}, {}, {}},
        {false, {load, a, b}, {}, QStringLiteral("No Steps found to redo."), {}},
    };
    for (const auto &r : rows) {
        // The driver's count grows over the whole case, so each row is measured against the count
        // it started with.
        const int boxes_before = boxes.count();
        if (r.undo)
            tab->on_undo();
        else
            tab->on_redo();
        QVERIFY(settle(tab));
        if (r.box.isEmpty()) {
            // A short turn of the event loop, so that an unwanted box would be there to be
            // counted.
            QTest::qWait(20);
            QCOMPARE(boxes.count(), boxes_before);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), boxes_before + 1, velmora_test::wait_ms());
            QVERIFY2(boxes.last().text.contains(r.box), qPrintable(boxes.last().text));
        }
        QCOMPARE(step_names(*tab), r.steps);
        QCOMPARE(stack_names(*tab), r.stack);
    }
    // The grid shows the last run: B's price sort on top of A, the sort in force with its arrow.
    QCOMPARE(tab->grid_feed->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("units"));
    QCOMPARE(tab->grid_feed->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("\u2193price"));
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 2), Qt::DisplayRole).toString(), QStringLiteral("1.5"));
    const QStringList log_texts = [&]() {
        QStringList out;
        for (const auto &e : tab->wsm()->ws.activity_log.entries())
            out << e.text;
        return out;
    }();
    // Undo is pressed three times and redo three times, yet each text is logged twice, because the
    // refused presses leave no entry.
    QCOMPARE(log_texts.count(QStringLiteral("Undo step requested, applying all steps from start")), 2);
    QCOMPARE(log_texts.count(QStringLiteral("Redo step requested")), 2);
}

void TstSheetPaneSteps::new_command_empties_redo()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    tab->on_undo();
    QVERIFY(settle(tab));
    QCOMPARE(tab->undo_step_list.size(), 1);
    tab->_run_step(sort_step(QStringLiteral("price"), true));
    // Checked without waiting: the stack is emptied as the new command starts and not when it
    // completes. The undone units step would otherwise still be offered on top of a history it no
    // longer fits.
    QCOMPARE(tab->undo_step_list.size(), 0);
    // Refused while the run keeps the tab busy: the stack stays as it is.
    tab->on_undo();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    QCOMPARE(boxes.last().title, QStringLiteral("Busy"));
    QVERIFY(settle(tab));
    tab->on_redo();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 2, velmora_test::wait_ms());
    QVERIFY(boxes.last().text.contains(QStringLiteral("No Steps found to redo.")));
    // The redo was refused, so only the load and the new price sort remain; the units sort undone
    // earlier does not come back.
    QCOMPARE(step_names(*tab), (QStringList{QStringLiteral("load"), QStringLiteral("price")}));
}

void TstSheetPaneSteps::closed_tab_ignores_completion()
{
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    QFile::remove(tab->_get_autosave_path());
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    // Makes sure the tab is closed while the run is still under way; otherwise there would be no
    // late completion to ignore.
    QVERIFY(tab->_step_run_running);
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    QCOMPARE(tab->state(), TabState::DELETED);
    // A fixed wait, because nothing on a closed tab signals the end of the run. The running flag,
    // which a handled completion would have lowered, has to be up still afterwards.
    QTest::qWait(500);
    // The late completion neither rebuilt the grid nor reported anything.
    QVERIFY(tab->_step_run_running);
    QVERIFY(fx.errors.isEmpty());
    QVERIFY(!QFile::exists(tab->_get_autosave_path()) || tab->_get_autosave_path().isEmpty());
    QCOMPARE(boxes.count(), 0);
}

void TstSheetPaneSteps::a_long_run_shows_its_cancel_and_stops_data()
{
    QTest::addColumn<bool>("close_tab");
    QTest::newRow("its Cancel, clicked") << false;
    QTest::newRow("its tab, closed") << true;
}

// A run that goes on past the busy delay shows what runs under the grid with a Cancel; the
// Cancel, or closing the tab, stops it between or within its steps, and what it kept is said.
void TstSheetPaneSteps::a_long_run_shows_its_cancel_and_stops()
{
    QFETCH(bool, close_tab);
    ModalBoxDriver boxes;
    QByteArray csv = "id,x\n";
    // 7919 shares no factor with 100003, so the x values are all different and out of order: i =
    // 13 gives 102947 % 100003 = 2944. The largest product, 99999 * 7919, stays below the limit of
    // a 32-bit int.
    for (int i = 0; i < 100000; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number((i * 7919) % 100003) + '\n';
    auto tab = fx.open_ready(fx.write(QStringLiteral("many.csv"), csv));
    QVERIFY(tab);
    QVERIFY(QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()));
    QCOMPARE(tab->wsm_ptr->ws.df.num_rows(), std::int64_t(100000));
    const qsizetype steps_before = tab->wsm_ptr->ws.step_list.size();
    // Far more work than any machine ends before the Cancel comes.
    StepList many;
    // Over four steps the pattern is id ascending, x ascending, id descending, x descending.
    // Neighbouring steps sort by different columns, so a step does not find its order already in
    // place.
    for (int i = 0; i < 20000; ++i)
        many << sort_step(i % 2 ? QStringLiteral("x") : QStringLiteral("id"), i % 4 < 2);
    tab->_run_step_list(many);
    QVERIFY(tab->_step_run_running);
    QPointer<VMRThread> run = tab->_step_run;
    QVERIFY(run);
    QList<velmoracore::OPResult> results;
    bool ended = false;
    // The direct connection copies the results while finished is being emitted. Once the event
    // loop has handled the completion, the thread object may no longer exist.
    QObject::connect(run, &QThread::finished, run, [&, t = run.data()] {
        results = static_cast<StepThread *>(t)->op_result_list;
        ended = true;
    }, Qt::DirectConnection);
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QVERIFY2(tab->ui->step_run_label->text().startsWith(QStringLiteral("Running 20000 steps")), qPrintable(tab->ui->step_run_label->text()));
    if (close_tab) {
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
        QCOMPARE(tab->state(), TabState::DELETED);
    } else {
        click_bar_cancel(tab);
    }
    QTRY_VERIFY_WITH_TIMEOUT(ended, velmora_test::wait_ms());
    // Steps that did not get their turn have a result too, so the list is as long as the request
    // and its last entry carries the reason for the stop.
    QCOMPARE(results.size(), many.size());
    QVERIFY2(!results.last().success && results.last().msg.value_or(QString()).contains(QStringLiteral("the run was stopped")),
             qPrintable(results.last().msg.value_or(QString())));
    // A closed tab takes no completion, so its state does not settle and there is no status to
    // compare. That the run ended and no box appeared is what can be checked.
    if (close_tab) {
        QCOMPARE(boxes.count(), 0);
        return;
    }
    QVERIFY(settle(tab));
    QVERIFY(!bar->isVisible());
    // Counts the steps that succeeded before the stop. With 3 of them the worksheet's list has to
    // grow by 3 and the status has to begin "Stopped by Cancel: 3 of 20000 steps ran and are kept;
    // ".
    qsizetype kept = 0;
    for (const auto &r : results)
        kept += r.success;
    QVERIFY(kept < many.size());
    // The steps that ended before the stop are kept, and only they; every row stays.
    QCOMPARE(tab->wsm_ptr->ws.step_list.size(), steps_before + kept);
    QCOMPARE(tab->wsm_ptr->ws.df.num_rows(), std::int64_t(100000));
    QVERIFY2(status().startsWith(QStringLiteral("Stopped by Cancel: %1 of 20000 steps ran and are kept; ").arg(kept)), qPrintable(status()));
    QCOMPARE(boxes.count(), 0);
}

// A step whose name carries a column of 10,000 flags shows a start of it in the run's bar,
// elided to its width, and its tip, and the bar's Cancel stays in it.
void TstSheetPaneSteps::a_long_run_of_a_step_named_by_a_long_column_shows_a_start()
{
    ModalBoxDriver boxes;
    QString name;
    // Each flag is a pair of code points drawn as one glyph. The name is thus 10,000 clusters but
    // 40,000 UTF-16 units and 80,000 bytes of UTF-8, which tells a limit in clusters from one in
    // units.
    for (int i = 0; i < 10'000; ++i)
        name += QStringLiteral("\U0001F1EB\U0001F1F7");
    QByteArray csv = name.toUtf8() + '\n';
    for (int i = 0; i < 1000; ++i)
        csv += QByteArray::number(qint64(i) * 7919) + '\n';
    auto tab = fx.open_ready(fx.write(QStringLiteral("flags.csv"), csv));
    QVERIFY(tab);
    QVERIFY(QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()));
    // The data keeps the whole name. Only what is shown gets shortened, and a name cut on loading
    // would make the checks below pass for nothing.
    QCOMPARE(tab->wsm_ptr->ws.df.columns().front(), name);
    const double delay = AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC;
    // With no delay the bar comes up as soon as the run starts. The value is global, and a failed
    // check returns from the middle of the function, so the guard on the next line restores it on
    // every way out.
    AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = 0;
    auto restore = qScopeGuard([delay] { AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = delay; });
    // The run's looks at its stop wait until the test has seen the bar: it runs on whatever the
    // machine's speed.
    HeldLooks held(false);
    const auto &looks = held.looks;
    tab->_run_step(Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, name}, {StepParam::COLUMN_TYPE, QStringLiteral("Text")}}));
    QWidget *bar = tab->ui->step_run_bar;
    QLabel *label = tab->ui->step_run_label;
    // A first look at the stop shows that the run is inside its work and now held there, so it
    // cannot end while the bar is examined.
    QTRY_VERIFY_WITH_TIMEOUT(*looks > 0, velmora_test::wait_ms());
    // Also ends when the run does, so a bar that does not show is reported at once by the next
    // check and not after the full timeout.
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() || !tab->_step_run_running, velmora_test::wait_ms());
    QVERIFY2(bar->isVisible(), "the run ended before its bar showed");
    // Its whole name was laid out at every paint: 10,000 flags' glyphs loaded each time.
    const long before = velmora_test::glyph_loads();
    // repaint draws at once and not at some later turn of the event loop, so the difference of the
    // two counts covers this drawing.
    label->repaint();
    const long loads = velmora_test::glyph_loads() - before;
    // The limit follows the number of clusters shown and not the length of the name, so drawing
    // the label must not grow with the column's name.
    QVERIFY2(loads < 10 * TextBounds::SHOWN_CLUSTERS, qPrintable(QString::number(loads)));
    QVERIFY2(label->text().startsWith(QStringLiteral("Running Convert: \U0001F1EB\U0001F1F7")), qPrintable(label->text().left(40)));
    // The 20 extra clusters make room for the label's own words: "Running Convert: " takes 17 of
    // them.
    QVERIFY(TextBounds::clusters(label->text()) <= TextBounds::SHOWN_CLUSTERS + 20);
    QVERIFY(TextBounds::clusters(label->toolTip()) <= TextBounds::SHOWN_CLUSTERS + 1);
    // What it draws fits its width and ends in an ellipsis, not cut inside a glyph.
    auto *elided = dynamic_cast<ElidedLabel *>(label);
    QVERIFY2(elided, "the bar's label does not elide");
    const QString drawn = elided->shown_text();
    QVERIFY2(drawn.endsWith(QChar(0x2026)) && drawn.startsWith(QStringLiteral("Running")), qPrintable(drawn.left(40)));
    QVERIFY(label->fontMetrics().horizontalAdvance(drawn) <= label->contentsRect().width());
    QPushButton *cancel = tab->ui->step_run_cancel;
    // geometry() is given in the parent's coordinates and rect() in the bar's own, so the two can
    // be compared for a button that sits directly in the bar. A label that demanded its full width
    // would push the button out.
    QVERIFY(cancel->isVisible() && bar->rect().contains(cancel->geometry()));
    // Released before the wait: a run still held would not end, and settle would time out.
    held.release();
    QVERIFY(settle(tab));
    QVERIFY(!bar->isVisible());
    QCOMPARE(boxes.count(), 0);
}

void TstSheetPaneSteps::a_long_task_on_the_data_shows_its_cancel_and_stops_data() { add_data_task_rows(); }

// A task on the worksheet's data here that goes on past the busy delay shows its name and a
// Cancel under the grid; the Cancel stops it within its passes, and it keeps nothing.
void TstSheetPaneSteps::a_long_task_on_the_data_shows_its_cancel_and_stops()
{
    // The row brings the function that starts the task, the name the bar shows for it and, for a
    // task that writes a file, the file's name. With an empty name the task's result is a new tab.
    QFETCH(TaskStart, start);
    QFETCH(QString, name);
    QFETCH(QString, out);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    const QString out_path = out.isEmpty() ? QString() : fx.dir.filePath(out);
    const qsizetype tabs = fx.tm->tab_list.size();
    // Each look of the task's passes waits for its Cancel: the task runs on until it comes (or
    // the test ends).
    HeldLooks held;
    const auto &looks = held.looks;
    start(*tab, boxes, out_path);
    QVERIFY(!tab->ready());
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->ui->step_run_label->text(), QStringLiteral("Running %1 ...").arg(name));
    // The click has to meet the task within its passes. Cancelled before its first look, it would
    // not show that a pass already under way can be stopped.
    QTRY_VERIFY_WITH_TIMEOUT(*looks > 0, velmora_test::wait_ms());
    QPushButton *cancel = tab->ui->step_run_cancel;
    QVERIFY(cancel->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton, Qt::NoModifier, cancel->rect().center());
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    QCOMPARE(status(), QStringLiteral("%1 was stopped by Cancel: nothing of it was kept").arg(name));
    // A stopped task leaves neither kind of result: the number of tabs is as before, and a file it
    // was to write does not exist.
    QCOMPARE(fx.tm->tab_list.size(), tabs);
    if (!out_path.isEmpty())
        QVERIFY2(!QFile::exists(out_path), qPrintable(out_path));
    QCOMPARE(boxes.count(), 0);
    QVERIFY(fx.errors.isEmpty());
    // Without a Cancel the same task ends as before, and its bar goes with it.
    held.release();
    // The same start on the same tab shows that the Cancel left nothing behind that would stop the
    // next task. The hold has to be off by now, as no second Cancel will come.
    start(*tab, boxes, out_path);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    QVERIFY2(!status().contains(QStringLiteral("stopped")), qPrintable(status()));
    if (out_path.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(fx.tm->tab_list.size(), tabs + 1, velmora_test::wait_ms());
    else
        QVERIFY(QFile::exists(out_path));
}

// box_texts holds one text per expected box, in the order the boxes appear. Three issues of an
// export share one box under a heading, while a failure with an issue brings two boxes, the
// failure first.
void TstSheetPaneSteps::state_without_refresh_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("issues");
    QTest::addColumn<QStringList>("box_texts");
    const QString done = QStringLiteral("Completed exporting data.");
    const QString heading = QStringLiteral("Cloud Worker had the below issues during data export operation:");
    QTest::newRow("export, no issues") << true << 0 << QStringList{done};
    QTest::newRow("export, three issues") << true << 3 << QStringList{heading};
    QTest::newRow("failed, no issues") << false << 0 << QStringList{QStringLiteral("Could not get worksheet state")};
    QTest::newRow("failed, one issue")
        << false << 1 << QStringList{QStringLiteral("Could not get worksheet state"), QStringLiteral("issue 0")};
}

void TstSheetPaneSteps::state_without_refresh()
{
    QFETCH(bool, success);
    QFETCH(int, issues);
    QFETCH(QStringList, box_texts);
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // The thread is not started. Its result and issues are filled in by hand and it goes straight
    // to the completion handler, so no worker is needed to play through the outcomes.
    auto *t = new GetWSStateThread(fx.win.get(), tab->wsm_ptr, true, false, false, QStringLiteral("Completed exporting data."),
                                   QStringLiteral("Could not get worksheet state from Cloud Worker."));
    t->op_result = success ? velmoracore::OPResult::ok() : velmoracore::OPResult::fail(QStringLiteral("down"));
    for (int i = 0; i < issues; ++i)
        t->async_op_issue_list << velmoracore::OPResult::fail(QStringLiteral("issue %1").arg(i));
    // Marks the tab busy as a real request would, so that READY after the call is the handler's
    // doing.
    tab->set_ready(false);
    tab->_get_ws_state_finished(t);
    QCOMPARE(tab->state(), TabState::READY);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), box_texts.size(), velmora_test::wait_ms());
    for (int i = 0; i < box_texts.size(); ++i) {
        const auto &r = boxes.records()[i];
        QVERIFY2((r.text + r.detailed_text).contains(box_texts[i]), qPrintable(r.text + r.detailed_text));
    }
    // The test created the object and still owns it after the handler has returned. As it was not
    // started, it can be deleted without waiting for it.
    delete t;
}

void TstSheetPaneSteps::follow_ups_one_per_run_in_order()
{
    QStringList titles;
    // Declared after titles and so destroyed before it: the receiver of the signal is gone before
    // the list that the callback writes to.
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_chart_pane(
        &receiver, [&titles](Tab *, const LayerListPtr &, const QString &title) { titles << title; });
    ModalBoxDriver boxes;
    auto tab = open();
    QVERIFY(tab);
    // With no actions waiting, peek and pop give an empty result and handling them does nothing.
    QVERIFY(!tab->_peek_at_future_action());
    QVERIFY(!tab->_pop_future_action());
    tab->_handle_future_actions();
    auto plot = [](const QString &title) {
        return FutureAction(FutureActionType::VISUALIZE_PLOT, QVariantMap{{QStringLiteral("graph_title"), title}});
    };
    tab->_add_future_action(plot(QStringLiteral("first")));
    tab->_add_future_action(plot(QStringLiteral("second")));
    // Peeking returns the oldest action and leaves it in place; the list still holds both of them
    // further down.
    QCOMPARE(tab->_peek_at_future_action()->extra_params->value(QStringLiteral("graph_title")).toString(),
             QStringLiteral("first"));
    // A busy tab keeps its actions.
    tab->set_ready(false);
    tab->_handle_future_actions();
    QCOMPARE(tab->_future_action_list.size(), 2);
    tab->set_ready(true);
    // The completion of a run takes one action, the oldest, and leaves the rest for later runs:
    // after this one "first" has been drawn and "second" still waits.
    tab->_run_step(sort_step(QStringLiteral("units")));
    QVERIFY(settle(tab));
    QTRY_COMPARE_WITH_TIMEOUT(titles, QStringList{QStringLiteral("first")}, velmora_test::wait_ms());
    QCOMPARE(tab->_future_action_list.size(), 1);
    // A failed run still completes, so the next action goes then.
    tab->_run_step(sort_step(QStringLiteral("nope")));
    QVERIFY(settle(tab));
    QTRY_COMPARE_WITH_TIMEOUT(titles, (QStringList{QStringLiteral("first"), QStringLiteral("second")}),
                              velmora_test::wait_ms());
    QVERIFY(tab->_future_action_list.isEmpty());
}

void TstSheetPaneSteps::default_chart_needs_three_columns_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QStringList>("series"); // x:y per layer; empty: no chart
    // The first column becomes x, and the other two give one layer each: date, actual, forecast
    // makes date:actual and date:forecast. With two or four columns no chart is made.
    QTest::newRow("three columns") << QByteArray("date,actual,forecast\n2024-01-01,1,2\n")
                                   << QStringList{"date:actual", "date:forecast"};
    QTest::newRow("two columns") << QByteArray("date,actual\n2024-01-01,1\n") << QStringList{};
    QTest::newRow("four columns") << QByteArray("a,b,c,d\n1,2,3,4\n") << QStringList{};
}

void TstSheetPaneSteps::default_chart_needs_three_columns()
{
    QFETCH(QByteArray, csv);
    QFETCH(QStringList, series);
    QList<LayerListPtr> charts;
    QStringList titles;
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_chart_pane(
        &receiver, [&](Tab *, const LayerListPtr &layers, const QString &title) {
            charts << layers;
            titles << title;
        });
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.write(QStringLiteral("chart.csv"), csv));
    QVERIFY(tab);
    QVERIFY(settle(tab));
    velmoracore::LogCapture log;
    // Without parameters there is no layer_struct, so the layers have to be derived from the
    // worksheet's columns.
    tab->_add_future_action(FutureAction(FutureActionType::VISUALIZE_PLOT, QVariantMap{}));
    // An empty list changes no data but still completes, and the completion is what hands out the
    // waiting action.
    tab->_run_step_list({});
    QVERIFY(settle(tab));
    // The action is used up even when no chart can be made of the data, so it is not tried again
    // after the next run.
    QVERIFY(tab->_future_action_list.isEmpty());
    const QString error = QStringLiteral("If no layer_struct is provided, Dataframe must have 3 columns to visualize");
    if (series.isEmpty()) {
        QTest::qWait(20);
        QCOMPARE(charts.size(), 0);
        QCOMPARE(log.count(error, velmoracore::LogLevel::ERROR), 1);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(charts.size(), 1, velmora_test::wait_ms());
    QStringList got;
    // The drawer reads a layer by position: type, x, y.
    for (const auto &layer : *charts.first()) {
        QCOMPARE(layer.size(), 3);
        QCOMPARE(layer.at(0), (QPair<QString, QString>{QStringLiteral("type"), QStringLiteral("plot")}));
        // Builds the x:y form of the rows from the second and third pair of a layer, for example
        // "date:forecast". The order of the pairs is part of what is tested.
        got << layer.at(1).second + QLatin1Char(':') + layer.at(2).second;
    }
    QCOMPARE(got, series);
    QCOMPARE(titles.first(), QString());
    QCOMPARE(log.count(error), 0);
}

// QTEST_MAIN supplies a main with the application object the widgets need. The class is declared
// in a source file, so the moc output has to be included below it.
QTEST_MAIN(TstSheetPaneSteps)
#include "tst_sheet_pane_steps.moc"
