/*
 * Runs the sheet pane's background tasks for real, against small files written to a temporary
 * directory, and checks what they leave behind. A typical test loads a worksheet with local_wsm,
 * builds a task around the shared WorksheetManager and passes it to run_task, which returns once
 * the completion handler has been called. That return tells only that the task ended, so success
 * or refusal is then read from op_result and the payload fields of the task. Tasks that load or
 * transform data do so in the manager the test also holds, which is how their effect is seen.
 * Expected failures are compared by their text, so a change of wording in a task shows up here.
 */
#include "jobs_fixture.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/xlsx.h"
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"
#include "worksheet/sheet_pane_jobs/export_code_thread.h"
#include "worksheet/sheet_pane_jobs/export_data_thread.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "worksheet/sheet_pane_jobs/future_action.h"
#include "worksheet/sheet_pane_jobs/loader_thread.h"
#include "worksheet/sheet_pane_jobs/quick_pivot_thread.h"
#include "worksheet/sheet_pane_jobs/step_thread.h"
#include "worksheet/sheet_pane_jobs/xl_export_thread.h"
#include "worksheet/sheet_pane_jobs/get_experiment_services_thread.h"
#include "support/scripted_http_server.h"
#include "support/test_waits.h"

#include <QFileInfo>
#include <QMutex>
#include <QObject>
#include <QtTest>

using namespace velmora;
using namespace velmoracore;
using jobstest::run_task;

