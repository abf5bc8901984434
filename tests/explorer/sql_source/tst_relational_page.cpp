// The relational database page against the real velmora-worker and a SQLite file in its
// home: before a Cloud Worker, the worker switch, query runs and previews, OK in load and
// write mode, and driver installation through the worker's connector folder.

#include "app/common_visuals/sampling_settings_widget.h"
#include "app/common_visuals/vmr_status_bar.h"
#include <QLabel>
#include "app/job_coordination/thread_coordinator.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/regions.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/step.h"
#include "core/data/worksheet_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/conn_secrets.h"
#include "core/base/secret_store.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"
#include "explorer/source_peek/exp2_cloud_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"
#include "explorer/sql_source/exp2_relational_conn_mgr.h"
#include "explorer/sql_source/exp2_relational_conn_widget.h"
#include "forms/machine_source_form/machine_source_form.h"
#include "forms/source_peek_form/source_peek_form.h"
#include "forms/subset_panel_form/subset_panel_form.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"

#include <QSignalSpy>
#include "support/worker_fixture.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "support/test_waits.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <unistd.h>

using namespace velmora;
using velmoracore::VMRConn;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using Nav = Exp2RelationalConnNavWidget;

namespace {

// Runs the relational page end to end against two live workers, each with its own music.db, and
// for some tests a database server started on the spot. A test first stores the list of nodes,
// then builds a Page or an Exp2WidgetMgr, whose worker selector reads that list. Run Query starts
// a preview on a thread, which is why results are awaited, while OK announces its result during
// the click. The workers, the main window and the stored node list outlive a single test, so the
// list has to be planted before a page is built.
velmoracore::CloudRegionPtr region() { return velmoracore::CloudRegions::get_local_container_region(); }

// Copies the fixture's node and changes only the copy, so the fixture keeps its own record. The
// region has to be the one plant stores under and the connections carry, and the name is what pick
// later looks for in the selector.
velmoracore::CloudNodePtr record_of(const velmoratest::WorkerFixture &w, const QString &name)
{
    auto n = std::make_shared<velmoracore::CloudNode>(*w.node());
    n->name = name;
    n->region = region();
    n->ready = true;
    return n;
}

// Holds one page with its manager and records what it announces: one entry in announced for each
// OK, one more in cancels for each Cancel. Tests compare these with the message boxes to tell an
// accepted selection from a refused one.
struct Page {
    QWidget holder;
    std::shared_ptr<Exp2RelationalConnMgr> mgr;
    QList<std::shared_ptr<Explore2Result>> announced;
    int cancels = 0;

    // A given configuration is used as it is, and the kind is then ignored. Without one, SQLite
    // gets the relative name music.db, which is the file initTestCase creates in each worker's
    // home, and other kinds get a configuration with no values filled in.
    Page(Explore2Mode mode, VMRConn kind = VMRConn::SQLITE, velmoracore::ConnConfPtr conf = nullptr)
    {
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("db-page");
        conn->region = region();
        conn->conn_conf = conf ? conf
                               : velmoracore::ConnConfClassFactory::get_conn_conf_class(kind)->create(
                                     kind == VMRConn::SQLITE ? QVariantMap{{"database", "music.db"}} : QVariantMap{});
        mgr = Exp2ConnMgr::make<Exp2RelationalConnMgr>(conn, std::make_shared<const Explore2Task>(mode), &holder);
        // The handlers are connected before the page is shown, so nothing it announces is lost. A
        // result of another type would be recorded as a null pointer, because of the dynamic cast.
        mgr->events->connect_connection_ok(
            [this](Exp2ConnMgr *m) { announced << std::dynamic_pointer_cast<Explore2Result>(m->explore2_result); });
        mgr->events->connect_connection_cancel([this](Exp2ConnMgr *) { ++cancels; });
        holder.resize(900, 700);
        mgr->conn_widget->setVisible(true);
        holder.show();
    }
    // The destructor body runs before the members are destroyed, so the manager is torn down while
    // the holder and its widgets still exist.
    ~Page() { mgr->delete_(); }
    Exp2RelationalConnWidget *w() const { return mgr->page_widget(); }
    Nav *nav() const { return w()->nav_widget(); }
    QComboBox *combo() const { return w()->wn_widget->ui->worker_node_combo; }
    // Selects a worker as a user would, through the combo box, so that the change signal runs the
    // page's switch. The name must be followed by a space: "wa" matches an entry starting "wa "
    // but not one starting "wab ". When nothing matches the selection stays as it was, so callers
    // check the node afterwards.
    void pick(const QString &name)
    {
        for (int i = 0; i < combo()->count(); ++i)
            if (combo()->itemText(i).startsWith(name + QStringLiteral(" ")))
                combo()->setCurrentIndex(i);
    }
    // Replaces the whole editor text and clicks Run Query. It returns without waiting for the
    // preview, so callers wait for the rows, the text or a message box.
    void run(const QString &sql)
    {
        nav()->ui->sql_query_text_edit->set_value(sql);
        QTest::mouseClick(nav()->ui->run_query_button, Qt::LeftButton);
    }
    void ok() { w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click(); }
    // Asks whether the part would show if the page did, so the answer does not depend on the state
    // of the holder or the window around it.
    bool visible(QWidget *part) const { return part->isVisibleTo(w()); }
    QString preview_text() const { return static_cast<Exp2PreviewWidget *>(w()->preview_widget)->ui->text_edit->toPlainText(); }
    // Returns -1 while there is no grid at all, which keeps "no result yet" apart from a result of
    // 0 rows.
    int preview_rows() const
    {
        auto *feed = static_cast<Exp2PreviewWidget *>(w()->preview_widget)->grid_feed;
        return feed ? feed->rowCount() : -1;
    }
};

} // namespace

class TstRelationalPage : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> m_win;
    // Both workers are started once and serve all the tests. Their files stay as well, so whatever
    // a test writes into a worker's home is there for the tests after it.
    std::unique_ptr<velmoratest::WorkerFixture> m_a, m_b;
    velmoracore::CloudNodePtr m_node_a, m_node_b;

    // Replaces the region's whole list; an empty list means no worker. A page already open does
    // not take the change up by itself: before_a_worker has to initialize the selector again.
    void plant(const QList<velmoracore::CloudNodePtr> &nodes) { velmoracore::cloud_manager_glbl().store_node_list(region(), nodes); }

