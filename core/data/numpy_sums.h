#pragma once

// numpy's sum of one column's values as pandas' sum, mean, std and describe hand them to it,
// to the last bit. pandas puts 0 in each gap's place (np.putmask: a missing mark or a NaN)
// and numpy adds the array in runs of 8192 values (its buffer), from the first row, the runs'
// sums one after another from 0.0; a run is halved at a multiple of 8 down to blocks of at
// most 128 values, each added with eight accumulators. The runs of a long column are summed on
// the pool's threads and then added in their order, which gives the same bits.

#include "core/data/data_frame.h"
#include "core/data/step_stop.h"

namespace velmoracore {

// The values as float64 (any numeric or boolean column): pandas' sum and mean of float64, the
// mean of whole numbers, and describe's sum of a float32 column (dtype=float64).
double numpy_sum_f64(const Column &c, const StepStop &stop = {});
// A float32 column's values added in float32, as pandas sums and averages one.
float numpy_sum_f32(const Column &c, const StepStop &stop = {});
// The squared deviations (mean - x)² of the values, in float64, as pandas' variance adds them;
// a float32 column's are squared in float32 about float(mean), as numpy's casting does.
double numpy_sum_sq_dev(const Column &c, double mean, const StepStop &stop = {});

} // namespace velmoracore
