// Excel .xlsx reader and writer: round trips, a workbook written by libxlsxwriter itself,
// hand-written sheet XML, date formats, the row limit and damaged files.

#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/data_frame.h"
#include "core/data/file_read_stats.h"
#include "core/os/local_file.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/xlsx.h"
#include "core/data/io/xlsx_detail.h"
#include "core/data/io/xlsxwriter_binding.h"
#include "support/frame_compare.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <xlsxwriter.h>

#include <atomic>
#include <bit>
#include <random>
#include <thread>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <cmath>

using namespace velmoracore;

namespace {

constexpr std::int64_t NS = 1000000000LL;
constexpr std::int64_t DAY = 86400 * NS;


std::int64_t ns_of(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch() * 1000000;
}

// Runs /usr/bin/python3 -c code with args: its exit code (77 when it does not start) and what it
// printed.
std::pair<int, QString> run_python(const QString &code, const QStringList &args) {
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), code} + args);
    if (!py.waitForStarted(velmora_test::wait_ms()))
        return {77, QString()};
    py.waitForFinished(velmora_test::wait_ms());
    return {py.exitCode(), QString::fromUtf8(py.readAllStandardOutput() + py.readAllStandardError()).trimmed()};
}

// Writes file with the generated code's workbook writer, from the pandas frame `pdf` that
// frame_code makes out of sys.argv[3:] (args); exit code 77 when pandas or numpy is missing.
std::pair<int, QString> write_with_generated_code(const QString &file, const QString &frame_code, const QStringList &args) {
    return run_python(QStringLiteral("import sys, os, math\n"
                                     "try:\n"
                                     "    import numpy as np, pandas as pd\n"
                                     "except ImportError:\n"
                                     "    sys.exit(77)\n"
                                     "ns = {'pd': pd, 'np': np, 'os': os, 'math': math}\n"
                                     "exec(open(sys.argv[1]).read(), ns)\n") +
                          frame_code + QStringLiteral("ns['_vm_write_excel'](pdf, sys.argv[2], 'Data')\n"),
                      QStringList{QStringLiteral(VELMORA_TEST_SOURCE_DIR "/../../worker/codegen/read_write.py"), file} + args);
}

