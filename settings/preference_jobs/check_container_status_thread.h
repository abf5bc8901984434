#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/container_helper.h"

namespace velmora {

// Whether the container engine that container__engine names is running.
class CheckContainerStatusThread : public VMRThread {
    Q_OBJECT
public:
    explicit CheckContainerStatusThread(QObject *parent, const std::optional<QString> &success_msg = std::nullopt,
                                        const std::optional<QString> &error_msg = std::nullopt);

    bool container_is_running = false;
    velmoracore::ContainerHelper container_helper;

protected:
    void _run() override;
};

} // namespace velmora
