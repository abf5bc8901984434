#pragma once

// Grouping of rows by key columns, and the aggregations the group-by, time-sample and pivot
// steps share (pandas' names: count, sum, mean, median, min, max, std, var, prod, first, last,
// nunique).

#include "core/data/data_frame.h"
#include "core/data/steps/key_util.h"

#include <QString>

#include <memory>
#include <vector>

namespace velmoracore::steps::detail {

struct Groups {
    Buffer<std::int64_t> gid;  // per row; -1: left out (a missing key)
    std::int64_t count = 0;
    std::vector<std::int64_t> rep;  // a row of each group (its first)
    // Set, with gid left empty, when make_groups was told that only sums are asked and the key
    // is one integer column of a small range: row r's group is key_gid[key[r] - key_lo], or
    // key[r] - key_lo itself when key_gid is empty (every value of the range occurs).
    const std::int64_t *key = nullptr;
    std::int64_t key_lo = 0, key_rows = 0;
    std::vector<std::int32_t> key_gid;
    // Set when the key's range was taken from the first rows (see make_groups' range_from_head):
    // the groups hold only if every row's key lies in it, which fill_sums checks.
    bool key_range_from_head = false;
};

// Groups numbered in the sorted order of their keys (pandas' groupby sort=True, dropna=True).
// sums_only: every aggregation asked is one agg_uses_sums answers, so the rows' group numbers
// may be left to the sums (see Groups::key). range_from_head, with sums_only: a small integer key
// whose first rows hold every value between their least and greatest may take that as its range
// without reading the other rows; fill_sums then checks it.
Groups make_groups(const std::vector<const Column *> &keys, bool sums_only = false, bool range_from_head = false,
                   const StepStop &stop = {});
// Groups from precomputed integer bins (already in order: bin b is group b; -1 left out).
Groups groups_from_bins(std::vector<std::int64_t> bins, std::int64_t count);

bool is_known_agg(const QString &code);

// Sums and counts a column's aggregations share (sum, mean and count of one column read the
// rows once).
struct AggCache;
struct AggCacheDeleter {
    void operator()(AggCache *c) const;
};
using AggCachePtr = std::unique_ptr<AggCache, AggCacheDeleter>;
AggCachePtr make_agg_cache();
// Fills the cache for several numeric columns in one pass over the rows; deviations[i]: the
// std or var of cols[i] is asked too. False, with nothing cached, when the groups' key range came
// from the first rows and a later row's key lies outside it: the groups must be made again
// without range_from_head.
bool fill_sums(const std::vector<const Column *> &cols, const std::vector<bool> &deviations, const Groups &g,
               AggCache *cache, const StepStop &stop = {});
// True when aggregate() answers the code for a column of type t from the cache's sums.
bool agg_uses_sums(DType t, const QString &code);
// The aggregated column, one value per group; throws ValueError for an aggregation that
// does not suit the column (mean of texts).
Column aggregate(const Column &values, const Groups &g, const QString &code, const QString &column_name,
                 AggCache *cache = nullptr, const StepStop &stop = {});

} // namespace velmoracore::steps::detail
