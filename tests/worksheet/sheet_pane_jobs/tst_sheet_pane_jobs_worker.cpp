/*
 * Runs the worksheet's background tasks against real worker processes and checks what each leaves
 * in its result, in the worksheet and on disk. Most tests build a worksheet with worker_wsm(),
 * which gives it a connection and a worker process that has loaded a small sales table, then run
 * one task to its end through run_task(). Failures are provoked by ending that process from a
 * second connection or by starting a separate worker with special options. The shared worker is
 * started once and must be running again whenever a test ends. Tasks that fetch rows or steps keep
 * them until publish() is called on the UI thread, so the worksheet is compared before and after
 * that call.
 */
#include "jobs_fixture.h"

#include "appdefs/app_def.h"
#include "core/base/timed_lock.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/eng_conf.h"
#include "core/data/io/csv_reader.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane_jobs/clean_up_thread.h"
#include "worksheet/sheet_pane_jobs/create_and_check_model_thread.h"
#include "worksheet/sheet_pane_jobs/register_model_thread.h"
#include <QUuid>
#include "worksheet/sheet_pane_jobs/download_files_thread.h"
#include "worksheet/sheet_pane_jobs/export_data_thread.h"
#include "worksheet/sheet_pane_jobs/get_ws_state_thread.h"
#include "worksheet/sheet_pane_jobs/loader_thread.h"
#include "worksheet/sheet_pane_jobs/node_heart_beat_thread.h"
#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"
#include "worksheet/sheet_pane_jobs/xl_model_thread.h"
#include "worksheet/sheet_pane_jobs/export_code_thread.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/cloud/regions.h"
#include "core/data/io/xlsx.h"
#include "support/test_waits.h"

#include <QDir>
#include <QScopeGuard>
#include <QMutex>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace velmora;
using namespace velmoracore;
using jobstest::run_task;
using velmoratest::WorkerFixture;
using velmoratest::WorkerFixtureOptions;

namespace {

// Three data rows, the number behind the row counts of 3 in the load and fetch tests.
const QByteArray SALES = "region,price\nNorth,10\nSouth,5\nEast,7\n";

Step sort_step(const QString &column)
{
    // The two lists run in parallel, one direction for each column, so a single column needs
    // exactly one flag.
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{column}}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
}

QString worker_file(const WorkerFixture &w, const QString &name = QStringLiteral("sales.csv"))
{
    // Writes the file anew on each call, so a test starts from the same rows whatever an earlier
    // one did to it.
    return jobstest::write_file(QDir(w.home()).filePath(name), SALES);
}

// A worksheet with a worker process of its own holding the rows of worker_file().
std::shared_ptr<WorksheetManager> worker_wsm(const WorkerFixture &w, CloudNodePtr node = nullptr)
{
    // A node that is passed in is only recorded in the worksheet; the process below is still
    // created on the fixture's real node. Tests can therefore give the worksheet a record with a
    // changed id or region and keep a working connection.
    auto wsm = std::make_shared<WorksheetManager>(node ? node : w.node());
    wsm->api_manager = &api_manager_glbl();
    auto [client, id, made] = api_manager_glbl().create_worker(w.node());
    if (!made.success)
        return nullptr;
    wsm->webs_client = client;
    wsm->worker_uuid = client->worker_uuid;
    // The table is loaded by a direct request and not by a loader task, so the worker holds the
    // rows while the worksheet's own frame stays empty. The fetch tests rely on that difference.
    LoadWSRequest req;
    req.conn_conf = NodeFileConnConf(worker_file(w)).to_dict();
    req.eng_conf = EngConf().to_dict();
    // Any failure on the way gives a null worksheet, which is why callers check the pointer before
    // they use it.
    if (!api_manager_glbl().get_op_result(client, req).success)
        return nullptr;
    return wsm;
}

// Ends the worksheet's worker process from another connection, its own staying open: its
// next request is answered "404".
bool end_worker_process_behind(const WorkerFixture &w, const WorksheetManager &wsm)
{
    // The kill needs a connection other than the one being tested, so a second process is created
    // just to send it.
    auto [other, id, made] = api_manager_glbl().create_worker(w.node());
    if (!made.success)
        return false;
    KillWorkerRequest kill;
    // Names the worksheet's process by its id; the worksheet's client object is not told and goes
    // on holding that id.
    kill.kill_worker_id = wsm.webs_client->worker_id;
    return api_manager_glbl().get_response(other, kill)->op_result.success;
}

// The steps the worker holds for the worksheet, by type name.
QStringList worker_steps(const WorksheetManager &wsm)
{
    // An answer of another type, such as a failed one, leaves the list empty, so the comparisons
    // in the tests fail instead of reading a wrong object.
    const auto r = api_manager_glbl().get_response(wsm.webs_client, GetWSStateRequest());
    // Each entry reads as type, colon and columns, for example "SORT:price". The first entry is
    // the step that loaded the table, which is why callers skip it with mid(1).
    QStringList out;
    if (const auto *st = dynamic_cast<const GetWSStateResponse *>(r.get()))
        for (const Step &s : WorksheetManager::get_steps_from_dict(st->step_dict_list))
            out << s.to_dict().value(QStringLiteral("step_type")).toString() + QLatin1Char(':') +
                       s.step_params.value(StepParam::COLUMN_LIST).toStringList().join(QLatin1Char(','));
    return out;
}

// Counts the passes and the sends of the queue; a hook runs on the task's thread after each
// send has started (the send itself is held back by the worker).
class CountingStepOnNode : public StepOnNodeThread {
public:
    using StepOnNodeThread::StepOnNodeThread;
    // Both counters are atomic because the task's thread raises them and the test's thread reads
    // them.
    std::atomic<int> passes{0};
    std::atomic<int> calls{0};
    std::function<void(int)> after_send;
    // The base method returns true when it sent a batch and false when nothing was pending, and
    // the false ends the loop. A run thus has one pass more than it has sends: one batch gives 1
    // call and 2 passes.
    bool _run_steps() override
    {
        ++passes;
        const bool sent = StepOnNodeThread::_run_steps();
        if (sent) {
            // The hook receives the number of the send, counted from 1, so that it can act on the
            // first one alone.
            const int call = ++calls;
            if (after_send)
                after_send(call);
        }
        return sent;
    }
};

// Adds steps the way a tab does while the task may be reading the same list, hence the lock.
// Batches handed in before the next pass are joined in the order they came.
void hand_in(StepOnNodeThread &t, const StepList &batch, bool reset = false)
{
    TimedLockGuard lock(t.step_lock, 3000);
    if (reset) {
        // The flag is set apart from the list, so a reset with no steps can still be told from
        // having nothing to do. Pending steps are dropped before the new batch is appended.
        t.reset_steps = true;
        t.step_list.clear();
    }
    t.step_list.append(batch);
}

} // namespace

