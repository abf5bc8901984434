/*
 * Runs one statement through the MariaDB client library and turns its result into a frame with
 * warnings. The read prepares and executes the statement, binds a fixed buffer to each result
 * column, then fetches row by row and feeds one ColumnBuilder per column. The buffers, the
 * builders and the per-column tallies share one index, so entry i of each belongs to result column
 * i. Date-times start as 64-bit nanoseconds, and a column changes to text midway when a value does
 * not fit. The tallies gathered during the loop become the warnings once the frame is built.
 */
#include "worker/mariadb_read.h"

#include "core/base/vmr_error.h"
#include "core/data/value_format.h"

#include <QByteArray>
#include <QDate>

#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// "YYYY-MM-DD HH:MM:SS" and the first `decimals` digits of its microseconds, as MariaDB
// prints a date-time of that many decimals.
std::string mariadb_datetime_text(std::int64_t y, unsigned m, unsigned d, unsigned h, unsigned mi, unsigned s,
                                  unsigned long us, unsigned decimals)
{
    // The fraction is cut, not rounded: 129999 microseconds at 2 decimals print as ".12". The
    // modulo keeps it to six digits, which with the terminator fit frac, and the cap at 6 covers
    // columns whose metadata gives a larger decimals value.
    char b[64];
    int n = std::snprintf(b, sizeof b, "%04lld-%02u-%02u %02u:%02u:%02u", (long long)y, m, d, h, mi, s);
    if (decimals > 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, "%06lu", us % 1000000);
        n += std::snprintf(b + n, sizeof b - std::size_t(n), ".%.*s", int(std::min(decimals, 6u)), frac);
    }
    return std::string(b, std::size_t(n));
}

// A date-time column read so far, as the server's texts at its decimals, for one that goes on
// with a value datetime64[ns] cannot hold.
void datetimes_as_text(ColumnBuilder &b, unsigned decimals)
{
    // finish() hands over what was read, and the builder behind b is replaced at the end, so the
    // caller's reference goes on as a text builder with the same rows in the same order. The one
    // extra row reserved is for the value that caused the change, which the caller appends itself.
    const Column so_far = b.finish();
    ColumnBuilder texts(DType::OBJECT);
    texts.reserve(so_far.size() + 1);
    for (std::int64_t r = 0; r < so_far.size(); ++r) {
        if (so_far.is_na(r)) {
            texts.append_null();
            continue;
        }
        const std::int64_t v = so_far.value<std::int64_t>(r);
        // Floor division keeps times before 1970 on the right day. One second before the epoch is
        // v = -1000000000: day becomes -1 and in_day 86399000000 microseconds, which prints as
        // 1969-12-31 23:59:59. Plain division would give day 0 and a negative time of day.
        const std::int64_t day = floor_div(v, 86400000000000LL);
        const std::int64_t in_day = (v - day * 86400000000000LL) / 1000;
        std::int64_t y;
        unsigned m, d;
        civil_from_days(day, &y, &m, &d);
        texts.append_text(mariadb_datetime_text(y, m, d, unsigned(in_day / 3600000000LL), unsigned(in_day / 60000000 % 60),
                                                unsigned(in_day / 1000000 % 60), (unsigned long)(in_day % 1000000), decimals));
    }
    b = std::move(texts);
}

// One result column of MariaDB's, bound to what the client library gives: whole numbers as
// 64 bits, dates and date-times in its own structure (microseconds), the rest as the bytes of
// its text (a time as the server prints it, -838:59:59.999999 included).
struct MariaDbColumn {
    // Selects both the buffer that is bound and the way a fetched value is appended, so a new kind
    // needs a branch in the binding code and in the row loop.
    enum Kind { INT, BITS, NUMBER, DATE, DATETIME, TEXT, BYTES } kind = TEXT;
    unsigned decimals = 0;
    bool exact = false; // a DECIMAL: its text is the exact number
    long long whole = 0;
    MYSQL_TIME time{};
    // Holds the start of a value fetched as text, without relying on a terminator: length says how
    // many bytes count. Values over 256 bytes go through long_text.
    char inline_text[256];
    std::string long_text;
    // The full length of the value in the current row, which can be larger than inline_text. That
    // is how a cut value is recognised.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

} // namespace

