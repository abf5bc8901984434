// The worksheet's Model and Predict commands: the build status of a running build (abort,
// the log in the notebook), a new build from the build dialog's answers with its time-sample
// detour, the prediction dialog, and the built model's notebook and Excel workbook.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/desktop_opener.h"
#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/core_def_model.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_json.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "forms/automl_form/automl_form.h"
#include "modeling/modeling_prompts/build_model_dialog.h"
#include "modeling/modeling_prompts/model_status_dialog.h"
#include "modeling/modeling_prompts/predict_dialog.h"
#include "settings/preference_jobs/read_secret_setting_thread.h"
#include "worksheet/sheet_pane_jobs/download_files_thread.h"
#include "worksheet/sheet_pane_jobs/future_action.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QUuid>

#include <cstdio>

namespace velmora {

using velmoracore::ModelConfig;
using velmoracore::ModelType;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// Null and empty text both become "no value", so a blank description or model limit reaches the
// ModelConfig as absent instead of as an empty string.
std::optional<QString> none_if_empty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// on_predict hands this same constant to show_status_bar and to end_status_bar, so the line that
// is ended cannot differ in wording from the line that was shown.
const QString READING_TRACKING_URI_LINE = QStringLiteral("Reading the MLflow settings from the secret store...");

// Accepts a base-10 integer with surrounding spaces: " 5000 " gives 5000. An empty field, "12.5"
// or "1e4" throws a ValueError whose message starts with the text in `what`, which _on_model turns
// into a popup.
qint64 whole_number(const QLineEdit *edit, const QString &what)
{
    bool ok = false;
    const qint64 n = edit->text().trimmed().toLongLong(&ok);
    if (!ok)
        throw velmoracore::ValueError(what + QStringLiteral(" must be a whole number"));
    return n;
}

} // namespace

// ---- the Model command ----------------------------------------------------------------------

void WSTab::_on_model(const std::optional<ModelOption> &model_option, const std::optional<QStringList> &selected_column_list)
{
    // Exceptions thrown while the dialog's answers are read, such as whole_number's for "12.5",
    // end here as a popup and do not leave the command handler.
    try {
        // The command has two meanings. While building_model is true it opens the status dialog
        // and ignores both arguments; otherwise it starts a new build with them. The flag is set
        // in _on_create_and_check_model_thread_finished and cleared in _end_model_build_follow_up.
        if (building_model) {
            _on_model_status();
            return;
        }
        _on_model_new_build(model_option, selected_column_list);
    } catch (const std::exception &e) {
        // Reached before the tab changed: the dialog's answers could not be read.
        notifier().popup_error(QString::fromUtf8(e.what()), {.details = velmoracore::Err::get_err_traceback()});
    }
}

void WSTab::_on_model_status()
{
    // The dialog gets a callback and not a copy of the status, because each finished status task
    // replaces the summary and the log while the dialog is open.
    ModelStatusDialog dialog(main_frame(), [this] { return _get_current_model_build_status(); });
    // Published so that _end_model_build_follow_up, which can run inside this dialog's own event
    // loop, can close it when the build ends. The dialog lives on the stack, so the pointer must
    // not outlast this method.
    model_build_status_prep_prompts = &dialog;
    const bool accepted = status_dialog_runner ? status_dialog_runner(dialog) : dialog.exec() == QDialog::Accepted;
    // The member may already have been set to null by _end_model_build_follow_up, or hold another
    // dialog by now, so it is cleared just when it still points to this one.
    if (model_build_status_prep_prompts == &dialog)
        model_build_status_prep_prompts = nullptr;
    if (!accepted)
        return;
    // A build that ended while the dialog stayed open (saving its log) is not aborted.
    if (dialog.abort_requested && building_model) {
        logger().debug(QStringLiteral("Aborting model build"));
        // An abort has no stop call of its own: the worksheet is reconfigured with the node and
        // sampling settings it already has.
        _reconfigure_worksheet(node, sampling_settings());
    }
    // Tested apart from the abort, so both requests can be carried out in one go. The argument
    // false selects the log file in place of the notebook.
    if (dialog.open_log_folder_requested)
        _open_model_dir_in_jupyter(false);
}

