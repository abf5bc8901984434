/*
 * Keeps the list of cloud regions and, for each region, its workers, worker images and sizes, and
 * announces changes through one events object. Refresh requests start background tasks on the
 * thread manager; their finish handlers store the results or compare the live workers with a
 * cached snapshot, so that worker listeners hear of differences only. Per-region data is keyed by
 * the region's hash_key(). The region list, worker snapshots, worker states, images and sizes each
 * have a timed lock of their own, and events are sent after the lock is released. The factory
 * functions at the end create, hand out and destroy the single manager.
 */
#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/base/core_conf.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_jobs/refresh_nodes_thread.h"
#include "cloud/fleet_jobs/get_instance_templates_thread.h"
#include "appdefs/app_def.h"
#include "core/base/core_def.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>
#include <QThread>
#include <QTimer>

#include <memory>

namespace velmora {

namespace {
// Null until create_singleton() runs and again after destroy_singleton().
std::unique_ptr<CloudAppManager> g_manager;

QWidget *box_parent(QObject *parent)
{
    // Gives null both for a missing parent and for one that is not a widget.
    return qobject_cast<QWidget *>(parent);
}

// A figure as the worker reported it: all its digits, ".0" on a whole number.
QString figure_text(double v)
{
    // The shortest form that reads back as the same number: 12.5 stays "12.5" and 7 becomes "7.0".
    // The test for "n" leaves "nan" and "inf" alone, the test for "e" leaves exponents such as
    // "1e+20" alone.
    QString t = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!t.contains(QLatin1Char('.')) && !t.contains(QLatin1Char('e')) && !t.contains(QLatin1Char('n')))
        t += QStringLiteral(".0");
    return t;
}

// The local date and time as the refresh log lines give it: microseconds only when not zero.
QString log_time_text()
{
    const QDateTime now = QDateTime::currentDateTime();
    QString t = now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // The clock gives milliseconds, which are scaled up and padded to six digits: 45 ms becomes
    // 45000 and is written as ".045000".
    if (const int ms = now.time().msec())
        t += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return t;
}

// Used where a missing region is a programming error, such as the setters and the live lookups.
// The cache readers return null for a missing region instead.
void require_region(const velmoracore::CloudRegionPtr &region)
{
    if (!region)
        throw velmoracore::InternalError(QStringLiteral("Region is None"));
}

bool on_ui_thread()
{
    // The instance is tested first because there may be no application object yet, or no longer;
    // the answer is then false.
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}
} // namespace

// With a context, Qt drops the connection when that object is destroyed and runs the handler in
// that object's thread. Without one, the events object serves as context and the handler stays
// connected for as long as the events live. The other connect methods follow the same rule.
QMetaObject::Connection CloudAppManagerEvents::connect_k8s_config_changed(QObject *context, Handler handler)
{
    return connect(this, &CloudAppManagerEvents::_on_k8s_config_changed, context ? context : this, std::move(handler));
}

QMetaObject::Connection CloudAppManagerEvents::connect_regions_changed(QObject *context, Handler handler)
{
    return connect(this, &CloudAppManagerEvents::_on_regions_changed, context ? context : this, std::move(handler));
}

// Takes the handle that the matching connect call returned. A handler connected without a context
// has no owner whose end would disconnect it earlier.
void CloudAppManagerEvents::disconnect_regions_changed(const QMetaObject::Connection &connection)
{
    disconnect(connection);
}

QMetaObject::Connection CloudAppManagerEvents::connect_cloud_nodes_changed(QObject *context, RegionHandler handler)
{
    // The wrapper owns the handler and takes the region pointer by value, so the region stays
    // alive while the handler runs.
    return connect(this, &CloudAppManagerEvents::_on_cloud_nodes_changed, context ? context : this,
                   [handler = std::move(handler)](velmoracore::CloudRegionPtr region) { handler(region); });
}

void CloudAppManagerEvents::disconnect_cloud_nodes_changed(const QMetaObject::Connection &connection)
{
    disconnect(connection);
}

QMetaObject::Connection
CloudAppManagerEvents::connect_node_refreshed(QObject *context, std::function<void(const velmoracore::CloudNodePtr &)> handler)
{
    return connect(this, &CloudAppManagerEvents::_on_node_refreshed, context ? context : this,
                   [handler = std::move(handler)](velmoracore::CloudNodePtr node) { handler(node); });
}

// The startup tasks run in the body, once the events object and the thread manager exist.
CloudAppManager::CloudAppManager(QObject *parent_)
    : parent(parent_), events(std::make_unique<CloudAppManagerEvents>()), thread_manager(std::make_unique<ThreadManager>())
{
    _startup_tasks();
}

