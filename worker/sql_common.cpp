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

bool pg_ident_char(QChar c)
{
    const char16_t u = c.unicode();
    return u > 0x7f || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$';
}

namespace {

bool pg_ident_start(QChar c) { return pg_ident_char(c) && c != QLatin1Char('$') && !(c >= QLatin1Char('0') && c <= QLatin1Char('9')); }
bool ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

} // namespace

std::optional<QString> pg_code_of(const QString &text, bool standard_strings)
{
    QString out = text;
    // The server reads the text up to a NUL.
    if (text.contains(QChar(0)))
        return std::nullopt;
    const qsizetype n = text.size();
    const auto at = [&](qsizetype k) { return k < n ? text[k] : QChar(); };
    const auto blank = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < std::min(to, n); ++k)
            if (text[k] != QLatin1Char('\n'))
                out[k] = QLatin1Char(' ');
    };
    const auto newline = [](QChar c) { return c == QLatin1Char('\n') || c == QLatin1Char('\r'); };
    // The end of a "--" comment: its line break (a line feed or a carriage return), or the end.
    const auto comment_end = [&](qsizetype k) {
        while (k < n && !newline(text[k]))
            ++k;
        return k;
    };
    // After a string's closing quote at k, the quote that continues it (blanks holding a line
    // break, "--" comments among them, then a quote: scan.l's quotecontinue), or -1. A vertical
    // tab is a blank there as from PostgreSQL 16; before it, outside a comment, the server
    // refuses the text.
    const auto continued_at = [&](qsizetype k) -> qsizetype {
        const auto horizontal = [](QChar c) {
            return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\f') || c == QLatin1Char('\v');
        };
        qsizetype j = k + 1;
        while (j < n) {
            if (horizontal(text[j]))
                ++j;
            else if (text[j] == QLatin1Char('-') && at(j + 1) == QLatin1Char('-'))
                j = comment_end(j);
            else
                break;
        }
        if (j >= n || !newline(text[j]))
            return -1;
        for (++j; j < n;) {
            if (horizontal(text[j]) || newline(text[j])) {
                ++j;
            } else if (text[j] == QLatin1Char('-') && at(j + 1) == QLatin1Char('-')) {
                j = comment_end(j);
                if (j >= n)
                    return -1;
                ++j;
            } else {
                break;
            }
        }
        return j < n && text[j] == QLatin1Char('\'') ? j : -1;
    };
    // The last name or keyword read, [word_from, word_to): the letter before a quote is a
    // string's kind only as a word of its own.
    qsizetype word_from = -1, word_to = -1;
    for (qsizetype i = 0; i < n;) {
        const QChar c = text[i];
        if (c == QLatin1Char('-') && at(i + 1) == QLatin1Char('-')) {
            const qsizetype end = comment_end(i);
            blank(i, end);
            i = end;
        } else if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('*')) {
            // The server's block comments nest.
            qsizetype k = i + 2;
            for (int depth = 1; k < n && depth > 0;) {
                if (text[k] == QLatin1Char('*') && at(k + 1) == QLatin1Char('/')) {
                    --depth;
                    k += 2;
                } else if (text[k] == QLatin1Char('/') && at(k + 1) == QLatin1Char('*')) {
                    ++depth;
                    k += 2;
                } else {
                    ++k;
                }
            }
            blank(i, k);
            i = k;
        } else if (c == QLatin1Char('"')) {
            // A quoted name stays: a doubled quote is inside it.
            qsizetype k = i + 1;
            while (k < n && (text[k] != QLatin1Char('"') || at(k + 1) == QLatin1Char('"')))
                k += text[k] == QLatin1Char('"') ? 2 : 1;
            i = k + 1;
        } else if (c == QLatin1Char('\'')) {
            // The string's kind, from the word just before its quote: E'...' reads backslash
            // escapes, B'...' and X'...' none and end at any quote, U&'...' none; a plain one (N'...'
            // too, or after a longer word) reads them only with standard_conforming_strings off.
            const bool one_letter = word_to == i && word_to - word_from == 1;
            const QChar letter = one_letter ? text[i - 1].toUpper() : QChar();
            const bool unicode = i >= 2 && text[i - 1] == QLatin1Char('&') && word_to == i - 1 && word_to - word_from == 1 &&
                                 text[i - 2].toUpper() == QLatin1Char('U');
            const bool plain_escapes = !standard_strings;
            bool escapes = plain_escapes, doubled = true;
            if (letter == QLatin1Char('E')) {
                escapes = true;
            } else if (letter == QLatin1Char('B') || letter == QLatin1Char('X')) {
                escapes = false;
                doubled = false;
            } else if (unicode) {
                escapes = false;
            }
            qsizetype k = i + 1;
            while (true) {
                for (; k < n; ++k) {
                    if (text[k] == QLatin1Char('\\') && escapes) {
                        ++k;
                    } else if (text[k] == QLatin1Char('\'')) {
                        if (!doubled || at(k + 1) != QLatin1Char('\''))
                            break;
                        ++k;
                    }
                }
                blank(i + 1, k);
                if (k >= n) {
                    i = n;
                    break;
                }
                // A string continued on another line keeps its kind.
                const qsizetype next = continued_at(k);
                if (next < 0) {
                    i = k + 1;
                    break;
                }
                blank(k + 1, next);
                i = next;
                k = next + 1;
            }
        } else if (c == QLatin1Char('$')) {
            // $tag$ ... $tag$, the tag a name's characters but "$" (not $1, a parameter); a "$"
            // that starts neither stands alone, and what follows it is read again.
            qsizetype k = i + 1;
            if (k < n && ascii_digit(text[k])) {
                while (k < n && ascii_digit(text[k]))
                    ++k;
                i = k;
                continue;
            }
            while (k < n && pg_ident_char(text[k]) && text[k] != QLatin1Char('$'))
                ++k;
            if (k < n && text[k] == QLatin1Char('$')) {
                const QString tag = text.mid(i, k - i + 1);
                const qsizetype close = text.indexOf(tag, k + 1);
                blank(k + 1, close < 0 ? n : close);
                i = close < 0 ? n : close + tag.size();
            } else {
                ++i;
            }
        } else if (ascii_digit(c) || (c == QLatin1Char('.') && ascii_digit(at(i + 1)))) {
            // A number as the server ends it (1.5e-3); a letter after it starts a word of its
            // own, where the server takes it at all (it refuses "1e" as trailing junk from 15).
            qsizetype k = i;
            while (k < n && ascii_digit(text[k]))
                ++k;
            if (k < n && text[k] == QLatin1Char('.') && at(k + 1) != QLatin1Char('.')) {
                ++k;
                while (k < n && ascii_digit(text[k]))
                    ++k;
            }
            if (k < n && (text[k] == QLatin1Char('e') || text[k] == QLatin1Char('E'))) {
                qsizetype e = k + 1;
                if (e < n && (text[e] == QLatin1Char('+') || text[e] == QLatin1Char('-')))
                    ++e;
                if (e < n && ascii_digit(text[e])) {
                    while (e < n && ascii_digit(text[e]))
                        ++e;
                    k = e;
                }
            }
            i = k;
        } else if (pg_ident_start(c)) {
            qsizetype k = i;
            while (k < n && pg_ident_char(text[k]))
                ++k;
            word_from = i;
            word_to = k;
            i = k;
        } else {
            ++i;
        }
    }
    return out;
}