namespace {

// Seven data rows that several tests count on. North has one price per year, South two in 2019
// (average 6, sum 12), one row has a price but no region, and East has a region but no price. A
// changed row shifts the expected pivots, the sort result and the row counts of 7.
const QByteArray SALES = "region,year,price\n"
                         "North,2019,10\n"
                         "North,2020,20\n"
                         "South,2019,5\n"
                         "South,2019,7\n"
                         ",2020,3\n"
                         "East,2019,\n"
                         "West,2020,4\n";

// Reads a cell by column name as text, with a missing value shown as "NA" so that it can be told
// from an empty string. The column has to exist: indexOf gives -1 for an unknown name, and that
// would go on as the column index.
QString cell(const DataFrame &df, std::int64_t row, const QString &col)
{
    return df.cell_text(row, int(df.columns().indexOf(col)), QStringLiteral("NA"));
}

// Sorts ascending by a single column. The two lists go together, one flag for one column, so a
// version for more columns has to lengthen both.
Step sort_step(const QString &column)
{
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{column}}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it supplies the rows for the slot of the same name, which then runs once for each
// row.
class TstSheetPaneJobs : public QObject {
    Q_OBJECT
    QObject owner;
    // Shared by the tests of this object, so a file name used twice is the same file. local_wsm
    // writes data.csv anew on each call with the default name; tests that check whether an output
    // exists need a name of their own.
    QTemporaryDir dir;

private Q_SLOTS:
    void local_load_and_damaged_file();
    void local_404_takes_no_retry();
    void loader_needs_a_source();
    void step_thread_list_is_its_own();
    void step_thread_raising_run();
    void step_thread_stops_when_asked();
    void col_stats_and_failure_log();
    void quick_stat_leaves_frame();
    void pivot_methods_data();
    void pivot_methods();
    void pivot_without_labels();
    void pivot_sum_past_its_type_is_told();
    void pivot_with_labels();
    void a_pivot_told_to_stop_keeps_nothing();
    void pivot_summary_levels();
    void local_export_by_ending_data();
    void local_export_by_ending();
    void local_export_tells_what_the_file_cannot_hold();
    void apply_steps_to_local_output_refused();
    void future_action_type_data();
    void future_action_type();
    void xl_export_for_editing();
    void code_export_without_requests();
    void experiment_services();
};

// Covers the three ends of a load: data placed in the manager the caller passed in, a file the
// reader refuses, and a result that is thrown away.
void TstSheetPaneJobs::local_load_and_damaged_file()
{
    auto wsm = std::make_shared<WorksheetManager>();
    const QString path = jobstest::write_file(dir.filePath(QStringLiteral("load.csv")), SALES);
    LoaderThread load(&owner, wsm, std::make_shared<LocalFileConnConf>(path), nullptr, std::nullopt,
                      QStringLiteral("Load complete"), QStringLiteral("Load failed"));
    QVERIFY(run_task(load));
    QVERIFY(load.success());
    QCOMPARE(wsm->ws.df.num_rows(), 7);
    // The task hands back the very manager it was given, not a copy, since shared pointers compare
    // by address.
    QCOMPARE(load.loaded_wsm, wsm);

    // Files the reader refuses: the task fails with the task's text and the reader's message.
    const QList<std::pair<QString, QByteArray>> damaged{{QStringLiteral("bad.xlsx"), "not a workbook"},
                                                        {QStringLiteral("bad.csv"), "a,b\n1,2\n3,4,5\n"}};
    // The csv is damaged by its last row, which has three fields under a header of two. The xlsx
    // is plain text under a workbook's ending.
    for (const auto &[name, bytes] : damaged) {
        const QString bad = jobstest::write_file(dir.filePath(name), bytes);
        auto other = std::make_shared<WorksheetManager>();
        LoaderThread failing(&owner, other, std::make_shared<LocalFileConnConf>(bad), nullptr, std::nullopt,
                             QStringLiteral("Load complete"), QStringLiteral("Load failed"));
        // A failed load still calls the completion handler, so run_task returns true here as well
        // and the failure shows only in success().
        QVERIFY(run_task(failing));
        QVERIFY(!failing.success());
        QString expected;
        // The expected message comes from calling the reader directly on the same file, so the
        // test follows the reader's wording instead of repeating it.
        try {
            read_data_file(bad, {});
        } catch (const VMRError &e) {
            expected = e.message();
        }
        // Needed before the next check: every string contains the empty string, so if the reader
        // had not thrown, the search below would pass without proving anything.
        QVERIFY2(!expected.isEmpty(), qPrintable(name));
        // The message may arrive in either field, in the details or among the collected messages;
        // the test accepts both.
        QVERIFY2(failing.op_result.details.value_or(QString()).contains(expected) ||
                     failing.op_result.msgs.join(QLatin1Char(' ')).contains(expected),
                 qPrintable(failing.op_result.details.value_or(QString())));
    }

    // Dropped without a handler: the loaded data goes.
    load.purge_payload();
    // The rows vanish from the test's own pointer too, because purge_payload empties the shared
    // manager and does not merely let go of it.
    QCOMPARE(wsm->ws.df.num_rows(), 0);
}

void TstSheetPaneJobs::local_404_takes_no_retry()
{
    // A worksheet without a Cloud Worker whose failure details hold "404" (here in the file's
    // name): the failure stands, with no flush and no second load.
    QStringList warnings;
    // The task runs on its own thread and may log from there, so the list is guarded both in the
    // sink and where it is read at the end.
    QMutex m;
    const int sink = log_manager_glbl().add_sink([&](const LogRecord &r) {
        QMutexLocker lock(&m);
        // Only lines holding "404" count. The file name carries that text, so a warning that
        // quotes the failure would be caught here.
        if (r.text.contains(QStringLiteral("404")))
            warnings << r.text;
    });
    auto wsm = std::make_shared<WorksheetManager>();
    const QString missing = dir.filePath(QStringLiteral("gone_404.csv"));
    LoaderThread load(&owner, wsm, std::make_shared<LocalFileConnConf>(missing));
    QVERIFY(run_task(load));
    // The sink refers to local variables of this function. It is taken out before the checks
    // below, because a failing QVERIFY returns at once.
    log_manager_glbl().remove_sink(sink);
    QVERIFY(!load.success());
    // Makes sure the premise holds: unless the failure text really contains "404", the empty
    // warning list below would say nothing about retries.
    QVERIFY(load.op_result.details.value_or(QString()).contains(QStringLiteral("404")) ||
            load.op_result.msgs.join(QLatin1Char(' ')).contains(QStringLiteral("404")));
    QMutexLocker lock(&m);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
}

void TstSheetPaneJobs::loader_needs_a_source()
{
    auto wsm = std::make_shared<WorksheetManager>();
    // The refusal comes from the constructor, so no thread is ever started for a loader without a
    // connection.
    QVERIFY_THROWS_EXCEPTION(AssertionError, LoaderThread(&owner, wsm, nullptr));
}

void TstSheetPaneJobs::step_thread_list_is_its_own()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    StepList mine{sort_step(QStringLiteral("price"))};
    StepThread task(&owner, wsm, mine, false, true, QStringLiteral("Done"));
    // Appended after the task was built. If the task looked at the caller's list, it would find
    // two steps, and the second would name a column that does not exist.
    mine.append(sort_step(QStringLiteral("no_such_column")));
    QVERIFY(run_task(task));
    QVERIFY(task.success());
    // One result for the one step given at construction shows that the task kept its own list.
    QCOMPARE(task.op_result_list.size(), 1);
    // The smallest price in the data is 3, on the row without a region, so that row has to come
    // first after an ascending sort.
    QVERIFY(task.op_result_list.first().success);
    // The sort ran on the shared manager; nulls go last.
    QCOMPARE(cell(wsm->ws.df, 0, QStringLiteral("price")).toDouble(), 3.0);

    // An empty list goes to the engine like any other.
    StepThread empty(&owner, wsm, StepList{});
    // No steps means success with no results, so callers must not take the first result without
    // checking that there is one.
    QVERIFY(run_task(empty));
    QVERIFY(empty.success());
    QVERIFY(empty.op_result_list.isEmpty());
}

