#include "modeling/pipeline_rollout/pipeline_rollout_tasks.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def_deploy.h"

namespace velmora {

using namespace velmoracore;

namespace {
std::shared_ptr<K8sRegion> required_k8s(std::shared_ptr<K8sRegion> region)
{
    if (!region)
        throw AssertionError(QStringLiteral("A workflow deployment needs a Kubernetes region"));
    return region;
}
} // namespace

GetWorkflowServicesThread::GetWorkflowServicesThread(QObject *parent, std::shared_ptr<K8sRegion> region_)
    : VMRThread(parent), region(required_k8s(std::move(region_))), client(*region)
{
}

void GetWorkflowServicesThread::_run()
{
    auto [services, result] = client.get_workflow_services();
    workflow_services = services;
    op_result = result;
}

DeployWorkflowFilesThread::DeployWorkflowFilesThread(QObject *parent, std::shared_ptr<K8sRegion> region_,
                                                     QString workflow_service_key_, QString workflow_files_dir_,
                                                     QString workflow_key_, CloudNodePtr node_,
                                                     const std::optional<QString> &success_msg_,
                                                     const std::optional<QString> &error_msg_)
    : VMRThread(parent, success_msg_, error_msg_),
      region(required_k8s(std::move(region_))),
      workflow_service_key(std::move(workflow_service_key_)),
      workflow_files_dir(std::move(workflow_files_dir_)),
      workflow_key(std::move(workflow_key_)),
      node(std::move(node_)),
      api_manager(api_manager_glbl()),
      console_client(std::make_shared<K8sConsoleClient>(*region)),
      workflow_deploy_mgr(WorkflowDeployMgrFactory::create_with_console_client(console_client))
{
}

void DeployWorkflowFilesThread::_run()
{
    op_result = node ? _pipeline_rollout_files_from_node() : _pipeline_rollout_files_from_local();
    if (!op_result.success)
        logger().error(QStringLiteral("Error deploying message : op_result msg ") + op_result.msg.value_or(QString()));
}

OPResult DeployWorkflowFilesThread::_pipeline_rollout_files_from_local()
{
    return workflow_deploy_mgr->pipeline_rollout(workflow_service_key, workflow_key, workflow_files_dir);
}

OPResult DeployWorkflowFilesThread::_pipeline_rollout_files_from_node()
{
    DeployWorkflowRequest request;
    request.workflow_service_key = workflow_service_key;
    request.workflow_process_id = workflow_key;
    request.files_dir_path = workflow_files_dir;
    request.region_url = console_client->console_url();
    // The worker reaches the service through the console with the account's access.
    auto [token, signed_in] = console_client->access_token();
    if (!signed_in.success)
        return signed_in;
    request.access_token = token.value_or(QString());

    auto [client, worker_id, made] = api_manager.create_worker(node);
    if (!made.success)
        return made;
    OPResult outcome;
    std::exception_ptr failure;
    try {
        outcome = api_manager.get_op_result(client, request);
    } catch (...) {
        failure = std::current_exception();
    }
    // The worker process served this one request; ending it does not change the outcome.
    const OPResult ended = api_manager_glbl().kill_worker(node, worker_id);
    if (!ended.success)
        logger().warning(QStringLiteral("Could not end worker process %1: %2").arg(worker_id).arg(ended.msg.value_or(QString())));
    if (failure)
        std::rethrow_exception(failure);
    return outcome;
}

} // namespace velmora
