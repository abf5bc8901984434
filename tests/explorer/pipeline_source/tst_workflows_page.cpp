// The workflows explorer page against a scripted console and scheduler: what construction
// builds and in which order, the hidden Cloud Worker selector, the Kubernetes-region check,
// on_display, refresh, and delete (also while a listing is on its way).
#include "support/modal_box_driver.h"
#include "support/workflow_peers.h"

#include "app/job_coordination/thread_coordinator.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/pipeline_hierarchy_browsing/workflows_tree_nav_widget_mgr.h"
#include "explorer/pipeline_source/exp2_workflows_conn_mgr.h"
#include "explorer/pipeline_source/exp2_workflows_conn_nav_widget.h"
#include "explorer/pipeline_source/exp2_workflows_conn_widget.h"
#include "support/test_waits.h"

#include <QtTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;
using velmoratest::WorkflowPeers;

namespace {

// The region is the varying part: the scripted peers' region lets the page be built, while the
// local container region must make construction fail.
velmoracore::DefinedConnectionPtr workflow_conn(const velmoracore::CloudRegionPtr &region)
{
    auto c = std::make_shared<velmoracore::WorkflowsConnection>();
    c->uuid = QStringLiteral("wf-conn-1");
    c->region = region;
    return c;
}

// Makes a new request at each call, so a test that checks for the same request object further down
// has to keep the pointer.
auto task() { return std::make_shared<const Explore2Task>(Explore2Mode::LOAD); }

// Waits until no task of the process runs any more (their completions delivered).
bool tasks_done()
{
    // The wait runs the event loop, which lets completions queued for this thread be delivered. It
    // returns false on a timeout, so callers wrap it in QVERIFY.
    return QTest::qWaitFor([] { return thread_coordinator_glbl().registered_ids().isEmpty(); }, velmora_test::wait_ms());
}

int tree_rows(const Exp2WorkflowsConnMgr &mgr)
{
    const QAbstractItemModel *m = mgr.tree_nav_widget_mgr->workflows_tree_nav_widget->navigate_tree_view->model();
    // Counts the children of the first top-level folder. The value -1 means that no tree was bound
    // yet, which keeps "nothing arrived" apart from a folder with 0 children.
    return m ? m->rowCount(m->index(0, 0)) : -1;
}

} // namespace

class TstWorkflowsPage : public QObject {
    Q_OBJECT
    QObject app_parent;
    // Parent of the pages in all tests. It lives as long as the test object, so a test that builds
    // a page deletes it at its end and does not leave it to the next one.
    QWidget holder;

private Q_SLOTS:
    void initTestCase()
    {
        Q_INIT_RESOURCE(glyph_library_images);
        CloudAppManagerFactory::create_singleton(&app_parent);
    }
    // Destroys the manager explicitly while its parent object and the application still exist.
    void cleanupTestCase() { CloudAppManagerFactory::destroy_singleton(); }

    void construction_builds_and_loads_once()
    {
        WorkflowPeers peers;
        // The answer must be scripted before the manager is made, because the constructor already
        // starts the listing.
        peers.serve_dags(3);
        ModalBoxDriver boxes;
        auto conn = workflow_conn(peers.region);
        // Kept in a variable because the checks below compare pointers: manager, navigation widget
        // and tree loader must share this very request.
        const auto t = task();
        auto mgr = Exp2ConnMgr::make<Exp2WorkflowsConnMgr>(conn, t, &holder);
        QCOMPARE(mgr->exp2_tree_type, Exp2Tree::AIRFLOW);
        QCOMPARE(mgr->region, velmoracore::CloudRegionPtr(peers.region));
        QCOMPARE(mgr->explore2_task, t);
        QVERIFY(!mgr->node && !mgr->webs_client_mgr);

        Exp2WorkflowsConnWidget *page = mgr->page_widget();
        QVERIFY(page && page->isHidden());
        QCOMPARE(page->parentWidget(), &holder);
        QVERIFY(!page->conn && !page->webs_client_mgr);
        Exp2WorkflowsConnNavWidget *nav = page->workflows_nav_widget();
        QVERIFY(nav);
        QCOMPARE(nav->objectName(), QStringLiteral("pipeline_source_nav_widget"));
        QCOMPARE(nav->parentWidget(), page->conn_splitter);
        QVERIFY(!nav->conn && !nav->webs_client_mgr);
        QCOMPARE(nav->explore2_task, t);
        // The one item of the holder form is the tree widget the loader was made with.
        QCOMPARE(nav->ui.pipeline_source_nav_vl->count(), 1);
        QCOMPARE(nav->ui.pipeline_source_nav_vl->itemAt(0)->widget(), nav->tree_nav_widget);
        QCOMPARE(nav->tree_nav_widget->parentWidget(), nav);
        QVERIFY(mgr->tree_nav_widget_mgr);
        QCOMPARE(mgr->tree_nav_widget_mgr->workflows_tree_nav_widget.data(), nav->tree_nav_widget);
        QCOMPARE(mgr->tree_nav_widget_mgr->explore2_task, t);
        // Asked to load exactly once before the constructor returned.
        QCOMPARE(mgr->tree_nav_widget_mgr->loads_started, 1);
        // The listing arrives asynchronously; the three rows are the three DAGs scripted above,
        // below one folder.
        QTRY_COMPARE_WITH_TIMEOUT(tree_rows(*mgr), 3, velmora_test::wait_ms());
        QCOMPARE(peers.dag_requests().size(), 1);
        QCOMPARE(boxes.count(), 0);

        // Shown by the explorer, the Cloud Worker selector stays hidden.
        holder.show();
        page->show();
        QVERIFY(page->isVisible());
        // Showing a parent also shows its children except those hidden explicitly. The selector
        // therefore stays hidden only because it was hidden by a call of its own.
        QVERIFY(page->wn_widget && page->wn_widget->isHidden());
        QVERIFY(page->preview_widget && page->action_buttons_widget); // the rest of the standard layout
        // The holder is shared, so it is hidden again to give the next test the same starting
        // point.
        holder.hide();
        delete page;
    }