void TstSheetPaneJobs::step_thread_raising_run()
{
    // The null manager makes the run itself fail. The error has to come back as a failed step
    // result and not escape from the thread, and it carries a fixed heading, a blank line and then
    // the cause.
    StepThread task(&owner, std::shared_ptr<WorksheetManager>(), StepList{sort_step(QStringLiteral("price"))});
    QVERIFY(run_task(task));
    QCOMPARE(task.op_result_list.size(), 1);
    QVERIFY2(task.op_result_list.first().msg.value_or(QString()).startsWith(QStringLiteral("Could not run step\n\n")),
             qPrintable(task.op_result_list.first().msg.value_or(QString())));
    QVERIFY(!task.op_result_list.first().success);
    QVERIFY(task.op_result_list.first().msg.value_or(QString()).contains(QStringLiteral("no worksheet")));
    QVERIFY(!task.success());
}

// A step task told to stop (its tab closed) interrupts the code it runs and starts no further
// step; the worksheet keeps what it had.
void TstSheetPaneJobs::step_thread_stops_when_asked()
{
    // The frame and the step list are copied before the run, to be compared once the task has been
    // stopped.
    auto wsm = jobstest::local_wsm(dir, SALES);
    const DataFrame before = wsm->ws.df;
    const StepList steps_before = wsm->ws.step_list;
    // Two minutes of Python, unless it is stopped.
    const Step slow(StepType::RUN_CODE,
                    {{StepParam::CODE_BLOCK, encode_code_block(QStringLiteral("import time\ndef f(df):\n    for _ in range(1200):\n        time.sleep(0.1)\n    return df\n"))},
                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    // The slow step comes first, so that the stop request arrives while it is running and the sort
    // is still waiting. 1200 rounds of 0.1 seconds make up the two minutes.
    StepThread task(&owner, wsm, StepList{slow, sort_step(QStringLiteral("price"))});
    ThreadManager mgr;
    // The handler does nothing because the test waits with join instead of going through run_task,
    // which would leave no chance to interrupt the task midway.
    mgr.start_thread(&task, [](VMRThread *) {}, false);
    QTRY_VERIFY(task.isRunning());
    // isRunning() only says that the thread has started. The half second gives the step time to
    // get into its Python loop, so that running code is interrupted and not a task that has yet to
    // begin.
    QTest::qWait(500);
    task.requestInterruption();
    // Coming back within the deadline is the proof that the sleeping code was really broken off.
    QVERIFY(task.join(QDeadlineTimer(velmora_test::wait_ms())));
    // There is a result for each step even after a stop: the interrupted one fails, and the one
    // never started says by name that it was not run.
    QCOMPARE(task.op_result_list.size(), 2);
    QVERIFY(!task.op_result_list[0].success);
    QCOMPARE(task.op_result_list[1].msg.value_or(QString()),
             sort_step(QStringLiteral("price")).get_friendly_name() + QStringLiteral(" was not run: the run was stopped"));
    // The interrupted step must leave no trace, neither in the data nor in the recorded steps.
    QVERIFY(wsm->ws.df.equals(before));
    QCOMPARE(wsm->ws.step_list, steps_before);
}

void TstSheetPaneJobs::col_stats_and_failure_log()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    ColStatsThread ok(&owner, wsm, QStringLiteral("price"));
    QVERIFY(run_task(ok));
    QVERIFY(ok.success());
    QVERIFY(ok.col_stats.has_value());
    QCOMPARE(ok.col_name, QStringLiteral("price"));

    QStringList lines;
    // Counts a log line only if it also carries details. A line with the same text but no details
    // would not be counted in either round.
    const int sink = log_manager_glbl().add_sink([&lines](const LogRecord &r) {
        if (r.text.contains(QStringLiteral("Could not create col stats")) && r.details && !r.details->isEmpty())
            lines << r.text;
    });
    // The same failure is run with debugging off and on; the outcome for the caller has to be
    // equal, and only the logging differs.
    for (const bool debug : {false, true}) {
        CoreDef::DEBUG = debug;
        lines.clear();
        ColStatsThread bad(&owner, wsm, QStringLiteral("missing"));
        QVERIFY(run_task(bad));
        // A column that cannot be analysed is not a failed task. Callers have to look at
        // col_stats, which stays empty, and not at success() alone.
        QVERIFY(bad.success());
        QVERIFY(!bad.col_stats.has_value());
        QCOMPARE(bad.col_name, QStringLiteral("missing"));
        QCOMPARE(lines.size(), debug ? 1 : 0);
    }
    // The flag is static and outlives this test, so it is switched off again for the tests that
    // follow.
    CoreDef::DEBUG = false;
    log_manager_glbl().remove_sink(sink);
}

void TstSheetPaneJobs::quick_stat_leaves_frame()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    const QStringList before = wsm->ws.df.columns();
    QuickStatThread task(&owner, wsm, QStringLiteral("Quick stat generated"), QStringLiteral("Could not generate quick stat"));
    QVERIFY(run_task(task));
    QVERIFY(task.success());
    QVERIFY(task.quick_stat_df.has_value());
    QCOMPARE(task.quick_stat_df->num_rows(), 8); // count, mean, std, min, 25%, 50%, 75%, max
    // The statistics go to quick_stat_df only; the worksheet keeps its columns and its seven rows.
    QCOMPARE(wsm->ws.df.columns(), before);
    QCOMPARE(wsm->ws.df.num_rows(), 7);
}

