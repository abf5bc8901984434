// JOIN: pandas' merge (left, right, inner, outer, cross) with the suffix for overlapping
// names and the optional summary column ("_merge": left_only, right_only, both).

#include "core/base/vmr_error.h"
#include "core/data/steps/key_util.h"
#include "core/data/steps/step_executor.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <tbb/parallel_for.h>
#include <unordered_map>

namespace velmoracore::steps {

using detail::KeyCol;

namespace {

// Dense ids of 64-bit keys, numbered in the order they are first seen; a plain array when
// the keys span a small range (integer keys, text codes), a hash map otherwise.
class KeyIds {
public:
    KeyIds(std::int64_t lo, std::int64_t hi, std::int64_t expected)
    {
        if (lo <= hi && (__int128(hi) - lo) < __int128(4 * expected + 1024)) {
            lo_ = lo;
            slots_.assign(static_cast<std::size_t>(hi - lo + 1), -1);
            dense_ = true;
        } else {
            map_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(expected, 1 << 20)));
        }
    }
    // Missing keys share one id of their own (every 64-bit value can be a key).
    std::int64_t get_na()
    {
        if (na_id_ < 0)
            na_id_ = next_++;
        return na_id_;
    }
    std::int64_t get_or_add(std::int64_t key)
    {
        if (dense_) {
            std::int64_t &s = slots_[std::size_t(key - lo_)];
            if (s < 0)
                s = next_++;
            return s;
        }
        auto [it, fresh] = map_.try_emplace(key, next_);
        if (fresh)
            ++next_;
        return it->second;
    }
    std::int64_t size() const { return next_; }

private:
    bool dense_ = false;
    std::int64_t lo_ = 0;
    std::vector<std::int64_t> slots_;
    std::unordered_map<std::int64_t, std::int64_t> map_;
    std::int64_t na_id_ = -1;
    std::int64_t next_ = 0;
};

// The distinct keys of a small right side, each with a slot numbered in right order (missing
// keys share one slot): a direct array when the keys span a small range, an open-addressing
// table otherwise; either stays in the cache while the left rows probe it.
class SlotTable {
public:
    explicit SlotTable(const KeyCol &b)
    {
        const std::int64_t n = std::int64_t(b.code.size());
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
        for (std::int64_t r = 0; r < n; ++r)
            if (!b.is_na(r)) {
                lo = std::min(lo, b.code[std::size_t(r)]);
                hi = std::max(hi, b.code[std::size_t(r)]);
            }
        if (lo <= hi && (__int128(hi) - lo) < __int128(4 * n + 1024)) {
            dense_ = true;
            lo_ = lo;
            direct_.assign(static_cast<std::size_t>(hi - lo + 1), -1);
        } else {
            std::size_t cap = 16;
            while (cap < std::size_t(2 * n))
                cap *= 2;
            mask_ = cap - 1;
            keys_.resize(cap);
            vals_.assign(cap, -1);
        }
        row_slot_.resize(static_cast<std::size_t>(n));
        for (std::int64_t r = 0; r < n; ++r) {
            if (b.is_na(r)) {
                if (na_slot_ < 0)
                    na_slot_ = slots_++;
                row_slot_[std::size_t(r)] = na_slot_;
                continue;
            }
            std::int32_t &s = place(b.code[std::size_t(r)]);
            if (s < 0)
                s = slots_++;
            row_slot_[std::size_t(r)] = s;
        }
    }
    // The slot of a present key, -1 when the right side does not hold it.
    std::int32_t find(std::int64_t code) const
    {
        if (dense_) {
            const std::uint64_t d = std::uint64_t(code) - std::uint64_t(lo_);
            return d < direct_.size() ? direct_[d] : -1;
        }
        for (std::size_t h = hash(code);; h = (h + 1) & mask_) {
            const std::int32_t v = vals_[h];
            if (v < 0 || keys_[h] == code)
                return v;
        }
    }
    std::int32_t na_slot() const { return na_slot_; }
    std::int32_t slots() const { return slots_; }
    const std::vector<std::int32_t> &row_slots() const { return row_slot_; }

private:
    std::size_t hash(std::int64_t code) const { return std::size_t((std::uint64_t(code) * 0x9E3779B97F4A7C15ULL) >> 32) & mask_; }
    std::int32_t &place(std::int64_t code)
    {
        if (dense_)
            return direct_[std::size_t(code - lo_)];
        std::size_t h = hash(code);
        while (vals_[h] >= 0 && keys_[h] != code)
            h = (h + 1) & mask_;
        keys_[h] = code;
        return vals_[h];
    }
    bool dense_ = false;
    std::int64_t lo_ = 0;
    std::vector<std::int32_t> direct_;
    std::vector<std::int64_t> keys_;
    std::vector<std::int32_t> vals_;
    std::size_t mask_ = 0;
    std::vector<std::int32_t> row_slot_;
    std::int32_t na_slot_ = -1;
    std::int32_t slots_ = 0;
};

