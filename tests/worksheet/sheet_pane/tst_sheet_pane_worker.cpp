#include "sheet_pane_fixture.h"

#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling_settings.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "support/db_servers.h"
#include "support/s3rver_fixture.h"
#include "support/worker_fixture.h"
#include <QPushButton>
#include <QStatusBar>
#include <QSignalSpy>
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace velmora;
using namespace velmora::test;

// A worksheet on the real local Cloud Worker: loaded there, and its worker process ended when
// the tab closes.
class TstSheetPaneWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void load_on_worker_and_clean_up();
    void fresh_database_source_asks_nothing();
    void load_retried_after_worker_process_gone();
    void failed_folder_load_leaves_no_tab();
    void query_without_rows_data();
    void query_without_rows();
    void a_long_load_on_the_worker_is_cancelled_there();
    void a_frame_under_way_is_cancelled_there();
};

void TstSheetPaneWorker::query_without_rows_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("SQLite") << int(velmoracore::VMRConn::SQLITE);
    QTest::newRow("PostgreSQL") << int(velmoracore::VMRConn::POSTGRESQL);
    QTest::newRow("MariaDB") << int(velmoracore::VMRConn::MYSQL);
}

// A query that returns no rows loads as a worksheet of its columns, shown and worked on as any.
void TstSheetPaneWorker::query_without_rows()
{
    QFETCH(int, kind);
    const auto conn_kind = velmoracore::VMRConn(kind);
    const QString table = QStringLiteral("create table sales (id integer, region varchar(20), amount double precision)");
    const QString rows = QStringLiteral("insert into sales values (1, 'North', 1.5), (2, 'South', 2.5)");
    std::unique_ptr<velmoratest::DbServer> db;
    QVariantMap fields;
    if (conn_kind == velmoracore::VMRConn::SQLITE) {
        {
            auto sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("empty_query"));
            sqlite.setDatabaseName(QDir(worker.home()).filePath(QStringLiteral("empty_query.db")));
            QVERIFY(sqlite.open());
            QSqlQuery q(sqlite);
            QVERIFY(q.exec(QStringLiteral("drop table if exists sales")));
            QVERIFY(q.exec(table));
            QVERIFY(q.exec(rows));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("empty_query"));
        fields = {{"database", "empty_query.db"}};
    } else {
        db = std::make_unique<velmoratest::DbServer>(conn_kind == velmoracore::VMRConn::POSTGRESQL
                                                         ? velmoratest::DbServer::Kind::Postgres
                                                         : velmoratest::DbServer::Kind::MariaDb);
        if (!db->start())
            VELMORA_PEER_MISSING(qPrintable(db->error()));
        QVERIFY2(db->admin_sql(table + QStringLiteral(";") + rows + QStringLiteral(";")), qPrintable(db->error()));
        fields = {{"host", "127.0.0.1"},
                  {"port", QString::number(db->port())},
                  {"database", velmoratest::DbServer::DATABASE},
                  {"username", velmoratest::DbServer::USER},
                  {"password", velmoratest::DbServer::PASSWORD}};
    }
    auto conf = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(
        velmoracore::ConnConfClassFactory::get_conn_conf_class(conn_kind)->create(fields));
    QVERIFY(conf);
    conf->sql_query = QStringLiteral("select * from sales where id = 0");
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(conf, QStringLiteral("sales"), worker.node()));
    QVERIFY(tab);
    QVERIFY(tab->open());
    fx.tm->add_tab(tab);
    QTRY_VERIFY_WITH_TIMEOUT(!tab->_loading && tab->ready(), velmora_test::wait_ms());
    QVERIFY2(tab->state() == TabState::READY, qPrintable(fx.errors.join(u'\n')));
    const QString failure =
        zero_row_failure(fx, *tab, {QStringLiteral("id"), QStringLiteral("region"), QStringLiteral("amount")},
                         {QStringLiteral("int_icon"), QStringLiteral("txt_icon"), QStringLiteral("float_icon")});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
}

