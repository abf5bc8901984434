#include "cloud/fleet_jobs/read_k8s_config_list_thread.h"

#include "core/base/core_conf.h"

namespace velmora {

ReadK8sConfigListThread::ReadK8sConfigListThread(QObject *parent) : VMRThread(parent) {}

void ReadK8sConfigListThread::_run() { k8s_config_list = velmoracore::core_conf_glbl().k8s_config_list.value(); }

} // namespace velmora
