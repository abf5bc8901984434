#include "core/cloud/model_type.h"

#include <array>

namespace velmoracore {

namespace {
constexpr std::array<std::pair<ModelType, const char *>, 5> NAMES = {{
    {ModelType::CLASSIFICATION, "CLASSIFICATION"},
    {ModelType::REGRESSION, "REGRESSION"},
    {ModelType::TIME_SERIES, "TIME_SERIES"},
    {ModelType::ANOMALY, "ANOMALY"},
    {ModelType::CLUSTERING, "CLUSTERING"},
}};
} // namespace

QString model_type_text(ModelType type)
{
    for (const auto &[t, name] : NAMES)
        if (t == type)
            return QString::fromLatin1(name);
    return {};
}

std::optional<ModelType> model_type_get_from_str(const QString &text)
{
    for (const auto &[t, name] : NAMES)
        if (text == QLatin1String(name))
            return t;
    return std::nullopt;
}

} // namespace velmoracore
