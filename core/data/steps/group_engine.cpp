#include "core/data/steps/group_engine.h"

#include "core/base/vmr_error.h"
#include "core/data/parallel_rows.h"

#include <tbb/combinable.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <optional>
#include <map>
#include <atomic>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace velmoracore::steps::detail {

namespace {

// Wirth's selection, as pandas' group median runs it: the k-th smallest value, leaving buf
// partly reordered for a following call.
double kth_smallest(std::vector<double> &buf, std::size_t k)
{
    std::ptrdiff_t l = 0, m = std::ptrdiff_t(buf.size()) - 1;
    const std::ptrdiff_t kk = std::ptrdiff_t(k);
    while (l < m) {
        const double x = buf[std::size_t(kk)];
        std::ptrdiff_t a = l, b = m;
        do {
            while (buf[std::size_t(a)] < x)
                ++a;
            while (x < buf[std::size_t(b)])
                --b;
            if (a <= b) {
                std::swap(buf[std::size_t(a)], buf[std::size_t(b)]);
                ++a;
                --b;
            }
        } while (a <= b);
        if (b < kk)
            l = a;
        if (kk < a)
            m = b;
    }
    return buf[k];
}

} // namespace

namespace {

// Notes in first[v - lo] the first of rows [0, head) holding each value v that is still unseen
// there (first holds max() for those); returns how many it noted.
std::size_t note_first_rows(const std::int64_t *v, std::int64_t head, std::int64_t lo, std::vector<std::int64_t> &first)
{
    const std::int64_t none = std::numeric_limits<std::int64_t>::max();
    std::size_t seen = 0;
    for (std::int64_t r = 0; r < head; ++r) {
        std::int64_t &x = first[std::size_t(v[r] - lo)];
        if (x == none) {
            x = r;
            ++seen;
        }
    }
    return seen;
}

// One integer key without gaps spanning few values over many rows: threads find each key's
// first row, the keys in ascending order number the groups, and the rows take their numbers
// in parallel. Empty optional: not this case.
std::optional<Groups> small_int_groups(const Column &c, bool sums_only, bool range_from_head, const StepStop &stop)
{
    const std::int64_t n = c.size();
    if (c.dtype() != DType::INT64 || c.has_validity() || n < 200000)
        return std::nullopt;
    const std::int64_t *v = c.values<std::int64_t>().data();
    const std::int64_t none = std::numeric_limits<std::int64_t>::max();
    if (sums_only && range_from_head) {
        // The first rows hold every value of such a key as a rule: when they hold every value
        // between their least and greatest, that is taken as the range, and the sums check each
        // row against it instead of a pass over all the keys here.
        const std::int64_t head = 65536;
        const auto [lo_it, hi_it] = std::minmax_element(v, v + head);
        const std::int64_t lo = *lo_it, hi = *hi_it;
        if (__int128(hi) - lo < 65536) {
            const std::size_t range = static_cast<std::size_t>(hi - lo + 1);
            std::vector<std::int64_t> first(range, none);
            if (note_first_rows(v, head, lo, first) == range) {
                Groups g;
                g.rep = std::move(first);
                g.count = std::int64_t(range);
                g.key = v;
                g.key_lo = lo;
                g.key_rows = n;
                g.key_range_from_head = true;
                return g;
            }
        }
    }
    using MinMax = std::pair<std::int64_t, std::int64_t>;
    tbb::combinable<MinMax> mm([] { return MinMax{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}; });
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
        stop.rows(br.size());
        MinMax &m = mm.local();
        for (std::int64_t r = br.begin(); r != br.end(); ++r) {
            m.first = std::min(m.first, v[r]);
            m.second = std::max(m.second, v[r]);
        }
    });
    const MinMax all = mm.combine([](const MinMax &a, const MinMax &b) {
        return MinMax{std::min(a.first, b.first), std::max(a.second, b.second)};
    });
    const std::int64_t lo = all.first, hi = all.second;
    if (__int128(hi) - lo >= 65536)
        return std::nullopt;
    const std::size_t range = static_cast<std::size_t>(hi - lo + 1);
    Groups g;
    std::vector<std::int64_t> first(range, none);
    if (sums_only) {
        // Only each key's first row is needed: the first rows mostly hold every key, and a key
        // first seen later is looked for in parallel over the rest.
        const std::int64_t head = std::min<std::int64_t>(n, 65536);
        if (note_first_rows(v, head, lo, first) != range) {
            tbb::combinable<std::vector<std::int64_t>> firsts([range, none] { return std::vector<std::int64_t>(range, none); });
            tbb::parallel_for(tbb::blocked_range<std::int64_t>(head, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
                stop.rows(br.size());
                std::vector<std::int64_t> &f = firsts.local();
                for (std::int64_t r = br.begin(); r != br.end(); ++r) {
                    std::int64_t &x = f[std::size_t(v[r] - lo)];
                    x = std::min(x, r);
                }
            });
            firsts.combine_each([&](const std::vector<std::int64_t> &f) {
                for (std::size_t i = 0; i < range; ++i)
                    first[i] = std::min(first[i], f[i]);
            });
        }
    } else {
        // One pass: each row takes its key's place in the range as its group number while the
        // threads note each key's first row. With every key of the range present (the usual
        // case) those places are already the groups in key order; otherwise they are renumbered.
        g.gid.resize(static_cast<std::size_t>(n));
        tbb::combinable<std::vector<std::int64_t>> firsts([range, none] { return std::vector<std::int64_t>(range, none); });
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
            stop.rows(br.size());
            std::vector<std::int64_t> &f = firsts.local();
            for (std::int64_t r = br.begin(); r != br.end(); ++r) {
                const std::int64_t s = v[r] - lo;
                g.gid[std::size_t(r)] = s;
                std::int64_t &x = f[std::size_t(s)];
                x = std::min(x, r);
            }
        });
        firsts.combine_each([&](const std::vector<std::int64_t> &f) {
            for (std::size_t i = 0; i < range; ++i)
                first[i] = std::min(first[i], f[i]);
        });
    }
    std::vector<std::int64_t> gid_of(range, -1);
    for (std::size_t i = 0; i < range; ++i)
        if (first[i] != none) {
            gid_of[i] = std::int64_t(g.rep.size());
            g.rep.push_back(first[i]);
        }
    g.count = std::int64_t(g.rep.size());
    if (sums_only) {
        g.key = v;
        g.key_lo = lo;
        g.key_rows = n;
        if (std::size_t(g.count) != range)
            g.key_gid.assign(gid_of.begin(), gid_of.end());
        return g;
    }
    if (std::size_t(g.count) != range)
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
            stop.rows(br.size());
            for (std::int64_t r = br.begin(); r != br.end(); ++r)
                g.gid[std::size_t(r)] = gid_of[std::size_t(g.gid[std::size_t(r)])];
        });
    return g;
}

// After the first block of rows: a map that took a key for most of them is given room for every
// row at once (a bucket each), so that no rehash of millions of keys comes between two looks at
// the stop.
template <class Map>
void room_for_many(Map &ids, std::int64_t b0, std::int64_t e0, std::int64_t n)
{
    if (b0 == 0 && std::int64_t(ids.size()) * 2 > e0 - b0 && e0 < n)
        ids.reserve(std::size_t(n));
}

} // namespace

