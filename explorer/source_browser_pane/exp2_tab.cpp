/*
 * Builds the explorer tab and routes its commands. The hub widget and its coordinator come first,
 * then the toolbar, menu and popup entries, and last the event subscriptions, which need both.
 * After that a click runs a lambda that calls a handler, and the handlers here mostly forward to
 * source_browser_hub_mgr or to the page manager on display. A confirmed result travels the other
 * way, from the coordinator through _on_ok() to events. When the current page changes or the tab
 * gains focus, the toolbar is matched to that page's connection type.
 */
#include "explorer/source_browser_pane/exp2_tab.h"

#include "app/glyph_library/icon_manager.h"
#include "app/tab/tab_action.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QSet>
#include <QWidget>

namespace velmora {

using velmoracore::VMRConn;

namespace {
// Suits ASCII text only: each byte of a non-ASCII UTF-8 literal would turn into a character of its
// own. The worker tooltips below go through fromUtf8 instead.
QString s(const char *text) { return QString::fromLatin1(text); }
} // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Each suffix is appended to ACTION_NAME_NEW_CONNECTION to form an action name: S3 gives
// "new_connection_s3". Keep the suffixes distinct, or two kinds would share one action name. The
// list order is also the order in which the actions are created.
const QList<std::pair<VMRConn, QString>> &Exp2Tab::new_connection_kinds()
{
    static const QList<std::pair<VMRConn, QString>> kinds = {
        {VMRConn::S3, QStringLiteral("_s3")},
        {VMRConn::POSTGRESQL, QStringLiteral("_PostgreSQL")},
        {VMRConn::MYSQL, QStringLiteral("_MySQL")},
        {VMRConn::SNOWFLAKE, QStringLiteral("_Snowflake")},
        {VMRConn::REDSHIFT, QStringLiteral("_Redshift")},
        {VMRConn::SQLITE, QStringLiteral("_SQLite")},
        {VMRConn::TRINO, QStringLiteral("_Trino")},
        {VMRConn::DREMIO, QStringLiteral("_Dremio")},
        {VMRConn::ORACLE, QStringLiteral("_Oracle")},
        {VMRConn::MSSQL, QStringLiteral("_MSSQL")},
        {VMRConn::ELASTICSEARCH, QStringLiteral("_ElasticSearch")},
        {VMRConn::OPENSEARCH, QStringLiteral("_Opensearch")},
        {VMRConn::DYNAMODB, QStringLiteral("_DynamoDB")},
        {VMRConn::COCKROACHDB, QStringLiteral("_CockroachDB")},
        {VMRConn::HANA, QStringLiteral("_Hana")},
        {VMRConn::ATHENA, QStringLiteral("_Athena")},
        {VMRConn::TERADATA, QStringLiteral("_Teradata")},
        {VMRConn::DB2, QStringLiteral("_Db2")},
        {VMRConn::CLOUDERA, QStringLiteral("_Cloudera")},
        {VMRConn::HIVE, QStringLiteral("_Hive")},
        {VMRConn::CUSTOM_DB, QStringLiteral("_Custom_DB")},
    };
    return kinds;
}

// Fixes what the explorer may offer in this tab: LOAD mode with models, model versions and
// workflows allowed. The task is a shared pointer to const, so the widget and the coordinator
// created later read the same settings and cannot change them through it. No widget exists yet at
// this point.
Exp2Tab::Exp2Tab(int tab_id, const QString &tab_name)
    : Tab(tab_id, tab_name),
      explore2_task(std::make_shared<const Explore2Task>(Explore2Mode::LOAD, Explore2TaskArgs{
                                                                                  .models_allowed = true,
                                                                                  .select_model_versions_allowed = true,
                                                                                  .workflows_allowed = true,
                                                                              }))
{
}

// Defined here because the header only forward-declares Exp2WidgetMgr, and std::unique_ptr needs
// the complete type to destroy it.
Exp2Tab::~Exp2Tab() = default;

// Must run before _create_actions(), whose last step subscribes to the widget and the coordinator
// made here.
void Exp2Tab::_create_widgets()
{
    primary_h_layout = new QHBoxLayout(tab_widget);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(0, 0, 0, 0);
    // Owned by its Qt parent, tab_widget. The member is a QPointer, so it turns null when Qt
    // destroys the widget.
    source_browser_hub = new Exp2Widget(tab_widget, explore2_task);
    primary_h_layout->addWidget(source_browser_hub);
    // The factory has no later hook: the coordinator comes right after its widget.
    source_browser_hub_mgr = std::make_unique<Exp2WidgetMgr>(source_browser_hub.data(), explore2_task);
    // Points at a singleton that this tab does not own, so it must not be deleted with the tab.
    fleet_control = &CloudAppManagerFactory::get_singleton();
}

// Entries are linked by name: menu_parent_name, toolbar_parent_name and popup_parent_name repeat
// the name of another entry, and every such parent is declared above its children. Renaming an
// entry therefore means changing its children too, and also the exact names compared in
// _change_actions_visibility().
void Exp2Tab::_create_actions()
{
    auto &ic = icons();
    const QString upload = s(ACTION_NAME_UPLOAD);
    const QString new_conn = s(ACTION_NAME_NEW_CONNECTION);
    // Has no on_action because it only serves as the container that later entries name as their
    // menu parent. The three popup containers work the same way.
    create_action({.name = QStringLiteral("explore2_menu"), .text = QStringLiteral("Explore"), .location = QStringLiteral("main_menu")});
    create_action({.name = QStringLiteral("region_popup"), .location = QStringLiteral("popup")});
    create_action({.name = QStringLiteral("reload"), .text = QStringLiteral("Reload"), .icon = ic.reload_icon(),
                   .on_action = [this] { _on_reload(); }, .tooltip = QStringLiteral("Reload"),
                   .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_COPY), .text = QStringLiteral("Copy"), .icon = ic.copy_icon(),
                   .on_action = [this] { _on_copy(); },
                   .tooltip = QStringLiteral("Copy selected files and folders"), .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_PASTE), .text = QStringLiteral("Paste"), .icon = ic.copy_icon(),
                   .on_action = [this] { _on_paste(); },
                   .tooltip = QStringLiteral("Paste selected files and folders"), .menu_parent_name = QStringLiteral("explore2_menu")});
    // The "_main" suffix keeps the main-menu container "upload_main" apart from the toolbar button
    // "upload". The two entries for files and for a directory name both as parents, one for the
    // menu and one for the toolbar drop-down.
    create_action({.name = upload + QStringLiteral("_main"), .text = QStringLiteral("Upload"), .icon = ic.upload_icon(),
                   .location = QStringLiteral("main_menu")});
    // Clicking the button itself calls _on_upload() with its default of false, the same as "Upload
    // files"; a directory upload needs its own entry.
    create_action({.name = upload, .text = QStringLiteral("Upload"), .icon = ic.upload_icon(),
                   .on_action = [this] { _on_upload(); }, .location = QStringLiteral("both"),
                   .tooltip = QStringLiteral("Upload files to this target"), .menu_parent_name = upload + QStringLiteral("_main"),
                   .add_drop_down_menu_to_toolbar = true});
    create_action({.name = s(ACTION_NAME_UPLOAD_FILES), .text = QStringLiteral("Upload files"), .icon = ic.upload_icon(),
                   .on_action = [this] { _on_upload(false); }, .location = QStringLiteral("both"),
                   .tooltip = QStringLiteral("Upload files to this target"), .menu_parent_name = upload + QStringLiteral("_main"),
                   .toolbar_parent_name = upload});
    create_action({.name = s(ACTION_NAME_UPLOAD_DIRECTORY), .text = QStringLiteral("Upload directory"), .icon = ic.upload_icon(),
                   .on_action = [this] { _on_upload(true); }, .location = QStringLiteral("both"),
                   .tooltip = QStringLiteral("Upload a directory and its contents to this target"),
                   .menu_parent_name = upload + QStringLiteral("_main"), .toolbar_parent_name = upload});
    create_action({.name = s(ACTION_NAME_DOWNLOAD), .text = QStringLiteral("Download"), .icon = ic.download_icon(),
                   .on_action = [this] { _on_download(); },
                   .tooltip = QStringLiteral("Download this item(s)"), .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_NEW_FOLDER), .text = QStringLiteral("New Folder"), .icon = ic.new_folder_icon(),
                   .on_action = [this] { _on_new_folder(); }, .tooltip = QStringLiteral("Add new folder"),
                   .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_DELETE), .text = QStringLiteral("Delete"), .icon = ic.delete_icon(),
                   .on_action = [this] { _on_nav_tree_item_delete_request(); },
                   .tooltip = QStringLiteral("Delete selected files and folders"), .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_RUN_SCRIPT), .text = QStringLiteral("Run Script"), .icon = ic.run_script_icon(),
                   .on_action = [this] { _on_run_script(); },
                   .tooltip = QStringLiteral("Run selected script (.sh .py ..) on Cloud Worker"),
                   .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_INSTALL_DRIVER), .text = QStringLiteral("Install Driver"), .icon = ic.install_driver_icon(),
                   .on_action = [this] { _on_install_driver(); },
                   .tooltip = QStringLiteral("Install Database Driver on Cloud Worker"),
                   .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_DEPLOY), .text = QStringLiteral("Deploy"), .icon = ic.model_api_icon(),
                   .on_action = [this] { _on_deploy(); },
                   .tooltip = QStringLiteral("Deploy model on Model API System"), .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = new_conn + QStringLiteral("_main"), .text = QStringLiteral("New Connection"),
                   .icon = ic.new_connection_icon(), .location = QStringLiteral("main_menu")});
    // The returned action is kept because _on_new_connection_toolbar_click() opens its popup menu
    // from code.
    new_conn_toolbar_tab_action =
        create_action({.name = new_conn, .text = QStringLiteral("New Conn"), .icon = ic.new_connection_icon(),
                       .on_action = [this] { _on_new_connection_toolbar_click(); }, .location = QStringLiteral("toolbar"),
                       .tooltip = QStringLiteral("New Connection"), .add_drop_down_menu_to_toolbar = true});
    // One action per kind serves three places: the "New Connection" main menu, the drop-down of
    // the toolbar button and the region popup. A kind added to new_connection_kinds() appears in
    // all of them without further changes here.
    for (const auto &[kind, suffix] : new_connection_kinds()) {
        const QString display = velmoracore::VMRConnNames::get_name(kind);
        // The lambda captures this plain copy by value, so each action keeps its own kind after
        // the loop has moved on.
        const VMRConn k = kind;
        create_action({.name = new_conn + suffix, .text = display, .icon = ic.get_icon_by_conn_type(kind),
                       .on_action = [this, k] { _on_new_connection(k); }, .location = QStringLiteral("both"),
                       .tooltip = QStringLiteral("New ") + display + QStringLiteral(" Connection"),
                       .menu_parent_name = new_conn + QStringLiteral("_main"), .toolbar_parent_name = new_conn,
                       .popup_parent_name = QStringLiteral("region_popup")});
    }
    // Acts on the connection on display. The "_conn_popup" twin further down belongs to the
    // connection tree's right-click menu and calls a different handler, so the two can have
    // different targets. The same split applies to deleting.
    create_action({.name = s(ACTION_NAME_EDIT_CONNECTION), .text = QStringLiteral("Edit Conn"), .icon = ic.edit_connection_icon(),
                   .on_action = [this] { _on_edit_current_connection(); },
                   .tooltip = QStringLiteral("Edit Current Connection"), .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = s(ACTION_NAME_DELETE_CONNECTION), .text = QStringLiteral("Delete Conn"),
                   .icon = ic.delete_connection_icon(), .on_action = [this] { _on_delete_current_connection(); },
                   .tooltip = QStringLiteral("Delete Current Connection"), .menu_parent_name = QStringLiteral("explore2_menu")});
    create_action({.name = QStringLiteral("conn_popup"), .location = QStringLiteral("popup")});
    // The suffix makes the name unique and also keeps it from matching the exact comparison with
    // ACTION_NAME_EDIT_CONNECTION that governs the toolbar button.
    create_action({.name = s(ACTION_NAME_EDIT_CONNECTION) + QStringLiteral("_conn_popup"), .text = QStringLiteral("Edit Conn"),
                   .icon = ic.edit_connection_icon(), .on_action = [this] { _on_edit_connection(); },
                   .location = QStringLiteral("popup"), .tooltip = QStringLiteral("Edit Connection"),
                   .popup_parent_name = QStringLiteral("conn_popup")});
    create_action({.name = s(ACTION_NAME_DELETE_CONNECTION) + QStringLiteral("_conn_popup"), .text = QStringLiteral("Delete Conn"),
                   .icon = ic.delete_connection_icon(), .on_action = [this] { _on_delete_connection(); },
                   .location = QStringLiteral("popup"), .popup_parent_name = QStringLiteral("conn_popup")});
    // Declared after the connection kinds, which share the region popup, and set off from them by
    // a separator.
    create_action({.name = s(ACTION_NAME_LAUNCH), .text = QStringLiteral("New Worker"), .icon = ic.launch_icon(),
                   .on_action = [this] { _on_launch_new_from_popup(); }, .location = QStringLiteral("popup"),
                   .tooltip = QStringLiteral("New Worker"), .popup_parent_name = QStringLiteral("region_popup"),
                   .add_seperator_before = true});
    create_action({.name = QStringLiteral("worker_conn_popup"), .location = QStringLiteral("popup")});
    // One row of the worker popup, so that all its entries can be created by a single loop.
    struct WorkerEntry {
        const char *name;
        const char *text;
        const char *tooltip;
        QIcon icon;
        bool separator_after;
        // Only handlers without parameters fit. A default argument does not carry over to a member
        // pointer, so a method such as _on_upload(bool) could not be listed here.
        void (Exp2Tab::*handler)();
    };
    // The separator after "Worker Log" divides the entries that open a tool or a log from those
    // that change the worker's state.
    const QList<WorkerEntry> worker_entries = {
        {ACTION_NAME_SSH, "Terminal", "Open SSH terminal", ic.ssh_icon(), false, &Exp2Tab::_on_ssh},
        {ACTION_NAME_NOTEBOOK, "Notebook",
         "Start and connect Jupyter Lab Server and connect on Cloud Worker\nConsumes ~100MB RAM", ic.jupyter_icon(), false, &Exp2Tab::_on_notebook},
        {ACTION_NAME_MLFLOW, "MLflow", "Start and connect MLflow Web Server on Cloud Worker\nConsumes ~200MB RAM",
         ic.mlflow_icon(), false, &Exp2Tab::_on_mlflow},
        {ACTION_NAME_WORKER_LOG, "Worker Log", "Display Cloud Worker logs", ic.node_log_icon(), true, &Exp2Tab::_on_node_log},
        {ACTION_NAME_STOP, "Stop", "Stop the selected Cloud Worker", ic.stop_icon(), false, &Exp2Tab::_on_stop},
        {ACTION_NAME_START, "Resume", "Resume selected (stopped) Cloud Worker", ic.start_icon(), false, &Exp2Tab::_on_start},
        {ACTION_NAME_REBOOT, "Reboot", "Reboot the selected Cloud Worker OS", ic.restart_icon(), false, &Exp2Tab::_on_reboot},
        {ACTION_NAME_RESET, "Reset", "Reset the Velmora AI Service on selected Cloud Worker (faster than reboot)",
         ic.reset_icon(), false, &Exp2Tab::_on_reset},
        {ACTION_NAME_TERMINATE, "Terminate", "Terminate Cloud Worker", ic.terminate_icon(), false, &Exp2Tab::_on_terminate},
    };
    for (const auto &e : worker_entries) {
        // The lambda must capture this copy and not the row: worker_entries is a local list that
        // is gone by the time the user clicks.
        const auto handler = e.handler;
        create_action({.name = s(e.name), .text = s(e.text), .icon = e.icon, .on_action = [this, handler] { (this->*handler)(); },
                       .location = QStringLiteral("popup"), .tooltip = QString::fromUtf8(e.tooltip),
                       .popup_parent_name = QStringLiteral("worker_conn_popup"), .add_seperator_after = e.separator_after});
    }
    // Its fifth subscription needs the menus declared above.
    _register_events();
}

