// velmora-bench: generates its own data, times the engine in-process (load, column
// statistics, write CSV, write Parquet), runs the same operations with pandas on the same
// file and prints both side by side; then times the load of files with wide headers ("load").
// Then the data profile's figures and page beside the same figures computed by DuckDB and
// Polars (bench/peers_bench.mjs in its "profile" mode) on the same file ("profile"), and a long
// line layer thinned and painted into an image of the graph's default size beside Debian's
// matplotlib drawing the same line (bench/matplotlib_bench.py) ("line"). "need": what a read of
// the bench file and of a file of long texts is estimated and counted to need, beside what it
// is seen to take (its resident peak over what was resident before it). "reads": JSON, Parquet,
// workbooks and UTF-16 text through the application's reader, and a preview that counts the CSV
// file's rows, with and without a stop polled, beside pandas.
//
//   velmora-bench [--rows N]... [--dir DIR] [--no-pandas] [--only load|profile|line|need|reads]...
//                 [--peers DIR] [--no-peers] [--line-points N] [--keep-images]
//   (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench,
//    --peers ~/.cache/velmora-bench-peers, --line-points 10000000)

#include "bench/bench_data.h"
#include "core/data/pool_threads.h"
#include "core/base/atomic_file.h"
#include "core/data/col_stats.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/xlsx.h"
#include "core/data/io/read_budget.h"
#include "core/base/vmr_error.h"
#include "core/data/large_buffers.h"
#include "core/data/io/parquet.h"
#include "core/data/file_read_stats.h"
#include "core/data/profile_report.h"
#include "core/data/steps/step_executor.h"
#include "appdefs/app_def.h"
#include "worksheet/chart_pane/plot_figure.h"

#include <QApplication>
#include <QXYSeries>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>

using namespace velmoracore;

