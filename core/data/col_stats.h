#pragma once

#include "core/data/data_frame.h"
#include "core/data/step_stop.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>

namespace velmoracore {

// Statistics of one column for the mini histogram and the status bar.
struct ColStats {
    QString col_name;
    QString dtype;
    // Numbers and booleans: "count", "min", "25%", "50%", "75%", "max", "mean", "std" and
    // "sum"; other columns: "count", "unique", "top", "freq". Missing values are not counted.
    QVariantMap stats;
    // Histogram: bucket counts and bucket edges (one more edge than counts); numbers get up
    // to 10 equal-width buckets over [min, max], booleans two (False, True); empty otherwise.
    QList<double> hist_values;
    QList<double> bin_edges;
    bool is_boolean_field = false;
    bool is_numeric_field = false;
};

// Throws KeyError for an unknown column.
ColStats compute_col_stats(const DataFrame &df, const QString &col_name, int bins = 10);

// pandas' describe(): for the numeric columns (bool excluded) the rows count, mean, std,
// min, 25%, 50%, 75%, max (float64, row labels as the index); without numeric columns,
// count, unique, top and freq of every column. Its passes look at the stop.
DataFrame describe(const DataFrame &df, const StepStop &stop = {});

// A date-time to the nanosecond (ns since the epoch, UTC), as unique_values gives it:
// QDateTime holds milliseconds only, and a picked value must be the value in the frame.
struct DateTimeNs {
    std::int64_t ns = 0;
    bool operator==(const DateTimeNs &o) const { return ns == o.ns; }
};

// Distinct values of a column, at most max_values (negative: all): one missing entry (a null
// QVariant) first when the column has missing values, then the others ascending. Date-times
// come as DateTimeNs, time spans as qlonglong ns.
QVariantList unique_values(const Column &c, std::int64_t max_values = -1);
std::int64_t unique_values_count(const Column &c);
// True when no value occurs twice; the missing values count as one value (two of them repeat).
// Stops at the first repeated value.
bool column_values_unique(const Column &c);

// The sum of a numeric column's present values as pandas' sum and mean make it (numpy's sum of
// the float64 values, a missing one 0 in its place), to the last bit.
double numpy_column_sum(const Column &c, const StepStop &stop = {});
// pandas' mean of the column's present values, to the last bit (a float32 column's in float32);
// NaN when none is present. A step's pass looks at its stop.
double numpy_column_mean(const Column &c, const StepStop &stop = {});

// The zero pandas' min (is_min) or max of a float column gives when it holds both -0.0 and 0.0:
// numpy's reduce order decides which. present_only: of s.dropna(); else of s, gaps in place.
double numpy_zero_extreme(const Column &c, bool is_min, bool present_only);

// Quantile q (0..1) with linear interpolation between order statistics, as pandas computes
// it, of the non-missing values; NaN when there are none.
double column_quantile(const Column &c, double q);

} // namespace velmoracore

Q_DECLARE_METATYPE(velmoracore::DateTimeNs)
