/*
 * Lets the user pick a trained model, loads its description in the background and pairs the
 * model's input features with the worksheet's columns. The chosen location decides how a model is
 * picked and which loader runs; the loaders end in a display step that builds one row per feature
 * and preselects similar column names. OK stays disabled until a model has been shown, and is then
 * checked by collecting the answers the caller will read. A generation counter, raised by each
 * load and each change of location, makes late answers from older background tasks fall away.
 * Feature names, labels, choosers and help labels are parallel lists, so an index must mean the
 * same feature in each of them.
 */
#include "modeling/modeling_prompts/predict_dialog.h"

#include "app/bounded_text/text_bounds.h"
#include "core/base/atomic_file.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "app/common_visuals/get_model_config_thread.h"
#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/text_util.h"
#include "appdefs/vmr_generic_util.h"
#include "core/base/core_def.h"
#include "core/base/core_def_model.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/cloud/regions.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "forms/scoring_form/scoring_form.h"
#include "modeling/modeling_prompts/get_model_meta_thread.h"
#include "modeling/modeling_prompts/search_models_dialog.h"
#include "forms/estimator_lookup_form/estimator_lookup_form.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QUuid>

namespace velmora {

namespace {

// The limit itself still matches: a best score of 60 is taken, one of 59 ends the matching.
constexpr int FUZZY_THRESHOLD = 60; // TextUtil::fuzzy_search scores 0 to 100
// Counts picked pairs, taken or skipped, because each pick scans the whole feature by column table
// again.
constexpr int FUZZY_ITERATION_LIMIT = 10000;

// Lets a finished task go once its thread has left run() (a QThread destroyed while running
// aborts the process).
void release_later(VMRThread *task)
{
    // Null is accepted because callers pass the content of a guarded pointer that may be empty.
    if (!task)
        return;
    task->final_on_finished = nullptr;
    QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
    // Connecting first and asking afterwards leaves no gap: a thread that ended before the
    // connection is caught here, and one that ends later is caught by the signal. Asking twice for
    // deleteLater is harmless.
    if (task->isFinished())
        task->deleteLater();
}

constexpr int DIALOG_WIDTH = 600;
// The features a model shows without scrolling, and the lines its description keeps.
constexpr int FEATURE_ROWS_SHOWN = 6;
constexpr int DESCRIPTION_LINES = 3;

// Lower case lets the location tests below ignore how the entries are capitalised.
QString lower_text(const QComboBox *combo)
{
    return combo->currentText().toLower();
}

} // namespace

// The columns fill the chooser of each feature, and on_dialog_ok, which may be empty, receives the
// dialog itself once it was accepted. The steps in the body depend on their order: room is
// reserved before the frames are hidden and the dialog is sized, and the location list is filled
// before its first state is applied.
PredictDialog::PredictDialog(QWidget *parent_, std::shared_ptr<velmoracore::WorksheetManager> wsm_, int parent_tab_id_,
                             QStringList arr_all_columns_, OnDialogOk on_dialog_ok_,
                             std::optional<QString> mlflow_tracking_uri_)
    : VMRDialog(parent_), ui(std::make_unique<Ui_PredictDialog>()), wsm(std::move(wsm_)), parent_tab_id(parent_tab_id_),
      arr_all_columns(std::move(arr_all_columns_)), on_dialog_ok(std::move(on_dialog_ok_)),
      mlflow_tracking_uri(std::move(mlflow_tracking_uri_)),
      h_expanding_size_policy(QSizePolicy::Expanding, QSizePolicy::Fixed),
      fixed_size_policy(QSizePolicy::Fixed, QSizePolicy::Fixed)
{
    // Checked first because filling the location list already reads wsm->node.
    if (!wsm)
        throw velmoracore::TypeError(QStringLiteral("The prediction dialog needs a worksheet manager"));
    ui->setupUi(this);
    const QPixmap header(QStringLiteral(":/rc/img/toolbar/predict.png"));
    if (!header.isNull())
        ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Model names, descriptions and help come from outside: never read as markup.
    for (QLabel *l : {ui->model_name_label, ui->model_description_label, ui->frequency_label})
        l->setTextFormat(Qt::PlainText);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this] { _on_cancel(); });
    _keep_place_as_models_load();
    _hide_model_frames();
    _resize_dialog();
    connect(ui->model_location_combo, &QComboBox::currentTextChanged, this, [this] { _on_model_location_combo_changed(); });
    _populate_model_location_combo();
    // The list was filled with its signals blocked, so the first location has to be applied by
    // hand.
    _on_model_location_combo_changed();
    connect(ui->load_model_button, &QPushButton::clicked, this, [this] { _on_load_model_details_clicked(); });
    connect(ui->pick_model_path_tool_button, &QToolButton::clicked, this, [this] { _on_pick_model_path_clicked(); });
    ui->forecast_horizon_spinbox->setValue(velmoracore::CoreDef::MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE);
    connect(ui->open_model_ws_button, &QPushButton::clicked, this, [this] { _on_open_model_ws(); });
    ui->open_model_ws_button->hide();
    // These form widgets would sit in the grid where the feature rows go. Leaving the layout does
    // not hide a widget, hence both calls.
    for (QWidget *w : {static_cast<QWidget *>(ui->temp_field_name_label), static_cast<QWidget *>(ui->temp_param_combo),
                       static_cast<QWidget *>(ui->temp_field_help)}) {
        w->hide();
        ui->params_grid_layout->removeWidget(w);
    }
    // Nothing is loaded yet; a successful display turns OK on.
    _set_ok_enabled(false);
}

