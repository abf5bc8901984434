#pragma once

#include <QObject>

#include <functional>

namespace velmora {

// The Cloud Worker selector's signal hub: the chosen worker changed, "Start New Worker" and
// "Reload Workers" were chosen. Handlers take nothing; a handler is known again by the id
// its connect returned.
class Exp2WorkerNodeEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;

    QMetaObject::Connection connect_worker_node_changed(const QObject *receiver, Handler handler);
    // Disconnecting a handler that is not connected does nothing.
    void disconnect_worker_node_changed(const QMetaObject::Connection &connection);
    void on_worker_node_changed();

    QMetaObject::Connection connect_launch_new_requested(const QObject *receiver, Handler handler);
    void disconnect_launch_new_requested(const QMetaObject::Connection &connection);
    void on_launch_new_requested();

    QMetaObject::Connection connect_reload_worker_node_requested(const QObject *receiver, Handler handler);
    void disconnect_reload_worker_node_requested(const QMetaObject::Connection &connection);
    void on_reload_worker_node_requested();

Q_SIGNALS:
    void _on_worker_node_changed();
    void _on_launch_new_requested();
    void _on_reload_worker_node_requested();
};

} // namespace velmora
