#pragma once

#include <QString>

#include <cstdint>

// Writes the benchmark's deterministic mixed CSV: 12 columns (integer keys of low and high
// cardinality, decimals with gaps, a 50-value category, free text, an ISO date-time, a
// boolean), about 110 bytes a row. The same rows come out whatever the thread count.
void write_bench_csv(const QString &path, std::int64_t rows);

#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <atomic>
#include <functional>
#include <thread>

// Command line shared by the benchmarks: [--rows N]... [--dir DIR] [--no-pandas]
// (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench).
struct BenchArgs {
    QList<qint64> sizes;
    QString dir = QStringLiteral("/tmp/velmora-bench");
    bool pandas = true;
};
BenchArgs parse_bench_args(const QStringList &args);

// One option of a benchmark's own; an empty value_name makes it a switch. A value must be one
// of choices when it lists any.
struct BenchOption {
    QString name;
    QString value_name;
    QString help;
    QStringList choices = {};
};
// Checks a benchmark's whole command line before anything is made: --help prints the usage
// (the program's own options, then the shared ones unless shared is false) and exits 0; an
// unknown option, one without its value, a count (N) or size (MB) that is not a whole number
// above 0, a value not among its option's choices, or a --dir that is a file or cannot be
// made, prints its name and the usage and exits 2.
void check_bench_args(const QStringList &args, const QString &summary, const QList<BenchOption> &own = {},
                      bool shared = true);

// The generated file for that many rows in dir, written on first use.
QString bench_csv(const QString &dir, qint64 rows);

double now_s();

// Anonymous resident memory (heap, not the page cache of mapped files) of a process, this one
// for pid 0, in bytes (0 where /proc gives none).
std::int64_t rss_anon(qint64 pid = 0);

// Samples a process's anonymous memory on a thread of its own until finish(), which gives the
// peak's growth over the first sample.
class PeakSampler {
public:
    explicit PeakSampler(qint64 pid = 0, int interval_ms = 2);
    ~PeakSampler();
    std::int64_t finish();

private:
    qint64 pid_;
    int interval_ms_;
    std::int64_t base_;
    std::atomic<std::int64_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};
// The best time of several runs, in seconds.
double best_of(int runs, const std::function<void()> &f);
// "0.123 s", or "n/a" for a negative time (not measured).
QString fmt_seconds(double seconds);

// Runs a pandas script with Debian's python3 and reads the JSON object it prints last;
// an empty object when it fails (the reason goes to standard error).
QJsonObject run_pandas_script(const QString &script, const QStringList &args);

// Runs bench/peers_bench.mjs under Node.js once per engine ("duckdb", then "polars"), each in a
// process of its own, in the given mode; gives {engine: the engine's object}. Empty when the
// peers are not installed in peers_dir (bench/install-peers.sh).
QJsonObject run_node_peers(const QString &script, const QString &peers_dir, const QString &csv, const QString &mode);
