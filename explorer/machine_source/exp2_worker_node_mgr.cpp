/*
 * Keeps a worker selector filled with its region's workers and turns the selector's requests into
 * launches and refreshes. The constructor only subscribes and fills the header; initialize then
 * loads the list into node_list and binds it to the widget, and each nodes-changed event repeats
 * that load. on_display judges the stored node_list to decide on a launch, so it belongs after
 * initialize.
 */
#include "explorer/machine_source/exp2_worker_node_mgr.h"

#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "forms/machine_source_form/machine_source_form.h"

#include <QLabel>
#include <QPixmap>

namespace velmora {

// The two launch flags read the member region, because the parameter region_ has been moved from
// by then. Members are initialised in declaration order, so region must stay declared before the
// flags. A null region leaves both false.
Exp2WorkerNodeMgr::Exp2WorkerNodeMgr(Exp2WorkerNodeWidget *wn_widget_, velmoracore::CloudRegionPtr region_,
                                     velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                     std::optional<QString> node_uuid_)
    : wn_widget(wn_widget_),
      region(std::move(region_)),
      conn(std::move(conn_)),
      explore2_task(std::move(explore2_task_)),
      node_uuid(std::move(node_uuid_)),
      fleet_control(CloudAppManagerFactory::get_singleton()),
      _auto_launch_node_allowed(region && (region->is_k8s() || region->is_local_container())),
      _dialog_launch_node_allowed(region && region->is_aws()),
      notifier(notifier_glbl()),
      m_widget(wn_widget_)
{
    launch_with_dialog = [this](const velmoracore::CloudRegionPtr &r, const std::optional<QString> &subtitle,
                                const std::optional<QString> &extension_requested) {
        fleet_control.launch_with_dialog(r, subtitle, extension_requested);
    };
    _register_events();
    set_header_icon_desc();
}

Exp2WorkerNodeMgr::~Exp2WorkerNodeMgr()
{
    // The connections capture this manager: none may outlive it. The hubs' owners may
    // already be gone, so the connections are cut directly.
    QObject::disconnect(m_nodes_changed);
    QObject::disconnect(m_launch_new);
    QObject::disconnect(m_reload);
}

void Exp2WorkerNodeMgr::_register_events()
{
    QObject *context = m_widget.data();
    m_nodes_changed = fleet_control.events->connect_cloud_nodes_changed(
        context, [this](const velmoracore::CloudRegionPtr &) { _on_cloud_nodes_changed(); });
    // The worker-list subscription above is kept even without a widget; only the selector's own
    // hub is out of reach then.
    if (!m_widget)
        return;
    m_launch_new = m_widget->events->connect_launch_new_requested(context, [this] { _on_launch_new_requested(); });
    m_reload =
        m_widget->events->connect_reload_worker_node_requested(context, [this] { _on_reload_worker_node_requested(); });
}

void Exp2WorkerNodeMgr::un_register_events()
{
    if (fleet_control.events)
        fleet_control.events->disconnect_cloud_nodes_changed(m_nodes_changed);
    // m_widget becomes null when the widget is destroyed, so the widget's hub is not touched after
    // that.
    if (m_widget) {
        m_widget->events->disconnect_launch_new_requested(m_launch_new);
        m_widget->events->disconnect_reload_worker_node_requested(m_reload);
    }
    // Empty handles are what make a repeated call, and the destructor's disconnects after it,
    // harmless: disconnecting an empty handle has no effect.
    m_nodes_changed = m_launch_new = m_reload = QMetaObject::Connection();
}

void Exp2WorkerNodeMgr::set_header_icon_desc()
{
    if (!wn_widget || !conn)
        return;
    wn_widget->ui->conn_description_label->setText(conn->friendly_desc);
    // Blanks the image label first, so a connection without a configuration or an icon path shows
    // nothing there.
    wn_widget->ui->conn_img_label->setText(QString());
    if (!conn->conn_conf)
        return;
    // The aspect ratio is kept within 32 by 32: a 64 by 32 icon is drawn 32 by 16.
    if (const auto path = velmoracore::VMRConnIcons::get_icon_path(conn->conn_conf->conn_type))
        wn_widget->ui->conn_img_label->setPixmap(
            QPixmap(*path).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void Exp2WorkerNodeMgr::initialize()
{
    // Must come before the load: bind_nodes looks up the constant worker while it fills the list.
    if (node_uuid && !node_uuid->isEmpty())
        wn_widget->set_constant_node(*node_uuid);
    _load_cloud_nodes();
}

bool Exp2WorkerNodeMgr::_is_extension() const
{
    return conn && conn->conn_conf && velmoracore::is_extension(conn->conn_conf->conn_type);
}

std::optional<QString> Exp2WorkerNodeMgr::_extension_name() const
{
    // Outside Kubernetes the result is empty even for an extension connection, and both bind_nodes
    // and _has_active_and_correct_node then accept a worker of any name.
    if (region && region->is_k8s() && _is_extension())
        return velmoracore::extension_name(conn->conn_conf->conn_type);
    return std::nullopt;
}

void Exp2WorkerNodeMgr::_load_cloud_nodes()
{
    const CloudAppManager::NodeList nodes = fleet_control.get_node_list(region);
    // A missing result is stored as an empty list, so node_list is unset only before the first
    // load.
    node_list = nodes ? *nodes : QList<velmoracore::CloudNodePtr>{};
    if (m_widget)
        m_widget->bind_nodes(*node_list, _extension_name());
}

bool Exp2WorkerNodeMgr::_has_active_and_correct_node() const
{
    if (!node_list || node_list->isEmpty())
        return false;
    const std::optional<QString> extension = _extension_name();
    for (const velmoracore::CloudNodePtr &node : *node_list) {
        // A worker that is still starting can count here although bind_nodes lists only those with
        // the ready flag, so displaying the page again does not ask for a second one.
        if (!node || !node->is_active())
            continue;
        // Extension names are compared without regard to case on both sides.
        if (!extension || node->name.toLower().contains(extension->toLower()))
            return true;
    }
    return false;
}

bool Exp2WorkerNodeMgr::_requires_auto_launch() const
{
    return _auto_launch_node_allowed && !_has_active_and_correct_node();
}

bool Exp2WorkerNodeMgr::_requires_dialog_launch() const
{
    return _dialog_launch_node_allowed && !_has_active_and_correct_node();
}

void Exp2WorkerNodeMgr::on_display() { _launch_new_if_needed(); }

void Exp2WorkerNodeMgr::_launch_new_if_needed()
{
    // An unset node_list counts as having no worker, so without a prior load this would go on to
    // launch.
    if (!_requires_auto_launch())
        return;
    // The LOCAL_FILE fallback only supplies a name for the subtitle: without a configuration
    // _is_extension is false, so it never becomes a requested extension.
    const velmoracore::VMRConn conn_type = conn && conn->conn_conf ? conn->conn_conf->conn_type : velmoracore::VMRConn::LOCAL_FILE;
    const QString name = velmoracore::VMRConnNames::get_name(conn_type);
    _load_cloud_nodes();
    std::optional<QString> subtitle;
    std::optional<QString> extension_requested;
    if (_is_extension()) {
        subtitle = QStringLiteral("You need to be online with ") + name + QStringLiteral(" capability to connect");
        // Taken from the connection type and not from _extension_name, which is empty outside
        // Kubernetes; a local-container region therefore gets the extension request too.
        extension_requested = velmoracore::extension_name(conn_type);
    } else {
        subtitle = QStringLiteral("You need to be online to connect to ") + name;
    }
    launch_with_dialog(region, subtitle, extension_requested);
}

// A launch the user asks for skips the check for an existing worker and names no extension.
void Exp2WorkerNodeMgr::_on_launch_new_requested() { launch_with_dialog(region, std::nullopt, std::nullopt); }

void Exp2WorkerNodeMgr::_on_reload_worker_node_requested()
{
    // The selector is not rebound here; that happens when a nodes-changed event reaches
    // _on_cloud_nodes_changed.
    fleet_control.refresh_nodes_async(region);
    notifier.show_status_bar(QStringLiteral("Reloading current Cloud Workers, please wait a few seconds and select the "
                                            "new Active Cloud Worker."));
}

void Exp2WorkerNodeMgr::_on_cloud_nodes_changed() { _load_cloud_nodes(); }

void Exp2WorkerNodeMgr::_start_refresh_nodes_thread() { fleet_control.refresh_nodes_async(region); }

velmoracore::CloudNodePtr Exp2WorkerNodeMgr::get_current_node() const
{
    return m_widget ? m_widget->get_current_node() : nullptr;
}

} // namespace velmora
