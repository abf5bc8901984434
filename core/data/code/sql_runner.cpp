// SQL steps: SQLite in memory over a virtual table that reads the frame's columns in place.

#include "core/data/code/sql_util.h"

#include "core/base/vmr_error.h"
#include "core/data/code/code_text.h"
#include "core/data/code/sql_result_flow.h"
#include "core/data/code/sqlite_read_guard.h"
#include "core/data/steps/step_executor.h"
#include "core/data/value_format.h"

#include <QDateTime>
#include <QTimeZone>

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmoracore {

// Python's datetime.isoformat(" "): microseconds only when not zero, the offset for a zone.
std::string sql_datetime_text(std::int64_t ns, const QString &tz)
{
    // These divisions have to round down, not toward zero, so that times before 1970 keep a
    // fraction from 0 to 999999: -1 ns gives us = -1, secs = -1 and frac = 999999, shown as
    // 1969-12-31 23:59:59.999999.
    const std::int64_t us = floor_div(ns, 1000);
    std::int64_t secs = floor_div(us, 1000000);
    const int frac = int(us - secs * 1000000);
    if (tz.isEmpty()) {
        // A naive time: the civil date of its day (proleptic Gregorian, as QDateTime gives it)
        // written directly; result columns of date-times hold one per row.
        const std::int64_t days = floor_div(secs, 86400);
        const std::int64_t sod = secs - days * 86400;
        // Days are recounted from 1 March of year 0, so a leap day falls at the end of its
        // counting year and the month lengths follow one formula. For 1970-01-01, days = 0 gives z
        // = 719468, era = 4, doe = 135080, yoe = 369, doy = 306 and mp = 10, hence day 1, month 1
        // and year 369 + 1600 + 1 = 1970.
        const std::int64_t z = days + 719468;
        // C++ division truncates toward zero, so a negative z is first moved down by one day less
        // than an era to get the floor.
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const int day = int(doy - (153 * mp + 2) / 5 + 1);
        const int month = int(mp < 10 ? mp + 3 : mp - 9);
        // January and February belong to the counting year that began the March before, so they
        // take one year more.
        const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        if (year >= 0 && year <= 9999) {
            char buf[32];
            auto put = [](char *p, int v, int digits) {
                for (int i = digits - 1; i >= 0; --i) {
                    p[i] = char('0' + v % 10);
                    v /= 10;
                }
            };
            put(buf, int(year), 4);
            buf[4] = '-';
            put(buf + 5, month, 2);
            buf[7] = '-';
            put(buf + 8, day, 2);
            buf[10] = ' ';
            put(buf + 11, int(sod / 3600), 2);
            buf[13] = ':';
            put(buf + 14, int(sod % 3600 / 60), 2);
            buf[16] = ':';
            put(buf + 17, int(sod % 60), 2);
            // Each part has a fixed place: 19 characters end at the seconds, and the point with
            // six padded digits makes 26, so 5 microseconds show as .000005.
            std::size_t len = 19;
            if (frac) {
                buf[19] = '.';
                put(buf + 20, frac, 6);
                len = 26;
            }
            return std::string(buf, len);
        }
    }
    QDateTime t = QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc());
    int offset = 0;
    if (!tz.isEmpty()) {
        const QTimeZone zone = time_zone_of(tz);
        if (zone.isValid()) {
            // The offset is looked up at the UTC instant, before t is moved. After addSecs, t is
            // still labelled UTC but its clock reads the zone's local time, so toString gives
            // local time without converting again. An invalid zone leaves the offset at 0 and the
            // text ends in +00:00.
            offset = zone.offsetFromUtc(t);
            t = t.addSecs(offset);
        }
    }
    QString s = t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (frac)
        s += QStringLiteral(".%1").arg(frac, 6, 10, QLatin1Char('0'));
    if (!tz.isEmpty()) {
        // The sign is written apart from the size, so hours and minutes divide a positive number:
        // -12600 s gives 3 and 30, shown as -03:30.
        const int a = std::abs(offset);
        s += QStringLiteral("%1%2:%3").arg(offset < 0 ? '-' : '+').arg(a / 3600, 2, 10, QLatin1Char('0')).arg(a % 3600 / 60, 2, 10, QLatin1Char('0'));
    }
    return s.toStdString();
}

