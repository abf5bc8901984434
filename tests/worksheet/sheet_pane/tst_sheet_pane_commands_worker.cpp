// The commands that need a Cloud Worker, against the real local velmora-worker: the data
// profile request.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "modeling/modeling_prompts/group_by_dialog.h"
#include "support/held_status_line.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane_jobs/register_model_thread.h"
#include "support/test_waits.h"

#include <QComboBox>

#include <QDir>
#include <QUuid>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

// Runs tab commands against a worker process that is started once and shared by the tests. A test
// writes its CSV into the worker's home, opens it there as a tab through open_on_worker, triggers
// a command, and then reads the step list, data frame or status bar. Commands finish through the
// event loop, so settle has to come between a command and any check of its outcome. The checks
// placed before settle are deliberate: they look at the state while the command is still running.
class TstSheetPaneCommandsWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

    // Gives a loaded tab bound to the worker, or nullptr when writing, creating, opening or
    // loading in time fails, so callers verify the pointer first. Every call overwrites the same
    // sales.csv, because WriteOnly truncates the file.
    std::shared_ptr<WSTab> open_on_worker(const QByteArray &csv)
    {
        const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write(csv);
        // Flushes the buffered bytes before the tab is opened; the QFile itself lives until the
        // function returns, so without this the worker could read an empty file.
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("remote DATA"), worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }
    // Idle means ready, no step run in progress and no node thread for the current step. qWaitFor
    // tests the condition before waiting, so an idle tab returns at once, and a timeout gives
    // false.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor(
            [&]() { return tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread; }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    // Qt Test runs this once before the first test, and a failed check here keeps the tests from
    // running at all, so none of them starts without a worker.
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        CloudAppManagerFactory::get_singleton().set_region_list({velmoracore::CloudRegions::get_local_container_region()});
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void profile_requests();
    void polynomial_runs_on_worker();
    void group_by_on_larger_worker_sample();
    void reload_ends_its_busy_line();
    void a_second_sort_on_the_worker_gives_the_rows_its_steps_replay();
};

// Asks for a profile twice on one tab and expects two separate requests, each with its own id, and
// no new step in the list.
void TstSheetPaneCommandsWorker::profile_requests()
{
    struct Request {
        velmoracore::CloudNodePtr node;
        QString name, uuid;
    };
    QList<Request> requests;
    // Declared after the list that the lambda appends to, so it is destroyed before that list.
    QObject receiver;
    runtime_snapshot_glbl().signals->connect_to_on_create_summary_report_pane(
        &receiver, [&requests](const velmoracore::CloudNodePtr &n, const QString &name, const QString &uuid) {
            requests << Request{n, name, uuid};
        });
    ModalBoxDriver boxes;
    auto tab = open_on_worker("region,units\nNorth,3\nSouth,5\nEast,4\n");
    QVERIFY(tab);
    // Only the load step: no question; the tab stays ready while the worker is asked.
    tab->on_profile();
    QVERIFY(tab->ready());
    // Only the title inside the profile changes the name's letter case.
    const auto tasks = fx.win->findChildren<CreateProfileThread *>();
    // Guards the tasks[0] below: the check returns from the test when the list is empty.
    QCOMPARE(tasks.size(), 1);
    // The tab is named "remote DATA": the title becomes "Remote data Profile", while the request
    // name and the log entry further down keep "remote DATA".
    QCOMPARE(tasks[0]->profile_title, QStringLiteral("Remote data Profile"));
    QVERIFY(!tasks[0]->compare_to_original);
    tab->on_profile();
    QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 2, velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
    for (const auto &r : requests) {
        QCOMPARE(r.name, QStringLiteral("remote DATA profile"));
        QCOMPARE(r.node, tab->node);
        // A malformed string parses to a null id, whose version is not Random, so this also
        // catches text that is no id at all.
        QCOMPARE(QUuid::fromString(r.uuid).version(), QUuid::Random);
        QCOMPARE(r.uuid, r.uuid.toLower());
    }
    QVERIFY(requests[0].uuid != requests[1].uuid);
    QCOMPARE(tab->wsm()->ws.activity_log.entries().last().text, QStringLiteral("Creating remote DATA profile"));
    QCOMPARE(tab->wsm()->ws.step_list.size(), 1);
}

// The v column holds squares with a gap at k=3. Interpolating along the curve gives 9, while a
// straight line between 4 and 16 would give 10, so the value shows which technique ran.
void TstSheetPaneCommandsWorker::polynomial_runs_on_worker()
{
    ModalBoxDriver boxes;
    // Queued before the command, since the answer must be waiting when the dialog opens.
    boxes.push_dialog(DialogAction::item(QStringLiteral("Polynomial interpolation (needs to be sorted in natural order)")));
    auto tab = open_on_worker("k,v\n1,1\n2,4\n3,\n4,16\n5,25\n");
    QVERIFY(tab);
    for (auto &stat : tab->wsm()->ws.col_view_stat_list)
        if (stat.col_name == QLatin1String("v")) {
            stat.is_selected = true;
            stat.select_order = 1;
        }
    tab->on_handle_missing();
    QVERIFY(settle(tab));
    // Row 2 counts from zero, so it is the k=3 line. It is polled because the frame may be
    // replaced only after the tab has settled.
    QTRY_COMPARE_WITH_TIMEOUT(tab->wsm()->ws.df.column(QStringLiteral("v")).cell_text(2), QStringLiteral("9.0"), velmora_test::wait_ms());
    const Step &s = tab->wsm()->ws.step_list.last();
    QCOMPARE(s.step_type, StepType::HANDLE_MISSING);
    QCOMPARE(s.step_params.value(StepParam::HANDLE_MISSING_TECHNIQUE).toString(), QStringLiteral("polynomial"));
    QVERIFY(s.run_on_node);
}

