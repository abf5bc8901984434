// The worksheet's link to its Cloud Worker: the heartbeat cycle with its offline and online
// notices and the pause during long worker tasks.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane_jobs/node_heart_beat_thread.h"

#include <QMainWindow>
#include <QMessageBox>

#include <algorithm>
#include <QTimer>

namespace velmora {

// Keeps a worksheet in touch with its Cloud Worker through a cycle that renews itself: a start
// launches a background beat, the completion handler judges the result and arms a single-shot
// timer, and the timer starts the next beat. The failure count and the warned flag carry over
// between beats and decide whether the user sees a dialog, a status bar line or the back-online
// note. While keep_heart_beat_on is false the timer goes on ticking without beats, so setting the
// flag again is enough to resume. A missing node or a deleted tab ends the cycle, because both
// return before the timer is armed.
void WSTab::_start_node_heart_beat_thread()
{
    if (!node)
        return;
    // A pause must still go through the completion handler: the null thread skips the result
    // handling but arms the timer again. Returning here instead would end the cycle for good.
    if (!keep_heart_beat_on) {
        _heart_beat_thread_finished(nullptr);
        return;
    }
    auto *task = new NodeHeartBeatThread(main_frame(), wsm_ptr);
    // Without auto-disconnect: a closed tab's completion ends the cycle itself.
    std::weak_ptr<Tab> weak = weak_from_this();
    thread_manager->start_thread(
        task,
        [weak](VMRThread *t) {
            // Released before the tab is looked up, so the task is let go even when the tab no
            // longer exists.
            WSTab::_release_task(t);
            if (auto self = std::static_pointer_cast<WSTab>(weak.lock()))
                self->_heart_beat_thread_finished(t);
        },
        false);
}

void WSTab::_heart_beat_thread_finished(VMRThread *node_heart_beat_thread)
{
    if (state() == TabState::DELETED)
        return;
    if (node_heart_beat_thread) {
        try {
            auto *beat = static_cast<NodeHeartBeatThread *>(node_heart_beat_thread);
            if (node_heart_beat_thread->success()) {
                if (beat->reconnected && !heart_beat_warned_user)
                    notifier().show_status_bar(tab_name() + QStringLiteral(" worksheet reconnected to its Cloud Worker"));
                if (heart_beat_warned_user) {
                    // The count includes the failures before the warning, so the time runs from
                    // the first missed beat. Were the interval 30 seconds, 5 failures would give 5
                    // * 30 / 60 = 2.5 minutes.
                    const double minutes = heart_beat_concurrent_failures * double(WS_NODE_HEARTBEAT_SEC) / 60.0;
                    alerts->information(tab_name() + QStringLiteral(" worksheet is back online after ") +
                                            QString::number(minutes, 'f', 1) +
                                            QStringLiteral(" minutes of staying offline."),
                                        {.title = QStringLiteral("Working online")});
                    heart_beat_warned_user = false;
                }
                heart_beat_concurrent_failures = 0;
            } else {
                // Failures below the threshold stay silent, and one success sets the count back to
                // zero, so only an unbroken run of failures leads to the warning.
                ++heart_beat_concurrent_failures;
                if (heart_beat_concurrent_failures >= WS_NODE_HEARTBEAT_WARN_AFTER_FAILURE_COUNT)
                    _tell_offline_once(node_heart_beat_thread->op_result.msg.value_or(QString()));
            }
        } catch (...) {
            // The error stops here so that control still reaches the timer below; one badly
            // handled result does not end the heartbeat.
            logger().error(QStringLiteral("Heart beat process error\n") +
                           velmoracore::Err::describe(std::current_exception()));
            notifier().show_status_bar(
                QStringLiteral("Could not process cloud worker heartbeat. Please consider restarting your app"));
        }
    }
    // One timer per tab: the tab's context owns it, so it goes with the tab.
    if (!heart_beat_timer) {
        heart_beat_timer = new QTimer(context());
        heart_beat_timer->setSingleShot(true);
        std::weak_ptr<Tab> weak = weak_from_this();
        // The weak pointer keeps the timer from prolonging the tab's life. Exceptions are caught
        // inside the slot because they must not pass into Qt's event loop.
        QObject::connect(heart_beat_timer, &QTimer::timeout, context(), [weak]() {
            auto self = std::static_pointer_cast<WSTab>(weak.lock());
            if (!self)
                return;
            try {
                if (self->keep_heart_beat_on)
                    self->_start_node_heart_beat_thread();
                else
                    self->_heart_beat_thread_finished(nullptr);
            } catch (...) {
                velmoracore::report_uncaught_ui_error(std::current_exception());
            }
        });
    }
    // Counted from the end of a beat, not its start. Starting a running timer restarts it, so at
    // most one tick is pending.
    heart_beat_timer->start(WS_NODE_HEARTBEAT_SEC * 1000);
}

void WSTab::_tell_offline_once(const QString &reason)
{
    if (heart_beat_warned_user) {
        notifier().show_status_bar(tab_name() + QStringLiteral(" worksheet is offline: its Cloud Worker cannot be reached"));
        return;
    }
    // Set before the dialog opens, so later failures, including one of the retried beat, take the
    // status bar branch above instead of asking again.
    heart_beat_warned_user = true;
    // Counted from here: the "back online" note tells how long the worksheet was offline.
    heart_beat_concurrent_failures = std::max(heart_beat_concurrent_failures, 1);
    const auto answer = alerts->question(
        tab_name() + QStringLiteral(" worksheet cannot connect to its Cloud Worker.\n\nSteps are not run on the Cloud "
                                    "Worker and some advanced functionality will not be available until the worksheet "
                                    "is back online. It reconnects by itself once the Cloud Worker answers.\n\n"
                                    "Reconnect now?"),
        {.details = reason.isEmpty() ? std::nullopt : std::optional<QString>(reason),
         .title = QStringLiteral("Working offline"),
         .buttons = QMessageBox::StandardButtons(QMessageBox::Retry | QMessageBox::Cancel),
         .default_button = QMessageBox::Retry});
    // The state is read again because the tab can be closed while the question is open.
    if (answer != QMessageBox::Retry || state() == TabState::DELETED)
        return;
    // A beat now (the timer's next one is put off): it makes the connection again.
    if (heart_beat_timer)
        heart_beat_timer->stop();
    keep_heart_beat_on = true;
    _start_node_heart_beat_thread();
}

void WSTab::_put_grid_back_to_node_steps(const std::optional<std::pair<QString, QString>> &follows)
{
    if (!wsm_ptr || !wsm_ptr->node || state() == TabState::DELETED)
        return;
    StepRunRequest request;
    request.step_list = wsm_ptr->node_step_list();
    request.reset_steps = true;
    request.local_only = true;
    request.success_msg = QStringLiteral("The worksheet shows what its Cloud Worker holds");
    request.follows = follows;
    _run_step_request(std::move(request));
}

// Only the flag changes: a beat already under way still finishes and its result still counts.
void WSTab::_starting_long_running_node_task() { keep_heart_beat_on = false; }

void WSTab::_long_running_node_task_finished() { keep_heart_beat_on = true; }

void WSTab::_start_refresh_node_memory_stat_thread()
{
    if (wsm_ptr && wsm_ptr->node)
        fleet_control->refresh_node_system_stat(wsm_ptr->node);
}

bool WSTab::_is_cloud_active() const
{
    try {
        return fleet_control->get_default_cloud_conf() != nullptr;
    } catch (...) {
        // A failed lookup is logged and gives the same answer as having no default configuration,
        // so callers need not handle an exception.
        logger().warning(QStringLiteral("Could not get default cloud conf\n") +
                         velmoracore::Err::describe(std::current_exception()));
        return false;
    }
}

} // namespace velmora
