// Column steps: delete, rename, filter, formula, type conversion, categorical map, one-hot,
// split and change values.

#include "core/base/vmr_error.h"
#include "core/data/expr/expr_parser.h"
#include "core/data/steps/date_parser.h"
#include "core/data/steps/group_engine.h"
#include "core/data/steps/key_util.h"
#include "core/data/steps/step_executor.h"
#include "core/data/parallel_rows.h"
#include "core/data/value_format.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmoracore::steps {

using detail::need_column;

// Every name is checked before any column is dropped, so an unknown name raises its error with no
// partly reduced table built. The work is done on the copy "out"; df stays as it was.
DataFrame delete_columns(const DataFrame &df, const QStringList &columns)
{
    if (columns.isEmpty())
        throw ValueError(QStringLiteral("No column was given to delete"));
    for (const QString &c : columns)
        need_column(df, c);
    DataFrame out = df;
    // A name given twice is dropped once: the second drop_column would be asked for a column that
    // is already gone.
    QSet<QString> done;
    for (const QString &c : columns)
        if (!done.contains(c)) {
            out.drop_column(c);
            done.insert(c);
        }
    return out;
}

// The renames act as one mapping from old names to new ones, not one after the other. So {a: b, b:
// a} swaps two names, which step-by-step renaming would refuse or merge. An empty list returns the
// table as it is, and a name that is not a column is refused by need_column.
DataFrame rename_columns(const DataFrame &df, const StepTableEntries &renames)
{
    if (renames.isEmpty())
        return df;
    QHash<QString, QString> map;
    for (const auto &kv : renames) {
        need_column(df, kv.first);
        const QString to = kv.second.toString();
        if (to.isEmpty())
            throw ValueError(QStringLiteral("The new name of column '%1' is empty").arg(kv.first));
        // If the same old name is listed twice, the later entry replaces the earlier one in the
        // map.
        map.insert(kv.first, to);
    }
    // All renames at once: the resulting names must be unique.
    QStringList names = df.columns();
    // Each name is looked up once in its original form and kept when it has no entry, so a chain
    // such as a to b, b to c gives b and c, never c twice.
    for (QString &n : names)
        n = map.value(n, n);
    // Uniqueness is checked on the final list, which also catches a new name that meets a column
    // that was not renamed: renaming a to b beside an untouched b is refused.
    QSet<QString> seen;
    for (const QString &n : names) {
        if (seen.contains(n))
            throw ValueError(QStringLiteral("Renaming would give two columns named '%1'").arg(n));
        seen.insert(n);
    }
    std::vector<Column> cols;
    for (int i = 0; i < df.num_cols(); ++i)
        cols.push_back(df.column(i));
    DataFrame out = DataFrame::from_columns(names, std::move(cols));
    // from_columns is given names and columns only, so the row index has to be carried over
    // separately; without this the rows would lose their labels.
    out.set_index(df.index());
    return out;
}

// The expression is evaluated to one byte per row, and filter_rows then builds the table of the
// rows whose byte is set. The stop in opt is handed to both halves.
DataFrame filter(const DataFrame &df, const QString &expression, const expr::EvalOptions &opt)
{
    const std::vector<std::uint8_t> keep = expr::evaluate_filter(df, expression, opt);
    return detail::filter_rows(df, keep, opt.stop);
}

namespace {

// numpy's type of a value in the pandas form of a formula: a column's dtype, or a Python number
// (or a numpy scalar) whose value numpy reads for the type it takes beside a column.
struct NpType {
    enum Kind : std::int8_t { Other = -1, Bool, Signed, Unsigned, Float } kind = Other;
    int bits = 0;
    // A scalar is a single number beside the columns. combine treats it differently from an array,
    // as its value and not its width may decide the result's type.
    bool scalar = false;
    bool value_known = false; // scalar: value is its value (past int64 as a double)
    double value = 0;
    bool whole = false;       // scalar: a Python int
    std::int64_t integer = 0; // its value while it fits int64
    bool big = false;         // past int64
    bool float32_column = false; // an array computed from a float32 column

