#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/regions.h"

namespace velmora {

// Follows a new or restarted worker until it answers. Ending without a ready worker is a
// failure ("Cloud Worker did not get ready, please try again later: " and the name); a local
// worker stopped while it was followed ends the wait at once ("Cloud Worker was stopped
// before it was ready: " and the name, stopped_before_ready set).
class WaitNodeUntilReadyThread : public VMRThread {
    Q_OBJECT
public:
    struct Args {
        velmoracore::CloudRegionPtr region;
        velmoracore::CloudAuthPtr cloud_auth;
        QString instance_id;
        QString username;
        QString node_name;
        std::optional<int> initial_wait_secs;
        bool wait_until_cloud_provider_ready = false;
        std::optional<QString> success_msg;
        std::optional<QString> error_msg;
    };
    WaitNodeUntilReadyThread(QObject *parent, Args args);

    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString username;
    QString node_name;
    std::optional<int> initial_wait_secs;
    bool wait_until_cloud_provider_ready = false;
    bool ready = false;
    bool stopped_before_ready = false;
    velmoracore::APIManager *api_manager;

protected:
    void _run() override;
};

} // namespace velmora
