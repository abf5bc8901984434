#include "cloud/fleet_launchers/worker_node_namer.h"

#include "appdefs/app_def.h"
#include "core/base/core_conf.h"

namespace velmora {

QString WorkerNodeNamer::get_auto_node_name()
{
    const qint64 next = qint64(int(velmoracore::core_conf_glbl().cloud__latest_node_number)) + 1;
    return AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX + QString::number(next);
}

} // namespace velmora
