// A read's stop as every kind of reader looks at it: within its passes (more than once before the
// end), not again once it said stop, and a stop that never comes changes nothing of the frame.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/parquet_codec.h"
#include "core/data/io/read_stop.h"
#include "core/data/io/text_codec.h"
#include "core/data/io/xlsx.h"
#include "core/data/large_buffers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace velmoracore;

namespace {

// A stop that says true from its k-th call on (never with k 0), counting every call.
struct CountingStop {
    std::int64_t k = 0;
    std::atomic<std::int64_t> calls{0};
    std::function<bool()> fn() {
        return [this] { return ++calls >= k && k > 0; };
    }
};

// Values whose every row differs, so no reader can take a shortcut over them: whole numbers,
// decimals and texts (shared strings in a workbook, a dictionary in Parquet, none repeated).
QString text_of(std::int64_t i) { return QStringLiteral("name %1 é").arg(i * 7919 % 1000003); }

QByteArray csv_text(std::int64_t rows) {
    QByteArray out = "a,b,c\n";
    for (std::int64_t i = 0; i < rows; ++i)
        out += QByteArray::number(i) + ',' + QByteArray::number(double(i) * 0.25) + ',' + text_of(i).toUtf8() + '\n';
    return out;
}

QByteArray json_record(std::int64_t i) {
    return "{\"a\":" + QByteArray::number(i) + ",\"b\":" + QByteArray::number(double(i) * 0.25) + ",\"c\":\"" +
           text_of(i).toUtf8() + "\"}";
}

void write_bytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray utf16(const QByteArray &utf8, bool big) {
    const QString s = QString::fromUtf8(utf8);
    QByteArray out = big ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
    out.reserve(out.size() + s.size() * 2);
    for (const QChar c : s) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out += big ? hi : lo;
        out += big ? lo : hi;
    }
    return out;
}

// The file of a row of the table, some megabytes of it.
QString make_file(const QString &dir, const QString &kind) {
    const std::int64_t rows = kind == QLatin1String("json lines, parallel") ? 300000 : 150000;
    const QString base = dir + QLatin1Char('/') + QString(kind).replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char(','));
    if (kind.startsWith(QLatin1String("json lines"))) {
        QByteArray out;
        for (std::int64_t i = 0; i < rows; ++i)
            out += json_record(i) + '\n';
        write_bytes(base + QStringLiteral(".jsonl"), out);
        return base + QStringLiteral(".jsonl");
    }
    if (kind == QLatin1String("json records")) {
        QByteArray out = "[";
        for (std::int64_t i = 0; i < rows; ++i)
            out += (i ? "," : "") + json_record(i);
        write_bytes(base + QStringLiteral(".json"), out + ']');
        return base + QStringLiteral(".json");
    }
    if (kind == QLatin1String("json columns")) {
        QByteArray a, b, c;
        for (std::int64_t i = 0; i < rows; ++i) {
            const char *sep = i ? "," : "";
            a += sep + QByteArray::number(i);
            b += sep + QByteArray::number(double(i) * 0.25);
            c += sep + ('"' + text_of(i).toUtf8() + '"');
        }
        write_bytes(base + QStringLiteral(".json"), "{\"a\":[" + a + "],\"b\":[" + b + "],\"c\":[" + c + "]}");
        return base + QStringLiteral(".json");
    }
    if (kind.startsWith(QLatin1String("csv"))) {
        QByteArray text = csv_text(rows);
        if (kind == QLatin1String("csv utf-16 le") || kind == QLatin1String("csv utf-16 be"))
            text = utf16(text, kind.endsWith(QLatin1String("be")));
        else if (kind == QLatin1String("csv windows-1252"))
            text = QString::fromUtf8(text).toLatin1(); // é as the one byte Windows-1252 gives it
        write_bytes(base + QStringLiteral(".csv"), text);
        return base + QStringLiteral(".csv");
    }
    const DataFrame df = read_csv_bytes(csv_text(rows));
    if (kind.startsWith(QLatin1String("parquet"))) {
        ParquetWriteOptions o;
        o.row_group_size = kind == QLatin1String("parquet, one row group") ? rows : 16384;
        write_parquet(df, base + QStringLiteral(".parquet"), o);
        return base + QStringLiteral(".parquet");
    }
    write_xlsx(df, base + QStringLiteral(".xlsx"));
    return base + QStringLiteral(".xlsx");
}

} // namespace

