/*
 * Changes the state of existing workers: start, reboot, service reset, stop and terminate, plus
 * the clean-up of worker processes at shutdown. The user actions share a pattern: ask where work
 * or data may be lost, start a task through _start_task, and let the completion announce the
 * change and refresh the list where needed. Reboot, reset and stop mark the node not ready before
 * the task starts, so its state is out of use while the request runs. Kill requests at shutdown
 * run on threads of their own with a shared running count, so one silent worker cannot hold up the
 * others for long.
 */
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/atomic_file.h"

#include "app/alerts/msg_box.h"
#include "app/job_base/vmr_thread.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/main_win_iface.h"
#include "app/runtime_snapshot/tab_manager_iface.h"
#include "cloud/fleet_jobs/start_node_thread.h"
#include "cloud/fleet_jobs/stop_node_thread.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/base/thread_stops.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/api/cloud_manager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora {

namespace {

QWidget *dialog_parent(QObject *parent)
{
    return qobject_cast<QWidget *>(parent);
}

// The worker is back: the pages it serves connect to it again.
void reconnect_pages(const velmoracore::CloudNodePtr &node)
{
    if (MainWinIface *win = runtime_snapshot_glbl().main_win)
        if (TabManagerIface *tabs = win->get_pane_hub())
            tabs->reconnect_node_pages(node);
}

// Pages on the worker (a notebook) holding unsaved work: asked as quitting asks.
bool pages_may_end(const velmoracore::CloudNodePtr &node, TabManagerIface::NodeEnd end)
{
    // Without a main window or a tab manager there are no pages to ask about, and the answer is
    // yes.
    if (MainWinIface *win = runtime_snapshot_glbl().main_win)
        if (TabManagerIface *tabs = win->get_pane_hub(); tabs && !tabs->can_safely_stop_node(node, end))
            return false;
    return true;
}

// The service restart, sent off the UI thread.
class RestartNodeSvcThread : public VMRThread {
public:
    RestartNodeSvcThread(QObject *parent, velmoracore::CloudNodePtr node)
        : VMRThread(parent, std::nullopt, QStringLiteral("Could not reset Cloud Worker service")), node(std::move(node))
    {
    }
    // A shared pointer of its own keeps the node alive while the thread runs; the completion reads
    // the region and the node from it.
    velmoracore::CloudNodePtr node;

protected:
    void _run() override
    {
        // The client pool kept for this node and its tunnels are dropped before the restart
        // request goes out, not after it.
        velmoracore::api_manager_glbl().cloud_manager.flush_webs_client_pool(node->uuid);
        // The services go with the old process: their tunnels lead nowhere after the restart.
        StopNodeThread::close_tunnels(node->instance_id);
        // The result stays in op_result, where the completion in restart_service takes its error
        // details from.
        op_result = velmoracore::cloud_node_ops_glbl().restart_node_svc(node, QStringLiteral("Service restart requested by the user"));
    }
};

// The kill requests still running. Never destroyed; their threads are joined before main
// returns.
struct KillRequests {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. A request's thread notifies cv after it lowers the count, which wakes
    // wait_for_kill_requests.
    int running = 0;
    velmoracore::ThreadGroup threads{"vm-kill-request"};
};
// Created on first use and not deleted, so a request that ends late still finds the mutex and the
// count.
KillRequests &kill_requests()
{
    static auto *k = new KillRequests;
    return *k;
}

// Runs one kill request on its own thread; the caller waits at most msecs for it. A request
// that does not answer in time goes on on its own; shutdown waits for it (bounded).
bool kill_with_time_limit(const velmoracore::CloudNodePtr &node, const QList<int> &ids, qint64 msecs, bool &success,
                          QString &error)
{
    // Shared between caller and thread. The caller may leave on a timeout while the request goes
    // on, so the thread holds its own reference and captures node and ids by value instead of
    // pointing into the caller's frame.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool success = false;
        QString error;
    };
    auto st = std::make_shared<State>();
    {
        std::lock_guard lock(kill_requests().m);
        // Counted before the thread starts, so wait_for_kill_requests cannot see 0 while a request
        // is on its way.
        ++kill_requests().running;
    }
    const bool started = kill_requests().threads.start([st, node, ids] {
        bool ok = false;
        QString err;
        // Both kinds of exception become text in err. The code below then still runs after a
        // failed request, publishing the outcome and lowering the count.
        try {
            ok = velmoracore::api_manager_glbl().kill_workers(node, ids).success;
        } catch (const velmoracore::VMRError &e) {
            err = e.message() + QStringLiteral("\n") + e.stack_trace();
        } catch (const std::exception &e) {
            err = QString::fromLocal8Bit(e.what());
        }
        {
            // The outcome is written under st->m, and that lock is released before the one on the
            // shared count is taken, so the thread does not hold both at once.
            std::lock_guard lock(st->m);
            st->done = true;
            st->success = ok;
            st->error = err;
            st->cv.notify_all();
        }
        std::lock_guard lock(kill_requests().m);
        --kill_requests().running;
        kill_requests().cv.notify_all();
    });
    // No thread will lower the count, so it is taken back here. Returning true with an error text
    // lets the caller log the reason instead of "No answer in time."
    if (!started) {
        std::lock_guard lock(kill_requests().m);
        --kill_requests().running;
        success = false;
        error = QStringLiteral("The program is ending");
        return true;
    }
    std::unique_lock lock(st->m);
    // The predicate covers an answer that came before the wait began as well as spurious wakeups.
    // A negative limit becomes 0, which amounts to a single check.
    if (!st->cv.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, msecs)), [&] { return st->done; }))
        return false;
    success = st->success;
    error = st->error;
    return true;
}

} // namespace

