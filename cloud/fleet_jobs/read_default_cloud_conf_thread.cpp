#include "cloud/fleet_jobs/read_default_cloud_conf_thread.h"

#include "core/cloud/cloud_conf_manager.h"

namespace velmora {

ReadDefaultCloudConfThread::ReadDefaultCloudConfThread(QObject *parent) : VMRThread(parent) {}

void ReadDefaultCloudConfThread::_run()
{
    cloud_conf = velmoracore::CloudConfManager().get_default_cloud_conf();
}

} // namespace velmora
