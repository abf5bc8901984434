#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/regions.h"

namespace velmora {

// Starts a stopped worker or reboots a running one. The core call raises on every failure,
// so the outcome is the base's: success_msg, or error_msg with the error's report.
class StartNodeThread : public VMRThread {
    Q_OBJECT
public:
    StartNodeThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth, QString instance_id,
                    QString user_name, QString node_name = QString(), bool wait_until_cloud_provider_ready = false,
                    bool reboot = false, const std::optional<QString> &success_msg = std::nullopt,
                    const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager *api_manager;
    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    // Given as user_name; kept for the completion handler.
    QString username;
    QString node_name;
    bool wait_until_cloud_provider_ready = false;
    bool reboot = false;

protected:
    void _run() override;
};

} // namespace velmora
