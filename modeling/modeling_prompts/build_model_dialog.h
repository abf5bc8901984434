#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/base/vmr_error.h"
#include "core/cloud/model_type.h"
#include "core/net/experiment_service.h"
#include "modeling/modeling_prompts/model_option.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <utility>

class QLineEdit;
class QToolButton;
class Ui_build_model_dialog;

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Set-up or tuning parameters that are not a dictionary the worker can take: the message is
// the one the user sees; details say what the parser or the JSON conversion refused.
class ParamsParseError : public velmoracore::VMRError {
public:
    ParamsParseError(const QString &message, const QString &details)
        : VMRError(message, QStringLiteral("ValueError")), details(details) {}
    QString details;
};

// The model build options: objective, target and date columns, technique, name, algorithms,
// training rows and the advanced options. Builds nothing: the worksheet reads the answers
// after OK, which checks them first (training and Excel rows, parameter texts).
class BuildModelDialog : public VMRDialog {
    Q_OBJECT
public:
    // wsm must outlive the dialog; its worksheet's data frame is read, never changed.
    BuildModelDialog(QWidget *parent, velmoracore::WorksheetManager &wsm, const QString &tab_name,
                     std::optional<ModelOption> initial_model_option = std::nullopt,
                     std::optional<QStringList> selected_column_list = std::nullopt,
                     std::optional<QList<velmoracore::ExperimentService>> experiment_services = std::nullopt);
    ~BuildModelDialog() override;

    // --- answers, read after the dialog closed
    std::optional<velmoracore::ModelType> get_model_type() const;
    ModelOption _get_model_option() const { return _current_model_option; }
    std::optional<QString> get_selected_target_column() const;
    std::optional<QString> get_selected_date_column() const;
    std::optional<int> get_feature_selection_top_percent() const;
    QString get_limit_to_models() const;
    // The parameter texts as JSON-representable dictionaries; none for an empty text. Throws
    // ParamsParseError for any other text (OK refuses such texts, so after OK they succeed).
    std::optional<QVariantMap> get_setup_params() const;
    std::optional<QVariantMap> get_tune_params() const;
    bool advanced_options_on() const;

    std::unique_ptr<Ui_build_model_dialog> ui;
    std::optional<QList<velmoracore::ExperimentService>> experiment_services;
    bool time_sampling_requested = false;
    velmoracore::WorksheetManager *wsm;
    QString tab_name;
    std::optional<QStringList> selected_column_list;
    ModelOption _current_model_option = ModelOption::PREDICT_OBJECTIVE;
    QString _selected_model_button_style;

    // One parameter text as the worker takes it (the literal parser, then JSON's values).
    static std::optional<QVariantMap> parse_params_text(const QString &text, const QString &failure_message);
    // "code -description" entries: the code (the text before the first " -").
    static QString algorithm_code(const QString &entry);

    // Checks the answers; a failure keeps the dialog open with every answer.
    void accept() override;

    // --- objectives and option rows
    void _keep_place_across_objectives();
    void _initialize_model_option();
    void _on_model_option_select(ModelOption model_option);
    void _set_target_visibility(bool visible);
    void _set_date_column_visibility(bool visible);
    void _set_number_of_clusters_visibility(bool visible);
    void _set_modelling_type_visibility(bool visible);
    void _set_fairness_visibility(bool visible);
    void _set_build_excel_visibility(bool visible);
    void _set_feature_selection_visibility(bool visible);

    // --- target, date column and technique
    void _populate_modelling_type_combo();
    void _populate_target_combo();
    void _populate_date_column_combo();
    void _set_modelling_type_combo_selected_item(velmoracore::ModelType model_type);
    void _auto_set_modelling_type_with_target_column_name();
    void _ask_for_time_sampling_if_needed();
    void _on_target_combo_changed();
    void _on_date_column_combo_changed();
    void _on_modeling_type_combo_changed();

    // --- algorithms
    std::pair<QString, QStringList> _get_model_type_info() const;
    void _show_limit_models_selection_with_picker();
    void _show_limit_models_selection_with_combo();
    void _refresh_limit_models_combo();
    void _on_limit_models_select_button();
    void _update_limit_models_button_help();

    // --- advanced options
    void _populate_experiment_services_combo();
    void _on_advanced_button();
    void _on_setup_params_edit_button();
    void _on_tune_params_edit_button();
    void _on_fairness_lookup_button();

    // --- model name and help
    void _auto_set_model_name_with_target_column_name();
    void _on_model_name_edit_changed();
    void _on_help_button(QToolButton *btn_clicked);

    // Texts of the failures OK shows.
    static inline const QString NO_ROWS_MSG = QStringLiteral("The worksheet has no rows to train on.");
    static const QString SETUP_PARAMS_MSG;
    static const QString TUNE_PARAMS_MSG;

private:
    void _edit_params(QLineEdit *edit, const QString &title, const QString &label);
};

} // namespace velmora
