#pragma once

#include "app/job_base/vmr_thread.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "core/data/step.h"

#include <QHash>
#include <QList>
#include <QMutex>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// The worksheet's queue of steps for its Cloud Worker. The tab appends batches under
// step_lock (3-second time-out) from the UI thread; the task takes everything pending at
// once, sends it without holding the lock, and repeats until a pass finds nothing.
// The first failed batch stays the result (later batches are still sent). Steps handed in
// after the final pass stay in step_list for the tab to send with a new task. The tab's Cancel
// cancels the batch under way on the worker (its result then carries what the worker said it
// stopped) and sends no further batch: the task ends as stopped.
class StepOnNodeThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    StepOnNodeThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                     const std::optional<QString> &success_msg = std::nullopt,
                     const std::optional<QString> &error_msg = std::nullopt);

    QMutex step_lock;
    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::StepList step_list;
    bool reset_steps = false;
    bool has_node_only_step = false;
    // Some list handed to this task changes what the worksheet's file holds (under step_lock):
    // the fetch that follows its run then writes the auto-save file. A file's own steps
    // replayed on opening, or an empty replay, change nothing.
    bool trigger_auto_save = false;
    // The hand-offs whose steps are in step_list (under step_lock), and the outcome of each
    // one sent (under step_lock; read by the tab once the task ended). A hand-off the task
    // took but could not send has no outcome.
    QList<quint64> pending_handoffs;
    QHash<quint64, bool> handoff_results;

    // Sends one batch; false when nothing was pending. Throws TimeoutError when step_lock
    // is not free within 3 seconds.
    virtual bool _run_steps();

protected:
    void _run() override;

private:
    bool m_failed_kept = false;
    QStringList m_warnings;
};

} // namespace velmora
