#include "cloud/fleet_jobs/stop_node_thread.h"

#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_jobs/missing_region.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/tcp_tunnel_manager.h"

namespace velmora {

void StopNodeThread::close_tunnels(const QString &instance_id)
{
    // The user's request must not go unsent for a reason that has nothing to do with the worker.
    try {
        const auto tunnels = VMRThread::runtime_snapshot().tcp_tunnel_manager;
        if (!tunnels) {
            logger().warning(QStringLiteral("No tunnel manager yet: tunnels of Cloud Worker %1 not closed").arg(instance_id));
            return;
        }
        tunnels->disconnect_all_tcp_tunnels(instance_id);
    } catch (...) {
        logger().error(QStringLiteral("Could not close the tunnels of Cloud Worker ") + instance_id, true);
    }
}

StopNodeThread::StopNodeThread(QObject *parent, velmoracore::CloudRegionPtr region_, velmoracore::CloudAuthPtr cloud_auth_,
                               QString instance_id_, QString username_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(&velmoracore::api_manager_glbl()), region(std::move(region_)),
      cloud_auth(std::move(cloud_auth_)), instance_id(std::move(instance_id_)), username(std::move(username_))
{
}

void StopNodeThread::_run()
{
    if (!region) {
        op_result = missing_region_result(QStringLiteral("stop"), instance_id);
        return;
    }
    try {
        close_tunnels(instance_id);
        velmoracore::cloud_node_ops_glbl().stop_node(region, instance_id, cloud_auth);
        op_result = velmoracore::OPResult({.success = true});
        logger().debug(QStringLiteral("Stopped Cloud Worker successfully"));
    } catch (...) {
        const QString text = QStringLiteral("Error occurred while stopping Cloud Worker");
        logger().error(text, true);
        op_result = velmoracore::OPResult({.error = true, .msg = text, .exc_info = true});
    }
}

TerminateNodeThread::TerminateNodeThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                         velmoracore::CloudAuthPtr cloud_auth_, QString instance_id_, QString username_,
                                         std::optional<QString> stop_reason_, const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(&velmoracore::api_manager_glbl()), region(std::move(region_)),
      cloud_auth(std::move(cloud_auth_)), instance_id(std::move(instance_id_)), username(std::move(username_)),
      stop_reason(std::move(stop_reason_))
{
}

void TerminateNodeThread::_run()
{
    if (!region) {
        op_result = missing_region_result(QStringLiteral("terminate"), instance_id);
        return;
    }
    StopNodeThread::close_tunnels(instance_id);
    logger().debug(QStringLiteral("Terminating Cloud Worker %1, reason: %2").arg(instance_id, stop_reason.value_or(QStringLiteral("none"))));
    op_result = velmoracore::cloud_node_ops_glbl().terminate_node(region, instance_id, cloud_auth);
    QThread::msleep(quint32(PAUSE_AFTER_MSEC.load()));
}

} // namespace velmora
