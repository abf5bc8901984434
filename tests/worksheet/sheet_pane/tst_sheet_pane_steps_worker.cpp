// The step runner's road to the real local Cloud Worker: an ordinary step runs here and is
// handed to the worker, and the rows fetched back show the worker's run; requests handed in
// while a pass is being sent, late requests, worker-only runs and a failed fetch.
#include "sheet_pane_fixture.h"
#include "data_task_rows.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling_settings.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane_jobs/clean_up_thread.h"
#include "worksheet/sheet_pane_jobs/get_ws_state_thread.h"
#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"
#include "worksheet/prep_prompts/filter_dialog.h"
#include "worksheet/prep_prompts/formula_dialog.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "support/test_waits.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

Q_DECLARE_METATYPE(QList<velmora::test::DialogAction>)

class TstSheetPaneStepsWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

    std::shared_ptr<WSTab> open_on_worker() { return open_on_worker(worker); }
    std::shared_ptr<WSTab> open_on_worker(velmoratest::WorkerFixture &on)
    {
        const QString path = QDir(on.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("region,units\nNorth,3\nSouth,5\nEast,4\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("remote"), on.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }
    // A worksheet on `on` whose lists run on the worker alone, its load settled.
    std::shared_ptr<WSTab> open_worker_only(velmoratest::WorkerFixture &on)
    {
        auto tab = open_on_worker(on);
        if (!tab || !settle(tab))
            return nullptr;
        worker_only(*tab);
        return tab;
    }
    // Every list of the tab runs on the worker alone; its end fetches state and rows back.
    static void worker_only(WSTab &tab)
    {
        velmoracore::SamplingSettings settings = tab.sampling_settings().value_or(velmoracore::SamplingSettings());
        settings.run_steps_only_on_cloud = true;
        tab.wsm()->sampling_settings = settings;
    }
    static int finished_entries(const WSTab &tab)
    {
        int n = 0;
        for (const auto &e : tab.wsm()->ws.activity_log.entries())
            n += e.text == QStringLiteral("Finished running step on Cloud Worker") ? 1 : 0;
        return n;
    }
    static bool settle(const std::shared_ptr<WSTab> &tab, int timeout = 60000)
    {
        return QTest::qWaitFor(
            [&]() { return tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread; }, timeout);
    }
    static QStringList pending_names(StepOnNodeThread *task, bool &reset)
    {
        QStringList names;
        task->step_lock.lock();
        for (const auto &s : task->step_list)
            names << s.step_params.value(StepParam::COLUMN_LIST).toList().value(0).toString();
        reset = task->reset_steps;
        task->step_lock.unlock();
        return names;
    }
    QString status() const { return fx.win->statusbar->currentMessage(); }
    QString tab_text(const WSTab &tab) const
    {
        return fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab.tab_widget));
    }
    // Closes the worksheets and waits for their clean-up, whose failure box must still be
    // answered by the test's box driver.
    void close_worksheets()
    {
        for (const auto &t : fx.tm->tab_list)
            if (t && t->kind() == TabKind::WORKSHEET)
                fx.tm->on_close_tab(t.get(), -1, -1, false);
        (void)QTest::qWaitFor([&]() { return fx.win->findChildren<CleanUpThread *>().isEmpty(); }, velmora_test::wait_ms());
        fx.finish();
        fx.fresh();
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void ordinary_step_runs_in_both_places();
    void one_box_per_failed_step_data() { add_failing_step_rows(); }
    void one_box_per_failed_step();
    void lock_time_out_shows_box();
    void requests_during_a_send_data();
    void requests_during_a_send();
    void late_request_goes_with_a_new_task();
    void worker_only_run_reports_issues_and_fetches_back();
    void failed_fetch_changes_nothing();
    void undo_of_the_only_step_on_the_worker_marks_the_tab();
    void worker_only_commands_mark_the_tab_data();
    void worker_only_commands_mark_the_tab();
    void worker_only_step_keeps_moved_and_hidden_columns();
    void worker_only_undo_and_redo_bring_back_each_layout();
    void typed_refusal_on_the_worker_tells_the_reason_only();
    void closed_tab_forgets_its_worker_task();
    void worker_code_asks_first_data();
    void worker_code_asks_first();
    void dask_worksheet_runs_its_steps_on_the_cluster();
    void a_dask_load_held_on_the_cluster_ends_with_the_workers_word_data();
    void a_dask_load_held_on_the_cluster_ends_with_the_workers_word();
    void join_read_on_the_worker_runs_there();
    void a_long_run_on_the_worker_is_cancelled_there();
    void a_cancelled_list_shows_what_the_worker_kept_data();
    void a_cancelled_list_shows_what_the_worker_kept();
    void a_cancelled_sort_over_a_sort_keeps_the_first_data() { a_cancelled_list_shows_what_the_worker_kept_data(); }
    void a_cancelled_sort_over_a_sort_keeps_the_first();
    void work_here_on_a_worker_worksheet_shows_its_cancel_data() { add_data_task_rows(); }
    void work_here_on_a_worker_worksheet_shows_its_cancel();
    void a_data_export_the_worker_writes_is_cancelled_there();
    void a_long_excel_prep_import_shows_its_cancel_and_stops();
};

void TstSheetPaneStepsWorker::ordinary_step_runs_in_both_places()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    tab->_run_step(Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{QStringLiteral("units")}},
                                         {StepParam::ASCENDING_LIST, QVariantList{false}}}));
    QVERIFY(tab->current_step_node_thread);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread, velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));

    // Start over with the unsorted rows here, then fetch the worker's: they come back sorted.
    tab->wsm()->ws.df = tab->wsm()->ws.df.head(0);
    tab->set_ready(false);
    tab->_start_get_df_thread(true, QStringLiteral("Completed running task on Cloud Worker"));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.win->statusbar->currentMessage(), QStringLiteral("Completed running task on Cloud Worker"));
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    QCOMPARE(tab->wsm()->ws.activity_log.entries().last().text, QStringLiteral("Finished running step on Cloud Worker"));
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
}