Groups make_groups(const std::vector<const Column *> &key_cols, bool sums_only, bool range_from_head, const StepStop &stop)
{
    if (key_cols.size() == 1)
        if (auto fast = small_int_groups(*key_cols[0], sums_only, range_from_head, stop))
            return std::move(*fast);
    std::vector<KeyCol> keys;
    for (const Column *c : key_cols)
        keys.push_back(make_key(*c, true, stop));
    Groups g;
    const std::int64_t n = key_cols.empty() ? 0 : key_cols[0]->size();
    g.gid.assign(static_cast<std::size_t>(n), -1);
    std::vector<std::int64_t> first_row;
    auto any_na = [&](std::int64_t r) {
        for (const KeyCol &k : keys)
            if (k.is_na(r))
                return true;
        return false;
    };
    if (keys.size() == 1 && keys[0].kind == KeyCol::Text) {
        std::vector<std::int64_t> slot(keys[0].dict.size(), -1);
        for (const auto [b0, e0] : stop.blocks(n)) {
            for (std::int64_t r = b0; r < e0; ++r) {
                if (keys[0].is_na(r))
                    continue;
                std::int64_t &s = slot[std::size_t(keys[0].code[r])];
                if (s < 0) {
                    s = std::int64_t(first_row.size());
                    first_row.push_back(r);
                }
                g.gid[std::size_t(r)] = s;
            }
        }
    } else if (keys.size() == 1 && keys[0].kind == KeyCol::Int) {
        const KeyCol &k = keys[0];
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
        for (const auto [b0, e0] : stop.blocks(n)) {
            for (std::int64_t r = b0; r < e0; ++r)
                if (!k.is_na(r)) {
                    lo = std::min(lo, k.code[r]);
                    hi = std::max(hi, k.code[r]);
                }
        }
        const bool dense = lo <= hi && (__int128(hi) - lo) < __int128(4 * n + 1024);
        if (dense && n >= 200000 && hi - lo < 65536) {
            // Few distinct keys over many rows: threads find each key's first row, the keys
            // in ascending order number the groups, and the rows take their numbers in parallel.
            const std::size_t range = static_cast<std::size_t>(hi - lo + 1);
            const std::int64_t none = std::numeric_limits<std::int64_t>::max();
            tbb::combinable<std::vector<std::int64_t>> firsts([range, none] { return std::vector<std::int64_t>(range, none); });
            tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
                stop.rows(br.size());
                std::vector<std::int64_t> &f = firsts.local();
                for (std::int64_t r = br.begin(); r != br.end(); ++r)
                    if (!k.is_na(r)) {
                        std::int64_t &x = f[std::size_t(k.code[r] - lo)];
                        x = std::min(x, r);
                    }
            });
            std::vector<std::int64_t> first(range, none);
            firsts.combine_each([&](const std::vector<std::int64_t> &f) {
                for (std::size_t i = 0; i < range; ++i)
                    first[i] = std::min(first[i], f[i]);
            });
            std::vector<std::int64_t> gid_of(range, -1);
            for (std::size_t i = 0; i < range; ++i)
                if (first[i] != none) {
                    gid_of[i] = std::int64_t(g.rep.size());
                    g.rep.push_back(first[i]);
                }
            g.count = std::int64_t(g.rep.size());
            tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 65536), [&](const tbb::blocked_range<std::int64_t> &br) {
                stop.rows(br.size());
                for (std::int64_t r = br.begin(); r != br.end(); ++r)
                    g.gid[std::size_t(r)] = k.is_na(r) ? -1 : gid_of[std::size_t(k.code[r] - lo)];
            });
            return g;
        }
        if (dense) {
            std::vector<std::int64_t> slot(static_cast<std::size_t>(hi - lo + 1), -1);
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    if (k.is_na(r))
                        continue;
                    std::int64_t &s = slot[std::size_t(k.code[r] - lo)];
                    if (s < 0) {
                        s = std::int64_t(first_row.size());
                        first_row.push_back(r);
                    }
                    g.gid[std::size_t(r)] = s;
                }
            }
        } else {
            std::unordered_map<std::int64_t, std::int64_t> ids;
            const FreeAsideOnStop ids_aside(stop, ids);
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    if (k.is_na(r))
                        continue;
                    auto [it, fresh] = ids.try_emplace(k.code[r], std::int64_t(first_row.size()));
                    if (fresh)
                        first_row.push_back(r);
                    g.gid[std::size_t(r)] = it->second;
                }
                room_for_many(ids, b0, e0, n);
            }
        }
    } else {
        // Several keys: an open-addressing table of group numbers, each group known by its first
        // row's codes. A map of one vector per group took seconds to free, with no look between.
        auto hash_row = [&](std::int64_t r) {
            std::uint64_t h = 0;
            for (const KeyCol &k : keys) {
                std::uint64_t z = h + std::uint64_t(k.code[std::size_t(r)]) + 0x9e3779b97f4a7c15ULL;
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
                h = z ^ (z >> 31);
            }
            return h;
        };
        auto same = [&](std::int64_t a, std::int64_t b) {
            for (const KeyCol &k : keys)
                if (k.code[std::size_t(a)] != k.code[std::size_t(b)])
                    return false;
            return true;
        };
        std::vector<std::int64_t> table; // group numbers; -1 empty
        std::size_t mask = 0;
        auto grow = [&](std::size_t cap) { // a power of two
            std::vector<std::int64_t> t(cap, -1);
            const std::size_t m = cap - 1;
            for (const std::int64_t x : table)
                if (x >= 0) {
                    std::size_t h = hash_row(first_row[std::size_t(x)]) & m;
                    while (t[h] >= 0)
                        h = (h + 1) & m;
                    t[h] = x;
                }
            table.swap(t);
            mask = m;
        };
        grow(1024);
        for (const auto [b0, e0] : stop.blocks(n)) {
            for (std::int64_t r = b0; r < e0; ++r) {
                if (any_na(r))
                    continue;
                std::size_t h = hash_row(r) & mask;
                std::int64_t x;
                for (;;) {
                    x = table[h];
                    if (x < 0) {
                        x = std::int64_t(first_row.size());
                        table[h] = x;
                        first_row.push_back(r);
                        break;
                    }
                    if (same(first_row[std::size_t(x)], r))
                        break;
                    h = (h + 1) & mask;
                }
                g.gid[std::size_t(r)] = x;
                if (first_row.size() * 10 > table.size() * 7)
                    grow(table.size() * 2);
            }
            // Most rows of the first block new: room for every row at once, so that no growth
            // of millions of groups comes between two looks.
            if (b0 == 0 && std::int64_t(first_row.size()) * 2 > e0 - b0 && e0 < n)
                grow(std::bit_ceil(std::size_t(n) * 3 / 2));
        }
    }
    stop.check();
    // Number the groups in key order.
    const std::int64_t groups = std::int64_t(first_row.size());
    std::vector<std::int64_t> order;
    if (keys.size() == 1 && keys[0].kind == KeyCol::Text) {
        // One text key: its groups are its distinct texts, in the order of their ranks (no two
        // share one), so the ranks place them without a sort.
        const KeyCol &k = keys[0];
        std::vector<std::int64_t> at_rank(k.rank.size(), -1);
        parallel_rows(groups, stop, [&](std::int64_t x) {
            at_rank[std::size_t(k.rank[std::size_t(k.code[std::size_t(first_row[std::size_t(x)])])])] = x;
        });
        order.reserve(std::size_t(groups));
        for (const auto [b0, e0] : stop.blocks(std::int64_t(at_rank.size())))
            for (std::int64_t i = b0; i < e0; ++i)
                if (at_rank[std::size_t(i)] >= 0)
                    order.push_back(at_rank[std::size_t(i)]);
    } else {
        // No two groups are equal, so the unstable parallel sort gives the one order.
        order.resize(std::size_t(groups));
        std::iota(order.begin(), order.end(), 0);
        sort_range(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            const std::int64_t ra = first_row[std::size_t(a)], rb = first_row[std::size_t(b)];
            for (const KeyCol &k : keys) {
                const int c = k.compare(ra, rb);
                if (c)
                    return c < 0;
            }
            return false;
        }, stop);
    }
    std::vector<std::int64_t> pos(order.size());
    parallel_rows(groups, stop, [&](std::int64_t i) { pos[std::size_t(order[std::size_t(i)])] = i; });
    parallel_rows(n, stop, [&](std::int64_t r) {
        std::int64_t &x = g.gid[std::size_t(r)];
        if (x >= 0)
            x = pos[std::size_t(x)];
    });
    g.count = groups;
    g.rep.resize(order.size());
    parallel_rows(groups, stop, [&](std::int64_t i) { g.rep[std::size_t(i)] = first_row[std::size_t(order[std::size_t(i)])]; });
    return g;
}

