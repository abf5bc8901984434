#include "worker/relational_source.h"

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/conn/vmr_conn.h"
#include "core/data/code/sqlite_read_guard.h"
#include "core/data/value_format.h"
#include "worker/home_paths.h"
#include "worker/mariadb_read.h"
#include "worker/mysql_read_check.h"
#include "worker/pg_copy.h"
#include "worker/pg_read_check.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTimeZone>
#include <QUrl>
#include <QUuid>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <dlfcn.h>

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace velmora::worker {

using namespace velmoracore;

struct ReadOwnerMark {
    std::int64_t client = 0;
    std::int64_t request = -1;
    int worker_id = -1;
    bool ended = false; // under g_reads_mutex
    // Under g_reads_mutex: its request was cancelled or the worker stops, which ends its writes
    // too (a client that leaves ends its reads only: what it asked to write is still written).
    bool stopped = false;
    int connecting = 0; // under g_reads_mutex: its connects under way, which no cancel stops
    bool done = false;  // under g_reads_mutex: its request's answer is made
    ~ReadOwnerMark();
};

namespace {

QString field(const RelationalConnConf &conf, const QString &name) { return conf.value(name).toString(); }

// The dialect a custom connection address names ("postgresql+psycopg2://..." is postgresql).
QString url_dialect(const QString &url)
{
    if (!url.contains(QLatin1String("://")))
        return {};
    return url.section(QLatin1String("://"), 0, 0).section(QLatin1Char('+'), 0, 0).trimmed().toLower();
}

// The address without its scheme, which may hold characters a URL scheme may not ("_").
QUrl url_rest(const QString &url) { return QUrl(QStringLiteral("db://") + url.section(QLatin1String("://"), 1)); }

QString driver_of_dialect(const QString &dialect)
{
    if (dialect == QLatin1String("postgresql") || dialect == QLatin1String("postgres"))
        return QStringLiteral("QPSQL");
    if (dialect == QLatin1String("mysql") || dialect == QLatin1String("mariadb"))
        return QStringLiteral("QMYSQL");
    if (dialect == QLatin1String("sqlite"))
        return QStringLiteral("QSQLITE");
    return {};
}

// The lines of the odbcinst.ini the driver manager reads, trimmed.
QStringList odbcinst_lines()
{
    QStringList files;
    if (const QByteArray dir = qgetenv("ODBCSYSINI"); !dir.isEmpty())
        files << QString::fromLocal8Bit(dir) + QStringLiteral("/odbcinst.ini");
    files << QStringLiteral("/etc/odbcinst.ini");
    for (const QString &path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QStringList lines;
        for (const QByteArray &raw : f.readAll().split('\n'))
            lines << QString::fromUtf8(raw).trimmed();
        return lines;
    }
    return {};
}

bool is_section(const QString &line) { return line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')); }

// The ODBC drivers this machine has registered (odbcinst.ini section names).
QStringList odbc_drivers()
{
    QStringList names;
    for (const QString &line : odbcinst_lines())
        if (is_section(line) && line != QLatin1String("[ODBC]"))
            names << line.mid(1, line.size() - 2);
    return names;
}

// The registered ODBC driver serving an extension kind, or empty.
QString odbc_driver_for(VMRConn kind)
{
    QStringList wanted{to_string(kind).toLower()};
    if (kind == VMRConn::MSSQL)
        wanted << QStringLiteral("sql server") << QStringLiteral("freetds");
    for (const QString &name : odbc_drivers())
        for (const QString &w : wanted)
            if (name.toLower().contains(w))
                return name;
    return {};
}

// One value of an ODBC connection string: braced (a "}" doubled) only when ";", a brace or a
// blank at an end would otherwise change what the driver reads, as some drivers keep the
// braces of any other value as part of it.
QString odbc_value(const QString &v)
{
    const bool braced = v.contains(QLatin1Char(';')) || v.contains(QLatin1Char('{')) || v.contains(QLatin1Char('}')) ||
                        (!v.isEmpty() && (v.front().isSpace() || v.back().isSpace()));
    if (!braced)
        return v;
    return QLatin1Char('{') + QString(v).replace(QLatin1Char('}'), QStringLiteral("}}")) + QLatin1Char('}');
}

DType dtype_of(const QSqlField &f)
{
    switch (f.metaType().id()) {
    case QMetaType::Bool:
        return DType::BOOL;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return DType::INT64;
    case QMetaType::ULongLong:
        return DType::UINT64; // int64 again when every value fits it
    case QMetaType::Double:
    case QMetaType::Float:
        return DType::FLOAT64;
    case QMetaType::QDateTime:
        return DType::DATETIME;
    // A date is its ISO text (below), as a date-only CSV column reads.
    default:
        return DType::OBJECT;
    }
}

// Date-times are kept as the wall-clock time the database gave; one past datetime64[ns] (1677
// to 2262) is none.
std::optional<std::int64_t> to_ns(const QVariant &v)
{
    QDateTime dt = v.metaType().id() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime();
    const QDateTime naive(dt.date(), dt.time(), Qt::UTC);
    std::int64_t ns;
    if (!naive.isValid() || __builtin_mul_overflow(std::int64_t(naive.toMSecsSinceEpoch()), std::int64_t(1000000), &ns))
        return std::nullopt;
    return ns;
}

// The server's text of field i of the query's row, through the PostgreSQL driver's result;
// nothing through another driver.
std::optional<std::string> pg_field_text(const QSqlQuery &q, int i);

// True when bytes that are no UTF-8 (a BLOB's) became U+FFFD.
bool append_value(ColumnBuilder &b, const QVariant &v)
{
    // A date the driver could not read and no other text of it is missing.
    if (v.isNull() || (v.metaType().id() == QMetaType::QDate && !v.toDate().isValid())) {
        b.append_null();
        return false;
    }
    switch (b.dtype()) {
    case DType::BOOL:
        b.append_bool(v.toBool());
        break;
    case DType::INT64: {
        bool ok = false;
        const qlonglong n = v.toLongLong(&ok);
        if (ok)
            b.append_int(n);
        else
            b.append_null();
        break;
    }
    case DType::UINT64: {
        bool ok = false;
        const qulonglong n = v.toULongLong(&ok);
        if (ok)
            b.append_uint(n);
        else
            b.append_null();
        break;
    }
    case DType::FLOAT64:
        b.append_double(v.toDouble());
        break;
    case DType::DATETIME:
        if (const std::optional<std::int64_t> ns = to_ns(v))
            b.append_datetime(*ns);
        else
            b.append_null();
        break;
    default: {
        const QByteArray text = v.metaType().id() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
        return append_utf8_text(b, std::string_view(text.constData(), std::size_t(text.size())));
    }
    }
    return false;
}

QString sql_type(DType t, const QString &driver)
{
    const bool mysql = driver == QLatin1String("QMYSQL");
    const bool sqlite = driver == QLatin1String("QSQLITE");
    if (t == DType::UINT64 && mysql)
        return QStringLiteral("BIGINT UNSIGNED");
    if (dtype_is_integer(t) || t == DType::TIMEDELTA)
        return sqlite ? QStringLiteral("INTEGER") : QStringLiteral("BIGINT");
    if (dtype_is_float(t))
        return sqlite ? QStringLiteral("REAL") : mysql ? QStringLiteral("DOUBLE") : QStringLiteral("DOUBLE PRECISION");
    if (t == DType::BOOL)
        return QStringLiteral("BOOLEAN");
    if (t == DType::DATETIME)
        return mysql ? QStringLiteral("DATETIME(6)") : QStringLiteral("TIMESTAMP");
    // PostgreSQL finds "text" on the user's search path (the other names are its keywords).
    // MariaDB's TEXT holds 65,535 bytes, in the database's character set, which may hold no
    // character past U+FFFF: the write was refused.
    if (mysql)
        return QStringLiteral("LONGTEXT CHARACTER SET utf8mb4");
    return driver == QLatin1String("QPSQL") ? QStringLiteral("pg_catalog.text") : QStringLiteral("TEXT");
}

QVariant bind_value(const Column &c, std::int64_t i)
{
    if (c.is_na(i))
        return QVariant();
    switch (c.dtype()) {
    case DType::BOOL:
        return c.value<std::uint8_t>(i) != 0;
    case DType::FLOAT32:
    case DType::FLOAT64:
        return c.as_double(i);
    case DType::DATETIME:
        // Its own text, to the nanosecond where it has them: the server keeps what its type holds.
        return QString::fromStdString(format_datetime_ns(c.value<std::int64_t>(i)));
    case DType::OBJECT:
    case DType::CATEGORY: {
        const std::string_view s = c.str(i);
        return QString::fromUtf8(s.data(), qsizetype(s.size()));
    }
    case DType::UINT64: {
        // Past int64 as unsigned: the server stores it or refuses it, never a negative number.
        const std::uint64_t u = c.value<std::uint64_t>(i);
        return u <= std::uint64_t(INT64_MAX) ? QVariant(qlonglong(u)) : QVariant(qulonglong(u));
    }
    default:
        if (dtype_is_integer(c.dtype()) || c.dtype() == DType::TIMEDELTA)
            return qlonglong(c.scalar(i).as_int());
        return c.cell_text(i);
    }
}

bool is_server(const QString &driver) { return driver == QLatin1String("QPSQL") || driver == QLatin1String("QMYSQL"); }

// A driver's own handle (sqlite3 *, MYSQL *, sqlite3_stmt *), null when it holds another.
void *handle_of(const QVariant &v, const char *type)
{
    if (!v.isValid() || qstrcmp(v.typeName(), type) != 0)
        return nullptr;
    return *static_cast<void *const *>(v.constData());
}

std::optional<std::string> pg_field_text(const QSqlQuery &q, int i)
{
    const auto *res = static_cast<const PGresult *>(handle_of(q.result()->handle(), "PGresult*"));
    if (!res)
        return std::nullopt;
    // A forward-only read holds its current row alone (the driver's single-row mode).
    const int row = PQntuples(res) == 1 ? 0 : q.at();
    if (row < 0 || row >= PQntuples(res) || i >= PQnfields(res) || PQgetisnull(res, row, i))
        return std::nullopt;
    return std::string(PQgetvalue(res, row, i), std::size_t(PQgetlength(res, row, i)));
}

// Qt's MariaDB driver connects with multi-statements on, for procedures' several results;
// reads turn them off on the connection (through the client library the driver has loaded).
bool set_mysql_multi_statements(const QSqlDatabase &db, bool on)
{
    const QVariant h = db.driver()->handle();
    void *mysql = handle_of(h, "MYSQL*") ? handle_of(h, "MYSQL*") : handle_of(h, "st_mysql*");
    if (!mysql)
        return false;
    using SetOption = int (*)(void *, int);
    for (const char *lib : {"libmariadb.so.3", "libmysqlclient.so.21"}) {
        if (void *h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD)) {
            const auto set = reinterpret_cast<SetOption>(dlsym(h, "mysql_set_server_option"));
            const bool done = set && set(mysql, on ? 0 : 1) == 0; // MYSQL_OPTION_MULTI_STATEMENTS_ON / _OFF
            dlclose(h);
            return done;
        }
    }
    return false;
}

// What the server an ODBC connection reaches calls itself (SQL_DBMS_NAME), asked of the driver
// through the driver manager Qt's driver has loaded: nothing runs on the server.
QString odbc_dbms_name(const QSqlDatabase &db)
{
    const QVariant h = db.driver()->handle();
    void *hdbc = handle_of(h, "void*") ? handle_of(h, "void*") : handle_of(h, "SQLHANDLE");
    if (!hdbc)
        return {};
    using GetInfo = short (*)(void *, unsigned short, void *, short, short *);
    QString name;
    if (void *lib = dlopen("libodbc.so.2", RTLD_NOW | RTLD_NOLOAD)) {
        if (const auto get = reinterpret_cast<GetInfo>(dlsym(lib, "SQLGetInfo"))) {
            char buf[256] = {};
            short len = 0;
            const short rc = get(hdbc, 17 /* SQL_DBMS_NAME */, buf, short(sizeof buf), &len);
            if (rc == 0 || rc == 1) // SQL_SUCCESS, SQL_SUCCESS_WITH_INFO
                name = QString::fromUtf8(buf, qsizetype(std::clamp<int>(len, 0, int(sizeof buf) - 1)));
        }
        dlclose(lib);
    }
    return name;
}

// The Qt driver of a server that speaks PostgreSQL's or MariaDB's protocol, by the name it
// gives; empty for any other (read on the ODBC road with its own guard).
QString native_driver_of_dbms(const QString &dbms)
{
    const QString d = dbms.toLower();
    if (d.contains(QLatin1String("postgres")) || d.contains(QLatin1String("redshift")) || d.contains(QLatin1String("cockroach")))
        return QStringLiteral("QPSQL");
    if (d.contains(QLatin1String("mariadb")) || d.contains(QLatin1String("mysql")))
        return QStringLiteral("QMYSQL");
    return {};
}

// A read's transaction: read-only where the database has them, and rolled back at its end, so
// a statement that would write fails and leaves nothing. On SQLite query_only, an authorizer
// that lets a statement read and nothing else, and no room to attach a file.
class ReadOnlyRead {
public:
    ReadOnlyRead(const QString &connection, const QString &driver) : m_name(connection), m_driver(driver) { begin(); }
    ~ReadOnlyRead() { end(); }
    ReadOnlyRead(const ReadOnlyRead &) = delete;
    ReadOnlyRead &operator=(const ReadOnlyRead &) = delete;
    // After a failed statement, which ends a PostgreSQL transaction for every later one.
    void restart()
    {
        end();
        begin();
    }
    // Why the authorizer refused the last statement, or empty.
    QString refused() const { return m_guard.refused; }

private:
    void begin()
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        QSqlQuery q(db);
        if (m_driver == QLatin1String("QSQLITE")) {
            auto *lite = static_cast<sqlite3 *>(handle_of(db.driver()->handle(), "sqlite3*"));
            if (!lite)
                throw VMRError(QStringLiteral("Could not make the read read-only: the SQLite driver gave no handle"));
            if (!q.exec(QStringLiteral("PRAGMA query_only = ON")))
                throw VMRError(QStringLiteral("Could not make the read read-only: ") + q.lastError().text());
            m_guard = SqliteReadGuard{.read_pragmas = true};
            sqlite_make_pragma_functions(lite);
            sqlite3_set_authorizer(lite, sqlite_read_authorizer, &m_guard);
            m_attached_limit = sqlite3_limit(lite, SQLITE_LIMIT_ATTACHED, 0);
        } else if (is_server(m_driver)) {
            if (m_driver == QLatin1String("QMYSQL") && !set_mysql_multi_statements(db, false))
                throw VMRError(QStringLiteral("Could not start a read: multi-statements could not be turned off"));
            // MariaDB ends a transaction before a statement that changes a table's definition
            // and runs that statement in one of its own: the session's are read-only too.
            if ((m_driver == QLatin1String("QMYSQL") && !q.exec(QStringLiteral("SET SESSION TRANSACTION READ ONLY"))) ||
                !q.exec(QStringLiteral("START TRANSACTION READ ONLY")))
                throw VMRError(QStringLiteral("Could not start a read-only transaction: ") + q.lastError().text());
        } else {
            // Through ODBC, the read-only transaction of the database the driver reaches where it
            // has one (the guard's list of writing words and built-ins holds for every one).
            const QSqlDriver::DbmsType dbms = db.driver()->dbmsType();
            if (dbms == QSqlDriver::MySqlServer) {
                if (!q.exec(QStringLiteral("SET SESSION TRANSACTION READ ONLY")))
                    throw VMRError(QStringLiteral("Could not start a read-only transaction: ") + q.lastError().text());
                m_session_read_only = true;
            }
            m_in_transaction = db.transaction();
            const bool has_read_only = dbms == QSqlDriver::PostgreSQL || dbms == QSqlDriver::Oracle;
            if ((has_read_only || m_session_read_only) && !m_in_transaction)
                throw VMRError(QStringLiteral("Could not start a read-only transaction: ") + db.lastError().text());
            // The first statement of the transaction the driver opens.
            if (has_read_only && !q.exec(QStringLiteral("SET TRANSACTION READ ONLY")))
                throw VMRError(QStringLiteral("Could not start a read-only transaction: ") + q.lastError().text());
        }
    }
    void end() noexcept
    {
        try {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            QSqlQuery q(db);
            if (m_driver == QLatin1String("QSQLITE")) {
                if (auto *lite = static_cast<sqlite3 *>(handle_of(db.driver()->handle(), "sqlite3*"))) {
                    sqlite3_set_authorizer(lite, nullptr, nullptr);
                    if (m_attached_limit >= 0)
                        sqlite3_limit(lite, SQLITE_LIMIT_ATTACHED, m_attached_limit);
                }
                m_attached_limit = -1;
                q.exec(QStringLiteral("PRAGMA query_only = OFF"));
            } else if (is_server(m_driver)) {
                q.exec(QStringLiteral("ROLLBACK"));
                if (m_driver == QLatin1String("QMYSQL")) {
                    q.exec(QStringLiteral("SET SESSION sql_select_limit = DEFAULT"));
                    q.exec(QStringLiteral("SET SESSION TRANSACTION READ WRITE"));
                    set_mysql_multi_statements(db, true);
                }
            } else {
                if (m_in_transaction)
                    db.rollback();
                if (m_session_read_only)
                    q.exec(QStringLiteral("SET SESSION TRANSACTION READ WRITE"));
            }
            m_in_transaction = false;
            m_session_read_only = false;
        } catch (...) {
        }
    }

    QString m_name;
    QString m_driver;
    bool m_in_transaction = false;
    bool m_session_read_only = false; // ODBC to MariaDB: the session's transactions were made read-only
    SqliteReadGuard m_guard;
    int m_attached_limit = -1;
};

// The reads under way, each with what ends it on its server and its owner. A quick cancel
// (SQLite's interrupt of a handle the read holds) runs under the lock, so never after the read;
// the others own what they use and run outside it, as they may wait on a network.
struct ReadState {
    std::atomic<bool> cancelled{false};
    bool finished = false; // under g_reads_mutex
    std::condition_variable done;
};
struct RunningRead {
    const ReadOwnerMark *owner = nullptr;
    std::function<void()> cancel;
    bool quick = false;
    std::shared_ptr<ReadState> state;
    bool write = false;
};
std::mutex g_reads_mutex;
std::map<std::uint64_t, RunningRead> g_reads;
std::uint64_t g_next_read = 1;
// The owners alive, each ended once its request, client or worker process went.
std::set<ReadOwnerMark *> g_owners;
thread_local ReadOwnerRef t_read_owner;
// A cancel that reaches the server before the read's query runs there ends nothing: it goes
// again at this pace until the read is over.
constexpr std::chrono::milliseconds CANCEL_AGAIN{250};

const QString CANCELLED =
    QStringLiteral("The query was cancelled: its request was cancelled, its client left or the Cloud Worker stopped");
const QString WRITE_CANCELLED = write_cancelled_text();

class ReadRegistration {
public:
    ReadRegistration(std::function<void()> cancel, bool quick, bool write = false) : m_owner(t_read_owner), m_write(write)
    {
        std::lock_guard lock(g_reads_mutex);
        if (m_owner && (write ? m_owner->stopped : m_owner->ended))
            throw VMRError(write ? WRITE_CANCELLED : CANCELLED);
        m_id = g_next_read++;
        g_reads[m_id] = RunningRead{m_owner.get(), std::move(cancel), quick, m_state, write};
    }
    ~ReadRegistration()
    {
        std::lock_guard lock(g_reads_mutex);
        g_reads.erase(m_id);
        m_state->finished = true;
        m_state->done.notify_all();
    }
    ReadRegistration(const ReadRegistration &) = delete;
    ReadRegistration &operator=(const ReadRegistration &) = delete;
    // A read whose query ended as cancelled (MariaDB's SLEEP then answers 1) gives no rows.
    void check() const
    {
        if (m_state->cancelled)
            throw VMRError(m_write ? WRITE_CANCELLED : CANCELLED);
    }

private:
    ReadOwnerRef m_owner;
    bool m_write = false;
    std::uint64_t m_id = 0;
    std::shared_ptr<ReadState> m_state = std::make_shared<ReadState>();
};

// A connect of a read's owner: the drivers' opens block until the server answers or their
// time-out, and nothing here can stop them, so a cancel meanwhile says so. An owner that ended
// before starts none; one that ends during it reads nothing after (its read's registration).
class Connecting {
public:
    Connecting() : m_owner(t_read_owner)
    {
        if (!m_owner)
            return;
        std::lock_guard lock(g_reads_mutex);
        if (m_owner->stopped)
            throw VMRError(CANCELLED);
        ++m_owner->connecting;
    }
    ~Connecting()
    {
        if (!m_owner)
            return;
        std::lock_guard lock(g_reads_mutex);
        --m_owner->connecting;
    }
    Connecting(const Connecting &) = delete;
    Connecting &operator=(const Connecting &) = delete;

private:
    ReadOwnerRef m_owner;
};

// A read whose owner ended while it connected starts nothing on its server.
void end_if_cancelled()
{
    std::lock_guard lock(g_reads_mutex);
    if (t_read_owner && t_read_owner->ended)
        throw VMRError(CANCELLED);
}

// Ends the owners that `which` names (nullptr: a read with no owner) and their reads on their
// servers; `stop` (a cancel of the request, the worker's stop) ends their writes too. Returns
// how many connects of theirs are still under way (they end on their own).
int end_reads(const std::function<bool(const ReadOwnerMark *)> &which, bool stop)
{
    std::vector<RunningRead> ending;
    int connecting = 0;
    {
        std::lock_guard lock(g_reads_mutex);
        for (ReadOwnerMark *o : g_owners)
            if (which(o)) {
                o->ended = true;
                o->stopped = o->stopped || stop;
                connecting += o->connecting;
            }
        for (auto &[id, r] : g_reads) {
            if (!which(r.owner) || r.state->cancelled || (r.write && !stop))
                continue;
            r.state->cancelled = true;
            if (r.quick)
                r.cancel();
            ending.push_back(r);
        }
    }
    for (RunningRead &r : ending)
        QThreadPool::globalInstance()->start([cancel = std::move(r.cancel), state = std::move(r.state), quick = r.quick] {
            std::unique_lock lock(g_reads_mutex);
            // A quick cancel went once already, under the lock above.
            if (quick)
                state->done.wait_for(lock, CANCEL_AGAIN, [&] { return state->finished; });
            while (!state->finished) {
                try {
                    if (quick) {
                        cancel();
                    } else {
                        lock.unlock();
                        cancel();
                        lock.lock();
                    }
                } catch (...) {
                    if (!lock.owns_lock())
                        lock.lock();
                }
                state->done.wait_for(lock, CANCEL_AGAIN, [&] { return state->finished; });
            }
        });
    return connecting;
}

// MariaDB ends a statement of another connection only through KILL QUERY, sent from a
// connection of its own.
std::function<void()> kill_query(const QString &host, int port, const QString &user, const QString &password,
                                 const QString &options, qlonglong connection_id)
{
    return [=] {
        const QString name = QStringLiteral("kill-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            db.setHostName(host);
            if (port > 0)
                db.setPort(port);
            db.setConnectOptions(options);
            if (db.open(user, password))
                QSqlQuery(db).exec(QStringLiteral("KILL QUERY %1").arg(connection_id));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    };
}

} // namespace

ReadOwnerMark::~ReadOwnerMark()
{
    std::lock_guard lock(g_reads_mutex);
    g_owners.erase(this);
}

ReadOwnerRef own_reads(std::int64_t client, std::int64_t request, int worker_id)
{
    auto owner = std::make_shared<ReadOwnerMark>();
    owner->client = client;
    owner->request = request;
    owner->worker_id = worker_id;
    std::lock_guard lock(g_reads_mutex);
    g_owners.insert(owner.get());
    return owner;
}

ReadOwner::ReadOwner(ReadOwnerRef owner) : m_owner(std::move(owner)), m_before(std::move(t_read_owner))
{
    t_read_owner = m_owner;
}
ReadOwner::~ReadOwner() { t_read_owner = std::move(m_before); }

bool cancel_request(std::int64_t client, std::int64_t request)
{
    return client == 0 ||
           end_reads([client, request](const ReadOwnerMark *o) { return o && o->client == client && o->request == request; },
                     true) == 0;
}

bool read_owner_stopped(const ReadOwnerRef &owner)
{
    std::lock_guard lock(g_reads_mutex);
    return owner && owner->stopped;
}

bool request_owned(std::int64_t client, std::int64_t request)
{
    std::lock_guard lock(g_reads_mutex);
    return std::any_of(g_owners.begin(), g_owners.end(),
                       [&](const ReadOwnerMark *o) { return o && !o->done && o->client == client && o->request == request; });
}

void request_done(const ReadOwnerRef &owner)
{
    std::lock_guard lock(g_reads_mutex);
    if (owner)
        owner->done = true;
}

void cancel_reads_of(std::int64_t client)
{
    if (client != 0)
        end_reads([client](const ReadOwnerMark *o) { return o && o->client == client; }, false);
}

void cancel_reads_of_worker(int worker_id)
{
    if (worker_id >= 0)
        end_reads([worker_id](const ReadOwnerMark *o) { return o && o->worker_id == worker_id; }, false);
}

void cancel_all_reads()
{
    end_reads([](const ReadOwnerMark *) { return true; }, true);
}

struct RelationalSource::PgParams : PgCopy::Params {};

QString RelationalSource::driver_name(VMRConn kind) { return to_string(kind).toLower(); }

QString RelationalSource::qt_driver_for(const RelationalConnConf &conf)
{
    switch (conf.conn_type) {
    case VMRConn::POSTGRESQL:
    case VMRConn::COCKROACHDB:
    case VMRConn::REDSHIFT:
        return QStringLiteral("QPSQL");
    case VMRConn::MYSQL:
        return QStringLiteral("QMYSQL");
    case VMRConn::SQLITE:
        return QStringLiteral("QSQLITE");
    case VMRConn::CUSTOM_DB:
        return driver_of_dialect(url_dialect(field(conf, QStringLiteral("connection_url"))));
    default:
        return is_extension(conf.conn_type) && !odbc_driver_for(conf.conn_type).isEmpty() ? QStringLiteral("QODBC")
                                                                                           : QString();
    }
}

RelationalSource::RelationalSource(const RelationalConnConf &conf, const HomePaths &paths)
    : m_name(QStringLiteral("rel-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    const Connecting connecting;
    m_driver = qt_driver_for(conf);
    const auto no_driver = [&](const QString &driver) {
        return VMRError(CoreDef::NO_SUCH_MODULE_ERROR + QStringLiteral("%1 (no driver for %2 is installed on this Cloud Worker)")
                                                            .arg(driver.isEmpty() ? QStringLiteral("unknown") : driver,
                                                                 VMRConnNames::get_name(conf.conn_type)));
    };
    if (m_driver.isEmpty() || !QSqlDatabase::isDriverAvailable(m_driver))
        throw no_driver(conf.conn_type == VMRConn::CUSTOM_DB ? url_dialect(field(conf, QStringLiteral("connection_url")))
                                                             : driver_name(conf.conn_type));
    QString host = field(conf, QStringLiteral("host"));
    int port = conf.value(QStringLiteral("port")).isNull() ? -1 : conf.value(QStringLiteral("port")).toInt();
    QString database = field(conf, QStringLiteral("database"));
    QString user = field(conf, QStringLiteral("username"));
    QString password = field(conf, QStringLiteral("password"));
    if (conf.conn_type == VMRConn::CUSTOM_DB) {
        const QUrl url = url_rest(field(conf, QStringLiteral("connection_url")));
        host = url.host();
        port = url.port(-1);
        database = url.path();
        if (m_driver != QLatin1String("QSQLITE") && database.startsWith(QLatin1Char('/')))
            database = database.mid(1);
        if (user.isEmpty())
            user = url.userName();
        if (password.isEmpty())
            password = url.password();
        if (m_driver == QLatin1String("QSQLITE")) // sqlite:///relative/path.db
            database = url.path().mid(1);
    }
    const auto refused = [&](QSqlDatabase &db) {
        const QString why = db.lastError().text();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
        return VMRError(QStringLiteral("Could not connect to the %1 database: %2").arg(VMRConnNames::get_name(conf.conn_type), why));
    };
    if (m_driver == QLatin1String("QODBC")) {
        // The login goes in the connection string, each value braced only where it must be
        // (Qt's driver would add it unbraced; psqlODBC keeps the braces of a plain value).
        QString cs = QStringLiteral("DRIVER=") + odbc_value(odbc_driver_for(conf.conn_type));
        if (!host.isEmpty())
            cs += QStringLiteral(";SERVER=") + odbc_value(host);
        if (port > 0)
            cs += QStringLiteral(";PORT=%1").arg(port);
        if (!database.isEmpty())
            cs += QStringLiteral(";DATABASE=") + odbc_value(database);
        if (!user.isEmpty())
            cs += QStringLiteral(";UID=") + odbc_value(user);
        if (!password.isEmpty())
            cs += QStringLiteral(";PWD=") + odbc_value(password);
        // Before the driver is known: what it says it is comes once it has connected.
        const qlonglong timeout = conf.value(QStringLiteral("connect_timeout")).toLongLong();
        cs += pg_odbc_connect_options(timeout > 0 ? int(timeout) : 15);
        // MariaDB's driver has a time-out of its own: without it, a server that takes the
        // connection and never answers holds the connect for ever.
        cs += QStringLiteral(";CONN_TIMEOUT=%1").arg(timeout > 0 ? int(timeout) : 15);
        QString native;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(m_driver, m_name);
            db.setDatabaseName(cs);
            if (!db.open())
                throw refused(db);
            // A server whose own check we have is read through it, whatever driver reaches it:
            // the same address and login on that server's own road.
            native = native_driver_of_dbms(odbc_dbms_name(db));
            if (!native.isEmpty())
                db.close();
        }
        if (native.isEmpty())
            return;
        QSqlDatabase::removeDatabase(m_name);
        m_driver = native;
        if (!QSqlDatabase::isDriverAvailable(m_driver))
            throw no_driver(m_driver == QLatin1String("QPSQL") ? QStringLiteral("postgresql") : QStringLiteral("mysql"));
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(m_driver, m_name);
    if (m_driver == QLatin1String("QSQLITE")) {
        const QString path = paths.resolve(database);
        if (!QFileInfo(path).isFile())
            throw IOError(QStringLiteral("Database file not found: ") + database);
        db.setDatabaseName(path);
    } else {
        db.setHostName(host);
        if (port > 0)
            db.setPort(port);
        db.setDatabaseName(database);
        const qlonglong timeout = conf.value(QStringLiteral("connect_timeout")).toLongLong();
        const int secs = timeout > 0 ? int(timeout) : 15;
        // Qt's driver sends its own statements as it connects ("SELECT version()", unqualified):
        // they find nothing of the user's on the fixed path.
        db.setConnectOptions(m_driver == QLatin1String("QPSQL")
                                 ? QStringLiteral("connect_timeout=%1;options=%2")
                                       .arg(secs)
                                       .arg(PgCopy::quoted_startup_options(PgCopy::FIXED_SEARCH_PATH))
                                 : QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(secs));
        if (m_driver == QLatin1String("QMYSQL"))
            m_login = Login{host, user, password, db.connectOptions(), port};
    }
    if (!db.open(user, password))
        throw refused(db);
    // Reads go through libpq's extended protocol on every database speaking PostgreSQL's. The
    // server says what it is: PostgreSQL has the catalogs the check walks and all of COPY;
    // CockroachDB and Redshift speak the protocol without them.
    if (m_driver == QLatin1String("QPSQL")) {
        m_pg_params = std::make_unique<PgParams>();
        m_pg_params->copy_out = pg_server_of(db) == PgServer::POSTGRESQL;
        m_pg_params->host = host;
        m_pg_params->port = port;
        m_pg_params->database = database;
        m_pg_params->user = user;
        m_pg_params->password = password;
        const qlonglong timeout = conf.value(QStringLiteral("connect_timeout")).toLongLong();
        m_pg_params->connect_timeout_secs = timeout > 0 ? int(timeout) : 15;
    }
}

PgCopy &RelationalSource::pg()
{
    if (!m_pg) {
        const Connecting connecting;
        m_pg = std::make_unique<PgCopy>(*m_pg_params);
    }
    return *m_pg;
}

PgCopy &RelationalSource::pg_read()
{
    if (!m_pg_read) {
        PgCopy::Params p = *m_pg_params;
        p.read_only = true;
        const Connecting connecting;
        m_pg_read = std::make_unique<PgCopy>(p);
    }
    return *m_pg_read;
}

std::function<void()> RelationalSource::mysql_canceller(QSqlDatabase &db, const QString &failure) const
{
    QSqlQuery id(db);
    if (!id.exec(QStringLiteral("SELECT CONNECTION_ID()")) || !id.next())
        throw VMRError(failure + id.lastError().text());
    return kill_query(m_login.host, m_login.port, m_login.user, m_login.password, m_login.options,
                      id.value(0).toLongLong());
}

RelationalSource::~RelationalSource()
{
    m_pg.reset();
    m_pg_read.reset();
    if (m_name.isEmpty())
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

RelationalSource::QueryResult RelationalSource::query(const QString &sql, std::optional<std::int64_t> max_rows)
{
    return read(sql, max_rows, true);
}

RelationalSource::QueryResult RelationalSource::query_rows(const QString &sql, std::optional<std::int64_t> max_rows)
{
    return read(sql, max_rows, false);
}

namespace {

// A date-time as an ODBC driver writes it ("2024-03-05 14:07:09.1234567"), in nanoseconds;
// false where datetime64[ns] cannot hold it (its year, a digit past the nanoseconds) or where
// it is no such text.
bool odbc_datetime_ns(std::string_view s, std::int64_t &ns)
{
    const auto digits = [&](std::size_t at, std::size_t count, unsigned &v) {
        if (s.size() < at + count)
            return false;
        v = 0;
        for (std::size_t k = at; k < at + count; ++k) {
            if (s[k] < '0' || s[k] > '9')
                return false;
            v = v * 10 + unsigned(s[k] - '0');
        }
        return true;
    };
    unsigned y, mo, d, h = 0, mi = 0, se = 0;
    if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
        !QDate(int(y), int(mo), int(d)).isValid())
        return false;
    std::int64_t frac = 0;
    if (s.size() > 10) {
        if (s.size() < 19 || s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
            !digits(17, 2, se) || h > 23 || mi > 59 || se > 59)
            return false;
        if (s.size() > 19) {
            if (s[19] != '.' || s.size() == 20)
                return false;
            for (std::size_t k = 20; k < s.size(); ++k) {
                if (s[k] < '0' || s[k] > '9')
                    return false;
                if (k < 29)
                    frac = frac * 10 + (s[k] - '0');
                else if (s[k] != '0')
                    return false;
            }
            for (std::size_t k = s.size(); k < 29; ++k)
                frac *= 10;
        }
    }
    const std::int64_t us = (days_from_civil(y, mo, d) * 86400 + h * 3600LL + mi * 60LL + se) * 1000000LL;
    return !__builtin_mul_overflow(us, std::int64_t(1000), &ns) && !__builtin_add_overflow(ns, frac, &ns);
}

// The driver's text of an ODBC result's column in the current row (SQLGetData as SQL_C_CHAR,
// through the driver manager Qt's driver has loaded); nullopt for a missing value.
using OdbcGetData = short (*)(void *, unsigned short, short, void *, long, long *);
std::optional<std::string> odbc_text(OdbcGetData get, void *hstmt, int column)
{
    char buf[128];
    std::string out;
    // A longer text comes in parts, each call giving what follows.
    while (true) {
        long ind = 0;
        const short rc = get(hstmt, static_cast<unsigned short>(column + 1), 1 /* SQL_C_CHAR */, buf, long(sizeof buf), &ind);
        if (rc == 100 && !out.empty()) // SQL_NO_DATA: the last part was read
            return out;
        if (rc != 0 && rc != 1) // SQL_SUCCESS, SQL_SUCCESS_WITH_INFO
            throw VMRError(QStringLiteral("Reading the query's rows failed: the ODBC driver gave no text of column %1").arg(column + 1));
        if (ind == -1) // SQL_NULL_DATA
            return std::nullopt;
        const bool more = rc == 1 && (ind == -4 /* SQL_NO_TOTAL */ || ind >= long(sizeof buf));
        out.append(buf, more ? sizeof buf - 1 : std::size_t(std::clamp<long>(ind, 0, long(sizeof buf) - 1)));
        if (!more)
            return out;
    }
}

// "YYYY-MM-DD" in digits, a calendar's day or not (a month or day of 0).
bool date_shaped(std::string_view s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[k] < '0' || s[k] > '9')
            return false;
    return true;
}

// A date-time column read so far, as texts, for one that goes on with a value datetime64[ns]
// cannot hold.

void datetimes_to_text(ColumnBuilder &b)
{
    const Column so_far = b.finish();
    ColumnBuilder texts(DType::OBJECT);
    texts.reserve(so_far.size() + 1);
    for (std::int64_t r = 0; r < so_far.size(); ++r) {
        if (so_far.is_na(r))
            texts.append_null();
        else {
            // Its fraction without the zeros after it, as drivers write a timestamp.
            std::string t = format_datetime_ns(so_far.value<std::int64_t>(r));
            if (t.find('.') != std::string::npos)
                while (t.back() == '0')
                    t.pop_back();
            texts.append_text(t);
        }
    }
    b = std::move(texts);
}

} // namespace

RelationalSource::QueryResult RelationalSource::read(const QString &sql, std::optional<std::int64_t> max_rows, bool bulk)
{
    // Our reading of the text gives our own message early and refuses what it is not sure
    // of; the database's one-statement prepare below is what refuses a second statement, as
    // its dialect reads the text, and on the servers its parse says whether it is a query.
    QStringList calls, routines;
    // On PostgreSQL the text is read as the reading session's server reads its strings.
    const bool backslash_strings = m_pg_params && !pg_read().standard_strings();
    const QString statement = single_statement(sql, m_driver, &calls, &routines, backslash_strings);
    end_if_cancelled();
    if (m_pg_params) {
        // The databases that only speak PostgreSQL's protocol have no parse tree to show:
        // their writing built-ins are refused by name.
        if (!m_pg_params->copy_out)
            for (const QString &name : calls)
                if (writing_builtin(name))
                    throw VMRError(CALLS_A_WRITER + name);
        PgCopy &pg = pg_read();
        ReadRegistration running(pg.canceller(), false);
        PgCopy::Rows rows;
        try {
            rows = pg.read(statement, max_rows, bulk);
        } catch (const VMRError &) {
            // A cancel that came during the read's check ends it there.
            running.check();
            throw;
        }
        running.check();
        QueryResult out;
        out.df = std::move(rows.df);
        out.complete = rows.complete;
        out.warnings = std::move(rows.warnings);
        return out;
    }
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    // Made before the query so that it ends after the query's result is let go.
    ReadOnlyRead read(m_name, m_driver);
    if (!db.driver()->hasFeature(QSqlDriver::PreparedQueries))
        throw VMRError(QStringLiteral("The query was not run: the %1 driver cannot prepare it as one statement").arg(m_driver));
    std::optional<ReadRegistration> running;
    if (m_driver == QLatin1String("QSQLITE")) {
        if (auto *lite = static_cast<sqlite3 *>(handle_of(db.driver()->handle(), "sqlite3*")))
            running.emplace([lite] { sqlite3_interrupt(lite); }, true);
    }
    if (m_driver == QLatin1String("QMYSQL")) {
        check_mysql_read(db, statement, calls, routines);
        running.emplace(mysql_canceller(db, QStringLiteral("Could not start a read: ")), false);
        // The server stops after the first rows of the query itself, in its order; a LIMIT of
        // the query's own goes before it.
        if (max_rows) {
            QSqlQuery limit(db);
            if (!limit.exec(QStringLiteral("SET SESSION sql_select_limit = %1").arg(*max_rows + 1)))
                throw VMRError(QStringLiteral("Could not start a read: ") + limit.lastError().text());
        }
        const QVariant h = db.driver()->handle();
        auto *my = static_cast<st_mysql *>(handle_of(h, "MYSQL*") ? handle_of(h, "MYSQL*") : handle_of(h, "st_mysql*"));
        if (!my)
            throw VMRError(QStringLiteral("Could not start a read: the MariaDB driver gave no handle"));
        return MariaDbRead(my, [&] { running->check(); }).read(statement, max_rows);
    }
    QSqlQuery q(db);
    // Large results are read row by row, not held twice.
    q.setForwardOnly(true);
    q.setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
    const auto failed = [&](const QString &what) {
        if (running)
            running->check();
        const QString why = read.refused().isEmpty() ? q.lastError().text() : read.refused();
        return VMRError(what + why);
    };
    // Every text goes to the database as one prepared statement (MariaDB's server-side
    // prepare, SQLite's prepare refusing any text after the first statement).
    if (!q.prepare(statement))
        throw failed(QStringLiteral("The query failed: "));
    if (m_driver == QLatin1String("QSQLITE")) {
        // VACUUM and writes: the statement itself says whether it only reads.
        auto *st = static_cast<sqlite3_stmt *>(handle_of(q.result()->handle(), "sqlite3_stmt*"));
        if (!st || !sqlite3_stmt_readonly(st))
            throw VMRError(QStringLiteral("The query failed: a query read only reads its database (SELECT or WITH)"));
    }
    if (!q.exec())
        throw failed(QStringLiteral("The query failed: "));
    QueryResult out;
    const QSqlRecord rec = q.record();
    const int n = rec.count();
    // Not a result to read: never reported as an empty one.
    if (n == 0)
        throw VMRError(NO_COLUMNS);
    std::vector<ColumnBuilder> builders;
    std::vector<DType> started;
    QStringList names;
    builders.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        builders.emplace_back(dtype_of(rec.field(i)));
        started.push_back(builders.back().dtype());
        names << rec.fieldName(i);
    }
    // Through ODBC, Qt's driver gives a date-time as a QDateTime (milliseconds) and a time as a
    // QTime: those columns are the driver's texts, each taken before Qt's driver reads the
    // columns after it (some drivers give columns only in their order).
    std::vector<char> driver_text(std::size_t(n), 0), is_date(std::size_t(n), 0), is_time(std::size_t(n), 0);
    OdbcGetData get_data = nullptr;
    void *odbc_lib = nullptr;
    const auto close_lib = qScopeGuard([&] {
        if (odbc_lib)
            dlclose(odbc_lib);
    });
    void *hstmt = nullptr;
    if (m_driver == QLatin1String("QODBC")) {
        for (int i = 0; i < n; ++i) {
            const int type = rec.field(i).metaType().id();
            // A decimal's digits too (SQL_NUMERIC, SQL_DECIMAL): Qt's driver gives a double.
            const int sql_type = rec.field(i).typeID();
            // A date too: Qt's driver gives one no calendar holds (0000-00-00) as missing.
            driver_text[std::size_t(i)] = type == QMetaType::QDateTime || type == QMetaType::QTime || type == QMetaType::QDate ||
                                          (type == QMetaType::Double && (sql_type == 2 || sql_type == 3));
            is_date[std::size_t(i)] = type == QMetaType::QDate;
            is_time[std::size_t(i)] = type == QMetaType::QTime;
        }
        if (std::find(driver_text.begin(), driver_text.end(), 1) != driver_text.end()) {
            const QVariant h = q.result()->handle();
            hstmt = handle_of(h, "SQLHANDLE") ? handle_of(h, "SQLHANDLE") : handle_of(h, "void*");
            if ((odbc_lib = dlopen("libodbc.so.2", RTLD_NOW | RTLD_NOLOAD)))
                get_data = reinterpret_cast<OdbcGetData>(dlsym(odbc_lib, "SQLGetData"));
            if (!hstmt || !get_data)
                throw VMRError(QStringLiteral("The query was not read: the ODBC driver's dates, times and decimals could "
                                              "not be read as it gives them (no statement handle)"));
        }
    }
    std::vector<std::int64_t> rounded(std::size_t(n), 0), replaced(std::size_t(n), 0), odd_dates(std::size_t(n), 0),
        no_datetime(std::size_t(n), 0), nans(std::size_t(n), 0);
    std::vector<char> past_datetime64(std::size_t(n), 0);
    std::int64_t rows = 0;
    out.complete = true;
    while (true) {
        if (max_rows && rows >= *max_rows) {
            out.complete = !q.next();
            break;
        }
        if (!q.next())
            break;
        for (int i = 0; i < n; ++i) {
            ColumnBuilder &b = builders[std::size_t(i)];
            if (driver_text[std::size_t(i)]) {
                const std::optional<std::string> t = odbc_text(get_data, hstmt, i);
                std::int64_t ns;
                if (!t) {
                    b.append_null();
                } else if (b.dtype() == DType::FLOAT64) {
                    double v = 0;
                    const auto r = std::from_chars(t->data(), t->data() + t->size(), v);
                    if (r.ec != std::errc() || r.ptr != t->data() + t->size()) {
                        b.append_null();
                        continue;
                    }
                    b.append_double(v);
                    rounded[std::size_t(i)] += !double_shows_decimal_text(v, *t);
                    nans[std::size_t(i)] += std::isnan(v);
                } else if (is_date[std::size_t(i)]) {
                    // Its ISO text, as Qt's driver gave it; one no calendar holds is the driver's text.
                    if (t->size() >= 10 && calendar_date_text(std::string_view(*t).substr(0, 10))) {
                        b.append_text(std::string_view(*t).substr(0, 10));
                    } else {
                        b.append_text(*t);
                        ++odd_dates[std::size_t(i)];
                    }
                } else if (started[std::size_t(i)] != DType::DATETIME)
                    b.append_text(*t);
                else if (b.dtype() == DType::DATETIME && odbc_datetime_ns(*t, ns))
                    b.append_datetime(ns);
                else {
                    // Past what datetime64[ns] holds, or a day no calendar holds (2024-02-00
                    // 12:00:00): the column is the database's texts, and each kind is told.
                    if (b.dtype() == DType::DATETIME)
                        datetimes_to_text(b);
                    const std::string_view day = std::string_view(*t).substr(0, 10);
                    if (calendar_date_text(day))
                        past_datetime64[std::size_t(i)] = past_datetime64[std::size_t(i)] || !odbc_datetime_ns(*t, ns);
                    else if (date_shaped(day))
                        ++odd_dates[std::size_t(i)];
                    else
                        ++no_datetime[std::size_t(i)];
                    b.append_text(*t);
                }
                continue;
            }
            const QVariant v = q.value(i);
            // A date no QDate holds (before year 1, after 9999, "infinity") is the server's
            // text, as COPY reads it.
            std::optional<std::string> text;
            if (v.metaType().id() == QMetaType::QDate && !v.toDate().isValid() && (text = pg_field_text(q, i)))
                builders[std::size_t(i)].append_text(*text);
            else
                replaced[std::size_t(i)] += append_value(builders[std::size_t(i)], v);
        }
        ++rows;
    }
    if (q.lastError().isValid())
        throw failed(QStringLiteral("Reading the query's rows failed: "));
    if (running)
        running->check();
    out.df = DataFrame::from_columns(unique_column_names(names), finish_columns(builders));
    // Each date-time column kept as text says why: a time past datetime64[ns], a day no
    // calendar holds, a text that is no date-time.
    std::vector<DType> past = started;
    for (int i = 0; i < n; ++i)
        if (driver_text[std::size_t(i)] && !past_datetime64[std::size_t(i)])
            past[std::size_t(i)] = DType::OBJECT;
    out.warnings = times_kept_as_text(out.df, past);
    out.warnings << times_of_day_as_text(out.df, is_time);
    out.warnings << decimals_rounded(out.df, rounded);
    out.warnings << decimals_not_a_number(out.df, nans);
    out.warnings << bytes_replaced(out.df, replaced);
    for (int i = 0; i < n; ++i) {
        const bool dates = is_date[std::size_t(i)];
        if (const std::int64_t k = odd_dates[std::size_t(i)])
            out.warnings << QStringLiteral("Column '%1' holds %2 that no calendar holds (as 0000-00-00): %3 kept as the "
                                           "database's text")
                                .arg(out.df.col_name(i),
                                     k == 1 ? (dates ? QStringLiteral("1 date") : QStringLiteral("1 date-time"))
                                            : QString::fromLatin1(dates ? "%1 dates" : "%1 date-times").arg(k),
                                     dates ? (k == 1 ? QStringLiteral("it is") : QStringLiteral("they are"))
                                           : QStringLiteral("the column is"));
        if (const std::int64_t k = no_datetime[std::size_t(i)])
            out.warnings << QStringLiteral("Column '%1' holds %2 that the driver gives as no date-time: the column is kept "
                                           "as the database's text")
                                .arg(out.df.col_name(i), k == 1 ? QStringLiteral("1 value") : QStringLiteral("%1 values").arg(k));
    }
    return out;
}

