// The S3 page over two real workers and s3rver: the loading label, worker switches (A, B, A
// and an unreachable one), the preview rule and real previews, the default write path, OK and
// double-click results, the refused deletion and a new folder.
#include "app/common_visuals/sampling_settings_widget.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/base/secret_store.h"
#include "core/conn/defined_connection.h"
#include "core/data/conn_conf.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/io/parquet.h"
#include "core/data/conn_secrets.h"
#include "explorer/bucket_source/exp2_s3_conn_mgr.h"
#include "explorer/bucket_source/exp2_s3_conn_widget.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_link_core/exp2_conn_mgr_events.h"
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "forms/bucket_browsing_form/bucket_browsing_form.h"
#include "forms/source_peek_form/source_peek_form.h"
#include "forms/source_chosen_item_form/source_chosen_item_form.h"
#include "support/data_kind_files.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/s3rver_fixture.h"
#include "support/typed_key_box.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QLabel>
#include <QThread>
#include <QtTest>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalBoxDriver;
using velmoratest::S3rverFixture;

namespace {

// Both saved() and cleanupTestCase() use this string: the one puts it in the configuration, the
// other searches the captured log for it. It has to stay unlike any text that may be logged for
// another reason, or the search gives a false hit.
const QString PAGE_SECRET = QStringLiteral("page-secret-5521");

// Builds a tree element by hand, so a test can send the page a key that the tree has not listed or
// that the bucket does not hold. With loaded_child, the key must end in a slash, because the
// child's key is made by appending "c.csv" to it.
VMRDirectoryTreeElement::Ptr element(const QString &key, bool is_folder, bool loaded_child = false)
{
    std::vector<VMRDirectoryTreeElement::Ptr> subs;
    if (loaded_child)
        subs.push_back(std::make_shared<VMRDirectoryTreeElement>(QStringLiteral("c.csv"), key + "c.csv", key, std::nullopt,
                                                                 false, std::nullopt,
                                                                 std::vector<VMRDirectoryTreeElement::Ptr>{}, true));
    // The name is what follows the last slash and the parent is what precedes it:
    // "fixture/data/a.csv" gives "a.csv" and "fixture/data". A folder key such as "fixture/data/"
    // gives an empty name, since nothing follows its last slash. The last argument is false only
    // for a folder without a child, which is how a folder not yet listed is made.
    return std::make_shared<VMRDirectoryTreeElement>(key.section('/', -1), key, key.section('/', 0, -2), std::nullopt,
                                                     is_folder, std::nullopt, subs, !is_folder || loaded_child);
}

// One S3 page in a shown window, with what it announces collected in two lists. win is declared
// first and so destroyed last, after the manager and the lists. The handlers capture this, so a
// Page must stay where it was built and not be copied or moved.
struct Page {
    test::MainWinFixture win;
    // Belongs to win as its central widget, so it is not deleted here.
    QWidget *holder;
    std::shared_ptr<Exp2S3ConnMgr> mgr;
    QList<Explore2ResultPtr> announced;
    QList<Exp2ConnMgr *> cancels;
    // The handlers are connected after make() has returned, so a result announced during
    // construction would not be collected. The selector has already settled on a worker by the
    // time the constructor ends, and tests read mgr->node directly afterwards.
    Page(const velmoracore::DefinedConnectionPtr &conn, Explore2Mode mode, Explore2TaskArgs args = {})
    {
        holder = new QWidget(&win);
        win.setCentralWidget(holder);
        holder->setLayout(new QVBoxLayout);
        mgr = Exp2ConnMgr::make<Exp2S3ConnMgr>(conn, std::make_shared<const Explore2Task>(mode, args), holder);
        holder->layout()->addWidget(mgr->conn_widget.data());
        mgr->events->connect_connection_ok([this](Exp2ConnMgr *m) {
            announced << std::dynamic_pointer_cast<Explore2Result>(m->explore2_result);
        });
        mgr->events->connect_connection_cancel([this](Exp2ConnMgr *m) { cancels << m; });
        win.resize(1000, 800);
        mgr->conn_widget->setVisible(true);
        win.show();
    }
    // Tasks are children of the page: none may still run when it goes.
    ~Page()
    {
        // findChildren() searches the whole widget tree, so threads owned by nested widgets are
        // found too. wait() has no time limit, and no events are handled while it blocks.
        for (QThread *t : win.findChildren<QThread *>())
            t->wait();
        // The destructor's body runs before the members are destroyed, so the page lets go of its
        // manager while the window and its widgets still exist.
        mgr.reset();
    }
    Exp2S3ConnWidget *w() const { return mgr->page_widget(); }
    Exp2S3ConnNavWidget *nav() const { return w()->nav_widget(); }
    Exp2TreeNavWidget *tree() const { return nav()->tree_nav_widget; }
    // isVisibleTo() asks whether a widget would show if the page did, so the answer does not
    // depend on the window being on screen. Both halves must hold: a label shown together with the
    // tree does not count as loading.
    bool loading() const { return nav()->ui->loading_label->isVisibleTo(w()) && !tree()->isVisibleTo(w()); }
    bool wait_tree() const
    {
        // The model is asked for as well, because a listing that failed also ends the loading
        // state but leaves no model. The wait runs the event loop, which lets results from the
        // worker arrive. On a timeout it returns false, hence the QVERIFY around the calls.
        return QTest::qWaitFor([this] { return !loading() && tree()->model(); }, velmora_test::wait_ms());
    }
    // Goes through the selector, as a choice in the combo box would, and not to the manager
    // directly. Tests read mgr->node and the client in the next line, so the switch has to be done
    // by the time this returns.
    void pick(const velmoracore::CloudNodePtr &n) const { w()->wn_widget->_set_current_node(n->uuid); }
    // Raises the tree's event itself, so there is no wait for a possible second click and the
    // element need not have a row. Tests that need the row or the click timing use a real mouse
    // click instead.
    void select(const VMRDirectoryTreeElement::Ptr &e) const { tree()->events->on_nav_element_selected(e); }
    void double_click(const VMRDirectoryTreeElement::Ptr &e) const { tree()->events->on_nav_element_double_clicked(e); }
    QString box() const { return mgr->selected_key_widget_mgr->selected_key(); }
    bool preview_visible() const { return w()->preview_widget->isVisibleTo(w()); }
    bool sampling_visible() const { return w()->sampling_settings_widget->isVisibleTo(w()); }
    // Gives an empty list both without a model and for an empty listing, so wait_tree() should
    // come first where the difference matters.
    QStringList top_keys() const
    {
        QStringList keys;
        if (tree()->model())
            for (const auto &e : tree()->model()->root_elements)
                keys << e->key;
        return keys;
    }
};

} // namespace

