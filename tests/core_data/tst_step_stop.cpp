// A stop that comes while a step runs (a sort, a group by, a join, a filter, a formula, a type
// change, a fill...) ends it within its passes: the worksheet keeps its data and steps from
// before the step, and the stop is not asked again and again. A stop that ends a step holding a
// large hash table is answered before the table is freed.

#include "core/data/col_stats.h"
#include "core/data/large_buffers.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"
#include "support/test_waits.h"

#include <QScopeGuard>
#include <QtTest>

#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace velmoracore;

namespace {

constexpr std::int64_t kRows = 300000;

// A few hundred thousand rows with every key kind the steps treat apart: decimals with gaps,
// wide and narrow integers, texts of many and of few values, and two values of 150,000 rows each;
// and dates written as texts, integers with gaps, narrow integers and dates as categories with gaps.
DataFrame fixture()
{
    std::vector<double> f(kRows);
    std::vector<std::int64_t> wide(kRows), narrow(kRows), when(kRows), half(kRows);
    Buffer<std::int64_t> counted(static_cast<std::size_t>(kRows));
    Buffer<std::uint8_t> counted_valid(static_cast<std::size_t>(kRows));
    Buffer<std::int32_t> small(static_cast<std::size_t>(kRows)), day_code(static_cast<std::size_t>(kRows));
    std::vector<std::string> text(kRows), few(kRows), day(kRows);
    std::uint64_t x = 88172645463325252ull;
    for (std::int64_t r = 0; r < kRows; ++r) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        f[std::size_t(r)] = r % 97 == 0 ? std::nan("") : double(x % 1000003) / 7.0;
        wide[std::size_t(r)] = std::int64_t(x >> 3) - (std::int64_t(1) << 59);
        narrow[std::size_t(r)] = std::int64_t(x % 1000);
        text[std::size_t(r)] = "name-" + std::to_string(x % 250000);
        few[std::size_t(r)] = "city-" + std::to_string(x % 40);
        day[std::size_t(r)] = "2024-" + std::to_string(1 + r % 12) + "-" + std::to_string(1 + x % 28) + " 10:30";
        when[std::size_t(r)] = (1700000000 + r * 60 + std::int64_t(x % 60)) * 1000000000LL;
        half[std::size_t(r)] = r % 2;
        counted[std::size_t(r)] = std::int64_t(x % 5000);
        counted_valid[std::size_t(r)] = r % 13 != 5;
        small[std::size_t(r)] = std::int32_t(x % 70000) - 35000;
        day_code[std::size_t(r)] = r % 11 == 3 ? -1 : std::int32_t(r % 12 * 28 + std::int64_t(x % 28));
    }
    std::vector<std::string> days;
    for (int m = 1; m <= 12; ++m)
        for (int d = 1; d <= 28; ++d)
            days.push_back("2024-" + std::to_string(m) + "-" + std::to_string(d) + " 10:30");
    return DataFrame::from_columns(
        {"f", "wide", "narrow", "text", "few", "when", "half", "day", "counted", "small", "day_cat"},
        {Column::from_double(std::move(f)), Column::from_int64(std::move(wide)), Column::from_int64(std::move(narrow)),
         Column::from_strings(text), Column::from_strings(few), Column::from_datetime(std::move(when)),
         Column::from_int64(std::move(half)), Column::from_strings(day),
         Column::from_values<std::int64_t>(DType::INT64, std::move(counted), std::move(counted_valid)),
         Column::from_values<std::int32_t>(DType::INT32, std::move(small)),
         Column::from_category(std::move(day_code), Column::from_strings(days))});
}

Step sort_step(const QStringList &cols, const QVariantList &asc)
{
    return Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, cols}, {StepParam::ASCENDING_LIST, asc}});
}

Step group_step(const QStringList &keys, const StepTableEntries &aggs)
{
    return Step(StepType::GROUP_BY, StepParams{{StepParam::COLUMN_LIST, keys}, {StepParam::GROUP_BY_AGG_DICT, make_step_table(aggs)}});
}

Step filter_step(const QString &expression)
{
    return Step(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, expression}});
}

Step formula_step(const QString &expression)
{
    return Step(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, "new"}, {StepParam::FORMULA_EXPRESSION, expression}});
}

Step type_step(const QString &column, const QString &type)
{
    return Step(StepType::CHANGE_COLUMN_TYPE, StepParams{{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_TYPE, type}});
}