PredictDialog::~PredictDialog()
{
    // The last finished task belongs to task_owner(), not to the dialog, so without this it would
    // stay in memory as long as that owner lives.
    release_later(last_completed_get_model_meta_thread.data());
}

QObject *PredictDialog::task_owner() const
{
    // The tasks outlive the dialog: the window it was opened over, else the application.
    return parent ? static_cast<QObject *>(parent.data()) : QCoreApplication::instance();
}

void PredictDialog::_set_ok_enabled(bool on)
{
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(on);
}

// Null unless model_conf holds a ModelConfig. It holds a ModelConfParser after a local .conf file
// was read, and std::monostate when no usable model is loaded.
const velmoracore::ModelConfig *PredictDialog::_config() const
{
    return std::get_if<velmoracore::ModelConfig>(&model_conf);
}

// ---- locations ------------------------------------------------------------------------------

void PredictDialog::_populate_model_location_combo()
{
    QComboBox *c = ui->model_location_combo;
    // Adding the first entry to an empty combo box makes it current, which would run the change
    // handler while the list is half filled.
    const QSignalBlocker block(c);
    c->clear();
    c->addItem(icons().model_api_icon(), QStringLiteral("Model Service (API)"));
    // _start_explore reads wsm->node unchecked when the worker is chosen, so that entry must not
    // be offered without a node.
    if (wsm->node) {
        c->addItem(icons().cloud_data_icon(), QStringLiteral("Cloud Worker"));
        c->addItem(icons().mlflow_icon(), QStringLiteral("MLflow"));
    }
}

// The location is known only by the entry's visible text, for example "service" in "Model Service
// (API)". An entry renamed in _populate_model_location_combo must keep the word tested here.
bool PredictDialog::is_api_location() const { return lower_text(ui->model_location_combo).contains(QLatin1String("service")); }
bool PredictDialog::is_mlflow_location() const { return lower_text(ui->model_location_combo).contains(QLatin1String("mlflow")); }
bool PredictDialog::is_cloud_worker_location() const { return lower_text(ui->model_location_combo).startsWith(QLatin1String("cloud")); }
bool PredictDialog::is_s3_location() const { return lower_text(ui->model_location_combo).contains(QLatin1String("s3")); }

void PredictDialog::_on_model_location_combo_changed()
{
    // The model shown so far belongs to the previous location and must not be confirmed under the
    // new one.
    _set_ok_enabled(false);
    // A load still running belongs to the location left behind.
    ++load_generation;
    const bool api = is_api_location(), mlflow = is_mlflow_location(), worker = is_cloud_worker_location();
    ui->model_path_line_edit->clear();
    _clean_model_details_widgets();
    _hide_model_frames();
    _resize_dialog();
    // At the model service the address comes only from the picker, which also starts the load, so
    // typing and the load button are both turned off.
    ui->model_path_line_edit->setReadOnly(api);
    ui->load_model_button->setVisible(!api);
    if (api) {
        ui->model_path_label->setText(QStringLiteral("Model address:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Please click [...] to search for models"));
    } else if (worker) {
        ui->model_path_label->setText(QStringLiteral("Model path:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Model .json file on Cloud Worker. Click [...] to search"));
    } else if (mlflow) {
        ui->model_path_label->setText(QStringLiteral("Model URI:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Model or run URI. Click [...] to search"));
    }
}

void PredictDialog::_hide_model_frames()
{
    ui->model_details_header_frame->hide();
    ui->model_details_frame->hide();
    ui->model_details_ts_frame->hide();
}

void PredictDialog::_keep_place_as_models_load()
{
    // A model's details keep their room before one loads and whatever it holds: its name in a
    // line and its description in a few (a longer one is cut in its paint and whole in its
    // tooltip), the features or the forecast in one place, the features scrolling in a room of
    // FEATURE_ROWS_SHOWN rows; the load button keeps its room at the model service. So choosing
    // a location or loading a model never moves OK under the pointer.
    PlaceKeeper::keep_room_when_hidden(ui->load_model_button);
    PlaceKeeper::keep_room_when_hidden(ui->model_details_header_frame);
    PlaceKeeper::keep_lines(ui->model_name_label, 1);
    PlaceKeeper::keep_lines(ui->model_description_label, DESCRIPTION_LINES);
    PlaceKeeper::take_turns({ui->model_details_frame, ui->model_details_ts_frame});
    // A throwaway chooser tells how high a row is in the current style and font.
    QComboBox row;
    // A layout may report a negative spacing, which would shrink the reserved room.
    const int spacing = std::max(0, ui->params_grid_layout->verticalSpacing());
    const QMargins m = ui->params_scroll_area->contentsMargins();
    // With a chooser 24 pixels high and a spacing of 6, six rows need 6 * (24 + 6) = 180 pixels,
    // plus the area's top and bottom margins.
    ui->params_scroll_area->setMinimumHeight(FEATURE_ROWS_SHOWN * (row.sizeHint().height() + spacing) + m.top() + m.bottom());
}

