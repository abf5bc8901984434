/*
 * Runs the explorer: it keeps the saved connections grouped by region, the registry of open pages
 * and the page on display, and turns tree clicks, cloud events and toolbar commands into changes
 * of these. Listing, node lookup, page teardown and catalogue edits run in worker threads, each
 * with a finished method here that carries the work on. A click leads through _change_connection
 * to an open page or to a new one, and _change_current_conn_mgr puts it on display. Groups, pages,
 * current page and landing pages have a lock each, held just for the lookup or change.
 */
#include "explorer/source_browser_hub/exp2_widget_mgr.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/sampling_settings_widget.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/fleet_jobs/get_next_ready_node_thread.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "explorer/area_landing/exp2_region_home_page_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/source_browser_threads.h"
#include "explorer/source_link_prompts/exp2_relational_conn_dialog.h"
#include "explorer/source_link_prompts/exp2_s3_conn_dialog.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"
#include "explorer/source_link_maker/exp2_conn_mgr_factory.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget_mgr.h"

#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace velmora {

using velmoracore::TimedLockGuard;

namespace {
// Clears the busy flag on every way out; needs no lock (the flag is atomic).
QString explore2_mode_name(Explore2Mode mode)
{
    // Gives the mode a readable name for the log line in _on_cloud_nodes_changed; a value outside
    // the listed modes falls through to an empty string.
    switch (mode) {
    case Explore2Mode::LOAD: return QStringLiteral("Explore2Mode.LOAD");
    case Explore2Mode::SAVE: return QStringLiteral("Explore2Mode.SAVE");
    case Explore2Mode::SELECT_PATH: return QStringLiteral("Explore2Mode.SELECT_PATH");
    case Explore2Mode::SELECT_MODEL: return QStringLiteral("Explore2Mode.SELECT_MODEL");
    case Explore2Mode::SELECT_MODEL_PATH: return QStringLiteral("Explore2Mode.SELECT_MODEL_PATH");
    }
    return QString();
}

// Whether the dialog's "Read-only connection" box is ticked (both forms have one).
bool readonly_checked(Exp2ConnDialogBase &dialog)
{
    if (auto *s3 = dynamic_cast<Exp2S3ConnDialog *>(&dialog))
        return s3->ui->readonly_check->isChecked();
    if (auto *rel = dynamic_cast<Exp2RelationalConnDialog *>(&dialog))
        return rel->ui->readonly_check->isChecked();
    // Callers negate the result to get can_write, so a dialog of neither kind would count as
    // writable.
    return false;
}

// Keeps a reference, so the flag must outlive the guard. Both users raise the flag under
// _current_conn_mgr_lock and create the guard once that lock is released.
struct DisplayingGuard {
    std::atomic<bool> &flag;
    ~DisplayingGuard() { flag = false; }
};
} // namespace

Exp2WidgetMgr::Exp2WidgetMgr(Exp2Widget *source_browser_hub_, Explore2TaskPtr explore2_task_)
    : core_conf(velmoracore::core_conf_glbl()), logger(velmoracore::log_manager_glbl().get_logger()),
      source_browser_hub(source_browser_hub_), explore2_task(std::move(explore2_task_)),
      alerts(std::make_unique<MsgBox>(source_browser_hub_)), fleet_control(CloudAppManagerFactory::get_singleton()),
      notifier(notifier_glbl()), thread_manager(std::make_unique<ThreadManager>()),
      m_context_owner(std::make_unique<QObject>())
{
    // The order below matters: _register_events connects with m_context as the receiver, and
    // _set_local_conn_group redraws the tree through conn_tree_widget_mgr, so both must exist by
    // then.
    m_context = m_context_owner.get();
    conn_tree_widget_mgr = std::make_unique<Exp2ConnTreeWidgetMgr>(source_browser_hub->conn_tree_widget, explore2_task);
    _register_events();
    _set_local_conn_group();
    events = std::make_unique<Exp2WidgetMgrEvents>();
}

Exp2WidgetMgr::~Exp2WidgetMgr() { _un_register_events(); }

// --- groups

QList<std::shared_ptr<Exp2DefinedConnectionGroup>> Exp2WidgetMgr::get_conn_group_list()
{
    // The caller gets its own list of shared pointers, so it can loop without the lock and call
    // methods that change the map meanwhile. The groups themselves are shared, not copied.
    TimedLockGuard guard(_conn_groups_map_lock);
    QList<std::shared_ptr<Exp2DefinedConnectionGroup>> list;
    for (const auto &entry : _conn_groups_map)
        list.append(entry.second);
    // Tuples compare from the left and a set flag counts as -1. A region with only is_local set
    // gives (-1, 0, 0) and sorts before a local container (0, -1, 0), then Kubernetes (0, 0, -1),
    // then the rest (0, 0, 0). The stable sort keeps equal regions in the order in which they were
    // first added.
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
        const auto key = [](const Exp2DefinedConnectionGroup &g) {
            return std::make_tuple(-int(g.region->is_local()), -int(g.region->is_local_container()),
                                   -int(g.region->is_k8s()));
        };
        return key(*a) < key(*b);
    });
    return list;
}

std::shared_ptr<Exp2DefinedConnectionGroup>
Exp2WidgetMgr::_update_conn_group(const velmoracore::CloudRegionPtr &region,
                                  const QList<velmoracore::DefinedConnectionPtr> &conn_list, Exp2Tree exp2_tree_type,
                                  bool show_in_a_branch)
{
    // One lock covers both search and append, so a region's key gets a single entry.
    TimedLockGuard guard(_conn_groups_map_lock);
    const QString key = region->hash_key();
    for (auto &entry : _conn_groups_map)
        if (entry.first == key) {
            // A known group is updated in place, so holders of its shared pointer see the new
            // connections. show_in_a_branch counts only when the group is first made.
            entry.second->update_connections(conn_list, exp2_tree_type);
            return entry.second;
        }
    auto group = std::make_shared<Exp2DefinedConnectionGroup>(region, show_in_a_branch);
    group->update_connections(conn_list, exp2_tree_type);
    _conn_groups_map.append({key, group});
    return group;
}

void Exp2WidgetMgr::_remove_conn_group(const QString &conn_group_key)
{
    // Keys are unique in the map, so the first match ends the search; returning at once also means
    // the loop does not go on over a list that has just shifted.
    TimedLockGuard guard(_conn_groups_map_lock);
    for (int i = 0; i < _conn_groups_map.size(); ++i)
        if (_conn_groups_map[i].first == conn_group_key) {
            _conn_groups_map.removeAt(i);
            return;
        }
}

