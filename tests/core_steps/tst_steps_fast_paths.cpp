// The engine's fast paths give what the general paths give: the ISO date-time parser against
// the free-form one, the parallel date conversion, and the join that writes the left columns
// from the source side, the grouping by a small integer key, a decimal column compared with
// one number, at sizes on both sides of their parallel thresholds.

#include "core/data/data_frame.h"
#include "core/data/steps/date_parser.h"
#include "core/data/steps/step_executor.h"
#include "core/data/expr/expr_eval.h"

#include <QTest>

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

using namespace velmoracore;

namespace {

// Turns a parse result into one text, so that a single comparison covers whether there is a date,
// its nanoseconds and whether an offset was given, and a failure prints both sides. A result of 0
// ns with an offset shows as "0 UTC", no result as "none".
QString shown(const std::optional<dates::ParsedDate> &p)
{
    return p ? QStringLiteral("%1%2").arg(p->ns).arg(p->has_offset ? QStringLiteral(" UTC") : QString()) : QStringLiteral("none");
}

// What a join must give, written the plain way: keys in order of first appearance on the
// left, left rows in order within a key, each with its right partners in right order.
std::vector<std::pair<std::int64_t, std::int64_t>> expected_inner(const DataFrame &l, const DataFrame &r)
{
    auto key = [](const Column &c, std::int64_t i) { return c.is_na(i) ? QStringLiteral("<na>") : c.cell_text(i); };
    // The map sorts its keys, so the order of first appearance has to be kept apart in this list.
    std::vector<QString> order;
    std::map<QString, std::vector<std::int64_t>> lrows, rrows;
    for (std::int64_t i = 0; i < l.num_rows(); ++i) {
        const QString k = key(l.column(0), i);
        // The look-up must come before the access below: operator[] inserts the key, after which
        // no key would look new and the order list would stay empty.
        if (!lrows.count(k))
            order.push_back(k);
        lrows[k].push_back(i);
    }
    for (std::int64_t i = 0; i < r.num_rows(); ++i)
        rrows[key(r.column(0), i)].push_back(i);
    // Left keys 5, 3, 5 against right keys 3, 5 give the order 5, 3 and the pairs (0,1), (2,1),
    // (1,0): both rows of key 5 come before the row of key 3. A key without partners finds an
    // empty list on the right and adds nothing.
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const QString &k : order)
        for (std::int64_t a : lrows[k])
            for (std::int64_t b : rrows[k])
                out.push_back({a, b});
    return out;
}

} // namespace

// Qt Test calls the private slots one after another. A slot whose name ends in "_data" fills the
// table for the slot of the same name without that ending, which then runs once for each table
// row, so the two names must stay in step.
class TstStepsFastPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void iso_matches_free_form_data();
    void iso_matches_free_form();
    void parallel_date_conversion();
    void join_unique_right_data();
    void join_unique_right();
    void join_repeated_right_keys_data();
    void join_repeated_right_keys();
    void sort_two_keys_data();
    void sort_two_keys();
    void gather_keeps_very_long_texts();
    void group_small_int_keys_data();
    void group_small_int_keys();
    void group_sums_keep_row_order_data();
    void group_sums_keep_row_order();
    void filter_decimal_against_number_data();
    void filter_decimal_against_number();
    void filter_text_in_list();
    void filter_gathers_every_column_data();
    void filter_gathers_every_column();
    void filter_and_of_tests_data();
    void filter_and_of_tests();
    void time_sample_over_many_rows();
};

// Each row states whether the ISO parser takes the text, not whether the text is a date. "1 May
// 2024" is marked false although the free-form parser may read it.
void TstStepsFastPaths::iso_matches_free_form_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("iso"); // the fast path recognises it
    const std::pair<const char *, bool> cases[] = {
        {"2024-05-01", true},
        {"2024-05-01T10:20", true},
        {"2024-05-01 10:20:30", true},
        {"2024-05-01T10:20:30.5", true},
        {"2024-05-01T10:20:30.123456789", true},
        {"2024-05-01T10:20:30.1234567891234", true}, // digits beyond nanoseconds dropped
        {"1969-12-31T23:59:59.999", true},
        {"2024-05-01T10:20:30Z", true},
        {"2024-05-01T10:20:30+02:00", true},
        {"2024-05-01T10:20:30-05:30", true},
        {"2024-05-01T10:20:30.25+0130", true},
        {"2024-05-01 10:20-03", true},
        {"2024-02-29", true},
        {"1678-01-01", true},
        {"2261-12-31T23:59:59", true},
        {"2023-02-29", false},          // no such day
        {"2024-13-01", false},
        {"2024-05-01T24:00:00", false}, // out of range
        {"2024-05-01T10:60", false},
        {"2024-05-01T23:59:60", false}, // a leap second: the free-form parser decides
        {"1677-12-31", false},          // outside the nanosecond range
        {"2262-01-01", false},
        {"2024-05-01T10:20:30+24:00", false},
        {"2024-05-01T10:20:30.", false},
        {"2024-05-01t10:20:30z", false}, // lower case: the free-form parser reads it
        {"2024-05-01T9:20", false},
        {"2024-05-01T10:20:30 PM", false},
        {"2024-5-1", false},
        {"05/01/2024", false},
        {"1 May 2024", false},
        {"20240501", false},
        {"2024-05-01x", false},
        {"2024-05-01T10:20:30+02:00:00", false},
        {"not a date", false},
        {"", false},
        {"2024-05-01T10:20:30.123456789012345678901234567890123456789012345", false}, // too long
    };
    // The text serves as the row's name too, so a failure names the input that caused it.
    for (const auto &[text, iso] : cases)
        QTest::newRow(text) << QString::fromLatin1(text) << iso;
}

// Checks two promises for each text: the ISO parser accepts just the forms it is meant to and then
// agrees with the free-form parser, and the general entry point gives the free-form answer
// whichever parser did the work.
void TstStepsFastPaths::iso_matches_free_form()
{
    QFETCH(QString, text);
    QFETCH(bool, iso);
    const std::string s = text.toStdString();
    const auto fast = dates::parse_iso_datetime(s);
    const auto free_form = dates::parse_free_form_datetime(s);
    QCOMPARE(bool(fast), iso);
    // The two are compared only when the ISO parser gave a date. A refusal is no disagreement, it
    // merely hands the text on.
    if (fast)
        QCOMPARE(shown(fast), shown(free_form));
    // Runs for refused texts as well. If neither parser reads the text, both sides show "none", so
    // the entry point must not invent a date.
    QCOMPARE(shown(dates::parse_datetime(s)), shown(free_form));
}

// Runs the column conversion on generated texts and compares it row by row with the free-form
// parser called directly. The same texts are then spoiled in chosen places to check the reported
// row, and given one offset to check the time zone.
void TstStepsFastPaths::parallel_date_conversion()
{
    // Around the size of one parallel piece: values, missing values, "NaT", texts for the
    // free-form parser, and the first text that is not a date reported wherever it lies.
    for (std::int64_t n : {1, 16383, 16384, 16385, 100000}) {
        QStringList texts;
        for (std::int64_t r = 0; r < n; ++r) {
            // The order of these tests decides where the patterns overlap: row 135 is 3 modulo 11
            // and 5 modulo 13 and becomes missing, not "NaT". Row 0 meets none of them, so the
            // one-row case holds a plain ISO text. Days stop at 28, so they exist in each month.
            if (r % 11 == 3)
                texts << QString(); // missing
            else if (r % 13 == 5)
                texts << QStringLiteral("NaT");
            else if (r % 17 == 7)
                texts << QStringLiteral("May %1, 2024 1:45 PM").arg(1 + r % 28);
            else
                texts << QStringLiteral("2024-%1-%2T%3:05:06.%4")
                             .arg(1 + r % 12, 2, 10, QLatin1Char('0'))
                             .arg(1 + r % 28, 2, 10, QLatin1Char('0'))
                             .arg(r % 24, 2, 10, QLatin1Char('0'))
                             .arg(r % 1000);
        }
        // Starts at 0 rather than -1, so that the check after the call passes only if the
        // conversion itself writes -1 for "nothing wrong".
        std::int64_t bad = 0;
        const Column c = steps::parse_dates(Column::from_qstrings(texts), &bad);
        QCOMPARE(bad, std::int64_t(-1));
        QCOMPARE(c.size(), n);
        // None of these texts has an offset, so the column must stay without a time zone.
        QVERIFY(c.tz().isEmpty());
        for (std::int64_t r = 0; r < n; ++r) {
            const QString &t = texts[qsizetype(r)];
            // The expected value comes from the free-form parser even for the ISO texts, so a slip
            // in the fast path cannot hide in both sides of the comparison.
            const auto want = t.isNull() || t == QLatin1String("NaT") ? std::nullopt : dates::parse_free_form_datetime(t.toStdString());
            // With an expected date the row fails if it is missing or has other nanoseconds.
            // Without one it fails if it is not missing. The plain test is cheaper than a QCOMPARE
            // for each of up to 100,000 rows, and the message is built only on failure.
            if (want ? c.is_na(r) || c.value<std::int64_t>(r) != want->ns : !c.is_na(r))
                QFAIL(qPrintable(QStringLiteral("%1 rows: row %2 (%3)").arg(n).arg(r).arg(t)));
        }
        // The first bad text is the one reported, even when a later piece fails first.
        for (std::int64_t at : {n - 1, n / 2, std::int64_t(0)}) {
            // Works on a copy, so the bad texts of one round do not reach the next round or the
            // offset check below.
            QStringList broken = texts;
            broken[qsizetype(at)] = QStringLiteral("soon");
            // The second bad text fits only in the 100,000-row case, behind rows 50,000 and 0,
            // where it lands in rows 70,000 and 20,000. In the smaller cases the first one stands
            // alone.
            if (at + 20000 < n)
                broken[qsizetype(at + 20000)] = QStringLiteral("later");
            // A single bad text must cost the whole result: the returned column is empty and only
            // the row number is of use.
            QVERIFY(steps::parse_dates(Column::from_qstrings(broken), &bad).empty());
            QCOMPARE(bad, at);
        }
        // One offset among texts without one: naive, as pandas leaves them, each value the
        // time its text shows; offsets alone make the column UTC.
        QStringList offset = texts;
        // The offset goes in the last row, so the time zone can be settled only after all the
        // texts have been seen.
        offset[qsizetype(n - 1)] = QStringLiteral("2024-05-01T10:00:00+02:00");
        const Column u = steps::parse_dates(Column::from_qstrings(offset), &bad);
        // With one row the offset text is the whole column, so its value is moved to UTC: 10:00 at
        // +02:00 is 08:00. With more rows the others have no offset, and the same text keeps the
        // 10:00 it shows.
        if (n == 1) {
            QCOMPARE(u.tz(), QStringLiteral("UTC"));
            QCOMPARE(u.value<std::int64_t>(n - 1), dates::parse_free_form_datetime("2024-05-01T08:00:00")->ns);
        } else {
            QCOMPARE(u.tz(), QString());
            QCOMPARE(u.value<std::int64_t>(n - 1), dates::parse_free_form_datetime("2024-05-01T10:00:00")->ns);
        }
    }
}