// Works through checks first and state last: active worker, start questions, dialog, finished
// configuration. Leaving at any of these points keeps the previous build's configuration and log
// in place, so new early exits belong above the first assignment to the active_model_build_task
// members.
void WSTab::_on_model_new_build(const std::optional<ModelOption> &model_option,
                                const std::optional<QStringList> &selected_column_list)
{
    if (!fleet_control || !fleet_control->verify_wn_is_active())
        return;
    if (!_model_start_questions())
        return;
    BuildModelDialog dialog(main_frame(), *wsm_ptr, tab_name(), model_option, selected_column_list, experiment_services);
    const bool accepted = build_dialog_runner ? build_dialog_runner(dialog) : dialog.exec() == QDialog::Accepted;
    // A dialog that was not accepted is either a plain cancel or a request for time sampling;
    // time_sampling_requested tells them apart.
    if (!accepted) {
        if (dialog.time_sampling_requested) {
            // Holds the date column first and the target second. Unselected or empty ones are left
            // out, so the list has zero to two names.
            QStringList columns;
            for (const std::optional<QString> &c : {dialog.get_selected_date_column(), dialog.get_selected_target_column()})
                if (c && !c->isEmpty())
                    columns << *c;
            // Recorded before on_time_sample is called and with the same columns, so the action is
            // already in place whatever that call does at once.
            _add_future_action(FutureAction(FutureActionType::MODEL_TIME_SERIES,
                                            QVariantMap{{QStringLiteral("selected_column_list"), columns}}));
            on_time_sample(columns, false);
        }
        return;
    }
    // No value means that the user has already been told why by a popup, so the return below adds
    // no message.
    const std::optional<ModelConfig> conf = _model_config_from_dialog(dialog);
    if (!conf)
        return;

    // _get_current_model_build_status reads these two members. Setting the configuration and
    // emptying the log here keeps the status dialog from showing the previous build while the
    // first task is still running.
    active_model_build_task_model_config = *conf;
    active_model_build_task_build_log.clear();
    _starting_long_running_node_task();
    set_ready(false);
    model_build_start_time = QDateTime::currentDateTime();
    // Has to follow set_ready(false): the Model action must stay usable during a build, since it
    // is the way to the status dialog and to the abort.
    set_action_enabled(QStringLiteral("model"), true);
    // Drops the log, the reported log position, the error count and the start-notice flag that an
    // earlier build left behind.
    model_build_carry = {};
    _start_create_and_check_model_thread(*conf);
    wsm_ptr->add_sys_log_success(QStringLiteral("Creating model"));
    // The worksheet keeps the configuration as a plain variant map, made by way of its JSON form.
    // It is the configuration as answered in the dialog, before a build task has updated it.
    wsm_ptr->ws.build_model_step =
        Step(StepType::NODE_MODEL_BUILD,
             {{StepParam::MODEL_CONF, velmoracore::api_json::to_jv(*conf).toObject().toVariantMap()}});
}

