// A Cloud Worker that refuses the handshake: the notifier shows its fixed connection text.

#include "app/notifier/notifier.h"
#include "core/cloud/api/api_manager.h"
#include "notifier_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"

#include <QTest>

using namespace velmora;

// Starts a worker, gives a copy of its node a wrong access token and asks for a client. The failed
// result then goes to the notifier, whose dialog must show the fixed connection text.
class TstNotifierWorker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stale_token_shows_connection_error()
    {
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        // Copying the node keeps the stale token out of the fixture's own node.
        auto stale = std::make_shared<velmoracore::CloudNode>(*worker.node());
        stale->set_access_token(QStringLiteral("stale"));
        velmoracore::WebsClientManager mgr(stale);
        auto [client, result] = mgr.get_webs_client();
        QVERIFY(!client && !result.success);

        MainWinDouble win;
        Notifier notifier;
        notifier.set_main_win(&win);
        // Set up before the notify call, since last() is read right after it.
        velmora::test::ModalBoxDriver driver;
        notifier.notify_op_result(result);
        QCOMPARE(driver.last().detailed_text,
                 QStringLiteral("Connection error. Please make sure that the Cloud Worker is available and you are "
                                "online. You can view error details in application logs."));
    }
};

QTEST_MAIN(TstNotifierWorker)
#include "tst_notifier_worker.moc"
