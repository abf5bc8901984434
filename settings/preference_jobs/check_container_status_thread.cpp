#include "settings/preference_jobs/check_container_status_thread.h"

namespace velmora {

CheckContainerStatusThread::CheckContainerStatusThread(QObject *parent, const std::optional<QString> &success_msg,
                                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg)
{
}

void CheckContainerStatusThread::_run() { container_is_running = container_helper.container_is_running(); }

} // namespace velmora