class TestReadStop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void stops_within_its_passes_data();
    void stops_within_its_passes();
    void decodes_stop_within_their_pass_data();
    void decodes_stop_within_their_pass();
    void previews_that_read_whole_parts_stop_data();
    void previews_that_read_whole_parts_stop();
    void parquet_in_memory_stops();
    void preview_row_counts_stop_data();
    void preview_row_counts_stop();
    void a_large_parquet_page_stops_within_data();
    void a_large_parquet_page_stops_within();
    void page_decompressions_look_between_pieces_data();
    void page_decompressions_look_between_pieces();

private:
    QTemporaryDir m_dir;
};

void TestReadStop::stops_within_its_passes_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"json records", "json lines", "json lines, parallel", "json columns", "parquet, row groups",
                             "parquet, one row group", "xlsx", "csv utf-16 le", "csv utf-16 be", "csv windows-1252"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestReadStop::stops_within_its_passes() {
    QFETCH(QString, kind);
    const QString path = make_file(m_dir.path(), kind);
    const DataFrame plain = read_data_file(path);
    QCOMPARE(plain.num_rows(), kind == QLatin1String("json lines, parallel") ? 300000 : 150000);

    // A stop that never comes: the same frame, and the stop was looked at as the read went.
    CountingStop never;
    DataFileReadOptions opts;
    opts.should_stop = never.fn();
    const DataFrame watched = read_data_file(path, opts);
    QVERIFY(watched.equals(plain));
    const std::int64_t looks = never.calls.load();
    QVERIFY2(looks > 2, qPrintable(QStringLiteral("%1 looks at the stop").arg(looks)));

    // A stop at the second look and at half the looks: the read ends there, with nothing kept.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (const std::int64_t k : {std::int64_t(2), std::max<std::int64_t>(2, looks / 2)}) {
        CountingStop stop;
        stop.k = k;
        opts.should_stop = stop.fn();
        bool cancelled = false;
        try {
            (void)read_data_file(path, opts);
        } catch (const ReadCancelled &) {
            cancelled = true;
        }
        QVERIFY2(cancelled, qPrintable(QStringLiteral("stop at look %1 of %2").arg(k).arg(looks)));
        // Threads already asking as the first true came may each ask once more; no pass goes on.
        QVERIFY2(stop.calls.load() - k <= std::int64_t(threads),
                 qPrintable(QStringLiteral("%1 looks after the stop at %2").arg(stop.calls.load() - k).arg(k)));
        // The stopped read's columns are not kept for the next step either.
        QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
    }
}

// The conversions a CSV read makes of a whole text before it parses it: each looks at the stop as
// it goes, not only the parse after it.
void TestReadStop::decodes_stop_within_their_pass_data() {
    QTest::addColumn<QString>("codec");
    for (const char *codec : {"utf-16 le", "utf-16 be", "windows-1252", "utf-8 with stray bytes"})
        QTest::newRow(codec) << QString::fromLatin1(codec);
}

