/*
 * Carries out life-cycle requests for Cloud Workers, which here means the one local worker: each
 * action on a node refuses regions that are not the local container region, then hands the work to
 * the CloudManager's start_local_worker and stop_local_worker. Launching also publishes the node
 * as the region's list, where wait_until_node_to_be_ready can find it. That wait takes AWS regions
 * as well, and combines the region's listing with an answer from the worker itself. Failures come
 * back as an OPResult, except from start_node and stop_node, which throw VMRError.
 */
#include "core/cloud/api/api_manager.h"

#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"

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
        // With 120 ms left the steps are about 50, 50 and 20 ms, so a stop request waits about 50
        // ms at most. The lower bound of 1 keeps a timer that expires between the two calls from
        // giving a zero sleep.
        QThread::msleep(quint32(std::min<qint64>(50, std::max<qint64>(1, until.remainingTime()))));
    }
    // Asked once more, since a stop may have come during the last sleep, or msecs may have been 0
    // and the loop never entered.
    return !(should_stop && should_stop());
}

QString not_available(const QString &what, const CloudRegionPtr &region)
{
    return QStringLiteral("%1 Cloud Workers in region %2 is not available").arg(what, region ? region->name : QString());
}

} // namespace

std::pair<CloudNodePtr, OPResult> APIManager::launch_node(const CloudRegionPtr &region, const CloudInstanceConfig &instance_config,
                                                          const CloudInstanceTypeDef &instance_type_def,
                                                          const CloudAuthPtr &, const QString &)
{
    if (!region)
        return {nullptr, OPResult::fail(QStringLiteral("No region given"))};
    if (!region->is_local_container())
        return {nullptr, OPResult::fail(not_available(QStringLiteral("Launching"), region))};
    // No container engine on this computer: the local region runs the worker as a process.
    OPResult started = cloud_manager.start_local_worker();
    if (!started.success)
        return {nullptr, started};
    auto node = cloud_manager.local_node();
    node->instance_type_def = instance_type_def;
    // The template's version only fills a gap: one that the worker has already reported is kept.
    if (instance_config.instance_template && !instance_config.instance_template->version.isEmpty() && node->version.isEmpty())
        node->version = instance_config.instance_template->version;
    cloud_manager.store_node_list(region, {node});
    return {node, OPResult::ok(QStringLiteral("Cloud Worker started"))};
}

bool APIManager::wait_until_node_to_be_ready(const CloudRegionPtr &region, const QString &instance_id, const CloudAuthPtr &auth,
                                             const QString &username, std::optional<int> initial_wait_secs,
                                             bool, const StopCheck &should_stop)
{
    if (!region)
        return false;
    const int initial = initial_wait_secs.value_or(CoreDef::STARTING_NODE_INITIAL_SLEEP_SEC);
    if (!pause(qint64(initial) * 1000, should_stop))
        return false;
    // Counted from the end of the initial pause, so that pause does not use up the time-out.
    QDeadlineTimer deadline(qint64(core_conf_glbl().cloud__wait_until_ready_timeout_secs.value()) * 1000);
    for (;;) {
        // The cloud's state first: the fetch lists the worker with its figures once it answers.
        const OPResult fetched = region->is_aws() ? cloud_manager.refresh_node_list(region, auth, username)
                                                  : cloud_manager.refresh_node_list(region, username);
        // A failed fetch does not end the wait; the next round asks again until the deadline.
        if (fetched.success) {
            CloudNodePtr node;
            if (const auto nodes = cloud_manager.get_node_list(region))
                for (const auto &n : *nodes)
                    if (n && n->instance_id == instance_id)
                        node = n;
            if (node && node->ready && node->state == NodeState::RUNNING) {
                // Then the worker's own answer.
                if (cloud_manager.refresh_node(node).success)
                    return true;
            }
        }
        // Checked after the attempt, so even a time-out of 0 gives the worker one chance.
        if (deadline.hasExpired())
            return false;
        // The pause is cut to the time left: with 700 ms to go and a poll of 3000 ms it sleeps 700
        // ms, and one last attempt follows.
        if (!pause(std::min<qint64>(CoreDef::WAIT_UNTIL_READY_POLL_MSEC.load(), std::max<qint64>(1, deadline.remainingTime())),
                   should_stop))
            return false;
    }
}

void APIManager::start_node(const CloudRegionPtr &region, const QString &, const CloudAuthPtr &, bool reboot, bool)
{
    if (!region || !region->is_local_container())
        throw VMRError(not_available(reboot ? QStringLiteral("Rebooting") : QStringLiteral("Starting"), region));
    // The stop has to come first: start_local_worker returns success at once while a worker is
    // running, and nothing would be restarted.
    if (reboot)
        cloud_manager.stop_local_worker();
    const OPResult started = cloud_manager.start_local_worker();
    if (!started.success)
        throw VMRError(started.msg.value_or(QStringLiteral("The local Cloud Worker did not start")));
}

void APIManager::stop_node(const CloudRegionPtr &region, const QString &, const CloudAuthPtr &)
{
    if (!region || !region->is_local_container())
        throw VMRError(not_available(QStringLiteral("Stopping"), region));
    cloud_manager.stop_local_worker();
}

OPResult APIManager::terminate_node(const CloudRegionPtr &region, const QString &, const CloudAuthPtr &)
{
    if (!region || !region->is_local_container())
        return OPResult::fail(not_available(QStringLiteral("Terminating"), region));
    cloud_manager.stop_local_worker();
    return OPResult::ok(QStringLiteral("Cloud Worker terminated"));
}

OPResult APIManager::restart_node_svc(const CloudNodePtr &node, const QString &reason)
{
    if (!node || !node->region)
        return OPResult::fail(QStringLiteral("No Cloud Worker given"));
    if (!node->region->is_local_container())
        return OPResult::fail(not_available(QStringLiteral("Resetting"), node->region));
    get_logger().info(QStringLiteral("Restarting the service of Cloud Worker ") + node->name + QStringLiteral(": ") + reason);
    cloud_manager.stop_local_worker();
    return cloud_manager.start_local_worker();
}

} // namespace velmoracore
