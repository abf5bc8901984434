/*
 * Holds the table of built-in functions of the formula language and the row, column and unsigned
 * arithmetic behind them. The table is built once, on first use; find_builtin hands out an entry
 * whose impl takes the argument columns, the row count and the text position for errors. Row-wise
 * functions go through map_rows, which turns each row into Cells, calls the function on blocks in
 * parallel and lets collect choose the column type from the results. Statistics walk whole columns
 * instead. Long passes report to eval_stop(), and add_exact_unsigned wraps some entries after they
 * are inserted, so that order matters.
 */
#include "core/data/expr/expr_functions.h"

#include "core/data/expr/expr_parser.h"
#include "core/data/steps/date_parser.h"
#include "core/data/value_format.h"

#include <QDateTime>
#include <QHash>
#include <QTimeZone>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>

namespace velmoracore::expr::detail {

namespace {

// NaN is how a missing value travels through decimal columns, so a number function returns it to
// say "no value".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNsPerSec = 1000000000LL;
// 86,400,000,000,000 ns; a date is held as nanoseconds since 1970-01-01, so dividing by this
// (rounding down) gives the day number.
constexpr std::int64_t kNsPerDay = 86400LL * kNsPerSec;

// One value of one row, for the row-wise functions.
struct Cell {
    // The type tag decides which of the fields below may be read; a default Cell is the missing
    // value, which is why functions return Cell() for it.
    VT t = VT::Null;
    double d = 0;
    std::int64_t i = 0; // Int, Date
    // With u set, i = -1 stands for 18446744073709551615, so a negative i in an unsigned cell
    // means a value of 2^63 or more.
    bool u = false;     // Int: i holds the bits of an unsigned value
    bool b = false;
    // A borrowed view into the argument's column, so the column has to outlive the cell; texts
    // made by a function go into q with owns_q set.
    std::string_view sv;
    QString q;
    bool owns_q = false;

    bool null() const { return t == VT::Null; }
    // Truth values count as numbers here, 1 and 0, so arithmetic functions accept them; ISNUMBER
    // makes its own, narrower test.
    bool numeric() const { return t == VT::Num || t == VT::Int || t == VT::Bool; }
    double num() const
    {
        // An unsigned cell is reread through uint64 before it becomes a double; otherwise 2^64 - 1
        // would turn into -1. Types that are not numeric give NaN.
        return t == VT::Num ? d : t == VT::Int ? (u ? double(std::uint64_t(i)) : double(i)) : t == VT::Bool ? double(b) : kNaN;
    }
    QString text() const
    {
        // Call it on text cells only: for other types sv is empty and the result would be an empty
        // text. display_text covers the other types.
        if (owns_q)
            return q;
        return QString::fromUtf8(sv.data(), qsizetype(sv.size()));
    }
    static Cell of_num(double v)
    {
        // A NaN leaves the cell missing, so a function can pass on the NaN of a missing argument
        // without a test of its own. Infinities stay numbers.
        Cell c;
        if (!std::isnan(v)) {
            c.t = VT::Num;
            c.d = v;
        }
        return c;
    }
    static Cell of_int(std::int64_t v)
    {
        // The cell is signed; a caller holding unsigned bits sets u afterwards, as round_cell and
        // the VALUE function do.
        Cell c;
        c.t = VT::Int;
        c.i = v;
        return c;
    }
    static Cell of_bool(bool v)
    {
        Cell c;
        c.t = VT::Bool;
        c.b = v;
        return c;
    }
    static Cell of_text(QString v)
    {
        Cell c;
        c.t = VT::Text;
        c.q = std::move(v);
        c.owns_q = true;
        return c;
    }
    static Cell of_date(std::int64_t ns)
    {
        // NAT is the mark of a missing date and becomes a missing cell, so a Date cell made here
        // never holds it.
        Cell c;
        if (ns != NAT) {
            c.t = VT::Date;
            c.i = ns;
        }
        return c;
    }
};

// The u flag counts only on whole numbers, hence the type test beside it.
bool is_unsigned(const Val &v)
{
    return v.t == VT::Int && v.u;
}

// Reads one row of an argument as a Cell. Text is borrowed, not copied, which keeps a row-wise
// pass from allocating for its inputs.
Cell cell_at(const Val &v, std::int64_t row)
{
    Cell c;
    if (!v.present(row))
        return c;
    // at() gives the index to read for this row; map_rows counts on it when a one-value argument
    // stands beside full columns.
    const std::int64_t k = v.at(row);
    c.t = v.t;
    switch (v.t) {
    case VT::Num: c.d = v.d[k]; break;
    case VT::Int: c.i = v.i[k]; c.u = v.u; break;
    case VT::Date: c.i = v.i[k]; break;
    case VT::Bool: c.b = v.b[k] != 0; break;
    case VT::Text: c.sv = v.s[k]; break;
    case VT::Null: break;
    }
    return c;
}

// The text form that text functions, and columns of mixed types, use for a value. Missing gives an
// empty text, so a function that must keep it missing has to test null() first, as LEFT does and
// CONCAT does not.
QString display_text(const Cell &c)
{
    switch (c.t) {
    case VT::Null: return QString();
    case VT::Num: return Scalar::of_float(c.d).to_string();
    case VT::Int: return c.u ? QString::number(quint64(c.i)) : QString::number(c.i);
    case VT::Bool: return c.b ? QStringLiteral("True") : QStringLiteral("False");
    case VT::Text: return c.text();
    case VT::Date: return Scalar::of_datetime(c.i).to_string();
    }
    return QString();
}

// Texts are counted and cut in characters (code points), as Python counts them: a character
// past U+FFFF is one, not its two UTF-16 units.
bool pair_at(const QString &s, qsizetype k)
{
    // A lone surrogate is no pair and counts as one character, so the walks below always move
    // forward and never read past the end.
    return s.at(k).isHighSurrogate() && k + 1 < s.size() && s.at(k + 1).isLowSurrogate();
}

// The unit index `chars` characters after unit index `from` (or the end).
qsizetype unit_at(const QString &s, std::int64_t chars, qsizetype from = 0)
{
    // A count of zero or less returns `from` itself, and one past the end stops at the end. LEFT
    // and MID rely on both: LEFT(s, -1) is an empty text and LEFT("ab", 9) is "ab".
    qsizetype k = from;
    for (std::int64_t c = 0; c < chars && k < s.size(); ++c)
        k += pair_at(s, k) ? 2 : 1;
    return k;
}

// Characters in the first `units` units of s.
std::int64_t char_count(const QString &s, qsizetype units = -1)
{
    // Without `units` the whole text is counted; FIND passes the unit index of its hit to learn
    // how many characters come before it.
    const qsizetype end = units < 0 ? s.size() : std::min(units, s.size());
    std::int64_t n = 0;
    for (qsizetype k = 0; k < end; ++n)
        k += pair_at(s, k) ? 2 : 1;
    return n;
}

// Raises the error for an argument of the wrong kind. Being noreturn, it lets the need_ functions
// end on it without a return value. Only the type of `got` is read, so callers holding a column
// pass a Cell with nothing but t set.
[[noreturn]] void type_error(const char *fn, const char *what, const Cell &got, int pos)
{
    throw ExprError(QStringLiteral("%1 needs %2, but was given %3 (at position %4)")
                        .arg(QLatin1String(fn), QLatin1String(what), type_text(got.t))
                        .arg(pos),
                    pos);
}

// Missing comes back as NaN while a text or a date is an error, so a function can tell "no value"
// from "wrong kind of value" without looking at the type.
double need_num(const Cell &c, const char *fn, int pos)
{
    if (c.null())
        return kNaN;
    if (!c.numeric())
        type_error(fn, "a number", c, pos);
    return c.num();
}

// Reads a count or a position. Decimals are cut toward zero, 2.9 to 2 and -2.9 to -2, and what
// does not fit int64 is treated as missing rather than as an error.
std::optional<std::int64_t> need_int(const Cell &c, const char *fn, int pos)
{
    if (c.null())
        return std::nullopt;
    if (c.t == VT::Int) {
        if (c.u && c.i < 0)
            return std::nullopt; // past the signed 64 bits
        return c.i;
    }
    if (c.t == VT::Bool)
        return std::int64_t(c.b);
    if (c.t == VT::Num) {
        // Written as a negated range so that NaN fails it too. The upper end is excluded because
        // 2^63 itself is a double but no int64, and casting it would be undefined.
        if (!(c.d >= -0x1p63 && c.d < 0x1p63))
            return std::nullopt; // no whole number of 64 bits
        return std::int64_t(c.d);
    }
    type_error(fn, "a whole number", c, pos);
}

// Accepts a date, or a text the date parser can read. A text it cannot read counts as missing,
// while a number or a truth value is an error.
std::optional<std::int64_t> need_date(const Cell &c, const char *fn, int pos)
{
    if (c.null())
        return std::nullopt;
    if (c.t == VT::Date)
        return c.i;
    if (c.t == VT::Text) {
        const QByteArray u = c.text().toUtf8();
        const auto p = dates::parse_datetime(std::string_view(u.constData(), std::size_t(u.size())));
        if (!p)
            return std::nullopt;
        return p->ns;
    }
    type_error(fn, "a date", c, pos);
}

// 1 true, 0 false, -1 missing (a truth value with a gap stays missing).
int truth(const Cell &c, const char *fn, int pos)
{
    if (c.null())
        return -1;
    if (c.t == VT::Bool)
        return c.b ? 1 : 0;
    type_error(fn, "a condition (true/false)", c, pos);
}

// The way back from the three-valued number of truth(): -1 becomes missing, 1 true and 0 false.
Cell truth_cell(int t)
{
    return t < 0 ? Cell() : Cell::of_bool(t == 1);
}

// f(begin, end) over row blocks, each reported to the evaluation's stop.
template <class F>
void par_blocks(std::int64_t n, F &&f)
{
    // Fetched once on the calling thread and shared by reference with the workers, who each report
    // the rows of their block before computing them.
    const StepStop &stop = eval_stop();
    // Short columns run on the calling thread, where the cost of handing out tasks would outweigh
    // the gain. With n = 0, f is still called once, with an empty range.
    if (n < 32768) {
        stop.rows(n);
        f(std::int64_t(0), n);
        return;
    }
    // f runs on several threads at once, so it may write only to the rows of its own range or to
    // atomics. An exception thrown in a block, such as an ExprError, stops the loop and is
    // rethrown to the caller by TBB.
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 8192), [&](const tbb::blocked_range<std::int64_t> &r) {
        stop.rows(r.size());
        f(r.begin(), r.end());
    });
}

// The values of row results with a validity mask (empty while every row has a value).
template <class T, class Get>
std::pair<std::vector<T>, std::vector<std::uint8_t>> gather_cells(const std::vector<Cell> &out, Get get)
{
    const std::size_t n = out.size();
    // Rows without a value keep 0 here; the mask, not the number, marks them as missing.
    std::vector<T> d(n, T(0));
    std::vector<std::uint8_t> valid;
    for (const auto [b, e] : eval_stop().blocks(std::int64_t(n)))
        for (std::size_t k = std::size_t(b); k < std::size_t(e); ++k) {
            if (out[k].null()) {
                // The mask is made at the first gap and starts as all present. No gap means no
                // mask, which CUMSUM later reads as "every row has a value".
                if (valid.empty())
                    valid.assign(n, 1);
                valid[k] = 0;
            } else {
                d[k] = get(out[k]);
            }
        }
    return {std::move(d), std::move(valid)};
}