    // The braces fill the first two fields in their declared order, so kind and bits must stay at
    // the head of the struct.
    static NpType array(Kind k, int b) { return {k, b}; }
    bool is_float() const { return kind == Float; }
};

// Ranks kinds for the scalar rule in combine: booleans 0, integers of either sign 1, floats 2.
// Other would land on 1, which is why combine returns before it asks.
int kind_category(NpType::Kind k) { return k == NpType::Bool ? 0 : k == NpType::Float ? 2 : 1; }

// The common type of two types by kind and width alone, with no look at values. int8 with uint8
// gives int16, int16 with uint8 stays int16, int64 with uint64 gives float64, and float32 with
// int32 gives float64. The result is always marked as an array.
NpType promote(const NpType &a, const NpType &b)
{
    NpType r;
    if (a.kind == NpType::Other || b.kind == NpType::Other)
        return r;
    // A boolean adds nothing to the other type, so the other operand's type is taken whole; two
    // booleans stay boolean.
    if (a.kind == NpType::Bool)
        r = b;
    else if (b.kind == NpType::Bool)
        r = a;
    else if (a.kind == NpType::Float || b.kind == NpType::Float) {
        // f is the float operand and i the other one. When both are floats, i is b and its own
        // width is used, so the wider of the two wins.
        const NpType &f = a.kind == NpType::Float ? a : b, &i = a.kind == NpType::Float ? b : a;
        // The float that holds every value of the integer: 8 bits in float16, 16 in float32.
        const int need = i.kind == NpType::Float ? i.bits : i.bits <= 8 ? 16 : i.bits <= 16 ? 32 : 64;
        r = NpType::array(NpType::Float, std::max(f.bits, need));
    } else if (a.kind == b.kind) {
        r = NpType::array(a.kind, std::max(a.bits, b.bits));
    } else {
        // A signed type must be wider than the unsigned one to hold its values. Otherwise the next
        // signed width above the unsigned one is taken: int8 with uint16 gives int32. No signed
        // type is wider than uint64, so that pair goes to float64.
        const NpType &sg = a.kind == NpType::Signed ? a : b, &un = a.kind == NpType::Signed ? b : a;
        r = sg.bits > un.bits ? NpType::array(NpType::Signed, sg.bits)
            : un.bits == 64   ? NpType::array(NpType::Float, 64)
                              : NpType::array(NpType::Signed, 2 * un.bits);
    }
    // r may be a copy of an operand from the boolean branches, scalar marks included, so these are
    // cleared here. The float32 mark is joined from both sides, since array() starts it at false.
    r.scalar = false;
    r.value_known = false;
    r.float32_column = a.float32_column || b.float32_column;
    return r;
}

// np.min_scalar_type of a scalar: the least type that numpy takes for its value.
NpType min_scalar(const NpType &s)
{
    // A scalar without a known value, such as a column's statistic, keeps its own type; there is
    // nothing to narrow it by.
    if (!s.value_known)
        return NpType::array(s.kind, s.bits);
    if (s.kind == NpType::Bool)
        return NpType::array(NpType::Bool, 8);
    if (s.whole) {
        // Past int64 only the double is held. It is uint64 when it lies in 0 to 2^64, and of no
        // known type otherwise, for instance after a negation.
        if (s.big)
            return s.value >= 0 && s.value < 0x1p64 ? NpType::array(NpType::Unsigned, 64) : NpType();
        const std::int64_t v = s.integer;
        // Numbers from zero up are tried as unsigned, so 200 is uint8 and 300 is uint16, while
        // -200 below is int16. Beside a float32 column 300 thus keeps float32, but 100000 is
        // uint32, which promote takes to float64.
        if (v >= 0)
            return NpType::array(NpType::Unsigned, v <= 255 ? 8 : v <= 65535 ? 16 : v <= 4294967295LL ? 32 : 64);
        return NpType::array(NpType::Signed, v >= -128 ? 8 : v >= -32768 ? 16 : v >= -2147483648LL ? 32 : 64);
    }
    // numpy's own bounds (not float16's and float32's largest values).
    const double v = s.value;
    // Infinity and NaN fit the narrowest float, so they never widen a column.
    if (!std::isfinite(v) || (v > -65000 && v < 65000))
        return NpType::array(NpType::Float, 16);
    return NpType::array(NpType::Float, v > -3.4e38 && v < 3.4e38 ? 32 : 64);
}

// The type numpy gives an operation on a and b (numpy 1's value-based casting): a scalar beside
// an array takes the least type of its value, unless its kind is above the array's.
NpType combine(const NpType &a, const NpType &b)
{
    if (a.kind == NpType::Other || b.kind == NpType::Other)
        return {};
    // Two arrays, or two scalars, have no value to weigh against a type and are joined by type
    // alone.
    if (a.scalar == b.scalar)
        return promote(a, b);
    const NpType &arr = a.scalar ? b : a, &sc = a.scalar ? a : b;
    // A scalar of a higher kind brings its full type: an int8 column with 1.5 is promoted with
    // float64, not with the float16 that would hold 1.5. A float32 column with 0.1 is of equal
    // kind, so the number shrinks to float16 and the column stays float32; with 1e39 it needs
    // float64.
    if (kind_category(sc.kind) > kind_category(arr.kind))
        return promote(arr, NpType::array(sc.kind, sc.bits));
    return promote(arr, min_scalar(sc));
}

// Builds a scalar with a known value and a nominal width of 64 bits. The double is always filled;
// integer counts only for a whole number that is not big, and callers pass 0 for it otherwise.
NpType python_number(double value, bool whole, std::int64_t integer, bool big)
{
    NpType t = NpType::array(whole ? NpType::Signed : NpType::Float, 64);
    t.scalar = t.value_known = true;
    t.value = value;
    t.whole = whole;
    t.integer = integer;
    t.big = big;
    return t;
}

// Python's arithmetic on two of its numbers.
NpType python_arith(expr::Op op, const NpType &a, const NpType &b)
{
    if (!a.value_known || !b.value_known || a.kind == NpType::Other || b.kind == NpType::Other)
        return {};
    const double x = a.value, y = b.value;
    // Division gives a float even for two whole numbers, so 6 / 2 is the float 3.0, and a float on
    // either side makes the other operations float as well.
    if (op == expr::Op::Div || !a.whole || !b.whole) {
        double r;
        switch (op) {
        case expr::Op::Add: r = x + y; break;
        case expr::Op::Sub: r = x - y; break;
        case expr::Op::Mul: r = x * y; break;
        case expr::Op::Div: r = x / y; break;
        default: return {}; // Python's float remainder: no value needed here
        }
        return python_number(r, false, 0, false);
    }
    // For a number past int64 the integer field holds no value, so exact arithmetic on it is not
    // possible.
    if (a.big || b.big)
        return {};
    std::int64_t r = 0;
    bool over = false;
    switch (op) {
    case expr::Op::Add: over = __builtin_add_overflow(a.integer, b.integer, &r); break;
    case expr::Op::Sub: over = __builtin_sub_overflow(a.integer, b.integer, &r); break;
    case expr::Op::Mul: over = __builtin_mul_overflow(a.integer, b.integer, &r); break;
    default: return {};
    }
    // The overflow built-ins report a result that int64 cannot hold. Such a result becomes Other
    // instead of a wrapped number.
    return over ? NpType() : python_number(double(r), true, r, false);
}

// The numpy type of a stored column. Texts, dates and other types without a case here give Other,
// which ends any float32 reasoning above them.
NpType column_type(const Column &c)
{
    switch (c.dtype()) {
    case DType::BOOL: return NpType::array(NpType::Bool, 8);
    case DType::INT8: return NpType::array(NpType::Signed, 8);
    case DType::INT16: return NpType::array(NpType::Signed, 16);
    case DType::INT32: return NpType::array(NpType::Signed, 32);
    case DType::INT64: return NpType::array(NpType::Signed, 64);
    case DType::UINT8: return NpType::array(NpType::Unsigned, 8);
    case DType::UINT16: return NpType::array(NpType::Unsigned, 16);
    case DType::UINT32: return NpType::array(NpType::Unsigned, 32);
    case DType::UINT64: return NpType::array(NpType::Unsigned, 64);
    case DType::FLOAT32: {
        NpType t = NpType::array(NpType::Float, 32);
        // The mark is set here only, and promote carries it upward. float32_values reports a
        // float32 type only when the mark shows it came from such a column.
        t.float32_column = true;
        return t;
    }
    case DType::FLOAT64: return NpType::array(NpType::Float, 64);
    default: return {};
    }
}

bool one_of(const QString &name, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char *n) { return name == QLatin1String(n); });
}