// A minimal workbook from XML parts, as other tools (and hand edits) produce them.
QByteArray make_workbook(const QString &dir, const QString &sheet_xml, const QString &shared_strings = {},
                         const QString &styles = {}, const QString &workbook_pr = {}) {
    const QString file = QDir(dir).filePath(QStringLiteral("hand.xlsx"));
    ZipWriter zw(file);
    zw.open();
    const QString ns = QStringLiteral("xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"");
    zw.add(QStringLiteral("xl/workbook.xml"),
           QStringLiteral("<?xml version=\"1.0\"?><workbook %1>%2<sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                          "</sheets></workbook>").arg(ns, workbook_pr).toUtf8());
    zw.add(QStringLiteral("xl/_rels/workbook.xml.rels"),
           QByteArray("<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/data.xml\"/>"
                      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"/xl/strings.xml\"/>"
                      "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
                      "</Relationships>"));
    zw.add(QStringLiteral("xl/worksheets/data.xml"),
           QStringLiteral("<?xml version=\"1.0\"?><worksheet %1><sheetData>%2</sheetData></worksheet>").arg(ns, sheet_xml).toUtf8());
    if (!shared_strings.isEmpty())
        zw.add(QStringLiteral("xl/strings.xml"), QStringLiteral("<?xml version=\"1.0\"?><sst %1>%2</sst>").arg(ns, shared_strings).toUtf8());
    if (!styles.isEmpty())
        zw.add(QStringLiteral("xl/styles.xml"), QStringLiteral("<?xml version=\"1.0\"?><styleSheet %1>%2</styleSheet>").arg(ns, styles).toUtf8());
    zw.commit();
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The first sheet's cells as LibreOffice Calc shows them (each in its number format), one line
// of CSV a row, read by Debian's soffice with a profile of its own in profile_dir; nullopt when
// soffice does not start, an error text in the list's only item when it wrote no CSV.
std::optional<QStringList> calc_shown(const QString &file, const QString &profile_dir) {
    const QString out_dir = QDir(profile_dir).filePath(QStringLiteral("csv"));
    const QString csv = QDir(out_dir).filePath(QFileInfo(file).completeBaseName() + QStringLiteral(".csv"));
    QFile::remove(csv);
    QProcess calc;
    calc.start(QStringLiteral("/usr/bin/soffice"),
               {QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(QDir(profile_dir).filePath(QStringLiteral("user"))).toString(),
                QStringLiteral("--headless"), QStringLiteral("--norestore"), QStringLiteral("--convert-to"),
                // UTF-8, cells as shown
                QStringLiteral("csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true"), QStringLiteral("--outdir"), out_dir, file});
    if (!calc.waitForStarted(velmora_test::wait_ms()))
        return std::nullopt;
    if (!calc.waitForFinished(velmora_test::wait_ms())) {
        calc.kill();
        calc.waitForFinished();
    }
    QFile f(csv);
    if (!f.open(QIODevice::ReadOnly))
        return QStringList{QStringLiteral("soffice wrote no CSV: ") + QString::fromUtf8(calc.readAllStandardOutput() + calc.readAllStandardError())};
    return QString::fromUtf8(f.readAll()).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

DataFrame read_bytes(const QByteArray &bytes, const QString &sheet = {}) {
    QBuffer buf;
    buf.setData(bytes);
    buf.open(QIODevice::ReadOnly);
    return xlsx::read_xlsx_device(&buf, QStringLiteral("hand.xlsx"), sheet);
}

} // namespace

class TestXlsxIO : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void round_trip();
    void zoned_times_written_as_wall_times();
    void types_excel_cannot_keep();
    void numbers_read_back_exactly_data();
    void numbers_read_back_exactly();
    void written_on_other_threads();
    void workbook_from_libxlsxwriter();
    void hand_written_sheet_xml();
    void a_preview_holds_the_start_of_a_long_text();
    void text_cells_stay_text();
    void texts_xml_cannot_hold_data();
    void texts_xml_cannot_hold();
    void formulas_without_cached_values();
    void large_sheet_out_of_order();
    void date_formats_data();
    void date_formats();
    void serial_numbers_data();
    void serial_numbers();
    void whole_seconds_read_whole();
    void cut_serials_read_as_written();
    void days_before_the_serial_epoch();
    void generated_writer_serials_read_back();
    void dates_across_the_serial_epoch_data();
    void dates_across_the_serial_epoch();
    void calc_shows_fractions_of_a_second_data();
    void calc_shows_fractions_of_a_second();
    void row_limit_is_respected();
    void failed_write_keeps_the_old_file();
    void shared_strings_counted_against_the_budget();
    void damaged_workbooks_fail_cleanly_data();
    void damaged_workbooks_fail_cleanly();
    void mutated_workbooks_never_crash();
};

void TestXlsxIO::round_trip() {
    DataFrame df;
    // Whole numbers beyond 2^53 have no double of their own; their cells hold their digits and come back exact.
    df.set_column(QStringLiteral("id"), Column::from_int64({INT64_MAX, INT64_MIN, 9007199254740993LL, -7, 0}));
    df.set_column(QStringLiteral("price"), Column::from_double({1.5, std::nan(""), -0.25, 1e300, 3.125}));
    df.set_column(QStringLiteral("ok"), Column::from_bool({true, false, true, true, false}));
    df.set_column(QStringLiteral("name"), Column::from_strings({"Zürich", "東京 🎉", "two\nlines", "x", "tab\there"}, {1, 1, 1, 0, 1}));
    df.set_column(QStringLiteral("when"), Column::from_datetime({ns_of(2024, 2, 29, 13, 45, 10, 250), ns_of(1900, 1, 1), NAT,
                                                                 ns_of(1900, 3, 1), ns_of(1969, 7, 20, 20, 17, 40)}));
    df.set_column(QStringLiteral("took"), Column::from_timedelta({0, 90 * 60 * NS, NAT, 3 * DAY + 1500 * 1000000, NS}));
    const QString file = path(QStringLiteral("round.xlsx"));
    write_xlsx(df, file);
    COMPARE_FRAMES(read_xlsx(file), df);
}

// A cell holds no zone: a zoned column goes as the wall times the user sees, not as UTC, and
// the export says so for that column; with and without the rewrite of exact digits.
void TestXlsxIO::zoned_times_written_as_wall_times() {
    const std::int64_t summer = ns_of(2024, 7, 1, 10), winter = ns_of(2024, 1, 1, 10, 0, 0, 250);
    for (const bool rewrite : {false, true}) {
        DataFrame df;
        df.set_column(QStringLiteral("z"), Column::from_datetime({summer, NAT, winter}, QStringLiteral("Europe/Paris")));
        df.set_column(QStringLiteral("id"), Column::from_int64({rewrite ? INT64_MAX : 1, 2, 3}));
        const QString file = path(QStringLiteral("zoned.xlsx"));
        write_xlsx(df, file);
        const DataFrame back = read_xlsx(file);
        QCOMPARE(back.dtypes().first(), QStringLiteral("datetime64[ns]"));
        QCOMPARE(back.column(0).value<std::int64_t>(0), summer + 2 * 3600 * NS);
        QVERIFY(back.column(0).is_na(1));
        QCOMPARE(back.column(0).value<std::int64_t>(2), winter + 3600 * NS);
        QCOMPARE(back.column(1).value<std::int64_t>(0), rewrite ? INT64_MAX : 1);
        QCOMPARE(xlsx_export_warnings(df),
                 QStringList{"Column 'z': written as wall times in Europe/Paris without their UTC offsets: an Excel cell holds no time zone"});
    }
    // A fixed offset as pandas' str() named it is its wall time too; a zone not known here
    // goes as UTC, and says so.
    DataFrame named;
    named.set_column(QStringLiteral("fixed"), Column::from_datetime({summer}, QStringLiteral("pytz.FixedOffset(-90)")));
    named.set_column(QStringLiteral("unknown"), Column::from_datetime({summer}, QStringLiteral("tzlocal()")));
    const QString file = path(QStringLiteral("zoned_named.xlsx"));
    write_xlsx(named, file);
    const DataFrame back = read_xlsx(file);
    QCOMPARE(back.column(0).value<std::int64_t>(0), summer - 90 * 60 * NS);
    QCOMPARE(back.column(1).value<std::int64_t>(0), summer);
    QCOMPARE(xlsx_export_warnings(named),
             (QStringList{"Column 'fixed': written as wall times in pytz.FixedOffset(-90) without their UTC offsets: an Excel cell holds no time zone",
                          "Column 'unknown': written as UTC times without an offset: its time zone tzlocal() is not one this application knows"}));
}

void TestXlsxIO::types_excel_cannot_keep() {
    // Excel keeps numbers as doubles and has no category or integer widths: these come back
    // as pandas' read_excel gives them.
    DataFrame df;
    df.set_column(QStringLiteral("int_gap"), Column::from_int64({1, 2, 3}, {1, 0, 1}));
    df.set_column(QStringLiteral("whole_floats"), Column::from_double({1.0, 2.0, 3.0}));
    df.set_column(QStringLiteral("cat"), Column::from_strings({"a", "b", "a"}).cast(DType::CATEGORY));
    df.set_column(QStringLiteral("u8"), Column::from_values<std::uint8_t>(DType::UINT8, Buffer<std::uint8_t>{1, 2, 255}));
    const QString file = path(QStringLiteral("types.xlsx"));
    write_xlsx(df, file);
    const DataFrame back = read_xlsx(file);
    QCOMPARE(back.dtypes(), QStringList({"float64", "int64", "object", "int64"}));
    QVERIFY(back.column(0).is_na(1));
    QCOMPARE(back.cell(2, 0).as_double(), 3.0);
    QCOMPARE(back.cell_text(2, 2), QStringLiteral("a"));
    QCOMPARE(back.cell(2, 3).as_int(), 255);
}

void TestXlsxIO::numbers_read_back_exactly_data() {
    QTest::addColumn<int>("rows");
    QTest::newRow("small book") << 3000;
    QTest::newRow("book whose rows stream out") << 50000; // past 200,000 cells
}

// Doubles that need 17 digits, int64's ends, whole numbers past 2^53 (and past int64) beside
// small ones, dates and durations with fractions of a second: our reader gives back the frame
// written, and openpyxl every cell, with its column's type.
void TestXlsxIO::numbers_read_back_exactly() {
    QFETCH(int, rows);
    std::mt19937_64 rng(20241231u + unsigned(rows));
    constexpr std::int64_t P53 = std::int64_t(1) << 53;
    std::vector<double> dbl{123456789.12345678, 1.8446744073709552e19, 0.1 + 0.2, 1e-300, -2.5e-7, 1e22, 5e-324, -0.0};
    std::vector<std::int64_t> i64{INT64_MIN, INT64_MAX, P53 + 1, -P53 - 1, 0, -1, 7, 8};
    std::vector<std::uint64_t> u64{UINT64_MAX, std::uint64_t(1) << 63, std::uint64_t(P53) + 1, 0, 7, 12, 3, 4};
    std::vector<std::int64_t> when{ns_of(2024, 2, 28, 23, 59, 59, 500), ns_of(2024, 2, 29, 13, 45, 10, 1) + 1000,
                                   ns_of(1900, 3, 1), ns_of(2077, 12, 31, 23, 59, 59, 999) + 999000, ns_of(1969, 12, 31, 23, 59, 59, 999),
                                   ns_of(2000, 1, 1, 0, 0, 0, 1), ns_of(2024, 1, 1, 12), ns_of(2024, 1, 2)};
    std::vector<std::int64_t> took{1, 1500000, 3 * DAY + 999999000, 86399999999000, 0, 250000000, 7 * 1000, 8 * 1000};
    for (auto &t : took)
        t = t / 1000 * 1000; // whole microseconds, as a workbook keeps them
    const std::int64_t first = ns_of(1900, 3, 1) / 1000, last = ns_of(2077, 12, 31) / 1000;
    while (std::int64_t(dbl.size()) < rows) {
        const std::uint64_t bits = rng();
        // Random doubles of every magnitude, and everyday ones; whole ones below 1e16 read
        // back as whole numbers (as pandas reads them), which is not what this column tests.
        const double d = dbl.size() % 2 ? std::bit_cast<double>(bits) : double(std::int64_t(bits >> 20) - (std::int64_t(1) << 43)) / 1000.0;
        if (!std::isfinite(d) || (std::abs(d) < 1e16 && d == std::trunc(d)))
            continue;
        dbl.push_back(d);
        const bool small = rng() % 2;
        i64.push_back(small ? std::int64_t(rng() % 1000) - 500 : std::int64_t(rng()));
        u64.push_back(small ? rng() % 1000 : rng());
        std::int64_t us = first + std::int64_t(rng() % std::uint64_t(last - first));
        if ((us % 1000 + 1000) % 1000 == 500)
            ++us; // openpyxl rounds to the millisecond: no tie
        when.push_back(us * 1000);
        took.push_back(std::int64_t(rng() % std::uint64_t(30 * DAY / 1000)) * 1000);
    }
    DataFrame df;
    // A name that starts with a byte-order mark keeps it.
    df.set_column(QChar(0xFEFF) + QStringLiteral("double"), Column::from_double(dbl));
    df.set_column(QStringLiteral("int64"), Column::from_int64(i64));
    df.set_column(QStringLiteral("uint64"), Column::from_values(DType::UINT64, Buffer<std::uint64_t>(u64.begin(), u64.end())));
    df.set_column(QStringLiteral("when"), Column::from_datetime(when));
    df.set_column(QStringLiteral("took"), Column::from_timedelta(took));
    const QString file = path(QStringLiteral("exact_%1.xlsx").arg(rows));
    // A further sheet, hidden, as the round trip's workbook carries one: its numbers as exact.
    const DataFrame more = df.head(100);
    write_xlsx(df, file, {XlsxSheet{QStringLiteral("more"), &more, true}});
    COMPARE_FRAMES(read_xlsx(file), df);
    COMPARE_FRAMES(read_xlsx(file, QStringLiteral("more")), more);
    // -0.0 keeps its sign, which equal values do not show.
    QVERIFY(std::signbit(read_xlsx(file).column(0).value<double>(7)));

    // What openpyxl reads, against the values written (doubles in hexadecimal, dates in
    // microseconds, which openpyxl rounds to the millisecond).
    const QString expected = path(QStringLiteral("exact_%1.txt").arg(rows));
    {
        QFile f(expected);
        QVERIFY(f.open(QIODevice::WriteOnly));
        char line[160];
        for (std::size_t r = 0; r < dbl.size(); ++r) {
            std::snprintf(line, sizeof line, "%a %lld %llu %lld\n", dbl[r], (long long)i64[r], (unsigned long long)u64[r],
                          (long long)(when[r] / 1000));
            f.write(line);
        }
    }
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import datetime, sys\n"
                             "try:\n"
                             "    import openpyxl\n"
                             "except ImportError:\n"
                             "    sys.exit(77)\n"
                             "ws = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]\n"
                             "epoch = datetime.datetime(1970, 1, 1)\n"
                             "got = ws.iter_rows(min_row=2, values_only=True)\n"
                             "n, bad = 0, []\n"
                             "for line, row in zip(open(sys.argv[2]), got):\n"
                             "    d, i, u, us = line.split()\n"
                             "    ms = (int(us) + 500) // 1000 * 1000\n"
                             "    want = [float.fromhex(d), int(i), int(u), epoch + datetime.timedelta(microseconds=ms)]\n"
                             "    for k, w in enumerate(want):\n"
                             "        if type(row[k]) is not type(w) or repr(row[k]) != repr(w):\n"
                             "            bad.append('row %d, column %d: %r, not %r' % (n + 2, k + 1, row[k], w))\n"
                             "    n += 1\n"
                             "print(n, len(bad))\n"
                             "print('\\n'.join(bad[:8]))\n"),
              file, expected});
    if (!py.waitForStarted(velmora_test::wait_ms()))
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    if (py.exitCode() == 77)
        VELMORA_PEER_MISSING("openpyxl is not installed");
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QString out = QString::fromUtf8(py.readAllStandardOutput());
    QVERIFY2(out.startsWith(QStringLiteral("%1 0\n").arg(rows)), qPrintable(out));
}

