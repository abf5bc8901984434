// A worksheet on the real local Cloud Worker across the worker's Stop and Resume, given from
// the Cloud Workers tab: the worker comes back on a new port with a new token and without the
// worksheet's worker process, and the old worksheet's next step runs there; a step while the
// worker is stopped is told once and taken back from the grid; Stop, Reboot and Reset ask while
// a page on the worker holds unsaved work, and the worker's notebook page answers again once the
// worker is back.
#include "sheet_pane_fixture.h"

#include "app/outline_structures/cloud_node_tree.h"
#include "cloud/fleet_pane/cloud_tab.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "cloud/site_view_panes/web_page_tab.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"
#include "worksheet/sheet_pane_jobs/node_heart_beat_thread.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QDir>
#include <QTimer>
#include <QStandardPaths>
#include <QTreeView>
#include <QWebEngineView>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepType;

namespace {
// A page on a Cloud Worker whose own leave check says it holds unsaved work (a notebook with
// unsaved cells) or not.
class PageOnWorker : public WebPageTab {
public:
    PageOnWorker(int id, velmoracore::CloudNodePtr node, bool unsaved)
        : WebPageTab(id, QStringLiteral("Notebook"), std::move(node)), unsaved(unsaved)
    {
    }
    bool has_changes() override { return unsaved; }
    bool unsaved;
};
} // namespace

class TstSheetPaneReconnect : public QObject {
    Q_OBJECT
    SheetFixture fx;
    std::shared_ptr<CloudTab> cloud_tab;

    static velmoracore::CloudManager &cm() { return velmoracore::cloud_manager_glbl(); }
    static CloudAppManager &m() { return CloudAppManagerFactory::get_singleton(); }

    bool settled() { return m().lifecycle_tasks_running() == 0 && !m().is_refreshing(cm().local_region()); }

