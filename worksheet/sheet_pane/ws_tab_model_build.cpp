// Model builds of a worksheet tab: the start questions, the chain of build and status tasks and
// its completion, the result dialog and the follow-ups the user ticks there (registration, a
// prediction at once, the Excel model, the MLflow run page, the notebook, deployment), and the
// Excel export of a model.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/desktop_opener.h"
#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "appdefs/app_def.h"
#include "appdefs/app_def_model.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_def.h"
#include "core/base/core_def_model.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "forms/training_outcome_form/training_outcome_form.h"
#include "modeling/estimator_publishing/model_files_upload_with_dialog.h"
#include "modeling/modeling_prompts/model_result_dialog.h"
#include "modeling/modeling_prompts/model_status_dialog.h"
#include "worksheet/sheet_pane_jobs/download_files_thread.h"
#include "worksheet/sheet_pane_jobs/register_model_thread.h"
#include "worksheet/sheet_pane_jobs/xl_model_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTimer>

namespace velmora {

using velmoracore::ModelConfig;
using velmoracore::ModelType;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

// ---- start ----------------------------------------------------------------------------------

bool WSTab::_model_start_questions()
{
    // Without a node the answer is false even if the upload is accepted, so this call does not go
    // on to the build.
    if (!node) {
        if (ask_for_uploading_file_to_cloud_node())
            start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        return false;
    }
    // The figures of the worker's live record: a refresh replaces the record the tab was given.
    const velmoracore::CloudNodePtr live = fleet_control->current_node_record(node);
    // The warning level depends on the kind of worker: image workers and container workers have
    // separate limits.
    const qint64 threshold =
        velmoracore::is_aws_image_worker(*live) ? AppDefModel::WARN_FOR_LOW_RAM_MODEL_AMI : AppDefModel::WARN_FOR_LOW_RAM_MODEL_CONTAINER;
    // A record without a memory figure becomes 0, and 0 skips the question below: the user is not
    // warned on an unknown amount.
    const qint64 free_mem = live->free_mem_bytes.value_or(0);
    if (free_mem != 0 && free_mem < threshold) {
        // Whole-number division by 1024³, so a threshold of 8589934592 bytes is shown as "8" and a
        // fraction would be cut off.
        const QString gb = QString::number(threshold / 1073741824LL);
        const auto answer = alerts->question(
            QStringLiteral("This Cloud Worker has less than ") + gb +
                QStringLiteral("GB available RAM\n\nDepending on your data structure, model building might require more "
                               "memory\n\nWould you like to continue building the model?"),
            {.title = QStringLiteral("Low memory"), .buttons = QMessageBox::Yes | QMessageBox::No,
             .default_button = QMessageBox::No});
        // Tested against Yes and not against No, so closing the box without an answer also stops
        // the build.
        if (answer != QMessageBox::Yes)
            return false;
    }
    return true;
}

// Starts one link of the build chain. With status_check false the task creates the build; its
// completion handler calls this method again with true, passing on the updated configuration and
// the carry, until the model is completed, an error ends the chain or the worker is inactive.
void WSTab::_start_create_and_check_model_thread(const ModelConfig &model_config, bool status_check,
                                                 const ModelBuildCarry &carry)
{
    set_ready(false);
    // Status checks leave the start time alone, so the duration reported at the end spans the
    // whole chain and not just its last link.
    if (!status_check)
        model_build_start_time = QDateTime::currentDateTime();
    // Repeated for each link after set_ready(false), so that the Model action keeps opening the
    // status dialog during the build.
    set_action_enabled(QStringLiteral("model"), true);
    auto *t = new CreateAndCheckModelThread(main_frame(), wsm_ptr, model_config, status_check,
                                            QStringLiteral("Started building model"),
                                            QStringLiteral("Could not build model"), carry);
    // The weak pointer lets the tab be closed while a task is running; the completion then does
    // nothing but release the task.
    std::weak_ptr<Tab> weak = weak_from_this();
    thread_manager->start_thread(t, [weak](VMRThread *done) {
        if (auto self = std::static_pointer_cast<WSTab>(weak.lock()))
            self->_on_create_and_check_model_thread_finished(done);
        // Released after the handler, which reads the task and may already have started the next
        // one. That next task works on copies of the configuration and carry, not on this object.
        WSTab::_release_task(done);
    });
}

// Returns the summary first and the full log second. Both are empty before the first build, and
// the summary is also empty as long as the configuration has none.
std::pair<QString, QString> WSTab::_get_current_model_build_status() const
{
    const QString summary =
        active_model_build_task_model_config ? active_model_build_task_model_config->summary.value_or(QString()) : QString();
    return {summary, active_model_build_task_build_log};
}

// ---- completion -----------------------------------------------------------------------------

void WSTab::_end_model_build_follow_up()
{
    // Cleared before the dialog is dealt with: _on_model_status reads the flag again after its
    // dialog closes, and must not abort a build that has already ended.
    building_model = false;
    // Callers that need the duration must take it before calling this method, as the completion
    // handler does; afterwards the start time is gone.
    model_build_start_time.reset();
    set_ready(true);
    if (ui && ui->progress_bar)
        ui->progress_bar->hide();
    // The cast gives null both when no dialog is open and when the member holds another kind of
    // dialog, so neither case is touched.
    if (auto *dialog = qobject_cast<ModelStatusDialog *>(model_build_status_prep_prompts.data())) {
        // A dialog that is saving its log stays open. Otherwise reject() ends the dialog's loop in
        // _on_model_status, which then returns without acting on its requests.
        if (!dialog->saving_logs) {
            dialog->reject();
            model_build_status_prep_prompts = nullptr;
        }
    }
    _long_running_node_task_finished();
}

// Handles the end of every link in the build chain. It stores what the task learned, then either
// ends the follow-up on an error, starts the next status check, or judges the completed model and
// schedules the result dialog.
void WSTab::_on_create_and_check_model_thread_finished(VMRThread *thread)
{
    // A result that arrives for a deleted tab is dropped here; the lambda that called this method
    // still releases the task.
    if (!wsm_ptr || state() == TabState::DELETED)
        return;
    auto *task = static_cast<CreateAndCheckModelThread *>(thread);
    // Taken over on failure too, so the status dialog shows the latest log whatever the outcome.
    active_model_build_task_model_config = task->model_config;
    active_model_build_task_build_log = task->build_log;
    // Carries over what the next task has to continue from. A success sets the error count back to
    // 0, so the limit below applies to web socket errors in a row and not to their total over a
    // long build.
    model_build_carry = {.build_log = task->build_log,
                         .last_reported_log_byte = task->last_reported_log_byte,
                         .subsequent_webs_error_count = task->success() ? 0 : task->subsequent_webs_error_count,
                         .notified_user_on_start = task->notified_user_on_start};

    if (!task->success()) {
        const velmoracore::OPResult &r = task->op_result;
        // Just a web socket error can be survived, since the build may still be running on the
        // worker. Any other failure is reported and ends the follow-up at once.
        if (!velmoracore::APIManager::is_webs_error(r)) {
            notifier().notify_thread_result(task);
            _end_model_build_follow_up();
            return;
        }
        const QString both = r.msg.value_or(QString()) + QLatin1Char('\n') + r.details.value_or(QString());
        // The limit itself is still accepted: if it were 3, a count of 3 would go on checking and
        // a count of 4 would give up.
        if (task->subsequent_webs_error_count > AppDefModel::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED) {
            logger().error(QStringLiteral("Web socket connection error: ") + both);
            notifier().popup_error(QStringLiteral("Too many web socket connection errors occurred. Please make sure Cloud "
                                                  "Worker is healthy, reset/reboot if necessary and try again."),
                                   {.details = both, .title = QStringLiteral("Connection error")});
            _end_model_build_follow_up();
            return;
        }
        // A tolerated error does not return. It falls through to the progress update and, if the
        // worker is active, to another status check.
        logger().warning(QStringLiteral("Web socket connection error: ") + both);
    }

    const ModelConfig model_config = task->model_config;
    building_model = true;
    // Exactly 0 percent is shown as 3, so the bar shows a start before the worker reports
    // progress; other values are shown as reported.
    const int percent = model_config.percent_complete == 0 ? 3 : int(model_config.percent_complete);
    QString text = task->get_last_summary_log_msg();
    if (text.isEmpty())
        text = QStringLiteral("Starting to build AI model");
    update_progress_bar(percent, text);
    if (ui && ui->progress_bar)
        ui->progress_bar->show();
    // The flag travels in the carry from task to task, so the hint appears once per build and not
    // after each status check.
    if (!model_build_carry.notified_user_on_start) {
        model_build_carry.notified_user_on_start = true;
        notifier().show_status_bar(QStringLiteral("Building AI model: \tPlease click model button to view the details"));
    }

    // Polling is a chain of tasks and not a loop: each unfinished result starts a new check with
    // the carry from above. Once the worker is inactive the chain ends with a log line and no
    // popup.
    if (model_config.state != ModelConfig::STATE_COMPLETED) {
        if (task->node_is_active) {
            _start_create_and_check_model_thread(model_config, true, model_build_carry);
        } else {
            logger().info(QStringLiteral("No need to continue to check the model status."));
            _end_model_build_follow_up();
        }
        return;
    }

    // Must be computed before _end_model_build_follow_up, which clears the start time. Without a
    // start time the duration is 0.
    const qint64 total_seconds = model_build_start_time ? model_build_start_time->secsTo(QDateTime::currentDateTime()) : 0;
    const std::optional<ModelType> model_type = velmoracore::model_type_get_from_str(model_config.problem_type);
    // Anomaly detection and clustering are accepted without a score, so a missing score is no sign
    // of failure for them.
    const bool scoreless_kind = model_type == ModelType::ANOMALY || model_type == ModelType::CLUSTERING;
    const bool usable = scoreless_kind || model_config.score || model_config.excel_score;
    const bool model_failed = model_config.errors && !model_config.errors->isEmpty();
    const QString excel_error = model_config.excel_errors.value_or(QString());
    QString errors;
    if (model_failed)
        errors = QStringLiteral("Model build error:\n") + *model_config.errors;
    // A model built without its Excel model is no failed build: the result says what is missing.
    std::optional<QString> excel_missing;
    // With a score, no model errors and an Excel error, the text goes to excel_missing and becomes
    // a warning. With no usable model, the same text is added to errors and reported as a failed
    // build.
    if (!excel_error.isEmpty()) {
        if (model_failed || !usable)
            errors += QStringLiteral("\n\nExcel Model build error:\n") + excel_error;
        else
            excel_missing = excel_error;
    }
    // The entry follows the outcome: only a usable model is "completed".
    if (usable)
        wsm_ptr->add_sys_log_success(QStringLiteral("Completed creating model"));
    else
        wsm_ptr->add_sys_log_err(QStringLiteral("Could not create model"));
    // Done ahead of the messages, so the tab is ready again and the progress bar hidden by the
    // time the user reads them.
    _end_model_build_follow_up();
    // Errors do not by themselves make a model unusable: one that has both errors and a score gets
    // this popup and afterwards its result dialog.
    if (!errors.isEmpty()) {
        notifier().popup_error(QStringLiteral("AI Model build failed.."),
                               {.details = errors, .title = QStringLiteral("Model error")});
        logger().error(QStringLiteral("AI Model build failed.\n") + errors);
    }
    if (!usable) {
        // Shown just when no error text exists, as the popup above has otherwise told the user
        // already.
        if (errors.isEmpty()) {
            logger().error(QStringLiteral("AI model build failed with no explanation.."));
            notifier().popup_error(QStringLiteral("AI Model build failed. Please try again later. \nIf the problem persists, "
                                                  "restart the app and Cloud Worker."),
                                   {.title = QStringLiteral("Model error")});
        }
        return;
    }
    // The result dialog is worked in: it opens after this handler returned and the task was let go.
    if (excel_missing)
        logger().warning(QStringLiteral("The AI model was built without its Excel model: ") + *excel_missing);
    // Captures copies, because the task is released before the timer fires. With context() as
    // receiver, Qt drops the call if that object is destroyed, which protects the captured `this`.
    QTimer::singleShot(0, context(), [this, model_config, model_type, total_seconds, excel_missing] {
        if (excel_missing)
            alerts->warning(QStringLiteral("The AI model was built, but its Excel model could not be made:\n") + *excel_missing,
                            {.title = QStringLiteral("Excel model")});
        _on_model_build_completed(model_config, model_type, total_seconds);
    });
}

// ---- follow-ups -----------------------------------------------------------------------------

void WSTab::_on_model_build_completed(const ModelConfig &model_config, std::optional<ModelType> model_type,
                                      qint64 total_seconds)
{
    // Called from a timer, and Qt's event loop does not support exceptions passing through it, so
    // they are caught here and shown.
    try {
        _show_model_result_dialog(model_config, model_type, total_seconds);
    } catch (const std::exception &) {
        notifier().popup_error(QStringLiteral("Could not show the model's result"),
                               {.details = velmoracore::Err::get_err_traceback()});
    }
}

// An empty text means that predicting is possible; otherwise the text is the reason to show.
// on_predict asks before opening its dialog, and the result dialog uses the same answer to refuse
// its predict option, so both ways in follow one rule.
QString WSTab::_predict_refusal() const
{
    const velmoracore::VMREng eng = wsm_ptr->node_eng_conf.eng;
    // A worksheet without a node passes, as does an engine that holds the frame whole; the refusal
    // is for the remaining engines on a node.
    if (!wsm_ptr->node || velmoracore::vmr_eng_holds_frame_whole(eng))
        return {};
    return QStringLiteral("Predicting runs on one machine, not on the engine %1: to predict on this data, open it "
                          "with the engine Auto or Pandas.")
        .arg(velmoracore::vmr_eng_name(eng));
}

// Shows the result and then goes through the ticked follow-ups in turn. The task-based ones are
// started and not waited for, so their order here says nothing about which finishes first. Closing
// the dialog without accepting skips them all.
void WSTab::_show_model_result_dialog(const ModelConfig &mc, std::optional<ModelType> model_type, qint64 total_seconds)
{
    ModelResultDialog dialog(main_frame(), mc, total_seconds);
    // Has to come before exec(), so the refusal is in place when the user first sees the predict
    // option.
    if (const QString why = _predict_refusal(); !why.isEmpty())
        dialog.refuse_predict(why);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto &rui = *dialog.ui;
    // Path of the model's configuration file, shared by the prediction step and the deployment
    // below.
    const QString model_conf_path = mc.model_dir.value_or(QString()) + QLatin1Char('/') +
                                    velmoracore::CoreDefModel::MODEL_CONF_JSON_FILE_NAME;

    if (rui.mlflow_register_model_check->isChecked()) {
        auto *t = new RegisterModelThread(main_frame(), wsm_ptr, mc,
                                          QStringLiteral("Successfully registered model ") + mc.model_name +
                                              QStringLiteral(" to MLflow"),
                                          QStringLiteral("Could not register model ") + mc.model_name +
                                              QStringLiteral(" to MLflow"));
        std::weak_ptr<Tab> weak = weak_from_this();
        thread_manager->start_thread(t, [weak](VMRThread *done) {
            // Differs from the other completions: a living tab receives the task unreleased in
            // _on_model_registered, and the lambda releases it just when the tab has gone.
            if (auto self = std::static_pointer_cast<WSTab>(weak.lock()))
                self->_on_model_registered(done);
            else
                WSTab::_release_task(done);
        });
    }

    if (rui.predict_now_check->isChecked()) {
        const QString upper = mc.problem_type.toUpper();
        const bool ts = upper.contains(QLatin1String("TIME")), anomaly = upper.contains(QLatin1String("ANOMALY")),
                   cluster = upper.contains(QLatin1String("CLUSTER"));
        QStringList columns;
        if (ts) {
            // A time series prediction is given the time column alone; the signature is not
            // consulted for it.
            columns = {mc.time_feature.value_or(QString())};
        } else {
            // All worksheet columns are the fallback. The model's signature narrows them to its
            // own inputs when it can be read and names at least one.
            columns = wsm_ptr->ws.df.columns();
            if (mc.model_signature_json && !mc.model_signature_json->isEmpty()) {
                const QJsonDocument sig = QJsonDocument::fromJson(mc.model_signature_json->toUtf8());
                // The signature holds JSON inside JSON: "inputs" is a string that must be parsed a
                // second time. If that inner text is [{"name": "age"}, {"name": "city"}], the
                // columns become "age" and "city".
                const QJsonDocument inputs =
                    QJsonDocument::fromJson(sig.object().value(QLatin1String("inputs")).toString().toUtf8());
                // An unreadable signature is logged and does not stop the prediction, which then
                // runs with all columns.
                if (!sig.isObject() || !inputs.isArray()) {
                    logger().error(QStringLiteral("Could not read model signature"));
                } else {
                    QStringList names;
                    for (const QJsonValue &v : inputs.array())
                        names << v.toObject().value(QLatin1String("name")).toString();
                    if (!names.isEmpty())
                        columns = names;
                }
            }
        }
        // For the target "price" the new column is "predicted price", and without a target it is
        // "prediction". Anomaly and cluster models replace either with the fixed names below.
        QString new_col = mc.target && !mc.target->isEmpty() ? QStringLiteral("predicted ") + *mc.target
                                                             : QStringLiteral("prediction");
        if (anomaly)
            new_col = QStringLiteral("anomaly");
        else if (cluster)
            new_col = QStringLiteral("segment");
        Step step(StepType::NODE_PREDICT, {{StepParam::MODEL_CONF_FILE, model_conf_path},
                                           {StepParam::NEW_COLUMN_NAME, new_col},
                                           {StepParam::COLUMN_LIST, columns},
                                           {StepParam::MODEL_PROBLEM_TYPE,
                                            model_type ? velmoracore::model_type_text(*model_type) : mc.problem_type}});
        // Runs before the step's name is read and the step is put into the list, so what this call
        // sets on it is included in both.
        if (model_type == ModelType::TIME_SERIES)
            _predict_time_series_extra_steps(rui.forecast_horizon_spinbox->value(), mc.model_name, step,
                                             rui.visualize_now_check->isChecked(), mc.time_feature, mc.target, new_col);
        // The name is taken now because the completion may run after the local step is gone;
        // success and failure are then logged under the same entry.
        const QString entry = step.get_friendly_name();
        _run_step_list_then({step}, [this, entry](bool ok) {
            if (ok)
                wsm_ptr->add_sys_log_success(entry);
            else
                wsm_ptr->add_sys_log_err(entry);
        });
    }

    if (rui.download_xl_check->isChecked()) {
        // The model's folder on the worker: short name "price" and version "v2" end in
        // "/price/v2". It is passed to the download together with the workbook's path.
        const QString folder = velmoracore::CoreDef::NODE_HOME_PATH() + QLatin1Char('/') +
                               velmoracore::CoreDefModel::MODELS_DIR + QLatin1Char('/') +
                               mc.short_model_name.value_or(QString()) + QLatin1Char('/') + mc.version_name.value_or(QString());
        const QString xl_on_node = folder + QLatin1Char('/') + velmoracore::CoreDef::XL_MODEL_FILE_NAME;
        if (download_xl_files_thread_is_running) {
            // Only this follow-up waits; the others still run.
            alerts->information(QStringLiteral("Still working on downloading files. Please retry in moment"));
        } else {
            auto *t = new DownloadFilesThread(main_frame(), wsm_ptr, {xl_on_node}, velmoracore::ensure_temp_dir(), folder,
                                              false, false,
                                              QVariantMap{{QStringLiteral("local_xl_path"), rui.xl_path_edit->text()}},
                                              std::nullopt,
                                              QStringLiteral("Could not download Excel model ") + xl_on_node +
                                                  QStringLiteral(" from Cloud Worker"));
            // Set before the thread starts, so that the completion's reset cannot come first and
            // leave the flag standing.
            download_xl_files_thread_is_running = true;
            std::weak_ptr<Tab> weak = weak_from_this();
            thread_manager->start_thread(t, [weak](VMRThread *done) {
                if (auto self = std::static_pointer_cast<WSTab>(weak.lock()))
                    self->_xl_model_download_finished(done);
                WSTab::_release_task(done);
            });
        }
    }

    if (rui.mlflow_check->isChecked() && node) {
        int delay = 0;
        // Explanations or feature selection hold the page back by 5 seconds; otherwise it opens
        // with no delay.
        if (mc.explain || mc.feature_selection_percent) {
            delay = 5;
            logger().debug(QStringLiteral("Delaying to open mlflow page %1 seconds").arg(delay));
        }
        // The full model's run comes first, and the Excel model's run is the fallback, so an Excel
        // build has a run to show as well.
        const QString run = mc.log_exp_full_final_run_id && !mc.log_exp_full_final_run_id->isEmpty()
            ? *mc.log_exp_full_final_run_id
            : mc.log_exp_excel_final_run_id.value_or(QString());
        signals().on_open_ext_svc_web_page(QStringLiteral("mlflow"), node, node->name + QStringLiteral(" MLflow"),
                                           QStringLiteral("/#/experiments/") + mc.log_exp_id.value_or(QString()) +
                                               QStringLiteral("/runs/") + run,
                                           QStringLiteral("MLflow UI on Cloud Worker ") + node->name, delay);
    }

    if (rui.jupyter_check->isChecked())
        _open_model_dir_in_jupyter(true);

    if (rui.deploy_model_check->isChecked()) {
        // Lower-cases the name and joins its words with hyphens: " My Price  Model " becomes
        // "my-price-model". Skipping empty parts keeps outer spaces from turning into hyphens;
        // characters other than whitespace stay as they are.
        const QString name =
            mc.model_name.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).join(u'-');
        ModelFilesUploadWithDialog(main_frame(), node, model_conf_path, name).start();
    }
}

