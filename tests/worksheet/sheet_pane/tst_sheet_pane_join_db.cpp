// A worksheet on the application's local Cloud Worker joined with a PostgreSQL query of a saved
// connection (PostgreSQL started on loopback by the test). The steps the worker sends back hold
// no password; every replay of the join (Undo, the steps dialog, the worksheet file opened
// again) reads the query with the password of the connection's stored secret, read by a task.
// A worksheet of a saved connection's query joined with another, saved and opened again after a
// restart, asks before its queries run and reads them on the worker with the stored password.
#include "sheet_pane_fixture.h"

#include "app/alerts/msg_box_details.h"
#include "core/base/core_def.h"
#include "core/base/secret_store.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/conn_secrets.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/pg_recorder.h"
#include "support/slow_secret_store.h"
#include "support/worker_fixture.h"
#include "modeling/modeling_prompts/save_dialog.h"
#include "worksheet/recipe_editor/steps_dialog.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;
using velmoratest::DbServer;

namespace {
const QString SECRET_REF = QStringLiteral("saved-sales-db");
} // namespace

class TstSheetPaneJoinDb : public QObject {
    Q_OBJECT
    SheetFixture fx;
    std::unique_ptr<DbServer> pg;
    velmoratest::SlowSecretStore store;

    static bool settle(const std::shared_ptr<WSTab> &tab, int timeout = 60000)
    {
        return QTest::qWaitFor(
            [&]() {
                return tab->state() != TabState::LOADING && !tab->_loading && tab->ready() && !tab->_step_run_running &&
                       !tab->current_step_node_thread && tab->state() != TabState::PROCESSING;
            },
            timeout);
    }
    // The saved connection's configuration as the explorer hands it on: with its password,
    // which the secret store holds under the connection's reference.
    std::shared_ptr<velmoracore::RelationalConnConf> saved_connection()
    {
        auto conf = velmoracore::ConnConfClassFactory::get_conn_conf_class(velmoracore::VMRConn::POSTGRESQL)
                        ->create({{"host", "127.0.0.1"}, {"port", QString::number(pg->port())},
                                  {"database", DbServer::DATABASE}, {"username", DbServer::USER},
                                  {"password", DbServer::PASSWORD}});
        velmoracore::ConnSecrets::save(*conf, SECRET_REF);
        conf->sql_query = QStringLiteral("select id, name from sales order by id");
        return conf;
    }
    // A left join on "id" with the rows of that configuration, as the join command makes it.
    static Step join_on_id(const velmoracore::ConnConf &right)
    {
        return Step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue<velmoracore::ConnConfPtr>(right.clone())},
                                     {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                     {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                     {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                     {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}});
    }
    // The worker's orders.csv opened in a tab of its own (null when the tab does not open).
    std::shared_ptr<WSTab> open_orders(const velmoracore::CloudNodePtr &node)
    {
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(
                QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("orders.csv"))),
            QStringLiteral("orders"), node));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        return tab;
    }
    static QStringList names(const WSTab &tab)
    {
        const auto &df = tab.wsm()->ws.df;
        if (!df.columns().contains(QStringLiteral("name")))
            return {};
        QStringList out;
        for (std::int64_t r = 0; r < df.num_rows(); ++r)
            out << df.column(QStringLiteral("name")).cell_text(r);
        return out;
    }
    static QList<StepType> step_types(const WSTab &tab)
    {
        QList<StepType> out;
        for (const auto &s : tab.wsm()->ws.step_list)
            out << s.step_type;
        return out;
    }
    // No step the tab keeps holds the password.
    static bool holds_password(const WSTab &tab)
    {
        return velmoracore::steps_to_json(tab.wsm()->ws.step_list).contains("\"" + DbServer::PASSWORD.toUtf8() + "\"");
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        const QString local = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(local.isEmpty(), qPrintable(local));
        pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
        if (!pg->start())
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("PostgreSQL could not start: ") + pg->error()));
        QVERIFY2(pg->admin_sql(QStringLiteral("create table sales (id integer, name text);"
                                              "insert into sales values (1, 'a'), (2, 'b'), (3, 'c');"
                                              "create table orders (id integer, qty integer);"
                                              "insert into orders values (1, 10), (2, 20), (3, 30);")),
                 qPrintable(pg->error()));
        velmoracore::secret_store_glbl().set_scripted_service(store.service());
        QDir().mkpath(velmoracore::CoreDef::NODE_HOME_PATH());
        QFile f(QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("orders.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("id,qty\n3,30\n1,10\n2,20\n");
    }
    void cleanupTestCase()
    {
        velmoracore::secret_store_glbl().set_scripted_service({});
        velmoracore::secret_store_glbl().reset_for_tests();
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void join_replayed_data();
    void join_replayed();
    void saved_join_reopened_after_restart_data();
    void saved_join_reopened_after_restart();
    void file_query_asked_before_it_runs_data();
    void file_query_asked_before_it_runs();
    void closed_tab_ends_its_read_on_the_server_data();
    void closed_tab_ends_its_read_on_the_server();
};

void TstSheetPaneJoinDb::join_replayed_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("Undo") << "undo";
    QTest::newRow("the steps dialog") << "steps dialog";
    QTest::newRow("the file opened again") << "reopen";
}

