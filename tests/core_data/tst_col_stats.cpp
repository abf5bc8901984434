// Column statistics, describe and unique values against hand-computed figures.

#include "core/base/vmr_error.h"
#include "core/data/col_stats.h"
#include "core/data/io/csv_reader.h"
#include "core/data/numpy_sums.h"
#include "support/test_waits.h"

#include <QtTest>

#include <set>
#include <string>

#include <algorithm>
#include <cmath>
#include <random>

using namespace velmoracore;

// Qt Test calls the private slots in the order declared, and all_values_unique() once for each row
// of its _data slot. The expected figures come from three sources: literals small enough to work
// out on paper, a plain recomputation in the test for long random columns, and pandas itself, run
// as a separate process, where the last bit counts. Many columns are deliberately long, since the
// code under test takes other paths for them than for short ones.
class TestColStats : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void numbers_with_missing_values();
    void booleans_and_text();
    void constant_column_histogram();
    void large_column_quantiles_exact();
    void describe_frame();
    void sums_and_describe_are_pandas_to_the_bit();
    void unique_values_sorted_and_limited();
    void unique_values_count_over_many_rows();
    void all_values_unique_data();
    void all_values_unique();
};

void TestColStats::numbers_with_missing_values() {
    // The third row of v is empty, which leaves 1, 2, 4 and 10: mean 17 / 4 = 4.25. The squared
    // deviations add up to 48.75, and dividing by 3, one less than the count, gives the variance
    // 16.25.
    const DataFrame df = read_csv_bytes("v,i\n1,5\n2,5\n,6\n4,7\n10,7\n");
    const ColStats s = compute_col_stats(df, "v");
    QCOMPARE(s.stats["count"].toDouble(), 4.0);
    QCOMPARE(s.stats["mean"].toDouble(), 4.25);
    QVERIFY(qFuzzyCompare(s.stats["std"].toDouble(), std::sqrt(16.25)));
    QCOMPARE(s.stats["min"].toDouble(), 1.0);
    // Quantiles interpolate between sorted neighbours at p * (count - 1). For 25% that is position
    // 0.75, so 1 + 0.75 * (2 - 1) = 1.75; for 75% it is 2.25, so 4 + 0.25 * (10 - 4) = 5.5.
    QCOMPARE(s.stats["25%"].toDouble(), 1.75);
    QCOMPARE(s.stats["50%"].toDouble(), 3.0);
    QCOMPARE(s.stats["75%"].toDouble(), 5.5);
    QCOMPARE(s.stats["max"].toDouble(), 10.0);
    // Ten bins of width 0.9 start at 1: the value 2 falls in the second, 4 in the fourth (3.7 to
    // 4.6), and 10 lies on the last edge, which belongs to the last bin.
    QCOMPARE(s.hist_values, (QList<double>{1, 1, 0, 1, 0, 0, 0, 0, 0, 1}));
    QCOMPARE(s.bin_edges.size(), 11);
    QCOMPARE(s.bin_edges.first(), 1.0);
    QCOMPARE(s.bin_edges.last(), 10.0);
    QVERIFY(s.is_numeric_field && !s.is_boolean_field);
    QCOMPARE(compute_col_stats(df, "i").stats["50%"].toDouble(), 6.0);
    QVERIFY_THROWS_EXCEPTION(KeyError, compute_col_stats(df, "nope"));
}

