#include "core/cloud/model_meta.h"

namespace velmoracore {

ModelVersionInfo ModelMetaVersion::to_model_version_info() const
{
    return {version, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("version"), version}}};
}

} // namespace velmoracore
