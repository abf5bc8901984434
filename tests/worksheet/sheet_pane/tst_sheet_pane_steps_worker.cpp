// The step runner's road to the real local Cloud Worker: an ordinary step runs here and is
// handed to the worker, and the rows fetched back show the worker's run.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/job_base/vmr_thread.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane_jobs/step_on_node_thread.h"

#include <QDir>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

class TstSheetPaneStepsWorker : public QObject {
    Q_OBJECT
    SheetFixture fx;
    velmoratest::WorkerFixture worker;

    std::shared_ptr<WSTab> open_on_worker()
    {
        const QString path = QDir(worker.home()).filePath(QStringLiteral("sales.csv"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write("region,units\nNorth,3\nSouth,5\nEast,4\n");
        f.close();
        auto tab = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
            std::make_shared<velmoracore::NodeFileConnConf>(path), QStringLiteral("remote"), worker.node()));
        if (!tab || !tab->open())
            return nullptr;
        fx.tm->add_tab(tab);
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, 30000))
            return nullptr;
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
    }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void ordinary_step_runs_in_both_places();
    void lock_time_out_shows_box();
};

void TstSheetPaneStepsWorker::ordinary_step_runs_in_both_places()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    tab->_run_step(Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{QStringLiteral("units")}},
                                         {StepParam::ASCENDING_LIST, QVariantList{false}}}));
    QVERIFY(tab->current_step_node_thread);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running && !tab->current_step_node_thread, 30000);
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));

    // Start over with the unsorted rows here, then fetch the worker's: they come back sorted.
    tab->wsm()->ws.df = tab->wsm()->ws.df.head(0);
    tab->set_ready(false);
    tab->_start_get_df_thread(true, QStringLiteral("Completed running task on Cloud Worker"));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), 30000);
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(fx.win->statusbar->currentMessage(), QStringLiteral("Completed running task on Cloud Worker"));
    QCOMPARE(tab->grid_feed->rowCount(), 3);
    QCOMPARE(tab->grid_feed->data(tab->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("South"));
    QCOMPARE(tab->wsm()->ws.activity_log.entries().last().text, QStringLiteral("Finished running step on Cloud Worker"));
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
}

void TstSheetPaneStepsWorker::lock_time_out_shows_box()
{
    ModalBoxDriver boxes;
    auto tab = open_on_worker();
    QVERIFY(tab);
    // The worker task's queue held elsewhere for longer than the hand-over waits.
    auto *task = new StepOnNodeThread(fx.win.get(), tab->wsm_ptr, std::nullopt, QStringLiteral("x"));
    tab->current_step_node_thread = task;
    task->step_lock.lock();
    tab->_run_step(Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{QStringLiteral("units")}},
                                         {StepParam::ASCENDING_LIST, QVariantList{true}}}));
    QCOMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.endsWith(QStringLiteral("Could not hand the steps to the Cloud Worker. Please try again.")));
    QVERIFY(task->step_list.isEmpty());
    QVERIFY(!task->isRunning());
    task->step_lock.unlock();
    QVERIFY(fx.errors.isEmpty()); // caught, not an uncaught error
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, 30000);
    tab->current_step_node_thread = nullptr;
    delete task;
}

QTEST_MAIN(TstSheetPaneStepsWorker)
#include "tst_sheet_pane_steps_worker.moc"