// --- shutdown clean-up

void CloudAppManager::clean_up_workers_for_all_regions()
{
    QList<velmoracore::CloudRegionPtr> regions;
    {
        // The list is copied under the lock and the lock is released before the loop, so the kill
        // requests, which can take long, do not block other users of the list.
        velmoracore::TimedLockGuard guard(m_region_list_lock);
        if (m_region_list)
            regions = *m_region_list;
    }
    // One time budget for all regions together. It is checked before a node is begun, so the last
    // kill can overrun it by up to its own limit, CLEAN_UP_KILL_TIMEOUT_MSEC.
    QDeadlineTimer deadline(CLEAN_UP_DEADLINE_MSEC);
    for (const auto &region : regions) {
        if (!region)
            continue;
        const auto nodes = get_node_list(region);
        if (!nodes)
            continue;
        for (const auto &node : *nodes) {
            // Once time is up the loop goes on without killing, so that the log names each
            // remaining node that still had processes.
            if (deadline.hasExpired()) {
                if (node && node->ready && !node->worker_id_list.isEmpty())
                    velmoracore::get_logger().info(QStringLiteral("Could not kill processes of ") + node->name +
                                                   QStringLiteral(" in ") + region->name + QStringLiteral(": out of time"));
                continue;
            }
            _clean_up_workers_for_a_node(node);
        }
    }
    // The local worker is a process this application started: it stops last.
    velmoracore::cloud_manager_glbl().clean_up_workers_for_all_regions();
    wait_for_kill_requests(CLEAN_UP_KILL_WAIT_MSEC);
    // Secrets saved without waiting reach the secret service before the process ends.
    velmoracore::secret_store_glbl().flush(5000);
}

int CloudAppManager::kill_requests_running()
{
    std::lock_guard lock(kill_requests().m);
    return kill_requests().running;
}

// Waits until no kill request is running, at most msecs, and tells whether that was reached. With
// none running it returns true at once; a negative limit counts as 0.
bool CloudAppManager::wait_for_kill_requests(int msecs)
{
    std::unique_lock lock(kill_requests().m);
    const bool ended = kill_requests().cv.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs)),
                                                   [] { return kill_requests().running == 0; });
    // The lock is held again after the wait, so the count in the warning is read under it.
    if (!ended)
        velmoracore::get_logger().warning(QStringLiteral("%1 kill requests were still running at shutdown")
                                              .arg(kill_requests().running));
    return ended;
}

// Kills the processes of one node and logs a failure without throwing it on or showing it, since
// this runs while the program is ending. Nodes that are null, not ready or without listed
// processes are skipped.
void CloudAppManager::_clean_up_workers_for_a_node(const velmoracore::CloudNodePtr &node)
{
    if (!node || !node->ready || node->worker_id_list.isEmpty())
        return;
    const QString region_name = node->region ? node->region->name : QString();
    const QString failure = QStringLiteral("Could not kill processes of ") + node->name + QStringLiteral(" in ") + region_name +
                            QStringLiteral(".");
    auto &log = velmoracore::get_logger();
    log.debug(QStringLiteral("Quitting %1 processes of %2 in region %3")
                  .arg(node->worker_id_list.size())
                  .arg(node->name, node->region ? node->region->long_name : QString()));
    bool success = false;
    QString error;
    // There are three ways to fail, each with its own log line: no answer in time, an error text,
    // or an answer that reports no success and gives no reason.
    if (!kill_with_time_limit(node, node->worker_id_list, CLEAN_UP_KILL_TIMEOUT_MSEC, success, error)) {
        log.info(failure + QStringLiteral(" No answer in time."));
        return;
    }
    if (!error.isEmpty())
        log.info(failure + QStringLiteral("\n") + error);
    else if (!success)
        log.info(failure);
}

