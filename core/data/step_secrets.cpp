/*
 * Moves the secrets of prediction and join steps in and out of step lists. steps_to_wire starts
 * from Step::to_dict and patches the token and the joined source into that dictionary, leaving the
 * given steps unchanged, while drop_step_secrets edits the steps themselves. Both ask
 * join_source_with_secrets which joins are concerned. with_stored_secrets fills a saved
 * connection's blanks on a copy, or throws ValueError with a message that where_of helps to build.
 */
#include "core/data/step_secrets.h"

#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_secrets.h"

namespace velmoracore {

namespace {

// A joined source that holds secrets (database passwords, S3 keys), or null.
ConnConfPtr join_source_with_secrets(const Step &s)
{
    if (s.step_type != StepType::JOIN)
        return nullptr;
    const QVariant conf = s.step_params.value(StepParam::CONN_CONF);
    if (!conf.isValid() || conf.isNull())
        return nullptr;
    ConnConfPtr cc;
    try {
        // The parameter may be a configuration object or its dictionary form; either way the
        // callers get a pointer to work on.
        cc = ConnConfFactory::create_or_get(conf);
    } catch (const VMRError &) {
        return nullptr; // the step's own run reports a source it cannot read
    }
    // For a source of another kind both callers leave CONN_CONF as it is.
    if (std::dynamic_pointer_cast<RelationalConnConf>(cc) || std::dynamic_pointer_cast<S3ConnConf>(cc))
        return cc;
    return nullptr;
}

// Where and as whom a configuration connects, for the message of a refused secret.
QString where_of(const ConnConf &cc)
{
    if (const auto *rel = dynamic_cast<const RelationalConnConf *>(&cc)) {
        const auto v = [&](const char *f) { return rel->field_values.value(QLatin1String(f)).toString(); };
        // A connection URL takes precedence over the separate fields, and only the part split off
        // from its password goes into the message.
        if (const QString url = v("connection_url"); !url.isEmpty())
            return QStringLiteral("%1 (%2)").arg(cc.friendly_desc(), split_url_password(url).url);
        QString where = v("host");
        if (const QString port = v("port"); !port.isEmpty())
            where += QLatin1Char(':') + port;
        if (const QString user = v("username"); !user.isEmpty())
            where = user + QLatin1Char('@') + where;
        if (const QString db = v("database"); !db.isEmpty())
            where += QLatin1Char('/') + db;
        // Host db1, port 5432, user ann and database sales read "ann@db1:5432/sales"; an empty
        // port, user or database drops out together with its separator.
        return QStringLiteral("%1 (%2)").arg(cc.friendly_desc(), where);
    }
    if (const auto *s3 = dynamic_cast<const S3ConnConf *>(&cc))
        return QStringLiteral("S3 (%1, access key %2)")
            .arg(s3->endpoint_url.isEmpty() ? QStringLiteral("AWS") : s3->endpoint_url, s3->aws_access_key_id);
    return cc.friendly_long_desc();
}

} // namespace

ConnConfPtr with_stored_secrets(const ConnConfPtr &cc)
{
    if (!cc)
        return cc;
    // The list holds the names of the fields whose values were put in the secret store. Without it
    // or the reference there is nothing to look up, so the source goes back as it came.
    const QStringList saved = cc->params.value(ConnSecrets::SAVED_KEY).toStringList();
    if (saved.isEmpty() || cc->params.value(ConnSecrets::REF_KEY).toString().isEmpty())
        return cc;
    bool lacking = false;
    if (const auto *rel = dynamic_cast<const RelationalConnConf *>(cc.get())) {
        // One empty field among the saved ones is enough to go to the store; a source with all of
        // them filled skips that wait.
        for (const QString &field : saved)
            lacking = lacking || rel->secret_value(field).isEmpty();
    } else if (const auto *s3 = dynamic_cast<const S3ConnConf *>(cc.get())) {
        lacking = (saved.contains(QStringLiteral("aws_secret_access_key")) && s3->aws_secret_access_key.isEmpty()) ||
                  (saved.contains(QStringLiteral("aws_session_token")) && s3->aws_session_token.isEmpty());
    } else {
        return cc;
    }
    if (!lacking)
        return cc;
    // The configuration is shared through its pointer, so the secrets go into a clone: other
    // holders of cc do not receive them, and a refused load discards the clone.
    ConnConfPtr filled = cc->clone();
    // A step names the saved connection by its reference; its secrets go only to that connection.
    if (!ConnSecrets::load_for_same_connection(*filled))
        throw ValueError(QStringLiteral("The saved password of this step's connection was not sent: %1 is not the saved "
                                        "connection it was stored for. Open the saved connection from the explorer and "
                                        "make the step again.")
                             .arg(where_of(*cc)));
    return filled;
}

QVariantList steps_to_wire(const StepList &steps)
{
    static const QString params_key = QStringLiteral("step_params");
    const QString token_key = step_param_name(StepParam::PREDICT_API_TOKEN);
    const QString conn_key = step_param_name(StepParam::CONN_CONF);
    QVariantList out;
    for (const Step &s : steps) {
        QVariantMap d = s.to_dict();
        const QString token = s.step_params.value(StepParam::PREDICT_API_TOKEN).toString();
        if (s.step_type == StepType::PREDICT_API && !token.isEmpty()) {
            // toMap() returns a copy, so the changed map has to be inserted into d again.
            QVariantMap params = d.value(params_key).toMap();
            params.insert(token_key, token);
            d.insert(params_key, params);
        }
        // The worker reads a joined database or bucket itself, with its password or keys.
        if (const ConnConfPtr joined = join_source_with_secrets(s)) {
            QVariantMap params = d.value(params_key).toMap();
            // A ValueError from the secret lookup leaves this function, so a refused connection
            // yields no list at all, not one with a step lacking its password.
            params.insert(conn_key, worker_dict_of(*with_stored_secrets(joined)));
            d.insert(params_key, params);
        }
        out.append(d);
    }
    return out;
}

void drop_step_secrets(StepList &steps)
{
    for (Step &s : steps) {
        // The token goes from steps of every type, although steps_to_wire sends it only for
        // PREDICT_API.
        s.step_params.remove(StepParam::PREDICT_API_TOKEN);
        // A joined source as its stored form, which leaves the secrets out.
        if (const ConnConfPtr joined = join_source_with_secrets(s))
            s.step_params.insert(StepParam::CONN_CONF, joined->to_dict());
    }
}

} // namespace velmoracore
