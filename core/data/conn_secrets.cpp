#include "core/data/conn_secrets.h"

#include "core/base/secret_store.h"

#include <QList>
#include <QPair>

namespace velmoracore {

namespace {
// (field name, pointer into the configuration) of every secret of a configuration.
QList<QPair<QString, QString *>> secrets_of(ConnConf &conf) {
    QList<QPair<QString, QString *>> out;
    if (auto *s3 = dynamic_cast<S3ConnConf *>(&conf)) {
        out.append({QStringLiteral("aws_secret_access_key"), &s3->aws_secret_access_key});
        out.append({QStringLiteral("aws_session_token"), &s3->aws_session_token});
    }
    return out;
}
} // namespace

QString ConnSecrets::key(const QString &ref, const QString &field) {
    return QStringLiteral("conn/%1/%2").arg(ref, field);
}

bool ConnSecrets::save(ConnConf &conf, const QString &ref) {
    bool kept = true;
    conf.params.insert(REF_KEY, ref);
    const auto put = [&](const QString &field, const QString &value) {
        if (value.isEmpty())
            secret_store_glbl().remove(key(ref, field));
        else if (!secret_store_glbl().write(key(ref, field), value))
            kept = false;
    };
    for (const auto &[field, value] : secrets_of(conf))
        put(field, *value);
    if (auto *rel = dynamic_cast<RelationalConnConf *>(&conf))
        for (const QString &field : rel->secret_field_names())
            put(field, rel->field_values.value(field).toString());
    return kept;
}

void ConnSecrets::load(ConnConf &conf) {
    const QString ref = conf.params.value(REF_KEY).toString();
    if (ref.isEmpty())
        return;
    for (auto &[field, value] : secrets_of(conf)) {
        const auto v = secret_store_glbl().read(key(ref, field));
        *value = v.value_or(QString());
    }
    if (auto *rel = dynamic_cast<RelationalConnConf *>(&conf)) {
        for (const QString &field : rel->secret_field_names()) {
            const auto v = secret_store_glbl().read(key(ref, field));
            if (v)
                rel->field_values.insert(field, *v);
            else
                rel->field_values.remove(field);
        }
    }
}

void ConnSecrets::remove(const ConnConf &conf) {
    const QString ref = conf.params.value(REF_KEY).toString();
    if (ref.isEmpty())
        return;
    if (dynamic_cast<const S3ConnConf *>(&conf)) {
        secret_store_glbl().remove(key(ref, QStringLiteral("aws_secret_access_key")));
        secret_store_glbl().remove(key(ref, QStringLiteral("aws_session_token")));
    }
    if (const auto *rel = dynamic_cast<const RelationalConnConf *>(&conf))
        for (const QString &field : rel->secret_field_names())
            secret_store_glbl().remove(key(ref, field));
}

} // namespace velmoracore
