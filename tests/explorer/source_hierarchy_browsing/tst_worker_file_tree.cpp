// The Cloud Worker's file tree against the real velmora-worker: complete levels past one page,
// expansion, folder creation and deletion, a stopped worker, late listings and replaced managers.
#include "app/common_visuals/vmr_status_bar.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/local_file_meta_tree.h"
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/file_times.h"
#include "support/held_status_line.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTreeView>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::LogCapture;
using velmoracore::LogLevel;

namespace {

const QString READ_FAILED = QStringLiteral("Could not read tree elements. Please check the app log for more info if the problem persists.");

void make_file(const QString &path, const QByteArray &bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

// A tree widget on a small main window, with counters of its announcements.
struct Page {
    test::MainWinFixture win;
    Exp2TreeNavWidget *w = nullptr;
    int completed = 0;
    QStringList status;
    Page()
    {
        w = new Exp2TreeNavWidget(&win);
        win.setCentralWidget(w);
        w->events->connect_load_completed(&win, [this] { ++completed; });
        QObject::connect(win.statusbar, &QStatusBar::messageChanged, &win, [this](const QString &m) {
            if (!m.isEmpty())
                status << m;
        });
        win.resize(700, 500);
        win.show();
    }
    // Tasks are children of the main window: none may still run when it goes.
    ~Page()
    {
        for (QThread *t : win.findChildren<QThread *>())
            t->wait();
    }
    VMRDirectoryTreeModel *model() const { return w->model(); }
    QModelIndex at(const QString &key) const { return model() ? model()->find_by_key(key) : QModelIndex(); }
    VMRDirectoryTreeElement::Ptr element(const QString &key) const { return Exp2TreeNavWidget::element_at(at(key)); }
    int children(const QString &key) const { return model()->rowCount(at(key)); }
    // Waits for n more completions than seen so far.
    bool wait_completed(int n)
    {
        const int target = completed + n;
        return QTest::qWaitFor([&] { return completed >= target; }, velmora_test::wait_ms());
    }
};

// A worker record listed in a region: a figures refresh puts a new record in its place (the
// one given is never written), found here by uuid.
velmoracore::CloudNodePtr listed(const velmoracore::CloudNodePtr &node)
{
    static const auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("file-tree"));
    const auto list = velmoracore::cloud_manager_glbl().get_node_list(region);
    QList<velmoracore::CloudNodePtr> nodes = list ? *list : QList<velmoracore::CloudNodePtr>{};
    for (const auto &n : nodes)
        if (n->uuid == node->uuid)
            return n;
    nodes.append(node);
    velmoracore::cloud_manager_glbl().store_node_list(region, nodes);
    return node;
}

using velmoratest::set_mtime;
using velmoratest::utc_ms;
using velmoratest::ZoneScope;

std::unique_ptr<WorkerNodeTreeNavWidgetMgr> worker_tree(Page &p, const std::shared_ptr<velmoracore::WebsClientManager> &wcm)
{
    return make_tree_nav_widget_mgr<WorkerNodeTreeNavWidgetMgr>(std::make_shared<velmoracore::NodeFileConnConf>(), p.w, wcm);
}

} // namespace

class TestWorkerFileTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void level_past_one_page_is_complete();
    void level_shows_the_local_listing();
    void expand_create_delete();
    void failed_deletion_is_reported();
    void stopped_worker();
    void late_listing_is_dropped();
    void replaced_manager_is_never_called();
    void no_worker_starts_nothing();
    void a_file_changed_in_place_shows_its_new_figures();

private:
    std::unique_ptr<velmoratest::WorkerFixture> worker;
    std::shared_ptr<velmoracore::WebsClientManager> wcm;
    QString home;
};

void TestWorkerFileTree::initTestCase()
{
    // No start-up account refresh: the trees need only the worker started here.
    CloudAppManager::start_account_refresh_on_construction = false;
    CloudAppManagerFactory::create_singleton();
    velmoratest::WorkerFixtureOptions opts;
    opts.figures = velmoratest::WorkerFigures{37, 41, 8};
    worker = std::make_unique<velmoratest::WorkerFixture>(opts);
    QVERIFY2(worker->start(), qPrintable(worker->error()));
    home = QDir(worker->home()).canonicalPath();
    for (int i = 0; i < 2500; ++i)
        make_file(QStringLiteral("%1/many/f%2.csv").arg(home).arg(i, 4, 10, QLatin1Char('0')));
    QDir().mkpath(home + "/many/zz_sub");
}

