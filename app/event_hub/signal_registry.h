#pragma once

#include "core/base/records_fwd.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QPair>

#include <functional>
#include <memory>

namespace velmora {

class Tab;

// One chart layer as the worksheet describes it: (key, value) pairs in order, read by
// position by the drawer; the registry never looks inside.
using LayerRecord = QList<QPair<QString, QString>>;
using LayerList = QList<LayerRecord>;
using LayerListPtr = std::shared_ptr<LayerList>;

// How a worksheet tab travels inside a signal: the tab class is not known here, and a
// pointer to an unknown class cannot be a Qt meta type. Handlers get the plain Tab pointer.
struct TabRef {
    Tab *tab = nullptr;
};

// The application-wide switchboard: requesters call an on_<event> operation, the tab manager
// and the main window connect one handler per event through connect_to_on_<event>.
//
// A handler is a callable together with the receiver it belongs to; the receiver's thread
// decides between direct delivery (same thread) and queued delivery (another thread), as
// Qt's automatic connection does. A handler that throws never reaches the emitter: the
// error goes to the UI thread's uncaught-error handling and the emission returns normally.
class SignalRegistry : public QObject {
    Q_OBJECT
public:
    explicit SignalRegistry(QObject *parent = nullptr);

    // Tab strip, main window and settings.
    void on_close_current_tab();
    void connect_to_on_close_current_tab(const QObject *receiver, std::function<void()> handler);
    void on_display_tab(int tab_id);
    void connect_to_on_display_tab(const QObject *receiver, std::function<void(int)> handler);
    void on_remove_tab(int tab_id);
    void connect_to_on_remove_tab(const QObject *receiver, std::function<void(int)> handler);
    void on_main_frame_toggle_toolbar_action_visibility(bool is_visible);
    void connect_to_on_main_frame_toggle_toolbar_action_visibility(const QObject *receiver,
                                                                    std::function<void(bool)> handler);
    void on_main_frame_toggle_actions(const QStringList &actions_to_hide);
    void connect_to_on_main_frame_toggle_actions(const QObject *receiver,
                                                 std::function<void(const QStringList &)> handler);
    void on_open_fleet_pane_requested(bool also_start_launch = false);
    void connect_to_on_open_fleet_pane_requested(const QObject *receiver, std::function<void(bool)> handler);
    void on_settings(const QString &auto_config = QString(), const QString &view_tab_name = QString());
    void connect_to_on_settings(const QObject *receiver,
                                std::function<void(const QString &, const QString &)> handler);
    void on_rename_tab(int tab_id, const QString &new_name);
    void connect_to_on_rename_tab(const QObject *receiver, std::function<void(int, const QString &)> handler);

