/*
 * Turns columns into 64-bit key codes and builds new columns and frames from lists of row numbers.
 * make_key gives each row a code that stands for its value, and unify_keys recodes two such
 * results in place so that codes from both sides can be compared. The row functions either gather,
 * where a negative source row yields a missing value, or scatter to given destinations;
 * filter_rows reduces a mask to row numbers and feeds the same gather as take_rows. Text sizes are
 * summed block by block before any characters are copied, so that parallel blocks write to
 * separate ranges. Long loops report their rows to the caller's StepStop.
 */
#include "core/data/steps/key_util.h"
#include "core/data/parallel_rows.h"

#include "core/base/vmr_error.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace velmoracore::steps::detail {

// Does not return. need_column relies on the throw to keep a negative index from reaching
// df.column.
void missing_column(const QString &name)
{
    throw KeyError(QStringLiteral("Column '%1' was not found").arg(name));
}

// Returns a reference into df, so the frame has to outlive every use of the result.
const Column &need_column(const DataFrame &df, const QString &name)
{
    const int i = df.col_index(name);
    if (i < 0)
        missing_column(name);
    return df.column(i);
}

namespace {


// Inverts a sort of the dictionary, so that rank[code] is the text's place in sorted order. For a
// dictionary c, a, b the sorted order is 1, 2, 0 and the ranks are 2, 0, 1. Ranks can then be
// compared instead of the texts. Entries are 32-bit, which limits the dictionary to fewer than
// 2^31 texts.
void build_rank(KeyCol &k, const StepStop &stop)
{
    std::vector<std::int32_t> order(k.dict.size());
    std::iota(order.begin(), order.end(), 0);
    sort_range(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return k.dict[std::size_t(a)] < k.dict[std::size_t(b)]; },
               stop);
    k.rank.assign(order.size(), 0);
    // order is a permutation, so each iteration writes a different rank entry and the parallel
    // writes need no locks.
    parallel_rows(std::int64_t(order.size()), stop, [&](std::int64_t r) { k.rank[std::size_t(order[std::size_t(r)])] = std::int32_t(r); });
}

} // namespace

// Reduces a column to one integer per row. Floats use their bit pattern, texts and categories an
// index into dict, and the other types their integer value. with_rank matters for the text kinds
// alone, since only they have a dictionary to rank.
KeyCol make_key(const Column &c, bool with_rank, const StepStop &stop)
{
    KeyCol k;
    // dict holds string views rather than copies, so the column is kept beside the codes that lead
    // to its texts.
    k.keep = c;
    const std::int64_t n = c.size();
    k.code.resize(std::size_t(n));
    // na gets a size only when something is missing. Code that reads it has to allow for it being
    // empty.
    if (null_count(c, stop) > 0) {
        k.na.resize(std::size_t(n));
        parallel_rows(n, stop, [&](std::int64_t r) { k.na[r] = c.is_na(r) ? 1 : 0; });
    }
    const DType t = c.dtype();
    if (dtype_is_float(t)) {
        k.kind = KeyCol::Float;
        parallel_rows(n, stop, [&](std::int64_t r) {
            double v = c.as_double(r);
            if (v == 0)
                v = 0; // -0.0 and 0.0 are one key
            // The bits serve to test equality, not order: read as signed integers, the pattern of
            // -2.0 is greater than that of -1.0. The value 1.0 becomes 0x3FF0000000000000.
            k.code[r] = std::bit_cast<std::int64_t>(v);
        });
        return k;
    }
    if (t == DType::OBJECT) {
        k.kind = KeyCol::Text;
        // Blocks build their own dictionaries in parallel; merging them in block order keeps
        // the codes in order of first appearance.
        constexpr std::int64_t kBlock = 65536;
        // An empty column still gets one block, whose loops then run over no rows.
        const std::int64_t blocks = std::max<std::int64_t>(1, (n + kBlock - 1) / kBlock);
        std::vector<std::vector<std::string_view>> local_dict(static_cast<std::size_t>(blocks));
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            stop.rows(kBlock);
            std::unordered_map<std::string_view, std::int64_t> ids;
            auto &dict = local_dict[std::size_t(b)];
            const std::int64_t e = std::min(n, (b + 1) * kBlock);
            for (std::int64_t r = b * kBlock; r < e; ++r) {
                if (k.is_na(r)) {
                    // In text keys a negative code marks a missing row. The remapping passes below
                    // and in unify_keys test for it before they use a code as an index.
                    k.code[r] = -1;
                    continue;
                }
                const std::string_view s = c.str(r);
                // A new text's code is the dictionary size before the push, so a code is also the
                // text's index in dict. These codes have meaning within this block alone until the
                // merge.
                auto [it, fresh] = ids.try_emplace(s, std::int64_t(dict.size()));
                if (fresh)
                    dict.push_back(s);
                k.code[r] = it->second;
            }
        });
        // Room for every block's texts at once: a rehash of millions of texts took seconds
        // between two looks (the room is at most a bucket per row).
        std::size_t texts = 0;
        for (const auto &d : local_dict)
            texts += d.size();
        std::unordered_map<std::string_view, std::int64_t> ids;
        ids.reserve(texts);
        // The guard is declared after the map it is given, so it is destroyed first, while the map
        // still exists.
        const FreeAsideOnStop ids_aside(stop, ids);
        std::vector<std::vector<std::int64_t>> remap(static_cast<std::size_t>(blocks));
        // After the merge, remap[b][local code] is the final code. If block 0 holds b, a and block
        // 1 holds c, a, the merged dictionary is b, a, c and block 1's remap is 2, 1. The loop has
        // to run serially in block order, or the codes would depend on which block got there
        // first.
        for (std::int64_t b = 0; b < blocks; ++b) {
            // The merge is serial and, with millions of distinct texts, seconds long.
            stop.rows(std::int64_t(local_dict[std::size_t(b)].size()));
            auto &m = remap[std::size_t(b)];
            for (const std::string_view s : local_dict[std::size_t(b)]) {
                auto [it, fresh] = ids.try_emplace(s, std::int64_t(k.dict.size()));
                if (fresh)
                    k.dict.push_back(s);
                m.push_back(it->second);
            }
        }
        // Each block translates the rows it coded itself, so the same block bounds as in the first
        // pass are required.
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            stop.rows(kBlock);
            const auto &m = remap[std::size_t(b)];
            const std::int64_t e = std::min(n, (b + 1) * kBlock);
            for (std::int64_t r = b * kBlock; r < e; ++r)
                if (k.code[r] >= 0)
                    k.code[r] = m[std::size_t(k.code[r])];
        });
        if (with_rank)
            build_rank(k, stop);
        return k;
    }
    if (t == DType::CATEGORY) {
        // A category column already has codes, so no row text is hashed. Its dictionary becomes
        // the key's dictionary and the row codes are widened from 32 to 64 bits.
        k.kind = KeyCol::Text;
        const Column dict = c.dictionary();
        k.keep = c;
        // A dictionary can hold far more texts than the rows use: its passes look too.
        k.dict.resize(std::size_t(dict.size()));
        parallel_rows(dict.size(), stop, [&](std::int64_t d) { k.dict[std::size_t(d)] = dict.str(d); });
        const auto codes = c.values<std::int32_t>();
        parallel_rows(n, stop, [&](std::int64_t r) { k.code[r] = codes[r]; });
        // The dictionary may hold one text twice; map those to the first code.
        std::unordered_map<std::string_view, std::int64_t> first;
        const FreeAsideOnStop first_aside(stop, first);
        // For a dictionary x, y, x the remap is 0, 1, 0. Entry 2 stays in dict, but no row refers
        // to it afterwards, so rows with equal texts have equal codes. Going up through d is what
        // makes the first index win.
        std::vector<std::int64_t> remap(k.dict.size());
        for (const auto [d0, d1] : stop.blocks(std::int64_t(k.dict.size())))
            for (std::int64_t d = d0; d < d1; ++d)
                remap[std::size_t(d)] = first.try_emplace(k.dict[std::size_t(d)], d).first->second;
        parallel_rows(n, stop, [&](std::int64_t r) {
            if (k.code[r] >= 0)
                k.code[r] = remap[std::size_t(k.code[r])];
        });
        if (with_rank)
            build_rank(k, stop);
        return k;
    }
    // Unlike in text keys, -1 is an ordinary value here. A missing row has to be recognised
    // through na and not through its code.
    k.kind = KeyCol::Int;
    switch (t) {
    case DType::INT64:
    case DType::DATETIME:
    case DType::TIMEDELTA: {
        const auto v = c.values<std::int64_t>();
        parallel_rows(n, stop, [&](std::int64_t r) { k.code[r] = v[r]; });
        break;
    }
    case DType::UINT64: {
        const auto v = c.values<std::uint64_t>();
        // Flipping the top bit maps the unsigned range onto the signed one in the same order: 0
        // becomes the least signed value, 2^63 becomes 0 and 2^64 - 1 the greatest.
        constexpr std::uint64_t kTop = std::uint64_t(1) << 63;
        // The bias is chosen only when a present value is 2^63 or more. Otherwise the codes equal
        // the plain integers and match those of a signed column directly. Missing rows are
        // skipped, so whatever their slots hold cannot force the bias. The scan ends at the first
        // such value.
        for (const auto [b0, e0] : stop.blocks(n)) {
            for (std::int64_t r = b0; r < e0 && !k.uint_biased; ++r)
                k.uint_biased = !c.is_na(r) && v[r] >= kTop;
            if (k.uint_biased)
                break;
        }
        if (k.uint_biased)
            parallel_rows(n, stop, [&](std::int64_t r) { k.code[r] = std::int64_t(v[r] ^ kTop); });
        else
            parallel_rows(n, stop, [&](std::int64_t r) { k.code[r] = std::int64_t(v[r]); });
        break;
    }
    // The remaining types are read through a scalar row by row, which gives them the same signed
    // integer codes as INT64.
    default:
        parallel_rows(n, stop, [&](std::int64_t r) { k.code[r] = c.scalar(r).as_int(); });
        break;
    }
    return k;
}

