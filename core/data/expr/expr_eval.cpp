/*
 * Evaluates a parsed filter or formula over a whole frame at once: eval walks the tree and passes
 * operands as Val, either a column of values or one scalar that stands for every row. from_column
 * turns frame columns into Val, borrowing their buffers where it can, and to_column turns the
 * result back. The compare, logic and arith kernels settle missing values, type mixing and
 * overflow in the way of pandas and numpy. evaluate_filter first tries a fused pass for simple
 * conditions. EvalStopScope installs a thread-local stop that the row loops look at.
 */
#include "core/data/expr/expr_eval.h"
#include "core/data/parallel_rows.h"

#include "core/data/expr/expr_functions.h"
#include "core/data/expr/expr_value.h"
#include "core/data/steps/date_parser.h"

#include <QDateTime>
#include <QMutex>
#include <QTimeZone>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace velmoracore::expr {

namespace detail {

namespace {
// Points at the stop of the evaluation running on this thread, null outside one. Being
// thread-local, it is not visible to worker threads, so a parallel loop must fetch eval_stop() on
// the calling thread and hand it on.
thread_local const StepStop *t_eval_stop = nullptr;
}

const StepStop &eval_stop() noexcept
{
    static const StepStop never;
    return t_eval_stop ? *t_eval_stop : never;
}

// Remembers the stop that was active before, so evaluations may nest on one thread; the destructor
// puts it back, also when an ExprError unwinds. Only the address is kept: the StepStop must
// outlive the scope.
EvalStopScope::EvalStopScope(const StepStop &stop) : m_outer(t_eval_stop)
{
    t_eval_stop = &stop;
}

EvalStopScope::~EvalStopScope()
{
    t_eval_stop = m_outer;
}

// Rows of a pass over all cores, in blocks that look at the evaluation's stop.
template <class F>
void each_row(std::int64_t n, F &&f)
{
    // eval_stop() is read here, on the calling thread, where the scope set it. f can run on
    // several threads at once, so it may write only to the slot of its own row. Truth values are
    // kept as bytes, since neighbouring bits of a packed vector would share memory.
    parallel_rows(n, eval_stop(), std::forward<F>(f));
}

Val make_null()
{
    return Val();
}

// A scalar is a vector of one value with the read pointer set to it. The pointer is taken after
// the vector has its value, as assigning can replace the buffer; the other builders keep the same
// order.
Val make_num(double v)
{
    Val x;
    x.t = VT::Num;
    x.d_own = {v};
    x.d = x.d_own.data();
    return x;
}

Val make_int(std::int64_t v)
{
    Val x;
    x.t = VT::Int;
    x.i_own = {v};
    x.i = x.i_own.data();
    return x;
}

// Unsigned values travel as their bits in the signed slot with the u flag raised: 2^64 - 1 is
// stored as -1, so code that reads i directly has to look at u first.
Val make_uint(std::uint64_t v)
{
    Val x = make_int(std::int64_t(v));
    x.u = true;
    return x;
}

Val make_bool(bool v)
{
    Val x;
    x.t = VT::Bool;
    x.b_own = {std::uint8_t(v)};
    x.b = x.b_own.data();
    return x;
}

// The string sits in a shared vector so that its address stays put when the Val moves. A view into
// a string held by value could dangle, since short strings usually keep their characters inside
// the object itself.
Val make_text(std::string v)
{
    Val x;
    x.t = VT::Text;
    x.s_own = std::make_shared<std::vector<std::string>>(1, std::move(v));
    x.s = {std::string_view((*x.s_own)[0])};
    return x;
}

Val make_date(std::int64_t ns, const QString &tz)
{
    Val x;
    x.t = VT::Date;
    x.i_own = {ns};
    x.i = x.i_own.data();
    x.tz = tz;
    return x;
}

Val num_vector(std::vector<double> v)
{
    Val x;
    x.t = VT::Num;
    x.scalar = false;
    x.n = std::int64_t(v.size());
    x.d_own = std::move(v);
    x.d = x.d_own.data();
    return x;
}

// valid holds one byte per value, 0 marking a gap. An empty vector means no gaps and leaves the
// read pointer null, which lets later kernels skip their missing tests.
Val int_vector(std::vector<std::int64_t> v, std::vector<std::uint8_t> valid)
{
    Val x;
    x.t = VT::Int;
    x.scalar = false;
    x.n = std::int64_t(v.size());
    x.i_own = std::move(v);
    x.i = x.i_own.data();
    x.valid_own = std::move(valid);
    x.valid = x.valid_own.empty() ? nullptr : x.valid_own.data();
    return x;
}

Val bool_vector(std::vector<std::uint8_t> v, std::vector<std::uint8_t> valid)
{
    Val x;
    x.t = VT::Bool;
    x.scalar = false;
    x.n = std::int64_t(v.size());
    x.b_own = std::move(v);
    x.b = x.b_own.data();
    x.valid_own = std::move(valid);
    x.valid = x.valid_own.empty() ? nullptr : x.valid_own.data();
    return x;
}

// The views point into the strings owned by the shared vector, so they stay good after v is handed
// over: moving the shared pointer doesn't move the strings. The strings must not change from then
// on.
Val text_vector(std::shared_ptr<std::vector<std::string>> v, std::vector<std::uint8_t> valid)
{
    Val x;
    x.t = VT::Text;
    x.scalar = false;
    x.n = std::int64_t(v->size());
    x.s.reserve(v->size());
    for (const std::string &e : *v)
        x.s.emplace_back(e);
    x.s_own = std::move(v);
    x.valid_own = std::move(valid);
    x.valid = x.valid_own.empty() ? nullptr : x.valid_own.data();
    return x;
}

Val date_vector(std::vector<std::int64_t> v, const QString &tz)
{
    Val x;
    x.t = VT::Date;
    x.scalar = false;
    x.n = std::int64_t(v.size());
    x.i_own = std::move(v);
    x.i = x.i_own.data();
    x.tz = tz;
    return x;
}


// A fixed-width column filled in place, in parallel (no second copy of the values).
template <class T, class F>
Column fixed_column(DType t, std::int64_t rows, F &&fill)
{
    auto d = std::make_shared<ColumnData>();
    d->dtype = t;
    d->length = rows;
    d->values.resize(static_cast<std::size_t>(rows) * sizeof(T));
    T *p = reinterpret_cast<T *>(d->values.data());
    each_row(rows, [&](std::int64_t r) { p[r] = fill(r); });
    return Column(std::shared_ptr<const ColumnData>(std::move(d)));
}

// Picks the Val form for each dtype. A buffer whose layout already fits is read in place and keep
// holds the column, so the pointers stay good; other dtypes are copied into the Val's own vector.
// Decimals and dates fold gaps into NaN and NAT, while integers, booleans and texts keep separate
// validity bytes.
Val from_column(const Column &src)
{
    Val x;
    x.scalar = false;
    x.n = src.size();
    const std::int64_t n = x.n;
    const DType t = src.dtype();
    switch (t) {
    case DType::FLOAT64:
        x.t = VT::Num;
        x.keep = src;
        // A decimal Val carries no validity bytes, so masked rows must become NaN in a copy.
        // Without a mask the column is read in place, NaN values included.
        if (src.has_validity()) {
            x.d_own.resize(static_cast<std::size_t>(n));
            const auto v = src.values<double>();
            const std::uint8_t *valid = src.validity_data();
            each_row(n, [&](std::int64_t k) { x.d_own[k] = valid[k] ? v[k] : std::numeric_limits<double>::quiet_NaN(); });
            x.d = x.d_own.data();
        } else {
            x.d = src.values<double>().data();
        }
        return x;
    case DType::FLOAT32: {
        x.t = VT::Num;
        x.d_own.resize(static_cast<std::size_t>(n));
        const auto v = src.values<float>();
        each_row(n, [&](std::int64_t k) { x.d_own[k] = src.is_na(k) ? std::numeric_limits<double>::quiet_NaN() : double(v[k]); });
        x.d = x.d_own.data();
        return x;
    }
    case DType::INT64:
        x.t = VT::Int;
        x.keep = src;
        x.i = src.values<std::int64_t>().data();
        x.valid = src.validity_data();
        return x;
    case DType::INT8:
    case DType::INT16:
    case DType::INT32:
    case DType::UINT8:
    case DType::UINT16:
    case DType::UINT32:
    case DType::UINT64: {
        if (t == DType::UINT64) {
            // The bits are read in place; the flag says they hold unsigned values.
            x.t = VT::Int;
            x.u = true;
            x.keep = src;
            x.i = reinterpret_cast<const std::int64_t *>(src.values<std::uint64_t>().data());
            x.valid = src.validity_data();
            return x;
        }
        x.t = VT::Int;
        // keep is needed although the values are copied: valid below still points into the
        // column's own validity bytes.
        x.keep = src;
        x.i_own.resize(static_cast<std::size_t>(n));
        each_row(n, [&](std::int64_t k) {
            switch (t) {
            case DType::INT8: x.i_own[k] = src.value<std::int8_t>(k); break;
            case DType::INT16: x.i_own[k] = src.value<std::int16_t>(k); break;
            case DType::INT32: x.i_own[k] = src.value<std::int32_t>(k); break;
            case DType::UINT8: x.i_own[k] = src.value<std::uint8_t>(k); break;
            case DType::UINT16: x.i_own[k] = src.value<std::uint16_t>(k); break;
            default: x.i_own[k] = src.value<std::uint32_t>(k); break;
            }
        });
        x.i = x.i_own.data();
        x.valid = src.validity_data();
        return x;
    }
    case DType::BOOL:
        x.t = VT::Bool;
        x.keep = src;
        x.b = src.values<std::uint8_t>().data();
        x.valid = src.validity_data();
        return x;
    case DType::DATETIME:
        x.t = VT::Date;
        x.keep = src;
        x.tz = src.tz();
        if (src.has_validity()) {
            x.i_own.resize(static_cast<std::size_t>(n));
            const auto v = src.values<std::int64_t>();
            each_row(n, [&](std::int64_t k) { x.i_own[k] = src.is_na(k) ? NAT : v[k]; });
            x.i = x.i_own.data();
        } else {
            x.i = src.values<std::int64_t>().data();
        }
        return x;
    case DType::TIMEDELTA: {
        // Durations take part as numbers of days.
        x.t = VT::Num;
        x.d_own.resize(static_cast<std::size_t>(n));
        const auto v = src.values<std::int64_t>();
        // The stored nanoseconds are divided by the 86400e9 in a day: 36 hours, 129600e9 ns,
        // become 1.5.
        each_row(n, [&](std::int64_t k) {
            x.d_own[k] = src.is_na(k) ? std::numeric_limits<double>::quiet_NaN() : double(v[k]) / 86400e9;
        });
        x.d = x.d_own.data();
        return x;
    }
    case DType::OBJECT:
    case DType::CATEGORY: {
        x.t = VT::Text;
        x.keep = src;
        // Each row gets a view into the column's characters, which keep holds alive. A missing row
        // leaves its view empty and is told from an empty text only by valid_own.
        x.s.resize(static_cast<std::size_t>(n));
        const bool any_na = src.null_count() > 0;
        if (any_na)
            x.valid_own.assign(static_cast<std::size_t>(n), 1);
        each_row(n, [&](std::int64_t k) {
            if (any_na && src.is_na(k))
                x.valid_own[k] = 0;
            else
                x.s[k] = src.str(k);
        });
        if (any_na)
            x.valid = x.valid_own.data();
        return x;
    }
    }
    return x;
}

namespace {
// Whether a value of a whole column has a gap: a pass of its own over a column that has none.
bool any_missing(const Val &v, std::int64_t rows)
{
    if (!v.valid)
        return false;
    for (const auto [b, e] : eval_stop().blocks(v.scalar ? 1 : rows))
        for (std::int64_t r = b; r < e; ++r)
            if (!v.valid[r])
                return true;
    return false;
}
} // namespace

// Builds the result column of rows values, repeating a scalar on each row. A Val that still only
// reads its source column gives that column back; an empty own vector is the sign of that. Small
// integers and FLOAT32 were widened on the way in, so they come out as INT64 and FLOAT64.
Column to_column(const Val &v, std::int64_t rows)
{
    auto idx = [&](std::int64_t r) { return v.scalar ? 0 : r; };
    switch (v.t) {
    case VT::Null:
        return Column::full(DType::FLOAT64, rows, Scalar());
    case VT::Num: {
        if (!v.scalar && v.d_own.empty() && v.keep.dtype() == DType::FLOAT64 && !v.keep.has_validity())
            return v.keep; // unchanged column: share its buffer
        return fixed_column<double>(DType::FLOAT64, rows, [&](std::int64_t r) { return v.d[idx(r)]; });
    }
    case VT::Int: {
        if (v.delta) // missing differences are NaT, as in every duration column
            return fixed_column<std::int64_t>(DType::TIMEDELTA, rows,
                                              [&](std::int64_t r) { return v.present(r) ? v.i[idx(r)] : NAT; });
        const bool any_na = any_missing(v, rows);
        // An untouched column comes back with its dtype even if it has gaps; the change to
        // decimals below meets computed and widened values. The dtype test also matters: a UINT64
        // column whose u flag was cleared has to be written out as INT64.
        if (!v.scalar && v.i_own.empty() && v.keep.dtype() == (v.u ? DType::UINT64 : DType::INT64))
            return v.keep;
        if (any_na) {
            // pandas: integers with a missing value become decimals
            return fixed_column<double>(DType::FLOAT64, rows, [&](std::int64_t r) { return v.num(r); });
        }
        if (v.u)
            return fixed_column<std::uint64_t>(DType::UINT64, rows, [&](std::int64_t r) { return std::uint64_t(v.i[idx(r)]); });
        return fixed_column<std::int64_t>(DType::INT64, rows, [&](std::int64_t r) { return v.i[idx(r)]; });
    }
    case VT::Bool: {
        if (!v.scalar && v.b_own.empty() && v.keep.dtype() == DType::BOOL)
            return v.keep;
        const bool any_na = any_missing(v, rows);
        Buffer<std::uint8_t> out(static_cast<std::size_t>(rows));
        each_row(rows, [&](std::int64_t r) { out[r] = v.b[idx(r)] ? 1 : 0; });
        if (!any_na)
            return Column::from_values<std::uint8_t>(DType::BOOL, std::move(out));
        // Truth values with gaps stay truth values with a missing mark, so that later
        // filters and formulas still read them as conditions.
        Buffer<std::uint8_t> validity(static_cast<std::size_t>(rows));
        each_row(rows, [&](std::int64_t r) { validity[r] = v.present(r) ? 1 : 0; });
        return Column::from_values<std::uint8_t>(DType::BOOL, std::move(out), std::move(validity));
    }
    case VT::Text: {
        if (!v.scalar && !v.s_own && v.keep.dtype() == DType::OBJECT)
            return v.keep;
        // First pass: the exact number of bytes, so chars is allocated once. A scalar is measured
        // once and multiplied by rows: 'ab' over 1000 rows needs 2000 bytes.
        std::int64_t total = 0;
        for (const auto [b, e] : eval_stop().blocks(v.scalar ? 1 : rows))
            for (std::int64_t r = b; r < e; ++r)
                if (v.present(r))
                    total += std::int64_t(v.s[r].size());
        if (v.scalar)
            total *= rows;
        Buffer<std::int64_t> offsets(static_cast<std::size_t>(rows + 1));
        Buffer<char> chars(static_cast<std::size_t>(total));
        Buffer<std::uint8_t> validity;
        bool any_na = false;
        offsets[0] = 0;
        // Each offset builds on the one before, so this loop runs on one thread. Row r owns the
        // characters from offsets[r] up to offsets[r + 1]; a missing row has no characters and
        // repeats the offset, so the offsets never go down.
        for (const auto [b, e] : eval_stop().blocks(rows))
            for (std::int64_t r = b; r < e; ++r) {
                if (!v.present(r)) {
                    any_na = true;
                    offsets[r + 1] = offsets[r];
                    continue;
                }
                const std::string_view sv = v.s[idx(r)];
                if (!sv.empty())
                    std::memcpy(chars.data() + offsets[r], sv.data(), sv.size());
                offsets[r + 1] = offsets[r] + std::int64_t(sv.size());
            }
        if (any_na) {
            validity.resize(static_cast<std::size_t>(rows));
            each_row(rows, [&](std::int64_t r) { validity[r] = v.present(r) ? 1 : 0; });
        }
        return Column::from_text_buffers(std::move(offsets), std::move(chars), std::move(validity));
    }
    case VT::Date: {
        if (!v.scalar && v.i_own.empty() && v.keep.dtype() == DType::DATETIME && !v.keep.has_validity())
            return v.keep;
        std::vector<std::int64_t> out(static_cast<std::size_t>(rows));
        each_row(rows, [&](std::int64_t r) { out[r] = v.i[idx(r)]; });
        return Column::from_datetime(std::move(out), v.tz);
    }
    }
    return Column();
}

// Readies unsigned values for functions that only know signed integers and decimals. If every
// present value is below 2^63, the bits already mean the same as signed and dropping the flag is
// enough. One larger value turns the whole operand into decimals, which hold every whole number
// exactly only up to 2^53.
void to_signed_or_decimal(Val &v, std::int64_t rows)
{
    if (v.t != VT::Int || !v.u)
        return;
    const std::int64_t n = v.scalar ? 1 : rows;
    bool fits = true;
    for (const auto [b, e] : eval_stop().blocks(n))
        for (std::int64_t k = b; k < e && fits; ++k)
            fits = !v.present(k) || v.i[k] >= 0;
    if (fits) {
        v.u = false;
        return;
    }
    std::vector<double> d(static_cast<std::size_t>(n));
    each_row(n, [&](std::int64_t k) { d[k] = v.num(k); });
    const bool scalar = v.scalar;
    v = num_vector(std::move(d));
    v.scalar = scalar;
    if (scalar)
        v.n = 1;
}

QString type_text(VT t)
{
    switch (t) {
    case VT::Null: return QStringLiteral("a missing value");
    case VT::Num:
    case VT::Int: return QStringLiteral("a number");
    case VT::Bool: return QStringLiteral("a true/false value");
    case VT::Text: return QStringLiteral("a text");
    case VT::Date: return QStringLiteral("a date");
    }
    return QString();
}

} // namespace detail

