// The S3 tree through the real velmora-worker against s3rver on loopback: the default prefix,
// a level past one page, folder creation, refused keys and the refused deletion.
#include "cloud/fleet_control/cloud_app_manager.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/log_manager.h"
#include "core/data/conn_conf.h"
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/s3rver_fixture.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalBoxDriver;

namespace {

// The expected keys further down spell this bucket out as "fixture", while the connections use the
// constant, so the two have to change together.
const QString BUCKET = velmoratest::S3rverFixture::BUCKET;
const QString KEY_ID = velmoratest::S3rverFixture::KEY_ID;
const QString SECRET = velmoratest::S3rverFixture::SECRET;
const QString READ_FAILED = QStringLiteral("Could not read tree elements. Please check the app log for more info if the problem persists.");

// One window, tree widget and set of counters per case. The manager is created after the Page in
// each case, so it is destroyed first and never outlives the widget it works on.
struct Page {
    test::MainWinFixture win;
    Exp2TreeNavWidget *w = nullptr;
    int completed = 0;
    QStringList status;
    Page()
    {
        w = new Exp2TreeNavWidget(&win);
        win.setCentralWidget(w);
        // Connected before a manager exists, so the completion of its very first listing is
        // counted too.
        w->events->connect_load_completed(&win, [this] { ++completed; });
        QObject::connect(win.statusbar, &QStatusBar::messageChanged, &win, [this](const QString &m) {
            // Qt also emits messageChanged with an empty string when a message is cleared;
            // skipping those keeps status.last() at the last real text.
            if (!m.isEmpty())
                status << m;
        });
        win.show();
    }
    // Tasks are children of the main window: none may still run when it goes.
    ~Page()
    {
        for (QThread *t : win.findChildren<QThread *>())
            t->wait();
    }
    VMRDirectoryTreeModel *model() const { return w->model(); }
    // Gives an invalid index while no listing has bound a model yet.
    QModelIndex at(const QString &key) const { return model() ? model()->find_by_key(key) : QModelIndex(); }
    // Counts from the completions seen at the moment of the call, so it belongs directly after the
    // action it waits for. With completed at 1, wait_completed(1) returns once it reaches 2; a
    // completion handled before the call would not count.
    bool wait_completed(int n)
    {
        const int target = completed + n;
        return QTest::qWaitFor([&] { return completed >= target; }, velmora_test::wait_ms());
    }
    // Needs a bound model, so call it only after a successful listing. The order is kept, which
    // lets a case compare the rows as shown.
    QStringList top_keys() const
    {
        QStringList keys;
        for (const auto &e : model()->root_elements)
            keys << e->key;
        return keys;
    }
};

} // namespace

// The cases share one S3 server, one worker and one client manager, and each builds its own Page
// and tree manager. Each waits for the opening listing first, then acts and waits for the next
// completion before looking at the model.
class TestS3FileTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    // Has to run before creates_a_folder: that case leaves data/made/ in the shared bucket, and
    // this one compares the whole data/ level. Qt Test runs the slots in the order declared here.
    void opens_at_the_default_prefix();
    void level_past_one_page_is_complete();
    void creates_a_folder();
    void wrong_keys_change_nothing();
    void deletion_is_refused_before_anything();

private:
    // The default prefix starts with the bucket name, as in "fixture/data/"; an empty one means
    // none is set.
    std::shared_ptr<velmoracore::S3ConnConf> conf(const QString &default_prefix, const QString &secret = SECRET) const
    {
        auto c = std::make_shared<velmoracore::S3ConnConf>(default_prefix);
        c->s3_bucket = BUCKET;
        c->endpoint_url = s3.url();
        c->aws_access_key_id = KEY_ID;
        c->aws_secret_access_key = secret;
        c->aws_region = QStringLiteral("us-east-1");
        return c;
    }
    // The returned manager begins its first listing without a further call, which is why the cases
    // go straight to wait_completed(1).
    std::unique_ptr<CloudTreeNavWidgetMgr> s3_tree(Page &p, const std::shared_ptr<velmoracore::S3ConnConf> &c)
    {
        return make_tree_nav_widget_mgr<CloudTreeNavWidgetMgr>(c, p.w, wcm);
    }

    velmoratest::S3rverFixture s3;
    std::unique_ptr<velmoratest::WorkerFixture> worker;
    std::shared_ptr<velmoracore::WebsClientManager> wcm;
    std::unique_ptr<velmoracore::LogCapture> log;
};

void TestS3FileTree::initTestCase()
{
    // Capturing starts before anything else, so the check in cleanupTestCase covers start-up as
    // well.
    log = std::make_unique<velmoracore::LogCapture>();
    // No start-up account refresh: the trees need only the worker started here.
    CloudAppManager::start_account_refresh_on_construction = false;
    CloudAppManagerFactory::create_singleton();
    QVERIFY2(s3.start(), qPrintable(s3.error()));
    worker = std::make_unique<velmoratest::WorkerFixture>();
    QVERIFY2(worker->start(), qPrintable(worker->error()));
    wcm = std::make_shared<velmoracore::WebsClientManager>(worker->node());
    QStringList keys = {"data/a.csv", "data/b.csv", "data/sub/c.csv", "top.txt"};
    // S3 returns at most 1000 keys per listing page, so 1200 need a second one. The index is
    // padded to four digits: 7 gives big/k0007.csv, and the last is big/k1199.csv.
    for (int i = 0; i < 1200; ++i)
        keys << QStringLiteral("big/k%1.csv").arg(i, 4, 10, QLatin1Char('0'));
    QList<QPair<QString, QByteArray>> objects;
    for (const QString &k : keys)
        objects.append({k, QByteArrayLiteral("x")});
    QVERIFY2(s3.put_objects(objects), qPrintable(s3.error()));
}