// An inner join with a small right side (at most kSmallRight rows). The left rows probe the
// right keys in chunks in parallel and count their keys per chunk; the counts then give every
// output row its place in pandas' order (keys in order of first appearance on the left, left
// rows in order within a key, each with its right partners in right order), and a second
// parallel pass writes the rows there. With every right key once, each left row's place goes
// to left_dest (li stays empty); otherwise li and ri get the pairs.
constexpr std::int64_t kSmallRight = 65536;

void inner_small_right(const KeyCol &a, const KeyCol &b, std::vector<std::int64_t> &li, std::vector<std::int64_t> &ri,
                       std::vector<std::int64_t> &left_dest)
{
    const std::int64_t nl = std::int64_t(a.code.size()), nr = std::int64_t(b.code.size());
    const SlotTable table(b);
    const std::int64_t slots = table.slots();
    // The right rows of each slot, in right order.
    std::vector<std::int64_t> rs(static_cast<std::size_t>(slots + 1), 0), rrows(static_cast<std::size_t>(nr));
    for (std::int32_t s : table.row_slots())
        ++rs[std::size_t(s + 1)];
    for (std::size_t s = 1; s < rs.size(); ++s)
        rs[s] += rs[s - 1];
    {
        std::vector<std::int64_t> fill(rs.begin(), rs.end() - 1);
        for (std::int64_t r = 0; r < nr; ++r)
            rrows[std::size_t(fill[std::size_t(table.row_slots()[std::size_t(r)])]++)] = r;
    }
    const bool unique = slots == nr;
    const std::int32_t na_slot = table.na_slot();
    auto slot_of = [&](std::int64_t l) -> std::int32_t { return a.is_na(l) ? na_slot : table.find(a.code[std::size_t(l)]); };
    // Chunks of left rows; fewer, larger chunks when there are many slots, so that the counts
    // stay small.
    std::int64_t chunk = 16384;
    while (chunk < nl && ((nl + chunk - 1) / chunk) * slots > (std::int64_t(1) << 22))
        chunk *= 2;
    const std::int64_t chunks = std::max<std::int64_t>(1, (nl + chunk - 1) / chunk);
    std::vector<std::int64_t> cnt(static_cast<std::size_t>(chunks * slots), 0);
    std::vector<std::vector<std::int32_t>> first_seen(static_cast<std::size_t>(chunks)); // slots in order of first appearance
    tbb::parallel_for(std::int64_t(0), chunks, [&](std::int64_t c) {
        std::int64_t *n = cnt.data() + c * slots;
        auto &seen = first_seen[std::size_t(c)];
        for (std::int64_t l = c * chunk, e = std::min(nl, (c + 1) * chunk); l < e; ++l) {
            const std::int32_t s = slot_of(l);
            if (s < 0)
                continue;
            if (n[s]++ == 0)
                seen.push_back(s);
        }
    });
    // Keys in order of first appearance; each (chunk, key) gets the place of its first row.
    std::vector<std::uint8_t> placed(static_cast<std::size_t>(slots), 0);
    std::int64_t total = 0;
    for (const auto &seen : first_seen)
        for (std::int32_t s : seen) {
            if (placed[std::size_t(s)])
                continue;
            placed[std::size_t(s)] = 1;
            const std::int64_t per = rs[std::size_t(s + 1)] - rs[std::size_t(s)];
            for (std::int64_t c = 0; c < chunks; ++c) {
                std::int64_t &x = cnt[std::size_t(c * slots + s)];
                const std::int64_t rows = x;
                x = total;
                total += rows * per;
            }
        }
    if (unique) {
        left_dest.resize(static_cast<std::size_t>(nl));
        ri.resize(static_cast<std::size_t>(total));
    } else {
        li.resize(static_cast<std::size_t>(total));
        ri.resize(static_cast<std::size_t>(total));
    }
    tbb::parallel_for(std::int64_t(0), chunks, [&](std::int64_t c) {
        std::int64_t *at = cnt.data() + c * slots;
        for (std::int64_t l = c * chunk, e = std::min(nl, (c + 1) * chunk); l < e; ++l) {
            const std::int32_t s = slot_of(l);
            if (unique) {
                if (s < 0) {
                    left_dest[std::size_t(l)] = -1;
                    continue;
                }
                const std::int64_t d = at[s]++;
                left_dest[std::size_t(l)] = d;
                ri[std::size_t(d)] = rrows[std::size_t(rs[std::size_t(s)])];
                continue;
            }
            if (s < 0)
                continue;
            std::int64_t d = at[s];
            for (std::int64_t j = rs[std::size_t(s)]; j < rs[std::size_t(s + 1)]; ++j) {
                li[std::size_t(d)] = l;
                ri[std::size_t(d++)] = rrows[std::size_t(j)];
            }
            at[s] = d;
        }
    });
}

} // namespace