// Connects the coordinator, the connection tree and the popup menus to this tab's handlers. Call
// it once, after the widgets and actions exist; a second call would add the subscriptions again.
void Exp2Tab::_register_events()
{
    source_browser_hub_mgr->events->connect_ok([this](const Explore2ResultBasePtr &r) { _on_ok(r); });
    source_browser_hub_mgr->events->connect_current_connection_mgr_changed([this] { _on_current_connection_changed(); });
    // The region that comes with the request is dropped, since the handler just opens the list of
    // connection kinds.
    source_browser_hub_mgr->events->connect_new_connection_request(
        [this](const velmoracore::CloudRegionPtr &) { _on_new_connection_request(); });
    // Passing context() ties the subscription to that object, as with the menu connections below.
    source_browser_hub->conn_tree_widget->events->connect_conn_tree_item_right_clicked(
        context(), [this](const ExploreConnTreeElement::Ptr &element) { _on_conn_tree_item_right_clicked(element); });
    // Picks out the popup containers. An entry needs the location "popup", a name containing
    // "popup" and an actual menu: "region_popup" meets the first two tests, "launch" fails on its
    // name, and "edit_connection_conn_popup" passes both names tests, so there the menu check
    // decides.
    for (const auto &action : tab_action_list)
        if (action->location == QLatin1String("popup") && action->name.contains(QLatin1String("popup")) && action->popup_menu)
            QObject::connect(action->popup_menu.data(), &QMenu::aboutToHide, context(),
                             [this] { _on_connection_popup_menu_hide(); });
}

