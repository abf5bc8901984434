// The commands that need a Cloud Worker, against the real local velmora-worker: the data
// profile request.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"

#include <QDir>
#include <QUuid>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

class TstSheetPaneCommandsWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

    std::shared_ptr<WSTab> open_on_worker(const QByteArray &csv)
    {
        const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write(csv);
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("remote DATA"), worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, 30000))
            return nullptr;
        return tab;
    }
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor(
            [&]() { return tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread; }, 30000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        CloudAppManagerFactory::get_singleton().set_region_list({velmoracore::CloudRegions::get_local_container_region()});
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void profile_requests();
};

void TstSheetPaneCommandsWorker::profile_requests()
{
    struct Request {
        velmoracore::CloudNodePtr node;
        QString name, uuid;
    };
    QList<Request> requests;
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_summary_report_pane(
        &receiver, [&requests](const velmoracore::CloudNodePtr &n, const QString &name, const QString &uuid) {
            requests << Request{n, name, uuid};
        });
    ModalBoxDriver boxes;
    auto tab = open_on_worker("region,units\nNorth,3\nSouth,5\nEast,4\n");
    QVERIFY(tab);
    // Only the load step: no question; the tab stays ready while the worker is asked.
    tab->on_profile();
    QVERIFY(tab->ready());
    tab->on_profile();
    QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 2, 30000);
    QCOMPARE(boxes.count(), 0);
    for (const auto &r : requests) {
        QCOMPARE(r.name, QStringLiteral("remote DATA profile"));
        QCOMPARE(r.node, tab->node);
        QCOMPARE(QUuid::fromString(r.uuid).version(), QUuid::Random);
        QCOMPARE(r.uuid, r.uuid.toLower());
    }
    QVERIFY(requests[0].uuid != requests[1].uuid);
    QCOMPARE(tab->wsm()->ws.activity_log.entries().last().text, QStringLiteral("Creating remote DATA profile"));
    QCOMPARE(tab->wsm()->ws.step_list.size(), 1);
}

QTEST_MAIN(TstSheetPaneCommandsWorker)
#include "tst_sheet_pane_commands_worker.moc"
