#include "explorer/source_link_core/run_script_thread.h"

#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

namespace velmora {

using namespace velmoracore;

RunScriptThread::RunScriptThread(QObject *parent, WebsClientManagerPtr webs_client_mgr_, QString script_path_,
                                 bool run_as_sudo_, const std::optional<QString> &success_msg_,
                                 const std::optional<QString> &error_msg_)
    : VMRThread(parent, success_msg_, error_msg_),
      api_manager(api_manager_glbl()),
      webs_client_mgr(std::move(webs_client_mgr_)),
      script_path(std::move(script_path_)),
      run_as_sudo(run_as_sudo_)
{
}

void RunScriptThread::_run()
{
    logger().debug(QStringLiteral("Started running script"));
    if (!webs_client_mgr)
        throw ValueError(QStringLiteral("The page has no Cloud Worker to run the script on"));
    auto [client, result] = webs_client_mgr->get_webs_client();
    op_result = result;
    if (!op_result.success)
        return;

    std::exception_ptr failure;
    try {
        RunScriptRequest request;
        request.script_path = script_path;
        request.run_as_sudo = run_as_sudo;
        request.wait_for_end = true;
        const int limit_msecs = std::max(1, int(core_conf().cloud__run_script_timeout_secs)) * 1000;
        const APIResponsePtr response =
            api_manager.get_response(client, request, std::nullopt, [this] { return interruption_was_requested(); }, limit_msecs);
        op_result = response->op_result;
        if (!op_result.success)
            failure_cause = op_result.msg.value_or(QString());
        op_result.msg = op_result.success ? success_msg : error_msg;
        if (const auto *run = dynamic_cast<const RunScriptResponse *>(response.get())) {
            script_std_out = run->std_out;
            script_std_err = run->std_err;
        }
        logger().debug(QStringLiteral("Run Script Response : ") + response->to_string());
    } catch (...) {
        failure = std::current_exception();
        // A refusal's text is the cause; a fault names its kind.
        failure_cause = Err::is_refusal(failure) ? Err::message_of(failure) : Err::describe(failure);
    }

    // The worker that served the request is ended whatever the outcome.
    try {
        const OPResult ended = api_manager.kill_worker(client->node, client->worker_id);
        if (!ended.success)
            kill_worker_error = ended.msg.value_or(QStringLiteral("unknown cause"));
    } catch (...) {
        kill_worker_error = Err::describe(std::current_exception());
    }
    if (kill_worker_error)
        logger().warning(QStringLiteral("Could not end the worker: ") + *kill_worker_error);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace velmora
