#include "worker/pg_copy.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"
#include "core/data/io/ordered_pieces.h"
#include "core/data/value_format.h"
#include "worker/pg_read_check.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace velmora::worker {

using namespace velmoracore;

namespace {

// Type OIDs of PostgreSQL's catalogue, grouped as Qt's PostgreSQL driver types them.
enum class PgKind { BOOL, INT, FLOAT, NUMERIC, DATE, TIMESTAMP, TIMESTAMPTZ, TIME, BYTEA, TEXT };

PgKind kind_of_oid(Oid oid)
{
    switch (oid) {
    case 16: return PgKind::BOOL;
    case 20: case 21: case 23: case 24: case 26: case 28: case 29: return PgKind::INT; // int8/2/4, regproc, oid, xid, cid
    case 700: case 701: return PgKind::FLOAT;                                          // float4/8
    case 1700: return PgKind::NUMERIC;
    case 1082: return PgKind::DATE;
    case 1114: return PgKind::TIMESTAMP;
    case 1184: return PgKind::TIMESTAMPTZ;
    case 1083: case 1266: return PgKind::TIME;      // time, timetz
    case 17: return PgKind::BYTEA;
    default: return PgKind::TEXT;
    }
}

DType dtype_of(PgKind k)
{
    switch (k) {
    case PgKind::BOOL: return DType::BOOL;
    case PgKind::INT: return DType::INT64;
    case PgKind::FLOAT: case PgKind::NUMERIC: return DType::FLOAT64;
    case PgKind::TIMESTAMP:
    case PgKind::TIMESTAMPTZ: return DType::DATETIME;
    default: return DType::OBJECT;
    }
}

struct ResultGuard {
    PGresult *r;
    ~ResultGuard() { PQclear(r); }
};

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = std::int64_t(yoe) + era * 400 + (m <= 2);
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned &out)
{
    if (at + n > s.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + unsigned(s[i] - '0');
    }
    return true;
}

// "HH:MM:SS[.ffffff]" at s[at...]: microseconds of the day; end, when given, takes where the
// time ends.
bool parse_time_us(std::string_view s, std::size_t at, std::int64_t &us, std::size_t *end = nullptr)
{
    unsigned h, mi, sec;
    if (!digits(s, at, 2, h) || s.size() < at + 8 || s[at + 2] != ':' || !digits(s, at + 3, 2, mi) || s[at + 5] != ':' ||
        !digits(s, at + 6, 2, sec))
        return false;
    std::int64_t frac = 0;
    std::size_t i = at + 8;
    if (i < s.size() && s[i] == '.') {
        int n = 0;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (n < 6) {
                frac = frac * 10 + (s[i] - '0');
                ++n;
            }
        for (; n < 6; ++n)
            frac *= 10;
    }
    us = (std::int64_t(h) * 3600 + mi * 60 + sec) * 1000000 + frac;
    if (end)
        *end = i;
    return true;
}

// The offset from UTC the server writes after a timestamptz's time ("+02", "-03:30",
// "+00:09:21"), in microseconds, and nothing after it; false for any other text.
bool parse_offset_us(std::string_view s, std::size_t at, std::int64_t &us)
{
    unsigned h = 0, m = 0, sec = 0;
    if (at >= s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, h))
        return false;
    std::size_t i = at + 3;
    if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2, m))
            return false;
        i += 3;
        if (i < s.size() && s[i] == ':') {
            if (!digits(s, i + 1, 2, sec))
                return false;
            i += 3;
        }
    }
    if (i != s.size())
        return false;
    us = (std::int64_t(h) * 3600 + m * 60 + sec) * 1000000 * (s[at] == '-' ? -1 : 1);
    return true;
}

// An ISO date ("2024-03-05", the session's DateStyle is ISO) as days; false for years BC,
// years past 9999, "infinity" and the like.
bool parse_date(std::string_view s, std::int64_t &days)
{
    unsigned y, m, d;
    if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' || !digits(s, 8, 2, d))
        return false;
    if (s.size() > 10 && s.find(" BC") != std::string_view::npos)
        return false;
    if (s.size() > 10 && s[10] != ' ')
        return false; // a year of more than four digits
    days = days_from_civil(y, m, d);
    return true;
}

// COPY's text form back to the value: \b \f \n \r \t \v \\, octal and hex escapes.
std::string_view unescape(std::string_view f, std::string &buf)
{
    if (f.find('\\') == std::string_view::npos)
        return f;
    buf.clear();
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c != '\\' || i + 1 == f.size()) {
            buf += c;
            continue;
        }
        c = f[++i];
        switch (c) {
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'v': buf += '\v'; break;
        case 'x': {
            int v = 0, n = 0;
            while (n < 2 && i + 1 < f.size() && std::isxdigit(static_cast<unsigned char>(f[i + 1]))) {
                const char h = f[++i];
                v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++n;
            }
            buf += n ? char(v) : 'x';
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int v = c - '0', n = 1;
                while (n < 3 && i + 1 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '7') {
                    v = v * 8 + (f[++i] - '0');
                    ++n;
                }
                buf += char(v);
            } else {
                buf += c;
            }
        }
    }
    return buf;
}

