#include "explorer/source_peek/preview_thread.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"

namespace velmora {

PreviewThread::PreviewThread(QObject *parent, std::shared_ptr<velmoracore::WebsClientManager> webs_client_mgr,
                             const std::shared_ptr<velmoracore::ConnConf> &conn_conf, std::optional<QString> key,
                             bool popup_error, const std::optional<QString> &success_msg,
                             const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), api_manager(velmoracore::api_manager_glbl()),
      webs_client_mgr(std::move(webs_client_mgr)), conn_conf(conn_conf ? conn_conf->clone() : nullptr),
      key(std::move(key)), popup_error(popup_error)
{
    if (this->conn_conf) {
        if (!this->conn_conf->sample_size)
            this->conn_conf->sample_size = DEFAULT_PREVIEW_SIZE;
        if (this->conn_conf->sampling_method.isEmpty())
            this->conn_conf->sampling_method = DEFAULT_PREVIEW_METHOD;
    }
}

PreviewThread::~PreviewThread() = default;

void PreviewThread::_run()
{
    if (!conn_conf)
        throw velmoracore::ValueError(QStringLiteral("The preview has no connection configuration"));
    auto [client, result] = webs_client_mgr->get_webs_client();
    op_result = result;
    if (!op_result.success)
        return;
    velmoracore::PreviewRequest request;
    request.conn_conf = velmoracore::worker_dict_of(*conn_conf);
    request.preview_rows = *conn_conf->sample_size;
    // A preview dropped while it runs (Cancel, or a later preview) ends its query on the worker.
    const velmoracore::APIResponsePtr answer =
        api_manager.get_response(client, request, std::nullopt, [this] { return interruption_was_requested(); });
    // A worker that fails the request may answer with its plain failed-result record.
    preview_response = std::dynamic_pointer_cast<velmoracore::PreviewResponse>(answer);
    if (answer)
        op_result = answer->op_result;
    // A caller that asks for the failure to be stated (a query run) has it head the worker's reason.
    if (!op_result.success && popup_error && error_msg && !op_result.msgs.contains(*error_msg))
        op_result.msgs.prepend(*error_msg);
}

} // namespace velmora
