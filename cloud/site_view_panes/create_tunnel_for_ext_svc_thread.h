#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"

#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace velmora {

// Gets or starts a Cloud Worker's service and a local tunnel to it, through the process-wide
// tunnel manager, off the UI thread. The tunnel belongs to the manager and outlives the tab.
class CreateTunnelForExtSvcThread : public VMRThread {
    Q_OBJECT
public:
    CreateTunnelForExtSvcThread(QObject *parent, const QString &svc_name, velmoracore::CloudNodePtr node,
                                std::optional<QStringList> additional_start_args = std::nullopt,
                                const std::optional<QString> &success_msg = std::nullopt,
                                const std::optional<QString> &error_msg = std::nullopt);

    const QString svc_name;
    const velmoracore::CloudNodePtr node;
    std::optional<QStringList> additional_start_args;
    // Set by the task body.
    std::optional<int> local_port;
    std::optional<QVariantMap> options;

protected:
    void _run() override;
};

} // namespace velmora
