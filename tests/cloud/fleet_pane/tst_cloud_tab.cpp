/*
 * Drives a real CloudTab inside a main window and checks its region box, worker tree, menu actions
 * and message boxes. Regions go in through the manager's region list and workers through the
 * global cloud manager's node store; the tab is then told to refresh and its widgets are read
 * back. Where commands are triggered, CommandLog takes the place of the tab's command table, so a
 * click ends as a line of text instead of a cloud call. The window and the manager singleton are
 * shared by all tests, so init() resets the region list, the remembered region and the stored
 * workers before each one. Tests select a region and let its refresh finish before they store
 * workers for it.
 */
#include "app/outline_structures/cloud_node_tree.h"
#include "app/pane_hub/tab_creators.h"
#include "app/pane_hub/tab_manager.h"
#include "app/preferences_store/app_conf.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/fleet_pane/cloud_tab.h"
#include "core/base/core_conf.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QThread>
#include <QTreeView>

#include <atomic>
#include <thread>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::CloudNodePtr;
using velmoracore::CloudRegionPtr;
using velmoracore::NodeState;

namespace {

// The account and the code both end up in the region's key: for eu-west-1 it is
// "AWS:123456789012:eu-west-1", which the launch case in the command table expects literally.
std::shared_ptr<velmoracore::AWSRegion> aws_region(const QString &code)
{
    auto r = std::make_shared<velmoracore::AWSRegion>(code);
    r->account = QStringLiteral("123456789012");
    r->long_name = QStringLiteral("AWS ") + code;
    return r;
}

std::shared_ptr<velmoracore::K8sRegion> k8s_region(const QString &host)
{
    auto r = std::make_shared<velmoracore::K8sRegion>(host);
    r->k8s_config.host_url = host;
    r->k8s_config.email = QStringLiteral("a@b.c");
    r->long_name = QStringLiteral("Cloud ") + host;
    return r;
}

// Defaults to a ready, running worker named after its id: "i-src" becomes "w-i-src", the name the
// replication label is checked against. Readiness and state are set independently, so a test can
// have a worker that is ready but stopped, or running but not ready.
CloudNodePtr worker(const CloudRegionPtr &region, const QString &id, bool ready = true, NodeState state = NodeState::RUNNING,
                    const QString &name = QString())
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->region = region;
    n->instance_id = id;
    n->name = name.isEmpty() ? QStringLiteral("w-") + id : name;
    n->ready = ready;
    n->state = state;
    // The figures are fixed, so two workers built from the same id differ only in what a test
    // changes afterwards.
    n->free_mem_gb = 3.0;
    n->total_mem_gb = 8.0;
    n->disk_total = 1000;
    n->disk_free = 500;
    return n;
}

// Holds a mutex on another thread for a while.
struct LockHolder {
    // Returns only once the other thread owns the mutex, so code that follows in the same scope is
    // sure to find it locked.
    LockHolder(QMutex &m, int msecs)
    {
        // The thread is started in the body, not in an initializer, because t is declared before
        // held: by now held has its initial false, and the thread's write to it cannot be
        // overwritten.
        t = std::thread([&m, msecs, this] {
            m.lock();
            held = true;
            QThread::msleep(msecs);
            m.unlock();
        });
        while (!held)
            QThread::msleep(5);
    }
    // Blocks until the sleep is over and the mutex is released, so the lock is free again after
    // the holder's scope. Destroying a std::thread that is still joinable would end the program.
    ~LockHolder() { t.join(); }
    std::thread t;
    std::atomic<bool> held{false};
};

