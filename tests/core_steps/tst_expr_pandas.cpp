// Filters and formulas over unsigned integers, truth values with gaps and texts of numbers,
// against what pandas gives on the same frames (expr_pandas.py): kept rows, result types and values.

#include "core/data/data_frame.h"
#include "core/data/expr/expr_eval.h"
#include "support/test_waits.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <optional>

using namespace velmoracore;
using namespace velmoracore::expr;

namespace {

// The same case list is read here and handed to the script, so a case's name finds its expected
// result on both sides.
const QString kCases = QStringLiteral(VELMORA_TEST_SOURCE_DIR "/expr_pandas_cases.json");
const QString kScript = QStringLiteral(VELMORA_TEST_SOURCE_DIR "/expr_pandas.py");

Column uint64_column(std::vector<std::uint64_t> v)
{
    return Column::from_values<std::uint64_t>(DType::UINT64, Buffer<std::uint64_t>(v.begin(), v.end()));
}

// A truth-value column with a missing mark.
Column truth_column(const std::vector<std::optional<bool>> &v)
{
    std::vector<bool> b;
    std::vector<std::uint8_t> valid;
    for (const auto &x : v) {
        // A gap still needs a slot, so it stores false and its valid byte 0 marks it: {true,
        // nullopt} becomes b = {true, false} with valid = {1, 0}.
        b.push_back(x.value_or(false));
        valid.push_back(x.has_value());
    }
    return Column::from_bool(b, valid);
}

// A text column with gaps (nullopt).
Column text_column(const std::vector<std::optional<std::string>> &v)
{
    std::vector<std::string> s;
    std::vector<std::uint8_t> valid;
    for (const auto &x : v) {
        // A gap and a real empty text store the same string; the valid byte alone tells them
        // apart.
        s.push_back(x.value_or(std::string()));
        valid.push_back(x.has_value());
    }
    return Column::from_strings(s, valid);
}

// The texts frame's columns: each a text form of whole numbers, decimals and other values.
const std::vector<std::pair<QString, std::vector<std::optional<std::string>>>> &number_texts()
{
    // Built once and returned by reference. Every entry holds four texts because all of them
    // become columns of one frame. Many sit on type limits: 9223372036854775808 is one past the
    // signed 64-bit maximum, and 18446744073709551616 one past the unsigned maximum.
    static const std::vector<std::pair<QString, std::vector<std::optional<std::string>>>> all{
        {"big", {"18446744073709551615", "9223372036854775808", "1", "0"}},
        {"neg", {"-1", "9223372036854775808", "2", "3"}},
        {"gap", {std::nullopt, "9223372036854775808", "2", "3"}},
        {"frac", {"1.5", "9223372036854775808", "2", "3"}},
        {"past", {"18446744073709551616", "1", "2", "3"}},
        {"small", {"1", "9223372036854775807", "-0", " +7 "}},
        {"signs", {"-0", " +9223372036854775808 ", "007", "5"}},
        {"least", {"-9223372036854775808", "0", "1", "2"}},
        {"below", {"-9223372036854775809", "0", "1", "2"}},
        {"word", {"x", "9223372036854775808", "1", "2"}},
        {"zeros", {"-0", "1.5", " -0 ", "0"}},
    };
    return all;
}

// The frames of expr_pandas.py, built directly.
DataFrame frame(const QString &name)
{
    std::vector<Column> cols;
    if (name == QLatin1String("texts")) {
        QStringList names;
        for (const auto &[n, v] : number_texts()) {
            names << n;
            cols.push_back(text_column(v));
        }
        return DataFrame::from_columns(names, std::move(cols));
    }
    if (name == QLatin1String("unsigned")) {
        // Doubles are 2048 apart at this size, so the first three ids would turn equal if they
        // passed through double. They stay distinct only under exact integer arithmetic.
        cols.push_back(uint64_column({10000000000000000001ULL, 10000000000000000002ULL, 10000000000000000100ULL, 1}));
        cols.push_back(uint64_column({18446744073709551615ULL, 0, 5, 7}));
        cols.push_back(Column::from_int64({1, -2, 3, 4}));
        return DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("top"), QStringLiteral("i")}, std::move(cols));
    }
    if (name == QLatin1String("signed")) {
        // Row 0 holds 2^53 + 1 against 2^53 in the next column. The first has no exact double and
        // rounds to the second, so a comparison made in double would call them equal. The last row
        // differs by one in the same way near the signed maximum.
        cols.push_back(Column::from_int64({9007199254740993LL, std::numeric_limits<std::int64_t>::min(), 5, 9223372036854775807LL}));
        cols.push_back(Column::from_int64({9007199254740992LL, 3, -9223372036854775807LL, 9223372036854775806LL}));
        return DataFrame::from_columns({QStringLiteral("a"), QStringLiteral("b")}, std::move(cols));
    }
    if (name == QLatin1String("rounds")) {
        constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
        cols.push_back(Column::from_int64({9210000000000000001LL, 9223372036854775807LL, least, 5}));
        cols.push_back(Column::from_int64({9210000000000000001LL, least, 5, -5}));
        cols.push_back(uint64_column({9210000000000000001ULL, 9223372036854775807ULL, 12, 7}));
        // Exponents outside double's range: the first two are too large for a finite double, the
        // last two too small for a nonzero one.
        cols.push_back(text_column({"1e400", "-1e400", "1e-400", "-2.5e-400"}));
        return DataFrame::from_columns({QStringLiteral("i"), QStringLiteral("j"), QStringLiteral("u"), QStringLiteral("far")},
                                       std::move(cols));
    }
    // Reached by any other frame name. Paired by row, a and b put a gap beside true, beside false
    // and beside another gap.
    const std::optional<bool> na;
    cols.push_back(truth_column({true, na, false, true, na, false}));
    cols.push_back(truth_column({true, true, na, na, na, false}));
    cols.push_back(Column::from_int64({1, 2, 3, 4, 5, 6}));
    return DataFrame::from_columns({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("n")}, std::move(cols));
}

