// JSON reader and writer: the three layouts, types, nested values, errors, round trips.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/value_format.h"
#include "support/instant_texts.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmoracore;

class TestJsonIo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void layouts_data();
    void layouts();
    void types_data();
    void types();
    void repeated_keys_keep_their_last_value_data();
    void repeated_keys_keep_their_last_value();
    void repeated_key_in_large_lines();
    void lone_surrogates_read_as_a_mark_and_told_data();
    void lone_surrogates_read_as_a_mark_and_told();
    void malformed_names_line_data();
    void malformed_names_line();
    void file_of_blanks_holds_no_records();
    void large_json_lines_match_records();
    void round_trip_data();
    void round_trip();
    void zoned_times_keep_their_instants();
    void infinities_are_null_and_told();
    void bytes_that_are_no_utf8_are_replaced_and_told();
};

void TestJsonIo::layouts_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("records") << QByteArray("[{\"a\":1,\"b\":\"x\"},{\"b\":\"y\",\"a\":2,\"c\":true}]");
    QTest::newRow("columns as lists") << QByteArray("{\"a\":[1,2],\"b\":[\"x\",\"y\"],\"c\":[null,true]}");
    QTest::newRow("columns by row label") << QByteArray("{\"a\":{\"0\":1,\"1\":2},\"b\":{\"0\":\"x\",\"1\":\"y\"},\"c\":{\"1\":true}}");
    QTest::newRow("lines") << QByteArray("{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\",\"c\":true}\n");
}

void TestJsonIo::layouts() {
    QFETCH(QByteArray, json);
    const DataFrame df = read_json_bytes(json);
    QCOMPARE(df.columns(), (QStringList{"a", "b", "c"}));
    QCOMPARE(df.num_rows(), 2);
    QCOMPARE(df.column(0).dtype_name(), QStringLiteral("int64"));
    QCOMPARE(df.cell_text(1, 1), QStringLiteral("y"));
    QVERIFY(df.column(2).is_na(0));
    QCOMPARE(df.cell_text(1, 2), QStringLiteral("True"));
}

void TestJsonIo::types_data() {
    QTest::addColumn<QByteArray>("values"); // JSON array of one column's values
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("second"); // text of the second value, "<NA>" for missing
    QTest::newRow("int64 exact") << QByteArray("[9007199254740993, 1]") << "int64" << "1";
    QTest::newRow("int with null") << QByteArray("[1, null]") << "float64" << "<NA>";
    QTest::newRow("int and decimal") << QByteArray("[1, 1.5]") << "float64" << "1.5";
    QTest::newRow("bool") << QByteArray("[true, false]") << "bool" << "False";
    QTest::newRow("bool with null") << QByteArray("[true, null]") << "object" << "<NA>";
    QTest::newRow("mixed") << QByteArray("[1, \"x\"]") << "object" << "x";
    QTest::newRow("nested") << QByteArray("[{\"k\": [1, 2]}, [3]]") << "object" << "[3]";
    QTest::newRow("past uint64") << QByteArray("[1, 99999999999999999999]") << "object" << "99999999999999999999";
    // Past int64 within uint64: unsigned, and decimals with a gap or beside a value below 0, as pandas reads them.
    QTest::newRow("uint64") << QByteArray("[18446744073709551615, 1]") << "uint64" << "1";
    QTest::newRow("uint64 after int64") << QByteArray("[1, 9223372036854775808]") << "uint64" << "9223372036854775808";
    QTest::newRow("uint64 with null") << QByteArray("[9223372036854775808, null]") << "float64" << "<NA>";
    QTest::newRow("uint64 then below 0") << QByteArray("[18446744073709551615, -1]") << "float64" << "-1.0";
    QTest::newRow("below 0 then uint64") << QByteArray("[-1, 18446744073709551615]") << "float64" << "1.8446744073709552e+19";
    QTest::newRow("uint64 then text") << QByteArray("[18446744073709551615, \"x\"]") << "object" << "x";
    QTest::newRow("text then uint64") << QByteArray("[\"x\", 18446744073709551615]") << "object" << "18446744073709551615";
    QTest::newRow("escapes") << QByteArray("[\"a\", \"tab\\tquote\\\"\\u00e9\\ud83d\\ude00\"]") << "object" << "tab\tquote\"é😀";
    QTest::newRow("all null") << QByteArray("[null, null]") << "float64" << "<NA>";
    // Below the least double: a zero of its sign, as pandas and Python read it.
    QTest::newRow("below the least double") << QByteArray("[1.5, 1E-400]") << "float64" << "0.0";
    QTest::newRow("below the least double, negative") << QByteArray("[1.5, -0.00001e-320]") << "float64" << "-0.0";
}

