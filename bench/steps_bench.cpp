// velmora-steps-bench: the step engine beside DuckDB, Polars and pandas on the data
// velmora-bench generates, in the same run, with the same operations and result checks.
//
//   velmora-steps-bench [--rows N]... [--dir DIR] [--no-pandas] [--peers DIR] [--no-peers]
//                       [--only OPERATION]... (the engine alone on those operations, e.g. to profile)
//   (default: --rows 1000000 --rows 10000000 --dir /tmp/velmora-bench
//    --peers ~/.cache/velmora-bench-peers, filled by bench/install-peers.sh)
//
// --only formula_builder: the formula builder's one-row tests on 1,000 and 10,000,000 rows.
//
// Operations (data already in memory; the engine and the peers take the median of three, pandas
// the best of three; the engine eleven where three take under 10 ms, all three eleven of the
// scan): the scan, the sum of one decimal column (pandas'
// sum, its bits checked against pandas'); sort by a decimal; sort by a text and an integer; sort by the free-text
// column; a filter with a
// comparison and a category test; group by a 1,000-value key with sum, mean and count of two
// columns; an inner join against a 1,000-row table; writing the frame as CSV (the engine's
// atomic file syncs to disk before its rename: beside the peers' plain writes, and beside the
// same writes followed by a sync); the ISO date-time text column to
// "Date Time"; the load with and without date parsing; describe, filling gaps with the average,
// a formula and one-hot beside pandas only; beside pandas only too, group bys by a 16-value text,
// by the mostly distinct order times as text and by mostly distinct pairs (city, customer), and an
// inner join on the order times with a table of 1,000 of them. A step that takes over a second is
// run again stopped 0.5 s in and three quarters in, to say when it ends. Each step's peak
// resident memory above what was resident before it is printed beside the peers'.

#include "bench/bench_data.h"
#include "core/data/pool_threads.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/col_stats.h"
#include "core/data/conn_conf.h"
#include "core/data/io/csv_writer.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"
#include "worksheet/sheet_pane_jobs/export_data_thread.h"
#include "worksheet/sheet_pane_jobs/save_ws_thread.h"
#include "worksheet/sheet_pane_jobs/quick_pivot_thread.h"
#include "code/script_pane/test_code_thread.h"
#include "core/data/data_prep_c.h"
#include "worksheet/prep_prompts/formula_eval_thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>

using namespace velmoracore;

namespace {

struct Measure {
    double t = -1;
    double mem_mb = -1;
    QString check;
};

struct Op {
    const char *key;
    const char *label;
    bool peers; // the peers run it too
    std::function<QString()> run; // returns the result check
    std::function<QString()> check_after = {}; // or gives it after the timed runs
    // Or: the step alone is timed, and the check is made on its last result afterwards.
    std::function<DataFrame()> step = {};
    std::function<QString(const DataFrame &)> check_of = {};
};

double status_mb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray all = f.readAll();
    const int at = all.indexOf(field);
    if (at < 0)
        return 0;
    const int colon = all.indexOf(':', at);
    const int end = all.indexOf('\n', colon);
    return all.mid(colon + 1, end - colon - 1).replace("kB", "").trimmed().toDouble() / 1024.0;
}

void reset_peak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// Three runs, or eleven when their median is under 10 ms: a step of a few milliseconds moves by
// a third from run to run.
bool more_runs(std::vector<double> ts)
{
    std::sort(ts.begin(), ts.end());
    return ts.size() < 11 && (ts.size() < 3 || ts[ts.size() / 2] < 0.01);
}

Measure median_of_3(const std::function<QString()> &f)
{
    Measure m;
    std::vector<double> ts;
    while (more_runs(ts)) {
        const double before = status_mb("VmRSS");
        reset_peak();
        const double t0 = now_s();
        m.check = f();
        ts.push_back(now_s() - t0);
        m.mem_mb = std::max(m.mem_mb, status_mb("VmHWM") - before);
    }
    std::sort(ts.begin(), ts.end());
    m.t = ts[ts.size() / 2];
    return m;
}

// The step alone timed, as the peers' harness times theirs: the previous result is dropped
// before the clock starts, and the check is made on the last result after the runs.
Measure median_of_3(const std::function<DataFrame()> &step, const std::function<QString(const DataFrame &)> &check)
{
    Measure m;
    std::vector<double> ts;
    DataFrame result;
    while (more_runs(ts)) {
        result = DataFrame();
        const double before = status_mb("VmRSS");
        reset_peak();
        const double t0 = now_s();
        result = step();
        ts.push_back(now_s() - t0);
        m.mem_mb = std::max(m.mem_mb, status_mb("VmHWM") - before);
    }
    m.check = check(result);
    std::sort(ts.begin(), ts.end());
    m.t = ts[ts.size() / 2];
    return m;
}

