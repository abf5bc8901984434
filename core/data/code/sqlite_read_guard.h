#pragma once

#include <QString>

struct sqlite3;

namespace velmoracore {

// The SQL functions that reach files or load code (load_extension, the shell's readfile,
// writefile and edit, fts3_tokenizer's pointer form), refused on every road that reads a query.
bool sqlite_function_touches_files(const char *name);

// What sqlite_read_authorizer allows besides reading tables: SQL steps read their worksheet
// only; a database's own query may also ask the pragmas that only read (table_info, ...).
struct SqliteReadGuard {
    bool read_pragmas = false;
    QString what = QStringLiteral("a query read");       // named in the refusal
    QString reads = QStringLiteral("its own database");   // what it may read
    QString refused;                                // why the last refusal was made
};

// An authorizer (sqlite3_set_authorizer, its context a SqliteReadGuard) that lets a statement
// read and nothing else: ATTACH and DETACH (VACUUM INTO attaches its target as it runs),
// writes, transactions, pragmas that set or act, and functions that touch files are refused.
// SQLite makes a pragma's table-valued function (pragma_table_info('t')) on its first use in
// a connection, through a nested statement that updates its schema table; the authorizer
// refuses that update. Made here for the reading pragmas, before the authorizer is set, so
// that a query reading them runs.
void sqlite_make_pragma_functions(sqlite3 *db);

int sqlite_read_authorizer(void *guard, int action, const char *a, const char *b, const char *db, const char *trigger);

} // namespace velmoracore
