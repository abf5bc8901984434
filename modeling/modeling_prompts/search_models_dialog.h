#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "core/cloud/api/api_def_model.h"

#include <memory>
#include <optional>

class Ui_search_models_dialog;

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

class SearchModelsThread;

// Finds the registered models of the tracking store through the worksheet's Cloud Worker and
// lets the user pick one and its version channel ("production", "staging", "latest"), or ask
// for the MLflow pages instead. After an accepted run the opener reads open_mlflow_ui, then
// selected_model and the version list's current text.
class SearchModelsDialog : public VMRDialog {
    Q_OBJECT
public:
    SearchModelsDialog(QWidget *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                       std::optional<QString> mlflow_tracking_uri = std::nullopt);
    ~SearchModelsDialog() override;

    // " 3  (Nov 14 2023 22:13) ": the version, and its local time when it lies from 2015 to now.
    // The time is seconds since the epoch from its first ten digits, the rest a fraction.
    static QString _get_version_str(std::optional<qint64> version = std::nullopt,
                                    std::optional<qint64> version_timestamp = std::nullopt);
    // The filter the worker decodes: Base64 of the UTF-8 text as typed; empty for no text.
    static QString filter_of(const QString &text);

    void _reset_dialog();
    void _on_search();
    void _search_finished(SearchModelsThread *thread);
    void _on_result_tree_changed();
    void _on_open_mlflow_ui_button();
    void _on_open_mlflow_ui_help();

    std::unique_ptr<Ui_search_models_dialog> ui;
    const std::shared_ptr<velmoracore::WorksheetManager> wsm;
    const std::optional<QString> mlflow_tracking_uri;
    ThreadManager thread_manager;
    bool search_models_thread_is_running = false;
    std::optional<QList<velmoracore::ModelSearchResult>> model_search_result_list;
    std::optional<QString> selected_model;
    bool open_mlflow_ui = false;

private:
    void _add_placeholder_row(const QString &text);
};

} // namespace velmora