std::shared_ptr<Exp2DefinedConnectionGroup> Exp2WidgetMgr::_find_conn_group(const velmoracore::CloudRegionPtr &region)
{
    // Takes no lock itself: the caller must hold _conn_groups_map_lock, as _on_view_models does,
    // while the map is walked.
    const QString key = region->hash_key();
    for (const auto &entry : _conn_groups_map)
        if (entry.first == key)
            return entry.second;
    return nullptr;
}

void Exp2WidgetMgr::_set_local_conn_group()
{
    // The local group needs no worker and is ready when the constructor ends. If the request does
    // not allow the local region, the group is absent, _default_connection finds nothing and no
    // default page opens.
    const auto local_region = velmoracore::CloudRegions::get_local_region();
    if (!explore2_task->region_allowed(*local_region))
        return;
    auto conn = std::make_shared<velmoracore::LocalFileConnection>();
    // A fixed uuid: pages are registered by uuid, so a later click on this connection finds the
    // page already open.
    conn->uuid = QStringLiteral("local-file-connection");
    conn->name = QStringLiteral("Local Files");
    conn->key = conn->name;
    conn->region = local_region;
    conn->conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
    _update_conn_group(local_region, {conn}, Exp2Tree::LOCAL_FILE, false);
    _refresh_conn_tree();
}

void Exp2WidgetMgr::_refresh_connections(Exp2Tree exp2_tree_type, bool popup)
{
    // Starts one worker for each allowed region that can hold this kind of connection; each result
    // arrives on its own in _get_defined_conn_list_thread_finished. The local container takes part
    // for data connections and worker files, Kubernetes regions for every kind, cloud regions for
    // all but models. With two Kubernetes and three cloud regions allowed, MODEL starts two
    // workers, and DATA_CONNECTION starts five, plus one if the local container is enabled and
    // allowed.
    if (core_conf.cloud__local_container_enabled &&
        (exp2_tree_type == Exp2Tree::DATA_CONNECTION || exp2_tree_type == Exp2Tree::WN_FILE)) {
        const auto region = velmoracore::CloudRegions::get_local_container_region();
        if (region && explore2_task->region_allowed(*region))
            _start_get_defined_conn_list_thread(region, exp2_tree_type, popup);
    }
    for (const auto &region : velmoracore::CloudRegions::get_k8s_regions())
        if (explore2_task->region_allowed(*region))
            _start_get_defined_conn_list_thread(region, exp2_tree_type, popup);
    if (exp2_tree_type != Exp2Tree::MODEL)
        for (const auto &cloud_conf : CloudAppManager::get_cloud_config_list())
            if (cloud_conf && cloud_conf->cloud_region && explore2_task->region_allowed(*cloud_conf->cloud_region))
                _start_get_defined_conn_list_thread(cloud_conf->cloud_region, exp2_tree_type, popup);
}

void Exp2WidgetMgr::_refresh_connections_all(bool popup)
{
    // Each kind is listed by its own workers, so one kind failing in a region does not hold back
    // the others.
    _refresh_connections(Exp2Tree::WN_FILE, popup);
    _refresh_connections(Exp2Tree::MODEL, popup);
    _refresh_connections(Exp2Tree::DATA_CONNECTION, popup);
}

velmoracore::DefinedConnectionPtr Exp2WidgetMgr::_default_connection()
{
    // Only a group of the local region can supply the default; null means there is none, and the
    // caller then leaves the display as it is.
    for (const auto &group : get_conn_group_list())
        if (std::dynamic_pointer_cast<velmoracore::LocalRegion>(group->region) && group->default_conn())
            return group->default_conn();
    return nullptr;
}

void Exp2WidgetMgr::_refresh_conn_tree()
{
    // The tree is given copies of the groups, made after the map's lock has been released.
    QList<Exp2DefinedConnectionGroup> groups;
    for (const auto &g : get_conn_group_list())
        groups.append(*g);
    conn_tree_widget_mgr->show(groups);
    // The tree marks the page on display, never one kept from before the relisting.
    mark_current_conn_as_selected();
}

void Exp2WidgetMgr::_start_get_defined_conn_list_thread(const velmoracore::CloudRegionPtr &region,
                                                        Exp2Tree exp2_tree_type, bool popup)
{
    // The request's write flag and its allowed node ids go along with the worker, so the listing
    // is made for this request.
    auto *thread = new GetDefinedConnListThread(source_browser_hub.data(), region, exp2_tree_type,
                                                explore2_task->can_write(), explore2_task->allowed_node_instance_ids,
                                                popup);
    thread_manager->start_thread(thread, [this](VMRThread *t) { _get_defined_conn_list_thread_finished(t); });
}

void Exp2WidgetMgr::_get_defined_conn_list_thread_finished(VMRThread *get_defined_conn_list_thread)
{
    auto *thread = static_cast<GetDefinedConnListThread *>(get_defined_conn_list_thread);
    if (!thread->success()) {
        // The page the user asked for does not open: a box says why (a worker that could not
        // start: its reason and what to do), the explorer stays on the page it showed.
        notifier.notify_thread_result(thread, {.force_popup = true});
        return;
    }
    // Any successful listing opens the tree pane, even if it was folded away before.
    source_browser_hub->set_conn_tree_visibility(true);
    const auto group = _update_conn_group(thread->region, thread->conn_list, thread->exp2_tree_type);
    _refresh_conn_tree();
    // A connection just created opens when a listing first contains it. A listing of another
    // region or kind leaves the uuid waiting; it is cleared before the page opens, so later
    // listings do not open the page again.
    if (_newly_created_conn_uuid) {
        if (const auto conn = group->find_conn(*_newly_created_conn_uuid)) {
            _newly_created_conn_uuid.reset();
            _change_connection(conn->uuid);
        }
    }
    // An edited connection counts as listed only when a data-connection listing contains it. The
    // teardown of its old page is the other half, and the two may finish in either order.
    if (_reopen_after_edit && thread->exp2_tree_type == Exp2Tree::DATA_CONNECTION && group->find_conn(_reopen_after_edit->uuid)) {
        _reopen_after_edit->listed = true;
        _reopen_edited_if_ready();
    }
}

