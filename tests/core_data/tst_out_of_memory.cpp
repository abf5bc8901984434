// Running out of memory in a reader, a step or a worksheet file ends that operation with a clear
// error, leaves nothing half-loaded and the next attempt works. This process replaces operator
// new so that a test can refuse large allocations.

#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/xlsx.h"
#include "core/data/large_buffers.h"
#include "core/data/pool_threads.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"

#include "core/data/conn_conf.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include "support/sanitized.h"
#include "support/test_waits.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <thread>


namespace {
// 0: every allocation is served; otherwise allocations of this size or more fail.
std::atomic<std::size_t> g_refuse_from{0};

void *allocate(std::size_t n) {
    const std::size_t limit = g_refuse_from.load(std::memory_order_relaxed);
    if (limit && n >= limit)
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too, so every allocation and its release meet the same allocator.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

using namespace velmoracore;

namespace {

struct RefuseLarge {
    explicit RefuseLarge(std::size_t bytes) {
        // Kept blocks would serve what the test means to refuse.
        large_buffers_release_kept();
        g_refuse_from.store(bytes);
    }
    ~RefuseLarge() { g_refuse_from.store(0); }
};

DataFrame big_frame(std::int64_t rows) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i)
        v[std::size_t(i)] = (i * 7919) % 1000003;
    return DataFrame::from_columns({QStringLiteral("id")}, {Column::from_int64(std::move(v))});
}

using Action = std::function<void(const QString &dir)>;

// The machine's free memory as a test scripts it: room for a read of spare bytes, and the
// share of the margin such a read leaves.
struct ScriptedFree {
    explicit ScriptedFree(std::int64_t spare) {
        const std::int64_t free = spare + free_memory_margin_for(spare);
        set_free_memory_source([free] { return free; });
    }
    ~ScriptedFree() { set_free_memory_source({}); }
};

void write_bytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The read refused for want of free memory: its message, or empty when it was read.
QString refusal(const QString &path, std::int64_t spare) {
    ScriptedFree scripted(spare);
    DataFileReadOptions opts;
    opts.check_free_memory = true;
    try {
        read_data_file(path, opts);
    } catch (const MemoryError &e) {
        return e.message();
    }
    return {};
}

// A figure of this process's /proc status ("VmHWM", "VmRSS", "VmPeak"), in bytes.
std::int64_t status_bytes(const char *key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key) && line.size() > qsizetype(std::strlen(key)) && line[qsizetype(std::strlen(key))] == ':')
            return line.mid(qsizetype(std::strlen(key)) + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// What the process holds now, with what the allocator and the reuse pool keep given back.
std::int64_t resident_after_release() {
    large_buffers_release_kept();
    ::malloc_trim(0);
    return status_bytes("VmRSS");
}

// The resident peak starts again from what is resident now.
bool reset_peak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// A table of whole numbers, decimals and short texts, as each kind of file holds it.
QByteArray table_text(const QString &kind, int rows) {
    const bool csv = kind == QLatin1String("csv");
    const bool lines = kind == QLatin1String("jsonl");
    const bool columns = kind == QLatin1String("columns");
    QByteArray text;
    text.reserve(rows * 48);
    if (columns) {
        QByteArray id, x, label;
        for (int i = 0; i < rows; ++i) {
            const char *sep = i ? "," : "";
            id += sep + QByteArray::number(i);
            x += sep + QByteArray::number(i * 0.001, 'f', 3);
            label += sep + ("\"v" + QByteArray::number(i % 1000) + '"');
        }
        return "{\"id\":[" + id + "],\"x\":[" + x + "],\"label\":[" + label + "]}\n";
    }
    text = csv ? "id,x,label\n" : lines ? "" : "[";
    for (int i = 0; i < rows; ++i) {
        const QByteArray n = QByteArray::number(i), x = QByteArray::number(i * 0.001, 'f', 3), l = "v" + QByteArray::number(i % 1000);
        if (csv)
            text += n + ',' + x + ',' + l + '\n';
        else
            text += "{\"id\":" + n + ",\"x\":" + x + ",\"label\":\"" + l + "\"}" + (lines ? "\n" : i + 1 < rows ? ",\n" : "]\n");
    }
    return text;
}

#if !VELMORA_SANITIZED_BUILD
// The most a read counts that it needs: the least spare memory it is read with.
std::int64_t counted_need(const QString &path) {
    std::int64_t refused = 0, read = std::int64_t(4) << 30;
    while (read - refused > std::max<std::int64_t>(read / 64, 4096)) {
        const std::int64_t mid = refused + (read - refused) / 2;
        (refusal(path, mid).isEmpty() ? read : refused) = mid;
    }
    return read;
}
#endif

const char *LOAD_ENV = "VELMORA_TEST_LOAD_UNDER_CAP";
const char *CAP_ENV = "VELMORA_TEST_ADDRESS_CAP";
const char *ROOM_ENV = "VELMORA_TEST_ADDRESS_ROOM"; // a cap of what the child maps once its threads run, and this
const char *REFUSE_ENV = "VELMORA_TEST_REFUSE_FROM"; // allocations of this size or more fail in the child
const char *TIGHTEN_ENV = "VELMORA_TEST_TIGHTEN_AT"; // at this look at free memory, the cap drops to what is mapped

// The child's side of the address-space test: the application's load of the file under an
// address-space cap, then its peak and what the user would be told.
int load_under_cap() {
    const QString path = qEnvironmentVariable(LOAD_ENV);
    const std::int64_t cap = qEnvironmentVariable(CAP_ENV).toLongLong();
    if (cap > 0) {
        const rlimit lim{rlim_t(cap), rlim_t(cap)};
        if (::setrlimit(RLIMIT_AS, &lim) != 0)
            return 4;
    }
    start_pool_threads(); // as the application's and the worker's start
    if (const std::int64_t room = qEnvironmentVariable(ROOM_ENV).toLongLong(); room > 0) {
        const rlimit lim{rlim_t(status_bytes("VmSize") + room), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &lim) != 0)
            return 4;
    }
    std::optional<RefuseLarge> refuse;
    if (const std::int64_t from = qEnvironmentVariable(REFUSE_ENV).toLongLong(); from > 0)
        refuse.emplace(std::size_t(from));
    // A cap that comes once the read has begun, so that a later check than its first meets it,
    // whatever the machine's load makes the first check see.
    if (const int at = qEnvironmentVariable(TIGHTEN_ENV).toInt(); at > 0) {
        // The machine's free memory is far above the cap: the cap decides.
        set_free_memory_source([at, looks = 0]() mutable {
            if (++looks == at) {
                const rlimit lim{rlim_t(status_bytes("VmSize") + (std::int64_t(8) << 20)), RLIM_INFINITY};
                ::setrlimit(RLIMIT_AS, &lim);
            }
            return std::int64_t(64) << 30;
        });
    }
    QString outcome;
    const std::int64_t resident_before = status_bytes("VmRSS");
    reset_peak();
    try {
        WorksheetManager wsm;
        wsm.check_free_memory = true; // as the application's loads
        const OPResult r = wsm.load(std::make_shared<LocalFileConnConf>(path), {});
        outcome = r.success ? QStringLiteral("read %1").arg(wsm.ws.df.num_rows()) : QStringLiteral("failed: ") + r.msg.value_or(QString());
    } catch (const MemoryError &e) {
        outcome = QStringLiteral("refused: ") + e.message();
    } catch (...) {
        // What a task that fails shows its user.
        outcome = QStringLiteral("failed: ") + Err::message_of(std::current_exception());
    }
    const std::int64_t grew = status_bytes("VmHWM") - resident_before;
    std::printf("peak %lld\n%s\nresident %lld %lld %lld\n", (long long)status_bytes("VmPeak"), outcome.toUtf8().constData(),
                (long long)resident_before, (long long)status_bytes("VmRSS"), (long long)grew);
    std::fflush(stdout);
    // What the load ended with is told; the end of the process (its pool's threads, static
    // objects) is not what this child is for.
    ::_exit(0);
}