// Fails in two ways that callers must tell apart: a missing target shows a popup and returns no
// value, while an unknown model type or an unreadable number throws. It changes nothing in the
// tab, so either way out leaves a former build's data as it was.
std::optional<ModelConfig> WSTab::_model_config_from_dialog(const BuildModelDialog &dialog)
{
    const Ui_build_model_dialog &ui = *dialog.ui;
    const std::optional<ModelType> model_type = dialog.get_model_type();
    if (!model_type)
        throw velmoracore::NotImplementedError(QStringLiteral("Model type is not implemented"));
    QString model_name = ui.model_name_edit->text();
    std::optional<QString> target, time_feature, time_frequency;
    std::optional<int> num_clusters;
    const std::optional<int> feature_selection = dialog.get_feature_selection_top_percent();

    switch (*model_type) {
    case ModelType::CLASSIFICATION:
    case ModelType::REGRESSION:
    case ModelType::TIME_SERIES: {
        // The column name comes from the item's user data and not from its visible text. An entry
        // without data therefore counts as no selection, even if it shows a label.
        const QVariant data = ui.target_combo->currentData(Qt::UserRole);
        if (data.isNull() || !data.isValid() || data.toString().isEmpty()) {
            notifier().popup_error(QStringLiteral("Please select target column."), {.user_error = true});
            return std::nullopt;
        }
        target = data.toString();
        // A blank name is filled from the target: for the column "price" the model is called
        // "price prediction".
        if (model_name.size() < 1)
            model_name = *target + QStringLiteral(" prediction");
        if (*model_type == ModelType::TIME_SERIES) {
            time_feature = dialog.get_selected_date_column();
            // The frequency is looked up in the worksheet's steps for this very date column;
            // without a date column both time values stay absent.
            if (time_feature)
                time_frequency = _get_time_frequency_from_steps(*time_feature);
        }
        break;
    }
    case ModelType::ANOMALY:
        if (model_name.size() < 1)
            model_name = QStringLiteral("Anomaly Detection");
        break;
    case ModelType::CLUSTERING:
        // Set in this case alone, so the other model types pass on no cluster count.
        num_clusters = ui.number_of_clusters_spinbox->value();
        if (model_name.size() < 1)
            model_name = QStringLiteral("Clustering");
        break;
    }

    ModelConfig c;
    c.model_name = model_name;
    c.model_desc = none_if_empty(ui.model_desc_text_edit->value());
    c.target = target;
    c.re_sample_size = whole_number(ui.training_samples_edit, QStringLiteral("The number of training rows"));
    c.problem_type = velmoracore::model_type_text(*model_type);
    c.limit_to_models = none_if_empty(dialog.get_limit_to_models());
    // The tick counts just on an AWS image worker. With another kind of worker, or with no node,
    // use_gpu is false whatever the box shows.
    c.use_gpu = node && velmoracore::is_aws_image_worker(*node) && ui.use_gpu_check->isChecked();
    c.explain = ui.explain_check->isChecked();
    c.sensitive_features = ui.fairness_features_edit->text();
    c.feature_selection_percent = feature_selection;
    c.time_feature = time_feature;
    c.time_frequency = time_frequency;
    c.num_clusters = num_clusters;
    c.user_name = velmoracore::OSHelper::get_current_user_name();
    c.node_name = node ? node->name : QString();
    c.node_instance_id = node ? node->instance_id : QString();
    c.build_for_excel = ui.build_excel_check->isChecked();
    // The two kinds of build exclude each other: ticking Excel switches the full build off.
    c.build_full_fledged = !c.build_for_excel;
    // The Excel row count is parsed just for an Excel build, so leftover text in that field cannot
    // stop a full build with an error.
    if (c.build_for_excel)
        c.excel_rows_to_export = whole_number(ui.excel_rows_edit, QStringLiteral("The number of Excel rows"));
    c.log_experiments = ui.log_exp_check->isChecked();
    if (c.log_experiments) {
        const QString exp_name = ui.log_exp_name_edit->text();
        // model_name already includes the default chosen above, so with both names left blank and
        // the target "price" the experiment is also called "price prediction".
        c.log_exp_name = exp_name.isEmpty() ? model_name : exp_name;
        // A secret: when this run has not read it yet, the build task reads it.
        c.log_db_conn_str = core_conf.mlflow__db_conn_str.cached_value();
        c.log_artifacts_url = QString(core_conf.mlflow__artifacts_uri);
    }
    c.setup_params = dialog.get_setup_params();
    c.tune_params = dialog.get_tune_params();
    return c;
}

// ---- the Predict command --------------------------------------------------------------------

