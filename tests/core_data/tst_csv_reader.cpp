// CSV reader: fixtures compared with what pandas makes of the same files, errors, and the
// parallel split of large files.

#include "core/base/vmr_error.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/text_codec.h"
#include "core/data/file_read_stats.h"
#include "core/os/local_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include "support/ascii_byte_utf16.h"
#include "support/frame_compare.h"
#include "support/sanitized.h"
#include "support/test_waits.h"

#include <sys/resource.h>

#include <fstream>
#include <memory>

using namespace velmoracore;


namespace {

QString fixture(const QString &name) { return QStringLiteral(VELMORA_TEST_DATA_DIR "/csv/") + name; }

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// One pandas process serves every comparison of the run: importing pandas is most of a read's
// cost, and a busy machine multiplies it.
std::unique_ptr<QProcess> &pandas_server() {
    static std::unique_ptr<QProcess> p;
    return p;
}

QJsonObject pandas_view(const QString &path, const QString &sep, const QString &enc) {
    auto &server = pandas_server();
    if (!server)
        server = std::make_unique<QProcess>();
    QProcess &p = *server;
    if (p.state() == QProcess::NotRunning) {
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/pandas_csv_dump.py"), "--serve"});
        if (!p.waitForStarted(velmora_test::wait_ms())) {
            qWarning() << "pandas could not start:" << p.errorString();
            return {};
        }
    }
    p.write(QJsonDocument(QJsonArray{path, sep, enc}).toJson(QJsonDocument::Compact) + '\n');
    while (!p.canReadLine() && p.state() == QProcess::Running)
        p.waitForReadyRead(1000);
    if (!p.canReadLine()) {
        qWarning() << p.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(p.readLine()).object();
}

// Peak resident memory of this process in kB, after clear_peak() the peak since then.
std::int64_t peak_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}
bool clear_peak() {
    if (VELMORA_SANITIZED)
        return false;
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// The text's UTF-16 code units with their mark (or without), in either byte order.
QByteArray utf16_marked(const QString &text, bool big_endian, bool mark = true) {
    QByteArray out;
    const QString marked = mark ? QChar(0xFEFF) + text : text;
    for (const QChar c : marked) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out.append(big_endian ? hi : lo);
        out.append(big_endian ? lo : hi);
    }
    return out;
}

QString error_of(const std::function<void()> &read) {
    try {
        read();
    } catch (const VMRError &e) {
        return e.message();
    }
    return QStringLiteral("no error");
}

} // namespace

class TestCsvReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The pandas process ends with the run, not at the static objects' destruction.
    void cleanupTestCase()
    {
        if (auto &p = pandas_server()) {
            p->closeWriteChannel();
            p->waitForFinished(30000);
            p.reset();
        }
    }
    void matches_pandas_data();
    void matches_pandas();
    void wide_file_matches_pandas();
    void errors_name_file_and_line_data();
    void errors_name_file_and_line();
    void exact_integers();
    void row_labels_need_equal_rows();
    void one_column_reads_whole_lines();
    void a_header_longer_than_the_sample_keeps_its_delimiter_data();
    void a_header_longer_than_the_sample_keeps_its_delimiter();
    void unterminated_quote_in_large_file();
    void many_repeated_labels_match_pandas();
    void invalid_bytes_in_utf8_text();
    void every_pass_finds_nul_and_stray_bytes();
    void byte_order_mark_decides_the_encoding_data();
    void byte_order_mark_decides_the_encoding();
    void utf16_without_a_mark_is_told_by_its_bytes();
    void utf16_of_ascii_bytes_is_told_from_utf8_with_nuls();
    void a_preview_holds_the_start_of_a_long_value();
    void text_its_mark_cannot_decode_is_refused_data();
    void text_its_mark_cannot_decode_is_refused();
    void huge_lines_stay_bounded();
#if !VELMORA_SANITIZED_BUILD
    // The sanitizer's operator new reports a failed allocation and aborts; it never throws.
    void out_of_memory_is_an_error();
#endif
    void row_limit_stops_early();
    void parallel_split_equals_serial_data();
    void parallel_split_equals_serial();
    void quoted_field_longer_than_chunks();
    void a_stop_ends_the_read_in_any_pass_data();
    void a_stop_ends_the_read_in_any_pass();
    void late_values_across_chunks_data();
    void late_values_across_chunks();
    void writer_round_trip();
    void writer_failure_writes_nothing();
};

void TestCsvReader::matches_pandas_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("sep"); // what pandas is told; ours detects it
    QTest::addColumn<QString>("encoding");
    QTest::newRow("quoting") << "quoting.csv" << "," << "utf-8";
    QTest::newRow("embedded newlines") << "multiline.csv" << "," << "utf-8";
    QTest::newRow("BOM") << "bom.csv" << "," << "utf-8-sig";
    QTest::newRow("Windows-1252") << "cp1252.csv" << "," << "cp1252";
    QTest::newRow("semicolon") << "semicolon.csv" << ";" << "utf-8";
    QTest::newRow("tab") << "tab.csv" << "TAB" << "utf-8";
    QTest::newRow("bar") << "bar.csv" << "|" << "utf-8";
    QTest::newRow("missing markers") << "missing.csv" << "," << "utf-8";
    QTest::newRow("short rows") << "ragged_short.csv" << "," << "utf-8";
    QTest::newRow("header only") << "header_only.csv" << "," << "utf-8";
    QTest::newRow("numbers and booleans") << "numbers.csv" << "," << "utf-8";
    QTest::newRow("duplicate and empty labels, blank line") << "labels.csv" << "," << "utf-8";
    QTest::newRow("blank and whitespace lines before the header") << "blank_lead.csv" << "," << "utf-8";
    QTest::newRow("one more field in every row: row labels") << "row_labels.csv" << "," << "utf-8";
    QTest::newRow("no delimiter in the header: one column") << "one_column.csv" << "," << "utf-8";
    QTest::newRow("renamed labels never take a header's name") << "renamed_labels.csv" << "," << "utf-8";
    QTest::newRow("booleans with gaps") << "bool_gaps.csv" << "," << "utf-8";
}

void TestCsvReader::matches_pandas() {
    QFETCH(QString, file);
    QFETCH(QString, sep);
    QFETCH(QString, encoding);
    const QJsonObject pd = pandas_view(fixture(file), sep, encoding);
    QVERIFY2(!pd.isEmpty() && !pd.contains(QStringLiteral("error")), qPrintable(pd.value("error").toString()));
    const DataFrame df = read_csv(fixture(file));
    QStringList pd_cols, pd_types;
    for (const auto &v : pd.value("columns").toArray())
        pd_cols << v.toString();
    for (const auto &v : pd.value("dtypes").toArray())
        pd_types << v.toString();
    QCOMPARE(df.columns(), pd_cols);
    QCOMPARE(df.dtypes(), pd_types);
    QCOMPARE(df.has_default_index(), !pd.contains(QStringLiteral("index")));
    if (!df.has_default_index()) {
        const Column &labels = *df.index();
        QCOMPARE(labels.dtype_name(), pd.value("index_dtype").toString());
        const QJsonArray theirs = pd.value("index").toArray();
        QCOMPARE(labels.size(), theirs.size());
        for (int r = 0; r < theirs.size(); ++r)
            QCOMPARE(labels.cell_text(r), theirs[r].toString());
    }
    const QJsonArray rows = pd.value("rows").toArray();
    QCOMPARE(df.num_rows(), rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        const QJsonArray row = rows[r].toArray();
        for (int c = 0; c < df.num_cols(); ++c) {
            const QString ours = df.column(c).is_na(r) ? QString() : df.cell_text(r, c);
            const QString theirs = row[c].isNull() ? QString() : row[c].toString();
            QVERIFY2(ours == theirs && ours.isNull() == theirs.isNull(),
                     qPrintable(QStringLiteral("row %1 column %2: ours '%3', pandas '%4'").arg(r).arg(df.col_name(c), ours, theirs)));
        }
    }
}

void TestCsvReader::wide_file_matches_pandas() {
    QTemporaryDir dir;
    const QString path = dir.filePath("wide.csv");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QStringList head, r1, r2;
    for (int i = 0; i < 10000; ++i) {
        head << QStringLiteral("c%1").arg(i);
        r1 << QString::number(i);
        r2 << (i % 3 == 0 ? QString() : i % 3 == 1 ? QStringLiteral("%1.5").arg(i) : QStringLiteral("t%1").arg(i));
    }
    f.write((head.join(',') + '\n' + r1.join(',') + '\n' + r2.join(',') + '\n').toUtf8());
    f.close();
    const DataFrame df = read_csv(path);
    const QJsonObject pd = pandas_view(path, ",", "utf-8");
    QCOMPARE(df.num_cols(), 10000);
    QStringList pd_types;
    for (const auto &v : pd.value("dtypes").toArray())
        pd_types << v.toString();
    QCOMPARE(df.dtypes(), pd_types);
    QCOMPARE(df.cell_text(1, 9998), QStringLiteral("t9998"));
}

void TestCsvReader::errors_name_file_and_line_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");
    QTest::newRow("too many fields") << "ragged_long.csv" << "ragged_long.csv': expected 2 fields in line 4, saw 3";
    QTest::newRow("quote left open") << "unterminated.csv" << "unterminated.csv': Unterminated quoted field starting in line 2";
    QTest::newRow("empty file") << "empty.csv" << "No columns to parse from file";
    QTest::newRow("missing file") << "no_such_file.csv" << "no_such_file.csv";
}