// Builds a value from row results; the type follows the results (integers with decimals, or
// unsigned ones past the signed 64 bits, become decimals; anything with texts becomes text).
Val collect(std::vector<Cell> &out, bool scalar)
{
    // Takes the row results and settles the one type of the new column. The order of the branches
    // below is the rule: text first, then dates, decimals, whole numbers, truth values, and a null
    // column when nothing is present.
    bool any_num = false, any_int = false, any_bool = false, any_text = false, any_date = false;
    bool any_signed = false, past_signed = false;
    const std::size_t n = out.size();
    // The results' kinds decide the column's type: a pass of its own before the values' pass.
    for (const auto [b, e] : eval_stop().blocks(std::int64_t(n)))
        for (std::size_t k = std::size_t(b); k < std::size_t(e); ++k) {
            const Cell &c = out[k];
            switch (c.t) {
            case VT::Num: any_num = true; break;
            case VT::Int:
                any_int = true;
                any_signed = any_signed || !c.u;
                // A negative i under the unsigned flag is a value of 2^63 or more, which a signed
                // column cannot hold.
                past_signed = past_signed || (c.u && c.i < 0);
                break;
            case VT::Bool: any_bool = true; break;
            case VT::Text: any_text = true; break;
            case VT::Date: any_date = true; break;
            case VT::Null: break;
            }
        }
    // Whole numbers that are all unsigned stay unsigned; beside signed ones, those past the
    // signed 64 bits make decimals.
    const bool unsigned_ints = any_int && !any_signed;
    // Example: results 5 (signed) and 2^63 (unsigned) have no common whole type, so the column
    // becomes decimals; with both unsigned it stays whole.
    any_num = any_num || (past_signed && any_signed);
    Val v;
    // Dates mixed with numbers or truth values have no common type and fall to text; dates with
    // gaps alone stay dates.
    if (any_text || (any_date && (any_num || any_int || any_bool))) {
        // The store is shared with the new value, because the column's texts have to live as long
        // as the value that shows them.
        auto store = std::make_shared<std::vector<std::string>>(n);
        std::vector<std::uint8_t> valid(n, 1);
        for (const auto [b, e] : eval_stop().blocks(std::int64_t(n)))
            for (std::int64_t k = b; k < e; ++k) {
                if (out[k].null())
                    valid[k] = 0;
                else if (out[k].t == VT::Text && !out[k].owns_q)
                    (*store)[k] = std::string(out[k].sv);
                else
                    (*store)[k] = display_text(out[k]).toStdString();
            }
        // The mask is handed over even when no row is missing, unlike the lazily made ones of
        // gather_cells.
        v = text_vector(store, std::move(valid));
    } else if (any_date) {
        // Missing rows keep the NAT they start with, so a date column needs no mask.
        std::vector<std::int64_t> d(n, NAT);
        for (const auto [b, e] : eval_stop().blocks(std::int64_t(n)))
            for (std::size_t k = std::size_t(b); k < std::size_t(e); ++k)
                if (!out[k].null())
                    d[k] = out[k].i;
        v = date_vector(std::move(d));
    } else if (any_num || (any_int && any_bool)) {
        std::vector<double> d(n);
        for (const auto [b, e] : eval_stop().blocks(std::int64_t(n)))
            for (std::size_t k = std::size_t(b); k < std::size_t(e); ++k)
                d[k] = out[k].null() ? kNaN : out[k].num();
        v = num_vector(std::move(d));
    } else if (any_int) {
        // The raw bits are copied whatever their sign; the flag set below tells how to read them.
        auto [d, valid] = gather_cells<std::int64_t>(out, [](const Cell &c) { return c.i; });
        v = int_vector(std::move(d), std::move(valid));
        v.u = unsigned_ints;
    } else if (any_bool) {
        auto [d, valid] = gather_cells<std::uint8_t>(out, [](const Cell &c) { return std::uint8_t(c.b); });
        v = bool_vector(std::move(d), std::move(valid));
    } else {
        return make_null();
    }
    // A result from constant arguments alone stays a one-value result, so it can stand beside
    // columns of any length.
    v.scalar = scalar;
    if (scalar)
        v.n = 1;
    return v;
}

// Runs f(cells) on every row; cells holds the arguments of that row.
template <class F>
Val map_rows(std::vector<Val> &args, std::int64_t rows, F f)
{
    // Arguments that are all constants, or none at all, are computed for one row only; one real
    // column is enough to need every row.
    bool scalar = true;
    for (const Val &a : args)
        scalar = scalar && a.scalar;
    const std::int64_t n = scalar ? 1 : rows;
    // Every row owns its slot in `out`, so the blocks write without a lock, and collect looks at
    // the results only after the parallel pass has ended.
    std::vector<Cell> out(static_cast<std::size_t>(n));
    par_blocks(n, [&](std::int64_t b, std::int64_t e) {
        // One set of argument cells per block, refilled for each row, saves an allocation a row. f
        // must not keep a reference to it past its call.
        std::vector<Cell> cells(args.size());
        for (std::int64_t r = b; r < e; ++r) {
            for (std::size_t k = 0; k < args.size(); ++k)
                cells[k] = cell_at(args[k], r);
            out[std::size_t(r)] = f(cells);
        }
    });
    return collect(out, scalar);
}

// Fast path for number -> number functions.
template <class F>
Val map_num1(std::vector<Val> &args, std::int64_t rows, const char *name, int pos, F f)
{
    // Skips Cells and collect: the type is checked once for the column and the result is always
    // decimal, so whole numbers pass through doubles.
    Val &a = args[0];
    if (a.t == VT::Null)
        return make_null();
    if (!a.is_numeric()) {
        // An otherwise empty Cell carries the column's type into the error message.
        Cell c;
        c.t = a.t;
        type_error(name, "a number", c, pos);
    }
    const std::int64_t n = a.scalar ? 1 : rows;
    std::vector<double> out(static_cast<std::size_t>(n));
    par_blocks(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
            const double x = a.num(r);
            // Missing rows never reach f, so f need not handle NaN. A NaN that f returns, as SQRT
            // does for -1, becomes a missing value.
            out[std::size_t(r)] = std::isnan(x) ? kNaN : f(x);
        }
    });
    Val v = num_vector(std::move(out));
    v.scalar = a.scalar;
    if (a.scalar)
        v.n = 1;
    return v;
}

// Whole-column values of a numeric argument, missing left out.
std::vector<double> present_numbers(const Val &a, std::int64_t rows, const char *name, int pos)
{
    // A column with no type has no numbers to give, which is not an error; the statistics then
    // work on an empty list.
    if (a.t == VT::Null)
        return {};
    if (!a.is_numeric()) {
        Cell c;
        c.t = a.t;
        type_error(name, "numbers", c, pos);
    }
    // A constant counts as one value, not as one per row, so SUM(5) is 5 whatever the length of
    // the frame.
    const std::int64_t n = a.scalar ? 1 : rows;
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (const auto [b, e] : eval_stop().blocks(n))
        for (std::int64_t r = b; r < e; ++r) {
            const double x = a.num(r);
            // NaN has to go: it would break the ordering that selection and nth_element depend on,
            // and spread through every sum.
            if (!std::isnan(x))
                out.push_back(x);
        }
    return out;
}

// Shared by stat_fn and aggregate. Std and Var are the sample forms, dividing by n - 1.
enum class Agg { Sum, Avg, Min, Max, Count, Median, Std, Var };

// The sum of f(x) over v in order, a look at the stop every block.
template <class F>
double sum_in_order(const std::vector<double> &v, const StepStop &stop, F f)
{
    // One thread, first value to last: decimal addition depends on order, so splitting the sum
    // could change its last digits from run to run.
    double s = 0;
    for (const auto [b, e] : stop.blocks(std::int64_t(v.size())))
        for (std::int64_t k = b; k < e; ++k)
            s += f(v[std::size_t(k)]);
    return s;
}

// The plain sum, as the general form with f(x) = x.
double sum_in_order(const std::vector<double> &v, const StepStop &stop)
{
    return sum_in_order(v, stop, [](double x) { return x; });
}

// v reordered so that v[k] holds the value a sort would put there, the values before it not
// greater and those after it not less: partitions of the part holding k, each a pass that looks
// at the stop (a sort has nowhere to look), until the part is short enough for nth_element.
void select_kth(std::vector<double> &v, std::size_t k, const StepStop &stop)
{
    // Needs k < v.size() and no NaN in v. The wanted value always lies in [lo, hi), and each round
    // narrows that range around k.
    std::size_t lo = 0, hi = v.size();
    // A part that shrinks slowly (values chosen against the pivot rule) goes to nth_element.
    for (int rounds = 0; hi - lo > std::size_t(StepStop::kPollRows) && rounds < 64; ++rounds) {
        const double a = v[lo], b = v[lo + (hi - lo) / 2], c = v[hi - 1];
        // The middle one of the first, middle and last value: for 9, 1 and 5, max(min(9, 1),
        // min(max(9, 1), 5)) = max(1, 5) = 5. Already sorted input is thus split near its middle.
        const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        // Three parts: < pivot, == pivot, > pivot.
        std::size_t lt = lo, gt = hi, i = lo;
        std::int64_t since = 0;
        while (i < gt) {
            if (++since == StepStop::kPollRows) {
                stop.rows(since);
                since = 0;
            }
            const double x = v[i];
            if (x < pivot)
                std::swap(v[lt++], v[i++]);
            else if (x > pivot)
                std::swap(v[i], v[--gt]);
            else
                ++i;
        }
        // Reports the rest that did not fill a whole poll block.
        stop.rows(since);
        if (k < lt)
            hi = lt;
        else if (k >= gt)
            lo = gt;
        else
            return; // v[k] is the pivot
    }
    stop.rows(std::int64_t(hi - lo));
    // Only the remaining range needs ordering; what lies outside it is already on the correct side
    // of k.
    std::nth_element(v.begin() + std::ptrdiff_t(lo), v.begin() + std::ptrdiff_t(k), v.begin() + std::ptrdiff_t(hi));
}

// Quantile q of v with linear interpolation between the order statistics, as a sort would give
// it: the value at the lower rank by selection, the next one the least of those after it.
double quantile_selected(std::vector<double> &v, double q, const StepStop &stop)
{
    // Must come before the rank is worked out, since v.size() - 1 would wrap around for an empty
    // list.
    if (v.empty())
        return kNaN;
    // Example: 10, 20, 30, 40 with q = 0.5 gives pos = 1.5, so lo = 1, frac = 0.5 and the result
    // is 20 + (30 - 20) * 0.5 = 25.
    const double pos = q * double(v.size() - 1);
    const std::size_t lo = std::size_t(std::floor(pos));
    const double frac = pos - double(lo);
    select_kth(v, lo, stop);
    // With q = 1 the lower rank is the last one and nothing follows it; next then equals v[lo] and
    // the interpolation adds nothing.
    double next = v[lo];
    if (lo + 1 < v.size()) {
        // After select_kth nothing behind lo is smaller than v[lo], but that part is unsorted, so
        // its least value has to be searched for.
        next = v[lo + 1];
        for (const auto [b, e] : stop.blocks(std::int64_t(lo + 2), std::int64_t(v.size())))
            for (std::int64_t k = b; k < e; ++k)
                next = std::min(next, v[std::size_t(k)]);
    }
    return v[lo] + (next - v[lo]) * frac;
}

// stop: a whole column's is the evaluation's; a row's few values take none.
double aggregate(Agg agg, std::vector<double> &v, const StepStop &stop)
{
    // v may be left in another order, as the median selects in place. It must hold no NaN. An
    // empty list gives 0 for Count and Sum and NaN, hence missing, for the others.
    const std::size_t n = v.size();
    switch (agg) {
    case Agg::Count: return double(n);
    case Agg::Sum: return sum_in_order(v, stop);
    case Agg::Avg: return n ? sum_in_order(v, stop) / double(n) : kNaN;
    case Agg::Min:
    case Agg::Max: {
        if (!n)
            return kNaN;
        double best = v[0];
        for (const auto [b, e] : stop.blocks(std::int64_t(n)))
            for (std::int64_t k = b; k < e; ++k)
                if (agg == Agg::Min ? v[std::size_t(k)] < best : v[std::size_t(k)] > best)
                    best = v[std::size_t(k)];
        return best;
    }
    case Agg::Median: return quantile_selected(v, 0.5, stop);
    case Agg::Std:
    case Agg::Var: {
        // The spread of a single value is undefined when dividing by n - 1, so it is missing
        // rather than 0.
        if (n < 2)
            return kNaN;
        // Two passes, mean first and then squared distances. For 1, 2, 3, 4 the mean is 2.5, the
        // squares add up to 5 and the variance is 5 / 3.
        const double mean = sum_in_order(v, stop) / double(n);
        const double var = sum_in_order(v, stop, [mean](double x) { return (x - mean) * (x - mean); }) / double(n - 1);
        return agg == Agg::Var ? var : std::sqrt(var);
    }
    }
    return kNaN;
}

