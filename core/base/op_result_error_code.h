#pragma once

namespace velmoracore {

// Named values of OPResult::error_code.
struct OPResultErrorCode {
    // The service understood the credentials but refused the operation to them (AWS's
    // "AccessDenied"): the account lacks a permission the user has to grant.
    static constexpr int ACCESS_DENIED = 403;
};

} // namespace velmoracore
