// Parquet reader and writer: round trips, a file written independently of our writer, and
// damaged files.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/file_read_stats.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/io/parquet_detail.h"
#include "core/data/io/parquet_meta.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/rle_bit_packed.h"
#include "core/os/local_file.h"
#include "support/frame_compare.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace velmoracore;

namespace {

// Nanoseconds in one second. Being 64-bit, it makes products such as 86400 * NS * 400 run in 64
// bits from the first multiplication; in plain int they would overflow.
constexpr std::int64_t NS = 1000000000LL;

// A frame with every column type, missing values, text beyond ASCII and extreme integers.
DataFrame mixed_frame() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DataFrame df;
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a trip through
    // double would bring it back as 9007199254740992. Row 4 is missing by the validity list, while
    // INT64_MIN in row 1 is a real value.
    df.set_column(QStringLiteral("i64"), Column::from_int64({INT64_MAX, INT64_MIN, 9007199254740993LL, -1, 0, 7},
                                                            {1, 1, 1, 1, 0, 1}));
    df.set_column(QStringLiteral("i8"), Column::from_values<std::int8_t>(DType::INT8, Buffer<std::int8_t>{-128, 127, 0, 1, 2, 3}));
    df.set_column(QStringLiteral("u8"), Column::from_values<std::uint8_t>(DType::UINT8, Buffer<std::uint8_t>{255, 0, 1, 2, 3, 4}));
    df.set_column(QStringLiteral("i32"), Column::from_values<std::int32_t>(DType::INT32, Buffer<std::int32_t>{INT32_MIN, INT32_MAX, 0, 1, 2, 3}));
    df.set_column(QStringLiteral("u64"), Column::from_values<std::uint64_t>(DType::UINT64, Buffer<std::uint64_t>{UINT64_MAX, 0, 1, 2, 3, 4}));
    df.set_column(QStringLiteral("f32"), Column::from_values<float>(DType::FLOAT32, Buffer<float>{1.5f, -0.0f, float(nan), 3.25f, 1e30f, 0}));
    // 0.1 + 0.2 gives 0.30000000000000004 rather than 0.3, so a reader or writer that rounds to
    // fewer digits changes the value.
    df.set_column(QStringLiteral("f64"), Column::from_double({0.1 + 0.2, nan, -1e-300, INFINITY, 5, 6}));
    df.set_column(QStringLiteral("flag"), Column::from_bool({true, false, true, false, true, true}, {1, 1, 0, 1, 1, 1}));
    // Row 1 is an empty string that is present and row 4 is text marked missing, so a format path
    // that merges empty and missing text shows up as a difference.
    df.set_column(QStringLiteral("text"), Column::from_strings({"Zürich", "", "東京 🎉", "a\nb", "x", "Zürich"}, {1, 1, 1, 1, 0, 1}));
    df.set_column(QStringLiteral("cat"), Column::from_strings({"lo", "hi", "lo", "mid", "hi", "lo"}).cast(DType::CATEGORY));
    // The -1 is one nanosecond before 1970, which catches division that rounds towards zero. The
    // seconds value 951782400 is 29 February 2000, a leap day in a century year.
    df.set_column(QStringLiteral("when"), Column::from_datetime({0, 1700000000123456789LL, NAT, -1, 951782400LL * NS, 5}));
    df.set_column(QStringLiteral("when_utc"), Column::from_datetime({0, 1, 2, NAT, 4, 5}, QStringLiteral("UTC")));
    df.set_column(QStringLiteral("when_paris"), Column::from_datetime({0, 1, 2, 3, NAT, 5}, QStringLiteral("Europe/Paris")));
    // The last value is 400 days, 34560000000000000 ns. That is beyond 2^53, so it relies on the
    // integer path as well.
    df.set_column(QStringLiteral("span"), Column::from_timedelta({0, 3600 * NS, NAT, -5, 1, 86400 * NS * 400}));
    return df;
}


// Gives an empty array when the file cannot be opened, the same result as for an empty file.
// Callers notice it through the comparison that follows.
QByteArray read_all(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Reads the footer from the end of the file, where Parquet puts the footer, its length in 4 bytes
// and the 4-byte magic. With 1000 bytes and a length of 200, the length sits at offset 992 and the
// footer starts at 792. The input must be a complete file, since the offsets are taken as they
// are.
pq::FileMetaData footer_of(const QByteArray &file) {
    const auto *d = reinterpret_cast<const std::uint8_t *>(file.constData());
    std::uint32_t len;
    // The length can lie at an odd address, so it is copied out instead of being read through a
    // cast pointer.
    std::memcpy(&len, d + file.size() - 8, 4);
    pq::ThriftCompactReader r(d + file.size() - 8 - len, len);
    return pq::decode_file_metadata(r);
}

bool has_encoding(const pq::ColumnMetaData &md, pq::Encoding e) {
    return std::find(md.encodings.begin(), md.encodings.end(), e) != md.encodings.end();
}

} // namespace

// Qt Test runs the slots in the order declared. A slot ending in _data fills a table first, and
// the slot of the same name then runs once for each row of it. The tests share one temporary
// folder, so file names must not clash in ways that matter, and they share the reader's memory
// limit, which a test that changes it must put back to 0 for those that follow.
class TestParquetIO : public QObject {
    Q_OBJECT

private:
    // The folder and what is in it are removed when the test object is destroyed, so the tests do
    // no clean-up of their own.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void round_trip_data();
    void round_trip();
    void round_trip_large_multithreaded();
    void streamed_bytes_are_the_file_bytes();
    void parts_make_one_file();
    void row_labels_round_trip();
    void row_groups_read_as_parts();
    void empty_frames_round_trip();
    void dictionary_only_for_low_cardinality_text();
    void hand_made_file_reads();
    void logical_types_read_as_their_values_or_say_so();
    void independent_decoder_reads_our_file();
    void rle_hybrid_decodes_what_it_encodes_data();
    void rle_hybrid_decodes_what_it_encodes();
    void damaged_files_fail_cleanly_data();
    void damaged_files_fail_cleanly();
    void mutated_files_never_crash();
    void nested_schema_is_refused();
    void text_beyond_memory_budget_refused_naming_column();
    void small_files_that_expand_refused_within_the_budget_data();
    void small_files_that_expand_refused_within_the_budget();
    void dictionary_text_counted_against_the_budget();
    void failed_write_keeps_the_old_file();
};

