// The CSV writer: every type's field text, quoting decided from the field's own bytes, and
// pieces of rows formatted in parallel but written in order, whatever the number of threads.

#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/text_codec.h"
#include "core/data/io/xlsx.h"
#include "core/data/value_format.h"
#include "support/instant_texts.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

using namespace velmoracore;

namespace {

// One column of the fixture: its values cycle through `cells`, each with the field it must
// give. A missing value is a null QVariant.
struct Pattern {
    QString name;
    DType type;
    std::vector<std::pair<QVariant, QByteArray>> cells;
    QString tz = {};
};

Column build(const Pattern &p, std::int64_t n) {
    const std::size_t k = p.cells.size();
    std::vector<std::uint8_t> valid(static_cast<std::size_t>(n), 1);
    bool any_missing = false;
    for (std::int64_t r = 0; r < n; ++r)
        if (p.cells[std::size_t(r) % k].first.isNull()) {
            valid[std::size_t(r)] = 0;
            any_missing = true;
        }
    if (!any_missing)
        valid.clear();
    auto fixed = [&]<class T>(T, auto conv) {
        Buffer<T> v(static_cast<std::size_t>(n));
        for (std::int64_t r = 0; r < n; ++r) {
            const QVariant &x = p.cells[std::size_t(r) % k].first;
            v[std::size_t(r)] = x.isNull() ? T{} : conv(x);
        }
        return Column::from_values(p.type, std::move(v), Buffer<std::uint8_t>(valid.begin(), valid.end()));
    };
    switch (p.type) {
    case DType::INT8: return fixed(std::int8_t{}, [](const QVariant &x) { return std::int8_t(x.toInt()); });
    case DType::INT64: return fixed(std::int64_t{}, [](const QVariant &x) { return std::int64_t(x.toLongLong()); });
    case DType::UINT64: return fixed(std::uint64_t{}, [](const QVariant &x) { return std::uint64_t(x.toULongLong()); });
    case DType::FLOAT32: return fixed(float{}, [](const QVariant &x) { return x.toFloat(); });
    case DType::FLOAT64: return fixed(double{}, [](const QVariant &x) { return x.toDouble(); });
    case DType::BOOL: return fixed(std::uint8_t{}, [](const QVariant &x) { return std::uint8_t(x.toBool()); });
    case DType::DATETIME:
        if (!p.tz.isEmpty()) {
            std::vector<std::int64_t> v(static_cast<std::size_t>(n));
            for (std::int64_t r = 0; r < n; ++r) {
                const QVariant &x = p.cells[std::size_t(r) % k].first;
                v[std::size_t(r)] = x.isNull() ? NAT : x.toLongLong();
            }
            return Column::from_datetime(std::move(v), p.tz);
        }
        [[fallthrough]];
    case DType::TIMEDELTA: return fixed(std::int64_t{}, [](const QVariant &x) { return std::int64_t(x.toLongLong()); });
    case DType::OBJECT:
    case DType::CATEGORY: {
        QStringList s;
        for (std::int64_t r = 0; r < n; ++r) {
            const QVariant &x = p.cells[std::size_t(r) % k].first;
            s << (x.isNull() ? QString() : x.toString());
        }
        const Column c = Column::from_qstrings(s);
        return p.type == DType::CATEGORY ? c.cast(DType::CATEGORY) : c;
    }
    default: break;
    }
    return {};
}

const QVariant NA;

std::vector<Pattern> patterns() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t day = 86400LL * 1000000000LL;
    return {
        {"i8", DType::INT8, {{-128, "-128"}, {127, "127"}, {NA, ""}, {0, "0"}}},
        {"i64", DType::INT64, {{qlonglong(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"}, {7, "7"}, {NA, ""}}},
        {"u64", DType::UINT64, {{qulonglong(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"}, {0, "0"}}},
        {"f32", DType::FLOAT32, {{0.1, "0.1"}, {2.0, "2.0"}, {nan, ""}, {-1.5e-10, "-1.5e-10"}}},
        {"f64",
         DType::FLOAT64,
         {{273.47, "273.47"},     {500.0, "500.0"},        {nan, ""},           {-0.0, "-0.0"},
          {1e16, "1e+16"},        {1e15, "1000000000000000.0"}, {1e-5, "1e-05"}, {0.0001, "0.0001"},
          {0.1 + 0.2, "0.30000000000000004"}, {-2.5, "-2.5"}, {123456789012345.6, "123456789012345.6"},
          {std::numeric_limits<double>::infinity(), "inf"}, {5e-324, "5e-324"}, {NA, ""}}},
        {"b", DType::BOOL, {{true, "True"}, {false, "False"}, {NA, ""}}},
        {"when",
         DType::DATETIME,
         {{qlonglong(19724 * day + 3 * 3600000000000LL + 4 * 60000000000LL + 5000000000LL), "2024-01-02 03:04:05"},
          {qlonglong(-1000), "1969-12-31 23:59:59.999999"},
          {qlonglong(NAT), ""},
          {qlonglong(5), "1970-01-01 00:00:00.000000005"}}},
        {"span", DType::TIMEDELTA, {{qlonglong(day + 2 * 3600000000000LL), "1 days 02:00:00"}, {qlonglong(-1000000000LL), "-1 days +23:59:59"}, {qlonglong(NAT), ""}}},
        // The texts sit next to each other in one buffer: a special byte just past a text
        // must not quote it, and one in any place of a long text must.
        {"text",
         DType::OBJECT,
         {{"a", "a"},
          {"x,y", "\"x,y\""},
          {"", ""},
          {NA, ""},
          {"say \"hi\"", "\"say \"\"hi\"\"\""},
          {"two\nlines", "\"two\nlines\""},
          {"cr\r", "\"cr\r\""},
          {"sixteen bytes ok", "sixteen bytes ok"},
          {"seventeen bytes,!", "\"seventeen bytes,!\""},
          {",starts with the delimiter and runs on", "\",starts with the delimiter and runs on\""},
          {"a longer text of forty bytes, say, here", "\"a longer text of forty bytes, say, here\""},
          {"a longer text of forty bytes without any", "a longer text of forty bytes without any"},
          {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}}},
        {"cat", DType::CATEGORY, {{"plain", "plain"}, {NA, ""}, {"with, comma", "\"with, comma\""}, {"plain", "plain"}}},
        // As pandas writes a zoned column: the wall time and its offset, each value's own
        // (summer time, the minute-rounded local mean time of 1890).
        {"zoned",
         DType::DATETIME,
         {{qlonglong(0), "1970-01-01 01:00:00+01:00"},
          {qlonglong(1500000000123456789LL), "2017-07-14 04:40:00.123456789+02:00"},
          {NA, ""},
          {qlonglong(-2500000000000000000LL), "1890-10-11 19:42:20+00:09"},
          {qlonglong(1711846800LL * 1000000000LL), "2024-03-31 03:00:00+02:00"},
          {qlonglong(1711846800LL * 1000000000LL - 1), "2024-03-31 01:59:59.999999999+01:00"},
          {qlonglong(-1000), "1970-01-01 00:59:59.999999+01:00"}},
         QStringLiteral("Europe/Paris")},
        // Zones as pandas' str() named them in columns kept before: resolved all the same.
        {"fixed", DType::DATETIME, {{qlonglong(0), "1970-01-01 05:30:00+05:30"}, {NA, ""}}, QStringLiteral("pytz.FixedOffset(330)")},
        {"offset", DType::DATETIME, {{qlonglong(0), "1969-12-31 22:30:00-01:30"}}, QStringLiteral("tzoffset(None, -5400)")},
        {"file", DType::DATETIME, {{qlonglong(1500000000LL * 1000000000LL), "2017-07-14 04:40:00+02:00"}},
         QStringLiteral("tzfile('/usr/share/zoneinfo/Europe/Paris')")},
        // A zone not known here: the instant in UTC (the export says so).
        {"unknown", DType::DATETIME, {{qlonglong(0), "1970-01-01 00:00:00+00:00"}}, QStringLiteral("tzlocal()")},
        {"last", DType::OBJECT, {{"end", "end"}, {"q\"", "\"q\"\"\""}}},
    };
}

} // namespace

class TstCsvWriter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fields_rows_and_order_data();
    void fields_rows_and_order();
    void delimiter_decides_quoting();
    void one_column_keeps_every_row_data();
    void one_column_keeps_every_row();
    void header_reads_back_as_written_data();
    void header_reads_back_as_written();
    void decimals_are_shortest_and_read_back();
    void zoned_times_read_back_as_their_instants();
    void bytes_that_are_no_utf8_go_as_u_fffd_data();
    void bytes_that_are_no_utf8_go_as_u_fffd();
};

void TstCsvWriter::fields_rows_and_order_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<int>("threads");
    QTest::newRow("one row") << qint64(1) << 0;
    QTest::newRow("one piece") << qint64(300) << 0;
    // Several pieces of rows, so that every pattern's field falls on a piece border somewhere.
    QTest::newRow("many pieces, one thread") << qint64(40013) << 1;
    QTest::newRow("many pieces, three threads") << qint64(40013) << 3;
    // Past the 8 MB after which the file is handed to the disk while it is written.
    QTest::newRow("many pieces, all cores, over 8 MB") << qint64(100003) << 0;
}

void TstCsvWriter::fields_rows_and_order()
{
    QFETCH(qint64, rows);
    QFETCH(int, threads);
    const std::vector<Pattern> ps = patterns();
    QStringList names;
    std::vector<Column> cols;
    for (const Pattern &p : ps) {
        names << p.name;
        cols.push_back(build(p, rows));
    }
    names[1] = QStringLiteral("i,64"); // a header that needs quoting
    const DataFrame df = DataFrame::from_columns(names, std::move(cols));
    QByteArray want = "i8,\"i,64\",u64,f32,f64,b,when,span,text,cat,zoned,fixed,offset,file,unknown,last\n";
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < ps.size(); ++c) {
            if (c)
                want += ',';
            want += ps[c].cells[std::size_t(r) % ps[c].cells.size()].second;
        }
        want += '\n';
    }
    CsvWriteOptions opts;
    opts.max_threads = threads;
    const QByteArray got = to_csv_bytes(df, opts);
    if (got != want) {
        // Name the first line that differs.
        const QList<QByteArray> a = got.split('\n'), b = want.split('\n');
        for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i)
            QVERIFY2(a[i] == b[i], qPrintable(QStringLiteral("line %1: %2 instead of %3").arg(i).arg(QString::fromUtf8(a[i]), QString::fromUtf8(b[i]))));
        QCOMPARE(got.size(), want.size());
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    write_csv(df, path, opts);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll() == want);
    if (rows > 100000)
        QVERIFY(want.size() > (8 << 20));
    // The leading rows only: the header and two lines.
    opts.max_rows = 2;
    const QList<QByteArray> lines = want.split('\n');
    QCOMPARE(to_csv_bytes(df, opts), lines.mid(0, rows >= 2 ? 3 : 2).join('\n') + '\n');
}

void TstCsvWriter::delimiter_decides_quoting()
{
    std::vector<Column> cols;
    cols.push_back(Column::from_strings({"a,b", "c\td", "e;f"}));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("t")}, std::move(cols));
    CsvWriteOptions tab;
    tab.delimiter = '\t';
    QCOMPARE(to_csv_bytes(df, tab), QByteArray("t\na,b\n\"c\td\"\ne;f\n"));
    CsvWriteOptions semi;
    semi.delimiter = ';';
    QCOMPARE(to_csv_bytes(df, semi), QByteArray("t\na,b\nc\td\n\"e;f\"\n"));
}