// Makes the codes of a and b comparable, changing both in place. Texts end up sharing one
// dictionary; number keys that differ in kind or bias end up as decimal bits. Both must come from
// make_key, and text against non-text throws before anything is changed.
void unify_keys(KeyCol &a, KeyCol &b, const QString &left_name, const QString &right_name, const StepStop &stop)
{
    const bool a_text = a.kind == KeyCol::Text, b_text = b.kind == KeyCol::Text;
    if (a_text != b_text)
        throw ValueError(QStringLiteral("Cannot join on '%1' and '%2': one holds texts and the other numbers or dates")
                             .arg(left_name, right_name));
    if (a_text) {
        // Recode b's dictionary into a's codes (a text's first code in a); texts only on the
        // right get new codes in the order they first come in b. With millions of texts this is
        // seconds of hashing: the smaller dictionary is hashed, the larger looks its texts up.
        const std::int64_t na = std::int64_t(a.dict.size()), nb = std::int64_t(b.dict.size());
        // The largest integer serves both as the mark for no match and as the starting value of a
        // minimum, since any real code is smaller.
        constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
        std::vector<std::int64_t> remap(static_cast<std::size_t>(nb), kNone);
        // Both branches give the same codes. With x, y, z in a and q, y in b, y takes a's code 1
        // and q gets 3, the first number past a's dictionary.
        if (nb < na) {
            // Each b text's first place in b, then the least a code of each, found in parallel.
            std::unordered_map<std::string_view, std::int64_t> first_b;
            first_b.reserve(std::size_t(nb));
            const FreeAsideOnStop first_b_aside(stop, first_b);
            // first_of[d] is the first index in b that holds the same text as entry d. It equals d
            // for a text that has not come before.
            std::vector<std::int64_t> first_of(static_cast<std::size_t>(nb));
            for (const auto [d0, d1] : stop.blocks(nb))
                for (std::int64_t d = d0; d < d1; ++d)
                    first_of[std::size_t(d)] = first_b.try_emplace(b.dict[std::size_t(d)], d).first->second;
            std::vector<std::atomic<std::int64_t>> in_a(static_cast<std::size_t>(nb));
            // The atomics start out as zero, and zero is a valid code, so each one has to be set
            // to kNone before the lookups begin.
            parallel_rows(nb, stop, [&](std::int64_t d) { in_a[std::size_t(d)].store(kNone, std::memory_order_relaxed); });
            tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, na, 16384), [&](const tbb::blocked_range<std::int64_t> &r) {
                stop.rows(r.size());
                for (std::int64_t d = r.begin(); d != r.end(); ++d) {
                    const auto it = first_b.find(a.dict[std::size_t(d)]);
                    if (it == first_b.end())
                        continue;
                    std::atomic<std::int64_t> &x = in_a[std::size_t(it->second)];
                    // An atomic minimum. A failed exchange reloads seen, and the loop ends once a
                    // code no greater than d is stored. If codes 9 and 4 race for one text, 4
                    // remains in either order, which matches a's rows, as they carry the first
                    // code of a repeated text.
                    for (std::int64_t seen = x.load(std::memory_order_relaxed); d < seen;)
                        if (x.compare_exchange_weak(seen, d, std::memory_order_relaxed))
                            break;
                }
            });
            stop.check();
            // New codes are handed out serially, because their numbering has to follow the order
            // of b's dictionary.
            std::int64_t next = na;
            for (const auto [d0, d1] : stop.blocks(nb))
                for (std::int64_t d = d0; d < d1; ++d) {
                    const std::int64_t f = first_of[std::size_t(d)];
                    // A repeated text copies the result of its first occurrence. That entry is
                    // already final, because f is less than d and d goes upward. Without this step
                    // a text missing from a would get two new codes.
                    if (f < d) {
                        remap[std::size_t(d)] = remap[std::size_t(f)];
                        continue;
                    }
                    const std::int64_t c = in_a[std::size_t(d)].load(std::memory_order_relaxed);
                    remap[std::size_t(d)] = c != kNone ? c : next++;
                }
        } else {
            std::unordered_map<std::string_view, std::int64_t> ids;
            ids.reserve(std::size_t(na + nb)); // no rehash of millions between two looks
            const FreeAsideOnStop ids_aside(stop, ids);
            // try_emplace ignores a text that is already present, so a repeated text in a keeps
            // its lowest code.
            for (const auto [d0, d1] : stop.blocks(na))
                for (std::int64_t d = d0; d < d1; ++d)
                    ids.try_emplace(a.dict[std::size_t(d)], d);
            std::int64_t next = na;
            for (const auto [d0, d1] : stop.blocks(nb))
                for (std::int64_t d = d0; d < d1; ++d) {
                    // next moves on only when b's text was absent from the map, which keeps the
                    // new codes free of gaps.
                    auto [it, fresh] = ids.try_emplace(b.dict[std::size_t(d)], next);
                    if (fresh)
                        ++next;
                    remap[std::size_t(d)] = it->second;
                }
        }
        // a's rows need no change, since its codes are the ones kept. Missing rows in b stay
        // negative.
        parallel_rows(std::int64_t(b.code.size()), stop, [&](std::int64_t r) {
            std::int64_t &c = b.code[std::size_t(r)];
            if (c >= 0)
                c = remap[std::size_t(c)];
        });
        // One dictionary for both. A join matches its keys and never orders them by text, so
        // the texts get no ranks here.
        std::int64_t all = na;
        // The combined size is one past the highest code in use. It stays at na when every text of
        // b also occurs in a.
        for (const auto [d0, d1] : stop.blocks(nb))
            for (std::int64_t d = d0; d < d1; ++d)
                all = std::max(all, remap[std::size_t(d)] + 1);
        std::vector<std::string_view> dict(static_cast<std::size_t>(all));
        parallel_rows(na, stop, [&](std::int64_t d) { dict[std::size_t(d)] = a.dict[std::size_t(d)]; });
        parallel_rows(nb, stop, [&](std::int64_t d) {
            if (remap[std::size_t(d)] >= na)
                dict[std::size_t(remap[std::size_t(d)])] = b.dict[std::size_t(d)];
        });
        // Both dictionaries now hold views of texts from either side, so the data behind both keys
        // must stay alive for as long as either dictionary is read.
        a.dict = dict;
        b.dict = std::move(dict);
        a.rank.clear();
        b.rank.clear();
        return;
    }
    // Equal kind and equal bias mean that the codes were made by the same rule, so they can be
    // compared as they are.
    if (a.kind == b.kind && a.uint_biased == b.uint_biased)
        return;
    // Integers against decimals (or huge unsigned against signed integers): codes of decimals.
    // pandas matches such keys by their exact values, so an integer that no double holds
    // (2^53 + 1) meets no decimal (2^53), nor another integer that rounds alike: it gets the
    // bits of a NaN, never a present decimal's code, numbered by its value on both sides.
    constexpr std::uint64_t kTop = std::uint64_t(1) << 63;
    // Writes the nearest double to d and returns whether it equals the integer exactly. The range
    // test comes first because a value close to the top rounds up to 2^64 or 2^63, and converting
    // that back to the integer type would be undefined. For 2^53 + 1 the double is 2^53, the round
    // trip differs, and the result is false.
    const auto as_double = [](const KeyCol &k, std::int64_t c, double &d) {
        if (k.uint_biased) {
            const std::uint64_t u = std::uint64_t(c) ^ kTop;
            d = double(u);
            return d < 18446744073709551616.0 && std::uint64_t(d) == u;
        }
        d = double(c);
        return d < 9223372036854775808.0 && std::int64_t(d) == c;
    };
    // Two maps are needed because a negative signed integer and a huge unsigned one can have the
    // same 64 bits. Both maps live outside the loop, so an inexact integer on one side gets the
    // same number as its equal on the other.
    std::unordered_map<std::uint64_t, std::int64_t> below_zero, from_zero; // exact value -> number
    for (KeyCol *k : {&a, &b}) {
        // A decimal side already holds bit patterns and is left alone. When both sides are
        // integers with different bias, both are converted.
        if (k->kind != KeyCol::Int)
            continue;
        const std::int64_t n = std::int64_t(k->code.size());
        // A first parallel scan finds out whether any present value is inexact. If none is, the
        // conversion can run in parallel too; otherwise the shared maps require a serial pass.
        std::atomic<bool> inexact{false};
        parallel_rows(n, stop, [&](std::int64_t r) {
            double d;
            if (!k->is_na(r) && !as_double(*k, k->code[std::size_t(r)], d))
                inexact.store(true, std::memory_order_relaxed);
        });
        if (!inexact.load()) {
            // Missing rows are converted along with the rest. Their codes carry no meaning, since
            // na still marks them.
            parallel_rows(n, stop, [&](std::int64_t r) {
                double d;
                as_double(*k, k->code[std::size_t(r)], d);
                k->code[std::size_t(r)] = std::bit_cast<std::int64_t>(d);
            });
        } else {
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r) {
                    if (k->is_na(r))
                        continue;
                    std::int64_t &c = k->code[std::size_t(r)];
                    double d;
                    if (as_double(*k, c, d)) {
                        c = std::bit_cast<std::int64_t>(d);
                        continue;
                    }
                    // Only a signed value can be below zero. A biased code is negative whenever
                    // its unsigned value is under 2^63, so its sign must not be used for this
                    // choice.
                    auto &ids = !k->uint_biased && c < 0 ? below_zero : from_zero;
                    const std::uint64_t value = k->uint_biased ? std::uint64_t(c) ^ kTop : std::uint64_t(c);
                    // The number offered is the count of entries in both maps before the
                    // insertion, so numbers are unique across the two maps. A value seen before
                    // keeps its earlier number.
                    const std::int64_t id = ids.try_emplace(value, std::int64_t(below_zero.size() + from_zero.size())).first->second;
                    // Adding one keeps the number from being zero, which would leave the plain
                    // quiet NaN pattern. The first inexact value therefore becomes
                    // 0x7FF8000000000001.
                    c = std::int64_t(0x7FF8000000000000ULL | std::uint64_t(id + 1));
                }
        }
        // The bias is cleared together with the change of kind, because the codes are now double
        // bits and must not be flipped back.
        k->kind = KeyCol::Float;
        k->uint_biased = false;
    }
}

} // namespace velmoracore::steps::detail

