// The step runner of a worksheet tab: where a step list runs, the bookkeeping around it, the
// results per step, the fetch back from the Cloud Worker, and undo/redo over the step list.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "appdefs/app_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane_jobs/get_ws_state_thread.h"
#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"
#include "worksheet/sheet_pane_jobs/step_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

constexpr int STEP_LOCK_TIMEOUT_MSEC = 3000;

QString or_none(const std::optional<QString> &s)
{
    return s ? *s : QStringLiteral("None");
}

} // namespace

void WSTab::_run_step(const velmoracore::Step &step, bool is_undo_redo, const std::optional<QString> &success_msg)
{
    _run_step_list({step}, is_undo_redo, false, true, success_msg);
}

bool WSTab::_is_node_only(const velmoracore::StepList &step_list) const
{
    const auto settings = sampling_settings();
    if (settings && settings->run_steps_only_on_cloud)
        return true;
    if (velmoracore::has_node_only_step(step_list))
        return true;
    // A join whose other side is read on the worker (a worker file, a database, S3) cannot
    // run on the rows here.
    for (const auto &s : step_list) {
        if (s.step_type != velmoracore::StepType::JOIN)
            continue;
        const QVariant conf = s.step_params.value(velmoracore::StepParam::CONN_CONF);
        if (!conf.isValid() || conf.isNull())
            continue;
        try {
            const velmoracore::ConnConfPtr cc = velmoracore::ConnConfFactory::create_or_get(conf);
            if (cc && cc->conn_type != velmoracore::VMRConn::LOCAL_FILE && cc->conn_type != velmoracore::VMRConn::IN_MEMORY)
                return true;
        } catch (const velmoracore::VMRError &) {
            // The run reports a source it cannot read.
        }
    }
    return _has_predict_api_step(step_list) && node != nullptr;
}

bool WSTab::_has_predict_api_step(const velmoracore::StepList &step_list) const
{
    for (const auto &s : step_list)
        if (s.step_type == velmoracore::StepType::PREDICT_API)
            return true;
    return false;
}

void WSTab::_run_step_list(const velmoracore::StepList &step_list, bool is_undo_redo, bool reset_steps,
                           bool trigger_auto_save, const std::optional<QString> &success_msg)
{
    _run_step_request({step_list, is_undo_redo, reset_steps, trigger_auto_save, success_msg, {}});
}

void WSTab::_run_step_list_then(const velmoracore::StepList &step_list, std::function<void(bool)> on_done,
                                std::function<void(bool, velmoracore::Worksheet &)> before_put_back)
{
    _run_step_request({step_list, false, false, true, std::nullopt, std::move(on_done), std::move(before_put_back)});
}