// The type pandas gives node, as numpy types each operation.
NpType pandas_type(const DataFrame &df, const expr::Node &node, int depth = 0)
{
    using expr::NodeKind;
    using expr::Op;
    // The bound keeps a very deep formula from exhausting the call stack; below it the type is
    // simply unknown.
    if (depth > 2000)
        return {};
    const auto arg = [&](std::size_t k) { return pandas_type(df, *node.args[k], depth + 1); };
    switch (node.kind) {
    case NodeKind::Number:
        // The node's integer field holds the bits of an unsigned number, so it is read back as
        // uint64 before it becomes a double. Its exact value is not kept; big says so.
        if (node.is_uint)
            return python_number(double(std::uint64_t(node.integer)), true, 0, true);
        return python_number(node.is_int ? double(node.integer) : node.number, node.is_int, node.integer, false);
    case NodeKind::Bool: {
        NpType t = NpType::array(NpType::Bool, 8);
        t.scalar = t.value_known = true;
        t.value = node.flag;
        return t;
    }
    case NodeKind::Column: {
        const int i = df.col_index(node.text);
        // An unknown column name gives Other and no error here.
        return i < 0 ? NpType() : column_type(df.column(i));
    }
    case NodeKind::Unary: {
        if (node.op != Op::Neg)
            return {};
        NpType t = arg(0);
        // The sign has to enter the value, as min_scalar chooses by it: 200 fits uint8, while -200
        // needs int16. An array keeps its type under negation.
        if (t.scalar && t.value_known) {
            // The least int64 has no positive counterpart in int64, so negating it would overflow;
            // its type is left unknown.
            if (t.whole && !t.big && t.integer == std::numeric_limits<std::int64_t>::min())
                return {};
            t.value = -t.value;
            t.integer = -t.integer;
        }
        return t;
    }
    case NodeKind::Binary: {
        // This range test relies on the arithmetic operators standing together in expr::Op, from
        // Add to Mod. An operator placed between them would be taken as arithmetic here.
        // Comparisons and logical operators give Other.
        if (node.op < Op::Add || node.op > Op::Mod)
            return {};
        const NpType a = arg(0), b = arg(1);
        // Two plain numbers are worked out first as Python would, so that a column beside them
        // sees one value.
        if (a.scalar && b.scalar)
            return python_arith(node.op, a, b);
        NpType r = combine(a, b);
        // Division of integers or booleans gives float64, whatever their width; only a float type
        // found by combine is kept as it is.
        if (node.op == Op::Div && r.kind != NpType::Other && r.kind != NpType::Float)
            r.kind = NpType::Float, r.bits = 64;
        return r;
    }
    case NodeKind::Call: {
        const QString &fn = node.text;
        // The calls below read their first argument, so a call without arguments must leave here.
        if (node.args.empty())
            return {};
        // Elementwise: a float keeps its type (the base of a logarithm is a numpy scalar).
        if (one_of(fn, {"ABS", "ROUND", "FLOOR", "CEIL", "TRUNC", "INT", "SQRT", "EXP", "LN", "LOG", "LOG10", "SIN", "COS",
                        "TAN", "DEGREES", "RADIANS", "CUMSUM", "ZSCORE"})) {
            const NpType t = arg(0);
            // Only a float array keeps its type. An integer column or a single number gives Other,
            // so nothing built on it is counted as float32.
            return t.is_float() && !t.scalar ? t : NpType();
        }
        if (one_of(fn, {"POWER", "MOD"}) && node.args.size() == 2) {
            const NpType a = arg(0), b = arg(1);
            return a.scalar && b.scalar ? NpType() : combine(a, b);
        }
        // A column's statistic is a numpy scalar of its type.
        if (one_of(fn, {"SUM", "AVG", "MIN", "MAX", "MEDIAN", "STD", "VAR", "PERCENTILE"}) && node.args.size() <= 2) {
            NpType t = arg(0);
            if (!t.is_float() || t.scalar)
                return {};
            t.scalar = true;
            // The type of the statistic is known but not its value, so min_scalar cannot narrow it
            // later.
            t.value_known = false;
            return t;
        }
        // Values picked among: np.where's common type.
        if (one_of(fn, {"IF", "COALESCE", "IFBLANK"})) {
            NpType r;
            bool first = true;
            // IF starts at argument 1, since argument 0 is the condition and its type has no part
            // in the result. The others fold from left to right: IF(c, x, 0) with a float32 x
            // joins float32 with the least type of 0 and stays float32.
            for (std::size_t k = fn == QLatin1String("IF") ? 1 : 0; k < node.args.size(); ++k) {
                const NpType t = arg(k);
                r = first ? t : combine(r, t);
                first = false;
            }
            return r;
        }
        return {};
    }
    default: return {};
    }
}

// The nodes whose values pandas holds in float32 and the next operation (or the result)
// reads: there pandas' values are float32's, the engine's float64's.
void float32_values(const DataFrame &df, const expr::Node &node, bool parent_float32, std::vector<const expr::Node *> &out,
                    int depth = 0)
{
    if (depth > 2000)
        return;
    const NpType t = pandas_type(df, node);
    const bool here = t.is_float() && t.bits == 32 && !t.scalar && t.float32_column;
    // A bare column is left out: its float32 values turn into doubles exactly, so both ways of
    // computing start from the same numbers.
    if (here && !parent_float32 && node.kind != expr::NodeKind::Column)
        out.push_back(&node);
    // "here" becomes the child's parent_float32, which keeps nodes inside a float32 stretch from
    // being collected again.
    for (const auto &a : node.args)
        float32_values(df, *a, here, out, depth + 1);
}

// A formula over float32 columns computes in float64, as the engine reads every number; pandas
// keeps float32 where numpy's rules keep it (nothing wider takes part: narrow integers, booleans,
// and numbers whose value float32 or a narrow integer holds), so a value there that float32
// does not hold (past its range, or with more digits) is one pandas gives otherwise: told, naming
// the columns. Where numpy widens (a wider column, 1e39, 100000), pandas computes in float64 too.
void tell_float32_results(const DataFrame &df, const expr::Node &root, const Column &c, const expr::EvalOptions &opt)
{
    if (c.size() == 0)
        return;
    QStringList narrow;
    for (const QString &name : expr::referenced_columns(root)) {
        const int i = df.col_index(name);
        if (i >= 0 && df.column(i).dtype() == DType::FLOAT32)
            narrow << name;
    }
    // With no float32 column in the formula there is nothing to tell, and the walk and the
    // evaluations below are skipped.
    if (narrow.isEmpty())
        return;
    std::vector<const expr::Node *> held;
    float32_values(df, root, false, held);
    using Counts = std::pair<std::int64_t, std::int64_t>; // past float32's range, more digits than it keeps
    Counts n{0, 0};
    QStringList named;
    for (const expr::Node *node : held) {
        // For the root the finished result is used again; a node further down is evaluated on its
        // own, since its values are not kept from the first run.
        Column values = c;
        if (node != &root) {
            const StepTold quiet(nullptr); // the formula's own evaluation told what it had to
            values = expr::evaluate_formula(df, *node, opt);
        }
        // The loop below reads raw doubles, so any other result type must be passed over before
        // values<double>() is asked for.
        if (values.dtype() != DType::FLOAT64)
            continue;
        const double *v = values.values<double>().data();
        const std::uint8_t *valid = values.has_validity() ? values.validity_data() : nullptr;
        const Counts here = tbb::parallel_reduce(
            tbb::blocked_range<std::int64_t>(0, values.size(), 1 << 16), Counts{0, 0},
            [&](const tbb::blocked_range<std::int64_t> &r, Counts acc) {
                for (std::int64_t k = r.begin(); k < r.end(); ++k) {
                    const double x = v[k];
                    // Missing values, NaN and infinities are skipped: float32 has its own forms of
                    // them, so they show no difference.
                    if ((valid && !valid[k]) || !std::isfinite(x))
                        continue;
                    const float f = static_cast<float>(x);
                    // Each value falls in at most one count. 1e39 turns into infinity and counts
                    // as past the range; 0.1 comes back as about 0.10000000149 and counts as
                    // having more digits; 0.5 comes back unchanged and counts in neither.
                    acc.first += std::isinf(f);
                    acc.second += !std::isinf(f) && double(f) != x;
                }
                return acc;
            },
            [](Counts a, Counts b) { return Counts{a.first + b.first, a.second + b.second}; });
        // Only float32 columns that take part in a node with a difference are named, each once, in
        // the order they are met.
        if (here.first || here.second)
            for (const QString &name : expr::referenced_columns(*node))
                if (narrow.contains(name) && !named.contains(name))
                    named << name;
        // The totals run over all collected nodes, so they count values and not rows: one row may
        // add to several nodes.
        n.first += here.first;
        n.second += here.second;
    }
    if (n.first == 0 && n.second == 0)
        return;
    QStringList what;
    if (n.first)
        what << QStringLiteral("%1 past its range (pandas gives inf)").arg(n.first);
    if (n.second)
        what << QStringLiteral("%1 with more digits than it keeps (pandas gives them rounded to float32)").arg(n.second);
    QStringList quoted;
    for (const QString &name : named)
        quoted << QLatin1Char('\'') + name + QLatin1Char('\'');
    // When the whole formula stays float32, the message speaks of the results themselves;
    // otherwise it speaks of the values in between, from which a wider result was computed.
    const bool whole = held.size() == 1 && held.front() == &root;
    tell_step(QStringLiteral("%1 %2 %3 float32, which pandas keeps in this formula%4: the results are float64, as the engine "
                             "computes, and float32 does not hold %5 of %6: %7")
                  .arg(quoted.size() == 1 ? QStringLiteral("Column") : QStringLiteral("Columns"), quoted.join(QStringLiteral(", ")),
                       quoted.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                       whole ? QString() : QStringLiteral(" where it computes from them"))
                  .arg(n.first + n.second)
                  .arg(whole ? QStringLiteral("them") : QStringLiteral("those values"))
                  .arg(what.join(QStringLiteral("; "))));
}

} // namespace