void TestCsvReader::errors_name_file_and_line() {
    QFETCH(QString, file);
    QFETCH(QString, expected);
    try {
        read_csv(fixture(file));
        QFAIL("no error");
    } catch (const VMRError &e) {
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestCsvReader::exact_integers() {
    // Integers past 2^53 keep every digit; int64 and uint64 limits hold.
    const DataFrame df = read_csv_bytes("a,b,c\n9007199254740993,18446744073709551615,-9223372036854775808\n"
                                        "9007199254740995,0,1\n");
    QCOMPARE(df.column(0).value<std::int64_t>(0), std::int64_t(9007199254740993));
    QCOMPARE(df.column(0).value<std::int64_t>(1), std::int64_t(9007199254740995));
    QCOMPARE(df.column(1).dtype_name(), QStringLiteral("uint64"));
    QCOMPARE(df.column(1).value<std::uint64_t>(0), std::numeric_limits<std::uint64_t>::max());
    QCOMPARE(df.column(2).value<std::int64_t>(0), std::numeric_limits<std::int64_t>::min());
    // uint64-range and negative integers with a decimal: float64 keeping the sign of each.
    QByteArray mix("a\n");
    for (int i = 0; i < 30000; ++i)
        mix += (i == 10 ? QByteArray("18446744073709551615") : i == 20 ? QByteArray("-3") : i == 29000 ? QByteArray("1.5") : QByteArray::number(i)) + '\n';
    CsvReadOptions pieces;
    pieces.max_threads = 4;
    pieces.chunk_bytes = 16 << 10;
    for (const QByteArray &text : {QByteArray("a\n18446744073709551615\n-3\n1.5\n"), mix}) {
        for (const CsvReadOptions &o : {CsvReadOptions{}, pieces}) {
            const DataFrame m = read_csv_bytes(text, o);
            QCOMPARE(m.column(0).dtype_name(), QStringLiteral("float64"));
            const std::int64_t neg = text.size() < 100 ? 1 : 20;
            QCOMPARE(m.column(0).value<double>(neg), -3.0);
            QCOMPARE(m.column(0).value<double>(neg == 1 ? 0 : 10), 18446744073709551615.0);
        }
    }
}

void TestCsvReader::row_labels_need_equal_rows() {
    // Two more fields: the labels are the two fields' text.
    const DataFrame two = read_csv_bytes("A,B\nfoo,x,1,2\n\nbar,,3,4\n");
    QCOMPARE(two.columns(), (QStringList{"A", "B"}));
    QCOMPARE(two.dtypes(), (QStringList{"int64", "int64"}));
    QCOMPARE(two.row_label(0).to_variant().toString(), QStringLiteral("foo, x"));
    QCOMPARE(two.row_label(1).to_variant().toString(), QStringLiteral("bar, "));
    // Numeric labels are typed as a column would be.
    const DataFrame num = read_csv_bytes("A,B\n10,1,2\n20,3,4\n");
    QCOMPARE(num.index()->dtype_name(), QStringLiteral("int64"));
    QCOMPARE(num.column(1).value<std::int64_t>(1), std::int64_t(4));
    // Any other field count, shorter or longer, is an error naming the line, also when the
    // file is parsed in pieces.
    QByteArray big("A,B\n");
    for (int i = 0; i < 30000; ++i)
        big += "r" + QByteArray::number(i) + "," + QByteArray::number(i) + ",x\n";
    CsvReadOptions pieces;
    pieces.max_threads = 4;
    pieces.chunk_bytes = 16 << 10;
    for (const QByteArray &bad : {QByteArray("r,1\n"), QByteArray("r,1,2,3\n")}) {
        const QString want = QStringLiteral("expected 3 fields in line 20002, saw %1").arg(bad.count(',') + 1);
        QByteArray text = big;
        text.insert(text.indexOf("r20000,"), bad);
        QVERIFY2(error_of([&] { read_csv_bytes(text.left(200) + bad); }).contains("expected 3 fields in line"), "short file");
        const QString serial = error_of([&] { read_csv_bytes(text, CsvReadOptions{.max_threads = 1}); });
        QVERIFY2(serial.contains(want), qPrintable(serial));
        QCOMPARE(error_of([&] { read_csv_bytes(text, pieces); }), serial);
    }
    QCOMPARE(read_csv_bytes(big, pieces).index()->cell_text(29999), QStringLiteral("r29999"));
}

void TestCsvReader::one_column_reads_whole_lines() {
    // Without a delimiter in the header every line is one field, whatever bytes it holds.
    QByteArray text("note\n");
    for (int i = 0; i < 30000; ++i)
        text += i == 7 ? QByteArray("a\0b; c, d", 10) + "\n" : i == 9 ? QByteArray("\"quoted; \"\"x\"\"\nline\"\n") : "some longer text; with, marks " + QByteArray::number(i) + "\n";
    text += QByteArray("x\0y", 3) + "\n"; // near the end, where fields are scanned byte by byte
    CsvReadOptions pieces;
    pieces.max_threads = 4;
    pieces.chunk_bytes = 16 << 10;
    const DataFrame a = read_csv_bytes(text, CsvReadOptions{.max_threads = 1});
    QCOMPARE(a.columns(), QStringList{"note"});
    QCOMPARE(a.num_rows(), 30001);
    QCOMPARE(a.column(0).str(30000), std::string_view("x\0y", 3));
    QCOMPARE(a.column(0).str(7), std::string_view("a\0b; c, d", 10));
    QCOMPARE(a.cell_text(9, 0), QStringLiteral("quoted; \"x\"\nline"));
    QCOMPARE(a.cell_text(29999, 0), QStringLiteral("some longer text; with, marks 29999"));
    QVERIFY(read_csv_bytes(text, pieces).equals(a));
    QVERIFY(read_csv_bytes(text).equals(a));
}

void TestCsvReader::a_header_longer_than_the_sample_keeps_its_delimiter_data() {
    QTest::addColumn<QString>("first"); // the first column's name
    QTest::addColumn<char>("delim");
    QTest::addColumn<int>("rows");
    QString flags;
    for (int i = 0; i < 10'000; ++i)
        flags += QStringLiteral("\U0001F1EB\U0001F1F7");
    const QString plain(70'000, QLatin1Char('n'));
    QTest::newRow("80 KB of flags, comma") << flags << ',' << 3;
    QTest::newRow("80 KB of flags, semicolon") << flags << ';' << 3;
    QTest::newRow("70 KB of letters, tab") << plain << '\t' << 3;
    QTest::newRow("70 KB of letters, bar, 20,000 rows") << plain << '|' << 20'000;
}

// The delimiter is found past a header longer than the sample, in the read, the preview and the
// choices the generated code and the Dask engine take; before, such a file read as one column.
void TestCsvReader::a_header_longer_than_the_sample_keeps_its_delimiter() {
    QFETCH(QString, first);
    QFETCH(char, delim);
    QFETCH(int, rows);
    const QByteArray d(1, delim);
    QByteArray text = first.toUtf8() + d + "b" + d + "c\n";
    for (int i = 0; i < rows; ++i)
        text += QByteArray::number(i) + d + "t" + QByteArray::number(i) + d + "\"2.5,|\"\n";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long_header.csv"));
    QVERIFY(write_file(path, text));
    const QStringList names{first, QStringLiteral("b"), QStringLiteral("c")};
    const DataFrame df = read_csv(path);
    QCOMPARE(df.columns(), names);
    QCOMPARE(df.num_rows(), rows);
    QCOMPARE(df.cell_text(rows - 1, 0), QString::number(rows - 1));
    QCOMPARE(df.cell_text(rows - 1, 2), QStringLiteral("2.5,|"));
    QCOMPARE(csv_file_choices(path).delimiter, delim);
    const FileReadStats preview = LocalFile::get_file_read_stats(path, 2);
    QVERIFY(preview.preview_df);
    QCOMPARE(preview.preview_df->columns(), names);
    QCOMPARE(scan_csv_records(text.constData(), text.size()).records, rows);
}

void TestCsvReader::unterminated_quote_in_large_file() {
    // Found by the parallel parse as by the serial one, with the line where the quote began.
    QByteArray text("k,v\n");
    for (int i = 0; i < 40000; ++i)
        text += QByteArray::number(i) + (i % 7 ? ",plain\n" : ",\"two\nlines\"\n");
    const qsizetype lines = text.count('\n');
    text += "x,\"open\nand more\n1,2\n";
    CsvReadOptions pieces;
    pieces.max_threads = 4;
    pieces.chunk_bytes = 16 << 10;
    const QString want = QStringLiteral("Unterminated quoted field starting in line %1").arg(lines + 1);
    for (const CsvReadOptions &o : {CsvReadOptions{.max_threads = 1}, pieces, CsvReadOptions{}}) {
        const QString msg = error_of([&] { read_csv_bytes(text, o); });
        QVERIFY2(msg.contains(want), qPrintable(msg));
    }
    // A quote opened in the header.
    QVERIFY(error_of([] { read_csv_bytes("a,\"b\n1,2\n"); }).contains("starting in line 1"));
}

void TestCsvReader::many_repeated_labels_match_pandas() {
    // 4,000 labels, most repeated, some already in the form a renaming would give.
    QStringList head;
    for (int i = 0; i < 4000; ++i)
        head << (i % 5 == 4 ? QStringLiteral("x.%1").arg(i / 3) : i % 5 == 3 ? QString() : i % 2 ? QStringLiteral("y") : QStringLiteral("x"));
    QStringList row;
    for (int i = 0; i < 4000; ++i)
        row << QString::number(i);
    QTemporaryDir dir;
    const QString path = dir.filePath("repeated.csv");
    QVERIFY(write_file(path, (head.join(',') + '\n' + row.join(',') + '\n').toUtf8()));
    const DataFrame df = read_csv(path);
    const QJsonObject pd = pandas_view(path, ",", "utf-8");
    QStringList pd_cols;
    for (const auto &v : pd.value("columns").toArray())
        pd_cols << v.toString();
    QCOMPARE(df.columns(), pd_cols);
    QCOMPARE(QSet<QString>(pd_cols.begin(), pd_cols.end()).size(), 4000);
}

void TestCsvReader::byte_order_mark_decides_the_encoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // what the bytes say
    QTest::addColumn<QString>("encoding"); // as the generated code is told
    // Texts past ASCII and past the basic plane, a quoted line feed, a semicolon to detect,
    // and enough rows to be parsed in pieces.
    QString text = QStringLiteral("id;name;note\n");
    for (int i = 0; i < 3000; ++i)
        text += QStringLiteral("%1;caf\u00e9 \u20ac%2;\"a\nb \U0001F600\"\n").arg(i).arg(i % 7);
    QTest::newRow("UTF-8, no mark") << text.toUtf8() << text << "utf-8";
    QTest::newRow("UTF-8, marked") << QByteArray("\xEF\xBB\xBF") + text.toUtf8() << text << "utf-8";
    QTest::newRow("UTF-16 little-endian") << utf16_marked(text, false) << text << "utf-16";
    QTest::newRow("UTF-16 big-endian") << utf16_marked(text, true) << text << "utf-16";
    // Without a mark, UTF-16's bytes (ASCII beside NULs) tell it and its byte order.
    QTest::newRow("UTF-16 little-endian, no mark") << utf16_marked(text, false, false) << text << "utf-16-le";
    QTest::newRow("UTF-16 big-endian, no mark") << utf16_marked(text, true, false) << text << "utf-16-be";
    const QString cjk = QStringLiteral("id;\u540d\u524d\n1;\u6771\u4eac\u90fd\n2;\u5927\u962a\n");
    QTest::newRow("UTF-16 little-endian, no mark, mostly CJK") << utf16_marked(cjk, false, false) << cjk << "utf-16-le";
    // Past the first megabytes that a bounded read and the estimate decode.
    QString large = QStringLiteral("id;name;note\n");
    for (int i = 0; i < 120000; ++i)
        large += QStringLiteral("%1;caf\u00e9 \U0001F600%2;n\n").arg(i).arg(i % 7);
    QTest::newRow("UTF-16 little-endian, 10 MB") << utf16_marked(large, false) << large << "utf-16";
    QTest::newRow("UTF-16 big-endian, 10 MB, no mark") << utf16_marked(large, true, false) << large << "utf-16-be";
    // Text past ASCII whose only NULs are those of its separators and line ends (Cyrillic's
    // bytes are all ASCII, Greek's hold control bytes, CJK's are no UTF-8).
    const struct {
        const char *name;
        QString text;
    } scripts[] = {
        {"CJK, Greek and Cyrillic", QStringLiteral("\u6240\u5728\u5730;\u540d\r\n\u6771\u4eac\u90fd\u6e0b\u8c37\u533a;"
                                                   "\u5927\u962a\u5e9c\r\n\u0391\u0398\u0397\u039d\u0391;"
                                                   "\u041c\u043e\u0441\u043a\u0432\u0430\r\n")},
        {"Greek", QStringLiteral("\u038c\u039d\u039f\u039c\u0391;\u03a0\u038c\u039b\u0397\n\u0391\u0398\u0397\u039d\u0391;"
                                 "\u03a0\u0391\u03a4\u03a1\u0391\n")},
        {"Cyrillic", QStringLiteral("\u0413\u043e\u0440\u043e\u0434;\u0421\u0442\u0440\u0430\u043d\u0430\n"
                                    "\u041c\u043e\u0441\u043a\u0432\u0430;\u0420\u043e\u0441\u0441\u0438\u044f\n")},
        // Units whose bytes are line ends: Thai's \u0e0a and \u0e0d (0A 0E, 0D 0E), CJK's \u540d (0D 54).
        {"Thai with line-end bytes", QStringLiteral("\u0e0a\u0e37\u0e48\u0e2d;\u0e0d\u0e32\u0e15\u0e34\n"
                                                    "\u0e0a\u0e49\u0e32\u0e07;\u0e0d\u0e35\u0e48\u0e1b\u0e38\u0e48\u0e19\n"
                                                    "\u0e0a\u0e32;\u0e0a\u0e0d\n")},
        {"CJK rich in \u540d", QStringLiteral("\u540d\u524d;\u540d\u5b57\n\u540d\u53e4\u5c4b;\u540d\n\u540d\u540d;\u540d\n")},
        // Every byte of every unit printable ASCII but the NULs of the ASCII beside them.
        {"CJK of ASCII bytes beside ASCII", QStringLiteral("city;\u5c71\u7530 name\ntokyo;\u4e2d\u5b57 ok\nosaka;\u7530\u4e2d abc\n")},
    };
    for (const auto &sc : scripts) {
        QTest::addRow("UTF-16 little-endian, no mark, %s", sc.name) << utf16_marked(sc.text, false, false) << sc.text << "utf-16-le";
        QTest::addRow("UTF-16 big-endian, no mark, %s", sc.name) << utf16_marked(sc.text, true, false) << sc.text << "utf-16-be";
    }
    // Bytes that would read as Windows-1252 in the UTF-16 bytes' place.
    const QString latin = QStringLiteral("a;b\n\u00e9;\u00fc\n");
    QTest::newRow("UTF-16 little-endian, Latin-1 letters only") << utf16_marked(latin, false) << latin << "utf-16";
    QTest::newRow("UTF-16 little-endian, Latin-1 letters only, no mark") << utf16_marked(latin, false, false) << latin << "utf-16-le";
}

// A mark or UTF-16's bytes decide the encoding: the table is the text's, by every road that
// reads it (the whole file in one piece and in many, its first rows, the preview and its
// estimate), and the choices the generated code is given say so.
void TestCsvReader::byte_order_mark_decides_the_encoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, encoding);
    const DataFrame want = read_csv_bytes(text.toUtf8());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("unicode.csv"));
    QVERIFY(write_file(path, bytes));
    for (const CsvReadOptions &o : {CsvReadOptions{.max_threads = 1}, CsvReadOptions{.max_threads = 4, .chunk_bytes = 16 << 10}}) {
        const DataFrame got = read_csv(path, o);
        QCOMPARE(got.columns(), want.columns());
        QCOMPARE(got.dtypes(), want.dtypes());
        QCOMPARE(got.num_rows(), want.num_rows());
        for (std::int64_t r = 0; r < want.num_rows(); ++r)
            for (int c = 0; c < want.num_cols(); ++c)
                QCOMPARE(got.cell_text(r, c), want.cell_text(r, c));
    }
    const DataFrame loaded = read_data_file(path, DataFileReadOptions{.check_free_memory = true});
    QCOMPARE(loaded.columns(), want.columns());
    QCOMPARE(loaded.num_rows(), want.num_rows());
    const DataFrame first = read_csv(path, CsvReadOptions{.nrows = 1});
    QCOMPARE(first.num_rows(), 1);
    QCOMPARE(first.columns(), want.columns());
    QCOMPARE(first.cell_text(0, first.num_cols() - 1), want.cell_text(0, want.num_cols() - 1));
    const FileReadStats preview = LocalFile::get_file_read_stats(path, 2);
    QVERIFY(preview.preview_df);
    QCOMPARE(preview.preview_df->columns(), want.columns());
    QCOMPARE(preview.preview_df->num_rows(), std::min<std::int64_t>(2, want.num_rows()));
    QVERIFY2(*preview.estimated_rows >= want.num_rows() / 2 && *preview.estimated_rows <= want.num_rows() * 2,
             qPrintable(QString::number(*preview.estimated_rows)));
    const CsvFileChoices choices = csv_file_choices(path);
    QCOMPARE(choices.encoding, encoding);
    QCOMPARE(choices.delimiter, ';');
    const CsvMemoryEstimate est = estimate_csv_memory(bytes.constData(), bytes.size());
    QVERIFY2(est.rows >= want.num_rows() / 2 && est.rows <= want.num_rows() * 2, qPrintable(QString::number(est.rows)));
}