Step missing_step(const QString &technique, const QVariant &custom = {}, const QString &column = "f")
{
    StepParams p{{StepParam::HANDLE_MISSING_TECHNIQUE, technique}, {StepParam::COLUMN_LIST, QStringList{column}}};
    if (custom.isValid())
        p.insert(StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom);
    return Step(StepType::HANDLE_MISSING, p);
}

Step join_step(const QString &key, const QString &how)
{
    return Step(StepType::JOIN, StepParams{{StepParam::LEFT_KEY_COLUMN_NAME, key},
                                           {StepParam::RIGHT_KEY_COLUMN_NAME, key},
                                           {StepParam::JOIN_TECHNIQUE, how},
                                           {StepParam::JOIN_SUMMARY_COLUMN, false}});
}

// A stop request that counts its calls and turns true at call `at` (never when 0).
struct CountingStop {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    int at = 0;
    StopToken token() const
    {
        return [calls = calls, at = at] { return ++*calls >= at && at > 0; };
    }
};

std::unique_ptr<WorksheetManager> manager(const DataFrame &df, const StepList &before)
{
    auto wsm = std::make_unique<WorksheetManager>();
    wsm->ws.df = df;
    wsm->ws.step_list = before;
    return wsm;
}

// A request true only for a thread beside the step (neither the caller nor a pool thread):
// such a thread watches a parallel sort that reports no rows. It counts the times it said so.
StopToken watcher_stop(std::atomic<int> &watcher_calls)
{
    const std::thread::id caller = std::this_thread::get_id();
    return [&watcher_calls, caller] {
        const bool watcher = std::this_thread::get_id() != caller
                             && tbb::this_task_arena::current_thread_index() == tbb::task_arena::not_initialized;
        return watcher && ++watcher_calls > 0;
    };
}

bool was_stopped(const OPResult &r)
{
    return !r.success && r.msg.value_or(QString()).contains("was stopped");
}

QStringList type_names(const DataFrame &df)
{
    QStringList out;
    for (int i = 0; i < df.num_cols(); ++i)
        out << QString::number(int(df.column(i).dtype()));
    return out;
}

// Stopped at its middle look and at its second: the step ends stopped, the frame is as it was,
// the request is not asked again once true, and nothing the step made waits in the keep.
// (Looks from parallel passes can be fewer under load, so no stop is set near the last one.)
void stops_at_its_middle_and_second_look(const Step &step, StepContext &ctx, const DataFrame &from, int asked)
{
    for (const int at : {asked / 2 + 1, 2}) {
        CountingStop stop;
        stop.at = at;
        ctx.stop_token = stop.token();
        DataFrame df = from;
        const OPResult r = run_step(df, step, ctx);
        QVERIFY2(was_stopped(r), qPrintable(r.msg.value_or(QString())));
        QVERIFY(df.equals(from));
        QCOMPARE(stop.calls->load(), at);
        QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
    }
}

} // namespace

class TestStepStop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_df = fixture(); }
    void stop_within_a_step_keeps_the_worksheet();
    void stop_within_a_step_keeps_the_worksheet_data();
    void join_stops_within_its_passes();
    void join_stops_within_its_passes_data();
    void comparison_sorts_look_while_they_sort();
    void long_group_sorts_look_while_they_sort();
    void long_group_sorts_look_while_they_sort_data();
    void join_looks_while_dictionaries_merge();
    void stopped_tables_are_freed_after_the_answer();
    void stopped_tables_are_freed_after_the_answer_data();
    void every_pass_looks();
    void every_pass_looks_data();

private:
    DataFrame m_df;
};

