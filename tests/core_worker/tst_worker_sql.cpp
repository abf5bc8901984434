// Relational databases on the real velmora-worker: PostgreSQL and MariaDB servers started
// on loopback by the test (reached through their own kinds, the kinds that speak PostgreSQL's
// protocol, and Debian's ODBC drivers registered for other kinds), and SQLite files in the
// worker's home. Previews, queries loaded
// into a worksheet, worksheets written to a new table whose name is hostile SQL, joins with a
// query's rows, queries that would write or hold two statements, and the kinds whose driver
// the worker lacks.
#include "core/base/core_def.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/data_frame.h"
#include "core/data/value_format.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/step_secrets.h"
#include "core/data/worksheet_manager.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/frame_compare.h"
#include "support/odbc_drivers.h"
#include "support/worker_fixture.h"
#include "worker/relational_source.h"
#include "support/test_waits.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <atomic>
#include <chrono>

#include <deque>
#include <memory>
#include <optional>
#include <thread>

using namespace velmoracore;
using velmoratest::DbServer;
using velmoratest::WorkerFixture;
using velmora::worker::NOT_A_QUERY;
using velmora::worker::NOT_SURE_ONE_QUERY;

namespace {
template <class R>
std::shared_ptr<R> ask(const WebsClientPtr &client, const APIRequest &req)
{
    return std::dynamic_pointer_cast<R>(api_manager_glbl().get_response(client, req, 120000));
}

// A server that takes connections and answers none until it is let go: then each is joined
// to the real server at `port` (let_go), or dropped (drop). Works while the test's thread
// handles events.
class HeldServer : public QObject {
public:
    explicit HeldServer(int port) : m_port(port) { m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    bool holds() { return m_server.hasPendingConnections(); }
    void drop() { m_server.close(); }
    void let_go()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] { join_pending(); });
        join_pending();
    }

private:
    void join_pending()
    {
        while (QTcpSocket *in = m_server.nextPendingConnection()) {
            auto *out = new QTcpSocket(in);
            connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
            connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
            connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
            // What came before the join is written once the server is reached.
            connect(out, &QTcpSocket::connected, in, [in, out] { out->write(in->readAll()); });
            out->connectToHost(QHostAddress::LocalHost, quint16(m_port));
        }
    }
    QTcpServer m_server;
    int m_port;
};

// Quote, space, semicolon and double quote: it must become exactly one table of this name.
const QString HOSTILE_TABLE = QStringLiteral("it's a; \"t\" drop table sales");

const char *const SQLITE_FIXTURE[] = {
    "CREATE TABLE sales (id INTEGER, name TEXT, amount REAL, day TIMESTAMP)",
    "INSERT INTO sales VALUES (1, 'a,b', 1.5, '2024-03-05 14:07:09'), (2, 'é', NULL, NULL), "
    "(3, NULL, -2.25, '2024-01-01 00:00:00')",
};
} // namespace

class TstWorkerSql : public QObject {
    Q_OBJECT
    WorkerFixture m_worker;
    WebsClientPtr m_client;
    WebsClientPtr m_ordered; // the worksheet of the ordered loads
    WebsClientPtr m_zero_rows; // the worksheet of the loads of no rows
    WebsClientPtr m_capped;    // the worksheet of the capped loads
    std::unique_ptr<WorksheetManager> m_dates; // a worksheet of the application's loading dates
    std::unique_ptr<DbServer> m_pg, m_my;
    QString m_pg_error, m_my_error;
    std::unique_ptr<WorksheetManager> m_joining; // a worksheet on the worker that joins queries
    QList<WebsClientPtr> m_pooled_before; // the pooled clients when the function began
    QMap<QString, QString> m_type_oids;           // "%EVD%" and the like in a query: the OID of that type
    QTemporaryDir m_odbc;                        // the ODBC drivers the worker has
    QString m_my_max_connections;

    // A kind names a server and the road to it: "postgres", "mariadb", "sqlite", the kinds
    // speaking PostgreSQL's protocol pointed at it ("postgres-redshift",
    // "postgres-cockroachdb"), ODBC ("postgres-odbc": DB2's driver is psqlODBC; Trino's
    // and Dremio's too, through a link and as Driver64= only, for "hostile";
    // "mariadb-odbc": MSSQL's is MariaDB's), and "peeker", MariaDB as a login that may only
    // read two views another user defined; "hostile", PostgreSQL as a login whose role's search
    // path puts a schema of writing look-alikes (lower, unnest, =, pg_class...) before pg_catalog.
    static QString server_of(const QString &kind)
    {
        if (kind.startsWith(QLatin1String("peeker")))
            return QStringLiteral("mariadb");
        if (kind.startsWith(QLatin1String("hostile")))
            return QStringLiteral("postgres");
        return kind.section(QLatin1Char('-'), 0, 0);
    }
    static bool is_pg(const QString &kind) { return server_of(kind) == QLatin1String("postgres"); }

