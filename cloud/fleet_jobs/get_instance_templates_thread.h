#pragma once

#include "core/cloud/cloud_conf.h"

#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_def.h"
#include "core/cloud/regions.h"

namespace velmoracore {
class CloudManager;
}

namespace velmora {

// Lists a region's worker images and then its sizes through the core cloud manager.
class GetInstanceTemplatesThread : public VMRThread {
    Q_OBJECT
public:
    GetInstanceTemplatesThread(QObject *parent, velmoracore::CloudRegionPtr region, velmoracore::CloudAuthPtr cloud_auth = nullptr,
                               bool is_public = true, bool popup = true,
                               const std::optional<QString> &success_msg = std::nullopt,
                               const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    // The default AWS configuration's credentials, when there is one.
    velmoracore::CloudAuthPtr cloud_auth;
    bool is_public = true;
    bool popup = true;
    velmoracore::CloudManager *cloud_manager;
    QList<velmoracore::InstanceTemplate> instance_templates;
    QList<velmoracore::CloudInstanceTypeDef> instance_types;

protected:
    void _run() override;
};

} // namespace velmora