void Exp2WidgetMgr::_reopen_edited_if_ready()
{
    // Called at the end of both the teardown and the relisting; the first call returns here and
    // the second opens the page. The teardown must be over because it takes its page out of the
    // registry by uuid, and the new page has the same uuid.
    if (!_reopen_after_edit || !_reopen_after_edit->page_gone || !_reopen_after_edit->listed)
        return;
    // Copied first, as reset destroys the record that holds it.
    const QString uuid = _reopen_after_edit->uuid;
    _reopen_after_edit.reset();
    _change_connection(uuid);
}

// --- page registry

QList<Exp2ConnMgrPtr> Exp2WidgetMgr::get_conn_mgr_list()
{
    // Pages in teardown are left out, so a caller that loops over the list does not act on a page
    // that is already going away.
    TimedLockGuard guard(_conn_mgrs_map_lock);
    QList<Exp2ConnMgrPtr> list;
    for (const auto &entry : _conn_mgrs_map)
        if (!_conn_mgrs_being_deleted.contains(entry.first))
            list.append(entry.second);
    return list;
}

Exp2ConnMgrPtr Exp2WidgetMgr::_get_conn_mgr(const QString &conn_uuid)
{
    TimedLockGuard guard(_conn_mgrs_map_lock);
    // A page in teardown counts as absent, although its entry stays in the map until the worker
    // has finished.
    if (_conn_mgrs_being_deleted.contains(conn_uuid))
        return nullptr;
    for (const auto &entry : _conn_mgrs_map)
        if (entry.first == conn_uuid)
            return entry.second;
    return nullptr;
}

void Exp2WidgetMgr::_update_conn_mgr_list(const Exp2ConnMgrPtr &conn_mgr)
{
    // Replaces the entry of a known uuid instead of adding a second, so that a lookup by uuid has
    // one answer.
    TimedLockGuard guard(_conn_mgrs_map_lock);
    for (auto &entry : _conn_mgrs_map)
        if (entry.first == conn_mgr->uuid) {
            entry.second = conn_mgr;
            return;
        }
    _conn_mgrs_map.append({conn_mgr->uuid, conn_mgr});
}

void Exp2WidgetMgr::_remove_conn_mgr_from_list(const QString &uuid)
{
    TimedLockGuard guard(_conn_mgrs_map_lock);
    for (int i = 0; i < _conn_mgrs_map.size(); ++i)
        if (_conn_mgrs_map[i].first == uuid) {
            _conn_mgrs_map.removeAt(i);
            // Leaves the loop, not the method: the teardown mark below must be cleared under the
            // same lock even when no entry was found.
            break;
        }
    _conn_mgrs_being_deleted.remove(uuid);
}

void Exp2WidgetMgr::_remove_conn_mgr_by_uuid(const QString &conn_uuid)
{
    if (const auto conn_mgr = _get_conn_mgr(conn_uuid))
        _remove_conn_mgr(conn_mgr);
}

void Exp2WidgetMgr::_remove_conn_mgr(const Exp2ConnMgrPtr &conn_mgr)
{
    if (!conn_mgr)
        return;
    {
        // This check makes a second removal of the same page harmless. The scope ends before
        // _start_delete_conn_mgr_thread, which takes the same lock to set the mark.
        TimedLockGuard guard(_conn_mgrs_map_lock);
        if (_conn_mgrs_being_deleted.contains(conn_mgr->uuid))
            return; // its teardown is running already
    }
    // A page being removed must stop being current, or toolbar commands would still reach it. No
    // successor is chosen here: _remove_conn_mgrs and the finished methods for update and delete
    // open the default page themselves.
    const auto current = get_current_conn_mgr();
    if (current && current->uuid == conn_mgr->uuid) {
        TimedLockGuard guard(_current_conn_mgr_lock);
        _current_conn_mgr.reset();
    }
    conn_mgr->hide();
    _start_delete_conn_mgr_thread(conn_mgr);
}

void Exp2WidgetMgr::_remove_conn_mgrs(const QList<Exp2ConnMgrPtr> &conn_mgrs)
{
    // Read before the loop, because _remove_conn_mgr clears the current page and the match could
    // not be made afterwards. The default page opens once, after the loop, however many pages go.
    const auto current = get_current_conn_mgr();
    bool current_gone = false;
    for (const auto &conn_mgr : conn_mgrs) {
        current_gone = current_gone || (current && conn_mgr->uuid == current->uuid);
        _remove_conn_mgr(conn_mgr);
    }
    // The default page takes the place of the one on display, so that the tree, the page and
    // the tab's commands name the same page.
    if (current_gone)
        _create_and_view_default_connection_mgr();
}

void Exp2WidgetMgr::_start_delete_conn_mgr_thread(const Exp2ConnMgrPtr &conn_mgr)
{
    logger.debug(QStringLiteral("Starting DeleteConnMgrThread"));
    {
        // The mark is set before the teardown begins, so from here on _get_conn_mgr and
        // get_conn_mgr_list pass over the page.
        TimedLockGuard guard(_conn_mgrs_map_lock);
        _conn_mgrs_being_deleted.insert(conn_mgr->uuid);
    }
    conn_mgr->_prepare_teardown();
    auto *thread = new DeleteConnMgrThread(source_browser_hub.data(), conn_mgr);
    thread_manager->start_thread(thread, [this](VMRThread *t) { _delete_conn_mgr_thread_finished(t); });
}

void Exp2WidgetMgr::_delete_conn_mgr_thread_finished(VMRThread *delete_conn_mgr_thread)
{
    auto *thread = static_cast<DeleteConnMgrThread *>(delete_conn_mgr_thread);
    if (!thread->success())
        notifier.notify_thread_result(thread, {.force_status_bar = true});
    // Also after a failure: the page was unsubscribed and hidden and can never work again,
    // so it leaves the stack and the registry and the next click builds a new page.
    if (QWidget *page = thread->conn_mgr->conn_widget.data()) {
        // The explorer widget may be gone by the time the worker ends, so its pointer is tested
        // before the stack is touched.
        if (source_browser_hub)
            source_browser_hub->remove_widget(page);
        // Its teardown has ended: nothing uses the page widget any more.
        page->deleteLater();
    }
    // Must come before the reopen below, which looks the uuid up again and may register a new page
    // under it.
    _remove_conn_mgr_from_list(thread->conn_mgr->uuid);
    if (_reopen_after_edit && _reopen_after_edit->uuid == thread->conn_mgr->uuid) {
        _reopen_after_edit->page_gone = true;
        _reopen_edited_if_ready();
    }
}