#if !VELMORA_SANITIZED_BUILD
struct ChildLoad {
    int exit_code = -1;
    bool crashed = true;
    std::int64_t peak = 0;
    QString outcome;
    // Resident before the load and after it ended (read or refused), and the most it added.
    std::int64_t resident_before = 0, resident_after = 0, grew = 0;
};

ChildLoad load_in_child(const QString &path, std::int64_t cap, std::int64_t room = 0, std::int64_t refuse_from = 0,
                        int tighten_at = 0) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(LOAD_ENV), path);
    env.insert(QString::fromLatin1(CAP_ENV), QString::number(cap));
    env.insert(QString::fromLatin1(ROOM_ENV), QString::number(room));
    env.insert(QString::fromLatin1(REFUSE_ENV), QString::number(refuse_from));
    env.insert(QString::fromLatin1(TIGHTEN_ENV), QString::number(tighten_at));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {});
    ChildLoad out;
    if (!p.waitForFinished(velmora_test::wait_ms())) {
        p.kill();
        p.waitForFinished();
        out.outcome = QStringLiteral("(did not end)");
        return out;
    }
    out.crashed = p.exitStatus() != QProcess::NormalExit;
    out.exit_code = p.exitCode();
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    if (lines.size() >= 2 && lines[0].startsWith("peak ")) {
        out.peak = lines[0].mid(5).toLongLong();
        out.outcome = QString::fromUtf8(lines[1]);
    }
    if (lines.size() >= 3 && lines[2].startsWith("resident ")) {
        const QList<QByteArray> f = lines[2].split(' ');
        if (f.size() == 4) {
            out.resident_before = f[1].toLongLong();
            out.resident_after = f[2].toLongLong();
            out.grew = f[3].toLongLong();
        }
    }
    return out;
}
#endif

} // namespace

Q_DECLARE_METATYPE(Action)

class TestOutOfMemory : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase();
    void readers_report_it_data();
    void readers_report_it();
    void worksheet_file_reports_it();
    void step_reports_it_and_keeps_the_frame();
    void read_refused_by_its_real_need_data();
    void read_refused_by_its_real_need();
    void first_layout_worksheet_data_refused();
    void parquet_refusal_names_the_whole_need_and_the_free_memory();
    void read_stops_when_it_outgrows_its_sample_data();
    void read_stops_when_it_outgrows_its_sample();
    void file_that_fits_is_read_though_its_sample_promises_more_data();
    void file_that_fits_is_read_though_its_sample_promises_more();
    void json_stopped_as_it_grows_and_freed_data();
    void json_stopped_as_it_grows_and_freed();
    void reads_that_fit_are_read_on_a_busy_machine_data();
    void reads_that_fit_are_read_on_a_busy_machine();
#if !VELMORA_SANITIZED_BUILD
    // Left out under a sanitizer: its shadow memory and quarantine are no reader's peak, do not
    // fit under an address-space cap and keep what was freed, and its operator new aborts on a
    // failed allocation instead of throwing. The plain build runs them.
    void reads_count_near_what_they_take_data();
    void reads_count_near_what_they_take();
    // The same, for the formats written from a frame (they take their time to write and read).
    void books_count_near_what_they_take_data();
    void books_count_near_what_they_take() { reads_count_near_what_they_take(); }
    void loads_under_address_space_caps_end_read_or_refused_data();
    void loads_under_address_space_caps_end_read_or_refused();
#endif
    void parquet_need_counts_every_row_group();
#if !VELMORA_SANITIZED_BUILD
    void csv_need_covers_what_it_takes_data();
    void csv_need_covers_what_it_takes();
    void json_peak_stays_near_its_frame_data();
    void json_peak_stays_near_its_frame();
    void json_need_covers_what_it_takes_data();
    void json_need_covers_what_it_takes();
    void refusal_under_an_address_space_limit_names_it_data();
    void refusal_under_an_address_space_limit_names_it();
    void a_refusal_states_its_need_and_limit_and_gives_back_data();
    void a_refusal_states_its_need_and_limit_and_gives_back();
    void many_small_reads_at_once_keep_nothing();
#endif
};

void TestOutOfMemory::initTestCase() {
    const DataFrame df = big_frame(1000000);
    write_parquet(df, m_dir.filePath("big.parquet"));
    write_json(big_frame(200000), m_dir.filePath("big.json"));
    write_xlsx(big_frame(100000), m_dir.filePath("big.xlsx"));
    write_bytes(m_dir.filePath("table_source.csv"), table_text(QStringLiteral("csv"), 600000));
}

void TestOutOfMemory::readers_report_it_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<int>("refuse_from");
    QTest::newRow("parquet") << "big.parquet" << qint64(1000000) << (4 << 20);
    QTest::newRow("json") << "big.json" << qint64(200000) << (1 << 20);
    QTest::newRow("xlsx") << "big.xlsx" << qint64(100000) << (512 << 10);
}

void TestOutOfMemory::readers_report_it() {
    QFETCH(QString, file);
    QFETCH(qint64, rows);
    QFETCH(int, refuse_from);
    const QString path = m_dir.filePath(file);
    {
        RefuseLarge refuse{std::size_t(refuse_from)};
        try {
            read_data_file(path);
            QFAIL("the file was read");
        } catch (const MemoryError &e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("Not enough memory to read %1: ").arg(file)), qPrintable(e.message()));
        }
    }
    QCOMPARE(read_data_file(path).num_rows(), rows); // usable again
}

void TestOutOfMemory::worksheet_file_reports_it() {
    WorksheetManager saved;
    saved.load(InMemoryConnConf::create(saved.ws.ws_uuid, big_frame(1000000)));
    const QString path = m_dir.filePath("big.vmr");
    QVERIFY(saved.save_ws_to_local_path(path, true).success);

    WorksheetManager wsm;
    const QString uuid = wsm.ws.ws_uuid;
    {
        RefuseLarge refuse{4 << 20};
        try {
            wsm.open_ws(path);
            QFAIL("the worksheet was opened");
        } catch (const MemoryError &e) {
            QVERIFY2(e.message().startsWith(QLatin1String("Could not open worksheet 'big.vmr': Not enough memory to read")),
                     qPrintable(e.message()));
        }
    }
    QCOMPARE(wsm.ws.ws_uuid, uuid); // nothing half-loaded
    QCOMPARE(wsm.ws.df.num_rows(), 0);
    wsm.open_ws(path);
    QCOMPARE(wsm.ws.df.num_rows(), 1000000);
}

void TestOutOfMemory::step_reports_it_and_keeps_the_frame() {
    DataFrame df = big_frame(1000000);
    const DataFrame before = df;
    const Step sort(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"id"}}});
    OPResult r;
    {
        RefuseLarge refuse{4 << 20};
        r = run_step(df, sort, StepContext{});
    }
    QVERIFY(!r.success);
    QVERIFY2(r.msg.value_or(QString()).startsWith(QLatin1String("Not enough memory to run Sort")), qPrintable(r.msg.value_or(QString())));
    QVERIFY(df.equals(before));
    QVERIFY(run_step(df, sort, StepContext{}).success);

    // Refused at whichever allocation, a step gives back what it had taken as it says so: none
    // of it waits in the keep of column blocks for a next step.
    const DataFrame three = DataFrame::from_columns({"a", "b", "c"}, {before.column(0), before.column(0), before.column(0)});
    const std::vector<Step> steps{
        Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"a"}}}),
        Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"a", "b"}}}),
        Step(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, QStringLiteral("x")},
                                               {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[a] * 2 + col[b] % 7")}}),
        Step(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[a] > 30 and col[b] < 900000")}})};
    int refused = 0;
    for (const Step &step : steps)
        for (const std::size_t mb : {1, 2, 4, 8, 16, 32}) {
            DataFrame d = three;
            const DataFrame was = d;
            OPResult run;
            {
                RefuseLarge refuse{mb << 20};
                run = run_step(d, step, StepContext{});
            }
            if (run.success)
                continue;
            ++refused;
            const QString said = QStringLiteral("%1 refused at %2 MB").arg(step.get_friendly_name()).arg(mb);
            QVERIFY2(run.msg.value_or(QString()).startsWith(QLatin1String("Not enough memory to run")), qPrintable(said + run.msg.value_or(QString())));
            QVERIFY2(d.equals(was), qPrintable(said));
            QVERIFY2(large_buffers_kept_bytes() == 0, qPrintable(said + QStringLiteral(": %1 bytes kept").arg(large_buffers_kept_bytes())));
        }
    QVERIFY(refused > 0);
}

// Files whose frame takes far more than their bytes: refused when that frame passes the free
// memory (though their size would fit), read when it fits.
void TestOutOfMemory::read_refused_by_its_real_need_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QByteArray narrow = "n\n", empty = "a,b,c,d\n";
    for (int i = 0; i < 200000; ++i)
        narrow += QByteArray::number(i % 10) + '\n';
    for (int i = 0; i < 100000; ++i)
        empty += ",,,\n";
    QTest::newRow("narrow numbers") << "narrow.csv" << narrow;
    QTest::newRow("empty fields") << "empty.csv" << empty;
}