Groups groups_from_bins(std::vector<std::int64_t> bins, std::int64_t count)
{
    Groups g;
    g.gid.assign(bins.begin(), bins.end());
    g.count = count;
    g.rep.assign(static_cast<std::size_t>(count), -1);
    for (std::size_t r = 0; r < g.gid.size(); ++r) {
        const std::int64_t b = g.gid[r];
        if (b >= 0 && g.rep[std::size_t(b)] < 0)
            g.rep[std::size_t(b)] = std::int64_t(r);
    }
    return g;
}

bool is_known_agg(const QString &code)
{
    static const QStringList known = {QStringLiteral("count"), QStringLiteral("sum"), QStringLiteral("mean"),
                                      QStringLiteral("median"), QStringLiteral("min"), QStringLiteral("max"),
                                      QStringLiteral("std"), QStringLiteral("var"), QStringLiteral("prod"),
                                      QStringLiteral("first"), QStringLiteral("last"), QStringLiteral("nunique")};
    return known.contains(code);
}

namespace {

// Rows of each group, group by group, in row order (a stable counting sort).
void rows_by_group(const Groups &g, std::vector<std::int64_t> &start, std::vector<std::int64_t> &rows, const StepStop &stop)
{
    start.assign(static_cast<std::size_t>(g.count + 1), 0);
    const std::int64_t n = std::int64_t(g.gid.size());
    for (const auto [b, e] : stop.blocks(n))
        for (std::int64_t r = b; r < e; ++r)
            if (g.gid[std::size_t(r)] >= 0)
                ++start[std::size_t(g.gid[std::size_t(r)] + 1)];
    for (std::size_t i = 1; i < start.size(); ++i)
        start[i] += start[i - 1];
    rows.resize(static_cast<std::size_t>(start.back()));
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (const auto [b, e] : stop.blocks(n))
        for (std::int64_t r = b; r < e; ++r)
            if (g.gid[std::size_t(r)] >= 0)
                rows[std::size_t(fill[std::size_t(g.gid[std::size_t(r)])]++)] = r;
}


// What the sums, means and deviations of each group's present values read, summed as pandas
// sums them, value by value in row order: a compensated (Kahan) sum, and, only for std and var,
// the running mean and squared deviations (Welford). Each group's values are taken in row order
// by one thread, so the figures do not depend on how the work is split.
struct SumCount {
    std::vector<double> sum;
    std::vector<std::int64_t> cnt;
    std::vector<double> m2; // squared deviations from the running mean; empty unless asked
};

// A group's running state while its values are added.
struct SumState {
    std::vector<double> comp, mean;
};

class ValueReader {
public:
    explicit ValueReader(const Column &col)
        : m_col(col), m_dp(col.dtype() == DType::FLOAT64 ? col.values<double>().data() : nullptr),
          m_ip(col.dtype() == DType::INT64 ? col.values<std::int64_t>().data() : nullptr), m_valid(col.validity_data())
    {
    }
    // A decimal column's doubles, else null; and its present flags (null when all are).
    const double *doubles() const { return m_dp; }
    const std::uint8_t *present() const { return m_valid; }
    // The value of row r as a double, NaN when missing.
    double operator()(std::int64_t r) const
    {
        if (m_valid && !m_valid[r])
            return std::nan("");
        return m_dp ? m_dp[r] : m_ip ? double(m_ip[r]) : m_col.as_double(r);
    }
    // The values of rows [b, e) into out[dest[r - b]].
    void scatter(std::int64_t b, std::int64_t e, const std::int32_t *__restrict dest, double *__restrict out) const
    {
        const double nan = std::nan("");
        if (m_dp && !m_valid) {
            for (std::int64_t r = b; r < e; ++r)
                out[dest[r - b]] = m_dp[r];
        } else if (m_dp) {
            for (std::int64_t r = b; r < e; ++r)
                out[dest[r - b]] = m_valid[r] ? m_dp[r] : nan;
        } else {
            for (std::int64_t r = b; r < e; ++r)
                out[dest[r - b]] = (*this)(r);
        }
    }

private:
    const Column &m_col;
    const double *m_dp;
    const std::int64_t *m_ip;
    const std::uint8_t *m_valid;
};

// pandas' group_sum and group_mean (Kahan), and with Dev its group_var (Welford): one present
// value into a group's count, sum and compensation (and running mean and squared deviations).
template <bool Dev = false>
inline void add_compensated(double &sum, double &comp, std::int64_t &cnt, double v, double *mean = nullptr,
                            double *m2 = nullptr)
{
    const std::int64_t n = ++cnt;
    const double y = v - comp;
    const double t = sum + y;
    comp = (t - sum) - y;
    sum = t;
    if constexpr (Dev) {
        const double old = *mean;
        *mean += (v - old) / double(n);
        *m2 += (v - *mean) * (v - old);
    }
}

template <bool Dev>
inline void add_value(SumCount &acc, SumState &st, std::size_t x, double v)
{
    add_compensated<Dev>(acc.sum[x], st.comp[x], acc.cnt[x], v, Dev ? &st.mean[x] : nullptr, Dev ? &acc.m2[x] : nullptr);
}

SumCount zero_sums(std::size_t G, bool dev, SumState &st)
{
    SumCount z;
    z.sum.assign(G, 0.0);
    z.cnt.assign(G, 0);
    st.comp.assign(G, 0.0);
    if (dev) {
        z.m2.assign(G, 0.0);
        st.mean.assign(G, 0.0);
    }
    return z;
}

// add_value over values v of groups x, read in turn, on a run's state held through plain
// pointers so that the loop keeps them in registers (mean and m2 only with Dev).
template <bool Dev, class X>
void add_run(double *__restrict sum, double *__restrict comp, std::int64_t *__restrict cnt, double *__restrict mean,
             double *__restrict m2, const X *x, const double *v, std::size_t len)
{
    for (std::size_t j = 0; j < len; ++j) {
        const double val = v[j];
        if (std::isnan(val))
            continue;
        const std::size_t i = std::size_t(x[j]);
        add_compensated<Dev>(sum[i], comp[i], cnt[i], val, Dev ? mean + i : nullptr, Dev ? m2 + i : nullptr);
    }
}

template <bool Dev, class X>
void add_all(SumCount &acc, SumState &st, const X *x, const double *v, std::size_t len)
{
    add_run<Dev>(acc.sum.data(), st.comp.data(), acc.cnt.data(), Dev ? st.mean.data() : nullptr, Dev ? acc.m2.data() : nullptr, x,
                 v, len);
}

// add_run<false> for two columns over the same rows, reading each row's place once.
template <class X>
void add_pair(double *__restrict s0, double *__restrict c0, std::int64_t *__restrict n0, double *__restrict s1,
              double *__restrict c1, std::int64_t *__restrict n1, const X *x, const double *v0, const double *v1, std::size_t len)
{
    for (std::size_t j = 0; j < len; ++j) {
        const std::size_t i = std::size_t(x[j]);
        if (!std::isnan(v0[j]))
            add_compensated(s0[i], c0[i], n0[i], v0[j]);
        if (!std::isnan(v1[j]))
            add_compensated(s1[i], c1[i], n1[i], v1[j]);
    }
}

// Copies a block's finished copies to their place without first reading that memory into the
// cache: the adding reads them from memory much later either way.
template <class T>
void stream_out(T *dst, const T *src, std::size_t count)
{
#if defined(__SSE2__)
    auto *d = reinterpret_cast<unsigned char *>(dst);
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    std::size_t bytes = count * sizeof(T);
    const std::size_t head = std::min(bytes, (16 - (reinterpret_cast<std::uintptr_t>(d) & 15)) & 15);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 16; bytes -= 16, d += 16, s += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(d), _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
    std::memcpy(d, s, bytes);
#else
    std::copy(src, src + count, dst);
#endif
}

inline void stream_fence()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Runs of groups for the split: consecutive groups, run_of(x) the run of group x, place(x) its
// place in that run. Few groups (at most 65,536) take their run and place from a table, so the
// runs can be as many as the threads; more groups take runs of 2^shift.
struct TableRuns {
    std::vector<std::uint16_t> run, at;
    std::vector<std::size_t> first; // run p holds groups [first[p], first[p + 1])
    TableRuns(std::size_t G, std::size_t P) : run(G), at(G), first(P + 1)
    {
        for (std::size_t p = 0; p <= P; ++p)
            first[p] = G * p / P;
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t x = first[p]; x < first[p + 1]; ++x) {
                run[x] = std::uint16_t(p);
                at[x] = std::uint16_t(x - first[p]);
            }
    }
    std::size_t runs() const { return first.size() - 1; }
    std::size_t run_of(std::int64_t x) const { return run[std::size_t(x)]; }
    std::size_t place(std::int64_t x) const { return at[std::size_t(x)]; }
    std::size_t begin(std::size_t p) const { return first[p]; }
    std::size_t width(std::size_t p) const { return first[p + 1] - first[p]; }
};