// The slots run in the order they are declared and share the bucket, the two workers and the
// global list of nodes. A test that changes the node list puts it back, since each new Page takes
// its worker from there. What a test adds to the bucket stays for the ones after it.
class TstS3Page : public QObject {
    Q_OBJECT
    S3rverFixture s3;
    // Held by pointer so that they can be started in initTestCase() and ended in cleanupTestCase()
    // while the app manager singleton still exists.
    std::unique_ptr<velmoratest::WorkerFixture> worker_a, worker_b;
    velmoracore::CloudNodePtr node_a, node_b;
    std::unique_ptr<velmoracore::LogCapture> log;

    // Makes a new connection and configuration at each call, so a test may alter its own without
    // touching another's. The prefix starts with the bucket's name, as in "fixture/data/", and so
    // do the keys in the tree; the keys given to s3 itself do not, as in "data/a.csv".
    velmoracore::DefinedConnectionPtr saved(const QString &default_prefix) const
    {
        auto c = std::make_shared<velmoracore::S3ConnConf>(default_prefix);
        c->s3_bucket = S3rverFixture::BUCKET;
        c->endpoint_url = s3.url();
        c->aws_access_key_id = S3rverFixture::KEY_ID;
        // s3rver checks the key id only: a secret of its own shows whether it reaches a log.
        c->aws_secret_access_key = PAGE_SECRET;
        c->aws_region = S3rverFixture::REGION;
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        // The log lines counted in switches_workers_a_b_a() contain this uuid, so the two have to
        // change together.
        conn->uuid = QStringLiteral("s3-conn");
        conn->name = QStringLiteral("fixture bucket");
        // Must be the region that initTestCase() stores the nodes under. The page offers the
        // workers of its connection's region, and with none there it stays in the state that
        // without_a_worker() checks.
        conn->region = velmoracore::CloudRegions::get_local_container_region();
        conn->conn_conf = c;
        return conn;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first so that whatever the singleton and the fixtures log while starting is
        // captured too.
        log = std::make_unique<velmoracore::LogCapture>();
        // Has to be set before the singleton is created, since it decides what the construction
        // starts.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        QVERIFY2(s3.start(), qPrintable(s3.error()));
        worker_a = std::make_unique<velmoratest::WorkerFixture>();
        worker_b = std::make_unique<velmoratest::WorkerFixture>();
        QVERIFY2(worker_a->start(), qPrintable(worker_a->error()));
        QVERIFY2(worker_b->start(), qPrintable(worker_b->error()));
        node_a = worker_a->node();
        // The names are seen in the selector and in messages: the text about worker B that
        // unreachable_worker_keeps_the_old_one() looks for is built from the one given below.
        node_a->name = QStringLiteral("worker A");
        node_b = worker_b->node();
        node_b->name = QStringLiteral("worker B");
        const QList<velmoracore::CloudNodePtr> nodes{node_a, node_b};
        velmoracore::cloud_manager_glbl().store_node_list(velmoracore::CloudRegions::get_local_container_region(), nodes);
        // The contents are tied to checks further down. data/a.csv has a header and three rows, so
        // its preview must report 3; typed/ten.csv and typed/three.csv differ in length so that a
        // count left over from one cannot pass for the other's.
        QList<QPair<QString, QByteArray>> objects = {
            {"data/a.csv", "city,sales\nOslo,10\nRome,20\nLima,30\n"},
            {"data/REPORT.CSV", "x,y\n1,2\n"},
            {"data/notes.txt", "hello\n"},
            {"data/sub/c.csv", "v\n1\n"},
            // A folder made by uploads only, and one S3 holds an object for (as New Folder makes it).
            {"analytics/data/part-0.csv", "city,sales\nOslo,10\n"},
            {"analytics/data/part-1.csv", "x\n1\n"},
            {"analytics/made/", ""},
            {"analytics/made/m.csv", "v\n1\n"},
            {"typed/ten.csv", "a,b\n1,1\n2,2\n3,3\n4,4\n5,5\n6,6\n7,7\n8,8\n9,9\n10,10\n"},
            {"typed/three.csv", "a,b\n1,1\n2,2\n3,3\n"},
            {"typed/closed/three.csv", "a,b\n1,1\n2,2\n3,3\n"}};
        // S3 returns at most 1000 keys in one answer, so 1100 need a second request. The number is
        // padded to four digits, which makes the last key k1099.csv.
        for (int i = 0; i < 1100; ++i)
            objects.append({QStringLiteral("big/k%1.csv").arg(i, 4, 10, QLatin1Char('0')), "v\n1\n"});
        QVERIFY(s3.put_objects(objects));
    }

    void cleanupTestCase()
    {
        // The secret never reaches a log line.
        for (const auto &r : log->records())
            QVERIFY2(!r.text.contains(PAGE_SECRET) && !r.details.value_or(QString()).contains(PAGE_SECRET), qPrintable(r.text));
        // The workers end before the singleton goes, the reverse of the order they were set up in.
        worker_a.reset();
        worker_b.reset();
        CloudAppManagerFactory::destroy_singleton();
    }

