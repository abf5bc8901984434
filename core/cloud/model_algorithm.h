#pragma once

#include "core/cloud/model_type.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmoracore {

// An estimator a model build may choose: its code (a configuration's final_model), its name
// for people and the model type it serves. One table, read from CoreDef's algorithm lists
// ("<code> -<name>"), so the build dialog and the summaries never disagree.
struct ModelAlgorithm {
    QString short_name;
    QString long_name;
    ModelType model_type = ModelType::CLASSIFICATION;

    static const QList<ModelAlgorithm> &all();
    // The algorithm with that code for that type (exact code); none when the type has none.
    static std::optional<ModelAlgorithm> find(const QString &short_name, ModelType model_type);
};

} // namespace velmoracore