// Parses once and uses the tree both for the values and for the float32 notice. The column is set
// on a copy of df, under a name that must not be empty.
DataFrame formula(const DataFrame &df, const QString &new_column, const QString &expression,
                  const expr::EvalOptions &opt)
{
    if (new_column.isEmpty())
        throw ValueError(QStringLiteral("The new column needs a name"));
    const expr::NodePtr root = expr::parse(expression);
    // What the evaluation tells is of the column it makes.
    QStringList told;
    Column c;
    {
        // The inner block ends the collecting before the loop below tells the lines again with the
        // column's name. If it were still active there, the new lines would be added to the list
        // being read.
        const StepTold to(&told);
        c = expr::evaluate_formula(df, *root, opt);
    }
    for (const QString &w : told)
        tell_step(QStringLiteral("Column '%1': %2").arg(new_column, w));
    // This needs the finished values, so it runs before c is cut or moved into the table.
    tell_float32_results(df, *root, c, opt);
    DataFrame out = df;
    // In a table with neither columns nor rows, a formula such as 1 + 1 could still bring a row of
    // its own; the cut keeps the table at zero rows.
    if (out.num_cols() == 0 && df.num_rows() == 0)
        c = c.slice(0, 0);
    out.set_column(new_column, std::move(c));
    return out;
}

namespace {

QString value_text(const Column &c, std::int64_t r)
{
    return c.cell_text(r);
}

// Takes a row counted from 0 and shows it counted from 1. It never returns, so callers may read an
// optional right after the check that calls it.
[[noreturn]] void cannot_convert(const QString &column, const QString &value, std::int64_t row, const QString &type)
{
    throw ValueError(QStringLiteral("Column '%1': the value '%2' in row %3 cannot be converted to %4")
                         .arg(column, value)
                         .arg(row + 1)
                         .arg(type));
}

// The whole number a text writes, exactly: "9007199254740993.0", "-1.5e1" and "1e3" too, which a
// double would round past 2^53. Nothing for a fraction, a value int64 cannot hold, or a text that
// is no number in the C locale's digits (nor "inf", "nan" or Python's "1_000").
std::optional<std::int64_t> exact_whole(std::string_view s)
{
    std::size_t i = 0;
    const std::size_t n = s.size();
    const bool negative = i < n && s[i] == '-';
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    std::string_view digits; // from the first digit that is not a leading zero
    std::size_t first = std::string_view::npos;
    std::int64_t fraction_digits = 0;
    bool any = false, after_point = false;
    // digits may be a view into this string, so it has to live until the value is built.
    std::string kept; // the significant digits, when a point splits them
    for (; i < n; ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            any = true;
            // Counted before leading zeros are skipped, because zeros after the point shift the
            // value too: "0.001e3" has three fraction digits and one significant digit, and 3 - 3
            // leaves 1.
            fraction_digits += after_point;
            if (first == std::string_view::npos && c == '0')
                continue;
            if (first == std::string_view::npos)
                first = i;
            if (after_point)
                kept.push_back(c);
        } else if (c == '.' && !after_point) {
            after_point = true;
            // The point splits the digits, so those before it are copied here and the later ones
            // are appended. A text without a point needs no copy.
            if (first != std::string_view::npos)
                kept.assign(s.substr(first, i - first));
        } else {
            break;
        }
    }
    // At least one digit is needed, so "", "-", "." and "e5" are refused.
    if (!any)
        return std::nullopt;
    if (first != std::string_view::npos)
        digits = after_point ? std::string_view(kept) : s.substr(first, i - first);
    std::int64_t exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool down = i < n && s[i] == '-';
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        const std::size_t start = i;
        // The cap keeps exponent * 10 from overflowing on a long run of digits, while staying far
        // above the 19 places tested below.
        for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000'000);
        // An exponent mark needs digits of its own: "1e" and "1e+" are refused.
        if (i == start)
            return std::nullopt;
        exponent = down ? -exponent : exponent;
    }
    // The whole text must have been read; "12abc" or a blank at the end stops the loop early and
    // is refused. Callers trim first.
    if (i != n)
        return std::nullopt;
    std::int64_t scale = exponent - fraction_digits;
    // Moves trailing zeros into the scale, so "120" becomes 12 with scale 1 and "2.0" becomes 2
    // with scale 0.
    while (!digits.empty() && digits.back() == '0') {
        digits.remove_suffix(1);
        ++scale;
    }
    // Nothing is left when all digits were zeros, so "0", "-0.00" and "0e5" are all 0, whatever
    // the exponent.
    if (digits.empty())
        return 0;
    // Without trailing zeros the digits are no multiple of ten, so any scale below 0 is a fraction.
    if (scale < 0 || std::int64_t(digits.size()) + scale > 19)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits)
        v = v * 10 + std::uint64_t(c - '0');
    for (std::int64_t k = 0; k < scale; ++k)
        v *= 10; // below 10^19, so no wrap
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is not.
    const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (v > limit)
        return std::nullopt;
    // The subtraction is done unsigned, where wrapping is defined, so the least int64 comes out
    // right without negating a signed value that has no positive form.
    return negative ? std::int64_t(0 - v) : std::int64_t(v);
}

// Case and outer blanks do not matter, but only these spellings count. Any other text, "2" and the
// empty text included, gives nothing, which convert_column turns into an error.
std::optional<bool> parse_bool(QString s)
{
    s = s.trimmed().toLower();
    if (s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes") || s == QLatin1String("t")
        || s == QLatin1String("y") || s == QLatin1String("1.0"))
        return true;
    if (s == QLatin1String("false") || s == QLatin1String("0") || s == QLatin1String("no") || s == QLatin1String("f")
        || s == QLatin1String("n") || s == QLatin1String("0.0"))
        return false;
    return std::nullopt;
}

} // namespace