// The row counts lie just below, at and above 65,536 and well past it, and each is crossed with
// all the key shapes, so every shape is tried at small and large sizes.
void TstStepsFastPaths::join_unique_right_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("shape");
    for (qint64 rows : {1, 10, 65535, 65536, 65537, 150000})
        for (const char *shape : {"some match", "no match", "all match", "one key", "missing keys", "unsigned keys", "many keys"})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(rows).arg(QLatin1String(shape)))) << rows << QString::fromLatin1(shape);
}

// Builds a left table with six kinds of column and a right table with unique keys, joins them and
// compares each cell with the source rows that expected_inner names. The positions in the column
// lists are used as numbers below, so a new column shifts those checks.
void TstStepsFastPaths::join_unique_right()
{
    // Every key at most once on the right, so each left row lands in one place: texts longer
    // than any short copy, missing values in the left columns, every type of column.
    QFETCH(qint64, rows);
    QFETCH(QString, shape);
    const std::int64_t n = rows;
    const bool unsigned_keys = shape == QLatin1String("unsigned keys");
    // 65,536 right keys: too many slots for two bytes a left row.
    const bool many = shape == QLatin1String("many keys");
    // With many keys the left keys run to 69,999 while the right side stops at 65,535, so some
    // left rows can still be without a partner.
    const std::int64_t key_range = many ? 70000 : 1500;
    // Unsigned keys start at 2 to the power 63, above the largest signed 64-bit value. They lie 3
    // apart while neighbouring doubles there are 2,048 apart, so a join that went through signed
    // numbers or doubles would mix them up.
    const std::uint64_t top = std::uint64_t(1) << 63;
    std::vector<std::int64_t> lk(static_cast<std::size_t>(n)), lv(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> lk_valid(static_cast<std::size_t>(n), 1), lv_valid(static_cast<std::size_t>(n), 1);
    Buffer<std::uint64_t> lu;
    std::vector<double> lf(static_cast<std::size_t>(n));
    std::vector<std::int64_t> when(static_cast<std::size_t>(n));
    std::vector<bool> flag(static_cast<std::size_t>(n));
    QStringList text;
    for (std::int64_t r = 0; r < n; ++r) {
        // Multiplying by 7919 spreads neighbouring rows over distant keys, and r / 3 shifts the
        // pattern as the rows go on, so equal keys do not simply lie at a fixed distance.
        const std::int64_t k = shape == QLatin1String("one key") ? 7 : (r * 7919 + r / 3) % key_range;
        lk[std::size_t(r)] = k;
        lu.push_back(top + std::uint64_t(k) * 3);
        // Only the validity mark changes. The number below it stays a plausible key, so a join
        // that forgot the mark would find partners for it.
        if (shape == QLatin1String("missing keys") && r % 9 == 4)
            lk_valid[std::size_t(r)] = 0;
        lv[std::size_t(r)] = r;
        lv_valid[std::size_t(r)] = r % 5 != 2;
        // Multiples of a quarter are exact in a double, so the cells can later be compared with
        // plain equality.
        lf[std::size_t(r)] = r % 6 == 1 ? std::nan("") : r * 0.25;
        when[std::size_t(r)] = r % 8 == 3 ? NAT : r * 1000000000LL;
        flag[std::size_t(r)] = r % 3 == 0;
        // The repeated letter gives up to 68 characters and the row number after it makes each
        // text different, so a text copied from a wrong row or cut short is noticed.
        text << (r % 10 == 9 ? QString() : QString(int(r % 70), QLatin1Char('a' + char(r % 26))) + QString::number(r));
    }
    // Right keys: half of the left keys (or none, or all) in a shuffled order, each once.
    std::vector<std::int64_t> rk;
    std::vector<std::uint8_t> rk_valid;
    for (std::int64_t k = 0; k < (many ? 65536 : 1500); ++k) {
        // 613 shares no factor with 1500, so the product runs through each key from 0 to 1499
        // once, out of order: 0, 613, 1226, 339 and so on. The large case simply counts down from
        // 65,535.
        const std::int64_t key = many ? 65535 - k : (k * 613) % 1500;
        // Picks the right keys by shape. "one key" keeps them all because its key 7 is odd and the
        // even-only rule at the end would drop it. "no match" keeps none and leaves an empty right
        // table.
        const bool keep = shape == QLatin1String("no match") ? false
                          : shape == QLatin1String("all match") || shape == QLatin1String("one key") || many ? true
                                                                                                          : key % 2 == 0;
        if (keep) {
            rk.push_back(key);
            rk_valid.push_back(1);
        }
    }
    if (shape == QLatin1String("missing keys")) { // missing matches missing, once
        // The 0 below the missing mark is also a real key on the right, since 0 is even and was
        // kept. Left rows with key 0 must match that one row and not this one.
        rk.push_back(0);
        rk_valid.push_back(0);
    }
    std::vector<Column> lc, rc;
    // Both sides must be built with the same type and the same formula, or equal keys would not
    // meet. Here k = 2 is 2 to the power 63 plus 6 on the left and on the right.
    if (unsigned_keys) {
        lc.push_back(Column::from_values<std::uint64_t>(DType::UINT64, std::move(lu)));
        Buffer<std::uint64_t> ru;
        for (std::int64_t k : rk)
            ru.push_back(top + std::uint64_t(k) * 3);
        rc.push_back(Column::from_values<std::uint64_t>(DType::UINT64, std::move(ru)));
    } else {
        lc.push_back(Column::from_int64(lk, lk_valid));
        rc.push_back(Column::from_int64(rk, rk_valid));
    }
    lc.push_back(Column::from_int64(lv, lv_valid));
    lc.push_back(Column::from_double(lf));
    lc.push_back(Column::from_datetime(when));
    lc.push_back(Column::from_bool(flag));
    lc.push_back(Column::from_qstrings(text));
    std::vector<std::int64_t> rv(rk.size());
    std::vector<std::int64_t> rn(rk.size());
    std::vector<std::uint8_t> rn_valid(rk.size(), 1);
    QStringList rt;
    for (std::size_t i = 0; i < rv.size(); ++i) {
        // Tens of the row's position: no two right rows share a value, so this column tells which
        // right row a joined row came from.
        rv[i] = std::int64_t(i) * 10;
        rn[i] = -std::int64_t(i);
        // Marks rows 1, 5, 9 and so on as missing while their number stays below the mark, which
        // gives an integer column with gaps on the right side.
        rn_valid[i] = i % 4 != 1;
        // Right texts: empty, short and past the short copies, one missing.
        rt << (i % 11 == 5 ? QString() : QString(int(i % 41), QLatin1Char('A' + char(i % 26))));
    }
    rc.push_back(Column::from_int64(rv));
    rc.push_back(Column::from_int64(rn, rn_valid));
    rc.push_back(Column::from_qstrings(rt));
    const DataFrame left = DataFrame::from_columns(
        {QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("f"), QStringLiteral("when"), QStringLiteral("flag"), QStringLiteral("t")},
        std::move(lc));
    const DataFrame right =
        DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("w"), QStringLiteral("n"), QStringLiteral("rt")}, std::move(rc));

    // The reference depends on the key columns alone. The other columns are checked through the
    // row numbers it returns.
    const auto want = expected_inner(left, right);
    // An inner join on k, with the last argument false so that no summary column is added. The key
    // appears once in the result, followed by the other left columns and then the right ones.
    const DataFrame j = steps::join(left, right, QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("inner"), QString(), false);
    QCOMPARE(j.num_rows(), std::int64_t(want.size()));
    QCOMPARE(j.columns(), (QStringList{QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("f"), QStringLiteral("when"),
                                       QStringLiteral("flag"), QStringLiteral("t"), QStringLiteral("w"), QStringLiteral("n"),
                                       QStringLiteral("rt")}));
    for (int c = 0; c < 6; ++c) {
        // Integer columns with a gap among the joined rows become decimals, as in pandas.
        bool gap = false;
        // What counts is a gap among the joined rows, not in the source column. For "no match" the
        // joined table is empty, so v keeps its integer type although its source may have gaps.
        for (const auto &[a, b] : want)
            gap = gap || left.column(c).is_na(a);
        const bool to_float = dtype_is_integer(left.column(c).dtype()) && gap;
        QCOMPARE(j.column(c).dtype_name(), to_float ? QStringLiteral("float64") : left.column(c).dtype_name());
    }
    for (std::int64_t i = 0; i < j.num_rows(); ++i) {
        const auto [a, b] = want[std::size_t(i)];
        // The first six columns come from the left and are checked in one way. The right ones
        // follow one by one, since their positions differ between the two tables.
        for (int c = 0; c < 6; ++c) {
            const Column &got = j.column(c), &src = left.column(c);
            // Missing must agree first, and then the value only where there is one. Numbers are
            // compared as doubles because an integer column may have become decimal, which would
            // also change how its cells print. Dates, flags and texts are compared by what they
            // show.
            const bool same = got.is_na(i) == src.is_na(a)
                              && (got.is_na(i)
                                  || (dtype_is_numeric(got.dtype()) ? got.as_double(i) == src.as_double(a) : got.cell_text(i) == src.cell_text(a)));
            if (!same)
                QFAIL(qPrintable(QStringLiteral("row %1, column %2").arg(i).arg(left.col_name(c))));
        }
        // Read directly as a 64-bit integer, as this column has no missing values and so must keep
        // its type through an inner join.
        if (j.column(6).value<std::int64_t>(i) != right.column(1).value<std::int64_t>(b))
            QFAIL(qPrintable(QStringLiteral("row %1, right column").arg(i)));
        // A right integer with gaps among the joined rows becomes decimal, as in pandas.
        const Column &n_got = j.column(7), &n_src = right.column(2);
        if (n_got.is_na(i) != n_src.is_na(b) || (!n_got.is_na(i) && n_got.as_double(i) != n_src.as_double(b)))
            QFAIL(qPrintable(QStringLiteral("row %1, right column with gaps").arg(i)));
        const Column &t_got = j.column(8), &t_src = right.column(3);
        // The texts are compared even for missing cells, so a missing cell must also print the
        // same before and after the join.
        if (t_got.is_na(i) != t_src.is_na(b) || t_got.cell_text(i) != t_src.cell_text(b))
            QFAIL(qPrintable(QStringLiteral("row %1, right text").arg(i)));
    }
    // With the summary column every row is found on both sides.
    const DataFrame m = steps::join(left, right, QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("inner"), QString(), true);
    QCOMPARE(m.num_rows(), j.num_rows());
    const Column &merge = m.column(QStringLiteral("_merge"));
    for (std::int64_t i = 0; i < m.num_rows(); ++i)
        if (merge.cell_text(i) != QLatin1String("both"))
            QFAIL(qPrintable(QStringLiteral("row %1: %2").arg(i).arg(merge.cell_text(i))));
}

