#include "cloud/fleet_jobs/start_node_thread.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

StartNodeThread::StartNodeThread(QObject *parent, velmoracore::CloudRegionPtr region_, velmoracore::CloudAuthPtr cloud_auth_,
                                 QString instance_id_, QString user_name, QString node_name_,
                                 bool wait_until_cloud_provider_ready_, bool reboot_, const std::optional<QString> &error_msg)
    : VMRThread(parent, std::nullopt, error_msg), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(user_name)), node_name(std::move(node_name_)),
      wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_), reboot(reboot_)
{
}

void StartNodeThread::_run()
{
    try {
        velmoracore::cloud_node_ops_glbl().start_node(region, instance_id, cloud_auth, reboot, wait_until_cloud_provider_ready);
        op_result = velmoracore::OPResult::ok();
    } catch (const velmoracore::VMRError &e) {
        op_result = velmoracore::OPResult::fail(e.message(), e.stack_trace());
    } catch (const std::exception &e) {
        op_result = velmoracore::OPResult::fail(QString::fromLocal8Bit(e.what()));
    }
}

} // namespace velmora
