#pragma once

#include "app/tab/sheet_pane_base.h"
#include "core/data/col_view_stat.h"
#include "appdefs/number_format_util.h"
#include "core/base/records_fwd.h"
#include "core/base/op_result.h"
#include "core/data/col_stats.h"
#include "core/data/data_frame.h"
#include "core/data/step.h"
#include "core/cloud/api/api_def_model.h"
#include "core/net/experiment_service.h"
#include "core/cloud/model_type.h"
#include "worksheet/sheet_pane_jobs/create_and_check_model_thread.h"
#include "worksheet/sheet_pane_jobs/future_action.h"
#include "worksheet/sheet_pane_layout/colab_task.h"
#include "modeling/modeling_prompts/cloud_worker_config_task.h"
#include "modeling/modeling_prompts/model_option.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QTimer;
class QFileDialog;

namespace velmoracore {
class CloudRegion;
class Worksheet;
class WorksheetManager;
} // namespace velmoracore

namespace velmora {

class BusyNotificationThread;
class CleanUpThread;
class CloudAppManager;
class CloudWorkerConfigDialog;
class PredictDialog;
class BuildModelDialog;
class ModelStatusDialog;
class ExportCodeThread;
class SaveDialog;
class StepsDialog;
class LoaderThread;
class StepOnNodeThread;
class VMRTM;
class VMRThread;
class WSTabUI;

// The tab that shows one worksheet: the grid over its data, its steps, its commands, its
// activity pane and its link to a Cloud Worker. Made by the tab manager through make_tab;
// the constructor checks its arguments and sets every field before the widgets and commands
// are built, so a refused tab leaves nothing in the main window. UI thread only.
class WSTab : public SheetPaneBase {
public:
    static inline const QString CLOUD_WORKER_CONFIG = QStringLiteral("cloud_worker_config");
    static inline const QString ACTIVITY = QStringLiteral("activity");
    // The status line of a reload from the Cloud Worker, ended when the fetched frame arrives.
    static inline const QString RELOAD_BUSY_LINE = QStringLiteral("Reloading fresh data from Cloud Worker");
    static constexpr int WS_NODE_HEARTBEAT_SEC = 30;
    static constexpr int WS_NODE_HEARTBEAT_WARN_AFTER_FAILURE_COUNT = 3;

    ~WSTab() override;

    // --- the tab interface and the tab manager's needs
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    void save(SaveMode::Value save_mode = SaveMode::SAVE) override;
    void copy() override;
    void delete_() override;
    void gained_focus() override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>> get_tab_name_right_click_actions() override;
    QStringList get_main_frame_actions_to_hide() override { return {}; }
    static QStringList get_main_frame_actions_to_hide_static() { return {}; }
    void insert_actions() override;
    void remove_actions() override;
    void on_reset_toolbar_actions() override;
    bool has_changes() override;
    // The worksheet holds a frame: columns, with or without rows.
    bool _holds_frame() const;
    bool ready() const override;
    void set_ready(bool is_ready) override;
    QString tab_name() const override;
    void set_tab_name(const QString &value) override;
    QIcon icon() const override;
    std::optional<velmoracore::SamplingSettings> sampling_settings() const;

    velmoracore::WorksheetManager *wsm() const override { return wsm_ptr.get(); }
    QStringList column_names() const override;
    void add_sys_log_success(const QString &text) override;
    void apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name,
                           bool run_on_node = false) override;
    void on_delete_column() override;
    void clear_col_stats_cache() override;
    void delete_worksheet_data() override;

