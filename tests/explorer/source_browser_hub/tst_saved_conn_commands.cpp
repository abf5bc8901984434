// Creating, editing and deleting saved connections through the real coordinator, its tasks
// and the per-user catalogue: the dialogs answered from the test, the question and error
// boxes through the box driver, the status bar of the main window fixture.
#include "app/common_visuals/vmr_status_bar.h"
#include "app/job_coordination/thread_manager.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/defined_connection_provider.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "app/outline_structures/explore_conn_tree.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_hub/source_browser_threads.h"
#include "explorer/source_link_prompts/exp2_s3_conn_dialog.h"
#include "explorer/sql_source/exp2_relational_conn_mgr.h"
#include "explorer/sql_source/exp2_relational_conn_nav_widget.h"
#include "explorer/sql_source/exp2_relational_conn_widget.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::LogCapture;

namespace {

// Members are initialised in declaration order, so task and host exist before w is built on them,
// and w before mgr takes it. Destruction runs in reverse: mgr goes while host and w are still
// there. Each test makes its own Explorer, so no page, group or tree selection carries over from
// one test to the next. Reordering these lines would break construction.
struct Explorer {
    Explore2TaskPtr task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
    QWidget host;
    Exp2Widget *w = new Exp2Widget(&host, task);
    Exp2WidgetMgr mgr{w, task};
};

// Whether the connection tree's selection is that connection's row, and only it.
bool tree_marks(Explorer &e, const QString &uuid)
{
    auto *view = e.w->conn_tree_widget->conn_tree_view;
    auto *model = dynamic_cast<ExploreConnTreeModel *>(view->model());
    if (!model)
        return false;
    // A uuid with no row in the tree gives an invalid index, so the answer is false rather than a
    // match with an empty selection.
    const QModelIndex row = model->find_by_uuid(uuid);
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    // selectedRows() returns indexes of column 0, so the found row is moved to that column before
    // comparing; otherwise the same row found in another column would look different. Two selected
    // rows fail as well, even if one of them is right.
    return row.isValid() && selected.size() == 1 && selected.first() == row.siblingAtColumn(0);
}

// Asks the provider directly instead of the coordinator under test, and does so on each call, so a
// QTRY_ macro can poll it while a task is still working. Check the size before calling first(),
// which needs a non-empty list.
QList<velmoracore::DefinedConnectionPtr> stored(const velmoracore::CloudRegionPtr &region)
{
    return velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->get_conn_list(
        velmoracore::DefinedConnectionType::DATA_CONNECTION);
}

// Used as the body of a queued dialog answer. Only the name and the read-only tick vary between
// tests; the other fields get fixed values. It ends by clicking the dialog's own OK button, so
// whatever a test wants to read from the untouched dialog must be read before this call.
void fill_s3(QDialog *dialog, const QString &name, bool readonly)
{
    auto *d = qobject_cast<Exp2S3ConnDialog *>(dialog);
    QVERIFY(d);
    d->ui->conn_name_line_edit->setText(name);
    d->ui->aws_access_key_edit->setText(QStringLiteral("AKIA-1"));
    d->ui->aws_secret_key_edit->setText(QStringLiteral("sk-COMMANDS-SECRET"));
    d->ui->aws_region_combo->setCurrentIndex(1);
    d->ui->bucket_combo->setCurrentText(QStringLiteral("sales"));
    d->ui->readonly_check->setChecked(readonly);
    d->ui->button_box->button(QDialogButtonBox::Ok)->click();
}

// Gives an empty array when the file can't be opened, so a missing catalogue and an empty one look
// alike to the caller.
QByteArray read_catalogue()
{
    QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content. A failed QVERIFY in a helper returns from the helper only, while the
// calling test runs on with the failure recorded. The bytes reach the disk when f is destroyed at
// the end of the function.
void write_catalogue(const QByteArray &bytes)
{
    QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Leaves a file that exists and opens but doesn't parse as JSON. The tests use it to make a fetch,
// a create, an update and a delete fail. It destroys the previous content, so a test that needs
// the catalogue again must read it beforehand and write it back.
void damage_catalogue()
{
    QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{ not json");
}

} // namespace

// Qt Test calls initTestCase() once and init() before each test slot. The window fixture, the
// region and the cloud manager singleton are therefore shared by the tests, while the catalogue
// file and the recorded status messages are reset for each one.
class TstSavedConnCommands : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    // Set once in initTestCase(). The tests create their connections under it, and its hash_key()
    // is also the key of its entries in the catalogue file.
    velmoracore::CloudRegionPtr region;

    // Every status bar message since the test began: a later one (a listing of the same
    // damaged catalogue, say) may replace the one a check looks for before it is polled.
    QStringList status_seen;
    bool shown_in_status(const QString &text)
    {
        // as_const keeps the range-for from detaching the list, which a loop over a non-const Qt
        // container can do.
        for (const auto &m : std::as_const(status_seen))
            if (m.contains(text))
                return true;
        return win->statusbar->currentMessage().contains(text);
    }

    // A PostgreSQL connection to the sales database (no server: the pages only show it).
    static std::shared_ptr<velmoracore::RelationalConnConf> sales_db()
    {
        auto pg = std::make_shared<velmoracore::RelationalConnConf>(velmoracore::VMRConn::POSTGRESQL);
        pg->set_value(QStringLiteral("host"), QStringLiteral("db.example"));
        pg->set_value(QStringLiteral("port"), 5432);
        pg->set_value(QStringLiteral("database"), QStringLiteral("sales"));
        pg->set_value(QStringLiteral("username"), QStringLiteral("ana"));
        return pg;
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<velmora::test::MainWinFixture>();
        // Has to be cleared before create_singleton() below, so that the manager is already built
        // with the flag off.
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::CloudConfManager confs;
        velmoracore::CloudConf c;
        c.user_name = QStringLiteral("alice");
        c.account_id = QStringLiteral("123456789012");
        c.cloud_region_name = QStringLiteral("eu-west-1");
        // Stored before the singleton is created, so the account is in place by the time the
        // manager is asked for its regions.
        confs.add_cloud_config(c);
        CloudAppManagerFactory::create_singleton();
        // QStatusBar also sends this signal with an empty text when a message is cleared or
        // expires; those are dropped. Without that filter the list would fill with entries that
        // say nothing.
        connect(win->statusbar, &QStatusBar::messageChanged, this, [this](const QString &m) {
            if (!m.isEmpty())
                status_seen << m;
        });
        // The region the dialogs choose first.
        region = CloudAppManagerFactory::get_singleton().get_region_list().value(0);
        QVERIFY(region);
    }

    void init()
    {
        // Each test starts without a catalogue, which the size checks and the check that Cancel
        // creates no file rely on. The result is ignored because the file may not exist yet.
        QFile::remove(velmoracore::DefinedConnectionProvider::catalogue_path());
        status_seen.clear();
    }

    // A new S3 connection from the dialog is stored, listed and opened once.
    void create_stores_lists_and_opens()
    {
        Explorer e;
        ModalBoxDriver driver;
        // The answer must be queued before on_new_connection(), because the dialog opens and is
        // answered inside that call.
        driver.push_dialog(DialogAction::accept(QStringLiteral("velmora::Exp2S3ConnDialog"), [&](QDialog *d) {
            // The dialog has to preselect the region that stored(region) looks in; otherwise the
            // connection would be saved elsewhere and the wait below would run out.
            QCOMPARE(qobject_cast<Exp2S3ConnDialog *>(d)->get_selected_region()->hash_key(), region->hash_key());
            fill_s3(d, QStringLiteral("Sales"), true);
        }));
        e.mgr.on_new_connection();
        // The store is done by a task, so the result is polled. Reaching size 1 also makes the
        // first() on the next line valid.
        QTRY_COMPARE(stored(region).size(), 1);
        const auto conn = stored(region).first();
        QCOMPARE(conn->name, QStringLiteral("Sales"));
        // The stored flag is the reverse of the tick box: read-only was ticked with true, so
        // can_write must be false.
        QVERIFY(!conn->can_write);
        QVERIFY(!conn->tree_path);
        QVERIFY(!QFile(velmoracore::DefinedConnectionProvider::catalogue_path()).readAll().contains("sk-COMMANDS"));
        // The listing whose group holds it opens it, and the slot is cleared.
        QTRY_VERIFY(e.mgr._get_conn_mgr(conn->uuid));
        QVERIFY(!e.mgr._newly_created_conn_uuid);
        // count() covers message boxes, while dialogs are kept in dialog_records(). Zero here
        // means that no question or error box appeared, although one dialog was answered.
        QCOMPARE(driver.count(), 0);
    }

    // A failed fetch shows its own error; a good one opens the dialog once the fetch's
    // handler has returned (another task's completion arrives meanwhile); the update stores
    // the answers, discards the open page and relists.
    void edit_fetch_failure_and_update()
    {
        Explorer e;
        // Created through the provider, so the coordinator doesn't know this connection until
        // _update_conn_group() hands it over further down. The last argument is false, which makes
        // it read-only, and the dialog must later start with its box ticked.
        auto [uuid, created] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->create(
            QStringLiteral("Lake"), std::make_shared<velmoracore::S3ConnConf>(), std::nullopt, false);
        QVERIFY(created.success);

        const QByteArray kept = [] {
            QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        damage_catalogue();
        {
            ModalBoxDriver driver;
            // No dialog answer is queued, because a failed fetch must end in a status message
            // alone. The block ends this driver before the next one is made.
            e.mgr.on_edit_connection(region, uuid);
            QTRY_VERIFY_WITH_TIMEOUT(shown_in_status(QStringLiteral("Couldn't get defined connection for conn_uuid : ") + uuid), velmora_test::wait_ms());
            QCOMPARE(driver.dialog_records().size(), 0);
        }
        {
            QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(kept);
        }
        // Gives the coordinator the listing directly, without waiting for a listing task, so that
        // _change_connection() can find the uuid and open its page.
        e.mgr._update_conn_group(region, stored(region), Exp2Tree::DATA_CONNECTION);
        e.mgr._change_connection(uuid);
        QTRY_VERIFY(e.mgr._get_conn_mgr(uuid));

        ModalBoxDriver driver;
        bool other_delivered_while_open = false;
        bool started_ticked = false;
        // Runs while the edit dialog is open. It starts a second task and waits for its completion
        // to arrive, which shows that the fetch's handler no longer holds up other deliveries. The
        // findings go into outer variables and are checked after the edit, since a failed check in
        // here would leave only this callback.
        driver.push_dialog(DialogAction::accept(QStringLiteral("velmora::Exp2S3ConnDialog"), [&](QDialog *d) {
            // Read before fill_s3() unticks the box; afterwards the starting state would be lost.
            started_ticked = qobject_cast<Exp2S3ConnDialog *>(d)->ui->readonly_check->isChecked();
            bool delivered = false;
            auto *other = new GetDefinedConnListThread(e.w, region, Exp2Tree::DATA_CONNECTION);
            e.mgr.thread_manager->start_thread(other, [&](VMRThread *) { delivered = true; });
            QTRY_VERIFY(delivered);
            other_delivered_while_open = delivered;
            fill_s3(d, QStringLiteral("Lake 2"), false);
        }));
        const auto old_page = e.mgr._get_conn_mgr(uuid);
        QCOMPARE(e.mgr.get_current_conn_mgr(), old_page);
        // Started after the page was opened, so the log lines checked below come from this edit
        // and not from the setup.
        LogCapture logs;
        e.mgr.on_edit_connection(region, uuid);
        QTRY_COMPARE(stored(region).first()->name, QStringLiteral("Lake 2"));
        QVERIFY(started_ticked); // a read-only connection stays read-only unless unticked
        QVERIFY(other_delivered_while_open);
        QVERIFY(stored(region).first()->can_write);
        QTRY_VERIFY(logs.contains(QStringLiteral("UpdateDefinedConnThread finished.")));
        QVERIFY(logs.contains(QStringLiteral("Starting DeleteConnMgrThread")));
        // The open page was discarded and the edited connection is shown again from its new
        // definition, the tree marking what the page shows.
        QTRY_VERIFY(e.mgr._get_conn_mgr(uuid) && e.mgr._get_conn_mgr(uuid) != old_page);
        QCOMPARE(e.mgr.get_current_conn_mgr(), e.mgr._get_conn_mgr(uuid));
        QCOMPARE(e.mgr.get_current_conn_mgr()->conn->name, QStringLiteral("Lake 2"));
        QVERIFY(tree_marks(e, uuid));
        QCOMPARE(driver.count(), 0);
    }

    // Editing or deleting the connection on display leaves the tree marking the page shown.
    void tree_and_page_agree_after_edit_and_delete()
    {
        Explorer e;
        // The local connection is set up first because it's what the coordinator falls back to
        // once the displayed connection is deleted, as the end of the test checks.
        e.mgr._set_local_conn_group();
        e.mgr.initialize(false);
        auto [uuid, created] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->create(
            QStringLiteral("Db"), std::make_shared<velmoracore::S3ConnConf>(), std::nullopt, true);
        QVERIFY(created.success);
        e.mgr._update_conn_group(region, stored(region), Exp2Tree::DATA_CONNECTION);
        // The listing was passed in by hand, so the tree is refreshed as well before tree_marks()
        // looks for the connection's row.
        e.mgr._refresh_conn_tree();
        e.mgr._change_connection(uuid);
        QTRY_VERIFY(e.mgr.get_current_conn_mgr() && e.mgr.get_current_conn_mgr()->uuid == uuid);
        QVERIFY(tree_marks(e, uuid));

        {
            ModalBoxDriver driver;
            driver.push_dialog(DialogAction::accept(QStringLiteral("velmora::Exp2S3ConnDialog"),
                                                    [&](QDialog *d) { fill_s3(d, QStringLiteral("Db 2"), false); }));
            e.mgr.on_edit_connection(region, uuid);
            // An edit keeps the uuid, so the uuid alone would match the old page at once. Waiting
            // for the name to go from "Db" to "Db 2" makes sure the new page is the one examined.
            QTRY_VERIFY(e.mgr.get_current_conn_mgr() && e.mgr.get_current_conn_mgr()->uuid == uuid &&
                        e.mgr.get_current_conn_mgr()->conn->name == QStringLiteral("Db 2"));
        }
        QVERIFY(tree_marks(e, uuid));
        QVERIFY(e.w->isAncestorOf(e.mgr.get_current_conn_mgr()->conn_widget.data()));
        // The host is never shown in this test, so isVisible() would be false for any page.
        // isVisibleTo() asks whether the page would be visible if e.w were shown.
        QVERIFY(e.mgr.get_current_conn_mgr()->conn_widget->isVisibleTo(e.w));

        ModalBoxDriver yes({ModalAction::press(QMessageBox::Yes)});
        e.mgr.on_delete_connection(region, uuid);
        // The deletion shows in stages, each polled on its own: the entry leaves the catalogue,
        // then the coordinator's group, and then the local connection becomes the current page.
        QTRY_VERIFY(stored(region).isEmpty());
        QTRY_VERIFY(!e.mgr._get_defined_conn(uuid));
        QTRY_VERIFY(e.mgr.get_current_conn_mgr() &&
                    e.mgr.get_current_conn_mgr()->uuid == QStringLiteral("local-file-connection"));
        QVERIFY(tree_marks(e, QStringLiteral("local-file-connection")));
    }

    // The kind picks the dialog; a kind without one only logs.
    void new_connection_kinds()
    {
        Explorer e;
        LogCapture logs;
        ModalBoxDriver driver;
        e.mgr.on_new_connection(velmoracore::VMRConn::LOCAL_FILE);
        QVERIFY(logs.contains(QStringLiteral("New Connection for conn_type: LOCAL_FILE not implemented"),
                              velmoracore::LogLevel::WARNING));
        QCOMPARE(driver.dialog_records().size(), 0);
        // A relational kind opens the relational dialog; Cancel stores nothing and says nothing.
        driver.push_dialog(DialogAction::reject(QStringLiteral("velmora::Exp2RelationalConnDialog")));
        // Drops the messages of the LOCAL_FILE call, so the final check speaks only for the
        // cancelled relational dialog.
        logs.clear();
        e.mgr.on_new_connection(velmoracore::VMRConn::POSTGRESQL);
        QCOMPARE(driver.dialog_records().size(), 1);
        QCOMPARE(driver.dialog_records()[0].class_name, QStringLiteral("velmora::Exp2RelationalConnDialog"));
        QCOMPARE(driver.count(), 0);
        // init() removed the file, so its absence shows that Cancel wrote nothing, not even an
        // empty catalogue.
        QVERIFY(!QFile::exists(velmoracore::DefinedConnectionProvider::catalogue_path()));
        QVERIFY(!logs.contains(QStringLiteral("CreateNewDefinedConnThread")));
    }

    // A failed store is reported with the task's introduction and nothing is relisted.
    void create_failure_is_reported()
    {
        Explorer e;
        // A marker value: a create that fails must neither overwrite nor clear the uuid remembered
        // from an earlier one, and the last line of the test compares against it.
        e.mgr._newly_created_conn_uuid = QStringLiteral("earlier");
        damage_catalogue();
        ModalBoxDriver driver;
        driver.push_dialog(DialogAction::accept(QStringLiteral("velmora::Exp2S3ConnDialog"),
                                                [&](QDialog *d) { fill_s3(d, QStringLiteral("X"), false); }));
        e.mgr.on_new_connection();
        QTRY_COMPARE(driver.count(), 1);
        // The box joins two texts, the introduction checked here and the failure's own message
        // with the region's name, checked next.
        QVERIFY(driver.last().text.contains(QStringLiteral("Couldn't create new connection")));
        QVERIFY(driver.last().text.contains(QStringLiteral("Couldn't create connection for region : ") + region->name));
        QCOMPARE(e.mgr._newly_created_conn_uuid, std::optional<QString>(QStringLiteral("earlier")));
    }

    // What a fetch can bring back besides an editable S3 or database connection.
    void edit_without_a_dialog()
    {
        Explorer e;
        const auto provider = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        auto [bare, r1] = provider->create(QStringLiteral("Bare"), std::make_shared<velmoracore::S3ConnConf>());
        auto [local, r2] = provider->create(QStringLiteral("Files"), std::make_shared<velmoracore::LocalFileConnConf>());
        QVERIFY(r1.success && r2.success);
        // The first one loses its configuration in the file.
        QJsonObject doc = QJsonDocument::fromJson(read_catalogue()).object();
        QJsonObject regions = doc.value("regions").toObject();
        // In the file, "regions" maps a region's hash key to an array of connections. "Bare" was
        // created first, so it is entry 0 and "Files" is entry 1.
        QJsonArray entries = regions.value(region->hash_key()).toArray();
        QJsonObject first = entries[0].toObject();
        first.remove("conn_conf");
        // Qt's JSON classes are values, so first, entries and regions are copies. Each changed
        // copy has to be put back into its parent, from the inside out, or the file would be
        // written unchanged.
        entries[0] = first;
        regions.insert(region->hash_key(), entries);
        doc.insert("regions", regions);
        write_catalogue(QJsonDocument(doc).toJson());

        ModalBoxDriver driver;
        LogCapture logs;
        // This fetch finds the entry, but without a configuration there is no kind to choose a
        // dialog by, so the user gets a status message instead.
        e.mgr.on_edit_connection(region, bare);
        QTRY_VERIFY(shown_in_status(QStringLiteral("Connection info is empty")));
        e.mgr.on_edit_connection(region, local);
        QTRY_VERIFY(logs.contains(QStringLiteral("Edit Connection for conn_type: LOCAL_FILE not implemented"),
                                  velmoracore::LogLevel::WARNING));
        // An unknown uuid is an empty answer.
        win->statusbar->clearMessage();
        // The next check expects the same text as the first one. shown_in_status() looks at both
        // the recorded list and the current message, so both are cleared; either one left over
        // would let the check pass before the new fetch answers.
        status_seen.clear();
        e.mgr.on_edit_connection(region, QStringLiteral("no-such-uuid"));
        QTRY_VERIFY(shown_in_status(QStringLiteral("Connection info is empty")));
        QCOMPARE(driver.dialog_records().size(), 0);
        QCOMPARE(driver.count(), 0);
        // With no page on display nothing starts.
        LogCapture quiet;
        // This test never opened a page, so there is no current connection. Both commands must
        // return without a box and without a log line that mentions a thread.
        e.mgr.on_edit_current_connection();
        e.mgr.on_delete_current_connection();
        QCOMPARE(driver.count(), 0);
        QVERIFY(!quiet.contains(QStringLiteral("Thread")));
    }

    // A database connection opens the relational dialog of its kind; a failed update is shown
    // and leaves the open page in place.
    void relational_edit_and_failed_update()
    {
        Explorer e;
        auto pg = sales_db();
        auto [uuid, created] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->create(
            QStringLiteral("Db"), pg, QStringLiteral("Ops"), true);
        QVERIFY(created.success);
        ModalBoxDriver driver;
        driver.push_dialog(DialogAction::reject(QStringLiteral("velmora::Exp2RelationalConnDialog")));
        // Works although the coordinator hasn't been given this connection yet: the region and
        // uuid are enough for the fetch that fills the dialog.
        e.mgr.on_edit_connection(region, uuid);
        QTRY_COMPARE(driver.dialog_records().size(), 1);
        QCOMPARE(driver.dialog_records()[0].class_name, QStringLiteral("velmora::Exp2RelationalConnDialog"));

        e.mgr._update_conn_group(region, stored(region), Exp2Tree::DATA_CONNECTION);
        e.mgr._change_connection(uuid);
        QTRY_VERIFY(e.mgr._get_conn_mgr(uuid));
        const QByteArray kept = read_catalogue();
        // The catalogue breaks while the dialog is open: the update fails.
        driver.push_dialog(DialogAction::accept(QStringLiteral("velmora::Exp2RelationalConnDialog"),
                                                [](QDialog *) { damage_catalogue(); }));
        // The fetch reads the intact file and the dialog opens. The callback then damages the file
        // before the answers are stored, so it's the update that fails and not the fetch.
        e.mgr.on_edit_connection(region, uuid);
        QTRY_COMPARE(driver.count(), 1);
        QVERIFY(driver.last().text.contains(QStringLiteral("Couldn't update connection")));
        QVERIFY(e.mgr._get_conn_mgr(uuid)); // the page stays
        // The good bytes must be back before stored() can read the connection again; its name
        // shows that the failed update left nothing behind.
        write_catalogue(kept);
        QCOMPARE(stored(region).first()->name, QStringLiteral("Db"));
    }

    // A query typed on a database page outlives an Edit Conn of its connection: the page built
    // from the edited definition shows it, not the sample query.
    void relational_edit_keeps_the_typed_query()
    {
        Explorer e;
        e.host.resize(900, 700);
        e.w->resize(900, 700);
        e.host.show();
        e.host.activateWindow();
        // Qt gives keyboard focus only within an active window. Without this wait focusWidget()
        // could stay null and the simulated keys would have no target.
        QVERIFY(QTest::qWaitForWindowActive(&e.host));
        auto pg = sales_db();
        auto [uuid, created] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->create(
            QStringLiteral("Db"), pg, std::nullopt, true);
        QVERIFY(created.success);
        e.mgr._update_conn_group(region, stored(region), Exp2Tree::DATA_CONNECTION);
        e.mgr._change_connection(uuid);
        QTRY_VERIFY(e.mgr.get_current_conn_mgr() && e.mgr.get_current_conn_mgr()->uuid == uuid);
        // Looks the editor up afresh on each call, because the edit replaces the page and a kept
        // pointer would belong to the old one. It gives null while there is no current page or the
        // page isn't a relational one, which is why callers test it first.
        const auto editor = [&e]() -> ValueEdit * {
            const auto page = std::dynamic_pointer_cast<Exp2RelationalConnMgr>(e.mgr.get_current_conn_mgr());
            return page ? page->page_widget()->nav_widget()->ui->sql_query_text_edit : nullptr;
        };
        // Holding the shared pointer keeps the old page object alive, so a new page can't reuse
        // its address and the later comparison of the two is reliable.
        const auto old_page = e.mgr.get_current_conn_mgr();
        QTRY_VERIFY(editor() && editor()->isVisible());
        const QString sample = editor()->value();
        QVERIFY(!sample.isEmpty());
        // Waits for the layout to give the editor a real height, because mouseClick() without a
        // position clicks the centre of the widget.
        QTRY_VERIFY(editor()->viewport()->height() > 10);
        QTest::mouseClick(editor()->viewport(), Qt::LeftButton);
        QTRY_VERIFY(QApplication::focusWidget() == editor());
        // Ctrl+A selects the sample query, so the typed text replaces it instead of being added to
        // it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("SELECT id FROM orders"));
        QCOMPARE(editor()->value(), QStringLiteral("SELECT id FROM orders"));

        ModalBoxDriver driver;
        // Only the name is changed; the host, port, database and user stay as the dialog loaded
        // them.
        driver.push_dialog(DialogAction::accept(QStringLiteral("velmora::Exp2RelationalConnDialog"), [](QDialog *d) {
            d->findChild<QLineEdit *>(QStringLiteral("conn_name_line_edit"))->setText(QStringLiteral("Db 2"));
        }));
        e.mgr.on_edit_current_connection();
        // The uuid is the same before and after, so it's the different page object that shows the
        // rebuild has happened.
        QTRY_VERIFY(e.mgr.get_current_conn_mgr() && e.mgr.get_current_conn_mgr() != old_page &&
                    e.mgr.get_current_conn_mgr()->uuid == uuid);
        QCOMPARE(e.mgr.get_current_conn_mgr()->conn->name, QStringLiteral("Db 2"));
        QVERIFY(editor());
        QCOMPARE(editor()->value(), QStringLiteral("SELECT id FROM orders"));
        QCOMPARE(driver.dialog_records().size(), 1);
        QCOMPARE(driver.count(), 0);
    }

    // Takes one connection through three answers in turn: a declined question, a confirmed delete
    // that fails, and one that succeeds. The order matters, because the first two must leave the
    // connection in place for the third.
    void delete_asks_first()
    {
        Explorer e;
        auto [uuid, created] = velmoracore::DefinedConnectionProviderFactory::get_defined_conn_provider(region)->create(
            QStringLiteral("Old"), std::make_shared<velmoracore::S3ConnConf>(), std::nullopt, true);
        QVERIFY(created.success);
        e.mgr._update_conn_group(region, stored(region), Exp2Tree::DATA_CONNECTION);
        const auto conn = e.mgr._get_defined_conn(uuid);
        QVERIFY(conn);

        // Enter answers No; nothing changes.
        {
            // Enter triggers the box's default button, so this also shows that a hasty key press
            // doesn't delete anything.
            ModalBoxDriver driver({ModalAction::enter()});
            e.mgr.on_delete_connection(region, uuid);
            // No waiting is needed here: the question is asked and answered inside
            // on_delete_connection().
            QCOMPARE(driver.count(), 1);
            QCOMPARE(driver.last().title, QStringLiteral("Deleting Connection"));
            QCOMPARE(driver.last().text,
                     QStringLiteral("Would you like to continue deleting connection \n") + conn->friendly_desc + QStringLiteral(" ?"));
            QCOMPARE(driver.last().default_button, QMessageBox::No);
            QCOMPARE(driver.last().buttons, QMessageBox::Yes | QMessageBox::No);
        }
        QCOMPARE(stored(region).size(), 1);

        // A failure shows the delete text and keeps the connection.
        const QByteArray kept = [] {
            QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        damage_catalogue();
        {
            ModalBoxDriver driver({ModalAction::press(QMessageBox::Yes)});
            e.mgr.on_delete_connection(region, uuid);
            // Two boxes are expected: the question answered with Yes, then the error raised when
            // the task fails. last() is therefore the error.
            QTRY_COMPARE(driver.count(), 2);
            QVERIFY(driver.last().text.contains(QStringLiteral("Couldn't delete connection for conn_uuid : ") + uuid));
        }
        {
            // The intact catalogue goes back before the last phase; against the damaged one the
            // next delete would fail too.
            QFile f(velmoracore::DefinedConnectionProvider::catalogue_path());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(kept);
        }

        // Yes deletes it, tears its open page down, and the relisting takes it out of the group.
        e.mgr._change_connection(uuid);
        QTRY_VERIFY(e.mgr._get_conn_mgr(uuid));
        LogCapture logs;
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Yes)});
        e.mgr.on_delete_connection(region, uuid);
        QTRY_VERIFY(stored(region).isEmpty());
        QTRY_VERIFY(!e.mgr._get_defined_conn(uuid));
        QVERIFY(!e.mgr._get_conn_mgr(uuid));
        QVERIFY(logs.contains(QStringLiteral("Connection with id : ") + uuid + QStringLiteral(" is deleted successfully")));
        // Only the question was shown this time; a second box would mean that an error had been
        // reported.
        QCOMPARE(driver.count(), 1);
    }
};

// Supplies main() with an application object and runs the private slots in the order they are
// declared. The class uses Q_OBJECT inside a .cpp file, so the moc output is included after it,
// where the class is already defined.
QTEST_MAIN(TstSavedConnCommands)
#include "tst_saved_conn_commands.moc"