// A load that runs long on the Cloud Worker (a query that sleeps on its server) shows its name
// and a Cancel under the grid; the Cancel, clicked, ends it there and the status line tells what
// the worker said of it, with no box; the tab, which holds nothing, goes.
void TstSheetPaneWorker::a_long_load_on_the_worker_is_cancelled_there()
{
    velmoratest::DbServer db(velmoratest::DbServer::Kind::Postgres);
    if (!db.start())
        VELMORA_PEER_MISSING(qPrintable(db.error()));
    auto conf = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(
        velmoracore::ConnConfClassFactory::get_conn_conf_class(velmoracore::VMRConn::POSTGRESQL)
            ->create({{"host", "127.0.0.1"},
                      {"port", QString::number(db.port())},
                      {"database", velmoratest::DbServer::DATABASE},
                      {"username", velmoratest::DbServer::USER},
                      {"password", velmoratest::DbServer::PASSWORD}}));
    QVERIFY(conf);
    conf->sql_query = QStringLiteral("select pg_sleep(3600) as slept");
    const auto sleeping = [&db] {
        QString out;
        db.admin_sql(QStringLiteral("select count(*) from pg_stat_activity where query like '%pg_sleep(3600)%' "
                                    "and pid <> pg_backend_pid()"),
                     &out);
        return out.trimmed().toInt();
    };
    ModalBoxDriver boxes;
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(conf, QStringLiteral("slept"), worker.node()));
    QVERIFY(tab);
    QVERIFY(tab->open());
    fx.tm->add_tab(tab);
    QWidget *bar = tab->ui->step_run_bar;
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), velmora_test::wait_ms());
    QVERIFY2(tab->ui->step_run_label->text().startsWith(QStringLiteral("Loading ")), qPrintable(tab->ui->step_run_label->text()));
    // The query runs on its server before the Cancel.
    QTRY_VERIFY_WITH_TIMEOUT(sleeping() > 0, velmora_test::wait_ms());
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    click_bar_cancel(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->state() == TabState::DELETED, velmora_test::wait_ms());
    const QString all = said_text(said);
    // The worker's own word on what it stopped, not ours.
    QVERIFY2(all.contains(QStringLiteral("Stopped by Cancel: ")) && all.contains(QStringLiteral("the Cloud Worker said: ")) &&
                 !all.contains(QStringLiteral("took the cancel")) && !all.contains(QStringLiteral("did not say")),
             qPrintable(all));
    QCoreApplication::processEvents();
    QVERIFY2(fx.win->statusbar->currentMessage().startsWith(QStringLiteral("Stopped by Cancel: ")), qPrintable(all));
    QCOMPARE(boxes.count(), 0);
    // Ended on its server too.
    QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 0, velmora_test::wait_ms());
}