// --- start and reboot

void CloudAppManager::start_or_reboot(const velmoracore::CloudNodePtr &node, bool reboot)
{
    const QString verb = reboot ? QStringLiteral("reboot") : QStringLiteral("start");
    if (!node) {
        MsgBox(dialog_parent(parent))
            .information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to ") + verb + QStringLiteral("."));
        return;
    }
    // A reboot ends the pages on the worker (a notebook) as a stop does: asked first.
    if (reboot && !pages_may_end(node, TabManagerIface::NodeEnd::REBOOT))
        return;
    // The reboot marks the node at once and drops its process list, because those processes end
    // with it. A plain start leaves both fields alone.
    if (reboot) {
        node->ready = false;
        node->worker_id_list.clear();
        on_cloud_nodes_changed(node->region);
    }
    const QString instance_id = node->instance_id;
    notifier_glbl().show_status_bar((reboot ? QStringLiteral("Rebooting") : QStringLiteral("Starting")) + QStringLiteral(" ") +
                                    node->name);
    auto &conf = velmoracore::cloud_lifecycle_conf_glbl();
    auto &log = velmoracore::get_logger();
    // Decides whether to wait for the vendor's own ready state. The "always" setting beats
    // "never", and both beat the GPU rule: with both set, wait is true; with just "never" set, a
    // node with 4 GPU cores does not wait; with neither set, it does.
    bool wait = false;
    if (conf.cloud__always_wait_until_cloud_vendor_ready.value()) {
        wait = true;
        log.debug(QStringLiteral("cloud__always_wait_until_cloud_vendor_ready=True"));
    } else if (conf.cloud__never_wait_until_cloud_vendor_ready.value()) {
        log.debug(QStringLiteral("cloud__never_wait_until_cloud_vendor_ready=True"));
    } else if (node->instance_type_def.gpu_cores > 0) {
        wait = true;
        log.debug(QStringLiteral("Will wait for cloud vendor ready since this is GPU instance"));
    }
    // Without a default cloud configuration the task gets a null auth and an empty user name.
    velmoracore::CloudAuthPtr auth;
    QString user_name;
    if (const auto cloud_conf = get_default_cloud_conf()) {
        auth = cloud_conf->cloud_auth;
        user_name = cloud_conf->user_name;
    }
    auto *task = new StartNodeThread(task_owner(), node->region, auth, instance_id, user_name, node->name, wait, reboot,
                                     std::nullopt, QStringLiteral("Could not ") + verb + QStringLiteral(" Cloud Worker"));
    _start_task(task, [this](VMRThread *t) { _on_start_node_finished(t); });
}

void CloudAppManager::_on_start_node_finished(VMRThread *thread)
{
    auto *task = static_cast<StartNodeThread *>(thread);
    const auto region = task->region;
    try {
        notifier_glbl().notify_thread_result(task);
        // The first pause depends on where the worker runs. Local containers have separate values
        // for a start and a restart; other regions use one value for both.
        int wait = velmoracore::CloudLifecycleDef::STARTING_NODE_INITIAL_SLEEP_SEC;
        if (region && region->cloud() == QLatin1String("local"))
            wait = task->reboot ? velmoracore::CloudLifecycleDef::RESTARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC
                                : velmoracore::CloudLifecycleDef::STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC;
        // Readiness is awaited only after a successful request. The last parameter of the wait is
        // left at its declared default.
        if (task->success())
            start_wait_node_until_ready_thread(region, task->instance_id, task->cloud_auth, task->username, task->node_name, wait);
    } catch (...) {
        // Announced before the exception goes on; the call after the block does the same for the
        // normal path.
        on_cloud_nodes_changed(region);
        throw;
    }
    on_cloud_nodes_changed(region);
    // The request failed: the cloud's real state replaces the not-ready mark at once.
    if (!task->success())
        refresh_nodes_async(region);
}

// --- service reset

