#include "cloud/fleet_jobs/wait_node_until_ready_thread.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"

namespace velmora {

WaitNodeUntilReadyThread::WaitNodeUntilReadyThread(QObject *parent, Args a)
    : VMRThread(parent, a.success_msg, a.error_msg), region(std::move(a.region)), cloud_auth(std::move(a.cloud_auth)),
      instance_id(std::move(a.instance_id)), username(std::move(a.username)), node_name(std::move(a.node_name)),
      initial_wait_secs(a.initial_wait_secs), wait_until_cloud_provider_ready(a.wait_until_cloud_provider_ready),
      api_manager(&velmoracore::api_manager_glbl())
{
}

void WaitNodeUntilReadyThread::_run()
{
    ready = velmoracore::cloud_node_ops_glbl().wait_until_node_to_be_ready(region, instance_id, cloud_auth, username,
                                                                       initial_wait_secs, wait_until_cloud_provider_ready,
                                                                       [this] { return interruption_was_requested(); });
    // Ready: the base's success with success_msg.
    if (ready)
        return;
    stopped_before_ready = region && region->is_local_container() &&
                           instance_id == api_manager->cloud_manager.local_node()->instance_id &&
                           !api_manager->cloud_manager.local_worker_running();
    const QString text = (stopped_before_ready ? QStringLiteral("Cloud Worker was stopped before it was ready: ")
                                               : QStringLiteral("Cloud Worker did not get ready, please try again later: ")) +
                         node_name;
    error_msg = text;
    success_msg = text;
    op_result = velmoracore::OPResult({.error = true, .msg = text});
}

} // namespace velmora