CloudAppManager::~CloudAppManager()
{
    // Handlers of fetches still running must not reach a manager that is gone.
    thread_manager.reset();
}

// Gives tasks a Qt parent even when the manager was created without one.
QObject *CloudAppManager::task_owner() const { return parent ? parent : events.get(); }

// --- regions

QList<velmoracore::CloudRegionPtr> CloudAppManager::get_region_list(bool include_priority_regions_only)
{
    bool built = false;
    {
        // The lock covers the look at the pointer only. It must be free again before
        // refresh_regions(), which ends in set_region_list() and takes the same lock.
        velmoracore::TimedLockGuard guard(m_region_list_lock);
        built = bool(m_region_list);
    }
    // Only the UI thread builds: events and timers belong there, and one first build only.
    if (!built && on_ui_thread())
        refresh_regions();
    velmoracore::TimedLockGuard guard(m_region_list_lock);
    // Still null when another thread asks before the UI thread has built the list. That caller
    // gets an empty list, not an error.
    if (!m_region_list)
        return {};
    if (!include_priority_regions_only)
        return *m_region_list;
    QList<velmoracore::CloudRegionPtr> out;
    for (const auto &r : *m_region_list) {
        if (!r)
            continue;
        // typeid compares the exact class, so a region of a class derived from one of these two
        // would be left out, which a dynamic_cast would let through.
        if (typeid(*r) == typeid(velmoracore::K8sRegion) || typeid(*r) == typeid(velmoracore::LocalContainerRegion))
            out.append(r);
    }
    return out;
}

// Rebuilds the list from its sources. The order counts: Kubernetes regions come first, then the
// AMI regions, then the local container, and get_preferred_region() falls back on the first entry.
void CloudAppManager::refresh_regions()
{
    velmoracore::CloudRegions::reset_region_list();
    QList<velmoracore::CloudRegionPtr> list;
    bool secrets_pending = false;
    for (const auto &r : velmoracore::CloudRegions::get_k8s_regions(&secrets_pending))
        list.append(r);
    // Without the Kubernetes regions for now: the accounts, once a task has read their
    // secrets, are announced and the regions built again.
    if (secrets_pending)
        _read_k8s_config_list_async();
    list += _get_ami_regions();
    if (velmoracore::core_conf_glbl().cloud__local_container_enabled.value())
        list.append(velmoracore::CloudRegions::get_local_container_region());
    set_region_list(list);
}

// Stores the list and announces it if it differs from the one held. A first list that is empty is
// stored silently, which marks the list as built; a list equal to the old one is dropped and the
// old one stays.
void CloudAppManager::set_region_list(const QList<velmoracore::CloudRegionPtr> &region_list)
{
    RegionList old;
    {
        velmoracore::TimedLockGuard guard(m_region_list_lock);
        // Copies the pointer, not the list. Stored lists are const and get replaced, never edited,
        // so the comparison below can run without the lock.
        old = m_region_list;
    }
    bool announce = false;
    if (!old)
        announce = !region_list.isEmpty();
    else if (old->size() == region_list.size() && velmoracore::CloudRegions::are_region_lists_same(*old, region_list))
        return;
    else
        announce = true;
    {
        velmoracore::TimedLockGuard guard(m_region_list_lock);
        m_region_list = std::make_shared<const QList<velmoracore::CloudRegionPtr>>(region_list);
    }
    // Sent after the lock is released, because on_regions_changed() reads the list again through
    // get_region_list().
    if (announce)
        on_regions_changed();
}

// Tells the listeners first, then schedules a load for each remote region that lacks images or
// sizes.
void CloudAppManager::on_regions_changed()
{
    velmoracore::get_logger().debug(QStringLiteral("Emitting regions changed event"));
    events->on_regions_changed();
    int shot_counter = 0;
    for (const auto &region : get_region_list()) {
        if (!region || region->is_local() || region->is_local_container())
            continue;
        const auto templates = get_instance_templates(region);
        const auto types = get_instance_types(region);
        // Both lists must be there and filled; a region with images but no sizes is loaded again.
        if (templates && !templates->isEmpty() && types && !types->isEmpty())
            continue;
        // Spreads the loads out: the first region starts after 250 ms, the second after 500 ms,
        // the third after 750 ms. Regions skipped above do not use up a slot. With the events
        // object as context, a timer still pending when the events are destroyed does not fire.
        ++shot_counter;
        // The region is held until the timer fires.
        QTimer::singleShot(shot_counter * 250, events.get(), [this, region] { refresh_instance_templates(region, false); });
    }
}

