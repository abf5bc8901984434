#pragma once

#include "app/common_visuals/model_selection_state.h"
#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/model_conf_parser.h"

#include <QPointer>
#include <QSizePolicy>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QComboBox;
class QLabel;
class Ui_PredictDialog;

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

class GetModelConfigThread;
class GetModelMetaThread;
class VMRThread;

// The prediction dialog: where the model lives (the model service, a model file on the
// worksheet's Cloud Worker, MLflow through that worker, or a local ".conf" file), loading the
// model's details, one row per model feature mapped to a worksheet column, and the prediction's
// options. Only the latest load counts; OK checks the answers and keeps the dialog open on a
// mistake, then calls on_dialog_ok, which reads the answers below.
class PredictDialog : public VMRDialog {
    Q_OBJECT
public:
    using OnDialogOk = std::function<void(PredictDialog &)>;

    PredictDialog(QWidget *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, int parent_tab_id,
                  QStringList arr_all_columns, OnDialogOk on_dialog_ok,
                  std::optional<QString> mlflow_tracking_uri = std::nullopt);
    ~PredictDialog() override;

    // --- location tests, on the location combo's current text
    bool is_api_location() const;
    bool is_mlflow_location() const;
    bool is_cloud_worker_location() const;
    bool is_s3_location() const;

    // --- answers
    bool is_time_series() const;
    // The worksheet columns for the model's features; for a time-series model the date column.
    // Throws ValueError when a time-series model's date column is missing or a feature has no
    // column (OK checks both first, so after OK it succeeds).
    QStringList get_selected_features() const;
    std::optional<QString> problem_type() const;
    std::optional<QString> model_name() const;
    std::optional<QString> target_column() const;
    int future_horizon() const;
    bool visualize() const;
    // As entered; a blank name becomes "prediction" (a column without a name cannot be
    // addressed by later steps).
    QString new_column_name() const;

    std::unique_ptr<Ui_PredictDialog> ui;
    const std::shared_ptr<velmoracore::WorksheetManager> wsm;
    const int parent_tab_id;
    const QStringList arr_all_columns;
    const OnDialogOk on_dialog_ok;
    const std::optional<QString> mlflow_tracking_uri;

    std::optional<QString> last_used_folder;
    std::optional<QString> model_conf_data;
    // The model on show: a configuration from the model service, MLflow or a Cloud Worker, or a
    // local configuration file.
    std::variant<std::monostate, velmoracore::ModelConfig, velmoracore::ModelConfParser> model_conf;
    QStringList features_list, features_types_list, features_help_list;
    QList<QPointer<QLabel>> feature_label_list;
    QList<QPointer<QComboBox>> feature_combo_list;
    QList<QPointer<QLabel>> feature_help_label_list; // null where a feature has no help text
    bool open_mlflow_ui = false;
    ThreadManager thread_manager;
    bool model_meta_thread_is_running = false;
    // Kept until the next metadata load finishes or the dialog goes.
    QPointer<GetModelMetaThread> last_completed_get_model_meta_thread;
    // Set when the worker said the model on show is not its own: the SHA-256 of its file, which
    // the prediction may load only once the user trusts it.
    std::optional<QString> foreign_model_sha256;
    std::optional<ModelSelectionState> model_selection_state;
    QSizePolicy h_expanding_size_policy, fixed_size_policy;

    // --- operations (public for the opener and tests)
    void _populate_model_location_combo();
    void _on_model_location_combo_changed();
    void _on_ok();
    void _on_cancel();
    void _hide_model_frames();
    void _keep_place_as_models_load();
    void _resize_dialog();
    void _on_pick_model_path_clicked();
    void _start_explore();
    void _explore2_task_complete_4_api(const class Explore2ModelResult &explore2_model_result);
    void _explore2_task_complete_4_cloud_worker(const class Explore2Result &explore2_result);
    void _on_load_model_details_clicked();
    void _prepare_model_meta_view_searching();
    void _load_api_model_meta();
    void _load_mlflow_model_meta();
    void _load_cloud_worker_model();
    void _get_model_meta_finished(GetModelMetaThread *thread);
    void _get_model_config_thread_finished(GetModelConfigThread *thread);
    // True when the model was shown.
    bool _display_model(const std::optional<velmoracore::ModelConfig> &conf, bool model_ws_button_visible = false);
    void _display_model_legacy();
    void _clean_model_details_widgets();
    void _display_features();
    void _fuzzy_match_features();
    void _on_open_model_ws();

    // The version of the load a completion belongs to; a newer load or pick supersedes it.
    quint64 load_generation = 0;

private:
    void _start_meta_thread(std::optional<QString> model_uri, std::optional<QString> tracking_uri,
                            std::optional<QString> json_path);
    void _set_ok_enabled(bool on);
    QObject *task_owner() const;
    const velmoracore::ModelConfig *_config() const;
    // The answers' checks of OK; an empty text when they pass.
    QString _check_answers() const;
};

} // namespace velmora
