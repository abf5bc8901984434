#pragma once

#include "worker/sql_common.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

struct st_mysql;

namespace velmora::worker {

// A query's rows through MariaDB's client library, on the connection Qt's driver opened (its
// MYSQL handle), through a server-side prepare. Qt's driver gives a date-time as a QDateTime,
// which holds milliseconds; here every value keeps what the server sent, and every other one
// is typed as Qt's driver types it.
class MariaDbRead {
public:
    // check_cancelled throws when the read was cancelled (a failure then says so).
    MariaDbRead(st_mysql *mysql, std::function<void()> check_cancelled)
        : m_mysql(mysql), m_check_cancelled(std::move(check_cancelled))
    {
    }
    // At most max_rows rows (all when unset), one more telling the result went on. Throws
    // VMRError with the server's reason, or NO_COLUMNS for a statement that gives no columns.
    QueryRows read(const QString &statement, std::optional<std::int64_t> max_rows);

private:
    st_mysql *m_mysql;
    std::function<void()> m_check_cancelled;
};

} // namespace velmora::worker
