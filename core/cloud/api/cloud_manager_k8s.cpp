/*
 * Serves Kubernetes regions through a console client that is built anew for a call and dropped
 * with it. The refresh merges the console's answer with the stored node list before storing it,
 * while the two template and type queries hand the answer straight to the caller. A region of
 * another kind ends in a failed result before a client exists.
 */
#include "core/cloud/api/cloud_manager.h"

#include "core/base/log_manager.h"
#include "core/net/k8s_console_client.h"

namespace velmoracore {

namespace {
// The cast yields null for a region of another class, which is how the callers tell the kinds
// apart.
const K8sRegion *k8s(const CloudRegionPtr &region) { return dynamic_cast<const K8sRegion *>(region.get()); }
} // namespace

OPResult CloudManager::refresh_k8s_node_list(const CloudRegionPtr &region, const QString &username)
{
    const K8sRegion *r = k8s(region);
    if (!r)
        return OPResult::fail(QStringLiteral("Region %1 is not a Kubernetes region").arg(region->name));
    K8sConsoleClient client(*r);
    auto [nodes, result] = client.list_workers(region, username);
    if (!result.success)
        return result; // the last list stays
    // A record of a worker already known keeps its identity and the worker processes the
    // application holds on it.
    if (const auto old = get_node_list(region))
        for (const auto &n : nodes)
            for (const auto &o : *old)
                if (o && o->instance_id == n->instance_id) {
                    n->uuid = o->uuid;
                    n->worker_id_list = o->worker_id_list;
                    break;
                }
    store_node_list(region, nodes);
    return result;
}

OPResult CloudManager::list_k8s_instance_templates(const CloudRegionPtr &region, bool is_public, QList<InstanceTemplate> &out)
{
    const K8sRegion *r = k8s(region);
    if (!r)
        return OPResult::fail(QStringLiteral("Region %1 is not a Kubernetes region").arg(region->name));
    auto [list, result] = K8sConsoleClient(*r).get_instance_templates(is_public);
    // The output is overwritten even when the request failed, so a caller has to look at the
    // result first.
    out = list;
    return result;
}

OPResult CloudManager::list_k8s_instance_types(const CloudRegionPtr &region, QList<CloudInstanceTypeDef> &out)
{
    const K8sRegion *r = k8s(region);
    if (!r)
        return OPResult::fail(QStringLiteral("Region %1 is not a Kubernetes region").arg(region->name));
    auto [list, result] = K8sConsoleClient(*r).get_instance_types();
    out = list;
    return result;
}

} // namespace velmoracore
