#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/job_coordination/thread_manager.h"
#include "cloud/fleet_jobs/read_default_cloud_conf_thread.h"

#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_conf_manager.h"

#include <utility>

// The manager's AWS user configurations: each call goes to the core library's configuration
// manager; nothing is held, locked, announced or shown here, and the UI thread never waits on
// the secret store for their keys.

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
    return velmoracore::cloud_manager_glbl().cloud_conf_manager.get_known_default_cloud_conf();
}

QList<velmoracore::CloudConfPtr> CloudAppManager::get_cloud_config_list()
{
    return velmoracore::CloudConfManager().get_cloud_config_list(false);
}

void CloudAppManager::with_default_cloud_conf(std::function<void(const velmoracore::CloudConfPtr &)> then)
{
    bool pending = false;
    const velmoracore::CloudConfPtr known =
        velmoracore::cloud_manager_glbl().cloud_conf_manager.get_known_default_cloud_conf(&pending);
    if (!pending) {
        if (then)
            then(known);
        return;
    }
    if (then)
        m_default_conf_waiters.append(std::move(then));
    if (m_default_conf_reading)
        return;
    auto *task = new ReadDefaultCloudConfThread(task_owner());
    m_default_conf_reading = true;
    try {
        thread_manager->start_thread(task, [this](VMRThread *t) {
            auto *read = static_cast<ReadDefaultCloudConfThread *>(t);
            const velmoracore::CloudConfPtr conf = read->cloud_conf;
            read->purge_payload();
            m_default_conf_reading = false;
            const auto waiting = std::exchange(m_default_conf_waiters, {});
            for (const auto &then : waiting) {
                try {
                    then(conf);
                } catch (...) {
                    velmoracore::get_logger().error(QStringLiteral("Could not go on after reading the AWS user's keys"), true);
                }
            }
        });
    } catch (...) {
        m_default_conf_reading = false;
        m_default_conf_waiters.clear();
        throw;
    }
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
