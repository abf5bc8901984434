#pragma once

#include <QPointer>
#include <QWidget>

namespace velmora {

// The entry of the workflow deployment: shows the deploy dialog and, when the user confirms,
// starts one deployment.
class DeployWithDialog {
public:
    explicit DeployWithDialog(QWidget *parent);

    // Errors of building the dialog (no Kubernetes region) reach the caller.
    void start();

    QPointer<QWidget> parent;
};

} // namespace velmora