    // The selector picks worker A by itself; the label stands in for the tree until A's
    // listing is bound; A, B, A make three clients, each dropped one released, and every
    // handler stays connected once.
    void switches_workers_a_b_a()
    {
        ModalBoxDriver boxes;
        // Cleared before the page is built, because the line logged while the page sets its first
        // worker is part of the counts below.
        log->clear();
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QCOMPARE(p.mgr->exp2_tree_type, Exp2Tree::DATA_CONNECTION);
        QVERIFY(p.mgr->node);
        QCOMPARE(p.mgr->node->uuid, node_a->uuid);
        QVERIFY(p.nav()->isVisibleTo(p.w()));
        QVERIFY(p.wait_tree());
        QVERIFY2(p.top_keys().contains("fixture/data/a.csv"), qPrintable(p.top_keys().join(' ')));
        // The first worker set counts as one, and each of the two switches adds one, which gives
        // the 3 expected after A, B, A.
        QCOMPARE(log->count("Deleting conn mgr uuid: s3-conn"), 1);
        // Kept to compare with later: client_3 must differ from this one as well, so a return to A
        // has to make a new client and not bring back the first.
        const auto client_1 = p.mgr->webs_client_mgr;

        p.pick(node_b);
        QCOMPARE(p.mgr->node->uuid, node_b->uuid);
        // Read before the event loop has run again, so no listing result can have been handled
        // yet. The label must therefore be put up by the switch itself.
        QVERIFY(p.loading());
        const auto client_2 = p.mgr->webs_client_mgr;
        QVERIFY(client_2 && client_2 != client_1);
        QVERIFY(p.wait_tree());

        p.pick(node_a);
        const auto client_3 = p.mgr->webs_client_mgr;
        QVERIFY(client_3 && client_3 != client_2 && client_3 != client_1);
        QVERIFY(p.wait_tree());
        QCOMPARE(log->count("Deleting conn mgr uuid: s3-conn"), 3);
        // Both dropped clients end their worker processes.
        QVERIFY(QTest::qWaitFor([&] { return log->count("Released the Cloud Worker client") >= 2; }, velmora_test::wait_ms()));

        // The same worker announced again (every rebinding does): nothing happens.
        p.w()->wn_widget->events->on_worker_node_changed();
        QCOMPARE(log->count("Deleting conn mgr uuid: s3-conn"), 3);
        QCOMPARE(p.mgr->webs_client_mgr, client_3);

        // The selector still follows the region's workers and answers "Start New Worker".
        auto renamed = std::make_shared<velmoracore::CloudNode>(*node_b);
        // The copy keeps node_b's uuid and changes only the name, so the selector meets a known
        // worker under a new label. node_b itself keeps its name and can go back into the list.
        renamed->name = QStringLiteral("worker B2");
        const auto container = velmoracore::CloudRegions::get_local_container_region();
        velmoracore::cloud_manager_glbl().store_node_list(container, {node_a, renamed});
        CloudAppManagerFactory::get_singleton().events->on_cloud_nodes_changed(container);
        auto *combo = p.w()->wn_widget->findChild<QComboBox *>();
        // Matched by part of the text, since an entry may hold more than the worker's name.
        QVERIFY(combo->findText(QStringLiteral("worker B2"), Qt::MatchContains) >= 0);
        QCOMPARE(p.mgr->node->uuid, node_a->uuid);
        // Restores the shared list for the tests that follow.
        velmoracore::cloud_manager_glbl().store_node_list(container, {node_a, node_b});
        int launches = 0;
        // Replaces the launch with a counter, so no dialog opens and the final check for zero
        // boxes still holds.
        p.mgr->wn_mgr->launch_with_dialog = [&](const velmoracore::CloudRegionPtr &, const std::optional<QString> &,
                                                const std::optional<QString> &) { ++launches; };
        p.w()->wn_widget->events->on_launch_new_requested();
        QCOMPARE(launches, 1);
        QCOMPARE(log->count("Deleting conn mgr uuid: s3-conn"), 3);

        // One double-click, one result; one Cancel, one announcement.
        p.double_click(element("fixture/data/a.csv", false));
        // If the page connected its handlers again for every worker set, this one event would give
        // three results after A, B, A.
        QCOMPARE(p.announced.size(), 1);
        QCOMPARE(p.announced[0]->node->uuid, node_a->uuid);
        p.w()->action_buttons_widget->events->on_cancel();
        QCOMPARE(p.cancels.size(), 1);
        QCOMPARE(p.cancels[0]->exp2_tree_type, Exp2Tree::DATA_CONNECTION);
        QCOMPARE(boxes.count(), 0);
    }

    // A worker whose client cannot be made leaves the page on A, whole.
    void unreachable_worker_keeps_the_old_one()
    {
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        const auto client = p.mgr->webs_client_mgr;
        // Kept only to compare addresses: a page that is left whole still has the very same tree
        // manager, not an equal new one.
        auto *tree_mgr = p.mgr->tree_nav_widget_mgr.get();
        // Replaced once the page already has its client for A, so the failure hits only the coming
        // switch.
        p.mgr->make_webs_client_mgr = [](const velmoracore::CloudNodePtr &) -> velmoracore::WebsClientManagerPtr {
            throw velmoracore::IOError(QStringLiteral("no route to worker B"));
        };
        log->clear();
        p.pick(node_b);
        QCOMPARE(p.mgr->node->uuid, node_a->uuid);
        QCOMPARE(p.mgr->webs_client_mgr, client);
        QCOMPARE(p.mgr->tree_nav_widget_mgr.get(), tree_mgr);
        // The selector had already moved to B when the client failed, so it has to be set back to
        // A or it would name a worker the page does not use.
        QCOMPARE(p.w()->wn_widget->get_current_node()->uuid, node_a->uuid);
        QVERIFY(!p.loading());
        // No line means nothing of A's was taken down: the new client has to be made before the
        // old one is dropped, or a failure would leave the page with neither.
        QCOMPARE(log->count("Deleting conn mgr uuid"), 0);
        QCOMPARE(boxes.count(), 1);
        QVERIFY2(boxes.last().text.contains(QStringLiteral("Could not connect to the Cloud Worker worker B.")),
                 qPrintable(boxes.last().text));
        // Its handlers still answer, once.
        p.double_click(element("fixture/data/a.csv", false));
        QCOMPARE(p.announced.size(), 1);
    }

