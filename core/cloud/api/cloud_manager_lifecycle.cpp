/*
 * Lists a region's workers from the state the manager holds, without starting a refresh here; a
 * region with no stored list therefore gives an empty list and a successful result, not a failure.
 */
#include "core/cloud/api/cloud_manager.h"

namespace velmoracore {

std::pair<QList<CloudNodePtr>, OPResult> CloudManager::list_instances(const CloudRegionPtr &region)
{
    if (!region)
        return {{}, OPResult::fail(QStringLiteral("No region given"))};
    if (region->is_local_container()) {
        if (local_worker_running())
            return {{m_local_node}, OPResult::ok()};
        return {{}, OPResult::ok()};
    }
    QList<CloudNodePtr> out;
    if (const auto nodes = get_node_list(region))
        for (const auto &n : *nodes)
            if (n && n->state != NodeState::TERMINATED && n->state != NodeState::SHUTTING_DOWN)
                out.append(n);
    return {out, OPResult::ok()};
}

} // namespace velmoracore
