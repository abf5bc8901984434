// The DAG converter as a table, and the workflow tree loader against a scripted console and
// scheduler on loopback: binding, paging, every failure reported once with the tree kept,
// the time-out, refresh, and the bearer token on every request.
#include "support/modal_box_driver.h"
#include "support/workflow_peers.h"

#include "app/job_coordination/thread_coordinator.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "explorer/pipeline_hierarchy_browsing/airflow_dag_tree_element_converter.h"
#include "explorer/pipeline_hierarchy_browsing/workflows_tree_nav_widget_mgr.h"
#include "support/test_waits.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;
using velmoracore::AirflowDag;
using velmoratest::ScriptedResponse;
using velmoratest::WorkflowPeers;

namespace {

// "key|name" of the folder, then of each DAG below it.
QStringList tree_of(const std::vector<WorkflowTreeElement::Ptr> &top)
{
    // A DAG with children of its own gets the suffix " +children". The expected lists never
    // contain it, so such a DAG makes the comparison fail.
    QStringList out;
    for (const auto &f : top) {
        out << to_string(f->element_type) + QLatin1Char(' ') + f->key + QLatin1Char('|') + f->name;
        for (const auto &d : f->sub_elements)
            out << QStringLiteral("  ") + to_string(d->element_type) + QLatin1Char(' ') + d->key + QLatin1Char('|') + d->name +
                       (d->sub_elements.empty() ? QString() : QStringLiteral(" +children"));
    }
    return out;
}

// The rows the view shows, in the same form.
QStringList rows_of(const QTreeView *view)
{
    // Before the first successful load the view has no model, and the result is then an empty
    // list. An empty listing, by contrast, still gives the folder row "DAGs|".
    QStringList out;
    const QAbstractItemModel *m = view->model();
    if (!m)
        return out;
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex top = m->index(r, 0);
        out << top.data().toString() + QLatin1Char('|') + m->index(r, 1).data().toString();
        // Goes down one level only, which is enough for a folder with its DAGs. Column 0 holds the
        // key and column 1 the description.
        for (int c = 0; c < m->rowCount(top); ++c)
            out << QStringLiteral("  ") + m->index(c, 0, top).data().toString() + QLatin1Char('|') +
                       m->index(c, 1, top).data().toString();
    }
    return out;
}

// Gives every page a task of its own in LOAD mode.
auto task() { return std::make_shared<const Explore2Task>(Explore2Mode::LOAD); }

} // namespace

class TstWorkflowTreeLoader : public QObject {
    Q_OBJECT
    QWidget holder;

private Q_SLOTS:
    // Registers the images by hand, because a linker may drop resources that sit in a static
    // library and are not referred to by name.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }
    // Runs before each test and undoes the one-second limit that the time-out test sets.
    void init() { velmoracore::core_conf_glbl().airflow__request_timeout_secs = 30; }

    void converter_data();
    void converter();
    void conversions_give_new_uuids();

    void constructing_lists_nothing();
    void success_binds_with_the_token();
    void many_dags_over_pages();
    void failures_keep_the_tree_data();
    void failures_keep_the_tree();
    void refresh_asks_again_all_collapsed();
    void an_older_listing_arriving_late_is_dropped();
    void held_answer_ends_in_the_error();

private:
    struct Page {
        Exp2WorkflowsTreeNavWidget *tree;
        std::unique_ptr<WorkflowsTreeNavWidgetMgr> loader;
    };
    Page make_page(const WorkflowPeers &peers)
    {
        // The tree is a child of holder and not of the Page, so it outlives the loader and is
        // destroyed with the test object.
        auto *tree = new Exp2WorkflowsTreeNavWidget(&holder);
        return {tree, std::make_unique<WorkflowsTreeNavWidgetMgr>(tree, peers.region, task())};
    }
    // Loads and waits until the view holds a new model.
    static bool load_and_wait(Page &p)
    {
        // Success is recognised by a different model object, not by different rows, so a reload
        // with the same answer counts as well. A failed load keeps the old model and would run
        // into the time-out, so the failure tests call refresh() themselves.
        const QAbstractItemModel *before = p.tree->navigate_tree_view->model();
        p.loader->refresh();
        return QTest::qWaitFor([&] { return p.tree->navigate_tree_view->model() != before; }, velmora_test::wait_ms());
    }
};