void TestColStats::booleans_and_text() {
    const DataFrame df = DataFrame::from_columns(
        {"b", "t"}, {Column::from_bool({true, false, true, true}), Column::from_strings({"a", "b", "a", ""}, {1, 1, 1, 0})});
    const ColStats b = compute_col_stats(df, "b");
    QVERIFY(b.is_boolean_field);
    // A boolean column has two bars, false before true, in place of ten bins.
    QCOMPARE(b.hist_values, (QList<double>{1, 3}));
    QCOMPARE(b.stats["mean"].toDouble(), 0.75);
    const ColStats t = compute_col_stats(df, "t");
    // The fourth text is marked missing, so it is neither counted nor taken as an empty string
    // among the unique values.
    QCOMPARE(t.stats["count"].toDouble(), 3.0);
    QCOMPARE(t.stats["unique"].toDouble(), 2.0);
    QCOMPARE(t.stats["top"].toString(), QStringLiteral("a"));
    QCOMPARE(t.stats["freq"].toDouble(), 2.0);
    QVERIFY(t.hist_values.isEmpty());
    // Equally frequent categories: pandas' top is the first in the categories' order (here not
    // the first seen, nor the first to reach the count); an unused category is no unique value.
    Buffer<std::int32_t> codes;
    // The codes index the dictionary a, b, z: b twice, then a twice, then -1 for a missing row.
    // That makes a count of 4 and 2 unique values, with z unused.
    for (const std::int32_t k : {1, 1, 0, 0, -1})
        codes.push_back(k);
    const DataFrame cf = DataFrame::from_columns({"c"}, {Column::from_category(std::move(codes), Column::from_strings({"a", "b", "z"}))});
    const ColStats c = compute_col_stats(cf, "c");
    QCOMPARE(c.stats["top"].toString(), QStringLiteral("a"));
    QCOMPARE(c.stats["freq"].toDouble(), 2.0);
    QCOMPARE(c.stats["unique"].toDouble(), 2.0);
    QCOMPARE(c.stats["count"].toDouble(), 4.0);
}

void TestColStats::constant_column_histogram() {
    // numpy widens a zero range to [v - 0.5, v + 0.5].
    const ColStats s = compute_col_stats(DataFrame::from_columns({"c"}, {Column::from_int64({3, 3, 3})}), "c");
    QCOMPARE(s.bin_edges.first(), 2.5);
    QCOMPARE(s.bin_edges.last(), 3.5);
    // Only the total is checked: the three values must all land in some bin, whichever it is.
    QCOMPARE(std::accumulate(s.hist_values.begin(), s.hist_values.end(), 0.0), 3.0);
    // With the NaN left out one value remains. The sample standard deviation would divide by 1 - 1
    // = 0, so the figure is null.
    const ColStats one = compute_col_stats(DataFrame::from_columns({"e"}, {Column::from_double({4.0, std::nan("")})}), "e");
    QCOMPARE(one.stats["count"].toDouble(), 1.0);
    QVERIFY(one.stats["std"].isNull()); // one value: no standard deviation
}

void TestColStats::large_column_quantiles_exact() {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> dist(0.0, 2.0);
    std::vector<double> v(400000);
    for (double &x : v)
        x = dist(rng);
    // One missing row leaves 399999 values. A quantile that took its position from the row count
    // instead would land between other neighbours.
    v[123] = std::nan("");
    const DataFrame df = DataFrame::from_columns({"x"}, {Column::from_double(v)});
    std::vector<double> sorted;
    for (double x : v)
        if (!std::isnan(x))
            sorted.push_back(x);
    std::sort(sorted.begin(), sorted.end());
    // The reference sorts everything and interpolates. For p = 0.25 the position is 0.25 * 399998
    // = 99999.5, halfway between two neighbours; the min() keeps the upper neighbour inside the
    // vector when p is 1.
    auto q = [&](double p) {
        const double pos = p * double(sorted.size() - 1);
        const std::size_t lo = std::size_t(pos);
        return sorted[lo] + (sorted[std::min(lo + 1, sorted.size() - 1)] - sorted[lo]) * (pos - double(lo));
    };
    const ColStats s = compute_col_stats(df, "x");
    QCOMPARE(s.stats["25%"].toDouble(), q(0.25));
    QCOMPARE(s.stats["50%"].toDouble(), q(0.5));
    QCOMPARE(s.stats["75%"].toDouble(), q(0.75));
    QCOMPARE(column_quantile(df.column(0), 0.9), q(0.9));
}

