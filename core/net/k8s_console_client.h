#pragma once

#include "core/base/op_result.h"
#include "core/cloud/regions.h"
#include "core/net/experiment_service.h"

#include <QList>

#include <QString>

#include <optional>
#include <utility>

namespace velmoracore {

// Client of a Kubernetes cloud-service region's console. The console address is the
// region's k8s_config.host_url, or the core setting k8s__console_url when the region has none.
//
// Wire form of get_model_token:
//   POST <console>/api/v1/models/<model id>/token
//   {"upload": false}
//   200 -> {"token": "<model access token>"}
//   other status -> {"message": "..."} (optional), reported as a failure
//
// Wire form of get_experiment_services:
//   GET <console>/api/v1/experiment_services
//   200 -> {"experiment_services": [{"name": "...", "service_type": "...", "url": "..."}, ...]}
//   other status, or an answer without the list -> empty list, reported as a failure
class K8sConsoleClient {
public:
    explicit K8sConsoleClient(const K8sRegion &region);

    // The model's access token (an upload token when upload) and the outcome; the token is
    // absent on failure and never appears in the result's texts.
    std::pair<std::optional<QString>, OPResult> get_model_token(const QString &model_id,
                                                                bool upload = false) const;

    // The region's experiment services and the outcome (an empty list on failure).
    std::pair<QList<ExperimentService>, OPResult> get_experiment_services() const;

    const QString &console_url() const { return m_console_url; }

    int timeout_msecs = 30000;

private:
    QString m_console_url;
};

} // namespace velmoracore