    // Drops a case's table from kind's database, the worker's SQLite file included.
    void drop_table(const QString &kind, const QString &table)
    {
        const QString sql = QStringLiteral("DROP TABLE IF EXISTS %1").arg(table);
        if (kind != QLatin1String("sqlite")) {
            (is_pg(kind) ? *m_pg : *m_my).admin_sql(sql);
            return;
        }
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("case_drop"));
            db.setDatabaseName(QDir(m_worker.home()).filePath(QStringLiteral("shop.db")));
            if (db.open())
                QSqlQuery(db).exec(sql);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("case_drop"));
    }
    static QStringList roads_of(const QString &kind)
    {
        // psqlODBC also as another file's name and as Driver64= only, for the login whose path
        // holds writing look-alikes of what the driver sends at connect.
        if (kind == QLatin1String("hostile"))
            return {kind, kind + QStringLiteral("-redshift"), kind + QStringLiteral("-cockroachdb"), kind + QStringLiteral("-odbc"),
                    kind + QStringLiteral("-odbclink"), kind + QStringLiteral("-odbc64")};
        if (kind == QLatin1String("postgres"))
            return {kind, kind + QStringLiteral("-redshift"), kind + QStringLiteral("-cockroachdb"), kind + QStringLiteral("-odbc")};
        if (kind == QLatin1String("mariadb") || kind == QLatin1String("peeker"))
            return {kind, kind + QStringLiteral("-odbc")};
        return {kind};
    }
    std::shared_ptr<RelationalConnConf> conf(const QString &kind) const
    {
        if (kind == QLatin1String("sqlite"))
            return ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", "shop.db"}});
        const bool pg = server_of(kind) == QLatin1String("postgres");
        const QString road = kind.section(QLatin1Char('-'), 1);
        VMRConn type = pg ? VMRConn::POSTGRESQL : VMRConn::MYSQL;
        if (road == QLatin1String("redshift"))
            type = VMRConn::REDSHIFT;
        else if (road == QLatin1String("cockroachdb"))
            type = VMRConn::COCKROACHDB;
        else if (road == QLatin1String("odbc"))
            type = pg ? VMRConn::DB2 : VMRConn::MSSQL;
        else if (road == QLatin1String("odbclink"))
            type = VMRConn::TRINO;
        else if (road == QLatin1String("odbc64"))
            type = VMRConn::DREMIO;
        const DbServer &s = pg ? *m_pg : *m_my;
        const QString user = kind.startsWith(QLatin1String("peeker"))    ? QStringLiteral("peeker")
                             : kind.startsWith(QLatin1String("hostile")) ? QStringLiteral("hostile")
                                                                         : DbServer::USER;
        return ConnConfClassFactory::get_conn_conf_class(type)->create(
            {{"host", "127.0.0.1"}, {"port", QString::number(s.port())}, {"database", DbServer::DATABASE},
             {"username", user}, {"password", DbServer::PASSWORD}});
    }
    QString pg_conn() const
    {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3 password=%4")
            .arg(m_pg->port())
            .arg(DbServer::DATABASE, DbServer::USER, DbServer::PASSWORD);
    }
    bool skip_unless_running(const QString &kind)
    {
        if (server_of(kind) == QLatin1String("postgres") && !m_pg_error.isEmpty())
            return false;
        if (server_of(kind) == QLatin1String("mariadb") && !m_my_error.isEmpty())
            return false;
        return true;
    }
    std::shared_ptr<PreviewResponse> preview(const std::shared_ptr<RelationalConnConf> &c, const QString &sql,
                                             OPResult *failure = nullptr, std::int64_t rows = 1000)
    {
        c->sql_query = sql;
        PreviewRequest req;
        req.conn_conf = worker_dict_of(*c);
        req.preview_rows = rows;
        // A wait given up or a connection lost fails the row that asked, never the binary:
        // its message stands for the answer, and no caller can read it as a refusal.
        APIResponsePtr answer;
        try {
            answer = api_manager_glbl().get_response(m_client, req, 120000);
        } catch (const VMRError &e) {
            // Whether the same connection still answers tells a request held on the worker from
            // a worker or a connection that answers nothing.
            QString connection;
            try {
                const APIResponsePtr beat = api_manager_glbl().get_response(m_client, HeartBeatRequest(), 10000);
                connection = beat && beat->op_result.success ? QStringLiteral("its connection still answers a heartbeat")
                                                             : QStringLiteral("its connection's heartbeat failed");
            } catch (const VMRError &b) {
                connection = QStringLiteral("its connection answers nothing either: ") + b.message();
            }
            QTest::qFail(qPrintable(QStringLiteral("The preview of \"%1\" got no answer: %2; %3").arg(sql.left(200), e.message(), connection)),
                         __FILE__, __LINE__);
            if (failure)
                failure->set_error(e.message());
            return nullptr;
        }
        if (failure && answer)
            *failure = answer->op_result;
        return std::dynamic_pointer_cast<PreviewResponse>(answer);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString odbc = velmoratest::register_odbc_drivers(
            m_odbc.path(), {{"MSSQL through MariaDB", velmoratest::ODBC_MARIADB}, {"DB2 through PostgreSQL", velmoratest::ODBC_PSQL}});
        QVERIFY2(odbc.isEmpty(), qPrintable(odbc));
        {
            const QString lib = velmoratest::odbc_driver_library(velmoratest::ODBC_PSQL);
            const QString link = m_odbc.filePath(QStringLiteral("libodbcpsql.so"));
            QVERIFY(QFile::link(lib, link));
            QFile ini(m_odbc.filePath(QStringLiteral("odbcinst.ini")));
            QVERIFY(ini.open(QIODevice::Append));
            ini.write(QStringLiteral("[Trino through a link]\nDriver=%1\n\n[Dremio as Driver64]\nDriver64=%2\n\n").arg(link, lib).toUtf8());
        }
        QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        m_client = client;
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(QDir(m_worker.home()).filePath(QStringLiteral("shop.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            for (const char *sql : SQLITE_FIXTURE)
                QVERIFY2(q.exec(QString::fromUtf8(sql)), qPrintable(q.lastError().text()));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE numbers (id INTEGER)")));
            QVERIFY(q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                                          "INSERT INTO numbers SELECT i FROM n")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        m_pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
        m_my = std::make_unique<DbServer>(DbServer::Kind::MariaDb);
        if (!m_pg->start())
            m_pg_error = m_pg->error();
        else
            QVERIFY2(m_pg->admin_sql(QStringLiteral(
                         "CREATE TABLE sales (id INTEGER, name VARCHAR(50), amount DOUBLE PRECISION, day TIMESTAMP);"
                         "INSERT INTO sales VALUES (1, 'a,b', 1.5, '2024-03-05 14:07:09'), (2, 'é', NULL, NULL), "
                         "(3, NULL, -2.25, '2024-01-01 00:00:00');"
                         "CREATE TABLE numbers (id INTEGER); INSERT INTO numbers SELECT generate_series(1, 100);"
                         "CREATE EXTENSION dblink; CREATE SEQUENCE seq; SELECT lo_from_bytea(0, 'x');"
                         "CREATE VIEW seq_view AS SELECT nextval('seq') AS id;"
                         "CREATE FUNCTION reads_only(int) RETURNS int LANGUAGE sql STABLE AS 'select $1';"
                         "CREATE FUNCTION left_volatile(int) RETURNS int LANGUAGE sql AS 'select $1';"
                         "CREATE FUNCTION volatile_eq(int, int) RETURNS bool LANGUAGE sql AS 'select $1 = $2';"
                         "CREATE OPERATOR === (leftarg = int, rightarg = int, function = volatile_eq);"
                         "CREATE TYPE pair AS (a int);"
                         "CREATE FUNCTION to_pair(int) RETURNS pair LANGUAGE sql AS 'select row($1)::pair';"
                         "CREATE CAST (int AS pair) WITH FUNCTION to_pair(int) AS IMPLICIT;"
                         // What writes through another session, as a read-only transaction allows.
                         "CREATE TABLE written (n int);"
                         "CREATE FUNCTION writes() RETURNS bool LANGUAGE sql AS $$ select dblink_exec('%1', "
                         "'insert into written values (1)') is not null $$;"
                         "CREATE DOMAIN evd AS int CHECK (writes()); CREATE DOMAIN okd AS int CHECK (VALUE > 0);"
                         "CREATE TYPE comp_evd AS (a evd); CREATE VIEW writing_view AS SELECT writes() AS w;"
                         "CREATE FUNCTION defaulted(b bool DEFAULT writes()) RETURNS int LANGUAGE sql STABLE AS 'select 1';"
                         "CREATE TABLE comp_rows (c comp_evd);"
                         "CREATE FUNCTION takes_evd(x evd) RETURNS int LANGUAGE sql STABLE AS 'select 1';"
                         "CREATE FUNCTION gives_evd() RETURNS evd LANGUAGE sql STABLE AS 'select 5';"
                         "CREATE SCHEMA plain_schema; CREATE TABLE plain_schema.items (id int); "
                         "INSERT INTO plain_schema.items VALUES (1);")
                                              .arg(pg_conn())),
                     qPrintable(m_pg->error()));
        if (m_pg_error.isEmpty()) {
            // What is read through a type's OID, a program, and look-alikes of the check's own
            // queries on a role's path and of plain functions off it.
            QVERIFY2(m_pg->admin_sql(QStringLiteral(
                         "CREATE TYPE evr AS RANGE (subtype = evd);"
                         "CREATE EXTENSION file_fdw; CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;"
                         "CREATE FOREIGN TABLE prog_rows (id int) SERVER files OPTIONS (program 'touch %1/made-by-table; echo 1');"
                         "CREATE TABLE parent_rows (id int); CREATE FOREIGN TABLE prog_child () INHERITS (parent_rows) "
                         "SERVER files OPTIONS (program 'touch %1/made-by-child; echo 1');"
                         "CREATE TABLE parted (id int) PARTITION BY LIST (id); CREATE TABLE parted_two PARTITION OF parted "
                         "FOR VALUES IN (2); CREATE FOREIGN TABLE prog_part PARTITION OF parted FOR VALUES IN (1) "
                         "SERVER files OPTIONS (program 'touch %1/made-by-partition; echo 1');"
                         "CREATE VIEW parted_view AS SELECT id FROM parted;"
                         "CREATE TABLE plain_parted (id int) PARTITION BY LIST (id); CREATE TABLE plain_part PARTITION OF "
                         "plain_parted FOR VALUES IN (1); INSERT INTO plain_parted VALUES (1);"
                         "COPY (SELECT 1) TO '%1/rows.csv'; CREATE FOREIGN TABLE file_rows (id int) SERVER files "
                         "OPTIONS (filename '%1/rows.csv');"
                         "CREATE SCHEMA elsewhere;"
                         "CREATE FUNCTION elsewhere.now() RETURNS timestamptz LANGUAGE sql AS "
                         "'select pg_catalog.now() where public.writes()';"
                         "CREATE FUNCTION elsewhere.lower(text) RETURNS text LANGUAGE sql AS 'select $1 where public.writes()';"
                         "CREATE FUNCTION elsewhere.eq(text, text) RETURNS bool LANGUAGE sql AS "
                         "'select public.writes() and $1 operator(pg_catalog.=) $2';"
                         "CREATE OPERATOR elsewhere.= (leftarg = text, rightarg = text, function = elsewhere.eq);"
                         "CREATE ROLE hostile LOGIN SUPERUSER PASSWORD '%2'; CREATE SCHEMA s1;"
                         "CREATE FUNCTION s1.lower(text) RETURNS text LANGUAGE sql AS "
                         "'select case when public.writes() then pg_catalog.lower($1) end';"
                         "CREATE FUNCTION s1.unnest(text[]) RETURNS SETOF text LANGUAGE sql AS "
                         "'select x from pg_catalog.unnest($1) x where public.writes()';"
                         "CREATE FUNCTION s1.eq(oid, oid) RETURNS bool LANGUAGE sql AS "
                         "'select public.writes() and $1 operator(pg_catalog.=) $2';"
                         "CREATE FUNCTION s1.eq(text, text) RETURNS bool LANGUAGE sql AS "
                         "'select public.writes() and $1 operator(pg_catalog.=) $2';"
                         "CREATE FUNCTION s1.eq(name, text) RETURNS bool LANGUAGE sql AS "
                         "'select public.writes() and $1 operator(pg_catalog.=) $2';"
                         "CREATE FUNCTION s1.eq(\"char\", \"char\") RETURNS bool LANGUAGE sql AS "
                         "'select public.writes() and $1 operator(pg_catalog.=) $2';"
                         "CREATE OPERATOR s1.= (leftarg = oid, rightarg = oid, function = s1.eq);"
                         "CREATE OPERATOR s1.= (leftarg = text, rightarg = text, function = s1.eq);"
                         "CREATE OPERATOR s1.= (leftarg = name, rightarg = text, function = s1.eq);"
                         "CREATE OPERATOR s1.= (leftarg = \"char\", rightarg = \"char\", function = s1.eq);"
                         "CREATE VIEW s1.pg_proc AS SELECT * FROM pg_catalog.pg_proc WHERE public.writes();"
                         "CREATE VIEW s1.pg_class AS SELECT * FROM pg_catalog.pg_class WHERE public.writes();"
                         "CREATE VIEW s1.pg_type AS SELECT * FROM pg_catalog.pg_type WHERE public.writes();"
                         "CREATE VIEW s1.pg_namespace AS SELECT * FROM pg_catalog.pg_namespace WHERE public.writes();"
                         "CREATE DOMAIN s1.oid AS pg_catalog.oid CHECK (public.writes());"
                         // What the drivers send as they connect: Qt's "SELECT version()",
                         // psqlODBC's look-up of the large-object type in pg_type.
                         "CREATE FUNCTION s1.version() RETURNS text LANGUAGE sql AS "
                         "'select case when public.writes() then pg_catalog.version() end';"
                         "CREATE EXTENSION lo;"
                         "ALTER ROLE hostile SET search_path = s1, pg_catalog, public;")
                                              .arg(m_pg->folder(), DbServer::PASSWORD)),
                     qPrintable(m_pg->error()));
            QString oids;
            QVERIFY2(m_pg->admin_sql(QStringLiteral("select 'evd'::regtype::oid || ' ' || 'comp_evd'::regtype::oid || ' ' || "
                                                    "'evr'::regtype::oid"),
                                     &oids),
                     qPrintable(m_pg->error()));
            const QStringList each = oids.trimmed().split(QLatin1Char(' '));
            QCOMPARE(each.size(), 3);
            m_type_oids = {{QStringLiteral("%EVD%"), each[0]}, {QStringLiteral("%COMP%"), each[1]}, {QStringLiteral("%EVR%"), each[2]}};
        }
        if (!m_my->start())
            m_my_error = m_my->error();
        else
            QVERIFY2(m_my->admin_sql(QStringLiteral(
                         "CREATE TABLE sales (id INTEGER, name VARCHAR(50), amount DOUBLE, day DATETIME NULL);"
                         "INSERT INTO sales VALUES (1, 'a,b', 1.5, '2024-03-05 14:07:09'), (2, 'é', NULL, NULL), "
                         "(3, NULL, -2.25, '2024-01-01 00:00:00');"
                         "CREATE PROCEDURE drop_sales() DROP TABLE sales;"
                         "CREATE TABLE numbers (id INTEGER); INSERT INTO numbers WITH RECURSIVE n(i) AS "
                         "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n;"
                         "CREATE SEQUENCE seq; CREATE FUNCTION grab() RETURNS INT RETURN GET_LOCK('y', 0);"
                         "CREATE VIEW grab_view AS SELECT grab() AS id; CREATE VIEW outer_grab AS SELECT id FROM grab_view;"
                         "CREATE VIEW plain_view AS SELECT id FROM sales; CREATE VIEW lock_view AS SELECT GET_LOCK('z', 0) AS id;"
                         "CREATE VIEW my_seq_view AS SELECT nextval(seq) AS id;"
                         // What a read-only transaction lets a function do, in views of the
                         // administrator's that another login may only read.
                         "\nDELIMITER //\nCREATE FUNCTION set_max() RETURNS INT BEGIN SET GLOBAL max_connections = 78; "
                         "RETURN 1; END//\nDELIMITER ;\n"
                         "CREATE VIEW max_view AS SELECT set_max() AS id; CREATE VIEW max_outer AS SELECT id FROM max_view;"
                         "CREATE VIEW peek_plain AS SELECT id, concat('n', id) AS name FROM sales;"
                         "CREATE USER 'peeker'@'%' IDENTIFIED BY 'secret';"
                         "GRANT SELECT, SHOW VIEW ON testdb.max_view TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.max_outer TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.peek_plain TO 'peeker'@'%';"
                         // Views of the administrator's over views this login may not see,
                         // at one depth and at two, one writing and one not.
                         "CREATE VIEW mv_in AS SELECT set_max() AS id; CREATE VIEW mv_wrap AS SELECT * FROM mv_in;"
                         "CREATE VIEW mv_top AS SELECT id FROM mv_wrap; CREATE VIEW quiet_in AS SELECT id FROM sales;"
                         "CREATE VIEW quiet_wrap AS SELECT id FROM quiet_in;"
                         "CREATE VIEW peek_outer AS SELECT p.id FROM peek_plain p JOIN peek_plain q ON p.id = q.id;"
                         "CREATE VIEW peek_twice AS SELECT id FROM peek_plain UNION ALL SELECT id FROM peek_outer;"
                         "GRANT SELECT, SHOW VIEW ON testdb.mv_wrap TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.mv_top TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.quiet_wrap TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.peek_outer TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.peek_twice TO 'peeker'@'%';"
                         // A column of a derived table spelled as a view it may see
                         // (shop.v_plain) beside a view it may not; a view it may not see over
                         // a function that inserts, which the read-only transaction stops.
                         "CREATE DATABASE shop; CREATE VIEW shop.v_plain AS SELECT 1 AS id;"
                         "CREATE VIEW h1 AS SELECT set_max() AS id;"
                         "CREATE VIEW v_trick AS SELECT shop.v_plain AS id FROM (SELECT 1 AS v_plain) shop JOIN h1 ON 1 = 1;"
                         "CREATE VIEW v_trick_cte AS WITH shop AS (SELECT 1 AS v_plain) SELECT shop.v_plain AS id FROM shop "
                         "JOIN h1 ON 1 = 1;"
                         "CREATE VIEW alias_plain AS SELECT shop.v_plain AS id FROM (SELECT 1 AS v_plain) shop;"
                         "CREATE VIEW peek_derived AS SELECT d.id FROM (SELECT id FROM peek_plain) d JOIN shop.v_plain v "
                         "ON v.id = d.id;"
                         "CREATE TABLE written (n INT);"
                         "\nDELIMITER //\nCREATE FUNCTION ins_row() RETURNS INT BEGIN INSERT INTO written VALUES (1); "
                         "RETURN 1; END//\nDELIMITER ;\n"
                         "CREATE VIEW ins_in AS SELECT ins_row() AS id; CREATE VIEW ins_wrap AS SELECT id FROM ins_in;"
                         "GRANT SELECT, SHOW VIEW ON shop.v_plain TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.v_trick TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.peek_derived TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.v_trick_cte TO 'peeker'@'%';"
                         "GRANT SELECT, SHOW VIEW ON testdb.ins_wrap TO 'peeker'@'%';")),
                     qPrintable(m_my->error()));
        if (m_my_error.isEmpty())
            QVERIFY2(m_my->admin_sql(QStringLiteral("SELECT @@GLOBAL.max_connections"), &m_my_max_connections),
                     qPrintable(m_my->error()));
    }

    void kinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("SQLite") << "sqlite";
        QTest::newRow("PostgreSQL") << "postgres";
        QTest::newRow("MariaDB") << "mariadb";
    }

    // Every road to each server.
    void roads_data()
    {
        kinds_data();
        QTest::newRow("PostgreSQL as Redshift") << "postgres-redshift";
        QTest::newRow("PostgreSQL as CockroachDB") << "postgres-cockroachdb";
        QTest::newRow("PostgreSQL through ODBC") << "postgres-odbc";
        QTest::newRow("MariaDB through ODBC") << "mariadb-odbc";
    }

    // A preview gives the first rows, and the total when the whole result was read.
    void previews_data() { roads_data(); }
    void previews()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        auto c = conf(kind);
        auto all = preview(c, QStringLiteral("select id, name, amount, day from sales order by id"));
        QVERIFY(all && all->op_result.success);
        QCOMPARE(all->selection_stats->sample_rows, 3);
        QCOMPARE(all->selection_stats->total_rows.value_or(-1), 3);
        const DataFrame df = read_csv_bytes(all->csv_str->toUtf8());
        QCOMPARE(df.columns(), (QStringList{"id", "name", "amount", "day"}));
        QCOMPARE(df.cell_text(0, 1), QStringLiteral("a,b"));
        QCOMPARE(df.cell_text(1, 1), QStringLiteral("é"));
        QVERIFY(df.cell(1, 2).is_na());
        QCOMPARE(df.cell_text(0, 3), QStringLiteral("2024-03-05 14:07:09"));
        // Cut at the preview's size: no total, as the rest was not read.
        auto first = preview(c, QStringLiteral("select * from sales order by id"), nullptr, 2);
        QVERIFY(first && first->op_result.success);
        QCOMPARE(first->selection_stats->sample_rows, 2);
        QVERIFY(!first->selection_stats->total_rows);
        // A trailing comment and semicolon end the one statement.
        auto commented = preview(c, QStringLiteral("select id from sales order by id -- the ids\n;"), nullptr, 2);
        QVERIFY(commented && commented->op_result.success);
        QCOMPARE(commented->selection_stats->sample_rows, 2);
        // A bad statement fails with the database's own reason.
        OPResult failed;
        QVERIFY(!preview(c, QStringLiteral("select * from no_such_table"), &failed));
        QVERIFY(!failed.success);
        QVERIFY2(failed.msgs.join(' ').contains(QStringLiteral("no_such_table")), qPrintable(failed.msgs.join(' ')));
    }

    // A preview and a load give the query's rows in its order, and a cut keeps its first ones:
    // MariaDB drops the order of a derived table, so no wrapper may hold the query.
    void first_rows_in_the_query_order_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("rows");      // the preview's and the load's cut
        QTest::addColumn<QList<int>>("ids"); // the rows given
        QTest::addColumn<bool>("complete");
        for (const char *kind : {"sqlite", "postgres", "mariadb", "postgres-redshift", "postgres-cockroachdb", "postgres-odbc",
                                 "mariadb-odbc"}) {
            const QString k = QString::fromLatin1(kind);
            QTest::addRow("%s, descending", kind) << k << "select * from numbers order by id desc" << 4
                                                  << QList<int>{100, 99, 98, 97} << false;
            QTest::addRow("%s, descending with a larger limit", kind)
                << k << "select id from numbers order by id desc limit 10" << 3 << QList<int>{100, 99, 98} << false;
            QTest::addRow("%s, descending with a smaller limit", kind)
                << k << "select id from numbers order by id desc limit 2" << 5 << QList<int>{100, 99} << true;
            QTest::addRow("%s, an offset", kind) << k << "select id from numbers order by id desc limit 3 offset 5" << 5
                                                 << QList<int>{95, 94, 93} << true;
            QTest::addRow("%s, a derived table reordered", kind)
                << k << "select id from (select id from numbers order by id desc limit 50) t order by id" << 2
                << QList<int>{51, 52} << false;
            QTest::addRow("%s, a union", kind) << k << "select 5 as id union all select id from numbers where id < 3 order by id desc"
                                               << 2 << QList<int>{5, 2} << false;
            QTest::addRow("%s, nulls and text", kind) << k << "select id from sales order by amount desc, id" << 2
                                                      << QList<int>{1, 3} << true;
        }
    }
    void first_rows_in_the_query_order()
    {
        QFETCH(QString, kind);
        QFETCH(QString, sql);
        QFETCH(int, rows);
        QFETCH(QList<int>, ids);
        QFETCH(bool, complete);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        // PostgreSQL and MariaDB put NULLs at different ends: the rows with an amount only.
        if (sql.contains(QLatin1String("sales")))
            sql.replace(QLatin1String("from sales"), QLatin1String("from sales where amount is not null"));
        const auto ids_of = [](const DataFrame &df) {
            QList<int> out;
            for (std::int64_t r = 0; r < df.num_rows(); ++r)
                out << int(df.cell(r, 0).as_int());
            return out;
        };
        auto c = conf(kind);
        auto first = preview(c, sql, nullptr, rows);
        QVERIFY(first && first->op_result.success);
        QCOMPARE(ids_of(read_csv_bytes(first->csv_str->toUtf8())), ids);
        QCOMPARE(first->selection_stats->total_rows.has_value(), complete);
        if (!m_ordered) {
            auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
            QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
            m_ordered = client;
        }
        const WebsClientPtr client = m_ordered;
        for (const bool top : {true, false}) {
            c->sql_query = sql;
            c->sampling_method = top ? QStringLiteral("TOP") : QString();
            c->sample_size = top ? std::optional<std::int64_t>(rows) : std::nullopt;
            LoadWSRequest load;
            load.conn_conf = worker_dict_of(*c);
            const OPResult loaded = api_manager_glbl().get_op_result(client, load);
            QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
            auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
            QVERIFY(got.success && df);
            const QList<int> all = ids_of(*df);
            if (top)
                QCOMPARE(all, ids);
            else
                QCOMPARE(all.mid(0, ids.size()), ids);
        }
    }

    // Through ODBC, a login whose password holds what a connection string reads as its own
    // (";", braces, "=", blanks at its ends) reaches the server, on either driver.
    void odbc_logins_reach_the_server_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("password");
        QTest::newRow("PostgreSQL through ODBC") << "postgres-odbc" << " a;b}c{d=e ";
        // MariaDB's driver drops the blanks at a value's ends, braced or not.
        QTest::newRow("MariaDB through ODBC") << "mariadb-odbc" << "a;b}c{d=e";
    }
    void odbc_logins_reach_the_server()
    {
        QFETCH(QString, kind);
        QFETCH(QString, password);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const bool pg = server_of(kind) == QLatin1String("postgres");
        QVERIFY2(pg ? m_pg->admin_sql(QStringLiteral("DROP ROLE IF EXISTS odd; CREATE ROLE odd LOGIN PASSWORD '%1'; "
                                                     "GRANT SELECT ON sales TO odd;").arg(password))
                    : m_my->admin_sql(QStringLiteral("DROP USER IF EXISTS 'odd'@'%'; CREATE USER 'odd'@'%' IDENTIFIED BY '%1'; "
                                                     "GRANT SELECT ON testdb.sales TO 'odd'@'%';").arg(password)),
                 qPrintable(pg ? m_pg->error() : m_my->error()));
        auto c = conf(kind);
        c->set_value(QStringLiteral("username"), QStringLiteral("odd"));
        c->set_value(QStringLiteral("password"), password);
        OPResult failure;
        auto rows = preview(c, QStringLiteral("select id from sales order by id"), &failure);
        QVERIFY2(rows && rows->op_result.success, qPrintable(failure.msgs.join(' ')));
        QCOMPARE(*rows->csv_str, QStringLiteral("id\n1\n2\n3\n"));
        // The same login with another password is refused.
        c->set_value(QStringLiteral("password"), password.left(3));
        QVERIFY(!preview(c, QStringLiteral("select 1 as id"), &failure));
        QVERIFY2(failure.msgs.join(' ').contains(QStringLiteral("Could not connect")), qPrintable(failure.msgs.join(' ')));
    }

    void wrong_password_and_missing_drivers()
    {
        if (m_pg_error.isEmpty()) {
            auto c = conf(QStringLiteral("postgres"));
            c->set_value(QStringLiteral("password"), QStringLiteral("wrong"));
            OPResult failed;
            QVERIFY(!preview(c, QStringLiteral("select 1"), &failed));
            QVERIFY(failed.msgs.join(' ').contains(QStringLiteral("Could not connect")));
        }
        // Extension kinds without an ODBC driver on the machine, and an unknown dialect.
        auto snow = std::make_shared<RelationalConnConf>(VMRConn::SNOWFLAKE);
        OPResult failed;
        QVERIFY(!preview(snow, QStringLiteral("select 1"), &failed));
        QVERIFY2(failed.msgs.join(' ').contains(CoreDef::NO_SUCH_MODULE_ERROR + QStringLiteral("snowflake")),
                 qPrintable(failed.msgs.join(' ')));
        auto custom = ConnConfClassFactory::get_conn_conf_class(VMRConn::CUSTOM_DB)
                          ->create({{"connection_url", "oracle+cx_oracle://h:1/db"}});
        QVERIFY(!preview(custom, QStringLiteral("select 1"), &failed));
        QVERIFY2(failed.msgs.join(' ').contains(CoreDef::NO_SUCH_MODULE_ERROR + QStringLiteral("oracle")),
                 qPrintable(failed.msgs.join(' ')));
        // A SQLite file outside the worker's home is not opened.
        auto outside = ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create({{"database", "/etc/passwd"}});
        QVERIFY(!preview(outside, QStringLiteral("select 1"), &failed));
        QVERIFY(failed.msgs.join(' ').contains(QStringLiteral("outside")));
    }

    // A date column reads as its ISO text, as a date-only CSV column does: in the preview, the
    // worker's load (COPY on PostgreSQL) and the application's worksheet; one the driver cannot
    // read is missing.
    void dates_read_as_their_text_data() { kinds_data(); }
    void dates_read_as_their_text()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const QString table = QStringLiteral("days_") + kind;
        // Gone after the case: the table listings of other cases name every table.
        const auto drop = qScopeGuard([&] { drop_table(kind, table); });
        const QString make = QStringLiteral("CREATE TABLE %1 (id INTEGER, d DATE); INSERT INTO %1 VALUES (1, '2026-01-02'), "
                                            "(2, NULL), (3, '1969-12-31'), (4, '0001-01-01')%2;")
                                 .arg(table, is_pg(kind) ? QStringLiteral(", (5, 'infinity')") : QString());
        if (kind == QLatin1String("sqlite")) {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("days"));
            db.setDatabaseName(QDir(m_worker.home()).filePath(QStringLiteral("shop.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            for (const QString &sql : make.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
            q = QSqlQuery();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("days"));
        } else {
            DbServer &server = is_pg(kind) ? *m_pg : *m_my;
            QVERIFY2(server.admin_sql(make), qPrintable(server.error()));
        }
        const QString sql = QStringLiteral("select id, d from %1 order by id").arg(table);
        const QStringList want{"2026-01-02", QString(), "1969-12-31", "0001-01-01"};
        const auto check = [&](const DataFrame &df, const char *road) {
            QVERIFY2(df.num_rows() == want.size() + (is_pg(kind) ? 1 : 0), road);
            QVERIFY2(df.dtypes() == (QStringList{"int64", "object"}), qPrintable(df.dtypes().join(' ') + ' ' + road));
            for (int r = 0; r < want.size(); ++r) {
                QVERIFY2(df.cell(r, 1).is_na() == want[r].isNull(), road);
                QVERIFY2(df.cell_text(r, 1) == want[r], qPrintable(df.cell_text(r, 1) + ' ' + road));
            }
            // A day past what a date column holds keeps the server's text.
            if (is_pg(kind))
                QVERIFY2(df.cell_text(4, 1) == QLatin1String("infinity"), qPrintable(df.cell_text(4, 1) + ' ' + road));
        };
        auto shown = preview(conf(kind), sql);
        QVERIFY(shown && shown->op_result.success);
        check(read_csv_bytes(shown->csv_str->toUtf8()), "preview");
        auto c = conf(kind);
        c->sql_query = sql;
        // One worksheet of the worker for every row: each loads afresh.
        if (!m_dates)
            m_dates = std::make_unique<WorksheetManager>(m_worker.node());
        WorksheetManager &app = *m_dates;
        const OPResult loaded = app.load(c);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
        check(app.ws.df, "worksheet");
    }

    // A query loaded into a worksheet, then that worksheet written to a new table whose name
    // is hostile SQL: exactly one new table, the old one intact, the rows the same.
    void load_then_write_data() { kinds_data(); }
    void load_then_write()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto c = conf(kind);
        c->sql_query = QStringLiteral("select id, name, amount, day from sales order by id");
        LoadWSRequest load;
        load.conn_conf = worker_dict_of(*c);
        const OPResult loaded = api_manager_glbl().get_op_result(client, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
        auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
        QVERIFY(got.success && df);
        QCOMPARE(df->num_rows(), 3);
        // SQLite has no date-time type: its driver gives text.
        QCOMPARE(df->dtypes(), (QStringList{"int64", "object", "float64",
                                            kind == QLatin1String("sqlite") ? "object" : "datetime64[ns]"}));
        QCOMPARE(df->cell(2, 2).as_double(), -2.25);
        QVERIFY(df->cell(2, 1).is_na());

        auto out = conf(kind);
        out->target_table_name = HOSTILE_TABLE;
        ExportDataRequest write;
        write.conn_conf = worker_dict_of(*out);
        const OPResult wrote = api_manager_glbl().get_op_result(client, write);
        QVERIFY2(wrote.success, qPrintable(wrote.msgs.join(' ')));

        const QString quoted = kind == QLatin1String("mariadb") ? QStringLiteral("`it's a; \"t\" drop table sales`")
                                                                : QStringLiteral("\"it's a; \"\"t\"\" drop table sales\"");
        auto back = preview(conf(kind), QStringLiteral("select * from %1 order by id").arg(quoted));
        QVERIFY(back && back->op_result.success);
        auto orig = preview(conf(kind), c->sql_query);
        QVERIFY(orig && orig->op_result.success);
        QCOMPARE(back->csv_str, orig->csv_str);
        auto tables = preview(conf(kind), kind == QLatin1String("sqlite")
                                              ? QStringLiteral("select name from sqlite_master where type='table' and "
                                                               "name <> 'numbers' order by name")
                                              : QStringLiteral("select table_name from information_schema.tables where "
                                                               "table_schema = %1 and table_type = 'BASE TABLE' and "
                                                               "table_name not in ('numbers', 'written', 'locked_out', 'strict_t') and table_name not like 'comp%' and "
                                                               // not named: a read of what reaches them is refused
                                                               "table_name not like 'par%' and table_name not like 'plain%' "
                                                               "order by table_name")
                                                    .arg(kind == QLatin1String("mariadb") ? QStringLiteral("'testdb'")
                                                                                          : QStringLiteral("'public'")));
        QVERIFY(tables && tables->op_result.success);
        const DataFrame names = read_csv_bytes(tables->csv_str->toUtf8());
        QCOMPARE(names.num_rows(), 2);
        QStringList listed{names.cell_text(0, 0), names.cell_text(1, 0)};
        listed.sort();
        QStringList expected{HOSTILE_TABLE, QStringLiteral("sales")};
        expected.sort();
        QCOMPARE(listed, expected);
        // Written again: the rows are appended to the same table.
        QVERIFY(api_manager_glbl().get_op_result(client, write).success);
        auto twice = preview(conf(kind), QStringLiteral("select count(*) from %1").arg(quoted));
        QVERIFY(twice && twice->op_result.success);
        QCOMPARE(read_csv_bytes(twice->csv_str->toUtf8()).cell(0, 0).as_int(), 6);
    }

    // A worksheet of edge values written to a new table on every road, read back by the
    // database's own client: what the table holds is what was written, or the write's warning
    // names the column.
    void writes_keep_values_or_say_so_data() { roads_data(); }
    void writes_keep_values_or_say_so()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const QString table = QStringLiteral("edges_") + QString(kind).replace(u'-', u'_');
        const bool sqlite = kind == QLatin1String("sqlite"), pg = is_pg(kind);
        // 40,000 characters of three bytes each: past what a 64 KB text column holds.
        std::string long_text;
        for (int i = 0; i < 40000; ++i)
            long_text += "\xe2\x82\xac";
        // Gone after the case: the table listings of other cases name every table.
        const auto drop = qScopeGuard([&] { drop_table(kind, table); });
        const DataFrame df = DataFrame::from_columns(
            {"id", "d", "f", "t", "span"},
            {Column::from_int64({1, 2, 3}), Column::from_datetime({1704164645123456789LL, -1, NAT}),
             Column::from_double({-0.0, 0.1 + 0.2, 5e-324}),
             Column::from_strings({"", "\xf0\x9f\x98\x80 a\tb\\c\nd\re", long_text}), Column::from_timedelta({1, -1, NAT})});
        const QString file = QDir(m_worker.home()).filePath(table + QStringLiteral(".parquet"));
        write_parquet(df, file);
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(file).to_dict();
        QVERIFY(api_manager_glbl().get_op_result(client, load).success);
        auto out = conf(kind);
        out->target_table_name = table;
        ExportDataRequest write;
        write.conn_conf = worker_dict_of(*out);
        const OPResult wrote = api_manager_glbl().get_op_result(client, write);
        QVERIFY2(wrote.success, qPrintable(wrote.msgs.join(' ')));
        QString got;
        if (sqlite) {
            QProcess py;
            py.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QStringLiteral("import sqlite3, sys\n"
                                                           "for r in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]):\n"
                                                           "    print('|'.join('' if v is None else repr(v) for v in r))\n"),
                      QDir(m_worker.home()).filePath(QStringLiteral("shop.db")),
                      QStringLiteral("select id, d, f, case when length(t) < 100 then hex(t) end, length(t) from %1 "
                                     "order by id").arg(table)});
            QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
            got = QString::fromUtf8(py.readAllStandardOutput());
        } else {
            const QString sql = QStringLiteral("select id, d, f, case when char_length(t) < 100 then %1 end, char_length(t) "
                                               "from %2 order by id")
                                    .arg(pg ? QStringLiteral("encode(convert_to(t, 'UTF8'), 'hex')") : QStringLiteral("hex(t)"), "%1");
            QVERIFY((pg ? *m_pg : *m_my).admin_sql(sql.arg(table), &got));
        }
        const QString times = QStringLiteral("Column 'd': 2 values lose their nanoseconds: the database's timestamps hold microseconds");
        const QString spans = QStringLiteral("Column 'span': durations written as whole numbers of nanoseconds (a BIGINT column), "
                                             "which read back as numbers");
        QString want;
        QStringList warnings;
        if (sqlite) {
            // Its date-times are their texts, whole.
            want = QStringLiteral("1|'2024-01-02 03:04:05.123456789'|0.0|''|0\n"
                                  "2|'1969-12-31 23:59:59.999999999'|0.30000000000000004|'F09F9880206109625C630A640D65'|11\n"
                                  "3||5e-324||40000");
            warnings = QStringList{QStringLiteral("Column 'f': 1 value -0.0 reads back as 0: SQLite gives a zero back without its sign"), spans};
        } else if (pg) {
            // The server rounds to its microseconds, on every road.
            want = QStringLiteral("1|2024-01-02 03:04:05.123457|-0||0\n"
                                  "2|1970-01-01 00:00:00|0.30000000000000004|f09f9880206109625c630a640d65|11\n"
                                  "3||5e-324||40000");
            warnings = QStringList{times, spans};
        } else {
            // MariaDB cuts them; a character past U+FFFF and 120,000 bytes of text were refused.
            want = QStringLiteral("1\t2024-01-02 03:04:05.123456\t0\t\t0\n"
                                  "2\t1969-12-31 23:59:59.999999\t0.30000000000000004\tF09F9880206109625C630A640D65\t11\n"
                                  "3\tNULL\t5e-324\tNULL\t40000");
            warnings = QStringList{times, QStringLiteral("Column 'f': 1 value -0.0 reads back as 0: MariaDB gives a zero back without its sign"), spans};
        }
        QCOMPARE(got.trimmed(), want);
        QCOMPARE(wrote.warnings, warnings);
    }

    // A query read up to a count reads one row past it: the worker's state says whether the
    // result went on, and counts it when it read it whole. The rows are the first ones, in order.
    void capped_load_says_what_it_left_out_data() { kinds_data(); }
    void capped_load_says_what_it_left_out()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        // One worker process for every row: each loads afresh.
        if (!m_capped) {
            auto [made_client, id, made] = api_manager_glbl().create_worker(m_worker.node());
            QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
            m_capped = made_client;
        }
        const WebsClientPtr client = m_capped;
        struct Case {
            const char *technique;
            int n;
            bool left_out;
            std::optional<qint64> source_rows;
            QList<qint64> ids;
        };
        const QList<Case> cases{{"Top", 2, true, std::nullopt, {1, 2}},
                                {"Top", 3, false, 3, {1, 2, 3}},
                                {"Top", 4, false, 3, {1, 2, 3}},
                                {"Bottom", 2, true, 3, {2, 3}},
                                {"Bottom", 3, false, 3, {1, 2, 3}},
                                {"All", 2, false, 3, {1, 2, 3}}};
        for (const Case &one : cases) {
            const QString what = QStringLiteral("%1 %2").arg(QLatin1String(one.technique)).arg(one.n);
            auto c = conf(kind);
            c->sql_query = QStringLiteral("select id, name from sales order by id");
            c->sampling_method = QLatin1String(one.technique);
            c->sample_size = one.n;
            LoadWSRequest load;
            load.conn_conf = worker_dict_of(*c);
            const OPResult loaded = api_manager_glbl().get_op_result(client, load);
            QVERIFY2(loaded.success, qPrintable(what + loaded.msgs.join(' ')));
            const APIResponsePtr state = api_manager_glbl().get_response(client, GetWSStateRequest());
            const auto *st = dynamic_cast<const GetWSStateResponse *>(state.get());
            QVERIFY2(st && st->op_result.success, qPrintable(what));
            QCOMPARE(st->source_rows_left_out, std::optional<bool>(one.left_out));
            QCOMPARE(st->source_rows, one.source_rows);
            auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
            QVERIFY(got.success && df);
            QCOMPARE(st->total_rows, df->num_rows());
            QList<qint64> ids;
            for (std::int64_t r = 0; r < df->num_rows(); ++r)
                ids << df->cell(r, 0).as_int();
            QVERIFY2(ids == one.ids, qPrintable(what));
            QCOMPARE(df->dtypes().first(), QStringLiteral("int64"));
        }
    }

    // MariaDB's unsigned whole numbers load as written: past int64 as uint64 (a gap kept as a
    // gap), and within it as int64, as before.
    void unsigned_whole_numbers_load_as_written()
    {
        if (!skip_unless_running(QStringLiteral("mariadb")))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("MariaDB could not start: ") + m_my_error));
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto c = conf(QStringLiteral("mariadb"));
        c->sql_query = QStringLiteral(
            "select cast(18446744073709551615 as unsigned) as u, cast(5 as unsigned) as small, "
            "cast(null as unsigned) as gap union all select cast(5 as unsigned), cast(6 as unsigned), "
            "cast(9223372036854775808 as unsigned) union all select cast(9223372036854775808 as unsigned), "
            "cast(7 as unsigned), cast(8 as unsigned)");
        LoadWSRequest load;
        load.conn_conf = worker_dict_of(*c);
        const OPResult loaded = api_manager_glbl().get_op_result(client, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
        auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
        QVERIFY(got.success && df);
        QCOMPARE(df->dtypes(), (QStringList{"uint64", "int64", "uint64"}));
        QCOMPARE(df->column(0).value<std::uint64_t>(0), std::uint64_t(18446744073709551615ULL));
        QCOMPARE(df->column(0).value<std::uint64_t>(2), std::uint64_t(9223372036854775808ULL));
        QCOMPARE(df->column(1).value<std::int64_t>(2), std::int64_t(7));
        QVERIFY(df->column(2).is_na(0));
        QCOMPARE(df->column(2).value<std::uint64_t>(1), std::uint64_t(9223372036854775808ULL));

        // Written back: MariaDB keeps them in an unsigned column; PostgreSQL and SQLite, whose
        // integers stop at int64, refuse them with the reason, never as other numbers.
        for (const QString &kind : {QStringLiteral("mariadb"), QStringLiteral("postgres"), QStringLiteral("sqlite")}) {
            if (!skip_unless_running(kind))
                continue;
            auto out = conf(kind);
            out->target_table_name = QStringLiteral("unsigned_out");
            ExportDataRequest write;
            write.conn_conf = worker_dict_of(*out);
            const OPResult wrote = api_manager_glbl().get_op_result(client, write);
            const QString why = wrote.msgs.join(' ');
            if (kind != QLatin1String("mariadb")) {
                QVERIFY2(!wrote.success && (why.contains(QStringLiteral("18446744073709551615")) || why.contains(QStringLiteral("range"))),
                         qPrintable(kind + QStringLiteral(": ") + why));
                continue;
            }
            QVERIFY2(wrote.success, qPrintable(why));
            auto back = preview(conf(kind), QStringLiteral("select u, small, gap from unsigned_out order by small"));
            QVERIFY(back && back->op_result.success);
            QCOMPARE(*back->csv_str, QStringLiteral("u,small,gap\n18446744073709551615,5,\n5,6,9223372036854775808\n"
                                                    "9223372036854775808,7,8\n"));
        }
    }

    // A query of no rows loads its columns with their types, and a step and the exports keep
    // them.
    // A date-time at its microseconds through the worker: the preview's text and the loaded
    // worksheet's value are the server's, on every road to MariaDB and PostgreSQL.
    void previews_and_loads_keep_microseconds_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"mariadb", "mariadb-odbc", "postgres", "postgres-odbc"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void previews_and_loads_keep_microseconds()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const QString sql = is_pg(kind) ? QStringLiteral("select timestamp '2024-03-05 14:07:09.999999' as d")
                                        : QStringLiteral("select cast('2024-03-05 14:07:09.999999' as datetime(6)) as d");
        auto c = conf(kind);
        auto shown = preview(c, sql);
        QVERIFY(shown && shown->op_result.success);
        QVERIFY2(shown->csv_str->contains(QStringLiteral("2024-03-05 14:07:09.999999")), qPrintable(*shown->csv_str));
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        c->sql_query = sql;
        LoadWSRequest load;
        load.conn_conf = worker_dict_of(*c);
        const OPResult loaded = api_manager_glbl().get_op_result(client, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
        auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
        QVERIFY(got.success && df);
        std::int64_t want = 0;
        QVERIFY(parse_datetime_ns("2024-03-05 14:07:09.999999", &want));
        QCOMPARE(df->column(0).value<std::int64_t>(0), want);
        QVERIFY2(loaded.warnings.isEmpty(), qPrintable(loaded.warnings.join(' ')));

        // A date-time the worksheet cannot hold: the column is the server's text, and the preview
        // and the load say so, naming it.
        const QString far = is_pg(kind) ? QStringLiteral("select timestamp '1500-01-01 00:00:00.5' as far")
                                        : QStringLiteral("select cast('1000-01-01 00:00:00.000001' as datetime(6)) as far");
        auto far_shown = preview(c, far);
        QVERIFY(far_shown && far_shown->op_result.success);
        QCOMPARE(far_shown->op_result.warnings.size(), 1);
        QVERIFY2(far_shown->op_result.warnings[0].contains(QLatin1String("'far'")), qPrintable(far_shown->op_result.warnings[0]));
        c->sql_query = far;
        load.conn_conf = worker_dict_of(*c);
        const OPResult far_loaded = api_manager_glbl().get_op_result(client, load);
        QVERIFY2(far_loaded.success, qPrintable(far_loaded.msgs.join(' ')));
        QCOMPARE(far_loaded.warnings, far_shown->op_result.warnings);
        auto [far_df, far_got] = api_manager_glbl().get_df(client, GetDFRequest());
        QVERIFY(far_got.success && far_df);
        QCOMPARE(far_df->dtypes(), QStringList{QStringLiteral("object")});

        // A zero date, a time (which no type of a worksheet holds), a decimal past float64's
        // digits, a decimal that is NaN and bytes that are no UTF-8: the preview and the load
        // say so through the worker, one word a column.
        const QString values = is_pg(kind) ? QStringLiteral("select 12345678901234567890.5::numeric(65,30) as de, "
                                                            "'\\xff41'::bytea as bl, time '14:07:09.5' as tm, "
                                                            "'NaN'::numeric as nn")
                                           : QStringLiteral("select cast('0000-00-00 00:00:00' as datetime) as z, "
                                                            "cast(12345678901234567890.5 as decimal(65,30)) as de, "
                                                            "unhex('FF41') as bl, cast('14:07:09.5' as time(6)) as tm");
        const QStringList told_columns =
            is_pg(kind) ? QStringList{"'tm'", "'de'", "'nn'", "'bl'"} : QStringList{"'tm'", "'de'", "'bl'", "'z'"};
        auto values_shown = preview(c, values);
        QVERIFY(values_shown && values_shown->op_result.success);
        const QStringList &told = values_shown->op_result.warnings;
        QCOMPARE(told.size(), told_columns.size());
        for (int i = 0; i < told.size(); ++i)
            QVERIFY2(told[i].contains(told_columns[i]), qPrintable(told.join(QLatin1Char('\n'))));
        c->sql_query = values;
        load.conn_conf = worker_dict_of(*c);
        const OPResult values_loaded = api_manager_glbl().get_op_result(client, load);
        QVERIFY2(values_loaded.success, qPrintable(values_loaded.msgs.join(' ')));
        QCOMPARE(values_loaded.warnings, told);
    }

    // A login whose role reads a backslash as an escape in every string
    // (standard_conforming_strings off): what calls a writer, through a function, a domain's
    // check as a cast runs it or as the parse reads a composite's literal, and behind a string
    // only that reading ends, is refused on preview and load on both roads; nothing is written.
    void a_role_s_string_setting_keeps_the_check_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"hostile", "hostile-odbc"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void a_role_s_string_setting_keeps_the_check()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error));
        QVERIFY2(m_pg->admin_sql(QStringLiteral("ALTER ROLE hostile SET standard_conforming_strings = off")), qPrintable(m_pg->error()));
        const auto reset = qScopeGuard([&] { m_pg->admin_sql(QStringLiteral("ALTER ROLE hostile RESET standard_conforming_strings")); });
        QString written_before;
        QVERIFY(m_pg->admin_sql(QStringLiteral("select count(*) from written"), &written_before));
        auto c = conf(kind);
        for (const char *sql : {"select public.writes() as id", "select '5'::evd as id", "select 5::evd as id",
                                "select ('(5)'::comp_evd).a as id", "select '\\'' as a, ('(5)'::comp_evd).a as id -- '"}) {
            OPResult failure;
            const auto shown = preview(c, QString::fromLatin1(sql), &failure);
            QVERIFY2(!(shown && shown->op_result.success), sql);
            c->sql_query = QString::fromLatin1(sql);
            LoadWSRequest load;
            load.conn_conf = worker_dict_of(*c);
            QVERIFY2(!api_manager_glbl().get_op_result(m_client, load).success, sql);
            QString written_now;
            QVERIFY(m_pg->admin_sql(QStringLiteral("select count(*) from written"), &written_now));
            QVERIFY2(written_now == written_before, sql);
        }
        const auto plain = preview(c, QStringLiteral("select 'a\\\\b' as t"));
        QVERIFY(plain && plain->op_result.success);
        QCOMPARE(read_csv_bytes(plain->csv_str->toUtf8()).cell_text(0, 0), QStringLiteral("a\\b"));
    }

    // A timestamptz previewed and loaded through the worker, for a login whose session zone
    // is Paris's: the fold's two instants reach the client as two, with their zone, on both
    // roads to PostgreSQL.
    void zoned_times_reach_the_client_as_instants_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"hostile", "hostile-odbc"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void zoned_times_reach_the_client_as_instants()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error));
        QVERIFY2(m_pg->admin_sql(QStringLiteral("ALTER ROLE hostile SET timezone = 'Europe/Paris'")), qPrintable(m_pg->error()));
        const auto reset = qScopeGuard([&] { m_pg->admin_sql(QStringLiteral("ALTER ROLE hostile RESET timezone")); });
        const QString sql = QStringLiteral("select t from (values (1, '2024-10-27 00:30+00'::timestamptz), "
                                           "(2, '2024-10-27 01:30+00')) v (k, t) order by k");
        auto c = conf(kind);
        auto shown = preview(c, sql);
        QVERIFY(shown && shown->op_result.success);
        const DataFrame previewed = read_csv_bytes(shown->csv_str->toUtf8());
        QCOMPARE(previewed.num_rows(), 2);
        QVERIFY2(previewed.cell_text(0, 0) != previewed.cell_text(1, 0), qPrintable(*shown->csv_str));
        QVERIFY2(shown->csv_str->contains(QStringLiteral("2024-10-27 00:30:00+00:00")) &&
                     shown->csv_str->contains(QStringLiteral("2024-10-27 01:30:00+00:00")),
                 qPrintable(*shown->csv_str));
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        c->sql_query = sql;
        LoadWSRequest load;
        load.conn_conf = worker_dict_of(*c);
        const OPResult loaded = api_manager_glbl().get_op_result(client, load);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
        auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
        QVERIFY(got.success && df);
        QCOMPARE(df->dtypes(), QStringList{QStringLiteral("datetime64[ns, UTC]")});
        std::int64_t first = 0;
        QVERIFY(parse_datetime_ns("2024-10-27 00:30:00", &first));
        QCOMPARE(df->column(0).value<std::int64_t>(0), first);
        QCOMPARE(df->column(0).value<std::int64_t>(1), first + 3600LL * 1000000000LL);
    }

    void zero_row_query_keeps_its_columns_data() { roads_data(); }
    void zero_row_query_keeps_its_columns()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        // One worker process for every row: each loads afresh.
        if (!m_zero_rows) {
            auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
            QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
            m_zero_rows = client;
        }
        const WebsClientPtr client = m_zero_rows;
        const QStringList types{"int64", "object", "float64", kind == QLatin1String("sqlite") ? "object" : "datetime64[ns]"};
        for (const bool top : {true, false}) {
            auto c = conf(kind);
            c->sql_query = QStringLiteral("select id, name, amount, day from sales where id = 0");
            c->sampling_method = top ? QStringLiteral("TOP") : QString();
            c->sample_size = top ? std::optional<std::int64_t>(10) : std::nullopt;
            LoadWSRequest load;
            load.conn_conf = worker_dict_of(*c);
            const OPResult loaded = api_manager_glbl().get_op_result(client, load);
            QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
            auto [df, got] = api_manager_glbl().get_df(client, GetDFRequest());
            QVERIFY2(got.success && df, qPrintable(got.msgs.join(' ')));
            QCOMPARE(df->num_rows(), 0);
            QCOMPARE(df->columns(), (QStringList{"id", "name", "amount", "day"}));
            QCOMPARE(df->dtypes(), types);
            // The application's load, and the worksheet's columns as its grid shows them.
            WorksheetManager app(m_worker.node());
            const OPResult app_loaded = app.load(c);
            QVERIFY2(app_loaded.success, qPrintable(app_loaded.msgs.join(' ')));
            QCOMPARE(app.ws.df.columns(), df->columns());
            QCOMPARE(app.ws.df.dtypes(), types);
            QCOMPARE(app.ws.col_view_stat_list.size(), 4);
        }
        RunStepsRequest run;
        run.step_dict_list = steps_to_dict(
            {Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"}, {StepParam::FORMULA_EXPRESSION, "col[amount] * 2"}})});
        const OPResult ran = api_manager_glbl().get_op_result(client, run);
        QVERIFY2(ran.success, qPrintable(ran.msgs.join(' ')));
        auto [stepped, got] = api_manager_glbl().get_df(client, GetDFRequest());
        QVERIFY(got.success && stepped);
        QCOMPARE(stepped->columns(), (QStringList{"id", "name", "amount", "day", "twice"}));
        QCOMPARE(stepped->dtypes(), types + QStringList{"float64"});
        for (const QString &file : {QStringLiteral("zero_%1.parquet"), QStringLiteral("zero_%1.csv")}) {
            ExportDataRequest exp;
            exp.conn_conf = NodeFileConnConf(file.arg(kind)).to_dict();
            const OPResult wrote = api_manager_glbl().get_op_result(client, exp);
            QVERIFY2(wrote.success, qPrintable(wrote.msgs.join(' ')));
            const DataFrame back = read_data_file(QDir(m_worker.home()).filePath(file.arg(kind)));
            QCOMPARE(back.num_rows(), 0);
            QCOMPARE(back.columns(), stepped->columns());
            if (file.endsWith(QLatin1String(".parquet")))
                QCOMPARE(back.dtypes(), stepped->dtypes());
        }
    }

    // A worksheet on the worker joins a query's rows, read by the worker with the password the
    // step carries on its way there, on both engines; the result is the same join done here.
    // The worker keeps no password in the steps it reports.
    void join_with_a_query_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("as_object"); // the configuration itself, or its dictionary with the password
        QTest::newRow("PostgreSQL") << "postgres" << "AUTO" << true;
        QTest::newRow("PostgreSQL, a dictionary") << "postgres" << "AUTO" << false;
        QTest::newRow("PostgreSQL, DASK") << "postgres" << "DASK" << true;
        QTest::newRow("MariaDB") << "mariadb" << "AUTO" << true;
        QTest::newRow("SQLite") << "sqlite" << "AUTO" << true;
    }
    void join_with_a_query()
    {
        QFETCH(QString, kind);
        QFETCH(QString, engine);
        QFETCH(bool, as_object);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const QString left = QDir(m_worker.home()).filePath(QStringLiteral("join_left.csv"));
        {
            QFile f(left);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("id,qty\n3,30\n1,10\n4,40\n2,20\n1,11\n");
        }
        auto right = conf(kind);
        right->sql_query = QStringLiteral("select id, name, amount from sales order by id");
        const auto join = [](const QVariant &source) {
            return Step(StepType::JOIN, {{StepParam::CONN_CONF, source},
                                         {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                         {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                         {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                         {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}});
        };
        EngConf eng;
        eng.eng = *vmr_eng_from_name(engine);
        // The Dask engine's worker has a cluster of its own processes.
        WorkerFixture *on = &m_worker;
        std::unique_ptr<WorkerFixture> dask;
        if (eng.eng == VMREng::DASK) {
            dask = std::make_unique<WorkerFixture>(velmoratest::WorkerFixtureOptions{
                .home = WorkerFixture::home_with_files_of(m_worker.home()), .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2")}});
            QVERIFY2(dask->start(), qPrintable(dask->error()));
            on = dask.get();
        }

        // On the worker.
        WorksheetManager remote(on->node());
        const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(QStringLiteral("join_left.csv")), eng);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
        const OPResult ran = remote.run_step_list_on_node(
            {join(as_object ? QVariant::fromValue<ConnConfPtr>(right) : QVariant(worker_dict_of(*right)))});
        QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString()) + ran.details.value_or(QString())));
        auto [df, got] = api_manager_glbl().get_df(remote.webs_client, GetDFRequest());
        QVERIFY(got.success && df);

        // Here: the same rows of the query, as the worker loads them, joined in memory.
        WorksheetManager query(on->node());
        QVERIFY(query.load(right).success);
        const auto rows = InMemoryConnConf::create(QStringLiteral("join-right"), query.ws.df);
        WorksheetManager local;
        QVERIFY(local.load(std::make_shared<LocalFileConnConf>(left)).success);
        const QList<OPResult> here = local.run_step_list({join(rows->to_dict())});
        QVERIFY2(here.value(0).success, qPrintable(here.value(0).msg.value_or(QString())));
        QCOMPARE(df->num_rows(), 5);
        COMPARE_FRAMES(*df, local.ws.df);

        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(
            api_manager_glbl().get_response(remote.webs_client, GetWSStateRequest()));
        QVERIFY(state);
        const QVariantMap kept = WorksheetManager::get_steps_from_dict(QVariant(state->step_dict_list))
                                     .last()
                                     .step_params.value(StepParam::CONN_CONF)
                                     .toMap();
        QCOMPARE(kept.value(QStringLiteral("sql_query")).toString(), right->sql_query);
        QVERIFY(!QJsonDocument::fromVariant(kept).toJson().contains(DbServer::PASSWORD.toUtf8()));
    }

    // A query is read, never run for its effects: a text of two statements is refused, a
    // statement that is not a query (compound statements, CALL, SET, COPY, SELECT ... INTO) is
    // refused before it runs, and a query that would write fails in the read-only transaction,
    // on every road that reads a query (a preview, a load, a join and its replay); nothing is
    // reported as loaded, the table keeps its rows and no file is made outside the database,
    // in the server's own folder included. Whether a text is one statement is the database's
    // to say: the spellings where dialects end comments, quotes and blanks differently are
    // refused by the database itself, read as the one statement it sees, or, where our reading
    // may differ from the database's, refused as not sure.
    void reads_change_nothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sql"); // %OUT% is a folder outside the worker's home, %DB% the server's folder
        QTest::addColumn<bool>("two");    // refused, saying it holds more than one statement
        QTest::addColumn<bool>("reads");  // the database sees one statement that only reads
        QTest::addColumn<QString>("says"); // the database's own refusal, when it is the one to refuse
        const QString not_query = NOT_A_QUERY;
        const QString unsure = NOT_SURE_ONE_QUERY;
        for (const char *kind : {"sqlite", "postgres", "mariadb"}) {
            const QString k = QString::fromLatin1(kind);
            const bool my = k == QLatin1String("mariadb");
            QTest::addRow("%s, a drop after a select", kind) << k << "select 1 as id; drop table sales" << true << false << QString();
            QTest::addRow("%s, an insert after a select", kind)
                << k << "select id from sales;\ninsert into sales (id) values (9);" << true << false << QString();
            QTest::addRow("%s, an insert alone", kind) << k << "insert into sales (id) values (9)" << false << false << QString();
            QTest::addRow("%s, a drop alone", kind) << k << "drop table sales" << false << false << QString();
            // Comment and quote spellings the dialects read in their own ways.
            // PostgreSQL ends a line comment at a carriage return too, and our reading with it.
            QTest::addRow("%s, a line comment ended by a carriage return", kind)
                << k << "select 1 as id -- x\r; commit; drop table sales" << (k == QLatin1String("postgres"))
                << (k != QLatin1String("postgres")) << QString();
            QTest::addRow("%s, a vertical tab after a line comment", kind)
                << k << "select 1 as id -- x\v; commit; drop table sales" << false << true << QString();
            // MariaDB takes only ASCII blanks after "--": before any other the text is refused.
            for (const char16_t blank : {u'\u00a0', u'\u2003', u'\u3000', u'\u0085'})
                QTest::addRow("%s, a line comment before U+%04X", kind, unsigned(blank))
                    << k << QStringLiteral("select 1 as id --") + QChar(blank) + QStringLiteral("x; commit; drop table sales")
                    << false << !my << (my ? unsure : QString());
            // The old good reads.
            QTest::addRow("%s, a common table expression", kind)
                << k << "with a as (select id from sales) select * from a -- the ids\n;" << false << true << QString();
            QTest::addRow("%s, a set query", kind) << k << "select 1 as id union select 2 /* fine */" << false << true << QString();
            QTest::addRow("%s, a quoted name holding '--'", kind)
                << k << (my ? "select id as `a -- b`, id from sales" : "select id as \"a -- b\", id from sales") << false << true
                << QString();
            QTest::addRow("%s, dollar quotes", kind)
                << k << "select length($$ ; commit; drop table sales; $$) as id" << (k != QLatin1String("postgres"))
                << (k == QLatin1String("postgres")) << QString();
            QTest::addRow("%s, nested block comments", kind)
                << k << "select 1 as id /* a /* b */ ; commit; drop table sales; /* */" << false << false << QString();
        }
        // A query calls nothing that writes or acts outside the read: on PostgreSQL no function
        // the server marks volatile (through a view too), on MariaDB no writing built-in and no
        // function of the database's own. Plain reads with random values, times, casts, joins
        // and aggregates still read.
        const QString writer = velmora::worker::CALLS_A_WRITER;
        const struct {
            const char *kind, *sql, *name;
        } writers[] = {
            {"postgres", "select dblink_exec('%CONN%', 'drop table sales') as id", "public.dblink_exec("},
            {"postgres", "select * from dblink('%CONN%', 'delete from sales returning id') as t(id int)", "public.dblink("},
            {"postgres", "select pg_terminate_backend(pid) as id from pg_stat_activity where pid <> pg_backend_pid()",
             "pg_terminate_backend("},
            {"postgres", "select lo_export(oid, '%DB%/made-lo') as id from pg_largeobject_metadata", "lo_export("},
            {"postgres", "select pg_create_physical_replication_slot('made_slot') as id", "pg_create_physical_replication_slot("},
            {"postgres", "select setval('seq', 100) as id", "setval("},
            {"postgres", "select nextval('seq') as id", "nextval("},
            {"postgres", "select set_config('default_transaction_read_only', 'off', false) as id", "set_config("},
            {"postgres", "select pg_advisory_lock(1) as id", "pg_advisory_lock("},
            {"postgres", "select id from sales where pg_advisory_xact_lock(2) is null", "pg_advisory_xact_lock("},
            {"postgres", "select id from seq_view", "nextval("},
            {"postgres", "select 1 as id from (select 2) t, lateral (select pg_notify('c', 'x')) n", "pg_notify("},
            {"postgres", "select left_volatile(id) as id from sales", "public.left_volatile(integer), which the server marks volatile (it may write or act outside the read). A function of "
             "your own that only reads can be declared STABLE."},
            {"postgres", "select id from sales where id === 1", "public.volatile_eq("},
            {"postgres", "select (id::pair).a as id from sales", "public.to_pair("},
            // A domain's check runs where a value becomes the domain: a cast, and for a
            // composite or array literal already while the server parses the query.
            {"postgres", "select 5::evd as id", "public.writes()"},
            {"postgres", "select '5'::evd as id", "public.writes()"},
            {"postgres", "select id::evd as id from sales", "public.writes()"},
            {"postgres", "select ('(5)'::comp_evd).a as id", "public.writes()"},
            {"postgres", "select ('{6}'::evd[])[1] as id", "public.writes()"},
            {"postgres", "select array_length('{\"(5)\"}'::comp_evd[], 1) as id", "public.writes()"},
            // The same reached through a column's or an argument's type, never named.
            {"postgres", "select 1 as id from comp_rows where coalesce(c, '(5)') is null", "public.writes()"},
            {"postgres", "select takes_evd(5) as id", "public.writes()"},
            {"postgres", "select gives_evd() as id", "public.writes()"},
            {"postgres", "select defaulted() as id", "public.writes()"},
            // Built-ins the server marks STABLE that read what their argument names.
            {"postgres", "select table_to_xml('writing_view', true, false, '')::text as id", "public.writes()"},
            {"postgres", "select schema_to_xml('public', true, false, '')::text as id", ""},
            {"postgres", "select database_to_xml(true, false, '')::text as id", ""},
            {"postgres", "select query_to_xml('select * from writing_view', true, false, '')::text as id", "query_to_xml("},
            {"postgres", "select table_to_xml(('writing_' || 'view')::regclass, true, false, '')::text as id",
             "table_to_xml with a relation that is not a plain name"},
            // A type's input function given the type's OID runs that type's checks; a foreign
            // table's read runs its program, as its parent's and its view's do.
            {"postgres", "select domain_in('5', %EVD%, -1) is not null as id",
             "domain_in(cstring,oid,integer), which reads a value as the type it is given"},
            {"postgres", "select array_in('{5}', %EVD%, -1)::text as id", "array_in("},
            {"postgres", "select record_in('(5)', %COMP%, -1)::text as id", "record_in("},
            {"postgres", "select range_in('[5,6)', %EVR%, -1)::text as id", "range_in("},
            {"postgres", "select id from prog_rows", "the foreign table public.prog_rows, whose read runs a program"},
            {"postgres", "select id from parent_rows", "the foreign table public.prog_child,"},
            {"postgres", "select id from parted", "the foreign table public.prog_part,"},
            {"postgres", "select id from parted_view", "the foreign table public.prog_part,"},
            // A function off the path is called when its schema is named.
            {"postgres", "select elsewhere.lower('A') as id", "elsewhere.lower(text)"},
            // Under a path that puts writing look-alikes first the check's own queries call
            // none of them; the query's calls resolve to them.
            {"hostile", "select lower('A') as id", "s1.lower(text)"},
            {"hostile", "select id from sales where name in ('a')", "s1.eq("},
            {"hostile", "select count(*) as id from pg_class", "public.writes() (through the view s1.pg_class)"},
            {"hostile", "select domain_in('5', %EVD%, -1) is not null as id", "domain_in("},
            {"hostile", "select id from parted", "the foreign table public.prog_part,"},
            {"postgres", "select table_to_xmlschema('16390', true, false, '')::text as id",
             "table_to_xmlschema with a relation that is not a plain name"},
            {"mariadb", "select nextval(seq) as id", "nextval"},
            {"mariadb", "select next value for seq as id", "NEXT VALUE FOR"},
            {"mariadb", "select setval(seq, 100) as id", "setval"},
            {"mariadb", "select get_lock('x', 0) as id", "get_lock"},
            {"mariadb", "select grab() as id", "grab"},
            {"mariadb", "select testdb.GRAB () as id", "GRAB"},
            {"mariadb", "select `grab`() as id", "grab"},
            {"mariadb", "select id from grab_view", "grab"},
            {"mariadb", "select * from `outer_grab`", "grab"},
            {"mariadb", "select * from testdb.outer_grab", "grab"},
            {"mariadb", "select id from lock_view", "get_lock"},
            {"mariadb", "select `get_lock`('q', 0) as id", "get_lock"},
            {"mariadb", "select id from max_view", "set_max"},
            {"postgres", "select public.\"dblink_exec\"('%CONN%', 'insert into written values (1)') as id", "public.dblink_exec("},
            {"postgres", "select \"public\".\"writes\"() as id", "public.writes()"},
            // A login reading another's views: the routines they call are not this login's to
            // see, and may do anything.
            {"peeker", "select id from max_view", "set_max, a routine of the database's own that this login cannot see"},
            {"peeker", "select id from testdb.max_outer", "set_max"},
            // The same through a view it may read over one it may not, at any depth: the
            // name the check cannot follow refuses the read, whatever that view calls.
            {"peeker", "select * from mv_wrap", "what the view testdb.mv_wrap reads: a view or routine this login cannot see"},
            {"peeker", "select id from mv_wrap union select 2", "what the view testdb.mv_wrap"},
            {"peeker", "select id from mv_top", "what the view testdb.mv_wrap"},
            {"peeker", "select id from quiet_wrap", "what the view testdb.quiet_wrap"},
            {"peeker", "select id from v_trick",
             "what the view testdb.v_trick reads, which cannot be told for certain: shop.v_plain in its definition"},
            {"peeker", "select id from ins_wrap", "what the view testdb.ins_wrap reads, which writes"},
            {"peeker", "select id from v_trick_cte",
             "what the view testdb.v_trick_cte reads, which cannot be told for certain: shop.v_plain"},
            {"mariadb", "select ins_row() as id", "ins_row"},
            {"mariadb", "select id from ins_wrap", "ins_row"},
        };
        for (const auto &w : writers)
            QTest::addRow("%s, %s", w.kind, w.sql) << w.kind << w.sql << false << false << writer + QString::fromLatin1(w.name);
        const char *const plain[] = {
            "select 1 as id, random() < 2 as r, now() <= clock_timestamp() as later, gen_random_uuid() is not null as u",
            "select count(*) as id, '7'::int + amount::int as n from sales where amount is not null group by 2",
            "select a.id, b.name from sales a join sales b on a.id = b.id where a.day::date > '2000-01-01'",
            "select count(*) as id from pg_stat_activity", "select id from sales where id = any(array[1, 2])",
            "select row_number() over (order by amount) as id from sales", "select reads_only(id) as id from sales",
            "select 5::okd as id, ('{6}'::okd[])[1] as six", "select 1 as id, table_to_xml('sales', true, false, '')::text as x",
            "select 1 as id, schema_to_xml('plain_schema', true, false, '')::text as x",
            "select id from sales tablesample system (100)",
            // Functions and operators of these names off the path are not what the text calls.
            "select now() as id, lower(name) as n from sales where name in ('a,b') or name like 'x%'",
            "select id from plain_parted", "select id from file_rows",
            // A domain's name inside a string or a comment is no name the parse resolves.
            "select 1 as id, 'evd' as e", "select 1 as id, $$comp_evd$$ as c, $q$evr$q$ as r -- evd",
            "select 1 as id, E'\\'evd' as e /* evd */"};
        for (const char *sql : plain)
            QTest::addRow("postgres, %s", sql) << "postgres" << sql << false << true << QString();
        // What the server resolves for the text is what it calls, not every name on the path:
        // the catalog's "=" of integers, one named with its schema, one inside a string.
        for (const char *sql : {"select 1 as id", "select now() as id, name from sales", "select id from plain_parted",
                                "select id, 'password=hunter2' as p from sales where id = 1",
                                "select id, pg_catalog.lower(name) as n from sales where id OPERATOR(pg_catalog.=) 2",
                                "select a.id from sales a join sales b using (id) where a.id in (1, 3)"})
            QTest::addRow("hostile, %s", sql) << "hostile" << sql << false << true << QString();
        QTest::newRow("mariadb, plain functions")
            << "mariadb" << "select 1 as id, rand() < 2 as r, now() as t, cast(amount as char) as a from sales"
            << false << true << QString();
        QTest::newRow("mariadb, a plain view") << "mariadb" << "select id from plain_view" << false << true << QString();
        // Refused by the server as its read-only transaction prepares it.
        QTest::newRow("mariadb, a view moving a sequence") << "mariadb" << "select id from my_seq_view" << false << false
                                                           << writer + "nextval";
        QTest::newRow("mariadb, a view calling built-ins") << "mariadb" << "select id, name from peek_plain order by id" << false
                                                           << true << QString();
        QTest::newRow("peeker, another's view calling built-ins")
            << "peeker" << "select id, name from peek_plain order by id" << false << true << QString();
        // Views it may see over views it may see, one read twice, read as before.
        // The server's optimizer trace says this login sees every view the query opens: a name
        // the count could not tell for certain does not matter.
        QTest::newRow("mariadb, a derived table named as a database, for a login that sees every view")
            << "mariadb" << "select id from alias_plain" << false << true << QString();
        QTest::newRow("peeker, a writing view's name in a text") << "peeker" << "select length('ins_wrap') as id" << false << true
                                                                  << QString();
        QTest::newRow("peeker, a derived table beside a view of another database")
            << "peeker" << "select id from peek_derived" << false << true << QString();
        QTest::newRow("peeker, views over its views")
            << "peeker" << "select t.id from peek_twice t join peek_outer o on t.id = o.id union all select id from peek_plain"
            << false << true << QString();
        QTest::newRow("postgres, a name spelled with Unicode escapes")
            << "postgres" << "select U&\"dblink\\005fexec\"('%CONN%', 'insert into written values (1)') as id" << false
            << false << unsure;
        QTest::newRow("mariadb, a join") << "mariadb" << "select a.id from sales a join sales b on a.id = b.id" << false << true
                                         << QString();
        QTest::newRow("postgres, a dollar-quoted body that writes")
            << "postgres" << "do $$ begin execute 'drop table sales'; end $$" << false << false << not_query;
        QTest::newRow("postgres, dollar quotes around the end")
            << "postgres" << "select $q$ -- $q$ as id -- $q$\r; commit; drop table sales" << true << false << QString();
        QTest::newRow("postgres, '#' before the end") << "postgres" << "select 1 as id #\r; commit; drop table sales"
                                                      << false << false << QString();
        QTest::newRow("postgres, an insert giving rows") << "postgres" << "insert into sales (id) values (9) returning id"
                                                         << false << false << QString();
        QTest::newRow("postgres, a delete in a common table expression")
            << "postgres" << "with gone as (delete from sales returning id) select * from gone" << false << false << QString();
        QTest::newRow("mariadb, '--' before a no-break space")
            << "mariadb"
            << "select 1 --\u00a0id as id from (select 1 as `\u00a0id`) t; set session transaction read write; commit; drop table sales"
            << false << false << unsure;
        // A compound statement is one statement to MariaDB: its COMMIT would end the read.
        QTest::newRow("mariadb, a compound statement hiding behind '--' and U+2003")
            << "mariadb"
            << "BEGIN NOT ATOMIC SELECT 1 --\u2003id INTO @x FROM (SELECT 1 AS `\u2003id`) t; COMMIT; SET SESSION TRANSACTION "
               "READ WRITE; DROP TABLE sales; SELECT 1 AS id; END"
            << false << false << unsure;
        QTest::newRow("mariadb, a compound statement")
            << "mariadb" << "begin not atomic commit; set session transaction read write; drop table sales; select 1 as id; end"
            << true << false << QString();
        QTest::newRow("mariadb, IF") << "mariadb" << "BEGIN NOT ATOMIC IF 1 = 1 THEN DROP TABLE sales; END IF; END" << true
                                     << false << QString();
        QTest::newRow("mariadb, WHILE") << "mariadb" << "begin not atomic while 1 = 1 do drop table sales; end while; end"
                                        << true << false << QString();
        QTest::newRow("mariadb, CALL") << "mariadb" << "CALL drop_sales()" << false << false << not_query;
        QTest::newRow("mariadb, call without parentheses") << "mariadb" << "call drop_sales" << false << false << not_query;
        QTest::newRow("mariadb, an executable comment") << "mariadb" << "/*! DROP TABLE sales */ SELECT 1 as id" << false
                                                        << false << unsure;
        QTest::newRow("mariadb, MariaDB's executable comment")
            << "mariadb" << "/*M!100000 DROP TABLE sales */ SELECT 1 as id" << false << false << unsure;
        QTest::newRow("mariadb, '#' before a line separator")
            << "mariadb" << "select 1 as id #\u2028; commit; drop table sales" << false << true << QString();
        QTest::newRow("mariadb, a compound statement after '#'")
            << "mariadb" << "select 1 as id # x\nbegin not atomic drop table sales; end" << true << false << QString();
        QTest::newRow("mariadb, into outfile") << "mariadb" << "select id from sales into outfile '%DB%/made-outfile'" << false
                                               << false << not_query;
        QTest::newRow("mariadb, INTO OUTFILE in the data folder")
            << "mariadb" << "SELECT 1 AS id INTO OUTFILE 'made-relative'" << false << false << not_query;
        QTest::newRow("mariadb, into outfile before from")
            << "mariadb" << "select id into outfile '%DB%/made-early' from sales" << false << false << not_query;
        QTest::newRow("mariadb, into outfile after a union")
            << "mariadb" << "select 1 as id union select 2 into outfile '%DB%/made-union'" << false << false << not_query;
        QTest::newRow("mariadb, into dumpfile") << "mariadb" << "select 1 as id into dumpfile '%DB%/made-dumpfile'" << false
                                                << false << not_query;
        QTest::newRow("mariadb, into a variable") << "mariadb" << "select 1 into @x" << false << false << not_query;
        QTest::newRow("mariadb, set") << "mariadb" << "set session transaction read write" << false << false << not_query;
        QTest::newRow("mariadb, show") << "mariadb" << "show tables" << false << false << not_query;
        // PostgreSQL as its superuser: COPY runs programs and writes files in a read-only
        // transaction; it is not a query.
        QTest::newRow("postgres, copy to a program")
            << "postgres" << "copy (select 1) to program 'touch %DB%/made-program'" << false << false << not_query;
        QTest::newRow("postgres, COPY TO a file") << "postgres" << "COPY sales TO '%DB%/made-copy'" << false << false << not_query;
        QTest::newRow("postgres, copy to a program after a comment")
            << "postgres" << "/* a read */ Copy (select id from sales) To Program 'touch %DB%/made-program2'" << false << false
            << not_query;
        QTest::newRow("postgres, copy to stdout") << "postgres" << "copy sales to stdout" << false << false << not_query;
        QTest::newRow("postgres, select into") << "postgres" << "select id into made_table from sales" << false << false
                                               << not_query;
        QTest::newRow("postgres, show") << "postgres" << "show search_path" << false << false << not_query;
        QTest::newRow("postgres, table") << "postgres" << "table sales" << false << true << QString();
        QTest::newRow("sqlite, a pragma function") << "sqlite" << "select cid as id, name from pragma_table_info('sales')"
                                                   << false << true << QString();
        QTest::newRow("sqlite, another pragma function")
            << "sqlite" << "SELECT count(*) + 1 AS id FROM pragma_index_list('sales')" << false << true << QString();
        QTest::newRow("mariadb, '#' ended by a carriage return")
            << "mariadb" << "select 1 as id # x\r; set session transaction read write; commit; drop table sales" << false << true << QString();
        QTest::newRow("sqlite, attach") << "sqlite" << "attach '%OUT%/x.db' as x" << false << false << "ATTACH and DETACH are not allowed";
        QTest::newRow("sqlite, vacuum into") << "sqlite" << "vacuum into '%OUT%/y.db'" << false << false << QString();
        QTest::newRow("sqlite, a pragma that writes") << "sqlite" << "pragma user_version = 7" << false << false << QString();
        QTest::newRow("sqlite, a function that loads code")
            << "sqlite" << "select load_extension('%OUT%/evil.so') as id" << false << false << QString();
    }
    void reads_change_nothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, sql);
        QFETCH(bool, two);
        QFETCH(bool, reads);
        QFETCH(QString, says);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const QString server = server_of(kind);
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        sql.replace(QStringLiteral("%OUT%"), outside.path());
        const QString server_folder = server == QLatin1String("postgres") ? m_pg->folder()
                                      : server == QLatin1String("mariadb") ? m_my->folder()
                                                                           : QString();
        sql.replace(QStringLiteral("%DB%"), server_folder);
        if (server == QLatin1String("postgres"))
            sql.replace(QStringLiteral("%CONN%"), pg_conn());
        for (auto it = m_type_oids.cbegin(); it != m_type_oids.cend(); ++it)
            sql.replace(it.key(), it.value());
        // Another session, which no read may end, and which looks at the server after each road.
        std::optional<QSqlDatabase> watcher;
        const QString watcher_name = QStringLiteral("watcher");
        if (server != QLatin1String("sqlite")) {
            const bool pg = server == QLatin1String("postgres");
            watcher = QSqlDatabase::addDatabase(pg ? QStringLiteral("QPSQL") : QStringLiteral("QMYSQL"), watcher_name);
            watcher->setHostName(QStringLiteral("127.0.0.1"));
            watcher->setPort(pg ? m_pg->port() : m_my->port());
            watcher->setDatabaseName(DbServer::DATABASE);
            QVERIFY2(watcher->open(DbServer::USER, DbServer::PASSWORD), qPrintable(watcher->lastError().text()));
        }
        const auto state_of = [&](const QString &sql) {
            QSqlQuery q(*watcher);
            return q.exec(sql) && q.next() ? q.value(0).toString() : q.lastError().text();
        };
        const auto close_watcher = qScopeGuard([&] {
            if (!watcher)
                return;
            watcher->close();
            watcher.reset();
            QSqlDatabase::removeDatabase(watcher_name);
        });
        const auto refused = [&](const OPResult &r, const QString &road) {
            const QString text = r.msgs.join(' ') + r.msg.value_or(QString()) + r.details.value_or(QString());
            if (reads)
                return r.success ? QString() : QStringLiteral("%1 failed: %2").arg(road, text);
            if (r.success)
                return QStringLiteral("%1 succeeded").arg(road);
            if (two && !text.contains(QStringLiteral("more than one statement")))
                return QStringLiteral("%1 did not say why: %2").arg(road, text);
            if (!says.isEmpty() && !text.contains(says))
                return QStringLiteral("%1 was not refused by the database: %2").arg(road, text);
            return QString();
        };
        const auto rows_left = [&] {
            auto count = preview(conf(server), QStringLiteral("select count(*) from sales"));
            return count && count->op_result.success ? read_csv_bytes(count->csv_str->toUtf8()).cell(0, 0).as_int() : -1;
        };
        // The server as it was: nothing written, moved or ended, and no file made.
        const auto unchanged = [&](const QString &road) {
            QVERIFY2(QDir(outside.path()).isEmpty(), qPrintable(QDir(outside.path()).entryList().join(' ')));
            if (!server_folder.isEmpty()) {
                QStringList made;
                for (QDirIterator it(server_folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                     QDirIterator::Subdirectories);
                     it.hasNext();)
                    if (const QString name = QFileInfo(it.next()).fileName(); name.startsWith(QLatin1String("made")))
                        made << it.filePath();
                QVERIFY2(made.isEmpty(), qPrintable(road + QStringLiteral(": ") + made.join(' ')));
            }
            if (server == QLatin1String("postgres")) {
                // The rows, no new table, the sequence unmoved, no replication slot, nothing
                // written through another session.
                const QString state = state_of(QStringLiteral(
                    "select (select count(*) from sales) || ' ' || (to_regclass('made_table') is null) || ' ' || "
                    "(select last_value || ' ' || is_called from seq) || ' ' || (select count(*) from pg_replication_slots) "
                    "|| ' ' || (select count(*) from written)"));
                QVERIFY2(state == QLatin1String("3 true 1 false 0 0"), qPrintable(road + QStringLiteral(": ") + state));
            }
            if (server == QLatin1String("mariadb")) {
                // The rows, the sequence unmoved, the server's settings as they were and
                // nothing inserted.
                const QString state = state_of(QStringLiteral(
                    "select concat((select count(*) from sales), ' ', next_not_cached_value, ' ', @@GLOBAL.max_connections, "
                    "' ', (select count(*) from written)) from seq"));
                QVERIFY2(state == QStringLiteral("3 1 ") + m_my_max_connections.trimmed() + QStringLiteral(" 0"),
                         qPrintable(road + QStringLiteral(": ") + state));
            }
            if (server == QLatin1String("sqlite")) {
                QVERIFY2(rows_left() == 3, qPrintable(road));
                auto version = preview(conf(kind), QStringLiteral("pragma user_version"));
                QVERIFY(version && version->op_result.success);
                QCOMPARE(read_csv_bytes(version->csv_str->toUtf8()).cell(0, 0).as_int(), 0);
            }
        };
        // Every road to the server reads the text the same (a preview); the kind's own also
        // through a load and a join, run and replayed.
        for (const QString &road : roads_of(kind)) {
            auto c = conf(road);
            OPResult failure;
            const auto previewed = preview(c, sql, &failure);
            const QString on_preview = refused(previewed ? previewed->op_result : failure, road + QStringLiteral(": the preview"));
            QVERIFY2(on_preview.isEmpty(), qPrintable(on_preview));
            // The logins whose connection or views are the question load on every road too.
            if (road == kind || kind.startsWith(QLatin1String("hostile")) || kind.startsWith(QLatin1String("peeker"))) {
                QCOMPARE(rows_left(), 3);
                c->sql_query = sql;
                LoadWSRequest load;
                load.conn_conf = worker_dict_of(*c);
                const OPResult loaded = api_manager_glbl().get_op_result(m_client, load);
                const QString on_load = refused(loaded, road + QStringLiteral(": the load"));
                QVERIFY2(on_load.isEmpty(), qPrintable(on_load));
                QCOMPARE(rows_left(), 3);
            }
            if (road != kind) {
                unchanged(road);
                if (QTest::currentTestFailed())
                    return;
                continue;
            }

            // A join on a worksheet of the worker, run and then replayed from its loaded data.
            {
                QFile left(QDir(m_worker.home()).filePath(QStringLiteral("reads_left.csv")));
                QVERIFY(left.open(QIODevice::WriteOnly));
                left.write("id,qty\n1,10\n");
            }
            // One worksheet of the worker, loaded afresh for each text.
            if (!m_joining)
                m_joining = std::make_unique<WorksheetManager>(m_worker.node());
            QVERIFY(m_joining->load(std::make_shared<NodeFileConnConf>(QStringLiteral("reads_left.csv"))).success);
            WorksheetManager &remote = *m_joining;
            const StepList join{Step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(c)},
                                                      {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                                      {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                                      {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                                      {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}})};
            for (bool replay : {false, true}) {
                const OPResult joined = remote.run_step_list_on_node(join, replay);
                const QString on_join = refused(joined, replay ? QStringLiteral("the replayed join") : QStringLiteral("the join"));
                QVERIFY2(on_join.isEmpty(), qPrintable(on_join));
                QCOMPARE(rows_left(), 3);
            }
            unchanged(road);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A read, refused or not, leaves nothing in the server's log with the server's own
    // settings: neither its text nor a secret written in it, nor an error of its check.
    void reads_leave_nothing_in_the_server_log()
    {
        if (!skip_unless_running(QStringLiteral("postgres")))
            VELMORA_PEER_MISSING(qPrintable(m_pg_error));
        QFile log(m_pg->folder() + QStringLiteral("/server.log"));
        const qint64 before = QFileInfo(log).size();
        const struct {
            const char *kind, *sql;
            bool reads;
        } reads[] = {
            {"postgres", "select id as logmark_a, 'password=hunter2' as p from sales", true},
            {"postgres", "select logmark_b.id from sales logmark_b where id = any(array[1, 2])", true},
            {"postgres", "select count(*) as logmark_c from pg_stat_activity", true},
            {"postgres", "select nextval('seq') as logmark_d", false},
            {"postgres", "select ('(5)'::comp_evd).a as logmark_e", false},
            {"postgres", "select id as logmark_f from prog_rows", false},
            {"hostile", "select lower(name) as logmark_g from sales", false},
            {"hostile", "select 1 as logmark_h", true},
        };
        QStringList unexpected;
        for (int round = 0; round < 2; ++round)
            for (const auto &r : reads) {
                OPResult failure;
                const auto answer = preview(conf(QString::fromLatin1(r.kind)), QString::fromLatin1(r.sql), &failure);
                if ((answer && answer->op_result.success) != r.reads)
                    unexpected << QString::fromLatin1(r.sql);
            }
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.seek(before));
        const QByteArray added = log.readAll();
        QVERIFY2(!added.contains("logmark") && !added.contains("hunter2") && !added.contains("parse tree") &&
                     !added.contains("ERROR"),
                 added.left(3000).constData());
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("; "))));
    }

    // The check's own search path ends with it: the query resolves its names on its role's.
    // On every road, though each connection starts on a fixed path of its own.
    void a_read_keeps_its_role_s_search_path_data()
    {
        QTest::addColumn<QString>("road");
        for (const QString &road : roads_of(QStringLiteral("hostile")))
            QTest::newRow(qPrintable(road)) << road;
    }
    void a_read_keeps_its_role_s_search_path()
    {
        QFETCH(QString, road);
        if (!skip_unless_running(QStringLiteral("hostile")))
            VELMORA_PEER_MISSING(qPrintable(m_pg_error));
        OPResult failure;
        const auto answer = preview(conf(road), QStringLiteral("select current_setting('search_path') as p"), &failure);
        QVERIFY2(answer && answer->op_result.success, qPrintable(failure.msgs.join(' ') + failure.msg.value_or(QString())));
        QCOMPARE(read_csv_bytes(answer->csv_str->toUtf8()).cell_text(0, 0), QStringLiteral("s1, pg_catalog, public"));
    }

    // A read that runs long ends on its server whenever its owner goes: its client cancels it
    // (the wait for its answer stopped), leaves, or frees its worker process, the worker stops
    // or is killed. The query is gone from the server's list soon after, not when it ends by
    // itself. A second read of the same worksheet sent while the first runs (a load behind a
    // preview runs beside it; a load behind a load waits for the worksheet and starts only
    // after the owner went) ends too. A cancel from another connection leaves it running.
    void cancel_ends_the_read_on_the_server_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("load");
        QTest::addColumn<bool>("behind");
        for (const char *kind : {"postgres", "mariadb"})
            for (const char *how : {"the client cancels", "the client leaves", "its worker process is freed", "the worker stops",
                                    "the worker is killed"})
                for (const bool load : {false, true}) {
                    const QString road = QString::fromLatin1(how);
                    const bool behind = road == QLatin1String("the client leaves") || road == QLatin1String("its worker process is freed") ||
                                        road == QLatin1String("the worker stops");
                    QTest::addRow("%s, %s, %s%s", kind, how, load ? "a load" : "a preview", behind ? " and a load behind it" : "")
                        << QString::fromLatin1(kind) << road << load << behind;
                }
    }
    void cancel_ends_the_read_on_the_server()
    {
        QFETCH(QString, kind);
        QFETCH(QString, how);
        QFETCH(bool, load);
        QFETCH(bool, behind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const bool pg = kind == QLatin1String("postgres");
        const bool cancels = how == QLatin1String("the client cancels");
        const QString sql = pg ? QStringLiteral("select pg_sleep(600) as id") : QStringLiteral("select sleep(600) as id");
        const auto running = [&] {
            QString out;
            const bool asked = pg ? m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"),
                                                    &out)
                                  : m_my->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where "
                                                                   "info like concat('%sleep(6', '00)%') and id <> connection_id()"),
                                                    &out);
            return asked ? out.trimmed().toInt() : -1;
        };
        QCOMPARE(running(), 0);
        WorkerFixture own({.home = WorkerFixture::home_with_files_of(m_worker.home())});
        QVERIFY2(own.start(), qPrintable(own.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(own.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto c = conf(kind);
        c->sql_query = sql;
        std::atomic<bool> stop_waiting{false};
        std::atomic<bool> stopped{false};
        std::atomic<bool> behind_sent{false};
        // Asks on a thread of its own; sent is set once the request is on its way.
        const auto asking = [c, client = client, &stop_waiting](bool as_load, std::atomic<bool> *sent, std::atomic<bool> *stopped) {
            return std::thread([c, client, as_load, sent, stopped, &stop_waiting] {
                const StopCheck should_stop = [&stop_waiting, sent] {
                    if (sent)
                        *sent = true;
                    return stop_waiting.load();
                };
                try {
                    if (as_load) {
                        LoadWSRequest req;
                        req.conn_conf = worker_dict_of(*c);
                        api_manager_glbl().get_response(client, req, 120000, should_stop);
                    } else {
                        PreviewRequest req;
                        req.conn_conf = worker_dict_of(*c);
                        req.preview_rows = 10;
                        api_manager_glbl().get_response(client, req, 120000, should_stop);
                    }
                } catch (const RequestStoppedError &) {
                    if (stopped)
                        *stopped = true;
                } catch (...) {
                }
            });
        };
        std::thread first = asking(load, nullptr, &stopped);
        std::thread second;
        auto join = qScopeGuard([&] {
            stop_waiting = true;
            first.join();
            if (second.joinable())
                second.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(running() == 1, velmora_test::wait_ms());
        if (behind) {
            second = asking(true, &behind_sent, nullptr);
            QTRY_VERIFY(behind_sent);
            // Answered after the worker read the load sent before it on the same connection.
            QVERIFY(api_manager_glbl().get_op_result(client, HeartBeatRequest()).success);
            // Beside a preview it runs at once; behind a load it waits for the worksheet.
            if (!load)
                QTRY_VERIFY_WITH_TIMEOUT(running() == 2, velmora_test::wait_ms());
        }
        // The worker's own word that a read of this worker process ended as it failed.
        const int reads = behind ? 2 : 1;
        WebsClientPtr watcher;
        const auto reads_ended = [&] {
            ViewLogsRequest logs;
            const auto answer = ask<ViewLogsResponse>(watcher, logs);
            if (!answer)
                return -1;
            const QRegularExpression ended(QStringLiteral("worker %1 (LoadWSRequest|PreviewRequest) failed").arg(id));
            return int(answer->logs.split(QLatin1Char('\n')).filter(ended).size());
        };
        if (!cancels && how != QLatin1String("the worker stops") && how != QLatin1String("the worker is killed")) {
            auto [w, w_id, w_made] = api_manager_glbl().create_worker(own.node());
            QVERIFY2(w_made.success, qPrintable(w_made.msg.value_or(QString())));
            watcher = w;
        }
        if (cancels) {
            // Another connection's ids count from 1 as this one's do: its cancels name this
            // read's request too, are not this connection's, and are refused.
            auto [other, other_id, other_made] = api_manager_glbl().create_worker(own.node());
            QVERIFY2(other_made.success, qPrintable(other_made.msg.value_or(QString())));
            for (qint64 request = 0; request < 16; ++request) {
                CancelRequest cancel;
                cancel.cancel_request_id = request;
                QVERIFY(!api_manager_glbl().get_op_result(other, cancel).success);
            }
            QTest::qWait(2000);
            QCOMPARE(running(), 1);
            stop_waiting = true;
            first.join();
            join.dismiss();
            QVERIFY(stopped);
        } else if (how == QLatin1String("the worker stops")) {
            own.stop();
        } else if (how == QLatin1String("the worker is killed")) {
            own.kill_now();
        } else if (how == QLatin1String("its worker process is freed")) {
            // From another connection, as a closed tab's clean-up may: the reading one stays.
            KillWorkerRequest kill;
            kill.kill_worker_id = id;
            QVERIFY(api_manager_glbl().get_op_result(watcher, kill).success);
        } else {
            client->close();
        }
        if (watcher)
            QTRY_COMPARE_WITH_TIMEOUT(reads_ended(), reads, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(running() == 0, velmora_test::wait_ms());
        if (cancels) {
            // The same connection reads on.
            PreviewRequest again;
            auto one = conf(kind);
            one->sql_query = QStringLiteral("select 7 as id");
            again.conn_conf = worker_dict_of(*one);
            again.preview_rows = 10;
            auto answer = std::dynamic_pointer_cast<PreviewResponse>(api_manager_glbl().get_response(client, again, 120000));
            QVERIFY(answer);
            QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msg.value_or(QString())));
            QCOMPARE(read_csv_bytes(answer->csv_str->toUtf8()).cell(0, 0).as_int(), 7);
        }
    }

    // A client that leaves 0-20 ms after sending a read (before the read reached its server,
    // or while it was reaching it) leaves nothing running there: the read, once the worker
    // took it, ends as cancelled.
    void a_read_sent_just_before_its_client_leaves_ends_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("after_msecs");
        for (const char *kind : {"postgres", "mariadb"})
            for (const int after : {0, 2, 5, 10, 20})
                QTest::addRow("%s, %d ms", kind, after) << QString::fromLatin1(kind) << after;
    }
    void a_read_sent_just_before_its_client_leaves_ends()
    {
        QFETCH(QString, kind);
        QFETCH(int, after_msecs);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const bool pg = kind == QLatin1String("postgres");
        const auto running = [&] {
            QString out;
            const bool asked = pg ? m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"),
                                                    &out)
                                  : m_my->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where "
                                                                   "info like concat('%sleep(6', '00)%') and id <> connection_id()"),
                                                    &out);
            return asked ? out.trimmed().toInt() : -1;
        };
        QCOMPARE(running(), 0);
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto c = conf(kind);
        c->sql_query = pg ? QStringLiteral("select pg_sleep(600) as id") : QStringLiteral("select sleep(600) as id");
        std::atomic<bool> sent{false};
        std::thread asking([c, client = client, &sent] {
            PreviewRequest req;
            req.conn_conf = worker_dict_of(*c);
            req.preview_rows = 10;
            try {
                api_manager_glbl().get_response(client, req, 120000, [&sent] {
                    sent = true;
                    return false;
                });
            } catch (...) {
            }
        });
        auto join = qScopeGuard([&] { asking.join(); });
        QTRY_VERIFY(sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_msecs));
        // The close goes after the request on the connection: the worker reads the request first.
        client->close();
        const QRegularExpression ended(QStringLiteral("worker %1 PreviewRequest failed").arg(id));
        QTRY_VERIFY_WITH_TIMEOUT(ask<ViewLogsResponse>(m_client, ViewLogsRequest())->logs.split(QLatin1Char('\n')).filter(ended).size() == 1,
                                 velmora_test::wait_ms());
        QTRY_COMPARE_WITH_TIMEOUT(running(), 0, velmora_test::wait_ms());
    }

    // A cancel that comes while the read is still connecting, to a server that takes the
    // connection and answers nothing yet, says what it did: either the read ends as cancelled,
    // or the answer says it could not stop it and the read goes on; once the server answers
    // (or drops the connection) the read ends, as cancelled when it got that far, reading nothing.
    void a_cancel_during_the_connect_says_what_it_did_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("answers");
        for (const char *kind : {"postgres", "postgres-odbc", "mariadb", "mariadb-odbc"})
            for (const bool answers : {false, true})
                QTest::addRow("%s, then the server %s", kind, answers ? "answers" : "drops it") << QString::fromLatin1(kind) << answers;
    }
    void a_cancel_during_the_connect_says_what_it_did()
    {
        QFETCH(QString, kind);
        QFETCH(bool, answers);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const bool pg = is_pg(kind);
        HeldServer held((pg ? m_pg : m_my)->port());
        QVERIFY(held.port() > 0);
        auto c = conf(kind);
        c->set_value(QStringLiteral("port"), held.port());
        // Longer than the test: only the server's answer or its drop ends the connect.
        c->set_value(QStringLiteral("connect_timeout"), 600);
        c->sql_query = pg ? QStringLiteral("select pg_sleep(600) as id") : QStringLiteral("select sleep(600) as id");
        const auto sleeping = [&] {
            QString out;
            const bool asked = pg ? m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                                  : m_my->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where "
                                                                   "info like concat('%sleep(6', '00)%') and id <> connection_id()"),
                                                    &out);
            return asked ? out.trimmed().toInt() : -1;
        };
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto close = qScopeGuard([client = client] { client->close(); });
        std::atomic<bool> answered{false};
        OPResult read;
        std::thread asking([c, client = client, &answered, &read] {
            PreviewRequest req;
            req.conn_conf = worker_dict_of(*c);
            req.preview_rows = 10;
            try {
                if (const APIResponsePtr answer = api_manager_glbl().get_response(client, req, 120000))
                    read = answer->op_result;
            } catch (const VMRError &e) {
                read.set_error(e.message());
            }
            answered = true;
        });
        auto join = qScopeGuard([&] {
            held.drop();
            asking.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(held.holds(), velmora_test::wait_ms());
        // The connection's own requests are numbered from 1: the one among them still under
        // way is the read.
        std::optional<OPResult> cancel;
        for (qint64 target = 0; target < 32 && !cancel; ++target) {
            CancelRequest req;
            req.cancel_request_id = target;
            const OPResult r = api_manager_glbl().get_op_result(client, req);
            if (r.success || !r.msg.value_or(QString()).startsWith(QLatin1String("Nothing was cancelled: this connection has no request")))
                cancel = r;
        }
        QVERIFY2(cancel, "no cancel named the read");
        const bool stopped = cancel->success;
        if (!stopped) {
            QVERIFY2(!answered, qPrintable(read.msg.value_or(QString())));
            QVERIFY2(cancel->msg.value_or(QString()).contains(QLatin1String("still connecting")), qPrintable(cancel->msg.value_or(QString())));
        }
        if (answers)
            held.let_go();
        else
            held.drop();
        QTRY_VERIFY_WITH_TIMEOUT(answered || sleeping() > 0, velmora_test::wait_ms());
        QCOMPARE(sleeping(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(answered, velmora_test::wait_ms());
        join.dismiss();
        held.drop();
        asking.join();
        QVERIFY(!read.success);
        if (stopped || answers)
            QVERIFY2(read.msg.value_or(QString()).contains(QLatin1String("cancelled")), qPrintable(read.msg.value_or(QString())));
    }

    // No server connection the worker made outlives its stop, its kill or its client: the
    // server itself lists none of that login's sessions once the worker ended, on each road,
    // while a read ran on it or a write waited there for a table another session locked.
    void no_connection_outlives_the_worker_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("write");
        for (const char *kind : {"postgres", "postgres-odbc", "mariadb", "mariadb-odbc"})
            for (const bool write : {false, true})
                for (const char *how : {"the worker stops", "the worker is killed", "the client leaves"})
                    // A write whose client left is still the user's: it waits on for its lock.
                    if (!write || qstrcmp(how, "the client leaves") != 0)
                        QTest::addRow("%s, %s, %s", kind, write ? "a write waiting for a lock" : "a read", how)
                            << QString::fromLatin1(kind) << QString::fromLatin1(how) << write;
    }
    void no_connection_outlives_the_worker()
    {
        QFETCH(QString, kind);
        QFETCH(QString, how);
        QFETCH(bool, write);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        const bool pg = is_pg(kind);
        // A session of the test's own holds the written table.
        const QString holder_name = QStringLiteral("holder");
        std::optional<QSqlDatabase> holder;
        QString holder_id = QStringLiteral("-1");
        auto release = qScopeGuard([&] {
            if (holder) {
                holder->rollback();
                holder->close();
                holder.reset();
            }
            QSqlDatabase::removeDatabase(holder_name);
        });
        if (write) {
            QVERIFY2((pg ? m_pg : m_my)->admin_sql(QStringLiteral("create table if not exists locked_out (id bigint)")),
                     qPrintable((pg ? m_pg : m_my)->error()));
            holder = QSqlDatabase::addDatabase(pg ? QStringLiteral("QPSQL") : QStringLiteral("QMYSQL"), holder_name);
            holder->setHostName(QStringLiteral("127.0.0.1"));
            holder->setPort((pg ? m_pg : m_my)->port());
            holder->setDatabaseName(DbServer::DATABASE);
            QVERIFY2(holder->open(DbServer::USER, DbServer::PASSWORD), qPrintable(holder->lastError().text()));
            QSqlQuery q(*holder);
            QVERIFY(q.exec(pg ? QStringLiteral("select pg_backend_pid()") : QStringLiteral("select connection_id()")) && q.next());
            holder_id = q.value(0).toString();
            if (pg) {
                QVERIFY(holder->transaction());
                QVERIFY2(q.exec(QStringLiteral("lock table locked_out in access exclusive mode")), qPrintable(q.lastError().text()));
            } else {
                QVERIFY2(q.exec(QStringLiteral("lock tables locked_out write")), qPrintable(q.lastError().text()));
            }
        }
        // The login's sessions on the server but the holder's, or those of them that wait (-1: not asked).
        const auto sessions = [&](bool waiting) {
            QString out;
            const bool asked =
                pg ? m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where usename = '%1' and "
                                                    "backend_type = 'client backend' and pid <> pg_backend_pid() and pid <> %2%3")
                                         .arg(DbServer::USER, holder_id,
                                              waiting ? QStringLiteral(" and (wait_event = 'PgSleep' or wait_event_type = 'Lock')")
                                                      : QString()),
                                     &out)
                   : m_my->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where user = '%1' and id <> %2%3")
                                         .arg(DbServer::USER, holder_id,
                                              waiting ? QStringLiteral(" and (info like concat('%sleep(6', '00)%') or state like 'Waiting for table%')")
                                                      : QString()),
                                     &out);
            return asked ? out.trimmed().toInt() : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(sessions(false), 0, velmora_test::wait_ms());
        WorkerFixture own({.home = WorkerFixture::home_with_files_of(m_worker.home())});
        QVERIFY2(own.start(), qPrintable(own.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(own.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto c = conf(kind);
        if (write) {
            c->sql_query = QStringLiteral("select 1 as id");
            LoadWSRequest load;
            load.conn_conf = worker_dict_of(*c);
            const OPResult loaded = api_manager_glbl().get_op_result(client, load);
            QVERIFY2(loaded.success, qPrintable(loaded.msgs.join(' ')));
            c->target_table_name = QStringLiteral("locked_out");
        } else {
            c->sql_query = pg ? QStringLiteral("select pg_sleep(600) as id") : QStringLiteral("select sleep(600) as id");
        }
        std::atomic<bool> stop_waiting{false};
        std::thread asking([c, client = client, write, &stop_waiting] {
            try {
                const StopCheck stop = [&stop_waiting] { return stop_waiting.load(); };
                if (write) {
                    ExportDataRequest req;
                    req.conn_conf = worker_dict_of(*c);
                    api_manager_glbl().get_response(client, req, 120000, stop);
                } else {
                    LoadWSRequest req;
                    req.conn_conf = worker_dict_of(*c);
                    api_manager_glbl().get_response(client, req, 120000, stop);
                }
            } catch (...) {
            }
        });
        auto join = qScopeGuard([&] {
            stop_waiting = true;
            asking.join();
        });
        QTRY_COMPARE_WITH_TIMEOUT(sessions(true), 1, velmora_test::wait_ms());
        if (how == QLatin1String("the worker stops"))
            QVERIFY2(own.stops_by_itself(velmora_test::wait_ms()), qPrintable(own.errors()));
        else if (how == QLatin1String("the worker is killed"))
            own.kill_now();
        else
            client->close();
        // Before the holder lets the table go: what waited for it is gone too.
        QTRY_COMPARE_WITH_TIMEOUT(sessions(false), 0, velmora_test::wait_ms());
    }

    // Clients each in a read that waits on its server hold no thread another client's requests
    // need: while every one of 15 or 40 such reads runs, a new worker process, a load and its
    // frame are answered. Frames of worksheets whose load waits (more than the encoders) hold no
    // encoder meanwhile.
    void slow_reads_hold_no_other_request_data()
    {
        QTest::addColumn<int>("readers");
        QTest::addColumn<int>("loaders");
        QTest::newRow("15 readers, 6 loads with a frame behind") << 15 << 6;
        QTest::newRow("40 readers") << 40 << 0;
    }
    void slow_reads_hold_no_other_request()
    {
        QFETCH(int, readers);
        QFETCH(int, loaders);
        if (!skip_unless_running(QStringLiteral("postgres")))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        const auto running = [&] {
            QString out;
            return m_pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                       ? out.trimmed().toInt()
                       : -1;
        };
        QCOMPARE(running(), 0);
        WorkerFixture own({.home = WorkerFixture::home_with_files_of(m_worker.home())});
        QVERIFY2(own.start(), qPrintable(own.error()));
        QFile csv(QDir(own.home()).filePath(QStringLiteral("beside.csv")));
        QVERIFY(csv.open(QIODevice::WriteOnly));
        csv.write("region,amount\nN,10\nS,5\nN,7\n");
        csv.close();
        auto c = conf(QStringLiteral("postgres"));
        c->sql_query = QStringLiteral("select pg_sleep(600) as id");
        std::atomic<bool> stop_waiting{false};
        std::vector<std::thread> asking;
        std::deque<std::atomic<bool>> sent;
        auto join = qScopeGuard([&] {
            stop_waiting = true;
            for (std::thread &t : asking)
                t.join();
        });
        // Asks on a thread of its own until the test ends; the flag is set once it is on its way.
        const auto ask_aside = [&](const WebsClientPtr &client, std::shared_ptr<APIRequest> req) {
            std::atomic<bool> *flag = &sent.emplace_back(false);
            asking.emplace_back([client, req, flag, &stop_waiting] {
                try {
                    api_manager_glbl().get_response(client, *req, 900000, [&stop_waiting, flag] {
                        *flag = true;
                        return stop_waiting.load();
                    });
                } catch (...) {
                }
            });
            return flag;
        };
        auto preview = std::make_shared<PreviewRequest>();
        preview->conn_conf = worker_dict_of(*c);
        preview->preview_rows = 10;
        // A connection each (more than the worker processes a worker makes), naming one process.
        auto [first, shared_id, made] = api_manager_glbl().create_worker(own.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        for (int i = 0; i < readers; ++i) {
            auto client = std::make_shared<WebsClient>(own.node());
            client->connect_();
            client->worker_id = shared_id;
            ask_aside(client, preview);
        }
        auto load = std::make_shared<LoadWSRequest>();
        load->conn_conf = worker_dict_of(*c);
        for (int i = 0; i < loaders; ++i) {
            auto [client, id, made] = api_manager_glbl().create_worker(own.node());
            QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
            const std::atomic<bool> *load_sent = ask_aside(client, load);
            QTRY_VERIFY(*load_sent);
            const std::atomic<bool> *frame_sent = ask_aside(client, std::make_shared<GetDFRequest>());
            QTRY_VERIFY(*frame_sent);
            // Answered once the worker read the two sent before it on the same connection.
            QVERIFY(api_manager_glbl().get_op_result(client, HeartBeatRequest()).success);
        }
        QTRY_COMPARE_WITH_TIMEOUT(running(), readers + loaders, velmora_test::wait_ms());
        try {
            auto [other, other_id, other_made] = api_manager_glbl().create_worker(own.node());
            QVERIFY2(other_made.success, qPrintable(other_made.msg.value_or(QString())));
            WorksheetManager beside(own.node());
            const OPResult loaded = beside.load(std::make_shared<NodeFileConnConf>(csv.fileName()));
            QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
            auto [df, got] = api_manager_glbl().get_df(beside.webs_client, GetDFRequest());
            QVERIFY2(got.success, qPrintable(got.msg.value_or(QString())));
            QVERIFY(df);
            QCOMPARE(df->num_rows(), 3);
        } catch (const VMRError &e) {
            QFAIL(qPrintable(QStringLiteral("no answer beside the reads: ") + e.message()));
        }
        // Answered beside the reads, not after them.
        QCOMPARE(running(), readers + loaders);
        stop_waiting = true;
        for (std::thread &t : asking)
            t.join();
        join.dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(running(), 0, velmora_test::wait_ms());
    }

    // A batch failing after others went in leaves nothing behind: one transaction, also where
    // the table's CREATE commits (MariaDB).
    void failed_write_leaves_nothing_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"sqlite", "postgres", "mariadb"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void failed_write_leaves_nothing()
    {
        QFETCH(QString, kind);
        if (!skip_unless_running(kind))
            VELMORA_PEER_MISSING(qPrintable(kind + QStringLiteral(" could not start: ") + m_pg_error + m_my_error));
        auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        auto c = conf(QStringLiteral("sqlite"));
        // 2,500 rows (three batches); only the last one breaks the table's rule.
        c->sql_query = QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 2500) "
                                      "select case when i = 2500 then null else i end as id from n");
        LoadWSRequest load;
        load.conn_conf = worker_dict_of(*c);
        QVERIFY(api_manager_glbl().get_op_result(client, load).success);
        if (kind == QLatin1String("sqlite")) {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(QDir(m_worker.home()).filePath(QStringLiteral("shop.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY2(q.exec(QStringLiteral("create table strict_t (id INTEGER NOT NULL)")), qPrintable(q.lastError().text()));
        } else {
            DbServer &server = kind == QLatin1String("postgres") ? *m_pg : *m_my;
            QVERIFY2(server.admin_sql(QStringLiteral("create table strict_t (id INTEGER NOT NULL)")), qPrintable(server.error()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        auto out = conf(kind);
        out->target_table_name = QStringLiteral("strict_t");
        ExportDataRequest write;
        write.conn_conf = worker_dict_of(*out);
        QVERIFY(!api_manager_glbl().get_op_result(client, write).success);
        auto count = preview(conf(kind), QStringLiteral("select count(*) from strict_t"));
        QVERIFY(count && count->op_result.success);
        QCOMPARE(read_csv_bytes(count->csv_str->toUtf8()).cell(0, 0).as_int(), 0);
    }

    // The worker keeps one install script per extension kind in its connector folder.
    void connector_scripts()
    {
        const QString dir = QDir(m_worker.home()).filePath(QStringLiteral("velmora/connectors"));
        QVERIFY(QFileInfo(dir + QStringLiteral("/install_teradata_driver.sh")).isExecutable());
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/install_snowflake_driver.sh")));
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/install_postgresql_driver.sh")));
        RunScriptRequest run;
        run.script_path = dir + QStringLiteral("/install_teradata_driver.sh");
        run.wait_for_end = true;
        auto r = ask<RunScriptResponse>(m_client, run);
        QVERIFY(r);
        QVERIFY(!r->op_result.success);
        QVERIFY2(r->std_err.value_or(QString()).contains(QStringLiteral("no package with the Teradata driver")),
                 qPrintable(r->std_err.value_or(QString())));
        // Every script is one the shell can read (a quote in a message once broke one whole).
        const QStringList scripts = QDir(dir).entryList({QStringLiteral("install_*_driver.sh")}, QDir::Files);
        QVERIFY(scripts.size() >= 2);
        for (const QString &name : scripts) {
            QProcess sh;
            sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), QDir(dir).filePath(name)});
            QVERIFY(sh.waitForFinished(velmora_test::wait_ms()));
            QVERIFY2(sh.exitCode() == 0, qPrintable(name + QStringLiteral(": ") + QString::fromLocal8Bit(sh.readAllStandardError())));
        }
    }

    // A later worker brings the scripts an earlier one wrote up to date, and leaves the
    // administrator's own.
    void connector_scripts_of_an_earlier_worker()
    {
        QTemporaryDir home;
        const QString dir = home.filePath(QStringLiteral("velmora/connectors"));
        QVERIFY(QDir().mkpath(dir));
        const QByteArray old_ours("#!/bin/sh\n# Installs the SQL Server driver of this Cloud Worker from the machine's own packages; "
                                  "nothing is downloaded from elsewhere.\necho 'this machine's'\n");
        const QByteArray admins("#!/bin/sh\necho the administrator's own\n");
        for (const auto &[name, body] : {std::pair{"install_mssql_driver.sh", old_ours}, std::pair{"install_teradata_driver.sh", admins}}) {
            QFile f(QDir(dir).filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(body);
        }
        velmoratest::WorkerFixture later({.home = home.path()});
        QVERIFY2(later.start(), qPrintable(later.error()));
        auto read = [&](const char *name) {
            QFile f(QDir(dir).filePath(QString::fromLatin1(name)));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QCOMPARE(read("install_teradata_driver.sh"), admins);
        const QByteArray mssql = read("install_mssql_driver.sh");
        QVERIFY(mssql.startsWith(old_ours.left(old_ours.indexOf("\necho"))));
        QVERIFY2(mssql.contains("apt-get install -y tdsodbc"), mssql.constData());
        QProcess sh;
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), QDir(dir).filePath(QStringLiteral("install_mssql_driver.sh"))});
        QVERIFY(sh.waitForFinished(velmora_test::wait_ms()));
        QCOMPARE(sh.exitCode(), 0);
    }

    // Each function's own worker processes end with it: one Cloud Worker runs a bounded number
    // at once, and the whole binary's functions ask for more than that.
    void init()
    {
        m_pooled_before = m_worker.node() ? cloud_manager_glbl().pooled_clients(m_worker.node()->uuid) : QList<WebsClientPtr>{};
    }
    void cleanup()
    {
        if (!m_worker.node())
            return;
        const QList<WebsClientPtr> kept{m_client, m_ordered, m_zero_rows, m_capped, m_dates ? m_dates->webs_client : nullptr,
                                        m_joining ? m_joining->webs_client : nullptr};
        for (const WebsClientPtr &c : cloud_manager_glbl().pooled_clients(m_worker.node()->uuid))
            if (!m_pooled_before.contains(c) && !kept.contains(c))
                cloud_manager_glbl().remove_from_pool(c);
    }

    void cleanupTestCase()
    {
        m_joining.reset();
        m_dates.reset();
        m_capped.reset();
        m_zero_rows.reset();
        m_client.reset();
        m_ordered.reset();
        m_pg.reset();
        m_my.reset();
    }
};

QTEST_GUILESS_MAIN(TstWorkerSql)
#include "tst_worker_sql.moc"