// Each key kind takes its own road through the sort and the grouping.
const std::vector<std::pair<const char *, Step>> &cases()
{
    static const std::vector<std::pair<const char *, Step>> all{
        {"sort decimal", sort_step({"f"}, {true})},
        {"sort wide integer descending", sort_step({"wide"}, {false})},
        {"sort text", sort_step({"text"}, {true})},
        {"sort text and integer", sort_step({"few", "narrow"}, {true, false})},
        {"sort decimal and text", sort_step({"f", "text"}, {false, true})},
        {"group by small integer: sums", group_step({"narrow"}, {{"f", QVariantList{"sum", "mean", "count"}}})},
        {"group by text: min, first, count",
         group_step({"few"}, {{"text", QVariantList{"min", "first", "count"}}, {"wide", QVariantList{"sum"}}})},
        {"group by two keys: std", group_step({"few", "narrow"}, {{"f", QVariantList{"std", "max"}}})},
        {"group by text: median, nunique", group_step({"few"}, {{"f", QVariantList{"median"}}, {"text", QVariantList{"nunique"}}})},
        {"group by many distinct texts: sum", group_step({"text"}, {{"f", QVariantList{"sum"}}})},
        {"group by few texts and distinct integers: count", group_step({"few", "wide"}, {{"f", QVariantList{"count"}}})},
        {"group by two values: nunique of large groups", group_step({"half"}, {{"wide", QVariantList{"nunique"}}})},
        {"time sample by the hour: sum",
         Step(StepType::TIME_SAMPLE, StepParams{{StepParam::TIME_SAMPLE_DATE_COL, "when"},
                                                {StepParam::TIME_SAMPLE_SUMMARY_COL, "f"},
                                                {StepParam::TIME_SAMPLE_AGG_METHOD, "sum"},
                                                {StepParam::TIME_SAMPLE_FREQUENCY, "H"}})},
        // One-pass steps: each pass over the rows looks, whichever road the step takes.
        {"filter of simple tests", filter_step("col[f] > 50000 and col[few] != 'city-3'")},
        {"filter through the evaluator", filter_step("col[narrow] % 7 == 1 or LEN(col[text]) > 10")},
        {"formula of numbers", formula_step("col[f] * 2 + col[narrow]")},
        {"formula of texts row by row", formula_step("UPPER(col[text])")},
        {"formula with an aggregate", formula_step("col[f] - AVG(col[f])")},
        {"decimals to text", type_step("f", "Text")},
        {"integers to decimals", type_step("wide", "Decimal")},
        {"integers to true/false", type_step("half", "Boolean")},
        {"texts to dates", type_step("day", "Date Time")},
        {"fill with the average", missing_step("average")},
        {"fill with the least", missing_step("minimum")},
        {"fill with a value", missing_step("custom", "0")},
        {"delete rows with gaps", missing_step("delete")},
        {"categorical map of many texts",
         Step(StepType::CATEGORICAL_MAP, StepParams{{StepParam::COLUMN_NAME, "text"}, {StepParam::COLUMN_SUFFIX, "_code"}})},
        {"one-hot of 40 texts", Step(StepType::ONE_HOT, StepParams{{StepParam::COLUMN_NAME, "few"}})},
        {"split texts", Step(StepType::SPLIT_COLUMN, StepParams{{StepParam::COLUMN_NAME, "text"}, {StepParam::SPLIT_USING, "-"}})},
        {"change values",
         Step(StepType::UPDATE_VALUES, StepParams{{StepParam::COLUMN_NAME, "narrow"}, {StepParam::OLD_VALUE, 5}, {StepParam::NEW_VALUE, 6}})},
    };
    return all;
}

// One row per named step, by its place in the list.
static void add_step_rows(const std::vector<std::pair<const char *, Step>> &steps)
{
    QTest::addColumn<int>("which");
    for (std::size_t i = 0; i < steps.size(); ++i)
        QTest::newRow(steps[i].first) << int(i);
}

void TestStepStop::stop_within_a_step_keeps_the_worksheet_data()
{
    add_step_rows(cases());
}

void TestStepStop::stop_within_a_step_keeps_the_worksheet()
{
    QFETCH(int, which);
    const Step step = cases()[std::size_t(which)].second;
    const Step earlier = sort_step({"narrow"}, {true});
    const StepList before{earlier};

    // Without a stop, and with one that never comes: the same frame.
    auto plain = manager(m_df, before);
    const QList<OPResult> plain_r = plain->run_step_list({step});
    QVERIFY2(plain_r.value(0).success, qPrintable(plain_r.value(0).msg.value_or(QString())));
    CountingStop never;
    auto watched = manager(m_df, before);
    const QList<OPResult> watched_r = watched->run_step_list({step}, false, never.token());
    QVERIFY2(watched_r.value(0).success, qPrintable(watched_r.value(0).msg.value_or(QString())));
    QVERIFY(watched->ws.df.equals(plain->ws.df));
    QCOMPARE(watched->ws.step_list.size(), 2);
    // The run asks once before the step and once after it; the rest is the step's own looks.
    const int asked = never.calls->load();
    QVERIFY2(asked >= 5, qPrintable(QString::number(asked)));

    // Stopped at its middle look, and again at its second: nothing of it is kept.
    for (const int at : {asked / 2 + 1, 3}) {
        CountingStop stop;
        stop.at = at;
        auto wsm = manager(m_df, before);
        const QList<OPResult> r = wsm->run_step_list({step}, false, stop.token());
        QCOMPARE(r.size(), 1);
        QVERIFY2(was_stopped(r[0]), qPrintable(r[0].msg.value_or(QString())));
        QVERIFY(wsm->ws.df.equals(m_df));
        QCOMPARE(type_names(wsm->ws.df), type_names(m_df));
        QCOMPARE(wsm->ws.df.columns(), m_df.columns());
        QCOMPARE(wsm->ws.step_list.size(), 1);
        QCOMPARE(wsm->ws.step_list[0].step_type, earlier.step_type);
        // Once true the request is not asked again by the step; the run asks it once more.
        QCOMPARE(stop.calls->load(), at + 1);
        // What the step had made went back: nothing of it waits in the keep.
        QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
    }
}

