/*
 * Computes the figures of a table, column by column and over the whole table, and writes them as
 * one self-contained HTML page, with a second table's figures beside them when one is given.
 * profile_figures does the computing: column_figures picks the method by column type, then
 * duplicate rows and correlations are worked out from the finished columns. profile_report_page
 * only formats such results, so both halves can be used apart; build_profile_report joins them.
 * The parallel loops share no accumulators: tasks write slots of their own, which are merged
 * afterwards.
 */
#include "core/data/profile_report.h"

#include "core/data/col_stats.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace velmoracore {

namespace {

// Rows per parallel task. object_text_figures also stores a row's place within its block in 16
// bits, so this may not exceed 65,536, and correlations cuts each block into slices of 1024.
constexpr std::int64_t BLOCK = 1 << 16;
// Below this many rows the columns are profiled side by side; above it one after the other,
// each over all threads, so that only one column's working copies exist at a time.
constexpr std::int64_t LARGE = 200000;

// Rows [b, e) of a numeric, boolean or date-time column as doubles, NaN where missing.
void read_doubles(const Column &c, std::int64_t b, std::int64_t e, double *out) {
    // A null pointer here means the column carries no marks and every row counts as present, so it
    // is tested before each mark is read. The caller's buffer must hold e - b values.
    const std::uint8_t *valid = c.validity_data();
    switch (c.dtype()) {
    case DType::FLOAT64: {
        const double *v = c.values<double>().data();
        for (std::int64_t i = b; i < e; ++i)
            out[i - b] = valid && !valid[i] ? std::nan("") : v[i];
        return;
    }
    case DType::INT64: {
        const std::int64_t *v = c.values<std::int64_t>().data();
        // Whole numbers beyond 2^53 are rounded by the conversion, which the zero count does not
        // feel, since no nonzero integer rounds to 0.
        for (std::int64_t i = b; i < e; ++i)
            out[i - b] = valid && !valid[i] ? std::nan("") : double(v[i]);
        return;
    }
    default:
        for (std::int64_t i = b; i < e; ++i)
            out[i - b] = c.as_double(i);
    }
}

bool is_text_type(DType t) { return t == DType::OBJECT || t == DType::CATEGORY; }

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    // The old hash goes into its own change through the shifts, so the order of the columns
    // matters: a row (1, 2) and a row (2, 1) normally get different hashes.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// A hash of every cell of a column folded into the rows' hashes.
void fold_column_hashes(const Column &c, std::vector<std::uint64_t> &rows) {
    const std::int64_t n = c.size();
    // Each row's slot is touched by one task only, but the columns themselves must be folded one
    // after another, because every fold reads the hash the column before it left.
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, BLOCK), [&](const tbb::blocked_range<std::int64_t> &r) {
        for (std::int64_t i = r.begin(); i < r.end(); ++i) {
            std::uint64_t v;
            if (c.is_na(i)) {
                // One fixed value for a gap in whatever type of column, so that two rows with gaps
                // in the same places get the same hash, as rows_equal treats them as equal.
                v = 0x5bd1e995ULL;
            } else if (c.dtype() == DType::OBJECT) {
                v = std::hash<std::string_view>{}(c.str(i));
            } else if (c.dtype() == DType::CATEGORY) {
                v = std::uint64_t(c.value<std::int32_t>(i)) * 0x100000001b3ULL;
            } else if (dtype_is_float(c.dtype())) {
                // The hash is taken of the bits while rows_equal compares with ==. Values that
                // compare equal must hash alike, or their rows would fall into different runs and
                // never be compared.
                double d = c.as_double(i);
                if (d == 0)
                    d = 0; // -0 and 0 are one value
                std::uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                v = bits * 0xff51afd7ed558ccdULL;
            } else {
                v = std::uint64_t(c.scalar(i).as_int()) * 0xc4ceb9fe1a85ec53ULL;
            }
            rows[std::size_t(i)] = mix(rows[std::size_t(i)], v);
        }
    });
}

// Settles whether two rows of equal hash really are the same, cell by cell. Two gaps match, a gap
// and a value do not, and the first differing column ends the comparison.
bool rows_equal(const DataFrame &df, std::int64_t a, std::int64_t b) {
    for (int k = 0; k < df.num_cols(); ++k) {
        const Column &c = df.column(k);
        const bool na = c.is_na(a), nb = c.is_na(b);
        if (na || nb) {
            if (na != nb)
                return false;
            continue;
        }
        if (c.dtype() == DType::OBJECT) {
            if (c.str(a) != c.str(b))
                return false;
        } else if (dtype_is_float(c.dtype())) {
            if (c.as_double(a) != c.as_double(b))
                return false;
        } else if (!(c.scalar(a) == c.scalar(b))) {
            return false;
        }
    }
    return true;
}

