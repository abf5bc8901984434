#include "cloud/site_view_panes/create_tunnel_for_ext_svc_thread.h"

#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/tcp_tunnel_manager.h"

namespace velmora {

CreateTunnelForExtSvcThread::CreateTunnelForExtSvcThread(QObject *parent, const QString &svc_name_,
                                                         velmoracore::CloudNodePtr node_,
                                                         std::optional<QStringList> additional_start_args_,
                                                         const std::optional<QString> &success_msg,
                                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), svc_name(svc_name_), node(std::move(node_)),
      additional_start_args(std::move(additional_start_args_))
{
}

void CreateTunnelForExtSvcThread::_run()
{
    auto tunnels = runtime_snapshot().tcp_tunnel_manager;
    if (!tunnels)
        throw velmoracore::InternalError(QStringLiteral("No tunnel manager"));
    // The MLflow settings are read here: the database text lives in the secret store, which
    // the UI thread never waits on.
    if (!additional_start_args)
        additional_start_args = ExtSvcTab::_get_additional_start_args(svc_name, core_conf());
    try {
        const auto result = tunnels->get_or_start_known_service(svc_name, node, false, true,
                                                                additional_start_args.value_or(QStringList()));
        local_port = result.local_port;
        options = result.options;
    } catch (const velmoracore::VMRError &e) {
        // The worker's or the console's refusal ("MLflow is not installed on this Cloud
        // Worker") is the reason the user reads; its trace goes to the log only.
        if (e.kind() != QLatin1String("ConnectionError") && e.kind() != QLatin1String("ValueError") &&
            e.kind() != QLatin1String("TimeoutError") && e.kind() != QLatin1String("WebSocketError"))
            throw;
        logger().warning(QStringLiteral("Could not reach ") + svc_name + QStringLiteral(" on the Cloud Worker"), true);
        op_result = velmoracore::OPResult::fail(e.message());
    }
}

} // namespace velmora