namespace velmoracore::steps::detail {

namespace {

// Copies fixed-width values by row number. T only has to match the value's width, since the bits
// are moved without being interpreted. A negative row leaves zero bits, which take_column replaces
// afterwards for the types that have a sentinel.
template <class T>
void gather(const std::uint8_t *src, std::uint8_t *dst, const std::vector<std::int64_t> &rows, const StepStop &stop)
{
    const T *s = reinterpret_cast<const T *>(src);
    T *d = reinterpret_cast<T *>(dst);
    const std::int64_t n = std::int64_t(rows.size());
    // Random reads: ask for the value a few rows ahead while copying this one.
    constexpr std::int64_t kAhead = 16;
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 16384), [&](const tbb::blocked_range<std::int64_t> &b) {
        stop.rows(b.size());
        for (std::int64_t i = b.begin(); i != b.end(); ++i) {
            if (i + kAhead < n && rows[std::size_t(i + kAhead)] >= 0)
                __builtin_prefetch(s + rows[std::size_t(i + kAhead)]);
            const std::int64_t r = rows[std::size_t(i)];
            d[i] = r >= 0 ? s[r] : T{};
        }
    });
}

} // namespace

// Builds a column whose row i is row rows[i] of c, or missing when rows[i] is negative. Row
// numbers may repeat and come in any order. Type, time zone and dictionary are carried over, so
// category codes keep their meaning.
Column take_column(const Column &c, const std::vector<std::int64_t> &rows, const StepStop &stop)
{
    const ColumnData &src = c.data();
    const std::int64_t n = std::int64_t(rows.size());
    auto out = std::make_shared<ColumnData>();
    out->dtype = src.dtype;
    out->length = n;
    out->tz = src.tz;
    out->dictionary = src.dictionary;
    bool any_missing_row = false;
    // Finds out whether validity flags are needed even though the source has none. The search
    // stops at the first negative row.
    for (const auto [b, e] : stop.blocks(n)) {
        for (std::int64_t i = b; i < e && !any_missing_row; ++i)
            any_missing_row = rows[std::size_t(i)] < 0;
        if (any_missing_row)
            break;
    }
    if (src.dtype == DType::OBJECT) {
        out->offsets.resize(static_cast<std::size_t>(n + 1));
        out->offsets[0] = 0;
        // Two passes over blocks of rows: their text sizes, then offsets and characters.
        constexpr std::int64_t kBlock = 32768;
        const std::int64_t blocks = (n + kBlock - 1) / kBlock;
        std::vector<std::int64_t> block_start(static_cast<std::size_t>(blocks + 1), 0);
        // The first pass keeps each row's source offset beside its length (packed into the
        // offset slot; a separate buffer only for texts of 16 MB or more), so that the copy
        // reads them in order and asks for the characters ahead without a random read.
        constexpr int kLenBits = 24;
        constexpr std::int64_t kLenMask = (std::int64_t(1) << kLenBits) - 1;
        // The source offset is shifted left by 24 bits, so the characters must number fewer than
        // 2^38 for a packed slot to stay below 2^62. A text of length 5 at offset 1000 is stored
        // as 16777216005; shifting right gives 1000 and the mask gives 5.
        const bool fits = std::int64_t(src.chars.size()) < (std::int64_t(1) << (62 - kLenBits));
        std::atomic<bool> packed_ok{fits};
        Buffer<std::int64_t> from_at;
        auto first_pass = [&](bool packed) {
            tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
                stop.rows(std::min(n, (b + 1) * kBlock) - b * kBlock);
                std::int64_t sum = 0;
                for (std::int64_t i = b * kBlock, e = std::min(n, (b + 1) * kBlock); i < e; ++i) {
                    if (i + 16 < n && rows[std::size_t(i + 16)] >= 0)
                        __builtin_prefetch(src.offsets.data() + rows[std::size_t(i + 16)]);
                    const std::int64_t r = rows[std::size_t(i)];
                    std::int64_t so = 0, len = 0;
                    if (r >= 0) {
                        so = src.offsets[std::size_t(r)];
                        len = src.offsets[std::size_t(r + 1)] - so;
                    }
                    if (packed) {
                        if (len > kLenMask) {
                            // One overlong text spoils the packed form for the whole column. Other
                            // blocks may still finish, but the unpacked pass overwrites every slot
                            // and every block sum.
                            packed_ok = false;
                            return;
                        }
                        out->offsets[std::size_t(i + 1)] = (so << kLenBits) | len;
                    } else {
                        from_at[std::size_t(i)] = so;
                        out->offsets[std::size_t(i + 1)] = len;
                    }
                    sum += len;
                }
                block_start[std::size_t(b + 1)] = sum;
            });
        };
        if (fits)
            first_pass(true);
        const bool packed = packed_ok.load();
        if (!packed) {
            from_at.resize(static_cast<std::size_t>(n));
            first_pass(false);
        }
        // Running totals turn block sizes into block starts: sizes 10, 4 and 7 stored after the
        // leading zero become 0, 10, 14, 21. The last entry is the total number of characters.
        for (std::size_t b = 1; b < block_start.size(); ++b)
            block_start[b] += block_start[b - 1];
        out->chars.resize(static_cast<std::size_t>(block_start.back()));
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            stop.rows(std::min(n, (b + 1) * kBlock) - b * kBlock);
            std::int64_t at = block_start[std::size_t(b)];
            const std::int64_t block_end = block_start[std::size_t(b + 1)];
            const std::int64_t src_size = std::int64_t(src.chars.size());
            char *dst = reinterpret_cast<char *>(out->chars.data());
            const char *from = reinterpret_cast<const char *>(src.chars.data());
            for (std::int64_t i = b * kBlock, e = std::min(n, (b + 1) * kBlock); i < e; ++i) {
                // The look ahead stops at this block's end. Slots further on belong to another
                // task, which may already have replaced their packed contents with final offsets.
                if (i + 12 < e)
                    __builtin_prefetch(from + (packed ? out->offsets[std::size_t(i + 13)] >> kLenBits : from_at[std::size_t(i + 12)]));
                const std::int64_t slot = out->offsets[std::size_t(i + 1)];
                const std::int64_t len = packed ? slot & kLenMask : slot;
                if (len) {
                    const std::int64_t so = packed ? slot >> kLenBits : from_at[std::size_t(i)];
                    // Short texts: one fixed-size copy (a call per text costs more). The
                    // bytes past the text stay inside this block and are overwritten next.
                    if (len <= 16 && at + 16 <= block_end && so + 16 <= src_size)
                        std::memcpy(dst + at, from + so, 16);
                    else if (len <= 32 && at + 32 <= block_end && so + 32 <= src_size)
                        std::memcpy(dst + at, from + so, 32);
                    else
                        std::memcpy(dst + at, from + so, std::size_t(len));
                }
                at += len;
                // The slot is replaced only after its length and source offset have been read. The
                // final offset is the end of row i and the start of row i + 1, so neighbouring
                // blocks agree on their shared edge.
                out->offsets[std::size_t(i + 1)] = at;
            }
        });
    } else {
        const int w = dtype_value_size(src.dtype);
        out->values.resize(static_cast<std::size_t>(n) * std::size_t(w));
        switch (w) {
        case 1: gather<std::uint8_t>(src.values.data(), out->values.data(), rows, stop); break;
        case 2: gather<std::uint16_t>(src.values.data(), out->values.data(), rows, stop); break;
        case 4: gather<std::uint32_t>(src.values.data(), out->values.data(), rows, stop); break;
        default: gather<std::uint64_t>(src.values.data(), out->values.data(), rows, stop); break;
        }
    }
    // Flags are left out when neither the source nor the row list can make a row missing. If only
    // the row list can, every present row is marked valid.
    if (!src.validity.empty() || any_missing_row) {
        out->validity.resize(static_cast<std::size_t>(n));
        const bool has = !src.validity.empty();
        parallel_rows(n, stop, [&](std::int64_t i) {
            const std::int64_t r = rows[std::size_t(i)];
            out->validity[std::size_t(i)] = r < 0 ? 0 : (has ? src.validity[std::size_t(r)] : 1);
        });
        // Missing rows of value types read as missing through their sentinel too.
        if (any_missing_row && (src.dtype == DType::DATETIME || src.dtype == DType::TIMEDELTA)) {
            std::int64_t *v = reinterpret_cast<std::int64_t *>(out->values.data());
            for (const auto [b, e] : stop.blocks(n))
                for (std::int64_t i = b; i < e; ++i)
                    if (rows[std::size_t(i)] < 0)
                        v[i] = NAT;
        }
        if (any_missing_row && src.dtype == DType::CATEGORY) {
            std::int32_t *v = reinterpret_cast<std::int32_t *>(out->values.data());
            for (const auto [b, e] : stop.blocks(n))
                for (std::int64_t i = b; i < e; ++i)
                    if (rows[std::size_t(i)] < 0)
                        v[i] = -1;
        }
    }
    return Column(std::shared_ptr<const ColumnData>(std::move(out)));
}