// "YYYY-MM-DD HH:MM:SS" of ns since the epoch into b (microseconds, the database's precision);
// the second's microseconds go to frac.
int timestamp_seconds_text(char (&b)[48], std::int64_t ns, int &frac)
{
    const std::int64_t us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
    std::int64_t days = us / 86400000000LL, rest = us % 86400000000LL;
    if (rest < 0) {
        rest += 86400000000LL;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    frac = int(rest % 1000000);
    return std::snprintf(b, sizeof b, "%04lld-%02u-%02u %02d:%02d:%02d", (long long)y, m, d, int(rest / 3600000000LL),
                         int(rest / 60000000 % 60), int(rest / 1000000 % 60));
}

// A timestamp column read so far as the server writes its values ("2024-03-05 14:07:09.123"),
// for one that goes on with a value datetime64[ns] cannot hold; a zoned one's instants with
// the offset "+00", so that every text of the column says its offset.
ColumnBuilder timestamps_as_text(const Column &c)
{
    const bool zoned = !c.tz().isEmpty();
    ColumnBuilder out(DType::OBJECT);
    out.reserve(c.size());
    for (std::int64_t r = 0; r < c.size(); ++r) {
        if (c.is_na(r)) {
            out.append_null();
            continue;
        }
        char b[48];
        int frac = 0;
        int n = timestamp_seconds_text(b, c.value<std::int64_t>(r), frac);
        if (frac) {
            n += std::snprintf(b + n, sizeof b - std::size_t(n), ".%06d", frac);
            while (b[n - 1] == '0')
                --n;
        }
        if (zoned)
            n += std::snprintf(b + n, sizeof b - std::size_t(n), "+00");
        out.append_text(std::string_view(b, std::size_t(n)));
    }
    return out;
}

// One field's text: COPY's escaped form when copied, the value itself from a result's row.
// changed counts the values the frame holds otherwise than the server gave them: a numeric's
// digits past float64's, bytes that are no UTF-8 (a bytea's) as U+FFFD; nan a numeric's NaN,
// which a worksheet takes as missing.
void append_field(ColumnBuilder &b, PgKind kind, std::string_view f, std::string &buf, std::string &tmp, bool copied,
                  std::int64_t &changed, std::int64_t &nan)
{
    switch (kind) {
    case PgKind::BOOL:
        b.append_bool(!f.empty() && f[0] == 't');
        return;
    case PgKind::INT: {
        std::int64_t v;
        const auto r = std::from_chars(f.data(), f.data() + f.size(), v);
        if (r.ec == std::errc() && r.ptr == f.data() + f.size())
            b.append_int(v);
        else
            b.append_null();
        return;
    }
    case PgKind::FLOAT:
    case PgKind::NUMERIC: {
        double v;
        const auto r = std::from_chars(f.data(), f.data() + f.size(), v);
        if (r.ec == std::errc() && r.ptr == f.data() + f.size()) {
            b.append_double(v);
            changed += kind == PgKind::NUMERIC && !double_shows_decimal_text(v, f);
            nan += kind == PgKind::NUMERIC && std::isnan(v);
        }
        else if (f == "Infinity")
            b.append_double(INFINITY);
        else if (f == "-Infinity")
            b.append_double(-INFINITY);
        else
            b.append_null();
        return;
    }
    case PgKind::DATE: {
        // A date is its ISO text, as a date-only CSV column reads; one no calendar of ours
        // holds (before year 1, after 9999, "infinity") is the server's text.
        std::int64_t days;
        b.append_text(parse_date(f, days) ? f.substr(0, 10) : f);
        return;
    }
    case PgKind::TIMESTAMP:
    case PgKind::TIMESTAMPTZ: {
        // A timestamp is the wall-clock time the database gave; a timestamptz the instant its
        // text names (its wall time in the session's zone less its offset), in a column of
        // UTC instants. The day and the time are added in microseconds before the nanoseconds
        // are checked: the first day of datetime64[ns] starts before what it holds.
        std::int64_t days, us, at, offset = 0;
        std::size_t end = 0;
        const bool zoned = kind == PgKind::TIMESTAMPTZ;
        const bool fits = parse_date(f, days) && f.size() > 11 && f[10] == ' ' && parse_time_us(f, 11, us, &end) &&
                          (zoned ? parse_offset_us(f, end, offset) : true) &&
                          !__builtin_mul_overflow(days, 86400000000LL, &at) && !__builtin_add_overflow(at, us, &at) &&
                          !__builtin_sub_overflow(at, offset, &at) && !__builtin_mul_overflow(at, 1000LL, &at);
        if (b.dtype() == DType::DATETIME) {
            if (fits) {
                b.append_datetime(at);
                return;
            }
            // One datetime64[ns] cannot hold (1677 to 2262 only, BC, "infinity") is never
            // missing or another time: the column is the server's texts, as a date's is.
            b = timestamps_as_text(b.finish());
        }
        b.append_text(f);
        return;
    }
    case PgKind::TIME:
        // The server's text, at its precision ("14:07:09.999999", a timetz with its offset).
        b.append_text(f);
        return;
    case PgKind::BYTEA: {
        // The bytes themselves, as the driver unescapes them ("\x4142" is "AB"), as far as a
        // text of the frame holds them.
        const std::string_view v = copied ? unescape(f, buf) : f;
        if (v.size() >= 2 && v[0] == '\\' && v[1] == 'x') {
            tmp.clear();
            for (std::size_t i = 2; i + 1 < v.size(); i += 2) {
                auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
                tmp += char(hex(v[i]) * 16 + hex(v[i + 1]));
            }
            changed += append_utf8_text(b, tmp);
        } else {
            changed += append_utf8_text(b, v);
        }
        return;
    }
    case PgKind::TEXT:
        // UTF-8 from the server, but for a database of SQL_ASCII, which holds any bytes.
        changed += append_utf8_text(b, copied ? unescape(f, buf) : f);
        return;
    }
}

// A result's columns as Qt's driver types them.
struct Shape {
    QStringList names;
    std::vector<PgKind> kinds;
    std::vector<ColumnBuilder> builders;
    explicit Shape(const PGresult *desc)
    {
        const int n = PQnfields(desc);
        builders.reserve(std::size_t(n));
        for (int i = 0; i < n; ++i) {
            names << QString::fromUtf8(PQfname(desc, i));
            kinds.push_back(kind_of_oid(PQftype(desc, i)));
            builders.emplace_back(dtype_of(kinds.back()),
                                  kinds.back() == PgKind::TIMESTAMPTZ ? QStringLiteral("UTC") : QString());
            started.push_back(builders.back().dtype());
        }
        changed.assign(std::size_t(n), 0);
        nans.assign(std::size_t(n), 0);
    }
    std::vector<DType> started;
    std::vector<std::int64_t> changed, nans;
    int size() const { return int(kinds.size()); }
    // The rows read, and what the read says of them.
    PgCopy::Rows finish(bool complete)
    {
        std::vector<Column> cols;
        cols.reserve(builders.size());
        for (auto &b : builders)
            cols.push_back(b.finish());
        PgCopy::Rows out;
        out.df = DataFrame::from_columns(unique_column_names(names), std::move(cols));
        out.complete = complete;
        out.warnings = times_kept_as_text(out.df, started);
        std::vector<char> times(kinds.size(), 0);
        for (std::size_t i = 0; i < kinds.size(); ++i)
            times[i] = kinds[i] == PgKind::TIME;
        out.warnings << times_of_day_as_text(out.df, times);
        std::vector<std::int64_t> rounded(changed.size(), 0);
        for (std::size_t i = 0; i < changed.size(); ++i)
            if (kinds[i] == PgKind::NUMERIC)
                rounded[i] = changed[i];
        out.warnings << decimals_rounded(out.df, rounded);
        out.warnings << decimals_not_a_number(out.df, nans);
        std::vector<std::int64_t> replaced(changed.size(), 0);
        for (std::size_t i = 0; i < changed.size(); ++i)
            if (kinds[i] == PgKind::BYTEA || kinds[i] == PgKind::TEXT)
                replaced[i] = changed[i];
        out.warnings << bytes_replaced(out.df, replaced);
        return out;
    }
};

std::string utf8(const QString &s) { return s.toStdString(); }

// Appends ns since the epoch as its own text, to the nanosecond where it has them, as the
// inserts bind it: the server rounds it to what its type holds (a cut here gave another
// microsecond than the same value written through an insert).
void append_timestamp(std::string &out, std::int64_t ns)
{
    char b[48];
    out.append(b, write_datetime_ns(ns, b));
}

template <class T>
void append_number(std::string &out, T v)
{
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

void append_double(std::string &out, double v)
{
    if (std::isnan(v))
        out += "NaN";
    else if (std::isinf(v))
        out += v > 0 ? "Infinity" : "-Infinity";
    else
        append_number(out, v); // the shortest text that reads back as the same double
}

} // namespace

bool PgCopy::append_escaped(std::string &out, std::string_view t)
{
    std::size_t from = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const char *esc = nullptr;
        switch (c) {
        case '\\': esc = "\\\\"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\0': return false;
        default: continue;
        }
        out.append(t.data() + from, i - from);
        out += esc;
        from = i + 1;
    }
    out.append(t.data() + from, t.size() - from);
    return true;
}

