// JOIN: pandas' merge (left, right, inner, outer, cross) with the suffix for overlapping
// names and the optional summary column ("_merge": left_only, right_only, both).

#include "core/base/vmr_error.h"
#include "core/data/steps/key_util.h"
#include "core/data/steps/step_executor.h"

#include <QSet>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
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
    SlotTable(const KeyCol &b, const StepStop &stop)
    {
        const std::int64_t n = std::int64_t(b.code.size());
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r)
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
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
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
// rows in order within a key, each with its right partners in right order).
constexpr std::int64_t kSmallRight = 65536;

// Where the rows of such a join go. Within a chunk the rows of one slot go to consecutive
// places, so each (chunk, slot) needs only the place of its first row: a column is then
// written from its source in order with a small table of cursors per chunk, and no list of
// places or row numbers as long as the result is built or read.
struct InnerPlan {
    std::int64_t nl = 0, chunk = 0, chunks = 0, slots = 0, total = 0;
    bool unique = false;                  // every right key once: slot s is right row s
    // Each left row's slot, all ones without a partner: two bytes a row when the slots allow
    // (every column's pass reads them), four otherwise.
    bool narrow = false;
    Buffer<std::uint16_t> slot16;
    Buffer<std::int32_t> slot32;
    std::vector<std::int64_t> at;         // place of the first output row of (chunk, slot), chunk-major
    std::vector<std::int32_t> order;      // matched slots in order of first appearance
    std::vector<std::int64_t> key_first;  // per slot: place of its first output row
    std::vector<std::int64_t> key_rows;   // per slot: its output rows
    std::vector<std::int64_t> rs, rrows;  // the right rows of each slot, in right order

    template <class F>
    void with_slots(F &&f) const
    {
        if (narrow)
            f(slot16.data());
        else
            f(slot32.data());
    }
    std::int64_t chunk_begin(std::int64_t c) const { return c * chunk; }
    std::int64_t chunk_end(std::int64_t c) const { return std::min(nl, (c + 1) * chunk); }
};

