#include "worksheet/sheet_pane_jobs/node_heart_beat_thread.h"

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

NodeHeartBeatThread::NodeHeartBeatThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                         const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_))
{
}

void NodeHeartBeatThread::_run()
{
    // The heartbeat follows the worksheet's connection: one that is gone (the Cloud Worker
    // was stopped, or resumed with a new address, port or token) is made again, and a worker
    // process the Cloud Worker lost is made again from the worksheet's steps. While the
    // worker cannot be reached the beat fails quietly; the tab tells the user once.
    const velmoracore::HeartBeatRequest request;
    std::shared_ptr<velmoracore::WebsClient> client = wsm->client();
    if (client && client->is_connected()) {
        op_result = wsm->api_manager->get_op_result(client, request);
        const bool gone = velmoracore::APIManager::is_webs_error(op_result) ||
                          op_result.details.value_or(QString()).startsWith(QLatin1String("404"));
        if (op_result.success || !gone)
            return;
    }
    if (!wsm->node) {
        op_result = velmoracore::OPResult::fail(QStringLiteral("The worksheet has no Cloud Worker"));
        return;
    }
    const velmoracore::OPResult again = wsm->reconnect_node(client);
    if (!again.success) {
        op_result = again;
        op_result.error_code = velmoracore::WorksheetManager::NODE_OFFLINE;
        return;
    }
    reconnected = true;
    op_result = wsm->api_manager->get_op_result(wsm->client(), request);
}

} // namespace velmora