void WSTab::_run_step_request(StepRunRequest request)
{
    const velmoracore::StepList &step_list = request.step_list;
    const bool node_only = !request.local_only && _is_node_only(step_list);
    _shown_step_failures.clear();
    if (node_only && !wsm_ptr->node) {
        notifier().popup_error(
            QStringLiteral("This advanced step can only run on a Cloud Worker.\nPlease start a new Cloud Worker or "
                           "use an existing one to run this step."),
            {.title = QStringLiteral("Cloud Worker only step")});
        if (request.on_done)
            request.on_done(false);
        return;
    }
    // Untrusted code runs nowhere, here or on the worker, unless the user says so.
    if (!_confirm_untrusted_steps(step_list)) {
        notifier().show_status_bar(QStringLiteral("The steps were not run: their code is not trusted"));
        if (request.on_done)
            request.on_done(false);
        return;
    }
    // Two runs never work on one worksheet's data at once: a list handed over while a run
    // goes on (a code tab's apply) waits for that run.
    if (!node_only && _step_run_running) {
        _waiting_step_runs.append(std::move(request));
        return;
    }
    if (!request.is_undo_redo)
        clear_undo_history();
    _note_left_state(request);
    _mark_data_tab_name_changed();
    clear_col_stats_cache();
    // Selection and widths are put back by name after the run; the figures are of the old data.
    save_selected_columns();
    store_column_widths();
    _hide_col_stats();

    if (!node_only) {
        logger().debug(QStringLiteral("Does not have node only step. Running local only"));
        // The task runs on a copy so the grid keeps reading the current frame meanwhile.
        auto *step_thread = new StepThread(main_frame(), *wsm_ptr, step_list, request.reset_steps, request.success_msg);
        step_thread->trigger_auto_save = request.trigger_auto_save;
        step_thread->is_undo_redo = request.is_undo_redo;
        step_thread->follows = request.follows;
        set_ready(false);
        _step_run_running = true;
        _step_run = step_thread;
        _watch_busy_task(step_thread, step_list.size() == 1 ? step_list.first().get_friendly_name()
                                                            : QStringLiteral("%1 steps").arg(step_list.size()));
        // Without auto-disconnect: the handler ignores a closed tab itself.
        std::weak_ptr<Tab> weak = weak_from_this();
        thread_manager->start_thread(
            step_thread,
            [weak, on_done = request.on_done, before_put_back = request.before_put_back](VMRThread *t) {
                auto self = std::static_pointer_cast<WSTab>(weak.lock());
                if (self) {
                    auto *st = static_cast<StepThread *>(t);
                    bool ok = st->success();
                    for (const auto &r : st->op_result_list)
                        ok = ok && r.success;
                    if (before_put_back && st->work_wsm)
                        before_put_back(ok, st->work_wsm->ws);
                    self->_run_step_finished(t);
                    if (on_done && self->state() != TabState::DELETED)
                        on_done(ok);
                    if (!self->_waiting_step_runs.isEmpty() && self->state() != TabState::DELETED)
                        self->_run_step_request(self->_waiting_step_runs.takeFirst());
                    else
                        self->_handle_future_actions();
                }
                WSTab::_release_task(t);
            },
            false);
    }

    if (wsm_ptr->node && !request.local_only) {
        // A list that runs only on the worker ends when the worker's run of it ends.
        std::function<void(bool)> on_node_done = node_only ? request.on_done : std::function<void(bool)>();
        try {
            // As a run here: a list that holds steps, or an undo or redo (the undo of the only step
            // replays none), changes what the file holds; a replay of what the file holds does not.
            const bool changes_file = request.trigger_auto_save && (!step_list.isEmpty() || request.is_undo_redo);
            if (node_only)
                _node_only_steps_unfetched.append(step_list);
            _hand_steps_to_node(step_list, node_only, request.reset_steps, request.success_msg, on_node_done,
                                changes_file);
        } catch (const velmoracore::TimeoutError &e) {
            // The command ends here with a box; nothing of this request reaches the worker.
            alerts->error(QStringLiteral("Could not hand the steps to the Cloud Worker. Please try again."),
                          {.details = e.message()});
            if (on_node_done)
                on_node_done(false);
        }
    }
}

void WSTab::_hand_steps_to_node(const velmoracore::StepList &step_list, bool node_only, bool reset_steps,
                                const std::optional<QString> &success_msg, std::function<void(bool)> on_done,
                                bool trigger_auto_save)
{
    // Handed over trusted: the worker's list bringing these back stays trusted.
    wsm_ptr->note_trusted_code(step_list);
    _keep_predict_api_tokens(step_list);
    logger().debug(QStringLiteral("Has node, syncing step. Has node only step:") +
                   (node_only ? QStringLiteral("True") : QStringLiteral("False")));
    // A task whose body has ended but whose completion has not run yet is never started again
    // (it would be handled, and released, twice): the steps go out with a new task.
    if (!current_step_node_thread || current_step_node_thread->isFinished())
        current_step_node_thread = new StepOnNodeThread(main_frame(), wsm_ptr, success_msg,
                                                        QStringLiteral("Could not run steps on Cloud Worker."));
    auto *task = static_cast<StepOnNodeThread *>(current_step_node_thread.data());
    if (!task->step_lock.tryLock(STEP_LOCK_TIMEOUT_MSEC))
        throw velmoracore::TimeoutError(QStringLiteral("Could not hand the steps to the Cloud Worker task in time"));
    task->has_node_only_step = node_only;
    // A pending reset stays a reset: an ordinary request only adds to it.
    if (reset_steps) {
        task->reset_steps = true;
        task->step_list.clear();
    }
    task->step_list.append(step_list);
    if (trigger_auto_save)
        task->trigger_auto_save = true;
    if (on_done) {
        const quint64 id = ++_next_handoff_id;
        task->pending_handoffs.append(id);
        _node_run_waiters.insert(id, {task, std::move(on_done)});
    }
    task->step_lock.unlock();
    if (!task->isRunning())
        _start_step_node_thread(task, node_only);
}