// The checks are formatted as the peer script formats them.
QString key_text(const Column &c, std::int64_t row)
{
    if (row < 0 || c.is_na(row))
        return {};
    if (dtype_is_float(c.dtype())) {
        QString s = QString::asprintf("%.6f", c.as_double(row));
        while (s.endsWith(QLatin1Char('0')))
            s.chop(1);
        if (s.endsWith(QLatin1Char('.')))
            s.chop(1);
        return s;
    }
    return c.cell_text(row);
}

QString first_last(const DataFrame &r, const QStringList &cols)
{
    QStringList f, l;
    for (const QString &c : cols) {
        f << key_text(r.column(c), r.num_rows() ? 0 : -1);
        l << key_text(r.column(c), r.num_rows() - 1);
    }
    return QStringLiteral("%1 rows; first %2; last %3").arg(r.num_rows()).arg(f.join(QLatin1Char('/')), l.join(QLatin1Char('/')));
}

QString rows_sum(const DataFrame &r, const QString &col)
{
    const Column &c = r.column(col);
    double s = 0;
    for (std::int64_t i = 0; i < c.size(); ++i)
        if (!c.is_na(i))
            s += c.as_double(i);
    return QStringLiteral("%1 rows; sum %2").arg(r.num_rows()).arg(QString::asprintf("%.2f", s));
}

// The group by's figures beside pandas' (hex doubles under "group_by_bits <column> <code>"),
// bit for bit: how many agree, and the first that does not.
QString pandas_group_bits(const DataFrame &mine, const QJsonObject &theirs)
{
    std::int64_t same = 0, all = 0;
    QString first;
    for (const char *column : {"amount", "unit_price"})
        for (const char *code : {"sum", "mean", "count"}) {
            const QString name = QStringLiteral("%1_%2").arg(QLatin1String(column), QLatin1String(code));
            const QJsonArray want = theirs.value(QStringLiteral("group_by_bits %1 %2").arg(QLatin1String(column), QLatin1String(code))).toArray();
            const Column &c = mine.column(name);
            if (want.size() != c.size())
                return QStringLiteral("%1: %2 groups, pandas %3").arg(name).arg(c.size()).arg(want.size());
            for (std::int64_t i = 0; i < c.size(); ++i) {
                const double a = c.is_na(i) ? std::nan("") : c.as_double(i);
                const double b = std::strtod(want[qsizetype(i)].toString().toLatin1().constData(), nullptr);
                ++all;
                if (std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)))
                    ++same;
                else if (first.isEmpty())
                    first = QStringLiteral(", first %1 of group %2: %3 against %4").arg(name).arg(i).arg(a, 0, 'g', 17).arg(b, 0, 'g', 17);
            }
        }
    return QStringLiteral("%1 of %2 figures bit-equal%3").arg(same).arg(all).arg(first);
}

QString date_range(const Column &c)
{
    std::int64_t n = 0, lo = 0, hi = 0;
    for (std::int64_t i = 0; i < c.size(); ++i) {
        if (c.is_na(i))
            continue;
        const std::int64_t v = c.value<std::int64_t>(i);
        lo = n ? std::min(lo, v) : v;
        hi = n ? std::max(hi, v) : v;
        ++n;
    }
    auto text = [](std::int64_t ns) {
        return Scalar::of_datetime(ns).to_string().left(19).replace(QLatin1Char('T'), QLatin1Char(' '));
    };
    return QStringLiteral("%1 values; %2 to %3").arg(n).arg(text(lo), text(hi));
}

// The check of a CSV write: its lines, header included (counted outside the timing).
QString line_count(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("no file");
    std::int64_t lines = 0;
    QByteArray buf(1 << 22, Qt::Uninitialized);
    for (qint64 got; (got = f.read(buf.data(), buf.size())) > 0;)
        lines += std::count(buf.constData(), buf.constData() + got, '\n');
    return QStringLiteral("%1 lines").arg(lines);
}

QJsonObject run_peers(const QString &peers_dir, const QString &csv, const QString &mode)
{
    if (!QFileInfo::exists(QDir(peers_dir).filePath(QStringLiteral("node_modules")))) {
        std::fprintf(stderr, "no peers in %s (run bench/install-peers.sh)\n", qPrintable(peers_dir));
        return {};
    }
    QJsonObject all;
    for (const char *engine : {"duckdb", "polars"}) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("node"), {QStringLiteral("--expose-gc"), QStringLiteral(VELMORA_STEPS_BENCH_PEERS_SCRIPT), peers_dir, csv,
                                         QString::fromLatin1(engine), mode});
        if (!p.waitForFinished(3600 * 1000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            std::fprintf(stderr, "%s run failed\n", engine);
            continue;
        }
        const QByteArray out = p.readAllStandardOutput();
        const QJsonObject o = QJsonDocument::fromJson(out.mid(out.lastIndexOf("\n{") + 1)).object();
        const QJsonObject mine = o.value(QLatin1String(engine)).toObject();
        if (mine.contains(QLatin1String("error")))
            std::fprintf(stderr, "%s: %s\n", engine, qPrintable(mine.value(QLatin1String("error")).toString()));
        all.insert(QLatin1String(engine), mine);
    }
    return all;
}

QString cell_t(double t) { return t < 0 ? QStringLiteral("n/a") : QString::asprintf("%.3f s", t); }

