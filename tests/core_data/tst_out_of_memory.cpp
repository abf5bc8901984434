// Running out of memory in a reader, a step or a worksheet file ends that operation with a clear
// error, leaves nothing half-loaded and the next attempt works. This process replaces operator
// new so that a test can refuse large allocations.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "core/data/large_buffers.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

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
    void step_reports_it_and_keeps_the_data();
};

void TestOutOfMemory::initTestCase() {
    const DataFrame df = big_frame(1000000);
    write_parquet(df, m_dir.filePath("big.parquet"));
    write_json(big_frame(200000), m_dir.filePath("big.json"));
    write_xlsx(big_frame(100000), m_dir.filePath("big.xlsx"));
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

void TestOutOfMemory::step_reports_it_and_keeps_the_data() {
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
}

QTEST_GUILESS_MAIN(TestOutOfMemory)
#include "tst_out_of_memory.moc"
