// The Kubernetes accounts of the Cloud Worker manager: the account list and its store, the
// start-up refresh from the consoles, the login after a refused token; and the refresh of
// one worker's figures.
#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_jobs/read_k8s_config_list_thread.h"
#include "cloud/fleet_jobs/refresh_k8s_config_thread.h"
#include "cloud/fleet_jobs/refresh_memory_stat_thread.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/cloud/api/webs_client.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"
#include "core/cloud/regions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace velmora {

namespace {
CloudAppManager::K8sLoginDialogFactory &login_dialog_factory()
{
    static CloudAppManager::K8sLoginDialogFactory factory;
    return factory;
}

bool same_contents(const QList<velmoracore::K8sConfig> &a, const QList<velmoracore::K8sConfig> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!a[i].same_content(b[i]))
            return false;
    return true;
}

// The stored accounts' keys, without reading their secrets.
QStringList stored_hash_keys()
{
    QStringList keys;
    for (const auto &c : velmoracore::core_conf_glbl().k8s_config_list.plain_value())
        keys << c.hash_key();
    return keys;
}

bool same_keys(const QList<velmoracore::K8sConfig> &list, const QStringList &keys)
{
    if (list.size() != keys.size())
        return false;
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].hash_key() != keys[i])
            return false;
    return true;
}
} // namespace

void CloudAppManager::_startup_tasks()
{
    // The secret store tells the user once per run, at the first secret saved, when it is
    // missing: a box, since a status-bar line is easily missed. Queued, so that the save that
    // found it out ends first.
    velmoracore::secret_store_glbl().set_unavailable_notice([](const QString &text) {
        if (auto *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [text] { notifier_glbl().popup_warning(text, QStringLiteral("No secret store")); },
                                      Qt::QueuedConnection);
    });
    // Once per Cloud Worker whose connection skips certificate checks (from any thread).
    velmoracore::WebsClient::set_tls_checks_off_notice([](const QString &text, const QString &worker_name) {
        if (auto *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [text, worker_name] { notifier_glbl().show_status_bar_warning(text, worker_name); }, Qt::QueuedConnection);
    });
    // The accounts' secrets may wait on the secret service: a task reads them unless this run
    // knows them already.
    if (!velmoracore::core_conf_glbl().k8s_config_list.known_value())
        _read_k8s_config_list_async();
    if (start_account_refresh_on_construction)
        refresh_k8s_config_async(true);
    start_auto_refresh();
}

bool CloudAppManager::_are_k8s_config_lists_same(const K8sConfigList &a, const K8sConfigList &b)
{
    if (!a || !b)
        return !a && !b;
    if (a->size() != b->size())
        return false;
    for (qsizetype i = 0; i < a->size(); ++i)
        if (a->at(i).hash_key() != b->at(i).hash_key())
            return false;
    return true;
}

QList<velmoracore::K8sConfig> CloudAppManager::get_k8s_config_list()
{
    {
        velmoracore::TimedLockGuard guard(m_k8s_lock);
        if (m_k8s_config_list)
            return *m_k8s_config_list;
    }
    // Read outside the lock: the tokens come from the secret store. The UI thread takes them
    // only as far as this run knows them; a list cached without them would log the accounts
    // out at its next save.
    const bool ui_thread = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    const auto &stored = velmoracore::core_conf_glbl().k8s_config_list;
    const std::optional<QList<velmoracore::K8sConfig>> read = ui_thread ? stored.known_value() : stored.value();
    if (!read) {
        _read_k8s_config_list_async();
        return {};
    }
    return _take_read_k8s_config_list(*read);
}

bool CloudAppManager::k8s_config_list_loaded() const
{
    velmoracore::TimedLockGuard guard(m_k8s_lock);
    return m_k8s_config_list.has_value();
}

QList<velmoracore::K8sConfig> CloudAppManager::_take_read_k8s_config_list(const QList<velmoracore::K8sConfig> &read)
{
    bool loaded = false;
    QList<velmoracore::K8sConfig> out;
    {
        velmoracore::TimedLockGuard guard(m_k8s_lock);
        // A list set meanwhile is newer than the one read.
        if (!m_k8s_config_list) {
            m_k8s_config_list = read;
            loaded = true;
        }
        out = *m_k8s_config_list;
    }
    if (loaded) {
        velmoracore::CloudRegions::set_k8s_configs(out);
        on_k8s_config_changed();
    }
    return out;
}

