// What a worksheet's tasks read and what outlives a tab, on the real tab manager and engine:
// the reading tasks work on the frame they started with while the tab closes, its frame is
// replaced or custom code runs (run under the address checker too); a replacing tab that the
// code question closes hands the old tab back; a join whose right-hand tab closes meanwhile.
#include "sheet_pane_fixture.h"

#include "core/base/core_def.h"

#include "app/event_hub/signal_registry.h"
#include "core/data/conn_conf.h"
#include "worksheet/prep_prompts/join_dialog.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"
#include "worksheet/sheet_pane_jobs/quick_pivot_thread.h"
#include "worksheet/sheet_pane_jobs/save_ws_thread.h"
#include "worksheet/sheet_pane_layout/ws_colab_widget.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QTextEdit>
#include <QToolButton>
#include <QMutex>

#include <functional>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Column;
using velmoracore::DataFrame;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

Q_DECLARE_METATYPE(std::function<void(velmora::WSTab &)>)

namespace {

// Large enough that a statistics task is still reading when the test acts.
constexpr std::int64_t BIG_ROWS = 3'000'000;

// k: "a".."d" in turn; x: 0..9 in turn; y: the row number.
DataFrame big_frame()
{
    const auto n = static_cast<std::size_t>(BIG_ROWS);
    velmoracore::Buffer<std::int64_t> offsets(n + 1);
    velmoracore::Buffer<char> chars(n);
    std::vector<double> x(n), y(n);
    for (std::int64_t i = 0; i < BIG_ROWS; ++i) {
        offsets[std::size_t(i)] = i;
        chars[std::size_t(i)] = char('a' + i % 4);
        x[std::size_t(i)] = double(i % 10);
        y[std::size_t(i)] = double(i);
    }
    offsets[std::size_t(BIG_ROWS)] = BIG_ROWS;
    return DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("x"), QStringLiteral("y")},
                                   {Column::from_text_buffers(std::move(offsets), std::move(chars)),
                                    Column::from_double(std::move(x)), Column::from_double(std::move(y))});
}

// What a task produced, taken on its own thread as it ends (the task may be gone by the time
// the test looks).
struct Outcome {
    QMutex lock;
    bool done = false;
    std::optional<DataFrame> frame;
    std::optional<velmoracore::ColStats> stats;
    bool stopped = false; // ended on its stop, keeping nothing
};

void take(VMRThread *t, Outcome &out)
{
    QMutexLocker l(&out.lock);
    if (out.done)
        return;
    out.done = true;
    if (auto *c = dynamic_cast<CancellableTask *>(t))
        out.stopped = c->stopped;
    if (auto *q = qobject_cast<QuickStatThread *>(t))
        out.frame = q->quick_stat_df;
    else if (auto *p = qobject_cast<QuickPivotThread *>(t))
        out.frame = p->quick_pivot_df;
    else if (auto *c = qobject_cast<ColStatsThread *>(t))
        out.stats = c->col_stats;
}

bool is_done(Outcome &out)
{
    QMutexLocker l(&out.lock);
    return out.done;
}

template <class T>
QList<T *> tasks_of(QObject *owner)
{
    return owner->findChildren<T *>();
}

} // namespace

class TstSheetPaneLifetime : public QObject {
    Q_OBJECT
    SheetFixture fx;

