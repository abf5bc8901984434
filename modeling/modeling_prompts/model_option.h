#pragma once

#include <QString>

namespace velmora {

// The objective of a model build. A scoped enumeration: a member never converts to or from
// its value implicitly; model_option_value gives the member's name, its value.
enum class ModelOption { PREDICT_OBJECTIVE, TIME_SERIES, ANOMALY, CLUSTERING };

inline QString model_option_value(ModelOption option)
{
    switch (option) {
    case ModelOption::PREDICT_OBJECTIVE: return QStringLiteral("PREDICT_OBJECTIVE");
    case ModelOption::TIME_SERIES: return QStringLiteral("TIME_SERIES");
    case ModelOption::ANOMALY: return QStringLiteral("ANOMALY");
    case ModelOption::CLUSTERING: return QStringLiteral("CLUSTERING");
    }
    return QString::number(static_cast<int>(option));
}

} // namespace velmora