// Rows equal to an earlier row, as pandas' duplicated() counts them (missing equals missing).
std::int64_t count_duplicate_rows(const DataFrame &df) {
    const std::int64_t n = df.num_rows();
    if (n < 2 || df.num_cols() == 0)
        return 0;
    // All rows start from the same value, so the final hashes differ only through the cells.
    std::vector<std::uint64_t> h(std::size_t(n), 0x84222325cbf29ce4ULL);
    for (int k = 0; k < df.num_cols(); ++k)
        fold_column_hashes(df.column(k), h);
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), std::int64_t(0));
    // Brings rows of equal hash together. Hashes 7, 3, 7, 7 give the order 1, 0, 2, 3, so rows 0,
    // 2 and 3 form one run. Ties go by row number, which keeps the earliest row first in its run.
    tbb::parallel_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return h[std::size_t(a)] != h[std::size_t(b)] ? h[std::size_t(a)] < h[std::size_t(b)] : a < b;
    });
    std::int64_t dups = 0;
    std::vector<std::int64_t> firsts; // distinct rows within one run of equal hashes
    for (std::int64_t i = 0; i < n;) {
        std::int64_t j = i + 1;
        while (j < n && h[std::size_t(order[std::size_t(j)])] == h[std::size_t(order[std::size_t(i)])])
            ++j;
        if (j - i > 1) {
            // Different rows may share a hash, so a run is not taken as one group. If rows 0 and 2
            // of the run 0, 2, 3 are equal and row 3 merely collides, firsts ends as 0 and 3 and
            // one duplicate is counted.
            firsts.clear();
            for (std::int64_t k = i; k < j; ++k) {
                const std::int64_t row = order[std::size_t(k)];
                bool seen = false;
                for (std::int64_t f : firsts)
                    if (rows_equal(df, f, row)) {
                        seen = true;
                        break;
                    }
                if (seen)
                    ++dups;
                else
                    firsts.push_back(row);
            }
        }
        // j is the first row of the next hash, so each run is visited once.
        i = j;
    }
    return dups;
}

QString datetime_text(std::int64_t ns, const QString &tz) {
    // Naive values as pandas prints them; zoned ones with their offset.
    QDateTime t = QDateTime::fromMSecsSinceEpoch(ns / 1000000, QTimeZone::utc());
    if (tz.isEmpty())
        return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // A zone name that gives no valid zone leaves the time in UTC, which ISODate marks with a Z.
    const QTimeZone zone = time_zone_of(tz);
    return (zone.isValid() ? t.toTimeZone(zone) : t).toString(Qt::ISODate);
}

struct TextFigures {
    std::int64_t distinct = 0;
    // min_len starts at the largest number so that the first length replaces it. It keeps that
    // value in a column without any text, so readers must check the column's count before using
    // it.
    std::int64_t min_len = INT64_MAX, max_len = 0;
    double total_len = 0;
    std::vector<std::pair<std::string_view, std::int64_t>> top;
};

// Length in characters, not bytes.
std::int64_t utf8_length(std::string_view v) {
    std::int64_t len = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. The two bytes C3 A9 of
    // é give 1: C3 starts the character, A9 continues it.
    for (unsigned char ch : v)
        len += (ch & 0xC0) != 0x80;
    return len;
}

// Most frequent first, then in byte order: one order for every way of counting.
bool more_frequent(const std::pair<std::string_view, std::int64_t> &a, const std::pair<std::string_view, std::int64_t> &b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
}

void keep_top(std::vector<std::pair<std::string_view, std::int64_t>> &v, int top_values) {
    // A negative top_values counts as 0 and gives an empty list. The texts in v must be distinct:
    // more_frequent then leaves no ties, and the outcome does not depend on the order in which a
    // hash table gave them.
    const std::size_t keep = std::min<std::size_t>(v.size(), std::size_t(std::max(0, top_values)));
    std::partial_sort(v.begin(), v.begin() + std::ptrdiff_t(keep), v.end(), more_frequent);
    v.resize(keep);
}