// The three kinds put the same key numbers into an integer, a text and a decimal column, so that
// each key type meets the same pattern of repeats and gaps.
void TstStepsFastPaths::join_repeated_right_keys_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("kind");
    for (qint64 rows : {1, 7, 40000, 100003})
        for (const char *kind : {"integer", "text", "decimal"})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(rows).arg(QLatin1String(kind)))) << rows << QString::fromLatin1(kind);
}

// Each left row may give several joined rows or none. The value columns carry row marks, so the
// check tells exactly which pair stands in each place and not only that the keys agree.
void TstStepsFastPaths::join_repeated_right_keys()
{
    // Keys 0 to 3 times on the right, missing keys on both sides, left rows spread over many
    // chunks with a key's first row late in the data: pandas' order and every pair kept.
    QFETCH(qint64, rows);
    QFETCH(QString, kind);
    const std::int64_t n = rows;
    // Turns key numbers into a column of the wanted kind. Different numbers stay different in each
    // kind, so the expected pairs do not depend on it.
    auto key_col = [&](const std::vector<std::int64_t> &k, const std::vector<std::uint8_t> &valid) {
        if (kind == QLatin1String("text")) {
            QStringList t;
            for (std::size_t i = 0; i < k.size(); ++i)
                t << (valid[i] ? QStringLiteral("key-%1").arg(k[i]) : QString());
            return Column::from_qstrings(t);
        }
        if (kind == QLatin1String("decimal")) {
            std::vector<double> d(k.size());
            // Halves below and above zero, exact in a double: key 0 becomes -40, key 80 becomes 0
            // and key 499 becomes 209.5. NaN is the missing key here, where the other kinds use a
            // mark or a null text.
            for (std::size_t i = 0; i < k.size(); ++i)
                d[i] = valid[i] ? k[i] * 0.5 - 40 : std::nan("");
            return Column::from_double(d);
        }
        return Column::from_int64(k, valid);
    };
    std::vector<std::int64_t> lk(static_cast<std::size_t>(n)), lv(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> lvalid(static_cast<std::size_t>(n), 1);
    // The remainder by 499 never gives 499, so this key belongs to the last three rows alone. With
    // one row that row has it. With seven rows it is in rows 4 to 6, of which row 6 is then marked
    // missing.
    for (std::int64_t r = 0; r < n; ++r) {
        // Key 499 first shows up in the last rows.
        lk[std::size_t(r)] = r >= n - 3 ? 499 : (r * 7919 + r / 5) % 499;
        lvalid[std::size_t(r)] = r % 13 != 6;
        lv[std::size_t(r)] = r;
    }
    std::vector<std::int64_t> rk, rv;
    std::vector<std::uint8_t> rvalid;
    for (std::int64_t k = 0; k < 520; ++k) {
        // 211 shares no factor with 520, so each key comes up once in mixed order. Its remainder
        // by 4 sets the number of copies: key 499 gets three here, key 500 none.
        const std::int64_t key = (k * 211) % 520;
        for (std::int64_t rep = 0; rep < key % 4; ++rep) {
            rk.push_back(key);
            rvalid.push_back(1);
            // The size after the push is the row's position counted from 1, so no two right rows
            // share a value and their order within a key can be checked.
            rv.push_back(std::int64_t(rk.size()));
        }
        // Puts the missing keys in the middle of the right table. Key 0 has no copies of its own,
        // so the 0 below these marks would give left rows with key 0 a false partner if the marks
        // were ignored.
        if (k == 100) { // missing keys match missing keys, twice
            for (int rep = 0; rep < 2; ++rep) {
                rk.push_back(0);
                rvalid.push_back(0);
                rv.push_back(-std::int64_t(rk.size()));
            }
        }
    }
    // A fourth copy of key 499, far from the other three. Its 999 is above the row marks of the
    // others, which end at 782, and must come last among the partners of each left row with that
    // key.
    rk.push_back(499);
    rvalid.push_back(1);
    rv.push_back(999);
    std::vector<Column> lc, rc;
    lc.push_back(key_col(lk, lvalid));
    lc.push_back(Column::from_int64(lv));
    rc.push_back(key_col(rk, rvalid));
    rc.push_back(Column::from_int64(rv));
    const DataFrame left = DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("v")}, std::move(lc));
    const DataFrame right = DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("w")}, std::move(rc));
    const auto want = expected_inner(left, right);
    // Asks for the summary column in the same call, so pairs, order and summary are checked on one
    // result.
    const DataFrame j = steps::join(left, right, QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("inner"), QString(), true);
    QCOMPARE(j.num_rows(), std::int64_t(want.size()));
    QCOMPARE(j.columns(), (QStringList{QStringLiteral("k"), QStringLiteral("v"), QStringLiteral("w"), QStringLiteral("_merge")}));
    for (std::int64_t i = 0; i < j.num_rows(); ++i) {
        const auto [a, b] = want[std::size_t(i)];
        const bool key_ok = j.column(0).is_na(i) == left.column(0).is_na(a)
                            && (j.column(0).is_na(i)
                                || (kind == QLatin1String("text") ? j.column(0).cell_text(i) == left.column(0).cell_text(a)
                                                                  : j.column(0).as_double(i) == left.column(0).as_double(a)));
        // The left column v holds the row number itself, so it can be compared with a directly.
        // The right column is compared with its source row b.
        if (!key_ok || j.column(1).as_double(i) != double(a) || j.column(2).as_double(i) != right.column(1).as_double(b)
            || j.column(3).cell_text(i) != QLatin1String("both"))
            QFAIL(qPrintable(QStringLiteral("row %1: want left %2, right %3").arg(i).arg(a).arg(b)));
    }
}