void TestXlsxIO::written_on_other_threads() {
    // Tasks write workbooks on threads of their own, several at once; sheet names that need
    // quoting go through the library's character tests on those threads.
    DataFrame df;
    df.set_column(QStringLiteral("name's col"), Column::from_strings({"a b", "c", "d"}));
    df.set_column(QStringLiteral("x"), Column::from_double({1.5, -2.25, 3.0}));
    const DataFrame other = df;
    std::vector<std::thread> threads;
    std::atomic<int> written{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            write_xlsx(df, path(QStringLiteral("thread-%1.xlsx").arg(t)),
                       {XlsxSheet{QStringLiteral("it's sheet %1").arg(t), &other}});
            ++written;
        });
    for (std::thread &th : threads)
        th.join();
    QCOMPARE(written.load(), 4);
    for (int t = 0; t < 4; ++t) {
        COMPARE_FRAMES(read_xlsx(path(QStringLiteral("thread-%1.xlsx").arg(t))), df);
        COMPARE_FRAMES(read_xlsx(path(QStringLiteral("thread-%1.xlsx").arg(t)), QStringLiteral("it's sheet %1").arg(t)), df);
    }
}

void TestXlsxIO::workbook_from_libxlsxwriter() {
    // Written with libxlsxwriter's own calls (shared strings, built-in and custom date
    // formats, booleans, a formula with its cached value, two sheets).
    const xlsx::XlsxWriterApi &lxw = xlsx::xlsxwriter();
    const QString file = path(QStringLiteral("lxw.xlsx"));
    const QByteArray local = QFile::encodeName(file);
    lxw_workbook *wb = lxw.workbook_new(local.constData());
    lxw_worksheet *first = lxw.workbook_add_worksheet(wb, "First");
    lxw_worksheet *second = lxw.workbook_add_worksheet(wb, "Zweite Seite");
    lxw_format *builtin_date = lxw.workbook_add_format(wb);
    lxw.format_set_num_format_index(builtin_date, 14);
    lxw_format *builtin_datetime = lxw.workbook_add_format(wb);
    lxw.format_set_num_format_index(builtin_datetime, 22);
    lxw_format *custom_date = lxw.workbook_add_format(wb);
    lxw.format_set_num_format(custom_date, "dd/mm/yyyy hh:mm");
    lxw_format *money = lxw.workbook_add_format(wb);
    lxw.format_set_num_format(money, "#,##0.00 \"days\"");
    const char *headers[] = {"text", "date", "stamp", "custom", "flag", "money", "formula", "sparse"};
    for (int c = 0; c < 8; ++c)
        lxw.worksheet_write_string(first, 0, lxw_col_t(c), headers[c], nullptr);
    const char *texts[] = {"alpha", "Grüße", "alpha"};
    for (int r = 1; r <= 3; ++r) {
        lxw.worksheet_write_string(first, lxw_row_t(r), 0, texts[r - 1], nullptr);
        lxw_datetime d = {2023, 12, 20 + r, 0, 0, 0};
        lxw.worksheet_write_datetime(first, lxw_row_t(r), 1, &d, builtin_date);
        lxw_datetime dt = {2024, 1, r, 6, 30, 15.5};
        lxw.worksheet_write_datetime(first, lxw_row_t(r), 2, &dt, builtin_datetime);
        lxw_datetime cd = {1999, 12, 31, 23, 59, 0};
        lxw.worksheet_write_datetime(first, lxw_row_t(r), 3, &cd, custom_date);
        lxw.worksheet_write_boolean(first, lxw_row_t(r), 4, r != 2, nullptr);
        lxw.worksheet_write_number(first, lxw_row_t(r), 5, r * 1.25, money);
        lxw.worksheet_write_formula_num(first, lxw_row_t(r), 6, "=1+1", nullptr, 2);
    }
    lxw.worksheet_write_number(first, 2, 7, 5, nullptr); // the other rows of "sparse" stay empty
    lxw.worksheet_write_string(second, 0, 0, "only", nullptr);
    lxw.worksheet_write_number(second, 1, 0, 1, nullptr);
    QCOMPARE(int(lxw.workbook_close(wb)), int(LXW_NO_ERROR));

    const DataFrame df = read_xlsx(file);
    QCOMPARE(df.columns(), QStringList({"text", "date", "stamp", "custom", "flag", "money", "formula", "sparse"}));
    QCOMPARE(df.dtypes(), QStringList({"object", "datetime64[ns]", "datetime64[ns]", "datetime64[ns]", "bool", "float64",
                                       "int64", "float64"}));
    QCOMPARE(df.num_rows(), 3);
    QCOMPARE(df.cell_text(1, 0), QStringLiteral("Grüße"));
    QCOMPARE(df.cell(0, 1).as_int(), ns_of(2023, 12, 21));
    QCOMPARE(df.cell(2, 2).as_int(), ns_of(2024, 1, 3, 6, 30, 15, 500));
    QCOMPARE(df.cell(0, 3).as_int(), ns_of(1999, 12, 31, 23, 59));
    QCOMPARE(df.cell_text(1, 4), QStringLiteral("False"));
    QCOMPARE(df.cell(2, 5).as_double(), 3.75);
    QCOMPARE(df.cell(0, 6).as_int(), 2);
    QVERIFY(df.column(7).is_na(0));
    QCOMPARE(df.cell(1, 7).as_double(), 5.0);
    QVERIFY(df.column(7).is_na(2));

    const DataFrame named = read_xlsx(file, QStringLiteral("Zweite Seite"));
    QCOMPARE(named.columns(), QStringList{QStringLiteral("only")});
    QCOMPARE(named.cell(0, 0).as_int(), 1);
    try {
        read_xlsx(file, QStringLiteral("Missing"));
        QFAIL("a missing sheet was read");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(QLatin1String("\"Missing\"")) && e.message().contains(QLatin1String("First, Zweite Seite")),
                 qPrintable(e.message()));
    }
}

void TestXlsxIO::hand_written_sheet_xml() {
    // Inline strings, rich text with a phonetic run, cells without references, escapes, the
    // 1904 date system, t="d" cells, error cells, repeated and empty labels, data that starts
    // in C3, numbers stored as text, a labelled column without values and a row given twice
    // (its cells are merged, later ones winning).
    const QString sst = QStringLiteral(
        "<si><t>name</t></si>"
        "<si><r><t>Ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh><t>IGNORED</t></rPh></si>"
        "<si><t>line_x000D_break</t></si>"
        "<si><t xml:space=\"preserve\"> padded </t></si>");
    const QString styles = QStringLiteral(
        "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/></numFmts>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
        "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"2\"/></cellXfs>");
    const QString sheet = QStringLiteral(
        "<row r=\"3\"><c r=\"C3\" t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>when</t></is></c><c r=\"E3\" t=\"s\"><v>0</v></c>"
        "<c r=\"G3\" t=\"str\"><v>ids</v></c><c r=\"H3\"><v>2020</v></c></row>"
        "<row r=\"4\"><c r=\"C4\" t=\"s\"><v>1</v></c><c r=\"D4\" s=\"1\"><v>0</v></c><c r=\"E4\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"F4\"><v>1.5</v></c><c r=\"G4\" t=\"inlineStr\"><is><t>12345678901234567890</t></is></c><c r=\"H4\" s=\"2\"><v>3</v></c></row>"
        "<row r=\"5\"><c r=\"C5\" t=\"s\"><v>2</v></c><c r=\"D5\" t=\"d\"><v>2024-05-06T07:08:09Z</v></c><c r=\"E5\" t=\"s\"><v>3</v></c>"
        "<c r=\"G5\" t=\"inlineStr\"><is><t>9223372036854775807</t></is></c></row>"
        "<row r=\"7\"><c r=\"C7\" t=\"inlineStr\"><is><t>NA</t></is></c><c r=\"H7\"><v>-4</v></c></row>"
        "<row r=\"3\"><c r=\"I3\" t=\"inlineStr\"><is><t>empty</t></is></c></row>");
    const DataFrame df = read_bytes(make_workbook(m_dir.path(), sheet, sst, styles, QStringLiteral("<workbookPr date1904=\"1\"/>")));
    QCOMPARE(df.columns(), QStringList({"name", "when", "name.1", "Unnamed: 3", "ids", "2020", "empty"}));
    QCOMPARE(df.dtypes(), QStringList({"object", "datetime64[ns]", "object", "float64", "object", "float64", "float64"}));
    QCOMPARE(df.num_rows(), 4); // rows 4 to 7; row 6 is empty
    QCOMPARE(df.cell_text(0, 0), QStringLiteral("Rich"));
    QCOMPARE(df.cell_text(1, 0), QStringLiteral("line\rbreak"));
    QVERIFY(df.column(0).is_na(2));
    QVERIFY(df.column(0).is_na(3)); // "NA" is a missing-value marker
    QCOMPARE(df.cell(0, 1).as_int(), ns_of(1904, 1, 1));
    QCOMPARE(df.cell(1, 1).as_int(), ns_of(2024, 5, 6, 7, 8, 9));
    QVERIFY(df.column(2).is_na(0)); // #N/A
    QCOMPARE(df.cell_text(1, 2), QStringLiteral(" padded "));
    QCOMPARE(df.cell(0, 3).as_double(), 1.5);
    // Stored as text: text, whatever its size.
    QCOMPARE(df.cell_text(0, 4), QStringLiteral("12345678901234567890"));
    QCOMPARE(df.cell_text(1, 4), QStringLiteral("9223372036854775807"));
    QCOMPARE(df.cell(3, 5).as_double(), -4.0);
}

