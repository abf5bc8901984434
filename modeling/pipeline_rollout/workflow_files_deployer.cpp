#include "modeling/pipeline_rollout/workflow_files_deployer.h"

#include "app/notifier/notifier.h"
#include "modeling/pipeline_rollout/pipeline_rollout_tasks.h"

namespace velmora {

WorkflowFilesDeployer::WorkflowFilesDeployer(QObject *parent_, std::shared_ptr<velmoracore::K8sRegion> region_,
                                             QString workflow_service_key_, QString workflow_key_,
                                             QString workflow_files_dir_, velmoracore::CloudNodePtr node_)
    : parent(parent_),
      region(std::move(region_)),
      workflow_service_key(std::move(workflow_service_key_)),
      workflow_key(std::move(workflow_key_)),
      workflow_files_dir(std::move(workflow_files_dir_)),
      node(std::move(node_)),
      notifier(notifier_glbl())
{
}

DeployWorkflowFilesThread *WorkflowFilesDeployer::start_deployment()
{
    auto *task = new DeployWorkflowFilesThread(parent, region, workflow_service_key, workflow_files_dir, workflow_key, node,
                                               QStringLiteral("Workflow deployment completed successfully"),
                                               QStringLiteral("Deploy workflow failed. Please check app logs for more details."));
    thread_manager.start_thread(task, [self = shared_from_this()](VMRThread *t) {
        self->_pipeline_rollout_finished(static_cast<DeployWorkflowFilesThread *>(t));
        t->final_on_finished = nullptr;
    });
    notifier.show_status_bar(QStringLiteral("Workflow deployment started..."));
    return task;
}

void WorkflowFilesDeployer::_pipeline_rollout_finished(DeployWorkflowFilesThread *pipeline_rollout_files_thread)
{
    notifier.notify_thread_result(pipeline_rollout_files_thread, {.force_popup = true});
}

} // namespace velmora
