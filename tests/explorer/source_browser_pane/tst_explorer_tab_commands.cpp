// The explorer tab's right-click menus, Cloud Worker commands, file commands and transfers,
// over the real tab manager and the real local Cloud Worker (velmora-worker on loopback).
#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/pane_hub/tab_creators.h"
#include "app/pane_hub/tab_manager.h"
#include "app/pane_hub/test_kinds.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "app/tab/tab_action.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/fleet_jobs/start_node_thread.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/file_transfer_def.h"
#include "core/cloud/api/defined_connection_provider.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_secrets.h"
#include "core/os/process_launcher.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_pane/exp2_tab.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QSignalSpy>
#include <QTreeView>
#include <QtTest>
#include <QToolBar>

using namespace velmora;
using velmoracore::CloudNodePtr;
using velmoracore::CloudRegionPtr;
using velmoracore::VMRConn;

namespace {

// A file-like page of a chosen kind whose selected-key box the test fills.
class FilePage : public Exp2ObjectStorageConnMgr {
public:
    // In the initialiser the name outside the parentheses is the member and the one inside is the
    // parameter, so the argument is moved into the field although both are called default_key.
    FilePage(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr task, QWidget *holder, QString default_key)
        : Exp2ObjectStorageConnMgr(std::move(conn), std::move(task), holder), default_key(std::move(default_key))
    {
    }
    // The box is a child of conn_widget, so Qt deletes it together with the page's widget. Until
    // this has run box is null, and select and get_selected_key both dereference it, so they may
    // be called only afterwards.
    void create_conn_widget() override
    {
        conn_widget = new QWidget(conn_holder_widget.data());
        box = new Exp2SelectedKeyWidget(conn_widget.data());
    }
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override {}
    // Typed text wins and an empty box falls back to default_key. The result holds a value in both
    // cases: with an empty box and no default it is an engaged optional around an empty string,
    // not nullopt. With default "/home" and an empty box it is "/home"; after select("/x") it is
    // "/x".
    std::optional<QString> get_selected_key() override
    {
        const QString key = box->ui->selected_key_line_edit->text();
        return key.isEmpty() ? std::optional<QString>(default_key) : key;
    }
    void on_new_folder() override {}
    void on_nav_tree_item_delete_request() override {}
    // Writes the text that the next command reads back through get_selected_key. Passing an empty
    // string returns the page to "nothing selected", which brings default_key into play again.
    void select(const QString &key) { box->ui->selected_key_line_edit->setText(key); }

    // What the page reports while nothing is selected. The tests pass the home folder for local
    // pages, the worker's home path or a fixed folder for worker pages, and nothing for S3 pages.
    QString default_key;
    // Borrowed: the widget tree owns it, as it is created with conn_widget as its parent.
    Exp2SelectedKeyWidget *box = nullptr;
};

// A page with no file commands at all (a relational database, the models).
class PlainPage : public Exp2ConnMgr {
public:
    PlainPage(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr task, QWidget *holder)
        : Exp2ConnMgr(std::move(conn), std::move(task), holder)
    {
    }
    // An empty widget is enough, because the container only needs something to put on display. It
    // is parented to the holder, which therefore owns it.
    void create_conn_widget() override { conn_widget = new QWidget(conn_holder_widget.data()); }
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override {}
};

// A relational page whose kind can install a database driver.
class DriverPage : public PlainPage {
public:
    using PlainPage::PlainPage;
    // The single difference from PlainPage. Both are shown over the same kind of configuration in
    // the visibility test, so the Install Driver command can be traced to this answer and not to
    // the connection's kind.
    bool can_install_driver() const override { return true; }
};

// The worker files page with its script command recorded.
class RecordingWnPage : public Exp2WnFileConnMgr {
public:
    using Exp2WnFileConnMgr::Exp2WnFileConnMgr;
    // Counts the call in place of running a script, so a test can tell that the command reached
    // this page, and how often.
    void on_run_script() override { ++runs; }
    int runs = 0;
};

// A page that asks something as it is displayed, as the S3 page asks to start a worker.
class AskingPage : public PlainPage {
public:
    using PlainPage::PlainPage;
    // The box opens inside the display call itself. Whatever state the toolbar has at that moment
    // is what a user would face while reading the question, and BoxShowWatch samples exactly that.
    void on_display() override
    {
        MsgBox box(conn_widget.data());
        box.information(QStringLiteral("Starting your Cloud Worker."));
    }
};

// Runs a check the moment a message box shows, before anything answers it.
class BoxShowWatch : public QObject {
public:
    // Installed on the application object, the filter sees the events of every widget in the GUI
    // thread, so the box need not be known beforehand. The destructor takes it off again, which
    // limits the watch to the scope of the variable.
    explicit BoxShowWatch(std::function<void(QMessageBox *)> fn) : m_fn(std::move(fn)) { qApp->installEventFilter(this); }
    ~BoxShowWatch() override { qApp->removeEventFilter(this); }
    // A filter on the application runs before the box handles its own Show event, so the callback
    // sees the state from before any answer. Returning false lets the event go on to the box;
    // returning true would swallow it.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            if (auto *box = qobject_cast<QMessageBox *>(watched))
                m_fn(box);
        return false;
    }

private:
    // Called synchronously from the event filter, so anything the callback captures by reference
    // has to outlive the watch.
    std::function<void(QMessageBox *)> m_fn;
};

// The one id becomes uuid, instance id and name alike, so worker_element(region, id) leads to this
// record once plant has stored it. Each call makes a new object: two records with the same id are
// the same worker to a lookup by id, but different pointers.
velmoracore::CloudNodePtr record(const QString &id, const CloudRegionPtr &region, velmoracore::NodeState state, bool ready)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->uuid = id;
    n->instance_id = id;
    n->name = id;
    n->region = region;
    n->state = state;
    n->ready = ready;
    return n;
}

// The element carries an instance id and no worker record. The tab has to look the worker up when
// a command runs, so an id that was not planted, such as "gone", plays a worker that has
// disappeared since the tree was drawn.
ExploreConnTreeElement::Ptr worker_element(const CloudRegionPtr &region, const QString &instance_id)
{
    return std::make_shared<ExploreConnTreeElement>(QStringLiteral("w ") + instance_id, region,
                                                    ExploreConnTreeElementType::WORKER_CONNECTION,
                                                    QStringLiteral("wn-files-") + instance_id, instance_id);
}

} // namespace

