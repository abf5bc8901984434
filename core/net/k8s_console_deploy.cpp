// The console's model deployment and workflow service requests.
//
// Wire forms (every request carries the account's bearer token, as the other requests do):
//   GET  <console>/api/v1/model_deployments
//        200 -> {"model_deployments": [{"name": "...", "key": "..."}, ...]}
//   POST <console>/api/v1/models  {"name": "...", "prefix_key": "..."}
//        200 -> {"model_id": "..."}            (a number is read as its text)
//   GET  <console>/api/v1/models/<model id>
//        200 -> {"model_id": "...", "name": "...", "model_prefix": {"prefix": "...", "key": "..."}}
//   POST <console>/api/v1/models/<model id>/versions  {"deployment_key": "..."}
//        200 -> {"id": "...", "version": "...", "model_deployment": "<deployment key>"}
//   POST <console>/api/v1/model_versions/<version id>/publish  {}
//        200 -> {} (a "message" is the result's message)
//   GET  <console>/api/v1/workflow_services
//        200 -> {"workflow_services": [{"name": "..."}, ...]}
//   PUT  <console>/api/v1/workflow_services/<service>/workflows/<key>/files/<path segments...>
//        body: the file's bytes (application/octet-stream)  ->  200
//   POST <console>/api/v1/workflow_services/<service>/workflows/<key>/deploy  {"files": ["a.py", "sub/b.py"]}
//        200 -> {} (a "message" is the result's message)
// Any other status is a failure whose details carry the console's answer (secrets masked).
// Every name is one percent-encoded path segment, so a name or key cannot change the path.
#include "core/net/k8s_console_client.h"

#include "core/net/http_json_call.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velmoracore {

namespace {

const QString NO_CONSOLE = QStringLiteral("No valid console address is set");

QString text_of(const QJsonValue &v)
{
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return v.toString();
}

OPResult said(const HttpReply &reply)
{
    const auto doc = reply.json();
    const QString message = doc && doc->isObject() ? doc->object().value(QLatin1String("message")).toString() : QString();
    return OPResult::ok(message.isEmpty() ? std::nullopt : std::optional<QString>(message));
}

} // namespace

HttpReply K8sConsoleClient::call_raw(const QByteArray &verb, const QUrl &url, const QByteArray &body,
                                     const QByteArray &content_type) const
{
    const bool logged_in = !fixed_access_token && k8s_token_manager && k8s_token_manager->has_refresh_token();
    for (int attempt = 0;; ++attempt) {
        HttpJsonCall::Headers headers;
        if (!content_type.isEmpty())
            headers.append({QByteArrayLiteral("Content-Type"), content_type});
        if (fixed_access_token && !fixed_access_token->isEmpty()) {
            headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + fixed_access_token->toUtf8()});
        } else if (logged_in) {
            HttpReply token_reply;
            const QString token = k8s_token_manager->access_token(m_console_url, timeout_msecs, &token_reply);
            if (token.isEmpty()) {
                if (token_reply.http_status == 403)
                    token_reply.http_status = 401;
                return token_reply;
            }
            headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()});
        }
        const HttpReply reply = HttpJsonCall::send(verb, url, headers, body, timeout_msecs);
        if (reply.http_status == 401 && logged_in && attempt == 0) {
            k8s_token_manager->invalidate_access_token();
            continue;
        }
        return reply;
    }
}

std::pair<std::optional<QString>, OPResult> K8sConsoleClient::access_token() const
{
    if (fixed_access_token)
        return {fixed_access_token->isEmpty() ? std::nullopt : fixed_access_token, OPResult::ok()};
    if (!k8s_token_manager || !k8s_token_manager->has_refresh_token())
        return {std::nullopt, OPResult::ok()};
    HttpReply reply;
    const QString token = k8s_token_manager->access_token(m_console_url, timeout_msecs, &reply);
    if (token.isEmpty())
        return {std::nullopt, failure(QStringLiteral("Could not sign in to the region's console"), reply)};
    return {token, OPResult::ok()};
}

std::pair<QList<ModelDeployment>, OPResult> K8sConsoleClient::get_model_deployments() const
{
    const QString context = QStringLiteral("Could not get the model deployments of the region");
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, NO_CONSOLE)};
    OPResult result;
    const auto obj = answer_object(context, call("GET", api_url({QStringLiteral("model_deployments")})), result);
    if (!obj)
        return {{}, result};
    const QJsonValue list = obj->value(QLatin1String("model_deployments"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The console's answer holds no list of model deployments"))};
    QList<ModelDeployment> out;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject o = v.toObject();
        const QString key = text_of(o.value(QLatin1String("key")));
        if (!key.isEmpty())
            out.append({o.value(QLatin1String("name")).toString(key), key});
    }
    return {out, OPResult::ok()};
}