// Returns an empty Column and sets *bad_row when some text is not a date; otherwise *bad_row is
// -1. bad_row may be null. Missing texts, empty texts and exactly "NaT" become NaT and are no
// error.
Column parse_dates(const Column &text, std::int64_t *bad_row, const StepStop &stop)
{
    const std::int64_t n = text.size();
    // Written in place (no zeroed copy): every row gets its value or NaT below.
    auto data = std::make_shared<ColumnData>();
    data->dtype = DType::DATETIME;
    data->length = n;
    // Eight bytes a row, as the column holds one int64 of nanoseconds for each.
    data->values.resize(static_cast<std::size_t>(n) * 8);
    std::int64_t *out = reinterpret_cast<std::int64_t *>(data->values.data());
    // Pieces of the column in parallel; the first text that is not a date is the one reported.
    std::atomic<std::int64_t> first_bad{n};
    std::atomic<bool> any_offset{false};
    std::atomic<bool> any_naive{false};
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 16384), [&](const tbb::blocked_range<std::int64_t> &piece) {
        stop.rows(piece.size());
        // The flags are gathered locally and written to the shared atomics once per piece, so that
        // threads do not contend on each row.
        bool offset = false, naive = false;
        for (std::int64_t r = piece.begin(); r < piece.end(); ++r) {
            // Set first, so each path that skips the row leaves a gap and not uninitialised
            // memory.
            out[r] = NAT;
            if (text.is_na(r))
                continue;
            const std::string_view s = text.str(r);
            if (s.empty() || s == "NaT")
                continue;
            const auto p = dates::parse_datetime(s);
            if (!p) {
                std::int64_t seen = first_bad.load();
                // Lowers first_bad to r only while r is smaller. A failed exchange reloads seen,
                // so if another thread has stored an earlier row meanwhile, the loop ends and that
                // row stays.
                while (r < seen && !first_bad.compare_exchange_weak(seen, r)) {
                }
                // Later rows of this piece cannot be the first bad one, so it stops here. Other
                // pieces go on, as one of them may hold an earlier row; the rows left unwritten do
                // not matter, since the column is then discarded.
                break;
            }
            out[r] = p->ns;
            offset = offset || p->has_offset;
            naive = naive || !p->has_offset;
        }
        if (offset)
            any_offset = true;
        if (naive)
            any_naive = true;
    });
    if (first_bad.load() < n) {
        if (bad_row)
            *bad_row = first_bad.load();
        return Column();
    }
    if (bad_row)
        *bad_row = -1;
    // Offsets were not kept in the first pass, so only this mixed case pays for parsing again.
    // "2024-05-01 10:00+02:00" was stored as 08:00 UTC; adding its two hours shows 10:00 again.
    // Texts without an offset already hold the time they show.
    if (any_offset && any_naive) {
        // Texts with and without a zone: pandas keeps each as written, without a common
        // zone; the column is naive and each value shows the time its text shows.
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, n, 16384), [&](const tbb::blocked_range<std::int64_t> &piece) {
            stop.rows(piece.size());
            for (std::int64_t r = piece.begin(); r < piece.end(); ++r)
                if (out[r] != NAT)
                    if (const auto p = dates::parse_datetime(text.str(r)); p && p->has_offset)
                        out[r] = p->ns + p->offset_ns;
        });
    } else if (any_offset) {
        // When every date had an offset, all values are UTC instants and the column is marked so,
        // even if the offsets differ. Without any offset it stays naive.
        data->tz = QStringLiteral("UTC");
    }
    return Column(std::move(data));
}

// A column that already has the wanted type comes back as it is. Otherwise each row is converted,
// and the first value that cannot be stops the whole step with an error. first_row is the position
// of this column's first row in the table the user sees, so that a piece of a table reports the
// right row.
Column convert_column(const Column &c, const QString &type, const QString &name, std::int64_t first_row,
                      const StepStop &stop)
{
    const std::int64_t n = c.size();
    const DType t = c.dtype();
    if (type == QLatin1String("Text")) {
        if (t == DType::OBJECT)
            return c;
        ColumnBuilder b(DType::OBJECT);
        b.reserve(n);
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                if (c.is_na(r))
                    b.append_null(); // missing stays missing (never the text "nan")
                else
                    b.append_text(value_text(c, r).toStdString());
            }
        return b.finish();
    }
    if (type == QLatin1String("Integer")) {
        // Narrow integers always fit int64, so they need no range check; the 64-bit types are
        // returned unchanged just below.
        if (dtype_is_integer(t) && t != DType::INT64 && t != DType::UINT64) {
            if (detail::null_count(c, stop) > 0)
                return c.cast(DType::INT64); // refuses the first gap, by its row
            // As cast(INT64) makes it, a value a row, with looks between blocks.
            std::vector<std::int64_t> wide(static_cast<std::size_t>(n));
            parallel_rows(n, stop, [&](std::int64_t r) { wide[std::size_t(r)] = c.scalar(r).as_int(); });
            return Column::from_int64(std::move(wide));
        }
        if (t == DType::INT64 || t == DType::UINT64)
            return c;
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                if (c.is_na(r))
                    throw ValueError(QStringLiteral("Column '%1' has missing values (row %2 is the first); an integer column "
                                                    "cannot hold them. Handle the missing values first or convert to Decimal")
                                         .arg(name)
                                         .arg(first_row + r + 1));
                const Scalar s = c.scalar(r);
                switch (s.kind()) {
                case Scalar::Kind::FLOAT: {
                    const double v = s.as_double();
                    // Written as a negated range test so that NaN fails it too. 2^63 itself is
                    // excluded, as int64 ends one below it, and casting a double outside the range
                    // is undefined.
                    if (!(v >= -0x1p63 && v < 0x1p63)) // no int64 holds it
                        cannot_convert(name, value_text(c, r), first_row + r, type);
                    out[std::size_t(r)] = std::int64_t(v); // truncates, as pandas astype(int)
                    break;
                }
                case Scalar::Kind::TEXT: {
                    // Trimmed as QString trims; only a text with other than ASCII needs QString for it.
                    const std::string &raw = s.text();
                    std::string_view view(raw);
                    // Declared out here because view points into it in the branch for other than
                    // ASCII texts.
                    std::string wide;
                    if (std::all_of(raw.begin(), raw.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
                        const auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
                        while (!view.empty() && space(view.front()))
                            view.remove_prefix(1);
                        while (!view.empty() && space(view.back()))
                            view.remove_suffix(1);
                    } else {
                        wide = QString::fromStdString(raw).trimmed().toStdString();
                        view = wide;
                    }
                    // Unlike a decimal column, where 12.7 is cut to 12, a text must be whole:
                    // "12.0" and "1.2e1" give 12, but "12.7" is refused.
                    const auto v = exact_whole(view);
                    if (!v)
                        cannot_convert(name, QString::fromUtf8(view.data(), qsizetype(view.size())), first_row + r, type);
                    out[std::size_t(r)] = *v;
                    break;
                }
                default:
                    out[std::size_t(r)] = s.as_int();
                    break;
                }
            }
        return Column::from_int64(std::move(out));
    }
    if (type == QLatin1String("Decimal")) {
        if (t == DType::FLOAT64)
            return c;
        std::vector<double> out(static_cast<std::size_t>(n));
        DecimalsPast past;
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                if (c.is_na(r)) {
                    out[std::size_t(r)] = std::nan("");
                    continue;
                }
                if (t == DType::OBJECT || t == DType::CATEGORY) {
                    const QString txt = QString::fromUtf8(c.str(r).data(), qsizetype(c.str(r).size())).trimmed();
                    bool ok = false;
                    double d = txt.toDouble(&ok);
                    if (!ok)
                        ok = past.read(txt, d);
                    if (!ok) {
                        // Blank texts and "nan" in any case are read as missing, not as errors.
                        if (txt.isEmpty() || txt.compare(QLatin1String("nan"), Qt::CaseInsensitive) == 0) {
                            out[std::size_t(r)] = std::nan("");
                            continue;
                        }
                        cannot_convert(name, txt, first_row + r, type);
                    }
                    out[std::size_t(r)] = d;
                } else {
                    out[std::size_t(r)] = c.as_double(r);
                }
            }
        past.tell(QStringLiteral("Column '%1'").arg(name));
        return Column::from_double(std::move(out));
    }
    if (type == QLatin1String("Date Time")) {
        if (t == DType::DATETIME)
            return c;
        if (t == DType::OBJECT || t == DType::CATEGORY) {
            std::int64_t bad = -1;
            // decoded keeps the row order, so the bad row found there can be used to show the
            // value from c itself.
            Column out = parse_dates(detail::decoded(c, stop), &bad, stop);
            if (bad >= 0)
                cannot_convert(name, value_text(c, bad), first_row + bad, QStringLiteral("a date"));
            return out;
        }
        // As cast(DATETIME) makes it from numbers, a value a row, with looks between blocks.
        ColumnBuilder b(DType::DATETIME);
        b.reserve(n);
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                const Scalar v = c.scalar(r);
                if (v.is_na())
                    b.append_null();
                else
                    b.append(v);
            }
        return b.finish();
    }
    if (type == QLatin1String("Boolean")) {
        if (t == DType::BOOL)
            return c;
        std::vector<bool> out(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> valid;
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                if (c.is_na(r)) {
                    // The validity list is made at the first gap, with every row marked valid, so
                    // a column without gaps carries none.
                    if (valid.empty())
                        valid.assign(static_cast<std::size_t>(n), 1);
                    valid[std::size_t(r)] = 0;
                    continue;
                }
                if (t == DType::OBJECT || t == DType::CATEGORY) {
                    const auto b = parse_bool(value_text(c, r));
                    if (!b)
                        cannot_convert(name, value_text(c, r), first_row + r, QStringLiteral("True/False"));
                    out[std::size_t(r)] = *b;
                } else {
                    // For the other types any value but zero is True, so 0.5 and -1 are True,
                    // while as texts they would be refused.
                    out[std::size_t(r)] = c.as_double(r) != 0;
                }
            }
        return Column::from_bool(std::move(out), std::move(valid));
    }
    throw ValueError(QStringLiteral("Unknown column type '%1' (use Text, Integer, Decimal, Date Time or Boolean)").arg(type));
}

