#pragma once

#include "app/alerts/msg_box.h"
#include "app/job_coordination/thread_manager.h"
#include "core/base/log_manager.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_manager.h"
#include "core/conn/defined_connection.h"
#include "core/os/local_file.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_link_core/exp2_conn_mgr_events.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class Notifier;
class VMRThread;

class Exp2ConnMgr;
using Exp2ConnMgrPtr = std::shared_ptr<Exp2ConnMgr>;

// The base of every explorer page manager: the saved connection it shows, its Cloud Worker
// and that worker's client, its page widget and its signal hub. Built in two phases through
// make<T>(): the constructor sets the fields only; make then builds the page widget (hidden),
// the signal hub and the page kind's own parts. UI thread, except delete_().
class Exp2ConnMgr {
public:
    virtual ~Exp2ConnMgr();
    Exp2ConnMgr(const Exp2ConnMgr &) = delete;
    Exp2ConnMgr &operator=(const Exp2ConnMgr &) = delete;

    // Constructs a page kind's manager and completes it. A failure at any step leaves no
    // page widget behind and passes out unchanged.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args &&...args)
    {
        auto mgr = std::make_shared<T>(std::forward<Args>(args)...);
        mgr->_complete_construction();
        return mgr;
    }

    // OK with nothing chosen is refused with this user error.
    static constexpr const char *SELECT_FILE_OR_FOLDER_MSG = "Please select a file or folder";
    // Load with a folder chosen where only a file loads.
    static constexpr const char *SELECT_FILE_TO_LOAD_MSG = velmoracore::LocalFile::SELECT_FILE_TO_LOAD_MSG;

    Exp2Tree exp2_tree_type = Exp2Tree::UNKNOWN;
    velmoracore::Logger &logger;
    velmoracore::DefinedConnectionPtr conn;
    QString uuid;
    velmoracore::ConnConfPtr conn_conf;
    velmoracore::CloudRegionPtr region;
    velmoracore::APIManager &api_manager;
    Notifier &notifier;
    std::unique_ptr<ThreadManager> thread_manager;
    QPointer<QWidget> conn_holder_widget;
    std::unique_ptr<MsgBox> alerts;
    Explore2TaskPtr explore2_task;
    // Set by the page just before it announces OK, with its own copy of the connection (the
    // page goes on writing its selection into conn_conf); never cleared here.
    Explore2ResultBasePtr explore2_result;
    velmoracore::CloudNodePtr node;
    // Present exactly when node was given.
    velmoracore::WebsClientManagerPtr webs_client_mgr;
    // The page widget, a child of conn_holder_widget; null once Qt has destroyed it.
    QPointer<QWidget> conn_widget;
    std::unique_ptr<Exp2ConnMgrEvents> events;
    // The "Starting running script" notice while it is open.
    QPointer<QMessageBox> run_start_box;

    // Builds the page widget through create_conn_widget, then hides it.
    void create_widgets();
    // Builds the page widget with conn_holder_widget as parent and stores it in conn_widget.
    // Runs before events exists. The base fails with NotImplementedError.
    virtual void create_conn_widget();
    virtual void on_display() = 0;
    virtual void refresh() = 0;
    // Cancel where the page stays (the explorer tab): what the selection opened closes and
    // nothing is selected; the page keeps its listing and open folders.
    virtual void close_selection() {}
    // Load has started: a preview still running ends (its query too) and shows nothing later.
    virtual void stop_preview() {}
    // Disconnects what the page connected to its panes' hubs; only disconnects (it runs on
    // the teardown task's thread) and works again after a re-registration.
    virtual void _un_register_events() = 0;

    // UI thread, before the teardown task starts: takes from the page's widgets what the
    // teardown needs, since the widgets may be destroyed while the task runs.
    virtual void _prepare_teardown() {}
    // Hides the page widget; never fails.
    void hide();
    // Unregisters and releases the worker client; may block (teardown task's thread).
    void delete_();
    // The same on the UI thread, without waiting for the client to close.
    void delete_async();

    // What the user typed on the page that a page built anew for the same connection (after
    // Edit Conn) shows again: the query of a database page; none for the other kinds.
    virtual std::optional<QString> typed_query() const { return std::nullopt; }
    virtual void restore_typed_query(const QString &query) { (void)query; }

    bool is_editable() const { return conn->editable; }
    virtual bool can_install_driver() const { return false; }
    virtual void on_install_driver() {}

    // Runs a script of the page's Cloud Worker in a task and shows its outputs.
    void _start_run_script_thread(const QString &file_path, bool run_as_sudo);
    void _run_script_finished(VMRThread *run_script_thread);

protected:
    // A preview figure as the pages log it ("None" when unknown).
    static QString opt_text(const std::optional<std::int64_t> &v);
    // The suffix of the default name's last component: from its last dot, unless that dot is
    // the component's first or last character.
    static QString default_name_suffix(const QString &default_name);

    Exp2ConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                velmoracore::CloudNodePtr node = nullptr);

    // The page kind's own set-up (its tree kind, pane managers, subscriptions), run by make()
    // once the page widget and events exist.
    virtual void _set_up() {}

private:
    void _complete_construction();
};

} // namespace velmora
