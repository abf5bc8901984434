// SORT: stable multi-key sort, missing values last in both directions (pandas' default).

#include "core/base/vmr_error.h"
#include "core/data/parallel_rows.h"
#include "core/data/steps/key_util.h"
#include "core/data/steps/step_executor.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <span>

namespace velmoracore::steps {

using detail::KeyCol;
using detail::sort_range;

namespace {

// A row and its sort code; no initialisers, so a buffer of them is not cleared before use.
struct KeyRow {
    std::uint64_t key;
    std::int64_t row;
};

// Rows ordered by their 64-bit codes, ties in row order. Rows are first spread over up to
// 65536 buckets by the top bits of (code - smallest code), block by block so that each bucket
// keeps row order, then every bucket is sorted on its own, all in parallel. The top code
// (missing values) gets a last bucket of its own so that it does not stretch the range.
std::vector<std::int64_t> perm_by_codes(std::span<const std::uint64_t> code, const StepStop &stop)
{
    using Pair = std::pair<std::uint64_t, std::int64_t>;
    const std::int64_t n = std::int64_t(code.size());
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    auto less = [](const Pair &a, const Pair &b) { return a.first < b.first || (a.first == b.first && a.second < b.second); };
    if (n < 65536) {
        std::vector<Pair> v(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            v[std::size_t(i)] = {code[std::size_t(i)], i};
        std::sort(v.begin(), v.end(), less);
        for (std::int64_t i = 0; i < n; ++i)
            perm[std::size_t(i)] = v[std::size_t(i)].second;
        return perm;
    }
    constexpr int kBlocks = 32;
    constexpr std::uint64_t kTop = ~std::uint64_t(0);
    const std::int64_t per = (n + kBlocks - 1) / kBlocks;
    std::uint64_t lo_b[kBlocks], hi_b[kBlocks];
    tbb::parallel_for(0, kBlocks, [&](int t) {
        std::uint64_t lo = ~std::uint64_t(0), hi = 0;
        for (const auto [b, e] : stop.blocks(t * per, std::min(n, (t + 1) * per))) {
            for (std::int64_t i = b; i < e; ++i) {
                const std::uint64_t k = code[std::size_t(i)];
                if (k == kTop)
                    continue;
                lo = std::min(lo, k);
                hi = std::max(hi, k);
            }
        }
        lo_b[t] = lo;
        hi_b[t] = hi;
    });
    std::uint64_t lo = *std::min_element(lo_b, lo_b + kBlocks), hi = *std::max_element(hi_b, hi_b + kBlocks);
    if (lo > hi)
        lo = hi = 0; // every code is the top one
    const int shift = std::max(0, int(std::bit_width(hi - lo)) - 16);
    const std::size_t buckets = std::size_t((hi - lo) >> shift) + 2;
    auto bucket_of = [&](std::uint64_t k) { return k == kTop ? buckets - 1 : std::size_t((k - lo) >> shift); };
    // counts[t * buckets + b]: rows of block t in bucket b, then where they go.
    Buffer<std::uint32_t> counts(std::size_t(kBlocks) * buckets); // each block clears its own
    tbb::parallel_for(0, kBlocks, [&](int t) {
        std::uint32_t *c = counts.data() + std::size_t(t) * buckets;
        std::fill(c, c + buckets, 0u);
        for (const auto [b, e] : stop.blocks(t * per, std::min(n, (t + 1) * per))) {
            for (std::int64_t i = b; i < e; ++i)
                ++c[bucket_of(code[std::size_t(i)])];
        }
    });
    // Where each block's rows of each bucket go: buckets in order, blocks in order within a
    // bucket. Walked bucket by bucket, the counts would be read a block's stride apart (a
    // cache miss each, whatever the number of rows); chunks of buckets read every block's
    // counts in order instead, in parallel: the bucket totals, their running sum, then the
    // places.
    std::vector<std::uint32_t> start(buckets + 1, 0);
    constexpr std::size_t kChunk = 2048;
    const std::size_t chunks = (buckets + kChunk - 1) / kChunk;
    tbb::parallel_for(std::size_t(0), chunks, [&](std::size_t k) {
        const std::size_t b0 = k * kChunk, b1 = std::min(buckets, b0 + kChunk);
        std::uint32_t *tot = start.data();
        for (int t = 0; t < kBlocks; ++t) {
            const std::uint32_t *c = counts.data() + std::size_t(t) * buckets;
            for (std::size_t b = b0; b < b1; ++b)
                tot[b] += c[b];
        }
    });
    std::uint32_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::uint32_t k = start[b];
        start[b] = at;
        at += k;
    }
    start[buckets] = at;
    tbb::parallel_for(std::size_t(0), chunks, [&](std::size_t k) {
        const std::size_t b0 = k * kChunk, b1 = std::min(buckets, b0 + kChunk);
        std::vector<std::uint32_t> run(start.begin() + std::ptrdiff_t(b0), start.begin() + std::ptrdiff_t(b1));
        for (int t = 0; t < kBlocks; ++t) {
            std::uint32_t *c = counts.data() + std::size_t(t) * buckets;
            for (std::size_t b = b0; b < b1; ++b) {
                const std::uint32_t x = c[b];
                c[b] = run[b - b0];
                run[b - b0] += x;
            }
        }
    });
    // Filled right below: no zeroing of the pairs.
    Buffer<KeyRow> v(static_cast<std::size_t>(n));
    tbb::parallel_for(0, kBlocks, [&](int t) {
        std::uint32_t *c = counts.data() + std::size_t(t) * buckets;
        for (const auto [b, e] : stop.blocks(t * per, std::min(n, (t + 1) * per))) {
            for (std::int64_t i = b; i < e; ++i) {
                const std::uint64_t k = code[std::size_t(i)];
                v[c[bucket_of(k)]++] = KeyRow{k, i};
            }
        }
    });
    auto row_less = [](const KeyRow &a, const KeyRow &b) { return a.key < b.key || (a.key == b.key && a.row < b.row); };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets, 64), [&](const tbb::blocked_range<std::size_t> &r) {
        stop.rows(std::int64_t(start[r.end()] - start[r.begin()]));
        for (std::size_t b = r.begin(); b != r.end(); ++b) {
            const auto first = v.begin() + start[b], last = v.begin() + start[b + 1];
            if (last - first > 1 && shift > 0 && b + 1 < buckets)
                sort_range(first, last, row_less);
            for (auto it = first; it != last; ++it)
                perm[std::size_t(it - v.begin())] = it->row;
        }
    });
    return perm;
}