PgCopy::PgCopy(const Params &p)
{
    const std::string host = utf8(p.host), port = p.port > 0 ? std::to_string(p.port) : std::string(),
                      db = utf8(p.database), user = utf8(p.user), password = utf8(p.password),
                      timeout = std::to_string(std::max(p.connect_timeout_secs, 1));
    // The session's settings that shape values as text: ISO dates, as Qt's driver sets them.
    std::vector<const char *> keys{"host", "dbname", "user", "password", "connect_timeout", "client_encoding", "options"};
    // No path among ours: the login's own (PGOPTIONS's, where it sets one) is asked of the
    // session before anything runs.
    const std::string options = startup_options("-c DateStyle=ISO");
    std::vector<const char *> values{host.c_str(), db.c_str(), user.c_str(), password.c_str(), timeout.c_str(), "UTF8",
                                     options.c_str()};
    // The databases speaking the protocol may refuse startup options: they are set once in.
    if (!p.copy_out) {
        keys.pop_back();
        values.pop_back();
    }
    if (!port.empty()) {
        keys.push_back("port");
        values.push_back(port.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    m_conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        const QString why = m_conn ? QString::fromUtf8(PQerrorMessage(m_conn)).trimmed() : QStringLiteral("out of memory");
        PQfinish(m_conn);
        m_conn = nullptr;
        throw VMRError(QStringLiteral("Could not connect to the PostgreSQL database: ") + why);
    }
    m_copy_out = p.copy_out;
    // The path the server gives this login (its role's, its database's, the server's files,
    // whoever may read them), asked first on the bare session: the function is named with its
    // schema and its argument is a text, so nothing of that path runs. Then the fixed path,
    // for every statement of ours after it.
    if (p.copy_out) {
        ResultGuard r{PQexecParams(m_conn, "SELECT pg_catalog.current_setting('search_path'::pg_catalog.text)", 0, nullptr,
                                   nullptr, nullptr, nullptr, 0)};
        ResultGuard fixed{PQresultStatus(r.r) == PGRES_TUPLES_OK && PQntuples(r.r) == 1
                              ? PQexec(m_conn, "SET search_path TO pg_catalog, pg_temp")
                              : nullptr};
        if (PQstatus(m_conn) != CONNECTION_OK || PQresultStatus(fixed.r) != PGRES_COMMAND_OK) {
            const QString why = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
            PQfinish(m_conn);
            m_conn = nullptr;
            throw VMRError(QStringLiteral("Could not learn the search path of the login, so nothing was read or written: ") +
                           (why.isEmpty() ? QStringLiteral("the server did not say it") : why));
        }
        m_role_path = std::string(PQgetvalue(r.r, 0, 0), std::size_t(PQgetlength(r.r, 0, 0)));
    }
    // A read's session starts every transaction read-only (default_transaction_read_only): a
    // statement that ends ours cannot open a writing one.
    std::vector<const char *> settings;
    if (!p.copy_out)
        settings.push_back("SET DATESTYLE TO 'ISO'");
    if (p.read_only)
        settings.push_back("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    // A query's backslash in a string, with standard_conforming_strings off, is no warning in
    // the server's log (which would show where the text is read, a secret's string at times).
    if (p.read_only && p.copy_out)
        settings.push_back("SET escape_string_warning TO off");
    // A read or a write whose worker is gone (killed) ends on the server, which checks its
    // client while a statement runs or waits for a lock (from PostgreSQL 14).
    if (p.copy_out && PQserverVersion(m_conn) >= 140000)
        settings.push_back("SET client_connection_check_interval = 1000");
    for (const char *sql : settings) {
        PGresult *r = PQexec(m_conn, sql);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            const QString why = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
            PQfinish(m_conn);
            m_conn = nullptr;
            throw VMRError(QStringLiteral("Could not make the PostgreSQL session read-only: ") + why);
        }
    }
    // The server's notices ("already exists, skipping") are not the worker's output.
    PQsetNoticeProcessor(m_conn, [](void *, const char *) {}, nullptr);
}

PgCopy::~PgCopy() { PQfinish(m_conn); }

std::string PgCopy::startup_options(const char *ours)
{
    const QByteArray env = qgetenv("PGOPTIONS").trimmed();
    return env.isEmpty() ? std::string(ours) : env.toStdString() + ' ' + ours;
}

QString PgCopy::quoted_startup_options(const char *ours)
{
    const QString options = QString::fromStdString(startup_options(ours));
    // Qt's driver reads ";" as the end of an option, psqlODBC braces its value.
    for (const QChar c : {QLatin1Char(';'), QLatin1Char('{'), QLatin1Char('}')})
        if (options.contains(c))
            throw VMRError(QStringLiteral("Could not connect to the PostgreSQL database: PGOPTIONS in the Cloud Worker's "
                                          "environment holds \"%1\", which the connection's options cannot carry")
                               .arg(c));
    QString quoted = options;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool PgCopy::standard_strings() const
{
    const char *on = PQparameterStatus(m_conn, "standard_conforming_strings");
    return on && std::strcmp(on, "on") == 0;
}

std::function<void()> PgCopy::canceller() const { return canceller_of(m_conn); }

std::function<void()> PgCopy::canceller_of(PGconn *conn)
{
    std::shared_ptr<PGcancel> cancel(conn ? PQgetCancel(conn) : nullptr, PQfreeCancel);
    return [cancel] {
        char why[256];
        if (cancel)
            PQcancel(cancel.get(), why, int(sizeof why));
    };
}

const std::string &PgCopy::role_search_path()
{
    if (m_role_path)
        return *m_role_path;
    const auto column = [this](const char *sql) {
        ResultGuard r{PQexecParams(m_conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)};
        if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
            throw VMRError(QStringLiteral("Could not look up the search path of the login's role: ") +
                           QString::fromUtf8(PQresultErrorMessage(r.r)).trimmed());
        std::vector<std::string> out;
        for (int i = 0; i < PQntuples(r.r); ++i)
            out.emplace_back(PQgetvalue(r.r, i, 0), std::size_t(PQgetlength(r.r, i, 0)));
        return out;
    };
    // The servers that take no startup option: the session has the login's path, and SHOW
    // runs nothing.
    const auto shown = column("SHOW search_path");
    m_role_path = shown.empty() ? std::string() : shown.front();
    return *m_role_path;
}

void PgCopy::use_role_path()
{
    // The connection's own path is fixed at its start; the user's statements resolve names on
    // their role's, passed as a value (set_config reads it as the role's setting is read).
    if (!m_copy_out)
        return;
    const std::string path = role_search_path();
    const char *values[] = {path.c_str()};
    ResultGuard r{PQexecParams(m_conn, "SELECT pg_catalog.set_config('search_path', $1, true)", 1, nullptr, values, nullptr,
                               nullptr, 0)};
    if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
        fail(QStringLiteral("Could not set the search path of the login's role: "));
}

void PgCopy::begin_read()
{
    exec("START TRANSACTION READ ONLY");
    use_role_path();
}

void PgCopy::fail(const QString &what, bool with_reason)
{
    const QString why = with_reason ? QString::fromUtf8(PQerrorMessage(m_conn)).trimmed() : QString();
    // Whatever the connection was in the middle of ends before the rollback.
    for (int i = 0; i < 16; ++i) {
        PGresult *r = PQgetResult(m_conn);
        if (!r)
            break;
        const ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_COPY_IN)
            PQputCopyEnd(m_conn, "the write failed");
        else if (st == PGRES_COPY_OUT)
            break;
    }
    PQclear(PQexec(m_conn, "ROLLBACK"));
    throw VMRError(what + why);
}

void PgCopy::exec(const char *sql)
{
    ResultGuard r{PQexec(m_conn, sql)};
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK)
        fail(QStringLiteral("The database refused \"%1\": ").arg(QString::fromUtf8(sql).section(QLatin1Char(' '), 0, 0)));
}