    // Content tabs and pages.
    void on_file_transfer_request(const velmoracore::FileTransferDefPtr &file_transfer_def);
    void connect_to_on_file_transfer_request(const QObject *receiver,
                                             std::function<void(const velmoracore::FileTransferDefPtr &)> handler);
    // A transfer has ended (whole or not): pages showing its target folder list it again.
    void on_file_transfer_finished(const velmoracore::FileTransferDefPtr &file_transfer_def);
    // The connection, so that an owner that outlives its receiver's use can end it.
    QMetaObject::Connection connect_to_on_file_transfer_finished(
        const QObject *receiver, std::function<void(const velmoracore::FileTransferDefPtr &)> handler);
    // A null or empty layer list is handed on as a new empty list.
    void on_create_chart_pane(Tab *parent_sheet_pane, const LayerListPtr &layer_struct = nullptr,
                              const QString &graph_title = QString());
    void connect_to_on_create_chart_pane(
        const QObject *receiver, std::function<void(Tab *, const LayerListPtr &, const QString &)> handler);
    void on_create_script_pane(Tab *parent_sheet_pane, const QString &mode = QStringLiteral("python"),
                               const QString &initial_code_block = QString());
    void connect_to_on_create_script_pane(
        const QObject *receiver, std::function<void(Tab *, const QString &, const QString &)> handler);
    void on_apply_code(int sheet_pane_id, int script_pane_id, const QString &custom_code, bool is_sql,
                       const QString &sql_table_name, bool run_on_node);
    void connect_to_on_apply_code(
        const QObject *receiver,
        std::function<void(int, int, const QString &, bool, const QString &, bool)> handler);
    void on_create_summary_report_pane(const velmoracore::CloudNodePtr &cloud_node, const QString &profile_name,
                                       const QString &profile_uuid);
    void connect_to_on_create_summary_report_pane(
        const QObject *receiver,
        std::function<void(const velmoracore::CloudNodePtr &, const QString &, const QString &)> handler);
    void on_display_in_memory_conn(const velmoracore::DataFramePtr &df, const QString &tab_name,
                                   const QString &activity_log = QString());
    void connect_to_on_display_in_memory_conn(
        const QObject *receiver,
        std::function<void(const velmoracore::DataFramePtr &, const QString &, const QString &)> handler);
    void on_open_web_page(const QString &tab_name, const QString &web_url);
    void connect_to_on_open_web_page(const QObject *receiver,
                                     std::function<void(const QString &, const QString &)> handler);
    void on_open_help(bool use_development_server = false);
    void connect_to_on_open_help(const QObject *receiver, std::function<void(bool)> handler);
    void on_open_tutorial(bool use_development_server = false);
    void connect_to_on_open_tutorial(const QObject *receiver, std::function<void(bool)> handler);
    void on_open_ext_svc_web_page(const QString &ext_svc_name, const velmoracore::CloudNodePtr &node,
                                  const QString &tab_name, const QString &url_suffix = QString(),
                                  const QString &tool_tip = QString(), int delay_open_sec = 0);
    void connect_to_on_open_ext_svc_web_page(
        const QObject *receiver,
        std::function<void(const QString &, const velmoracore::CloudNodePtr &, const QString &, const QString &,
                           const QString &, int)>
            handler);
    void on_open_sheet_pane(const QString &file_path, const QString &tab_name = QString(),
                            bool delete_after_open = false);
    void connect_to_on_open_sheet_pane(const QObject *receiver,
                                       std::function<void(const QString &, const QString &, bool)> handler);
    // Emitted from a task's worker thread: the handler gets these very objects, queued, on
    // the receiver's thread. A null step list is refused with a TypeError before emitting.
    void on_replace_sheet_pane(int current_tab_id, const velmoracore::CloudNodePtr &node,
                               const velmoracore::ConnConfPtr &conn_conf, const velmoracore::EngConfPtr &eng_conf,
                               const velmoracore::SamplingSettingsPtr &sampling_settings,
                               const velmoracore::StepListPtr &initial_steps, bool replicate = false);
    void connect_on_replace_sheet_pane(
        const QObject *receiver,
        std::function<void(int, const velmoracore::CloudNodePtr &, const velmoracore::ConnConfPtr &,
                           const velmoracore::EngConfPtr &, const velmoracore::SamplingSettingsPtr &,
                           const velmoracore::StepListPtr &, bool)>
            handler);
    void on_replace_sheet_pane_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                        bool replicate);
    void connect_to_on_replace_sheet_pane_finished(const QObject *receiver,
                                                   std::function<void(int, int, bool, bool)> handler);

Q_SIGNALS:
    void _on_close_current_tab();
    void _on_display_tab(int tab_id);
    void _on_remove_tab(int tab_id);
    void _on_main_frame_toggle_toolbar_action_visibility(bool is_visible);
    void _on_main_frame_toggle_actions(const QStringList &actions_to_hide);
    void _on_file_transfer_request(const velmoracore::FileTransferDefPtr &file_transfer_def);
    void _on_file_transfer_finished(const velmoracore::FileTransferDefPtr &file_transfer_def);
    void _on_create_chart_pane(velmora::TabRef parent_sheet_pane, const velmora::LayerListPtr &layer_struct,
                               const QString &graph_title);
    void _on_create_script_pane(velmora::TabRef parent_sheet_pane, const QString &mode,
                                const QString &initial_code_block);
    void _on_apply_code(int sheet_pane_id, int script_pane_id, const QString &custom_code, bool is_sql,
                        const QString &sql_table_name, bool run_on_node);
    void _on_create_summary_report_pane(const velmoracore::CloudNodePtr &cloud_node, const QString &profile_name,
                                        const QString &profile_uuid);
    void _on_display_in_memory_conn(const velmoracore::DataFramePtr &df, const QString &tab_name,
                                    const QString &activity_log);
    void _on_open_web_page(const QString &tab_name, const QString &web_url);
    void _on_open_help(bool use_development_server);
    void _on_open_tutorial(bool use_development_server);
    void _on_open_ext_svc_web_page(const QString &ext_svc_name, const velmoracore::CloudNodePtr &node,
                                   const QString &tab_name, const QString &url_suffix, const QString &tool_tip,
                                   int delay_open_sec);
    void _on_open_sheet_pane(const QString &file_path, const QString &tab_name, bool delete_after_open);
    void _on_open_fleet_pane_requested(bool also_start_launch);
    void _on_replace_sheet_pane(int current_tab_id, const velmoracore::CloudNodePtr &node,
                                const velmoracore::ConnConfPtr &conn_conf, const velmoracore::EngConfPtr &eng_conf,
                                const velmoracore::SamplingSettingsPtr &sampling_settings,
                                const velmoracore::StepListPtr &initial_steps, bool replicate);
    void _on_replace_sheet_pane_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                         bool replicate);
    void _on_settings(const QString &auto_config, const QString &view_tab_name);
    void _on_rename_tab(int tab_id, const QString &new_name);

private:
    template <typename Signal, typename... Args>
    void connect_guarded(Signal signal, const QObject *receiver, std::function<void(Args...)> handler);
};

} // namespace velmora