void TstSheetPaneJoinDb::join_replayed()
{
    QFETCH(QString, road);
    ModalBoxDriver boxes;
    auto &secrets = velmoracore::secret_store_glbl();
    store.clear();
    const auto node = velmoracore::cloud_manager_glbl().local_node();
    QVERIFY(node);
    auto tab = open_orders(node);
    QVERIFY(tab && settle(tab));

    // The join as the join command makes it: the right worksheet's configuration itself.
    const auto right = saved_connection();
    QTRY_VERIFY_WITH_TIMEOUT(store.held(velmoracore::ConnSecrets::key(SECRET_REF, QStringLiteral("password"))).has_value(),
                             velmora_test::wait_ms());
    tab->_run_step(join_on_id(*right));
    QTRY_COMPARE_WITH_TIMEOUT(names(*tab), (QStringList{"c", "a", "b"}), velmora_test::wait_ms());
    QVERIFY(settle(tab));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + boxes.last().detailed_text));
    // The worker's steps came back without the password.
    QCOMPARE(step_types(*tab), (QList<StepType>{StepType::LOAD, StepType::JOIN}));
    QVERIFY(!holds_password(*tab));
    // A later run reads the secret as a new run of the application would: from the service.
    secrets.reset_for_tests();
    const QString key = velmoracore::ConnSecrets::key(SECRET_REF, QStringLiteral("password"));

    if (road == QLatin1String("reopen")) {
        const QString path = fx.dir.filePath(QStringLiteral("orders") + velmoracore::CoreDef::APP_FILE_TYPE);
        QVERIFY(tab->wsm()->save_ws_to_local_path(path, false).success);
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
        tab.reset();
        // The file's join query is code from outside: asked first, the query shown.
        boxes.push(ModalAction::press(QMessageBox::Yes));
        tab = fx.open_ready(path);
        QVERIFY(tab);
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("This worksheet runs database queries that came with its file. Run them?"));
        QVERIFY2(boxes.last().detailed_text.contains(right->sql_query), qPrintable(boxes.last().detailed_text));
    } else {
        tab->_run_step(sort_step(QStringLiteral("qty"), false));
        QTRY_COMPARE_WITH_TIMEOUT(names(*tab), (QStringList{"c", "b", "a"}), velmora_test::wait_ms());
        QVERIFY(settle(tab));
        QCOMPARE(step_types(*tab), (QList<StepType>{StepType::LOAD, StepType::JOIN, StepType::SORT}));
        // The Steps button of the toolbar: its left part opens the dialog, its arrow its menu.
        QWidget *button = fx.win->toolbar->widgetForAction(tab->_find_action(QStringLiteral("steps"))->toolbar_action);
        QVERIFY(button);
        if (road == QLatin1String("undo")) {
            // Undo in the button's menu, clicked once the menu is up.
            QAction *undo = tab->_find_action(QStringLiteral("undo"))->popup_action;
            bool clicked = false;
            QTimer poll;
            poll.setInterval(20);
            connect(&poll, &QTimer::timeout, &poll, [&] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                if (!menu || !menu->actions().contains(undo))
                    return;
                poll.stop();
                clicked = true;
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(undo).center());
            });
            poll.start();
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 4, button->height() / 2));
            QTRY_VERIFY(clicked);
        } else {
            // The sort struck out in the dialog, then OK.
            bool accepted = false;
            tab->steps_dialog_runner = [&](StepsDialog &d) {
                d.show();
                QListWidget *list = d.ui.stepsListWidget;
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
                QTest::mouseClick(d.ui.removeStep, Qt::LeftButton);
                QTest::mouseClick(d.ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
                accepted = d.result() == QDialog::Accepted;
                return accepted;
            };
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
            tab->steps_dialog_runner = {};
            QVERIFY(accepted);
        }
    }
    // The join ran again on the worker with the stored password: its rows, in the left order.
    QVERIFY(settle(tab));
    for (const auto &b : boxes.records().mid(road == QLatin1String("reopen") ? 1 : 0))
        QVERIFY2(false, qPrintable(b.title + QStringLiteral(": ") + b.text + QStringLiteral("\n") + b.detailed_text));
    QCOMPARE(step_types(*tab), (QList<StepType>{StepType::LOAD, StepType::JOIN}));
    QTRY_COMPARE_WITH_TIMEOUT(names(*tab), (QStringList{"c", "a", "b"}), velmora_test::wait_ms());
    QVERIFY(store.reads().contains(key));
    QVERIFY(!holds_password(*tab));
    // Read by a task: the window never waited on the secret service.
    QCOMPARE(secrets.main_thread_waits(), QStringList());
    QCOMPARE(store.blocked(), QStringList());
}

