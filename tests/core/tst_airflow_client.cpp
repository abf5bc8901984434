// The workflow scheduler client: the account's token goes to the scheduler the console names
// only over https, or in plain http to this computer.
#include "core/base/core_conf.h"
#include "core/net/airflow_api_client.h"
#include "support/workflow_peers.h"

#include <QTest>

using namespace velmoracore;
using velmoratest::WorkflowPeers;

class TstAirflowClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { core_conf_glbl().airflow__request_timeout_secs = 5; }

    void scheduler_address_rule_data()
    {
        QTest::addColumn<QString>("address"); // %1: the scheduler's port
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("served"); // the peer listens there and lists the DAGs
        QTest::newRow("http loopback") << "http://127.0.0.1:%1/airflow" << false << true;
        QTest::newRow("http localhost") << "http://localhost:%1/airflow" << false << true;
        // Passes the rule; the peer does not listen there.
        QTest::newRow("http other loopback address") << "http://127.0.0.2:%1/airflow" << false << false;
        QTest::newRow("http remote address") << "http://192.0.2.10:%1/airflow" << true << false;
        QTest::newRow("HTTP remote address") << "HTTP://192.0.2.10:%1/airflow" << true << false;
        // Passes the rule; this plain peer then fails the handshake.
        QTest::newRow("https") << "https://127.0.0.1:%1/airflow" << false << false;
    }
    void scheduler_address_rule()
    {
        QFETCH(QString, address);
        QFETCH(bool, refused);
        QFETCH(bool, served);
        WorkflowPeers peers;
        peers.serve_dags(3);
        const QString url = address.arg(QUrl(peers.scheduler.url_text()).port());
        peers.name_scheduler(url);
        const auto [dags, r] = AirflowApiClient(peers.region).get_dags();
        const QString details = r.details.value_or(QString());
        const bool rule_refused = details.contains(QStringLiteral("plain http to another computer"));
        QCOMPARE(rule_refused, refused);
        if (refused) {
            QVERIFY(!r.success);
            QVERIFY2(details.contains(QUrl(url).toString()), qPrintable(details));
            QVERIFY(peers.dag_requests().isEmpty());
        } else if (served) {
            QVERIFY2(r.success, qPrintable(details));
            QCOMPARE(dags.size(), 3);
            QCOMPARE(peers.dag_requests().first().header("authorization"), "Bearer " + WorkflowPeers::ACCESS_TOKEN.toUtf8());
        }
    }
};

QTEST_MAIN(TstAirflowClient)
#include "tst_airflow_client.moc"