// The reverse of take_column: dest has one entry for each source row, giving its output row, or a
// negative number to drop it. The other entries must be distinct and below n_out, because source
// rows are written to their destinations in parallel without locks.
Column scatter_column(const Column &c, const std::vector<std::int64_t> &dest, std::int64_t n_out, const StepStop &stop)
{
    const ColumnData &src = c.data();
    const std::int64_t n = std::int64_t(dest.size());
    auto out = std::make_shared<ColumnData>();
    out->dtype = src.dtype;
    out->length = n_out;
    out->tz = src.tz;
    out->dictionary = src.dictionary;
    const tbb::blocked_range<std::int64_t> all(0, n, 16384);
    if (src.dtype == DType::OBJECT) {
        out->offsets.resize(static_cast<std::size_t>(n_out + 1));
        // This array holds two things in turn. First off[d + 1] is the length of output text d,
        // then the sums turn it into the end offset. Lengths 3, 0, 2 become offsets 0, 3, 3, 5.
        std::int64_t *off = out->offsets.data();
        off[0] = 0;
        const std::int64_t *so = src.offsets.data();
        tbb::parallel_for(all, [&](const tbb::blocked_range<std::int64_t> &b) {
            stop.rows(b.size());
            for (std::int64_t i = b.begin(); i != b.end(); ++i)
                if (dest[std::size_t(i)] >= 0)
                    off[dest[std::size_t(i)] + 1] = so[i + 1] - so[i];
        });
        // Lengths to offsets: block sums, then each block adds its start.
        constexpr std::int64_t kBlock = 65536;
        const std::int64_t blocks = (n_out + kBlock - 1) / kBlock;
        std::vector<std::int64_t> start(static_cast<std::size_t>(blocks + 1), 0);
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t k) {
            stop.rows(std::min(n_out, (k + 1) * kBlock) - k * kBlock);
            std::int64_t sum = 0;
            for (std::int64_t i = k * kBlock, e = std::min(n_out, (k + 1) * kBlock); i < e; ++i)
                sum += off[i + 1];
            start[std::size_t(k + 1)] = sum;
        });
        for (std::size_t k = 1; k < start.size(); ++k)
            start[k] += start[k - 1];
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t k) {
            stop.rows(std::min(n_out, (k + 1) * kBlock) - k * kBlock);
            std::int64_t at = start[std::size_t(k)];
            for (std::int64_t i = k * kBlock, e = std::min(n_out, (k + 1) * kBlock); i < e; ++i) {
                at += off[i + 1];
                off[i + 1] = at;
            }
        });
        // The total is known only after the offsets are final, so the characters get their room
        // here, before any copying starts.
        out->chars.resize(static_cast<std::size_t>(off[n_out]));
        char *dst = out->chars.data();
        const char *from = src.chars.data();
        // Exact copies only: the neighbouring texts may belong to other threads. Short texts
        // as two overlapping fixed-size copies inside the text (a call per text costs more).
        tbb::parallel_for(all, [&](const tbb::blocked_range<std::int64_t> &b) {
            stop.rows(b.size());
            for (std::int64_t i = b.begin(); i != b.end(); ++i) {
                const std::int64_t d = dest[std::size_t(i)];
                const std::size_t len = std::size_t(so[i + 1] - so[i]);
                if (d < 0 || len == 0)
                    continue;
                char *to = dst + off[d];
                const char *s = from + so[i];
                copy_exact(to, s, std::size_t(len));
            }
        });
    } else {
        const int w = dtype_value_size(src.dtype);
        out->values.resize(static_cast<std::size_t>(n_out) * std::size_t(w));
        // The argument is there only to choose T. The width decides the type, as in gather,
        // because values are moved as plain bits.
        auto put = [&]<class T>(T) {
            const T *s = reinterpret_cast<const T *>(src.values.data());
            T *d = reinterpret_cast<T *>(out->values.data());
            tbb::parallel_for(all, [&](const tbb::blocked_range<std::int64_t> &b) {
                stop.rows(b.size());
                for (std::int64_t i = b.begin(); i != b.end(); ++i)
                    if (dest[std::size_t(i)] >= 0)
                        d[dest[std::size_t(i)]] = s[i];
            });
        };
        switch (w) {
        case 1: put(std::uint8_t{}); break;
        case 2: put(std::uint16_t{}); break;
        case 4: put(std::uint32_t{}); break;
        default: put(std::uint64_t{}); break;
        }
    }
    if (!src.validity.empty()) {
        out->validity.resize(static_cast<std::size_t>(n_out));
        tbb::parallel_for(all, [&](const tbb::blocked_range<std::int64_t> &b) {
            stop.rows(b.size());
            for (std::int64_t i = b.begin(); i != b.end(); ++i)
                if (dest[std::size_t(i)] >= 0)
                    out->validity[std::size_t(dest[std::size_t(i)])] = src.validity[std::size_t(i)];
        });
    }
    return Column(std::shared_ptr<const ColumnData>(std::move(out)));
}