    // "Please select" keeps the worker; a refresh then shows the label; a refresh with the
    // worker current lists again and brings the tree back.
    void please_select_then_refresh()
    {
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        const auto client = p.mgr->webs_client_mgr;
        // The starting point for the counts below, as building the page has already started a
        // listing.
        const int listed = p.mgr->tree_nav_widget_mgr->listings_started;
        auto *combo = p.w()->wn_widget->findChild<QComboBox *>();
        QVERIFY(combo);
        combo->setCurrentIndex(combo->findData(Exp2WorkerNodeWidget::PLEASE_SELECT));
        // The selector now has no worker while the page still holds A's client. The refresh that
        // follows has to go by the selector, so it shows the label and starts no listing.
        QVERIFY(!p.mgr->wn_mgr->get_current_node());
        p.mgr->refresh();
        QVERIFY(p.loading());
        QCOMPARE(p.mgr->webs_client_mgr, client);
        QCOMPARE(p.mgr->tree_nav_widget_mgr->listings_started, listed);
        p.pick(node_a);
        // Picking A again is no switch, as the page never left A: nothing is listed and the label
        // stays. It takes the refresh below to list again, hence listed + 1 and not + 2.
        QVERIFY(p.loading());
        p.mgr->refresh();
        QCOMPARE(p.mgr->tree_nav_widget_mgr->listings_started, listed + 1);
        QVERIFY(p.wait_tree());
        // Nothing is selected in the new tree, so the panes and the box that belong to a selection
        // stay hidden.
        QVERIFY(!p.preview_visible() && !p.sampling_visible());
        QVERIFY(!p.w()->selected_key_widget->isVisibleTo(p.w()));
    }

    void failed_listing_leaves_the_label()
    {
        auto conn = saved(S3rverFixture::BUCKET + "/data/");
        // s3rver compares this id with its own, so a wrong one is enough to have the listing
        // refused. The change stays in this test because saved() made the configuration for it
        // alone.
        std::static_pointer_cast<velmoracore::S3ConnConf>(conn->conn_conf)->aws_access_key_id = QStringLiteral("NOT-THE-KEY");
        Page p(conn, Explore2Mode::LOAD);
        // s3rver refuses the key: the load still ends, and the page no longer says it is loading.
        QVERIFY(QTest::qWaitFor([&p] { return !p.loading(); }, velmora_test::wait_ms()));
        QVERIFY(!p.tree()->model());
    }
    // A saved connection whose secret key the secret store no longer has (it was kept for the
    // run it was saved in only) says so, as a database connection does; nothing is listed.
    void missing_saved_secret_is_named()
    {
        auto conn = saved(S3rverFixture::BUCKET + "/data/");
        // Refers to the object that conn_conf holds now. It must not be used once conn_conf has
        // been given the rebuilt configuration below.
        auto &conf = *conn->conn_conf;
        velmoracore::ConnSecrets::save(conf, QStringLiteral("lost-s3"));
        // The next run: the store has no entry for it.
        velmoracore::secret_store_glbl().remove(velmoracore::ConnSecrets::key(QStringLiteral("lost-s3"), QStringLiteral("aws_secret_access_key")));
        // Writing the configuration to a dictionary and building it again does what saving and
        // reopening the connection would. The secret then has to come from the store, where it was
        // just removed, so load() leaves it missing.
        conn->conn_conf = velmoracore::ConnConfFactory::from_dict(conf.to_dict());
        velmoracore::ConnSecrets::load(*conn->conn_conf);
        QCOMPARE(velmoracore::ConnSecrets::missing(*conn->conn_conf), QStringList{QStringLiteral("aws_secret_access_key")});
        ModalBoxDriver boxes;
        Page p(conn, Explore2Mode::LOAD);
        QTRY_COMPARE(boxes.count(), 1);
        QVERIFY2(boxes.last().text.startsWith(QStringLiteral("The saved secret access key of this connection is missing")),
                 qPrintable(boxes.last().text));
        QVERIFY(!p.loading());
        QVERIFY(!p.tree()->model());
        // The page must stop before asking the worker for anything, not after a request without a
        // secret was refused.
        QCOMPARE(p.mgr->tree_nav_widget_mgr->listings_started, 0);
        // OK has to meet the same obstacle: a second box appears and no result is announced.
        p.w()->action_buttons_widget->events->on_ok();
        QTRY_COMPARE(boxes.count(), 2);
        QVERIFY(p.announced.isEmpty());
    }