void TestStepStop::join_stops_within_its_passes_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("right_key");
    QTest::addColumn<std::int64_t>("right_rows");
    // A small right side of unique keys takes the placed inner join, repeated keys its pairs;
    // a large right side takes the key ids of every technique.
    QTest::newRow("inner, small unique right") << "inner" << "narrow" << std::int64_t(1000);
    QTest::newRow("inner, small right of repeated texts") << "inner" << "few" << std::int64_t(90);
    QTest::newRow("inner, large right") << "inner" << "narrow" << std::int64_t(200000);
    QTest::newRow("left") << "left" << "narrow" << std::int64_t(200000);
    QTest::newRow("right") << "right" << "narrow" << std::int64_t(200000);
    QTest::newRow("outer") << "outer" << "narrow" << std::int64_t(200000);
    // Text keys: the two sides' dictionaries are merged, the larger one read in parallel.
    QTest::newRow("inner, small right of distinct texts") << "inner" << "text" << std::int64_t(1000);
    QTest::newRow("left, large right of distinct texts") << "left" << "text" << std::int64_t(200000);
    QTest::newRow("outer, right of more distinct texts") << "outer" << "text" << std::int64_t(290000);
}

void TestStepStop::join_stops_within_its_passes()
{
    QFETCH(QString, how);
    QFETCH(QString, right_key);
    QFETCH(std::int64_t, right_rows);
    std::vector<std::int64_t> keys(static_cast<std::size_t>(right_rows)), vals(keys.size());
    std::vector<std::string> texts(keys.size()), names(keys.size());
    for (std::int64_t r = 0; r < right_rows; ++r) {
        keys[std::size_t(r)] = r * 7919 % right_rows; // each key once
        vals[std::size_t(r)] = r;
        texts[std::size_t(r)] = "city-" + std::to_string(r % 45);
        names[std::size_t(r)] = "name-" + std::to_string(r * 7919 % right_rows);
    }
    const DataFrame right = DataFrame::from_columns({"narrow", "few", "text", "v"},
                                                    {Column::from_int64(std::move(keys)), Column::from_strings(texts),
                                                     Column::from_strings(names), Column::from_int64(std::move(vals))});
    const Step step(StepType::JOIN, StepParams{{StepParam::LEFT_KEY_COLUMN_NAME, right_key},
                                               {StepParam::RIGHT_KEY_COLUMN_NAME, right_key},
                                               {StepParam::JOIN_TECHNIQUE, how},
                                               {StepParam::JOIN_SUMMARY_COLUMN, false}});
    StepContext ctx;
    ctx.load_join_frame = [&right](const Step &) { return right; };

    DataFrame plain = m_df;
    const OPResult plain_r = run_step(plain, step, ctx);
    QVERIFY2(plain_r.success, qPrintable(plain_r.msg.value_or(QString())));
    CountingStop never;
    ctx.stop_token = never.token();
    DataFrame watched = m_df;
    QVERIFY(run_step(watched, step, ctx).success);
    QVERIFY(watched.equals(plain));
    const int asked = never.calls->load();
    QVERIFY2(asked >= 3, qPrintable(QString::number(asked)));

    stops_at_its_middle_and_second_look(step, ctx, m_df, asked);
}

void TestStepStop::comparison_sorts_look_while_they_sort()
{
    // The parallel comparison sort reports no rows: a thread beside it asks. A request that is
    // true only for that thread (neither this one nor a pool thread) stops the sort, whatever
    // the sort's speed.
    StepContext ctx;
    std::atomic<int> watcher_calls{0};
    ctx.stop_token = watcher_stop(watcher_calls);
    for (const Step &step : {sort_step({"text"}, {true}), sort_step({"f", "text"}, {false, true})}) {
        watcher_calls = 0;
        DataFrame df = m_df;
        const OPResult r = run_step(df, step, ctx);
        QVERIFY2(was_stopped(r), qPrintable(r.msg.value_or(QString())));
        QCOMPARE(watcher_calls.load(), 1);
        QVERIFY(df.equals(m_df));
    }
}