using namespace detail;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QMutex &udf_mutex()
{
    static QMutex m;
    return m;
}

UdfCall &udf_slot()
{
    static UdfCall call;
    return call;
}

// Returns a copy made under the lock, so the user's function later runs without the mutex held and
// a replacement in between doesn't pull it away.
UdfCall default_udf_call()
{
    QMutexLocker lock(&udf_mutex());
    return udf_slot();
}

// What each level of the recursion needs. df and opt are references, so both must outlive the
// evaluation; rows is the length that vector operands and results share.
struct Ctx {
    const DataFrame &df;
    std::int64_t rows;
    const EvalOptions &opt;
};

std::int64_t out_len(const Val &a, const Val &b, std::int64_t rows)
{
    return (a.scalar && b.scalar) ? 1 : rows;
}

// Kernels build their result as a vector in every case; with scalar operands that vector has one
// element, and this marks it as a value for all rows.
Val finish_scalar_or_vec(Val v, bool scalar)
{
    v.scalar = scalar;
    if (scalar)
        v.n = 1;
    return v;
}

// Turns a text operand into a date when the other side is a date (as pandas does for
// comparisons of a date column with a text).
Val coerce_text_to_date(const Val &text, int pos)
{
    const std::int64_t n = text.scalar ? 1 : text.n;
    // Starts all NAT, so a missing or unreadable text in a column stays a missing date, which then
    // satisfies only !=. A fixed text that can't be read throws instead, with its position.
    std::vector<std::int64_t> out(std::size_t(n), NAT);
    for (const auto [b, e] : eval_stop().blocks(n))
        for (std::int64_t k = b; k < e; ++k) {
            if (!text.present(k))
                continue;
            const auto p = dates::parse_datetime(text.s[k]);
            if (!p) {
                if (text.scalar)
                    throw ExprError(QStringLiteral("'%1' at position %2 is not a date")
                                        .arg(QString::fromUtf8(text.s[k].data(), qsizetype(text.s[k].size())))
                                        .arg(pos),
                                    pos);
                continue;
            }
            out[k] = p->ns;
        }
    Val v = date_vector(std::move(out));
    return finish_scalar_or_vec(std::move(v), text.scalar);
}