void TestJsonIo::types() {
    QFETCH(QByteArray, values);
    QFETCH(QString, dtype);
    QFETCH(QString, second);
    const DataFrame df = read_json_bytes("{\"v\": " + values + "}");
    QCOMPARE(df.column(0).dtype_name(), dtype);
    QCOMPARE(df.column(0).is_na(1) ? QStringLiteral("<NA>") : df.cell_text(1, 0), second);
    if (values.startsWith("[900"))
        QCOMPARE(df.column(0).value<std::int64_t>(0), std::int64_t(9007199254740993));
    if (values.startsWith("[1844"))
        QCOMPARE(df.cell_text(0, 0), dtype == QLatin1String("float64") ? QStringLiteral("1.8446744073709552e+19")
                                                                        : QStringLiteral("18446744073709551615"));
}

// A key given twice keeps its later value, in the place of its first, as pandas reads it.
void TestJsonIo::repeated_keys_keep_their_last_value_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QString>("dtype"); // of column a
    QTest::addColumn<QStringList>("a"); // its cells, "<NA>" for missing
    QTest::newRow("records") << QByteArray(R"([{"a":1,"b":"x","a":2},{"a":3,"b":"y"}])") << QStringList{"a", "b"}
                             << "int64" << QStringList{"2", "3"};
    // The value given first never types the column.
    QTest::newRow("a value of another kind given again")
        << QByteArray(R"([{"a":"x","b":1,"a":5},{"a":6,"b":2}])") << QStringList{"a", "b"} << "int64" << QStringList{"5", "6"};
    QTest::newRow("a gap given again") << QByteArray(R"([{"a":null,"a":5},{"a":6}])") << QStringList{"a"} << "int64"
                                       << QStringList{"5", "6"};
    QTest::newRow("a value given again as a gap") << QByteArray(R"([{"a":5,"a":null},{"a":6}])") << QStringList{"a"}
                                                  << "float64" << QStringList{"<NA>", "6.0"};
    QTest::newRow("lines") << QByteArray("{\"a\":1,\"a\":\"z\"}\n{\"a\":2}\n") << QStringList{"a"} << "object"
                           << QStringList{"z", "2"};
    QTest::newRow("columns as lists") << QByteArray(R"({"a":[1,2],"b":[3,4],"a":[7,8]})") << QStringList{"a", "b"}
                                      << "int64" << QStringList{"7", "8"};
    QTest::newRow("columns by row label") << QByteArray(R"({"a":{"0":1,"1":2,"0":9}})") << QStringList{"a"} << "int64"
                                          << QStringList{"9", "2"};
}

void TestJsonIo::repeated_keys_keep_their_last_value() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, columns);
    QFETCH(QString, dtype);
    QFETCH(QStringList, a);
    const DataFrame df = read_json_bytes(json);
    QCOMPARE(df.columns(), columns);
    QCOMPARE(df.column(0).dtype_name(), dtype);
    QStringList cells;
    for (std::int64_t r = 0; r < df.num_rows(); ++r)
        cells << (df.column(0).is_na(r) ? QStringLiteral("<NA>") : df.cell_text(r, 0));
    QCOMPARE(cells, a);
}

// The same in lines parsed in parts at once, the repeat in the last.
void TestJsonIo::repeated_key_in_large_lines() {
    QByteArray lines;
    for (int i = 0; lines.size() <= (9 << 20); ++i)
        lines += "{\"a\":" + QByteArray::number(i) + ",\"b\":\"x\"}\n";
    lines += "{\"a\":\"x\",\"b\":\"y\",\"a\":-7}\n";
    const DataFrame df = read_json_bytes(lines);
    QCOMPARE(df.columns(), (QStringList{"a", "b"}));
    QCOMPARE(df.column(0).dtype_name(), QStringLiteral("int64"));
    QCOMPARE(df.cell_text(df.num_rows() - 1, 0), QStringLiteral("-7"));
    QCOMPARE(df.cell_text(df.num_rows() - 1, 1), QStringLiteral("y"));
    QCOMPARE(df.cell_text(1, 0), QStringLiteral("1"));
}

