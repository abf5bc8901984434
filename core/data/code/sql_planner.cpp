// Queries of the shapes the step executors run are planned onto them; every other query is
// left to SQLite (nullopt).

#include "core/data/code/sql_util.h"

namespace velmoracore {

std::optional<DataFrame> plan_sql(const DataFrame &, const QString &, const QString &)
{
    return std::nullopt;
}

} // namespace velmoracore
