#pragma once

#include "app/pane_hub/tab_creators.h"
#include "app/runtime_snapshot/tab_manager_iface.h"
#include "app/tab/tab.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class QTabWidget;
class QMainWindow;

namespace velmoracore {
class Logger;
}

namespace velmora {

class AppConf;
class AppState;
class CloudAppManager;
class IconManager;
class MsgBox;
class Notifier;

// The owner of every tab of the main window: creates each tab kind on registry requests and
// main-window commands, keeps tab names unique, applies the tab limit, moves focus and actions
// between tabs and closes them. Not a Qt object: it holds one (context()) for its connections.
// Construct it after the main window has registered itself with the application state.
class TabManager : public TabManagerIface {
public:
    TabManager();
    ~TabManager() override;
    TabManager(const TabManager &) = delete;
    TabManager &operator=(const TabManager &) = delete;

    static velmoracore::Logger &logger();
    static AppState &runtime_snapshot();
    static AppConf &preferences_store();
    static IconManager &icons();
    static Notifier &notifier();

    // The main window and its tab strip, read from the application state on every call.
    QMainWindow *main_frame() const;
    QTabWidget *tab_holder() const;
    QObject *context() const { return m_context.get(); }

    // The Cloud Worker manager; throws like CloudAppManagerFactory::get_singleton before it exists.
    void assign_fleet_control();

    // Lookup.
    Tab *get_tab(int tab_id) const;
    int get_tab_id(int tab_holder_index) const;
    int get_current_tab_id() const;
    Tab *get_current_tab() const;
    SheetPaneBase *get_current_sheet_pane() const;
    Tab *get_tab_by_name(const QString &tab_name) const;
    QStringList get_all_sheet_pane_names() const;
    QList<QStringList> get_all_sheet_panes_column_names() const;
    std::optional<int> _get_tab_index_of(const Tab *tab) const;
    QList<velmoracore::WorksheetManager *> get_active_wsm_list() override;
    QList<std::shared_ptr<velmoracore::WorksheetManager>> get_active_wsm_shared_list() override;
    void close_tab_by_id(int tab_id) override { on_close_tab(nullptr, tab_id, -1, false); }
    void close_refused_tab(int tab_id) override;
    void add_tab_made_by(const QString &tab_name,
                         const std::function<TabPtr(int tab_id, const QString &name)> &make) override;
    void show_status_bar(const QString &msg, std::optional<int> timeout_msec = std::nullopt);

    // Names.
    QString generate_tab_name_from_file_path(const std::optional<QString> &file_path) const;
    QString _get_session_unique_tab_name(const QString &tab_name) const;
    bool _tab_name_exists(const QString &tab_name) const;
    int _tab_name_count(const QString &tab_name) const;
    void _update_tab_name_to_be_session_unique(Tab *tab);
    static QString _increment_tab_name(const QString &tab_name);
    void _on_rename_tab(int tab_id, const QString &new_name);

    // The strip.
    void add_tab(const TabPtr &tab, std::optional<int> tab_index = std::nullopt, bool display_immediately = true);
    void _display_singleton_tab(Tab *tab);
    void _on_tab_holder_changed();
    void _display_tab(Tab *tab);
    void _on_display_tab(int tab_id);
    void _on_remove_tab(int tab_id);

    // Main-window commands.
    void on_paste();
    static velmoracore::DataFramePtr _create_df_from_clipboard(QStringList *told = nullptr, QString *no_answer = nullptr);
    void on_copy();
    void on_save(SaveMode::Value save_mode = SaveMode::SAVE);
    void on_explore2();
    void on_cloud();
    void on_delete_key_pressed();
    // tab, else the tab of tab_holder_index, else of tab_id, else (when neither names one) the
    // current tab; an index or id that matches no tab closes nothing.
    void on_close_tab(Tab *tab = nullptr, int tab_id = -1, int tab_holder_index = -1,
                      bool ask_close_confirmation = true);
    // open_boxes: the titles of the boxes open over the application, which the close drops;
    // while one is open the question is asked whatever the preference, naming them.
    bool can_safely_close_tabs(const QStringList &open_boxes = {});
    bool can_safely_stop_node(const velmoracore::CloudNodePtr &node, NodeEnd end = NodeEnd::STOP) override;
    void reconnect_node_pages(const velmoracore::CloudNodePtr &node) override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction *>>>
    get_get_tab_name_right_click_actions(int tab_holder_index);