// The texts' order among themselves (250,000 distinct), the groups' order by their keys (300,000
// pairs of a text and an integer), one large group's distinct values, and the least text of each
// group: each a parallel sort that reports no rows.
const std::vector<std::pair<const char *, Step>> &long_sorts()
{
    static const std::vector<std::pair<const char *, Step>> all{
        {"group by many distinct texts", group_step({"text"}, {{"f", QVariantList{"sum"}}})},
        {"groups of few texts and distinct integers in key order", group_step({"few", "wide"}, {{"f", QVariantList{"count"}}})},
        {"distinct count of a group of 150,000 rows", group_step({"half"}, {{"wide", QVariantList{"nunique"}}})},
        {"least of many distinct texts", group_step({"few"}, {{"text", QVariantList{"min"}}})},
    };
    return all;
}

void TestStepStop::long_group_sorts_look_while_they_sort_data()
{
    add_step_rows(long_sorts());
}

void TestStepStop::long_group_sorts_look_while_they_sort()
{
    // As above: a request true only for the thread that watches a sort stops the group by, so
    // the stop came while that sort ran; once true it is not asked again.
    QFETCH(int, which);
    const Step step = long_sorts()[std::size_t(which)].second;
    StepContext ctx;
    std::atomic<int> watcher_calls{0};
    ctx.stop_token = watcher_stop(watcher_calls);
    DataFrame df = m_df;
    const OPResult r = run_step(df, step, ctx);
    QVERIFY2(was_stopped(r), qPrintable(r.msg.value_or(QString())));
    QCOMPARE(watcher_calls.load(), 1);
    QVERIFY(df.equals(m_df));
    QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
}

void TestStepStop::join_looks_while_dictionaries_merge()
{
    // Category keys of 1,000 rows over dictionaries of 400,000 texts each, half of them on both
    // sides: the rows are few, the dictionaries' merge is the work, and it looks at the stop at
    // least once every kPollRows texts of each side.
    constexpr std::int64_t kDict = 400000, kUsed = 1000;
    auto side = [&](std::int64_t first_text, std::int64_t code_from) {
        std::vector<std::string> dict(static_cast<std::size_t>(kDict));
        for (std::int64_t d = 0; d < kDict; ++d)
            dict[std::size_t(d)] = "name-" + std::to_string(first_text + d);
        Buffer<std::int32_t> codes(static_cast<std::size_t>(kUsed));
        std::vector<std::int64_t> v(static_cast<std::size_t>(kUsed));
        for (std::int64_t r = 0; r < kUsed; ++r) {
            codes[std::size_t(r)] = std::int32_t(code_from + (r * 7) % kUsed);
            v[std::size_t(r)] = r;
        }
        return DataFrame::from_columns({"key", "v"}, {Column::from_category(std::move(codes), Column::from_strings(dict)),
                                                      Column::from_int64(std::move(v))});
    };
    // Left rows use texts name-(kDict / 2 + i), which the right side holds at codes i.
    const DataFrame left = side(0, kDict / 2), right = side(kDict / 2, 0);
    const Step step(StepType::JOIN, StepParams{{StepParam::LEFT_KEY_COLUMN_NAME, "key"},
                                               {StepParam::RIGHT_KEY_COLUMN_NAME, "key"},
                                               {StepParam::JOIN_TECHNIQUE, "inner"},
                                               {StepParam::JOIN_SUMMARY_COLUMN, false}});
    StepContext ctx;
    ctx.load_join_frame = [&right](const Step &) { return right; };
    DataFrame plain = left;
    QVERIFY(run_step(plain, step, ctx).success);
    QCOMPARE(plain.num_rows(), kUsed);
    CountingStop never;
    ctx.stop_token = never.token();
    DataFrame watched = left;
    QVERIFY(run_step(watched, step, ctx).success);
    QVERIFY(watched.equals(plain));
    const int asked = never.calls->load();
    QVERIFY2(asked >= int(2 * kDict / StepStop::kPollRows), qPrintable(QString::number(asked)));

    stops_at_its_middle_and_second_look(step, ctx, left, asked);
}

