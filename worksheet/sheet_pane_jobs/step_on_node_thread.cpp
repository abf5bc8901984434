#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"

#include "core/base/timed_lock.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

StepOnNodeThread::StepOnNodeThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                   const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_))
{
}

bool StepOnNodeThread::_run_steps()
{
    bool reset_steps_copy = false;
    velmoracore::StepList step_list_copy;
    QList<quint64> handoffs;
    {
        velmoracore::TimedLockGuard lock(step_lock, 3000);
        if (step_list.isEmpty() && !reset_steps)
            return false;
        reset_steps_copy = reset_steps;
        reset_steps = false;
        step_list_copy = step_list;
        step_list.clear();
        handoffs.swap(pending_handoffs);
    }
    // Only the user's Cancel stops the worker's run: a closed tab's steps still reach the worker.
    velmoracore::OPResult result =
        wsm->run_step_list_on_node(step_list_copy, reset_steps_copy, [this] { return cancel_requested.load(); });
    {
        velmoracore::TimedLockGuard lock(step_lock, 3000);
        for (quint64 id : handoffs)
            handoff_results.insert(id, result.success);
    }
    // A failure is never hidden by a later batch's success, nor a batch's warnings by another's.
    m_warnings << result.warnings;
    if (!m_failed_kept) {
        op_result = result;
        m_failed_kept = !result.success;
    }
    op_result.warnings = m_warnings;
    return true;
}

void StepOnNodeThread::_run()
{
    while (!interruption_was_requested() && !cancel_requested) {
        if (!_run_steps())
            break;
    }
    // What the worker said of the stop is the tab's word.
    stopped = cancel_requested && !op_result.success;
}

} // namespace velmora