// Runs the same group-by twice on the same rows, first with equal sample sizes (1000 and 1000),
// then with a larger one on the worker (1000 against 10000). Only the second may carry
// run_on_node.
void TstSheetPaneCommandsWorker::group_by_on_larger_worker_sample()
{
    ModalBoxDriver boxes;
    auto answer = [](QDialog *d) {
        // The cast is unchecked and relies on the class name given with the queued answer.
        auto *g = static_cast<GroupByDialog *>(d);
        g->ui.groupBy1ComboBox->setCurrentText(QStringLiteral("region"));
        g->ui.summary1ComboBox->setCurrentText(QStringLiteral("units"));
    };
    auto tab = open_on_worker("region,units\nNorth,3\nSouth,5\nNorth,4\n");
    QVERIFY(tab);
    // Equal sizes: an ordinary step, no message.
    velmoracore::SamplingSettings settings;
    settings.sample_size_app = 1000;
    settings.sample_size_node = 1000;
    tab->wsm()->sampling_settings = settings;
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::GroupByDialog"), answer));
    tab->on_group_by();
    QVERIFY(fx.win->statusbar->currentMessage() !=
            QStringLiteral("Waiting for group by result from Cloud Worker since it has more rows.."));
    QVERIFY(settle(tab));
    QVERIFY(!tab->wsm()->ws.step_list.last().run_on_node);
    // Takes the first group-by off again, so that the second one starts from the loaded rows and
    // not from an already grouped result.
    tab->on_undo();
    QVERIFY(settle(tab));
    // More rows on the worker: the step runs there only, and says so.
    settings.sample_size_node = 10000;
    tab->wsm()->sampling_settings = settings;
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::GroupByDialog"), answer));
    tab->on_group_by();
    QCOMPARE(fx.win->statusbar->currentMessage(),
             QStringLiteral("Waiting for group by result from Cloud Worker since it has more rows.."));
    QVERIFY(settle(tab));
    // North and South are the two distinct regions, so three rows become two.
    QTRY_COMPARE_WITH_TIMEOUT(tab->wsm()->ws.df.num_rows(), 2, velmora_test::wait_ms());
    QVERIFY(tab->wsm()->ws.step_list.last().run_on_node);
    QCOMPARE(tab->wsm()->ws.step_list.last().step_type, StepType::GROUP_BY);
}

void TstSheetPaneCommandsWorker::reload_ends_its_busy_line()
{
    auto tab = open_on_worker("region,units\nNorth,3\nSouth,5\n");
    QVERIFY(tab);
    // Set up before the reload so that the busy line is already being watched when it appears.
    HeldStatusLine held(fx.win->statusbar, WSTab::RELOAD_BUSY_LINE);
    tab->_on_cloud_reload();
    QCOMPARE(fx.win->statusbar->currentMessage(), WSTab::RELOAD_BUSY_LINE);
    QVERIFY(!tab->ready());
    QVERIFY(settle(tab));
    QCOMPARE(held.times_shown, 1);
    QVERIFY(fx.win->statusbar->currentMessage() != WSTab::RELOAD_BUSY_LINE);
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 2);
}

// Sorted by score, then by category, on the worker: the worker's rows, fetched back, are the
// replay of the one sort left in the list (the b rows in file order), as here.
void TstSheetPaneCommandsWorker::a_second_sort_on_the_worker_gives_the_rows_its_steps_replay()
{
    auto tab = open_on_worker("id,category,score\n1,b,3\n2,a,2\n3,b,1\n4,a,4\n5,b,0\n");
    QVERIFY(tab);
    const auto ids = [&]() { return column_texts(tab->wsm()->ws.df, QStringLiteral("id")); };
    // Clears the other columns as well; otherwise score would still be selected when category is
    // sorted.
    const auto select_only = [&](const QString &name) {
        for (auto &stat : tab->wsm()->ws.col_view_stat_list) {
            stat.is_selected = stat.col_name == name;
            stat.select_order = stat.is_selected ? 1 : 0;
        }
    };
    select_only(QStringLiteral("score"));
    tab->_on_sort_asc();
    QVERIFY(settle(tab));
    select_only(QStringLiteral("category"));
    tab->_on_sort_asc();
    QVERIFY(settle(tab));
    // The score sort gives 5, 3, 2, 1, 4. A stable category sort on top of that would give 2, 4,
    // 5, 3, 1, whereas sorting the file order by category alone gives 2, 4, 1, 3, 5.
    QCOMPARE(ids(), (QStringList{"2", "4", "1", "3", "5"}));
    // Fetches the rows from the worker again; the same order must come back as was shown before.
    tab->_on_cloud_reload();
    QVERIFY(settle(tab));
    QCOMPARE(ids(), (QStringList{"2", "4", "1", "3", "5"}));
    int sorts = 0;
    for (const auto &step : tab->wsm()->ws.step_list)
        sorts += step.step_type == StepType::SORT;
    // The second sort took the place of the first in the list, which is why a replay knows nothing
    // of the score order.
    QCOMPARE(sorts, 1);
}

QTEST_MAIN(TstSheetPaneCommandsWorker)
#include "tst_sheet_pane_commands_worker.moc"