// The column keeps its name and is replaced in a copy of the table.
DataFrame change_column_type(const DataFrame &df, const QString &column, const QString &type, std::int64_t first_row,
                             const StepStop &stop)
{
    const int i = df.col_index(column);
    if (i < 0)
        detail::missing_column(column);
    Column c = convert_column(df.column(i), type, column, first_row, stop);
    DataFrame out = df;
    out.set_column(column, std::move(c));
    return out;
}

// The codes go into a new column named column + suffix and the source column stays. For the values
// b, a, b the codes are 1, 0, 1.
DataFrame categorical_map(const DataFrame &df, const QString &column, const QString &suffix, const StepStop &stop)
{
    const Column &c = need_column(df, column);
    // pandas' category codes: the position of the value among the sorted distinct values.
    const detail::Groups g = detail::make_groups({&c}, false, false, stop);
    const auto &codes = g.gid;
    const std::int64_t distinct = g.count;
    // pandas picks the narrowest integer type for the codes.
    Column out;
    // The codes run from 0 to distinct - 1, and signed types leave room for the negative group of
    // missing values. 127 distinct values use int8, 128 already use int16.
    if (distinct < 128) {
        Buffer<std::int8_t> v(codes.size());
        for (const auto [b0, e0] : stop.blocks(std::int64_t(codes.size())))
            for (std::size_t r = std::size_t(b0); r < std::size_t(e0); ++r)
                v[r] = std::int8_t(codes[r]);
        out = Column::from_values<std::int8_t>(DType::INT8, std::move(v));
    } else if (distinct < 32768) {
        Buffer<std::int16_t> v(codes.size());
        for (const auto [b0, e0] : stop.blocks(std::int64_t(codes.size())))
            for (std::size_t r = std::size_t(b0); r < std::size_t(e0); ++r)
                v[r] = std::int16_t(codes[r]);
        out = Column::from_values<std::int16_t>(DType::INT16, std::move(v));
    } else {
        Buffer<std::int32_t> v(codes.size());
        for (const auto [b0, e0] : stop.blocks(std::int64_t(codes.size())))
            for (std::size_t r = std::size_t(b0); r < std::size_t(e0); ++r)
                v[r] = std::int32_t(codes[r]);
        out = Column::from_values<std::int32_t>(DType::INT32, std::move(v));
    }
    DataFrame res = df;
    res.set_column(column + suffix, std::move(out));
    return res;
}

// Replaces the column by one column of 0 and 1 for each distinct value, named prefix_value and
// added in sorted order. With an empty prefix the column's own name is used. A column with missing
// values only has no distinct value, so it is just removed.
DataFrame one_hot(const DataFrame &df, const QString &column, const QString &prefix, const StepStop &stop)
{
    const Column &c = need_column(df, column);
    const QString pre = prefix.isEmpty() ? column : prefix;
    const std::int64_t n = c.size();
    // Distinct present values in sorted order, each with a representative row.
    const detail::Groups g = detail::make_groups({&c}, false, false, stop);
    const std::vector<std::int64_t> &reps = g.rep;
    const auto &group = g.gid;
    DataFrame out = df;
    // Dropped before the names are gathered, so the old column's own name is free again. c refers
    // to df, which is not changed, and stays readable.
    out.drop_column(column);
    QSet<QString> names(out.columns().begin(), out.columns().end());
    // One byte per row for each distinct value, so memory grows with rows times distinct values.
    std::vector<Buffer<std::uint8_t>> bufs(reps.size(), Buffer<std::uint8_t>(static_cast<std::size_t>(n)));
    for (auto &b : bufs) {
        stop.rows(n);
        std::fill(b.begin(), b.end(), 0);
    }
    for (const auto [b0, e0] : stop.blocks(n))
        for (std::int64_t r = b0; r < e0; ++r)
            if (group[std::size_t(r)] >= 0)
                bufs[std::size_t(group[std::size_t(r)])][std::size_t(r)] = 1;
    for (std::size_t gi = 0; gi < reps.size(); ++gi) {
        const QString name = pre + QLatin1Char('_') + c.cell_text(reps[gi]);
        // Names come from the shown text, so a value can meet a column that is already there, or
        // two values can show the same text. set_column would then go to an existing name, so this
        // is refused.
        if (names.contains(name))
            throw ValueError(QStringLiteral("One-hot encoding would make a second column named '%1'; choose another prefix")
                                 .arg(name));
        names.insert(name);
        // pandas 1.5 gives uint8 columns of 0 and 1.
        out.set_column(name, Column::from_values<std::uint8_t>(DType::UINT8, std::move(bufs[gi])));
    }
    return out;
}