// A file read on the Cloud Worker whose rows are still coming to the application (a frame of
// more than one wave of row groups, held by the worker after its first): the Cancel stops the
// frame there, and the status line tells the worker's word, with no box.
void TstSheetPaneWorker::a_frame_under_way_is_cancelled_there()
{
    velmoratest::WorkerFixture held(velmoratest::WorkerFixtureOptions{.extra_args = {"--hold-frames", "1"}});
    QVERIFY2(held.start(), qPrintable(held.error()));
    const QString path = QDir(held.home()).filePath(QStringLiteral("long.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray csv("n\n");
        for (int i = 0; i < 1100000; ++i)
            csv += QByteArray::number(i) + '\n';
        QCOMPARE(f.write(csv), csv.size());
    }
    auto conf = std::make_shared<velmoracore::NodeFileConnConf>(path);
    conf->sampling_method = QStringLiteral("All");
    auto sampling = std::make_shared<velmoracore::SamplingSettings>();
    sampling->sampling_technique = QStringLiteral("All");
    velmoracore::CloudRegionPtr region = held.node()->region;
    if (!region)
        region = velmoracore::CloudRegions::get_local_container_region();
    ModalBoxDriver boxes;
    fx.tm->_on_explore_2_ok(std::make_shared<Explore2Result>(
        conf, region, held.node(), std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()), sampling));
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.last_ws_tab());
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ui->step_run_bar->isVisible(), velmora_test::wait_ms());
    // Cancelled once the worker holds the frame, past the load of the file.
    auto [watcher, watcher_id, made] = velmoracore::api_manager_glbl().create_worker(held.node());
    QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
    const auto log = [&, w = watcher] {
        const auto answer = std::dynamic_pointer_cast<velmoracore::ViewLogsResponse>(
            velmoracore::api_manager_glbl().get_response(w, velmoracore::ViewLogsRequest()));
        return answer ? answer->logs : QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("GetDFRequest held at its first wave's end")), velmora_test::wait_ms());
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    click_bar_cancel(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->state() == TabState::DELETED, velmora_test::wait_ms());
    const QString all = said_text(said);
    QVERIFY2(all.contains(QStringLiteral("Stopped by Cancel: ")) && all.contains(QStringLiteral("the Cloud Worker said: Request ")) &&
                 all.contains(QStringLiteral(" was stopped")) && !all.contains(QStringLiteral("could not be stopped")),
             qPrintable(all));
    QCoreApplication::processEvents();
    QVERIFY2(fx.win->statusbar->currentMessage().startsWith(QStringLiteral("Stopped by Cancel: ")), qPrintable(all));
    QCOMPARE(boxes.count(), 0);
    // The frame ended there: it is not encoded on for no one.
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("GetDFRequest failed: The frame was stopped")), velmora_test::wait_ms());
}

// An S3 folder whose parts do not agree, loaded from the explorer: the user is told why, and
// no empty worksheet tab with its commands greyed out is left behind.
void TstSheetPaneWorker::failed_folder_load_leaves_no_tab()
{
    velmoratest::S3rverFixture s3;
    QVERIFY2(s3.start(), qPrintable(s3.error()));
    QVERIFY(s3.put_objects({{"analytics/data/part-0.csv", "city,sales\nOslo,10\n"},
                            {"analytics/data/part-1.csv", "x\n1\n"}}));
    auto conf = std::make_shared<velmoracore::S3ConnConf>();
    conf->s3_bucket = velmoratest::S3rverFixture::BUCKET;
    conf->endpoint_url = s3.url();
    conf->aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
    conf->aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
    conf->aws_region = velmoratest::S3rverFixture::REGION;
    conf->s3_keys = {velmoratest::S3rverFixture::BUCKET + QStringLiteral("/analytics/data/")};
    const auto sampling = std::make_shared<velmoracore::SamplingSettings>();
    ModalBoxDriver boxes;
    fx.tm->_on_explore_2_ok(std::make_shared<Explore2Result>(
        conf, velmoracore::CloudRegions::get_local_container_region(), worker.node(),
        std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()), sampling));
    QCOMPARE(fx.win->tab_holder->count(), 1);
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->tab_list.last());
    QVERIFY(tab);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Load failed")), qPrintable(boxes.last().text));
    QVERIFY2(boxes.last().text.contains(QStringLiteral("do not have the same columns (part 2)")) ||
                 boxes.last().detailed_text.contains(QStringLiteral("do not have the same columns (part 2)")),
             qPrintable(boxes.last().text + boxes.last().detailed_text));
    QTRY_COMPARE(fx.win->tab_holder->count(), 0);
    QTRY_VERIFY(tab->state() == TabState::DELETED);
    QCOMPARE(boxes.count(), 1);
}