void PgCopy::prepare(const std::string &sql)
{
    // The unnamed statement of the extended protocol: the server refuses more than one command.
    ResultGuard r{PQprepare(m_conn, "", sql.c_str(), 0, nullptr)};
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK)
        fail(QStringLiteral("The query failed: "));
}

PgCatalogQuery PgCopy::catalog()
{
    return [this](const char *sql, const std::vector<std::string> &params) {
        std::vector<const char *> values;
        for (const std::string &p : params)
            values.push_back(p.c_str());
        // The check's statements that take parameters (its walks) are parsed once per
        // connection, as a read runs the same few many times; each names everything with its
        // schema, so the path it runs under changes nothing of what it calls.
        std::string name;
        if (!params.empty()) {
            auto [at, made] = m_catalog_statements.try_emplace(sql, "velmora_catalog_" + std::to_string(m_catalog_statements.size()));
            name = at->second;
            if (made) {
                ResultGuard p{PQprepare(m_conn, name.c_str(), sql, 0, nullptr)};
                if (PQresultStatus(p.r) != PGRES_COMMAND_OK) {
                    m_catalog_statements.erase(at);
                    throw VMRError(QStringLiteral("The query was not run: what it calls could not be looked up: ") +
                                   QString::fromUtf8(PQresultErrorMessage(p.r)).trimmed());
                }
            }
        }
        ResultGuard r{name.empty() ? PQexecParams(m_conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)
                                   : PQexecPrepared(m_conn, name.c_str(), int(values.size()), values.data(), nullptr, nullptr, 0)};
        const ExecStatusType st = PQresultStatus(r.r);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
            throw VMRError(QStringLiteral("The query was not run: what it calls could not be looked up: ") +
                           QString::fromUtf8(PQresultErrorMessage(r.r)).trimmed());
        PgCatalogRows out(std::size_t(PQntuples(r.r)));
        for (int i = 0; i < PQntuples(r.r); ++i)
            for (int c = 0; c < PQnfields(r.r); ++c)
                out[std::size_t(i)].emplace_back(PQgetvalue(r.r, i, c), std::size_t(PQgetlength(r.r, i, c)));
        return out;
    };
}