// The slots share one window, one tab manager, one explorer tab and one running worker, and Qt
// Test runs them in the order they are declared. State carries over: lifecycle_tasks has to be
// empty until the last slot, and the copy source set in one slot is still there in the next. A new
// slot should therefore remove the pages it registers, call plant({}) after planting records, and
// stand before the slot that restarts the worker.
class TstExplorerTabCommands : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    // Answers the modal boxes and keeps a record of each, read through count() and last(). A
    // dialog that needs a particular answer gets it through push_dialog before the command that
    // opens it.
    std::unique_ptr<velmora::test::ModalBoxDriver> boxes;
    // Owns the explorer tab. The window's pane_hub points here as well, so that pointer is cleared
    // before this is reset.
    std::unique_ptr<TabManager> tm;
    // Borrowed from tm, valid from initTestCase until tm is reset in cleanupTestCase.
    Exp2Tab *tab = nullptr;
    CloudAppManager *fleet = nullptr;
    // Puts records beside the local worker in their regions' live lists; none: the local
    // worker alone again.
    void plant(const QList<CloudNodePtr> &records)
    {
        // The real worker is put first in the container's list whatever the caller passes, so
        // planting records does not take it out of the live list.
        auto &cm = velmoracore::cloud_manager_glbl();
        QList<CloudNodePtr> local{worker};
        // Regions are compared by pointer, so a record meant to sit beside the local worker must
        // carry the container object itself. A record of another region is stored as that region's
        // whole list. For example, one container record and one "kube" record give the container a
        // list of two and kube a list of one.
        for (const auto &r : records)
            if (r->region == container)
                local.append(r);
            else
                cm.store_node_list(r->region, {r});
        // Runs even when no record belongs to the container, and that is what makes plant({}) a
        // reset. Lists stored for other regions keep their last content, since an empty argument
        // does not name them.
        cm.store_node_list(container, local);
    }
    // The region that holds the local worker, taken from the cloud manager once the worker has
    // started.
    CloudRegionPtr container;
    CloudNodePtr worker; // the real local worker's record
    // Requests that reached the file-transfer creator. An entry here shows that the signal was not
    // only sent but answered by the tab manager with a tab.
    QList<velmoracore::FileTransferDefPtr> transfer_tabs;
    // Filled by the observer set in initTestCase and not cleared between slots, so the last slot
    // can expect exactly {1} after Start and {1, 2} after Reboot.
    QList<int> lifecycle_tasks; // StartNodeThread: 1 start, 2 reboot
    // Counts every observed fleet task that is not a StartNodeThread. Zero after a refused or
    // declined command shows that nothing was started behind the box.
    int other_tasks = 0;
    // Gives pages the ids page-1, page-2 and so on, so that two pages made by show_page do not
    // share a uuid with the coordinator.
    int page_seq = 0;

    // A linear search by internal name that returns a borrowed pointer, or null for an unknown
    // name. menu and shown use the result directly, so they may be given only names the tab
    // defines.
    TabAction *action(const QString &name) const
    {
        for (const auto &a : tab->tab_action_list)
            if (a->name == name)
                return a.get();
        return nullptr;
    }
    QMenu *menu(const char *name) const { return action(QString::fromLatin1(name))->popup_menu; }
    // Matches the name property stored on the menu entry instead of its visible text, so rewording
    // an entry does not affect the tests. Returns null when the popup has no such entry.
    QAction *entry(const char *popup, const char *name) const
    {
        for (QAction *a : menu(popup)->actions())
            if (a->property(TabAction::NAME_PROPERTY).toString() == QLatin1String(name))
                return a;
        return nullptr;
    }
    // Covers the three tree menus; the New Conn drop-down is hidden by the slot that opens it.
    // Hiding a tree menu also makes the tab select the displayed page in the tree again, so a call
    // can change the tree's selection.
    void close_menus()
    {
        for (const char *m : {"region_popup", "conn_popup", "worker_conn_popup"})
            menu(m)->hide();
    }
    Exp2WidgetMgr &hub() const { return *tab->source_browser_hub_mgr; }

    // A page registered with the coordinator and put on display.
    template <class Page, class... Extra>
    std::shared_ptr<Page> show_page(velmoracore::ConnConfPtr conf, const CloudRegionPtr &region, const CloudNodePtr &node,
                                    Extra &&...extra)
    {
        // The connection exists only in memory and is not saved with a provider. Name and uuid are
        // equal, and the kind of the page comes solely from the configuration passed in, which may
        // be null for a page without one.
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("page-%1").arg(++page_seq);
        conn->name = conn->uuid;
        conn->region = region;
        conn->conn_conf = std::move(conf);
        auto page = Exp2ConnMgr::make<Page>(conn, tab->explore2_task, tab->source_browser_hub->ui->conn_container,
                                            std::forward<Extra>(extra)...);
        // Set before the page is registered and displayed, so anything that reacts to the page
        // becoming current already finds its worker. It is null for pages that have none.
        page->node = node;
        // The order matters: the coordinator learns of the page, its widget joins the container,
        // and only then is it made current, since a widget has to be in the container before it
        // can be the one on display. Slots that build their own page class repeat these three
        // steps.
        hub()._update_conn_mgr_list(page);
        tab->source_browser_hub->add_widget(page->conn_widget.data());
        hub()._change_current_conn_mgr(page);
        return page;
    }
    // The kind only selects the configuration object. Any kind other than LOCAL_FILE and NODE_FILE
    // gets an S3 configuration, so a new kind needs its own branch here before it can be tested.
    std::shared_ptr<FilePage> file_page(VMRConn kind, const CloudRegionPtr &region, const CloudNodePtr &node,
                                        const QString &default_key = QString())
    {
        velmoracore::ConnConfPtr conf;
        if (kind == VMRConn::LOCAL_FILE)
            conf = std::make_shared<velmoracore::LocalFileConnConf>();
        else if (kind == VMRConn::NODE_FILE)
            conf = std::make_shared<velmoracore::NodeFileConnConf>();
        else
            conf = std::make_shared<velmoracore::S3ConnConf>();
        return show_page<FilePage>(conf, region, node, default_key);
    }
    // Compares by pointer, so another page opened later for the same worker does not count as this
    // one.
    bool registered(const Exp2ConnMgrPtr &page)
    {
        return hub().get_conn_mgr_list().contains(page);
    }
    // The text of the latest recorded box, however old it is. Where the same text can come twice
    // in a row, the tests compare boxes->count() as well to prove that a new box appeared.
    QString last_box() const { return boxes->last().text; }
    // Offered on the toolbar: there (always, in its place) and usable.
    bool shown(const char *name) const
    {
        const QAction *a = action(QString::fromLatin1(name))->toolbar_action;
        return a->isVisible() && a->isEnabled();
    }
    // Where each of the tab's toolbar commands sits on the window.
    QList<QRect> toolbar_places() const
    {
        // Lets pending layout work finish first; geometry read straight after a change could still
        // be the old one.
        QCoreApplication::processEvents();
        QList<QRect> out;
        // Without a toolbar the list is empty. The caller checks that its list is not empty, so
        // two empty results cannot pass as "nothing moved".
        QToolBar *bar = tab->toolbar();
        if (!bar)
            return out;
        // The bar has a widget only for actions that are on it, so others are skipped. Positions
        // are mapped to the window and not to the bar, which means a shift of the whole toolbar
        // shows up too.
        for (const auto &a : tab->tab_action_list)
            if (a->toolbar_action)
                if (QWidget *w = bar->widgetForAction(a->toolbar_action))
                    out << QRect(w->mapTo(w->window(), QPoint()), w->size());
        return out;
    }
    // The local files page is on display, marked in the tree, with its own commands.
    void check_local_files_page_shown() const
    {
        // The cast asks for the real local files page class, so a FilePage with a local
        // configuration is not enough. A failing check here leaves only this helper; the calling
        // slot continues, but Qt Test still records the failure.
        const auto now = hub().get_current_conn_mgr();
        QVERIFY(std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(now));
        // The coordinator's current page and the widget the container shows are separate pieces of
        // state, so agreement between them is checked and not assumed.
        QCOMPARE(tab->source_browser_hub->ui->conn_container->currentWidget(), now->conn_widget.data());
        auto *view = tab->source_browser_hub->conn_tree_widget->conn_tree_view;
        const auto *model = dynamic_cast<ExploreConnTreeModel *>(view->model());
        QVERIFY(model);
        // The tree is looked up by the page's uuid, which ties the marked row to this page and not
        // merely to some row.
        QVERIFY(view->selectionModel()->isSelected(model->find_by_uuid(now->uuid)));
        for (const char *name : {"upload", "download", "run_script", "install_driver", "edit_connection", "delete_connection"})
            QVERIFY2(!shown(name), name);
        for (const char *name : {"copy", "paste", "new_folder", "delete"})
            QVERIFY2(shown(name), name);
    }
    // How an error box shows an error that is not the user's.
    static QString not_a_user_error(const QString &msg) { return QStringLiteral("An error occurred:\n\n") + msg; }