void WSTab::_start_step_node_thread(StepOnNodeThread *task, bool node_only)
{
    if (node_only)
        set_ready(false);
    // Not running yet: its list is the tab's to read. The worker's run is what takes long; the
    // run here, on the sample, goes along without a bar of its own.
    const qsizetype count = task->step_list.size();
    _watch_busy_task(task, count == 1 ? task->step_list.first().get_friendly_name() : QStringLiteral("%1 steps").arg(count));
    std::weak_ptr<Tab> weak = weak_from_this();
    thread_manager->start_thread(
        task,
        [weak](VMRThread *t) {
            auto self = std::static_pointer_cast<WSTab>(weak.lock());
            if (self)
                self->_run_step_node_finished(t);
            WSTab::_release_task(t);
        },
        false);
}

// The busy bar.

void WSTab::_watch_busy_task(VMRThread *task, const QString &what, bool load)
{
    // With a Cloud Worker, the bar is of the work the worker does and stops on Cancel (a step
    // run here goes along with the worker's).
    const auto *c = dynamic_cast<const CancellableTask *>(task);
    if (wsm_ptr->node && !load && !(c && c->shown_with_worker()))
        return;
    _busy_task = BusyTask{task, what, false, load};
    QTimer::singleShot(int(AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC.load() * 1000), ui->step_run_bar,
                       [this, task = QPointer<VMRThread>(task)] {
                           if (task && _busy_task && _busy_task->task == task && !task->run_returned())
                               _show_busy_bar();
                       });
}

void WSTab::_show_busy_bar()
{
    // A step's name carries a column's name, which may be thousands of colour glyphs: the label
    // and its tip lay out a start of it.
    const QString what = TextBounds::shown(_busy_task->what);
    ui->step_run_label->setText((_busy_task->load ? QStringLiteral("%1 ...") : QStringLiteral("Running %1 ...")).arg(what));
    ui->step_run_label->setToolTip(what);
    ui->step_run_cancel->setEnabled(true);
    ui->step_run_bar->show();
}

void WSTab::_cancel_busy_task()
{
    if (!_busy_task || !_busy_task->task)
        return;
    auto *task = dynamic_cast<CancellableTask *>(_busy_task->task.data());
    if (!task)
        return;
    _busy_task->cancelled = true;
    task->cancel_requested = true;
    // The run here that goes along with the worker's stops with it: the grid then shows what
    // the worker kept.
    if (qobject_cast<StepOnNodeThread *>(_busy_task->task.data()))
        if (auto *here = dynamic_cast<CancellableTask *>(_step_run.data()))
            here->cancel_requested = true;
    ui->step_run_label->setText(QStringLiteral("Stopping ..."));
    ui->step_run_cancel->setEnabled(false);
}

bool WSTab::_end_busy_task(const VMRThread *task)
{
    if (!_busy_task || _busy_task->task != task)
        return false;
    const bool cancelled = _busy_task->cancelled;
    _busy_task.reset();
    ui->step_run_bar->hide();
    return cancelled;
}

bool WSTab::_told_stopped(VMRThread *task, const QString &what, bool cancelled)
{
    const auto *c = dynamic_cast<const CancellableTask *>(task);
    if (!cancelled || !c || !c->stopped)
        return false;
    if (c->stop_said) {
        // The worker's word: it may have finished before the Cancel came.
        notifier().show_status_bar(QStringLiteral("Cancel of %1: %2").arg(TextBounds::shown(what), TextBounds::shown(*c->stop_said)));
        return true;
    }
    notifier().show_status_bar(QStringLiteral("%1 was stopped by Cancel: nothing of it was kept").arg(TextBounds::shown(what)));
    return true;
}

QString WSTab::_kept_steps_text() const
{
    const qsizetype n = wsm_ptr->ws.steps_without_load_step().size();
    const QString as_worker = wsm_ptr->node ? QStringLiteral(", as its Cloud Worker does") : QString();
    if (n == 0)
        return QStringLiteral("the worksheet keeps its data as loaded") + as_worker;
    return QStringLiteral("the worksheet keeps its %1 %2 after the load%3")
        .arg(n)
        .arg(n == 1 ? QStringLiteral("step") : QStringLiteral("steps"), as_worker);
}

QString WSTab::_told_with_kept(const QString &heading, const QString &said) const
{
    return heading + _kept_steps_text() + (said.isEmpty() ? QString() : QStringLiteral("; ") + said);
}