void TestParquetIO::round_trip_data() {
    QTest::addColumn<int>("compression");
    QTest::addColumn<qint64>("row_group_size");
    // The frame has six rows, so a size of 1 << 20 puts them in one group. Sizes 4 and 1 in the
    // next rows give two and six groups.
    QTest::newRow("uncompressed, one row group") << int(ParquetCompression::UNCOMPRESSED) << qint64(1 << 20);
    QTest::newRow("snappy, row groups of 4") << int(ParquetCompression::SNAPPY) << qint64(4);
    QTest::newRow("zstd, a row group per row") << int(ParquetCompression::ZSTD) << qint64(1);
    QTest::newRow("gzip") << int(ParquetCompression::GZIP) << qint64(1 << 20);
}

void TestParquetIO::round_trip() {
    QFETCH(int, compression);
    QFETCH(qint64, row_group_size);
    DataFrame df = mixed_frame();
    // A name that starts with a byte-order mark keeps it.
    df.rename_column(df.col_name(0), QChar(0xFEFF) + df.col_name(0));
    const QString file = path(QStringLiteral("mixed.parquet"));
    write_parquet(df, file, {.compression = ParquetCompression(compression), .row_group_size = row_group_size});
    const DataFrame back = read_parquet(file);
    COMPARE_FRAMES(back, df);
    // The same instants can be shown in another zone, so the zone name is checked by itself.
    QCOMPARE(back.column(QStringLiteral("when_paris")).tz(), QStringLiteral("Europe/Paris"));
    // Rounds the division up. Six rows in groups of 4 give (6 + 4 - 1) / 4 = 2, in groups of 1
    // give 6, and in groups of 1 << 20 give 1.
    QCOMPARE(footer_of(read_all(file)).row_groups.size(), std::size_t((df.num_rows() + row_group_size - 1) / row_group_size));
}

void TestParquetIO::round_trip_large_multithreaded() {
    // Large enough for several pages per chunk and for the parallel paths.
    const std::int64_t n = 300000;
    std::vector<std::int64_t> ids(n);
    std::vector<double> vals(n);
    std::vector<std::string> cats(n), free(n);
    std::vector<std::uint8_t> valid(n);
    for (std::int64_t i = 0; i < n; ++i) {
        ids[std::size_t(i)] = i * 1000003LL - 5;
        vals[std::size_t(i)] = i % 7 == 0 ? std::nan("") : double(i) / 3.0;
        // 37 distinct values repeat here, while the free column below has a different text in each
        // row, so both kinds of text are covered at size.
        cats[std::size_t(i)] = "group " + std::to_string(i % 37);
        free[std::size_t(i)] = "row " + std::to_string(i * 7919);
        // Row 0 is missing and then each eleventh row. The id and cat columns share this mask;
        // free has no mask, and v marks its gaps with NaN.
        valid[std::size_t(i)] = i % 11 != 0;
    }
    const DataFrame df = DataFrame::from_columns(
        {QStringLiteral("id"), QStringLiteral("v"), QStringLiteral("cat"), QStringLiteral("free")},
        {Column::from_int64(ids, valid), Column::from_double(vals), Column::from_strings(cats, valid), Column::from_strings(free)});
    const QString file = path(QStringLiteral("large.parquet"));
    // 300000 rows make four groups of 70000 and a last one of 20000, so the reader has to place
    // groups of unequal length one after another.
    write_parquet(df, file, {.compression = ParquetCompression::ZSTD, .row_group_size = 70000});
    COMPARE_FRAMES(read_parquet(file), df);
}

void TestParquetIO::streamed_bytes_are_the_file_bytes() {
    // Many waves of row groups, each written while the next is encoded: the three roads give
    // the same bytes, in order, and they read back whole.
    const std::int64_t n = 200000;
    std::vector<std::int64_t> ids(n);
    std::vector<std::string> text(n);
    std::vector<std::uint8_t> valid(n);
    for (std::int64_t i = 0; i < n; ++i) {
        ids[std::size_t(i)] = i * 7919 - 3;
        text[std::size_t(i)] = "t" + std::to_string(i % 1013);
        valid[std::size_t(i)] = i % 13 != 0;
    }
    const DataFrame df = DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("text")},
                                                 {Column::from_int64(ids, valid), Column::from_strings(text, valid)});
    // 66 full groups cover 198066 rows, which leaves 1934 for the last.
    const ParquetWriteOptions opts{.row_group_size = 3001}; // 67 groups, the last one short
    const QString file = path(QStringLiteral("waves.parquet"));
    write_parquet(df, file, opts);
    const QByteArray bytes = write_parquet_bytes(df, opts);
    QByteArray streamed;
    int pieces = 0;
    // The callback copies the bytes before it returns, so it does not depend on how long the
    // writer keeps the memory behind p.
    write_parquet_stream(df, [&](const char *p, std::size_t len) {
        streamed.append(p, qsizetype(len));
        ++pieces;
    }, opts);
    // More than 134 calls for 67 groups means the output came in pieces. A writer that gathered
    // the whole file and passed it on once would give equal bytes but fail here.
    QVERIFY(pieces > 67 * 2);
    QCOMPARE(read_all(file), bytes);
    QVERIFY(streamed == bytes);
    COMPARE_FRAMES(read_parquet_bytes(streamed), df);
    QCOMPARE(footer_of(bytes).row_groups.size(), std::size_t(67));
}

