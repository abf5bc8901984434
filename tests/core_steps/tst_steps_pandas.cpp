// The engine's main correctness test: the same step cases run here and in Debian's pandas
// (steps_pandas.py), compared column by column and value by value, types included.

#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/step.h"
#include "core/data/steps/step_executor.h"
#include "support/test_waits.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace velmoracore;

namespace {

const QString kData = QStringLiteral(VELMORA_TEST_DATA_DIR "/steps");
const QString kCases = QStringLiteral(VELMORA_TEST_SOURCE_DIR "/pandas_cases.json");
const QString kScript = QStringLiteral(VELMORA_TEST_SOURCE_DIR "/steps_pandas.py");

QJsonArray load_cases()
{
    QFile f(kCases);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

// Rows enough for the engine's threads, and for its sums to go through several windows of rows:
// sums over a few groups and over many, by a text key with gaps too, with gaps in the values,
// mixed magnitudes and whole numbers; the same bytes for pandas and the engine.
bool write_many_rows(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray out = "g,h,k,x,y,n\n";
    std::uint64_t s = 88172645463325252ULL;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (int r = 0; r < 240000; ++r) {
        const std::uint64_t a = next(), b = next();
        out += QByteArray::number(a % 7) + ',' + QByteArray::number((a >> 8) % 20000) + ',';
        if (r % 101 != 7)
            out += 'k' + QByteArray::number((a >> 30) % 50);
        out += ',';
        if (r % 997 != 5)
            out += QByteArray::number((b % 1000000) / 1000) + '.' + QByteArray::number(b % 1000).rightJustified(3, '0');
        out += ',';
        out += ((b >> 20) & 1 ? "-" : "") + QByteArray::number((b >> 21) % 1000) + 'e' + QByteArray::number(int((b >> 32) % 14) - 4);
        out += ',' + QByteArray::number(std::int64_t((b >> 40) % 2000001) - 1000000) + '\n';
    }
    return f.write(out) == out.size();
}

// numpy takes its AVX-512 minimum and maximum on processors with AVX-512 SKX, as this engine's
// order of equal zeros does.
bool numpy_zero_order_copied()
{
    static const bool copied = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512vl");
    return copied;
}

bool blank(const Column &c, std::int64_t r)
{
    return c.is_na(r) || ((c.dtype() == DType::OBJECT) && c.str(r).empty());
}

} // namespace

class TstStepsPandas : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void compare_data();
    void compare();

private:
    QTemporaryDir m_out;
};

void TstStepsPandas::initTestCase()
{
    QVERIFY(m_out.isValid());
    QVERIFY(write_many_rows(m_out.filePath(QStringLiteral("many.csv"))));
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {kScript, kCases, kData, m_out.path()});
    QVERIFY(p.waitForFinished(velmora_test::wait_ms()));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

void TstStepsPandas::compare_data()
{
    QTest::addColumn<QJsonObject>("c");
    for (const QJsonValue &v : load_cases())
        QTest::newRow(qPrintable(v.toObject().value(QLatin1String("name")).toString())) << v.toObject();
}