void TstSheetPaneJobs::pivot_methods_data()
{
    // Rows with a number name methods the task accepts, and rows with an empty string name ones it
    // refuses. The first three show that case does not matter for Average and that "average of
    // all" means the same.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("north"); // the aggregate of North's 10 and 20; empty: refused
    QTest::newRow("Average") << "Average" << "15";
    QTest::newRow("AVERAGE") << "AVERAGE" << "15";
    QTest::newRow("average of all") << "average of all" << "15";
    QTest::newRow("Sum") << "Sum" << "30";
    QTest::newRow("Median") << "Median" << "15";
    QTest::newRow("Minimum") << "Minimum" << "10";
    QTest::newRow("Maximum") << "Maximum" << "20";
    // Sample statistics, dividing by n - 1: for 10 and 20 the mean is 15, the squared deviations
    // add up to 25 + 25 = 50, and 50 / 1 gives the variance 50 and its root 7.0710678. Dividing by
    // n would give 25 and 5.
    QTest::newRow("Std. Dev.") << "Std. Dev." << "7.0710678";
    QTest::newRow("Variance") << "Variance" << "50";
    QTest::newRow("Product") << "Product" << "200";
    // Common synonyms are refused, not mapped: "Mean" and "Avg" do not stand in for "Average".
    QTest::newRow("Mean") << "Mean" << "";
    QTest::newRow("Avg") << "Avg" << "";
    QTest::newRow("Count") << "Count" << "";
    QTest::newRow("Standard deviation") << "Standard deviation" << "";
    QTest::newRow("empty") << "" << "";
}

void TstSheetPaneJobs::pivot_methods()
{
    QFETCH(QString, method);
    QFETCH(QString, north);
    auto wsm = jobstest::local_wsm(dir, SALES);
    QuickPivotThread task(&owner, wsm, QStringLiteral("price"), {QStringLiteral("region")}, std::nullopt, method,
                          QStringLiteral("Quick pivot generated"), QStringLiteral("Could not generate quick pivot"));
    QVERIFY(run_task(task));
    if (north.isEmpty()) {
        QVERIFY(!task.success());
        // The message repeats the method exactly as given, so for the empty method it ends right
        // after the colon and space.
        QVERIFY2(task.op_result.msg.value_or(QString()).contains(
                     QStringLiteral("Unknown Aggregation function for quick pivot: ") + method),
                 qPrintable(task.op_result.details.value_or(QString())));
        // A refused method leaves both results unset, and code that uses them has to check
        // success() first.
        QVERIFY(!task.quick_pivot_df && !task.quick_pivot_summary);
        return;
    }
    QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
    const DataFrame &df = *task.quick_pivot_df;
    // The value column is named after the method as the caller typed it, not after a normalised
    // form: "AVERAGE" gives "AVERAGE of price".
    QCOMPARE(df.columns(), (QStringList{QStringLiteral("region"), method + QStringLiteral(" of price")}));
    // North is looked up by key because its position depends on the method: Sum keeps East ahead
    // of it, while Average drops East. -1 stands for not found.
    const qsizetype north_row = [&] {
        for (std::int64_t r = 0; r < df.num_rows(); ++r)
            if (cell(df, r, QStringLiteral("region")) == QLatin1String("North"))
                return r;
        return std::int64_t(-1);
    }();
    QVERIFY(north_row >= 0);
    // The value is compared as a number with a small tolerance, since the text may show more
    // digits than the expected 7.0710678.
    QVERIFY(qAbs(cell(df, north_row, df.columns().at(1)).toDouble() - north.toDouble()) < 1e-6);
}