void CloudAppManager::_read_k8s_config_list_async()
{
    if (m_k8s_config_reading)
        return;
    auto *task = new ReadK8sConfigListThread(task_owner());
    m_k8s_config_reading = true;
    try {
        thread_manager->start_thread(task, [this](VMRThread *t) {
            auto *read = static_cast<ReadK8sConfigListThread *>(t);
            m_k8s_config_reading = false;
            if (!read->success()) {
                velmoracore::get_logger().error(QStringLiteral("Could not read the Kubernetes accounts: ") +
                                                read->op_result.msg.value_or(QString()));
                return;
            }
            // Every secret was answered, or the store failed and keeps whatever is set for
            // this run only: either way nothing stored is lost through this list.
            _take_read_k8s_config_list(read->k8s_config_list);
        });
    } catch (...) {
        m_k8s_config_reading = false;
        throw;
    }
}

void CloudAppManager::set_k8s_config_list(const QList<velmoracore::K8sConfig> &k8s_config_list)
{
    bool keys_same = false;
    {
        velmoracore::TimedLockGuard guard(m_k8s_lock);
        keys_same = _are_k8s_config_lists_same(m_k8s_config_list, k8s_config_list);
    }
    // The same accounts with a new token (a login again, a changed password): stored, not announced.
    if (keys_same) {
        _save_k8s_config_list(k8s_config_list);
        return;
    }
    bool emit_needed = false;
    {
        velmoracore::TimedLockGuard guard(m_k8s_lock);
        if (_are_k8s_config_lists_same(m_k8s_config_list, k8s_config_list))
            return;
        m_k8s_config_list = k8s_config_list;
        emit_needed = true;
    }
    velmoracore::CloudRegions::set_k8s_configs(k8s_config_list);
    // A write error still leaves the list stored and announced.
    struct Announce {
        CloudAppManager *m;
        bool needed;
        ~Announce()
        {
            if (needed)
                m->on_k8s_config_changed();
        }
    } announce{this, emit_needed};
    if (!same_keys(k8s_config_list, stored_hash_keys()))
        velmoracore::core_conf_glbl().k8s_config_list = k8s_config_list;
}

void CloudAppManager::_save_k8s_config_list(const QList<velmoracore::K8sConfig> &k8s_config_list)
{
    bool keys_differ = false;
    {
        velmoracore::TimedLockGuard guard(m_k8s_lock);
        keys_differ = !_are_k8s_config_lists_same(m_k8s_config_list, k8s_config_list);
        if (!keys_differ && same_contents(*m_k8s_config_list, k8s_config_list))
            return;
        m_k8s_config_list = k8s_config_list;
    }
    velmoracore::CloudRegions::set_k8s_configs(k8s_config_list);
    struct Announce {
        CloudAppManager *m;
        bool needed;
        ~Announce()
        {
            if (needed)
                m->on_k8s_config_changed();
        }
    } announce{this, keys_differ};
    // Compared with what this run knows of the stored list: asking the secret service here
    // would wait on it.
    auto &stored = velmoracore::core_conf_glbl().k8s_config_list;
    const auto known = stored.known_value();
    if (!known || !same_contents(*known, k8s_config_list))
        stored = k8s_config_list;
}

void CloudAppManager::on_k8s_config_changed()
{
    velmoracore::get_logger().debug(QStringLiteral("Emitting k8s changed event"));
    events->on_k8s_config_changed();
    QTimer::singleShot(500, events.get(), [this] { refresh_regions(); });
}

bool CloudAppManager::k8s_active() { return !get_k8s_config_list().isEmpty(); }

void CloudAppManager::_add_to_k8s_config(const velmoracore::K8sConfig &k8s_config_to_update,
                                         const velmoracore::K8sConfig &new_k8s_config)
{
    QList<velmoracore::K8sConfig> list = get_k8s_config_list();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].hash_key() == k8s_config_to_update.hash_key()) {
            list[i] = new_k8s_config;
            // The new token must be stored although the account's key is the same.
            _save_k8s_config_list(list);
            return;
        }
    }
}

void CloudAppManager::set_k8s_login_dialog_factory(K8sLoginDialogFactory factory)
{
    login_dialog_factory() = std::move(factory);
}