// --- current page

Exp2ConnMgrPtr Exp2WidgetMgr::get_current_conn_mgr()
{
    // Returns a shared pointer, so the page stays alive for the caller even if another page
    // becomes current meanwhile.
    TimedLockGuard guard(_current_conn_mgr_lock);
    return _current_conn_mgr;
}

void Exp2WidgetMgr::_set_current_conn_mgr(const Exp2ConnMgrPtr &conn_mgr)
{
    TimedLockGuard guard(_current_conn_mgr_lock);
    _current_conn_mgr = conn_mgr;
}

void Exp2WidgetMgr::_initialize_current_conn_mgr()
{
    // A page that is already current is kept, so calling this again changes nothing.
    if (!get_current_conn_mgr())
        _create_and_view_default_connection_mgr();
}

void Exp2WidgetMgr::_change_current_conn_mgr(const Exp2ConnMgrPtr &next_conn_mgr)
{
    // The one way a page comes on display. The argument must not be null: callers pass a page just
    // found in the registry or just built. The local copy keeps the page alive until on_display
    // returns, whatever happens to _current_conn_mgr meanwhile.
    Exp2ConnMgrPtr page;
    {
        TimedLockGuard guard(_current_conn_mgr_lock);
        // The busy flag is tested before anything changes: a refused switch leaves the
        // page on display current, so the commands act on what the user sees.
        if (_current_conn_mgr_is_displaying) {
            logger.error(QStringLiteral("There is connection manager already displaying?"));
            return;
        }
        _current_conn_mgr = next_conn_mgr;
        _current_conn_mgr_is_displaying = true;
        page = _current_conn_mgr;
    }
    {
        // The lock is free by now, because mark_current_conn_as_selected takes it again below. The
        // flag takes over: a switch or reload asked for while the page displays is refused and
        // logged.
        DisplayingGuard busy{_current_conn_mgr_is_displaying};
        if (page->conn_widget)
            source_browser_hub->show_widget(page->conn_widget.data());
        // The tab's commands and the tree follow the page before it displays: what it asks on
        // display (start a worker, edit the connection) the toolbar must already offer.
        events->on_current_connection_mgr_changed();
        mark_current_conn_as_selected();
        page->on_display();
    }
}

Exp2ConnMgrPtr Exp2WidgetMgr::_create_conn_mgr(const velmoracore::DefinedConnectionPtr &defined_conn,
                                               const velmoracore::CloudNodePtr &node)
{
    // Builds the page, registers it and adds it to the stack, but does not show it; the caller
    // hands it to _change_current_conn_mgr. A null node means that the application reads the
    // source itself.
    auto conn_mgr = Exp2ConnMgrFactory::create(defined_conn, source_browser_hub->ui->conn_container, explore2_task, node);
    // A page without a worker is read by the application: its sampling row names no worker's rows.
    if (conn_mgr->conn_widget)
        for (auto *sampling : conn_mgr->conn_widget->findChildren<SamplingSettingsWidget *>())
            sampling->set_read_by_worker(node != nullptr);
    // Text typed into the page before its connection was edited, put aside by
    // _update_defined_conn_thread_finished. It is handed over once and then erased, so a later
    // page of this connection starts without it.
    if (const auto typed = _typed_queries_after_edit.find(defined_conn->uuid); typed != _typed_queries_after_edit.end()) {
        conn_mgr->restore_typed_query(*typed);
        _typed_queries_after_edit.erase(typed);
    }
    _update_conn_mgr_list(conn_mgr);
    // The handlers below are not kept in m_connections, so _un_register_events does not drop them.
    // The guarded pointer turns null when m_context_owner is destroyed, and a late signal then
    // does nothing instead of using a dead manager.
    QPointer<QObject> alive(m_context);
    conn_mgr->events->connect_connection_ok([this, alive](Exp2ConnMgr *m) {
        if (alive)
            _on_connection_ok(m);
    });
    conn_mgr->events->connect_connection_cancel([this, alive](Exp2ConnMgr *m) {
        if (alive)
            _on_connection_cancel(m);
    });
    if (conn_mgr->conn_widget)
        source_browser_hub->add_widget(conn_mgr->conn_widget.data());
    return conn_mgr;
}

void Exp2WidgetMgr::_start_get_next_ready_node_thread(const velmoracore::DefinedConnectionPtr &defined_conn)
{
    // Stops a second click from starting a second lookup while this one runs; the finished method
    // takes the uuid out again.
    _conn_uuids_waiting_for_node.insert(defined_conn->uuid);
    // The local worker starts for this page (GetNextReadyNodeThread): said on the status line,
    // as the start takes a few seconds.
    auto &cloud = velmoracore::cloud_manager_glbl();
    // The status line appears only when the page needs this machine's own worker and that worker
    // is not running yet; for other nodes there is no start to wait for.
    if (defined_conn->region && defined_conn->region->is_local_container() && defined_conn->node_instance_id &&
        *defined_conn->node_instance_id == cloud.local_node()->instance_id && !cloud.local_worker_running())
        notifier.show_status_bar(STARTING_LOCAL_WORKER_LINE, 60000);
    auto *thread = new GetNextReadyNodeThread(source_browser_hub.data(), defined_conn);
    thread_manager->start_thread(thread, [this](VMRThread *t) { _start_get_next_ready_node_thread_finished(t); });
}

void Exp2WidgetMgr::_start_get_next_ready_node_thread_finished(VMRThread *get_next_ready_node_thread)
{
    auto *thread = static_cast<GetNextReadyNodeThread *>(get_next_ready_node_thread);
    // Cleared before the success test, so that after a failure another click can try again.
    if (thread->defined_conn)
        _conn_uuids_waiting_for_node.remove(thread->defined_conn->uuid);
    // Ends the line on success and failure alike, whether or not this lookup showed it.
    notifier.end_status_bar(STARTING_LOCAL_WORKER_LINE);
    if (!thread->success()) {
        // The page the user asked for does not open: a box says why (a worker that could not
        // start: its reason and what to do), the explorer stays on the page it showed.
        notifier.notify_thread_result(thread, {.force_popup = true});
        return;
    }
    const auto defined_conn = thread->defined_conn;
    const auto node = thread->node;
    // The worker can succeed and still find no node ready; the user is then told in which region
    // to start one, and the page on display stays.
    if (!node) {
        alerts->error(QStringLiteral("A Cloud Worker is required to open this connection. ") + QStringLiteral("\n") +
                      QStringLiteral("Please start a new Cloud Worker in ") +
                      (defined_conn->region ? defined_conn->region->long_name : QStringLiteral("None")) +
                      QStringLiteral(" region."));
        return;
    }
    _change_current_conn_mgr(_create_conn_mgr(defined_conn, node));
}