void WSTab::on_predict()
{
    if (!_ws_ready_check())
        return;
    if (!fleet_control || !fleet_control->verify_wn_is_active())
        return;
    // With neither Kubernetes nor a node there is nowhere to predict. The command ends here
    // whether or not the upload is accepted, as the upload is a task of its own.
    if (!fleet_control->k8s_active() && !node) {
        if (ask_for_uploading_file_to_cloud_node())
            start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        return;
    }
    // Told before the dialog is filled in, not by the worker after it.
    if (const QString why = _predict_refusal(); !why.isEmpty()) {
        alerts->error(why, {.user_error = true});
        return;
    }
    // The dialog may open long after this call, when a task has finished. The lambdas therefore
    // hold a weak pointer and lock it on each use, which neither keeps a closed tab alive nor
    // reaches into a destroyed one.
    std::weak_ptr<Tab> weak = weak_from_this();
    const auto open_dialog = [weak](const QString &tracking_uri) {
        auto self = std::static_pointer_cast<WSTab>(weak.lock());
        if (!self || self->state() == TabState::DELETED)
            return;
        // The OK callback locks the tab again through the weak pointer, since it runs later, from
        // within the dialog's event loop.
        PredictDialog dialog(self->main_frame(), self->wsm_ptr, self->tab_id, self->wsm_ptr->ws.df.columns(),
                             [weak](PredictDialog &d) {
                                 if (auto tab = std::static_pointer_cast<WSTab>(weak.lock()))
                                     tab->_on_predict_dialog_ok(d);
                             },
                             tracking_uri);
        if (self->predict_dialog_runner)
            self->predict_dialog_runner(dialog);
        else
            dialog.exec();
    };
    // The tracking address is a secret: the dialog opens once a task has read it, unless this
    // run knows it already.
    if (const std::optional<QString> known = core_conf.mlflow__db_conn_str.cached_value()) {
        open_dialog(*known);
        return;
    }
    // A repeated Predict during the read starts no second task; the dialog opens once, when the
    // first read is done.
    if (_reading_tracking_uri)
        return;
    _reading_tracking_uri = true;
    notifier().show_status_bar(READING_TRACKING_URI_LINE, 60000);
    auto *read = new ReadSecretSettingThread(main_frame(), core_conf.mlflow__db_conn_str);
    thread_manager->start_thread(read, [weak, open_dialog](VMRThread *t) {
        auto *done = static_cast<ReadSecretSettingThread *>(t);
        // The address is copied out before purge_payload and before the task is released; the
        // success flag below is likewise read ahead of the release.
        const QString tracking_uri = done->value;
        done->purge_payload();
        const bool read_ok = done->success();
        // Comes before the check for a living tab, so the task is let go and the status line ended
        // even when the tab has gone.
        WSTab::_release_task(t);
        notifier().end_status_bar(READING_TRACKING_URI_LINE);
        auto self = std::static_pointer_cast<WSTab>(weak.lock());
        if (!self)
            return;
        // Cleared before the result is looked at, so that Predict can be tried again after a
        // failed read.
        self->_reading_tracking_uri = false;
        if (!read_ok) {
            self->notifier().popup_error(QStringLiteral("Could not read the MLflow settings from the secret store"));
            return;
        }
        // Opened after this handler has returned, so that no other completion waits in its loop.
        QTimer::singleShot(0, self->context(), [open_dialog, tracking_uri] { open_dialog(tracking_uri); });
    });
}

// ---- the model's notebook and Excel workbook ------------------------------------------------

void WSTab::_open_model_dir_in_jupyter(bool show_notebook)
{
    // This check and the next write to the log alone; the user sees no message when the
    // configuration or the node is missing.
    if (!active_model_build_task_model_config) {
        logger().error(QStringLiteral("self.active_model_build_task_model_config is none"));
        return;
    }
    if (!node) {
        logger().error(QStringLiteral("The worksheet has no Cloud Worker to open the model on"));
        return;
    }
    const ModelConfig &mc = *active_model_build_task_model_config;
    // Built relative to the models folder: the short name "price" and the version "v2" give
    // "price/v2/", followed by the notebook's name or by the log file inside the experiment
    // folder.
    QString path = mc.short_model_name.value_or(QString()) + QLatin1Char('/') + mc.version_name.value_or(QString()) +
                   QLatin1Char('/');
    path += show_notebook ? velmoracore::CoreDefModel::MODEL_NOTEBOOK_NAME
                          : velmoracore::CoreDefModel::MODEL_EXPERIMENT_DIR + QLatin1Char('/') +
                                velmoracore::CoreDefModel::MODEL_LOG_FILE;
    QString home = velmoracore::node_home_path(*node);
    // Cutting trailing slashes leaves a single one at the join: "/home/u/" becomes "/home/u". The
    // size test keeps a bare "/" and ends the loop there.
    while (home.size() > 1 && home.endsWith(QLatin1Char('/')))
        home.chop(1);
    const QString on_node = home + QLatin1Char('/') + velmoracore::CoreDefModel::MODELS_DIR + QLatin1Char('/') + path;
    // The helper encodes each name and refuses one that would leave the model's folder.
    const std::optional<QString> suffix = velmoracore::notebook_url_suffix(*node, on_node, show_notebook);
    if (!suffix) {
        logger().error(QStringLiteral("Model path cannot be opened in Jupyter Lab: ") + on_node);
        notifier().show_status_bar(velmoracore::NodePaths::NOT_OPENABLE_IN_JUPYTER_MSG);
        return;
    }
    signals().on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node, node->name + QStringLiteral(" notebook"),
                                       *suffix, QStringLiteral("Jupyter notebook on Cloud Worker ") + node->name);
}

