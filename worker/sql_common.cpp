#include "worker/sql_common.h"

#include "core/base/vmr_error.h"
#include "core/data/io/text_codec.h"

#include <algorithm>

#include <utility>

namespace velmora::worker {

using namespace velmoracore;

namespace {

bool ident_char(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$'); }

// A word outside quotes and comments that only a statement other than a query holds: the
// guard of the kinds whose database cannot say itself whether a text is a query (ODBC).
bool writing_word(const QString &word)
{
    static const QStringList words{
        QStringLiteral("INSERT"),   QStringLiteral("UPDATE"),   QStringLiteral("DELETE"),   QStringLiteral("MERGE"),
        QStringLiteral("UPSERT"),   QStringLiteral("DROP"),     QStringLiteral("CREATE"),   QStringLiteral("ALTER"),
        QStringLiteral("TRUNCATE"), QStringLiteral("RENAME"),   QStringLiteral("GRANT"),    QStringLiteral("REVOKE"),
        QStringLiteral("EXEC"),     QStringLiteral("EXECUTE"),  QStringLiteral("CALL"),     QStringLiteral("INTO"),
        QStringLiteral("COPY"),     QStringLiteral("BEGIN"),    QStringLiteral("COMMIT"),   QStringLiteral("ROLLBACK"),
        QStringLiteral("SAVEPOINT"), QStringLiteral("DECLARE"), QStringLiteral("LOCK"),     QStringLiteral("UNLOAD"),
        QStringLiteral("ATTACH"),   QStringLiteral("DETACH"),   QStringLiteral("VACUUM"),   QStringLiteral("PRAGMA"),
        QStringLiteral("OUTFILE"),  QStringLiteral("DUMPFILE"), QStringLiteral("SET")};
    return words.contains(word.toUpper());
}

} // namespace

// A built-in that writes, locks or acts outside the read, on the servers whose own parse
// cannot tell (MariaDB, ODBC): sequences, locks, waits for a replica, other sessions and
// connections, files.
bool writing_builtin(const QString &word)
{
    static const QStringList words{
        QStringLiteral("NEXTVAL"),          QStringLiteral("SETVAL"),           QStringLiteral("LASTVAL"),
        QStringLiteral("GET_LOCK"),         QStringLiteral("RELEASE_LOCK"),     QStringLiteral("RELEASE_ALL_LOCKS"),
        QStringLiteral("MASTER_POS_WAIT"),  QStringLiteral("MASTER_GTID_WAIT"), QStringLiteral("SOURCE_POS_WAIT"),
        QStringLiteral("DBLINK"),           QStringLiteral("DBLINK_EXEC"),      QStringLiteral("PG_TERMINATE_BACKEND"),
        QStringLiteral("PG_CANCEL_BACKEND"), QStringLiteral("SET_CONFIG"),      QStringLiteral("PG_NOTIFY"),
        QStringLiteral("LO_EXPORT"),        QStringLiteral("LO_IMPORT"),        QStringLiteral("LO_UNLINK"),
        QStringLiteral("DBMS_LOCK"),        QStringLiteral("DBMS_PIPE"),        QStringLiteral("UTL_FILE"),
        QStringLiteral("UTL_HTTP"),         QStringLiteral("UTL_TCP"),          QStringLiteral("SYSTEM$CANCEL_QUERY"),
        QStringLiteral("SYSTEM$CANCEL_ALL_QUERIES"), QStringLiteral("SYSTEM$ABORT_SESSION"),
        QStringLiteral("SYSTEM$ABORT_TRANSACTION")};
    const QString w = word.toUpper();
    return words.contains(w) || w.startsWith(QLatin1String("PG_ADVISORY_")) || w.startsWith(QLatin1String("PG_TRY_ADVISORY_"));
}

QString write_cancelled_text()
{
    return QStringLiteral("The write was cancelled, and nothing of it was kept: its request was cancelled or the Cloud Worker stopped");
}

QString single_statement(const QString &sql, const QString &driver, QStringList *calls, QStringList *routine_calls,
                         bool pg_backslash_strings)
{
    const bool pg = driver == QLatin1String("QPSQL");
    const bool my = driver == QLatin1String("QMYSQL");
    const bool lite = driver == QLatin1String("QSQLITE");
    // No parse of the database's own decides for the other kinds: where dialects read a
    // spelling differently, the text is refused, and it must read as a query.
    const bool other = !pg && !my && !lite;
    const qsizetype n = sql.size();
    const auto at = [&](qsizetype k) { return k < n ? sql[k] : QChar(); };
    const auto unsure = [](const QString &what) { return ValueError(NOT_SURE_ONE_QUERY + what); };
    qsizetype i = 0;
    qsizetype end = -1; // the first statement's semicolon
    QString first_word;
    QString last_word;
    bool after_dot = false; // the last thing read was a "."
    // Whether what follows k, past blanks and comments, opens a call's parentheses.
    const auto opens_call = [&](qsizetype k) {
        while (k < n) {
            if (sql[k].isSpace()) {
                ++k;
            } else if (sql[k] == QLatin1Char('/') && at(k + 1) == QLatin1Char('*')) {
                const qsizetype close = sql.indexOf(QLatin1String("*/"), k + 2);
                k = close < 0 ? n : close + 2;
            } else if ((sql[k] == QLatin1Char('-') && at(k + 1) == QLatin1Char('-')) || (my && sql[k] == QLatin1Char('#'))) {
                const qsizetype close = sql.indexOf(QLatin1Char('\n'), k);
                k = close < 0 ? n : close + 1;
            } else {
                return sql[k] == QLatin1Char('(');
            }
        }
        return false;
    };
    // Whether the name being read follows a "." (a name of a database or schema before it).
    bool dotted = false;
    const auto note_call = [&](const QString &name, qsizetype after, bool quoted) {
        if (!opens_call(after))
            return;
        if (calls)
            *calls << name;
        if (routine_calls && (dotted || quoted))
            *routine_calls << name;
    };
    // U&"..." and U&'...' spell characters as escapes that only some databases read; on
    // PostgreSQL a name so spelled is not the name a check of names would see.
    const auto unicode_escapes = [&](bool name) {
        if ((other || (pg && name)) && i >= 2 && sql[i - 1] == QLatin1Char('&') && sql[i - 2].toUpper() == QLatin1Char('U'))
            throw unsure(QStringLiteral("a name or text spelled with Unicode escapes (U&)"));
    };
    // A run quoted by q from i: a doubled q stays inside it, and so does an escaped one.
    const auto skip_quoted = [&](QChar q, bool backslash) {
        for (++i; i < n; ++i) {
            if (other && sql[i] == QLatin1Char('\\') && at(i + 1) == q)
                throw unsure(QStringLiteral("a backslash before a quote, which some databases read as an escape"));
            if (backslash && sql[i] == QLatin1Char('\\')) {
                ++i;
            } else if (sql[i] == q) {
                if (at(i + 1) != q) {
                    ++i;
                    return;
                }
                ++i;
            }
        }
    };
    const auto skip_line = [&] {
        for (; i < n && sql[i] != QLatin1Char('\n'); ++i) {
            const char16_t u = sql[i].unicode();
            if (other && (u == '\r' || u == '\v' || u == '\f' || u == 0x85 || u == 0x2028 || u == 0x2029))
                throw unsure(QStringLiteral("a line comment with a line break other than a line feed"));
        }
    };
    // A NUL ends the text for some readers and not for others.
    if (sql.contains(QChar(0)))
        throw unsure(QStringLiteral("a NUL character"));
    while (i < n) {
        const QChar c = sql[i];
        if (c.isSpace()) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('-') && at(i + 1) == QLatin1Char('-')) {
            // MySQL's "--" opens a comment only before an ASCII blank or control character (or
            // at the end); what it does before other blanks is not ours to guess.
            const char16_t next = at(i + 2).unicode();
            if ((my || other) && next > 0x7f)
                throw unsure(QStringLiteral("\"--\" before a character other than an ASCII blank"));
            if (!my || i + 2 >= n || next <= 0x20 || next == 0x7f) {
                skip_line();
                continue;
            }
        }
        if (c == QLatin1Char('#') && (my || other)) {
            if (other)
                throw unsure(QStringLiteral("\"#\", a comment in some databases and not in others"));
            skip_line();
            continue;
        }
        if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('*')) {
            // MySQL runs the text of "/*! ... */" and "/*M! ... */" as SQL.
            if ((my || other) && (at(i + 2) == QLatin1Char('!') || (at(i + 2) == QLatin1Char('M') && at(i + 3) == QLatin1Char('!'))))
                throw unsure(QStringLiteral("an executable comment (\"/*!\"), whose text the database runs"));
            // PostgreSQL's block comments nest.
            int depth = 1;
            for (i += 2; i < n && depth > 0;) {
                if (sql[i] == QLatin1Char('*') && at(i + 1) == QLatin1Char('/')) {
                    --depth;
                    i += 2;
                } else if (sql[i] == QLatin1Char('/') && at(i + 1) == QLatin1Char('*')) {
                    if (other)
                        throw unsure(QStringLiteral("a comment inside a comment, which some databases nest"));
                    if (pg)
                        ++depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            continue;
        }
        if (c == QLatin1Char(';')) {
            if (end < 0)
                end = i;
            ++i;
            continue;
        }
        if (end >= 0)
            throw ValueError(MORE_THAN_ONE_STATEMENT);
        dotted = std::exchange(after_dot, false);
        // What the text starts with, other than a word or a parenthesis, is no query's start.
        if (other && first_word.isEmpty() && c != QLatin1Char('(') && !c.isLetter() && c != QLatin1Char('_'))
            first_word = QString(c);
        if (c == QLatin1Char('\'')) {
            const bool escape_string = pg && i > 0 && (sql[i - 1] == QLatin1Char('E') || sql[i - 1] == QLatin1Char('e')) &&
                                       (i < 2 || !ident_char(sql[i - 2]));
            unicode_escapes(false);
            skip_quoted(c, my || escape_string || (pg && pg_backslash_strings));
            continue;
        }
        if (c == QLatin1Char('"')) {
            unicode_escapes(true);
            const qsizetype from = i;
            skip_quoted(c, my);
            // A quoted name is the built-in of that name where a database takes it as a call.
            const QString name = sql.mid(from + 1, i - from - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""));
            if (other && writing_builtin(name))
                throw ValueError(CALLS_A_WRITER + name);
            if (pg)
                note_call(name, i, true);
            continue;
        }
        if (c == QLatin1Char('`') && (my || lite)) {
            const qsizetype from = i;
            skip_quoted(c, false);
            if (my) {
                const QString name = sql.mid(from + 1, i - from - 2).replace(QStringLiteral("``"), QStringLiteral("`"));
                if (writing_builtin(name) && opens_call(i))
                    throw ValueError(CALLS_A_WRITER + name);
                note_call(name, i, true);
            }
            continue;
        }
        if (c == QLatin1Char('[') && lite) {
            const qsizetype close = sql.indexOf(QLatin1Char(']'), i + 1);
            i = close < 0 ? n : close + 1;
            continue;
        }
        // PostgreSQL's $tag$ ... $tag$ (not $1, nor a name holding a dollar).
        if (c == QLatin1Char('$') && (pg || other) && (i == 0 || !ident_char(sql[i - 1])) && !at(i + 1).isDigit()) {
            qsizetype k = i + 1;
            while (k < n && (sql[k].isLetterOrNumber() || sql[k] == QLatin1Char('_')))
                ++k;
            if (k < n && sql[k] == QLatin1Char('$')) {
                if (other)
                    throw unsure(QStringLiteral("a dollar-quoted text, which only some databases read as one"));
                const QString tag = sql.mid(i, k - i + 1);
                const qsizetype close = sql.indexOf(tag, k + 1);
                i = close < 0 ? n : close + tag.size();
                continue;
            }
        }
        if (c.isLetter() || c == QLatin1Char('_')) {
            qsizetype k = i;
            while (k < n && ident_char(sql[k]))
                ++k;
            const QString word = sql.mid(i, k - i);
            if (other && first_word.isEmpty())
                first_word = word.toUpper();
            if (other && writing_word(word))
                throw ValueError(NOT_A_QUERY + QStringLiteral(" (\"%1\" is not part of one)").arg(word));
            // "NEXT VALUE FOR s" moves a sequence as NEXTVAL(s) does.
            if ((other || my) && (writing_builtin(word) ||
                (word.compare(QLatin1String("VALUE"), Qt::CaseInsensitive) == 0 &&
                 last_word.compare(QLatin1String("NEXT"), Qt::CaseInsensitive) == 0)))
                throw ValueError(CALLS_A_WRITER + (writing_builtin(word) ? word : QStringLiteral("NEXT VALUE FOR")));
            note_call(word, k, false);
            last_word = word;
            i = k;
            continue;
        }
        after_dot = c == QLatin1Char('.');
        ++i;
    }
    if (other && !first_word.isEmpty() && first_word != QLatin1String("SELECT") && first_word != QLatin1String("WITH") &&
        first_word != QLatin1String("VALUES"))
        throw ValueError(NOT_A_QUERY);
    return (end < 0 ? sql : sql.left(end)).trimmed();
}

QStringList times_kept_as_text(const DataFrame &df, const std::vector<DType> &started)
{
    QStringList out;
    for (int i = 0; i < df.num_cols() && std::size_t(i) < started.size(); ++i)
        if (started[std::size_t(i)] == DType::DATETIME && df.column(i).dtype() != DType::DATETIME)
            out << QStringLiteral("Column '%1' holds date-times before 1677-09-21 or after 2262-04-11, which a worksheet's "
                                  "date-times cannot hold: the column is kept as the database's text")
                       .arg(df.columns().value(i));
    return out;
}

QStringList times_of_day_as_text(const DataFrame &df, const std::vector<char> &times)
{
    QStringList out;
    for (int i = 0; i < df.num_cols() && std::size_t(i) < times.size(); ++i)
        if (times[std::size_t(i)] && df.column(i).null_count() < df.column(i).size())
            out << QStringLiteral("Column '%1' holds times, which a worksheet has no type for: the column is kept as the "
                                  "database's text")
                       .arg(df.col_name(i));
    return out;
}

QStringList decimals_rounded(const DataFrame &df, const std::vector<std::int64_t> &lost)
{
    QStringList out;
    for (int i = 0; i < df.num_cols() && std::size_t(i) < lost.size(); ++i)
        if (const std::int64_t n = lost[std::size_t(i)])
            out << QStringLiteral("Column '%1' has %2 with more digits than float64 keeps; %3 read as the nearest float64")
                       .arg(df.col_name(i), n == 1 ? QStringLiteral("1 decimal") : QStringLiteral("%1 decimals").arg(n),
                            n == 1 ? QStringLiteral("it was") : QStringLiteral("they were"));
    return out;
}

bool append_utf8_text(ColumnBuilder &b, std::string_view bytes)
{
    if (std::all_of(bytes.begin(), bytes.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }) ||
        is_valid_utf8(bytes.data(), bytes.size())) {
        b.append_text(bytes);
        return false;
    }
    b.append_text(utf8_replace_invalid(bytes.data(), bytes.size()));
    return true;
}