void TestWorkerFileTree::init()
{
    QDir(home + "/docs").removeRecursively();
    make_file(home + "/docs/a.txt");
    make_file(home + "/docs/b.txt");
    QDir().mkpath(home + "/docs/inner");
    // A fresh client manager per test, so a stopped worker leaves nothing behind.
    wcm = std::make_shared<velmoracore::WebsClientManager>(worker->node());
}

void TestWorkerFileTree::cleanupTestCase()
{
    wcm.reset();
    worker.reset();
    CloudAppManagerFactory::destroy_singleton();
}

void TestWorkerFileTree::level_past_one_page_is_complete()
{
    listed(worker->node());
    Page p;
    test::HeldStatusLine held(p.win.statusbar, ApiBasedTreeNavWidgetMgr::READING_FILES_LINE);
    auto mgr = worker_tree(p, wcm);
    QCOMPARE(p.status.value(0), QStringLiteral("Reading files list from Cloud Worker"));
    QVERIFY(p.wait_completed(1));
    // The busy line ends with its listing, not at its time-out.
    QCOMPARE(held.times_shown, 1);
    QVERIFY(p.win.statusbar->currentMessage() != ApiBasedTreeNavWidgetMgr::READING_FILES_LINE);
    QVERIFY(p.at(home + "/many").isValid());
    QCOMPARE(p.w->root_path(), home);
    // After a successful listing the worker's figures are refreshed.
    QVERIFY(QTest::qWaitFor([&] { return listed(worker->node())->free_mem_percentage == 37.0; }, velmora_test::wait_ms()));
    QVERIFY(p.w->go_to_path(home + "/many"));
    QVERIFY(p.wait_completed(1));
    QCOMPARE(p.children(home + "/many"), 2501);
    QCOMPARE(p.model()->index(0, 0, p.at(home + "/many")).data().toString(), QStringLiteral("zz_sub")); // folders first
    QVERIFY(p.at(home + "/many/f2499.csv").isValid());
    QVERIFY(p.element(home + "/many")->children_loaded);
    QCOMPARE(mgr->listings_started, 2);
}

void TestWorkerFileTree::level_shows_the_local_listing()
{
    // Three pages with names that are not ASCII and times on both sides of Berlin's changes.
    const ZoneScope zone("Europe/Berlin");
    const QString dir = home + "/shown";
    QDir(dir).removeRecursively();
    const QStringList odd = {QStringLiteral("ünïcødé \"q\".csv"), QStringLiteral("😀.txt"), QStringLiteral("＄.txt"),
                             QStringLiteral("tab\tnew\nline.txt")};
    for (const QString &name : odd)
        make_file(dir + "/" + name, name.toUtf8());
    for (int i = 0; i < 2100; ++i)
        make_file(QStringLiteral("%1/p%2.csv").arg(dir).arg(i, 4, 10, QLatin1Char('0')), QByteArray(i % 7, 'x'));
    QDir().mkpath(dir + "/a_sub");
    const QList<qint64> times = {utc_ms(2024, 3, 31, 0, 59, 59, 999), utc_ms(2024, 3, 31, 1, 0, 0), utc_ms(2024, 10, 27, 0, 59, 59),
                                 utc_ms(2024, 10, 27, 1, 0, 0)};
    for (int i = 0; i < times.size(); ++i)
        QVERIFY(set_mtime(QStringLiteral("%1/p%2.csv").arg(dir).arg(i * 699, 4, 10, QLatin1Char('0')), times[i]));
    QList<velmoracore::ObjectStorageMeta> local = velmoracore::LocalFileMetaTree(0, false).get_tree(dir);
    std::stable_partition(local.begin(), local.end(), [](const velmoracore::ObjectStorageMeta &m) { return m.is_folder; });

    Page p;
    auto mgr = worker_tree(p, wcm);
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path(dir));
    QVERIFY(p.wait_completed(1));
    const QModelIndex parent = p.at(dir);
    QCOMPARE(p.model()->rowCount(parent), int(local.size()));
    for (int row = 0; row < local.size(); ++row) {
        const auto e = Exp2TreeNavWidget::element_at(p.model()->index(row, 0, parent));
        const velmoracore::ObjectStorageMeta &m = local[row];
        QVERIFY(e);
        QCOMPARE(e->name, m.name);
        QCOMPARE(e->key, m.key);
        QCOMPARE(e->prefix, m.prefix);
        QCOMPARE(e->size, m.size);
        QCOMPARE(e->is_folder, m.is_folder);
        QVERIFY(e->last_modified && m.last_modified);
        // The same instant; the worker's times are shown in UTC, as they always were.
        QCOMPARE(e->last_modified->toMSecsSinceEpoch(), m.last_modified->toMSecsSinceEpoch());
        QCOMPARE(e->last_modified_text, format_tree_time(m.last_modified->toUTC()));
        QVERIFY(e->last_modified_text.endsWith(QStringLiteral(" (UTC)")));
    }
    QCOMPARE(p.element(dir + "/p0699.csv")->last_modified_text, QStringLiteral("2024-03-31  01:00:00 (UTC)"));
}

