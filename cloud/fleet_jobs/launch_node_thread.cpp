#include "cloud/fleet_jobs/launch_node_thread.h"

#include "cloud/fleet_jobs/missing_region.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"

#include <cstring>

namespace velmora {

LaunchNodeThread::LaunchNodeThread(QObject *parent, Args args)
    : VMRThread(parent, args.success_msg, args.error_msg), region(std::move(args.region)), cloud_auth(std::move(args.cloud_auth)),
      instance_type_def(std::move(args.instance_type_def)), instance_config(std::move(args.instance_config)),
      username(std::move(args.username)), wait_until_cloud_provider_ready(args.wait_until_cloud_provider_ready),
      prepare(std::move(args.prepare))
{
    op_result = velmoracore::OPResult();
}

namespace {
// Zeroes the worker's private key where it lies: every copy of the launch settings shares that
// one buffer (a detaching write would zero a copy and leave the key in place).
void wipe_server_key(velmoracore::CloudInstanceConfig &config)
{
    for (const auto &setting : std::as_const(config.launch_instance_settings)) {
        if (setting.first != QLatin1String("srv.key") || setting.second.typeId() != QMetaType::QByteArray)
            continue;
        const QByteArray key = setting.second.toByteArray(); // shares the buffer
        if (!key.isEmpty())
            std::memset(const_cast<char *>(key.constData()), 0, size_t(key.size()));
    }
}
} // namespace

void LaunchNodeThread::_run()
{
    // Once the launch request has gone (or failed), the key lives only on the worker.
    struct Wipe {
        velmoracore::CloudInstanceConfig &config;
        ~Wipe() { wipe_server_key(config); }
    } wipe{instance_config};
    if (!region) {
        op_result = missing_region_result(QStringLiteral("launch"));
        return;
    }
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