QList<velmoracore::CloudRegionPtr> CloudAppManager::get_k8s_region_list()
{
    QList<velmoracore::CloudRegionPtr> out;
    for (const auto &r : get_region_list())
        if (r && r->is_k8s())
            out.append(r);
    return out;
}

// Picks the first Kubernetes region whose host is not under the SaaS service address, or the last
// one if all of them are. With two SaaS regions followed by another, the choice moves from the
// first to the second to the third. Returns null when there is no Kubernetes region.
velmoracore::CloudRegionPtr CloudAppManager::get_preferred_k8s_region()
{
    const QString saas = velmoracore::CoreDef::SAAS_SERVICE_URL();
    velmoracore::CloudRegionPtr preferred;
    for (const auto &r : get_k8s_region_list()) {
        if (!preferred) {
            preferred = r;
            continue;
        }
        const auto *k = dynamic_cast<const velmoracore::K8sRegion *>(preferred.get());
        // The address is tested for being empty because startsWith() is true for an empty prefix,
        // which would make each host look like a SaaS one.
        if (k && !saas.isEmpty() && k->k8s_config.host_url.startsWith(saas))
            preferred = r;
        else
            break;
    }
    return preferred;
}

// Prefers a Kubernetes region, then the first AWS region, then whatever heads the list. Callers
// must expect null when the list is empty.
velmoracore::CloudRegionPtr CloudAppManager::get_preferred_region()
{
    if (auto k = get_preferred_k8s_region())
        return k;
    const auto list = get_region_list();
    for (const auto &r : list)
        if (r && r->is_aws())
            return r;
    return list.isEmpty() ? nullptr : list.first();
}

// --- worker lists

CloudAppManager::NodeList CloudAppManager::get_node_list(const velmoracore::CloudRegionPtr &region) const
{
    require_region(region);
    // Asks the cloud manager for the live list, whereas _get_cached_nodes() gives the snapshot
    // that was last announced.
    return velmoracore::cloud_manager_glbl().get_node_list(region);
}

// Null means that the region is missing or that no snapshot was stored for it yet, which differs
// from an empty list. The result can be read after the lock is gone, since a new snapshot replaces
// the list instead of changing it.
CloudAppManager::NodeList CloudAppManager::_get_cached_nodes(const velmoracore::CloudRegionPtr &region) const
{
    if (!region)
        return nullptr;
    velmoracore::TimedLockGuard guard(m_region_nodes_lock);
    const auto it = m_region_nodes_hashset.find(region->hash_key());
    return it == m_region_nodes_hashset.end() ? nullptr : it->second.nodes;
}

// Stores the workers along with a copy of their values. The list holds pointers, so a worker
// object updated in place would otherwise be compared with itself and show no difference.
void CloudAppManager::_set_region_nodes_hashset(const velmoracore::CloudRegionPtr &region, const NodeList &nodes)
{
    require_region(region);
    CachedNodes entry;
    // A null list is stored as an empty one, which is why on_cloud_nodes_changed() can use the
    // cached list without testing it.
    entry.nodes = nodes ? nodes : std::make_shared<const QList<velmoracore::CloudNodePtr>>();
    // Adds one entry per worker to both value lists, null workers included, so that an index found
    // in the worker list fits the other two.
    for (const auto &n : *entry.nodes) {
        entry.dicts.append(n ? n->to_dict() : QVariantMap());
        entry.ready.append(n && n->ready);
    }
    velmoracore::TimedLockGuard guard(m_region_nodes_lock);
    m_region_nodes_hashset[region->hash_key()] = std::move(entry);
}