// One text leaves the order to the ties and the second key, sixteen give long runs of equal texts,
// and 5,000 leave short runs. The sizes lie around 65,536 and well past it.
void TstStepsFastPaths::sort_two_keys_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<int>("texts"); // distinct texts (1: all equal)
    for (qint64 rows : {2, 65535, 65536, 65537, 120000})
        for (int texts : {1, 16, 5000})
            QTest::newRow(qPrintable(QStringLiteral("%1 rows, %2 texts").arg(rows).arg(texts))) << rows << texts;
}

void TstStepsFastPaths::sort_two_keys()
{
    // A text and an integer key in both directions: ties in row order, missing values last.
    QFETCH(qint64, rows);
    QFETCH(int, texts);
    const std::int64_t n = rows;
    QStringList t;
    std::vector<std::int64_t> v(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> valid(static_cast<std::size_t>(n), 1);
    for (std::int64_t r = 0; r < n; ++r) {
        // Missing is decided first, then empty, then the short text. The last branch pads to 40
        // digits, so those texts have at least their first 41 characters in common and differ only
        // near the end. With a single text the two middle branches are off, so all texts present
        // are equal.
        if (r % 13 == 6)
            t << QString(); // missing
        else if (texts > 1 && r % 29 == 0)
            t << QStringLiteral(""); // empty, a value
        else if (texts > 1 && r % 31 == 1)
            t << QStringLiteral("ci%1").arg(r % 3); // shorter than the common beginning
        else
            t << QStringLiteral("city %1").arg((r * 31) % texts, 40, 10, QLatin1Char('0'));
        // Only 20 different values, from -10 to 9, so equal pairs of text and number are frequent
        // and the row order within ties is really tested.
        v[std::size_t(r)] = (r * 7) % 20 - 10;
        valid[std::size_t(r)] = r % 17 != 3;
    }
    std::vector<Column> cols;
    cols.push_back(Column::from_qstrings(t));
    cols.push_back(Column::from_int64(v, valid));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("t"), QStringLiteral("v")}, std::move(cols));
    // The text alone, in both directions, against the texts' bytes (made once: under the
    // address checker a conversion per comparison took most of the time).
    std::vector<std::string> bytes(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r)
        bytes[std::size_t(r)] = t[qsizetype(r)].toStdString();
    // Sorting by the text alone leaves many ties, each of which must keep the order of the rows in
    // both directions. A descending sort made by reversing an ascending one would fail here.
    for (bool asc : {true, false}) {
        std::vector<std::int64_t> want(static_cast<std::size_t>(n));
        std::iota(want.begin(), want.end(), 0);
        // The expected order is a list of row numbers sorted with a stable sort. std::sort would
        // leave equal texts in no fixed order and make the reference useless for ties.
        std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
            const QString &x = t[qsizetype(a)], &y = t[qsizetype(b)];
            // Missing goes last in both directions, so this comes before the direction is looked
            // at. It is also needed because Qt treats a null and an empty QString as equal, while
            // here the empty one is a value.
            if (x.isNull() != y.isNull())
                return y.isNull();
            const std::string &bx = bytes[std::size_t(a)], &by = bytes[std::size_t(b)];
            return asc ? bx < by : bx > by;
        });
        // The sorted table keeps the label each row had before, and the labels started as the row
        // numbers. Reading them from top to bottom gives the order the sort chose.
        const DataFrame s = steps::sort(df, {QStringLiteral("t")}, {asc});
        for (std::int64_t i = 0; i < n; ++i)
            if (s.row_label(i).as_int() != want[std::size_t(i)])
                QFAIL(qPrintable(QStringLiteral("text ascending %1: row %2").arg(asc).arg(i)));
    }
    // One key ascending and the other descending, both ways round, so a sort that used one
    // direction for both keys would be caught.
    for (const auto &[asc_t, asc_v] : {std::pair{true, false}, std::pair{false, true}}) {
        std::vector<std::int64_t> want(static_cast<std::size_t>(n));
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
            const QString &x = t[qsizetype(a)], &y = t[qsizetype(b)];
            if (x.isNull() != y.isNull())
                return y.isNull();
            if (x != y)
                return asc_t ? x < y : x > y;
            // Missing numbers go behind the present ones in either direction. If both are missing
            // the marks are equal, the comparison is false both ways and the rows stay a tie, as a
            // strict ordering requires.
            if (!valid[std::size_t(a)] || !valid[std::size_t(b)])
                return valid[std::size_t(a)] > valid[std::size_t(b)];
            return asc_v ? v[std::size_t(a)] < v[std::size_t(b)] : v[std::size_t(a)] > v[std::size_t(b)];
        });
        const DataFrame s = steps::sort(df, {QStringLiteral("t"), QStringLiteral("v")}, {asc_t, asc_v});
        for (std::int64_t i = 0; i < n; ++i)
            if (s.row_label(i).as_int() != want[std::size_t(i)])
                QFAIL(qPrintable(QStringLiteral("ascending %1/%2: row %3").arg(asc_t).arg(asc_v).arg(i)));
    }
}

// Checks that sizes and positions of texts survive when the rows are copied in another order and
// one text is far larger than all the others together.
void TstStepsFastPaths::gather_keeps_very_long_texts()
{
    // A text of more than 16 MB among many short ones and missing ones, reordered by a sort.
    const std::int64_t n = 70000;
    QStringList t;
    std::vector<std::int64_t> key(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        // The keys fall from 70,000 to 1, so an ascending sort turns the table round and each row
        // has to move.
        key[std::size_t(r)] = n - r;
        t << (r % 9 == 4 ? QString() : QStringLiteral("row %1").arg(r));
    }
    // Row 1000 is one of the present texts, as 1000 is 1 modulo 9. The text has 17,825,795
    // characters, and the different ending shows whether its last bytes were kept.
    t[1000] = QString(17 << 20, QLatin1Char('x')) + QStringLiteral("end");
    std::vector<Column> cols;
    cols.push_back(Column::from_int64(key));
    cols.push_back(Column::from_qstrings(t));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("k"), QStringLiteral("t")}, std::move(cols));
    const DataFrame s = steps::sort(df, {QStringLiteral("k")}, {true});
    for (std::int64_t i = 0; i < n; ++i) {
        // Place 0 must hold row 69,999 and place 69,999 row 0.
        const qsizetype r = qsizetype(n - 1 - i);
        if (s.column(1).is_na(i) != t[r].isNull() || (!t[r].isNull() && s.column(1).str(i) != t[r].toStdString()))
            QFAIL(qPrintable(QStringLiteral("row %1").arg(i)));
    }
}

// The row counts lie below, just under, at and past 200,000. The shapes vary how the keys fill
// their range and when the lowest and highest keys first appear.
void TstStepsFastPaths::group_small_int_keys_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("shape");
    for (qint64 rows : {1000, 199999, 200000, 300001})
        for (const char *shape : {"every key", "gaps in the range", "one group", "negative keys", "every key missing", "a key first seen late",
                                  "keys past both ends of the first rows' range"})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(rows).arg(QLatin1String(shape)))) << rows << QString::fromLatin1(shape);
}