void TestReadStop::decodes_stop_within_their_pass() {
    QFETCH(QString, codec);
    const QByteArray utf8 = csv_text(150000);
    QByteArray input;
    if (codec.startsWith(QLatin1String("utf-16")))
        input = utf16(utf8, codec.endsWith(QLatin1String("be"))).mid(2);
    else if (codec == QLatin1String("windows-1252"))
        input = QString::fromUtf8(utf8).toLatin1();
    else
        input = utf8 + "\xFF" + utf8;
    const auto decode = [&](const ReadStop *stop) {
        std::string out;
        if (codec.startsWith(QLatin1String("utf-16"))) {
            Utf16Fault fault;
            if (!utf16_to_utf8(input.constData(), std::size_t(input.size()), codec.endsWith(QLatin1String("be")), out, &fault,
                               false, stop))
                throw ValueError(QString::fromLatin1(fault.what));
        } else if (codec == QLatin1String("windows-1252")) {
            out = cp1252_to_utf8(input.constData(), std::size_t(input.size()), stop);
        } else {
            out = utf8_replace_invalid(input.constData(), std::size_t(input.size()), stop);
        }
        return out;
    };
    const std::string plain = decode(nullptr);
    QVERIFY(plain.size() >= std::size_t(utf8.size()));

    CountingStop never;
    const std::function<bool()> never_fn = never.fn();
    const ReadStop never_stop(never_fn, QStringLiteral("t.csv"));
    QVERIFY(decode(&never_stop) == plain);
    QVERIFY2(never.calls.load() > 2, qPrintable(QStringLiteral("%1 looks").arg(never.calls.load())));

    CountingStop stop;
    stop.k = 2;
    const std::function<bool()> stop_fn = stop.fn();
    const ReadStop at_second(stop_fn, QStringLiteral("t.csv"));
    QVERIFY_THROWS_EXCEPTION(ReadCancelled, decode(&at_second));
    QCOMPARE(stop.calls.load(), 2);
}

// A preview reads its first rows, but a Parquet file's first row group and a workbook's shared
// strings whole: a long read of them that must stop too.
void TestReadStop::previews_that_read_whole_parts_stop_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("parquet, one row group") << QStringLiteral("parquet, one row group");
    QTest::newRow("xlsx") << QStringLiteral("xlsx");
}

void TestReadStop::previews_that_read_whole_parts_stop() {
    QFETCH(QString, kind);
    const QString path = make_file(m_dir.path(), kind);
    const FileReadStats plain = LocalFile::get_file_read_stats(path);
    QVERIFY(plain.preview_df);
    CountingStop never;
    const FileReadStats watched = LocalFile::get_file_read_stats(path, FileReadStats::PREVIEW_ROWS, {},
                                                                 LocalFile::EXACT_COUNT_BYTES, never.fn());
    QVERIFY(watched.preview_df && watched.preview_df->equals(*plain.preview_df));
    QCOMPARE(watched.estimated_rows, plain.estimated_rows);
    QVERIFY2(never.calls.load() > 2, qPrintable(QStringLiteral("%1 looks").arg(never.calls.load())));
    CountingStop stop;
    stop.k = 2;
    QVERIFY_THROWS_EXCEPTION(ReadCancelled, LocalFile::get_file_read_stats(path, FileReadStats::PREVIEW_ROWS, {},
                                                                           LocalFile::EXACT_COUNT_BYTES, stop.fn()));
    QVERIFY(stop.calls.load() - 2 <= std::int64_t(std::max(1u, std::thread::hardware_concurrency())));
}

