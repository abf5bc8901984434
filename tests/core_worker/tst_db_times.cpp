// Times read from and written to real MariaDB and PostgreSQL servers, natively and through
// ODBC, at the server's own precision: datetime(6), time(6) and timestamp(6) equal to the text
// the server prints for them (a .999999 is never .999000), and a worksheet's date-times written
// keep their microseconds as the server reads them back. The values no frame type holds as the
// server gave them, each told per column: zero dates (kept as the server's text), decimals past
// float64's digits, bytes that are no UTF-8.
#include "core/base/vmr_error.h"
#include "core/data/conn_conf_class.h"
#include "core/data/data_frame.h"
#include "core/data/io/json_io.h"
#include "core/data/value_format.h"
#include "support/db_servers.h"
#include "support/odbc_drivers.h"
#include "support/peer_missing.h"
#include "worker/home_paths.h"
#include "worker/relational_source.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace velmoracore;
using velmora::worker::HomePaths;
using velmora::worker::RelationalSource;
using velmoratest::DbServer;

namespace {

// Debian's SQLite ODBC driver (libsqliteodbc): a driver of a database with no road of its own
// here, whose timestamps carry nanoseconds, as a SQL Server datetime2(7) or an Oracle
// TIMESTAMP(9) through their drivers.
const QString ODBC_SQLITE = QStringLiteral("libsqlite3odbc.so");

// A server's date-time text with its fraction at six digits, as MariaDB prints a datetime(6)
// ("2024-03-05 14:07:09.5" from PostgreSQL is "2024-03-05 14:07:09.500000").
QString six_digits(const QString &text)
{
    if (text == QLatin1String("NULL") || text.isEmpty())
        return text;
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return text + QStringLiteral(".000000");
    return text.left(dot + 1) + text.mid(dot + 1).leftJustified(6, QLatin1Char('0'));
}

// A frame's date-time as the microseconds since 1970-01-01 00:00 it holds, as the server counts
// them for its own value (NULL when missing), so that no formatting of ours stands between.
QString datetime_micros(const Column &c, std::int64_t r)
{
    if (c.is_na(r))
        return QStringLiteral("NULL");
    const std::int64_t ns = c.value<std::int64_t>(r);
    return ns % 1000 ? QStringLiteral("%1 ns").arg(ns) : QString::number(ns / 1000);
}

// The nanoseconds since 1970-01-01 00:00 of a text "YYYY-MM-DD HH:MM:SS[.fraction]", counted
// here (its fraction to nine digits), not by the reader under test.
std::int64_t ns_of(const QString &text)
{
    const QDate day = QDate::fromString(text.left(10), Qt::ISODate);
    const QTime time = QTime::fromString(text.mid(11, 8), Qt::ISODate);
    const QString fraction = text.mid(20).leftJustified(9, QLatin1Char('0'));
    return ((day.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400 + time.msecsSinceStartOfDay() / 1000) * 1000000000LL +
           fraction.toLongLong();
}

} // namespace

class TstDbTimes : public QObject {
    Q_OBJECT
    std::unique_ptr<DbServer> m_pg, m_my;
    QString m_pg_error, m_my_error;
    QTemporaryDir m_home, m_odbc;
    std::unique_ptr<HomePaths> m_paths;

    static bool is_pg(const QString &road) { return road.startsWith(QLatin1String("postgres")); }
    DbServer &server(const QString &road) const { return is_pg(road) ? *m_pg : *m_my; }

    // "mariadb", "postgres" and each through ODBC (MSSQL's driver here is MariaDB's, DB2's is
    // psqlODBC).
    std::unique_ptr<RelationalSource> source(const QString &road) const
    {
        const bool odbc = road.endsWith(QLatin1String("-odbc"));
        const VMRConn kind = is_pg(road) ? (odbc ? VMRConn::DB2 : VMRConn::POSTGRESQL) : (odbc ? VMRConn::MSSQL : VMRConn::MYSQL);
        const auto conf = ConnConfClassFactory::get_conn_conf_class(kind)->create(
            {{"host", "127.0.0.1"}, {"port", QString::number(server(road).port())}, {"database", DbServer::DATABASE},
             {"username", DbServer::USER}, {"password", DbServer::PASSWORD}});
        return std::make_unique<RelationalSource>(*conf, *m_paths);
    }
    bool running(const QString &road) const { return (is_pg(road) ? m_pg_error : m_my_error).isEmpty(); }

