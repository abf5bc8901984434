#include "core/data/code/sqlite_read_guard.h"

#include <sqlite3.h>

#include <QByteArray>

namespace velmoracore {

bool sqlite_function_touches_files(const char *name)
{
    // Null becomes an empty name, which matches nothing; lowering the case lets LOAD_EXTENSION
    // match too.
    const QByteArray f = QByteArray(name ? name : "").toLower();
    return f == "load_extension" || f == "readfile" || f == "writefile" || f == "edit" || f == "fts3_tokenizer";
}

namespace {

// Pragmas that only report: with a table's or index's name, or with no argument at all.
const char *const with_name[] = {"table_info", "table_xinfo", "index_list", "index_info", "index_xinfo",
                                 "foreign_key_list", "table_list"};
const char *const bare[] = {"database_list", "collation_list", "function_list", "pragma_list", "module_list",
                            "compile_options", "encoding", "user_version", "schema_version", "application_id",
                            "page_size", "page_count", "freelist_count", "journal_mode", "foreign_keys",
                            "case_sensitive_like", "query_only"};

bool reading_pragma(const QByteArray &name, const char *arg)
{
    for (const char *p : with_name)
        if (name == p)
            return true;
    if (arg)
        return false;
    for (const char *p : bare)
        if (name == p)
            return true;
    return false;
}

} // namespace

void sqlite_make_pragma_functions(sqlite3 *db)
{
    const auto make = [db](const char *name) {
        sqlite3_stmt *st = nullptr;
        // A pragma without a table-valued form does not prepare: nothing to make.
        sqlite3_prepare_v2(db, (QByteArray("SELECT * FROM pragma_") + name).constData(), -1, &st, nullptr);
        // Compiling is enough, so the statement is never stepped; after a failed prepare st is
        // null, which finalize accepts.
        sqlite3_finalize(st);
    };
    for (const char *name : with_name)
        make(name);
    for (const char *name : bare)
        make(name);
}

int sqlite_read_authorizer(void *p, int action, const char *a, const char *b, const char *, const char *)
{
    auto *g = static_cast<SqliteReadGuard *>(p);
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // For this action SQLite passes the function's name in the second string, not the first.
        if (!sqlite_function_touches_files(b))
            return SQLITE_OK;
        g->refused = QStringLiteral("the function %1 is not allowed in %2").arg(QString::fromUtf8(b).toLower(), g->what);
        return SQLITE_DENY;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        g->refused = QStringLiteral("ATTACH and DETACH are not allowed: %1 reads only %2").arg(g->what, g->reads);
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        if (g->read_pragmas && reading_pragma(QByteArray(a ? a : "").toLower(), b))
            return SQLITE_OK;
        g->refused = QStringLiteral("PRAGMA is not allowed in %1").arg(g->what);
        return SQLITE_DENY;
    // Allowing by list means an action code not named above, such as an insert or a transaction,
    // is denied by default.
    default:
        g->refused = QStringLiteral("%1 only reads %2 (SELECT or WITH)").arg(g->what, g->reads);
        return SQLITE_DENY;
    }
}

} // namespace velmoracore