// Which texts show UTF-16 without a mark: ASCII beside NULs, or text past ASCII with its line
// ends as whole units; a stray NUL, NUL padding, UTF-32's bytes and binary zeros do not.
void TestCsvReader::utf16_without_a_mark_is_told_by_its_bytes() {
    // One column: its only NULs are those of its line ends.
    const QString column = QStringLiteral("\u6240\u5728\u5730\n\u6771\u4eac\u90fd\u6e0b\u8c37\u533a\n\u5927\u962a\u5e9c\n"
                                          "\u0391\u0398\u0397\u039d\u0391\n\u041c\u043e\u0441\u043a\u0432\u0430\n");
    const struct {
        QByteArray bytes;
        TextMark kind;
        std::size_t mark;
    } cases[] = {
        {"a,b\n1,2\n", TextMark::NONE, 0},
        {QByteArray("a,b\n1,\0\n", 8), TextMark::NONE, 0},
        {QByteArray("\0\0\0\0\0\0", 6), TextMark::NONE, 0},
        {QByteArray("a\0\0\0,\0\0\0b\0\0\0", 12), TextMark::NONE, 0},
        {QByteArray("\xEF\xBB\xBF" "a\0", 5), TextMark::UTF8, 3},
        {QByteArray("a\0", 2), TextMark::UTF16LE, 0},
        {QByteArray("\0a\0,\0b", 6), TextMark::UTF16BE, 0},
        {utf16_marked(QStringLiteral("x,y\n"), false), TextMark::UTF16LE, 2},
        {utf16_marked(QStringLiteral("x,y\n"), true), TextMark::UTF16BE, 2},
        {QByteArray("\xFF\xFE\0\0" "a\0\0\0", 8), TextMark::UTF32LE, 4},
        {utf16_marked(column, false, false), TextMark::UTF16LE, 0},
        {utf16_marked(column, true, false), TextMark::UTF16BE, 0},
        {column.toUtf8(), TextMark::NONE, 0},
        {column.toUtf8().replace('\n', QByteArray("\0\n", 2)), TextMark::NONE, 0},
        {QByteArray("a,b\n1,2\n\0\0\0\0\0\0", 14), TextMark::NONE, 0},
        {QByteArray("caf\xe9;\xfc\n", 7), TextMark::NONE, 0},
        // A surrogate out of its pair is UTF-16's all the same: its read says where.
        {utf16_marked(column, false, false) + QByteArray("\x00\xDC\n\0", 4), TextMark::UTF16LE, 0},
        // A line of JSON text with a NUL in it is no UTF-16 of two units.
        {QByteArray("\"\0\n\"", 4), TextMark::NONE, 0},
        {QByteArray("{\"a\": \"\0\n\"}\n", 12), TextMark::NONE, 0},
        // One line: Thai, CJK rich in \u540d.
        {utf16_marked(QStringLiteral("\u0e0a\u0e37\u0e48\u0e2d;\u0e0d\u0e32\u0e15\u0e34\n"), false, false), TextMark::UTF16LE, 0},
        {utf16_marked(QStringLiteral("\u0e0a\u0e37\u0e48\u0e2d;\u0e0d\u0e32\u0e15\u0e34\n"), true, false), TextMark::UTF16BE, 0},
        // Its bytes but the NULs of its separator and line end are ASCII: the ASCII with NULs.
        {utf16_marked(QStringLiteral("\u540d\u524d;\u540d\u5b57\n"), false, false), TextMark::NONE, 0},
        {utf16_marked(QStringLiteral("\u540d\u524d;\u6771\u4eac\u90fd"), true, false), TextMark::UTF16BE, 0},
        // One line of Thai, no ASCII, no line end: its letters tell it.
        {utf16_marked(QStringLiteral("\u0e0a\u0e37\u0e48\u0e2d\u0e0d\u0e32\u0e15\u0e34"), false, false), TextMark::UTF16LE, 0},
        {utf16_marked(QStringLiteral("\u0e0a\u0e37\u0e48\u0e2d\u0e0d\u0e32\u0e15\u0e34"), true, false), TextMark::UTF16BE, 0},
        // A line of CJK with separators, all its bytes printable ASCII but the NULs: the ASCII
        // with NULs it is byte for byte; beside ASCII words, UTF-16.
        {utf16_marked(QStringLiteral("\u4e2d;\u5b57;\u5c71\u7530"), false, false), TextMark::NONE, 0},
        {utf16_marked(QStringLiteral("\u4e2d\u5b57\t\u5c71\u7530"), true, false), TextMark::NONE, 0},
        {utf16_marked(QStringLiteral("\u4e2d\u5b57|\u5c71\u7530"), false, false), TextMark::NONE, 0},
        {utf16_marked(QStringLiteral("name|\u4e2d\u5b57 city\n"), false, false), TextMark::UTF16LE, 0},
        {utf16_marked(QStringLiteral("name\t\u4e2d\u5b57 city"), true, false), TextMark::UTF16BE, 0},
        // Windows-1252 that pairs of bytes would make letters of.
        {QByteArray("city,price\nM\xfcnchen,1.5\nS\xe3o Paulo,2\n\x80 sign,3\n"), TextMark::NONE, 0},
        {QByteArray("aaaaaaaa\xe9" "aaaaaaaa\n"), TextMark::NONE, 0},
    };
    QByteArray unmarked, twin_wants;
    for (const auto &c : cases) {
        const TextEncoding e = text_encoding(c.bytes.constData(), std::size_t(c.bytes.size()));
        QVERIFY2(e.kind == c.kind && e.mark_size == c.mark, c.bytes.toHex().constData());
        if (c.bytes.startsWith("\xEF\xBB\xBF") || text_mark(c.bytes.constData(), std::size_t(c.bytes.size())) != TextMark::NONE)
            continue;
        unmarked += c.bytes.toHex() + "\n";
        twin_wants += c.kind == TextMark::UTF16LE ? "utf-16-le\n" : c.kind == TextMark::UTF16BE ? "utf-16-be\n" : "None\n";
    }
    // The generated code's twin of the rule (for an S3 object's bytes) tells them the same.
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QStringLiteral("import sys\nns = {}\nexec(open(sys.argv[1]).read(), ns)\n"
                                                   "for line in sys.stdin.read().split():\n"
                                                   "    print(ns['_vm_text_encoding'](bytes.fromhex(line)))\n"),
              QStringLiteral(VELMORA_TEST_SOURCE_DIR "/../../worker/codegen/read_write.py")});
    QVERIFY(py.waitForStarted(velmora_test::wait_ms()));
    py.write(unmarked);
    py.closeWriteChannel();
    QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "the generated reader did not end");
    QCOMPARE(py.readAllStandardError(), QByteArray());
    QCOMPARE(py.readAllStandardOutput(), twin_wants);
    // A text whose units read the same in both byte orders cannot be told: refused with why,
    // by the reader and by the generated code's twin.
    const QByteArray same_both_ways = utf16_marked(QString(12, QChar(0x0e0e)), false, false);
    const TextEncoding guess = text_encoding(same_both_ways.constData(), std::size_t(same_both_ways.size()));
    QVERIFY(guess.unsure && guess.kind == TextMark::NONE);
    const QString refused = error_of([&] { read_csv_bytes(same_both_ways, {}, QStringLiteral("same.csv")); });
    QVERIFY2(refused.startsWith(QStringLiteral("Could not read 'same.csv': it has no byte-order mark, and its bytes read as text "
                                               "in UTF-16 of either byte order")),
             qPrintable(refused));
    QProcess twin;
    twin.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"), QStringLiteral("import sys\nns = {}\nexec(open(sys.argv[1]).read(), ns)\n"
                                                     "try:\n    ns['_vm_text_encoding'](bytes.fromhex(sys.argv[2]))\n"
                                                     "except ValueError as e:\n    print(e)\n"),
                QStringLiteral(VELMORA_TEST_SOURCE_DIR "/../../worker/codegen/read_write.py"), QString::fromLatin1(same_both_ways.toHex())});
    QVERIFY2(twin.waitForFinished(velmora_test::wait_ms()), "the generated encoding check did not end");
    QVERIFY2(refused.contains(QString::fromUtf8(twin.readAllStandardOutput()).trimmed()), qPrintable(refused));
    // A text past the sample is judged by its first bytes.
    const QByteArray long_le = utf16_marked(QString(5000, QLatin1Char('a')), false, false);
    QVERIFY(text_encoding(long_le.constData(), std::size_t(long_le.size())).kind == TextMark::UTF16LE);
}