namespace {

// Whole numbers past INT64_MAX, which SQLite's integers cannot hold, show as their own digits
// in a column of INTEGER affinity: text functions see their text, and comparisons with numbers
// read them as numbers (exact for multiples of 2^11, the nearest decimal otherwise, which the
// step tells). The column's collation orders such texts by value; SQLite already orders every
// integer before every text, and these are past every integer. A result column of such digits
// and integers is unsigned again when it is the column passed through (declared of this type,
// through subqueries and unions too) or an expression that gives the column's numbers (MAX,
// COALESCE, CASE); where SQLite makes a text (a literal, u || '', CAST AS TEXT, printf) or a
// text column's digits pass, it stays text, which the step tells. What reaches a result column
// is read from the program SQLite compiled (sql_result_flow.h).
constexpr const char *UNSIGNED_TYPE = "UINT64";
// sql_type writes this name into the table's declaration and run_sql_in_sqlite registers the
// function under it. The two must agree, or SQLite fails with an unknown collation when it has to
// compare the column.
constexpr const char *UNSIGNED_COLLATION = "velmora_unsigned";

// Decides by the values, not by the type alone: a UINT64 column whose values all fit stays a plain
// INTEGER column. It is asked once for the declaration and again for column_flow, and both answers
// must agree, so the frame must not change during a run.
bool holds_big_unsigned(const Column &c)
{
    if (c.dtype() != DType::UINT64)
        return false;
    for (std::int64_t r = 0; r < c.size(); ++r)
        if (!c.is_na(r) && c.value<std::uint64_t>(r) > std::uint64_t(INT64_MAX))
            return true;
    return false;
}

// A double holds a number past 2^63 exactly when its low 11 bits are zero (53 of its 64 bits).
bool exact_as_double(std::uint64_t u)
{
    // For example 2^63 + 2048 passes, while 2^63 + 1 leaves 1 in the low bits and would be rounded
    // to 2^63.
    return (u & 2047) == 0;
}

// The value of a number's own digits past INT64_MAX (no sign, no leading zero), or nothing.
std::optional<std::uint64_t> big_unsigned_value(std::string_view s)
{
    // INT64_MAX has 19 digits and the largest unsigned 64-bit number has 20, so other lengths
    // cannot qualify. The length test comes first, which also keeps s[0] from being read in an
    // empty text.
    if (s.size() < 19 || s.size() > 20 || s[0] == '0')
        return std::nullopt;
    std::uint64_t u = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), u);
    // from_chars reports an error for 18446744073709551616, which overflows, and stops early at a
    // stray character, so the end pointer must reach the end of the text. 9223372036854775807 is
    // refused too, since SQLite would hold it as an integer.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || u <= std::uint64_t(INT64_MAX))
        return std::nullopt;
    return u;
}