    // The local worker's row made current, then the tab's command, as the toolbar gives it.
    bool command(const QString &action)
    {
        cloud_tab->refresh_node_views();
        auto *model = cloud_tab->nodes_tree_view->model();
        const QString id = cm().local_node()->instance_id;
        for (int r = 0; model && r < model->rowCount(); ++r)
            if (model->index(r, VMRCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() == id) {
                cloud_tab->nodes_tree_view->setCurrentIndex(model->index(r, 0));
                cloud_tab->_find_action(action)->popup_action->trigger();
                return QTest::qWaitFor([&] { return settled(); }, velmora_test::wait_ms());
            }
        return false;
    }
    bool stop() { return command(QStringLiteral("stop")) && !cm().local_worker_running(); }
    bool resume()
    {
        return command(QStringLiteral("start")) &&
               QTest::qWaitFor([&] { return cm().local_worker_running() && cm().local_node()->ready; }, velmora_test::wait_ms());
    }

    std::shared_ptr<WSTab> open_on_local_worker()
    {
        const QString path = QDir(velmoracore::CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("region,units\nNorth,3\nSouth,5\nEast,4\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("remote"), cm().local_node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor(
            [&]() {
                return tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread;
            },
            velmora_test::wait_ms());
    }
    // The steps the worksheet's worker process holds, as it says, by the column each sorts by.
    static QStringList worker_steps(WSTab &tab)
    {
        velmoracore::APIResponsePtr resp;
        try {
            resp = velmoracore::api_manager_glbl().get_response(tab.wsm()->client(), velmoracore::GetWSStateRequest());
        } catch (const velmoracore::VMRError &e) {
            return {QStringLiteral("unreachable: ") + e.message()};
        }
        const auto *st = dynamic_cast<const velmoracore::GetWSStateResponse *>(resp.get());
        QStringList out;
        if (!st)
            return {QStringLiteral("no state: ") + resp->op_result.msg.value_or(QString())};
        for (const Step &s : velmoracore::get_steps_from_dict(QVariant(st->step_dict_list)))
            out << (s.step_type == StepType::LOAD
                        ? QStringLiteral("load")
                        : s.step_params.value(velmoracore::StepParam::COLUMN_LIST).toList().value(0).toString());
        return out;
    }
    // One heartbeat, as the timer starts it; true once its completion re-armed the timer.
    static bool beat(const std::shared_ptr<WSTab> &tab)
    {
        if (tab->heart_beat_timer)
            tab->heart_beat_timer->stop();
        tab->keep_heart_beat_on = true;
        tab->_start_node_heart_beat_thread();
        return QTest::qWaitFor([&]() { return tab->heart_beat_timer && tab->heart_beat_timer->isActive(); }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        fx.start();
    }
    void init()
    {
        fx.fresh();
        if (!cm().local_worker_running())
            QVERIFY(cm().start_local_worker().success);
        cloud_tab = make_tab<CloudTab>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Workers"), TabState::READY);
        cloud_tab->open();
        cloud_tab->cloud_region_combo->setCurrentIndex(
            cloud_tab->cloud_region_combo->findData(cm().local_region()->hash_key()));
        QTRY_VERIFY_WITH_TIMEOUT(settled(), velmora_test::wait_ms());
    }
    void cleanup()
    {
        cloud_tab->delete_();
        cloud_tab.reset();
        fx.finish();
    }
    void cleanupTestCase() { cm().stop_local_worker(); }

    void step_after_stop_and_resume_runs_on_the_worker();
    void step_after_reboot_or_reset_runs_on_the_worker_data();
    void step_after_reboot_or_reset_runs_on_the_worker();
    void step_while_stopped_is_told_once_and_taken_back();
    void ending_the_worker_asks_while_a_page_on_it_holds_unsaved_work_data();
    void ending_the_worker_asks_while_a_page_on_it_holds_unsaved_work();
    void the_notebook_page_answers_after_the_worker_is_back_data();
    void the_notebook_page_answers_after_the_worker_is_back();
};

void TstSheetPaneReconnect::step_after_stop_and_resume_runs_on_the_worker()
{
    ModalBoxDriver boxes;
    auto tab = open_on_local_worker();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    QCOMPARE(worker_steps(*tab), (QStringList{"load", "units"}));
    const int old_port = tab->wsm()->client()->node->port;

    QVERIFY(stop());
    QVERIFY(resume());
    QVERIFY(cm().local_node()->port != old_port);

    // The old worksheet's step runs on the worker that came back: its worker process is made
    // again there from the steps the old one held.
    tab->_run_step(sort_step(QStringLiteral("region")));
    QVERIFY(settle(tab));
    QCOMPARE(step_names(*tab), (QStringList{"load", "units", "region"}));
    QCOMPARE(tab->wsm()->ws.df.column("region").cell_text(0), QStringLiteral("East"));
    QCOMPARE(tab->wsm()->client()->node->port, cm().local_node()->port);
    QCOMPARE(worker_steps(*tab), (QStringList{"load", "units", "region"}));
    // The heartbeat follows the new connection.
    QVERIFY(beat(tab));
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    // The worker's coming back is told on the status line: no box takes the keys.
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().title + ": " + boxes.last().text));

    // A heartbeat alone reconnects the worksheet after the next Stop and Resume.
    QVERIFY(stop());
    QVERIFY(resume());
    QVERIFY(beat(tab));
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    QCOMPARE(tab->wsm()->client()->node->port, cm().local_node()->port);
    QCOMPARE(worker_steps(*tab), (QStringList{"load", "units", "region"}));
}

// The other commands that give the worker a new process: the worksheet follows them too.
void TstSheetPaneReconnect::step_after_reboot_or_reset_runs_on_the_worker_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("answer"); // the command's own question, 0: none
    QTest::newRow("reboot") << QStringLiteral("reboot") << 0;
    QTest::newRow("reset") << QStringLiteral("reset") << int(QMessageBox::Yes);
}