// Value counts of a text column. Parallel chunks sort their rows into shards by hash; each
// shard counts its own values in a table of its own (a row number, the hash and the count
// per value), so no table is shared, and gives its most frequent values; the shards' values
// never overlap, so the most frequent of theirs are the column's.
TextFigures object_text_figures(const Column &c, int top_values) {
    TextFigures t;
    const std::int64_t n = c.size();
    const std::int64_t *offsets = c.offsets_data();
    const char *chars = c.chars_data();
    const std::uint8_t *valid = c.validity_data();
    auto str = [&](std::int64_t i) {
        // Value i lies between offsets i and i + 1 of the shared character data. The view copies
        // nothing, which lets the tables below hold row numbers instead of texts.
        return std::string_view(chars + offsets[i], std::size_t(offsets[i + 1] - offsets[i]));
    };
    constexpr int SHARD_BITS = 6, SHARDS = 1 << SHARD_BITS;
    const std::int64_t chunks = (n + BLOCK - 1) / BLOCK;
    // Indexed by chunk, then by shard. A task of the first loop fills one chunk's lists for all
    // shards; a task of the second reads one shard's lists across all chunks, so no two tasks
    // write to the same list.
    std::vector<std::array<std::vector<std::uint16_t>, SHARDS>> parts(static_cast<std::size_t>(chunks));
    // Kept from the first loop so that the counting need not hash any text again. Places of
    // missing rows stay 0 and are not read, because those rows enter no shard.
    std::vector<std::uint32_t> hashes(static_cast<std::size_t>(n));
    struct Lengths {
        std::int64_t lo = INT64_MAX, hi = 0;
        double total = 0;
    };
    std::vector<Lengths> lengths(static_cast<std::size_t>(chunks));
    tbb::parallel_for(std::int64_t(0), chunks, [&](std::int64_t ch) {
        auto &part = parts[std::size_t(ch)];
        Lengths &len = lengths[std::size_t(ch)];
        for (std::int64_t i = ch * BLOCK, e = std::min(n, (ch + 1) * BLOCK); i < e; ++i) {
            if (valid && !valid[i])
                continue;
            const std::string_view v = str(i);
            // The multiplication spreads the hash into the high bits. The top 6 bits choose the
            // shard and the low 32 are stored for the table slot, so the two choices use separate
            // bits and a shard's values do not crowd into a few slots.
            const std::uint64_t h = std::uint64_t(std::hash<std::string_view>{}(v)) * 0x9E3779B97F4A7C15ULL;
            hashes[std::size_t(i)] = std::uint32_t(h);
            // The place within the chunk is at most 65,535 and fits 16 bits; the second loop gets
            // the row back as ch * BLOCK + off.
            part[std::size_t(h >> (64 - SHARD_BITS))].push_back(std::uint16_t(i - ch * BLOCK));
            const std::int64_t l = utf8_length(v);
            len.lo = std::min(len.lo, l);
            len.hi = std::max(len.hi, l);
            len.total += double(l);
        }
    });
    // Merged in chunk order on one thread, so the floating-point total is the same however the
    // tasks were scheduled. A chunk without values adds nothing, since its limits are still the
    // starting ones.
    for (const Lengths &l : lengths) {
        t.min_len = std::min(t.min_len, l.lo);
        t.max_len = std::max(t.max_len, l.hi);
        t.total_len += l.total;
    }
    struct Entry {
        // A negative row marks a free slot. The text itself is not stored but looked up through
        // the row of its first occurrence.
        std::int64_t row = -1;
        std::uint32_t hash = 0;
        std::uint32_t count = 0;
    };
    std::vector<std::vector<std::pair<std::string_view, std::int64_t>>> tops(SHARDS);
    std::atomic<std::int64_t> distinct{0};
    tbb::parallel_for(0, SHARDS, [&](int s) {
        std::size_t rows = 0;
        for (std::int64_t ch = 0; ch < chunks; ++ch)
            rows += parts[std::size_t(ch)][std::size_t(s)].size();
        // The smallest power of two, from 16 up, that holds twice the shard's rows. With 100 rows
        // it is 256, the table's size from the start; with 10,000 rows it is 32,768, but the table
        // begins at 1024 slots. The size must be a power of two because slots are found with a
        // mask.
        std::size_t cap = 16;
        while (cap < rows * 2)
            cap <<= 1;
        // Grown as values come, not sized for every row: a column of few values stays small.
        std::size_t size = 0, mask = std::min<std::size_t>(cap, 1024) - 1;
        std::vector<Entry> table(mask + 1);
        // Linear probing from the slot the hash gives, wrapping round at the end. True means a new
        // value took a free slot, false that a known one was counted up. The search ends only
        // because the table always has free slots, which the growth below ensures.
        auto insert = [&](std::vector<Entry> &tab, std::size_t m, std::int64_t row, std::uint32_t h, std::uint32_t add) {
            for (std::size_t at = h & m;; at = (at + 1) & m) {
                Entry &en = tab[at];
                if (en.row < 0) {
                    en = {row, h, add};
                    return true;
                }
                // The stored hash is compared first, so the texts are read only when the 32 bits
                // agree.
                if (en.hash == h && str(en.row) == str(row)) {
                    en.count += add;
                    return false;
                }
            }
        };
        for (std::int64_t ch = 0; ch < chunks; ++ch)
            for (std::uint16_t off : parts[std::size_t(ch)][std::size_t(s)]) {
                const std::int64_t row = ch * BLOCK + off;
                // size rises only when a new value went in, as && skips the rest otherwise. The
                // table doubles once more than half full: the 513th value in 1024 slots gives 1026
                // > 1024 and leads to 2048 slots.
                if (insert(table, mask, row, hashes[std::size_t(row)], 1) && ++size * 2 > mask + 1) {
                    std::vector<Entry> bigger((mask + 1) * 2);
                    const std::size_t m2 = bigger.size() - 1;
                    // Entries move with their stored hash and count. They are already distinct, so
                    // each one takes a free slot, the returned flag carries no news and size stays
                    // as it is.
                    for (const Entry &en : table)
                        if (en.row >= 0)
                            insert(bigger, m2, en.row, en.hash, en.count);
                    table.swap(bigger);
                    mask = m2;
                }
            }
        // Equal texts have equal hashes and so share a shard; the shards' counts can be added
        // without counting a text twice.
        distinct += std::int64_t(size);
        auto &top = tops[std::size_t(s)];
        top.reserve(size);
        for (const Entry &en : table)
            if (en.row >= 0)
                top.emplace_back(str(en.row), std::int64_t(en.count));
        // Cutting each shard to top_values loses nothing: a text among the column's most frequent
        // is also among the most frequent of its own shard.
        keep_top(top, top_values);
    });
    t.distinct = distinct.load();
    for (auto &top : tops)
        t.top.insert(t.top.end(), top.begin(), top.end());
    keep_top(t.top, top_values);
    return t;
}

