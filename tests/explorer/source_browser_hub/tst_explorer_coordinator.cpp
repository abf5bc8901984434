// The explorer widget and its coordinator offscreen: splitter and divider, groups and their
// order, opening pages (default, clicks, unknown uuid, cancel), forwarded commands, region and
// worker events, teardown (once, also when it fails), the locks' time-out, and the explorer
// tab through the tab manager's own creation function.
#include "app/common_visuals/sampling_settings_widget.h"
#include "app/outline_structures/explore_conn_tree.h"
#include "forms/subset_panel_form/subset_panel_form.h"
#include "app/pane_hub/tab_creators.h"
#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "explorer/area_landing/exp2_region_home_page_widget.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/disk_source/exp2_local_file_conn_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_pane/exp2_tab.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"

#include <QtTest>

#include <thread>

using namespace velmora;
using velmoracore::LogCapture;

namespace {

// A page that records what the coordinator asks of it.
class FakePage : public Exp2ConnMgr {
public:
    FakePage(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr task, QWidget *holder)
        : Exp2ConnMgr(std::move(conn), std::move(task), holder)
    {
    }
    // The page's widget is a bare QWidget parented to the holder, so Qt deletes it along with the
    // holder if no teardown has done so earlier.
    void create_conn_widget() override { conn_widget = new QWidget(conn_holder_widget.data()); }
    void on_display() override { ++displays; }
    void refresh() override
    {
        // Counted before the throw, so a refresh that fails is counted as well;
        // busy_flag_refusals_and_reload relies on this when it expects 3 after one failure and two
        // successes.
        ++refreshes;
        if (fail_refresh)
            throw velmoracore::SystemError(QStringLiteral("refresh failed"));
    }
    // Succeeds without doing anything unless the flag is set, in which case the teardown has to
    // cope with an exception from the page.
    void _un_register_events() override
    {
        if (throw_on_unregister)
            throw velmoracore::SystemError(QStringLiteral("unregister failed"));
    }
    int displays = 0;
    int refreshes = 0;
    bool fail_refresh = false;
    bool throw_on_unregister = false;
};

// Uses one string for uuid, name and key, so a test can find the connection by whichever the
// coordinator looks at. The configuration is a local-file one whatever the region, since these
// tests look at grouping and lookups and not at the data source.
velmoracore::DefinedConnectionPtr saved_conn(const QString &uuid, const velmoracore::CloudRegionPtr &region)
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->uuid = uuid;
    c->name = uuid;
    c->key = uuid;
    c->region = region;
    c->conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
    return c;
}

// Uuid, instance id and name are all the given id. The record is marked ready in every state, so a
// STOPPING record differs from a running one by its state alone.
velmoracore::CloudNodePtr node_record(const QString &id, const velmoracore::CloudRegionPtr &region,
                                      velmoracore::NodeState state = velmoracore::NodeState::RUNNING)
{
    auto n = std::make_shared<velmoracore::CloudNode>();
    n->uuid = id;
    n->instance_id = id;
    n->name = id;
    n->region = region;
    n->state = state;
    n->ready = true;
    return n;
}

// An explorer widget with its coordinator in a shown host window. Members are built in declaration
// order, so host exists before the constructor body makes w its child. On destruction host goes
// first and takes w with it, and mgr follows; keep this in mind before reordering the members.
struct Explorer {
    Explore2TaskPtr task;
    Exp2Widget *w;
    std::unique_ptr<Exp2WidgetMgr> mgr;
    QWidget host;
    explicit Explorer(Explore2Mode mode = Explore2Mode::LOAD, Explore2TaskArgs args = {})
        : task(std::make_shared<const Explore2Task>(mode, args))
    {
        // The widget is created before the coordinator, which takes it as an argument, and both
        // receive the same task object. Ownership of w lies with host through the Qt parent, so
        // the raw pointer is never deleted here.
        w = new Exp2Widget(&host, task);
        mgr = std::make_unique<Exp2WidgetMgr>(w, task);
        host.resize(1000, 700);
        w->resize(1000, 700);
        host.show();
    }
    // A fake page registered and shown as the coordinator would.
    std::shared_ptr<FakePage> add_page(const QString &uuid, const velmoracore::CloudRegionPtr &region,
                                       const velmoracore::CloudNodePtr &node = nullptr)
    {
        // The node is set before the page is registered, so the coordinator never holds a page
        // whose worker is still to be filled in. Registering and adding to the widget are separate
        // steps, and neither makes the page current; a test does that with
        // _change_current_conn_mgr.
        auto page = Exp2ConnMgr::make<FakePage>(saved_conn(uuid, region), task, w->ui->conn_container);
        page->node = node;
        mgr->_update_conn_mgr_list(page);
        w->add_widget(page->conn_widget.data());
        return page;
    }
    // Walks the coordinator's map directly instead of asking _get_conn_mgr, because that lookup
    // already returns nothing for a page under teardown. This one stays true until the teardown
    // has really dropped the entry, which is what the waits in the tests need.
    bool registered(const QString &uuid) const
    {
        for (const auto &e : mgr->_conn_mgrs_map)
            if (e.first == uuid)
                return true;
        return false;
    }
};