QString write_cancelled_text()
{
    return QStringLiteral("The write was cancelled, and nothing of it was kept: its request was cancelled or the Cloud Worker stopped");
}

QString single_statement(const QString &sql_text, const QString &driver, QStringList *calls, QStringList *routine_calls,
                         bool pg_backslash_strings)
{
    const bool pg = driver == QLatin1String("QPSQL");
    const bool my = driver == QLatin1String("QMYSQL");
    const bool lite = driver == QLatin1String("QSQLITE");
    // No parse of the database's own decides for the other kinds: where dialects read a
    // spelling differently, the text is refused, and it must read as a query.
    const bool other = !pg && !my && !lite;
    const auto unsure = [](const QString &what) { return ValueError(NOT_SURE_ONE_QUERY + what); };
    // A NUL ends the text for some readers and not for others.
    if (sql_text.contains(QChar(0)))
        throw unsure(QStringLiteral("a NUL character"));
    // PostgreSQL's strings and comments are read as its lexer reads them, their contents
    // blanked; what is left is read for its statements' ends, its names and its calls, with the
    // server's blanks and names' characters.
    std::optional<QString> pg_code;
    if (pg && !(pg_code = pg_code_of(sql_text, !pg_backslash_strings)))
        throw unsure(QStringLiteral("what the server's versions read apart"));
    const QString &sql = pg ? *pg_code : sql_text;
    const qsizetype n = sql.size();
    const auto at = [&](qsizetype k) { return k < n ? sql[k] : QChar(); };
    const auto blank = [&](QChar c) {
        if (!pg)
            return c.isSpace();
        const char16_t u = c.unicode();
        return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == '\v';
    };
    const auto name_char = [&](QChar c) { return pg ? pg_ident_char(c) : ident_char(c); };
    const auto name_start = [&](QChar c) {
        return pg ? pg_ident_char(c) && c != QLatin1Char('$') && !(c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                  : c.isLetter() || c == QLatin1Char('_');
    };
    qsizetype i = 0;
    qsizetype end = -1; // the first statement's semicolon
    QString first_word;
    QString last_word;
    bool after_dot = false; // the last thing read was a "."
    // Whether what follows k, past blanks and comments, opens a call's parentheses.
    const auto opens_call = [&](qsizetype k) {
        while (k < n) {
            if (blank(sql[k])) {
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
    while (i < n) {
        const QChar c = sql[i];
        if (blank(c)) {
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
        if (other && first_word.isEmpty() && c != QLatin1Char('(') && !name_start(c))
            first_word = QString(c);
        if (c == QLatin1Char('\'')) {
            const bool escape_string = pg && i > 0 && (sql[i - 1] == QLatin1Char('E') || sql[i - 1] == QLatin1Char('e')) &&
                                       (i < 2 || !name_char(sql[i - 2]));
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
        // PostgreSQL's $tag$ ... $tag$ (not $1, nor a name holding a dollar, which the name
        // read whole).
        if (c == QLatin1Char('$') && (pg || other) && (pg || i == 0 || !ident_char(sql[i - 1])) && !at(i + 1).isDigit()) {
            qsizetype k = i + 1;
            while (k < n && (pg ? pg_ident_char(sql[k]) && sql[k] != QLatin1Char('$')
                                : sql[k].isLetterOrNumber() || sql[k] == QLatin1Char('_')))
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
        if (name_start(c)) {
            qsizetype k = i;
            while (k < n && name_char(sql[k]))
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
    return (end < 0 ? sql_text : sql_text.left(end)).trimmed();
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

QStringList decimals_not_a_number(const DataFrame &df, const std::vector<std::int64_t> &nans)
{
    QStringList out;
    for (int i = 0; i < df.num_cols() && std::size_t(i) < nans.size(); ++i)
        if (const std::int64_t n = nans[std::size_t(i)])
            out << QStringLiteral("Column '%1' has %2 NaN (not a number) in the database: %3 read as NaN, which a worksheet "
                                  "takes as missing")
                       .arg(df.col_name(i), n == 1 ? QStringLiteral("1 decimal that is") : QStringLiteral("%1 decimals that are").arg(n),
                            n == 1 ? QStringLiteral("it is") : QStringLiteral("they are"));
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