void TstSheetPaneJobs::pivot_without_labels()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    QuickPivotThread task(&owner, wsm, QStringLiteral("price"), {QStringLiteral("region")}, std::nullopt,
                          QStringLiteral("Sum"));
    QVERIFY(run_task(task));
    QVERIFY(task.success());
    const DataFrame &df = *task.quick_pivot_df;
    QCOMPARE(df.columns(), (QStringList{QStringLiteral("region"), QStringLiteral("Sum of price")}));
    // Sorted keys, the missing key left out.
    QStringList regions;
    for (std::int64_t r = 0; r < df.num_rows(); ++r)
        regions << cell(df, r, QStringLiteral("region"));
    // Sum keeps East although its only price is missing; the Average pivot further down drops it.
    QCOMPARE(regions.first(), QStringLiteral("East"));
    QVERIFY(!regions.contains(QStringLiteral("NA")));
    QCOMPARE(regions.mid(1), (QStringList{QStringLiteral("North"), QStringLiteral("South"), QStringLiteral("West")}));
    // The summary is compared to the last character, including the space before each line break
    // and the one at the end. A missing column label is written as "None".
    QCOMPARE(*task.quick_pivot_summary, QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Sum of price \n"
                                                       "Group by: ['region'] "));
    // Average leaves out the combination with no values at all.
    QuickPivotThread avg(&owner, wsm, QStringLiteral("price"), {QStringLiteral("region")}, std::nullopt,
                         QStringLiteral("Average"));
    QVERIFY(run_task(avg));
    QVERIFY(avg.success());
    regions.clear();
    for (std::int64_t r = 0; r < avg.quick_pivot_df->num_rows(); ++r)
        regions << cell(*avg.quick_pivot_df, r, QStringLiteral("region"));
    QCOMPARE(regions, (QStringList{QStringLiteral("North"), QStringLiteral("South"), QStringLiteral("West")}));
}

// A sum past what its type holds is told with the pivot, as the group by's is, and the pivot
// is still made (with pandas' wrapped sum).
void TstSheetPaneJobs::pivot_sum_past_its_type_is_told()
{
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Adding 2 gives 2^64 +
    // 1, which wraps around to 1. The group with key 2 sums to 5 and stays in range.
    auto wsm = jobstest::local_wsm(dir, "k,big\n1,18446744073709551615\n1,2\n2,5\n");
    QuickPivotThread task(&owner, wsm, QStringLiteral("big"), {QStringLiteral("k")}, std::nullopt, QStringLiteral("Sum"),
                          QStringLiteral("Quick pivot generated"));
    QVERIFY(run_task(task));
    QVERIFY(task.success());
    QCOMPARE(task.op_result.msg.value_or(QString()), QStringLiteral("Quick pivot generated"));
    // The overflow is reported as a warning beside the unchanged success text, so a caller that
    // shows only msg would not tell the user about it.
    QCOMPARE(task.op_result.warnings,
             QStringList{"Column 'big': the sum of a group passes 2^64 and is given wrapped around, as pandas' unsigned sum gives it"});
    QCOMPARE(cell(*task.quick_pivot_df, 0, QStringLiteral("Sum of big")), QStringLiteral("1"));
}

void TstSheetPaneJobs::pivot_with_labels()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    QuickPivotThread task(&owner, wsm, QStringLiteral("price"), {QStringLiteral("region")}, QStringLiteral("year"),
                          QStringLiteral("Average"));
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
    const DataFrame &df = *task.quick_pivot_df;
    // Each value of the label column becomes a column named by its text, so the numeric years 2019
    // and 2020 turn into "2019" and "2020".
    QCOMPARE(df.columns(), (QStringList{QStringLiteral("region"), QStringLiteral("2019"), QStringLiteral("2020")}));
    QStringList rows;
    for (std::int64_t r = 0; r < df.num_rows(); ++r)
        rows << QStringLiteral("%1:%2:%3")
                    .arg(cell(df, r, QStringLiteral("region")), cell(df, r, QStringLiteral("2019")),
                         cell(df, r, QStringLiteral("2020")));
    // Rows from 0, sorted by key; East has no values at all and is left out.
    QCOMPARE(rows.size(), 3);
    // Only the beginning is compared, which leaves open whether a whole number is written as 10 or
    // 10.0.
    QVERIFY2(rows.at(0).startsWith(QStringLiteral("North:10")), qPrintable(rows.join(' ')));
    // South's two prices for 2019 average to (5 + 7) / 2 = 6. It has no row for 2020, so that cell
    // is missing and not zero.
    QVERIFY2(rows.at(1).startsWith(QStringLiteral("South:6")) && rows.at(1).endsWith(QStringLiteral(":NA")),
             qPrintable(rows.join(' ')));
    QVERIFY2(rows.at(2).startsWith(QStringLiteral("West:NA:4")), qPrintable(rows.join(' ')));
    QCOMPARE(*task.quick_pivot_summary, QStringLiteral("Quick pivot summary: \nColumn: year \nCells: Average of price \n"
                                                       "Group by: ['region'] "));
}