void PredictDialog::_resize_dialog()
{
    // One size whatever the model: its details have their room from the start.
    resize(DIALOG_WIDTH, sizeHint().height());
}

// ---- OK and Cancel --------------------------------------------------------------------------

QString PredictDialog::_check_answers() const
{
    // Collecting the answers is the check, so OK and the caller cannot disagree on what is
    // complete. Only a ValueError becomes a message for the user; other exceptions pass on. An
    // empty result means no problem.
    try {
        (void)get_selected_features();
    } catch (const velmoracore::ValueError &e) {
        return e.message();
    }
    return {};
}

void PredictDialog::_on_ok()
{
    // The search dialog's request for the MLflow pages needs no model.
    if (!open_mlflow_ui) {
        const QString problem = _check_answers();
        if (!problem.isEmpty()) {
            alerts->error(problem, {.user_error = true});
            return;
        }
    }
    // The dialog is accepted before the callback runs, and the callback reads the answers from
    // this object, so it must still exist then.
    accept();
    if (on_dialog_ok)
        on_dialog_ok(*this);
}

void PredictDialog::_on_cancel()
{
    reject();
}

// ---- answers --------------------------------------------------------------------------------

bool PredictDialog::is_time_series() const
{
    // The test looks for "time" in any capitalisation, so "Time_Series" counts. Without a model,
    // or with an empty problem type, the answer is false.
    const std::optional<QString> p = problem_type();
    return p && !p->isEmpty() && p->toUpper().contains(QLatin1String("TIME"));
}

QStringList PredictDialog::get_selected_features() const
{
    // A forecast has no feature rows to fill in; its only input is the date column, which must
    // exist in the data under exactly the model's name. The comparison is case-sensitive, so
    // "Date" does not stand in for "date".
    if (is_time_series()) {
        const auto *c = _config();
        const QString date_col = c && c->time_feature ? *c->time_feature : QString();
        if (date_col.isEmpty() || !arr_all_columns.contains(date_col))
            throw velmoracore::ValueError(QStringLiteral("Could not find ") + date_col +
                                          QStringLiteral(" date column in the data set. Please rename an existing date "
                                                         "column or add a new one to forecast."));
        return {date_col};
    }
    // One column per feature, in the model's own order, so position i answers feature i. The first
    // feature left on the blank entry stops the collection and is named in the error.
    QStringList out;
    for (int i = 0; i < feature_combo_list.size(); ++i) {
        const QString text = feature_combo_list[i] ? feature_combo_list[i]->currentText() : QString();
        if (text.isEmpty())
            throw velmoracore::ValueError(QStringLiteral("Please choose a column for the model feature ") +
                                          features_list.value(i) + QStringLiteral("."));
        out << text;
    }
    return out;
}

std::optional<QString> PredictDialog::problem_type() const
{
    if (const auto *c = _config())
        return c->problem_type;
    if (const auto *p = std::get_if<velmoracore::ModelConfParser>(&model_conf))
        return p->problem_type;
    return std::nullopt;
}

std::optional<QString> PredictDialog::model_name() const
{
    if (const auto *c = _config())
        return c->model_name;
    if (const auto *p = std::get_if<velmoracore::ModelConfParser>(&model_conf))
        return p->name;
    return std::nullopt;
}

std::optional<QString> PredictDialog::target_column() const
{
    // Only a ModelConfig is asked for its target; with a parsed .conf file the result is nullopt.
    if (const auto *c = _config())
        return c->target;
    return std::nullopt;
}

int PredictDialog::future_horizon() const { return ui->forecast_horizon_spinbox->value(); }
bool PredictDialog::visualize() const { return ui->visualize_now_check->isChecked(); }

QString PredictDialog::new_column_name() const
{
    const QString text = ui->predicted_label_name_line_edit->text();
    // Blank input, spaces included, falls back to "prediction". Other text is returned as typed,
    // so outer spaces are kept.
    return text.trimmed().isEmpty() ? QStringLiteral("prediction") : text;
}

// ---- picking the model ----------------------------------------------------------------------