// A step that fails here and on the worker tells the user once.
void TstSheetPaneStepsWorker::one_box_per_failed_step()
{
    QFETCH(Step, step);
    QFETCH(QString, names);
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    QVERIFY(settle(tab));
    tab->_run_step(step);
    QVERIFY(settle(tab));
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY2((boxes.last().text + boxes.last().detailed_text).contains(names), qPrintable(boxes.last().text));
    // The other run's failure, whichever ends second, goes to the status bar.
    QTest::qWait(500);
    QCOMPARE(boxes.count(), 1);
}

void TstSheetPaneStepsWorker::lock_time_out_shows_box()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    // The worker task's queue held elsewhere for longer than the hand-over waits.
    auto *task = new StepOnNodeThread(fx.win.get(), tab->wsm_ptr, std::nullopt, QStringLiteral("x"));
    tab->current_step_node_thread = task;
    task->step_lock.lock();
    tab->_run_step(Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{QStringLiteral("units")}},
                                         {StepParam::ASCENDING_LIST, QVariantList{true}}}));
    QCOMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.endsWith(QStringLiteral("Could not hand the steps to the Cloud Worker. Please try again.")));
    QVERIFY(task->step_list.isEmpty());
    QVERIFY(!task->isRunning());
    task->step_lock.unlock();
    QVERIFY(fx.errors.isEmpty()); // caught, not an uncaught error
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, velmora_test::wait_ms());
    tab->current_step_node_thread = nullptr;
    delete task;
}

void TstSheetPaneStepsWorker::requests_during_a_send_data()
{
    QTest::addColumn<bool>("with_reset");
    QTest::addColumn<QStringList>("pending");
    QTest::addColumn<QStringList>("worker_steps");
    QTest::newRow("three ordinary requests") << false << QStringList{"region", "units", "region"}
                                             << QStringList{"load", "units", "region", "units", "region"};
    QTest::newRow("a reset, then an ordinary request")
        << true << QStringList{"units", "region"} << QStringList{"load", "units", "region"};
}

void TstSheetPaneStepsWorker::requests_during_a_send()
{
    QFETCH(bool, with_reset);
    QFETCH(QStringList, pending);
    QFETCH(QStringList, worker_steps);
    ModalBoxDriver boxes;
    // The worker holds each answer, so the first pass is still being sent while the others arrive.
    velmoratest::WorkerFixture slow(velmoratest::WorkerFixtureOptions{.hold_answers_msecs = 1500, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    // The tab closes while its worker is still there to be told.
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(slow);
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QCOMPARE(tab->state(), TabState::PROCESSING);
    auto *task = static_cast<StepOnNodeThread *>(tab->current_step_node_thread.data());
    QVERIFY(task);
    bool reset = false;
    QVERIFY(QTest::qWaitFor([&]() { return pending_names(task, reset).isEmpty(); }, velmora_test::wait_ms()));
    QVERIFY(task->isRunning());
    tab->_run_step(sort_step(QStringLiteral("region")));
    if (with_reset) {
        tab->_run_step_list({sort_step(QStringLiteral("units"))}, true, true);
        tab->_run_step(sort_step(QStringLiteral("region"), false));
    } else {
        tab->_run_step(sort_step(QStringLiteral("units")));
        tab->_run_step(sort_step(QStringLiteral("region")));
    }
    // No second task: the requests wait together for the next pass.
    QCOMPARE(tab->current_step_node_thread.data(), task);
    QCOMPARE(pending_names(task, reset), pending);
    QCOMPARE(reset, with_reset);
    QVERIFY(settle(tab, 120000));
    auto seen = [&]() {
        QStringList texts{status()};
        for (const auto &r : boxes.records())
            texts << r.title + ": " + r.text + " " + r.detailed_text;
        for (const auto &e : tab->wsm()->ws.activity_log.entries())
            texts << e.text;
        return texts.join(QStringLiteral(" | "));
    };
    QVERIFY2(QTest::qWaitFor([&]() { return finished_entries(*tab) == 1; }, velmora_test::wait_ms()), qPrintable(seen()));
    QVERIFY(settle(tab));
    // The worker's step list, fetched back: every request reached it once, in order.
    QCOMPARE(step_names(*tab), worker_steps);
    QCOMPARE(finished_entries(*tab), 1);
    QCOMPARE(boxes.count(), 0);
}

void TstSheetPaneStepsWorker::late_request_goes_with_a_new_task()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    auto *task = static_cast<StepOnNodeThread *>(tab->current_step_node_thread.data());
    QVERIFY(task);
    // The task's body ends; its completion waits for this thread's event loop.
    QDeadlineTimer deadline(velmora_test::wait_ms());
    while (!task->isFinished() && !deadline.hasExpired())
        QThread::msleep(5);
    QVERIFY(task->isFinished());
    // A request that came in after the final pass found nothing to send.
    task->step_lock.lock();
    task->step_list.append(sort_step(QStringLiteral("units"), true));
    task->step_lock.unlock();
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), 0);
    // Here the rows stay as the first sort left them; the worker's come back in the late order.
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    tab->set_ready(false);
    tab->_start_get_df_thread(false, QStringLiteral("Fetched"));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("North"));
}

