#include "cloud/fleet_jobs/refresh_memory_stat_thread.h"

#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"

namespace velmora {

RefreshMemoryStatThread::RefreshMemoryStatThread(QObject *parent, velmoracore::CloudNodePtr node_,
                                                 const std::optional<QString> &success_msg,
                                                 const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), node(std::move(node_))
{
}

void RefreshMemoryStatThread::_run()
{
    if (!node) {
        logger().error(QStringLiteral("RefreshMemoryStatThread received none node"));
        op_result = velmoracore::OPResult({.error = true});
        return;
    }
    op_result = velmoracore::cloud_manager_glbl().refresh_node(node, &refreshed_node);
}

} // namespace velmora
