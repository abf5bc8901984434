#include "modeling/pipeline_rollout/deploy_dialog.h"

#include "app/alerts/msg_box.h"
#include "core/base/uncaught.h"
#include "forms/rollout_form/rollout_form.h"
#include "modeling/pipeline_rollout/deploy_workflow_widget.h"

#include <QDialogButtonBox>

namespace velmora {

DeployDialog::DeployDialog(QWidget *parent) : VMRDialog(parent), ui(std::make_unique<Ui_DeployDialog>())
{
    ui->setupUi(this);
    pipeline_rollout_widget = new DeployWorkflowWidget(this);
    ui->deploy_container_layout->addWidget(pipeline_rollout_widget);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this] { velmoracore::run_ui_guarded([this] { _on_ok(); }); });
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this] { velmoracore::run_ui_guarded([this] { _on_cancel(); }); });
}

DeployDialog::~DeployDialog() = default;

QString DeployDialog::missing_choice() const
{
    const DeployWorkflowWidget &w = *pipeline_rollout_widget;
    if (!w.selected_region())
        return QStringLiteral("Please select a region.");
    if (!w.has_workflow_service())
        return QStringLiteral("Please select a workflow service of the region.");
    if (w.workflow_files_dir().trimmed().isEmpty())
        return QStringLiteral("Please select the folder that holds the workflow files.");
    if (w.workflow_key().trimmed().isEmpty())
        return QStringLiteral("Please enter a workflow key.");
    return QString();
}

void DeployDialog::_on_ok()
{
    const QString missing = missing_choice();
    if (!missing.isEmpty()) {
        alerts->error(missing, {.user_error = true});
        return;
    }
    accept();
}

void DeployDialog::_on_cancel() { reject(); }

} // namespace velmora
