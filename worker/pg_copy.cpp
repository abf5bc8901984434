#include "worker/pg_copy.h"

#include "core/base/vmr_error.h"
#include "core/data/io/ordered_pieces.h"
#include "worker/relational_source.h"

#include <QSet>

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
enum class PgKind { BOOL, INT, FLOAT, DATE, TIMESTAMP, TIME, BYTEA, TEXT };

PgKind kind_of_oid(Oid oid)
{
    switch (oid) {
    case 16: return PgKind::BOOL;
    case 20: case 21: case 23: case 24: case 26: case 28: case 29: return PgKind::INT; // int8/2/4, regproc, oid, xid, cid
    case 700: case 701: case 1700: return PgKind::FLOAT;                               // float4/8, numeric
    case 1082: return PgKind::DATE;
    case 1114: case 1184: return PgKind::TIMESTAMP; // timestamp, timestamptz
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
    case PgKind::FLOAT: return DType::FLOAT64;
    case PgKind::TIMESTAMP: return DType::DATETIME;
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

// "HH:MM:SS[.ffffff]" at s[at...]: microseconds of the day; the rest (an offset) is ignored.
bool parse_time_us(std::string_view s, std::size_t at, std::int64_t &us)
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

// A timestamp column read so far as the server writes its values ("2024-03-05 14:07:09.123"),
// for one that goes on with a value datetime64[ns] cannot hold.
ColumnBuilder timestamps_as_text(const Column &c)
{
    ColumnBuilder out(DType::OBJECT);
    out.reserve(c.size());
    for (std::int64_t r = 0; r < c.size(); ++r) {
        if (c.is_na(r)) {
            out.append_null();
            continue;
        }
        const std::int64_t ns = c.value<std::int64_t>(r);
        std::int64_t us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
        std::int64_t days = us / 86400000000LL, rest = us % 86400000000LL;
        if (rest < 0) {
            rest += 86400000000LL;
            --days;
        }
        std::int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        char b[48];
        int n = std::snprintf(b, sizeof b, "%04lld-%02u-%02u %02d:%02d:%02d", (long long)y, m, d, int(rest / 3600000000LL),
                              int(rest / 60000000 % 60), int(rest / 1000000 % 60));
        if (const int frac = int(rest % 1000000)) {
            n += std::snprintf(b + n, sizeof b - std::size_t(n), ".%06d", frac);
            while (b[n - 1] == '0')
                --n;
        }
        out.append_text(std::string_view(b, std::size_t(n)));
    }
    return out;
}

// One field's text: COPY's escaped form when copied, the value itself from a result's row.
void append_field(ColumnBuilder &b, PgKind kind, std::string_view f, std::string &buf, std::string &tmp, bool copied)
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
    case PgKind::FLOAT: {
        double v;
        const auto r = std::from_chars(f.data(), f.data() + f.size(), v);
        if (r.ec == std::errc() && r.ptr == f.data() + f.size())
            b.append_double(v);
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
    case PgKind::TIMESTAMP: {
        // Kept as the wall-clock time the database gave (an offset is dropped). The day and the
        // time are added in microseconds before the nanoseconds are checked: the first day of
        // datetime64[ns] starts before what it holds.
        std::int64_t days, us, at;
        const bool fits = parse_date(f, days) && f.size() > 11 && f[10] == ' ' && parse_time_us(f, 11, us) &&
                          !__builtin_mul_overflow(days, 86400000000LL, &at) && !__builtin_add_overflow(at, us, &at) &&
                          !__builtin_mul_overflow(at, 1000LL, &at);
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
    case PgKind::TIME: {
        // As the driver gives a time of day: "HH:mm:ss.zzz".
        std::int64_t us;
        if (!parse_time_us(f, 0, us)) {
            b.append_null();
            return;
        }
        const std::int64_t ms = us / 1000;
        char out[16];
        std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60),
                      int(ms % 1000));
        b.append_text(out);
        return;
    }
    case PgKind::BYTEA: {
        // The bytes themselves, as the driver unescapes them ("\x4142" is "AB").
        const std::string_view v = copied ? unescape(f, buf) : f;
        if (v.size() >= 2 && v[0] == '\\' && v[1] == 'x') {
            tmp.clear();
            for (std::size_t i = 2; i + 1 < v.size(); i += 2) {
                auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
                tmp += char(hex(v[i]) * 16 + hex(v[i + 1]));
            }
            b.append_text(tmp);
        } else {
            b.append_text(v);
        }
        return;
    }
    case PgKind::TEXT:
        b.append_text(copied ? unescape(f, buf) : f);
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
            builders.emplace_back(dtype_of(kinds.back()));
        }
    }
    int size() const { return int(kinds.size()); }
    DataFrame finish()
    {
        std::vector<Column> cols;
        cols.reserve(builders.size());
        for (auto &b : builders)
            cols.push_back(b.finish());
        return DataFrame::from_columns(unique_column_names(names), std::move(cols));
    }
};