namespace {

struct Figures {
    double load = -1, stats = -1, write_csv = -1, write_parquet = -1;
    double peak_ratio = -1;
};

// Loading and writing the generated file, beside pandas; then files with wide headers.
void load_bench(const BenchArgs &args) {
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
        // The same load with a stop to poll, as the application's and the worker's loads have.
        std::atomic<bool> stop{false};
        CsvReadOptions stoppable;
        stoppable.should_stop = [&stop] { return stop.load(std::memory_order_relaxed); };
        const double stoppable_load = best_of(3, [&] { DataFrame again = read_csv(csv, stoppable); });
        ours.stats = best_of(5, [&] { (void)compute_col_stats(df, QStringLiteral("unit_price")); });
        const QString out_csv = QDir(args.dir).filePath(QStringLiteral("out_velmora.csv"));
        const QString out_pq = QDir(args.dir).filePath(QStringLiteral("out_velmora.parquet"));
        ours.write_csv = best_of(2, [&] { write_csv(df, out_csv); });
        try {
            ours.write_parquet = best_of(2, [&] { write_parquet(df, out_pq); });
        } catch (const std::exception &e) {
            std::fprintf(stderr, "parquet: %s\n", e.what());
        }
        // The same writes with a stop to poll, as the worker's exports have.
        const WriteStop write_stop{[&stop] { return stop.load(std::memory_order_relaxed); }, [] { return true; }};
        CsvWriteOptions stoppable_csv;
        stoppable_csv.stop = &write_stop;
        ParquetWriteOptions stoppable_pq;
        stoppable_pq.stop = &write_stop;
        const double stoppable_write_csv = best_of(2, [&] { write_csv(df, out_csv, stoppable_csv); });
        double stoppable_write_pq = -1;
        try {
            stoppable_write_pq = best_of(2, [&] { write_parquet(df, out_pq, stoppable_pq); });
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
        std::printf("| %lld | %s | load CSV with a stop polled | %s (%.2f GB/s) | |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(stoppable_load)), mb / 1000.0 / stoppable_load);
        std::printf("| %lld | %s | statistics of one column | %s | %s |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(ours.stats)), qPrintable(fmt_seconds(pv("stats"))));
        std::printf("| %lld | %s | write CSV | %s | %s |\n", (long long)rows, qPrintable(file), qPrintable(fmt_seconds(ours.write_csv)),
                    qPrintable(fmt_seconds(pv("write_csv"))));
        std::printf("| %lld | %s | write Parquet | %s | %s |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(ours.write_parquet)), qPrintable(fmt_seconds(pv("write_parquet"))));
        std::printf("| %lld | %s | write CSV with a stop polled | %s | |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(stoppable_write_csv)));
        std::printf("| %lld | %s | write Parquet with a stop polled | %s | |\n", (long long)rows, qPrintable(file),
                    qPrintable(fmt_seconds(stoppable_write_pq)));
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
}

QString sig6(double v) { return std::isnan(v) ? QString() : QString::number(v, 'g', 6); }

// A few figures of each kind, formatted as bench/peers_bench.mjs formats the peers' profile.
QString profile_check(const ProfileFigures &f) {
    auto col = [&](const char *name) -> const ProfileColumn & {
        for (const ProfileColumn &c : f.column_figures)
            if (c.name == QLatin1String(name))
                return c;
        throw std::runtime_error(std::string("no column ") + name);
    };
    const ProfileColumn &price = col("unit_price");
    QStringList bins;
    for (double v : col("quantity").hist_values)
        bins << QString::number(qint64(v));
    const int qa = int(f.numeric_columns.indexOf(QStringLiteral("quantity")));
    const int am = int(f.numeric_columns.indexOf(QStringLiteral("amount")));
    const double r = qa >= 0 && am >= 0 ? f.correlations[qa][am] : std::nan("");
    return QStringLiteral("distinct city %1, comment %2; missing unit_price %3; unit_price mean %4 std %5 median %6; "
                          "quantity bins %7; corr quantity/amount %8")
        .arg(col("city").distinct)
        .arg(col("comment").distinct)
        .arg(price.missing)
        .arg(sig6(price.figures.value(QStringLiteral("mean")).toDouble()), sig6(price.figures.value(QStringLiteral("std")).toDouble()),
             sig6(price.figures.value(QStringLiteral("50%")).toDouble()), bins.join(QLatin1Char(' ')),
             QString::number(r, 'f', 4));
}

QString cell_mb(double mb) { return mb < 0 ? QStringLiteral("n/a") : QString::asprintf("%.0f", mb); }

// The data profile of the whole file (date-times parsed, as the peers load it) beside the same
// figures from DuckDB and Polars. Each engine takes the median of three runs on data already in
// memory; "peak MB added" is the resident memory a run adds above what was resident before it.
void profile_bench(const BenchArgs &args, const QString &peers_dir, bool peers) {
    std::printf("\n| rows | operation | velmora | DuckDB | Polars | velmora ÷ best peer | peak MB added: velmora / DuckDB / Polars |\n"
                "|---|---|---|---|---|---|---|\n");
    std::vector<std::pair<qint64, QString>> mismatches;
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        // The peers run first, one at a time, so that the timings do not overlap.
        const QJsonObject peer = peers ? run_node_peers(QStringLiteral(VELMORA_BENCH_PEERS_SCRIPT), peers_dir, csv, QStringLiteral("profile"))
                                       : QJsonObject();
        DataFrame df = steps::change_column_type(read_csv(csv), QStringLiteral("ordered_at"), QStringLiteral("Date Time"));
        const double loaded_mb = double(df.memory_usage()) / 1048576.0;
        std::vector<double> ts;
        double added_mb = 0;
        std::size_t page_bytes = 0;
        for (int i = 0; i < 3; ++i) {
            PeakSampler sampler;
            const double t0 = now_s();
            const QByteArray page = build_profile_report(df, QStringLiteral("Benchmark profile"));
            ts.push_back(now_s() - t0);
            added_mb = std::max(added_mb, double(sampler.finish()) / 1048576.0);
            page_bytes = std::size_t(page.size());
        }
        std::sort(ts.begin(), ts.end());
        const double ours = ts[1];
        const QString check = profile_check(profile_figures(df));
        struct PeerFig {
            double t = -1, mem = -1;
            QString check;
        };
        auto peer_fig = [&](const char *engine) {
            PeerFig p;
            const QJsonObject o = peer.value(QLatin1String(engine)).toObject().value(QLatin1String("profile")).toObject();
            if (!o.isEmpty()) {
                p.t = o.value(QLatin1String("t")).toDouble(-1);
                p.mem = o.value(QLatin1String("mem")).toDouble(-1);
                p.check = o.value(QLatin1String("check")).toString();
            }
            return p;
        };
        const PeerFig d = peer_fig("duckdb"), p = peer_fig("polars");
        double best = -1;
        for (double t : {d.t, p.t})
            if (t > 0 && (best < 0 || t < best))
                best = t;
        std::printf("| %lld | data profile: the whole page (%.0f KB) | %s | %s | %s | %s | %s / %s / %s |\n", (long long)rows,
                    double(page_bytes) / 1024.0, qPrintable(fmt_seconds(ours)), qPrintable(fmt_seconds(d.t)),
                    qPrintable(fmt_seconds(p.t)), best > 0 ? qPrintable(QString::asprintf("%.2f", ours / best)) : "n/a",
                    qPrintable(cell_mb(added_mb)), qPrintable(cell_mb(d.mem)), qPrintable(cell_mb(p.mem)));
        std::printf("| %lld | data profile: peak memory (loaded columns %.0f MB + peak added) / loaded columns | %.2fx | | | | |\n",
                    (long long)rows, loaded_mb, (loaded_mb + added_mb) / std::max(1.0, loaded_mb));
        {
            // Without the column that tells every row apart, the duplicate rows are searched.
            QStringList keep = df.columns();
            keep.removeAll(QStringLiteral("order_id"));
            const DataFrame without = df.select(keep);
            std::vector<double> tw;
            double added_w = 0;
            std::int64_t dups = 0;
            for (int i = 0; i < 3; ++i) {
                PeakSampler sampler;
                const double t0 = now_s();
                (void)build_profile_report(without, QStringLiteral("Benchmark profile"));
                tw.push_back(now_s() - t0);
                added_w = std::max(added_w, double(sampler.finish()) / 1048576.0);
            }
            dups = profile_figures(without).duplicate_rows;
            std::sort(tw.begin(), tw.end());
            std::printf("| %lld | data profile without order_id: duplicate rows searched (%lld found) | %s | | | | %s / / |\n",
                        (long long)rows, (long long)dups, qPrintable(fmt_seconds(tw[1])), qPrintable(cell_mb(added_w)));
        }
        std::fflush(stdout);
        for (const PeerFig *m : {&d, &p})
            if (!m->check.isEmpty() && m->check != check)
                mismatches.push_back({rows, QStringLiteral("velmora \"%1\", %2 \"%3\"").arg(check, m == &d ? "DuckDB" : "Polars", m->check)});
    }
    for (const auto &[rows, what] : mismatches)
        std::printf("  check differs at %lld rows: %s\n", (long long)rows, qPrintable(what));
}

// A random walk of n points (x is 0, 1, 2, ...), the same every run.
std::vector<double> walk(qint64 n) {
    std::vector<double> y(static_cast<std::size_t>(n));
    std::uint64_t s = 0x5EEDULL;
    double v = 0;
    for (auto &out : y) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v += double(s >> 11) / double(1ULL << 53) - 0.5;
        out = v;
    }
    return y;
}

// A line layer of n points in a figure of the graph's default size, thinned and painted into an
// image, beside matplotlib's Agg drawing the same line; best of three on both sides.
void line_bench(const BenchArgs &args, qint64 n, bool keep_images) {
    const int w = velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, h = velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT;
    std::vector<double> ys = walk(n);
    const QString raw = QDir(args.dir).filePath(QStringLiteral("line_%1.f64").arg(n));
    {
        QFile f(raw);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(reinterpret_cast<const char *>(ys.data()), qint64(ys.size() * sizeof(double))) != qint64(ys.size() * sizeof(double))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(raw));
            return;
        }
    }
    const QString peer_png = QDir(args.dir).filePath(QStringLiteral("line_matplotlib.png"));
    const QString our_png = QDir(args.dir).filePath(QStringLiteral("line_velmora.png"));
    const QJsonObject mpl = run_pandas_script(QStringLiteral(VELMORA_BENCH_MATPLOTLIB_SCRIPT),
                                              {raw, QString::number(w), QString::number(h), peer_png});
    if (mpl.isEmpty())
        std::fprintf(stderr, "matplotlib did not run (Debian: apt-get install python3-matplotlib)\n");
    QFile::remove(raw);

    std::vector<double> xs(ys.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
        xs[i] = double(i);
    std::vector<Column> cols;
    cols.push_back(Column::from_double(std::move(xs)));
    cols.push_back(Column::from_double(std::move(ys)));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("x"), QStringLiteral("y")}, std::move(cols));
    qsizetype shown = 0;
    int plot_width = 0;
    auto paint = [&](bool png) {
        velmora::plot::Figure fig(QSize(w, h));
        velmora::plot::Artist *line = fig.axes()->plot(df, QStringLiteral("x"), QStringLiteral("y"));
        fig.canvas()->draw();
        const QImage image = fig.render_image();
        if (png)
            velmora::plot::Figure::write_png(image, our_png);
        shown = line->painted ? qsizetype(line->painted->drawn_items())
                              : static_cast<QXYSeries *>(line->series.front().data())->count();
        plot_width = int(fig.axes()->chart()->plotArea().width());
    };
    const double ours = best_of(3, [&] { paint(false); });
    const double ours_png = best_of(3, [&] { paint(true); });
    std::printf("\n| points | figure | operation | velmora | matplotlib (Agg) | velmora ÷ matplotlib |\n|---|---|---|---|---|---|\n");
    auto row = [&](const char *what, double t, const char *key) {
        const double theirs = mpl.contains(QLatin1String(key)) ? mpl.value(QLatin1String(key)).toDouble() : -1.0;
        std::printf("| %lld | %d x %d | %s | %s | %s | %s |\n", (long long)n, w, h, what, qPrintable(fmt_seconds(t)),
                    qPrintable(fmt_seconds(theirs)), theirs > 0 ? qPrintable(QString::asprintf("%.2f", t / theirs)) : "n/a");
    };
    row("line drawn into an image", ours, "draw");
    row("line drawn and written as PNG", ours_png, "png");
    std::printf("  (the layer shows %lld of %lld points over a plot area %d pixels wide)\n", (long long)shown, (long long)n,
                plot_width);
    if (keep_images) {
        std::printf("  (images: %s, %s)\n", qPrintable(our_png), qPrintable(peer_png));
    } else {
        QFile::remove(our_png);
        QFile::remove(peer_png);
    }
    std::fflush(stdout);
}

// A figure of this process's status ("VmHWM", "VmRSS"), in bytes.
std::int64_t status_bytes(const char *key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.rfind(want, 0) == 0)
            return std::stoll(line.substr(want.size())) * 1024;
    return -1;
}

