#pragma once

// Key columns for sorting, grouping and joining: every value becomes a 64-bit code with a
// missing flag, and codes compare in pandas' order (numbers by value, texts by code point).

#include "core/data/data_frame.h"
#include "core/data/step_stop.h"

#include <QString>

#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <span>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmoracore::steps::detail {

struct KeyCol {
    enum Kind : std::uint8_t { Int, Float, Text } kind = Int;
    std::vector<std::int64_t> code;   // Int: value; Float: bits of the double; Text: dictionary code
    std::vector<std::uint8_t> na;     // empty = nothing missing
    std::vector<std::string_view> dict; // Text: code -> text
    std::vector<std::int32_t> rank;     // Text: code -> order of the text among all texts
    Column keep;
    // Int codes of an unsigned column with values from 2^63 on: value - 2^63, so that signed
    // order is the values' order (such codes never equal a signed integer's code).
    bool uint_biased = false;

    bool is_na(std::int64_t r) const { return !na.empty() && na[std::size_t(r)]; }
    // <0, 0, >0 for two present values of this key.
    int compare(std::int64_t a, std::int64_t b) const
    {
        switch (kind) {
        case Int: return code[a] < code[b] ? -1 : (code[a] > code[b] ? 1 : 0);
        case Float: {
            const double x = std::bit_cast<double>(code[a]), y = std::bit_cast<double>(code[b]);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case Text: {
            const std::int32_t x = rank[code[a]], y = rank[code[b]];
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        }
        return 0;
    }
};

// [b, e) sorted by less, a large range in parallel.
template <class It, class Less>
void sort_range(It b, It e, Less less)
{
    if (e - b > 50000)
        tbb::parallel_sort(b, e, less);
    else
        std::sort(b, e, less);
}

// The same, ended by the stop: the parallel sort reports no rows of its own, so a thread beside
// it asks the stop and cancels the sort's task group, whose tasks then do not start (a look in
// every comparison cost the free-text sort a twentieth). A serial sort is short.
template <class It, class Less>
void sort_range(It b, It e, Less less, const StepStop &stop)
{
    if (e - b <= 50000 || !stop.active()) {
        sort_range(b, e, less);
    } else {
        tbb::task_group group;
        const StepStop::Watch watch(stop, [&group] { group.cancel(); });
        group.run_and_wait([&] { tbb::parallel_sort(b, e, less); });
    }
    stop.check();
}

// with_rank: texts also get their sort order (needed to sort, not to match).
KeyCol make_key(const Column &c, bool with_rank, const StepStop &stop = {});

// Two key columns made to share one coding so that equal values have equal codes (a join's
// left and right keys); texts share one dictionary, without ranks. Throws ValueError when the
// kinds cannot match (text with numbers).
void unify_keys(KeyCol &a, KeyCol &b, const QString &left_name, const QString &right_name, const StepStop &stop = {});

// Column names that need an error message.
[[noreturn]] void missing_column(const QString &name);
const Column &need_column(const DataFrame &df, const QString &name);

} // namespace velmoracore::steps::detail

namespace velmoracore::steps::detail {

// Copies a text exactly (the neighbouring texts may belong to other tasks); short texts as
// two overlapping fixed-size copies inside the text (a call per text costs more).
inline void copy_exact(char *to, const char *s, std::size_t len)
{
    if (len >= 8 && len <= 16) {
        std::memcpy(to, s, 8);
        std::memcpy(to + len - 8, s + len - 8, 8);
    } else if (len > 16 && len <= 32) {
        std::memcpy(to, s, 16);
        std::memcpy(to + len - 16, s + len - 16, 16);
    } else if (len >= 4 && len < 8) {
        std::memcpy(to, s, 4);
        std::memcpy(to + len - 4, s + len - 4, 4);
    } else if (len < 4) {
        for (std::size_t k = 0; k < len; ++k)
            to[k] = s[k];
    } else {
        std::memcpy(to, s, len);
    }
}

// Row selection, parallel over columns and rows (rows[i] == -1 gives a missing value).
Column take_column(const Column &c, const std::vector<std::int64_t> &rows, const StepStop &stop = {});
DataFrame take_rows(const DataFrame &df, const std::vector<std::int64_t> &rows, const StepStop &stop = {});
// The same selection given from the source side: row i goes to place dest[i] of n_out, or
// nowhere when dest[i] < 0; every place is filled exactly once. Reading the source in order is
// far kinder to the caches when the places form a few runs (the rows of each key in a join).
Column scatter_column(const Column &c, const std::vector<std::int64_t> &dest, std::int64_t n_out, const StepStop &stop = {});
// The rows where keep[i] != 0.
DataFrame filter_rows(const DataFrame &df, std::span<const std::uint8_t> keep, const StepStop &stop = {});
// c.null_count() and c.decoded(), with a look at the stop every block of rows.
std::int64_t null_count(const Column &c, const StepStop &stop);
Column decoded(const Column &c, const StepStop &stop);
// An integer column as decimals, its gaps kept (as cast(FLOAT64) makes it), a look at the stop
// every block: the cast goes through a value a row.
Column ints_to_decimals(const Column &c, const StepStop &stop);

} // namespace velmoracore::steps::detail
