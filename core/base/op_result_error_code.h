#pragma once

namespace velmoracore {

// Named values of OPResult::error_code.
struct OPResultErrorCode {
    // The service understood the credentials but refused the operation to them (AWS's
    // "AccessDenied"): the account lacks a permission the user has to grant.
    static constexpr int ACCESS_DENIED = 403;
    // The connection to a Cloud Worker failed or was refused (a web-socket error).
    static constexpr int CONNECTION_FAILED = -1001;
};

} // namespace velmoracore
