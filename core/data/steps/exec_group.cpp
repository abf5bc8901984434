// GROUP_BY, TIME_SAMPLE, the quick pivot and describe.

#include "core/base/vmr_error.h"
#include "core/data/steps/date_parser.h"
#include "core/data/steps/group_engine.h"
#include "core/data/col_stats.h"
#include "core/data/large_buffers.h"
#include "core/data/parallel_rows.h"
#include "core/data/steps/step_executor.h"

#include <QSet>


#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>

namespace velmoracore::steps {

using namespace detail;

DataFrame group_by(const DataFrame &df, const QStringList &keys_in, const StepTableEntries &aggregations, const StepStop &stop)
{
    QStringList keys;
    for (const QString &k : keys_in)
        if (!keys.contains(k))
            keys << k;
    if (keys.isEmpty())
        throw ValueError(QStringLiteral("Please select one or more columns to group by"));
    if (aggregations.isEmpty())
        throw ValueError(QStringLiteral("Please select one or more columns to summarise"));
    std::vector<const Column *> key_cols;
    for (const QString &k : keys)
        key_cols.push_back(&need_column(df, k));
    struct Out {
        QString column;
        QString code;
    };
    std::vector<Out> outs;
    for (const auto &kv : aggregations) {
        need_column(df, kv.first);
        QStringList codes;
        if (kv.second.typeId() == QMetaType::QString)
            codes << kv.second.toString();
        else
            for (const QVariant &v : kv.second.toList())
                codes << v.toString();
        if (codes.isEmpty())
            throw ValueError(QStringLiteral("No aggregation was chosen for column '%1'").arg(kv.first));
        for (const QString &c : codes) {
            if (!is_known_agg(c))
                throw ValueError(QStringLiteral("Unknown aggregation '%1' for column '%2'").arg(c, kv.first));
            outs.push_back({kv.first, c});
        }
    }
    bool sums_only = true;
    for (const Out &o : outs)
        sums_only = sums_only && agg_uses_sums(df.column(o.column).dtype(), o.code);
    std::vector<const Column *> summed;
    std::vector<bool> deviations;
    for (const Out &o : outs)
        if (agg_uses_sums(df.column(o.column).dtype(), o.code)) {
            summed.push_back(&df.column(o.column));
            deviations.push_back(o.code == QLatin1String("std") || o.code == QLatin1String("var"));
        }
    // The sums come first: with nothing else asked, a small integer key's range may be read from
    // its first rows, and the sums say whether every row kept to it.
    const AggCachePtr cache = make_agg_cache();
    Groups g = make_groups(key_cols, sums_only, sums_only && !summed.empty(), stop);
    if (!summed.empty() && !fill_sums(summed, deviations, g, cache.get(), stop)) {
        g = make_groups(key_cols, sums_only, false, stop);
        fill_sums(summed, deviations, g, cache.get(), stop);
    }
    stop.check();
    DataFrame out;
    QStringList names;
    std::vector<Column> cols;
    for (qsizetype k = 0; k < keys.size(); ++k) {
        names << keys[k];
        cols.push_back(take_column(decoded(*key_cols[std::size_t(k)], stop), g.rep, stop));
    }
    QSet<QString> taken(names.begin(), names.end());
    // Column names: the column itself for its one aggregation, "column_code" when it has several
    // or when the name is a group key.
    for (const Out &o : outs) {
        int per_column = 0;
        for (const Out &p : outs)
            per_column += p.column == o.column;
        QString name = o.column;
        if (per_column > 1 || taken.contains(name))
            name = o.column + QLatin1Char('_') + o.code;
        for (int k = 2; taken.contains(name); ++k)
            name = o.column + QLatin1Char('_') + o.code + QLatin1Char('_') + QString::number(k);
        taken.insert(name);
        names << name;
        cols.push_back(aggregate(df.column(o.column), g, o.code, o.column, cache.get(), stop));
    }
    stop.check();
    return DataFrame::from_columns(names, std::move(cols));
}

namespace {

constexpr std::int64_t kSec = 1000000000LL;
constexpr std::int64_t kDay = 86400LL * kSec;

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// A bin is numbered by its label's position on the frequency's own scale.
struct Freq {
    enum Kind { Fixed, Week, Month, Quarter, Year } kind = Fixed;
    std::int64_t step = kDay; // Fixed
};

Freq parse_freq(const QString &code)
{
    const QString c = code.trimmed().toUpper();
    Freq f;
    if (c == QLatin1String("S"))
        f.step = kSec;
    else if (c == QLatin1String("T") || c == QLatin1String("MIN"))
        f.step = 60 * kSec;
    else if (c == QLatin1String("H"))
        f.step = 3600 * kSec;
    else if (c == QLatin1String("D"))
        f.step = kDay;
    else if (c == QLatin1String("W") || c == QLatin1String("W-SUN"))
        f.kind = Freq::Week;
    else if (c == QLatin1String("M"))
        f.kind = Freq::Month;
    else if (c == QLatin1String("Q"))
        f.kind = Freq::Quarter;
    else if (c == QLatin1String("A") || c == QLatin1String("Y"))
        f.kind = Freq::Year;
    else
        throw ValueError(QStringLiteral("Unknown time sample frequency '%1'").arg(code));
    return f;
}

std::int64_t bin_of(const Freq &f, std::int64_t ns)
{
    switch (f.kind) {
    case Freq::Fixed: return floor_div(ns, f.step);
    case Freq::Week: {
        // Weeks end on Sunday (W-SUN): the label is the Sunday on or after the date.
        const std::int64_t day = floor_div(ns, kDay);
        const std::int64_t wd = ((day % 7) + 7 + 3) % 7; // Monday 0
        return floor_div(day + (6 - wd), 7);
    }
    case Freq::Month:
    case Freq::Quarter:
    case Freq::Year: {
        std::int64_t y;
        unsigned m, d;
        dates::civil_from_days(floor_div(ns, kDay), y, m, d);
        if (f.kind == Freq::Month)
            return y * 12 + (m - 1);
        if (f.kind == Freq::Quarter)
            return y * 4 + (m - 1) / 3;
        return y;
    }
    }
    return 0;
}

std::int64_t label_of(const Freq &f, std::int64_t bin)
{
    auto month_end = [](std::int64_t y, unsigned m) {
        const std::int64_t ny = m == 12 ? y + 1 : y;
        const unsigned nm = m == 12 ? 1 : m + 1;
        return (dates::days_from_civil(ny, nm, 1) - 1) * kDay;
    };
    switch (f.kind) {
    case Freq::Fixed: return bin * f.step;
    case Freq::Week: return (bin * 7 + 3) * kDay; // day 3 after 1970-01-01 was a Sunday
    case Freq::Month: return month_end(floor_div(bin, 12), unsigned(bin - floor_div(bin, 12) * 12 + 1));
    case Freq::Quarter: return month_end(floor_div(bin, 4), unsigned((bin - floor_div(bin, 4) * 4) * 3 + 3));
    case Freq::Year: return month_end(bin, 12);
    }
    return 0;
}

} // namespace

DataFrame time_sample(const DataFrame &df, const QString &date_column, const QString &summary_column,
                      const QString &agg_method, const QString &frequency, const StepStop &stop)
{
    const Column &dates_col = need_column(df, date_column);
    const Column &values = need_column(df, summary_column);
    if (dates_col.dtype() != DType::DATETIME)
        throw ValueError(QStringLiteral("Column '%1' does not hold dates; convert it to Date Time first").arg(date_column));
    if (!is_known_agg(agg_method))
        throw ValueError(QStringLiteral("Unknown aggregation '%1'").arg(agg_method));
    const Freq f = parse_freq(frequency);
    const std::int64_t n = dates_col.size();
    const std::int64_t *ns = dates_col.values<std::int64_t>().data();
    const std::uint8_t *valid = dates_col.validity_data();
    auto missing = [ns, valid](std::int64_t r) { return (valid && !valid[r]) || ns[r] == NAT; };
    // Bins and their range in one parallel pass; rows whose date is missing keep -1.
    Groups g;
    g.gid.resize(static_cast<std::size_t>(n));
    using Range = std::pair<std::int64_t, std::int64_t>;
    const Range none{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    const Range range = tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, n, 65536), none,
        [&](const tbb::blocked_range<std::int64_t> &br, Range acc) {
            stop.rows(br.size());
            for (std::int64_t r = br.begin(); r != br.end(); ++r) {
                if (missing(r)) {
                    g.gid[std::size_t(r)] = -1;
                    continue;
                }
                const std::int64_t b = bin_of(f, ns[r]);
                g.gid[std::size_t(r)] = b;
                acc.first = std::min(acc.first, b);
                acc.second = std::max(acc.second, b);
            }
            return acc;
        },
        [](Range a, const Range &b) { return Range{std::min(a.first, b.first), std::max(a.second, b.second)}; });
    const std::int64_t lo = range.first, hi = range.second;
    std::int64_t count = 0;
    if (lo <= hi) {
        if (__int128(hi) - lo >= 10000000)
            throw ValueError(QStringLiteral("The time sample would make more than 10 million periods; choose a longer frequency"));
        count = hi - lo + 1;
    }
    g.count = count;
    // Shift to 0-based bins and find each bin's first row.
    const std::int64_t unset = std::numeric_limits<std::int64_t>::max();
    tbb::combinable<std::vector<std::int64_t>> firsts([count, unset] { return std::vector<std::int64_t>(std::size_t(count), unset); });
    if (count > 0)
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
            std::vector<std::int64_t> &first = firsts.local();
            stop.rows(br.size());
            for (std::int64_t r = br.begin(); r != br.end(); ++r) {
                if (missing(r))
                    continue;
                std::int64_t &b = g.gid[std::size_t(r)];
                b -= lo;
                first[std::size_t(b)] = std::min(first[std::size_t(b)], r);
            }
        });
    g.rep.assign(std::size_t(count), unset);
    firsts.combine_each([&](const std::vector<std::int64_t> &first) {
        for (const auto [b0, e0] : stop.blocks(count))
            for (std::int64_t b = b0; b < e0; ++b)
                g.rep[std::size_t(b)] = std::min(g.rep[std::size_t(b)], first[std::size_t(b)]);
    });
    // A bin between the first and the last with no row has no first row. Periods can be as many
    // as the rows (up to 10 million): their passes look too.
    std::vector<std::int64_t> labels(static_cast<std::size_t>(count));
    parallel_rows(count, stop, [&](std::int64_t b) {
        std::int64_t &r = g.rep[std::size_t(b)];
        if (r == unset)
            r = -1;
        labels[std::size_t(b)] = label_of(f, b + lo);
    });
    Column agg = aggregate(values, g, agg_method, summary_column, nullptr, stop);
    stop.check();
    std::vector<Column> cols;
    cols.push_back(Column::from_datetime(std::move(labels), dates_col.tz()));
    cols.push_back(std::move(agg));
    QStringList names = {date_column, summary_column};
    if (date_column == summary_column)
        names[1] = summary_column + QLatin1Char('_') + agg_method;
    return DataFrame::from_columns(names, std::move(cols));
}