void TstSheetPaneReconnect::step_after_reboot_or_reset_runs_on_the_worker()
{
    QFETCH(QString, action);
    QFETCH(int, answer);
    ModalBoxDriver boxes;
    auto tab = open_on_local_worker();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    const qint64 pid = cm().local_worker_pid();
    if (answer)
        boxes.push(ModalAction::press(QMessageBox::StandardButton(answer)));
    QVERIFY(command(action));
    QTRY_VERIFY_WITH_TIMEOUT(cm().local_worker_running() && cm().local_node()->ready, velmora_test::wait_ms());
    QVERIFY(cm().local_worker_pid() != pid);
    tab->_run_step(sort_step(QStringLiteral("region")));
    QVERIFY(settle(tab));
    QCOMPARE(worker_steps(*tab), (QStringList{"load", "units", "region"}));
    QCOMPARE(step_names(*tab), (QStringList{"load", "units", "region"}));
    for (const auto &b : boxes.records())
        QVERIFY2(b.title != QStringLiteral("Working offline") && !b.text.contains(QStringLiteral("Could not run steps")),
                 qPrintable(b.title + ": " + b.text));
}

void TstSheetPaneReconnect::step_while_stopped_is_told_once_and_taken_back()
{
    ModalBoxDriver boxes;
    auto tab = open_on_local_worker();
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units")));
    QVERIFY(settle(tab));
    QVERIFY(stop());
    const int before = boxes.count();

    // Run here, then refused by the stopped worker: one box, and the grid goes back to what
    // the worker holds.
    tab->_run_step(sort_step(QStringLiteral("region")));
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), before + 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Working offline"));
    QVERIFY2(boxes.last().text.startsWith(QStringLiteral("remote worksheet cannot connect to its Cloud Worker.")),
             qPrintable(boxes.last().text));
    QVERIFY(boxes.last().buttons.testFlag(QMessageBox::Retry));
    QCOMPARE(step_names(*tab), (QStringList{"load", "units"}));
    QCOMPARE(tab->wsm()->ws.df.column("region").cell_text(0), QStringLiteral("North"));
    // Heartbeats and a second step while offline add no box.
    QVERIFY(beat(tab));
    QVERIFY(beat(tab));
    tab->_run_step(sort_step(QStringLiteral("region")));
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), before + 1);
    QCOMPARE(step_names(*tab), (QStringList{"load", "units"}));

    // Back: the next heartbeat reconnects and says so once; steps run there again.
    QVERIFY(resume());
    const int resumed = boxes.count();
    QVERIFY(beat(tab));
    QCOMPARE(tab->heart_beat_concurrent_failures, 0);
    QTRY_COMPARE(boxes.count(), resumed + 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Working online"));
    tab->_run_step(sort_step(QStringLiteral("region")));
    QVERIFY(settle(tab));
    QCOMPARE(boxes.count(), resumed + 1);
    QCOMPARE(worker_steps(*tab), (QStringList{"load", "units", "region"}));
    QCOMPARE(step_names(*tab), (QStringList{"load", "units", "region"}));
}

void TstSheetPaneReconnect::ending_the_worker_asks_while_a_page_on_it_holds_unsaved_work_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("on_this_worker");
    QTest::addColumn<bool>("unsaved");
    QTest::addColumn<int>("answer"); // 0: no question expected
    QTest::addColumn<bool>("ended");
    for (const char *action : {"stop", "reboot", "reset"}) {
        const QString a = QString::fromLatin1(action);
        QTest::addRow("%s: unsaved, kept running", action) << a << true << true << int(QMessageBox::No) << false;
        QTest::addRow("%s: unsaved, ended", action) << a << true << true << int(QMessageBox::Yes) << true;
        QTest::addRow("%s: saved page", action) << a << true << false << 0 << true;
        QTest::addRow("%s: page on another worker", action) << a << false << true << 0 << true;
    }
}