void TstSheetPaneJobs::a_pivot_told_to_stop_keeps_nothing()
{
    // As a task is told when its worksheet closes under it (whose end nobody handles: it is
    // run on its own thread here).
    auto wsm = jobstest::local_wsm(dir, SALES);
    QuickPivotThread task(&owner, wsm, QStringLiteral("price"), {QStringLiteral("region")}, QStringLiteral("year"),
                          QStringLiteral("Average"));
    // Requested before the start, so the result does not depend on timing: the request has to be
    // still in force when the run begins.
    task.requestInterruption();
    task.start();
    QVERIFY(task.join(QDeadlineTimer(velmora_test::wait_ms())));
    QVERIFY(!task.success());
    QVERIFY2(task.op_result.msg.value_or(QString()).contains(QStringLiteral("stopped")), qPrintable(task.op_result.msg.value_or(QString())));
    // Neither the frame nor the summary may be set after a stop, so a half-finished pivot cannot
    // be taken for a result.
    QVERIFY(!task.quick_pivot_df && !task.quick_pivot_summary);
}

void TstSheetPaneJobs::pivot_summary_levels()
{
    // summary_text needs no task and no worksheet. Several group columns are written as a Python
    // list, quoted and separated by comma and space.
    QCOMPARE(QuickPivotThread::summary_text(std::nullopt, QStringLiteral("Std. Dev."), QStringLiteral("price"),
                                            {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}),
             QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Std. Dev. of price \nGroup by: ['a', 'b', 'c'] "));
}

void TstSheetPaneJobs::local_export_by_ending_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("written");
    QTest::newRow(".csv") << "out.csv" << true;
    // The ending is matched regardless of case. The name differs from out.csv by more than case,
    // because on a file system that ignores case the two would otherwise be one file in the shared
    // directory.
    QTest::newRow(".CSV") << "OUT2.CSV" << true;
    QTest::newRow(".xlsx") << "out.xlsx" << true;
    QTest::newRow(".json") << "out.json" << true;
    QTest::newRow(".parquet") << "out.parquet" << false;
}

void TstSheetPaneJobs::local_export_by_ending()
{
    QFETCH(QString, name);
    QFETCH(bool, written);
    auto wsm = jobstest::local_wsm(dir, SALES);
    const QString path = dir.filePath(name);
    auto out = std::make_shared<LocalFileConnConf>(path);
    ExportDataThread task(&owner, wsm, out, nullptr, nullptr, std::nullopt, QStringLiteral("Exported"),
                          QStringLiteral("Could not export"));
    QVERIFY(run_task(task));
    QCOMPARE(task.output_conn_conf, ConnConfPtr(out));
    QCOMPARE(task.success(), written);
    // A refused ending must not leave an empty or partial file behind.
    QCOMPARE(QFileInfo::exists(path), written);
    if (written) {
        QCOMPARE(task.op_result.msg, std::optional<QString>(QStringLiteral("Exported")));
        // Reading the file back shows that it holds all seven rows in a form the application's own
        // reader accepts, not just that something was written.
        QCOMPARE(read_data_file(path, {}).num_rows(), 7);
    } else {
        // A refusal: the reason is the message, and no stack trace comes with it.
        QVERIFY(task.op_result.msg.value_or(QString()).startsWith(QStringLiteral("Exporting to file type not implemented: ") + path));
        QVERIFY(task.op_result.user_error);
        QVERIFY(!task.op_result.details);
    }
}

// What the file cannot hold reaches the task's result, beside its own success text.
void TstSheetPaneJobs::local_export_tells_what_the_file_cannot_hold()
{
    // One cell holds an empty text and another an infinite number. The name is given because the
    // text is JSON and the default name ends in .csv.
    auto wsm = jobstest::local_wsm(dir, R"([{"t": "", "n": Infinity}, {"t": "x", "n": 1.5}])", QStringLiteral("edges.json"));
    for (const char *name : {"edges.csv", "edges.xlsx"}) {
        ExportDataThread task(&owner, wsm, std::make_shared<LocalFileConnConf>(dir.filePath(name)), nullptr, nullptr,
                              std::nullopt, QStringLiteral("Exported"), QStringLiteral("Could not export"));
        QVERIFY(run_task(task));
        QVERIFY(task.success());
        QCOMPARE(task.op_result.msg, std::optional<QString>(QStringLiteral("Exported")));
        // The expected list comes from the same functions that describe each format's limits, so
        // the task has to pass their warnings on complete and in order.
        QCOMPARE(task.op_result.warnings, QString::fromLatin1(name).endsWith(".csv") ? velmoracore::csv_export_warnings(wsm->ws.df)
                                                                                       : velmoracore::xlsx_export_warnings(wsm->ws.df));
        // Guards against both lists being empty, which would satisfy the comparison above: the one
        // empty text in column t has to be reported.
        QVERIFY2(task.op_result.warnings.join('\n').contains("Column 't': 1"), qPrintable(task.op_result.warnings.join('\n')));
    }
}