void PgCopy::prepare_query(const std::string &query)
{
    prepare(query);
    // Prepared only, never run: as the operand of EXISTS, where only a query parses (no COPY,
    // CALL, SHOW, DO, SET or SELECT ... INTO). The server's words would be about our operand,
    // not the query.
    const std::string probe = utf8(query_probe(QString::fromStdString(query)));
    ResultGuard p{PQprepare(m_conn, "", probe.c_str(), 0, nullptr)};
    if (PQresultStatus(p.r) != PGRES_COMMAND_OK)
        fail(NOT_A_QUERY + QStringLiteral(": the database does not read it as a query"), false);
    prepare(query);
}

bool PgCopy::quiet_log()
{
    if (!m_quiet_log) {
        const char *super = PQparameterStatus(m_conn, "is_superuser");
        m_quiet_log = super && std::strcmp(super, "on") == 0;
        if (!*m_quiet_log && PQserverVersion(m_conn) >= 150000) {
            ResultGuard r{PQexecParams(m_conn,
                                       "SELECT (pg_catalog.has_parameter_privilege('log_min_error_statement'::pg_catalog.text, "
                                       "'SET'::pg_catalog.text) AND pg_catalog.has_parameter_privilege("
                                       "'log_min_messages'::pg_catalog.text, 'SET'::pg_catalog.text))::pg_catalog.text",
                                       0, nullptr, nullptr, nullptr, nullptr, 0)};
            m_quiet_log = PQresultStatus(r.r) == PGRES_TUPLES_OK && PQntuples(r.r) == 1 &&
                          std::strcmp(PQgetvalue(r.r, 0, 0), "true") == 0;
        }
    }
    return *m_quiet_log;
}

void PgCopy::check_transaction(const char *start)
{
    exec(start);
    use_role_path();
    // Nothing the check sends shows the server's trees or plans, or warns of a string's
    // backslash, whatever the session sets; where this login may say so, nothing of it reaches
    // the server's log at all, a refused parse's error and statement included.
    exec("SET LOCAL escape_string_warning TO off; SET LOCAL debug_print_parse TO off; "
         "SET LOCAL debug_print_rewritten TO off; SET LOCAL debug_print_plan TO off");
    if (quiet_log())
        exec("SET LOCAL log_min_error_statement TO panic; SET LOCAL log_min_messages TO panic");
}