std::pair<std::optional<QString>, OPResult> K8sConsoleClient::create_model(const QString &name,
                                                                           const QString &prefix_key) const
{
    const QString context = QStringLiteral("Could not create model \"%1\"").arg(name);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {std::nullopt, OPResult::fail(context, NO_CONSOLE)};
    const QJsonObject body{{QStringLiteral("name"), name}, {QStringLiteral("prefix_key"), prefix_key}};
    OPResult result;
    const auto obj = answer_object(context, call("POST", api_url({QStringLiteral("models")}), QJsonDocument(body)), result);
    if (!obj)
        return {std::nullopt, result};
    const QString id = text_of(obj->value(QLatin1String("model_id")));
    if (id.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The console's answer holds no model id"))};
    return {id, OPResult::ok()};
}

std::pair<std::optional<ModelMeta>, OPResult> K8sConsoleClient::get_model_by_id(const QString &model_id) const
{
    const QString context = QStringLiteral("Could not read model %1").arg(model_id);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {std::nullopt, OPResult::fail(context, NO_CONSOLE)};
    if (model_id.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The model has no id"))};
    OPResult result;
    const auto obj = answer_object(context, call("GET", api_url({QStringLiteral("models"), model_id})), result);
    if (!obj)
        return {std::nullopt, result};
    const QJsonObject prefix = obj->value(QLatin1String("model_prefix")).toObject();
    ModelMeta meta{text_of(obj->value(QLatin1String("model_id"))), obj->value(QLatin1String("name")).toString(),
                   {prefix.value(QLatin1String("prefix")).toString(), prefix.value(QLatin1String("key")).toString()}};
    if (meta.model_id.isEmpty())
        meta.model_id = model_id;
    if (meta.name.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The console's answer is not a model"))};
    return {meta, OPResult::ok()};
}

std::pair<std::optional<ModelMetaVersion>, OPResult>
K8sConsoleClient::create_model_meta_version(const QString &model_id, const QString &deployment_key) const
{
    const QString context = QStringLiteral("Could not create a version of model %1").arg(model_id);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {std::nullopt, OPResult::fail(context, NO_CONSOLE)};
    if (model_id.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The model has no id"))};
    const QJsonObject body{{QStringLiteral("deployment_key"), deployment_key}};
    OPResult result;
    const auto obj = answer_object(
        context, call("POST", api_url({QStringLiteral("models"), model_id, QStringLiteral("versions")}), QJsonDocument(body)),
        result);
    if (!obj)
        return {std::nullopt, result};
    ModelMetaVersion v;
    v.id = text_of(obj->value(QLatin1String("id")));
    v.version = text_of(obj->value(QLatin1String("version")));
    v.model_deployment = text_of(obj->value(QLatin1String("model_deployment")));
    if (v.model_deployment.isEmpty())
        v.model_deployment = deployment_key;
    if (v.id.isEmpty() || v.version.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The console's answer is not a model version"))};
    return {v, OPResult::ok()};
}

OPResult K8sConsoleClient::publish_model_meta_version(const QString &version_id) const
{
    const QString context = QStringLiteral("Could not publish model version %1").arg(version_id);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return OPResult::fail(context, NO_CONSOLE);
    if (version_id.isEmpty())
        return OPResult::fail(context, QStringLiteral("The version has no id"));
    const HttpReply reply =
        call("POST", api_url({QStringLiteral("model_versions"), version_id, QStringLiteral("publish")}), QJsonDocument(QJsonObject()));
    return reply.ok() ? said(reply) : failure(context, reply);
}

std::pair<QList<WorkflowService>, OPResult> K8sConsoleClient::get_workflow_services() const
{
    const QString context = QStringLiteral("Could not get the workflow services of the region");
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, NO_CONSOLE)};
    OPResult result;
    const auto obj = answer_object(context, call("GET", api_url({QStringLiteral("workflow_services")})), result);
    if (!obj)
        return {{}, result};
    const QJsonValue list = obj->value(QLatin1String("workflow_services"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The console's answer holds no list of workflow services"))};
    QList<WorkflowService> out;
    for (const QJsonValue &v : list.toArray()) {
        const QString name = v.toObject().value(QLatin1String("name")).toString();
        if (!name.isEmpty())
            out.append({name});
    }
    return {out, OPResult::ok()};
}

OPResult K8sConsoleClient::put_workflow_file(const QString &workflow_service_key, const QString &workflow_key,
                                             const QString &relative_path, const QByteArray &bytes) const
{
    const QString context = QStringLiteral("Could not send workflow file %1").arg(relative_path);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return OPResult::fail(context, NO_CONSOLE);
    QStringList segments{QStringLiteral("workflow_services"), workflow_service_key, QStringLiteral("workflows"),
                         workflow_key, QStringLiteral("files")};
    segments += relative_path.split(QLatin1Char('/'));
    const QUrl url = api_url(segments);
    if (!url.isValid())
        return OPResult::fail(context, QStringLiteral("The workflow service, key or file name cannot name a file"));
    const HttpReply reply = call_raw("PUT", url, bytes, QByteArrayLiteral("application/octet-stream"));
    return reply.ok() ? OPResult::ok() : failure(context, reply);
}

OPResult K8sConsoleClient::deploy_workflow(const QString &workflow_service_key, const QString &workflow_key,
                                           const QStringList &relative_paths) const
{
    const QString context = QStringLiteral("Could not deploy workflow %1").arg(workflow_key);
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return OPResult::fail(context, NO_CONSOLE);
    const QUrl url = api_url({QStringLiteral("workflow_services"), workflow_service_key, QStringLiteral("workflows"),
                              workflow_key, QStringLiteral("deploy")});
    if (!url.isValid())
        return OPResult::fail(context, QStringLiteral("The workflow service or key cannot name a workflow"));
    const QJsonObject body{{QStringLiteral("files"), QJsonArray::fromStringList(relative_paths)}};
    const HttpReply reply = call("POST", url, QJsonDocument(body));
    return reply.ok() ? said(reply) : failure(context, reply);
}

} // namespace velmoracore
