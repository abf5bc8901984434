/*
 * Carries one model lookup from the constructor's arguments to the result fields. _run sends the
 * request through the worksheet's API manager, takes over the answer's op_result and unpacks the
 * details only after a success. Callers read the results once the task has ended, and op_result
 * before them.
 */
#include "modeling/modeling_prompts/get_model_meta_thread.h"

#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

GetModelMetaThread::GetModelMetaThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                       std::optional<QString> model_uri_, std::optional<QString> mlflow_tracking_uri_,
                                       std::optional<QString> model_json_path_,
                                       const std::optional<QString> &success_msg,
                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), model_uri(std::move(model_uri_)),
      mlflow_tracking_uri(std::move(mlflow_tracking_uri_)), model_json_path(std::move(model_json_path_))
{
}

void GetModelMetaThread::_run()
{
    // All three addresses go out as given, unset ones included; nothing here checks that one is
    // present.
    velmoracore::GetModelMetaRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri;
    request.model_uri = model_uri;
    request.model_json_path = model_json_path;
    const velmoracore::APIResponsePtr response = wsm->api_manager->get_response(wsm->webs_client, request);
    op_result = response->op_result;
    if (!op_result.success)
        return;
    // A success can still carry a response of another type; the cast then gives null and the task
    // ends with an error.
    const auto *meta = dynamic_cast<const velmoracore::GetModelMetaResponse *>(response.get());
    if (!meta) {
        op_result.set_error(QStringLiteral("The Cloud Worker did not answer with the model's details."));
        return;
    }
    // An absent or empty configuration leaves model_conf unset, so test it even after a success.
    if (meta->model_config_json && !meta->model_config_json->isEmpty())
        model_conf = velmoracore::ModelConfig::from_json(*meta->model_config_json);
    if (meta->prepare_ws_b64)
        prepare_ws_binary = meta->prepare_ws_b64->toUtf8();
    model_file_sha256 = meta->model_file_sha256;
    model_built_here = meta->model_built_here;
}

} // namespace velmora
