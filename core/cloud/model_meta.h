#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace velmoracore {

// A model prefix: the folder-like name under which models are registered in a region.
struct ModelPrefix {
    QString prefix;
    // The prefix's full key, shown where the prefix has no name of its own.
    QString key;
};

// One version of a registered model. The toolkit passes it through unread; the model host
// is told `version`, the rest of the console's record is kept in `info`. `version_tag` names
// the version where the user picks one: "v<number>" for a numbered version, or one of the
// three stand-ins below.
struct ModelVersionInfo {
    QString version;
    QJsonObject info;
    QString version_tag;

    static inline const QString LATEST_TAG = QStringLiteral("latest");
    static inline const QString PRODUCTION_TAG = QStringLiteral("production");
    static inline const QString STAGING_TAG = QStringLiteral("staging");

    // The references the model host resolves itself: the newest, the production and the
    // staging version.
    static ModelVersionInfo create_latest() { return {LATEST_TAG, {}, LATEST_TAG}; }
    static ModelVersionInfo create_production() { return {PRODUCTION_TAG, {}, PRODUCTION_TAG}; }
    static ModelVersionInfo create_staging() { return {STAGING_TAG, {}, STAGING_TAG}; }
};

// One version of a registered model as the console lists or creates it: its id and its number;
// model_deployment is the key of the model deployment a created version is bound to.
struct ModelMetaVersion {
    QString id;
    QString version;
    ModelVersionInfo to_model_version_info() const;
    QString model_deployment;
};

// A model registered in a Kubernetes cloud-service region, with its versions.
struct ModelMeta {
    QString model_id;
    QString name;
    ModelPrefix model_prefix;
    QList<ModelMetaVersion> model_versions;
    std::optional<ModelMetaVersion> production_version;
    std::optional<ModelMetaVersion> staging_version;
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