// The freeing thread waits at a gate before each free while a test holds it shut; the gate is
// opened and let go of however the test ends, so that the thread never waits on it for good.
struct FreeGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void hook()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void set(bool o)
    {
        {
            std::lock_guard lock(mutex);
            open = o;
        }
        cv.notify_all();
    }
};

// Hash tables of 300,000 distinct integers, of 250,000 distinct texts, and a join's key ids of
// integers spread too wide for an array.
const std::vector<std::pair<const char *, Step>> &table_steps()
{
    static const std::vector<std::pair<const char *, Step>> all{
        {"group by distinct integers", group_step({"wide"}, {{"f", QVariantList{"sum"}}})},
        {"group by distinct texts", group_step({"text"}, {{"f", QVariantList{"sum"}}})},
        {"left join on distinct integers", join_step("wide", "left")},
        {"outer join on distinct texts", join_step("text", "outer")},
    };
    return all;
}

void TestStepStop::stopped_tables_are_freed_after_the_answer_data()
{
    add_step_rows(table_steps());
}

void TestStepStop::stopped_tables_are_freed_after_the_answer()
{
    QFETCH(int, which);
    const Step step = table_steps()[std::size_t(which)].second;
    // The right side: 200,000 of the left's own keys, in another order.
    const std::int64_t nr = 200000;
    std::vector<std::int64_t> order(static_cast<std::size_t>(nr)), v(order.size());
    for (std::int64_t r = 0; r < nr; ++r) {
        order[std::size_t(r)] = r * 7919 % kRows;
        v[std::size_t(r)] = r;
    }
    const DataFrame keys = m_df.select({"wide", "text"});
    DataFrame right = DataFrame::from_columns({"wide", "text"}, {keys.column(0).take(order), keys.column(1).take(order)});
    right.set_column("v", Column::from_int64(std::move(v)));
    StepContext ctx;
    ctx.load_join_frame = [&right](const Step &) { return right; };

    CountingStop never;
    ctx.stop_token = never.token();
    DataFrame plain = m_df;
    QVERIFY(run_step(plain, step, ctx).success);
    const int asked = never.calls->load();

    // Stopped at each of its looks in turn, with the freeing thread held, up to the first stop
    // that leaves a table: it is answered while the table waits to be freed, and the table is
    // freed after.
    const auto gate = std::make_shared<FreeGate>();
    set_free_aside_hook([gate] { gate->hook(); });
    const auto let_go = qScopeGuard([gate] {
        set_free_aside_hook({});
        gate->set(true);
    });
    int freed_after = 0;
    for (int at = 2; at <= asked && freed_after == 0; ++at) {
        CountingStop stop;
        stop.at = at;
        ctx.stop_token = stop.token();
        DataFrame df = m_df;
        const OPResult r = run_step(df, step, ctx);
        QVERIFY(df.equals(r.success ? plain : m_df));
        if (!r.success) {
            QVERIFY2(was_stopped(r), qPrintable(r.msg.value_or(QString())));
            QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
        }
        if (freeing_aside() == 0)
            continue;
        QVERIFY(was_stopped(r));
        ++freed_after;
        gate->set(true);
        QTRY_COMPARE_WITH_TIMEOUT(freeing_aside(), 0, velmora_test::wait_ms());
        gate->set(false);
    }
    QVERIFY2(freed_after > 0, qPrintable(QStringLiteral("%1 looks").arg(asked)));
}

// Steps with passes over all rows before their last one (an aggregate a formula uses, the average
// a fill puts in, a fit through the known values), on a frame of the columns they read, and the
// passes over its rows each cannot do without.
struct Passes {
    const char *name;
    QStringList columns;
    Step step;
    int passes;
    bool joined = false; // joined on its first column with every other row's key and a number "v"
    // Instead of the step: an engine call that takes the stop itself (the quick pivot, the
    // quick statistics).
    std::function<DataFrame(const DataFrame &, const StepStop &)> call = {};
};

Passes pivot(const char *name, const QStringList &columns, const QString &value, const QString &key,
              std::optional<QString> label, int passes)
{
    return {name, columns, Step(), passes, false, [=](const DataFrame &df, const StepStop &stop) {
                return steps::quick_pivot(df, value, {key}, label, QStringLiteral("Sum"), stop).df;
            }};
}

