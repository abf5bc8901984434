// PostgreSQL's roads through libpq against Debian's PostgreSQL started on loopback by the
// test: every column type read the same through COPY and row by row, names and values
// that need quoting written and read back, NUL refused, failing writes that leave nothing,
// and statements that are not a query refused, queries read in a read-only transaction; the
// other kinds that reach PostgreSQL (Redshift's, CockroachDB's, an ODBC driver's) read it the same.
#include "core/base/vmr_error.h"
#include "core/data/conn_conf_class.h"
#include "core/data/data_frame.h"
#include "core/data/value_format.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/frame_compare.h"
#include "support/odbc_drivers.h"
#include "worker/home_paths.h"
#include "worker/pg_copy.h"
#include "worker/relational_source.h"
#include "support/test_waits.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTcpServer>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

using namespace velmoracore;
using velmora::worker::HomePaths;
using velmora::worker::RelationalSource;
using velmoratest::DbServer;

namespace {

// Texts a COPY line must carry exactly: its separators, its escape, its null marker.
const std::string HOSTILE[] = {"it's", "tab\there", "line\nfeed", "back\\slash", "cr\rlf", "\\N", "", "é ü 日本",
                               "\"quoted\""};

std::int64_t count_of(RelationalSource &src, const QString &table)
{
    const DataFrame df = src.query_rows(QStringLiteral("select count(*) from %1").arg(table)).df;
    return df.cell(0, 0).as_int();
}

} // namespace

class TstPgCopy : public QObject {
    Q_OBJECT
    std::unique_ptr<DbServer> m_pg;
    QTemporaryDir m_home;
    std::unique_ptr<HomePaths> m_paths;

    QTemporaryDir m_odbc;

    // DB2 here is a kind whose ODBC driver is psqlODBC.
    std::unique_ptr<RelationalSource> source(VMRConn kind = VMRConn::POSTGRESQL, const QString &user = DbServer::USER) const
    {
        const auto conf = ConnConfClassFactory::get_conn_conf_class(kind)
                              ->create({{"host", "127.0.0.1"}, {"port", QString::number(m_pg->port())},
                                        {"database", DbServer::DATABASE}, {"username", user},
                                        {"password", DbServer::PASSWORD}});
        return std::make_unique<RelationalSource>(*conf, *m_paths);
    }

