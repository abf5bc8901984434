#include "cloud/fleet_jobs/get_instance_templates_thread.h"

#include "core/cloud/api/cloud_manager.h"

namespace velmora {

GetInstanceTemplatesThread::GetInstanceTemplatesThread(QObject *parent, velmoracore::CloudRegionPtr region_,
                                                       bool is_public_, bool popup_)
    : VMRThread(parent, std::nullopt, QStringLiteral("Could not load the worker images and sizes")),
      region(std::move(region_)), is_public(is_public_), popup(popup_)
{
}

void GetInstanceTemplatesThread::_run()
{
    auto &cm = velmoracore::cloud_manager_glbl();
    const auto templates_result = cm.list_current_instance_templates(region, cloud_auth, is_public, instance_templates);
    const auto types_result = cm.list_instance_types(region, instance_types);
    // Either failure fails the task; the first one is the one reported.
    op_result = !templates_result.success ? templates_result : types_result;
}

} // namespace velmora