void TestOutOfMemory::read_refused_by_its_real_need() {
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    const QString path = m_dir.filePath(file);
    write_bytes(path, text);
    const std::int64_t frame = read_data_file(path).memory_usage();
    QVERIFY2(frame > 2 * text.size(), qPrintable(QString::number(frame)));
    const QString refused = refusal(path, (text.size() + frame) / 2);
    QVERIFY2(refused.startsWith(QStringLiteral("Not enough memory to read %1: it needs about ").arg(file)), qPrintable(refused));
    QVERIFY2(refusal(path, 2 * frame).isEmpty(), qPrintable(refusal(path, 2 * frame)));
}

// A worksheet file of the first layout holds its data as CSV: that data is checked as a CSV
// file's is.
void TestOutOfMemory::first_layout_worksheet_data_refused() {
    QByteArray data = "a,b,c,d\n";
    for (int i = 0; i < 100000; ++i)
        data += ",,,\n";
    const QString path = m_dir.filePath(QStringLiteral("v1.vmr"));
    {
        ZipWriter zw(path);
        zw.open();
        zw.add(QStringLiteral("worksheet.json"), QByteArray(R"({"version": 1, "ws_uuid": "u-1", "tab_name": "t"})"));
        zw.add(QStringLiteral("data.csv"), data);
        zw.commit();
    }
    const std::int64_t frame = read_csv_bytes(data).memory_usage();
    QVERIFY(frame > 2 * data.size());
    {
        ScriptedFree scripted((data.size() + frame) / 2);
        WorksheetManager wsm;
        wsm.check_free_memory = true;
        try {
            wsm.open_ws(path);
            QFAIL("the worksheet was opened");
        } catch (const MemoryError &e) {
            QVERIFY2(e.message().startsWith(QLatin1String("Could not open worksheet 'v1.vmr': Not enough memory to read its data: "
                                                          "it needs about ")),
                     qPrintable(e.message()));
        }
        QCOMPARE(wsm.ws.df.num_rows(), 0);
    }
    ScriptedFree scripted(2 * frame);
    WorksheetManager wsm;
    wsm.check_free_memory = true;
    wsm.open_ws(path);
    QCOMPARE(wsm.ws.df.num_rows(), 100000);
}

// A small Parquet file whose dictionary text grows past the free memory once repeated for its
// rows: its refusal names what the whole read needs and what is free, not the setting's share.
void TestOutOfMemory::parquet_refusal_names_the_whole_need_and_the_free_memory() {
    std::vector<std::string> city;
    for (int i = 0; i < 12000; ++i)
        city.push_back(std::string(8191, char('a' + i % 3)) + char('0' + i % 3));
    const QString path = m_dir.filePath(QStringLiteral("cities.parquet"));
    write_parquet(DataFrame::from_columns({QStringLiteral("city")}, {Column::from_strings(city)}), path);
    QVERIFY(QFileInfo(path).size() < (1 << 20));
    const std::int64_t spare = std::int64_t(40) << 20;
    const std::int64_t free = spare + free_memory_margin_for(spare);
    const QString refused = refusal(path, spare);
    QVERIFY2(refused.contains(QStringLiteral("its column city would take 94 MB of text")), qPrintable(refused));
    QVERIFY2(refused.contains(QStringLiteral(": this machine has %1 MB free").arg((free + (1 << 19)) >> 20)), qPrintable(refused));
    QVERIFY2(!refused.contains(QStringLiteral("reader_memory_percent")), qPrintable(refused));
    const QRegularExpressionMatch need = QRegularExpression(QStringLiteral("about (\\d+) MB in all")).match(refused);
    QVERIFY2(need.hasMatch() && need.captured(1).toLongLong() >= 94, qPrintable(refused));
    QVERIFY(refusal(path, std::int64_t(400) << 20).isEmpty());
}

// A file whose first rows are long texts and the rest short numbers: its sample promises few
// rows, the read finds many and stops as it learns so; then it reads again.
void TestOutOfMemory::read_stops_when_it_outgrows_its_sample_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("threads"); // 0: the machine's
    QTest::newRow("csv") << "misleading.csv" << 0;
    QTest::newRow("csv, one thread") << "misleading.csv" << 1;
    QTest::newRow("json lines") << "misleading.jsonl" << 0;
}

void TestOutOfMemory::read_stops_when_it_outgrows_its_sample() {
    QFETCH(QString, file);
    QFETCH(int, threads);
    const bool csv = file.endsWith(QLatin1String(".csv"));
    QByteArray text = csv ? "label,n\n" : "";
    const QByteArray long_text(200, 'x');
    for (int i = 0; i < 2100; ++i)
        text += csv ? long_text + ',' + QByteArray::number(i) + '\n'
                    : "{\"label\":\"" + long_text + "\",\"a\":1,\"b\":2,\"n\":" + QByteArray::number(i) + "}\n";
    for (int i = 0; i < 300000; ++i)
        text += csv ? "," + QByteArray::number(i % 10) + '\n' : QByteArray("{}\n");
    const QString path = m_dir.filePath(file);
    write_bytes(path, text);
    const std::int64_t frame = read_data_file(path).memory_usage();
    const std::int64_t estimate = estimate_read_bytes(path);
    const std::int64_t spare = (estimate + frame) / 2;
    QVERIFY2(estimate < spare && spare < frame, qPrintable(QStringLiteral("%1 %2").arg(estimate).arg(frame)));
    QString refused = threads == 1 ? QString() : refusal(path, spare);
    if (threads == 1) {
        // As the application's read watches it, on one thread.
        ScriptedFree scripted(spare);
        const CsvMemoryEstimate sample = estimate_csv_memory(text.constData(), text.size());
        ReadMemoryWatch watch(file);
        watch.start(std::int64_t(sample.bytes_per_row * double(sample.rows)), text.size()); // the check before the read
        CsvReadOptions opts;
        opts.max_threads = 1;
        opts.memory_watch = &watch;
        try {
            read_csv(path, opts);
            QFAIL("the file was read");
        } catch (const MemoryError &e) {
            refused = e.message();
        }
    }
    QVERIFY2(refused.startsWith(QStringLiteral("Not enough memory to read %1: it needs about ").arg(file)), qPrintable(refused));
    QCOMPARE(read_data_file(path).num_rows(), qint64(302100));
    // A read's peak passes its frame: the JSON reader's columns grow by doubling.
    QVERIFY(refusal(path, 3 * frame).isEmpty());
}

// Long rows first, then short ones: the sample of the long rows promises far more memory than
// the file takes. The read starts, needs what it holds, and is refused only when that passes
// the free memory.
void TestOutOfMemory::file_that_fits_is_read_though_its_sample_promises_more_data() {
    QTest::addColumn<int>("threads"); // 0: the machine's
    QTest::newRow("csv") << 0;
    QTest::newRow("csv, one thread") << 1;
}