// probe(l, code) gives left row l's key code and whether it is missing.
template <class Probe>
InnerPlan plan_inner(const KeyCol &b, std::int64_t nl, const Probe &probe, const StepStop &stop)
{
    InnerPlan p;
    const std::int64_t nr = std::int64_t(b.code.size());
    p.nl = nl;
    const SlotTable table(b, stop);
    const std::int64_t slots = table.slots();
    p.slots = slots;
    // The right rows of each slot, in right order.
    p.rs.assign(static_cast<std::size_t>(slots + 1), 0);
    p.rrows.resize(static_cast<std::size_t>(nr));
    const std::vector<std::int32_t> &row_slot = table.row_slots();
    for (const auto [b0, e0] : stop.blocks(nr))
        for (std::int64_t r = b0; r < e0; ++r)
            ++p.rs[std::size_t(row_slot[std::size_t(r)] + 1)];
    for (std::size_t s = 1; s < p.rs.size(); ++s)
        p.rs[s] += p.rs[s - 1];
    {
        std::vector<std::int64_t> fill(p.rs.begin(), p.rs.end() - 1);
        for (const auto [b0, e0] : stop.blocks(nr))
            for (std::int64_t r = b0; r < e0; ++r)
                p.rrows[std::size_t(fill[std::size_t(row_slot[std::size_t(r)])]++)] = r;
    }
    p.unique = slots == nr;
    const std::int32_t na_slot = table.na_slot();
    // Chunks of left rows; fewer, larger chunks when there are many slots, so that the counts
    // stay small.
    std::int64_t chunk = 16384;
    while (chunk < nl && ((nl + chunk - 1) / chunk) * slots > (std::int64_t(1) << 22))
        chunk *= 2;
    p.chunk = chunk;
    p.chunks = std::max<std::int64_t>(1, (nl + chunk - 1) / chunk);
    const std::int64_t chunks = p.chunks;
    p.narrow = slots < 0xFFFF;
    if (p.narrow)
        p.slot16.resize(static_cast<std::size_t>(nl));
    else
        p.slot32.resize(static_cast<std::size_t>(nl));
    p.at.assign(static_cast<std::size_t>(chunks * slots), 0);
    std::vector<std::vector<std::int32_t>> first_seen(static_cast<std::size_t>(chunks)); // slots in order of first appearance
    tbb::parallel_for(std::int64_t(0), chunks, [&](std::int64_t c) {
        std::int64_t *n = p.at.data() + c * slots;
        auto &seen = first_seen[std::size_t(c)];
        std::uint16_t *s16 = p.slot16.data();
        std::int32_t *s32 = p.slot32.data();
        stop.rows(p.chunk_end(c) - p.chunk_begin(c));
        for (std::int64_t l = p.chunk_begin(c), e = p.chunk_end(c); l < e; ++l) {
            std::int64_t code;
            const std::int32_t s = probe(l, code) ? na_slot : table.find(code);
            if (p.narrow)
                s16[l] = std::uint16_t(s); // -1 becomes all ones
            else
                s32[l] = s;
            if (s < 0)
                continue;
            if (n[s]++ == 0)
                seen.push_back(s);
        }
    });
    // Keys in order of first appearance; each key's rows follow one another, chunk by chunk.
    std::vector<std::uint8_t> placed(static_cast<std::size_t>(slots), 0);
    for (const auto &seen : first_seen)
        for (std::int32_t s : seen)
            if (!placed[std::size_t(s)]) {
                placed[std::size_t(s)] = 1;
                p.order.push_back(s);
            }
    // Each key's rows, then the place of each (chunk, key) run, read chunk by chunk in memory
    // order on this thread: a few hundred thousand additions cost less than a parallel round,
    // which on a busy machine can wait for a descheduled thread.
    p.key_first.assign(static_cast<std::size_t>(slots), 0);
    p.key_rows.assign(static_cast<std::size_t>(slots), 0);
    std::vector<std::int64_t> per(static_cast<std::size_t>(slots));
    for (std::int64_t s = 0; s < slots; ++s)
        per[std::size_t(s)] = p.rs[std::size_t(s + 1)] - p.rs[std::size_t(s)];
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::int64_t *n = p.at.data() + c * slots;
        for (std::int64_t s = 0; s < slots; ++s)
            p.key_rows[std::size_t(s)] += n[s];
    }
    for (std::int64_t s = 0; s < slots; ++s)
        p.key_rows[std::size_t(s)] *= per[std::size_t(s)];
    for (std::int32_t s : p.order) {
        p.key_first[std::size_t(s)] = p.total;
        p.total += p.key_rows[std::size_t(s)];
    }
    std::vector<std::int64_t> run(p.key_first);
    for (std::int64_t c = 0; c < chunks; ++c) {
        std::int64_t *x = p.at.data() + c * slots;
        for (std::int64_t s = 0; s < slots; ++s) {
            const std::int64_t rows = x[s];
            x[s] = run[std::size_t(s)];
            run[std::size_t(s)] += rows * per[std::size_t(s)];
        }
    }
    return p;
}

// The pairs of a join whose right side repeats keys.
void inner_pairs(InnerPlan &p, std::vector<std::int64_t> &li, std::vector<std::int64_t> &ri, const StepStop &stop)
{
    li.resize(static_cast<std::size_t>(p.total));
    ri.resize(static_cast<std::size_t>(p.total));
    tbb::parallel_for(std::int64_t(0), p.chunks, [&](std::int64_t c) {
        std::int64_t *at = p.at.data() + c * p.slots;
        stop.rows(p.chunk_end(c) - p.chunk_begin(c));
        for (std::int64_t l = p.chunk_begin(c), e = p.chunk_end(c); l < e; ++l) {
            const std::int32_t s = p.narrow ? (p.slot16[std::size_t(l)] == 0xFFFF ? -1 : p.slot16[std::size_t(l)])
                                            : p.slot32[std::size_t(l)];
            if (s < 0)
                continue;
            std::int64_t d = at[s];
            for (std::int64_t j = p.rs[std::size_t(s)]; j < p.rs[std::size_t(s + 1)]; ++j) {
                li[std::size_t(d)] = l;
                ri[std::size_t(d++)] = p.rrows[std::size_t(j)];
            }
            at[s] = d;
        }
    });
}

// One output column of a join whose right keys are unique: a left column comes from its own
// rows, a right column from each slot's row.
struct Placed {
    const ColumnData *src = nullptr;
    bool right = false;
    bool text = false;
    std::shared_ptr<ColumnData> out;
    // Texts: characters before the run of each (chunk, slot) (left columns), or before each
    // key's rows (right columns: every row of a key has the same text).
    Buffer<std::int64_t> char_at;
};

