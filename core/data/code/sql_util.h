#pragma once

// SQL over a worksheet's data: SQLite in memory, the frame read in place through a virtual
// table, the result back as typed columns (as pandas reads a query's rows). A query reaches
// only that table: ATTACH, extension loading and every access to files are refused.

#include "core/data/code/python_runtime.h"
#include "core/data/data_frame.h"

#include <QString>

#include <optional>

namespace velmoracore {

struct SqlRunOptions {
    StopToken stop_token;
    std::optional<double> time_limit_s; // test runs of the dialogs only
    // false: every query runs in SQLite, even one the vectorised executors could run.
    bool allow_planner = true;
    // Filled with what SQLite changed in the result or cannot show exactly (numbers clamped to its
    // integers, computed with as decimals, given as texts), naming the result columns.
    QStringList *warnings = nullptr;
};

// The query run over df by the engine's own kernels when it has one of the simple shapes (one
// table; columns and COUNT/SUM/AVG/MIN/MAX; WHERE with comparisons, IS NULL, AND/OR/NOT;
// GROUP BY; ORDER BY; LIMIT), with SQLite's rows and types; nullopt leaves it to SQLite.
std::optional<DataFrame> plan_sql(const DataFrame &df, const QString &query, const QString &table_name);

class SQLUtil {
public:
    // The name a query uses for the worksheet's table when the step gives none.
    static inline const QString DEFAULT_TABLE_NAME = QStringLiteral("df");

    // Runs one query (one statement) over df as the table table_name. Throws ValueError with
    // SQLite's message for a bad query, CodeError (stopped) when stopped.
    static DataFrame run_sql(const DataFrame &df, const QString &query, const QString &table_name,
                             const SqlRunOptions &opt = {});
    // The same, always in SQLite (the reference of the planner).
    static DataFrame run_sql_in_sqlite(const DataFrame &df, const QString &query, const QString &table_name,
                                       const SqlRunOptions &opt = {});

    // text with every whole-identifier use of from_name (any letter case) replaced by
    // table_name; never inside a longer word, nor inside '...', "...", `...` or [...].
    static QString replace_table_name(const QString &text, const QString &table_name,
                                      const QString &from_name = DEFAULT_TABLE_NAME);
};

} // namespace velmoracore