void CloudAppManager::reset_node(const velmoracore::CloudNodePtr &node)
{
    MsgBox alerts(dialog_parent(parent));
    if (!node->ready) {
        alerts.information(QStringLiteral("Cloud Worker is not in ready state. Please wait until it is ready or reboot instead"));
        return;
    }
    if (!pages_may_end(node, TabManagerIface::NodeEnd::RESET))
        return;
    const auto reply = alerts.question(
        QStringLiteral("Resetting a Cloud Worker will terminate all active processes and free up memory.\n\nWould you like to "
                       "continue resetting?"),
        {.title = QStringLiteral("Reset?"), .buttons = QMessageBox::Yes | QMessageBox::No, .default_button = QMessageBox::Yes});
    if (reply != QMessageBox::Yes)
        return;
    restart_service(node);
}

// Restarts the service without asking, so a caller that needs the user's consent has to get it
// first, as reset_node does.
void CloudAppManager::restart_service(const velmoracore::CloudNodePtr &node)
{
    notifier_glbl().show_status_bar(QStringLiteral("Resetting Cloud Worker service .."));
    // Cleared before the task is started, so the node does not count as ready while its service
    // restarts.
    node->ready = false;
    auto *task = new RestartNodeSvcThread(task_owner(), node);
    _start_task(task, [this](VMRThread *t) {
        auto *restart = static_cast<RestartNodeSvcThread *>(t);
        const auto region = restart->node->region;
        try {
            // The error text uses the details if present, then the message, and is empty if there
            // is neither.
            if (!restart->success())
                notifier_glbl().popup_error(QStringLiteral("Could not reset Cloud Worker service"),
                                            {.details = restart->op_result.details.value_or(
                                                 restart->op_result.msg.value_or(QString()))});
        } catch (...) {
            on_cloud_nodes_changed(region);
            throw;
        }
        on_cloud_nodes_changed(region);
        // A failed restart fetches the node list again, because the node was marked not ready
        // above although its service may still be running. A successful one has the node's pages
        // connect again.
        if (!restart->success())
            refresh_nodes_async(region);
        else
            reconnect_pages(restart->node);
    });
}

// --- stop and terminate

void CloudAppManager::stop_node(const velmoracore::CloudNodePtr &node)
{
    if (!pages_may_end(node, TabManagerIface::NodeEnd::STOP))
        return;
    const int ssd = node->instance_type_def.local_ssd;
    // Only a worker with a local SSD gets this question, since a stop can empty that drive. With 0
    // it is skipped; with 75 the text says "75GB SSD". The default button is No because the loss
    // is final.
    if (ssd != 0) {
        const auto reply = MsgBox(dialog_parent(parent))
                               .question(QStringLiteral("This Cloud Worker has ") + QString::number(ssd) +
                                             QStringLiteral("GB SSD temporary storage.\n\nStopping the Cloud Worker will most likely "
                                                            "remove all data in your temp folders. Your data in default "
                                                            "(persistent EBS) drive will not be lost.\n\nWould you like to stop "
                                                            "this Cloud Worker?"),
                                         {.title = QStringLiteral("Stopping Cloud Worker with local SSD"),
                                          .buttons = QMessageBox::Yes | QMessageBox::No,
                                          .default_button = QMessageBox::No});
        if (reply != QMessageBox::Yes)
            return;
    }
    // Kept in a variable and copied into the completion, so that end_status_bar gets the same text
    // that was shown.
    const QString busy_line = QStringLiteral("Stopping ") + node->name;
    notifier_glbl().show_status_bar(busy_line);
    try {
        velmoracore::CloudAuthPtr auth;
        QString user_name;
        if (const auto cloud_conf = get_default_cloud_conf()) {
            auth = cloud_conf->cloud_auth;
            user_name = cloud_conf->user_name;
        }
        // The ready flag and the figures are dropped before the task starts, so that they do not
        // outlive the request to stop.
        node->ready = false;
        node->drop_figures();
        auto *task = new StopNodeThread(task_owner(), node->region, auth, node->instance_id, user_name, std::nullopt,
                                        QStringLiteral("Could not stop Cloud Worker"));
        _start_task(task, [this, busy_line](VMRThread *t) {
            notifier_glbl().end_status_bar(busy_line);
            _on_stop_node_finished(t);
        });
        // Runs as soon as the task has been started, without waiting for the worker to stop.
        _clean_dev_instance_info();
    } catch (...) {
        on_cloud_nodes_changed(node->region);
        throw;
    }
    on_cloud_nodes_changed(node->region);
}

