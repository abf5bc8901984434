// Predictions of a worksheet tab: the step built from the prediction dialog's answers, the
// time-series additions and the forecast chart request, the MLflow pages, the registration
// report and the region's experiment services.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def_model.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/tracking_uri.h"
#include "core/data/worksheet_manager.h"
#include "forms/scoring_form/scoring_form.h"
#include "modeling/modeling_prompts/predict_dialog.h"
#include "worksheet/sheet_pane_jobs/get_experiment_services_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

namespace velmora {

using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

// Turns the answers of the prediction dialog into a step, runs it and logs the outcome, and serves
// the MLflow page, the model registration result and the experiment services of a Kubernetes
// region. The model's location picks the step type and parameters; consent for a foreign model
// file, the model's column list and the time-series additions are then layered onto that same
// step. A time-series prediction can also queue a chart as a future action before the step runs.
// API tokens are remembered per address in the tab, so that steps which come back without one can
// be filled in again.
void WSTab::_on_predict_dialog_ok(PredictDialog &d)
{
    // An empty result means there is nothing to run: the MLflow page was opened instead, the
    // location is not supported, or the user refused to load the model.
    std::optional<Step> step = _predict_step_from_dialog(d);
    if (!step)
        return;
    // The activity entry is written when the run ends, as success or error.
    const QString entry = step->get_friendly_name();
    _run_step_list_then({*step}, [this, entry](bool ok) {
        if (ok)
            wsm_ptr->add_sys_log_success(entry);
        else
            wsm_ptr->add_sys_log_err(entry);
    });
}

// Builds the step in a fixed order: location first, since it creates the step, then consent,
// column list and time-series parameters, which insert into it. Moving an insertion above the
// location branches would lose it, as they assign a whole new step. An unknown location throws
// rather than returning an empty result.
std::optional<Step> WSTab::_predict_step_from_dialog(PredictDialog &d)
{
    if (d.open_mlflow_ui) {
        _open_mlflow_ui();
        return std::nullopt;
    }
    const bool mlflow = d.is_mlflow_location(), s3 = d.is_s3_location(), worker = d.is_cloud_worker_location(),
               api = d.is_api_location();
    const QStringList selected = d.get_selected_features();
    const QString problem_type = d.problem_type().value_or(QString());
    const int future_horizon = d.future_horizon();
    const bool visualize = d.visualize();
    // Matched without regard to case anywhere in the text: "Time series" and "timeseries" both
    // count, "regression" does not, and a missing problem type becomes an empty string and does
    // not either.
    const bool time_series = problem_type.toUpper().contains(QLatin1String("TIME"));
    // The dialog gives "prediction" for a blank name at every location.
    const QString new_column_name = d.new_column_name();
    const QString model_name = d.model_name().value_or(QString());

    if (s3) {
        notifier().popup_error(QStringLiteral("Reading models directly from S3 is not finalized yet.\n\nIn the mean time,"
                                              "you can store models on S3 through MLflow"));
        return std::nullopt;
    }
    Step step;
    if (mlflow) {
        QString uri = d.ui->model_path_line_edit->text();
        // Quotes go first and the trim comes last, so blanks that stood inside the quotes are
        // removed too: ' models:/churn/3 ' typed with its quotes becomes models:/churn/3.
        uri.remove(QLatin1Char('\'')).remove(QLatin1Char('"'));
        // The tracking address is a secret: the step keeps it with its password masked, and
        // the worker client puts the stored value back when it sends the step.
        step = Step(StepType::NODE_PREDICT,
                    {{StepParam::NODE_MODEL_MLFLOW_TRACKING_URI,
                      velmoracore::mask_tracking_uri(d.mlflow_tracking_uri.value_or(QString()))},
                     {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, uri.trimmed()},
                     {StepParam::NEW_COLUMN_NAME, new_column_name},
                     {StepParam::COLUMN_LIST, selected},
                     {StepParam::MODEL_PROBLEM_TYPE, problem_type}});
    } else if (worker) {
        step = Step(StepType::NODE_PREDICT, {{StepParam::MODEL_CONF_FILE, d.ui->model_path_line_edit->text()},
                                             {StepParam::NEW_COLUMN_NAME, new_column_name},
                                             {StepParam::COLUMN_LIST, selected},
                                             {StepParam::MODEL_PROBLEM_TYPE, problem_type}});
    } else if (api) {
        // Dereferenced without a test, so the dialog must have its selection state set whenever it
        // reports an API location.
        const ModelSelectionState &state = *d.model_selection_state;
        step = Step(StepType::PREDICT_API, {{StepParam::PREDICT_API_URL, state.model_url()},
                                            {StepParam::PREDICT_API_TOKEN, state.token().value_or(QString())},
                                            {StepParam::COLUMN_LIST, selected},
                                            {StepParam::PREDICT_API_BATCH_SIZE, velmoracore::CoreDefModel::DEFAULT_BATCH_SIZE},
                                            {StepParam::NEW_COLUMN_NAME, new_column_name}});
        // Strictly greater: a table with exactly the threshold number of rows is sent without the
        // compression parameter.
        if (wsm_ptr->ws.df.num_rows() > velmoracore::CoreDefModel::DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN)
            step.step_params.insert(StepParam::COMPRESSION_ALGO, QStringLiteral("lz4"));
    } else {
        throw velmoracore::NotImplementedError(QStringLiteral("Unknown prediction method"));
    }

    // Loading a model file the worker did not build runs the code it holds: only with a yes,
    // and only that very file.
    if (step.step_type == StepType::NODE_PREDICT && d.foreign_model_sha256) {
        const auto reply = alerts->question(
            QStringLiteral("This model file came from outside this Cloud Worker. Loading it runs the code it holds. Load it?"),
            {.details = QStringLiteral("Model: %1\nSHA-256 of its file: %2")
                            .arg(d.ui->model_path_line_edit->text().trimmed(), *d.foreign_model_sha256),
             .buttons = QMessageBox::Yes | QMessageBox::No,
             .default_button = QMessageBox::No});
        // Anything but an explicit Yes, closing the box included, drops the whole prediction.
        if (reply != QMessageBox::Yes)
            return std::nullopt;
        step.step_params.insert(StepParam::MODEL_TRUSTED_SHA256, *d.foreign_model_sha256);
    }

    // With differing counts the columns cannot be paired, so the run goes ahead with a warning and
    // without the model's column list.
    if (d.features_list.size() != selected.size()) {
        logger().warning(QStringLiteral("Model feature count does not match selected features. Prediction might fail"));
    } else if (!_model_column_matches_selected_columns(d.features_list, selected)) {
        // Same count but other names: features [a, b] with selected [a, c] sends [a, b] along,
        // since c is unknown to the model. Selected [b, a] would not, as order is ignored.
        logger().debug(QStringLiteral("Sending model column list to predictor since selector feature names do not match "
                                      "requested col names."));
        step.step_params.insert(StepParam::MODEL_COLUMN_LIST, d.features_list);
    } else {
        logger().debug(QStringLiteral("Not sending model column list to predictor. "));
    }

    if (time_series) {
        // A date column is assumed only when exactly one column is selected; with several there is
        // no telling which holds the dates, and the chart is then queued without its layers.
        const std::optional<QString> date_col = selected.size() == 1 ? std::optional(selected.first()) : std::nullopt;
        _predict_time_series_extra_steps(future_horizon, model_name, step, visualize, date_col, d.target_column(),
                                         new_column_name);
    }
    return step;
}

// Remembers tokens by address. Steps with an empty token are skipped, so they do not wipe a stored
// one; when two steps share an address, the later token wins.
void WSTab::_keep_predict_api_tokens(const velmoracore::StepList &step_list)
{
    for (const Step &s : step_list) {
        const QString token = s.step_params.value(StepParam::PREDICT_API_TOKEN).toString();
        if (s.step_type == StepType::PREDICT_API && !token.isEmpty())
            _predict_api_tokens.insert(s.step_params.value(StepParam::PREDICT_API_URL).toString(), token);
    }
}

void WSTab::_restore_predict_api_tokens()
{
    if (_predict_api_tokens.isEmpty())
        return;
    for (Step &s : wsm_ptr->ws.step_list) {
        // A step that has the token parameter is left alone, even if its value is empty; only a
        // missing parameter is filled in.
        if (s.step_type != StepType::PREDICT_API || s.step_params.contains(StepParam::PREDICT_API_TOKEN))
            continue;
        const auto it = _predict_api_tokens.constFind(s.step_params.value(StepParam::PREDICT_API_URL).toString());
        if (it != _predict_api_tokens.constEnd())
            s.step_params.insert(StepParam::PREDICT_API_TOKEN, *it);
    }
}

// Tests one direction only: each selected name must occur in the model's list, with the same case.
// An empty selection matches, and extra model columns go unnoticed, which is why the caller
// compares the counts first.
bool WSTab::_model_column_matches_selected_columns(const QStringList &model_col_list, const QStringList &selected_col_list)
{
    for (const QString &name : selected_col_list)
        if (!model_col_list.contains(name))
            return false;
    return true;
}

void WSTab::_visualize_after_predicting(const std::optional<QString> &graph_title, const std::optional<QString> &date_col,
                                        const std::optional<QString> &target_col, const std::optional<QString> &new_col)
{
    QString title;
    if (graph_title && !graph_title->isEmpty())
        title = graph_title->toLower().contains(QLatin1String("forecast")) ? *graph_title
                                                                            : *graph_title + QStringLiteral(" Forecast");
    else
        title = tab_name() + QStringLiteral(" forecast");
    QVariantMap extra{{QStringLiteral("graph_title"), title}};
    auto given = [](const std::optional<QString> &s) { return s && !s->isEmpty(); };
    // The layers need all three names: they plot the target and the new column against the same
    // date column. If one is missing or empty, the action carries just the title.
    if (given(date_col) && given(target_col) && given(new_col))
        extra.insert(QStringLiteral("layer_struct"), _generate_plot_struct(*date_col, *target_col, *date_col, *new_col));
    _add_future_action(FutureAction(FutureActionType::VISUALIZE_PLOT, extra));
}

// Changes the caller's step in place; the returned reference is that same object. A horizon of
// zero or less throws before anything is changed.
velmoracore::Step &WSTab::_predict_time_series_extra_steps(int future_horizon, const QString &model_name, Step &step,
                                                           bool visualize, const std::optional<QString> &date_col,
                                                           const std::optional<QString> &target_col,
                                                           const std::optional<QString> &new_col)
{
    if (future_horizon <= 0)
        throw velmoracore::AssertionError(QStringLiteral("Future horizon is required for time series"));
    step.step_params.insert(StepParam::MODEL_FORECAST_HORIZON, future_horizon);
    // The app's sample size grows by the horizon, so 1000 with a horizon of 12 becomes 1012. An
    // unset size or zero is left untouched, since adding to zero would turn it into a limit of
    // just the horizon.
    if (wsm_ptr->sampling_settings && wsm_ptr->sampling_settings->sample_size_app &&
        *wsm_ptr->sampling_settings->sample_size_app != 0)
        *wsm_ptr->sampling_settings->sample_size_app += future_horizon;
    if (visualize)
        _visualize_after_predicting(model_name, date_col, target_col, new_col);
    return step;
}

void WSTab::_open_mlflow_ui()
{
    if (!node) {
        notifier().popup_error(QStringLiteral("A Cloud Worker is needed for this feature."));
        return;
    }
    signals().on_open_ext_svc_web_page(QStringLiteral("mlflow"), node, node->to_string() + QStringLiteral(" MLflow"),
                                       QStringLiteral("/#/models"), QStringLiteral("MLflow UI on ") + node->name);
}

void WSTab::_on_model_registered(VMRThread *register_model_thread)
{
    _release_task(register_model_thread);
    notifier().notify_thread_result(register_model_thread);
}

void WSTab::_start_get_experiment_services()
{
    // The cast doubles as the test: a null region or one of another kind gives null, and the
    // services already held stay as they are.
    auto k8s = std::dynamic_pointer_cast<velmoracore::K8sRegion>(region);
    if (!k8s)
        return;
    auto *t = new GetExperimentServicesThread(ui, k8s);
    thread_manager->start_thread(t, [this](VMRThread *done) {
        _release_task(done);
        _get_experiment_services_thread_finished(done);
    });
}

void WSTab::_get_experiment_services_thread_finished(VMRThread *thread)
{
    auto *t = static_cast<GetExperimentServicesThread *>(thread);
    // A failure is reported on the status bar only, as this lookup runs in the background and need
    // not interrupt the user.
    if (!t->success())
        notifier().notify_thread_result(t, {.force_status_bar = true});
    experiment_services = t->experiment_services;
}

} // namespace velmora
