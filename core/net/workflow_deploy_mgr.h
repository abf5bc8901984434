#pragma once

#include "core/base/op_result.h"
#include "core/net/k8s_console_client.h"

#include <QString>

#include <memory>

namespace velmoracore {

// Deploys a folder of workflow files to a workflow service of a region, through the region's
// console (wire form in k8s_console_deploy.cpp): each file of the folder (folder_files) is
// sent under the workflow key, then the service is asked to deploy them.
class WorkflowDeployMgr {
public:
    explicit WorkflowDeployMgr(std::shared_ptr<const K8sConsoleClient> console_client);

    // The workflow service key is the service's name, the process id the workflow key; both are
    // data (one path segment each). Throws nothing for a failure the peer reports.
    OPResult pipeline_rollout(const QString &workflow_service_key, const QString &workflow_process_id,
                              const QString &files_dir_path) const;

    const std::shared_ptr<const K8sConsoleClient> console_client;
};

class WorkflowDeployMgrFactory {
public:
    static std::shared_ptr<WorkflowDeployMgr> create_with_console_client(std::shared_ptr<const K8sConsoleClient> client);
};

} // namespace velmoracore
