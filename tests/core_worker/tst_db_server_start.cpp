// The test database servers start on a port another process took between the port's choice
// and the server's bind, and answer there, not through the port's holder.
#include "support/db_servers.h"
#include "support/peer_missing.h"

#include <QTcpServer>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(TstDbServerStart)
#include "tst_db_server_start.moc"