void TestOutOfMemory::file_that_fits_is_read_though_its_sample_promises_more() {
    QFETCH(int, threads);
    QByteArray text = "n,label\n";
    const QByteArray long_text(1000, 'y');
    for (int i = 0; i < 2000; ++i)
        text += QByteArray::number(100000 + i) + ',' + long_text + '\n';
    // Enough of them that the rows are counted over the whole file, not by the first ones.
    for (int i = 0; i < 1000000; ++i)
        text += "1,a\n";
    const QString path = m_dir.filePath(QStringLiteral("short_first.csv"));
    write_bytes(path, text);
    const std::int64_t frame = read_data_file(path).memory_usage();
    const std::int64_t estimate = estimate_read_bytes(path);
    const std::int64_t spare = 4 * frame; // the read's real need, with room for its peak
    QVERIFY2(estimate > spare, qPrintable(QStringLiteral("%1 %2").arg(estimate).arg(frame)));
    auto read = [&](std::int64_t free) -> QString {
        if (threads == 0)
            return refusal(path, free);
        // As the application's read watches it, on one thread.
        ScriptedFree scripted(free);
        const CsvMemoryEstimate sample = estimate_csv_memory(text.constData(), text.size());
        ReadMemoryWatch watch(QStringLiteral("short_first.csv"));
        CsvReadOptions opts;
        opts.max_threads = 1;
        opts.memory_watch = &watch;
        try {
            watch.start(std::int64_t(sample.bytes_per_row * CSV_PEAK_OVER_FRAME * double(sample.rows)), text.size());
            if (read_csv(path, opts).num_rows() != 1002000)
                return QStringLiteral("wrong rows");
        } catch (const MemoryError &e) {
            return e.message();
        }
        return {};
    };
    QString refused = read(spare);
    QVERIFY2(refused.isEmpty(), qPrintable(refused));
    // What it holds passes what is free: refused, as before.
    refused = read(frame / 2);
    QVERIFY2(refused.startsWith(QLatin1String("Not enough memory to read short_first.csv: it needs about ")), qPrintable(refused));
}

// Long rows first, then many short ones with one of their keys: the other columns grow only
// when the read pads them at the end. The read is stopped as its rows are counted, near the free
// memory, and what it took goes back.
void TestOutOfMemory::json_stopped_as_it_grows_and_freed_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("json lines, in parts at once") << "grows.jsonl";
    QTest::newRow("json array") << "grows.json";
    QTest::newRow("json object of columns") << "columns.json";
}

void TestOutOfMemory::json_stopped_as_it_grows_and_freed() {
    QFETCH(QString, file);
    const bool array = file == QLatin1String("grows.json");
    QByteArray text = array ? "[" : "";
    const QByteArray long_text(200, 'x');
    if (file == QLatin1String("columns.json")) {
        // One column of short numbers, read whole: its values take four times its text.
        text = "{\"n\":[" + QByteArray("5,").repeated(16000000) + "5]}\n";
    } else {
        for (int i = 0; i < 2100; ++i)
            text += "{\"label\":\"" + long_text + "\",\"a\":1,\"b\":2,\"n\":" + QByteArray::number(i) + (array ? "},\n" : "}\n");
        text += QByteArray(array ? "{\"n\":5},\n" : "{\"n\":5}\n").repeated(3000000);
        if (array)
            text = text.chopped(2) + "]\n";
    }
    const QString path = m_dir.filePath(file);
    write_bytes(path, text);
    const std::int64_t frame = read_data_file(path).memory_usage();
    const std::int64_t spare = 80 << 20;
    // It starts (its sample and its size both fit) and needs more.
    QVERIFY2(frame > spare && std::min<std::int64_t>(estimate_read_bytes(path), text.size()) < spare,
             qPrintable(QStringLiteral("%1 %2").arg(frame).arg(estimate_read_bytes(path))));

    const std::int64_t before = resident_after_release();
    QVERIFY(reset_peak());
    const QString refused = refusal(path, spare);
    const std::int64_t peak = status_bytes("VmHWM") - before;
    QVERIFY2(refused.startsWith(QStringLiteral("Not enough memory to read %1: it needs about ").arg(file)), qPrintable(refused));
    // Stopped as it passed the free memory (its text is mapped besides, and it grows a stretch
    // between its looks), not once it held the frame; a sanitizer's shadow and quarantine make
    // the peak no measure of that.
    if (!VELMORA_SANITIZED)
        QVERIFY2(peak < spare + text.size() + (std::int64_t(8) << 20),
                 qPrintable(QStringLiteral("peak %1 MB, frame %2 MB").arg(peak >> 20).arg(frame >> 20)));
    if (!VELMORA_SANITIZED)
        QVERIFY2(resident_after_release() - before < (16 << 20), qPrintable(QString::number(resident_after_release() - before)));
}

void TestOutOfMemory::reads_that_fit_are_read_on_a_busy_machine_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("rows");
    QTest::newRow("64 bytes of csv") << "orders.csv" << 3;
    QTest::newRow("64 bytes of json lines") << "orders.jsonl" << 1;
    QTest::newRow("30 MB of csv") << "big_orders.csv" << 1400000;
    QTest::newRow("30 MB of json lines") << "big_orders.jsonl" << 700000;
    QTest::newRow("xlsx") << "orders.xlsx" << 100000;
    QTest::newRow("parquet") << "orders.parquet" << 1000000;
}

// 700 MB free, far less than the margin of a large machine: every read that fits in it is read.
void TestOutOfMemory::reads_that_fit_are_read_on_a_busy_machine() {
    QFETCH(QString, file);
    QFETCH(int, rows);
    const QString path = m_dir.filePath(file);
    if (file.endsWith(QLatin1String(".xlsx")))
        write_xlsx(big_frame(rows), path);
    else if (file.endsWith(QLatin1String(".parquet")))
        write_parquet(big_frame(rows), path);
    else
        write_bytes(path, table_text(QFileInfo(file).suffix(), rows));
    set_free_memory_source([] { return std::int64_t(700) << 20; });
    const auto restore = qScopeGuard([] { set_free_memory_source({}); });
    DataFileReadOptions opts;
    opts.check_free_memory = true;
    QString refused;
    std::int64_t got = -1;
    try {
        got = read_data_file(path, opts).num_rows();
    } catch (const MemoryError &e) {
        refused = e.message();
    }
    QVERIFY2(refused.isEmpty(), qPrintable(refused));
    QCOMPARE(got, qint64(rows));
}

#if !VELMORA_SANITIZED_BUILD
void TestOutOfMemory::reads_count_near_what_they_take_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("rows");
    QTest::newRow("csv") << "table.csv" << "csv" << 600000;
    QTest::newRow("json lines") << "table.jsonl" << "jsonl" << 600000;
    // Parts of tens of thousands of rows each, counted as they grow.
    QTest::newRow("json lines, long parts") << "long_table.jsonl" << "jsonl" << 2400000;
    QTest::newRow("json array") << "table.json" << "json" << 600000;
    QTest::newRow("json object of columns") << "table_columns.json" << "columns" << 600000;
}

void TestOutOfMemory::books_count_near_what_they_take_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("rows");
    // Half the text files' rows: a workbook's parts count as they grow all the same.
    QTest::newRow("xlsx") << "table.xlsx" << "xlsx" << 300000;
    QTest::newRow("parquet") << "table.parquet" << "parquet" << 600000;
}