namespace {

// One column of a flat gather: its output, and for texts the per-block sizes of the copy.
struct TakeOut {
    // Points into the source frame, which has to stay alive until the gather is done.
    const ColumnData *src = nullptr;
    std::shared_ptr<ColumnData> out;
    bool text = false;
    bool validity = false;
    // Texts: each row's source offset and length packed into its offset slot (source
    // offset << kLenBits | length), or, when a text is too long for that, the source offsets
    // in a buffer of their own and the lengths in the slots.
    bool packed = true;
    // Several tasks may report an overlong text at once, so the report is atomic. packed itself
    // stays unchanged while tasks read it and is switched off between rounds. The atomic also
    // makes the struct impossible to copy or move, so a vector of them has to be created at its
    // full size.
    std::atomic<bool> packed_ok{true};
    Buffer<std::int64_t> from_at;
    std::vector<std::int64_t> block_start; // bytes before each block, then the total
};

constexpr int kTakeLenBits = 24;
constexpr std::int64_t kTakeLenMask = (std::int64_t(1) << kTakeLenBits) - 1;
constexpr std::int64_t kTakeBlock = 16384;

// Sizes of the texts of rows [b, e) (and their source places); false when a packed slot
// cannot hold one of them.
bool text_sizes(TakeOut &t, const std::vector<std::int64_t> &rows, std::int64_t blk, std::int64_t b, std::int64_t e)
{
    const ColumnData &src = *t.src;
    // slot[i] is offsets[i + 1], which leaves the leading zero in place.
    std::int64_t *slot = t.out->offsets.data() + 1;
    const std::int64_t n = std::int64_t(rows.size());
    std::int64_t sum = 0;
    for (std::int64_t i = b; i < e; ++i) {
        if (i + 16 < n && rows[std::size_t(i + 16)] >= 0)
            __builtin_prefetch(src.offsets.data() + rows[std::size_t(i + 16)]);
        const std::int64_t r = rows[std::size_t(i)];
        std::int64_t so = 0, len = 0;
        if (r >= 0) {
            so = src.offsets[std::size_t(r)];
            len = src.offsets[std::size_t(r + 1)] - so;
        }
        if (t.packed) {
            // Returning early leaves this block's sum unset. The caller must run the sizes again
            // unpacked before it uses block_start.
            if (len > kTakeLenMask)
                return false;
            slot[i] = (so << kTakeLenBits) | len;
        } else {
            t.from_at[std::size_t(i)] = so;
            slot[i] = len;
        }
        sum += len;
    }
    t.block_start[std::size_t(blk + 1)] = sum;
    return true;
}

// Copies the texts of rows [b, e) and turns their slots into offsets.
void text_copy(TakeOut &t, std::int64_t blk, std::int64_t b, std::int64_t e)
{
    const ColumnData &src = *t.src;
    std::int64_t *slot = t.out->offsets.data() + 1;
    // Expects block_start to hold running totals by now, not the separate sizes that text_sizes
    // left there.
    std::int64_t at = t.block_start[std::size_t(blk)];
    const std::int64_t block_end = t.block_start[std::size_t(blk + 1)];
    const std::int64_t src_size = std::int64_t(src.chars.size());
    char *dst = t.out->chars.data();
    const char *from = src.chars.data();
    const bool packed = t.packed;
    for (std::int64_t i = b; i < e; ++i) {
        if (i + 12 < e)
            __builtin_prefetch(from + (packed ? slot[i + 12] >> kTakeLenBits : t.from_at[std::size_t(i + 12)]));
        const std::int64_t v = slot[i];
        const std::int64_t len = packed ? v & kTakeLenMask : v;
        if (len) {
            const std::int64_t so = packed ? v >> kTakeLenBits : t.from_at[std::size_t(i)];
            // Short texts: one fixed-size copy (a call per text costs more). The bytes past
            // the text stay inside this block and are overwritten next.
            if (len <= 16 && at + 16 <= block_end && so + 16 <= src_size)
                std::memcpy(dst + at, from + so, 16);
            else if (len <= 32 && at + 32 <= block_end && so + 32 <= src_size)
                std::memcpy(dst + at, from + so, 32);
            else
                std::memcpy(dst + at, from + so, std::size_t(len));
        }
        at += len;
        // Slots are rewritten in row order, so the ones that the prefetch reads ahead in this
        // block still have their first-round contents.
        slot[i] = at;
    }
}

// Gathers one block of fixed-width values and writes the type's missing marker straight away, so
// no later pass is needed: NAT for dates and time spans, -1 for category codes, zero for the rest.
// T must be signed for the types with a marker.
template <class T>
void gather_block(const ColumnData &src, ColumnData &out, const std::vector<std::int64_t> &rows, std::int64_t b, std::int64_t e)
{
    const T *s = reinterpret_cast<const T *>(src.values.data());
    T *d = reinterpret_cast<T *>(out.values.data());
    const std::int64_t n = std::int64_t(rows.size());
    T none{};
    if (src.dtype == DType::DATETIME || src.dtype == DType::TIMEDELTA)
        none = T(NAT);
    else if (src.dtype == DType::CATEGORY)
        none = T(-1);
    constexpr std::int64_t kAhead = 16;
    for (std::int64_t i = b; i < e; ++i) {
        if (i + kAhead < n && rows[std::size_t(i + kAhead)] >= 0)
            __builtin_prefetch(s + rows[std::size_t(i + kAhead)]);
        const std::int64_t r = rows[std::size_t(i)];
        d[i] = r >= 0 ? s[r] : none;
    }
}

// Call it only when out.validity has been sized. A source without flags counts as fully present,
// so only negative rows become missing.
void validity_block(const ColumnData &src, ColumnData &out, const std::vector<std::int64_t> &rows, std::int64_t b, std::int64_t e)
{
    const bool has = !src.validity.empty();
    for (std::int64_t i = b; i < e; ++i) {
        const std::int64_t r = rows[std::size_t(i)];
        out.validity[std::size_t(i)] = r < 0 ? 0 : (has ? src.validity[std::size_t(r)] : 1);
    }
}

} // namespace