    // The server's own lines for a query, its columns joined by "|", as its client prints them.
    QStringList server_lines(const QString &road, const QString &sql)
    {
        QString out;
        if (!server(road).admin_sql(sql, &out))
            return {QStringLiteral("the server's client failed: ") + server(road).error()};
        out.replace(QLatin1Char('\t'), QLatin1Char('|'));
        return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_paths = std::make_unique<HomePaths>(m_home.path());
        const QString odbc = velmoratest::register_odbc_drivers(
            m_odbc.path(), {{"DB2 through PostgreSQL", velmoratest::ODBC_PSQL}, {"MSSQL through MariaDB", velmoratest::ODBC_MARIADB},
                            {"Oracle through SQLite", ODBC_SQLITE}});
        QVERIFY2(odbc.isEmpty(), qPrintable(odbc));
        m_my = std::make_unique<DbServer>(DbServer::Kind::MariaDb);
        m_pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
        if (!m_my->start())
            m_my_error = m_my->error();
        if (!m_pg->start())
            m_pg_error = m_pg->error();
        // Three of five fractions are .999999; times past a day and below zero, which MariaDB's
        // time holds; a missing value in each column.
        if (m_my_error.isEmpty())
            QVERIFY2(m_my->admin_sql(QStringLiteral(
                         "CREATE TABLE times (id INT PRIMARY KEY, dt DATETIME(6), t TIME(6), ts TIMESTAMP(6) NULL);"
                         "INSERT INTO times SELECT seq, d, CASE WHEN seq % 7 = 0 THEN '-838:59:59.999999' "
                         "WHEN seq % 7 = 1 THEN '838:59:58.000001' ELSE CAST(d AS TIME(6)) END, d FROM ("
                         "SELECT seq, TIMESTAMP'2024-03-05 14:07:09' + INTERVAL seq * 3607 SECOND + INTERVAL "
                         "ELT(seq % 5 + 1, 999999, 1, 999999, 500000, 999999) MICROSECOND AS d FROM seq_1_to_50000) x;"
                         "UPDATE times SET dt = NULL, t = NULL, ts = NULL WHERE id % 11 = 5;")),
                     qPrintable(m_my->error()));
        // Zero dates, which sql_mode '' lets in: the first two rows hold each kind, and one row
        // in seven of the rest a zero date-time among days of the calendar.
        if (m_my_error.isEmpty())
            QVERIFY2(m_my->admin_sql(QStringLiteral(
                         "SET SESSION sql_mode = '';"
                         "CREATE TABLE zero (id INT PRIMARY KEY, dt DATETIME(6), d DATE, ts TIMESTAMP NULL);"
                         "INSERT INTO zero VALUES (1, '0000-00-00 00:00:00', '2024-00-10', '0000-00-00 00:00:00'), "
                         "(2, '2024-02-00 12:00:00.5', '0000-00-00', '2024-03-05 14:07:09');"
                         "INSERT INTO zero SELECT seq, IF(seq % 7 = 0, '0000-00-00 00:00:00', TIMESTAMP'2024-03-05 14:07:09.999999' "
                         "+ INTERVAL seq SECOND), DATE'2024-02-29' + INTERVAL seq DAY, IF(seq % 5 = 0, NULL, "
                         "TIMESTAMP'2024-03-05 14:07:09' + INTERVAL seq MINUTE) FROM seq_3_to_3000;")),
                     qPrintable(m_my->error()));
        // Decimals of 65 digits (30 after the point) and whole numbers past float64's 2^53, beside
        // some that a float64 keeps: the first two rows hold each kind.
        for (DbServer *db : {m_my_error.isEmpty() ? m_my.get() : nullptr, m_pg_error.isEmpty() ? m_pg.get() : nullptr})
            if (db)
                QVERIFY2(db->admin_sql(QStringLiteral(
                             "CREATE TABLE wide (id INT PRIMARY KEY, de DECIMAL(65,30), small DECIMAL(10,2), big %1);"
                             "INSERT INTO wide VALUES (1, 12345678901234567890.123456789012345678901234567890, 1.25, "
                             "12345678901234567890), (2, 0.1, -2.5, 9007199254740993);"
                             "INSERT INTO wide SELECT seq, seq + 0.5, seq / 4.0, seq * 1000 FROM %2;")
                             .arg(db == m_pg.get() ? QStringLiteral("numeric") : QStringLiteral("DECIMAL(30,0)"),
                                  db == m_pg.get() ? QStringLiteral("generate_series(3, 3000) seq") : QStringLiteral("seq_3_to_3000"))),
                         qPrintable(db->error()));
        // Bytes that are no UTF-8 (0xFF) in the first row of two columns and in every row past the
        // second of one; bytes that are UTF-8 ("A", "é") beside them.
        if (m_my_error.isEmpty())
            QVERIFY2(m_my->admin_sql(QStringLiteral(
                         "CREATE TABLE bin (id INT PRIMARY KEY, bl BLOB, vb VARBINARY(16), ok VARBINARY(16));"
                         "INSERT INTO bin VALUES (1, UNHEX('FF00FE41'), UNHEX('41FF'), 'plain'), (2, 'A', NULL, UNHEX('C3A9'));"
                         "INSERT INTO bin SELECT seq, UNHEX(CONCAT('FF', LPAD(HEX(seq), 4, '0'))), 'x', CAST(seq AS CHAR) "
                         "FROM seq_3_to_3000;")),
                     qPrintable(m_my->error()));
        if (m_pg_error.isEmpty())
            QVERIFY2(m_pg->admin_sql(QStringLiteral(
                         "CREATE TABLE bin (id int PRIMARY KEY, bl bytea, vb bytea, ok bytea);"
                         "INSERT INTO bin VALUES (1, '\\xff00fe41', '\\x41ff', 'plain'), (2, 'A', NULL, '\\xc3a9');"
                         "INSERT INTO bin SELECT seq, decode('ff' || lpad(to_hex(seq), 4, '0'), 'hex'), 'x', seq::text::bytea "
                         "FROM generate_series(3, 3000) seq;")),
                     qPrintable(m_pg->error()));
        if (m_pg_error.isEmpty())
            QVERIFY2(m_pg->admin_sql(QStringLiteral(
                         "CREATE TABLE times (id INT PRIMARY KEY, dt TIMESTAMP(6), t TIME(6), ts TIMESTAMPTZ(6));"
                         "INSERT INTO times SELECT seq, d, d::time, d FROM (SELECT seq, TIMESTAMP '2024-03-05 14:07:09' + "
                         "seq * INTERVAL '3607 seconds' + (ARRAY[999999, 1, 999999, 500000, 999999])[seq % 5 + 1] * "
                         "INTERVAL '1 microsecond' AS d FROM generate_series(1, 50000) seq) x;"
                         "UPDATE times SET dt = NULL, t = NULL, ts = NULL WHERE id % 11 = 5;")),
                     qPrintable(m_pg->error()));
    }