// A text category column: counts per code, then per text (a dictionary may repeat a text).
TextFigures category_text_figures(const Column &c, int top_values) {
    TextFigures t;
    const Column dict = c.dictionary();
    const std::int64_t n = c.size();
    const std::int32_t *codes = c.values<std::int32_t>().data();
    // The rows are counted by code alone, so each dictionary text is hashed and measured once,
    // however many rows use it. Codes past the dictionary's end are left out.
    std::vector<std::int64_t> per_code(static_cast<std::size_t>(dict.size()), 0);
    for (std::int64_t i = 0; i < n; ++i)
        if (!c.is_na(i) && codes[i] < dict.size())
            ++per_code[std::size_t(codes[i])];
    std::unordered_map<std::string_view, std::int64_t> counts;
    for (std::int64_t k = 0; k < dict.size(); ++k) {
        // Dictionary entries that no row uses must not reach the distinct count or the shortest
        // and longest lengths.
        if (per_code[std::size_t(k)] == 0)
            continue;
        const std::string_view v = dict.str(k);
        // Adds up codes that stand for the same text. With the dictionary a, b, a and the codes 0,
        // 2, 1, 2 the counts per code are 1, 1, 2, which give a 3 times and b once: 2 distinct
        // values.
        counts[v] += per_code[std::size_t(k)];
        const std::int64_t l = utf8_length(v);
        t.min_len = std::min(t.min_len, l);
        t.max_len = std::max(t.max_len, l);
        // Weighted by the rows that hold the text, because column_figures divides the total by the
        // count of present rows, not of distinct texts.
        t.total_len += double(l) * double(per_code[std::size_t(k)]);
    }
    t.distinct = std::int64_t(counts.size());
    t.top.assign(counts.begin(), counts.end());
    keep_top(t.top, top_values);
    return t;
}

// Fills one column's figures by its type. Only the keys that apply are put into figures, and the
// page leaves out the rows whose key is absent. It reads the table and writes only its own result,
// which lets profile_figures run it for several columns at once.
ProfileColumn column_figures(const DataFrame &df, int k, int top_values) {
    const Column &c = df.column(k);
    ProfileColumn p;
    p.name = df.col_name(k);
    p.dtype = c.dtype_name();
    p.missing = c.null_count();
    p.count = c.size() - p.missing;
    const std::int64_t n = c.size();
    if (dtype_is_numeric(c.dtype()) || c.dtype() == DType::BOOL) {
        p.distinct = unique_values_count(c);
        const ColStats s = compute_col_stats(df, p.name, 10);
        // Boolean columns get the same figures as numbers but are not marked numeric, which keeps
        // them out of the correlations.
        p.numeric = c.dtype() != DType::BOOL;
        for (const char *key : {"min", "max", "mean", "std", "25%", "50%", "75%"})
            p.figures.insert(QString::fromLatin1(key), s.stats.value(QString::fromLatin1(key)));
        const std::int64_t zeros = tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, n, BLOCK), std::int64_t(0),
            [&](const tbb::blocked_range<std::int64_t> &r, std::int64_t acc) {
                // Values pass through a small buffer on the stack, 1024 at a time. Gaps come out
                // as NaN, and NaN == 0 is false, so they are not counted as zeros.
                double buf[1024];
                for (std::int64_t b = r.begin(); b < r.end(); b += 1024) {
                    const std::int64_t e = std::min(r.end(), b + 1024);
                    read_doubles(c, b, e, buf);
                    for (std::int64_t i = 0; i < e - b; ++i)
                        acc += buf[i] == 0;
                }
                return acc;
            },
            std::plus<std::int64_t>());
        p.figures.insert(QStringLiteral("zeros"), qint64(zeros));
        p.hist_values = s.hist_values;
        p.bin_edges = s.bin_edges;
    } else if (c.dtype() == DType::DATETIME) {
        p.distinct = unique_values_count(c);
        p.datetime = true;
        using Range = std::pair<std::int64_t, std::int64_t>;
        const std::int64_t *v = c.values<std::int64_t>().data();
        // The starting range is upside down, so any value replaces both ends and merging with an
        // empty block changes nothing.
        const Range r = tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, n, BLOCK), Range{INT64_MAX, INT64_MIN},
            [&](const tbb::blocked_range<std::int64_t> &rg, Range acc) {
                for (std::int64_t i = rg.begin(); i < rg.end(); ++i)
                    if (!c.is_na(i)) {
                        acc.first = std::min(acc.first, v[i]);
                        acc.second = std::max(acc.second, v[i]);
                    }
                return acc;
            },
            [](Range a, const Range &b) { return Range{std::min(a.first, b.first), std::max(a.second, b.second)}; });
        // Still upside down when the column has no value at all; min and max are then not written.
        if (r.first <= r.second) {
            p.figures.insert(QStringLiteral("min"), datetime_text(r.first, c.tz()));
            p.figures.insert(QStringLiteral("max"), datetime_text(r.second, c.tz()));
        }
    } else if (is_text_type(c.dtype())) {
        p.text = true;
        const TextFigures t = c.dtype() == DType::OBJECT ? object_text_figures(c, top_values) : category_text_figures(c, top_values);
        p.distinct = t.distinct;
        for (const auto &[value, count] : t.top)
            p.top_values.append({QString::fromUtf8(value.data(), qsizetype(value.size())), count});
        // Without a present value the shortest length would be the starting INT64_MAX and the mean
        // a division by zero.
        if (p.count > 0) {
            p.figures.insert(QStringLiteral("min_length"), qint64(t.min_len));
            p.figures.insert(QStringLiteral("max_length"), qint64(t.max_len));
            p.figures.insert(QStringLiteral("mean_length"), t.total_len / double(p.count));
        }
    } else {
        p.distinct = unique_values_count(c);
    }
    return p;
}