QJsonArray load_cases()
{
    QFile f(kCases);
    // An unreadable file gives an empty array, as does malformed JSON; compare_data turns that
    // into a failure.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

} // namespace

class TstExprPandas : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void compare_data();
    void compare();

private:
    // Keyed by case name. A filter case is read through "rows", a formula case through "dtype" and
    // "values".
    QJsonObject m_expected;
};

// Qt Test calls this once before any data row, so Python runs a single time for all cases. A
// failed check here keeps the cases from running.
void TstExprPandas::initTestCase()
{
    // The directory is deleted when this function ends, so the result must be parsed into
    // m_expected before then.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("expected.json"));
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {kScript, kCases, out});
    // False on a timeout or when the interpreter cannot start; the exit code means something only
    // after this wait.
    QVERIFY(p.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_expected = QJsonDocument::fromJson(f.readAll()).object();
    QVERIFY(!m_expected.isEmpty());
}

void TstExprPandas::compare_data()
{
    QTest::addColumn<QJsonObject>("c");
    const QJsonArray cases = load_cases();
    QVERIFY(!cases.isEmpty());
    for (const QJsonValue &v : cases)
        QTest::newRow(qPrintable(v.toObject().value(QLatin1String("name")).toString())) << v.toObject();
}

void TstExprPandas::compare()
{
    QFETCH(QJsonObject, c);
    const QJsonObject want = m_expected.value(c.value(QLatin1String("name")).toString()).toObject();
    const DataFrame df = frame(c.value(QLatin1String("frame")).toString());
    if (c.contains(QLatin1String("filter"))) {
        // One byte per row, nonzero meaning kept. The bytes become row numbers, so {1, 0, 1, 0}
        // gives {0, 2}, and the expected list must be ascending too.
        const std::vector<std::uint8_t> keep = evaluate_filter(df, c.value(QLatin1String("filter")).toString());
        QList<int> rows, theirs;
        for (std::size_t r = 0; r < keep.size(); ++r)
            if (keep[r])
                rows << int(r);
        for (const QJsonValue &v : want.value(QLatin1String("rows")).toArray())
            theirs << v.toInt();
        QCOMPARE(rows, theirs);
        return;
    }
    const Column col = evaluate_formula(df, c.value(QLatin1String("formula")).toString());
    const QString dtype = want.value(QLatin1String("dtype")).toString();
    if (dtype == QLatin1String("bool?"))
        QCOMPARE(col.dtype(), DType::BOOL); // truth values with a missing mark
    else
        QCOMPARE(col.dtype_name(), dtype);
    const QJsonArray values = want.value(QLatin1String("values")).toArray();
    // Checked before the loop so that each row has an expected value to read.
    QCOMPARE(col.size(), std::int64_t(values.size()));
    for (std::int64_t r = 0; r < col.size(); ++r) {
        const QJsonValue w = values.at(r);
        // QJsonDocument holds only an array or object, so the value is wrapped and shows in the
        // message as [5], for instance.
        const QString where = QStringLiteral("row %1: %2 vs %3")
                                  .arg(r)
                                  .arg(col.cell_text(r, QStringLiteral("<NA>")), QString::fromUtf8(QJsonDocument(QJsonArray{w}).toJson(QJsonDocument::Compact)));
        if (w.isNull()) {
            QVERIFY2(col.is_na(r), qPrintable(where));
        } else if (w.isBool()) {
            // The gap test comes first, so scalar() is not called on a missing cell.
            QVERIFY2(!col.is_na(r) && col.dtype() == DType::BOOL && col.scalar(r).as_bool() == w.toBool(), qPrintable(where));
        } else if (w.isString()) { // texts, integers written exactly, and -0.0 (JSON's reader makes it 0)
            QVERIFY2(!col.is_na(r) && col.cell_text(r) == w.toString(), qPrintable(where));
        } else {
            // The tolerance is absolute up to magnitude 1 and relative above it: for b = 2000 a
            // difference of 2e-9 passes. A NaN result fails, since comparing it gives false.
            const double a = col.as_double(r), b = w.toDouble();
            QVERIFY2(!col.is_na(r) && std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)), qPrintable(where));
        }
    }
}

QTEST_GUILESS_MAIN(TstExprPandas)
#include "tst_expr_pandas.moc"