// UTF-16 whose units' bytes are all printable ASCII reads as UTF-8 text but for its line ends'
// NULs: the UTF-16 reading is the text, by every road, and the read says it took it for its
// bytes; an odd byte is told. A UTF-8 text with a few stray NULs, whose lines a UTF-16 reading
// would break, stays UTF-8.
void TestCsvReader::utf16_of_ascii_bytes_is_told_from_utf8_with_nuls() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cjk.csv"));
    const auto put = [&](const QByteArray &bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    for (const velmoratest::AsciiByteUtf16 &c : velmoratest::ascii_byte_utf16_files()) {
        const DataFrame want = read_csv_bytes(c.text.toUtf8());
        put(c.bytes);
        const QStringList said{QStringLiteral("'cjk.csv' has no byte-order mark; it was read as UTF-16 (%1), which its bytes show.")
                                   .arg(QLatin1String(c.encoding) == QLatin1String("utf-16-be") ? "big-endian" : "little-endian")};
        for (const CsvReadOptions &o : {CsvReadOptions{.max_threads = 1}, CsvReadOptions{.max_threads = 4, .chunk_bytes = 16 << 10},
                                        CsvReadOptions{.nrows = 1}}) {
            CsvReadInfo info;
            const DataFrame got = read_csv(path, o, &info);
            QVERIFY2(info.warnings == said, qPrintable(QStringLiteral("%1: %2").arg(c.name, info.warnings.join('|'))));
            if (!o.nrows)
                COMPARE_FRAMES(got, want);
        }
        QStringList warnings;
        COMPARE_FRAMES(read_data_file(path, DataFileReadOptions{.warnings = &warnings}), want);
        QVERIFY2(warnings == said, qPrintable(warnings.join('|')));
        const FileReadStats preview = LocalFile::get_file_read_stats(path, 2);
        QVERIFY2(preview.preview_df && preview.preview_df->columns() == want.columns(), c.name);
        const CsvFileChoices choices = csv_file_choices(path);
        QVERIFY2(choices.encoding == QLatin1String(c.encoding), c.name);
        QVERIFY2(choices.warnings == said, qPrintable(choices.warnings.join('|')));
        // One byte more: told, never read as garbage.
        put(c.bytes + "x");
        const QString odd = error_of([&] { read_csv(path); });
        QVERIFY2(odd.contains(QStringLiteral("an odd byte at the end of the text")), qPrintable(QStringLiteral("%1: %2").arg(c.name, odd)));
    }
    // Lines of ASCII with a stray NUL at either parity, an even count of bytes in all.
    QByteArray lines("id,name\n");
    for (int i = 0; i < 200; ++i)
        lines += "1" + QByteArray::number(i) + ",abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOP" + QByteArray::number(i % 10) + "\n";
    QList<QByteArray> told;
    for (const velmoratest::AsciiByteUtf16 &c : velmoratest::ascii_byte_utf16_files())
        told << c.bytes << c.bytes + "x";
    for (const int at : {101, 102, 1001, 1002}) {
        QByteArray nul = lines;
        nul.insert(at, '\0');
        if (nul.size() % 2)
            nul.chop(1), nul[nul.size() - 1] = '\n';
        told << nul;
        QVERIFY(text_encoding(nul.constData(), std::size_t(nul.size())).kind == TextMark::NONE);
        CsvReadInfo info;
        QCOMPARE(read_csv_bytes(nul, {}, QStringLiteral("n.csv"), &info).num_rows(), 200);
        QCOMPARE(info.warnings.size(), 1);
        QVERIFY2(info.warnings[0].startsWith("'n.csv' holds NUL bytes"), qPrintable(info.warnings[0]));
    }
    // Lines of Windows-1252 with a stray NUL at either parity, an even count of bytes: no UTF-8,
    // but no UTF-16 either, as its UTF-16 reading would make one line of them.
    for (const QByteArray &latin : {QByteArray("a,b\n\xe9t\xe9,1\nx\0y,2\nz,3\n", 20),
                                    QByteArray("a,b\n\xe9t\xe9,1\nxx\0y,2\nz,3\n\n", 22),
                                    QByteArray("nom,ville\nJos\xe9,Li\xe8ge\nA\0na,Mons1\n", 32)}) {
        told << latin;
        QVERIFY2(text_encoding(latin.constData(), std::size_t(latin.size())).kind == TextMark::NONE, latin.toHex().constData());
        CsvReadInfo info;
        const DataFrame got = read_csv_bytes(latin, {}, QStringLiteral("w.csv"), &info);
        QCOMPARE(got.num_rows(), latin.count('\n') - 1 - (latin.endsWith("\n\n") ? 1 : 0));
        QCOMPARE(got.columns().size(), 2);
        QVERIFY2(info.warnings.join('|').contains(QStringLiteral("holds NUL bytes")) &&
                     info.warnings.join('|').contains(QStringLiteral("Windows-1252")),
                 qPrintable(info.warnings.join('|')));
    }
    // One line of ASCII with a stray NUL, the NUL at either parity: its UTF-16 reading pairs the
    // NUL with a letter and the other letters into CJK, with no line end nor separator as a
    // unit, so it is the ASCII it reads as. The last ones' line ends pair with their neighbours.
    for (const QByteArray &one : {QByteArray("abc\0", 4), QByteArray("ab\0c", 4), QByteArray("id,name\0xy", 10),
                                  QByteArray("id,nam\0x", 8), QByteArray("1,abcd\0e", 8), QByteArray("hello world\0", 12),
                                  QByteArray("id,name\0x", 9), QByteArray("abc\0x", 5), QByteArray("id,name\0x\n", 10),
                                  QByteArray("id,name\0xy\r\n", 12), QByteArray("id,name\n1,abc\0", 14)}) {
        told << one;
        QVERIFY2(text_encoding(one.constData(), std::size_t(one.size())).kind == TextMark::NONE, one.toHex().constData());
        const QByteArray header = one.split('\n').first().replace('\r', QByteArray());
        CsvReadInfo info;
        const DataFrame got = read_csv_bytes(one, {}, QStringLiteral("n.csv"), &info);
        QCOMPARE(got.columns(), QString::fromLatin1(header).split(QLatin1Char(',')));
        QCOMPARE(got.num_rows(), one.count('\n') && !one.endsWith('\n') ? 1 : 0);
        QVERIFY2(info.warnings.size() == 1 && info.warnings[0].startsWith("'n.csv' holds NUL bytes"), one.toHex().constData());
    }
    // ASCII whose NULs stand right before its line ends or separators, lines of even length:
    // byte for byte UTF-16 of CJK whose line ends and separators are units, but no Latin text,
    // as UTF-16 of one with its NULs would be. The ASCII it reads as is the text, with a word of
    // its NULs, in the columns pandas reads (its values cut at a NUL where ours keep it).
    QByteArray fixed_width, cjk_lines;
    for (int i = 0; i < 300; ++i)
        fixed_width += "2027-01-" + QByteArray::number(10 + i % 20) + "," + QByteArray::number(100 + i % 800) + QByteArray(".5\0\n", 4);
    // CJK alone of units of ASCII bytes, its only NULs its line ends'.
    for (unsigned seed = 1; seed <= 40; ++seed)
        cjk_lines += velmoratest::utf16_bytes(velmoratest::ascii_byte_cjk(1, true, -1, seed).left(40) + QLatin1Char('\n'), true);
    for (const QByteArray &ascii : {QByteArray("names,city\0\nannas,roma\0\nbob,oslo\0\n", 33), QByteArray("abcd\0\n", 6),
                                    QByteArray("id\0,name", 8), QByteArray("ab\0\ncd\0\n", 8), QByteArray("ab\0,cd\0\nef\0,gh\0\n", 16),
                                    // Lines of odd length, and of both.
                                    QByteArray("names,cit\0\nannas,rom\0\nbob,osl\0\n", 30),
                                    QByteArray("names,city\0\nann,rom\0\nbob,oslo\0\n", 31), fixed_width, cjk_lines}) {
        told << ascii;
        QVERIFY2(text_encoding(ascii.constData(), std::size_t(ascii.size())).kind == TextMark::NONE, ascii.left(64).toHex().constData());
        CsvReadInfo info;
        const DataFrame got = read_csv_bytes(ascii, {}, QStringLiteral("t.csv"), &info);
        QVERIFY2(info.warnings.size() == 1 && info.warnings[0].startsWith("'t.csv' holds NUL bytes"),
                 qPrintable(ascii.left(64).toHex() + ": " + info.warnings.join('|')));
        QTemporaryFile f;
        QVERIFY(f.open());
        f.write(ascii);
        f.flush();
        QProcess pandas;
        pandas.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QStringLiteral("import sys, pandas as pd\n"
                                                           "try:\n"
                                                           "    df = pd.read_csv(sys.argv[1], encoding='latin-1')\n"
                                                           "    print(len(df.columns), len(df))\n"
                                                           "except pd.errors.ParserError:\n"
                                                           "    print('its fields vary')\n"),
                      f.fileName()});
        QVERIFY2(pandas.waitForFinished(velmora_test::wait_ms()), "pandas did not end reading the file");
        // The CJK lines' commas (a unit's byte) vary in count: pandas refuses what we read as one column.
        const QString shape = QString::fromLatin1(pandas.readAllStandardOutput()).trimmed();
        if (ascii != cjk_lines)
            QCOMPARE(shape, QStringLiteral("%1 %2").arg(got.num_cols()).arg(got.num_rows()));
    }
    // The generated code's twin of the rule (for an S3 object's bytes) tells each the same.
    QByteArray hex, wants;
    for (const QByteArray &b : told) {
        const TextEncoding e = text_encoding(b.constData(), std::size_t(b.size()));
        hex += b.toHex() + "\n";
        wants += e.kind == TextMark::UTF16LE ? "utf-16-le\n" : e.kind == TextMark::UTF16BE ? "utf-16-be\n" : "None\n";
    }
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QStringLiteral("import sys\nns = {}\nexec(open(sys.argv[1]).read(), ns)\n"
                                                   "for line in sys.stdin.read().split():\n"
                                                   "    print(ns['_vm_text_encoding'](bytes.fromhex(line)))\n"),
              QStringLiteral(VELMORA_TEST_SOURCE_DIR "/../../worker/codegen/read_write.py")});
    QVERIFY(py.waitForStarted(velmora_test::wait_ms()));
    py.write(hex);
    py.closeWriteChannel();
    QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "the generated reader did not end");
    QCOMPARE(py.readAllStandardError(), QByteArray());
    QCOMPARE(py.readAllStandardOutput(), wants);
}

