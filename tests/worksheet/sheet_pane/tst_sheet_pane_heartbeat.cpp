// The heartbeat cycle of a worksheet on the real local Cloud Worker: offline and online
// notices by the count of failures, the pause, and the end of the cycle with the tab. The
// cycle's steps are triggered directly; the armed 30-second timer is checked, not waited for.
#include "sheet_pane_fixture.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/api/webs_client.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane_jobs/clean_up_thread.h"
#include "worksheet/sheet_pane_jobs/node_heart_beat_thread.h"
#include "support/test_waits.h"

#include <QDir>
#include <QTimer>

using namespace velmora;
using namespace velmora::test;

class TstSheetPaneHeartbeat : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;
    // A client of a worker that has been stopped, and that worker's record: every heartbeat
    // through them fails, the reconnection it tries included.
    std::shared_ptr<velmoracore::WebsClient> down_client;
    velmoracore::CloudNodePtr down_node;
    std::unique_ptr<velmoratest::WorkerFixture> down; // holds the stopped worker's port

    void go_down(WSTab &tab)
    {
        tab.wsm()->webs_client = down_client;
        tab.wsm()->node = down_node;
    }

    std::shared_ptr<WSTab> open_on_worker()
    {
        const QString path = QDir(worker.home()).filePath(QStringLiteral("beat.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("a,b\n1,2\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("beat"), worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        // The load's own first heartbeat has come back once the timer is armed.
        if (!QTest::qWaitFor([&]() { return tab->heart_beat_timer && tab->heart_beat_timer->isActive(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    // One step of the cycle, as the timer would start it; true once its completion re-armed the timer.
    static bool beat(const std::shared_ptr<WSTab> &tab)
    {
        tab->heart_beat_timer->stop();
        tab->_start_node_heart_beat_thread();
        return QTest::qWaitFor([&]() { return tab->heart_beat_timer->isActive(); }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        down = std::make_unique<velmoratest::WorkerFixture>(velmoratest::WorkerFixtureOptions{.home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
        QVERIFY2(down->start(), qPrintable(down->error()));
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(down->node());
        QVERIFY(made.success);
        down_client = client;
        down_node = down->node();
        down->stop_unreachable();
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void notices_data();
    void notices();
    void pause_sends_nothing();
    void closed_tab_ends_cycle();
    void no_worker_no_cycle();
};

void TstSheetPaneHeartbeat::notices_data()
{
    // F: a failed heartbeat, S: a successful one -> the boxes' titles and texts.
    QTest::addColumn<QString>("beats");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("online_text");
    QTest::newRow("five failures then success")
        << "FFFFFS" << QStringList{"Working offline", "Working online"}
        << "beat worksheet is back online after 2.5 minutes of staying offline.";
    QTest::newRow("two failures then success") << "FFS" << QStringList{} << "";
    QTest::newRow("three failures then success")
        << "FFFS" << QStringList{"Working offline", "Working online"}
        << "beat worksheet is back online after 1.5 minutes of staying offline.";
}

void TstSheetPaneHeartbeat::notices()
{
    QFETCH(QString, beats);
    QFETCH(QStringList, titles);
    QFETCH(QString, online_text);
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    QCOMPARE(tab->heart_beat_timer->interval(), WSTab::WS_NODE_HEARTBEAT_SEC * 1000);
    QVERIFY(tab->heart_beat_timer->isSingleShot());
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    const auto good = tab->wsm()->webs_client;
    const auto good_node = tab->wsm()->node;
    QList<int> boxes_after;
    for (const QChar b : beats) {
        tab->wsm()->webs_client = b == QLatin1Char('F') ? down_client : good;
        tab->wsm()->node = b == QLatin1Char('F') ? down_node : good_node;
        QVERIFY(beat(tab));
        boxes_after << boxes.count();
    }
    QStringList got;
    for (const auto &r : boxes.records())
        got << r.title;
    QCOMPARE(got, titles);
    if (!titles.isEmpty()) {
        // The offline box came with the third failure, not later.
        QCOMPARE(boxes_after.indexOf(1), 2);
        QVERIFY2(boxes.records().first().text.startsWith(
                     QStringLiteral("beat worksheet cannot connect to its Cloud Worker.\n\n")),
                 qPrintable(boxes.records().first().text));
        // It offers to reconnect (the driver's Escape declines).
        QVERIFY(boxes.records().first().buttons.testFlag(QMessageBox::Retry));
        QCOMPARE(boxes.last().text, online_text);
    }
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    QVERIFY(!tab->heart_beat_warned_user);
}

void TstSheetPaneHeartbeat::pause_sends_nothing()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    const auto good = tab->wsm()->webs_client;
    const auto good_node = tab->wsm()->node;
    go_down(*tab);
    QVERIFY(beat(tab));
    QCOMPARE(tab->heart_beat_concurrent_failures, 1);
    // Paused: the cycle only re-arms, at once; a heartbeat would have failed and counted.
    tab->_starting_long_running_node_task();
    for (int i = 0; i < 3; ++i) {
        tab->heart_beat_timer->stop();
        tab->_start_node_heart_beat_thread();
        QVERIFY(tab->heart_beat_timer->isActive());
    }
    QTest::qWait(100);
    QCOMPARE(tab->heart_beat_concurrent_failures, 1);
    QVERIFY(fx.win->findChildren<NodeHeartBeatThread *>().isEmpty());
    // Resumed: heartbeats go out again.
    tab->_long_running_node_task_finished();
    tab->wsm()->webs_client = good;
    tab->wsm()->node = good_node;
    QVERIFY(beat(tab));
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    QCOMPARE(boxes.count(), 0);
}

void TstSheetPaneHeartbeat::closed_tab_ends_cycle()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    go_down(*tab);
    tab->heart_beat_timer->stop();
    tab->_start_node_heart_beat_thread();
    const auto tasks = fx.win->findChildren<NodeHeartBeatThread *>();
    QCOMPARE(tasks.size(), 1);
    QPointer<NodeHeartBeatThread> in_flight = tasks.first();
    QPointer<QTimer> timer = tab->heart_beat_timer;
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    QCOMPARE(tab->state(), TabState::DELETED);
    // Its completion still runs, counts nothing and arms nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!in_flight, velmora_test::wait_ms());
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    QVERIFY(!timer || !timer->isActive());
    // A pending timer of a closed tab ends the cycle without sending.
    if (timer) {
        tab->_heart_beat_thread_finished(nullptr);
        QVERIFY(!timer->isActive());
    }
    QVERIFY(fx.win->findChildren<NodeHeartBeatThread *>().isEmpty());
    // The clean-up through the unreachable client reports its own failure: wait for it while the
    // box driver still answers, or its box would wait for a click after this test.
    QTRY_VERIFY_WITH_TIMEOUT(fx.win->findChildren<CleanUpThread *>().isEmpty(), velmora_test::wait_ms());
    for (const auto &r : boxes.records())
        QVERIFY2(!r.title.startsWith(QStringLiteral("Working")), qPrintable(r.title));
}

void TstSheetPaneHeartbeat::no_worker_no_cycle()
{
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    QTRY_VERIFY(tab->ready());
    tab->_start_node_heart_beat_thread();
    QVERIFY(!tab->heart_beat_timer);
    QVERIFY(fx.win->findChildren<NodeHeartBeatThread *>().isEmpty());
    // Without a stored cloud configuration the cloud counts as not active.
    QVERIFY(!tab->_is_cloud_active());
}

QTEST_MAIN(TstSheetPaneHeartbeat)
#include "tst_sheet_pane_heartbeat.moc"