void WSTab::_run_step_finished(VMRThread *t)
{
    if (state() == TabState::DELETED)
        return;
    auto *step_thread = static_cast<StepThread *>(t);
    _step_run_running = false;
    _step_run = nullptr;
    const bool cancelled = _end_busy_task(step_thread);
    // Stopped with the worker's run it went along with: the worker's word is told, and the grid
    // goes back to what the worker kept.
    const bool stopped_along = !cancelled && step_thread->cancel_requested;
    if (step_thread->work_wsm) {
        velmoracore::Worksheet ws = step_thread->work_wsm->ws;
        // Comments written meanwhile (on this thread) are kept.
        ws.activity_log = wsm_ptr->ws.activity_log;
        wsm_ptr->ws = std::move(ws);
        step_thread->work_wsm.reset();
        if (_held_frame_is_files || wsm_ptr->ws.held_part)
            _held_frame_changed();
    }
    set_ready(true);
    // A step that remakes the columns starts their states anew; a reopened worksheet's replay
    // then still shows them as it was saved.
    _reset_col_view_stat_if_needed(step_thread->step_list);
    _put_back_saved_layout();
    _settle_state_layouts();
    _update_tab();
    const bool any_failed = std::any_of(step_thread->op_result_list.cbegin(), step_thread->op_result_list.cend(),
                                        [](const velmoracore::OPResult &r) { return !r.success; });
    if (stopped_along) {
        // Nothing of this run is told: the worker's completion says what it stopped.
    } else if (step_thread->follows) {
        // A replay that puts the grid back after a stop or a failure: its own success is no
        // word of the run the user asked for, which is told again with what the worksheet keeps.
        if (any_failed)
            _display_step_op_result(step_thread->op_result_list);
        notifier().show_status_bar(_told_with_kept(step_thread->follows->first, step_thread->follows->second));
    } else if (cancelled && !any_failed) {
        // The Cancel came after the last step had ended: nothing was stopped.
        notifier().show_status_bar(_told_with_kept(QStringLiteral("Cancel came after the steps had ended: "),
                                                   QStringLiteral("nothing was stopped")));
    } else if (cancelled && std::any_of(step_thread->op_result_list.cbegin(), step_thread->op_result_list.cend(),
                                 [](const velmoracore::OPResult &r) { return !r.success; })) {
        // The user's own Cancel: said on the status line, no failure box. Steps that ended
        // before it are kept.
        QString stopped;
        qsizetype kept = 0;
        for (const auto &r : step_thread->op_result_list) {
            kept += r.success;
            if (!r.success && stopped.isEmpty())
                stopped = or_none(r.msg);
        }
        const qsizetype all = step_thread->op_result_list.size();
        if (step_thread->reset_steps) {
            // A stopped replay keeps none of its list: the worksheet is as it was.
            const auto stop = std::find_if(step_thread->op_result_list.cbegin(), step_thread->op_result_list.cend(),
                                           [](const velmoracore::OPResult &r) {
                                               return !r.success && r.msg && !r.msg->contains(QStringLiteral(" ran again, "));
                                           });
            notifier().show_status_bar(QStringLiteral("Stopped by Cancel: the worksheet keeps its steps as they were; ") +
                                       (stop != step_thread->op_result_list.cend() ? or_none(stop->msg) : stopped));
        } else {
            notifier().show_status_bar(all == 1 ? _told_with_kept(QStringLiteral("Stopped by Cancel: "), stopped)
                                                : QStringLiteral("Stopped by Cancel: %1 of %2 steps ran and are kept; %3")
                                                      .arg(kept)
                                                      .arg(all)
                                                      .arg(stopped));
        }
    } else {
        _display_step_op_result(step_thread->op_result_list);
    }
    // An undo of the only step replays no step, and still changes the worksheet; a list whose
    // every step was refused changes nothing.
    bool changed = step_thread->is_undo_redo || step_thread->reset_steps;
    for (const auto &r : step_thread->op_result_list)
        changed = changed || r.success;
    ws_changed(step_thread->trigger_auto_save && (!step_thread->step_list.isEmpty() || step_thread->is_undo_redo) &&
               changed);
}