    // --- readiness, busy notice and loading
    bool _ws_ready_check();
    void _busy_notification_check(VMRThread *busy_notification_thread);
    void _update_data_tab_with_loaded_data();
    void _send_replace_finished_signal(bool success);
    // Tells the tab manager, once the current handler has returned, that the replacement this
    // tab was opened for has ended without it (refused, failed or closed); nothing without one.
    void _report_replace_failed();
    void _reset_tab_name_with_edited_info();
    void _mark_data_tab_name_changed() {}
    void load();
    void _load_finished(VMRThread *load_thread);
    // A worksheet file's own steps replayed on opening change nothing the file does not hold:
    // that replay writes no auto-save file, so the tab is not marked changed.
    // keep_file_frame: the data came with the worksheet file, whose frame the tab keeps when
    // the replay makes one of another shape.
    void _run_initial_step_list(bool trigger_auto_save = true, bool keep_file_frame = false);
    // The rows the replay of such a file made instead of the file's, for the notice.
    std::optional<std::int64_t> _replayed_rows;
    void _check_to_load_from_original_source();
    // Says above the grid what part of its rows a worksheet opened from a file holds (hidden
    // for one that holds them all).
    void _show_held_part_notice();
    // What the notice says of a load that read part of its source (empty when it read all).
    QString _read_part_text() const;
    // True while the grid shows the frame the file held; a step run makes another one, which
    // the notice then no longer speaks of.
    bool _held_frame_is_files = false;
    void _held_frame_changed();
    // The column states of the worksheet this tab opens again (its file's, or those of the tab
    // it replaces): its steps' replay makes the columns anew, so they are put back, by name,
    // once the replay's frame is in; none when nothing waits to be put back.
    std::optional<QList<velmoracore::ColViewStat>> _saved_layout;
    void _put_back_saved_layout();
    // This tab replaces an unchanged worksheet file with its data read again from the source:
    // replaying the file's steps changes nothing the file holds.
    bool _replays_unchanged_file = false;
    // What the tab opened to replace this one takes over, added to its open dictionary.
    void add_replacement_open_items(OpenDict &open_dict) const;
    // Set when a replacement is asked for: it reloads this unchanged worksheet file as it is.
    bool _replacement_replays_unchanged_file = false;
    // Asks before code that came with a worksheet file runs; false closes the tab unrun.
    bool _confirm_untrusted_code();
    // Asks before a list with code runs here or goes to the Cloud Worker while the worksheet's
    // code is untrusted (from its file or its worker); false: nothing of the list may run.
    bool _confirm_untrusted_steps(const velmoracore::StepList &step_list);
    // The one question (Python code, database queries, or both, each query shown) for ws.
    bool _confirm_untrusted(velmoracore::Worksheet &ws, const velmoracore::StepList &step_list);
    // A worksheet file whose loading query waited for the question: read its source once
    // the user lets it run; false when the user did not.
    bool _read_trusted_file_source(LoaderThread *loader);
    // Starts a load of this tab, kept among _loads.
    void _start_load(LoaderThread *loader);
    void show_tab_is_busy_msg(const QString &busy_msg);
    void hide_tab_is_busy_msg();
    void update_progress_bar(int percent, const QString &text);

    // --- changes, activity pane and log
    void ws_changed(bool auto_save = true);
    void _on_comment_entry();
    void on_activity(ColabTask task = ColabTask::VIEW_ALL, bool force_to_visible = false);
    void _refresh_activity_pane(std::optional<ColabTask> task = std::nullopt);
    void _start_activity_task(ColabTask task);
    void on_activity_log();
    // The tab's own auto-save file: two tabs of one worksheet keep their unsaved work apart.
    QString _get_autosave_path() const;
    void _auto_save_ws();
    // Names this tab's auto-save file among those of other tabs, and the process that owns it;
    // set at construction, and anew when a file not ours holds its name.
    QString autosave_key;
    // Counts the auto-saves: a save that ends tells from it whether the work changed meanwhile.
    quint64 _auto_saves = 0;
    // Removes the auto-saves of the tab's worksheet file that processes which ended left.
    void _remove_left_autosaves() const;

    // --- saving and export (ws_tab_save.cpp)
    void _on_save_dialog_ok(SaveDialog &dialog);
    // Writes in a task with the tab busy; on success the location becomes save_conn_conf and,
    // with rename_tab, the tab takes the file's stem as its name.
    void _save_ws(const velmoracore::ConnConfPtr &conn_conf, bool include_data = true, bool rename_tab = false);
    void _save_ws_finished(VMRThread *task, const velmoracore::ConnConfPtr &conn_conf, const QString &auto_save_path,
                           bool rename_tab, quint64 auto_saves_at_start);
    void _export_data(const velmoracore::ConnConfPtr &output_conn_conf, const velmoracore::ConnConfPtr &input_conn_conf);
    void _on_export_data_finished(VMRThread *task, const std::optional<velmoracore::Step> &export_step);