void TestParquetIO::parts_make_one_file() {
    // A frame written a part at a time (an empty part among them, parts of several row groups)
    // reads back as the whole frame; a part of other columns is refused.
    const DataFrame df = mixed_frame();
    QByteArray bytes;
    ParquetPartsWriter w([&](const char *p, std::size_t n) { bytes.append(p, qsizetype(n)); }, {.row_group_size = 2});
    // Pairs of first row and row count. They cover rows 0 to 5 without gaps, with the empty part
    // in the middle, where it could disturb the position of the parts after it.
    for (const auto &[from, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {3, 0}, {3, 1}, {4, 2}}) {
        DataFrame part = df.slice(from, n);
        // A slice may start in the middle of the frame. Resetting the index gives the part plain
        // labels from 0, so it brings no row labels of its own into the file.
        part.reset_index();
        w.add(part);
    }
    w.finish();
    COMPARE_FRAMES(read_parquet_bytes(bytes), df);
    // A group does not reach across two parts. With at most 2 rows a group, the parts of 3, 0, 1
    // and 2 rows give 2 + 0 + 1 + 1 = 4 groups, where the six rows written together would give 3.
    QCOMPARE(footer_of(bytes).row_groups.size(), std::size_t(4));

    QByteArray other;
    ParquetPartsWriter refused([&](const char *p, std::size_t n) { other.append(p, qsizetype(n)); });
    // The first part sets the columns that later ones must match. The next two calls break one
    // thing each: the same name with another type, then the same type with another name.
    refused.add(DataFrame::from_columns({QStringLiteral("a")}, {Column::from_int64({1})}));
    QVERIFY_THROWS_EXCEPTION(ValueError, refused.add(DataFrame::from_columns({QStringLiteral("a")}, {Column::from_double({1.5})})));
    QVERIFY_THROWS_EXCEPTION(ValueError, refused.add(DataFrame::from_columns({QStringLiteral("b")}, {Column::from_int64({1})})));

    QByteArray none;
    ParquetPartsWriter empty([&](const char *p, std::size_t n) { none.append(p, qsizetype(n)); });
    // Finishing without a single part must still produce a complete file, since the reader has to
    // accept it and report no rows.
    empty.finish();
    QCOMPARE(read_parquet_bytes(none).num_rows(), 0);
}

void TestParquetIO::row_labels_round_trip() {
    DataFrame df = DataFrame::from_columns({QStringLiteral("v")}, {Column::from_int64({10, 20, 30})});
    // Text labels cannot be mistaken for the default numbering, so they survive only if the file
    // really carries them.
    df.set_index(Column::from_strings({"x", "y", "z"}));
    const QString file = path(QStringLiteral("index.parquet"));
    write_parquet(df, file);
    const DataFrame back = read_parquet(file);
    COMPARE_FRAMES(back, df);
    // The labels must come back as the index and not show up as a second data column.
    QCOMPARE(back.columns(), QStringList{QStringLiteral("v")});
}

void TestParquetIO::row_groups_read_as_parts() {
    std::vector<std::int64_t> v;
    std::vector<std::string> t;
    for (int i = 0; i < 10; ++i) {
        v.push_back(i * 10);
        t.push_back(std::string(1, char('a' + i)));
    }
    const DataFrame df = DataFrame::from_columns({QStringLiteral("v"), QStringLiteral("t")},
                                                 {Column::from_int64(v), Column::from_strings(t)});
    const QString file = path(QStringLiteral("groups.parquet"));
    ParquetWriteOptions opts;
    opts.row_group_size = 3; // groups of 3, 3, 3 and 1 rows
    write_parquet(df, file, opts);
    // Each part from row label 0, as a file of its own rows would read.
    auto rows = [&](std::int64_t from, std::int64_t n) {
        DataFrame part = df.slice(from, n);
        part.reset_index();
        return part;
    };
    ParquetReadInfo info;
    // The arguments are the first group and the number of groups. Groups 1 and 2 hold rows 3 to 8,
    // hence rows(3, 6).
    COMPARE_FRAMES(read_parquet_row_groups(file, 1, 2, &info), rows(3, 6));
    // The info describes the whole file, 4 groups and 10 rows, though just two groups and six rows
    // were read.
    QCOMPARE(info.row_groups, 4);
    QCOMPARE(info.total_rows, 10);
    COMPARE_FRAMES(read_parquet_row_groups(file, 3, 1), rows(9, 1));
    // A count of zero is allowed when the start lies in the file and gives a frame without rows.
    QCOMPARE(read_parquet_row_groups(file, 2, 0).num_rows(), 0);
    // A range the file does not have.
    QVERIFY_THROWS_EXCEPTION(ValueError, read_parquet_row_groups(file, 3, 2));
    // Asking for no groups does not excuse a bad start: 5 is past the 4 groups and is refused.
    QVERIFY_THROWS_EXCEPTION(ValueError, read_parquet_row_groups(file, 5, 0));
}

void TestParquetIO::empty_frames_round_trip() {
    const QString file = path(QStringLiteral("empty.parquet"));
    const DataFrame no_rows = DataFrame::from_columns({QStringLiteral("a"), QStringLiteral("b")},
                                                      {Column::from_int64({}), Column::from_strings({})});
    write_parquet(no_rows, file);
    const DataFrame back = read_parquet(file);
    QCOMPARE(back.columns(), no_rows.columns());
    // With no values to infer a type from, the types can come only from what the file says about
    // its columns.
    QCOMPARE(back.dtypes(), no_rows.dtypes());
    QCOMPARE(back.num_rows(), 0);
    // This replaces the previous file with one that has neither columns nor rows, the smallest
    // frame there is.
    write_parquet(DataFrame(), file);
    QCOMPARE(read_parquet(file).num_cols(), 0);
}

