#include "core/data/col_stats.h"

#include "core/base/vmr_error.h"
#include "core/data/large_buffers.h"
#include "core/data/numpy_sums.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>
#include <unordered_map>
#include <unordered_set>

namespace velmoracore {

namespace {

constexpr std::int64_t BLOCK = 1 << 16;

// Row i holds a value: its mark (where the column has marks), and for a float no NaN.
template <class In>
inline bool present_at(const In *v, const std::uint8_t *marks, std::int64_t i) {
    bool present = !marks || marks[i];
    if constexpr (std::is_floating_point_v<In>)
        present = present && v[i] == v[i];
    return present;
}

// The present values of rows [b, e) as doubles, written from o on (o null: only counted), the
// type looked at once rather than for each row; returns how many.
template <class In>
std::int64_t present_values(const Column &c, std::int64_t b, std::int64_t e, double *o) {
    const In *v = c.values<In>().data();
    const std::uint8_t *marks = c.validity_data();
    std::int64_t k = 0;
    if (!o) {
        for (std::int64_t i = b; i < e; ++i)
            k += present_at(v, marks, i);
        return k;
    }
    for (std::int64_t i = b; i < e; ++i)
        if (present_at(v, marks, i))
            o[k++] = double(v[i]);
    return k;
}

std::int64_t present_values_of(const Column &c, std::int64_t b, std::int64_t e, double *o) {
    switch (c.dtype()) {
    case DType::FLOAT64: return present_values<double>(c, b, e, o);
    case DType::FLOAT32: return present_values<float>(c, b, e, o);
    case DType::INT64: return present_values<std::int64_t>(c, b, e, o);
    default: {
        std::int64_t k = 0;
        for (std::int64_t i = b; i < e; ++i)
            if (!c.is_na(i)) {
                if (o)
                    o[k] = c.as_double(i);
                ++k;
            }
        return k;
    }
    }
}

// Non-missing values of a numeric or boolean column as doubles.
Buffer<double> numeric_values(const Column &c, const StepStop &stop = {}) {
    const std::int64_t n = c.size();
    const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(blocks) + 1, 0);
    const bool plain = !c.has_validity() && (dtype_is_integer(c.dtype()) || c.dtype() == DType::BOOL);
    if (!plain) {
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            stop.rows(BLOCK);
            counts[std::size_t(b) + 1] = present_values_of(c, b * BLOCK, std::min(n, (b + 1) * BLOCK), nullptr);
        });
    } else {
        for (std::int64_t b = 0; b < blocks; ++b)
            counts[std::size_t(b) + 1] = std::min(n, (b + 1) * BLOCK) - b * BLOCK;
    }
    for (std::size_t b = 1; b < counts.size(); ++b)
        counts[b] += counts[b - 1];
    Buffer<double> out(static_cast<std::size_t>(counts.back()));
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
        stop.rows(BLOCK);
        present_values_of(c, b * BLOCK, std::min(n, (b + 1) * BLOCK), out.data() + counts[std::size_t(b)]);
    });
    return out;
}

// numpy's buffer: its reductions go over an array in runs of this many values.
constexpr std::int64_t NUMPY_BUFFER = 8192;

} // namespace

double numpy_column_sum(const Column &c, const StepStop &stop)
{
    return numpy_sum_f64(c, stop);
}

double numpy_column_mean(const Column &c, const StepStop &stop)
{
    const std::int64_t present = c.size() - c.null_count();
    if (present == 0)
        return std::nan("");
    if (c.dtype() != DType::FLOAT32)
        return numpy_column_sum(c, stop) / double(present);
    // pandas sums float32 in float32, and divides by its count in float32.
    return double(numpy_sum_f32(c, stop) / float(present));
}

namespace {

// numpy 1.24's np.minimum/np.maximum reduce over a contiguous float array, as pandas' min and max
// run it on AVX-512 (8 doubles or 16 floats a vector), in its buffer's runs of 8192 values, the
// first value the start: which of two equal values it keeps, so that a zero result has pandas'
// sign when -0.0 and 0.0 both occur. get(i) is the i-th value.
template <class Get>
double numpy_reduce_extreme(std::int64_t n, bool is_min, int lanes, int lanes_128, Get get)
{
    // Like x86's min/max and numpy's scalar loop: of equal values, the second operand.
    const auto op = [is_min](double a, double b) { return (is_min ? a < b : a > b) ? a : b; };
    double r = get(0);
    std::vector<double> acc(static_cast<std::size_t>(lanes));
    for (std::int64_t b = 1; b < n;) {
        const std::int64_t e = std::min(n, (b / NUMPY_BUFFER + 1) * NUMPY_BUFFER);
        std::fill(acc.begin(), acc.end(), r);
        std::int64_t i = b;
        const std::int64_t wide = std::int64_t(lanes) * 8;
        for (; e - i >= wide; i += wide) {
            for (int l = 0; l < lanes; ++l) {
                double v[8];
                for (int k = 0; k < 8; ++k)
                    v[k] = get(i + std::int64_t(k) * lanes + l);
                acc[std::size_t(l)] = op(acc[std::size_t(l)], op(op(op(v[0], v[1]), op(v[2], v[3])), op(op(v[4], v[5]), op(v[6], v[7]))));
            }
        }
        for (; e - i >= lanes; i += lanes)
            for (int l = 0; l < lanes; ++l)
                acc[std::size_t(l)] = op(acc[std::size_t(l)], get(i + l));
        // The lanes' reduction: the upper half against the lower down to 128 bits, then within them.
        for (int width = lanes; width > 1; width /= 2) {
            const int half = width / 2;
            for (int l = 0; l < half; ++l)
                acc[std::size_t(l)] = width > lanes_128 ? op(acc[std::size_t(l + half)], acc[std::size_t(l)])
                                                        : op(acc[std::size_t(l)], acc[std::size_t(l + half)]);
        }
        r = acc[0];
        for (; i < e; ++i)
            r = op(r, get(i));
        b = e;
    }
    return r;
}

// True when the values hold both -0.0 and 0.0: only then does a zero's sign need numpy's order.
bool both_zero_signs(const Buffer<double> &v, const StepStop &stop = {}) {
    const int seen = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, v.size(), BLOCK), 0,
        [&](const tbb::blocked_range<std::size_t> &rg, int acc) {
            stop.rows(std::int64_t(rg.size()));
            for (std::size_t i = rg.begin(); i < rg.end(); ++i)
                if (v[i] == 0)
                    acc |= std::signbit(v[i]) ? 1 : 2;
            return acc;
        },
        [](int a, int b) { return a | b; });
    return seen == 3;
}

} // namespace