void TestS3FileTree::cleanupTestCase()
{
    // The keys never reach a log line.
    for (const auto &r : log->records())
        QVERIFY2(!r.text.contains(QStringLiteral("aws_secret_access_key")) && !r.details.value_or(QString()).contains(QStringLiteral("aws_secret_access_key")),
                 qPrintable(r.text));
    // Taken down in reverse order: the client manager was built on the worker's node, so it goes
    // before the worker.
    wcm.reset();
    worker.reset();
    CloudAppManagerFactory::destroy_singleton();
}

void TestS3FileTree::opens_at_the_default_prefix()
{
    {
        Page p;
        auto mgr = s3_tree(p, conf(BUCKET + "/data/"));
        QVERIFY(p.wait_completed(1));
        QCOMPARE(p.top_keys(), QStringList({"fixture/data/sub/", "fixture/data/a.csv", "fixture/data/b.csv"}));
        QCOMPARE(p.w->root_path(), QStringLiteral("fixture/data/"));
        // A folder opens through the worker.
        QVERIFY(p.w->go_to_path("fixture/data/sub/"));
        QVERIFY(p.wait_completed(1));
        QCOMPARE(p.model()->rowCount(p.at("fixture/data/sub/")), 1);
        QVERIFY(p.at("fixture/data/sub/c.csv").isValid());
    }
    // Without a default prefix the tree starts at the connection's bucket.
    Page p;
    auto mgr = s3_tree(p, conf(QString()));
    QVERIFY(p.wait_completed(1));
    // The bucket itself is the single top row; its contents are listed only once it is opened.
    QCOMPARE(p.top_keys(), QStringList{"fixture/"});
    QVERIFY(p.w->go_to_path("fixture/"));
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.at("fixture/top.txt").isValid());
    QVERIFY(p.at("fixture/big/").isValid());
}

void TestS3FileTree::level_past_one_page_is_complete()
{
    Page p;
    auto mgr = s3_tree(p, conf(QString()));
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path("fixture/"));
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path("fixture/big/"));
    QVERIFY(p.wait_completed(1));
    // A listing that stopped after its first page would leave fewer rows here.
    QCOMPARE(p.model()->rowCount(p.at("fixture/big/")), 1200);
    QVERIFY(p.at("fixture/big/k1199.csv").isValid());
}

void TestS3FileTree::creates_a_folder()
{
    Page p;
    auto mgr = s3_tree(p, conf(BUCKET + "/data/"));
    QVERIFY(p.wait_completed(1));
    ModalBoxDriver driver;
    // Queued before on_new_folder, because the name dialog is modal and the call would otherwise
    // wait for input.
    driver.push_dialog(DialogAction::text(QStringLiteral("made")));
    mgr->on_new_folder();
    QVERIFY(p.wait_completed(1));
    // The answered name dialog is not counted, so zero means that no message box came up.
    QCOMPARE(driver.count(), 0);
    QVERIFY2(p.top_keys().contains("fixture/data/made/"), qPrintable(p.top_keys().join(' ')));
    QVERIFY(p.w->model()->root_elements.front()->is_folder);
}

void TestS3FileTree::wrong_keys_change_nothing()
{
    Page p;
    auto wrong = conf(BUCKET + "/data/", QStringLiteral("not-the-secret"));
    wrong->aws_access_key_id = QStringLiteral("NOT-THE-KEY");
    auto mgr = s3_tree(p, wrong);
    // A failed listing announces its completion too, so the wait ends here as it does after a
    // success.
    QVERIFY(p.wait_completed(1));
    QCOMPARE(p.status.last(), READ_FAILED);
    // No earlier listing succeeded on this page, so there is no older tree to keep.
    QVERIFY(!p.model());
    QVERIFY(log->contains(QStringLiteral("get_tree_view_elements error"), velmoracore::LogLevel::WARNING));
}

void TestS3FileTree::deletion_is_refused_before_anything()
{
    Page p;
    auto mgr = s3_tree(p, conf(BUCKET + "/data/"));
    QVERIFY(p.wait_completed(1));
    // The delete request acts on the current item, so a file is selected first.
    p.w->navigate_tree_view->setCurrentIndex(p.at("fixture/data/a.csv"));
    ModalBoxDriver driver;
    mgr->on_nav_tree_item_delete_request();
    QCOMPARE(driver.count(), 1);
    QCOMPARE(driver.last().title, QStringLiteral("Info"));
    QCOMPARE(driver.last().text, QStringLiteral("Files and folders cannot be deleted here."));
    // A confirmed deletion reaching the manager does nothing either.
    mgr->_on_delete_accepted("fixture/data/a.csv", false);
    // Time for a wrongly started listing to show up; both counts must stay at the one from opening
    // the tree.
    QTest::qWait(300);
    QCOMPARE(mgr->listings_started, 1);
    QCOMPARE(p.completed, 1);
    QVERIFY(p.at("fixture/data/a.csv").isValid());
}

QTEST_MAIN(TestS3FileTree)
#include "tst_s3_file_tree.moc"