void TestWorkerFileTree::expand_create_delete()
{
    Page p;
    auto mgr = worker_tree(p, wcm);
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path(home + "/docs"));
    QVERIFY(p.wait_completed(1));
    QCOMPARE(p.children(home + "/docs"), 3);

    // A new folder under a selected file goes into the file's folder and is listed there.
    p.w->navigate_tree_view->setCurrentIndex(p.at(home + "/docs/a.txt"));
    ModalBoxDriver driver;
    driver.push_dialog(DialogAction::text(QStringLiteral("made")));
    mgr->on_new_folder();
    QVERIFY(p.wait_completed(1));
    QVERIFY(QFileInfo(home + "/docs/made").isDir());
    const QModelIndex made = p.at(home + "/docs/made");
    QVERIFY(made.isValid());
    QCOMPARE(Exp2TreeNavWidget::element_at(made.parent())->key, home + "/docs");
    QCOMPARE(driver.count(), 0);

    // Deleting a folder takes everything under it, then the tree is listed anew from the top.
    make_file(home + "/docs/inner/deep.txt");
    p.w->navigate_tree_view->setCurrentIndex(p.at(home + "/docs/inner"));
    driver.push(ModalAction::press(QMessageBox::Yes));
    const auto *before = p.model();
    mgr->on_nav_tree_item_delete_request();
    QCOMPARE(driver.last().title, QStringLiteral("Confirm delete"));
    // The tree listed anew opens the folder that was open again, which lists it once more.
    QVERIFY(p.wait_completed(2));
    QVERIFY(!QFileInfo::exists(home + "/docs/inner"));
    QVERIFY(p.model() != before);
    QVERIFY(p.w->navigate_tree_view->isExpanded(p.at(home + "/docs")));
    QVERIFY(p.at(home + "/docs/made").isValid());
    QVERIFY(!p.at(home + "/docs/inner").isValid());
    QCOMPARE(mgr->listings_started, 5);
}

void TestWorkerFileTree::failed_deletion_is_reported()
{
    Page p;
    auto mgr = worker_tree(p, wcm);
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path(home + "/docs"));
    QVERIFY(p.wait_completed(1));
    QVERIFY(QFile::remove(home + "/docs/b.txt"));
    p.w->navigate_tree_view->setCurrentIndex(p.at(home + "/docs/b.txt"));
    ModalBoxDriver driver({ModalAction::press(QMessageBox::Yes)});
    mgr->on_nav_tree_item_delete_request();
    QVERIFY(QTest::qWaitFor([&] { return driver.count() == 2; }, velmora_test::wait_ms()));
    QVERIFY2(driver.last().text.contains(QStringLiteral("Could not delete item. Please view logs for more info")),
             qPrintable(driver.last().text));
    QVERIFY(p.at(home + "/docs/b.txt").isValid());
    QCOMPARE(mgr->listings_started, 2);
}

void TestWorkerFileTree::stopped_worker()
{
    velmoratest::WorkerFixture lone;
    QVERIFY2(lone.start(), qPrintable(lone.error()));
    make_file(lone.home() + "/x/y.txt");
    auto lone_wcm = std::make_shared<velmoracore::WebsClientManager>(lone.node());
    listed(lone.node());
    Page p;
    auto mgr = worker_tree(p, lone_wcm);
    QVERIFY(p.wait_completed(1));
    const auto *model = p.model();
    const QString x = QDir(lone.home()).canonicalPath() + "/x";
    QVERIFY(p.at(x).isValid());
    QVERIFY(QTest::qWaitFor([&] { return listed(lone.node())->free_mem_percentage.has_value(); }, velmora_test::wait_ms()));
    const auto figured = listed(lone.node());
    lone.stop();
    LogCapture log;
    // The expansion fails: the status text, and the completion a waiting page leaves on.
    QVERIFY(p.w->go_to_path(x));
    QVERIFY(p.wait_completed(1));
    QCOMPARE(p.status.last(), READ_FAILED);
    QVERIFY(log.contains(QStringLiteral("get_tree_view_elements error"), LogLevel::WARNING));
    QCOMPARE(p.model(), model);
    QVERIFY(p.element(x)->needs_load());
    // So does a refresh; the tree stays and the figures are not asked for.
    mgr->refresh();
    QVERIFY(p.wait_completed(1));
    QCOMPARE(p.model(), model);
    QTest::qWait(300);
    QCOMPARE(listed(lone.node()), figured);
}

