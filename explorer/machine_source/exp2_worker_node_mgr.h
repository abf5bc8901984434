#pragma once

#include "core/base/records_fwd.h"
#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace velmora {

class CloudAppManager;
class Exp2WorkerNodeWidget;
class Notifier;

// The logic behind a page's Cloud Worker selector: its header, the region's workers (bound
// again on every worker-list change), the "Start New Worker" and "Reload Workers" requests,
// and, in a Kubernetes or local-container region without a suitable worker, the launch
// started by itself when the page is displayed.
class Exp2WorkerNodeMgr {
public:
    using Launcher = std::function<void(const velmoracore::CloudRegionPtr &region, const std::optional<QString> &subtitle,
                                        const std::optional<QString> &extension_requested)>;

    // Throws like CloudAppManagerFactory::get_singleton before the Cloud Worker manager exists.
    Exp2WorkerNodeMgr(Exp2WorkerNodeWidget *wn_widget, velmoracore::CloudRegionPtr region,
                      velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                      std::optional<QString> node_uuid = std::nullopt);
    ~Exp2WorkerNodeMgr();
    Exp2WorkerNodeMgr(const Exp2WorkerNodeMgr &) = delete;
    Exp2WorkerNodeMgr &operator=(const Exp2WorkerNodeMgr &) = delete;

    Exp2WorkerNodeWidget *wn_widget;
    velmoracore::CloudRegionPtr region;
    velmoracore::DefinedConnectionPtr conn;
    Explore2TaskPtr explore2_task;
    std::optional<QString> node_uuid;
    CloudAppManager &fleet_control;
    bool _auto_launch_node_allowed = false;
    bool _dialog_launch_node_allowed = false;
    std::optional<QList<velmoracore::CloudNodePtr>> node_list;
    Notifier &notifier;
    // Opens the launch flow: the Cloud Worker manager's launch_with_dialog (tests watch it).
    Launcher launch_with_dialog;

    void initialize();
    // Launches a worker when the region allows it and holds no suitable one.
    void on_display();
    velmoracore::CloudNodePtr get_current_node() const;
    // Stops listening to the three signals; a second call does nothing.
    void un_register_events();
    void set_header_icon_desc();

    // A worker that is running, ready or starting and, for an extension connection in a
    // Kubernetes region, carries the extension in its name.
    bool _has_active_and_correct_node() const;
    bool _requires_auto_launch() const;
    bool _requires_dialog_launch() const;

    void _on_cloud_nodes_changed();
    void _on_launch_new_requested();
    void _on_reload_worker_node_requested();
    void _start_refresh_nodes_thread();

private:
    void _register_events();
    void _load_cloud_nodes();
    void _launch_new_if_needed();
    // The extension the page's connection needs, for a Kubernetes region only.
    std::optional<QString> _extension_name() const;
    bool _is_extension() const;

    QPointer<Exp2WorkerNodeWidget> m_widget;
    QMetaObject::Connection m_nodes_changed;
    QMetaObject::Connection m_launch_new;
    QMetaObject::Connection m_reload;
};

} // namespace velmora