QStringList bytes_replaced(const DataFrame &df, const std::vector<std::int64_t> &replaced)
{
    QStringList out;
    for (int i = 0; i < df.num_cols() && std::size_t(i) < replaced.size(); ++i)
        if (const std::int64_t n = replaced[std::size_t(i)])
            out << QStringLiteral("Column '%1' has %2 bytes that are not UTF-8 text (binary data): %3 read with U+FFFD "
                                  "in place of each such byte, as a worksheet's texts are UTF-8")
                       .arg(df.col_name(i), n == 1 ? QStringLiteral("1 value holding") : QStringLiteral("%1 values holding").arg(n),
                            n == 1 ? QStringLiteral("it was") : QStringLiteral("they were"));
    return out;
}

bool calendar_day(unsigned y, unsigned m, unsigned d)
{
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1)
        return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= DAYS[m - 1] + (m == 2 && leap);
}

bool calendar_date_text(std::string_view s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    unsigned v[3] = {0, 0, 0};
    const std::size_t from[3] = {0, 5, 8}, len[3] = {4, 2, 2};
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = from[k]; i < from[k] + len[k]; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v[k] = v[k] * 10 + unsigned(s[i] - '0');
        }
    return calendar_day(v[0], v[1], v[2]);
}

QString query_probe(const QString &statement) { return QStringLiteral("SELECT EXISTS (\n%1\n) AS velmora_is_query").arg(statement); }