namespace {

// The trees the server shows of its parse (debug_print_parse) while the check's prepare is sent.
void keep_parse_tree(void *trees, const PGresult *r)
{
    const char *severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *title = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char *tree = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    if (severity && title && std::strcmp(severity, "LOG") == 0 && std::strcmp(title, "parse tree:") == 0)
        static_cast<std::vector<std::string> *>(trees)->emplace_back(tree ? tree : "");
}

} // namespace

std::string PgCopy::parse_checked(const std::string &query, bool show_tree)
{
    // The one Parse of the text the check sends, as the unnamed statement, on the user's path:
    // the server refuses a second statement, and runs nothing of it but its literals' input
    // (checked before).
    if (show_tree)
        exec("SET LOCAL client_min_messages TO log; SET LOCAL debug_pretty_print TO off; SET LOCAL debug_print_parse TO on");
    std::vector<std::string> trees;
    const PQnoticeReceiver before = PQsetNoticeReceiver(m_conn, keep_parse_tree, &trees);
    ResultGuard r{PQprepare(m_conn, "", query.c_str(), 0, nullptr)};
    PQsetNoticeReceiver(m_conn, before, nullptr);
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK) {
        const char *state = PQresultErrorField(r.r, PG_DIAG_SQLSTATE);
        const char *primary = PQresultErrorField(r.r, PG_DIAG_MESSAGE_PRIMARY);
        const QString why = primary ? QString::fromUtf8(primary) : QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
        // A syntax error, a second statement, a statement the parse takes nowhere.
        if (state && (std::strcmp(state, "42601") == 0 || std::strcmp(state, "0A000") == 0))
            throw VMRError(NOT_A_QUERY + QStringLiteral(": the database does not read it as one query (%1)").arg(why));
        throw VMRError(QStringLiteral("The query failed: ERROR:  ") + why);
    }
    if (!show_tree)
        return {};
    exec("SET LOCAL debug_print_parse TO off");
    if (trees.size() != 1)
        throw VMRError(QStringLiteral("The query was not run: the server did not show what it calls"));
    return trees.front();
}

void PgCopy::check_gives_rows()
{
    ResultGuard d{PQdescribePrepared(m_conn, "")};
    if (PQresultStatus(d.r) != PGRES_COMMAND_OK)
        fail(QStringLiteral("The query failed: "));
    // SELECT ... INTO, DECLARE: no rows of its own.
    if (PQnfields(d.r) == 0)
        throw VMRError(NO_COLUMNS);
}

void PgCopy::check_reach(const QString &text, const std::string &query)
{
    // The text goes as UTF-8, and the check reads it so: a session whose server reads it in
    // another encoding (whose second bytes may be a quote or a backslash) is refused.
    if (const char *encoding = pg_encoding_to_char(PQclientEncoding(m_conn)); std::strcmp(encoding, "UTF8") != 0)
        throw VMRError(QStringLiteral("The query was not run: the session reads its text as %1, not as the UTF-8 it is sent in, "
                                      "so the check cannot read it as the server does")
                           .arg(QString::fromLatin1(encoding)));
    // The server reads the text up to a NUL; what it is not is not read.
    if (query.find('\0') != std::string::npos)
        throw VMRError(NOT_SURE_ONE_QUERY + QStringLiteral("a NUL character"));
    if (!pg_starts_as_query(text, standard_strings()))
        throw VMRError(NOT_A_QUERY);
    // A login that keeps the check out of the server's log asks the server what its parse of the
    // text is and calls (its tree, which would be logged for any other). Any other has every
    // function, operator, relation and type the text's names reach checked before the parse,
    // and a word of a statement that writes refuses its text.
    const bool ask_tree = quiet_log();
    if (!ask_tree)
        if (const QString word = pg_writing_word(text, standard_strings()); !word.isEmpty())
            throw VMRError(NOT_A_QUERY + QStringLiteral(" (\"%1\" is not part of one)").arg(word));
    const PgCatalogQuery rows = catalog();
    check_transaction("START TRANSACTION READ ONLY");
    try {
        pg_check_before_parse(text, rows, !ask_tree);
        const std::string tree = parse_checked(query, ask_tree);
        if (ask_tree)
            pg_check_tree(text, tree, rows);
        else
            check_gives_rows();
    } catch (...) {
        // A failed statement has ended the transaction already.
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        throw;
    }
    exec("ROLLBACK");
}