void CloudAppManager::request_k8s_login(const velmoracore::CloudRegionPtr &region)
{
    auto k8s = std::dynamic_pointer_cast<velmoracore::K8sRegion>(region);
    if (!k8s)
        return;
    const QString key = region->hash_key();
    if (m_login_open.contains(key))
        return;
    const auto &factory = login_dialog_factory();
    if (!factory) {
        notifier_glbl().show_status_bar_warning(
            QStringLiteral("%1 refused the login. Please log in again in the settings.").arg(k8s->k8s_config.host_url));
        return;
    }
    std::unique_ptr<K8sLoginDialog> dialog = factory(qobject_cast<QWidget *>(parent), k8s->k8s_config);
    if (!dialog)
        return;
    m_login_open.insert(key);
    bool accepted = false;
    try {
        accepted = dialog->exec();
    } catch (...) {
        m_login_open.remove(key);
        throw;
    }
    m_login_open.remove(key);
    if (!accepted)
        return;
    const auto new_config = dialog->k8s_config();
    if (!new_config)
        return;
    _add_to_k8s_config(k8s->k8s_config, *new_config);
    // Replaced as a whole under the region's lock: tasks started meanwhile read it through account().
    k8s->replace_account(*new_config);
    refresh_nodes_async(region);
}

void CloudAppManager::refresh_k8s_config_async(bool refresh_nodes_after_completed)
{
    auto *task = new RefreshK8sConfigThread(task_owner(), refresh_nodes_after_completed, false);
    ++m_k8s_refreshes_started;
    thread_manager->start_thread(task, [this](VMRThread *t) { _refresh_k8s_config_async_finished(t); });
}

void CloudAppManager::_refresh_k8s_config_async_finished(VMRThread *thread)
{
    auto *task = qobject_cast<RefreshK8sConfigThread *>(thread);
    if (!task)
        return;
    if (!task->success()) {
        notifier_glbl().notify_thread_result(
            task, {.force_status_bar = !task->popup,
                   .intro_msg = QStringLiteral("Please make sure you are connected to the internet. If the problem persists, "
                                               "please go to settings page and re-configure the service.")});
        return;
    }
    // Some services answered: each one that did not is named in the status bar.
    for (qsizetype i = 0; i < task->region_results.size() && i < task->k8s_config_list.size(); ++i) {
        const auto &r = task->region_results[i];
        if (!r.success)
            notifier_glbl().show_status_bar_warning(
                QStringLiteral("Could not refresh the account of %1: %2")
                    .arg(task->k8s_config_list[i].host_url, r.msg.value_or(QStringLiteral("no answer"))),
                r.details);
    }
    _save_k8s_config_list(task->k8s_config_list);
    if (!task->refresh_nodes_after_completed)
        return;
    int shot_counter = 0;
    for (const auto &region : get_region_list(false)) {
        ++shot_counter;
        const bool popup = task->popup;
        QTimer::singleShot(shot_counter * 250, events.get(), [this, region, popup] {
            try {
                refresh_nodes_async(region, std::nullopt, 0, popup);
            } catch (...) {
                velmoracore::get_logger().error(QStringLiteral("Could not refresh the Cloud Workers of ") + region->name +
                                                QLatin1Char('\n') + velmoracore::Err::get_err_traceback(std::current_exception()));
            }
        });
    }
}

// --- one worker's figures

void CloudAppManager::refresh_node_system_stat(const velmoracore::CloudNodePtr &node)
{
    if (!node)
        throw velmoracore::InternalError(QStringLiteral("refresh_node_system_stat needs a Cloud Worker"));
    velmoracore::get_logger().debug(QStringLiteral("Refreshing the figures of Cloud Worker ") + node->name);
    auto *task = new RefreshMemoryStatThread(task_owner(), node);
    thread_manager->start_thread(task, [this](VMRThread *t) { _refresh_memory_stat_thread_finished(t); });
}

void CloudAppManager::_refresh_memory_stat_thread_finished(VMRThread *thread)
{
    auto *task = qobject_cast<RefreshMemoryStatThread *>(thread);
    if (!task)
        return;
    if (!task->success()) {
        notifier_glbl().notify_thread_result(task, {.force_status_bar = true});
        return;
    }
    on_cloud_nodes_changed(task->node->region);
    if (task->refreshed_node)
        events->on_node_refreshed(task->refreshed_node);
}

} // namespace velmora