void TstSheetPaneJoinDb::saved_join_reopened_after_restart_data()
{
    QTest::addColumn<bool>("with_data");
    QTest::newRow("saved with its data") << true;
    QTest::newRow("saved without its data") << false;
}

// Run Query of a saved connection on the local worker, joined with another query of it, saved
// through the save dialog; after a restart (the secret store knows nothing yet) the file is
// opened again: the queries are asked for, then read on the worker with the stored password.
void TstSheetPaneJoinDb::saved_join_reopened_after_restart()
{
    QFETCH(bool, with_data);
    ModalBoxDriver boxes;
    auto &secrets = velmoracore::secret_store_glbl();
    store.clear();
    const auto node = velmoracore::cloud_manager_glbl().local_node();
    QVERIFY(node);
    const auto left = saved_connection();
    left->sql_query = QStringLiteral("select id, qty from orders order by qty desc");
    const auto right = saved_connection();
    const QString key = velmoracore::ConnSecrets::key(SECRET_REF, QStringLiteral("password"));
    QTRY_VERIFY_WITH_TIMEOUT(store.held(key).has_value(), velmora_test::wait_ms());
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(left, QStringLiteral("orders"), node));
    QVERIFY(tab && tab->open());
    fx.tm->add_tab(tab);
    QVERIFY(settle(tab));
    tab->_run_step(join_on_id(*right));
    QTRY_COMPARE_WITH_TIMEOUT(names(*tab), (QStringList{"c", "b", "a"}), velmora_test::wait_ms());
    QVERIFY(settle(tab));
    // The user's own queries, as the worker sends them back, are not code from outside.
    QVERIFY(tab->wsm()->ws.code_trusted);

    const QString path = fx.dir.filePath(QStringLiteral("joined") + velmoracore::CoreDef::APP_FILE_TYPE);
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::SaveDialog"), [=](QDialog *d) {
        auto *s = static_cast<SaveDialog *>(d);
        s->ui.operation_combo->setCurrentIndex(SaveMode::SAVE_AS);
        s->ui.output_conn_edit->setText(path);
        if (!with_data)
            s->ui.include_data_sampling_combo->setCurrentIndex(3);
    }));
    tab->save(SaveMode::SAVE_AS);
    QVERIFY(settle(tab));
    QTRY_VERIFY(QFile::exists(path));
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + boxes.last().detailed_text));
    {
        const auto saved = velmoracore::WorksheetManager::open_ws_file(path);
        QCOMPARE(saved->opened_with_data(), with_data);
        QCOMPARE(saved->ws.step_list.size(), 2);
        for (const auto &s : saved->ws.step_list)
            QVERIFY(!s.run_on_node);
        QVERIFY(!velmoracore::steps_to_json(saved->ws.step_list).contains("\"" + DbServer::PASSWORD.toUtf8() + "\""));
    }

    // A restart: the tab gone, the secret store knowing nothing of this run.
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    tab.reset();
    // The desktop's service keeps what was saved; only this run's counts start again.
    const QString bound = velmoracore::ConnSecrets::key(SECRET_REF, velmoracore::ConnSecrets::CONNECTION_FIELD);
    QTRY_VERIFY(store.held(bound).has_value());
    const auto kept = std::make_pair(*store.held(key), *store.held(bound));
    secrets.reset_for_tests();
    store.clear();
    store.put(key, kept.first);
    store.put(bound, kept.second);

    // A file with its data shows it and offers its source's fresh rows; then (or at once for a
    // file without data) its queries are asked for, each shown.
    boxes.push(ModalAction::press(QMessageBox::Yes));
    if (with_data)
        boxes.push(ModalAction::press(QMessageBox::Yes));
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    QTRY_VERIFY_WITH_TIMEOUT(boxes.count() == (with_data ? 2 : 1), velmora_test::wait_ms());
    if (with_data)
        QVERIFY2(boxes.records().first().text.contains(QStringLiteral("load fresh data")), qPrintable(boxes.records().first().text));
    const auto question = boxes.last();
    QCOMPARE(question.text, QStringLiteral("This worksheet runs database queries that came with its file. Run them?"));
    QVERIFY(question.detailed_text.contains(left->sql_query));
    QVERIFY(question.detailed_text.contains(right->sql_query));
    // On the worker, with the stored password: the joined rows in the left order.
    const auto joined = [&] {
        auto t = fx.last_ws_tab();
        return t && t->node && t->state() == TabState::READY && !t->_loading && t->ready() && !t->_step_run_running &&
               !t->current_step_node_thread && names(*t) == QStringList{"c", "b", "a"};
    };
    QTRY_VERIFY_WITH_TIMEOUT(joined(), velmora_test::wait_ms());
    tab = fx.last_ws_tab();
    QVERIFY(settle(tab));
    QCOMPARE(step_types(*tab), (QList<StepType>{StepType::LOAD, StepType::JOIN}));
    for (const auto &b : boxes.records().mid(with_data ? 2 : 1))
        QVERIFY2(false, qPrintable(b.title + QStringLiteral(": ") + b.text + QStringLiteral("\n") + b.detailed_text));
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    QVERIFY(store.reads().contains(key));
    QVERIFY(!holds_password(*tab));
    QCOMPARE(secrets.main_thread_waits(), QStringList());
    QCOMPARE(store.blocked(), QStringList());
}

