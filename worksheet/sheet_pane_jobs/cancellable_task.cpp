/*
 * Lets a running task be stopped from a flag or a thread interruption: the token is polled by the
 * work, and run_until_stopped turns the resulting stop exception into a failed result.
 */
#include "worksheet/sheet_pane_jobs/cancellable_task.h"

#include "app/job_base/vmr_thread.h"
#include "core/base/atomic_file.h"
#include "core/data/step_stop.h"

#include <memory>
#include <mutex>

namespace velmora {

namespace {

std::mutex hook_mutex;
std::shared_ptr<const std::function<void(const std::atomic<bool> &)>> look_hook;

} // namespace

CancellableTask::~CancellableTask() = default;

velmoracore::StopToken CancellableTask::stop_token(const VMRThread &task) const
{
    // The token holds references to this object and the task, so it must not outlive either.
    return [this, &task] {
        std::shared_ptr<const std::function<void(const std::atomic<bool> &)>> hook;
        {
            const std::lock_guard<std::mutex> lock(hook_mutex);
            // Copying the pointer under the lock lets the hook run unlocked and keeps it alive if
            // set_look_hook replaces it meanwhile.
            hook = look_hook;
        }
        if (hook)
            (*hook)(cancel_requested);
        return cancel_requested.load() || task.interruption_was_requested();
    };
}

void CancellableTask::set_look_hook(std::function<void(const std::atomic<bool> &cancel)> hook)
{
    const std::lock_guard<std::mutex> lock(hook_mutex);
    look_hook = hook ? std::make_shared<const std::function<void(const std::atomic<bool> &)>>(std::move(hook)) : nullptr;
}

void CancellableTask::run_until_stopped(velmoracore::OPResult &result, const std::function<void()> &body)
{
    try {
        body();
        return;
    } catch (const velmoracore::StepStopped &) {
    } catch (const velmoracore::WriteCancelled &) {
    }
    // Only the two stop exceptions get here; others pass through to the caller.
    stopped = true;
    result = velmoracore::OPResult::fail(QStringLiteral("The task was stopped: nothing of it was kept"), std::nullopt, true);
}

} // namespace velmora
