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
    op_result = cm.list_current_instance_templates(region, cloud_auth, is_public, instance_templates);
    if (op_result.success)
        op_result = cm.list_instance_types(region, instance_types);
}

} // namespace velmora