// Builds the impl of one statistic: a single argument is reduced over the whole column to one
// value, several are reduced across each row. The lambda keeps `name` as a bare pointer, so pass a
// string literal.
FnImpl stat_fn(Agg agg, const char *name)
{
    return [agg, name](std::vector<Val> &args, std::int64_t rows, int pos) -> Val {
        if (args.size() == 1) {
            Val &a = args[0];
            // Counting looks only at presence, so it works for every type and has to come before
            // the number check.
            if (agg == Agg::Count) {
                std::int64_t c = 0;
                const std::int64_t n = a.scalar ? 1 : rows;
                for (const auto [b, e] : eval_stop().blocks(n))
                    for (std::int64_t r = b; r < e; ++r)
                        c += a.present(r);
                return make_int(a.scalar && a.present(0) ? 1 : c);
            }
            // This also raises the error for texts and dates, so the whole-number paths below come
            // after it.
            std::vector<double> v = present_numbers(a, rows, name, pos);
            // Whole numbers are added as int64, as a double would lose digits past 2^53. With
            // nothing present the result is the whole number 0.
            if (agg == Agg::Sum && a.t == VT::Int) {
                std::int64_t s = 0;
                bool wrapped = false;
                const std::int64_t n = a.scalar ? 1 : rows;
                for (const auto [b, e] : eval_stop().blocks(n))
                    for (std::int64_t r = b; r < e; ++r)
                        if (a.present(r))
                            wrapped |= __builtin_add_overflow(s, a.i[a.at(r)], &s);
                if (wrapped)
                    tell_step(QStringLiteral("SUM of whole numbers passes what int64 holds and is given wrapped around, as numpy "
                                             "adds them"));
                return make_int(s);
            }
            // Taken in int64 so that 2^53 and 2^53 + 1 are told apart. With nothing present the
            // code goes on to aggregate, which gives NaN.
            if ((agg == Agg::Min || agg == Agg::Max) && a.t == VT::Int && !v.empty()) {
                std::int64_t best = 0;
                bool first = true;
                const std::int64_t n = a.scalar ? 1 : rows;
                for (const auto [b, e] : eval_stop().blocks(n))
                    for (std::int64_t r = b; r < e; ++r) {
                        if (!a.present(r))
                            continue;
                        const std::int64_t x = a.i[a.at(r)];
                        if (first || (agg == Agg::Min ? x < best : x > best))
                            best = x;
                        first = false;
                    }
                return make_int(best);
            }
            return make_num(aggregate(agg, v, eval_stop()));
        }
        // Row by row across the arguments.
        // Unsigned arguments (made so as numpy would) add and compare exactly, as unsigned
        // values, a row with nothing present too.
        const bool uns = std::any_of(args.begin(), args.end(), is_unsigned);
        // Set from several worker threads and read after map_rows has joined them.
        std::atomic<bool> wrapped{false};
        // wrapped is captured by reference, which is sound as map_rows finishes before this
        // function returns.
        Val out = map_rows(args, rows, [agg, name, pos, uns, &wrapped](const std::vector<Cell> &cells) {
            std::vector<double> v;
            v.reserve(cells.size());
            bool all_int = true;
            std::int64_t isum = 0;
            // Both signed and unsigned extremes are tracked, and the flag picks the right pair at
            // the end. The start values are the far ends, so the first number always replaces
            // them.
            std::uint64_t least = std::numeric_limits<std::uint64_t>::max(), most = 0;
            std::int64_t sleast = std::numeric_limits<std::int64_t>::max(), smost = std::numeric_limits<std::int64_t>::min();
            for (const Cell &c : cells) {
                if (agg == Agg::Count) {
                    if (!c.null())
                        v.push_back(0);
                    continue;
                }
                const double x = need_num(c, name, pos);
                if (!std::isnan(x)) {
                    v.push_back(x);
                    // A truth value is numeric but not of this type, so one of them among the
                    // arguments turns the row's sum into a decimal.
                    if (c.t == VT::Int) {
                        std::uint64_t us;
                        // The same bits are added either way; what differs is which overflow
                        // counts. 2^63 + 1 passes int64 but not uint64.
                        if (uns ? __builtin_add_overflow(std::uint64_t(isum), std::uint64_t(c.i), &us)
                                : __builtin_add_overflow(isum, c.i, reinterpret_cast<std::int64_t *>(&us))) [[unlikely]]
                            wrapped.store(true, std::memory_order_relaxed);
                        isum = std::int64_t(us);
                        least = std::min(least, std::uint64_t(c.i));
                        most = std::max(most, std::uint64_t(c.i));
                        sleast = std::min(sleast, c.i);
                        smost = std::max(smost, c.i);
                    } else {
                        all_int = false;
                    }
                }
            }
            if (agg == Agg::Count)
                return Cell::of_int(std::int64_t(v.size()));
            // Whole numbers keep their values, as np.minimum and np.maximum keep int64 and uint64.
            const bool extreme = all_int && !v.empty() && (agg == Agg::Min || agg == Agg::Max);
            // A SUM over a row with nothing present also lands here and gives 0, as all_int was
            // never cleared; MIN and MAX over such a row go on to aggregate and are missing.
            if ((agg == Agg::Sum && all_int) || extreme) {
                const std::int64_t signed_extreme = agg == Agg::Min ? sleast : smost;
                Cell r = Cell::of_int(agg == Agg::Sum ? isum
                                      : uns           ? std::int64_t(agg == Agg::Min ? least : most)
                                                      : signed_extreme);
                // Set on every whole result, 0 included. A single signed cell among unsigned ones
                // could make collect turn the column into decimals.
                r.u = uns;
                return r;
            }
            // One default stop shared by all rows and threads, since these few values are already
            // reported by par_blocks.
            static const StepStop row_values;
            return Cell::of_num(aggregate(agg, v, row_values));
        });
        // The running sum is kept for MIN, MAX and the others too, so its overflow matters only
        // for SUM, and only if the column did not become decimals in the end.
        if (wrapped.load() && agg == Agg::Sum && out.t == VT::Int)
            tell_step(QStringLiteral("SUM of whole numbers passes what %1 holds in a row and is given wrapped around, as "
                                     "numpy adds them")
                          .arg(uns ? QStringLiteral("uint64") : QStringLiteral("int64")));
        return out;
    };
}

// Characters a final sigma looks past: marks, format characters, modifiers and the
// apostrophes and points inside words (Unicode's Case_Ignorable).
bool case_ignorable(char32_t cp)
{
    // Categories cover most of these characters; the punctuation below belongs to other categories
    // and has to be listed.
    switch (QChar::category(cp)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
        return true;
    default:
        break;
    }
    switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        return false;
    }
}

// Has a letter case in Unicode's sense. Digits and scripts without case answer false and so end a
// word for the sigma rule.
bool cased(char32_t cp)
{
    return QChar::isLower(cp) || QChar::isUpper(cp) || QChar::isTitleCase(cp);
}

// Whether the capital sigma at k ends a word, and so lowers to final sigma: a cased letter
// before it and none after it, past case-ignorable characters (Unicode's Final_Sigma).
bool final_sigma_at(const QList<uint> &cps, qsizetype k)
{
    // k counts code points, not UTF-16 units. For ΟΔΟΣ the sigma at 3 has a letter before it and
    // none after, so it is final; a sigma standing alone has none before it and is not.
    qsizetype j = k - 1;
    while (j >= 0 && case_ignorable(cps[j]))
        --j;
    if (j < 0 || !cased(cps[j]))
        return false;
    j = k + 1;
    while (j < cps.size() && case_ignorable(cps[j]))
        ++j;
    return !(j < cps.size() && cased(cps[j]));
}

// The text in lower case with Unicode's full mappings, a word's last capital sigma as final
// sigma (as Python's lower() gives it; Qt's maps each character alone).
QString lower_text(const QString &s)
{
    // Without a capital sigma Qt's own mapping is enough, which spares most texts the conversion
    // to code points.
    if (!s.contains(QChar(0x03A3)))
        return s.toLower();
    const QList<uint> cps = s.toUcs4();
    QString out;
    out.reserve(s.size());
    // Start of the stretch not yet written: text between sigmas is lowered in one piece, and each
    // sigma is decided by its neighbours in the original text.
    qsizetype from = 0;
    for (qsizetype k = 0; k < cps.size(); ++k) {
        if (cps[k] != 0x03A3)
            continue;
        out += QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData()) + from, k - from).toLower();
        out += QChar(final_sigma_at(cps, k) ? 0x03C2 : 0x03C3);
        from = k + 1;
    }
    // The stretch after the last sigma, empty when the text ends in one.
    out += QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData()) + from, cps.size() - from).toLower();
    return out;
}

// Gives the first letter of each word in capitals and the others in small letters. Any character
// that is neither letter nor digit starts a new word: "o'neil" gives "O'Neil".
QString proper_case(const QString &s)
{
    QString out;
    out.reserve(s.size());
    bool start = true;
    // Code points are needed only to judge a sigma, so the list stays empty for texts without one.
    const QList<uint> cps = s.contains(QChar(0x03A3)) ? s.toUcs4() : QList<uint>();
    // Two counters run side by side: k in UTF-16 units for reading s, `at` in code points for
    // final_sigma_at, which indexes cps.
    for (qsizetype k = 0, at = 0; k < s.size(); ++at) {
        const qsizetype w = pair_at(s, k) ? 2 : 1;
        const QString ch = s.mid(k, w);
        const char32_t cp = w == 2 ? QChar::surrogateToUcs4(s.at(k), s.at(k + 1)) : s.at(k).unicode();
        if (QChar::isLetter(cp)) {
            // The whole mapping of the character (ß to SS), as Python's upper() and lower(),
            // a word's last sigma as LOWER gives it.
            if (!start && cp == 0x03A3)
                out += QChar(final_sigma_at(cps, at) ? 0x03C2 : 0x03C3);
            else
                out += start ? ch.toUpper() : ch.toLower();
            start = false;
        } else {
            out += ch;
            // A digit does not open a word, so "3rd" keeps its small r.
            start = !QChar::isDigit(cp);
        }
        k += w;
    }
    return out;
}

// Moves a date by calendar months, keeping the time of day. A day the target month lacks becomes
// its last day: 31 January 2024 plus 1 month is 29 February 2024.
std::int64_t add_months(std::int64_t ns, std::int64_t months)
{
    // Rounds down, so a time before 1970 still gets its own day and in_day is never negative.
    const std::int64_t day = floor_div(ns, kNsPerDay);
    const std::int64_t in_day = ns - day * kNsPerDay;
    std::int64_t y;
    unsigned m, d;
    dates::civil_from_days(day, y, m, d);
    // Months on one scale, with January as 0. For January 2024 minus 1, total = 24287; divided by
    // 12 that gives year 2023 and a rest of 11, so December.
    std::int64_t total = y * 12 + (m - 1) + months;
    std::int64_t ny = floor_div(total, 12);
    int nm = int(total - ny * 12) + 1;
    int nd = int(d);
    // Every month has 28 days, so the search can stop there; a date still refused at that point
    // lies outside the years valid_date accepts.
    while (nd > 28 && !dates::valid_date(ny, nm, nd))
        --nd;
    if (!dates::valid_date(ny, nm, nd))
        return NAT;
    return dates::days_from_civil(ny, unsigned(nm), unsigned(nd)) * kNsPerDay + in_day;
}

// A moment split into calendar parts for the date functions; days is the day number since
// 1970-01-01, kept for the weekday and week sums.
struct Civil {
    std::int64_t y;
    unsigned m, d;
    int hour, minute, second;
    std::int64_t days;
};