    std::shared_ptr<WSTab> open_big()
    {
        runtime_snapshot_glbl().signals->on_display_in_memory_conn(std::make_shared<DataFrame>(big_frame()),
                                                                   QStringLiteral("big"));
        auto tab = fx.last_ws_tab();
        if (!tab || !QTest::qWaitFor([&]() { return !tab->_loading && tab->ready(); }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void reading_task_keeps_its_frame_data();
    void reading_task_keeps_its_frame();
    void replacement_refused_by_code_question_frees_old_tab();
    void join_with_closed_right_tab();
    void comments_during_a_save_stay_out_of_its_file();
};

void TstSheetPaneLifetime::reading_task_keeps_its_frame_data()
{
    QTest::addColumn<QString>("task");
    QTest::addColumn<QString>("action");
    for (const char *task : {"quick stats", "quick pivot", "column statistics"})
        for (const char *action : {"close", "replace", "custom code"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(task), QLatin1String(action))))
                << QString::fromLatin1(task) << QString::fromLatin1(action);
}

void TstSheetPaneLifetime::reading_task_keeps_its_frame()
{
    QFETCH(QString, task);
    QFETCH(QString, action);
    ModalBoxDriver boxes;
    auto tab = open_big();
    QVERIFY(tab);
    QObject *owner = tab->main_frame();

    // Start the task through its command and find it among the main window's tasks.
    VMRThread *started = nullptr;
    if (task == QLatin1String("quick stats")) {
        const auto before = tasks_of<QuickStatThread>(owner);
        tab->on_quick_stats();
        for (auto *t : tasks_of<QuickStatThread>(owner))
            if (!before.contains(t))
                started = t;
    } else if (task == QLatin1String("quick pivot")) {
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::QuickPivotDialog"), [](QDialog *d) {
            auto *q = static_cast<QuickPivotDialog *>(d);
            q->ui.summaryColumnComboBox->setCurrentIndex(q->ui.summaryColumnComboBox->findText(QStringLiteral("x")));
            q->ui.groupByL1ComboBox->setCurrentIndex(q->ui.groupByL1ComboBox->findText(QStringLiteral("k")));
            q->ui.summaryMethodComboBox->setCurrentIndex(q->ui.summaryMethodComboBox->findText(QStringLiteral("Sum")));
        }));
        const auto before = tasks_of<QuickPivotThread>(owner);
        tab->on_quick_pivot();
        for (auto *t : tasks_of<QuickPivotThread>(owner))
            if (!before.contains(t))
                started = t;
    } else {
        const auto before = tasks_of<ColStatsThread>(owner);
        tab->_start_col_stats_thread(QStringLiteral("y"));
        for (auto *t : tasks_of<ColStatsThread>(owner))
            if (!before.contains(t))
                started = t;
    }
    QVERIFY(started);
    Outcome outcome;
    connect(started, &QThread::finished, started, [started, &outcome]() { take(started, outcome); },
            Qt::DirectConnection);
    if (started->isFinished())
        take(started, outcome);

    // While it runs: the tab goes, its frame is replaced, or custom code replaces it.
    if (action == QLatin1String("close")) {
        fx.tm->on_close_tab(tab.get(), -1, -1, false);
        QCOMPARE(tab->state(), TabState::DELETED);
    } else if (action == QLatin1String("replace")) {
        tab->wsm()->update_df(DataFrame::from_columns({QStringLiteral("z")}, {Column::from_double({1.0})}));
        tab->_update_tab();
    } else {
        tab->apply_custom_code(QStringLiteral("SELECT k FROM t LIMIT 2"), true, QStringLiteral("t"));
        QVERIFY(QTest::qWaitFor([&]() { return !tab->_step_run_running; }, velmora_test::wait_ms()));
        QCOMPARE(tab->wsm()->ws.df.num_rows(), 2);
    }
    QVERIFY(QTest::qWaitFor([&]() { return is_done(outcome); }, velmora_test::wait_ms()));

    // The result is of the frame the task started with; a close stops the statistics and the
    // pivot, unless they ended first.
    QMutexLocker l(&outcome.lock);
    if (action == QLatin1String("close") && task != QLatin1String("column statistics") && !outcome.frame) {
        QVERIFY(outcome.stopped);
    } else if (task == QLatin1String("quick stats")) {
        QVERIFY(outcome.frame);
        QCOMPARE(outcome.frame->columns(), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        QCOMPARE(outcome.frame->cell(0, 1).to_variant().toDouble(), double(BIG_ROWS)); // count
        QCOMPARE(outcome.frame->cell(7, 1).to_variant().toDouble(), double(BIG_ROWS - 1)); // max
    } else if (task == QLatin1String("quick pivot")) {
        QVERIFY(outcome.frame);
        QCOMPARE(outcome.frame->num_rows(), 4);
        double total = 0;
        for (std::int64_t r = 0; r < outcome.frame->num_rows(); ++r)
            total += outcome.frame->cell(r, outcome.frame->num_cols() - 1).to_variant().toDouble();
        QCOMPARE(total, 4.5 * double(BIG_ROWS));
    } else {
        QVERIFY(outcome.stats);
        QCOMPARE(outcome.stats->stats.value(QStringLiteral("count")).toLongLong(), BIG_ROWS);
        QCOMPARE(outcome.stats->stats.value(QStringLiteral("max")).toDouble(), double(BIG_ROWS - 1));
    }
    l.unlock();
    // Let the completions run (a stats or pivot tab may open) before the next case.
    QTest::qWait(100);
}

