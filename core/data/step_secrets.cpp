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
        cc = ConnConfFactory::create_or_get(conf);
    } catch (const VMRError &) {
        return nullptr; // the step's own run reports a source it cannot read
    }
    if (std::dynamic_pointer_cast<RelationalConnConf>(cc) || std::dynamic_pointer_cast<S3ConnConf>(cc))
        return cc;
    return nullptr;
}

// The source with the secrets of its saved connection when it lacks them: a step the worker
// sent back or a file holds keeps only the connection's reference, and the password is read
// again from the secret store for each run, as the first run had it from the connection.
ConnConfPtr with_stored_secrets(const ConnConfPtr &cc)
{
    const QStringList saved = cc->params.value(ConnSecrets::SAVED_KEY).toStringList();
    if (saved.isEmpty() || cc->params.value(ConnSecrets::REF_KEY).toString().isEmpty())
        return cc;
    bool lacking = false;
    if (const auto *rel = dynamic_cast<const RelationalConnConf *>(cc.get())) {
        for (const QString &field : saved)
            lacking = lacking || rel->field_values.value(field).toString().isEmpty();
    } else if (const auto *s3 = dynamic_cast<const S3ConnConf *>(cc.get())) {
        lacking = (saved.contains(QStringLiteral("aws_secret_access_key")) && s3->aws_secret_access_key.isEmpty()) ||
                  (saved.contains(QStringLiteral("aws_session_token")) && s3->aws_session_token.isEmpty());
    }
    if (!lacking)
        return cc;
    ConnConfPtr filled = cc->clone();
    ConnSecrets::load(*filled);
    return filled;
}

} // namespace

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
            QVariantMap params = d.value(params_key).toMap();
            params.insert(token_key, token);
            d.insert(params_key, params);
        }
        // The worker reads a joined database or bucket itself, with its password or keys.
        if (const ConnConfPtr joined = join_source_with_secrets(s)) {
            QVariantMap params = d.value(params_key).toMap();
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
        s.step_params.remove(StepParam::PREDICT_API_TOKEN);
        // A joined source as its stored form, which leaves the secrets out.
        if (const ConnConfPtr joined = join_source_with_secrets(s))
            s.step_params.insert(StepParam::CONN_CONF, joined->to_dict());
    }
}

} // namespace velmoracore
