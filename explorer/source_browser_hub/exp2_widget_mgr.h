#pragma once

#include "app/outline_structures/explore_conn_tree.h"
#include "core/base/records_fwd.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_hub/exp2_widget_mgr_events.h"
#include "explorer/source_browser_records/exp2_defined_connection_group.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>
#include <utility>

namespace velmoracore {
class CoreConf;
class Logger;
}

namespace velmora {

class CloudAppManager;
class Exp2ConnTreeWidgetMgr;
class Exp2RegionHomePageWidget;
class Exp2Widget;
class MsgBox;
class Notifier;
class ThreadManager;
class VMRThread;

// The explorer coordinator: the regions' groups of saved connections, the live connection
// pages (one per saved connection), the page on display, and the hand-over of a page's
// result to the host. Every operation runs on the UI thread; listings, Cloud Worker waits
// and page teardowns run in tasks. The four guarded groups of state each have their own lock,
// taken for at most 3 seconds (TimeoutError otherwise).
class Exp2WidgetMgr {
public:
    static inline const QString STARTING_LOCAL_WORKER_LINE = QStringLiteral("Starting the Local Cloud Worker...");

    Exp2WidgetMgr(Exp2Widget *source_browser_hub, Explore2TaskPtr explore2_task);
    ~Exp2WidgetMgr();
    Exp2WidgetMgr(const Exp2WidgetMgr &) = delete;
    Exp2WidgetMgr &operator=(const Exp2WidgetMgr &) = delete;

    velmoracore::CoreConf &core_conf;
    velmoracore::Logger &logger;
    QPointer<Exp2Widget> source_browser_hub;
    Explore2TaskPtr explore2_task;
    std::unique_ptr<MsgBox> alerts;
    CloudAppManager &fleet_control;
    Notifier &notifier;
    std::unique_ptr<ThreadManager> thread_manager;
    std::optional<QString> _newly_created_conn_uuid;
    // The edited connection whose page is shown again once both its old page is torn down and
    // the relisting has brought its new definition.
    struct Reopen {
        QString uuid;
        bool page_gone = false;
        bool listed = false;
    };
    std::optional<Reopen> _reopen_after_edit;
    // What the user had typed on the page of an edited connection, by its uuid, for the page
    // built next for it (an edit changes the connection, not the user's query).
    QHash<QString, QString> _typed_queries_after_edit;
    void _reopen_edited_if_ready();
    Exp2ConnMgrPtr _current_conn_mgr;
    // Atomic beside its lock: clearing it never waits, so a lock time-out cannot leave it set.
    std::atomic<bool> _current_conn_mgr_is_displaying{false};
    QMutex _current_conn_mgr_lock;
    // Insertion-ordered: groups that tie in the sort keep the order they were added in.
    QVector<std::pair<QString, std::shared_ptr<Exp2DefinedConnectionGroup>>> _conn_groups_map;
    QMutex _conn_groups_map_lock;
    QVector<std::pair<QString, Exp2ConnMgrPtr>> _conn_mgrs_map;
    QMutex _conn_mgrs_map_lock;
    QVector<std::pair<QString, QPointer<QWidget>>> _region_home_page_map;
    QMutex _region_home_page_map_lock;
    std::unique_ptr<Exp2ConnTreeWidgetMgr> conn_tree_widget_mgr;
    std::unique_ptr<Exp2WidgetMgrEvents> events;