// A Parquet object read from memory (an S3 key the worker holds whole) looks at the stop as a
// file's read does.
void TestReadStop::parquet_in_memory_stops() {
    QFile f(make_file(m_dir.path(), QStringLiteral("parquet, one row group")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const DataFrame plain = read_parquet_bytes(bytes);
    CountingStop never;
    QVERIFY(read_parquet_bytes(bytes, never.fn()).equals(plain));
    QVERIFY2(never.calls.load() > 2, qPrintable(QStringLiteral("%1 looks").arg(never.calls.load())));
    CountingStop stop;
    stop.k = 2;
    QVERIFY_THROWS_EXCEPTION(ReadCancelled, read_parquet_bytes(bytes, stop.fn()));
}

// A preview reads its first rows, then counts the rows of a whole file within the count's bound
// (hundreds of megabytes): the count looks at the stop as it goes too, in every kind that counts.
void TestReadStop::preview_row_counts_stop_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"csv", "csv utf-16 le", "text", "json columns"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestReadStop::preview_row_counts_stop() {
    QFETCH(QString, kind);
    const QString base = m_dir.filePath(QStringLiteral("counted_") + QString(kind).replace(QLatin1Char(' '), QLatin1Char('_')));
    QString path;
    if (kind == QLatin1String("json columns")) {
        path = make_file(m_dir.path(), kind);
    } else {
        QByteArray text = csv_text(300000);
        if (kind == QLatin1String("csv utf-16 le"))
            text = utf16(text, false);
        path = base + (kind == QLatin1String("text") ? QStringLiteral(".log") : QStringLiteral(".csv"));
        write_bytes(path, text);
    }
    const auto stats = [&](std::int64_t exact_bytes, const std::function<bool()> &stop) {
        return LocalFile::get_file_read_stats(path, FileReadStats::PREVIEW_ROWS, {}, exact_bytes, stop);
    };
    const FileReadStats plain = stats(LocalFile::EXACT_COUNT_BYTES, {});
    QVERIFY(!plain.rows_estimated);
    QVERIFY(plain.estimated_rows && *plain.estimated_rows >= (kind == QLatin1String("json columns") ? 1 : 300000));

    // What the preview's first rows take alone: the same preview with no count (estimated).
    CountingStop first_rows;
    QVERIFY(stats(0, first_rows.fn()).rows_estimated || kind == QLatin1String("json columns"));
    CountingStop never;
    const FileReadStats watched = stats(LocalFile::EXACT_COUNT_BYTES, never.fn());
    QCOMPARE(watched.estimated_rows, plain.estimated_rows);
    QCOMPARE(watched.rows_estimated, false);
    const std::int64_t before = kind == QLatin1String("json columns") ? 0 : first_rows.calls.load();
    QVERIFY2(never.calls.load() > before + 2,
             qPrintable(QStringLiteral("%1 looks with the count, %2 without").arg(never.calls.load()).arg(before)));

    // A stop that comes within the count ends the preview there, and nothing of it is kept.
    CountingStop stop;
    stop.k = (before + never.calls.load()) / 2 + 1;
    QVERIFY_THROWS_EXCEPTION(ReadCancelled, stats(LocalFile::EXACT_COUNT_BYTES, stop.fn()));
    QVERIFY2(stop.calls.load() - stop.k <= std::int64_t(std::max(1u, std::thread::hardware_concurrency())),
             qPrintable(QStringLiteral("%1 looks after the stop at %2").arg(stop.calls.load() - stop.k).arg(stop.k)));
    QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
}

// A page of a whole row group's column (as other writers make them, tens of megabytes) is decoded
// in stretches of its values, each pass over them (levels, indices, values) looking at the stop,
// for every way a page holds its values.
void TestReadStop::a_large_parquet_page_stops_within_data() {
    QTest::addColumn<QString>("values");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("compression");
    const int snappy = int(ParquetCompression::SNAPPY), zstd = int(ParquetCompression::ZSTD);
    QTest::newRow("whole numbers") << QStringLiteral("whole numbers") << 1000000 << snappy;
    QTest::newRow("decimals with gaps") << QStringLiteral("decimals with gaps") << 1000000 << snappy;
    QTest::newRow("truth values") << QStringLiteral("truth values") << 1000000 << snappy;
    QTest::newRow("texts") << QStringLiteral("texts") << 1000000 << snappy;
    QTest::newRow("texts of a dictionary") << QStringLiteral("texts of a dictionary") << 1000000 << snappy;
    // Past 16 MB a Zstandard page of texts is decoded as it is decompressed.
    QTest::newRow("texts, streamed") << QStringLiteral("texts") << 1500000 << zstd;
    QTest::newRow("whole numbers, uncompressed") << QStringLiteral("whole numbers") << 1000000
                                                 << int(ParquetCompression::UNCOMPRESSED);
    // A gzip page inflates a megabyte at a time between looks, then its values in stretches.
    QTest::newRow("decimals with gaps, gzip") << QStringLiteral("decimals with gaps") << 1000000
                                              << int(ParquetCompression::GZIP);
}

void TestReadStop::a_large_parquet_page_stops_within() {
    QFETCH(QString, values);
    QFETCH(int, rows);
    QFETCH(int, compression);
    QByteArray csv = "v\n";
    for (int i = 0; i < rows; ++i) {
        if (values == QLatin1String("whole numbers"))
            csv += QByteArray::number(std::int64_t(i) * 7919);
        else if (values == QLatin1String("decimals with gaps"))
            csv += i % 7 == 3 ? QByteArray() : QByteArray::number(double(i) * 0.25);
        else if (values == QLatin1String("truth values"))
            csv += i % 3 ? "True" : "False";
        else if (values == QLatin1String("texts"))
            csv += text_of(i).toUtf8();
        else
            csv += "pqr"[i % 3]; // a dictionary's rows of a byte each: their copy is short
        csv += '\n';
    }
    const DataFrame df = read_csv_bytes(csv);
    ParquetWriteOptions one_page;
    one_page.row_group_size = rows;
    one_page.page_bytes = qint64(1) << 30;
    one_page.compression = ParquetCompression(compression);
    const QString path = m_dir.filePath(QStringLiteral("one_page_%1.parquet").arg(QString::number(qHash(QTest::currentDataTag()))));
    write_parquet(df, path, one_page);
    const DataFrame plain = read_data_file(path);
    QVERIFY(plain.equals(df));

    // Outside its pages a read of one column chunk looks a few times: before each page (a
    // dictionary's and the data's) and once its frame is made.
    CountingStop never;
    DataFileReadOptions opts;
    opts.should_stop = never.fn();
    QVERIFY(read_data_file(path, opts).equals(plain));
    const std::int64_t looks = never.calls.load();
    QVERIFY2(looks >= 10, qPrintable(QStringLiteral("%1 looks at the stop").arg(looks)));

    CountingStop stop;
    stop.k = looks / 2;
    opts.should_stop = stop.fn();
    QVERIFY_THROWS_EXCEPTION(ReadCancelled, read_data_file(path, opts));
    QVERIFY2(stop.calls.load() - stop.k <= 1, qPrintable(QStringLiteral("%1 looks after the stop at %2 of %3")
                                                            .arg(stop.calls.load() - stop.k).arg(stop.k).arg(looks)));
    QCOMPARE(large_buffers_kept_bytes(), std::size_t(0));
}

void TestReadStop::page_decompressions_look_between_pieces_data() {
    QTest::addColumn<int>("codec");
    QTest::newRow("gzip") << int(pq::Codec::GZIP);
    QTest::newRow("zstd") << int(pq::Codec::ZSTD);
    QTest::newRow("snappy") << int(pq::Codec::SNAPPY);
}

// A page of tens of megabytes is decompressed in pieces with a look between them (a megabyte of
// output, half a megabyte of Snappy's input): what a look throws ends it and reaches the reader,
// and a damaged page still fails as damaged.
void TestReadStop::page_decompressions_look_between_pieces() {
    QFETCH(int, codec);
    const pq::Codec c = pq::Codec(codec);
    std::string plain;
    const std::size_t size = std::size_t(24) << 20;
    plain.reserve(size + 32);
    std::uint64_t x = 88172645463325252ull;
    while (plain.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        plain += std::to_string(x % 1000003);
        plain += ',';
    }
    const std::string packed = pq::compress(c, plain.data(), plain.size());
    const auto *in = reinterpret_cast<const std::uint8_t *>(packed.data());
    std::vector<std::uint8_t> out(plain.size());

    int looks = 0;
    pq::decompress(c, in, packed.size(), out.data(), out.size(), [&] { ++looks; });
    QVERIFY(std::memcmp(out.data(), plain.data(), plain.size()) == 0);
    QVERIFY2(looks >= 8, qPrintable(QStringLiteral("%1 looks over %2 MB").arg(looks).arg(packed.size() >> 20)));

    struct Stopped {};
    int calls = 0;
    QVERIFY_THROWS_EXCEPTION(Stopped, pq::decompress(c, in, packed.size(), out.data(), out.size(), [&] {
                                 if (++calls == 3)
                                     throw Stopped{};
                             }));
    QCOMPARE(calls, 3);

    // Cut at its middle or some kilobytes before its end: damaged, whether it looks or not.
    for (const std::size_t kept : {packed.size() / 2, packed.size() - 4096}) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, pq::decompress(c, in, kept, out.data(), out.size(), [] {}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, pq::decompress(c, in, kept, out.data(), out.size()));
    }
}

QTEST_GUILESS_MAIN(TestReadStop)
#include "tst_read_stop.moc"