// Receives the pages handed to the browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // While this object lives, http and https pages opened through QDesktopServices arrive in
    // open() and no browser starts. Qt calls the handler by name, so open() has to stay a slot
    // taking a QUrl.
    UrlRecorder()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~UrlRecorder() override
    {
        // The handlers are removed before the object goes, so Qt keeps no registration for a
        // receiver that no longer exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

// Records what the tab hands to the manager.
struct CommandLog {
    // One entry per call in the order made, written as the command name and its arguments joined
    // by colons, such as "stop_node:busy".
    QStringList calls;
    // The answer given to the tab when it asks whether logs are already being read; a test sets it
    // to true to get the busy refusal.
    bool loading_logs = false;
    // Copied while members are initialized, before the constructor body replaces the entries, so
    // it holds the table as it was.
    const CloudTab::ManagerCommands saved = CloudTab::manager_commands();
    CommandLog()
    {
        auto &c = CloudTab::manager_commands();
        // Makes a recorder for commands that take a single worker. The inner lambda keeps the bare
        // name pointer, which is fine for the string literals passed here but not for a temporary
        // string.
        auto node_call = [this](const char *name) {
            return [this, name](const CloudNodePtr &n) { calls << QString::fromLatin1(name) + QLatin1Char(':') + n->instance_id; };
        };
        c.launch_with_dialog = [this](const CloudRegionPtr &r) { calls << QStringLiteral("launch_with_dialog:") + r->hash_key(); };
        c.start_or_reboot = [this](const CloudNodePtr &n, bool reboot) {
            // The bool is formatted as a number, so a resume reads "start_or_reboot:busy:0" and a
            // reboot "start_or_reboot:ready:1".
            calls << QStringLiteral("start_or_reboot:%1:%2").arg(n->instance_id).arg(reboot);
        };
        c.stop_node = node_call("stop_node");
        c.reset_node = node_call("reset_node");
        c.terminate_node = node_call("terminate_node");
        c.ssh_node = node_call("ssh_node");
        c.notebook_node = node_call("notebook_node");
        c.mlflow_node = node_call("mlflow_node");
        c.get_node_logs = node_call("get_node_logs");
        c.loading_node_logs = [this] { return loading_logs; };
        c.replicate_node = [this](const CloudNodePtr &s, const CloudNodePtr &t) {
            calls << QStringLiteral("replicate_node:%1>%2").arg(s->instance_id, t->instance_id);
        };
    }
    // The recorders capture this object, so the table must be put back before it dies; otherwise a
    // later test would call into a destroyed log.
    ~CommandLog() { CloudTab::manager_commands() = saved; }
};

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before each test and
// initTestCase() and cleanupTestCase() around the whole run. Private helpers above the slots are
// not run as tests.
class TstCloudTab : public QObject {
    Q_OBJECT
private:
    // Created once for the run. The manager singleton is given its raw pointer, so the window has
    // to outlive the singleton.
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::shared_ptr<velmoracore::AWSRegion> aws;
    std::shared_ptr<velmoracore::K8sRegion> k8s;
    CloudRegionPtr local;
    // Descriptions of the exceptions passed to the UI-thread error handler. A test that expects
    // none checks that the list is empty.
    QStringList errors;

    CloudAppManager &m() { return CloudAppManagerFactory::get_singleton(); }

    // Opens a tab and waits for any refresh this starts. With the remembered region cleared by
    // init() it comes up on "Please select"; if a test has stored a region key since, that region
    // is selected instead. Callers finish with delete_().
    std::shared_ptr<CloudTab> make_open_tab()
    {
        auto tab = make_tab<CloudTab>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Workers"), TabState::READY);
        tab->open();
        wait_refreshes();
        return tab;
    }
    // Waits for each region now in the manager's list; a region already taken out of the list is
    // not waited for. On a timeout the macro marks the test failed and returns from this helper
    // only, so the calling test goes on running.
    void wait_refreshes()
    {
        for (const auto &r : m().get_region_list())
            QTRY_VERIFY_WITH_TIMEOUT(!m().is_refreshing(r), velmora_test::wait_ms());
        // Runs the event loop a little longer, so that updates queued by a finished refresh are
        // delivered before the caller looks at the widgets.
        QTest::qWait(20);
    }
    // A null region means entry 0, "Please select". Others are found by key, so the region must
    // already be in the box: findData() gives -1 for an unknown key, which leaves the box with no
    // current entry.
    void select(CloudTab &tab, const CloudRegionPtr &region)
    {
        tab.cloud_region_combo->setCurrentIndex(region ? tab.cloud_region_combo->findData(region->hash_key()) : 0);
        wait_refreshes();
    }
    // Changes the store only. Tests that look at the tree afterwards call refresh_node_views() or
    // _on_cloud_nodes_changed() to bring it up to date.
    void set_nodes(const CloudRegionPtr &region, const QList<CloudNodePtr> &nodes)
    {
        velmoracore::cloud_manager_glbl().store_node_list(region, nodes);
    }
    // Looks the id up in the model's id column instead of assuming a position, because the row of
    // a worker changes with the order of the stored list. Returns -1 when the id is not shown.
    int row_of(CloudTab &tab, const QString &id)
    {
        auto *model = tab.nodes_tree_view->model();
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r, VMRCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() == id)
                return r;
        return -1;
    }
    // An id that is not in the tree gives row -1, hence an invalid index, and the view ends up
    // with no current row.
    void make_current(CloudTab &tab, const QString &id)
    {
        tab.nodes_tree_view->setCurrentIndex(tab.nodes_tree_view->model()->index(row_of(tab, id), 0));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to be set before create_singleton() below constructs the manager.
        CloudAppManager::start_account_refresh_on_construction = false;
        // Every AWS call goes to a closed loopback port and fails at once.
        velmoracore::core_conf_glbl().aws__endpoint_url = QStringLiteral("http://127.0.0.1:9");
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        velmoracore::CloudRegions::set_k8s_configs({});
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        CloudAppManagerFactory::create_singleton(win.get());
        // The handler captures this object and appends to its list, so a test can check that
        // nothing was reported.
        velmoracore::set_ui_thread_error_handler([this](std::exception_ptr e) { errors << velmoracore::Err::describe(e); });
        aws = aws_region(QStringLiteral("eu-west-1"));
        k8s = k8s_region(QStringLiteral("https://k8s.invalid"));
        local = velmoracore::CloudRegions::get_local_container_region();
    }

    void init()
    {
        errors.clear();
        m().set_region_list({aws, local});
        // Without this, the region remembered by an earlier test would be selected again as soon
        // as the next tab opens.
        preferences_store_glbl().cloud__last_region_key(QString());
        // The Kubernetes region is cleared too although it is not in the default list, because
        // some tests add it and store a worker for it. The explicit pointer types give the braced
        // list one common element type.
        for (const auto &r : {CloudRegionPtr(aws), local, CloudRegionPtr(k8s)})
            set_nodes(r, {});
    }

    void frame_actions_and_hidden_main_actions()
    {
        ModalBoxDriver boxes;
        auto tab = make_open_tab();
        QCOMPARE(tab->state(), TabState::READY);
        QCOMPARE(tab->header_label->text(), QStringLiteral("Velmora AI Cloud Workers"));
        QCOMPARE(tab->cloud_region_combo->objectName(), QStringLiteral("cloud_region_combobox"));
        QCOMPARE(tab->cloud_region_combo->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(tab->cloud_region_combo->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(tab->get_main_frame_actions_to_hide(),
                 (QStringList{"copy", "save", "save_as", "save_toolbar", "rename", "export_data", "apply_steps"}));
        // The menu is looked up by its text in the window's menu bar, so the check covers what the
        // user sees there and not only the tab's own actions.
        QMenu *cloud_menu = nullptr;
        for (QAction *a : win->menubar->actions())
            if (a->menu() && a->text() == QStringLiteral("Cloud"))
                cloud_menu = a->menu();
        QVERIFY(cloud_menu);
        QStringList texts;
        for (QAction *a : cloud_menu->actions())
            texts << a->text();
        // Compares the full sequence, so order counts. A separator would show up as an extra empty
        // text.
        QCOMPARE(texts, (QStringList{"Reload", "Start New", "Stop", "Resume", "Reboot", "Reset", "Terminate", "Replicate",
                                     "Terminal", "Notebook", "MLflow", "Worker Log"}));
        const auto [names, actions] = tab->get_tab_name_right_click_actions();
        QVERIFY(!names);
        QCOMPARE(actions->size(), 2);
        QCOMPARE(actions->at(0)->text(), QStringLiteral("Reload"));
        QCOMPARE(actions->at(1)->text(), QStringLiteral("Start New"));
        // Opening the tab with no region selected must not bring up any box.
        QCOMPARE(boxes.count(), 0);
        tab->delete_();
    }

    // Shown, the box and its list are as wide as the longest entry: no region name is cut.
    void region_box_fits_its_longest_entry()
    {
        ModalBoxDriver boxes;
        auto tab = make_open_tab();
        QWidget *page = tab->tab_widget.data();
        page->resize(900, 500);
        page->show();
        // The sizes are measured on the exposed page, with pending layout work processed first;
        // before that the box may not have its final width.
        QVERIFY(QTest::qWaitForWindowExposed(page));
        QComboBox *box = tab->cloud_region_combo;
        QCOMPARE(box->count(), 3);
        QCoreApplication::processEvents();
        for (int i = 0; i < box->count(); ++i) {
            // Makes each entry current in turn, since the edit field has to hold whichever one is
            // chosen. These are real selections and may start refreshes, which the select() call
            // near the end waits for.
            box->setCurrentIndex(i);
            QCoreApplication::processEvents();
            // The option is filled by hand because QComboBox::initStyleOption() is protected. The
            // style then returns the text area alone, without the frame and the arrow.
            QStyleOptionComboBox opt;
            opt.initFrom(box);
            opt.currentText = box->itemText(i);
            opt.currentIcon = box->itemIcon(i);
            opt.iconSize = box->iconSize();
            const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box);
            // An icon takes its width plus a gap of 4 pixels: a 16 pixel icon before a text 100
            // pixels wide needs 120, and without an icon the text needs just its 100.
            const int icon = opt.currentIcon.isNull() ? 0 : opt.iconSize.width() + 4;
            const int needed = box->fontMetrics().horizontalAdvance(opt.currentText) + icon;
            QVERIFY2(field.width() >= needed, qPrintable(QStringLiteral("%1: %2 of %3").arg(opt.currentText).arg(field.width()).arg(needed)));
        }
        // The list draws each entry as a checkable menu item beside its icon, wider than the box
        // measures its text: the list pops up wide enough for the widest entry.
        box->showPopup();
        QAbstractItemView *list = box->view();
        // Polled, since the list need not be visible at the moment showPopup() returns.
        QTRY_VERIFY(list->isVisible());
        QVERIFY2(list->width() >= CloudTab::region_list_width(box),
                 qPrintable(QStringLiteral("%1 of %2").arg(list->width()).arg(CloudTab::region_list_width(box))));
        box->hidePopup();
        select(*tab, nullptr);
        page->hide();
        tab->delete_();
    }

    void region_box_fill_remember_and_keep()
    {
        ModalBoxDriver boxes;
        {
            auto tab = make_open_tab();
            QComboBox *box = tab->cloud_region_combo;
            QCOMPARE(box->count(), 3);
            QCOMPARE(box->itemText(0), QStringLiteral("Please select"));
            // The placeholder carries no data, which tells it apart from a region entry holding a
            // key.
            QVERIFY(!box->itemData(0).isValid());
            QCOMPARE(box->itemText(1), aws->long_name);
            QCOMPARE(box->itemData(1).toString(), aws->hash_key());
            QCOMPARE(box->itemText(2), QStringLiteral("Local Container"));
            QVERIFY(!tab->selected_region());
            QVERIFY(tab->_region_combo_items_are_up_to_date({aws, local}));
            QVERIFY(tab->_region_combo_items_are_up_to_date({local, aws})); // order is not compared
            QVERIFY(!tab->_region_combo_items_are_up_to_date({aws}));
            // Two regions here and two in the box, but one is different: comparing the counts
            // alone would wrongly call the box up to date.
            QVERIFY(!tab->_region_combo_items_are_up_to_date({aws, k8s}));
            select(*tab, aws);
            QCOMPARE(preferences_store_glbl().cloud__last_region_key(), std::optional<QString>(aws->hash_key()));
            select(*tab, nullptr); // "Please select" keeps the setting
            QCOMPARE(preferences_store_glbl().cloud__last_region_key(), std::optional<QString>(aws->hash_key()));
            tab->delete_();
        }
        {
            // A second run reads the remembered region from app.conf.
            auto tab = make_open_tab();
            QCOMPARE(tab->selected_region()->hash_key(), aws->hash_key());
            // The region goes away: "Please select", the setting kept.
            m().set_region_list({local});
            // Losing the region moves the box to the placeholder, and that move must not overwrite
            // the stored key. The key is what lets the same region be selected again once it
            // returns.
            QVERIFY(!tab->selected_region());
            QCOMPARE(tab->cloud_region_combo->count(), 2);
            QCOMPARE(preferences_store_glbl().cloud__last_region_key(), std::optional<QString>(aws->hash_key()));
            // It comes back: selected again.
            m().set_region_list({aws, local});
            QCOMPARE(tab->selected_region()->hash_key(), aws->hash_key());
            tab->delete_();
        }
        wait_refreshes();
    }

    void region_lock_held_elsewhere_shows_error_and_keeps_items()
    {
        ModalBoxDriver boxes;
        auto tab = make_open_tab();
        const int before = boxes.count();
        {
            // The hold has to outlast the time _refresh_region_list() is willing to wait for the
            // lock; with a shorter one the refresh would get the lock and show no box.
            LockHolder hold(m().region_list_lock(), 3600);
            tab->_refresh_region_list();
        }
        QCOMPARE(boxes.count(), before + 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Error"));
        QVERIFY(boxes.last().text.startsWith(QStringLiteral("An error occurred:\n\nAn error occurred while loading cloud regions")));
        // The failed refresh leaves the placeholder and both regions in place.
        QCOMPARE(tab->cloud_region_combo->count(), 3);
        // If signals stayed blocked after the error, later choices in the box would no longer
        // reach the tab.
        QVERIFY(!tab->cloud_region_combo->signalsBlocked());
        tab->delete_();
    }

    void visibility_by_region_kind()
    {
        ModalBoxDriver boxes;
        m().set_region_list({aws, local, k8s});
        auto tab = make_open_tab();
        // Asks the action itself, so the popup menu does not have to be opened.
        auto visible = [&](const char *name) { return tab->_find_action(QString::fromLatin1(name))->popup_action->isVisible(); };
        struct Row {
            CloudRegionPtr region;
            bool start_stop_reboot;
            bool replicate;
        };
        // Kubernetes hides start, stop, reboot and replicate; the local container hides only
        // replicate; AWS shows them all, and so does having no region. The last row follows a real
        // region, so it also checks that hidden actions come back.
        const QList<Row> rows = {{k8s, false, false}, {local, true, false}, {aws, true, true}, {nullptr, true, true}};
        for (const Row &row : rows) {
            select(*tab, row.region);
            for (const char *n : {"start", "stop", "reboot"})
                QCOMPARE(visible(n), row.start_stop_reboot);
            QCOMPARE(visible("replicate"), row.replicate);
            for (const char *n : {"reload", "launch", "reset", "terminate", "ssh", "notebook", "mlflow", "node_log"})
                QVERIFY(visible(n));
        }
        tab->delete_();
        wait_refreshes();
    }

    void worker_tree_columns_rows_and_current_row()
    {
        ModalBoxDriver boxes;
        m().set_region_list({aws, local, k8s});
        auto tab = make_open_tab();
        QTreeView *view = tab->nodes_tree_view;
        // No region at the first fill: the disk columns are hidden in the first model too.
        for (int c : {9, 10, 11})
            QVERIFY(view->isColumnHidden(c));
        select(*tab, k8s);
        set_nodes(k8s, {worker(k8s, "k1")});
        tab->refresh_node_views();
        QCOMPARE(view->model()->rowCount(), 1);
        QVERIFY(view->isColumnHidden(VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_TOTAL));

        select(*tab, aws);
        QVERIFY(view->isColumnHidden(VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE)); // no workers yet
        set_nodes(aws, {worker(aws, "a1"), worker(aws, "a2")});
        tab->refresh_node_views();
        for (int c : {9, 10, 11})
            QVERIFY(!view->isColumnHidden(c));
        QCOMPARE(view->model()->rowCount(), 2);
        QVERIFY(dynamic_cast<VMRCloudNodeTreeModel *>(view->model()));
        make_current(*tab, "a2");

        // Nothing changed: the same model, row and widths.
        auto *model = view->model();
        const int width = view->columnWidth(2);
        tab->_on_cloud_nodes_changed();
        // Compares model pointers: with unchanged workers the tree must keep its model, and with
        // it the current row and the column widths.
        QCOMPARE(view->model(), model);
        QCOMPARE(view->currentIndex().row(), 1);
        QCOMPARE(view->columnWidth(2), width);

        // Only free figures changed: a new model showing them, the same worker current.
        auto a1 = worker(aws, "a1");
        auto a2 = worker(aws, "a2");
        a2->free_mem_gb = 1.0;
        set_nodes(aws, {a2, a1});
        tab->_on_cloud_nodes_changed();
        QVERIFY(view->model() != model);
        QCOMPARE(view->currentIndex().row(), row_of(*tab, "a2"));
        QCOMPARE(row_of(*tab, "a2"), 0);
        // Compares pointers: the selected worker is the newly stored object, not the earlier one
        // with the same id.
        QCOMPARE(tab->_get_selected_node(), a2);
        QVERIFY(view->model()->index(0, VMRCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM).data().toString().contains(QStringLiteral("1")));

        // The worker left the manager's list: no selected worker.
        set_nodes(aws, {a1});
        // The view has not been refreshed here, so a2 is still its current row. The selected
        // worker must therefore be checked against the manager's list and not taken from the tree
        // alone.
        QVERIFY(!tab->_get_selected_node());
        tab->delete_();
        wait_refreshes();
    }

    // Feeds the test below through the _data suffix. The padding is a tenth of the width, cut to a
    // whole number and limited to 30: 79 gives 7, 300 gives exactly 30, and 1000 would give 100
    // but stays at 30.
    void column_padding_truncates_and_caps_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("padding");
        QTest::newRow("79 -> 7.9") << 79 << 7;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("at the cap") << 300 << 30;
        QTest::newRow("over the cap") << 1000 << 30;
    }
    void column_padding_truncates_and_caps()
    {
        QFETCH(int, width);
        QFETCH(int, padding);
        QCOMPARE(CloudTab::column_padding(width), padding);
    }

    void nested_rebuild_runs_once_after()
    {
        ModalBoxDriver boxes;
        auto tab = make_open_tab();
        select(*tab, aws);
        set_nodes(aws, {worker(aws, "a1")});
        // A rebuild asked for while one holds the lock (as from a nested event loop).
        tab->_refresh_nodes_tree_view_lock.lock();
        // This same thread holds the lock, so the call has to come back without waiting for it,
        // and without an error reaching the handler. After the unlock, a further call builds the
        // tree with its one worker.
        tab->_refresh_nodes_tree_view();
        tab->_refresh_nodes_tree_view_lock.unlock();
        QVERIFY(errors.isEmpty());
        tab->_refresh_nodes_tree_view();
        QCOMPARE(tab->nodes_tree_view->model()->rowCount(), 1);
        tab->delete_();
        wait_refreshes();
    }

    void commands_refuse_or_reach_the_manager()
    {
        ModalBoxDriver boxes;
        // Declared before the tab, so it is destroyed after it and the recorders stay valid for as
        // long as the tab can call them.
        CommandLog log;
        auto tab = make_open_tab();
        select(*tab, aws);
        // Each id says what the worker stands for: "ready" is ready and running, "busy" is pending
        // and not ready.
        set_nodes(aws, {worker(aws, "ready"), worker(aws, "busy", false, NodeState::PENDING)});
        tab->refresh_node_views();
        tab->nodes_tree_view->setCurrentIndex(QModelIndex());

        struct Case {
            const char *action;
            const char *current; // "" for none
            bool loading;
            const char *box;     // expected text; "" for no box
            const char *title; // the box's title
            const char *call;    // expected call; "" for none
        };
        // Start, stop, reset and ssh accept the busy worker, so they need only a selection.
        // Notebook and the log refuse it because they need a ready one. The first log case has a
        // ready worker selected, so only the running log read can cause its refusal. Launch needs
        // no worker and passes on the selected region.
        const Case cases[] = {
            {"start", "", false, "Cloud Worker is not selected, please select a Cloud Worker to resume.", "Info", ""},
            {"reboot", "", false, "Cloud Worker is not selected, please select a Cloud Worker to reboot.", "Info", ""},
            {"stop", "", false, "Cloud Worker is not selected, please select a Cloud Worker to stop.", "Info", ""},
            {"reset", "", false, "Cloud Worker is not selected, please select a Cloud Worker to reset", "Info", ""},
            {"terminate", "", false, "Cloud Worker is not selected, please select a Cloud Worker to terminate.", "Info", ""},
            {"ssh", "", false, "Please select a Cloud Worker to use ssh connection.", "Info", ""},
            {"notebook", "busy", false, "Please select a Cloud Worker which is ready to use Jupyter Notebook", "Info", ""},
            {"mlflow", "", false, "Please select a Cloud Worker which is ready to use Mlflow", "Info", ""},
            {"node_log", "ready", true, "An error occurred:\n\nView log is busy.\nAlready working on reading Cloud Worker logs..", "Error", ""},
            {"node_log", "", false, "Cloud Worker is not selected, please select a Cloud Worker to view its log.", "Info", ""},
            {"node_log", "busy", false, "Cloud Worker is not ready.\nPlease select a Cloud Worker which is in ready state to view its logs.", "Error", ""},
            {"start", "busy", false, "", "", "start_or_reboot:busy:0"},
            {"reboot", "ready", false, "", "", "start_or_reboot:ready:1"},
            {"stop", "busy", false, "", "", "stop_node:busy"},
            {"reset", "busy", false, "", "", "reset_node:busy"},
            {"terminate", "ready", false, "", "", "terminate_node:ready"},
            {"ssh", "busy", false, "", "", "ssh_node:busy"},
            {"notebook", "ready", false, "", "", "notebook_node:ready"},
            {"mlflow", "ready", false, "", "", "mlflow_node:ready"},
            {"node_log", "ready", false, "", "", "get_node_logs:ready"},
            {"launch", "", false, "", "", "launch_with_dialog:AWS:123456789012:eu-west-1"},
        };
        for (const Case &c : cases) {
            const QString what = QStringLiteral("%1 on '%2'").arg(QLatin1String(c.action), QLatin1String(c.current));
            if (*c.current)
                make_current(*tab, QString::fromLatin1(c.current));
            else
                tab->nodes_tree_view->setCurrentIndex(QModelIndex());
            log.loading_logs = c.loading;
            log.calls.clear();
            // The driver keeps counting across cases, so each case compares with the count just
            // before its trigger: exactly one more box, or none.
            const int before = boxes.count();
            // Goes through the menu action, so the connection from the action to its handler is
            // tested along with the handler.
            tab->_find_action(QString::fromLatin1(c.action))->popup_action->trigger();
            if (*c.box) {
                QVERIFY2(boxes.count() == before + 1, qPrintable(what));
                QCOMPARE(boxes.last().text, QString::fromUtf8(c.box));
                QCOMPARE(boxes.last().title, QString::fromLatin1(c.title));
            } else {
                QVERIFY2(boxes.count() == before, qPrintable(what));
            }
            // Checked for refusals as well: a box must come without any command, and an accepted
            // action must make exactly one call.
            QCOMPARE(log.calls, *c.call ? QStringList{QString::fromLatin1(c.call)} : QStringList{});
        }
        QVERIFY(errors.isEmpty());
        tab->delete_();
        wait_refreshes();
    }

    void launch_and_reload_without_region()
    {
        ModalBoxDriver boxes;
        CommandLog log;
        auto tab = make_open_tab();
        const int started = m().refresh_tasks_started();
        tab->_on_reload();
        // The counter of started tasks shows that reloading with no region starts no refresh; an
        // empty tree alone would not prove it.
        QCOMPARE(m().refresh_tasks_started(), started);
        QCOMPARE(tab->nodes_tree_view->model()->rowCount(), 0);
        tab->on_launch();
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Region first"));
        QVERIFY(log.calls.isEmpty());
        tab->delete_();
    }

    void replication()
    {
        ModalBoxDriver boxes;
        CommandLog log;
        UrlRecorder urls;
        auto tab = make_open_tab();
        select(*tab, aws);
        auto src = worker(aws, "i-src");
        // Ready but stopped, so the refusal below must come from the state and not from the ready
        // flag.
        auto stopped = worker(aws, "i-stopped", true, NodeState::STOPPED);
        // The name has brackets of its own, giving the entry "odd (name) (i-0b2)". Taking the id
        // from the first pair would yield "name"; only the last pair holds the id.
        auto other = worker(aws, "i-0b2", true, NodeState::RUNNING, QStringLiteral("odd (name)"));
        auto not_ready = worker(aws, "i-nr", false);
        set_nodes(aws, {src, stopped, not_ready});
        tab->refresh_node_views();

        // No worker selected.
        tab->nodes_tree_view->setCurrentIndex(QModelIndex());
        tab->_on_replicate();
        QCOMPARE(boxes.last().text, QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to replicate"));

        // A source that is not running: No opens nothing, Yes opens the guide once.
        make_current(*tab, "i-stopped");
        // The answer is queued before the call, because the box is modal and _on_replicate() does
        // not return until it is closed.
        boxes.push(ModalAction::press(QMessageBox::No));
        tab->_on_replicate();
        QCOMPARE(boxes.last().title, QStringLiteral("Cloud Worker is not running"));
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        QVERIFY(urls.urls.isEmpty());
        boxes.push(ModalAction::press(QMessageBox::Yes));
        tab->_on_replicate();
        QCOMPARE(urls.urls.size(), 1);
        QCOMPARE(urls.urls[0].toString(), QStringLiteral("https://docs.aws.amazon.com/AWSEC2/latest/UserGuide/ebs-attaching-volume.html"));

        // Only the source and a worker that is not ready besides the stopped one: the stopped
        // one is ready, so first drop it to see the warning.
        set_nodes(aws, {src, not_ready});
        tab->refresh_node_views();
        make_current(*tab, "i-src");
        tab->_on_replicate();
        QCOMPARE(boxes.last().title, QStringLiteral("Please launch another Cloud Worker"));

        // Cancelled choice, then a chosen target whose name holds brackets.
        set_nodes(aws, {src, not_ready, other});
        tab->refresh_node_views();
        make_current(*tab, "i-src");
        // The false flag picks the entry but cancels the dialog, so no command may be recorded
        // even though a valid target was chosen.
        boxes.push_dialog(DialogAction::item(QStringLiteral("odd (name) (i-0b2)"), false));
        tab->_on_replicate();
        QVERIFY(log.calls.isEmpty());
        boxes.push_dialog(DialogAction::item(QStringLiteral("odd (name) (i-0b2)")));
        tab->_on_replicate();
        // One entry out of three stored workers: the source itself and the worker that is not
        // ready are not offered as targets.
        QCOMPARE(boxes.dialog_records().last().items, QStringList{QStringLiteral("odd (name) (i-0b2)")});
        QCOMPARE(boxes.dialog_records().last().label_text, QStringLiteral("Source Cloud Worker : w-i-src \nTarget Cloud Worker : "));
        QCOMPARE(log.calls, QStringList{QStringLiteral("replicate_node:i-src>i-0b2")});
        tab->delete_();
        wait_refreshes();
    }

    void tab_manager_opens_the_real_tab()
    {
        ModalBoxDriver boxes;
        CommandLog log;
        TabManager tm;
        // The window gets a raw pointer to a manager on this test's stack, so it is set back to
        // null at the end, before that manager is destroyed.
        win->pane_hub = &tm;
        // The true argument asks for a launch together with the opening, which is why a box is
        // expected further down.
        tm._on_open_fleet_pane_requested(true);
        wait_refreshes();
        auto *tab = dynamic_cast<CloudTab *>(tm.single_fleet_pane.get());
        QVERIFY(tab);
        QCOMPARE(tab->tab_id, AppDef::TAB_ID_CLOUD);
        QCOMPARE(tab->tab_name(), QStringLiteral("Cloud Workers"));
        // The launch asked for with the opening found no region selected.
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Region first"));
        win->pane_hub = nullptr;
    }

    void cleanupTestCase()
    {
        // Running refreshes finish first, then the singleton goes, and the window it was given
        // goes last.
        wait_refreshes();
        CloudAppManagerFactory::destroy_singleton();
        win.reset();
    }
};

// Supplies main() with an application object that supports widgets. The moc include after it is
// needed because classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TstCloudTab)
#include "tst_cloud_tab.moc"
