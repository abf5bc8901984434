// A region's home page: the form's tree and texts, what the page shows per region kind and
// task, its three buttons (New Worker on the real manager and worker), and the coordinator
// building one page per region on a click in the connection tree.
#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/explore_conn_tree.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "explorer/area_landing/exp2_region_home_page_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QtTest>

using namespace velmora;

namespace {

// Every call builds a new object with the same key, "k8s-eu". The tests use this both ways: one
// holds on to a single pointer to check identity, another passes several distinct objects that
// must count as one region. The markup in the long name is deliberate, as it lets a test tell
// plain text from rich text.
std::shared_ptr<velmoracore::K8sRegion> k8s_region()
{
    auto r = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-eu"));
    r->long_name = QStringLiteral("<b>Cloud</b> Service (Europe)");
    // The .invalid top-level domain is reserved and never resolves, so this address cannot reach a
    // real host.
    r->k8s_config.host_url = QStringLiteral("https://console.invalid");
    return r;
}

std::shared_ptr<velmoracore::AWSRegion> aws_region()
{
    auto r = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
    r->long_name = QStringLiteral("Europe (Ireland)");
    return r;
}

// The task carries nothing but its mode and is const, so one pointer can be shared by a widget and
// its manager.
Explore2TaskPtr task(Explore2Mode mode) { return std::make_shared<const Explore2Task>(mode); }

// QPixmap has no comparison by content, so both go through QImage. The null check comes first
// because two null pixmaps would otherwise compare equal and a missing icon would pass.
bool same_image(const QPixmap &a, const QPixmap &b) { return !a.isNull() && a.toImage() == b.toImage(); }

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase first. The slots
// after it rely on the main window and the manager singleton made there, and win keeps the window
// alive until the test object is destroyed.
class TstRegionHomePage : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;

private Q_SLOTS:
    void initTestCase()
    {
        // Before the manager exists no page is built.
        QWidget host;
        // This must stay ahead of create_singleton below: once the manager exists, the condition
        // for the throw is gone for the rest of the run.
        QVERIFY_THROWS_EXCEPTION(velmoracore::VMRError, Exp2RegionHomePageWidget(&host, k8s_region(), task(Explore2Mode::LOAD)));
        // Unwinding the failed constructor destroys the QWidget base, which takes itself out of
        // its parent, so the host must be left without children.
        QVERIFY(host.findChildren<QWidget *>().isEmpty());
        win = std::make_unique<velmora::test::MainWinFixture>();
        // A static flag about construction has to be set before create_singleton builds the
        // object.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
    }

