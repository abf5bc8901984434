#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/regions.h"

namespace velmora {

// Closes the worker's local tunnels, then stops it; any failure fails the task.
class StopNodeThread : public VMRThread {
    Q_OBJECT
public:
    StopNodeThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth, QString instance_id,
                   QString username, const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString username;

protected:
    void _run() override;
};

// Closes the worker's local tunnels, terminates it, then pauses 2 s so the cloud's listing
// shows the change.
class TerminateNodeThread : public VMRThread {
    Q_OBJECT
public:
    TerminateNodeThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth,
                        QString instance_id, QString username, QString stop_reason,
                        const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString username;
    QString stop_reason;
    // The pause after the request (tests shorten it).
    static inline std::atomic<int> PAUSE_AFTER_MSEC{2000};

protected:
    void _run() override;
};

} // namespace velmora