void TestParquetIO::dictionary_only_for_low_cardinality_text() {
    std::vector<std::string> low, high;
    for (int i = 0; i < 10000; ++i) {
        low.push_back(i % 3 == 0 ? "red" : "blue");
        high.push_back("id-" + std::to_string(i));
    }
    const DataFrame df = DataFrame::from_columns({QStringLiteral("low"), QStringLiteral("high")},
                                                 {Column::from_strings(low), Column::from_strings(high)});
    const QString file = path(QStringLiteral("dict.parquet"));
    // Left uncompressed so that the size checked below reflects the encoding. A codec would shrink
    // repeated plain text too and could hide a missing dictionary.
    write_parquet(df, file, {.compression = ParquetCompression::UNCOMPRESSED});
    const QByteArray bytes = read_all(file);
    const pq::FileMetaData meta = footer_of(bytes);
    const pq::ColumnMetaData &low_md = *meta.row_groups[0].columns[0].meta_data;
    const pq::ColumnMetaData &high_md = *meta.row_groups[0].columns[1].meta_data;
    QVERIFY(has_encoding(low_md, pq::Encoding::RLE_DICTIONARY));
    QVERIFY(low_md.dictionary_page_offset.has_value());
    // Two words need one bit a row, so 10000 rows take about 1250 bytes plus the dictionary. Plain
    // text, with its 4-byte length before each value, would take about 76 KB.
    QVERIFY(low_md.total_compressed_size < 4000); // two words and a few bits a row
    QVERIFY(!has_encoding(high_md, pq::Encoding::RLE_DICTIONARY));
    // Statistics for other readers: null count, min and max.
    QCOMPARE(low_md.statistics->null_count.value_or(-1), 0);
    // The fallback to an empty string turns absent statistics into a failed comparison with a
    // clear message. The order is by bytes, so blue comes before red.
    QCOMPARE(low_md.statistics->min_value.value_or(""), std::string("blue"));
    QCOMPARE(low_md.statistics->max_value.value_or(""), std::string("red"));
    COMPARE_FRAMES(read_parquet(file), df);
}

