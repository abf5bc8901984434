// The console's model listings: the region's model locations and the models under one.
#include "core/net/k8s_console_client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

namespace velmoracore {

namespace {

std::optional<ModelMetaVersion> version_from(const QJsonValue &v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    // Numbers and texts both occur for ids and versions.
    auto text = [&o](const char *name) {
        const QJsonValue f = o.value(QLatin1String(name));
        return f.isDouble() ? QString::number(f.toDouble(), 'g', 16) : f.toString();
    };
    ModelMetaVersion mv;
    mv.id = text("id");
    mv.version = text("version");
    if (mv.version.isEmpty())
        mv.version = mv.id;
    if (mv.id.isEmpty())
        mv.id = mv.version;
    if (mv.version.isEmpty())
        return std::nullopt;
    return mv;
}

} // namespace

std::pair<QList<ModelPrefix>, OPResult> K8sConsoleClient::get_model_prefixes(bool only_with_model_write_access) const
{
    const QString context = QStringLiteral("Could not list the model locations of the region");
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    QUrl url = api_url({QStringLiteral("model_prefixes")});
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("only_with_model_write_access"),
                   only_with_model_write_access ? QStringLiteral("true") : QStringLiteral("false"));
    url.setQuery(q);
    OPResult result;
    const auto o = answer_object(context, call("GET", url), result);
    if (!o)
        return {{}, result};
    const QJsonValue list = o->value(QLatin1String("model_prefixes"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds no list of model locations").arg(m_console_url))};
    QList<ModelPrefix> prefixes;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject e = v.toObject();
        ModelPrefix p;
        p.key = e.value(QLatin1String("key")).toString();
        if (p.key.isEmpty())
            return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds a model location without a key").arg(m_console_url))};
        const QJsonValue prefix = e.value(QLatin1String("prefix"));
        p.prefix = prefix.isString() ? prefix.toString() : p.key;
        prefixes << p;
    }
    return {prefixes, OPResult::ok()};
}

std::pair<QList<ModelMeta>, OPResult> K8sConsoleClient::get_models(const QString &prefix_key) const
{
    const QString context = QStringLiteral("Could not list the models of ") + prefix_key;
    if (!HttpJsonCall::is_usable_base_url(QUrl(m_console_url)))
        return {{}, OPResult::fail(context, QStringLiteral("No valid console address is set"))};
    // join_path refuses a key that would be read as a path step.
    const QUrl url = api_url({QStringLiteral("model_prefixes"), prefix_key, QStringLiteral("models")});
    if (!url.isValid() || url.isEmpty())
        return {{}, OPResult::fail(context, QStringLiteral("The model location's key cannot be sent"))};
    OPResult result;
    const auto o = answer_object(context, call("GET", url), result);
    if (!o)
        return {{}, result};
    const QJsonValue list = o->value(QLatin1String("models"));
    if (!list.isArray())
        return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds no list of models").arg(m_console_url))};
    QList<ModelMeta> models;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject e = v.toObject();
        ModelMeta m;
        m.model_id = e.value(QLatin1String("model_id")).toString();
        m.name = e.value(QLatin1String("name")).toString();
        if (m.model_id.isEmpty() || m.name.isEmpty())
            return {{}, OPResult::fail(context, QStringLiteral("The answer of %1 holds a model without an id or a name").arg(m_console_url))};
        const QJsonObject mp = e.value(QLatin1String("model_prefix")).toObject();
        m.model_prefix.key = mp.value(QLatin1String("key")).toString(prefix_key);
        m.model_prefix.prefix = mp.value(QLatin1String("prefix")).toString(m.model_prefix.key);
        for (const QJsonValue &mv : e.value(QLatin1String("model_versions")).toArray())
            if (const auto version = version_from(mv))
                m.model_versions << *version;
        m.production_version = version_from(e.value(QLatin1String("production_version")));
        m.staging_version = version_from(e.value(QLatin1String("staging_version")));
        models << m;
    }
    return {models, OPResult::ok()};
}

} // namespace velmoracore