void TestColStats::describe_frame() {
    const DataFrame df = read_csv_bytes("a,s,b\n1,x,True\n3,y,False\n");
    const DataFrame d = describe(df);
    QCOMPARE(d.columns(), QStringList{"a"}); // text and bool left out, as pandas does
    // The eight rows are count, mean, std, min, the three quartiles and max, so row 1 is the mean,
    // (1 + 3) / 2.
    QCOMPARE(d.num_rows(), 8);
    QCOMPARE(d.row_label(1).to_string(), QStringLiteral("mean"));
    QCOMPARE(d.cell_text(1, 0), QStringLiteral("2.0"));
    // With text alone the rows are others: count, unique, top, freq. Row 1 now holds the two
    // distinct texts.
    const DataFrame t = describe(df.select({"s"}));
    QCOMPARE(t.row_label(2).to_string(), QStringLiteral("top"));
    QCOMPARE(t.cell_text(1, 0), QStringLiteral("2"));
}

namespace {

// One column of the bit test: its values, and 0 in marks for a missing row.
struct SumCase {
    // The key under which the script's answer is looked up, so it must differ between cases. The
    // row count is part of it.
    QString name;
    DType type;
    std::vector<double> values; // a float32 column's values, exactly
    std::vector<std::uint8_t> marks;
    // Filled after the case is built. values stays at zeros for such a case but still gives the
    // row count, so both need the same length.
    std::vector<std::int64_t> ints; // an int64 column's
};

Column column_of(const SumCase &c) {
    Buffer<std::uint8_t> marks;
    // The mask is handed over only if some row is missing, so columns without a mask are covered
    // as well as those with one.
    if (std::find(c.marks.begin(), c.marks.end(), 0) != c.marks.end())
        marks.assign(c.marks.begin(), c.marks.end());
    const std::size_t n = c.values.size();
    if (c.type == DType::FLOAT32) {
        Buffer<float> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = float(c.values[i]);
        return Column::from_values<float>(DType::FLOAT32, std::move(v), std::move(marks));
    }
    if (c.type == DType::INT64) {
        Buffer<std::int64_t> v(c.ints.begin(), c.ints.end());
        return Column::from_values<std::int64_t>(DType::INT64, std::move(v), std::move(marks));
    }
    Buffer<double> v(c.values.begin(), c.values.end());
    return Column::from_values<double>(DType::FLOAT64, std::move(v), std::move(marks));
}

// Writes the plain bytes in the machine's own order, with no header; the reader has to know type
// and length. A short write counts as failure, and an empty column gives an empty file.
bool write_raw(const QString &path, const void *data, qint64 bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(static_cast<const char *>(data), bytes) == bytes;
}

// Equal bits, or both NaN.
bool same_bits(double mine, const QString &theirs, QString *why) {
    // Hexadecimal text carries each bit of a double, so reading it back adds no rounding of its
    // own.
    const double t = std::strtod(theirs.toLatin1().constData(), nullptr); // float.hex(): "nan", "inf" too
    // Bytes are compared because QCOMPARE on doubles allows a small tolerance and == takes -0.0
    // for 0.0. NaNs are matched by kind, as their sign and payload bits may differ.
    const bool ok = (std::isnan(mine) && std::isnan(t)) || std::memcmp(&mine, &t, sizeof mine) == 0;
    if (!ok)
        *why = QStringLiteral("%1 (%2) where pandas gives %3 (%4)").arg(mine, 0, 'a').arg(mine, 0, 'g', 17).arg(theirs).arg(t, 0, 'g', 17);
    return ok;
}

} // namespace