const std::vector<Passes> &pass_steps()
{
    static const std::vector<Passes> all{
        // Its gaps' count, the mean, the fill's own count of gaps, then the fill.
        {"fill with the average", {"f"}, missing_step("average"), 4},
        // Integers with gaps become decimals: the gaps' counts, that, the mean, the fill.
        {"fill integers with gaps with the average", {"counted"}, missing_step("average", {}, "counted"), 5},
        // The gaps' counts, the known values, the fit through them (its matrix, two sweeps), its
        // values in the gaps.
        {"fill by interpolation", {"f"}, missing_step("polynomial"), 9},
        // The aggregate's values, its own pass (a median's first partition), the row pass, and the
        // result's column.
        {"formula with a median", {"f"}, formula_step("col[f] - MEDIAN(col[f])"), 4},
        {"formula with a percentile", {"f"}, formula_step("col[f] > PERCENTILE(col[f], 0.9)"), 4},
        // The values, their mean, the squares' sum, the row pass.
        {"formula with a deviation", {"f"}, formula_step("col[f] / STD(col[f])"), 4},
        {"formula with a sum of integers", {"narrow"}, formula_step("col[narrow] - SUM(col[narrow])"), 3},
        {"formula with a count", {"f"}, formula_step("col[f] / COUNT(col[f])"), 3},
        {"formula with a running sum", {"f"}, formula_step("CUMSUM(col[f])"), 2},
        // The texts' views, the row results, their kinds, their values, the text's sizes and its copy.
        {"formula of texts row by row", {"text"}, formula_step("UPPER(col[text])"), 6},
        // The texts' views, read as dates, the comparison, the answer, the kept rows' count and
        // their two columns.
        {"filter of dates against texts", {"when", "day"}, filter_step("col[when] > col[day]"), 7},
        // A comparison and its share of the answer for each listed number, the negation, the
        // answer, the kept rows' count and their column.
        {"filter of numbers not in a list", {"narrow"}, filter_step("col[narrow] != [1, 2, 3]"), 10},
        // Narrow integers widened: their one pass.
        {"narrow integers to Integer", {"small"}, type_step("small", "Integer"), 1},
        // Numbers as dates: their one pass.
        {"integers to dates", {"wide"}, type_step("wide", "Date Time"), 1},
        // Categories as their texts, then read as dates.
        {"categories to dates", {"day_cat"}, type_step("day_cat", "Date Time"), 2},
        // The gaps' counts, the categories as their texts, the fill.
        {"fill categories with a value", {"day_cat"}, missing_step("custom", "2024-1-1 10:30", "day_cat"), 4},
        // The keys, their groups, the first values' picks and column, and the integers with
        // empty groups as decimals.
        {"group by distinct integers: first of integers with gaps", {"wide", "counted"},
         group_step({"wide"}, {{"counted", QVariantList{"first"}}}), 11},
        // Both sides' keys, the matches, each column's rows taken and gaps counted, and the
        // integers with gaps as decimals.
        {"left join of integers with gaps", {"wide", "counted"}, join_step("wide", "left"), 19, true},
        // Unique right keys: the left columns are spread to their places from the source side.
        // Both sides' keys, the matches, the test that no right key repeats, the places, the
        // right rows taken, and each left column spread (texts: their sizes, offsets in two
        // rounds, characters; integers with gaps: values and validity, then as decimals).
        {"inner join spreading the left columns", {"wide", "text", "counted"}, join_step("wide", "inner"), 18, true},
        // The right side's smaller dictionary placed among the left's (its places cleared,
        // found, numbered, and the largest code), the keys' ids and rows, and the right-only
        // test of the shared key.
        {"outer join of texts", {"text"}, join_step("text", "outer"), 27, true},
        // The keys, their groups, the groups' keys taken, the sums and, a group each, the means.
        {"group by distinct integers: mean", {"wide", "f"}, group_step({"wide"}, {{"f", QVariantList{"mean"}}}), 13},
        // Periods of a minute, about one a row: the rows' periods, their first rows, the periods'
        // first rows and labels, the sums and the means.
        {"time sample by the minute: mean",
         {"when", "f"},
         Step(StepType::TIME_SAMPLE, StepParams{{StepParam::TIME_SAMPLE_DATE_COL, "when"},
                                                {StepParam::TIME_SAMPLE_SUMMARY_COL, "f"},
                                                {StepParam::TIME_SAMPLE_AGG_METHOD, "mean"},
                                                {StepParam::TIME_SAMPLE_FREQUENCY, "T"}}),
         6},
        // The key's codes, the present values, the order's rows and the rows taken (whether a
        // row is missing, each column's values, whether the order is the rows' own, the row
        // labels).
        {"sort by integers", {"narrow", "f"}, sort_step({"narrow"}, {true}), 9},
        // Integers with gaps: the hits, the values and the validity.
        {"change values of integers with gaps", {"counted"},
         Step(StepType::UPDATE_VALUES, StepParams{{StepParam::COLUMN_NAME, "counted"}, {StepParam::OLD_VALUE, 5}, {StepParam::NEW_VALUE, 6}}),
         3},
        // The row keys' and the labels' groups, the cells, their sums, the row keys taken, the
        // cells spread over the label columns with their gaps counted, and the rows kept.
        pivot("pivot across labels", {"wide", "half", "f"}, "f", "wide", QStringLiteral("half"), 22),
        pivot("pivot without labels", {"wide", "f"}, "f", "wide", std::nullopt, 12),
        // The texts' groups, their first texts taken and the medians.
        {"pivot of texts without labels: median", {"text", "f"}, Step(), 3, false,
         [](const DataFrame &df, const StepStop &stop) {
             return steps::quick_pivot(df, "f", {"text"}, std::nullopt, QStringLiteral("Median"), stop).df;
         }},
        // Per column: its present values, the least and greatest, the sum and the deviations'
        // sum, the quantiles' bucket count and pick, and the histogram.
        {"quick statistics of numbers", {"f", "wide"}, Step(), 14, false,
         [](const DataFrame &df, const StepStop &stop) { return describe(df, stop); }},
        // Each text counted.
        {"quick statistics of texts", {"text"}, Step(), 1, false,
         [](const DataFrame &df, const StepStop &stop) { return describe(df, stop); }},
    };
    return all;
}