void TstSheetPaneJobs::apply_steps_to_local_output_refused()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    const QString path = dir.filePath(QStringLiteral("applied.csv"));
    // A refusal is told in the text; the unbuilt road, a fault of ours, keeps its report in the details.
    struct Case {
        ConnConfPtr input;
        QString text;
        bool in_details;
    };
    // In the first case the input is not a local file while the output is, and the user is told
    // so. In the second both are local, and the error arrives as a report in the details.
    const QList<Case> cases{{std::make_shared<NodeFileConnConf>(QStringLiteral("x.csv")),
                             QStringLiteral("If output is local file for apply steps, input must be local file too"), false},
                            {std::make_shared<LocalFileConnConf>(dir.filePath(QStringLiteral("data.csv"))),
                             QStringLiteral("NotImplementedError: "), true}};
    for (const Case &c : cases) {
        // An input and a step list are both given, where the plain exports pass nullptr and
        // std::nullopt. The list is empty, and the request is still refused.
        ExportDataThread task(&owner, wsm, std::make_shared<LocalFileConnConf>(path), c.input, nullptr, StepList{});
        QVERIFY(run_task(task));
        QVERIFY(!task.success());
        const QString told = (c.in_details ? task.op_result.details : task.op_result.msg).value_or(QString());
        QVERIFY2(told.contains(c.text), qPrintable(told));
        // For the plain refusal the text must be in the message only; finding it in the details as
        // well would mean it was treated as an internal error.
        QVERIFY(!task.op_result.details.value_or(QString()).contains(c.text) || c.in_details);
        QVERIFY(!QFileInfo::exists(path));
    }
}

void TstSheetPaneJobs::future_action_type_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("equals_model");
    QTest::addColumn<QString>("from_value"); // the member's value, or the error message
    QTest::newRow("exact") << "MODEL_TIME_SERIES" << true << "MODEL_TIME_SERIES";
    QTest::newRow("lower") << "model_time_series" << true << "MODEL_TIME_SERIES";
    QTest::newRow("mixed") << "Model_time_Series" << true << "MODEL_TIME_SERIES";
    QTest::newRow("other member") << "VISUALIZE_PLOT" << false << "VISUALIZE_PLOT";
    QTest::newRow("other lower") << "visualize_plot" << false << "VISUALIZE_PLOT";
    // An unknown text is quoted as given in the error message.
    QTest::newRow("unknown") << "PLOT" << false << "PLOT is not a valid future_action_type";
}

void TstSheetPaneJobs::future_action_type()
{
    QFETCH(QString, text);
    QFETCH(bool, equals_model);
    QFETCH(QString, from_value);
    // Comparing a member with a text ignores case, so text in lower case can be compared without
    // converting it first.
    QCOMPARE(FutureActionType::MODEL_TIME_SERIES == text, equals_model);
    QString got;
    try {
        // from_value also ignores case but gives back the member's own spelling. A value and an
        // error message both end up in got, so one comparison serves the valid and the invalid
        // rows.
        got = FutureActionType::from_value(text).value();
    } catch (const ValueError &e) {
        got = e.message();
    }
    QCOMPARE(got, from_value);
    // Members, none and the text form.
    QVERIFY(FutureActionType::MODEL_TIME_SERIES == FutureActionType::MODEL_TIME_SERIES);
    QVERIFY(!(FutureActionType::MODEL_TIME_SERIES == FutureActionType::VISUALIZE_PLOT));
    // An empty QVariant compares as unequal and raises no error, so a value that was never set can
    // be compared directly.
    QVERIFY(!(FutureActionType::MODEL_TIME_SERIES == QVariant()));
    QCOMPARE(FutureActionType::VISUALIZE_PLOT.to_string(), QStringLiteral("VISUALIZE_PLOT"));
    const FutureAction action(FutureActionType::MODEL_TIME_SERIES);
    QVERIFY(!action.extra_params.has_value());
}

void TstSheetPaneJobs::xl_export_for_editing()
{
    auto wsm = jobstest::local_wsm(dir, SALES);
    const QString path = dir.filePath(QStringLiteral("edit.xlsx"));
    XLExportThread task(&owner, wsm, path);
    // Pins the defaults that apply when the caller passes only a path.
    QCOMPARE(task.sampling_technique, std::optional<QString>(QStringLiteral("all")));
    QCOMPARE(task.sample_size, std::optional<qint64>(50000));
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
    QVERIFY(QFileInfo(path).size() > 0);
    QCOMPARE(task.export_file_path, path);
    // The technique goes on as given: TOP with 2 rows writes a sample of 2.
    const QString top = dir.filePath(QStringLiteral("top.xlsx"));
    XLExportThread sample(&owner, wsm, top, QStringLiteral("TOP"), 2);
    QVERIFY(run_task(sample));
    QVERIFY(sample.success());
    QVERIFY(QFileInfo(top).size() > 0);

    // Read back unchanged through the import task: no changes, no notes.
    XLImportThread back(&owner, wsm, path, QStringLiteral("Imported"));
    // Unset before the run, then set to an empty string when nothing changed. This lets a caller
    // tell "not run yet" from "no changes".
    QVERIFY(!back.dp_content && !back.dp_err_warning);
    QVERIFY(run_task(back));
    QVERIFY2(back.success(), qPrintable(back.op_result.msg.value_or(QString())));
    QCOMPARE(back.dp_content, std::optional<QString>(QString()));
    QCOMPARE(back.dp_err_warning, std::optional<QString>(QString()));
    // A workbook not written for the round trip is refused; the texts still come back.
    const QString plain = dir.filePath(QStringLiteral("plain.xlsx"));
    // Exported directly through the manager and not by XLExportThread; the file itself is written
    // successfully, so the refusal below is about its content.
    QVERIFY(wsm->export_to_xl(plain).success);
    XLImportThread refused(&owner, wsm, plain);
    QVERIFY(run_task(refused));
    QVERIFY(!refused.success());
    // Only the presence of the two texts is checked, not their wording. They are set even when the
    // import fails.
    QVERIFY(refused.dp_content.has_value() && refused.dp_err_warning.has_value());
}

