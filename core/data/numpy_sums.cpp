#include "core/data/numpy_sums.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace velmoracore {

namespace {

constexpr std::int64_t NUMPY_BUFFER = 8192;
// Up to this many runs (131,072 values, about 60 µs) are summed on the calling thread: waking
// the pool's threads and handing them the runs costs about as much as they would save.
constexpr std::int64_t RUNS_ALONE = 16;
// Runs a pool task takes at once.
constexpr std::int64_t RUNS_A_TASK = 2;

// y where present, else +0.0, as bits: a select the compiler keeps in vector registers.
template <class T>
inline T kept(bool present, T y)
{
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    return std::bit_cast<T>(std::bit_cast<Bits>(y) & (Bits(0) - Bits(present)));
}

// Value i of a run as numpy sees it: 0 in a gap's place, else f(x). f is taken of every value,
// a gap's too, so that the loop over a block has no branch.
template <class T, class In, class F>
inline T value_at(const In *__restrict a, const std::uint8_t *__restrict marks, std::int64_t i, const F &f)
{
    const In x = a[i];
    bool present = marks[i] != 0;
    if constexpr (std::is_floating_point_v<In>)
        present = present & (x == x);
    return kept(present, T(f(x)));
}

// numpy's pairwise_sum (loops_utils.h) over n values of a run. The block's values are made
// first, in a loop of their own that the compiler turns into vector instructions.
template <class T, class In, class F>
T pairwise(const In *__restrict a, const std::uint8_t *__restrict marks, std::int64_t n, const F &f)
{
    if (n < 8) {
        T res = 0;
        for (std::int64_t i = 0; i < n; ++i)
            res += value_at<T>(a, marks, i, f);
        return res;
    }
    if (n <= 128) {
        T r[8], v[128];
        for (int j = 0; j < 8; ++j)
            r[j] = value_at<T>(a, marks, j, f);
        for (std::int64_t i = 8; i < n; ++i)
            v[i] = value_at<T>(a, marks, i, f);
        std::int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += v[i + j];
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += v[i];
        return res;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise<T>(a, marks, n2, f) + pairwise<T>(a + n2, marks + n2, n - n2, f);
}

// A run's marks for a column without them: every row present. One road for both kinds of
// column (the compiler vectorises the blocks' loop with marks and not without).
const std::uint8_t *all_present()
{
    static const std::array<std::uint8_t, NUMPY_BUFFER> ones = [] {
        std::array<std::uint8_t, NUMPY_BUFFER> a;
        a.fill(1);
        return a;
    }();
    return ones.data();
}

// The runs' sums, run(b, len) summing rows [b, b + len), added in order from 0.
template <class T, class Run>
T run_sums(std::int64_t n, const Run &run, const StepStop &stop)
{
    const std::int64_t runs = (n + NUMPY_BUFFER - 1) / NUMPY_BUFFER;
    const auto one = [&](std::int64_t k) {
        const std::int64_t b = k * NUMPY_BUFFER, len = std::min(NUMPY_BUFFER, n - b);
        stop.rows(len);
        return run(b, len);
    };
    T acc = 0;
    if (runs <= RUNS_ALONE) {
        for (std::int64_t k = 0; k < runs; ++k)
            acc += one(k);
        return acc;
    }
    std::vector<T> part(static_cast<std::size_t>(runs));
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, runs, RUNS_A_TASK), [&](const tbb::blocked_range<std::int64_t> &r) {
        for (std::int64_t k = r.begin(); k < r.end(); ++k)
            part[std::size_t(k)] = one(k);
    });
    for (const T p : part)
        acc += p;
    return acc;
}

template <class T, class In, class F>
T typed_sums(const Column &c, const F &f, const StepStop &stop)
{
    const In *a = c.values<In>().data();
    const std::uint8_t *marks = c.validity_data();
    const std::uint8_t *ones = all_present();
    return run_sums<T>(c.size(), [&](std::int64_t b, std::int64_t len) {
        return pairwise<T>(a + b, marks ? marks + b : ones, len, f);
    }, stop);
}

// f(x) of each value x of the column, summed as numpy sums.
template <class T, class F>
T column_sums(const Column &c, const F &f, const StepStop &stop)
{
    switch (c.dtype()) {
    case DType::FLOAT64: return typed_sums<T, double>(c, f, stop);
    case DType::FLOAT32: return typed_sums<T, float>(c, f, stop);
    case DType::INT64: return typed_sums<T, std::int64_t>(c, f, stop);
    default:
        // The other types through their values as doubles (a gap NaN), a run at a time.
        return run_sums<T>(c.size(), [&](std::int64_t b, std::int64_t len) {
            double buf[NUMPY_BUFFER];
            for (std::int64_t i = 0; i < len; ++i)
                buf[i] = c.as_double(b + i);
            return pairwise<T>(buf, all_present(), len, f);
        }, stop);
    }
}

} // namespace

double numpy_sum_f64(const Column &c, const StepStop &stop)
{
    return column_sums<double>(c, [](auto x) { return double(x); }, stop);
}

float numpy_sum_f32(const Column &c, const StepStop &stop)
{
    return column_sums<float>(c, [](auto x) { return float(x); }, stop);
}

double numpy_sum_sq_dev(const Column &c, double mean, const StepStop &stop)
{
    if (c.dtype() == DType::FLOAT32) {
        const float m32 = float(mean);
        return column_sums<double>(c, [m32](auto x) {
            const float d = m32 - float(x);
            return double(d * d);
        }, stop);
    }
    return column_sums<double>(c, [mean](auto x) {
        const double d = mean - double(x);
        return d * d;
    }, stop);
}

} // namespace velmoracore