void TstSheetPaneStepsWorker::worker_only_run_reports_issues_and_fetches_back()
{
    ModalBoxDriver boxes;
    // The load takes the first busy answer; the state task after the run gets the other two.
    velmoratest::WorkerFixture busy(velmoratest::WorkerFixtureOptions{.busy_state_answers = 3, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(busy.start(), qPrintable(busy.error()));
    // The tab closes while its worker is still there to be told.
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(busy);
    QVERIFY(tab);
    // A hidden column stays hidden over the fetched rows, as after a sort run here.
    tab->wsm()->ws.col_view_stat_list[1].is_hidden = true;
    QFile::remove(tab->_get_autosave_path());
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QCOMPARE(tab->state(), TabState::PROCESSING);
    // Here nothing ran: the rows are still the loaded ones.
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("North"));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QStringList texts;
    for (const auto &r : boxes.records())
        texts << r.text + QLatin1Char(' ') + r.detailed_text;
    const QString all = texts.join(QStringLiteral(" | "));
    QVERIFY2(all.contains(QStringLiteral("Cloud Worker had the below issues.")), qPrintable(all));
    QVERIFY2(all.contains(QStringLiteral("Busy answer 2")) && all.contains(QStringLiteral("Busy answer 3")),
             qPrintable(all));
    QCOMPARE(status(), QStringLiteral("Completed running task on Cloud Worker"));
    QCOMPARE(step_names(*tab), (QStringList{"load", "units"}));
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    QCOMPARE(tab->wsm()->ws.col_view_stat_list.size(), tab->wsm()->ws.df.num_cols());
    QVERIFY(!tab->wsm()->ws.col_view_stat_list[0].is_hidden);
    QVERIFY(tab->wsm()->ws.col_view_stat_list[1].is_hidden);
    QCOMPARE(tab->grid_feed->columnCount(), tab->wsm()->ws.df.num_cols());
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
}

void TstSheetPaneStepsWorker::failed_fetch_changes_nothing()
{
    ModalBoxDriver boxes;
    velmoratest::WorkerFixture gone(velmoratest::WorkerFixtureOptions{.home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(gone.start(), qPrintable(gone.error()));
    // The tab closes while its worker is still there to be told.
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_on_worker(gone);
    QVERIFY(tab);
    QPointer<VMRTM> model = tab->grid_feed.get();
    // The open's own run on the worker ends first: cut off by the kill, its failure would be
    // a box of its own (seen on a busy machine).
    QTRY_VERIFY_WITH_TIMEOUT(!tab->current_step_node_thread, velmora_test::wait_ms());
    const auto entries = tab->wsm()->ws.activity_log.entries().size();
    QFile::remove(tab->_get_autosave_path());
    gone.kill_now();
    // Every line shown from here: a late line of the open (its steps' "Ran 0 steps") may follow
    // the failure's on a busy machine.
    QStringList shown;
    QObject listening;
    connect(fx.win->statusbar, &QStatusBar::messageChanged, &listening, [&shown](const QString &m) { shown << m; });
    tab->set_ready(false);
    tab->_start_get_df_thread(true, QStringLiteral("Completed running task on Cloud Worker"));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    const auto failure_shown = [&shown] {
        for (const QString &m : shown)
            if (m.startsWith(QStringLiteral("Could not load data frame from Cloud Worker")))
                return true;
        return false;
    };
    QTRY_VERIFY2(failure_shown(), qPrintable(shown.join(QStringLiteral(" | "))));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
    QCOMPARE(tab->grid_feed.get(), model.data());
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(tab->wsm()->ws.activity_log.entries().size(), entries);
    QVERIFY(!QFile::exists(tab->_get_autosave_path()));
}

// The undo of the only step replays no step on the worker: it still changes the worksheet, so
// the tab is marked, the auto-save written, and closing it asks.
void TstSheetPaneStepsWorker::undo_of_the_only_step_on_the_worker_marks_the_tab()
{
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(worker);
    QVERIFY(tab);
    const int before = finished_entries(*tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), before + 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    // As after a save: nothing unsaved, no mark.
    QFile::remove(tab->_get_autosave_path());
    tab->_reset_tab_name_with_edited_info();
    QCOMPARE(tab_text(*tab), QStringLiteral("remote"));

    tab->on_undo();
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), before + 2, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(step_names(*tab), QStringList{"load"});
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("North"));
    QCOMPARE(tab_text(*tab), QStringLiteral("remote *"));
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
    QVERIFY(tab->has_changes());

    boxes.push(ModalAction::press(QMessageBox::No));
    fx.tm->on_close_tab(tab.get());
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Not Saved"));
    QVERIFY(tab->state() != TabState::DELETED);
}

void TstSheetPaneStepsWorker::worker_only_commands_mark_the_tab_data()
{
    QTest::addColumn<QString>("column"); // clicked first; none when empty
    QTest::addColumn<QList<DialogAction>>("dialogs");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("step"); // the step type recorded, -1: a change of the grid only
    QTest::addColumn<QStringList>("grid");
    const auto ok = [](QDialog *d) {
        if (auto *box = d->findChild<QDialogButtonBox *>())
            box->button(QDialogButtonBox::Ok)->click();
    };
    const QStringList same{"region", "units"};
    QTest::newRow("move left") << "units" << QList<DialogAction>{} << "move_left_column" << -1
                               << QStringList{"units", "region"};
    QTest::newRow("move right") << "region" << QList<DialogAction>{} << "move_right_column" << -1
                                << QStringList{"units", "region"};
    QTest::newRow("show / hide") << "units" << QList<DialogAction>{} << "toggle_visible_column" << -1
                                 << QStringList{"region", ""};
    QTest::newRow("rename") << "units" << QList<DialogAction>{DialogAction::text(QStringLiteral("qty"))} << "rename_column"
                            << int(StepType::RENAME_COLUMN) << QStringList{"region", "qty"};
    QTest::newRow("delete") << "units" << QList<DialogAction>{} << "delete_column" << int(StepType::DELETE_COLUMNS)
                            << QStringList{"region"};
    QTest::newRow("type") << "units" << QList<DialogAction>{DialogAction::item(QStringLiteral("Decimal (123.45)"))}
                          << "convert_column_type" << int(StepType::CHANGE_COLUMN_TYPE) << same;
    QTest::newRow("split") << "region" << QList<DialogAction>{DialogAction::text(QStringLiteral("o"))} << "split_column"
                           << int(StepType::SPLIT_COLUMN) << QStringList();
    QTest::newRow("fill") << "units"
                          << QList<DialogAction>{DialogAction::item(QStringLiteral("Replace missing values with a custom value")),
                                                 DialogAction::text(QStringLiteral("0"))}
                          << "missing" << int(StepType::HANDLE_MISSING) << same;
    QTest::newRow("formula") << ""
                             << QList<DialogAction>{DialogAction::accept(QStringLiteral("velmora::FormulaDialog"),
                                                                         [](QDialog *d) {
                                                                             auto *f = static_cast<FormulaDialog *>(d);
                                                                             f->ui.newColumnNameLineEdit->setText("twice");
                                                                             f->ui.formulaTextEdit->set_value("col[units] * 2");
                                                                             f->ui.okPushButton->click();
                                                                         })}
                             << "formula" << int(StepType::RUN_FORMULA) << QStringList{"region", "units", "twice"};
    QTest::newRow("sort") << "units" << QList<DialogAction>{DialogAction::accept(QStringLiteral("velmora::SortDialog"), ok)}
                          << "sort_column" << int(StepType::SORT) << QStringList();
    QTest::newRow("filter") << "units"
                            << QList<DialogAction>{DialogAction::accept(QStringLiteral("velmora::FilterDialog"),
                                                                        [](QDialog *d) {
                                                                            static_cast<FilterDialog *>(d)->ui.filterTextEdit->set_value(
                                                                                "col[units] > 3");
                                                                        })}
                            << "filter_column" << int(StepType::RUN_FILTER) << same;
    QTest::newRow("categorical") << "region" << QList<DialogAction>{DialogAction::text(QStringLiteral("category"))}
                                 << "categorical_map" << int(StepType::CATEGORICAL_MAP) << QStringList();
    QTest::newRow("one hot") << "region" << QList<DialogAction>{DialogAction::text(QString())} << "one_hot"
                             << int(StepType::ONE_HOT) << QStringList();
}

// Every column command on a worksheet whose lists run on the worker alone changes the
// worksheet as it does here: its step is recorded (a change of the grid alone needs none), the
// tab is marked, and closing it asks.
void TstSheetPaneStepsWorker::worker_only_commands_mark_the_tab()
{
    QFETCH(QString, column);
    QFETCH(QList<DialogAction>, dialogs);
    QFETCH(QString, action);
    QFETCH(int, step);
    QFETCH(QStringList, grid);
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(worker);
    QVERIFY(tab);
    QCOMPARE(tab_text(*tab), QStringLiteral("remote"));
    QVERIFY(!tab->has_changes());
    if (!column.isEmpty())
        QVERIFY(click_header(*tab, column));
    for (const auto &d : dialogs)
        boxes.push_dialog(d);
    const int runs = finished_entries(*tab);
    QVERIFY(trigger(*tab, action));
    if (step >= 0)
        QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), runs + 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(boxes.pending_dialog_actions(), 0);
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(tab->wsm()->ws.step_list.size(), step >= 0 ? 2 : 1);
    if (step >= 0)
        QCOMPARE(int(tab->wsm()->ws.step_list.last().step_type), step);
    if (!grid.isEmpty())
        QCOMPARE(headers(*tab), grid);
    QCOMPARE(tab_text(*tab), QStringLiteral("remote *"));
    QVERIFY(tab->has_changes());

    boxes.push(ModalAction::press(QMessageBox::No));
    fx.tm->on_close_tab(tab.get());
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Not Saved"));
    QVERIFY(tab->state() != TabState::DELETED);
}