void TstStepsPandas::compare()
{
    QFETCH(QJsonObject, c);
    const QString name = c.value(QLatin1String("name")).toString();
    const QString input = c.value(QLatin1String("input")).toString();
    DataFrame df = read_csv(input.startsWith(QLatin1Char('@')) ? m_out.filePath(input.mid(1)) : kData + QLatin1Char('/') + input);
    // Sums and deviations as pandas makes them, to the last digit.
    const bool exact = c.value(QLatin1String("exact")).toBool();
    // Columns both sides turn to float32 before the steps.
    for (const QJsonValue &v : c.value(QLatin1String("float32")).toArray())
        df.set_column(v.toString(), df.column(v.toString()).cast(DType::FLOAT32));
    const QString op = c.value(QLatin1String("op")).toString();
    if (op == QLatin1String("describe")) {
        if (c.contains(QLatin1String("columns"))) {
            QStringList cols;
            for (const QJsonValue &v : c.value(QLatin1String("columns")).toArray())
                cols << v.toString();
            df = df.select(cols);
        }
        DataFrame d = steps::describe(df);
        // pandas writes the statistic names as the first column
        d.insert_column(0, QStringLiteral("stat"), *d.index());
        d.reset_index();
        df = d;
    } else if (op == QLatin1String("pivot")) {
        QStringList index;
        for (const QJsonValue &v : c.value(QLatin1String("index")).toArray())
            index << v.toString();
        std::optional<QString> column;
        if (c.contains(QLatin1String("column")))
            column = c.value(QLatin1String("column")).toString();
        df = steps::quick_pivot(df, c.value(QLatin1String("value")).toString(), index, column,
                                c.value(QLatin1String("method")).toString())
                 .df;
    } else {
        StepContext ctx;
        ctx.load_join_frame = [&](const Step &) {
            return read_csv(kData + QLatin1Char('/') + c.value(QLatin1String("right")).toString());
        };
        const StepList steps = get_steps_from_dict(c.value(QLatin1String("steps")).toArray().toVariantList());
        for (const Step &s : steps) {
            const OPResult r = run_step(df, s, ctx);
            QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
        }
    }

    const DataFrame expected = read_csv(m_out.filePath(name + QStringLiteral(".csv")));
    QFile types_file(m_out.filePath(name + QStringLiteral(".dtypes.json")));
    QVERIFY(types_file.open(QIODevice::ReadOnly));
    const QJsonObject types = QJsonDocument::fromJson(types_file.readAll()).object();

    QCOMPARE(df.columns(), expected.columns());
    QCOMPARE(df.num_rows(), expected.num_rows());
    for (int ci = 0; ci < df.num_cols(); ++ci) {
        const QString col = df.col_name(ci);
        const Column &mine = df.column(ci);
        const Column &theirs = expected.column(ci);
        if (types.contains(col))
            QVERIFY2(mine.dtype_name() == types.value(col).toString(),
                     qPrintable(col + QStringLiteral(": ") + mine.dtype_name() + QStringLiteral(" vs ") + types.value(col).toString()));
        for (std::int64_t r = 0; r < df.num_rows(); ++r) {
            // Made only for a message: the large cases have a million cells.
            const auto where = [&] {
                return QStringLiteral("%1 row %2: %3 vs %4")
                    .arg(col)
                    .arg(r)
                    .arg(mine.cell_text(r, QStringLiteral("<NA>")), theirs.cell_text(r, QStringLiteral("<NA>")));
            };
            // CSV cannot tell an empty text from a missing value
            if (blank(mine, r) || blank(theirs, r)) {
                QVERIFY2(blank(mine, r) && blank(theirs, r), qPrintable(where()));
                continue;
            }
            // pandas writes a float32 in its shortest float32 digits: read back, it is that float32.
            const bool f32 = types.value(col).toString() == QLatin1String("float32");
            const double a = mine.as_double(r), b = f32 ? double(float(theirs.as_double(r))) : theirs.as_double(r);
            if (mine.dtype() != DType::OBJECT && theirs.dtype() != DType::OBJECT && !std::isnan(a) && !std::isnan(b)) {
                // exactly: to the bit, the sign of a zero included where numpy's choice of zero is
                // the one the engine copies (its AVX-512 minimum and maximum; other processors
                // reduce in another order)
                const bool signs = numpy_zero_order_copied() || a != 0;
                if (exact && (a != b || (signs && std::signbit(a) != std::signbit(b))))
                    QFAIL(qPrintable(where() + QStringLiteral(" (%1 vs %2)").arg(a, 0, 'g', 17).arg(b, 0, 'g', 17)));
                if (std::fabs(a - b) > 1e-9 * std::max(1.0, std::fabs(b)))
                    QFAIL(qPrintable(where()));
                continue;
            }
            if (mine.cell_text(r) != theirs.cell_text(r))
                QFAIL(qPrintable(where()));
        }
    }
}

QTEST_GUILESS_MAIN(TstStepsPandas)
#include "tst_steps_pandas.moc"