    Exp2ConnMgrPtr get_current_conn_mgr();
    QList<Exp2ConnMgrPtr> get_conn_mgr_list();
    QList<std::shared_ptr<Exp2DefinedConnectionGroup>> get_conn_group_list();
    void delete_();
    std::shared_ptr<Exp2DefinedConnectionGroup> _update_conn_group(const velmoracore::CloudRegionPtr &region,
                                                                   const QList<velmoracore::DefinedConnectionPtr> &conn_list,
                                                                   Exp2Tree exp2_tree_type, bool show_in_a_branch = true);
    void _remove_conn_group(const QString &conn_group_key);
    // Inside a dialog, a page's Cancel ends the dialog; in the explorer tab it only closes
    // what the page's selection opened.
    void initialize(bool inside_a_dialog = false);
    bool inside_a_dialog = false;
    void _initialize_current_conn_mgr();
    void _refresh_connections_all(bool popup = true);
    void _refresh_connections(Exp2Tree exp2_tree_type, bool popup = true);
    void _create_and_view_default_connection_mgr();
    velmoracore::DefinedConnectionPtr _default_connection();
    void _refresh_conn_tree();
    void mark_current_conn_as_selected();
    void _update_conn_mgr_list(const Exp2ConnMgrPtr &conn_mgr);
    void _remove_conn_mgr_by_uuid(const QString &conn_uuid);
    void _remove_conn_mgr(const Exp2ConnMgrPtr &conn_mgr);
    // Pages whose Cloud Worker or region went; the default page replaces the one on display.
    void _remove_conn_mgrs(const QList<Exp2ConnMgrPtr> &conn_mgrs);
    void _remove_conn_mgr_from_list(const QString &uuid);
    void _start_delete_conn_mgr_thread(const Exp2ConnMgrPtr &conn_mgr);
    void _delete_conn_mgr_thread_finished(VMRThread *delete_conn_mgr_thread);
    void _start_creating_conn_mgr(const QString &conn_uuid);
    Exp2ConnMgrPtr _create_conn_mgr(const velmoracore::DefinedConnectionPtr &defined_conn,
                                    const velmoracore::CloudNodePtr &node = nullptr);
    void _on_connection_ok(Exp2ConnMgr *conn_mgr);
    void _on_connection_cancel(Exp2ConnMgr *conn_mgr);
    void _start_get_next_ready_node_thread(const velmoracore::DefinedConnectionPtr &defined_conn);
    void _start_get_next_ready_node_thread_finished(VMRThread *get_next_ready_node_thread);
    void _register_events();
    void _un_register_events();
    void _on_cloud_nodes_changed(const velmoracore::CloudRegionPtr &region);
    void _on_regions_changed();
    void _remove_conn_mgrs_if_node_is_about_to_stop(const velmoracore::CloudRegionPtr &region);
    void _on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element);
    Exp2RegionHomePageWidget *_get_region_home_page(const velmoracore::CloudRegionPtr &region);
    // The region's landing page, built, recorded, then added to the page stack and subscribed
    // on first use (a failed record leaves no page); not shown here.
    Exp2RegionHomePageWidget *_get_or_create_region_home_page(const velmoracore::CloudRegionPtr &region);
    // A Kubernetes region page's View Models: opens the region's first model connection.
    void _on_view_models(const velmoracore::CloudRegionPtr &region);
    void _on_new_connection_request(const velmoracore::CloudRegionPtr &region);
    std::shared_ptr<Exp2DefinedConnectionGroup> _find_conn_group(const velmoracore::CloudRegionPtr &region);
    void _change_connection(const QString &uuid);
    void _change_current_conn_mgr(const Exp2ConnMgrPtr &next_conn_mgr);
    void _set_current_conn_mgr(const Exp2ConnMgrPtr &conn_mgr);
    Exp2ConnMgrPtr _get_conn_mgr(const QString &conn_uuid);
    velmoracore::DefinedConnectionPtr _get_defined_conn(const QString &conn_uuid);
    void on_reload();
    void _set_local_conn_group();
    void _start_get_defined_conn_list_thread(const velmoracore::CloudRegionPtr &region, Exp2Tree exp2_tree_type,
                                             bool popup = true);
    void _get_defined_conn_list_thread_finished(VMRThread *get_defined_conn_list_thread);
    void delete_connections_of_node(const velmoracore::CloudNodePtr &node);
    void on_new_folder();
    void on_nav_tree_item_delete_request();
    // Saved-connection catalogue commands: a dialog on the UI thread, the provider in a task.
    void on_new_connection(velmoracore::VMRConn conn_type = velmoracore::VMRConn::S3);
    // A kind by its number; a negative one is S3.
    void on_new_connection(int conn_type);
    void _start_create_new_defined_conn_thread(const velmoracore::CloudRegionPtr &region, const QString &conn_name,
                                               const velmoracore::ConnConfPtr &conn_conf_to_create,
                                               const std::optional<QString> &tree_path = std::nullopt,
                                               bool can_write = true);
    void _create_new_defined_conn_thread_finished(VMRThread *thread);
    void on_edit_connection(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid);
    void on_edit_current_connection();
    void _start_get_editable_defined_conn_thread(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid);
    void _get_editable_defined_conn_thread_finished(VMRThread *thread);
    // Runs the edit dialog of a fetched connection (from a zero-delay timer, after the fetch's
    // completion handler returned, so other tasks' completions are not held up meanwhile).
    void _edit_fetched_connection(const velmoracore::CloudRegionPtr &region, const velmoracore::DefinedConnectionPtr &conn);
    void _start_update_defined_conn_thread(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid,
                                           const QString &conn_name, const velmoracore::ConnConfPtr &conn_conf_to_create,
                                           const std::optional<QString> &tree_path = std::nullopt, bool can_write = true);
    void _update_defined_conn_thread_finished(VMRThread *thread);
    void on_delete_connection(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid);
    void on_delete_current_connection();
    void _start_delete_defined_conn_thread(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid);
    void _delete_defined_conn_thread_finished(VMRThread *thread);

    // Pages whose teardown has started (never handed out again, never torn down twice).
    QSet<QString> _conn_mgrs_being_deleted;
    // Saved connections whose Cloud Worker wait is running.
    QSet<QString> _conn_uuids_waiting_for_node;

private:
    QObject *m_context;
    QList<QMetaObject::Connection> m_connections;
    std::unique_ptr<QObject> m_context_owner;
};

} // namespace velmora