// A file of long texts: an id, a sentence of 40 to 400 characters (quoted, with commas), a code.
// kind "quotes": a word of each text is quoted inside it (doubled quotes); "cp1252": a word of
// each text holds a Windows-1252 byte, so that the file is no UTF-8.
QString long_text_csv(const QString &dir, qint64 rows, const QString &kind = {}) {
    const QString path =
        QDir(dir).filePath(QStringLiteral("long_text%1_%2.csv").arg(kind.isEmpty() ? QString() : QLatin1Char('_') + kind).arg(rows));
    const bool quotes = kind == QLatin1String("quotes"), cp1252 = kind == QLatin1String("cp1252");
    if (QFileInfo::exists(path))
        return path;
    static const char *words[] = {"river", "stone", "lantern", "harbour", "quiet", "amber", "northern", "market",
                                  "window", "paper", "garden", "silver", "morning", "bridge", "distant", "copper"};
    velmoracore::AtomicFile f(path);
    f.open();
    f.write(std::string("id,text,code\n"));
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string out;
    for (qint64 r = 0; r < rows; ++r) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const std::size_t len = 40 + x % 361;
        out += std::to_string(r) + ",\"";
        if (quotes)
            out += "\"\"quoted\"\" ";
        if (cp1252)
            out += "caf\xe9 ";
        std::size_t n = 0;
        for (std::uint64_t w = x; n < len; w = w * 6364136223846793005ull + 1442695040888963407ull) {
            const char *word = words[(w >> 33) % 16];
            out += word;
            out += (w >> 40) % 5 == 0 ? ", " : " ";
            n += std::strlen(word) + 1;
        }
        out += "\",C" + std::to_string(x % 1000) + "\n";
        if (out.size() > (1 << 24)) {
            f.write(out);
            out.clear();
        }
    }
    f.write(out);
    f.commit();
    return path;
}

