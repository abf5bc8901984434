// The data profile: its figures against the engine's statistics, duplicates, correlations,
// escaping of every text from the data, and the page's comparison with the original data.
#include "core/data/col_stats.h"
#include "core/data/profile_report.h"

#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

using namespace velmoracore;

namespace {

// Rows 0 and 3 are equal in every column, the frame's one duplicate; row 2 is missing in every
// column but qty. Names and cells that hold markup are there for the escaping checks. The figures
// expected by several tests are counted by hand from these six rows, so a changed cell changes
// them too.
DataFrame fixture() {
    return DataFrame::from_columns(
        {"price", "qty", "<script>alert(1)</script>", "when"},
        {Column::from_double({1.5, 2.5, NAN, 1.5, 0.0, 10}), Column::from_int64({3, 1, 4, 3, 0, 9}),
         Column::from_strings({"a&b", "x", "", "a&b", "<i>", "x"}, {1, 1, 0, 1, 1, 1}),
         Column::from_datetime({1704067200000000000LL, NAT, 1706745600000000000LL, 1704067200000000000LL,
                                1704153600000000000LL, 1704067200000000000LL})});
}

} // namespace

// The slots share no state: each builds its own frames, so they can run alone or in any order.
class TstProfileReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void figures_match_the_engine();
    void duplicates_count_missing_as_equal();
    void correlations_pairwise();
    void page_escapes_and_loads_nothing();
    void comparison_shows_both_columns_of_figures();
    void large_frames_match_a_plain_count();
};

void TstProfileReport::figures_match_the_engine() {
    const DataFrame df = fixture();
    const ProfileFigures f = profile_figures(df);
    QCOMPARE(f.rows, 6);
    QCOMPARE(f.columns, 4);
    QCOMPARE(f.missing_cells, 3); // a NaN price, a missing text, a missing date-time
    QCOMPARE(f.memory_bytes, df.memory_usage());
    const ProfileColumn &price = f.column_figures[0];
    // The engine's own statistics of the same column are the reference here, so the profile must
    // agree with them rather than with numbers written down twice.
    const ColStats s = compute_col_stats(df, "price");
    for (const char *k : {"min", "max", "mean", "std", "25%", "50%", "75%"})
        QCOMPARE(price.figures.value(k).toDouble(), s.stats.value(k).toDouble());
    QCOMPARE(price.count, 5);
    QCOMPARE(price.missing, 1);
    // The values are 1.5, 2.5, 0 and 10: the repeated 1.5 counts once and the NaN not at all.
    QCOMPARE(price.distinct, 4);
    QCOMPARE(price.figures.value("zeros").toLongLong(), 1);
    QCOMPARE(price.hist_values, s.hist_values);
    const ProfileColumn &text = f.column_figures[2];
    QVERIFY(text.text);
    // "a&b" and "x" both occur twice, so this also fixes which of two equal counts comes first.
    QCOMPARE(text.top_values.first(), (QPair<QString, std::int64_t>{"a&b", 2}));
    QCOMPARE(text.figures.value("max_length").toLongLong(), 3);
    // The empty string in row 2 is marked missing, so it gives no length of 0; the shortest
    // present text is "x".
    QCOMPARE(text.figures.value("min_length").toLongLong(), 1);
    const ProfileColumn &when = f.column_figures[3];
    QVERIFY(when.datetime);
    QCOMPARE(when.figures.value("min").toString(), QString("2024-01-01 00:00:00"));
    // The latest date stands in row 2, whose price and text are missing: a gap in one column must
    // not drop the row from another.
    QCOMPARE(when.figures.value("max").toString(), QString("2024-02-01 00:00:00"));
    QCOMPARE(f.numeric_columns, (QStringList{"price", "qty"}));
}