// A row without a partner: all ones in either width.
template <class S>
constexpr S kNoSlot = S(-1);

template <class T, class S>
void place_fixed(const InnerPlan &p, const Placed &pc, std::int64_t c, std::int64_t *cur, const S *slot)
{
    const T *s = reinterpret_cast<const T *>(pc.src->values.data());
    T *d = reinterpret_cast<T *>(pc.out->values.data());
    const std::uint8_t *sv = pc.src->validity.empty() ? nullptr : pc.src->validity.data();
    std::uint8_t *dv = sv ? pc.out->validity.data() : nullptr;
    for (std::int64_t l = p.chunk_begin(c), e = p.chunk_end(c); l < e; ++l) {
        const S k = slot[l];
        if (k == kNoSlot<S>)
            continue;
        const std::int64_t to = cur[k]++;
        const std::int64_t from = pc.right ? k : l;
        d[to] = s[from];
        if (dv)
            dv[to] = sv[from];
    }
}

template <class S>
void place_validity(const InnerPlan &p, const Placed &pc, std::int64_t c, std::int64_t *cur, const S *slot)
{
    const std::uint8_t *sv = pc.src->validity.data();
    std::uint8_t *dv = pc.out->validity.data();
    for (std::int64_t l = p.chunk_begin(c), e = p.chunk_end(c); l < e; ++l) {
        const S k = slot[l];
        if (k != kNoSlot<S>)
            dv[cur[k]++] = sv[pc.right ? k : l];
    }
}