DataFrame join(const DataFrame &left, const DataFrame &right, const QString &left_key, const QString &right_key,
               const QString &technique_in, const QString &suffix_in, bool summary_column)
{
    const QString how = technique_in.trimmed().toLower();
    const QString suffix = suffix_in.isEmpty() ? QStringLiteral("_right") : suffix_in;
    if (how != QLatin1String("left") && how != QLatin1String("right") && how != QLatin1String("inner")
        && how != QLatin1String("outer") && how != QLatin1String("cross"))
        throw ValueError(QStringLiteral("Unknown join technique '%1' (use left, right, inner, outer or cross)").arg(technique_in));
    const bool cross = how == QLatin1String("cross");
    const std::int64_t nl = left.num_rows(), nr = right.num_rows();
    std::vector<std::int64_t> li, ri; // -1: no partner
    std::vector<std::int64_t> left_dest; // when set: the place of each left row (see scatter_column)
    bool same_key = false;
    if (cross) {
        if (double(nl) * double(nr) > 2e9)
            throw ValueError(QStringLiteral("A cross join of %1 by %2 rows is too large").arg(nl).arg(nr));
        li.reserve(static_cast<std::size_t>(nl * nr));
        ri.reserve(static_cast<std::size_t>(nl * nr));
        for (std::int64_t a = 0; a < nl; ++a)
            for (std::int64_t b = 0; b < nr; ++b) {
                li.push_back(a);
                ri.push_back(b);
            }
    } else {
        if (left_key.isEmpty())
            throw ValueError(QStringLiteral("Please select left worksheet column to join on"));
        if (right_key.isEmpty())
            throw ValueError(QStringLiteral("Please select right worksheet column to join on"));
        const Column &lk = detail::need_column(left, left_key);
        const int rk_i = right.col_index(right_key);
        if (rk_i < 0)
            throw KeyError(QStringLiteral("Column '%1' was not found in the joined worksheet").arg(right_key));
        same_key = left_key == right_key;
        KeyCol a = detail::make_key(lk, false), b = detail::make_key(right.column(rk_i), false);
        detail::unify_keys(a, b, left_key, right_key);
        // Missing keys match each other, as in pandas.
        if (how == QLatin1String("inner") && nr <= kSmallRight) {
            inner_small_right(a, b, li, ri, left_dest);
        } else {
            // Dense ids for the keys: left keys in the order they first appear, then right-only ones.
            std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
            if (a.kind != KeyCol::Float)
                for (const KeyCol *k : {&a, &b})
                    for (std::size_t r = 0; r < k->code.size(); ++r)
                        if (!k->is_na(std::int64_t(r))) {
                            lo = std::min(lo, k->code[r]);
                            hi = std::max(hi, k->code[r]);
                        }
            KeyIds ids(lo, hi, nl + nr);
            std::vector<std::int64_t> lid(static_cast<std::size_t>(nl)), rid(static_cast<std::size_t>(nr));
            for (std::int64_t l = 0; l < nl; ++l)
                lid[std::size_t(l)] = a.is_na(l) ? ids.get_na() : ids.get_or_add(a.code[std::size_t(l)]);
            const std::int64_t left_keys = ids.size();
            for (std::int64_t r = 0; r < nr; ++r)
                rid[std::size_t(r)] = b.is_na(r) ? ids.get_na() : ids.get_or_add(b.code[std::size_t(r)]);
            const std::int64_t all_keys = ids.size();
            // Rows of each key id, in row order (counting sort).
            // place (when given) gets each row's index in rows.
            auto by_id = [all_keys](const std::vector<std::int64_t> &id, std::vector<std::int64_t> &start,
                                    std::vector<std::int64_t> &rows, std::vector<std::int64_t> *place = nullptr) {
                if (place)
                    place->resize(id.size());
                start.assign(static_cast<std::size_t>(all_keys + 1), 0);
                const std::int64_t m = std::int64_t(id.size());
                if (m >= 65536 && all_keys <= 65536) {
                    // Large sides: per-block counts, then each block fills its own places in row order.
                    constexpr int kBlocks = 16;
                    const std::int64_t per = (m + kBlocks - 1) / kBlocks;
                    const std::size_t nk = static_cast<std::size_t>(all_keys);
                    std::vector<std::int64_t> cnt(kBlocks * nk, 0);
                    tbb::parallel_for(0, kBlocks, [&](int t) {
                        std::int64_t *c = cnt.data() + std::size_t(t) * nk;
                        for (std::int64_t i = t * per, e = std::min(m, (t + 1) * per); i < e; ++i)
                            ++c[std::size_t(id[std::size_t(i)])];
                    });
                    std::int64_t at = 0;
                    for (std::size_t k = 0; k < nk; ++k) {
                        start[k] = at;
                        for (int t = 0; t < kBlocks; ++t) {
                            std::int64_t &c = cnt[std::size_t(t) * nk + k];
                            const std::int64_t x = c;
                            c = at;
                            at += x;
                        }
                    }
                    start[nk] = at;
                    rows.resize(id.size());
                    tbb::parallel_for(0, kBlocks, [&](int t) {
                        std::int64_t *c = cnt.data() + std::size_t(t) * nk;
                        for (std::int64_t i = t * per, e = std::min(m, (t + 1) * per); i < e; ++i) {
                            const std::int64_t x = c[std::size_t(id[std::size_t(i)])]++;
                            rows[std::size_t(x)] = i;
                            if (place)
                                (*place)[std::size_t(i)] = x;
                        }
                    });
                    return;
                }
                for (std::int64_t x : id)
                    ++start[std::size_t(x + 1)];
                for (std::size_t k = 1; k < start.size(); ++k)
                    start[k] += start[k - 1];
                rows.resize(id.size());
                std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
                for (std::size_t r = 0; r < id.size(); ++r) {
                    const std::int64_t x = fill[std::size_t(id[r])]++;
                    rows[std::size_t(x)] = std::int64_t(r);
                    if (place)
                        (*place)[r] = x;
                }
            };
            std::vector<std::int64_t> rs, rrows, ls, lrows, lplace;
            by_id(rid, rs, rrows);
            auto emit = [&](std::int64_t l, std::int64_t r) {
                li.push_back(l);
                ri.push_back(r);
            };
            li.reserve(static_cast<std::size_t>(std::max(nl, nr)));
            ri.reserve(static_cast<std::size_t>(std::max(nl, nr)));
            if (how == QLatin1String("left")) {
                // Left rows in their order, each with its partners in right order.
                for (std::int64_t l = 0; l < nl; ++l) {
                    const std::int64_t k = lid[std::size_t(l)];
                    if (rs[std::size_t(k)] == rs[std::size_t(k + 1)])
                        emit(l, -1);
                    for (std::int64_t j = rs[std::size_t(k)]; j < rs[std::size_t(k + 1)]; ++j)
                        emit(l, rrows[std::size_t(j)]);
                }
            } else {
                by_id(lid, ls, lrows, how == QLatin1String("inner") ? &lplace : nullptr);
                if (how == QLatin1String("right")) {
                    // Right rows in their order, each with its partners in left order.
                    for (std::int64_t r = 0; r < nr; ++r) {
                        const std::int64_t k = rid[std::size_t(r)];
                        if (ls[std::size_t(k)] == ls[std::size_t(k + 1)])
                            emit(-1, r);
                        for (std::int64_t j = ls[std::size_t(k)]; j < ls[std::size_t(k + 1)]; ++j)
                            emit(lrows[std::size_t(j)], r);
                    }
                } else {
                    // Inner and outer: pandas groups the rows by key, keys in the order they first
                    // appear on the left; an outer join then adds the right-only keys in right order.
                    const bool outer = how == QLatin1String("outer");
                    // Each key's output rows have their own places: fill the keys in parallel.
                    std::vector<std::int64_t> at(static_cast<std::size_t>(left_keys + 1), 0);
                    for (std::int64_t k = 0; k < left_keys; ++k) {
                        const std::int64_t nlk = ls[std::size_t(k + 1)] - ls[std::size_t(k)];
                        const std::int64_t nrk = rs[std::size_t(k + 1)] - rs[std::size_t(k)];
                        at[std::size_t(k + 1)] = at[std::size_t(k)] + (nrk ? nlk * nrk : (outer ? nlk : 0));
                    }
                    // Each left row at most once (no key repeats on the right): the left columns are
                    // written from the source side, one run of places per key, and the right rows'
                    // numbers go straight to their places (no list of left rows is needed).
                    bool unique_right = !outer;
                    for (std::int64_t k = 0; k < left_keys && unique_right; ++k)
                        unique_right = rs[std::size_t(k + 1)] - rs[std::size_t(k)] <= 1;
                    if (unique_right) {
                        left_dest.resize(static_cast<std::size_t>(nl));
                        ri.resize(static_cast<std::size_t>(at.back()));
                        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, nl, 16384), [&](const tbb::blocked_range<std::int64_t> &b) {
                            for (std::int64_t l = b.begin(); l != b.end(); ++l) {
                                const std::int64_t k = lid[std::size_t(l)];
                                if (rs[std::size_t(k)] == rs[std::size_t(k + 1)]) {
                                    left_dest[std::size_t(l)] = -1;
                                    continue;
                                }
                                const std::int64_t d = at[std::size_t(k)] + lplace[std::size_t(l)] - ls[std::size_t(k)];
                                left_dest[std::size_t(l)] = d;
                                ri[std::size_t(d)] = rrows[std::size_t(rs[std::size_t(k)])];
                            }
                        });
                    } else {
                        li.resize(static_cast<std::size_t>(at.back()));
                        ri.resize(static_cast<std::size_t>(at.back()));
                        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, left_keys, 8), [&](const tbb::blocked_range<std::int64_t> &kr) {
                            for (std::int64_t k = kr.begin(); k != kr.end(); ++k) {
                                std::size_t pos = std::size_t(at[std::size_t(k)]);
                                const bool matched = rs[std::size_t(k)] < rs[std::size_t(k + 1)];
                                for (std::int64_t x = ls[std::size_t(k)]; x < ls[std::size_t(k + 1)]; ++x) {
                                    const std::int64_t l = lrows[std::size_t(x)];
                                    if (!matched) {
                                        if (outer) {
                                            li[pos] = l;
                                            ri[pos++] = -1;
                                        }
                                        continue;
                                    }
                                    for (std::int64_t j = rs[std::size_t(k)]; j < rs[std::size_t(k + 1)]; ++j) {
                                        li[pos] = l;
                                        ri[pos++] = rrows[std::size_t(j)];
                                    }
                                }
                            }
                        });
                    }
                    if (outer)
                        for (std::int64_t k = left_keys; k < all_keys; ++k)
                            for (std::int64_t j = rs[std::size_t(k)]; j < rs[std::size_t(k + 1)]; ++j)
                                emit(-1, rrows[std::size_t(j)]);
                }
            }
        }
    }
    // Output columns: left columns, then right columns (the shared key once); names found on
    // both sides get the suffix on the right side.
    const QSet<QString> left_names(left.columns().begin(), left.columns().end());
    QStringList names;
    std::vector<Column> cols;
    std::vector<Column> taken_left(static_cast<std::size_t>(left.num_cols()));
    std::vector<Column> taken_right(static_cast<std::size_t>(right.num_cols()));
    tbb::parallel_for(0, left.num_cols() + right.num_cols(), [&](int i) {
        if (i < left.num_cols())
            taken_left[std::size_t(i)] = left_dest.empty() ? detail::take_column(left.column(i), li)
                                                           : detail::scatter_column(left.column(i), left_dest, std::int64_t(ri.size()));
        else if (!(same_key && right.col_name(i - left.num_cols()) == right_key)) // the shared key comes from the left
            taken_right[std::size_t(i - left.num_cols())] = detail::take_column(right.column(i - left.num_cols()), ri);
    });
    for (int i = 0; i < left.num_cols(); ++i) {
        Column c = std::move(taken_left[std::size_t(i)]);
        if (same_key && left.col_name(i) == left_key) {
            // Rows found only on the right take their key from the right.
            const Column &rc = right.column(right_key);
            std::vector<Scalar> vals;
            bool any_right_only = false;
            for (std::int64_t l : li)
                any_right_only = any_right_only || l < 0;
            if (any_right_only) {
                std::vector<Scalar> merged(li.size());
                for (std::size_t k = 0; k < li.size(); ++k)
                    merged[k] = li[k] >= 0 ? left.column(i).scalar(li[k]) : rc.scalar(ri[k]);
                DType t = c.dtype();
                if (t != rc.dtype() && (dtype_is_numeric(t) || dtype_is_numeric(rc.dtype())))
                    t = DType::FLOAT64;
                if (t == DType::CATEGORY)
                    t = DType::OBJECT;
                c = Column::from_scalars(t, merged, left.column(i).tz());
            }
        }
        // pandas: integers with gaps become decimals; truth values with gaps stay truth
        // values with a missing mark (as the readers and formulas give them)
        if (dtype_is_integer(c.dtype()) && c.null_count() > 0)
            c = c.cast(DType::FLOAT64);
        names << left.col_name(i);
        cols.push_back(std::move(c));
    }
    QSet<QString> taken(names.begin(), names.end());
    for (int i = 0; i < right.num_cols(); ++i) {
        const QString rn = right.col_name(i);
        if (same_key && rn == right_key)
            continue;
        QString name = left_names.contains(rn) ? rn + suffix : rn;
        for (int k = 2; taken.contains(name); ++k)
            name = rn + suffix + QString::number(k);
        taken.insert(name);
        Column c = std::move(taken_right[std::size_t(i)]);
        if (dtype_is_integer(c.dtype()) && c.null_count() > 0)
            c = c.cast(DType::FLOAT64);
        names << name;
        cols.push_back(std::move(c));
    }
    if (summary_column) {
        QStringList vals;
        vals.reserve(qsizetype(ri.size()));
        if (!left_dest.empty()) // every row of such an inner join is found on both sides
            for (std::size_t k = 0; k < ri.size(); ++k)
                vals << QStringLiteral("both");
        else
            for (std::size_t k = 0; k < li.size(); ++k)
                vals << (li[k] < 0 ? QStringLiteral("right_only") : ri[k] < 0 ? QStringLiteral("left_only") : QStringLiteral("both"));
        QString name = QStringLiteral("_merge");
        for (int k = 2; taken.contains(name); ++k)
            name = QStringLiteral("_merge") + QString::number(k);
        names << name;
        cols.push_back(Column::from_qstrings(vals));
    }
    if (cols.empty())
        return DataFrame();
    return DataFrame::from_columns(names, std::move(cols));
}

} // namespace velmoracore::steps