void TstCsvWriter::one_column_keeps_every_row_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("want");
    const QByteArray rows = "a\n\"\"\n\"\"\nb\n";
    QTest::newRow("text with a gap and an empty text") << "only" << int(DType::OBJECT) << "only\n" + rows;
    QTest::newRow("category") << "only" << int(DType::CATEGORY) << "only\n" + rows;
    QTest::newRow("numbers with a gap") << "n" << int(DType::FLOAT64) << QByteArray("n\n1.5\n\"\"\n\"\"\n-0.0\n");
    // A blank header line is skipped too: the first row would become the header.
    QTest::newRow("no name") << "" << int(DType::OBJECT) << "\"\"\n" + rows;
}

// A row of one empty field is a blank line, which readers (ours and pandas) skip.
void TstCsvWriter::one_column_keeps_every_row()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(QByteArray, want);
    Column c = DType(type) == DType::FLOAT64
                   ? Column::from_values(DType::FLOAT64, Buffer<double>{1.5, 0, std::nan(""), -0.0}, Buffer<std::uint8_t>{1, 0, 1, 1})
                   : Column::from_strings({"a", "", "", "b"}, {1, 0, 1, 1});
    if (DType(type) == DType::CATEGORY)
        c = c.cast(DType::CATEGORY);
    const DataFrame df = DataFrame::from_columns({name}, {c});
    for (int threads : {1, 0}) {
        CsvWriteOptions opts;
        opts.max_threads = threads;
        QCOMPARE(to_csv_bytes(df, opts), want);
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("one.csv"));
    write_csv(df, path);
    const DataFrame back = read_csv(path);
    QCOMPARE(back.num_cols(), 1);
    QCOMPARE(back.num_rows(), 4);
    QVERIFY(back.column(0).is_na(1) && back.column(0).is_na(2));
    QCOMPARE(back.cell_text(3, 0), df.cell_text(3, 0));
}

