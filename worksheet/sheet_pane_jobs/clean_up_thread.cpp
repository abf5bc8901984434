#include "worksheet/sheet_pane_jobs/clean_up_thread.h"

#include "core/data/worksheet_manager.h"

namespace velmora {

CleanUpThread::CleanUpThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                             const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_))
{
}

void CleanUpThread::_run()
{
    // The worker process of a Cloud Worker is ended through the worksheet manager's
    // web-socket client once the Cloud Worker client exists; a local worksheet has none.
    op_result = velmoracore::OPResult({.success = true});
}

} // namespace velmora
