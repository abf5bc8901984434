#include "worksheet/sheet_pane_jobs/step_thread.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

StepThread::StepThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                       velmoracore::StepList step_list_, bool reset_steps_, bool trigger_auto_save_,
                       const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), step_list(std::move(step_list_)),
      reset_steps(reset_steps_), trigger_auto_save(trigger_auto_save_)
{
}

StepThread::StepThread(QObject *parent, const velmoracore::WorksheetManager &src, velmoracore::StepList step_list_,
                       bool reset_steps_, const std::optional<QString> &success_msg,
                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), step_list(std::move(step_list_)), reset_steps(reset_steps_)
{
    work_wsm = std::make_shared<velmoracore::WorksheetManager>(src.node, src.sampling_settings, src.tab_name());
    work_wsm->ws = src.ws;
    work_wsm->conn_conf = src.conn_conf;
    work_wsm->node_eng_conf = src.node_eng_conf;
    wsm = work_wsm;
}

StepThread::~StepThread() = default;

void StepThread::_run()
{
    try {
        if (!wsm)
            throw velmoracore::ValueError(QStringLiteral("There is no worksheet to run the steps on"));
        // Told to stop (its Cancel, its tab closed, the program ends): no further step starts,
        // and the step that runs stops within its passes.
        op_result_list = wsm->run_step_list(step_list, reset_steps, stop_token(*this));
    } catch (...) {
        // The run itself failed (not one step): the list ends with that failure, and the
        // task's own result says so too, so no handler can take it for a success.
        const velmoracore::OPResult failed({.msg = QStringLiteral("Could not run step"), .exc_info = true});
        op_result_list.append(failed);
        op_result = failed;
        logger().error(QStringLiteral("Could not run step"), true);
    }
}

} // namespace velmora
