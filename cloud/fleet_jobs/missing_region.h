#pragma once

#include "core/base/op_result.h"

#include <QString>

namespace velmora {

// The failure of a Cloud Worker task given no region: it names what is missing and what could
// not be done, and the task calls nothing.
inline velmoracore::OPResult missing_region_result(const QString &action, const QString &instance_id = QString())
{
    const QString what = instance_id.isEmpty() ? QStringLiteral("a Cloud Worker") : QStringLiteral("Cloud Worker ") + instance_id;
    return velmoracore::OPResult::fail(QStringLiteral("No Cloud Region given: cannot %1 %2").arg(action, what));
}

} // namespace velmora
