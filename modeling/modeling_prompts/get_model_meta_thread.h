#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_def_model.h"

#include <QByteArray>

#include <memory>
#include <optional>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Asks the worksheet's Cloud Worker for a model's configuration and data-preparation
// worksheet: by an MLflow address (model_uri, with mlflow_tracking_uri) or by the path of a
// model's configuration file on the worker (model_json_path). The request waits as long as the
// worker client's time-out; a silent worker ends the task failed. The body touches no widget.
class GetModelMetaThread : public VMRThread {
    Q_OBJECT
public:
    GetModelMetaThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                       std::optional<QString> model_uri = std::nullopt,
                       std::optional<QString> mlflow_tracking_uri = std::nullopt,
                       std::optional<QString> model_json_path = std::nullopt,
                       const std::optional<QString> &success_msg = std::nullopt,
                       const std::optional<QString> &error_msg = std::nullopt);

    const std::shared_ptr<velmoracore::WorksheetManager> wsm;
    const std::optional<QString> model_uri;
    const std::optional<QString> mlflow_tracking_uri;
    const std::optional<QString> model_json_path;

    // Results: the configuration (when the answer carried a non-empty one) and the worksheet
    // file as the Base64 text's UTF-8 bytes, not decoded (an empty text still counts).
    std::optional<velmoracore::ModelConfig> model_conf;
    std::optional<QByteArray> prepare_ws_binary;
    // The model file's SHA-256 and whether the worker built it (absent from older workers).
    std::optional<QString> model_file_sha256;
    std::optional<bool> model_built_here;

protected:
    void _run() override;
};

} // namespace velmora