struct ShiftRuns {
    std::size_t G;
    int shift;
    std::size_t runs() const { return ((G - 1) >> shift) + 1; }
    std::size_t run_of(std::int64_t x) const { return std::size_t(x) >> shift; }
    std::size_t place(std::int64_t x) const { return std::size_t(x) & ((std::size_t(1) << shift) - 1); }
    std::size_t begin(std::size_t p) const { return p << shift; }
    std::size_t width(std::size_t p) const { return std::min(G - begin(p), std::size_t(1) << shift); }
};

// A pointer into v at the first 64-byte line boundary (v holds 8 spare elements for it).
template <class T>
T *line_start(std::vector<T> &v)
{
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + ((64 - (a & 63)) & 63) / sizeof(T);
}

// Waits for a flag another running task sets: a short spin, then the processor is given up, so
// that a thread the system holds back is not kept from setting it.
class Backoff {
public:
    void pause()
    {
        if (++m_spins < 1000) {
#if defined(__SSE2__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
    void reset() { m_spins = 0; }

private:
    int m_spins = 0;
};

// The split's second pass for one or two decimal columns (a1 null: one): row i goes to place
// fill[its run]++ with its place in the run and its values, NaN where the present flags (when
// given) say missing.
template <bool Two, bool M0, bool M1>
void split_doubles_as(const std::uint32_t *__restrict code, std::int64_t *__restrict fill, std::uint16_t *__restrict xp,
                      double *__restrict v, std::size_t stride, std::size_t len, const double *a0, const std::uint8_t *m0,
                      const double *a1, const std::uint8_t *m1)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double *__restrict v1 = v + stride;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint32_t cd = code[i];
        const std::size_t d = std::size_t(fill[cd >> 16]++);
        xp[d] = std::uint16_t(cd);
        v[d] = !M0 || m0[i] ? a0[i] : nan;
        if constexpr (Two)
            v1[d] = !M1 || m1[i] ? a1[i] : nan;
    }
}

inline void split_doubles(const std::uint32_t *code, std::int64_t *fill, std::uint16_t *xp, double *v, std::size_t stride,
                          std::size_t len, const double *a0, const std::uint8_t *m0, const double *a1, const std::uint8_t *m1)
{
    if (!a1)
        return m0 ? split_doubles_as<false, true, false>(code, fill, xp, v, stride, len, a0, m0, a1, m1)
                  : split_doubles_as<false, false, false>(code, fill, xp, v, stride, len, a0, m0, a1, m1);
    if (m0)
        return m1 ? split_doubles_as<true, true, true>(code, fill, xp, v, stride, len, a0, m0, a1, m1)
                  : split_doubles_as<true, true, false>(code, fill, xp, v, stride, len, a0, m0, a1, m1);
    return m1 ? split_doubles_as<true, false, true>(code, fill, xp, v, stride, len, a0, m0, a1, m1)
              : split_doubles_as<true, false, false>(code, fill, xp, v, stride, len, a0, m0, a1, m1);
}

// A thread's buffers for wave_sums.
struct WaveScratch {
    std::vector<std::int64_t> fill, off;
    std::vector<std::uint32_t> code;
    std::vector<std::int32_t> dest;
    std::vector<std::uint16_t> xs;
    std::vector<double> vals;
    void fit(std::size_t R, std::size_t block, std::size_t C)
    {
        fill.resize(R + 2);
        off.resize(R + 2);
        code.resize(block);
        dest.resize(block);
        xs.resize(block);
        vals.resize(C * block);
    }
    // Past a few columns' worth the values' buffer is not kept for the next call.
    void trim()
    {
        if (vals.size() > 4 * code.size())
            std::vector<double>().swap(vals);
    }
};