// Groups the same table twice, with and without the integer column, checks the first result
// against sums kept in a map, and the second against the first.
void TstStepsFastPaths::group_small_int_keys()
{
    // One integer key over few values; sums, means, counts and deviations of several columns
    // read together (decimals with missing values, integers with gaps, truth values), against a
    // plain reference. The values are halves, so every sum is exact in any order.
    QFETCH(qint64, rows);
    QFETCH(QString, shape);
    const std::int64_t n = rows;
    std::vector<std::int64_t> key(static_cast<std::size_t>(n)), iv(static_cast<std::size_t>(n));
    std::vector<double> dv(static_cast<std::size_t>(n)), dw(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> iv_valid(static_cast<std::size_t>(n), 1);
    // No group at all: every row left out.
    const bool no_key = shape == QLatin1String("every key missing");
    // In the one shape without keys all marks are 0. The key numbers below are filled in as usual
    // and must not form groups.
    std::vector<std::uint8_t> key_valid(static_cast<std::size_t>(n), no_key ? 0 : 1);
    std::vector<bool> bv(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        // 7919 shares no factor with 1000, so any 1,000 rows in sequence hold each key once. With
        // just 1,000 rows each group has a single row, which tests the groups without a deviation
        // and those whose only value is missing.
        std::int64_t k = (r * 7919) % 1000;
        if (shape == QLatin1String("gaps in the range"))
            k = (k % 3 == 1) ? k + 1 : k; // no key leaves 1 mod 3
        else if (shape == QLatin1String("one group"))
            k = 42;
        else if (shape == QLatin1String("negative keys"))
            k -= 500;
        else if (shape == QLatin1String("a key first seen late") && k == 999 && r < 150000)
            k = 998;
        else if (shape == QLatin1String("keys past both ends of the first rows' range") && r < 150000)
            k = std::clamp<std::int64_t>(k, 1, 998);
        key[std::size_t(r)] = k;
        // The decimal columns hold multiples of one half within a small range. The sums are thus
        // exact in a double, and threads may add the parts in any order without changing the
        // expected result.
        dv[std::size_t(r)] = r % 11 == 3 ? std::nan("") : double(r % 97) * 0.5;
        dw[std::size_t(r)] = double(r % 13) - 6.5;
        iv[std::size_t(r)] = r % 23;
        iv_valid[std::size_t(r)] = r % 7 != 2;
        bv[std::size_t(r)] = r % 3 == 0;
    }
    std::vector<Column> cols;
    // The validity marks are passed only when all keys are missing. The other shapes hand over a
    // key column without marks.
    cols.push_back(no_key ? Column::from_int64(key, key_valid) : Column::from_int64(key));
    cols.push_back(Column::from_double(dv));
    cols.push_back(Column::from_double(dw));
    cols.push_back(Column::from_int64(iv, iv_valid));
    cols.push_back(Column::from_bool(bv));
    const QStringList names = {QStringLiteral("k"), QStringLiteral("d"), QStringLiteral("w"), QStringLiteral("i"), QStringLiteral("b")};
    const DataFrame df = DataFrame::from_columns(names, std::move(cols));
    const QStringList all = {QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count"), QStringLiteral("std")};
    const DataFrame g = steps::group_by(df, {QStringLiteral("k")},
                                        {{QStringLiteral("d"), all}, {QStringLiteral("w"), all}, {QStringLiteral("i"), all},
                                         {QStringLiteral("b"), QStringList{QStringLiteral("mean"), QStringLiteral("count")}}});
    // Plain totals per group for the four value columns d, w, i and b: the sum, the sum of squares
    // and the number of present values.
    struct Acc {
        double sum[4] = {};
        double sq[4] = {};
        std::int64_t cnt[4] = {};
    };
    // A map keeps its keys sorted, and the grouped table is expected in ascending key order, so
    // both can be walked side by side with one row counter.
    std::map<std::int64_t, Acc> want;
    // With no keys the loop is skipped altogether. The map stays empty and the result must have no
    // rows, though it must still have all its columns.
    for (std::int64_t r = 0; r < n && !no_key; ++r) {
        Acc &a = want[key[std::size_t(r)]];
        // Missing integers become NaN here so that one test can leave out the gaps of all columns.
        // Truth values count as 1 and 0, so their mean is the share of true rows.
        const double v[4] = {dv[std::size_t(r)], dw[std::size_t(r)], iv_valid[std::size_t(r)] ? double(iv[std::size_t(r)]) : std::nan(""),
                             bv[std::size_t(r)] ? 1.0 : 0.0};
        for (int c = 0; c < 4; ++c)
            if (!std::isnan(v[c])) {
                a.sum[c] += v[c];
                a.sq[c] += v[c] * v[c];
                ++a.cnt[c];
            }
    }
    QCOMPARE(g.num_rows(), std::int64_t(want.size()));
    QCOMPARE(g.columns(), (QStringList{QStringLiteral("k"), QStringLiteral("d_sum"), QStringLiteral("d_mean"), QStringLiteral("d_count"),
                                      QStringLiteral("d_std"), QStringLiteral("w_sum"), QStringLiteral("w_mean"), QStringLiteral("w_count"),
                                      QStringLiteral("w_std"), QStringLiteral("i_sum"), QStringLiteral("i_mean"), QStringLiteral("i_count"),
                                      QStringLiteral("i_std"), QStringLiteral("b_mean"), QStringLiteral("b_count")}));
    QCOMPARE(g.column(9).dtype(), DType::INT64); // integer sums stay integers
    std::int64_t row = 0;
    for (const auto &[k, a] : want) {
        QCOMPARE(g.column(0).value<std::int64_t>(row), k);
        for (int c = 0; c < 3; ++c) {
            // Column 0 is the key and each of d, w and i takes four columns, so c = 2 starts at
            // column 9, the integer sum.
            const int at = 1 + 4 * c;
            const QString what = QStringLiteral("key %1, column %2").arg(k).arg(names[c + 1]);
            // A group whose values are all missing has the sum 0 and the count 0, while its mean
            // is NaN. The sum must be equal to the last bit, which the halves allow.
            QVERIFY2(g.column(at).as_double(row) == a.sum[c], qPrintable(what));
            const double mean = g.column(at + 1).as_double(row);
            QVERIFY2(a.cnt[c] ? mean == a.sum[c] / double(a.cnt[c]) : std::isnan(mean), qPrintable(what));
            QVERIFY2(g.column(at + 2).value<std::int64_t>(row) == a.cnt[c], qPrintable(what));
            const double sd = g.column(at + 3).as_double(row);
            if (a.cnt[c] < 2) {
                QVERIFY2(std::isnan(sd), qPrintable(what)); // one value has no deviation
            } else {
                // The sample variance from totals: values 0.5 and 1.5 have the sum 2 and the
                // squares 2.5, so (2.5 - 4 / 2) / 1 = 0.5. This takes other steps than a running
                // deviation, so the result is compared within a small tolerance.
                const double var = (a.sq[c] - a.sum[c] * a.sum[c] / double(a.cnt[c])) / double(a.cnt[c] - 1);
                QVERIFY2(std::abs(sd - std::sqrt(var)) < 1e-6, qPrintable(what));
            }
        }
        // The truth column has no missing values, so the count in each group is at least 1 and the
        // division needs no check.
        QCOMPARE(g.column(13).as_double(row), a.sum[3] / double(a.cnt[3]));
        QCOMPARE(g.column(14).value<std::int64_t>(row), a.cnt[3]);
        ++row;
    }
    // Asked only what the sums answer (no integer sum), the groups are read from the key by the
    // sums themselves: the same groups and figures.
    const DataFrame s = steps::group_by(df, {QStringLiteral("k")},
                                        {{QStringLiteral("d"), all}, {QStringLiteral("w"), all},
                                         {QStringLiteral("b"), QStringList{QStringLiteral("mean"), QStringLiteral("count")}}});
    QCOMPARE(s.num_rows(), g.num_rows());
    // Gives for each column of the second result its place in the first. The four integer columns,
    // 9 to 12, were not asked for, so the truth column's mean and count move from 13 and 14 to 9
    // and 10.
    const int same[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 14};
    for (int c = 0; c < int(std::size(same)); ++c)
        for (std::int64_t r = 0; r < s.num_rows(); ++r)
            if (s.column(c).cell_text(r) != g.column(same[c]).cell_text(r))
                QFAIL(qPrintable(QStringLiteral("%1, group %2: %3 instead of %4")
                                     .arg(s.columns()[c]).arg(r).arg(s.column(c).cell_text(r), g.column(same[c]).cell_text(r))));
}

void TstStepsFastPaths::group_sums_keep_row_order_data()
{
    QTest::addColumn<int>("groups");
    QTest::addColumn<int>("threads"); // 0: all the machine's
    // Up to 4,096 groups, at least 16 to a run and more runs than threads (100 groups at 2 and
    // 3 threads, 300 to 4,096 at 2 threads to all), each thread adds its block in the cache, run
    // after run behind the thread before; the others copy the rows out by runs of groups first.
    // One thread: one lane.
    for (int groups : {100, 300, 1000, 4096, 5000})
        for (int threads : {1, 2, 3, 8, 0})
            QTest::newRow(qPrintable(QStringLiteral("%1 groups, %2 threads").arg(groups).arg(threads))) << groups << threads;
}

// The expected sums depend on the order of the additions, so the engine must reach the same bits
// with each number of groups and threads.
void TstStepsFastPaths::group_sums_keep_row_order()
{
    // Values from 1e-8 to 1e8 in size, whose sums change with their order, over enough rows for
    // the parallel paths: each group's sum is pandas' (compensated, value by value in row order),
    // its count and mean follow, and its deviation is the running one (Welford) in row order.
    // Two decimal columns (one with NaNs) take the paired adding; a decimal column with missing
    // values, an integer one with gaps and a deviation take the general one.
    QFETCH(int, groups);
    QFETCH(int, threads);
    const std::int64_t n = 300001;
    // Scrambles the bits of a row number with unsigned arithmetic, which wraps by definition. The
    // values look random but are the same in each run, so a failure can be repeated.
    auto mix = [](std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    };
    const auto rows = static_cast<std::size_t>(n);
    std::vector<std::int64_t> key(rows), iv(rows);
    std::vector<double> a(rows), b(rows);
    std::vector<std::uint8_t> a_valid(rows), i_valid(rows);
    for (std::int64_t r = 0; r < n; ++r) {
        const std::uint64_t h = mix(std::uint64_t(r)), h2 = mix(h);
        // Keys run from -7 to groups - 8, so the smallest key is not 0 and has to be taken off
        // before a key can serve as a position. Even with 5,000 groups there are about 60 rows to
        // a group.
        key[std::size_t(r)] = std::int64_t(h % std::uint64_t(groups)) - 7;
        // A whole number from -1000 to 1000, times a power of ten from -8 to 8, divided by 3 so
        // that most values have no exact double. Sums of such values show each change in the order
        // of adding.
        a[std::size_t(r)] = (double(h2 % 2001) - 1000.0) * std::pow(10.0, double(h2 / 2001 % 17) - 8.0) / 3.0;
        b[std::size_t(r)] = r % 13 == 5 ? std::nan("") : double(h2 % 1000003) * 1e-3 + 1e7 * double(h % 3 == 0);
        // The missing mark here lies over an ordinary number, unlike the NaN in column b. Code
        // that looked only for NaN would add values that are not there.
        a_valid[std::size_t(r)] = r % 11 != 4;
        iv[std::size_t(r)] = std::int64_t(h2 % 100000) - 50000;
        i_valid[std::size_t(r)] = r % 7 != 2;
    }
    // The reference for one group and one column. It carries the compensated sum and the running
    // mean and squared deviations side by side, and must be fed in row order.
    struct Want {
        double sum = 0, comp = 0, mean = 0, m2 = 0;
        std::int64_t cnt = 0;
        void add(double v)
        {
            if (std::isnan(v))
                return;
            ++cnt;
            // comp holds what rounding added too much, negative when something was lost. Adding 1
            // to 1e16 leaves the sum at 1e16 and comp at -1, and the next 1 is then added as 2,
            // which the sum can hold. The operations must stay in this order: simplified as
            // algebra, comp would be zero.
            const double y = v - comp, t = sum + y;
            comp = (t - sum) - y;
            sum = t;
            const double old = mean;
            // One factor uses the mean before the update and one the mean after it. Values 2 and 4
            // move the mean from 2 to 3 and add (4 - 3) * (4 - 2) = 2 to m2, which over a count of
            // 2 less 1 gives the variance 2.
            mean += (v - old) / double(cnt);
            m2 += (v - mean) * (v - old);
        }
    };
    std::map<std::int64_t, std::array<Want, 4>> want; // a, b, a with gaps, i
    // A single pass in row order is what defines the expected sums. Filling the groups in any
    // other order would change their last bits.
    for (std::int64_t r = 0; r < n; ++r) {
        auto &w = want[key[std::size_t(r)]];
        w[0].add(a[std::size_t(r)]);
        w[1].add(b[std::size_t(r)]);
        w[2].add(a_valid[std::size_t(r)] ? a[std::size_t(r)] : std::nan(""));
        w[3].add(i_valid[std::size_t(r)] ? double(iv[std::size_t(r)]) : std::nan(""));
    }
    std::vector<Column> cols;
    cols.push_back(Column::from_int64(key));
    cols.push_back(Column::from_double(a));
    cols.push_back(Column::from_double(b));
    // Built from values and marks, so the numbers of a stay in the column under the missing marks.
    // The third expected figure leaves those rows out.
    cols.push_back(Column::from_values(DType::FLOAT64, Buffer<double>(a.begin(), a.end()), Buffer<std::uint8_t>(a_valid.begin(), a_valid.end())));
    cols.push_back(Column::from_int64(iv, i_valid));
    const DataFrame df = DataFrame::from_columns(
        {QStringLiteral("k"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("g"), QStringLiteral("i")}, std::move(cols));
    const QStringList sums = {QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count")};
    const QStringList devs = {QStringLiteral("sum"), QStringLiteral("count"), QStringLiteral("std")};
    DataFrame paired, general;
    // Both groupings run within one callable, so the thread limit below holds for both. The
    // results are stored outside it, and execute returns only when the work is done.
    auto run = [&] {
        paired = steps::group_by(df, {QStringLiteral("k")}, {{QStringLiteral("a"), sums}, {QStringLiteral("b"), sums}});
        general = steps::group_by(df, {QStringLiteral("k")}, {{QStringLiteral("g"), devs}, {QStringLiteral("i"), QStringList{QStringLiteral("mean"), QStringLiteral("std")}}});
    };
    // A task arena limits how many threads the parallel loops started inside it may use. With 0
    // the call runs directly under the default limits.
    if (threads > 0)
        tbb::task_arena(threads).execute(run);
    else
        run();
    QCOMPARE(paired.num_rows(), std::int64_t(want.size()));
    QCOMPARE(general.num_rows(), std::int64_t(want.size()));
    // Compares the bits, not the values: a difference in the last digit fails, and so would 0.0
    // against -0.0. QCOMPARE would not do, since it allows doubles a small relative difference.
    auto same = [](double got, double expect) { return std::memcmp(&got, &expect, sizeof got) == 0; };
    std::int64_t row = 0;
    for (const auto &[k, w] : want) {
        const QString at = QStringLiteral("key %1").arg(k);
        QCOMPARE(paired.column(0).value<std::int64_t>(row), k);
        for (int c = 0; c < 2; ++c) {
            const int col = 1 + 3 * c;
            QVERIFY2(same(paired.column(col).as_double(row), w[std::size_t(c)].sum), qPrintable(at));
            // The expected mean is the compensated sum divided by the count. The running mean in
            // Want is there only to build m2 and may differ from this in its last bits.
            QVERIFY2(same(paired.column(col + 1).as_double(row), w[std::size_t(c)].sum / double(w[std::size_t(c)].cnt)), qPrintable(at));
            QVERIFY2(paired.column(col + 2).value<std::int64_t>(row) == w[std::size_t(c)].cnt, qPrintable(at));
        }
        QVERIFY2(same(general.column(1).as_double(row), w[2].sum), qPrintable(at));
        QVERIFY2(general.column(2).value<std::int64_t>(row) == w[2].cnt, qPrintable(at));
        QVERIFY2(same(general.column(3).as_double(row), std::sqrt(w[2].m2 / double(w[2].cnt - 1))), qPrintable(at));
        QVERIFY2(same(general.column(4).as_double(row), w[3].sum / double(w[3].cnt)), qPrintable(at));
        QVERIFY2(same(general.column(5).as_double(row), std::sqrt(w[3].m2 / double(w[3].cnt - 1))), qPrintable(at));
        ++row;
    }
}

// Crosses each operator with an integer, a negative zero, a decimal and a missing number, at a few
// rows and on both sides of 65,536.
void TstStepsFastPaths::filter_decimal_against_number_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("number"); // as written in the expression
    for (qint64 rows : {7, 65535, 65536, 100001})
        for (const char *op : {"==", "!=", "<", "<=", ">", ">="})
            for (const char *number : {"2", "-0.0", "2.5", "SQRT(-1)"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(rows).arg(QLatin1String(op), QLatin1String(number))))
                    << rows << QString::fromLatin1(op) << QString::fromLatin1(number);
}

// Tests the comparison by itself, with its sides exchanged, and as part of an "or" and an "and",
// each time against a plain loop over the same numbers.
void TstStepsFastPaths::filter_decimal_against_number()
{
    // A decimal column with missing values, zeros of both signs and infinities against one
    // number (an integer, a decimal, a missing number): the same rows as the number on the left
    // with the mirrored operator, and as pandas keeps them (missing only passes "!=").
    QFETCH(qint64, rows);
    QFETCH(QString, op);
    QFETCH(QString, number);
    const std::int64_t n = rows;
    const double inf = std::numeric_limits<double>::infinity();
    const double special[] = {std::nan(""), 0.0, -0.0, inf, -inf, 2.0, 2.5};
    std::vector<double> x(static_cast<std::size_t>(n));
    // Each fifth row takes the next special value, so all seven are met within 35 rows. The others
    // run from -1 to 3 in steps of one half and so include 2 and 2.5. The seven-row case reaches
    // only NaN and 0.0 of the special ones.
    for (std::int64_t r = 0; r < n; ++r)
        x[std::size_t(r)] = r % 5 == 0 ? special[(r / 5) % 7] : double(r % 9) * 0.5 - 1.0;
    std::vector<Column> cols;
    cols.push_back(Column::from_double(x));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("x")}, std::move(cols));
    // The square root of -1 is how the expression writes a missing number, so the reference uses
    // NaN for it.
    const double y = number == QLatin1String("SQRT(-1)") ? std::nan("") : number.toDouble();
    // The expected answer for one value. The missing case is settled first for both sides, so if
    // the number is NaN, "!=" keeps all rows and the other operators keep none.
    auto holds = [&](double v) {
        if (std::isnan(v) || std::isnan(y))
            return op == QLatin1String("!=");
        if (op == QLatin1String("=="))
            return v == y;
        if (op == QLatin1String("!="))
            return v != y;
        if (op == QLatin1String("<"))
            return v < y;
        if (op == QLatin1String("<="))
            return v <= y;
        if (op == QLatin1String(">"))
            return v > y;
        return v >= y;
    };
    // The condition alone, or'ed with "is missing" and and'ed with "not negative".
    std::vector<std::int64_t> want, want_or, want_and;
    for (std::int64_t r = 0; r < n; ++r) {
        const double v = x[std::size_t(r)];
        if (holds(v))
            want.push_back(r);
        // A missing value differs even from itself, so col[x] != col[x] is true for just the
        // missing rows, which this loop finds with isnan.
        if (holds(v) || std::isnan(v))
            want_or.push_back(r);
        // The second test fails for NaN, so the missing rows that "!=" lets through are dropped
        // again. Negative zero passes, as -0.0 >= 0 is true.
        if (holds(v) && v >= 0)
            want_and.push_back(r);
    }
    // The row count is checked first, so the loop below asks only for rows the result has. With a
    // default index the label of a row is its place, otherwise the stored label names the source
    // row.
    auto check = [](const DataFrame &f, const std::vector<std::int64_t> &rows, const QString &text) {
        QVERIFY2(f.num_rows() == std::int64_t(rows.size()), qPrintable(text));
        for (std::size_t i = 0; i < rows.size(); ++i)
            if ((f.has_default_index() ? std::int64_t(i) : f.row_label(std::int64_t(i)).as_int()) != rows[i])
                QFAIL(qPrintable(QStringLiteral("%1: row %2").arg(text).arg(i)));
    };
    const QString cond = QStringLiteral("col[x] %1 %2").arg(op, number);
    check(steps::filter(df, cond + QStringLiteral(" or col[x] != col[x]")), want_or, cond + QStringLiteral(" or"));
    check(steps::filter(df, cond + QStringLiteral(" and col[x] >= 0")), want_and, cond + QStringLiteral(" and"));
    // Exchanging the sides turns the direction round but not the equality: x <= 2 says the same as
    // 2 >= x, while "==" and "!=" stay as they are.
    const QMap<QString, QString> mirror = {{QStringLiteral("=="), QStringLiteral("==")}, {QStringLiteral("!="), QStringLiteral("!=")},
                                           {QStringLiteral("<"), QStringLiteral(">")},   {QStringLiteral("<="), QStringLiteral(">=")},
                                           {QStringLiteral(">"), QStringLiteral("<")},   {QStringLiteral(">="), QStringLiteral("<=")}};
    for (const QString &text : {QStringLiteral("col[x] %1 %2").arg(op, number), QStringLiteral("%2 %1 col[x]").arg(mirror[op], number)}) {
        check(steps::filter(df, text), want, text);
    }
}

// The expected hits are worked out with plain QString comparisons. The engine's result is checked
// by its count and then by testing the kept texts themselves.
void TstStepsFastPaths::filter_text_in_list()
{
    // Texts that share their last bytes but not their beginning, shorter and longer than
    // eight bytes, empty and missing, against one text and lists (with BLANK), == and !=.
    const QStringList pool = {QStringLiteral("a_category_07"), QStringLiteral("b_category_07"), QStringLiteral("category_07"),
                              QStringLiteral("ategory_07"),    QStringLiteral("12345678"),      QStringLiteral("x2345678"),
                              QStringLiteral("short"),         QStringLiteral(""),              QString()};
    // The step of 5 shares no factor with the nine texts of the pool, so nine rows hold each text
    // once and the long case repeats that pattern.
    for (const std::int64_t n : {std::int64_t(9), std::int64_t(100001)}) {
        QStringList t;
        for (std::int64_t r = 0; r < n; ++r)
            t << pool[qsizetype((r * 5) % pool.size())];
        std::vector<Column> cols;
        cols.push_back(Column::from_qstrings(t));
        const DataFrame df = DataFrame::from_columns({QStringLiteral("t")}, std::move(cols));
        // Each expression stands beside the list it means. A null QString plays the part of BLANK
        // and must stay distinct from the empty text in the same list.
        const std::vector<std::pair<QString, QStringList>> cases = {
            {QStringLiteral("col[t] == 'category_07'"), {QStringLiteral("category_07")}},
            {QStringLiteral("col[t] == ['b_category_07', '12345678', 'short']"),
             {QStringLiteral("b_category_07"), QStringLiteral("12345678"), QStringLiteral("short")}},
            {QStringLiteral("col[t] == ['', BLANK, 'ategory_07']"), {QString(""), QString(), QStringLiteral("ategory_07")}},
        };
        for (const auto &[text, in] : cases)
            for (const bool eq : {true, false}) {
                QString expr = text;
                // Each expression has one "==", so this gives its exact opposite. Texts, missing
                // ones included, then pass just when they are not in the list.
                if (!eq)
                    expr.replace(QStringLiteral("=="), QStringLiteral("!="));
                std::int64_t want = 0;
                // Null is tested before the comparison because Qt finds a null and an empty
                // QString equal. In nine rows the list with BLANK has three hits, so "==" keeps
                // three rows and "!=" six.
                for (const QString &v : t) {
                    bool hit = false;
                    for (const QString &w : in)
                        hit = hit || (v.isNull() ? w.isNull() : (!w.isNull() && v == w));
                    want += hit == eq;
                }
                const DataFrame f = steps::filter(df, expr);
                QVERIFY2(f.num_rows() == want, qPrintable(QStringLiteral("%1 at %2 rows").arg(expr).arg(n)));
                // The count alone would not notice a wrong row kept in place of a right one, so
                // each kept text is tested against the list again.
                for (std::int64_t i = 0; i < f.num_rows(); ++i) {
                    const Column &c = f.column(0);
                    bool hit = false;
                    for (const QString &w : in)
                        hit = hit || (c.is_na(i) ? w.isNull() : (!w.isNull() && c.str(i) == w.toStdString()));
                    QVERIFY2(hit == eq, qPrintable(QStringLiteral("%1: row %2").arg(expr).arg(i)));
                }
            }
    }
}

void TstStepsFastPaths::filter_gathers_every_column_data()
{
    // Which rows a filter keeps, at sizes below, at and past the gather's blocks of rows.
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("kept"); // none, all, every third, ends, one block, first half
    for (const qint64 n : {qint64(1), qint64(7), qint64(16384), qint64(16385), qint64(100003)})
        for (const char *k : {"none", "all", "every third", "ends", "one block", "first half"})
            QTest::newRow(qPrintable(QStringLiteral("%1 rows, %2").arg(n).arg(QLatin1String(k)))) << n << QString::fromLatin1(k);
}

// The filter condition itself is trivial: the chosen rows are written into a column of ones and
// zeros. What is tested is the copying of the kept rows in each type of column.
void TstStepsFastPaths::filter_gathers_every_column()
{
    QFETCH(qint64, rows);
    QFETCH(QString, kept);
    const std::int64_t n = rows;
    // The one rule for which rows stay. It fills the keep column and later builds the expected
    // list, so the two cannot drift apart.
    auto keeps = [&](std::int64_t r) {
        if (kept == QLatin1String("none"))
            return false;
        if (kept == QLatin1String("all"))
            return true;
        if (kept == QLatin1String("every third"))
            return r % 3 == 1;
        if (kept == QLatin1String("ends"))
            return r == 0 || r == n - 1;
        if (kept == QLatin1String("first half")) // the labels stay 0, 1, 2, ...
            return r <= n / 2;
        // Keeps rows 16,379 to 32,772, which enter and leave in the middle of blocks. Tables of 1
        // and 7 rows keep nothing here, and 16,384 rows keep only the last five.
        return r >= 16384 - 5 && r < 2 * 16384 + 5; // a block and its borders
    };
    // Every kind of column, with missing values; texts of 0 to 40 bytes, so that the short
    // fixed-size copies meet block borders and the end of the characters.
    std::vector<std::int64_t> flag(static_cast<std::size_t>(n)), iv(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> ivalid(static_cast<std::size_t>(n));
    std::vector<double> dv(static_cast<std::size_t>(n));
    std::vector<std::int64_t> tv(static_cast<std::size_t>(n));
    QStringList texts, cats;
    // The gaps follow different remainders in each column, so a mark taken from a neighbouring
    // column or row shows up.
    for (std::int64_t r = 0; r < n; ++r) {
        flag[std::size_t(r)] = keeps(r) ? 1 : 0;
        iv[std::size_t(r)] = r * 7 - 3;
        ivalid[std::size_t(r)] = r % 5 != 2;
        dv[std::size_t(r)] = r % 11 == 4 ? std::nan("") : r * 0.25;
        tv[std::size_t(r)] = r % 13 == 6 ? NAT : r * 1000000007LL;
        texts << (r % 9 == 3 ? QString() : QString(int(r % 41), QLatin1Char('a' + char(r % 26))) + QString::number(r));
        cats << (r % 4 == 1 ? QString() : QStringLiteral("c%1").arg(r % 6));
    }
    std::vector<Column> cols;
    cols.push_back(Column::from_int64(flag));
    cols.push_back(Column::from_int64(iv, ivalid));
    cols.push_back(Column::from_double(dv));
    cols.push_back(Column::from_datetime(tv));
    cols.push_back(Column::from_qstrings(texts));
    // Category columns store codes into a list of texts, so this one checks that codes and missing
    // marks follow the rows.
    cols.push_back(Column::from_qstrings(cats).cast(DType::CATEGORY));
    const QStringList names = {QStringLiteral("keep"), QStringLiteral("i"), QStringLiteral("d"),
                               QStringLiteral("t"), QStringLiteral("s"), QStringLiteral("c")};
    const DataFrame df = DataFrame::from_columns(names, std::move(cols));
    const DataFrame f = steps::filter(df, QStringLiteral("col[keep] == 1"));
    std::vector<std::int64_t> want;
    for (std::int64_t r = 0; r < n; ++r)
        if (keeps(r))
            want.push_back(r);
    QCOMPARE(f.num_rows(), std::int64_t(want.size()));
    // A filter must not change types: the integer column with gaps stays an integer column, unlike
    // in a join.
    QCOMPARE(f.dtypes(), df.dtypes());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::int64_t r = want[i];
        // Kept rows carry the label of their source row. This also holds for "first half", where
        // label and place are the same.
        if (f.row_label(std::int64_t(i)).as_int() != r)
            QFAIL(qPrintable(QStringLiteral("place %1 has the label %2, not %3").arg(i).arg(f.row_label(std::int64_t(i)).as_int()).arg(r)));
        for (int c = 0; c < df.num_cols(); ++c) {
            const Column &a = f.column(c), &b = df.column(c);
            // Missing state and shown text are both compared, so a missing cell cannot pass for an
            // empty text.
            if (a.is_na(std::int64_t(i)) != b.is_na(r) || a.cell_text(std::int64_t(i)) != b.cell_text(r))
                QFAIL(qPrintable(QStringLiteral("column %1, place %2 (row %3): '%4' instead of '%5'")
                                     .arg(names[c]).arg(i).arg(r).arg(a.cell_text(std::int64_t(i)), b.cell_text(r))));
        }
    }
}

void TstStepsFastPaths::time_sample_over_many_rows()
{
    // Rows over several parallel pieces, dates on both sides of 1970 (negative bins), NaT and
    // masked-out dates, in no particular order: daily sums and counts as a map computes them.
    const std::int64_t day = 86400LL * 1000000000LL;
    const std::int64_t n = 300000;
    std::vector<std::int64_t> when(static_cast<std::size_t>(n));
    std::vector<double> amount(static_cast<std::size_t>(n));
    std::map<std::int64_t, std::pair<double, std::int64_t>> want;
    for (std::int64_t i = 0; i < n; ++i) {
        // 7919 shares no factor with 400, so each run of 400 rows visits all the days once in
        // mixed order, 750 rows a day in all. The few rows left out below leave no day empty.
        const std::int64_t d = (i * 7919) % 400 - 200; // every day from -200 to 199
        const std::int64_t ns = d * day + (i % 86400) * 1000000000LL;
        // These rows are missing through the NaT value, while the marks made further down hide
        // real dates. Both kinds must be left out.
        when[std::size_t(i)] = i % 101 == 0 ? NAT : ns;
        amount[std::size_t(i)] = double(i % 13);
    }
    Buffer<std::uint8_t> valid(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        valid[std::size_t(i)] = i % 103 != 0;
    const Column dates = Column::from_values<std::int64_t>(DType::DATETIME, Buffer<std::int64_t>(when.begin(), when.end()), std::move(valid));
    for (std::int64_t i = 0; i < n; ++i) {
        if (i % 101 == 0 || i % 103 == 0)
            continue;
        // Rounds down, as integer division would round towards zero: an hour into day -1 is about
        // -0.96 days, which must fall in day -1 and not in day 0.
        auto &w = want[std::int64_t(std::floor(double(when[std::size_t(i)]) / double(day)))];
        // The amounts are whole numbers from 0 to 12, so the daily sums are exact and do not
        // depend on the order in which parallel pieces are added.
        w.first += amount[std::size_t(i)];
        ++w.second;
    }
    const DataFrame df = DataFrame::from_columns({QStringLiteral("when"), QStringLiteral("amount")},
                                                 {dates, Column::from_double(amount)});
    // The same table is sampled twice, once for each aggregate, and both results must have the
    // same days as the map.
    const DataFrame sums = steps::time_sample(df, QStringLiteral("when"), QStringLiteral("amount"), QStringLiteral("sum"), QStringLiteral("D"));
    const DataFrame counts = steps::time_sample(df, QStringLiteral("when"), QStringLiteral("amount"), QStringLiteral("count"), QStringLiteral("D"));
    QCOMPARE(sums.num_rows(), std::int64_t(want.size()));
    QCOMPARE(counts.num_rows(), std::int64_t(want.size()));
    std::int64_t row = 0;
    for (const auto &[d, w] : want) {
        // The first column holds the start of the day in nanoseconds, so day -200 is -200 times a
        // day's length. The map gives the days in ascending order.
        QCOMPARE(sums.column(0).value<std::int64_t>(row), d * day);
        QCOMPARE(sums.column(1).as_double(row), w.first);
        QCOMPARE(counts.column(1).as_double(row), double(w.second));
        ++row;
    }
}

// Each expression comes with what it must keep overall, so the test does not rest only on the
// engine agreeing with itself. The sizes are one row, one less and one more than 8,192, and
// several times that.
void TstStepsFastPaths::filter_and_of_tests_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("kept"); // "none", "all" or "some"
    const std::vector<std::pair<const char *, const char *>> exprs = {
        {"col[f] > 2 and col[t] == ['category_01', 'ab', BLANK]", "some"},
        {"col[i] <= 3 and col[c] != 'x1' and col[f] != 2.5", "some"},
        {"col[t] == 'category_03' and col[i] == 4", "some"},
        {"col[c] == ['x1', 'x2', BLANK] and col[i] > 2.5 and col[f] >= 0", "some"},
        {"col[f] < 1 and col[k] != 3 and col[t] != ''", "some"},
        {"col[i] > 1000 and col[t] == 'ab'", "none"},
        {"col[k] >= 0 and col[t] != 'nope' and col[c] != 'nope'", "all"},
    };
    for (qint64 rows : {1, 8191, 8193, 70001})
        for (const auto &[e, kept] : exprs)
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(rows).arg(QLatin1String(e)))) << rows << QString::fromLatin1(e)
                                                                                               << QString::fromLatin1(kept);
}

