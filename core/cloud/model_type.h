#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace velmoracore {

// What a model build makes. Its text form is the member's name, as a model configuration's
// problem_type holds it.
enum class ModelType { CLASSIFICATION, REGRESSION, TIME_SERIES, ANOMALY, CLUSTERING };

QString model_type_text(ModelType type);
// ModelType.get_from_str: the member whose name is text; none for any other text.
std::optional<ModelType> model_type_get_from_str(const QString &text);

} // namespace velmoracore

Q_DECLARE_METATYPE(velmoracore::ModelType)