// Empty texts and leading zeros do not count, though a single 0 does. The collation relies on
// this: with one spelling per number, a longer text is a larger number, which 007 against 10 would
// break.
bool digits_only(const char *p, int n)
{
    if (n == 0 || (n > 1 && p[0] == '0'))
        return false;
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// Numbers' digits by value (shorter first), before every other text, which keeps byte order.
int unsigned_collation(void *, int na, const void *a, int nb, const void *b)
{
    const auto *pa = static_cast<const char *>(a);
    const auto *pb = static_cast<const char *>(b);
    // Both sides are classed first so that the order stays consistent over mixed texts, as sorting
    // needs: 9 comes before 10 by length, and 10 before 1a because 1a is not all digits.
    const bool da = digits_only(pa, na), db = digits_only(pb, nb);
    if (da != db)
        return da ? -1 : 1;
    if (da && na != nb)
        return na < nb ? -1 : 1;
    // For digits of equal length byte order is value order. For other texts a common prefix leaves
    // the shorter one first, so ab comes before abc.
    const int c = std::memcmp(pa, pb, std::size_t(std::min(na, nb)));
    return c != 0 ? c : (na < nb ? -1 : na > nb ? 1 : 0);
}

// How a column shows in SQL, as pandas writes a frame to SQLite: integers and booleans as
// INTEGER, floats as REAL (NaN as NULL), text and categories as TEXT, date-times as ISO text,
// durations as INTEGER nanoseconds; unsigned ones past INT64_MAX as above.
QString sql_type(const Column &c)
{
    // The type name contains INT, which is what gives the column INTEGER affinity under SQLite's
    // rules. run_sql_in_sqlite later recognises a column passed through by this same name in its
    // declared type.
    if (holds_big_unsigned(c))
        return QStringLiteral("%1 COLLATE %2").arg(QLatin1String(UNSIGNED_TYPE), QLatin1String(UNSIGNED_COLLATION));
    switch (c.dtype()) {
    case DType::FLOAT32:
    case DType::FLOAT64:
        return QStringLiteral("REAL");
    case DType::OBJECT:
    case DType::CATEGORY:
    case DType::DATETIME:
        return QStringLiteral("TEXT");
    // Durations, booleans and unsigned columns whose values all fit in an INT64 end here with the
    // signed integers.
    default:
        return QStringLiteral("INTEGER");
    }
}

// What SQLite read of the frame: per column, whether a number past its integers (an unsigned
// one past INT64_MAX, a float from 2^63 on) and a whole number past what a double holds; and
// the first of those.
struct ReadMarks {
    // One entry per frame column, sized before the query runs because vt_column indexes them
    // directly. They record values SQLite asked for, not what the column holds: a large number in
    // a row never read leaves no mark.
    std::vector<std::uint8_t> big, inexact;
    // Stays -1 until such a number is read. The first one met, in the order SQLite reads, is kept
    // with its value as the example shown in the warnings.
    int inexact_column = -1;
    std::uint64_t inexact_value = 0;
};

// SQLite hands back a pointer to base and the callbacks cast it to FrameTable, so base must remain
// the first member. df and read are borrowed from the run.
struct FrameTable {
    sqlite3_vtab base{};
    const DataFrame *df = nullptr;
    ReadMarks *read = nullptr;
};

// The module's client data, a local of run_sql_in_sqlite declared after the connection and so
// destroyed before it closes. Disconnecting the table happens at that close, so vt_disconnect must
// not reach through df or read.
struct FrameModuleAux {
    const DataFrame *df = nullptr;
    ReadMarks read;
};

// The position of one scan. A query that joins the table with itself holds several cursors at
// once, so the row belongs here and not in FrameTable. As there, base must come first for the
// casts.
struct FrameCursor {
    sqlite3_vtab_cursor base{};
    std::int64_t row = 0;
};

// Serves both creating and connecting, since the table stores nothing of its own. Columns are
// declared in frame order, so the index SQLite later passes to vt_column is the frame's own column
// index.
int vt_connect(sqlite3 *db, void *aux, int, const char *const *, sqlite3_vtab **out, char **err)
{
    auto *a = static_cast<FrameModuleAux *>(aux);
    const DataFrame *df = a->df;
    QString schema = QStringLiteral("CREATE TABLE x(");
    for (int i = 0; i < df->num_cols(); ++i) {
        if (i)
            schema += QStringLiteral(", ");
        schema += sql_identifier(df->col_name(i)) + QLatin1Char(' ') + sql_type(df->column(i));
    }
    // SQLite needs at least one column in a table. This hidden one has index 0, which is past the
    // frame's columns, so vt_column answers it with NULL, while rows can still be counted.
    if (df->num_cols() == 0)
        schema += QStringLiteral("\"_no_columns\" INTEGER HIDDEN");
    schema += QLatin1Char(')');
    const int rc = sqlite3_declare_vtab(db, schema.toUtf8().constData());
    if (rc != SQLITE_OK) {
        *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return rc;
    }
    // Allocated only once the declaration has succeeded, so the error return has nothing to
    // release. From here SQLite holds the table and gives it back to vt_disconnect.
    auto *t = new FrameTable;
    t->df = df;
    t->read = &a->read;
    *out = &t->base;
    return SQLITE_OK;
}

int vt_disconnect(sqlite3_vtab *v)
{
    delete reinterpret_cast<FrameTable *>(v);
    return SQLITE_OK;
}

// No condition is handed to the table: SQLite decides every comparison itself, by its own
// rules (an integer against a decimal exactly), as over a table of its own.
int vt_best_index(sqlite3_vtab *v, sqlite3_index_info *info)
{
    // The plan carries no arguments, so each scan covers the whole frame. The row count serves as
    // size and cost alike, which gives SQLite something to weigh when it orders joins.
    info->estimatedRows = reinterpret_cast<FrameTable *>(v)->df->num_rows();
    info->estimatedCost = double(info->estimatedRows);
    return SQLITE_OK;
}

// The new cursor is not yet placed on a scan: SQLite calls vt_filter before it reads any row.
int vt_open(sqlite3_vtab *, sqlite3_vtab_cursor **out)
{
    *out = &(new FrameCursor)->base;
    return SQLITE_OK;
}

int vt_close(sqlite3_vtab_cursor *c)
{
    delete reinterpret_cast<FrameCursor *>(c);
    return SQLITE_OK;
}

int vt_filter(sqlite3_vtab_cursor *c, int, const char *, int, sqlite3_value **)
{
    // A cursor can be filtered again without being reopened, as for the inner side of a join, so
    // each scan has to start over at the first row.
    reinterpret_cast<FrameCursor *>(c)->row = 0;
    return SQLITE_OK;
}

int vt_next(sqlite3_vtab_cursor *c)
{
    ++reinterpret_cast<FrameCursor *>(c)->row;
    return SQLITE_OK;
}

int vt_eof(sqlite3_vtab_cursor *c)
{
    auto *cur = reinterpret_cast<FrameCursor *>(c);
    // SQLite asks this after vt_filter and after each vt_next, before reading columns, which is
    // what keeps the row valid in vt_column. An empty frame ends at once, as 0 >= 0.
    return cur->row >= reinterpret_cast<FrameTable *>(c->pVtab)->df->num_rows();
}

// The bounds differ on purpose: -2^63 is itself an SQLite integer, while 2^63 is one past the
// largest. Infinities are marked as well; NaN fails both tests, and SQLite stores it as NULL.
inline void result_double(sqlite3_context *ctx, ReadMarks &read, int col, double d)
{
    // Past SQLite's integers: an integer made of it is clamped.
    if (d >= 0x1p63 || d < -0x1p63)
        read.big[std::size_t(col)] = 1;
    sqlite3_result_double(ctx, d);
}

// Besides giving the value, this leaves the marks that column_flow is built from after the query,
// so a new way of returning numbers past SQLite's integers has to set them too.
int vt_column(sqlite3_vtab_cursor *c, sqlite3_context *ctx, int col)
{
    const auto *cur = reinterpret_cast<FrameCursor *>(c);
    const FrameTable &table = *reinterpret_cast<FrameTable *>(c->pVtab);
    const DataFrame &df = *table.df;
    if (col < 0 || col >= df.num_cols()) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const Column &k = df.column(col);
    const std::int64_t r = cur->row;
    // Gaps are settled before the type is looked at, so the cases below read only values that are
    // present.
    if (k.is_na(r)) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    switch (k.dtype()) {
    case DType::INT8: sqlite3_result_int64(ctx, k.value<std::int8_t>(r)); break;
    case DType::INT16: sqlite3_result_int64(ctx, k.value<std::int16_t>(r)); break;
    case DType::INT32: sqlite3_result_int64(ctx, k.value<std::int32_t>(r)); break;
    case DType::INT64: sqlite3_result_int64(ctx, k.value<std::int64_t>(r)); break;
    case DType::UINT8: sqlite3_result_int64(ctx, k.value<std::uint8_t>(r)); break;
    case DType::UINT16: sqlite3_result_int64(ctx, k.value<std::uint16_t>(r)); break;
    case DType::UINT32: sqlite3_result_int64(ctx, k.value<std::uint32_t>(r)); break;
    case DType::UINT64: {
        const std::uint64_t u = k.value<std::uint64_t>(r);
        if (u <= std::uint64_t(INT64_MAX)) {
            sqlite3_result_int64(ctx, std::int64_t(u));
        } else {
            table.read->big[std::size_t(col)] = 1;
            // Only the first such number of a column is recorded, and the example only for the
            // first column, so later rows do not overwrite the value the warnings quote.
            if (!exact_as_double(u) && !table.read->inexact[std::size_t(col)]) {
                table.read->inexact[std::size_t(col)] = 1;
                if (table.read->inexact_column < 0) {
                    table.read->inexact_column = col;
                    table.read->inexact_value = u;
                }
            }
            // The longest number has 20 digits, so 24 bytes are enough. The buffer ends with this
            // block, so SQLite is told to take its own copy.
            char buf[24];
            const auto t = std::to_chars(buf, buf + sizeof buf, u);
            sqlite3_result_text(ctx, buf, int(t.ptr - buf), SQLITE_TRANSIENT);
        }
        break;
    }
    case DType::FLOAT32: result_double(ctx, *table.read, col, k.value<float>(r)); break;
    case DType::FLOAT64: result_double(ctx, *table.read, col, k.value<double>(r)); break;
    // Stored as a byte; any value but 0 shows as 1.
    case DType::BOOL: sqlite3_result_int64(ctx, k.value<std::uint8_t>(r) ? 1 : 0); break;
    case DType::TIMEDELTA: sqlite3_result_int64(ctx, k.value<std::int64_t>(r)); break;
    case DType::DATETIME: {
        const std::string s = sql_datetime_text(k.value<std::int64_t>(r), k.tz());
        sqlite3_result_text(ctx, s.data(), int(s.size()), SQLITE_TRANSIENT);
        break;
    }
    case DType::OBJECT:
    case DType::CATEGORY: {
        // The text is read in place: the frame outlives the statement.
        const std::string_view s = k.str(r);
        sqlite3_result_text(ctx, s.data(), int(s.size()), SQLITE_STATIC);
        break;
    }
    }
    return SQLITE_OK;
}

// Row numbers start at 0 here, the frame's position, where an ordinary SQLite table starts at 1.
int vt_rowid(sqlite3_vtab_cursor *c, sqlite3_int64 *rowid)
{
    *rowid = reinterpret_cast<FrameCursor *>(c)->row;
    return SQLITE_OK;
}

sqlite3_module frame_module()
{
    // Zeroed first, so the callbacks not set below are null. Without an update callback SQLite
    // treats the table as read-only.
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = vt_connect;
    m.xConnect = vt_connect;
    m.xBestIndex = vt_best_index;
    m.xDisconnect = vt_disconnect;
    m.xDestroy = vt_disconnect;
    m.xOpen = vt_open;
    m.xClose = vt_close;
    m.xFilter = vt_filter;
    m.xNext = vt_next;
    m.xEof = vt_eof;
    m.xColumn = vt_column;
    m.xRowid = vt_rowid;
    return m;
}

// Owns one private in-memory database per run. It is opened without SQLite's own locking, so one
// thread at a time may use it; the exception is sqlite3_interrupt, which SqlWatch may call from
// its thread while the connection is open.
class Db {
public:
    Db()
    {
        if (sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            throw SystemError(QStringLiteral("Could not open SQLite in memory"));
        int off = 0;
        // Set before any query text is compiled: the query gets no loadable extensions, triggers
        // or views, and with the attach limit at 0 it cannot bring in another database file.
        // SQLite writes each resulting setting to off, which is not read.
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &off);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, &off);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &off);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &off);
        sqlite3_limit(m_db, SQLITE_LIMIT_ATTACHED, 0);
    }
    ~Db() { sqlite3_close_v2(m_db); }
    sqlite3 *get() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

