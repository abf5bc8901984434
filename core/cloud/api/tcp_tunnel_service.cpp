// Getting or starting a known service on a Cloud Worker, with a loopback tunnel to it.
#include "core/cloud/tcp_tunnel_manager.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/api/wire.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/net/k8s_console_client.h"

#include <QDeadlineTimer>
#include <QHostAddress>

#include <map>
#include <mutex>

namespace velmoracore {

namespace {

// One lock per worker and service: two tabs never start the same service twice, and a start
// that hangs on one worker holds no other worker's tab.
std::shared_ptr<std::timed_mutex> start_lock_of(const QString &instance_id, const QString &svc_name)
{
    static std::mutex guard;
    static std::map<std::pair<QString, QString>, std::shared_ptr<std::timed_mutex>> locks;
    std::lock_guard<std::mutex> lock(guard);
    auto &m = locks[{instance_id, svc_name}];
    if (!m)
        m = std::make_shared<std::timed_mutex>();
    return m;
}

int msecs_left(const QDeadlineTimer &deadline) { return int(std::max<qint64>(1, deadline.remainingTime())); }

} // namespace

TCPTunnelManager::ServiceTunnel TCPTunnelManager::get_or_start_known_service(const QString &svc_name,
                                                                            const CloudNodePtr &node,
                                                                            bool auto_start_after_failure,
                                                                            bool singleton_service_per_node,
                                                                            const QStringList &additional_start_args)
{
    if (!node)
        throw ValueError(QStringLiteral("No Cloud Worker given for the service ") + svc_name);
    const QDeadlineTimer deadline(SERVICE_WAIT_LIMIT_MSECS);
    const auto start_mutex = start_lock_of(node->instance_id, svc_name);
    std::unique_lock<std::timed_mutex> start_lock(*start_mutex, std::defer_lock);
    if (!start_lock.try_lock_for(std::chrono::milliseconds(msecs_left(deadline))))
        throw TimeoutError(QStringLiteral("%1 did not start on the Cloud Worker %2 within %3 seconds")
                               .arg(svc_name, node->name)
                               .arg(SERVICE_WAIT_LIMIT_MSECS / 1000));
    if (singleton_service_per_node) {
        for (const TCPTunnel &t : tunnels())
            if (t.instance_id == node->instance_id && t.service_name == svc_name)
                return {t.local_port, t.options};
    }
    if (node->is_k8s()) {
        // The console knows where a Kubernetes worker's service listens, and starts it.
        const auto region = std::dynamic_pointer_cast<K8sRegion>(node->region);
        if (!region)
            throw ValueError(QStringLiteral("The Cloud Worker %1 has no Kubernetes region").arg(node->name));
        const auto [svc, found] = K8sConsoleClient(*region).get_worker_service(node->instance_id, svc_name);
        if (!found.success)
            throw ConnectionError(found.msg.value_or(QStringLiteral("The console did not open ") + svc_name) +
                                  (found.details ? QStringLiteral("\n") + *found.details : QString()));
        QVariantMap options;
        if (!svc.token.isEmpty())
            options.insert(QStringLiteral("token"), svc.token);
        // The service's token travels in the tunnel: plain TCP only to this machine.
        const QHostAddress at(svc.host);
        const bool loopback = svc.host == QLatin1String("localhost") || (!at.isNull() && at.isLoopback());
        auto forwarder = std::make_shared<TcpForwarder>(svc.host, svc.port, !loopback);
        const int local_port = forwarder->local_port();
        add_tunnel({.instance_id = node->instance_id,
                    .service_name = svc_name,
                    .local_port = local_port,
                    .remote_host = svc.host,
                    .remote_port = svc.port,
                    .close = [forwarder]() { forwarder->close(); },
                    .options = options});
        return {local_port, options};
    }

    GetKnownServiceRequest req;
    req.svc_name = svc_name;
    req.auto_start_after_failure = auto_start_after_failure;
    // The database text may hold a password: it travels as its own field, for the environment.
    for (qsizetype i = 0; i < additional_start_args.size(); ++i) {
        if (additional_start_args[i] == QLatin1String("--backend-store-uri") && i + 1 < additional_start_args.size())
            req.backend_store_uri = additional_start_args[++i];
        else
            req.start_args.append(additional_start_args[i]);
    }
    auto client = std::make_shared<WebsClient>(node);
    client->connect_(std::min(SERVICE_CONNECT_LIMIT_MSECS, msecs_left(deadline)));
    APIResponsePtr resp;
    try {
        // The worker's words that it still starts the service do not stretch the wait.
        resp = api_manager_glbl().get_response(client, req, SERVICE_START_LIMIT_MSECS, {},
                                               std::min(SERVICE_START_LIMIT_MSECS, msecs_left(deadline)));
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    const auto *known = dynamic_cast<const GetKnownServiceResponse *>(resp.get());
    if (!resp->op_result.success || !known)
        throw ConnectionError(resp->op_result.msg.value_or(QStringLiteral("The Cloud Worker did not start ") + svc_name));

    // The service listens on the worker's loopback: its bytes travel in the worker's own
    // authenticated connection (TLS where the worker has it), never to the service's port.
    auto forwarder = std::make_shared<TcpForwarder>(
        worker_upgrade_road(*node, QByteArray(wire::SERVICE_PATH) + svc_name.toUtf8(), wire::SERVICE_PROTOCOL));
    const int local_port = forwarder->local_port();
    add_tunnel({.instance_id = node->instance_id,
                .service_name = svc_name,
                .local_port = local_port,
                .remote_host = node->dns_address,
                .remote_port = known->port,
                .close = [forwarder]() { forwarder->close(); },
                .options = known->options});
    return {local_port, known->options};
}

} // namespace velmoracore