    // --- the spreadsheet round trip (ws_tab_xl_prep.cpp)
    void _xl_export_finished(VMRThread *xl_export_thread);
    void _xl_import_finished(VMRThread *xl_import_thread);

    // --- code export (ws_tab_export_code.cpp)
    void _on_export_code_finished(VMRThread *export_code_thread);
    void _display_exported_code(VMRThread *export_code_thread);
    void _on_open_node_file_with_notebook(const QString &path, bool use_simple_mode = true);
    // The dependency flow of the worksheet ws_uuid through its join steps, written with
    // worksheet ids: "X >> A >> W", "[A, B] >> W"; empty when ws_uuid is not open. A joined
    // worksheet takes part only when it exports its data. Each worksheet's flow is worked out
    // once; a join back into the walk contributes nothing (a logged warning). Throws
    // ValueError past iter_count 500.
    QString _generate_dag_flow(const QList<velmoracore::WorksheetManager *> &wsm_list, const QString &ws_uuid,
                               bool parent = true, int iter_count = 0) const;
    // The worksheets named in the flow, each once in order of first appearance, and the flow
    // with every open worksheet's id replaced by its code-friendly name.
    static std::pair<QList<velmoracore::WorksheetManager *>, QString>
    _get_final_dag_flow_details(const QList<velmoracore::WorksheetManager *> &active_wsm_list,
                                const QString &dag_flow_with_uuids);
    // The shared manager behind an open worksheet's manager (null when none is alive).
    static std::shared_ptr<velmoracore::WorksheetManager> _shared_wsm(velmoracore::WorksheetManager *wsm);

    // --- drop-downs and hand-offs
    void on_analyze();
    void on_data_prep();
    void on_graph();
    void on_code();
    void on_sql();
    void on_gpt();
    // after_rename, when given, runs once the rename has run (the Query command's tab).
    bool check_and_confirm_non_sql_friendly_columns(const std::function<void()> &after_rename = {});
    void make_col_names_sql_friendly(const std::function<void()> &after_rename = {});

    // --- closing
    void _on_clean_up_thread_finished(VMRThread *clean_up_thread);

    // --- step runs
    velmoracore::ConnConfPtr _original_conn_conf() const;
    bool _has_loadable_original_conn_conf() const;
    void _run_step(const velmoracore::Step &step, bool is_undo_redo = false,
                   const std::optional<QString> &success_msg = std::nullopt);
    void _run_step_list(const velmoracore::StepList &step_list, bool is_undo_redo = false, bool reset_steps = false,
                        bool trigger_auto_save = true, const std::optional<QString> &success_msg = std::nullopt);
    void _run_step_finished(VMRThread *step_thread);
    void _run_step_node_finished(VMRThread *step_node_thread);
    void _display_step_op_result(QList<velmoracore::OPResult> &op_result_list);
    // True when every one of these failure texts was already shown in a box during the current
    // run; otherwise records them and gives false.
    bool _step_failures_already_shown(const QStringList &failures);
    void _reset_col_view_stat_if_needed(const velmoracore::StepList &step_list);
    // After Move Left, Move Right or Show / Hide: marks the worksheet changed when the columns'
    // places or hidden flags differ from `before` (place, hidden, in list order).
    void _column_layout_changed(const QList<std::pair<int, bool>> &before);
    bool _has_predict_api_step(const velmoracore::StepList &step_list) const;
    void _get_ws_state_finished(VMRThread *get_ws_state_thread);
    void _start_get_df_thread(bool prev_req_had_node_only_step = false,
                              const std::optional<QString> &success_msg = std::nullopt, bool auto_save = true);
    void _get_df_finished(VMRThread *get_df_thread);
    void clear_undo_history();
    void _start_refresh_node_memory_stat_thread();
    void _start_node_heart_beat_thread();
    void _start_get_experiment_services();

    // --- the grid
    void _update_tab();
    void _update_grid_feed();
    void clear_selection();
    QStringList get_selected_columns(bool err_if_not_selected = true, bool visible_column_needed = true);
    void _handle_column_selection();
    void _on_table_section_pressed(int index);
    void _on_table_section_clicked(int index);
    void _on_table_section_entered(int index);
    void _on_table_section_right_clicked(const QPoint &point);
    void _on_table_vertical_scrolled(int value);
    void _on_table_row_pressed(int index);
    void _on_table_cell_clicked(const QModelIndex &index);
    void _on_table_cell_right_clicked(const QPoint &point);
    void _popup_cell_popup();