// Pearson correlations over the rows where both columns have a value; blocks are merged
// with the co-moment update so large means lose no precision.
QList<QList<double>> correlations(const DataFrame &df, const QList<int> &cols) {
    const int k = int(cols.size());
    QList<QList<double>> out(k, QList<double>(k, std::nan("")));
    if (k == 0)
        return out;
    struct Acc {
        // Count, means of x and y, and the sums of squared deviations and of their products, for
        // one pair of columns over the rows seen so far.
        double n = 0, mx = 0, my = 0, cxx = 0, cyy = 0, cxy = 0;
        void merge(const Acc &o) {
            if (o.n == 0)
                return;
            if (n == 0) {
                *this = o;
                return;
            }
            const double t = n + o.n, dx = o.mx - mx, dy = o.my - my;
            // Example for x: the values 1 and 3 (n 2, mean 2, cxx 2) merged with the value 5 (mean
            // 5, cxx 0) give dx 3, cxx 2 + 9 * 2 * 1 / 3 = 8 and mean 2 + 3 / 3 = 3, the same as
            // for 1, 3, 5 together. n is replaced last because the lines before still need the old
            // count.
            cxx += o.cxx + dx * dx * n * o.n / t;
            cyy += o.cyy + dy * dy * n * o.n / t;
            cxy += o.cxy + dx * dy * n * o.n / t;
            mx += dx * o.n / t;
            my += dy * o.n / t;
            n = t;
        }
    };
    const std::int64_t n = df.num_rows();
    const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
    // Each pair once, a column with itself included. Three columns give 6 pairs, in the order 00,
    // 01, 02, 11, 12, 22; the loops that count p up must all walk the pairs in this order.
    const int pairs = k * (k + 1) / 2;
    std::vector<std::vector<Acc>> local(static_cast<std::size_t>(blocks), std::vector<Acc>(static_cast<std::size_t>(pairs)));
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
        // Rows in slices of SLICE: each pair's co-moments about the slice's own means (two
        // passes, no division a row), then merged into the block's.
        constexpr std::int64_t SLICE = 1024;
        // One task's working copy: column a of the list takes the 1024 places from a * SLICE on.
        std::vector<double> vals(static_cast<std::size_t>(k * SLICE));
        auto &acc = local[std::size_t(b)];
        for (std::int64_t s0 = b * BLOCK, end = std::min(n, (b + 1) * BLOCK); s0 < end; s0 += SLICE) {
            const std::int64_t m = std::min(end, s0 + SLICE) - s0;
            for (int a = 0; a < k; ++a)
                read_doubles(df.column(cols[a]), s0, s0 + m, vals.data() + std::size_t(a) * SLICE);
            int p = 0;
            for (int a = 0; a < k; ++a) {
                const double *x = vals.data() + std::size_t(a) * SLICE;
                for (int bb = a; bb < k; ++bb, ++p) {
                    const double *y = vals.data() + std::size_t(bb) * SLICE;
                    // Counted per pair, as a row with a gap in either column is left out. The mean
                    // of one column may therefore differ from one partner to the next.
                    double cnt = 0, sx = 0, sy = 0;
                    for (std::int64_t i = 0; i < m; ++i)
                        if (!std::isnan(x[i]) && !std::isnan(y[i])) {
                            cnt += 1;
                            sx += x[i];
                            sy += y[i];
                        }
                    // Avoids 0 / 0 in the means. p still moves on, as it is raised in the loop's
                    // header.
                    if (cnt == 0)
                        continue;
                    Acc slice;
                    slice.n = cnt;
                    slice.mx = sx / cnt;
                    slice.my = sy / cnt;
                    for (std::int64_t i = 0; i < m; ++i)
                        if (!std::isnan(x[i]) && !std::isnan(y[i])) {
                            const double dx = x[i] - slice.mx, dy = y[i] - slice.my;
                            slice.cxx += dx * dx;
                            slice.cyy += dy * dy;
                            slice.cxy += dx * dy;
                        }
                    acc[std::size_t(p)].merge(slice);
                }
            }
        }
    });
    // Blocks are merged in their order after all have ended, so the rounding does not change with
    // the scheduling of the threads.
    std::vector<Acc> total(static_cast<std::size_t>(pairs));
    for (const auto &l : local)
        for (int p = 0; p < pairs; ++p)
            total[std::size_t(p)].merge(l[std::size_t(p)]);
    int p = 0;
    for (int a = 0; a < k; ++a)
        for (int bb = a; bb < k; ++bb, ++p) {
            const Acc &t = total[std::size_t(p)];
            // Fewer than two shared rows, or a column that is constant over them, have no
            // correlation and give NaN, which the page shows as a dash.
            const double r = (t.n > 1 && t.cxx > 0 && t.cyy > 0) ? t.cxy / std::sqrt(t.cxx * t.cyy) : std::nan("");
            // Rounding can carry a perfect correlation slightly past 1, so the result is cut to
            // the valid range. NaN is written again below, so that it does not depend on how the
            // clamp compares it.
            out[a][bb] = out[bb][a] = std::clamp(r, -1.0, 1.0);
            if (std::isnan(r))
                out[a][bb] = out[bb][a] = std::nan("");
        }
    return out;
}

