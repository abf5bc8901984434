// velmora-dialogs-bench: the value picker's provider call beside pandas' unique on the data
// velmora-bench generates.
//
//   velmora-dialogs-bench [--rows N]... [--dir DIR] [--no-pandas]
//   (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench)
//
// The picker asks for MAX_UNIQUE_VALUES_TO_GET + 1 values of one column on the UI thread:
// timed on the 50-value text column, the all-distinct integer column and the date-time column
// (converted to date-times first, not timed). Best of five.

#include "bench/bench_data.h"
#include "core/data/col_stats.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

using namespace velmoracore;

namespace {
constexpr int MAX_UNIQUE_VALUES_TO_GET = 1000; // AppDef's value; appdefs is not linked here
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the value picker's provider call beside pandas' unique"),
                     {});
    const BenchArgs args = parse_bench_args(app.arguments());
    std::printf("| rows | column | velmora get_unique_values | values kept | pandas unique |\n|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        const DataFrame df = read_csv(csv);
        struct Case {
            const char *key;
            const char *label;
            Column column;
        };
        const Case cases[] = {
            {"category", "category (50 texts)", df.column(QStringLiteral("category"))},
            {"order_id", "order_id (all distinct integers)", df.column(QStringLiteral("order_id"))},
            {"ordered_at", "ordered_at (date-times)",
             df.column(QStringLiteral("ordered_at")).dtype() == DType::DATETIME
                 ? df.column(QStringLiteral("ordered_at"))
                 : df.column(QStringLiteral("ordered_at")).cast(DType::DATETIME)},
        };
        const QJsonObject theirs = args.pandas
                                       ? run_pandas_script(QStringLiteral(VELMORA_DIALOGS_BENCH_PANDAS_SCRIPT), {csv})
                                       : QJsonObject();
        for (const Case &c : cases) {
            qsizetype kept = 0;
            const double t = best_of(5, [&] { kept = unique_values(c.column, MAX_UNIQUE_VALUES_TO_GET + 1).size(); });
            const double pd = theirs.value(QLatin1String(c.key)).toDouble(-1);
            std::printf("| %lld | %s | %s | %lld | %s |\n", (long long)rows, c.label, qPrintable(fmt_seconds(t)),
                        (long long)kept, qPrintable(fmt_seconds(pd)));
            std::fflush(stdout);
        }
    }
    return 0;
}
