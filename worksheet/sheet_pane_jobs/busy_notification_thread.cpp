/*
 * Sleeps in slices of at most 50 ms, so that a stop request is noticed soon, and reports success
 * however the wait ended.
 */
#include "worksheet/sheet_pane_jobs/busy_notification_thread.h"

#include "appdefs/app_def.h"

#include <QDeadlineTimer>

namespace velmora {

BusyNotificationThread::BusyNotificationThread(QObject *parent, const std::optional<QString> &success_msg,
                                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), sleep_sec(AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC.load())
{
}

void BusyNotificationThread::_run()
{
    QDeadlineTimer deadline(qint64(sleep_sec * 1000.0));
    // With 20 ms left the slice is 20 ms; the lower bound of 1 avoids a zero-length sleep.
    while (!deadline.hasExpired() && !interruption_was_requested())
        QThread::msleep(std::min<qint64>(50, std::max<qint64>(1, deadline.remainingTime())));
    op_result = velmoracore::OPResult({.success = true});
}

} // namespace velmora