// A step run on the worker alone keeps the columns where the user moved them and hidden as
// they were, as a run here does; a renamed column keeps its place.
void TstSheetPaneStepsWorker::worker_only_step_keeps_moved_and_hidden_columns()
{
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(worker);
    QVERIFY(tab);
    QVERIFY(click_header(*tab, QStringLiteral("units")));
    QVERIFY(trigger(*tab, QStringLiteral("move_left_column")));
    QCOMPARE(headers(*tab), (QStringList{"units", "region"}));
    const int runs = finished_entries(*tab);
    boxes.push_dialog(DialogAction::text(QStringLiteral("qty")));
    QVERIFY(trigger(*tab, QStringLiteral("rename_column")));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), runs + 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(headers(*tab), (QStringList{"qty", "region"}));
    QVERIFY(click_header(*tab, QStringLiteral("region")));
    QVERIFY(trigger(*tab, QStringLiteral("toggle_visible_column")));
    QCOMPARE(headers(*tab), (QStringList{"qty", ""}));
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::FormulaDialog"), [](QDialog *d) {
        auto *f = static_cast<FormulaDialog *>(d);
        f->ui.newColumnNameLineEdit->setText("twice");
        f->ui.formulaTextEdit->set_value("col[qty] * 2");
        f->ui.okPushButton->click();
    }));
    QVERIFY(trigger(*tab, QStringLiteral("formula")));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), runs + 2, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    // The new column right of its neighbour in the frame, as a run here places it.
    QCOMPARE(headers(*tab), (QStringList{"qty", "twice", ""}));
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(1, 1), Qt::DisplayRole).toString(), QStringLiteral("10"));
    QCOMPARE(boxes.count(), 0);
}

// On a worksheet whose steps run on the worker alone, Undo and Redo across a group by show each
// state's columns as they were placed and hidden when it was left.
void TstSheetPaneStepsWorker::worker_only_undo_and_redo_bring_back_each_layout()
{
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(worker);
    QVERIFY(tab);
    QVERIFY(click_header(*tab, QStringLiteral("units")));
    QVERIFY(trigger(*tab, QStringLiteral("move_left_column")));
    QVERIFY(click_header(*tab, QStringLiteral("region")));
    QVERIFY(trigger(*tab, QStringLiteral("toggle_visible_column")));
    QCOMPARE(headers(*tab), (QStringList{"units", ""}));
    const int runs = finished_entries(*tab);
    tab->_run_step(Step(StepType::GROUP_BY,
                        {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("region")}},
                         {StepParam::GROUP_BY_AGG_DICT,
                          velmoracore::make_step_table({{QStringLiteral("units"), QStringList{QStringLiteral("sum")}}})}}));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), runs + 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(headers(*tab), (QStringList{"region", "units"}));
    QVERIFY(click_header(*tab, QStringLiteral("units")));
    QVERIFY(trigger(*tab, QStringLiteral("move_left_column")));
    QCOMPARE(headers(*tab), (QStringList{"units", "region"}));
    QVERIFY(trigger(*tab, QStringLiteral("undo")));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), runs + 2, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 3);
    QCOMPARE(headers(*tab), (QStringList{"units", ""}));
    QVERIFY(trigger(*tab, QStringLiteral("redo")));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), runs + 3, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QCOMPARE(headers(*tab), (QStringList{"units", "region"}));
    QCOMPARE(boxes.count(), 0);
}

// The worker refuses a typed filter as the application does: its reason, no program trace.
void TstSheetPaneStepsWorker::typed_refusal_on_the_worker_tells_the_reason_only()
{
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(worker);
    QVERIFY(tab);
    tab->_run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("8y*)<2-(")}}));
    QTRY_VERIFY_WITH_TIMEOUT(boxes.count() >= 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    for (const auto &b : boxes.records()) {
        QVERIFY2(b.detailed_text.isEmpty(), qPrintable(b.detailed_text));
        QVERIFY2(!b.text.contains(QStringLiteral("ExprError")), qPrintable(b.text));
    }
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Malformed number '8y'")), qPrintable(boxes.last().text));
    QCOMPARE(step_names(*tab), QStringList{"load"});
}