// Asks the coordinator each time instead of caching, so the answer follows the page on display. It
// can be null, which callers have to check, and it may only be called once _create_widgets() has
// made the coordinator.
std::shared_ptr<Exp2ConnMgr> Exp2Tab::current_conn_mgr() const { return source_browser_hub_mgr->get_current_conn_mgr(); }

// Ignores the open arguments and reports success in every case. The coordinator is initialized
// here and not when the widgets are built, so a tab that was created but not opened has not been
// initialized.
bool Exp2Tab::open(const std::optional<OpenDict> &)
{
    source_browser_hub_mgr->initialize();
    return true;
}

// The base class goes first, so the visibility worked out here is applied after whatever it does.
void Exp2Tab::gained_focus()
{
    Tab::gained_focus();
    _change_actions_visibility();
}

// Narrows the result to Explore2Result. A result of any other class becomes a null pointer and is
// still passed on, so receivers have to expect null.
void Exp2Tab::_on_ok(const Explore2ResultBasePtr &explore2_result)
{
    events.on_explore2_ok(std::dynamic_pointer_cast<Explore2Result>(explore2_result));
}

void Exp2Tab::_on_current_connection_changed() { _change_actions_visibility(); }

// Goes through the actions that have a toolbar button and offers each according to the current
// page. File commands follow the connection type, edit and delete follow is_editable(), and the
// driver command follows can_install_driver(); other actions, such as reload, are left alone. On
// an S3 page, copy, paste, upload, download, new folder and deploy are offered, while delete and
// run script are not. On a PostgreSQL page none of the file commands is offered.
void Exp2Tab::_change_actions_visibility()
{
    // With no page on display the actions keep the state they had.
    if (!current_conn_mgr())
        return;
    using Set = QList<VMRConn>;
    const Set files{VMRConn::LOCAL_FILE, VMRConn::NODE_FILE, VMRConn::S3};
    const Set remote{VMRConn::NODE_FILE, VMRConn::S3};
    // Maps an action name to the connection types that support it. Names must match in full, so
    // the "upload" row does not cover "upload_files" or "upload_directory". A new file command
    // needs a row here, otherwise its button is not adjusted to the page.
    const QList<std::pair<QString, Set>> file_commands = {
        {s(ACTION_NAME_COPY), files},
        {s(ACTION_NAME_PASTE), files},
        {s(ACTION_NAME_UPLOAD), remote},
        {s(ACTION_NAME_DOWNLOAD), remote},
        {s(ACTION_NAME_NEW_FOLDER), files},
        {s(ACTION_NAME_DELETE), Set{VMRConn::LOCAL_FILE, VMRConn::NODE_FILE}},
        {s(ACTION_NAME_RUN_SCRIPT), Set{VMRConn::NODE_FILE}},
        {s(ACTION_NAME_DEPLOY), files},
    };
    for (const auto &action : tab_action_list) {
        if (!action->toolbar_action)
            continue;
        // Fetched again for every action, and the local shared pointer keeps the manager alive for
        // this turn. If the page has gone in the meantime, the method stops and the remaining
        // actions stay as they were.
        const auto mgr = current_conn_mgr();
        if (!mgr)
            return;
        // The flag is needed because a continue inside the inner loop would only move on to the
        // next table row, not to the next action.
        bool handled = false;
        for (const auto &[name, kinds] : file_commands)
            if (action->name == name) {
                handled = true;
                // A page without a configuration (models, web page) offers no file command.
                _offer_action(action.get(), mgr->conn_conf && kinds.contains(mgr->conn_conf->conn_type));
            }
        // An action found in the table is settled, even when it was withheld, and skips the
        // connection rules below.
        if (handled)
            continue;
        if (action->name == s(ACTION_NAME_EDIT_CONNECTION) || action->name == s(ACTION_NAME_DELETE_CONNECTION))
            _offer_action(action.get(), mgr->is_editable());
        else if (action->name == s(ACTION_NAME_INSTALL_DRIVER))
            _offer_action(action.get(), mgr->can_install_driver());
    }
}

