#pragma once

// The background tasks of model deployment: the region's model deployments, the creation of
// the model and its version, and the upload of the model folder with its publication.

#include "app/job_base/vmr_thread.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/model_meta.h"
#include "core/cloud/regions.h"
#include "core/net/k8s_console_client.h"
#include "core/net/model_host_client.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmora {

// Why a local model folder may not be uploaded (the user's home, a root, the working folder:
// they hold unrelated private files), or none when it may.
std::optional<QString> refused_local_model_folder(const QString &model_dir);

// The folder that holds a model definition file: the path without its last component.
QString model_folder_of(const QString &model_conf_path);

// Lists a Kubernetes region's model deployments.
class GetModelDeploymentsThread : public VMRThread {
    Q_OBJECT
public:
    GetModelDeploymentsThread(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region,
                              const std::optional<QString> &success_msg = std::nullopt,
                              const std::optional<QString> &error_msg = std::nullopt);

    const std::shared_ptr<velmoracore::K8sRegion> region;
    velmoracore::K8sConsoleClient client;
    std::optional<QList<velmoracore::ModelDeployment>> model_deployments;

protected:
    void _run() override;
};

// Creates a new model under a prefix (or takes an existing one), reads it and creates a
// version bound to the deployment.
class CreateModelAndVersionThread : public VMRThread {
    Q_OBJECT
public:
    CreateModelAndVersionThread(QObject *parent, QString prefix_key, std::shared_ptr<velmoracore::K8sRegion> region,
                                QString deployment_key, std::optional<QString> existing_model_id = std::nullopt,
                                std::optional<QString> new_model_name = std::nullopt,
                                const std::optional<QString> &success_msg = std::nullopt,
                                const std::optional<QString> &error_msg = std::nullopt);

    const QString prefix_key;
    const std::shared_ptr<velmoracore::K8sRegion> region;
    const QString deployment_key;
    const std::optional<QString> new_model_name;
    const std::optional<QString> existing_model_id;
    velmoracore::K8sConsoleClient client;
    std::optional<velmoracore::ModelMeta> model_meta;
    std::optional<velmoracore::ModelMetaVersion> model_meta_version;

protected:
    void _run() override;
};

// Fetches an upload token, sends the folder of the definition file to the region's model host
// (from this computer, or through a worker process of its own on the Cloud Worker that holds
// the folder) and publishes the version.
class UploadModelFilesThread : public VMRThread {
    Q_OBJECT
public:
    UploadModelFilesThread(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region_to_upload,
                           velmoracore::ModelMeta model_meta, velmoracore::ModelMetaVersion model_meta_version,
                           QString model_conf_path, velmoracore::CloudNodePtr node = nullptr,
                           const std::optional<QString> &success_msg = std::nullopt,
                           const std::optional<QString> &error_msg = std::nullopt);

    const std::shared_ptr<velmoracore::K8sRegion> region_to_upload;
    const velmoracore::ModelMeta model_meta;
    const velmoracore::ModelMetaVersion model_meta_version;
    const QString model_conf_path;
    const velmoracore::CloudNodePtr node;
    velmoracore::K8sConsoleClient console_client;
    velmoracore::ModelHostClient model_host_client;
    velmoracore::APIManager &api_manager;
    std::optional<QString> model_url;

    // Longest wait for the worker's answer (none: the manager's default).
    std::optional<int> response_timeout_msecs;
    // Runs on the task's thread once the worker answered, before its process is ended.
    std::function<void(int worker_id)> after_worker_answer;

    std::pair<std::optional<QString>, velmoracore::OPResult> _estimator_publishing_files_from_local(const QString &token);
    std::pair<std::optional<QString>, velmoracore::OPResult> _estimator_publishing_files_from_node(const QString &token);

protected:
    void _run() override;

private:
    // Adds what stays on the region to a failed result.
    void note_unpublished();
};

} // namespace velmora