private Q_SLOTS:
    void initTestCase()
    {
        m_win = std::make_unique<velmora::test::MainWinFixture>();
        m_win->show();
        // The start-up account refresh would refresh every region at a moment no test chooses.
        CloudAppManager::start_account_refresh_on_construction = false;
        // The manager is given the window, so the window is created first and, in cleanupTestCase,
        // destroyed after it.
        CloudAppManagerFactory::create_singleton(m_win.get());
        m_a = std::make_unique<velmoratest::WorkerFixture>(
            velmoratest::WorkerFixtureOptions{.home = QDir::home().filePath(QStringLiteral("worker-a"))});
        m_b = std::make_unique<velmoratest::WorkerFixture>(
            velmoratest::WorkerFixtureOptions{.home = QDir::home().filePath(QStringLiteral("worker-b"))});
        // A failure here fails initTestCase, and Qt Test then skips all the tests, which could do
        // nothing without a worker.
        QVERIFY2(m_a->start(), qPrintable(m_a->error()));
        QVERIFY2(m_b->start(), qPrintable(m_b->error()));
        m_node_a = record_of(*m_a, QStringLiteral("wa"));
        m_node_b = record_of(*m_b, QStringLiteral("wb"));
        // The sample query's tables, on both workers.
        for (const auto *w : {m_a.get(), m_b.get()}) {
            {
                // The inner scope destroys the query and the database handle before
                // removeDatabase, which Qt requires: a connection still in use may not be removed.
                // The removal in turn frees the name "fixture" for the second worker.
                auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
                db.setDatabaseName(QDir(w->home()).filePath(QStringLiteral("music.db")));
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("create table artists (ArtistId integer, Name text)")));
                QVERIFY(q.exec(QStringLiteral("create table albums (AlbumId integer, Title text, ArtistId integer)")));
                // These rows set the counts used below: two artists, and three albums that each
                // have an artist, so the joined sample query returns 3 rows and "select Name from
                // artists" returns 2.
                QVERIFY(q.exec(QStringLiteral("insert into artists values (1, 'Miles Davis'), (2, 'Nina Simone')")));
                QVERIFY(q.exec(QStringLiteral("insert into albums values (1, 'Kind of Blue', 1), (2, 'Pastel Blues', 2), "
                                              "(3, 'Sketches of Spain', 1)")));
            }
            QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        }
    }
    void cleanupTestCase()
    {
        // The workers stop first, while the window and the application manager still exist.
        m_a.reset();
        m_b.reset();
        CloudAppManagerFactory::destroy_singleton();
        m_win.reset();
    }

    void before_a_worker()
    {
        plant({});
        Page page(Explore2Mode::LOAD);
        QCOMPARE(page.mgr->exp2_tree_type, Exp2Tree::DATA_CONNECTION);
        QVERIFY(!page.mgr->node && !page.mgr->webs_client_mgr);
        // The managers for the preview, the sampling and the buttons are made for a worker, so
        // they stay null as long as none is selected. Code that runs before the first worker has
        // to allow for that.
        QVERIFY(!page.mgr->preview_widget_mgr && !page.mgr->sampling_settings_widget_mgr &&
                !page.mgr->action_buttons_widget_mgr);
        // The page's own layout: no selected-key box, the SQL pane over the preview.
        QVERIFY(!page.w()->selected_key_widget);
        QCOMPARE(page.w()->conn_splitter->widget(0), page.w()->navigation_widget);
        QCOMPARE(page.w()->preview_widget->parentWidget(), page.w()->conn_splitter->widget(1));
        QVERIFY(!page.visible(page.w()->action_buttons_widget) && !page.visible(page.w()->preview_widget));
        ModalBoxDriver boxes;
        // Without a worker nobody is subscribed to the pane's hub, so the click ends in the notice
        // and no query is sent.
        page.run(QStringLiteral("select 1"));
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, Nav::NO_WORKER_MSG);
        // Refreshing has to work in this state too, with all the managers above still null.
        page.mgr->refresh();
        QVERIFY(page.announced.isEmpty());
        // A worker appearing later is taken when the selector is bound again.
        plant({m_node_a});
        page.mgr->wn_mgr->initialize();
        QCOMPARE(page.mgr->node->uuid, m_node_a->uuid);
        QVERIFY(page.mgr->preview_widget_mgr);
        // Taking the worker is what subscribes the page to Run Query: the count goes from 0 to 1,
        // and the notice seen above no longer applies.
        QCOMPARE(page.nav()->events->connected_count.load(), 1);
    }

    // The teardown unsubscribes on the UI thread before its task starts, so the task reads
    // none of the widgets the explorer's dialog may be destroying meanwhile.
    void teardown_takes_its_part_on_the_ui_thread()
    {
        plant({m_node_a});
        QWidget host;
        auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
        auto *hub = new Exp2Widget(&host, task);
        // The real coordinator is used here instead of Page, because the teardown under test is
        // started by its _remove_conn_mgr.
        Exp2WidgetMgr coordinator(hub, task);
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("db-teardown");
        conn->region = region();
        conn->conn_conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create(
            QVariantMap{{"database", "music.db"}});
        auto mgr = Exp2ConnMgr::make<Exp2RelationalConnMgr>(conn, task, hub->ui->conn_container);
        // The manager has to be in the coordinator's map for the removal below to have something
        // to remove, and the last check watches that map become empty.
        coordinator._update_conn_mgr_list(mgr);
        hub->add_widget(mgr->conn_widget.data());
        // The hub is owned by the pane, so this pointer is valid only until the page is deleted
        // below; both counts are read before that.
        auto *nav_events = mgr->page_widget()->nav_widget()->events.get();
        QCOMPARE(nav_events->connected_count.load(), 1);
        coordinator._remove_conn_mgr(mgr);
        // No event loop has run since the call above, so the count can be 0 only if the
        // unsubscribing happened inside the call and was not left to the task.
        QCOMPARE(nav_events->connected_count.load(), 0);
        // The page tree goes while the teardown task runs.
        delete mgr->conn_widget.data();
        // The entry leaves the map when the teardown is over, which has to happen even though the
        // widgets are already gone.
        QTRY_VERIFY_WITH_TIMEOUT(coordinator._conn_mgrs_map.isEmpty(), velmora_test::wait_ms());
        // Destroying a QThread that is still running aborts the program, so every thread under the
        // hub is joined before the hub goes out of scope with its host.
        for (QThread *t : hub->findChildren<QThread *>())
            t->wait();
    }

    // A saved connection whose password the secret store no longer has (it was kept for the
    // run it was saved in only) says so; the query never runs.
    void missing_saved_secret_is_named()
    {
        plant({m_node_a});
        auto saved = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(
            velmoracore::ConnConfClassFactory::get_conn_conf_class(VMRConn::SQLITE)->create(QVariantMap{{"database", "music.db"}}));
        QVERIFY(saved);
        saved->field_values.insert(QStringLiteral("password"), QStringLiteral("pw-1"));
        // A failed save is accepted only where the secret store is not available. In both cases
        // the entries are then removed, so the rest of the test starts from the same state.
        QVERIFY(velmoracore::ConnSecrets::save(*saved, QStringLiteral("lost-conn")) ||
                !velmoracore::secret_store_glbl().is_available());
        // The next run: the store has no entry for it.
        for (const QString &field : {QStringLiteral("password"), velmoracore::ConnSecrets::CONNECTION_FIELD})
            velmoracore::secret_store_glbl().remove(velmoracore::ConnSecrets::key(QStringLiteral("lost-conn"), field));
        // The round trip through the dictionary stands for reopening a saved connection: it yields
        // a new object, and load then finds no stored password to fill in. The missing list names
        // the field.
        auto back = velmoracore::ConnConfFactory::from_dict(saved->to_dict());
        velmoracore::ConnSecrets::load(*back);
        QCOMPARE(velmoracore::ConnSecrets::missing(*back), QStringList{QStringLiteral("password")});
        Page page(Explore2Mode::LOAD, VMRConn::SQLITE, back);
        ModalBoxDriver boxes;
        page.run(QStringLiteral("select 1"));
        QTRY_COMPARE(boxes.count(), 1);
        QVERIFY2(boxes.last().text.startsWith(QStringLiteral("The saved password of this connection is missing")),
                 qPrintable(boxes.last().text));
        // The text must not mention SQL, or the user would look for the fault in the query and not
        // in the password.
        QVERIFY(!boxes.last().text.contains(QStringLiteral("SQL")));
        // OK is refused for the same reason as Run Query: a second box appears and nothing is
        // announced, so a load cannot start with an incomplete connection.
        page.ok();
        QTRY_COMPARE(boxes.count(), 2);
        QVERIFY(page.announced.isEmpty());
    }

    void query_runs_and_load_result()
    {
        plant({m_node_a});
        Page page(Explore2Mode::LOAD);
        QCOMPARE(page.mgr->node->uuid, m_node_a->uuid);
        // The switch wrote the editor's sample into both configurations and showed the bar.
        QCOMPARE(page.mgr->rel_conn_conf()->sql_query, Nav::SQLITE_SAMPLE_SQL);
        // The page keeps two configurations, one for the load and one for the preview, and the
        // switch has to write the query into both. If only one had it, the preview and the load
        // could read different queries.
        QCOMPARE(page.mgr->preview_conn_conf->sql_query, Nav::SQLITE_SAMPLE_SQL);
        QVERIFY(page.visible(page.w()->action_buttons_widget));
        QVERIFY(page.visible(page.w()->sampling_settings_widget));
        ModalBoxDriver boxes;
        // The untouched SQLite sample runs against the artists and albums tables.
        QTest::mouseClick(page.nav()->ui->run_query_button, Qt::LeftButton);
        // Three rows, one for each album. The query runs on another thread, so the count is polled
        // until the wait runs out.
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 3, velmora_test::wait_ms());
        QVERIFY(page.visible(page.w()->sampling_settings_widget));
        QCOMPARE(boxes.count(), 0);
        // A bad query: the preview says why, the sampling pane goes, the bar stays.
        page.run(QStringLiteral("select * from nowhere"));
        QTRY_VERIFY_WITH_TIMEOUT(page.preview_text().contains(Exp2RelationalConnMgr::RUN_SQL_ERROR_MSG), velmora_test::wait_ms());
        // The error text has to name the table that was not found and not just say that the query
        // failed.
        QVERIFY(page.preview_text().contains(QStringLiteral("nowhere")));
        // The pane is hidden as a consequence of the failed preview, possibly a little after the
        // text appears, so this is a wait as well.
        QTRY_VERIFY(!page.visible(page.w()->sampling_settings_widget));
        QVERIFY(page.visible(page.w()->action_buttons_widget));
        // Even a refused query is stored in the configuration: the page records what was run, not
        // only what succeeded.
        QCOMPARE(page.mgr->rel_conn_conf()->sql_query, QStringLiteral("select * from nowhere"));
        // refresh hides the bar again in load mode; the query stays.
        page.mgr->refresh();
        QVERIFY(!page.visible(page.w()->action_buttons_widget));
        QCOMPARE(page.nav()->current_sql(), QStringLiteral("select * from nowhere"));
        // OK takes the editor's text as it is now and the sampling of its preview.
        page.run(QStringLiteral("select Name from artists"));
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 2, velmora_test::wait_ms());
        QTRY_VERIFY(page.visible(page.w()->sampling_settings_widget));
        page.ok();
        // The result is there as soon as the click returns, with no wait: OK announces it
        // directly.
        QCOMPARE(page.announced.size(), 1);
        const auto &r = page.announced[0];
        // A copy of the page's configuration, taken when announced.
        QVERIFY(r->conn_conf.get() != page.mgr->conn_conf.get() && r->conn_conf->equals(*page.mgr->conn_conf));
        QCOMPARE(page.mgr->rel_conn_conf()->sql_query, QStringLiteral("select Name from artists"));
        QCOMPARE(page.mgr->preview_conn_conf->sql_query, QStringLiteral("select Name from artists"));
        QCOMPARE(r->node->uuid, m_node_a->uuid);
        QVERIFY(r->eng_conf && r->sampling_settings);
        // The pane's technique and both row counts reach the configuration: the preview read
        // the whole result, so the load reads all of it.
        QCOMPARE(r->sampling_settings->sampling_technique, QStringLiteral("All"));
        QCOMPARE(r->conn_conf->sampling_method, r->sampling_settings->sampling_technique);
        // The default of -1 makes an unset count fail with a readable number. The value 2 comes
        // from the preview of two artists, not from the three rows of the sample run earlier.
        QCOMPARE(r->conn_conf->sample_size_app.value_or(-1), 2);
        QCOMPARE(r->conn_conf->sample_size.value_or(-1), 2);
        // The preview copy never takes the result's sampling.
        QCOMPARE(page.mgr->preview_conn_conf->sampling_method, QString());
    }

    // Run Query is where the pointer left it through the page's whole first road: before a
    // worker, when one is taken (the Read row and Load/Cancel appear), when the results open,
    // and when a refused query hides the Read row again.
    void run_query_stays_under_the_pointer_data()
    {
        QTest::addColumn<QSize>("size");
        // The page's part of a 1600x1000 and a 1100x720 main window.
        QTest::newRow("large") << QSize(1230, 600);
        QTest::newRow("small") << QSize(780, 360);
    }
    void run_query_stays_under_the_pointer()
    {
        QFETCH(QSize, size);
        plant({});
        Page page(Explore2Mode::LOAD);
        // The layout makes the page follow the holder's size, so the two sizes in the data really
        // change the room the page's parts share.
        auto *fill = new QVBoxLayout(&page.holder);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(page.w());
        page.holder.resize(size);
        QPushButton *button = page.nav()->ui->run_query_button;
        // Deferred layout requests are delivered first, since the button's geometry would
        // otherwise still be the one from before a part appeared. The centre is then given in the
        // holder's coordinates, which do not depend on the layout inside the page.
        const auto where = [&] {
            QCoreApplication::sendPostedEvents();
            QApplication::processEvents();
            return button->mapTo(&page.holder, button->rect().center());
        };
        const QPoint at = where();
        // Checks two things: the button's centre has not moved from the first point, and the
        // widget on top at that point is the button itself, so nothing else lies over it.
        const auto still = [&](const char *when) {
            const QPoint now = where();
            QVERIFY2(now == at, qPrintable(QStringLiteral("%1: Run Query moved from (%2, %3) to (%4, %5)")
                                               .arg(QLatin1String(when)).arg(at.x()).arg(at.y()).arg(now.x()).arg(now.y())));
            QCOMPARE(page.holder.childAt(at), static_cast<QWidget *>(button));
        };
        plant({m_node_a});
        page.mgr->wn_mgr->initialize();
        QVERIFY(page.mgr->node);
        QTRY_VERIFY(page.visible(page.w()->action_buttons_widget));
        still("a worker taken");
        // A failing check inside the lambda returns only from the lambda, so the test has to ask
        // for the failure and stop by itself. This is repeated after each call.
        if (QTest::currentTestFailed())
            return;
        ModalBoxDriver boxes;
        // The click goes to whatever widget is now at the first point, as it would for a user who
        // does not move the mouse. If the button had moved, another widget would get it and the
        // rows would never come.
        QTest::mouseClick(page.holder.childAt(at), Qt::LeftButton, {}, button->rect().center());
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 3, velmora_test::wait_ms());
        QTRY_VERIFY(page.visible(page.w()->sampling_settings_widget));
        still("the results shown");
        if (QTest::currentTestFailed())
            return;
        page.nav()->ui->sql_query_text_edit->set_value(QStringLiteral("select * from nowhere"));
        QTest::mouseClick(page.holder.childAt(at), Qt::LeftButton, {}, button->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(page.preview_text().contains(Exp2RelationalConnMgr::RUN_SQL_ERROR_MSG), velmora_test::wait_ms());
        QTRY_VERIFY(!page.visible(page.w()->sampling_settings_widget));
        still("a refused query");
        if (QTest::currentTestFailed())
            return;
        // Closing the selection takes the opened parts away again, which is one more change of
        // layout that could shift the button.
        page.mgr->close_selection();
        still("the selection closed");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(boxes.count(), 0);
    }

    // A refused query hides the Read row for itself only: typing the next query brings the
    // row back, so its row count is set before it runs and reaches the load; running the
    // refused text again keeps the row hidden.
    void read_row_returns_for_the_query_after_a_refused_one()
    {
        plant({m_node_a});
        Page page(Explore2Mode::LOAD);
        auto *row = page.w()->sampling_settings_widget;
        // Types through real mouse and key events, because the row's return depends on the user's
        // edit. The window has to be active first, since only then does the click give the target
        // the focus. Ctrl+A and Delete empty the field, so the text does not depend on what it
        // held before.
        const auto type_into = [&](QWidget *target, const QString &text) {
            page.holder.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&page.holder));
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(20, 10));
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus);
            QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(focus, Qt::Key_Delete);
            QTest::keyClicks(focus, text);
        };
        const QString refused = QStringLiteral("select * from nowhere");
        // The second round enters the same refused text again. While it is being typed the editor
        // holds other texts, yet after the run the row has to be hidden as it was the first time.
        for (int round = 0; round < 2; ++round) {
            type_into(page.nav()->ui->sql_query_text_edit->viewport(), refused);
            QTest::mouseClick(page.nav()->ui->run_query_button, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(page.preview_text().contains(Exp2RelationalConnMgr::RUN_SQL_ERROR_MSG), velmora_test::wait_ms());
            QTRY_VERIFY(!page.visible(row));
        }
        type_into(page.nav()->ui->sql_query_text_edit->viewport(), QStringLiteral("select Name from artists"));
        // Checked without a wait and before any run: the edit alone brings the row back, and its
        // field can then be typed into.
        QVERIFY(page.visible(row));
        type_into(row->ui->read_rows_app_line_edit, QStringLiteral("1"));
        QCOMPARE(row->ui->read_rows_app_line_edit->text(), QStringLiteral("1"));
        page.ok();
        QCOMPARE(page.announced.size(), 1);
        const auto &r = page.announced[0];
        QCOMPARE(page.mgr->rel_conn_conf()->sql_query, QStringLiteral("select Name from artists"));
        // The typed 1 reaches the load although this query was never previewed. The technique
        // becomes "Top", since the load is limited to the first rows; a whole read gives "All".
        QCOMPARE(r->conn_conf->sample_size_app.value_or(-1), 1);
        QCOMPARE(r->sampling_settings->sampling_technique, QStringLiteral("Top"));
    }

    // Run Query on a MariaDB page with texts that are not a query, typed as a user types them:
    // the preview says the query was refused, and the table keeps its rows; a query after them
    // shows its rows.
    void run_query_refuses_what_is_not_a_query()
    {
        // The test works against a real server of its own; when that cannot start, its error goes
        // to VELMORA_PEER_MISSING and the rest is not reached.
        velmoratest::DbServer my(velmoratest::DbServer::Kind::MariaDb);
        if (!my.start())
            VELMORA_PEER_MISSING(qPrintable(my.error()));
        QVERIFY2(my.admin_sql(QStringLiteral("create table sales (id integer); insert into sales values (1), (2), (3);")),
                 qPrintable(my.error()));
        plant({m_node_a});
        auto conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(VMRConn::MYSQL)->create(
            {{"host", "127.0.0.1"}, {"port", QString::number(my.port())}, {"database", velmoratest::DbServer::DATABASE},
             {"username", velmoratest::DbServer::USER}, {"password", velmoratest::DbServer::PASSWORD}});
        Page page(Explore2Mode::LOAD, VMRConn::MYSQL, conf);
        QCOMPARE(page.mgr->node->uuid, m_node_a->uuid);
        // Clears the editor and types the text key by key, then checks that the editor holds
        // exactly that text before running it. Without the check, a change made by the editor
        // while typing could let a different query run and the test would not notice.
        const auto type_and_run = [&](const QString &sql) {
            QWidget *editor = page.nav()->ui->sql_query_text_edit->viewport();
            page.holder.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&page.holder));
            QTest::mouseClick(editor, Qt::LeftButton, {}, QPoint(20, 10));
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus);
            QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(focus, Qt::Key_Delete);
            // Characters past ASCII come as an input method gives them: text without a key.
            for (const QChar c : sql) {
                if (c.unicode() < 0x80)
                    QTest::keyClick(focus, c.toLatin1());
                else
                    QTest::sendKeyEvent(QTest::Click, focus, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
            QCOMPARE(page.nav()->current_sql(), sql);
            QTest::mouseClick(page.nav()->ui->run_query_button, Qt::LeftButton);
        };
        // Counts through the server's administrative access, independent of the page and its
        // worker. If the count itself fails, the error text is returned, so the comparison with
        // "3" fails and shows the reason.
        const auto rows_left = [&] {
            QString out;
            return my.admin_sql(QStringLiteral("select count(*) from sales"), &out) ? out.trimmed() : my.error();
        };
        ModalBoxDriver boxes;
        // Three ways of not being a plain query: a compound block with a DROP TABLE inside, a
        // select that writes a file on the server, and a procedure call. The first contains
        // U+2003, the character that needs the non-ASCII branch above.
        const QString texts[] = {
            QStringLiteral("BEGIN NOT ATOMIC SELECT 1 --\u2003id INTO @x FROM (SELECT 1 AS `\u2003id`) t; COMMIT; SET SESSION "
                           "TRANSACTION READ WRITE; DROP TABLE sales; SELECT 1 AS id; END"),
            QStringLiteral("select 1 as id into outfile 'made-by-run-query'"),
            QStringLiteral("call nothing_here()"),
        };
        QWidget *text_pane = static_cast<Exp2PreviewWidget *>(page.w()->preview_widget)->ui->text_edit;
        for (const QString &sql : texts) {
            type_and_run(sql);
            // Both conditions are needed: the error has to be in the text and the text pane has to
            // be the part on display, since a successful query shows its rows in place of it.
            QTRY_VERIFY_WITH_TIMEOUT(page.visible(text_pane) && page.preview_text().contains(Exp2RelationalConnMgr::RUN_SQL_ERROR_MSG),
                                     velmora_test::wait_ms());
            // The wording says that the query was not run at all, which is different from one that
            // ran and failed. The row count below confirms it for the table.
            QVERIFY2(page.preview_text().contains(QStringLiteral("The query was not run")), qPrintable(page.preview_text()));
            QCOMPARE(rows_left(), QStringLiteral("3"));
            // An ordinary query has to work right after a refusal, so the refusal leaves neither
            // the page nor the connection in a state that blocks the next run.
            type_and_run(QStringLiteral("select id from sales"));
            QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 3, velmora_test::wait_ms());
            // Waiting for the text pane to go also resets the condition for the next round, whose
            // wait could otherwise be met by the error left from this one.
            QTRY_VERIFY(!page.visible(text_pane));
        }
        QCOMPARE(boxes.count(), 0);
    }

    void load_reads_every_row_of_the_source_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("PostgreSQL") << int(VMRConn::POSTGRESQL);
        QTest::newRow("MariaDB") << int(VMRConn::MYSQL);
    }

    // The row count of a load is its own query's. A preview that read a query whole makes the
    // load read it whole; a query edited since, or whose preview failed, has no count of
    // another's. The load step the worksheet keeps (what a reopened worksheet reads again)
    // then reads every row of the tables as they are by then.
    void load_reads_every_row_of_the_source()
    {
        QFETCH(int, kind);
        const auto conn_kind = VMRConn(kind);
        velmoratest::DbServer db(conn_kind == VMRConn::POSTGRESQL ? velmoratest::DbServer::Kind::Postgres
                                                                 : velmoratest::DbServer::Kind::MariaDb);
        if (!db.start())
            VELMORA_PEER_MISSING(qPrintable(db.error()));
        QString fill = QStringLiteral("create table regions (id integer, name varchar(20), manager varchar(20));"
                                      "insert into regions values (1, 'North', 'Ann'), (2, 'South', 'Bo'), (3, 'East', 'Cy'),"
                                      " (4, 'West', 'Di');"
                                      "create table sales (id integer, region_id integer);");
        // The region is 1 + i % 4: row 1 gets 2, row 4 gets 1 and row 150 gets 3. The values stay
        // within 1 to 4, so each sale finds its region and the join returns all 150 rows.
        for (int i = 1; i <= 150; ++i)
            fill += QStringLiteral("insert into sales values (%1, %2);").arg(i).arg(1 + i % 4);
        QVERIFY2(db.admin_sql(fill), qPrintable(db.error()));
        plant({m_node_a});
        auto conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(conn_kind)->create(
            {{"host", "127.0.0.1"}, {"port", QString::number(db.port())}, {"database", velmoratest::DbServer::DATABASE},
             {"username", velmoratest::DbServer::USER}, {"password", velmoratest::DbServer::PASSWORD}});
        Page page(Explore2Mode::LOAD, conn_kind, conf);
        QCOMPARE(page.mgr->node->uuid, m_node_a->uuid);
        QWidget *editor = page.nav()->ui->sql_query_text_edit->viewport();
        // Enters the query as a user would, so that the page sees an edit and can drop the row
        // count of the query that stood there before.
        const auto type = [&](const QString &sql) {
            page.holder.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&page.holder));
            QTest::mouseClick(editor, Qt::LeftButton, {}, QPoint(20, 10));
            QWidget *focus = QApplication::focusWidget();
            QVERIFY(focus);
            QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(focus, Qt::Key_Delete);
            QTest::keyClicks(focus, sql);
            QCOMPARE(page.nav()->current_sql(), sql);
        };
        const QString join = QStringLiteral("select s.id, r.name, r.manager from sales s join regions r on r.id = s.region_id "
                                            "order by s.id");
        // Rows read by loading what OK announced, then by loading its load step again after the
        // tables changed.
        const auto rows_read = [&](const velmoracore::ConnConfPtr &c) -> std::int64_t {
            velmoracore::WorksheetManager wsm;
            wsm.node = page.mgr->node;
            wsm.api_manager = &velmoracore::api_manager_glbl();
            const auto loaded = wsm.load(c);
            if (!loaded.success) {
                qWarning() << loaded.msg.value_or(QString()) << loaded.details.value_or(QString());
                return -1;
            }
            return wsm.ws.df.num_rows();
        };
        // Loads once and takes the configuration out of the worksheet's first step, which is what
        // a reopened worksheet would use. It returns null when the load left no step or the step
        // holds no relational configuration; the caller checks for that.
        const auto kept_step = [&](const velmoracore::ConnConfPtr &c) {
            velmoracore::WorksheetManager wsm;
            wsm.node = page.mgr->node;
            wsm.api_manager = &velmoracore::api_manager_glbl();
            (void)wsm.load(c);
            if (wsm.ws.step_list.isEmpty())
                return velmoracore::ConnConfPtr();
            auto kept = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(velmoracore::ConnConfFactory::create_or_get(
                wsm.ws.step_list.first().step_params.value(velmoracore::StepParam::CONN_CONF)));
            // The step keeps no password: a reopened worksheet takes it from the stored secret.
            if (kept)
                kept->field_values.insert(QStringLiteral("password"), velmoratest::DbServer::PASSWORD);
            return velmoracore::ConnConfPtr(kept);
        };
        // A small preview (the four regions, read whole), then the join typed in its place.
        type(QStringLiteral("select * from regions"));
        QTest::mouseClick(page.nav()->ui->run_query_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 4, velmora_test::wait_ms());
        // The join is typed but not run, so the last preview is still the one of the four regions
        // when OK is clicked.
        type(join);
        page.ok();
        QCOMPARE(page.announced.size(), 1);
        // An unset count passes as well, since comparing an empty optional with 4 gives unequal.
        // Only the regions' own count is ruled out here; the next check shows that all the rows
        // arrive.
        QVERIFY2(page.announced[0]->conn_conf->sample_size != 4, "the load took the regions preview's row count");
        QCOMPARE(rows_read(page.announced[0]->conn_conf), 150);
        // The join previewed (whole), then loaded.
        QTest::mouseClick(page.nav()->ui->run_query_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 150, velmora_test::wait_ms());
        page.ok();
        QCOMPARE(page.announced.size(), 2);
        // The step is taken now, before the tables change, so reading it later shows whether it
        // holds a fixed row count or none.
        const auto step = kept_step(page.announced[1]->conn_conf);
        QVERIFY(step);
        QCOMPARE(rows_read(page.announced[1]->conn_conf), 150);
        // A failed preview leaves no count behind either.
        type(QStringLiteral("select * from nowhere"));
        QTest::mouseClick(page.nav()->ui->run_query_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page.preview_text().contains(Exp2RelationalConnMgr::RUN_SQL_ERROR_MSG), velmora_test::wait_ms());
        type(join);
        // The join is loaded straight after a failed preview, without one of its own. This result
        // is the third in the list and is read further down.
        page.ok();
        QCOMPARE(page.announced.size(), 3);
        // The tables change; the kept load step reads them as they are now.
        QVERIFY2(db.admin_sql(QStringLiteral("update regions set manager = 'Eve' where name = 'North';"
                                             "insert into regions values (5, 'Centre', 'Flo');"
                                             "insert into sales values (151, 5);")),
                 qPrintable(db.error()));
        // One more row than before: sale 151 belongs to region 5, inserted in the same change. A
        // count of 150 kept in the step would have cut it off.
        QCOMPARE(rows_read(step), 151);
        // The other two results are read again as well: the one whose query was edited after a
        // preview, and the one that followed a failed preview. With the step above, all three ways
        // to OK are covered.
        QCOMPARE(rows_read(page.announced[0]->conn_conf), 151);
        QCOMPARE(rows_read(page.announced[2]->conn_conf), 151);
        // Every North row has its new manager: the join read all of regions too.
        velmoracore::WorksheetManager wsm;
        wsm.node = page.mgr->node;
        wsm.api_manager = &velmoracore::api_manager_glbl();
        QVERIFY(wsm.load(step).success);
        const auto &df = wsm.ws.df;
        int north = 0;
        for (std::int64_t r = 0; r < df.num_rows(); ++r)
            if (df.column(QStringLiteral("name")).cell_text(r) == QLatin1String("North")) {
                ++north;
                QCOMPARE(df.column(QStringLiteral("manager")).cell_text(r), QStringLiteral("Eve"));
            }
        // Without this the loop could pass by never meeting a North row. North has id 1, the
        // region of sales 4, 8 and so on up to 148, so 37 rows are expected to pass through the
        // check above.
        QVERIFY(north > 0);
    }

    void cancel_in_the_explorer_tab_closes_the_load_panel_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("SQLite") << int(VMRConn::SQLITE);
        QTest::newRow("PostgreSQL") << int(VMRConn::POSTGRESQL);
        QTest::newRow("MariaDB") << int(VMRConn::MYSQL);
    }

    // Cancel in the explorer tab closes what Run Query opened (preview, row count, OK and
    // Cancel); the page stays with its worker and its query, and no late preview opens it again.
    void cancel_in_the_explorer_tab_closes_the_load_panel()
    {
        QFETCH(int, kind);
        const auto conn_kind = VMRConn(kind);
        // The server stays null for SQLite, and the part at the end that needs queries sleeping on
        // a server is skipped on that account.
        std::unique_ptr<velmoratest::DbServer> server;
        velmoracore::ConnConfPtr conf;
        QString sql = QStringLiteral("select Name from artists");
        if (conn_kind == VMRConn::SQLITE) {
            conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(conn_kind)->create(QVariantMap{{"database", "music.db"}});
        } else {
            server = std::make_unique<velmoratest::DbServer>(conn_kind == VMRConn::POSTGRESQL ? velmoratest::DbServer::Kind::Postgres
                                                                                            : velmoratest::DbServer::Kind::MariaDb);
            if (!server->start())
                VELMORA_PEER_MISSING(qPrintable(server->error()));
            QVERIFY2(server->admin_sql(QStringLiteral("create table regions (id integer); insert into regions values (1), (2);")),
                     qPrintable(server->error()));
            conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(conn_kind)->create(
                {{"host", "127.0.0.1"}, {"port", QString::number(server->port())}, {"database", velmoratest::DbServer::DATABASE},
                 {"username", velmoratest::DbServer::USER}, {"password", velmoratest::DbServer::PASSWORD}});
            sql = QStringLiteral("select id from regions");
        }
        plant({m_node_a});
        QWidget host;
        auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
        auto *hub = new Exp2Widget(&host, task);
        Exp2WidgetMgr coordinator(hub, task);
        // The host is a plain widget, so the coordinator counts as living in a tab. This is the
        // case in which Cancel closes only the panel and keeps the page.
        QVERIFY(!coordinator.inside_a_dialog);
        auto conn = std::make_shared<velmoracore::DefinedConnection>();
        conn->uuid = QStringLiteral("db-cancel");
        conn->region = region();
        conn->conn_conf = conf;
        // Going through the coordinator makes this manager the current one, so that Cancel is
        // handled as in the running program and the check after it has something to compare.
        coordinator._change_current_conn_mgr(coordinator._create_conn_mgr(conn, nullptr));
        auto mgr = std::dynamic_pointer_cast<Exp2RelationalConnMgr>(coordinator.get_current_conn_mgr());
        QVERIFY(mgr && mgr->node);
        host.resize(1100, 720);
        hub->resize(1100, 720);
        host.show();
        auto *page = mgr->page_widget();
        auto *preview = static_cast<Exp2PreviewWidget *>(page->preview_widget);
        page->nav_widget()->set_current_sql(sql);
        QTest::mouseClick(page->nav_widget()->ui->run_query_button, Qt::LeftButton);
        // The grid may not exist yet, so it is tested before its rows are read. Both kinds of
        // source return two rows: two artists or two regions.
        QTRY_VERIFY_WITH_TIMEOUT(preview->grid_feed && preview->grid_feed->rowCount() == 2, velmora_test::wait_ms());
        auto *buttons = page->action_buttons_widget->findChild<QDialogButtonBox *>();
        QVERIFY(preview->isVisible() && page->sampling_settings_widget->isVisible() && buttons->isVisible());

        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        // These checks follow the click without a wait: closing the panel is done within the click
        // and does not depend on a thread ending.
        QCOMPARE(coordinator.get_current_conn_mgr(), mgr);
        QVERIFY(page->isVisible());
        QVERIFY(!preview->isVisible());
        QVERIFY(!page->sampling_settings_widget->isVisible());
        QVERIFY(!buttons->isVisible());
        // The query stays in the editor, which lets the next clicks on Run Query repeat it without
        // setting it again.
        QCOMPARE(page->nav_widget()->current_sql(), sql);

        // A preview still running when Cancel is pressed opens nothing when it ends.
        QTest::mouseClick(page->nav_widget()->ui->run_query_button, Qt::LeftButton);
        QVERIFY(buttons->isVisible());
        // The last entry of the history is the preview the click has just started. It is read
        // before Cancel, so that the test can later tell when exactly this thread has ended.
        const quint64 running = mgr->preview_widget_mgr->thread_manager._instance_thread_id_history_list.last();
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        // The checks after this line mean something only once the thread is gone, since a late
        // result could open the panel up to that moment.
        QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(running), velmora_test::wait_ms());
        QVERIFY(!preview->isVisible() && !buttons->isVisible());
        // Run Query opens the panel again on the same page.
        QTest::mouseClick(page->nav_widget()->ui->run_query_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(preview->isVisible() && preview->grid_feed && preview->grid_feed->rowCount() == 2, velmora_test::wait_ms());

        // Cancel of a query still running on the server ends it there.
        if (server) {
            const bool pg = conn_kind == VMRConn::POSTGRESQL;
            // Asks the server itself how many sleeping queries it has, so a count of 0 means the
            // query ended there and not just on the page. The MariaDB pattern is split in two and
            // the own connection is excluded, so the counting query does not count itself. A
            // failed question gives -1, which satisfies neither expected count.
            const auto sleeping = [&] {
                QString out;
                const bool asked =
                    pg ? server->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                       : server->admin_sql(QStringLiteral("select count(*) from information_schema.processlist where "
                                                          "info like concat('%sleep(6', '00)%') and id <> connection_id()"),
                                           &out);
                return asked ? out.trimmed().toInt() : -1;
            };
            // The query would sleep for ten minutes if left alone, so the return to 0 below comes
            // from Cancel.
            page->nav_widget()->set_current_sql(pg ? QStringLiteral("select pg_sleep(600) as id") : QStringLiteral("select sleep(600) as id"));
            QTest::mouseClick(page->nav_widget()->ui->run_query_button, Qt::LeftButton);
            // Cancel is pressed only after the server has reported the query as running; pressed
            // earlier, it could stop the preview before anything had reached the server.
            QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 1, velmora_test::wait_ms());
            const quint64 sleeper = mgr->preview_widget_mgr->thread_manager._instance_thread_id_history_list.last();
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 0, velmora_test::wait_ms());
            QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(sleeper), velmora_test::wait_ms());
            QVERIFY(!preview->isVisible() && !buttons->isVisible());

            // So does Load: it reads the query itself, and the preview it started ends on the server.
            QTest::mouseClick(page->nav_widget()->ui->run_query_button, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 1, velmora_test::wait_ms());
            const quint64 loaded_over = mgr->preview_widget_mgr->thread_manager._instance_thread_id_history_list.last();
            // The spy is connected before the click because the signal is sent during it, as the
            // count read directly afterwards shows.
            QSignalSpy loads(coordinator.events.get(), &Exp2WidgetMgrEvents::_on_ok);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            QCOMPARE(loads.count(), 1);
            // OK has to end the preview on the server as well. Otherwise the sleeping query would
            // stay beside the load that now reads the same query.
            QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 0, velmora_test::wait_ms());
            QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(loaded_over), velmora_test::wait_ms());
            QVERIFY(!preview->isVisible());
        }
        coordinator._remove_conn_mgr(mgr);
        // Removal finishes on a thread, so the test waits for the map to empty while the
        // coordinator, the host and the server still exist.
        QTRY_VERIFY_WITH_TIMEOUT(coordinator._conn_mgrs_map.isEmpty(), velmora_test::wait_ms());
    }

    // A preview that runs a while on the server shows that it runs (the busy bar and Cancel
    // under "Loading..."), no longer the last query's error; the pane's Cancel ends it there
    // and the pane says so; the next query's rows then show.
    void a_running_preview_shows_it_runs_and_cancels()
    {
        velmoratest::DbServer server(velmoratest::DbServer::Kind::Postgres);
        if (!server.start())
            VELMORA_PEER_MISSING(qPrintable(server.error()));
        QVERIFY2(server.admin_sql(QStringLiteral("create table regions (id integer); insert into regions values (1), (2);")),
                 qPrintable(server.error()));
        const auto conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)
                              ->create({{"host", "127.0.0.1"},
                                        {"port", QString::number(server.port())},
                                        {"database", velmoratest::DbServer::DATABASE},
                                        {"username", velmoratest::DbServer::USER},
                                        {"password", velmoratest::DbServer::PASSWORD}});
        plant({m_node_a});
        Page page(Explore2Mode::LOAD, VMRConn::POSTGRESQL, conf);
        page.holder.resize(1100, 720);
        auto *preview = static_cast<Exp2PreviewWidget *>(page.w()->preview_widget);
        ModalBoxDriver boxes;
        // The failing query comes first on purpose: it leaves an error on display, and the next
        // run has to clear that at once.
        page.run(QStringLiteral("select * from nowhere"));
        QTRY_VERIFY_WITH_TIMEOUT(page.preview_text().contains(QStringLiteral("nowhere")), velmora_test::wait_ms());
        QVERIFY(preview->ui->text_edit->isVisible());
        QVERIFY(!preview->busy_bar->isVisible() && !preview->cancel_button->isVisible());

        // Counts the sessions waiting in pg_sleep, as the server reports them; -1 means that the
        // question itself failed.
        const auto sleeping = [&] {
            QString out;
            return server.admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                       ? out.trimmed().toInt()
                       : -1;
        };
        page.run(QStringLiteral("select pg_sleep(90) as id"));
        // At once, before the worker has even taken it.
        QVERIFY(preview->isVisible() && preview->ui->loading_label->isVisible());
        // There is no wait before these checks, so the busy display has to be set up inside the
        // click on Run Query and not by the first answer from the worker.
        QVERIFY(preview->busy_bar->isVisible() && preview->cancel_button->isVisible());
        QCOMPARE(preview->busy_bar->maximum(), 0); // it moves: no end is known
        QVERIFY(!preview->ui->text_edit->isVisible() && !preview->ui->table_view->isVisible());
        // The text has to be empty and not merely hidden, or the old error could return with the
        // text pane when the preview is cancelled.
        QVERIFY(page.preview_text().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 1, velmora_test::wait_ms());
        // Still running on the server: still shown as running.
        QVERIFY(preview->busy_bar->isVisible() && preview->cancel_button->isVisible());
        const quint64 sleeper = page.mgr->preview_widget_mgr->thread_manager._instance_thread_id_history_list.last();
        // This is the preview pane's own Cancel, not the one beside OK: it ends the query but
        // leaves the pane open to say what happened.
        QTest::mouseClick(preview->cancel_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 0, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(sleeper), velmora_test::wait_ms());
        QVERIFY(!preview->busy_bar->isVisible() && !preview->cancel_button->isVisible());
        // Compared only after the thread has ended, so the notice has also outlasted anything the
        // cancelled query might still have reported.
        QCOMPARE(page.preview_text(), Exp2CloudPreviewWidgetMgr::CANCELLED_TEXT);
        QVERIFY(preview->ui->text_edit->isVisible());

        page.run(QStringLiteral("select id from regions"));
        // A cancelled preview must not block the next one: the same page shows the rows, and the
        // busy bar and the label are gone.
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 2, velmora_test::wait_ms());
        QTRY_VERIFY(preview->ui->table_view->isVisible());
        QVERIFY(!preview->busy_bar->isVisible() && !preview->ui->loading_label->isVisible());
    }

    void worker_switches()
    {
        plant({m_node_a, m_node_b});
        Page page(Explore2Mode::LOAD);
        // With two workers stored, the page takes the first of the list by itself.
        QCOMPARE(page.mgr->node->uuid, m_node_a->uuid);
        auto *first_preview = page.mgr->preview_widget_mgr.get();
        const auto first_client = page.mgr->webs_client_mgr;
        // The same worker again changes nothing.
        page.w()->wn_widget->events->on_worker_node_changed();
        // The same manager and client remain, so an event that names the current worker does not
        // rebuild the connection or drop a preview on display.
        QCOMPARE(page.mgr->preview_widget_mgr.get(), first_preview);
        QCOMPARE(page.mgr->webs_client_mgr, first_client);
        // This text is not run before the switch, so the check on the preview configuration shows
        // that the switch reads the editor and not the last query run.
        page.nav()->ui->sql_query_text_edit->set_value(QStringLiteral("select count(*) from albums"));
        page.pick(QStringLiteral("wb"));
        QCOMPARE(page.mgr->node->uuid, m_node_b->uuid);
        QVERIFY(page.mgr->webs_client_mgr != first_client);
        QCOMPARE(page.mgr->preview_conn_conf->sql_query, QStringLiteral("select count(*) from albums"));
        page.pick(QStringLiteral("wa"));
        QCOMPARE(page.mgr->node->uuid, m_node_a->uuid);
        // Each handler once: one subscriber, one preview, one OK announcement.
        QCOMPARE(page.nav()->events->connected_count.load(), 1);
        QList<bool> ready;
        // Connected after the last switch, on the manager in use now. The handler keeps only the
        // first argument and lets the rest of the signal go by.
        page.mgr->preview_widget_mgr->events->connect_preview_ready(
            nullptr, [&](bool has_df, auto &&...) { ready << has_df; });
        page.run(QStringLiteral("select Title from albums"));
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, velmora_test::wait_ms());
        QTRY_COMPARE_WITH_TIMEOUT(page.preview_rows(), 3, velmora_test::wait_ms());
        page.ok();
        // Exactly one result for one click: handlers left over from earlier switches would have
        // added further entries.
        QCOMPARE(page.announced.size(), 1);
        // The selector still follows the user after the switches.
        page.pick(QStringLiteral("wb"));
        QCOMPARE(page.mgr->node->uuid, m_node_b->uuid);
    }

    void write_mode()
    {
        plant({m_node_a});
        // The pane is built inside the Page constructor and takes its default name there, so the
        // clock is fixed around that one line only.
        Nav::fixed_now = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
        Page page(Explore2Mode::SAVE);
        Nav::fixed_now.reset();
        QLineEdit *name = page.nav()->ui->destination_table_edit;
        QCOMPARE(name->text(), QStringLiteral("table_240305_140709"));
        // In write mode OK and Cancel are there from the start, since no query has to run before a
        // table name can be accepted.
        QVERIFY(page.visible(page.w()->action_buttons_widget));
        ModalBoxDriver boxes;
        // A name of blanks counts as none. The box appears, nothing is announced, and the
        // configuration's target name stays empty instead of receiving the blanks.
        name->setText(QStringLiteral("   "));
        page.ok();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please provide a table name to write"));
        QVERIFY(page.announced.isEmpty());
        QVERIFY(page.mgr->rel_conn_conf()->target_table_name.isEmpty());
        // Only the outer blanks are removed. The apostrophe, semicolon, double quotes and inner
        // blanks arrive unchanged in the result, so the page neither escapes nor rejects them.
        name->setText(QStringLiteral("  it's a; \"t\"  "));
        page.ok();
        QCOMPARE(page.announced.size(), 1);
        QCOMPARE(page.announced[0]->conn_conf->to_dict().value("target_table_name").toString(), QStringLiteral("it's a; \"t\""));
        // Writing reads nothing from the source, so the result has no sampling and no engine
        // settings. Whoever takes a result has to check for null before using them.
        QVERIFY(!page.announced[0]->eng_conf && !page.announced[0]->sampling_settings);
        QCOMPARE(page.announced[0]->node->uuid, m_node_a->uuid);
        // In write mode the editor stays empty, and so does the query.
        QCOMPARE(page.mgr->rel_conn_conf()->sql_query, QString());
        // Cancel is announced with the page.
        QTest::mouseClick(page.w()->action_buttons_widget->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
        QCOMPARE(page.cancels, 1);
    }

    void drivers()
    {
        {
            plant({m_node_a});
            Page page(Explore2Mode::LOAD, VMRConn::POSTGRESQL);
            // PostgreSQL has no driver to install this way, and calling the action all the same
            // does nothing: it returns without a box.
            QVERIFY(!page.mgr->can_install_driver());
            ModalBoxDriver boxes;
            page.mgr->on_install_driver();
            QCOMPARE(boxes.count(), 0);
        }
        // No worker yet: refused before anything else.
        plant({});
        {
            Page page(Explore2Mode::LOAD, VMRConn::TERADATA);
            // Whether a driver can be installed depends on the kind of database, so the answer is
            // yes even without a worker; the missing worker is only noticed when the action runs.
            QVERIFY(page.mgr->can_install_driver());
            ModalBoxDriver boxes;
            page.mgr->on_install_driver();
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Worker"));
            QVERIFY(m_win->statusbar->currentMessage().isEmpty() ||
                    !m_win->statusbar->currentMessage().contains(QStringLiteral("teradata")));
        }
        plant({m_node_a});
        Page page(Explore2Mode::LOAD, VMRConn::TERADATA);
        const QString script = QDir(m_a->home()).filePath(QStringLiteral("velmora/connectors/install_teradata_driver.sh"));
        // The path lies in the home of the worker the page has selected, so the script written
        // below is the one that will be run.
        QCOMPARE(page.mgr->driver_script_path(), script);
        // The fixture script records that it ran, as whom, and answers on standard output.
        const QString marker = QDir(m_a->home()).filePath(QStringLiteral("driver-ran"));
        {
            // The inner scope closes the file, which writes out its contents, before anything
            // tries to run it. Truncating replaces whatever script stood there.
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QStringLiteral("#!/bin/sh\nid -u > '%1'\necho teradata driver ready\n").arg(marker).toUtf8());
        }
        // A preview before the driver is there points the user at Install Driver.
        ModalBoxDriver boxes;
        // This box becomes the first record; the two boxes of the installation are therefore
        // looked up at positions 1 and 2 below.
        page.run(QStringLiteral("select 1"));
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
        QVERIFY(boxes.last().text.startsWith(
            QStringLiteral("The Cloud Worker you are using does not have the necessary driver installed for Teradata database.")));
        page.mgr->on_install_driver();
        // On the line, or beside a notice the worker's own figures hold there (a low disk).
        const QString starting = QStringLiteral("Starting to install teradata driver.");
        QVERIFY2(m_win->statusbar->currentMessage() == starting || m_win->statusbar->status_label->text() == starting,
                 qPrintable(m_win->statusbar->currentMessage()));
        // The script may end while the first box is still open: the two boxes in either order.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 3, velmora_test::wait_ms());
        QStringList texts{boxes.records()[1].text, boxes.records()[2].text};
        // Sorting makes the comparison independent of which box was recorded first. The box with
        // the script's output is then picked by its text, for the same reason.
        texts.sort();
        QCOMPARE(texts, (QStringList{"Starting running script", "Your script completed running successfully"}));
        const auto &done = boxes.records()[1].text == QLatin1String("Starting running script") ? boxes.records()[2]
                                                                                              : boxes.records()[1];
        // What the script printed to standard output has to be readable in the final box, so the
        // user can see what the installation said.
        QVERIFY(done.detailed_text.contains(QStringLiteral("teradata driver ready")));
        // The marker holds the user id the script ran under. If it cannot be opened the script
        // never ran, whatever the boxes claimed.
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // The worker's own user, never the superuser (unless the worker itself runs as it).
        QCOMPARE(ran.readAll().trimmed().toLongLong(), qlonglong(::geteuid()));
    }
};

QTEST_MAIN(TstRelationalPage)
#include "tst_relational_page.moc"
