// HANDLE_MISSING: delete rows, fill with average/minimum/maximum/custom value, or polynomial
// interpolation.

#include "core/base/vmr_error.h"
#include "core/data/col_stats.h"
#include "core/data/steps/date_parser.h"
#include "core/data/steps/key_util.h"
#include "core/data/steps/step_executor.h"

#include <algorithm>
#include <cmath>

namespace velmoracore::steps {

namespace {

// The quadratic interpolating spline through every known point, as scipy's interp1d with
// kind=2 fits it (pandas' polynomial interpolation of order 2): B-splines of degree 2 with
// triple knots at both ends and single knots at the midpoints between neighbouring points,
// leaving out the first and the last midpoint. x holds each row's position on the axis
// (increasing). Leading and trailing gaps stay missing.
Column interpolate_polynomial(const Column &c, const std::vector<double> &x, const QString &name, const StepStop &stop)
{
    const std::int64_t n = c.size();
    std::vector<double> v(static_cast<std::size_t>(n));
    std::vector<std::int64_t> known;
    for (const auto [b0, e0] : stop.blocks(n))
        for (std::int64_t r = b0; r < e0; ++r) {
            v[std::size_t(r)] = c.as_double(r);
            if (!std::isnan(v[std::size_t(r)]))
                known.push_back(r);
        }
    const std::size_t m = known.size();
    if (m == 0)
        return c;
    if (m < 3)
        throw ValueError(QStringLiteral("Column '%1' has %2 known value(s); polynomial filling needs at least 3")
                             .arg(name)
                             .arg(m));
    // The solve and the evaluation below are passes over the known points and the rows too.
    const std::int64_t mi = std::int64_t(m);
    std::vector<double> px(m), py(m);
    for (const auto [b0, e0] : stop.blocks(mi))
        for (std::int64_t j = b0; j < e0; ++j) {
            px[std::size_t(j)] = x[std::size_t(known[std::size_t(j)])];
            py[std::size_t(j)] = v[std::size_t(known[std::size_t(j)])];
        }
    std::vector<double> t;
    t.reserve(m + 3);
    t.insert(t.end(), 3, px.front());
    for (const auto [b0, e0] : stop.blocks(2, std::max<std::int64_t>(2, mi - 1)))
        for (std::int64_t j = b0; j < e0; ++j)
            t.push_back((px[std::size_t(j) - 1] + px[std::size_t(j)]) / 2);
    t.insert(t.end(), 3, px.back());

    // Knot interval mu with t[mu] <= at < t[mu + 1], and the three B-splines that do not
    // vanish there (B[mu-2], B[mu-1], B[mu]).
    auto interval = [&](double at) {
        const auto it = std::upper_bound(t.begin() + 3, t.begin() + std::ptrdiff_t(m), at);
        return std::size_t(it - t.begin()) - 1;
    };
    auto basis = [&](std::size_t mu, double at, double *b) {
        b[0] = 1;
        double left[3], right[3];
        for (int j = 1; j <= 2; ++j) {
            left[j] = at - t[mu + 1 - std::size_t(j)];
            right[j] = t[mu + std::size_t(j)] - at;
            double saved = 0;
            for (int r = 0; r < j; ++r) {
                const double tmp = b[r] / (right[r + 1] + left[j - r]);
                b[r] = saved + right[r + 1] * tmp;
                saved = left[j - r] * tmp;
            }
            b[j] = saved;
        }
    };

    // Row i of the collocation matrix touches columns i-1..i+1 only: a tridiagonal system.
    // The matrix is totally positive, so elimination without pivoting is stable.
    std::vector<double> sub(m, 0), diag(m, 0), sup(m, 0), coef = py;
    for (const auto [b0, e0] : stop.blocks(mi))
        for (std::size_t i = std::size_t(b0); i < std::size_t(e0); ++i) {
            const std::size_t mu = interval(px[i]);
            double b[3];
            basis(mu, px[i], b);
            for (std::size_t r = 0; r < 3; ++r) {
                const std::ptrdiff_t off = std::ptrdiff_t(mu - 2 + r) - std::ptrdiff_t(i);
                if (off == -1)
                    sub[i] = b[r];
                else if (off == 0)
                    diag[i] = b[r];
                else if (off == 1)
                    sup[i] = b[r];
            }
        }
    for (const auto [b0, e0] : stop.blocks(1, mi))
        for (std::size_t i = std::size_t(b0); i < std::size_t(e0); ++i) {
            const double f = sub[i] / diag[i - 1];
            diag[i] -= f * sup[i - 1];
            coef[i] -= f * coef[i - 1];
        }
    coef[m - 1] /= diag[m - 1];
    // Back from the last point: block k covers the points m - 1 - e0 .. m - 2 - b0.
    for (const auto [b0, e0] : stop.blocks(mi - 1))
        for (std::int64_t k = b0; k < e0; ++k) {
            const std::size_t i = m - 2 - std::size_t(k);
            coef[i] = (coef[i] - sup[i] * coef[i + 1]) / diag[i];
        }

    for (const auto [b0, e0] : stop.blocks(known.front() + 1, known.back()))
        for (std::int64_t r = b0; r < e0; ++r) {
            double &out = v[std::size_t(r)];
            if (!std::isnan(out))
                continue;
            const double at = x[std::size_t(r)];
            const std::size_t mu = interval(at);
            double b[3];
            basis(mu, at, b);
            out = coef[mu - 2] * b[0] + coef[mu - 1] * b[1] + coef[mu] * b[2];
        }
    return Column::from_double(std::move(v));
}

// The positions pandas interpolates along: the row labels when they are increasing integers
// (as after a filter), otherwise the row numbers.
std::vector<double> interpolation_axis(const DataFrame &df, const StepStop &stop)
{
    const std::int64_t n = df.num_rows();
    std::vector<double> x(static_cast<std::size_t>(n));
    for (const auto [b0, e0] : stop.blocks(n))
        for (std::int64_t r = b0; r < e0; ++r)
            x[std::size_t(r)] = double(r);
    const std::optional<Column> &labels = df.index();
    if (!labels || !dtype_is_integer(labels->dtype()) || detail::null_count(*labels, stop) > 0)
        return x;
    std::vector<double> lx(static_cast<std::size_t>(n));
    for (const auto [b0, e0] : stop.blocks(n))
        for (std::int64_t r = b0; r < e0; ++r) {
            lx[std::size_t(r)] = labels->as_double(r);
            if (r > 0 && !(lx[std::size_t(r)] > lx[std::size_t(r - 1)]))
                return x;
        }
    return lx;
}

Column fill_with(const Column &c, const Scalar &value, const StepStop &stop)
{
    if (detail::null_count(c, stop) == 0)
        return c;
    const std::int64_t n = c.size();
    ColumnBuilder b(c.dtype() == DType::CATEGORY ? DType::OBJECT : c.dtype(), c.tz());
    b.reserve(n);
    const Column src = detail::decoded(c, stop);
    for (const auto [b0, e0] : stop.blocks(n))
        for (std::int64_t r = b0; r < e0; ++r)
            b.append(src.is_na(r) ? value : src.scalar(r));
    return b.finish();
}

Scalar custom_value_for(const Column &c, const QVariant &custom, const QString &name)
{
    const QString text = custom.toString();
    const DType t = c.dtype();
    if (t == DType::OBJECT || t == DType::CATEGORY)
        return Scalar::of_text(text);
    if (dtype_is_numeric(t)) {
        bool ok = false;
        const QString s = text.trimmed();
        if (dtype_is_integer(t)) {
            const qlonglong i = s.toLongLong(&ok);
            if (ok)
                return Scalar::of_int(i);
        }
        const double d = s.toDouble(&ok);
        if (!ok)
            throw ValueError(QStringLiteral("'%1' is not a number, so it cannot fill the numeric column '%2'").arg(text, name));
        return Scalar::of_float(d);
    }
    if (t == DType::BOOL) {
        const QString s = text.trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1"))
            return Scalar::of_bool(true);
        if (s == QLatin1String("false") || s == QLatin1String("0"))
            return Scalar::of_bool(false);
        throw ValueError(QStringLiteral("'%1' is not True or False, so it cannot fill column '%2'").arg(text, name));
    }
    if (t == DType::DATETIME) {
        const auto p = dates::parse_datetime(text.trimmed().toStdString());
        if (!p)
            throw ValueError(QStringLiteral("'%1' is not a date, so it cannot fill the date column '%2'").arg(text, name));
        return Scalar::of_datetime(p->ns);
    }
    throw ValueError(QStringLiteral("Column '%1' cannot be filled with a custom value").arg(name));
}

} // namespace

DataFrame handle_missing(const DataFrame &df, const QString &technique, const QStringList &columns_in,
                         const QVariant &custom_value, const StepStop &stop)
{
    for (const QString &c : columns_in)
        detail::need_column(df, c);
    const bool all = columns_in.isEmpty();
    const QStringList columns = all ? df.columns() : columns_in;
    const QString tech = technique.trimmed().toLower();
    if (tech == QLatin1String("delete")) {
        std::vector<std::uint8_t> keep(static_cast<std::size_t>(df.num_rows()), 1);
        for (const QString &name : columns) {
            const Column &c = df.column(name);
            if (detail::null_count(c, stop) == 0)
                continue;
            for (const auto [b0, e0] : stop.blocks(c.size()))
                for (std::int64_t r = b0; r < e0; ++r)
                    if (c.is_na(r))
                        keep[std::size_t(r)] = 0;
        }
        return detail::filter_rows(df, keep, stop);
    }
    DataFrame out = df;
    std::vector<double> axis;
    for (const QString &name : columns) {
        const Column &c = df.column(name);
        const DType t = c.dtype();
        if (detail::null_count(c, stop) == 0)
            continue;
        if (tech == QLatin1String("average") || tech == QLatin1String("polynomial")) {
            if (!dtype_is_numeric(t)) {
                if (all)
                    continue; // only the numeric columns when none was chosen
                throw ValueError(QStringLiteral("Column '%1' does not hold numbers, so its missing values cannot be replaced by %2")
                                     .arg(name, tech == QLatin1String("average") ? QStringLiteral("the average")
                                                                                  : QStringLiteral("interpolation")));
            }
            if (tech == QLatin1String("polynomial")) {
                if (axis.empty())
                    axis = interpolation_axis(df, stop);
                out.set_column(name, interpolate_polynomial(c, axis, name, stop));
                continue;
            }
            // pandas' mean (the generated code's s.mean()) to the bit: numpy's sum, not a running one
            const double mean = numpy_column_mean(c, stop);
            if (std::isnan(mean))
                continue; // nothing to average: stays missing, as pandas
            // A float32 column stays float32, as pandas' fillna keeps it (its mean is a float32);
            // integers with gaps become float64 there too.
            const Column typed = t == DType::FLOAT32 || t == DType::FLOAT64 ? c : detail::ints_to_decimals(c, stop);
            out.set_column(name, fill_with(typed, Scalar::of_float(mean), stop));
        } else if (tech == QLatin1String("minimum") || tech == QLatin1String("maximum")) {
            if (t == DType::BOOL) {
                if (all)
                    continue;
                throw ValueError(QStringLiteral("Column '%1' holds True/False values; use a custom value").arg(name));
            }
            const detail::KeyCol k = detail::make_key(c, true, stop);
            std::int64_t best = -1;
            const bool mn = tech == QLatin1String("minimum");
            for (const auto [b0, e0] : stop.blocks(c.size()))
                for (std::int64_t r = b0; r < e0; ++r) {
                    if (k.is_na(r))
                        continue;
                    if (best < 0 || (mn ? k.compare(r, best) < 0 : k.compare(r, best) > 0))
                        best = r;
                }
            if (best < 0)
                continue;
            Scalar pick = detail::decoded(c, stop).scalar(best);
            // Of -0.0 and 0.0, the one pandas' min or max of the present values keeps.
            if (dtype_is_float(t) && pick.as_double() == 0)
                pick = Scalar::of_float(numpy_zero_extreme(c, mn, true));
            out.set_column(name, fill_with(c, pick, stop));
        } else if (tech == QLatin1String("custom")) {
            out.set_column(name, fill_with(c, custom_value_for(c, custom_value, name), stop));
        } else {
            throw ValueError(QStringLiteral("Unknown technique '%1' for missing values").arg(technique));
        }
    }
    if (tech != QLatin1String("average") && tech != QLatin1String("minimum") && tech != QLatin1String("maximum")
        && tech != QLatin1String("custom") && tech != QLatin1String("polynomial"))
        throw ValueError(QStringLiteral("Unknown technique '%1' for missing values").arg(technique));
    return out;
}

} // namespace velmoracore::steps
