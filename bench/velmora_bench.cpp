// velmora-bench: generates its own data, times the engine in-process (load, column
// statistics, write CSV, write Parquet), runs the same operations with pandas on the same
// file and prints both side by side; then times the load of files with wide headers.
//
//   velmora-bench [--rows N]... [--dir DIR] [--no-pandas]
//   (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench)

#include "bench/bench_data.h"
#include "core/base/atomic_file.h"
#include "core/data/col_stats.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/parquet.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace velmoracore;

namespace {


struct Figures {
    double load = -1, stats = -1, write_csv = -1, write_parquet = -1;
    double peak_ratio = -1;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse_bench_args(app.arguments());
    std::printf("| rows | file | operation | velmora | pandas |\n|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        const double mb = double(QFileInfo(csv).size()) / 1e6;
        // Warm the page cache so both engines read from memory.
        {
            QFile f(csv);
            f.open(QIODevice::ReadOnly);
            while (!f.read(1 << 24).isEmpty()) {
            }
        }
        Figures ours;
        DataFrame df;
        {
            PeakSampler sampler;
            const double t0 = now_s();
            df = read_csv(csv);
            ours.load = now_s() - t0;
            const std::int64_t peak = sampler.finish();
            ours.peak_ratio = double(peak) / double(std::max<std::int64_t>(1, df.memory_usage()));
        }
        ours.load = std::min(ours.load, best_of(2, [&] { DataFrame again = read_csv(csv); }));
        ours.stats = best_of(5, [&] { (void)compute_col_stats(df, QStringLiteral("unit_price")); });
        const QString out_csv = QDir(args.dir).filePath(QStringLiteral("out_velmora.csv"));
        const QString out_pq = QDir(args.dir).filePath(QStringLiteral("out_velmora.parquet"));
        ours.write_csv = best_of(2, [&] { write_csv(df, out_csv); });
        try {
            ours.write_parquet = best_of(2, [&] { write_parquet(df, out_pq); });
        } catch (const std::exception &e) {
            std::fprintf(stderr, "parquet: %s\n", e.what());
        }
        QFile::remove(out_csv);
        QFile::remove(out_pq);
        QJsonObject pd;
        if (args.pandas)
            pd = run_pandas_script(QStringLiteral(VELMORA_BENCH_PANDAS_SCRIPT), {csv, args.dir});
        auto pv = [&](const char *k) { return pd.contains(QLatin1String(k)) ? pd.value(QLatin1String(k)).toDouble() : -1.0; };
        const QString file = QStringLiteral("%1 MB").arg(mb, 0, 'f', 0);
        const double gbs = mb / 1000.0 / ours.load;
        std::printf("| %lld | %s | load CSV | %s (%.2f GB/s) | %s |\n", (long long)rows, qPrintable(file), qPrintable(fmt_seconds(ours.load)), gbs,
                    qPrintable(fmt_seconds(pv("load"))));
        std::printf("| %lld | %s | statistics of one column | %s | %s |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(ours.stats)), qPrintable(fmt_seconds(pv("stats"))));
        std::printf("| %lld | %s | write CSV | %s | %s |\n", (long long)rows, qPrintable(file), qPrintable(fmt_seconds(ours.write_csv)),
                    qPrintable(fmt_seconds(pv("write_csv"))));
        std::printf("| %lld | %s | write Parquet | %s | %s |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(ours.write_parquet)), qPrintable(fmt_seconds(pv("write_parquet"))));
        std::printf("| %lld | %s | peak memory of load / loaded columns | %.2fx | |\n", (long long)rows, qPrintable(file),
                    ours.peak_ratio);
        std::fflush(stdout);
    }
    // Wide headers: set-up and label de-duplication per column must stay linear.
    for (const auto &[ncols, repeated] : {std::pair{100000, false}, std::pair{4000, true}}) {
        const QString wide = QDir(args.dir).filePath(QStringLiteral("wide_%1%2.csv").arg(ncols).arg(repeated ? "_repeated" : ""));
        {
            QByteArray head, row;
            for (int i = 0; i < ncols; ++i) {
                head += (repeated ? QByteArray("name") : "column_" + QByteArray::number(i)) + (i + 1 < ncols ? "," : "\n");
                row += QByteArray::number(i) + (i + 1 < ncols ? "," : "\n");
            }
            write_file_atomically(wide, head + row + row);
        }
        const double t = best_of(3, [&] { DataFrame w = read_csv(wide); });
        std::printf("| 2 | %d columns%s | load CSV | %s | |\n", ncols, repeated ? " (one label repeated)" : "", qPrintable(fmt_seconds(t)));
        QFile::remove(wide);
    }
    return 0;
}