// Interrupts the query on a stop request or past the time limit.
class SqlWatch {
public:
    SqlWatch(sqlite3 *db, const SqlRunOptions &opt) : m_db(db), m_opt(opt)
    {
        // The limit may be a fraction of a second: 0.5 becomes 500000 microseconds. The clock is
        // steady, so changes to the system time do not move the deadline.
        if (opt.time_limit_s)
            m_deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::int64_t(*opt.time_limit_s * 1e6));
        // Without a limit or a stop token no thread is made. It starts in the constructor's body
        // because m_mutex, m_cv and m_ended are declared after m_thread; starting it in the
        // initialiser list would let it use members not yet built.
        if (opt.stop_token || opt.time_limit_s)
            m_thread = std::thread([this] {
                std::unique_lock<std::mutex> lk(m_mutex);
                while (!m_ended) {
                    // Waiting releases the mutex, so the destructor can set m_ended and wake the
                    // thread early. Otherwise it looks every 20 ms, and an early wake-up only
                    // means an extra look. The stop token is called on this thread, so it must
                    // allow that.
                    m_cv.wait_for(lk, std::chrono::milliseconds(20));
                    if (m_ended)
                        break;
                    const bool stop = m_opt.stop_token && m_opt.stop_token();
                    const bool late = m_deadline && std::chrono::steady_clock::now() >= *m_deadline;
                    if (stop || late) {
                        // Stored before the interrupt, so the querying thread finds the reason
                        // once sqlite3_step returns. A stop request wins over a passed deadline.
                        // The loop goes on and interrupts again, since an interrupt has no effect
                        // while no statement is running.
                        m_reason = stop ? 1 : 2;
                        sqlite3_interrupt(m_db);
                    }
                }
            });
    }
    // m_ended is set under the mutex so the thread cannot miss it between its check and its wait.
    // The join must finish before the connection closes, as the thread may still be calling
    // sqlite3_interrupt on it.
    ~SqlWatch()
    {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_ended = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    int reason() const { return m_reason; }

private:
    sqlite3 *m_db;
    SqlRunOptions m_opt;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    // 0 while nothing has happened, 1 for a stop request, 2 for the time limit. Atomic, because
    // reason() reads it without the mutex.
    std::atomic<int> m_reason{0};
};