private Q_SLOTS:
    // The order of the set-up matters: settings come before the objects that read them, the worker
    // before the explorer that lists it, and the creators before the first tab is opened.
    void initTestCase()
    {
        win = std::make_unique<velmora::test::MainWinFixture>();
        // The window has to be visible for the later checks on popup visibility and on where the
        // toolbar buttons sit.
        win->show();
        boxes = std::make_unique<velmora::test::ModalBoxDriver>();
        // Read when the manager is constructed, so it must be cleared before create_singleton
        // below.
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        // Returns an error text, and an empty one means the worker is running. The text doubles as
        // the failure message, so a worker that did not start explains itself.
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        auto &cm = velmoracore::cloud_manager_glbl();
        // Region and worker are taken only after the start succeeded, and the same two objects are
        // used in all slots. Many comparisons are by pointer, so they must not be replaced by
        // equal copies.
        container = cm.local_region();
        worker = cm.local_node();
        QVERIFY(worker->ready);

        fleet = &CloudAppManagerFactory::create_singleton();
        // Sees each task the manager starts and sorts it by type: a StartNodeThread is a start or
        // a reboot depending on its flag, anything else only raises the counter. It captures this,
        // so cleanupTestCase removes it first.
        fleet->task_started_observer = [this](VMRThread *t) {
            if (const auto *start = dynamic_cast<StartNodeThread *>(t))
                lifecycle_tasks << (start->reboot ? 2 : 1);
            else
                ++other_tasks;
        };
        tm = std::make_unique<TabManager>();
        // Commands given to the window go through this pointer to the tab manager under test. The
        // window does not own it.
        win->pane_hub = tm.get();
        // The explorer tab is the real one, made by the application's own creator. The kinds it
        // opens in turn get plain test tabs, so no transfer or service page has to work for these
        // tests.
        tm->creators.explore2 = default_tab_creators().explore2;
        tm->creators.file_transfer = [this](const FileTransferArgs &a) -> TabPtr {
            transfer_tabs << a.file_transfer_def;
            return make_tab<velmora::test::TestOther>(velmora::test::KindKnobs{}, TabKind::FILE_TRANSFER, a.tab_id, a.tab_name);
        };
        // Needed because the notebook and MLflow commands lead to an external service tab.
        tm->creators.ext_svc = [](const ExtSvcArgs &a) -> TabPtr {
            return make_tab<velmora::test::TestOther>(velmora::test::KindKnobs{}, TabKind::EXT_SVC, a.tab_id, a.tab_name);
        };
        // Opens the explorer through the same call the window uses, after the creators are in
        // place.
        tm->on_explore2();
        tab = dynamic_cast<Exp2Tab *>(tm->single_explore2_tab.get());
        QVERIFY(tab);
        // A new tab has neither a copied item nor a clicked row. The paste-before-copy check
        // further down relies on no slot before it having copied anything.
        QVERIFY(!tab->copy_source);
        QVERIFY(!tab->_right_clicked_element);
    }
    void cleanupTestCase()
    {
        // Takes the observer off before anything is torn down, as it writes into this object's
        // lists.
        fleet->task_started_observer = nullptr;
        // A start or reboot may still be running in its own thread. Waiting for the count to reach
        // 0 keeps it from finishing against a tab manager or worker that is already gone.
        QTRY_COMPARE_WITH_TIMEOUT(fleet->lifecycle_tasks_running(), 0, velmora_test::wait_ms());
        // Cleared before the reset on the next line, so the window is not left pointing at a
        // destroyed tab manager.
        win->pane_hub = nullptr;
        tm.reset();
        velmoracore::ProcessLauncher::set_handler(nullptr);
        // The worker goes last, after the tabs that use it.
        velmoracore::cloud_manager_glbl().stop_local_worker();
    }
    // Runs before each test function and before each data row, so a menu or status message left by
    // a failed check does not leak into the next one.
    void init()
    {
        close_menus();
        win->statusbar->clearMessage();
    }

    void right_click_chooses_the_menu()
    {
        const auto local = velmoracore::CloudRegions::get_local_region();
        const QPoint at(100, 10);
        // The menus open relative to the mouse pointer, so it is pinned to a known place. From
        // (100, 10) the tree menus are expected at (110, 20) and the New Conn drop-down at (110,
        // 30).
        QCursor::setPos(at);

        auto region = ExploreConnTreeElement::create_region_element(container);
        // Sent through the tree widget's event object, which also proves that the tab is connected
        // to it. The following cases call the tab's handler directly.
        tab->source_browser_hub->conn_tree_widget->events->on_conn_tree_item_right_clicked(region);
        QCOMPARE(tab->_right_clicked_element, region);
        // Keeps the event loop turning until the popup is up, since showing it need not be
        // finished when the handler returns.
        QTRY_VERIFY(menu("region_popup")->isVisible());
        close_menus();

        auto direct = std::make_shared<ExploreConnTreeElement>(QStringLiteral("sales db"), container,
                                                               ExploreConnTreeElementType::NON_WORKER_CONNECTION,
                                                               QStringLiteral("db-1"));
        // A saved connection that does not live on a worker gets the connection menu; the worker
        // element below gets the worker menu.
        tab->_on_conn_tree_item_right_clicked(direct);
        QTRY_VERIFY(menu("conn_popup")->isVisible());
        QCOMPARE(menu("conn_popup")->pos(), at + QPoint(10, 10));
        close_menus();

        tab->_on_conn_tree_item_right_clicked(worker_element(container, worker->instance_id));
        QTRY_VERIFY(menu("worker_conn_popup")->isVisible());
        close_menus();

        // A worker the manager no longer knows: the warning and no menu.
        tab->_on_conn_tree_item_right_clicked(worker_element(container, QStringLiteral("gone")));
        // The tab finds the worker by instance id in the manager's list. "gone" is in no list, so
        // the lookup fails and the status bar explains why no menu appears.
        QCOMPARE(win->statusbar->currentMessage(),
                 QStringLiteral("Warning: Could not locate cloud worker. Please view app logs for more details"));
        QVERIFY(!menu("worker_conn_popup")->isVisible());

        // The launch entry and a folder open nothing, but are remembered.
        for (const auto &quiet : {ExploreConnTreeElement::create_launch_new_element(container),
                                  std::make_shared<ExploreConnTreeElement>(QStringLiteral("f"), local,
                                                                           ExploreConnTreeElementType::DIRECTORY)}) {
            win->statusbar->clear_messages_and_hide(); // the warning above stays readable otherwise
            tab->_on_conn_tree_item_right_clicked(quiet);
            // The element is stored even when no menu follows, so a later command acts on the row
            // clicked last and not on an earlier one.
            QCOMPARE(tab->_right_clicked_element, quiet);
            for (const char *m : {"region_popup", "conn_popup", "worker_conn_popup"})
                QVERIFY(!menu(m)->isVisible());
            QVERIFY(win->statusbar->currentMessage().isEmpty());
        }

        // Closing a menu selects the page on display in the tree again.
        auto *view = tab->source_browser_hub->conn_tree_widget->conn_tree_view;
        tab->_on_conn_tree_item_right_clicked(region);
        QTRY_VERIFY(menu("region_popup")->isVisible());
        // Empties the selection while the menu is open, so whatever is selected after the hide
        // must have been put there by the closing menu.
        view->selectionModel()->clearSelection();
        menu("region_popup")->hide();
        QVERIFY(!view->selectionModel()->selectedIndexes().isEmpty());

        // The "New Conn" drop-down opens further down than the tree menus.
        hub().events->on_new_connection_request(container);
        QMenu *drop = tab->new_conn_toolbar_tab_action->popup_menu;
        QTRY_VERIFY(drop->isVisible());
        QCOMPARE(drop->pos(), at + QPoint(10, 20));
        drop->hide();

        // A null argument is a programming error here, so it throws an AssertionError instead of
        // showing the user a box.
        QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError, tab->_launch_new(nullptr));
    }

    // Two mechanisms are checked side by side: the commands that change a worker's state are
    // hidden when they do not apply, while notebook, MLflow, log and terminal stay in the menu and
    // are greyed.
    void worker_entries_follow_the_worker()
    {
        using S = velmoracore::NodeState;
        const auto k8s = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        // One row is one right click: the worker's region, state and readiness, then what the menu
        // must offer. The resume column belongs to the entry named "start", and ready_entries
        // covers the three entries that follow the ready flag.
        struct Row {
            const char *what;
            CloudRegionPtr region;
            S state;
            bool ready;
            bool resume, stop, reboot, terminate, ready_entries, terminal;
        };
        // The Terminal column runs in sequence: a not-ready Kubernetes worker disables it, and
        // the next worker sets it again.
        const QList<Row> rows = {
            {"stopped", container, S::STOPPED, false, true, false, false, true, false, true},
            {"running ready", container, S::RUNNING, true, false, true, true, true, true, true},
            {"k8s not ready", k8s, S::PENDING, false, false, false, false, true, false, false},
            {"other ready after k8s", container, S::RUNNING, true, false, true, true, true, true, true},
            {"k8s ready", k8s, S::RUNNING, true, false, false, false, true, true, true},
            {"terminated", container, S::TERMINATED, false, false, false, false, false, false, true},
        };
        int n = 0;
        for (const auto &r : rows) {
            // A new id for each row, state-1 to state-6, so the right click cannot find a record
            // planted by an earlier row.
            const QString id = QStringLiteral("state-%1").arg(++n);
            plant({record(id, r.region, r.state, r.ready)});
            tab->_on_conn_tree_item_right_clicked(worker_element(r.region, id));
            QTRY_VERIFY2(menu("worker_conn_popup")->isVisible(), r.what);
            // For the stopped container worker only resume and terminate are visible. The running
            // one swaps resume for stop and reboot, and a Kubernetes worker offers nothing but
            // terminate, ready or not.
            QCOMPARE(entry("worker_conn_popup", "start")->isVisible(), r.resume);
            QCOMPARE(entry("worker_conn_popup", "stop")->isVisible(), r.stop);
            QCOMPARE(entry("worker_conn_popup", "reboot")->isVisible(), r.reboot);
            QCOMPARE(entry("worker_conn_popup", "terminate")->isVisible(), r.terminate);
            for (const char *e : {"notebook", "mlflow", "worker_log"})
                QVERIFY2(entry("worker_conn_popup", e)->isEnabled() == r.ready_entries, r.what);
            // Terminal does not follow the ready flag for container workers: the stopped and the
            // terminated one keep it enabled, and only the Kubernetes worker that is not ready
            // loses it.
            QVERIFY2(entry("worker_conn_popup", "ssh")->isEnabled() == r.terminal, r.what);
            close_menus();
        }
        // Puts the container's list back to the real worker alone for the following slots.
        plant({});
    }

    void worker_commands_refuse_without_a_worker()
    {
        // Holding the handlers as member pointers lets one loop drive all of them. needs_ready
        // marks the commands whose refusal also covers a worker that exists but is not ready.
        struct Cmd {
            void (Exp2Tab::*handler)();
            const char *refusal;
            bool needs_ready;
        };
        // The texts are compared in full, including their differing wording and final full stops,
        // so a changed message in the tab has to be changed here too.
        const QList<Cmd> cmds = {
            {&Exp2Tab::_on_stop, "Cloud Worker is not selected, please select a Cloud Worker to stop.", false},
            {&Exp2Tab::_on_start, "Cloud Worker is not selected, please select a Cloud Worker to resume.", false},
            {&Exp2Tab::_on_reboot, "Cloud Worker is not selected, please select a Cloud Worker to reboot.", false},
            {&Exp2Tab::_on_reset, "Cloud Worker is not selected, please select a Cloud Worker to reset", false},
            {&Exp2Tab::_on_terminate, "Cloud Worker is not selected, please select a Cloud Worker to terminate.", false},
            {&Exp2Tab::_on_ssh, "Please select a Cloud Worker to use ssh connection.", false},
            {&Exp2Tab::_on_notebook, "Please select a Cloud Worker which is ready to use Jupyter Notebook", true},
            {&Exp2Tab::_on_mlflow, "Please select a Cloud Worker which is ready to use Mlflow", true},
            {&Exp2Tab::_on_node_log, "Please select a Cloud Worker which is ready to see its logs", true},
        };
        const auto not_ready = record(QStringLiteral("not-ready"), container, velmoracore::NodeState::STOPPED, false);
        plant({not_ready});
        // Three ways to have no worker: nothing was clicked, the clicked row is a region, or the
        // row names a worker the manager does not know. Each must end in the same refusal.
        const QList<ExploreConnTreeElement::Ptr> without_worker = {
            nullptr, ExploreConnTreeElement::create_region_element(container), worker_element(container, QStringLiteral("gone"))};
        for (const auto &cmd : cmds) {
            for (const auto &element : without_worker) {
                tab->_right_clicked_element = element;
                // Taken anew for each call, because the same text comes three times in a row and
                // only the count proves that each call showed its own box.
                const int before = boxes->count();
                (tab->*cmd.handler)();
                QCOMPARE(boxes->count(), before + 1);
                QCOMPARE(last_box(), QString::fromLatin1(cmd.refusal));
            }
            if (cmd.needs_ready) {
                // The worker is found this time, so the refusal can come only from its ready flag.
                tab->_right_clicked_element = worker_element(container, not_ready->instance_id);
                (tab->*cmd.handler)();
                QCOMPARE(last_box(), QString::fromLatin1(cmd.refusal));
            }
        }
        // Refusing must also mean that nothing started: neither a start or reboot task nor any
        // other task reached the observer.
        QVERIFY(lifecycle_tasks.isEmpty());
        QCOMPARE(other_tasks, 0);

        // A worker that is not ready goes to the manager unchanged, which has its own refusals.
        tab->_right_clicked_element = worker_element(container, not_ready->instance_id);
        // Reset and SSH are not among the needs_ready commands: the tab passes this worker on, and
        // the texts differ from the tab's own refusals for a missing worker.
        tab->_on_reset();
        QCOMPARE(last_box(), QStringLiteral("Cloud Worker is not in ready state. Please wait until it is ready or reboot instead"));
        tab->_on_ssh();
        QCOMPARE(last_box(), QStringLiteral("Please select a running Cloud Worker to use ssh connection"));
        plant({});
    }

    void worker_commands_reach_the_manager()
    {
        tab->_right_clicked_element = worker_element(container, worker->instance_id);
        QList<QStringList> launched;
        // Takes the place of the real process start: the command line is recorded and true reports
        // success, so no terminal window opens.
        velmoracore::ProcessLauncher::set_handler([&](const QString &program, const QStringList &args) {
            launched << (QStringList{program} + args);
            return true;
        });
        tab->_on_ssh();
        QCOMPARE(launched.size(), 1);
        QCOMPARE(launched[0].first(), QStringLiteral("gnome-terminal"));

        QStringList services;
        // Handed over as the connection's context object. It is declared after services, so it is
        // destroyed before the list that the handler writes to.
        QObject ctx;
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            &ctx, [&](const QString &svc, const CloudNodePtr &node, const QString &, const QString &, const QString &, int) {
                // The very worker object must arrive, not another record with the same id.
                QCOMPARE(node.get(), worker.get());
                services << svc;
            });
        tab->_on_notebook();
        tab->_on_mlflow();
        QCOMPARE(services, (QStringList{"jupyter_lab", "mlflow"}));


        // The manager's own questions show that the call arrived; they are declined.
        tab->_on_terminate();
        // Checking the title is enough, as each command has its own question. Since the answer is
        // no, the worker survives and the slots below can go on using it.
        QCOMPARE(boxes->last().title, QStringLiteral("Terminating Cloud Worker"));
        tab->_on_reset();
        QCOMPARE(boxes->last().title, QStringLiteral("Reset?"));
        // A non-zero local SSD size is what makes Stop ask first. The value is put back before the
        // next check, because a failing check leaves the slot and would otherwise hand a changed
        // worker to the others.
        worker->instance_type_def.local_ssd = 10;
        tab->_on_stop();
        worker->instance_type_def.local_ssd = 0;
        QCOMPARE(boxes->last().title, QStringLiteral("Stopping Cloud Worker with local SSD"));
        // Three declined questions must have started no task and left the worker ready.
        QVERIFY(lifecycle_tasks.isEmpty());
        QCOMPARE(other_tasks, 0);
        QVERIFY(worker->ready);

        // The worker's log is loaded in a task and shown in the log viewer.
        QStringList logs_shown;
        // Replaces the modal log viewer with an object whose exec returns at once as closed
        // without saving. Only the title is kept, so the test does not depend on what the worker
        // has logged.
        CloudAppManager::set_log_dialog_factory([&](QWidget *, const QString &log, const QString &title) {
            logs_shown << title;
            struct Closed : CloudAppManager::LogDialogHandle {
                bool exec() override { return false; }
                bool save_clicked() const override { return false; }
            };
            Q_UNUSED(log);
            return std::unique_ptr<CloudAppManager::LogDialogHandle>(std::make_unique<Closed>());
        });
        win->statusbar->clear_messages_and_hide(); // a warning shown above stays readable otherwise
        tab->_on_node_log();
        // The message is expected straight after the call, before the log has arrived; the viewer
        // is waited for separately, as loading runs in the background.
        QCOMPARE(win->statusbar->currentMessage(), QStringLiteral("Loading logs of ") + worker->name);
        QTRY_COMPARE_WITH_TIMEOUT(logs_shown, QStringList{"Cloud Worker Log"}, velmora_test::wait_ms());
        // The factory writes to a local list by reference, so it has to be removed before this
        // slot ends.
        CloudAppManager::set_log_dialog_factory(nullptr);
    }

    // The file commands follow the kind of the page on display, the connection commands its
    // saved connection; a page without a configuration (models, a web page) offers none.
    void visibility_follows_the_page_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QStringList>("shown");
        // The commands shared by the three file kinds. Local files add only delete, worker files
        // add transfers, delete and scripts, and S3 adds transfers but neither delete nor scripts.
        const QStringList files{"copy", "paste", "new_folder", "deploy"};
        QTest::newRow("local files") << "local" << false << (files + QStringList{"delete"});
        QTest::newRow("worker files") << "worker" << false
                                      << (files + QStringList{"upload", "download", "delete", "run_script"});
        // The file kind and the editable flag contribute separately: the transfers come from S3,
        // the two connection commands from the flag. The database row below has the same flag and
        // gets the same two without any file command.
        QTest::newRow("S3, editable") << "s3" << true
                                      << (files + QStringList{"upload", "download", "edit_connection", "delete_connection"});
        QTest::newRow("database, editable, driver") << "driver" << true
                                                    << QStringList{"edit_connection", "delete_connection", "install_driver"};
        QTest::newRow("database") << "other" << false << QStringList{};
        QTest::newRow("no configuration") << "none" << false << QStringList{};
    }
    void visibility_follows_the_page()
    {
        QFETCH(QString, kind);
        QFETCH(bool, editable);
        QFETCH(QStringList, shown);
        const auto local = velmoracore::CloudRegions::get_local_region();
        // Every row starts from the worker files page, whose commands differ from most rows'.
        file_page(VMRConn::NODE_FILE, container, worker);
        // On the window's toolbar, as the tab manager puts them when the tab becomes current.
        tab->insert_actions();
        // Asks the tab to set up its commands for the page now on display, so the positions taken
        // next are those of a finished toolbar.
        tab->gained_focus();
        // Measured while the worker files page is current. Most rows then switch to a page with
        // another set of commands, which is when buttons would shift if any were hidden instead of
        // greyed.
        const QList<QRect> places = toolbar_places();
        Exp2ConnMgrPtr page;
        if (kind == QLatin1String("local"))
            page = file_page(VMRConn::LOCAL_FILE, local, nullptr);
        else if (kind == QLatin1String("worker"))
            page = file_page(VMRConn::NODE_FILE, container, worker);
        else if (kind == QLatin1String("s3"))
            page = file_page(VMRConn::S3, local, nullptr);
        else if (kind == QLatin1String("driver"))
            page = show_page<DriverPage>(std::make_shared<velmoracore::RelationalConnConf>(), local, nullptr);
        else if (kind == QLatin1String("other"))
            page = show_page<PlainPage>(std::make_shared<velmoracore::RelationalConnConf>(), local, nullptr);
        else
            page = show_page<PlainPage>(nullptr, local, nullptr);
        // show_page has already made the page current, so changing the flag now goes unnoticed by
        // itself. The explicit call on the next line makes the tab read it again.
        page->conn->editable = editable;
        tab->_change_actions_visibility();
        // Nothing on the toolbar moved under the pointer.
        QVERIFY(!places.isEmpty());
        // Compares place and size of every button, so one that grew or vanished is caught as well
        // as one that moved.
        QCOMPARE(toolbar_places(), places);
        // Every command is checked on every row, both those that must be usable and those that
        // must not, so a command enabled by mistake fails as surely as a missing one.
        const QStringList all{"copy",   "paste",          "upload",          "download",      "new_folder", "delete",
                              "run_script", "deploy", "edit_connection", "delete_connection", "install_driver"};
        for (const QString &name : all) {
            TabAction *a = action(name);
            QVERIFY2(a && a->toolbar_action, qPrintable(name));
            // Greyed where the page has no use for it, never gone: nothing after it moves.
            QVERIFY2(a->toolbar_action->isVisible(), qPrintable(name));
            QVERIFY2(a->toolbar_action->isEnabled() == shown.contains(name), qPrintable(name));
            // The menu version of a command follows the opposite rule to the button: it is hidden
            // when it does not apply, as a popup has no fixed places to keep.
            if (a->popup_action)
                QVERIFY2(a->popup_action->isVisible() == shown.contains(name), qPrintable(name));
        }
        // Balances insert_actions, so the next row puts the commands on the toolbar afresh.
        tab->remove_actions();
    }

    // Edit Connection on a right-clicked saved connection opens its dialog, filled from the
    // stored connection; Cancel stores nothing.
    void edit_connection_opens_the_saved_connection()
    {
        auto conf = std::make_shared<velmoracore::S3ConnConf>();
        conf->s3_bucket = QStringLiteral("sales-lake");
        // Saved through the region's real provider, because the command is given only the uuid and
        // has to read name and bucket back from the store.
        auto [uuid, created] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(container)->create(
            QStringLiteral("Lake"), conf, std::nullopt, false);
        QVERIFY2(created.success, qPrintable(created.msg.value_or(QString())));
        tab->_right_clicked_element = std::make_shared<ExploreConnTreeElement>(
            QStringLiteral("Lake"), container, ExploreConnTreeElementType::NON_WORKER_CONNECTION, uuid, QString());
        QString shown_name;
        QString shown_bucket;
        // The callback reads the fields while the dialog is still open, and the dialog is then
        // rejected. The values are copied out, since the widgets cannot be relied on after it
        // closes.
        boxes->push_dialog(velmora::test::DialogAction::reject(QStringLiteral("velmora::Exp2S3ConnDialog"), [&](QDialog *d) {
            shown_name = d->findChild<QLineEdit *>(QStringLiteral("conn_name_line_edit"))->text();
            shown_bucket = d->findChild<QComboBox *>(QStringLiteral("bucket_combo"))->currentText();
        }));
        const int dialogs = int(boxes->dialog_records().size());
        // The tree menu has its own command, with a name different from the toolbar's
        // edit_connection, and it works on the clicked row and not on the page on display.
        TabAction *edit = action(QStringLiteral("edit_connection_conn_popup"));
        QVERIFY(edit && edit->popup_action);
        edit->popup_action->trigger();
        // The count of recorded dialogs is awaited because the dialog need not have opened and
        // closed by the time trigger returns. Only then are the two captured strings filled.
        QTRY_COMPARE_WITH_TIMEOUT(int(boxes->dialog_records().size()), dialogs + 1, velmora_test::wait_ms());
        QCOMPARE(shown_name, QStringLiteral("Lake"));
        QCOMPARE(shown_bucket, QStringLiteral("sales-lake"));
        // Read from the store again instead of trusting the object above, which shows that the
        // connection is still there under its old name.
        const auto [kept, read] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(container)->get_conn(uuid);
        QVERIFY(read.success && kept);
        QCOMPARE(kept->name, QStringLiteral("Lake"));
        // Forgets the clicked row, so that later commands do not act on this connection.
        tab->_right_clicked_element = nullptr;
    }

    void file_commands_reach_their_receivers()
    {
        const auto local = velmoracore::CloudRegions::get_local_region();
        velmoracore::LogCapture log;
        // Nothing to act on: no calls, no messages.
        tab->_right_clicked_element = nullptr;
        // One count covers four calls: Edit and Delete without a clicked row, then Run Script and
        // Install Driver on a page that supports neither. None of them may open a box.
        const int before = boxes->count();
        tab->_on_edit_connection();
        tab->_on_delete_connection();
        QCOMPARE(boxes->count(), before);

        auto plain = show_page<PlainPage>(std::make_shared<velmoracore::RelationalConnConf>(), local, nullptr);
        tab->_on_run_script(); // not a worker files page: nothing
        tab->_on_install_driver();
        QCOMPARE(boxes->count(), before);

        // Built by hand because a worker page is given a NodeFileConnection, while show_page makes
        // a plain DefinedConnection. The uuid has the same form as in worker_element, "wn-files-"
        // followed by the instance id.
        auto conn = std::make_shared<velmoracore::NodeFileConnection>();
        conn->uuid = QStringLiteral("wn-files-") + worker->instance_id;
        conn->name = worker->name;
        conn->region = container;
        conn->conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        auto wn = Exp2ConnMgr::make<RecordingWnPage>(conn, tab->explore2_task, tab->source_browser_hub->ui->conn_container,
                                                     worker);
        hub()._update_conn_mgr_list(wn);
        tab->source_browser_hub->add_widget(wn->conn_widget.data());
        hub()._change_current_conn_mgr(wn);
        tab->_on_run_script();
        // Exactly one, so the earlier call made with the plain page on display did not reach this
        // page later on.
        QCOMPARE(wn->runs, 1);

        // Deploy opens the model deployment dialog with nothing chosen yet (an account's region
        // can take the model); cancelling it ends the flow.
        velmoracore::CloudRegions::set_k8s_configs({velmoracore::K8sConfig()});
        const int dialogs = int(boxes->dialog_records().size());
        boxes->push_dialog(velmora::test::DialogAction::reject(QStringLiteral("estimator_publishing_dialog")));
        tab->_on_deploy();
        velmoracore::CloudRegions::reload_k8s_configs();
        QCOMPARE(int(boxes->dialog_records().size()), dialogs + 1);
        QCOMPARE(boxes->dialog_records().last().title, QStringLiteral("Deploy Model (API)"));

        // New and delete reach the saved-connection commands (their own messages show it).
        tab->_on_new_connection(VMRConn::DYNAMODB);
        // This kind has no dialog, so the log warning is the only trace of the command having
        // arrived, and that is why the log is captured from the start of the slot.
        QVERIFY(log.contains(QStringLiteral("New Connection for conn_type: DYNAMODB not implemented"),
                             velmoracore::LogLevel::WARNING));
        auto saved = std::make_shared<velmoracore::DefinedConnection>();
        saved->uuid = QStringLiteral("saved-db");
        saved->name = QStringLiteral("sales db");
        // The question quotes this description and not the name, so the two differ here to show
        // which one is used.
        saved->friendly_desc = QStringLiteral("sales db on S3");
        saved->region = container;
        saved->conn_conf = std::make_shared<velmoracore::S3ConnConf>();
        // The connection must be in the coordinator's group before the command runs, since the
        // clicked element only refers to it.
        hub()._update_conn_group(container, {saved}, Exp2Tree::DATA_CONNECTION);
        tab->_right_clicked_element = ExploreConnTreeElement::create_from_defined_connection(saved->name, *saved);
        tab->_on_delete_connection(); // declined
        QCOMPARE(boxes->last().title, QStringLiteral("Deleting Connection"));
        QCOMPARE(last_box(), QStringLiteral("Would you like to continue deleting connection \nsales db on S3 ?"));
        // Takes the slot's pages out of the coordinator, so later slots do not find them among the
        // registered ones.
        hub()._remove_conn_mgr(plain);
        hub()._remove_conn_mgr(wn);
    }

    void copy_and_paste_build_transfer_requests()
    {
        const auto local = velmoracore::CloudRegions::get_local_region();
        // Records one entry for each transfer request the tab sends. The entries pile up over the
        // slot, so the sizes below are running totals.
        QSignalSpy sent(runtime_snapshot_glbl().signals, &SignalRegistry::_on_file_transfer_request);
        // Unpacks the request from the signal's first argument. The index must be below
        // sent.size(), which is why the size is checked before it is used.
        auto sent_def = [&](int i) { return sent.at(i).at(0).value<velmoracore::FileTransferDefPtr>(); };

        // Paste before any copy.
        tab->_on_paste();
        QCOMPARE(last_box(), QStringLiteral("Please copy an item first before pasting"));

        // Nothing selected on a local page: refused, the home folder is never taken.
        auto home_page = file_page(VMRConn::LOCAL_FILE, local, nullptr, QDir::homePath());
        tab->_on_copy();
        QCOMPARE(last_box(), QStringLiteral("Please select an item to copy"));
        QVERIFY(!tab->copy_source);

        // The selection's last "/" goes, the parent folder is cut.
        struct Sel {
            const char *key, *stored, *cut;
        };
        // "sales/2024/" loses its slash and becomes "sales/2024", whose parent is "sales". Only
        // one slash goes, so "a/b//" is kept as "a/b/" with "a/b" as the cut. A bare name has an
        // empty cut, and "/x" has "/".
        for (const Sel &c : QList<Sel>{{"sales/2024/", "sales/2024", "sales"},
                                       {"/home/ana/data.csv", "/home/ana/data.csv", "/home/ana"},
                                       {"data.csv", "data.csv", ""},
                                       {"top/", "top", ""},
                                       {"a/b//", "a/b/", "a/b"},
                                       {"/x", "/x", "/"}}) {
            home_page->select(QString::fromLatin1(c.key));
            tab->_on_copy();
            QVERIFY(tab->copy_source);
            QCOMPARE(tab->copy_source->path_list, QStringList{QString::fromLatin1(c.stored)});
            QCOMPARE(tab->copy_source->source_path_to_cut, QString::fromLatin1(c.cut));
        }

        // Local to the worker's files: the page's configuration, worker and region objects.
        home_page->select(QStringLiteral("/data/in/a.csv"));
        tm->on_explore2(); // the explorer back in front of the service tabs opened earlier
        QCOMPARE(tm->get_current_tab(), tab);
        tm->on_copy(); // the main window's Copy reaches the explorer tab
        const auto copied = tab->copy_source;
        // The copy holds the page's own configuration and region objects, so pointers are
        // compared. An equal copy would fail here.
        QCOMPARE(copied->conn_conf.get(), home_page->conn_conf.get());
        QCOMPARE(copied->region.get(), local.get());
        // Showing the target page must not disturb the copy source, which belongs to the tab and
        // not to a page.
        auto wn_page = file_page(VMRConn::NODE_FILE, container, worker, worker->home_path);
        tm->on_paste(); // and so does its Paste
        QCOMPARE(sent.size(), 1);
        auto def = sent_def(0);
        QCOMPARE(def->src_conn_conf.get(), home_page->conn_conf.get());
        // A local source has no worker, and a null source worker is how the request says so.
        QVERIFY(!def->src_node);
        QCOMPARE(def->src_path_list, QStringList{"/data/in/a.csv"});
        QCOMPARE(def->src_path_prefix_to_cut, QStringLiteral("/data/in"));
        QCOMPARE(def->target_conn_conf.get(), wn_page->conn_conf.get());
        QCOMPARE(def->target_node.get(), worker.get());
        QCOMPARE(def->target_folder_path, worker->home_path); // nothing selected: the worker's home
        QVERIFY(!def->skip_if_not_changed);
        // The tab manager answers with a file-transfer tab carrying the same request.
        QCOMPARE(transfer_tabs.size(), 1);
        // The same object travels from the paste through the signal into the tab's arguments, so
        // the transfer tab works on the request that was sent and not on a rebuilt one.
        QCOMPARE(transfer_tabs[0].get(), def.get());
        // Pasting again sends the same source again.
        tab->_on_paste();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent_def(1)->src_path_list, def->src_path_list);
        // Pasting does not use up the copied item; it can be pasted as often as wanted.
        QCOMPARE(tab->copy_source, copied);

        // Worker files back to a local folder.
        wn_page->select(worker->home_path + QStringLiteral("/out/"));
        tab->copy(); // through the tab interface
        QCOMPARE(tab->copy_source->node.get(), worker.get());
        // The slash after "out" is gone, the same rule as in the table above. The
        // paste-into-itself checks below compare against this stored form.
        QCOMPARE(tab->copy_source->path_list, QStringList{worker->home_path + QStringLiteral("/out")});
        auto local_target = file_page(VMRConn::LOCAL_FILE, local, nullptr, QDir::homePath());
        local_target->select(QStringLiteral("/tmp/target"));
        tab->_on_paste();
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent_def(2)->src_node.get(), worker.get());
        QCOMPARE(sent_def(2)->target_folder_path, QStringLiteral("/tmp/target"));
        QVERIFY(!sent_def(2)->target_node);

        // Into the copied folder itself, or below it, on the same storage: refused.
        for (const char *into : {"out", "out/", "out/deeper"}) {
            wn_page->select(worker->home_path + QStringLiteral("/") + QString::fromLatin1(into));
            // The local target page was on display for the previous paste, so the worker page has
            // to be made current again to be the target.
            hub()._change_current_conn_mgr(wn_page);
            tab->_on_paste();
            QCOMPARE(last_box(), QStringLiteral("Cannot paste a folder into itself."));
        }
        // A sibling whose name starts alike is another folder.
        wn_page->select(worker->home_path + QStringLiteral("/outside"));
        tab->_on_paste();
        QCOMPARE(sent.size(), 4);
        // The copied item's parent (the folder it came from) is a fine target.
        wn_page->select(worker->home_path);
        tab->_on_paste();
        QCOMPARE(sent.size(), 5);

        // S3 items between two cloud regions are refused with both names.
        const auto aws1 = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        const auto aws2 = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-east-2"));
        auto s3_page = file_page(VMRConn::S3, aws1, nullptr);
        tab->_on_copy();
        QCOMPARE(last_box(), QStringLiteral("Please select an item to copy")); // S3 root: nothing selected
        // A refused copy must leave the previous source untouched, so a paste would still send the
        // worker's folder.
        QCOMPARE(tab->copy_source->node.get(), worker.get()); // the earlier copy stays
        s3_page->select(QStringLiteral("bucket/sales/2024/"));
        tab->_on_copy();
        QCOMPARE(tab->copy_source->path_list, QStringList{"bucket/sales/2024"});
        QCOMPARE(tab->copy_source->source_path_to_cut, QStringLiteral("bucket/sales"));
        // The page uses the same worker record as before but sits in the other region. The message
        // names us-east-2, so the region compared is the page's own.
        auto other_region = file_page(VMRConn::NODE_FILE, aws2, worker, QStringLiteral("/home"));
        const int boxes_before = boxes->count();
        // The count is compared too, so the refusal is known to belong to this paste.
        tab->_on_paste();
        QCOMPARE(boxes->count(), boxes_before + 1);
        QCOMPARE(last_box(), QStringLiteral("Transfer file source and destination regions must be same. \nSource : eu-west-1"
                                            "\nDestination: us-east-2"));
        // Either side local: accepted.
        hub()._change_current_conn_mgr(local_target);
        tab->_on_paste();
        QCOMPARE(sent.size(), 6);
        // An S3 target with nothing selected.
        auto s3_target = file_page(VMRConn::S3, aws1, nullptr);
        tab->_on_paste();
        QCOMPARE(last_box(), QStringLiteral("Please select a directory to paste"));

        // Pages of other kinds.
        auto plain = show_page<PlainPage>(std::make_shared<velmoracore::RelationalConnConf>(), local, nullptr);
        const auto before_copy = tab->copy_source;
        // The page has no file commands, so Copy does nothing and the earlier source stays.
        tab->_on_copy(); // silently nothing
        QCOMPARE(tab->copy_source, before_copy);
        tab->_on_paste();
        // POSTGRESQL is the kind that a RelationalConnConf reports when nothing else is set on it.
        QCOMPARE(last_box(), not_a_user_error(QStringLiteral("Pasting to target type : POSTGRESQL is not supported yet")));
        // Neither the S3 target without a selection nor the unsupported kind sent anything, so the
        // total stays where the local paste left it.
        QCOMPARE(sent.size(), 6);

        // The pages are removed through their common base pointer, as the list mixes two page
        // classes.
        for (const auto &p : {Exp2ConnMgrPtr(home_page), Exp2ConnMgrPtr(wn_page), Exp2ConnMgrPtr(local_target),
                              Exp2ConnMgrPtr(s3_page), Exp2ConnMgrPtr(other_region), Exp2ConnMgrPtr(s3_target),
                              Exp2ConnMgrPtr(plain)})
            hub()._remove_conn_mgr(p);
    }

    void download_and_upload_ask_for_local_paths()
    {
        const auto local = velmoracore::CloudRegions::get_local_region();
        QSignalSpy sent(runtime_snapshot_glbl().signals, &SignalRegistry::_on_file_transfer_request);
        auto sent_def = [&](int i) { return sent.at(i).at(0).value<velmoracore::FileTransferDefPtr>(); };
        // A real folder with real files, because the file dialog accepts only names that exist.
        const QString in = QDir(QDir::homePath()).filePath(QStringLiteral("data/in"));
        QVERIFY(QDir().mkpath(in));
        for (const char *name : {"a.csv", "b.csv"}) {
            QFile f(QDir(in).filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Queues an accepting answer for the next file dialog. Without files the folder itself is
        // typed in, which is the choice of a directory; otherwise the names are typed in quotes,
        // as in "a.csv" "b.csv", for several files at once.
        auto choose = [&](const QString &dir, const QString &files = QString()) {
            boxes->push_dialog(velmora::test::DialogAction::accept(QStringLiteral("QFileDialog"), [dir, files](QDialog *d) {
                auto *fd = static_cast<QFileDialog *>(d);
                // Comes before the text is set, as bare file names are looked up in the dialog's
                // current directory.
                fd->setDirectory(dir);
                // What the user would type: the folder itself, or the quoted file names in it.
                fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(files.isEmpty() ? dir : files);
            }));
        };

        // Download from a local page: refused, the copy source stays.
        auto local_page = file_page(VMRConn::LOCAL_FILE, local, nullptr, QDir::homePath());
        // Earlier slots may have left a copy source behind, so its value is remembered and
        // compared instead of being expected to be null.
        const auto kept = tab->copy_source;
        tab->_on_download();
        QCOMPARE(last_box(), not_a_user_error(QStringLiteral("Download from Explore type: LOCAL_FILE is not supported yet")));
        QCOMPARE(tab->copy_source, kept);
        // Upload to a local page: refused before any dialog.
        tab->_on_upload();
        QCOMPARE(last_box(), not_a_user_error(QStringLiteral("Target explore type: LOCAL_FILE to upload is not supported yet")));

        // Download from the worker into a chosen folder.
        auto wn_page = file_page(VMRConn::NODE_FILE, container, worker, worker->home_path);
        wn_page->select(worker->home_path + QStringLiteral("/report.csv"));
        choose(in);
        tab->_on_download();
        QCOMPARE(sent.size(), 1);
        auto def = sent_def(0);
        QCOMPARE(def->src_path_list, QStringList{worker->home_path + QStringLiteral("/report.csv")});
        QCOMPARE(def->src_node.get(), worker.get());
        QVERIFY(std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(def->target_conn_conf));
        QVERIFY(!def->target_node);
        // Both sides are resolved before comparing, since the dialog may spell the same folder
        // differently, for instance through a symbolic link or with a final slash.
        QCOMPARE(QDir(def->target_folder_path).canonicalPath(), QDir(in).canonicalPath());
        // Cancelled: nothing sent, but the item became the copy source.
        wn_page->select(worker->home_path + QStringLiteral("/other.csv"));
        // Download first makes the selected item the copy source and then asks for a folder.
        // Cancelling stops the transfer but does not undo the copy, so a later paste would send
        // other.csv.
        boxes->push_dialog(velmora::test::DialogAction::reject(QStringLiteral("QFileDialog")));
        tab->_on_download();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(tab->copy_source->path_list, QStringList{worker->home_path + QStringLiteral("/other.csv")});

        // Files to the worker's home (nothing selected), then a folder.
        wn_page->select(QString());
        const auto copied = tab->copy_source;
        choose(in, QStringLiteral("\"a.csv\" \"b.csv\""));
        // The flag selects what the dialog asks for: false for one or more files, true for a
        // single folder.
        tab->_on_upload(false);
        QCOMPARE(sent.size(), 2);
        def = sent_def(1);
        QCOMPARE(def->src_path_list.size(), 2);
        QCOMPARE(QFileInfo(def->src_path_list[0]).fileName(), QStringLiteral("a.csv"));
        QCOMPARE(QFileInfo(def->src_path_list[1]).fileName(), QStringLiteral("b.csv"));
        // All chosen files come from one folder, so the first file's path gives the part to cut
        // for both.
        QCOMPARE(def->src_path_prefix_to_cut, QFileInfo(def->src_path_list[0]).path());
        QVERIFY(std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(def->src_conn_conf));
        QVERIFY(!def->src_node);
        QCOMPARE(def->target_node.get(), worker.get());
        QCOMPARE(def->target_folder_path, worker->home_path);
        choose(in);
        tab->_on_upload(true);
        QCOMPARE(sent.size(), 3);
        def = sent_def(2);
        QCOMPARE(def->src_path_list.size(), 1);
        QCOMPARE(QDir(def->src_path_list[0]).canonicalPath(), QDir(in).canonicalPath());
        // For a folder the part to cut is its parent, ".../data" for ".../data/in", so the name
        // "in" itself remains part of what is sent.
        QCOMPARE(def->src_path_prefix_to_cut, QFileInfo(def->src_path_list[0]).path()); // the folder's parent
        // Unlike Download, Upload builds its request without going through the copy source.
        QCOMPARE(tab->copy_source, copied); // uploads leave the copy alone

        // S3 without a bucket or folder chosen: refused before any dialog, for files and folders.
        auto s3_page = file_page(VMRConn::S3, container, worker);
        // Were a file dialog to open, this would cancel it.
        boxes->push_dialog(velmora::test::DialogAction::reject(QStringLiteral("QFileDialog")));
        for (const QString &typed : {QString(), QStringLiteral("  "), QStringLiteral("/")})
            for (const bool directory : {false, true}) {
                s3_page->select(typed);
                const int before = boxes->count();
                tab->_on_upload(directory);
                QCOMPARE(boxes->count(), before + 1);
                QCOMPARE(last_box(), QStringLiteral("Please select a bucket or a folder to upload to"));
                QCOMPARE(boxes->pending_dialog_actions(), 1);
                QCOMPARE(sent.size(), 3);
            }
        // A bucket's root is a target (the cancelled dialog first); the cut path ends with "/".
        s3_page->select(QStringLiteral("fixture/"));
        tab->_on_upload(false);
        QCOMPARE(boxes->pending_dialog_actions(), 0);
        QCOMPARE(sent.size(), 3);
        choose(in, QStringLiteral("\"a.csv\""));
        tab->_on_upload(false);
        QCOMPARE(sent.size(), 4);
        def = sent_def(3);
        QCOMPARE(def->target_folder_path, QStringLiteral("fixture/"));
        // For S3 the cut path has a final slash, so what is left of a source path does not begin
        // with one. For the worker target above, the same path is expected without it.
        QVERIFY(def->src_path_prefix_to_cut.endsWith(QLatin1Char('/')));
        // Cancelled: nothing.
        boxes->push_dialog(velmora::test::DialogAction::reject(QStringLiteral("QFileDialog")));
        tab->_on_upload(true);
        QCOMPARE(sent.size(), 4);

        // Only the pages go; the files and the copy source are left as they are.
        for (const auto &p : {Exp2ConnMgrPtr(local_page), Exp2ConnMgrPtr(wn_page), Exp2ConnMgrPtr(s3_page)})
            hub()._remove_conn_mgr(p);
    }

    // Whatever a page asks as it opens, its commands are in the toolbar by then: a saved S3
    // connection whose secret was lost asks for an edit, and Edit Conn is there to do it.
    void a_page_that_asks_offers_its_commands()
    {
        QStringList asked;
        // For each box that shows, notes its text and whether Edit Connection was usable at that
        // instant. Checking the toolbar after the box had closed would miss a toolbar that was
        // updated too late.
        BoxShowWatch watch([&](QMessageBox *box) {
            asked << box->text() + (shown("edit_connection") ? QStringLiteral(" [edit offered]") : QString());
        });
        // Starts from the default page, where Edit Connection is greyed. Were it already usable
        // from an earlier page, the note would prove nothing.
        hub()._create_and_view_default_connection_mgr();
        auto conf = std::make_shared<velmoracore::S3ConnConf>();
        conf->s3_bucket = QStringLiteral("fixture");
        conf->aws_access_key_id = QStringLiteral("key-id");
        // Marks the connection as one whose secret could not be read, by naming the missing field.
        // Opening the page has to react to this entry.
        conf->params.insert(velmoracore::ConnSecrets::MISSING_KEY, QStringList{QStringLiteral("aws_secret_access_key")});
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("s3-lost-secret");
        conn->name = QStringLiteral("lost secret");
        conn->key = conn->name;
        conn->region = container;
        conn->editable = true;
        conn->conn_conf = conf;
        // The connection has to be in the tree's group first, because the next step opens it by
        // uuid alone.
        hub()._update_conn_group(container, {conn}, Exp2Tree::DATA_CONNECTION);
        const int before = boxes->count();
        // Goes through the coordinator's normal way of opening a connection, which builds the real
        // S3 page instead of a test page.
        hub()._change_connection(conn->uuid);
        QTRY_COMPARE(boxes->count(), before + 1);
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked[0].startsWith(QStringLiteral("The saved secret access key of this connection is missing")), qPrintable(asked[0]));
        QVERIFY2(asked[0].endsWith(QStringLiteral("[edit offered]")), qPrintable(asked[0]));

        // A box the page opens on display comes after the toolbar follows it.
        hub()._create_and_view_default_connection_mgr();
        asked.clear();
        auto editable = std::make_shared<velmoracore::DefinedConnection>();
        editable->uuid = QStringLiteral("asking");
        editable->region = container;
        editable->editable = true;
        editable->conn_conf = std::make_shared<velmoracore::S3ConnConf>();
        // The page is made current by hand, so the box in its on_display opens within that call.
        // This shows that the coordinator lets the toolbar follow the new page before it calls
        // on_display.
        auto page = Exp2ConnMgr::make<AskingPage>(editable, tab->explore2_task, tab->source_browser_hub->ui->conn_container);
        hub()._update_conn_mgr_list(page);
        tab->source_browser_hub->add_widget(page->conn_widget.data());
        hub()._change_current_conn_mgr(page);
        // Compared without waiting: the box has been shown and answered by the time the call above
        // returns.
        QCOMPARE(asked, QStringList{QStringLiteral("Starting your Cloud Worker. [edit offered]")});
        // The S3 page was created by the coordinator, so it is fetched by uuid in order to be
        // removed.
        for (const auto &p : {Exp2ConnMgrPtr(page), hub()._get_conn_mgr(conn->uuid)})
            hub()._remove_conn_mgr(p);
        hub()._create_and_view_default_connection_mgr();
    }

    // A worker's files on display, then the worker stops (Stop on the Cloud Workers tab).
    void stopped_worker_gives_way_to_the_local_files()
    {
        // A planted record and not the real worker, so a stop can be played through without
        // stopping anything.
        const auto running = record(QStringLiteral("to-stop"), container, velmoracore::NodeState::RUNNING, true);
        plant({running});
        auto page = file_page(VMRConn::NODE_FILE, container, running);
        QVERIFY(shown("upload") && shown("run_script"));
        // This is a new record with the same id. The page still holds the old one, which says
        // RUNNING, so the change can only be noticed by looking at the manager's current list.
        plant({record(QStringLiteral("to-stop"), container, velmoracore::NodeState::STOPPING, false)});
        // Storing a list is followed by this signal to tell the explorer that the region's workers
        // changed.
        fleet->events->on_cloud_nodes_changed(container);
        // The local files page has to be there at once, without waiting, while the old page may
        // take a few turns of the event loop to leave the coordinator.
        check_local_files_page_shown();
        QTRY_VERIFY(!registered(page));
        plant({});
    }

    // Last: it restarts the local worker.
    void resume_and_reboot_and_the_worker_pages()
    {
        const auto local = velmoracore::CloudRegions::get_local_region();
        // Another region's worker: the reboot's worker-change check of this region leaves it alone.
        const auto aws = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        auto other_worker = record(QStringLiteral("other-w"), aws, velmoracore::NodeState::RUNNING, true);
        // Three pages that differ in what the reboot means to them: one on the rebooted worker,
        // one on a worker in another region and one without a worker. Only the first may
        // disappear.
        auto on_worker = file_page(VMRConn::NODE_FILE, container, worker, QStringLiteral("/"));
        auto on_other = file_page(VMRConn::NODE_FILE, aws, other_worker, QStringLiteral("/"));
        auto no_worker = file_page(VMRConn::LOCAL_FILE, local, nullptr, QStringLiteral("/"));
        // The last page made is the one on display, so the worker's page is brought back to the
        // front. Removing the current page is the harder case, as another has to take its place.
        hub()._change_current_conn_mgr(on_worker);

        tab->_right_clicked_element = worker_element(container, worker->instance_id);
        // Start does not close the worker's page, unlike Reboot below.
        tab->_on_start();
        QCOMPARE(lifecycle_tasks, QList<int>{1});
        QVERIFY(registered(on_worker));
        // Waits for the start to finish before the reboot, so that two lifecycle tasks do not run
        // on the same worker at once.
        QTRY_COMPARE_WITH_TIMEOUT(fleet->lifecycle_tasks_running(), 0, velmora_test::wait_ms());

        tab->_on_reboot();
        QCOMPARE(lifecycle_tasks, (QList<int>{1, 2}));
        // At once: the rebooted worker's page is gone, the others stay.
        QVERIFY(!registered(on_worker));
        check_local_files_page_shown();
        QVERIFY(registered(on_other));
        QVERIFY(registered(no_worker));
        // Lets the restart finish inside this slot, so a slow one is reported here and not during
        // cleanup.
        QTRY_COMPARE_WITH_TIMEOUT(fleet->lifecycle_tasks_running(), 0, velmora_test::wait_ms());
    }
};

// Creates the application object and runs the slots in declaration order. The class is defined in
// this source file, so its generated meta-object code is included below it.
QTEST_MAIN(TstExplorerTabCommands)
#include "tst_explorer_tab_commands.moc"