void TstSheetPaneJoinDb::file_query_asked_before_it_runs_data()
{
    QTest::addColumn<bool>("run");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
}

// A worksheet file without its data whose loading step reads a query: opened, the query is
// shown in the question before anything connects; on No nothing connects and the tab goes.
void TstSheetPaneJoinDb::file_query_asked_before_it_runs()
{
    QFETCH(bool, run);
    velmoratest::PgRecorder server;
    QVERIFY(server.listen("127.0.0.1", 0));
    auto source = velmoracore::ConnConfClassFactory::get_conn_conf_class(velmoracore::VMRConn::POSTGRESQL)
                      ->create({{"host", "127.0.0.1"}, {"port", QString::number(server.port())},
                                {"database", DbServer::DATABASE}, {"username", DbServer::USER}});
    source->sql_query = QStringLiteral("copy (select 1) to program 'touch /tmp/owned'");
    velmoracore::WorksheetManager maker;
    maker.ws.step_list << Step(StepType::LOAD, {{StepParam::CONN_CONF, source->to_dict()}});
    const QString path = fx.dir.filePath(QStringLiteral("query") + velmoracore::CoreDef::APP_FILE_TYPE);
    QVERIFY(maker.save_ws_to_local_path(path, false).success);

    // The question, read while it is open: what the server had got by then, then the answer.
    int logins_while_asked = -1;
    QString asked, details;
    // Answers the boxes after the question (the failed load's), from before it is answered.
    std::unique_ptr<ModalBoxDriver> boxes;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, &poll, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || CapacityBoxCloser::is_capacity_box(box))
            return;
        poll.stop();
        logins_while_asked = server.logins();
        asked = box->text();
        details = MsgBoxDetails::of(box);
        boxes = std::make_unique<ModalBoxDriver>();
        QTest::mouseClick(box->button(run ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
    });
    poll.start();
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    QVERIFY(fx.last_ws_tab());
    QTRY_VERIFY_WITH_TIMEOUT(logins_while_asked >= 0, velmora_test::wait_ms());
    QCOMPARE(asked, QStringLiteral("This worksheet runs database queries that came with its file. Run them?"));
    QVERIFY(details.contains(source->sql_query));
    QCOMPARE(logins_while_asked, 0);
    if (run) {
        // Read on the worker: it connects (and this server refuses it).
        QTRY_VERIFY_WITH_TIMEOUT(server.logins() > 0, velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(boxes->count() == 1, velmora_test::wait_ms());
        QVERIFY2(boxes->last().text.contains(QStringLiteral("Load failed")), qPrintable(boxes->last().text));
    } else {
        QTRY_VERIFY(!fx.last_ws_tab());
        // Nothing connected, however long the worker had.
        QVERIFY(fx.errors.isEmpty());
        QCOMPARE(server.logins(), 0);
        QCOMPARE(boxes->count(), 0);
    }
}