    // Works on the bare form, without the page class, so the values are those setupUi gives before
    // a page puts in its region's name, icon and font size.
    void form_tree_and_texts()
    {
        QWidget host;
        Ui_AreaLandingForm ui;
        ui.setupUi(&host);
        QCOMPARE(host.objectName(), QStringLiteral("area_landing_widget"));
        QCOMPARE(host.windowTitle(), QStringLiteral("Form"));
        QCOMPARE(host.size(), QSize(1208, 813));
        // The column's items, in order, and the header never lower than 100.
        QCOMPARE(ui.verticalLayout_2->count(), 4);
        QCOMPARE(ui.verticalLayout_2->itemAt(0)->widget(), ui.horizontalWidget_3);
        QCOMPARE(ui.verticalLayout_2->itemAt(1)->widget(), ui.conections_widget);
        QCOMPARE(ui.verticalLayout_2->itemAt(2)->widget(), ui.cloud_workers_widget);
        QCOMPARE(ui.verticalLayout_2->itemAt(3)->widget(), ui.models_widget);
        // The alignment is read from the layout item, not from the widget in it.
        QCOMPARE(ui.verticalLayout->itemAt(0)->alignment(), Qt::AlignHCenter | Qt::AlignTop);
        QCOMPARE(ui.horizontalWidget_3->minimumHeight(), 100);
        QCOMPARE(ui.horizontalWidget_3->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        int l, t, r, b;
        ui.verticalLayout_2->getContentsMargins(&l, &t, &r, &b);
        QCOMPARE(QList<int>({l, t, r}), QList<int>({70, 12, 200}));
        QCOMPARE(ui.region_name_label->text(), QStringLiteral("Local Velmora AI Service (Worldwide)"));
        QVERIFY(ui.region_name_label->font().bold());
        QVERIFY(ui.region_icon_label->text().isEmpty());

        struct Row {
            QPushButton *button;
            QFrame *frame;
            QString text;
            QLabel *desc;
            QString heading;
        };
        // The leading space belongs to each button's expected text, since the comparison below is
        // exact.
        const QList<Row> rows = {
            {ui.new_connection_push_button, ui.new_connection_push_button_frame, " New Connection", ui.label_5, "Connections:"},
            {ui.new_worker_push_button, ui.new_worker_push_button_frame, " New Worker", ui.label_7, "Cloud Workers:"},
            {ui.view_models_push_button, ui.view_models_push_button_frame, " View Models", ui.label_8, "Models:"},
        };
        for (const auto &row : rows) {
            QCOMPARE(row.button->text(), row.text);
            QCOMPARE(row.button->minimumSize(), QSize(180, 70));
            // With minimum and maximum equal, a layout cannot stretch or shrink the button from
            // 180 x 70.
            QCOMPARE(row.button->maximumSize(), QSize(180, 70));
            QCOMPARE(row.button->iconSize(), QSize(30, 30));
            QCOMPARE(row.button->parentWidget(), row.frame);
            QVERIFY(row.desc->text().contains(row.heading));
            QVERIFY(row.desc->wordWrap());
            QCOMPARE(row.desc->maximumWidth(), 200);
        }
        // Nothing is translated afterwards.
        ui.retranslateUi(&host);
        QCOMPARE(ui.new_worker_push_button->text(), QStringLiteral(" New Worker"));
        QCOMPARE(host.windowTitle(), QStringLiteral("Form"));
    }

    // Which parts show, by region kind and task mode.
    void shown_parts_data()
    {
        // The mode travels as an int and shown_parts casts it back, so the enum needs no metatype
        // of its own for the data table.
        QTest::addColumn<bool>("k8s");
        QTest::addColumn<int>("mode");
        QTest::newRow("k8s load") << true << int(Explore2Mode::LOAD);
        QTest::newRow("aws load") << false << int(Explore2Mode::LOAD);
        QTest::newRow("k8s save") << true << int(Explore2Mode::SAVE);
        QTest::newRow("aws select path") << false << int(Explore2Mode::SELECT_PATH);
        QTest::newRow("k8s select model") << true << int(Explore2Mode::SELECT_MODEL);
        QTest::newRow("k8s select model path") << true << int(Explore2Mode::SELECT_MODEL_PATH);
    }
    void shown_parts()
    {
        QFETCH(bool, k8s);
        QFETCH(int, mode);
        // Both branches of the conditional need a common type, and pointers to two sibling regions
        // have none; converting one side to the base pointer lets the other follow.
        const velmoracore::CloudRegionPtr region = k8s ? velmoracore::CloudRegionPtr(k8s_region()) : aws_region();
        QWidget host;
        // The host owns the page and deletes it when the row ends.
        auto *page = new Exp2RegionHomePageWidget(&host, region, task(Explore2Mode(mode)));
        const bool load = Explore2Mode(mode) == Explore2Mode::LOAD;
        QCOMPARE(page->ui->region_name_label->text(), region->long_name);
        // The k8s name contains <b> tags. Under QLabel's default automatic format they would be
        // rendered as bold and disappear from view.
        QCOMPARE(page->ui->region_name_label->textFormat(), Qt::PlainText);
        QVERIFY(page->ui->region_name_label->font().bold());
        Ui_AreaLandingForm plain;
        QWidget plain_host;
        plain.setupUi(&plain_host);
        // Measured against an untouched copy of the form, so the one-point step holds whatever the
        // default font size is.
        QCOMPARE(page->ui->region_name_label->font().pointSize(), plain.region_name_label->font().pointSize() + 1);
        const QPixmap expected = icons_glbl().get_icon_by_region(region.get(), true).pixmap(50, 50);
        if (k8s) // the large logo fills 50 x 50; smaller images keep their size
            QCOMPARE(page->ui->region_icon_label->pixmap().size(), QSize(50, 50));
        QVERIFY(same_image(page->ui->region_icon_label->pixmap(), expected));
        // The host is never shown, so isVisible() would be false for all parts. isHidden() reads
        // the part's own state: for an aws region it must be true here, for k8s false.
        QCOMPARE(page->ui->models_widget->isHidden(), !k8s);
        QVERIFY(!page->ui->conections_widget->isHidden());
        QVERIFY(!page->ui->cloud_workers_widget->isHidden());
        // The frames are checked rather than the buttons, because a button inside a hidden frame
        // does not itself report isHidden(). In the two load rows all three frames show; in the
        // other four none does.
        for (QWidget *frame : {static_cast<QWidget *>(page->ui->new_connection_push_button_frame),
                               static_cast<QWidget *>(page->ui->new_worker_push_button_frame),
                               static_cast<QWidget *>(page->ui->view_models_push_button_frame)})
            QCOMPARE(frame->isHidden(), !load);
        // This reads the label's own state, so it holds in the aws rows too, where models_widget
        // is hidden.
        QVERIFY(!page->ui->label_8->isHidden()); // texts stay
    }

    void requests_carry_the_page_region()
    {
        const auto region = k8s_region();
        QWidget host;
        // Declared after the host, so it is destroyed first and leaves the host's child list. In
        // the opposite order the host would delete an object on the stack.
        Exp2RegionHomePageWidget page(&host, region, task(Explore2Mode::LOAD));
        // No subscriber: a click does nothing.
        page.ui->view_models_push_button->click();
        // Raw pointers are recorded so that the comparison demands the very region given to the
        // page, not an equal one.
        QList<std::pair<QString, velmoracore::CloudRegion *>> got;
        page.events->connect_view_models([&](const velmoracore::CloudRegionPtr &r) { got.append({"models-1", r.get()}); });
        page.events->connect_view_models([&](const velmoracore::CloudRegionPtr &r) { got.append({"models-2", r.get()}); });
        page.events->connect_new_connection_request([&](const velmoracore::CloudRegionPtr &r) { got.append({"new", r.get()}); });
        page.ui->view_models_push_button->click();
        page.ui->new_connection_push_button->click();
        // One click on View Models calls both subscribers in the order they connected, and click()
        // returns only after they ran, so no waiting is needed.
        const QList<std::pair<QString, velmoracore::CloudRegion *>> expected = {
            {"models-1", region.get()}, {"models-2", region.get()}, {"new", region.get()}};
        QCOMPARE(got, expected);
    }

    // New Worker reaches the real manager's launch, which starts the local container's worker.
    void new_worker_launches_in_the_region()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        // Program and arguments have to be in place before the click, which starts the launch.
        cm.worker_program = velmoratest::WorkerFixture::program();
        cm.extra_worker_args = velmoratest::WorkerFixture::test_args({});
        auto &manager = CloudAppManagerFactory::get_singleton();
        QStringList started;
        manager.task_started_observer = [&](VMRThread *t) { started.append(t->metaObject()->className()); };
        velmora::test::ModalBoxDriver boxes;
        QWidget host;
        Exp2RegionHomePageWidget page(&host, velmoracore::CloudRegions::get_local_container_region(),
                                      task(Explore2Mode::LOAD));
        // Counts the page's other two requests; it must stay 0, which shows that New Worker does
        // not pass through them.
        int requests = 0;
        page.events->connect_view_models([&](const velmoracore::CloudRegionPtr &) { ++requests; });
        page.events->connect_new_connection_request([&](const velmoracore::CloudRegionPtr &) { ++requests; });
        page.ui->new_worker_push_button->click();
        // The whole list is compared, so a second task or one of another class fails too. No event
        // loop runs in between: the task must have been announced by the time click() returns.
        QCOMPARE(started, QStringList{QStringLiteral("velmora::LaunchVmrContainerThread")});
        QCOMPARE(requests, 0);
        QTRY_VERIFY_WITH_TIMEOUT(manager.lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        // The observer captures a local list by reference while the manager outlives this
        // function, so it is cleared before the list goes away.
        manager.task_started_observer = {};
        cm.stop_local_worker();
    }

    // A region click shows the region's one page without changing the current page.
    void coordinator_shows_one_page_per_region()
    {
        const auto t = task(Explore2Mode::LOAD);
        QWidget host;
        auto *w = new Exp2Widget(&host, t);
        // Holds a plain pointer to the widget, which the host owns; as the later local it is
        // destroyed before the host deletes that widget.
        Exp2WidgetMgr mgr(w, t);
        mgr.initialize();
        const auto current = mgr.get_current_conn_mgr();
        const auto region = k8s_region();
        // Taken after initialize(), so the pages it made are not counted as the region's.
        const int pages_before = w->ui->conn_container->count();
        // Calls the tree's click handler directly, with no mouse event or visible tree needed.
        w->conn_tree_widget->events->on_conn_tree_item_clicked(ExploreConnTreeElement::create_region_element(region));
        auto *page = mgr._get_region_home_page(region);
        QVERIFY(page);
        QCOMPARE(w->ui->conn_container->currentWidget(), page);
        QCOMPARE(mgr.get_current_conn_mgr(), current);
        // Another region object with the same key: the same page, no second one.
        w->conn_tree_widget->events->on_conn_tree_item_clicked(ExploreConnTreeElement::create_region_element(k8s_region()));
        // A third object with the same key. After two clicks and this call the container may have
        // grown by one page only.
        QCOMPARE(mgr._get_or_create_region_home_page(k8s_region()), page);
        QCOMPARE(w->ui->conn_container->count(), pages_before + 1);

        // The page's New Connection reaches the coordinator's hub once, with the page's region.
        QList<velmoracore::CloudRegion *> requested;
        mgr.events->connect_new_connection_request([&](const velmoracore::CloudRegionPtr &r) { requested.append(r.get()); });
        page->ui->new_connection_push_button->click();
        // The page still reports the first region object, although later calls brought others with
        // its key.
        QCOMPARE(requested, QList<velmoracore::CloudRegion *>{region.get()});
    }
};

QTEST_MAIN(TstRegionHomePage)
#include "tst_region_home_page.moc"
