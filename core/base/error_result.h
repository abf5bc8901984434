#pragma once

#include "core/base/op_result.h"
#include "core/base/op_result_error_code.h"
#include "core/base/vmr_error.h"

#include <exception>

namespace velmoracore {

// A caught error as a failed outcome: its message, the details holding only what adds to it.
// A failed connection is told by its code, not by a kind name in the text.
inline OPResult failure_of(const std::exception_ptr &error)
{
    OPResult r;
    const QString added = Err::details_of(error);
    r.set_error(Err::message_of(error), added.isEmpty() ? std::nullopt : std::optional<QString>(added));
    if (Err::kind_of(error) == QLatin1String("WebSocketError"))
        r.error_code = OPResultErrorCode::CONNECTION_FAILED;
    return r;
}

} // namespace velmoracore