// Single numeric key: sort (value, row) pairs; the row breaks ties, which keeps it stable.
template <class T>
std::vector<std::int64_t> sort_one_numeric(const KeyCol &k, bool asc, std::int64_t n, const StepStop &stop)
{
    std::vector<std::pair<T, std::int64_t>> present;
    std::vector<std::int64_t> missing;
    present.reserve(static_cast<std::size_t>(n));
    for (const auto [b, e] : stop.blocks(n)) {
        for (std::int64_t r = b; r < e; ++r) {
            if (k.is_na(r)) {
                missing.push_back(r);
                continue;
            }
            T v;
            if constexpr (std::is_same_v<T, double>)
                v = std::bit_cast<double>(k.code[r]);
            else
                v = k.code[r];
            present.emplace_back(v, r);
        }
    }
    if (asc)
        sort_range(present.begin(), present.end(), [](const auto &a, const auto &b) {
            return a.first < b.first || (a.first == b.first && a.second < b.second);
        }, stop);
    else
        sort_range(present.begin(), present.end(), [](const auto &a, const auto &b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        }, stop);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    const std::int64_t kept = std::int64_t(present.size());
    parallel_rows(kept, stop, [&](std::int64_t i) { perm[std::size_t(i)] = present[std::size_t(i)].second; });
    std::copy(missing.begin(), missing.end(), perm.begin() + kept);
    return perm;
}


