/*
 * Puts connect, disconnect and emit methods around plain Qt signals that carry no data, so
 * listeners keep a connection handle and ask the sender for details. The selector widget emits
 * through the on_ methods; its manager subscribes and later disconnects with the stored handles.
 */
#include "explorer/machine_source/exp2_worker_node_events.h"

namespace velmora {

QMetaObject::Connection Exp2WorkerNodeEvents::connect_worker_node_changed(const QObject *receiver, Handler handler)
{
    // The receiver is the connection's context: Qt drops the connection when it is destroyed. With
    // a null receiver the hub takes that role, so whatever the handler captures must outlive the
    // hub or be disconnected first.
    return connect(this, &Exp2WorkerNodeEvents::_on_worker_node_changed, receiver ? receiver : this, std::move(handler));
}

void Exp2WorkerNodeEvents::disconnect_worker_node_changed(const QMetaObject::Connection &connection)
{
    disconnect(connection);
}

void Exp2WorkerNodeEvents::on_worker_node_changed() { Q_EMIT _on_worker_node_changed(); }

QMetaObject::Connection Exp2WorkerNodeEvents::connect_launch_new_requested(const QObject *receiver, Handler handler)
{
    return connect(this, &Exp2WorkerNodeEvents::_on_launch_new_requested, receiver ? receiver : this, std::move(handler));
}

void Exp2WorkerNodeEvents::disconnect_launch_new_requested(const QMetaObject::Connection &connection)
{
    disconnect(connection);
}

void Exp2WorkerNodeEvents::on_launch_new_requested() { Q_EMIT _on_launch_new_requested(); }

QMetaObject::Connection Exp2WorkerNodeEvents::connect_reload_worker_node_requested(const QObject *receiver,
                                                                                   Handler handler)
{
    return connect(this, &Exp2WorkerNodeEvents::_on_reload_worker_node_requested, receiver ? receiver : this,
                   std::move(handler));
}

void Exp2WorkerNodeEvents::disconnect_reload_worker_node_requested(const QMetaObject::Connection &connection)
{
    disconnect(connection);
}

void Exp2WorkerNodeEvents::on_reload_worker_node_requested() { Q_EMIT _on_reload_worker_node_requested(); }

} // namespace velmora
