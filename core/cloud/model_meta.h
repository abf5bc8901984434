#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmoracore {

// A model prefix: the folder-like name under which models are registered in a region.
struct ModelPrefix {
    QString prefix;
    // The prefix's full key, shown where the prefix has no name of its own.
    QString key;
};

// A model registered in a Kubernetes cloud-service region.
struct ModelMeta {
    QString model_id;
    QString name;
    ModelPrefix model_prefix;
};

// One version of a registered model. The toolkit passes it through unread; the model host
// is told `version`, the rest of the console's record is kept in `info`.
struct ModelVersionInfo {
    QString version;
    QJsonObject info;
};

// A model version as the region's console creates it. model_deployment is the key of the
// model deployment the version is bound to.
struct ModelMetaVersion {
    QString id;
    QString version;
    ModelVersionInfo to_model_version_info() const;
    QString model_deployment;
};

// A target a model version can be deployed to (capacity, scaling and security are the
// region's business): its display name and its key.
struct ModelDeployment {
    QString name;
    QString key;
};

// A model's configuration as the model host returns it.
struct ModelConf {
    QString model_name;
    // The whole answer of the model host (features, target, algorithm, ...).
    QJsonObject data;
};

} // namespace velmoracore