// The converter must keep what the service sends: no sorting, no merging of equal identifiers, and
// the folder is there even without DAGs.
void TstWorkflowTreeLoader::converter_data()
{
    QTest::addColumn<QList<AirflowDag>>("dags");
    QTest::addColumn<QStringList>("tree");
    QTest::newRow("empty list: the folder alone") << QList<AirflowDag>() << QStringList{"FOLDER DAGs|"};
    QTest::newRow("three in the service's order")
        << QList<AirflowDag>{{"zeta", "Last by name"}, {"alpha", "First by name"}, {"mid", "Middle"}}
        << QStringList{"FOLDER DAGs|", "  DAG zeta|Last by name", "  DAG alpha|First by name", "  DAG mid|Middle"};
    QTest::newRow("one identifier twice") << QList<AirflowDag>{{"etl", "v1"}, {"etl", "v2"}}
                                          << QStringList{"FOLDER DAGs|", "  DAG etl|v1", "  DAG etl|v2"};
    QTest::newRow("no description") << QList<AirflowDag>{{"bare", QString()}} << QStringList{"FOLDER DAGs|", "  DAG bare|"};
}

void TstWorkflowTreeLoader::converter()
{
    QFETCH(QList<AirflowDag>, dags);
    QFETCH(QStringList, tree);
    const auto top = AirflowDagTreeElementConverter::convert(dags);
    // There is one top element whatever the number of DAGs, which also makes the front() below
    // valid.
    QCOMPARE(top.size(), std::size_t(1));
    QCOMPARE(tree_of(top), tree);
    for (const auto &d : top.front()->sub_elements)
        QVERIFY(!d->disabled);
}

void TstWorkflowTreeLoader::conversions_give_new_uuids()
{
    const QList<AirflowDag> dags{{"a", "x"}, {"b", "y"}};
    AirflowDagTreeElementConverter converter;
    const auto first = converter.convert(dags);
    const auto second = converter.convert(dags);
    QSet<QString> seen;
    // Both results go into one set, so a uuid repeated within a conversion or between the two
    // lowers the count.
    for (const auto *top : {&first, &second}) {
        seen.insert(top->front()->uuid);
        for (const auto &d : top->front()->sub_elements)
            seen.insert(d->uuid);
    }
    // Two conversions with one folder and two DAGs each: 2 x 3 = 6 different uuids.
    QCOMPARE(seen.size(), 6);
    QVERIFY(!seen.contains(QString()));
}

void TstWorkflowTreeLoader::constructing_lists_nothing()
{
    WorkflowPeers peers;
    Page p = make_page(peers);
    // Gives a request started by the constructor time to arrive, so that the count of 0 means
    // something.
    QTest::qWait(200);
    QCOMPARE(peers.console.request_count() + peers.scheduler.request_count(), 0);
    QVERIFY(!p.tree->navigate_tree_view->model());
    QCOMPARE(p.loader->workflows_tree_nav_widget.data(), p.tree);
    QVERIFY(p.loader->airflow_client);

    // A region of another kind stops construction before a client exists.
    auto *tree = new Exp2WorkflowsTreeNavWidget(&holder);
    // The check happens during construction, so the caller gets an exception and no half-built
    // manager. A null region is refused in the same way.
    QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError,
                             WorkflowsTreeNavWidgetMgr(tree, velmoracore::CloudRegions::get_local_container_region(), task()));
    QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError, WorkflowsTreeNavWidgetMgr(tree, nullptr, task()));
}

void TstWorkflowTreeLoader::success_binds_with_the_token()
{
    WorkflowPeers peers;
    // The three descriptions are a text, an explicit null and a missing field. The last two must
    // both end as an empty column and not as an error.
    peers.serve_list(QJsonArray{QJsonObject{{"dag_id", "nightly_etl"}, {"description", "Loads the warehouse"}},
                                QJsonObject{{"dag_id", "no_words"}, {"description", QJsonValue::Null}},
                                QJsonObject{{"dag_id", "absent_words"}}});
    ModalBoxDriver boxes;
    Page p = make_page(peers);
    // initialize() starts the first listing; building the page did not.
    p.loader->initialize();
    QTRY_VERIFY_WITH_TIMEOUT(p.tree->navigate_tree_view->model(), velmora_test::wait_ms());
    QCOMPARE(rows_of(p.tree->navigate_tree_view),
             (QStringList{"DAGs|", "  nightly_etl|Loads the warehouse", "  no_words|", "  absent_words|"}));
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(p.loader->loads_started, 1);

    // The token the console handed out goes to the scheduler, and to the console itself.
    const QList<velmoratest::RecordedRequest> dag_requests = peers.dag_requests();
    // Three DAGs fit on one page, so a single request is enough.
    QCOMPARE(dag_requests.size(), 1);
    for (const auto &r : dag_requests)
        QCOMPARE(r.header("Authorization"), "Bearer " + WorkflowPeers::ACCESS_TOKEN.toUtf8());
    // Without this flag the loop would pass even if the cluster had not been asked for at all.
    // Other console requests are not checked for the token.
    bool cluster_asked = false;
    for (const auto &r : peers.console.requests())
        if (r.path == QLatin1String("/api/v1/cluster")) {
            cluster_asked = true;
            QCOMPARE(r.header("Authorization"), "Bearer " + WorkflowPeers::ACCESS_TOKEN.toUtf8());
        }
    QVERIFY(cluster_asked);
}

