#pragma once

#include "core/base/op_result.h"
#include "core/data/code/python_runtime.h"

#include <QString>

#include <atomic>
#include <functional>
#include <optional>

namespace velmora {

class VMRThread;

// A task on a tab's own data that the tab's busy bar can stop. Its Cancel is no interruption:
// the completion still runs (an interrupted task's is dropped), so the tab can say what the stop
// kept. The engine's passes ask stop_token; a pass that saw it throws, and the body ends as
// stopped through run_until_stopped.
class CancellableTask {
public:
    virtual ~CancellableTask();

    // The user's Cancel.
    std::atomic<bool> cancel_requested{false};
    // Set by the body when its work ended on the stop: nothing of it is kept.
    bool stopped = false;
    // What the Cloud Worker said of a stop of its work, when the work was the worker's.
    std::optional<QString> stop_said;

    // Shown under the tab's busy bar on a worksheet bound to a Cloud Worker too: work the worker
    // does and whose Cancel it answers, or work here that does not wait on the worker's run.
    // Only a run here that goes along with the worker's own (which has the bar) is not.
    virtual bool shown_with_worker() const { return true; }

    // The stop the passes look at: the Cancel, the tab's close or the program's end.
    velmoracore::StopToken stop_token(const VMRThread &task) const;
    // For tests: called at each look, with the task's Cancel (empty: none).
    static void set_look_hook(std::function<void(const std::atomic<bool> &cancel)> hook);

protected:
    // Runs body; a stop seen by its passes (a step's or a write's) ends it as stopped, with a
    // failed result and no failure logged.
    void run_until_stopped(velmoracore::OPResult &result, const std::function<void()> &body);
};

} // namespace velmora
