/*
 * Fetches the worksheet's state, or a sample of its rows, from the Cloud Worker in the task's body
 * and puts it into the worksheet in a separate step. Each _run() leaves what it received in an
 * optional member, and the matching publish() installs that and empties the member, so a second
 * publish() changes nothing. The state task may ask several times before it ends, while the row
 * task asks once.
 */
#include "worksheet/sheet_pane_jobs/get_ws_state_thread.h"

#include "appdefs/app_def.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmora {

GetWSStateThread::GetWSStateThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                   bool wait_until_free_, std::optional<bool> prev_req_had_node_only_step_,
                                   bool refresh_df_when_ready_, const std::optional<QString> &success_msg,
                                   const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), wait_until_free(wait_until_free_),
      prev_req_had_node_only_step(prev_req_had_node_only_step_), refresh_df_when_ready(refresh_df_when_ready_)
{
}

void GetWSStateThread::_refresh_node_ws_state()
{
    const velmoracore::GetWSStateRequest request;
    const velmoracore::APIResponsePtr response = wsm->api_manager->get_response(wsm->client(), request);
    op_result = response->op_result;
    // After a failed request the busy flag and the steps stay as the previous round left them.
    if (!op_result.success)
        return;
    const auto *state = dynamic_cast<const velmoracore::GetWSStateResponse *>(response.get());
    if (!state)
        throw velmoracore::ValueError(QStringLiteral("The Cloud Worker answered the state request with %1")
                                          .arg(response->kind()));
    // An empty step list counts only when the worker is free: it then replaces the kept steps,
    // while a busy answer without steps leaves those of an earlier round.
    node_ws_is_busy = state->busy;
    // A busy answer of a worker whose run still holds the worksheet carries no steps.
    if (!state->busy || !state->step_dict_list.isEmpty())
        step_list = velmoracore::WorksheetManager::get_steps_from_dict(state->step_dict_list);
    // Issues add up over the rounds of one task, because the list is appended to and not cleared
    // between requests.
    if (state->async_op_issues_json_list) {
        for (const QString &text : *state->async_op_issues_json_list)
            async_op_issue_list.append(
                velmoracore::OPResult::from_json(QJsonDocument::fromJson(text.toUtf8()).object()));
    }
}

void GetWSStateThread::_run()
{
    // An interruption is noticed only between rounds, so a request or sleep under way finishes
    // first; one requested before the first round means no request is sent.
    while (!interruption_was_requested()) {
        _refresh_node_ws_state();
        if (!op_result.success || !node_ws_is_busy.value_or(false) || !wait_until_free)
            return;
        QThread::msleep(static_cast<unsigned long>(AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC.load()));
    }
}

GetDFThread::GetDFThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                         std::optional<bool> prev_req_had_node_only_step_, std::optional<qint64> sample_size_app_,
                         std::optional<QString> sampling_method_, const std::optional<QString> &success_msg,
                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)),
      prev_req_had_node_only_step(prev_req_had_node_only_step_), sample_size_app(sample_size_app_),
      sampling_method(std::move(sampling_method_))
{
}

void GetDFThread::_run()
{
    velmoracore::GetDFRequest request;
    request.sampling_method = sampling_method;
    request.sample_size_app = sample_size_app;
    auto [received, result] = wsm->api_manager->get_df(wsm->client(), request);
    op_result = result;
    // A success that brings no rows leaves df empty, and publish() then keeps the worksheet's data
    // as it is.
    if (op_result.success && received)
        df = std::move(*received);
}

void GetDFThread::publish()
{
    if (df)
        wsm->update_df(*df);
    df.reset();
}

void GetWSStateThread::publish()
{
    if (step_list)
        wsm->update_steps(*step_list);
    step_list.reset();
}

} // namespace velmora