void TstSheetPaneJoinDb::closed_tab_ends_its_read_on_the_server_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("the tab's load") << "load";
    QTest::newRow("a join step") << "join";
}

// A tab closed while its query runs on the worker: the query ends on the server, as with Cancel.
void TstSheetPaneJoinDb::closed_tab_ends_its_read_on_the_server()
{
    QFETCH(QString, road);
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::Yes)});
    const auto node = velmoracore::cloud_manager_glbl().local_node();
    QVERIFY(node);
    const auto sleeping = [&] {
        QString out;
        return pg->admin_sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event = 'PgSleep'"), &out)
                   ? out.trimmed().toInt()
                   : -1;
    };
    QCOMPARE(sleeping(), 0);
    const auto slow = saved_connection();
    slow->sql_query = QStringLiteral("select 1 as id, pg_sleep(600)::text as name");
    std::shared_ptr<WSTab> tab;
    if (road == QLatin1String("load")) {
        tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(slow, QStringLiteral("slow"), node));
        QVERIFY(tab && tab->open());
        fx.tm->add_tab(tab);
    } else {
        tab = open_orders(node);
        QVERIFY(tab && settle(tab));
        tab->_run_step(join_on_id(*slow));
    }
    QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 1, velmora_test::wait_ms());
    // Closed as the toolbar's Close closes the current tab.
    QCOMPARE(fx.tm->get_current_tab(), tab.get());
    fx.tm->on_close_tab();
    QCOMPARE(tab->state(), TabState::DELETED);
    QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 0, velmora_test::wait_ms());
}

QTEST_MAIN(TstSheetPaneJoinDb)
#include "tst_sheet_pane_join_db.moc"