namespace {

QString pivot_code(const QString &method)
{
    const QString m = method.toLower();
    if (m.startsWith(QLatin1String("av")) || m.startsWith(QLatin1String("mean")))
        return QStringLiteral("mean");
    if (m.startsWith(QLatin1String("sum")))
        return QStringLiteral("sum");
    if (m.startsWith(QLatin1String("med")))
        return QStringLiteral("median");
    if (m.startsWith(QLatin1String("min")))
        return QStringLiteral("min");
    if (m.startsWith(QLatin1String("max")))
        return QStringLiteral("max");
    if (m.startsWith(QLatin1String("std")))
        return QStringLiteral("std");
    if (m.startsWith(QLatin1String("var")))
        return QStringLiteral("var");
    if (m.startsWith(QLatin1String("prod")))
        return QStringLiteral("prod");
    throw ValueError(QStringLiteral("Unknown summary method '%1'").arg(method));
}

} // namespace

namespace {

// The (row, label) cells of a pivot. With few enough combinations they are numbered from the
// two groupings already made, one pass over the rows, instead of hashing each row's keys again;
// only the cells' contents matter to the pivot, not their numbering.
Groups pivot_cells(const Groups &rows, const Groups &labels, const std::vector<const Column *> &key_cols,
                   const Column &label_col, const StepStop &stop)
{
    const std::int64_t n = std::int64_t(rows.gid.size());
    if (rows.count == 0 || labels.count == 0 || rows.count > (std::int64_t(1) << 26) / labels.count) {
        std::vector<const Column *> all = key_cols;
        all.push_back(&label_col);
        return make_groups(all, false, false, stop);
    }
    // Up to 2^26 combinations: their marks are set in blocks too.
    const std::int64_t combinations = rows.count * labels.count;
    Buffer<std::int64_t> slot(static_cast<std::size_t>(combinations));
    for (const auto [b, e] : stop.blocks(combinations))
        std::fill(slot.begin() + b, slot.begin() + e, -1);
    Groups cells;
    cells.gid.resize(static_cast<std::size_t>(n));
    for (const auto [b, e] : stop.blocks(n))
        for (std::int64_t r = b; r < e; ++r) {
            const std::int64_t rg = rows.gid[std::size_t(r)], lg = labels.gid[std::size_t(r)];
            if (rg < 0 || lg < 0) {
                cells.gid[std::size_t(r)] = -1;
                continue;
            }
            std::int64_t &s = slot[std::size_t(rg * labels.count + lg)];
            if (s < 0) {
                s = std::int64_t(cells.rep.size());
                cells.rep.push_back(r);
            }
            cells.gid[std::size_t(r)] = s;
        }
    cells.count = std::int64_t(cells.rep.size());
    return cells;
}

} // namespace