// Few groups over many rows, added while the rows are in the cache: each thread takes the next
// block of rows, splits it by runs of groups into buffers of its own, and adds each run there,
// run p of a block after run p of the block before (whichever of its runs is free first), so a
// group's values are still added in row order. Only the runs' sums pass from thread to thread,
// never the rows. Each run's state lies in lines of its own, so a thread hands a run on without
// sharing a line with the next run's. A block waits only on blocks taken before it, which running
// tasks hold, so any number of threads finishes.
template <class GroupOf>
void wave_sums(const std::vector<ValueReader> &readers, const std::vector<bool> &dev, const std::int64_t n,
               const GroupOf &group_of, const std::size_t G, const std::size_t R, const std::size_t threads,
               std::vector<SumCount> &total, std::int64_t *left_out, const StepStop &stop)
{
    const std::size_t C = readers.size();
    const TableRuns runs(G, R);
    std::size_t W = 0;
    for (std::size_t p = 0; p < R; ++p)
        W = std::max(W, runs.width(p));
    W = (W + 7) / 8 * 8;
    // Run p's state: for each column its sums and compensations (and running means and squared
    // deviations when asked), and apart from them each column's counts.
    std::vector<std::size_t> dat(C);
    std::size_t dper = 0;
    for (std::size_t c = 0; c < C; ++c) {
        dat[c] = dper;
        dper += (dev[c] ? 4 : 2) * W;
    }
    const std::size_t iper = C * W;
    std::vector<double> dbuf(R * dper + 8, 0.0);
    std::vector<std::int64_t> ibuf(R * iper + 8, 0);
    double *const dstate = line_start(dbuf);
    std::int64_t *const istate = line_start(ibuf);
    // One or two decimal columns are copied in the pass that splits the rows.
    bool doubles = C >= 1 && C <= 2;
    for (const ValueReader &rd : readers)
        doubles = doubles && rd.doubles();
    const bool pair = C == 2 && !dev[0] && !dev[1];
    // A group's run in the high half of its code, its place in the run in the low half.
    std::vector<std::uint32_t> code_of(G);
    for (std::size_t x = 0; x < G; ++x)
        code_of[x] = std::uint32_t(runs.run_of(std::int64_t(x))) << 16 | std::uint32_t(runs.place(std::int64_t(x)));
    const std::uint32_t left_code = std::uint32_t(R) << 16;

    constexpr std::int64_t kBlock = 32768;
    const std::size_t nb = std::size_t((n + kBlock - 1) / kBlock);
    // Bit p of done[k]: run p of block k is added (at most 64 runs). A thread that waits on a
    // block reads one word for all its runs.
    std::unique_ptr<std::atomic<std::uint64_t>[]> done(new std::atomic<std::uint64_t>[nb]());
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> out_rows{0};
    // A stop seen by one thread ends every thread's work: a block that is never added would keep
    // the threads waiting on it forever, so no thread throws from inside the waves.
    std::atomic<bool> stopped{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, threads, 1), [&](const tbb::blocked_range<std::size_t> &) {
        // The thread's buffers are kept from call to call: fresh ones are fresh pages, which the
        // threads would fault in one at a time.
        thread_local WaveScratch scratch;
        scratch.fit(R, std::size_t(kBlock), C);
        std::vector<std::int64_t> &fill_v = scratch.fill;
        const std::int64_t *const off = scratch.off.data();
        std::vector<std::uint32_t> &code_v = scratch.code;
        std::vector<std::int32_t> &dest_v = scratch.dest;
        std::vector<std::uint16_t> &xs_v = scratch.xs;
        std::vector<double> &vals = scratch.vals;
        std::int64_t out = 0;
        Backoff backoff;
        for (;;) {
            if (stopped.load(std::memory_order_relaxed))
                break;
            const std::size_t k = next.fetch_add(1);
            if (k >= nb)
                break;
            const std::int64_t b = std::int64_t(k) * kBlock, e = std::min(n, b + kBlock);
            const std::size_t len_b = std::size_t(e - b);
            if (stop.passed(std::int64_t(len_b))) {
                stopped.store(true, std::memory_order_relaxed);
                break;
            }
            std::int64_t *__restrict fill = fill_v.data();
            std::uint32_t *__restrict code = code_v.data();
            std::uint16_t *__restrict xp = xs_v.data();
            double *__restrict v = vals.data();
            std::fill(fill, fill + R + 2, 0);
            // Each row's run and place, found once; rows left out are one more run no one adds.
            for (std::size_t i = 0; i < len_b; ++i) {
                const std::int64_t x = group_of(b + std::int64_t(i));
                const std::uint32_t cd = x < 0 ? left_code : code_of[std::size_t(x)];
                code[i] = cd;
                ++fill[(cd >> 16) + 1];
            }
            for (std::size_t p = 1; p <= R + 1; ++p)
                fill[p] += fill[p - 1];
            std::copy(fill, fill + R + 2, scratch.off.begin());
            out += std::int64_t(len_b) - fill[R];
            if (doubles) {
                const std::size_t at = std::size_t(b);
                const double *a0 = readers[0].doubles() + at, *a1 = C == 2 ? readers[1].doubles() + at : nullptr;
                const std::uint8_t *m0 = readers[0].present(), *m1 = C == 2 ? readers[1].present() : nullptr;
                split_doubles(code, fill, xp, v, std::size_t(kBlock), len_b, a0, m0 ? m0 + at : nullptr, a1, m1 ? m1 + at : nullptr);
            } else {
                std::int32_t *__restrict dest = dest_v.data();
                for (std::size_t i = 0; i < len_b; ++i) {
                    const std::uint32_t cd = code[i];
                    const std::int32_t d = std::int32_t(fill[cd >> 16]++);
                    dest[i] = d;
                    xp[d] = std::uint16_t(cd);
                }
                for (std::size_t c = 0; c < C; ++c)
                    readers[c].scatter(b, e, dest, v + c * std::size_t(kBlock));
            }
            // The runs still to add, as bits: no thread-local state is read while waiting.
            std::uint64_t pending = R == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << R) - 1;
            backoff.reset();
            while (pending) {
                const std::uint64_t ready = k > 0 ? done[k - 1].load(std::memory_order_acquire) : ~std::uint64_t(0);
                const std::uint64_t now = pending & ready;
                if (!now) {
                    if (stopped.load(std::memory_order_relaxed))
                        break;
                    backoff.pause();
                    continue;
                }
                for (std::uint64_t left = now; left; left &= left - 1) {
                    const std::size_t p = std::size_t(std::countr_zero(left));
                    double *const d = dstate + p * dper;
                    std::int64_t *const cnt = istate + p * iper;
                    // The run's state was last written by another thread: all its lines are asked
                    // for at once rather than one miss after another.
                    for (std::size_t i = 0; i < dper; i += 8)
                        __builtin_prefetch(d + i, 1);
                    for (std::size_t i = 0; i < iper; i += 8)
                        __builtin_prefetch(cnt + i, 1);
                    const std::size_t j = std::size_t(off[p]), len = std::size_t(off[p + 1] - off[p]);
                    if (pair) {
                        add_pair(d, d + W, cnt, d + dat[1], d + dat[1] + W, cnt + W, xp + j, v + j, v + kBlock + j, len);
                    } else {
                        for (std::size_t c = 0; c < C; ++c) {
                            double *const sc = d + dat[c];
                            const double *vc = v + c * std::size_t(kBlock) + j;
                            if (dev[c])
                                add_run<true>(sc, sc + W, cnt + c * W, sc + 2 * W, sc + 3 * W, xp + j, vc, len);
                            else
                                add_run<false>(sc, sc + W, cnt + c * W, nullptr, nullptr, xp + j, vc, len);
                        }
                    }
                    done[k].fetch_or(std::uint64_t(1) << p, std::memory_order_release);
                }
                pending &= ~now;
                backoff.reset();
            }
        }
        out_rows += out;
        scratch.trim();
    }, tbb::simple_partitioner());
    if (stopped.load())
        throw StepStopped();
    if (left_out)
        *left_out = out_rows;
    for (std::size_t p = 0; p < R; ++p) {
        const std::size_t first = runs.begin(p), width = runs.width(p);
        const double *const d = dstate + p * dper;
        const std::int64_t *const cnt = istate + p * iper;
        for (std::size_t c = 0; c < C; ++c) {
            const double *const sc = d + dat[c];
            std::copy(sc, sc + width, total[c].sum.begin() + std::ptrdiff_t(first));
            std::copy(cnt + c * W, cnt + c * W + width, total[c].cnt.begin() + std::ptrdiff_t(first));
            if (dev[c])
                std::copy(sc + 3 * W, sc + 3 * W + width, total[c].m2.begin() + std::ptrdiff_t(first));
        }
    }
}