void TstSheetPaneLifetime::replacement_refused_by_code_question_frees_old_tab()
{
    // A worksheet file whose step runs Python code.
    auto old_tab = fx.open_ready(fx.csv());
    QVERIFY(old_tab);
    QVERIFY(QTest::qWaitFor([&]() { return old_tab->ready(); }, velmora_test::wait_ms()));
    auto source = std::make_unique<velmoracore::WorksheetManager>();
    source->load(std::make_shared<velmoracore::LocalFileConnConf>(fx.csv(QStringLiteral("coded.csv"))));
    source->ws.step_list.append(Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, velmoracore::encode_code_block(
                                                                                     QStringLiteral("def f(df):\n    return df\n"))},
                                                          {StepParam::CODE_BLOCK_IS_ENCODED, true}}));
    const QString file = fx.dir.filePath(QStringLiteral("coded") + velmoracore::CoreDef::APP_FILE_TYPE);
    source->save_ws_to_local_path(file, false);

    // The old tab is replaced by that file; the new tab's code question gets No.
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    const qsizetype tabs = fx.tm->tab_list.size();
    old_tab->_start_reconfigure_worksheet_thread(std::make_shared<velmoracore::LocalFileConnConf>(file), std::nullopt);
    QVERIFY(old_tab->_reconfigure_pending);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
    QVERIFY2(boxes.last().text.contains(QStringLiteral("Python code")), qPrintable(boxes.last().text));
    // The old tab takes commands again, and the refused tab is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!old_tab->_reconfigure_pending, velmora_test::wait_ms());
    QVERIFY(old_tab->_ws_ready_check());
    QTRY_VERIFY_WITH_TIMEOUT(fx.last_ws_tab() == old_tab, velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 1);
    QVERIFY(fx.tm->tab_list.size() <= tabs + 1);

    // A replacing tab closed before its load has ended frees the old tab too.
    old_tab->_reconfigure_pending = true;
    auto replacing = std::dynamic_pointer_cast<WSTab>(fx.tm->create_sheet_pane(
        std::make_shared<velmoracore::LocalFileConnConf>(fx.csv(QStringLiteral("other.csv"))), QStringLiteral("Sheet")));
    QVERIFY(replacing);
    QVERIFY(replacing->open(OpenDict{{QStringLiteral("replacing_current_tab_id"), old_tab->tab_id},
                                     {QStringLiteral("replicate"), false}}));
    fx.tm->add_tab(replacing);
    fx.tm->on_close_tab(replacing.get(), -1, -1, false);
    QTRY_VERIFY_WITH_TIMEOUT(!old_tab->_reconfigure_pending, velmora_test::wait_ms());
    QVERIFY(old_tab->_ws_ready_check());
    QVERIFY(fx.errors.isEmpty());
}