namespace {

// What the caller already knows of its rows (each check is a parallel round, and on a busy
// machine a round can wait for a descheduled thread).
enum class Known { Nothing, Increasing }; // Increasing: present rows in increasing order

// Gathers all columns of df for the given rows. With Known::Increasing the rows must be
// non-negative and strictly increasing; the scan for missing rows is then skipped and the check of
// the row labels looks at the last row alone.
DataFrame take_rows_known(const DataFrame &df, const std::vector<std::int64_t> &rows, Known known, const StepStop &stop = {})
{
    // Every column's rows in blocks, all as one set of tasks (columns x row blocks), so that a
    // small selection of a wide frame keeps every core busy; texts in two rounds: their sizes,
    // then, once each block knows where its characters start, the copy.
    const std::int64_t n = std::int64_t(rows.size());
    const int ncols = df.num_cols();
    // At least one block, even for an empty row list, because each_block divides by this number.
    const std::int64_t blocks = std::max<std::int64_t>(1, (n + kTakeBlock - 1) / kTakeBlock);
    std::atomic<bool> any_missing_row{false};
    if (known == Known::Nothing)
        // Over blocks of rows (parallel_rows would take so few items on one thread).
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t k) {
            stop.rows(std::min(n, (k + 1) * kTakeBlock) - k * kTakeBlock);
            for (std::int64_t i = k * kTakeBlock, e = std::min(n, (k + 1) * kTakeBlock); i < e; ++i)
                if (rows[std::size_t(i)] < 0) {
                    any_missing_row = true;
                    // Leaves this block only. The other blocks may go on, and they can do no more
                    // than set the same flag.
                    return;
                }
        });
    std::vector<TakeOut> outs(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) { // allocations only: no pages are touched here
        TakeOut &t = outs[std::size_t(c)];
        t.src = &df.column(c).data();
        const ColumnData &src = *t.src;
        t.out = std::make_shared<ColumnData>();
        ColumnData &o = *t.out;
        o.dtype = src.dtype;
        o.tz = src.tz;
        o.dictionary = src.dictionary;
        o.length = n;
        t.text = src.dtype == DType::OBJECT;
        t.validity = !src.validity.empty() || any_missing_row;
        if (t.validity)
            o.validity.resize(static_cast<std::size_t>(n));
        if (t.text) {
            o.offsets.resize(static_cast<std::size_t>(n + 1));
            o.offsets[0] = 0;
            t.block_start.assign(static_cast<std::size_t>(blocks + 1), 0);
            // The same limit as in take_column. A column with too many characters skips the packed
            // attempt and gets its sizes from the unpacked round below.
            t.packed = std::int64_t(src.chars.size()) < (std::int64_t(1) << (62 - kTakeLenBits));
        } else {
            o.values.resize(static_cast<std::size_t>(n) * std::size_t(dtype_value_size(src.dtype)));
        }
    }
    // Flattens columns and blocks into one range. With 4 blocks per column, j = 6 is block 2 of
    // column 1. Each pair of column and block comes up once, so f may write to its own rows
    // without locks.
    auto each_block = [&](auto &&f) {
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, std::int64_t(ncols) * blocks, 1),
                          [&](const tbb::blocked_range<std::int64_t> &r) {
                              for (std::int64_t j = r.begin(); j != r.end(); ++j) {
                                  const int c = int(j / blocks);
                                  const std::int64_t k = j % blocks;
                                  stop.rows(std::min(n, (k + 1) * kTakeBlock) - k * kTakeBlock);
                                  f(outs[std::size_t(c)], k, k * kTakeBlock, std::min(n, (k + 1) * kTakeBlock));
                              }
                          });
    };
    each_block([&](TakeOut &t, std::int64_t k, std::int64_t b, std::int64_t e) {
        const ColumnData &src = *t.src;
        ColumnData &o = *t.out;
        if (t.validity)
            validity_block(src, o, rows, b, e);
        if (t.text) {
            // A failure is only noted here. The column's sizes are redone after all tasks of the
            // round have finished.
            if (t.packed && !text_sizes(t, rows, k, b, e))
                t.packed_ok = false;
            return;
        }
        switch (dtype_value_size(src.dtype)) {
        case 1: gather_block<std::uint8_t>(src, o, rows, b, e); break;
        case 2: gather_block<std::uint16_t>(src, o, rows, b, e); break;
        case 4:
            if (src.dtype == DType::CATEGORY)
                gather_block<std::int32_t>(src, o, rows, b, e);
            else
                gather_block<std::uint32_t>(src, o, rows, b, e);
            break;
        default:
            if (src.dtype == DType::DATETIME || src.dtype == DType::TIMEDELTA)
                gather_block<std::int64_t>(src, o, rows, b, e);
            else
                gather_block<std::uint64_t>(src, o, rows, b, e);
            break;
        }
    });
    // A text too long for a packed slot: that column's sizes again, with the source places
    // kept apart.
    for (TakeOut &t : outs)
        if (t.text && !(t.packed && t.packed_ok)) {
            // Set before the tasks start, since text_sizes and later text_copy read it to learn
            // the layout of the slots. from_at also needs its full size first.
            t.packed = false;
            t.from_at.resize(static_cast<std::size_t>(n));
            tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t k) {
                stop.rows(std::min(n, (k + 1) * kTakeBlock) - k * kTakeBlock);
                text_sizes(t, rows, k, k * kTakeBlock, std::min(n, (k + 1) * kTakeBlock));
            });
        }
    bool any_text = false;
    for (TakeOut &t : outs) {
        if (!t.text)
            continue;
        any_text = true;
        // This has to wait for the repeated size rounds above, because they rewrite the block
        // sums.
        for (std::size_t k = 1; k < t.block_start.size(); ++k)
            t.block_start[k] += t.block_start[k - 1];
        t.out->chars.resize(static_cast<std::size_t>(t.block_start.back()));
    }
    // A frame without texts skips the second round altogether.
    if (any_text)
        each_block([&](TakeOut &t, std::int64_t k, std::int64_t b, std::int64_t e) {
            if (t.text)
                text_copy(t, k, b, e);
        });
    std::vector<Column> cols;
    cols.reserve(static_cast<std::size_t>(ncols));
    for (TakeOut &t : outs)
        cols.emplace_back(std::shared_ptr<const ColumnData>(std::move(t.out)));
    // The column names are passed on in the same order as the columns gathered above.
    DataFrame out = DataFrame::from_columns(df.columns(), std::move(cols));
    if (df.index())
        out.set_index(take_column(*df.index(), rows, stop));
    else if (!rows.empty()) {
        // Row labels follow the rows, as pandas keeps them.
        std::atomic<bool> identity{true};
        if (known == Known::Increasing)
            identity = rows.back() == n - 1; // increasing rows end at n - 1 only as 0, 1, ..., n - 1
        else
            tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t k) {
                stop.rows(std::min(n, (k + 1) * kTakeBlock) - k * kTakeBlock);
                // identity is tested in the loop condition, so once one block finds a row out of
                // place the others stop early.
                for (std::int64_t i = k * kTakeBlock, e = std::min(n, (k + 1) * kTakeBlock); i < e && identity; ++i)
                    if (rows[std::size_t(i)] != i)
                        identity = false;
            });
        if (!identity) {
            // Without an index of its own, a frame labels its rows by position, so the source row
            // numbers become the new labels. Keeping rows 2 and 5 gives the labels 2 and 5.
            Buffer<std::int64_t> labels(rows.size());
            parallel_rows(std::int64_t(rows.size()), stop, [&](std::int64_t i) { labels[std::size_t(i)] = rows[std::size_t(i)]; });
            out.set_index(Column::from_values<std::int64_t>(DType::INT64, std::move(labels)));
        }
    }
    return out;
}

} // namespace