std::vector<Column> place_columns(const InnerPlan &p, const std::vector<std::pair<const Column *, bool>> &srcs,
                                  const StepStop &stop)
{
    const std::int64_t nc = std::int64_t(srcs.size()), chunks = p.chunks, slots = p.slots, total = p.total;
    std::vector<Placed> pcs(static_cast<std::size_t>(nc));
    for (std::int64_t i = 0; i < nc; ++i) { // allocations only: no pages are touched here
        Placed &pc = pcs[std::size_t(i)];
        pc.src = &srcs[std::size_t(i)].first->data();
        pc.right = srcs[std::size_t(i)].second;
        const ColumnData &src = *pc.src;
        pc.out = std::make_shared<ColumnData>();
        ColumnData &o = *pc.out;
        o.dtype = src.dtype;
        o.tz = src.tz;
        o.dictionary = src.dictionary;
        o.length = total;
        pc.text = src.dtype == DType::OBJECT;
        if (!src.validity.empty())
            o.validity.resize(static_cast<std::size_t>(total));
        if (pc.text) {
            o.offsets.resize(static_cast<std::size_t>(total + 1));
            o.offsets[0] = 0;
            if (pc.right)
                pc.char_at.assign(static_cast<std::size_t>(slots), 0);
            else
                pc.char_at.resize(static_cast<std::size_t>(chunks * slots)); // each task clears its own row
        } else {
            o.values.resize(static_cast<std::size_t>(total) * std::size_t(dtype_value_size(src.dtype)));
        }
    }
    auto each_chunk = [&](auto &&f) {
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, nc * chunks, 1), [&](const tbb::blocked_range<std::int64_t> &r) {
            // Cursors of each slot: its next place, and for texts its next character.
            std::vector<std::int64_t> cur(static_cast<std::size_t>(slots)), char_cur;
            for (std::int64_t j = r.begin(); j != r.end(); ++j) {
                const std::int64_t i = j / chunks, c = j % chunks;
                stop.rows(p.chunk_end(c) - p.chunk_begin(c));
                p.with_slots([&](const auto *slot) { f(pcs[std::size_t(i)], c, cur, char_cur, slot); });
            }
        });
    };
    // Fixed-width values and validity; the text sizes of each left (chunk, slot) run.
    each_chunk([&](Placed &pc, std::int64_t c, std::vector<std::int64_t> &cur, std::vector<std::int64_t> &, const auto *slot) {
        using S = std::remove_cvref_t<decltype(*slot)>;
        const std::int64_t *at = p.at.data() + c * slots;
        if (pc.text) {
            if (!pc.src->validity.empty()) {
                std::copy(at, at + slots, cur.begin());
                place_validity(p, pc, c, cur.data(), slot);
            }
            if (pc.right)
                return;
            std::int64_t *sum = pc.char_at.data() + c * slots;
            std::fill(sum, sum + slots, 0);
            const std::int64_t *so = pc.src->offsets.data();
            for (std::int64_t l = p.chunk_begin(c), e = p.chunk_end(c); l < e; ++l)
                if (slot[l] != kNoSlot<S>)
                    sum[slot[l]] += so[l + 1] - so[l];
            return;
        }
        std::copy(at, at + slots, cur.begin());
        switch (dtype_value_size(pc.src->dtype)) {
        case 1: place_fixed<std::uint8_t>(p, pc, c, cur.data(), slot); break;
        case 2: place_fixed<std::uint16_t>(p, pc, c, cur.data(), slot); break;
        case 4: place_fixed<std::uint32_t>(p, pc, c, cur.data(), slot); break;
        default: place_fixed<std::uint64_t>(p, pc, c, cur.data(), slot); break;
        }
    });
    // Where each run's characters start: keys in order, and within a key chunk by chunk; the
    // left text columns' sums in the same two parallel rounds.
    bool any_text = false;
    std::vector<Placed *> left_texts;
    for (Placed &pc : pcs) {
        if (!pc.text)
            continue;
        any_text = true;
        if (!pc.right) {
            left_texts.push_back(&pc);
            continue;
        }
        const std::int64_t *so = pc.src->offsets.data();
        std::int64_t chars = 0;
        for (std::int32_t s : p.order) {
            pc.char_at[std::size_t(s)] = chars;
            chars += p.key_rows[std::size_t(s)] * (so[s + 1] - so[s]);
        }
        pc.out->chars.resize(static_cast<std::size_t>(chars));
    }
    // One task for each left text column, its sums read chunk by chunk in memory order.
    tbb::parallel_for(std::size_t(0), left_texts.size(), [&](std::size_t t) {
        Placed &pc = *left_texts[t];
        std::vector<std::int64_t> run(static_cast<std::size_t>(slots), 0);
        for (std::int64_t c = 0; c < chunks; ++c) {
            const std::int64_t *x = pc.char_at.data() + c * slots;
            for (std::int64_t s = 0; s < slots; ++s)
                run[std::size_t(s)] += x[s];
        }
        std::int64_t chars = 0;
        for (std::int32_t s : p.order) {
            const std::int64_t len = run[std::size_t(s)];
            run[std::size_t(s)] = chars;
            chars += len;
        }
        for (std::int64_t c = 0; c < chunks; ++c) {
            std::int64_t *x = pc.char_at.data() + c * slots;
            for (std::int64_t s = 0; s < slots; ++s) {
                const std::int64_t len = x[s];
                x[s] = run[std::size_t(s)];
                run[std::size_t(s)] += len;
            }
        }
        pc.out->chars.resize(static_cast<std::size_t>(chars));
    });
    // The texts: offsets and characters of each run in one pass over the source.
    if (any_text)
        each_chunk([&](Placed &pc, std::int64_t c, std::vector<std::int64_t> &cur, std::vector<std::int64_t> &char_cur,
                       const auto *slot) {
            using S = std::remove_cvref_t<decltype(*slot)>;
            if (!pc.text)
                return;
            const std::int64_t *at = p.at.data() + c * slots;
            const std::int64_t *so = pc.src->offsets.data();
            const char *from = pc.src->chars.data();
            std::int64_t *off = pc.out->offsets.data() + 1;
            char *dst = pc.out->chars.data();
            char_cur.resize(static_cast<std::size_t>(slots));
            std::copy(at, at + slots, cur.begin());
            if (pc.right) {
                for (std::int64_t s = 0; s < slots; ++s)
                    char_cur[std::size_t(s)] = pc.char_at[std::size_t(s)]
                                               + (at[s] - p.key_first[std::size_t(s)]) * (so[s + 1] - so[s]);
            } else {
                const std::int64_t *ca = pc.char_at.data() + c * slots;
                std::copy(ca, ca + slots, char_cur.begin());
            }
            for (std::int64_t l = p.chunk_begin(c), e = p.chunk_end(c); l < e; ++l) {
                const S k = slot[l];
                if (k == kNoSlot<S>)
                    continue;
                const std::int64_t r = pc.right ? std::int64_t(k) : l;
                const std::int64_t len = so[r + 1] - so[r];
                const std::int64_t o = char_cur[std::size_t(k)];
                off[cur[std::size_t(k)]++] = o + len;
                detail::copy_exact(dst + o, from + so[r], std::size_t(len));
                char_cur[std::size_t(k)] = o + len;
            }
        });
    std::vector<Column> cols;
    cols.reserve(pcs.size());
    for (Placed &pc : pcs)
        cols.emplace_back(std::shared_ptr<const ColumnData>(std::move(pc.out)));
    return cols;
}

} // namespace