void TstSheetPaneLifetime::join_with_closed_right_tab()
{
    ModalBoxDriver boxes;
    auto left = fx.open_ready(fx.csv(QStringLiteral("left.csv")));
    auto right = fx.open_ready(fx.csv(QStringLiteral("right.csv")));
    QVERIFY(left && right);
    QVERIFY(QTest::qWaitFor([&]() { return left->ready() && right->ready(); }, velmora_test::wait_ms()));
    const QString right_name = right->tab_name();
    // While the dialog is open the right-hand tab is closed (and let go of by the test).
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::JoinDialog"), [this, &right, right_name](QDialog *d) {
        auto *j = static_cast<JoinDialog *>(d);
        j->ui.right_ws_combo->setCurrentIndex(j->ui.right_ws_combo->findData(right_name));
        j->ui.left_col_combo->setCurrentIndex(1);
        j->ui.right_col_combo->setCurrentIndex(1);
        fx.tm->on_close_tab(right.get(), -1, -1, false);
        right.reset();
        QTest::qWait(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The dialog still reads the closed tab's worksheet.
        j->ui.right_ws_combo->setCurrentIndex(0);
        j->ui.right_ws_combo->setCurrentIndex(j->ui.right_ws_combo->findData(right_name));
    }));
    // Should the join ask again, the dialog is cancelled (and the check below tells).
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::JoinDialog")));
    const auto steps = left->wsm()->ws.step_list.size();
    left->on_join();
    QTRY_COMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, QStringLiteral("The other worksheet was closed."));
    QCOMPARE(boxes.pending_dialog_actions(), 1);
    QVERIFY(QTest::qWaitFor([&]() { return left->ready() && !left->_step_run_running; }, velmora_test::wait_ms()));
    QCOMPARE(left->wsm()->ws.step_list.size(), steps);
}

void TstSheetPaneLifetime::comments_during_a_save_stay_out_of_its_file()
{
    ModalBoxDriver boxes;
    auto tab = open_big();
    QVERIFY(tab);
    fx.tm->_display_tab(tab.get());
    tab->_start_activity_task(ColabTask::VIEW_COMMENTS);
    WSColabWidget *pane = tab->ui->colab_widget;
    QVERIFY(pane);
    auto comment = [&](const QString &text) {
        pane->ui.msg_text_edit->set_value(text);
        pane->ui.add_msg_tool_button->click();
    };
    comment(QStringLiteral("before the save"));
    const velmoracore::ActivityLog at_start = tab->wsm()->ws.activity_log;
    QCOMPARE(at_start.entries().size(), 1);

    // A save of the top rows but one (the task takes them first), with the comment box in use
    // while it works.
    const QString path = fx.dir.filePath(QStringLiteral("big") + velmoracore::CoreDef::APP_FILE_TYPE);
    auto target = std::make_shared<velmoracore::LocalFileConnConf>(path);
    target->sampling_method = QStringLiteral("TOP");
    target->sample_size = BIG_ROWS - 1;
    tab->save_conn_conf = target;
    const auto before = tasks_of<SaveWSThread>(tab->main_frame());
    tab->save(SaveMode::SAVE);
    SaveWSThread *save = nullptr;
    for (auto *t : tasks_of<SaveWSThread>(tab->main_frame()))
        if (!before.contains(t))
            save = t;
    QVERIFY(save);
    int added = 0;
    QDeadlineTimer deadline(velmora_test::wait_ms());
    while (!tab->ready() && !deadline.hasExpired()) {
        comment(QStringLiteral("during the save %1").arg(++added));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    QVERIFY(tab->ready());
    QVERIFY(added > 0);
    QVERIFY(QFile::exists(path));
    QCOMPARE(tab->wsm()->ws.activity_log.entries().size(), 1 + added);

    // The file holds the log as it stood when the save started; the comments since are still
    // unsaved work, in the new location's auto-save.
    auto saved = velmoracore::WorksheetManager::open_ws_file(path);
    QCOMPARE(saved->ws.activity_log.to_list(), at_start.to_list());
    QCOMPARE(saved->ws.df.num_rows(), BIG_ROWS - 1);
    QVERIFY(tab->has_changes());
    QCOMPARE(velmoracore::WorksheetManager::open_ws_file(tab->_get_autosave_path())->ws.activity_log.entries().size(),
             1 + added);
}

QTEST_MAIN(TstSheetPaneLifetime)
#include "tst_sheet_pane_lifetime.moc"