Civil civil(std::int64_t ns)
{
    Civil c{};
    // Rounding down matters before 1970: -1 ns belongs to day -1 at 23:59:59, where plain division
    // would give day 0.
    c.days = floor_div(ns, kNsPerDay);
    const std::int64_t secs = (ns - c.days * kNsPerDay) / kNsPerSec;
    dates::civil_from_days(c.days, c.y, c.m, c.d);
    c.hour = int(secs / 3600);
    c.minute = int(secs / 60 % 60);
    c.second = int(secs % 60);
    return c;
}

// Length of a time unit in nanoseconds. An empty unit means days, which is how an omitted argument
// arrives. Months and years have no fixed length and end in the error; DATEADD handles them before
// it calls this.
std::int64_t unit_ns(const QString &unit, const char *fn, int pos)
{
    const QString u = unit.trimmed().toLower();
    if (u.isEmpty() || u.startsWith(QLatin1String("day")) || u == QLatin1String("d"))
        return kNsPerDay;
    if (u.startsWith(QLatin1String("hour")) || u == QLatin1String("h"))
        return 3600 * kNsPerSec;
    if (u.startsWith(QLatin1String("minute")) || u == QLatin1String("min"))
        return 60 * kNsPerSec;
    if (u.startsWith(QLatin1String("second")) || u == QLatin1String("s") || u == QLatin1String("sec"))
        return kNsPerSec;
    if (u.startsWith(QLatin1String("week")) || u == QLatin1String("w"))
        return 7 * kNsPerDay;
    throw ExprError(QStringLiteral("%1: unknown unit '%2' at position %3 (use days, hours, minutes, seconds or weeks)")
                        .arg(QLatin1String(fn), unit)
                        .arg(pos),
                    pos);
}

// Whole numbers in order exactly, signed or unsigned (a double would merge them past 2^53).
int whole_order(const Cell &a, const Cell &b)
{
    // Signs are settled first because the bits alone mislead: signed -1 and unsigned 2^64 - 1 are
    // the same pattern.
    const bool a_neg = !a.u && a.i < 0, b_neg = !b.u && b.i < 0;
    if (a_neg != b_neg)
        return a_neg ? -1 : 1;
    if (a_neg)
        return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    // Neither value is negative here, so both can be compared as uint64, whatever their flags.
    const std::uint64_t x = std::uint64_t(a.i), y = std::uint64_t(b.i);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Three-way order for BETWEEN: -1, 0 or 1. Whole numbers are compared exactly, other number pairs
// as doubles, texts by Qt's case-sensitive comparison. Neither cell should be missing, as a gap
// ends in the error below.
int compare_cells(const Cell &a, const Cell &b, const char *fn, int pos)
{
    if (a.t == VT::Int && b.t == VT::Int)
        return whole_order(a, b);
    if (a.numeric() && b.numeric()) {
        const double x = a.num(), y = b.num();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.t == VT::Text && b.t == VT::Text) {
        const int c = a.text().compare(b.text());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.t == VT::Date || b.t == VT::Date) {
        // One date is enough: a text on the other side is parsed, so a date column can be compared
        // with a written date. A text that does not parse leaves the pair without an order and
        // leads to the error.
        const auto x = need_date(a, fn, pos), y = need_date(b, fn, pos);
        if (x && y)
            return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    throw ExprError(QStringLiteral("%1 cannot compare %2 with %3 (at position %4)")
                        .arg(QLatin1String(fn), type_text(a.t), type_text(b.t))
                        .arg(pos),
                    pos);
}

// Equality for ISIN. It never throws: values of different kinds, such as a text and a number, are
// simply not equal, and two missing values are.
bool cells_equal(const Cell &a, const Cell &b)
{
    if (a.null() || b.null())
        return a.null() && b.null();
    // All number kinds meet here, so true equals 1 and 1 equals 1.0; a pair of whole numbers stays
    // out of doubles to remain exact.
    if (a.numeric() && b.numeric()) {
        if (a.t == VT::Int && b.t == VT::Int)
            return whole_order(a, b) == 0;
        return a.num() == b.num();
    }
    if (a.t != b.t)
        return false;
    if (a.t == VT::Text)
        return a.text() == b.text();
    // Only two dates get this far, and they are equal when their nanoseconds are.
    return a.i == b.i;
}

using Table = QHash<QString, FnSpec>;

// Turns a function of one row's cells into a table entry. f is called from several threads at
// once, so it must not change shared state. It may index cells below min_args without a check;
// optional ones need a look at size().
FnSpec row_fn(int min_args, int max_args, std::function<Cell(const std::vector<Cell> &, int pos)> f)
{
    FnSpec s;
    s.min_args = min_args;
    s.max_args = max_args;
    s.impl = [f](std::vector<Val> &args, std::int64_t rows, int pos) {
        // Catching f by reference is enough, since map_rows returns only when every row is done.
        return map_rows(args, rows, [&f, pos](const std::vector<Cell> &c) { return f(c, pos); });
    };
    return s;
}

// Entry for a function from one decimal to another. A plain function pointer is taken, so the
// lambdas passed in cannot capture anything.
FnSpec num1(const char *name, double (*f)(double))
{
    FnSpec s;
    s.min_args = 1;
    s.max_args = 1;
    s.impl = [name, f](std::vector<Val> &args, std::int64_t rows, int pos) {
        return map_num1(args, rows, name, pos, f);
    };
    return s;
}

// A whole number result from a decimal function (missing stays missing).
FnSpec int1(const char *name, double (*f)(double))
{
    return row_fn(1, 1, [name, f](const std::vector<Cell> &c, int pos) {
        // A whole number is its own floor, ceiling and truncation; going through a double would
        // change values past 2^53.
        if (c[0].t == VT::Int)
            return c[0];
        const double r = f(need_num(c[0], name, pos));
        // NaN fails this test and leaves through the last return as missing. A single result past
        // int64 makes collect turn the whole column into decimals.
        if (r >= -0x1p63 && r < 0x1p63)
            return Cell::of_int(std::int64_t(r));
        return Cell::of_num(r); // past int64 (or missing): the decimal itself
    });
}

// Entry for a function from text to text. Other types are first written as text, so UPPER works on
// a number or a date as well; missing stays missing.
FnSpec text1(const char *name, QString (*f)(const QString &))
{
    return row_fn(1, 1, [f, name](const std::vector<Cell> &c, int) {
        (void)name;
        if (c[0].null())
            return Cell();
        return Cell::of_text(f(display_text(c[0])));
    });
}

// Entry for one calendar part of a date. Texts are accepted where they parse, and an unreadable
// one gives a missing value, not an error.
FnSpec date_part(const char *name, int (*f)(std::int64_t ns))
{
    return row_fn(1, 1, [name, f](const std::vector<Cell> &c, int pos) {
        const auto ns = need_date(c[0], name, pos);
        if (!ns)
            return Cell();
        return Cell::of_int(f(*ns));
    });
}

using ExactFn = std::function<std::optional<Val>(std::vector<Val> &args, std::int64_t rows, int pos)>;

// Unsigned 64-bit values as pandas computes them, exactly and typed as it types them, where
// `exact` answers; otherwise they become signed or decimal first, as for every other function.
void exact_unsigned(Table &t, const char *name, ExactFn exact)
{
    // The entry has to be in the table already: operator[] on an unknown name would add an empty
    // one, and the inner function captured below would then have nothing to call.
    FnSpec &s = t[QLatin1String(name)];
    s.exact_unsigned = true;
    s.impl = [inner = s.impl, exact = std::move(exact)](std::vector<Val> &args, std::int64_t rows, int pos) {
        // Without an unsigned argument the function behaves exactly as it did before wrapping.
        if (std::any_of(args.begin(), args.end(), is_unsigned)) {
            if (std::optional<Val> v = exact(args, rows, pos))
                return std::move(*v);
            // Reached when `exact` declined, so it must leave args usable when it returns nullopt.
            for (Val &a : args)
                to_signed_or_decimal(a, rows);
        }
        return inner(args, rows, pos);
    };
}

// Unsigned values of out, one per row of a (n of them), missing where a's are.
Val unsigned_like(std::vector<std::int64_t> out, const Val &a, std::int64_t n)
{
    std::vector<std::uint8_t> valid;
    // A null mask means that no row is missing; otherwise the first n bytes are copied, so the
    // result does not depend on a's lifetime.
    if (a.valid)
        valid.assign(a.valid, a.valid + n);
    Val v = int_vector(std::move(out), std::move(valid));
    v.u = true;
    v.scalar = a.scalar;
    return v;
}

// The least or greatest unsigned value present; nullopt when none is.
std::optional<Val> unsigned_extreme(const Val &a, std::int64_t rows, bool least)
{
    const std::int64_t n = a.scalar ? 1 : rows;
    // An optional rather than a start value, as 0 and 2^64 - 1 are both possible results.
    std::optional<std::uint64_t> best;
    for (const auto [b, e] : eval_stop().blocks(n))
        for (std::int64_t r = b; r < e; ++r)
            if (a.present(r)) {
                const std::uint64_t x = std::uint64_t(a.i[r]);
                if (!best || (least ? x < *best : x > *best))
                    best = x;
            }
    // Nothing present: the general path answers instead.
    if (!best)
        return std::nullopt;
    return make_uint(*best);
}

// Whole numbers or truth values as decimals, missing as NaN.
void to_decimal(Val &v, std::int64_t rows)
{
    // Other types are left alone, so the caller can run this over a mixed list of arguments.
    if (v.t != VT::Int && v.t != VT::Bool)
        return;
    const std::int64_t n = v.scalar ? 1 : rows;
    std::vector<double> d(static_cast<std::size_t>(n));
    par_blocks(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r)
            d[r] = v.num(r);
    });
    // Saved first, since the assignment replaces the whole value along with its flag.
    const bool scalar = v.scalar;
    v = num_vector(std::move(d));
    v.scalar = scalar;
    if (scalar)
        v.n = 1;
}

// Unsigned values, truth values and whole numbers that are not negative as unsigned values.
void to_unsigned(Val &v, std::int64_t rows)
{
    // Only the reading of the bits changes, which is right as long as no value present is
    // negative; promote_unsigned makes sure of that before it calls.
    if (v.t == VT::Int) {
        v.u = true;
        return;
    }
    if (v.t != VT::Bool)
        return;
    const std::int64_t n = v.scalar ? 1 : rows;
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    par_blocks(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r)
            out[r] = v.b[r];
    });
    // Built in full before v is replaced, because unsigned_like still reads v's mask and scalar
    // flag.
    Val u = unsigned_like(std::move(out), v, n);
    v = std::move(u);
}

// The values a function picks or combines among args[first..] take numpy's common type when
// one is unsigned, as np.where and np.maximum give it: unsigned beside unsigned values, truth
// values and literals that are not negative; decimals beside signed columns, negative values
// or decimals. With texts or dates among them, each row's value decides, as elsewhere.
void promote_unsigned(std::vector<Val> &args, std::size_t first, std::int64_t rows)
{
    if (std::none_of(args.begin() + std::ptrdiff_t(first), args.end(), is_unsigned))
        return;
    bool decimal = false;
    for (std::size_t k = first; k < args.size(); ++k) {
        const Val &a = args[k];
        // Returns before anything is converted, so the arguments stay as they were.
        if (a.t == VT::Text || a.t == VT::Date || a.delta)
            return;
        // A signed column forces decimals even if it holds nothing negative, as the type must not
        // depend on the data. A literal is judged by its value: beside an unsigned column 0
        // becomes unsigned, while -1 makes both decimals.
        if (a.t == VT::Num || (a.t == VT::Int && !a.u && !(a.scalar && (!a.present(0) || a.i[0] >= 0))))
            decimal = true;
    }
    for (std::size_t k = first; k < args.size(); ++k)
        decimal ? to_decimal(args[k], rows) : to_unsigned(args[k], rows);
}

