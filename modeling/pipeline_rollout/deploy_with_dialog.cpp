#include "modeling/pipeline_rollout/deploy_with_dialog.h"

#include "app/alerts/msg_box.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/vmr_error.h"
#include "modeling/pipeline_rollout/deploy_dialog.h"
#include "modeling/pipeline_rollout/deploy_workflow_widget.h"
#include "modeling/pipeline_rollout/workflow_files_deployer.h"

namespace velmora {

DeployWithDialog::DeployWithDialog(QWidget *parent_) : parent(parent_) {}

void DeployWithDialog::start()
{
    // The region box would hold nothing to choose: the dialog is not built.
    if (CloudAppManagerFactory::get_singleton().get_k8s_region_list().isEmpty()) {
        MsgBox(parent.data()).warning(NO_K8S_REGION_MSG, {.title = QStringLiteral("Deploy Workflow")});
        return;
    }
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