// Several columns; dev[c]: column c's deviations are wanted too. On large data threads split
// the rows by runs of groups, keeping row order, and each lane (a run of groups, and its columns
// or a share of them) is then one task that adds its values in turn: a group's values are added
// in row order, as pandas adds them, whatever the number of threads. *left_out, when given,
// counts the rows whose group is -1.
template <class GroupOf>
std::vector<SumCount> sum_counts_by(const std::vector<const Column *> &cols, const std::vector<bool> &dev, const Groups &g,
                                    const std::int64_t n, const GroupOf group_of, std::int64_t *left_out,
                                    const StepStop &stop)
{
    const std::size_t G = static_cast<std::size_t>(g.count);
    const std::size_t C = cols.size();
    std::vector<SumCount> total(C);
    std::vector<SumState> states(C);
    for (std::size_t c = 0; c < C; ++c)
        total[c] = zero_sums(G, dev[c], states[c]);
    std::vector<ValueReader> readers;
    for (const Column *c : cols)
        readers.emplace_back(*c);
    if (left_out)
        *left_out = 0;
    if (G == 0) { // every row left out
        if (left_out)
            *left_out = n;
        return total;
    }
    if (n < 200000 || (G < 2 && C < 2) || G > std::size_t(std::numeric_limits<std::int32_t>::max())) {
        std::int64_t out = 0;
        for (const auto [b0, e0] : stop.blocks(n)) {
            for (std::int64_t r = b0; r < e0; ++r)
                out += group_of(r) < 0;
        }
        if (left_out)
            *left_out = out;
        for (std::size_t c = 0; c < C; ++c)
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    const std::int64_t x = group_of(r);
                    const double v = x < 0 ? 0.0 : readers[c](r);
                    if (x < 0 || std::isnan(v))
                        continue;
                    if (dev[c])
                        add_value<true>(total[c], states[c], std::size_t(x), v);
                    else
                        add_value<false>(total[c], states[c], std::size_t(x), v);
                }
            }
        return total;
    }
    const std::size_t threads = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    constexpr std::int64_t kBlock = 16384;
    const std::size_t nb = std::size_t((n + kBlock - 1) / kBlock);
    // In one go, with no rounds that would wait for a held-back thread: threads split the rows
    // by runs of groups, block by block, keeping row order (each row's place in its run, and
    // each column's value); then each lane adds its values block after block. Block k's run p
    // is [at[k][p], at[k][p + 1]); rows left out (a missing key) go last in their block, as one
    // more run no lane reads. The values are copied rather than read through an index: a row's
    // neighbours belong to other runs, so an index would have every lane read every cache line
    // of the column. A block is split in the cache and then written out whole.
    auto split_add = [&](auto place_type, const auto &runs) {
        using X = decltype(place_type);
        const std::size_t P = runs.runs();
        // Columns share a lane when the runs alone give every thread one; with fewer runs the
        // columns are dealt out over lanes of their own.
        const std::size_t S = std::clamp<std::size_t>(threads / P, 1, C);
        Buffer<X> xs(static_cast<std::size_t>(n));
        std::vector<Buffer<double>> vs(C);
        for (Buffer<double> &v : vs)
            v.resize(static_cast<std::size_t>(n));
        std::vector<std::int64_t> at(nb * (P + 1));
        std::atomic<std::int64_t> out_rows{0};
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nb, 1), [&](const tbb::blocked_range<std::size_t> &br) {
            std::vector<std::int64_t> fill_v(P + 2);
            Buffer<std::int32_t> dest_v(static_cast<std::size_t>(kBlock));
            Buffer<X> xs_v(static_cast<std::size_t>(kBlock));
            Buffer<double> v_v(static_cast<std::size_t>(kBlock));
            std::int64_t out = 0;
            for (std::size_t k = br.begin(); k != br.end(); ++k) {
                const std::int64_t b = std::int64_t(k) * kBlock, e = std::min(n, b + kBlock);
                stop.rows(e - b);
                std::int64_t *__restrict fill = fill_v.data();
                std::int32_t *__restrict dest = dest_v.data();
                X *__restrict xp = xs_v.data();
                std::fill(fill, fill + P + 2, 0);
                auto run_of = [&](std::int64_t x) { return x < 0 ? P : runs.run_of(x); };
                for (std::int64_t r = b; r < e; ++r)
                    ++fill[run_of(group_of(r)) + 1];
                for (std::size_t p = 1; p <= P + 1; ++p)
                    fill[p] += fill[p - 1];
                for (std::size_t p = 0; p <= P; ++p)
                    at[k * (P + 1) + p] = b + fill[p];
                out += (e - b) - fill[P];
                for (std::int64_t r = b; r < e; ++r) {
                    const std::int64_t x = group_of(r);
                    const std::int32_t d = std::int32_t(fill[run_of(x)]++);
                    dest[r - b] = d;
                    xp[d] = x < 0 ? X(0) : X(runs.place(x));
                }
                stream_out(xs.data() + b, xp, std::size_t(e - b));
                for (std::size_t c = 0; c < C; ++c) {
                    readers[c].scatter(b, e, dest, v_v.data());
                    stream_out(vs[c].data() + b, v_v.data(), std::size_t(e - b));
                }
            }
            stream_fence();
            out_rows += out;
        });
        if (left_out)
            *left_out = out_rows;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, S * P, 1), [&](const tbb::blocked_range<std::size_t> &br) {
            for (std::size_t lane = br.begin(); lane != br.end(); ++lane) {
                const std::size_t s = lane / P, p = lane % P;
                const std::size_t first = runs.begin(p), width = runs.width(p);
                // The lane's own state: lanes side by side in the shared arrays would write to
                // the same cache lines at their edges.
                std::vector<std::size_t> mine;
                for (std::size_t c = s; c < C; c += S)
                    mine.push_back(c);
                std::vector<SumState> st(mine.size());
                std::vector<SumCount> acc(mine.size());
                for (std::size_t i = 0; i < mine.size(); ++i)
                    acc[i] = zero_sums(width, dev[mine[i]], st[i]);
                StepStop::Tally looked(stop);
                for (std::size_t k = 0; k < nb; ++k) {
                    const std::int64_t *off = &at[k * (P + 1)];
                    const std::size_t j = std::size_t(off[p]), len = std::size_t(off[p + 1] - off[p]);
                    looked.rows(std::int64_t(len));
                    for (std::size_t i = 0; i < mine.size(); ++i) {
                        const double *v = vs[mine[i]].data() + j;
                        if (dev[mine[i]])
                            add_all<true>(acc[i], st[i], xs.data() + j, v, len);
                        else
                            add_all<false>(acc[i], st[i], xs.data() + j, v, len);
                    }
                }
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    SumCount &t = total[mine[i]];
                    std::copy(acc[i].sum.begin(), acc[i].sum.end(), t.sum.begin() + std::ptrdiff_t(first));
                    std::copy(acc[i].cnt.begin(), acc[i].cnt.end(), t.cnt.begin() + std::ptrdiff_t(first));
                    std::copy(acc[i].m2.begin(), acc[i].m2.end(), t.m2.begin() + std::ptrdiff_t(first));
                }
            }
        }, tbb::simple_partitioner());
    };
    // Enough groups for more runs than threads (runs of 16 groups or more), and few enough that
    // handing the runs' sums on costs much less than copying the rows out and reading them back:
    // added in the cache. A third more runs than threads keeps a thread that waits on a run busy
    // with another.
    const std::size_t wave_runs = std::min<std::size_t>({G / 16, (4 * threads + 2) / 3, 64});
    if (threads > 1 && G <= 4096 && wave_runs >= threads) {
        wave_sums(readers, dev, n, group_of, G, wave_runs, threads, total, left_out, stop);
        return total;
    }
    // About one run a thread, each of at least 64 groups, since a group's next value waits for
    // its last one and values of few groups would wait in turn.
    if (G <= 65536) {
        split_add(std::uint16_t(), TableRuns(G, std::clamp<std::size_t>(G / 64, 1, threads)));
        return total;
    }
    // Many groups: runs of 2^shift groups, a few a thread, so that a lane the system holds back
    // is a small share of the work. A row's place in its run: two bytes while runs hold at most
    // 65,536 groups.
    const std::size_t want_runs = 4 * threads;
    int shift = 6;
    while (shift < 31 && ((G - 1) >> (shift + 1)) + 1 >= want_runs)
        ++shift;
    if (shift <= 16)
        split_add(std::uint16_t(), ShiftRuns{G, shift});
    else
        split_add(std::uint32_t(), ShiftRuns{G, shift});
    return total;
}

// Empty when the groups' key range came from the first rows and a row's key lies outside it.
std::optional<std::vector<SumCount>> sum_counts(const std::vector<const Column *> &cols, const std::vector<bool> &dev, const Groups &g,
                                                const StepStop &stop)
{
    // A small integer key's groups are read from the key itself, which saves writing and
    // reading again a group number for every row.
    if (g.key) {
        const std::int64_t *key = g.key, lo = g.key_lo;
        if (g.key_range_from_head) {
            // A key outside the range goes with the rows left out, which no key of this column
            // is otherwise (it has no missing values).
            const std::uint64_t range = std::uint64_t(g.count);
            std::int64_t outside = 0;
            auto sums = sum_counts_by(cols, dev, g, g.key_rows, [key, lo, range](std::int64_t r) {
                const std::uint64_t u = std::uint64_t(key[r]) - std::uint64_t(lo);
                return u < range ? std::int64_t(u) : std::int64_t(-1);
            }, &outside, stop);
            if (outside != 0)
                return std::nullopt;
            return sums;
        }
        if (g.key_gid.empty())
            return sum_counts_by(cols, dev, g, g.key_rows, [key, lo](std::int64_t r) { return key[r] - lo; }, nullptr, stop);
        const std::int32_t *map = g.key_gid.data();
        return sum_counts_by(cols, dev, g, g.key_rows, [key, lo, map](std::int64_t r) { return std::int64_t(map[key[r] - lo]); }, nullptr, stop);
    }
    const std::int64_t *gid = g.gid.data();
    return sum_counts_by(cols, dev, g, std::int64_t(g.gid.size()), [gid](std::int64_t r) { return gid[r]; }, nullptr, stop);
}

SumCount sum_count(const Column &col, const Groups &g, bool dev, const StepStop &stop)
{
    auto sums = sum_counts({&col}, {dev}, g, stop);
    if (!sums)
        throw std::logic_error("aggregate: the groups' key range was not checked (fill_sums first)");
    return std::move((*sums)[0]);
}

} // namespace