void TestWorkerFileTree::late_listing_is_dropped()
{
    Page p;
    auto mgr = worker_tree(p, wcm);
    QVERIFY(p.wait_completed(1));
    LogCapture log;
    QVERIFY(p.w->go_to_path(home + "/docs"));
    // The tree is listed anew before the folder's answer arrives.
    p.w->bind_elements({});
    const int after_rebind = p.completed;
    QVERIFY(QTest::qWaitFor([&] { return log.contains(QStringLiteral("arrived after the tree was listed anew"), LogLevel::DEBUG); }, velmora_test::wait_ms()));
    QCOMPARE(p.completed, after_rebind);
    QCOMPARE(p.model()->rowCount(), 0);
}

void TestWorkerFileTree::replaced_manager_is_never_called()
{
    Page p;
    auto first = worker_tree(p, wcm);
    QVERIFY(p.wait_completed(1));
    // The page builds a new manager over the same widget and drops the old one.
    auto second = worker_tree(p, wcm);
    first.reset();
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path(home + "/docs"));
    QVERIFY(p.wait_completed(1));
    QCOMPARE(second->listings_started, 2);
    QTest::qWait(300);
    QCOMPARE(p.children(home + "/docs"), 3);
    QCOMPARE(p.completed, 3);
}

void TestWorkerFileTree::no_worker_starts_nothing()
{
    for (const auto &none : {std::shared_ptr<velmoracore::WebsClientManager>(),
                             std::make_shared<velmoracore::WebsClientManager>(nullptr)}) {
        Page p;
        auto mgr = worker_tree(p, none);
        mgr->refresh();
        mgr->_on_load_elements(home + "/docs", QStringLiteral("u"));
        mgr->_start_create_new_folder_thread(home + "/new", home + "/");
        mgr->_on_delete_accepted(home + "/docs", true);
        QTest::qWait(100);
        QCOMPARE(mgr->listings_started, 0);
        QVERIFY(p.status.isEmpty());
        QCOMPARE(p.completed, 0);
        QVERIFY(!QFileInfo::exists(home + "/new"));
        QVERIFY(QFileInfo::exists(home + "/docs"));
    }
}

// A file the worker's folder holds, rewritten in place: a click on its row lists the folder
// again, and the row shows the file's size and time as they are now; the count the preview
// read at that size stays through the listing.
void TestWorkerFileTree::a_file_changed_in_place_shows_its_new_figures()
{
    const QString file = home + "/docs/a.txt";
    QVERIFY(set_mtime(file, utc_ms(2020, 1, 2, 3, 4, 5)));
    Page p;
    auto mgr = worker_tree(p, wcm);
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.w->go_to_path(home + "/docs"));
    QVERIFY(p.wait_completed(1));
    QVERIFY(p.at(file).isValid());
    mgr->set_total_rows(file, 1, false, 1);
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::Append));
        f.write("\ny\nz");
    }
    const qint64 grown = QFileInfo(file).size();
    // The preview's count of the grown file comes first; the listing after the click keeps it.
    mgr->set_total_rows(file, 3, false, grown);
    QCOMPARE(p.element(file)->size, std::optional<qint64>(grown));
    const auto old_time = p.element(file)->last_modified;
    QTreeView *view = p.w->navigate_tree_view;
    view->scrollTo(p.at(file));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(p.at(file)).center());
    QTRY_VERIFY_WITH_TIMEOUT(p.element(file) && p.element(file)->last_modified != old_time, velmora_test::wait_ms());
    QCOMPARE(p.element(file)->size, std::optional<qint64>(grown));
    QCOMPARE(p.element(file)->total_rows, std::optional<qint64>(3));
    QCOMPARE(p.w->selected_element()->key, file);
}

QTEST_MAIN(TestWorkerFileTree)
#include "tst_worker_file_tree.moc"
