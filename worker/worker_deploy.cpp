// Deployment requests: a model folder sent to the region's model host, a folder of workflow
// files to a workflow service. Both folders are confined to home; the keys, names and ids
// are data, each one path segment of the addresses the core clients build.
#include "worker/worker_service.h"

#include "core/cloud/api/api_def_deploy.h"
#include "core/cloud/regions.h"
#include "core/net/model_host_client.h"
#include "core/net/workflow_deploy_mgr.h"
#include "worker/worker_answers.h"

namespace velmora::worker {

using namespace velmoracore;

QString WorkerService::deploy_folder(const QString &path) const
{
    const QString resolved = m_paths.resolve(path);
    if (m_paths.is_home(resolved))
        throw ValueError(QStringLiteral("Please keep the files to deploy in a folder of their own, not in the home folder"));
    return resolved;
}

std::shared_ptr<APIResponse> WorkerService::deploy_request(const APIRecord &req)
{
    if (req.kind() == UploadModelFilesRequest::KIND) {
        const auto &r = static_cast<const UploadModelFilesRequest &>(req);
        const QString dir = deploy_folder(r.model_dir);
        const auto [url, result] = ModelHostClient().estimator_publishing_files(
            r.region_url, r.deployment_key, r.token, r.prefix, r.model_id, r.model_name, r.model_version, dir);
        auto resp = std::make_shared<UploadModelFilesResponse>();
        resp->model_url = url;
        resp->op_result = result;
        return resp;
    }
    if (req.kind() == DeployWorkflowRequest::KIND) {
        const auto &r = static_cast<const DeployWorkflowRequest &>(req);
        const QString dir = deploy_folder(r.files_dir_path);
        K8sRegion region;
        K8sConfig account;
        account.host_url = r.region_url;
        region.k8s_config = account;
        auto client = std::make_shared<K8sConsoleClient>(region);
        client->fixed_access_token = r.access_token;
        auto resp = std::make_shared<OPResultResponse>();
        resp->op_result = WorkflowDeployMgrFactory::create_with_console_client(client)->pipeline_rollout(
            r.workflow_service_key, r.workflow_process_id, dir);
        return resp;
    }
    return nullptr;
}

} // namespace velmora::worker