void TestStepStop::every_pass_looks_data()
{
    QTest::addColumn<int>("which");
    for (std::size_t i = 0; i < pass_steps().size(); ++i)
        QTest::newRow(pass_steps()[i].name) << int(i);
}

void TestStepStop::every_pass_looks()
{
    // Each pass over the rows looks at the stop once every kPollRows rows: a step of p passes
    // over n rows asks at least p times the whole kPollRows in n. On one thread, where every
    // block's rows reach the count (threads that ask at once can answer for each other's rows).
    QFETCH(int, which);
    const Passes &c = pass_steps()[std::size_t(which)];
    const DataFrame from = m_df.select(c.columns);
    tbb::task_arena one_thread(1);
    one_thread.execute([&] {
        StepContext ctx;
        DataFrame right;
        if (c.joined) {
            std::vector<std::int64_t> every_other(static_cast<std::size_t>(kRows / 2)), v(every_other.size());
            for (std::size_t r = 0; r < every_other.size(); ++r) {
                every_other[r] = std::int64_t(r) * 2;
                v[r] = std::int64_t(r);
            }
            right = DataFrame::from_columns({c.columns[0]}, {from.column(0).take(every_other)});
            right.set_column("v", Column::from_int64(std::move(v)));
            ctx.load_join_frame = [&right](const Step &) { return right; };
        }
        const int least = int(c.passes * (kRows / StepStop::kPollRows));
        if (c.call) {
            const DataFrame plain = c.call(from, StepStop());
            CountingStop never;
            QVERIFY(c.call(from, StepStop(never.token())).equals(plain));
            const int asked = never.calls->load();
            QVERIFY2(asked >= least, qPrintable(QStringLiteral("%1 looks, at least %2 expected").arg(asked).arg(least)));
            for (const int at : {asked / 2 + 1, 2}) {
                CountingStop stop;
                stop.at = at;
                QVERIFY_THROWS_EXCEPTION(StepStopped, c.call(from, StepStop(stop.token())));
                QCOMPARE(stop.calls->load(), at);
                QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
            }
            return;
        }
        DataFrame plain = from;
        const OPResult plain_r = run_step(plain, c.step, ctx);
        QVERIFY2(plain_r.success, qPrintable(plain_r.msg.value_or(QString())));
        CountingStop never;
        ctx.stop_token = never.token();
        DataFrame watched = from;
        QVERIFY(run_step(watched, c.step, ctx).success);
        QVERIFY(watched.equals(plain));
        const int asked = never.calls->load();
        QVERIFY2(asked >= least, qPrintable(QStringLiteral("%1 looks, at least %2 expected").arg(asked).arg(least)));

        stops_at_its_middle_and_second_look(c.step, ctx, from, asked);
    });
}

QTEST_GUILESS_MAIN(TestStepStop)
#include "tst_step_stop.moc"
