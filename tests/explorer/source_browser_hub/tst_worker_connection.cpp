// Opening connections that need a Cloud Worker, with the real local worker (velmora-worker on
// loopback) in the local container region: the worker's files listed and opened after the
// wait for a ready worker, the explorer's pages within a small screen's window, and the box
// when no worker is ready.
#include "app/common_visuals/sampling_settings_widget.h"
#include "app/outline_structures/explore_conn_tree.h"
#include "app/pane_hub/tab_creators.h"
#include "app/pane_hub/tab_manager.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_widget.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_pane/exp2_tab.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "forms/machine_source_form/machine_source_form.h"
#include "forms/subset_panel_form/subset_panel_form.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolTip>
#include <QTreeView>
#include <QtTest>

using namespace velmora;

namespace {

// On a 1100 x 720 screen the main window opens 990 x 576 (nine tenths of the screen's width,
// eight tenths of its height), 55 from its left edge. The explorer tab in the test window at
// that size: whatever a page's bottom row or Cloud Worker bar shows, the window needs no more
// width, and no text there is cut unmarked.
struct SmallScreenExplorer {
    static constexpr QSize WINDOW{1100 * 9 / 10, 720 * 8 / 10};
    velmora::test::MainWinFixture &win;
    TabManager tabs;
    Exp2Tab *tab = nullptr;

    explicit SmallScreenExplorer(velmora::test::MainWinFixture &win_) : win(win_)
    {
        win.pane_hub = &tabs;
        tabs.creators.explore2 = default_tab_creators().explore2;
        tabs.on_explore2();
        tab = dynamic_cast<Exp2Tab *>(tabs.single_explore2_tab.get());
        win.resize(WINDOW);
    }
    ~SmallScreenExplorer()
    {
        if (tab) {
            mgr().delete_();
            if (!QTest::qWaitFor([&] { return mgr().get_conn_mgr_list().isEmpty(); }, velmora_test::wait_ms()))
                qWarning("the explorer's pages are still open");
        }
        win.pane_hub = nullptr;
    }
    Exp2WidgetMgr &mgr() const { return *tab->source_browser_hub_mgr; }
    Exp2Widget *w() const { return tab->source_browser_hub; }

