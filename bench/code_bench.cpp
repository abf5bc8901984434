// velmora-code-bench: users' code in the engine beside Debian's pandas and Python's sqlite3.
//
//   velmora-code-bench [--rows N]... [--dir DIR] [--no-pandas] [--no-sqlite] [--only KEY]... [--runs N]
//   (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench; KEY: sql_filter,
//   sql_filter_exact, sql_group, sql_sort, code_add_column, udf_column, udf_row; --runs: the
//   best of N, 3 by default, for profiling one row)
//
// SQL steps (a filter, the group by of velmora-steps-bench, a sort by a text and an integer):
// the planned query, the step engine doing the same work, the same query in SQLite in this
// process, and Python's sqlite3. Python: a custom code step adding one column (round trip
// included) against pandas running the function; a user-defined function column-wise against
// pandas applying it to the series, and row by row against Series.apply.

#include "bench/bench_data.h"
#include "core/data/code/python_runtime.h"
#include "core/data/code/sql_util.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/large_buffers.h"
#include "core/data/steps/step_executor.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <malloc.h>

using namespace velmoracore;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("users' code in the engine beside pandas and Python's sqlite3"),
                     {{QStringLiteral("--no-sqlite"), {}, QStringLiteral("leave out the in-process SQLite runs")},
                      {QStringLiteral("--only"), QStringLiteral("KEY"), QStringLiteral("run only this case; repeatable"),
                       {QStringLiteral("sql_filter"), QStringLiteral("sql_filter_exact"), QStringLiteral("sql_group"), QStringLiteral("sql_sort"),
                        QStringLiteral("code_add_column"), QStringLiteral("udf_column"), QStringLiteral("udf_row")}},
                      {QStringLiteral("--runs"), QStringLiteral("N"), QStringLiteral("runs of each case, the best kept (3)")}});
    QStringList rest, only;
    int runs = 3;
    bool in_process_sqlite = true;
    const QStringList raw = app.arguments();
    for (int i = 0; i < raw.size(); ++i) {
        if (raw[i] == QLatin1String("--only") && i + 1 < raw.size())
            only << raw[++i];
        else if (raw[i] == QLatin1String("--no-sqlite"))
            in_process_sqlite = false; // for profiles: SQLite's minutes would drown the rest
        else if (raw[i] == QLatin1String("--runs") && i + 1 < raw.size())
            runs = std::max(1, raw[++i].toInt());
        else
            rest << raw[i];
    }
    const BenchArgs args = parse_bench_args(rest);
    auto wanted = [&](const char *key) { return only.isEmpty() || only.contains(QLatin1String(key)); };
    const QString cats = QStringLiteral("(category = 'category_01' OR category = 'category_07' OR category = 'category_13' "
                                        "OR category = 'category_29' OR category = 'category_42')");
    const QString filter_sql = QStringLiteral("SELECT * FROM df WHERE unit_price > 500 AND ") + cats;
    // Whole numbers against a decimal and decimals against a whole number no decimal holds,
    // which SQLite compares exactly.
    const QString exact_sql = QStringLiteral("SELECT * FROM df WHERE quantity > 2.5 AND unit_price < 9007199254740993 AND ") + cats;
    const QString group_sql = QStringLiteral("SELECT key1000, SUM(amount), AVG(amount), COUNT(amount), SUM(unit_price), "
                                             "AVG(unit_price), COUNT(unit_price) FROM df GROUP BY key1000");
    const QString sort_sql = QStringLiteral("SELECT * FROM df ORDER BY city, quantity DESC");
    const StepTableEntries aggs = {{QStringLiteral("amount"), QStringList{QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count")}},
                                   {QStringLiteral("unit_price"), QStringList{QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count")}}};
    SqlRunOptions sqlite_only;
    sqlite_only.allow_planner = false;

    std::printf("| rows | operation | velmora | velmora step engine | SQLite in process | pandas / Python sqlite3 |\n|---|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        DataFrame df = read_csv(csv);
        df = steps::formula(df, QStringLiteral("key1000"), QStringLiteral("col[customer_id] % 1000"));
        // Python's sqlite3 cannot load 10M rows through to_sql on this machine's memory: past
        // 2M rows the peer runs pandas only.
        QStringList peer_args{csv};
        if (rows > 2000000)
            peer_args << QStringLiteral("--no-sqlite");
        const QJsonObject peer = args.pandas ? run_pandas_script(QStringLiteral(VELMORA_CODE_BENCH_SCRIPT), peer_args) : QJsonObject();
        std::int64_t sink = 0;
        auto print_row = [&](const char *label, double ours, double step, double sqlite, const char *key) {
            std::printf("| %lld | %s | %s | %s | %s | %s |\n", (long long)rows, label, qPrintable(fmt_seconds(ours)),
                        qPrintable(fmt_seconds(step)), qPrintable(fmt_seconds(sqlite)),
                        qPrintable(fmt_seconds(peer.value(QLatin1String(key)).toDouble(-1))));
            std::fflush(stdout);
        };
        // Each timed part runs only when its row is wanted; nullptr: no figure.
        using Timed = std::function<double()>;
        auto row = [&](const char *label, const Timed &ours, const Timed &step, const Timed &sqlite, const char *key) {
            if (!wanted(key))
                return;
            auto time = [](const Timed &f) { return f ? f() : -1.0; };
            const double a = time(ours), b = time(step), c = in_process_sqlite ? time(sqlite) : -1.0;
            print_row(label, a, b, c, key);
        };
        row("RUN_SQL filter", [&] { return best_of(runs, [&] { sink += SQLUtil::run_sql(df, filter_sql, "df").num_rows(); }); },
            [&] {
                return best_of(runs, [&] {
                    sink += steps::filter(df, QStringLiteral("col[unit_price] > 500 and col[category] == "
                                                             "['category_01', 'category_07', 'category_13', 'category_29', 'category_42']"))
                                .num_rows();
                });
            },
            [&] { return best_of(1, [&] { sink += SQLUtil::run_sql(df, filter_sql, "df", sqlite_only).num_rows(); }); }, "sql_filter");
        row("RUN_SQL filter, integers against a decimal, decimals past 2^53",
            [&] { return best_of(runs, [&] { sink += SQLUtil::run_sql(df, exact_sql, "df").num_rows(); }); }, nullptr,
            [&] { return best_of(1, [&] { sink += SQLUtil::run_sql(df, exact_sql, "df", sqlite_only).num_rows(); }); },
            "sql_filter_exact");
        row("RUN_SQL group by 1,000-value key",
            [&] { return best_of(runs, [&] { sink += SQLUtil::run_sql(df, group_sql, "df").num_rows(); }); },
            [&] { return best_of(runs, [&] { sink += steps::group_by(df, {QStringLiteral("key1000")}, aggs).num_rows(); }); },
            [&] { return best_of(1, [&] { sink += SQLUtil::run_sql(df, group_sql, "df", sqlite_only).num_rows(); }); }, "sql_group");
        row("RUN_SQL sort by a text and an integer",
            [&] { return best_of(runs, [&] { sink += SQLUtil::run_sql(df, sort_sql, "df").num_rows(); }); },
            [&] {
                return best_of(runs, [&] {
                    sink += steps::sort(df, {QStringLiteral("city"), QStringLiteral("quantity")}, {true, false}).num_rows();
                });
            },
            [&] { return best_of(1, [&] { sink += SQLUtil::run_sql(df, sort_sql, "df", sqlite_only).num_rows(); }); }, "sql_sort");

        PythonRuntime &py = PythonRuntime::instance();
        const QString add = QStringLiteral("def add_total(df):\n    df['total'] = df['unit_price'] * df['quantity']\n    return df\n");
        std::int64_t code_peak = -1;
        row("RUN_CODE adding one column (round trip included)",
            [&] {
                // The growth over the memory before the first run (later runs reuse its pages),
                // with the blocks kept for reuse and the allocator's free pages given back first.
                large_buffers_release_kept();
                malloc_trim(0);
                PeakSampler peak(0, 1);
                const double t = best_of(runs, [&] { sink += py.run_df_function(add, df).df.num_cols(); });
                code_peak = peak.finish();
                return t;
            },
            nullptr, nullptr, "code_add_column");
        const DataFrame prices = df.select({QStringLiteral("unit_price")});
        expr::EvalOptions col_opt;
        col_opt.udf_code_list = {QStringLiteral("def udf_double(x):\n    return x * 2\n")};
        row("user-defined function, column-wise",
            [&] {
                return best_of(runs, [&] {
                    sink += expr::evaluate_formula(prices, QStringLiteral("UDF_DOUBLE(col[unit_price])"), col_opt).size();
                });
            },
            nullptr, nullptr, "udf_column");
        expr::EvalOptions row_opt;
        row_opt.udf_code_list = {QStringLiteral("def udf_bucket(x):\n    return 'high' if x > 500 else 'low'\n")};
        row("user-defined function, row by row",
            [&] {
                return best_of(runs, [&] {
                    sink += expr::evaluate_formula(prices, QStringLiteral("UDF_BUCKET(col[unit_price])"), row_opt).size();
                });
            },
            nullptr, nullptr, "udf_row");
        if (code_peak >= 0)
            std::printf("\nRUN_CODE at %lld rows: peak anonymous memory +%.1f MB over the runs; the frame: %.1f MB\n\n",
                        (long long)rows, double(code_peak) / 1048576.0, double(df.memory_usage()) / 1048576.0);
        if (sink == 42)
            std::printf(" ");
    }
    return 0;
}