class TstSheetPaneJobsWorker : public QObject {
    Q_OBJECT
    QObject owner;
    // Shared by all tests here. One that needs held, busy or empty answers, or that makes its
    // worker unreachable, starts another with a home prepared from this one's files.
    WorkerFixture worker;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        // Shortens the pause between two state requests to 20 ms for the whole run, so that the
        // tests with several busy answers stay quick.
        AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC = 20;
    }

    void load_retry_after_404();
    void load_retry_second_load_fails();
    void load_404_empty_flush_no_retry();
    void step_queue_batches();
    void step_queue_reset_and_failure();
    void step_queue_lock_timeout();
    void state_until_free();
    void state_once_and_failed_answer();
    void state_interrupted_while_waiting();
    void data_frame_fetch();
    void data_frame_fetch_without_rows();
    void export_on_worker();
    void heartbeat_and_clean_up();
    void download_files();
    void model_build_follow_up();
    void model_summary_message_data();
    void model_summary_message();
    void register_model_and_profiles();
    void model_workbook();
    void code_export();
};

// The first load meets a process that has ended and gets a 404. The task then drops the node's
// clients, obtains a new process and loads once more.
void TstSheetPaneJobsWorker::load_retry_after_404()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    // Kept because the retry replaces the client; a different id afterwards is the proof that a
    // new process was used.
    const int old_id = wsm->webs_client->worker_id;
    QVERIFY(end_worker_process_behind(worker, *wsm));
    LoaderThread load(&owner, wsm, std::make_shared<NodeFileConnConf>(worker_file(worker)), nullptr, std::nullopt,
                      QStringLiteral("Load complete"), QStringLiteral("Load failed"));
    QVERIFY(run_task(load));
    QVERIFY2(load.success(), qPrintable(load.op_result.details.value_or(QString())));
    // The flushed clients are gone; the worksheet loaded on a new worker process.
    QVERIFY(wsm->webs_client && wsm->webs_client->worker_id != old_id);
    // All three rows of the sales table have arrived, so the retry did a full load and not merely
    // a reconnect.
    QCOMPARE(wsm->ws.df.num_rows(), 3);
    // The ended process must also leave the node's list of ids, which would otherwise go on naming
    // a process that is gone.
    QVERIFY(!worker.node()->worker_id_list.contains(old_id));
}

void TstSheetPaneJobsWorker::load_retry_second_load_fails()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    const int old_id = wsm->webs_client->worker_id;
    QVERIFY(end_worker_process_behind(worker, *wsm));
    // Two failures in a row: the old process answers 404, and the new one cannot find this file.
    // The details tell them apart, as only the first contains "404".
    LoaderThread load(&owner, wsm, std::make_shared<NodeFileConnConf>(QDir(worker.home()).filePath("none.csv")));
    QVERIFY(run_task(load));
    // The second load's failure is the result: not a 404, and there was no third load.
    QVERIFY(!load.success());
    QVERIFY(!load.op_result.details.value_or(QString()).contains(QStringLiteral("404")));
    // The new client stays with the worksheet although the load failed, so the next task does not
    // run into the ended process again.
    QVERIFY(wsm->webs_client && wsm->webs_client->worker_id != old_id);
}

void TstSheetPaneJobsWorker::load_404_empty_flush_no_retry()
{
    // The worksheet's worker record has no pooled client: the flush frees nothing.
    auto node = std::make_shared<CloudNode>(*worker.node());
    // Changing the id on a copy leaves the shared record alone. Clients are pooled under the
    // node's id, so a flush for this record finds none.
    node->uuid = QStringLiteral("record-without-pool");
    auto wsm = worker_wsm(worker, node);
    QVERIFY(wsm);
    const auto client = wsm->webs_client;
    QVERIFY(end_worker_process_behind(worker, *wsm));
    LoaderThread load(&owner, wsm, std::make_shared<NodeFileConnConf>(worker_file(worker)));
    QVERIFY(run_task(load));
    QVERIFY(!load.success());
    QVERIFY(load.op_result.details.value_or(QString()).contains(QStringLiteral("404")));
    // The same client object is still in place: as nothing was freed, the task kept the 404 as its
    // result and did not try again.
    QCOMPARE(wsm->webs_client, client);
}

