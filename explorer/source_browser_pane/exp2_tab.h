#pragma once

#include "app/outline_structures/explore_conn_tree.h"
#include "app/tab/tab.h"
#include "core/conn/vmr_conn.h"
#include "explorer/source_browser_pane/copy_source.h"
#include "explorer/source_browser_pane/exp2_tab_events.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QPointer>

#include <memory>

class QHBoxLayout;

namespace velmora {

class CloudAppManager;
class Exp2ConnMgr;
class Exp2Widget;
class Exp2WidgetMgr;
class TabAction;

// The explorer tab: the saved connections per region beside the page of the one on display;
// a confirmed data source leaves it through events.
class Exp2Tab : public Tab {
public:
    static constexpr const char *ACTION_NAME_NEW_CONNECTION = "new_connection";
    static constexpr const char *ACTION_NAME_EDIT_CONNECTION = "edit_connection";
    static constexpr const char *ACTION_NAME_DELETE_CONNECTION = "delete_connection";
    static constexpr const char *ACTION_NAME_COPY = "copy";
    static constexpr const char *ACTION_NAME_PASTE = "paste";
    static constexpr const char *ACTION_NAME_DELETE = "delete";
    static constexpr const char *ACTION_NAME_UPLOAD = "upload";
    static constexpr const char *ACTION_NAME_UPLOAD_FILES = "upload_files";
    static constexpr const char *ACTION_NAME_UPLOAD_DIRECTORY = "upload_directory";
    static constexpr const char *ACTION_NAME_DOWNLOAD = "download";
    static constexpr const char *ACTION_NAME_NEW_FOLDER = "new_folder";
    static constexpr const char *ACTION_NAME_RUN_SCRIPT = "run_script";
    static constexpr const char *ACTION_NAME_INSTALL_DRIVER = "install_driver";
    static constexpr const char *ACTION_NAME_DEPLOY = "deploy";
    static constexpr const char *ACTION_NAME_SSH = "ssh";
    static constexpr const char *ACTION_NAME_NOTEBOOK = "notebook";
    static constexpr const char *ACTION_NAME_MLFLOW = "mlflow";
    static constexpr const char *ACTION_NAME_WORKER_LOG = "worker_log";
    static constexpr const char *ACTION_NAME_STOP = "stop";
    static constexpr const char *ACTION_NAME_START = "start";
    static constexpr const char *ACTION_NAME_REBOOT = "reboot";
    static constexpr const char *ACTION_NAME_RESET = "reset";
    static constexpr const char *ACTION_NAME_TERMINATE = "terminate";
    static constexpr const char *ACTION_NAME_LAUNCH = "launch";

    Exp2Tab(int tab_id, const QString &tab_name);
    ~Exp2Tab() override;

    TabKind kind() const override { return TabKind::EXPLORER; }
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    void delete_() override;
    void gained_focus() override;

    Explore2TaskPtr explore2_task;
    QPointer<QHBoxLayout> primary_h_layout;
    QPointer<Exp2Widget> source_browser_hub;
    std::unique_ptr<Exp2WidgetMgr> source_browser_hub_mgr;
    CloudAppManager *fleet_control = nullptr;
    TabAction *new_conn_toolbar_tab_action = nullptr;
    Exp2TabEvents events;

    std::shared_ptr<Exp2ConnMgr> current_conn_mgr() const;
    // Set by Copy and Download, never cleared: one copy can be pasted any number of times.
    std::shared_ptr<CopySource> copy_source;
    // The element of the last right-click in the connection tree, until the next one.
    ExploreConnTreeElement::Ptr _right_clicked_element;

    QStringList get_main_frame_actions_to_hide() override;
    void copy() override;
    void paste() override;

    void _on_ok(const Explore2ResultBasePtr &explore2_result);
    void _on_current_connection_changed();
    void _change_actions_visibility();
    void _on_reload();
    void _on_new_folder();
    void _on_nav_tree_item_delete_request();
    void _on_new_connection(velmoracore::VMRConn conn_type);
    void _on_new_connection_toolbar_click();
    void _on_new_connection_request();
    void _on_edit_current_connection();
    void _on_delete_current_connection();
    void _on_install_driver();
    void _on_edit_connection();
    void _on_delete_connection();
    void _on_run_script();
    void _on_deploy();

    // Right-click menus of the connection tree.
    void _on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element);
    void _popup_menu(const QString &action_name, const velmoracore::CloudNodePtr &node);
    velmoracore::CloudNodePtr _get_right_clicked_node() const;
    void _on_connection_popup_menu_hide();
    void _on_launch_new_from_popup();
    void _launch_new(const velmoracore::CloudRegionPtr &region);

    // Cloud Worker commands on the right-clicked worker.
    void _on_stop();
    void _on_start();
    void _on_reboot();
    void _on_reset();
    void _on_terminate();
    void _on_ssh();
    void _on_notebook();
    void _on_mlflow();
    void _on_node_log();

    // Transfers: each accepted one becomes a file-transfer request of the signal registry.
    bool _set_copy_source_with_selection();
    void _on_copy();
    void _on_paste();
    void _on_download();
    void _on_upload(bool upload_directory = false);

    // The twenty-one kinds of the "New Conn" list with their action-name suffixes.
    static const QList<std::pair<velmoracore::VMRConn, QString>> &new_connection_kinds();

protected:
    void _create_widgets() override;
    void _create_actions() override;
    void _register_events();

private:
    // The worker of the last right-click when there is one, else the refusal in a box.
    velmoracore::CloudNodePtr _node_or_refuse(const QString &refusal, bool must_be_ready = false);
    bool m_deleted = false;
};

} // namespace velmora
