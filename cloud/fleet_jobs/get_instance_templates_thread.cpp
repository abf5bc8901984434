#include "cloud/fleet_jobs/get_instance_templates_thread.h"

#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"

namespace velmora {

GetInstanceTemplatesThread::GetInstanceTemplatesThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                       velmoracore::CloudAuthPtr cloud_auth_, bool is_public_, bool popup_,
                                                       const std::optional<QString> &success_msg,
                                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      is_public(is_public_), popup(popup_), cloud_manager(&velmoracore::cloud_manager_glbl())
{
}

void GetInstanceTemplatesThread::_run()
{
    const QString name = region ? region->name : QString();
    logger().debug(QStringLiteral("Started CloudManager GetInstanceTemplatesThread. region : ") + name);
    const auto templates_result = cloud_manager->list_current_instance_templates(region, cloud_auth, is_public, instance_templates);
    const auto types_result = cloud_manager->list_instance_types(region, instance_types);
    // Either failure fails the task; the first one is the one reported.
    op_result = !templates_result.success ? templates_result : types_result;
    logger().debug(QStringLiteral("Finished CloudManager GetInstanceTemplatesThread. region : %1. Loaded templates: %2")
                       .arg(name)
                       .arg(instance_templates.size()));
}

} // namespace velmora