void TstSheetPaneJobs::code_export_without_requests()
{
    // No engine or no worksheet: nothing is sent (these worksheets have no client at all), the
    // summary is the failure, and the multi-worker flag still comes from the worksheets.
    auto on = [](const QString &instance_id) {
        auto node = std::make_shared<CloudNode>();
        node->instance_id = instance_id;
        node->region = std::make_shared<K8sRegion>(QStringLiteral("k8s"));
        return std::make_shared<WorksheetManager>(node);
    };
    struct Case {
        QList<std::shared_ptr<WorksheetManager>> wsms;
        bool multiple;
    };
    // A, B, A spans two instances and sets the flag. A, A is one instance although there are two
    // node objects, so they are compared by identity of the instance and not by address. No
    // worksheets at all gives false.
    const QList<Case> cases{{{on(QStringLiteral("A")), on(QStringLiteral("B")), on(QStringLiteral("A"))}, true},
                            {{on(QStringLiteral("A")), on(QStringLiteral("A"))}, false},
                            {{}, false}};
    for (const Case &c : cases) {
        ExportCodeThread task(&owner, c.wsms, {}, {QStringLiteral("notebook")}, QStringLiteral("exp"));
        QVERIFY(run_task(task));
        QVERIFY(!task.success());
        QCOMPARE(task.op_result.msg, std::optional<QString>(QStringLiteral("Could not export code.")));
        QVERIFY(task.op_result.details.value_or(QString()).isEmpty());
        QVERIFY(task.result_file_list.isEmpty() && !task.has_success);
        // The flag is right even though the export failed, so it does not depend on any code
        // having been generated.
        QCOMPARE(task.generated_code_on_multiple_nodes, c.multiple);
    }
}

void TstSheetPaneJobs::experiment_services()
{
    velmoratest::ScriptedHttpServer console;
    QVERIFY(console.is_listening());
    const QString path = QStringLiteral("/api/v1/experiment_services");
    // Two answers are queued for the same path and are used up in order: the first task gets the
    // list, the second gets the server error. Swapping the tasks or the answers breaks the test.
    console.add_response("GET", path,
                         velmoratest::ScriptedResponse::json(
                             200, QByteArray(R"({"experiment_services":[{"name":"tracking","service_type":"mlflow",)"
                                             R"("url":"http://127.0.0.1:1/mlflow"}]})")));
    console.add_response("GET", path, velmoratest::ScriptedResponse::json(500, QByteArray(R"({"message":"down"})")));
    auto region = std::make_shared<K8sRegion>(QStringLiteral("k8s"));
    // Points the region at the local scripted server; it has to be set before a task is run.
    region->k8s_config.host_url = console.url_text();

    GetExperimentServicesThread ok(&owner, region);
    QVERIFY(!ok.experiment_services.has_value());
    QVERIFY(run_task(ok));
    QVERIFY(ok.success());
    QCOMPARE(ok.experiment_services->size(), 1);
    QCOMPARE(ok.experiment_services->first().name, QStringLiteral("tracking"));
    QCOMPARE(ok.experiment_services->first().service_type, QStringLiteral("mlflow"));

    GetExperimentServicesThread failed(&owner, region);
    QVERIFY(run_task(failed));
    QVERIFY(!failed.success());
    // After a failure the list is set but empty, unlike the unset value before a run. An empty
    // list alone therefore does not mean that there are no services; success() has to be asked
    // too.
    QVERIFY(failed.experiment_services.has_value() && failed.experiment_services->isEmpty());
    // One request for each task: the 500 answer was not followed by a second try.
    QCOMPARE(console.request_count(), 2);
}

// Provides main() with the application object whose event loop run_task waits on. The moc file is
// included below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TstSheetPaneJobs)
#include "tst_sheet_pane_jobs.moc"