double numpy_zero_extreme(const Column &c, bool is_min, bool present_only)
{
    const bool f32 = c.dtype() == DType::FLOAT32;
    const int lanes = f32 ? 16 : 8, lanes_128 = f32 ? 4 : 2;
    if (present_only) {
        const Buffer<double> v = numeric_values(c);
        return numpy_reduce_extreme(std::int64_t(v.size()), is_min, lanes, lanes_128, [&v](std::int64_t i) { return v[std::size_t(i)]; });
    }
    // pandas' nanmin and nanmax put an infinity in each gap's place.
    const double gap = is_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    return numpy_reduce_extreme(c.size(), is_min, lanes, lanes_128, [&c, gap](std::int64_t i) {
        const double x = c.is_na(i) ? gap : c.as_double(i);
        return std::isnan(x) ? gap : x;
    });
}

namespace {

struct MinMaxSum {
    double mn = std::numeric_limits<double>::infinity();
    double mx = -std::numeric_limits<double>::infinity();
};

// Order statistics at the given ranks, found through a bucket count over [mn, mx] so that
// only the values of a few buckets are sorted.
std::vector<double> order_stats(const Buffer<double> &v, double mn, double mx, std::vector<std::int64_t> ranks,
                                const StepStop &stop = {}) {
    std::vector<double> out(ranks.size(), std::nan(""));
    const std::int64_t n = std::int64_t(v.size());
    if (n == 0)
        return out;
    if (!(mx > mn) || !std::isfinite(mx - mn)) {
        if (mn == mx) {
            std::fill(out.begin(), out.end(), mn);
            return out;
        }
        Buffer<double> all = v;
        std::sort(all.begin(), all.end());
        for (std::size_t k = 0; k < ranks.size(); ++k)
            out[k] = all[std::size_t(ranks[k])];
        return out;
    }
    constexpr int B = 8192;
    const double scale = double(B) / (mx - mn);
    auto bucket = [&](double x) { return std::min(B - 1, std::max(0, int((x - mn) * scale))); };
    const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
    std::vector<std::int64_t> hist(B, 0);
    {
        std::vector<std::vector<std::int64_t>> local(static_cast<std::size_t>(blocks));
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            stop.rows(BLOCK);
            auto &h = local[std::size_t(b)];
            h.assign(B, 0);
            for (std::int64_t i = b * BLOCK, e = std::min(n, i + BLOCK); i < e; ++i)
                ++h[std::size_t(bucket(v[std::size_t(i)]))];
        });
        for (const auto &h : local)
            for (int k = 0; k < B; ++k)
                hist[std::size_t(k)] += h[std::size_t(k)];
    }
    std::vector<std::int64_t> start(B + 1, 0);
    for (int k = 0; k < B; ++k)
        start[std::size_t(k) + 1] = start[std::size_t(k)] + hist[std::size_t(k)];
    std::vector<int> want(ranks.size());
    std::vector<char> needed(B, 0);
    for (std::size_t k = 0; k < ranks.size(); ++k) {
        const auto it = std::upper_bound(start.begin(), start.end(), ranks[k]);
        want[k] = int(it - start.begin()) - 1;
        needed[std::size_t(want[k])] = 1;
    }
    std::map<int, Buffer<double>> picked;
    for (int b : want)
        picked[b];
    std::vector<std::map<int, Buffer<double>>> local(static_cast<std::size_t>(blocks));
    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
        stop.rows(BLOCK);
        auto &m = local[std::size_t(b)];
        for (std::int64_t i = b * BLOCK, e = std::min(n, i + BLOCK); i < e; ++i) {
            const double x = v[std::size_t(i)];
            const int bk = bucket(x);
            if (needed[std::size_t(bk)])
                m[bk].push_back(x);
        }
    });
    for (auto &m : local)
        for (auto &[bk, vals] : m)
            picked[bk].insert(picked[bk].end(), vals.begin(), vals.end());
    for (auto &[bk, vals] : picked)
        std::sort(vals.begin(), vals.end());
    for (std::size_t k = 0; k < ranks.size(); ++k)
        out[k] = picked[want[k]][std::size_t(ranks[k] - start[std::size_t(want[k])])];
    return out;
}

// numpy 1.24's introselect (np.partition), to the element it leaves at each place: which of
// -0.0 and 0.0 a quantile reads depends on it. The values hold no NaN.
constexpr std::int64_t NUMPY_MAX_PIVOT_STACK = 50;

void numpy_dumb_select(double *v, std::int64_t num, std::int64_t kth) {
    for (std::int64_t i = 0; i <= kth; ++i) {
        std::int64_t minidx = i;
        double minval = v[i];
        for (std::int64_t k = i + 1; k < num; ++k)
            if (v[k] < minval) {
                minidx = k;
                minval = v[k];
            }
        std::swap(v[i], v[minidx]);
    }
}

void numpy_store_pivot(std::int64_t pivot, std::int64_t kth, std::int64_t *pivots, std::int64_t *npiv) {
    if (!pivots)
        return;
    if (pivot == kth && *npiv == NUMPY_MAX_PIVOT_STACK)
        pivots[*npiv - 1] = pivot;
    else if (pivot >= kth && *npiv < NUMPY_MAX_PIVOT_STACK)
        pivots[(*npiv)++] = pivot;
}

void numpy_median3_swap(double *v, std::int64_t low, std::int64_t mid, std::int64_t high) {
    if (v[high] < v[mid])
        std::swap(v[high], v[mid]);
    if (v[high] < v[low])
        std::swap(v[high], v[low]);
    if (v[low] < v[mid])
        std::swap(v[low], v[mid]);
    std::swap(v[mid], v[low + 1]);
}

std::int64_t numpy_median5(double *v) {
    if (v[1] < v[0])
        std::swap(v[1], v[0]);
    if (v[4] < v[3])
        std::swap(v[4], v[3]);
    if (v[3] < v[0])
        std::swap(v[3], v[0]);
    if (v[4] < v[1])
        std::swap(v[4], v[1]);
    if (v[2] < v[1])
        std::swap(v[2], v[1]);
    if (v[3] < v[2])
        return v[3] < v[1] ? 1 : 3;
    return 2;
}

void numpy_introselect(double *v, std::int64_t num, std::int64_t kth, std::int64_t *pivots, std::int64_t *npiv);