// Python's repr of a float, as pandas shows a number in a column of mixed values.
std::string float_repr(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    // Shortest digits that read back, in repr's layout: fixed below 1e16, else exponent.
    for (int prec = 1; prec <= 17; ++prec) {
        // Precision grows until the text reads back as the same number: 0.1 is done at one digit,
        // while 0.1 + 0.2 needs all 17 and gives 0.30000000000000004.
        res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, prec);
        if (std::strtod(std::string(buf, res.ptr).c_str(), nullptr) == d)
            break;
    }
    std::string s(buf, res.ptr);
    const double a = std::fabs(d);
    if (a >= 1e16 || (a != 0 && a < 1e-4)) {
        // e-form: Python writes e+NN / e-NN with at least two digits.
        const auto e = s.find('e');
        // The general format stays fixed when the precision exceeds the exponent:
        // 12345678901234568 needs 17 digits and comes without an e, so it is written again as
        // 1.2345678901234568e+16.
        if (e == std::string::npos) {
            res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
            s.assign(buf, res.ptr);
        }
        return s;
    }
    // The opposite case: 100000 reads back at one digit as 1e+05, so it is rewritten in fixed form
    // and then gets its .0, giving 100000.0.
    if (s.find('e') != std::string::npos) {
        res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        s.assign(buf, res.ptr);
    }
    if (s.find('.') == std::string::npos)
        s += ".0";
    return s;
}

// One result column, typed as pandas types the rows of a query.
struct ResultColumn {
    // The four vectors grow together, one entry each per row, so a row number indexes them all.
    // kinds tells which of the other three holds the value; the rest are fillers.
    std::vector<int> kinds; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
    bool any_text = false, any_real = false, any_null = false, any_int = false;
    // Declared of the unsigned type (a column of the frame passed through), or declared at all
    // (a column of the frame); an expression that can give a text SQLite makes (a literal,
    // u || '', CAST AS TEXT, printf).
    bool unsigned_origin = false, declared = false, made_text = true;

    void add(sqlite3_stmt *st, int i)
    {
        // The type is asked before the value, since reading a value as text may convert it and
        // leave the type undefined.
        const int k = sqlite3_column_type(st, i);
        kinds.push_back(k);
        switch (k) {
        case SQLITE_INTEGER:
            ints.push_back(sqlite3_column_int64(st, i));
            reals.push_back(0);
            texts.emplace_back();
            any_int = true;
            break;
        case SQLITE_FLOAT:
            reals.push_back(sqlite3_column_double(st, i));
            ints.push_back(0);
            texts.emplace_back();
            any_real = true;
            break;
        case SQLITE_NULL:
            ints.push_back(0);
            reals.push_back(0);
            texts.emplace_back();
            any_null = true;
            break;
        default: {
            // The pointer is fetched before the length, so the length belongs to that form of the
            // value. An empty blob gives a null pointer, replaced by an empty text. The bytes are
            // copied because SQLite's pointer lasts only until the next step.
            const auto *p = reinterpret_cast<const char *>(k == SQLITE_BLOB ? sqlite3_column_blob(st, i) : sqlite3_column_text(st, i));
            const int n = sqlite3_column_bytes(st, i);
            texts.emplace_back(p ? p : "", std::size_t(n));
            ints.push_back(0);
            reals.push_back(0);
            any_text = true;
        }
        }
    }

    // Numbers past INT64_MAX (their own digits) with integers, from an unsigned column passed
    // through or an expression that gives its numbers (MAX, COALESCE, CASE): unsigned without
    // gaps or values below 0, else decimals, as the readers type such a column. A text column's
    // digits and texts SQLite makes stay text.
    std::optional<Column> as_unsigned() const
    {
        // Without texts the ordinary typing in finish is enough. A declared column qualifies only
        // by the unsigned type; an undeclared expression only if no text can reach it according to
        // the program.
        if (!any_text || !(unsigned_origin || (!declared && !made_text)))
            return std::nullopt;
        const std::size_t n = kinds.size();
        std::vector<std::uint64_t> u(n, 0);
        bool below_zero = false;
        for (std::size_t r = 0; r < n; ++r) {
            if (kinds[r] == SQLITE_TEXT) {
                const std::optional<std::uint64_t> v = big_unsigned_value(texts[r]);
                // One text that is not such a number, a name or 12 for example, makes the whole
                // column text instead of splitting its types.
                if (!v)
                    return std::nullopt;
                u[r] = *v;
            } else if (kinds[r] == SQLITE_INTEGER) {
                // A negative number wraps in u, which does no harm: below_zero sends the column to
                // decimals, and those are built from ints.
                below_zero = below_zero || ints[r] < 0;
                u[r] = std::uint64_t(ints[r]);
            } else if (kinds[r] == SQLITE_BLOB) {
                return std::nullopt;
            }
        }
        // The integer 5 with the digits 9223372036854775808 gives an unsigned column holding both
        // exactly. Add a NULL, a decimal or a -1 and the column becomes decimals, with NaN for the
        // NULL.
        if (!any_real && !any_null && !below_zero) {
            Buffer<std::uint64_t> b(n);
            std::copy(u.begin(), u.end(), b.begin());
            return Column::from_values(DType::UINT64, std::move(b));
        }
        std::vector<double> d(n);
        for (std::size_t r = 0; r < n; ++r)
            d[r] = kinds[r] == SQLITE_TEXT      ? double(u[r])
                   : kinds[r] == SQLITE_INTEGER ? double(ints[r])
                   : kinds[r] == SQLITE_FLOAT   ? reals[r]
                                                : std::nan("");
        return Column::from_double(std::move(d));
    }