// The read under a scripted free figure: empty when it read, its refusal otherwise.
QString read_with_free(const QString &path, std::int64_t spare) {
    const std::int64_t free = spare + velmoracore::free_memory_margin_for(spare);
    velmoracore::set_free_memory_source([free] { return free; });
    velmoracore::DataFileReadOptions opts;
    opts.check_free_memory = true;
    QString out;
    try {
        velmoracore::read_data_file(path, opts);
    } catch (const velmoracore::MemoryError &e) {
        out = e.message();
    }
    velmoracore::set_free_memory_source({});
    return out.isEmpty() ? QString() : out;
}

// The other kinds of file through the application's reader (read_data_file), without a stop and
// with one polled that never turns true, beside pandas on the same files ("reads"). Workbooks,
// JSON objects of columns and UTF-16 text are made of at most 1M rows (workbooks 200,000): their
// writers or pandas' readers take minutes past them.
void reads_bench(const BenchArgs &args) {
    std::printf("\n| rows | file | size | velmora | velmora, stop polled | stop set at 0.1 s: the read ended at | pandas |\n"
                "|---|---|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        const DataFrame df = read_csv(csv);
        const auto file = [&](const char *kind, const char *ext) {
            return QDir(args.dir).filePath(QStringLiteral("reads_%1_%2.%3").arg(QLatin1String(kind)).arg(rows).arg(QLatin1String(ext)));
        };
        struct Kind {
            const char *name, *label;
            QString path;
            qint64 rows;
            // A preview of its first rows that counts all of them (the bound set past its size).
            bool preview = false;
        };
        std::vector<Kind> kinds;
        const qint64 small = std::min<qint64>(rows, 1000000), book = std::min<qint64>(rows, 200000);
        const DataFrame head = df.head(small);
        try {
            kinds.push_back({"json_records", "JSON records", file("records", "json"), rows});
            if (!QFileInfo::exists(kinds.back().path))
                write_json(df, kinds.back().path);
            kinds.push_back({"json_lines", "JSON lines", file("lines", "jsonl"), rows});
            if (!QFileInfo::exists(kinds.back().path)) {
                // The records one a line: the bench's texts hold no braces.
                QByteArray text = to_json_records(df);
                text = text.mid(1, text.size() - 2).replace("},{", "}\n{") + '\n';
                AtomicFile f(kinds.back().path);
                f.open();
                f.write(text);
                f.commit();
            }
            kinds.push_back({"json_columns", "JSON object of columns", file("columns", "json"), small});
            if (!QFileInfo::exists(kinds.back().path)) {
                const QByteArray records = to_json_records(head);
                const QJsonDocument doc = QJsonDocument::fromJson(records);
                QJsonObject cols;
                for (int c = 0; c < head.num_cols(); ++c) {
                    QJsonArray values;
                    for (const QJsonValue &r : doc.array())
                        values.append(r.toObject().value(head.col_name(c)));
                    cols.insert(head.col_name(c), values);
                }
                AtomicFile f(kinds.back().path);
                f.open();
                f.write(QJsonDocument(cols).toJson(QJsonDocument::Compact));
                f.commit();
            }
            kinds.push_back({"parquet", "Parquet, row groups of 131,072", file("groups", "parquet"), rows});
            if (!QFileInfo::exists(kinds.back().path))
                write_parquet(df, kinds.back().path);
            kinds.push_back({"parquet_one", "Parquet, one row group", file("one_group", "parquet"), rows});
            if (!QFileInfo::exists(kinds.back().path)) {
                ParquetWriteOptions o;
                o.row_group_size = rows;
                write_parquet(df, kinds.back().path, o);
            }
            // Pages of a whole column chunk (up to 4M values each), as other writers make them.
            kinds.push_back({"parquet_pages", "Parquet, one row group in pages of 4M values", file("big_pages", "parquet"), rows});
            if (!QFileInfo::exists(kinds.back().path)) {
                ParquetWriteOptions o;
                o.row_group_size = rows;
                o.page_bytes = qint64(1) << 30;
                write_parquet(df, kinds.back().path, o);
            }
            // The same pages in Zstandard, which decompresses in pieces between looks as Snappy does.
            kinds.push_back({"parquet_pages_zstd", "Parquet, one row group in pages of 4M values, Zstandard",
                             file("big_pages_zstd", "parquet"), rows});
            if (!QFileInfo::exists(kinds.back().path)) {
                ParquetWriteOptions o;
                o.row_group_size = rows;
                o.page_bytes = qint64(1) << 30;
                o.compression = ParquetCompression::ZSTD;
                write_parquet(df, kinds.back().path, o);
            }
            kinds.push_back({"preview_count", "CSV preview, its rows counted", csv, rows, true});
            kinds.push_back({"xlsx", "workbook", file("book", "xlsx"), book});
            if (!QFileInfo::exists(kinds.back().path))
                write_xlsx(df.head(book), kinds.back().path);
            kinds.push_back({"csv_utf16", "CSV in UTF-16 LE", file("utf16", "csv"), small});
            if (!QFileInfo::exists(kinds.back().path)) {
                QFile in(csv);
                in.open(QIODevice::ReadOnly);
                QByteArray text;
                for (qint64 line = 0; line <= small && !in.atEnd(); ++line)
                    text += in.readLine();
                const QString s = QString::fromUtf8(text);
                AtomicFile f(kinds.back().path);
                f.open();
                f.write(QByteArray("\xFF\xFE", 2));
                f.write(QByteArray(reinterpret_cast<const char *>(s.utf16()), s.size() * 2));
                f.commit();
            }
            kinds.push_back({"preview_count_utf16", "CSV in UTF-16 LE, preview, its rows counted", kinds.back().path, small, true});
        } catch (const std::exception &e) {
            std::fprintf(stderr, "reads: %s\n", e.what());
            continue;
        }
        QStringList peer_args;
        for (const Kind &k : kinds)
            peer_args << QStringLiteral("%1=%2").arg(QLatin1String(k.name), k.path);
        const QJsonObject peer = args.pandas ? run_pandas_script(QStringLiteral(VELMORA_BENCH_READS_SCRIPT), peer_args) : QJsonObject();
        std::atomic<bool> stop{false};
        DataFileReadOptions stoppable;
        stoppable.should_stop = [&stop] { return stop.load(std::memory_order_relaxed); };
        const auto read_data_file = [](const Kind &k, const DataFileReadOptions &o = {}) {
            if (!k.preview)
                return velmoracore::read_data_file(k.path, o);
            const std::int64_t all = std::max<std::int64_t>(QFileInfo(k.path).size(), LocalFile::EXACT_COUNT_BYTES);
            FileReadStats st = LocalFile::get_file_read_stats(k.path, FileReadStats::PREVIEW_ROWS, {}, all, o.should_stop);
            return std::move(*st.preview_df);
        };
        for (const Kind &k : kinds) {
            {
                QFile f(k.path);
                f.open(QIODevice::ReadOnly);
                while (!f.read(1 << 24).isEmpty()) {
                }
            }
            const int runs = k.rows > 1000000 ? 2 : 3;
            double plain = -1, polled = -1;
            try {
                // One after the other, twice, so that neither always runs on a warmer machine.
                plain = best_of(runs, [&] { const DataFrame d = read_data_file(k); });
                polled = best_of(runs, [&] { const DataFrame d = read_data_file(k, stoppable); });
                plain = std::min(plain, best_of(1, [&] { const DataFrame d = read_data_file(k); }));
            } catch (const std::exception &e) {
                std::fprintf(stderr, "reads %s: %s\n", k.name, e.what());
            }
            // A Cancel 0.1 s into the read: when the read gives up (it throws ReadCancelled), once
            // it gave back what it took (the keep emptied first, so that it holds only this read's).
            double ended = -1;
            {
                large_buffers_release_kept();
                ::malloc_trim(0);
                std::atomic<bool> cancel{false};
                DataFileReadOptions cancelled;
                cancelled.should_stop = [&cancel] { return cancel.load(std::memory_order_relaxed); };
                const double t0 = now_s();
                std::thread canceller([&cancel] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    cancel = true;
                });
                try {
                    const DataFrame d = read_data_file(k, cancelled);
                } catch (const ReadCancelled &) {
                }
                ended = now_s() - t0;
                canceller.join();
            }
            const double pv = peer.value(QLatin1String(k.name)).toDouble(-1);
            std::printf("| %lld | %s | %.0f MB | %s | %s | %s | %s |\n", (long long)k.rows, k.label,
                        double(QFileInfo(k.path).size()) / 1e6, qPrintable(fmt_seconds(plain)), qPrintable(fmt_seconds(polled)),
                        qPrintable(fmt_seconds(ended)), qPrintable(fmt_seconds(pv)));
            std::fflush(stdout);
        }
    }
}

