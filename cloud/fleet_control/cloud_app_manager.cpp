#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"

#include <memory>

namespace velmora {

namespace {
std::unique_ptr<CloudAppManager> g_manager;

bool same_region(const velmoracore::CloudRegionPtr &a, const velmoracore::CloudRegionPtr &b)
{
    if (a == b)
        return true;
    return a && b && typeid(*a) == typeid(*b) && a->name == b->name;
}
} // namespace

CloudAppManager::CloudAppManager(QObject *parent_) : parent(parent_)
{
    // The local region and its one worker; the other regions come with the inventory.
    auto &local = velmoracore::cloud_manager_glbl();
    m_region_list.append(local.local_region());
    m_node_list.append(local.local_node());
}
CloudAppManager::~CloudAppManager() = default;

velmoracore::CloudNodePtr CloudAppManager::find_node_by_instance_id(const QString &instance_id,
                                                                    const velmoracore::CloudRegionPtr &region) const
{
    velmoracore::TimedLockGuard guard(m_mutex);
    for (const auto &node : m_node_list) {
        if (node && node->instance_id == instance_id && same_region(node->region, region))
            return node;
    }
    return nullptr;
}

QList<velmoracore::CloudRegionPtr> CloudAppManager::cloud_region_list() const
{
    velmoracore::TimedLockGuard guard(m_mutex);
    return m_region_list;
}

void CloudAppManager::clean_up_workers_for_all_regions()
{
    for (const auto &region : cloud_region_list()) {
        velmoracore::get_logger().debug(QStringLiteral("Cleaning up Cloud Workers of region ") +
                                        (region ? region->name : QString()));
        // The local region's worker is a process this application started.
        if (std::dynamic_pointer_cast<velmoracore::LocalContainerRegion>(region))
            velmoracore::cloud_manager_glbl().clean_up_workers_for_all_regions();
    }
}

void CloudAppManager::set_region_list(const QList<velmoracore::CloudRegionPtr> &region_list)
{
    velmoracore::TimedLockGuard guard(m_mutex);
    m_region_list = region_list;
}

bool CloudAppManager::k8s_active() const
{
    for (const auto &region : cloud_region_list())
        if (dynamic_cast<const velmoracore::K8sRegion *>(region.get()))
            return true;
    return false;
}

namespace {

QWidget *box_parent(QObject *parent)
{
    return qobject_cast<QWidget *>(parent);
}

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

void CloudAppManager::refresh_node_system_stat(const velmoracore::CloudNodePtr &node)
{
    velmoracore::get_logger().debug(QStringLiteral("Refreshing the figures of Cloud Worker ") + (node ? node->name : QString()) +
                                    QStringLiteral(" waits for the Cloud Worker client"));
}

void CloudAppManager::set_node_list(const QList<velmoracore::CloudNodePtr> &node_list)
{
    velmoracore::TimedLockGuard guard(m_mutex);
    m_node_list = node_list;
}

QList<velmoracore::CloudNodePtr> CloudAppManager::node_list() const
{
    velmoracore::TimedLockGuard guard(m_mutex);
    return m_node_list;
}

CloudAppManager &CloudAppManagerFactory::get_singleton()
{
    if (!g_manager)
        throw velmoracore::InternalError(QStringLiteral("Cloud App manager is None"));
    return *g_manager;
}

CloudAppManager &CloudAppManagerFactory::create_singleton(QObject *parent)
{
    if (!g_manager)
        g_manager = std::make_unique<CloudAppManager>(parent);
    return *g_manager;
}

void CloudAppManagerFactory::destroy_singleton() { g_manager.reset(); }

} // namespace velmora
