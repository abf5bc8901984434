#include "core/net/k8s_console_client.h"

#include "core/cloud/instance_files_manager.h"

#include <QJsonObject>
#include <QUuid>

namespace velmoracore {

// Wire form of launch_worker:
//   POST <console>/api/v1/workers
//   {"name": "...", "template_id": "...", "instance_type": "...", "startup_script": "..." (when
//    given), "additional_params": "..." (when given), "username": "..." (when given)}
//   200 -> {"worker": {"instance_id": "...", "name": "...", "state": "pending", "ready": false,
//            "dns_address": "...", "port": 443, "version": "..."}}
//   other status -> {"message": "..."} (optional), reported as a failure
std::pair<CloudNodePtr, OPResult> K8sConsoleClient::launch_worker(const CloudRegionPtr &region, const LaunchArgs &args) const
{
    const QString context = QStringLiteral("Could not launch a Cloud Worker through %1").arg(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {nullptr, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    QJsonObject body{{QStringLiteral("name"), args.name},
                     {QStringLiteral("template_id"), args.template_id},
                     {QStringLiteral("instance_type"), args.instance_type}};
    if (args.startup_script)
        body.insert(QStringLiteral("startup_script"), *args.startup_script);
    if (args.additional_params)
        body.insert(QStringLiteral("additional_params"), *args.additional_params);
    if (!args.username.isEmpty())
        body.insert(QStringLiteral("username"), args.username);
    OPResult result;
    const auto o = answer_object(context, call("POST", api_url({QStringLiteral("workers")}), QJsonDocument(body)), result);
    if (!o)
        return {nullptr, result};
    const QJsonObject w = o->value(QLatin1String("worker")).toObject();
    const QString id = w.value(QLatin1String("instance_id")).toString();
    const QString name = w.value(QLatin1String("name")).toString();
    if (id.isEmpty() || name.isEmpty())
        return {nullptr, OPResult::fail(context, QStringLiteral("The answer of %1 names no new Cloud Worker (instance id and name)")
                                                     .arg(m_console_url))};
    const QString dns = w.value(QLatin1String("dns_address")).toString();
    if (!dns.isEmpty() && !InstanceFilesManager::is_host_name_or_ip(dns))
        return {nullptr, OPResult::fail(context, QStringLiteral("The answer of %1 gives the new Cloud Worker an address that is "
                                                                "neither a host name nor an IP address")
                                                     .arg(m_console_url))};
    auto n = std::make_shared<CloudNode>();
    n->region = region;
    n->instance_id = id;
    n->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    n->name = name;
    n->state = node_state_from_text(w.value(QLatin1String("state")).toString(QStringLiteral("pending")));
    n->ready = w.value(QLatin1String("ready")).toBool(false);
    n->dns_address = dns;
    n->port = w.value(QLatin1String("port")).toInt(0);
    n->version = w.value(QLatin1String("version")).toString();
    n->instance_type_def.instance_type = args.instance_type;
    return {n, OPResult::ok(QStringLiteral("Cloud Worker launched"))};
}

// Wire form of the lifecycle requests (action: "start", "reboot", "stop", "restart_service"):
//   POST <console>/api/v1/workers/<instance id>/<action>  {}  ->  200 {} (body ignored)
//   DELETE <console>/api/v1/workers/<instance id>  ->  200 {} (terminate)
//   other status -> {"message": "..."} (optional), reported as a failure
OPResult K8sConsoleClient::change_worker(const QString &instance_id, WorkerAction action) const
{
    QString verb;
    QString segment;
    switch (action) {
    case WorkerAction::Start:
        verb = QStringLiteral("start");
        segment = QStringLiteral("start");
        break;
    case WorkerAction::Reboot:
        verb = QStringLiteral("reboot");
        segment = QStringLiteral("reboot");
        break;
    case WorkerAction::Stop:
        verb = QStringLiteral("stop");
        segment = QStringLiteral("stop");
        break;
    case WorkerAction::RestartService:
        verb = QStringLiteral("reset the service of");
        segment = QStringLiteral("restart_service");
        break;
    case WorkerAction::Terminate:
        verb = QStringLiteral("terminate");
        break;
    }
    const QString context = QStringLiteral("Could not %1 Cloud Worker %2 through %3").arg(verb, instance_id, m_console_url);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return OPResult::fail(context, QStringLiteral("No valid console address is set"));
    QStringList segments{QStringLiteral("workers"), instance_id};
    if (!segment.isEmpty())
        segments << segment;
    // An empty or path-like id gives no URL.
    const QUrl url = api_url(segments);
    if (url.isEmpty())
        return OPResult::fail(context, QStringLiteral("No valid Cloud Worker instance id given"));
    const HttpReply reply = action == WorkerAction::Terminate ? call("DELETE", url) : call("POST", url, QJsonDocument(QJsonObject()));
    return reply.ok() ? OPResult::ok() : failure(context, reply);
}

} // namespace velmoracore