// Turns an order (negative, zero, positive) into the truth value of op. Both sides must be
// present: gaps are settled before an order is formed.
int cmp_result(Op op, int c)
{
    switch (op) {
    case Op::Eq: return c == 0;
    case Op::Ne: return c != 0;
    case Op::Lt: return c < 0;
    case Op::Le: return c <= 0;
    case Op::Gt: return c > 0;
    case Op::Ge: return c >= 0;
    default: return 0;
    }
}

template <class T>
int three_way(T a, T b)
{
    // NaN is neither smaller nor greater than anything and would come out as 0, that is equal, so
    // callers sift NaN out first.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Exact order of a signed and an unsigned 64-bit integer.
int three_way_su(std::int64_t s, std::uint64_t u)
{
    // A negative s is below every unsigned value; otherwise the cast keeps its value. For -1
    // against 5 the answer is -1, where a plain cast would make -1 the largest uint64 and give 1.
    return s < 0 ? -1 : three_way(std::uint64_t(s), u);
}

// Settles the kinds in a fixed order: BLANK tests, text against date, then numbers, texts and
// dates, and last unlike kinds. The result carries no gaps. Within one kind, a missing operand
// gives false for each operator but !=, so col[x] != 5 keeps rows without a value while col[x] < 5
// drops them.
Val compare(Op op, Val &a, Val &b, std::int64_t rows, int pos)
{
    // BLANK: missing test
    if (a.t == VT::Null || b.t == VT::Null) {
        if (op != Op::Eq && op != Op::Ne)
            throw ExprError(QStringLiteral("BLANK can only be compared with == or != (at position %1)").arg(pos), pos);
        Val &other = a.t == VT::Null ? b : a;
        if (other.t == VT::Null)
            return make_bool(op == Op::Eq);
        const std::int64_t n = other.scalar ? 1 : rows;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
        // == BLANK asks for absence and != BLANK for presence: a present value gives 0 under ==
        // and 1 under !=, a missing one the reverse.
        each_row(n, [&](std::int64_t k) { out[k] = std::uint8_t(other.present(k) == (op == Op::Ne)); });
        return finish_scalar_or_vec(bool_vector(std::move(out)), other.scalar);
    }
    if (a.t == VT::Date && b.t == VT::Text) {
        Val nb = coerce_text_to_date(b, pos);
        return compare(op, a, nb, rows, pos);
    }
    if (a.t == VT::Text && b.t == VT::Date) {
        Val na = coerce_text_to_date(a, pos);
        return compare(op, na, b, rows, pos);
    }
    const std::int64_t n = out_len(a, b, rows);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    const bool scalar = a.scalar && b.scalar;
    const bool ordered = op != Op::Eq && op != Op::Ne;
    const std::uint8_t na_result = op == Op::Ne ? 1 : 0; // comparisons with a missing value
    if (a.is_numeric() && b.is_numeric()) {
        if (a.t == VT::Num && !a.scalar && b.scalar) {
            // A decimal column against one number (most filters): the number is read once and
            // each comparison is a plain one (equal to the three-way order for non-NaN values).
            const double *x = a.d;
            const double y = b.num(0);
            auto run = [&](auto holds) {
                each_row(n, [&](std::int64_t k) {
                    const double v = x[k];
                    out[k] = std::isnan(v) || std::isnan(y) ? na_result : std::uint8_t(holds(v, y));
                });
            };
            switch (op) {
            case Op::Eq: run([](double p, double q) { return p == q; }); break;
            case Op::Ne: run([](double p, double q) { return p != q; }); break;
            case Op::Lt: run([](double p, double q) { return p < q; }); break;
            case Op::Le: run([](double p, double q) { return p <= q; }); break;
            case Op::Gt: run([](double p, double q) { return p > q; }); break;
            default: run([](double p, double q) { return p >= q; }); break;
            }
        } else if (a.t == VT::Int && b.t == VT::Int) {
            // Exact for every mix of signed and unsigned values.
            auto run = [&](auto order) {
                each_row(n, [&](std::int64_t k) {
                    if (!a.present(k) || !b.present(k)) {
                        out[k] = na_result;
                        return;
                    }
                    out[k] = std::uint8_t(cmp_result(op, order(a.i[a.at(k)], b.i[b.at(k)])));
                });
            };
            // The pairing of signs is chosen once, outside the row loop. With the signed operand
            // on the right the arguments are swapped and the order negated. 2^53 and 2^53 + 1 stay
            // apart here, which they wouldn't as doubles.
            if (!a.u && !b.u)
                run([](std::int64_t x, std::int64_t y) { return three_way(x, y); });
            else if (a.u && b.u)
                run([](std::int64_t x, std::int64_t y) { return three_way(std::uint64_t(x), std::uint64_t(y)); });
            else if (b.u)
                run([](std::int64_t x, std::int64_t y) { return three_way_su(x, std::uint64_t(y)); });
            else
                run([](std::int64_t x, std::int64_t y) { return -three_way_su(y, std::uint64_t(x)); });
        } else {
            each_row(n, [&](std::int64_t k) {
                const double x = a.num(k), y = b.num(k);
                if (std::isnan(x) || std::isnan(y)) {
                    out[k] = na_result;
                    return;
                }
                out[k] = std::uint8_t(cmp_result(op, three_way(x, y)));
            });
        }
    } else if (a.t == VT::Text && b.t == VT::Text) {
        if (b.scalar && !a.scalar && (op == Op::Eq || op == Op::Ne)) {
            const std::string_view needle = b.s[0];
            const bool eq = op == Op::Eq;
            each_row(n, [&](std::int64_t k) {
                if (a.valid && !a.valid[k]) {
                    out[k] = na_result;
                    return;
                }
                out[k] = std::uint8_t((a.s[k] == needle) == eq);
            });
        } else {
            each_row(n, [&](std::int64_t k) {
                if (!a.present(k) || !b.present(k)) {
                    out[k] = na_result;
                    return;
                }
                // Texts are ordered by their bytes, so case counts and 'Z' comes before 'a'.
                const int c = a.s[a.at(k)].compare(b.s[b.at(k)]);
                out[k] = std::uint8_t(cmp_result(op, c < 0 ? -1 : (c > 0 ? 1 : 0)));
            });
        }
    } else if (a.t == VT::Date && b.t == VT::Date) {
        each_row(n, [&](std::int64_t k) {
            const std::int64_t x = a.i[a.at(k)], y = b.i[b.at(k)];
            if (x == NAT || y == NAT) {
                out[k] = na_result;
                return;
            }
            out[k] = std::uint8_t(cmp_result(op, three_way(x, y)));
        });
    } else {
        if (ordered)
            throw ExprError(QStringLiteral("Cannot compare %1 with %2 using '%3' at position %4")
                                .arg(type_text(a.t), type_text(b.t), op_text(op))
                                .arg(pos),
                            pos);
        // Values of different kinds are never equal.
        std::fill(out.begin(), out.end(), std::uint8_t(op == Op::Ne));
    }
    return finish_scalar_or_vec(bool_vector(std::move(out)), scalar);
}

// Tests a against a list: true where it equals some item, and BLANK in the list matches missing
// values. The hits are gathered as for == and turned round at the end for !=, so != ['x'] keeps a
// missing row and != ['x', BLANK] drops it.
Val membership(Op op, Val &a, std::vector<Val> &items, std::int64_t rows, int pos)
{
    const std::int64_t n = a.scalar ? 1 : rows;
    std::vector<std::uint8_t> hit(std::size_t(n), 0);
    bool has_blank = false;
    // Fast path: text column against text items.
    bool all_text = a.t == VT::Text;
    for (auto &it : items) {
        if (it.t == VT::Null)
            has_blank = true;
        else if (it.t != VT::Text)
            all_text = false;
    }
    // With texts on both sides one hash lookup per row replaces a pass per item. The set holds
    // views into items, which outlive it here.
    if (all_text) {
        std::unordered_set<std::string_view> set;
        for (auto &it : items)
            if (it.t == VT::Text)
                set.insert(it.s[0]);
        each_row(n, [&](std::int64_t k) {
            if (!a.present(k))
                hit[k] = has_blank;
            else
                hit[k] = set.count(a.s[a.at(k)]) ? 1 : 0;
        });
    } else {
        // Otherwise one == pass per item, OR-ed into hit. compare settles each item by its own
        // rules, so [1, 'x'] against a number column matches on 1 alone.
        for (auto &it : items) {
            Val eq = compare(Op::Eq, a, it, rows, pos);
            each_row(n, [&](std::int64_t k) { hit[k] |= eq.b[eq.at(k)]; });
        }
    }
    if (op == Op::Ne)
        each_row(n, [&](std::int64_t k) { hit[k] = !hit[k]; });
    return finish_scalar_or_vec(bool_vector(std::move(hit)), a.scalar);
}

Val logic(Op op, Val &a, Val &b, std::int64_t rows, int pos)
{
    for (Val *v : {&a, &b})
        if (v->t != VT::Bool && v->t != VT::Null)
            throw ExprError(QStringLiteral("'%1' needs conditions on both sides, but found %2 at position %3")
                                .arg(op_text(op), type_text(v->t))
                                .arg(pos),
                            pos);
    const std::int64_t n = out_len(a, b, rows);
    // b equal to b_own's buffer proves that a owns its bytes. A condition read straight from a
    // BOOL column points into the frame's buffer, and writing there would change the frame's data.
    if (a.t == VT::Bool && b.t == VT::Bool && !a.valid && !b.valid && !a.scalar && !b.scalar && a.b == a.b_own.data()
        && std::int64_t(a.b_own.size()) == n) {
        // Two conditions of whole columns: the left one's own bytes take the result.
        std::uint8_t *x = a.b_own.data();
        const std::uint8_t *y = b.b;
        if (op == Op::And)
            each_row(n, [&](std::int64_t k) { x[k] &= y[k]; });
        else
            each_row(n, [&](std::int64_t k) { x[k] |= y[k]; });
        return std::move(a);
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    const bool scalar = a.scalar && b.scalar;
    if (a.t == VT::Bool && b.t == VT::Bool && !a.valid && !b.valid) {
        const std::uint8_t *x = a.b, *y = b.b;
        const bool xs = a.scalar, ys = b.scalar;
        if (op == Op::And)
            each_row(n, [&](std::int64_t k) { out[k] = x[xs ? 0 : k] & y[ys ? 0 : k]; });
        else
            each_row(n, [&](std::int64_t k) { out[k] = x[xs ? 0 : k] | y[ys ? 0 : k]; });
        return finish_scalar_or_vec(bool_vector(std::move(out)), scalar);
    }
    // Three-valued logic with missing truth values: a false operand decides "and", a true one
    // decides "or"; otherwise a missing operand makes the result missing.
    std::vector<std::uint8_t> valid(static_cast<std::size_t>(n), 1);
    // Gives 1 for true, 0 for false and -1 for missing, an order the min() calls below rely on.
    auto truth = [](const Val &v, std::int64_t k) -> int {
        if (!v.present(k))
            return -1;
        return v.b[v.at(k)] ? 1 : 0;
    };
    const bool and_op = op == Op::And;
    each_row(n, [&](std::int64_t k) {
        const int x = truth(a, k), y = truth(b, k);
        int r;
        // For "and" with no false side the values are 1 and -1, so min gives -1 as soon as one is
        // missing. For "or" with no true side they are 0 and -1, with the same effect: False or
        // missing is missing, while True or missing is true.
        if (and_op)
            r = (x == 0 || y == 0) ? 0 : std::min(x, y);
        else
            r = (x == 1 || y == 1) ? 1 : std::min(x, y);
        out[k] = r == 1;
        valid[k] = r >= 0;
    });
    return finish_scalar_or_vec(bool_vector(std::move(out), std::move(valid)), scalar);
}

// Python's modulo: the result takes the divisor's sign.
double py_mod(double x, double y)
{
    // fmod takes the sign of x, so a nonzero rest with the wrong sign is shifted by y: -7 mod 3
    // gives -1 and then 2, while 7 mod -3 gives 1 and then -2. A zero divisor gives NaN.
    if (y == 0)
        return kNaN;
    double r = std::fmod(x, y);
    if (r != 0 && ((r < 0) != (y < 0)))
        r += y;
    return r;
}

// Tries the cases from the most special to the most general: null, text joining, date difference,
// whole numbers, then decimals. Whole numbers stay whole for +, -, * and %, while division and the
// mixes that the unsigned rules turn away go to the decimal loop at the end.
Val arith(Op op, Val &a, Val &b, std::int64_t rows, int pos)
{
    if (a.t == VT::Null || b.t == VT::Null) {
        // Anything with a missing value is missing.
        Val &other = a.t == VT::Null ? b : a;
        if (other.t == VT::Text && op == Op::Add)
            return make_null();
        return make_null();
    }
    const std::int64_t n = out_len(a, b, rows);
    const bool scalar = a.scalar && b.scalar;
    if (op == Op::Add && a.t == VT::Text && b.t == VT::Text) {
        auto store = std::make_shared<std::vector<std::string>>(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> valid(std::size_t(n), 1);
        each_row(n, [&](std::int64_t k) {
            if (!a.present(k) || !b.present(k)) {
                valid[k] = 0;
                return;
            }
            const std::string_view x = a.s[a.at(k)], y = b.s[b.at(k)];
            std::string &o = (*store)[k];
            o.reserve(x.size() + y.size());
            o.append(x);
            o.append(y);
        });
        return finish_scalar_or_vec(text_vector(store, std::move(valid)), scalar);
    }
    if (op == Op::Sub && a.t == VT::Date && b.t == VT::Date) {
        // As pandas: the time difference between the two.
        if (a.tz.isEmpty() != b.tz.isEmpty())
            throw ExprError(QStringLiteral("Cannot subtract a date with a time zone and a date without one at position %1").arg(pos),
                            pos);
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> valid(static_cast<std::size_t>(n), 1);
        // The difference is taken on the unsigned bits because signed overflow is undefined in
        // C++, while unsigned subtraction wraps. The delta mark set below tells to_column to write
        // the nanoseconds as TIMEDELTA.
        each_row(n, [&](std::int64_t k) {
            if (!a.present(k) || !b.present(k))
                valid[k] = 0;
            else
                out[k] = std::int64_t(std::uint64_t(a.i[a.at(k)]) - std::uint64_t(b.i[b.at(k)]));
        });
        Val v = int_vector(std::move(out), std::move(valid));
        v.delta = true;
        return finish_scalar_or_vec(std::move(v), scalar);
    }
    if (!a.is_numeric() || !b.is_numeric()) {
        const char *verb = op == Op::Add ? "add" : op == Op::Sub ? "subtract" : op == Op::Mul ? "multiply" : "divide";
        throw ExprError(QStringLiteral("Cannot %1 %2 and %3 at position %4 (use the date and text functions for those)")
                            .arg(QLatin1String(verb), type_text(a.t), type_text(b.t))
                            .arg(pos),
                        pos);
    }
    const bool ints = (a.t == VT::Int || a.t == VT::Bool) && (b.t == VT::Int || b.t == VT::Bool);
    // numpy's rules with unsigned values: unsigned with unsigned, a boolean or a literal that
    // is not negative stays unsigned (and wraps); with signed values it becomes decimal.
    bool uns = false, to_decimal = false;
    // For a UINT64 column plus 1 the literal isn't negative, so the sum stays unsigned; plus -1
    // goes to decimals, and 5 gives 4.0. The value of other is looked at only for a scalar: a
    // signed column leads to decimals whatever it holds.
    if (ints && (a.u || b.u)) {
        const Val &other = a.u ? b : a;
        if (other.u || other.t == VT::Bool)
            uns = true;
        else if (other.scalar && other.i[0] >= 0)
            uns = true;
        else
            to_decimal = true;
    }
    if (ints && op != Op::Div && !to_decimal) {
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> valid;
        // % can make a gap out of present operands through a zero divisor, so it needs validity
        // bytes even if neither side has any.
        const bool may_na = a.valid || b.valid || op == Op::Mod;
        if (may_na)
            valid.assign(std::size_t(n), 1);
        auto iv = [](const Val &v, std::int64_t k) -> std::int64_t {
            return v.t == VT::Int ? v.i[v.at(k)] : std::int64_t(v.b[v.at(k)]);
        };
        // Rows can run on several threads; the flag only ever turns true and no other data is read
        // on the strength of it, so relaxed order will do. The message is given once after the
        // loop, not per row.
        std::atomic<bool> wrapped{false};
        each_row(n, [&](std::int64_t k) {
            if (may_na && (!a.present(k) || !b.present(k))) {
                valid[k] = 0;
                out[k] = 0;
                return;
            }
            const std::int64_t x = iv(a, k), y = iv(b, k);
            std::uint64_t r = 0;
            bool over = false;
            // Wraps as numpy does, and told.
            switch (op) {
            case Op::Add:
                over = uns ? __builtin_add_overflow(std::uint64_t(x), std::uint64_t(y), &r)
                           : __builtin_add_overflow(x, y, reinterpret_cast<std::int64_t *>(&r));
                break;
            case Op::Sub:
                over = uns ? __builtin_sub_overflow(std::uint64_t(x), std::uint64_t(y), &r)
                           : __builtin_sub_overflow(x, y, reinterpret_cast<std::int64_t *>(&r));
                break;
            case Op::Mul:
                over = uns ? __builtin_mul_overflow(std::uint64_t(x), std::uint64_t(y), &r)
                           : __builtin_mul_overflow(x, y, reinterpret_cast<std::int64_t *>(&r));
                break;
            case Op::Mod:
                // Whole numbers have no NaN or infinity, so a zero divisor marks the row missing.
                if (y == 0) {
                    valid[k] = 0;
                    r = 0;
                } else if (uns) {
                    r = std::uint64_t(x) % std::uint64_t(y);
                } else if (y == -1) {
                    // x % -1 is 0 for each x, but the smallest int64 with divisor -1 overflows,
                    // which is undefined in C++ and can trap.
                    r = 0;
                } else {
                    // C++ gives the rest the sign of x; the shift by y gives it that of the
                    // divisor, as py_mod does: -7 % 3 is -1, then 2.
                    std::int64_t m = x % y;
                    if (m != 0 && ((m < 0) != (y < 0)))
                        m += y;
                    r = std::uint64_t(m);
                }
                break;
            default: break;
            }
            if (over) [[unlikely]]
                wrapped.store(true, std::memory_order_relaxed);
            out[k] = std::int64_t(r);
        });
        if (wrapped.load())
            tell_step(QStringLiteral("'%1' of whole numbers passes what %2 holds and is given wrapped around, as numpy "
                                     "computes it (at position %3)")
                          .arg(op_text(op), uns ? QStringLiteral("uint64") : QStringLiteral("int64"))
                          .arg(pos));
        Val res = int_vector(std::move(out), std::move(valid));
        res.u = uns;
        return finish_scalar_or_vec(std::move(res), scalar);
    }
    std::vector<double> out(static_cast<std::size_t>(n));
    // Reached by divisions, by pairs with a decimal and by unsigned mixes; 7 / 2 gives 3.5 here
    // even for whole numbers.
    each_row(n, [&](std::int64_t k) {
        const double x = a.num(k), y = b.num(k);
        switch (op) {
        case Op::Add: out[k] = x + y; break;
        case Op::Sub: out[k] = x - y; break;
        case Op::Mul: out[k] = x * y; break;
        case Op::Div: out[k] = x / y; break; // x/0 gives inf, 0/0 NaN, as pandas
        case Op::Mod: out[k] = py_mod(x, y); break;
        default: out[k] = kNaN; break;
        }
    });
    return finish_scalar_or_vec(num_vector(std::move(out)), scalar);
}

// Tries the name as written first, so a column whose name really has outer spaces wins, then the
// trimmed name. The pointer leads into df. Null means no such column, which callers turn into an
// error or a step to the general path.
const Column *find_column(const DataFrame &df, const QString &name)
{
    int idx = df.col_index(name);
    if (idx < 0) {
        const QString trimmed = name.trimmed();
        if (trimmed != name)
            idx = df.col_index(trimmed);
    }
    return idx < 0 ? nullptr : &df.column(idx);
}

Val eval(const Node &node, Ctx &ctx);
Val binary(const Node &node, Val a, Ctx &ctx);

// col[text column] == 'x' / != 'x' / == ['x', 'y', BLANK]: compared on the column's own
// buffers (and once per distinct value for categories), without building views.
class TextTest {
public:
    // Returns true only if the node is == or != between an OBJECT or CATEGORY column and a text or
    // a list of texts and BLANK. On false, which also covers an unknown column, the general
    // evaluation takes over and raises the errors. On true the object keeps raw pointers into the
    // column, so df must outlive it.
    bool prepare(const Node &node, const DataFrame &df)
    {
        if ((node.op != Op::Eq && node.op != Op::Ne) || node.args[0]->kind != NodeKind::Column)
            return false;
        const Node &rhs = *node.args[1];
        if (rhs.kind == NodeKind::Text) {
            needles_.push_back(rhs.text.toStdString());
        } else if (rhs.kind == NodeKind::List) {
            for (const auto &item : rhs.args) {
                if (item->kind == NodeKind::Text)
                    needles_.push_back(item->text.toStdString());
                else if (item->kind == NodeKind::Blank)
                    blank_ = true;
                else
                    return false;
            }
        } else {
            return false;
        }
        const Column *c = find_column(df, node.args[0]->text);
        if (!c || (c->dtype() != DType::OBJECT && c->dtype() != DType::CATEGORY))
            return false;
        eq_ = node.op == Op::Eq;
        // The last eight bytes of each text decide almost every comparison (values such as
        // "category_07" share their beginning); the rest is compared only when they agree.
        tails_.assign(needles_.size(), 0);
        // A text shorter than eight bytes keeps tail 0; matches compares lengths too, so that 0
        // can't cause a false hit.
        for (std::size_t i = 0; i < needles_.size(); ++i)
            if (needles_[i].size() >= 8)
                std::memcpy(&tails_[i], needles_[i].data() + needles_[i].size() - 8, 8);
        if (c->dtype() == DType::CATEGORY) {
            category_ = true;
            const Column dict = c->dictionary();
            // Each distinct value is tested once; the rows then only look up their code. hit_
            // holds answers and not texts, so dict may go away here.
            hit_.resize(static_cast<std::size_t>(dict.size()));
            for (const auto [b, e] : eval_stop().blocks(dict.size()))
                for (std::int64_t d = b; d < e; ++d)
                    hit_[std::size_t(d)] = matches(dict.str(d));
            codes_ = c->values<std::int32_t>().data();
        } else {
            off_ = c->offsets_data();
            chars_ = c->chars_data();
            valid_ = c->validity_data();
        }
        return true;
    }
    // The test's result on row k (a missing value equals only BLANK; != keeps it, as pandas does).
    bool at(std::int64_t k) const
    {
        // A code below 0 and a 0 validity byte both mean missing. Comparing with eq_ turns the
        // answer round for !=: without BLANK in the list a missing row gives in = false, which
        // equals eq_ = false, and the row is kept.
        bool in;
        if (category_)
            in = codes_[k] < 0 ? blank_ : hit_[std::size_t(codes_[k])] != 0;
        else
            in = (valid_ && !valid_[k]) ? blank_ : matches(std::string_view(chars_ + off_[k], std::size_t(off_[k + 1] - off_[k])));
        return in == eq_;
    }

private:
    bool matches(std::string_view v) const
    {
        if (v.size() < 8) {
            for (const std::string &x : needles_)
                if (v == x)
                    return true;
            return false;
        }
        std::uint64_t tail;
        // memcpy reads the eight bytes without asking for alignment. For "category_07", 11 bytes
        // long, the tail is "egory_07" and memcmp looks at the 3 bytes before it.
        std::memcpy(&tail, v.data() + v.size() - 8, 8);
        for (std::size_t i = 0; i < needles_.size(); ++i)
            if (tails_[i] == tail && needles_[i].size() == v.size() && std::memcmp(needles_[i].data(), v.data(), v.size() - 8) == 0)
                return true;
        return false;
    }

    std::vector<std::string> needles_;
    std::vector<std::uint64_t> tails_;
    bool blank_ = false;
    bool eq_ = true;
    bool category_ = false;
    std::vector<std::uint8_t> hit_; // categories: the test's answer for each dictionary entry
    const std::int32_t *codes_ = nullptr;
    const std::int64_t *off_ = nullptr;
    const char *chars_ = nullptr;
    const std::uint8_t *valid_ = nullptr;
};

// Fills out and returns true for a condition TextTest can take; otherwise out is left alone and
// the caller evaluates the operands. The result needs no validity bytes, as a missing row has a
// plain answer.
[[gnu::noinline]] bool text_column_test(const Node &node, Ctx &ctx, Val &out)
{
    TextTest test;
    if (!test.prepare(node, ctx.df))
        return false;
    std::vector<std::uint8_t> res(static_cast<std::size_t>(ctx.rows));
    each_row(ctx.rows, [&](std::int64_t k) { res[k] = std::uint8_t(test.at(k)); });
    out = finish_scalar_or_vec(bool_vector(std::move(res)), false);
    return true;
}

// col[number column] <op> number, with compare()'s results: a missing value satisfies only !=.
class NumberTest {
public:
    // The range test on op relies on the comparisons standing together in Op from Eq to Ge. Only a
    // bare literal counts: -5 is a unary minus node, so col[x] > -5 is left to the general path.
    bool prepare(const Node &node, const DataFrame &df)
    {
        if (node.kind != NodeKind::Binary || node.op < Op::Eq || node.op > Op::Ge || node.args[0]->kind != NodeKind::Column
            || node.args[1]->kind != NodeKind::Number)
            return false;
        const Node &lit = *node.args[1];
        const Column *c = find_column(df, node.args[0]->text);
        if (!c || (c->dtype() != DType::FLOAT64 && c->dtype() != DType::INT64))
            return false;
        op_ = node.op;
        valid_ = c->validity_data();
        if (c->dtype() == DType::FLOAT64) {
            d_ = c->values<double>().data();
        } else {
            if (lit.is_uint) // beyond every signed value: compare()'s exact mixed order
                return false;
            i_ = c->values<std::int64_t>().data();
            exact_ = lit.is_int; // integers against an integer: exact
        }
        // Both forms of the literal are kept: yi_ for whole against whole, y_ for the rest. The
        // uint case comes first because its bits in integer would read as a negative number.
        y_ = lit.is_uint ? double(std::uint64_t(lit.integer)) : lit.is_int ? double(lit.integer) : lit.number;
        yi_ = lit.integer;
        return true;
    }
    // out[k] = result, or out[k] &= result when and_in.
    void run(std::int64_t b, std::int64_t e, std::uint8_t *out, bool and_in) const
    {
        switch (op_) {
        case Op::Eq: each(b, e, out, and_in, [](auto p, auto q) { return p == q; }); break;
        case Op::Ne: each(b, e, out, and_in, [](auto p, auto q) { return p != q; }); break;
        case Op::Lt: each(b, e, out, and_in, [](auto p, auto q) { return p < q; }); break;
        case Op::Le: each(b, e, out, and_in, [](auto p, auto q) { return p <= q; }); break;
        case Op::Gt: each(b, e, out, and_in, [](auto p, auto q) { return p > q; }); break;
        default: each(b, e, out, and_in, [](auto p, auto q) { return p >= q; }); break;
        }
    }

private:
    template <class H>
    void each(std::int64_t b, std::int64_t e, std::uint8_t *out, bool and_in, H holds) const
    {
        const std::uint8_t na = op_ == Op::Ne ? 1 : 0;
        auto put = [&](std::int64_t k, std::uint8_t r) { out[k] = and_in ? std::uint8_t(out[k] & r) : r; };
        if (d_) {
            const double y = y_;
            for (std::int64_t k = b; k < e; ++k) {
                const double v = d_[k];
                const bool missing = std::isnan(v) || std::isnan(y) || (valid_ && !valid_[k]);
                put(k, missing ? na : std::uint8_t(holds(v, y)));
            }
        } else if (exact_) {
            for (std::int64_t k = b; k < e; ++k)
                put(k, (valid_ && !valid_[k]) ? na : std::uint8_t(holds(i_[k], yi_)));
        } else {
            const double y = y_;
            for (std::int64_t k = b; k < e; ++k)
                put(k, (valid_ && !valid_[k]) || std::isnan(y) ? na : std::uint8_t(holds(double(i_[k]), y)));
        }
    }

    Op op_ = Op::Eq;
    const double *d_ = nullptr;
    const std::int64_t *i_ = nullptr;
    const std::uint8_t *valid_ = nullptr;
    bool exact_ = false;
    double y_ = 0;
    std::int64_t yi_ = 0;
};

// A filter that is an "and" of such tests, evaluated block by block in one pass: each test
// after the first runs only on the rows the earlier ones kept, and a block they emptied is
// skipped, so a selective first test spares the later ones most of their reads. Same
// results as the general evaluation; false when the filter has another shape.
bool and_of_simple_tests(const DataFrame &df, const Node &root, std::vector<std::uint8_t> &keep)
{
    struct Term {
        bool text = false;
        NumberTest num;
        TextTest txt;
    };
    std::vector<Term> terms;
    std::vector<const Node *> todo{&root};
    std::vector<const Node *> leaves;
    while (!todo.empty()) { // left to right
        const Node *n = todo.back();
        todo.pop_back();
        // The explicit stack takes nested "and" nodes apart without recursion. The right side is
        // pushed first, so the left one is popped first and the tests keep their written order.
        // More than 16 tests, or a single one, go to the general evaluation.
        if (n->kind == NodeKind::Binary && n->op == Op::And) {
            todo.push_back(n->args[1].get());
            todo.push_back(n->args[0].get());
        } else {
            leaves.push_back(n);
        }
        if (leaves.size() > 16)
            return false;
    }
    if (leaves.size() < 2)
        return false;
    terms.resize(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        Term &t = terms[i];
        // Number first, then text. A leaf that neither can take ends the fused pass before keep is
        // touched, so evaluate_filter starts afresh. The kind test guards TextTest::prepare, which
        // expects a node with two operands.
        if (t.num.prepare(*leaves[i], df))
            continue;
        t.text = true;
        if (leaves[i]->kind != NodeKind::Binary || !t.txt.prepare(*leaves[i], df))
            return false;
    }
    const std::int64_t n = df.num_rows();
    keep.resize(static_cast<std::size_t>(n));
    constexpr std::int64_t kBlock = 8192;
    const StepStop &stop = eval_stop();
    auto block = [&](std::int64_t blk) {
        // For 20000 rows there are 3 blocks and the last runs from 16384 to 20000. Blocks don't
        // overlap, so threads can write keep side by side.
        const std::int64_t b = blk * kBlock, e = std::min(n, b + kBlock);
        stop.rows(e - b);
        std::uint8_t *out = keep.data();
        for (std::size_t i = 0; i < terms.size(); ++i) {
            const Term &t = terms[i];
            if (i > 0) {
                bool any = false;
                // Looks at eight result bytes at a time; w starts at 0 and the last copy is cut to
                // the rows left, so nothing past the block is read.
                for (std::int64_t k = b; k < e && !any; k += 8) {
                    std::uint64_t w = 0;
                    std::memcpy(&w, out + k, std::size_t(std::min<std::int64_t>(8, e - k)));
                    any = w != 0;
                }
                if (!any)
                    return;
            }
            // The first test writes each byte, the later ones can only clear bytes. A number test
            // runs over the whole block and combines with &, while a text test, which reads
            // characters, skips rows that are already 0.
            if (!t.text)
                t.num.run(b, e, out, i > 0);
            else if (i == 0)
                for (std::int64_t k = b; k < e; ++k)
                    out[k] = std::uint8_t(t.txt.at(k));
            else
                for (std::int64_t k = b; k < e; ++k)
                    if (out[k])
                        out[k] = std::uint8_t(t.txt.at(k));
        }
    };
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    if (n < 65536)
        for (std::int64_t blk = 0; blk < blocks; ++blk)
            block(blk);
    else
        tbb::parallel_for(std::int64_t(0), blocks, block);
    return true;
}

std::vector<Val> eval_args(const Node &node, Ctx &ctx, std::size_t from = 0)
{
    std::vector<Val> out;
    out.reserve(node.args.size());
    for (std::size_t k = from; k < node.args.size(); ++k)
        out.push_back(eval(*node.args[k], ctx));
    return out;
}

// Evaluation recurses once per nesting level. The functions on that path hold only the
// values of the operands; the work and the error texts live in separate functions that run
// after the operands are known, so each level costs little stack (task threads may have
// 1 MB, and sanitizer builds make every frame larger).

[[gnu::noinline]] Val list_test(const Node &node, Val &a, Ctx &ctx)
{
    std::vector<Val> items = eval_args(*node.args[1], ctx);
    for (auto &it : items)
        if (!it.scalar)
            throw ExprError(QStringLiteral("A list holds fixed values only (at position %1)").arg(node.args[1]->pos),
                            node.args[1]->pos);
    return membership(node.op, a, items, ctx.rows, node.pos);
}

[[gnu::noinline]] Val apply_binary(const Node &node, Val &a, Val &b, std::int64_t rows)
{
    switch (node.op) {
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
        return compare(node.op, a, b, rows, node.pos);
    case Op::And:
    case Op::Or:
        return logic(node.op, a, b, rows, node.pos);
    default:
        return arith(node.op, a, b, rows, node.pos);
    }
}

// One binary operator with its left operand already evaluated.
[[gnu::noinline]] Val binary(const Node &node, Val a, Ctx &ctx)
{
    // A list has to be caught before eval, because literal throws on one: the right side of an
    // operator is the place where a list is taken.
    if (node.args[1]->kind == NodeKind::List)
        return list_test(node, a, ctx);
    // The right side is evaluated for "and" and "or" as well, so an error in it is raised even if
    // the left side alone would decide.
    Val b = eval(*node.args[1], ctx);
    return apply_binary(node, a, b, ctx.rows);
}

[[gnu::noinline]] Val eval_binary(const Node &node, Ctx &ctx)
{
    // A chain a + b + c ... is a left-deep tree thousands of levels deep: walk down its left
    // side, evaluate the first operand, then apply the operators upwards in a loop.
    std::vector<const Node *> spine{&node};
    // For a + b + c the spine is [(a + b) + c, a + b]. The bottom node yields a + b, and the loop
    // below starts at index size - 2 and ends at 0, the outermost operator. Only right operands
    // and the very first one recurse, so stack use grows with nesting and not with the chain's
    // length.
    while (spine.back()->args[0]->kind == NodeKind::Binary)
        spine.push_back(spine.back()->args[0].get());
    const Node *bottom = spine.back();
    Val acc;
    // Only the bottom node can still have a bare column on its left; higher up the left side is a
    // value already computed.
    if (!text_column_test(*bottom, ctx, acc))
        acc = binary(*bottom, eval(*bottom->args[0], ctx), ctx);
    for (std::size_t k = spine.size() - 1; k-- > 0;)
        acc = binary(*spine[k], std::move(acc), ctx);
    return acc;
}

[[gnu::noinline]] Val column_value(const Node &node, Ctx &ctx)
{
    const Column *c = find_column(ctx.df, node.text);
    if (!c)
        throw ExprError(QStringLiteral("Unknown column '%1' at position %2").arg(node.text).arg(node.pos), node.pos);
    return from_column(*c);
}

[[gnu::noinline]] Val apply_unary(const Node &node, Val &v, std::int64_t rows)
{
    if (node.op == Op::Not) {
        if (v.t == VT::Null)
            return make_null();
        if (v.t != VT::Bool)
            throw ExprError(QStringLiteral("'not' needs a condition, but found %1 at position %2")
                                .arg(type_text(v.t))
                                .arg(node.pos),
                            node.pos);
        const std::int64_t n = v.scalar ? 1 : rows;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
        each_row(n, [&](std::int64_t k) { out[k] = !v.b[k]; });
        // a missing truth value stays missing
        std::vector<std::uint8_t> valid;
        if (v.valid)
            valid.assign(v.valid, v.valid + n);
        return finish_scalar_or_vec(bool_vector(std::move(out), std::move(valid)), v.scalar);
    }
    if (v.t == VT::Null)
        return make_null();
    if (!v.is_numeric())
        throw ExprError(QStringLiteral("Cannot negate %1 at position %2").arg(type_text(v.t)).arg(node.pos), node.pos);
    // Negation is 0 - v, so gaps, booleans and overflow follow arith: -True is -1, and a negated
    // unsigned value wraps as in numpy.
    Val zero = make_int(0);
    return arith(Op::Sub, zero, v, rows, node.pos);
}

[[gnu::noinline]] Val eval_unary(const Node &node, Ctx &ctx)
{
    Val v = eval(*node.args[0], ctx);
    return apply_unary(node, v, ctx.rows);
}

[[gnu::noinline]] Val apply_method(const Node &node, Val &target, Val &arg, std::int64_t rows)
{
    // A missing target, one row or all of them, answers false and not missing, so not
    // col[x].startswith('a') is true for rows without a text. The target is checked before the
    // argument: BLANK on the left gives false even if the argument isn't a text.
    if (target.t == VT::Null)
        return make_bool(false);
    if (target.t != VT::Text)
        throw ExprError(QStringLiteral("%1 works on texts, but found %2 at position %3")
                            .arg(node.text, type_text(target.t))
                            .arg(node.pos),
                        node.pos);
    if (arg.t != VT::Text)
        throw ExprError(QStringLiteral("%1 needs a text in its parentheses at position %2").arg(node.text).arg(node.pos),
                        node.pos);
    // The method name is settled once, before the loop; a name other than the two tested means a
    // search anywhere in the text. An empty argument matches every present text.
    const int which = node.text == QLatin1String("startswith") ? 0 : node.text == QLatin1String("endswith") ? 1 : 2;
    const std::int64_t n = out_len(target, arg, rows);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    each_row(n, [&](std::int64_t k) {
        if (!target.present(k) || !arg.present(k)) {
            out[k] = 0;
            return;
        }
        const std::string_view s = target.s[target.at(k)], p = arg.s[arg.at(k)];
        out[k] = which == 0 ? s.starts_with(p) : which == 1 ? s.ends_with(p) : s.find(p) != std::string_view::npos;
    });
    return finish_scalar_or_vec(bool_vector(std::move(out)), target.scalar && arg.scalar);
}

[[gnu::noinline]] Val eval_method(const Node &node, Ctx &ctx)
{
    Val target = eval(*node.args[0], ctx);
    Val arg = eval(*node.args[1], ctx);
    return apply_method(node, target, arg, ctx.rows);
}

[[gnu::noinline]] UdfCall udf_runner(const Node &node, Ctx &ctx)
{
    // The runner given in the options wins over the process-wide one. Callers ask for it before
    // evaluating arguments, so a missing runtime fails before work is spent.
    UdfCall call = ctx.opt.udf_call ? ctx.opt.udf_call : default_udf_call();
    if (!call)
        throw ExprError(QStringLiteral("The user-defined function %1 at position %2 cannot run here: "
                                       "user-defined functions need the Python runtime")
                            .arg(node.text)
                            .arg(node.pos),
                        node.pos);
    return call;
}

// Hands the arguments over as full columns, scalars repeated on each row, with the function name
// in lower case. The length check guards what follows: later kernels read ctx.rows values from the
// result, and a shorter column would be read past its end.
[[gnu::noinline]] Column udf_column(const Node &node, const UdfCall &call, std::vector<Val> &args, Ctx &ctx)
{
    std::vector<Column> cols;
    for (auto &a : args)
        cols.push_back(to_column(a, ctx.rows));
    Column res = call(node.text.toLower(), cols, ctx.rows, ctx.opt.udf_code_list);
    if (res.size() != ctx.rows)
        throw ExprError(QStringLiteral("The user-defined function %1 gave %2 values for %3 rows")
                            .arg(node.text)
                            .arg(res.size())
                            .arg(ctx.rows),
                        node.pos);
    return res;
}

Val apply_udf(const Node &node, const UdfCall &call, std::vector<Val> &args, Ctx &ctx)
{
    return from_column(udf_column(node, call, args, ctx));
}

// The catalogue function of a call, with its number of arguments checked.
[[gnu::noinline]] const FnSpec *builtin_for(const Node &node)
{
    // The count is checked before the arguments are evaluated, so impl can rely on at least
    // min_args of them. max_args below 0 means no upper limit; limits of 1 and 3 give the text "1
    // to 3".
    const FnSpec *fn = find_builtin(node.text);
    if (!fn)
        throw ExprError(QStringLiteral("Unknown function '%1' at position %2").arg(node.text).arg(node.pos), node.pos);
    const int argc = int(node.args.size());
    if (argc < fn->min_args || (fn->max_args >= 0 && argc > fn->max_args)) {
        QString need;
        if (fn->max_args == fn->min_args)
            need = QString::number(fn->min_args);
        else if (fn->max_args < 0)
            need = QStringLiteral("at least %1").arg(fn->min_args);
        else
            need = QStringLiteral("%1 to %2").arg(fn->min_args).arg(fn->max_args);
        throw ExprError(QStringLiteral("%1 takes %2 value(s) but was given %3, at position %4")
                            .arg(node.text, need)
                            .arg(argc)
                            .arg(node.pos),
                        node.pos);
    }
    return fn;
}

[[gnu::noinline]] Val apply_builtin(const Node &node, const FnSpec *fn, std::vector<Val> &args, std::int64_t rows)
{
    // Functions without either flag would read unsigned bits as signed, 2^64 - 1 as -1, so their
    // arguments are turned to signed or decimal first.
    if (!fn->whole_unsigned && !fn->exact_unsigned)
        for (Val &a : args)
            to_signed_or_decimal(a, rows);
    return fn->impl(args, rows, node.pos);
}

[[gnu::noinline]] Val eval_call(const Node &node, Ctx &ctx)
{
    if (node.text.startsWith(QLatin1String("UDF_"))) {
        const UdfCall call = udf_runner(node, ctx);
        std::vector<Val> args = eval_args(node, ctx);
        return apply_udf(node, call, args, ctx);
    }
    const FnSpec *fn = builtin_for(node);
    std::vector<Val> args = eval_args(node, ctx);
    return apply_builtin(node, fn, args, ctx.rows);
}

[[gnu::noinline]] Val literal(const Node &node)
{
    switch (node.kind) {
    case NodeKind::Number:
        // Tested first, as integer then holds the bits of a number from 2^63 up, which make_int
        // would show as negative.
        if (node.is_uint)
            return make_uint(std::uint64_t(node.integer));
        if (node.is_int)
            return make_int(node.integer);
        return make_num(node.number);
    case NodeKind::Text:
        return make_text(node.text.toStdString());
    case NodeKind::Bool:
        return make_bool(node.flag);
    case NodeKind::List:
        throw ExprError(QStringLiteral("A list can only stand on the right of == or != (at position %1)").arg(node.pos),
                        node.pos);
    default:
        return make_null();
    }
}

Val eval(const Node &node, Ctx &ctx)
{
    switch (node.kind) {
    case NodeKind::Column: return column_value(node, ctx);
    case NodeKind::Unary: return eval_unary(node, ctx);
    case NodeKind::Binary: return eval_binary(node, ctx);
    case NodeKind::Method: return eval_method(node, ctx);
    case NodeKind::Call: return eval_call(node, ctx);
    default: return literal(node);
    }
}

// Tells whether a formula may look past its own row. The tree is walked with an explicit stack,
// since operator chains go thousands deep. An unknown function doesn't count as an aggregate here;
// its error comes up in the evaluation.
bool uses_aggregate(const Node &root)
{
    std::vector<const Node *> todo{&root};
    while (!todo.empty()) {
        const Node &n = *todo.back();
        todo.pop_back();
        if (n.kind == NodeKind::Call) {
            if (n.text.startsWith(QLatin1String("UDF_")))
                return true; // a user's function may look at other rows
            const FnSpec *fn = find_builtin(n.text);
            if (fn && fn->aggregates)
                return true;
        }
        for (const auto &a : n.args)
            todo.push_back(a.get());
    }
    return false;
}

} // namespace

// Lends the % kernel to code outside this unnamed namespace, with the same rules: the divisor's
// sign and a missing result for a zero divisor.
Val detail::int_remainder(Val &a, Val &b, std::int64_t rows, int pos)
{
    return arith(Op::Mod, a, b, rows, pos);
}

Column evaluate_formula(const DataFrame &df, const Node &root, const EvalOptions &opt)
{
    const EvalStopScope scope(opt.stop);
    Ctx ctx{df, df.num_rows(), opt};
    if (root.kind == NodeKind::Call && root.text.startsWith(QLatin1String("UDF_"))) {
        // A formula that is one call: a text result is the column as it is (reading it as
        // values and back gives the same column, through one view a row).
        const UdfCall call = udf_runner(root, ctx);
        std::vector<Val> args = eval_args(root, ctx);
        Column res = udf_column(root, call, args, ctx);
        if (res.dtype() == DType::OBJECT)
            return res;
        // Other results still pass through Val, which gives them the dtypes a nested call would
        // have: INT32 becomes INT64 and a category becomes texts.
        return to_column(from_column(res), ctx.rows);
    }
    Val v = eval(root, ctx);
    return to_column(v, ctx.rows);
}

Column evaluate_formula(const DataFrame &df, const QString &text, const EvalOptions &opt)
{
    NodePtr root = parse(text);
    return evaluate_formula(df, *root, opt);
}

std::vector<std::uint8_t> evaluate_filter(const DataFrame &df, const QString &text, const EvalOptions &opt)
{
    NodePtr root = parse(text);
    const EvalStopScope scope(opt.stop);
    std::vector<std::uint8_t> fused;
    // The fused pass needs the stop scope above too. It declines an unfit filter by returning
    // false without an error, so unknown columns and bad types are reported by the general
    // evaluation.
    if (and_of_simple_tests(df, *root, fused))
        return fused;
    Ctx ctx{df, df.num_rows(), opt};
    Val v = eval(*root, ctx);
    if (v.t != VT::Bool)
        throw ExprError(QStringLiteral("The filter must be a condition such as col[price] > 10, but it gives %1")
                            .arg(type_text(v.t)),
                        root->pos);
    const std::int64_t n = ctx.rows;
    // The pointer test tells own bytes from those of a BOOL column, which can't be moved out. The
    // pass after the move brings each byte to 0 or 1.
    if (!v.scalar && !v.valid && v.b == v.b_own.data() && std::int64_t(v.b_own.size()) == n) {
        // The condition's own bytes become the answer (no second buffer of the frame's length).
        std::vector<std::uint8_t> keep = std::move(v.b_own);
        each_row(n, [&](std::int64_t k) { keep[std::size_t(k)] = keep[std::size_t(k)] != 0; });
        return keep;
    }
    std::vector<std::uint8_t> keep(static_cast<std::size_t>(n));
    // A row whose condition is missing is dropped, and a constant condition is spread over all
    // rows.
    each_row(n, [&](std::int64_t k) { keep[k] = v.present(k) && v.b[v.at(k)] ? 1 : 0; });
    return keep;
}

QVariant evaluate_row(const DataFrame &df, const QString &text, std::int64_t row, const EvalOptions &opt)
{
    if (row < 0 || row >= df.num_rows())
        throw IndexError(QStringLiteral("Row %1 is outside the data (%2 rows)").arg(row).arg(df.num_rows()));
    NodePtr root = parse(text);
    Column c;
    // A function that aggregates, or a user's own, needs the whole frame to give the right value
    // for one row: an average over a one-row slice would be that row itself. Other formulas run on
    // the slice, where the row has index 0.
    if (uses_aggregate(*root)) {
        c = evaluate_formula(df, *root, opt);
        return c.cell_variant(row);
    }
    const DataFrame one = df.slice(row, 1);
    c = evaluate_formula(one, *root, opt);
    return c.cell_variant(0);
}

void set_default_udf_call(UdfCall call)
{
    // Replaces the process-wide runner; evaluations that already took their copy go on with the
    // old one. An empty call takes the runner away, and udf_runner then throws unless the options
    // bring one.
    QMutexLocker lock(&udf_mutex());
    udf_slot() = std::move(call);
}

QStringList evaluator_function_names()
{
    return builtin_names();
}

} // namespace velmoracore::expr
