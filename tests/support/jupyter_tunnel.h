#pragma once

#include "app/runtime_snapshot/app_state.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/tcp_tunnel_manager.h"

#include <memory>

namespace velmoratest {

// A worker's Jupyter tunnel as the tunnel manager knows it: a forwarder to a test's own service
// on local_port (the forwarder's own, or one nothing listens on any more), token "t0".
inline void add_jupyter_tunnel(const QString &instance_id, const std::shared_ptr<velmoracore::TcpForwarder> &forwarder,
                               int local_port)
{
    auto &snapshot = velmora::runtime_snapshot_glbl();
    if (!snapshot.tcp_tunnel_manager)
        snapshot.tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
    snapshot.tcp_tunnel_manager->add_tunnel({.instance_id = instance_id,
                                             .service_name = QStringLiteral("jupyter_lab"),
                                             .local_port = local_port,
                                             .close = [forwarder]() { forwarder->close(); },
                                             .options = {{QStringLiteral("token"), QStringLiteral("t0")}}});
}

} // namespace velmoratest
