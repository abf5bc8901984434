#pragma once

#include "core/base/op_result.h"
#include "core/base/vmr_error.h"

#include <exception>

namespace velmoracore {

// A caught error as a failed outcome: its message, with its kind in the details.
inline OPResult failure_of(const std::exception_ptr &error)
{
    OPResult r;
    const QString message = Err::message_of(error);
    r.set_error(message, Err::kind_of(error) + QStringLiteral(": ") + message);
    return r;
}

} // namespace velmoracore
