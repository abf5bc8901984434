#pragma once

#include "core/cloud/cloud_def.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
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
    QString startup_script;

    // AWS launches: the settings handed to the new worker (key order kept; the server key is
    // among them: never log them), the disk size in GB (none: the image's), the key pair and
    // the instance profile (none: no profile).
    QList<QPair<QString, QVariant>> launch_instance_settings;
    std::optional<int> disk_size;
    QString key_pair_name;
    std::optional<QString> instance_profile_name;
};

} // namespace velmoracore