void WSTab::_run_step_node_finished(VMRThread *t)
{
    auto *task = static_cast<StepOnNodeThread *>(t);
    if (current_step_node_thread == task)
        current_step_node_thread = nullptr;
    if (state() == TabState::DELETED)
        return;
    // Steps handed in after the task's final pass go out with a new task.
    velmoracore::StepList late;
    bool late_reset = false;
    bool late_node_only = false;
    bool auto_save = true;
    QList<quint64> late_handoffs;
    QHash<quint64, bool> outcomes;
    if (task->step_lock.tryLock(STEP_LOCK_TIMEOUT_MSEC)) {
        late = task->step_list;
        late_reset = task->reset_steps;
        late_node_only = task->has_node_only_step;
        auto_save = task->trigger_auto_save;
        task->step_list.clear();
        task->reset_steps = false;
        late_handoffs.swap(task->pending_handoffs);
        outcomes = task->handoff_results;
        task->step_lock.unlock();
    }
    const bool cancelled = _end_busy_task(task) && task->stopped;
    const QString said = TextBounds::shown(or_none(task->op_result.msg));
    const QString cancel_said = QStringLiteral("Stopped by Cancel: ") + said;
    if (cancelled) {
        // The user's own Cancel: what the worker said it stopped, on the status line. The grid
        // goes back to what the worker holds; the lists handed in since were made on the run
        // that was stopped, and go nowhere.
        late.clear();
        late_reset = false;
        notifier().show_status_bar(cancel_said);
    }
    const bool offline = !task->success() && task->op_result.error_code == velmoracore::WorksheetManager::NODE_OFFLINE;
    const bool told = offline || (!task->success() && task->op_result.msg &&
                                  _step_failures_already_shown({*task->op_result.msg}));
    if (!cancelled)
        notifier().notify_thread_result(task, {.force_status_bar = told});
    // A stopped worker-only run kept there the steps that ended before the Cancel: the grid
    // shows what the worker holds once its run is over (the state is asked until the worker
    // is no longer busy), never a list made up here.
    const bool fetch = task->has_node_only_step && (task->success() || cancelled);
    if (!task->success()) {
        set_ready(true);
        // No frame of this run comes back to take the layout.
        if (!fetch && task->has_node_only_step) {
            _saved_layout.reset();
            _left_state.reset();
        }
        // The grid and the worker agree: steps that did not run there are taken back here. The
        // put-back's end tells again what became of this run, which its own success would hide.
        if (!task->has_node_only_step)
            _put_grid_back_to_node_steps(std::pair{cancelled ? QStringLiteral("Stopped by Cancel: ")
                                                             : QStringLiteral("The steps did not run on the Cloud Worker: "),
                                                   said});
        else if (!fetch && late.isEmpty())
            _node_only_steps_unfetched.clear();
        if (offline)
            _tell_offline_once(task->op_result.details.value_or(QString()));
    }
    if (fetch) {
        logger().debug(QStringLiteral("Has node only step, checking ws state to sync df"));
        auto *state_thread = new GetWSStateThread(main_frame(), wsm_ptr, true, task->has_node_only_step, true,
                                                  std::nullopt,
                                                  QStringLiteral("Could not get worksheet state from Cloud Worker"));
        state_thread->auto_save_when_fetched = auto_save;
        if (cancelled) {
            // Told once the rows are in, with what the worker kept.
            state_thread->fetched_msg = said;
            state_thread->changed_only = true;
        }
        set_ready(false);
        thread_manager->start_thread(state_thread, [this](VMRThread *s) { _get_ws_state_finished(s); });
    }
    StepOnNodeThread *next = nullptr;
    if (!late.isEmpty() || late_reset) {
        next = new StepOnNodeThread(main_frame(), wsm_ptr, task->success_msg,
                                    QStringLiteral("Could not run steps on Cloud Worker."));
        next->step_list = late;
        next->reset_steps = late_reset;
        next->has_node_only_step = late_node_only;
        // The late lists' own wish is not told apart from this task's.
        next->trigger_auto_save = auto_save;
        next->pending_handoffs = late_handoffs;
        current_step_node_thread = next;
        _start_step_node_thread(next, late_node_only);
    }
    _report_node_run_outcomes(task, outcomes, late_handoffs, next);
}

void WSTab::_report_node_run_outcomes(const StepOnNodeThread *task, const QHash<quint64, bool> &outcomes,
                                      const QList<quint64> &moved, const StepOnNodeThread *next)
{
    QList<std::pair<std::function<void(bool)>, bool>> calls;
    for (auto it = _node_run_waiters.begin(); it != _node_run_waiters.end();) {
        if (it->task != task) {
            ++it;
        } else if (next && moved.contains(it.key())) {
            it->task = next;
            ++it;
        } else {
            // Its outcome; one the task took but could not send is a failure.
            calls.append({std::move(it->on_done), outcomes.value(it.key(), false)});
            it = _node_run_waiters.erase(it);
        }
    }
    // Called after the bookkeeping: a waiter may hand steps over again.
    for (auto &[on_done, ok] : calls)
        if (on_done && state() != TabState::DELETED)
            on_done(ok);
}