QString RelationalSource::quoted(const QString &identifier) const
{
    const QChar q = m_driver == QLatin1String("QMYSQL") ? QLatin1Char('`') : QLatin1Char('"');
    return q + QString(identifier).replace(q, QString(q) + q) + q;
}

int RelationalSource::batch_rows(int ncols) { return std::clamp(30000 / std::max(ncols, 1), 1, 1000); }

QStringList RelationalSource::write(const DataFrame &df, const QString &table, const WriteStop *stop)
{
    return write_parts(df, [&](const std::function<void(const DataFrame &)> &part) { part(df); }, table, stop);
}

namespace {

// SQLite's integers are signed 64-bit, and its driver would bind a larger one as another number.
void refuse_past_int64(const DataFrame &df)
{
    for (int c = 0; c < df.num_cols(); ++c) {
        const Column &k = df.column(c);
        if (k.dtype() != DType::UINT64)
            continue;
        for (std::int64_t r = 0; r < k.size(); ++r)
            if (!k.is_na(r) && k.value<std::uint64_t>(r) > std::uint64_t(INT64_MAX))
                throw ValueError(QStringLiteral("The column '%1' holds %2, and SQLite holds whole numbers up to "
                                                "9223372036854775807: change the column's type to write it")
                                     .arg(df.col_name(c), QString::number(k.value<std::uint64_t>(r))));
    }
}

} // namespace