// A preview shows the start of a long value and says so, its memory not growing with the
// value (only the file's pages it scans to find the record's end), while a load keeps it
// whole; fields after it, quoted ones with doubled quotes and characters cut short included,
// are the load's.
void TestCsvReader::a_preview_holds_the_start_of_a_long_value() {
    const std::int64_t cut = FileReadStats::PREVIEW_VALUE_BYTES;
    QTemporaryDir dir;
    const struct {
        const char *name;
        QByteArray field; // as the file holds it
        QString value;    // its start as a load reads it
    } cases[] = {
        {"quoted", '"' + QByteArray(3 * cut, 'x') + '"', QString(cut, QLatin1Char('x'))},
        {"unquoted", QByteArray(3 * cut, 'y'), QString(cut, QLatin1Char('y'))},
        {"doubled quotes at the cut", '"' + QByteArray(cut - 1, 'q') + "\"\"" + QByteArray(cut, 'q') + '"', QString(cut - 1, QLatin1Char('q'))},
        {"a character across the cut", '"' + QByteArray(cut - 1, 'e') + "\xc3\xa9" + QByteArray(cut, 'e') + '"', QString(cut - 1, QLatin1Char('e'))},
        {"just past the bound", QByteArray(cut + 1, 'j'), QString(cut, QLatin1Char('j'))},
        // Where a UTF-16 preview's decoding stops keeping a value's bytes (a few past the bound).
        {"doubled quotes past the bound", '"' + QByteArray(cut + 15, 'd') + "\"\"" + QByteArray(cut, 'd') + '"', QString(cut - 1, QLatin1Char('d'))},
        {"a character past the bound", '"' + QByteArray(cut + 15, 'a') + "\xe6\x97\xa5" + QByteArray(cut, 'a') + '"', QString(cut, QLatin1Char('a'))},
    };
    // In UTF-8 and in UTF-16 (read as the UTF-8 it decodes to), either byte order.
    for (const int encoding : {0, 1, 2}) {
        for (const auto &c : cases) {
            const QString path = dir.filePath(QStringLiteral("long.csv"));
            const QByteArray text = "id,text,n\n1," + c.field + ",5\n2,short,6\n";
            QVERIFY(write_file(path, encoding == 0 ? text : utf16_marked(QString::fromUtf8(text), encoding == 2)));
            const FileReadStats st = LocalFile::get_file_read_stats(path, 10);
            QVERIFY2(st.preview_df && st.preview_df->num_rows() == 2, c.name);
            QCOMPARE(st.preview_df->columns(), QStringList({"id", "text", "n"}));
            QVERIFY2(st.preview_df->cell_text(0, 1) == c.value, qPrintable(QStringLiteral("%1, encoding %2: %3 characters").arg(QString::fromLatin1(c.name)).arg(encoding).arg(st.preview_df->cell_text(0, 1).size())));
            QCOMPARE(st.preview_df->cell_text(0, 2), QStringLiteral("5"));
            QCOMPARE(st.preview_df->cell_text(1, 1), QStringLiteral("short"));
            QVERIFY2(st.warnings == QStringList{QStringLiteral("'long.csv': the preview shows the first 64 KB of the values longer than that "
                                                               "in column 'text' (the first in row 1); a load keeps them whole.")},
                     qPrintable(st.warnings.join('|')));
            const DataFrame loaded = read_data_file(path);
            QVERIFY2(loaded.cell_text(0, 1).startsWith(c.value) && loaded.cell_text(0, 1).size() > cut, c.name);
        }
    }
    // A quote left open is refused as the load refuses it, never closed by the cut.
    const QString open_path = dir.filePath(QStringLiteral("open.csv"));
    QVERIFY(write_file(open_path, "id,text\n1,\"" + QByteArray(3 * cut, 'o') + "\n"));
    const QString refused = error_of([&] { LocalFile::get_file_read_stats(open_path, 10); });
    QVERIFY2(!refused.isEmpty() && refused == error_of([&] { read_data_file(open_path); }), qPrintable(refused));
    // A 64 MB value: the preview's peak grows by the file's pages it scans, not by copies of it.
    if (!clear_peak())
        QSKIP("this kernel cannot start the peak memory over (/proc/self/clear_refs)");
    const std::int64_t big = std::int64_t(64) << 20;
    const QString big_path = dir.filePath(QStringLiteral("big.csv"));
    QVERIFY(write_file(big_path, "id,text,n\n1,\"" + QByteArray(big, 'z') + "\",5\n"));
    clear_peak();
    const std::int64_t before = peak_kb();
    const FileReadStats st = LocalFile::get_file_read_stats(big_path, 10);
    const std::int64_t grown = (peak_kb() - before) << 10;
    QVERIFY(st.preview_df && st.preview_df->num_rows() == 1);
    QCOMPARE(st.preview_df->cell_text(0, 1).size(), cut);
    QVERIFY2(grown < big * 3 / 2, qPrintable(QStringLiteral("the preview grew by %1 MB").arg(grown >> 20)));
    // The same value in UTF-16 (128 MB of file): the preview decodes no more of it than it
    // keeps, so its peak grows by the file's pages, not by the value decoded.
    const QString wide_path = dir.filePath(QStringLiteral("wide.csv"));
    QVERIFY(write_file(wide_path, utf16_marked(QStringLiteral("id,text,n\n1,\"") + QString(big, QLatin1Char('z')) +
                                                   QStringLiteral("\",5\n"), false)));
    clear_peak();
    const std::int64_t wide_before = peak_kb();
    const FileReadStats wide = LocalFile::get_file_read_stats(wide_path, 10);
    const std::int64_t wide_grown = (peak_kb() - wide_before) << 10;
    QVERIFY(wide.preview_df && wide.preview_df->num_rows() == 1);
    QCOMPARE(wide.preview_df->cell_text(0, 1).size(), cut);
    QCOMPARE(wide.preview_df->cell_text(0, 2), QStringLiteral("5"));
    QVERIFY2(wide_grown < 2 * big + big / 4, qPrintable(QStringLiteral("the UTF-16 preview grew by %1 MB").arg(wide_grown >> 20)));
}

