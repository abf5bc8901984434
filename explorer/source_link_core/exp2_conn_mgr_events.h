#pragma once

#include <QObject>

#include <functional>

namespace velmora {

class Exp2ConnMgr;

// A page manager's signal hub: its page announces OK and Cancel through it, always with the
// manager itself. Emitted on the UI thread; handlers run during the emitting call, in the
// order they were connected.
class Exp2ConnMgrEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(Exp2ConnMgr *)>;

    Exp2ConnMgrEvents();

    // Each call adds one more handler; there is no disconnect.
    void connect_connection_ok(Handler handler);
    void on_connection_ok(Exp2ConnMgr *conn_mgr);
    void connect_connection_cancel(Handler handler);
    void on_connection_cancel(Exp2ConnMgr *conn_mgr);

Q_SIGNALS:
    void _on_connection_ok(velmora::Exp2ConnMgr *conn_mgr);
    void _on_connection_cancel(velmora::Exp2ConnMgr *conn_mgr);
};

} // namespace velmora
