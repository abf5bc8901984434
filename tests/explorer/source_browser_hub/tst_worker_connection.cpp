// Opening connections that need a Cloud Worker, with the real local worker (velmora-worker on
// loopback) in the local container region: the worker's files listed and opened after the
// wait for a ready worker, and the box when no worker is ready.
#include "app/outline_structures/explore_conn_tree.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"

#include <QtTest>

using namespace velmora;

class TstWorkerConnection : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<velmora::test::ModalBoxDriver> boxes;
    velmoracore::CloudRegionPtr container;
    Explore2TaskPtr task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD, Explore2TaskArgs{});

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        boxes = std::make_unique<velmora::test::ModalBoxDriver>();
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        auto &cm = velmoracore::cloud_manager_glbl();
        container = cm.local_region();
        CloudAppManagerFactory::create_singleton();
    }
    void cleanupTestCase() { velmoracore::cloud_manager_glbl().stop_local_worker(); }

    void worker_files_open_after_the_wait()
    {
        QWidget host;
        auto *w = new Exp2Widget(&host, task);
        Exp2WidgetMgr mgr(w, task);
        host.show();
        // The worker's files come from the region's listing, as the tree shows them.
        mgr._start_get_defined_conn_list_thread(container, Exp2Tree::WN_FILE);
        auto listed = [&]() -> velmoracore::DefinedConnectionPtr {
            const auto group = mgr._find_conn_group(container);
            return group ? group->conn_list().value(0) : nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listed(), 20000);
        const auto files = listed();
        QVERIFY(files->is_worker_node);
        QCOMPARE(files->node_instance_id.value_or(QString()), velmoracore::cloud_manager_glbl().local_node()->instance_id);

        mgr._on_conn_tree_item_clicked(ExploreConnTreeElement::create_from_defined_connection(files->name, *files));
        // Nothing is shown until a ready worker is found.
        QVERIFY(!mgr.get_current_conn_mgr());
        QTRY_VERIFY_WITH_TIMEOUT(mgr.get_current_conn_mgr(), 20000);
        auto page = std::dynamic_pointer_cast<Exp2WnFileConnMgr>(mgr.get_current_conn_mgr());
        QVERIFY(page);
        QCOMPARE(page->uuid, files->uuid);
        QCOMPARE(page->node->instance_id, *files->node_instance_id);
        QVERIFY(page->node->ready);
        QCOMPARE(w->ui->conn_container->currentWidget(), page->conn_widget.data());
        mgr.delete_();
        QTRY_VERIFY_WITH_TIMEOUT(mgr.get_conn_mgr_list().isEmpty(), 20000);
    }

    // Last: it stops the local worker.
    void no_ready_worker_gives_the_box()
    {
        QWidget host;
        auto *w = new Exp2Widget(&host, task);
        Exp2WidgetMgr mgr(w, task);
        // A data connection that any ready worker of the region can serve.
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("s3-through-a-worker");
        conn->name = QStringLiteral("sales bucket");
        conn->key = conn->name;
        conn->region = container;
        conn->is_worker_node = true;
        conn->conn_conf = std::make_shared<velmoracore::S3ConnConf>();
        mgr._update_conn_group(container, {conn}, Exp2Tree::DATA_CONNECTION);

        velmoracore::cloud_manager_glbl().stop_local_worker();
        const int before = boxes->count();
        mgr._change_connection(conn->uuid);
        QTRY_COMPARE_WITH_TIMEOUT(boxes->count(), before + 1, 20000);
        // An error box, not a user error: the box introduces it.
        QCOMPARE(boxes->last().text, QStringLiteral("An error occurred:\n\nA Cloud Worker is required to open this connection. \n"
                                                    "Please start a new Cloud Worker in ") +
                                         container->long_name + QStringLiteral(" region."));
        QCOMPARE(container->long_name, QStringLiteral("Local Container"));
        QVERIFY(!mgr.get_current_conn_mgr());
        QVERIFY(mgr.get_conn_mgr_list().isEmpty());
    }
};

QTEST_MAIN(TstWorkerConnection)
#include "tst_worker_connection.moc"