// What the application's read of a file is estimated to need before it starts, the least spare
// memory it reads with (what its own checks count), and what it is seen to take.
void need_bench(const BenchArgs &args) {
    std::printf("\n| rows | file | estimate before the read | counted need (least spare it reads with) | refusal just under it "
                "states | frame | peak RSS added (the mapped file's pages with it) | peak anonymous added | estimate / anonymous | counted / "
                "anonymous |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    const auto mb = [](std::int64_t b) { return QStringLiteral("%1 MB").arg(double(b) / 1048576.0, 0, 'f', 0); };
    for (qint64 rows : args.sizes) {
        for (const QString &kind : {QStringLiteral("bench"), QStringLiteral("long"), QStringLiteral("quotes"), QStringLiteral("cp1252")}) {
            const bool long_text = kind != QLatin1String("bench");
            const QString path = long_text ? long_text_csv(args.dir, rows, kind == QLatin1String("long") ? QString() : kind)
                                           : bench_csv(args.dir, rows);
            {
                QFile f(path);
                f.open(QIODevice::ReadOnly);
                while (!f.read(1 << 24).isEmpty()) {
                }
            }
            const std::int64_t estimate = velmoracore::estimate_read_bytes(path);
            velmoracore::large_buffers_release_kept();
            ::malloc_trim(0);
            const std::int64_t before = status_bytes("VmRSS");
            {
                QFile clear(QStringLiteral("/proc/self/clear_refs"));
                if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
                    std::fprintf(stderr, "cannot reset the resident peak\n");
            }
            std::int64_t frame = 0, anon = 0, peak = 0;
            {
                PeakSampler sampler;
                const velmoracore::DataFrame df = velmoracore::read_data_file(path);
                anon = sampler.finish();
                peak = status_bytes("VmHWM") - before;
                frame = df.memory_usage();
            }
            velmoracore::large_buffers_release_kept();
            ::malloc_trim(0);
            std::int64_t refused = 0, read = std::int64_t(64) << 30;
            while (read - refused > std::max<std::int64_t>(read / 128, 1 << 20)) {
                const std::int64_t mid = refused + (read - refused) / 2;
                (read_with_free(path, mid).isEmpty() ? read : refused) = mid;
            }
            const QString words = read_with_free(path, refused);
            const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("needs about ([\\d,]+) MB")).match(words);
            std::printf("| %lld | %s, %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |\n", (long long)rows,
                        kind == QLatin1String("bench") ? "bench file" : kind == QLatin1String("long") ? "long texts"
                                                           : kind == QLatin1String("quotes") ? "long texts, quotes doubled"
                                                                                             : "long texts, Windows-1252",
                        qPrintable(mb(QFileInfo(path).size())), qPrintable(mb(estimate)),
                        qPrintable(mb(read)), m.hasMatch() ? qPrintable(m.captured(1) + QStringLiteral(" MB")) : qPrintable(words.left(60)),
                        qPrintable(mb(frame)), qPrintable(mb(peak)), qPrintable(mb(anon)), double(estimate) / double(std::max<std::int64_t>(anon, 1)),
                        double(read) / double(std::max<std::int64_t>(anon, 1)));
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // The figures are painted offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The engine's pool as the application and the worker start it.
    velmoracore::start_pool_threads();
    check_bench_args(app.arguments(), QStringLiteral("the engine's load, statistics and writes beside pandas, the profile beside DuckDB and Polars, a line layer beside matplotlib"),
                     {{QStringLiteral("--only"), QStringLiteral("KEY"), QStringLiteral("run only this part; repeatable"),
                       {QStringLiteral("load"), QStringLiteral("profile"), QStringLiteral("line"), QStringLiteral("need"), QStringLiteral("reads")}},
                      {QStringLiteral("--peers"), QStringLiteral("DIR"), QStringLiteral("folder of the npm peers")},
                      {QStringLiteral("--no-peers"), {}, QStringLiteral("leave out DuckDB and Polars")},
                      {QStringLiteral("--line-points"), QStringLiteral("N"), QStringLiteral("points of the line layer")},
                      {QStringLiteral("--keep-images"), {}, QStringLiteral("keep the drawn images")}});
    const QStringList argl = app.arguments();
    const BenchArgs args = parse_bench_args(argl);
    QStringList only;
    QString peers_dir = QDir::home().filePath(QStringLiteral(".cache/velmora-bench-peers"));
    bool peers = true;
    qint64 line_points = 10000000;
    bool keep_images = false;
    for (int i = 1; i < argl.size(); ++i) {
        if (argl[i] == QLatin1String("--only") && i + 1 < argl.size())
            only << argl[++i];
        else if (argl[i] == QLatin1String("--peers") && i + 1 < argl.size())
            peers_dir = argl[++i];
        else if (argl[i] == QLatin1String("--no-peers"))
            peers = false;
        else if (argl[i] == QLatin1String("--line-points") && i + 1 < argl.size())
            line_points = argl[++i].toLongLong();
        else if (argl[i] == QLatin1String("--keep-images"))
            keep_images = true;
    }
    auto wanted = [&](const char *name) { return only.isEmpty() || only.contains(QLatin1String(name)); };
    if (wanted("load"))
        load_bench(args);
    if (wanted("profile"))
        profile_bench(args, peers_dir, peers);
    if (!only.isEmpty() && only.contains(QLatin1String("need")))
        need_bench(args);
    if (!only.isEmpty() && only.contains(QLatin1String("reads")))
        reads_bench(args);
    if (wanted("line"))
        line_bench(args, line_points, keep_images);
    return 0;
}