// Cuts every text first to learn the largest number of parts, then builds that many text columns
// right after the source column, which stays. Columns other than text are cut by the text the grid
// shows. With only missing values the width is 0 and no column is added.
DataFrame split_column(const DataFrame &df, const QString &column, const QString &separator, int number_of_splits,
                       const StepStop &stop)
{
    const int ci = df.col_index(column);
    if (ci < 0)
        detail::missing_column(column);
    // An empty separator is found at every position without moving on, so the search loop below
    // would never end.
    if (separator.isEmpty())
        throw ValueError(QStringLiteral("Please give the text to split column '%1' by").arg(column));
    const Column &c = df.column(ci);
    const std::int64_t n = c.size();
    const std::string sep = separator.toStdString();
    std::vector<std::vector<std::string>> parts(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> na(static_cast<std::size_t>(n), 0);
    std::size_t width = 0;
    for (const auto [b0, e0] : stop.blocks(n))
        for (std::int64_t r = b0; r < e0; ++r) {
            if (c.is_na(r)) {
                na[std::size_t(r)] = 1;
                continue;
            }
            std::string s = c.dtype() == DType::OBJECT || c.dtype() == DType::CATEGORY ? std::string(c.str(r))
                                                                                       : c.cell_text(r).toStdString();
            auto &p = parts[std::size_t(r)];
            std::size_t start = 0;
            for (;;) {
                // The limit counts cuts and not parts: "a-b-c" with 1 gives "a" and "b-c". Since p
                // grows by one with each cut, its size is the number of cuts so far.
                if (number_of_splits > 0 && int(p.size()) == number_of_splits) // 0 and -1: all, as pandas
                    break;
                const std::size_t at = s.find(sep, start);
                if (at == std::string::npos)
                    break;
                p.push_back(s.substr(start, at - start));
                start = at + sep.size();
            }
            // The rest after the last cut is always added, even when empty: "a-" gives "a" and "",
            // and an empty text gives one empty part. So every present row has at least one part.
            p.push_back(s.substr(start));
            width = std::max(width, p.size());
        }
    DataFrame out = df;
    QSet<QString> names(df.columns().begin(), df.columns().end());
    int pos = ci + 1;
    for (std::size_t j = 0; j < width; ++j) {
        ColumnBuilder b(DType::OBJECT);
        b.reserve(n);
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                const auto &p = parts[std::size_t(r)];
                if (na[std::size_t(r)] || j >= p.size())
                    b.append_null(); // fewer parts: missing, as pandas' expand does
                else
                    b.append_text(p[j]);
            }
        QString name = column + QLatin1Char('_') + QString::number(j + 1);
        // A taken name gets a further number: if A_1 exists, the first part of A becomes A_1_2,
        // then A_1_3 and so on. New names join the set, so later parts avoid them too.
        for (int k = 2; names.contains(name); ++k)
            name = column + QLatin1Char('_') + QString::number(j + 1) + QLatin1Char('_') + QString::number(k);
        names.insert(name);
        out.insert_column(pos++, name, b.finish());
    }
    return out;
}

namespace {

// Booleans are not counted as numbers here; update_values handles them on their own.
bool is_number_variant(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool is_int_variant(const QVariant &v)
{
    return is_number_variant(v) && v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float;
}

// The exact whole number a parameter value stands for: an integer, a whole decimal within
// the int64 range, or a text of digits (read exactly, so beyond 2^53 too).
std::optional<qlonglong> whole_number(const QVariant &v)
{
    if (is_int_variant(v)) {
        if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) {
            // An unsigned value above the int64 maximum would turn negative in toLongLong, so it
            // is refused before.
            if (v.toULongLong() > qulonglong(std::numeric_limits<qlonglong>::max()))
                return std::nullopt;
        }
        return v.toLongLong();
    }
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        // The range test comes before the cast, which is undefined outside int64. The upper end is
        // exclusive because 2^63 is itself a double but no int64. NaN fails the first comparison.
        if (d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63)
            return qlonglong(d);
        return std::nullopt;
    }
    if (v.typeId() == QMetaType::QString) {
        bool ok = false;
        const qlonglong i = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return i;
    }
    return std::nullopt;
}

// The same for an unsigned column, whose values reach 2^64 - 1.
std::optional<qulonglong> whole_unsigned(const QVariant &v)
{
    // Unsigned values and digit texts are read directly, as a way through int64 would lose the
    // upper half: "18446744073709551615" is read here. The rest goes through whole_number and must
    // not be negative.
    if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong)
        return v.toULongLong();
    if (v.typeId() == QMetaType::QString) {
        bool ok = false;
        const qulonglong u = v.toString().trimmed().toULongLong(&ok);
        if (ok)
            return u;
    }
    const auto w = whole_number(v);
    if (w && *w >= 0)
        return qulonglong(*w);
    return std::nullopt;
}

// Text form of a parameter value as the grid shows it.
QString variant_text(const QVariant &v)
{
    if (v.typeId() == QMetaType::Double)
        return Scalar::of_float(v.toDouble()).to_string();
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.typeId() == QMetaType::QDateTime)
        return Scalar::from_variant(v).to_string();
    return v.toString();
}

} // namespace