// ---- the Excel export -----------------------------------------------------------------------

void WSTab::_export_model_to_xl(const QString &model_conf_path, const QString &xl_path, qint64 num_rows)
{
    auto *t = new XLModelThread(main_frame(), wsm_ptr, model_conf_path, xl_path, num_rows,
                                QStringLiteral("Exported model to Excel"), QStringLiteral("Could not export model to Excel"));
    // Comes before the thread starts, so the set_ready(true) in _xl_model_finished is the later
    // call and the tab does not stay locked.
    set_ready(false);
    std::weak_ptr<Tab> weak = weak_from_this();
    thread_manager->start_thread(t, [weak](VMRThread *done) {
        if (auto self = std::static_pointer_cast<WSTab>(weak.lock()))
            self->_xl_model_finished(done);
        WSTab::_release_task(done);
    });
}

void WSTab::_xl_model_finished(VMRThread *thread)
{
    auto *t = static_cast<XLModelThread *>(thread);
    // Made ready before the result is examined, so a failed export unlocks the tab as well, and
    // the question box below does not hold it up.
    set_ready(true);
    // Reports success and failure alike; what follows applies to a finished workbook.
    notifier().notify_thread_result(t);
    if (!t->success())
        return;
    QString name = t->xl_path;
    // Takes the part after the last slash or backslash, so "/out/m.xlsx" is shown as "m.xlsx" and
    // a bare file name stays whole.
    name = name.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
    const auto answer = alerts->question(QStringLiteral("Model export to ") + name +
                                             QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
                                         {.title = QStringLiteral("Export completed"),
                                          .buttons = QMessageBox::Yes | QMessageBox::No,
                                          .default_button = QMessageBox::Yes});
    if (answer == QMessageBox::Yes)
        open_document_or_tell(alerts->parent.data(), t->xl_path);
}

} // namespace velmora
