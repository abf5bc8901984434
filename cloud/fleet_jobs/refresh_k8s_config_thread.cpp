#include "cloud/fleet_jobs/refresh_k8s_config_thread.h"

#include "core/cloud/regions.h"
#include "core/net/k8s_console_client.h"

namespace velmora {

RefreshK8sConfigThread::RefreshK8sConfigThread(QObject *parent, bool refresh_nodes_after_completed_, bool popup_)
    : VMRThread(parent), refresh_nodes_after_completed(refresh_nodes_after_completed_), popup(popup_)
{
}

void RefreshK8sConfigThread::_run()
{
    const auto regions = velmoracore::CloudRegions::get_k8s_regions();
    if (regions.isEmpty())
        return;
    bool any_success = false;
    for (const auto &region : regions) {
        if (interruption_was_requested())
            return;
        velmoracore::K8sConsoleClient client(*region);
        auto [definition, result] = client.get_cluster_definition();
        velmoracore::K8sConfig config = region->account();
        if (result.success) {
            any_success = true;
            config.set_refresh_token(client.k8s_token_manager->refresh_token());
            config.cluster_name = definition.name;
            config.region_name = definition.region_name;
        }
        k8s_config_list.append(config);
        region_results.append(result);
        op_result = result;
    }
    if (any_success)
        op_result = velmoracore::OPResult::ok();
}

} // namespace velmora