// What each reader counts that it needs is within a small factor of what it is seen to take at
// its peak (its text included); a file of rows is read with about that peak free (and the
// margin's share of it), and each is refused with much less.
void TestOutOfMemory::reads_count_near_what_they_take() {
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(int, rows);
    const QString path = m_dir.filePath(file);
    const bool text_file = kind != QLatin1String("xlsx") && kind != QLatin1String("parquet");
    if (text_file) {
        write_bytes(path, table_text(kind, rows));
    } else {
        const DataFrame df = read_data_file(m_dir.filePath(QStringLiteral("table_source.csv"))).head(rows);
        kind == QLatin1String("xlsx") ? write_xlsx(df, path) : write_parquet(df, path);
    }
    const std::int64_t before = resident_after_release();
    QVERIFY(reset_peak());
    std::int64_t peak = 0;
    {
        const DataFrame df = read_data_file(path);
        QCOMPARE(df.num_rows(), qint64(rows));
        peak = status_bytes("VmHWM") - before;
    }
    const std::int64_t counted = counted_need(path);
    const QString figures = QStringLiteral("counted %1 MB, peak %2 MB").arg(counted >> 20).arg(peak >> 20);
    qInfo().noquote() << figures;
    QVERIFY2(counted >= peak / 3 && counted <= 2 * peak, qPrintable(figures));
    if (text_file && kind != QLatin1String("columns")) {
        // The peak of a read in parallel parts varies with how they overlap: a quarter more.
        const QString refused = refusal(path, peak * 5 / 4);
        QVERIFY2(refused.isEmpty(), qPrintable(refused + figures));
    }
    QVERIFY2(refusal(path, peak / 4).startsWith(QStringLiteral("Not enough memory to read %1: ").arg(file)), qPrintable(figures));
}

// The application's load in a child process whose address space is capped between about half
// and a little more than the load's own peak: it ends read or refused with the refusal's
// words, never with the allocator's "std::bad_alloc" and never by a crash.
void TestOutOfMemory::loads_under_address_space_caps_end_read_or_refused_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("csv, numbers") << "caps_numbers.csv";
    QTest::newRow("csv, long rows then short") << "caps_misleading.csv";
    QTest::newRow("json lines") << "caps.jsonl";
    QTest::newRow("json array") << "caps.json";
    QTest::newRow("parquet") << "caps.parquet";
    QTest::newRow("xlsx") << "caps.xlsx";
}

void TestOutOfMemory::loads_under_address_space_caps_end_read_or_refused() {
    QFETCH(QString, file);
    const QString path = m_dir.filePath(file);
    if (!QFileInfo::exists(path)) {
        QByteArray text;
        if (file == QLatin1String("caps_numbers.csv")) {
            text = "a,b,c\n";
            for (int i = 0; i < 4000000; ++i)
                text += QByteArray::number(i) + ',' + QByteArray::number(i % 97) + ",7\n";
        } else if (file == QLatin1String("caps_misleading.csv")) {
            text = "label,n\n";
            for (int i = 0; i < 2100; ++i)
                text += QByteArray(200, 'x') + ',' + QByteArray::number(i) + '\n';
            text += QByteArray(",5\n").repeated(12000000);
        } else if (file == QLatin1String("caps.jsonl") || file == QLatin1String("caps.json")) {
            const bool array = file.endsWith(QLatin1String(".json"));
            text = array ? "[" : "";
            for (int i = 0; i < 1500000; ++i)
                text += "{\"id\":" + QByteArray::number(i) + ",\"t\":\"v" + QByteArray::number(i % 1000) + "\"}" + (array ? ",\n" : "\n");
            if (array)
                text = text.chopped(2) + "]\n";
        }
        if (!text.isEmpty()) {
            write_bytes(path, text);
        } else {
            std::vector<std::int64_t> v(file.endsWith(QLatin1String(".xlsx")) ? 600000 : 12000000);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = std::int64_t(i * 7919 % 1000003);
            const DataFrame df = DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("twice")},
                                                         {Column::from_int64(v), Column::from_int64(std::vector<std::int64_t>(v))});
            if (file.endsWith(QLatin1String(".xlsx")))
                write_xlsx(df, path);
            else
                write_parquet(df, path);
        }
    }
    const ChildLoad free_run = load_in_child(path, 0);
    QVERIFY2(!free_run.crashed && free_run.outcome.startsWith(QLatin1String("read ")), qPrintable(free_run.outcome));
    QStringList seen;
    for (const int percent : {55, 65, 75, 85, 95, 105, 115}) {
        const ChildLoad run = load_in_child(path, free_run.peak * percent / 100);
        const QString said = QStringLiteral("%1%: %2").arg(percent).arg(run.outcome);
        seen << said.left(160);
        QVERIFY2(!run.crashed && run.exit_code == 0, qPrintable(said));
        QVERIFY2(!run.outcome.contains(QLatin1String("bad_alloc")), qPrintable(said));
        // A refusal is a MemoryError, in the words of the reader or of the free memory's check.
        QVERIFY2(run.outcome.startsWith(QLatin1String("read ")) ||
                     run.outcome.startsWith(QLatin1String("refused: Not enough memory")) ||
                     (run.outcome.startsWith(QLatin1String("refused: ")) && run.outcome.contains(QLatin1String("Nothing was read."))),
                 qPrintable(said));
    }
    qInfo().noquote() << seen.join(QLatin1Char('\n'));
}
#endif

// Eight row groups of dictionary text: the need counted before the read holds every row group's
// text as its values repeated for each row, and is at least what the read is seen to take; its
// refusal names the whole read and what is free, and with that need free it reads.
void TestOutOfMemory::parquet_need_counts_every_row_group() {
    const std::int64_t rows = std::int64_t(1) << 20;
    std::vector<std::string> label(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i)
        label[std::size_t(i)] = std::string(120, char('a' + i % 26)) + std::to_string(i % 40);
    const QString path = m_dir.filePath(QStringLiteral("groups.parquet"));
    write_parquet(DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("label")},
                                          {Column::from_int64(std::vector<std::int64_t>(std::size_t(rows), 7)),
                                           Column::from_strings(label)}),
                  path);
    label = {};
    QVERIFY(QFileInfo(path).size() < (16 << 20)); // the text is a dictionary's
    const std::int64_t need = estimate_read_bytes(path);
    const std::int64_t text = rows * 121;
    QVERIFY2(need >= text, qPrintable(QString::number(need)));

    if (!VELMORA_SANITIZED) {
        const std::int64_t before = resident_after_release();
        QVERIFY(reset_peak());
        ParquetReadInfo info;
        {
            const DataFrame df = read_parquet(path, std::nullopt, &info);
            QCOMPARE(df.num_rows(), rows);
        }
        const std::int64_t peak = status_bytes("VmHWM") - before;
        QCOMPARE(info.row_groups, qint64(8));
        qInfo().noquote() << QStringLiteral("need %1 MB, grew %2 MB").arg(need >> 20).arg(peak >> 20);
        QVERIFY2(need >= peak, qPrintable(QStringLiteral("need %1 MB, grew %2 MB").arg(need >> 20).arg(peak >> 20)));
    }

    const std::int64_t spare = need / 2;
    const std::int64_t free = spare + free_memory_margin_for(spare);
    const QString refused = refusal(path, spare);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^Not enough memory to read groups.parquet: its column label would take (\\d[\\d,]*) MB of "
                                          "text once its dictionary values are repeated for its 1048576 rows in 8 row groups, "
                                          "and the read about (\\d[\\d,]*) MB in all, more than the (\\d[\\d,]*) MB left for it: this "
                                          "machine has (\\d[\\d,]*) MB free, "))
            .match(refused);
    QVERIFY2(m.hasMatch(), qPrintable(refused));
    // Every size in one unit (MB of 2^20 bytes) and one format (English separators).
    const auto mb = [](std::int64_t bytes) { return QLocale(QLocale::English).toString(qint64((bytes + (1 << 19)) >> 20)); };
    QVERIFY2(QLocale(QLocale::English).toLongLong(m.captured(1)) >= text >> 20, qPrintable(refused));
    QCOMPARE(m.captured(2), mb(need));
    QVERIFY2(QLocale(QLocale::English).toLongLong(m.captured(3)) < QLocale(QLocale::English).toLongLong(m.captured(2)), qPrintable(refused));
    QCOMPARE(m.captured(4), mb(free));
    const QString read = refusal(path, need + need / 8);
    QVERIFY2(read.isEmpty(), qPrintable(read));
}

