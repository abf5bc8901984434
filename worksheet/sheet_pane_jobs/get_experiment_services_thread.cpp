/*
 * Sends one request to the region's console in the task's body and keeps both the services and the
 * result for the completion.
 */
#include "worksheet/sheet_pane_jobs/get_experiment_services_thread.h"

namespace velmora {

// The region must not be null, since it is dereferenced here; it is declared before client, so it
// is already set when client is built from it.
GetExperimentServicesThread::GetExperimentServicesThread(QObject *parent,
                                                         std::shared_ptr<velmoracore::K8sRegion> region_,
                                                         const std::optional<QString> &success_msg,
                                                         const std::optional<QString> &error_msg,
                                                         std::optional<bool> verbose_logging)
    : VMRThread(parent, success_msg, error_msg, verbose_logging), region(std::move(region_)), client(*region)
{
}

void GetExperimentServicesThread::_run()
{
    auto [services, result] = client.get_experiment_services();
    experiment_services = services;
    op_result = result;
}

} // namespace velmora
