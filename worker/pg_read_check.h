#pragma once

// The read check of the servers that speak PostgreSQL's protocol: which server a connection
// reaches, what keeps a driver's own statements at connect on our fixed path, and what a
// query calls, as the server resolves it, before the query runs.

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QSqlDatabase;

namespace velmora::worker {

// What a server speaking PostgreSQL's protocol is, by what it reports as it starts a session
// and its built-in version() (schema-qualified, so nothing of the user's runs). Any server
// that does not say it is CockroachDB or Redshift gets PostgreSQL's check, which refuses a
// read where its catalogs are not there to walk.
enum class PgServer { POSTGRESQL, COCKROACHDB, REDSHIFT };
PgServer pg_server_of(const QSqlDatabase &db);

// What every ODBC connection string carries, whatever its driver's name or file: psqlODBC's
// statements at connect (a data source's ConnSettings, then its look-up of the large-object
// type in pg_type) run on the fixed path, given to libpq as a startup option and set again
// as the connection's own ConnSettings, which takes the place of a data source's and runs
// after the driver's. Other drivers ignore keywords they do not know; which driver and server
// were reached is asked of the driver once connected (SQL_DBMS_NAME). The connect ends within
// connect_timeout_secs, so a read cancelled while it connects ends then.
QString pg_odbc_connect_options(int connect_timeout_secs);

// The rows of one of the check's catalog queries (its parameters $1, $2... in their text
// form), each a row of texts; a statement without rows (SAVEPOINT, SET) gives none. Throws
// VMRError when the server refuses it.
using PgCatalogRows = std::vector<std::vector<std::string>>;
using PgCatalogQuery = std::function<PgCatalogRows(const char *sql, const std::vector<std::string> &params)>;

// What a query calls, in two steps, each inside a transaction of the caller's under the
// user's path (its queries set a path of pg_catalog first, then pg_temp, in a savepoint they
// roll back, so nothing of the user's runs and nothing is logged). The text reaches the server
// only as the caller's one Parse of it, never inside a statement of the check's.
//
// Before the server parses the text (pg_check_before_parse): the parse runs the input
// functions of its literals, and through them the checks of domains inside composite, array
// and range values. Where a domain's check in the database calls a function the server marks
// volatile, the names the text holds outside its strings and comments (as the server's lexer
// reads them) are looked up in the catalogs and the walk follows what they reach; such a check
// among them refuses the read, and so, with full set (where the server cannot be asked what
// the text calls), does every such function any of them reaches.
//
// Then what the server resolved (pg_check_tree): the tree of the server's parse of the text
// (its debug_print_parse, which the caller asks for where the login keeps it out of the log)
// says whether it is one query and names each function, operator, relation and type the server
// chose for it; the walk follows them through views, row security, domain checks, casts,
// operators, argument defaults, inheritance children and partitions. A function the server
// marks volatile (but those that only read), a type's input function given the type's OID, a
// built-in that reads relations a stored tree names, or a foreign table that runs a program
// refuses the read.
//
// Each throws VMRError (CALLS_A_WRITER, NOT_SURE_ONE_QUERY, NOT_A_QUERY) with what it found.
void pg_check_before_parse(const QString &text, const PgCatalogQuery &rows, bool full);
void pg_check_tree(const QString &text, const std::string &tree, const PgCatalogQuery &rows);

// Whether the text's first word, as the server's lexer reads it (past blanks, comments and
// opening parentheses), is one a query starts with (SELECT, VALUES, TABLE, WITH).
bool pg_starts_as_query(const QString &text, bool standard_strings);
// The first word of a statement that writes (INSERT, UPDATE, DELETE, MERGE) the text holds as
// the server's lexer reads it, outside strings, comments and quoted names; empty: none.
QString pg_writing_word(const QString &text, bool standard_strings);

} // namespace velmora::worker
