#include "modeling/pipeline_rollout/deploy_with_dialog.h"

#include "core/base/vmr_error.h"
#include "modeling/pipeline_rollout/deploy_dialog.h"
#include "modeling/pipeline_rollout/deploy_workflow_widget.h"
#include "modeling/pipeline_rollout/workflow_files_deployer.h"

namespace velmora {

DeployWithDialog::DeployWithDialog(QWidget *parent_) : parent(parent_) {}

void DeployWithDialog::start()
{
    DeployDialog dialog(parent);
    if (!dialog.exec())
        return;
    const DeployWorkflowWidget &w = *dialog.pipeline_rollout_widget;
    const auto region = w.selected_region();
    if (!region)
        throw velmoracore::AssertionError();
    auto deployer = std::make_shared<WorkflowFilesDeployer>(parent.data(), region, w.workflow_service_key(), w.workflow_key(),
                                                            w.workflow_files_dir(), w.selected_node());
    deployer->start_deployment();
}

} // namespace velmora
