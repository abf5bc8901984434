// The test database servers start on a port another process took between the port's choice
// and the server's bind, and answer there, not through the port's holder.
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <cstdio>

using velmoratest::DbServer;

class TstDbServerStart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void starts_past_a_taken_port_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("postgres") << int(DbServer::Kind::Postgres);
        QTest::newRow("mariadb") << int(DbServer::Kind::MariaDb);
    }
    void starts_past_a_taken_port()
    {
        QFETCH(int, kind);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        DbServer db{DbServer::Kind(kind)};
        db.prefer_port(holder.serverPort());
        if (!db.start())
            VELMORA_PEER_MISSING(qPrintable(db.error()));
        QVERIFY(db.port() > 0);
        QVERIFY(db.port() != holder.serverPort());
        QString out;
        QVERIFY2(db.admin_sql(QStringLiteral("select 40 + 2"), &out), qPrintable(db.error()));
        QCOMPARE(out.trimmed(), QStringLiteral("42"));
        // Nothing reached the holder: the readiness checks went to the server itself. No event
        // loop runs here, so the holder takes what waits in its backlog only when asked.
        QVERIFY(!holder.waitForNewConnection(0));
        QVERIFY(!holder.hasPendingConnections());
    }

    // A test killed with -9 (a time-out) leaves no data folder behind: it goes at once, after
    // the server that ends with the test. A copy of this test starts the server and is killed.
    void a_killed_test_leaves_no_data_folder_data() { starts_past_a_taken_port_data(); }
    void a_killed_test_leaves_no_data_folder()
    {
        QFETCH(int, kind);
        if (qEnvironmentVariableIsSet("VELMORA_DB_KILLED_COPY")) {
            DbServer db{DbServer::Kind(kind)};
            if (!db.start())
                QFAIL(qPrintable(db.error()));
            std::printf("folder=%s\n", qPrintable(db.folder()));
            std::fflush(stdout);
            // Until it is killed.
            std::getchar();
            return;
        }
        QProcess copy;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_DB_KILLED_COPY"), QStringLiteral("1"));
        copy.setProcessEnvironment(env);
        copy.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("a_killed_test_leaves_no_data_folder:") + QString::fromLatin1(QTest::currentDataTag())});
        QVERIFY(copy.waitForStarted(velmora_test::wait_ms()));
        QString folder;
        while (folder.isEmpty() && copy.state() == QProcess::Running) {
            copy.waitForReadyRead(1000);
            while (copy.canReadLine()) {
                const QString line = QString::fromLocal8Bit(copy.readLine()).trimmed();
                if (line.startsWith(QLatin1String("folder=")))
                    folder = line.mid(7);
            }
        }
        if (folder.isEmpty())
            VELMORA_PEER_MISSING(qPrintable(QString::fromLocal8Bit(copy.readAll())));
        QVERIFY(QFileInfo(folder + QStringLiteral("/data")).isDir());
        copy.kill();
        QVERIFY(copy.waitForFinished(velmora_test::wait_ms()));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), velmora_test::wait_ms());
    }
};

QTEST_GUILESS_MAIN(TstDbServerStart)
#include "tst_db_server_start.moc"