namespace {

// What a table of the driver's gives back otherwise than written, counted over the parts: the
// servers' timestamps hold microseconds; SQLite and MariaDB give -0.0 back as 0; durations go
// in as their nanoseconds.
class WriteLosses {
public:
    WriteLosses(const DataFrame &schema, const QString &driver)
        : m_names(schema.columns()), m_counts(std::size_t(schema.num_cols()), 0), m_zeros(std::size_t(schema.num_cols()), false),
          m_durations(std::size_t(schema.num_cols()), false), m_zoned(std::size_t(schema.num_cols())),
          m_sqlite(driver == QLatin1String("QSQLITE")), m_mysql(driver == QLatin1String("QMYSQL"))
    {
    }
    void add(const DataFrame &df)
    {
        for (int c = 0; c < df.num_cols() && c < m_names.size(); ++c) {
            const Column &col = df.column(c);
            std::int64_t n = 0;
            // MariaDB's and SQLite's date-times hold no zone: a zoned column goes as UTC.
            if (col.dtype() == DType::DATETIME && !col.tz().isEmpty() && (m_sqlite || m_mysql))
                m_zoned[std::size_t(c)] = col.tz();
            if (col.dtype() == DType::TIMEDELTA) {
                m_durations[std::size_t(c)] = true;
            } else if (col.dtype() == DType::DATETIME && !m_sqlite) {
                const std::span<const std::int64_t> v = col.values<std::int64_t>();
                for (std::int64_t r = 0; r < col.size(); ++r)
                    n += v[std::size_t(r)] % 1000 != 0 && v[std::size_t(r)] != NAT && !col.is_na(r);
            } else if (dtype_is_float(col.dtype()) && (m_sqlite || m_mysql)) {
                for (std::int64_t r = 0; r < col.size(); ++r) {
                    const double d = col.as_double(r);
                    n += d == 0 && std::signbit(d) && !col.is_na(r);
                }
                m_zeros[std::size_t(c)] = true;
            }
            m_counts[std::size_t(c)] += n;
        }
    }
    QStringList warnings() const
    {
        QStringList out;
        for (qsizetype c = 0; c < m_names.size(); ++c) {
            if (m_durations[std::size_t(c)])
                out << QStringLiteral("Column '%1': durations written as whole numbers of nanoseconds (a BIGINT column), "
                                      "which read back as numbers")
                           .arg(m_names[c]);
            if (!m_zoned[std::size_t(c)].isEmpty())
                out << QStringLiteral("Column '%1': times of the zone %2 written as their UTC wall times, without the zone, "
                                      "which %3's date-times do not hold")
                           .arg(m_names[c], m_zoned[std::size_t(c)], m_sqlite ? QStringLiteral("SQLite") : QStringLiteral("MariaDB"));
            const std::int64_t n = m_counts[std::size_t(c)];
            if (!n)
                continue;
            if (m_zeros[std::size_t(c)])
                out << QStringLiteral("Column '%1': %2: %3 gives a zero back without its sign")
                           .arg(m_names[c],
                                n == 1 ? QStringLiteral("1 value -0.0 reads back as 0") : QStringLiteral("%1 values -0.0 read back as 0").arg(n),
                                m_sqlite ? QStringLiteral("SQLite") : QStringLiteral("MariaDB"));
            else
                out << QStringLiteral("Column '%1': %2: the database's timestamps hold microseconds")
                           .arg(m_names[c], n == 1 ? QStringLiteral("1 value loses its nanoseconds")
                                                   : QStringLiteral("%1 values lose their nanoseconds").arg(n));
        }
        return out;
    }

private:
    QStringList m_names;
    std::vector<std::int64_t> m_counts;
    std::vector<bool> m_zeros; // a column of numbers whose count is of -0.0
    std::vector<bool> m_durations;
    std::vector<QString> m_zoned; // a zoned column's zone, where the database holds none
    bool m_sqlite, m_mysql;
};

} // namespace