DataFrame join(const DataFrame &left, const DataFrame &right, const QString &left_key, const QString &right_key,
               const QString &technique_in, const QString &suffix_in, bool summary_column, const StepStop &stop)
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
    std::optional<InnerPlan> placed; // an inner join with unique small right keys: the columns' places
    bool same_key = false;
    if (cross) {
        if (double(nl) * double(nr) > 2e9)
            throw ValueError(QStringLiteral("A cross join of %1 by %2 rows is too large").arg(nl).arg(nr));
        li.reserve(static_cast<std::size_t>(nl * nr));
        ri.reserve(static_cast<std::size_t>(nl * nr));
        for (std::int64_t a = 0; a < nl; ++a) {
            stop.rows(nr);
            for (std::int64_t b = 0; b < nr; ++b) {
                li.push_back(a);
                ri.push_back(b);
            }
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
        KeyCol b = detail::make_key(right.column(rk_i), false, stop);
        const bool small_inner = how == QLatin1String("inner") && nr <= kSmallRight;
        // Signed 64-bit keys against integer codes: the values are their own codes (as make_key
        // and unify_keys give them), so a small right side is probed from the column itself.
        const DType lt = lk.dtype();
        const bool direct = small_inner && (lt == DType::INT64 || lt == DType::DATETIME || lt == DType::TIMEDELTA)
                            && b.kind == KeyCol::Int && !b.uint_biased;
        KeyCol a;
        if (!direct) {
            a = detail::make_key(lk, false, stop);
            detail::unify_keys(a, b, left_key, right_key, stop);
        }
        // Missing keys match each other, as in pandas.
        if (small_inner) {
            InnerPlan plan;
            if (direct) {
                const std::int64_t *v = lk.values<std::int64_t>().data();
                const std::uint8_t *valid = lk.validity_data();
                const bool nat = lt != DType::INT64;
                plan = plan_inner(b, nl, [v, valid, nat](std::int64_t l, std::int64_t &code) {
                    code = v[l];
                    return (valid && !valid[l]) || (nat && code == NAT);
                }, stop);
            } else {
                plan = plan_inner(b, nl, [&a](std::int64_t l, std::int64_t &code) {
                    code = a.code[std::size_t(l)];
                    return a.is_na(l);
                }, stop);
            }
            if (plan.unique)
                placed = std::move(plan);
            else
                inner_pairs(plan, li, ri, stop);
        } else {
            // Dense ids for the keys: left keys in the order they first appear, then right-only ones.
            std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
            if (a.kind != KeyCol::Float)
                for (const KeyCol *k : {&a, &b})
                    for (const auto [b0, e0] : stop.blocks(std::int64_t(k->code.size())))
                        for (std::int64_t r = b0; r < e0; ++r)
                            if (!k->is_na(r)) {
                                lo = std::min(lo, k->code[std::size_t(r)]);
                                hi = std::max(hi, k->code[std::size_t(r)]);
                            }
            KeyIds ids(lo, hi, nl + nr);
            const FreeAsideOnStop ids_aside(stop, ids);
            std::vector<std::int64_t> lid(static_cast<std::size_t>(nl)), rid(static_cast<std::size_t>(nr));
            for (const auto [b0, e0] : stop.blocks(nl)) {
                for (std::int64_t l = b0; l < e0; ++l)
                    lid[std::size_t(l)] = a.is_na(l) ? ids.get_na() : ids.get_or_add(a.code[std::size_t(l)]);
            }
            const std::int64_t left_keys = ids.size();
            for (const auto [b0, e0] : stop.blocks(nr)) {
                for (std::int64_t r = b0; r < e0; ++r)
                    rid[std::size_t(r)] = b.is_na(r) ? ids.get_na() : ids.get_or_add(b.code[std::size_t(r)]);
            }
            const std::int64_t all_keys = ids.size();
            // Rows of each key id, in row order (counting sort).
            // place (when given) gets each row's index in rows.
            auto by_id = [all_keys, &stop](const std::vector<std::int64_t> &id, std::vector<std::int64_t> &start,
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
                        for (const auto [b0, e0] : stop.blocks(t * per, std::min(m, (t + 1) * per))) {
                            for (std::int64_t i = b0; i < e0; ++i)
                                ++c[std::size_t(id[std::size_t(i)])];
                        }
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
                        for (const auto [b0, e0] : stop.blocks(t * per, std::min(m, (t + 1) * per))) {
                            for (std::int64_t i = b0; i < e0; ++i) {
                                const std::int64_t x = c[std::size_t(id[std::size_t(i)])]++;
                                rows[std::size_t(x)] = i;
                                if (place)
                                    (*place)[std::size_t(i)] = x;
                            }
                        }
                    });
                    return;
                }
                for (const auto [b0, e0] : stop.blocks(m))
                    for (std::int64_t r = b0; r < e0; ++r)
                        ++start[std::size_t(id[std::size_t(r)] + 1)];
                for (std::size_t k = 1; k < start.size(); ++k)
                    start[k] += start[k - 1];
                rows.resize(id.size());
                std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
                for (const auto [b0, e0] : stop.blocks(m)) {
                    for (std::int64_t r = b0; r < e0; ++r) {
                        const std::int64_t x = fill[std::size_t(id[std::size_t(r)])]++;
                        rows[std::size_t(x)] = r;
                        if (place)
                            (*place)[std::size_t(r)] = x;
                    }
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
                for (const auto [b0, e0] : stop.blocks(nl)) {
                    for (std::int64_t l = b0; l < e0; ++l) {
                        const std::int64_t k = lid[std::size_t(l)];
                        if (rs[std::size_t(k)] == rs[std::size_t(k + 1)])
                            emit(l, -1);
                        for (std::int64_t j = rs[std::size_t(k)]; j < rs[std::size_t(k + 1)]; ++j)
                            emit(l, rrows[std::size_t(j)]);
                    }
                }
            } else {
                by_id(lid, ls, lrows, how == QLatin1String("inner") ? &lplace : nullptr);
                if (how == QLatin1String("right")) {
                    // Right rows in their order, each with its partners in left order.
                    for (const auto [b0, e0] : stop.blocks(nr)) {
                        for (std::int64_t r = b0; r < e0; ++r) {
                            const std::int64_t k = rid[std::size_t(r)];
                            if (ls[std::size_t(k)] == ls[std::size_t(k + 1)])
                                emit(-1, r);
                            for (std::int64_t j = ls[std::size_t(k)]; j < ls[std::size_t(k + 1)]; ++j)
                                emit(lrows[std::size_t(j)], r);
                        }
                    }
                } else {
                    // Inner and outer: pandas groups the rows by key, keys in the order they first
                    // appear on the left; an outer join then adds the right-only keys in right order.
                    const bool outer = how == QLatin1String("outer");
                    // Each key's output rows have their own places: fill the keys in parallel.
                    std::vector<std::int64_t> at(static_cast<std::size_t>(left_keys + 1), 0);
                    for (const auto [k0, k1] : stop.blocks(left_keys))
                        for (std::int64_t k = k0; k < k1; ++k) {
                            const std::int64_t nlk = ls[std::size_t(k + 1)] - ls[std::size_t(k)];
                            const std::int64_t nrk = rs[std::size_t(k + 1)] - rs[std::size_t(k)];
                            at[std::size_t(k + 1)] = at[std::size_t(k)] + (nrk ? nlk * nrk : (outer ? nlk : 0));
                        }
                    // Each left row at most once (no key repeats on the right): the left columns are
                    // written from the source side, one run of places per key, and the right rows'
                    // numbers go straight to their places (no list of left rows is needed).
                    bool unique_right = !outer;
                    for (const auto [k0, k1] : stop.blocks(unique_right ? left_keys : 0))
                        for (std::int64_t k = k0; k < k1 && unique_right; ++k)
                            unique_right = rs[std::size_t(k + 1)] - rs[std::size_t(k)] <= 1;
                    if (unique_right) {
                        left_dest.resize(static_cast<std::size_t>(nl));
                        ri.resize(static_cast<std::size_t>(at.back()));
                        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, nl, 16384), [&](const tbb::blocked_range<std::int64_t> &b) {
                            stop.rows(b.size());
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
                            stop.rows(at[std::size_t(kr.end())] - at[std::size_t(kr.begin())]);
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
                        for (const auto [k0, k1] : stop.blocks(left_keys, all_keys))
                            for (std::int64_t k = k0; k < k1; ++k)
                                for (std::int64_t j = rs[std::size_t(k)]; j < rs[std::size_t(k + 1)]; ++j)
                                    emit(-1, rrows[std::size_t(j)]);
                }
            }
        }
    }
    stop.check();
    // Output columns: left columns, then right columns (the shared key once); names found on
    // both sides get the suffix on the right side.
    const QSet<QString> left_names(left.columns().begin(), left.columns().end());
    QStringList names;
    std::vector<Column> cols;
    std::vector<Column> taken_left(static_cast<std::size_t>(left.num_cols()));
    std::vector<Column> taken_right(static_cast<std::size_t>(right.num_cols()));
    if (placed) {
        std::vector<std::pair<const Column *, bool>> srcs;
        for (int i = 0; i < left.num_cols(); ++i)
            srcs.push_back({&left.column(i), false});
        for (int i = 0; i < right.num_cols(); ++i)
            if (!(same_key && right.col_name(i) == right_key))
                srcs.push_back({&right.column(i), true});
        std::vector<Column> done = place_columns(*placed, srcs, stop);
        std::size_t k = 0;
        for (int i = 0; i < left.num_cols(); ++i)
            taken_left[std::size_t(i)] = std::move(done[k++]);
        for (int i = 0; i < right.num_cols(); ++i)
            if (!(same_key && right.col_name(i) == right_key))
                taken_right[std::size_t(i)] = std::move(done[k++]);
    } else {
        tbb::parallel_for(0, left.num_cols() + right.num_cols(), [&](int i) {
            if (i < left.num_cols())
                taken_left[std::size_t(i)] = left_dest.empty() ? detail::take_column(left.column(i), li, stop)
                                                               : detail::scatter_column(left.column(i), left_dest, std::int64_t(ri.size()), stop);
            else if (!(same_key && right.col_name(i - left.num_cols()) == right_key)) // the shared key comes from the left
                taken_right[std::size_t(i - left.num_cols())] = detail::take_column(right.column(i - left.num_cols()), ri, stop);
        });
    }
    stop.check();
    for (int i = 0; i < left.num_cols(); ++i) {
        Column c = std::move(taken_left[std::size_t(i)]);
        if (same_key && left.col_name(i) == left_key) {
            // Rows found only on the right take their key from the right.
            const Column &rc = right.column(right_key);
            bool any_right_only = false;
            for (const auto [k0, k1] : stop.blocks(std::int64_t(li.size())))
                for (std::int64_t k = k0; k < k1; ++k)
                    any_right_only = any_right_only || li[std::size_t(k)] < 0;
            if (any_right_only) {
                std::vector<Scalar> merged(li.size());
                for (const auto [k0, k1] : stop.blocks(std::int64_t(li.size())))
                    for (std::int64_t k = k0; k < k1; ++k)
                        merged[std::size_t(k)] = li[std::size_t(k)] >= 0 ? left.column(i).scalar(li[std::size_t(k)])
                                                                         : rc.scalar(ri[std::size_t(k)]);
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
        if (dtype_is_integer(c.dtype()) && detail::null_count(c, stop) > 0)
            c = detail::ints_to_decimals(c, stop);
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
        if (dtype_is_integer(c.dtype()) && detail::null_count(c, stop) > 0)
            c = detail::ints_to_decimals(c, stop);
        names << name;
        cols.push_back(std::move(c));
    }
    if (summary_column) {
        QStringList vals;
        vals.reserve(qsizetype(ri.size()));
        if (placed) // every row of such an inner join is found on both sides
            for (const auto [k0, k1] : stop.blocks(placed->total))
                for (std::int64_t k = k0; k < k1; ++k)
                    vals << QStringLiteral("both");
        else
            for (const auto [k0, k1] : stop.blocks(std::int64_t(li.size())))
                for (std::int64_t k = k0; k < k1; ++k)
                    vals << (li[std::size_t(k)] < 0   ? QStringLiteral("right_only")
                             : ri[std::size_t(k)] < 0 ? QStringLiteral("left_only")
                                                      : QStringLiteral("both"));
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
