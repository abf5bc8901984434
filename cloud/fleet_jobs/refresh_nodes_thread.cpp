#include "cloud/fleet_jobs/refresh_nodes_thread.h"

#include "core/cloud/api/cloud_manager.h"

namespace velmora {

RefreshNodesThread::RefreshNodesThread(QObject *parent, velmoracore::CloudRegionPtr region_, QString username_,
                                       std::optional<QDateTime> until, int initial_sleep_, bool pop_up_error_,
                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, std::nullopt, error_msg), region(std::move(region_)), username(std::move(username_)),
      auto_refresh_until(std::move(until)), initial_sleep(initial_sleep_), pop_up_error(pop_up_error_)
{
}

void RefreshNodesThread::_run()
{
    // Sleep in small steps so that an interruption ends the wait early.
    for (int i = 0; i < initial_sleep * 10 && !interruption_was_requested(); ++i)
        msleep(100);
    op_result = velmoracore::cloud_manager_glbl().refresh_node_list(region, cloud_auth, username);
}

} // namespace velmora
