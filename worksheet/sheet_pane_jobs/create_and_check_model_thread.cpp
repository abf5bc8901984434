/*
 * Sends one model request to the worksheet's Cloud Worker and folds the answer back into the
 * task's own fields. A status check waits first; then the node is looked up, and a missing or
 * unready one ends the task as failed before a request goes out. A good answer replaces the model
 * configuration, adds to the log and moves the log position. The constructor takes log, position,
 * error count and notice flag from a ModelBuildCarry, which is how a build's state passes from
 * task to task.
 */
#include "worksheet/sheet_pane_jobs/create_and_check_model_thread.h"

#include "appdefs/app_def.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

CreateAndCheckModelThread::CreateAndCheckModelThread(QObject *parent,
                                                     std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                                     velmoracore::ModelConfig model_config_, bool status_check_,
                                                     const std::optional<QString> &success_msg,
                                                     const std::optional<QString> &error_msg,
                                                     const ModelBuildCarry &carry)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), model_config(std::move(model_config_)),
      status_check(status_check_), notified_user_on_start(carry.notified_user_on_start),
      subsequent_webs_error_count(carry.subsequent_webs_error_count), build_log(carry.build_log),
      last_reported_log_byte(carry.last_reported_log_byte)
{
}

QString CreateAndCheckModelThread::get_last_summary_log_msg() const
{
    QString result = QStringLiteral("Starting to build AI model");
    if (!model_config.summary || model_config.summary->isEmpty())
        return result;
    // Only the last line counts, and only its first separator is cut: "10:02 - Fold 1 - done"
    // gives "Fold 1 - done". A line without a separator is returned whole, and a summary that ends
    // in a newline gives an empty text.
    result = model_config.summary->split(QLatin1Char('\n')).last();
    const QString sep = QStringLiteral(" - ");
    const qsizetype at = result.indexOf(sep);
    if (!result.isEmpty() && at >= 0)
        result = result.mid(at + sep.size());
    return result;
}

void CreateAndCheckModelThread::_run()
{
    // The lower bound of 0 matters because a negative setting cast to unsigned would become an
    // enormous wait.
    if (status_check)
        QThread::sleep(static_cast<unsigned long>(std::max(0, AppDef::CHECK_IF_MODEL_COMPLETED_SEC.load())));
    velmoracore::APIManager &api = wsm->api_manager ? *wsm->api_manager : velmoracore::api_manager_glbl();
    // Readiness is judged on the entry the cloud manager finds by id and region, not on the
    // worksheet's own node pointer.
    const velmoracore::CloudNodePtr node =
        wsm->node ? api.cloud_manager.find_node_by_instance_id(wsm->node->instance_id, wsm->node->region) : nullptr;
    if (!node || !node->ready) {
        // This flag lets the completion tell a vanished worker from a failed request; the
        // connection error count stays as it was.
        node_is_active = false;
        logger().info(QStringLiteral("Cloud Worker is no longer active. Will not check..."));
        // Not a success: nothing was started or checked.
        op_result = velmoracore::OPResult::fail(QStringLiteral("Cloud Worker is no longer active"));
        return;
    }
    // The tracking store's address is a secret the tab leaves unset when this run had not read
    // it yet: it is read here, off the UI thread.
    if (!status_check && model_config.log_experiments && !model_config.log_db_conn_str)
        model_config.log_db_conn_str = velmoracore::core_conf_glbl().mlflow__db_conn_str.value();
    velmoracore::CreateModelRequest request;
    request.model_config = model_config;
    request.status_check = status_check;
    request.last_reported_log_byte = last_reported_log_byte;
    velmoracore::APIResponsePtr response;
    try {
        response = api.get_response(wsm->client(), request);
    } catch (...) {
        // The client raises a failure of the connection itself; it counts as a failed answer.
        if (!velmoracore::APIManager::is_webs_error(std::current_exception()))
            throw;
        op_result = velmoracore::OPResult({.exc_info = true});
        ++subsequent_webs_error_count;
        return;
    }
    if (response->op_result.success) {
        const auto *answer = dynamic_cast<const velmoracore::CreateModelResponse *>(response.get());
        if (!answer)
            throw velmoracore::ValueError(QStringLiteral("The Cloud Worker answered the model request with ") +
                                          response->kind());
        model_config = answer->model_config;
        if (!answer->current_log.isEmpty())
            build_log += answer->current_log;
        // An answer without a position keeps the old one: with 4096 held, 0 leaves 4096 and 5000
        // moves it to 5000.
        if (answer->last_reported_log_byte > 0)
            last_reported_log_byte = answer->last_reported_log_byte;
        return;
    }
    op_result = response->op_result;
    // A failure that the worker itself answered shows that the connection works, so a count of 2
    // goes back to 0 here, while a connection error makes it 3.
    if (velmoracore::APIManager::is_webs_error(response->op_result))
        ++subsequent_webs_error_count;
    else
        subsequent_webs_error_count = 0;
}

} // namespace velmora