void TestParquetIO::hand_made_file_reads() {
    // The file is built byte by byte by a script that shares no code with our writer:
    // dictionary page + RLE_DICTIONARY indices under Snappy, a v2 data page, gzip pages,
    // bit-packed booleans, an INT96 and a millisecond timestamp, two row groups.
    const QString file = path(QStringLiteral("hand.parquet"));
    const int rc = QProcess::execute(QStringLiteral("/usr/bin/python3"),
                                     {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/make_parquet_fixture.py"), file});
    // QProcess::execute returns -2 when the program cannot be started. A script that starts and
    // then fails gives another non-zero code and fails the comparison below instead.
    if (rc == -2)
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QCOMPARE(rc, 0);
    const DataFrame df = read_parquet(file);
    QCOMPARE(df.columns(), QStringList({"city", "n", "flag", "price", "ts", "old"}));
    QCOMPARE(df.dtypes(), QStringList({"object", "int64", "bool", "float64", "datetime64[ns]", "datetime64[ns]"}));
    QCOMPARE(df.num_rows(), 7);
    // An empty string in this list stands for a missing city, so its text is not compared.
    const QStringList city = {"Zürich", "", "Oslo", "Zürich", "東京", "Oslo", ""};
    const std::vector<std::int64_t> n = {1, 0, -3, 9007199254740993LL, 0, 0, 42};
    // The number column needs its own mask because 0 is ambiguous in the list above: row 4 holds a
    // real 0, while the zeros in rows 1 and 5 only fill the place of missing values.
    const std::vector<bool> n_na = {false, true, false, false, false, true, false};
    for (int r = 0; r < 7; ++r) {
        QCOMPARE(df.column(0).is_na(r), city[r].isEmpty());
        if (!city[r].isEmpty())
            QCOMPARE(df.cell_text(r, 0), city[r]);
        QCOMPARE(df.column(1).is_na(r), n_na[std::size_t(r)]);
        if (!n_na[std::size_t(r)])
            QCOMPARE(df.cell(r, 1).as_int(), n[std::size_t(r)]);
    }
    QCOMPARE(df.cell_text(1, 2), QStringLiteral("False"));
    QVERIFY(df.column(3).is_na(2));
    QCOMPARE(df.cell(4, 3).as_double(), 1e300);
    // The file stores milliseconds and the frame holds nanoseconds, hence the factor of 1000000.
    QCOMPARE(df.cell(1, 4).as_int(), 1700000000123LL * 1000000);
    QCOMPARE(df.cell(4, 4).as_int(), 951782400000LL * 1000000); // 29 February 2000
    QCOMPARE(df.cell(0, 5).as_int(), 19000LL * 86400 * NS + 3600 * NS);
    // One day before 1970 plus one nanosecond, -86399999999999. A date before the epoch must
    // combine a negative day with a positive time of day; rounding towards zero or treating the
    // day as unsigned gives another value.
    QCOMPARE(df.cell(3, 5).as_int(), -86400 * NS + 1);
    QVERIFY(df.column(5).is_na(1));
    QVERIFY(df.column(5).is_na(5));
}

void TestParquetIO::logical_types_read_as_their_values_or_say_so() {
    // Decimals are the nearest double to their digits, as Python's float(Decimal) gives them;
    // date-times past datetime64[ns] are missing, and the load and the preview say so.
    const QString file = path(QStringLiteral("logical.parquet"));
    QProcess py;
    // One run of the script does two jobs: it writes the Parquet file and prints the expected
    // values as JSON, keyed by column name. The output is needed here, so the process is started
    // and awaited rather than run with execute.
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/make_parquet_fixture.py"), QStringLiteral("--logical"), file});
    if (!py.waitForStarted(velmora_test::wait_ms()))
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QJsonObject want = QJsonDocument::fromJson(py.readAllStandardOutput()).object();

    QStringList warnings;
    const DataFrame df = read_data_file(file, {.warnings = &warnings});
    QCOMPARE(df.columns(), QStringList({"dec32", "dec64", "decfixed", "decwide", "when", "day"}));
    for (int c = 0; c < df.num_cols(); ++c) {
        const QJsonArray col = want.value(df.col_name(c)).toArray();
        // The lengths must agree before the loop, which runs over the JSON array; a short array
        // would otherwise leave rows unchecked.
        QCOMPARE(col.size(), df.num_rows());
        for (int r = 0; r < col.size(); ++r) {
            const QString at = QStringLiteral("%1 row %2").arg(df.col_name(c)).arg(r);
            if (df.column(c).dtype() == DType::FLOAT64) {
                // The script gives the digits as text and strtod turns them into a double. The
                // comparison is exact, so a decimal that is off by a single last bit fails; 17
                // digits in the message are enough to show such a difference.
                const double expected = std::strtod(col[r].toString().toLatin1().constData(), nullptr);
                QVERIFY2(df.cell(r, c).as_double() == expected,
                         qPrintable(at + QStringLiteral(": %1, not %2").arg(df.cell(r, c).as_double(), 0, 'g', 17)
                                             .arg(col[r].toString())));
            } else if (col[r].isNull()) {
                // A JSON null marks a value that must be read as missing, which here includes
                // date-times outside the range.
                QVERIFY2(df.column(c).is_na(r), qPrintable(at));
            } else {
                QCOMPARE(df.cell(r, c).as_int(), std::int64_t(col[r].toDouble()));
            }
        }
    }
    const QStringList told = {
        "'logical.parquet' has decimals in column dec64 with more digits than float64 keeps; they were read as the "
        "nearest float64.",
        "'logical.parquet' has decimals in column decwide with more digits than float64 keeps; they were read as the "
        "nearest float64.",
        // Rows, though one dictionary value stands for all three.
        "'logical.parquet' has 3 date-times in column when outside the years 1677 to 2262, which datetime64[ns] "
        "holds; they were read as missing.",
        "'logical.parquet' has 2 date-times in column day outside the years 1677 to 2262, which datetime64[ns] "
        "holds; they were read as missing.",
    };
    // The whole list is compared, so the order by column counts, and so does the absence of a
    // warning for dec32 and decfixed.
    QCOMPARE(warnings, told);
    // The same texts must be kept in the read statistics for this path, where they can be fetched
    // without reading the file again.
    QCOMPARE(LocalFile::get_file_read_stats(file).warnings, told);
}

void TestParquetIO::independent_decoder_reads_our_file() {
    // A standard-library decoder written from the format documentation reads what we write:
    // dictionary and PLAIN text, optional columns, RLE runs and bit-packed levels, gzip pages,
    // several row groups.
    std::vector<std::string> colour, label;
    std::vector<std::uint8_t> valid;
    std::vector<std::int64_t> n;
    std::vector<double> x;
    std::vector<bool> flag;
    for (int i = 0; i < 50; ++i) {
        colour.push_back(i % 3 ? "grün" : "red");
        label.push_back("label " + std::to_string(i * 37));
        // Missing rows are 1, 5, 9 and so on up to 37, then 40 to 49. With groups of 16, the last
        // group holds rows 48 and 49, so colour and n have no value at all in it.
        valid.push_back(i % 4 != 1 && i < 40); // a run of nulls at the end
        // Row 7 is not masked, so the smallest 64-bit integer has to come through as a value and
        // not as a missing one.
        n.push_back(i == 7 ? INT64_MIN : std::int64_t(i) * 1000000007LL);
        x.push_back(i % 5 == 0 ? std::nan("") : i / 4.0);
        flag.push_back(i % 3 == 0);
    }
    const DataFrame df = DataFrame::from_columns(
        {QStringLiteral("colour"), QStringLiteral("label"), QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("flag")},
        {Column::from_strings(colour, valid), Column::from_strings(label), Column::from_int64(n, valid), Column::from_double(x),
         Column::from_bool(flag)});
    const QString file = path(QStringLiteral("for_python.parquet"));
    write_parquet(df, file, {.compression = ParquetCompression::GZIP, .row_group_size = 16});
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/check_parquet_file.py"), file});
    if (!py.waitForStarted(velmora_test::wait_ms()))
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QJsonObject got = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    // Output that is not valid JSON parses to an empty object, so it fails here before the columns
    // are compared.
    QCOMPARE(got.keys().size(), 5);
    for (int c = 0; c < df.num_cols(); ++c) {
        const QJsonArray col = got.value(df.col_name(c)).toArray();
        QCOMPARE(col.size(), 50);
        for (int r = 0; r < 50; ++r) {
            const QJsonValue v = col.at(r);
            // Both sides must agree on what is missing before values are compared. A null on the
            // JSON side then leaves nothing more to check for that cell.
            QVERIFY2(df.column(c).is_na(r) == v.isNull(), qPrintable(QStringLiteral("%1 row %2").arg(df.col_name(c)).arg(r)));
            if (v.isNull())
                continue;
            const Scalar want = df.cell(r, c);
            // Text and booleans are told apart by their JSON type. Numbers are not, as 1.0 in
            // column x and 1 in column n are both JSON numbers, so the column type decides between
            // the integer and the double comparison.
            if (v.isString())
                QCOMPARE(v.toString(), QString::fromStdString(want.text()));
            else if (v.isBool())
                QCOMPARE(v.toBool(), want.as_bool());
            else if (df.column(c).dtype() == DType::INT64)
                QCOMPARE(v.toInteger(), want.as_int()); // JSON integers keep all 64 bits here
            else
                QCOMPARE(v.toDouble(), want.as_double());
        }
    }
}

void TestParquetIO::rle_hybrid_decodes_what_it_encodes_data() {
    QTest::addColumn<int>("bit_width");
    QTest::addColumn<QList<uint>>("values");
    QList<uint> runs, mixed, wide;
    for (int i = 0; i < 1000; ++i) {
        // Ten runs of 100 equal values, zeros and ones in turn. The list below cycles through 0,
        // 2, 4, 1, 3, so no two neighbours are equal and there is no run to find.
        runs << uint(i / 100 % 2);
        mixed << uint((i * 7) % 5);
        // 0xfffffff is 2^28 - 1, the largest value 28 bits hold. The other values come from an
        // unsigned product that wraps by definition, and the remainder keeps them below that
        // limit.
        wide << uint(i % 3 == 0 ? 0xfffffffu : uint(i) * 2654435761u % 0xfffffffu);
    }
    QTest::newRow("runs, width 1") << 1 << runs;
    QTest::newRow("no runs, width 3") << 3 << mixed;
    QTest::newRow("width 28") << 28 << wide;
    // Bit-packed values come in groups of eight, so a group cannot stop after 1, 2, 3: padding in
    // the middle would decode as extra values. If the encoder packs these three, five of the ten
    // zeros must fill the group before a repeat can start.
    QTest::newRow("a run after 3 literals") << 2 << QList<uint>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // At width 0 a value takes no bits, so zero is the one value possible and the encoded data
    // carries just the counts.
    QTest::newRow("width 0") << 0 << QList<uint>(20, 0);
    // One value leaves most of a group of eight empty, so padding at the end must not be returned
    // as data.
    QTest::newRow("single value") << 5 << QList<uint>{17};
}

void TestParquetIO::rle_hybrid_decodes_what_it_encodes() {
    QFETCH(int, bit_width);
    QFETCH(QList<uint>, values);
    std::vector<std::uint32_t> in(values.begin(), values.end());
    std::string enc;
    pq::rle_bit_packed_encode(in.data(), in.size(), bit_width, enc);
    pq::RleBitPackedDecoder dec(reinterpret_cast<const std::uint8_t *>(enc.data()), enc.size(), bit_width);
    std::vector<std::uint32_t> out(in.size() + 8);
    // get_batch reports how many values it decoded. Checking the count first tells a short read
    // apart from wrong values; the 8 spare entries in out are then cut off before the comparison.
    QCOMPARE(dec.get_batch(out.data(), in.size()), in.size());
    out.resize(in.size());
    QVERIFY(out == in);
}

void TestParquetIO::damaged_files_fail_cleanly_data() {
    // Runs once, before the rows are tried. The rows are variations of this one valid file, each
    // damaged in a different place so that it should reach a different check.
    write_parquet(mixed_frame(), path(QStringLiteral("good.parquet")), {.compression = ParquetCompression::SNAPPY});
    const QByteArray good = read_all(path(QStringLiteral("good.parquet")));
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message_part");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("empty");
    QTest::newRow("text file") << QByteArray("a,b\n1,2\n") << QStringLiteral("not a Parquet file");
    // The first half still begins with the magic but no longer ends with it.
    QTest::newRow("cut in half") << good.left(good.size() / 2) << QStringLiteral("not a Parquet file");
    QByteArray long_footer = good;
    // The footer length takes the bytes from size - 8 to size - 5, lowest first. Setting the third
    // to 0x7f makes the length at least 8323072, far more than this small file holds, while the
    // closing magic stays whole.
    long_footer[long_footer.size() - 6] = char(0x7f);
    QTest::newRow("footer length past the start") << long_footer << QStringLiteral("footer length");
    QByteArray bad_footer = good;
    // Overwrites 40 bytes, from size - 67 to size - 28. They lie inside the footer, so the length
    // and magic still pass and the error has to come from decoding the footer.
    for (int i = 20; i < 60; ++i)
        bad_footer[bad_footer.size() - 8 - i] = char(0xff);
    QTest::newRow("footer overwritten") << bad_footer << QStringLiteral("Cannot read Parquet file");
    QByteArray bad_pages = good;
    // Starts after the 4-byte magic at the front and leaves the footer alone. The columns are
    // therefore known when the damage is met, and the message can name one.
    for (int i = 4; i < 200; ++i)
        bad_pages[i] = char(0xee);
    QTest::newRow("pages overwritten") << bad_pages << QStringLiteral("column '");
}

void TestParquetIO::damaged_files_fail_cleanly() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message_part);
    const QString file = path(QStringLiteral("damaged.parquet"));
    {
        // The inner block closes the file, which writes out its buffer, before the reader opens
        // it.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    try {
        read_parquet(file);
        // QFAIL records the failure and returns from the slot; it does not throw, so the handler
        // below does not see it.
        QFAIL("a damaged file was read without an error");
    } catch (const VMRError &e) {
        // The user needs both the cause and the file, so the message must contain the expected
        // part and the full path.
        QVERIFY2(e.message().contains(message_part), qPrintable(e.message()));
        QVERIFY2(e.message().contains(file), qPrintable(e.message()));
        QVERIFY(e.kind() == QLatin1String("ValueError"));
    }
}