// Stop, Reboot and Reset each end the pages the worker serves: each asks while one holds
// unsaved work, and No leaves the worker running as it was.
void TstSheetPaneReconnect::ending_the_worker_asks_while_a_page_on_it_holds_unsaved_work()
{
    QFETCH(QString, action);
    QFETCH(bool, on_this_worker);
    QFETCH(bool, unsaved);
    QFETCH(int, answer);
    QFETCH(bool, ended);
    auto other = std::make_shared<velmoracore::CloudNode>();
    other->uuid = QStringLiteral("another-worker");
    other->instance_id = QStringLiteral("i-another");
    auto page = std::make_shared<PageOnWorker>(900, on_this_worker ? velmoracore::CloudNodePtr(cm().local_node()) : other,
                                               unsaved);
    fx.tm->tab_list.append(page);
    auto forget = qScopeGuard([&] { fx.tm->tab_list.removeAll(page); });
    ModalBoxDriver boxes;
    if (answer)
        boxes.push(ModalAction::press(QMessageBox::StandardButton(answer)));
    // Reset's own question comes after the page's.
    const bool reset_asked = action == QLatin1String("reset") && answer != int(QMessageBox::No);
    if (reset_asked)
        boxes.push(ModalAction::press(QMessageBox::Yes));
    const qint64 pid = cm().local_worker_pid();
    QVERIFY(command(action));
    // The questions only, in order: the worker's being ready again is no box.
    QList<ModalBoxRecord> asked;
    QStringList titles, seen;
    for (const auto &b : boxes.records()) {
        seen << b.title + QStringLiteral(": ") + b.text.left(400);
        if (b.buttons.testFlag(QMessageBox::Yes) && b.buttons.testFlag(QMessageBox::No)) {
            asked << b;
            titles << b.title;
        }
    }
    QStringList expected;
    if (answer)
        expected << QStringLiteral("Not Saved");
    if (reset_asked)
        expected << QStringLiteral("Reset?");
    QVERIFY2(titles == expected && seen.size() == titles.size(), qPrintable(seen.join(QStringLiteral(" | "))));
    if (answer) {
        const QString doing = action == QLatin1String("stop")     ? QStringLiteral("stopping")
                              : action == QLatin1String("reboot") ? QStringLiteral("rebooting")
                                                                  : QStringLiteral("resetting");
        QCOMPARE(asked.first().title, QStringLiteral("Not Saved"));
        const QString text = asked.first().text;
        QVERIFY2(text.startsWith(QStringLiteral("You have unsaved work in \"Notebook\".")), qPrintable(text));
        QVERIFY2(text.contains(doing + QStringLiteral(" the Cloud Worker loses it")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral("still want to ") + action + QStringLiteral(" it?")), qPrintable(text));
    }
    if (!ended) {
        QVERIFY(cm().local_worker_running());
        QCOMPARE(cm().local_worker_pid(), pid);
        QVERIFY(cm().local_node()->ready);
    } else if (action == QLatin1String("stop")) {
        QVERIFY(!cm().local_worker_running());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(cm().local_worker_running() && cm().local_node()->ready, velmora_test::wait_ms());
        QVERIFY(cm().local_worker_pid() != pid);
    }
}

void TstSheetPaneReconnect::the_notebook_page_answers_after_the_worker_is_back_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("answer"); // the command's own question, 0: none
    QTest::newRow("stop and resume") << QStringLiteral("resume") << 0;
    QTest::newRow("reboot") << QStringLiteral("reboot") << 0;
    QTest::newRow("reset") << QStringLiteral("reset") << int(QMessageBox::Yes);
}

