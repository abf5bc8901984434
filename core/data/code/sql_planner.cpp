// Queries of the simple shapes (one table: columns and aggregates, WHERE, GROUP BY, ORDER BY,
// LIMIT) run here over the frame's columns, with SQLite's semantics: NULLs never satisfy a
// comparison, sort first ascending, form their own group; text compares byte by byte; the
// result is typed as pandas types a query's rows. Anything else (or any doubt) is left to
// SQLite by returning nullopt.

#include "core/data/code/sql_util.h"

#include "core/data/parallel_rows.h"
#include "core/data/steps/key_util.h"
#include "core/data/steps/step_executor.h"

#include <QDateTime>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <functional>
#include <unordered_map>

namespace velmoracore {

std::string sql_datetime_text(std::int64_t ns, const QString &tz);

namespace {

// --- tokens

struct Tok {
    enum Kind { IDENT, QIDENT, STR, INT, REAL, OP, END } kind = END;
    QString text; // identifier (unquoted), literal text, operator
    qsizetype pos = 0, end = 0;
    bool is_kw(const char *kw) const { return kind == IDENT && text.compare(QLatin1String(kw), Qt::CaseInsensitive) == 0; }
    bool is_op(const char *op) const { return kind == OP && text == QLatin1String(op); }
};

bool tokenize(const QString &q, std::vector<Tok> &out)
{
    qsizetype i = 0;
    const qsizetype n = q.size();
    while (i < n) {
        const QChar c = q[i];
        if (c.isSpace()) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('-') && i + 1 < n && q[i + 1] == QLatin1Char('-'))
            return false; // comments: SQLite's
        if (c == QLatin1Char('/') && i + 1 < n && q[i + 1] == QLatin1Char('*'))
            return false;
        Tok t;
        t.pos = i;
        if (c.isLetter() || c == QLatin1Char('_')) {
            qsizetype j = i;
            while (j < n && (q[j].isLetterOrNumber() || q[j] == QLatin1Char('_')))
                ++j;
            t.kind = Tok::IDENT;
            t.text = q.mid(i, j - i);
            i = j;
        } else if (c.isDigit() || (c == QLatin1Char('.') && i + 1 < n && q[i + 1].isDigit())) {
            qsizetype j = i;
            bool real = false;
            while (j < n && (q[j].isDigit() || q[j] == QLatin1Char('.'))) {
                real = real || q[j] == QLatin1Char('.');
                ++j;
            }
            if (j < n && (q[j] == QLatin1Char('e') || q[j] == QLatin1Char('E') || q[j].isLetter()))
                return false;
            t.kind = real ? Tok::REAL : Tok::INT;
            t.text = q.mid(i, j - i);
            i = j;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('[')) {
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            QString s;
            qsizetype j = i + 1;
            bool closed = false;
            while (j < n) {
                if (q[j] == close) {
                    if (close != QLatin1Char(']') && j + 1 < n && q[j + 1] == close) {
                        s += close;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                s += q[j++];
            }
            if (!closed)
                return false;
            t.kind = c == QLatin1Char('\'') ? Tok::STR : Tok::QIDENT;
            t.text = s;
            i = j + 1;
        } else {
            static const char *ops[] = {"<=", ">=", "<>", "!=", "==", "=", "<", ">", "(", ")", ",", "*", ";", "-", nullptr};
            bool found = false;
            for (int k = 0; ops[k]; ++k) {
                const QLatin1String op(ops[k]);
                if (q.mid(i, op.size()) == op) {
                    t.kind = Tok::OP;
                    t.text = op;
                    i += op.size();
                    found = true;
                    break;
                }
            }
            if (!found)
                return false;
        }
        t.end = i;
        out.push_back(t);
    }
    Tok e;
    e.pos = e.end = n;
    out.push_back(e);
    return true;
}

bool is_reserved(const Tok &t)
{
    static const char *kws[] = {"select", "from", "where", "group", "by", "order", "limit", "and", "or", "not", "is", "null",
                                "as", "asc", "desc", "offset", "having", "join", "union", "distinct", "on", "like", "in",
                                "between", "case", "nulls", "collate", "escape", "glob", "regexp", "match", nullptr};
    if (t.kind != Tok::IDENT)
        return false;
    for (int k = 0; kws[k]; ++k)
        if (t.is_kw(kws[k]))
            return true;
    return false;
}

// --- the plan

enum class Agg { NONE, COUNT_STAR, COUNT, SUM, AVG, MIN, MAX };

struct Item {
    Agg agg = Agg::NONE;
    int col = -1;   // frame column (-1 for COUNT(*))
    QString name;   // result name
};

struct Cond {
    enum Kind { CMP, ISNULL, NOTNULL, AND, OR, NOT, INSET } kind = CMP;
    int col = -1;
    QString op;     // = != < <= > >=
    bool lit_text = false;
    double num = 0;
    std::int64_t inum = 0;
    bool lit_int = false;
    QByteArray text;
    std::vector<Cond> kids;
    std::vector<QByteArray> set; // INSET: one text column equal to any of these
};

struct OrderTerm {
    int out_col = -1; // index into the result items
    bool desc = false;
};

struct Plan {
    std::vector<Item> items;
    std::optional<Cond> where;
    std::vector<int> group_cols;
    std::vector<OrderTerm> order;
    std::optional<std::int64_t> limit;
    bool aggregate = false;
};

bool plannable_type(const Column &c)
{
    switch (c.dtype()) {
    case DType::UINT64:
        return false; // values past INT64_MAX read as REAL
    case DType::DATETIME:
        return c.tz().isEmpty(); // text order follows time order only without a zone
    default:
        return true;
    }
}

bool is_numeric_sql(DType t)
{
    return t != DType::OBJECT && t != DType::CATEGORY && t != DType::DATETIME;
}

enum class CmpOp { EQ, NE, LT, LE, GT, GE };

CmpOp cmp_op(const QString &op)
{
    if (op == QLatin1String("="))
        return CmpOp::EQ;
    if (op == QLatin1String("!="))
        return CmpOp::NE;
    if (op == QLatin1String("<"))
        return CmpOp::LT;
    if (op == QLatin1String("<="))
        return CmpOp::LE;
    if (op == QLatin1String(">"))
        return CmpOp::GT;
    return CmpOp::GE;
}

class Parser {
public:
    Parser(const std::vector<Tok> &t, const DataFrame &df, const QString &q) : m_t(t), m_df(df), m_q(q) {}

    bool parse_select(Plan &p, const QString &table)
    {
        if (!take_kw("select"))
            return false;
        do {
            if (!parse_item(p))
                return false;
        } while (take_op(","));
        if (!take_kw("from"))
            return false;
        const Tok &tn = next();
        if ((tn.kind != Tok::IDENT && tn.kind != Tok::QIDENT) || is_reserved(tn) || tn.text.compare(table, Qt::CaseInsensitive) != 0)
            return false;
        if (take_kw("where")) {
            Cond c;
            if (!parse_or(c))
                return false;
            p.where = std::move(c);
        }
        if (take_kw("group")) {
            if (!take_kw("by"))
                return false;
            do {
                const int c = parse_column();
                if (c < 0)
                    return false;
                p.group_cols.push_back(c);
            } while (take_op(","));
        }
        if (take_kw("order")) {
            if (!take_kw("by"))
                return false;
            do {
                OrderTerm o;
                if (!parse_order_term(p, o))
                    return false;
                p.order.push_back(o);
            } while (take_op(","));
        }
        if (take_kw("limit")) {
            const Tok &l = next();
            if (l.kind != Tok::INT)
                return false;
            bool ok = false;
            p.limit = l.text.toLongLong(&ok);
            if (!ok || peek().is_op(","))
                return false;
        }
        take_op(";");
        return peek().kind == Tok::END;
    }

private:
    const Tok &peek() const { return m_t[m_i]; }
    const Tok &next() { return m_t[std::min(m_i++, m_t.size() - 1)]; }
    bool take_kw(const char *kw)
    {
        if (peek().is_kw(kw)) {
            ++m_i;
            return true;
        }
        return false;
    }
    bool take_op(const char *op)
    {
        if (peek().is_op(op)) {
            ++m_i;
            return true;
        }
        return false;
    }

    // A column of the frame by its name (SQLite matches names in any ASCII letter case).
    int find_col(const QString &name) const
    {
        int found = -1;
        for (int i = 0; i < m_df.num_cols(); ++i)
            if (m_df.col_name(i).compare(name, Qt::CaseInsensitive) == 0) {
                if (found >= 0)
                    return -1; // ambiguous: SQLite decides
                found = i;
            }
        return found >= 0 && plannable_type(m_df.column(found)) ? found : -1;
    }

    int parse_column()
    {
        const Tok &t = next();
        if ((t.kind != Tok::IDENT && t.kind != Tok::QIDENT) || (t.kind == Tok::IDENT && is_reserved(t)))
            return -1;
        if (peek().is_op("("))
            return -1;
        const int c = find_col(t.text);
        // The result's name is the declared one only when written so; other spellings: SQLite's.
        return c >= 0 && m_df.col_name(c) == t.text ? c : -1;
    }

    bool parse_item(Plan &p)
    {
        if (take_op("*")) {
            for (int i = 0; i < m_df.num_cols(); ++i) {
                if (!plannable_type(m_df.column(i)))
                    return false;
                p.items.push_back({Agg::NONE, i, m_df.col_name(i)});
            }
            return true;
        }
        Item it;
        const Tok &first = peek();
        if (first.kind == Tok::IDENT && m_t[m_i + 1].is_op("(")) {
            static const std::pair<const char *, Agg> aggs[] = {{"count", Agg::COUNT}, {"sum", Agg::SUM}, {"avg", Agg::AVG},
                                                                {"min", Agg::MIN}, {"max", Agg::MAX}};
            for (const auto &a : aggs)
                if (first.is_kw(a.first))
                    it.agg = a.second;
            if (it.agg == Agg::NONE)
                return false;
            m_i += 2;
            if (it.agg == Agg::COUNT && take_op("*")) {
                it.agg = Agg::COUNT_STAR;
            } else {
                it.col = parse_column();
                if (it.col < 0)
                    return false;
                const DType t = m_df.column(it.col).dtype();
                if ((it.agg == Agg::SUM || it.agg == Agg::AVG) && !is_numeric_sql(t))
                    return false;
            }
            if (!take_op(")"))
                return false;
            it.name = m_q.mid(first.pos, m_t[m_i - 1].end - first.pos);
            p.aggregate = true;
        } else {
            const Tok &ct = peek();
            it.col = parse_column();
            if (it.col < 0)
                return false;
            it.name = m_df.col_name(it.col);
            (void)ct;
        }
        if (take_kw("as") || (peek().kind == Tok::IDENT && !is_reserved(peek())) || peek().kind == Tok::QIDENT) {
            const Tok &a = next();
            if ((a.kind != Tok::IDENT && a.kind != Tok::QIDENT) || (a.kind == Tok::IDENT && is_reserved(a)))
                return false;
            it.name = a.text;
        }
        p.items.push_back(it);
        return true;
    }

    bool parse_order_term(const Plan &p, OrderTerm &o)
    {
        const Tok &t = next();
        if (t.kind == Tok::INT) {
            const int pos = t.text.toInt();
            if (pos < 1 || pos > int(p.items.size()))
                return false;
            o.out_col = pos - 1;
        } else if (t.kind == Tok::IDENT || t.kind == Tok::QIDENT) {
            if (t.kind == Tok::IDENT && is_reserved(t))
                return false;
            // An output name first (aliases), then a selected column of that name.
            for (std::size_t i = 0; i < p.items.size(); ++i)
                if (p.items[i].name.compare(t.text, Qt::CaseInsensitive) == 0) {
                    if (o.out_col >= 0)
                        return false;
                    o.out_col = int(i);
                }
            if (o.out_col < 0)
                return false;
        } else {
            return false;
        }
        if (take_kw("desc"))
            o.desc = true;
        else
            take_kw("asc");
        return !peek().is_kw("nulls") && !peek().is_kw("collate");
    }

    bool parse_or(Cond &c)
    {
        Cond a;
        if (!parse_and(a))
            return false;
        if (!peek().is_kw("or")) {
            c = std::move(a);
            return true;
        }
        c.kind = Cond::OR;
        c.kids.push_back(std::move(a));
        while (take_kw("or")) {
            Cond b;
            if (!parse_and(b))
                return false;
            c.kids.push_back(std::move(b));
        }
        // col = 'a' OR col = 'b' ...: one pass over the column.
        bool same = true;
        for (const Cond &k : c.kids)
            same = same && k.kind == Cond::CMP && k.op == QLatin1String("=") && k.lit_text && k.col == c.kids[0].col;
        if (same) {
            c.kind = Cond::INSET;
            c.col = c.kids[0].col;
            for (const Cond &k : c.kids)
                c.set.push_back(k.text);
            c.kids.clear();
        }
        return true;
    }

    bool parse_and(Cond &c)
    {
        Cond a;
        if (!parse_not(a))
            return false;
        if (!peek().is_kw("and")) {
            c = std::move(a);
            return true;
        }
        c.kind = Cond::AND;
        c.kids.push_back(std::move(a));
        while (take_kw("and")) {
            Cond b;
            if (!parse_not(b))
                return false;
            c.kids.push_back(std::move(b));
        }
        return true;
    }

    bool parse_not(Cond &c)
    {
        if (take_kw("not")) {
            c.kind = Cond::NOT;
            c.kids.resize(1);
            return parse_not(c.kids[0]);
        }
        return parse_pred(c);
    }

    bool parse_literal(Cond &c)
    {
        bool neg = take_op("-");
        const Tok &t = next();
        if (t.kind == Tok::STR && !neg) {
            c.lit_text = true;
            c.text = t.text.toUtf8();
            return true;
        }
        bool ok = false;
        if (t.kind == Tok::INT) {
            c.inum = t.text.toLongLong(&ok);
            if (!ok)
                return false;
            if (neg)
                c.inum = -c.inum;
            c.lit_int = true;
            c.num = double(c.inum);
            return true;
        }
        if (t.kind == Tok::REAL) {
            c.num = t.text.toDouble(&ok);
            if (neg)
                c.num = -c.num;
            return ok;
        }
        return false;
    }

    bool parse_pred(Cond &c)
    {
        if (take_op("(")) {
            if (!parse_or(c))
                return false;
            return take_op(")");
        }
        bool col_first = true;
        const std::size_t save = m_i;
        int col = -1;
        if (peek().kind == Tok::IDENT || peek().kind == Tok::QIDENT) {
            col = parse_column();
            if (col < 0)
                return false;
        } else {
            col_first = false;
            if (!parse_literal(c))
                return false;
        }
        if (col_first && take_kw("is")) {
            c.kind = take_kw("not") ? Cond::NOTNULL : Cond::ISNULL;
            c.col = col;
            return take_kw("null");
        }
        const Tok &op = next();
        static const char *ops[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
        QString o;
        for (const char *x : ops)
            if (op.is_op(x))
                o = QLatin1String(x);
        if (o.isEmpty())
            return false;
        if (o == QLatin1String("=="))
            o = QStringLiteral("=");
        if (o == QLatin1String("<>"))
            o = QStringLiteral("!=");
        if (col_first) {
            if (!parse_literal(c))
                return false;
        } else {
            col = parse_column();
            if (col < 0)
                return false;
            // literal op column: the same test with the column first.
            if (o == QLatin1String("<")) o = QStringLiteral(">");
            else if (o == QLatin1String(">")) o = QStringLiteral("<");
            else if (o == QLatin1String("<=")) o = QStringLiteral(">=");
            else if (o == QLatin1String(">=")) o = QStringLiteral("<=");
        }
        (void)save;
        c.kind = Cond::CMP;
        c.col = col;
        c.op = o;
        // Only comparisons without SQLite's type conversions: numbers with numbers, text with text.
        const DType t = m_df.column(col).dtype();
        if (c.lit_text)
            return t == DType::OBJECT || t == DType::CATEGORY;
        if (!is_numeric_sql(t))
            return false;
        exact_against(c, dtype_is_float(t));
        return true;
    }

    // SQLite compares an integer with a decimal exactly (neither is made the other's type):
    // the literal is made a bound of the column's own type that chooses the same rows, so that
    // the loops compare like with like. A decimal column against an integer no decimal holds
    // (past 2^53) compares with the decimals either side of it; an integer column against a
    // decimal with the integers either side of it, or past every integer.
    static void exact_against(Cond &c, bool float_column)
    {
        const CmpOp op = cmp_op(c.op);
        auto always = [&](bool holds) {
            if (float_column) {
                c.op = QString::fromLatin1(holds ? ">=" : "<");
                c.num = -std::numeric_limits<double>::infinity();
            } else {
                c.op = QString::fromLatin1(holds ? "<=" : ">");
                c.inum = std::numeric_limits<std::int64_t>::max();
                c.num = double(c.inum);
            }
        };
        if (float_column && c.lit_int) {
            const double d = double(c.inum);
            const bool above = d >= 0x1p63 || std::int64_t(d) > c.inum;
            if (!above && std::int64_t(d) == c.inum)
                return;
            const double below = above ? std::nextafter(d, -std::numeric_limits<double>::infinity()) : d;
            const double over = above ? d : std::nextafter(d, std::numeric_limits<double>::infinity());
            if (op == CmpOp::EQ || op == CmpOp::NE) {
                always(op == CmpOp::NE);
            } else if (op == CmpOp::GT || op == CmpOp::GE) {
                c.op = QStringLiteral(">=");
                c.num = over;
            } else {
                c.op = QStringLiteral("<=");
                c.num = below;
            }
            return;
        }
        if (float_column || c.lit_int)
            return;
        const double x = c.num;
        if (x >= 0x1p63 || x < -0x1p63) {
            // Past every integer: above all of them or below.
            const bool past_top = x > 0;
            const bool holds = op == CmpOp::NE || (past_top ? (op == CmpOp::LT || op == CmpOp::LE) : (op == CmpOp::GT || op == CmpOp::GE));
            always(holds);
        } else if (const double f = std::floor(x); f == x) {
            c.inum = std::int64_t(x);
        } else if (op == CmpOp::EQ || op == CmpOp::NE) {
            always(op == CmpOp::NE);
        } else {
            // v > x and v >= x are v > floor(x); v < x and v <= x are v <= floor(x).
            c.op = QString::fromLatin1(op == CmpOp::GT || op == CmpOp::GE ? ">" : "<=");
            c.inum = std::int64_t(f);
        }
        c.lit_int = true;
        c.num = double(c.inum);
    }

    const std::vector<Tok> &m_t;
    const DataFrame &m_df;
    const QString &m_q;
    std::size_t m_i = 0;
};

// The value of an integer-like cell (integers, booleans, durations, date-times) without a Scalar.
inline std::int64_t int_at(const Column &c, std::int64_t r)
{
    switch (c.dtype()) {
    case DType::INT8: return c.value<std::int8_t>(r);
    case DType::INT16: return c.value<std::int16_t>(r);
    case DType::INT32: return c.value<std::int32_t>(r);
    case DType::UINT8: return c.value<std::uint8_t>(r);
    case DType::UINT16: return c.value<std::uint16_t>(r);
    case DType::UINT32: return c.value<std::uint32_t>(r);
    case DType::BOOL: return c.value<std::uint8_t>(r) ? 1 : 0;
    default: return c.value<std::int64_t>(r);
    }
}

// Missing-value test from the raw buffers (the hot loops avoid a call per row).
struct NaView {
    const std::uint8_t *valid = nullptr;
    const double *f64 = nullptr;
    const float *f32 = nullptr;
    const std::int64_t *nat = nullptr;
    explicit NaView(const Column &c) : valid(c.validity_data())
    {
        if (c.dtype() == DType::FLOAT64)
            f64 = c.values<double>().data();
        else if (c.dtype() == DType::FLOAT32)
            f32 = c.values<float>().data();
        else if (c.dtype() == DType::DATETIME || c.dtype() == DType::TIMEDELTA)
            nat = c.values<std::int64_t>().data();
    }
    bool operator()(std::int64_t r) const
    {
        if (valid && !valid[r])
            return true;
        if (f64)
            return std::isnan(f64[r]);
        if (f32)
            return std::isnan(f32[r]);
        return nat && nat[r] == NAT;
    }
};

// --- evaluation: 0 false, 1 true, 2 NULL

inline int cmp_result(int c, CmpOp op)
{
    switch (op) {
    case CmpOp::EQ: return c == 0;
    case CmpOp::NE: return c != 0;
    case CmpOp::LT: return c < 0;
    case CmpOp::LE: return c <= 0;
    case CmpOp::GT: return c > 0;
    case CmpOp::GE: return c >= 0;
    }
    return 0;
}

// Calls run(holds) with op's comparison as a function object, so that a hot loop does not
// choose the operator per row.
template <class T, class Run>
void with_cmp(CmpOp op, Run &&run)
{
    switch (op) {
    case CmpOp::EQ: run(std::equal_to<T>()); break;
    case CmpOp::NE: run(std::not_equal_to<T>()); break;
    case CmpOp::LT: run(std::less<T>()); break;
    case CmpOp::LE: run(std::less_equal<T>()); break;
    case CmpOp::GT: run(std::greater<T>()); break;
    case CmpOp::GE: run(std::greater_equal<T>()); break;
    }
}

int text_cmp(std::string_view a, const QByteArray &b)
{
    const int r = std::memcmp(a.data(), b.constData(), std::min(a.size(), std::size_t(b.size())));
    if (r)
        return r;
    return a.size() < std::size_t(b.size()) ? -1 : a.size() > std::size_t(b.size()) ? 1 : 0;
}

// Condition results, one byte a row, in the engine's reused column-sized blocks.
using Flags = Buffer<std::uint8_t>;

// Rows whose result an AND (0) or an OR (1) already knows: a test leaves them at 0, which the
// combination ignores. Indexes are the block's own.
struct Gate {
    const std::uint8_t *known = nullptr;
    std::uint8_t value = 0;
    bool skip(std::int64_t i) const { return known && known[i] == value; }
};

// A condition runs block by block: every test of a block, and their combination, while the
// block's flags stay in the cache, in one parallel pass over the rows.
constexpr std::int64_t COND_BLOCK = 16384;

std::uint64_t load8(const char *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A text equal to any of a few texts (texts of 8 to 16 bytes by two word compares).
class TextSet {
public:
    explicit TextSet(const std::vector<QByteArray> &set)
    {
        for (const QByteArray &x : set) {
            Probe pr{std::size_t(x.size()), 0, 0, x.constData()};
            if (pr.len >= 8) {
                pr.head = load8(x.constData());
                pr.tail = load8(x.constData() + x.size() - 8);
            }
            m_probes.push_back(pr);
        }
    }
    bool has(const char *p, std::size_t len) const
    {
        for (const Probe &pr : m_probes) {
            if (pr.len != len)
                continue;
            if (len >= 8) {
                // The end first: values such as "category_07" share their beginning.
                if (load8(p + len - 8) != pr.tail || load8(p) != pr.head)
                    continue;
                if (len <= 16 || std::memcmp(p + 8, pr.p + 8, len - 16) == 0)
                    return true;
            } else if (std::memcmp(p, pr.p, len) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    struct Probe {
        std::size_t len;
        std::uint64_t head, tail;
        const char *p;
    };
    std::vector<Probe> m_probes;
};

// Rows [r0, r1) of a text column equal to any of a few texts, read from its buffers, into
// out[0, r1 - r0).
void text_in_set(const Column &k, const std::vector<QByteArray> &set, std::int64_t r0, std::int64_t r1, const Gate &gate,
                 std::uint8_t *out)
{
    const std::int64_t *off = k.data().offsets.data();
    const char *chars = k.data().chars.data();
    const std::uint8_t *valid = k.validity_data();
    const TextSet probes(set);
    for (std::int64_t r = r0; r < r1; ++r) {
        const std::int64_t i = r - r0;
        if (gate.skip(i))
            continue;
        if (valid && !valid[r]) {
            out[i] = 2;
            continue;
        }
        out[i] = probes.has(chars + off[r], std::size_t(off[r + 1] - off[r]));
    }
}

// What a condition needs once per query, not once per block: a category column's dictionary
// entries, each tested once.
using CondPrep = std::unordered_map<const Cond *, std::vector<std::uint8_t>>;

void prepare_cond(const Cond &c, const DataFrame &df, CondPrep &prep)
{
    if (c.kind == Cond::INSET && df.column(c.col).dtype() == DType::CATEGORY) {
        const Column &dict = df.column(c.col).dictionary();
        std::vector<std::uint8_t> entry(static_cast<std::size_t>(dict.size()), 0);
        text_in_set(dict, c.set, 0, dict.size(), Gate{}, entry.data());
        prep.emplace(&c, std::move(entry));
    }
    for (const Cond &k : c.kids)
        prepare_cond(k, df, prep);
}

// Rows [r0, r1) of a condition into out[0, r1 - r0).
void eval_block(const Cond &c, const DataFrame &df, const CondPrep &prep, std::int64_t r0, std::int64_t r1,
                std::uint8_t *out, const Gate &gate = {})
{
    const std::int64_t len = r1 - r0;
    std::memset(out, 0, std::size_t(len));
    // f(r) for the rows the gate leaves open.
    auto each = [&](auto &&f) {
        for (std::int64_t r = r0; r < r1; ++r)
            if (!gate.skip(r - r0))
                out[r - r0] = f(r);
    };
    switch (c.kind) {
    case Cond::ISNULL:
    case Cond::NOTNULL: {
        const Column &k = df.column(c.col);
        const bool want = c.kind == Cond::ISNULL;
        each([&](std::int64_t r) { return std::uint8_t(k.is_na(r) == want); });
        return;
    }
    case Cond::CMP: {
        const Column &k = df.column(c.col);
        const CmpOp op = cmp_op(c.op);
        if (k.dtype() == DType::FLOAT64 || (k.dtype() == DType::INT64 && c.lit_int)) {
            // The common numeric columns straight from their buffers.
            const std::uint8_t *valid = k.validity_data();
            if (k.dtype() == DType::FLOAT64) {
                const double *v = k.values<double>().data();
                const double x = c.num;
                // One loop per operator, so that the comparison is not chosen per row.
                auto run = [&](auto test) {
                    each([&](std::int64_t r) {
                        const double d = v[r];
                        return ((valid && !valid[r]) || d != d) ? std::uint8_t(2) : std::uint8_t(test(d, x));
                    });
                };
                with_cmp<double>(op, run);
            } else {
                const std::int64_t *v = k.values<std::int64_t>().data();
                const std::int64_t x = c.inum;
                each([&](std::int64_t r) {
                    const std::int64_t d = v[r];
                    return (valid && !valid[r]) ? std::uint8_t(2) : std::uint8_t(cmp_result(d < x ? -1 : d > x ? 1 : 0, op));
                });
            }
            return;
        }
        if (c.lit_text) {
            each([&](std::int64_t r) {
                return k.is_na(r) ? std::uint8_t(2) : std::uint8_t(cmp_result(text_cmp(k.str(r), c.text), op));
            });
        } else if (dtype_is_integer(k.dtype()) || k.dtype() == DType::BOOL || k.dtype() == DType::TIMEDELTA) {
            each([&](std::int64_t r) {
                if (k.is_na(r))
                    return std::uint8_t(2);
                const std::int64_t v = int_at(k, r);
                int cmp;
                if (c.lit_int)
                    cmp = v < c.inum ? -1 : v > c.inum ? 1 : 0;
                else {
                    const double d = double(v);
                    cmp = d < c.num ? -1 : d > c.num ? 1 : 0;
                }
                return std::uint8_t(cmp_result(cmp, op));
            });
        } else {
            each([&](std::int64_t r) {
                if (k.is_na(r))
                    return std::uint8_t(2);
                const double d = k.as_double(r);
                return std::uint8_t(cmp_result(d < c.num ? -1 : d > c.num ? 1 : 0, op));
            });
        }
        return;
    }
    case Cond::INSET: {
        const Column &k = df.column(c.col);
        if (k.dtype() == DType::OBJECT) {
            text_in_set(k, c.set, r0, r1, gate, out);
            return;
        }
        if (k.dtype() == DType::CATEGORY) {
            // The rows read their code's answer.
            const std::vector<std::uint8_t> &entry = prep.at(&c);
            const std::int32_t *codes = k.values<std::int32_t>().data();
            const std::uint8_t *valid = k.validity_data();
            each([&](std::int64_t r) {
                const std::int32_t code = codes[r];
                if (code < 0 || (valid && !valid[r]))
                    return std::uint8_t(2);
                return std::uint8_t(entry[std::size_t(code)] == 1 ? 1 : 0);
            });
            return;
        }
        each([&](std::int64_t r) {
            if (k.is_na(r))
                return std::uint8_t(2);
            const std::string_view v = k.str(r);
            for (const QByteArray &x : c.set)
                if (std::size_t(x.size()) == v.size() && std::memcmp(x.constData(), v.data(), v.size()) == 0)
                    return std::uint8_t(1);
            return std::uint8_t(0);
        });
        return;
    }
    case Cond::NOT: {
        eval_block(c.kids[0], df, prep, r0, r1, out);
        for (std::int64_t i = 0; i < len; ++i)
            out[i] = out[i] == 2 ? 2 : !out[i];
        return;
    }
    case Cond::AND:
    case Cond::OR: {
        eval_block(c.kids[0], df, prep, r0, r1, out);
        std::vector<std::uint8_t> b(static_cast<std::size_t>(len));
        const bool is_and = c.kind == Cond::AND;
        for (std::size_t k = 1; k < c.kids.size(); ++k) {
            eval_block(c.kids[k], df, prep, r0, r1, b.data(), Gate{out, std::uint8_t(is_and ? 0 : 1)});
            for (std::int64_t i = 0; i < len; ++i) {
                const std::uint8_t x = out[i], y = b[std::size_t(i)];
                if (is_and)
                    out[i] = (x == 0 || y == 0) ? 0 : (x == 2 || y == 2) ? 2 : 1;
                else
                    out[i] = (x == 1 || y == 1) ? 1 : (x == 2 || y == 2) ? 2 : 0;
            }
        }
        return;
    }
    }
}

void and_leaves(const Cond &c, std::vector<const Cond *> &leaves)
{
    if (c.kind == Cond::AND)
        for (const Cond &k : c.kids)
            and_leaves(k, leaves);
    else
        leaves.push_back(&c);
}

// One test of an AND over rows [r0, r1): out[i] = 1 where it is true (first), or out[i]
// cleared where it is not (later tests, which read only the rows still kept).
void and_in(const Cond &c, const DataFrame &df, const CondPrep &prep, std::int64_t r0, std::int64_t r1,
            std::uint8_t *out, bool first, std::vector<std::uint8_t> &scratch)
{
    auto put = [&](auto &&test) {
        if (first) {
            for (std::int64_t r = r0; r < r1; ++r)
                out[r - r0] = std::uint8_t(test(r));
        } else {
            for (std::int64_t r = r0; r < r1; ++r)
                if (out[r - r0])
                    out[r - r0] = std::uint8_t(test(r));
        }
    };
    if (c.kind == Cond::CMP) {
        const Column &k = df.column(c.col);
        const std::uint8_t *valid = k.validity_data();
        if (k.dtype() == DType::FLOAT64) {
            const double *v = k.values<double>().data();
            const double x = c.num;
            // NaN is NULL: false for every operator, != too.
            auto run = [&](auto holds) {
                put([&](std::int64_t r) { return !(valid && !valid[r]) && v[r] == v[r] && holds(v[r], x); });
            };
            with_cmp<double>(cmp_op(c.op), run);
            return;
        }
        if (k.dtype() == DType::INT64 && c.lit_int) {
            const std::int64_t *v = k.values<std::int64_t>().data();
            const std::int64_t x = c.inum;
            auto run = [&](auto holds) { put([&](std::int64_t r) { return !(valid && !valid[r]) && holds(v[r], x); }); };
            with_cmp<std::int64_t>(cmp_op(c.op), run);
            return;
        }
    } else if (c.kind == Cond::INSET) {
        const Column &k = df.column(c.col);
        const std::uint8_t *valid = k.validity_data();
        if (k.dtype() == DType::OBJECT) {
            const std::int64_t *off = k.data().offsets.data();
            const char *chars = k.data().chars.data();
            const TextSet probes(c.set);
            put([&](std::int64_t r) {
                return !(valid && !valid[r]) && probes.has(chars + off[r], std::size_t(off[r + 1] - off[r]));
            });
            return;
        }
        if (k.dtype() == DType::CATEGORY) {
            const std::vector<std::uint8_t> &entry = prep.at(&c);
            const std::int32_t *codes = k.values<std::int32_t>().data();
            put([&](std::int64_t r) { return codes[r] >= 0 && !(valid && !valid[r]) && entry[std::size_t(codes[r])] == 1; });
            return;
        }
    }
    // Any other test: its general evaluation, true rows kept.
    const std::int64_t len = r1 - r0;
    scratch.resize(static_cast<std::size_t>(len));
    eval_block(c, df, prep, r0, r1, scratch.data(), first ? Gate{} : Gate{out, 0});
    for (std::int64_t i = 0; i < len; ++i)
        out[i] = (first || out[i]) && scratch[std::size_t(i)] == 1;
}

// The rows a WHERE keeps (1; false and NULL 0), every block in one parallel pass.
Flags where_rows(const Cond &c, const DataFrame &df)
{
    const std::int64_t n = df.num_rows();
    Flags m;
    m.resize(std::size_t(n));
    CondPrep prep;
    prepare_cond(c, df, prep);
    // A WHERE is an AND of its tests (one test, when it is not an AND): a row is kept only
    // where every test is true (false and NULL drop it alike), so each test after the first
    // runs on the rows still kept, and a block that the earlier tests emptied is skipped.
    std::vector<const Cond *> leaves;
    and_leaves(c, leaves);
    const std::int64_t blocks = (n + COND_BLOCK - 1) / COND_BLOCK;
    auto run = [&](std::int64_t b) {
        const std::int64_t r0 = b * COND_BLOCK, r1 = std::min(n, r0 + COND_BLOCK);
        std::uint8_t *o = m.data() + r0;
        std::vector<std::uint8_t> scratch;
        for (std::size_t t = 0; t < leaves.size(); ++t) {
            if (t > 0 && std::all_of(o, o + (r1 - r0), [](std::uint8_t k) { return k == 0; }))
                return;
            and_in(*leaves[t], df, prep, r0, r1, o, t == 0, scratch);
        }
    };
    if (blocks < 4) {
        for (std::int64_t b = 0; b < blocks; ++b)
            run(b);
    } else {
        tbb::parallel_for(std::int64_t(0), blocks, run);
    }
    return m;
}

// --- SQLite's view of a value and the typing of result columns

// A column as the rows of a query give it to pandas: integers (and booleans) as int64, or
// float64 once a NULL is among them; floats as float64; text, categories and date-times as
// text; every column of an empty result as text.
Column result_column(const Column &c, std::int64_t rows)
{
    if (rows == 0)
        return Column::from_strings({});
    const DType t = c.dtype();
    if (t == DType::OBJECT)
        return c;
    if (t == DType::CATEGORY)
        return c.decoded();
    if (c.null_count() == rows)
        return Column::full(DType::OBJECT, rows, Scalar());
    if (t == DType::DATETIME) {
        // Each block of rows writes its texts apart, then the blocks are laid end to end.
        constexpr std::int64_t BLOCK = 16384;
        const std::int64_t blocks = (rows + BLOCK - 1) / BLOCK;
        std::vector<std::string> texts(static_cast<std::size_t>(blocks));
        Buffer<std::int64_t> offsets(std::size_t(rows) + 1);
        Buffer<std::uint8_t> validity;
        const bool any_na = c.null_count() > 0;
        if (any_na)
            validity.resize(std::size_t(rows));
        offsets[0] = 0;
        const QString tz = c.tz();
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            const std::int64_t k = b * BLOCK, end = std::min(rows, k + BLOCK);
            std::string &out = texts[std::size_t(b)];
            for (std::int64_t r = k; r < end; ++r) {
                const bool na = any_na && c.is_na(r);
                if (any_na)
                    validity[std::size_t(r)] = na ? 0 : 1;
                if (!na)
                    out += sql_datetime_text(c.value<std::int64_t>(r), tz);
                offsets[std::size_t(r) + 1] = std::int64_t(out.size());
            }
        });
        std::vector<std::int64_t> base(static_cast<std::size_t>(blocks) + 1, 0);
        for (std::int64_t b = 0; b < blocks; ++b)
            base[std::size_t(b) + 1] = base[std::size_t(b)] + std::int64_t(texts[std::size_t(b)].size());
        Buffer<char> chars(static_cast<std::size_t>(base.back()));
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            const std::int64_t k = b * BLOCK, end = std::min(rows, k + BLOCK);
            const std::int64_t at = base[std::size_t(b)];
            for (std::int64_t r = k; r < end; ++r)
                offsets[std::size_t(r) + 1] += at;
            const std::string &out = texts[std::size_t(b)];
            if (!out.empty())
                std::memcpy(chars.data() + at, out.data(), out.size());
        });
        return Column::from_text_buffers(std::move(offsets), std::move(chars), std::move(validity));
    }
    if (dtype_is_float(t))
        return t == DType::FLOAT64 ? c : c.cast(DType::FLOAT64);
    // integers, booleans, durations
    if (c.null_count() > 0) {
        std::vector<double> d(static_cast<std::size_t>(rows));
        parallel_rows(rows, [&](std::int64_t r) { d[std::size_t(r)] = c.is_na(r) ? std::nan("") : double(int_at(c, r)); });
        return Column::from_double(std::move(d));
    }
    if (t == DType::INT64 && !c.has_validity())
        return c;
    Buffer<std::int64_t> v(static_cast<std::size_t>(rows));
    if (t == DType::BOOL) {
        const std::uint8_t *b = c.values<std::uint8_t>().data();
        parallel_rows(rows, [&](std::int64_t r) { v[std::size_t(r)] = b[r] ? 1 : 0; });
        return Column::from_values(DType::INT64, std::move(v));
    }
    parallel_rows(rows, [&](std::int64_t r) { v[std::size_t(r)] = int_at(c, r); });
    return Column::from_values(DType::INT64, std::move(v));
}

// SQLite's order of two values of one typed column: NULL first, numbers by value, text by bytes.
int value_cmp(const Column &c, std::int64_t a, std::int64_t b)
{
    const bool na = c.is_na(a), nb = c.is_na(b);
    if (na || nb)
        return na == nb ? 0 : na ? -1 : 1;
    switch (c.dtype()) {
    case DType::OBJECT:
    case DType::CATEGORY: {
        const std::string_view x = c.str(a), y = c.str(b);
        const int r = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
        return r ? (r < 0 ? -1 : 1) : x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    case DType::FLOAT32:
    case DType::FLOAT64: {
        const double x = c.as_double(a), y = c.as_double(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    default: {
        const std::int64_t x = int_at(c, a), y = int_at(c, b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    }
}

struct GroupResult {
    std::vector<Column> cols; // typed as the frame's (keys) or the aggregate's own values
};

// Which group each row falls in: one number a row, or (one integer key of a small range) the
// key's slot looked up in a small table, with each block's rows of each group counted.
struct RowGroups {
    static constexpr std::int64_t BLOCK = 16384;
    std::int64_t n = 0;
    std::int64_t groups = 0;
    // The key road: slot 0 is NULL, slot k the key value lo + k - 1.
    const std::int64_t *kv = nullptr;
    std::optional<NaView> key_na;
    bool key_plain = false; // no key is NULL: a slot is the value less lo, plus one
    std::int64_t lo = 0;
    std::vector<std::int64_t> id;           // slot -> group
    std::vector<std::int64_t> block_counts; // blocks x groups; empty when not counted
    // One number a row; on the key road filled only when an aggregate asks for it.
    std::vector<std::int64_t> group_of;

    bool by_key() const { return kv != nullptr; }
    std::int64_t slot(std::int64_t r) const { return (*key_na)(r) ? 0 : kv[r] - lo + 1; }
    const std::vector<std::int64_t> &rows()
    {
        if (by_key() && std::int64_t(group_of.size()) != n) {
            group_of.resize(static_cast<std::size_t>(n));
            parallel_rows(n, [&](std::int64_t r) { group_of[std::size_t(r)] = id[std::size_t(slot(r))]; });
        }
        return group_of;
    }
    // Counts each block's rows of each group (from the numbers a row), when worth it.
    void count_blocks()
    {
        const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
        if (!block_counts.empty() || n < 2 * BLOCK || groups < 2 || blocks * groups > (std::int64_t(1) << 22))
            return;
        const std::vector<std::int64_t> &g = rows();
        block_counts.assign(static_cast<std::size_t>(blocks * groups), 0);
        tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
            std::int64_t *cnt = block_counts.data() + b * groups;
            for (std::int64_t r = b * BLOCK, e = std::min(n, r + BLOCK); r < e; ++r)
                ++cnt[g[std::size_t(r)]];
        });
    }
};

// Counts and row-order sums of one float64 column per group, shared by its COUNT, SUM and AVG.
struct FloatSums {
    std::vector<std::int64_t> cnt;
    std::vector<double> sum;
};

struct SumCache {
    std::unordered_map<int, FloatSums> sums;
};

// Counts and sums of float64 columns per group, every group's values added in row order as
// SQLite adds (sums over parts of the rows would round otherwise). The rows are laid out in a
// few parts of whole groups, each part's rows in row order (a stable counting sort into few
// places, so the writes stay sequential, all the columns by one placing), then each part is
// added up by one thread.
void float_sums(SumCache &cache, const std::vector<int> &cols, const DataFrame &df, RowGroups &rg)
{
    std::vector<int> todo;
    for (int c : cols)
        if (!cache.sums.count(c) && std::find(todo.begin(), todo.end(), c) == todo.end())
            todo.push_back(c);
    if (todo.empty())
        return;
    const std::int64_t n = rg.n, groups = rg.groups;
    std::vector<FloatSums> fs(todo.size());
    for (FloatSums &f : fs) {
        f.cnt.assign(static_cast<std::size_t>(groups), 0);
        f.sum.assign(static_cast<std::size_t>(groups), 0.0);
    }
    rg.count_blocks();
    if (rg.block_counts.empty() || groups > std::numeric_limits<std::int32_t>::max()) {
        const std::vector<std::int64_t> &group_of = rg.rows();
        for (std::size_t k = 0; k < todo.size(); ++k) {
            const Column &c = df.column(todo[k]);
            const double *v = c.values<double>().data();
            const std::uint8_t *valid = c.validity_data();
            for (std::int64_t r = 0; r < n; ++r) {
                const double d = v[r];
                if ((valid && !valid[r]) || std::isnan(d))
                    continue;
                const std::size_t g = std::size_t(group_of[std::size_t(r)]);
                ++fs[k].cnt[g];
                fs[k].sum[g] += d; // in row order, as SQLite adds
            }
        }
    } else {
        constexpr std::int64_t BLOCK = RowGroups::BLOCK;
        const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
        // Parts of about equal rows, whole groups each, several a thread (a large group makes
        // its part longer, never wrong).
        std::vector<std::int64_t> total(static_cast<std::size_t>(groups), 0);
        for (std::int64_t b = 0; b < blocks; ++b)
            for (std::int64_t g = 0; g < groups; ++g)
                total[std::size_t(g)] += rg.block_counts[std::size_t(b * groups + g)];
        const std::int64_t want = std::min<std::int64_t>(groups, std::min(256, 2 * tbb::this_task_arena::max_concurrency()));
        std::vector<std::int32_t> part_of(static_cast<std::size_t>(groups));
        std::int64_t parts = 0, acc = 0;
        for (std::int64_t g = 0; g < groups; ++g) {
            part_of[std::size_t(g)] = std::int32_t(parts);
            acc += total[std::size_t(g)];
            if (acc * want >= (parts + 1) * n && parts + 1 < want)
                ++parts;
        }
        parts = part_of.empty() ? 0 : part_of.back() + 1;
        // The rows go a stretch of blocks at a time, laid out and added up while the records
        // are still in the caches, the stretches in row order (so each group's too). Within a
        // stretch, place[b * parts + p] is where its block b puts its rows of part p.
        constexpr std::int64_t STRETCH = 32; // blocks (half a million rows)
        const std::size_t width = todo.size() + 1; // a record: the group, each column's value
        const std::int64_t stretch_rows = std::min(n, STRETCH * BLOCK);
        Buffer<double> laid(static_cast<std::size_t>(stretch_rows) * width);
        std::vector<std::int64_t> place(static_cast<std::size_t>(STRETCH * parts));
        std::vector<std::int64_t> part_start(static_cast<std::size_t>(parts) + 1);
        std::vector<const double *> v(todo.size());
        std::vector<const std::uint8_t *> valid(todo.size());
        for (std::size_t k = 0; k < todo.size(); ++k) {
            v[k] = df.column(todo[k]).values<double>().data();
            valid[k] = df.column(todo[k]).validity_data();
        }
        const bool any_valid = std::any_of(valid.begin(), valid.end(), [](const std::uint8_t *p) { return p != nullptr; });
        for (std::int64_t b0 = 0; b0 < blocks; b0 += STRETCH) {
            const std::int64_t b1 = std::min(blocks, b0 + STRETCH);
            std::fill(place.begin(), place.end(), 0);
            for (std::int64_t b = b0; b < b1; ++b)
                for (std::int64_t g = 0; g < groups; ++g)
                    place[std::size_t((b - b0) * parts + part_of[std::size_t(g)])] += rg.block_counts[std::size_t(b * groups + g)];
            std::int64_t pos = 0;
            for (std::int64_t p = 0; p < parts; ++p) {
                part_start[std::size_t(p)] = pos;
                for (std::int64_t b = b0; b < b1; ++b) {
                    std::int64_t &c = place[std::size_t((b - b0) * parts + p)];
                    const std::int64_t k = c;
                    c = pos;
                    pos += k;
                }
            }
            part_start[std::size_t(parts)] = pos;
            tbb::parallel_for(b0, b1, [&](std::int64_t b) {
                std::int64_t next[256];
                std::copy(place.begin() + (b - b0) * parts, place.begin() + (b - b0 + 1) * parts, next);
                const std::int64_t r0 = b * BLOCK, e = std::min(n, r0 + BLOCK);
                // The hot loop's pointers in locals: its stores cannot reach them.
                double *const out = laid.data();
                const std::int32_t *const part = part_of.data();
                auto place_rows = [&, out, part](auto group_of_row) {
                    if (width == 3 && !any_valid) {
                        const double *const a = v[0], *const c = v[1];
                        for (std::int64_t r = r0; r < e; ++r) {
                            const std::int64_t g = group_of_row(r);
                            double *rec = out + std::size_t(next[part[g]]++) * 3;
                            std::memcpy(rec, &g, sizeof g);
                            rec[1] = a[r];
                            rec[2] = c[r];
                        }
                        return;
                    }
                    const std::size_t cols_n = todo.size();
                    for (std::int64_t r = r0; r < e; ++r) {
                        const std::int64_t g = group_of_row(r);
                        double *rec = out + std::size_t(next[part[g]]++) * width;
                        std::memcpy(rec, &g, sizeof g);
                        for (std::size_t k = 0; k < cols_n; ++k)
                            rec[k + 1] = (valid[k] && !valid[k][r]) ? std::numeric_limits<double>::quiet_NaN() : v[k][r];
                    }
                };
                const std::int64_t *const id = rg.id.data();
                if (rg.by_key() && rg.key_plain) {
                    const std::int64_t *const kv = rg.kv;
                    const std::int64_t base = rg.lo - 1;
                    place_rows([id, kv, base](std::int64_t r) { return id[kv[r] - base]; });
                } else if (rg.by_key()) {
                    place_rows([&rg, id](std::int64_t r) { return id[rg.slot(r)]; });
                } else {
                    const std::int64_t *const gof = rg.group_of.data();
                    place_rows([gof](std::int64_t r) { return gof[r]; });
                }
            });
            tbb::parallel_for(std::int64_t(0), parts, [&](std::int64_t p) {
                const double *const in = laid.data();
                const std::int64_t a = part_start[std::size_t(p)], e = part_start[std::size_t(p) + 1];
                if (width == 3) {
                    std::int64_t *const c0 = fs[0].cnt.data(), *const c1 = fs[1].cnt.data();
                    double *const s0 = fs[0].sum.data(), *const s1 = fs[1].sum.data();
                    for (std::int64_t i = a; i < e; ++i) {
                        const double *rec = in + std::size_t(i) * 3;
                        std::int64_t g;
                        std::memcpy(&g, rec, sizeof g);
                        if (!std::isnan(rec[1])) {
                            ++c0[g];
                            s0[g] += rec[1]; // in row order, as SQLite adds
                        }
                        if (!std::isnan(rec[2])) {
                            ++c1[g];
                            s1[g] += rec[2];
                        }
                    }
                    return;
                }
                for (std::int64_t i = a; i < e; ++i) {
                    const double *rec = in + std::size_t(i) * width;
                    std::int64_t g;
                    std::memcpy(&g, rec, sizeof g);
                    for (std::size_t k = 0; k < todo.size(); ++k) {
                        const double d = rec[k + 1];
                        if (std::isnan(d))
                            continue;
                        ++fs[k].cnt[std::size_t(g)];
                        fs[k].sum[std::size_t(g)] += d; // in row order, as SQLite adds
                    }
                }
            });
        }
    }
    for (std::size_t k = 0; k < todo.size(); ++k)
        cache.sums.emplace(todo[k], std::move(fs[k]));
}

// One aggregate over groups; nullopt when SQLite would differ (integer overflow).
std::optional<Column> aggregate(const Item &it, const DataFrame &df, RowGroups &rg, SumCache &cache)
{
    const std::int64_t n = df.num_rows();
    const std::int64_t groups = rg.groups;
    if (it.col >= 0 && df.column(it.col).dtype() == DType::FLOAT64
        && (it.agg == Agg::COUNT || it.agg == Agg::SUM || it.agg == Agg::AVG)) {
        float_sums(cache, {it.col}, df, rg);
        const FloatSums &fs = cache.sums.at(it.col);
        if (it.agg == Agg::COUNT)
            return Column::from_int64(fs.cnt);
        std::vector<double> out(static_cast<std::size_t>(groups));
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::size_t k = std::size_t(g);
            out[k] = fs.cnt[k] == 0 ? std::nan("") : it.agg == Agg::AVG ? fs.sum[k] / double(fs.cnt[k]) : fs.sum[k];
        }
        return Column::from_double(std::move(out));
    }
    const std::vector<std::int64_t> &group_of = rg.rows();
    if (it.agg == Agg::COUNT_STAR || it.agg == Agg::COUNT) {
        std::vector<std::int64_t> cnt(static_cast<std::size_t>(groups), 0);
        const Column *c = it.col >= 0 ? &df.column(it.col) : nullptr;
        if (!c || c->null_count() == 0) {
            for (std::int64_t r = 0; r < n; ++r)
                ++cnt[std::size_t(group_of[std::size_t(r)])];
        } else {
            const NaView na(*c);
            for (std::int64_t r = 0; r < n; ++r)
                if (!na(r))
                    ++cnt[std::size_t(group_of[std::size_t(r)])];
        }
        return Column::from_int64(std::move(cnt));
    }
    const Column &c = df.column(it.col);
    const bool ints = !dtype_is_float(c.dtype()) && is_numeric_sql(c.dtype());
    if (it.agg == Agg::MIN || it.agg == Agg::MAX) {
        std::vector<std::int64_t> best(static_cast<std::size_t>(groups), -1);
        const NaView na(c);
        for (std::int64_t r = 0; r < n; ++r) {
            if (na(r))
                continue;
            std::int64_t &b = best[std::size_t(group_of[std::size_t(r)])];
            if (b < 0) {
                b = r;
                continue;
            }
            const int cmp = value_cmp(c, r, b);
            if (it.agg == Agg::MIN ? cmp < 0 : cmp > 0)
                b = r;
        }
        return c.take(best);
    }
    std::vector<double> sum(static_cast<std::size_t>(groups), 0.0);
    std::vector<std::int64_t> isum(static_cast<std::size_t>(groups), 0);
    std::vector<std::int64_t> cnt(static_cast<std::size_t>(groups), 0);
    if (c.dtype() == DType::FLOAT64) {
        const double *v = c.values<double>().data();
        const std::uint8_t *valid = c.validity_data();
        for (std::int64_t r = 0; r < n; ++r) {
            const double d = v[r];
            if ((valid && !valid[r]) || std::isnan(d))
                continue;
            const std::size_t g = std::size_t(group_of[std::size_t(r)]);
            ++cnt[g];
            sum[g] += d;
        }
    } else if (c.dtype() == DType::INT64) {
        const std::int64_t *v = c.values<std::int64_t>().data();
        const std::uint8_t *valid = c.validity_data();
        for (std::int64_t r = 0; r < n; ++r) {
            if (valid && !valid[r])
                continue;
            const std::size_t g = std::size_t(group_of[std::size_t(r)]);
            ++cnt[g];
            if (__builtin_add_overflow(isum[g], v[r], &isum[g]))
                return std::nullopt; // SQLite raises "integer overflow"
        }
    } else
    for (std::int64_t r = 0; r < n; ++r) {
        if (c.is_na(r))
            continue;
        const std::size_t g = std::size_t(group_of[std::size_t(r)]);
        ++cnt[g];
        if (ints) {
            if (__builtin_add_overflow(isum[g], int_at(c, r), &isum[g]))
                return std::nullopt; // SQLite raises "integer overflow"
        } else {
            sum[g] += c.as_double(r);
        }
    }
    if (it.agg == Agg::SUM && ints) {
        std::vector<std::uint8_t> valid(static_cast<std::size_t>(groups));
        for (std::int64_t g = 0; g < groups; ++g)
            valid[std::size_t(g)] = cnt[std::size_t(g)] > 0;
        return Column::from_int64(std::move(isum), std::move(valid));
    }
    std::vector<double> out(static_cast<std::size_t>(groups));
    for (std::int64_t g = 0; g < groups; ++g) {
        const double s = ints ? double(isum[std::size_t(g)]) : sum[std::size_t(g)];
        out[std::size_t(g)] = cnt[std::size_t(g)] == 0 ? std::nan("") : it.agg == Agg::AVG ? s / double(cnt[std::size_t(g)]) : s;
    }
    return Column::from_double(std::move(out));
}

} // namespace

std::optional<DataFrame> plan_sql(const DataFrame &df, const QString &query, const QString &table_name)
{
    std::vector<Tok> toks;
    if (!tokenize(query, toks))
        return std::nullopt;
    Plan p;
    Parser parser(toks, df, query);
    if (!parser.parse_select(p, table_name))
        return std::nullopt;
    // Names must be unique (SQLite would give two columns of one name: the engine refuses those).
    QStringList names;
    for (const Item &it : p.items) {
        if (names.contains(it.name))
            return std::nullopt;
        names << it.name;
    }
    if (p.aggregate || !p.group_cols.empty()) {
        // Every plain item must be a grouping key (SQLite's bare columns are left to it).
        for (const Item &it : p.items)
            if (it.agg == Agg::NONE && std::find(p.group_cols.begin(), p.group_cols.end(), it.col) == p.group_cols.end())
                return std::nullopt;
    }

    // Rows that satisfy WHERE.
    DataFrame rows = df;
    if (p.where) {
        const Flags m = where_rows(*p.where, df);
        std::vector<int> used;
        for (const Item &it : p.items)
            if (it.col >= 0)
                used.push_back(it.col);
        used.insert(used.end(), p.group_cols.begin(), p.group_cols.end());
        // Only the columns the query reads are filtered.
        QStringList keep;
        for (int i = 0; i < df.num_cols(); ++i)
            if (std::find(used.begin(), used.end(), i) != used.end())
                keep << df.col_name(i);
        rows = steps::detail::filter_rows(df.select(keep), m);
    }
    auto col_of = [&](int frame_col) -> const Column & { return rows.column(df.col_name(frame_col)); };

    std::vector<Column> out; // result columns in the frame's types, before the typing of results
    std::int64_t n_out = 0;
    if (p.aggregate || !p.group_cols.empty()) {
        const std::int64_t n = rows.num_rows();
        RowGroups rg;
        rg.n = n;
        std::vector<std::int64_t> &group_of = rg.group_of;
        std::vector<std::int64_t> first_row;
        if (p.group_cols.empty()) {
            group_of.assign(static_cast<std::size_t>(n), 0);
            first_row.push_back(0);
        } else {
            const Column &k0 = col_of(p.group_cols[0]);
            const bool int_key = p.group_cols.size() == 1 && !dtype_is_float(k0.dtype()) && is_numeric_sql(k0.dtype()) && n > 0;
            std::int64_t lo = 0, hi = -1;
            bool keys_ordered = false; // groups already numbered in key order
            // The key's values as int64 once (a view of the buffer for int64 keys).
            std::vector<std::int64_t> key_copy;
            std::vector<std::int64_t> local_min;                 // the key road: each block's least key
            std::vector<std::vector<std::int64_t>> local_counts; // and its rows of each value from it
            const std::int64_t *kv = nullptr;
            const std::uint8_t *kvalid = int_key ? k0.validity_data() : nullptr;
            if (int_key) {
                if (k0.dtype() == DType::INT64) {
                    kv = k0.values<std::int64_t>().data();
                } else {
                    key_copy.resize(static_cast<std::size_t>(n));
                    parallel_rows(n, [&](std::int64_t r) { key_copy[std::size_t(r)] = int_at(k0, r); });
                    kv = key_copy.data();
                }
                const bool nat = k0.dtype() == DType::TIMEDELTA || k0.dtype() == DType::DATETIME;
                if (n >= 2 * RowGroups::BLOCK) {
                    // Each block's range and its rows of each value in one read of the keys
                    // (a block's keys stay in the cache between its two loops); a block wider
                    // than the small ranges ends it.
                    constexpr std::int64_t BLOCK = RowGroups::BLOCK;
                    const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
                    local_min.assign(static_cast<std::size_t>(blocks), INT64_MAX);
                    local_counts.resize(static_cast<std::size_t>(blocks));
                    std::atomic<bool> wide{false};
                    const NaView na(k0);
                    tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
                        if (wide.load(std::memory_order_relaxed))
                            return;
                        const std::int64_t r0 = b * BLOCK, e = std::min(n, r0 + BLOCK);
                        std::int64_t mn = INT64_MAX, mx = INT64_MIN;
                        for (std::int64_t r = r0; r < e; ++r)
                            if (!na(r)) {
                                mn = std::min(mn, kv[r]);
                                mx = std::max(mx, kv[r]);
                            }
                        if (mx >= mn && std::uint64_t(mx) - std::uint64_t(mn) >= 65535) {
                            wide.store(true, std::memory_order_relaxed);
                            return;
                        }
                        std::vector<std::int64_t> &cnt = local_counts[std::size_t(b)];
                        cnt.assign(static_cast<std::size_t>(mx >= mn ? mx - mn + 2 : 1), 0);
                        for (std::int64_t r = r0; r < e; ++r)
                            ++cnt[std::size_t(na(r) ? 0 : kv[r] - mn + 1)];
                        local_min[std::size_t(b)] = mn;
                    });
                    if (wide.load()) {
                        local_counts.clear();
                    } else {
                        std::int64_t mn = INT64_MAX, mx = INT64_MIN;
                        for (std::size_t b = 0; b < local_min.size(); ++b)
                            if (local_counts[b].size() > 1) {
                                mn = std::min(mn, local_min[b]);
                                mx = std::max(mx, local_min[b] + std::int64_t(local_counts[b].size()) - 2);
                            }
                        if (mx >= mn) {
                            lo = mn;
                            hi = mx;
                        } // else every key is NULL: hi < lo
                    }
                }
                if (local_counts.empty()) {
                const std::pair<std::int64_t, std::int64_t> range = tbb::parallel_reduce(
                    tbb::blocked_range<std::int64_t>(0, n, 16384), std::pair<std::int64_t, std::int64_t>(INT64_MAX, INT64_MIN),
                    [&](const tbb::blocked_range<std::int64_t> &b, std::pair<std::int64_t, std::int64_t> acc) {
                        for (std::int64_t r = b.begin(); r != b.end(); ++r)
                            if (!(kvalid && !kvalid[r]) && !(nat && kv[r] == NAT)) {
                                acc.first = std::min(acc.first, kv[r]);
                                acc.second = std::max(acc.second, kv[r]);
                            }
                        return acc;
                    },
                    [](std::pair<std::int64_t, std::int64_t> a, std::pair<std::int64_t, std::int64_t> b) {
                        return std::pair<std::int64_t, std::int64_t>(std::min(a.first, b.first), std::max(a.second, b.second));
                    });
                lo = range.first;
                hi = range.second;
                }
            }
            constexpr std::int64_t BLOCK = RowGroups::BLOCK;
            const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
            const bool small_span = hi < lo || __int128(hi) - lo < 65535;
            const std::int64_t slots = hi < lo ? 1 : small_span ? hi - lo + 2 : 0; // (when small)
            if (int_key && !local_counts.empty() && small_span
                && blocks * slots <= (std::int64_t(1) << 22)) {
                // One integer key of a small range over many rows: each block's rows of each
                // key value counted; the values present, in order, number the groups in
                // SQLite's key order (NULL first). A row's group is looked up from its key
                // when an aggregate needs it (the float sums place rows by it directly).
                rg.kv = kv;
                rg.key_na.emplace(k0);
                rg.key_plain = !rg.key_na->valid && !rg.key_na->f64 && !rg.key_na->f32 && !rg.key_na->nat;
                rg.lo = lo;
                // counts[b * slots + k]: block b's rows of slot k.
                std::vector<std::int64_t> counts(static_cast<std::size_t>(blocks * slots), 0);
                tbb::parallel_for(std::int64_t(0), blocks, [&](std::int64_t b) {
                    std::int64_t *cnt = counts.data() + b * slots;
                    const std::vector<std::int64_t> &l = local_counts[std::size_t(b)];
                    cnt[0] = l[0];
                    for (std::size_t j = 1; j < l.size(); ++j)
                        cnt[std::size_t(local_min[std::size_t(b)] - lo) + j] = l[j];
                });
                rg.id.assign(static_cast<std::size_t>(slots), -1);
                std::int64_t groups_found = 0;
                for (std::int64_t k = 0; k < slots; ++k)
                    for (std::int64_t b = 0; b < blocks; ++b)
                        if (counts[std::size_t(b * slots + k)]) {
                            rg.id[std::size_t(k)] = groups_found++;
                            break;
                        }
                rg.block_counts.assign(static_cast<std::size_t>(blocks * groups_found), 0);
                std::vector<std::int64_t> first_block(static_cast<std::size_t>(groups_found), -1);
                for (std::int64_t b = 0; b < blocks; ++b)
                    for (std::int64_t k = 0; k < slots; ++k)
                        if (const std::int64_t c = counts[std::size_t(b * slots + k)]) {
                            const std::int64_t g = rg.id[std::size_t(k)];
                            rg.block_counts[std::size_t(b * groups_found + g)] = c;
                            if (first_block[std::size_t(g)] < 0)
                                first_block[std::size_t(g)] = b;
                        }
                // A row of each group (its first), from the blocks where groups first appear.
                first_row.assign(static_cast<std::size_t>(groups_found), -1);
                std::vector<std::int64_t> scan(first_block);
                std::sort(scan.begin(), scan.end());
                scan.erase(std::unique(scan.begin(), scan.end()), scan.end());
                tbb::parallel_for(std::size_t(0), scan.size(), [&](std::size_t i) {
                    const std::int64_t b = scan[i];
                    for (std::int64_t r = b * BLOCK, e = std::min(n, r + BLOCK); r < e; ++r) {
                        const std::int64_t g = rg.id[std::size_t(rg.slot(r))];
                        if (first_block[std::size_t(g)] == b && first_row[std::size_t(g)] < 0)
                            first_row[std::size_t(g)] = r;
                    }
                });
                keys_ordered = true;
            } else if (int_key && (hi < lo || __int128(hi) - lo < (std::int64_t(1) << 22))) {
                group_of.resize(static_cast<std::size_t>(n));
                // One integer key of a small range: a slot per value, NULL's first. The slots
                // present, read in order, number the groups in SQLite's key order.
                const std::int64_t span = hi < lo ? 0 : hi - lo + 1;
                const NaView na(k0);
                auto slot_of = [&](std::int64_t r) { return na(r) ? std::int64_t(0) : kv[r] - lo + 1; };
                std::vector<std::uint8_t> present(static_cast<std::size_t>(span + 1), 0);
                parallel_rows(n, [&](std::int64_t r) {
                    std::uint8_t &p_ = present[std::size_t(slot_of(r))];
                    // Read first: once a slot is marked its cache line is only read.
                    if (!std::atomic_ref<std::uint8_t>(p_).load(std::memory_order_relaxed))
                        std::atomic_ref<std::uint8_t>(p_).store(1, std::memory_order_relaxed);
                });
                std::vector<std::int64_t> id(static_cast<std::size_t>(span + 1), -1);
                std::int64_t groups_found = 0;
                for (std::size_t k = 0; k < id.size(); ++k)
                    if (present[k])
                        id[k] = groups_found++;
                parallel_rows(n, [&](std::int64_t r) { group_of[std::size_t(r)] = id[std::size_t(slot_of(r))]; });
                // A row of each group (its first) for the key's value.
                first_row.assign(static_cast<std::size_t>(groups_found), -1);
                std::int64_t missing = groups_found;
                for (std::int64_t r = 0; r < n && missing > 0; ++r) {
                    std::int64_t &f = first_row[std::size_t(group_of[std::size_t(r)])];
                    if (f < 0) {
                        f = r;
                        --missing;
                    }
                }
                keys_ordered = true;
            } else {
            // Groups keyed by the key values' bytes; NULL is a key of its own.
                group_of.resize(static_cast<std::size_t>(n));
                std::unordered_map<std::string, std::int64_t> ids;
                std::string key;
                for (std::int64_t r = 0; r < n; ++r) {
                    key.clear();
                    for (int g : p.group_cols) {
                        const Column &c = col_of(g);
                        if (c.is_na(r)) {
                            key += '\0';
                        } else if (c.dtype() == DType::OBJECT || c.dtype() == DType::CATEGORY) {
                            const std::string_view s = c.str(r);
                            const std::uint64_t len = s.size();
                            key += '\1';
                            key.append(reinterpret_cast<const char *>(&len), sizeof len);
                            key.append(s.data(), s.size());
                        } else {
                            const double d = c.as_double(r);
                            const std::int64_t i = dtype_is_float(c.dtype()) ? 0 : int_at(c, r);
                            key += '\2';
                            if (dtype_is_float(c.dtype())) {
                                const double z = d == 0 ? 0.0 : d; // -0.0 and 0.0 are one value
                                key.append(reinterpret_cast<const char *>(&z), sizeof z);
                            } else {
                                key.append(reinterpret_cast<const char *>(&i), sizeof i);
                            }
                        }
                    }
                    auto [it, fresh] = ids.try_emplace(key, std::int64_t(first_row.size()));
                    if (fresh)
                        first_row.push_back(r);
                    group_of[std::size_t(r)] = it->second;
                }
            }
            // SQLite gives the groups in key order.
            if (!keys_ordered) {
            std::vector<std::int64_t> order(first_row.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                for (int g : p.group_cols) {
                    const int c = value_cmp(col_of(g), first_row[std::size_t(a)], first_row[std::size_t(b)]);
                    if (c)
                        return c < 0;
                }
                return false;
            });
            std::vector<std::int64_t> rank(order.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                rank[std::size_t(order[i])] = std::int64_t(i);
            for (auto &g : group_of)
                g = rank[std::size_t(g)];
            std::vector<std::int64_t> fr(first_row.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                fr[i] = first_row[std::size_t(order[i])];
            first_row = std::move(fr);
            }
        }
        const std::int64_t groups = std::int64_t(first_row.size());
        rg.groups = groups;
        SumCache sums;
        // The float sums of every column at once (one placing of the rows for all).
        std::vector<int> float_cols;
        for (const Item &it : p.items)
            if (it.col >= 0 && (it.agg == Agg::COUNT || it.agg == Agg::SUM || it.agg == Agg::AVG)) {
                const int c = rows.col_index(df.col_name(it.col));
                if (rows.column(c).dtype() == DType::FLOAT64)
                    float_cols.push_back(c);
            }
        float_sums(sums, float_cols, rows, rg);
        for (const Item &it : p.items) {
            if (it.agg == Agg::NONE) {
                out.push_back(col_of(it.col).take(first_row));
                continue;
            }
            Item local = it;
            if (it.col >= 0)
                local.col = rows.col_index(df.col_name(it.col));
            const std::optional<Column> c = aggregate(local, rows, rg, sums);
            if (!c)
                return std::nullopt;
            out.push_back(*c);
        }
        n_out = groups;
    } else {
        for (const Item &it : p.items)
            out.push_back(col_of(it.col));
        n_out = rows.num_rows();
    }

    // Keys that the typing below leaves as they are, without NULLs: the rows are sorted first,
    // so that the typing (date-times written as text, say) never has its rows moved. Typing
    // is value by value, and what it decides for a whole column does not depend on the order.
    bool sorted = false;
    if (!p.order.empty() && n_out > 1) {
        bool plain = true;
        for (const OrderTerm &o : p.order) {
            const Column &k = out[std::size_t(o.out_col)];
            const DType t = k.dtype();
            plain = plain && (t == DType::OBJECT || t == DType::FLOAT64 || (t == DType::INT64 && !k.has_validity()))
                && k.null_count() == 0;
        }
        if (plain) {
            QStringList cols;
            QList<bool> asc;
            for (const OrderTerm &o : p.order) {
                cols << names[o.out_col];
                asc << !o.desc;
            }
            DataFrame untyped = steps::sort(DataFrame::from_columns(names, out), cols, asc);
            for (int i = 0; i < untyped.num_cols(); ++i)
                out[std::size_t(i)] = untyped.column(i);
            sorted = true;
        }
    }
    // The result typed as SQLite gives it (the order of values is kept), then ORDER BY and LIMIT.
    std::vector<Column> typed;
    for (const Column &c : out)
        typed.push_back(result_column(c, n_out));
    DataFrame result = DataFrame::from_columns(names, std::move(typed));
    if (!sorted && !p.order.empty() && n_out > 1) {
        bool nulls = false;
        for (const OrderTerm &o : p.order)
            nulls = nulls || result.column(o.out_col).null_count() > 0;
        if (!nulls) {
            // Without NULLs SQLite's order is the step engine's stable sort (text by code point).
            QStringList cols;
            QList<bool> asc;
            for (const OrderTerm &o : p.order) {
                cols << names[o.out_col];
                asc << !o.desc;
            }
            result = steps::sort(result, cols, asc);
            result.reset_index();
        } else {
            std::vector<std::int64_t> perm(static_cast<std::size_t>(n_out));
            std::iota(perm.begin(), perm.end(), 0);
            std::stable_sort(perm.begin(), perm.end(), [&](std::int64_t a, std::int64_t b) {
                for (const OrderTerm &o : p.order) {
                    const int c = value_cmp(result.column(o.out_col), a, b);
                    if (c)
                        return o.desc ? c > 0 : c < 0;
                }
                return false;
            });
            result = result.take(perm);
            result.reset_index();
        }
    }
    if (p.limit && *p.limit >= 0 && *p.limit < result.num_rows())
        result = result.head(*p.limit);
    if (!result.has_default_index())
        result.reset_index();
    return result;
}

} // namespace velmoracore