void add_exact_unsigned(Table &t)
{
    // As numpy: the absolute value and a rounding to whole digits of an unsigned value are
    // the value; its sign is unsigned; a remainder follows the % operator's rules.
    exact_unsigned(t, "ABS", [](std::vector<Val> &args, std::int64_t, int) -> std::optional<Val> {
        // ABS has one argument and this runs only if it is unsigned, so the value itself is the
        // answer.
        return std::move(args[0]);
    });
    // Rounded to tens and beyond through decimals as numpy rounds them, and unsigned again.
    exact_unsigned(t, "ROUND", [rounded = t[QLatin1String("ROUND")].impl](std::vector<Val> &args, std::int64_t rows, int pos) -> std::optional<Val> {
        if (!is_unsigned(args[0]))
            return std::nullopt;
        // An unsigned count of digits is turned into an ordinary number first; the value to round
        // stays unsigned.
        if (args.size() > 1 && is_unsigned(args[1]))
            to_signed_or_decimal(args[1], rows);
        return rounded(args, rows, pos);
    });
    exact_unsigned(t, "SIGN", [](std::vector<Val> &args, std::int64_t rows, int) -> std::optional<Val> {
        const Val &a = args[0];
        const std::int64_t n = a.scalar ? 1 : rows;
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        par_blocks(n, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t r = b; r < e; ++r)
                out[r] = a.i[r] != 0;
        });
        // Zero gives 0 and everything else 1; the mask is taken over from a, so what was computed
        // for missing rows is never seen.
        return unsigned_like(std::move(out), a, n);
    });
    exact_unsigned(t, "MOD", [](std::vector<Val> &args, std::int64_t rows, int pos) -> std::optional<Val> {
        // A decimal on either side makes this decline, and the ordinary MOD then works on
        // converted values.
        const auto whole = [](const Val &v) { return v.t == VT::Int || v.t == VT::Bool; };
        if (!whole(args[0]) || !whole(args[1]))
            return std::nullopt;
        return int_remainder(args[0], args[1], rows, pos);
    });
    exact_unsigned(t, "POWER", [](std::vector<Val> &args, std::int64_t rows, int) -> std::optional<Val> {
        const Val &a = args[0], &p = args[1];
        // Exact powers need one fixed, signed exponent from 0 to 63 for the whole column; a column
        // of exponents or a negative one goes to the general function.
        if (!is_unsigned(a) || !p.scalar || !p.present(0) || p.t != VT::Int || p.u || p.i[0] < 0 || p.i[0] >= 64)
            return std::nullopt;
        // Wraps at 64 bits, as numpy's unsigned powers.
        const std::int64_t n = a.scalar ? 1 : rows, times = p.i[0];
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        std::atomic<bool> wrapped{false};
        par_blocks(n, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t r = b; r < e; ++r) {
                std::uint64_t x = 1;
                bool over = false;
                // Repeated multiplication modulo 2^64. With base 3, 40 steps still fit, while the
                // 41st passes 2^64 and sets the flag.
                for (std::int64_t k = 0; k < times; ++k)
                    over |= __builtin_mul_overflow(x, std::uint64_t(a.i[r]), &x);
                // A missing row can hold any bits, so an overflow there must not raise the
                // message.
                if (over && a.present(r))
                    wrapped.store(true, std::memory_order_relaxed);
                out[r] = std::int64_t(x);
            }
        });
        if (wrapped.load())
            tell_step(QStringLiteral("POWER of unsigned values passes 2^64 and is given wrapped around, as numpy computes it"));
        return unsigned_like(std::move(out), a, n);
    });
    // A sum of unsigned values stays unsigned, wrapping at 2^64 as the group by's sum and a
    // running sum do (pandas' own Series.sum reads the same bits as int64, so a sum of positive
    // values past 2^63 comes out negative there). Nothing present: the empty sum, as before.
    exact_unsigned(t, "SUM", [row_wise = t[QLatin1String("SUM")].impl](std::vector<Val> &args, std::int64_t rows, int pos) -> std::optional<Val> {
        if (args.size() != 1) {
            // Row by row as numpy adds them: unsigned, wrapping at 2^64, or decimals.
            promote_unsigned(args, 0, rows);
            return row_wise(args, rows, pos);
        }
        const Val &a = args[0];
        const std::int64_t n = a.scalar ? 1 : rows;
        std::uint64_t sum = 0;
        bool any = false, wrapped = false;
        for (const auto [b, e] : eval_stop().blocks(n))
            for (std::int64_t r = b; r < e; ++r)
                if (a.present(r)) {
                    wrapped |= __builtin_add_overflow(sum, std::uint64_t(a.i[r]), &sum);
                    any = true;
                }
        if (!any) {
            // Dropping the flag hands an all-missing column to the ordinary path as a signed one.
            args[0].u = false;
            return std::nullopt;
        }
        if (wrapped)
            tell_step(QStringLiteral("SUM of unsigned values passes 2^64 and is given wrapped around, as numpy adds them "
                                     "(pandas' Series.sum reads the same bits as a signed number)"));
        return make_uint(sum);
    });
    exact_unsigned(t, "MIN", [row_wise = t[QLatin1String("MIN")].impl](std::vector<Val> &args, std::int64_t rows, int pos) -> std::optional<Val> {
        if (args.size() == 1)
            return unsigned_extreme(args[0], rows, true);
        // Several arguments are compared across each row, and only after they share one type does
        // the unsigned comparison hold for all of them.
        promote_unsigned(args, 0, rows);
        return row_wise(args, rows, pos);
    });
    exact_unsigned(t, "MAX", [row_wise = t[QLatin1String("MAX")].impl](std::vector<Val> &args, std::int64_t rows, int pos) -> std::optional<Val> {
        if (args.size() == 1)
            return unsigned_extreme(args[0], rows, false);
        promote_unsigned(args, 0, rows);
        return row_wise(args, rows, pos);
    });
    // IF picks among its last two as np.where does; COALESCE and IFBLANK keep the value they
    // find, as fillna does.
    FnSpec &pick = t[QStringLiteral("IF")];
    pick.impl = [inner = pick.impl](std::vector<Val> &args, std::int64_t rows, int pos) {
        // Starts at 1 to leave the condition alone. Without an unsigned value among the branches
        // this returns at once.
        promote_unsigned(args, 1, rows);
        return inner(args, rows, pos);
    };
    exact_unsigned(t, "CUMSUM", [](std::vector<Val> &args, std::int64_t rows, int) -> std::optional<Val> {
        const Val &a = args[0];
        // Gaps are left to the general CUMSUM, which carries missing rows as NaN in a decimal
        // column.
        if (a.valid)
            return std::nullopt;
        const std::int64_t n = a.scalar ? 1 : rows;
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        std::uint64_t s = 0;
        bool wrapped = false;
        for (const auto [b, e] : eval_stop().blocks(n))
            for (std::int64_t r = b; r < e; ++r) {
                // Runs on one thread, as every row needs the sum of those before it.
                wrapped |= __builtin_add_overflow(s, std::uint64_t(a.i[r]), &s);
                out[r] = std::int64_t(s);
            }
        if (wrapped)
            tell_step(QStringLiteral("CUMSUM of unsigned values passes 2^64 and is given wrapped around, as pandas' cumsum gives it"));
        return unsigned_like(std::move(out), a, n);
    });
}

// Whole numbers a function made past what their type holds, counted from any thread.
struct WholesPast {
    // One object serves one call of a function: add() runs inside the parallel pass, tell() once
    // after it, so the user gets a single message and not one per row.
    std::atomic<std::int64_t> count{0};
    std::atomic<bool> unsigned_kind{false};
    std::mutex mutex;
    double first = 0;

    void add(double r, bool u)
    {
        // Only one thread can see the count at 0, so exactly one writes `first`. It is the first
        // value counted, which need not be the one in the topmost row.
        if (count.fetch_add(1, std::memory_order_relaxed) == 0) {
            const std::lock_guard lock(mutex);
            first = r;
        }
        if (u)
            unsigned_kind.store(true, std::memory_order_relaxed);
    }
    void tell(const char *fn)
    {
        // Read once the workers are done, which is why `first` needs no lock here.
        const std::int64_t n = count.load();
        if (!n)
            return;
        const bool u = unsigned_kind.load();
        tell_step(QStringLiteral("%1 gives %2 past what %3 holds (the first: %4): given as decimals, where pandas gives "
                                 "%5 for them")
                      .arg(QLatin1String(fn), n == 1 ? QStringLiteral("1 whole number") : QStringLiteral("%1 whole numbers").arg(n),
                           u ? QStringLiteral("uint64") : QStringLiteral("int64"), QString::number(first, 'f', 0),
                           u ? QStringLiteral("0") : QStringLiteral("-9223372036854775808")));
    }
};

// Dates a function made past what datetime64[ns] holds, counted from any thread.
struct DatesPast {
    // Relaxed adding is enough, as the count is read only after the parallel pass has ended.
    std::atomic<std::int64_t> count{0};

    void tell(const char *fn) const
    {
        const std::int64_t n = count.load();
        if (n)
            tell_step(QStringLiteral("%1 gives %2 past what datetime64[ns] holds (1677-09-21 to 2262-04-11): given as missing "
                                     "values, where pandas refuses them")
                          .arg(QLatin1String(fn), n == 1 ? QStringLiteral("1 date") : QStringLiteral("%1 dates").arg(n)));
    }
};

// ROUND of one row as numpy rounds: halves to even on the scaled value; to tens and beyond it
// divides by the power of ten, and whole numbers stay whole numbers of their kind while their
// type holds the result.
Cell round_cell(const std::vector<Cell> &c, int pos, WholesPast &past)
{
    std::int64_t digits = 0;
    if (c.size() > 1) {
        const auto d = need_int(c[1], "ROUND", pos);
        // An unknown number of digits makes the result unknown, so it is missing and not rounded
        // to 0 digits.
        if (!d)
            return Cell();
        digits = *d;
    }
    // A whole number has no decimals to lose; returning it untouched keeps every digit.
    if (c[0].t == VT::Int && digits >= 0)
        return c[0];
    const double x = need_num(c[0], "ROUND", pos);
    if (std::isnan(x))
        return Cell();
    double r;
    if (digits < 0) {
        const double scale = std::pow(10.0, -double(digits));
        // nearbyint takes halves to the even neighbour in the default rounding mode: 1250 to -2
        // digits is 12.5, then 12, then 1200, and 1350 gives 1400.
        r = std::nearbyint(x / scale) * scale;
    } else {
        const double scale = std::pow(10.0, double(digits));
        // Same rule on the scaled-up value: 2.5 with 0 digits gives 2, and 3.5 gives 4.
        r = std::nearbyint(x * scale) / scale;
    }
    if (c[0].t != VT::Int)
        return Cell::of_num(std::isfinite(r) ? r : x);
    if (c[0].u) {
        if (r >= 0 && r < 0x1p64) {
            // Cast through uint64, because a result of 2^63 or more does not fit a direct cast to
            // int64.
            Cell w = Cell::of_int(std::int64_t(std::uint64_t(r)));
            w.u = true;
            return w;
        }
    } else if (r >= -0x1p63 && r < 0x1p63) {
        return Cell::of_int(std::int64_t(r));
    }
    // Too large for its whole type after rounding up: counted for the message and kept as a
    // decimal.
    past.add(r, c[0].u);
    return Cell::of_num(r);
}