// The reference evaluates each term on its own and combines the marks. The full expression must
// give the same marks, and the filter step the same number of rows.
void TstStepsFastPaths::filter_and_of_tests()
{
    // An "and" of number and text tests runs block by block, each test only where the ones
    // before it kept rows: the same rows as each test evaluated alone and combined, with
    // missing values (a validity mark over a value that would pass, NaN, a missing text or
    // category) passing only "!=", on block borders and when no row or every row is kept.
    QFETCH(qint64, rows);
    QFETCH(QString, expression);
    QFETCH(QString, kept);
    const std::int64_t n = rows;
    Buffer<double> f;
    Buffer<std::uint8_t> f_valid;
    std::vector<std::int64_t> iv, kv;
    std::vector<std::uint8_t> i_valid;
    QStringList t;
    Buffer<std::int32_t> codes;
    const double inf = std::numeric_limits<double>::infinity();
    for (std::int64_t r = 0; r < n; ++r) {
        // One scrambled number per row drives all columns through different remainders. The
        // product stays far below the 64-bit limit at 70,001 rows. Row 0 gives h = 0, so the
        // one-row case has a missing decimal, text and category.
        const std::int64_t h = (r * 2654435761LL) % 1000003;
        f.push_back(h % 13 == 0 ? std::nan("") : h % 17 == 0 ? inf : double(h % 9) * 0.5);
        f_valid.push_back(h % 11 != 3); // a missing mark over a value
        iv.push_back(h % 7);
        i_valid.push_back(h % 10 != 4);
        kv.push_back(h % 5);
        // Missing, empty, short and long texts.
        t << (h % 19 == 0 ? QString()
              : h % 23 == 0 ? QString(QLatin1String(""))
              : h % 6 == 0  ? QStringLiteral("ab")
                            : QStringLiteral("category_%1").arg(h % 8, 2, 10, QLatin1Char('0')));
        // A code of -1 is a missing category, and codes 0 to 3 point into the list of texts below.
        // Codes 0 and 3 both mean "x1", so a test that stopped at the first match in the list
        // would lose rows.
        codes.push_back(h % 29 == 0 ? -1 : std::int32_t(h % 4));
    }
    std::vector<Column> cols;
    cols.push_back(Column::from_values<double>(DType::FLOAT64, std::move(f), std::move(f_valid)));
    cols.push_back(Column::from_int64(iv, i_valid));
    cols.push_back(Column::from_int64(kv));
    cols.push_back(Column::from_qstrings(t));
    // The dictionary holds "x1" twice: both codes match it.
    cols.push_back(Column::from_category(std::move(codes), Column::from_qstrings({QStringLiteral("x1"), QStringLiteral("x2"),
                                                                                    QStringLiteral("x3"), QStringLiteral("x1")})));
    const DataFrame df = DataFrame::from_columns({QStringLiteral("f"), QStringLiteral("i"), QStringLiteral("k"), QStringLiteral("t"),
                                                  QStringLiteral("c")},
                                                 std::move(cols));
    const std::vector<std::uint8_t> got = expr::evaluate_filter(df, expression);
    std::vector<std::uint8_t> want(static_cast<std::size_t>(n), 1);
    // Splitting at " and " is enough as long as no term has that word inside a quoted text or uses
    // brackets around an "and".
    for (const QString &term : expression.split(QStringLiteral(" and "))) {
        const std::vector<std::uint8_t> one = expr::evaluate_filter(df, term);
        for (std::int64_t r = 0; r < n; ++r)
            want[std::size_t(r)] &= one[std::size_t(r)];
    }
    QCOMPARE(std::int64_t(got.size()), n);
    for (std::int64_t r = 0; r < n; ++r)
        if (got[std::size_t(r)] != want[std::size_t(r)])
            QFAIL(qPrintable(QStringLiteral("row %1: %2, expected %3").arg(r).arg(got[std::size_t(r)]).arg(want[std::size_t(r)])));
    // The marks are added up as the number of kept rows. The start value sets the type of the sum,
    // so it is a 64-bit integer and not the 8-bit type of the marks.
    const std::int64_t count = std::accumulate(got.begin(), got.end(), std::int64_t(0));
    if (kept == QLatin1String("none"))
        QCOMPARE(count, std::int64_t(0));
    else if (kept == QLatin1String("all"))
        QCOMPARE(count, n);
    else if (n > 1000)
        QVERIFY(count > 0 && count < n);
    const DataFrame out = steps::filter(df, expression);
    // The filter step must keep as many rows as there are marks and leave all columns in place,
    // those not named in the expression included.
    QCOMPARE(out.num_rows(), count);
    QCOMPARE(out.columns(), df.columns());
}

// Creates a main function with an application object that needs no display. The class is declared
// in this source file, so the generated moc code has to be included here after it.
QTEST_GUILESS_MAIN(TstStepsFastPaths)
#include "tst_steps_fast_paths.moc"
