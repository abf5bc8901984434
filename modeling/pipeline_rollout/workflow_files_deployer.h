#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/base/records_fwd.h"
#include "core/cloud/regions.h"

#include <QPointer>
#include <QString>

#include <memory>

namespace velmora {

class DeployWorkflowFilesThread;
class Notifier;

// Runs one workflow deployment and reports its outcome in a popup. Held only by its running
// task's completion handler.
class WorkflowFilesDeployer : public std::enable_shared_from_this<WorkflowFilesDeployer> {
public:
    WorkflowFilesDeployer(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region, QString workflow_service_key,
                          QString workflow_key, QString workflow_files_dir, velmoracore::CloudNodePtr node = nullptr);

    QPointer<QObject> parent;
    const std::shared_ptr<velmoracore::K8sRegion> region;
    const QString workflow_service_key;
    const QString workflow_key;
    const QString workflow_files_dir;
    const velmoracore::CloudNodePtr node;
    ThreadManager thread_manager;
    Notifier &notifier;

    // Starts the task (owned by the coordinator) and returns it.
    DeployWorkflowFilesThread *start_deployment();
    void _pipeline_rollout_finished(DeployWorkflowFilesThread *pipeline_rollout_files_thread);
};

} // namespace velmora
