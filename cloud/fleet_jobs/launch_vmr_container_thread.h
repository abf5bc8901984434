#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/cloud_instance_config.h"
#include "core/base/records_fwd.h"
#include "core/cloud/cloud_node.h"

namespace velmora {

// Starts a container worker (the local container region, or a Kubernetes console's launch).
class LaunchVmrContainerThread : public VMRThread {
    Q_OBJECT
public:
    LaunchVmrContainerThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudInstanceConfig instance_config,
                             velmoracore::CloudInstanceTypeDef instance_type_def, std::optional<QString> startup_script = std::nullopt,
                             const std::optional<QString> &success_msg = std::nullopt,
                             const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::APIManager *api_manager;
    velmoracore::CloudRegionPtr region;
    velmoracore::CloudInstanceConfig instance_config;
    velmoracore::CloudInstanceTypeDef instance_type_def;
    std::optional<QString> startup_script;
    // The new worker (null until it started).
    velmoracore::CloudNodePtr node;

protected:
    void _run() override;
};

} // namespace velmora