// Compares the live workers with the snapshot and announces the region only if they differ.
// Workers are matched by instance_id, so order does not matter: a and b against b and a is no
// change, while a and b against b and c is one, because c has no match.
void CloudAppManager::on_cloud_nodes_changed(const velmoracore::CloudRegionPtr &region)
{
    if (!region)
        return;
    const NodeList live = get_node_list(region);
    const QList<velmoracore::CloudNodePtr> nodes = live ? *live : QList<velmoracore::CloudNodePtr>();
    bool changed = false;
    {
        velmoracore::TimedLockGuard guard(m_region_nodes_lock);
        const auto it = m_region_nodes_hashset.find(region->hash_key());
        // A region without a snapshot counts as changed, so its first call is announced even with
        // no workers.
        if (it == m_region_nodes_hashset.end()) {
            changed = true;
        } else {
            const CachedNodes &cached = it->second;
            if (cached.nodes->size() != nodes.size())
                changed = true;
            // The loop condition ends the search at the first difference, and skips it when the
            // sizes already differ.
            for (qsizetype i = 0; !changed && i < nodes.size(); ++i) {
                const auto &n = nodes[i];
                qsizetype at = -1;
                for (qsizetype j = 0; j < cached.nodes->size(); ++j)
                    if (cached.nodes->at(j) && n && cached.nodes->at(j)->instance_id == n->instance_id) {
                        at = j;
                        break;
                    }
                // A worker the cache does not hold replaces one that went: a change.
                if (at < 0)
                    changed = true;
                else
                    changed = cached.dicts[at] != n->to_dict() || cached.ready[at] != n->ready;
            }
        }
    }
    if (!changed) {
        velmoracore::get_logger().debug(QStringLiteral("Skipping to emit Cloud Workers changed event for region ") +
                                        region->name + QStringLiteral(". No change detected"));
        return;
    }
    velmoracore::get_logger().debug(QStringLiteral("Emitting Cloud Workers changed event for region ") + region->name);
    // The snapshot is stored before the event goes out, so a listener that leads back here is
    // compared with the new state and does not set off the same event again.
    _set_region_nodes_hashset(region, std::make_shared<const QList<velmoracore::CloudNodePtr>>(nodes));
    events->on_cloud_nodes_changed(region);
    if (!nodes.isEmpty()) {
        ++m_low_capacity_checks_armed;
        // Runs the check half a second later from the event loop, outside the event handling under
        // way.
        QTimer::singleShot(500, events.get(), [this, region] {
            // Exceptions must not escape into Qt's event loop, so whatever the check throws ends
            // here in the log.
            try {
                warn_user_if_there_is_low_capacity(region);
            } catch (...) {
                velmoracore::get_logger().error(QStringLiteral("Could not check Cloud Worker capacity\n") +
                                                velmoracore::Err::get_err_traceback(std::current_exception()));
            }
        });
    }
}

// Returns a copy. For an unknown worker it is a new state carrying just the id, which is not kept
// until update_cloud_node_state() is called with it.
CloudNodeState CloudAppManager::get_cloud_node_state(const QString &instance_id) const
{
    velmoracore::TimedLockGuard guard(m_states_lock);
    for (const auto &st : m_states)
        if (st.instance_id == instance_id)
            return st;
    return CloudNodeState(instance_id);
}

// Replaces the entry with the same instance_id or appends one, which keeps the list at one entry
// per worker.
void CloudAppManager::update_cloud_node_state(const CloudNodeState &cloud_node_state)
{
    velmoracore::TimedLockGuard guard(m_states_lock);
    for (auto &st : m_states)
        if (st.instance_id == cloud_node_state.instance_id) {
            st = cloud_node_state;
            return;
        }
    m_states.append(cloud_node_state);
}

