#pragma once

#include "app/common_visuals/vmr_dialog.h"

#include <memory>

class Ui_DeployDialog;

namespace velmora {

class DeployWorkflowWidget;

// The workflow deploy dialog: the deployment widget above OK and Cancel. OK accepts only when
// a region, one of its workflow services, a folder and a workflow key are chosen.
class DeployDialog : public VMRDialog {
    Q_OBJECT
public:
    // What the widget's construction throws reaches the caller.
    explicit DeployDialog(QWidget *parent);
    ~DeployDialog() override;

    std::unique_ptr<Ui_DeployDialog> ui;
    DeployWorkflowWidget *pipeline_rollout_widget = nullptr;

    // The first missing choice, as the user is told it; empty when all are there.
    QString missing_choice() const;

    void _on_ok();
    void _on_cancel();
};

} // namespace velmora