    void lists_past_one_page()
    {
        Page p(saved(S3rverFixture::BUCKET + "/big/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        // One answer holds 1000 keys, so a page that stopped after the first would show 1000 here
        // instead of 1100.
        QCOMPARE(p.top_keys().size(), 1100);
        QVERIFY(p.top_keys().contains("fixture/big/k1099.csv"));
    }

    // Files go by their ending in any letter case and folders are allowed whether or not they were
    // listed, so the text file is the one row refused.
    void preview_rule_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("loaded_child");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("csv") << "fixture/a.csv" << false << false << true;
        QTest::newRow("xlsx") << "fixture/a.xlsx" << false << false << true;
        QTest::newRow("parquet") << "fixture/a.parquet" << false << false << true;
        QTest::newRow("part") << "fixture/out/p0.part" << false << false << true;
        QTest::newRow("upper-case CSV") << "fixture/A.CSV" << false << false << true;
        QTest::newRow("text") << "fixture/notes.txt" << false << false << false;
        QTest::newRow("folder not listed yet") << "fixture/out/" << true << false << true;
        QTest::newRow("loaded folder") << "fixture/out/" << true << true << true;
    }
    void preview_rule()
    {
        QFETCH(QString, key);
        QFETCH(bool, folder);
        QFETCH(bool, loaded_child);
        QFETCH(bool, allowed);
        // Called on the class without a page, so the rule may depend on nothing but the element.
        QCOMPARE(Exp2S3ConnMgr::_preview_allowed_for(*element(key, folder, loaded_child)), allowed);
    }

    // Real previews through the worker: the figures reach the sampling pane; an upper-case
    // ending previews too; a text key hides both panes but shows the box and the bar.
    void selection_previews_through_the_worker()
    {
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        QList<bool> ready;
        p.mgr->preview_widget_mgr->events->connect_preview_ready(
            p.w(), [&](bool has_df, const std::optional<QString> &, std::optional<std::int64_t>, std::optional<std::int64_t>,
                       std::optional<std::int64_t>) { ready << has_df; });
        // n counts all previews since the handler was connected, not those since the last
        // selection, so it goes up by one with each key that is previewed.
        const auto wait_ready = [&](int n) { return QTest::qWaitFor([&] { return ready.size() >= n; }, velmora_test::wait_ms()); };
        p.select(element("fixture/data/a.csv", false));
        // The selection has to reach two configurations: the page's own, from which results are
        // made, and the one the preview reads with. If either lagged behind, the preview and the
        // loaded key would differ.
        QCOMPARE(p.mgr->s3_conn_conf()->s3_keys, QStringList{"fixture/data/a.csv"});
        QCOMPARE(p.mgr->preview_conn_conf->s3_keys, QStringList{"fixture/data/a.csv"});
        QCOMPARE(p.box(), QStringLiteral("fixture/data/a.csv"));
        QVERIFY(p.w()->selected_key_widget->isVisibleTo(p.w()));
        QVERIFY(wait_ready(1));
        QCOMPARE(ready.last(), true);
        QVERIFY(p.sampling_visible());
        // Three is the number of data rows in a.csv; its header is not counted.
        QCOMPARE(p.w()->sampling_settings_widget->get_selected_sampling_settings()->total_rows, std::optional<std::int64_t>(3));

        p.select(element("fixture/data/REPORT.CSV", false));
        QVERIFY(wait_ready(2));
        QCOMPARE(ready.last(), true);

        // A folder shows its entries, not the rows of one of its files.
        p.select(element("fixture/data/", true, true));
        QVERIFY(wait_ready(3));
        QCOMPARE(ready.last(), false);
        auto *pane = static_cast<Exp2PreviewWidget *>(p.w()->preview_widget);
        QVERIFY(p.preview_visible() && !p.sampling_visible());
        QVERIFY(pane->ui->text_edit->isVisibleTo(pane) && !pane->ui->table_view->isVisibleTo(pane));
        // The entries come from the bucket: the child "c.csv" put into the element by hand is not
        // among them. Folders come first, then files without regard to case, which puts notes.txt
        // before REPORT.CSV; by character codes the capitals would lead.
        QCOMPARE(pane->ui->text_edit->toPlainText(), QStringLiteral("sub/\na.csv\nnotes.txt\nREPORT.CSV"));

        p.select(element("fixture/data/notes.txt", false));
        // Needs no wait, as a refused key starts no preview and the panes go at once.
        QVERIFY(!p.preview_visible() && !p.sampling_visible());
        QVERIFY(p.w()->action_buttons_widget->isVisibleTo(p.w()));
        QCOMPARE(boxes.count(), 0);
    }

    // Every folder previews its entries when it is clicked, before the tree has opened it:
    // the one that exists only through the keys uploaded under it as well as the one S3 holds
    // an object for.
    void every_folder_previews_its_entries()
    {
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/analytics/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // macro arguments.
        QCOMPARE(p.top_keys(), (QStringList{"fixture/analytics/data/", "fixture/analytics/made/"}));
        int ready = 0;
        p.mgr->preview_widget_mgr->events->connect_preview_ready(
            p.w(), [&](bool, const std::optional<QString> &, std::optional<std::int64_t>, std::optional<std::int64_t>,
                       std::optional<std::int64_t>) { ++ready; });
        auto *view = p.tree()->navigate_tree_view;
        auto *pane = static_cast<Exp2PreviewWidget *>(p.w()->preview_widget);
        // "analytics/made/" is stored as an object of its own, yet the expected text has just
        // m.csv: the folder must not appear among its own entries.
        const QList<QPair<QString, QString>> folders = {{"fixture/analytics/data/", "part-0.csv\npart-1.csv"},
                                                       {"fixture/analytics/made/", "m.csv"}};
        for (const auto &[key, entries] : folders) {
            const QModelIndex row = p.tree()->model()->find_by_key(key);
            QVERIFY(row.isValid());
            // Makes sure the folder is still unopened; otherwise the test could pass on children
            // the tree had already loaded.
            QVERIFY(p.tree()->element_at(row)->needs_load());
            // The number of previews so far is remembered for each folder, so that the wait below
            // cannot be met by the previous folder's preview.
            const int before = ready;
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
            // A click selects once no second click has come within the double-click time.
            QTRY_COMPARE(p.box(), key);
            QVERIFY2(QTest::qWaitFor([&] { return ready > before; }, velmora_test::wait_ms()), qPrintable(key));
            QVERIFY(p.preview_visible());
            QCOMPARE(pane->ui->text_edit->toPlainText(), entries);
        }
        QCOMPARE(boxes.count(), 0);
    }

    // A key typed over the box after another key's preview with "Top 2" is the item the
    // panel shows: its row highlighted (its folders opened on the way), its preview and count;
    // Load reads that key whole, never by the other key's count.
    void typed_key_is_the_item_the_panel_shows_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("trail");
        QTest::newRow("listed") << "fixture/typed/three.csv" << "";
        // The box then holds "fixture/typed/three.csv " while every check expects the key without
        // the space, so the typed text has to be trimmed before it is used.
        QTest::newRow("trailing space") << "fixture/typed/three.csv" << " ";
        QTest::newRow("folder not opened yet") << "fixture/typed/closed/three.csv" << "";
    }
    void typed_key_is_the_item_the_panel_shows()
    {
        QFETCH(QString, key);
        QFETCH(QString, trail);
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/typed/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        QList<std::optional<QString>> ready;
        p.mgr->preview_widget_mgr->events->connect_preview_ready(
            p.w(), [&](bool has_df, const std::optional<QString> &k, std::optional<std::int64_t>, std::optional<std::int64_t>,
                       std::optional<std::int64_t>) {
                // Keeps the keys of previews that brought rows. The last one tells whose figures
                // the sampling pane shows.
                if (has_df)
                    ready << k;
            });
        const QString ten = QStringLiteral("fixture/typed/ten.csv");
        QVERIFY(test::click_tree_row(p.tree(), ten));
        QTRY_COMPARE(p.box(), ten);
        // The check for an empty list comes first because last() may not be called on one.
        QTRY_VERIFY_WITH_TIMEOUT(!ready.isEmpty() && ready.last() == ten, velmora_test::wait_ms());
        auto *pane = p.w()->sampling_settings_widget;
        QCOMPARE(pane->get_selected_sampling_settings()->total_rows, std::optional<std::int64_t>(10));
        // Leaves a limit of 2 behind for ten.csv. Were it carried over to the typed key, three.csv
        // would be loaded with a row missing.
        pane->findChild<QLineEdit *>(QStringLiteral("read_rows_app_line_edit"))->setText("2");

        QVERIFY(test::type_over_box(p.w()->selected_key_widget, key + trail));
        QTRY_VERIFY_WITH_TIMEOUT(ready.last() == key, velmora_test::wait_ms());
        QCOMPARE(pane->get_selected_sampling_settings()->total_rows, std::optional<std::int64_t>(3));
        // Waited for with the long limit, since a row in an unopened folder appears only after a
        // listing through the worker.
        QTRY_COMPARE_WITH_TIMEOUT(test::highlighted_key(p.tree()), key, velmora_test::wait_ms());
        QCOMPARE(p.mgr->s3_conn_conf()->s3_keys, QStringList{key});

        test::click_ok(p.w()->action_buttons_widget);
        QCOMPARE(p.announced.size(), 1);
        const auto r = p.announced.last();
        QCOMPARE(std::dynamic_pointer_cast<velmoracore::S3ConnConf>(r->conn_conf)->s3_keys, QStringList{key});
        QCOMPARE(r->sampling_settings->total_rows, std::optional<std::int64_t>(3));
        // No sample size means no limit and passes as 3. A size that is set must cover all three
        // rows, so the 2 entered for the other key fails here.
        QVERIFY(r->sampling_settings->sample_size_app.value_or(3) >= 3);
        QCOMPARE(boxes.count(), 0);
    }