std::int64_t numpy_median_of_median5(double *v, std::int64_t num) {
    const std::int64_t nmed = num / 5;
    for (std::int64_t i = 0, subleft = 0; i < nmed; ++i, subleft += 5) {
        const std::int64_t m = numpy_median5(v + subleft);
        std::swap(v[subleft + m], v[i]);
    }
    if (nmed > 2)
        numpy_introselect(v, nmed, nmed / 2, nullptr, nullptr);
    return nmed / 2;
}

void numpy_introselect(double *v, std::int64_t num, std::int64_t kth, std::int64_t *pivots, std::int64_t *npiv) {
    std::int64_t low = 0, high = num - 1;
    if (!npiv)
        pivots = nullptr;
    while (pivots && *npiv > 0) {
        if (pivots[*npiv - 1] > kth) {
            high = pivots[*npiv - 1] - 1;
            break;
        }
        if (pivots[*npiv - 1] == kth)
            return;
        low = pivots[*npiv - 1] + 1;
        *npiv -= 1;
    }
    if (kth - low < 3) {
        numpy_dumb_select(v + low, high - low + 1, kth - low);
        numpy_store_pivot(kth, kth, pivots, npiv);
        return;
    }
    if (kth == num - 1) {
        std::int64_t maxidx = low;
        double maxval = v[low];
        for (std::int64_t k = low + 1; k < num; ++k)
            if (!(v[k] < maxval)) {
                maxidx = k;
                maxval = v[k];
            }
        std::swap(v[kth], v[maxidx]);
        return;
    }
    int depth_limit = 0;
    for (std::uint64_t x = std::uint64_t(num); x > 1; x >>= 1)
        ++depth_limit;
    depth_limit *= 2;
    while (low + 1 < high) {
        std::int64_t ll = low + 1, hh = high;
        if (depth_limit > 0 || hh - ll < 5) {
            numpy_median3_swap(v, low, low + (high - low) / 2, high);
        } else {
            const std::int64_t mid = ll + numpy_median_of_median5(v + ll, hh - ll);
            std::swap(v[mid], v[low]);
            --ll;
            ++hh;
        }
        --depth_limit;
        const double pivot = v[low];
        for (;;) {
            do
                ++ll;
            while (v[ll] < pivot);
            do
                --hh;
            while (pivot < v[hh]);
            if (hh < ll)
                break;
            std::swap(v[ll], v[hh]);
        }
        std::swap(v[low], v[hh]);
        if (hh != kth)
            numpy_store_pivot(hh, kth, pivots, npiv);
        if (hh >= kth)
            high = hh - 1;
        if (hh <= kth)
            low = ll;
    }
    if (high == low + 1 && v[high] < v[low])
        std::swap(v[high], v[low]);
    numpy_store_pivot(kth, kth, pivots, npiv);
}

