// velmora-preview-bench: previews of large local files (LocalFile::get_file_read_stats) on
// CSV, JSON lines, a workbook and a 1 GB text file, beside pandas reading the same first
// 1,000 CSV rows, and the same previews asked of the real velmora-worker. Never run as a test.
//
//   velmora-preview-bench [--rows N]... [--dir DIR] [--no-pandas] [--xlsx-rows N] [--text-mb MB]

#include "bench_data.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/xlsx.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace velmoracore;

namespace {

// Peak growth of anonymous memory while f runs (sampled every millisecond).
std::int64_t peak_growth(const std::function<void()> &f)
{
    // The base is read before the sampler thread starts, so memory already held does not count.
    // With a base of 100 MB and samples of 130 and 120 MB the result is 30 MB.
    const std::int64_t base = rss_anon();
    // Starting the peak at the base gives a growth of 0 when f ends before a higher sample is
    // taken. A rise that comes and goes between two samples is not seen.
    std::atomic<std::int64_t> peak{base};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) {
            peak = std::max<std::int64_t>(peak, rss_anon());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    f();
    // The flag must be set before the join, or the sampler loop would not end. The join must come
    // before the return, because the thread uses this function's locals by reference.
    stop = true;
    t.join();
    return std::max<std::int64_t>(peak - base, 0);
}

// The same rows as JSON lines, written a slice at a time.
void write_json_lines(const QString &csv, const QString &out)
{
    const DataFrame df = read_csv(csv);
    QFile f(out);
    f.open(QIODevice::WriteOnly);
    const std::int64_t step = 200000;
    // Slices bound the size of the JSON text held at once: 450,000 rows are written as 200,000,
    // 200,000 and 50,000. The frame itself is in memory as a whole.
    for (std::int64_t at = 0; at < df.num_rows(); at += step) {
        QByteArray records = to_json_records(df.slice(at, std::min(step, df.num_rows() - at)));
        // "[{...},{...}]" -> one record a line.
        records = records.mid(1, records.size() - 2).replace("},{", "}\n{");
        f.write(records);
        // A slice's last record has no line break of its own; without this one it would share a
        // line with the first record of the next slice.
        f.write("\n");
    }
}

void write_text(const QString &out, qint64 mb)
{
    QFile f(out);
    f.open(QIODevice::WriteOnly);
    QByteArray block;
    for (int i = 0; block.size() < (1 << 20); ++i)
        block += QByteArray("2026-12-19 09:00:00 INFO worker ") + QByteArray::number(i) + " finished a step in 12 ms\n";
    // The loop above stops at or just past 1 MiB, and the cut makes the block exactly that long.
    // The file is then exactly mb << 20 bytes, which main compares before reusing it. The cut may
    // fall in the middle of a line.
    block.truncate(1 << 20);
    for (qint64 i = 0; i < mb; ++i)
        f.write(block);
}

double mb(double bytes) { return bytes / (1 << 20); }

// A negative time is the mark for "no figure" and prints as n/a; 0.0123 seconds print as 12.30 ms.
QString fmt_ms(double seconds) { return seconds < 0 ? QStringLiteral("n/a") : QStringLiteral("%1 ms").arg(seconds * 1000, 0, 'f', 2); }

struct Row {
    QString label;
    QString path;
};

} // namespace