// The formula builder's work on one row: a row test through its task (as the dialog starts it),
// a catalogue call and a formula, each on a 1,000-row frame and on a 10,000,000-row frame built in
// memory, in the same run. The work is one row's, so the large frame should cost about the same.
DataFrame formula_frame(std::int64_t rows)
{
    const auto n = static_cast<std::size_t>(rows);
    std::vector<std::int64_t> i(n);
    std::vector<double> f(n);
    std::vector<std::string> t(n);
    for (std::int64_t r = 0; r < rows; ++r) {
        i[std::size_t(r)] = r;
        f[std::size_t(r)] = r * 0.25;
        t[std::size_t(r)] = "city_" + std::to_string(r % 50);
    }
    std::vector<Column> cols;
    cols.push_back(Column::from_int64(std::move(i)));
    cols.push_back(Column::from_double(std::move(f)));
    cols.push_back(Column::from_strings(t));
    return DataFrame::from_columns({QStringLiteral("i"), QStringLiteral("f"), QStringLiteral("t")}, std::move(cols));
}

// Microseconds per call: the best of three rounds of n calls. check gets the last result.
double usec_per_call(int n, const std::function<QString()> &call, QString *check)
{
    double best = -1;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (int k = 0; k < n; ++k)
            *check = call();
        const double us = timer.nsecsElapsed() / 1000.0 / n;
        best = best < 0 ? us : std::min(best, us);
    }
    return best;
}

void formula_builder_bench()
{
    const std::int64_t big_rows = 10000000, row = 777;
    const DataFrame small = formula_frame(1000);
    const DataFrame big = formula_frame(big_rows);
    const DataPrepC dpc;
    QObject owner;
    const auto row_test = [&owner](const DataFrame &df, const QString &text, std::int64_t r) {
        auto *task = new velmora::FormulaEvalThread(&owner, velmora::FormulaEvalThread::Kind::EVAL);
        task->text = text;
        task->df = df;
        task->row = int(r);
        velmora::ThreadManager mgr;
        bool done = false;
        mgr.start_thread(task, [&](velmora::VMRThread *) { done = true; }, false);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const QString out = task->failed ? task->error_text : task->value.toString();
        delete task;
        return out;
    };
    struct Case {
        const char *label;
        QString text;
        bool through_task;
        int n;
    };
    const Case cases[] = {
        {"function test on a row, through the dialog's task: ROUND(col[f], 1)", QStringLiteral("ROUND(col[f], 1)"), true, 50},
        {"formula test on a row, through the dialog's task", QStringLiteral("col[i] * 2 + LEN(col[t])"), true, 50},
        {"catalogue call on a row: ROUND(col[f], 1)", QStringLiteral("ROUND(col[f], 1)"), false, 2000},
        {"formula on a row: col[i] * 2 + LEN(col[t])", QStringLiteral("col[i] * 2 + LEN(col[t])"), false, 2000},
    };
    std::printf("\n| formula builder, one row | 1,000 rows | 10,000,000 rows | 10M ÷ 1,000 |\n|---|---|---|---|\n");
    for (const Case &c : cases) {
        QString small_check, big_check;
        const auto one = [&](const DataFrame &df, std::int64_t r) {
            return c.through_task ? row_test(df, c.text, r) : dpc.instant_eval(c.text, df, int(r)).toString();
        };
        const double s = usec_per_call(c.n, [&] { return one(small, row); }, &small_check);
        const double b = usec_per_call(c.n, [&] { return one(big, big_rows - 1 - row); }, &big_check);
        // The same row position from the end gives a value the check can recompute.
        std::printf("| %s | %.1f µs (%s) | %.1f µs (%s) | %.2f |\n", c.label, s, qPrintable(small_check), b,
                    qPrintable(big_check), s > 0 ? b / s : 0.0);
        std::fflush(stdout);
    }
}