    // Whether a text SQLite made holds digits past INT64_MAX.
    bool big_digits_as_text() const
    {
        // A declared column is left out since its digits are the frame's own contents. What
        // remains is judged by the values returned, so a column that merely could hold such digits
        // gives no warning.
        if (declared || !made_text)
            return false;
        for (std::size_t r = 0; r < kinds.size(); ++r)
            if (kinds[r] == SQLITE_TEXT && big_unsigned_value(texts[r]))
                return true;
        return false;
    }

    // The order of the tests matters: unsigned numbers arrive partly as texts, so they must be
    // tried before any_text turns the column into text.
    Column finish() const
    {
        const std::size_t n = kinds.size();
        if (std::optional<Column> u = as_unsigned())
            return *u;
        // A column with only NULLs, or a result without rows, has no number to take a type from
        // and becomes text as well.
        if (any_text || (!any_int && !any_real)) {
            std::vector<std::string> v(n);
            std::vector<std::uint8_t> valid(n, 1);
            bool gaps = false;
            for (std::size_t r = 0; r < n; ++r) {
                switch (kinds[r]) {
                // In a mixed column numbers are spelled by their own type: the integer 1 becomes 1
                // and the decimal 1 becomes 1.0.
                case SQLITE_INTEGER: v[r] = std::to_string(ints[r]); break;
                case SQLITE_FLOAT: v[r] = float_repr(reals[r]); break;
                case SQLITE_NULL: valid[r] = 0; gaps = true; break;
                default: v[r] = texts[r];
                }
            }
            return Column::from_strings(v, gaps ? valid : std::vector<std::uint8_t>{});
        }
        if (any_int && !any_real && !any_null)
            return Column::from_int64(ints);
        std::vector<double> d(n);
        // Integers beside gaps or decimals become decimals, so those past 2^53 may round:
        // 9007199254740993 turns into 9007199254740992.
        for (std::size_t r = 0; r < n; ++r)
            d[r] = kinds[r] == SQLITE_INTEGER ? double(ints[r]) : kinds[r] == SQLITE_FLOAT ? reals[r] : std::nan("");
        return Column::from_double(std::move(d));
    }
};