// A preview holds the first 64 KB of each text, to a character's end, shared, inline or a
// formula's, and says which columns it cut; a load keeps them whole. A text of 64 KB is
// whole in both, and says nothing.
void TestXlsxIO::a_preview_holds_the_start_of_a_long_text() {
    const qsizetype cut = qsizetype(FileReadStats::PREVIEW_VALUE_BYTES);
    const QString at_bound(cut, QLatin1Char('b')), shared(cut + 1, QLatin1Char('x')), accented(cut / 2 + 1, QChar(0xE9));
    const QString formula = QString(cut - 1, QLatin1Char('f')) + QStringLiteral("\u65e5") + QStringLiteral("tail");
    const QString sst = QStringLiteral("<si><t>shared</t></si><si><t>%1</t></si><si><r><t>%2</t></r><r><t>y</t></r></si>")
                            .arg(at_bound, shared.left(cut - 3));
    const QString sheet = QStringLiteral(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><t>formula</t></is></c><c r=\"D1\" t=\"inlineStr\"><is><t>whole</t></is></c>"
        "<c r=\"E1\" t=\"inlineStr\"><is><t>n</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\" t=\"inlineStr\"><is><t>short</t></is></c>"
        "<c r=\"C2\" t=\"str\"><f>A1</f><v>f</v></c><c r=\"D2\" t=\"s\"><v>1</v></c><c r=\"E2\"><v>1</v></c></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>0</v></c><c r=\"B3\" t=\"inlineStr\"><is><t>%1</t></is></c>"
        "<c r=\"C3\" t=\"str\"><f>A1</f><v>%2</v></c><c r=\"D3\" t=\"s\"><v>1</v></c><c r=\"E3\"><v>2</v></c></row>")
                              .arg(accented, formula);
    const QString file = path(QStringLiteral("long_texts.xlsx"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(make_workbook(m_dir.path(), sheet, sst));
    }
    const FileReadStats st = LocalFile::get_file_read_stats(file, 10);
    QVERIFY(st.preview_df && st.preview_df->num_rows() == 2);
    const DataFrame &shown = *st.preview_df;
    QCOMPARE(shown.columns(), QStringList({"shared", "inline", "formula", "whole", "n"}));
    QCOMPARE(shown.cell_text(0, 0), shared.left(cut - 3) + QStringLiteral("y")); // its runs joined, within the bound
    QCOMPARE(shown.cell_text(1, 1), accented.left(cut / 2));                     // é is two bytes
    QCOMPARE(shown.cell_text(1, 2), QString(cut - 1, QLatin1Char('f')));         // 日 would cross the bound
    QCOMPARE(shown.cell_text(1, 3), at_bound);
    QCOMPARE(shown.cell_text(1, 4), QStringLiteral("2"));
    QCOMPARE(st.warnings, QStringList{QStringLiteral("'long_texts.xlsx': the preview shows the first 64 KB of the values longer "
                                                     "than that in column 'inline', 'formula' (the first in row 3 of the sheet); "
                                                     "a load keeps them whole.")});
    const DataFrame loaded = read_xlsx(file);
    QCOMPARE(loaded.cell_text(1, 1), accented);
    QCOMPARE(loaded.cell_text(1, 2), formula);
    QCOMPARE(loaded.cell_text(1, 3), at_bound);
    // A shared string past the bound, and its column told.
    const QString long_sst = QStringLiteral("<si><t>shared</t></si><si><t>%1</t></si>").arg(shared);
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(make_workbook(m_dir.path(), QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                                                           "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row>"),
                              long_sst));
    }
    const FileReadStats one = LocalFile::get_file_read_stats(file, 10);
    QVERIFY(one.preview_df && one.preview_df->num_rows() == 1);
    QCOMPARE(one.preview_df->cell_text(0, 0), shared.left(cut));
    QCOMPARE(one.warnings, QStringList{QStringLiteral("'long_texts.xlsx': the preview shows the first 64 KB of the values longer "
                                                      "than that in column 'shared' (the first in row 2 of the sheet); a load "
                                                      "keeps them whole.")});
    QCOMPARE(read_xlsx(file).cell_text(0, 0), shared);
}

// A cell stored as text is text however it looks, shared, inline or a formula's result; a
// column of text cells is a text column. Cells without a type are typed from their values.
void TestXlsxIO::text_cells_stay_text() {
    const std::vector<std::string> looks = {"007", "1.50", "-0", "1e5", "+3", "TRUE", "2024-01-02", "18446744073709551616"};
    std::vector<std::string> digits;
    std::vector<std::int64_t> ids;
    std::vector<double> halves;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        digits.push_back(std::to_string(i));
        ids.push_back(std::int64_t(i));
        halves.push_back(double(i) + 0.5);
    }
    const DataFrame df = DataFrame::from_columns({"looks", "digits", "id", "half"},
                                                 {Column::from_strings(looks), Column::from_strings(digits),
                                                  Column::from_int64(ids), Column::from_double(halves)});
    write_xlsx(df, path(QStringLiteral("texts.xlsx")));
    const DataFrame back = read_xlsx(path(QStringLiteral("texts.xlsx")));
    QCOMPARE(back.dtypes(), QStringList({"object", "object", "int64", "float64"}));
    for (std::size_t r = 0; r < looks.size(); ++r) {
        QCOMPARE(back.cell_text(std::int64_t(r), 0), QString::fromStdString(looks[r]));
        QCOMPARE(back.cell_text(std::int64_t(r), 1), QString::fromStdString(digits[r]));
    }

    // The same looks as shared, inline and formula texts, beside cells without a type.
    QString sst, sheet = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>shared</t></is></c>"
                                        "<c r=\"B1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
                                        "<c r=\"C1\" t=\"inlineStr\"><is><t>formula</t></is></c>"
                                        "<c r=\"D1\" t=\"inlineStr\"><is><t>untyped</t></is></c></row>");
    for (int r = 0; r < 6; ++r) {
        const QString t = QString::fromStdString(looks[std::size_t(r)]);
        sst += QStringLiteral("<si><t>%1</t></si>").arg(t);
        sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" t=\"s\"><v>%2</v></c><c r=\"B%1\" t=\"inlineStr\"><is><t>%3</t></is></c>"
                                "<c r=\"C%1\" t=\"str\"><f>\"x\"</f><v>%3</v></c><c r=\"D%1\"><v>%4</v></c></row>")
                     .arg(r + 2).arg(r).arg(t).arg(r == 5 ? QStringLiteral("1e5") : t);
    }
    const DataFrame hand = read_bytes(make_workbook(m_dir.path(), sheet, sst));
    QCOMPARE(hand.dtypes(), QStringList({"object", "object", "object", "float64"}));
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c)
            QCOMPARE(hand.cell_text(r, c), QString::fromStdString(looks[std::size_t(r)]));
    QCOMPARE(hand.cell(0, 3).as_double(), 7.0);
    QCOMPARE(hand.cell(5, 3).as_double(), 1e5);
}

void TestXlsxIO::texts_xml_cannot_hold_data() {
    QTest::addColumn<int>("rows"); // past 200,000 cells the writer streams inline texts
    QTest::newRow("shared strings") << 1;
    QTest::newRow("inline strings") << 200001;
}

// Texts a reader would decode (a literal _xHHHH_) and characters XML cannot carry come back
// as written, in the labels as in the cells.
void TestXlsxIO::texts_xml_cannot_hold() {
    QFETCH(int, rows);
    const std::vector<std::string> texts = {"_x0041_", "a_x005F_b", "_x00e9_ _X0041_ _x12_", "\xEF\xBF\xBE", "x\xEF\xBF\xBFy",
                                            "ctl\x01\x1f", "cr\rlf\n", std::string("nul\0in", 6), "\xEF\xBF\xBD ok _x_"};
    DataFrame df;
    df.set_column(QStringLiteral("n"), Column::from_int64(std::vector<std::int64_t>(static_cast<std::size_t>(rows), 1)));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::string> col(static_cast<std::size_t>(rows));
        col[0] = texts[i];
        std::vector<std::uint8_t> valid(static_cast<std::size_t>(rows), 0);
        valid[0] = 1;
        df.set_column(QString::fromStdString(texts[i]) + QString::number(i), Column::from_strings(col, valid));
    }
    const QString file = path(QStringLiteral("escapes.xlsx"));
    write_xlsx(df, file);
    const DataFrame back = read_xlsx(file);
    QCOMPARE(back.columns(), df.columns());
    QCOMPARE(back.num_rows(), qint64(rows));
    for (int c = 0; c < df.num_cols(); ++c)
        QCOMPARE(back.cell_text(0, c), df.cell_text(0, c));
}

