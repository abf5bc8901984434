#include "cloud/fleet_jobs/start_node_thread.h"

#include "cloud/fleet_jobs/missing_region.h"
#include "cloud/fleet_jobs/stop_node_thread.h"
#include "core/cloud/api/cloud_node_ops.h"

namespace velmora {

StartNodeThread::StartNodeThread(QObject *parent, velmoracore::CloudRegionPtr region_, velmoracore::CloudAuthPtr cloud_auth_,
                                 QString instance_id_, QString user_name, QString node_name_,
                                 bool wait_until_cloud_provider_ready_, bool reboot_, const std::optional<QString> &success_msg,
                                 const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(&velmoracore::api_manager_glbl()), region(std::move(region_)),
      cloud_auth(std::move(cloud_auth_)), instance_id(std::move(instance_id_)), username(std::move(user_name)),
      node_name(std::move(node_name_)), wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_), reboot(reboot_)
{
}

void StartNodeThread::_run()
{
    if (!region) {
        op_result = missing_region_result(reboot ? QStringLiteral("reboot") : QStringLiteral("start"), instance_id);
        return;
    }
    // A reboot ends the worker's services as a stop does: their tunnels lead nowhere after it.
    if (reboot)
        StopNodeThread::close_tunnels(instance_id);
    velmoracore::cloud_node_ops_glbl().start_node(region, instance_id, cloud_auth, reboot, wait_until_cloud_provider_ready);
}

} // namespace velmora