void TstCsvWriter::header_reads_back_as_written_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("plain") << "a" << QByteArray("a,b\n");
    // Readers take a byte-order mark that starts the file for the encoding's.
    const QString bom(QChar(0xFEFF)); // QString::fromUtf8 drops one that starts its bytes
    QTest::newRow("starts with a byte-order mark") << bom + "a" << QByteArray("\"\xef\xbb\xbf" "a\",b\n");
    QTest::newRow("byte-order mark and a quote") << bom + "\"q" << QByteArray("\"\xef\xbb\xbf\"\"q\",b\n");
}

void TstCsvWriter::header_reads_back_as_written()
{
    QFETCH(QString, first);
    QFETCH(QByteArray, header);
    const DataFrame df = DataFrame::from_columns({first, QStringLiteral("b")}, {Column::from_int64({1}), Column::from_int64({2})});
    const QByteArray bytes = to_csv_bytes(df);
    QCOMPARE(bytes, header + "1,2\n");
    QCOMPARE(read_csv_bytes(bytes).columns(), df.columns());
}

void TstCsvWriter::decimals_are_shortest_and_read_back()
{
    // Random bit patterns and values with few decimals (the common case, which takes its own
    // path): each text reads back as its value and has the shortest digits.
    std::mt19937_64 gen(20261228);
    static const double p10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
    for (int i = 0; i < 300000; ++i) {
        double v;
        if (i % 2) {
            v = std::bit_cast<double>(gen());
        } else {
            v = double(std::int64_t(gen() % 2000000000000000ULL) - 1000000000000000LL) / p10[gen() % 8];
            if (i % 4 == 0)
                v = double(std::int64_t(gen() % 200000) - 100000) / p10[gen() % 8];
        }
        if (!std::isfinite(v))
            continue;
        char buf[64];
        const std::string text(buf, write_double_py(v, buf));
        QVERIFY2(std::strtod(text.c_str(), nullptr) == v || (v == 0 && std::signbit(v) == (text[0] == '-')), text.c_str());
        // The digits of the shortest text that reads back, without sign, point, exponent and
        // leading or trailing zeros, must be the ones written.
        char sci[64];
        const std::string s(sci, std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr);
        auto digits = [](const std::string &t) {
            std::string d;
            for (char c : t.substr(0, t.find('e')))
                if (c >= '0' && c <= '9')
                    d += c;
            const std::size_t b = d.find_first_not_of('0');
            if (b == std::string::npos)
                return std::string("0");
            d = d.substr(b);
            return d.substr(0, d.find_last_not_of('0') + 1);
        };
        QVERIFY2(digits(text) == digits(s), qPrintable(QStringLiteral("%1 for %2").arg(QString::fromStdString(text), QString::fromStdString(s))));
        // Python's layout: fixed notation for decimal exponents -4 to 15.
        const int exp = std::atoi(s.c_str() + s.find('e') + 1);
        QCOMPARE(text.find('e') == std::string::npos, exp >= -4 && exp < 16);
    }
}