// openpyxl saves formulas with an empty <v/>: such a cell is a gap, whatever its type; a
// formula with its result reads as the result.
void TestXlsxIO::formulas_without_cached_values() {
    const QString sheet = QStringLiteral(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>n</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>sum</t></is></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><t>text</t></is></c><c r=\"D1\" t=\"inlineStr\"><is><t>flag</t></is></c>"
        "<c r=\"E1\" t=\"inlineStr\"><is><t>shared</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><f>A2+1</f><v></v></c><c r=\"C2\" t=\"str\"><f>\"a\"&amp;A2</f><v/></c>"
        "<c r=\"D2\" t=\"b\"><f>A2&gt;0</f><v></v></c><c r=\"E2\" t=\"s\"><f>A2</f><v> </v></c></row>"
        "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><f>A3+1</f><v>3</v></c><c r=\"C3\" t=\"str\"><f>\"a\"&amp;A3</f><v>a2</v></c>"
        "<c r=\"D3\" t=\"b\"><f>A3&gt;0</f><v>1</v></c><c r=\"E3\" t=\"s\"><v>0</v></c></row>");
    const DataFrame df = read_bytes(make_workbook(m_dir.path(), sheet, QStringLiteral("<si><t>x</t></si>")));
    QCOMPARE(df.columns(), QStringList({"n", "sum", "text", "flag", "shared"}));
    QCOMPARE(df.num_rows(), qint64(2));
    for (int c = 1; c < 5; ++c)
        QVERIFY2(df.column(c).is_na(0), qPrintable(df.col_name(c)));
    QCOMPARE(df.cell(1, 1).as_double(), 3.0);
    QCOMPARE(df.cell_text(1, 2), QStringLiteral("a2"));
    QCOMPARE(df.cell_text(1, 3), QStringLiteral("True"));
    QCOMPARE(df.cell_text(1, 4), QStringLiteral("x"));
}

void TestXlsxIO::large_sheet_out_of_order() {
    // 120,000 rows, enough for every column's cells and texts to outgrow the heap and move
    // into mappings: numbers, inline texts with gaps and one cell given twice, shared strings
    // mixed with a number, and a column with a gap of most rows; the sheet's last rows come
    // first, then its header and the rows before them.
    constexpr int N = 120000;
    const QString sst = QStringLiteral("<si><t>id</t></si><si><t>even</t></si><si><t>odd</t></si><si><t>label</t></si>");
    QString sheet;
    sheet.reserve(N * 160);
    auto row_xml = [&](int r, bool with_d) {
        const QString n = QString::number(r);
        sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c>").arg(n);
        if (r % 7 != 0)
            sheet += QStringLiteral("<c r=\"B%1\" t=\"inlineStr\"><is><t>t%1</t></is></c>").arg(n);
        if (r == N)
            sheet += QStringLiteral("<c r=\"C%1\"><v>42</v></c>").arg(n);
        else
            sheet += QStringLiteral("<c r=\"C%1\" t=\"s\"><v>%2</v></c>").arg(n).arg(1 + r % 2);
        if (with_d)
            sheet += QStringLiteral("<c r=\"D%1\"><v>%1.5</v></c>").arg(n);
        sheet += QStringLiteral("</row>");
    };
    for (int r = 90000; r <= N; ++r)
        row_xml(r, true);
    sheet += QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>text</t></is></c>"
                            "<c r=\"C1\" t=\"s\"><v>3</v></c><c r=\"D1\" t=\"str\"><v>late</v></c></row>");
    for (int r = 2; r < 90000; ++r)
        row_xml(r, r % 1000 == 0);
    // The same cell again: the last value wins.
    sheet += QStringLiteral("<row r=\"50000\"><c r=\"B50000\" t=\"inlineStr\"><is><t>again</t></is></c></row>");
    const DataFrame df = read_bytes(make_workbook(m_dir.path(), sheet, sst));
    QCOMPARE(df.columns(), QStringList({"id", "text", "label", "late"}));
    QCOMPARE(df.dtypes(), QStringList({"int64", "object", "object", "float64"}));
    QCOMPARE(df.num_rows(), N - 1);
    for (int r = 2; r <= N; ++r) {
        const std::int64_t i = r - 2;
        QCOMPARE(df.cell(i, 0).as_int(), std::int64_t(r));
        if (r == 50000)
            QCOMPARE(df.cell_text(i, 1), QStringLiteral("again"));
        else if (r % 7 == 0)
            QVERIFY(df.column(1).is_na(i));
        else
            QCOMPARE(df.cell_text(i, 1), QStringLiteral("t%1").arg(r));
        QCOMPARE(df.cell_text(i, 2), r == N ? QStringLiteral("42") : r % 2 ? QStringLiteral("odd") : QStringLiteral("even"));
        if (r >= 90000 || r % 1000 == 0)
            QCOMPARE(df.cell(i, 3).as_double(), r + 0.5);
        else
            QVERIFY(df.column(3).is_na(i));
    }
}

void TestXlsxIO::date_formats_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("kind");
    const int N = int(xlsx::DateKind::NONE), D = int(xlsx::DateKind::DATE), T = int(xlsx::DateKind::TIME);
    QTest::newRow("general") << 0 << QString() << N;
    QTest::newRow("built-in 14") << 14 << QString() << D;
    QTest::newRow("built-in 22") << 22 << QString() << D;
    QTest::newRow("built-in 20 h:mm") << 20 << QString() << T;
    QTest::newRow("built-in 4 #,##0.00") << 4 << QString() << N;
    QTest::newRow("General text") << 164 << QStringLiteral("General") << N;
    QTest::newRow("iso date") << 164 << QStringLiteral("yyyy-mm-dd") << D;
    QTest::newRow("date with text section") << 164 << QStringLiteral("dd/mm/yyyy;@") << D;
    QTest::newRow("locale and colour") << 164 << QStringLiteral("[$-409][Red]mmmm d, yyyy") << D;
    QTest::newRow("month only") << 164 << QStringLiteral("mmm") << D;
    QTest::newRow("minutes and seconds") << 164 << QStringLiteral("mm:ss") << T;
    QTest::newRow("elapsed hours") << 164 << QStringLiteral("[h]:mm") << T;
    QTest::newRow("am/pm") << 164 << QStringLiteral("h:mm AM/PM") << T;
    QTest::newRow("quoted letters") << 164 << QStringLiteral("0.00 \"days\"") << N;
    QTest::newRow("escaped letter") << 164 << QStringLiteral("0\\d") << N;
    QTest::newRow("scientific") << 164 << QStringLiteral("0.00E+00") << N;
    QTest::newRow("colour with number") << 164 << QStringLiteral("[Red]#,##0;[Blue]-#,##0") << N;
}

void TestXlsxIO::date_formats() {
    QFETCH(int, id);
    QFETCH(QString, code);
    QFETCH(int, kind);
    QCOMPARE(int(xlsx::date_kind_of_format(id, code)), kind);
}

void TestXlsxIO::serial_numbers_data() {
    QTest::addColumn<double>("serial");
    QTest::addColumn<bool>("date1904");
    QTest::addColumn<qint64>("ns");
    QTest::newRow("1900-01-01") << 1.0 << false << qint64(ns_of(1900, 1, 1));
    QTest::newRow("1900-02-28") << 59.0 << false << qint64(ns_of(1900, 2, 28));
    QTest::newRow("1900-03-01 after the phantom leap day") << 61.0 << false << qint64(ns_of(1900, 3, 1));
    QTest::newRow("2024-02-29 noon") << 45351.5 << false << qint64(ns_of(2024, 2, 29, 12));
    QTest::newRow("1904 system") << 0.0 << true << qint64(ns_of(1904, 1, 1));
    QTest::newRow("milliseconds survive") << 45000.0 + 0.123 / 86400 << false << qint64(ns_of(2023, 3, 15, 0, 0, 0, 123));
}

void TestXlsxIO::serial_numbers() {
    QFETCH(double, serial);
    QFETCH(bool, date1904);
    QFETCH(qint64, ns);
    QCOMPARE(xlsx::serial_to_ns(serial, date1904).value_or(-1), ns);
    if (date1904)
        return;
    // Before 1900-03-01 readers count serials their own ways: the writer gives a date cell.
    const std::optional<double> back = xlsx::ns_to_serial(ns);
    QCOMPARE(back.has_value(), ns >= ns_of(1900, 3, 1));
    if (back)
        QCOMPARE(xlsx::serial_to_ns(*back, false).value_or(-1), ns);
}

