// The Cloud Worker selector's manager on the real Cloud Worker manager: the header, the
// launch when a page is displayed, "Start New Worker", "Reload Workers" and the rebinding on
// worker-list changes.

#include "app/common_visuals/vmr_status_bar.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "forms/machine_source_form/machine_source_form.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::NodeState;
using velmoracore::VMRConn;

namespace {

// Makes a bare worker record. The uuid is the name plus "-id", so "w1" gets "w1-id", and state and
// ready are set independently: a worker can be STARTING and not yet ready, which the display test
// relies on.
velmoracore::CloudNodePtr worker(const QString &name, NodeState state, bool ready, const velmoracore::CloudRegionPtr &region)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->uuid = name + QStringLiteral("-id");
    n->instance_id = n->uuid;
    n->name = name;
    n->state = state;
    n->ready = ready;
    n->free_mem_gb = 4;
    n->region = region;
    return n;
}

// The description text is fixed whatever kind is passed, so a POSTGRESQL connection also reads "db
// (Trino: host/sales)". What differs between the pages of these tests is the kind held in
// conn_conf.
velmoracore::DefinedConnectionPtr connection(VMRConn kind)
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->uuid = QStringLiteral("c1");
    c->name = QStringLiteral("db");
    c->friendly_desc = QStringLiteral("db (Trino: host/sales)");
    c->conn_conf = std::make_shared<velmoracore::RelationalConnConf>(kind);
    return c;
}

// A text other than "container" and "k8s" falls through to the AWS region. The k8s and AWS regions
// are new objects on each call, so a test that stores a list and then opens a page keeps one
// pointer and uses it for both.
velmoracore::CloudRegionPtr region_of(const QString &kind)
{
    if (kind == QLatin1String("container"))
        return velmoracore::CloudRegions::get_local_container_region();
    if (kind == QLatin1String("k8s"))
        return std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k"));
    return std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
}

// A page's selector and its manager, with every event and launch written to one log.
struct Page {
    // The listener is attached before the manager exists, so a binding made by the constructor
    // would be logged too. Leaving node_uuid out passes nullopt, and the page is then not tied to
    // one worker.
    Page(const velmoracore::CloudRegionPtr &region, VMRConn kind, const std::optional<QString> &node_uuid = std::nullopt)
    {
        widget = new Exp2WorkerNodeWidget(&host);
        widget->events->connect_worker_node_changed(&host, [this] { log << QStringLiteral("changed"); });
        mgr = std::make_unique<Exp2WorkerNodeMgr>(widget, region, connection(kind), nullptr, node_uuid);
    }
    // Launches are recorded instead of opening the launch flow.
    void record_launches()
    {
        // Must be set before the step that may launch. The region is ignored, and an absent
        // subtitle or extension is written as "-", so "launch|-|-" means that the manager passed
        // neither.
        mgr->launch_with_dialog = [this](const velmoracore::CloudRegionPtr &, const std::optional<QString> &subtitle,
                                         const std::optional<QString> &extension) {
            log << QStringLiteral("launch|%1|%2").arg(subtitle.value_or(QStringLiteral("-")), extension.value_or(QStringLiteral("-")));
        };
    }
    QComboBox *combo() const { return widget->ui->worker_node_combo; }
    // findText gives -1 for a text that is not in the list, and index -1 clears the selection.
    // Choosing the entry already shown does not change the index, so the combo box signals
    // nothing.
    void choose(const QString &text) const { combo()->setCurrentIndex(combo()->findText(text)); }

    // Declared before mgr and so destroyed after it: the manager goes first, while the widget, a
    // child of this host, still exists.
    QWidget host;
    Exp2WorkerNodeWidget *widget = nullptr;
    std::unique_ptr<Exp2WorkerNodeMgr> mgr;
    QStringList log;
};

} // namespace