    void times_are_the_server_s_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("rows");
        for (const char *road : {"mariadb", "mariadb-odbc", "postgres", "postgres-odbc"})
            for (const int rows : {0, 1, 2, 50000})
                QTest::addRow("%s, %d rows", road, rows) << QString::fromLatin1(road) << rows;
    }
    // A load (read whole) and a preview's read give each time as the server's text: a date-time
    // at its microseconds, a time of MariaDB's range (-838:59:59 to 838:59:59) as it prints it.
    void times_are_the_server_s()
    {
        QFETCH(QString, road);
        QFETCH(int, rows);
        if (!running(road))
            VELMORA_PEER_MISSING(qPrintable(road + QStringLiteral(" could not start: ") + m_my_error + m_pg_error));
        // The server's own figures: each date-time as the microseconds since 1970 it counts (a
        // timestamptz its instant's), a time as its text.
        const QString text_sql =
            is_pg(road) ? QStringLiteral("select id, coalesce((extract(epoch from dt) * 1000000)::bigint::text, 'NULL'), "
                                         "coalesce(t::text, 'NULL'), coalesce((extract(epoch from ts) * 1000000)::bigint::text, "
                                         "'NULL') from times where id <= %1 order by id")
                        : QStringLiteral("SELECT id, IFNULL(TIMESTAMPDIFF(MICROSECOND, '1970-01-01', dt), 'NULL'), "
                                         "IFNULL(CAST(t AS CHAR), 'NULL'), IFNULL(TIMESTAMPDIFF(MICROSECOND, '1970-01-01', ts), "
                                         "'NULL') FROM times WHERE id <= %1 ORDER BY id");
        const QStringList want = server_lines(road, text_sql.arg(rows));
        QCOMPARE(want.size(), rows);
        const QString sql = QStringLiteral("select id, dt, t, ts from times where id <= %1 order by id").arg(rows);
        try {
            auto src = source(road);
            for (const bool bulk : {true, false}) {
                const RelationalSource::QueryResult read = bulk ? src->query(sql) : src->query_rows(sql);
                const DataFrame &df = read.df;
                QCOMPARE(df.num_rows(), rows);
                // A time, which no type of a worksheet holds, is told as kept as the server's text.
                QCOMPARE(read.warnings, rows == 0 ? QStringList()
                                                  : QStringList{QStringLiteral("Column 't' holds times, which a worksheet has no "
                                                                               "type for: the column is kept as the database's text")});
                QCOMPARE(df.dtypes(), (QStringList{"int64", "datetime64[ns]", "object",
                                                   is_pg(road) ? "datetime64[ns, UTC]" : "datetime64[ns]"}));
                int wrong = 0;
                QString first;
                for (int r = 0; r < rows; ++r) {
                    const QString t = df.column(2).is_na(r) ? QStringLiteral("NULL") : df.cell_text(r, 2);
                    const QString got = QStringList{df.cell_text(r, 0), datetime_micros(df.column(1), r), t,
                                                    datetime_micros(df.column(3), r)}
                                            .join(QLatin1Char('|'));
                    if (got != want[r] && wrong++ == 0)
                        first = QStringLiteral("row %1: %2, the server's %3").arg(r).arg(got, want[r]);
                }
                QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 rows differ (%2), the first %3")
                                                    .arg(wrong)
                                                    .arg(bulk ? "load" : "preview", first)));
            }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    // A MariaDB date-time that datetime64[ns] cannot hold (1000-01-01, 9999-12-31) is never
    // missing: the column is the server's texts, at its decimals, its earlier rows too.
    void mariadb_times_past_datetime64_are_its_text()
    {
        if (!running(QStringLiteral("mariadb")))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("MariaDB could not start: ") + m_my_error));
        QVERIFY2(m_my->admin_sql(QStringLiteral(
                     "CREATE TABLE far (id INT, d6 DATETIME(6), d0 DATETIME);"
                     "INSERT INTO far VALUES (1, '2024-03-05 14:07:09.999999', '2024-03-05 14:07:09'), (2, NULL, NULL), "
                     "(3, '1000-01-01 00:00:00.000001', '9999-12-31 23:59:59'), (4, '1969-12-31 23:59:59.5', '1970-01-01');")),
                 qPrintable(m_my->error()));
        const auto drop = qScopeGuard([&] { m_my->admin_sql(QStringLiteral("DROP TABLE far")); });
        const QStringList want = server_lines(QStringLiteral("mariadb"),
                                              QStringLiteral("SELECT CAST(d6 AS CHAR), CAST(d0 AS CHAR) FROM far ORDER BY id"));
        for (const char *road : {"mariadb", "mariadb-odbc"}) {
            try {
                const RelationalSource::QueryResult read = source(QString::fromLatin1(road))->query(QStringLiteral("select d6, d0 from far order by id"));
                const DataFrame &df = read.df;
                QCOMPARE(df.dtypes(), (QStringList{"object", "object"}));
                // The read says which columns it kept as text, and why.
                QCOMPARE(read.warnings.size(), 2);
                QVERIFY2(read.warnings[0].contains(QLatin1String("'d6'")) && read.warnings[1].contains(QLatin1String("'d0'")) &&
                             read.warnings[0].contains(QLatin1String("kept as the database's text")),
                         qPrintable(read.warnings.join(QLatin1Char('\n'))));
                QStringList got;
                for (int r = 0; r < df.num_rows(); ++r)
                    got << (df.column(0).is_na(r) ? QStringLiteral("NULL") : df.cell_text(r, 0)) + QLatin1Char('|') +
                               (df.column(1).is_na(r) ? QStringLiteral("NULL") : df.cell_text(r, 1));
                QCOMPARE(got, want);
            } catch (const VMRError &e) {
                QFAIL(qPrintable(e.message()));
            }
        }
    }

    void mariadb_zero_dates_are_its_text_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("rows");
        for (const char *road : {"mariadb", "mariadb-odbc"})
            for (const int rows : {0, 1, 2, 3000})
                QTest::addRow("%s, %d rows", road, rows) << QString::fromLatin1(road) << rows;
    }
    // MariaDB's zero dates (0000-00-00, a month or day of 0) in a DATETIME(6), a DATE and a
    // TIMESTAMP are never missing: each column holding one is the server's texts, and the read
    // says how many; a table written from the frame holds them, never NULL.
    void mariadb_zero_dates_are_its_text()
    {
        QFETCH(QString, road);
        QFETCH(int, rows);
        if (!running(road))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("MariaDB could not start: ") + m_my_error));
        const QString texts = QStringLiteral("SELECT id, IFNULL(CAST(dt AS CHAR), 'NULL'), IFNULL(CAST(d AS CHAR), 'NULL'), "
                                             "IFNULL(CAST(ts AS CHAR), 'NULL') FROM %1 WHERE id <= %2 ORDER BY id");
        const QStringList want = server_lines(road, texts.arg(QStringLiteral("zero")).arg(rows));
        QCOMPARE(want.size(), rows);
        const QString sql = QStringLiteral("select id, dt, d, ts from zero where id <= %1 order by id").arg(rows);
        const QString table = QStringLiteral("zero_back_") + QString(road).replace(QLatin1Char('-'), QLatin1Char('_'));
        const auto drop = qScopeGuard([&] { m_my->admin_sql(QStringLiteral("DROP TABLE IF EXISTS ") + table); });
        try {
            auto src = source(road);
            for (const bool bulk : {true, false}) {
                const RelationalSource::QueryResult read = bulk ? src->query(sql) : src->query_rows(sql);
                const DataFrame &df = read.df;
                QCOMPARE(df.num_rows(), std::int64_t(rows));
                if (rows == 0) {
                    QCOMPARE(df.dtypes(), (QStringList{"int64", "datetime64[ns]", "object", "datetime64[ns]"}));
                    QVERIFY2(read.warnings.isEmpty(), qPrintable(read.warnings.join(QLatin1Char('\n'))));
                    continue;
                }
                QCOMPARE(df.dtypes(), (QStringList{"int64", "object", "object", "object"}));
                const int zero_dt = rows == 1 ? 1 : rows == 2 ? 2 : 2 + (rows / 7 - 0);
                const QStringList told = read.warnings;
                QCOMPARE(told.size(), 3);
                QVERIFY2(told[0].startsWith(QStringLiteral("Column 'dt' holds %1 zero dates").arg(zero_dt)) ||
                             (zero_dt == 1 && told[0].startsWith(QLatin1String("Column 'dt' holds 1 zero date"))),
                         qPrintable(told.join(QLatin1Char('\n'))));
                QVERIFY2(told[1].startsWith(QStringLiteral("Column 'd' holds %1").arg(rows == 1 ? "1 zero date " : "2 zero dates")) &&
                             told[2].startsWith(QLatin1String("Column 'ts' holds")) &&
                             told[0].contains(QLatin1String("kept as the database's text")),
                         qPrintable(told.join(QLatin1Char('\n'))));
                QStringList got;
                for (int r = 0; r < rows; ++r) {
                    QStringList f{df.cell_text(r, 0)};
                    for (int c = 1; c < 4; ++c)
                        f << (df.column(c).is_na(r) ? QStringLiteral("NULL") : df.cell_text(r, c));
                    got << f.join(QLatin1Char('|'));
                }
                QCOMPARE(got, want);
                if (bulk) {
                    src->write(df, table);
                    QCOMPARE(server_lines(road, texts.arg(table).arg(rows)), want);
                }
            }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    void wide_decimals_are_told_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("rows");
        for (const char *road : {"mariadb", "mariadb-odbc", "postgres", "postgres-odbc"})
            for (const int rows : {0, 1, 2, 3000})
                QTest::addRow("%s, %d rows", road, rows) << QString::fromLatin1(road) << rows;
    }
    // A decimal with more digits than float64 keeps reads as the nearest float64, and the read
    // says how many in each column; decimals a float64 keeps (0.1, 1.25, trailing zeros) say
    // nothing. PostgreSQL through COPY and row by row.
    void wide_decimals_are_told()
    {
        QFETCH(QString, road);
        QFETCH(int, rows);
        if (!running(road))
            VELMORA_PEER_MISSING(qPrintable(road + QStringLiteral(" could not start: ") + m_my_error + m_pg_error));
        const QStringList texts = server_lines(road, QStringLiteral("select de, small, big from wide where id <= %1 order by id").arg(rows));
        QCOMPARE(texts.size(), rows);
        const QString sql = QStringLiteral("select id, de, small, big from wide where id <= %1 order by id").arg(rows);
        try {
            auto src = source(road);
            for (const bool bulk : {true, false}) {
                const RelationalSource::QueryResult read = bulk ? src->query(sql) : src->query_rows(sql);
                const DataFrame &df = read.df;
                QCOMPARE(df.num_rows(), std::int64_t(rows));
                QCOMPARE(df.dtypes(), (QStringList{"int64", "float64", "float64", "float64"}));
                QStringList want;
                if (rows >= 1)
                    want << QStringLiteral("Column 'de' has 1 decimal with more digits than float64 keeps; it was read as the "
                                           "nearest float64");
                if (rows >= 1)
                    want << (rows == 1 ? QStringLiteral("Column 'big' has 1 decimal with more digits than float64 keeps; it was "
                                                        "read as the nearest float64")
                                       : QStringLiteral("Column 'big' has 2 decimals with more digits than float64 keeps; they "
                                                        "were read as the nearest float64"));
                QCOMPARE(read.warnings, want);
                // Each value is the nearest float64 of the server's text.
                for (int r = 0; r < rows; ++r) {
                    const QStringList f = texts[r].split(QLatin1Char('|'));
                    for (int c = 0; c < 3; ++c)
                        QVERIFY2(df.column(c + 1).as_double(r) == std::strtod(f[c].toLatin1().constData(), nullptr),
                                 qPrintable(QStringLiteral("row %1: %2").arg(r).arg(texts[r])));
                }
            }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    void bytes_that_are_no_utf8_are_told_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("rows");
        for (const char *road : {"mariadb", "mariadb-odbc", "postgres", "postgres-odbc"})
            for (const int rows : {0, 1, 2, 3000})
                QTest::addRow("%s, %d rows", road, rows) << QString::fromLatin1(road) << rows;
    }
    // A BLOB's, VARBINARY's or bytea's bytes that are no UTF-8 read as U+FFFD, and the read says
    // how many values in each column; bytes that are UTF-8 are its text. The frame's JSON export
    // is UTF-8 that pandas and json read, its values those of the frame.
    void bytes_that_are_no_utf8_are_told()
    {
        QFETCH(QString, road);
        QFETCH(int, rows);
        if (!running(road))
            VELMORA_PEER_MISSING(qPrintable(road + QStringLiteral(" could not start: ") + m_my_error + m_pg_error));
        const QString sql = QStringLiteral("select id, bl, vb, ok from bin where id <= %1 order by id").arg(rows);
        try {
            auto src = source(road);
            for (const bool bulk : {true, false}) {
                const RelationalSource::QueryResult read = bulk ? src->query(sql) : src->query_rows(sql);
                const DataFrame &df = read.df;
                QCOMPARE(df.num_rows(), std::int64_t(rows));
                QCOMPARE(df.dtypes(), (QStringList{"int64", "object", "object", "object"}));
                QStringList want;
                if (rows >= 1) {
                    const int bl = rows >= 3 ? rows - 1 : 1;
                    want << QStringLiteral("Column 'bl' has %1 bytes that are not UTF-8 text (binary data): %2 read with U+FFFD "
                                           "in place of each such byte, as a worksheet's texts are UTF-8")
                                .arg(bl == 1 ? QStringLiteral("1 value holding") : QStringLiteral("%1 values holding").arg(bl),
                                     bl == 1 ? QStringLiteral("it was") : QStringLiteral("they were"))
                         << QStringLiteral("Column 'vb' has 1 value holding bytes that are not UTF-8 text (binary data): it was "
                                           "read with U+FFFD in place of each such byte, as a worksheet's texts are UTF-8");
                }
                QCOMPARE(read.warnings, want);
                if (rows == 0)
                    continue;
                QCOMPARE(df.column(1).str(0), std::string_view("\xEF\xBF\xBD\0\xEF\xBF\xBD" "A", 8));
                QCOMPARE(df.column(2).str(0), std::string_view("A\xEF\xBF\xBD"));
                QCOMPARE(df.cell_text(0, 3), QStringLiteral("plain"));
                if (rows >= 2)
                    QVERIFY(df.cell_text(1, 1) == QLatin1String("A") && df.column(2).is_na(1) && df.cell_text(1, 3) == QStringLiteral("é"));
                if (!bulk)
                    continue;
                // Exported, then read by pandas and by json: every row, 0xFF as U+FFFD.
                QVERIFY2(json_export_warnings(df).isEmpty(), qPrintable(json_export_warnings(df).join(QLatin1Char('\n'))));
                const QString file = QDir(m_home.path()).filePath(QStringLiteral("bin.json"));
                write_json(df, file);
                QProcess py;
                py.start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral("-c"),
                          QStringLiteral("import json, sys, pandas\n"
                                         "j = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                         "p = pandas.read_json(sys.argv[1], dtype=False)\n"
                                         "print(len(j), len(p), ascii(j[0]['bl']), ascii(p['vb'][0]))"),
                          file});
                QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "pandas and json.load did not end reading the export");
                QCOMPARE(QString::fromUtf8(py.readAllStandardError()), QString());
                QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed(),
                         QStringLiteral("%1 %1 '\\ufffd\\x00\\ufffdA' 'A\\ufffd'").arg(rows));
            }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    // A PostgreSQL timestamp that datetime64[ns] cannot hold makes its column the server's texts
    // on both roads, and the read says so; a column within it stays a date-time and says nothing.
    void postgres_times_past_datetime64_are_told()
    {
        if (!running(QStringLiteral("postgres")))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("postgres could not start: ") + m_pg_error));
        QVERIFY2(m_pg->admin_sql(QStringLiteral("CREATE TABLE far (id int, ts timestamp(6), ok timestamp(6));"
                                                "INSERT INTO far VALUES (1, '2024-03-05 14:07:09.999999', '2024-03-05 14:07:09'), "
                                                "(2, '1500-01-01 00:00:00', '1970-01-01 00:00:00'), (3, 'infinity', NULL);")),
                 qPrintable(m_pg->error()));
        const auto drop = qScopeGuard([&] { m_pg->admin_sql(QStringLiteral("DROP TABLE far")); });
        for (const char *road : {"postgres", "postgres-odbc"})
            for (const bool bulk : {true, false}) {
                try {
                    const auto src = source(QString::fromLatin1(road));
                    const QString sql = QStringLiteral("select ts, ok from far order by id");
                    const RelationalSource::QueryResult read = bulk ? src->query(sql) : src->query_rows(sql);
                    QCOMPARE(read.df.dtypes(), (QStringList{"object", "datetime64[ns]"}));
                    QCOMPARE(read.warnings.size(), 1);
                    QVERIFY2(read.warnings[0].contains(QLatin1String("'ts'")), qPrintable(read.warnings[0]));
                } catch (const VMRError &e) {
                    QFAIL(qPrintable(QStringLiteral("%1: %2").arg(QString::fromLatin1(road), e.message())));
                }
            }
    }

    // Every other MariaDB value reads as the server gives it, as its own text says (a number,
    // a float's shortest too, as the nearest float64; bytes and texts as their hex, a bit field
    // as its number): whole numbers at their limits, bits, floats and decimals (the nearest float64),
    // dates, years, texts longer than a small buffer, bytes that are no UTF-8 (each such byte
    // U+FFFD), enums, sets, JSON, times and missing values (an unsigned column that fits int64 is
    // int64 with its missing values kept).
    void mariadb_values_are_the_server_s()
    {
        if (!running(QStringLiteral("mariadb")))
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("MariaDB could not start: ") + m_my_error));
        QVERIFY2(m_my->admin_sql(QStringLiteral(
                     "CREATE TABLE kinds (id INT, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, iu INT UNSIGNED, "
                     "bi BIGINT, bu BIGINT UNSIGNED, bt BIT(10), fl FLOAT, db DOUBLE, de DECIMAL(30,10), dt DATE, yr YEAR, "
                     "ch CHAR(3), vc VARCHAR(20), tx TEXT, bl BLOB, en ENUM('a','b'), st SET('x','y'), js JSON, tm TIME(6), bf BIGINT UNSIGNED) DEFAULT CHARSET=utf8mb4;"
                     "INSERT INTO kinds VALUES (1, -128, 255, -32768, -8388608, 4294967295, -9223372036854775808, "
                     "18446744073709551615, b'1010101010', 1.1, 0.1, 12345678901234567890.0123456789, '2024-02-29', 2024, "
                     "'ab', 'é日本', REPEAT('long text ', 100), UNHEX('FF00FE41'), 'b', 'x,y', '{\"k\": [1, 2]}', '-838:59:59.999999', 5),"
                     "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                     "NULL, NULL, NULL, NULL),"
                     "(3, 127, 0, 32767, 8388607, 0, 9223372036854775807, 0, b'0', -3.4e38, -1.7976931348623157e308, -0.5, "
                     "'1000-01-01', 1901, '', '', '', '', 'a', '', 'null', '00:00:00', 0);")),
                 qPrintable(m_my->error().right(400).simplified()));
        const auto drop = qScopeGuard([&] { m_my->admin_sql(QStringLiteral("DROP TABLE kinds")); });
        // The server's text of each value, in the read's columns; hex: the value's bytes.
        const QStringList columns{"id", "ti", "tu", "si", "mi", "iu", "bi", "bu", "bt + 0", "fl", "db", "de",
                                  "CAST(dt AS CHAR)", "yr", "HEX(ch)", "HEX(vc)", "HEX(tx)", "HEX(bl)", "HEX(en)", "HEX(st)",
                                  "HEX(js)", "CAST(tm AS CHAR)", "bf"};
        QStringList texts;
        for (const QString &c : columns)
            texts << QStringLiteral("IFNULL(%1, 'NULL')").arg(c);
        const QStringList lines =
            server_lines(QStringLiteral("mariadb"), QStringLiteral("SELECT %1 FROM kinds ORDER BY id").arg(texts.join(QLatin1String(", "))));
        QCOMPARE(lines.size(), 3);
        const QString sql = QStringLiteral("select * from kinds order by id");
        for (const char *road : {"mariadb", "mariadb-odbc"}) {
            try {
                const DataFrame df = source(QString::fromLatin1(road))->query(sql).df;
                QCOMPARE(df.dtypes(), (QStringList{"int64", "int64", "int64", "int64", "int64", "int64", "int64", "uint64",
                                                   "int64", "float64", "float64", "float64", "object", "int64", "object",
                                                   "object", "object", "object", "object", "object", "object", "object", "int64"}));
                for (int r = 0; r < 3; ++r) {
                    const QStringList server = lines[r].split(QLatin1Char('|'));
                    QCOMPARE(server.size(), df.num_cols());
                    for (int c = 0; c < df.num_cols(); ++c) {
                        const QString &want = server[c];
                        const Column &col = df.column(c);
                        const QString where = QStringLiteral("%1, row %2, %3: the server's %4").arg(road).arg(r).arg(df.col_name(c), want);
                        QVERIFY2(col.is_na(r) == (want == QLatin1String("NULL")), qPrintable(where));
                        if (col.is_na(r))
                            continue;
                        const QString dtype = df.dtypes()[c];
                        if (dtype == QLatin1String("float64"))
                            QVERIFY2(col.as_double(r) == std::strtod(want.toLatin1().constData(), nullptr), qPrintable(where));
                        else if (columns[c].startsWith(QLatin1String("HEX(")))
                            // A frame's texts are UTF-8: each byte that is none is U+FFFD.
                            QVERIFY2(df.cell_text(r, c) == QString::fromUtf8(QByteArray::fromHex(want.toLatin1())),
                                     qPrintable(where + QStringLiteral(" / ") + df.cell_text(r, c)));
                        else
                            QVERIFY2(df.cell_text(r, c) == want, qPrintable(where + QStringLiteral(" / ") + df.cell_text(r, c)));
                    }
                }
            } catch (const VMRError &e) {
                QFAIL(qPrintable(e.message()));
            }
        }
    }

    void written_times_keep_their_microseconds_data()
    {
        QTest::addColumn<QString>("road");
        for (const char *road : {"mariadb", "mariadb-odbc", "postgres", "postgres-odbc"})
            QTest::newRow(road) << QString::fromLatin1(road);
    }
    // A worksheet's date-times written to a table, read back as the server's text: every
    // microsecond kept, before 1970 too.
    void written_times_keep_their_microseconds()
    {
        QFETCH(QString, road);
        if (!running(road))
            VELMORA_PEER_MISSING(qPrintable(road + QStringLiteral(" could not start: ") + m_my_error + m_pg_error));
        const QStringList texts{"2024-03-05 14:07:09.999999", "1999-12-31 23:59:59.000001", "1970-01-01 00:00:00.500000",
                                "1969-12-31 23:59:59.999999", "2024-02-29 00:00:00.000000"};
        ColumnBuilder ids(DType::INT64), days(DType::DATETIME);
        for (int i = 0; i < texts.size(); ++i) {
            std::int64_t ns = 0;
            QVERIFY(parse_datetime_ns(texts[i].toStdString(), &ns));
            ids.append_int(i);
            days.append_datetime(ns);
        }
        ids.append_int(texts.size());
        days.append_null();
        // Nanoseconds past a column's microseconds go to the server, which keeps microseconds
        // as it does with its own text (PostgreSQL rounds, MariaDB cuts), and the write says so.
        {
            std::int64_t ns = 0;
            QVERIFY(parse_datetime_ns("2024-03-05 14:07:09.123456789", &ns));
            ids.append_int(texts.size() + 1);
            days.append_datetime(ns);
        }
        const DataFrame df = DataFrame::from_columns({"id", "d"}, {ids.finish(), days.finish()});
        const QString table = QStringLiteral("written_") + QString(road).replace(QLatin1Char('-'), QLatin1Char('_'));
        const auto drop = qScopeGuard([&] { server(road).admin_sql(QStringLiteral("DROP TABLE IF EXISTS ") + table); });
        QStringList told;
        try {
            told = source(road)->write(df, table);
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
        QVERIFY2(told.size() == 1 && told[0].startsWith(QStringLiteral("Column 'd': 1 value loses its nanoseconds")), qPrintable(told.join('\n')));
        QStringList back = server_lines(road, is_pg(road) ? QStringLiteral("select coalesce(d::text, 'NULL') from %1 order by id").arg(table)
                                                          : QStringLiteral("SELECT CAST(d AS CHAR) FROM %1 ORDER BY id").arg(table));
        for (QString &line : back)
            line = six_digits(line);
        QCOMPARE(back, (texts + QStringList{QStringLiteral("NULL"), is_pg(road) ? QStringLiteral("2024-03-05 14:07:09.123457")
                                                                             : QStringLiteral("2024-03-05 14:07:09.123456")}));
    }

    // Through an ODBC driver that reaches a database with no road of its own, a timestamp
    // keeps the nanoseconds the driver gives (Qt's ODBC driver holds milliseconds); one before
    // 1677 or after 2262 makes the column the database's texts, as on the other roads.
    void odbc_times_keep_their_nanoseconds_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("read"); // empty: as the values
        QTest::newRow("nanoseconds") << QStringList{"2024-03-05 14:07:09.999999999", "2024-03-05 14:07:09.123456700",
                                                    "1969-12-31 23:59:59.999999000", "2024-02-29 00:00:00", QString()}
                                     << QStringList{"2024-03-05 14:07:09.999999999", "2024-03-05 14:07:09.123456700",
                                                    "1969-12-31 23:59:59.999999", "2024-02-29 00:00:00", QString()};
        QTest::newRow("past datetime64[ns]") << QStringList{"2024-03-05 14:07:09.5", "1600-01-01 00:00:00.25", QString()}
                                             << QStringList{"2024-03-05 14:07:09.5", "1600-01-01 00:00:00.25", QString()};
    }
    void odbc_times_keep_their_nanoseconds()
    {
        QFETCH(QStringList, values);
        QFETCH(QStringList, read);
        const QString file = QStringLiteral("times_%1.db").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(QDir(m_home.path()).filePath(file));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE t (id INTEGER, ts TIMESTAMP, tm TIME)")));
            for (int i = 0; i < values.size(); ++i) {
                QVERIFY(q.prepare(QStringLiteral("INSERT INTO t VALUES (?, ?, ?)")));
                q.addBindValue(i);
                q.addBindValue(values[i].isNull() ? QVariant() : QVariant(values[i]));
                q.addBindValue(values[i].isNull() ? QVariant() : QVariant(values[i].mid(11)));
                QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        const auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::ORACLE)->create(
            {{"database", QDir(m_home.path()).filePath(file)}});
        try {
            RelationalSource src(*conf, *m_paths);
            for (const bool bulk : {true, false}) {
                const QString sql = QStringLiteral("SELECT id, ts, tm FROM t ORDER BY id");
                const RelationalSource::QueryResult result = bulk ? src.query(sql) : src.query_rows(sql);
                const DataFrame &df = result.df;
                QCOMPARE(df.num_rows(), std::int64_t(values.size()));
                const bool text = QTest::currentDataTag() == QLatin1String("past datetime64[ns]");
                // The time column, which no type of a worksheet holds, says it is the driver's text.
                QCOMPARE(result.warnings.size(), text ? 2 : 1);
                if (text)
                    QVERIFY2(result.warnings[0].contains(QLatin1String("'ts'")) && result.warnings[0].contains(QLatin1String("1677")),
                             qPrintable(result.warnings[0]));
                QCOMPARE(result.warnings.back(), QStringLiteral("Column 'tm' holds times, which a worksheet has no type for: "
                                                                "the column is kept as the database's text"));
                QCOMPARE(df.dtypes().value(1), text ? QStringLiteral("object") : QStringLiteral("datetime64[ns]"));
                // Each date-time the nanoseconds its text names; one past datetime64[ns] the text.
                for (int r = 0; r < values.size(); ++r) {
                    QCOMPARE(df.column(1).is_na(r), read[r].isNull());
                    if (read[r].isNull())
                        continue;
                    if (text)
                        QCOMPARE(df.cell_text(r, 1), read[r]);
                    else
                        QCOMPARE(df.column(1).value<std::int64_t>(r), ns_of(read[r]));
                }
                // A time is the driver's text, its fraction with it.
                QStringList times;
                for (int r = 0; r < values.size(); ++r)
                    times << (df.column(2).is_na(r) ? QString() : df.cell_text(r, 2));
                QStringList want;
                for (const QString &v : values)
                    want << (v.isNull() ? QString() : v.mid(11));
                QCOMPARE(times, want);
            }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    // Through an ODBC driver of a database with no road of its own, a date no calendar holds
    // (0000-00-00, a month of 0, February 30th), which Qt's driver gives as missing, is the
    // driver's text, and the read says how many; a date a calendar holds is its ISO text. A
    // date-time column holding such a day is the driver's texts too, told as a day no calendar
    // holds, never as a time past 1677 to 2262 (which is told when it is one).
    void odbc_dates_no_calendar_holds_are_its_text()
    {
        const QString path = QDir(m_home.path()).filePath(QStringLiteral("dates.db"));
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE t (id INTEGER, d DATE, ts TIMESTAMP, far TIMESTAMP)")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO t VALUES (1, '2024-00-10', '0000-00-00 00:00:00', '1500-06-01 00:00:00'), "
                                          "(2, '0000-00-00', '2024-02-00 12:00:00.5', '0000-00-00 00:00:00'), "
                                          "(3, '2024-02-29', '2024-03-05 14:07:09', NULL), (4, NULL, NULL, NULL), "
                                          "(5, '2024-02-30', '2024-00-10 00:00:00', NULL), (6, '1000-01-01', '2024-01-01 00:00:00', NULL)")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        const auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::ORACLE)->create({{"database", path}});
        const QStringList want_d{"2024-00-10", "0000-00-00", "2024-02-29", QString(), "2024-02-30", "1000-01-01"};
        const QStringList want_ts{"0000-00-00 00:00:00", "2024-02-00 12:00:00.5", "2024-03-05 14:07:09", QString(),
                                  "2024-00-10 00:00:00", "2024-01-01 00:00:00"};
        const QStringList want_far{"1500-06-01 00:00:00", "0000-00-00 00:00:00", QString(), QString(), QString(), QString()};
        const QString past = QStringLiteral("Column 'far' holds date-times before 1677-09-21 or after 2262-04-11, which a "
                                            "worksheet's date-times cannot hold: the column is kept as the database's text");
        try {
            RelationalSource src(*conf, *m_paths);
            for (const bool bulk : {true, false})
                for (const int rows : {0, 1, 6}) {
                    const QString sql = QStringLiteral("SELECT id, d, ts, far FROM t WHERE id <= %1 ORDER BY id").arg(rows);
                    const RelationalSource::QueryResult read = bulk ? src.query(sql) : src.query_rows(sql);
                    QCOMPARE(read.df.num_rows(), std::int64_t(rows));
                    QCOMPARE(read.df.dtypes(), rows == 0 ? (QStringList{"int64", "object", "datetime64[ns]", "datetime64[ns]"})
                                                         : (QStringList{"int64", "object", "object", "object"}));
                    for (int r = 0; r < rows; ++r)
                        for (const auto &[c, want] : {std::pair{1, want_d}, std::pair{2, want_ts}, std::pair{3, want_far}})
                            QCOMPARE(read.df.column(c).is_na(r) ? QString() : read.df.cell_text(r, c), want[r]);
                    const QStringList told =
                        rows == 0 ? QStringList()
                        : rows == 1
                            ? QStringList{past,
                                          QStringLiteral("Column 'd' holds 1 date that no calendar holds (as 0000-00-00): it "
                                                         "is kept as the database's text"),
                                          QStringLiteral("Column 'ts' holds 1 date-time that no calendar holds (as 0000-00-00): "
                                                         "the column is kept as the database's text")}
                            : QStringList{past,
                                          QStringLiteral("Column 'd' holds 3 dates that no calendar holds (as 0000-00-00): "
                                                         "they are kept as the database's text"),
                                          QStringLiteral("Column 'ts' holds 3 date-times that no calendar holds (as "
                                                         "0000-00-00): the column is kept as the database's text"),
                                          QStringLiteral("Column 'far' holds 1 date-time that no calendar holds (as "
                                                         "0000-00-00): the column is kept as the database's text")};
                    QCOMPARE(read.warnings, told);
                }
        } catch (const VMRError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }

    void cleanupTestCase()
    {
        m_pg.reset();
        m_my.reset();
    }
};

QTEST_GUILESS_MAIN(TstDbTimes)
#include "tst_db_times.moc"
