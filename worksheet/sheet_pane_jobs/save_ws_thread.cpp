/*
 * Saves a worksheet from a snapshot made in the constructor, so the run never reads the live
 * manager.
 */
#include "worksheet/sheet_pane_jobs/save_ws_thread.h"

#include "core/base/atomic_file.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane_jobs/worksheet_snapshot.h"

namespace velmora {

SaveWSThread::SaveWSThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                           velmoracore::ConnConfPtr conn_conf_, bool include_data_)
    : VMRThread(parent), wsm(worksheet_snapshot(wsm_)), conn_conf(std::move(conn_conf_)), include_data(include_data_)
{
}

void SaveWSThread::_run()
{
    run_until_stopped(op_result, [&] {
        // Lets the write poll this task's stop state; it is passed by address and lives until
        // save_ws returns.
        const velmoracore::WriteStop stop{stop_token(*this), {}};
        op_result = wsm->save_ws(*conn_conf, include_data, &stop);
    });
}

} // namespace velmora
