#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/step.h"

#include <QList>

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Runs a step list in the application, on a working copy of the worksheet made on the UI
// thread (the frame's columns are shared, not copied), so the grid keeps reading the worksheet
// it shows; the completion hands the result over in work_wsm.
class StepThread : public VMRThread {
    Q_OBJECT
public:
    StepThread(QObject *parent, const velmoracore::WorksheetManager &wsm, velmoracore::StepList step_list,
               bool reset_steps, const std::optional<QString> &success_msg = std::nullopt,
               const std::optional<QString> &error_msg = std::nullopt);
    ~StepThread() override;

    void purge_payload() override { work_wsm.reset(); }

    velmoracore::StepList step_list;
    bool reset_steps = false;
    std::shared_ptr<velmoracore::WorksheetManager> work_wsm;
    QList<velmoracore::OPResult> op_result_list;

protected:
    void _run() override;
};

} // namespace velmora