QString cell_mem(double mb) { return mb < 0 ? QStringLiteral("n/a") : QString::asprintf("%.0f", mb); }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The engine's pool as the application and the worker start it.
    velmoracore::start_pool_threads();
    check_bench_args(app.arguments(), QStringLiteral("the step engine beside DuckDB, Polars and pandas"),
                     {{QStringLiteral("--only"), QStringLiteral("KEY"), QStringLiteral("run only this operation; repeatable"),
                       {QStringLiteral("scan"), QStringLiteral("sort_float"), QStringLiteral("sort_two"), QStringLiteral("sort_text"), QStringLiteral("filter"),
                        QStringLiteral("group_by"), QStringLiteral("group_by_city"), QStringLiteral("group_by_times"),
                        QStringLiteral("group_by_two"), QStringLiteral("join"), QStringLiteral("join_times"), QStringLiteral("write_csv"), QStringLiteral("to_datetime"),
                        QStringLiteral("describe"), QStringLiteral("fill_average"), QStringLiteral("formula"), QStringLiteral("one_hot"),
                        QStringLiteral("formula_float32"), QStringLiteral("formula_int"), QStringLiteral("group_by_int"),
                        QStringLiteral("unique_check"),
                        QStringLiteral("tasks"), QStringLiteral("code_tab"), QStringLiteral("formula_builder")}},
                      {QStringLiteral("--peers"), QStringLiteral("DIR"), QStringLiteral("folder of the npm peers")},
                      {QStringLiteral("--no-peers"), {}, QStringLiteral("leave out DuckDB and Polars")}});
    const QStringList argl = app.arguments();
    const BenchArgs args = parse_bench_args(argl);
    QString peers_dir = QDir::home().filePath(QStringLiteral(".cache/velmora-bench-peers"));
    bool peers = true;
    QStringList only;
    for (int i = 1; i < argl.size(); ++i) {
        if (argl[i] == QLatin1String("--only") && i + 1 < argl.size())
            only << argl[++i];
        else if (argl[i] == QLatin1String("--peers") && i + 1 < argl.size())
            peers_dir = argl[++i];
        else if (argl[i] == QLatin1String("--no-peers"))
            peers = false;
    }
    if (only.contains(QLatin1String("formula_builder"))) {
        formula_builder_bench();
        if (only.size() == 1)
            return 0;
    }
    std::printf("| rows | operation | velmora | DuckDB | Polars | velmora ÷ best peer | pandas | peak MB added: velmora / DuckDB / Polars |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        std::vector<std::pair<QString, QString>> mismatches;
        // The peers and pandas run first, one at a time, so that the timings do not overlap.
        const QJsonObject theirs =
            !args.pandas ? QJsonObject()
            : only.isEmpty()
                ? run_pandas_script(QStringLiteral(VELMORA_STEPS_BENCH_PANDAS_SCRIPT), {csv})
                : run_pandas_script(QStringLiteral(VELMORA_STEPS_BENCH_PANDAS_SCRIPT), {csv, QStringLiteral("--only"), only.join(QLatin1Char(','))});
        // With --only, the peers run the scan alone when it is asked, and nothing else.
        const QJsonObject peer = !peers              ? QJsonObject()
                                 : only.isEmpty()    ? run_peers(peers_dir, csv, QStringLiteral("steps"))
                                 : only.contains(QLatin1String("scan")) ? run_peers(peers_dir, csv, QStringLiteral("scan"))
                                                                        : QJsonObject();

        Measure load = !only.isEmpty() ? Measure()
                                       : median_of_3([&] { return read_csv(csv); },
                                                     [](const DataFrame &r) { return QStringLiteral("%1 rows").arg(r.num_rows()); });
        DataFrame df = read_csv(csv);
        // The 1,000-value key and the 1,000-row table to join (not timed).
        df = steps::formula(df, QStringLiteral("key1000"), QStringLiteral("col[customer_id] % 1000"));
        std::vector<std::int64_t> k(1000);
        std::vector<double> w(1000);
        for (int i = 0; i < 1000; ++i) {
            k[std::size_t(i)] = i;
            w[std::size_t(i)] = i * 0.5;
        }
        std::vector<Column> rc;
        rc.push_back(Column::from_int64(k));
        rc.push_back(Column::from_double(w));
        const DataFrame right = DataFrame::from_columns({QStringLiteral("key1000"), QStringLiteral("weight")}, std::move(rc));
        // The prices as float32 (a Parquet file's float column), for a formula over one: made just
        // before that step's runs and dropped after them, so that no other step's figure holds it.
        DataFrame df32;
        const auto make_df32 = [&] {
            df32 = df.select({QStringLiteral("unit_price"), QStringLiteral("quantity")});
            const Column &price = df32.column(0);
            Buffer<float> narrow(static_cast<std::size_t>(price.size()));
            for (std::int64_t r = 0; r < price.size(); ++r)
                narrow[std::size_t(r)] = price.is_na(r) ? std::numeric_limits<float>::quiet_NaN() : float(price.as_double(r));
            df32.set_column(QStringLiteral("unit_price"), Column::from_values<float>(DType::FLOAT32, std::move(narrow)));
        };
        // A 1,000-row table of the first 1,000 distinct order times (texts): a join on them merges
        // the left side's millions of distinct texts with the right side's.
        std::vector<std::string> times;
        {
            const Column &at = df.column(QStringLiteral("ordered_at"));
            std::unordered_set<std::string_view> seen;
            for (std::int64_t r = 0; r < at.size() && times.size() < 1000; ++r)
                if (!at.is_na(r) && seen.insert(at.str(r)).second)
                    times.emplace_back(at.str(r));
        }
        std::vector<double> tw(times.size());
        for (std::size_t i = 0; i < tw.size(); ++i)
            tw[i] = double(i) * 0.5;
        std::vector<Column> tc;
        tc.push_back(Column::from_strings(times));
        tc.push_back(Column::from_double(std::move(tw)));
        const DataFrame right_times = DataFrame::from_columns({QStringLiteral("ordered_at"), QStringLiteral("weight")}, std::move(tc));
        const StepTableEntries aggs = {{QStringLiteral("amount"), QStringList{QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count")}},
                                       {QStringLiteral("unit_price"), QStringList{QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count")}}};
        const StepTableEntries amount_aggs = {{QStringLiteral("amount"), QStringList{QStringLiteral("sum"), QStringLiteral("count")}}};
        const QString csv_out = QDir(args.dir).filePath(QStringLiteral("steps-bench-write.csv"));
        // The steps look at a stop as a run of the application gives them one: never true here.
        StepStop stop([] { return false; });
        const StepStop never = stop;
        const std::vector<Op> ops = {
            {"scan", "scan: sum of one decimal column (pandas' sum)", true,
             [&] { return QString::asprintf("sum %.2f", numpy_column_sum(df.column(QStringLiteral("unit_price")))); }},
            {"sort_float", "sort by a decimal", true, {}, {},
             [&] { return steps::sort(df, {QStringLiteral("unit_price")}, {true}, stop); },
             [](const DataFrame &r) { return first_last(r, {QStringLiteral("unit_price")}); }},
            {"sort_two", "sort by a text and an integer", true, {}, {},
             [&] { return steps::sort(df, {QStringLiteral("city"), QStringLiteral("quantity")}, {true, false}, stop); },
             [](const DataFrame &r) { return first_last(r, {QStringLiteral("city"), QStringLiteral("quantity")}); }},
            {"sort_text", "sort by the free-text column", true, {}, {},
             [&] { return steps::sort(df, {QStringLiteral("comment")}, {true}, stop); },
             [](const DataFrame &r) { return first_last(r, {QStringLiteral("comment")}); }},
            {"filter", "filter: comparison and category test", true, {}, {},
             [&] {
                 return steps::filter(df, QStringLiteral("col[unit_price] > 500 and col[category] == "
                                                         "['category_01', 'category_07', 'category_13', 'category_29', 'category_42']"));
             },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("amount")); }},
            {"group_by", "group by 1,000-value key: sum, mean, count of 2 columns", true, {}, {},
             [&] { return steps::group_by(df, {QStringLiteral("key1000")}, aggs, stop); },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("amount_sum")); }},
            {"group_by_city", "group by 16-value text key: sum, mean, count of 2 columns", false, {}, {},
             [&] { return steps::group_by(df, {QStringLiteral("city")}, aggs, stop); },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("amount_sum")); }},
            {"group_by_times", "group by order time as text (mostly distinct): sum, count", false, {}, {},
             [&] { return steps::group_by(df, {QStringLiteral("ordered_at")}, amount_aggs, stop); },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("amount_sum")); }},
            {"group_by_two", "group by city and customer (mostly distinct pairs): sum, count", false, {}, {},
             [&] { return steps::group_by(df, {QStringLiteral("city"), QStringLiteral("customer_id")}, amount_aggs, stop); },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("amount_sum")); }},
            {"join", "inner join with a 1,000-row table", true, {}, {},
             [&] {
                 return steps::join(df, right, QStringLiteral("key1000"), QStringLiteral("key1000"), QStringLiteral("inner"),
                                    QStringLiteral("_right"), false, stop);
             },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("weight")); }},
            {"join_times", "inner join on order time as text with a 1,000-row table", false, {}, {},
             [&] {
                 return steps::join(df, right_times, QStringLiteral("ordered_at"), QStringLiteral("ordered_at"), QStringLiteral("inner"),
                                    QStringLiteral("_right"), false, stop);
             },
             [](const DataFrame &r) { return rows_sum(r, QStringLiteral("weight")); }},
            {"write_csv", "write CSV (all 13 columns)", true,
             [&] {
                 write_csv(df, csv_out);
                 return QString();
             },
             [&] {
                 const QString lines = line_count(csv_out);
                 QFile::remove(csv_out);
                 return lines;
             }},
            {"to_datetime", "ISO date-time text to Date Time", true, {}, {},
             [&] { return steps::change_column_type(df, QStringLiteral("ordered_at"), QStringLiteral("Date Time")); },
             [](const DataFrame &r) { return date_range(r.column(QStringLiteral("ordered_at"))); }},
            {"describe", "describe of one column", false,
             [&] { return QString::number(steps::describe(df.select({QStringLiteral("unit_price")})).num_rows()); }},
            {"fill_average", "fill the gaps of two columns with their averages", false,
             [&] {
                 const DataFrame r = steps::handle_missing(df, QStringLiteral("average"), {QStringLiteral("unit_price"), QStringLiteral("discount")}, {});
                 return QString::number(r.column(QStringLiteral("discount")).null_count());
             }},
            {"formula", "formula over two columns", false,
             [&] { return QString::number(steps::formula(df, QStringLiteral("total"), QStringLiteral("col[unit_price] * col[quantity]")).num_cols()); }},
            {"formula_float32", "formula over a float32 column", false,
             [&] { return QString::number(steps::formula(df32, QStringLiteral("total"), QStringLiteral("col[unit_price] * 1.5")).num_cols()); }},
            // Whole numbers: the engine's own 64-bit arithmetic and sums, each looking for a wrap.
            {"formula_int", "formula over two integer columns", false,
             [&] {
                 return QString::number(
                     steps::formula(df, QStringLiteral("total"), QStringLiteral("col[quantity] * col[customer_id] + col[store_id]")).num_cols());
             }},
            {"group_by_int", "group by 1,000-value key: sum of an integer column", false,
             [&] {
                 const StepTableEntries sums = {{QStringLiteral("customer_id"), QStringList{QStringLiteral("sum")}}};
                 return QString::number(steps::group_by(df, {QStringLiteral("key1000")}, sums).num_rows());
             }},
            {"one_hot", "one-hot of the 50-value column", false,
             [&] { return QString::number(steps::one_hot(df, QStringLiteral("category"), QStringLiteral("cat")).num_cols()); }},
        };
        auto peer_measure = [&](const char *engine, const char *key) {
            Measure m;
            const QJsonObject o = peer.value(QLatin1String(engine)).toObject().value(QLatin1String(key)).toObject();
            if (!o.isEmpty()) {
                m.t = o.value(QLatin1String("t")).toDouble(-1);
                m.mem_mb = o.value(QLatin1String("mem")).toDouble(-1);
                m.check = o.value(QLatin1String("check")).toString();
            }
            return m;
        };
        // A step of a few milliseconds has its row's times in milliseconds.
        auto print_row = [&](const char *label, const Measure &v, const Measure &d, const Measure &p, double pd) {
            const bool fine = v.t >= 0 && v.t < 0.01;
            const auto cell = [fine](double t) { return fine && t >= 0 ? QString::asprintf("%.3f ms", t * 1e3) : cell_t(t); };
            double best = -1;
            for (double t : {d.t, p.t})
                if (t > 0 && (best < 0 || t < best))
                    best = t;
            const QString ratio = best > 0 && v.t >= 0 ? QString::asprintf("%.2f", v.t / best) : QStringLiteral("n/a");
            std::printf("| %lld | %s | %s | %s | %s | %s | %s | %s / %s / %s |\n", (long long)rows, label, qPrintable(cell(v.t)),
                        qPrintable(cell(d.t)), qPrintable(cell(p.t)), qPrintable(ratio), qPrintable(cell(pd)),
                        qPrintable(cell_mem(v.mem_mb)), qPrintable(cell_mem(d.mem_mb)), qPrintable(cell_mem(p.mem_mb)));
            std::fflush(stdout);
        };
        auto check = [&](const char *label, const Measure &v, const Measure &d, const Measure &p) {
            for (const Measure *m : {&d, &p})
                if (!m->check.isEmpty() && m->check != v.check)
                    mismatches.push_back({QString::fromUtf8(label), QStringLiteral("velmora \"%1\", peer \"%2\"").arg(v.check, m->check)});
        };

        print_row("load CSV (date-times as text)", load, peer_measure("duckdb", "load"), peer_measure("polars", "load"), -1);
        Measure to_dt;
        QString group_bits;
        for (const Op &op : ops) {
            if (!only.isEmpty() && !only.contains(QLatin1String(op.key)))
                continue;
            if (QLatin1String(op.key) == QLatin1String("formula_float32"))
                make_df32();
            Measure v = op.step ? median_of_3(op.step, op.check_of) : median_of_3(op.run);
            df32 = DataFrame();
            if (op.check_after)
                v.check = op.check_after();
            const Measure d = op.peers ? peer_measure("duckdb", op.key) : Measure();
            const Measure p = op.peers ? peer_measure("polars", op.key) : Measure();
            print_row(op.label, v, d, p, theirs.value(QLatin1String(op.key)).toDouble(-1));
            check(op.label, v, d, p);
            if (QLatin1String(op.key) == QLatin1String("write_csv")) {
                // The same write beside the peers' writes followed by a sync to disk.
                const char *label = "write CSV, the peers' files synced to disk too";
                const Measure ds = peer_measure("duckdb", "write_csv_sync"), ps = peer_measure("polars", "write_csv_sync");
                print_row(label, v, ds, ps, -1);
                check(label, v, ds, ps);
            }
            // A long step stopped 0.5 s in, and three quarters into its whole time (its last
            // passes): how long until it ends stopped.
            for (const double at : {0.5, 0.75 * v.t}) {
                if (!op.step || v.t <= 1.0)
                    break;
                const double t0 = now_s();
                stop = StepStop([t0, at] { return now_s() - t0 > at; });
                bool stopped = false;
                try {
                    op.step();
                } catch (const StepStopped &) {
                    stopped = true;
                }
                std::printf("  (%lld rows: %s, stopped %.3f s in: %s after %.3f s)\n", (long long)rows, op.label, at,
                            stopped ? "ended stopped" : "ended whole", now_s() - t0);
                std::fflush(stdout);
                stop = never;
            }
            if (QLatin1String(op.key) == QLatin1String("to_datetime"))
                to_dt = v;
            if (QLatin1String(op.key) == QLatin1String("scan") && theirs.contains(QLatin1String("scan_bits"))) {
                const double mine = numpy_column_sum(df.column(QStringLiteral("unit_price")));
                char hex_of[40];
                std::snprintf(hex_of, sizeof hex_of, "%a", mine);
                const double want = std::strtod(theirs.value(QLatin1String("scan_bits")).toString().toLatin1().constData(), nullptr);
                std::printf("  (%lld rows: the scan's sum %s pandas' to the bit: %s against %s)\n", (long long)rows,
                            std::memcmp(&mine, &want, sizeof mine) == 0 ? "is" : "is NOT", hex_of,
                            qPrintable(theirs.value(QLatin1String("scan_bits")).toString()));
            }
            if (QLatin1String(op.key) == QLatin1String("group_by") && theirs.contains(QLatin1String("group_by_bits amount sum")))
                group_bits = pandas_group_bits(op.step(), theirs);
        }
        Measure both = load;
        both.t = load.t + to_dt.t;
        both.mem_mb = -1;
        print_row("load CSV, then date-times to Date Time", both, peer_measure("duckdb", "load_dates"), peer_measure("polars", "load_dates"), -1);
        // The model build dialog's "all values unique?" check (on the UI thread at every target or
        // date-column change) beside the distinct count of the same date-time column.
        if (only.isEmpty() || only.contains(QLatin1String("unique_check"))) {
            const DataFrame dated = steps::change_column_type(df, QStringLiteral("ordered_at"), QStringLiteral("Date Time"));
            const velmoracore::Column &col = dated.column(QStringLiteral("ordered_at"));
            const Measure all_unique = median_of_3([&] { return QString::number(velmoracore::column_values_unique(col)); });
            const Measure count = median_of_3([&] { return QString::number(velmoracore::unique_values_count(col)); });
            std::printf("| %lld | all values unique? (ordered_at as date-times): column_values_unique / unique_values_count | %s / %s | | | | | |\n",
                        (long long)rows, qPrintable(cell_t(all_unique.t)), qPrintable(cell_t(count.t)));
            // The worst case: every value distinct, so no repeat ends the check early.
            std::vector<std::int64_t> ns(static_cast<std::size_t>(rows));
            for (std::size_t i = 0; i < ns.size(); ++i)
                ns[i] = 1704067200LL * 1000000000LL + std::int64_t(i * 7919 % ns.size()) * 1000;
            const velmoracore::Column distinct = velmoracore::Column::from_datetime(std::move(ns));
            const Measure d_unique = median_of_3([&] { return QString::number(velmoracore::column_values_unique(distinct)); });
            const Measure d_count = median_of_3([&] { return QString::number(velmoracore::unique_values_count(distinct)); });
            std::printf("| %lld | all values unique? (all-distinct date-times): column_values_unique / unique_values_count | %s / %s (%s) | | | | | |\n",
                        (long long)rows, qPrintable(cell_t(d_unique.t)), qPrintable(cell_t(d_count.t)), qPrintable(d_unique.check));
            std::fflush(stdout);
        }
        // The quick pivot, and four worksheet tasks through the real coordinator beside the core
        // call each wraps (the task reads the worksheet's frame in place: no column is copied).
        if (only.isEmpty() || only.contains(QLatin1String("tasks"))) {
            auto wsm = std::make_shared<WorksheetManager>();
            wsm->ws.df = df;
            QObject owner;
            auto through_coordinator = [&](velmora::VMRThread *task) {
                velmora::ThreadManager mgr;
                bool done = false;
                mgr.start_thread(task, [&](velmora::VMRThread *) { done = true; }, false);
                while (!done)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
                const bool ok = task->success();
                delete task;
                return ok;
            };
            const QString key = QStringLiteral("key1000"), value = QStringLiteral("amount"), label = QStringLiteral("category");
            const Measure pivot = median_of_3([&] {
                return QString::number(steps::quick_pivot(df, value, {key}, std::nullopt, QStringLiteral("Sum")).df.num_rows());
            });
            print_row("quick pivot of amount by the 1,000-value key (sum)", pivot, peer_measure("duckdb", "group_by"),
                      peer_measure("polars", "group_by"), theirs.value(QLatin1String("pivot")).toDouble(-1));
            const Measure pivot_l = median_of_3([&] {
                return QString::number(steps::quick_pivot(df, value, {key}, label, QStringLiteral("Sum")).df.num_cols());
            });
            print_row("quick pivot, the same with the 50-value category as labels", pivot_l, Measure(), Measure(),
                      theirs.value(QLatin1String("pivot_labels")).toDouble(-1));
            const QString out = QDir(args.dir).filePath(QStringLiteral("steps-bench-export.csv"));
            const QString out_vmr = QDir(args.dir).filePath(QStringLiteral("steps-bench-save.vmr"));
            struct Pair {
                const char *label;
                std::function<QString()> core;
                std::function<velmora::VMRThread *()> task;
            };
            const std::vector<Pair> pairs = {
                {"quick pivot: QuickPivotThread / its core call",
                 [&] { return QString::number(steps::quick_pivot(df, value, {key}, std::nullopt, QStringLiteral("Sum")).df.num_rows()); },
                 [&] { return new velmora::QuickPivotThread(&owner, wsm, value, {key}, std::nullopt, QStringLiteral("Sum")); }},
                {"quick stats: QuickStatThread / describe",
                 [&] { return QString::number(wsm->describe().num_rows()); },
                 [&] { return new velmora::QuickStatThread(&owner, wsm); }},
                {"column statistics: ColStatsThread / get_col_stats",
                 [&] { return wsm->get_col_stats(value).col_name; },
                 [&] { return new velmora::ColStatsThread(&owner, wsm, value); }},
                {"CSV export: ExportDataThread / export_to_csv",
                 [&] { return QString::number(wsm->export_to_csv(out).success); },
                 [&] { return new velmora::ExportDataThread(&owner, wsm, std::make_shared<LocalFileConnConf>(out)); }},
                {"dialog save with data: SaveWSThread / save_ws_to_local_path",
                 [&] { return QString::number(wsm->save_ws_to_local_path(out_vmr, true).success); },
                 [&] { return new velmora::SaveWSThread(&owner, wsm, std::make_shared<LocalFileConnConf>(out_vmr), true); }},
            };
            for (const Pair &pr : pairs) {
                const Measure core = median_of_3(pr.core);
                const Measure task = median_of_3([&] { return QString::number(through_coordinator(pr.task())); });
                std::printf("| %lld | %s | %s / %s (%+.1f %%) | | | | | |\n", (long long)rows, pr.label,
                            qPrintable(cell_t(task.t)), qPrintable(cell_t(core.t)),
                            core.t > 0 ? (task.t / core.t - 1.0) * 100.0 : 0.0);
                std::fflush(stdout);
            }
            // The auto-save runs on the UI thread, as the tab calls it: steps only, whatever the rows.
            const QString autosave = QDir(args.dir).filePath(QStringLiteral(".steps-bench.user.vmr"));
            const Measure auto_save = median_of_3([&] { return QString::number(wsm->save_ws_to_local_path(autosave, false, true).success); });
            std::printf("| %lld | auto-save (steps only, on the UI thread): save_ws_to_local_path | %s | | | | | |\n", (long long)rows,
                        qPrintable(cell_t(auto_save.t)));
            QFile::remove(out);
            QFile::remove(out_vmr);
            QFile::remove(autosave);
        }
        // The code tab's test in the application (TestCodeThread through the real coordinator): a
        // 10,000-row Top and Random sample of the worksheet's frame and a function returning df,
        // beside pandas doing the same on the frame it has loaded (head and sample, then the call).
        if (only.isEmpty() || only.contains(QLatin1String("code_tab"))) {
            const QJsonObject py = args.pandas ? run_pandas_script(QStringLiteral(VELMORA_STEPS_BENCH_PANDAS_SCRIPT),
                                                                   {csv, QStringLiteral("--code-tab")})
                                               : QJsonObject();
            auto wsm = std::make_shared<WorksheetManager>();
            wsm->ws.df = df;
            QObject owner;
            const QString code = QStringLiteral("def some_operation(df):\n    df['amount x 2'] = df['amount'] * 2\n"
                                                "    return df\n");
            for (const char *method : {"TOP", "RANDOM"}) {
                const Measure m = median_of_3([&] {
                    auto *task = new velmora::TestCodeThread(&owner, wsm, QString::fromLatin1(method), 10000, code, false,
                                                             false);
                    task->source_df = wsm->ws.df;
                    velmora::ThreadManager mgr;
                    bool done = false;
                    mgr.start_thread(task, [&](velmora::VMRThread *) { done = true; }, false);
                    while (!done)
                        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
                    const QString r = task->test_df ? QStringLiteral("%1 rows, %2 columns")
                                                          .arg(task->test_df->num_rows())
                                                          .arg(task->test_df->num_cols())
                                                    : task->op_result.msg.value_or(QStringLiteral("failed"));
                    delete task;
                    return r;
                });
                const double theirs_t =
                    py.value(QLatin1String(method[0] == 'T' ? "code_top" : "code_random")).toDouble(-1);
                std::printf("| %lld | code tab test, 10,000-row %s sample, a function returning df (%s) | %s | | | | %s | %.0f |\n",
                            (long long)rows, method, qPrintable(m.check), qPrintable(cell_t(m.t)),
                            qPrintable(cell_t(theirs_t)), m.mem_mb);
                std::fflush(stdout);
            }
        }
        for (const auto &[label, what] : mismatches)
            std::printf("  check differs at %lld rows, %s: %s\n", (long long)rows, qPrintable(label), qPrintable(what));
        if (!group_bits.isEmpty())
            std::printf("  (%lld rows: group by beside pandas: %s)\n", (long long)rows, qPrintable(group_bits));
        std::printf("  (%lld rows: the loaded frame holds %.0f MB of columns)\n", (long long)rows, df.memory_usage() / 1048576.0);
    }
    if (only.isEmpty())
        formula_builder_bench();
    return 0;
}
