#pragma once

#include "core/cloud/cloud_def.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace velmoracore {

// What a launch asks for: the image, the name, the disk and the start-up script. Each
// configuration gets its own uuid, the new worker's identity in the cloud's tags.
class CloudInstanceConfig {
public:
    explicit CloudInstanceConfig(std::optional<InstanceTemplate> instance_template = std::nullopt, QString name = QString())
        : instance_template(std::move(instance_template)), name(std::move(name)),
          uuid(QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }

    std::optional<InstanceTemplate> instance_template;
    QString name;
    QString uuid;
    int disk_size_gb = 0;
    QString startup_script;
};

} // namespace velmoracore
