// velmora-commands-bench: what the worksheet's analysis commands compute, beside pandas, on
// the data velmora-bench generates.
//
//   velmora-commands-bench [--rows N]... [--dir DIR] [--no-pandas]
//   (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench)
//
// Timed (best of five): the quick pivot (a 1,000-value key as rows, mean of a decimal), the
// time sample (daily sum of a decimal over the converted date-times), and the distinct-value
// count that the categorical and one-hot questions take on the UI thread (the 50-value text
// column and the all-distinct integer column). Preparing the key and the date-times is not timed.

#include "bench/bench_data.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

using namespace velmoracore;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the worksheet's analysis commands beside pandas"),
                     {});
    const BenchArgs args = parse_bench_args(app.arguments());
    std::printf("| rows | operation | velmora | result | pandas |\n|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        WorksheetManager wsm;
        DataFrame df = read_csv(csv);
        df = steps::formula(df, QStringLiteral("key1000"), QStringLiteral("col[customer_id] % 1000"));
        df = steps::change_column_type(df, QStringLiteral("ordered_at"), QStringLiteral("Date Time"));
        wsm.ws.df = df;
        const QJsonObject theirs = args.pandas
                                       ? run_pandas_script(QStringLiteral(VELMORA_COMMANDS_BENCH_PANDAS_SCRIPT), {csv})
                                       : QJsonObject();
        struct Case {
            const char *key;
            const char *label;
            std::function<qint64()> run;
        };
        const Case cases[] = {
            {"pivot", "quick pivot: mean of unit_price by a 1,000-value key",
             [&] {
                 return steps::quick_pivot(df, QStringLiteral("unit_price"), {QStringLiteral("key1000")}, std::nullopt,
                                           QStringLiteral("Average"))
                     .df.num_rows();
             }},
            {"time_sample", "time sample: daily sum of amount",
             [&] {
                 return steps::time_sample(df, QStringLiteral("ordered_at"), QStringLiteral("amount"),
                                           QStringLiteral("sum"), QStringLiteral("D"))
                     .num_rows();
             }},
            {"count_category", "get_unique_values_count: category (50 texts)",
             [&] { return qint64(wsm.get_unique_values_count(QStringLiteral("category"))); }},
            {"count_order_id", "get_unique_values_count: order_id (all distinct)",
             [&] { return qint64(wsm.get_unique_values_count(QStringLiteral("order_id"))); }},
        };
        for (const Case &c : cases) {
            qint64 result = 0;
            const double t = best_of(5, [&] { result = c.run(); });
            const double pd = theirs.value(QLatin1String(c.key)).toDouble(-1);
            std::printf("| %lld | %s | %s | %lld | %s |\n", (long long)rows, c.label, qPrintable(fmt_seconds(t)),
                        (long long)result, qPrintable(fmt_seconds(pd)));
            std::fflush(stdout);
        }
    }
    return 0;
}
