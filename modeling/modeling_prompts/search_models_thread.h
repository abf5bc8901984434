#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/cloud/api/api_def_model.h"

#include <memory>
#include <optional>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Searches the registered models through the worksheet's Cloud Worker. The request waits as
// long as the worker client's time-out; a silent worker ends the task failed.
class SearchModelsThread : public VMRThread {
    Q_OBJECT
public:
    SearchModelsThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                       std::optional<QString> mlflow_tracking_uri = std::nullopt,
                       std::optional<QString> filter_string_b64 = std::nullopt, int max_results = 100,
                       const std::optional<QString> &success_msg = std::nullopt,
                       const std::optional<QString> &error_msg = std::nullopt);

    const std::shared_ptr<velmoracore::WorksheetManager> wsm;
    const std::optional<QString> mlflow_tracking_uri;
    const std::optional<QString> filter_string_b64;
    const int max_results;
    std::optional<velmoracore::ModelSearchResults> model_search_results;

protected:
    void _run() override;
};

} // namespace velmora
