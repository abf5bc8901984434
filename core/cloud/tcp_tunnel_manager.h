#pragma once

#include "core/base/records_fwd.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QVariantMap>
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
    // What the service reported when the tunnel was made ("token" for Jupyter).
    QVariantMap options;

    // The page address of a known service through its tunnel, as a template for
    // fill_placeholders: "{port}" stands for the local port, and the token of a service that
    // needs one is written "{{token}}", so that the port fill leaves "{token}" for the token
    // fill. url_suffix is a path on the service (a Jupyter Lab path, "/lab/tree/x.ipynb").
    static QString generate_ext_svc_url(const QString &svc_name, const CloudNodePtr &node,
                                        const QString &url_suffix = QString(), bool token_auth_required = false);
};

// Fills "{name}" placeholders from values; "{{" and "}}" stand for literal braces. Throws
// KeyError for a placeholder without a value and ValueError for a lone brace.
QString fill_placeholders(const QString &text, const QMap<QString, QString> &values);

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

    // True while an open tunnel listens on this local port.
    bool has_tunnel_on_port(int local_port) const;

    // What get_or_start_known_service reports: the tunnel's local port (none without a tunnel)
    // and the service's options ("token" for Jupyter).
    struct ServiceTunnel {
        std::optional<int> local_port;
        QVariantMap options;
    };
    // The limits of a get-or-start: reaching the worker, then its answer that the service runs
    // (a notebook server's first start may take a minute). A worker that keeps saying it works
    // on the start is waited for no longer than the start's limit.
    static constexpr int SERVICE_CONNECT_LIMIT_MSECS = 30000;
    static constexpr int SERVICE_START_LIMIT_MSECS = 120000;
    // The whole wait of one get-or-start, its wait behind another start of the same service included.
    static constexpr int SERVICE_WAIT_LIMIT_MSECS = SERVICE_CONNECT_LIMIT_MSECS + SERVICE_START_LIMIT_MSECS;

    // Gets the named service ("jupyter_lab", "mlflow") running on the worker, starting it when
    // it is not, and a loopback tunnel to it (one per service and worker with
    // singleton_service_per_node). Waits on the network, at most SERVICE_WAIT_LIMIT_MSECS:
    // task threads only. Throws on failure (TimeoutError past the limit).
    ServiceTunnel get_or_start_known_service(const QString &svc_name, const CloudNodePtr &node,
                                             bool auto_start_after_failure = false,
                                             bool singleton_service_per_node = true,
                                             const QStringList &additional_start_args = {});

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