void TestParquetIO::mutated_files_never_crash() {
    // A short in-process fuzz run over a valid file; the libFuzzer target goes further.
    write_parquet(mixed_frame(), path(QStringLiteral("seed.parquet")), {.compression = ParquetCompression::UNCOMPRESSED, .row_group_size = 3});
    const QByteArray seed = read_all(path(QStringLiteral("seed.parquet")));
    // The fixed seed gives the same 3000 variations on each run, so a failing round can be
    // repeated.
    QRandomGenerator rng(12345);
    int failures = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray b = seed;
        // bounded(4) gives 0 to 3, so a round makes one to four edits. They may hit the same byte
        // twice.
        const int edits = 1 + int(rng.bounded(4));
        for (int k = 0; k < edits; ++k) {
            const int pos = int(rng.bounded(b.size()));
            // Three kinds of damage: a random byte, a single flipped bit, which gives values close
            // to valid ones, and 0xff, which tends to give large lengths and counts.
            switch (rng.bounded(3)) {
            case 0: b[pos] = char(rng.bounded(256)); break;
            case 1: b[pos] = char(b[pos] ^ (1 << rng.bounded(8))); break;
            default: b[pos] = char(0xff); break;
            }
        }
        try {
            // The result is dropped, since a variation may still decode. A VMRError is an accepted
            // outcome; an exception of another type leaves the loop and fails the test.
            pq::read_parquet_buffer(reinterpret_cast<const std::uint8_t *>(b.constData()), std::size_t(b.size()), QStringLiteral("m"));
        } catch (const VMRError &) {
            ++failures;
        }
    }
    QVERIFY(failures > 0); // the mutations did reach the decoder's checks
}