bool WSTab::_step_failures_already_shown(const QStringList &failures)
{
    bool all_shown = !failures.isEmpty();
    for (const QString &f : failures)
        if (!_shown_step_failures.contains(f)) {
            all_shown = false;
            _shown_step_failures.append(f);
        }
    return all_shown;
}

void WSTab::_display_step_op_result(QList<velmoracore::OPResult> &op_result_list)
{
    QStringList failures;
    for (const auto &r : op_result_list)
        if (!r.success)
            failures << or_none(r.msg);
    const bool told = _step_failures_already_shown(failures);
    if (op_result_list.size() == 1) {
        notifier().notify_op_result(op_result_list.first(), {.force_status_bar = told,
                                                             .log_errors = true,
                                                             .log_context = QStringLiteral("Run steps")});
        return;
    }
    QString details;
    QString log_text;
    for (const auto &r : op_result_list) {
        if (r.success)
            continue;
        details += QStringLiteral("- ") + or_none(r.msg) + QStringLiteral("\n");
        log_text += or_none(r.msg) + QStringLiteral("\n") + or_none(r.details) + QStringLiteral("\n\n");
    }
    if (!details.isEmpty() && told) {
        notifier().show_status_bar(QStringLiteral("Some of the steps failed"));
        logger().warning(QStringLiteral("Step(s) failed: ") + log_text);
    } else if (!details.isEmpty()) {
        notifier().popup_error(QStringLiteral("Some of the steps failed. \n\nPlease see details below, or check "
                                              "activity log for additional info."),
                               {.details = details});
        logger().warning(QStringLiteral("Step(s) failed: ") + log_text);
    } else {
        notifier().show_status_bar(QStringLiteral("Steps completed successfully"));
    }
    // What each step changed or could not keep exactly, named by its step.
    QStringList warnings;
    for (const auto &r : op_result_list)
        for (const QString &w : r.warnings)
            warnings << QStringLiteral("%1: %2").arg(or_none(r.msg), w);
    notifier().show_status_bar_warnings(warnings);
}

void WSTab::_reset_col_view_stat_if_needed(const velmoracore::StepList &step_list)
{
    using velmoracore::StepType;
    for (const auto &s : step_list) {
        switch (s.step_type) {
        case StepType::GROUP_BY:
        case StepType::TIME_SAMPLE:
        case StepType::RUN_CODE:
        case StepType::RUN_SNIPPET:
        case StepType::RUN_SQL:
            wsm_ptr->reset_col_view_stat_list();
            return;
        default:
            break;
        }
    }
}

// The fetch back from the Cloud Worker.

void WSTab::_get_ws_state_finished(VMRThread *t)
{
    auto *state_thread = static_cast<GetWSStateThread *>(t);
    // After a Cancel the worksheet changed only if the worker kept some of the stopped run.
    if (state_thread->changed_only && state_thread->step_list && *state_thread->step_list == wsm_ptr->ws.step_list)
        state_thread->auto_save_when_fetched = false;
    // The worker's steps go in here, where the grid reads them.
    state_thread->publish();
    // After a stop, the word told once the rows are in says what the worker kept of it.
    if (state_thread->changed_only && state_thread->fetched_msg && state_thread->success())
        state_thread->fetched_msg = _told_with_kept(QStringLiteral("Stopped by Cancel: "), *state_thread->fetched_msg);
    _restore_predict_api_tokens();
    QString heading = QStringLiteral("Cloud Worker had the below issues.");
    if (state_thread->success()) {
        logger().debug(QStringLiteral("Cloud Worker ws is ready"));
        if (state_thread->refresh_df_when_ready) {
            logger().debug(QStringLiteral("Refreshing df as requested"));
            const bool node_only = state_thread->prev_req_had_node_only_step.value_or(false);
            _start_get_df_thread(node_only,
                                 state_thread->fetched_msg ? state_thread->fetched_msg
                                 : node_only               ? QStringLiteral("Completed running task on Cloud Worker")
                                                           : QString(),
                                 state_thread->auto_save_when_fetched);
        } else {
            set_ready(true);
            _saved_layout.reset();
            if (state_thread->async_op_issue_list.isEmpty())
                notifier().notify_thread_result(state_thread, {.force_popup = true});
            else
                heading = QStringLiteral("Cloud Worker had the below issues during data export operation:");
        }
    } else {
        set_ready(true);
        _saved_layout.reset();
        notifier().notify_thread_result(state_thread);
    }
    if (!state_thread->async_op_issue_list.isEmpty())
        notifier().notify_op_result_list(state_thread->async_op_issue_list,
                                         {.force_popup = true, .intro_msg = heading});
}