// np.percentile(values, q * 100) with its linear method, as pandas' quantile and describe call it:
// the places numpy's partition reads, and its interpolation (from the upper value past the
// middle, the difference taken in the column's own type: float32 in float32, whole numbers
// exactly). v holds the present values in row order.
std::vector<double> numpy_quantiles(const Buffer<double> &v, const Column &c, double mn, double mx, const std::vector<double> &qs,
                                    std::optional<bool> mixed_zeros = std::nullopt, const StepStop &stop = {}) {
    const std::int64_t n = std::int64_t(v.size());
    std::vector<double> out(qs.size(), std::nan(""));
    if (n == 0)
        return out;
    std::vector<std::int64_t> ranks, raw = {0, -1}; // raw: numpy's places, -1 the last
    std::vector<double> gamma;
    for (double q : qs) {
        const double virt = double(n - 1) * q;
        std::int64_t prev, next;
        double g;
        if (virt >= double(n - 1)) {
            prev = next = n - 1;
            g = virt + 1; // numpy's index -1 for the last place
        } else {
            prev = std::int64_t(std::floor(virt));
            next = prev + 1;
            g = virt - double(prev);
        }
        ranks.push_back(prev);
        ranks.push_back(next);
        raw.push_back(virt >= double(n - 1) ? -1 : prev);
        raw.push_back(virt >= double(n - 1) ? -1 : next);
        gamma.push_back(g);
    }
    std::vector<double> os = order_stats(v, mn, mx, ranks, stop);
    // Whole numbers past 2^53 are ranked and differenced as integers, as numpy does (a double
    // cannot tell them apart); the difference is exact where numpy's would wrap past int64.
    // With gaps the column is float64 to pandas, and its doubles are what numpy ranks.
    std::vector<double> exact_diff;
    if ((c.dtype() == DType::INT64 || c.dtype() == DType::UINT64) && n == c.size()
        && (mx >= 9007199254740992.0 || mn <= -9007199254740992.0)) {
        const auto pick = [&](auto tag) {
            using T = decltype(tag);
            std::vector<T> w;
            w.reserve(std::size_t(n));
            const T *d = c.values<T>().data();
            for (const auto [b, e] : stop.blocks(c.size()))
                for (std::int64_t i = b; i < e; ++i)
                    if (!c.is_na(i))
                        w.push_back(d[i]);
            std::vector<T> at(ranks.size());
            for (std::size_t k = 0; k < ranks.size(); ++k) {
                stop.rows(std::int64_t(w.size()));
                std::nth_element(w.begin(), w.begin() + ranks[k], w.end());
                at[k] = w[std::size_t(ranks[k])];
            }
            for (std::size_t k = 0; k < qs.size(); ++k) {
                const T a = at[2 * k], b = at[2 * k + 1];
                os[2 * k] = double(a);
                os[2 * k + 1] = double(b);
                exact_diff.push_back(double(std::uint64_t(b) - std::uint64_t(a))); // b >= a
            }
        };
        if (c.dtype() == DType::INT64)
            pick(std::int64_t{});
        else
            pick(std::uint64_t{});
    }
    if (dtype_is_float(c.dtype()) && std::any_of(os.begin(), os.end(), [](double x) { return x == 0; })
        && (mixed_zeros ? *mixed_zeros : both_zero_signs(v, stop))) {
        // np.unique of the places, then the partition's own: -1 made n - 1, sorted, a repeat kept.
        std::sort(raw.begin(), raw.end());
        raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
        for (std::int64_t &k : raw)
            k = k < 0 ? k + n : k;
        std::sort(raw.begin(), raw.end());
        Buffer<double> part = v;
        std::int64_t pivots[NUMPY_MAX_PIVOT_STACK];
        std::int64_t npiv = 0;
        for (std::int64_t k : raw) {
            stop.rows(n);
            numpy_introselect(part.data(), n, k, pivots, &npiv);
        }
        for (std::size_t k = 0; k < ranks.size(); ++k)
            os[k] = part[std::size_t(ranks[k])];
    }
    for (std::size_t k = 0; k < qs.size(); ++k) {
        const double a = os[2 * k], b = os[2 * k + 1], t = gamma[k];
        double diff;
        if (!exact_diff.empty())
            diff = exact_diff[k];
        else if (c.dtype() == DType::FLOAT32)
            diff = double(float(b) - float(a));
        else if (dtype_is_integer(c.dtype()) && std::fabs(a) < 9007199254740992.0 && std::fabs(b) < 9007199254740992.0)
            diff = double(std::int64_t(b) - std::int64_t(a));
        else
            diff = b - a;
        out[k] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
    // A float32 column with gaps: pandas takes each quantile of the present values and keeps
    // the column's itemsize, rounding them to float32 (without gaps numpy's doubles stay).
    if (c.dtype() == DType::FLOAT32 && n < c.size())
        for (double &x : out)
            x = double(float(x));
    return out;
}

struct NumericSummary {
    std::int64_t count = 0;
    double mean = std::nan(""), std = std::nan(""), mn = std::nan(""), mx = std::nan(""), sum = 0;
    double q25 = std::nan(""), q50 = std::nan(""), q75 = std::nan("");
    QList<double> hist, edges;
};

// Sum, mean and std as pandas' nanops make them (numpy's sums; std in two passes); a histogram
// of bins buckets (none for 0).
NumericSummary summarise(const Column &c, const Buffer<double> &v, int bins, bool boolean, const StepStop &stop = {}) {
    NumericSummary s;
    const std::int64_t n = std::int64_t(v.size());
    s.count = n;
    if (n == 0)
        return s;
    const MinMaxSum r = tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, n, BLOCK), MinMaxSum{},
        [&](const tbb::blocked_range<std::int64_t> &rg, MinMaxSum acc) {
            stop.rows(std::int64_t(rg.size()));
            for (std::int64_t i = rg.begin(); i < rg.end(); ++i) {
                const double x = v[std::size_t(i)];
                acc.mn = std::min(acc.mn, x);
                acc.mx = std::max(acc.mx, x);
            }
            return acc;
        },
        [](MinMaxSum a, const MinMaxSum &b) {
            a.mn = std::min(a.mn, b.mn);
            a.mx = std::max(a.mx, b.mx);
            return a;
        });
    s.mn = r.mn;
    s.mx = r.mx;
    // Only a float column that spans zero can hold both zeros.
    const bool mixed_zeros = dtype_is_float(c.dtype()) && s.mn <= 0 && s.mx >= 0 && both_zero_signs(v, stop);
    if ((s.mn == 0 || s.mx == 0) && mixed_zeros) {
        if (s.mn == 0)
            s.mn = numpy_zero_extreme(c, true, false);
        if (s.mx == 0)
            s.mx = numpy_zero_extreme(c, false, false);
    }
    s.sum = numpy_sum_f64(c, stop);
    s.mean = s.sum / double(n);
    if (n > 1) {
        const double ss = numpy_sum_sq_dev(c, s.mean, stop);
        // pandas (numpy's scalar casting) squares a float32 column's deviations in float32,
        // rounds the variance to float32 and takes its root there.
        s.std = c.dtype() == DType::FLOAT32 ? double(std::sqrt(float(ss / double(n - 1)))) : std::sqrt(ss / double(n - 1));
    }
    // pandas sums and divides a float32 column's mean in float32.
    if (c.dtype() == DType::FLOAT32)
        s.mean = numpy_column_mean(c, stop);
    const std::vector<double> qv = numpy_quantiles(v, c, s.mn, s.mx, {0.25, 0.5, 0.75}, mixed_zeros, stop);
    s.q25 = qv[0];
    s.q50 = qv[1];
    s.q75 = qv[2];
    // Histogram as numpy.histogram computes it (last bucket closed).
    if (boolean) {
        std::int64_t ones = 0;
        for (double x : v)
            ones += x != 0 ? 1 : 0;
        s.hist = {double(n - ones), double(ones)};
        s.edges = {0.0, 0.5, 1.0};
        return s;
    }
    if (bins <= 0 || !std::isfinite(s.mn) || !std::isfinite(s.mx))
        return s;
    double lo = s.mn, hi = s.mx;
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    std::vector<std::int64_t> h(static_cast<std::size_t>(bins), 0);
    {
        const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
        std::vector<std::vector<std::int64_t>> local(static_cast<std::size_t>(blocks));
        const double w = (hi - lo) / bins;
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            stop.rows(BLOCK);
            auto &lh = local[std::size_t(b)];
            lh.assign(std::size_t(bins), 0);
            for (std::int64_t i = b * BLOCK, e = std::min(n, i + BLOCK); i < e; ++i) {
                int k = int((v[std::size_t(i)] - lo) / w);
                k = std::clamp(k, 0, bins - 1);
                ++lh[std::size_t(k)];
            }
        });
        for (const auto &lh : local)
            for (int k = 0; k < bins; ++k)
                h[std::size_t(k)] += lh[std::size_t(k)];
    }
    for (int k = 0; k < bins; ++k)
        s.hist << double(h[std::size_t(k)]);
    for (int k = 0; k <= bins; ++k)
        s.edges << lo + (hi - lo) * k / bins;
    return s;
}

bool is_stats_numeric(const Column &c) {
    return dtype_is_numeric(c.dtype()) || c.dtype() == DType::BOOL;
}

struct TextSummary {
    std::int64_t count = 0, unique = 0, freq = 0;
    QString top;
};

// numpy 1.24's argsort (kind "quicksort": an introsort of insertion-sorted runs of 16 and a heap
// sort past its depth), to the order it leaves equal values in.
void numpy_aheapsort(const std::int64_t *v, std::int64_t *tosort, std::int64_t n) {
    std::int64_t *a = tosort - 1; // heap indexing from 1
    // Sifts tmp down from place i of a heap of m.
    const auto sift = [a, v](std::int64_t i, std::int64_t m, std::int64_t tmp) {
        for (std::int64_t j = i << 1; j <= m;) {
            if (j < m && v[a[j]] < v[a[j + 1]])
                j += 1;
            if (!(v[tmp] < v[a[j]]))
                break;
            a[i] = a[j];
            i = j;
            j += j;
        }
        a[i] = tmp;
    };
    for (std::int64_t l = n >> 1; l > 0; --l)
        sift(l, n, a[l]);
    for (; n > 1;) {
        const std::int64_t tmp = a[n];
        a[n] = a[1];
        n -= 1;
        sift(1, n, tmp);
    }
}