    // --- grid interaction and column statistics (ws_tab_grid.cpp)
    void save_selected_columns();
    int select_previously_selected_columns();
    static int _col_select_order_sorter(const velmoracore::ColViewStat &stat) { return stat.select_order; }
    void refresh_model_view();
    // The recorded cell's column name and value (a null value for a missing cell value), or
    // (none, null) when no cell inside the current frame is recorded.
    std::pair<std::optional<QString>, QVariant> _get_selected_cell_info() const;
    // Hands the column's unique values to the receiver once. With a Cloud Worker they are
    // fetched in a task and handed over on the UI thread, unless receiver_context has gone.
    void unique_value_provider(const QString &col_name, int rows_to_return,
                               std::function<void(const QVariantList &)> unique_value_receiver,
                               QObject *receiver_context = nullptr);
    void _highlight_selected_columns();
    void store_column_widths();
    void restore_column_widths();
    void _handle_col_stats_change();
    bool display_col_stats(const std::optional<QString> &col_name = std::nullopt);
    void _display_status_bar_stats(qint64 total_rows, double mean, double std_var);
    void _start_col_stats_thread(const QString &selected_column_name);
    void _col_stats_thread_finished(VMRThread *col_stats_thread);
    void _hide_col_stats();
    void _copy_df();

    // --- the Cloud Worker link (ws_tab_node.cpp)
    void _heart_beat_thread_finished(VMRThread *node_heart_beat_thread = nullptr);
    // Tells once, until the worksheet is back online, that its Cloud Worker cannot be reached,
    // and offers to reconnect at once (a heartbeat, which makes the connection again).
    void _tell_offline_once(const QString &reason);
    // The grid goes back to the steps the worker process holds: a list that failed there does
    // not stay applied here.
    void _put_grid_back_to_node_steps(const std::optional<std::pair<QString, QString>> &follows = std::nullopt);
    // What the worksheet holds now, told after a stop: its steps after the load.
    QString _kept_steps_text() const;
    // heading, what the worksheet keeps, then what was said: what is kept stays readable
    // where the status line elides a long word.
    QString _told_with_kept(const QString &heading, const QString &said) const;
    void _starting_long_running_node_task();
    void _long_running_node_task_finished();
    bool _is_cloud_active() const;
    // The heartbeat cycle's one single-shot timer (made on first use, owned by the tab's context).
    QPointer<QTimer> heart_beat_timer;
    std::optional<velmoracore::StepList> _get_existing_steps() const;

    // --- predictions and model builds (ws_tab_predict.cpp, ws_tab_model_build.cpp)
    void _on_predict_dialog_ok(PredictDialog &predict_dialog);
    // The prediction step of the dialog's answers; none when the answers asked for the MLflow
    // pages or named a location without predictions (each told to the user).
    std::optional<velmoracore::Step> _predict_step_from_dialog(PredictDialog &predict_dialog);
    static bool _model_column_matches_selected_columns(const QStringList &model_col_list,
                                                       const QStringList &selected_col_list);
    void _visualize_after_predicting(const std::optional<QString> &graph_title = std::nullopt,
                                     const std::optional<QString> &date_col = std::nullopt,
                                     const std::optional<QString> &target_col = std::nullopt,
                                     const std::optional<QString> &new_col = std::nullopt);
    velmoracore::Step &_predict_time_series_extra_steps(int future_horizon, const QString &model_name,
                                                        velmoracore::Step &step, bool visualize,
                                                        const std::optional<QString> &date_col = std::nullopt,
                                                        const std::optional<QString> &target_col = std::nullopt,
                                                        const std::optional<QString> &new_col = std::nullopt);
    void _open_mlflow_ui();
    void _on_model_registered(VMRThread *register_model_thread);
    void _get_experiment_services_thread_finished(VMRThread *thread);
    bool _model_start_questions();
    void _start_create_and_check_model_thread(const velmoracore::ModelConfig &model_config, bool status_check = false,
                                              const ModelBuildCarry &carry = {});
    std::pair<QString, QString> _get_current_model_build_status() const;
    void _on_create_and_check_model_thread_finished(VMRThread *create_and_check_model_thread);
    // The end of a followed build, whatever it was: the tab ready, the bar hidden, the status
    // dialog closed unless it saves its log, the heartbeat running again.
    void _end_model_build_follow_up();
    void _on_model_build_completed(const velmoracore::ModelConfig &model_config, std::optional<velmoracore::ModelType> model_type,
                                   qint64 total_seconds);
    void _show_model_result_dialog(const velmoracore::ModelConfig &model_config,
                                   std::optional<velmoracore::ModelType> model_type, qint64 total_seconds);
    // Why this worksheet cannot predict where it runs its steps (empty: it can): a prediction
    // needs the whole frame on one machine, which the engine DASK does not give.
    QString _predict_refusal() const;
    void _export_model_to_xl(const QString &model_conf_path, const QString &xl_path, qint64 num_rows);
    void _xl_model_finished(VMRThread *xl_model_thread);
    void _open_model_dir_in_jupyter(bool show_notebook);
    void _xl_model_download_finished(VMRThread *download_files_thread);
    // The build being followed hands these from one status check to the next.
    ModelBuildCarry model_build_carry;