// A writer's serial of a whole second can be a last bit or two off it, where a bit is over
// half a microsecond: it reads as the second, as the workbook's own reader shows it, in a
// date-time cell and a time cell alike. A millisecond or a few microseconds stay.
void TestXlsxIO::whole_seconds_read_whole() {
    const QString styles = QStringLiteral("<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/><xf numFmtId=\"21\"/></cellXfs>");
    const char *rows[][2] = {{"45293.12784722223", "45293.12784722223"},
                             {"45293.127847233794", "0.12784723379629628"},
                             {"45293.127847222255", "0.12784722222222224"},
                             {"45293.50001", "0.50001"}};
    QString sheet = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>when</t></is></c>"
                                   "<c r=\"B1\" t=\"inlineStr\"><is><t>took</t></is></c></row>");
    for (int r = 0; r < 4; ++r)
        sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" s=\"1\"><v>%2</v></c><c r=\"B%1\" s=\"2\"><v>%3</v></c></row>")
                     .arg(r + 2)
                     .arg(QLatin1String(rows[r][0]), QLatin1String(rows[r][1]));
    const DataFrame df = read_bytes(make_workbook(m_dir.path(), sheet, {}, styles));
    QCOMPARE(df.dtypes(), QStringList({"datetime64[ns]", "timedelta64[ns]"}));
    const std::int64_t at = ns_of(2024, 1, 2, 3, 4, 6), since = (3 * 3600 + 4 * 60 + 6) * NS;
    QCOMPARE(df.cell_text(0, 0), QStringLiteral("2024-01-02 03:04:06"));
    QCOMPARE(df.cell(0, 1).as_int(), 45293 * DAY + since);
    QCOMPARE(df.cell(1, 0).as_int(), at + 1000000);
    QCOMPARE(df.cell(1, 1).as_int(), since + 1000000);
    QCOMPARE(df.cell(2, 0).as_int(), at + 3000);
    QCOMPARE(df.cell(2, 1).as_int(), since);
    // A short text is an exact decimal: its microseconds stay.
    QCOMPARE(df.cell(3, 0).as_int(), ns_of(2024, 1, 2, 12) + 864000 * 1000);
    QCOMPARE(df.cell(3, 1).as_int(), 12 * 3600 * NS + 864000 * 1000);
}

// A writer of 16 digits leaves the serial up to a microsecond off the time it meant: a whole
// millisecond is that millisecond (as the workbook's own reader shows it), and a microsecond
// before midnight stays on its day.
void TestXlsxIO::cut_serials_read_as_written() {
    const QString styles = QStringLiteral("<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/><xf numFmtId=\"21\"/></cellXfs>");
    // A date and time, and its time of day in a time cell, each in 16 digits.
    const struct {
        const char *serial, *time;
        std::int64_t day, us;
    } rows[] = {{"43454.20089121527", "0.2008912152777778", 43454, 17357001000LL},
                {"45292.00000001158", "1.157407407407407e-08", 45292, 1000},
                {"45292.98915510417", "0.9891551041666666", 45292, 85463001000LL},
                {"45292.99999999999", "0.9999999999884259", 45292, 86399999999LL},
                {"45293.12784722223", "0.1278472222222222", 45293, 11046000000LL},
                {"45292.50001", "0.50001", 45292, 43200864000LL}};
    QString sheet = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>when</t></is></c>"
                                   "<c r=\"B1\" t=\"inlineStr\"><is><t>took</t></is></c></row>");
    int r = 2;
    for (const auto &row : rows)
        sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" s=\"1\"><v>%2</v></c><c r=\"B%1\" s=\"2\"><v>%3</v></c></row>")
                     .arg(r++)
                     .arg(QLatin1String(row.serial), QLatin1String(row.time));
    const DataFrame df = read_bytes(make_workbook(m_dir.path(), sheet, {}, styles));
    QCOMPARE(df.dtypes(), QStringList({"datetime64[ns]", "timedelta64[ns]"}));
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        QCOMPARE(df.cell(std::int64_t(k), 0).as_int(), (rows[k].day - 25569) * DAY + rows[k].us * 1000);
        QCOMPARE(df.cell(std::int64_t(k), 1).as_int(), rows[k].us * 1000);
    }
}

// Days before 1899-12-30 are serials below 0, as openpyxl writes and reads them, and the days
// of Excel's phantom leap year around them; read from openpyxl's workbook as it reads them, and
// ours written back as openpyxl reads them.
void TestXlsxIO::days_before_the_serial_epoch() {
    const QString theirs = path(QStringLiteral("early_openpyxl.xlsx")), ours = path(QStringLiteral("early_ours.xlsx"));
    const std::int64_t when[] = {ns_of(1850, 6, 1),          ns_of(1850, 6, 1, 13, 30, 0, 250), ns_of(1899, 12, 29, 6),
                                 ns_of(1899, 12, 31, 18),    ns_of(1900, 1, 1),                ns_of(1900, 2, 28, 23, 59, 59),
                                 ns_of(1900, 3, 1),          ns_of(1677, 9, 22),               ns_of(2024, 5, 6, 7, 8, 9, 10)};
    QStringList us;
    for (const std::int64_t ns : when)
        us << QString::number(ns / 1000);
    const auto openpyxl = [&](const QString &code, const QStringList &args) {
        QProcess py;
        py.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-c"),
                             QStringLiteral("import datetime, sys\n"
                                            "try:\n"
                                            "    import openpyxl\n"
                                            "except ImportError:\n"
                                            "    sys.exit(77)\n"
                                            "epoch = datetime.datetime(1970, 1, 1)\n") +
                                 code} +
                     args);
        if (!py.waitForStarted(velmora_test::wait_ms()))
            return QStringLiteral("77");
        py.waitForFinished(velmora_test::wait_ms());
        if (py.exitCode() == 77)
            return QStringLiteral("77");
        return QString::fromUtf8(py.readAllStandardOutput() + py.readAllStandardError()).trimmed();
    };
    const QString wrote = openpyxl(QStringLiteral("wb = openpyxl.Workbook()\n"
                                                  "ws = wb.active\n"
                                                  "ws.append(['when'])\n"
                                                  "for us in sys.argv[2:]:\n"
                                                  "    ws.append([epoch + datetime.timedelta(microseconds=int(us))])\n"
                                                  "    ws.cell(ws.max_row, 1).number_format = 'yyyy-mm-dd hh:mm:ss'\n"
                                                  "wb.save(sys.argv[1])\n"
                                                  "print('ok')\n"),
                                   QStringList{theirs} + us);
    if (wrote == QStringLiteral("77"))
        VELMORA_PEER_MISSING("openpyxl is not installed");
    QCOMPARE(wrote, QStringLiteral("ok"));
    const DataFrame read = read_xlsx(theirs);
    QCOMPARE(read.dtypes(), QStringList({"datetime64[ns]"}));
    for (std::size_t k = 0; k < std::size(when); ++k)
        QVERIFY2(read.cell(std::int64_t(k), 0).as_int() == when[k], qPrintable(QStringLiteral("row %1: %2").arg(k).arg(read.cell_text(std::int64_t(k), 0))));

    write_xlsx(DataFrame::from_columns({QStringLiteral("when")}, {Column::from_datetime(std::vector<std::int64_t>(std::begin(when), std::end(when)))}), ours);
    COMPARE_FRAMES(read_xlsx(ours), read);
    const QString back = openpyxl(QStringLiteral("ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                                 "for (v,) in ws.iter_rows(min_row=2, values_only=True):\n"
                                                 "    print(v if isinstance(v, datetime.time) else (v - epoch) // datetime.timedelta(microseconds=1))\n"),
                                  {ours});
    // 1899-12-31 too, which openpyxl would read as a time of day from a serial: a date cell.
    QCOMPARE(back.split(QLatin1Char('\n')), us);
}

// The generated code's writer chooses a serial's digits as the application's does: each text
// reads back as the microsecond written, the hard ones (a microsecond off a millisecond, a
// 15-digit shortest text) too.
void TestXlsxIO::generated_writer_serials_read_back() {
    std::vector<std::int64_t> when{ns_of(1942, 1, 21, 6, 45, 57, 657) + 1000, ns_of(2041, 6, 14, 9, 39, 26, 832) + 1000,
                                   ns_of(2024, 2, 29, 13, 45, 10, 1) + 1000,  ns_of(2024, 1, 1, 23, 59, 59, 999) + 999000,
                                   ns_of(1850, 6, 1, 12),                     ns_of(2024, 1, 1, 12)};
    std::mt19937_64 rng(7);
    for (int k = 0; k < 300; ++k)
        when.push_back((ns_of(1990, 1, 1) / 1000 + std::int64_t(rng() % 2000000000000000ULL)) * 1000);
    QStringList args;
    for (const std::int64_t ns : when)
        args << QString::number(ns);
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             QStringList{QStringLiteral("-c"), QStringLiteral("import sys\nns = {}\nexec(open(sys.argv[1]).read(), ns)\n"
                                                              "for t in sys.argv[2:]:\n"
                                                              "    print(ns['_vm_serial_text'](ns['_vm_excel_serial'](int(t)), int(t)))\n"),
                         QStringLiteral(VELMORA_TEST_SOURCE_DIR "/../../worker/codegen/read_write.py")} +
                 args);
    if (!py.waitForStarted(velmora_test::wait_ms()))
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    if (py.exitCode() != 0 && py.readAllStandardError().contains("No module named"))
        VELMORA_PEER_MISSING("pandas or numpy is not installed");
    QCOMPARE(py.exitCode(), 0);
    const QStringList texts = QString::fromLatin1(py.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(texts.size(), qsizetype(when.size()));
    const QString styles = QStringLiteral("<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/></cellXfs>");
    QString sheet = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>when</t></is></c></row>");
    for (qsizetype r = 0; r < texts.size(); ++r)
        sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" s=\"1\"><v>%2</v></c></row>").arg(r + 2).arg(texts[r]);
    const DataFrame df = read_bytes(make_workbook(m_dir.path(), sheet, {}, styles));
    for (std::size_t r = 0; r < when.size(); ++r)
        QVERIFY2(df.cell(std::int64_t(r), 0).as_int() == when[r],
                 qPrintable(QStringLiteral("%1 read as %2").arg(texts[qsizetype(r)], df.cell_text(std::int64_t(r), 0))));
}