std::vector<std::int64_t> numpy_argsort(const std::vector<std::int64_t> &vals) {
    const std::int64_t num = std::int64_t(vals.size());
    std::vector<std::int64_t> order(vals.size());
    std::iota(order.begin(), order.end(), std::int64_t(0));
    if (num < 2)
        return order;
    const std::int64_t *v = vals.data();
    std::int64_t *pl = order.data(), *pr = order.data() + num - 1;
    std::vector<std::int64_t *> stack;
    std::vector<int> depth;
    int cdepth = 0;
    for (std::uint64_t x = std::uint64_t(num); x > 1; x >>= 1)
        ++cdepth;
    cdepth *= 2;
    for (;;) {
        if (cdepth < 0) {
            numpy_aheapsort(v, pl, pr - pl + 1);
        } else {
            while (pr - pl > 15) {
                std::int64_t *pm = pl + ((pr - pl) >> 1);
                if (v[*pm] < v[*pl])
                    std::swap(*pm, *pl);
                if (v[*pr] < v[*pm])
                    std::swap(*pr, *pm);
                if (v[*pm] < v[*pl])
                    std::swap(*pm, *pl);
                const std::int64_t vp = v[*pm];
                std::int64_t *pi = pl, *pj = pr - 1;
                std::swap(*pm, *pj);
                for (;;) {
                    do
                        ++pi;
                    while (v[*pi] < vp);
                    do
                        --pj;
                    while (vp < v[*pj]);
                    if (pi >= pj)
                        break;
                    std::swap(*pi, *pj);
                }
                std::swap(*pi, *(pr - 1));
                if (pi - pl < pr - pi) {
                    stack.push_back(pi + 1);
                    stack.push_back(pr);
                    pr = pi - 1;
                } else {
                    stack.push_back(pl);
                    stack.push_back(pi - 1);
                    pl = pi + 1;
                }
                depth.push_back(--cdepth);
            }
            for (std::int64_t *pi = pl + 1; pi <= pr; ++pi) {
                const std::int64_t vi = *pi, vp = v[vi];
                std::int64_t *pj = pi, *pk = pi - 1;
                while (pj > pl && vp < v[*pk])
                    *pj-- = *pk--;
                *pj = vi;
            }
        }
        if (stack.empty())
            break;
        pr = stack.back();
        stack.pop_back();
        pl = stack.back();
        stack.pop_back();
        cdepth = depth.back();
        depth.pop_back();
    }
    return order;
}

// The most frequent of the distinct values (given in value_counts' order: as they first occur,
// a category's in its categories' order) as pandas' describe picks it: value_counts sorted descending, whose equal counts
// numpy's argsort of the reversed counts orders.
std::size_t pandas_top(const std::vector<std::int64_t> &counts) {
    const std::vector<std::int64_t> reversed(counts.rbegin(), counts.rend());
    return counts.size() - 1 - std::size_t(numpy_argsort(reversed).back());
}

TextSummary summarise_text(const Column &c, const StepStop &stop = {}) {
    TextSummary t;
    if (c.dtype() == DType::CATEGORY) {
        // value_counts of a category lists every category in the categories' order.
        const Column dict = c.dictionary();
        std::vector<std::int64_t> counts(static_cast<std::size_t>(dict.size()), 0);
        const std::int32_t *codes = c.values<std::int32_t>().data();
        for (const auto [b, e] : stop.blocks(c.size()))
            for (std::int64_t i = b; i < e; ++i)
                if (!c.is_na(i) && codes[i] >= 0) {
                    ++t.count;
                    ++counts[std::size_t(codes[i])];
                }
        t.unique = std::int64_t(std::count_if(counts.begin(), counts.end(), [](std::int64_t k) { return k > 0; }));
        if (t.count) {
            const std::size_t top = pandas_top(counts);
            t.freq = counts[top];
            const std::string_view s = dict.str(std::int64_t(top));
            t.top = QString::fromUtf8(s.data(), qsizetype(s.size()));
        }
        return t;
    }
    const bool text = c.dtype() == DType::OBJECT;
    std::unordered_map<std::string_view, std::size_t> slot;
    std::unordered_map<std::string, std::size_t> other_slot;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> first_row;
    for (std::int64_t i = 0; i < c.size(); ++i) {
        if ((i & (StepStop::kPollRows - 1)) == 0)
            stop.rows(std::min(StepStop::kPollRows, c.size() - i));
        if (c.is_na(i))
            continue;
        ++t.count;
        std::pair<std::size_t, bool> at; // the value's slot, and whether it is new
        if (text) {
            const auto [it, fresh] = slot.try_emplace(c.str(i), counts.size());
            at = {it->second, fresh};
        } else {
            const auto [it, fresh] = other_slot.try_emplace(c.cell_text(i).toStdString(), counts.size());
            at = {it->second, fresh};
        }
        if (at.second) {
            counts.push_back(0);
            first_row.push_back(i);
        }
        ++counts[at.first];
    }
    t.unique = std::int64_t(counts.size());
    if (!counts.empty()) {
        const std::size_t top = pandas_top(counts);
        t.freq = counts[top];
        t.top = text ? QString::fromUtf8(c.str(first_row[top]).data(), qsizetype(c.str(first_row[top]).size()))
                     : c.cell_text(first_row[top]);
    }
    return t;
}

QVariant num(double v) { return std::isnan(v) ? QVariant() : QVariant(v); }

} // namespace

ColStats compute_col_stats(const DataFrame &df, const QString &col_name, int bins) {
    const Column &c = df.column(col_name);
    ColStats s;
    s.col_name = col_name;
    s.dtype = c.dtype_name();
    s.is_boolean_field = c.dtype() == DType::BOOL;
    if (is_stats_numeric(c)) {
        s.is_numeric_field = !s.is_boolean_field;
        const Buffer<double> v = numeric_values(c);
        const NumericSummary n = summarise(c, v, std::max(1, bins), s.is_boolean_field);
        s.stats = {{QStringLiteral("count"), double(n.count)}, {QStringLiteral("mean"), num(n.mean)},
                   {QStringLiteral("std"), num(n.std)},        {QStringLiteral("min"), num(n.mn)},
                   {QStringLiteral("25%"), num(n.q25)},        {QStringLiteral("50%"), num(n.q50)},
                   {QStringLiteral("75%"), num(n.q75)},        {QStringLiteral("max"), num(n.mx)},
                   {QStringLiteral("sum"), n.sum}};
        s.hist_values = n.hist;
        s.bin_edges = n.edges;
    } else {
        const TextSummary t = summarise_text(c);
        s.stats = {{QStringLiteral("count"), double(t.count)}, {QStringLiteral("unique"), double(t.unique)},
                   {QStringLiteral("top"), t.count ? QVariant(t.top) : QVariant()},
                   {QStringLiteral("freq"), t.count ? QVariant(double(t.freq)) : QVariant()}};
    }
    return s;
}

