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

bool CleanUpThread::has_worker_process(const std::shared_ptr<velmoracore::WorksheetManager> &wsm)
{
    // A local worksheet has no web-socket client. Worker ids start at 1; 0 or less is no
    // worker process.
    const std::shared_ptr<velmoracore::WebsClient> client = wsm ? wsm->client() : nullptr;
    return client && client->node && client->worker_id > 0;
}

void CleanUpThread::_run()
{
    // Nothing to end: the task ends as a success with its success text.
    if (!has_worker_process(wsm))
        return;
    const std::shared_ptr<velmoracore::WebsClient> client = wsm->client();
    velmoracore::APIManager &api = wsm->api_manager ? *wsm->api_manager : velmoracore::api_manager_glbl();
    // The client's own process (a reconnection makes a new one).
    const std::optional<QString> uuid =
        client->worker_uuid.isEmpty() ? wsm->worker_uuid : std::optional<QString>(client->worker_uuid);
    op_result = api.kill_worker(client->node, client->worker_id, uuid);
}

} // namespace velmora