void TestXlsxIO::dates_across_the_serial_epoch_data() {
    QTest::addColumn<bool>("date1904");
    QTest::addColumn<bool>("generated");
    QTest::newRow("1900 workbook, our writer") << false << false;
    QTest::newRow("1900 workbook, the generated writer") << false << true;
    QTest::newRow("1904 workbook, our writer") << true << false;
    QTest::newRow("1904 workbook, the generated writer") << true << true;
}

// Each day of 1899-12-29..1900-03-01 at midnight and noon, read from a workbook of each date
// system (serials counted by hand: Excel's phantom 29 February 1900, openpyxl's serials below 0,
// ISO date cells where a 1900 workbook has no serial), written again by our writer and by the
// generated code's, reads back as it was by us and by openpyxl, and LibreOffice shows it as it was.
void TestXlsxIO::dates_across_the_serial_epoch() {
    QFETCH(bool, date1904);
    QFETCH(bool, generated);
    std::vector<std::int64_t> when;
    QString sheet = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>when</t></is></c></row>");
    const QDate first(1899, 12, 29), last(1900, 3, 1), epoch1904(1904, 1, 1);
    for (QDate d = first; d <= last; d = d.addDays(1)) {
        for (const int hour : {0, 12}) {
            const int r = int(when.size()) + 2;
            when.push_back(ns_of(d.year(), d.month(), d.day(), hour));
            // Excel's 1900 count: 1900-01-01 is 1, 1900-02-29 (never a day) 60, 1900-03-01 61.
            std::int64_t day = date1904 ? epoch1904.daysTo(d) : QDate(1899, 12, 31).daysTo(d) + (d >= QDate(1900, 3, 1));
            if (!date1904 && d == first)
                day = -1;
            const QString serial = QString::number(double(day) + hour / 24.0, 'g', 17);
            if (!date1904 && (d == QDate(1899, 12, 30) || d == QDate(1899, 12, 31)))
                sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" t=\"d\"><v>%2T%3:00:00</v></c></row>")
                             .arg(r)
                             .arg(d.toString(Qt::ISODate))
                             .arg(hour, 2, 10, QLatin1Char('0'));
            else
                sheet += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" s=\"1\"><v>%2</v></c></row>").arg(r).arg(serial);
        }
    }
    const QString styles = QStringLiteral("<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/></cellXfs>");
    const DataFrame source = read_bytes(make_workbook(m_dir.path(), sheet, {}, styles,
                                                      date1904 ? QStringLiteral("<workbookPr date1904=\"1\"/>") : QString()));
    QCOMPARE(source.dtypes(), QStringList({"datetime64[ns]"}));
    QCOMPARE(source.num_rows(), std::int64_t(when.size()));
    for (std::size_t k = 0; k < when.size(); ++k)
        QVERIFY2(source.cell(std::int64_t(k), 0).as_int() == when[k], qPrintable(QStringLiteral("source row %1 read as %2").arg(k).arg(source.cell_text(std::int64_t(k), 0))));

    const QString file = path(QStringLiteral("epoch_%1_%2.xlsx").arg(int(date1904)).arg(int(generated)));
    QFile::remove(file);
    if (generated) {
        QStringList args;
        for (const std::int64_t ns : when)
            args << QString::number(ns);
        const auto [rc, out] = write_with_generated_code(
            file,
            QStringLiteral("pdf = pd.DataFrame({'when': pd.to_datetime([int(t) for t in sys.argv[3:]])})\n"),
            args);
        if (rc == 77)
            VELMORA_PEER_MISSING("/usr/bin/python3 with pandas and numpy is not available");
        QVERIFY2(rc == 0, qPrintable(out));
    } else {
        write_xlsx(source, file);
    }

    const DataFrame ours = read_xlsx(file);
    QCOMPARE(ours.dtypes(), QStringList({"datetime64[ns]"}));
    const auto [rc, theirs] = run_python(QStringLiteral("import datetime, sys\n"
                                                        "try:\n"
                                                        "    import openpyxl\n"
                                                        "except ImportError:\n"
                                                        "    sys.exit(77)\n"
                                                        "epoch = datetime.datetime(1970, 1, 1)\n"
                                                        "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                                        "for (v,) in ws.iter_rows(min_row=2, values_only=True):\n"
                                                        "    print((v - epoch) // datetime.timedelta(microseconds=1) if isinstance(v, datetime.datetime) else repr(v))\n"),
                                     {file});
    if (rc == 77 || rc == -1)
        VELMORA_PEER_MISSING("openpyxl is not installed");
    QVERIFY2(rc == 0, qPrintable(theirs));
    const QStringList back = theirs.split(QLatin1Char('\n'));
    QCOMPARE(back.size(), qsizetype(when.size()));
    QStringList wrong;
    for (std::size_t k = 0; k < when.size(); ++k) {
        const QString want = QDateTime::fromMSecsSinceEpoch(when[k] / 1000000, Qt::UTC).toString(Qt::ISODate);
        if (ours.cell(std::int64_t(k), 0).as_int() != when[k])
            wrong << QStringLiteral("%1: we read %2").arg(want, ours.cell_text(std::int64_t(k), 0));
        if (back[qsizetype(k)] != QString::number(when[k] / 1000))
            wrong << QStringLiteral("%1: openpyxl read %2").arg(want, back[qsizetype(k)]);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));

    // LibreOffice shows each day and time as written (it counts no 29 February 1900).
    const std::optional<QStringList> calc = calc_shown(file, m_dir.filePath(QStringLiteral("calc")));
    if (!calc)
        VELMORA_PEER_MISSING("LibreOffice Calc (/usr/bin/soffice) is not installed");
    QCOMPARE(calc->size(), qsizetype(when.size()) + 1);
    for (std::size_t k = 0; k < when.size(); ++k) {
        const QString want = QDateTime::fromMSecsSinceEpoch(when[k] / 1000000, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (calc->at(qsizetype(k) + 1) != want)
            wrong << QStringLiteral("%1: LibreOffice shows %2").arg(want, calc->at(qsizetype(k) + 1));
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));

    // The date cells keep what a serial would: the nanosecond, to our reader.
    if (!generated && !date1904) {
        const std::vector<std::int64_t> fine{ns_of(1899, 12, 30, 6, 7, 8) + 123456789, ns_of(1899, 12, 31, 23, 59, 59) + 999999000,
                                             ns_of(1899, 12, 30, 0, 0, 0, 250)};
        const DataFrame df = DataFrame::from_columns({QStringLiteral("when")}, {Column::from_datetime(fine)});
        write_xlsx(df, file);
        COMPARE_FRAMES(read_xlsx(file), df);
    }
}

void TestXlsxIO::calc_shows_fractions_of_a_second_data() {
    QTest::addColumn<bool>("generated");
    QTest::newRow("our writer") << false;
    QTest::newRow("the generated writer") << true;
}

// Date-times and durations with fractions of a second show them in LibreOffice, in formats that
// keep each column's type to us and openpyxl; a column of whole seconds shows none.
void TestXlsxIO::calc_shows_fractions_of_a_second() {
    QFETCH(bool, generated);
    const DataFrame df = DataFrame::from_columns(
        {QStringLiteral("when"), QStringLiteral("took"), QStringLiteral("whole")},
        {Column::from_datetime({ns_of(2024, 2, 29, 13, 45, 10, 250), ns_of(1950, 6, 1, 0, 0, 0, 1), ns_of(1850, 6, 1, 12, 0, 0, 123),
                                ns_of(2024, 1, 1, 23, 59, 59, 999)}),
         Column::from_timedelta({3 * DAY + 1500 * 1000000, -NS, 123456000, 0}),
         Column::from_timedelta({90 * 60 * NS, 1000 * DAY, 0, -NS})});
    const QStringList shown{QStringLiteral("when,took,whole"),
                            QStringLiteral("2024-02-29 13:45:10.250,72:00:01.500,1:30:00"),
                            QStringLiteral("1950-06-01 00:00:00.001,-0:00:01.000,24000:00:00"),
                            QStringLiteral("1850-06-01 12:00:00.123,0:00:00.123,0:00:00"),
                            QStringLiteral("2024-01-01 23:59:59.999,0:00:00.000,-0:00:01")};
    const QString file = path(QStringLiteral("fractions_%1.xlsx").arg(int(generated)));
    QFile::remove(file);
    if (generated) {
        QStringList args;
        for (int c = 0; c < df.num_cols(); ++c) {
            QStringList ns;
            for (std::int64_t r = 0; r < df.num_rows(); ++r)
                ns << QString::number(df.column(c).value<std::int64_t>(r));
            args << ns.join(QLatin1Char(','));
        }
        const auto [rc, out] = write_with_generated_code(
            file,
            QStringLiteral("v = [[int(t) for t in a.split(',')] for a in sys.argv[3:]]\n"
                           "pdf = pd.DataFrame({'when': pd.to_datetime(v[0]), 'took': pd.to_timedelta(v[1]),\n"
                           "                    'whole': pd.to_timedelta(v[2])})\n"),
            args);
        if (rc == 77)
            VELMORA_PEER_MISSING("/usr/bin/python3 with pandas and numpy is not available");
        QVERIFY2(rc == 0, qPrintable(out));
    } else {
        write_xlsx(df, file);
    }
    COMPARE_FRAMES(read_xlsx(file), df);
    const auto [rc, types] = run_python(QStringLiteral("import sys\n"
                                                       "try:\n"
                                                       "    import openpyxl\n"
                                                       "except ImportError:\n"
                                                       "    sys.exit(77)\n"
                                                       "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                                       "print(sorted({' '.join(type(v).__name__ for v in row) for row in ws.iter_rows(min_row=2, values_only=True)}))\n"),
                                        {file});
    if (rc == 77)
        VELMORA_PEER_MISSING("openpyxl is not installed");
    QCOMPARE(types, QStringLiteral("['datetime timedelta timedelta']"));
    const std::optional<QStringList> calc = calc_shown(file, m_dir.filePath(QStringLiteral("calc")));
    if (!calc)
        VELMORA_PEER_MISSING("LibreOffice Calc (/usr/bin/soffice) is not installed");
    QCOMPARE(*calc, shown);
}

void TestXlsxIO::row_limit_is_respected() {
    const QString file = path(QStringLiteral("too_many.xlsx"));
    const DataFrame big = DataFrame::from_columns({QStringLiteral("a")},
                                                  {Column::full(DType::INT64, CoreDef::MAX_EXCEL_ROWS + 1, Scalar::of_int(1))});
    try {
        write_xlsx(big, file);
        QFAIL("a frame beyond the sheet limit was written");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(QString::number(CoreDef::MAX_EXCEL_ROWS)), qPrintable(e.message()));
        QVERIFY2(e.message().contains(file), qPrintable(e.message()));
    }
    QVERIFY(!QFile::exists(file));
}

