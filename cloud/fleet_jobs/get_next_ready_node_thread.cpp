#include "cloud/fleet_jobs/get_next_ready_node_thread.h"

#include "core/cloud/api/cloud_manager.h"

namespace velmora {

GetNextReadyNodeThread::GetNextReadyNodeThread(QObject *parent, velmoracore::DefinedConnectionPtr defined_conn_)
    : VMRThread(parent), defined_conn(std::move(defined_conn_)), region(defined_conn ? defined_conn->region : nullptr)
{
}

void GetNextReadyNodeThread::_run()
{
    auto &cloud = velmoracore::cloud_manager_glbl();
    const auto refreshed = cloud.refresh_node_list(region);
    if (refreshed.success) {
        if (defined_conn->node_instance_id && !defined_conn->node_instance_id->isEmpty())
            node = cloud.find_node_by_instance_id(*defined_conn->node_instance_id, region);
        else
            node = cloud.get_ready_node_next_in_line(region);
    }
    op_result = velmoracore::OPResult::ok();
}

} // namespace velmora