// The worker's notebook server goes with the worker's process: once the worker is back, the
// page loads again from the new server, through a new tunnel and with its new token, on the
// page it showed.
void TstSheetPaneReconnect::the_notebook_page_answers_after_the_worker_is_back()
{
    if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
        VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
    QFETCH(QString, action);
    QFETCH(int, answer);
    ModalBoxDriver boxes;
    auto &tunnels = *runtime_snapshot_glbl().tcp_tunnel_manager;
    auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), cm().local_node(), 901, QStringLiteral("Notebook"));
    fx.tm->add_tab(tab);
    auto close_page = qScopeGuard([&] {
        fx.tm->tab_list.removeAll(tab);
        tab->delete_();
        tunnels.disconnect_all_tcp_tunnels();
    });
    QVERIFY(tab->open());
    QTRY_VERIFY_WITH_TIMEOUT(tab->url_auth_token.has_value() || boxes.count() > 0, velmora_test::wait_ms());
    QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + QStringLiteral(" | ") + boxes.last().detailed_text));
    QWebEngineView *view = tab->site_view->web_view;
    QTRY_VERIFY_WITH_TIMEOUT(view->title().contains(QStringLiteral("Home")), velmora_test::wait_ms());
    const QString token = *tab->url_auth_token;
    const int port = view->url().port();
    // A page the notebook opened in a tab of its own, through the same tunnel.
    QUrl tree = view->url();
    tree.setPath(QStringLiteral("/tree/velmora"));
    auto opened = make_tab<WebPageTab>(902, QStringLiteral("Notebook 2"), cm().local_node(), tree.toString());
    fx.tm->add_tab(opened);
    auto close_opened = qScopeGuard([&] {
        fx.tm->tab_list.removeAll(opened);
        opened->delete_();
    });
    QVERIFY(opened->open());
    QTRY_VERIFY_WITH_TIMEOUT(opened->site_view->web_view->url().port() == port &&
                                 opened->site_view->web_view->title().contains(QStringLiteral("velmora")),
                             velmora_test::wait_ms());

    if (action == QLatin1String("resume")) {
        QVERIFY(stop());
        QVERIFY(resume());
    } else {
        if (answer)
            boxes.push(ModalAction::press(QMessageBox::StandardButton(answer)));
        QVERIFY(command(action));
        QTRY_VERIFY_WITH_TIMEOUT(cm().local_worker_running() && cm().local_node()->ready, velmora_test::wait_ms());
    }
    // A new server: a new token, a new tunnel, and the page loaded from there.
    QTRY_VERIFY_WITH_TIMEOUT(tab->url_auth_token.has_value() && *tab->url_auth_token != token, velmora_test::wait_ms());
    QTRY_VERIFY_WITH_TIMEOUT(view->url().port() != port && !view->title().isEmpty(), velmora_test::wait_ms());
    const auto open = tunnels.tunnels();
    QCOMPARE(open.size(), 1);
    QCOMPARE(view->url().port(), open.first().local_port);
    QTRY_VERIFY_WITH_TIMEOUT(view->title().contains(QStringLiteral("Home")), velmora_test::wait_ms());
    QVERIFY2(view->url().path().startsWith(QLatin1String("/tree")), qPrintable(view->url().toString()));
    // The page holds the new process's record: a figures refresh may since have put a copy of
    // it in the list, so the record is known by what it leads to.
    QCOMPARE(tab->node->uuid, cm().local_node()->uuid);
    QCOMPARE(tab->node->port, cm().local_node()->port);
    QCOMPARE(tab->node->access_token(), cm().local_node()->access_token());
    QWebEngineView *second = opened->site_view->web_view;
    QTRY_VERIFY_WITH_TIMEOUT(second->url().port() == open.first().local_port &&
                                 second->title().contains(QStringLiteral("velmora")),
                             velmora_test::wait_ms());
    QCOMPARE(second->url().path(), QStringLiteral("/tree/velmora"));
    for (const auto &b : boxes.records())
        QVERIFY2(!b.text.contains(ExtSvcTab::CONNECT_ERROR), qPrintable(b.text + QStringLiteral(" | ") + b.detailed_text));
}

QTEST_MAIN(TstSheetPaneReconnect)
#include "tst_sheet_pane_reconnect.moc"
