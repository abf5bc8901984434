#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/step.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"

#include <QList>

#include <memory>
#include <utility>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Runs a step list in the application through a worksheet manager. The step list is the
// task's own copy (the steps themselves are shared), so the caller may change its list.
//
// Two forms: given the shared manager, the run writes it (the tab keeps itself not ready
// meanwhile); given a manager by reference, the run works on a copy made on the UI thread
// (the frame's columns are shared, not copied) and hands it over in work_wsm.
//
// The user's Cancel (cancel_requested) stops the run as an interruption does, but its completion
// still runs, so the tab takes what the run kept.
class StepThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    StepThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, velmoracore::StepList step_list,
               bool reset_steps = false, bool trigger_auto_save = true,
               const std::optional<QString> &success_msg = std::nullopt,
               const std::optional<QString> &error_msg = std::nullopt);
    StepThread(QObject *parent, const velmoracore::WorksheetManager &wsm, velmoracore::StepList step_list,
               bool reset_steps, const std::optional<QString> &success_msg = std::nullopt,
               const std::optional<QString> &error_msg = std::nullopt);
    ~StepThread() override;

    void purge_payload() override { work_wsm.reset(); }

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::StepList step_list;
    bool reset_steps = false;
    // Carried for the completion handler only.
    bool trigger_auto_save = true;
    // An undo or redo: a change of the worksheet even when it replays no step.
    bool is_undo_redo = false;
    // The working copy of the by-reference form; null in the shared form.
    std::shared_ptr<velmoracore::WorksheetManager> work_wsm;
    // The word of the run this one follows (see the tab's request), as its heading and what
    // was said of it: told in place of a success.
    std::optional<std::pair<QString, QString>> follows;
    // One result per step; ends with "Could not run step" when the run itself failed.
    QList<velmoracore::OPResult> op_result_list;
    // On a worksheet bound to a Cloud Worker the bar is of the worker's run, which this goes along with.
    bool shown_with_worker() const override { return false; }

protected:
    void _run() override;
};

} // namespace velmora