struct AggCache {
    std::map<const ColumnData *, SumCount> sums;
};

void AggCacheDeleter::operator()(AggCache *c) const
{
    delete c;
}

AggCachePtr make_agg_cache()
{
    return AggCachePtr(new AggCache);
}

bool agg_uses_sums(DType t, const QString &code)
{
    const bool numeric = dtype_is_numeric(t) || t == DType::BOOL;
    const bool ints = dtype_is_integer(t) || t == DType::BOOL;
    if (!numeric)
        return false;
    // float32 sums, means and variances are run in float32 (f32_aggregate), as pandas runs them.
    if (t == DType::FLOAT32 && (code == QLatin1String("sum") || code == QLatin1String("mean") || code == QLatin1String("var")))
        return false;
    return code == QLatin1String("count") || code == QLatin1String("mean") || code == QLatin1String("std")
        || code == QLatin1String("var") || (code == QLatin1String("sum") && !ints);
}

bool fill_sums(const std::vector<const Column *> &cols, const std::vector<bool> &deviations, const Groups &g, AggCache *cache,
               const StepStop &stop)
{
    std::vector<const Column *> todo;
    std::vector<bool> dev;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const Column *c = cols[i];
        const bool d = i < deviations.size() && deviations[i];
        const auto it = std::find_if(todo.begin(), todo.end(), [c](const Column *o) { return &o->data() == &c->data(); });
        if (it != todo.end()) {
            if (d)
                dev[std::size_t(it - todo.begin())] = true;
            continue;
        }
        const auto had = cache->sums.find(&c->data());
        if (had == cache->sums.end() || (d && had->second.m2.empty())) {
            todo.push_back(c);
            dev.push_back(d);
        }
    }
    if (todo.empty())
        return true;
    std::optional<std::vector<SumCount>> done = sum_counts(todo, dev, g, stop);
    if (!done)
        return false;
    for (std::size_t i = 0; i < todo.size(); ++i)
        cache->sums.insert_or_assign(&todo[i]->data(), std::move((*done)[i]));
    return true;
}

// pandas keeps float32 for these, with its own float32 arithmetic: Kahan sums (sum, mean, divided
// in float32), Welford's variance, a plain product. Empty when the code is not one of them.
namespace {
std::optional<Column> f32_aggregate(const Column &col, const Groups &g, const QString &code, const StepStop &stop)
{
    const bool sum = code == QLatin1String("sum"), mean = code == QLatin1String("mean"),
               var = code == QLatin1String("var"), prod = code == QLatin1String("prod");
    if (!sum && !mean && !var && !prod)
        return std::nullopt;
    const std::size_t G = static_cast<std::size_t>(g.count);
    const auto v = col.values<float>();
    std::vector<float> acc(G, prod ? 1.0f : 0.0f), comp(G, 0.0f), m(G, 0.0f);
    std::vector<std::int64_t> cnt(G, 0);
    for (const auto [b0, e0] : stop.blocks(col.size())) {
        for (std::int64_t r = b0; r < e0; ++r) {
            const std::int64_t x = g.gid[std::size_t(r)];
            const float val = v[r];
            if (x < 0 || col.is_na(r) || val != val)
                continue;
            const std::size_t i = std::size_t(x);
            ++cnt[i];
            if (prod) {
                acc[i] *= val;
            } else if (var) {
                const float old = m[i];
                m[i] += (val - old) / float(cnt[i]);
                acc[i] += (val - m[i]) * (val - old);
            } else {
                const float y = val - comp[i];
                const float t = acc[i] + y;
                comp[i] = t - acc[i] - y;
                acc[i] = t;
            }
        }
    }
    Buffer<float> out(G);
    for (const auto [b0, e0] : stop.blocks(std::int64_t(G)))
        for (std::size_t i = std::size_t(b0); i < std::size_t(e0); ++i) {
            if (mean)
                out[i] = cnt[i] ? acc[i] / float(cnt[i]) : std::numeric_limits<float>::quiet_NaN();
            else if (var)
                out[i] = cnt[i] > 1 ? acc[i] / float(cnt[i] - 1) : std::numeric_limits<float>::quiet_NaN();
            else
                out[i] = acc[i];
        }
    return Column::from_values<float>(DType::FLOAT32, std::move(out));
}
} // namespace