    // --- Cloud Worker configuration and reconfiguration (ws_tab_cloud.cpp)
    void _on_cloud_worker_config_ok(CloudWorkerConfigDialog *cloud_worker_config_prep_prompts);
    void _reconfigure_worksheet(const velmoracore::CloudNodePtr &node,
                                const std::optional<velmoracore::SamplingSettings> &sampling_settings,
                                velmoracore::ConnConfPtr conn_conf = nullptr, bool requires_cloud_upload = false,
                                bool replicate = false);
    void _start_reconfigure_worksheet_thread(const velmoracore::ConnConfPtr &conn_conf,
                                             const std::optional<velmoracore::SamplingSettings> &sampling_settings,
                                             const velmoracore::CloudNodePtr &node = nullptr,
                                             const std::optional<velmoracore::StepList> &existing_steps = std::nullopt,
                                             bool requires_cloud_upload = false, bool replicate = false);
    void _reconfigure_worksheet_thread_finished(VMRThread *reconfigure_worksheet_thread);
    // A reconfiguration that replaces this tab is under way: commands are refused until it
    // fails or the tab manager keeps this tab.
    bool _reconfigure_pending = false;
    bool _replace_finished_connected = false;
    // --- the steps dialog (ws_tab_recipe.cpp)
    void _on_recipe_editor_ok(StepsDialog *steps_dialog);
    void _handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning = QString());
    // Test seam: runs the steps dialog instead of its modal loop and answers whether it was
    // accepted (null: exec).
    std::function<bool(StepsDialog &)> steps_dialog_runner;
    // Test seam: runs the configuration dialog instead of its modal loop (null: exec).
    std::function<void(CloudWorkerConfigDialog &)> cloud_worker_config_dialog_runner;
    std::optional<QString> _get_time_frequency_from_steps(const QString &time_col_name) const;
    // Statistics tasks carry the generation they started in; clear_col_stats_cache starts a
    // new one, so a late result of an older generation is dropped.
    int col_stats_generation = 0;
    // Test seam for the copy's row-count question: answers (number, confirmed). Null: Qt's
    // QInputDialog::getInt.
    std::function<std::pair<int, bool>(const QString &title, const QString &label, int value, int min, int max,
                                       int step)>
        copy_row_count_asker;

    // --- the commands of the toolbar, the menus and the grid's context menu, each opening its
    // dialog or starting its task (ws_tab_commands.cpp, ws_tab_analyze.cpp, ws_tab_grid.cpp,
    // ws_tab_model.cpp, ws_tab_xl_prep.cpp, ws_tab_recipe.cpp, ws_tab_steps.cpp,
    // ws_tab_export_code.cpp, ws_tab_cloud.cpp)
    void on_profile();
    void on_group_by();
    void on_time_sample(const std::optional<QStringList> &initial_selected_col_list = std::nullopt,
                        bool visualize_now_checked = true);
    void on_quick_stats();
    void on_quick_pivot();
    void on_sort_column(bool quick_sort = false, bool quick_sort_is_ascending = true);
    void _on_sort_asc();
    void _on_sort_desc();
    void on_filter();
    void on_toggle_visible_column();
    void on_move_column_left();
    void on_move_column_right();
    void on_rename_column();
    void on_split_column();
    void on_convert_column_type();
    void on_handle_missing();
    void on_categorical_map();
    void on_one_hot();
    void on_join();
    void on_xl_prep();
    void on_formula();
    void on_snippets();
    void _on_model(const std::optional<ModelOption> &model_option = std::nullopt,
                   const std::optional<QStringList> &selected_column_list = std::nullopt);
    void on_predict();
    // The two branches of the Model command (ws_tab_model.cpp).
    void _on_model_status();
    void _on_model_new_build(const std::optional<ModelOption> &model_option,
                             const std::optional<QStringList> &selected_column_list);
    // The build's configuration from the confirmed dialog's answers; none (after telling the
    // user) when a prediction has no target. Throws when an answer cannot be read.
    std::optional<velmoracore::ModelConfig> _model_config_from_dialog(const BuildModelDialog &dialog);
    // Test seams: run the dialog instead of its modal loop and answer whether it was accepted
    // (null: exec).
    std::function<bool(ModelStatusDialog &)> status_dialog_runner;
    std::function<bool(BuildModelDialog &)> build_dialog_runner;
    std::function<void(PredictDialog &)> predict_dialog_runner;
    // The Predict command reads the MLflow tracking address (a secret) before its dialog opens.
    bool _reading_tracking_uri = false;
    void on_steps();
    void on_undo();
    void on_redo();
    void on_export_code();
    void _on_cloud_worker_config_clicked();
    void start_cloud_worker_config_task(CloudWorkerConfigTask task);
    void _on_cloud_reload();
    void on_change_value();
    void _quick_filter(const QString &op, const std::optional<QString> &col_name_to_use = std::nullopt,
                       std::optional<double> value_to_use = std::nullopt);
    void _on_filter_hist_low();
    void _on_filter_hist_high();

    // --- preparation and analysis commands (ws_tab_commands.cpp, ws_tab_analyze.cpp)
    std::pair<QStringList, QStringList> _get_old_and_new_rename_col_names();
    void _rename_column(const QString &old_col_name, const QString &new_col_name);
    void _rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list);
    QStringList get_not_sql_friendly_cols() const;
    void _infer_data_types();
    // The entered text of Change Values as the step's new value: none, a whole number, a
    // decimal or the text itself (always the text in a text column).
    static QVariant _change_value_new_value(const QString &text, bool text_column);
    void _on_filter_to_remove();
    void _on_filter_to_show();
    void _on_filter_to_show_l();
    void _on_filter_to_show_le();
    void _on_filter_to_show_g();
    void _on_filter_to_show_ge();
    // Layers of a chart: each a list of the pairs ["type", "plot"], ["x", x], ["y", y].
    static QVariantList _generate_plot_struct(const QString &x_1, const QString &y_1,
                                              const std::optional<QString> &x_2 = std::nullopt,
                                              const std::optional<QString> &y_2 = std::nullopt);
    void _quick_stat_finished(VMRThread *quick_stat_thread);
    void _quick_pivot_finished(VMRThread *quick_pivot_thread);
    bool _profile_compare_to_original();
    void _start_creating_profile_thread_finished(VMRThread *create_profile_thread);
    bool ask_for_uploading_file_to_cloud_node();
    // Follow-up actions, first in first out, taken after a finished run in the application.
    void _add_future_action(const FutureAction &future_action);
    std::optional<FutureAction> _peek_at_future_action() const;
    std::optional<FutureAction> _pop_future_action();
    void _handle_future_actions();
    QList<FutureAction> _future_action_list;
    // Runs the list, then calls on_done(success) on the UI thread once the run has ended: the
    // run in the application, or for a list that runs only on the Cloud Worker the worker's
    // run of it (on_done(false) at once when the runner refuses the list);
    // before_put_back may mend the resulting worksheet before it replaces the tab's.
    void _run_step_list_then(const velmoracore::StepList &step_list, std::function<void(bool)> on_done,
                             std::function<void(bool, velmoracore::Worksheet &)> before_put_back = {});

    // --- fields, in construction order
    CloudAppManager *fleet_control = nullptr;
    velmoracore::ConnConfPtr conn_conf;
    velmoracore::CloudNodePtr node;
    velmoracore::EngConfPtr node_eng_conf;
    std::shared_ptr<velmoracore::CloudRegion> region;
    std::optional<QList<velmoracore::ExperimentService>> experiment_services;
    velmoracore::ConnConfPtr save_conn_conf;
    // The worksheet manager (the tab interface's wsm() hands it out); shared with the tasks
    // that must outlive the tab's release of it.
    std::shared_ptr<velmoracore::WorksheetManager> wsm_ptr;
    QList<velmoracore::ColStats> col_stats_cache_list;
    QString last_hist_col_name;
    NumberFormatUtil number_format_util;
    velmoracore::StepList undo_step_list;
    // The column states of the states undone, beside undo_step_list.
    QList<QList<velmoracore::ColViewStat>> redo_layouts;
    std::optional<velmoracore::StepList> initial_steps;
    std::optional<int> replacing_current_tab_id;
    bool replicate = false;
    QPointer<VMRThread> current_step_node_thread;
    bool download_xl_files_thread_is_running = false;
    int last_displayed_row = -1;
    bool building_model = false;
    std::optional<QDateTime> model_build_start_time;
    QPointer<QDialog> model_build_status_prep_prompts;
    std::optional<velmoracore::ModelConfig> active_model_build_task_model_config;
    QString active_model_build_task_build_log;
    QPointer<QDialog> cloud_worker_config_prep_prompts;
    int column_pressed = -1;
    int column_entered = -1;
    int column_clicked = -1;
    int column_right_clicked = -1;
    int previous_column_clicked = -1;
    bool drag_selecting = false;
    int table_cell_click_row_index = -1;
    int table_cell_click_column_index = -1;
    std::unique_ptr<VMRTM> grid_feed;
    int select_order_last_used = 0;
    QStringList arr_prev_selected_columns_ordered;
    bool keep_heart_beat_on = false;
    int heart_beat_concurrent_failures = 0;
    bool heart_beat_warned_user = false;

    // The page, made by _create_widgets.
    WSTabUI *ui = nullptr;

    // The load is running (set by load, cleared by its completion).
    bool _loading = false;
    // The loads this tab started: told to stop when the tab goes (a read on a Cloud Worker
    // then ends on its server).
    QList<QPointer<VMRThread>> _loads;
    // A step run is going on in the background.
    bool _step_run_running = false;
    // That run, here: its Cancel and the tab's close tell it to stop.
    QPointer<VMRThread> _step_run;
    // A long task on the tab's data here (a step run, a quick pivot, an export): past the busy
    // delay the bar under the grid names it, with a Cancel that its passes look at. None on a
    // Cloud Worker's worksheet, whose run of the same steps would go on without it.
    struct BusyTask {
        QPointer<VMRThread> task;
        QString what; // as the bar names it
        bool cancelled = false;
        // A load: its bar reads "<what> ...", on a Cloud Worker's worksheet too.
        bool load = false;
    };
    std::optional<BusyTask> _busy_task;
    void _watch_busy_task(VMRThread *task, const QString &what, bool load = false);
    void _show_busy_bar();
    void _cancel_busy_task();
    // At the task's completion: hides the bar; true when its Cancel was clicked.
    bool _end_busy_task(const VMRThread *task);
    // A task that ended on its Cancel kept nothing, which the status line says; false for any
    // other end, which the completion reports as before.
    bool _told_stopped(VMRThread *task, const QString &what, bool cancelled);
    // The failure texts of the current run shown in a box: a step that fails here and on the
    // Cloud Worker fails the same way, and the user hears of it once.
    QStringList _shown_step_failures;
    // Test seams: the file dialog of the activity log (null: Qt's own), the path it answers.
    std::function<std::optional<QStringList>()> activity_log_file_chooser;
    // Test seam: sees a code export's task just before it starts.
    std::function<void(const ExportCodeThread &)> export_code_request_seen;

