#include "worksheet/sheet_pane_jobs/clean_up_thread.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

CleanUpThread::CleanUpThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                             const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_))
{
}

void CleanUpThread::_run()
{
    // A local worksheet has no web-socket client: nothing to end.
    const std::shared_ptr<velmoracore::WebsClient> client = wsm ? wsm->webs_client : nullptr;
    if (client && client->node && client->worker_id >= 0 && wsm->api_manager) {
        op_result = wsm->api_manager->kill_worker(client->node, client->worker_id, wsm->worker_uuid);
        return;
    }
    op_result = velmoracore::OPResult({.success = true});
}

} // namespace velmora
