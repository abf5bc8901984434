/*
 * Defines the two action kinds and turns text or a QVariant back into one of them, ignoring letter
 * case and throwing ValueError when neither matches.
 */
#include "worksheet/sheet_pane_jobs/future_action.h"

#include "core/base/vmr_error.h"

namespace velmora {

const FutureActionType FutureActionType::MODEL_TIME_SERIES{QStringLiteral("MODEL_TIME_SERIES")};
const FutureActionType FutureActionType::VISUALIZE_PLOT{QStringLiteral("VISUALIZE_PLOT")};

FutureActionType FutureActionType::from_value(const QString &value)
{
    for (const FutureActionType *member : {&MODEL_TIME_SERIES, &VISUALIZE_PLOT})
        if (*member == value)
            return *member;
    throw velmoracore::ValueError(QStringLiteral("%1 is not a valid future_action_type").arg(value));
}

FutureActionType FutureActionType::from_value(const QVariant &value)
{
    // A null variant becomes the text "None", which equals neither member, so it ends in the
    // ValueError too.
    return from_value(value.isNull() ? QStringLiteral("None") : value.toString());
}

} // namespace velmora
