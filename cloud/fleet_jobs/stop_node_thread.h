#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/regions.h"

#include <atomic>

namespace velmora {

// Closes the worker's local tunnels, then stops it, and builds its own result: a success
// without a message, or the failure "Error occurred while stopping Cloud Worker" with the
// error's report. A failure to close the tunnels is logged and the stop is still sent.
class StopNodeThread : public VMRThread {
    Q_OBJECT
public:
    StopNodeThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth, QString instance_id,
                   QString username, const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager *api_manager;
    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString username;

    // Closes the tunnels of the worker through the application state's tunnel manager;
    // logs (and swallows) a missing manager or a failure. Any thread.
    static void close_tunnels(const QString &instance_id);

protected:
    void _run() override;
};

// Closes the worker's local tunnels, terminates it, keeps the result, then pauses
// SLEEP_AFTER_TERMINATE_SEC so that the cloud's listing shows the change.
class TerminateNodeThread : public VMRThread {
    Q_OBJECT
public:
    static constexpr int SLEEP_AFTER_TERMINATE_SEC = 2;

    TerminateNodeThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth,
                        QString instance_id, QString username, std::optional<QString> stop_reason = std::nullopt,
                        const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager *api_manager;
    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString username;
    std::optional<QString> stop_reason;
    // The pause after the request in ms (SLEEP_AFTER_TERMINATE_SEC; tests shorten it).
    static inline std::atomic<int> PAUSE_AFTER_MSEC{SLEEP_AFTER_TERMINATE_SEC * 1000};

protected:
    void _run() override;
};

} // namespace velmora