Table make_table()
{
    Table t;
    // MATH
    {
        // |-2^63| is past int64: a decimal, told (numpy's abs gives -2^63 itself).
        FnSpec abs;
        abs.min_args = 1;
        abs.max_args = 1;
        abs.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            WholesPast past;
            Val v = map_rows(args, rows, [&](const std::vector<Cell> &c) {
                if (c[0].t == VT::Int && !c[0].u) {
                    // Negating the least int64 would overflow, so it is kept apart from the plain
                    // sign change.
                    if (c[0].i != std::numeric_limits<std::int64_t>::min())
                        return Cell::of_int(c[0].i < 0 ? -c[0].i : c[0].i);
                    past.add(0x1p63, false);
                    return Cell::of_num(0x1p63);
                }
                // Decimals and truth values; missing passes through as NaN.
                return Cell::of_num(std::fabs(need_num(c[0], "ABS", pos)));
            });
            past.tell("ABS");
            return v;
        };
        t.insert(QStringLiteral("ABS"), abs);
    }
    {
        // A whole number ROUND makes past its type is told, and given as a decimal: numpy's
        // cast back gives the type's edge there (-2^63, or 0 for uint64).
        FnSpec round;
        round.min_args = 1;
        round.max_args = 2;
        round.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            // Lives on the stack of this call and is shared by the workers by reference, so calls
            // running at the same time do not mix their counts.
            WholesPast past;
            Val v = map_rows(args, rows, [&](const std::vector<Cell> &c) { return round_cell(c, pos, past); });
            past.tell("ROUND");
            return v;
        };
        t.insert(QStringLiteral("ROUND"), round);
    }
    t.insert(QStringLiteral("FLOOR"), int1("FLOOR", [](double x) { return std::floor(x); }));
    t.insert(QStringLiteral("CEIL"), int1("CEIL", [](double x) { return std::ceil(x); }));
    t.insert(QStringLiteral("TRUNC"), int1("TRUNC", [](double x) { return std::trunc(x); }));
    // Rounds down, unlike TRUNC: INT(-1.5) is -2 and TRUNC(-1.5) is -1.
    t.insert(QStringLiteral("INT"), int1("INT", [](double x) { return std::floor(x); }));
    {
        FnSpec power;
        power.min_args = 2;
        power.max_args = 2;
        power.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            std::atomic<bool> wrapped{false};
            Val v = map_rows(args, rows, [&](const std::vector<Cell> &c) {
                // Whole powers only for exponents 0 to 63; 2 to the power of -1 must give 0.5, and
                // one such row makes the whole column decimal.
                if (c[0].t == VT::Int && c[1].t == VT::Int && c[1].i >= 0 && c[1].i < 64) {
                    // Wraps at 64 bits as numpy's integer powers, and told.
                    std::int64_t r = 1;
                    bool over = false;
                    for (std::int64_t k = 0; k < c[1].i; ++k)
                        over |= __builtin_mul_overflow(r, c[0].i, &r);
                    if (over)
                        wrapped.store(true, std::memory_order_relaxed);
                    return Cell::of_int(r);
                }
                return Cell::of_num(std::pow(need_num(c[0], "POWER", pos), need_num(c[1], "POWER", pos)));
            });
            if (wrapped.load())
                tell_step(QStringLiteral("POWER of whole numbers passes what int64 holds and is given wrapped around, as numpy "
                                         "computes it"));
            return v;
        };
        t.insert(QStringLiteral("POWER"), power);
    }
    // A negative argument gives a missing value, not an error, so one bad row does not end the
    // step.
    t.insert(QStringLiteral("SQRT"), num1("SQRT", [](double x) { return x < 0 ? kNaN : std::sqrt(x); }));
    t.insert(QStringLiteral("LOG"), row_fn(1, 2, [](const std::vector<Cell> &c, int pos) {
                 const double x = need_num(c[0], "LOG", pos);
                 // Zero is let through and gives minus infinity; only negative numbers are
                 // missing.
                 if (std::isnan(x) || x < 0)
                     return Cell();
                 if (c.size() == 1)
                     return Cell::of_num(std::log(x));
                 const double b = need_num(c[1], "LOG", pos);
                 // Base 1 would divide by log(1) = 0, and a base of zero or less has no usable
                 // logarithm. Example: LOG(8, 2) is 3.
                 if (std::isnan(b) || b <= 0 || b == 1)
                     return Cell();
                 return Cell::of_num(std::log(x) / std::log(b));
             }));
    t.insert(QStringLiteral("LN"), num1("LN", [](double x) { return x < 0 ? kNaN : std::log(x); }));
    t.insert(QStringLiteral("LOG10"), num1("LOG10", [](double x) { return x < 0 ? kNaN : std::log10(x); }));
    t.insert(QStringLiteral("EXP"), num1("EXP", [](double x) { return std::exp(x); }));
    t.insert(QStringLiteral("MOD"), row_fn(2, 2, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].t == VT::Int && c[1].t == VT::Int) {
                     if (c[1].i == 0)
                         return Cell();
                     // The remainder by -1 is always 0, and computing it for the least int64 would
                     // be undefined in C++.
                     if (c[1].i == -1)
                         return Cell::of_int(0);
                     std::int64_t m = c[0].i % c[1].i;
                     // C++ gives the remainder the sign of the dividend; the correction gives it
                     // the divisor's, as in Python. MOD(-7, 3): -7 % 3 = -1, the signs differ, so
                     // -1 + 3 = 2.
                     if (m != 0 && ((m < 0) != (c[1].i < 0)))
                         m += c[1].i;
                     return Cell::of_int(m);
                 }
                 const double x = need_num(c[0], "MOD", pos), y = need_num(c[1], "MOD", pos);
                 if (std::isnan(x) || std::isnan(y) || y == 0)
                     return Cell();
                 double r = std::fmod(x, y);
                 // The same correction for decimals: MOD(-7.5, 2) is fmod -1.5, then 0.5.
                 if (r != 0 && ((r < 0) != (y < 0)))
                     r += y;
                 return Cell::of_num(r);
             }));
    t.insert(QStringLiteral("SIGN"), row_fn(1, 1, [](const std::vector<Cell> &c, int pos) {
                 const double x = need_num(c[0], "SIGN", pos);
                 if (std::isnan(x))
                     return Cell();
                 return Cell::of_int(x > 0 ? 1 : (x < 0 ? -1 : 0));
             }));
    {
        FnSpec pi;
        pi.min_args = 0;
        pi.max_args = 0;
        pi.impl = [](std::vector<Val> &, std::int64_t, int) { return make_num(std::numbers::pi); };
        t.insert(QStringLiteral("PI"), pi);
    }
    t.insert(QStringLiteral("SIN"), num1("SIN", [](double x) { return std::sin(x); }));
    t.insert(QStringLiteral("COS"), num1("COS", [](double x) { return std::cos(x); }));
    t.insert(QStringLiteral("TAN"), num1("TAN", [](double x) { return std::tan(x); }));
    t.insert(QStringLiteral("DEGREES"), num1("DEGREES", [](double x) { return x * 180.0 / std::numbers::pi; }));
    t.insert(QStringLiteral("RADIANS"), num1("RADIANS", [](double x) { return x * std::numbers::pi / 180.0; }));

    // STATISTICS
    auto stat = [&t](const char *name, Agg agg) {
        FnSpec s;
        s.min_args = 1;
        // -1 stands for no upper limit: one argument reduces a column, several are combined row by
        // row.
        s.max_args = -1;
        s.aggregates = true;
        s.impl = stat_fn(agg, name);
        t.insert(QLatin1String(name), s);
    };
    stat("SUM", Agg::Sum);
    stat("AVG", Agg::Avg);
    stat("MIN", Agg::Min);
    stat("MAX", Agg::Max);
    stat("COUNT", Agg::Count);
    stat("MEDIAN", Agg::Median);
    stat("STD", Agg::Std);
    stat("VAR", Agg::Var);
    {
        FnSpec s;
        s.min_args = 2;
        s.max_args = 2;
        s.aggregates = true;
        s.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            // The share must be one value for the whole column, as a column of shares would ask
            // for a different percentile in each row.
            if (!args[1].scalar)
                throw ExprError(QStringLiteral("PERCENTILE needs a fixed share such as 0.9 (at position %1)").arg(pos), pos);
            const double q = args[1].num(0);
            if (std::isnan(q) || q < 0 || q > 1)
                throw ExprError(QStringLiteral("PERCENTILE needs a share between 0 and 1 (at position %1)").arg(pos), pos);
            std::vector<double> v = present_numbers(args[0], rows, "PERCENTILE", pos);
            return make_num(quantile_selected(v, q, eval_stop()));
        };
        t.insert(QStringLiteral("PERCENTILE"), s);
    }
    {
        FnSpec s;
        s.min_args = 1;
        s.max_args = 1;
        s.aggregates = true;
        s.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            std::vector<double> v = present_numbers(args[0], rows, "ZSCORE", pos);
            // The list is used twice, and aggregate may reorder what it is given, so each call
            // gets its own.
            std::vector<double> copy = v;
            const double mean = aggregate(Agg::Avg, copy, eval_stop());
            const double sd = aggregate(Agg::Std, v, eval_stop());
            // Equal values have a deviation of 0, so 5, 5, 5 gives 0 / 0 = NaN and missing scores.
            // A single value has no deviation at all and is missing too.
            return map_num1(args, rows, "ZSCORE", pos, [mean, sd](double x) { return (x - mean) / sd; });
        };
        t.insert(QStringLiteral("ZSCORE"), s);
    }
    {
        FnSpec s;
        s.min_args = 1;
        s.max_args = 1;
        s.aggregates = true;
        s.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            Val &a = args[0];
            present_numbers(a, 0, "CUMSUM", pos); // type check only
            const std::int64_t n = a.scalar ? 1 : rows;
            // The exact whole-number path needs every row present, as it keeps no mask.
            if (a.t == VT::Int && !a.valid) {
                std::vector<std::int64_t> out(static_cast<std::size_t>(n));
                std::int64_t s = 0;
                bool wrapped = false;
                for (const auto [b, e] : eval_stop().blocks(n))
                    for (std::int64_t r = b; r < e; ++r) {
                        wrapped |= __builtin_add_overflow(s, a.i[a.at(r)], &s);
                        out[r] = s;
                    }
                if (wrapped)
                    tell_step(QStringLiteral("CUMSUM of whole numbers passes what int64 holds and is given wrapped around, as "
                                             "pandas' cumsum gives it"));
                Val v = int_vector(std::move(out));
                v.scalar = a.scalar;
                return v;
            }
            std::vector<double> out(static_cast<std::size_t>(n));
            double s = 0;
            for (const auto [b, e] : eval_stop().blocks(n))
                for (std::int64_t r = b; r < e; ++r) {
                    const double x = a.num(r);
                    if (std::isnan(x)) {
                        // A gap stays missing in its own row but does not stop the sum: 1,
                        // missing, 2 gives 1, missing, 3.
                        out[r] = kNaN;
                    } else {
                        s += x;
                        out[r] = s;
                    }
                }
            Val v = num_vector(std::move(out));
            v.scalar = a.scalar;
            return v;
        };
        t.insert(QStringLiteral("CUMSUM"), s);
    }

    // TEXT
    t.insert(QStringLiteral("CONCAT"), row_fn(1, -1, [](const std::vector<Cell> &c, int) {
                 // Missing values join as empty texts, so the result is always a text, even if
                 // every argument is missing.
                 QString out;
                 for (const Cell &x : c)
                     out += display_text(x);
                 return Cell::of_text(out);
             }));
    t.insert(QStringLiteral("LEFT"), row_fn(1, 2, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].null())
                     return Cell();
                 // Without a count one character is taken; a count that is given but missing makes
                 // the result missing.
                 const auto n = c.size() > 1 ? need_int(c[1], "LEFT", pos) : std::optional<std::int64_t>(1);
                 if (!n)
                     return Cell();
                 const QString s = display_text(c[0]);
                 return Cell::of_text(s.left(unit_at(s, *n)));
             }));
    t.insert(QStringLiteral("RIGHT"), row_fn(1, 2, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].null())
                     return Cell();
                 const auto n = c.size() > 1 ? need_int(c[1], "RIGHT", pos) : std::optional<std::int64_t>(1);
                 if (!n)
                     return Cell();
                 const QString s = display_text(c[0]);
                 const std::int64_t total = char_count(s);
                 // The start is found by counting from the front. Clamping to 0..total keeps a
                 // negative count from going past the end and a large one from giving a negative
                 // start.
                 return Cell::of_text(s.mid(unit_at(s, total - std::clamp<std::int64_t>(*n, 0, total))));
             }));
    t.insert(QStringLiteral("MID"), row_fn(3, 3, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].null())
                     return Cell();
                 const auto start = need_int(c[1], "MID", pos);
                 const auto n = need_int(c[2], "MID", pos);
                 if (!start || !n)
                     return Cell();
                 // Checked only on rows that have a text and both numbers, so gaps never raise
                 // this error.
                 if (*start < 1)
                     throw ExprError(QStringLiteral("MID counts characters from 1 (at position %1)").arg(pos), pos);
                 const QString s = display_text(c[0]);
                 const qsizetype from = unit_at(s, *start - 1);
                 // MID("abcdef", 2, 3): from = 1 and the end is unit 4, so 3 units are cut, giving
                 // "bcd". The second walk starts at `from`, which keeps surrogate pairs whole.
                 return Cell::of_text(s.mid(from, unit_at(s, *n, from) - from));
             }));
    t.insert(QStringLiteral("LEN"), row_fn(1, 1, [](const std::vector<Cell> &c, int) {
                 if (c[0].null())
                     return Cell();
                 return Cell::of_int(char_count(display_text(c[0])));
             }));
    t.insert(QStringLiteral("UPPER"), text1("UPPER", [](const QString &s) { return s.toUpper(); }));
    t.insert(QStringLiteral("LOWER"), text1("LOWER", [](const QString &s) { return lower_text(s); }));
    t.insert(QStringLiteral("PROPER"), text1("PROPER", [](const QString &s) { return proper_case(s); }));
    t.insert(QStringLiteral("TRIM"), text1("TRIM", [](const QString &s) { return s.trimmed(); }));
    t.insert(QStringLiteral("LTRIM"), text1("LTRIM", [](const QString &s) {
                 // TRIM's rule for one side: whatever Qt counts as white space, so tabs and line
                 // breaks go as well as blanks.
                 qsizetype k = 0;
                 while (k < s.size() && s.at(k).isSpace())
                     ++k;
                 return s.mid(k);
             }));
    t.insert(QStringLiteral("RTRIM"), text1("RTRIM", [](const QString &s) {
                 qsizetype k = s.size();
                 while (k > 0 && s.at(k - 1).isSpace())
                     --k;
                 return s.left(k);
             }));
    t.insert(QStringLiteral("SUBSTITUTE"), row_fn(3, 3, [](const std::vector<Cell> &c, int) {
                 if (c[0].null())
                     return Cell();
                 const QString old = display_text(c[1]);
                 QString s = display_text(c[0]);
                 // An empty search text would match between all characters, so the text is left as
                 // it is. A missing replacement is an empty text and deletes the matches.
                 if (!old.isEmpty())
                     s.replace(old, display_text(c[2]));
                 return Cell::of_text(s);
             }));
    t.insert(QStringLiteral("REPLACE"), row_fn(4, 4, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].null())
                     return Cell();
                 const auto start = need_int(c[1], "REPLACE", pos);
                 const auto n = need_int(c[2], "REPLACE", pos);
                 if (!start || !n)
                     return Cell();
                 if (*start < 1 || *n < 0)
                     throw ExprError(QStringLiteral("REPLACE counts characters from 1 (at position %1)").arg(pos), pos);
                 QString s = display_text(c[0]);
                 const qsizetype from = unit_at(s, *start - 1);
                 // REPLACE("abcdef", 2, 3, "X") takes out "bcd" and gives "aXef". A start past the
                 // end appends the new text.
                 s.replace(from, unit_at(s, *n, from) - from, display_text(c[3]));
                 return Cell::of_text(s);
             }));
    t.insert(QStringLiteral("FIND"), row_fn(2, 2, [](const std::vector<Cell> &c, int) {
                 if (c[0].null() || c[1].null())
                     return Cell();
                 const QString s = display_text(c[0]);
                 const qsizetype at = s.indexOf(display_text(c[1]));
                 // Positions count characters from 1 and 0 means not found: FIND("banana", "n")
                 // has its hit at index 2 and gives 3.
                 return Cell::of_int(at < 0 ? 0 : char_count(s, at) + 1);
             }));
    t.insert(QStringLiteral("REPT"), row_fn(2, 2, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].null())
                     return Cell();
                 const auto n = need_int(c[1], "REPT", pos);
                 if (!n)
                     return Cell();
                 const QString s = display_text(c[0]);
                 // Caps the result at a million characters for one cell. The product is taken in
                 // doubles, so a huge count cannot overflow and slip under the limit.
                 if (*n < 0 || double(*n) * double(char_count(s)) > 1e6)
                     throw ExprError(QStringLiteral("REPT would make a text too long (at position %1)").arg(pos), pos);
                 return Cell::of_text(s.repeated(qsizetype(*n)));
             }));
    t.insert(QStringLiteral("SPLIT_PART"), row_fn(3, 3, [](const std::vector<Cell> &c, int pos) {
                 if (c[0].null())
                     return Cell();
                 const auto part = need_int(c[2], "SPLIT_PART", pos);
                 if (!part)
                     return Cell();
                 const QString sep = display_text(c[1]);
                 if (sep.isEmpty())
                     throw ExprError(QStringLiteral("SPLIT_PART needs a separator (at position %1)").arg(pos), pos);
                 const QStringList parts = display_text(c[0]).split(sep);
                 // Parts count from 1: SPLIT_PART("a-b-c", "-", 2) is "b", and a number outside
                 // the parts gives a missing value, not an error.
                 if (*part < 1 || *part > parts.size())
                     return Cell();
                 return Cell::of_text(parts.at(qsizetype(*part - 1)));
             }));
    t.insert(QStringLiteral("TEXT"), row_fn(1, 2, [](const std::vector<Cell> &c, int) {
                 if (c[0].null())
                     return Cell();
                 if (c.size() > 1 && c[0].t == VT::Date && !c[1].null()) {
                     // Nanoseconds become milliseconds, and the format is one of Qt's, such as
                     // yyyy-MM-dd. UTC is named so that no local offset shifts the stored time.
                     const QDateTime dt = QDateTime::fromMSecsSinceEpoch(c[0].i / 1000000, Qt::UTC);
                     return Cell::of_text(dt.toString(display_text(c[1])));
                 }
                 return Cell::of_text(display_text(c[0]));
             }));
    // Texts of whole numbers are read as pandas' to_numeric reads them: signed while every one
    // fits int64, unsigned when one is past it and none is negative, decimals beside a negative
    // one. Each text that is not negative is read as unsigned here, and the result is made
    // signed again when no value is past int64.
    // A decimal past a double's range is infinity, or zero below its least value, as Python's
    // float() reads it, and told.
    const auto value_cell = [](const std::vector<Cell> &c, DecimalsPast &past) {
        if (c[0].null())
            return Cell();
        // Numbers pass unchanged and truth values become 1 or 0, so only texts and dates reach the
        // parsing below.
        if (c[0].numeric())
            return c[0].t == VT::Bool ? Cell::of_int(c[0].b) : c[0];
        const QString s = display_text(c[0]).trimmed();
        bool ok = false;
        Cell whole;
        if (const qlonglong i = s.toLongLong(&ok); ok) {
            whole = Cell::of_int(i);
            // Marked unsigned for now so that collect sees one kind: "5" beside
            // "18446744073709551615" gives an unsigned column, while a "-1" among them gives
            // decimals.
            whole.u = i >= 0;
            return whole;
        }
        // Reached by whole numbers past int64; whatever is past uint64 as well falls through to
        // the decimal reading.
        if (const qulonglong u = s.toULongLong(&ok); ok) {
            whole = Cell::of_int(std::int64_t(u));
            whole.u = true;
            return whole;
        }
        double d = s.toDouble(&ok);
        // Tried after the ordinary reading failed; a text that is no number at all ends as
        // missing, not as an error.
        if (!ok)
            ok = past.read(s, d);
        return ok ? Cell::of_num(d) : Cell();
    };
    FnSpec value;
    value.min_args = 1;
    value.max_args = 1;
    value.impl = [value_cell](std::vector<Val> &args, std::int64_t rows, int) {
        const bool texts = args[0].t == VT::Text;
        DecimalsPast past;
        Val v = map_rows(args, rows, [&](const std::vector<Cell> &c) { return value_cell(c, past); });
        past.tell(QStringLiteral("VALUE"));
        // The pointer test makes sure that v reads from the buffer it owns, which is the one the
        // loop below writes to.
        if (texts && v.t == VT::Num && !v.d_own.empty() && v.d == v.d_own.data()) {
            // Among decimals a text "-0" is -0.0, as to_numeric reads it; the whole number 0
            // it was read as lost its sign.
            const Val &a = args[0];
            for (const auto [b, e] : eval_stop().blocks(v.scalar ? 1 : v.n))
                for (std::int64_t k = b; k < e; ++k)
                    if (v.d_own[std::size_t(k)] == 0.0 && !std::signbit(v.d_own[std::size_t(k)]) && a.present(k)) {
                        const std::string_view s = a.s[std::size_t(a.at(k))];
                        if (QString::fromUtf8(s.data(), qsizetype(s.size())).trimmed().startsWith(QLatin1Char('-')))
                            v.d_own[std::size_t(k)] = -0.0;
                    }
            return v;
        }
        // From here on the column is made of texts that were all read as unsigned whole numbers.
        if (!texts || v.t != VT::Int || !v.u)
            return v;
        bool past_signed = false;
        for (const auto [b, e] : eval_stop().blocks(v.scalar ? 1 : v.n))
            for (std::int64_t k = b; k < e && !past_signed; ++k)
                past_signed = v.present(k) && v.i[k] < 0;
        v.u = past_signed;
        return v;
    };
    t.insert(QStringLiteral("VALUE"), std::move(value));
    auto text_test = [&t](const char *name, int which) {
        t.insert(QLatin1String(name), row_fn(2, 2, [which](const std::vector<Cell> &c, int) {
                     // Missing answers false instead of missing, so the result is a plain yes or
                     // no on every row.
                     if (c[0].null() || c[1].null())
                         return Cell::of_bool(false);
                     const QString s = display_text(c[0]), p = display_text(c[1]);
                     return Cell::of_bool(which == 0 ? s.startsWith(p) : which == 1 ? s.endsWith(p) : s.contains(p));
                 }));
    };
    text_test("STARTSWITH", 0);
    text_test("ENDSWITH", 1);
    text_test("CONTAINS", 2);

    // DATETIME
    {
        FnSpec date;
        date.min_args = 3;
        date.max_args = 3;
        date.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            DatesPast past;
            Val v = map_rows(args, rows, [&](const std::vector<Cell> &c) {
                const auto y = need_int(c[0], "DATE", pos), m = need_int(c[1], "DATE", pos), d = need_int(c[2], "DATE", pos);
                if (!y || !m || !d)
                    return Cell();
                // Months and days are not carried over: DATE(2023, 2, 30) is missing, not 2 March,
                // and is not counted as out of range.
                if (!dates::valid_date(*y, int(*m), int(*d))) {
                    // A day of a month past the years a date column holds, told; any other is no date.
                    if (*m >= 1 && *m <= 12 && *d >= 1 && *d <= 31 && (*y < 1678 || *y > 2261))
                        past.count.fetch_add(1, std::memory_order_relaxed);
                    return Cell();
                }
                return Cell::of_date(dates::days_from_civil(*y, unsigned(*m), unsigned(*d)) * kNsPerDay);
            });
            past.tell("DATE");
            return v;
        };
        t.insert(QStringLiteral("DATE"), date);
    }
    t.insert(QStringLiteral("DATETIME"), row_fn(1, 1, [](const std::vector<Cell> &c, int pos) {
                 const auto ns = need_date(c[0], "DATETIME", pos);
                 return ns ? Cell::of_date(*ns) : Cell();
             }));
    t.insert(QStringLiteral("YEAR"), date_part("YEAR", [](std::int64_t ns) { return int(civil(ns).y); }));
    t.insert(QStringLiteral("MONTH"), date_part("MONTH", [](std::int64_t ns) { return int(civil(ns).m); }));
    t.insert(QStringLiteral("DAY"), date_part("DAY", [](std::int64_t ns) { return int(civil(ns).d); }));
    t.insert(QStringLiteral("HOUR"), date_part("HOUR", [](std::int64_t ns) { return civil(ns).hour; }));
    t.insert(QStringLiteral("MINUTE"), date_part("MINUTE", [](std::int64_t ns) { return civil(ns).minute; }));
    t.insert(QStringLiteral("SECOND"), date_part("SECOND", [](std::int64_t ns) { return civil(ns).second; }));
    t.insert(QStringLiteral("WEEKDAY"), date_part("WEEKDAY", [](std::int64_t ns) {
                 // 1970-01-01 was a Thursday (3 with Monday 0)
                 const std::int64_t d = civil(ns).days;
                 // C++ leaves a negative remainder before 1970, so 7 is added first. Day 0 gives
                 // (0 + 7 + 3) % 7 = 3, Thursday; day -1 gives 9 % 7 = 2, Wednesday.
                 return int(((d % 7) + 7 + 3) % 7);
             }));
    t.insert(QStringLiteral("WEEKNUM"), date_part("WEEKNUM", [](std::int64_t ns) {
                 const Civil c = civil(ns);
                 const int wd = int(((c.days % 7) + 7 + 3) % 7); // Monday 0
                 // The week number of ISO 8601: a week belongs to the year its Thursday falls in.
                 // Friday 1 January 2021 has its Thursday on 31 December 2020, day 365 counted
                 // from 0, so 365 / 7 + 1 = 53.
                 const std::int64_t thursday = c.days - wd + 3;
                 std::int64_t ty;
                 unsigned tm, td;
                 dates::civil_from_days(thursday, ty, tm, td);
                 const std::int64_t jan1 = dates::days_from_civil(ty, 1, 1);
                 return int((thursday - jan1) / 7 + 1);
             }));
    // April: (4 - 1) / 3 + 1 = 2.
    t.insert(QStringLiteral("QUARTER"), date_part("QUARTER", [](std::int64_t ns) { return int((civil(ns).m - 1) / 3 + 1); }));
    t.insert(QStringLiteral("DAYOFYEAR"), date_part("DAYOFYEAR", [](std::int64_t ns) {
                 const Civil c = civil(ns);
                 return int(c.days - dates::days_from_civil(c.y, 1, 1) + 1);
             }));
    t.insert(QStringLiteral("DATEDIFF"), row_fn(2, 3, [](const std::vector<Cell> &c, int pos) {
                 // The unit is read before the dates, so an unknown one is an error even on a row
                 // with a missing date.
                 const std::int64_t unit = unit_ns(c.size() > 2 ? display_text(c[2]) : QString(), "DATEDIFF", pos);
                 const auto a = need_date(c[0], "DATEDIFF", pos), b = need_date(c[1], "DATEDIFF", pos);
                 if (!a || !b)
                     return Cell();
                 // Second date minus first, with fractions kept: from midnight to noon of the next
                 // day is 1.5 days, and the reverse is -1.5.
                 return Cell::of_num((double(*b) - double(*a)) / double(unit));
             }));
    {
        FnSpec dateadd;
        dateadd.min_args = 2;
        dateadd.max_args = 3;
        dateadd.impl = [](std::vector<Val> &args, std::int64_t rows, int pos) {
            DatesPast past;
            Val v = map_rows(args, rows, [&](const std::vector<Cell> &c) {
                const QString unit = c.size() > 2 ? display_text(c[2]).trimmed().toLower() : QString();
                const auto d = need_date(c[0], "DATEADD", pos);
                const auto n = need_int(c[1], "DATEADD", pos);
                // Months and years vary in length and go through the calendar; fixed units are
                // plain additions further down.
                if (unit.startsWith(QLatin1String("month")) || unit.startsWith(QLatin1String("year"))) {
                    if (!d || !n)
                        return Cell();
                    // The limit is tested before the years are multiplied by 12, so that product
                    // stays small.
                    const std::int64_t moved = *n > 120000 || *n < -120000 // beyond the dates a column can hold
                                                   ? NAT
                                                   : add_months(*d, unit.startsWith(QLatin1String("year")) ? *n * 12 : *n);
                    if (moved == NAT)
                        past.count.fetch_add(1, std::memory_order_relaxed);
                    return Cell::of_date(moved);
                }
                const std::int64_t u = unit_ns(unit, "DATEADD", pos);
                if (!d || !n)
                    return Cell();
                std::int64_t shift = 0, moved = 0;
                // Each step is checked for overflow. A sum that happens to equal NAT counts as
                // past the range too, since it would be read as missing.
                if (__builtin_mul_overflow(*n, u, &shift) || __builtin_add_overflow(*d, shift, &moved) || moved == NAT) {
                    past.count.fetch_add(1, std::memory_order_relaxed);
                    return Cell();
                }
                return Cell::of_date(moved);
            });
            past.tell("DATEADD");
            return v;
        };
        t.insert(QStringLiteral("DATEADD"), dateadd);
    }
    {
        FnSpec now;
        now.min_args = 0;
        now.max_args = 0;
        now.impl = [](std::vector<Val> &, std::int64_t, int) {
            const QDateTime local = QDateTime::currentDateTime();
            // Adds the zone's offset so the stored time shows the local clock: 14:00 at UTC+2 is
            // 12:00 UTC plus 2 hours. Date columns carry no zone.
            const std::int64_t ms = local.toMSecsSinceEpoch() + std::int64_t(local.offsetFromUtc()) * 1000;
            return make_date(ms * 1000000);
        };
        t.insert(QStringLiteral("NOW"), now);
        // A copy for the argument limits; only the impl is replaced.
        FnSpec today = now;
        today.impl = [](std::vector<Val> &, std::int64_t, int) {
            const QDateTime local = QDateTime::currentDateTime();
            const std::int64_t ms = local.toMSecsSinceEpoch() + std::int64_t(local.offsetFromUtc()) * 1000;
            const std::int64_t ns = ms * 1000000;
            // Cuts back to local midnight. The remainder is made non-negative first, so the cut
            // goes backward for any clock setting.
            return make_date(ns - ((ns % kNsPerDay) + kNsPerDay) % kNsPerDay);
        };
        t.insert(QStringLiteral("TODAY"), today);
    }

    // LOGIC
    // A missing condition gives a missing value; AND and OR follow three-valued logic (a
    // false operand decides AND, a true one decides OR, whatever is missing).
    t.insert(QStringLiteral("IF"), row_fn(2, 3, [](const std::vector<Cell> &c, int pos) {
                 const int cond = truth(c[0], "IF", pos);
                 if (cond < 0)
                     return Cell();
                 if (cond)
                     return c[1];
                 // Without a third argument a false condition gives a missing value.
                 return c.size() > 2 ? c[2] : Cell();
             }));
    t.insert(QStringLiteral("AND"), row_fn(1, -1, [](const std::vector<Cell> &c, int pos) {
                 int r = 1;
                 for (const Cell &x : c) {
                     const int v = truth(x, "AND", pos);
                     // Once false, the result stays false; otherwise the minimum keeps a gap:
                     // true, missing gives missing, and a later false still turns it into false.
                     r = (r == 0 || v == 0) ? 0 : std::min(r, v);
                 }
                 return truth_cell(r);
             }));
    t.insert(QStringLiteral("OR"), row_fn(1, -1, [](const std::vector<Cell> &c, int pos) {
                 int r = 0;
                 for (const Cell &x : c) {
                     const int v = truth(x, "OR", pos);
                     // Mirror of AND: one true decides, else the minimum lets missing win over
                     // false.
                     r = (r == 1 || v == 1) ? 1 : std::min(r, v);
                 }
                 return truth_cell(r);
             }));
    t.insert(QStringLiteral("XOR"), row_fn(2, 2, [](const std::vector<Cell> &c, int pos) {
                 const int x = truth(c[0], "XOR", pos), y = truth(c[1], "XOR", pos);
                 // Unlike AND and OR, no single operand can decide the result, so any gap makes it
                 // missing.
                 return (x < 0 || y < 0) ? Cell() : Cell::of_bool(x != y);
             }));
    t.insert(QStringLiteral("NOT"), row_fn(1, 1, [](const std::vector<Cell> &c, int pos) {
                 const int x = truth(c[0], "NOT", pos);
                 return x < 0 ? Cell() : Cell::of_bool(!x);
             }));
    // Tests for a missing value only; a text that is present but empty is not blank.
    t.insert(QStringLiteral("ISBLANK"), row_fn(1, 1, [](const std::vector<Cell> &c, int) { return Cell::of_bool(c[0].null()); }));
    t.insert(QStringLiteral("ISNUMBER"), row_fn(1, 1, [](const std::vector<Cell> &c, int) {
                 // Truth values are left out here although arithmetic accepts them as 1 and 0.
                 return Cell::of_bool(c[0].t == VT::Num || c[0].t == VT::Int);
             }));
    t.insert(QStringLiteral("ISTEXT"), row_fn(1, 1, [](const std::vector<Cell> &c, int) { return Cell::of_bool(c[0].t == VT::Text); }));
    t.insert(QStringLiteral("COALESCE"), row_fn(1, -1, [](const std::vector<Cell> &c, int) {
                 for (const Cell &x : c)
                     if (!x.null())
                         return x;
                 return Cell();
             }));
    // As COALESCE with two arguments: the replacement is taken for missing values only, not for
    // empty texts.
    t.insert(QStringLiteral("IFBLANK"), row_fn(2, 2, [](const std::vector<Cell> &c, int) { return c[0].null() ? c[1] : c[0]; }));
    // What these make of a number is its text, or the value itself: an unsigned value past the
    // signed 64 bits keeps its digits in a text instead of becoming a decimal first.
    for (const char *name : {"CONCAT", "LEFT", "RIGHT", "MID", "LEN", "UPPER", "LOWER", "PROPER", "TRIM", "LTRIM", "RTRIM",
                             "SUBSTITUTE", "REPLACE", "FIND", "REPT", "SPLIT_PART", "TEXT", "STARTSWITH", "ENDSWITH",
                             "CONTAINS", "IF", "COALESCE", "IFBLANK"})
        t[QLatin1String(name)].whole_unsigned = true;
    // Has to come after the entries it wraps, as it captures the functions already in the table
    // under those names.
    add_exact_unsigned(t);
    t.insert(QStringLiteral("BETWEEN"), row_fn(3, 3, [](const std::vector<Cell> &c, int pos) {
                 // A gap in the value or in either bound answers false, which also keeps missing
                 // cells away from compare_cells. Both bounds are included.
                 if (c[0].null() || c[1].null() || c[2].null())
                     return Cell::of_bool(false);
                 return Cell::of_bool(compare_cells(c[0], c[1], "BETWEEN", pos) >= 0
                                      && compare_cells(c[0], c[2], "BETWEEN", pos) <= 0);
             }));
    t.insert(QStringLiteral("ISIN"), row_fn(2, -1, [](const std::vector<Cell> &c, int) {
                 for (std::size_t k = 1; k < c.size(); ++k)
                     if (cells_equal(c[0], c[k]))
                         return Cell::of_bool(true);
                 return Cell::of_bool(false);
             }));
    // These compare whole numbers exactly, unsigned ones too; VALUE keeps a number as it is,
    // as pandas' to_numeric does.
    for (const char *name : {"BETWEEN", "ISIN", "VALUE"})
        t[QLatin1String(name)].whole_unsigned = true;
    return t;
}

const Table &table()
{
    // Built on the first call, and C++ makes that initialisation safe across threads. The table
    // never changes afterwards, so it is read without a lock and pointers into it stay valid.
    static const Table t = make_table();
    return t;
}

} // namespace

const FnSpec *find_builtin(const QString &upper_name)
{
    // Names are stored in capitals and matched exactly, so the caller converts first; an unknown
    // name gives nullptr.
    const auto it = table().constFind(upper_name);
    return it == table().cend() ? nullptr : &it.value();
}

QStringList builtin_names()
{
    QStringList out = table().keys();
    // A QHash has no stable order, so the names are sorted to give the same list every time.
    out.sort();
    return out;
}

} // namespace velmoracore::expr::detail