#if !VELMORA_SANITIZED_BUILD
void TestOutOfMemory::csv_need_covers_what_it_takes_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"numbers and short texts", "long texts", "long texts, quotes doubled", "long texts, Windows-1252",
                             "long texts, UTF-16"})
        QTest::newRow(kind) << kind;
}

// What a CSV read needs, before it starts and in a refusal's words at each of its checks, is at
// least what it is seen to take (the resident peak it adds, its text held by the test); and the
// read is read with that need free.
void TestOutOfMemory::csv_need_covers_what_it_takes() {
    QFETCH(QString, kind);
    QByteArray text;
    if (kind == QLatin1String("numbers and short texts")) {
        text = table_text(QStringLiteral("csv"), 1500000);
    } else {
        static const char *words[] = {"river", "stone", "lantern", "harbour", "quiet", "amber", "market", "window"};
        text = "id,text,code\n";
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int r = 0; r < 200000; ++r) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            text += QByteArray::number(r) + ",\"";
            if (kind.contains(QLatin1String("quotes")))
                text += "\"\"quoted\"\" ";
            if (kind.contains(QLatin1String("1252")))
                text += "caf\xe9 ";
            for (std::size_t n = 0, len = 40 + x % 361, w = x; n < len; w = w * 6364136223846793005ull + 1442695040888963407ull) {
                text += words[(w >> 33) % 8];
                text += (w >> 40) % 5 == 0 ? ", " : " ";
                n += std::strlen(words[(w >> 33) % 8]) + 1;
            }
            text += "\",C" + QByteArray::number(qulonglong(x % 1000)) + '\n';
        }
        if (kind.contains(QLatin1String("UTF-16"))) {
            const QString decoded = QString::fromUtf8(text);
            text = QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char *>(decoded.utf16()), decoded.size() * 2);
        }
    }
    const QString path = m_dir.filePath(QStringLiteral("need.csv"));
    write_bytes(path, text);
    const std::int64_t need = estimate_read_bytes(path);
    const std::int64_t before = resident_after_release();
    QVERIFY(reset_peak());
    std::int64_t rows = 0;
    {
        const DataFrame df = read_csv_bytes(text, {}, QStringLiteral("need.csv"));
        rows = df.num_rows();
    }
    const std::int64_t grew = status_bytes("VmHWM") - before;
    const QString figures = QStringLiteral("need %1 MB, grew %2 MB").arg(need >> 20).arg(grew >> 20);
    qInfo().noquote() << figures;
    QVERIFY2(need >= grew, qPrintable(figures));
    // Refused at any of its checks, the read states a need of at least what it takes, and at
    // most a quarter more than it takes with the pages of the file it maps.
    const std::int64_t with_map = (grew + text.size()) >> 20;
    for (const std::int64_t spare : {grew / 4, grew / 2, grew * 3 / 4, grew * 9 / 10}) {
        const QString refused = refusal(path, spare);
        if (refused.isEmpty())
            continue;
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("it needs about ([\\d,]+) MB")).match(refused);
        QVERIFY2(m.hasMatch(), qPrintable(refused));
        const std::int64_t stated = QLocale(QLocale::English).toLongLong(m.captured(1));
        QVERIFY2(stated >= grew >> 20, qPrintable(figures + QLatin1Char(' ') + refused));
        QVERIFY2(stated <= with_map * 5 / 4 + 1, qPrintable(figures + QStringLiteral(", %1 MB with its map: ").arg(with_map) + refused));
    }
    const QString read = refusal(path, need + need / 8);
    QVERIFY2(read.isEmpty(), qPrintable(read));
    QCOMPARE(read_data_file(path).num_rows(), rows);
}

void TestOutOfMemory::json_peak_stays_near_its_frame_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"numbers and short texts", "many keys, gaps", "long texts", "a megabyte of text a part",
                             "keys of the first rows only"})
        QTest::newRow(kind) << kind;
}

// A JSON-lines read in parallel parts peaks near the frame it makes, whatever its texts' length,
// and at the same height each time: its parts grow in place and are given back as they are
// copied into the frame. (Its columns grew by doubling beside outgrown buffers kept for reuse,
// and were joined beside the parts: 1.5 to 2.5 times the frame, some tens of megabytes apart
// from one read to the next.)
void TestOutOfMemory::json_peak_stays_near_its_frame() {
    if (VELMORA_SANITIZED)
        QSKIP("a sanitizer's shadow memory is no reader's peak");
    QFETCH(QString, kind);
    static const char *words[] = {"river", "stone", "lantern", "harbour", "quiet", "amber", "market", "window"};
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    const auto sentence = [&](std::size_t len) {
        QByteArray t;
        for (std::uint64_t w = next(); std::size_t(t.size()) < len; w = w * 6364136223846793005ull + 1442695040888963407ull)
            t += QByteArray(words[(w >> 33) % 8]) + ' ';
        return t;
    };
    QByteArray text;
    if (kind == QLatin1String("numbers and short texts")) {
        text = table_text(QStringLiteral("jsonl"), 1500000);
    } else if (kind == QLatin1String("many keys, gaps")) {
        for (int r = 0; r < 400000; ++r) {
            const std::uint64_t v = next();
            text += "{\"id\":" + QByteArray::number(r) + ",\"n\":" + QByteArray::number(qulonglong(v % 100000)) +
                    ",\"price\":" + (v % 20 == 0 ? QByteArray("null") : QByteArray::number(double(v % 100000) / 100, 'f', 2)) +
                    ",\"share\":" + (v % 7 == 0 ? QByteArray("null") : QByteArray::number(double(v % 1000) / 1000, 'f', 3)) +
                    ",\"city\":\"city_" + QByteArray::number(qulonglong(v % 40)) + "\",\"note\":\"" + sentence(10 + v % 30) +
                    "\",\"at\":\"2024-01-" + QByteArray::number(qulonglong(10 + v % 18)) + "T10:00:00\",\"member\":" +
                    (v & 1 ? "true" : "false") + "}\n";
        }
    } else if (kind == QLatin1String("long texts")) {
        for (int r = 0; r < 50000; ++r)
            text += "{\"id\":" + QByteArray::number(r) + ",\"t\":\"" + sentence(2000 + next() % 2000) + "\"}\n";
    } else if (kind == QLatin1String("a megabyte of text a part")) {
        // The parts' texts just past what the heap holds before they are mapped.
        for (int r = 0; r < 120000; ++r)
            text += "{\"id\":" + QByteArray::number(r) + ",\"t\":\"" + sentence(300 + next() % 500) + "\"}\n";
    } else {
        // Keys only the first rows give: the other parts lack them, and the frame has their gaps.
        for (int i = 0; i < 2100; ++i)
            text += "{\"label\":\"" + QByteArray(200, 'x') + "\",\"a\":1,\"b\":2,\"n\":" + QByteArray::number(i) + "}\n";
        text += QByteArray("{\"n\":5}\n").repeated(3000000);
    }
    const QString path = m_dir.filePath(QStringLiteral("peak.jsonl"));
    write_bytes(path, text);
    const std::int64_t file = text.size();
    text.clear();
    text.squeeze();
    const std::int64_t frame = read_data_file(path).memory_usage();
    std::int64_t least = std::numeric_limits<std::int64_t>::max(), most = 0;
    // Each read in a process of its own, as the application's load: one process's heap keeps
    // what a read gave back, and the next read's growth would not show it.
    for (int run = 0; run < 3; ++run) {
        const ChildLoad load = load_in_child(path, 0);
        QVERIFY2(!load.crashed && load.outcome.startsWith(QLatin1String("read ")), qPrintable(load.outcome));
        // Its text is mapped and read whole: every page of it is in the peak.
        const std::int64_t peak = load.grew - file;
        least = std::min(least, peak);
        most = std::max(most, peak);
    }
    const QString figures = QStringLiteral("frame %1 MB, peaks %2 to %3 MB").arg(frame >> 20).arg(least >> 20).arg(most >> 20);
    qInfo().noquote() << figures;
    // A quarter more at most, and what the parts' small arrays keep in the heap (tens of parts,
    // a few kilobytes a column each).
    QVERIFY2(most <= frame * 5 / 4 + (std::int64_t(32) << 20), qPrintable(figures));
    QVERIFY2(most - least <= frame / 16 + (std::int64_t(8) << 20), qPrintable(figures));
}

