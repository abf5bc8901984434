#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace velmora {

// The entry of the workflow deployment: shows the deploy dialog and, when the user confirms,
// starts one deployment.
class DeployWithDialog {
public:
    static inline const QString NO_K8S_REGION_MSG =
        QStringLiteral("Workflows deploy to a Kubernetes region, and none is configured.");

    explicit DeployWithDialog(QWidget *parent);

    // Without a Kubernetes region it says so and opens nothing; other errors of building the
    // dialog reach the caller.
    void start();

    QPointer<QWidget> parent;
};

} // namespace velmora