void Exp2Tab::_on_reload() { source_browser_hub_mgr->on_reload(); }
void Exp2Tab::_on_new_folder() { source_browser_hub_mgr->on_new_folder(); }
void Exp2Tab::_on_nav_tree_item_delete_request() { source_browser_hub_mgr->on_nav_tree_item_delete_request(); }

// Opens nothing unless verify_wn_is_active() returns true. The kind is handed to the coordinator
// as an int, so the numeric values of VMRConn have to agree on both sides.
void Exp2Tab::_on_new_connection(VMRConn conn_type)
{
    if (fleet_control->verify_wn_is_active())
        source_browser_hub_mgr->on_new_connection(static_cast<int>(conn_type));
}

// Shows the button's drop-down at the mouse pointer, moved 10 pixels right and 20 down. A pointer
// at (300, 200) puts the menu at (310, 220). Without an action or a menu the click does nothing.
void Exp2Tab::_on_new_connection_toolbar_click()
{
    if (new_conn_toolbar_tab_action && new_conn_toolbar_tab_action->popup_menu)
        new_conn_toolbar_tab_action->popup_menu->popup(QCursor::pos() + QPoint(10, 20));
}

// Reuses the toolbar list, so the user still has to choose a kind before _on_new_connection()
// runs.
void Exp2Tab::_on_new_connection_request() { _on_new_connection_toolbar_click(); }
void Exp2Tab::_on_edit_current_connection() { source_browser_hub_mgr->on_edit_current_connection(); }
void Exp2Tab::_on_delete_current_connection() { source_browser_hub_mgr->on_delete_current_connection(); }