void TstSheetPaneJobsWorker::step_queue_batches()
{
    // Answers are held back for 300 ms, which leaves the hook time to hand in more steps while a
    // send is still under way.
    WorkerFixture slow(WorkerFixtureOptions{.hold_answers_msecs = 300, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(slow.start(), qPrintable(slow.error()));
    {
        auto wsm = worker_wsm(slow);
        QVERIFY(wsm);
        CountingStepOnNode one(&owner, wsm, QStringLiteral("Steps sent"), QStringLiteral("Could not run steps on Cloud Worker."));
        hand_in(one, {sort_step(QStringLiteral("price"))});
        QVERIFY(run_task(one));
        QVERIFY(one.success());
        QCOMPARE(one.calls.load(), 1);
        // The first pass sends the batch and the second finds the list empty and ends the run.
        QCOMPARE(one.passes.load(), 2);
        // A batch handed in after the final pass stays pending.
        hand_in(one, {sort_step(QStringLiteral("region"))});
        // The task has finished, so nobody takes this step from the list; it waits for a later
        // run.
        QCOMPARE(one.step_list.size(), 1);
        QCOMPARE(worker_steps(*wsm).mid(1), QStringList{QStringLiteral("SORT:price")});
    }
    {
        auto wsm = worker_wsm(slow);
        QVERIFY(wsm);
        CountingStepOnNode queue(&owner, wsm);
        // Handed in while the first send is under way (the answer is held back).
        queue.after_send = [&queue](int call) {
            // Only the first send adds steps. Without this condition each send would queue another
            // batch and the task would never finish.
            if (call == 1) {
                hand_in(queue, {sort_step(QStringLiteral("region"))});
                hand_in(queue, {sort_step(QStringLiteral("price")), sort_step(QStringLiteral("region"))});
            }
        };
        hand_in(queue, {sort_step(QStringLiteral("price"))});
        QVERIFY(run_task(queue));
        QVERIFY(queue.success());
        // The two batches handed in during the first send go out together, so there are 2 sends
        // and not 3, and 3 passes with the empty one at the end.
        QCOMPARE(queue.calls.load(), 2);
        QCOMPARE(queue.passes.load(), 3);
        // Steps change the table in sequence, so joining the batches must keep their order and
        // also keep a step that occurs twice.
        QCOMPARE(worker_steps(*wsm).mid(1),
                 (QStringList{QStringLiteral("SORT:price"), QStringLiteral("SORT:region"), QStringLiteral("SORT:price"),
                              QStringLiteral("SORT:region")}));
    }
}

void TstSheetPaneJobsWorker::step_queue_reset_and_failure()
{
    {
        // A reset batch replaces the pending steps.
        auto wsm = worker_wsm(worker);
        QVERIFY(wsm);
        CountingStepOnNode queue(&owner, wsm);
        hand_in(queue, {sort_step(QStringLiteral("price"))});
        // The reset arrives before the task has started, so the sort by price is dropped unsent
        // and a single call carries the sort by region.
        hand_in(queue, {sort_step(QStringLiteral("region"))}, true);
        QVERIFY(run_task(queue));
        QCOMPARE(queue.calls.load(), 1);
        QCOMPARE(worker_steps(*wsm).mid(1), QStringList{QStringLiteral("SORT:region")});
    }
    {
        // Nothing pending: no call; a reset with no steps still goes out.
        auto wsm = worker_wsm(worker);
        QVERIFY(wsm);
        CountingStepOnNode queue(&owner, wsm, QStringLiteral("Nothing"));
        QVERIFY(run_task(queue));
        QCOMPARE(queue.calls.load(), 0);
        // A run that sends nothing still counts as done and reports the success message it was
        // given.
        QCOMPARE(queue.op_result.msg, std::optional<QString>(QStringLiteral("Nothing")));
        CountingStepOnNode reset(&owner, wsm);
        hand_in(reset, {}, true);
        QVERIFY(run_task(reset));
        // The empty reset is sent because it carries a meaning of its own: the worker's steps are
        // to be replaced by none.
        QCOMPARE(reset.calls.load(), 1);
        QVERIFY(reset.success());
    }
    {
        // The first failed batch stays the result although the next one succeeds.
        auto wsm = worker_wsm(worker);
        QVERIFY(wsm);
        CountingStepOnNode queue(&owner, wsm);
        queue.after_send = [&queue](int call) {
            // The good batch is added once the failing one has been sent, so the queue must carry
            // on after a failure to reach it.
            if (call == 1)
                hand_in(queue, {sort_step(QStringLiteral("price"))});
        };
        hand_in(queue, {sort_step(QStringLiteral("no_such_column"))});
        QVERIFY(run_task(queue));
        QCOMPARE(queue.calls.load(), 2);
        // Both batches were sent, yet the later success does not cover up the failed first one.
        QVERIFY(!queue.success());
    }
}

void TstSheetPaneJobsWorker::step_queue_lock_timeout()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    CountingStepOnNode queue(&owner, wsm, std::nullopt, QStringLiteral("Could not run steps on Cloud Worker."));
    hand_in(queue, {sort_step(QStringLiteral("price"))});
    // Taken on the test's own thread before the task starts, so the task's first attempt to read
    // the list has to wait. The same thread must release it again.
    queue.step_lock.lock(); // held by the tab for longer than the task waits
    ThreadManager mgr;
    bool handled = false;
    // Started by hand and not through run_task(), because the test has to release the lock in the
    // middle of the run.
    mgr.start_thread(&queue, [&](VMRThread *) { handled = true; }, false);
    // Keeps the event loop running until the task's wait for the lock has run out.
    QTest::qWait(3500);
    queue.step_lock.unlock();
    QVERIFY(QTest::qWaitFor([&] { return handled; }, velmora_test::wait_ms()));
    QVERIFY(!queue.success());
    QVERIFY2(queue.op_result.msg.value_or(QString()).startsWith(QStringLiteral("Could not run steps on Cloud Worker.")),
             qPrintable(queue.op_result.msg.value_or(QString())));
    QCOMPARE(queue.calls.load(), 0);
    // The step was neither sent nor removed, so a later run can still send it.
    QCOMPARE(queue.step_list.size(), 1);
}

void TstSheetPaneJobsWorker::state_until_free()
{
    // The first three state requests are answered as busy and the fourth as free, so the task has
    // to ask four times.
    WorkerFixture busy(WorkerFixtureOptions{.busy_state_answers = 3, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(busy.start(), qPrintable(busy.error()));
    auto wsm = worker_wsm(busy);
    QVERIFY(wsm);
    QVERIFY(wsm->ws.step_list.isEmpty());
    // The first flag makes the task repeat the request until the worker is free. The other two are
    // only carried along for whoever handles the result, as the checks on them below show.
    GetWSStateThread state(&owner, wsm, true, true, false, QStringLiteral("Completed exporting data."));
    QVERIFY(run_task(state));
    QVERIFY(state.success());
    QCOMPARE(state.node_ws_is_busy, std::optional<bool>(false));
    QCOMPARE(state.prev_req_had_node_only_step, std::optional<bool>(true));
    QVERIFY(!state.refresh_df_when_ready);
    // Three busy answers, each with its issue, then the free one.
    QStringList issues;
    // Issues are gathered over all answers and in their order; keeping those of the last answer
    // alone would lose the three reported here.
    for (const OPResult &r : state.async_op_issue_list)
        issues << r.msg.value_or(QString());
    QCOMPARE(issues, (QStringList{QStringLiteral("Busy answer 1"), QStringLiteral("Busy answer 2"),
                                  QStringLiteral("Busy answer 3")}));
    // The worker's steps are kept by the task and installed on the UI thread (its loading step).
    QVERIFY(wsm->ws.step_list.isEmpty());
    QCOMPARE(state.step_list.value_or(StepList{}).size(), 1);
    // Stands in for the UI thread's part: up to this call the worksheet's list is untouched, so
    // the interface never sees it change from another thread.
    state.publish();
    QCOMPARE(wsm->ws.step_list.size(), 1);
}

void TstSheetPaneJobsWorker::state_once_and_failed_answer()
{
    WorkerFixture busy(WorkerFixtureOptions{.busy_state_answers = 5, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(busy.start(), qPrintable(busy.error()));
    auto wsm = worker_wsm(busy);
    QVERIFY(wsm);
    // With the repeat flag off one answer is enough. The worker would report busy five times, but
    // just one issue is collected and busy counts as a valid result.
    GetWSStateThread once(&owner, wsm, false);
    QVERIFY(run_task(once));
    QVERIFY(once.success());
    QCOMPARE(once.node_ws_is_busy, std::optional<bool>(true));
    QCOMPARE(once.async_op_issue_list.size(), 1);

    // A failed first answer changes nothing.
    const StepList before{sort_step(QStringLiteral("kept"))};
    wsm->update_steps(before);
    QVERIFY(end_worker_process_behind(busy, *wsm));
    GetWSStateThread failed(&owner, wsm);
    QVERIFY(run_task(failed));
    QVERIFY(!failed.success());
    QVERIFY(!failed.node_ws_is_busy.has_value());
    QVERIFY(failed.async_op_issue_list.isEmpty());
    // Publishing after a failure must do nothing, since the task holds no steps to install.
    failed.publish();
    QCOMPARE(wsm->ws.step_list.size(), 1);
    QCOMPARE(wsm->ws.step_list.first().step_params.value(StepParam::COLUMN_LIST).toStringList(),
             QStringList{QStringLiteral("kept")});
}

namespace {
// Counts the state requests; after the first one a stop is requested while the task is about
// to wait for the next.
class StoppingStateThread : public GetWSStateThread {
public:
    using GetWSStateThread::GetWSStateThread;
    std::atomic<int> requests{0};
    void _refresh_node_ws_state() override
    {
        // The real request goes first, so its answer is already stored when the stop is requested.
        // The stop then falls into the pause before the next request.
        GetWSStateThread::_refresh_node_ws_state();
        if (++requests == 1)
            requestInterruption();
    }
};
} // namespace

void TstSheetPaneJobsWorker::state_interrupted_while_waiting()
{
    // Without the stop the task would send six requests, five answered as busy and one as free;
    // the count of 1 below shows that the pause was cut short.
    WorkerFixture busy(WorkerFixtureOptions{.busy_state_answers = 5, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(busy.start(), qPrintable(busy.error()));
    auto wsm = worker_wsm(busy);
    QVERIFY(wsm);
    StoppingStateThread state(&owner, wsm, true, false, true, QStringLiteral("State"));
    // A stopped task gets no completion handler: wait for its thread to end.
    ThreadManager mgr;
    mgr.start_thread(&state, [](VMRThread *) {}, false);
    QVERIFY(QTest::qWaitFor([&] { return state.isFinished(); }, velmora_test::wait_ms()));
    // No second request: the worker still reports busy, with the first answer's issue only.
    QCOMPARE(state.requests.load(), 1);
    QCOMPARE(state.node_ws_is_busy, std::optional<bool>(true));
    QCOMPARE(state.async_op_issue_list.size(), 1);
    // Being stopped is not a failure: the result of the last complete answer stands.
    QVERIFY(state.success());
    QCOMPARE(state.prev_req_had_node_only_step, std::optional<bool>(false));
    QVERIFY(state.refresh_df_when_ready);
}

void TstSheetPaneJobsWorker::data_frame_fetch()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    QCOMPARE(wsm->ws.df.num_rows(), 0);
    // Asks for two rows from the top of a table of three, so the count after publishing shows that
    // the limit was applied.
    GetDFThread fetch(&owner, wsm, true, 2, QStringLiteral("TOP"), QStringLiteral("Completed running task on Cloud Worker"));
    QVERIFY(run_task(fetch));
    QVERIFY2(fetch.success(), qPrintable(fetch.op_result.details.value_or(QString())));
    // The task's thread leaves the worksheet alone; the rows go in on the UI thread.
    QCOMPARE(wsm->ws.df.num_rows(), 0);
    fetch.publish();
    QCOMPARE(wsm->ws.df.num_rows(), 2);
    QCOMPARE(fetch.prev_req_had_node_only_step, std::optional<bool>(true));

    // A failed fetch leaves the rows.
    QVERIFY(end_worker_process_behind(worker, *wsm));
    GetDFThread failed(&owner, wsm);
    QVERIFY(run_task(failed));
    QVERIFY(!failed.success());
    failed.publish();
    QCOMPARE(wsm->ws.df.num_rows(), 2);
}

// The worker answers the frame request as a success that carries no rows: the worksheet keeps
// the rows it has, and the task says that nothing came rather than reporting a fresh frame.
void TstSheetPaneJobsWorker::data_frame_fetch_without_rows()
{
    // Only one frame answer comes without rows, so the second fetch at the end of this test gets
    // an ordinary one.
    WorkerFixture empty(WorkerFixtureOptions{.frames_without_rows = 1, .home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(empty.start(), qPrintable(empty.error()));
    auto wsm = worker_wsm(empty);
    QVERIFY(wsm);
    // Fills the worksheet locally with three rows, as otherwise an empty frame could not be told
    // from a frame that was left alone.
    wsm->update_df(read_csv_bytes(SALES));
    GetDFThread fetch(&owner, wsm, false, std::nullopt, std::nullopt, QStringLiteral("Completed running task on Cloud Worker"));
    QVERIFY(run_task(fetch));
    // The answer itself was a success, so the task has to look at the frame to notice that none
    // came, and turns that into a failure with its own message.
    QVERIFY(!fetch.df);
    QVERIFY(!fetch.success());
    QCOMPARE(fetch.op_result.msg.value_or(QString()), QStringLiteral("The Cloud Worker sent no rows"));
    fetch.publish();
    QCOMPARE(wsm->ws.df.num_rows(), 3);
    // The next answer carries rows again.
    GetDFThread again(&owner, wsm, false, 1, QStringLiteral("TOP"));
    QVERIFY(run_task(again));
    QVERIFY(again.success());
    again.publish();
    // One row replaces the three, so the earlier empty answer did not block later updates.
    QCOMPARE(wsm->ws.df.num_rows(), 1);
}

void TstSheetPaneJobsWorker::export_on_worker()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    const QString out = QDir(worker.home()).filePath(QStringLiteral("exported.csv"));
    // Removes the result of an earlier run, so that the file found after the task can only come
    // from this export.
    QFile::remove(out);
    ExportDataThread task(&owner, wsm, std::make_shared<NodeFileConnConf>(out));
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
    QVERIFY(QFileInfo::exists(out));

    // Applying steps needs a step list; nothing is sent without one.
    const QString applied = QDir(worker.home()).filePath(QStringLiteral("applied.csv"));
    // The additional source turns the export into applying steps to that file. With no step list
    // the task refuses before it sends a request.
    ExportDataThread no_steps(&owner, wsm, std::make_shared<NodeFileConnConf>(applied),
                              std::make_shared<NodeFileConnConf>(worker_file(worker)));
    QVERIFY(run_task(no_steps));
    QVERIFY(!no_steps.success());
    QVERIFY(no_steps.op_result.msg.value_or(QString()).contains(
        QStringLiteral("Step list is required for Apply Steps operation")));
    ExportDataThread apply(&owner, wsm, std::make_shared<NodeFileConnConf>(applied),
                           std::make_shared<NodeFileConnConf>(worker_file(worker)), nullptr,
                           StepList{sort_step(QStringLiteral("price"))});
    QVERIFY(run_task(apply));
    QVERIFY2(apply.success(), qPrintable(apply.op_result.details.value_or(QString())));
    QVERIFY(QFileInfo::exists(applied));
}

void TstSheetPaneJobsWorker::heartbeat_and_clean_up()
{
    // Nothing to end: no client, or a client without a worker id.
    auto local = std::make_shared<WorksheetManager>();
    // A worksheet made without a node has no client, so there is no process to end, and the task
    // succeeds with the message it was given.
    CleanUpThread nothing(&owner, local, QStringLiteral("Cleaned"));
    QVERIFY(run_task(nothing));
    QVERIFY(nothing.success());
    QCOMPARE(nothing.op_result.msg, std::optional<QString>(QStringLiteral("Cleaned")));

    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    NodeHeartBeatThread beat(&owner, wsm);
    QVERIFY(run_task(beat));
    QVERIFY(beat.success());

    // Read before the clean-up, since the test should not depend on the client once its process
    // has been ended.
    const int id = wsm->webs_client->worker_id;
    CleanUpThread clean(&owner, wsm);
    QVERIFY(run_task(clean));
    QVERIFY2(clean.success(), qPrintable(clean.op_result.details.value_or(QString())));
    // Ending the process also takes its id off the node's list, which is how the node knows what
    // is still running.
    QVERIFY(!worker.node()->worker_id_list.contains(id));
    // A heartbeat to a stopped worker fails.
    WorkerFixture stopped(WorkerFixtureOptions{.home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(stopped.start(), qPrintable(stopped.error()));
    auto gone = worker_wsm(stopped);
    QVERIFY(gone);
    // The worksheet keeps its client and node, so the heartbeat is really tried and fails on the
    // connection.
    stopped.stop_unreachable();
    NodeHeartBeatThread dead(&owner, gone);
    QVERIFY(run_task(dead));
    QVERIFY(!dead.success());
}

void TstSheetPaneJobsWorker::download_files()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    const QString model_dir = QDir(worker.home()).filePath(QStringLiteral("models/m1"));
    QDir().mkpath(model_dir);
    const QString book = jobstest::write_file(QDir(model_dir).filePath(QStringLiteral("model.xlsx")), "workbook");
    QTemporaryDir local;
    // The task does not open this path. The arguments are carried through unchanged for the code
    // that handles the finished download.
    const QVariantMap args{{QStringLiteral("local_xl_path"), QStringLiteral("/somewhere/model.xlsx")}};
    // The workbook lies directly in the model folder, and the check below expects it directly in
    // the local folder, without the folders above it.
    DownloadFilesThread task(&owner, wsm, {book}, local.path(), model_dir, false, false, args);
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
    QFile got(QDir(local.path()).filePath(QStringLiteral("model.xlsx")));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), QByteArray("workbook"));
    QCOMPARE(task.dynamic_args, std::optional<QVariantMap>(args));

    // A refused download is a failure, not a success.
    DownloadFilesThread outside(&owner, wsm, {QStringLiteral("/etc/passwd")}, local.path(), model_dir, false, true,
                                std::nullopt, std::nullopt, QStringLiteral("Could not download"));
    QVERIFY(run_task(outside));
    QVERIFY(!outside.success());
    // The caller's text comes first and the reason follows, hence the comparison of the beginning
    // only.
    QVERIFY2(outside.op_result.msg.value_or(QString()).startsWith(QStringLiteral("Could not download")),
             qPrintable(outside.op_result.msg.value_or(QString())));
    QVERIFY(!outside.dynamic_args.has_value());
}

namespace {
// A worksheet on the cloud manager's own local worker (the one its lookups know).
std::shared_ptr<WorksheetManager> local_node_wsm()
{
    // The follow-up task looks its node up in the cloud manager, which does not know the fixture's
    // worker. The worksheet is therefore built on the manager's own local node.
    auto &cm = cloud_manager_glbl();
    // Set before the local node is used below, so that the manager runs the same worker program as
    // the fixture.
    cm.worker_program = WorkerFixture::program();
    auto wsm = std::make_shared<WorksheetManager>(cm.local_node());
    wsm->api_manager = &api_manager_glbl();
    auto [client, id, made] = api_manager_glbl().create_worker(cm.local_node());
    if (!made.success)
        return nullptr;
    wsm->webs_client = client;
    return wsm;
}
} // namespace

void TstSheetPaneJobsWorker::model_build_follow_up()
{
    // The local worker serves the default home, which the fixture's worker holds: that one ends
    // first and comes back after (a home serves one worker).
    worker.stop();
    // The guard also runs when a check fails and leaves the function early. The local worker is
    // stopped first because both use the same home, and the later tests need the shared worker
    // back.
    auto back = qScopeGuard([this] {
        cloud_manager_glbl().stop_local_worker();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    });
    // Takes away the pause before a status check; with the real value each task here would sit out
    // that time first.
    AppDef::CHECK_IF_MODEL_COMPLETED_SEC = 0;
    auto wsm = local_node_wsm();
    QVERIFY(wsm);
    ModelConfig conf;
    // Only the name is filled in. The missing problem type is what makes the worker refuse the
    // build.
    conf.model_name = QStringLiteral("churn");
    // The worker checks the configuration first: a build of no known type is refused with
    // the worker's reason (real builds are tested in tests/worker).
    CreateAndCheckModelThread first(&owner, wsm, conf, false, QStringLiteral("Started building model"),
                                    QStringLiteral("Could not build model"));
    QVERIFY(run_task(first));
    QVERIFY(!first.success());
    QVERIFY(first.node_is_active);
    QVERIFY2(first.op_result.msg.value_or(QString()).contains(QStringLiteral("Unknown model type")),
             qPrintable(first.op_result.msg.value_or(QString())));
    // The worker did answer, so a refusal does not count as a connection error.
    QCOMPARE(first.subsequent_webs_error_count, 0);

    // A status check of a build the worker does not hold is refused; the log carried on stays.
    CreateAndCheckModelThread check(&owner, wsm, conf, true, QStringLiteral("Started building model"),
                                    QStringLiteral("Could not build model"),
                                    {.build_log = QStringLiteral("earlier\n"), .last_reported_log_byte = 8,
                                     .subsequent_webs_error_count = 1});
    QVERIFY(run_task(check));
    QVERIFY(!check.success());
    // The log handed in, "earlier" and a line feed, is 8 bytes long and matches the reported
    // position of 8. A refused check must not shorten or clear it.
    QCOMPARE(check.build_log, QStringLiteral("earlier\n"));
    QCOMPARE(check.subsequent_webs_error_count, 0); // a failure other than the connection's resets it
    // Sets a state by hand so that the next task starts from a recognisable value, which must
    // survive a lost connection.
    check.model_config.state = ModelConfig::STATE_COMPLETED;

    // A connection failure in a row counts as the second one.
    auto broken = std::make_shared<WorksheetManager>(*wsm);
    // The worksheet was copied, so exchanging its client here leaves the original with a working
    // connection.
    broken->webs_client = std::make_shared<WebsClient>(wsm->node);
    CreateAndCheckModelThread webs(&owner, broken, check.model_config, true, std::nullopt,
                                   QStringLiteral("Could not build model"), {.subsequent_webs_error_count = 1});
    // Closed after the task was made and before it runs, so the request fails on the connection
    // and not on the worker's answer.
    broken->webs_client->close();
    QVERIFY(run_task(webs));
    QVERIFY(!webs.success());
    // The task starts with 1 failure carried over from the check before and adds its own, which
    // makes 2. The count lives in the task's follow-up data, as each check is a new task.
    QCOMPARE(webs.subsequent_webs_error_count, 2);
    QCOMPARE(webs.model_config.state, ModelConfig::STATE_COMPLETED);

    // A Cloud Worker the cloud manager no longer knows: nothing sent, a failed result.
    auto gone = std::make_shared<WorksheetManager>(*wsm);
    gone->node = std::make_shared<CloudNode>(*wsm->node);
    // The node was copied first, so the shared record keeps its real id while the lookup for this
    // one fails.
    gone->node->instance_id = QStringLiteral("no-such-worker");
    CreateAndCheckModelThread vanished(&owner, gone, check.model_config, true, QStringLiteral("Started building model"));
    QVERIFY(run_task(vanished));
    // This flag separates a vanished worker from one that answered with a refusal, where it stayed
    // true.
    QVERIFY(!vanished.node_is_active);
    QVERIFY(!vanished.success());
    QCOMPARE(vanished.op_result.msg, std::optional<QString>(QStringLiteral("Cloud Worker is no longer active")));
}

void TstSheetPaneJobsWorker::model_summary_message_data()
{
    // A variant is used so that a row can leave the summary unset, which differs from an empty one
    // although both give the same message.
    QTest::addColumn<QVariant>("summary");
    QTest::addColumn<QString>("message");
    QTest::newRow("none") << QVariant() << "Starting to build AI model";
    QTest::newRow("empty") << QVariant(QString()) << "Starting to build AI model";
    QTest::newRow("one line") << QVariant("10:00 - Training") << "Training";
    // Only the last line counts. It has no " - " here, so it is taken whole, and the separator in
    // the line above is ignored.
    QTest::newRow("no separator") << QVariant("first - a\nTraining done") << "Training done";
    // The cut is made at the first separator, so a later one stays part of the message.
    QTest::newRow("two separators") << QVariant("10:00 - Step - 2") << "Step - 2";
    QTest::newRow("ends with separator") << QVariant("10:00 - ") << "";
    // After the final line feed the last line is empty, and so is the message; the task does not
    // go back to the line before.
    QTest::newRow("ends with line feed") << QVariant("10:00 - a\n") << "";
    QTest::newRow("carriage return kept") << QVariant("x - a\r") << "a\r";
}

void TstSheetPaneJobsWorker::model_summary_message()
{
    QFETCH(QVariant, summary);
    QFETCH(QString, message);
    ModelConfig conf;
    // An invalid variant leaves the summary as a new configuration has it, which is the unset
    // case.
    if (summary.isValid())
        conf.summary = summary.toString();
    // The task is never started; the method works on the configuration alone, so an empty
    // worksheet will do.
    CreateAndCheckModelThread task(&owner, std::make_shared<WorksheetManager>(), conf);
    QCOMPARE(task.get_last_summary_log_msg(), message);
}

void TstSheetPaneJobsWorker::register_model_and_profiles()
{
    auto wsm = worker_wsm(worker);
    QVERIFY(wsm);
    ModelConfig conf;
    // No model has been built in this folder, so the worker finds no configuration to register.
    conf.model_dir = QStringLiteral("models/churn");
    RegisterModelThread reg(&owner, wsm, conf, QStringLiteral("Successfully registered model churn to MLflow"),
                            QStringLiteral("Could not register model churn to MLflow"));
    QVERIFY(run_task(reg));
    QVERIFY(!reg.success()); // a folder without a built model's configuration is refused
    RegisterModelThread none(&owner, wsm, ModelConfig());
    QVERIFY(run_task(none));
    QVERIFY(!none.success()); // the worker's answer, whatever it says

    CreateProfileThread a(&owner, wsm, QStringLiteral("sales"), QStringLiteral("Sales Profile"));
    // The last argument asks for a comparison with the original data, which shows further down as
    // a second column on the page.
    CreateProfileThread b(&owner, wsm, QStringLiteral("sales"), QStringLiteral("Sales Profile"), true);
    // The ids are made in the constructor, so they can be compared before either task has run.
    QVERIFY(a.profile_uuid != b.profile_uuid);
    for (CreateProfileThread *t : {&a, &b}) {
        QCOMPARE(QUuid(t->profile_uuid).version(), QUuid::Random);
        // 32 hexadecimal digits and 4 hyphens make 36 characters, so the id is written without
        // braces. It also serves as the page's file name.
        QCOMPARE(t->profile_uuid.size(), 36);
        QCOMPARE(t->profile_uuid, t->profile_uuid.toLower());
        QVERIFY(run_task(*t));
        QVERIFY2(t->success(), qPrintable(t->op_result.details.value_or(QString())));
        QVERIFY(t->op_result.msg.value_or(QString()).contains(t->profile_uuid));
    }
    // The worker builds each page in the background and writes it whole under its home.
    const QString dir = QDir(worker.home()).filePath(QStringLiteral(".velmora/data_profiles"));
    // A page that is not there yet reads as empty text, so the waits below simply try again until
    // it appears.
    auto page = [&](const QString &uuid) {
        QFile f(QDir(dir).filePath(uuid + QStringLiteral(".html")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // The task's success only means that the worker took the order. The closing tag at the end
    // shows that the page has been written completely.
    QTRY_VERIFY_WITH_TIMEOUT(page(a.profile_uuid).endsWith(QStringLiteral("</html>\n")), velmora_test::wait_ms());
    QTRY_VERIFY_WITH_TIMEOUT(page(b.profile_uuid).endsWith(QStringLiteral("</html>\n")), velmora_test::wait_ms());
    QVERIFY(page(a.profile_uuid).contains(QStringLiteral("<title>Sales Profile</title>")));
    QVERIFY(!page(a.profile_uuid).contains(QStringLiteral("Original")));
    QVERIFY(page(b.profile_uuid).contains(QStringLiteral("<th>Current</th><th>Original</th>")));
    // An id that could leave the folder is refused and writes nothing.
    for (const QString &bad : {QStringLiteral("../escape"), QStringLiteral("a/b"), QStringLiteral(".hidden")}) {
        // Calls the worksheet directly, because the task makes its own id and could not be given a
        // bad one.
        const OPResult r = wsm->create_profile(wsm->webs_client, bad, QStringLiteral("x"));
        QVERIFY(!r.success);
    }
    // Joined to the profile folder, "../escape" would land one level higher, which is the place
    // looked at here.
    QVERIFY(!QFile::exists(QDir(worker.home()).filePath(QStringLiteral(".velmora/escape.html"))));
    // Hidden files are listed too, since ".hidden" would otherwise leave a page that this count
    // misses.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TstSheetPaneJobsWorker::model_workbook()
{
    using Split = std::pair<QString, QString>;
    // Both kinds of slash are accepted whatever the platform, as the path may have been written on
    // another system.
    QCOMPARE(XLModelThread::split_path(QStringLiteral("/home/u/models/m.xlsx")), Split("/home/u/models", "m.xlsx"));
    QCOMPARE(XLModelThread::split_path(QStringLiteral("C:\\Users\\u\\m.xlsx")), Split("C:\\Users\\u", "m.xlsx"));
    // The backslash stays with the drive, because "C:" alone means the current folder of that
    // drive and not its root.
    QCOMPARE(XLModelThread::split_path(QStringLiteral("C:\\m.xlsx")), Split("C:\\", "m.xlsx"));
    QCOMPARE(XLModelThread::split_path(QStringLiteral("m.xlsx")), Split("", "m.xlsx"));

    // A model built on the worker from a worksheet of its own.
    QByteArray houses = "size,rooms,price\n";
    // Makes 40 rows, from 50,1,50000 to 89,4,89000. The price is exactly 1000 times the size, so
    // there is a clear relation to learn.
    for (int i = 0; i < 40; ++i)
        houses += QByteArray::number(50 + i) + ',' + QByteArray::number(1 + i % 4) + ',' + QByteArray::number(1000 * (50 + i)) + '\n';
    jobstest::write_file(QDir(worker.home()).filePath(QStringLiteral("houses.csv")), houses);
    auto wsm = std::make_shared<WorksheetManager>(worker.node());
    wsm->api_manager = &api_manager_glbl();
    {
        auto [client, id, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);
        wsm->webs_client = client;
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(QStringLiteral("houses.csv")).to_dict();
        load.eng_conf = EngConf().to_dict();
        QVERIFY(api_manager_glbl().get_op_result(client, load).success);
    }
    CreateModelRequest build;
    build.model_config.model_name = QStringLiteral("Houses");
    build.model_config.problem_type = QStringLiteral("REGRESSION");
    build.model_config.target = QStringLiteral("price");
    build.model_config.limit_to_models = QStringLiteral("lr");
    // The cast gives null when the worker refuses the build, which ends the test here and not in
    // the waiting loop.
    auto started = std::dynamic_pointer_cast<CreateModelResponse>(api_manager_glbl().get_response(wsm->webs_client, build));
    QVERIFY(started);
    ModelConfig built = started->model_config;
    // Asks again until the build is complete and keeps the configuration of each answer, so the
    // folder and any errors are known afterwards. An answer of another type is passed over and the
    // old configuration stays.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        CreateModelRequest check;
        check.model_config = built;
        check.status_check = true;
        if (auto r = std::dynamic_pointer_cast<CreateModelResponse>(api_manager_glbl().get_response(wsm->webs_client, check)))
            built = r->model_config;
        return built.state == ModelConfig::STATE_COMPLETED;
    }()), velmora_test::wait_ms());
    QVERIFY2(!built.errors, qPrintable(built.errors.value_or(QString())));
    const QString model_conf = *built.model_dir + QStringLiteral("/model_conf.json");

    QTemporaryDir local;
    const QString xl_path = local.filePath(QStringLiteral("model.xlsx"));
    // The target already exists with known content, so each failing export below can be checked
    // for having overwritten it.
    jobstest::write_file(xl_path, "the user's file");

    // A failed export leaves the user's file alone.
    XLModelThread failed(&owner, wsm, QString(), xl_path, 2);
    QVERIFY(run_task(failed));
    QVERIFY(!failed.success());
    // The same file object is opened again after each failure, so it must be closed in between.
    QFile kept(xl_path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the user's file"));
    kept.close();

    // A download that cannot land (a folder stands where the workbook would arrive) fails
    // and leaves the user's file alone as well.
    const QString landing = local.filePath(QStringLiteral("model_model.xlsx"));
    // The folder gets a subfolder because an empty one could be removed by a plain rmdir, and the
    // download would then succeed.
    QVERIFY(QDir().mkpath(QDir(landing).filePath(QStringLiteral("inside"))));
    XLModelThread blocked(&owner, wsm, model_conf, xl_path, 2);
    QVERIFY(run_task(blocked));
    QVERIFY(!blocked.success());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the user's file"));
    kept.close();
    QVERIFY(QFileInfo(landing).isDir());
    // Cleared away so that the export at the end can use the name.
    QVERIFY(QDir(landing).removeRecursively());

    // A configuration that is not there fails naming it; the user's file stays.
    XLModelThread missing(&owner, wsm, QStringLiteral("models/none/model_conf.json"), xl_path, 2);
    QVERIFY(run_task(missing));
    QVERIFY(!missing.success());
    QVERIFY2(missing.op_result.msg.value_or(QString()).contains(QStringLiteral("models/none/model_conf.json")),
             qPrintable(missing.op_result.msg.value_or(QString())));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the user's file"));
    kept.close();

    XLModelThread task(&owner, wsm, model_conf, xl_path, 2);
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.msg.value_or(QString()) + task.op_result.details.value_or(QString())));
    const DataFrame book = read_xlsx(xl_path);
    // The last argument of the task limits the rows: 2 of the 40 end up in the workbook.
    QCOMPARE(book.num_rows(), std::int64_t(2));
    QCOMPARE(book.columns(), QStringList({"size", "rooms", "price", "predicted price"}));
    // Nothing but the finished workbook remains, so the download's intermediate file was moved or
    // removed.
    QCOMPARE(QDir(local.path()).entryList(QDir::Files), QStringList{QStringLiteral("model.xlsx")});
}

void TstSheetPaneJobsWorker::code_export()
{
    // Gives the fixture's worker a different identity and a Kubernetes region on a copy of its
    // record. All exports still run on the one real worker, while the task sees separate nodes.
    auto k8s_node = [&](const QString &instance_id) {
        auto node = std::make_shared<CloudNode>(*worker.node());
        node->instance_id = instance_id;
        auto region = std::make_shared<K8sRegion>(QStringLiteral("k8s-test"));
        region->k8s_config.host_url = QStringLiteral("http://127.0.0.1:9");
        region->k8s_config.email = QStringLiteral("tester@example.com");
        // The token is a marker that is searched for later in the code, the credentials file and
        // the log.
        region->k8s_config.set_refresh_token(QStringLiteral("dummy-refresh-token"));
        node->region = region;
        return node;
    };
    // Two worksheets share node A and one is on B, so the export spans several nodes. The last in
    // the list is the main one.
    auto a1 = worker_wsm(worker, k8s_node(QStringLiteral("A")));
    auto b = worker_wsm(worker, k8s_node(QStringLiteral("B")));
    auto a2 = worker_wsm(worker, k8s_node(QStringLiteral("A")));
    QVERIFY(a1 && b && a2);
    a1->set_tab_name(QStringLiteral("Sales data"));
    b->set_tab_name(QStringLiteral("Sales data"));
    a2->set_tab_name(QStringLiteral("Main"));

    auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    QMutex log_mutex;
    QStringList log_lines;
    const int sink = log_manager_glbl().add_sink([&](const LogRecord &r) {
        QMutexLocker lock(&log_mutex);
        // Text and details are joined, so a token in either of them would be found.
        log_lines << r.text + r.details.value_or(QString());
    });
    // The same export runs without and with credentials, and the loop variable doubles as the
    // expected result of the two checks on the credentials file.
    for (const bool with_credentials : {false, true}) {
        ExportCodeThread task(&owner, {a1, b, a2}, {QStringLiteral("PANDAS")}, {QStringLiteral("JUPYTER")},
                              QStringLiteral("exp"), QString(), std::nullopt, std::nullopt, true, true,
                              with_credentials);
        QVERIFY(run_task(task));
        QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
        QVERIFY(task.generated_code_on_multiple_nodes);
        // a1 and b share a name: the same path twice, listed once with the home as "~".
        QCOMPARE(task.result_file_list.size(), 3);
        const QString file = task.result_file_list.first();
        // One path is returned for each of the three worksheets, but two are equal, so the message
        // lists just two lines.
        QCOMPARE(task.result_file_list.count(file), 2);
        const QString home = CoreDef::NODE_HOME_PATH();
        QVERIFY(file.startsWith(home));
        // The home is cut off and "~" put in its place: with a home of /home/u, the file
        // /home/u/exp/x.py is shown as ~/exp/x.py.
        QString expected = QStringLiteral("Code location in Cloud Worker:\n~") + file.mid(home.size()) +
                           QStringLiteral("\n~") + task.result_file_list.last().mid(home.size()) + QStringLiteral("\n");
        QCOMPARE(*task.op_result.msg, expected);
        // The code names where credentials come from and never holds them; asked for, they go
        // into one owner-only file of the export.
        QVERIFY(read(file).contains(QStringLiteral("VELMORA_REFRESH_TOKEN")));
        QVERIFY(!read(file).contains(QStringLiteral("dummy-refresh-token")));
        // The first step up gives the folder of the code file and the second the folder above it,
        // where the export keeps its one credentials file.
        const QString creds = QFileInfo(QFileInfo(file).absolutePath()).absolutePath() + QStringLiteral("/credentials.json");
        // A file that is not there reads as empty, so the run without credentials passes when none
        // was written.
        QCOMPARE(read(creds).contains(QStringLiteral("dummy-refresh-token")), with_credentials);
        QCOMPARE(read(creds).contains(QStringLiteral("http://127.0.0.1:9")), with_credentials);
    }
    // Removed before the log is read and before the list and the lock it refers to go out of
    // scope.
    log_manager_glbl().remove_sink(sink);
    {
        QMutexLocker lock(&log_mutex);
        QVERIFY(!log_lines.isEmpty()); // the paths were logged
        QVERIFY(!log_lines.join(QLatin1Char('\n')).contains(QStringLiteral("dummy-refresh-token")));
    }

    // One engine fails: a success that says so, with the failure as details.
    ExportCodeThread partial(&owner, {a2}, {QStringLiteral("PANDAS"), QString()}, {QStringLiteral("JUPYTER")},
                             QStringLiteral("exp"));
    // The second engine is an empty name, which the worker rejects, while the first one produces
    // its code as usual.
    QVERIFY(run_task(partial));
    QVERIFY(partial.success());
    QVERIFY(partial.op_result.msg->startsWith(
        QStringLiteral("Code location Cloud Worker:\nSome parts of code export failed, please view in logs\n~")));
    QVERIFY(partial.op_result.msg->endsWith(QStringLiteral("\n\n")));
    // The details hold only the failed engine's message, so the user can see which part is
    // missing.
    QCOMPARE(*partial.op_result.details, QStringLiteral("The code request names no engine\n"));

    // A main worksheet outside a Kubernetes region (the local worker): the worker's version alone, no
    // cluster address and no token, even with credentials asked for.
    auto local_main = worker_wsm(worker);
    // This worksheet keeps the fixture's own node, with no Kubernetes region, and is placed last
    // as the main one. The first worksheet does have a token, which must not find its way into the
    // main code.
    QVERIFY(local_main);
    ExportCodeThread local(&owner, {a1, local_main}, {QStringLiteral("PANDAS")}, {QStringLiteral("JUPYTER")},
                           QStringLiteral("exp_local"),
                           QString(), std::nullopt, std::nullopt, true, true, true);
    QVERIFY(run_task(local));
    QVERIFY2(local.success(), qPrintable(local.op_result.details.value_or(QString())));
    QCOMPARE(local.result_file_list.size(), 2);
    QVERIFY(!read(local.result_file_list.last()).contains(QStringLiteral("dummy-refresh-token")));
    // Two levels up from the code file, as above, to the folder where a credentials file would be.
    const QString local_export = QFileInfo(QFileInfo(local.result_file_list.last()).absolutePath()).absolutePath();
    QVERIFY(!QFile::exists(local_export + QStringLiteral("/credentials.json")));
}

QTEST_MAIN(TstSheetPaneJobsWorker)
#include "tst_sheet_pane_jobs_worker.moc"