// --- opening pages

void Exp2WidgetMgr::initialize(bool inside_a_dialog_)
{
    inside_a_dialog = inside_a_dialog_;
    // In a dialog the connections are listed at once. In a tab this call lists nothing; on_reload
    // and the cloud events start the listings there. The flag is kept, as _on_connection_cancel
    // also depends on it.
    if (inside_a_dialog)
        _refresh_connections_all(false);
    _initialize_current_conn_mgr();
}

void Exp2WidgetMgr::_create_and_view_default_connection_mgr()
{
    // Without a default connection nothing happens, and whatever is on display stays.
    if (const auto conn = _default_connection())
        _change_connection(conn->uuid);
}

void Exp2WidgetMgr::_on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element)
{
    if (!tree_element)
        return;
    if (tree_element->is_launch_new()) {
        // The launch row is a command and has no page, so the selection goes back to the current
        // page before the dialog opens.
        mark_current_conn_as_selected();
        fleet_control.launch_with_dialog(tree_element->region);
    } else if (tree_element->is_connection()) {
        _change_connection(tree_element->uuid);
    } else if (tree_element->is_region() && tree_element->region) {
        // The landing page comes to the front; the current page stays what it was.
        source_browser_hub->show_widget(_get_or_create_region_home_page(tree_element->region));
    }
}

void Exp2WidgetMgr::_change_connection(const QString &uuid)
{
    // An open page is shown again with its state; only a connection without one goes through
    // creation.
    if (const auto conn_mgr = _get_conn_mgr(uuid))
        _change_current_conn_mgr(conn_mgr);
    else
        _start_creating_conn_mgr(uuid);
}

void Exp2WidgetMgr::_start_creating_conn_mgr(const QString &conn_uuid)
{
    // The uuid may belong to no group, for example when a relisting has dropped the connection;
    // then nothing opens and the log says so.
    const auto defined_conn = _get_defined_conn(conn_uuid);
    if (!defined_conn) {
        logger.warning(QStringLiteral("Defined Conn uuid: ") + conn_uuid + QStringLiteral(" not found"));
        return;
    }
    // A connection on a worker needs a ready node first, so its page is built later, in
    // _start_get_next_ready_node_thread_finished. Others are built and shown right here with no
    // node.
    if (defined_conn->is_worker_node) {
        // One wait per saved connection: a second would build a second page for it.
        if (_conn_uuids_waiting_for_node.contains(defined_conn->uuid))
            return;
        _start_get_next_ready_node_thread(defined_conn);
        return;
    }
    _change_current_conn_mgr(_create_conn_mgr(defined_conn, nullptr));
}

velmoracore::DefinedConnectionPtr Exp2WidgetMgr::_get_defined_conn(const QString &conn_uuid)
{
    // Searches a snapshot in the order of the tree's groups, local ones first; the first
    // connection with this uuid wins.
    for (const auto &group : get_conn_group_list())
        for (const auto &conn : group->conn_list())
            if (conn->uuid == conn_uuid)
                return conn;
    return nullptr;
}

void Exp2WidgetMgr::_on_connection_ok(Exp2ConnMgr *conn_mgr)
{
    // The load reads the source itself; the page's preview still running is of no more use.
    conn_mgr->stop_preview();
    events->on_ok(conn_mgr->explore2_result);
}

void Exp2WidgetMgr::_on_connection_cancel(Exp2ConnMgr *conn_mgr)
{
    // Finds the shared pointer that belongs to the raw one, which keeps the page alive through the
    // removal below. A page already in teardown is not in the list, so a late Cancel ends here.
    Exp2ConnMgrPtr page;
    for (const auto &m : get_conn_mgr_list())
        if (m.get() == conn_mgr)
            page = m;
    if (!page)
        return;
    // The tab stays: its page keeps the connection, its listing and its open folders.
    if (!inside_a_dialog) {
        page->close_selection();
        return;
    }
    // Dialog only: the page is torn down and its kind of connection listed anew before the
    // listener hears of the cancel. No default page takes its place, unlike in _remove_conn_mgrs.
    _remove_conn_mgr(page);
    _refresh_connections(page->exp2_tree_type);
    events->on_cancel();
}

void Exp2WidgetMgr::mark_current_conn_as_selected()
{
    // With no current page the tree's selection is left alone.
    if (const auto current = get_current_conn_mgr())
        source_browser_hub->conn_tree_widget->mark_as_selected(current->uuid);
}

void Exp2WidgetMgr::on_new_folder()
{
    // The cast gives null both for no page and for a page that is not object storage, so either
    // case ends in the status line.
    const auto current = std::dynamic_pointer_cast<Exp2ObjectStorageConnMgr>(get_current_conn_mgr());
    if (current)
        current->on_new_folder();
    else
        notifier.show_status_bar(QStringLiteral("Wrong current connection manager"));
}

void Exp2WidgetMgr::on_nav_tree_item_delete_request()
{
    const auto current = std::dynamic_pointer_cast<Exp2ObjectStorageConnMgr>(get_current_conn_mgr());
    if (current)
        current->on_nav_tree_item_delete_request();
    else
        notifier.show_status_bar(QStringLiteral("Wrong current connection manager"));
}

void Exp2WidgetMgr::on_reload()
{
    Exp2ConnMgrPtr page;
    {
        TimedLockGuard guard(_current_conn_mgr_lock);
        // Shares the busy flag with _change_current_conn_mgr, so a reload cannot run into a page
        // that is still displaying, nor a switch into a reload.
        if (_current_conn_mgr_is_displaying) {
            logger.error(QStringLiteral("Current conn manager is displaying?"));
            return;
        }
        _current_conn_mgr_is_displaying = true;
        page = _current_conn_mgr;
    }
    {
        DisplayingGuard busy{_current_conn_mgr_is_displaying};
        // There may be no current page; the listings below are still renewed.
        if (page)
            page->refresh();
    }
    // Starts after the guard's scope has ended, so the busy flag no longer blocks a page switch
    // that a finished listing asks for.
    _refresh_connections_all();
    for (const auto &group : get_conn_group_list())
        fleet_control.refresh_nodes_async(group->region);
}

