#include "modeling/modeling_prompts/search_models_thread.h"

#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

SearchModelsThread::SearchModelsThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                       std::optional<QString> mlflow_tracking_uri_,
                                       std::optional<QString> filter_string_b64_, int max_results_,
                                       const std::optional<QString> &success_msg,
                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)),
      mlflow_tracking_uri(std::move(mlflow_tracking_uri_)), filter_string_b64(std::move(filter_string_b64_)),
      max_results(max_results_)
{
}

void SearchModelsThread::_run()
{
    velmoracore::SearchModelsRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri;
    request.filter_string_b64 = filter_string_b64;
    request.max_results = max_results;
    const velmoracore::APIResponsePtr response = wsm->api_manager->get_response(wsm->webs_client, request);
    op_result = response->op_result;
    if (!op_result.success)
        return;
    if (const auto *r = dynamic_cast<const velmoracore::SearchModelsResponse *>(response.get()))
        model_search_results = r->model_search_results;
}

} // namespace velmora