// An escape of half a surrogate pair, which is no character, reads as U+FFFD (a mark the
// user sees; pandas drops it or refuses the file) and is told once a column with its texts; a
// pair reads as its character.
void TestJsonIo::lone_surrogates_read_as_a_mark_and_told_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("a"); // the first column's cells
    QTest::addColumn<QStringList>("told"); // "column:texts", "name:column" for a name
    const QString mark = QString(QChar(0xFFFD));
    QTest::newRow("records") << QByteArray(R"([{"a":"x\ud800y"},{"a":"ok"},{"a":"\udc00"}])") << QStringList{"a"}
                             << QStringList{"x" + mark + "y", "ok", mark} << QStringList{"a:2"};
    // The escape after a high half is read for itself, not lost.
    QTest::newRow("a high half before another escape") << QByteArray(R"([{"a":"\ud800\u0041"},{"a":"\ud800\ud800\udc00"}])")
                                                       << QStringList{"a"}
                                                       << QStringList{mark + "A", mark + QStringLiteral("\U00010000")}
                                                       << QStringList{"a:2"};
    QTest::newRow("a pair") << QByteArray(R"([{"a":"\ud83d\ude00"}])") << QStringList{"a"}
                            << QStringList{QStringLiteral("\U0001F600")} << QStringList();
    QTest::newRow("lines, two columns") << QByteArray("{\"a\":\"\\udfff\",\"b\":\"\\ud800\"}\n{\"a\":\"\\ud800 \\udbff\"}\n")
                                        << QStringList{"a", "b"} << QStringList{mark, mark + " " + mark}
                                        << QStringList{"a:2", "b:1"};
    QTest::newRow("columns as lists") << QByteArray(R"({"a":["\ud800","q"]})") << QStringList{"a"} << QStringList{mark, "q"}
                                      << QStringList{"a:1"};
    // A value given again replaces the one with the mark.
    QTest::newRow("columns by row label") << QByteArray(R"({"a":{"0":"\ud800","1":"\udc00","0":"z"}})") << QStringList{"a"}
                                          << QStringList{"z", mark} << QStringList{"a:1"};
    QTest::newRow("a record giving a key twice") << QByteArray(R"([{"a":"\ud800","a":"\udc00x"},{"a":"y"}])") << QStringList{"a"}
                                                 << QStringList{mark + "x", "y"} << QStringList{"a:1"};
    QTest::newRow("a name") << QByteArray(R"([{"k\ud800":1},{"k\ud800":2}])") << QStringList{"k" + mark} << QStringList{"1", "2"}
                            << QStringList{"name:k" + mark};
    // Lines parsed in parts at once: the parts' texts added up.
    QByteArray lines = "{\"a\":\"\\ud800\"}\n";
    while (lines.size() <= (9 << 20))
        lines += "{\"a\":\"" + QByteArray(60, 'x') + "\"}\n";
    lines += "{\"a\":\"\\udc00\"}\n";
    QStringList large(1, mark);
    QTest::newRow("large lines") << lines << QStringList{"a"} << large << QStringList{"a:2"};
}

void TestJsonIo::lone_surrogates_read_as_a_mark_and_told() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, a);
    QFETCH(QStringList, told);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    QStringList warnings;
    DataFileReadOptions opts;
    opts.warnings = &warnings;
    const DataFrame df = read_data_file(path, opts);
    QCOMPARE(df.columns(), columns);
    QStringList cells;
    for (std::int64_t r = 0; r < std::min<std::int64_t>(df.num_rows(), a.size()); ++r)
        cells << df.cell_text(r, 0);
    QCOMPARE(cells, a);
    const QRegularExpression texts(QStringLiteral("^'f\\.json' has (\\d+) texts? in column (.+) with a lone surrogate escape "
                                                  "\\(\\\\ud800 to \\\\udfff without its pair\\), which is no character; "
                                                  "(it was|they were) read with U\\+FFFD in its place\\.$"));
    const QRegularExpression name(QStringLiteral("^'f\\.json' has a column name with a lone surrogate escape .*; it was read as "
                                                 "(.+), with U\\+FFFD in its place\\.$"));
    QStringList got;
    for (const QString &w : warnings) {
        if (const auto m = texts.match(w); m.hasMatch())
            got << m.captured(2) + ':' + m.captured(1);
        else if (const auto n = name.match(w); n.hasMatch())
            got << "name:" + n.captured(1);
        else
            got << w;
    }
    QCOMPARE(got, told);
    // The preview's read tells the same (an object of columns is not cut so).
    if (json.size() < 1000 && detect_json_layout(path) != JsonLayout::COLUMNS) {
        JsonReadInfo info;
        read_json(path, JsonLayout::AUTO, std::int64_t(10), &info);
        QCOMPARE(info.warnings, warnings);
    }
}

