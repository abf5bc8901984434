#pragma once

#include "core/data/step_stop.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>

namespace velmoracore {

// Calls f(row) for every row in [0, n): on the calling thread for small counts, where a
// thread hand-off costs more than the work, and over all cores in blocks otherwise.
template <class F>
void parallel_rows(std::int64_t n, F &&f)
{
    if (n < 65536) {
        for (std::int64_t k = 0; k < n; ++k)
            f(k);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 16384), [&](const tbb::blocked_range<std::int64_t> &r) {
        for (std::int64_t k = r.begin(); k != r.end(); ++k)
            f(k);
    });
}

// The same, each block reported to the step's stop (which may end the loop with StepStopped).
template <class F>
void parallel_rows(std::int64_t n, const StepStop &stop, F &&f)
{
    if (n < 65536) {
        stop.rows(n);
        for (std::int64_t k = 0; k < n; ++k)
            f(k);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 16384), [&](const tbb::blocked_range<std::int64_t> &r) {
        stop.rows(r.size());
        for (std::int64_t k = r.begin(); k != r.end(); ++k)
            f(k);
    });
}

} // namespace velmoracore