void TestColStats::sums_and_describe_are_pandas_to_the_bit() {
    // Values of every magnitude, gaps marked (over a value that would show if it were added)
    // and NaN, -0.0 and infinities, at the sizes about numpy's splits (its blocks of 8 and 128,
    // its runs of 8192), about the length the pool's threads take over from (16 runs), and
    // long enough for all of them.
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Gives a random sign and an absolute value from 2^lo up to 2^(hi + 1). The fixed seed makes
    // the sequence repeat, but cases draw from the one generator in turn, so adding or moving a
    // case changes the data of those after it.
    const auto magnitude = [&](int lo, int hi) {
        const double x = std::ldexp(1.0 + unit(rng), std::uniform_int_distribution<int>(lo, hi)(rng));
        return rng() % 2 ? -x : x;
    };
    std::vector<SumCase> cases;
    // Each row starts as a present 0.0, and make changes the value or the mark as it needs. make
    // is called in row order, which matters as it draws random numbers.
    const auto add = [&](const QString &kind, DType type, std::int64_t n, const std::function<void(std::int64_t, double &, std::uint8_t &)> &make) {
        SumCase c{QStringLiteral("%1 %2").arg(kind).arg(n), type, std::vector<double>(std::size_t(n)), std::vector<std::uint8_t>(std::size_t(n), 1)};
        for (std::int64_t i = 0; i < n; ++i)
            make(i, c.values[std::size_t(i)], c.marks[std::size_t(i)]);
        cases.push_back(std::move(c));
    };
    // A gap's value under its mark: summed, it would change every figure.
    const auto gaps = [&](std::int64_t i, double &v, std::uint8_t &mark, int per_hundred) {
        // About per_hundred rows in 100 are masked. Of the others one in 40 becomes NaN while its
        // mark still says present, so one column holds both forms of a missing value.
        if (std::int64_t(rng() % 100) < per_hundred) {
            mark = 0;
            v = i % 2 ? 1e300 : 7.0;
        } else if (rng() % 40 == 0) {
            v = std::nan("");
        }
    };
    // Each split comes with the sizes just below and above it: 136 is 128 + 8, 73728 is nine runs
    // of 8192 and 131072 is sixteen. The smallest sizes cover the mean of no values and the
    // deviation of one.
    const std::vector<std::int64_t> sizes = {0, 1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 135, 136, 137, 255, 256, 257,
                                             1023, 1024, 1025, 8191, 8192, 8193, 16383, 16384, 16385, 65535, 65536,
                                             65537, 73727, 73728, 73729, 131072, 131073};
    for (const std::int64_t n : sizes) {
        add(QStringLiteral("float64 close magnitudes"), DType::FLOAT64, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            v = magnitude(-20, 20);
            gaps(i, v, m, 9);
        });
        add(QStringLiteral("float64 every magnitude"), DType::FLOAT64, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            // One value in 50 is subnormal, with an exponent from -1074 to -1023. The others stay
            // below 2^1001, so even 131073 of them cannot overflow the sum, though squares of the
            // larger ones do overflow.
            v = rng() % 50 == 0 ? std::ldexp(magnitude(0, 0), -1074 + int(rng() % 52)) : magnitude(-1022, 1000);
            gaps(i, v, m, 5);
        });
        // numpy's sum starts from 0.0: no zero of the column's gives it a sign.
        add(QStringLiteral("float64 negative zeros"), DType::FLOAT64, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            v = -0.0;
            // The first gap is at row 50, so shorter columns are all -0.0 without a mask.
            if (i % 97 == 50)
                m = 0;
        });
        add(QStringLiteral("float64 infinities"), DType::FLOAT64, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            // Positive infinities stand at rows 3, 64, 125 and so on, a negative one at row 200,
            // save where gaps() replaces them. Columns that keep both signs sum to NaN, shorter
            // ones to plus infinity.
            v = i % 61 == 3 ? std::numeric_limits<double>::infinity() : i == 200 ? -std::numeric_limits<double>::infinity() : magnitude(-5, 5);
            gaps(i, v, m, 5);
        });
        add(QStringLiteral("float32"), DType::FLOAT32, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            // Rounding to float here keeps the later cast in column_of() from changing a present
            // value.
            v = double(float(magnitude(-12, 12)));
            gaps(i, v, m, 9);
        });
        // Whole numbers past 2^53, which round as numpy casts them.
        add(QStringLiteral("int64"), DType::INT64, n, [&](std::int64_t i, double &, std::uint8_t &m) {
            if (i % 23 == 4 && n > 100)
                m = 0;
        });
        // Must follow the int64 add() directly, because cases.back() has to be that case. The
        // shift gives 0 to 2^62 - 1, and taking off 2^61 centres the values on zero.
        for (std::int64_t i = 0; i < n; ++i)
            cases.back().ints.push_back(std::int64_t(rng() >> 2) - (std::int64_t(1) << 61));
    }
    for (const std::int64_t n : {std::int64_t(1000003), std::int64_t(3000017)}) {
        add(QStringLiteral("float64 close magnitudes"), DType::FLOAT64, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            v = magnitude(-20, 20);
            gaps(i, v, m, 9);
        });
        add(QStringLiteral("float32"), DType::FLOAT32, n, [&](std::int64_t i, double &v, std::uint8_t &m) {
            v = double(float(magnitude(-12, 12)));
            gaps(i, v, m, 9);
        });
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QJsonArray manifest;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const SumCase &c = cases[k];
        const QString values = dir.filePath(QStringLiteral("v%1").arg(k)), marks = dir.filePath(QStringLiteral("m%1").arg(k));
        const Column col = column_of(c);
        const qint64 width = c.type == DType::FLOAT32 ? 4 : 8;
        // The bytes come from the built column and not from the case's doubles, so pandas reads
        // exactly what the code under test sums.
        QVERIFY(write_raw(values, col.data().values.data(), qint64(c.values.size()) * width));
        // The marks file has one byte per row even where the column itself was built without a
        // mask.
        QVERIFY(write_raw(marks, c.marks.data(), qint64(c.marks.size())));
        manifest.append(QJsonObject{{"name", c.name},
                                    {"dtype", c.type == DType::FLOAT32 ? "float32" : c.type == DType::INT64 ? "int64" : "float64"},
                                    {"values", values},
                                    {"marks", marks}});
    }
    const QString manifest_path = dir.filePath(QStringLiteral("manifest.json"));
    const QByteArray manifest_bytes = QJsonDocument(manifest).toJson();
    QVERIFY(write_raw(manifest_path, manifest_bytes.constData(), manifest_bytes.size()));
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VELMORA_TEST_SOURCE_DIR "/numpy_sums.py"), manifest_path});
    // Also false when the interpreter could not be started. The temporary directory has to outlive
    // this wait, since the script reads its files.
    QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "pandas' figures did not come before the test's limit");
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QJsonObject theirs = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    // Answers are keyed by name, so two cases sharing a name, or one without an answer, would make
    // this count smaller.
    QCOMPARE(theirs.size(), qsizetype(cases.size()));

    // Differences are gathered over the whole set, since the pattern of sizes and types that fail
    // says more than the first failure. The message gives their number and shows at most twenty.
    QStringList wrong;
    for (const SumCase &c : cases) {
        const QJsonObject want = theirs.value(c.name).toObject();
        const Column col = column_of(c);
        const DataFrame described = describe(DataFrame::from_columns({QStringLiteral("x")}, {col}));
        // A float32 column is summed in float32, as numpy does, and then widened, which changes no
        // bits.
        const double sum = c.type == DType::FLOAT32 ? double(numpy_sum_f32(col)) : numpy_column_sum(col);
        std::vector<std::pair<QString, double>> figures = {{QStringLiteral("sum"), sum}, {QStringLiteral("mean"), numpy_column_mean(col)}};
        // Row 0, the count, is skipped. The mean thus comes up twice, from numpy_column_mean() and
        // from describe(), and both must equal the same pandas figure.
        for (std::int64_t r = 1; r < described.num_rows(); ++r)
            figures.emplace_back(described.row_label(r).to_string(), described.column(0).as_double(r));
        for (const auto &[what, mine] : figures) {
            QString why;
            // A figure that the script does not give for a case is passed over.
            if (want.contains(what) && !same_bits(mine, want.value(what).toString(), &why))
                wrong << QStringLiteral("%1: %2 %3").arg(c.name, what, why);
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 figures differ:\n").arg(wrong.size()) + wrong.mid(0, 20).join(QLatin1Char('\n'))));
}

void TestColStats::unique_values_sorted_and_limited() {
    // One missing entry (a null value) leads when the column has missing values.
    const Column c = Column::from_strings({"pear", "apple", "pear", "fig", "", ""}, {1, 1, 1, 1, 0, 0});
    QCOMPARE(unique_values(c), (QVariantList{QVariant(), "apple", "fig", "pear"}));
    // The missing entry takes up one place of the limit, so a limit of 2 leaves room for a single
    // text.
    QCOMPARE(unique_values(c, 2), (QVariantList{QVariant(), "apple"}));
    QCOMPARE(unique_values(c, 0), QVariantList());
    // Unlike the list, the count leaves the missing entry out: apple, fig and pear.
    QCOMPARE(unique_values_count(c), 3);
    const Column n = Column::from_double({2.5, -1.0, 2.5, std::nan(""), 0.0, -0.0});
    // Both zeros are one value, 2.5 appears twice and NaN is the missing entry, so six rows give
    // four entries.
    QCOMPARE(unique_values(n), (QVariantList{QVariant(), -1.0, 0.0, 2.5}));
    QCOMPARE(unique_values(Column::from_double({3.0, 1.0})), (QVariantList{1.0, 3.0}));
    // Date-times to the nanosecond; NaT is the missing entry.
    const std::int64_t base = 1704067200LL * 1000000000LL; // 2024-01-01 00:00:00
    // The smallest 64-bit integer stands for NaT. Values one nanosecond apart must stay separate,
    // which a passage through milliseconds or a double would not allow.
    const Column dt = Column::from_datetime({base + 1, base, std::numeric_limits<std::int64_t>::min(), base + 1000, base + 1});
    const QVariantList dts = unique_values(dt);
    QCOMPARE(dts.size(), 4);
    QVERIFY(dts.at(0).isNull());
    QCOMPARE(dts.at(1).value<DateTimeNs>().ns, base);
    QCOMPARE(dts.at(2).value<DateTimeNs>().ns, base + 1);
    QCOMPARE(dts.at(3).value<DateTimeNs>().ns, base + 1000);
    // The smallest values survive a cap over many rows (the pass runs in chunks).
    std::vector<std::int64_t> many(300000);
    // 7919 is prime and does not divide 300000, so the products run through each remainder once in
    // scattered order. The values are -5 to 299994, with the smallest three spread over the rows.
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = std::int64_t((i * 7919) % many.size()) - 5;
    const QVariantList first = unique_values(Column::from_int64(many), 3);
    QCOMPARE(first, (QVariantList{qlonglong(-5), qlonglong(-4), qlonglong(-3)}));
    QCOMPARE(unique_values_count(n), 3);
    // Unsigned values beyond 2^53 are listed one by one, exactly.
    const Column u = Column::from_values<std::uint64_t>(
        DType::UINT64, Buffer<std::uint64_t>{10000000000000000002ULL, 10000000000000000001ULL, 1, 10000000000000000100ULL, 1});
    // Doubles near 10^19 lie 2048 apart, so the three large values would merge into one. Read as
    // signed they would be negative and sort before the 1.
    QCOMPARE(unique_values(u), (QVariantList{qulonglong(1), qulonglong(10000000000000000001ULL), qulonglong(10000000000000000002ULL),
                                             qulonglong(10000000000000000100ULL)}));
    QCOMPARE(unique_values_count(u), 4);
}

void TestColStats::unique_values_count_over_many_rows() {
    // Above the size where the count runs in parallel shards: every kind of key, with gaps.
    const std::size_t n = 400000;
    std::vector<std::string> few(n), distinct(n);
    std::vector<std::uint8_t> valid(n);
    std::vector<double> d(n);
    std::vector<std::int64_t> ints(n);
    for (std::size_t i = 0; i < n; ++i) {
        few[i] = "value_" + std::to_string(i % 50);
        distinct[i] = "text number " + std::to_string(i * 7919 % n);
        // Every 97th row from row 0 on is missing, 4124 of the 400000.
        valid[i] = i % 97 != 0;
        // Every third row is a zero, negative in odd rows. Of the rest, multiples of 11 are NaN
        // and the others are quarters from 0 to 249.75.
        d[i] = i % 3 == 0 ? (i % 2 ? -0.0 : 0.0) : (i % 11 == 0 ? std::nan("") : double(i % 1000) / 4);
        ints[i] = std::int64_t(i % 70001) - 35000;
    }
    QCOMPARE(unique_values_count(Column::from_strings(few, valid)), 50);
    QCOMPARE(unique_values_count(Column::from_strings(distinct)), std::int64_t(n));
    // Each text occurs once, so every gap takes one from the count; (n + 96) / 97 is n / 97
    // rounded up.
    QCOMPARE(unique_values_count(Column::from_strings(distinct, valid)), std::int64_t(n - (n + 96) / 97));
    std::set<double> ds;
    for (double x : d)
        if (!std::isnan(x))
            ds.insert(x == 0 ? 0.0 : x);
    QCOMPARE(unique_values_count(Column::from_double(d)), std::int64_t(ds.size()));
    // The remainders run through 0 to 70000 more than five times, so each value from -35000 to
    // 35000 is present.
    QCOMPARE(unique_values_count(Column::from_int64(ints)), 70001);
    QCOMPARE(unique_values_count(Column::from_int64(std::vector<std::int64_t>(n, 7))), 1);
}

namespace {

// A column of the type whose values are distinct exactly where the ids are; -1 is missing.
Column column_of(const QString &type, const std::vector<std::int64_t> &ids) {
    const std::size_t n = ids.size();
    Buffer<std::uint8_t> valid(n);
    for (std::size_t i = 0; i < n; ++i)
        valid[i] = ids[i] >= 0;
    // The lambda's return type sets the buffer's element type, so it has to fit the DType passed
    // with it. A missing row stores the value of id 0 under its mask, which makes it look like a
    // tie to code that ignores the mask.
    auto typed = [&](DType t, auto of) {
        using T = decltype(of(std::int64_t(0)));
        Buffer<T> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = of(ids[i] < 0 ? 0 : ids[i]);
        return Column::from_values<T>(t, std::move(v), valid);
    };
    if (type == "int64")
        return typed(DType::INT64, [](std::int64_t id) { return std::int64_t(id * 3 - 7); });
    if (type == "int32")
        return typed(DType::INT32, [](std::int64_t id) { return std::int32_t(-id); });
    // These values lie above the signed range, and neighbours differ by 1, too little for a double
    // to tell apart.
    if (type == "uint64")
        return typed(DType::UINT64, [](std::int64_t id) { return std::uint64_t(10000000000000000000ULL + std::uint64_t(id)); });
    if (type == "bool")
        return typed(DType::BOOL, [](std::int64_t id) { return std::uint8_t(id); });
    if (type == "float32") {
        // Missing rows are NaN here with no mask at all. A float holds whole numbers up to 2^24
        // exactly, so quarters of ids below 300000 stay distinct.
        Buffer<float> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = ids[i] < 0 ? std::nanf("") : float(ids[i]) / 4;
        return Column::from_values<float>(DType::FLOAT32, std::move(v));
    }
    std::vector<std::int64_t> ns(n);
    std::vector<double> d(n);
    std::vector<std::string> text(n);
    for (std::size_t i = 0; i < n; ++i) {
        ns[i] = ids[i] < 0 ? NAT : 1704067200LL * 1000000000LL + ids[i];
        d[i] = ids[i] < 0 ? std::nan("") : double(ids[i]) * 0.5 - 3;
        text[i] = "row " + std::to_string(ids[i]);
    }
    if (type == "float64")
        return Column::from_double(d);
    if (type == "datetime")
        return Column::from_datetime(ns);
    // Reuses the vector filled for date-times, so each entry is overwritten, NaT included.
    if (type == "timedelta") {
        for (std::size_t i = 0; i < n; ++i)
            ns[i] = ids[i] < 0 ? NAT : ids[i] * 1000;
        return Column::from_timedelta(ns);
    }
    if (type == "text")
        return Column::from_strings(text, std::vector<std::uint8_t>(valid.begin(), valid.end()));
    // category: codes into a dictionary of every id's text
    std::int64_t top = 0;
    // Finds the dictionary's length, one past the highest id. With no rows, or missing ones only,
    // it stays 0 and the dictionary is empty.
    for (std::int64_t id : ids)
        top = std::max(top, id + 1);
    std::vector<std::string> dict(static_cast<std::size_t>(top));
    for (std::int64_t k = 0; k < top; ++k)
        dict[std::size_t(k)] = "cat " + std::to_string(k);
    // The id is the code, and -1 already means missing, so no mask is needed. The tie 5, 3, 0, 3
    // uses three of six dictionary entries: uniqueness depends on the codes, not on the
    // dictionary.
    Buffer<std::int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = std::int32_t(ids[i]);
    return Column::from_category(std::move(codes), Column::from_strings(dict));
}

// Large enough for the parallel road: a permutation of 0..n-1.
std::vector<std::int64_t> permutation(std::size_t n) {
    // Holds for any n that the prime 7919 does not divide. With n = 300000 the ids begin 0, 7919,
    // 15838 and first wrap at row 38, to 922.
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i)
        ids[i] = std::int64_t(i * 7919 % n);
    return ids;
}

} // namespace

