#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/base/records_fwd.h"
#include "core/cloud/model_meta.h"
#include "core/cloud/regions.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace velmora {

class Notifier;
class UploadModelFilesThread;

// The model deployment flow: the deployment dialog creates the model and its version, then
// the model folder is uploaded and the model API's address shown.
class ModelFilesUploadWithDialog {
public:
    static inline const QString NO_MODEL_HOST_MSG =
        QStringLiteral("Models deploy to the model host of a Kubernetes region, and none is configured.");

    explicit ModelFilesUploadWithDialog(QWidget *parent, velmoracore::CloudNodePtr node = nullptr,
                                        std::optional<QString> model_conf_path = std::nullopt,
                                        std::optional<QString> default_model_name = std::nullopt);

    QPointer<QWidget> parent;
    velmoracore::CloudNodePtr node;
    std::optional<QString> model_conf_path;
    std::optional<QString> default_model_name;
    Notifier &notifier;

    // Without a region that can deploy it says so and opens nothing.
    void start();
};

// Runs the upload of one created model version and reports its outcome. Held only by its
// running task's completion handler (start_upload keeps it alive until then).
class ModelFilesUploader : public std::enable_shared_from_this<ModelFilesUploader> {
public:
    // The status line of a running upload; it ends with the upload.
    static inline const QString BUSY_LINE = QStringLiteral("Uploading model files...");

    ModelFilesUploader(QObject *parent, std::shared_ptr<velmoracore::K8sRegion> region_to_upload,
                       velmoracore::ModelMeta model_meta, velmoracore::ModelMetaVersion model_meta_version,
                       QString model_conf_path, velmoracore::CloudNodePtr node = nullptr);

    QPointer<QObject> parent;
    const std::shared_ptr<velmoracore::K8sRegion> region_to_upload;
    const velmoracore::ModelMeta model_meta;
    const velmoracore::ModelMetaVersion model_meta_version;
    const QString model_conf_path;
    const velmoracore::CloudNodePtr node;
    ThreadManager thread_manager;
    Notifier &notifier;

    // Starts the task; returns it (owned by the coordinator) for callers that watch it.
    UploadModelFilesThread *start_upload();
    void _upload_finished(UploadModelFilesThread *estimator_publishing_files_thread);
};

} // namespace velmora
