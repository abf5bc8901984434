#include "cloud/fleet_jobs/refresh_nodes_thread.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"

namespace velmora {

RefreshNodesThread::RefreshNodesThread(QObject *parent, velmoracore::CloudRegionPtr region_, velmoracore::CloudAuthPtr cloud_auth_,
                                       QString username_, std::optional<QDateTime> until, int initial_sleep_, bool pop_up_error_,
                                       const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      username(std::move(username_)), auto_refresh_until(std::move(until)), initial_sleep(initial_sleep_),
      pop_up_error(pop_up_error_)
{
    if (region && region->is_aws() && !std::dynamic_pointer_cast<const velmoracore::AWSCloudAuth>(cloud_auth))
        throw velmoracore::ValueError(QStringLiteral("Refreshing the Cloud Workers of AWS region %1 needs AWS credentials")
                                          .arg(region->name));
}

void RefreshNodesThread::_run()
{
    // Sleep in small steps so that an interruption ends the wait early.
    for (int i = 0; i < initial_sleep * 10 && !interruption_was_requested(); ++i)
        msleep(100);
    op_result = velmoracore::cloud_manager_glbl().refresh_node_list(region, cloud_auth, username);
}

} // namespace velmora
