#include "cloud/fleet_jobs/launch_vmr_container_thread.h"

#include "cloud/fleet_jobs/missing_region.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

LaunchVmrContainerThread::LaunchVmrContainerThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                   velmoracore::CloudInstanceConfig instance_config_,
                                                   velmoracore::CloudInstanceTypeDef instance_type_def_, std::optional<QString> startup_script_,
                                                   const std::optional<QString> &success_msg,
                                                   const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(&velmoracore::api_manager_glbl()), region(std::move(region_)), instance_config(std::move(instance_config_)),
      instance_type_def(std::move(instance_type_def_)), startup_script(std::move(startup_script_))
{
}

void LaunchVmrContainerThread::_run()
{
    if (!region) {
        op_result = missing_region_result(QStringLiteral("launch"));
        return;
    }
    instance_config.startup_script = startup_script.value_or(QString());
    // Read when the body runs: a change after construction counts.
    const std::optional<QString> additional_params =
        velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification.value()
            ? std::optional<QString>(QStringLiteral("bypass_ssl_verification=true"))
            : std::nullopt;
    auto [launched, result] = velmoracore::cloud_node_ops_glbl().launch_node(region, instance_config, instance_type_def, nullptr,
                                                                             QString(), additional_params);
    if (result.success && (!launched || launched->instance_id.isEmpty())) {
        op_result = velmoracore::OPResult::fail(QStringLiteral("The launch answer names no Cloud Worker"));
        return;
    }
    node = launched;
    op_result = result;
}

} // namespace velmora