void TestCsvReader::text_its_mark_cannot_decode_is_refused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    const QByteArray good = utf16_marked(QStringLiteral("a,b\n1,2\n"), false);
    QTest::newRow("a lone high surrogate") << good + QByteArray("\x00\xD8,\x00", 4) << "at byte 18 it holds a high surrogate without its low one";
    QTest::newRow("a lone low surrogate, big-endian") << utf16_marked(QStringLiteral("a,b\n"), true) + QByteArray("\xDC\x00", 2)
                                                       << "UTF-16 (big-endian), but at byte 10 it holds a low surrogate";
    QTest::newRow("an odd byte at the end") << good + QByteArray("x") << "an odd byte at the end of the text";
    QTest::newRow("UTF-32") << QByteArray("\xFF\xFE\x00\x00" "a\x00\x00\x00", 8) << "its byte-order mark says UTF-32";
    QTest::newRow("no mark, CJK, a lone low surrogate") << utf16_marked(QStringLiteral("\u6771;\u4eac\n"), true, false) + QByteArray("\xDC\x00\0\n", 4)
                                                         << "it has no byte-order mark and its first bytes show UTF-16 (big-endian), "
                                                            "but at byte 8 it holds a low surrogate";
    QTest::newRow("no mark, a lone low surrogate") << utf16_marked(QStringLiteral("a,b\n1,2\n"), false, false) + QByteArray("\x00\xDC", 2)
                                                    << "it has no byte-order mark and its first bytes show UTF-16 (little-endian), "
                                                       "but at byte 16 it holds a low surrogate";
}

// A text its mark says is UTF-16 but is not is refused, with where and why, never read as
// garbage, by a bounded read too.
void TestCsvReader::text_its_mark_cannot_decode_is_refused() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const QString message = error_of([&] { read_csv_bytes(bytes, {}, QStringLiteral("bad.csv")); });
    QVERIFY2(message.startsWith(QStringLiteral("Could not read 'bad.csv': ")) && message.contains(reason), qPrintable(message));
    QCOMPARE(error_of([&] { read_csv_bytes(bytes, CsvReadOptions{.nrows = 1}, QStringLiteral("bad.csv")); }), message);
}