// Goes through the ready workers of the region, gathers the warnings that are due and hands them
// over in one call.
void CloudAppManager::warn_user_if_there_is_low_capacity(const velmoracore::CloudRegionPtr &region)
{
    const NodeList live = get_node_list(region);
    if (!live)
        return;
    // Told on the status line, one notice that opens them all: the check runs whenever the worker list changes,
    // often while the user types into a form, and a box would take the keys.
    QStringList told;
    for (const auto &node : *live) {
        if (!node || !node->ready)
            continue;
        velmoracore::get_logger().debug(QStringLiteral("Checking for low capacity on region: ") + region->name +
                                        QStringLiteral(" cloud worker: ") + node->name);
        CloudNodeState state = get_cloud_node_state(node->instance_id);
        if (state.last_warned_on_low_capacity) {
            // Turns milliseconds into minutes with the fraction kept: 90000 ms is 1.5. A worker
            // warned about too recently is skipped entirely, whatever it was warned about, because
            // its state holds one time for all kinds of warning.
            const double minutes = state.last_warned_on_low_capacity->msecsTo(QDateTime::currentDateTime()) / 60000.0;
            if (minutes < WARN_LOW_CAPACITY_EVERY_X_MIN)
                continue;
        }
        // Records the time at once in the stored state. The interval was tested before this point,
        // so a worker can still get both a disk and a memory warning in the same pass.
        // simplified() turns the line breaks in the texts into single spaces.
        auto warn = [&](const QString &text) {
            state.last_warned_on_low_capacity = QDateTime::currentDateTime();
            update_cloud_node_state(state);
            told << text.simplified();
        };
        const QString name = node->name;
        const bool local = dynamic_cast<const velmoracore::LocalTestCloudNode *>(node.get()) != nullptr;
        // A figure that was not reported gives no warning. Local test workers are exempt from the
        // disk check but not from the two checks after it.
        if (node->disk_free_percentage && *node->disk_free_percentage <= velmoracore::CoreDef::LOW_DISK_WARNING_LEVEL_PERCENTAGE &&
            !local)
            warn(QStringLiteral("Your Cloud Worker ") + name +
                 QStringLiteral(" is running low on disk space. \nPlease free up some space to work with Cloud Worker as expected."));
        if (node->free_mem_percentage && *node->free_mem_percentage <= velmoracore::CoreDef::LOW_MEMORY_WARNING_LEVEL_PERCENTAGE) {
            warn(QStringLiteral("Your Cloud Worker ") + name + QStringLiteral(" is running low on memory (% ") +
                 figure_text(*node->free_mem_percentage) +
                 QStringLiteral(").\n\nPlease consider starting a new Cloud Worker with more capacity or free up memory by "
                                "closing worksheets."));
            // A memory warning ends the checks for this worker, so the warning about free
            // processes, which gives much the same advice, is not added to it.
            continue;
        }
        if (node->free_workers && *node->free_workers < AppDef::WARN_IF_NODE_HAS_LESS_WORKERS_THAN)
            warn(QStringLiteral("Your Cloud Worker ") + name + QStringLiteral(" has ") + QString::number(*node->free_workers) +
                 QStringLiteral(" free processes left and will not be able to perform new work soon.\n\nPlease consider "
                                "starting a new Cloud Worker with more capacity or free up memory by closing worksheets."));
    }
    // Called after each full pass, with an empty list when nothing is low.
    notifier_glbl().show_status_bar_warnings(told);
}

// --- worker images and sizes

void CloudAppManager::refresh_instance_templates(const velmoracore::CloudRegionPtr &region, bool popup)
{
    if (!region)
        return;
    const QString key = region->hash_key();
    // One load per region at a time. A request made while one runs is dropped, along with its
    // popup wish.
    if (m_loading_templates.contains(key))
        return;
    const bool is_public = !velmoracore::core_conf_glbl().development_settings__use_development_ami.value();
    const velmoracore::CloudConfPtr conf = get_default_cloud_conf();
    auto *task = new GetInstanceTemplatesThread(task_owner(), region, conf ? conf->cloud_auth : nullptr, is_public, popup,
                                                std::nullopt, QStringLiteral("Could not load the worker images and sizes"));
    m_loading_templates.insert(key);
    ++m_template_loads_started;
    try {
        thread_manager->start_thread(task, [this](VMRThread *t) { _get_instance_templates_thread_finished(t); });
    } catch (...) {
        // Without this, a task that failed to start would leave the region marked as loading and
        // later requests would be turned away above.
        m_loading_templates.remove(key);
        throw;
    }
}

void CloudAppManager::_get_instance_templates_thread_finished(VMRThread *thread)
{
    auto *task = qobject_cast<GetInstanceTemplatesThread *>(thread);
    if (!task)
        return;
    // The mark goes before the result is looked at, so a failed load can be tried again.
    m_loading_templates.remove(task->region->hash_key());
    if (!task->success()) {
        notifier_glbl().notify_thread_result(task, {.force_status_bar = !task->popup});
        return;
    }
    // An empty result does not overwrite the images already known; the sizes below are treated the
    // same way.
    if (!task->instance_templates.isEmpty())
        set_instance_templates(task->region, task->instance_templates);
    if (!task->instance_types.isEmpty())
        set_instance_types(task->region, task->instance_types);
}

// Null means nothing was stored for the region. The list is const and a later load swaps in a new
// one, so the caller may go on reading it without the lock.
velmoracore::InstanceTemplateList CloudAppManager::get_instance_templates(const velmoracore::CloudRegionPtr &region) const
{
    velmoracore::TimedLockGuard guard(m_templates_lock);
    if (!region)
        return nullptr;
    const auto it = m_templates.find(region->hash_key());
    return it == m_templates.end() ? nullptr : it->second;
}

// Follows the same rules as get_instance_templates(), under its own lock.
velmoracore::CloudInstanceTypeDefList CloudAppManager::get_instance_types(const velmoracore::CloudRegionPtr &region) const
{
    velmoracore::TimedLockGuard guard(m_types_lock);
    if (!region)
        return nullptr;
    const auto it = m_types.find(region->hash_key());
    return it == m_types.end() ? nullptr : it->second;
}