// Completion of a stop. A failure refreshes at once, because stop_node had already marked the node
// not ready; the delayed refresh is scheduled either way and picks up a state that needs time to
// settle.
void CloudAppManager::_on_stop_node_finished(VMRThread *thread)
{
    auto *task = static_cast<StopNodeThread *>(thread);
    notifier_glbl().notify_thread_result(task);
    on_cloud_nodes_changed(task->region);
    if (!task->success())
        refresh_nodes_async(task->region);
    _schedule_new_job_to_refresh_nodes_after_terminate(task->region);
}

// Terminates a worker for good, after a check that this is still possible and a question whose
// default is No. Unlike stop_node, it does not ask about open pages and leaves the node's fields
// as they are; the refreshes in the completion bring the new state.
void CloudAppManager::terminate_node(const velmoracore::CloudNodePtr &node)
{
    MsgBox alerts(dialog_parent(parent));
    if (!node->can_be_terminated()) {
        alerts.information(QStringLiteral("Cloud Worker is already terminated."));
        return;
    }
    QString details;
    // Name and instance id let the user check which worker is meant; for a LocalTestCloudNode they
    // are left out.
    if (!std::dynamic_pointer_cast<velmoracore::LocalTestCloudNode>(node))
        details = QStringLiteral("Name: ") + node->name + QStringLiteral("\nInstance-id: ") + node->instance_id +
                  QStringLiteral("\n\n");
    const auto reply = alerts.question(QStringLiteral("Would you like to continue terminating cloud worker?\n\n") + details +
                                           QStringLiteral("Please note that you will lose the data on Cloud Worker's local disk."),
                                       {.title = QStringLiteral("Terminating Cloud Worker"),
                                        .buttons = QMessageBox::Yes | QMessageBox::No,
                                        .default_button = QMessageBox::No});
    if (reply != QMessageBox::Yes)
        return;
    try {
        notifier_glbl().show_status_bar(QStringLiteral("Terminating ") + node->name);
        velmoracore::CloudAuthPtr auth;
        QString user_name;
        if (const auto cloud_conf = get_default_cloud_conf()) {
            auth = cloud_conf->cloud_auth;
            user_name = cloud_conf->user_name;
        }
        auto *task = new TerminateNodeThread(task_owner(), node->region, auth, node->instance_id, user_name,
                                             QStringLiteral("user_requested"), std::nullopt,
                                             QStringLiteral("Could not terminate Cloud Worker"));
        _start_task(task, [this](VMRThread *t) { _on_terminate_node_finished(t); });
    } catch (...) {
        on_cloud_nodes_changed(node->region);
        throw;
    }
    on_cloud_nodes_changed(node->region);
}

// Refreshes at once and again after a delay, whether or not the request succeeded, since the first
// answer may still show the worker on its way down.
void CloudAppManager::_on_terminate_node_finished(VMRThread *thread)
{
    auto *task = static_cast<TerminateNodeThread *>(thread);
    const auto region = task->region;
    try {
        notifier_glbl().notify_thread_result(task);
        refresh_nodes_async(region);
        _schedule_new_job_to_refresh_nodes_after_terminate(region);
    } catch (...) {
        on_cloud_nodes_changed(region);
        throw;
    }
    on_cloud_nodes_changed(region);
}

// Plans one more refresh, with a delay of its own for local containers. A null region gets the
// general delay.
void CloudAppManager::_schedule_new_job_to_refresh_nodes_after_terminate(const velmoracore::CloudRegionPtr &region)
{
    const int delay = region && region->is_local_container() ? CHECK_AGAIN_AFTER_TERMINATE_SEC_LOCAL_CONTAINER
                                                             : CHECK_AGAIN_AFTER_TERMINATE_SEC;
    // The constants are in seconds and the timer wants milliseconds, so 30 would become 30000. The
    // same value is recorded in follow_up_refresh_intervals.
    follow_up_refresh_intervals.append(delay * 1000);
    // The timer is bound to events, so it does not fire into this object once events is destroyed.
    // The region is captured by value and stays valid until then.
    QTimer::singleShot(delay * 1000, events.get(), [this, region] { refresh_nodes_async(region); });
}

// Empties the instance file but keeps it in place, and does nothing if it does not exist.
void CloudAppManager::_clean_dev_instance_info()
{
    const QString path = QDir::homePath() + QStringLiteral("/.velmora/dev/velmoranode_instance.txt");
    if (!QFileInfo::exists(path))
        return;
    try {
        velmoracore::write_file_atomically(path, QByteArray());
    } catch (const velmoracore::VMRError &e) {
        velmoracore::log_manager_glbl().get_logger().warning(e.message());
    }
}

} // namespace velmora