QStringList RelationalSource::write_parts(const DataFrame &schema,
                                          const std::function<void(const std::function<void(const DataFrame &)> &)> &each_part_given,
                                          const QString &table, const WriteStop *stop)
{
    WriteLosses losses(schema, m_driver);
    const auto each_part = [&](const std::function<void(const DataFrame &)> &part) {
        each_part_given([&](const DataFrame &df) {
            losses.add(df);
            part(df);
        });
    };
    if (table.trimmed().isEmpty())
        throw ValueError(QStringLiteral("Please provide a table name to write"));
    if (schema.num_cols() == 0)
        throw ValueError(QStringLiteral("The worksheet has no columns to write"));
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    const QString name = quoted(table);
    QStringList defs, cols;
    for (int i = 0; i < schema.num_cols(); ++i) {
        const Column &c = schema.column(i);
        cols << quoted(schema.col_name(i));
        // A zoned column's instants go to PostgreSQL's type of instants.
        const bool instants = c.dtype() == DType::DATETIME && !c.tz().isEmpty() && m_pg_params;
        defs << cols.last() + QLatin1Char(' ') + (instants ? QStringLiteral("TIMESTAMP WITH TIME ZONE") : sql_type(c.dtype(), m_driver));
    }
    // A write ends on its server with a cancel of its request or the worker's stop, as a read
    // does: one waiting there (for a lock) would otherwise outlive the worker.
    if (m_pg_params && m_pg_params->copy_out) {
        PgCopy &pg = this->pg();
        ReadRegistration running(pg.canceller(), false, true);
        try {
            pg.write_parts(each_part, name, cols, defs, stop);
        } catch (const VMRError &) {
            running.check();
            throw;
        }
        return losses.warnings();
    }
    // MariaDB and MySQL commit a transaction at a CREATE TABLE, and the inserts after it would
    // each commit on their own: the table is made first, and the rows go in one transaction.
    const bool create_commits = m_driver == QLatin1String("QMYSQL");
    const QString create_table = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(name, defs.join(QStringLiteral(", ")));
    if (create_commits) {
        QSqlQuery create(db);
        if (!create.exec(create_table))
            throw VMRError(QStringLiteral("Could not create the table: ") + create.lastError().text());
    }
    if (!db.transaction())
        throw VMRError(QStringLiteral("Could not start a transaction: ") + db.lastError().text());
    if (m_pg_params) {
        // The connection's path is fixed: the table is made and found on the role's.
        QSqlQuery path(db);
        path.prepare(QStringLiteral("SELECT pg_catalog.set_config('search_path', ?, true)"));
        path.addBindValue(QString::fromStdString(pg_read().role_search_path()));
        if (!path.exec()) {
            const QString why = path.lastError().text();
            db.rollback();
            throw VMRError(QStringLiteral("Could not set the search path of the login's role: ") + why);
        }
    }
    std::optional<ReadRegistration> running;
    if (m_driver == QLatin1String("QMYSQL")) {
        try {
            running.emplace(mysql_canceller(db, QStringLiteral("Could not start the write: ")), false, true);
        } catch (const VMRError &) {
            db.rollback();
            throw;
        }
    } else if (m_driver == QLatin1String("QPSQL")) {
        if (auto *conn = static_cast<PGconn *>(handle_of(db.driver()->handle(), "PGconn*")))
            running.emplace(PgCopy::canceller_of(conn), false, true);
    }
    bool rolled_back = false;
    auto fail = [&](const QString &what, const QSqlQuery &q) {
        const QString why = q.lastError().text();
        db.rollback();
        rolled_back = true;
        if (running)
            running->check();
        throw VMRError(what + why);
    };
    if (!create_commits) {
        QSqlQuery create(db);
        if (!create.exec(create_table))
            fail(QStringLiteral("Could not create the table: "), create);
    }
    const int ncols = schema.num_cols();
    const int batch = batch_rows(ncols);
    const QString one_row = QLatin1Char('(') + QStringList(ncols, QStringLiteral("?")).join(QLatin1Char(',')) + QLatin1Char(')');
    const QString head = QStringLiteral("INSERT INTO %1 (%2) VALUES ").arg(name, cols.join(QStringLiteral(", ")));
    auto prepared = [&](int rows) {
        QSqlQuery q(db);
        if (!q.prepare(head + QStringList(rows, one_row).join(QLatin1Char(','))))
            fail(QStringLiteral("Could not prepare the insert: "), q);
        return q;
    };
    std::optional<QSqlQuery> full;
    try {
        each_part([&](const DataFrame &df) {
            const std::int64_t total = df.num_rows();
            if (m_driver == QLatin1String("QSQLITE"))
                refuse_past_int64(df);
            for (std::int64_t start = 0; start < total; start += batch) {
                // Between batches: a server's cancel can miss a write that is between statements.
                if (stop && stop->stopped && stop->stopped())
                    throw WriteCancelled(WRITE_CANCELLED);
                const int rows = int(std::min<std::int64_t>(batch, total - start));
                std::optional<QSqlQuery> last;
                if (rows == batch && !full)
                    full = prepared(batch);
                if (rows != batch)
                    last = prepared(rows);
                QSqlQuery &q = rows == batch ? *full : *last;
                int pos = 0;
                for (std::int64_t r = start; r < start + rows; ++r)
                    for (int c = 0; c < ncols; ++c) {
                        const Column &col = df.column(c);
                        QVariant v = bind_value(col, r);
                        // A zoned column's UTC instants, said so to a timestamptz.
                        if (m_pg_params && col.dtype() == DType::DATETIME && !col.tz().isEmpty() && !v.isNull())
                            v = v.toString() + QStringLiteral("+00");
                        q.bindValue(pos++, v);
                    }
                if (!q.exec())
                    fail(QStringLiteral("Could not write the rows: "), q);
            }
        });
    } catch (...) {
        // A part that could not be made (the cluster lost) leaves nothing written either.
        if (!rolled_back)
            db.rollback();
        throw;
    }
    // Last before the commit: a cancel that came meanwhile ends the write here.
    if (stop && ((stop->stopped && stop->stopped()) || (stop->keep && !stop->keep()))) {
        db.rollback();
        throw WriteCancelled(WRITE_CANCELLED);
    }
    if (!db.commit()) {
        const QString why = db.lastError().text();
        db.rollback();
        throw VMRError(QStringLiteral("Could not commit the rows: ") + why);
    }
    return losses.warnings();
}

} // namespace velmora::worker