QString fmt(const QVariant &v) {
    // Invalid, null and NaN values become a dash. The dash is already markup and must not go
    // through html_escape, which would show its letters instead.
    if (!v.isValid() || v.isNull())
        return QStringLiteral("&ndash;");
    if (v.typeId() == QMetaType::Double) {
        const double d = v.toDouble();
        if (std::isnan(d))
            return QStringLiteral("&ndash;");
        // Six significant digits: 1234567.0 is shown as 1.23457e+06.
        return html_escape(QString::number(d, 'g', 6));
    }
    return html_escape(v.toString());
}

// The C locale gives the same digits whatever the user's own locale is.
QString fmt_int(std::int64_t v) { return QLocale::c().toString(qlonglong(v)); }

QString percent(std::int64_t part, std::int64_t whole) {
    // An empty table has a whole of 0; this keeps the division from giving NaN.
    if (whole <= 0)
        return QStringLiteral("0 %");
    return QString::number(100.0 * double(part) / double(whole), 'f', 1) + QStringLiteral(" %");
}

QString bytes_text(std::int64_t b) {
    const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = double(b);
    int u = 0;
    // Steps of 1024, ending at TB however large the number: 1536 becomes 1.5 KB. Plain bytes are
    // shown without a decimal.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return QString::number(v, 'f', u ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[u]);
}

QString histogram_svg(const ProfileColumn &c) {
    if (c.hist_values.isEmpty())
        return {};
    const double top = *std::max_element(c.hist_values.begin(), c.hist_values.end());
    constexpr int W = 240, H = 70;
    const int n = int(c.hist_values.size());
    const double bw = double(W) / n;
    QString svg = QStringLiteral("<svg width=\"%1\" height=\"%2\" "
                                 "viewBox=\"0 0 %1 %2\" role=\"img\"><title>Histogram</title>")
                      .arg(W)
                      .arg(H + 14);
    for (int i = 0; i < n; ++i) {
        // The fullest bin gets the whole height of 70. When all bins are empty the bars are flat
        // instead of 0 / 0.
        const double h = top > 0 ? c.hist_values[i] / top * H : 0;
        // SVG's y grows downwards, so a bar starts at H - h to stand on the base line. Ten bins
        // are 24 wide each, with bars of 22 from x = 1 on; the lower bound of 1 keeps very narrow
        // bars visible.
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#4a7fb5\"/>")
                   .arg(i * bw + 1, 0, 'f', 1)
                   .arg(H - h, 0, 'f', 1)
                   .arg(std::max(bw - 2, 1.0), 0, 'f', 1)
                   .arg(h, 0, 'f', 1);
    }
    if (c.bin_edges.size() >= 2) {
        svg += QStringLiteral("<text x=\"0\" y=\"%1\" font-size=\"10\">%2</text>")
                   .arg(H + 12)
                   .arg(html_escape(QString::number(c.bin_edges.front(), 'g', 4)));
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"10\" text-anchor=\"end\">%3</text>")
                   .arg(W)
                   .arg(H + 12)
                   .arg(html_escape(QString::number(c.bin_edges.back(), 'g', 4)));
    }
    return svg + QStringLiteral("</svg>");
}

const ProfileColumn *find_column(const ProfileFigures &f, const QString &name) {
    for (const ProfileColumn &c : f.column_figures)
        if (c.name == name)
            return &c;
    return nullptr;
}

// A table row with the current figure and, when comparing, the original one.
QString figure_row(const QString &label, const QString &now, const std::optional<QString> &before) {
    // Label and cells go in as markup, so text from the data must be escaped by the caller.
    // Without a value for before the cell is left out altogether, which matches the tables' empty
    // heading when nothing is compared.
    QString r = QStringLiteral("<tr><th>") + label + QStringLiteral("</th><td>") + now + QStringLiteral("</td>");
    if (before)
        r += QStringLiteral("<td>") + *before + QStringLiteral("</td>");
    return r + QStringLiteral("</tr>\n");
}

} // namespace

