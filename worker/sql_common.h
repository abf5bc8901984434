#pragma once

#include "core/data/data_frame.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>
#include <vector>

// What the roads to the relational databases share (Qt's drivers, libpq's, MariaDB's client
// library): each includes this and none includes another.
namespace velmora::worker {

// The rows of one query's read.
struct QueryRows {
    velmoracore::DataFrame df;
    // All rows of the result were read (so their number is its total).
    bool complete = false;
    // What the read noticed without failing.
    QStringList warnings;
};

// A query's column names made unique the way pandas does: duplicates (a join's two "id"s) get
// the first free ".N" suffix, an empty name is "column".
QStringList unique_column_names(const QStringList &names);

// What a read says of its date-time columns that it kept as the database's texts (a value in
// them is past what a worksheet's date-times hold): started, each column's type before its
// rows were read.
QStringList times_kept_as_text(const velmoracore::DataFrame &df, const std::vector<velmoracore::DType> &started);

// What a read says of its columns of times (of day, with an offset or not; MariaDB's times of
// -838:59:59 to 838:59:59), which no type of a worksheet holds: each holding a value is told as
// kept as the database's text. times, whether each column is one.
QStringList times_of_day_as_text(const velmoracore::DataFrame &df, const std::vector<char> &times);

// What a read says of its columns of exact numbers (decimals) that it read as float64: lost,
// each column's count of values with more digits than float64 keeps (empty: none).
QStringList decimals_rounded(const velmoracore::DataFrame &df, const std::vector<std::int64_t> &lost);
// What a read says of its columns of decimals holding NaN (PostgreSQL's numeric 'NaN'), read as a
// float64 NaN, which a worksheet (as pandas) takes as missing: each column's count of them.
QStringList decimals_not_a_number(const velmoracore::DataFrame &df, const std::vector<std::int64_t> &nans);

// Appends a value's bytes as a text of the frame, which holds UTF-8: each byte outside a
// well-formed UTF-8 sequence (a BLOB's, a bytea's) becomes U+FFFD. Returns whether one did.
bool append_utf8_text(velmoracore::ColumnBuilder &b, std::string_view bytes);
// What a read says of the columns whose values lost bytes so: replaced, each column's count of
// values (empty: none).
QStringList bytes_replaced(const velmoracore::DataFrame &df, const std::vector<std::int64_t> &replaced);

// A day of the proleptic Gregorian calendar, year 0 included; MariaDB's zero dates
// ("0000-00-00", "2024-00-10", "2024-02-00") are none.
bool calendar_day(unsigned y, unsigned m, unsigned d);
// Whether the text is "YYYY-MM-DD" of such a day.
bool calendar_date_text(std::string_view s);

// PostgreSQL's identifier characters (scan.l's ident_cont): ASCII letters and digits, "_", "$"
// and every character outside ASCII, whatever Unicode calls it (a currency sign, a blank).
bool pg_ident_char(QChar c);

// The text as PostgreSQL's lexer reads it under standard_conforming_strings on or off, with
// what it reads as a string's contents or a comment blanked (line feeds kept, so positions and
// lines stay) and everything else kept: quotes, quoted names, dollar tags. A "--" comment ends at
// a line feed or a carriage return; block comments nest; a name takes any character outside
// ASCII; E'...' reads backslash escapes whatever the setting, B'...', X'...' and U&'...' none,
// a plain string only with the setting off; a string continued on a later line keeps its
// kind. A text that reads apart between the server's versions is one that the versions it reads
// apart from refuse (1e'x' from 15, a vertical tab outside a string before 16). Nothing for a
// text holding a NUL, where the server's reading ends.
std::optional<QString> pg_code_of(const QString &text, bool standard_strings);

// The one statement a query's text holds, without the semicolons, blanks and comments after
// it, read as the driver's dialect reads quotes, comments and dollar-quoted strings ("QPSQL",
// "QMYSQL", "QSQLITE"; others as standard SQL). Throws ValueError: MORE_THAN_ONE_STATEMENT
// when anything follows the first statement's end, NOT_SURE_ONE_QUERY (and what) where the
// dialects (or our reading and the database's) may read the text differently: a NUL, MySQL's
// executable comments, "--" before a blank outside ASCII on MySQL. PostgreSQL, MariaDB and
// SQLite then decide themselves (RelationalSource::query); for the other servers (reached
// through ODBC), whose database cannot be asked, this reading is the guard: it is stricter (no "#", nested
// comments, dollar quotes or a backslash before a quote) and the text must read as a query
// (NOT_A_QUERY: it starts with SELECT, WITH or VALUES and holds no word of another statement).
// On MariaDB and ODBC it also refuses with CALLS_A_WRITER (and the name) a call of the
// built-ins that move a sequence, take or free a lock, wait for a replica or reach another
// session (NEXTVAL, SETVAL, NEXT VALUE FOR, GET_LOCK, ...). calls, when given, takes the names
// the text calls there (a word or a quoted name before "("): MariaDB's own functions are
// checked against them; routine_calls takes those spelled as a stored routine's name, after a
// "." or quoted (db.f(), `f`()), as MariaDB spells them in a view's definition. A quoted name
// of those built-ins is refused as its bare word is (on ODBC a "name", on MariaDB a `name`
// called), and on ODBC a U& spelling (on PostgreSQL one of a name) as not sure.
// On PostgreSQL the text is read as the server's lexer reads it (pg_code_of), and refused as not
// sure where that reading is. pg_backslash_strings: the session reads a backslash as an escape in
// every plain string (its standard_conforming_strings is off), not only in E'...'.
QString single_statement(const QString &sql, const QString &driver, QStringList *calls = nullptr,
                         QStringList *routine_calls = nullptr, bool pg_backslash_strings = false);

// A built-in that writes, locks or acts outside the read (sequences, locks, waits for a replica,
// other sessions and connections, files), refused by name where the server's own parse
// cannot tell.
bool writing_builtin(const QString &word);

// The read's columns: an unsigned column is int64, as any whole number column, unless a value
// is past it.
std::vector<velmoracore::Column> finish_columns(std::vector<velmoracore::ColumnBuilder> &builders);

// What a write that a cancel ended says.
QString write_cancelled_text();

inline const QString MORE_THAN_ONE_STATEMENT =
    QStringLiteral("The query holds more than one statement: a query is read as one statement, so nothing was run");
inline const QString NOT_A_QUERY =
    QStringLiteral("The query was not run: a query read runs only a query (SELECT, WITH or VALUES)");
inline const QString NOT_SURE_ONE_QUERY =
    QStringLiteral("The query was not run: it cannot be read for certain as one query, as it holds ");
inline const QString CALLS_A_WRITER =
    QStringLiteral("The query was not run: a query read calls nothing that writes or acts outside the read, and it calls ");
inline const QString NO_COLUMNS =
    QStringLiteral("The query was not read: its statement gives no columns, so it is not a query to read");

// The statement as the operand of EXISTS ("SELECT EXISTS (statement)"): only a query parses
// there. Prepared by the servers' reads, never run.
QString query_probe(const QString &statement);

} // namespace velmora::worker
