/*
 * Builds a second manager from the first one's node, sampling settings and tab name, then assigns
 * the remaining state member by member; whatever is not assigned here keeps the new manager's own
 * initial value.
 */
#include "worksheet/sheet_pane_jobs/worksheet_snapshot.h"

#include "core/data/worksheet_manager.h"

namespace velmora {

std::shared_ptr<velmoracore::WorksheetManager>
worksheet_snapshot(const std::shared_ptr<velmoracore::WorksheetManager> &wsm)
{
    if (!wsm)
        return nullptr;
    auto copy = std::make_shared<velmoracore::WorksheetManager>(wsm->node, wsm->sampling_settings, wsm->tab_name());
    copy->ws = wsm->ws;
    copy->conn_conf = wsm->conn_conf;
    copy->node_eng_conf = wsm->node_eng_conf;
    copy->webs_client = wsm->client();
    copy->api_manager = wsm->api_manager;
    copy->adopt_node_link(*wsm);
    copy->worker_uuid = wsm->worker_uuid;
    return copy;
}

} // namespace velmora
