#pragma once

#include "app/job_base/vmr_thread.h"

namespace velmora {

// Waits AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC seconds and ends as success; its completion
// decides whether a busy notice is due. The wait ends early when the task is asked to stop.
class BusyNotificationThread : public VMRThread {
    Q_OBJECT
public:
    BusyNotificationThread(QObject *parent, const std::optional<QString> &success_msg,
                           const std::optional<QString> &error_msg = std::nullopt);
    // The wait; tests shorten it.
    double sleep_sec;

protected:
    void _run() override;
};

} // namespace velmora