void TestParquetIO::nested_schema_is_refused() {
    // A footer whose column is a group with a child, as lists and structs are stored.
    pq::FileMetaData meta;
    // No rows and no row groups, so there is no data to complain about and the refusal has to come
    // from the schema.
    meta.num_rows = 0;
    pq::SchemaElement root, group, leaf;
    root.name = "schema";
    root.num_children = 1;
    group.name = "address";
    group.num_children = 1;
    group.repetition = pq::Repetition::OPTIONAL;
    leaf.name = "street";
    leaf.type = pq::PhysicalType::BYTE_ARRAY;
    leaf.repetition = pq::Repetition::OPTIONAL;
    // Parquet stores the schema tree as a flat list, parents before children, and num_children
    // tells where a subtree ends. Here root has one child, group, and group has one child, leaf.
    meta.schema = {root, group, leaf};
    pq::ThriftCompactWriter w;
    pq::encode_file_metadata(w, meta);
    QByteArray file("PAR1");
    file += QByteArray::fromStdString(w.buffer());
    const std::uint32_t len = std::uint32_t(w.buffer().size());
    // The length of 4 is passed explicitly because a small number contains zero bytes, and a
    // constructor that looks for the end of a string would stop at the first of them.
    file += QByteArray(reinterpret_cast<const char *>(&len), 4);
    file += "PAR1";
    try {
        pq::read_parquet_buffer(reinterpret_cast<const std::uint8_t *>(file.constData()), std::size_t(file.size()), QStringLiteral("n.parquet"));
        QFAIL("a nested schema was accepted");
    } catch (const ValueError &e) {
        // Checking the text makes sure the file was refused for its nesting and not for a mistake
        // in the bytes put together above.
        QVERIFY2(e.message().contains(QLatin1String("flat schemas")), qPrintable(e.message()));
    }
}

void TestParquetIO::text_beyond_memory_budget_refused_naming_column() {
    // A small file whose text declares far more than it takes on disk.
    QTemporaryDir dir;
    // This local variable hides the path() method for the rest of the test, which works in a
    // folder of its own.
    const QString path = dir.filePath(QStringLiteral("bomb.parquet"));
    std::vector<std::string> text;
    for (int i = 0; i < 40; ++i) // distinct, so they are not dictionary encoded
        text.push_back(std::string(100 * 1024 - 8, 'a') + std::to_string(10000000 + i));
    std::vector<std::int64_t> ids(40, 1);
    ParquetWriteOptions o;
    o.compression = ParquetCompression::ZSTD;
    write_parquet(DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("note")},
                                          {Column::from_int64(ids), Column::from_strings(text)}),
                  path, o);
    QVERIFY(QFileInfo(path).size() < 200 * 1024);
    // The limit of 1 MB is above the size of the file, which is under 200 KB, and below the size
    // of its text. Only a check of the declared size can refuse it.
    pq::set_reader_memory_limit(std::int64_t(1) << 20);
    QString message;
    try {
        read_parquet(path);
    } catch (const MemoryError &e) {
        message = e.message();
    }
    // The limit goes back before the checks, because a failing QVERIFY returns at once and would
    // leave the small limit in force for later tests. If nothing was thrown, message is still
    // empty and the checks fail.
    pq::set_reader_memory_limit(0);
    QVERIFY2(message.contains(QStringLiteral("column note declares 4 MB")), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("bomb.parquet")), qPrintable(message));
    // Within the budget the same file reads whole.
    const DataFrame df = read_parquet(path);
    QCOMPARE(df.num_rows(), std::int64_t(40));
    QCOMPARE(df.column("note").scalar(39).to_string().size(), 100 * 1024);
}

