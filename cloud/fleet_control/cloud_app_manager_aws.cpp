#include "cloud/fleet_control/cloud_app_manager.h"

#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_conf_manager.h"

// The manager's AWS user configurations: each call goes to the core library's configuration
// manager; nothing is held, locked, announced or shown here.

namespace velmora {

QList<velmoracore::CloudRegionPtr> CloudAppManager::_get_ami_regions()
{
    QList<velmoracore::CloudRegionPtr> out;
    for (const auto &r : velmoracore::CloudRegions::get_aws_regions())
        out.append(r);
    return out;
}

velmoracore::CloudConfPtr CloudAppManager::get_default_cloud_conf() const
{
    return velmoracore::cloud_manager_glbl().cloud_conf_manager.get_default_cloud_conf();
}

QList<velmoracore::CloudConfPtr> CloudAppManager::get_cloud_config_list()
{
    return velmoracore::CloudConfManager().get_cloud_config_list();
}

bool CloudAppManager::delete_cloud_config(const velmoracore::CloudConfPtr &cloud_conf)
{
    return velmoracore::cloud_manager_glbl().cloud_conf_manager.delete_cloud_config(cloud_conf);
}

velmoracore::CloudConfPtr CloudAppManager::get_aws_conf_from_profile(const QString &profile)
{
    return velmoracore::cloud_manager_glbl().cloud_conf_manager.from_profile(profile);
}

} // namespace velmora