// The input files are prepared first, then pandas runs, then the worker starts, and the table is
// measured last. A worker that fails to start does not end the run: client stays null and the
// worker column shows n/a.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("previews of large local files, locally and through the worker, beside pandas"),
                     {{QStringLiteral("--xlsx-rows"), QStringLiteral("N"), QStringLiteral("rows of the workbook (1000000)")},
                      {QStringLiteral("--text-mb"), QStringLiteral("MB"), QStringLiteral("size of the text file (1024)")}});
    // The two options of this bench are taken out here and the remaining arguments go to
    // parse_bench_args. rest keeps the program name in front, as in a full argument list.
    QStringList raw = app.arguments().mid(1), rest{app.arguments().value(0)};
    qint64 xlsx_rows = 1000000, text_mb = 1024;
    for (int i = 0; i < raw.size(); ++i) {
        // An option in last place, with no value after it, falls through to rest. A value that is
        // not a number becomes 0, which leaves that file out below.
        if (raw[i] == QLatin1String("--xlsx-rows") && i + 1 < raw.size())
            xlsx_rows = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--text-mb") && i + 1 < raw.size())
            text_mb = raw[++i].toLongLong();
        else
            rest << raw[i];
    }
    const BenchArgs args = parse_bench_args(rest);
    QDir().mkpath(args.dir);

    QList<Row> rows;
    QStringList csvs;
    for (qint64 n : args.sizes) {
        const QString csv = bench_csv(args.dir, n);
        // Only the CSV paths are collected for pandas, so the other files have no entry in its
        // answer.
        csvs << csv;
        rows.append({QStringLiteral("CSV, %1 rows").arg(n), csv});
        const QString jsonl = QDir(args.dir).filePath(QStringLiteral("bench_%1.jsonl").arg(n));
        // The row count is in the file name, so an existing file is taken over by later runs
        // without being written again.
        if (!QFileInfo::exists(jsonl))
            write_json_lines(csv, jsonl);
        rows.append({QStringLiteral("JSON lines, %1 rows").arg(n), jsonl});
    }
    if (xlsx_rows > 0) {
        const QString xlsx = QDir(args.dir).filePath(QStringLiteral("bench_%1.xlsx").arg(xlsx_rows));
        if (!QFileInfo::exists(xlsx))
            write_xlsx(read_csv(bench_csv(args.dir, xlsx_rows)), xlsx);
        rows.append({QStringLiteral("workbook, %1 rows").arg(xlsx_rows), xlsx});
    }
    if (text_mb > 0) {
        const QString text = QDir(args.dir).filePath(QStringLiteral("bench_%1mb.log").arg(text_mb));
        // The size is compared and not just the existence, so a half-written file is replaced. The
        // shift binds tighter than the comparison: 1024 gives 1,073,741,824 bytes.
        if (QFileInfo(text).size() != text_mb << 20)
            write_text(text, text_mb);
        rows.append({QStringLiteral("text, %1 MB").arg(text_mb), text});
    }

    const QJsonObject pandas = args.pandas ? run_pandas_script(QStringLiteral(VELMORA_PREVIEW_BENCH_PANDAS_SCRIPT), csvs)
                                           : QJsonObject();

    // The worker serves the same folder as its home.
    QProcess worker;
    // Only the error channel is passed on to the console. Standard output stays with this process,
    // which reads the worker's port and token from it.
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velmora-worker")),
                 {QStringLiteral("--home"), args.dir, QStringLiteral("--exit-with-parent")});
    worker.waitForStarted(10000);
    // Waits until a whole line has arrived, since the line may come in pieces. The loop also ends
    // when nothing arrives for ten seconds or the worker exits; the match below then fails.
    while (!worker.canReadLine() && worker.waitForReadyRead(10000)) {
    }
    const auto m = QRegularExpression(QStringLiteral("port=(\\d+) token=(\\S+)")).match(QString::fromUtf8(worker.readLine()));
    WebsClientPtr client;
    if (m.hasMatch()) {
        auto node = std::make_shared<CloudNode>();
        node->uuid = QStringLiteral("bench");
        node->dns_address = QStringLiteral("127.0.0.1");
        node->port = m.captured(1).toInt();
        node->set_access_token(m.captured(2));
        auto [c, id, made] = api_manager_glbl().create_worker(node);
        if (made.success)
            client = c;
    }
    if (!client)
        std::fprintf(stderr, "velmora-worker did not start: no worker figures\n");

    std::printf("| file | size | rows estimated | local preview | peak memory | pandas read_csv(nrows=1000) | worker preview |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const Row &r : rows) {
        FileReadStats st;
        // Memory is sampled in a run of its own, so the sampler thread is not active during the
        // timed runs on the next line.
        const std::int64_t peak = peak_growth([&] { st = LocalFile::get_file_read_stats(r.path); });
        const double local = best_of(5, [&] { st = LocalFile::get_file_read_stats(r.path); });
        double remote = -1;
        if (client) {
            PreviewRequest req;
            // The bare file name is enough, because the worker's home is the folder that holds
            // these files.
            req.conn_conf = NodeFileConnConf(QFileInfo(r.path).fileName()).to_dict();
            req.preview_rows = FileReadStats::PREVIEW_ROWS;
            bool ok = true;
            // The request, the answer and reading its CSV text, as the page's preview does.
            remote = best_of(5, [&] {
                auto resp = std::dynamic_pointer_cast<PreviewResponse>(api_manager_glbl().get_response(client, req, 600000));
                // ok gathers the outcome over the repeats: one failed preview turns the whole
                // worker figure into n/a, so a quick failure cannot pass for a fast answer.
                ok = ok && resp && resp->op_result.success;
                if (ok && resp->csv_str && !resp->csv_str->isEmpty())
                    (void)read_csv_bytes(resp->csv_str->toUtf8());
            });
            if (!ok)
                remote = -1;
        }
        const double pd = pandas.value(r.path).toDouble(-1);
        // A missing row estimate prints as -1. The pandas cell is empty for a file pandas was not
        // asked about, and n/a when its entry is not a number.
        std::printf("| %s | %.0f MB | %lld | %s | %.1f MB | %s | %s |\n", qPrintable(r.label), mb(QFileInfo(r.path).size()),
                    (long long)st.estimated_rows.value_or(-1), qPrintable(fmt_ms(local)), mb(double(peak)),
                    qPrintable(pandas.contains(r.path) ? fmt_ms(pd) : QStringLiteral("")), qPrintable(fmt_ms(remote)));
    }
    // The worker is ended by force, with no orderly shutdown, and the wait collects the process
    // before main returns.
    worker.kill();
    worker.waitForFinished(5000);
    return 0;
}