void CloudAppManager::set_instance_templates(const velmoracore::CloudRegionPtr &region,
                                             const QList<velmoracore::InstanceTemplate> &instance_templates)
{
    require_region(region);
    // The copy is made before the lock is taken, which leaves only a pointer to move while holding
    // it.
    auto list = std::make_shared<const QList<velmoracore::InstanceTemplate>>(instance_templates);
    velmoracore::TimedLockGuard guard(m_templates_lock);
    m_templates[region->hash_key()] = std::move(list);
}

void CloudAppManager::set_instance_types(const velmoracore::CloudRegionPtr &region,
                                         const QList<velmoracore::CloudInstanceTypeDef> &instance_types)
{
    require_region(region);
    auto list = std::make_shared<const QList<velmoracore::CloudInstanceTypeDef>>(instance_types);
    velmoracore::TimedLockGuard guard(m_types_lock);
    m_types[region->hash_key()] = std::move(list);
}

// Treats a list never loaded and an empty one alike. The load it starts has popup set, unlike
// those scheduled by on_regions_changed().
void CloudAppManager::_refresh_instance_templates_if_needed(const velmoracore::CloudRegionPtr &region)
{
    const auto t = get_instance_templates(region);
    if (!t || t->isEmpty())
        refresh_instance_templates(region, true);
}

// The default is simply the first image in the list; there is none when nothing is loaded.
std::optional<velmoracore::InstanceTemplate> CloudAppManager::_get_default_instance_template(const velmoracore::CloudRegionPtr &region) const
{
    const auto t = get_instance_templates(region);
    if (t && !t->isEmpty())
        return t->first();
    return std::nullopt;
}

// The default is the first size flagged as such. If none carries the flag the result is empty,
// with no fallback to the first size.
std::optional<velmoracore::CloudInstanceTypeDef> CloudAppManager::_get_default_instance_type(const velmoracore::CloudRegionPtr &region) const
{
    if (const auto t = get_instance_types(region))
        for (const auto &d : *t)
            if (d.default_)
                return d;
    return std::nullopt;
}

// Starts a fetch of the region's workers, or notes that another must follow if one is already
// running. _on_refresh_nodes_finished() picks up the result and starts what was noted.
void CloudAppManager::refresh_nodes_async(const velmoracore::CloudRegionPtr &region, std::optional<int> auto_refresh_seconds,
                                          int initial_sleep, bool pop_up_error)
{
    // The observer hears of each request, including those that are refused or merged below.
    if (refresh_requested_observer)
        refresh_requested_observer(region, auto_refresh_seconds, initial_sleep);
    std::optional<QDateTime> until;
    // Fixed as a point in time at the request: 120 seconds asked for at 10:00:00 gives 10:02:00,
    // and time spent waiting for keys or on the fetch itself counts towards it.
    if (auto_refresh_seconds)
        until = QDateTime::currentDateTime().addSecs(*auto_refresh_seconds);
    if (!region) {
        velmoracore::get_logger().warning(QStringLiteral("Region is None. Can not start RefreshNodesThread"));
        return;
    }
    // Captures by value because, for an AWS region, this may run after the method has returned.
    const auto start = [this, region, until, initial_sleep, pop_up_error](const velmoracore::CloudConfPtr &conf) {
        if (region->is_aws() && (!conf || !conf->cloud_auth)) {
            // Without an AWS user there are no keys to list the region's workers with.
            velmoracore::get_logger().warning(
                QStringLiteral("No default AWS user configuration: the Cloud Workers of region %1 are not refreshed")
                    .arg(region->name));
            return;
        }
        FetchState &st = m_fetches[region->hash_key()];
        // Requests made during a fetch merge into one: five of them still lead to a single further
        // fetch. Their sleep and auto-refresh time are not kept.
        if (st.running) {
            // One further fetch follows the running one.
            st.again = true;
            // One request that wanted a popup is enough for the further fetch to have it.
            st.again_pop_up = st.again_pop_up || pop_up_error;
            return;
        }
        // Made before the region counts as fetching: a refused construction leaves nothing behind.
        auto *task = new RefreshNodesThread(task_owner(), region, conf ? conf->cloud_auth : nullptr,
                                            conf ? conf->user_name : QString(), until, initial_sleep, pop_up_error,
                                            std::nullopt, QStringLiteral("Could not refresh Cloud Workers"));
        st.running = true;
        ++m_refresh_tasks_started;
        try {
            thread_manager->start_thread(task, [this](VMRThread *t) { _on_refresh_nodes_finished(t); });
        } catch (...) {
            // Otherwise the region would count as fetching with no task to end it, and later
            // requests would only be noted.
            st.running = false;
            throw;
        }
    };
    // An AWS region's keys come from what this run knows or from a task, never from a wait here.
    if (region->is_aws())
        with_default_cloud_conf(start);
    else
        start(get_default_cloud_conf());
}