    // A folder gets the default name appended, with a slash put in if it has none. A key gets the
    // default name's ending unless it already has it in any letter case, so "sales.csv" with
    // "export.parquet" becomes "sales.csv.parquet". A name without a dot, or with one just at its
    // start, has no ending to give, and the key stays as it is.
    void default_write_path_data()
    {
        QTest::addColumn<QString>("default_name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("folder with /") << "export.csv" << "fixture/data/" << true << "fixture/data/export.csv";
        QTest::newRow("folder without /") << "export.csv" << "fixture/data" << true << "fixture/data/export.csv";
        QTest::newRow("key without ending") << "export.csv" << "fixture/data/sales" << false << "fixture/data/sales.csv";
        QTest::newRow("key with the ending") << "export.csv" << "fixture/data/sales.csv" << false << "fixture/data/sales.csv";
        QTest::newRow("ending in capitals") << "export.csv" << "fixture/data/SALES.CSV" << false << "fixture/data/SALES.CSV";
        QTest::newRow("other ending") << "export.parquet" << "fixture/data/sales.csv" << false << "fixture/data/sales.csv.parquet";
        QTest::newRow("name without dot") << "export" << "fixture/data/sales" << false << "fixture/data/sales";
        QTest::newRow("only a leading dot") << ".env" << "fixture/data/sales" << false << "fixture/data/sales";
        QTest::newRow("no default name") << "" << "fixture/data/" << true << "fixture/data/";
    }
    void default_write_path()
    {
        QFETCH(QString, default_name);
        QFETCH(QString, key);
        QFETCH(bool, folder);
        QFETCH(QString, proposed);
        Explore2TaskArgs args;
        // An empty cell in the table stands for no default name at all, so the argument is left
        // unset and not set to an empty string.
        if (!default_name.isEmpty())
            args.default_file_name = default_name;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::SAVE, args);
        QVERIFY(p.wait_tree());
        QCOMPARE(p.mgr->_create_default_selected_path(*element(key, folder)), proposed);
    }

    // Load mode: a key's double-click reports at once with default sampling, a folder's does
    // nothing; OK reports the box's text; an empty or blank box is refused.
    void results_in_load_mode()
    {
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        p.double_click(element("fixture/data/sub/", true));
        QCOMPARE(p.announced.size(), 0);
        p.double_click(element("fixture/data/a.csv", false));
        QCOMPARE(p.announced.size(), 1);
        auto conf = std::dynamic_pointer_cast<velmoracore::S3ConnConf>(p.announced[0]->conn_conf);
        // A copy of the page's configuration, taken when announced.
        QVERIFY(conf && conf.get() != p.mgr->s3_conn_conf().get() && conf->equals(*p.mgr->s3_conn_conf()));
        QCOMPARE(conf->s3_keys, QStringList{"fixture/data/a.csv"});
        // The key has to be in the dictionary form too, as that is how a configuration is saved
        // and rebuilt.
        QCOMPARE(conf->to_dict().value("s3_keys").toStringList(), QStringList{"fixture/data/a.csv"});
        QVERIFY(p.announced[0]->sampling_settings && p.announced[0]->eng_conf);
        QCOMPARE(p.announced[0]->region.get(), p.mgr->region.get());

        p.select(element("fixture/data/sub/c.csv", false));
        // The box is changed after another key was selected, so OK must go by the box and not by
        // the element selected last.
        p.w()->selected_key_widget->ui->selected_key_line_edit->setText(QStringLiteral("fixture/data/typed.csv"));
        p.w()->action_buttons_widget->events->on_ok();
        QCOMPARE(p.announced.size(), 2);
        // The first result keeps its own key; the second carries the typed one.
        QCOMPARE(conf->s3_keys, QStringList{"fixture/data/a.csv"});
        QCOMPARE(std::dynamic_pointer_cast<velmoracore::S3ConnConf>(p.announced[1]->conn_conf)->s3_keys,
                 QStringList{"fixture/data/typed.csv"});
        QCOMPARE(p.mgr->get_selected_key(), std::optional<QString>("fixture/data/typed.csv"));

        // Blanks count as empty. Each refusal shows its box and leaves the number of results at 2.
        for (const QString &text : {QString(), QStringLiteral("   ")}) {
            p.w()->selected_key_widget->ui->selected_key_line_edit->setText(text);
            p.w()->action_buttons_widget->events->on_ok();
            QCOMPARE(p.announced.size(), 2);
            QCOMPARE(boxes.last().text, QStringLiteral("Please select a file or folder"));
        }
        p.w()->selected_key_widget->ui->selected_key_line_edit->clear();
        // An empty box gives an empty string here, not a missing value, and callers have to tell
        // the two apart.
        QCOMPARE(p.mgr->get_selected_key(), std::optional<QString>(QString()));
    }

