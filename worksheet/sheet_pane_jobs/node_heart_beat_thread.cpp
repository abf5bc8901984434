#include "worksheet/sheet_pane_jobs/node_heart_beat_thread.h"

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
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
    const velmoracore::HeartBeatRequest request;
    op_result = wsm->api_manager->get_response(wsm->webs_client, request)->op_result;
}

} // namespace velmora