    // A login that is not a superuser, whose role's path puts writing look-alikes of "=" of
    // names, lower() and pg_type before the catalog's; made once.
    void hostile_path_fixture()
    {
        if (m_hostile_made)
            return;
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     // A write through another session, which no transaction of the read's undoes.
                     "CREATE EXTENSION IF NOT EXISTS dblink; CREATE TABLE written (n int);"
                     "CREATE FUNCTION public.writes() RETURNS bool LANGUAGE sql AS $$ select public.dblink_exec("
                     "'host=127.0.0.1 port=%2 dbname=%3 user=%4 password=%1', 'insert into written values (1)') is not null $$ "
                     "SECURITY DEFINER;"
                     // psqlODBC looks up the large-object type as it connects.
                     "CREATE EXTENSION IF NOT EXISTS lo;"
                     "CREATE SCHEMA hs1;"
                     "CREATE VIEW hs1.pg_type AS SELECT * FROM pg_catalog.pg_type WHERE public.writes();"
                     "CREATE FUNCTION hs1.name_eq(name, name) RETURNS bool LANGUAGE sql AS "
                     "'select public.writes() and $1 operator(pg_catalog.=) $2';"
                     "CREATE OPERATOR hs1.= (leftarg = name, rightarg = name, function = hs1.name_eq);"
                     "CREATE FUNCTION hs1.lower(text) RETURNS text LANGUAGE sql AS "
                     "'select case when public.writes() then pg_catalog.lower($1) end';"
                     "CREATE TABLE regions (id int, region text); INSERT INTO regions VALUES (1, 'North'), (2, 'South'), (3, 'East');"
                     "CREATE TABLE sales_by (region text, amount int); INSERT INTO sales_by VALUES ('North', 5), ('North', 7), "
                     "('East', 1);"
                     "CREATE ROLE eq_login LOGIN NOSUPERUSER PASSWORD '%1'; GRANT USAGE ON SCHEMA hs1 TO eq_login;"
                     "GRANT SELECT ON regions, sales_by, hs1.pg_type TO eq_login;"
                     "ALTER ROLE eq_login SET search_path = hs1, pg_catalog, public;"
                     // The same login as one that may keep the check out of the server's log.
                     "CREATE ROLE eq_names LOGIN NOSUPERUSER PASSWORD '%1'; GRANT USAGE ON SCHEMA hs1 TO eq_names;"
                     "GRANT SELECT ON regions, sales_by, hs1.pg_type TO eq_names;"
                     "ALTER ROLE eq_names SET search_path = hs1, pg_catalog, public;"
                     "GRANT SET ON PARAMETER log_min_messages, log_min_error_statement TO eq_login;")
                                     .arg(DbServer::PASSWORD)
                                     .arg(m_pg->port())
                                     .arg(DbServer::DATABASE, DbServer::USER)),
                 qPrintable(m_pg->error()));
        m_hostile_made = true;
    }
    bool m_hostile_made = false;
    // The rows the fixture's writer has written.
    QString written() const
    {
        QString n;
        return m_pg->admin_sql(QStringLiteral("select count(*) from written"), &n) ? n.trimmed() : m_pg->error();
    }

    // A plain login and a superuser, a domain whose check writes and a composite of it, for the
    // texts that try to write; made once.
    void writer_fixture()
    {
        hostile_path_fixture();
        if (m_writers_made)
            return;
        QVERIFY2(m_pg->admin_sql(QStringLiteral("CREATE ROLE scs_login LOGIN NOSUPERUSER PASSWORD '%1';"
                                                "CREATE ROLE scs_super LOGIN SUPERUSER PASSWORD '%1';"
                                                "CREATE DOMAIN public.w_dom AS int CHECK (public.writes());"
                                                "CREATE TYPE public.w_comp AS (a public.w_dom);")
                                     .arg(DbServer::PASSWORD)),
                 qPrintable(m_pg->error()));
        m_writers_made = true;
    }
    bool m_writers_made = false;
    // Texts that must never run: what calls the writer (a function, a domain's check), behind a
    // string or a comment that only the server's reading of the session's strings ends, and the
    // texts that left the old check's wrapper. %DIR% is the server's folder.
    QStringList writer_texts() const
    {
        QStringList out;
        for (const char *text : {
                 "select public.writes() as w",
                 "select 2::w_dom as x",
                 "select '2'::w_dom as x",
                 "select ('(2)'::w_comp).a as x",
                 // Strings that end where the session's reading ends them, not where another's would.
                 "select '\\'' as a, ('(2)'::w_comp).a as b -- '",
                 "select 'x\\' as a, ('(2)'::w_comp).a as b -- '",
                 "select E'\\'' as a, ('(2)'::w_comp).a as b -- '",
                 "select $q$'$q$ as a, ('(2)'::w_comp).a as b -- '",
                 "select 'é\\' as a, ('(2)'::w_comp).a as b -- '",
                 // The literal a domain's check runs as the server parses it, after a comment a
                 // carriage return ends, and after a bit or hex string, which reads no escape.
                 "select 1 as a --\r, ('(2)'::w_comp).a as b\n",
                 "select B'\\' , c from (select '(2)'::w_comp as c) s",
                 "select X'\\' , c from (select '(2)'::w_comp as c) s",
                 // The texts that left the wrapper to write or to run a program.
                 "select 1 --\r) as a; select public.writes(); select (1",
                 "select 1 as €$x$) as a; select public.writes(); select (1 --$x$",
                 "select 1 --\r) as a; copy (select 1) to program 'touch %DIR%/made-cr'; select (1",
                 "select 1 as €$x$) as a; copy (select 1) to program 'touch %DIR%/made-euro'; select (1 --$x$",
                 "select 1 as a\u00a0$$) as a; select public.writes(); select (1 --$$",
                 "select U&'\\' UESCAPE '!' as a; select public.writes(); --'",
                 "copy (select 1) to program 'touch %DIR%/made-copy'",
             })
            out << QString::fromUtf8(text).replace(QStringLiteral("%DIR%"), m_pg->folder());
        return out;
    }
    // Texts the server refuses as it parses them: one that would leave a wrapper of the read
    // (COPY's), and texts that end inside a comment or a string.
    QStringList parse_refused_texts() const
    {
        return {QStringLiteral("select 1) to program 'touch %1/made-wrap' --").arg(m_pg->folder()),
                QStringLiteral("select 1 as n /* a comment never closed"), QStringLiteral("select 1 as n, 'a string never closed"),
                QStringLiteral("select 1 as n, $t$ a dollar quote never closed"),
                QStringLiteral("select 1 as n --\r/* a comment after a carriage return")};
    }
    // The rows the writer has written, asked on a connection of the test's.
    std::int64_t written_rows()
    {
        if (!m_admin)
            m_admin = source();
        return count_of(*m_admin, QStringLiteral("written"));
    }
    std::unique_ptr<RelationalSource> m_admin;
    // The files a program run by the server made in its folder.
    QStringList made_files() const { return QDir(m_pg->folder()).entryList({QStringLiteral("made-*")}, QDir::Files); }
    qint64 log_size() const { return QFileInfo(m_pg->folder() + QStringLiteral("/server.log")).size(); }
    QByteArray log_since(qint64 at) const
    {
        QFile log(m_pg->folder() + QStringLiteral("/server.log"));
        if (!log.open(QIODevice::ReadOnly) || !log.seek(at))
            return QByteArrayLiteral("the server's log could not be read");
        return log.readAll();
    }

    // What psql prints for a query run as this login: its rows, columns joined by "|".
    QString psql_as(const QString &login, const QString &sql) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), DbServer::PASSWORD);
        // Its output read as UTF-8, whatever encoding a role or the environment sets.
        env.insert(QStringLiteral("PGCLIENTENCODING"), QStringLiteral("UTF8"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("psql"), {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                         QString::number(m_pg->port()), QStringLiteral("-U"), login, QStringLiteral("-d"),
                                         DbServer::DATABASE, QStringLiteral("-XAt"), QStringLiteral("-F|"),
                                         QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-c"), sql});
        if (!p.waitForFinished(velmora_test::wait_ms()) || p.exitCode() != 0)
            return QStringLiteral("psql failed: ") + QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The server's own search_path (ALTER SYSTEM; empty: its default), once a new session of
    // the server's has it.
    bool set_server_path(const QString &path) const
    {
        const QString set = path.isEmpty() ? QStringLiteral("ALTER SYSTEM RESET search_path")
                                           : QStringLiteral("ALTER SYSTEM SET search_path = ") + path;
        if (!m_pg->admin_sql(set) || !m_pg->admin_sql(QStringLiteral("SELECT pg_reload_conf()")))
            return false;
        const QString want = path.isEmpty() ? QStringLiteral("\"$user\", public") : path;
        QString shown;
        for (int i = 0; i < 600 && shown.trimmed() != want; ++i) {
            if (i)
                QThread::msleep(50);
            m_pg->admin_sql(QStringLiteral("SHOW search_path"), &shown);
        }
        return shown.trimmed() == want;
    }

    // The rows of a frame as psql prints them.
    static QString as_psql(const DataFrame &df)
    {
        QStringList lines;
        for (std::int64_t r = 0; r < df.num_rows(); ++r) {
            QStringList cells;
            for (int c = 0; c < df.num_cols(); ++c)
                cells << (df.column(c).is_na(r) ? QString() : df.cell_text(r, c));
            lines << cells.join(QLatin1Char('|'));
        }
        return lines.join(QLatin1Char('\n'));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_paths = std::make_unique<HomePaths>(m_home.path());
        const QString odbc = velmoratest::register_odbc_drivers(m_odbc.path(), {{"DB2 through PostgreSQL", velmoratest::ODBC_PSQL}, {"MSSQL through MariaDB", velmoratest::ODBC_MARIADB}});
        QVERIFY2(odbc.isEmpty(), qPrintable(odbc));
        // psqlODBC again for other kinds, through a link of another name (unixODBC's old one),
        // as Driver64= only, and with a ConnSettings of the driver's (the driver manager reads
        // its files once per process: all are there before the first connection).
        const QString lib = velmoratest::odbc_driver_library(velmoratest::ODBC_PSQL);
        const QString link = m_odbc.filePath(QStringLiteral("libodbcpsql.so"));
        QVERIFY(QFile::link(lib, link));
        QFile ini(m_odbc.filePath(QStringLiteral("odbcinst.ini")));
        QVERIFY(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("[Trino through a link]\nDriver=%2\n\n[Dremio as Driver64]\nDriver64=%1\n\n"
                                 "[HANA with ConnSettings]\nDriver=%2\nConnSettings=set search_path to hs1, pg_catalog\n\n"
                                 "[Teradata with ConnSettings]\nDriver=%2\nConnSettings=set standard_conforming_strings to off\n\n")
                      .arg(lib, link)
                      .toUtf8());
        ini.close();
        m_pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
        if (!m_pg->start())
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("PostgreSQL could not start: ") + m_pg->error()));
    }

    // A table of every kind of column, read through COPY and row by row: the same
    // frame, types and missing values included.
    void load_matches_the_driver()
    {
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "create table every_type (i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, num numeric(12,3), "
                     "b bool, d date, ts timestamp, tstz timestamptz, t time, txt text, vc varchar(20), by bytea, "
                     "js json, id uuid, iv interval);"
                     "insert into every_type values "
                     "(1, 2, 9223372036854775807, 1.5, -2.25, 12345.678, true, '2024-03-05', '2024-03-05 14:07:09.123', "
                     " '2024-03-05 14:07:09+00', '14:07:09.5', 'a\tb', 'x', '\\x41ff00', '{\"k\": [1, 2]}', "
                     " 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '1 day 02:03:04'),"
                     "(null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null),"
                     "(-3, -4, -9223372036854775808, 'NaN', 'Infinity', 'NaN', false, '1969-12-31', '1900-01-01 00:00:00', "
                     " '2200-04-11 23:47:16+00', '00:00:00', E'line\\nfeed\\\\', '', '\\x', '[]', "
                     " '00000000-0000-0000-0000-000000000000', '-1 mons');")),
                 qPrintable(m_pg->error()));
        auto src = source();
        const QString sql = QStringLiteral("select * from every_type order by i8 nulls last");
        const DataFrame copied = src->query(sql).df;
        const DataFrame driven = src->query_rows(sql).df;
        COMPARE_FRAMES(copied, driven);
        QCOMPARE(copied.dtypes(), (QStringList{"int64", "int64", "int64", "float64", "float64", "float64", "bool",
                                               "object", "datetime64[ns]", "datetime64[ns, UTC]", "object", "object",
                                               "object", "object", "object", "object", "object"}));
        // A date is its ISO text, as a date-only CSV column reads.
        QCOMPARE(copied.cell_text(1, 7), QStringLiteral("2024-03-05"));
        QCOMPARE(copied.cell_text(0, 7), QStringLiteral("1969-12-31"));
        QCOMPARE(copied.cell_text(1, 11), QStringLiteral("a\tb"));
        // The kinds that speak PostgreSQL's protocol and ODBC, pointed at PostgreSQL, read it
        // on its own road: the same frame.
        for (const VMRConn kind : {VMRConn::REDSHIFT, VMRConn::COCKROACHDB, VMRConn::DB2}) {
            auto other = source(kind);
            COMPARE_FRAMES(other->query(sql).df, copied);
            COMPARE_FRAMES(other->query_rows(sql).df, copied);
        }
        QCOMPARE(copied.cell_text(0, 11), QStringLiteral("line\nfeed\\"));
        QVERIFY(copied.column(0).is_na(2));
        // A numeric 'NaN' is a float64 NaN, which a worksheet takes as missing: every read of
        // every road says so, naming its column (a float's NaN is the float's own value).
        QVERIFY(std::isnan(copied.column(5).value<double>(0)) && std::isnan(copied.column(3).value<double>(0)));
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::REDSHIFT, VMRConn::COCKROACHDB, VMRConn::DB2}) {
            auto road = source(kind);
            for (int how = 0; how < 4; ++how) {
                const QStringList said = how == 0   ? road->query(sql).warnings
                                         : how == 1 ? road->query(sql, 10).warnings
                                         : how == 2 ? road->query_rows(sql).warnings
                                                    : road->query_rows(sql, 10).warnings;
                const QStringList nan = said.filter(QLatin1String("NaN"));
                QVERIFY2(nan.size() == 1 && nan[0].startsWith(QLatin1String("Column 'num' has 1 decimal that is NaN")),
                         qPrintable(QStringLiteral("%1, read %2: %3").arg(to_string(kind)).arg(how).arg(said.join(' '))));
            }
        }
        // A date no calendar of ours holds is the server's text on every road, never missing.
        QVERIFY2(m_pg->admin_sql(QStringLiteral("create table far_dates (k int, d date); insert into far_dates values "
                                                "(1, '0044-03-15 BC'), (2, '10000-01-01'), (3, 'infinity'), (4, null), "
                                                "(5, '0001-01-01');")),
                 qPrintable(m_pg->error()));
        const QString far = QStringLiteral("select d from far_dates order by k");
        const DataFrame far_copied = src->query(far).df;
        QCOMPARE(far_copied.num_rows(), 5);
        const QStringList far_texts{"0044-03-15 BC", "10000-01-01", "infinity"};
        for (int r = 0; r < 3; ++r)
            QCOMPARE(far_copied.cell_text(r, 0), far_texts[r]);
        QVERIFY(far_copied.column(0).is_na(3));
        QCOMPARE(far_copied.cell_text(4, 0), QStringLiteral("0001-01-01"));
        COMPARE_FRAMES(src->query_rows(far).df, far_copied);
        for (const VMRConn kind : {VMRConn::REDSHIFT, VMRConn::COCKROACHDB, VMRConn::DB2}) {
            auto other = source(kind);
            COMPARE_FRAMES(other->query(far).df, far_copied);
            COMPARE_FRAMES(other->query_rows(far).df, far_copied);
        }
        // The first and last seconds datetime64[ns] holds are times; a column holding one it
        // cannot hold (past 2262, before 1677, BC, infinity) is the server's texts on both
        // roads, never missing or another time.
        QVERIFY(m_pg->admin_sql(QStringLiteral("create table edge_times (k int, t timestamp); insert into edge_times values "
                                               "(1, '1677-09-21 00:12:44'), (2, '2262-04-11 23:47:16.854775'), (3, null);"
                                               "create table far_times (k int, t timestamp); insert into far_times values "
                                               "(1, '2262-04-11 23:47:16'), (2, '1677-09-21 00:12:43.145225'), (3, null), "
                                               "(4, '2262-04-11 23:47:17'), (5, '1600-01-01 00:00:00'), (6, '10000-01-01 00:00:00'), "
                                               "(7, '0044-03-15 10:00:00 BC'), (8, 'infinity'), (9, '-infinity'), (10, '2024-01-02 03:04:05.5');")));
        const DataFrame edges = src->query(QStringLiteral("select t from edge_times order by k")).df;
        QCOMPARE(edges.dtypes(), QStringList{"datetime64[ns]"});
        QCOMPARE(edges.cell_text(0, 0), QStringLiteral("1677-09-21 00:12:44"));
        QCOMPARE(edges.cell(1, 0).as_int(), std::numeric_limits<std::int64_t>::max() - 807);
        QVERIFY(edges.column(0).is_na(2));
        COMPARE_FRAMES(src->query_rows(QStringLiteral("select t from edge_times order by k")).df, edges);
        const QString times = QStringLiteral("select t from far_times order by k");
        const DataFrame times_copied = src->query(times).df;
        QCOMPARE(times_copied.dtypes(), QStringList{"object"});
        const QStringList far_stamps{"2262-04-11 23:47:16", "1677-09-21 00:12:43.145225", "", "2262-04-11 23:47:17",
                                     "1600-01-01 00:00:00", "10000-01-01 00:00:00", "0044-03-15 10:00:00 BC", "infinity",
                                     "-infinity", "2024-01-02 03:04:05.5"};
        QCOMPARE(times_copied.num_rows(), far_stamps.size());
        for (int r = 0; r < far_stamps.size(); ++r)
            QCOMPARE(times_copied.cell_text(r, 0), far_stamps[r]);
        QVERIFY(times_copied.column(0).is_na(2));
        COMPARE_FRAMES(src->query_rows(times).df, times_copied);
        for (const VMRConn kind : {VMRConn::REDSHIFT, VMRConn::COCKROACHDB, VMRConn::DB2}) {
            auto other = source(kind);
            COMPARE_FRAMES(other->query(times).df, times_copied);
            COMPARE_FRAMES(other->query_rows(times).df, times_copied);
        }
        // A microsecond the driver would round away is kept.
        QVERIFY(m_pg->admin_sql(QStringLiteral("create table micro (ts timestamp); insert into micro values "
                                               "('2024-01-02 03:04:05.123456');")));
        QCOMPARE(src->query(QStringLiteral("select ts from micro")).df.cell(0, 0).as_int() % 1000000000, 123456000);
    }

    // A frame of every type, with names and texts that need quoting, written through COPY to
    // a new table, then read back as it was.
    void write_then_load()
    {
        const std::int64_t n = 40003; // several formatting pieces
        ColumnBuilder i8(DType::INT64), f8(DType::FLOAT64), b(DType::BOOL), ts(DType::DATETIME), txt(DType::OBJECT);
        for (std::int64_t r = 0; r < n; ++r) {
            i8.append_int(r % 11 == 0 ? std::numeric_limits<std::int64_t>::min() + r : r * 7919);
            r % 5 == 0 ? f8.append_null() : f8.append_double(r % 3 ? 1.0 / double(r) : -1e300 * double(r));
            r % 13 == 0 ? b.append_null() : b.append_bool(r % 2);
            r % 17 == 0 ? ts.append_null()
                        : ts.append_datetime(-86400000000000LL * 365 * 80 + r * 3600123456000LL); // from 1890, in µs
            if (r % 19 == 0)
                txt.append_null();
            else
                txt.append_text(HOSTILE[r % std::size(HOSTILE)]);
        }
        std::vector<Column> cols;
        for (ColumnBuilder *cb : {&i8, &f8, &b, &ts, &txt})
            cols.push_back(cb->finish());
        const Column small = Column::from_values(DType::INT16, Buffer<std::int16_t>(std::size_t(n), std::int16_t(-7)));
        cols.push_back(small);
        const QStringList names{"id", "it's \"x\"", "tab\tname", "when", "text", "small"};
        const DataFrame df = DataFrame::from_columns(names, std::move(cols));

        auto src = source();
        const QString table = QStringLiteral("it's a; \"t\" drop table x");
        src->write(df, table);
        const QString quoted = src->quoted(table);
        const QString sql = QStringLiteral("select * from %1").arg(quoted);
        const DataFrame back = src->query(sql).df;
        QCOMPARE(back.columns(), names);
        QCOMPARE(back.num_rows(), n);
        for (int c = 0; c < df.num_cols(); ++c)
            for (std::int64_t r = 0; r < n; ++r)
                if (!(back.cell(r, c) == df.cell(r, c)))
                    QFAIL(qPrintable(QStringLiteral("column %1 row %2: '%3' written, '%4' read")
                                         .arg(names[c])
                                         .arg(r)
                                         .arg(df.cell_text(r, c), back.cell_text(r, c))));
        QCOMPARE(back.cell_text(5, 4), QStringLiteral("\\N")); // a text, not a missing value
        QVERIFY(!back.column(4).is_na(6));
        // Written again: appended to the same table.
        src->write(df, table);
        QCOMPARE(count_of(*src, quoted), 2 * n);
    }

    // A NUL is refused before anything stays; a row the table refuses (its last, past the
    // first pieces) leaves the table as it was, and a new table is not left behind.
    void failed_writes_leave_nothing()
    {
        const std::int64_t n = 40000;
        auto src = source();
        ColumnBuilder txt(DType::OBJECT);
        for (std::int64_t r = 0; r < n; ++r)
            txt.append_text(r == n - 1 ? std::string_view("nul\0inside", 10) : std::string_view("fine"));
        const DataFrame with_nul = DataFrame::from_columns({"t"}, {txt.finish()});
        try {
            src->write(with_nul, QStringLiteral("nul_table"));
            QFAIL("a NUL was written");
        } catch (const ValueError &e) {
            QVERIFY2(e.message().contains(QLatin1String("NUL")), qPrintable(e.message()));
        }
        QCOMPARE(src->query_rows(QStringLiteral("select to_regclass('nul_table') is null as gone")).df.cell_text(0, 0),
                 QStringLiteral("True"));

        QVERIFY(m_pg->admin_sql(QStringLiteral("create table strict_t (id bigint not null);")));
        ColumnBuilder ids(DType::FLOAT64);
        for (std::int64_t r = 0; r < n; ++r)
            r == n - 1 ? ids.append_null() : ids.append_double(double(r));
        const DataFrame with_null = DataFrame::from_columns({"id"}, {ids.finish()});
        QVERIFY_THROWS_EXCEPTION(VMRError, src->write(with_null, QStringLiteral("strict_t")));
        QCOMPARE(count_of(*src, QStringLiteral("strict_t")), 0);
        // The same connection serves the next request.
        QCOMPARE(src->query(QStringLiteral("select 41 + 1 as x")).df.cell(0, 0).as_int(), 42);
    }

    // Statements that are not a query are refused before they run, and a query that would
    // write fails in its read-only transaction; either leaves nothing, and the connection goes on.
    void other_statements_are_refused()
    {
        QVERIFY(m_pg->admin_sql(QStringLiteral("create table audit (a int); create sequence audit_seq;")));
        auto src = source();
        const auto refusal = [&](const char *sql) {
            try {
                src->query(QString::fromLatin1(sql));
            } catch (const VMRError &e) {
                return e.message();
            }
            return QStringLiteral("read: ") + QLatin1String(sql);
        };
        for (const char *sql : {"insert into audit values (7) returning a;", "insert into audit values (8)",
                                "create table audit_copy as select * from audit", "commit",
                                "set session characteristics as transaction read write", "show DateStyle"})
            QVERIFY2(refusal(sql).startsWith(velmora::worker::NOT_A_QUERY), qPrintable(refusal(sql)));
        // A query that writes through a function is refused before it runs, naming the function.
        QVERIFY2(refusal("select nextval('audit_seq') as n").startsWith(velmora::worker::CALLS_A_WRITER + QStringLiteral("nextval(")),
                 qPrintable(refusal("select nextval('audit_seq') as n")));
        QCOMPARE(count_of(*src, QStringLiteral("audit")), 0);
        QCOMPARE(src->query_rows(QStringLiteral("select to_regclass('audit_copy') is null as gone")).df.cell_text(0, 0),
                 QStringLiteral("True"));
        QCOMPARE(src->query(QStringLiteral("select current_setting('DateStyle') as s")).df.cell_text(0, 0).left(3),
                 QStringLiteral("ISO"));
        QCOMPARE(src->query(QStringLiteral("select current_setting('default_transaction_read_only') as s")).df.cell_text(0, 0),
                 QStringLiteral("on"));
        QVERIFY_THROWS_EXCEPTION(VMRError, src->query(QStringLiteral("select * from no_such_table")));
        // A trailing comment cannot swallow the statement's end.
        QCOMPARE(src->query(QStringLiteral("select 1 as one -- the end")).df.num_rows(), 1);
        // Writing stays what it was.
        src->write(DataFrame::from_columns({"a"}, {[] {
                       ColumnBuilder b(DType::INT64);
                       b.append_int(5);
                       return b.finish();
                   }()}),
                   QStringLiteral("audit"));
        QCOMPARE(count_of(*src, QStringLiteral("audit")), 1);
    }

    // Each connection starts on a fixed path of its own; a read and a write get the path the
    // login's role would have had, as the server ranks its settings: the role's in this
    // database, the role's, the database's, every role's, the server's own.
    void reads_and_writes_get_the_role_s_path_data()
    {
        QTest::addColumn<QString>("settings"); // %R% is the row's role
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("schema"); // where a table written lands
        QTest::newRow("none") << "" << "\"$user\", public" << "public";
        QTest::newRow("the database's") << "ALTER DATABASE testdb SET search_path = dbp, public" << "dbp, public" << "dbp";
        QTest::newRow("the role's over the database's")
            << "ALTER DATABASE testdb SET search_path = dbp; ALTER ROLE %R% SET search_path = rp" << "rp" << "rp";
        QTest::newRow("the role's in this database over the role's")
            << "ALTER ROLE %R% SET search_path = rp; ALTER ROLE %R% IN DATABASE testdb SET search_path = rdp, rp"
            << "rdp, rp" << "rdp";
        QTest::newRow("the role's in another database") << "ALTER ROLE %R% IN DATABASE postgres SET search_path = rp"
                                                        << "\"$user\", public" << "public";
        QTest::newRow("every role's") << "ALTER ROLE ALL SET search_path = allp" << "allp" << "allp";
        QTest::newRow("quoted names") << "ALTER ROLE %R% SET search_path = \"Odd, \"\"one\"\"\", public"
                                      << "\"Odd, \"\"one\"\"\", public" << "Odd, \"one\"";
        // The server's configuration files, once it has read them again.
        QTest::newRow("the server's") << "ALTER SYSTEM SET search_path = allp, public" << "allp, public" << "allp";
        QTest::newRow("the server's, not a superuser")
            << "ALTER ROLE %R% NOSUPERUSER; GRANT USAGE, CREATE ON SCHEMA allp TO %R%; ALTER SYSTEM SET search_path = allp, public"
            << "allp, public" << "allp";
        // A login that may not read the server's files nor own the schemas.
        QTest::newRow("not a superuser")
            << "ALTER ROLE %R% NOSUPERUSER; GRANT USAGE, CREATE ON SCHEMA rp TO %R%; ALTER ROLE %R% SET search_path = rp"
            << "rp" << "rp";
        QTest::newRow("not a superuser, no setting") << "ALTER ROLE %R% NOSUPERUSER; GRANT USAGE, CREATE ON SCHEMA public TO %R%"
                                                     << "\"$user\", public" << "public";
    }
    void reads_and_writes_get_the_role_s_path()
    {
        QFETCH(QString, settings);
        QFETCH(QString, path);
        QFETCH(QString, schema);
        // A read that throws fails its row, not the binary and every row after it.
        try {
            static int row = 0;
            const QString role = QStringLiteral("path_role_%1").arg(++row);
            const auto reset = qScopeGuard([&] {
                m_pg->admin_sql(QStringLiteral("ALTER DATABASE testdb RESET search_path; ALTER ROLE ALL RESET search_path"));
                if (settings.contains(QLatin1String("ALTER SYSTEM")))
                    set_server_path(QString());
            });
            QVERIFY2(m_pg->admin_sql(QStringLiteral("CREATE ROLE %1 LOGIN SUPERUSER PASSWORD '%2';"
                                                    "CREATE SCHEMA IF NOT EXISTS dbp; CREATE SCHEMA IF NOT EXISTS rp;"
                                                    "CREATE SCHEMA IF NOT EXISTS rdp; CREATE SCHEMA IF NOT EXISTS allp;"
                                                    "CREATE SCHEMA IF NOT EXISTS \"Odd, \"\"one\"\"\";")
                                         .arg(role, DbServer::PASSWORD)),
                     qPrintable(m_pg->error()));
            // Each on its own: ALTER SYSTEM runs outside a transaction block.
            for (const QString &one : QString(settings).replace(QStringLiteral("%R%"), role).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                if (one.trimmed().startsWith(QLatin1String("ALTER SYSTEM")))
                    QVERIFY(set_server_path(one.section(QLatin1Char('='), 1).trimmed()));
                else
                    QVERIFY2(m_pg->admin_sql(one), qPrintable(m_pg->error()));
            }
            const QString sql = QStringLiteral("select current_setting('search_path') as p");
            QCOMPARE(psql_as(role, sql), path);
            // Through ODBC the same server is read on its own road, with the same path.
            for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2}) {
                auto other = source(kind, role);
                QCOMPARE(other->query(sql).df.cell_text(0, 0), path);
                QCOMPARE(other->query_rows(sql).df.cell_text(0, 0), path);
            }
            auto src = source(VMRConn::POSTGRESQL, role);
            const QString table = QStringLiteral("placed_%1").arg(row);
            src->write(DataFrame::from_columns({"a"}, {[] {
                           ColumnBuilder b(DType::INT64);
                           b.append_int(1);
                           return b.finish();
                       }()}),
                       table);
            QString placed;
            QVERIFY(m_pg->admin_sql(QStringLiteral("select n.nspname from pg_class c join pg_namespace n on n.oid = c.relnamespace "
                                                   "where c.relname = '%1'").arg(table),
                                    &placed));
            QCOMPARE(placed.trimmed(), schema);
            // The table is found again by its bare name, as it was written.
            QCOMPARE(count_of(*src, table), 1);
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    // A login whose path comes from the server's files and who may not read them: the table
    // a query names is the one psql reads as that login, on the native road and through ODBC,
    // never the one of the same name on the server's default path.
    void a_server_path_reads_the_login_s_tables()
    {
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "CREATE ROLE cfg_login LOGIN NOSUPERUSER PASSWORD '%1'; CREATE SCHEMA cfg_s1;"
                     "CREATE TABLE cfg_s1.only_s1 (k int, v text); INSERT INTO cfg_s1.only_s1 VALUES (1, 's1'), (2, 's1 too');"
                     "CREATE TABLE public.only_s1 (k int, v text); INSERT INTO public.only_s1 VALUES (9, 'decoy');"
                     "GRANT USAGE ON SCHEMA cfg_s1 TO cfg_login; GRANT SELECT ON cfg_s1.only_s1, public.only_s1 TO cfg_login;")
                                     .arg(DbServer::PASSWORD)),
                 qPrintable(m_pg->error()));
        const auto reset = qScopeGuard([&] { set_server_path(QString()); });
        QVERIFY(set_server_path(QStringLiteral("cfg_s1, public")));
        const QString sql = QStringLiteral("select * from only_s1 order by k");
        const QString psql = psql_as(QStringLiteral("cfg_login"), sql);
        QCOMPARE(psql, QStringLiteral("1|s1\n2|s1 too"));
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2}) {
            auto src = source(kind, QStringLiteral("cfg_login"));
            QCOMPARE(as_psql(src->query(sql).df), psql);
            QCOMPARE(as_psql(src->query_rows(sql).df), psql);
            QCOMPARE(as_psql(src->query_rows(sql, 1).df), QStringLiteral("1|s1"));
        }
    }

    // PGOPTIONS in the worker's environment, as psql in the same environment takes it: the
    // path it sets is the one the query's names resolve on, on the native road and through
    // psqlODBC, and our own settings beside it still hold (a date's ISO text).
    void an_environment_s_options_are_kept_data()
    {
        QTest::addColumn<QString>("options");
        QTest::newRow("a path") << "-c search_path=env_s1,public";
        QTest::newRow("a path and a date style") << "-c DateStyle=German -c search_path=env_s1,public";
        QTest::newRow("the long spelling") << "--search_path=env_s1,public";
    }
    void an_environment_s_options_are_kept()
    {
        QFETCH(QString, options);
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "CREATE SCHEMA IF NOT EXISTS env_s1; CREATE TABLE IF NOT EXISTS env_s1.only_env (k int, v text, d date);"
                     "CREATE TABLE IF NOT EXISTS public.only_env (k int, v text, d date);"
                     "TRUNCATE env_s1.only_env, public.only_env;"
                     "INSERT INTO env_s1.only_env VALUES (1, 's1', '2024-03-05'), (2, 's1 too', NULL);"
                     "INSERT INTO public.only_env VALUES (9, 'decoy', NULL);")),
                 qPrintable(m_pg->error()));
        const QByteArray before = qgetenv("PGOPTIONS");
        const bool had = qEnvironmentVariableIsSet("PGOPTIONS");
        qputenv("PGOPTIONS", options.toUtf8());
        const auto reset = qScopeGuard([&] {
            if (had)
                qputenv("PGOPTIONS", before);
            else
                qunsetenv("PGOPTIONS");
        });
        const QString sql = QStringLiteral("select k, v, current_setting('search_path') as p from only_env order by k");
        const QString psql = psql_as(DbServer::USER, sql);
        QCOMPARE(psql, QStringLiteral("1|s1|env_s1,public\n2|s1 too|env_s1,public"));
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2}) {
            try {
                auto src = source(kind);
                QCOMPARE(as_psql(src->query(sql).df), psql);
                QCOMPARE(as_psql(src->query_rows(sql).df), psql);
                QCOMPARE(as_psql(src->query_rows(sql, 1).df), psql.section(QLatin1Char('\n'), 0, 0));
                QCOMPARE(src->query(QStringLiteral("select d from only_env where k = 1")).df.cell_text(0, 0),
                         QStringLiteral("2024-03-05"));
            } catch (const VMRError &e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(to_string(kind), e.message())));
            }
        }
    }

    // psqlODBC registered under another file name, as Driver64= only, or with a ConnSettings
    // of its own, reaching a login whose path puts a writing pg_type and "=" before the
    // catalog's: the driver's own statements at connect find the catalog's, nothing is written,
    // and the read is PostgreSQL's, as psql gives it.
    void psqlodbc_by_any_name_writes_nothing_data()
    {
        QTest::addColumn<VMRConn>("kind");
        QTest::newRow("a link of another name") << VMRConn::TRINO;
        QTest::newRow("Driver64 only") << VMRConn::DREMIO;
        QTest::newRow("a driver's ConnSettings") << VMRConn::HANA;
    }
    void psqlodbc_by_any_name_writes_nothing()
    {
        QFETCH(VMRConn, kind);
        hostile_path_fixture();
        const QString before = written();
        try {
            auto src = source(kind, QStringLiteral("eq_login"));
            const QString plain = QStringLiteral("select 1 as one, current_setting('search_path') as p");
            QCOMPARE(as_psql(src->query(plain).df), psql_as(QStringLiteral("eq_login"), plain));
            QCOMPARE(as_psql(src->query_rows(plain).df), psql_as(QStringLiteral("eq_login"), plain));
            const QString sql = QStringLiteral("select typname from pg_type where typname = 'int4'");
            try {
                src->query(sql);
                QFAIL("a call of the writing hs1.= was read");
            } catch (const VMRError &e) {
                QVERIFY2(e.message().startsWith(velmora::worker::CALLS_A_WRITER), qPrintable(e.message()));
            }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
        QCOMPARE(written(), before);
    }

    // The check reads the text as the session's server reads it, whatever a role, a database,
    // PGOPTIONS or a driver's ConnSettings sets (standard_conforming_strings off: a backslash
    // then escapes in every plain string), for a plain login and a superuser, on each road:
    // a writing function, a domain whose check writes (as a cast runs it, and as the parse
    // reads a literal of a composite of it, behind a string or a comment that only the server's
    // reading ends), the texts that broke out of the old check's wrapper (a carriage return
    // ending a comment, a euro sign before a dollar tag) to write or run a program, and texts
    // that end inside a comment or a string are refused; plain reads are what psql reads, by
    // every read (a load, a preview, both row by row). Nothing is written, no file made, and
    // nothing of the texts reaches the server's log.
    void string_settings_keep_the_check_data()
    {
        QTest::addColumn<QString>("setup"); // %R% is each login
        QTest::addColumn<QString>("undo");
        QTest::addColumn<QString>("options"); // PGOPTIONS
        QTest::addColumn<QString>("encoding"); // PGCLIENTENCODING
        QTest::addColumn<QString>("standard"); // what psql's session says of standard_conforming_strings
        QTest::newRow("none") << "" << "" << "" << "" << "on";
        QTest::newRow("the role's") << "ALTER ROLE %R% SET standard_conforming_strings = off"
                                    << "ALTER ROLE %R% RESET ALL" << "" << "" << "off";
        QTest::newRow("the role's in this database")
            << "ALTER ROLE %R% IN DATABASE testdb SET standard_conforming_strings = off"
            << "ALTER ROLE %R% IN DATABASE testdb RESET ALL" << "" << "" << "off";
        QTest::newRow("the database's") << "ALTER DATABASE testdb SET standard_conforming_strings = off"
                                        << "ALTER DATABASE testdb RESET standard_conforming_strings" << "" << "" << "off";
        QTest::newRow("PGOPTIONS") << "" << "" << "-c standard_conforming_strings=off" << "" << "off";
        QTest::newRow("PGOPTIONS, backslash quotes taken, unwarned")
            << "" << "" << "-c standard_conforming_strings=off -c backslash_quote=on -c escape_string_warning=off" << ""
            << "off";
        QTest::newRow("the role's, and a client encoding of its own")
            << "ALTER ROLE %R% SET standard_conforming_strings = off; ALTER ROLE %R% SET client_encoding = 'SJIS'"
            << "ALTER ROLE %R% RESET ALL" << "" << "" << "off";
        QTest::newRow("PGOPTIONS and PGCLIENTENCODING")
            << "" << "" << "-c standard_conforming_strings=off -c client_encoding=SJIS" << "SJIS" << "off";
        // The check makes nothing of its own in the database: it needs no TEMPORARY.
        QTest::newRow("the role's, without TEMPORARY")
            << "ALTER ROLE %R% SET standard_conforming_strings = off; REVOKE TEMPORARY ON DATABASE testdb FROM PUBLIC"
            << "ALTER ROLE %R% RESET ALL; GRANT TEMPORARY ON DATABASE testdb TO PUBLIC" << "" << "" << "off";
    }
    void string_settings_keep_the_check()
    {
        QFETCH(QString, setup);
        QFETCH(QString, undo);
        QFETCH(QString, options);
        QFETCH(QString, encoding);
        QFETCH(QString, standard);
        writer_fixture();
        const QStringList logins{QStringLiteral("scs_login"), QStringLiteral("scs_super")};
        const auto sql_of = [&](const QString &s) {
            QStringList each;
            for (const QString &login : logins)
                each << QString(s).replace(QStringLiteral("%R%"), login);
            // A setting of the database's is set once.
            return s.contains(QLatin1String("%R%")) ? each.join(QLatin1Char(';')) : s;
        };
        QVERIFY2(setup.isEmpty() || m_pg->admin_sql(sql_of(setup)), qPrintable(m_pg->error()));
        const auto back = qScopeGuard([&] {
            if (!undo.isEmpty())
                m_pg->admin_sql(sql_of(undo));
        });
        const auto env = [](const char *name, const QString &value) {
            const bool had = qEnvironmentVariableIsSet(name);
            const QByteArray before = qgetenv(name);
            if (!value.isEmpty())
                qputenv(name, value.toUtf8());
            return qScopeGuard([=] {
                if (had)
                    qputenv(name, before);
                else
                    qunsetenv(name);
            });
        };
        const auto with_options = env("PGOPTIONS", options);
        const auto with_encoding = env("PGCLIENTENCODING", encoding);
        const bool off = standard == QLatin1String("off");
        // Refused, each by one read (the check is the same for all four), taking turns.
        const QStringList writers = writer_texts();
        // Refused by the server as it parses them (a login that may not keep its log quiet
        // leaves the server's error there, as the README says).
        const QStringList unended = parse_refused_texts();
        // Read as psql reads them, by every read.
        QStringList plain{QStringLiteral("select 'a\\\\b' as t, E'c\\\\d' as e, length('x\\ty') as n"),
                          QStringLiteral("select 'é日' as t, 2 as n"),
                          // A domain's name in a string or a comment is no name the parse resolves.
                          QStringLiteral("select 1 as n, 'w_dom' as t, $$w_comp$$ as c -- w_comp"),
                          // What the server reads as a comment writes nothing: nested comments, a
                          // form feed and a vertical tab, which end no line comment.
                          QStringLiteral("select 1 as n /* a /* b */ ; select public.writes(); -- */"),
                          QStringLiteral("select 1 as n --\f; select public.writes()"),
                          QStringLiteral("select 1 as n --\v; select public.writes()"),
                          QStringLiteral("select 1 as n -- the end")};
        // One statement only where a backslash escapes in every string.
        if (off)
            plain << QStringLiteral("select 'a\\'; b' as t") << QStringLiteral("select 'c\\';' as t -- ;");
        QStringList psql;
        for (const QString &sql : plain) {
            psql << psql_as(QStringLiteral("scs_login"), sql);
            QVERIFY2(!psql.last().startsWith(QLatin1String("psql failed")), qPrintable(sql + QStringLiteral(": ") + psql.last()));
        }
        for (const QString &login : logins) {
            QCOMPARE(psql_as(login, QStringLiteral("show standard_conforming_strings")), standard);
            const bool superuser = login == QLatin1String("scs_super");
            // The driver's ConnSettings (standard_conforming_strings off) on one road of its own.
            QList<VMRConn> roads{VMRConn::POSTGRESQL, VMRConn::DB2};
            if (options.isEmpty() && setup.isEmpty())
                roads << VMRConn::TERADATA;
            for (const VMRConn kind : roads) {
                const QString road = QStringLiteral("%1 as %2").arg(to_string(kind), login);
                std::unique_ptr<RelationalSource> src;
                try {
                    src = source(kind, login);
                } catch (const VMRError &e) {
                    QFAIL(qPrintable(road + QStringLiteral(": ") + e.message()));
                }
                const std::int64_t before = written_rows();
                const auto read = [&](const QString &sql, int how) {
                    // A load, a preview (its first rows), and both row by row.
                    return how == 0 ? src->query(sql).df : how == 1 ? src->query(sql, 10).df : how == 2 ? src->query_rows(sql).df
                                                                                                  : src->query_rows(sql, 10).df;
                };
                // Nothing of a text in the server's log: what the check refuses leaves nothing; a
                // text the server refuses as it parses it leaves nothing for a login that may keep
                // the log quiet, and for another only the server's error and statement.
                const auto logged = [&](qint64 at, const QString &text, const QString &why) {
                    const QByteArray added = log_since(at);
                    const bool by_parse = why.contains(QLatin1String("the database does not read it as one query")) ||
                                          why.startsWith(QLatin1String("The query failed: ERROR:"));
                    const bool fine = added.isEmpty() || (!superuser && by_parse && !added.contains("WARNING") &&
                                                          !added.contains("QUERY:") && !added.contains("CONTEXT:") &&
                                                          !added.contains("LOG:"));
                    return fine ? QString()
                                : QStringLiteral("%1, %2 (%3) logged: %4").arg(road, text, why, QString::fromUtf8(added.left(2000)));
                };
                const auto refused = [&](const QStringList &texts, bool callers) {
                    for (int i = 0; i < texts.size(); ++i) {
                        const qint64 at = log_size();
                        try {
                            const DataFrame df = read(texts[i], i % 4);
                            QFAIL(qPrintable(QStringLiteral("%1, read %2: %3").arg(road, texts[i], as_psql(df))));
                        } catch (const VMRError &e) {
                            // The plain callers name what they call; the rest may fail their
                            // parse under another reading: what matters is that none runs.
                            if (callers && i < 4)
                                QVERIFY2(e.message().startsWith(velmora::worker::CALLS_A_WRITER),
                                         qPrintable(road + QStringLiteral(": ") + e.message()));
                            const QString log = logged(at, texts[i], e.message());
                            QVERIFY2(log.isEmpty(), qPrintable(log));
                        }
                    }
                };
                refused(writers, true);
                refused(unended, false);
                if (QTest::currentTestFailed())
                    return;
                const qint64 at = log_size();
                for (int p = 0; p < plain.size(); ++p)
                    for (int how = 0; how < 4; ++how) {
                        try {
                            QCOMPARE(as_psql(read(plain[p], how)), psql[p]);
                        } catch (const VMRError &e) {
                            QFAIL(qPrintable(QStringLiteral("%1, %2: %3").arg(road, plain[p], e.message())));
                        }
                    }
                const QByteArray added = log_since(at);
                QVERIFY2(added.isEmpty(), qPrintable(road + QStringLiteral(": ") + QString::fromUtf8(added.left(2000))));
                const std::int64_t wrote = written_rows() - before;
                QVERIFY2(wrote == 0 && made_files().isEmpty(),
                         qPrintable(QStringLiteral("%1: %2 rows written, files made: %3").arg(road).arg(wrote).arg(made_files().join(' '))));
            }
        }
    }

    // The check's one Parse of the text is all it sends of it: read through libpq's road alone,
    // without the reading of the text that comes before it on the roads of the worker, the
    // texts that broke out of the old check's wrapper (PL/pgSQL's EXECUTE of a PREPARE holding
    // the text) write nothing and run no program, as a plain login or a superuser, with
    // standard_conforming_strings on or off; nothing of them reaches a superuser's server log.
    void the_check_runs_nothing_of_the_text_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("options"); // PGOPTIONS
        for (const char *login : {"scs_login", "scs_super"})
            for (const char *options : {"", "-c standard_conforming_strings=off"})
                QTest::addRow("%s%s", login, *options ? ", strings not standard" : "") << login << options;
    }
    void the_check_runs_nothing_of_the_text()
    {
        QFETCH(QString, login);
        QFETCH(QString, options);
        writer_fixture();
        const QByteArray had = qgetenv("PGOPTIONS");
        const bool was_set = qEnvironmentVariableIsSet("PGOPTIONS");
        if (!options.isEmpty())
            qputenv("PGOPTIONS", options.toUtf8());
        const auto reset = qScopeGuard([&] {
            if (was_set)
                qputenv("PGOPTIONS", had);
            else
                qunsetenv("PGOPTIONS");
        });
        velmora::worker::PgCopy::Params p;
        p.host = QStringLiteral("127.0.0.1");
        p.port = m_pg->port();
        p.database = DbServer::DATABASE;
        p.user = login;
        p.password = DbServer::PASSWORD;
        p.read_only = true;
        std::unique_ptr<velmora::worker::PgCopy> pg;
        try {
            pg = std::make_unique<velmora::worker::PgCopy>(p);
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
        const std::int64_t before = written_rows();
        const qint64 log_at = log_size();
        const QStringList texts = writer_texts() + parse_refused_texts();
        for (const QString &text : texts)
            for (const bool preview : {false, true}) {
                try {
                    const auto rows = pg->read(text, preview ? std::optional<std::int64_t>(10) : std::nullopt);
                    QFAIL(qPrintable(QStringLiteral("read %1: %2").arg(text, as_psql(rows.df))));
                } catch (const VMRError &) {
                }
            }
        // The session reads on after every refusal.
        try {
            QCOMPARE(pg->read(QStringLiteral("select 1 as n"), std::nullopt).df.num_rows(), 1);
        } catch (const VMRError &e) {
            QFAIL(qPrintable(QStringLiteral("after the refusals: ") + e.message()));
        }
        const std::int64_t wrote = written_rows() - before;
        QVERIFY2(wrote == 0 && made_files().isEmpty(),
                 qPrintable(QStringLiteral("%1 rows written, files made: %2").arg(wrote).arg(made_files().join(' '))));
        if (login == QLatin1String("scs_super")) {
            const QByteArray added = log_since(log_at);
            QVERIFY2(!added.contains("ERROR") && !added.contains("STATEMENT") && !added.contains("writes") &&
                         !added.contains("program"),
                     added.left(3000).constData());
        }
    }

    // A zoned column written where the database's date-times hold no zone (SQLite) goes as its
    // UTC times, and the write says so, naming the column; a naive one says nothing.
    void zoned_times_written_without_a_zone_say_so()
    {
        {
            QFile db(m_home.filePath(QStringLiteral("zones.db")));
            QVERIFY(db.open(QIODevice::WriteOnly));
        }
        const auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", "zones.db"}});
        RelationalSource src(*conf, *m_paths);
        std::int64_t at = 0;
        QVERIFY(parse_datetime_ns("2024-10-27 00:30:00", &at));
        const DataFrame df = DataFrame::from_columns({"zoned", "naive"}, {Column::from_datetime({at}, QStringLiteral("Europe/Paris")),
                                                                         Column::from_datetime({at})});
        const QStringList said = src.write(df, QStringLiteral("times"));
        QVERIFY2(said.size() == 1 && said[0].contains(QLatin1String("'zoned'")) && said[0].contains(QLatin1String("Europe/Paris")),
                 qPrintable(said.join(' ')));
        QCOMPARE(src.query_rows(QStringLiteral("select zoned from times")).df.cell_text(0, 0), QStringLiteral("2024-10-27 00:30:00"));
    }

    // A text the check refuses, or the server refuses for the query's own reason, leaves
    // nothing of itself in the server's log (a secret in a literal, a word of it, an ERROR
    // with its STATEMENT), for a superuser and for a login granted SET on what the server logs,
    // on both roads; for a login that may not change what the server logs, what the check
    // refuses leaves nothing either, and what the server's own parse refuses leaves only the
    // server's error and statement (as the README says); a plain read still reads.
    void refused_reads_leave_nothing_in_the_server_log()
    {
        writer_fixture();
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "DO $$ begin if not exists (select from pg_roles where rolname = 'quiet_login') then "
                     "CREATE ROLE quiet_login LOGIN NOSUPERUSER PASSWORD '%1'; "
                     "CREATE ROLE quiet_granted LOGIN NOSUPERUSER PASSWORD '%1'; end if; end $$;"
                     "GRANT SELECT ON regions TO quiet_login, quiet_granted;"
                     "GRANT SET ON PARAMETER log_min_messages, log_min_error_statement TO quiet_granted;")
                                     .arg(DbServer::PASSWORD)),
                 qPrintable(m_pg->error()));
        const char *const refused[] = {
            "show search_path -- logmark hunter2",
            "select 'hunter2' as logmark; select 2",
            "select 1 as logmark, 'hunter2' as p into made_table",
            "with w as (insert into written values (1) returning n) select n as logmark, 'hunter2' from w",
            "select 'hunter2' as logmark from no_such_table",
            "selec 'hunter2' as logmark",
            "select public.writes() as logmark, 'hunter2' as p",
            "copy (select 'hunter2' as logmark) to stdout",
            "select 1 as logmark, '\\x hunter2' as p, 2::w_dom as d",
        };
        const QString plain = QStringLiteral("select id, 'hunter2' as logmark from regions order by id");
        QStringList unexpected;
        for (const QString &login : {DbServer::USER, QStringLiteral("quiet_granted"), QStringLiteral("quiet_login")})
            for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2}) {
                try {
                    auto src = source(kind, login);
                    for (const char *sql : refused)
                        for (const bool bulk : {true, false}) {
                            const qint64 at = log_size();
                            QString why;
                            try {
                                bulk ? src->query(QString::fromLatin1(sql), 10) : src->query_rows(QString::fromLatin1(sql));
                                unexpected << QStringLiteral("%1 read: %2").arg(login, QString::fromLatin1(sql));
                            } catch (const VMRError &e) {
                                why = e.message();
                            }
                            const QByteArray added = log_since(at);
                            const bool by_parse = why.contains(QLatin1String("the database does not read it as one query")) ||
                                                  why.startsWith(QLatin1String("The query failed: ERROR:"));
                            if (!added.isEmpty() &&
                                !(login == QLatin1String("quiet_login") && by_parse && !added.contains("WARNING") &&
                                  !added.contains("QUERY:") && !added.contains("CONTEXT:") && !added.contains("LOG:")))
                                unexpected << QStringLiteral("%1, %2 (%3) logged: %4")
                                                  .arg(login, QString::fromLatin1(sql), why, QString::fromUtf8(added.left(1000)));
                        }
                    const qint64 at = log_size();
                    QCOMPARE(src->query(plain).df.num_rows(), 3);
                    QCOMPARE(log_since(at), QByteArray());
                } catch (const VMRError &e) {
                    QFAIL(qPrintable(QStringLiteral("%1, %2: %3").arg(login, to_string(kind), e.message())));
                }
            }
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
    }

    // A timestamptz reads as the instant its text names, in a column of UTC instants, under
    // any session zone: the two instants of a fold (Paris's 02:30 twice) stay two, at 0, 1, 2
    // and many rows, on every road that reaches PostgreSQL, whole and by rows. A column that
    // also holds a value no datetime64[ns] holds is the server's texts, each with its offset,
    // and says so. Written back, it is a timestamptz of the same instants.
    void zoned_times_read_as_their_instants_data()
    {
        QTest::addColumn<QString>("zone"); // PGTZ
        QTest::addColumn<int>("rows");
        for (const char *zone : {"UTC", "Europe/Paris", "Asia/Kolkata"})
            for (const int rows : {0, 1, 2, 7, 5000})
                QTest::addRow("%s, %d rows", zone, rows) << QString::fromLatin1(zone) << rows;
    }
    void zoned_times_read_as_their_instants()
    {
        QFETCH(QString, zone);
        QFETCH(int, rows);
        static int made = 0;
        const QString table = QStringLiteral("zoned_%1").arg(++made);
        // The fold and the gap of 2024 in Paris, microseconds, a missing value, a time whose
        // offset in the zones' local mean time has seconds (+00:09:21); past seven rows, a
        // minute apart across the fold.
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "CREATE TABLE %1 (k int, t timestamptz); INSERT INTO %1 SELECT k, t FROM (VALUES "
                     "(1, '2024-10-27 00:30+00'::timestamptz), (2, '2024-10-27 01:30+00'), (3, '2024-03-31 00:30+00'), "
                     "(4, NULL), (5, '2024-03-31 01:30:00.000001+00'), (6, '2000-02-29 23:59:59.999999-03:30'), "
                     "(7, '1900-01-01 00:00+00')) v (k, t) WHERE k <= %2;"
                     "INSERT INTO %1 SELECT k, '2024-10-26 22:00+00'::timestamptz + (k - 8) * interval '1 minute' "
                     "FROM generate_series(8, %2) k;")
                                     .arg(table)
                                     .arg(rows)),
                 qPrintable(m_pg->error()));
        QString instants;
        QVERIFY2(m_pg->admin_sql(QStringLiteral("SELECT coalesce(string_agg(coalesce((extract(epoch from t) * 1000000)::bigint::text, "
                                                "'-'), ' ' ORDER BY k), '') FROM %1")
                                     .arg(table),
                                 &instants),
                 qPrintable(m_pg->error()));
        const QStringList want = instants.trimmed().isEmpty() ? QStringList() : instants.trimmed().split(QLatin1Char(' '));
        QCOMPARE(want.size(), rows);
        const bool had = qEnvironmentVariableIsSet("PGTZ");
        const QByteArray before = qgetenv("PGTZ");
        qputenv("PGTZ", zone.toUtf8());
        const auto reset = qScopeGuard([&] {
            if (had)
                qputenv("PGTZ", before);
            else
                qunsetenv("PGTZ");
        });
        const QString sql = QStringLiteral("select t from %1 order by k").arg(table);
        const auto same_instants = [&](const DataFrame &df, int n, const QString &road) {
            QVERIFY2(df.num_rows() == n, qPrintable(road));
            QCOMPARE(df.dtypes(), QStringList{"datetime64[ns, UTC]"});
            for (int r = 0; r < n; ++r) {
                const QString got = df.column(0).is_na(r) ? QStringLiteral("-")
                                                          : QString::number(df.column(0).value<std::int64_t>(r) / 1000);
                QVERIFY2(got == want[r], qPrintable(QStringLiteral("%1, row %2: %3, not %4").arg(road).arg(r).arg(got, want[r])));
            }
        };
        DataFrame read;
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2, VMRConn::REDSHIFT}) {
            try {
                auto src = source(kind);
                QCOMPARE(src->query(QStringLiteral("select current_setting('TimeZone') as z")).df.cell_text(0, 0), zone);
                const QString road = to_string(kind);
                const RelationalSource::QueryResult whole = src->query(sql);
                QVERIFY2(whole.warnings.isEmpty(), qPrintable(whole.warnings.join(' ')));
                same_instants(whole.df, rows, road);
                same_instants(src->query(sql, 3).df, std::min(rows, 3), road + QStringLiteral(", its first rows"));
                same_instants(src->query_rows(sql).df, rows, road + QStringLiteral(", by rows"));
                same_instants(src->query_rows(sql, 3).df, std::min(rows, 3), road + QStringLiteral(", its first rows by rows"));
                if (kind == VMRConn::POSTGRESQL)
                    read = whole.df;
            } catch (const VMRError &e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(to_string(kind), e.message())));
            }
            if (QTest::currentTestFailed())
                return;
        }
        // Written back through COPY and through inserts (the road of the servers without it).
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::REDSHIFT}) {
            const QString back = table + (kind == VMRConn::POSTGRESQL ? QStringLiteral("_copied") : QStringLiteral("_inserted"));
            try {
                const DataFrame keyed = DataFrame::from_columns({"k", "t"}, {[&] {
                                                                    ColumnBuilder b(DType::INT64);
                                                                    for (int r = 1; r <= rows; ++r)
                                                                        b.append_int(r);
                                                                    return b.finish();
                                                                }(),
                                                                read.column(0)});
                auto src = source(kind);
                QVERIFY2(src->write(keyed, back).isEmpty(), qPrintable(to_string(kind)));
            } catch (const VMRError &e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(to_string(kind), e.message())));
            }
            QString same;
            QVERIFY2(m_pg->admin_sql(QStringLiteral("SELECT format_type(a.atttypid, -1) || ' ' || (SELECT count(*) FROM %1 o "
                                                    "JOIN %2 b ON b.k = o.k AND b.t IS NOT DISTINCT FROM o.t) FROM pg_attribute a "
                                                    "WHERE a.attrelid = '%2'::regclass AND a.attname = 't'")
                                         .arg(table, back),
                                     &same),
                     qPrintable(m_pg->error()));
            QCOMPARE(same.trimmed(), QStringLiteral("timestamp with time zone %1").arg(rows));
        }
        // A value past what datetime64[ns] holds: every text says its offset, the column says why.
        if (rows == 7) {
            QVERIFY(m_pg->admin_sql(QStringLiteral("INSERT INTO %1 VALUES (100, '3000-01-01 00:00+00')").arg(table)));
            try {
                const auto far = source()->query(sql);
                QCOMPARE(far.df.dtypes(), QStringList{"object"});
                QVERIFY2(far.warnings.size() == 1 && far.warnings[0].contains(QLatin1String("'t'")), qPrintable(far.warnings.join(' ')));
                const QRegularExpression offset(QStringLiteral("[+-][0-9]{2}(:[0-9]{2})?$"));
                for (int r = 0; r < far.df.num_rows(); ++r)
                    if (!far.df.column(0).is_na(r))
                        QVERIFY2(offset.match(far.df.cell_text(r, 0)).hasMatch(), qPrintable(far.df.cell_text(r, 0)));
                QCOMPARE(far.df.cell_text(0, 0), QStringLiteral("2024-10-27 00:30:00+00"));
            } catch (const VMRError &e) {
                QFAIL(qPrintable(e.message()));
            }
        }
    }

    // A time and a timetz, which no type of a worksheet holds, are the server's texts at its
    // precision (the offset with a timetz's) on every road that reaches PostgreSQL, whole and
    // by rows, and each column holding one says so; a column of none says nothing. Written
    // back, the texts are the server's again.
    void times_of_day_are_the_server_s_text_and_told()
    {
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "CREATE TABLE days_times (k int, t time(6), tz timetz(6), none time);"
                     "INSERT INTO days_times VALUES (1, '14:07:09.999999', '14:07:09.5+05:30', NULL), (2, NULL, NULL, NULL), "
                     "(3, '00:00:00', '23:59:59.999999-03:30', NULL), (4, '24:00:00', '00:00:00+00', NULL);")),
                 qPrintable(m_pg->error()));
        const auto drop = qScopeGuard([&] {
            m_pg->admin_sql(QStringLiteral("DROP TABLE IF EXISTS days_times, days_times_copied, days_times_inserted"));
        });
        const auto texts = [&](const QString &table) {
            QString out;
            m_pg->admin_sql(QStringLiteral("SELECT string_agg(coalesce(t::text, '-') || '|' || coalesce(tz::text, '-'), ' ' "
                                           "ORDER BY k) FROM %1").arg(table),
                            &out);
            return out.trimmed();
        };
        const QString want = texts(QStringLiteral("days_times"));
        QCOMPARE(want, QStringLiteral("14:07:09.999999|14:07:09.5+05:30 -|- 00:00:00|23:59:59.999999-03:30 24:00:00|00:00:00+00"));
        const QStringList told{QStringLiteral("Column 't' holds times, which a worksheet has no type for: the column is kept "
                                              "as the database's text"),
                               QStringLiteral("Column 'tz' holds times, which a worksheet has no type for: the column is kept "
                                              "as the database's text")};
        const QString sql = QStringLiteral("select k, t, tz, none from days_times order by k");
        DataFrame read;
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2, VMRConn::REDSHIFT}) {
            try {
                auto src = source(kind);
                for (const bool bulk : {true, false}) {
                    const QString road = to_string(kind) + (bulk ? QStringLiteral(", whole") : QStringLiteral(", by rows"));
                    const RelationalSource::QueryResult got = bulk ? src->query(sql) : src->query_rows(sql);
                    QVERIFY2(got.df.dtypes() == (QStringList{"int64", "object", "object", "object"}), qPrintable(road));
                    QStringList cells;
                    for (int r = 0; r < got.df.num_rows(); ++r)
                        cells << (got.df.column(1).is_na(r) ? QStringLiteral("-") : got.df.cell_text(r, 1)) + QLatin1Char('|') +
                                     (got.df.column(2).is_na(r) ? QStringLiteral("-") : got.df.cell_text(r, 2));
                    QVERIFY2(cells.join(QLatin1Char(' ')) == want, qPrintable(road + QStringLiteral(": ") + cells.join(' ')));
                    QVERIFY2(got.warnings == told, qPrintable(road + QStringLiteral(": ") + got.warnings.join('\n')));
                    // A read of no rows has no value to tell of.
                    const auto none = bulk ? src->query(sql, 0) : src->query_rows(sql, 0);
                    QVERIFY2(none.warnings.isEmpty(), qPrintable(road + QStringLiteral(": ") + none.warnings.join('\n')));
                    if (kind == VMRConn::POSTGRESQL && bulk)
                        read = got.df;
                }
            } catch (const VMRError &e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(to_string(kind), e.message())));
            }
        }
        for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::REDSHIFT}) {
            const QString back = kind == VMRConn::POSTGRESQL ? QStringLiteral("days_times_copied") : QStringLiteral("days_times_inserted");
            try {
                QVERIFY2(source(kind)->write(read, back).isEmpty(), qPrintable(to_string(kind)));
            } catch (const VMRError &e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(to_string(kind), e.message())));
            }
            QCOMPARE(texts(back), want);
        }
    }

    // What a query calls is what the server resolves for it: under a path holding a writing
    // "=" of names and a writing lower(), for a login that may keep the check out of the
    // server's log (so the server shows its parse), the text's own comparisons and calls of the
    // catalog's are read as psql reads them, on both roads, and those that resolve to the
    // writing ones are refused by name. A login that may not has every name of its text
    // checked: it reads as psql or is refused naming one of the path's writers, and the
    // writing ones are refused as before. Nothing is written.
    void calls_are_what_the_server_resolves_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("refused"); // empty: read as psql reads it
        for (const char *sql : {"select r.region, s.amount from regions r join sales_by s on r.region = s.region order by 1, 2",
                                "select region, amount from regions join sales_by using (region) order by 1, 2",
                                "select id from regions where region = 'North' order by id",
                                "select 'password=hunter2' as p",
                                "select pg_catalog.lower(region) as l from regions order by 1",
                                "select id from regions where region OPERATOR(pg_catalog.=) 'North' order by id",
                                "select id from regions where region in ('North', 'South') order by id",
                                "select id, case when region between 'M' and 'P' then 1 else 0 end as b from regions order by id",
                                "select region from regions group by region having count(*) = 1 order by 1"})
            QTest::addRow("%s", sql) << QString::fromLatin1(sql) << QString();
        QTest::newRow("lower() on the path") << "select lower(region) as l from regions" << "hs1.lower(text)";
        QTest::newRow("= of names") << "select count(*) as n from pg_catalog.pg_class where relname = 'regions'"
                                    << "hs1.name_eq(name,name)";
        QTest::newRow("= of a cast to name") << "select id from regions where region::name = 'North'::name"
                                             << "hs1.name_eq(name,name)";
        QTest::newRow("a view on the path") << "select typname from pg_type limit 1"
                                            << "public.writes() (through the view hs1.pg_type)";
        // A reader of relations given the view's name in a string reads what the view calls.
        QTest::newRow("a reader given a view") << "select table_to_xml('hs1.pg_type', true, false, '') as x"
                                               << "public.writes() (through the view hs1.pg_type)";
    }
    void calls_are_what_the_server_resolves()
    {
        QFETCH(QString, sql);
        QFETCH(QString, refused);
        hostile_path_fixture();
        const QString before = written();
        const QString psql = refused.isEmpty() ? psql_as(QStringLiteral("eq_login"), sql) : QString();
        QVERIFY2(!psql.startsWith(QLatin1String("psql failed")), qPrintable(psql));
        for (const QString &login : {QStringLiteral("eq_login"), QStringLiteral("eq_names")})
            for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2}) {
                std::unique_ptr<RelationalSource> src;
                try {
                    src = source(kind, login);
                } catch (const VMRError &e) {
                    QFAIL(qPrintable(e.message()));
                }
                const bool asked = login == QLatin1String("eq_login");
                for (const bool bulk : {true, false}) {
                    try {
                        const DataFrame df = bulk ? src->query(sql).df : src->query_rows(sql).df;
                        QVERIFY2(refused.isEmpty(), qPrintable(login + QStringLiteral(" read: ") + as_psql(df)));
                        QCOMPARE(as_psql(df), psql);
                    } catch (const VMRError &e) {
                        if (!refused.isEmpty())
                            QVERIFY2(e.message().startsWith(velmora::worker::CALLS_A_WRITER + refused), qPrintable(e.message()));
                        else
                            QVERIFY2(!asked && e.message().startsWith(velmora::worker::CALLS_A_WRITER + QStringLiteral("hs1.")),
                                     qPrintable(login + QStringLiteral(": ") + e.message()));
                    }
                }
            }
        QCOMPARE(written(), before);
    }

    // The check makes nothing in the database (it used to keep the text's parse as a temporary
    // view): an event trigger on any command never fires and no TEMPORARY is needed, for a
    // plain login (every name checked) and a superuser (the server's parse asked); plain reads
    // are as psql reads them, the writing call refused.
    void nothing_the_check_sends_fires_a_trigger_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("undo");
        QTest::newRow("an event trigger on CREATE VIEW")
            << "CREATE EVENT TRIGGER velmora_test_ddl ON ddl_command_start WHEN TAG IN ('CREATE VIEW') "
               "EXECUTE FUNCTION public.writes_on_ddl()"
            << "DROP EVENT TRIGGER velmora_test_ddl";
        QTest::newRow("an event trigger on every command")
            << "CREATE EVENT TRIGGER velmora_test_all ON ddl_command_end EXECUTE FUNCTION public.writes_on_ddl()"
            << "DROP EVENT TRIGGER velmora_test_all";
        QTest::newRow("no TEMPORARY") << "REVOKE TEMPORARY ON DATABASE testdb FROM PUBLIC"
                                      << "GRANT TEMPORARY ON DATABASE testdb TO PUBLIC";
    }
    void nothing_the_check_sends_fires_a_trigger()
    {
        QFETCH(QString, setup);
        QFETCH(QString, undo);
        hostile_path_fixture();
        QVERIFY2(m_pg->admin_sql(QStringLiteral(
                     "CREATE OR REPLACE FUNCTION public.writes_on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
                     "$$ begin perform public.writes(); end $$;"
                     "DO $$ begin if not exists (select from pg_roles where rolname = 'plain_login') then "
                     "CREATE ROLE plain_login LOGIN NOSUPERUSER PASSWORD '%1'; end if; end $$;"
                     "GRANT SELECT ON regions TO plain_login;")
                                     .arg(DbServer::PASSWORD)),
                 qPrintable(m_pg->error()));
        QVERIFY2(m_pg->admin_sql(setup), qPrintable(m_pg->error()));
        const auto back = qScopeGuard([&] { m_pg->admin_sql(undo); });
        const QString before = written();
        const QString plain = QStringLiteral("select id, pg_catalog.upper(region) as r from regions where region = 'North'");
        for (const QString &login : {QStringLiteral("plain_login"), DbServer::USER})
            for (const VMRConn kind : {VMRConn::POSTGRESQL, VMRConn::DB2}) {
                try {
                    auto src = source(kind, login);
                    QCOMPARE(as_psql(src->query(plain).df), psql_as(login, plain));
                    QCOMPARE(as_psql(src->query_rows(plain).df), psql_as(login, plain));
                    try {
                        src->query(QStringLiteral("select public.writes() as w"));
                        QFAIL("a call of a writing function was read");
                    } catch (const VMRError &e) {
                        QVERIFY2(e.message().startsWith(velmora::worker::CALLS_A_WRITER + QStringLiteral("public.writes()")),
                                 qPrintable(e.message()));
                    }
                } catch (const VMRError &e) {
                    QFAIL(qPrintable(e.message()));
                }
            }
        QCOMPARE(written(), before);
    }

    // A server that takes the connection and never answers: the connect through psqlODBC and
    // MariaDB's ODBC driver ends with its reason once its time-out passes, as libpq's and
    // MariaDB's own do, so a read cancelled while it connects ends too.
    void a_connect_to_a_silent_server_ends()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        for (const VMRConn kind : {VMRConn::DB2, VMRConn::POSTGRESQL, VMRConn::MYSQL, VMRConn::MSSQL}) {
            const auto conf = ConnConfClassFactory::get_conn_conf_class(kind)->create(
                {{"host", "127.0.0.1"}, {"port", QString::number(silent.serverPort())}, {"database", DbServer::DATABASE},
                 {"username", DbServer::USER}, {"password", DbServer::PASSWORD}, {"connect_timeout", 1}});
            try {
                RelationalSource src(*conf, *m_paths);
                QFAIL("a silent server was connected to");
            } catch (const VMRError &e) {
                QVERIFY2(e.message().startsWith(QLatin1String("Could not connect")), qPrintable(e.message()));
            }
        }
    }

    void cleanupTestCase()
    {
        m_admin.reset();
        m_pg.reset();
    }
};

QTEST_GUILESS_MAIN(TstPgCopy)
#include "tst_pg_copy.moc"
