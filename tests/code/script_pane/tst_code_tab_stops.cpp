// A run of a code tab's code stopped on every road: here, on the Local Container's worker and on
// a Cloud Worker, by the worksheet's Cancel after Apply Code, by the code tab's Cancel and by
// closing the tab during Test Code. The window says that the run was stopped and what the
// worksheet keeps, and never that it completed.
#include "code_tab_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"
#include "support/worker_fixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace velmora;
using namespace velmora::test;

namespace {

enum class Road { HERE, LOCAL_CONTAINER, CLOUD_WORKER };
enum class How { APPLY_THEN_BAR_CANCEL, TEST_THEN_CANCEL, TEST_THEN_CLOSE };

QString quoted(const QString &path)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

} // namespace

Q_DECLARE_METATYPE(Road)
Q_DECLARE_METATYPE(How)

class TstCodeTabStops : public QObject {
    Q_OBJECT
    CodeFixture fx;
    velmoratest::WorkerFixture cloud;
    velmoracore::CloudNodePtr container;
    QTemporaryDir gates;

    // A worksheet of three rows on the road's engine, ready.
    std::shared_ptr<WSTab> open_on(Road road)
    {
        if (road == Road::HERE)
            return fx.open_ready(fx.csv());
        const velmoracore::CloudNodePtr node = road == Road::CLOUD_WORKER ? cloud.node() : container;
        const QString home = road == Road::CLOUD_WORKER ? cloud.home() : velmoracore::CoreDef::NODE_HOME_PATH();
        const QString path = QDir(home).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("region,units,price\nNorth,3,1.5\nSouth,5,2.25\nEast,7,\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(
            fx.tm->create_sheet_pane(std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("sales"), node));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&] { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    static bool settled(const std::shared_ptr<WSTab> &ws)
    {
        return QTest::qWaitFor(
            [&] { return ws->ready() && !ws->_step_run_running && !ws->current_step_node_thread; }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(gates.isValid());
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        // The Local Container's worker first: it takes the home the application gives it.
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        container = velmoracore::cloud_manager_glbl().local_node();
        QVERIFY(container && container->ready);
        fx.start();
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(true);
        QVERIFY2(cloud.start(), qPrintable(cloud.error()));
    }
    void cleanupTestCase() { velmoracore::cloud_manager_glbl().stop_local_worker(); }
    void init()
    {
        fx.fresh();
        AppDef::CODE_TEST_TIME_LIMIT_SEC = 300.0;
        CloudAppManagerFactory::get_singleton().set_region_list(
            {velmoracore::CloudRegions::get_local_container_region()});
    }
    void cleanup() { fx.finish(); }

    void a_stopped_run_says_so_and_what_the_worksheet_keeps_data();
    void a_stopped_run_says_so_and_what_the_worksheet_keeps();
};

void TstCodeTabStops::a_stopped_run_says_so_and_what_the_worksheet_keeps_data()
{
    QTest::addColumn<Road>("road");
    QTest::addColumn<bool>("on_worker"); // the code tab's engine
    QTest::addColumn<How>("how");
    const std::pair<How, const char *> hows[] = {{How::APPLY_THEN_BAR_CANCEL, "Apply, Cancel under the grid"},
                                                 {How::TEST_THEN_CANCEL, "Test, the tab's Cancel"},
                                                 {How::TEST_THEN_CLOSE, "Test, the tab closed"}};
    for (const auto &[how, name] : hows) {
        QTest::addRow("here: %s", name) << Road::HERE << false << how;
        for (const auto &[road, road_name] : {std::pair{Road::LOCAL_CONTAINER, "Local Container"}, std::pair{Road::CLOUD_WORKER, "Cloud Worker"}})
            for (bool on_worker : {false, true})
                QTest::addRow("%s, code %s: %s", road_name, on_worker ? "on the worker" : "here", name)
                    << road << on_worker << how;
    }
}

void TstCodeTabStops::a_stopped_run_says_so_and_what_the_worksheet_keeps()
{
    QFETCH(Road, road);
    QFETCH(bool, on_worker);
    QFETCH(How, how);
    // The close question of the code that was not applied is answered Yes.
    ModalBoxDriver boxes({ModalAction::enter()});
    auto ws = open_on(road);
    QVERIFY(ws);
    QVERIFY(settled(ws));
    const QStringList columns = ws->wsm()->ws.df.columns();
    const qsizetype steps = ws->wsm()->ws.step_list.size();

    // The code says it started (here and on the worker), then waits while its gate is there.
    const QString gate = gates.filePath(QStringLiteral("gate"));
    const QString started = gates.filePath(QStringLiteral("started"));
    QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
    QFile::remove(started);
    auto open_gate = qScopeGuard([&] { QFile::remove(gate); });
    auto tab = fx.open_code(ws);
    QVERIFY(tab);
    tab->engine_combo->setCurrentText(on_worker ? CodeTab::RUN_ON_NODE : CodeTab::RUN_LOCAL);
    tab->sampling_combo->setCurrentText(QStringLiteral("All"));
    fx.set_code(*tab, QStringLiteral("import os, time\ndef f(df):\n    open(%1, 'w').close()\n"
                                     "    while os.path.exists(%2):\n        time.sleep(0.05)\n"
                                     "    df['slept'] = 1\n    return df\n")
                          .arg(quoted(started), quoted(gate)));
    QSignalSpy said(fx.win->statusbar, &QStatusBar::messageChanged);
    QString heading;
    if (how == How::APPLY_THEN_BAR_CANCEL) {
        QTest::mouseClick(tab->apply_code_button, Qt::LeftButton);
        QWidget *bar = ws->ui->step_run_bar;
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && QFile::exists(started), velmora_test::wait_ms());
        click_bar_cancel(ws);
        heading = QStringLiteral("Stopped by Cancel: ");
    } else {
        QTest::mouseClick(tab->test_code_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), velmora_test::wait_ms());
        QVERIFY(tab->task_running());
        if (how == How::TEST_THEN_CANCEL) {
            QTest::mouseClick(tab->cancel_button, Qt::LeftButton);
            heading = QStringLiteral("Testing code was stopped by Cancel");
        } else {
            // As the window's Close does: the current tab.
            fx.win->tab_holder->setCurrentWidget(tab->tab_widget);
            fx.tm->on_close_tab();
            heading = QStringLiteral("Testing code was stopped as its tab was closed");
        }
        QTRY_VERIFY_WITH_TIMEOUT(!fx.tm->get_tab(tab->tab_id) || fx.tm->get_tab(tab->tab_id)->kind() == TabKind::DELETED,
                                 velmora_test::wait_ms());
    }
    QVERIFY(settled(ws));
    // The worker's word on what it stopped comes with it; a test whose tab went is told again
    // once it has ended, with what it said.
    const bool worker_ran = road != Road::HERE && (on_worker || how == How::APPLY_THEN_BAR_CANCEL);
    const QString ended =
        how == How::TEST_THEN_CLOSE ? heading + QStringLiteral(": the worksheet keeps its steps as they were; ") : heading;
    QTRY_VERIFY2_WITH_TIMEOUT(said_text(said).contains(ended) &&
                                  (!worker_ran || said_text(said).contains(QStringLiteral("the Cloud Worker said: Request "))),
                              qPrintable(said_text(said)), velmora_test::wait_ms());
    QFile::remove(gate);
    // Nothing said after the stop's word takes it back, and the last word is the stop's, with
    // what the worksheet keeps.
    const QString all = said_text(said);
    const QString after = all.mid(all.indexOf(heading));
    QVERIFY2(!after.contains(QStringLiteral("successfully")) && !after.contains(QStringLiteral("Completed")), qPrintable(all));
    QString last;
    for (const auto &args : std::as_const(said))
        if (!args.value(0).toString().isEmpty())
            last = args.value(0).toString();
    // What is kept comes right after the heading, readable where the status line elides the rest.
    QVERIFY2(last.startsWith(heading) && last.mid(heading.size()).contains(QRegularExpression(QStringLiteral("^:? ?the worksheet keeps"))),
             qPrintable(all));
    QCOMPARE(ws->wsm()->ws.df.columns(), columns);
    QCOMPARE(ws->wsm()->ws.step_list.size(), steps);
    for (const auto &b : boxes.records())
        QVERIFY2(b.title == QStringLiteral("Code not Applied"), qPrintable(b.title + QStringLiteral(": ") + b.text));
}

QTEST_MAIN(TstCodeTabStops)
#include "tst_code_tab_stops.moc"