PgCopy::Rows PgCopy::read(const QString &sql, std::optional<std::int64_t> max_rows, bool bulk)
{
    QString inner = sql.trimmed();
    while (inner.endsWith(QLatin1Char(';')))
        inner = inner.chopped(1).trimmed();
    const std::string query = utf8(inner);
    // A read-only transaction: a statement that would write fails and leaves nothing. The
    // role's path is looked up before it, so a failed look-up leaves no transaction open.
    role_search_path();
    if (m_copy_out)
        check_reach(inner, query);
    begin_read();
    // Checked as a query above, where the check runs.
    if (m_copy_out)
        prepare(query);
    else
        prepare_query(query);
    int n = 0;
    {
        ResultGuard desc{PQdescribePrepared(m_conn, "")};
        if (PQresultStatus(desc.r) != PGRES_COMMAND_OK)
            fail(QStringLiteral("The query failed: "));
        n = PQnfields(desc.r);
    }
    if (n == 0) {
        PQclear(PQexec(m_conn, "ROLLBACK"));
        throw VMRError(NO_COLUMNS);
    }
    if (max_rows || (bulk && m_copy_out)) {
        // The first rows asked for as such, or the whole result through COPY; a query that
        // neither takes fails there before it runs, and runs as it is in a new read.
        if (max_rows) {
            // The query itself through a cursor: its rows in its order, and the server makes
            // no more than are fetched.
            const std::string declare = "DECLARE velmora_rows NO SCROLL CURSOR FOR\n" + query;
            ResultGuard d{PQexecParams(m_conn, declare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
            if (PQresultStatus(d.r) == PGRES_COMMAND_OK) {
                prepare("FETCH FORWARD " + std::to_string(std::max<std::int64_t>(*max_rows, 0) + 1) + " FROM velmora_rows");
                Rows out = read_rows(max_rows);
                exec("ROLLBACK");
                return out;
            }
        } else {
            ResultGuard desc{PQdescribePrepared(m_conn, "")};
            Shape shape(desc.r);
            const std::string copy = "COPY (\n" + query + "\n) TO STDOUT";
            ResultGuard started{PQexecParams(m_conn, copy.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)};
            if (PQresultStatus(started.r) == PGRES_COPY_OUT) {
                std::string buf, tmp;
                char *row = nullptr;
                int len;
                while ((len = PQgetCopyData(m_conn, &row, 0)) > 0) {
                    std::unique_ptr<char, decltype(&PQfreemem)> hold(row, &PQfreemem);
                    std::string_view rest(row, std::size_t(len));
                    if (!rest.empty() && rest.back() == '\n')
                        rest.remove_suffix(1);
                    for (int c = 0; c < n; ++c) {
                        const std::size_t tab = c + 1 < n ? rest.find('\t') : rest.size();
                        const std::string_view f = rest.substr(0, tab);
                        rest.remove_prefix(tab == std::string_view::npos ? rest.size() : std::min(rest.size(), tab + 1));
                        if (f == "\\N")
                            shape.builders[std::size_t(c)].append_null();
                        else
                            append_field(shape.builders[std::size_t(c)], shape.kinds[std::size_t(c)], f, buf, tmp, true,
                                         shape.changed[std::size_t(c)], shape.nans[std::size_t(c)]);
                    }
                }
                if (len == -2)
                    fail(QStringLiteral("Reading the query's rows failed: "));
                ResultGuard done{PQgetResult(m_conn)};
                if (PQresultStatus(done.r) != PGRES_COMMAND_OK)
                    fail(QStringLiteral("Reading the query's rows failed: "));
                while (PGresult *extra = PQgetResult(m_conn))
                    PQclear(extra);
                exec("ROLLBACK");
                return shape.finish(true);
            }
        }
        PQclear(PQexec(m_conn, "ROLLBACK"));
        begin_read();
        prepare(query);
    }
    Rows out = read_rows(max_rows);
    exec("ROLLBACK");
    return out;
}

PgCopy::Rows PgCopy::read_rows(std::optional<std::int64_t> max_rows)
{
    ResultGuard desc{PQdescribePrepared(m_conn, "")};
    if (PQresultStatus(desc.r) != PGRES_COMMAND_OK)
        fail(QStringLiteral("The query failed: "));
    Shape shape(desc.r);
    const int n = shape.size();
    if (!PQsendQueryPrepared(m_conn, "", 0, nullptr, nullptr, nullptr, 0))
        fail(QStringLiteral("The query failed: "));
    // Row by row: the result is never held twice.
    PQsetSingleRowMode(m_conn);
    Rows out;
    out.complete = true;
    std::int64_t rows = 0;
    std::string buf, tmp;
    QString error;
    while (PGresult *r = PQgetResult(m_conn)) {
        ResultGuard hold{r};
        switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
            if (max_rows && rows >= *max_rows) {
                out.complete = false;
                break;
            }
            for (int c = 0; c < n; ++c) {
                if (PQgetisnull(r, 0, c))
                    shape.builders[std::size_t(c)].append_null();
                else
                    append_field(shape.builders[std::size_t(c)], shape.kinds[std::size_t(c)],
                                 std::string_view(PQgetvalue(r, 0, c), std::size_t(PQgetlength(r, 0, c))), buf, tmp, false,
                                 shape.changed[std::size_t(c)], shape.nans[std::size_t(c)]);
            }
            ++rows;
            break;
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            break;
        case PGRES_COPY_OUT: {
            // "COPY ... TO STDOUT" as the query: its data is not rows of a result.
            char *row = nullptr;
            while (PQgetCopyData(m_conn, &row, 0) > 0)
                PQfreemem(row);
            error = QStringLiteral("a COPY is not a query to read");
            break;
        }
        case PGRES_COPY_IN:
            PQputCopyEnd(m_conn, "a query read sends no data");
            error = QStringLiteral("a COPY is not a query to read");
            break;
        default:
            if (error.isEmpty())
                error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        }
    }
    if (!error.isEmpty()) {
        PQclear(PQexec(m_conn, "ROLLBACK"));
        throw VMRError(QStringLiteral("The query failed: ") + error);
    }
    return shape.finish(out.complete);
}

void PgCopy::write(const DataFrame &df, const QString &quoted_table, const QStringList &quoted_cols, const QStringList &defs)
{
    write_parts([&](const std::function<void(const DataFrame &)> &part) { part(df); }, quoted_table, quoted_cols, defs);
}

void PgCopy::write_parts(const std::function<void(const std::function<void(const DataFrame &)> &)> &each_part,
                         const QString &quoted_table, const QStringList &quoted_cols, const QStringList &defs,
                         const WriteStop *stop)
{
    role_search_path();
    exec("BEGIN");
    // The table is made and found on the role's path, as the user names it.
    use_role_path();
    {
        const std::string create =
            utf8(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(quoted_table, defs.join(QStringLiteral(", "))));
        ResultGuard r{PQexec(m_conn, create.c_str())};
        if (PQresultStatus(r.r) != PGRES_COMMAND_OK)
            fail(QStringLiteral("Could not create the table: "));
    }
    {
        const std::string copy =
            utf8(QStringLiteral("COPY %1 (%2) FROM STDIN").arg(quoted_table, quoted_cols.join(QStringLiteral(", "))));
        ResultGuard r{PQexec(m_conn, copy.c_str())};
        if (PQresultStatus(r.r) != PGRES_COPY_IN)
            fail(QStringLiteral("Could not write the rows: "));
    }
    bool sent = true;
    std::int64_t before = 0; // rows of the parts sent
    try {
        each_part([&](const DataFrame &df) {
            const int ncols = df.num_cols();
            const std::int64_t total = df.num_rows();
            constexpr std::int64_t PIECE_ROWS = 4096; // a few hundred KB of text: the buffers in flight stay small
            const std::int64_t pieces = (total + PIECE_ROWS - 1) / PIECE_ROWS;
            auto format = [&](std::int64_t piece, std::string &out) {
                const std::int64_t end = std::min(total, (piece + 1) * PIECE_ROWS);
                for (std::int64_t r = piece * PIECE_ROWS; r < end; ++r) {
                    for (int c = 0; c < ncols; ++c) {
                        if (c)
                            out += '\t';
                        const Column &col = df.column(c);
                        if (col.is_na(r)) {
                            out += "\\N";
                            continue;
                        }
                        switch (col.dtype()) {
                        case DType::INT8: append_number(out, col.value<std::int8_t>(r)); break;
                        case DType::INT16: append_number(out, col.value<std::int16_t>(r)); break;
                        case DType::INT32: append_number(out, col.value<std::int32_t>(r)); break;
                        case DType::INT64: append_number(out, col.value<std::int64_t>(r)); break;
                        case DType::UINT8: append_number(out, col.value<std::uint8_t>(r)); break;
                        case DType::UINT16: append_number(out, col.value<std::uint16_t>(r)); break;
                        case DType::UINT32: append_number(out, col.value<std::uint32_t>(r)); break;
                        // Its own digits: past int64 the server refuses it for a BIGINT column.
                        case DType::UINT64: append_number(out, col.value<std::uint64_t>(r)); break;
                        case DType::FLOAT32: append_double(out, double(col.value<float>(r))); break;
                        case DType::FLOAT64: append_double(out, col.value<double>(r)); break;
                        case DType::BOOL: out += col.value<std::uint8_t>(r) ? 't' : 'f'; break;
                        case DType::DATETIME:
                            append_timestamp(out, col.value<std::int64_t>(r));
                            // A zoned column's values are UTC instants, for a timestamptz.
                            if (!col.tz().isEmpty())
                                out += "+00";
                            break;
                        case DType::TIMEDELTA: append_number(out, col.scalar(r).as_int()); break;
                        case DType::OBJECT:
                        case DType::CATEGORY:
                            if (!append_escaped(out, col.str(r)))
                                throw ValueError(QStringLiteral("Column \"%1\", row %2 holds a NUL character, which a PostgreSQL text "
                                                                "cannot hold; nothing was written.")
                                                     .arg(df.col_name(c))
                                                     .arg(before + r + 1));
                            break;
                        }
                    }
                    out += '\n';
                }
            };
            format_pieces_in_order(pieces, 0, format, [&](const std::string &piece) {
                if (stop && stop->stopped && stop->stopped())
                    throw WriteCancelled(write_cancelled_text());
                if (sent && PQputCopyData(m_conn, piece.data(), int(piece.size())) != 1)
                    sent = false;
            });
            before += total;
        });
    } catch (...) {
        PQputCopyEnd(m_conn, "the client stopped the write");
        while (PGresult *r = PQgetResult(m_conn))
            PQclear(r);
        PQclear(PQexec(m_conn, "ROLLBACK"));
        throw;
    }
    if (!sent) {
        PQputCopyEnd(m_conn, "the write failed");
        fail(QStringLiteral("Could not write the rows: "));
    }
    if (PQputCopyEnd(m_conn, nullptr) != 1)
        fail(QStringLiteral("Could not write the rows: "));
    ResultGuard done{PQgetResult(m_conn)};
    if (PQresultStatus(done.r) != PGRES_COMMAND_OK)
        fail(QStringLiteral("Could not write the rows: "));
    while (PGresult *extra = PQgetResult(m_conn))
        PQclear(extra);
    // Last before the commit: a cancel that came meanwhile ends the write here.
    if (stop && ((stop->stopped && stop->stopped()) || (stop->keep && !stop->keep()))) {
        PQclear(PQexec(m_conn, "ROLLBACK"));
        throw WriteCancelled(write_cancelled_text());
    }
    exec("COMMIT");
}

} // namespace velmora::worker
