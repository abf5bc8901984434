#include "cloud/fleet_jobs/stop_node_thread.h"

#include "app/runtime_snapshot/app_state.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/tcp_tunnel_manager.h"

namespace velmora {

namespace {
void close_tunnels(const QString &instance_id)
{
    if (const auto tunnels = VMRThread::runtime_snapshot().tcp_tunnel_manager)
        tunnels->disconnect_all_tcp_tunnels(instance_id);
}
} // namespace

StopNodeThread::StopNodeThread(QObject *parent, velmoracore::CloudRegionPtr region_, velmoracore::CloudAuthPtr cloud_auth_,
                               QString instance_id_, QString username_, const std::optional<QString> &error_msg)
    : VMRThread(parent, std::nullopt, error_msg), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(username_))
{
}

void StopNodeThread::_run()
{
    try {
        close_tunnels(instance_id);
        velmoracore::cloud_node_ops_glbl().stop_node(region, instance_id, cloud_auth);
        op_result = velmoracore::OPResult::ok();
    } catch (const velmoracore::VMRError &e) {
        op_result = velmoracore::OPResult::fail(e.message(), e.stack_trace());
    } catch (const std::exception &e) {
        op_result = velmoracore::OPResult::fail(QString::fromLocal8Bit(e.what()));
    }
}

TerminateNodeThread::TerminateNodeThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                         velmoracore::CloudAuthPtr cloud_auth_, QString instance_id_, QString username_,
                                         QString stop_reason_, const std::optional<QString> &error_msg)
    : VMRThread(parent, std::nullopt, error_msg), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(username_)), stop_reason(std::move(stop_reason_))
{
}

void TerminateNodeThread::_run()
{
    close_tunnels(instance_id);
    op_result = velmoracore::cloud_node_ops_glbl().terminate_node(region, instance_id, cloud_auth);
    QThread::msleep(quint32(PAUSE_AFTER_MSEC.load()));
}

} // namespace velmora