double column_quantile(const Column &c, double q) {
    const Buffer<double> v = numeric_values(c);
    if (v.size() == 0)
        return std::nan("");
    const double mn = *std::min_element(v.begin(), v.end()), mx = *std::max_element(v.begin(), v.end());
    // pandas hands numpy the percent, which numpy divides back.
    return numpy_quantiles(v, c, mn, mx, {std::clamp(q, 0.0, 1.0) * 100 / 100})[0];
}

namespace {

DataFrame describe_of(const DataFrame &df, const StepStop &stop) {
    QStringList numeric;
    for (int i = 0; i < df.num_cols(); ++i)
        if (dtype_is_numeric(df.column(i).dtype()))
            numeric << df.col_name(i);
    std::vector<Column> cols;
    if (!numeric.isEmpty()) {
        for (const QString &name : numeric) {
            const Column &c = df.column(name);
            // describe shows no histogram: none is made.
            const NumericSummary n = summarise(c, numeric_values(c, stop), 0, false, stop);
            cols.push_back(Column::from_double({double(n.count), n.mean, n.std, n.mn, n.q25, n.q50, n.q75, n.mx}));
        }
        DataFrame out = DataFrame::from_columns(numeric, std::move(cols));
        out.set_index(Column::from_strings({"count", "mean", "std", "min", "25%", "50%", "75%", "max"}));
        stop.check();
        return out;
    }
    for (int i = 0; i < df.num_cols(); ++i) {
        const TextSummary t = summarise_text(df.column(i), stop);
        std::vector<Scalar> vals = {Scalar::of_int(t.count), Scalar::of_int(t.unique),
                                    t.count ? Scalar::of_text(t.top) : Scalar(),
                                    t.count ? Scalar::of_int(t.freq) : Scalar()};
        cols.push_back(Column::from_scalars(DType::OBJECT, vals));
    }
    DataFrame out = DataFrame::from_columns(df.columns(), std::move(cols));
    if (df.num_cols())
        out.set_index(Column::from_strings({"count", "unique", "top", "freq"}));
    stop.check();
    return out;
}

} // namespace

DataFrame describe(const DataFrame &df, const StepStop &stop) {
    try {
        return describe_of(df, stop);
    } catch (const StepStopped &) {
        // Nothing of it is kept: its blocks go back as a stopped step's do.
        give_back_after_refusal();
        throw;
    }
}

namespace {

// A set of keys in one flat table (linear probing, tombstones for erased keys): a repeated
// value costs one hash and, as a rule, one probe.
template <class K>
class FlatSet {
public:
    // True when k was not in the set.
    bool insert(const K &k) {
        if ((used_ + 1) * 2 > slots_.size())
            rehash(slots_.size() < 16 ? 16 : slots_.size() * 2);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = mix(std::hash<K>{}(k)) & mask;
        std::size_t tomb = SIZE_MAX;
        for (;; i = (i + 1) & mask) {
            Slot &slot = slots_[i];
            if (slot.state == EMPTY) {
                Slot &target = tomb == SIZE_MAX ? slot : slots_[tomb];
                if (tomb == SIZE_MAX)
                    ++used_;
                target.key = k;
                target.state = FULL;
                return true;
            }
            if (slot.state == FULL && slot.key == k)
                return false;
            if (slot.state == TOMB && tomb == SIZE_MAX)
                tomb = i;
        }
    }
    // Room for n keys without a rehash.
    void reserve(std::size_t n) {
        std::size_t size = 16;
        while (size < n * 2 + 2)
            size *= 2;
        if (size > slots_.size())
            rehash(size);
    }
    void erase(const K &k) {
        if (slots_.empty())
            return;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(std::hash<K>{}(k)) & mask; slots_[i].state != EMPTY; i = (i + 1) & mask)
            if (slots_[i].state == FULL && slots_[i].key == k) {
                slots_[i].state = TOMB;
                return;
            }
    }

private:
    enum State : std::uint8_t { EMPTY, FULL, TOMB };
    struct Slot {
        K key{};
        State state = EMPTY;
    };
    static std::size_t mix(std::size_t h) {
        std::uint64_t x = h;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return std::size_t(x);
    }
    void rehash(std::size_t size) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(size, Slot{});
        used_ = 0;
        for (const Slot &slot : old)
            if (slot.state == FULL)
                insert(slot.key);
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0; // full and erased slots
};

// The cap smallest distinct keys seen (all of them when cap is negative), each with the first
// row holding it; memory stays bounded by the cap, not by the rows.
template <class K>
struct SmallestDistinct {
    std::map<K, std::int64_t> kept;
    FlatSet<K> seen; // the keys of kept
    bool has_na = false;

    void add(const K &k, std::int64_t row, std::int64_t cap) {
        const bool full = cap >= 0 && std::int64_t(kept.size()) >= cap;
        if (full && (cap == 0 || !(k < std::prev(kept.end())->first)))
            return;
        if (!seen.insert(k))
            return;
        kept.emplace(k, row);
        if (full) {
            seen.erase(std::prev(kept.end())->first);
            kept.erase(std::prev(kept.end()));
        }
    }
    void merge(const SmallestDistinct &o, std::int64_t cap) {
        has_na = has_na || o.has_na;
        for (const auto &[k, row] : o.kept)
            add(k, row, cap);
    }
};

// One pass over the rows in parallel chunks; key(i) gives the row's key, or nothing when missing.
template <class K, class KeyOf>
SmallestDistinct<K> smallest_distinct(std::int64_t n, std::int64_t cap, KeyOf key) {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, n, 1 << 18), SmallestDistinct<K>{},
        [&](const tbb::blocked_range<std::int64_t> &r, SmallestDistinct<K> acc) {
            for (std::int64_t i = r.begin(); i < r.end(); ++i) {
                const std::optional<K> k = key(i);
                if (k)
                    acc.add(*k, i, cap);
                else
                    acc.has_na = true;
            }
            return acc;
        },
        [cap](SmallestDistinct<K> a, const SmallestDistinct<K> &b) {
            a.merge(b, cap);
            return a;
        });
}

