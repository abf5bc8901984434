/*
 * Reads a model configuration from JSON text: the text is parsed and checked here, then a default
 * ModelConfig is filled through the field list that its visit() gives.
 */
#include "core/cloud/api/api_def_model.h"

#include "core/base/vmr_error.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace velmoracore {

ModelConfig ModelConfig::from_json(const QString &text)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    // An array such as [1] parses without error, hence the second test.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw ValueError(QStringLiteral("Not a model configuration: %1")
                             .arg(err.error != QJsonParseError::NoError ? err.errorString()
                                                                         : QStringLiteral("the text is not a JSON object")));
    ModelConfig conf;
    api_json::from_jv(doc.object(), conf);
    return conf;
}

} // namespace velmoracore