std::vector<Column> finish_columns(std::vector<ColumnBuilder> &builders)
{
    std::vector<Column> cols;
    cols.reserve(builders.size());
    for (auto &b : builders) {
        Column c = b.finish();
        if (c.dtype() == DType::UINT64) {
            bool fits = true;
            for (std::int64_t r = 0; r < c.size() && fits; ++r)
                fits = c.is_na(r) || c.value<std::uint64_t>(r) <= std::uint64_t(INT64_MAX);
            // Its missing values stay missing (a cast takes none).
            if (fits) {
                ColumnBuilder whole(DType::INT64);
                whole.reserve(c.size());
                for (std::int64_t r = 0; r < c.size(); ++r) {
                    if (c.is_na(r))
                        whole.append_null();
                    else
                        whole.append_int(static_cast<std::int64_t>(c.value<std::uint64_t>(r)));
                }
                c = whole.finish();
            }
        }
        cols.push_back(std::move(c));
    }
    return cols;
}

QStringList unique_column_names(const QStringList &names)
{
    QStringList unique;
    for (const QString &name : names) {
        QString candidate = name.isEmpty() ? QStringLiteral("column") : name;
        for (int k = 1; unique.contains(candidate); ++k)
            candidate = name + QStringLiteral(".%1").arg(k);
        unique << candidate;
    }
    return unique;
}

} // namespace velmora::worker