void TestCsvReader::invalid_bytes_in_utf8_text() {
    // UTF-8 with a stray byte: UTF-8 with U+FFFD, and a warning naming the first line.
    CsvReadInfo info;
    const DataFrame df = read_csv_bytes("name,v\ncaf\xc3\xa9,1\nbad\xff,2\nna\xefve\xc3\xa9,3\n", {}, QStringLiteral("d.csv"), &info);
    QCOMPARE(df.cell_text(0, 0), QStringLiteral("caf\u00e9"));
    QCOMPARE(df.cell_text(1, 0), QStringLiteral("bad\ufffd"));
    QCOMPARE(df.cell_text(2, 0), QStringLiteral("na\ufffdve\u00e9"));
    QCOMPARE(info.warnings.size(), 1);
    QVERIFY2(info.warnings[0].contains("'d.csv'") && info.warnings[0].contains("line 3"), qPrintable(info.warnings[0]));
    // The warning reaches whoever loads the file.
    QTemporaryDir dir;
    QFile f(dir.filePath("d.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("name\ncaf\xc3\xa9\nbad\xff\n");
    f.close();
    QStringList warnings;
    QCOMPARE(read_data_file(f.fileName(), DataFileReadOptions{.warnings = &warnings}).num_rows(), 2);
    QCOMPARE(warnings, info.warnings);
    // No multi-byte sequence at all: Windows-1252, and the read says so.
    CsvReadInfo latin;
    QCOMPARE(read_csv_bytes("name\nok\ncaf\xe9\n", {}, QStringLiteral("w.csv"), &latin).cell_text(1, 0), QStringLiteral("caf\u00e9"));
    QCOMPARE(latin.warnings, QStringList{"'w.csv' is not valid UTF-8 (the first byte that is not, 0xe9, is in line 3); it was "
                                         "read as Windows-1252."});
    // NUL bytes are kept in their values, with a word; a text of nothing else is refused.
    CsvReadInfo nul;
    const DataFrame with_nul = read_csv_bytes(QByteArray("k,v\n1,a\0b\n", 10), {}, QStringLiteral("n.csv"), &nul);
    QCOMPARE(with_nul.column(1).str(0), std::string_view("a\0b", 3));
    QCOMPARE(nul.warnings.size(), 1);
    QVERIFY2(nul.warnings[0].startsWith("'n.csv' holds NUL bytes (the first in line 2)"), qPrintable(nul.warnings[0]));
    for (const QByteArray &zeros : {QByteArray(4096, '\0'), QByteArray(4095, '\0'), QByteArray("\0\0\n\0\0\n", 6)}) {
        const QString refused = error_of([&] { read_csv_bytes(zeros, {}, QStringLiteral("z.csv")); });
        QCOMPARE(refused, QStringLiteral("Could not read 'z.csv': it holds only NUL bytes, no text. Nothing was read."));
        QCOMPARE(error_of([&] { read_csv_bytes(zeros, CsvReadOptions{.nrows = 5}, QStringLiteral("z.csv")); }), refused);
    }
    // The same in a large file parsed in pieces: the bad byte late, the line counted whole.
    QByteArray big("t,n\n");
    for (int i = 0; i < 40000; ++i)
        big += (i == 5 ? QByteArray("\xc3\xa9t\xc3\xa9") : QByteArray("plain")) + "," + QByteArray::number(i) + "\n";
    big += "x\xff,1\n";
    for (const CsvReadOptions &o : {CsvReadOptions{.max_threads = 1}, CsvReadOptions{.max_threads = 4, .chunk_bytes = 16 << 10}}) {
        CsvReadInfo i2;
        const DataFrame b = read_csv_bytes(big, o, QStringLiteral("big.csv"), &i2);
        QCOMPARE(b.cell_text(5, 0), QStringLiteral("\u00e9t\u00e9"));
        QCOMPARE(b.cell_text(40000, 0), QStringLiteral("x\ufffd"));
        QCOMPARE(i2.warnings.size(), 1);
        QVERIFY2(i2.warnings[0].contains("line 40002"), qPrintable(i2.warnings[0]));
    }
}

void TestCsvReader::every_pass_finds_nul_and_stray_bytes() {
    // 40,000 rows of "plain,<i>": a NUL (or another byte) put in row r's text, wherever the
    // read's passes meet it (one thread; pieces parsed straight into their rows; pieces a
    // quote inside a value sends to the piece parser; a bounded read), is told as the small
    // file's is, and in line r + 2.
    const auto table = [](int at, const QByteArray &what, int quote_at = -1) {
        QByteArray t("t,n\n");
        for (int i = 0; i < 40000; ++i)
            t += (i == at ? "pl" + what + "in" : i == quote_at ? QByteArray("pl\"ain") : QByteArray("plain")) + "," +
                 QByteArray::number(i) + "\n";
        return t;
    };
    const QByteArray nul(1, '\0');
    const QString told = QStringLiteral("'s.csv' holds NUL bytes (the first in line %1), which no text holds; they are kept in "
                                        "its values. It may not be a text file.");
    const QString cp1252 = QStringLiteral("'s.csv' is not valid UTF-8 (the first byte that is not, 0x%1, is in line %2); it was "
                                          "read as Windows-1252.");
    const CsvReadOptions one{.max_threads = 1}, pieces{.max_threads = 4, .chunk_bytes = 16 << 10};
    struct Case {
        const char *what;
        QByteArray text;
        CsvReadOptions opts;
        QStringList warnings;
        std::int64_t rows = 40000;
    };
    QByteArray in_header = table(-1, {});
    in_header.replace(0, 1, nul + "t");
    const std::vector<Case> cases = {
        {"one thread", table(30000, nul), one, {told.arg(30002)}},
        {"pieces", table(30000, nul), pieces, {told.arg(30002)}},
        {"pieces, first row", table(0, nul), pieces, {told.arg(2)}},
        {"pieces, header", in_header, pieces, {told.arg(1)}},
        {"pieces, none", table(-1, {}), pieces, {}},
        {"piece parser", table(30000, nul, 7), pieces, {told.arg(30002)}},
        {"bounded", table(30000, nul), CsvReadOptions{.nrows = 35000, .max_threads = 4, .chunk_bytes = 16 << 10},
         {told.arg(30002)}, 35000},
        {"bounded, past the rows", table(38000, nul), CsvReadOptions{.nrows = 35000, .max_threads = 4, .chunk_bytes = 16 << 10},
         {}, 35000},
        {"windows-1252", table(30000, nul + "\xe9"), pieces, {told.arg(30002), cp1252.arg("e9").arg(30002)}},
        {"windows-1252, one thread", table(30000, nul + "\xe9"), one, {told.arg(30002), cp1252.arg("e9").arg(30002)}},
        {"utf-8 with a stray byte", table(30000, nul + "\xff\xc3\xa9"), pieces,
         {told.arg(30002), "Some bytes of 's.csv' are not valid UTF-8 (the first in line 30002); each was replaced by \uFFFD."}},
    };
    for (const Case &c : cases) {
        CsvReadInfo info;
        const DataFrame df = read_csv_bytes(c.text, c.opts, QStringLiteral("s.csv"), &info);
        QVERIFY2(df.num_rows() == c.rows, c.what);
        QVERIFY2(info.warnings == c.warnings, qPrintable(QStringLiteral("%1: %2").arg(c.what, info.warnings.join('|'))));
    }
    QCOMPARE(read_csv_bytes(table(30000, nul), pieces).column(0).str(30000), std::string_view("pl\0in", 5));
    // A stray continuation byte just past an all-ASCII piece, where the next piece's UTF-8
    // check begins after it: Windows-1252, as in one piece.
    QByteArray stray = table(-1, {});
    const qsizetype at = 4 + (16 << 10);
    QVERIFY(stray[at] >= 'a' && stray[at] <= 'z');
    stray[at] = '\x80';
    const int line = int(stray.left(at).count('\n')) + 1;
    for (const CsvReadOptions &o : {one, pieces}) {
        CsvReadInfo info;
        const DataFrame df = read_csv_bytes(stray, o, QStringLiteral("s.csv"), &info);
        QCOMPARE(df.cell_text(line - 2, 0).count(QChar(0x20AC)), 1);
        QCOMPARE(info.warnings, QStringList{cp1252.arg("80").arg(line)});
    }
}

void TestCsvReader::huge_lines_stay_bounded() {
    // A file without line ends is refused at its header, never copied whole.
    const QByteArray one_line(80 << 20, 'x');
    const bool peak = clear_peak();
    const std::int64_t before = peak_kb();
    const QString msg = error_of([&] { read_csv_bytes(one_line, {}, QStringLiteral("line.csv")); });
    QVERIFY2(msg.contains("'line.csv'") && msg.contains("header line is longer than 64 MB"), qPrintable(msg));
    if (peak && before > 0)
        QVERIFY2(peak_kb() - before < 32 * 1024, qPrintable(QString::number(peak_kb() - before)));
    // One huge cell after a short header is read, and held once.
    const QByteArray cell = "a\n" + one_line + "\n";
    for (const CsvReadOptions &o : {CsvReadOptions{.max_threads = 1}, CsvReadOptions{}}) {
        const bool cleared = clear_peak();
        const std::int64_t base = peak_kb();
        const DataFrame df = read_csv_bytes(cell, o);
        QCOMPARE(df.column(0).str(0).size(), std::size_t(one_line.size()));
        if (cleared && base > 0)
            QVERIFY2(peak_kb() - base < 120 * 1024, qPrintable(QString::number(peak_kb() - base)));
    }
    // Too many fields for a table.
    QByteArray wide;
    wide.reserve(2100000);
    for (int i = 0; i <= 1000000; ++i)
        wide += "a,";
    const QString cols = error_of([&] { read_csv_bytes(wide + "\n", {}, QStringLiteral("wide.csv")); });
    QVERIFY2(cols.contains("line 1 has more than 1,000,000 fields"), qPrintable(cols));
}

#if !VELMORA_SANITIZED_BUILD
void TestCsvReader::out_of_memory_is_an_error() {
    // A table larger than the address space left: a MemoryError naming the file, then the
    // reader works again.
    QByteArray text("a,b\n");
    for (int i = 0; i < 1000000; ++i)
        text += QByteArray::number(i) + ",x" + QByteArray::number(i % 1000) + "\n";
    rlimit old{};
    QVERIFY(::getrlimit(RLIMIT_AS, &old) == 0);
    std::int64_t vm_kb = 0;
    {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmSize:", 0) == 0)
                vm_kb = std::stoll(line.substr(7));
    }
    rlimit tight = old;
    tight.rlim_cur = rlim_t(vm_kb + 24 * 1024) * 1024; // 24 MB more than now
    QVERIFY(::setrlimit(RLIMIT_AS, &tight) == 0);
    const QString msg = error_of([&] { read_csv_bytes(text, CsvReadOptions{.max_threads = 1}, QStringLiteral("data.csv")); });
    ::setrlimit(RLIMIT_AS, &old);
    QVERIFY2(msg.startsWith("Not enough memory to read data.csv: "), qPrintable(msg));
    // The limit refused it, not the machine's free memory: the words say which.
    QVERIFY2(msg.contains("the process's address-space limit of") && !msg.contains("than is free"), qPrintable(msg));
    QCOMPARE(read_csv_bytes(text, CsvReadOptions{.max_threads = 1}).num_rows(), 1000000);
}
#endif

void TestCsvReader::row_limit_stops_early() {
    // The bad row after the limit is never reached.
    QByteArray text("a,b\n");
    for (int i = 0; i < 50; ++i)
        text += QByteArray::number(i) + ",x\n";
    text += "1,2,3\n";
    CsvReadOptions o;
    o.nrows = 10;
    o.max_threads = 1;
    const DataFrame df = read_csv_bytes(text, o);
    QCOMPARE(df.num_rows(), 10);
    QCOMPARE(df.cell_text(9, 0), QStringLiteral("9"));
    // The same over many pieces in parallel: the pieces after the limit are not parsed.
    QByteArray longer("a,b\n");
    for (int i = 0; i < 40000; ++i)
        longer += QByteArray::number(i) + ",x\n";
    longer += "1,2,3\n";
    CsvReadOptions p;
    p.nrows = 25000;
    p.max_threads = 4;
    p.chunk_bytes = 16 << 10;
    const DataFrame many = read_csv_bytes(longer, p);
    QCOMPARE(many.num_rows(), 25000);
    QCOMPARE(many.cell_text(24999, 0), QStringLiteral("24999"));
    QVERIFY(many.has_default_index());
    p.nrows.reset();
    QVERIFY_THROWS_EXCEPTION(ValueError, read_csv_bytes(longer, p));
    // The limit counts records as they are read: an inch mark opens no quote, a quoted line
    // end ends no record, with or without a header.
    const QByteArray inches("h,w\n1,5\"\n2,\"x\ny\nz\"\n3,4\n");
    CsvReadOptions two;
    two.nrows = 2;
    const DataFrame cut = read_csv_bytes(inches, two);
    QCOMPARE(cut.num_rows(), 2);
    QCOMPARE(cut.cell_text(0, 1), QStringLiteral("5\""));
    QCOMPARE(cut.cell_text(1, 1), QStringLiteral("x\ny\nz"));
    two.header = false;
    two.nrows = 3;
    QCOMPARE(read_csv_bytes(inches, two).num_rows(), 3);
}

void TestCsvReader::parallel_split_equals_serial_data() {
    QTest::addColumn<bool>("stray_quote");
    QTest::addColumn<bool>("late_text");
    QTest::addColumn<bool>("cp1252_tail");
    QTest::newRow("quoted newlines across chunk borders") << false << false << false;
    QTest::newRow("stray quote in an unquoted field") << true << false << false;
    QTest::newRow("a text value in a late chunk turns a number column to text") << false << true << false;
    QTest::newRow("a Windows-1252 byte in a late chunk") << false << false << true;
}

void TestCsvReader::parallel_split_equals_serial() {
    QFETCH(bool, stray_quote);
    QFETCH(bool, late_text);
    QFETCH(bool, cp1252_tail);
    // About 6 MB, so that the file is split into several chunks.
    QByteArray text("id,val,note,flag\n");
    const int rows = 120000;
    for (int i = 0; i < rows; ++i) {
        text += QByteArray::number(i) + ',';
        text += (i % 97 == 0) ? QByteArray() : QByteArray::number(i * 0.25);
        text += ',';
        if (i % 5 == 0)
            text += "\"multi\nline, \"\"quoted\"\" text " + QByteArray::number(i) + "\"";
        else if (stray_quote && i == 70001)
            text += "ab\"c";
        else
            text += "plain text " + QByteArray::number(i);
        text += (i % 2 ? ",True\n" : ",False\n");
    }
    if (late_text)
        text += "last,1,x,True\n";
    if (cp1252_tail)
        text += QByteArray::number(rows) + ",1,caf\xe9,True\n";
    CsvReadOptions serial;
    serial.max_threads = 1;
    CsvReadOptions parallel;
    parallel.max_threads = 8;
    const DataFrame a = read_csv_bytes(text, serial);
    const DataFrame b = read_csv_bytes(text, parallel);
    // One thread over many small pieces, one after the other.
    CsvReadOptions pieces;
    pieces.max_threads = 1;
    pieces.chunk_bytes = 64 << 10;
    QVERIFY(read_csv_bytes(text, pieces).equals(a));
    QCOMPARE(a.num_rows(), rows + (late_text || cp1252_tail ? 1 : 0));
    QCOMPARE(a.dtypes(), (QStringList{late_text ? "object" : "int64", "float64", "object", "bool"}));
    QVERIFY(a.equals(b));
    QCOMPARE(b.cell_text(5, 2), QStringLiteral("multi\nline, \"quoted\" text 5"));
    if (stray_quote)
        QCOMPARE(b.cell_text(70001, 2), QStringLiteral("ab\"c"));
    if (cp1252_tail)
        QCOMPARE(b.cell_text(rows, 2), QStringLiteral("caf\u00e9"));
}

void TestCsvReader::a_stop_ends_the_read_in_any_pass_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("late_text");
    QTest::addColumn<bool>("stray_quote");
    QTest::newRow("in pieces") << 8 << false << false;
    QTest::newRow("in pieces, a late text parsed again") << 8 << true << false;
    QTest::newRow("in pieces, a stray quote read again in one") << 8 << false << true;
    QTest::newRow("one thread") << 1 << false << false;
}

// A read polls its stop in every pass, once a piece: whichever poll says stop ends the read
// with ReadCancelled, none of its rows returned.
void TestCsvReader::a_stop_ends_the_read_in_any_pass() {
    QFETCH(int, threads);
    QFETCH(bool, late_text);
    QFETCH(bool, stray_quote);
    QByteArray text("id,val,note,flag\n");
    const int rows = 200000;
    for (int i = 0; i < rows; ++i) {
        text += QByteArray::number(i) + ',' + QByteArray::number(i * 0.25) + ',';
        text += stray_quote && i == 150001 ? QByteArray("ab\"c") : "plain text " + QByteArray::number(i);
        text += i % 2 ? ",True\n" : ",False\n";
    }
    if (late_text)
        text += "last,1,x,True\n";
    std::atomic<int> polls{0};
    std::atomic<int> stop_at{-1};
    CsvReadOptions opts;
    opts.max_threads = threads;
    opts.chunk_bytes = 256 << 10;
    opts.should_stop = [&] {
        const int n = polls.fetch_add(1);
        return stop_at.load() >= 0 && n >= stop_at.load();
    };
    const DataFrame whole = read_csv_bytes(text, opts);
    QCOMPARE(whole.num_rows(), rows + (late_text ? 1 : 0));
    const int all = polls.load();
    // Pieces of 256 KB: each pass over them polls once a piece at least.
    const int pieces = int(text.size() / (256 << 10));
    QVERIFY2(all >= 2 * pieces, qPrintable(QStringLiteral("%1 polls for %2 pieces").arg(all).arg(pieces)));
    for (int k = 0; k < all; k += std::max(1, all / 40)) {
        polls = 0;
        stop_at = k;
        const QString why = error_of([&] { read_csv_bytes(text, opts, QStringLiteral("big.csv")); });
        QVERIFY2(why == QStringLiteral("The read of 'big.csv' was cancelled: nothing was read"), qPrintable(QString::number(k) + ": " + why));
    }
}

void TestCsvReader::quoted_field_longer_than_chunks() {
    QByteArray big;
    for (int i = 0; i < 200000; ++i)
        big += "part " + QByteArray::number(i) + ",\n";
    QByteArray text("k,text\n1,short\n2,\"" + big + "\"\n");
    for (int i = 3; i < 30000; ++i)
        text += QByteArray::number(i) + ",row " + QByteArray::number(i) + "\n";
    CsvReadOptions serial;
    serial.max_threads = 1;
    CsvReadOptions parallel;
    parallel.max_threads = 8;
    const DataFrame a = read_csv_bytes(text, serial);
    const DataFrame b = read_csv_bytes(text, parallel);
    QCOMPARE(b.num_rows(), 29999);
    QVERIFY(a.equals(b));
    QCOMPARE(b.column(1).str(1).size(), std::size_t(big.size()));
}

void TestCsvReader::late_values_across_chunks_data() {
    QTest::addColumn<QByteArray>("line"); // replaces data row 6000 (of 8000); empty: none
    QTest::addColumn<QString>("ends");     // "lf", "crlf", "no final line end", "blank lines"
    QTest::addColumn<QStringList>("dtypes");
    const QStringList usual{"int64", "float64", "bool", "object", "float64"};
    QTest::newRow("plain") << QByteArray() << "lf" << usual;
    QTest::newRow("CRLF") << QByteArray() << "crlf" << usual;
    QTest::newRow("no final line end") << QByteArray() << "no final line end" << usual;
    QTest::newRow("blank lines") << QByteArray() << "blank lines" << usual;
    QTest::newRow("decimal in an integer column") << QByteArray("2.5,1,True,x,") << "lf"
                                                   << QStringList{"float64", "float64", "bool", "object", "float64"};
    QTest::newRow("missing integer") << QByteArray(",1,True,x,") << "lf"
                                     << QStringList{"float64", "float64", "bool", "object", "float64"};
    QTest::newRow("missing boolean") << QByteArray("1,1,,x,") << "lf"
                                     << QStringList{"int64", "float64", "bool", "object", "float64"};
    QTest::newRow("uint64 value") << QByteArray("18446744073709551615,1,True,x,") << "lf"
                                  << QStringList{"uint64", "float64", "bool", "object", "float64"};
    QTest::newRow("uint64 and negative in other chunks") << QByteArray("1,1,True,x,18446744073709551615") << "lf"
                                                         << QStringList{"int64", "float64", "bool", "object", "object"};
    QTest::newRow("text in a column empty so far") << QByteArray("1,1,True,x,late text") << "lf"
                                                   << QStringList{"int64", "float64", "bool", "object", "object"};
    QTest::newRow("boolean in a column empty so far") << QByteArray("1,1,True,x,True") << "lf"
                                                      << QStringList{"int64", "float64", "bool", "object", "bool"};
    QTest::newRow("short row") << QByteArray("1,1") << "lf"
                               << QStringList{"int64", "float64", "bool", "object", "float64"};
    QTest::newRow("too many fields") << QByteArray("1,1,True,x,,extra") << "lf" << QStringList();
}

void TestCsvReader::late_values_across_chunks() {
    QFETCH(QByteArray, line);
    QFETCH(QString, ends);
    QFETCH(QStringList, dtypes);
    // Many small pieces, each parsed straight into the columns; a value the first rows do
    // not foresee, or a line the record count does not, must give what one piece gives.
    const QByteArray eol = ends == "crlf" ? "\r\n" : "\n";
    QByteArray text("i,f,b,t,e" + eol);
    for (int r = 0; r < 8000; ++r) {
        if (r == 6000 && !line.isEmpty())
            text += line;
        else if (r % 2000 == 1999)
            text += QByteArray::number(r) + ",,False,,"; // no missing value at the end: e stays float64
        else
            text += QByteArray::number(r) + ',' + QByteArray::number(r % 7 == 0 ? -r * 0.5 : r * 0.5) + (r % 3 ? ",True," : ",False,") +
                    (r % 11 == 0 ? "\"two\nlines, \"\"q\"\"\"" : "w" + QByteArray::number(r)) +
                    (r == 7000 && line.endsWith("551615") ? ",-2" : ",");
        text += eol;
        if (ends == "blank lines" && r % 1000 == 500)
            text += "  " + eol;
    }
    if (ends == "no final line end")
        text.chop(1);
    CsvReadOptions serial;
    serial.max_threads = 1;
    CsvReadOptions pieces;
    pieces.max_threads = 4;
    pieces.chunk_bytes = 16 << 10;
    if (dtypes.isEmpty()) {
        QString a, b;
        try {
            read_csv_bytes(text, serial);
        } catch (const ValueError &e) {
            a = e.message();
        }
        try {
            read_csv_bytes(text, pieces);
        } catch (const ValueError &e) {
            b = e.message();
        }
        const qsizetype at = text.indexOf("\n" + line + "\n");
        const QString want = QStringLiteral("expected 5 fields in line %1, saw 6").arg(text.left(at + 1).count('\n') + 1);
        QVERIFY2(a.contains(want), qPrintable(a));
        QCOMPARE(b, a);
        return;
    }
    const DataFrame a = read_csv_bytes(text, serial);
    const DataFrame b = read_csv_bytes(text, pieces);
    QCOMPARE(a.num_rows(), 8000);
    QCOMPARE(a.dtypes(), dtypes);
    QVERIFY(b.equals(a));
    QCOMPARE(b.cell_text(11, 3), QStringLiteral("two\nlines, \"q\""));
    QVERIFY(b.column(3).is_na(1999));
}

void TestCsvReader::writer_round_trip() {
    const QByteArray text("i,f,s,b,e\n1,0.1,\"a,b\",True,\n-2,,\"say \"\"x\"\"\",,\n3,1e+16,\"two\nlines\",False,\n");
    const DataFrame df = read_csv_bytes(text);
    QVERIFY(df.column(3).is_na(1)); // a boolean gap stays a gap
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    write_csv(df, path);
    const DataFrame back = read_csv(path);
    QVERIFY(back.equals(df));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readLine(), QByteArray("i,f,s,b,e\n"));
    QCOMPARE(f.readLine(), QByteArray("1,0.1,\"a,b\",True,\n"));
}

void TestCsvReader::writer_failure_writes_nothing() {
    QTemporaryDir dir;
    const QString path = dir.filePath("missing_folder/out.csv");
    QVERIFY_THROWS_EXCEPTION(IOError, write_csv(read_csv_bytes("a\n1\n"), path));
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestCsvReader)
#include "tst_csv_reader.moc"