void TstSheetPaneStepsWorker::closed_tab_forgets_its_worker_task()
{
    ModalBoxDriver boxes;
    velmoratest::WorkerFixture slow(velmoratest::WorkerFixtureOptions{.hold_answers_msecs = 1500, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(slow);
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QPointer<VMRThread> task = tab->current_step_node_thread.data();
    QVERIFY(task && task->isRunning());
    // State tasks of earlier tests may stay behind as ended objects of the window.
    const auto state_tasks = fx.win->findChildren<GetWSStateThread *>();
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    QCOMPARE(tab->state(), TabState::DELETED);
    // The completion still runs: it forgets the task, fetches nothing and leaves the state.
    QTRY_VERIFY_WITH_TIMEOUT(!task, velmora_test::wait_ms());
    QVERIFY(!tab->current_step_node_thread);
    for (auto *t : fx.win->findChildren<GetWSStateThread *>())
        QVERIFY(state_tasks.contains(t));
    QCOMPARE(tab->state(), TabState::DELETED);
    QVERIFY(fx.errors.isEmpty());
}

void TstSheetPaneStepsWorker::worker_code_asks_first_data()
{
    QTest::addColumn<bool>("on_worker_only");
    QTest::newRow("here and on the worker") << false;
    QTest::newRow("on the worker only") << true;
}

void TstSheetPaneStepsWorker::worker_code_asks_first()
{
    QFETCH(bool, on_worker_only);
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = open_on_worker();
    QVERIFY(tab && settle(tab));
    if (on_worker_only)
        worker_only(*tab);
    // The worker's state brings a code step the user never wrote, before a sort.
    const Step sent(StepType::RUN_CODE,
                    {{StepParam::CODE_BLOCK,
                      velmoracore::encode_code_block(QStringLiteral("def f(df):\n    df['units'] = 0\n    return df\n"))},
                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    velmoracore::StepList list = tab->wsm()->ws.step_list;
    list << sent << sort_step(QStringLiteral("units"));
    {
        GetWSStateThread state(tab->main_frame(), tab->wsm_ptr, false);
        state.step_list = list;
        state.publish();
    }
    QVERIFY(!tab->wsm()->ws.code_trusted);
    const velmoracore::DataFrame before = tab->wsm()->ws.df;

    // Undo replays the worker's code: asked first; No runs nothing, here or on the worker.
    tab->on_undo();
    QCOMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Cloud Worker sent")), qPrintable(boxes.last().text));
    QVERIFY(!tab->_step_run_running);
    QVERIFY(!tab->current_step_node_thread);
    QVERIFY(settle(tab));
    QVERIFY(tab->wsm()->ws.df.equals(before));
    QCOMPARE(tab->wsm()->ws.step_list.size(), list.size());
    QVERIFY(!tab->wsm()->ws.code_trusted);

    // Yes: the code runs (wherever the worksheet runs its steps) and is trusted from then on.
    boxes.push(ModalAction::press(QMessageBox::Yes));
    tab->on_undo();
    QCOMPARE(boxes.count(), 2);
    QVERIFY(settle(tab));
    QVERIFY(tab->wsm()->ws.code_trusted);
    QTRY_VERIFY_WITH_TIMEOUT(tab->wsm()->ws.df.num_rows() == 3 &&
                                 tab->wsm()->ws.df.column(QStringLiteral("units")).cell_text(0) == QStringLiteral("0"),
                             velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 2);
}

void TstSheetPaneStepsWorker::dask_worksheet_runs_its_steps_on_the_cluster()
{
    ModalBoxDriver boxes;
    velmoratest::WorkerFixture dask(velmoratest::WorkerFixtureOptions{
        .home = velmoratest::WorkerFixture::home_with_files_of(worker.home()), .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2")}});
    QVERIFY2(dask.start(), qPrintable(dask.error()));
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    const QString path = QDir(dask.home()).filePath(QStringLiteral("dask_sales.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("region,units\nNorth,3\nSouth,5\nEast,4\nWest,\n");
    f.close();
    // The engine DASK, its lists run on the worker alone (as the advanced sampling dialog sets it).
    auto eng = std::make_shared<velmoracore::EngConf>();
    eng->eng = velmoracore::VMREng::DASK;
    auto settings = std::make_shared<velmoracore::SamplingSettings>();
    settings->run_steps_only_on_cloud = true;
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
        std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("dask"), dask.node(), eng, settings));
    QVERIFY(tab && tab->open());
    fx.tm->add_tab(tab);
    QVERIFY(QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()));
    QVERIFY(settle(tab));
    QCOMPARE(tab->grid_feed->rowCount(), 4);
    QCOMPARE(tab->wsm()->node_eng_conf.eng, velmoracore::VMREng::DASK);
    // Just opened, its rows fetched back from the cluster: nothing changed, nothing marked.
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), 1, velmora_test::wait_ms());
    QVERIFY(settle(tab, 120000));
    QCOMPARE(tab_text(*tab), QStringLiteral("dask"));
    QVERIFY(!QFile::exists(tab->_get_autosave_path()));

    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), 2, velmora_test::wait_ms());
    QVERIFY(settle(tab, 120000));
    QCOMPARE(boxes.count(), 0);
    // The first change marks it.
    QCOMPARE(tab_text(*tab), QStringLiteral("dask *"));
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
    QCOMPARE(step_names(*tab), (QStringList{"load", "units"}));
    // The cluster's rows in the grid: sorted, the missing value last.
    QStringList regions;
    for (int r = 0; r < tab->grid_feed->rowCount(); ++r)
        regions << tab->grid_feed->data(tab->grid_feed->index(r, 0), Qt::DisplayRole).toString();
    QCOMPARE(regions, (QStringList{"South", "East", "North", "West"}));
}

// A join whose other side the worker reads (a worker file here) runs on the worker alone: the
// rows here could not read it, and their run would fail.
void TstSheetPaneStepsWorker::join_read_on_the_worker_runs_there()
{
    ModalBoxDriver boxes;
    QFile f(QDir(worker.home()).filePath(QStringLiteral("regions.csv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("region,name\nNorth,N\nSouth,S\n");
    f.close();
    auto tab = open_on_worker();
    QVERIFY(tab && settle(tab));
    const int before = finished_entries(*tab);
    const velmoracore::ConnConfPtr right = std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("regions.csv"));
    tab->_run_step(Step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(right)},
                                         {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                         {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                         {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                         {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}}));
    QTRY_COMPARE_WITH_TIMEOUT(finished_entries(*tab), before + 1, velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text));
    QCOMPARE(tab->wsm()->ws.df.columns(), (QStringList{"region", "units", "name"}));
    QCOMPARE(tab->wsm()->ws.df.cell_text(1, 2), QStringLiteral("S"));
    QCOMPARE(tab->wsm()->ws.step_list.last().step_type, StepType::JOIN);
}

void TstSheetPaneStepsWorker::a_dask_load_held_on_the_cluster_ends_with_the_workers_word_data()
{
    QTest::addColumn<bool>("by_cancel"); // else the tab is closed
    QTest::newRow("Cancel") << true;
    QTest::newRow("tab closed") << false;
}

// A Dask load whose partition reads the cluster holds shows "Loading ..." with Cancel under the
// grid; the Cancel, or closing the tab, stops it on the worker, and the status line tells what
// the worker said of it, with no box.
void TstSheetPaneStepsWorker::a_dask_load_held_on_the_cluster_ends_with_the_workers_word()
{
    QFETCH(bool, by_cancel);
    ModalBoxDriver boxes;
    QTemporaryDir gate;
    QVERIFY(gate.isValid());
    qputenv("VELMORA_DASK_TEST_READ_GATE", gate.path().toUtf8());
    velmoratest::WorkerFixture dask(velmoratest::WorkerFixtureOptions{
        .home = velmoratest::WorkerFixture::home_with_files_of(worker.home()), .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2")}});
    const bool started = dask.start();
    qunsetenv("VELMORA_DASK_TEST_READ_GATE");
    QVERIFY2(started, qPrintable(dask.error()));
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    const QString name = QStringLiteral("held_load.csv");
    const QString path = QDir(dask.home()).filePath(name);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("region,units\nNorth,3\nSouth,5\nEast,4\n");
    f.close();
    const QString hold = gate.filePath(name + QStringLiteral(".hold"));
    QVERIFY(QFile(hold).open(QIODevice::WriteOnly));
    auto release = qScopeGuard([&] { QFile::remove(hold); });
    auto eng = std::make_shared<velmoracore::EngConf>();
    eng->eng = velmoracore::VMREng::DASK;
    auto settings = std::make_shared<velmoracore::SamplingSettings>();
    settings->run_steps_only_on_cloud = true;
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
        std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("held"), dask.node(), eng, settings));
    QVERIFY(tab && tab->open());
    fx.tm->add_tab(tab);
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QVERIFY2(tab->ui->step_run_label->text().startsWith(QStringLiteral("Loading ")), qPrintable(tab->ui->step_run_label->text()));
    // The cluster reads the file's partitions, and holds them.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(gate.path()).entryList({name + QStringLiteral(".*.read")}, QDir::Files).isEmpty(),
                             velmora_test::wait_ms());
    QVERIFY(tab->_loading);
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    if (by_cancel) {
        QPushButton *cancel = tab->ui->step_run_cancel;
        QVERIFY(cancel->isVisible() && cancel->isEnabled());
        QTest::mouseClick(cancel, Qt::LeftButton, Qt::NoModifier, cancel->rect().center());
    } else {
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
    }
    const QString heading = by_cancel ? QStringLiteral("Stopped by Cancel: ") : QStringLiteral("was stopped as its tab was closed: ");
    const auto all = [&] {
        QStringList messages;
        for (const auto &args : std::as_const(said))
            messages << args.value(0).toString();
        return messages.join(QStringLiteral(" | "));
    };
    // The worker's own word on what it stopped, not ours.
    QTRY_VERIFY2_WITH_TIMEOUT(all().contains(heading) && all().contains(QStringLiteral("the Cloud Worker said: Request ")),
                              qPrintable(all()), velmora_test::wait_ms());
    QTRY_VERIFY_WITH_TIMEOUT(tab->state() == TabState::DELETED, velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
}


// A step that runs long on the Cloud Worker (code that sleeps there) shows its name and a Cancel
// under the grid; the Cancel, clicked, stops it on the worker and the status line tells what the
// worker said it stopped, with no box; the worksheet keeps what it held before the step, as does
// the worker, whose next step runs at once.
void TstSheetPaneStepsWorker::a_long_run_on_the_worker_is_cancelled_there()
{
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_worker_only(worker);
    QVERIFY(tab);
    tab->wsm()->ws.code_trusted = true;
    const velmoracore::DataFrame before = tab->wsm()->ws.df;
    const QStringList steps_before = step_names(*tab);
    const Step slow(StepType::RUN_CODE,
                    {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(QStringLiteral(
                                                 "import time\ndef f(df):\n    for _ in range(36000):\n"
                                                 "        time.sleep(0.1)\n    return df\n"))},
                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    tab->_run_step(slow);
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QVERIFY2(tab->ui->step_run_label->text().startsWith(QStringLiteral("Running ")), qPrintable(tab->ui->step_run_label->text()));
    click_bar_cancel(tab);
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    QVERIFY(!bar->isVisible());
    const QString all = said_text(said);
    // The worker's own word on what it stopped, not ours.
    QVERIFY2(all.contains(QStringLiteral("Stopped by Cancel: ")) && all.contains(QStringLiteral("the Cloud Worker said: Request ")) &&
                 !all.contains(QStringLiteral("took the cancel")) && !all.contains(QStringLiteral("did not say")),
             qPrintable(all));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(step_names(*tab), steps_before);
    QVERIFY(tab->wsm()->ws.df.equals(before));
    QVERIFY(tab->wsm()->node_step_list().isEmpty());
    // The worker holds no half of it: a sort runs there next and comes back over the loaded rows.
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    QTRY_COMPARE_WITH_TIMEOUT(step_names(*tab), (QStringList{"load", "units"}), velmora_test::wait_ms());
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    QCOMPARE(boxes.count(), 0);
}


// The last message the status line showed, of those a spy saw.
static QString last_said(const QSignalSpy &said)
{
    for (qsizetype i = said.size() - 1; i >= 0; --i)
        if (const QString m = said.at(i).value(0).toString(); !m.isEmpty())
            return m;
    return {};
}

// The worker's steps once it is no longer busy with a run, named as step_names names them.
static QStringList idle_worker_steps(const std::shared_ptr<WSTab> &tab)
{
    const velmoracore::GetWSStateResponse *st = nullptr;
    velmoracore::APIResponsePtr resp;
    const bool idle = QTest::qWaitFor([&] {
        resp = velmoracore::api_manager_glbl().get_response(tab->wsm()->client(), velmoracore::GetWSStateRequest());
        st = dynamic_cast<const velmoracore::GetWSStateResponse *>(resp.get());
        return st && st->op_result.success && !st->busy;
    }, velmora_test::wait_ms());
    if (!idle)
        return {QStringLiteral("(the worker stayed busy)")};
    return step_names(velmoracore::get_steps_from_dict(QVariant(st->step_dict_list)));
}

void TstSheetPaneStepsWorker::a_cancelled_list_shows_what_the_worker_kept_data()
{
    QTest::addColumn<bool>("worker_only"); // else the list runs here too
    QTest::newRow("worker only") << true;
    QTest::newRow("here and on the worker") << false;
}

// A list of several steps whose middle one runs long on the worker, cancelled from the bar: the
// worker keeps the step that ended before the Cancel, and once its run is over the tab shows
// exactly the steps and rows a fresh request to the worker gives back; a later step runs on them.
void TstSheetPaneStepsWorker::a_cancelled_list_shows_what_the_worker_kept()
{
    QFETCH(bool, worker_only);
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = worker_only ? open_worker_only(worker) : open_on_worker();
    QVERIFY(tab && settle(tab));
    tab->wsm()->ws.code_trusted = true;
    const QString started = QDir(worker.home()).filePath(QStringLiteral("middle_step_started"));
    QFile::remove(started);
    // Sleeps in whole seconds: the worker's run goes on for a while after it answered the Cancel.
    const Step slow(StepType::RUN_CODE,
                    {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(QStringLiteral(
                                                 "import time\ndef f(df):\n    open(%1, 'w').close()\n"
                                                 "    for _ in range(36000):\n        time.sleep(1)\n    return df\n")
                                                 .arg(QString::fromUtf8(QJsonDocument(QJsonArray{started}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)))},
                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    tab->_run_step_list({sort_step(QStringLiteral("units"), false), slow, sort_step(QStringLiteral("region"))});
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && QFile::exists(started), velmora_test::wait_ms());
    click_bar_cancel(tab);
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    QVERIFY(!bar->isVisible());
    const QString all = said_text(said);
    QVERIFY2(all.contains(QStringLiteral("Stopped by Cancel: ")) && all.contains(QStringLiteral("the Cloud Worker said: Request ")),
             qPrintable(all));
    QVERIFY2(!all.contains(QStringLiteral("Completed running task")), qPrintable(all));
    // The last word is the stop's with what the worksheet keeps, never a replay's success.
    QTRY_VERIFY2_WITH_TIMEOUT(last_said(said).startsWith(QStringLiteral("Stopped by Cancel: the worksheet keeps its 1 step after the load")),
                              qPrintable(said_text(said)), velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);

    // Asked afresh once its run is over, the worker holds the first sort and its rows: the tab
    // shows the same.
    const QStringList worker_steps = idle_worker_steps(tab);
    QCOMPARE(worker_steps, (QStringList{"load", "units"}));
    QCOMPARE(step_names(*tab), worker_steps);
    auto [rows, fetched] = velmoracore::api_manager_glbl().get_df(tab->wsm()->client(), velmoracore::GetDFRequest());
    QVERIFY2(fetched.success && rows, qPrintable(fetched.msg.value_or(QString())));
    QVERIFY(tab->wsm()->ws.df.equals(*rows));
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    QCOMPARE(tab->wsm()->node_step_list().size(), 1);

    // The next step runs after the kept one, there and in the grid.
    tab->_run_step(sort_step(QStringLiteral("region")));
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    QTRY_COMPARE_WITH_TIMEOUT(step_names(*tab), (QStringList{"load", "units", "region"}), velmora_test::wait_ms());
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("East"));
    QCOMPARE(boxes.count(), 0);
}


// A sort over a sort replays the list without the first sort; that replay cancelled (its code
// step held on the worker) leaves the worksheet as it was, there and in the tab: the first sort
// is not lost with the run.
void TstSheetPaneStepsWorker::a_cancelled_sort_over_a_sort_keeps_the_first()
{
    QFETCH(bool, worker_only);
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = worker_only ? open_worker_only(worker) : open_on_worker();
    QVERIFY(tab && settle(tab));
    tab->wsm()->ws.code_trusted = true;
    const QString hold = QDir(worker.home()).filePath(QStringLiteral("hold_replay"));
    const QString started = QDir(worker.home()).filePath(QStringLiteral("replay_started"));
    QFile::remove(hold);
    QFile::remove(started);
    const auto quoted = [](const QString &path) {
        return QString::fromUtf8(QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    };
    // Runs at once the first time; held while the file is there.
    const Step held(StepType::RUN_CODE,
                    {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(QStringLiteral(
                                                 "import os, time\ndef f(df):\n    if os.path.exists(%1):\n"
                                                 "        open(%2, 'w').close()\n"
                                                 "        for _ in range(36000):\n            time.sleep(1)\n    return df\n")
                                                 .arg(quoted(hold), quoted(started)))},
                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    tab->_run_step(held);
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    QTRY_COMPARE_WITH_TIMEOUT(step_names(*tab), (QStringList{"load", "", "units"}), velmora_test::wait_ms());
    const QString first_row = tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString();
    QCOMPARE(first_row, QStringLiteral("South"));
    QFile(hold).open(QIODevice::WriteOnly);
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    fx.tm->_display_tab(tab.get());
    QTRY_VERIFY(tab->ui->table_view->isVisible());
    QVERIFY(click_header(*tab, QStringLiteral("region")));
    QVERIFY(trigger(*tab, QStringLiteral("sort_asc")));
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && QFile::exists(started), velmora_test::wait_ms());
    click_bar_cancel(tab);
    // The held runs have begun; the grid put back here replays the list without a hold.
    QFile::remove(hold);
    QVERIFY(settle(tab, velmora_test::wait_ms()));
    QCOMPARE(boxes.count(), 0);

    // The worker, asked afresh once its run is over, holds the steps and rows it had.
    const QStringList worker_steps = idle_worker_steps(tab);
    QCOMPARE(worker_steps, (QStringList{"load", "", "units"}));
    QTRY_COMPARE_WITH_TIMEOUT(step_names(*tab), worker_steps, velmora_test::wait_ms());
    auto [rows, fetched] = velmoracore::api_manager_glbl().get_df(tab->wsm()->client(), velmoracore::GetDFRequest());
    QVERIFY2(fetched.success && rows, qPrintable(fetched.msg.value_or(QString())));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && tab->wsm()->ws.df.equals(*rows), velmora_test::wait_ms());
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), first_row);
    // The stopped replay's last word is the stop's, never the put-back's success.
    QTRY_VERIFY2_WITH_TIMEOUT(last_said(said).startsWith(QStringLiteral("Stopped by Cancel: ")) &&
                                  !said_text(said).contains(QStringLiteral("successfully")),
                              qPrintable(said_text(said)), velmora_test::wait_ms());
}

// Work on the rows here of a worksheet bound to a Cloud Worker (an Excel Prep export, a save, a
// statistic) shows its bar and Cancel as on a local worksheet, and the Cancel stops it.
void TstSheetPaneStepsWorker::work_here_on_a_worker_worksheet_shows_its_cancel()
{
    QFETCH(TaskStart, start);
    QFETCH(QString, name);
    QFETCH(QString, out);
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_on_worker();
    QVERIFY(tab && settle(tab));
    const QString out_path = out.isEmpty() ? QString() : QDir(worker.home()).filePath(out);
    HeldLooks held;
    start(*tab, boxes, out_path);
    QVERIFY(!tab->ready());
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->ui->step_run_label->text(), QStringLiteral("Running %1 ...").arg(name));
    QTRY_VERIFY_WITH_TIMEOUT(*held.looks > 0, velmora_test::wait_ms());
    QPushButton *cancel = tab->ui->step_run_cancel;
    QVERIFY(cancel->isVisible() && cancel->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton, Qt::NoModifier, cancel->rect().center());
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    QCOMPARE(status(), QStringLiteral("%1 was stopped by Cancel: nothing of it was kept").arg(name));
    if (!out_path.isEmpty())
        QVERIFY2(!QFile::exists(out_path), qPrintable(out_path));
    QCOMPARE(boxes.count(), 0);
}