// Checks the page again at the moment of the click, because the visibility pass skips actions
// without a toolbar button and the page may have changed since it ran. The call goes straight to
// the page manager, not through the coordinator.
void Exp2Tab::_on_install_driver()
{
    if (const auto mgr = current_conn_mgr(); mgr && mgr->can_install_driver())
        mgr->on_install_driver();
}

// These are names of the main frame's actions, not of the ones created in this tab. Leaving copy
// and paste out of the list goes together with the copy() and paste() overrides of this class.
QStringList Exp2Tab::get_main_frame_actions_to_hide()
{
    // Unlike other tabs, copy and paste stay: they reach this tab's transfers.
    return {QStringLiteral("save"),   QStringLiteral("save_as"),     QStringLiteral("save_toolbar"),
            QStringLiteral("rename"), QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

// Tears the tab down once; repeated calls return at once.
void Exp2Tab::delete_()
{
    if (m_deleted)
        return;
    // Set before the teardown starts, so a call that comes back here while it is running also
    // stops at the check above.
    m_deleted = true;
    Tab::delete_();
    // The coordinator is null when the tab is deleted before its widgets were created. Its
    // delete_() ends its work, but the object itself stays in the unique_ptr until the tab is
    // destroyed.
    if (source_browser_hub_mgr)
        source_browser_hub_mgr->delete_();
}

} // namespace velmora