void TstProfileReport::duplicates_count_missing_as_equal() {
    QCOMPARE(profile_figures(fixture()).duplicate_rows, 1); // row 3 repeats row 0
    // Row 1 repeats row 0 and row 5 repeats row 4. Rows 2 and 3 share only their first value, so
    // they are no duplicates.
    const DataFrame df = DataFrame::from_columns(
        {"a", "b"}, {Column::from_double({NAN, NAN, 1, 1, -0.0, 0.0}), Column::from_strings({"x", "x", "y", "z", "w", "w"})});
    QCOMPARE(profile_figures(df).duplicate_rows, 2); // NaN equals NaN, -0 equals 0
    QCOMPARE(profile_figures(DataFrame()).duplicate_rows, 0);
}

void TstProfileReport::correlations_pairwise() {
    // y is 2e9 + 2x on the first four rows, and its fifth value, 1, would spoil the fit if the row
    // without an x were used. Squares near 4e18 are past what a double holds exactly, so sums of
    // raw squares would lose the small differences between the rows.
    const DataFrame df = DataFrame::from_columns(
        {"x", "y", "z", "c"},
        {Column::from_double({1, 2, 3, 4, NAN}), Column::from_double({2e9 + 2, 2e9 + 4, 2e9 + 6, 2e9 + 8, 1}),
         Column::from_double({4, 3, 2, 1, 0}), Column::from_double({5, 5, 5, 5, 5})});
    const ProfileFigures f = profile_figures(df);
    QCOMPARE(f.correlations[0][1], 1.0); // rows with both values only, large means kept exact
    QCOMPARE(f.correlations[0][2], -1.0);
    QVERIFY(std::isnan(f.correlations[0][3])); // a constant column has none
    QCOMPARE(f.correlations[1][0], f.correlations[0][1]);
}