    // Empty when the window's minimum fits and, at the window's size, the current page's
    // bottom row and Cloud Worker bar lie inside it with the sampling description whole.
    QString unfit(const char *state)
    {
        // The layouts take in what changed before the window's minimum is read.
        for (int i = 0; i < 8; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto *page = qobject_cast<Exp2ConnBaseWidget *>(mgr().get_current_conn_mgr()->conn_widget.data());
        const int needs = win.minimumSizeHint().width();
        if (needs > WINDOW.width())
            return QStringLiteral("%1: the window needs %2 of %3").arg(state).arg(needs).arg(WINDOW.width());
        win.resize(WINDOW);
        QLabel *description = page->sampling_settings_widget->ui->selected_advanced_settings_description_label;
        const QList<QWidget *> parts{page->action_buttons_widget, description, page->wn_widget};
        for (QWidget *part : parts) {
            const QRect r(part->mapTo(&win, QPoint(0, 0)), part->size());
            if (!win.rect().contains(r))
                return QStringLiteral("%1: %2 at %3,%4 %5x%6 in %7x%8").arg(state, part->objectName()).arg(r.x()).arg(r.y())
                    .arg(r.width()).arg(r.height()).arg(win.width()).arg(win.height());
        }
        const QRect box = description->contentsRect();
        const QRect needed =
            description->fontMetrics().boundingRect(box, int(description->alignment()) | Qt::TextWordWrap, description->text());
        if (!box.contains(needed))
            return QStringLiteral("%1: \"%2\" needs %3x%4 in %5x%6").arg(state, description->text()).arg(needed.width())
                .arg(needed.height()).arg(box.width()).arg(box.height());
        return {};
    }
};

bool click_row(QTreeView *view, const QString &text)
{
    QModelIndex row;
    if (!QTest::qWaitFor([&] {
            row = view->model() ? view->model()->match(view->model()->index(0, 0), Qt::DisplayRole, text, 1, Qt::MatchRecursive)
                                      .value(0)
                                : QModelIndex();
            return row.isValid();
        }, velmora_test::wait_ms()))
        return false;
    view->scrollTo(row);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
    return true;
}

// Opens a combo box's list with a click, then types the entry's name and Enter into it.
void choose(QComboBox *combo, const QString &text)
{
    QVERIFY(QTest::qWaitForWindowActive(combo->window()));
    QTest::mouseClick(combo, Qt::LeftButton);
    QWidget *list = QApplication::focusWidget();
    QVERIFY(list);
    QTest::keyClicks(list, text);
    QTest::keyClick(list, Qt::Key_Return);
}

// Clicks a field, selects what it holds and types over it.
void type_into(QWidget *field, const QString &text)
{
    QVERIFY(QTest::qWaitForWindowActive(field->window()));
    QTest::mouseClick(field, Qt::LeftButton);
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);
    QTest::keyClick(focused, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(focused, text);
}

// The explorer's widget and its manager, shown in a window of their own.
struct ShownExplorer {
    explicit ShownExplorer(const Explore2TaskPtr &task) : w(new Exp2Widget(&host, task)), mgr(w, task)
    {
        host.resize(900, 600);
        host.show();
    }
    QWidget host;
    Exp2Widget *w;
    Exp2WidgetMgr mgr;
};

} // namespace

class TstWorkerConnection : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<velmora::test::ModalBoxDriver> boxes;
    velmoracore::CloudRegionPtr container;
    Explore2TaskPtr task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD, Explore2TaskArgs{});

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        boxes = std::make_unique<velmora::test::ModalBoxDriver>();
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        auto &cm = velmoracore::cloud_manager_glbl();
        container = cm.local_region();
        CloudAppManagerFactory::create_singleton();
    }
    void cleanupTestCase() { velmoracore::cloud_manager_glbl().stop_local_worker(); }

    // As at a later start of the application: the local worker does not run, its home holds
    // what the earlier one left and its record says it is stopped. Its entry can be clicked
    // at once, and the click starts the worker and opens its files.
    void stopped_local_worker_entry_starts_it()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.stop_local_worker();
        QVERIFY(cm.refresh_node_list(container).success);
        QVERIFY(!cm.local_worker_running());
        ShownExplorer ex(task);
        Exp2Widget *w = ex.w;
        Exp2WidgetMgr &mgr = ex.mgr;
        mgr._start_get_defined_conn_list_thread(container, Exp2Tree::WN_FILE);
        QTreeView *view = w->conn_tree_widget->conn_tree_view;
        QModelIndex row;
        QTRY_VERIFY_WITH_TIMEOUT((row = view->model() ? view->model()->match(view->model()->index(0, 0), Qt::DisplayRole,
                                                                             QStringLiteral("Local Cloud Worker"), 1,
                                                                             Qt::MatchRecursive).value(0)
                                                      : QModelIndex())
                                     .isValid(),
                                 velmora_test::wait_ms());
        QVERIFY2(row.flags() & Qt::ItemIsEnabled, "the stopped local worker's entry is greyed");
        QVERIFY(row.flags() & Qt::ItemIsSelectable);
        QVERIFY(click_row(view, QStringLiteral("Local Cloud Worker")));
        QTRY_VERIFY_WITH_TIMEOUT(std::dynamic_pointer_cast<Exp2WnFileConnMgr>(mgr.get_current_conn_mgr()), velmora_test::wait_ms());
        QVERIFY(cm.local_worker_running());
        auto page = std::dynamic_pointer_cast<Exp2WnFileConnMgr>(mgr.get_current_conn_mgr());
        QVERIFY(page->node->ready);
        QCOMPARE(w->ui->conn_container->currentWidget(), page->conn_widget.data());
        mgr.delete_();
        QTRY_VERIFY_WITH_TIMEOUT(mgr.get_conn_mgr_list().isEmpty(), velmora_test::wait_ms());
    }

    void worker_files_open_after_the_wait()
    {
        QWidget host;
        auto *w = new Exp2Widget(&host, task);
        Exp2WidgetMgr mgr(w, task);
        host.show();
        // The worker's files come from the region's listing, as the tree shows them.
        mgr._start_get_defined_conn_list_thread(container, Exp2Tree::WN_FILE);
        auto listed = [&]() -> velmoracore::DefinedConnectionPtr {
            const auto group = mgr._find_conn_group(container);
            return group ? group->conn_list().value(0) : nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listed(), velmora_test::wait_ms());
        const auto files = listed();
        QVERIFY(files->is_worker_node);
        QCOMPARE(files->node_instance_id.value_or(QString()), velmoracore::cloud_manager_glbl().local_node()->instance_id);

        mgr._on_conn_tree_item_clicked(ExploreConnTreeElement::create_from_defined_connection(files->name, *files));
        // Nothing is shown until a ready worker is found.
        QVERIFY(!mgr.get_current_conn_mgr());
        QTRY_VERIFY_WITH_TIMEOUT(mgr.get_current_conn_mgr(), velmora_test::wait_ms());
        auto page = std::dynamic_pointer_cast<Exp2WnFileConnMgr>(mgr.get_current_conn_mgr());
        QVERIFY(page);
        QCOMPARE(page->uuid, files->uuid);
        QCOMPARE(page->node->instance_id, *files->node_instance_id);
        QVERIFY(page->node->ready);
        QCOMPARE(w->ui->conn_container->currentWidget(), page->conn_widget.data());
        mgr.delete_();
        QTRY_VERIFY_WITH_TIMEOUT(mgr.get_conn_mgr_list().isEmpty(), velmora_test::wait_ms());
    }

    // The worker's files with a CSV file chosen, then the DASK engine and a longer
    // description through "Advanced", as a user sets them.
    void worker_file_row_fits_a_small_screen()
    {
        {
            QFile f(velmoracore::CoreDef::NODE_HOME_PATH() + QStringLiteral("/budget.csv"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray rows("id,name,x\n");
            for (int i = 0; i < 2000; ++i)
                rows += QByteArray::number(i) + ",n" + QByteArray::number(i) + ",1.5\n";
            f.write(rows);
        }
        SmallScreenExplorer e(*win);
        QVERIFY(e.tab);
        e.mgr()._start_get_defined_conn_list_thread(container, Exp2Tree::WN_FILE);
        QVERIFY(click_row(e.w()->conn_tree_widget->conn_tree_view, QStringLiteral("Local Cloud Worker")));
        QTRY_VERIFY_WITH_TIMEOUT(std::dynamic_pointer_cast<Exp2WnFileConnMgr>(e.mgr().get_current_conn_mgr()), velmora_test::wait_ms());
        auto *files = std::dynamic_pointer_cast<Exp2WnFileConnMgr>(e.mgr().get_current_conn_mgr())->page_widget();
        QVERIFY(click_row(files->nav_widget()->tree_nav_widget->navigate_tree_view, QStringLiteral("budget.csv")));
        QTRY_VERIFY_WITH_TIMEOUT(files->sampling_settings_widget->isVisible() && files->action_buttons_widget->isVisible(), velmora_test::wait_ms());
        QTRY_COMPARE(e.unfit("a CSV file"), QString());

        QPushButton *advanced = files->sampling_settings_widget->ui->advanced_settings_push_button;
        QLabel *description = files->sampling_settings_widget->ui->selected_advanced_settings_description_label;
        boxes->push_dialog(velmora::test::DialogAction::accept(QStringLiteral("velmora::AdvancedSettingsDialog"), [](QDialog *d) {
            choose(d->findChild<QComboBox *>(QStringLiteral("engine_combo_box")), QStringLiteral("DASK"));
        }));
        QTest::mouseClick(advanced, Qt::LeftButton);
        QCOMPARE(description->text(), QStringLiteral("{ Engine : DASK }"));
        QTRY_COMPARE(e.unfit("the DASK engine"), QString());

        // More rows in the worker than in the application.
        boxes->push_dialog(velmora::test::DialogAction::accept(QStringLiteral("velmora::AdvancedSettingsDialog"), [](QDialog *d) {
            type_into(d->findChild<QComboBox *>(QStringLiteral("read_rows_node_combo"))->lineEdit(), QStringLiteral("1500"));
            type_into(d->findChild<QLineEdit *>(QStringLiteral("read_rows_app_line_edit")), QStringLiteral("100"));
        }));
        QTest::mouseClick(advanced, Qt::LeftButton);
        QCOMPARE(description->text(), QStringLiteral("{ Read Rows in Node: 1500, Engine : DASK }"));
        QTRY_COMPARE(e.unfit("the longer description"), QString());
    }

    // A database connection whose description (its name, kind and database) is long: the
    // Cloud Worker bar cuts it with "…" and shows it whole as the tooltip.
    void database_bar_fits_a_small_screen()
    {
        SmallScreenExplorer e(*win);
        QVERIFY(e.tab);
        auto db = std::make_shared<velmoracore::DefinedConnection>();
        db->uuid = QStringLiteral("long-named-db");
        db->name = QStringLiteral("Quarterly regional sales and returns");
        db->key = db->name;
        db->region = container;
        db->conn_conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(velmoracore::VMRConn::SQLITE)
                            ->create(QVariantMap{{"database", "warehouse/2026/regional_sales_and_returns.db"}});
        db->friendly_desc = db->name + QStringLiteral(" (SQLite: warehouse/2026/regional_sales_and_returns.db)");
        // Listed once the worker's own listing has shown the connections pane.
        e.mgr()._start_get_defined_conn_list_thread(container, Exp2Tree::WN_FILE);
        QTRY_VERIFY_WITH_TIMEOUT(e.w()->conn_tree_widget->conn_tree_view->isVisible(), velmora_test::wait_ms());
        e.mgr()._update_conn_group(container, {db}, Exp2Tree::DATA_CONNECTION);
        e.mgr()._refresh_conn_tree();
        QVERIFY(click_row(e.w()->conn_tree_widget->conn_tree_view, db->name));
        QTRY_VERIFY_WITH_TIMEOUT(e.mgr().get_current_conn_mgr() && e.mgr().get_current_conn_mgr()->uuid == db->uuid, velmora_test::wait_ms());
        auto *page = qobject_cast<Exp2ConnBaseWidget *>(e.mgr().get_current_conn_mgr()->conn_widget.data());
        QTRY_VERIFY(page->sampling_settings_widget->isVisible());
        QTRY_COMPARE(e.unfit("a long database description"), QString());

        QLabel *desc = page->wn_widget->ui->conn_description_label;
        QCOMPARE(desc->text(), db->friendly_desc);
        QVERIFY(desc->width() < desc->sizeHint().width());
        QHelpEvent hover(QEvent::ToolTip, desc->rect().center(), desc->mapToGlobal(desc->rect().center()));
        QApplication::sendEvent(desc, &hover);
        QTRY_COMPARE(QToolTip::text(), db->friendly_desc);
    }

    void a_worker_that_cannot_start_says_why_in_a_box_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("home held by another application's worker") << true;
        QTest::newRow("worker program missing") << false;
    }

    // The local worker's entry clicked while its start cannot succeed: a box says why, in the
    // worker's words, and what to do, and the explorer stays as it was. Done as the box says
    // (the other worker stopped), the next click opens the worker's files.
    void a_worker_that_cannot_start_says_why_in_a_box()
    {
        QFETCH(bool, held);
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.stop_local_worker();
        QVERIFY(cm.refresh_node_list(container).success);
        const QString program = cm.worker_program;
        const auto restore = qScopeGuard([&] { cm.worker_program = program; });
        std::unique_ptr<velmoratest::WorkerFixture> other;
        QStringList says;
        if (held) {
            // What a second application on the same HOME meets: the first one's worker.
            other = std::make_unique<velmoratest::WorkerFixture>(
                velmoratest::WorkerFixtureOptions{.home = velmoracore::CoreDef::NODE_HOME_PATH()});
            QVERIFY2(other->start(), qPrintable(other->error()));
            says << QStringLiteral("--home %1 is held by another Cloud Worker (process %2, listening on 127.0.0.1:%3)")
                        .arg(velmoracore::CoreDef::NODE_HOME_PATH()).arg(other->pid()).arg(other->port())
                 << QStringLiteral("Another Velmora AI of yours on this computer uses that folder: close it");
        } else {
            cm.worker_program = QDir::homePath() + QStringLiteral("/no-worker-here/velmora-worker");
            says << cm.worker_program + QStringLiteral(" is missing") << QStringLiteral("Install Velmora AI again");
        }
        ShownExplorer ex(task);
        Exp2Widget *w = ex.w;
        Exp2WidgetMgr &mgr = ex.mgr;
        mgr._start_get_defined_conn_list_thread(container, Exp2Tree::WN_FILE);
        QTreeView *view = w->conn_tree_widget->conn_tree_view;
        QWidget *shown = w->ui->conn_container->currentWidget();
        const int before = boxes->count();
        QVERIFY(click_row(view, QStringLiteral("Local Cloud Worker")));
        QTRY_COMPARE_WITH_TIMEOUT(boxes->count(), before + 1, velmora_test::wait_ms());
        const QString text = boxes->last().text;
        QVERIFY2(text.contains(QLatin1String("The local Cloud Worker did not start")), qPrintable(text));
        for (const QString &part : says)
            QVERIFY2(text.contains(part), qPrintable(QStringLiteral("no \"%1\" in the box: %2").arg(part, text)));
        QVERIFY(!mgr.get_current_conn_mgr());
        QCOMPARE(w->ui->conn_container->currentWidget(), shown);
        QVERIFY(!cm.local_worker_running());

        if (other)
            other->stop();
        else
            cm.worker_program = program;
        QVERIFY(click_row(view, QStringLiteral("Local Cloud Worker")));
        QTRY_VERIFY_WITH_TIMEOUT(std::dynamic_pointer_cast<Exp2WnFileConnMgr>(mgr.get_current_conn_mgr()), velmora_test::wait_ms());
        QCOMPARE(boxes->count(), before + 1);
        QVERIFY(cm.local_worker_running());
        mgr.delete_();
        QTRY_VERIFY_WITH_TIMEOUT(mgr.get_conn_mgr_list().isEmpty(), velmora_test::wait_ms());
    }

    // Last: it stops the local worker.
    void no_ready_worker_gives_the_box()
    {
        QWidget host;
        auto *w = new Exp2Widget(&host, task);
        Exp2WidgetMgr mgr(w, task);
        // A data connection that any ready worker of the region can serve.
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("s3-through-a-worker");
        conn->name = QStringLiteral("sales bucket");
        conn->key = conn->name;
        conn->region = container;
        conn->is_worker_node = true;
        conn->conn_conf = std::make_shared<velmoracore::S3ConnConf>();
        mgr._update_conn_group(container, {conn}, Exp2Tree::DATA_CONNECTION);

        velmoracore::cloud_manager_glbl().stop_local_worker();
        const int before = boxes->count();
        mgr._change_connection(conn->uuid);
        QTRY_COMPARE_WITH_TIMEOUT(boxes->count(), before + 1, velmora_test::wait_ms());
        // An error box, not a user error: the box introduces it.
        QCOMPARE(boxes->last().text, QStringLiteral("An error occurred:\n\nA Cloud Worker is required to open this connection. \n"
                                                    "Please start a new Cloud Worker in ") +
                                         container->long_name + QStringLiteral(" region."));
        QCOMPARE(container->long_name, QStringLiteral("Local Container"));
        QVERIFY(!mgr.get_current_conn_mgr());
        QVERIFY(mgr.get_conn_mgr_list().isEmpty());
    }
};

QTEST_MAIN(TstWorkerConnection)
#include "tst_worker_connection.moc"