void TestXlsxIO::shared_strings_counted_against_the_budget() {
    // A workbook from another writer whose three shared strings of 8 KB fill 3,000 cells (23 MB
    // of text once read, in MB of 2^20 bytes as every refusal counts them), and what pandas reads from it.
    const QString file = path(QStringLiteral("cities.xlsx"));
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QStringLiteral("import json, sys\n"
                                                   "try:\n"
                                                   "    import openpyxl, pandas as pd\n"
                                                   "except ImportError:\n"
                                                   "    sys.exit(77)\n"
                                                   "wb = openpyxl.Workbook()\n"
                                                   "ws = wb.active\n"
                                                   "ws.title = 'Sheet1'\n"
                                                   "ws.append(['n', 'city'])\n"
                                                   "for i in range(3000):\n"
                                                   "    ws.append([i, chr(97 + i % 3) * 8191 + str(i % 3)])\n"
                                                   "wb.save(sys.argv[1])\n"
                                                   "df = pd.read_excel(sys.argv[1])\n"
                                                   "json.dump({c: df[c].tolist() for c in df.columns}, sys.stdout)\n"),
              file});
    if (!py.waitForStarted(velmora_test::wait_ms()))
        VELMORA_PEER_MISSING("/usr/bin/python3 is not available");
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    if (py.exitCode() == 77)
        VELMORA_PEER_MISSING("openpyxl or pandas is not installed");
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QJsonObject want = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    QVERIFY(QFileInfo(file).size() < 200 * 1024);

    QString message;
    set_reader_memory_budget(std::int64_t(8) << 20);
    try {
        read_xlsx(file);
    } catch (const MemoryError &e) {
        message = e.message();
    }
    set_reader_memory_budget(std::int64_t(64) << 20);
    const DataFrame df = read_xlsx(file);
    set_reader_memory_budget(0);
    // In all: the column beside the shared strings the read holds as it builds it.
    const QRegularExpressionMatch all = QRegularExpression(QStringLiteral(
        "cities.xlsx\": column city \\(B\\) of sheet \"Sheet1\" would take 23 MB of text, and its 3000 rows about (\\d+) MB in "
        "all, more than the 8 MB")).match(message);
    QVERIFY2(all.hasMatch() && all.captured(1).toInt() >= 2 * 23, qPrintable(message));

    // Within the budget: what pandas reads.
    QCOMPARE(df.columns(), QStringList({QStringLiteral("n"), QStringLiteral("city")}));
    const QJsonArray city = want.value(QStringLiteral("city")).toArray();
    const QJsonArray n = want.value(QStringLiteral("n")).toArray();
    QCOMPARE(df.num_rows(), 3000);
    QCOMPARE(city.size(), 3000);
    for (int r = 0; r < 3000; ++r) {
        QCOMPARE(df.cell(r, 1).text(), city.at(r).toString().toStdString());
        QCOMPARE(df.cell(r, 0).as_int(), n.at(r).toInteger());
    }
}

void TestXlsxIO::failed_write_keeps_the_old_file() {
    const QString file = path(QStringLiteral("keep.xlsx"));
    const DataFrame old = DataFrame::from_columns({QStringLiteral("a")}, {Column::from_int64({1, 2})});
    write_xlsx(old, file);
    // Excel cells hold at most 32767 characters: the export fails with a message naming the
    // cell, and the earlier file stays as it was.
    const DataFrame too_long = DataFrame::from_columns({QStringLiteral("t")}, {Column::from_strings({"ok", std::string(40000, 'x')})});
    try {
        write_xlsx(too_long, file);
        QFAIL("an over-long text was written");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(QLatin1String("column 't', row 2")), qPrintable(e.message()));
    }
    COMPARE_FRAMES(read_xlsx(file), old);
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("*keep*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("keep.xlsx")});
}

void TestXlsxIO::damaged_workbooks_fail_cleanly_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message_part");
    QTest::newRow("not a zip") << QByteArray("a,b\n1,2\n") << QStringLiteral("not an .xlsx workbook");
    {
        const QString file = path(QStringLiteral("nowb.zip"));
        ZipWriter zw(file);
        zw.open();
        zw.add(QStringLiteral("hello.txt"), "hi");
        zw.commit();
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        QTest::newRow("zip without a workbook") << f.readAll() << QStringLiteral("xl/workbook.xml");
    }
    const QByteArray good = make_workbook(m_dir.path(), QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"),
                                          QStringLiteral("<si><t>x</t></si>"));
    QTest::newRow("truncated") << good.left(good.size() - 30) << QStringLiteral("Cannot read Excel file");
    QTest::newRow("shared string out of range")
        << make_workbook(m_dir.path(), QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>"), QStringLiteral("<si><t>x</t></si>"))
        << QStringLiteral("shared string 5");
    QTest::newRow("cell outside a sheet")
        << make_workbook(m_dir.path(), QStringLiteral("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>")) << QStringLiteral("XFE1");
    QTest::newRow("broken XML")
        << make_workbook(m_dir.path(), QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>1</v></row>")) << QStringLiteral("damaged");
    QTest::newRow("text where a number belongs")
        << make_workbook(m_dir.path(), QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>abc</v></c></row>")) << QStringLiteral("a number was expected");
}

void TestXlsxIO::damaged_workbooks_fail_cleanly() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message_part);
    try {
        read_bytes(bytes);
        QFAIL("a damaged workbook was read without an error");
    } catch (const VMRError &e) {
        QVERIFY2(e.message().contains(message_part), qPrintable(e.message()));
        QVERIFY2(e.message().contains(QLatin1String("hand.xlsx")), qPrintable(e.message()));
    }
}

void TestXlsxIO::mutated_workbooks_never_crash() {
    // Stored (uncompressed) members, so that byte changes reach the XML parser.
    const QString file = path(QStringLiteral("seed.xlsx"));
    {
        ZipWriter zw(file);
        zw.open();
        zw.add(QStringLiteral("xl/workbook.xml"),
               "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>", 0);
        zw.add(QStringLiteral("xl/_rels/workbook.xml.rels"),
               "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>", 0);
        zw.add(QStringLiteral("xl/sharedStrings.xml"), "<sst><si><t>a</t></si><si><r><t>b</t></r></si></sst>", 0);
        zw.add(QStringLiteral("xl/styles.xml"), "<styleSheet><cellXfs><xf numFmtId=\"14\"/><xf numFmtId=\"0\"/></cellXfs></styleSheet>", 0);
        zw.add(QStringLiteral("xl/worksheets/sheet1.xml"),
               "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
               "<row r=\"2\"><c r=\"A2\" s=\"0\"><v>45000</v></c><c r=\"B2\" t=\"b\"><v>1</v></c></row>"
               "<row r=\"3\"><c r=\"A3\"><v>2.5</v></c><c r=\"B3\" t=\"inlineStr\"><is><t>z</t></is></c></row></sheetData></worksheet>", 0);
        zw.commit();
    }
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray seed = f.readAll();
    QCOMPARE(read_bytes(seed).num_rows(), 2);
    // QuaZip warns about every bad offset; those warnings are expected here.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QRandomGenerator rng(777);
    for (int round = 0; round < 1500; ++round) {
        QByteArray b = seed;
        for (int k = 0, edits = 1 + int(rng.bounded(3)); k < edits; ++k)
            b[int(rng.bounded(b.size()))] = char(rng.bounded(256));
        try {
            read_bytes(b);
        } catch (const VMRError &) {
        }
    }
    qInstallMessageHandler(previous);
}

QTEST_GUILESS_MAIN(TestXlsxIO)
#include "tst_xlsx_io.moc"
