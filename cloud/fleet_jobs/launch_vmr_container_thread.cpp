#include "cloud/fleet_jobs/launch_vmr_container_thread.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

LaunchVmrContainerThread::LaunchVmrContainerThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                   velmoracore::CloudInstanceConfig instance_config_,
                                                   velmoracore::CloudInstanceTypeDef instance_type_def_, QString startup_script_,
                                                   const std::optional<QString> &success_msg,
                                                   const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), instance_config(std::move(instance_config_)),
      instance_type_def(std::move(instance_type_def_)), startup_script(std::move(startup_script_))
{
}

void LaunchVmrContainerThread::_run()
{
    instance_config.startup_script = startup_script;
    auto [launched, result] = velmoracore::cloud_node_ops_glbl().launch_node(region, instance_config, instance_type_def);
    if (result.success && (!launched || launched->instance_id.isEmpty())) {
        op_result = velmoracore::OPResult::fail(QStringLiteral("The launch answer names no Cloud Worker"));
        return;
    }
    node = launched;
    op_result = result;
}

} // namespace velmora