Column aggregate(const Column &col, const Groups &g, const QString &code, const QString &name, AggCache *cache,
                 const StepStop &stop)
{
    if (col.dtype() == DType::FLOAT32) {
        if (std::optional<Column> c = f32_aggregate(col, g, code, stop))
            return std::move(*c);
    }
    if (g.key && !agg_uses_sums(col.dtype(), code))
        throw std::logic_error("aggregate: groups made for sums only");
    // Deviations are only run for std and var: sums, means and counts need the sums alone.
    const bool dev = code == QLatin1String("std") || code == QLatin1String("var");
    auto sums = [&]() -> SumCount {
        if (!cache)
            return sum_count(col, g, dev, stop);
        auto it = cache->sums.find(&col.data());
        if (it == cache->sums.end() || (dev && it->second.m2.empty()))
            it = cache->sums.insert_or_assign(&col.data(), sum_count(col, g, dev, stop)).first;
        return it->second;
    };
    const std::int64_t n = col.size();
    const std::size_t G = static_cast<std::size_t>(g.count);
    const DType t = col.dtype();
    const bool numeric = dtype_is_numeric(t) || t == DType::BOOL;
    const bool ints = dtype_is_integer(t) || t == DType::BOOL;
    auto need_numeric = [&] {
        if (!numeric)
            throw ValueError(QStringLiteral("Cannot compute %1 of column '%2': it does not hold numbers").arg(code, name));
    };
    if (code == QLatin1String("count")) {
        if (numeric)
            return Column::from_int64(sums().cnt);
        std::vector<std::int64_t> out(G, 0);
        for (const auto [b0, e0] : stop.blocks(n)) {
            for (std::int64_t r = b0; r < e0; ++r)
                if (g.gid[std::size_t(r)] >= 0 && !col.is_na(r))
                    ++out[std::size_t(g.gid[std::size_t(r)])];
        }
        return Column::from_int64(std::move(out));
    }
    if (code == QLatin1String("sum") || code == QLatin1String("prod")) {
        need_numeric();
        const bool prod = code == QLatin1String("prod");
        if (ints) {
            std::vector<std::int64_t> out(G, prod ? 1 : 0);
            const bool u = t == DType::UINT64;
            bool wrapped = false;
            // 64-bit values straight from the column; narrower ones through their scalar.
            const std::int64_t *wide = t == DType::INT64 ? col.values<std::int64_t>().data()
                                       : u ? reinterpret_cast<const std::int64_t *>(col.values<std::uint64_t>().data())
                                           : nullptr;
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    const std::int64_t x = g.gid[std::size_t(r)];
                    if (x < 0 || col.is_na(r))
                        continue;
                    const std::int64_t v = wide ? wide[r] : col.scalar(r).as_int();
                    std::int64_t &acc = out[std::size_t(x)];
                    if (u) {
                        std::uint64_t now;
                        wrapped |= prod ? __builtin_mul_overflow(std::uint64_t(acc), std::uint64_t(v), &now)
                                        : __builtin_add_overflow(std::uint64_t(acc), std::uint64_t(v), &now);
                        acc = std::int64_t(now);
                    } else {
                        // Wrapped at 64 bits, as the overflow builtins give it.
                        wrapped |= prod ? __builtin_mul_overflow(acc, v, &acc) : __builtin_add_overflow(acc, v, &acc);
                    }
                }
            }
            if (wrapped)
                tell_step(QStringLiteral("Column '%1': the %2 of a group passes %3 and is given wrapped around, as pandas' "
                                         "%4 %2 gives it")
                              .arg(name, prod ? QStringLiteral("product") : QStringLiteral("sum"),
                                   u ? QStringLiteral("2^64") : QStringLiteral("what int64 holds"),
                                   u ? QStringLiteral("unsigned") : QStringLiteral("int64")));
            // pandas sums unsigned values as unsigned: the same 64 bits, read as uint64 (a sum
            // past 2^63 read as int64 would turn negative).
            if (u) {
                Buffer<std::uint64_t> u(out.size());
                for (const auto [b0, e0] : stop.blocks(std::int64_t(out.size())))
                    for (std::size_t i = std::size_t(b0); i < std::size_t(e0); ++i)
                        u[i] = std::uint64_t(out[i]);
                return Column::from_values<std::uint64_t>(DType::UINT64, std::move(u));
            }
            return Column::from_int64(std::move(out));
        }
        if (!prod)
            return Column::from_double(sums().sum);
        std::vector<double> out(G, prod ? 1.0 : 0.0);
        if (t == DType::FLOAT64 && !col.has_validity()) {
            const auto v = col.values<double>();
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    const std::int64_t x = g.gid[std::size_t(r)];
                    if (x >= 0 && !std::isnan(v[r]))
                        out[std::size_t(x)] = prod ? out[std::size_t(x)] * v[r] : out[std::size_t(x)] + v[r];
                }
            }
        } else {
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    const std::int64_t x = g.gid[std::size_t(r)];
                    const double v = col.as_double(r);
                    if (x >= 0 && !std::isnan(v))
                        out[std::size_t(x)] = prod ? out[std::size_t(x)] * v : out[std::size_t(x)] + v;
                }
            }
        }
        return Column::from_double(std::move(out));
    }
    if (code == QLatin1String("mean") || code == QLatin1String("std") || code == QLatin1String("var")) {
        need_numeric();
        SumCount sc = sums();
        const std::vector<double> &sum = sc.sum;
        const std::vector<std::int64_t> &cnt = sc.cnt;
        std::vector<double> out(G);
        if (code == QLatin1String("mean")) {
            for (const auto [b0, e0] : stop.blocks(std::int64_t(G)))
                for (std::size_t i = std::size_t(b0); i < std::size_t(e0); ++i)
                    out[i] = cnt[i] ? sum[i] / double(cnt[i]) : std::nan("");
            return Column::from_double(std::move(out));
        }
        const bool var_asked = code == QLatin1String("var");
        for (const auto [b0, e0] : stop.blocks(std::int64_t(G)))
            for (std::size_t i = std::size_t(b0); i < std::size_t(e0); ++i) {
                const double var = cnt[i] > 1 ? sc.m2[i] / double(cnt[i] - 1) : std::nan("");
                out[i] = var_asked ? var : std::sqrt(var);
            }
        return Column::from_double(std::move(out));
    }
    if (code == QLatin1String("median")) {
        need_numeric();
        std::vector<std::int64_t> start, rows;
        rows_by_group(g, start, rows, stop);
        std::vector<double> out(G);
        std::vector<double> buf;
        for (std::size_t i = 0; i < G; ++i) {
            stop.rows(start[i + 1] - start[i]);
            buf.clear();
            for (std::int64_t k = start[i]; k < start[i + 1]; ++k) {
                const double v = col.as_double(rows[std::size_t(k)]);
                if (!std::isnan(v))
                    buf.push_back(v);
            }
            if (buf.empty()) {
                out[i] = std::nan("");
                continue;
            }
            // pandas' selection over the values in row order, so that equal values (0.0 and
            // -0.0) give the one pandas gives.
            const std::size_t mid = buf.size() / 2;
            out[i] = buf.size() % 2 ? kth_smallest(buf, mid) : (kth_smallest(buf, mid) + kth_smallest(buf, mid - 1)) / 2;
        }
        // pandas takes float32's median in float64 and rounds it back to float32 only when every
        // group's moves by at most 5e-4 (its downcast check); otherwise it stays float64.
        if (t == DType::FLOAT32) {
            Buffer<float> f(G);
            bool close = true;
            for (const auto [b0, e0] : stop.blocks(std::int64_t(G)))
                for (std::size_t i = std::size_t(b0); i < std::size_t(e0) && close; ++i) {
                    f[i] = float(out[i]);
                    close = std::isnan(out[i]) || double(f[i]) == out[i] || std::fabs(double(f[i]) - out[i]) <= 5e-4;
                }
            if (close)
                return Column::from_values<float>(DType::FLOAT32, std::move(f));
        }
        return Column::from_double(std::move(out));
    }
    if (code == QLatin1String("min") || code == QLatin1String("max") || code == QLatin1String("first")
        || code == QLatin1String("last")) {
        // The chosen row of each group, so the column keeps its type.
        std::vector<std::int64_t> pick(G, -1);
        const bool is_min = code == QLatin1String("min"), is_max = code == QLatin1String("max");
        if (is_min || is_max) {
            if (t == DType::FLOAT64 && !col.has_validity()) {
                const auto v = col.values<double>();
                std::vector<double> best(G);
                for (const auto [b0, e0] : stop.blocks(n)) {
                    for (std::int64_t r = b0; r < e0; ++r) {
                        const std::int64_t x = g.gid[std::size_t(r)];
                        if (x < 0 || std::isnan(v[r]))
                            continue;
                        const std::size_t xi = std::size_t(x);
                        if (pick[xi] < 0 || (is_min ? v[r] < best[xi] : v[r] > best[xi])) {
                            pick[xi] = r;
                            best[xi] = v[r];
                        }
                    }
                }
            } else {
                const KeyCol k = make_key(col, true, stop);
                for (const auto [b0, e0] : stop.blocks(n)) {
                    for (std::int64_t r = b0; r < e0; ++r) {
                        const std::int64_t x = g.gid[std::size_t(r)];
                        if (x < 0 || k.is_na(r))
                            continue;
                        const std::size_t xi = std::size_t(x);
                        if (pick[xi] < 0) {
                            pick[xi] = r;
                            continue;
                        }
                        const int c = k.compare(r, pick[xi]);
                        if (is_min ? c < 0 : c > 0)
                            pick[xi] = r;
                    }
                }
            }
        } else {
            const bool first = code == QLatin1String("first");
            for (const auto [b0, e0] : stop.blocks(n)) {
                for (std::int64_t r = b0; r < e0; ++r) {
                    const std::int64_t x = g.gid[std::size_t(r)];
                    if (x < 0 || col.is_na(r))
                        continue;
                    if (!first || pick[std::size_t(x)] < 0)
                        pick[std::size_t(x)] = r;
                }
            }
        }
        Column out = take_column(decoded(col, stop), pick, stop);
        // An integer column with an empty group becomes decimal, as in pandas.
        bool empty_group = false;
        if (dtype_is_integer(t))
            for (const auto [b0, e0] : stop.blocks(std::int64_t(G)))
                for (std::size_t i = std::size_t(b0); i < std::size_t(e0) && !empty_group; ++i)
                    empty_group = pick[i] < 0;
        if (empty_group)
            out = ints_to_decimals(out, stop);
        return out;
    }
    if (code == QLatin1String("nunique")) {
        const KeyCol k = make_key(col, false, stop);
        std::vector<std::int64_t> start, rows;
        rows_by_group(g, start, rows, stop);
        std::vector<std::int64_t> out(G, 0);
        std::vector<std::int64_t> buf;
        for (std::size_t i = 0; i < G; ++i) {
            stop.rows(start[i + 1] - start[i]);
            buf.clear();
            for (std::int64_t j = start[i]; j < start[i + 1]; ++j) {
                const std::int64_t r = rows[std::size_t(j)];
                if (!k.is_na(r))
                    buf.push_back(k.code[r]);
            }
            // One group may hold most rows: a long sort, watched.
            sort_range(buf.begin(), buf.end(), std::less<std::int64_t>(), stop);
            out[i] = std::unique(buf.begin(), buf.end()) - buf.begin();
        }
        return Column::from_int64(std::move(out));
    }
    throw ValueError(QStringLiteral("Unknown aggregation '%1' for column '%2'").arg(code, name));
}

} // namespace velmoracore::steps::detail
