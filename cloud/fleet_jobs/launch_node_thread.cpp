#include "cloud/fleet_jobs/launch_node_thread.h"

#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

LaunchNodeThread::LaunchNodeThread(QObject *parent, Args args)
    : VMRThread(parent, args.success_msg, args.error_msg), region(std::move(args.region)), cloud_auth(std::move(args.cloud_auth)),
      instance_type_def(std::move(args.instance_type_def)), instance_config(std::move(args.instance_config)),
      username(std::move(args.username)), wait_until_cloud_provider_ready(args.wait_until_cloud_provider_ready),
      prepare(std::move(args.prepare))
{
    op_result = velmoracore::OPResult();
}

void LaunchNodeThread::_run()
{
    if (prepare)
        prepare(instance_config);
    std::optional<QString> additional_params;
    if (velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification)
        additional_params = QStringLiteral("bypass_ssl_verification=true");
    auto [launched, result] = velmoracore::cloud_node_ops_glbl().launch_aws_node(
        region, cloud_auth, instance_type_def, instance_config, username, wait_until_cloud_provider_ready, additional_params);
    if (result.success && (!launched || launched->instance_id.isEmpty() || launched->name.isEmpty())) {
        op_result = velmoracore::OPResult::fail(QStringLiteral("The launch answer names no Cloud Worker"));
        return;
    }
    node = result.success ? launched : nullptr;
    op_result = result;
}

} // namespace velmora
