#include "sheet_pane_fixture.h"

#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"

#include <QDir>

using namespace velmora;
using namespace velmora::test;

// A worksheet on the real local Cloud Worker: loaded there, and its worker process ended when
// the tab closes.
class TstSheetPaneWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void load_on_worker_and_clean_up();
};

void TstSheetPaneWorker::load_on_worker_and_clean_up()
{
    const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("region,units\nNorth,3\nSouth,5\n");
    f.close();
    ModalBoxDriver boxes;
    const auto node = worker.node();
    auto tab = fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path),
                                        QStringLiteral("remote"), node);
    auto ws_tab = std::dynamic_pointer_cast<WSTab>(tab);
    QVERIFY(ws_tab);
    QVERIFY(ws_tab->open());
    fx.tm->add_tab(ws_tab);
    QTRY_VERIFY_WITH_TIMEOUT(!ws_tab->_loading && ws_tab->ready(), 30000);
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(ws_tab->grid_feed->rowCount(), 2);
    const auto client = ws_tab->wsm()->webs_client;
    QVERIFY(client && client->worker_id >= 0);
    const int worker_id = client->worker_id;
    QVERIFY(node->worker_id_list.contains(worker_id));

    std::weak_ptr<WSTab> weak = ws_tab;
    tab.reset();
    fx.tm->on_close_tab(ws_tab.get(), -1, -1, false);
    ws_tab.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 30000);
    // The clean-up ended the worksheet's worker process, and reported nothing.
    QVERIFY(!node->worker_id_list.contains(worker_id));
    QVERIFY(!client->is_connected());
    QCOMPARE(boxes.count(), 0);
}

QTEST_MAIN(TstSheetPaneWorker)
#include "tst_sheet_pane_worker.moc"
