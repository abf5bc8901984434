/*
 * Computes statistics off the UI thread: figures for one column, or a summary table for a whole
 * frame. Both constructors take the worksheet's frame up front, and the runs then work on that
 * frame and leave their answer in a result field for the completion to read.
 */
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/data/col_stats.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

ColStatsThread::ColStatsThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                               QString col_name_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), col_name(std::move(col_name_))
{
    if (wsm)
        df = wsm->ws.df;
}

void ColStatsThread::_run()
{
    try {
        col_stats = df ? velmoracore::compute_col_stats(*df, col_name) : wsm->get_col_stats(col_name);
    } catch (...) {
        // The exception ends here, so the completion can tell a failure only by this empty result.
        col_stats.reset();
        if (velmoracore::CoreDef::DEBUG.load())
            velmoracore::log_manager_glbl().get_logger().log(velmoracore::LogLevel::DEBUG,
                                                             QStringLiteral("Could not create col stats"), true);
    }
}

QuickStatThread::QuickStatThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                 const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_))
{
    if (wsm)
        df = wsm->ws.df;
}

void QuickStatThread::_run()
{
    // A stop is thrown out of describe before the assignment happens, so quick_stat_df stays none.
    run_until_stopped(op_result, [&] { quick_stat_df = velmoracore::describe(df, velmoracore::StepStop(stop_token(*this))); });
}

} // namespace velmora