// Rows are not stored on the client first: each fetch takes the next one from the server, so
// memory grows with the rows kept and not with the whole result. A cut read simply leaves the
// loop, and closing the statement discards what is still pending.
QueryRows MariaDbRead::read(const QString &statement, std::optional<std::int64_t> max_rows)
{
    MYSQL *my = m_mysql;
    const std::function<void()> &check_cancelled = m_check_cancelled;
    // Declared before the result metadata, so it is destroyed after it. If there is no statement
    // handle, the reason can only be read from the connection.
    std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> st(mysql_stmt_init(my), &mysql_stmt_close);
    if (!st)
        throw VMRError(QStringLiteral("The query failed: ") + QString::fromUtf8(mysql_error(my)));
    // Builds the error and leaves the throw to the caller. The cancel check comes first because a
    // cancelled read may surface as an ordinary client error; check_cancelled then throws its own
    // exception in place of the server's message.
    const auto failed = [&](const QString &what) {
        check_cancelled();
        return VMRError(what + QString::fromUtf8(mysql_stmt_error(st.get())));
    };
    // Kept in a variable because prepare takes a bare pointer, and its length is counted in bytes
    // of UTF-8, not in characters.
    const QByteArray sql = statement.toUtf8();
    if (mysql_stmt_prepare(st.get(), sql.constData(), static_cast<unsigned long>(sql.size())) != 0 ||
        mysql_stmt_execute(st.get()) != 0)
        throw failed(QStringLiteral("The query failed: "));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(st.get()), &mysql_free_result);
    if (!meta) {
        // Missing metadata has two meanings: an error, or a statement that succeeded but has no
        // result set, such as an UPDATE. The statement's error number tells them apart.
        if (mysql_stmt_errno(st.get()) != 0)
            throw failed(QStringLiteral("The query failed: "));
        // Not a result to read: never reported as an empty one.
        throw VMRError(NO_COLUMNS);
    }
    const unsigned n = mysql_num_fields(meta.get());
    if (n == 0)
        throw VMRError(NO_COLUMNS);
    // The array belongs to meta. It is read again for the warnings after the last row, so meta has
    // to live until the end.
    const MYSQL_FIELD *fields = mysql_fetch_fields(meta.get());
    // Both vectors get their final size here because each bind stores addresses inside its
    // MariaDbColumn. Growing cols later would leave the client library writing to freed memory.
    std::vector<MariaDbColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<ColumnBuilder> builders;
    builders.reserve(n);
    std::vector<DType> started;
    QStringList names;
    for (unsigned i = 0; i < n; ++i) {
        const MYSQL_FIELD &f = fields[i];
        MariaDbColumn &c = cols[i];
        MYSQL_BIND &b = binds[i];
        std::memset(&b, 0, sizeof b);
        b.is_null = &c.is_null;
        b.error = &c.error;
        b.length = &c.length;
        c.decimals = f.decimals;
        const bool is_unsigned = f.flags & UNSIGNED_FLAG;
        DType dtype = DType::OBJECT;
        switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
        case MYSQL_TYPE_LONGLONG:
            c.kind = MariaDbColumn::INT;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &c.whole;
            b.is_unsigned = is_unsigned;
            // Only an unsigned BIGINT can exceed the signed 64-bit range. An unsigned INT reaches
            // at most 4294967295 and stays INT64.
            dtype = f.type == MYSQL_TYPE_LONGLONG && is_unsigned ? DType::UINT64 : DType::INT64;
            break;
        case MYSQL_TYPE_BIT:
            c.kind = MariaDbColumn::BITS;
            dtype = is_unsigned ? DType::UINT64 : DType::INT64;
            break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            c.kind = MariaDbColumn::NUMBER;
            // Floats and decimals are both fetched as text. For a DECIMAL this keeps the exact
            // digits at hand, so that the row loop can compare them with the double they become.
            c.exact = f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL;
            dtype = DType::FLOAT64;
            break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            // The dtype stays OBJECT: a date is kept as text from the first row, so it has no
            // range limit and needs no change midway.
            c.kind = MariaDbColumn::DATE;
            break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            c.kind = MariaDbColumn::DATETIME;
            dtype = DType::DATETIME;
            break;
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_GEOMETRY:
        case MYSQL_TYPE_JSON:
            c.kind = f.flags & BINARY_FLAG ? MariaDbColumn::BYTES : MariaDbColumn::TEXT;
            break;
        default:
            c.kind = MariaDbColumn::TEXT;
        }
        if (c.kind == MariaDbColumn::DATE || c.kind == MariaDbColumn::DATETIME) {
            // The client library fills a MYSQL_TIME for these types, which carries microseconds
            // and can hold a month or day of 0.
            b.buffer_type = f.type;
            b.buffer = &c.time;
            b.buffer_length = sizeof c.time;
        } else if (c.kind != MariaDbColumn::INT) {
            // A longer text is fetched again into a buffer of its length.
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = c.inline_text;
            b.buffer_length = sizeof c.inline_text;
        }
        builders.emplace_back(dtype);
        // Remembers the dtype each column began with, since its builder may have turned to text by
        // the end of the read.
        started.push_back(dtype);
        names << QString::fromUtf8(f.name);
    }
    if (mysql_stmt_bind_result(st.get(), binds.data()) != 0)
        throw failed(QStringLiteral("Reading the query's rows failed: "));
    // Gives the bytes of column i in the current row. The view points into that column's own
    // buffers, so it holds until the next fetch or the next call for the same column.
    const auto text_of = [&](unsigned i) -> std::string_view {
        MariaDbColumn &c = cols[i];
        // A value of exactly 256 bytes still fits. One of 300 bytes arrives with its first 256 in
        // inline_text and length 300, and is then fetched whole, from offset 0, into long_text.
        // This must happen before the next row is fetched.
        if (c.length <= sizeof c.inline_text)
            return std::string_view(c.inline_text, c.length);
        c.long_text.resize(c.length);
        MYSQL_BIND whole;
        std::memset(&whole, 0, sizeof whole);
        unsigned long length = 0;
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = c.long_text.data();
        whole.buffer_length = c.length;
        whole.length = &length;
        if (mysql_stmt_fetch_column(st.get(), &whole, i, 0) != 0)
            throw failed(QStringLiteral("Reading the query's rows failed: "));
        return std::string_view(c.long_text.data(), std::min<std::size_t>(length, c.long_text.size()));
    };
    QueryRows out;
    std::vector<std::int64_t> zero_dates(n, 0);
    std::vector<char> past_datetime64(n, 0);
    std::vector<std::int64_t> rounded(n, 0);
    std::vector<std::int64_t> replaced(n, 0);
    out.complete = true;
    std::int64_t rows = 0;
    while (true) {
        // A truncated row has a return code of its own, neither 1 nor MYSQL_NO_DATA, and goes on
        // to the loop below, where text_of fetches the long values again.
        const int rc = mysql_stmt_fetch(st.get());
        if (rc == MYSQL_NO_DATA)
            break;
        if (rc == 1)
            throw failed(QStringLiteral("Reading the query's rows failed: "));
        // One row past the cut says the result went on.
        if (max_rows && rows >= *max_rows) {
            // With max_rows 100, the 101st fetched row is dropped and complete becomes false. A
            // result of exactly 100 rows ends with MYSQL_NO_DATA and stays complete.
            out.complete = false;
            break;
        }
        for (unsigned i = 0; i < n; ++i) {
            MariaDbColumn &c = cols[i];
            ColumnBuilder &b = builders[i];
            // Checked before the kind, because the buffers hold no value of this row when it is
            // NULL. The gap is appended so that all builders keep the same number of rows.
            if (c.is_null) {
                b.append_null();
                continue;
            }
            switch (c.kind) {
            case MariaDbColumn::INT:
                if (b.dtype() == DType::UINT64)
                    b.append_uint(static_cast<std::uint64_t>(c.whole));
                else
                    b.append_int(c.whole);
                break;
            case MariaDbColumn::BITS: {
                // The bits, first byte highest.
                std::uint64_t v = 0;
                // Bytes 0x01 0x01, a BIT(9) with its first and last bits set, give 1 and then 1 <<
                // 8 | 1 = 257. The cast to unsigned char stops a byte of 0x80 or more from being
                // sign-extended over the bits already collected.
                for (const char byte : text_of(i))
                    v = v << 8 | static_cast<unsigned char>(byte);
                if (b.dtype() == DType::UINT64)
                    b.append_uint(v);
                else
                    b.append_int(static_cast<std::int64_t>(v));
                break;
            }
            case MariaDbColumn::NUMBER: {
                bool ok = false;
                const std::string_view t = text_of(i);
                const double v = QByteArray::fromRawData(t.data(), qsizetype(t.size())).toDouble(&ok);
                if (ok)
                    b.append_double(v);
                else
                    b.append_null();
                // A DECIMAL's digits past what float64 keeps are told.
                if (ok && c.exact && !double_shows_decimal_text(v, t))
                    ++rounded[i];
                break;
            }
            case MariaDbColumn::DATE: {
                // Its ISO text, as a date-only CSV column reads; a zero date (a month or day of 0,
                // as sql_mode lets in) is the server's text too, and told.
                const MYSQL_TIME &t = c.time;
                // Adds 1 for a value that is no calendar day. The text is still written from the
                // raw fields, so 2024-00-15 stays "2024-00-15".
                zero_dates[i] += !calendar_day(t.year, t.month, t.day);
                char d[16];
                const int len = std::snprintf(d, sizeof d, "%04u-%02u-%02u", t.year, t.month, t.day);
                b.append_text(std::string_view(d, std::size_t(len)));
                break;
            }
            case MariaDbColumn::DATETIME: {
                // The wall-clock time the server gave, at its microseconds.
                const MYSQL_TIME &t = c.time;
                const bool day = calendar_day(t.year, t.month, t.day);
                std::int64_t ns = 0;
                // The day test comes first, so days_from_civil is not called for a month or day of
                // 0. The sum is taken in microseconds, which fit easily, and only the step to
                // nanoseconds can overflow: 2300-01-01 is 10413792000 seconds, about 1.04e19
                // nanoseconds, above the 64-bit limit of about 9.22e18.
                const bool fits = day && !__builtin_mul_overflow((days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600LL +
                                                                  t.minute * 60LL + t.second) * 1000000LL + std::int64_t(t.second_part),
                                                                 std::int64_t(1000), &ns);
                // True until the first value that does not fit. After that the builder is OBJECT,
                // and later rows go straight to the text below even when they would fit, so the
                // column keeps one type.
                if (b.dtype() == DType::DATETIME) {
                    if (fits) {
                        b.append_datetime(ns);
                        break;
                    }
                    // One datetime64[ns] cannot hold (before 1677, after 2262, a zero date) is
                    // never missing: the column is the server's texts, as a date's is.
                    datetimes_as_text(b, c.decimals);
                }
                // Keeps the two reasons for text apart, as each has its own warning. A later row
                // that fits leaves the flag as it was.
                if (day)
                    past_datetime64[i] = past_datetime64[i] || !fits;
                else
                    ++zero_dates[i];
                b.append_text(mariadb_datetime_text(t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part, c.decimals));
                break;
            }
            case MariaDbColumn::TEXT:
            case MariaDbColumn::BYTES:
                // A frame's texts are UTF-8: bytes that are no UTF-8 (a BLOB's) become U+FFFD, told.
                replaced[i] += append_utf8_text(b, text_of(i));
                break;
            }
        }
        ++rows;
    }
    // A cancel that did not make a fetch fail is noticed here, so the rows read so far are not
    // returned as if they were the answer.
    check_cancelled();
    // A query may name two columns alike, as SELECT a, a does, so the names are made unique before
    // the frame is built.
    out.df = DataFrame::from_columns(unique_column_names(names), finish_columns(builders));
    // Each column kept as text says why: a date-time past datetime64[ns], a zero date.
    for (unsigned i = 0; i < n; ++i)
        if (!past_datetime64[i])
            started[i] = DType::OBJECT;
    // After the loop above, started holds DATETIME just for columns with a real day past the
    // range. A column turned to text by zero dates alone is left to the zero-date warning below;
    // one with both kinds of value is named for both.
    out.warnings = times_kept_as_text(out.df, started);
    std::vector<char> times(n, 0);
    // TIME columns have no kind of their own and are read as text, so the column's type in the
    // metadata is what marks them.
    for (unsigned i = 0; i < n; ++i)
        times[i] = fields[i].type == MYSQL_TYPE_TIME;
    out.warnings << times_of_day_as_text(out.df, times);
    out.warnings << decimals_rounded(out.df, rounded);
    out.warnings << bytes_replaced(out.df, replaced);
    // The ending differs by type: a DATE column is text anyway, so only the zero dates are spoken
    // of, while in a date-time column one zero date has turned the whole column to text.
    for (unsigned i = 0; i < n; ++i)
        if (const std::int64_t z = zero_dates[i])
            out.warnings << QStringLiteral("Column '%1' holds %2 (a month or day of 0, as 0000-00-00), which no calendar "
                                           "holds: %3 kept as the database's text")
                                .arg(out.df.col_name(int(i)),
                                     z == 1 ? QStringLiteral("1 zero date") : QStringLiteral("%1 zero dates").arg(z),
                                     fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE
                                         ? (z == 1 ? QStringLiteral("it is") : QStringLiteral("they are"))
                                         : QStringLiteral("the column is"));
    return out;
}

} // namespace velmora::worker