// --- events and teardown

void Exp2WidgetMgr::_register_events()
{
    // Each connection is tied to m_context and its handle is kept, so it ends when
    // _un_register_events disconnects it or when m_context is destroyed, whichever comes first.
    m_connections.append(source_browser_hub->conn_tree_widget->events->connect_conn_tree_item_clicked(
        m_context, [this](const ExploreConnTreeElement::Ptr &e) { _on_conn_tree_item_clicked(e); }));
    m_connections.append(fleet_control.events->connect_cloud_nodes_changed(
        m_context, [this](const velmoracore::CloudRegionPtr &r) { _on_cloud_nodes_changed(r); }));
    m_connections.append(fleet_control.events->connect_regions_changed(m_context, [this] { _on_regions_changed(); }));
}

void Exp2WidgetMgr::_un_register_events()
{
    // Runs from delete_ and again from the destructor; the second run finds an empty list and does
    // nothing.
    for (const auto &c : std::as_const(m_connections))
        QObject::disconnect(c);
    m_connections.clear();
}

void Exp2WidgetMgr::_on_cloud_nodes_changed(const velmoracore::CloudRegionPtr &region)
{
    logger.debug(QStringLiteral("Cloud Nodes changed on region: ") + region->name + QStringLiteral(" explore mode: ") +
                 explore2_mode_name(explore2_task->mode));
    // Pages on stopping nodes go first, then the worker files are listed again, for all allowed
    // regions and not just the one that changed.
    _remove_conn_mgrs_if_node_is_about_to_stop(region);
    _refresh_connections(Exp2Tree::WN_FILE);
}

void Exp2WidgetMgr::_on_regions_changed()
{
    const auto region_list = fleet_control.get_region_list();
    // The loop runs over a snapshot, so _remove_conn_group can shrink the map inside it.
    for (const auto &group : get_conn_group_list()) {
        // The local group is made by _set_local_conn_group and not from the cloud's regions, so it
        // stays even if region_list does not name it.
        if (group->region->is_local())
            continue;
        if (!velmoracore::CloudRegions::find_with_hash_key(region_list, group->region->hash_key())) {
            // The region is gone: its pages go with its group.
            QList<Exp2ConnMgrPtr> gone;
            for (const auto &conn_mgr : get_conn_mgr_list())
                if (conn_mgr->region && conn_mgr->region->hash_key() == group->hash_key())
                    gone.append(conn_mgr);
            // Pages go before their group. If the current page is among them, the default page
            // opens, and the group it comes from is untouched as local groups are skipped above.
            _remove_conn_mgrs(gone);
            _remove_conn_group(group->hash_key());
        }
    }
    _refresh_connections_all();
}

void Exp2WidgetMgr::_remove_conn_mgrs_if_node_is_about_to_stop(const velmoracore::CloudRegionPtr &region)
{
    // Without a node list no node can be found, and every open page of this region that has a node
    // is removed.
    const auto node_list = fleet_control.get_node_list(region);
    QList<Exp2ConnMgrPtr> gone;
    for (const auto &conn_mgr : get_conn_mgr_list()) {
        if (!conn_mgr->region || conn_mgr->region->hash_key() != region->hash_key() || !conn_mgr->node)
            continue;
        velmoracore::CloudNodePtr found;
        if (node_list)
            for (const auto &n : *node_list)
                if (n->uuid == conn_mgr->node->uuid) {
                    found = n;
                    break;
                }
        // A page goes when its node is no longer listed or is inactive. With one page on a listed,
        // active node and another on a node missing from the list, only the second is collected.
        if (!found || found->is_inactive()) {
            logger.debug(QStringLiteral("Removing conn_mgr : ") + conn_mgr->conn->name +
                         QStringLiteral(". Node is none or about to stop."));
            gone.append(conn_mgr);
        }
    }
    // Removed together after the loop, so the default page opens at most once.
    _remove_conn_mgrs(gone);
}

void Exp2WidgetMgr::delete_connections_of_node(const velmoracore::CloudNodePtr &node)
{
    if (!node)
        return;
    // Matches by instance id alone, in whatever region the page lies; pages without a node are
    // passed over.
    QList<Exp2ConnMgrPtr> gone;
    for (const auto &conn_mgr : get_conn_mgr_list())
        if (conn_mgr->node && conn_mgr->node->instance_id == node->instance_id)
            gone.append(conn_mgr);
    _remove_conn_mgrs(gone);
}

void Exp2WidgetMgr::delete_()
{
    // Events go first, so that a click or a node change cannot open a page during the teardown.
    // Calling _remove_conn_mgr directly, not _remove_conn_mgrs, keeps the default page from being
    // opened again.
    _un_register_events();
    for (const auto &conn_mgr : get_conn_mgr_list())
        _remove_conn_mgr(conn_mgr);
}

// --- saved-connection catalogue commands

void Exp2WidgetMgr::on_new_connection(int conn_type)
{
    // Any negative number, such as -1, stands for no particular kind and gives the S3 dialog;
    // other numbers are taken as the kind itself.
    on_new_connection(conn_type < 0 ? velmoracore::VMRConn::S3 : velmoracore::VMRConn(conn_type));
}

void Exp2WidgetMgr::on_new_connection(velmoracore::VMRConn conn_type)
{
    // The dialog starts with the region that the tree currently points to; the region used in the
    // end is the one chosen in the dialog.
    const auto initial_region = conn_tree_widget_mgr->current_region();
    std::unique_ptr<Exp2ConnDialogBase> dialog;
    if (conn_type == velmoracore::VMRConn::S3)
        dialog = std::make_unique<Exp2S3ConnDialog>(source_browser_hub.data(), nullptr, initial_region);
    else if (velmoracore::is_relational(conn_type))
        dialog = std::make_unique<Exp2RelationalConnDialog>(source_browser_hub.data(), conn_type, nullptr, initial_region);
    else {
        logger.warning(QStringLiteral("New Connection for conn_type: ") + velmoracore::to_string(conn_type) +
                       QStringLiteral(" not implemented"));
        return;
    }
    // Nothing has been stored so far, so a cancelled dialog leaves no trace.
    if (!dialog->exec())
        return;
    const auto region = dialog->get_selected_region();
    if (!region) {
        // The dialogs refuse OK without a region; this stays as a guard.
        alerts->error(Exp2ConnDialogBase::NO_REGION_TEXT, {.user_error = true});
        return;
    }
    const QString conn_name = dialog->get_conn_name();
    const auto conn_conf_to_create = dialog->get_conn_conf();
    const auto tree_path = dialog->get_tree_path();
    const bool can_write = !readonly_checked(*dialog);
    _start_create_new_defined_conn_thread(region, conn_name, conn_conf_to_create, tree_path, can_write);
}