void TestJsonIo::malformed_names_line_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    QTest::newRow("missing comma") << QByteArray("[{\"a\":1}\n {\"a\":2} {\"a\":3}]") << "line 2";
    QTest::newRow("unterminated string") << QByteArray("[{\"a\":\"x}]") << "unterminated string";
    QTest::newRow("not records") << QByteArray("[1, 2]") << "expected a record object";
    QTest::newRow("trailing text") << QByteArray("[{\"a\":1}] x") << "unexpected text";
    QTest::newRow("past the largest double") << QByteArray("[{\"a\":1},\n{\"a\":1e400}]")
                                             << "a number past the largest double at line 2";
    QTest::newRow("empty") << QByteArray("  ") << "the file is empty";
    QTest::newRow("a line end and a mark") << QByteArray("\xEF\xBB\xBF\r\n") << "the file is empty";
    // A byte that is no UTF-8 is refused where it is, never kept in a value.
    QTest::newRow("a byte that is not UTF-8") << QByteArray("[{\"a\":\"ok\"},\n {\"a\":\"caf\xe9\"}]")
                                              << "a byte that is not valid UTF-8 (JSON is read as UTF-8) at line 2, column 11";
    // JSON is read as UTF-8: another encoding's mark is refused by name, never parsed as bytes.
    QTest::newRow("UTF-16 mark") << QByteArray("\xFF\xFE[\x00]\x00", 6) << "its byte-order mark says UTF-16";
    QTest::newRow("UTF-32 mark") << QByteArray("\x00\x00\xFE\xFF\x00\x00\x00[", 8) << "its byte-order mark says UTF-32";
    QTest::newRow("UTF-16 without a mark") << QByteArray("[\0{\0}\0]\0", 8) << "no byte-order mark but its bytes are UTF-16";
    QTest::newRow("UTF-16 lines without a mark, big-endian") << QByteArray("\0{\0}\0\n\0{\0}", 10) << "no byte-order mark but its bytes are UTF-16";
    // Mostly CJK: its only NULs are those of its marks and line ends.
    QByteArray cjk;
    for (const QChar c : QStringLiteral("{\"\u6240\u5728\u5730\":\"\u6771\u4eac\u90fd\u6e0b\u8c37\u533a\"}\n"
                                        "{\"\u6240\u5728\u5730\":\"\u5927\u962a\u5e9c\u0391\u0398\"}\n")) {
        cjk.append(char(c.unicode() & 0xFF));
        cjk.append(char(c.unicode() >> 8));
    }
    QTest::newRow("CJK lines in UTF-16 without a mark") << cjk << "no byte-order mark but its bytes are UTF-16";
}

