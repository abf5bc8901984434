// The Cloud Worker files page against the real velmora-worker: listing, selection and
// preview, the default path, OK and double-click by task, the notebook detour, scripts,
// folders and deletion.
#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/api_def.h"
#include "core/data/conn_conf.h"
#include "core/data/io/parquet.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/defined_connection_provider.h"
#include "core/conn/defined_connection.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_widget.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_link_core/exp2_conn_mgr_events.h"
#include "explorer/source_link_maker/exp2_conn_mgr_factory.h"
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"
#include "app/common_visuals/sampling_settings_widget.h"
#include "support/data_kind_files.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/typed_key_box.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTreeView>
#include <QFile>
#include <QSignalSpy>
#include <QScrollBar>
#include <QSplitter>
#include <QTcpServer>
#include <QtTest>

#include <sys/stat.h>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;

// Needed for the mode column in the data tables, whose values are stored by meta type.
Q_DECLARE_METATYPE(velmora::Explore2Mode)

namespace {


// Builds a tree element by hand, so a test can act on a path without waiting for the tree to list
// it. The name is the part after the last slash and the parent the part before it:
// "/h/data/sales.csv" gives "sales.csv" and "/h/data".
VMRDirectoryTreeElement::Ptr element(const QString &key, bool is_folder, bool children_loaded = true,
                                     std::vector<VMRDirectoryTreeElement::Ptr> children = {})
{
    // A trailing slash gives an empty name: "data/in/" has the parent "data/in". The two nullopt
    // arguments leave the optional fields unset.
    return std::make_shared<VMRDirectoryTreeElement>(key.section(QLatin1Char('/'), -1), key, key.section(QLatin1Char('/'), 0, -2),
                                                     std::nullopt, is_folder, std::nullopt, std::move(children),
                                                     children_loaded);
}

// One answer of the preview. The signal carries two further figures, which the handler in Page
// drops.
struct Ready {
    bool has_df;
    std::optional<QString> key;
    std::optional<std::int64_t> total_rows;
};

// A page on the fixture's worker inside a holder on the main window.
struct Page {
    // The page under test. The destructor resets nothing here: it tears down through this pointer
    // and the reference goes afterwards with the members.
    std::shared_ptr<Exp2WnFileConnMgr> mgr;
    // Results in the order of the OK events; a result of another type would be stored as null.
    QList<Explore2ResultPtr> announced;
    QList<Ready> ready;
    int cancels = 0;
    // Counts finished listings, failed ones included, which the worker without an address in the
    // layout test relies on.
    int loads = 0;

    // Makes a page for the given mode and connects the recorders. The handlers capture this, so a
    // Page must stay where it was built: page() hands out a unique_ptr, and the one local Page is
    // not moved.
    Page(QWidget *holder, const velmoracore::CloudNodePtr &node, Explore2Mode mode, Explore2TaskArgs args = {})
    {
        auto conn = std::make_shared<velmoracore::NodeFileConnection>();
        conn->uuid = QStringLiteral("worker-files");
        conn->region = velmoracore::CloudRegions::get_local_region();
        conn->conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        mgr = Exp2ConnMgr::make<Exp2WnFileConnMgr>(conn, std::make_shared<const Explore2Task>(mode, args), holder, node);
        // Takes the result at the moment of the event, so each OK keeps its own entry although the
        // manager's field is replaced by the next.
        mgr->events->connect_connection_ok([this](Exp2ConnMgr *m) {
            announced << std::dynamic_pointer_cast<Explore2Result>(m->explore2_result);
        });
        mgr->events->connect_connection_cancel([this](Exp2ConnMgr *) { ++cancels; });
        mgr->preview_widget_mgr->events->connect_preview_ready(
            nullptr, [this](bool has_df, const std::optional<QString> &key, std::optional<std::int64_t>,
                            std::optional<std::int64_t> total, std::optional<std::int64_t>) { ready.append({has_df, key, total}); });
        // Tied to the page's widget, and connected before control goes back to the event loop.
        tree()->events->connect_load_completed(w(), [this] { ++loads; });
        mgr->conn_widget->setVisible(true);
    }
    ~Page()
    {
        // Tasks are children of the page's widgets or of the main window: none may still
        // run when they go.
        if (mgr && mgr->conn_widget) {
            // The search starts at the top window, so it also waits for tasks of the main window
            // and of other pages still open on it.
            for (QThread *t : mgr->conn_widget->window()->findChildren<QThread *>())
                t->wait();
            // As the explorer removes a page: the worker process it held ends.
            mgr->hide();
            // Called between hide(), which ends the worker process, and the deletion of the
            // widget, so the manager can still reach its widget.
            mgr->delete_();
            // The widget's parent is the main window's central widget, which lasts for the whole
            // run; left alone, pages would pile up there from test to test.
            delete mgr->conn_widget.data();
        }
    }
    Exp2WnFileConnWidget *w() const { return mgr->page_widget(); }
    Exp2TreeNavWidget *tree() const { return w()->nav_widget()->tree_nav_widget; }
    // Returns at once when a listing has already finished, so it serves for the first one. Later
    // loads, such as an expanded folder, are awaited through listed().
    bool wait_listed() { return QTest::qWaitFor([&] { return loads > 0; }, velmora_test::wait_ms()); }
    // Null until the tree has a model and the key has a row in it, which makes it usable as a wait
    // condition. Keys are the worker's absolute paths.
    VMRDirectoryTreeElement::Ptr listed(const QString &key) const
    {
        return tree()->model() ? Exp2TreeNavWidget::element_at(tree()->model()->find_by_key(key)) : nullptr;
    }
    // Emits the tree's signal directly. The element need not be a listed row, and the view's own
    // current row does not move.
    void select(const VMRDirectoryTreeElement::Ptr &e) { tree()->events->on_nav_element_selected(e); }
    void double_click(const VMRDirectoryTreeElement::Ptr &e) { tree()->events->on_nav_element_double_clicked(e); }
    void ok() { Q_EMIT w()->action_buttons_widget->events->on_ok(); }
    // setText() is not user input: QLineEdit sends textChanged but not textEdited. Tests about
    // typing itself use test::type_over_box() instead.
    void type(const QString &text) { w()->selected_key_widget->findChild<QLineEdit *>()->setText(text); }
    QString box() const { return mgr->selected_key_widget_mgr->selected_key(); }
    // Relative to the page, so it holds even if the main window is not exposed.
    bool visible(QWidget *part) const { return part->isVisibleTo(w()); }
    // Reads the page's live configuration. Announced results carry copies of their own, which is
    // why tests check both.
    QString file_path() const { return mgr->node_conn_conf()->file_path; }
};

} // namespace