// Runs a callback inside the constructor of the next widget given the watched parent (the
// child is announced to its parent while it is being made).
class ChildAddedHook : public QObject {
public:
    ChildAddedHook(QObject *watched, std::function<void()> fn) : m_watched(watched), m_fn(std::move(fn))
    {
        watched->installEventFilter(this);
    }
    void off() { m_watched->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded && m_fn) {
            // The callback is moved out and the member cleared before the call, so it runs at most
            // once. A further child added while it runs, or afterwards, finds m_fn empty and
            // passes straight through; the explicit nullptr is needed because a moved-from
            // std::function has no specified state.
            auto fn = std::move(m_fn);
            m_fn = nullptr;
            fn();
        }
        // The event is not swallowed, so the watched object still handles its new child as usual.
        return false;
    }

private:
    QObject *m_watched;
    std::function<void()> m_fn;
};

} // namespace

// Each test builds its own Explorer, but the main window, the box driver, the fleet singleton and
// the global cloud manager are shared by them all. Tests that depend on node lists therefore first
// wait for running refreshes, and tests that change shared state put back what they can before
// they end.
class TstExplorerCoordinator : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    // Answers the boxes of the worker refreshes a reload starts.
    std::unique_ptr<velmora::test::ModalBoxDriver> boxes;

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        boxes = std::make_unique<velmora::test::ModalBoxDriver>();
        // The start-up account refresh would refresh every region at a moment no test chooses.
        CloudAppManager::start_account_refresh_on_construction = false;
        // Comes after the flag is cleared, because the flag concerns what the construction of the
        // manager starts.
        CloudAppManagerFactory::create_singleton();
    }

    void widget_panes_and_divider()
    {
        for (const bool dark : {false, true}) {
            // Set before the Explorer is built, since the style sheet is checked on the freshly
            // made widget with no theme change in between.
            runtime_snapshot_glbl().is_dark_mode = dark;
            Explorer e(Explore2Mode::SAVE); // a save task starts with the tree shown
            auto *ui = e.w->ui.get();
            QCOMPARE(ui->conn_tree_container->minimumSize(), QSize(200, 0));
            QCOMPARE(ui->conn_tree_container_vl->itemAt(0)->widget(), e.w->conn_tree_widget);
            QVERIFY(ui->conn_tree_container->isVisible());
            QCOMPARE(ui->conn_left_pane_controller_button->toolTip(), QStringLiteral("Hide Connections"));
            QVERIFY(ui->main_splitter->styleSheet().contains(dark ? QStringLiteral("rgb(40, 40, 40)")
                                                                  : QStringLiteral("rgb(212, 216, 221)")));
            // The single button toggles the pane. After the click the tool tip names the opposite
            // action, and the splitter gives the hidden pane a width of 0.
            QTest::mouseClick(ui->conn_left_pane_controller_button, Qt::LeftButton);
            QVERIFY(!ui->conn_tree_container->isVisible());
            QCOMPARE(ui->conn_left_pane_controller_button->toolTip(), QStringLiteral("Show Connections"));
            QCOMPARE(ui->main_splitter->sizes().value(0), 0);
            e.w->set_conn_tree_visibility(true);
            const auto sizes = ui->main_splitter->sizes();
            // A worked case: at a host width of 1000 the ratio 200 : 2000 would leave the tree
            // about 91 pixels, which is below its minimum of 200. The splitter therefore holds it
            // at the minimum, and the page area takes the rest and stays the wider one.
            QVERIFY(sizes.value(0) >= 200 && sizes.value(1) > sizes.value(0)); // 200 : 2000, the pane at its minimum
        }
        // The snapshot is global, so the light mode is restored for whatever is built next.
        runtime_snapshot_glbl().is_dark_mode = false;
        Explorer load; // a load task starts with the tree hidden
        QVERIFY(!load.w->ui->conn_tree_container->isVisible());
    }

    void construction_and_default_page()
    {
        Explorer e;
        // The state before initialize(): construction alone already makes the group of the local
        // region, but opens no page, so the container still shows its default widget.
        QVERIFY(e.mgr->events);
        const auto groups = e.mgr->get_conn_group_list();
        QCOMPARE(groups.size(), 1);
        QVERIFY(groups[0]->region->is_local());
        QVERIFY(e.mgr->get_conn_mgr_list().isEmpty());
        QVERIFY(!e.mgr->get_current_conn_mgr());
        QCOMPARE(e.w->ui->conn_container->currentWidget(), e.w->ui->conn_container_default_widget);

        int changes = 0;
        // Connected before initialize(), so that the change made by opening the default page is
        // counted; exactly one is expected.
        e.mgr->events->connect_current_connection_mgr_changed([&] { ++changes; });
        e.mgr->initialize();
        auto current = std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(e.mgr->get_current_conn_mgr());
        QVERIFY(current);
        QCOMPARE(e.w->ui->conn_container->currentWidget(), current->conn_widget.data());
        QCOMPARE(changes, 1);
        // A second initialize opens nothing new.
        e.mgr->initialize();
        QCOMPARE(e.mgr->get_conn_mgr_list().size(), 1);

        // The OK road hands on the very result the page built.
        Explore2ResultBasePtr got;
        e.mgr->events->connect_ok([&](const Explore2ResultBasePtr &r) { got = r; });
        // The result is planted on the page by hand and the page's own OK event is raised.
        // Comparing raw pointers shows that the coordinator passes the same object on, where an
        // equal copy would fail.
        current->explore2_result = std::make_shared<Explore2Result>(current->conn_conf, current->region);
        current->events->on_connection_ok(current.get());
        QCOMPARE(got.get(), current->explore2_result.get());

        // Without the local region allowed nothing opens.
        Explorer aws_only(Explore2Mode::LOAD, {.regions = QList<velmoracore::CloudRegionPtr>{
                                                     std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"))}});
        // The task allows a single AWS region, so there is neither a local group nor a default
        // page, and initialize() has to cope with having nothing to open.
        aws_only.mgr->initialize();
        QVERIFY(!aws_only.mgr->get_current_conn_mgr());
        QVERIFY(aws_only.mgr->get_conn_group_list().isEmpty());
    }

    void group_order_and_lookups()
    {
        Explorer e;
        auto aws1 = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("aws-1"));
        auto aws2 = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("aws-2"));
        auto k8s = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k"));
        const auto container = velmoracore::CloudRegions::get_local_container_region();
        // Removing a key that has no group must be harmless; the order checked below also shows
        // that the local group survived it.
        e.mgr->_remove_conn_group(QStringLiteral("no such key"));
        // The groups are added in an order that differs from the expected one: aws-1, aws-2, k,
        // then the container. The list still gives the two local ones first, then Kubernetes, then
        // AWS, so insertion order does not decide between kinds of region.
        e.mgr->_update_conn_group(aws1, {saved_conn(QStringLiteral("dup"), aws1)}, Exp2Tree::DATA_CONNECTION);
        e.mgr->_update_conn_group(aws2, {}, Exp2Tree::DATA_CONNECTION);
        e.mgr->_update_conn_group(k8s, {saved_conn(QStringLiteral("dup"), k8s)}, Exp2Tree::DATA_CONNECTION);
        e.mgr->_update_conn_group(container, {}, Exp2Tree::WN_FILE);
        QStringList order;
        for (const auto &g : e.mgr->get_conn_group_list())
            order << g->region->name;
        QCOMPARE(order, (QStringList{"local-computer", "Local", "k", "aws-1", "aws-2"}));
        // The same uuid in two groups: the one listed first wins.
        QCOMPARE(e.mgr->_get_defined_conn(QStringLiteral("dup"))->region.get(), k8s.get());
        // Replacing a kind's list keeps the group.
        e.mgr->_update_conn_group(aws1, {}, Exp2Tree::DATA_CONNECTION);
        // With the list of aws1 now empty, a lookup must no longer lead to its connection; only
        // the one in k8s may answer.
        QVERIFY(!e.mgr->_get_defined_conn(QStringLiteral("dup")) ||
                e.mgr->_get_defined_conn(QStringLiteral("dup"))->region.get() == k8s.get());
        QVERIFY(e.mgr->_default_connection() && e.mgr->_default_connection()->conn_conf);

        LogCapture log;
        // A uuid that belongs to no group is logged as a warning and otherwise ignored, so a stale
        // reference neither throws nor opens a page.
        e.mgr->_change_connection(QStringLiteral("gone-uuid"));
        QVERIFY(log.contains(QStringLiteral("Defined Conn uuid: gone-uuid not found"), velmoracore::LogLevel::WARNING));
        QVERIFY(!e.mgr->get_current_conn_mgr());
    }

    void click_dispatch_and_forwarded_commands()
    {
        Explorer e;
        const auto local = velmoracore::CloudRegions::get_local_region();
        // A click can arrive with no element, or on a folder that stands for no connection.
        // Neither may open a page.
        e.mgr->_on_conn_tree_item_clicked(nullptr);
        e.mgr->_on_conn_tree_item_clicked(std::make_shared<ExploreConnTreeElement>(
            QStringLiteral("folder"), local, ExploreConnTreeElementType::DIRECTORY));
        QVERIFY(!e.mgr->get_current_conn_mgr());

        // Cleared first, so that the text read afterwards can only come from the command under
        // test. With no current page the command is refused in the status bar.
        win->statusbar->clearMessage();
        e.mgr->on_new_folder();
        QCOMPARE(win->statusbar->currentMessage(), QStringLiteral("Wrong current connection manager"));

        // The element is built from the default connection, so the click takes the ordinary road
        // from a tree element to a page without initialize() having been called.
        e.mgr->_on_conn_tree_item_clicked(ExploreConnTreeElement::create_from_defined_connection(
            QStringLiteral("Local Files"), *e.mgr->_default_connection()));
        auto page = e.mgr->get_current_conn_mgr();
        QVERIFY(std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(page));
        // Read by the application: its sampling row names no worker's rows, whatever the
        // record holds (rows typed down from a higher count keep the higher one as the node's).
        auto *sampling = page->conn_widget->findChild<SamplingSettingsWidget *>();
        QVERIFY(sampling);
        QVERIFY(!sampling->read_by_worker());
        auto record = std::make_shared<velmoracore::SamplingSettings>(velmoracore::SamplingSettings::create_default_instance());
        record->sampling_technique = QStringLiteral("Top");
        record->change_with_sample_size_app(6000, true);
        record->change_with_sample_size_app(5999, false);
        QCOMPARE(record->sample_size_node, std::optional<std::int64_t>(6000));
        // The record has a node count of 6000 that did not follow the later 5999, so there is a
        // worker detail that could be described. The empty label shows that the widget leaves it
        // out when the application does the reading.
        sampling->initialize(record);
        QCOMPARE(sampling->ui->selected_advanced_settings_description_label->text(), QString());
        // A second click shows the same page.
        e.mgr->_change_connection(page->uuid);
        QCOMPARE(e.mgr->get_conn_mgr_list().size(), 1);

        // A page without file commands.
        auto other = e.add_page(QStringLiteral("other"), local);
        // FakePage derives directly from the page base class and not from the local-file page.
        // Making it current calls on_display() once, yet a file command sent to it is refused with
        // the same message as when no page is open.
        e.mgr->_change_current_conn_mgr(other);
        QCOMPARE(other->displays, 1);
        win->statusbar->clearMessage();
        e.mgr->on_nav_tree_item_delete_request();
        QCOMPARE(win->statusbar->currentMessage(), QStringLiteral("Wrong current connection manager"));
    }

    void busy_flag_refusals_and_reload()
    {
        Explorer e;
        const auto local = velmoracore::CloudRegions::get_local_region();
        auto a = e.add_page(QStringLiteral("a"), local);
        auto b = e.add_page(QStringLiteral("b"), local);
        e.mgr->_change_current_conn_mgr(a);
        LogCapture log;
        // The flag is raised by hand to stand for a display still in progress. While it is up,
        // both a switch to b and a reload must return early with a log entry, leaving a current
        // and its refresh count at 0.
        e.mgr->_current_conn_mgr_is_displaying = true;
        e.mgr->_change_current_conn_mgr(b);
        QVERIFY(log.contains(QStringLiteral("There is connection manager already displaying?")));
        QCOMPARE(e.mgr->get_current_conn_mgr().get(), a.get()); // nothing changed
        e.mgr->on_reload();
        QVERIFY(log.contains(QStringLiteral("Current conn manager is displaying?")));
        QCOMPARE(a->refreshes, 0);
        e.mgr->_current_conn_mgr_is_displaying = false;

        a->fail_refresh = true;
        // The page's exception must reach the caller of on_reload(). If the flag stayed up on that
        // path, every later switch and reload would be refused as in the step above.
        QVERIFY_THROWS_EXCEPTION(velmoracore::SystemError, e.mgr->on_reload());
        QVERIFY(!e.mgr->_current_conn_mgr_is_displaying); // cleared on the failing path too
        a->fail_refresh = false;
        e.mgr->on_reload();
        e.mgr->on_reload();
        // One failed refresh plus two good ones; the two in a row show that a finished reload does
        // not block the next.
        QCOMPARE(a->refreshes, 3);
    }

    void cancel_and_teardown()
    {
        Explorer e;
        e.mgr->initialize();
        // This shared pointer keeps the page object alive after the coordinator drops it, so its
        // uuid, events and widget pointer can still be read below. It also means a new page cannot
        // reuse its address, which makes the later comparison with != meaningful.
        auto page = e.mgr->get_current_conn_mgr();
        int cancels = 0;
        e.mgr->events->connect_cancel([&] { ++cancels; });
        // In the explorer tab the page stays.
        page->events->on_connection_cancel(page.get());
        QCOMPARE(cancels, 0);
        QCOMPARE(e.mgr->get_current_conn_mgr(), page);
        // Inside a dialog, Cancel ends it and the page goes.
        e.mgr->inside_a_dialog = true;
        page->events->on_connection_cancel(page.get());
        QCOMPARE(cancels, 1);
        QVERIFY(!e.mgr->get_current_conn_mgr());
        // Under teardown the page is never handed out again.
        QVERIFY(!e.mgr->_get_conn_mgr(page->uuid));
        // The teardown ends at some later moment, so the entry is waited for. The current page, in
        // contrast, is already cleared when the cancel event returns and is checked without a
        // wait.
        QTRY_VERIFY(!e.registered(page->uuid));
        QVERIFY(e.w->ui->conn_container->indexOf(page->conn_widget.data()) < 0);
        // The next click builds a new page.
        e.mgr->_create_and_view_default_connection_mgr();
        QVERIFY(e.mgr->get_current_conn_mgr() && e.mgr->get_current_conn_mgr() != page);

        // A teardown that fails: reported in the status bar, the page still leaves.
        auto bad = e.add_page(QStringLiteral("bad"), velmoracore::CloudRegions::get_local_region());
        // Set only after the page is registered, so the failure strikes in the teardown. An
        // exception there must not leave the entry in the map or the widget in the container.
        bad->throw_on_unregister = true;
        win->statusbar->clearMessage();
        e.mgr->_remove_conn_mgr(bad);
        QTRY_VERIFY(!e.registered(QStringLiteral("bad")));
        QVERIFY(!win->statusbar->currentMessage().isEmpty());
        QVERIFY(e.w->ui->conn_container->indexOf(bad->conn_widget.data()) < 0);
    }

    void torn_down_pages_are_deleted()
    {
        Explorer e;
        e.mgr->inside_a_dialog = true; // where Cancel tears the page down
        const auto alive = [&] { return e.w->ui->conn_container->findChildren<Exp2LocalFileConnWidget *>().size(); };
        // Several rounds in a row show both that each cancel makes room for a newly built page and
        // that no widgets pile up in the container.
        for (int round = 0; round < 5; ++round) {
            e.mgr->_create_and_view_default_connection_mgr();
            auto page = e.mgr->get_current_conn_mgr();
            QVERIFY(page && page->conn_widget);
            // A QPointer turns null when its widget is destroyed, so it can be watched without
            // keeping the widget alive.
            QPointer<QWidget> widget = page->conn_widget.data();
            page->events->on_connection_cancel(page.get());
            // Deleted once its teardown has ended, never before.
            QVERIFY(widget);
            // The entry is waited for first and the widget after it, since the deletion may need
            // another turn of the event loop once the teardown has ended.
            QTRY_VERIFY(!e.registered(page->uuid));
            QTRY_VERIFY(!widget);
        }
        QCOMPARE(alive(), 0);
    }

    void home_page_lock_time_out_leaves_no_page()
    {
        Explorer e;
        auto k8s = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        // The .invalid top-level domain is reserved and does not resolve, so building the page
        // cannot reach a real console.
        k8s->k8s_config.host_url = QStringLiteral("https://console.invalid");
        const auto pages = [&] { return e.w->findChildren<Exp2RegionHomePageWidget *>().size(); };
        // The lock is free for the lookup and taken by another thread as the page is built,
        // so only the record times out.
        std::atomic<bool> take{false}, held{false};
        // This thread waits until the page is under construction, takes the lock, reports it
        // through held and keeps it for 3600 ms. The hold has to outlast the coordinator's own
        // wait for the lock; if that wait is ever lengthened, this number must grow with it.
        std::thread holder([&] {
            while (!take)
                std::this_thread::yield();
            e.mgr->_region_home_page_map_lock.lock();
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(3600));
            e.mgr->_region_home_page_map_lock.unlock();
        });
        // The hook fires on the first child announced to the explorer widget and does not return
        // until the other thread owns the lock. This works only because the lookup has released
        // the lock by then; were it still held, the other thread could not take it and the loop
        // would not end.
        ChildAddedHook hook(e.w, [&] {
            take = true;
            while (!held)
                std::this_thread::yield();
        });
        QVERIFY_THROWS_EXCEPTION(velmoracore::TimeoutError, e.mgr->_get_or_create_region_home_page(k8s));
        // Joined before anything else touches the map, so that the lookups below find the lock
        // free and do not time out themselves.
        holder.join();
        hook.off();
        // The page had been built when the lock timed out, so the failing path must delete it as
        // well as leave it unrecorded; otherwise it would linger as a child of the explorer
        // widget.
        QCOMPARE(pages(), 0);
        QVERIFY(!e.mgr->_get_region_home_page(k8s));
        // The next click builds, records and adds one page.
        auto *page = e.mgr->_get_or_create_region_home_page(k8s);
        QVERIFY(page);
        QCOMPARE(pages(), 1);
        QVERIFY(e.w->ui->conn_container->indexOf(page) >= 0);
        // The same pointer comes back, which shows that this time the page was recorded and not
        // merely shown.
        QCOMPARE(e.mgr->_get_or_create_region_home_page(k8s), page);
    }

    void reload_lists_the_local_worker()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        const auto local = velmoracore::CloudRegions::get_local_region();
        // A refresh started elsewhere could satisfy or disturb the checks below, so the region has
        // to be idle before the reload begins.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(local), velmora_test::wait_ms());
        Explorer e;
        e.mgr->initialize();
        // The driver is shared by all tests, so only boxes recorded from this index on belong to
        // this reload.
        const int boxes_before = boxes->count();
        win->statusbar->clearMessage();
        QStringList shown;
        // Each status text is collected as it appears, because a later message would replace an
        // unwanted one before the test could read it.
        auto spy = connect(win->statusbar, &QStatusBar::messageChanged, [&](const QString &m) { shown << m; });
        LogCapture log;
        e.mgr->on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(local), velmora_test::wait_ms());
        // The lambda refers to a local list, so the connection is cut as soon as the refresh has
        // ended.
        disconnect(spy);
        for (int i = boxes_before; i < boxes->count(); ++i)
            QVERIFY2(!boxes->records()[i].text.contains(QStringLiteral("Could not refresh Cloud Workers")),
                     qPrintable(boxes->records()[i].text));
        for (const QString &m : shown)
            QVERIFY2(!m.contains(QStringLiteral("is not available")), qPrintable(m));
        QVERIFY(!log.contains(QStringLiteral("Listing the Cloud Workers of region local-computer is not available")));
        const auto nodes = velmoracore::cloud_manager_glbl().get_node_list(local);
        // The local region lists exactly one worker, and the check below ties it by instance id to
        // the cloud manager's own local node.
        QVERIFY(nodes && nodes->size() == 1);
        QCOMPARE(nodes->first()->instance_id, velmoracore::cloud_manager_glbl().local_node()->instance_id);
    }

    void delete_once_and_unsubscribed()
    {
        Explorer e;
        e.mgr->initialize();
        LogCapture log;
        e.mgr->delete_();
        // The second call must find the work already begun: the start of the teardown thread is
        // logged once, not twice.
        e.mgr->delete_();
        QCOMPARE(log.count(QStringLiteral("Starting DeleteConnMgrThread")), 1);
        // No tree click reaches the coordinator any more.
        e.w->conn_tree_widget->events->on_conn_tree_item_clicked(
            ExploreConnTreeElement::create_from_defined_connection(QStringLiteral("Local Files"), *e.mgr->_default_connection()));
        QVERIFY(!e.mgr->get_current_conn_mgr());
        // The pages are torn down in the background, so the map empties some time after delete_()
        // has returned.
        QTRY_VERIFY(e.mgr->_conn_mgrs_map.isEmpty());
    }

    void region_and_worker_events()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        const auto container = velmoracore::CloudRegions::get_local_container_region();
        const auto local = velmoracore::CloudRegions::get_local_region();
        auto k8s = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k"));
        // A refresh an earlier test started would replace the planted node list when it ends.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet.is_refreshing(container) && !fleet.is_refreshing(local), velmora_test::wait_ms());
        Explorer e;
        e.mgr->_update_conn_group(container, {}, Exp2Tree::WN_FILE);
        e.mgr->_update_conn_group(k8s, {}, Exp2Tree::WN_FILE);
        auto kept_worker = node_record(QStringLiteral("w-kept"), container);
        auto stopping = node_record(QStringLiteral("w-stopping"), container, velmoracore::NodeState::STOPPING);
        // The five pages cover one case each: a worker that runs, one that is stopping, one absent
        // from the stored list, no worker at all, and a worker in another region. Only the second
        // and third may go when the container's nodes change.
        auto on_kept = e.add_page(QStringLiteral("p-kept"), container, kept_worker);
        auto on_stopping = e.add_page(QStringLiteral("p-stopping"), container, stopping);
        auto on_gone = e.add_page(QStringLiteral("p-gone"), container, node_record(QStringLiteral("w-gone"), container));
        auto no_worker = e.add_page(QStringLiteral("p-none"), container);
        auto other_region = e.add_page(QStringLiteral("p-k8s"), k8s, node_record(QStringLiteral("w-k"), k8s));

        velmoracore::cloud_manager_glbl().store_node_list(container, {kept_worker, stopping});
        LogCapture log;
        e.mgr->_on_cloud_nodes_changed(container);
        // Two matches stand for p-stopping and p-gone. A page that never had a worker is not
        // treated as having lost one, so p-none is neither logged nor removed.
        QCOMPARE(log.count(QStringLiteral(". Node is none or about to stop.")), 2);
        QTRY_VERIFY(!e.registered(QStringLiteral("p-stopping")) && !e.registered(QStringLiteral("p-gone")));
        QVERIFY(e.registered(QStringLiteral("p-kept")) && e.registered(QStringLiteral("p-none")) &&
                e.registered(QStringLiteral("p-k8s")));

        // By instance id, in any region.
        e.mgr->delete_connections_of_node(nullptr);
        // The record names the container region while the page lives in k8s, and it is a different
        // object from the page's node. The page still goes, because the instance id w-k is the
        // same.
        e.mgr->delete_connections_of_node(node_record(QStringLiteral("w-k"), container));
        QTRY_VERIFY(!e.registered(QStringLiteral("p-k8s")));

        // A region list without the local container: its group and pages go, the local group stays.
        fleet.set_region_list({k8s});
        // The list passed above holds k8s only. The container therefore loses its group together
        // with its two remaining pages, while the local group stays although it is not in the list
        // either.
        e.mgr->_on_regions_changed();
        QStringList keys;
        for (const auto &g : e.mgr->get_conn_group_list())
            keys << g->hash_key();
        QVERIFY(keys.contains(local->hash_key()));
        QVERIFY(!keys.contains(container->hash_key()));
        QTRY_VERIFY(!e.registered(QStringLiteral("p-kept")) && !e.registered(QStringLiteral("p-none")));
        // The node list is global, so the planted workers are taken out again for the tests that
        // follow.
        velmoracore::cloud_manager_glbl().store_node_list(container, {});
    }

    void lock_time_out_changes_nothing()
    {
        Explorer e;
        std::atomic<bool> held{false};
        std::thread holder([&] {
            e.mgr->_conn_groups_map_lock.lock();
            held = true;
            // The hold of 3600 ms exceeds the 3000 ms lock wait by 600 ms, enough for the time-out
            // to strike while the lock is still taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(3600));
            e.mgr->_conn_groups_map_lock.unlock();
        });
        // Without this wait the call below could get the lock before the other thread does, and
        // nothing would time out.
        while (!held)
            std::this_thread::yield();
        QElapsedTimer t;
        t.start();
        QString message;
        try {
            e.mgr->_update_conn_group(std::make_shared<velmoracore::AWSRegion>(QStringLiteral("x")), {},
                                      Exp2Tree::DATA_CONNECTION);
        } catch (const velmoracore::TimeoutError &err) {
            message = err.kind() + QStringLiteral(": ") + err.message();
        }
        QCOMPARE(message, QStringLiteral("TimeoutError: Timed out after 3000 ms waiting for a lock"));
        // The lower bound of 2900 ms leaves 100 ms for timer inaccuracy, while still showing that
        // the call waited and did not give up at once.
        QVERIFY(t.elapsed() >= 2900);
        holder.join();
        // Only the local group made at construction is there, so the region x was not added
        // halfway. The thread has been joined by now, which leaves the lock free for this read.
        QCOMPARE(e.mgr->get_conn_group_list().size(), 1);
    }

    void view_models_opens_the_first_model_connection()
    {
        Explorer e;
        auto k8s = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        // Makes a model connection whose uuid, name and key are the same string. Its region is the
        // Kubernetes one in each case, even for models-c, which is later filed under the container
        // group.
        auto model = [&](const QString &uuid) {
            auto c = std::make_shared<velmoracore::ModelsConnection>();
            c->uuid = uuid;
            c->name = uuid;
            c->key = uuid;
            c->region = k8s;
            return velmoracore::DefinedConnectionPtr(c);
        };
        // No group, and a group without models: nothing happens.
        e.mgr->_on_view_models(k8s);
        e.mgr->_update_conn_group(k8s, {saved_conn(QStringLiteral("data"), k8s)}, Exp2Tree::DATA_CONNECTION);
        e.mgr->_on_view_models(k8s);
        QVERIFY(e.mgr->get_conn_mgr_list().isEmpty());

        // Sets the list of another kind in the same group, next to the data connection stored
        // above. Only entries of the MODEL kind count for this button, and the first of the two is
        // opened.
        e.mgr->_update_conn_group(k8s, {model(QStringLiteral("models-a")), model(QStringLiteral("models-b"))}, Exp2Tree::MODEL);
        e.mgr->_on_view_models(k8s);
        // One press, one page: the first model connection's.
        QCOMPARE(e.mgr->get_conn_mgr_list().size(), 1);
        QCOMPARE(e.mgr->get_current_conn_mgr()->uuid, QStringLiteral("models-a"));
        e.mgr->_on_view_models(k8s); // again: the same page
        QCOMPARE(e.mgr->get_conn_mgr_list().size(), 1);

        // Only a Kubernetes region's page has the button; any other region is left alone.
        const auto container = velmoracore::CloudRegions::get_local_container_region();
        e.mgr->_update_conn_group(container, {model(QStringLiteral("models-c"))}, Exp2Tree::MODEL);
        // The container group now does hold a model connection, so an unchanged count of 1 shows
        // that the kind of region stops the call, not an empty list.
        e.mgr->_on_view_models(container);
        QCOMPARE(e.mgr->get_conn_mgr_list().size(), 1);
    }

    void explorer_tab_through_the_tab_manager()
    {
        TabManager tm;
        win->pane_hub = &tm;
        // Only the explorer's creation function is taken from the defaults, so the test goes
        // through the real one without setting up the other kinds of tab.
        tm.creators.explore2 = default_tab_creators().explore2;
        tm.on_explore2();
        auto *tab = dynamic_cast<Exp2Tab *>(tm.single_explore2_tab.get());
        QVERIFY(tab);
        // The layout is found by its object name, so renaming primary_h_layout breaks this test.
        // It must hold a single item, the explorer widget itself.
        auto *layout = tab->tab_widget->findChild<QHBoxLayout *>(QStringLiteral("primary_h_layout"));
        QVERIFY(layout);
        QCOMPARE(layout->count(), 1);
        QCOMPARE(layout->itemAt(0)->widget(), tab->source_browser_hub.data());
        // The test never calls initialize(), so an open local page shows that creating the tab
        // does it.
        QVERIFY(std::dynamic_pointer_cast<Exp2LocalFileConnMgr>(tab->source_browser_hub_mgr->get_current_conn_mgr()));
        // Opening the explorer again gives the same tab.
        tm.on_explore2();
        QCOMPARE(tm.single_explore2_tab.get(), tab);
        // The manager is a local of this test while the window outlives it, so the pointer is
        // cleared before tm is destroyed.
        win->pane_hub = nullptr;
    }
};

QTEST_MAIN(TstExplorerCoordinator)
#include "tst_explorer_coordinator.moc"