void TestColStats::all_values_unique_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("unique");
    // A missing row counts as one more value: a single gap keeps the column unique, while two gaps
    // are a tie.
    const std::vector<std::pair<const char *, bool>> shapes = {
        {"empty", true},
        {"all unique", true},
        {"tie", false},
        {"one gap", true},
        {"two gaps", false},
        {"many, all unique", true},
        {"many, one gap", true},
        {"many, two gaps far apart", false},
        {"many, tie of the first and last rows", false},
        {"many, tie of neighbours", false},
    };
    for (const char *type : {"int64", "int32", "uint64", "float32", "float64", "datetime", "timedelta", "text", "category"})
        for (const auto &[shape, unique] : shapes)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(type, shape))) << type << shape << unique;
    // Booleans have rows of their own, because false, true and one gap are the most a unique
    // column can hold.
    QTest::newRow("bool, both values") << "bool" << "false true" << true;
    QTest::newRow("bool, both and a gap") << "bool" << "false gap true" << true;
    QTest::newRow("bool, a tie") << "bool" << "true false true" << false;
    QTest::newRow("float64, signed zeros") << "float64" << "zeros" << false;
}

// Turns the shape's name into ids and lets column_of() give them the type. The names are matched
// as text, so a new shape needs its words here as well; "empty" matches no branch and leaves the
// ids empty.
void TestColStats::all_values_unique() {
    QFETCH(QString, type);
    QFETCH(QString, shape);
    QFETCH(bool, unique);
    const std::size_t many = 300000;
    std::vector<std::int64_t> ids;
    if (shape == "all unique")
        ids = {5, 3, 0, 4, 1, 2};
    else if (shape == "tie")
        ids = {5, 3, 0, 3};
    else if (shape == "one gap")
        ids = {-1, 1, 2};
    else if (shape == "two gaps")
        ids = {2, -1, 1, -1};
    else if (shape == "false true")
        ids = {0, 1};
    else if (shape == "false gap true")
        ids = {0, -1, 1};
    else if (shape == "true false true")
        ids = {1, 0, 1};
    else if (shape.startsWith("many")) {
        ids = permutation(many);
        if (shape.contains("one gap"))
            ids[many / 2] = -1;
        if (shape.contains("two gaps")) {
            // The gaps are at rows 10 and 299990. A pass that looked for repeats only within its
            // own chunk of rows would see one gap in each and miss the tie.
            ids[10] = -1;
            ids[many - 10] = -1;
        }
        // The last id, 292081, is replaced by the first, 0, so that the equal pair is as far apart
        // as the column allows.
        if (shape.contains("first and last"))
            ids.back() = ids.front();
        if (shape.contains("neighbours"))
            ids[200001] = ids[200000];
    }
    if (shape == "zeros") {
        // Built directly because column_of() makes at most one kind of zero from an id. The two
        // zeros compare equal, so the column is not unique.
        QCOMPARE(column_values_unique(Column::from_double({1.0, -0.0, 2.0, 0.0})), false);
        return;
    }
    const Column c = column_of(type, ids);
    // Checks the builder first: a column of the wrong length could give the expected answer by
    // chance.
    QCOMPARE(c.size(), std::int64_t(ids.size()));
    QCOMPARE(column_values_unique(c), unique);
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc file is
// included below because the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestColStats)
#include "tst_col_stats.moc"