void PredictDialog::_on_pick_model_path_clicked()
{
    const bool api = is_api_location(), worker = is_cloud_worker_location(), mlflow = is_mlflow_location(),
               s3 = is_s3_location();
    if (api || worker) {
        _start_explore();
        return;
    }
    if (mlflow) {
        SearchModelsDialog search(parent, wsm, mlflow_tracking_uri);
        if (search.exec() != QDialog::Accepted)
            return;
        // Looked at before the model choice, since this request needs none. With the flag set,
        // _on_ok skips the answer check and closes this dialog too, and the callback finds the
        // flag on it.
        if (search.open_mlflow_ui) {
            open_mlflow_ui = true;
            _on_ok();
            return;
        }
        // The version is read from the search dialog's widget, which outlives exec(). Model
        // "churn" with version "3" gives "models:/churn/3"; if either part is missing, the path
        // stays as it was. The load itself waits for the load button.
        const QString version = search.ui->v_to_use_combo->currentText();
        if (search.selected_model && !search.selected_model->isEmpty() && !version.isEmpty())
            ui->model_path_line_edit->setText(QStringLiteral("models:/") + *search.selected_model + QLatin1Char('/') + version);
        return;
    }
    if (s3)
        throw velmoracore::NotImplementedError(QStringLiteral("explore_refactor"));
    const QStringList files = QFileDialog::getOpenFileNames(this, QStringLiteral("Open File"), last_used_folder.value_or(QString()),
                                                            QStringLiteral("AI/ML model configuration file (*.conf)"));
    if (files.isEmpty()) {
        _resize_dialog();
        return;
    }
    // The file dialog allows several files, but only the first is used.
    ui->model_path_line_edit->setText(files.first());
    _on_load_model_details_clicked();
    last_used_folder = QFileInfo(files.first()).absolutePath();
}

void PredictDialog::_start_explore()
{
    const bool api = is_api_location(), worker = is_cloud_worker_location();
    if (api) {
        QList<velmoracore::CloudRegionPtr> regions;
        for (const auto &r : velmoracore::CloudRegions::get_k8s_regions())
            regions << r;
        const Explore2Task task(Explore2Mode::SELECT_MODEL,
                                {.ok_button_text = QStringLiteral("OK"), .regions = regions,
                                 .allowed_conn_types = QList<velmoracore::VMRConn>(), .models_allowed = true,
                                 .select_model_versions_allowed = true});
        const Explore2ResultBasePtr res = run_exp2_picker(this, task);
        // No result means the picker was left without a choice; path and model stay as they were.
        if (!res)
            return;
        const auto *m = dynamic_cast<const Explore2ModelResult *>(res.get());
        if (!m)
            throw velmoracore::AssertionError(QStringLiteral("The explorer answered a model pick with another record"));
        _explore2_task_complete_4_api(*m);
        return;
    }
    if (worker) {
        // The picker is held to files on the worksheet's own worker: its region, its instance and
        // the node file connection type.
        const Explore2Task task(Explore2Mode::SELECT_PATH,
                                {.ok_button_text = QStringLiteral("Select model .json file"),
                                 .regions = QList<velmoracore::CloudRegionPtr>{wsm->node->region},
                                 .allowed_conn_types = QList<velmoracore::VMRConn>{velmoracore::VMRConn::NODE_FILE},
                                 .allowed_node_instance_ids = QStringList{wsm->node->instance_id}});
        const Explore2ResultBasePtr res = run_exp2_picker(this, task);
        if (!res)
            return;
        const auto *r = dynamic_cast<const Explore2Result *>(res.get());
        if (!r)
            throw velmoracore::AssertionError(QStringLiteral("The explorer answered a path pick with another record"));
        _explore2_task_complete_4_cloud_worker(*r);
        return;
    }
    throw velmoracore::NotImplementedError(QStringLiteral("Model exploration is only supported for APIs and Cloud Workers"));
}

void PredictDialog::_explore2_task_complete_4_api(const Explore2ModelResult &res)
{
    // _load_api_model_meta dereferences the model record without asking, so a pick without one
    // stops here.
    if (!res.model_meta)
        throw velmoracore::AssertionError(QStringLiteral("The explorer's model pick carries no model"));
    // The state replaces any earlier pick and must be in place before the load starts: the load
    // takes region, model and version from it, and the token that comes back is stored in it.
    model_selection_state.emplace(ModelSelectionState::Args{
        .region = res.region, .model_prefix = res.model_prefix, .model_meta = res.model_meta, .version_info = res.version_info});
    ui->model_path_line_edit->setText(model_selection_state->model_url());
    _load_api_model_meta();
}

void PredictDialog::_explore2_task_complete_4_cloud_worker(const Explore2Result &res)
{
    // Both the declared connection type and the actual class must fit. A result without a
    // connection also ends in the warning, with the path unchanged.
    const auto *file = res.conn_conf && res.conn_conf->conn_type == velmoracore::VMRConn::NODE_FILE
        ? dynamic_cast<const velmoracore::NodeFileConnConf *>(res.conn_conf.get())
        : nullptr;
    if (!file) {
        alerts->warning(QStringLiteral("Please select a model .json file on the Cloud Worker you are currently using.\n\n"
                                       "This file is usually named ") +
                        velmoracore::CoreDefModel::MODEL_CONF_JSON_FILE_NAME);
        return;
    }
    ui->model_path_line_edit->setText(file->file_path);
    // Only a notice, because another file name may still load. The test is case-sensitive, so
    // "model.JSON" brings it up too.
    if (!file->file_path.endsWith(QLatin1String(".json")))
        alerts->information(QStringLiteral("You have not selected a .json file and model loading might fail.\n\n"
                                           "Model .json files are usually named ") +
                            velmoracore::CoreDefModel::MODEL_CONF_JSON_FILE_NAME);
}

// ---- loading --------------------------------------------------------------------------------