// Completion of the Excel download started in _show_model_result_dialog. That caller releases the
// task after this method returns, so the task stays readable throughout, even while the question
// box is open.
void WSTab::_xl_model_download_finished(VMRThread *thread)
{
    // Cleared ahead of every return and throw, because _show_model_result_dialog refuses another
    // Excel download for as long as the flag is set.
    download_xl_files_thread_is_running = false;
    auto *t = static_cast<DownloadFilesThread *>(thread);
    if (!t->success()) {
        notifier().notify_thread_result(t);
        return;
    }
    // The download arrives under a fixed name in the task's client folder; the path the user chose
    // travels separately in dynamic_args.
    const QString downloaded = QDir(t->client_dir).filePath(velmoracore::CoreDef::XL_MODEL_FILE_NAME);
    try {
        const QString dest = t->dynamic_args.value_or(QVariantMap()).value(QStringLiteral("local_xl_path")).toString();
        if (dest.isEmpty())
            throw velmoracore::ValueError(QStringLiteral("No destination path was given for the Excel model"));
        const QFileInfo dest_info(dest);
        const QString folder = dest_info.absolutePath();
        if (!QDir().mkpath(folder))
            throw velmoracore::VMRError(QStringLiteral("Could not create the folder ") + folder);
        // The new workbook is complete beside the destination before it replaces the old one.
        const QString part = QDir(folder).filePath(QStringLiteral(".") + dest_info.fileName() + QStringLiteral(".") +
                                                   QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                                   QStringLiteral(".part"));
        // Copying is the fallback when the file cannot be renamed. A failed copy may leave a
        // fragment, so the partial file is removed before the throw.
        if (!QFile::rename(downloaded, part) && !QFile::copy(downloaded, part)) {
            QFile::remove(part);
            throw velmoracore::VMRError(QStringLiteral("Could not move the downloaded workbook ") + downloaded);
        }
        // rename(2) replaces an existing destination in one step.
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(dest_info.absoluteFilePath()).constData()) != 0) {
            QFile::remove(part);
            throw velmoracore::VMRError(QStringLiteral("Could not put the workbook at ") + dest);
        }
        // Matters after the copy fallback, which leaves the source behind; after a rename there is
        // nothing left to remove.
        QFile::remove(downloaded);
        const auto answer = alerts->question(QStringLiteral("Model export to ") + dest_info.fileName() +
                                                 QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
                                             {.title = QStringLiteral("Export completed"),
                                              .buttons = QMessageBox::Yes | QMessageBox::No,
                                              .default_button = QMessageBox::Yes});
        if (answer == QMessageBox::Yes)
            open_document_or_tell(alerts->parent.data(), dest_info.absoluteFilePath());
    } catch (const std::exception &) {
        const QString traceback = velmoracore::Err::get_err_traceback();
        logger().error(QStringLiteral("Could not download Excel model.\n") + traceback);
        notifier().popup_error(QStringLiteral("Could not download Excel model."), {.details = traceback});
    }
}

} // namespace velmora