// Rows may repeat, come in any order or be negative for a missing row, so nothing is assumed about
// them.
DataFrame take_rows(const DataFrame &df, const std::vector<std::int64_t> &rows, const StepStop &stop)
{
    return take_rows_known(df, rows, Known::Nothing, stop);
}

// keep needs one flag for each row of df, and any nonzero byte keeps the row.
DataFrame filter_rows(const DataFrame &df, std::span<const std::uint8_t> keep, const StepStop &stop)
{
    // The kept rows in order: counts per block, then each block writes its own places. Eight
    // flags are read at once, so the many rows a selective filter drops cost little.
    const std::int64_t n = std::int64_t(keep.size());
    constexpr std::int64_t kBlock = 65536;
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    const std::uint8_t *flags = keep.data();
    auto word_at = [&](std::int64_t i) {
        std::uint64_t w;
        // Copying the bytes avoids reading a 64-bit word from an address that may not be aligned
        // for one.
        std::memcpy(&w, flags + i, 8);
        return w;
    };
    std::vector<std::int64_t> start(static_cast<std::size_t>(blocks + 1), 0);
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
        stop.rows(kBlock);
        std::int64_t c = 0;
        std::int64_t i = b * kBlock;
        const std::int64_t e = std::min(n, (b + 1) * kBlock);
        for (; i + 8 <= e; i += 8)
            if (const std::uint64_t w = word_at(i)) {
                // A lane's high bit is set when any of its bits is.
                const std::uint64_t lo = 0x7f7f7f7f7f7f7f7fULL;
                // Adding 0x7f to a lane's low seven bits sets its high bit for 1 to 127, and
                // or-ing w covers 0x80. The largest sum, 0xfe, does not carry into the next lane.
                // Bytes 0, 1, 0x80 and 0xff thus count as three. The count must agree with the
                // nonzero test of the second pass, or a block would write outside its share of
                // rows.
                c += std::popcount((((w & lo) + lo) | w) & ~lo);
            }
        for (; i < e; ++i)
            c += flags[i] != 0;
        start[std::size_t(b + 1)] = c;
    });
    for (std::size_t b = 1; b < start.size(); ++b)
        start[b] += start[b - 1];
    // When every row is kept, the frame is returned with its index as it is, and no row list is
    // built.
    if (start.back() == n)
        return df;
    std::vector<std::int64_t> rows(static_cast<std::size_t>(start.back()));
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
        stop.rows(kBlock);
        std::int64_t at = start[std::size_t(b)];
        std::int64_t i = b * kBlock;
        const std::int64_t e = std::min(n, (b + 1) * kBlock);
        for (; i + 8 <= e; i += 8) {
            if (!word_at(i))
                continue;
            for (std::int64_t j = i; j < i + 8; ++j)
                if (flags[j])
                    rows[std::size_t(at++)] = j;
        }
        // Handles the rows left over after the last group of eight. As the block size is a
        // multiple of eight, only the last block can have any.
        for (; i < e; ++i)
            if (flags[i])
                rows[std::size_t(at++)] = i;
    });
    // The blocks are filled in order from running totals, so the rows are strictly increasing and
    // non-negative, as Known::Increasing demands.
    return take_rows_known(df, rows, Known::Increasing, stop);
}

