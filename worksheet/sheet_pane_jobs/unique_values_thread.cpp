/*
 * Collects a column's distinct values from a frame captured at construction, so a frame set on the
 * manager later does not change what the run reads.
 */
#include "worksheet/sheet_pane_jobs/unique_values_thread.h"

#include "core/data/col_stats.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

// Without an error message from the caller, a default one is used. A null manager leaves df empty.
UniqueValuesThread::UniqueValuesThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                       QString col_name_, int rows_to_return_,
                                       const std::optional<QString> &success_msg,
                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg.value_or(QStringLiteral("Could not get the column's values"))),
      wsm(std::move(wsm_)), col_name(std::move(col_name_)), rows_to_return(rows_to_return_)
{
    // Taken on the constructing (UI) thread: the frame's columns are shared, not copied.
    if (wsm)
        df = wsm->ws.df;
}

// Reads only df, never wsm.
void UniqueValuesThread::_run()
{
    unique_values = velmoracore::unique_values(df.column(col_name), rows_to_return);
}

} // namespace velmora