// Works in two passes: mark the rows that hold old_value, compared in the way the column's type
// needs, then build a column with new_value in those rows. The new value may change the column's
// type: a missing value or 2.5 turns an integer column into decimal, and a word turns it into
// text.
DataFrame update_values(const DataFrame &df, const QString &column, const QVariant &old_value, const QVariant &new_value,
                        const StepStop &stop)
{
    const Column &c = need_column(df, column);
    const std::int64_t n = c.size();
    // An invalid or null variant, or a NaN double, stands for "missing", so the step can also fill
    // gaps. It needs its own path, as NaN equals nothing, not even itself.
    const bool old_na = !old_value.isValid() || old_value.isNull()
        || (old_value.typeId() == QMetaType::Double && std::isnan(old_value.toDouble()));
    const bool new_na = !new_value.isValid() || new_value.isNull();
    const DType t = c.dtype();
    const bool text_col = t == DType::OBJECT || t == DType::CATEGORY;

    // Which rows hold the old value.
    std::vector<std::uint8_t> hit(static_cast<std::size_t>(n), 0);
    std::int64_t hits = 0;
    if (old_na) {
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r)
                hits += hit[std::size_t(r)] = c.is_na(r);
    } else if (text_col) {
        // Texts must match exactly, with case and blanks. The old value is first written as the
        // grid shows it, so a number can match the text that looks like it.
        const std::string needle = variant_text(old_value).toStdString();
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r)
                hits += hit[std::size_t(r)] = !c.is_na(r) && c.str(r) == needle;
    } else if (t == DType::UINT64 && whole_unsigned(old_value)) {
        const qulonglong v = *whole_unsigned(old_value);
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r)
                hits += hit[std::size_t(r)] = !c.is_na(r) && c.value<std::uint64_t>(r) == v;
    } else if (dtype_is_integer(t) && t != DType::UINT64 && whole_number(old_value)) {
        const qlonglong v = *whole_number(old_value); // exact beyond 2^53
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r)
                hits += hit[std::size_t(r)] = !c.is_na(r) && c.scalar(r).as_int() == v;
    } else if (t == DType::DATETIME) {
        const Scalar s = old_value.typeId() == QMetaType::QString
            ? [&] {
                  const auto p = dates::parse_datetime(old_value.toString().toStdString());
                  // A text that is no date gives a missing Scalar, which the loop tests for, so no
                  // row matches and the table is returned unchanged.
                  return p ? Scalar::of_datetime(p->ns) : Scalar();
              }()
            : Scalar::from_variant(old_value);
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r)
                hits += hit[std::size_t(r)] = !c.is_na(r) && !s.is_na() && c.value<std::int64_t>(r) == s.as_int();
    } else {
        bool ok = false;
        double v = old_value.typeId() == QMetaType::QString ? old_value.toString().toDouble(&ok) : old_value.toDouble(&ok);
        if (old_value.typeId() == QMetaType::Bool) {
            v = old_value.toBool() ? 1 : 0;
            ok = true;
        }
        // When the old value cannot be read as a number, no row is marked, and a word sought in a
        // number column is not an error.
        if (ok)
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    hits += hit[std::size_t(r)] = !c.is_na(r) && c.as_double(r) == v;
    }
    // Must come before the new column is built: otherwise a new value of another type would
    // convert the column although nothing was replaced.
    if (hits == 0)
        return df;

    Column result;
    if (new_na) {
        if (dtype_is_integer(t) || t == DType::BOOL) {
            // pandas: an integer column that gets a missing value becomes decimal
            std::vector<double> out(static_cast<std::size_t>(n));
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    out[std::size_t(r)] = hit[std::size_t(r)] ? std::nan("") : c.as_double(r);
            result = t == DType::BOOL ? Column() : Column::from_double(std::move(out));
        }
        // Types other than integers can mark a gap themselves and keep their type. A category
        // column is decoded to plain text first.
        if (!dtype_is_integer(t)) {
            result = text_col ? detail::decoded(c, stop) : c;
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    if (hit[std::size_t(r)])
                        result.set_na(r);
        }
    } else if (text_col) {
        // Text stays text: "007" stays "007", numbers are written as the grid shows them.
        const std::string rep = variant_text(new_value).toStdString();
        ColumnBuilder b(DType::OBJECT);
        b.reserve(n);
        for (const auto [b0, e0] : stop.blocks(n))
            for (std::int64_t r = b0; r < e0; ++r) {
                if (hit[std::size_t(r)])
                    b.append_text(rep);
                else if (c.is_na(r))
                    b.append_null();
                else
                    b.append_text(c.str(r));
            }
        result = b.finish();
    } else {
        const bool new_is_num = is_number_variant(new_value) || new_value.typeId() == QMetaType::Bool;
        std::optional<double> parsed;
        // A text that writes a number counts as that number here, so "2.5" put into a number
        // column makes it decimal and not text. A text that cannot be read leaves parsed empty.
        if (!new_is_num && new_value.typeId() == QMetaType::QString) {
            bool ok = false;
            const double d = new_value.toString().trimmed().toDouble(&ok);
            if (ok)
                parsed = d;
        }
        if (t == DType::DATETIME && new_value.typeId() != QMetaType::QString
            && new_value.typeId() == QMetaType::QDateTime) {
            result = c;
            const std::int64_t ns = Scalar::from_variant(new_value).as_int();
            std::int64_t *v = result.mutable_values<std::int64_t>();
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    if (hit[std::size_t(r)])
                        v[r] = ns;
        } else if (t == DType::DATETIME && new_value.typeId() == QMetaType::QString
                   && dates::parse_datetime(new_value.toString().toStdString())) {
            result = c;
            const std::int64_t ns = dates::parse_datetime(new_value.toString().toStdString())->ns;
            std::int64_t *v = result.mutable_values<std::int64_t>();
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    if (hit[std::size_t(r)])
                        v[r] = ns;
        } else if (t == DType::UINT64 && whole_unsigned(new_value)) {
            Buffer<std::uint64_t> out(static_cast<std::size_t>(n));
            const qulonglong nv = *whole_unsigned(new_value);
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    out[std::size_t(r)] = hit[std::size_t(r)] ? nv : c.value<std::uint64_t>(r);
            Buffer<std::uint8_t> valid(c.data().validity);
            // A column without gaps has an empty validity buffer, so this loop does nothing and it
            // stays empty. Otherwise a replaced row becomes valid, even if it was missing before.
            for (const auto [b0, e0] : stop.blocks(std::int64_t(valid.size())))
                for (std::int64_t r = b0; r < e0; ++r)
                    valid[std::size_t(r)] = valid[std::size_t(r)] || hit[std::size_t(r)];
            result = Column::from_values<std::uint64_t>(DType::UINT64, std::move(out), std::move(valid));
        } else if (dtype_is_integer(t) && t != DType::UINT64 && whole_number(new_value)) {
            // A whole number (also written as text or as 2.0) keeps the column integer and exact;
            // the rows that were missing stay missing.
            std::vector<std::int64_t> out(static_cast<std::size_t>(n));
            const qlonglong nv = *whole_number(new_value);
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    out[std::size_t(r)] = hit[std::size_t(r)] ? nv : (c.is_na(r) ? 0 : c.scalar(r).as_int());
            std::vector<std::uint8_t> valid;
            if (c.has_validity()) {
                valid.assign(c.validity_data(), c.validity_data() + n);
                for (const auto [b0, e0] : stop.blocks(n))
                    for (std::int64_t r = b0; r < e0; ++r)
                        valid[std::size_t(r)] = valid[std::size_t(r)] || hit[std::size_t(r)];
            }
            result = Column::from_int64(std::move(out), std::move(valid));
        } else if (t == DType::BOOL && new_value.typeId() == QMetaType::Bool) {
            std::vector<bool> out(static_cast<std::size_t>(n));
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    out[std::size_t(r)] = hit[std::size_t(r)] ? new_value.toBool() : c.value<std::uint8_t>(r) != 0;
            result = Column::from_bool(std::move(out));
        } else if ((new_is_num || parsed) && t != DType::DATETIME && t != DType::TIMEDELTA) {
            const double nv = parsed ? *parsed : (new_value.typeId() == QMetaType::Bool ? double(new_value.toBool())
                                                                                         : new_value.toDouble());
            std::vector<double> out(static_cast<std::size_t>(n));
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r)
                    out[std::size_t(r)] = hit[std::size_t(r)] ? nv : c.as_double(r);
            result = Column::from_double(std::move(out));
        } else {
            // A text into a column of numbers or dates: the column becomes text, shown as before.
            const std::string rep = variant_text(new_value).toStdString();
            ColumnBuilder b(DType::OBJECT);
            b.reserve(n);
            for (const auto [b0, e0] : stop.blocks(n))
                for (std::int64_t r = b0; r < e0; ++r) {
                    if (hit[std::size_t(r)])
                        b.append_text(rep);
                    else if (c.is_na(r))
                        b.append_null();
                    else
                        b.append_text(c.cell_text(r).toStdString());
                }
            result = b.finish();
        }
    }
    DataFrame out = df;
    // The column is set under its own name in a copy of the table, so the other columns and df
    // itself are untouched.
    out.set_column(column, std::move(result));
    return out;
}

} // namespace velmoracore::steps
