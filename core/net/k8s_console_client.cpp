#include "core/net/k8s_console_client.h"

#include "core/base/core_conf.h"
#include "core/net/http_json_call.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velmoracore {

K8sConsoleClient::K8sConsoleClient(const K8sRegion &region)
    : m_console_url(region.k8s_config.host_url.trimmed())
{
    if (m_console_url.isEmpty())
        m_console_url = QString(core_conf_glbl().k8s__console_url).trimmed();
}

std::pair<std::optional<QString>, OPResult> K8sConsoleClient::get_model_token(const QString &model_id,
                                                                              bool upload) const
{
    const QString context = upload ? QStringLiteral("Could not get an upload token for the model")
                                   : QStringLiteral("Could not get an access token for the model");
    const QUrl base(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(base))
        return {std::nullopt, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    if (model_id.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The model has no id"))};

    const QUrl url = HttpJsonCall::join_path(
        base, {QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("models"), model_id,
               QStringLiteral("token")});
    const HttpReply reply = HttpJsonCall::post_json(
        url, QJsonDocument(QJsonObject{{QStringLiteral("upload"), upload}}), {}, timeout_msecs);
    if (!reply.ok())
        return {std::nullopt, OPResult::fail(context, HttpJsonCall::describe_failure(reply))};
    const auto doc = reply.json();
    const QString token = doc && doc->isObject() ? doc->object().value(QLatin1String("token")).toString()
                                                 : QString();
    if (token.isEmpty())
        return {std::nullopt, OPResult::fail(context, QStringLiteral("The console's answer holds no token"))};
    return {token, OPResult::ok()};
}

std::pair<QList<ExperimentService>, OPResult> K8sConsoleClient::get_experiment_services() const
{
    const QString context = QStringLiteral("Could not get the experiment services of the region");
    const QUrl base(m_console_url);
    if (!HttpJsonCall::is_usable_base_url(base))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    const QUrl url =
        HttpJsonCall::join_path(base, {QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("experiment_services")});
    const HttpReply reply = HttpJsonCall::get(url, {}, timeout_msecs);
    if (!reply.ok())
        return {{}, OPResult::fail(context, HttpJsonCall::describe_failure(reply))};
    const auto doc = reply.json();
    const QJsonValue list = doc && doc->isObject() ? doc->object().value(QLatin1String("experiment_services")) : QJsonValue();
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The console's answer holds no list of experiment services"))};
    QList<ExperimentService> services;
    for (const QJsonValue &v : list.toArray())
        if (v.isObject())
            services << ExperimentService::from_json(v.toObject());
    return {services, OPResult::ok()};
}

} // namespace velmoracore