void WSTab::_start_get_df_thread(bool prev_req_had_node_only_step, const std::optional<QString> &success_msg,
                                 bool auto_save)
{
    std::optional<qint64> sample_size;
    std::optional<QString> method;
    if (const auto settings = sampling_settings()) {
        if (settings->sample_size_app)
            sample_size = qint64(*settings->sample_size_app);
        method = settings->sampling_technique;
    }
    auto *df_thread = new GetDFThread(main_frame(), wsm_ptr, prev_req_had_node_only_step, sample_size, method,
                                      success_msg, QStringLiteral("Could not load data frame from Cloud Worker"));
    df_thread->auto_save = auto_save;
    thread_manager->start_thread(df_thread, [this](VMRThread *d) { _get_df_finished(d); });
}

void WSTab::_get_df_finished(VMRThread *t)
{
    auto *df_thread = static_cast<GetDFThread *>(t);
    set_ready(true);
    notifier().end_status_bar(RELOAD_BUSY_LINE);
    notifier().notify_thread_result(df_thread, {.force_status_bar = true});
    if (!df_thread->success()) {
        _saved_layout.reset();
        _left_state.reset();
        return;
    }
    // The new rows replace the frame here, on the thread the grid reads it on.
    df_thread->publish();
    // The new frame's list keeps the columns' places and hidden flags, as a run here does,
    // unless a step of the run remade the columns; set before the refresh so the grid is built
    // over a list that matches the new frame.
    if (df_thread->prev_req_had_node_only_step.value_or(false)) {
        _reset_col_view_stat_if_needed(_node_only_steps_unfetched);
        _node_only_steps_unfetched.clear();
    }
    // A reopened worksheet's replay there ends here: its columns as it was saved.
    _put_back_saved_layout();
    _settle_state_layouts();
    if (_held_frame_is_files || wsm_ptr->ws.held_part)
        _held_frame_changed();
    _update_tab();
    wsm_ptr->add_sys_log_success(QStringLiteral("Finished running step on Cloud Worker"));
    ws_changed(df_thread->auto_save);
}

// Undo and redo: the step list is the history.

void WSTab::clear_undo_history()
{
    undo_step_list.clear();
    redo_layouts.clear();
}

namespace {

// A layout as a state keeps it: places, hidden flags, names and widths; the selection is the
// grid's of the moment.
QList<velmoracore::ColViewStat> kept_layout(QList<velmoracore::ColViewStat> list)
{
    for (auto &s : list) {
        s.is_selected = false;
        s.select_order = -1;
    }
    return list;
}

} // namespace

void WSTab::_note_left_state(const StepRunRequest &request)
{
    store_column_widths();
    _left_state = LeftState{wsm_ptr->ws.step_list, kept_layout(wsm_ptr->ws.col_view_stat_list), request.layout_after};
}

void WSTab::_settle_state_layouts()
{
    if (!_left_state)
        return;
    const LeftState left = std::move(*_left_state);
    _left_state.reset();
    auto &ws = wsm_ptr->ws;
    const velmoracore::StepList &before = left.steps;
    const velmoracore::StepList &now = ws.step_list;
    qsizetype common = 0;
    while (common < before.size() && common < now.size() && before[common] == now[common])
        ++common;
    // The same steps (a replay, or a run whose every step was refused): the same state.
    if (common == before.size() && common == now.size())
        return;
    QList<QList<velmoracore::ColViewStat>> layouts = ws.state_layouts;
    if (!before.isEmpty()) {
        if (layouts.size() < before.size())
            layouts.resize(before.size());
        layouts[before.size() - 1] = left.layout;
    }
    // A redo brings its own; a state that is an earlier one of the steps left (an undo, or
    // steps taken off the end) is shown as it was last.
    std::optional<QList<velmoracore::ColViewStat>> back = left.layout_after;
    if (!back && !now.isEmpty() && now.size() <= common && !layouts.value(now.size() - 1).isEmpty())
        back = layouts[now.size() - 1];
    // Kept: the states before the new one whose steps it still begins with.
    layouts.resize(std::min<qsizetype>(common, std::max<qsizetype>(0, now.size() - 1)));
    ws.state_layouts = std::move(layouts);
    if (back)
        ws.col_view_stat_list = velmoracore::rebuild_col_view_stats(*back, ws.df.columns());
}

