#pragma once

#include "core/cloud/k8s_config.h"

#include <QString>

#include <memory>

namespace velmoracore {

// A place where Cloud Workers run. The kind of a region is its class; test it with
// dynamic_cast (a derived kind counts as its base kind).
class CloudRegion {
public:
    explicit CloudRegion(const QString &name = QString()) : name(name) {}
    virtual ~CloudRegion();

    QString name;
    // Stable identifier and the name shown to the user ("US East (N. Virginia)").
    QString uuid;
    QString long_name;
};

using CloudRegionPtr = std::shared_ptr<CloudRegion>;

// A region served by a Kubernetes cluster of the cloud service.
class K8sRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;

    // The region's account record; its host_url is the console address.
    K8sConfig k8s_config;
};

// A region of the user's own AWS account.
class AWSRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;
};

// Cloud Workers in containers on this machine.
class LocalContainerRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;
};

// A Cloud Worker running as a process on this machine.
class LocalRegion : public CloudRegion {
public:
    using CloudRegion::CloudRegion;
};

} // namespace velmoracore