    // A key loaded through worker A as a worksheet would be: its frame, or the refusal.
    std::pair<std::optional<velmoracore::DataFrame>, velmoracore::OPResult> load_on_worker(const velmoracore::ConnConf &conf)
    {
        auto &api = velmoracore::api_manager_glbl();
        // The guard below copies id under its own name because, before C++20, a lambda cannot
        // capture a name from a structured binding directly. It is set up after the success check,
        // so there is a worker to end when it runs.
        auto [client, id, made] = api.create_worker(node_a);
        if (!made.success)
            return {std::nullopt, made};
        // The worker's processes are few: this one ends with the load, whatever its outcome.
        const auto end = qScopeGuard([&, id = id] { api.kill_worker(node_a, id); });
        velmoracore::LoadWSRequest req;
        req.conn_conf = velmoracore::worker_dict_of(conf);
        const velmoracore::OPResult loaded = api.get_op_result(client, req);
        if (!loaded.success)
            return {std::nullopt, loaded};
        // Loading and fetching are two requests to the same client: the first makes the worker
        // read the key, the second brings the rows back. "ALL" asks for every row, which the row
        // counts in the callers depend on.
        velmoracore::GetDFRequest all;
        all.sampling_method = QStringLiteral("ALL");
        return api.get_df(client, all);
    }
    // Uses a new configuration without a default prefix, so the load depends on the key alone and
    // on nothing a page has set.
    std::shared_ptr<velmoracore::S3ConnConf> conf_for(const QString &key) const
    {
        auto c = std::static_pointer_cast<velmoracore::S3ConnConf>(saved(QString())->conn_conf);
        c->s3_keys = QStringList{key};
        return c;
    }

