#pragma once

// The background tasks of workflow deployment: the listing of a region's workflow services,
// and the deployment of a folder of workflow files (from this computer through the region's
// console, or through a worker process of its own on the Cloud Worker that holds the folder).

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/regions.h"
#include "core/net/k8s_console_client.h"
#include "core/net/workflow_deploy_mgr.h"

#include <QList>
#include <QString>

#include <memory>

namespace velmora {

class GetWorkflowServicesThread : public VMRThread {
    Q_OBJECT
public:
    GetWorkflowServicesThread(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region);

    const std::shared_ptr<velmoracore::K8sRegion> region;
    velmoracore::K8sConsoleClient client;
    QList<velmoracore::WorkflowService> workflow_services;

protected:
    void _run() override;
};

class DeployWorkflowFilesThread : public VMRThread {
    Q_OBJECT
public:
    DeployWorkflowFilesThread(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region,
                              QString workflow_service_key, QString workflow_files_dir, QString workflow_key,
                              velmoracore::CloudNodePtr node = nullptr,
                              const std::optional<QString> &success_msg = std::nullopt,
                              const std::optional<QString> &error_msg = std::nullopt);

    const std::shared_ptr<velmoracore::K8sRegion> region;
    const QString workflow_service_key;
    const QString workflow_files_dir;
    const QString workflow_key;
    const velmoracore::CloudNodePtr node;
    velmoracore::APIManager &api_manager;
    std::shared_ptr<velmoracore::K8sConsoleClient> console_client;
    std::shared_ptr<velmoracore::WorkflowDeployMgr> workflow_deploy_mgr;

    velmoracore::OPResult _pipeline_rollout_files_from_local();
    velmoracore::OPResult _pipeline_rollout_files_from_node();

protected:
    void _run() override;
};

} // namespace velmora