// Order-preserving unsigned codes of the keys packed into one 64-bit word when they fit
// (most sorts: one key, or a text and an integer). Missing values take the largest code of
// their key, so they sort last in both directions.
bool packed_codes(std::vector<KeyCol> &keys, const QList<bool> &ascending, std::int64_t n, std::vector<std::uint64_t> &out,
                  const StepStop &stop)
{
    struct Part {
        std::vector<std::uint64_t> code;
        int bits = 0;
    };
    std::vector<Part> parts(keys.size());
    int total = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        KeyCol &k = keys[i];
        Part &p = parts[i];
        p.code.resize(static_cast<std::size_t>(n));
        const bool asc = ascending[qsizetype(i)];
        if (k.kind == KeyCol::Float) {
            if (keys.size() > 1)
                return false;
            parallel_rows(n, stop, [&](std::int64_t r) {
                if (k.is_na(r)) {
                    p.code[std::size_t(r)] = ~std::uint64_t(0);
                    return;
                }
                const std::uint64_t b = std::uint64_t(k.code[r]);
                std::uint64_t c = (b >> 63) ? ~b : (b | (std::uint64_t(1) << 63));
                p.code[std::size_t(r)] = asc ? c : ~c;
            });
            p.bits = 64;
        } else {
            std::uint64_t lo = ~std::uint64_t(0), hi = 0;
            bool any = false;
            auto value = [&](std::int64_t r) -> std::uint64_t {
                if (k.kind == KeyCol::Text)
                    return std::uint64_t(std::uint32_t(k.rank[std::size_t(k.code[r])]));
                return std::uint64_t(k.code[r]) ^ (std::uint64_t(1) << 63); // signed order as unsigned
            };
            // Range of the present codes, per block then overall.
            constexpr std::int64_t kBlock = 65536;
            const std::int64_t blocks = (n + kBlock - 1) / kBlock;
            std::vector<std::uint64_t> blo(static_cast<std::size_t>(blocks), ~std::uint64_t(0)), bhi(static_cast<std::size_t>(blocks), 0);
            std::vector<std::uint8_t> bany(static_cast<std::size_t>(blocks), 0);
            // Each block keeps its range in locals and writes it once: the blocks' entries share
            // cache lines, and a write per row from every thread made them bounce between cores.
            tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
                stop.rows(kBlock);
                std::uint64_t lo_b = ~std::uint64_t(0), hi_b = 0;
                bool any_b = false;
                for (std::int64_t r = b * kBlock, e = std::min(n, (b + 1) * kBlock); r < e; ++r)
                    if (!k.is_na(r)) {
                        const std::uint64_t v = value(r);
                        lo_b = std::min(lo_b, v);
                        hi_b = std::max(hi_b, v);
                        any_b = true;
                    }
                blo[std::size_t(b)] = lo_b;
                bhi[std::size_t(b)] = hi_b;
                bany[std::size_t(b)] = any_b;
            });
            for (std::int64_t b = 0; b < blocks; ++b)
                if (bany[std::size_t(b)]) {
                    lo = std::min(lo, blo[std::size_t(b)]);
                    hi = std::max(hi, bhi[std::size_t(b)]);
                    any = true;
                }
            const std::uint64_t range = any ? hi - lo : 0; // present codes 0..range, missing range+1
            if (range >= (std::uint64_t(1) << 62))
                return false;
            p.bits = std::bit_width(range + 1);
            parallel_rows(n, stop, [&](std::int64_t r) {
                if (k.is_na(r)) {
                    p.code[std::size_t(r)] = range + 1;
                    return;
                }
                const std::uint64_t v = value(r) - lo;
                p.code[std::size_t(r)] = asc ? v : range - v;
            });
        }
        total += p.bits;
        if (total > 64)
            return false;
    }
    out.resize(static_cast<std::size_t>(n));
    std::vector<int> shifts;
    int shift = total;
    for (const Part &p : parts) {
        shift -= p.bits;
        shifts.push_back(shift);
    }
    parallel_rows(n, stop, [&](std::int64_t r) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < parts.size(); ++i)
            v |= shifts[i] < 64 ? (parts[i].code[std::size_t(r)] << shifts[i]) : 0;
        out[std::size_t(r)] = v;
    });
    return true;
}

} // namespace

