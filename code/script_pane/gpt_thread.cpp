/*
 * Turns a user's request into generated code through one console call in a background task. The
 * constructor notes the worksheet's Cloud Worker; _run() then picks a region, opens a client for
 * it and stores the answer in generated_code and op_result for whoever handles the finished task.
 * When no Kubernetes region is found, the run ends with an exception before either result is
 * written.
 */
#include "code/script_pane/gpt_thread.h"

#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/worksheet_manager.h"
#include "core/net/http_json_call.h"
#include "core/net/k8s_console_client.h"

namespace velmora {

using namespace velmoracore;

GptThread::GptThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm_, const QString &user_query_,
                     const QString &code_language_, const std::optional<QString> &sample_data_,
                     const std::optional<QString> &success_msg, bool apply_after_finish_,
                     const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg),
      wsm(std::move(wsm_)),
      user_query(user_query_),
      code_language(code_language_),
      sample_data(sample_data_),
      apply_after_finish(apply_after_finish_),
      fleet_control(&CloudAppManagerFactory::get_singleton())
{
    // wsm may be null; node then stays empty and _run() falls back to the preferred region.
    if (wsm)
        node = wsm->node;
}

GptThread::~GptThread() = default;

void GptThread::_run()
{
    // The request text may hold what the user typed about their data: logged only in debug mode.
    if (CoreDef::DEBUG)
        logger().debug(QStringLiteral("Submitting GPT Query to generate ") + code_language + QStringLiteral(":\n") +
                       user_query);
    CloudRegionPtr region;
    if (node && node->region && node->region->is_k8s())
        region = node->region;
    else
        region = fleet_control->get_preferred_k8s_region();
    // A cast of a null pointer gives null, so this one check covers both no region at all and a
    // region of another kind.
    const auto *k8s = dynamic_cast<const K8sRegion *>(region.get());
    if (!k8s)
        throw SystemError(QStringLiteral("A Velmora AI Service based Cloud Worker is required for GPT"));
    console_client = std::make_shared<K8sConsoleClient>(*k8s);
    // A request whose tab was cancelled or closed ends at once rather than at the answer.
    const HttpJsonCall::StopScope stop([this]() { return interruption_was_requested(); });
    auto [code, result] = console_client->gpt_get_code(user_query, code_language, sample_data);
    // Stored even when the call reports failure, and it may be none, so op_result alone tells how
    // the request went.
    generated_code = code;
    op_result = result;
    if (CoreDef::DEBUG)
        logger().debug(QStringLiteral("GPT Response:\n") + generated_code.value_or(QStringLiteral("None")));
}

} // namespace velmora
