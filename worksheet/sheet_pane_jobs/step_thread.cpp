#include "worksheet/sheet_pane_jobs/step_thread.h"

#include "core/data/worksheet_manager.h"

namespace velmora {

StepThread::StepThread(QObject *parent, const velmoracore::WorksheetManager &wsm, velmoracore::StepList step_list_,
                       bool reset_steps_, const std::optional<QString> &success_msg,
                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), step_list(std::move(step_list_)), reset_steps(reset_steps_)
{
    work_wsm = std::make_shared<velmoracore::WorksheetManager>(wsm.node, wsm.sampling_settings, wsm.tab_name());
    work_wsm->ws = wsm.ws;
    work_wsm->conn_conf = wsm.conn_conf;
    work_wsm->node_eng_conf = wsm.node_eng_conf;
}

StepThread::~StepThread() = default;

void StepThread::_run()
{
    op_result_list = work_wsm->run_step_list(step_list, reset_steps);
    bool all_ok = true;
    for (const auto &r : op_result_list)
        all_ok = all_ok && r.success;
    op_result = all_ok ? velmoracore::OPResult({.success = true})
                       : velmoracore::OPResult::fail(QStringLiteral("Some steps failed"));
}

} // namespace velmora
