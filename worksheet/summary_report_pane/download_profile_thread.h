#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"

#include <QString>

#include <optional>

namespace velmoracore {
class APIResponse;
}

namespace velmora {

// Waits on a worker of its own until the Cloud Worker has written a data profile, downloads
// it into the process's private temporary folder and ends that worker again.
class DownloadProfileThread : public VMRThread {
    Q_OBJECT
public:
    // The waiting ends with a time-out only after this many whole seconds.
    static constexpr int TIME_OUT_SECONDS = 7200;
    static inline const QString TIME_OUT_TEXT = QStringLiteral(
        "Profiler timeout. Please consider profiling inside a Jupyter notebook using 'from velmoracore import "
        "Profiler; Profiler.profile(df)'");
    static inline const QString INTERRUPTION_TEXT = QStringLiteral(
        "Interruption requested, quitting to download profiler. Note: Cloud worker profiler will continue "
        "working, consider killing worker by closing worksheet.");

    DownloadProfileThread(QObject *parent, velmoracore::CloudNodePtr node, QString profile_uuid, QString tab_name,
                          const std::optional<QString> &success_msg = std::nullopt,
                          const std::optional<QString> &error_msg = std::nullopt);

    enum class Poll { WAIT, FOUND, TIME_OUT };
    // One polling cycle's decision: a response listing the file (a path ending in its name)
    // with a size above 0 is taken whatever the time; otherwise past the time-out it ends.
    static Poll poll_decision(const velmoracore::APIResponse *response, const QString &profile_file_name,
                              double seconds_passed);

    // The profile folder on the worker: its home, ".velmora", the profile folder.
    static QString node_profile_dir(const velmoracore::CloudNode &node);

    velmoracore::CloudNodePtr node;
    QString profile_uuid;
    QString tab_name;
    std::optional<QString> temp_file;
    // Status requests sent, for tests.
    std::atomic<int> status_requests{0};

protected:
    void _run() override;
};

} // namespace velmora