void TestOutOfMemory::json_need_covers_what_it_takes_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"numbers and short texts", "text-heavy", "long texts", "workbook of long texts"})
        QTest::newRow(kind) << kind;
}

// What a JSON-lines or workbook read states in a refusal at each of its checks is at least what
// it is seen to take of the free memory (the resident peak it adds but the pages of the file it
// maps, which the free figure counts as free either way), at most a quarter more, and more than
// the room it names; and the read is read with that need free.
void TestOutOfMemory::json_need_covers_what_it_takes() {
    if (VELMORA_SANITIZED)
        QSKIP("a sanitizer's shadow memory is no reader's peak");
    QFETCH(QString, kind);
    QByteArray text;
    if (kind == QLatin1String("numbers and short texts")) {
        text = table_text(QStringLiteral("jsonl"), 1500000);
    } else {
        static const char *words[] = {"river", "stone", "lantern", "harbour", "quiet", "amber", "market", "window"};
        const bool heavy = kind == QLatin1String("text-heavy");
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int r = 0; r < (heavy ? 600000 : kind.startsWith(QLatin1String("workbook")) ? 15000 : 60000); ++r) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            text += "{\"id\":" + QByteArray::number(r);
            for (int f = 0; f < (heavy ? 4 : 1); ++f) {
                text += ",\"t" + QByteArray::number(f) + "\":\"";
                for (std::size_t n = 0, len = heavy ? 8 + x % 40 : 2000 + x % 2000, w = x + f; n < len;
                     w = w * 6364136223846793005ull + 1442695040888963407ull) {
                    text += words[(w >> 33) % 8];
                    text += ' ';
                    n += std::strlen(words[(w >> 33) % 8]) + 1;
                }
                text += '"';
            }
            text += "}\n";
        }
    }
    const bool workbook = kind.startsWith(QLatin1String("workbook"));
    const QString path = m_dir.filePath(workbook ? QStringLiteral("need.xlsx") : QStringLiteral("need.jsonl"));
    write_bytes(path, text);
    if (workbook)
        write_xlsx(read_json(path, JsonLayout::LINES), path);
    text.clear();
    text.squeeze();
    const std::int64_t rows = read_data_file(path).num_rows();
    // Read in a process of its own, whose heap holds nothing another read gave back. A JSON read
    // maps its text and passes over all of it: its peak holds every page of it.
    const ChildLoad load = load_in_child(path, 0);
    QVERIFY2(!load.crashed && load.outcome.startsWith(QLatin1String("read ")), qPrintable(load.outcome));
    const std::int64_t grew = load.grew - (workbook ? 0 : QFileInfo(path).size());
    const QString figures = QStringLiteral("grew %1 MB").arg(grew >> 20);
    qInfo().noquote() << figures;
    // Refused at any of its checks, the read states a need of at least what it takes, more than
    // the room it names.
    int refusals = 0;
    for (const std::int64_t spare : {grew / 4, grew / 2, grew * 3 / 4, grew * 9 / 10}) {
        const QString refused = refusal(path, spare);
        if (refused.isEmpty())
            continue;
        ++refusals;
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("it needs about ([\\d,]+) MB|about ([\\d,]+) MB in all")).match(refused);
        QVERIFY2(m.hasMatch(), qPrintable(refused));
        const std::int64_t stated = QLocale(QLocale::English).toLongLong(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
        QVERIFY2(stated >= grew >> 20, qPrintable(figures + QLatin1Char(' ') + refused));
        if (!workbook)
            QVERIFY2(stated <= (grew >> 20) * 5 / 4 + 1, qPrintable(figures + QLatin1Char(' ') + refused));

        const QRegularExpressionMatch room = QRegularExpression(QStringLiteral("more than the ([\\d,]+) MB")).match(refused);
        QVERIFY2(room.hasMatch() && QLocale(QLocale::English).toLongLong(room.captured(1)) < stated, qPrintable(refused));
    }
    QVERIFY(refusals > 0);
    const QString read = refusal(path, grew + grew / 4);
    QVERIFY2(read.isEmpty(), qPrintable(read));
    QCOMPARE(read_data_file(path).num_rows(), rows);
}

// In a process whose address-space limit leaves less room than a read needs, while the machine
// has far more free, the read is refused naming that limit, whichever reader reads it; and a
// read whose allocation fails under such a limit (as one the check let start) names it too.
void TestOutOfMemory::refusal_under_an_address_space_limit_names_it_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("allocation_fails");
    for (const char *file : {"limit.csv", "limit.jsonl", "limit.json", "limit.xlsx", "limit.parquet"}) {
        QTest::newRow((QByteArray(file) + ", no room").constData()) << file << false;
        QTest::newRow((QByteArray(file) + ", failed allocation").constData()) << file << true;
    }
}

void TestOutOfMemory::refusal_under_an_address_space_limit_names_it() {
    QFETCH(QString, file);
    QFETCH(bool, allocation_fails);
    const QString path = m_dir.filePath(file);
    if (!QFileInfo::exists(path)) {
        const bool text_file = file.endsWith(QLatin1String(".csv")) || file.endsWith(QLatin1String(".jsonl")) ||
                               file.endsWith(QLatin1String(".json"));
        if (text_file) {
            write_bytes(path, table_text(QFileInfo(file).suffix(), 1000000));
        } else {
            std::vector<std::int64_t> v(file.endsWith(QLatin1String(".xlsx")) ? 300000 : 8000000);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = std::int64_t(i * 7919 % 1000003);
            const DataFrame df = DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("twice")},
                                                         {Column::from_int64(v), Column::from_int64(std::vector<std::int64_t>(v))});
            file.endsWith(QLatin1String(".xlsx")) ? write_xlsx(df, path) : write_parquet(df, path);
        }
    }
    // Far less room than the read needs, far more than a process's start takes; or room to
    // spare and no allocation of a megabyte served.
    const std::int64_t room = allocation_fails ? std::int64_t(1) << 40 : estimate_read_bytes(path) / 3;
    const ChildLoad run = load_in_child(path, 0, room, allocation_fails ? 1 << 20 : 0);
    qInfo().noquote() << run.outcome.left(300);
    QVERIFY2(!run.crashed && run.exit_code == 0, qPrintable(run.outcome));
    QVERIFY2(run.outcome.contains(QStringLiteral("Not enough memory to read %1: ").arg(file)), qPrintable(run.outcome));
    QVERIFY2(QRegularExpression(QStringLiteral("the process's address-space limit of [\\d.,]+ GB")).match(run.outcome).hasMatch(),
             qPrintable(run.outcome));
    QVERIFY2(!run.outcome.contains(QLatin1String("than is free")), qPrintable(run.outcome));
    // With what it needs, even where the room left cannot hold the sample that tells it.
    QVERIFY2(QRegularExpression(QStringLiteral("it needs about [\\d,]+ MB")).match(run.outcome).hasMatch(), qPrintable(run.outcome));
    // Unlimited, the same load reads.
    if (!allocation_fails) {
        const ChildLoad free_run = load_in_child(path, 0);
        QVERIFY2(free_run.outcome.startsWith(QLatin1String("read ")), qPrintable(free_run.outcome));
    }
}

void TestOutOfMemory::a_refusal_states_its_need_and_limit_and_gives_back_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("csv, numbers") << "refused_numbers.csv";
    QTest::newRow("csv, long quoted texts") << "refused_texts.csv";
    QTest::newRow("parquet, long texts") << "refused_texts.parquet";
    QTest::newRow("json lines, long texts") << "refused_texts.jsonl";
    QTest::newRow("workbook, long texts") << "refused_texts.xlsx";
}