void WSTab::on_undo()
{
    if (!_ws_ready_check())
        return;
    const velmoracore::StepList &steps = wsm_ptr->ws.step_list;
    if (steps.isEmpty()) {
        alerts->error(QStringLiteral("No Steps found to undo."));
        return;
    }
    if (steps.size() == 1 && velmoracore::is_load_step(steps.first().step_type)) {
        alerts->error(QStringLiteral("Cannot undo first data loading step."), {.user_error = true});
        return;
    }
    velmoracore::StepList replay;
    for (qsizetype i = 0; i + 1 < steps.size(); ++i)
        if (!velmoracore::is_load_step(steps[i].step_type))
            replay.append(steps[i]);
    store_column_widths();
    // Kept in step with the undone steps; a list set otherwise starts the layouts anew.
    if (redo_layouts.size() != undo_step_list.size())
        redo_layouts = QList<QList<velmoracore::ColViewStat>>(undo_step_list.size());
    const velmoracore::Step undone = steps.last();
    const qsizetype had = steps.size();
    undo_step_list.append(undone);
    redo_layouts.append(kept_layout(wsm_ptr->ws.col_view_stat_list));
    wsm_ptr->add_sys_log_success(QStringLiteral("Undo step requested, applying all steps from start"));
    StepRunRequest request{replay, true, true, true, std::nullopt, {}, {}};
    std::weak_ptr<Tab> weak = weak_from_this();
    request.on_done = [weak, undone, had](bool ok) {
        auto self = std::static_pointer_cast<WSTab>(weak.lock());
        if (ok || !self)
            return;
        // A stopped undo leaves its step in the list: it is no step to redo.
        const velmoracore::StepList &now = self->wsm_ptr->ws.step_list;
        if (now.size() == had && now.last() == undone && !self->undo_step_list.isEmpty() && self->undo_step_list.last() == undone) {
            self->undo_step_list.removeLast();
            if (self->redo_layouts.size() > self->undo_step_list.size())
                self->redo_layouts.removeLast();
        }
    };
    _run_step_request(std::move(request));
}

void WSTab::on_redo()
{
    if (!_ws_ready_check())
        return;
    if (undo_step_list.isEmpty()) {
        alerts->error(QStringLiteral("No Steps found to redo."), {.user_error = true});
        return;
    }
    std::optional<QList<velmoracore::ColViewStat>> layout;
    if (redo_layouts.size() == undo_step_list.size() && !redo_layouts.last().isEmpty())
        layout = redo_layouts.last();
    if (redo_layouts.size() == undo_step_list.size())
        redo_layouts.removeLast();
    const velmoracore::Step step = undo_step_list.takeLast();
    wsm_ptr->add_sys_log_success(QStringLiteral("Redo step requested"));
    StepRunRequest request{{step}, true, false, true, std::nullopt, {}, {}};
    request.layout_after = std::move(layout);
    _run_step_request(std::move(request));
}

// Step-list queries.

std::optional<velmoracore::StepList> WSTab::_get_existing_steps() const
{
    const velmoracore::StepList &steps = wsm_ptr->ws.step_list;
    if (steps.size() < 2 || steps.first().step_type != velmoracore::StepType::LOAD)
        return std::nullopt;
    return steps.mid(1);
}

std::optional<QString> WSTab::_get_time_frequency_from_steps(const QString &time_col_name) const
{
    using velmoracore::StepParam;
    for (const auto &s : wsm_ptr->ws.step_list) {
        if (s.step_type != velmoracore::StepType::TIME_SAMPLE)
            continue;
        if (s.step_params.contains(StepParam::TIME_SAMPLE_DATE_COL) &&
            s.step_params.contains(StepParam::TIME_SAMPLE_FREQUENCY) &&
            s.step_params.value(StepParam::TIME_SAMPLE_DATE_COL).toString() == time_col_name)
            return s.step_params.value(StepParam::TIME_SAMPLE_FREQUENCY).toString();
    }
    return std::nullopt;
}

} // namespace velmora