// toHtmlEscaped leaves the single quote as it is. The quote is replaced afterwards, since in the
// other order the & of its entity would itself be escaped.
QString html_escape(const QString &text) { return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;")); }

ProfileFigures profile_figures(const DataFrame &df, int top_values) {
    ProfileFigures f;
    f.rows = df.num_rows();
    f.columns = df.num_cols();
    f.memory_bytes = df.memory_usage();
    // Sized before the loop, so that the tasks assign to elements that exist and the list does not
    // grow under them.
    f.column_figures.resize(f.columns);
    if (f.rows < LARGE)
        tbb::parallel_for(0, f.columns, [&](int k) { f.column_figures[k] = column_figures(df, k, top_values); });
    else
        for (int k = 0; k < f.columns; ++k)
            f.column_figures[k] = column_figures(df, k, top_values);
    QList<int> numeric;
    // Set when some column has no gaps and as many distinct values as there are rows, such as 1000
    // ids in 1000 rows. It saves hashing every cell and sorting all rows.
    bool a_column_tells_rows_apart = false;
    for (int k = 0; k < f.columns; ++k) {
        const ProfileColumn &c = f.column_figures[k];
        a_column_tells_rows_apart = a_column_tells_rows_apart || (c.missing == 0 && c.distinct == f.rows);
        f.missing_cells += f.column_figures[k].missing;
        if (f.column_figures[k].numeric) {
            // Both lists grow together: row and column a of the correlations belong to name a of
            // numeric_columns, which the page relies on.
            numeric.append(k);
            f.numeric_columns.append(f.column_figures[k].name);
        }
    }
    // Rows that differ in one column differ: no duplicates to look for.
    f.duplicate_rows = a_column_tells_rows_apart ? 0 : count_duplicate_rows(df);
    f.correlations = correlations(df, numeric);
    return f;
}

QByteArray build_profile_report(const DataFrame &df, const QString &title, const std::optional<DataFrame> &original) {
    std::optional<ProfileFigures> before;
    if (original)
        before = profile_figures(*original);
    return profile_report_page(profile_figures(df), title, before);
}

QByteArray profile_report_page(const ProfileFigures &now, const QString &title, const std::optional<ProfileFigures> &before) {
    const bool cmp = before.has_value();
    // Gives the second table's text for a figure, or nothing when there is no second table, in
    // which case fn is not called.
    auto b = [&](auto fn) -> std::optional<QString> {
        if (!cmp)
            return std::nullopt;
        return fn(*before);
    };

    QString h;
    // The policy admits only inline styles and data: images. A script, or a style sheet or picture
    // from elsewhere, would not load if it were added to this page.
    h += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">\n"
                        "<title>") +
         html_escape(title) + QStringLiteral("</title>\n<style>\n"
                                             "body{font-family:sans-serif;margin:24px;color:#222;background:#fafafa}\n"
                                             "h1{font-size:22px}h2{font-size:18px;margin-top:28px;border-bottom:1px solid #ccc}\n"
                                             "h3{font-size:15px;margin:18px 0 6px}\n"
                                             "table{border-collapse:collapse;margin:6px 0}th,td{padding:3px 10px;border:1px solid #ddd;text-align:left}\n"
                                             "th{background:#eef2f6;font-weight:600}.col{background:#fff;border:1px solid #ddd;padding:8px 14px;margin:10px 0}\n"
                                             ".figs{display:flex;gap:24px;flex-wrap:wrap;align-items:flex-start}\n"
                                             "</style></head><body>\n<h1>") +
         html_escape(title) + QStringLiteral("</h1>\n");

    const QString head_cols = cmp ? QStringLiteral("<tr><th></th><th>Current</th><th>Original</th></tr>\n") : QString();
    h += QStringLiteral("<h2>Overview</h2>\n<table>\n") + head_cols;
    h += figure_row(QStringLiteral("Rows"), fmt_int(now.rows), b([](const ProfileFigures &f) { return fmt_int(f.rows); }));
    h += figure_row(QStringLiteral("Columns"), fmt_int(now.columns),
                    b([](const ProfileFigures &f) { return fmt_int(f.columns); }));
    h += figure_row(QStringLiteral("Missing cells"),
                    fmt_int(now.missing_cells) + QStringLiteral(" (") + percent(now.missing_cells, now.rows * now.columns) + QLatin1Char(')'),
                    b([](const ProfileFigures &f) {
                        return fmt_int(f.missing_cells) + QStringLiteral(" (") + percent(f.missing_cells, f.rows * f.columns) + QLatin1Char(')');
                    }));
    h += figure_row(QStringLiteral("Duplicate rows"),
                    fmt_int(now.duplicate_rows) + QStringLiteral(" (") + percent(now.duplicate_rows, now.rows) + QLatin1Char(')'),
                    b([](const ProfileFigures &f) {
                        return fmt_int(f.duplicate_rows) + QStringLiteral(" (") + percent(f.duplicate_rows, f.rows) + QLatin1Char(')');
                    }));
    h += figure_row(QStringLiteral("Memory"), bytes_text(now.memory_bytes),
                    b([](const ProfileFigures &f) { return bytes_text(f.memory_bytes); }));
    h += QStringLiteral("</table>\n<h2>Columns</h2>\n");

    for (const ProfileColumn &c : now.column_figures) {
        // Columns are matched by name and listed as the current table has them. One that is new or
        // renamed finds no partner, and one that only the second table has does not appear.
        const ProfileColumn *o = cmp ? find_column(*before, c.name) : nullptr;
        // Unlike b above, this has a third case: when comparing without a matching column it gives
        // a dash, so the row keeps its three cells.
        auto ob = [&](auto fn) -> std::optional<QString> {
            if (!cmp)
                return std::nullopt;
            return o ? fn(*o) : QStringLiteral("&ndash;");
        };
        h += QStringLiteral("<div class=\"col\"><h3>") + html_escape(c.name) + QStringLiteral(" <small>(") +
             html_escape(c.dtype) + QStringLiteral(")</small></h3>\n<div class=\"figs\"><table>\n") + head_cols;
        h += figure_row(QStringLiteral("Count"), fmt_int(c.count), ob([](const ProfileColumn &x) { return fmt_int(x.count); }));
        h += figure_row(QStringLiteral("Missing"), fmt_int(c.missing) + QStringLiteral(" (") + percent(c.missing, c.count + c.missing) + QLatin1Char(')'),
                        ob([](const ProfileColumn &x) {
                            return fmt_int(x.missing) + QStringLiteral(" (") + percent(x.missing, x.count + x.missing) + QLatin1Char(')');
                        }));
        h += figure_row(QStringLiteral("Distinct"), fmt_int(c.distinct), ob([](const ProfileColumn &x) { return fmt_int(x.distinct); }));
        // These keys must be spelt as column_figures inserts them, and their order is the order on
        // the page. A figure added there stays unseen until it has a row here.
        static const QList<QPair<QString, QString>> numeric_rows{
            {"min", "Minimum"}, {"max", "Maximum"}, {"mean", "Mean"}, {"std", "Standard deviation"},
            {"25%", "25 %"},    {"50%", "Median"},  {"75%", "75 %"},  {"zeros", "Zeros"}};
        static const QList<QPair<QString, QString>> text_rows{
            {"min_length", "Shortest"}, {"mean_length", "Mean length"}, {"max_length", "Longest"}};
        static const QList<QPair<QString, QString>> date_rows{{"min", "First"}, {"max", "Last"}};
        // A column that is neither text nor date-time takes the numeric rows; if its type has no
        // figures, none of the keys is found and no row is added.
        const auto &rows = c.text ? text_rows : c.datetime ? date_rows : numeric_rows;
        for (const auto &row : rows) {
            // A structured binding cannot be captured by a lambda before C++20 in clang 14.
            const QString &key = row.first;
            if (c.figures.contains(key))
                h += figure_row(row.second, fmt(c.figures.value(key)),
                                ob([&key](const ProfileColumn &x) { return fmt(x.figures.value(key)); }));
        }
        h += QStringLiteral("</table>\n");
        if (!c.hist_values.isEmpty()) {
            h += QStringLiteral("<div>") + histogram_svg(c);
            if (o && !o->hist_values.isEmpty())
                h += QStringLiteral("<br><small>Original</small><br>") + histogram_svg(*o);
            h += QStringLiteral("</div>\n");
        }
        if (!c.top_values.isEmpty()) {
            h += QStringLiteral("<table><tr><th>Most frequent</th><th>Count</th></tr>\n");
            for (const auto &[value, n] : c.top_values)
                h += QStringLiteral("<tr><td>") + html_escape(value) + QStringLiteral("</td><td>") + fmt_int(n) +
                     QStringLiteral("</td></tr>\n");
            h += QStringLiteral("</table>\n");
        }
        h += QStringLiteral("</div></div>\n");
    }

    auto corr_table = [](const ProfileFigures &f) {
        QString t = QStringLiteral("<table><tr><th></th>");
        for (const QString &n : f.numeric_columns)
            t += QStringLiteral("<th>") + html_escape(n) + QStringLiteral("</th>");
        t += QStringLiteral("</tr>\n");
        for (int a = 0; a < f.numeric_columns.size(); ++a) {
            t += QStringLiteral("<tr><th>") + html_escape(f.numeric_columns[a]) + QStringLiteral("</th>");
            for (int c = 0; c < f.numeric_columns.size(); ++c) {
                const double r = f.correlations[a][c];
                // The colour's opacity follows the strength: 0.5 gives blue at 0.40, -1 gives red
                // at 0.80. Cells without a correlation stay white.
                const QString bg = std::isnan(r) ? QStringLiteral("#fff")
                                                 : (r >= 0 ? QStringLiteral("rgba(74,127,181,%1)") : QStringLiteral("rgba(200,80,60,%1)"))
                                                       .arg(std::fabs(r) * 0.8, 0, 'f', 2);
                t += QStringLiteral("<td style=\"background:") + bg + QStringLiteral("\">") +
                     (std::isnan(r) ? QStringLiteral("&ndash;") : QString::number(r, 'f', 3)) + QStringLiteral("</td>");
            }
            t += QStringLiteral("</tr>\n");
        }
        return t + QStringLiteral("</table>\n");
    };
    h += QStringLiteral("<h2>Correlations</h2>\n");
    // A single numeric column could only be compared with itself.
    if (now.numeric_columns.size() < 2)
        h += QStringLiteral("<p>Fewer than two numeric columns.</p>\n");
    else
        h += corr_table(now);
    if (cmp && before->numeric_columns.size() >= 2)
        h += QStringLiteral("<h3>Original</h3>\n") + corr_table(*before);
    h += QStringLiteral("</body></html>\n");
    // The bytes must be UTF-8, as the page's head declares.
    return h.toUtf8();
}

} // namespace velmoracore