void Exp2WidgetMgr::_start_create_new_defined_conn_thread(const velmoracore::CloudRegionPtr &region,
                                                          const QString &conn_name,
                                                          const velmoracore::ConnConfPtr &conn_conf_to_create,
                                                          const std::optional<QString> &tree_path, bool can_write)
{
    auto *thread = new CreateNewDefinedConnThread(source_browser_hub.data(), region, conn_name, conn_conf_to_create,
                                                  tree_path, can_write, std::nullopt,
                                                  QStringLiteral("Couldn't create new connection"));
    thread_manager->start_thread(thread, [this](VMRThread *t) { _create_new_defined_conn_thread_finished(t); });
}

void Exp2WidgetMgr::_create_new_defined_conn_thread_finished(VMRThread *create_thread)
{
    auto *thread = static_cast<CreateNewDefinedConnThread *>(create_thread);
    if (!thread->success()) {
        notifier.notify_thread_result(thread);
        return;
    }
    logger.debug(QStringLiteral("conn_name : ") + thread->conn_name + QStringLiteral("  - CreateNewDefinedConnThread finished."));
    // Set before the relisting starts: the new connection is in no group yet, and
    // _get_defined_conn_list_thread_finished opens it once a listing contains it.
    _newly_created_conn_uuid = thread->created_conn_uuid;
    _refresh_connections(Exp2Tree::DATA_CONNECTION);
}

void Exp2WidgetMgr::on_edit_current_connection()
{
    if (const auto current = get_current_conn_mgr())
        on_edit_connection(current->region, current->uuid);
}

void Exp2WidgetMgr::on_edit_connection(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid)
{
    // The definition is fetched by a worker instead of being taken from the groups behind the
    // tree; the dialog opens only when it has arrived.
    _start_get_editable_defined_conn_thread(region, conn_uuid);
}

void Exp2WidgetMgr::_start_get_editable_defined_conn_thread(const velmoracore::CloudRegionPtr &region,
                                                            const QString &conn_uuid)
{
    auto *thread = new GetEditableDefinedConnThread(source_browser_hub.data(), region, conn_uuid);
    thread_manager->start_thread(thread, [this](VMRThread *t) { _get_editable_defined_conn_thread_finished(t); });
}

void Exp2WidgetMgr::_get_editable_defined_conn_thread_finished(VMRThread *fetch_thread)
{
    auto *thread = static_cast<GetEditableDefinedConnThread *>(fetch_thread);
    if (!thread->success()) {
        notifier.notify_thread_result(thread, {.force_status_bar = true});
        return;
    }
    // A worker can succeed and still bring no definition or one without settings;
    // _edit_fetched_connection uses both unchecked, so it must not be reached then.
    if (!thread->conn || !thread->conn->conn_conf) {
        notifier.notify_thread_result(thread, {.force_status_bar = true, .intro_msg = QStringLiteral("Connection info is empty")});
        return;
    }
    const auto region = thread->region;
    const auto conn = thread->conn;
    QPointer<QObject> alive(m_context);
    // The dialog blocks until it is closed, so it is opened from the event loop after this
    // callback has returned. The lambda holds shared pointers of its own and does not depend on
    // the thread object any more.
    QTimer::singleShot(0, m_context, [this, alive, region, conn] {
        if (alive)
            _edit_fetched_connection(region, conn);
    });
}

void Exp2WidgetMgr::_edit_fetched_connection(const velmoracore::CloudRegionPtr &region,
                                             const velmoracore::DefinedConnectionPtr &conn)
{
    // The kind comes from the stored settings and picks the dialog, which gets the existing
    // connection to start from.
    const velmoracore::VMRConn kind = conn->conn_conf->conn_type;
    std::unique_ptr<Exp2ConnDialogBase> dialog;
    if (kind == velmoracore::VMRConn::S3)
        dialog = std::make_unique<Exp2S3ConnDialog>(source_browser_hub.data(), conn);
    else if (velmoracore::is_relational(kind))
        dialog = std::make_unique<Exp2RelationalConnDialog>(source_browser_hub.data(), kind, conn);
    else {
        logger.warning(QStringLiteral("Edit Connection for conn_type: ") + velmoracore::to_string(kind) +
                       QStringLiteral(" not implemented"));
        return;
    }
    if (!dialog->exec())
        return;
    const QString conn_name = dialog->get_conn_name();
    const auto conn_conf = dialog->get_conn_conf();
    const auto tree_path = dialog->get_tree_path();
    const bool can_write = !readonly_checked(*dialog);
    // The uuid stays the same under a new name or new settings; the page lookup, the typed query
    // and the reopening all rely on that.
    _start_update_defined_conn_thread(region, conn->uuid, conn_name, conn_conf, tree_path, can_write);
}

void Exp2WidgetMgr::_start_update_defined_conn_thread(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid,
                                                      const QString &conn_name,
                                                      const velmoracore::ConnConfPtr &conn_conf_to_create,
                                                      const std::optional<QString> &tree_path, bool can_write)
{
    auto *thread = new UpdateDefinedConnThread(source_browser_hub.data(), region, conn_uuid, conn_name, conn_conf_to_create,
                                               tree_path, can_write, std::nullopt,
                                               QStringLiteral("Couldn't update connection"));
    thread_manager->start_thread(thread, [this](VMRThread *t) { _update_defined_conn_thread_finished(t); });
}

