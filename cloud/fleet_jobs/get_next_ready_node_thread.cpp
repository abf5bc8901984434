#include "cloud/fleet_jobs/get_next_ready_node_thread.h"

#include "core/cloud/api/cloud_manager.h"

namespace velmora {

GetNextReadyNodeThread::GetNextReadyNodeThread(QObject *parent, velmoracore::DefinedConnectionPtr defined_conn_,
                                               const std::optional<QString> &success_msg,
                                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), defined_conn(std::move(defined_conn_)), region(defined_conn ? defined_conn->region : nullptr)
{
}

void GetNextReadyNodeThread::_run()
{
    if (!defined_conn || !region) {
        op_result = velmoracore::OPResult::fail(!defined_conn ? QStringLiteral("No connection given to find a Cloud Worker for")
                                                              : QStringLiteral("The connection names no Cloud Region"));
        return;
    }
    auto &cloud = velmoracore::cloud_manager_glbl();
    // The local worker runs when asked for: its own entry (a connection that names it) starts
    // it; a connection any ready worker may serve still finds none.
    const bool names_local = defined_conn->node_instance_id &&
                             *defined_conn->node_instance_id == cloud.local_node()->instance_id;
    if (region->is_local_container() && names_local && !cloud.local_worker_running()) {
        const auto started = cloud.start_local_worker();
        if (!started.success) {
            op_result = started;
            return;
        }
    }
    const auto refreshed = cloud.refresh_node_list(region);
    if (!refreshed.success) {
        // Kept, so the explorer reports why instead of claiming there is no worker.
        op_result = refreshed;
        return;
    }
    if (defined_conn->node_instance_id && !defined_conn->node_instance_id->isEmpty())
        node = cloud.find_node_by_instance_id(*defined_conn->node_instance_id, region);
    else
        node = cloud.get_ready_node_next_in_line(region);
}

} // namespace velmora
