#include "explorer/source_link_core/exp2_conn_mgr_events.h"

#include "explorer/source_link_core/exp2_conn_mgr.h"

namespace velmora {

Exp2ConnMgrEvents::Exp2ConnMgrEvents() : QObject(nullptr) {}

void Exp2ConnMgrEvents::connect_connection_ok(Handler handler)
{
    connect(this, &Exp2ConnMgrEvents::_on_connection_ok, this, std::move(handler));
}

void Exp2ConnMgrEvents::on_connection_ok(Exp2ConnMgr *conn_mgr) { Q_EMIT _on_connection_ok(conn_mgr); }

void Exp2ConnMgrEvents::connect_connection_cancel(Handler handler)
{
    connect(this, &Exp2ConnMgrEvents::_on_connection_cancel, this, std::move(handler));
}

void Exp2ConnMgrEvents::on_connection_cancel(Exp2ConnMgr *conn_mgr) { Q_EMIT _on_connection_cancel(conn_mgr); }

} // namespace velmora