void TstWorkflowTreeLoader::many_dags_over_pages()
{
    WorkflowPeers peers;
    peers.serve_dags(250);
    Page p = make_page(peers);
    QVERIFY(load_and_wait(p));
    const QStringList rows = rows_of(p.tree->navigate_tree_view);
    // 250 DAGs and the folder row. Row 0 is the folder, so dag_0 is at 1 and dag_249 at 250.
    QCOMPARE(rows.size(), 251);
    QCOMPARE(rows.at(1), QStringLiteral("  dag_0|Description 0"));
    QCOMPARE(rows.at(250), QStringLiteral("  dag_249|Description 249"));
    QStringList pages;
    for (const auto &r : peers.dag_requests())
        pages << r.query_value("offset") + QLatin1Char('/') + r.query_value("limit");
    // With 100 per page the third request brings the last 50. A fourth request for an empty page
    // would fail the comparison.
    QCOMPARE(pages, (QStringList{"0/100", "100/100", "200/100"}));
}

// Each row gives the scheduler's answer, whether the console names a scheduler, a part of the
// expected error text, and how many listing requests the scheduler gets.
void TstWorkflowTreeLoader::failures_keep_the_tree_data()
{
    QTest::addColumn<ScriptedResponse>("answer");
    QTest::addColumn<bool>("scheduler_named");
    QTest::addColumn<QString>("details");
    QTest::addColumn<int>("dag_requests");
    // A valid answer for the row without a scheduler address. The failure there comes from the
    // missing address alone, and the scheduler gets 0 requests.
    const ScriptedResponse ok_list = ScriptedResponse::json(200, QByteArray(R"({"dags": [], "total_entries": 0})"));
    // A server error is not tried again, hence 1 request.
    QTest::newRow("server error") << ScriptedResponse::json(500, QByteArray(R"({"detail": "boom"})")) << true << "HTTP 500" << 1;
    // A refused token is renewed once and the page asked again.
    QTest::newRow("refused token") << ScriptedResponse::json(401, QByteArray(R"({"detail": "expired"})")) << true
                                   << "HTTP 401" << 2;
    // Status 200 alone is not accepted: a login page from a proxy also arrives as 200 and must be
    // reported, not shown as an empty tree.
    QTest::newRow("not JSON") << ScriptedResponse{200, "<html>proxy login</html>", "text/html"} << true
                              << "is not a JSON object" << 1;
    QTest::newRow("no DAG list") << ScriptedResponse::json(200, QByteArray(R"({"total_entries": 2})")) << true
                                 << "holds no list of DAGs" << 1;
    // One wrong entry fails the whole listing; it is not skipped.
    QTest::newRow("dag_id not text") << ScriptedResponse::json(200, QByteArray(R"({"dags": [{"dag_id": 7}], "total_entries": 1})"))
                                     << true << "whose dag_id is not text" << 1;
    QTest::newRow("description not text")
        << ScriptedResponse::json(200, QByteArray(R"({"dags": [{"dag_id": "x", "description": 3}], "total_entries": 1})"))
        << true << "with a description that is not text" << 1;
    QTest::newRow("no scheduler address") << ok_list << false << "names no workflow scheduler address" << 0;
}