    // Removing and deleting.
    void remove_tab(Tab *tab = nullptr);
    void delete_tab(Tab *tab);
    void _replace_with_deleted_tab(Tab *tab);
    void _free_tab_resources(Tab *tab = nullptr);

    // Worksheet tabs.
    std::shared_ptr<SheetPaneBase> create_sheet_pane(const velmoracore::ConnConfPtr &conn_conf,
                                                     const QString &tab_name = QStringLiteral("Sheet"),
                                                     const velmoracore::CloudNodePtr &node = nullptr,
                                                     const velmoracore::EngConfPtr &eng_conf = nullptr,
                                                     const velmoracore::SamplingSettingsPtr &sampling_settings = nullptr);
    void _warn_user_if_there_is_low_capacity(const velmoracore::CloudNodePtr &node);
    void _prepare_explore2_tab();
    void _on_explore_2_ok(const Explore2ResultPtr &explore2_result);
    void _on_open_sheet_pane(const QString &file_path, const QString &tab_name, bool delete_after_open);
    void _on_display_in_memory_conn(const velmoracore::DataFramePtr &df, const QString &tab_name,
                                    const QString &activity_log = QString());
    void _on_replace_sheet_pane(int current_tab_id, const velmoracore::CloudNodePtr &node,
                                const velmoracore::ConnConfPtr &conn_conf, const velmoracore::EngConfPtr &eng_conf,
                                const velmoracore::SamplingSettingsPtr &sampling_settings,
                                const velmoracore::StepListPtr &initial_steps, bool replicate = false);
    void _on_replace_sheet_pane_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                         bool replicate);

    // Other tab kinds.
    void _prepare_fleet_pane(bool show_immediately = true);
    void _on_open_fleet_pane_requested(bool also_start_launch = false);
    void _on_file_transfer_request(const velmoracore::FileTransferDefPtr &file_transfer_def);
    void on_create_script_pane(Tab *parent_sheet_pane, const QString &mode = QStringLiteral("python"),
                               const QString &initial_code_block = QString());
    QString _generate_script_pane_name(const QString &parent_tab_name, const QString &mode) const;
    void _on_apply_code(int sheet_pane_id, int script_pane_id, const QString &custom_code, bool is_sql,
                        const QString &sql_table_name, bool run_on_node);
    void on_create_chart_pane(Tab *parent_sheet_pane, const LayerListPtr &layer_struct, const QString &graph_title);
    void on_create_summary_report_pane(const velmoracore::CloudNodePtr &cloud_node, const QString &tab_name,
                                       const QString &profile_uuid);
    void _on_open_web_page(const QString &tab_name, const QString &web_url);
    void _on_open_help(bool use_development_server = false);
    void _on_open_tutorial(bool use_development_server = false);
    void _on_open_ext_svc_web_page(const QString &ext_svc_name, const velmoracore::CloudNodePtr &node,
                                   const QString &tab_name, const QString &url_suffix = QString(),
                                   const QString &tool_tip = QString(), int delay_open_sec = 0);
    void on_settings(const QString &auto_config = QString(), const QString &view_tab_name = QString());

    // The text shown when the tab limit refuses a new tab.
    static QString tab_limit_message();

    CloudAppManager *fleet_control = nullptr;
    std::unique_ptr<MsgBox> alerts;
    // Every tab ever added, in order of first addition; a closed tab's entry holds its placeholder.
    QList<TabPtr> tab_list;
    int last_tab_id = 1;
    int active_tab_id = -1;
    int previous_tab_id = -1;
    TabPtr single_explore2_tab;
    std::shared_ptr<FleetPaneBase> single_fleet_pane;
    // One creation function per tab kind.
    TabCreators creators;

private:
    void _connect_actions();
    void _connect_to_events();
    // True (after showing the limit message) when no further limited tab may open.
    bool _tab_limit_reached();
    // Opens a freshly made tab and adds it, or deletes it when open fails. True when added.
    bool _open_and_add(const TabPtr &tab, const std::optional<OpenDict> &open_dict = std::nullopt,
                       std::optional<int> tab_index = std::nullopt);
    TabPtr _shared(const Tab *tab) const;
    // The tab is destroyed on a later turn of the event loop, never inside the call.
    void _retire(TabPtr tab);
    template <typename F>
    void _guarded(F &&body);
    template <typename T>
    const T &_creator(const T &creator, const char *kind_name) const;

    std::unique_ptr<QObject> m_context;
    QList<TabPtr> m_retired;
};

} // namespace velmora