// One main window, one worker and one box driver serve the whole run, while each test makes its
// own pages. Files written under the worker's home stay for later tests, so the tests use separate
// folders or names where that matters.
class TstWorkerFilePage : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // Answers modal boxes and dialogs and records them. Records add up over the run, so tests
    // compare with a count taken beforehand.
    std::unique_ptr<ModalBoxDriver> driver;
    std::unique_ptr<velmoratest::WorkerFixture> worker;
    // Sees the requests to open a web page from any page in the run; init() empties it before each
    // test.
    std::unique_ptr<QSignalSpy> notebook;
    QStringList status;
    QString home; // as the worker lists it

    // Creates the folders on the way and replaces a file that is already there, so it can be
    // repeated for each data row.
    void write(const QString &rel, const QByteArray &bytes)
    {
        const QString path = QDir(home).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // QVERIFY leaves this helper only: the calling test goes on, already marked as failed.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Gives the absolute key that the tree uses: "data" becomes the home, a slash and "data".
    QString at(const QString &rel) const { return home + QLatin1Char('/') + rel; }
    std::unique_ptr<Page> page(Explore2Mode mode, Explore2TaskArgs args = {})
    {
        return std::make_unique<Page>(win->centralWidget(), worker->node(), mode, args);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first, since the cloud singleton is parented to it and the pages are built on its
        // central widget.
        win = std::make_unique<test::MainWinFixture>();
        win->setCentralWidget(new QWidget);
        win->resize(1000, 800);
        win->show();
        // The start-up account refresh would refresh every region at a moment no test chooses.
        CloudAppManager::start_account_refresh_on_construction = false;
        // Constructed here, so the flag above has to be down before this line.
        CloudAppManagerFactory::create_singleton(win.get());
        driver = std::make_unique<ModalBoxDriver>();
        // Clearing the status bar also emits messageChanged, with an empty text; without the
        // filter each clearMessage() would add an entry.
        connect(win->statusbar, &QStatusBar::messageChanged, this, [this](const QString &m) {
            if (!m.isEmpty())
                status << m;
        });
        worker = std::make_unique<velmoratest::WorkerFixture>();
        QVERIFY2(worker->start(), qPrintable(worker->error()));
        // Symbolic links are resolved so that keys built by at() match the paths the worker lists.
        home = QDir(worker->home()).canonicalPath();
        // Three data rows below the header: the row count that the preview tests expect.
        write(QStringLiteral("data/sales.csv"), "region,amount\nnorth,1\nsouth,2\neast,3\n");
        write(QStringLiteral("work/a.ipynb"), "{}");
        write(QStringLiteral("work/run.py"), "print('hi')\n");
        // Ten rows here against three in the next file, so a count taken over from the wrong file
        // is noticed.
        write(QStringLiteral("typed/ten.csv"), "a,b\n1,1\n2,2\n3,3\n4,4\n5,5\n6,6\n7,7\n8,8\n9,9\n10,10\n");
        write(QStringLiteral("typed/three.csv"), "a,b\n1,1\n2,2\n3,3\n");
        // Two folders deep and not opened by any earlier step, for the case where the tree has to
        // open folders on its way to a typed path.
        write(QStringLiteral("closed/inner/three.csv"), "a,b\n1,1\n2,2\n3,3\n");
        notebook = std::make_unique<QSignalSpy>(runtime_snapshot_glbl().signals, &SignalRegistry::_on_open_ext_svc_web_page);
    }
    // Runs before every test function and before every data row.
    void init()
    {
        notebook->clear();
        // Emptied before the bar is cleared; the empty message that follows is filtered out, so
        // the list stays empty.
        status.clear();
        win->statusbar->clearMessage();
    }
    void cleanupTestCase()
    {
        // The spy goes first, then the worker. The cloud singleton is destroyed before the window
        // that is its parent, and the driver stays until after both the worker and the singleton
        // are gone.
        notebook.reset();
        worker.reset();
        CloudAppManagerFactory::destroy_singleton();
        driver.reset();
        win.reset();
    }

    void construction_layout_and_listing()
    {
        // In SAVE mode the path box and the buttons show from the start, since a target can be
        // typed without any selection; in LOAD mode they wait for one.
        auto save = page(Explore2Mode::SAVE, {.ok_button_text = QStringLiteral("Save")});
        QCOMPARE(save->mgr->exp2_tree_type, Exp2Tree::WN_FILE);
        QVERIFY(save->w()->conn == nullptr && save->w()->nav_widget()->conn == nullptr);
        // Found by object name. It holds two panes here, navigation and preview.
        auto *splitter = save->w()->findChild<QSplitter *>(QStringLiteral("conn_splitter"));
        QVERIFY(splitter);
        QCOMPARE(splitter->widget(0), save->w()->navigation_widget);
        QCOMPARE(splitter->widget(1), save->w()->preview_widget);
        QCOMPARE(save->w()->nav_widget()->ui->exp2_node_file_nav_vl->count(), 1);
        QVERIFY(save->visible(save->tree()));
        QVERIFY(save->visible(save->w()->selected_key_widget) && save->visible(save->w()->action_buttons_widget));
        // Preview and sampling stay hidden until a preview gives them something to show.
        QVERIFY(!save->visible(save->w()->preview_widget) && !save->visible(save->w()->sampling_settings_widget));
        // The selector is fixed on the page's worker.
        QVERIFY(!save->w()->wn_widget->findChild<QComboBox *>(QStringLiteral("worker_node_combo"))->isEnabled());
        // The layout checks above need no listing; the rows below do.
        QVERIFY(save->wait_listed());
        QVERIFY(save->listed(at(QStringLiteral("data"))));
        QVERIFY(save->listed(at(QStringLiteral("work"))));

        auto load = page(Explore2Mode::LOAD);
        QVERIFY(!load->visible(load->w()->selected_key_widget) && !load->visible(load->w()->action_buttons_widget));
        // Nothing in the box: the worker's home, as the worker reported it.
        QCOMPARE(load->mgr->get_selected_key(), worker->home());
        // Text put into the box is kept when the box is hidden again, and get_selected_key() reads
        // it in preference to the home.
        load->mgr->selected_key_widget_mgr->show(QStringLiteral("/typed"));
        load->mgr->selected_key_widget_mgr->hide();
        QCOMPARE(load->mgr->get_selected_key(), QStringLiteral("/typed"));

        // A worker record without a home falls back to the cloud default. Its address reaches
        // no worker: a worker that answers tells the record its home.
        auto no_home = std::make_shared<velmoracore::CloudNode>(*worker->node());
        no_home->home_path.clear();
        {
            QTcpServer closed;
            // Listening picks a free port, and the end of the block releases it. Nothing then
            // answers at that number, so connections to it fail.
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            no_home->port = closed.serverPort();
        }
        Page bare(win->centralWidget(), no_home, Explore2Mode::LOAD);
        // value_or() turns a missing key into readable text in the failure message instead of
        // dereferencing an empty optional.
        QCOMPARE(bare.mgr->get_selected_key().value_or(QStringLiteral("(none)")), QStringLiteral("/home/ubuntu/"));
        // Still so once its listing, which would learn a worker's home, has failed.
        QVERIFY(bare.wait_listed());
        QCOMPARE(bare.mgr->get_selected_key().value_or(QStringLiteral("(none)")), QStringLiteral("/home/ubuntu/"));
    }

    // The local region lists its worker's files as a saved connection, and the factory builds
    // this page for it on that worker.
    void saved_connection_opens_the_page()
    {
        // The region is taken from the registered local node, so the provider is the one that
        // knows this worker.
        const auto region = velmoracore::cloud_manager_glbl().local_node()->region;
        const auto conns = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->get_conn_list(
            velmoracore::DefinedConnectionType::WN_FILE);
        QVERIFY(!conns.isEmpty());
        const auto conn = conns.first();
        // The factory picks the page by the connection, and this page works with a
        // NodeFileConnConf; the cast shows that the saved one holds it.
        QVERIFY(std::dynamic_pointer_cast<velmoracore::NodeFileConnConf>(conn->conn_conf));
        auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
        // The factory returns a base pointer, and a failed cast means that it built some other
        // page.
        auto mgr = std::dynamic_pointer_cast<Exp2WnFileConnMgr>(
            Exp2ConnMgrFactory::create(conn, win->centralWidget(), task, worker->node()));
        QVERIFY(mgr);
        int loads = 0;
        // The counter is a local captured by reference; the widget given as context is deleted
        // before the function returns.
        mgr->page_widget()->nav_widget()->tree_nav_widget->events->connect_load_completed(mgr->conn_widget, [&] { ++loads; });
        QTRY_VERIFY_WITH_TIMEOUT(loads > 0, velmora_test::wait_ms());
        // The same teardown order as in ~Page(), spelled out because this page was not made
        // through that struct: threads first, then the manager, then the widget.
        for (QThread *t : win->findChildren<QThread *>())
            t->wait();
        mgr->delete_();
        delete mgr->conn_widget.data();
    }

    // A Kubernetes region lists its workers' files as the local region does, and the page lists
    // the worker's home through the same request (the fixture's worker posing as one).
    void kubernetes_worker_files_are_listed()
    {
        auto k8s = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        k8s->k8s_config.host_url = QStringLiteral("http://127.0.0.1:9");
        k8s->k8s_config.email = QStringLiteral("files@example.com");
        // Only the record's identity is changed. Address and port are still those of the fixture's
        // worker, which is how a real listing can be had for a region whose own host is not
        // serving it.
        auto record = std::make_shared<velmoracore::CloudNode>(*worker->node());
        record->region = k8s;
        record->name = QStringLiteral("kube-worker");
        record->ready = true;
        record->state = velmoracore::NodeState::RUNNING;
        // The provider derives its connections from the stored node list, so one record gives
        // exactly one connection, named after the node.
        velmoracore::cloud_manager_glbl().store_node_list(k8s, {record});
        const auto conns = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(k8s)->get_conn_list(
            velmoracore::DefinedConnectionType::WN_FILE);
        QCOMPARE(conns.size(), 1);
        QCOMPARE(conns[0]->name, QStringLiteral("kube-worker"));
        // Marks the connection as standing for a worker and not for a configured source.
        QVERIFY(conns[0]->is_worker_node);
        auto mgr = std::dynamic_pointer_cast<Exp2WnFileConnMgr>(Exp2ConnMgrFactory::create(
            conns[0], win->centralWidget(), std::make_shared<const Explore2Task>(Explore2Mode::LOAD), record));
        QVERIFY(mgr);
        auto *tree = mgr->page_widget()->nav_widget()->tree_nav_widget;
        int loads = 0;
        tree->events->connect_load_completed(mgr->conn_widget, [&] { ++loads; });
        QTRY_VERIFY_WITH_TIMEOUT(loads > 0, velmora_test::wait_ms());
        // The keys are paths in the fixture's home, which shows that the listing came from that
        // worker.
        QVERIFY(tree->model() && Exp2TreeNavWidget::element_at(tree->model()->find_by_key(at(QStringLiteral("data")))));
        QVERIFY(Exp2TreeNavWidget::element_at(tree->model()->find_by_key(at(QStringLiteral("work")))));
        for (QThread *t : win->findChildren<QThread *>())
            t->wait();
        mgr->delete_();
        delete mgr->conn_widget.data();
        // The cloud manager is global, so the invented region's node is taken out again for the
        // tests that follow.
        velmoracore::cloud_manager_glbl().store_node_list(k8s, {});
    }

    void selection_preview_and_figures()
    {
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        // Listed as a row, but its own children have not been fetched: the state in which a folder
        // gets no preview.
        const auto data = p->listed(at(QStringLiteral("data")));
        QVERIFY(data && data->needs_load());
        // A folder never expanded: no preview.
        p->select(data);
        // The selection still becomes the page's path; a folder without a preview is a selection
        // all the same.
        QCOMPARE(p->file_path(), at(QStringLiteral("data")));
        QVERIFY(p->visible(p->w()->selected_key_widget) && p->visible(p->w()->action_buttons_widget));
        QVERIFY(!p->visible(p->w()->preview_widget));

        const QString csv = at(QStringLiteral("data/sales.csv"));
        // The file's folder was not opened, so there is no row for it; the page works from the
        // element's key alone.
        p->select(element(csv, false));
        QCOMPARE(p->file_path(), csv);
        // The preview has a configuration of its own, which has to follow the page's path.
        QCOMPARE(p->mgr->preview_conn_conf->file_path, csv);
        QCOMPARE(p->box(), csv);
        // Checked before the event loop runs: the sampling pane waits for the preview's answer, as
        // it needs its row figures.
        QVERIFY(!p->visible(p->w()->sampling_settings_widget));
        QTRY_VERIFY_WITH_TIMEOUT(!p->ready.isEmpty(), velmora_test::wait_ms());
        QVERIFY(p->ready.last().has_df);
        QCOMPARE(p->ready.last().key, std::optional<QString>(csv));
        // A missing count becomes -1 and fails, so it cannot pass for the 3 rows of the file.
        QCOMPARE(p->ready.last().total_rows.value_or(-1), 3);
        QVERIFY(p->visible(p->w()->preview_widget));
        QVERIFY(p->visible(p->w()->sampling_settings_widget));

        // Folders: only one with loaded children previews.
        QVERIFY(!Exp2WnFileConnMgr::_preview_allowed_for(*element(at("empty"), true, true)));
        // children_loaded is false here. In the case above the children were loaded but there were
        // none, and that is refused as well.
        QVERIFY(!Exp2WnFileConnMgr::_preview_allowed_for(*element(at("data"), true, false)));
        const auto loaded = element(at(QStringLiteral("data")), true, true, {element(csv, false)});
        QVERIFY(Exp2WnFileConnMgr::_preview_allowed_for(*loaded));
        // Answers pile up in the list, so the next one is recognised by growth and not by the list
        // being non-empty.
        const int before = p->ready.size();
        p->select(loaded);
        // The new preview is on its way: the old one stays on screen, greyed.
        QVERIFY(p->visible(p->w()->preview_widget));
        QVERIFY(!p->w()->preview_widget->findChild<QTableView *>()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(p->ready.size() > before, velmora_test::wait_ms());
        // Answers carry the key they belong to, which tells the folder's answer from a late one
        // for the file.
        QCOMPARE(p->ready.last().key, std::optional<QString>(at(QStringLiteral("data"))));
        // The folder shows as its entries, never as a file that was not found.
        QVERIFY(!p->ready.last().has_df);
        // The text view is looked up on every poll and checked for null, because it may not exist
        // until there is text to show.
        QTRY_VERIFY_WITH_TIMEOUT(p->w()->preview_widget->findChild<QPlainTextEdit *>() &&
                                     p->w()->preview_widget->findChild<QPlainTextEdit *>()->isVisible(),
                                 velmora_test::wait_ms());
        const QString shown = p->w()->preview_widget->findChild<QPlainTextEdit *>()->toPlainText();
        QVERIFY2(shown.contains(QStringLiteral("sales.csv")) && !shown.contains(QStringLiteral("not found")),
                 qPrintable(shown));
    }

    void preview_ready_in_write_mode_hides_figures()
    {
        auto p = page(Explore2Mode::SAVE);
        const QString csv = at(QStringLiteral("data/sales.csv"));
        p->select(element(csv, false));
        // The answer is a table with figures, as in LOAD mode, so the hidden pane below comes from
        // the mode and not from a failed preview.
        QTRY_VERIFY_WITH_TIMEOUT(!p->ready.isEmpty(), velmora_test::wait_ms());
        QVERIFY(p->ready.last().has_df);
        QVERIFY(!p->visible(p->w()->sampling_settings_widget));
    }

    // Each preview answer scrolls the tree to its own key a little later, on the UI thread.
    void preview_ready_scrolls_to_its_key()
    {
        // Zero padding to two digits gives f00 to f79, so order by name is order by number and f40
        // lies above f79. Eighty rows are more than the view shows at once, so reaching them moves
        // the scroll bar.
        for (int i = 0; i < 80; ++i)
            write(QStringLiteral("scroll/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), "x");
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        const QString folder = at(QStringLiteral("scroll"));
        QVERIFY(p->listed(folder));
        auto *view = p->tree()->findChild<QTreeView *>();
        // Expanding starts the request for the folder's files; the last name is awaited next, as
        // scrolling needs both rows to exist.
        view->expand(p->tree()->model()->find_by_key(folder));
        QTRY_VERIFY_WITH_TIMEOUT(p->listed(folder + QStringLiteral("/f79.txt")), velmora_test::wait_ms());
        QList<int> positions;
        connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, [&](int v) { positions << v; });
        // The handler is called directly, twice in a row without running the event loop, so both
        // scrolls are pending together. This first answer carries no figures.
        p->mgr->_on_preview_ready(false, folder + QStringLiteral("/f40.txt"));
        p->mgr->_on_preview_ready(true, folder + QStringLiteral("/f79.txt"), 1, 1, 1);
        QVERIFY(positions.isEmpty()); // not at once
        // A table's row count is recorded on its element; an answer without one records none.
        QCOMPARE(p->listed(folder + QStringLiteral("/f79.txt"))->total_rows, std::optional<qint64>(1));
        QVERIFY(!p->listed(folder + QStringLiteral("/f40.txt"))->total_rows);
        // Two moves are required. If the second answer replaced the first one's key, the bar would
        // move for f79 alone.
        QTRY_VERIFY_WITH_TIMEOUT(positions.size() >= 2, velmora_test::wait_ms());
        // The first move leaves the top and the second goes further down, which matches f40
        // followed by f79.
        QVERIFY(positions.first() > 0 && positions.last() > positions.first());
        // The whole row has to lie within the viewport, not just its edge.
        const QRect last = view->visualRect(p->tree()->model()->find_by_key(folder + QStringLiteral("/f79.txt")));
        QVERIFY(view->viewport()->rect().contains(last));
        // The handler writes to the local list, which is destroyed before the page and its scroll
        // bar. The connection's context is the test object, which lives on, so it has to be cut
        // here.
        view->verticalScrollBar()->disconnect(this);
    }

    // A path typed over the box after another file's preview with "Top 2" is the item the
    // panel shows: its row highlighted (its folders opened on the way), its preview and count;
    // Load reads that file whole, never by the other file's count.
    void typed_path_is_the_item_the_panel_shows_data()
    {
        // rel is the file below the home, and trail is what is typed after it and must not become
        // part of the path.
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QString>("trail");
        QTest::newRow("listed") << "typed/three.csv" << "";
        // The checks compare with the path without the blank, so the page has to trim what was
        // typed.
        QTest::newRow("trailing space") << "typed/three.csv" << " ";
        QTest::newRow("folder not opened yet") << "closed/inner/three.csv" << "";
    }
    void typed_path_is_the_item_the_panel_shows()
    {
        QFETCH(QString, rel);
        QFETCH(QString, trail);
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        const QString ten = at(QStringLiteral("typed/ten.csv"));
        // Opens the folder so that its files get rows; test::click_tree_row() needs a listed row.
        QVERIFY(p->tree()->go_to_path(at(QStringLiteral("typed"))));
        QTRY_VERIFY_WITH_TIMEOUT(p->listed(ten), velmora_test::wait_ms());
        QVERIFY(test::click_tree_row(p->tree(), ten));
        QTRY_COMPARE(p->box(), ten);
        // Waits for the answer that belongs to ten.csv; the key check rules out an answer for the
        // folder.
        QTRY_VERIFY_WITH_TIMEOUT(!p->ready.isEmpty() && p->ready.last().key == ten, velmora_test::wait_ms());
        QCOMPARE(p->ready.last().total_rows.value_or(-1), 10);
        // Sets the limit of 2 rows that must not be carried over to the next file.
        p->w()->sampling_settings_widget->findChild<QLineEdit *>(QStringLiteral("read_rows_app_line_edit"))->setText("2");
        QCOMPARE(p->mgr->sampling_settings_widget_mgr->get_selected_sampling_settings()->sample_size_app.value_or(-1), 2);

        const QString path = at(rel);
        QVERIFY(test::type_over_box(p->w()->selected_key_widget, path + trail));
        // No OK is pressed yet: typing alone has to bring the preview of the new path.
        QTRY_VERIFY_WITH_TIMEOUT(p->ready.last().key == path, velmora_test::wait_ms());
        QVERIFY(p->ready.last().has_df);
        QCOMPARE(p->ready.last().total_rows.value_or(-1), 3);
        // The row is highlighted only after its folders have been loaded, one request per level,
        // hence the longer wait. In the "closed" case neither folder was open before.
        QTRY_COMPARE_WITH_TIMEOUT(test::highlighted_key(p->tree()), path, velmora_test::wait_ms());
        // The count goes onto the tree's element as well, and so do later reads of the row.
        QCOMPARE(p->listed(path)->total_rows, std::optional<qint64>(3));
        QCOMPARE(p->file_path(), path);

        test::click_ok(p->w()->action_buttons_widget);
        QCOMPARE(p->announced.size(), 1);
        const auto r = p->announced.last();
        QCOMPARE(std::static_pointer_cast<velmoracore::NodeFileConnConf>(r->conn_conf)->file_path, path);
        QCOMPARE(r->sampling_settings->total_rows, std::optional<std::int64_t>(3));
        // No limit at all and a limit of at least 3 both read the file whole. The 2 entered for
        // ten.csv would fail here.
        QVERIFY(r->sampling_settings->sample_size_app.value_or(3) >= 3);
        QCOMPARE(test::highlighted_key(p->tree()), path);
    }

    void default_path_data()
    {
        // A QVariant, so that "no default name" (an invalid variant) and an empty default name
        // remain two different cases.
        QTest::addColumn<QVariant>("default_name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("is_folder");
        QTest::addColumn<QString>("expected");
        const QVariant none;
        QTest::newRow("folder") << QVariant("export.csv") << "data/in" << true << "data/in/export.csv";
        // The name is joined with a single slash whether or not the folder's key ends in one.
        QTest::newRow("folder with slash") << QVariant("export.csv") << "data/in/" << true << "data/in/export.csv";
        // For a file the default name lends just its extension: "export.csv" turns "data/sales"
        // into "data/sales.csv".
        QTest::newRow("file without extension") << QVariant("export.csv") << "data/sales" << false << "data/sales.csv";
        QTest::newRow("file with it") << QVariant("export.csv") << "data/sales.csv" << false << "data/sales.csv";
        // The extension is compared without regard to case, and the spelling already there is
        // kept.
        QTest::newRow("file with it, upper case") << QVariant("export.csv") << "data/SALES.CSV" << false << "data/SALES.CSV";
        // A different extension is not replaced but added to, giving "sales.txt.csv".
        QTest::newRow("file with another") << QVariant("export.csv") << "data/sales.txt" << false << "data/sales.txt.csv";
        // Without a dot there is no extension to lend, so a file's path stays as it is; a folder
        // still gets the whole name appended.
        QTest::newRow("name without dot, file") << QVariant("export") << "data/sales" << false << "data/sales";
        QTest::newRow("name without dot, folder") << QVariant("export") << "data" << true << "data/export";
        // A leading dot starts a hidden file's name and not an extension, so ".profile" adds
        // nothing.
        QTest::newRow("name with its dot first") << QVariant(".profile") << "data/sales" << false << "data/sales";
        QTest::newRow("no default name, file") << none << "data/sales.csv" << false << "data/sales.csv";
        QTest::newRow("no default name, folder") << none << "data" << true << "data";
        QTest::newRow("empty default name") << QVariant("") << "data" << true << "data";
    }
    void default_path()
    {
        QFETCH(QVariant, default_name);
        QFETCH(QString, key);
        QFETCH(bool, is_folder);
        QFETCH(QString, expected);
        Explore2TaskArgs args;
        // An invalid variant leaves the argument at its own default.
        if (default_name.isValid())
            args.default_file_name = default_name.toString();
        auto p = page(Explore2Mode::SAVE, args);
        // Works on the key alone, so these relative keys need not exist on the worker and no
        // listing is awaited.
        QCOMPARE(p->mgr->_create_default_selected_path(*element(key, is_folder)), expected);
    }

    void ok_results_by_mode()
    {
        const QString csv = at(QStringLiteral("data/sales.csv"));
        // Load: the preview's figures in the pane for the key they count; a typed path wins
        // over the selected one and is read by its own figures, not the pane's.
        {
            auto p = page(Explore2Mode::LOAD);
            p->select(element(csv, false));
            // OK waits for the preview here: the pane's figures apply to the key they were counted
            // for, and before the answer there are none.
            QTRY_VERIFY_WITH_TIMEOUT(!p->ready.isEmpty(), velmora_test::wait_ms());
            p->ok();
            QCOMPARE(p->announced.size(), 1);
            const auto r = p->announced.first();
            // A copy of the page's configuration, taken when announced.
            QVERIFY(r->conn_conf != p->mgr->conn_conf && r->conn_conf->equals(*p->mgr->conn_conf));
            // The worker's own record goes along with the result, compared by pointer.
            QCOMPARE(r->node, worker->node());
            QVERIFY(r->eng_conf && r->sampling_settings);
            // The sampling choice is held both in the settings and in the announced configuration,
            // and the two have to agree.
            QCOMPARE(r->conn_conf->sampling_method, r->sampling_settings->sampling_technique);
            QCOMPARE(r->conn_conf->sample_size_app, r->sampling_settings->sample_size_app);

            // No such file was written. OK announces the path without requiring a preview of it.
            p->type(at(QStringLiteral("data/other.csv")));
            p->ok();
            // QCOMPARE without a wait: the announcement is made within the OK handler.
            QCOMPARE(p->announced.size(), 2);
            const auto typed = p->announced.last();
            QCOMPARE(p->file_path(), at(QStringLiteral("data/other.csv")));
            QCOMPARE(p->mgr->preview_conn_conf->file_path, at(QStringLiteral("data/other.csv")));
            QCOMPARE(std::static_pointer_cast<velmoracore::NodeFileConnConf>(typed->conn_conf)->file_path,
                     at(QStringLiteral("data/other.csv")));
            // The pane belongs to sales.csv, so nothing of it is taken over: the configuration's
            // method stays empty and the settings are those of a default SamplingSettings.
            QVERIFY(typed->conn_conf->sampling_method.isEmpty());
            QCOMPARE(typed->sampling_settings->sampling_technique, velmoracore::SamplingSettings().sampling_technique);
        }
        // Write: the default path the selection proposed.
        {
            auto p = page(Explore2Mode::SAVE, {.ok_button_text = QStringLiteral("Save"),
                                               .default_file_name = QStringLiteral("export.csv")});
            // Selecting a folder in SAVE mode fills the box with the folder plus the default name,
            // here "data/export.csv".
            p->select(element(at(QStringLiteral("data")), true, false));
            QCOMPARE(p->box(), at(QStringLiteral("data/export.csv")));
            p->ok();
            QCOMPARE(p->announced.size(), 1);
            // The page's path moves from the selected folder to the file in the box only with OK.
            QCOMPARE(p->file_path(), at(QStringLiteral("data/export.csv")));
        }
    }

    void empty_box_is_refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        // Blanks alone count as empty, so the text is trimmed before it is tested.
        QTest::newRow("blank") << "   ";
    }
    void empty_box_is_refused()
    {
        QFETCH(QString, text);
        auto p = page(Explore2Mode::SAVE);
        p->type(text);
        const int boxes = driver->count();
        p->ok();
        // The box may be recorded after ok() returns, so the count is polled.
        QTRY_COMPARE(driver->count(), boxes + 1);
        QCOMPARE(driver->last().text, QStringLiteral("Please select a file or folder"));
        QVERIFY(p->announced.isEmpty());
        // A refusal leaves the page's path unset as well as announcing nothing.
        QVERIFY(p->file_path().isEmpty());
    }

    void double_click_by_mode_data()
    {
        QTest::addColumn<Explore2Mode>("mode");
        QTest::addColumn<QString>("rel");
        // The two flags exclude each other. When both are false the double click merely selects
        // the file, as the last row shows.
        QTest::addColumn<bool>("reported");
        QTest::addColumn<bool>("to_notebook");
        QTest::newRow("load csv") << Explore2Mode::LOAD << "data/sales.csv" << true << false;
        QTest::newRow("load script") << Explore2Mode::LOAD << "work/run.py" << false << true;
        QTest::newRow("load notebook") << Explore2Mode::LOAD << "work/a.ipynb" << false << true;
        // The detour to the notebook belongs to LOAD; where a path is being chosen, a script is a
        // path like any other.
        QTest::newRow("select path script") << Explore2Mode::SELECT_PATH << "work/run.py" << true << false;
        QTest::newRow("write csv only selects") << Explore2Mode::SAVE << "data/sales.csv" << false << false;
    }
    void double_click_by_mode()
    {
        QFETCH(Explore2Mode, mode);
        QFETCH(QString, rel);
        QFETCH(bool, reported);
        QFETCH(bool, to_notebook);
        auto p = page(mode);
        // Needs no listing, since the element is made by hand and the handler goes by its key and
        // kind.
        p->double_click(element(at(rel), false));
        QCOMPARE(p->announced.size(), reported ? 1 : 0);
        QCOMPARE(notebook->size(), to_notebook ? 1 : 0);
        if (reported) {
            QCOMPARE(p->file_path(), at(rel));
            // Default sampling, whatever the pane shows.
            QCOMPARE(p->announced.first()->sampling_settings->sampling_technique, velmoracore::SamplingSettings().sampling_technique);
        } else if (to_notebook) {
            // With the notebook detour the page's own path is not touched.
            QVERIFY(p->file_path().isEmpty());
        } else {
            // Write mode: the file is selected, the choice waits for OK.
            QCOMPARE(p->box(), at(rel));
            QCOMPARE(p->file_path(), at(rel));
        }
        // A folder never reports.
        p->double_click(element(at(QStringLiteral("data")), true));
        // The count has to stay what the file left behind, so the folder adds nothing in any mode.
        QCOMPARE(p->announced.size(), reported ? 1 : 0);
    }

    // Every kind the readers read, in any letter case, loads from the worker as data: its row
    // clicked, then Load, announces it, nothing opens in Jupyter Lab, and the worker reads its
    // rows from the announced configuration.
    void loads_every_data_kind_in_any_letter_case_data()
    {
        QTest::addColumn<QString>("name");
        // One data row per file name, with the name doubling as the tag shown on failure. The two
        // Parquet names are added to the shared list of text kinds.
        for (const QString &name : velmoratest::MIXED_CASE_TEXT_KINDS + QStringList{"cols.pq", "COLS2.PQ"})
            QTest::newRow(qPrintable(name)) << name;
    }
    void loads_every_data_kind_in_any_letter_case()
    {
        QFETCH(QString, name);
        const QByteArray bytes = velmoratest::data_kind_bytes(name);
        // The bytes are made to suit the extension, and each kind holds the same small table: one
        // column "a" with two rows.
        write(QStringLiteral("kinds/") + name, bytes);
        const QString file = at(QStringLiteral("kinds/") + name);
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        // The folder has to be open before a row in it can be clicked.
        QVERIFY(p->tree()->go_to_path(at(QStringLiteral("kinds"))));
        QTRY_VERIFY_WITH_TIMEOUT(p->listed(file), velmora_test::wait_ms());
        QVERIFY(test::click_tree_row(p->tree(), file));
        QTRY_COMPARE(p->box(), file);
        test::click_ok(p->w()->action_buttons_widget);
        QCOMPARE(p->announced.size(), 1);
        // An extension in unusual case must not send the file down the notebook path.
        QCOMPARE(notebook->size(), 0);
        auto &api = velmoracore::api_manager_glbl();
        // A worker process separate from the page's own, so the load depends on nothing but the
        // announced configuration.
        auto [client, id, made] = api.create_worker(worker->node());
        QVERIFY(made.success);
        // The worker's processes are few: this one ends with the test.
        const auto end = qScopeGuard([&, id = id] { api.kill_worker(worker->node(), id); });
        velmoracore::LoadWSRequest req;
        // The result's configuration is turned into the form the worker takes, sampling fields
        // included.
        req.conn_conf = velmoracore::worker_dict_of(*p->announced.first()->conn_conf);
        const velmoracore::OPResult loaded = velmoracore::api_manager_glbl().get_op_result(client, req);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs.join('\n')));
        // Asks for all rows, so the count below is that of the file and not of a sample.
        velmoracore::GetDFRequest all;
        all.sampling_method = QStringLiteral("ALL");
        auto [df, got] = velmoracore::api_manager_glbl().get_df(client, all);
        QVERIFY(got.success && df);
        QCOMPARE(df->columns(), QStringList{QStringLiteral("a")});
        QCOMPARE(df->num_rows(), 2);
        // Compared as text, because the kinds may deliver the column with different number types.
        QCOMPARE(df->column("a").scalar(1).to_string(), QStringLiteral("2"));
    }

    // The worker's answer to a load or a preview of a key that is no regular file.
    velmoracore::OPResult load_on_worker(const QString &path)
    {
        auto &api = velmoracore::api_manager_glbl();
        auto [client, id, made] = api.create_worker(worker->node());
        // When no process could be made, that failure is returned in place of a load result, and
        // there is nothing to end.
        if (!made.success)
            return made;
        // Ends the process on every way out from here on. The id is copied by an init capture,
        // since a structured binding cannot portably be captured by reference in a lambda.
        const auto end = qScopeGuard([&, id = id] { api.kill_worker(worker->node(), id); });
        velmoracore::LoadWSRequest req;
        req.conn_conf = velmoracore::worker_dict_of(velmoracore::NodeFileConnConf(path));
        return api.get_op_result(client, req);
    }

    // Load of a folder says to choose a file, as Local Files does: a folder's row on the page,
    // and the worker itself for one the tree does not list (a typed path).
    void folder_load_says_choose_a_file()
    {
        // The same words are expected from the page and from the worker, so a user reads one
        // message whichever of them refuses.
        const QString words = QStringLiteral("Please select a file to load, not a folder");
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        // A real click on a listed row, so the page knows from its element that this is a folder
        // and can refuse before anything is sent.
        QVERIFY(test::click_tree_row(p->tree(), at(QStringLiteral("data"))));
        QTRY_COMPARE(p->box(), at(QStringLiteral("data")));
        const int boxes = driver->count();
        test::click_ok(p->w()->action_buttons_widget);
        QTRY_COMPARE(driver->count(), boxes + 1);
        QCOMPARE(driver->last().text, words);
        QVERIFY(p->announced.isEmpty());
        QCOMPARE(notebook->size(), 0);
        // This folder has no row in the page's tree, and the request goes past the page
        // altogether; the worker has to find out for itself that it is a folder.
        const velmoracore::OPResult r = load_on_worker(at(QStringLiteral("closed/inner")));
        QVERIFY(!r.success);
        QVERIFY2(r.msgs.join('\n').contains(words), qPrintable(r.msgs.join('\n')));
    }

    // A named pipe is no data: the worker's preview and load refuse it with its reason (its
    // read would wait for ever), and nothing opens in Jupyter Lab; /dev/null is outside the
    // worker's home.
    void non_regular_file_is_refused_with_its_reason_data()
    {
        // A relative path names a pipe that the test creates under the home; an absolute one is
        // used as it stands.
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("reason");
        QTest::newRow("named pipe") << "pipes/feed.csv"
                                    << "is a named pipe (FIFO), not a regular file: only regular files are read";
        // A shorter text than above is enough, since the reasons are matched with contains().
        QTest::newRow("named pipe, no kind") << "pipes/feed" << "is a named pipe (FIFO), not a regular file";
        QTest::newRow("/dev/null") << "/dev/null" << "is outside the Cloud Worker's home folder";
    }
    void non_regular_file_is_refused_with_its_reason()
    {
        QFETCH(QString, which);
        QFETCH(QString, reason);
        QString path = which;
        // Just the relative cases enter here, so nothing is removed or created at an absolute
        // path.
        if (!which.startsWith(QLatin1Char('/'))) {
            path = at(which);
            QDir().mkpath(QFileInfo(path).path());
            // mkfifo() fails if the name already exists, for instance from an earlier row or run.
            QFile::remove(path);
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        // In LOAD mode the path box stays hidden until something is selected, so a folder is
        // clicked first to make it available for typing.
        QVERIFY(test::click_tree_row(p->tree(), at(QStringLiteral("data"))));
        QTRY_COMPARE(p->box(), at(QStringLiteral("data")));
        QVERIFY(test::type_over_box(p->w()->selected_key_widget, path));
        // Return goes to whichever widget has the focus after the typing.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // The preview pane says why, before any Load.
        QTRY_VERIFY_WITH_TIMEOUT(p->w()->preview_widget->findChild<QPlainTextEdit *>() &&
                                     p->w()->preview_widget->findChild<QPlainTextEdit *>()->isVisible() &&
                                     p->w()->preview_widget->findChild<QPlainTextEdit *>()->toPlainText().contains(reason),
                                 velmora_test::wait_ms());
        // Neither the known pipe nor the one without an extension may be handed to the notebook by
        // Load.
        test::click_ok(p->w()->action_buttons_widget);
        QCOMPARE(notebook->size(), 0);
        auto &api = velmoracore::api_manager_glbl();
        auto [client, id, made] = api.create_worker(worker->node());
        QVERIFY(made.success);
        const auto end = qScopeGuard([&, id = id] { api.kill_worker(worker->node(), id); });
        velmoracore::PreviewRequest preview;
        preview.conn_conf = velmoracore::worker_dict_of(velmoracore::NodeFileConnConf(path));
        preview.preview_rows = 10;
        // Bounded by a timeout: opening a pipe for reading blocks until a writer appears, so a
        // worker that tried would never answer.
        const auto shown = api.get_response(client, preview, velmora_test::wait_ms());
        // No answer in time gives a null response, which fails here before it is dereferenced.
        QVERIFY(shown && !shown->op_result.success);
        QVERIFY2(shown->op_result.msgs.join('\n').contains(reason), qPrintable(shown->op_result.msgs.join('\n')));
        // Load is asked in a process of its own, independent of the one used for the preview
        // above.
        const velmoracore::OPResult r = load_on_worker(path);
        QVERIFY(!r.success);
        QVERIFY2(r.msgs.join('\n').contains(reason), qPrintable(r.msgs.join('\n')));
    }

    void notebook_test_data()
    {
        // These paths are judged by their text alone; none of them is created.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expected");
        // Anything with an extension that the readers do not take goes to the notebook, plain text
        // included.
        QTest::newRow("notebook") << "/w/a.ipynb" << true;
        QTest::newRow("script") << "/w/run.py" << true;
        QTest::newRow("text") << "/w/a.txt" << true;
        QTest::newRow("csv") << "/w/a.csv" << false;
        QTest::newRow("CSV") << "/w/a.CSV" << false;
        QTest::newRow("xlsx") << "/w/a.xlsx" << false;
        QTest::newRow("parquet") << "/w/a.parquet" << false;
        // Every other kind the readers take is loaded as data.
        for (const char *data : {"/w/a.json", "/w/a.jsonl", "/w/a.ndjson", "/w/a.tsv", "/w/a.pq", "/w/A.JSON", "/w/A.JSONL",
                                 "/w/a.NDJson", "/w/a.Tsv", "/w/A.PQ"})
            QTest::newRow(data) << QString::fromLatin1(data) << false;
        // The ending is matched even without its dot, and in any case.
        QTest::newRow("Parquet without dot") << "/w/aPARQUET" << false;
        // Not a kind the readers take, yet kept away from the notebook too.
        QTest::newRow("worksheet") << "/w/a.vmr" << false;
        // The trailing slash marks a folder, whatever dot its name contains.
        QTest::newRow("folder") << "/w/d.x/" << false;
        QTest::newRow("no extension") << "/w/Makefile" << false;
        // A leading dot does not start an extension, so this counts as a name without one.
        QTest::newRow("dot first") << "/w/.bashrc" << false;
        QTest::newRow("empty") << "" << false;
    }
    void notebook_test()
    {
        QFETCH(QString, path);
        QFETCH(bool, expected);
        QCOMPARE(Exp2WnFileConnMgr::_can_be_opened_with_notebook(path), expected);
        // No path at all is answered with false, so callers need not test for it first.
        QVERIFY(!Exp2WnFileConnMgr::_can_be_opened_with_notebook(std::nullopt));
    }

    void notebook_request_and_refusal()
    {
        auto p = page(Explore2Mode::LOAD);
        // The blank and the "#" are there for the encoding check below. The file does not exist,
        // and the request is made without looking.
        p->type(at(QStringLiteral("work/my notes #1.py")));
        p->ok();
        QCOMPARE(notebook->size(), 1);
        const auto args = notebook->first();
        QCOMPARE(args.at(0).toString(), QStringLiteral("jupyter_lab"));
        QCOMPARE(args.at(1).value<velmoracore::CloudNodePtr>(), worker->node());
        QCOMPARE(args.at(2).toString(), worker->node()->name + QStringLiteral(" notebook"));
        // The part after the home is appended to "/doc/tree/" and percent encoded with its slashes
        // kept: the blank becomes %20 and "#" becomes %23. Left plain, "#" would start the URL's
        // fragment and cut the name off.
        QCOMPARE(args.at(3).toString(), QStringLiteral("/doc/tree/work/my%20notes%20%231.py"));
        QCOMPARE(args.at(4).toString(), QStringLiteral("jupyter notebook on ") + worker->node()->name);
        QCOMPARE(args.at(5).toInt(), 0);
        // The detour takes the place of a load, so no result is announced.
        QVERIFY(p->announced.isEmpty());

        // Outside the home, or climbing out of it: nothing is sent.
        for (const QString &path : {QStringLiteral("/etc/a.py"), at(QStringLiteral("work/../../a.py"))}) {
            // Emptied for each path, so that the first entry afterwards is this path's own
            // message.
            status.clear();
            win->statusbar->clearMessage();
            p->type(path);
            p->ok();
            // Still the one request from above. The second path begins with the home as text but
            // leads to its parent folder (work, up to the home, up once more), so it has to be
            // resolved before it is compared.
            QCOMPARE(notebook->size(), 1);
            QVERIFY(p->announced.isEmpty());
            // value(0) gives an empty string when there was no message, so the comparison fails
            // without an out of range access.
            QCOMPARE(status.value(0), QStringLiteral("This path cannot be opened in Jupyter Lab."));
        }
    }

    void run_script_checks_data()
    {
        // Judged by name: initTestCase() writes no run.command, and that row still gets as far as
        // the question.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("refusal"); // empty: the question opens
        const QString wrong = QStringLiteral("You must select a script file ( .sh | .py | .command ) to run");
        QTest::newRow(".py") << "work/run.py" << "";
        QTest::newRow(".sh") << "work/run.sh" << "";
        QTest::newRow(".command") << "work/run.command" << "";
        // Unlike the data kinds, script extensions are matched in lower case only.
        QTest::newRow(".SH") << "work/RUN.SH" << wrong;
        // A bare extension is no script name.
        QTest::newRow(".sh alone") << "work/.sh" << wrong;
        QTest::newRow("folder") << "work/" << wrong;
        // With nothing in the box the key falls back to the worker's home, a folder, so it gets
        // the same refusal.
        QTest::newRow("empty box: the home") << "" << wrong;
    }
    void run_script_checks()
    {
        QFETCH(QString, key);
        QFETCH(QString, refusal);
        auto p = page(Explore2Mode::LOAD);
        // The empty key must leave the box empty and not become the home followed by a slash.
        p->type(key.isEmpty() ? QString() : at(key));
        const int boxes = driver->count();
        const int dialogs = int(driver->dialog_records().size());
        // Queued before the call, because the question is modal and on_run_script() does not
        // return until it has been answered.
        if (refusal.isEmpty())
            driver->push_dialog(DialogAction::item(QStringLiteral("No"), false)); // cancelled: nothing runs
        p->mgr->on_run_script();
        if (refusal.isEmpty()) {
            // Exactly one question and no message box, so cancelling adds nothing further.
            QCOMPARE(driver->dialog_records().size(), dialogs + 1);
            const auto d = driver->dialog_records().last();
            QCOMPARE(d.title, QStringLiteral("Run Script Dialog"));
            QCOMPARE(d.label_text, QStringLiteral("Run As Sudo?"));
            QCOMPARE(d.items, (QStringList{QStringLiteral("No"), QStringLiteral("Yes")}));
            QCOMPARE(driver->count(), boxes);
        } else {
            QCOMPARE(driver->count(), boxes + 1);
            QCOMPARE(driver->last().text, refusal);
            // A refused key must not get as far as the question.
            QCOMPARE(driver->dialog_records().size(), dialogs);
        }
    }

    void run_script_on_the_worker_data()
    {
        // answer is the item picked in the "Run As Sudo?" question; title and details describe the
        // box that reports the outcome.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("details");
        // The details give error output first and then standard output, here empty and the echoed
        // line.
        QTest::newRow("No: ordinary user") << "No" << "Script completed" << "std err: \n\nstd out: ran as user\n";
        // When the worker refuses, both streams read "None" and the reason follows as the cause.
        QTest::newRow("Yes: refused by the local worker")
            << "Yes" << "Script completed with errors"
            << "std err: None\n\nstd out: None\n\nCause: Scripts are not run as the superuser on this Cloud Worker. "
               "Run the script without \"Run As Sudo?\".";
    }
    void run_script_on_the_worker()
    {
        QFETCH(QString, answer);
        QFETCH(QString, title);
        QFETCH(QString, details);
        write(QStringLiteral("work/run.sh"), "echo ran as user\n");
        auto p = page(Explore2Mode::LOAD);
        p->type(at(QStringLiteral("work/run.sh")));
        // Boxes from earlier tests stay in the driver's records, so this is the index at which
        // those of this run begin.
        const int boxes = driver->count();
        driver->push_dialog(DialogAction::item(answer));
        p->mgr->on_run_script();
        // "Starting running script", then the outcome. An outcome that comes before the driver
        // saw the notice closes it unseen: the outcome's box is what is waited for.
        const auto outcome_at = [&] {
            // Finds the first box since the baseline that is not the start notice, or -1 while
            // there is none.
            const auto &r = driver->records();
            for (int i = boxes; i < r.size(); ++i)
                if (r[i].text != QStringLiteral("Starting running script"))
                    return i;
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(outcome_at() >= 0, velmora_test::wait_ms());
        const auto &r = driver->records();
        const int at = outcome_at();
        // The outcome has to be the last box, with nothing shown after it.
        QCOMPARE(at, r.size() - 1);
        // Two sequences are valid: the outcome alone at the baseline index, or the notice there
        // and the outcome right after it.
        QVERIFY(at == boxes || (at == boxes + 1 && r[boxes].text == QStringLiteral("Starting running script")));
        QCOMPARE(r[at].title, title);
        QCOMPARE(r[at].detailed_text, details);
    }

    void new_folder_and_delete_through_the_tree()
    {
        auto p = page(Explore2Mode::LOAD);
        QVERIFY(p->wait_listed());
        // Nothing selected: under the tree's root, the worker's home.
        driver->push_dialog(DialogAction::text(QStringLiteral("made_here")));
        // The name dialog is answered by the entry queued above, so that has to be pushed first.
        p->mgr->on_new_folder();
        // The fixture's worker shares this machine's disk, so its work can be checked there
        // directly. The folder comes first and its row in the tree later, hence the two waits.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(at(QStringLiteral("made_here"))).isDir(), velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(p->listed(at(QStringLiteral("made_here"))), velmora_test::wait_ms());

        const QModelIndex idx = p->tree()->model()->find_by_key(at(QStringLiteral("made_here")));
        auto *view = p->tree()->findChild<QTreeView *>();
        QVERIFY(view);
        // The delete request acts on the tree's current row, so emitting the selection signal as
        // Page::select() does would not be enough.
        view->setCurrentIndex(idx);
        QCOMPARE(p->tree()->selected_element()->key, at(QStringLiteral("made_here")));
        const int boxes = driver->count();
        // Queued before the request, since the confirmation is modal.
        driver->push(ModalAction::press(QMessageBox::Yes));
        p->mgr->on_nav_tree_item_delete_request();
        QCOMPARE(driver->count(), boxes + 1);
        QCOMPARE(driver->last().title, QStringLiteral("Confirm delete"));
        // The confirmation is over when the call returns, but the worker removes the folder
        // afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(at(QStringLiteral("made_here"))), velmora_test::wait_ms());
    }

    void refresh_and_cancel()
    {
        auto p = page(Explore2Mode::LOAD);
        // A selection first, so that the box and the buttons are on screen and the refresh has
        // something to hide.
        p->select(element(at(QStringLiteral("data/sales.csv")), false));
        QVERIFY(p->visible(p->w()->selected_key_widget));
        p->mgr->refresh();
        QVERIFY(!p->visible(p->w()->selected_key_widget) && !p->visible(p->w()->action_buttons_widget));
        QVERIFY(!p->visible(p->w()->preview_widget) && !p->visible(p->w()->sampling_settings_widget));

        auto s = page(Explore2Mode::SAVE);
        // In SAVE mode the typed target belongs to the user and survives a refresh, whereas LOAD
        // mode goes back to its state before any selection.
        s->type(QStringLiteral("kept"));
        s->mgr->refresh();
        QCOMPARE(s->box(), QStringLiteral("kept"));
        QVERIFY(s->visible(s->w()->selected_key_widget) && s->visible(s->w()->action_buttons_widget));

        Q_EMIT s->w()->action_buttons_widget->events->on_cancel();
        QCOMPARE(s->cancels, 1);
        // Torn down: tree, buttons and previews reach it no more.
        s->mgr->_un_register_events();
        // The first Cancel was counted, so a second count would show that a handler is still
        // connected.
        Q_EMIT s->w()->action_buttons_widget->events->on_cancel();
        // The box holds "kept", a path that OK would announce if it still reached the page.
        s->ok();
        // A selection that got through would overwrite the box with this path, which the last
        // check would notice.
        s->select(element(at(QStringLiteral("data/sales.csv")), false));
        QCOMPARE(s->cancels, 1);
        QVERIFY(s->announced.isEmpty());
        QCOMPARE(s->box(), QStringLiteral("kept"));
    }
};

// Supplies main() with a QApplication for the widgets; the moc include below belongs to the
// Q_OBJECT class defined in this .cpp file.
QTEST_MAIN(TstWorkerFilePage)
#include "tst_worker_file_page.moc"