void TstWorkflowTreeLoader::failures_keep_the_tree()
{
    QFETCH(ScriptedResponse, answer);
    QFETCH(bool, scheduler_named);
    QFETCH(QString, details);
    QFETCH(int, dag_requests);
    WorkflowPeers peers;
    // A good listing comes first, so there is a tree to keep: the folder and two DAGs, 3 rows.
    peers.serve_dags(2);
    ModalBoxDriver boxes;
    Page p = make_page(peers);
    QVERIFY(load_and_wait(p));
    const QStringList shown = rows_of(p.tree->navigate_tree_view);
    QCOMPARE(shown.size(), 3);
    // The model's address is kept as well as its rows, since a rebuilt tree with equal rows would
    // look the same but lose what the user had expanded.
    const QAbstractItemModel *model = p.tree->navigate_tree_view->model();

    peers.fail_with(answer);
    if (!scheduler_named)
        peers.name_scheduler(QString());
    // Forgets the request of the first load, so the count at the end covers the refresh alone.
    peers.scheduler.clear_requests();
    velmoracore::LogCapture log;
    p.loader->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    // Leaves time for a second box, so that a failure reported twice is noticed.
    QTest::qWait(100);
    QCOMPARE(boxes.count(), 1);
    QVERIFY2(boxes.last().detailed_text.contains(details), qPrintable(boxes.last().detailed_text));
    // The same detail must also reach the log, at error level.
    QVERIFY(log.contains(details, velmoracore::LogLevel::ERROR));
    QCOMPARE(p.tree->navigate_tree_view->model(), model);
    QCOMPARE(rows_of(p.tree->navigate_tree_view), shown);
    QCOMPARE(peers.dag_requests().size(), dag_requests);
    // No token or secret reaches what the user is shown.
    QVERIFY(!boxes.last().detailed_text.contains(WorkflowPeers::ACCESS_TOKEN));
}

void TstWorkflowTreeLoader::refresh_asks_again_all_collapsed()
{
    WorkflowPeers peers;
    peers.serve_dags(3);
    Page p = make_page(peers);
    QVERIFY(load_and_wait(p));
    QTreeView *view = p.tree->navigate_tree_view;
    // Expands the rows so that the check at the end can tell a replaced model from the old one.
    view->expandAll();
    QVERIFY(view->isExpanded(view->model()->index(0, 0)));
    // The same answer again is still asked for and replaces every row.
    QVERIFY(load_and_wait(p));
    // One request for each of the two loads: the second is not answered from memory.
    QCOMPARE(peers.dag_requests().size(), 2);
    QCOMPARE(p.loader->loads_started, 2);
    QCOMPARE(rows_of(view).size(), 4);
    // The expanded state belongs to the old model's indexes, so the rows of the new model start
    // collapsed.
    QVERIFY(!view->isExpanded(view->model()->index(0, 0)));
}

void TstWorkflowTreeLoader::an_older_listing_arriving_late_is_dropped()
{
    WorkflowPeers peers;
    // The first answer is held back for 1500 ms, long enough for the second listing to overtake
    // it.
    peers.serve_dags(5, 1500);
    Page p = make_page(peers);
    p.loader->initialize();
    // Waits until the slow request has reached the scheduler. Changing the answer earlier could
    // give the first listing the quick reply, and nothing would arrive late.
    QTRY_COMPARE_WITH_TIMEOUT(peers.dag_requests().size(), 1, velmora_test::wait_ms());
    peers.serve_dags(2);
    QVERIFY(load_and_wait(p));
    // Two DAGs and the folder make 3 rows; the older listing would give 6.
    QCOMPARE(rows_of(p.tree->navigate_tree_view).size(), 3);
    // The first, slower listing ends after the second: its rows never replace the newer ones.
    QVERIFY(QTest::qWaitFor([] { return thread_coordinator_glbl().registered_ids().isEmpty(); }, velmora_test::wait_ms()));
    // No worker thread is registered any more, so the slow listing has ended too, and the rows are
    // still those of the newer one.
    QCOMPARE(rows_of(p.tree->navigate_tree_view).size(), 3);
}

void TstWorkflowTreeLoader::held_answer_ends_in_the_error()
{
    // Set before the page is made, so that the client is built with the short limit.
    velmoracore::core_conf_glbl().airflow__request_timeout_secs = 1;
    WorkflowPeers peers;
    // The answer is held for 15 seconds against a limit of one, so the time-out comes first by a
    // wide margin.
    peers.serve_dags(2, 15000);
    ModalBoxDriver boxes;
    Page p = make_page(peers);
    int ticks = 0;
    QTimer ticker;
    // The timer fires in the UI thread, so its count shows whether the event loop kept running
    // during the wait.
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    QElapsedTimer clock;
    clock.start();
    p.loader->initialize();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    // The limit is 1000 ms; 900 allows for inexact timers and still rules out an error that came
    // at once without waiting.
    QVERIFY(clock.elapsed() >= 900);
    // In one second a 50 ms timer fires about 20 times, so 5 leaves room for a slow machine, while
    // a blocked UI thread would stay near 0.
    QVERIFY(ticks >= 5); // the UI thread went on with its events meanwhile
    QVERIFY(!p.tree->navigate_tree_view->model());
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not list the workflows")), qPrintable(boxes.last().text));
}

// Starts an application with an event loop, which the loopback servers, the timers and the results
// arriving from other threads depend on.
QTEST_MAIN(TstWorkflowTreeLoader)
#include "tst_workflow_tree_loader.moc"
