#pragma once

// The two answers every request handler of the worker gives: a failed record of the
// request's own response kind, or a plain success.
#include "core/cloud/api/api_def.h"

#include <memory>
#include <optional>

namespace velmora::worker {

template <class R>
std::shared_ptr<R> failed(const QString &msg, const QString &details = {})
{
    auto r = std::make_shared<R>();
    r->op_result.set_error(msg, details.isEmpty() ? std::nullopt : std::optional<QString>(details));
    return r;
}

inline std::shared_ptr<velmoracore::APIResponse> ok(const QString &msg = {})
{
    auto r = std::make_shared<velmoracore::OPResultResponse>();
    r->op_result.set_success(msg.isEmpty() ? std::nullopt : std::optional<QString>(msg));
    return r;
}

// What a request whose work was stopped is answered; only the worker's log reads it, since
// its client has given up.
inline QString stopped_text(const QString &what)
{
    return QStringLiteral("%1 was stopped: the request was cancelled or its client left").arg(what);
}

} // namespace velmora::worker