std::string utf8(const QString &s) { return s.toStdString(); }

// Appends ns since the epoch as "YYYY-MM-DD HH:MM:SS.ffffff" (microseconds, the database's
// precision).
void append_timestamp(std::string &out, std::int64_t ns)
{
    std::int64_t us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
    std::int64_t days = us / 86400000000LL, rest = us % 86400000000LL;
    if (rest < 0) {
        rest += 86400000000LL;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char b[48];
    const int n = std::snprintf(b, sizeof b, "%04lld-%02u-%02u %02d:%02d:%02d.%06d", (long long)y, m, d,
                                int(rest / 3600000000LL), int(rest / 60000000 % 60), int(rest / 1000000 % 60),
                                int(rest % 1000000));
    out.append(b, std::size_t(n));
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
    const std::string options = std::string("-c DateStyle=ISO ") + FIXED_SEARCH_PATH;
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
    // A read's session starts every transaction read-only (default_transaction_read_only): a
    // statement that ends ours cannot open a writing one.
    std::vector<const char *> settings;
    if (!p.copy_out)
        settings.push_back("SET DATESTYLE TO 'ISO'");
    if (p.read_only)
        settings.push_back("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    // A read whose worker is gone (killed) ends on the server, which checks its client while a
    // query runs (from PostgreSQL 14).
    if (p.read_only && p.copy_out && PQserverVersion(m_conn) >= 140000)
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

std::function<void()> PgCopy::canceller() const
{
    std::shared_ptr<PGcancel> cancel(PQgetCancel(m_conn), PQfreeCancel);
    return [cancel] {
        char why[256];
        if (cancel)
            PQcancel(cancel.get(), why, int(sizeof why));
    };
}

namespace {
// The role's settings as the server applies them at login, first the one that wins: this
// database and this role, this role, this database, every role.
const char *const ROLE_SETTINGS_SQL =
    "SELECT c FROM pg_catalog.pg_db_role_setting s, pg_catalog.unnest(s.setconfig) c "
    "WHERE (s.setrole OPERATOR(pg_catalog.=) 0::pg_catalog.oid OR s.setrole OPERATOR(pg_catalog.=) "
    "(SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) SESSION_USER)) "
    "AND (s.setdatabase OPERATOR(pg_catalog.=) 0::pg_catalog.oid OR s.setdatabase OPERATOR(pg_catalog.=) "
    "(SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname OPERATOR(pg_catalog.=) pg_catalog.current_database())) "
    "ORDER BY s.setrole OPERATOR(pg_catalog.=) 0::pg_catalog.oid, s.setdatabase OPERATOR(pg_catalog.=) 0::pg_catalog.oid";
// Else the server's configuration files where this login may read them, else its built-in default.
const char *const FILE_SETTING_SQL =
    "SELECT f.setting FROM pg_catalog.pg_file_settings f WHERE f.name OPERATOR(pg_catalog.=) 'search_path' "
    "AND f.applied ORDER BY f.seqno DESC LIMIT 1";
const char *const MAY_READ_FILES_SQL =
    "SELECT pg_catalog.has_function_privilege('pg_catalog.pg_show_all_file_settings()', 'EXECUTE')";
const char *const BUILT_IN_SQL =
    "SELECT s.boot_val FROM pg_catalog.pg_settings s WHERE s.name OPERATOR(pg_catalog.=) 'search_path'";
} // namespace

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
    if (!m_copy_out) {
        // No startup option was given: the session has the role's path, and SHOW runs nothing.
        const auto shown = column("SHOW search_path");
        m_role_path = shown.empty() ? std::string() : shown.front();
        return *m_role_path;
    }
    for (const std::string &setting : column(ROLE_SETTINGS_SQL)) {
        const std::size_t eq = setting.find('=');
        std::string name = setting.substr(0, eq);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (eq != std::string::npos && name == "search_path") {
            m_role_path = setting.substr(eq + 1);
            return *m_role_path;
        }
    }
    if (const auto may = column(MAY_READ_FILES_SQL); !may.empty() && may.front() == "t")
        if (const auto file = column(FILE_SETTING_SQL); !file.empty()) {
            m_role_path = file.front();
            return *m_role_path;
        }
    const auto built_in = column(BUILT_IN_SQL);
    m_role_path = built_in.empty() ? std::string() : built_in.front();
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

namespace {
// The volatile functions of PostgreSQL's own that only read or wait: random values, clocks,
// sizes, the state of the server and its sessions (the system views read through them), and
// the sampling methods of TABLESAMPLE.
bool reads_only(const QString &schema, const QString &name)
{
    static const QStringList names{
        "random", "random_normal", "clock_timestamp", "timeofday", "gen_random_uuid", "pg_sleep", "pg_sleep_for",
        "pg_sleep_until", "currval", "pg_sequence_last_value", "pg_database_size", "pg_relation_size", "pg_table_size",
        "pg_total_relation_size", "pg_indexes_size", "pg_tablespace_size", "pg_is_in_recovery", "pg_lock_status",
        "pg_blocking_pids", "pg_safe_snapshot_blocking_pids", "pg_partition_tree", "pg_partition_ancestors",
        "pg_jit_available", "pg_last_xact_replay_timestamp", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
        "pg_current_wal_lsn", "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn", "pg_is_wal_replay_paused",
        "pg_get_wal_replay_pause_state", "pg_xact_commit_timestamp", "pg_xact_commit_timestamp_origin",
        "pg_last_committed_xact", "txid_status", "pg_notification_queue_usage", "pg_get_backend_memory_contexts",
        "pg_get_shmem_allocations", "pg_prepared_xact", "pg_get_multixact_members", "pg_collation_actual_version",
        "pg_database_collation_actual_version", "pg_control_checkpoint", "pg_control_init", "pg_control_recovery",
        "pg_control_system", "pg_stat_have_stats", "pg_show_replication_origin_status", "pg_get_wal_resource_managers",
        "system", "bernoulli"};
    return schema == QLatin1String("pg_catalog") && (names.contains(name) || name.startsWith(QLatin1String("pg_stat_get_")));
}

// Built-ins the server marks STABLE that read every relation their argument names: a table,
// a schema's, or the whole database's.
enum class Reader { NONE, TABLE, SCHEMA, DATABASE };
Reader relation_reader(const QString &name)
{
    for (const char *stem : {"table", "schema", "database"})
        for (const char *tail : {"_to_xml", "_to_xmlschema", "_to_xml_and_xmlschema"})
            if (name == QLatin1String(stem) + QLatin1String(tail))
                return *stem == 't' ? Reader::TABLE : *stem == 's' ? Reader::SCHEMA : Reader::DATABASE;
    return Reader::NONE;
}

// The server's identifier characters: any byte outside ASCII is one.
bool pg_ident_char(QChar c)
{
    return c.unicode() > 0x7f || c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

// A name as the server keeps it: at most 63 bytes (NAMEDATALEN - 1), cut at a character.
QString pg_cut_name(const QString &name)
{
    QByteArray b = name.toUtf8();
    if (b.size() <= 63)
        return name;
    int end = 63;
    while (end > 0 && (static_cast<unsigned char>(b[end]) & 0xc0) == 0x80)
        --end;
    return QString::fromUtf8(b.left(end));
}

// Every name the server may read in the text, whatever it reads as a string, a comment or a
// quoted name: each run of identifier characters and its tails after a digit or a dollar,
// and from every double quote the quoted name it opens. A superset, so nothing the server
// resolves is missed; the server's lower() folds both sides of the comparison.
QStringList pg_names_in(const QString &text)
{
    QSet<QString> names;
    const auto add = [&](const QString &name) {
        bool digits = !name.isEmpty();
        for (const QChar c : name)
            digits = digits && c.isDigit();
        if (!name.isEmpty() && !digits)
            names.insert(pg_cut_name(name));
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        if (!pg_ident_char(text[i])) {
            ++i;
            continue;
        }
        qsizetype k = i;
        while (k < n && pg_ident_char(text[k]))
            ++k;
        const QString run = text.mid(i, k - i);
        add(run);
        for (const QString &piece : run.split(QLatin1Char('$'), Qt::SkipEmptyParts)) {
            add(piece);
            for (qsizetype p = 1; p < piece.size(); ++p)
                if (piece[p - 1].isDigit() && !piece[p].isDigit())
                    add(piece.mid(p));
        }
        i = k;
    }
    for (qsizetype i = text.indexOf(QLatin1Char('"')); i >= 0; i = text.indexOf(QLatin1Char('"'), i + 1)) {
        QString name;
        for (qsizetype k = i + 1; k < n && name.size() < 256; ++k) {
            if (text[k] == QLatin1Char('"')) {
                if (k + 1 < n && text[k + 1] == QLatin1Char('"')) {
                    name += QLatin1Char('"');
                    ++k;
                    continue;
                }
                break;
            }
            name += text[k];
        }
        if (!name.isEmpty())
            names.insert(pg_cut_name(name));
    }
    return QStringList(names.begin(), names.end());
}

bool pg_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

// Each place the text may call a relation reader (its name as a word, quoted or not): the
// readers of a table or a schema must take a plain literal first, whose text the check reads
// (a table's name, never an OID; a schema's name, kept in schemas). all is set by a reader of
// the whole database. Throws where a call's argument is anything else.
void check_relation_readers(const QString &text, QStringList &schemas, bool &all)
{
    for (const char *stem : {"table_to_xml", "schema_to_xml", "database_to_xml"}) {
        const QString word = QLatin1String(stem);
        for (qsizetype at = text.indexOf(word, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(word, at + 1, Qt::CaseInsensitive)) {
            if (at > 0 && pg_ident_char(text[at - 1]) && !text[at - 1].isDigit() && text[at - 1] != QLatin1Char('$'))
                continue;
            qsizetype k = at + word.size();
            while (k < text.size() && pg_ident_char(text[k]))
                ++k;
            const QString name = text.mid(at, k - at).toLower();
            const Reader reader = relation_reader(name);
            if (reader == Reader::NONE)
                continue;
            if (reader == Reader::DATABASE) {
                all = true;
                continue;
            }
            if (k < text.size() && text[k] == QLatin1Char('"'))
                ++k;
            const auto blanks = [&] {
                while (k < text.size() && pg_blank(text[k]))
                    ++k;
            };
            blanks();
            bool plain = k < text.size() && text[k] == QLatin1Char('(');
            QString literal;
            if (plain) {
                ++k;
                blanks();
                plain = k < text.size() && text[k] == QLatin1Char('\'');
                const qsizetype close = plain ? text.indexOf(QLatin1Char('\''), k + 1) : -1;
                plain = close > k;
                if (plain) {
                    literal = text.mid(k + 1, close - k - 1);
                    k = close + 1;
                    plain = !literal.isEmpty() && !literal.contains(QLatin1Char('\\'));
                    blanks();
                    if (plain && text.mid(k, 2) == QLatin1String("::")) {
                        k += 2;
                        blanks();
                        const qsizetype from = k;
                        while (k < text.size() && pg_ident_char(text[k]))
                            ++k;
                        const QString type = text.mid(from, k - from).toLower();
                        plain = type == QLatin1String("regclass") || type == QLatin1String("name") ||
                                type == QLatin1String("text");
                        blanks();
                    }
                    plain = plain && k < text.size() && text[k] == QLatin1Char(',');
                }
            }
            bool oid = !literal.isEmpty();
            for (const QChar c : literal)
                oid = oid && c.isDigit();
            if (!plain || (reader == Reader::TABLE && oid))
                throw VMRError(CALLS_A_WRITER +
                               QStringLiteral("%1 with a relation that is not a plain name in quotes (as in %1('sales', "
                                              "true, false, '')), so the check cannot see what it reads.")
                                   .arg(name));
            if (reader == Reader::SCHEMA)
                schemas << literal;
        }
    }
}

std::string pg_array(const QStringList &items)
{
    QString out = QStringLiteral("{");
    for (qsizetype i = 0; i < items.size(); ++i) {
        QString item = items[i];
        item.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        out += (i ? QStringLiteral(",\"") : QStringLiteral("\"")) + item + QLatin1Char('"');
    }
    return (out + QLatin1Char('}')).toStdString();
}

std::string oid_array(const std::set<Oid> &oids)
{
    std::string out = "{";
    for (const Oid o : oids)
        out += (out.size() > 1 ? "," : "") + std::to_string(o);
    return out + "}";
}

// The check's own queries run nothing of the user's: every function, operator, type and
// relation they name is pg_catalog's, and they run under a search path of pg_catalog first
// (a role's path may put schemas of its own before it).

// The objects the names reach before any walk: functions, relations and types of those names
// in a schema a name may resolve to (one of the user's search path, $5, or one the text
// names), every relation of the schemas named ($3) or of every schema of the users' ($4), the
// types a literal has, and the users' operators whose name the text holds.
const char *const SEED_SQL =
    "WITH w AS (SELECT DISTINCT pg_catalog.lower(x) AS n FROM pg_catalog.unnest($1::pg_catalog.text[]) x), "
    "s AS (SELECT ns.oid FROM pg_catalog.pg_namespace ns WHERE ns.nspname OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.text[]) "
    "OR ($4::pg_catalog.bool AND ns.nspname OPERATOR(pg_catalog.!~) '^pg_' "
    "AND ns.nspname OPERATOR(pg_catalog.<>) 'information_schema')), "
    "v AS (SELECT ns.oid FROM pg_catalog.pg_namespace ns WHERE ns.nspname OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.text[]) "
    "OR pg_catalog.lower(ns.nspname) OPERATOR(pg_catalog.=) ANY (SELECT n FROM w) "
    "OR (ns.oid OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema() "
    "AND 'pg_temp' OPERATOR(pg_catalog.=) ANY (SELECT n FROM w))) "
    "SELECT 'f', p.oid, '' FROM pg_catalog.pg_proc p WHERE pg_catalog.lower(p.proname) OPERATOR(pg_catalog.=) ANY "
    "(SELECT n FROM w) AND p.pronamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v) "
    "UNION ALL SELECT 'r', c.oid, '' FROM pg_catalog.pg_class c "
    "WHERE c.relkind OPERATOR(pg_catalog.=) ANY ('{r,v,m,f,p}'::pg_catalog.\"char\"[]) "
    "AND ((pg_catalog.lower(c.relname) OPERATOR(pg_catalog.=) ANY (SELECT n FROM w) "
    "AND c.relnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v)) "
    "OR c.relnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM s)) "
    "UNION ALL SELECT 't', t.oid, '' FROM pg_catalog.pg_type t WHERE pg_catalog.lower(t.typname) OPERATOR(pg_catalog.=) ANY "
    "(SELECT n FROM w) AND t.typnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v) "
    "UNION ALL SELECT 't', pg_catalog.unnest('{16,20,23,25,705,1560,1562,1700}'::pg_catalog.oid[]), '' "
    "UNION ALL SELECT 'o', o.oid, '' FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.>=) 16384 "
    "AND pg_catalog.strpos($2::pg_catalog.text, o.oprname::pg_catalog.text) OPERATOR(pg_catalog.>) 0 "
    "AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (SELECT oid FROM v)";

// One step of the walk from the objects first reached ($1 functions, $2 relations, $3 types,
// $4 operators; $5 every type reached, $6 the user's search path, $7 whether the text may
// compare without naming an operator): what they run or hand
// values to. The stored trees of views, row security policies, domain checks and argument
// defaults name every function, operator, relation and type they use ('g' for a function a
// tree calls). A table's read reads its inheritance children and partitions too.
const char *const STEP_SQL =
    "WITH trees AS ("
    "SELECT pg_catalog.concat('the view ', r.ev_class::pg_catalog.regclass) AS via, r.ev_action::pg_catalog.text AS tree "
    "FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) r.ev_class "
    "WHERE r.ev_class OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) AND c.relkind OPERATOR(pg_catalog.=) 'v' "
    "UNION ALL SELECT pg_catalog.concat('the policy ', pg_catalog.quote_ident(p.polname), ' of ', "
    "p.polrelid::pg_catalog.regclass), pg_catalog.concat(p.polqual::pg_catalog.text, ' ', p.polwithcheck::pg_catalog.text) "
    "FROM pg_catalog.pg_policy p WHERE p.polrelid OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) "
    "UNION ALL SELECT pg_catalog.concat('the check of the domain ', c.contypid::pg_catalog.regtype), "
    "c.conbin::pg_catalog.text FROM pg_catalog.pg_constraint c "
    "WHERE c.contypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) AND c.conbin IS NOT NULL "
    "UNION ALL SELECT pg_catalog.concat('a default argument of ', p.oid::pg_catalog.regprocedure), "
    "p.proargdefaults::pg_catalog.text FROM pg_catalog.pg_proc p "
    "WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) AND p.proargdefaults IS NOT NULL) "
    "SELECT CASE WHEN m[1] OPERATOR(pg_catalog.=) ANY ('{opno,eqop,sortop}'::pg_catalog.text[]) THEN 'o' "
    "WHEN m[1] OPERATOR(pg_catalog.=) 'relid' THEN 'r' "
    "WHEN m[1] OPERATOR(pg_catalog.~~) '%typ%' OR m[1] OPERATOR(pg_catalog.=) 'typeId' THEN 't' ELSE 'g' END, "
    "m[2]::pg_catalog.oid, via FROM trees, "
    "pg_catalog.regexp_matches(tree, ':(funcid|opfuncid|aggfnoid|winfnoid|hashfuncid|negfuncid|tsmhandler|opno|eqop|sortop|"
    "relid|consttype|vartype|paramtype|funcresulttype|opresulttype|resulttype|aggtype|wintype|row_typeid|array_typeid|"
    "element_typeid|coalescetype|casetype|minmaxtype|typeId|refcontainertype|refelemtype|refrestype) (\\d+)', 'g') m "
    "UNION ALL SELECT 'o', x::pg_catalog.oid, via FROM trees, "
    "pg_catalog.regexp_matches(tree, ':opnos \\(o ([0-9 ]+)\\)', 'g') m, "
    "pg_catalog.regexp_split_to_table(pg_catalog.btrim(m[1]), ' +') x "
    "UNION ALL SELECT 't', pg_catalog.unnest(pg_catalog.array_append(pg_catalog.array_cat(p.proargtypes::pg_catalog.oid[], "
    "p.proallargtypes), p.prorettype)), '' FROM pg_catalog.pg_proc p WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', pg_catalog.unnest(ARRAY[a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, "
    "a.aggdeserialfn, a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn]::pg_catalog.oid[]), "
    "pg_catalog.concat('the aggregate ', a.aggfnoid::pg_catalog.regprocedure) "
    "FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[a.aggtranstype, a.aggmtranstype]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', a.atttypid, '' FROM pg_catalog.pg_attribute a "
    "WHERE a.attrelid OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) AND a.attnum OPERATOR(pg_catalog.>) 0 "
    "AND NOT a.attisdropped "
    "UNION ALL SELECT 't', c.reltype, '' FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) "
    "UNION ALL SELECT 'r', i.inhrelid, '' FROM pg_catalog.pg_inherits i "
    "WHERE i.inhparent OPERATOR(pg_catalog.=) ANY ($2::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[t.typelem, t.typarray, t.typbasetype]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'r', t.typrelid, '' FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[r.rngtypid, r.rngsubtype, r.rngmultitypid]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_range r WHERE r.rngtypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR r.rngmultitypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', pg_catalog.unnest(ARRAY[r.rngcanonical, r.rngsubdiff]::pg_catalog.oid[]), "
    "pg_catalog.concat('the range type ', r.rngtypid::pg_catalog.regtype) FROM pg_catalog.pg_range r "
    "WHERE r.rngtypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR r.rngmultitypid OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', c.castfunc, pg_catalog.concat('the cast from ', c.castsource::pg_catalog.regtype, ' to ', "
    "c.casttarget::pg_catalog.regtype) FROM pg_catalog.pg_cast c WHERE c.castfunc OPERATOR(pg_catalog.<>) 0 "
    "AND c.castsource OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.oid[]) "
    "AND c.casttarget OPERATOR(pg_catalog.=) ANY ($5::pg_catalog.oid[]) "
    "AND (c.castsource OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR c.casttarget OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[])) "
    // The comparisons a text makes without naming them (IN, BETWEEN, LIKE...: $7) are the
    // operators of those names its path resolves.
    "UNION ALL SELECT 'o', o.oid, '' FROM pg_catalog.pg_operator o WHERE $7::pg_catalog.bool "
    "AND o.oid OPERATOR(pg_catalog.>=) 16384 "
    "AND (o.oprleft OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "OR o.oprright OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[])) "
    "AND o.oprname OPERATOR(pg_catalog.=) ANY ('{=,<>,<,<=,>,>=,~~,~~*,!~~,!~~*,~,!~}'::pg_catalog.name[]) "
    "AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (SELECT ns.oid FROM pg_catalog.pg_namespace ns "
    "WHERE ns.nspname OPERATOR(pg_catalog.=) ANY ($6::pg_catalog.text[])) "
    "UNION ALL SELECT 'o', a.amopopr, '' FROM pg_catalog.pg_opclass c "
    "JOIN pg_catalog.pg_amop a ON a.amopfamily OPERATOR(pg_catalog.=) c.opcfamily "
    "WHERE c.oid OPERATOR(pg_catalog.>=) 16384 AND c.opcdefault AND c.opcintype OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', a.amproc, pg_catalog.concat('the operator class ', pg_catalog.quote_ident(c.opcname)) "
    "FROM pg_catalog.pg_opclass c JOIN pg_catalog.pg_amproc a ON a.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily "
    "WHERE c.oid OPERATOR(pg_catalog.>=) 16384 AND c.opcdefault AND c.opcintype OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.oid[]) "
    "UNION ALL SELECT 'f', o.oprcode, pg_catalog.concat('the operator ', o.oid::pg_catalog.regoperator) "
    "FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) ANY ($4::pg_catalog.oid[]) "
    "UNION ALL SELECT 't', pg_catalog.unnest(ARRAY[o.oprleft, o.oprright, o.oprresult]::pg_catalog.oid[]), '' "
    "FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) ANY ($4::pg_catalog.oid[])";

// Of the functions reached, those that may write or run what the check does not see: the
// volatile, the readers of relations named by their argument, and the input functions given
// a type's OID (domain_in, array_in, record_in, range_in...) or any type at all
// (pg_input_is_valid), which run that type's checks.
const char *const SUSPECT_SQL =
    "SELECT f.oid, f.nspname, f.proname, f.signature, f.provolatile, f.typed FROM (SELECT p.oid, n.nspname, p.proname, "
    "p.oid::pg_catalog.regprocedure::pg_catalog.text AS signature, p.provolatile, "
    "(p.pronargs OPERATOR(pg_catalog.>=) 2 AND p.proargtypes[1] OPERATOR(pg_catalog.=) 26::pg_catalog.oid "
    "AND EXISTS (SELECT FROM pg_catalog.pg_type t WHERE t.typinput::pg_catalog.oid OPERATOR(pg_catalog.=) p.oid "
    "OR t.typreceive::pg_catalog.oid OPERATOR(pg_catalog.=) p.oid) OR (n.nspname OPERATOR(pg_catalog.=) 'pg_catalog' "
    "AND p.proname OPERATOR(pg_catalog.=) ANY ('{pg_input_is_valid,pg_input_error_info}'::pg_catalog.name[]))) AS typed "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace "
    "WHERE p.oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])) f "
    "WHERE f.provolatile OPERATOR(pg_catalog.=) 'v' OR f.typed OR (f.nspname OPERATOR(pg_catalog.=) 'pg_catalog' "
    "AND f.proname OPERATOR(pg_catalog.~) '^(table|schema|database)_to_xml') ORDER BY 4";

// Of the relations reached, the foreign tables whose read runs a program (file_fdw's
// "program", whatever wrapper or server carries it).
const char *const PROGRAM_SQL =
    "SELECT c.oid::pg_catalog.regclass::pg_catalog.text FROM pg_catalog.pg_foreign_table f "
    "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) f.ftrelid "
    "JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) f.ftserver "
    "JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw "
    "WHERE f.ftrelid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[]) AND EXISTS (SELECT FROM pg_catalog.unnest("
    "pg_catalog.array_cat(pg_catalog.array_cat(f.ftoptions, s.srvoptions), w.fdwoptions)) o "
    "WHERE pg_catalog.lower(o) OPERATOR(pg_catalog.~~) 'program=%') ORDER BY 1";
} // namespace

void PgCopy::check_reach(const QString &text)
{
    const auto rows = [this](const char *sql, const std::vector<std::string> &params) {
        std::vector<const char *> values;
        for (const std::string &p : params)
            values.push_back(p.c_str());
        ResultGuard r{PQexecParams(m_conn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0)};
        const ExecStatusType st = PQresultStatus(r.r);
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
            throw VMRError(QStringLiteral("The query was not run: what it calls could not be looked up: ") +
                           QString::fromUtf8(PQresultErrorMessage(r.r)).trimmed());
        CatalogRows out(std::size_t(PQntuples(r.r)));
        for (int i = 0; i < PQntuples(r.r); ++i)
            for (int c = 0; c < PQnfields(r.r); ++c)
                out[std::size_t(i)].emplace_back(PQgetvalue(r.r, i, c), std::size_t(PQgetlength(r.r, i, c)));
        return out;
    };
    try {
        check_reach(text, rows);
    } catch (...) {
        PQclear(PQexec(m_conn, "ROLLBACK"));
        throw;
    }
}

void PgCopy::check_reach(const QString &text, const CatalogQuery &rows)
{
    // Nothing of the query runs here, not even its parse (which runs the input functions of
    // its literals, and through them the checks of domains inside composite and array
    // values): the names the text may hold are looked up in the catalogs, and the walk
    // follows what they reach to every function any of them may call.
    if (text.contains(QLatin1String("u&\""), Qt::CaseInsensitive))
        throw VMRError(NOT_SURE_ONE_QUERY + QStringLiteral("a name spelled with Unicode escapes (U&\"...\")"));
    QStringList schemas;
    bool all_schemas = false;
    check_relation_readers(text, schemas, all_schemas);
    // The user's path as the query will resolve its names; then ours, until the savepoint
    // gives the user's back.
    rows("SAVEPOINT velmora_check", {});
    const CatalogRows path = rows("SELECT pg_catalog.current_schemas(true)::pg_catalog.text", {});
    if (path.size() != 1 || path[0].size() != 1)
        throw VMRError(QStringLiteral("The query was not run: the server did not say its search path"));
    const std::string user_path = path[0][0];
    rows("SET LOCAL search_path TO pg_catalog, pg_temp", {});

    std::set<Oid> funcs, rels, types, ops, tree_funcs;
    std::map<Oid, QString> via; // how a function was reached, when not by its name
    std::set<Oid> new_funcs, new_rels, new_types, new_ops;
    const auto take = [&](const CatalogRows &found) {
        for (const auto &row : found) {
            if (row.size() < 3 || row[0].empty())
                continue;
            const char kind = row[0][0];
            const Oid oid = Oid(std::strtoul(row[1].c_str(), nullptr, 10));
            if (oid == 0)
                continue;
            const QString from = QString::fromStdString(row[2]);
            if (kind == 'f' || kind == 'g') {
                if (kind == 'g')
                    tree_funcs.insert(oid);
                if (!from.isEmpty() && !via.count(oid))
                    via[oid] = from;
                if (funcs.insert(oid).second)
                    new_funcs.insert(oid);
            } else if (kind == 'r') {
                if (rels.insert(oid).second)
                    new_rels.insert(oid);
            } else if (kind == 't') {
                if (types.insert(oid).second)
                    new_types.insert(oid);
            } else if (kind == 'o') {
                if (ops.insert(oid).second)
                    new_ops.insert(oid);
            }
        }
    };
    const QStringList names = pg_names_in(text);
    // The words of the comparisons whose operator the server looks up by name on the path.
    bool compares = false;
    for (const QString &name : names)
        for (const char *word : {"in", "between", "like", "ilike", "similar", "case", "nullif", "distinct", "using", "natural",
                                 "cycle"})
            compares = compares || name.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    take(rows(SEED_SQL, {pg_array(names), utf8(text), pg_array(schemas), all_schemas ? "t" : "f", user_path}));
    for (int step = 0; !(new_funcs.empty() && new_rels.empty() && new_types.empty() && new_ops.empty()); ++step) {
        if (step == 100)
            throw VMRError(QStringLiteral("The query was not run: what it reaches is nested too deep to check"));
        const std::string f = oid_array(new_funcs), r = oid_array(new_rels), t = oid_array(new_types), o = oid_array(new_ops);
        new_funcs.clear();
        new_rels.clear();
        new_types.clear();
        new_ops.clear();
        take(rows(STEP_SQL, {f, r, t, o, oid_array(types), user_path, compares ? "t" : "f"}));
    }
    // Those the text names first: what it calls itself says most.
    const CatalogRows suspects = funcs.empty() ? CatalogRows() : rows(SUSPECT_SQL, {oid_array(funcs)});
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto &row : suspects) {
            if (row.size() < 6)
                continue;
            const Oid oid = Oid(std::strtoul(row[0].c_str(), nullptr, 10));
            if (via.count(oid) != std::size_t(pass))
                continue;
            const QString schema = QString::fromStdString(row[1]), name = QString::fromStdString(row[2]);
            const QString signature = QString::fromStdString(row[3]);
            const bool is_volatile = row[4] == "v", typed = row[5] == "t";
            const QString through = via.count(oid) ? QStringLiteral(" (through %1)").arg(via[oid]) : QString();
            if (is_volatile && !reads_only(schema, name))
                throw VMRError(CALLS_A_WRITER +
                               QStringLiteral("%1%2, which the server marks volatile (it may write or act outside the read). A "
                                              "function of your own that only reads can be declared STABLE.")
                                   .arg(signature, through));
            if (typed)
                throw VMRError(CALLS_A_WRITER + QStringLiteral("%1%2, which reads a value as the type it is given (by its OID "
                                                               "or name), running checks of that type the check cannot "
                                                               "follow.")
                                                    .arg(signature, through));
            // A reader named in the text had its argument checked above; one a stored tree calls
            // reads relations the check does not see.
            if (!is_volatile && tree_funcs.count(oid))
                throw VMRError(CALLS_A_WRITER + QStringLiteral("%1%2, which reads relations the check cannot see.")
                                                    .arg(signature, through));
        }
    }
    if (!rels.empty())
        for (const auto &row : rows(PROGRAM_SQL, {oid_array(rels)}))
            throw VMRError(CALLS_A_WRITER + QStringLiteral("the foreign table %1, whose read runs a program.")
                                                .arg(QString::fromStdString(row.at(0))));
    rows("ROLLBACK TO SAVEPOINT velmora_check", {});
    rows("RELEASE SAVEPOINT velmora_check", {});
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
    begin_read();
    if (m_copy_out)
        check_reach(inner);
    prepare(query);
    {
        // Prepared only, never run: as the operand of EXISTS, where only a query parses (no
        // COPY, CALL, SHOW, DO, SET or SELECT ... INTO). The server's words would be about our
        // operand, not the query.
        const std::string probe = utf8(query_probe(inner));
        ResultGuard p{PQprepare(m_conn, "", probe.c_str(), 0, nullptr)};
        if (PQresultStatus(p.r) != PGRES_COMMAND_OK)
            fail(NOT_A_QUERY + QStringLiteral(": the database does not read it as a query"), false);
    }
    prepare(query);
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
                            append_field(shape.builders[std::size_t(c)], shape.kinds[std::size_t(c)], f, buf, tmp, true);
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
                return {shape.finish(), true};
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
                                 std::string_view(PQgetvalue(r, 0, c), std::size_t(PQgetlength(r, 0, c))), buf, tmp, false);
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
    out.df = shape.finish();
    return out;
}

void PgCopy::write(const DataFrame &df, const QString &quoted_table, const QStringList &quoted_cols, const QStringList &defs)
{
    write_parts([&](const std::function<void(const DataFrame &)> &part) { part(df); }, quoted_table, quoted_cols, defs);
}

void PgCopy::write_parts(const std::function<void(const std::function<void(const DataFrame &)> &)> &each_part,
                         const QString &quoted_table, const QStringList &quoted_cols, const QStringList &defs)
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
                        case DType::DATETIME: append_timestamp(out, col.value<std::int64_t>(r)); break;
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
    exec("COMMIT");
}

} // namespace velmora::worker