template <class K>
QVariantList unique_list(const SmallestDistinct<K> &found, std::int64_t max_values,
                         const std::function<QVariant(const K &, std::int64_t)> &to_value) {
    QVariantList out;
    if (found.has_na) {
        if (max_values == 0)
            return out;
        out << QVariant(); // the one missing entry comes first, so a cut never drops it
    }
    for (const auto &[k, row] : found.kept) {
        if (max_values >= 0 && out.size() >= max_values)
            break;
        out << to_value(k, row);
    }
    return out;
}

} // namespace

QVariantList unique_values(const Column &c, std::int64_t max_values) {
    const std::int64_t n = c.size();
    if (c.dtype() == DType::OBJECT || c.dtype() == DType::CATEGORY) {
        const auto found = smallest_distinct<std::string_view>(n, max_values, [&](std::int64_t i) -> std::optional<std::string_view> {
            if (c.is_na(i))
                return std::nullopt;
            return c.str(i);
        });
        return unique_list<std::string_view>(found, max_values, [](const std::string_view &s, std::int64_t) {
            return QVariant(QString::fromUtf8(s.data(), qsizetype(s.size())));
        });
    }
    const std::uint8_t *valid = c.validity_data();
    if (c.dtype() == DType::DATETIME) {
        const std::int64_t *v = c.values<std::int64_t>().data();
        const auto found = smallest_distinct<std::int64_t>(n, max_values, [&](std::int64_t i) -> std::optional<std::int64_t> {
            if ((valid && !valid[i]) || v[i] == NAT)
                return std::nullopt;
            return v[i];
        });
        return unique_list<std::int64_t>(found, max_values, [](const std::int64_t &ns, std::int64_t) {
            return QVariant::fromValue(DateTimeNs{ns});
        });
    }
    const auto scalar_at = [&c](const auto &, std::int64_t row) { return c.scalar(row).to_variant(); };
    if (c.dtype() == DType::INT64) {
        const std::int64_t *v = c.values<std::int64_t>().data();
        const auto found = smallest_distinct<std::int64_t>(n, max_values, [&](std::int64_t i) -> std::optional<std::int64_t> {
            if (valid && !valid[i])
                return std::nullopt;
            return v[i];
        });
        return unique_list<std::int64_t>(found, max_values, [](const std::int64_t &k, std::int64_t) {
            return QVariant(qlonglong(k));
        });
    }
    if (dtype_is_signed_integer(c.dtype()) || c.dtype() == DType::TIMEDELTA) {
        const auto found = smallest_distinct<std::int64_t>(n, max_values, [&](std::int64_t i) -> std::optional<std::int64_t> {
            if (c.is_na(i))
                return std::nullopt;
            return c.scalar(i).as_int();
        });
        return unique_list<std::int64_t>(found, max_values, scalar_at);
    }
    if (dtype_is_integer(c.dtype())) { // unsigned: exact beyond 2^53
        const auto found = smallest_distinct<std::uint64_t>(n, max_values, [&](std::int64_t i) -> std::optional<std::uint64_t> {
            if (c.is_na(i))
                return std::nullopt;
            return c.scalar(i).as_uint();
        });
        return unique_list<std::uint64_t>(found, max_values, scalar_at);
    }
    // Floats and booleans order as numbers; -0.0 and 0.0 are one value.
    const auto found = smallest_distinct<double>(n, max_values, [&](std::int64_t i) -> std::optional<double> {
        if (c.is_na(i))
            return std::nullopt;
        const double d = c.as_double(i);
        return d == 0 ? 0.0 : d;
    });
    return unique_list<double>(found, max_values, scalar_at);
}

namespace {

// Distinct non-missing keys. Parallel chunks first sort their rows into shards by hash, then
// each shard's keys go into a set of its own, so no set is shared or merged and a column of
// all-distinct texts costs about what one of few values does.
template <class K, class KeyOf>
std::int64_t count_distinct(std::int64_t n, KeyOf key) {
    if (n < 200000) {
        FlatSet<K> set;
        std::int64_t count = 0;
        for (std::int64_t i = 0; i < n; ++i)
            if (const std::optional<K> k = key(i))
                count += set.insert(*k) ? 1 : 0;
        return count;
    }
    constexpr int SHARD_BITS = 6, SHARDS = 1 << SHARD_BITS;
    constexpr std::int64_t CHUNK = 1 << 16; // row offsets within a chunk fit 16 bits
    const std::int64_t chunks = (n + CHUNK - 1) / CHUNK;
    std::vector<std::array<std::vector<std::uint16_t>, SHARDS>> parts(static_cast<std::size_t>(chunks));
    auto shard_of = [](const K &k) {
        return int((std::uint64_t(std::hash<K>{}(k)) * 0x9E3779B97F4A7C15ULL) >> (64 - SHARD_BITS));
    };
    tbb::parallel_for(std::int64_t(0), chunks, [&](std::int64_t c) {
        auto &part = parts[std::size_t(c)];
        const std::int64_t end = std::min(n, (c + 1) * CHUNK);
        // A chunk of few values hands on only each value's first row; once it has seen many it
        // stops trying, as the shards find the repeats anyway.
        FlatSet<K> local;
        int local_count = 0;
        for (std::int64_t i = c * CHUNK; i < end; ++i) {
            const std::optional<K> k = key(i);
            if (!k)
                continue;
            if (local_count <= 4096) {
                if (!local.insert(*k))
                    continue;
                ++local_count;
            }
            part[std::size_t(shard_of(*k))].push_back(std::uint16_t(i - c * CHUNK));
        }
    });
    std::atomic<std::int64_t> total{0};
    tbb::parallel_for(0, SHARDS, [&](int s) {
        FlatSet<K> set;
        std::int64_t count = 0;
        for (std::int64_t c = 0; c < chunks; ++c)
            for (std::uint16_t off : parts[std::size_t(c)][std::size_t(s)])
                count += set.insert(*key(c * CHUNK + off)) ? 1 : 0;
        total += count;
    });
    return total.load();
}

} // namespace

