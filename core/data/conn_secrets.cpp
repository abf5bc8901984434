/*
 * Moves the secrets of a connection configuration between its fields and the secret store, and
 * keeps the bookkeeping for that in the configuration's params. save writes the entries and
 * records the reference and the names of the fields it stored; load uses both to fill the fields
 * again and to list what the store no longer has. Beside the secrets save stores a text describing
 * the connection, which load_for_same_connection compares before it calls load. S3 secrets are
 * members reached by pointer, relational ones live in field_values, so most methods handle the two
 * in turn.
 */
#include "core/data/conn_secrets.h"

#include "core/base/secret_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>

namespace velmoracore {

namespace {
// (field name, pointer into the configuration) of every secret of a configuration.
QList<QPair<QString, QString *>> secrets_of(ConnConf &conf) {
    // The pointers lead into conf itself, so writing through them changes it and they must not
    // outlive it. Relational kinds yield an empty list here.
    QList<QPair<QString, QString *>> out;
    if (auto *s3 = dynamic_cast<S3ConnConf *>(&conf)) {
        out.append({QStringLiteral("aws_secret_access_key"), &s3->aws_secret_access_key});
        out.append({QStringLiteral("aws_session_token"), &s3->aws_session_token});
    }
    return out;
}
} // namespace

// With ref "ab" and field "password" the key is "conn/ab/password". Both parts go in with one arg
// call, so a "%2" inside ref is not replaced.
QString ConnSecrets::key(const QString &ref, const QString &field) {
    return QStringLiteral("conn/%1/%2").arg(ref, field);
}

QString ConnSecrets::connection_of(const ConnConf &conf) {
    // QJsonObject keeps its keys sorted, so equal values give the same compact text and a plain
    // string comparison is enough.
    QJsonObject o{{QStringLiteral("conn_type"), to_string(conf.conn_type)}};
    if (const auto *s3 = dynamic_cast<const S3ConnConf *>(&conf)) {
        o.insert(QStringLiteral("endpoint_url"), s3->endpoint_url.trimmed().toLower());
        o.insert(QStringLiteral("aws_access_key_id"), s3->aws_access_key_id.trimmed());
    } else if (const auto *rel = dynamic_cast<const RelationalConnConf *>(&conf)) {
        // Where it connects and as whom, for each kind's own way of saying it.
        static const QStringList fields{QStringLiteral("host"),     QStringLiteral("port"),
                                        QStringLiteral("database"), QStringLiteral("username"),
                                        QStringLiteral("account"),  QStringLiteral("connection_url"),
                                        QStringLiteral("s3_staging_dir"), QStringLiteral("region_name")};
        for (const QString &f : fields) {
            // Read as text, so a port held as the number 5432 and one held as "5432" compare
            // equal.
            QString v = rel->field_values.value(f).toString().trimmed();
            if (f == QLatin1String("host"))
                v = v.toLower();
            else if (f == QLatin1String("connection_url"))
                v = split_url_password(v).url;
            // An empty field is left out, which makes it equal to one that is absent from
            // field_values.
            if (!v.isEmpty())
                o.insert(f, v);
        }
    }
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool ConnSecrets::load_for_same_connection(ConnConf &conf) {
    const QString ref = conf.params.value(REF_KEY).toString();
    if (ref.isEmpty())
        return false;
    // Compared before load runs, so on a mismatch the configuration is left as it came.
    const auto stored_for = secret_store_glbl().read(key(ref, CONNECTION_FIELD));
    if (!stored_for || *stored_for != connection_of(conf))
        return false;
    load(conf);
    return true;
}

bool ConnSecrets::save(ConnConf &conf, const QString &ref) {
    bool kept = true;
    conf.params.insert(REF_KEY, ref);
    conf.params.remove(MISSING_KEY);
    QStringList saved;
    const auto put = [&](const QString &field, const QString &value) {
        if (value.isEmpty()) {
            // Deletes what an earlier save left under this key; otherwise the next load would
            // bring the cleared secret back.
            secret_store_glbl().remove(key(ref, field));
            return;
        }
        // Listed before the write and whatever its result, so that a later load can report the
        // field as missing if the store lost it.
        saved << field;
        if (!secret_store_glbl().write(key(ref, field), value))
            kept = false;
    };
    for (const auto &[field, value] : secrets_of(conf))
        put(field, *value);
    if (auto *rel = dynamic_cast<RelationalConnConf *>(&conf))
        for (const QString &field : rel->secret_field_names())
            put(field, rel->secret_value(field));
    if (saved.isEmpty()) {
        conf.params.remove(SAVED_KEY);
        // With no secret left there is nothing to bind, so the description of the connection goes
        // too.
        secret_store_glbl().remove(key(ref, CONNECTION_FIELD));
    } else {
        conf.params.insert(SAVED_KEY, saved);
        if (!secret_store_glbl().write(key(ref, CONNECTION_FIELD), connection_of(conf)))
            kept = false;
    }
    return kept;
}

void ConnSecrets::load(ConnConf &conf) {
    const QString ref = conf.params.value(REF_KEY).toString();
    if (ref.isEmpty())
        return;
    const QStringList saved = conf.params.value(SAVED_KEY).toStringList();
    QStringList missing;
    for (auto &[field, value] : secrets_of(conf)) {
        const auto v = secret_store_glbl().read(key(ref, field));
        *value = v.value_or(QString());
        // An absent entry counts as missing when the field was saved with a value; otherwise it
        // was simply empty.
        if (!v && saved.contains(field))
            missing << field;
    }
    if (auto *rel = dynamic_cast<RelationalConnConf *>(&conf)) {
        // A field saved as a secret is one whatever the kind's table says.
        QStringList fields = rel->secret_field_names();
        for (const QString &field : saved)
            if (!fields.contains(field))
                fields << field;
        for (const QString &field : fields) {
            const auto v = secret_store_glbl().read(key(ref, field));
            if (v)
                rel->field_values.insert(field, *v);
            else
                rel->field_values.remove(field);
            if (!v && saved.contains(field))
                missing << field;
        }
    }
    // Rewritten by each load, so a field that has turned up again does not stay reported.
    if (missing.isEmpty())
        conf.params.remove(MISSING_KEY);
    else
        conf.params.insert(MISSING_KEY, missing);
}

void ConnSecrets::record_connection(const ConnConf &conf) {
    const QString ref = conf.params.value(REF_KEY).toString();
    if (ref.isEmpty() || conf.params.value(SAVED_KEY).toStringList().isEmpty())
        return;
    // Only beside secrets the service holds: without one nothing outlives the run anyway.
    if (!missing(conf).isEmpty() || secret_store_glbl().read(key(ref, CONNECTION_FIELD)) ||
        !secret_store_glbl().is_available())
        return;
    secret_store_glbl().write(key(ref, CONNECTION_FIELD), connection_of(conf));
}

QStringList ConnSecrets::missing(const ConnConf &conf) { return conf.params.value(MISSING_KEY).toStringList(); }

QString ConnSecrets::missing_text(const ConnConf &conf) {
    QStringList fields = missing(conf);
    if (fields.isEmpty())
        return QString();
    // In the words the connection dialogs use.
    for (QString &f : fields) {
        // Other names, such as those of relational fields, go into the message unchanged.
        if (f == QLatin1String("aws_secret_access_key"))
            f = QStringLiteral("secret access key");
        else if (f == QLatin1String("aws_session_token"))
            f = QStringLiteral("session token");
    }
    return QStringLiteral("The saved %1 of this connection is missing: no secret store was available, so it was kept "
                          "only until the application closed. Please edit the connection and enter it again.")
        .arg(fields.join(QStringLiteral(", ")));
}

void ConnSecrets::remove(const ConnConf &conf) {
    const QString ref = conf.params.value(REF_KEY).toString();
    if (ref.isEmpty())
        return;
    secret_store_glbl().remove(key(ref, CONNECTION_FIELD));
    // The names are spelled out because secrets_of needs a configuration it may change and this
    // one is const. The reference in params stays.
    if (dynamic_cast<const S3ConnConf *>(&conf)) {
        secret_store_glbl().remove(key(ref, QStringLiteral("aws_secret_access_key")));
        secret_store_glbl().remove(key(ref, QStringLiteral("aws_session_token")));
    }
    if (const auto *rel = dynamic_cast<const RelationalConnConf *>(&conf))
        for (const QString &field : rel->secret_field_names())
            secret_store_glbl().remove(key(ref, field));
}

} // namespace velmoracore