protected:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> velmora::make_tab(Args &&...args);

    WSTab(int tab_id, const QString &tab_name, velmoracore::ConnConfPtr conn_conf,
          velmoracore::CloudNodePtr node = nullptr, velmoracore::EngConfPtr node_eng_conf = nullptr,
          velmoracore::SamplingSettingsPtr sampling_settings = nullptr, TabState state = TabState::UNKNOWN);

    void _create_widgets() override;
    void _create_actions() override;

public:
    static void _release_task(VMRThread *task);

private:
    void _declared(const char *operation) const;
    static void _register_wsm(const std::shared_ptr<velmoracore::WorksheetManager> &wsm);
    void _take_loaded_worksheet(LoaderThread *loader);
    // For a worksheet file opened on no Cloud Worker: the workers known now, among which the
    // load finds the one that reads the file's data.
    QList<velmoracore::CloudNodePtr> _known_workers_for_file() const;
    void _finish_load_ui();
    bool _is_node_only(const velmoracore::StepList &step_list) const;
    // on_done, when given, is called with the outcome of the worker's run of these steps.
    // trigger_auto_save: these steps change what the worksheet's file holds (the fetch after
    // the worker's run then writes the auto-save file); false for a replay that changes nothing.
    void _hand_steps_to_node(const velmoracore::StepList &step_list, bool node_only, bool reset_steps,
                             const std::optional<QString> &success_msg, std::function<void(bool)> on_done = {},
                             bool trigger_auto_save = true);
    void _start_step_node_thread(StepOnNodeThread *task, bool node_only);
    // Hand-offs to the worker waiting for their outcome, by id, with the task that carries them.
    struct NodeRunWaiter {
        const VMRThread *task = nullptr;
        std::function<void(bool)> on_done;
    };
    QHash<quint64, NodeRunWaiter> _node_run_waiters;
    quint64 _next_handoff_id = 0;
    // Calls the waiters of an ended task with their outcomes; the moved ones, whose steps came
    // too late for it, wait for next (the task that sends them), when there is one.
    void _report_node_run_outcomes(const StepOnNodeThread *task, const QHash<quint64, bool> &outcomes,
                                   const QList<quint64> &moved, const StepOnNodeThread *next);
    // Model service tokens by model address, in memory only: the worker's list of steps, which
    // replaces the tab's after a run there, carries none, so they are put back here.
    QHash<QString, QString> _predict_api_tokens;
    void _keep_predict_api_tokens(const velmoracore::StepList &step_list);
    void _restore_predict_api_tokens();
    // One run request of the step runner: held while another run in the application goes on.
    struct StepRunRequest {
        velmoracore::StepList step_list;
        bool is_undo_redo = false;
        bool reset_steps = false;
        bool trigger_auto_save = true;
        std::optional<QString> success_msg;
        std::function<void(bool)> on_done;
        std::function<void(bool, velmoracore::Worksheet &)> before_put_back;
        // Runs on the rows here only (the grid put back to what the worker holds).
        bool local_only = false;
        // The word of the run this one follows (a stop, or a failure on the worker), as its
        // heading and what was said of it: its end tells that word with what the worksheet
        // keeps, never a success of its own.
        std::optional<std::pair<QString, QString>> follows;
        // A redo's: the column states its state was left with by the undo.
        std::optional<QList<velmoracore::ColViewStat>> layout_after;
    };
    // The state a step run leaves: its steps and the column states it was shown with.
    struct LeftState {
        velmoracore::StepList steps;
        QList<velmoracore::ColViewStat> layout;
        std::optional<QList<velmoracore::ColViewStat>> layout_after;
    };
    std::optional<LeftState> _left_state;
    // Noted as a run starts; once its frame is in, the worksheet keeps the layout of the state
    // left (for an undo back to it) and shows the one the new state was last shown with.
    void _note_left_state(const StepRunRequest &request);
    void _settle_state_layouts();
    QList<StepRunRequest> _waiting_step_runs;
    // The steps handed to the worker to run there alone whose rows have not been fetched back:
    // the fetch keeps the columns' places and hidden flags unless one of them remakes the
    // columns, as a run here does.
    velmoracore::StepList _node_only_steps_unfetched;
    void _run_step_request(StepRunRequest request);
    // The picked cell as the commands read it: its column position, name, type and value.
    struct PickedCell {
        int col_pos = -1;
        QString col_name;
        QString type_name;
        velmoracore::Scalar value;
    };
    std::optional<PickedCell> _picked_cell() const;
};

} // namespace velmora
