#pragma once

#include <QString>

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
int sqlite_read_authorizer(void *guard, int action, const char *a, const char *b, const char *db, const char *trigger);

} // namespace velmoracore