// Ends a fetch in a fixed order: clear the region's fetch record, report the result, compare the
// workers, then start a further fetch if one is due.
void CloudAppManager::_on_refresh_nodes_finished(VMRThread *thread)
{
    auto *task = qobject_cast<RefreshNodesThread *>(thread);
    if (!task)
        return;
    const velmoracore::CloudRegionPtr region = task->region;
    // The fetch is over: a request from here on (a login dialog's event loop included)
    // starts its own.
    FetchState st = m_fetches[region->hash_key()];
    // The local copy keeps the notes made during the fetch, while the erased entry lets a new
    // request start a task right away.
    m_fetches.erase(region->hash_key());
    // A failure while reporting is logged here, so that the comparison and the further fetch below
    // still take place.
    try {
        if (task->op_result.success) {
            notifier_glbl().notify_thread_result(task);
            if (task->auto_refresh_until && *task->auto_refresh_until > QDateTime::currentDateTime()) {
                // While the auto-refresh time has not passed, one more fetch follows with the same
                // sleep, or 10 if that was 0. It is started without an auto-refresh time, so it
                // does not lead to another timed one.
                st.follow_up_sleep = task->initial_sleep ? task->initial_sleep : 10;
            }
        } else if (task->op_result.is_unauthorized && region->is_k8s()) {
            // A login dialog already open for the region answers this one too.
            if (!is_k8s_login_open(region))
                request_k8s_login(region);
        } else {
            notifier_glbl().notify_thread_result(task, {.force_status_bar = !task->pop_up_error});
        }
    } catch (...) {
        velmoracore::get_logger().error(QStringLiteral("Could not handle refresh nodes finished event\n") +
                                        velmoracore::Err::get_err_traceback(std::current_exception()));
    }
    // Runs after failed fetches too, comparing whatever the live list holds by now.
    on_cloud_nodes_changed(region);
    // The timed fetch comes first and also answers requests noted meanwhile, so the two are not
    // both started.
    if (st.follow_up_sleep >= 0)
        refresh_nodes_async(region, std::nullopt, st.follow_up_sleep, true);
    else if (st.again)
        refresh_nodes_async(region, std::nullopt, 0, st.again_pop_up);
}

// Sets up two timers, one that refreshes all regions and one for the regions known to have
// workers.
void CloudAppManager::start_auto_refresh()
{
    // The first timer doubles as the sign that this has already run; a second call changes
    // nothing.
    if (m_all_regions_timer) {
        velmoracore::get_logger().error(QStringLiteral("start_auto_refresh called twice. Exiting"));
        return;
    }
    m_all_regions_timer = std::make_unique<QTimer>();
    m_all_regions_timer->setInterval(ALL_REGIONS_AUTO_REFRESH_NODES_MSEC);
    QObject::connect(m_all_regions_timer.get(), &QTimer::timeout, events.get(),
                     [this] { _on_start_all_regions_refreshing_nodes(); });
    m_all_regions_timer->start();
    m_active_regions_timer = std::make_unique<QTimer>();
    m_active_regions_timer->setInterval(ACTIVE_REGIONS_AUTO_REFRESH_NODES_FOR_MSEC);
    // As above, the events object is the context, so the callbacks end with it.
    QObject::connect(m_active_regions_timer.get(), &QTimer::timeout, events.get(),
                     [this] { _on_start_active_regions_refreshing_nodes(); });
    m_active_regions_timer->start();
}

void CloudAppManager::_on_start_all_regions_refreshing_nodes()
{
    velmoracore::get_logger().info(QStringLiteral("Refreshing all regions at : ") + log_time_text());
    // Loops over a copy of the list, so a change of regions during the pass does not disturb it.
    for (const auto &region : get_region_list()) {
        // One region failing never ends the pass.
        try {
            velmoracore::get_logger().info(QStringLiteral("Refreshing region: ") + region->name);
            // No popup, since nobody asked for this refresh; the same holds for the active regions
            // below.
            refresh_nodes_async(region, std::nullopt, 0, false);
        } catch (const std::exception &e) {
            velmoracore::get_logger().warning(QStringLiteral("Could not refresh region %1: %2").arg(region->name, QString::fromUtf8(e.what())));
        }
    }
}

