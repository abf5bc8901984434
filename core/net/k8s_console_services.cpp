// The console's known-service request for a Kubernetes Cloud Worker.
//
// Wire form of get_worker_service:
//   GET <console>/api/v1/workers/<instance id>/services/<service name>
//   200 -> {"host": "<host name or IP address>", "port": <1-65535>, "token": "..." (optional)}
//   other status -> {"message": "..."} (optional), reported as a failure
#include "core/net/k8s_console_client.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QRegularExpression>

namespace velmoracore {

std::pair<K8sWorkerService, OPResult> K8sConsoleClient::get_worker_service(const QString &instance_id,
                                                                           const QString &svc_name) const
{
    const QString context = QStringLiteral("Could not open the service %1 of the Cloud Worker %2").arg(svc_name, instance_id);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    OPResult result;
    const auto o = answer_object(
        context, call("GET", api_url({QStringLiteral("workers"), instance_id, QStringLiteral("services"), svc_name})), result);
    if (!o)
        return {{}, result};
    K8sWorkerService svc;
    svc.host = o->value(QLatin1String("host")).toString().trimmed();
    svc.port = o->value(QLatin1String("port")).toInt(0);
    svc.token = o->value(QLatin1String("token")).toString();
    // The tunnel connects where the console says: a plain host name or address only.
    static const QRegularExpression host_name(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"));
    const bool host_ok = !QHostAddress(svc.host).isNull() || host_name.match(svc.host).hasMatch();
    if (!host_ok || svc.port < 1 || svc.port > 65535)
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 lacks a usable address for the service").arg(m_console_url))};
    return {svc, OPResult::ok()};
}

} // namespace velmoracore
