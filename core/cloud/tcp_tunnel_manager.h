#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmoracore {

// One open TCP tunnel from a local port to a service on a Cloud Worker.
struct TCPTunnel {
    QString instance_id;   // the Cloud Worker's instance id
    QString service_name;  // e.g. "jupyter_lab", "mlflow"
    int local_port = 0;
    QString remote_host;
    int remote_port = 0;
    // Closes the tunnel; called once, by the manager, without its lock held.
    std::function<void()> close;
};

// Keeps the application's TCP tunnels to Cloud Worker services and closes them, all at
// shutdown or one worker's before that worker stops. Safe from any thread: worker tasks
// close their worker's tunnels from their own threads.
class TCPTunnelManager {
public:
    explicit TCPTunnelManager(bool is_dark_mode);
    ~TCPTunnelManager();
    TCPTunnelManager(const TCPTunnelManager &) = delete;
    TCPTunnelManager &operator=(const TCPTunnelManager &) = delete;

    // The dark-mode flag given at construction (for the windows tunnels may open).
    bool is_dark_mode() const { return m_is_dark_mode; }

    void add_tunnel(TCPTunnel tunnel);
    // A copy of the open tunnels, without their closers.
    QList<TCPTunnel> tunnels() const;

    // Closes every tunnel, or only those of one Cloud Worker. Returns how many were closed.
    // A closer that fails is logged and the others are still closed.
    int disconnect_all_tcp_tunnels(const std::optional<QString> &instance_id = std::nullopt);

    // The known services (display name, local port) whose tunnels a worker may need.
    struct KnownService {
        QString name;
        int local_port = 0;
    };
    static QList<KnownService> &known_services();
    // The names of the known services whose local port is taken (it cannot be bound on
    // loopback), in list order.
    static QStringList get_used_port_service_names();

private:
    const bool m_is_dark_mode;
    mutable QMutex m_mutex;
    QList<TCPTunnel> m_tunnels;
};

} // namespace velmoracore
