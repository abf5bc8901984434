#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/regions.h"

namespace velmora {

// Starts a stopped worker or reboots a running one; any error of the request fails the task.
class StartNodeThread : public VMRThread {
    Q_OBJECT
public:
    StartNodeThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth, QString instance_id,
                    QString user_name, QString node_name, bool wait_until_cloud_provider_ready, bool reboot,
                    const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString username;
    QString node_name;
    bool wait_until_cloud_provider_ready = false;
    bool reboot = false;

protected:
    void _run() override;
};

} // namespace velmora
