#pragma once

#include "core/base/op_result.h"
#include "core/cloud/model_meta.h"

#include <QString>

#include <optional>
#include <utility>

namespace velmoracore {

// Client of the model host (core setting model_host__url).
//
// Wire form of get_model_config:
//   GET <model host>/api/v1/models/<prefix>/<model name>/config?console=<console address>
//       [&version=<version>]
//   Authorization: Bearer <model access token>
//   200 -> {"model_name": "churn", ...further fields of the model...}
//   other status -> {"message": "..."} (optional), reported as a failure
//
// Wire form of estimator_publishing_files (the region's model host answers under the region's
// service address host_url; every request carries "Authorization: Bearer <upload token>"):
//   PUT  <host_url>/api/v1/model_uploads/<deployment key>/<model id>/<version>/files/<path segments...>
//        body: the file's bytes (application/octet-stream)  ->  200
//   POST <host_url>/api/v1/model_uploads/<deployment key>/<model id>/<version>/complete
//        {"prefix": "...", "model_name": "...", "files": ["model_conf.json", "sub/weights.bin", ...]}
//        200 -> {"model_url": "<the model API's address>"}
//   other status -> a failure whose details carry the answer, secrets masked
class ModelHostClient {
public:
    // Reads the model host's address from the core settings.
    ModelHostClient();

    // The model's configuration and the outcome; the configuration is absent on failure.
    // The token is sent only in the Authorization header and never appears in the result.
    std::pair<std::optional<ModelConf>, OPResult>
    get_model_config(const QString &host_url, const QString &token, const QString &prefix,
                     const QString &model_name,
                     const std::optional<ModelVersionInfo> &version_info) const;

    // Uploads every file of model_dir (folder_files) and closes the upload: the model API's
    // address and the outcome. The token travels only in the Authorization header.
    std::pair<std::optional<QString>, OPResult>
    estimator_publishing_files(const QString &host_url, const QString &deployment_key, const QString &token,
                               const QString &prefix, const QString &model_id, const QString &model_name,
                               const QString &version, const QString &model_dir) const;

    int timeout_msecs = 30000;

private:
    QString m_model_host_url;
};

} // namespace velmoracore
