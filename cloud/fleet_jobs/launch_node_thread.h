#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/cloud_instance_config.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"

#include <functional>

namespace velmora {

// Launches a Cloud Worker in an AWS region (EC2 RunInstances through the core library).
class LaunchNodeThread : public VMRThread {
    Q_OBJECT
public:
    struct Args {
        velmoracore::CloudRegionPtr region;
        velmoracore::CloudAuthPtr cloud_auth;
        velmoracore::CloudInstanceTypeDef instance_type_def;
        velmoracore::CloudInstanceConfig instance_config;
        QString username;
        bool wait_until_cloud_provider_ready = false;
        std::optional<QString> success_msg;
        std::optional<QString> error_msg;
        // Runs first in the body, off the UI thread: the steps of the launch that ask the cloud
        // (the key pair) and store their files. An error fails the launch.
        std::function<void(velmoracore::CloudInstanceConfig &)> prepare;
    };
    LaunchNodeThread(QObject *parent, Args args);

    velmoracore::CloudRegionPtr region;
    velmoracore::CloudAuthPtr cloud_auth;
    velmoracore::CloudInstanceTypeDef instance_type_def;
    velmoracore::CloudInstanceConfig instance_config;
    QString username;
    bool wait_until_cloud_provider_ready = false;
    std::function<void(velmoracore::CloudInstanceConfig &)> prepare;
    // The launched worker (null until the body has run, and after a failed launch).
    velmoracore::CloudNodePtr node;

protected:
    void _run() override;
};

} // namespace velmora