// Judges what SQLite left after the first statement. The text must end in a zero byte, which the
// query's QByteArray provides. A trailing semicolon or a closing remark passes; anything else
// counts as a second statement.
bool only_space_or_comments(const char *p)
{
    while (*p) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *e = std::strstr(p + 2, "*/");
            // A block comment left open runs to the end of the text, as SQLite reads it, so
            // nothing follows it.
            if (!e)
                return true;
            p = e + 2;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

// Works in a fixed order: set up the table, lock the connection to reading, compile and check the
// query, collect its rows, then read the compiled program. The last step comes after the rows
// because it needs the marks they left, and the column types and warnings depend on it.
DataFrame SQLUtil::run_sql_in_sqlite(const DataFrame &df, const QString &query, const QString &table_name_in,
                                     const SqlRunOptions &opt)
{
    const QString table_name = table_name_in.isEmpty() ? DEFAULT_TABLE_NAME : table_name_in;
    Db db;
    // SQLite keeps the pointer to the module, so it must outlive the connection. It holds only
    // callbacks, so all runs can share one.
    static const sqlite3_module module = frame_module();
    FrameModuleAux aux;
    aux.df = &df;
    aux.read.big.assign(std::size_t(df.num_cols()), 0);
    aux.read.inexact.assign(std::size_t(df.num_cols()), 0);
    if (sqlite3_create_module_v2(db.get(), "velmora_frame", &module, &aux, nullptr) != SQLITE_OK
        || sqlite3_create_collation_v2(db.get(), UNSIGNED_COLLATION, SQLITE_UTF8, nullptr, unsigned_collation, nullptr) != SQLITE_OK)
        throw SystemError(QStringLiteral("Could not set up the SQL table: %1").arg(QString::fromUtf8(sqlite3_errmsg(db.get()))));
    const QByteArray create = (QStringLiteral("CREATE VIRTUAL TABLE ") + sql_identifier(table_name) + QStringLiteral(" USING velmora_frame")).toUtf8();
    char *err = nullptr;
    // Runs before the authorizer is installed, which would otherwise judge the creation of the
    // table too.
    if (sqlite3_exec(db.get(), create.constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        const QString m = QString::fromUtf8(err ? err : "unknown error");
        sqlite3_free(err);
        throw ValueError(QStringLiteral("The worksheet's data cannot be a table named %1: %2").arg(table_name, m));
    }
    // Only reading is allowed once the worksheet's table exists.
    SqliteReadGuard guard;
    guard.what = QStringLiteral("an SQL step");
    guard.reads = QStringLiteral("the worksheet's table");
    // SQLite keeps the guard's address and calls it while compiling statements, so the guard has
    // to live as long as anything is prepared on this connection.
    sqlite3_set_authorizer(db.get(), sqlite_read_authorizer, &guard);

    const QByteArray sql = query.toUtf8();
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    // Only the first statement is compiled. tail points into sql just behind it, so sql has to
    // stay alive and unchanged until the check of the rest.
    int rc = sqlite3_prepare_v2(db.get(), sql.constData(), int(sql.size()), &st, &tail);
    auto fail = [&](int code) -> ValueError {
        // A refusal by the guard says what was not allowed; SQLite's own message for it is only a
        // general one.
        const QString m = !guard.refused.isEmpty() ? guard.refused : QString::fromUtf8(sqlite3_errmsg(db.get()));
        (void)code;
        return ValueError(QStringLiteral("SQL error: %1").arg(m));
    };
    if (rc != SQLITE_OK) {
        // The message is taken first, because a later call on the connection may replace it.
        const ValueError e = fail(rc);
        sqlite3_finalize(st);
        throw e;
    }
    // An empty text, or one with only comments, compiles without error but gives no statement.
    if (!st)
        throw ValueError(QStringLiteral("The SQL step has no query"));
    // Declared after the connection, so on each way out, exceptions included, the statement is
    // finalized before the connection closes.
    struct Finalize {
        sqlite3_stmt *s;
        ~Finalize() { sqlite3_finalize(s); }
    } fin{st};
    if (tail && !only_space_or_comments(tail))
        throw ValueError(QStringLiteral("SQL error: an SQL step runs one query; the text holds more than one statement"));
    if (!sqlite3_stmt_readonly(st))
        throw ValueError(QStringLiteral("SQL error: an SQL step only reads the worksheet's table (SELECT or WITH)"));

    const int ncols = sqlite3_column_count(st);
    QStringList names;
    for (int i = 0; i < ncols; ++i) {
        const QString n = QString::fromUtf8(sqlite3_column_name(st, i));
        // The comparison is exact, so a and A are two names. SELECT * over the table joined with
        // itself is refused here.
        if (names.contains(n))
            throw ValueError(QStringLiteral("The result has two columns named '%1': give each column its own name (AS ...)").arg(n));
        names << n;
    }
    std::vector<ResultColumn> cols(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) {
        // SQLite gives a declared type only for a column passed through: selecting u gives UINT64,
        // selecting MAX(u) gives null. The second then depends on made_text, which is set once the
        // program has been read.
        const char *decl = sqlite3_column_decltype(st, i);
        cols[std::size_t(i)].unsigned_origin = decl && QByteArray(decl).startsWith(UNSIGNED_TYPE);
        cols[std::size_t(i)].declared = decl != nullptr;
    }
    {
        // The block keeps the watch to the stepping alone; at its end the thread is joined, so
        // nothing interrupts the later work on the connection.
        SqlWatch watch(db.get(), opt);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            for (int i = 0; i < ncols; ++i)
                cols[std::size_t(i)].add(st, i);
        // The reason is checked too, as a stop may arrive just as the last row is done. The rows
        // are then dropped and the run counts as stopped.
        if (rc == SQLITE_INTERRUPT || watch.reason()) {
            CodeError e(watch.reason() == 2 ? QStringLiteral("The query ran longer than its time limit of %1 s").arg(opt.time_limit_s.value_or(0))
                                            : QStringLiteral("The query was stopped"),
                        QString(), 0, QString());
            e.stopped = true;
            throw e;
        }
    }
    if (rc != SQLITE_DONE)
        throw fail(rc);
    // What reached each result column, as SQLite compiled the query: its types and warnings.
    std::vector<std::uint8_t> column_flow(std::size_t(df.num_cols()), 0);
    for (int i = 0; i < df.num_cols(); ++i) {
        const Column &k = df.column(i);
        const std::size_t c = std::size_t(i);
        // Built after the query because these bits depend on the values read: a float column gets
        // the BIG bit only if a number from 2^63 on, or below -2^63, was fetched.
        std::uint8_t f = aux.read.big[c] ? SQL_FLOW_BIG : 0;
        if (k.dtype() == DType::UINT64 && holds_big_unsigned(k))
            f |= SQL_FLOW_UNSIGNED | (aux.read.inexact[c] ? SQL_FLOW_INEXACT : 0);
        else if (k.dtype() == DType::OBJECT || k.dtype() == DType::CATEGORY || k.dtype() == DType::DATETIME)
            f |= SQL_FLOW_TEXT;
        column_flow[c] = f;
    }
    const SqlResultFlow flow = sql_result_flow(db.get(), sql, column_flow);
    auto flows = [&](int i) -> std::uint8_t {
        // A program that could not be read: every value may be anything.
        return flow.known && std::size_t(i) < flow.columns.size() ? flow.columns[std::size_t(i)] : std::uint8_t(0xFF);
    };
    // With an unknown program each bit is set, so made_text is true and digits from an expression
    // stay text. A column passed through still becomes unsigned, as its declared type decides
    // that.
    for (int i = 0; i < ncols; ++i)
        cols[std::size_t(i)].made_text = flows(i) & SQL_FLOW_TEXT;
    if (opt.warnings) {
        // The example put into the warnings, such as 9223372036854775809 as 9.223372036854776e+18.
        // Empty when no inexact number was read.
        const QString inexact = aux.read.inexact_column < 0 ? QString()
                                                           : QStringLiteral("%1 as %2").arg(QString::number(aux.read.inexact_value),
                                                                                            QString::fromStdString(float_repr(double(aux.read.inexact_value))));
        for (int i = 0; i < ncols; ++i) {
            const std::uint8_t f = flows(i);
            if (flow.known && (f & SQL_FLOW_CLAMPED))
                *opt.warnings << QStringLiteral("Result column '%1' turns numbers past 9223372036854775807, SQLite's largest integer, "
                                                "into integers (CAST AS INTEGER, %, bit operations, printf's %d, substr's places): "
                                                "SQLite makes each such number 9223372036854775807 first, so those results are "
                                                "9223372036854775807's")
                                     .arg(names[i]);
            // Decimals have two explanations. If an inexact number was read, the rounding is told
            // with its example; otherwise the change of type is told, and only when decimals
            // really came back.
            if (flow.known && (f & SQL_FLOW_DECIMAL) && !inexact.isEmpty())
                *opt.warnings << QStringLiteral("Result column '%1' is computed from whole numbers past what a decimal holds "
                                                "exactly, as SQLite computes: with the nearest decimal (%2)")
                                     .arg(names[i], inexact);
            else if (flow.known && (f & SQL_FLOW_DECIMAL) && cols[std::size_t(i)].any_real)
                *opt.warnings << QStringLiteral("Result column '%1' holds whole numbers past 9223372036854775807 as decimals: "
                                                "SQLite gives them its numbers' type where it keeps them in a table of its own "
                                                "for the query")
                                     .arg(names[i]);

            if (flow.known && (f & SQL_FLOW_TEXT_ORDER))
                *opt.warnings << QStringLiteral("Result column '%1' takes the largest or smallest of whole numbers past "
                                                "9223372036854775807 by their text: SQLite compares an expression of them as "
                                                "texts, not in the column's order (give MAX or MIN the column itself)")
                                     .arg(names[i]);
            // This one does not ask for a known program: the values themselves show that such
            // digits stayed text.
            if ((f & SQL_FLOW_UNSIGNED) && cols[std::size_t(i)].big_digits_as_text())
                *opt.warnings << QStringLiteral("Result column '%1' holds whole numbers past 9223372036854775807 that SQLite gives as "
                                                "text: they stay text (a column passed through as it is keeps its numbers)")
                                     .arg(names[i]);
        }
        bool big_read = false;
        for (std::uint8_t b : aux.read.big)
            big_read = big_read || b;
        // A program not followed whole cannot tell which results such numbers reach.
        if (!flow.known && (big_read || flow.big_literal))
            *opt.warnings << QStringLiteral("The query reads numbers past 9223372036854775807, SQLite's largest integer, and its "
                                            "program %1: which results hold such a number that SQLite made 9223372036854775807 "
                                            "(turned into an integer) cannot be told, and results of the unsigned ones stay text")
                                 .arg(flow.unknown_op.empty() ? QStringLiteral("is too large to follow")
                                                              : QStringLiteral("holds an instruction this step does not know (%1)")
                                                                    .arg(QString::fromStdString(flow.unknown_op)));
        if (flow.sorts_as_text)
            *opt.warnings << QStringLiteral("The query sorts whole numbers past 9223372036854775807 by their text: SQLite orders an "
                                            "expression of them as texts, not in the column's order (sort by the column itself)");
        // Names the first column an inexact number was read from, even when several hold them.
        if (flow.compares_inexact)
            *opt.warnings << QStringLiteral("The query compares column '%1''s whole numbers past what a decimal holds exactly as "
                                            "SQLite does: as the nearest decimal (%2), so the rows it chooses by them may differ")
                                 .arg(df.col_name(aux.read.inexact_column), inexact);
    }
    std::vector<Column> out;
    for (const ResultColumn &c : cols)
        out.push_back(c.finish());
    return DataFrame::from_columns(names, std::move(out));
}

// The planner is tried first and may decline by returning nothing, which leaves the query to
// SQLite. It is not handed opt, so a planned result adds nothing to opt.warnings.
DataFrame SQLUtil::run_sql(const DataFrame &df, const QString &query, const QString &table_name, const SqlRunOptions &opt)
{
    if (opt.allow_planner)
        if (std::optional<DataFrame> planned = plan_sql(df, query, table_name.isEmpty() ? DEFAULT_TABLE_NAME : table_name))
            return *planned;
    return run_sql_in_sqlite(df, query, table_name, opt);
}

// Walks the text once, replacing whole words outside quotes in any letter case. With df to become
// t, SELECT a FROM DF WHERE b = 'df' turns into SELECT a FROM t WHERE b = 'df', and df2 stays. The
// new name goes in as given, without quotes added.
QString SQLUtil::replace_table_name(const QString &text, const QString &table_name, const QString &from_name)
{
    if (from_name.isEmpty())
        return text;
    auto ident = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$'); };
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        QChar close;
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`'))
            close = c;
        else if (c == QLatin1Char('['))
            close = QLatin1Char(']');
        if (!close.isNull()) {
            // Quoted text stays as it is (a doubled quote inside stays inside).
            qsizetype j = i + 1;
            while (j < n) {
                if (text[j] == close) {
                    // A doubled quote is part of the text, so 'it''s' is skipped as one piece.
                    // Square brackets have no such doubling and end at the first closing one.
                    if (close != QLatin1Char(']') && j + 1 < n && text[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote leaves j at n, and the rest of the text is copied unchanged.
            const qsizetype end = std::min(n, j + 1);
            out += text.mid(i, end - i);
            i = end;
            continue;
        }
        if (ident(c)) {
            qsizetype j = i;
            // Digits count as word characters even at the start, so 1df is one word and does not
            // match df.
            while (j < n && ident(text[j]))
                ++j;
            const QString word = text.mid(i, j - i);
            out += word.compare(from_name, Qt::CaseInsensitive) == 0 ? table_name : word;
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

DataFrame run_sql_step(const DataFrame &df, const Step &s, const StepContext &ctx)
{
    if (!s.step_params.contains(StepParam::CODE_BLOCK))
        throw ValueError(QStringLiteral("The SQL step has no query"));
    const QString code = s.step_params.value(StepParam::CODE_BLOCK).toString();
    // Without the flag the block is taken as encoded, so a step with plain query text has to set
    // it to false.
    const QString query = s.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED, true).toBool() ? decode_code_block(code) : code;
    SqlRunOptions opt;
    opt.stop_token = ctx.stop_token;
    QStringList warnings;
    opt.warnings = &warnings;
    DataFrame out = SQLUtil::run_sql(df, query, s.step_params.value(StepParam::TABLE_NAME).toString(), opt);
    // Passed on only when the query succeeded, since an exception leaves before this point.
    // Without a run_output the warnings are dropped.
    if (ctx.run_output)
        ctx.run_output->warnings << warnings;
    return out;
}

} // namespace velmoracore