void TestParquetIO::dictionary_text_counted_against_the_budget() {
    // Three values of 8 KB repeated over 3,000 rows: a small file, 23 MB of text once read (in
    // MB of 2^20 bytes, as every refusal counts them).
    std::vector<std::string> city;
    std::vector<std::int64_t> n;
    for (int i = 0; i < 3000; ++i) {
        // 8191 equal letters and a digit make 8192 bytes. Over 3000 rows that is 24576000 bytes,
        // or 23.4 MB, although the file has to store just three different values.
        city.push_back(std::string(8191, char('a' + i % 3)) + char('0' + i % 3));
        n.push_back(i);
    }
    const QString file = path(QStringLiteral("cities.parquet"));
    write_parquet(DataFrame::from_columns({QStringLiteral("n"), QStringLiteral("city")},
                                          {Column::from_int64(n), Column::from_strings(city)}),
                  file, {.compression = ParquetCompression::GZIP});
    QVERIFY(QFileInfo(file).size() < 100 * 1024);
    QString message;
    pq::set_reader_memory_limit(std::int64_t(8) << 20);
    try {
        read_parquet(file);
    } catch (const MemoryError &e) {
        message = e.message();
    }
    // 64 MB leaves room for the roughly 24 MB of this read, so the file is accepted with a limit
    // in force and not merely because there is none.
    pq::set_reader_memory_limit(std::int64_t(64) << 20);
    const DataFrame df = read_parquet(file);
    pq::set_reader_memory_limit(0);
    QVERIFY2(message.contains(QStringLiteral("cities.parquet\": its column city would take 23 MB of text once its "
                                             "dictionary values are repeated for its 3000 rows in 1 row group, and the read "
                                             "about 24 MB in all, more than the 8 MB")),
             qPrintable(message));

    // Within the budget it reads as a reader that shares no code with ours reads it.
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/check_parquet_file.py"), file});
    if (!py.waitForStarted(velmora_test::wait_ms()))
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QJsonObject got = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    const QJsonArray want_city = got.value(QStringLiteral("city")).toArray();
    const QJsonArray want_n = got.value(QStringLiteral("n")).toArray();
    QCOMPARE(df.num_rows(), 3000);
    QCOMPARE(want_city.size(), 3000);
    for (int r = 0; r < 3000; ++r) {
        // The frame keeps the order of writing, n in column 0 and city in column 1, while the JSON
        // arrays are looked up by name. Comparing row by row shows that the dictionary values were
        // repeated in the right places.
        QCOMPARE(df.cell(r, 1).text(), want_city.at(r).toString().toStdString());
        QCOMPARE(df.cell(r, 0).as_int(), want_n.at(r).toInteger());
    }
}

void TestParquetIO::failed_write_keeps_the_old_file() {
    // The last check lists the files matching *keep* in the shared folder, so no other test may
    // use a name containing that word. Hidden files are listed too, as a temporary file may start
    // with a dot.
    const QString file = path(QStringLiteral("keep.parquet"));
    const DataFrame old = DataFrame::from_columns({QStringLiteral("a")}, {Column::from_int64({1, 2})});
    write_parquet(old, file);
    // A target inside a missing folder fails before anything is written.
    QVERIFY_THROWS_EXCEPTION(IOError, write_parquet(old, path(QStringLiteral("missing/x.parquet"))));
    COMPARE_FRAMES(read_parquet(file), old);
    // No temporary file is left beside the target.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("*keep*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("keep.parquet")});
}

namespace {
// A figure of this process's /proc status ("VmHWM", "VmRSS"), in bytes.
std::int64_t status_bytes(const char *key) { return velmoracore::proc_bytes(QStringLiteral("/proc/self/status"), key); }
} // namespace

// Files of a few bytes or kilobytes whose declared rows and dictionary expand to gigabytes:
// refused from what they declare before the memory is taken, the read's peak within the budget.
void TestParquetIO::small_files_that_expand_refused_within_the_budget_data() {
    // The kind serves three purposes: it is passed to the script, it names the file, and it is
    // looked for in the error message.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("largest"); // the file's size at most
    // The size bound proves that the file is small on disk, so the memory at stake comes from what
    // it declares and not from its own bytes.
    QTest::newRow("one long dictionary value on every row") << "dictionary" << qint64(64 * 1024);
    QTest::newRow("half a billion missing rows") << "rows" << qint64(256);
}

void TestParquetIO::small_files_that_expand_refused_within_the_budget() {
    QFETCH(QString, kind);
    QFETCH(qint64, largest);
    const QString file = path(kind + QStringLiteral(".parquet"));
    QCOMPARE(QProcess::execute(QStringLiteral("/usr/bin/python3"),
                               {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/make_parquet_fixture.py"), QStringLiteral("--hostile"), kind, file}),
             0);
    QVERIFY(QFileInfo(file).size() <= largest);
    const std::int64_t budget = std::int64_t(256) << 20;
    pq::set_reader_memory_limit(budget);
    // Resets the limit on whichever way the slot is left, including the early return of a failed
    // check.
    const auto restore = qScopeGuard([] { pq::set_reader_memory_limit(0); });
    // Memory in use before the read. The process already holds what earlier tests left behind, so
    // only the growth from here is measured against the budget.
    const std::int64_t before = status_bytes("VmRSS");
    {
        // Writing 5 to this file makes Linux reset the peak to the present use; otherwise an
        // earlier, larger test would set the figure. QFile buffers the write, so it reaches the
        // kernel when the block ends and the file is closed, which must be before the read starts.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1); // the peak starts again from here
    }
    QString message;
    try {
        read_parquet(file);
    } catch (const MemoryError &e) {
        message = e.message();
    }
    // VmHWM is the highest use since the reset. Unlike the use after the read, it also shows
    // memory that was taken and given back before the refusal.
    const std::int64_t peak = status_bytes("VmHWM") - before;
    // Checked first, because an empty message means the file was not refused, and the peak would
    // then say little.
    QVERIFY2(message.contains(QStringLiteral("%1.parquet").arg(kind)), qPrintable(message));
    QVERIFY2(peak < budget, qPrintable(QStringLiteral("%1 MB").arg(peak >> 20)));
}

// Provides main with a QCoreApplication, so the tests run without a display. The class is declared
// in this source file, which is why the generated moc code is included after it.
QTEST_GUILESS_MAIN(TestParquetIO)
#include "tst_parquet_io.moc"