// A data export the worker writes, whose answer the worker holds, shows its bar and Cancel; the
// Cancel is sent to the worker, and the status line tells what the worker said of it.
void TstSheetPaneStepsWorker::a_data_export_the_worker_writes_is_cancelled_there()
{
    ModalBoxDriver boxes;
    velmoratest::WorkerFixture slow(velmoratest::WorkerFixtureOptions{.hold_answers_msecs = 3000, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_on_worker(slow);
    QVERIFY(tab && settle(tab));
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    tab->_export_data(std::make_shared<velmoracore::NodeFileConnConf>(QDir(slow.home()).filePath(QStringLiteral("out.parquet"))),
                      nullptr);
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->ui->step_run_label->text(), QStringLiteral("Running Export Data ..."));
    click_bar_cancel(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    const QString all = said_text(said);
    // The worker's own word, whether it stopped the export or had finished it.
    QVERIFY2(all.contains(QStringLiteral("Cancel of Export Data: ")) && all.contains(QStringLiteral("the Cloud Worker said: ")) &&
                 !all.contains(QStringLiteral("did not say")),
             qPrintable(all));
    QCOMPARE(boxes.count(), 0);
}


// The Excel Prep import (a worksheet on a Cloud Worker only) reads the workbook here: past the
// busy delay it shows its name and a Cancel under the grid, and the Cancel ends it with nothing
// brought back (no steps dialog, no box).
void TstSheetPaneStepsWorker::a_long_excel_prep_import_shows_its_cancel_and_stops()
{
    ModalBoxDriver boxes;
    auto close_tabs = qScopeGuard([this]() { close_worksheets(); });
    auto tab = open_on_worker();
    QVERIFY(tab && settle(tab));
    const QString book = QDir(worker.home()).filePath(QStringLiteral("prep.xlsx"));
    const velmoracore::OPResult written = tab->wsm()->export_to_xl(book, QStringLiteral("all"), 100, true);
    QVERIFY2(written.success, qPrintable(written.msg.value_or(QString())));
    const auto looks = std::make_shared<std::atomic<int>>(0);
    const auto released = std::make_shared<std::atomic<bool>>(false);
    CancellableTask::set_look_hook([looks, released](const std::atomic<bool> &cancel) {
        ++*looks;
        while (!cancel && !*released)
            QThread::msleep(1);
    });
    auto unhook = qScopeGuard([released] {
        CancellableTask::set_look_hook({});
        *released = true;
    });
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::XLPrepDialog"), [book](QDialog *d) {
        XLPrepDialog::open_file_chooser = [book](QWidget *, const QString &, const QString &, const QString &) { return book; };
        static_cast<XLPrepDialog *>(d)->ui.importPushButton->click();
        XLPrepDialog::open_file_chooser = {};
    }));
    tab->on_xl_prep();
    QVERIFY(!tab->ready());
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QCOMPARE(tab->ui->step_run_label->text(), QStringLiteral("Running Excel Prep import ..."));
    QTRY_VERIFY_WITH_TIMEOUT(*looks > 0, velmora_test::wait_ms());
    click_bar_cancel(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(!bar->isVisible());
    QCOMPARE(status(), QStringLiteral("Excel Prep import was stopped by Cancel: nothing of it was kept"));
    // Nothing read comes back: no steps dialog opens after the completion.
    QTest::qWait(0);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(boxes.count(), 0);
}

QTEST_MAIN(TstSheetPaneStepsWorker)
#include "tst_sheet_pane_steps_worker.moc"
