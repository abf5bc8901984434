#include "core/cloud/model_algorithm.h"

#include "core/base/core_def.h"

namespace velmoracore {

const QList<ModelAlgorithm> &ModelAlgorithm::all()
{
    static const QList<ModelAlgorithm> table = [] {
        QList<ModelAlgorithm> t;
        const std::pair<ModelType, const QStringList *> lists[] = {
            {ModelType::CLASSIFICATION, &CoreDef::MODEL_CLASSIFICATION_ALGO_LIST},
            {ModelType::REGRESSION, &CoreDef::MODEL_REGRESSION_ALGO_LIST},
            {ModelType::ANOMALY, &CoreDef::MODEL_ANOMALY_DETECTION_ALGO_LIST},
            {ModelType::CLUSTERING, &CoreDef::MODEL_CLUSTERING_ALGO_LIST},
            {ModelType::TIME_SERIES, &CoreDef::MODEL_TIME_SERIES_ALGO_LIST}};
        for (const auto &[type, list] : lists) {
            for (const QString &entry : *list) {
                const qsizetype at = entry.indexOf(QLatin1String(" -"));
                if (at < 0)
                    t.append({entry, entry, type});
                else
                    t.append({entry.left(at), entry.mid(at + 2).trimmed(), type});
            }
        }
        return t;
    }();
    return table;
}

std::optional<ModelAlgorithm> ModelAlgorithm::find(const QString &short_name, ModelType model_type)
{
    for (const ModelAlgorithm &a : all())
        if (a.model_type == model_type && a.short_name == short_name)
            return a;
    return std::nullopt;
}

} // namespace velmoracore