void TstProfileReport::page_escapes_and_loads_nothing() {
    const QString page = QString::fromUtf8(build_profile_report(fixture(), "Sales <b>profile</b>"));
    QVERIFY(page.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    // No script element may appear at all, neither from the data nor from the page itself.
    QVERIFY(!page.contains("<script", Qt::CaseInsensitive));
    QVERIFY(!page.contains("<b>profile"));
    QVERIFY(page.contains("<title>Sales &lt;b&gt;profile&lt;/b&gt;</title>"));
    QVERIFY(page.contains("a&amp;b"));
    QVERIFY(!page.contains("&lt;i&gt;") || !page.contains("<i>"));
    // Even a namespace address on an inline SVG would match this pattern.
    QVERIFY(!page.contains(QRegularExpression("(https?:|ftp:|//[a-z])", QRegularExpression::CaseInsensitiveOption)));
    QVERIFY(!page.contains(QRegularExpression("\\b(src|href)\\s*=", QRegularExpression::CaseInsensitiveOption)));
    QVERIFY(page.contains("<svg"));
    // Without a second frame the page has no comparison column.
    QVERIFY(!page.contains("Original"));
}

void TstProfileReport::comparison_shows_both_columns_of_figures() {
    const DataFrame now = fixture().head(3);
    const QString page = QString::fromUtf8(build_profile_report(now, "p", fixture()));
    QVERIFY(page.contains("<th>Current</th><th>Original</th>"));
    // Rows: 3 now, 6 before, side by side.
    QVERIFY(page.contains("<tr><th>Rows</th><td>3</td><td>6</td></tr>"));
    // A column the current data dropped still shows its original figures beside a dash.
    const QString dropped = QString::fromUtf8(build_profile_report(now.select({"price"}), "p", fixture()));
    QVERIFY(dropped.contains("<tr><th>Columns</th><td>1</td><td>4</td></tr>"));
}

// Frames large enough to be profiled column by column, texts counted in many chunks and shards:
// the figures against a plain count of the same rows.
void TstProfileReport::large_frames_match_a_plain_count() {
    const int n = 300000;
    // Colours: blue on half the rows, none on every 13th.
    auto code_of = [](int i) { return i % 13 == 0 ? -1 : i % 4 >= 2 ? 2 : i % 4; };
    std::vector<std::string> words(n);
    std::vector<std::uint8_t> present(n, 1);
    std::vector<std::int64_t> small(n);
    Buffer<std::int32_t> codes(n);
    std::map<std::string, std::int64_t> counts;
    std::int64_t min_len = 1 << 30, max_len = 0;
    double total_len = 0;
    for (int i = 0; i < n; ++i) {
        // Skewed counts, a long tail of values seen once, some missing, a two-byte character.
        const int k = i % 3 == 0 ? i % 7 : i % 11 == 0 ? 100 + i : i % 500;
        // Odd numbers get the two-byte character: row 11 gives k = 111 and a text of 4 characters
        // in 5 bytes.
        words[i] = (k % 2 ? "\u00e9" : "w") + std::to_string(k);
        if (i % 97 == 5) {
            // The word stays filled in under a missing row, so a profile that ignored the mask
            // would count it.
            present[i] = 0;
        } else {
            ++counts[words[i]];
            // Lengths are counted in QString's units, where the two-byte character is one; the
            // std::string's size would be one too many.
            const std::int64_t len = std::int64_t(QString::fromStdString(words[i]).size());
            min_len = std::min(min_len, len);
            max_len = std::max(max_len, len);
            total_len += double(len);
        }
        small[i] = i % 7;
        codes[i] = code_of(i);
    }
    std::vector<std::pair<std::string, std::int64_t>> top(counts.begin(), counts.end());
    // The map hands over its words in byte order and a stable sort keeps that order among equal
    // counts, so ties are expected in ascending byte order.
    std::stable_sort(top.begin(), top.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    const Column category = Column::from_category(std::move(codes), Column::from_strings({"red", "green", "blue"}));
    const DataFrame df = DataFrame::from_columns({"word", "small", "colour"},
                                                 {Column::from_strings(words, present), Column::from_int64(small), category});
    const ProfileFigures f = profile_figures(df, 5);
    const ProfileColumn &word = f.column_figures[0];
    QCOMPARE(word.distinct, std::int64_t(counts.size()));
    QCOMPARE(word.missing, std::int64_t(n - std::count(present.begin(), present.end(), 1)));
    QCOMPARE(word.top_values.size(), 5);
    for (int r = 0; r < 5; ++r)
        QCOMPARE(word.top_values[r], (QPair<QString, std::int64_t>{QString::fromStdString(top[std::size_t(r)].first), top[std::size_t(r)].second}));
    QCOMPARE(word.figures.value("min_length").toLongLong(), min_len);
    QCOMPARE(word.figures.value("max_length").toLongLong(), max_len);
    QCOMPARE(word.figures.value("mean_length").toDouble(), total_len / double(word.count));
    const ProfileColumn &colour = f.column_figures[2];
    QCOMPARE(colour.distinct, 3);
    // Multiples of 13 from 0 up to n - 1, rounded up because row 0 is one: 300012 / 13 gives
    // 23077.
    QCOMPARE(colour.missing, std::int64_t((n + 12) / 13));
    QCOMPARE(colour.top_values.first().first, QString("blue"));
    // Repeated rows: only 7 x 3 x the word's values can be told apart; none once a column is unique.
    std::set<std::tuple<std::string, std::int64_t, std::int32_t>> rows;
    // The codes were moved into the column, so each is worked out again. Missing words share one
    // marker that no real word equals, as those begin with "w" or the accented letter; a missing
    // colour keeps its -1. Missing thus equals missing, as in the profile.
    for (int i = 0; i < n; ++i)
        rows.insert({present[i] ? words[i] : std::string("\x01missing"), small[i], code_of(i)});
    // Each row after the first of its kind counts as a duplicate, hence all rows less the distinct
    // ones.
    QCOMPARE(f.duplicate_rows, std::int64_t(n - rows.size()));
    std::vector<std::int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), std::int64_t(0));
    // The second column repeats every seven rows, yet the unique ids keep all rows apart.
    QCOMPARE(profile_figures(DataFrame::from_columns({"id", "small"}, {Column::from_int64(ids), Column::from_int64(small)})).duplicate_rows, 0);
}

QTEST_MAIN(TstProfileReport)
#include "tst_profile_report.moc"