// The wall time and offset written give back each instant, missing values kept, and the
// export has nothing to tell.
void TstCsvWriter::zoned_times_read_back_as_their_instants()
{
    const std::vector<std::int64_t> ns{0, 1500000000123456789LL, NAT, -2500000000000000000LL, 1711846800LL * 1000000000LL - 1};
    const DataFrame df = DataFrame::from_columns({"z"}, {Column::from_datetime(ns, QStringLiteral("Europe/Paris"))});
    const DataFrame back = read_csv_bytes(to_csv_bytes(df));
    velmora::test::check_texts_hold_instants(back.column(0), ns, NAT);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(csv_export_warnings(df), QStringList());
    // A zone named as pandas' str() named it is resolved; one not known here is told.
    const DataFrame named = DataFrame::from_columns(
        {"fixed", "unknown", "unknown, gaps only"},
        {Column::from_datetime({0, NAT}, QStringLiteral("pytz.FixedOffset(330)")), Column::from_datetime({0, NAT}, QStringLiteral("tzlocal()")),
         Column::from_datetime({NAT, NAT}, QStringLiteral("tzlocal()"))});
    QCOMPARE(csv_export_warnings(named),
             QStringList{"Column 'unknown': written as UTC times with the offset +00:00: its time zone tzlocal() is not one this application knows"});
}