void CloudAppManager::_on_start_active_regions_refreshing_nodes()
{
    auto &logger = velmoracore::get_logger();
    logger.debug(QStringLiteral("Refreshing active regions at : ") + log_time_text());
    for (const auto &region : get_region_list()) {
        try {
            const auto cached = _get_cached_nodes(region);
            // A region is active if its last snapshot holds a worker. One whose first worker has
            // just appeared is found by the pass over all regions and joins this one afterwards.
            if (cached && !cached->isEmpty()) {
                logger.debug(QStringLiteral("Refreshing active region: ") + region->name);
                refresh_nodes_async(region, std::nullopt, 0, false);
            } else {
                logger.debug(QStringLiteral("No need to refresh region. There is no existing node. Region : ") + region->name);
            }
        } catch (const std::exception &e) {
            velmoracore::get_logger().warning(QStringLiteral("Could not refresh region %1: %2").arg(region->name, QString::fromUtf8(e.what())));
        }
    }
}

velmoracore::CloudNodePtr CloudAppManager::find_node_by_instance_id(const QString &instance_id,
                                                                    const velmoracore::CloudRegionPtr &region) const
{
    require_region(region);
    return velmoracore::cloud_manager_glbl().find_node_by_instance_id(instance_id, region);
}

// Looks for the up-to-date record of a worker: the live one in its region, then the local worker
// if the uuid matches, and last the record passed in. The result is therefore null only for a null
// argument.
velmoracore::CloudNodePtr CloudAppManager::current_node_record(const velmoracore::CloudNodePtr &node) const
{
    if (!node)
        return nullptr;
    if (node->region)
        if (velmoracore::CloudNodePtr live = find_node_by_instance_id(node->instance_id, node->region))
            return live;
    const velmoracore::CloudNodePtr local = velmoracore::cloud_manager_glbl().local_node();
    if (local && local->uuid == node->uuid)
        return local;
    return node;
}

namespace {

// A Yes opens the settings and nothing more; the answer is not passed back. Without a signals
// object the Yes has no effect.
void ask_to_go_online(QObject *parent, const QString &msg, const QString &pixmap)
{
    MsgBox alerts(box_parent(parent));
    const auto reply = alerts.question(msg, {.title = QStringLiteral("Online"),
                                             .buttons = QMessageBox::Yes | QMessageBox::No,
                                             .default_button = QMessageBox::Yes,
                                             .custom_pixmap_resource = pixmap});
    if (reply == QMessageBox::Yes && runtime_snapshot_glbl().signals)
        runtime_snapshot_glbl().signals->on_settings();
}

} // namespace


// Returns false even if the user agrees to go online, because the settings have only been opened.
// The caller must give up its operation, to be started again later.
bool CloudAppManager::verify_wn_is_active()
{
    if (wn_active())
        return true;
    ask_to_go_online(parent, QStringLiteral("You need to be online for this operation.\n\nWould you like to go online?"),
                     QStringLiteral(":/rc/img/toolbar/cloud.png"));
    return false;
}

bool CloudAppManager::verify_k8s_is_active()
{
    if (k8s_active())
        return true;
    // Two cases lead here: online without an AI service, where one is offered, and offline, where
    // the question is the same as in verify_wn_is_active().
    if (wn_active())
        ask_to_go_online(parent,
                         QStringLiteral("You need an online AI service for this operation.\n\nWould you like to use "
                                        "Velmora AI Cloud with AI services?"),
                         QStringLiteral(":/rc/img/logos/open_ai_logo.png"));
    else
        ask_to_go_online(parent, QStringLiteral("You need to be online for this operation.\n\nWould you like to go online?"),
                         QStringLiteral(":/rc/img/toolbar/cloud.png"));
    return false;
}

// Throws instead of creating the manager, so create_singleton() has to come first.
CloudAppManager &CloudAppManagerFactory::get_singleton()
{
    if (!g_manager)
        throw velmoracore::InternalError(QStringLiteral("Cloud App manager is None"));
    return *g_manager;
}

// A later call returns the existing manager and ignores the parent it is given.
CloudAppManager &CloudAppManagerFactory::create_singleton(QObject *parent)
{
    if (!g_manager)
        g_manager = std::make_unique<CloudAppManager>(parent);
    return *g_manager;
}

// References handed out earlier are invalid from here on, and get_singleton() throws until a new
// manager is created. Calling it with no manager does nothing.
void CloudAppManagerFactory::destroy_singleton() { g_manager.reset(); }

} // namespace velmora
