#pragma once

#include "core/cloud/cloud_conf.h"

#include "app/job_base/vmr_thread.h"
#include "core/cloud/regions.h"

#include <QDateTime>

#include <optional>

namespace velmora {

// Fetches one region's worker list through the core cloud manager, off the UI thread.
class RefreshNodesThread : public VMRThread {
    Q_OBJECT
public:
    // An AWS region without AWS credentials is refused (ValueError): no task is made.
    RefreshNodesThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth = nullptr,
                       QString username = QString(), std::optional<QDateTime> auto_refresh_until = std::nullopt,
                       int initial_sleep = 0, bool pop_up_error = true, const std::optional<QString> &success_msg = std::nullopt,
                       const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    // The account's credentials (AWS regions: the default configuration's).
    velmoracore::CloudAuthPtr cloud_auth;
    QString username;
    std::optional<QDateTime> auto_refresh_until;
    // Whole seconds the task waits before fetching.
    int initial_sleep = 0;
    bool pop_up_error = true;

protected:
    void _run() override;
};

} // namespace velmora
