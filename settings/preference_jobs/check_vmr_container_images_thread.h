#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/container_helper.h"

#include <QStringList>

#include <optional>

namespace velmora {

// The worker image versions the local container engine holds.
class CheckVmrContainerImagesThread : public VMRThread {
    Q_OBJECT
public:
    explicit CheckVmrContainerImagesThread(QObject *parent, const std::optional<QString> &success_msg = std::nullopt,
                                           const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::ContainerHelper container_helper;
    std::optional<QStringList> image_versions;

protected:
    void _run() override;
};

} // namespace velmora