DataFrame sort(const DataFrame &df, const QStringList &columns, const QList<bool> &ascending, const StepStop &stop)
{
    if (columns.size() != ascending.size())
        throw ValueError(QStringLiteral("The sort needs one direction per column (%1 columns, %2 directions)")
                             .arg(columns.size())
                             .arg(ascending.size()));
    if (columns.isEmpty())
        return df;
    const std::int64_t n = df.num_rows();
    if (columns.size() == 1) {
        // One decimal or integer key: order-preserving 64-bit codes straight from the values.
        const Column &c = detail::need_column(df, columns[0]);
        if (c.dtype() == DType::FLOAT64 || c.dtype() == DType::INT64) {
            const bool asc = ascending[0];
            const bool is_float = c.dtype() == DType::FLOAT64;
            const std::uint64_t *bits = reinterpret_cast<const std::uint64_t *>(c.data().values.data());
            Buffer<std::uint64_t> v(static_cast<std::size_t>(n)); // every code is written below
            // The top code is the missing values': INT64_MAX ascending or INT64_MIN descending
            // would share its neighbour's, so such a column takes the pairs' sort below.
            std::atomic<bool> top{false};
            tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 32768), [&](const tbb::blocked_range<std::int64_t> &r) {
                stop.rows(r.size());
                for (std::int64_t i = r.begin(); i != r.end(); ++i) {
                    std::uint64_t code;
                    if (c.is_na(i)) {
                        code = ~std::uint64_t(0); // missing last, in row order
                    } else {
                        std::uint64_t b = bits[i];
                        if (is_float) {
                            if (b == (std::uint64_t(1) << 63))
                                b = 0; // -0.0 sorts with 0.0
                            b = (b >> 63) ? ~b : (b | (std::uint64_t(1) << 63));
                        } else {
                            b ^= std::uint64_t(1) << 63;
                        }
                        code = asc ? b : ~b;
                        if (code == ~std::uint64_t(0))
                            top.store(true, std::memory_order_relaxed);
                    }
                    v[std::size_t(i)] = code;
                }
            });
            if (!top.load()) {
                const std::vector<std::int64_t> perm = perm_by_codes(v, stop);
                Buffer<std::uint64_t>().swap(v); // the codes are not needed while the rows are gathered
                return detail::take_rows(df, perm, stop);
            }
        }
    }
    if (columns.size() == 1 && detail::need_column(df, columns[0]).dtype() == DType::OBJECT) {
        // One text key: sort the rows by their texts directly (a dictionary of mostly distinct
        // texts costs more than it saves). The first eight bytes, big-endian, decide most
        // comparisons; ties keep row order; missing texts come last in row order.
        const Column &c = detail::need_column(df, columns[0]);
        const bool asc = ascending[0];
        struct Item {
            std::uint64_t prefix;
            std::int64_t row;
        };
        auto prefix_of = [&](std::int64_t r) {
            const std::string_view t = c.str(r);
            unsigned char b[8] = {};
            if (!t.empty())
                std::memcpy(b, t.data(), std::min<std::size_t>(8, t.size()));
            std::uint64_t p = 0;
            for (unsigned char x : b)
                p = (p << 8) | x;
            return p;
        };
        std::vector<Item> items;
        std::vector<std::int64_t> missing;
        if (detail::null_count(c, stop) == 0) {
            items.resize(static_cast<std::size_t>(n));
            parallel_rows(n, stop, [&](std::int64_t r) { items[std::size_t(r)] = {prefix_of(r), r}; });
        } else {
            items.reserve(static_cast<std::size_t>(n));
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r) {
                    if (c.is_na(r))
                        missing.push_back(r);
                    else
                        items.push_back({prefix_of(r), r});
                }
        }
        auto text_less = [&](const Item &a, const Item &b) {
            if (a.prefix != b.prefix)
                return asc ? a.prefix < b.prefix : a.prefix > b.prefix;
            const std::string_view x = c.str(a.row), y = c.str(b.row);
            const int cmp = x.compare(y);
            if (cmp)
                return asc ? cmp < 0 : cmp > 0;
            return a.row < b.row;
        };
        sort_range(items.begin(), items.end(), text_less, stop);
        std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
        parallel_rows(std::int64_t(items.size()), stop, [&](std::int64_t i) { perm[std::size_t(i)] = items[std::size_t(i)].row; });
        std::copy(missing.begin(), missing.end(), perm.begin() + std::ptrdiff_t(items.size()));
        std::vector<Item>().swap(items);
        return detail::take_rows(df, perm, stop);
    }
    std::vector<KeyCol> keys;
    for (const QString &name : columns)
        keys.push_back(detail::make_key(detail::need_column(df, name), true, stop));
    stop.check();
    std::vector<std::int64_t> perm;
    std::vector<std::uint64_t> packed;
    if (keys.size() == 1 && keys[0].kind == KeyCol::Float) {
        perm = sort_one_numeric<double>(keys[0], ascending[0], n, stop);
    } else if (keys.size() == 1 && keys[0].kind == KeyCol::Int) {
        perm = sort_one_numeric<std::int64_t>(keys[0], ascending[0], n, stop);
    } else if (packed_codes(keys, ascending, n, packed, stop)) {
        // The bucket sort keeps equal packed codes in row order.
        perm = perm_by_codes(packed, stop);
    } else {
        // Texts compare by their rank: replace codes by ranks once.
        for (KeyCol &k : keys)
            if (k.kind == KeyCol::Text) {
                parallel_rows(std::int64_t(k.code.size()), stop, [&k](std::int64_t r) {
                    std::int64_t &c = k.code[std::size_t(r)];
                    if (c >= 0)
                        c = k.rank[std::size_t(c)];
                });
                k.kind = KeyCol::Int;
            }
        perm.resize(static_cast<std::size_t>(n));
        std::iota(perm.begin(), perm.end(), 0);
        std::vector<int> dir;
        for (bool a : ascending)
            dir.push_back(a ? 1 : -1);
        sort_range(perm.begin(), perm.end(), [&](std::int64_t a, std::int64_t b) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const KeyCol &k = keys[i];
                const bool na_a = k.is_na(a), na_b = k.is_na(b);
                if (na_a || na_b) {
                    if (na_a && na_b)
                        continue;
                    return na_b; // missing last
                }
                const int c = k.compare(a, b) * dir[i];
                if (c)
                    return c < 0;
            }
            return a < b;
        }, stop);
    }
    // Only the order is needed while the rows are gathered.
    std::vector<KeyCol>().swap(keys);
    std::vector<std::uint64_t>().swap(packed);
    return detail::take_rows(df, perm, stop);
}

} // namespace velmoracore::steps