// The worker lost the worksheet's worker process (a "404" answer to the load): the tab's load
// drops its clients of that worker and loads once more in a new worker process, and the user
// sees the rows and no box.
void TstSheetPaneWorker::load_retried_after_worker_process_gone()
{
    velmoratest::WorkerFixture forgetful({.lose_worker_on_loads = 1});
    QVERIFY2(forgetful.start(), qPrintable(forgetful.error()));
    QFile f(QDir(forgetful.home()).filePath(QStringLiteral("sales.csv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("region,units\nNorth,3\nSouth,5\nEast,7\n");
    f.close();
    ModalBoxDriver boxes;
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
        std::make_shared<velmoracore::NodeFileConnConf>(f.fileName()), QStringLiteral("remote"), forgetful.node()));
    QVERIFY(tab);
    QVERIFY(tab->open());
    fx.tm->add_tab(tab);
    QTRY_VERIFY_WITH_TIMEOUT(!tab->_loading && tab->ready(), velmora_test::wait_ms());
    for (const auto &b : boxes.records())
        QVERIFY2(false, qPrintable(b.text));
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    // The worksheet lives in the second worker process the worker made (the first was id 1).
    const auto client = tab->wsm()->webs_client;
    QVERIFY(client && client->is_connected());
    QCOMPARE(client->worker_id, 2);
    // Closed while its worker still runs: the clean-up ends the worker process quietly.
    std::weak_ptr<WSTab> weak = tab;
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
    tab.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), velmora_test::wait_ms());
    QVERIFY(!forgetful.node()->worker_id_list.contains(2));
    QCOMPARE(boxes.count(), 0);
}

// A database source loaded as a new worksheet carries no cached data: the question about a
// worksheet file's cached data is not asked (its load step keeps no password, so it differs
// from the tab's source).
void TstSheetPaneWorker::fresh_database_source_asks_nothing()
{
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(QDir(worker.home()).filePath(QStringLiteral("shop.db")));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("create table sales (region text, units integer)")));
        QVERIFY(q.exec(QStringLiteral("insert into sales values ('North', 3), ('South', 5)")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    auto conf = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(
        velmoracore::ConnConfClassFactory::get_conn_conf_class(velmoracore::VMRConn::SQLITE)
            ->create(QVariantMap{{"database", "shop.db"}}));
    QVERIFY(conf);
    conf->field_values.insert(QStringLiteral("password"), QStringLiteral("pw-1"));
    conf->sql_query = QStringLiteral("select * from sales");
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(conf, QStringLiteral("db"), worker.node()));
    QVERIFY(tab);
    QVERIFY(tab->open());
    fx.tm->add_tab(tab);
    QTRY_VERIFY_WITH_TIMEOUT(!tab->_loading && tab->ready(), velmora_test::wait_ms());
    QCOMPARE(tab->grid_feed->rowCount(), 2);
    QTest::qWait(100);
    for (const auto &b : boxes.records())
        QVERIFY2(!b.text.startsWith(QStringLiteral("Displaying cached data")), qPrintable(b.text));
    QCOMPARE(boxes.count(), 0);
    fx.tm->on_close_tab(tab.get(), -1, -1, false);
}

void TstSheetPaneWorker::load_on_worker_and_clean_up()
{
    const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("region,units\nNorth,3\nSouth,5\n");
    f.close();
    ModalBoxDriver boxes;
    const auto node = worker.node();
    auto tab = fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path),
                                        QStringLiteral("remote"), node);
    auto ws_tab = std::dynamic_pointer_cast<WSTab>(tab);
    QVERIFY(ws_tab);
    QVERIFY(ws_tab->open());
    fx.tm->add_tab(ws_tab);
    QTRY_VERIFY_WITH_TIMEOUT(!ws_tab->_loading && ws_tab->ready(), velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(ws_tab->grid_feed->rowCount(), 2);
    const auto client = ws_tab->wsm()->webs_client;
    QVERIFY(client && client->worker_id >= 0);
    const int worker_id = client->worker_id;
    QVERIFY(node->worker_id_list.contains(worker_id));

    std::weak_ptr<WSTab> weak = ws_tab;
    tab.reset();
    fx.tm->on_close_tab(ws_tab.get(), -1, -1, false);
    ws_tab.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), velmora_test::wait_ms());
    // The clean-up ended the worksheet's worker process, and reported nothing.
    QVERIFY(!node->worker_id_list.contains(worker_id));
    QVERIFY(!client->is_connected());
    QCOMPARE(boxes.count(), 0);
}

QTEST_MAIN(TstSheetPaneWorker)
#include "tst_sheet_pane_worker.moc"