namespace {

PivotResult pivot_of(const DataFrame &df, const QString &value_column, const QStringList &index_columns,
                     const std::optional<QString> &column_name, const QString &summary_method, const StepStop &stop)
{
    const QString code = pivot_code(summary_method);
    if (index_columns.isEmpty())
        throw ValueError(QStringLiteral("Please select at least one column to group by"));
    const Column &values = need_column(df, value_column);
    QStringList keys;
    for (const QString &k : index_columns)
        if (!keys.contains(k))
            keys << k;
    std::vector<const Column *> key_cols;
    for (const QString &k : keys)
        key_cols.push_back(&need_column(df, k));
    PivotResult res;
    QString summary = QStringLiteral("Quick pivot: %1 of %2 grouped by %3").arg(summary_method, value_column, keys.join(QStringLiteral(", ")));
    if (!column_name) {
        const Groups g = make_groups(key_cols, false, false, stop);
        QStringList names;
        std::vector<Column> cols;
        for (qsizetype k = 0; k < keys.size(); ++k) {
            names << keys[k];
            cols.push_back(take_column(decoded(*key_cols[std::size_t(k)], stop), g.rep, stop));
        }
        names << summary_method + QStringLiteral(" of ") + value_column;
        cols.push_back(aggregate(values, g, code, value_column, nullptr, stop));
        stop.check();
        res.df = DataFrame::from_columns(names, std::move(cols));
        res.summary = summary;
        return res;
    }
    // With column labels: group by keys and label, then spread the labels over columns.
    const Column &label_col = need_column(df, *column_name);
    const Groups rows = make_groups(key_cols, false, false, stop);
    const Groups labels = make_groups({&label_col}, false, false, stop);
    const Groups cells = pivot_cells(rows, labels, key_cols, label_col, stop);
    Column agg = aggregate(values, cells, code, value_column, nullptr, stop);
    QStringList names;
    std::vector<Column> cols;
    for (qsizetype k = 0; k < keys.size(); ++k) {
        names << keys[k];
        cols.push_back(take_column(decoded(*key_cols[std::size_t(k)], stop), rows.rep, stop));
    }
    // cell -> (row group, label group)
    std::vector<std::vector<std::int64_t>> pick(static_cast<std::size_t>(labels.count));
    for (auto &p : pick) {
        stop.rows(rows.count);
        p.assign(static_cast<std::size_t>(rows.count), -1);
    }
    for (const auto [b, e] : stop.blocks(cells.count))
        for (std::int64_t c = b; c < e; ++c) {
            const std::int64_t r = cells.rep[std::size_t(c)];
            pick[std::size_t(labels.gid[std::size_t(r)])][std::size_t(rows.gid[std::size_t(r)])] = c;
        }
    QSet<QString> taken(names.begin(), names.end());
    for (std::int64_t l = 0; l < labels.count; ++l) {
        Column spread = take_column(agg, pick[std::size_t(l)], stop);
        const std::int64_t missing = null_count(spread, stop);
        if (missing == spread.size())
            continue; // pandas drops columns that are all missing
        if (dtype_is_integer(spread.dtype()) && missing > 0)
            spread = ints_to_decimals(spread, stop);
        QString name = label_col.cell_text(labels.rep[std::size_t(l)]);
        for (int k = 2; taken.contains(name); ++k)
            name = label_col.cell_text(labels.rep[std::size_t(l)]) + QLatin1Char('_') + QString::number(k);
        taken.insert(name);
        names << name;
        cols.push_back(std::move(spread));
    }
    // pandas also drops the rows whose cells are all missing.
    std::vector<std::int64_t> keep_rows;
    for (const auto [b, e] : stop.blocks(rows.count))
        for (std::int64_t r = b; r < e; ++r) {
            bool any = false;
            for (std::size_t c = std::size_t(keys.size()); c < cols.size() && !any; ++c)
                any = !cols[c].is_na(r);
            if (any)
                keep_rows.push_back(r);
        }
    if (std::int64_t(keep_rows.size()) != rows.count)
        for (Column &c : cols)
            c = take_column(c, keep_rows, stop);
    stop.check();
    res.df = DataFrame::from_columns(names, std::move(cols));
    res.summary = summary + QStringLiteral(", across the values of ") + *column_name;
    return res;
}

} // namespace

PivotResult quick_pivot(const DataFrame &df, const QString &value_column, const QStringList &index_columns,
                        const std::optional<QString> &column_name, const QString &summary_method, const StepStop &stop)
{
    try {
        QStringList told;
        PivotResult res;
        {
            const StepTold to(&told);
            res = pivot_of(df, value_column, index_columns, column_name, summary_method, stop);
        }
        res.warnings = std::move(told);
        return res;
    } catch (const StepStopped &) {
        // Nothing of it is kept: its blocks go back as a stopped step's do.
        give_back_after_refusal();
        throw;
    }
}

DataFrame describe(const DataFrame &df)
{
    if (df.num_cols() == 0)
        throw ValueError(QStringLiteral("Cannot describe data without columns"));
    return ::velmoracore::describe(df);
}

} // namespace velmoracore::steps
