#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace velmoracore {

// One worker image a region can launch from.
struct InstanceTemplate {
    QString template_id;
    QString name;
    QString version;
    QString description;
    // The image carries the GPU drivers (launches on GPU sizes wait for the vendor).
    bool is_gpu = false;
    // What the launch dialogs show and check.
    QString friendly_name;
    QDateTime created_date;
    QString min_app_version; // the oldest application that can use the image
    QString rec_app_version; // the application version recommended for it
    QString startup_script;
    // Kubernetes images: sorting key of the chooser (lower first); none sorts with 0.
    std::optional<double> order;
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
    // Relative power rating shown as a multiple, and the network bandwidth text in Gb
    // ("~10" means up to 10).
    double power = 1;
    QString network;

    bool operator==(const CloudInstanceTypeDef &) const = default;
};

using InstanceTemplateList = std::shared_ptr<const QList<InstanceTemplate>>;
using CloudInstanceTypeDefList = std::shared_ptr<const QList<CloudInstanceTypeDef>>;

} // namespace velmoracore