// A file of records with nothing but blanks and line ends holds none, by every road that
// reads it, in the words of a file of no bytes.
void TestJsonIo::file_of_blanks_holds_no_records() {
    QTemporaryDir dir;
    for (const QByteArray &bytes : {QByteArray(), QByteArray("\n"), QByteArray("\r\n \t\n"), QByteArray("\xEF\xBB\xBF\n")}) {
        const QString path = dir.filePath(QStringLiteral("x.jsonl"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        const auto error_of = [](const std::function<void()> &read) {
            try {
                read();
            } catch (const VMRError &e) {
                return e.message();
            }
            return QStringLiteral("no error");
        };
        const QString want = QStringLiteral("Could not read JSON 'x.jsonl': the file is empty");
        QCOMPARE(error_of([&] { read_data_file(path); }), want);
        QCOMPARE(error_of([&] { read_json(path, JsonLayout::LINES, 5, nullptr); }), want);
        if (!bytes.isEmpty())
            QCOMPARE(error_of([&] { detect_json_layout(path); }), want);
    }
}

void TestJsonIo::malformed_names_line() {
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    try {
        read_json_bytes(json, JsonLayout::AUTO, QStringLiteral("bad.json"));
        QFAIL("no error");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains("bad.json") && e.message().contains(expected), qPrintable(e.message()));
    }
}

void TestJsonIo::large_json_lines_match_records() {
    // Large enough to be read in parallel pieces; the types must come out as in one pass.
    QByteArray lines, records("[");
    const int rows = 120000;
    for (int i = 0; i < rows; ++i) {
        QByteArray rec = "{\"id\":" + QByteArray::number(i) + ",\"name\":\"item " + QByteArray::number(i) + "\"";
        if (i % 1000 != 7)
            rec += ",\"price\":" + QByteArray::number(i) + ".25"; // gaps: float64
        rec += ",\"flag\":" + QByteArray(i % 2 ? "true" : "false");
        rec += ",\"late\":" + (i == rows - 1 ? QByteArray("\"text\"") : QByteArray::number(i));
        // Past int64 in the last piece only: unsigned; beside a value below 0 in the first: decimals.
        rec += ",\"big\":" + (i == rows - 1 ? QByteArray("18446744073709551615") : QByteArray::number(i));
        rec += ",\"neg\":" + (i == 0 ? QByteArray("-1") : i == rows - 1 ? QByteArray("18446744073709551615") : QByteArray::number(i));
        if (i > rows / 2)
            rec += ",\"only_late\":true"; // absent in the first half: bool with gaps is text
        rec += ",\"pad\":\"" + QByteArray(40, 'x') + "\"}";
        lines += rec + "\n";
        records += (i ? "," : "") + rec;
    }
    records += "]";
    const DataFrame a = read_json_bytes(lines, JsonLayout::LINES);
    const DataFrame b = read_json_bytes(records, JsonLayout::RECORDS);
    QCOMPARE(a.dtypes(), (QStringList{"int64", "object", "float64", "bool", "object", "uint64", "float64", "object", "object"}));
    QCOMPARE(a.dtypes(), b.dtypes());
    QVERIFY(a.equals(b));
    QCOMPARE(a.column(5).value<std::uint64_t>(rows - 1), std::uint64_t(18446744073709551615ULL));
    QVERIFY_THROWS_EXCEPTION(ValueError, read_json_bytes(lines + "{\"id\": 1,,}\n", JsonLayout::LINES));
}

void TestJsonIo::round_trip_data() {
    QTest::addColumn<QList<double>>("floats");
    QTest::addColumn<QByteArray>("first"); // the first record as written
    QTest::newRow("plain") << QList<double>{0.1, 1e300} << QByteArray("{\"i\":1,\"f\":0.1,");
    QTest::newRow("whole numbers") << QList<double>{-0.0, 9007199254740993.0} << QByteArray("{\"i\":1,\"f\":-0.0,");
}

void TestJsonIo::round_trip() {
    QFETCH(QList<double>, floats);
    QFETCH(QByteArray, first);
    // The last name starts with a byte-order mark, which a name keeps.
    const DataFrame df = DataFrame::from_columns(
        {"i", "f", "s", QChar(0xFEFF) + QStringLiteral("b")},
        {Column::from_int64({1, -9223372036854775807}), Column::from_double(std::vector<double>(floats.begin(), floats.end())),
         Column::from_strings({"line\nbreak \"q\"", ""}, {1, 0}), Column::from_bool({true, false})});
    QTemporaryDir dir;
    write_json(df, dir.filePath("out.json"));
    const DataFrame back = read_json(dir.filePath("out.json"));
    QVERIFY(back.equals(df));
    QVERIFY(to_json_records(df).startsWith("[" + first));
    QCOMPARE(to_json_records(df.head(1)).mid(1 + first.size()), QByteArray("\"s\":\"line\\nbreak \\\"q\\\"\",\"\xef\xbb\xbf" "b\":true}]"));
    QVERIFY(read_json_bytes("[]").empty());
}

// JSON has no infinity: a strict reader refuses the file that writes one, so it goes as null,
// and the export names its column.
void TestJsonIo::infinities_are_null_and_told() {
    const DataFrame df = DataFrame::from_columns(
        {"id", "f", "g"}, {Column::from_int64({1, 2, 3}), Column::from_double({INFINITY, -INFINITY, 0.5}),
                           Column::from_double({1.0, NAN, 2.0})});
    const QByteArray text = to_json_records(df);
    QCOMPARE(text, QByteArray("[{\"id\":1,\"f\":null,\"g\":1.0},{\"id\":2,\"f\":null,\"g\":null},{\"id\":3,\"f\":0.5,\"g\":2.0}]"));
    QJsonParseError e{};
    QJsonDocument::fromJson(text, &e);
    QCOMPARE(e.error, QJsonParseError::NoError);
    QCOMPARE(json_export_warnings(df),
             QStringList{"Column 'f': 2 infinities written as null: JSON holds no infinity, and readers give it back as a missing value"});
    QCOMPARE(json_export_warnings(df.slice(2, 1)), QStringList());
}

// A zoned time goes as its instant in UTC marked "Z", as pandas writes it, not as a bare
// time that reads back as another instant; a naive one stays bare.
void TestJsonIo::zoned_times_keep_their_instants() {
    const std::vector<std::int64_t> ns{0, 1500000000123456789LL, NAT};
    const DataFrame df = DataFrame::from_columns(
        {"z", "n"}, {Column::from_datetime(ns, QStringLiteral("Europe/Paris")), Column::from_datetime({0, 5, NAT})});
    const QByteArray text = to_json_records(df);
    QCOMPARE(text, QByteArray("[{\"z\":\"1970-01-01T00:00:00Z\",\"n\":\"1970-01-01T00:00:00\"},"
                              "{\"z\":\"2017-07-14T02:40:00.123456789Z\",\"n\":\"1970-01-01T00:00:00.000000005\"},"
                              "{\"z\":null,\"n\":null}]"));
    const DataFrame back = read_json_bytes(text);
    velmora::test::check_texts_hold_instants(back.column(0), ns, NAT);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(json_export_warnings(df), QStringList());
}

// JSON is UTF-8 and its readers refuse any other byte: a text holding one (a binary value's)
// is written with U+FFFD in its place, each such byte, and the export names the column.
void TestJsonIo::bytes_that_are_no_utf8_are_replaced_and_told() {
    const DataFrame df = DataFrame::from_columns(
        {"b", "ok"}, {Column::from_strings({"ok", "\xFF", "a\xC3", "\xC3\xA9\xFE\"", ""}, {1, 1, 1, 1, 0}),
                      Column::from_strings({"\xC3\xA9", "x", "", "\xE6\x97\xA5", "y"})});
    const QByteArray text = to_json_records(df);
    QCOMPARE(text, QByteArray("[{\"b\":\"ok\",\"ok\":\"\xC3\xA9\"},{\"b\":\"\xEF\xBF\xBD\",\"ok\":\"x\"},"
                              "{\"b\":\"a\xEF\xBF\xBD\",\"ok\":\"\"},{\"b\":\"\xC3\xA9\xEF\xBF\xBD\\\"\",\"ok\":\"\xE6\x97\xA5\"},"
                              "{\"b\":null,\"ok\":\"y\"}]"));
    QJsonParseError e{};
    QJsonDocument::fromJson(text, &e);
    QCOMPARE(e.error, QJsonParseError::NoError);
    QTemporaryDir dir;
    write_json(df, dir.filePath("out.json"));
    const DataFrame back = read_json(dir.filePath("out.json"));
    QCOMPARE(back.cell_text(1, 0), QString(QChar(0xFFFD)));
    QCOMPARE(back.cell_text(3, 1), QStringLiteral("日"));
    QCOMPARE(json_export_warnings(df),
             QStringList{"Column 'b': 3 texts hold bytes that are not UTF-8 (binary data), written with U+FFFD in place of each "
                         "such byte: JSON is UTF-8, and its readers refuse any other byte"});
    QCOMPARE(json_export_warnings(df.slice(0, 1)), QStringList());
}

QTEST_GUILESS_MAIN(TestJsonIo)
#include "tst_json_io.moc"