// Counts the missing rows by adding up the counts of separate ranges. A column that cannot miss
// values is answered without a scan, and a short one is counted in one call without starting
// tasks.
std::int64_t null_count(const Column &c, const StepStop &stop)
{
    if (!c.may_miss())
        return 0;
    const std::int64_t n = c.size();
    if (n < StepStop::kPollRows) {
        stop.rows(n);
        return c.null_count(0, n);
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, n, StepStop::kPollRows), std::int64_t(0),
        [&](const tbb::blocked_range<std::int64_t> &r, std::int64_t acc) {
            stop.rows(r.size());
            return acc + c.null_count(r.begin(), r.end());
        },
        std::plus<std::int64_t>());
}

// Turns a category column into plain texts, with missing rows kept missing. Columns of other types
// are returned unchanged.
Column decoded(const Column &c, const StepStop &stop)
{
    if (c.dtype() != DType::CATEGORY)
        return c;
    // As Column::decoded makes it.
    ColumnBuilder b(DType::OBJECT);
    b.reserve(c.size());
    for (const auto [b0, e0] : stop.blocks(c.size()))
        for (std::int64_t i = b0; i < e0; ++i) {
            if (c.is_na(i))
                b.append_null();
            else
                b.append_text(c.str(i));
        }
    return b.finish();
}

// Converts a column to FLOAT64. Integer types go through a loop that reports to stop, and the
// others through cast. Integers beyond 2^53 in size can lose their last digits, because a double
// has 53 bits of precision.
Column ints_to_decimals(const Column &c, const StepStop &stop)
{
    if (!dtype_is_integer(c.dtype()))
        return c.cast(DType::FLOAT64);
    const std::int64_t n = c.size();
    Buffer<double> v(static_cast<std::size_t>(n));
    Buffer<std::uint8_t> valid;
    // Missing rows are carried over as flags, not as special values among the doubles. The flags
    // stay empty when the source has none.
    if (c.has_validity())
        valid.resize(static_cast<std::size_t>(n));
    const std::uint8_t *src = c.validity_data();
    parallel_rows(n, stop, [&](std::int64_t r) {
        v[std::size_t(r)] = c.as_double(r);
        if (src)
            valid[std::size_t(r)] = src[r] ? 1 : 0;
    });
    return Column::from_values<double>(DType::FLOAT64, std::move(v), std::move(valid));
}

} // namespace velmoracore::steps::detail