    // Every kind the readers read, in any letter case, loads from S3 as data: its row clicked
    // previews it, Load announces the key, and the worker reads its rows.
    void loads_every_data_kind_in_any_letter_case_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : velmoratest::MIXED_CASE_TEXT_KINDS + QStringList{"cols.pq", "COLS2.PQ"})
            QTest::newRow(qPrintable(name)) << name;
    }
    void loads_every_data_kind_in_any_letter_case()
    {
        QFETCH(QString, name);
        const QByteArray bytes = velmoratest::data_kind_bytes(name);
        // Stored before the page is opened, so that the page's first listing already includes it.
        // The files of earlier rows are still in the folder, which is why the row is looked up by
        // its key.
        QVERIFY(s3.put_objects({{QStringLiteral("kinds/") + name, bytes}}));
        const QString key = S3rverFixture::BUCKET + QStringLiteral("/kinds/") + name;
        QVERIFY(Exp2S3ConnMgr::_preview_allowed_for(*element(key, false)));
        Page p(saved(S3rverFixture::BUCKET + "/kinds/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        QTRY_VERIFY_WITH_TIMEOUT(p.tree()->model()->find_by_key(key).isValid(), velmora_test::wait_ms());
        QVERIFY(test::click_tree_row(p.tree(), key));
        QTRY_COMPARE(p.box(), key);
        test::click_ok(p.w()->action_buttons_widget);
        QCOMPARE(p.announced.size(), 1);
        const auto conf = std::dynamic_pointer_cast<velmoracore::S3ConnConf>(p.announced[0]->conn_conf);
        QVERIFY(conf);
        QCOMPARE(conf->s3_keys, QStringList{key});
        auto [df, got] = load_on_worker(*conf_for(key));
        QVERIFY2(got.success && df, qPrintable(got.msgs.join('\n')));
        // The bytes for each kind hold the same small table, one column "a" with two rows, so one
        // set of checks serves all. scalar(1) is the second row, and comparing it as text leaves
        // room for kinds that give the number another type.
        QCOMPARE(df->columns(), QStringList{QStringLiteral("a")});
        QCOMPARE(df->num_rows(), 2);
        QCOMPARE(df->column("a").scalar(1).to_string(), QStringLiteral("2"));
    }

    // Load of a folder says to choose a file, as Local Files does: a folder's row, or its key
    // typed without its slash; one the tree does not list is refused by the worker in the same
    // words, and a missing key keeps S3's own message whole.
    void folder_load_says_choose_a_file()
    {
        const QString words = QStringLiteral("Please select a file to load, not a folder");
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        QTRY_VERIFY_WITH_TIMEOUT(p.tree()->model()->find_by_key("fixture/data/sub/").isValid(), velmora_test::wait_ms());
        QVERIFY(test::click_tree_row(p.tree(), "fixture/data/sub/"));
        QTRY_COMPARE(p.box(), QStringLiteral("fixture/data/sub/"));
        test::click_ok(p.w()->action_buttons_widget);
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, words);
        // The tree lists this folder as "fixture/data/sub/", so the page has to recognise it
        // without the slash as well and refuse it before any result is announced.
        QVERIFY(test::type_over_box(p.w()->selected_key_widget, QStringLiteral("fixture/data/sub")));
        test::click_ok(p.w()->action_buttons_widget);
        QTRY_COMPARE(boxes.count(), 2);
        QCOMPARE(boxes.last().text, words);
        QVERIFY(p.announced.isEmpty());

        // Sent straight to the worker, as for a key outside the page's listing, where the tree
        // cannot tell that it is a folder.
        auto [none, refused] = load_on_worker(*conf_for("fixture/analytics/data"));
        QVERIFY(!none && !refused.success);
        QVERIFY2(refused.msgs.join('\n').contains(words), qPrintable(refused.msgs.join('\n')));
        // Nothing lies at or under this key, so it must not be taken for a folder: the words about
        // choosing a file would hide the real cause.
        auto [missing_df, missing] = load_on_worker(*conf_for("fixture/data/none.csv"));
        QVERIFY(!missing_df && !missing.success);
        QVERIFY2(missing.msgs.join('\n').contains("NoSuchKey: The specified key does not exist."),
                 qPrintable(missing.msgs.join('\n')));
    }

    // Write mode: a double-click on a key only selects it; OK gives the result.
    void results_in_write_mode()
    {
        Explore2TaskArgs args;
        args.default_file_name = QStringLiteral("export.csv");
        args.ok_button_text = QStringLiteral("Save");
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::SAVE, args);
        QVERIFY(p.wait_tree());
        QVERIFY(p.w()->action_buttons_widget->isVisibleTo(p.w()));
        p.double_click(element("fixture/data/a.csv", false));
        QCOMPARE(p.announced.size(), 0);
        // The key appears unchanged because it already has the ending of the default name; an
        // existing file is offered for overwriting under its own name.
        QCOMPARE(p.box(), QStringLiteral("fixture/data/a.csv"));
        p.select(element("fixture/data/sub/", true));
        // For a folder the box proposes a file in it, here "fixture/data/sub/" plus "export.csv",
        // and OK then reports that full key.
        QCOMPARE(p.box(), QStringLiteral("fixture/data/sub/export.csv"));
        p.w()->action_buttons_widget->events->on_ok();
        QCOMPARE(p.announced.size(), 1);
        QCOMPARE(std::dynamic_pointer_cast<velmoracore::S3ConnConf>(p.announced[0]->conn_conf)->s3_keys,
                 QStringList{"fixture/data/sub/export.csv"});
    }

    // A delete request gets the tree's information box and starts nothing.
    void delete_is_refused()
    {
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
        QVERIFY(p.wait_tree());
        // Makes the file's row current, so that the request has an item it could act on and the
        // refusal is not due to an empty selection.
        p.tree()->navigate_tree_view->setCurrentIndex(p.tree()->model()->find_by_key("fixture/data/a.csv"));
        const int listed = p.mgr->tree_nav_widget_mgr->listings_started;
        log->clear();
        p.mgr->on_nav_tree_item_delete_request();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Files and folders cannot be deleted here."));
        QVERIFY(log->contains("Can not delete for s3 connections.", velmoracore::LogLevel::WARNING));
        QCOMPARE(p.mgr->tree_nav_widget_mgr->listings_started, listed);
        QVERIFY(p.tree()->model()->find_by_key("fixture/data/a.csv").isValid());
        // Looks in the bucket as well as in the tree, since the tree alone could still show a key
        // that was gone.
        QVERIFY(s3.get_object("data/a.csv").has_value());
    }

    // Leaves "data/made/" in the bucket. It has to stay after
    // selection_previews_through_the_worker(), which compares the entries of "data/" exactly.
    void new_folder_reaches_the_bucket()
    {
        ModalBoxDriver boxes;
        Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::SAVE);
        QVERIFY(p.wait_tree());
        // The answer is queued before the call, because a modal dialog holds on_new_folder() until
        // somebody answers it.
        boxes.push_dialog(DialogAction::text(QStringLiteral("made")));
        p.mgr->on_new_folder();
        QVERIFY(QTest::qWaitFor([&] { return p.top_keys().contains("fixture/data/made/"); }, velmora_test::wait_ms()));
        // Asks s3rver directly, so that a row added to the tree alone would not pass. The key ends
        // in a slash, which marks it as a folder.
        QVERIFY(s3.list_keys("data/").contains("data/made/"));
        QCOMPARE(boxes.count(), 0);
    }

    // Without any worker the page has no panes, and its requests change nothing.
    void without_a_worker()
    {
        // Empties the shared list before the page is built, so the selector finds no worker to
        // pick.
        velmoracore::cloud_manager_glbl().store_node_list(velmoracore::CloudRegions::get_local_container_region(), {});
        ModalBoxDriver boxes;
        {
            Page p(saved(S3rverFixture::BUCKET + "/data/"), Explore2Mode::LOAD);
            // The tree's manager comes with a worker, so code that handles the page's requests has
            // to allow for it being null.
            QVERIFY(!p.mgr->node && !p.mgr->webs_client_mgr && !p.mgr->tree_nav_widget_mgr);
            QVERIFY(p.loading());
            p.mgr->refresh();
            QVERIFY(p.loading());
            // Displayed in the local container region without a worker, the page has one offered.
            int launches = 0;
            p.mgr->wn_mgr->launch_with_dialog = [&](const velmoracore::CloudRegionPtr &, const std::optional<QString> &,
                                                    const std::optional<QString> &) { ++launches; };
            p.mgr->on_display();
            QCOMPARE(launches, 1);
            p.w()->action_buttons_widget->events->on_ok();
            QCOMPARE(p.announced.size(), 0);
            QCOMPARE(p.mgr->get_selected_key(), std::optional<QString>(QString()));
            p.mgr->on_nav_tree_item_delete_request();
            // Covers both OK and the delete request above: without a worker they do nothing and
            // show nothing. A new folder is different and tells the user to select a worker first.
            QCOMPARE(boxes.count(), 0);
            p.mgr->on_new_folder();
            QCOMPARE(boxes.count(), 1);
            QVERIFY(boxes.last().text.contains(QStringLiteral("Please select a Cloud Worker")));
            // Called by hand although the page's destructor still follows, so taking the manager
            // down must work without a worker and when done before its release.
            p.mgr->delete_();
        }
        // Runs after the inner block has destroyed the page, so that page does not see the workers
        // return.
        velmoracore::cloud_manager_glbl().store_node_list(velmoracore::CloudRegions::get_local_container_region(),
                                                          {node_a, node_b});
    }
};

// Starts a QApplication, which the widgets need. The include below is required because a class
// with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TstS3Page)
#include "tst_s3_page.moc"