std::int64_t unique_values_count(const Column &c) {
    const std::int64_t n = c.size();
    if (c.dtype() == DType::OBJECT || c.dtype() == DType::CATEGORY)
        return count_distinct<std::string_view>(n, [&](std::int64_t i) -> std::optional<std::string_view> {
            if (c.is_na(i))
                return std::nullopt;
            return c.str(i);
        });
    if (c.dtype() == DType::INT64) {
        const std::int64_t *v = c.values<std::int64_t>().data();
        const std::uint8_t *valid = c.validity_data();
        return count_distinct<std::uint64_t>(n, [v, valid](std::int64_t i) -> std::optional<std::uint64_t> {
            if (valid && !valid[i])
                return std::nullopt;
            return std::uint64_t(v[i]);
        });
    }
    const bool is_float = dtype_is_float(c.dtype());
    return count_distinct<std::uint64_t>(n, [&](std::int64_t i) -> std::optional<std::uint64_t> {
        if (c.is_na(i))
            return std::nullopt;
        const Scalar s = c.scalar(i);
        if (!is_float)
            return s.as_uint();
        double d = s.as_double();
        if (d == 0)
            d = 0; // -0.0 and 0.0 are one value
        std::uint64_t key;
        std::memcpy(&key, &d, 8);
        return key;
    });
}

namespace {

// True when some non-missing key occurs twice. Parallel chunks sort their rows into shards by
// hash (a chunk first looks for a repeat among its own first keys, where ties show at once),
// then each shard looks for a repeat in a set sized for it; the first repeat stops them all.
template <class K, class KeyOf>
bool has_repeated_key(std::int64_t n, KeyOf key) {
    if (n < 200000) {
        FlatSet<K> set;
        set.reserve(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i)
            if (const std::optional<K> k = key(i); k && !set.insert(*k))
                return true;
        return false;
    }
    constexpr int SHARD_BITS = 6, SHARDS = 1 << SHARD_BITS;
    constexpr std::int64_t CHUNK = 1 << 16; // row offsets within a chunk fit 16 bits
    const std::int64_t chunks = (n + CHUNK - 1) / CHUNK;
    std::vector<std::array<std::vector<std::uint16_t>, SHARDS>> parts(static_cast<std::size_t>(chunks));
    auto shard_of = [](const K &k) {
        return int((std::uint64_t(std::hash<K>{}(k)) * 0x9E3779B97F4A7C15ULL) >> (64 - SHARD_BITS));
    };
    std::atomic<bool> found{false};
    tbb::parallel_for(std::int64_t(0), chunks, [&](std::int64_t c) {
        if (found.load(std::memory_order_relaxed))
            return;
        auto &part = parts[std::size_t(c)];
        for (auto &p : part)
            p.reserve(std::size_t(CHUNK / SHARDS + CHUNK / (SHARDS * 4)));
        const std::int64_t begin = c * CHUNK, end = std::min(n, (c + 1) * CHUNK);
        FlatSet<K> local;
        local.reserve(4096);
        for (std::int64_t i = begin; i < end; ++i) {
            const std::optional<K> k = key(i);
            if (!k)
                continue;
            if (i - begin < 4096 && !local.insert(*k)) {
                found = true;
                return;
            }
            part[std::size_t(shard_of(*k))].push_back(std::uint16_t(i - begin));
        }
    });
    if (found)
        return true;
    tbb::parallel_for(0, SHARDS, [&](int s) {
        std::size_t size = 0;
        for (std::int64_t c = 0; c < chunks; ++c)
            size += parts[std::size_t(c)][std::size_t(s)].size();
        FlatSet<K> set;
        set.reserve(size);
        for (std::int64_t c = 0; c < chunks; ++c) {
            if (found.load(std::memory_order_relaxed))
                return;
            for (std::uint16_t off : parts[std::size_t(c)][std::size_t(s)])
                if (!set.insert(*key(c * CHUNK + off))) {
                    found = true;
                    return;
                }
        }
    });
    return found.load();
}

// The column's raw values as keys, missing rows as nullopt; -0.0 and 0.0 are one value.
template <class T>
bool has_repeated_number(const Column &c) {
    const T *v = c.values<T>().data();
    const std::uint8_t *valid = c.validity_data();
    if constexpr (std::is_floating_point_v<T>) {
        return has_repeated_key<std::uint64_t>(c.size(), [v, valid](std::int64_t i) -> std::optional<std::uint64_t> {
            double d = double(v[i]);
            if ((valid && !valid[i]) || std::isnan(d))
                return std::nullopt;
            if (d == 0)
                d = 0;
            std::uint64_t key;
            std::memcpy(&key, &d, 8);
            return key;
        });
    } else {
        return has_repeated_key<std::uint64_t>(c.size(), [v, valid](std::int64_t i) -> std::optional<std::uint64_t> {
            if (valid && !valid[i])
                return std::nullopt;
            return std::uint64_t(v[i]);
        });
    }
}

} // namespace

bool column_values_unique(const Column &c) {
    // The missing values are one value: two of them repeat.
    if (c.null_count() > 1)
        return false;
    switch (c.dtype()) {
    case DType::OBJECT:
    case DType::CATEGORY:
        return !has_repeated_key<std::string_view>(c.size(), [&c](std::int64_t i) -> std::optional<std::string_view> {
            if (c.is_na(i))
                return std::nullopt;
            return c.str(i);
        });
    case DType::DATETIME:
    case DType::TIMEDELTA: {
        const std::int64_t *v = c.values<std::int64_t>().data();
        const std::uint8_t *valid = c.validity_data();
        return !has_repeated_key<std::uint64_t>(c.size(), [v, valid](std::int64_t i) -> std::optional<std::uint64_t> {
            if ((valid && !valid[i]) || v[i] == NAT)
                return std::nullopt;
            return std::uint64_t(v[i]);
        });
    }
    case DType::INT8: return !has_repeated_number<std::int8_t>(c);
    case DType::INT16: return !has_repeated_number<std::int16_t>(c);
    case DType::INT32: return !has_repeated_number<std::int32_t>(c);
    case DType::INT64: return !has_repeated_number<std::int64_t>(c);
    case DType::UINT8:
    case DType::BOOL: return !has_repeated_number<std::uint8_t>(c);
    case DType::UINT16: return !has_repeated_number<std::uint16_t>(c);
    case DType::UINT32: return !has_repeated_number<std::uint32_t>(c);
    case DType::UINT64: return !has_repeated_number<std::uint64_t>(c);
    case DType::FLOAT32: return !has_repeated_number<float>(c);
    case DType::FLOAT64: return !has_repeated_number<double>(c);
    }
    return true;
}

} // namespace velmoracore
