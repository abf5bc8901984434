/*
 * Carries out launch, start, stop, terminate and service restart requests by branching on the kind
 * of region: AWS work goes to the EC2 methods, Kubernetes work to the console, and the local
 * container region to the cloud manager's worker process. Start and stop report failure by
 * throwing VMRError, whereas terminate, launch and restart return an OPResult, so each branch
 * converts between the two forms where needed. After a launch or start, the readiness wait polls
 * the cloud manager until the worker answers. The local image list is process-wide state behind
 * its own mutex.
 */
#include "core/cloud/api/cloud_node_ops.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_lifecycle_def.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/net/k8s_console_client.h"

#include <QDeadlineTimer>
#include <QThread>

namespace velmoracore {

namespace {

// Sleeps in short steps so that a stop request ends the pause early. False when stopped.
bool pause(qint64 msecs, const StopCheck &should_stop)
{
    QDeadlineTimer until(msecs);
    while (!until.hasExpired()) {
        if (should_stop && should_stop())
            return false;
        // With 120 ms to wait, the steps are about 50, 50 and 20 ms, and a stop request is noticed
        // within roughly one step. The lower bound of 1 covers a deadline that passes between the
        // loop test and this line.
        QThread::msleep(quint32(std::min<qint64>(50, std::max<qint64>(1, until.remainingTime()))));
    }
    // One more check catches a stop raised during the last step, and also covers a pause of 0 ms,
    // where the loop body never runs.
    return !(should_stop && should_stop());
}

QString not_available(const QString &what, const CloudRegionPtr &region)
{
    // A null region reaches this text from the lifecycle methods, hence the empty name as
    // fallback. Both values go in with a single arg call, so a "%2" inside the first is not
    // replaced in turn.
    return QStringLiteral("%1 Cloud Workers in region %2 is not available").arg(what, region ? region->name : QString());
}

// One lifecycle request through the Kubernetes region's console.
OPResult k8s_change(const CloudRegionPtr &region, const QString &instance_id, K8sConsoleClient::WorkerAction action)
{
    // A null or different region gives a null pointer and a failed result; nothing is thrown here,
    // so start_node and stop_node have to turn the result into an exception themselves.
    const auto k8s = std::dynamic_pointer_cast<K8sRegion>(region);
    if (!k8s)
        return OPResult::fail(QStringLiteral("Not a Kubernetes region"));
    return K8sConsoleClient(*k8s).change_worker(instance_id, action);
}

// The failure's text for a thrown error: the context and the console's answer.
QString k8s_result_text(const OPResult &r)
{
    // A message "Denied" with details "quota" becomes "Denied (quota)"; empty details add no
    // brackets.
    QString text = r.msg.value_or(QStringLiteral("The console refused the request"));
    if (r.details && !r.details->isEmpty())
        text += QStringLiteral(" (") + *r.details + QLatin1Char(')');
    return text;
}

} // namespace

CloudNodeOps::CloudNodeOps(APIManager &api_manager_) : api_manager(api_manager_) {}

CloudNodeOps &cloud_node_ops_glbl()
{
    // Built on the first call, and keeps a reference to the global API manager, not a copy.
    static CloudNodeOps ops(api_manager_glbl());
    return ops;
}

namespace {
// Guards g_local_images; both accessors hold it only while copying or moving the list, so callers
// work on a list of their own.
QMutex g_images_mutex;
std::optional<QList<InstanceTemplate>> g_local_images;
} // namespace

std::optional<QList<InstanceTemplate>> CloudNodeOps::local_images()
{
    QMutexLocker lock(&g_images_mutex);
    return g_local_images;
}

void CloudNodeOps::set_local_images(std::optional<QList<InstanceTemplate>> images)
{
    QMutexLocker lock(&g_images_mutex);
    g_local_images = std::move(images);
}

// Null records and workers that are terminated or shutting down are left out; a worker in any
// other state stays listed, ready or not.
std::pair<QList<CloudNodePtr>, OPResult> CloudNodeOps::list_instances(const CloudRegionPtr &region)
{
    if (!region)
        return {{}, OPResult::fail(QStringLiteral("No region given"))};
    if (region->is_local_container()) {
        if (api_manager.cloud_manager.local_worker_running())
            return {{api_manager.cloud_manager.local_node()}, OPResult::ok()};
        return {{}, OPResult::ok()};
    }
    QList<CloudNodePtr> out;
    if (const auto nodes = api_manager.cloud_manager.get_node_list(region))
        for (const auto &n : *nodes)
            if (n && n->state != NodeState::TERMINATED && n->state != NodeState::SHUTTING_DOWN)
                out.append(n);
    return {out, OPResult::ok()};
}

std::pair<CloudNodePtr, OPResult> CloudNodeOps::launch_node(const CloudRegionPtr &region, const CloudInstanceConfig &instance_config,
                                                          const CloudInstanceTypeDef &instance_type_def,
                                                          const CloudAuthPtr &auth, const QString &username,
                                                          const std::optional<QString> &additional_params)
{
    if (!region)
        return {nullptr, OPResult::fail(QStringLiteral("No region given"))};
    if (region->is_k8s())
        return launch_k8s_node(region, instance_config, instance_type_def, additional_params, username);
    // The false means the launch does not wait for EC2 to report the instance running;
    // wait_until_node_to_be_ready does the waiting as a separate call.
    if (region->is_aws())
        return launch_aws_node(region, auth, instance_type_def, instance_config, username, false, additional_params);
    if (!region->is_local_container())
        return {nullptr, OPResult::fail(not_available(QStringLiteral("Launching"), region))};
    // No container engine on this computer: the local region runs the worker as a process.
    OPResult started = api_manager.cloud_manager.start_local_worker();
    if (!started.success)
        return {nullptr, started};
    // This is the cloud manager's own record of the local worker, so the settings below are
    // written into it directly instead of into a new record.
    auto node = api_manager.cloud_manager.local_node();
    node->instance_type_def = instance_type_def;
    // The template's version only fills a gap: an empty version becomes "1.2" from a template with
    // "1.2", while a record that already says "1.3" keeps it.
    if (instance_config.instance_template && !instance_config.instance_template->version.isEmpty() && node->version.isEmpty())
        node->version = instance_config.instance_template->version;
    api_manager.cloud_manager.store_node_list(region, {node});
    return {node, OPResult::ok(QStringLiteral("Cloud Worker started"))};
}

// The unnamed flag is ignored: this wait always needs both the cloud's state and the worker's own
// answer. It ends with true only from inside the loop.
bool CloudNodeOps::wait_until_node_to_be_ready(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth,
                                             const QString &username, std::optional<int> initial_wait_secs,
                                             bool, const StopCheck &should_stop)
{
    if (!region)
        return false;
    const int initial = initial_wait_secs.value_or(CloudLifecycleDef::STARTING_NODE_INITIAL_SLEEP_SEC);
    if (!pause(qint64(initial) * 1000, should_stop))
        return false;
    // The clock starts after the initial pause, so that pause is not part of the time-out: 30
    // seconds of pause and a time-out of 600 allow about 630 seconds, plus the requests under way
    // at the end.
    QDeadlineTimer deadline(qint64(cloud_lifecycle_conf_glbl().cloud__wait_until_ready_timeout_secs.value()) * 1000);
    // The local worker's process was started before the wait: once it is gone (the user
    // stopped it), waiting out the whole time-out would only end in a false "not ready".
    const auto local_worker_gone = [&] {
        // Comparing the id keeps the shortcut to the worker that this process runs; another id in
        // the local region is polled until the time is up.
        return region->is_local_container() && instance_id == api_manager.cloud_manager.local_node()->instance_id &&
               !api_manager.cloud_manager.local_worker_running();
    };
    for (;;) {
        if (local_worker_gone())
            return false;
        // The cloud's state first: the fetch lists the worker with its figures once it answers.
        const OPResult fetched = region->is_aws() ? api_manager.cloud_manager.refresh_node_list(region, auth, username)
                                                  : api_manager.cloud_manager.refresh_node_list(region, username);
        // A failed fetch is not final. The loop goes on to the deadline check and tries again, so
        // a brief outage does not end the wait.
        if (fetched.success) {
            CloudNodePtr node;
            if (const auto nodes = api_manager.cloud_manager.get_node_list(region))
                for (const auto &n : *nodes)
                    if (n && n->instance_id == instance_id)
                        node = n;
            // The worker is asked directly only once the listed record is both ready and running;
            // if it does not answer yet, the next round starts again with the cloud's state.
            if (node && node->ready && node->state == NodeState::RUNNING) {
                // Then the worker's own answer.
                if (api_manager.cloud_manager.refresh_node(node).success)
                    return true;
            }
        }
        // Checked after an attempt and not before, so even a time-out of 0 allows one full round.
        if (deadline.hasExpired())
            return false;
        // The pause is cut to the time left: with a poll interval of 5000 ms and 1200 ms remaining
        // it lasts 1200 ms, after which one last round runs before the deadline check ends the
        // wait.
        if (!pause(std::min<qint64>(CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC.load(), std::max<qint64>(1, deadline.remainingTime())),
                   should_stop))
            return false;
    }
}

// Only the AWS branch uses wait_until_cloud_provider_ready; the other two return once their
// request or process start has been answered.
void CloudNodeOps::start_node(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth, bool reboot,
                              bool wait_until_cloud_provider_ready)
{
    if (region && region->is_aws()) {
        aws_change_state(region, auth, reboot ? QStringLiteral("RebootInstances") : QStringLiteral("StartInstances"), instance_id,
                         wait_until_cloud_provider_ready);
        return;
    }
    if (region && region->is_k8s()) {
        const OPResult r = k8s_change(region, instance_id, reboot ? K8sConsoleClient::WorkerAction::Reboot
                                                                  : K8sConsoleClient::WorkerAction::Start);
        if (!r.success)
            throw VMRError(k8s_result_text(r));
        return;
    }
    // A null region falls through the two checks above and is refused here, before the local
    // worker is touched.
    if (!region || !region->is_local_container())
        throw VMRError(not_available(reboot ? QStringLiteral("Rebooting") : QStringLiteral("Starting"), region));
    // A local reboot is a stop followed by the same start as below, so a failed start leaves the
    // worker stopped and throws.
    if (reboot)
        api_manager.cloud_manager.stop_local_worker();
    const OPResult started = api_manager.cloud_manager.start_local_worker();
    if (!started.success)
        throw VMRError(started.msg.value_or(QStringLiteral("The local Cloud Worker did not start")));
}

void CloudNodeOps::stop_node(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth)
{
    if (region && region->is_aws()) {
        aws_change_state(region, auth, QStringLiteral("StopInstances"), instance_id);
        return;
    }
    if (region && region->is_k8s()) {
        const OPResult r = k8s_change(region, instance_id, K8sConsoleClient::WorkerAction::Stop);
        if (!r.success)
            throw VMRError(k8s_result_text(r));
        return;
    }
    if (!region || !region->is_local_container())
        throw VMRError(not_available(QStringLiteral("Stopping"), region));
    // The local region has a single worker process, so instance_id plays no part in choosing what
    // to stop.
    api_manager.cloud_manager.stop_local_worker();
}

OPResult CloudNodeOps::terminate_node(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth)
{
    if (region && region->is_aws()) {
        // aws_change_state throws on failure while this method promises a result, so a VMRError is
        // turned into a failed one; other exceptions pass through.
        try {
            aws_change_state(region, auth, QStringLiteral("TerminateInstances"), instance_id);
        } catch (const VMRError &e) {
            return OPResult::fail(e.message());
        }
        return OPResult::ok(QStringLiteral("Cloud Worker terminated"));
    }
    if (region && region->is_k8s()) {
        const OPResult r = k8s_change(region, instance_id, K8sConsoleClient::WorkerAction::Terminate);
        return r.success ? OPResult::ok(QStringLiteral("Cloud Worker terminated")) : r;
    }
    if (!region || !region->is_local_container())
        return OPResult::fail(not_available(QStringLiteral("Terminating"), region));
    // For the local region, terminating is the same step as stop_node; no separate instance has to
    // be deleted.
    api_manager.cloud_manager.stop_local_worker();
    return OPResult::ok(QStringLiteral("Cloud Worker terminated"));
}

OPResult CloudNodeOps::restart_node_svc(const CloudNodePtr &node, const QString &reason)
{
    if (!node || !node->region)
        return OPResult::fail(QStringLiteral("No Cloud Worker given"));
    if (node->region->is_k8s()) {
        get_logger().info(QStringLiteral("Restarting the service of Cloud Worker ") + node->name + QStringLiteral(": ") + reason);
        return k8s_change(node->region, node->instance_id, K8sConsoleClient::WorkerAction::RestartService);
    }
    // AWS workers end here too: the service can be restarted only through the Kubernetes console
    // or as the local process.
    if (!node->region->is_local_container())
        return OPResult::fail(not_available(QStringLiteral("Resetting"), node->region));
    get_logger().info(QStringLiteral("Restarting the service of Cloud Worker ") + node->name + QStringLiteral(": ") + reason);
    api_manager.cloud_manager.stop_local_worker();
    // The result is that of the new start, so a failure here means the old process was told to
    // stop and no new one came up.
    return api_manager.cloud_manager.start_local_worker();
}

} // namespace velmoracore
