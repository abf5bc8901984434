#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/net/k8s_console_client.h"

#include <QList>

#include <memory>

namespace velmora {

// Asks a Kubernetes region's console for the experiment services it offers.
class GetExperimentServicesThread : public VMRThread {
    Q_OBJECT
public:
    GetExperimentServicesThread(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region,
                                const std::optional<QString> &success_msg = std::nullopt,
                                const std::optional<QString> &error_msg = std::nullopt,
                                std::optional<bool> verbose_logging = std::nullopt);

    std::shared_ptr<velmoracore::K8sRegion> region;
    // Made on the thread that builds the task.
    velmoracore::K8sConsoleClient client;
    // None until the body has run; kept as the console gave it, also on a failure.
    std::optional<QList<velmoracore::ExperimentService>> experiment_services;

protected:
    void _run() override;
};

} // namespace velmora