void PredictDialog::_on_load_model_details_clicked()
{
    const bool api = is_api_location(), mlflow = is_mlflow_location(), s3 = is_s3_location(),
               worker = is_cloud_worker_location();
    if (api)
        return _load_api_model_meta();
    if (mlflow)
        return _load_mlflow_model_meta();
    if (worker)
        return _load_cloud_worker_model();
    if (s3)
        throw velmoracore::NotImplementedError(QStringLiteral("Reading model metadata from S3 is not implemented yet"));
    const QString path = ui->model_path_line_edit->text();
    if (!QFileInfo::exists(path)) {
        _resize_dialog();
        alerts->error(QStringLiteral("File doesn't exist. \n") + path, {.user_error = true});
        return;
    }
    if (!path.toLower().endsWith(QLatin1String(".conf"))) {
        _resize_dialog();
        alerts->error(QStringLiteral("Please select a model configuration (.conf) file."), {.user_error = true});
        return;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw velmoracore::ValueError(QStringLiteral("Could not read %1: %2").arg(path, f.errorString()));
    model_conf_data = QString::fromUtf8(f.readAll());
    // A background load may still be running; raising the counter keeps its late answer from
    // replacing the file just read.
    ++load_generation;
    model_conf = velmoracore::ModelConfParser(path, *model_conf_data);
    _display_model_legacy();
}

// Clears what the previous model left before a metadata load. The load button stays disabled until
// the task's callback enables it again, which also happens when the answer is no longer wanted.
void PredictDialog::_prepare_model_meta_view_searching()
{
    foreign_model_sha256.reset();
    ui->load_model_button->setEnabled(false);
    _set_ok_enabled(false);
    _clean_model_details_widgets();
    _hide_model_frames();
    _resize_dialog();
}

void PredictDialog::_load_api_model_meta()
{
    // The address field is read-only at this location, so without a pick there is nothing to load.
    if (!model_selection_state) {
        alerts->information(QStringLiteral("Please click [...] to search for model URL\n\n"
                                           "E.g. https://models.example.com/api/v1/models/model1"));
        return;
    }
    // Until this pick's model is shown, neither OK nor the earlier model's rows stay: OK would
    // send the new address with the old features.
    _set_ok_enabled(false);
    model_conf = std::monostate();
    _clean_model_details_widgets();
    features_list.clear();
    features_types_list.clear();
    features_help_list.clear();
    _hide_model_frames();
    _resize_dialog();
    // The task's parent is task_owner() and not the dialog, because a QThread destroyed with its
    // parent while still running would abort the process.
    auto *t = new GetModelConfigThread(task_owner(), model_selection_state->region, *model_selection_state->model_meta,
                                       model_selection_state->version_info);
    // Each load remembers its own number. If load 4 is running and load 5 starts, the answer of 4
    // finds 5 in load_generation and is dropped.
    const quint64 generation = ++load_generation;
    thread_manager.start_thread(t, [this, generation](VMRThread *done) {
        // This only schedules the deletion, so the handler below can still read the task.
        release_later(done);
        if (generation != load_generation)
            return; // superseded by a newer load or pick
        _get_model_config_thread_finished(static_cast<GetModelConfigThread *>(done));
    });
}

void PredictDialog::_start_meta_thread(std::optional<QString> model_uri, std::optional<QString> tracking_uri,
                                       std::optional<QString> json_path)
{
    _prepare_model_meta_view_searching();
    auto *t = new GetModelMetaThread(task_owner(), wsm, std::move(model_uri), std::move(tracking_uri), std::move(json_path));
    // While this is set, the MLflow and worker loaders turn down a second request.
    model_meta_thread_is_running = true;
    const quint64 generation = ++load_generation;
    // The coordinator owns the task until its handler ran; the dialog keeps the finished one.
    thread_manager.start_thread(t, [this, generation](VMRThread *done) {
        auto *task = static_cast<GetModelMetaThread *>(done);
        // The flag and the button are restored before the generation test; otherwise a superseded
        // load would leave loading blocked.
        model_meta_thread_is_running = false;
        ui->load_model_button->setEnabled(true);
        if (generation != load_generation) {
            release_later(task);
            return; // superseded by a newer load or pick
        }
        _get_model_meta_finished(task);
    });
}

void PredictDialog::_load_mlflow_model_meta()
{
    const QString uri = ui->model_path_line_edit->text().trimmed();
    if (uri.isEmpty()) {
        alerts->information(QStringLiteral("Please provide an MLflow model URI like one of the below, or click [...] to "
                                           "search.\n\nE.g. models:/ model name / model version\nE.g. runs:/ run id /model"));
        return;
    }
    if (model_meta_thread_is_running) {
        alerts->information(QStringLiteral("Still working on getting model information. Please try in a moment."));
        return;
    }
    // An MLflow load passes a model URI and the optional tracking URI; a worker load passes only
    // the path of a .json file. The argument that does not apply is nullopt.
    _start_meta_thread(uri, mlflow_tracking_uri, std::nullopt);
}

void PredictDialog::_load_cloud_worker_model()
{
    const QString path = ui->model_path_line_edit->text().trimmed();
    if (path.isEmpty()) {
        alerts->information(QStringLiteral("Please provide the path of model .json file"));
        return;
    }
    if (model_meta_thread_is_running) {
        alerts->information(QStringLiteral("Still working on getting model information. Please try in a moment."));
        return;
    }
    _start_meta_thread(std::nullopt, std::nullopt, path);
}

void PredictDialog::_get_model_meta_finished(GetModelMetaThread *thread)
{
    // One finished task is kept at a time. The comparison prevents releasing the very task that is
    // about to be kept.
    if (last_completed_get_model_meta_thread != thread)
        release_later(last_completed_get_model_meta_thread.data());
    thread->final_on_finished = nullptr;
    // Kept because _on_open_model_ws later takes the worksheet's content from it.
    last_completed_get_model_meta_thread = thread;
    ui->load_model_button->setEnabled(true);
    if (thread->success()) {
        // The hash is recorded only when the task states that the model was not built here; an
        // unset model_built_here does not count as false.
        if (thread->model_built_here == std::optional<bool>(false) && thread->model_file_sha256)
            foreign_model_sha256 = thread->model_file_sha256;
        const bool ws_visible = thread->prepare_ws_binary && !thread->prepare_ws_binary->isEmpty();
        // The display step decides on OK: a model that loaded but has no name or an unreadable
        // signature leaves it disabled.
        _set_ok_enabled(_display_model(thread->model_conf, ws_visible));
    } else {
        _set_ok_enabled(false);
        notifier().notify_thread_result(thread);
    }
}

void PredictDialog::_get_model_config_thread_finished(GetModelConfigThread *thread)
{
    if (!thread->success()) {
        _set_ok_enabled(false);
        notifier()._popup_op_result(&thread->op_result);
        return;
    }
    // Reading the selection state needs no test here, since the load starts only once a pick has
    // filled it.
    if (thread->token)
        model_selection_state->set_token(*thread->token);
    std::optional<velmoracore::ModelConfig> conf;
    if (thread->model_conf) {
        // The model host's answer is the configuration's JSON object.
        conf = velmoracore::ModelConfig::from_json(
            QString::fromUtf8(QJsonDocument(thread->model_conf->data).toJson(QJsonDocument::Compact)));
        // _display_model refuses a configuration without a name, so the name given beside the
        // configuration fills the gap.
        if (conf->model_name.isEmpty())
            conf->model_name = thread->model_conf->model_name;
    }
    _set_ok_enabled(_display_model(conf));
}

// ---- display --------------------------------------------------------------------------------

bool PredictDialog::_display_model(const std::optional<velmoracore::ModelConfig> &conf, bool model_ws_button_visible)
{
    // Stored before anything else because is_time_series(), asked further down, reads the problem
    // type from model_conf.
    if (conf)
        model_conf = *conf;
    else
        model_conf = std::monostate();
    if (!conf || conf->model_name.isEmpty()) {
        // The earlier model's rows must not stay behind an unusable record.
        _clean_model_details_widgets();
        _hide_model_frames();
        alerts->error(QStringLiteral("Could not load AI model metadata from Mlflow."));
        return false;
    }
    TextBounds::set_wrapped_text(ui->model_name_label, conf->model_name);
    TextBounds::set_wrapped_text(ui->model_description_label, conf->model_desc.value_or(QString()));
    const QString problem = conf->problem_type.toUpper();
    QString proposal;
    // A named target wins over the problem type: target "price" proposes "predicted price".
    // Without one, "Anomaly Detection" proposes "anomaly". The text is a suggestion the user can
    // change.
    if (conf->target && !conf->target->isEmpty())
        proposal = QStringLiteral("predicted ") + *conf->target;
    else if (problem.contains(QLatin1String("ANOMALY")))
        proposal = QStringLiteral("anomaly");
    else if (problem.contains(QLatin1String("CLUSTER")))
        proposal = QStringLiteral("segment");
    else
        proposal = QStringLiteral("prediction");
    ui->predicted_label_name_line_edit->setText(proposal);
    // The old rows and lists go before the signature is read, so a signature that fails leaves no
    // rows of the earlier model. A model without a signature is still shown, with no feature rows.
    _clean_model_details_widgets();
    features_list.clear();
    features_types_list.clear();
    features_help_list.clear();
    if (conf->model_signature_json && !conf->model_signature_json->isEmpty()) {
        QJsonParseError err;
        const QJsonDocument sig = QJsonDocument::fromJson(conf->model_signature_json->toUtf8(), &err);
        if (err.error != QJsonParseError::NoError || !sig.isObject()) {
            _hide_model_frames();
            alerts->error(QStringLiteral("Could not read the model's signature: ") + err.errorString());
            return false;
        }
        const QJsonValue inputs = sig.object().value(QLatin1String("inputs"));
        // The signature is JSON within JSON: "inputs" is a string that itself holds an array,
        // hence the second parse. The string [{"name": "age", "type": "long"}] gives the feature
        // "age" of type "long". Anything else is logged and yields an empty array, so the loop
        // below does nothing.
        const QJsonDocument list = QJsonDocument::fromJson(inputs.toString().toUtf8());
        if (!inputs.isString() || !list.isArray())
            logger().debug(QStringLiteral("Could not read model signature"));
        for (const QJsonValue &v : list.array()) {
            const QJsonObject o = v.toObject();
            // The first entry that is not an object with a name ends the reading; features before
            // it stay listed.
            if (!v.isObject() || !o.contains(QLatin1String("name"))) {
                logger().debug(QStringLiteral("Could not read model signature"));
                break;
            }
            const QJsonValue name = o.value(QLatin1String("name"));
            // A name need not be a JSON string: the number 5 becomes the text "5".
            features_list << (name.isString() ? name.toString() : name.toVariant().toString());
            features_types_list << o.value(QLatin1String("type")).toVariant().toString();
        }
    }
    // Has to follow _clean_model_details_widgets, which hides this button.
    ui->open_model_ws_button->setVisible(model_ws_button_visible);
    _display_features();
    ui->model_details_header_frame->show();
    if (is_time_series()) {
        ui->model_details_ts_frame->show();
        const QString freq = conf->time_frequency.value_or(QString());
        // The model stores a frequency code; the label shows the wording the application uses for
        // it, in lower case.
        if (!freq.isEmpty())
            for (const auto &[gui, code] : VMRGenericUtil::get_time_series_frequency_options())
                if (code == freq) {
                    ui->frequency_label->setText(gui.toLower());
                    break;
                }
    } else {
        ui->model_details_frame->show();
    }
    // Runs last, as it sets the choosers that _display_features has just created.
    _fuzzy_match_features();
    return true;
}

void PredictDialog::_display_model_legacy()
{
    // A null parser is turned into a problem text, so past the check below p can be used without
    // another test.
    const auto *p = std::get_if<velmoracore::ModelConfParser>(&model_conf);
    const QString problem = p ? p->verify_model_conf() : QStringLiteral("no model configuration");
    ui->model_details_frame->setVisible(problem.isEmpty());
    _resize_dialog();
    if (!problem.isEmpty()) {
        _set_ok_enabled(false);
        alerts->error(QStringLiteral("Could not parse model .conf file. \n") + problem + QStringLiteral("."));
        return;
    }
    TextBounds::set_wrapped_text(ui->model_name_label, p->name);
    if (!p->desc.isEmpty()) {
        ui->model_description_label->show();
        TextBounds::set_wrapped_text(ui->model_description_label, p->contact.isEmpty() ? p->desc
                                                                   : p->desc + QStringLiteral("\nContact: ") + p->contact);
    } else {
        ui->model_description_label->hide();
        ui->model_description_label->setText(QString());
    }
    ui->model_details_header_frame->show();
    ui->model_details_header_frame->adjustSize();
    _resize_dialog();
    _set_ok_enabled(true);
    // A forecast takes its input from the date column, so no feature rows are built for it.
    if (is_time_series())
        return;
    ui->predicted_label_name_line_edit->setText(p->predicted_label_name);
    _clean_model_details_widgets();
    features_list = p->features_list;
    features_help_list = p->features_help_list;
    _display_features();
    _fuzzy_match_features();
}

// Removes the feature rows' widgets but leaves features_list and its companion lists to the
// caller, which clears or replaces them before the next _display_features.
void PredictDialog::_clean_model_details_widgets()
{
    ui->open_model_ws_button->hide();
    for (int i = 0; i < feature_label_list.size(); ++i) {
        QWidget *widgets[] = {feature_label_list.value(i), feature_combo_list.value(i), feature_help_label_list.value(i)};
        for (QWidget *w : widgets) {
            // A feature without help text has a null entry in the help list.
            if (!w)
                continue;
            // deleteLater acts only when the event loop runs again; hiding at once keeps the old
            // row from showing under the new one.
            w->hide();
            ui->params_grid_layout->removeWidget(w);
            w->deleteLater();
        }
    }
    feature_label_list.clear();
    feature_combo_list.clear();
    feature_help_label_list.clear();
}

// Builds one grid row per feature: label, column chooser and, if there is help, a wrapped help
// label. Earlier rows must have been removed, since numbering starts at row 0 and the widget lists
// are only appended to.
void PredictDialog::_display_features()
{
    for (int i = 0; i < features_list.size(); ++i) {
        const QString name = features_list[i];
        // value() gives an empty string where the help list is shorter than the feature list, as
        // with models read from a signature.
        const QString help = features_help_list.value(i);
        auto *label = new QLabel(ui->model_details_frame);
        label->setObjectName(QStringLiteral("feature_label_%1").arg(i));
        label->setTextFormat(Qt::PlainText);
        label->setSizePolicy(fixed_size_policy);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setText(name + QStringLiteral(" : "));
        // A tooltip decides by itself whether its text is markup, and has no plain text setting
        // like the labels, so text from outside is escaped.
        label->setToolTip(help.toHtmlEscaped());
        ui->params_grid_layout->addWidget(label, i, 0, 1, 1);
        auto *combo = new QComboBox(ui->model_details_frame);
        combo->setObjectName(QStringLiteral("feature_combo_%1").arg(i));
        fix_dark_mode(combo);
        // The blank entry stands for no choice yet, which get_selected_features reports. It also
        // shifts the columns: column j sits at index j + 1.
        combo->addItem(QString());
        combo->addItems(arr_all_columns);
        combo->setSizePolicy(fixed_size_policy);
        ui->params_grid_layout->addWidget(combo, i, 1, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
        QLabel *help_label = nullptr;
        if (!help.isEmpty()) {
            help_label = new QLabel(ui->model_details_frame);
            help_label->setObjectName(QStringLiteral("field_help_label_%1").arg(i));
            help_label->setTextFormat(Qt::PlainText);
            help_label->setWordWrap(true);
            help_label->setSizePolicy(h_expanding_size_policy);
            help_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            help_label->setText(help);
            ui->params_grid_layout->addWidget(help_label, i, 2, 1, 1);
        }
        feature_label_list << label;
        feature_combo_list << combo;
        // Added even when null, so that the three widget lists stay equally long and share their
        // index.
        feature_help_label_list << help_label;
    }
}

// Preselects columns greedily: it scores each feature against each column by name, then takes the
// best remaining pair again and again until the score drops too low. A feature gets at most one
// column here and a column at most one feature.
void PredictDialog::_fuzzy_match_features()
{
    try {
        const qsizetype nf = features_list.size(), nc = arr_all_columns.size();
        if (nf == 0 || nc == 0)
            return;
        QList<QList<double>> sim(nf, QList<double>(nc, 0));
        for (qsizetype i = 0; i < nf; ++i)
            for (qsizetype j = 0; j < nc; ++j)
                sim[i][j] = TextUtil::fuzzy_search(features_list[i].toLower(), arr_all_columns[j].toLower());
        QList<bool> feature_taken(nf, false), column_taken(nc, false);
        qsizetype features_left = nf, columns_left = nc;
        for (int iteration = 0;;) {
            // Starting at 0 with a strict comparison passes over used pairs, marked -1, and pairs
            // scoring 0; if nothing is left, bi stays -1. On a tie the earlier feature wins, then
            // the earlier column.
            double best = 0;
            qsizetype bi = -1, bj = -1;
            for (qsizetype i = 0; i < nf; ++i)
                for (qsizetype j = 0; j < nc; ++j)
                    if (sim[i][j] > best) {
                        best = sim[i][j];
                        bi = i;
                        bj = j;
                    }
            if (bi < 0 || best < FUZZY_THRESHOLD)
                break;
            // The pair is marked as used even if it is skipped below, or the next scan would find
            // it again.
            sim[bi][bj] = -1;
            // Say feature 0 scores 95 and 80 against columns 0 and 1, and feature 1 scores 90 and
            // 70. The 95 pairs feature 0 with column 0; 90 and 80 are skipped because one side is
            // taken; 70 then pairs feature 1 with column 1.
            if (!feature_taken[bi] && !column_taken[bj]) {
                QComboBox *combo = feature_combo_list.value(bi);
                if (!combo)
                    throw velmoracore::IndexError(QStringLiteral("no column chooser for feature %1").arg(bi));
                combo->setCurrentIndex(int(bj) + 1); // after the empty first entry
                feature_taken[bi] = column_taken[bj] = true;
                --features_left;
                --columns_left;
            }
            // Once either side is used up no further pair can form: two features and five columns
            // stop after two matches.
            if (features_left == 0 || columns_left == 0)
                break;
            if (++iteration > FUZZY_ITERATION_LIMIT)
                break;
        }
    } catch (const std::exception &) {
        // Matching is only a convenience, so a failure is logged and not shown. Choices already
        // set remain, and the user can fill in the rest.
        logger().error(QStringLiteral("Fuzzy matching features failed\n") + velmoracore::Err::get_err_traceback());
    }
}

// ---- the model's worksheet ------------------------------------------------------------------

void PredictDialog::_on_open_model_ws()
{
    const auto &task = last_completed_get_model_meta_thread;
    // The worksheet's content comes from the last finished metadata task; that task may be gone or
    // may have brought none.
    if (!task || !task->prepare_ws_binary || task->prepare_ws_binary->isEmpty()) {
        notifier().popup_error(QStringLiteral("Could not retrieve worksheet"));
        return;
    }
    const QString dir = velmoracore::ensure_temp_dir();
    // A fresh random name for each opening keeps the same worksheet, opened twice, from writing
    // over its own file.
    const QString path = QDir(dir).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                            velmoracore::CoreDef::APP_FILE_TYPE);
    // Line breaks and other characters outside the alphabet are skipped.
    const QByteArray payload = QByteArray::fromBase64(*task->prepare_ws_binary);
    try {
        velmoracore::AtomicFile f(path, true);
        f.open();
        f.write(payload);
        f.commit();
    } catch (const velmoracore::VMRError &e) {
        // Raised again with the path in the message, since the user did not choose this file and
        // could not tell which one failed.
        throw velmoracore::ValueError(QStringLiteral("Could not write %1: %2").arg(path, e.message()));
    }
    const QString name = task->model_conf ? task->model_conf->model_name : QString();
    // The file is the application's own: the tab manager deletes it once the tab has loaded.
    runtime_snapshot().signals->on_open_sheet_pane(path, name + QStringLiteral(" data prep"), true);
}

} // namespace velmora