class TstWorkerNodeMgr : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Set before the singleton is created, because the flag concerns what happens during its
        // construction.
        CloudAppManager::start_account_refresh_on_construction = false;
        win = std::make_unique<velmora::test::MainWinFixture>();
        // This one manager serves all the tests of the class, and the worker lists are global as
        // well. That is why the tests store an empty list again once they are done with a region.
        auto &fleet = CloudAppManagerFactory::create_singleton(win.get());
        const auto container = region_of(QStringLiteral("container"));
        // The launch flow needs a configured region.
        fleet.set_region_list({container});
        // A refresh still under way could store its own result over the worker lists that the
        // tests put in place, so the tests begin when it has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(container), velmora_test::wait_ms());
    }

    void cleanupTestCase()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        // The singleton is destroyed only when no refresh of the container region is running, so
        // no result arrives for a manager that has gone.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(region_of(QStringLiteral("container"))), velmora_test::wait_ms());
        CloudAppManagerFactory::destroy_singleton();
    }

    void header_and_unregistering()
    {
        // AWS suits this test because displaying or binding a page launches nothing there; a
        // launch in the log can then come only from the user's choice.
        Page page(region_of(QStringLiteral("aws")), VMRConn::TRINO);
        auto *desc = page.widget->ui->conn_description_label;
        auto *img = page.widget->ui->conn_img_label;
        QCOMPARE(desc->text(), QStringLiteral("db (Trino: host/sales)"));
        QVERIFY(img->text().isEmpty());
        QVERIFY(!img->pixmap().isNull());
        // Together with the next check this says that the image is scaled into a 32 by 32 box with
        // its proportions kept: 32x20 passes, 20x20 is too small on both sides and 40x32 is too
        // wide.
        QVERIFY(img->pixmap().width() <= 32 && img->pixmap().height() <= 32);
        QVERIFY(img->pixmap().width() == 32 || img->pixmap().height() == 32);

        page.record_launches();
        page.mgr->initialize();
        // The connection is a Trino one, yet the expected entry is "launch|-|-": a launch the user
        // asks for carries neither the explaining subtitle nor the extension. The "changed" before
        // it comes from the binding in initialize.
        page.choose(QStringLiteral("Start New Worker"));
        QCOMPARE(page.log, (QStringList{"changed", "launch|-|-"}));

        // Twice: the second call does nothing; afterwards no signal reaches the manager.
        page.mgr->un_register_events();
        page.mgr->un_register_events();
        page.log.clear();
        // Moves away from "Start New Worker" so that choosing it again is a real change of index.
        // "Please select" logs nothing by itself.
        page.choose(QStringLiteral("Please select"));
        page.choose(QStringLiteral("Start New Worker"));
        // Announces a change for the page's own region. A manager still listening would bind its
        // list again, and that would show as "changed" in the log.
        CloudAppManagerFactory::get_singleton().events->on_cloud_nodes_changed(page.mgr->region);
        QVERIFY(page.log.isEmpty());
    }

    // The rows cover three rules. A container region launches when no worker is running or
    // starting, k8s also wants the extension in the worker's name when the kind has one, and AWS
    // does not launch on display.
    void launch_on_display_data()
    {
        QTest::addColumn<QString>("region");
        // The kind travels through the table as an int and is cast back to VMRConn when the page
        // is built.
        QTest::addColumn<int>("kind");
        // name:state:ready, comma-separated, in list order
        QTest::addColumn<QString>("workers");
        QTest::addColumn<QString>("launch"); // empty: no launch
        QTest::addColumn<QString>("current"); // the selector's current entry after initialize

        const int pg = int(VMRConn::POSTGRESQL);
        const int trino = int(VMRConn::TRINO);
        QTest::newRow("container, active worker") << "container" << pg << "w1:running:1" << "" << "w1";
        // Being active and being selectable are separate. A starting worker holds back the launch,
        // but as it is not ready it is left out of the selector, which stays on "Please select".
        QTest::newRow("container, only a starting worker counts as active")
            << "container" << pg << "w1:starting:0" << "" << "Please select";
        // A stopped worker does not count as active, so the launch opens. PostgreSQL needs no
        // extension, hence the "-" in the last field.
        QTest::newRow("container, only stopped workers")
            << "container" << pg << "w1:stopped:0"
            << "launch|You need to be online to connect to PostgreSQL|-" << "Please select";
        QTest::newRow("k8s, plain kind, no worker")
            << "k8s" << pg << "" << "launch|You need to be online to connect to PostgreSQL|-" << "Please select";
        // The worker runs and is ready, but "x1" does not contain "trino". It neither becomes
        // current nor prevents the launch, which now names the extension it needs.
        QTest::newRow("k8s, extension kind, worker without it")
            << "k8s" << trino << "x1:running:1"
            << "launch|You need to be online with Trino capability to connect|trino" << "Please select";
        // "worker-2-Trino" matches "trino" because case is ignored. It is chosen although x1 comes
        // first in the list and is just as ready.
        QTest::newRow("k8s, extension kind, worker with it in capitals")
            << "k8s" << trino << "x1:running:1,worker-2-Trino:running:1" << "" << "worker-2-Trino";
        QTest::newRow("k8s, extension kind, its worker stopped")
            << "k8s" << trino << "worker-3-trino:stopped:0"
            << "launch|You need to be online with Trino capability to connect|trino" << "Please select";
        // With no worker at all, the same situation launches on k8s but not here.
        QTest::newRow("aws, no worker") << "aws" << pg << "" << "" << "Please select";
        QTest::newRow("aws, extension kind: any worker counts") << "aws" << trino << "x1:running:1" << "" << "x1";
    }

    void launch_on_display()
    {
        QFETCH(QString, region);
        QFETCH(int, kind);
        QFETCH(QString, workers);
        QFETCH(QString, launch);
        QFETCH(QString, current);
        const auto r = region_of(region);
        auto &fleet = CloudAppManagerFactory::get_singleton();
        // Waits so that a refresh cannot replace the list stored further down.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(r), velmora_test::wait_ms());
        QList<velmoracore::CloudNodePtr> nodes;
        // Skipping empty parts matters for the rows without workers: splitting "" would otherwise
        // give one empty entry, and f[1] would be out of range.
        for (const QString &w : workers.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList f = w.split(QLatin1Char(':'));
            // A state other than "running" or "starting" is taken as STOPPED, so a misspelt state
            // in the table gives a stopped worker and no error.
            const NodeState state = f[1] == QLatin1String("running")    ? NodeState::RUNNING
                                    : f[1] == QLatin1String("starting") ? NodeState::STARTING
                                                                        : NodeState::STOPPED;
            nodes << worker(f[0], state, f[2] == QLatin1String("1"), r);
        }
        // Stored before the page is built, since initialize binds what the global cloud manager
        // holds for the region.
        velmoracore::cloud_manager_glbl().store_node_list(r, nodes);

        Page page(r, VMRConn(kind));
        page.record_launches();
        page.mgr->initialize();
        // One binding and no launch: initialize fills the selector, and opening the launch flow is
        // left to on_display.
        QCOMPARE(page.log, QStringList{"changed"});
        // No current node stands for the "Please select" entry, so the table can describe both
        // cases with one text.
        const auto chosen = page.mgr->get_current_node();
        QCOMPARE(chosen ? chosen->name : QStringLiteral("Please select"), current);

        // The list is bound again before the launch flow opens; no launch, no rebinding.
        page.log.clear();
        page.mgr->on_display();
        // The order counts. For k8s without a worker the log must read "changed" and then
        // "launch|You need to be online to connect to PostgreSQL|-"; the reverse order fails.
        const QStringList expected = launch.isEmpty() ? QStringList{} : QStringList{QStringLiteral("changed"), launch};
        QCOMPARE(page.log, expected);
        velmoracore::cloud_manager_glbl().store_node_list(r, {});
    }

    // Through the real Cloud Worker manager: the local-container launch starts (here it asks
    // for a container image) only while no worker is active.
    void local_container_launch_through_the_manager()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        const auto container = region_of(QStringLiteral("container"));
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(container), velmora_test::wait_ms());
        // An empty list means that the images are known and there are none, which makes the launch
        // stop at a question. The nullopt set at the end means that nothing is known.
        velmoracore::CloudNodeOps::set_local_images(QList<velmoracore::InstanceTemplate>{});
        velmoratest::WorkerFixture real;
        QVERIFY2(real.start(), qPrintable(real.error()));
        // The node of the fixture is given the container region and the running state by hand, so
        // that the manager counts it as that region's active worker.
        auto running = real.node();
        running->region = container;
        running->state = NodeState::RUNNING;
        velmoracore::cloud_manager_glbl().store_node_list(container, {running});

        ModalBoxDriver boxes;
        // record_launches is not called here, so the manager's own launch flow runs and its
        // message boxes are what the test counts.
        Page page(container, VMRConn::POSTGRESQL);
        page.mgr->initialize();
        QCOMPARE(page.mgr->get_current_node(), running);
        page.mgr->on_display();
        QCOMPARE(boxes.count(), 0);

        real.stop();
        // The stored list holds this same shared record, as the pointer comparison above shows.
        // Changing it here changes what the manager sees, with no new store_node_list.
        running->state = NodeState::STOPPED;
        running->ready = false;
        // Binds again so that the selector drops the worker that is no longer ready before the
        // page is displayed.
        page.mgr->initialize();
        // The answer has to be queued before on_display, because the modal box opens inside that
        // call and holds it until it is answered. No ends the flow there.
        boxes.push(ModalAction::press(QMessageBox::No));
        page.mgr->on_display();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("No Velmora AI container image"));
        // Puts back the unknown state, so later tests do not inherit the claim that there are no
        // images.
        velmoracore::CloudNodeOps::set_local_images(std::nullopt);
        velmoracore::cloud_manager_glbl().store_node_list(container, {});
    }

    // "Start New Worker" in an AWS region reaches the AWS launch flow (here its question for a
    // cloud account); displaying the page never launches there.
    void aws_start_new_through_the_manager()
    {
        const auto aws = region_of(QStringLiteral("aws"));
        ModalBoxDriver boxes;
        Page page(aws, VMRConn::POSTGRESQL);
        page.mgr->initialize();
        // No worker is listed, which on k8s or the container region would open the launch flow.
        // The count of 0 shows that AWS is left alone.
        page.mgr->on_display();
        QCOMPARE(boxes.count(), 0);
        // Queued for the box that the next choice opens. Answering No ends the flow at its first
        // question, so exactly one box is counted.
        boxes.push(ModalAction::press(QMessageBox::No));
        page.choose(QStringLiteral("Start New Worker"));
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud setup"));
    }

    void reload_and_changes_elsewhere()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        const auto container = region_of(QStringLiteral("container"));
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(container), velmora_test::wait_ms());
        // An announced empty list to start from.
        velmoracore::cloud_manager_glbl().store_node_list(container, {});
        fleet.on_cloud_nodes_changed(container);
        Page page(container, VMRConn::POSTGRESQL);
        page.mgr->initialize();
        page.log.clear();

        // The refresh finds the stopped local worker: a change, bound once. The note comes at once.
        win->statusbar->clearMessage();
        // The counter runs on over the whole life of the singleton, so the test compares
        // differences: one reload must give started + 1, the second started + 2.
        const int started = fleet.refresh_tasks_started();
        page.choose(QStringLiteral("Reload Workers"));
        // Checked right after the choice, before events are processed again: the message is set
        // within the handler and does not wait for the refresh to finish.
        QCOMPARE(win->statusbar->currentMessage(),
                 QStringLiteral("Reloading current Cloud Workers, please wait a few seconds and select the new Active Cloud Worker."));
        QCOMPARE(fleet.refresh_tasks_started(), started + 1);
        QCOMPARE(page.combo()->currentText(), QStringLiteral("Reload Workers")); // stays until the binding
        // The refresh ends later through the event loop. Comparing with the complete log also
        // catches a second binding that has arrived by then.
        QTRY_COMPARE_WITH_TIMEOUT(page.log, QStringList{"changed"}, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(container), velmora_test::wait_ms());
        // The worker that was found is stopped and so not selectable, which is why the binding
        // ends on "Please select".
        QCOMPARE(page.combo()->currentText(), QStringLiteral("Please select"));

        // The same list again: no rebinding.
        page.log.clear();
        // Makes sure that the next choice changes the index, since the combo box does not signal a
        // choice of the entry it already shows.
        page.choose(QStringLiteral("Please select"));
        page.choose(QStringLiteral("Reload Workers"));
        QCOMPARE(fleet.refresh_tasks_started(), started + 2);
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(container), velmora_test::wait_ms());
        // The end of the refresh could still have events waiting. The extra 50 ms let a wrong
        // rebinding show up before the log is checked.
        QTest::qWait(50);
        QVERIFY(page.log.isEmpty());

        // A change in another region rebinds this page's own list.
        const auto k8s = region_of(QStringLiteral("k8s"));
        // Storing the list notifies nobody by itself here; the rebinding follows from the
        // announcement on the next line.
        velmoracore::cloud_manager_glbl().store_node_list(k8s, {worker(QStringLiteral("kw"), NodeState::RUNNING, true, k8s)});
        fleet.on_cloud_nodes_changed(k8s);
        QCOMPARE(page.log, QStringList{"changed"});
        // The three entries are "Please select", "Start New Worker" and "Reload Workers". The
        // ready k8s worker "kw" must not appear in a container page.
        QCOMPARE(page.combo()->count(), 3); // the stopped local worker is not ready
        velmoracore::cloud_manager_glbl().store_node_list(k8s, {});
    }

private:
    // Lives for the whole run: the singleton was created with this window, and the reload test
    // reads its status bar. It is destroyed with the test object, after cleanupTestCase has
    // removed the singleton.
    std::unique_ptr<velmora::test::MainWinFixture> win;
};

// Creates the application object before the test object, as widgets and pixmaps need it, and then
// runs the slots in the order of their declaration.
QTEST_MAIN(TstWorkerNodeMgr)
#include "tst_worker_node_mgr.moc"