// The application's load in a child under an address-space limit that leaves it a part of what
// the load takes (as `ulimit -v` does): refused wherever the read meets the limit (its map, its
// first check, an allocation), it states a need of at least what the load is seen to take and
// the limit it met, and gives back what it took before it answers.
void TestOutOfMemory::a_refusal_states_its_need_and_limit_and_gives_back() {
    QFETCH(QString, file);
    const QString path = m_dir.filePath(file);
    if (!QFileInfo::exists(path)) {
        if (file == QLatin1String("refused_numbers.csv")) {
            write_bytes(path, table_text(QStringLiteral("csv"), 4000000));
        } else {
            static const char *words[] = {"river", "stone", "lantern", "harbour", "quiet", "amber", "market", "window"};
            QByteArray text = "id,text,code\n";
            std::vector<std::string> texts;
            std::uint64_t x = 0x9E3779B97F4A7C15ull;
            for (int r = 0; r < 120000; ++r) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::string t;
                for (std::size_t w = x; t.size() < 300 + x % 500; w = w * 6364136223846793005ull + 1442695040888963407ull)
                    t += std::string(words[(w >> 33) % 8]) + ((w >> 40) % 5 == 0 ? ", " : " ");
                text += QByteArray::number(r) + ",\"" + QByteArray::fromStdString(t) + "\",C" + QByteArray::number(qulonglong(x % 1000)) + '\n';
                texts.push_back(std::move(t));
            }
            if (file.endsWith(QLatin1String(".csv"))) {
                write_bytes(path, text);
            } else if (file.endsWith(QLatin1String(".jsonl"))) {
                QByteArray lines;
                for (std::size_t i = 0; i < texts.size(); ++i)
                    lines += "{\"id\":" + QByteArray::number(qulonglong(i)) + ",\"text\":\"" + QByteArray::fromStdString(texts[i]) + "\"}\n";
                write_bytes(path, lines);
            } else if (file.endsWith(QLatin1String(".xlsx"))) {
                std::vector<std::int64_t> ids(texts.size());
                for (std::size_t i = 0; i < ids.size(); ++i)
                    ids[i] = std::int64_t(i);
                write_xlsx(DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("text")},
                                                   {Column::from_int64(ids), Column::from_strings(texts)}),
                           path);
            } else {
                std::vector<std::int64_t> ids(texts.size());
                for (std::size_t i = 0; i < ids.size(); ++i)
                    ids[i] = std::int64_t(i);
                write_parquet(DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("text")},
                                                      {Column::from_int64(ids), Column::from_strings(texts)}),
                              path);
            }
        }
    }
    const ChildLoad free_run = load_in_child(path, 0);
    QVERIFY2(!free_run.crashed && free_run.outcome.startsWith(QLatin1String("read ")), qPrintable(free_run.outcome));
    const std::int64_t grew = free_run.grew;
    QVERIFY(grew > 0);
    int refused = 0;
    // Whichever way a run ended: read whole, or refused stating a need of at least what the load
    // is seen to take and the limit it met, with what it took given back.
    const auto check = [&](const ChildLoad &run, const QString &said) {
        QVERIFY2(!run.crashed && run.exit_code == 0, qPrintable(said));
        if (run.outcome.startsWith(QLatin1String("read "))) {
            QCOMPARE(run.outcome, free_run.outcome);
            return;
        }
        ++refused;
        QVERIFY2(run.outcome.startsWith(QStringLiteral("refused: Not enough memory to read %1: ").arg(file)), qPrintable(said));
        const QRegularExpressionMatch need = QRegularExpression(QStringLiteral("it needs about ([\\d,]+) MB")).match(run.outcome);
        QVERIFY2(need.hasMatch(), qPrintable(said));
        QVERIFY2(QLocale(QLocale::English).toLongLong(need.captured(1)) >= grew >> 20, qPrintable(said));
        // And at most a quarter more, wherever the read met the limit. (A Parquet file of long
        // texts still states up to 1.45 times what it takes: its footer's sizes.)
        if (!file.endsWith(QLatin1String(".parquet")))
            QVERIFY2(QLocale(QLocale::English).toLongLong(need.captured(1)) <= (grew >> 20) * 5 / 4 + 1,
                     qPrintable(said + QStringLiteral(" (grew %1 MB)").arg(grew >> 20)));
        QVERIFY2(QRegularExpression(QStringLiteral("the process's address-space limit of [\\d.,]+ GB")).match(run.outcome).hasMatch(),
                 qPrintable(said));
        // The room it names, when it names one, is less than that need.
        const QRegularExpressionMatch room = QRegularExpression(QStringLiteral("more than the ([\\d,]+) MB")).match(run.outcome);
        QVERIFY2(!room.hasMatch() || QLocale(QLocale::English).toLongLong(room.captured(1)) < QLocale(QLocale::English).toLongLong(need.captured(1)),
                 qPrintable(said));
        // What it took is back: no lower bound, a little above where it started at most.
        QVERIFY2(run.resident_after <= run.resident_before + (std::int64_t(48) << 20),
                 qPrintable(said + QStringLiteral(" (resident %1 MB before, %2 MB after)")
                                       .arg(run.resident_before >> 20).arg(run.resident_after >> 20)));
    };
    // Room left beside what the process maps once started, then caps of the whole address space
    // (as `ulimit -v` sets them) between what it maps at its peak with and without the load.
    for (const int percent : {20, 40, 60, 80, -70, -85, -95}) {
        const bool cap = percent < 0;
        const ChildLoad run = cap ? load_in_child(path, free_run.peak * -percent / 100)
                                  : load_in_child(path, 0, grew * percent / 100);
        const QString said = QStringLiteral("%1 %2% of %3 MB: %4")
                                 .arg(cap ? QStringLiteral("a cap at") : QStringLiteral("room"))
                                 .arg(std::abs(percent))
                                 .arg((cap ? free_run.peak : grew) >> 20)
                                 .arg(run.outcome);
        qInfo().noquote() << said.left(240);
        check(run, said);
        if (QTest::currentTestFailed())
            return;
    }
    // The cap met at a later check than the first, when the read holds part of the frame: the
    // caps above reach it only when the machine's state makes them, these always do.
    for (const int at : {2, 3, 4}) {
        const ChildLoad run = load_in_child(path, 0, 0, 0, at);
        const QString said = QStringLiteral("a cap at look %1 at free memory, %2 MB grown: %3").arg(at).arg(run.grew >> 20).arg(run.outcome);
        qInfo().noquote() << said.left(240);
        check(run, said);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(refused > 0, "no room refused the load");
}

// A long-running process (the worker) reads and writes small files on many threads at once:
// once they are done it holds what it held after the first few, however many there were.
void TestOutOfMemory::many_small_reads_at_once_keep_nothing() {
    const QByteArray two_rows = "a,b\n1,x\n2,y\n";
    std::atomic<int> wrong{0};
    const auto round = [&](int each) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < each; ++i) {
                    const DataFrame df = read_csv_bytes(two_rows);
                    if (df.num_rows() != 2 || to_csv_bytes(df, {}) != two_rows)
                        ++wrong;
                }
            });
        for (std::thread &t : threads)
            t.join();
    };
    round(200);
    const std::int64_t base = resident_after_release();
    round(5000);
    const std::int64_t after = resident_after_release();
    QCOMPARE(wrong.load(), 0);
    QVERIFY2(after - base < (std::int64_t(16) << 20),
             qPrintable(QStringLiteral("%1 MB more after 40,000 reads and writes than after 1,600")
                            .arg((after - base) >> 20)));
}
#endif

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsSet(LOAD_ENV))
        return load_under_cap();
    QCoreApplication app(argc, argv);
    TestOutOfMemory t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_out_of_memory.moc"