    void display_refresh_and_delete()
    {
        WorkflowPeers peers;
        peers.serve_dags(2);
        auto mgr = Exp2ConnMgr::make<Exp2WorkflowsConnMgr>(workflow_conn(peers.region), task(), &holder);
        QTRY_COMPARE_WITH_TIMEOUT(tree_rows(*mgr), 2, velmora_test::wait_ms());

        mgr->on_display();
        // Counting at once could miss a request that on_display had just started. Waiting for the
        // tasks to end first makes the unchanged count of 1 meaningful.
        QVERIFY(tasks_done());
        QCOMPARE(peers.dag_requests().size(), 1);

        // A different number of DAGs than before, so that 4 rows can come only from the second
        // listing.
        peers.serve_dags(4);
        mgr->refresh();
        QCOMPARE(mgr->tree_nav_widget_mgr->loads_started, 2);
        QTRY_COMPARE_WITH_TIMEOUT(tree_rows(*mgr), 4, velmora_test::wait_ms());
        QCOMPARE(peers.dag_requests().size(), 2);

        mgr->delete_(); // no Cloud Worker client to close
        QVERIFY(!mgr->webs_client_mgr);
        delete mgr->conn_widget.data();
    }

    void delete_while_listing_leaves_the_tree()
    {
        WorkflowPeers peers;
        peers.serve_dags(2, 1500);
        ModalBoxDriver boxes;
        auto mgr = Exp2ConnMgr::make<Exp2WorkflowsConnMgr>(workflow_conn(peers.region), task(), &holder);
        mgr->hide();
        // The explorer's teardown task runs delete off the UI thread.
        std::thread teardown([&] { mgr->delete_(); });
        teardown.join();
        // The event loop runs here for the first time since the teardown, so a completion queued
        // for this thread is handled only after delete_ has returned.
        QVERIFY(tasks_done());
        QCOMPARE(peers.dag_requests().size(), 1); // the answer did arrive
        // Still no model: the answer reached the process but was not bound to the tree of a
        // deleted manager.
        QCOMPARE(tree_rows(*mgr), -1);
        QCOMPARE(boxes.count(), 0);
        delete mgr->conn_widget.data();
    }

    void another_region_kind_fails_before_loading()
    {
        WorkflowPeers peers;
        // The search is recursive, so a page or any part of it left behind by the failed
        // construction would change the count.
        const int children_before = holder.findChildren<QWidget *>().size();
        QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError,
                                 Exp2ConnMgr::make<Exp2WorkflowsConnMgr>(
                                     workflow_conn(velmoracore::CloudRegions::get_local_container_region()), task(), &holder));
        QCOMPARE(holder.findChildren<QWidget *>().size(), children_before);
        // Leaves a stray request time to reach the peers; without the pause the zero below could
        // just mean that it was read too early.
        QTest::qWait(200);
        QCOMPARE(peers.console.request_count() + peers.scheduler.request_count(), 0);
    }
};

// The test object has a QWidget member, which needs an application to exist. QTEST_MAIN constructs
// the application first and the test object after it.
QTEST_MAIN(TstWorkflowsPage)
#include "tst_workflows_page.moc"
