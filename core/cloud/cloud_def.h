#pragma once

#include <QList>
#include <QString>

#include <memory>

namespace velmoracore {

// One worker image a region can launch from.
struct InstanceTemplate {
    QString template_id;
    QString name;
    QString version;
    QString description;
    // The image carries the GPU drivers (launches on GPU sizes wait for the vendor).
    bool is_gpu = false;
};

// One worker size of a region.
struct CloudInstanceTypeDef {
    QString instance_type;
    QString family;
    int cpu_count = 0;
    double memory_gb = 0;
    // "AWS", "local" or "k8s".
    QString cloud;
    int gpu_cores = 0;
    // Size in GB of the type's local SSD temporary storage; 0 for none.
    int local_ssd = 0;
    // The size offered first.
    bool default_ = false;

    bool operator==(const CloudInstanceTypeDef &) const = default;
};

using InstanceTemplateList = std::shared_ptr<const QList<InstanceTemplate>>;
using CloudInstanceTypeDefList = std::shared_ptr<const QList<CloudInstanceTypeDef>>;

} // namespace velmoracore