void Exp2WidgetMgr::_update_defined_conn_thread_finished(VMRThread *update_thread)
{
    auto *thread = static_cast<UpdateDefinedConnThread *>(update_thread);
    if (!thread->success()) {
        notifier.notify_thread_result(thread);
        return;
    }
    logger.debug(QStringLiteral("conn_name : ") + thread->conn_name + QStringLiteral("  - UpdateDefinedConnThread finished."));
    // Taken before the removal below, which clears the current page and makes _get_conn_mgr return
    // null for this uuid.
    const auto current = get_current_conn_mgr();
    const bool was_shown = current && current->uuid == thread->conn_uuid;
    const auto old_page = _get_conn_mgr(thread->conn_uuid);
    const bool had_page = bool(old_page);
    // The typed query is saved while the old page can still be asked. It waits for the next page
    // of this connection, even if that is opened much later by a click.
    if (old_page)
        if (const auto typed = old_page->typed_query())
            _typed_queries_after_edit.insert(thread->conn_uuid, *typed);
    _remove_conn_mgr_by_uuid(thread->conn_uuid);
    // Only a page that was on display is reopened by itself. If an old page is being torn down,
    // the reopening waits for that and for the relisting; without one, the relisting is enough. An
    // edited page in the background is simply removed and built anew on the next click.
    if (was_shown) {
        // The page on display goes with its old definition: the default page stands in until
        // the edited one is built again, so the tree and the page agree throughout.
        _reopen_after_edit = Reopen{thread->conn_uuid, !had_page, false};
        _create_and_view_default_connection_mgr();
    }
    _refresh_connections(Exp2Tree::DATA_CONNECTION);
}

void Exp2WidgetMgr::on_delete_current_connection()
{
    if (const auto current = get_current_conn_mgr())
        on_delete_connection(current->region, current->uuid);
}

void Exp2WidgetMgr::on_delete_connection(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid)
{
    const auto conn = _get_defined_conn(conn_uuid);
    if (!conn) {
        logger.warning(QStringLiteral("Defined Conn uuid: ") + conn_uuid + QStringLiteral(" not found"));
        return;
    }
    // No is the default button, so pressing Enter without reading does not delete.
    const auto answer = alerts->question(QStringLiteral("Would you like to continue deleting connection \n") +
                                             conn->friendly_desc + QStringLiteral(" ?"),
                                         {.title = QStringLiteral("Deleting Connection"),
                                          .buttons = QMessageBox::Yes | QMessageBox::No,
                                          .default_button = QMessageBox::No});
    if (answer == QMessageBox::Yes)
        _start_delete_defined_conn_thread(region, conn_uuid);
}

void Exp2WidgetMgr::_start_delete_defined_conn_thread(const velmoracore::CloudRegionPtr &region, const QString &conn_uuid)
{
    auto *thread = new DeleteDefinedConnThread(source_browser_hub.data(), region, conn_uuid);
    thread_manager->start_thread(thread, [this](VMRThread *t) { _delete_defined_conn_thread_finished(t); });
}

void Exp2WidgetMgr::_delete_defined_conn_thread_finished(VMRThread *delete_thread)
{
    auto *thread = static_cast<DeleteDefinedConnThread *>(delete_thread);
    if (!thread->success()) {
        notifier.notify_thread_result(thread);
        return;
    }
    logger.debug(QStringLiteral("Connection with id : ") + thread->conn_uuid + QStringLiteral(" is deleted successfully"));
    // Held before the removal, which clears the current page; the comparison below needs to know
    // what was on display.
    const auto current = get_current_conn_mgr();
    _remove_conn_mgr_by_uuid(thread->conn_uuid);
    // The deleted page was on display: the default page takes its place, in the tree too.
    if (current && current->uuid == thread->conn_uuid)
        _create_and_view_default_connection_mgr();
    _refresh_connections(Exp2Tree::DATA_CONNECTION);
}

Exp2RegionHomePageWidget *Exp2WidgetMgr::_get_region_home_page(const velmoracore::CloudRegionPtr &region)
{
    // Null means that the region has no entry or that the page of its entry no longer exists; the
    // caller builds a page in both cases.
    TimedLockGuard guard(_region_home_page_map_lock);
    for (const auto &entry : _region_home_page_map)
        if (entry.first == region->hash_key())
            return static_cast<Exp2RegionHomePageWidget *>(entry.second.data());
    return nullptr;
}

Exp2RegionHomePageWidget *Exp2WidgetMgr::_get_or_create_region_home_page(const velmoracore::CloudRegionPtr &region)
{
    if (auto *page = _get_region_home_page(region))
        return page;
    auto *page = new Exp2RegionHomePageWidget(source_browser_hub.data(), region, explore2_task);
    // Recorded first: a lock time-out leaves no page behind, in the stack or subscribed.
    try {
        TimedLockGuard guard(_region_home_page_map_lock);
        // An entry found here belongs to a page that is gone, as a live one would have been
        // returned above. It is filled again, so the region keeps a single entry.
        bool recorded = false;
        for (auto &entry : _region_home_page_map)
            if (entry.first == region->hash_key()) {
                entry.second = page;
                recorded = true;
            }
        if (!recorded)
            _region_home_page_map.append({region->hash_key(), page});
    } catch (...) {
        // The page is in no stack and has no handlers yet, so deleting it undoes everything; the
        // exception then goes on to the caller.
        delete page;
        throw;
    }
    source_browser_hub->add_widget(page);
    QPointer<QObject> alive(m_context);
    page->events->connect_view_models([this, alive](const velmoracore::CloudRegionPtr &r) {
        if (alive)
            _on_view_models(r);
    });
    page->events->connect_new_connection_request([this, alive](const velmoracore::CloudRegionPtr &r) {
        if (alive)
            _on_new_connection_request(r);
    });
    return page;
}

void Exp2WidgetMgr::_on_view_models(const velmoracore::CloudRegionPtr &region)
{
    if (!region || !region->is_k8s())
        return; // only a Kubernetes region's page offers the button
    // The lock covers just the lookup. _change_connection below reaches get_conn_group_list, which
    // takes the same lock, so it must be free by then.
    const auto group = [&] {
        TimedLockGuard guard(_conn_groups_map_lock);
        return _find_conn_group(region);
    }();
    if (!group)
        return;
    // Only the first: opening every model connection would switch pages several times for one press.
    for (const auto &conn : group->conn_list())
        if (conn->is_model_connection) {
            _change_connection(conn->uuid);
            return;
        }
}

void Exp2WidgetMgr::_on_new_connection_request(const velmoracore::CloudRegionPtr &region)
{
    // Only passes the region on; the dialog for a new connection is not opened here but left to
    // whoever listens.
    events->on_new_connection_request(region);
}

} // namespace velmora