// The writers of formats that hold UTF-8 (CSV, a workbook, Parquet, JSON) write a text's bytes
// that are no UTF-8 (a binary value's) as U+FFFD, each such byte, and the export names the
// column: the file reads back in our readers and in pandas, every row in its place.
void TstCsvWriter::bytes_that_are_no_utf8_go_as_u_fffd_data() {
    QTest::addColumn<QString>("format");
    for (const char *f : {"csv", "xlsx", "parquet", "json"})
        QTest::newRow(f) << QString::fromLatin1(f);
}

void TstCsvWriter::bytes_that_are_no_utf8_go_as_u_fffd() {
    QFETCH(QString, format);
    Buffer<std::int32_t> codes{0, 1, 1, 0, -1};
    const DataFrame df = DataFrame::from_columns(
        {"b", "k", "n"}, {Column::from_strings({"ok", "\xFF", "a\xC3", "\xC3\xA9", ""}, {1, 1, 1, 1, 0}),
                          Column::from_category(std::move(codes), Column::from_strings({"x\xFE", "y"})),
                          Column::from_int64({1, 2, 3, 4, 5})});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.") + format);
    QStringList told;
    DataFrame back;
    if (format == QLatin1String("csv")) {
        write_csv(df, path);
        told = csv_export_warnings(df);
        back = read_csv(path);
    } else if (format == QLatin1String("xlsx")) {
        write_xlsx(df, path);
        told = xlsx_export_warnings(df);
        back = read_xlsx(path);
    } else if (format == QLatin1String("parquet")) {
        write_parquet(df, path);
        told = parquet_export_warnings(df);
        back = read_parquet(path);
    } else {
        write_json(df, path);
        told = json_export_warnings(df);
        back = read_json(path);
    }
    QCOMPARE(told.size(), 2);
    QVERIFY2(told[0].startsWith(QLatin1String("Column 'b': 2 texts hold bytes that are not UTF-8 (binary data), written with U+FFFD")) &&
                 told[1].startsWith(QLatin1String("Column 'k': 2 texts hold bytes that are not UTF-8")),
             qPrintable(told.join(QLatin1Char('\n'))));
    const QString r = QString(QChar(0xFFFD));
    const QStringList b{"ok", r, "a" + r, QStringLiteral("é"), QString()}, k{"x" + r, "y", "y", "x" + r, QString()};
    QCOMPARE(back.num_rows(), 5);
    for (int row = 0; row < 5; ++row) {
        QCOMPARE(back.column(0).is_na(row) ? QString() : back.cell_text(row, 0), b[row]);
        QCOMPARE(back.column(1).is_na(row) ? QString() : back.cell_text(row, 1), k[row]);
    }
    QCOMPARE(texts_not_utf8_warnings(frame_as_utf8(df), QStringLiteral("-")), QStringList());
    if (format == QLatin1String("parquet"))
        return; // pandas here has no Parquet engine
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import sys, pandas\n"
                             "f = sys.argv[1]\n"
                             "d = pandas.read_csv(f) if f.endswith('csv') else pandas.read_excel(f) if f.endswith('xlsx') else "
                             "pandas.read_json(f, dtype=False)\n"
                             "print(ascii([[x if isinstance(x, str) else '' for x in d[c]] for c in ('b', 'k')]))"),
              path});
    QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "pandas did not end reading the written files");
    QCOMPARE(QString::fromUtf8(py.readAllStandardError()), QString());
    QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed(),
             QStringLiteral("[['ok', '\\ufffd', 'a\\ufffd', '\\xe9', ''], ['x\\ufffd', 'y', 'y', 'x\\ufffd', '']]"));
}

QTEST_GUILESS_MAIN(TstCsvWriter)
#include "tst_csv_writer.moc"
