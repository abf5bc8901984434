#include "core/data/step_secrets.h"

namespace velmoracore {

QVariantList steps_to_wire(const StepList &steps)
{
    static const QString params_key = QStringLiteral("step_params");
    const QString token_key = step_param_name(StepParam::PREDICT_API_TOKEN);
    QVariantList out;
    for (const Step &s : steps) {
        QVariantMap d = s.to_dict();
        const QString token = s.step_params.value(StepParam::PREDICT_API_TOKEN).toString();
        if (s.step_type == StepType::PREDICT_API && !token.isEmpty()) {
            QVariantMap params = d.value(params_key).toMap();
            params.insert(token_key, token);
            d.insert(params_key, params);
        }
        out.append(d);
    }
    return out;
}

void drop_step_secrets(StepList &steps)
{
    for (Step &s : steps)
        s.step_params.remove(StepParam::PREDICT_API_TOKEN);
}

} // namespace velmoracore
