// What reaches each result column of a query, followed through the program SQLite compiled for
// it: register to register along every path (branches, loops, subroutines, co-routines), and
// through the records of sorters and temporary tables, column by column.

#include "core/data/code/sql_result_flow.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace velmoracore {

namespace {

// Lists a query's SQLite program with EXPLAIN and interprets it over sets of flow bits instead of
// values. sql_result_flow loads the instructions as Op rows; Flow::run indexes coroutines, return
// addresses and cursors, then repeats step and merge until nothing grows. Register sets are kept
// per instruction, while records, cursor rows and result columns are shared by the whole program
// and only gain bits. An unlisted instruction, an oversized program, one that does not settle or
// an unreached result row makes run fail, and the columns gathered so far are then dropped.
constexpr std::uint8_t FLOWS = 0x7F;
// A register written on the way here (for the arguments of a function of any number of them).
constexpr std::uint8_t WRITTEN = 0x80;
constexpr int MAX_REGISTERS = 1 << 14;
// 64 MiB, set against one byte per register per instruction: 1000 instructions with 140 registers
// take 140000 bytes.
constexpr std::size_t MAX_STATE_BYTES = std::size_t(64) << 20;
// The collation of the frame's unsigned column (sql_runner.cpp), which orders its digits by value.
constexpr std::string_view UNSIGNED_COLLATION = "velmora_unsigned";

// One row of EXPLAIN. p4 stays text because its meaning depends on the instruction: a function's
// name and arity, a sorter's keys, a literal or a string of affinities.
struct Op {
    std::string code;
    int p1 = 0, p2 = 0, p3 = 0, p5 = 0;
    std::string p4;
};

// Past SQLite's integers as an integer (its leading digits) or as a number.
bool text_past_int64(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
        ++i;
    // Kept at the sign, so that both readings below see it.
    const std::size_t from = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    std::size_t digits = i;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
        ++digits;
    // Only the leading digits count here, so "9223372036854775808abc" is past the range and
    // "12abc" is not. from_chars takes a minus but no plus, hence the step over '+'.
    if (digits > i) {
        std::int64_t v = 0;
        const char *b = s.data() + (s[from] == '+' ? from + 1 : from);
        const auto r = std::from_chars(b, s.data() + digits, v);
        if (r.ec == std::errc::result_out_of_range)
            return true;
    }
    // The second reading catches what the digits miss: "1e30" starts with a harmless 1 but is 1e30
    // as a number. strtod needs a terminated string, which a view does not promise. The bounds
    // differ because -2^63 is still an int64 and 2^63 is not.
    const std::string whole(s.substr(from));
    char *end = nullptr;
    const double d = std::strtod(whole.c_str(), &end);
    return end != whole.c_str() && (d >= 0x1p63 || d < -0x1p63);
}

// Arithmetic yields a number, so only BIG and CLAMPED pass unchanged, and INEXACT becomes DECIMAL.
// UNSIGNED|BIG, for one, comes out as BIG alone.
std::uint8_t arith(std::uint8_t x)
{
    return std::uint8_t((x & (SQL_FLOW_BIG | SQL_FLOW_CLAMPED)) | ((x & (SQL_FLOW_INEXACT | SQL_FLOW_DECIMAL)) ? SQL_FLOW_DECIMAL : 0));
}

// An integer made of x: its number past SQLite's integers is clamped.
std::uint8_t to_integer(std::uint8_t x)
{
    return std::uint8_t((x & SQL_FLOW_CLAMPED) | ((x & SQL_FLOW_BIG) ? SQL_FLOW_CLAMPED : 0));
}

// An exact, case-sensitive match: names have to arrive spelled as in the lists.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether some conversion in the format takes its argument as an integer. Flags, width and
// precision are skipped first: in "%-5d" the scan passes '-' and '5' and stops at 'd'.
bool printf_reads_integers(const std::string &format)
{
    for (std::size_t i = 0; i + 1 < format.size(); ++i)
        if (format[i] == '%') {
            std::size_t j = i + 1;
            while (j < format.size() && std::string_view("-+ 0#,!*.0123456789l").find(format[j]) != std::string_view::npos)
                ++j;
            if (j < format.size() && std::string_view("dicuxXo").find(format[j]) != std::string_view::npos)
                return true;
            // Resumes past the conversion character, so in "%%d" the second percent sign does not
            // start a "%d".
            i = j;
        }
    return false;
}

// A function's result from its arguments' flows; format is its first argument when a literal.
std::uint8_t function_flow(std::string_view name, const std::vector<std::uint8_t> &args, const std::string *format)
{
    std::uint8_t all = 0;
    for (std::uint8_t a : args)
        all |= a;
    // An argument that was not passed counts as carrying nothing.
    auto arg = [&](std::size_t i) -> std::uint8_t { return i < args.size() ? args[i] : 0; };
    auto rest = [&](std::size_t from) {
        std::uint8_t r = 0;
        for (std::size_t i = from; i < args.size(); ++i)
            r |= args[i];
        return r;
    };
    // What a text made of a value keeps of it: the frame's digits among them.
    const std::uint8_t kept = SQL_FLOW_UNSIGNED | SQL_FLOW_BIG | SQL_FLOW_CLAMPED;
    // These hand back one of their arguments untouched, so every bit of every argument may
    // survive.
    if (one_of(name, {"max", "min", "coalesce", "ifnull", "nullif", "iif", "likely", "unlikely", "likelihood", "first_value",
                      "last_value", "any_value"}))
        return all;
    // The value comes from the first argument; the others count as integers, where BIG turns into
    // CLAMPED.
    if (one_of(name, {"nth_value", "lag", "lead"}))
        return std::uint8_t(arg(0) | to_integer(rest(1)));
    if (one_of(name, {"abs", "ceil", "ceiling", "floor", "trunc", "sum", "total", "avg"}))
        return arith(arg(0));
    if (name == "round")
        return std::uint8_t(arith(arg(0)) | to_integer(rest(1)));
    // The result is a number of the function's own, so a big argument does not make it big. Only a
    // clamp that happened earlier is still reported.
    if (one_of(name, {"count", "length", "octet_length", "instr", "unicode", "random", "changes", "total_changes",
                      "last_insert_rowid", "glob", "like", "row_number", "rank", "dense_rank", "percent_rank", "cume_dist"}))
        return std::uint8_t(all & SQL_FLOW_CLAMPED);
    if (name == "ntile")
        return to_integer(all);
    // An argument read as an integer is clamped, one read as text keeps its digits: for a BIG
    // argument "%d" gives TEXT|CLAMPED and "%s" gives TEXT|BIG. With no literal format at hand the
    // integer reading is assumed.
    if (one_of(name, {"printf", "format"}))
        return std::uint8_t(SQL_FLOW_TEXT | (arg(0) & kept) | (rest(1) & SQL_FLOW_CLAMPED) |
                            ((!format || printf_reads_integers(*format)) ? to_integer(rest(1)) : (rest(1) & kept)));
    // Start and length are read as integers, so a BIG one there is a clamp, while the text itself
    // keeps its digits.
    if (one_of(name, {"substr", "substring"}))
        return std::uint8_t(SQL_FLOW_TEXT | (arg(0) & kept) | to_integer(rest(1)));
    if (one_of(name, {"char", "zeroblob", "randomblob"}))
        return std::uint8_t(SQL_FLOW_TEXT | to_integer(all));
    if (one_of(name, {"sign", "exp", "ln", "log", "log10", "log2", "pow", "power", "sqrt", "mod", "pi", "sin", "cos", "tan",
                      "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "degrees", "radians",
                      "julianday", "unixepoch"}))
        return arith(all);
    // Every other built-in gives a text (or a blob) of its arguments.
    return std::uint8_t(SQL_FLOW_TEXT | (all & kept));
}

// Splits "substr(3)" into the name and 3. Without a parenthesis *arity is left alone, so callers
// preset it to -1, which args takes as "any number". The returned view points into p4, which has
// to outlive it.
std::string_view function_name(const std::string &p4, int *arity)
{
    const std::size_t open = p4.find('(');
    std::string_view name(p4);
    if (open != std::string::npos) {
        name = name.substr(0, open);
        *arity = std::atoi(p4.c_str() + open + 1);
    }
    return name;
}

// The instructions this reading knows: those it follows (below) and those that move no value
// into a register it follows (control, cursors, integers and booleans of their own, checks), as
// SQLite 3.40 names them. Any other (a later release's) makes the program unknown: an
// instruction that moves values unseen would let a clamp pass without a word.
bool known_instruction(std::string_view code)
{
    static const std::set<std::string_view> known(sql_known_instructions().begin(), sql_known_instructions().end());
    return known.count(code) > 0;
}

// Reads one program once: run does not clear the records, cursor rows and texts it gathers.
// m_columns is a reference, so the caller's vector has to outlive the object.
class Flow {
public:
    Flow(std::vector<Op> ops, const std::vector<std::uint8_t> &column_flow) : m_ops(std::move(ops)), m_columns(column_flow) {}

    // Needs at least one instruction, which sql_result_flow sees to. When it returns false, out
    // may already be partly filled and its columns are not to be used.
    bool run(SqlResultFlow &out)
    {
        const int n = int(m_ops.size());
        for (const Op &op : m_ops)
            if (!known_instruction(op.code)) {
                out.unknown_op = op.code;
                return false;
            }
        // The highest register the operands could name, taken generously. Operands of these four
        // that are plain numbers are left out: an Integer loading 1000000 into register 2 must not
        // count as register 1000000. The sums cover runs of registers, such as the p2 registers
        // from p1 on that ResultRow reads.
        int hi = 0;
        for (const Op &op : m_ops) {
            if (op.code == "Integer" || op.code == "Function" || op.code == "PureFunc" || op.code == "AddImm")
                hi = std::max({hi, op.p2, op.p3});
            else
                hi = std::max({hi, op.p1, op.p2, op.p3, op.p1 + op.p2, op.p2 + op.p3, op.p2 + op.p5});
            if (op.code == "InitCoroutine")
                m_entries[op.p1].insert(op.p3);
            if (op.code == "Yield")
                m_entries[op.p1].insert(-1); // placeholder: resume points follow below
            // A pseudo cursor has no rows of its own: its Column reads take the record held in
            // register p2.
            if (op.code == "OpenPseudo")
                m_pseudo[op.p1] = op.p2;
            if (op.code == "OpenDup")
                m_alias[op.p1] = op.p2;
        }
        m_regs = hi + 40;
        // Each instruction keeps the registers it is reached with: a bound on what that takes.
        if (hi >= MAX_REGISTERS || std::size_t(n) * std::size_t(m_regs) > MAX_STATE_BYTES)
            return false;
        // Collects where control may come back to: the instruction after a Yield or a Gosub, filed
        // under the register that holds the address. successors needs these sets complete before
        // the passes start.
        for (int a = 0; a < n; ++a) {
            const Op &op = m_ops[std::size_t(a)];
            if (op.code == "Yield")
                m_entries[op.p1].insert(a + 1);
            if (op.code == "Gosub")
                m_returns[op.p1].insert(a + 1);
            // A subroutine run in line first returns where its register was set to.
            if (op.code == "Integer" && op.p1 >= 0 && op.p1 < n)
                m_returns[op.p2].insert(op.p1 + 1);
        }
        for (auto &[reg, e] : m_entries)
            e.erase(-1);
        // An empty state means "not reached yet", so only the entry gets a real one, with all
        // registers at zero.
        m_in.assign(std::size_t(n), {});
        m_in[0].assign(std::size_t(m_regs), 0);
        bool changed = true;
        // Several passes are needed because loops lead backwards and a record may be read at a
        // lower address than the one that fills it. Merged states and records only gain bits, so
        // this normally settles early; the pass limit is a backstop.
        for (int pass = 0; changed && pass < 1000; ++pass) {
            changed = false;
            for (int a = 0; a < n; ++a) {
                if (m_in[std::size_t(a)].empty())
                    continue;
                // Works on a copy: m_in keeps what arrives at the instruction, s becomes what
                // leaves it.
                std::vector<std::uint8_t> s = m_in[std::size_t(a)];
                // The call stands before "|| changed" on purpose. The other way round,
                // short-circuiting would skip the step once anything had changed. The merge below
                // follows the same order.
                changed = step(a, s, out) || changed;
                for (int next : successors(a))
                    if (next >= 0 && next < n)
                        changed = merge(m_in[std::size_t(next)], s) || changed;
            }
        }
        // Still changing at the limit: the sets may be missing bits, so no answer is given.
        if (changed)
            return false;
        // A sorter's keys (the first columns of its records) in an order other than the column's.
        for (const Op &op : m_ops) {
            // Runs after the passes, when the sorter's columns hold all that can reach them.
            if (op.code != "SorterOpen" || op.p4.rfind("k(", 0) != 0)
                continue;
            // Drops the leading "k(" and the closing parenthesis: "k(1,B)" leaves "1,B", which
            // splits into "1" and "B".
            const std::string keys = op.p4.substr(2, op.p4.size() > 3 ? op.p4.size() - 3 : 0);
            std::vector<std::string> parts;
            for (std::size_t from = 0;;) {
                const std::size_t comma = keys.find(',', from);
                parts.push_back(keys.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
            const auto rows = m_cursors.find(cursor(op.p1));
            // parts[0] is not a key, so the collation in parts[k] belongs to record column k-1.
            for (std::size_t k = 1; rows != m_cursors.end() && k < parts.size() && k - 1 < rows->second.size(); ++k) {
                std::string_view coll(parts[k]);
                // Marks for descending order and for the place of NULLs come before the
                // collation's name, in this order, and have to go before it is compared.
                if (coll.rfind("-", 0) == 0)
                    coll.remove_prefix(1);
                if (coll.rfind("N.", 0) == 0)
                    coll.remove_prefix(2);
                const std::uint8_t f = rows->second[k - 1];
                // Counts only for frame digits past SQLite's integers that were not made into
                // another text. The collation is compared as a prefix, so anything printed after
                // its name does no harm.
                if ((f & (SQL_FLOW_UNSIGNED | SQL_FLOW_BIG)) == (SQL_FLOW_UNSIGNED | SQL_FLOW_BIG) && !(f & SQL_FLOW_TEXT)
                    && coll.rfind(UNSIGNED_COLLATION, 0) != 0)
                    out.sorts_as_text = true;
            }
        }
        // A result row this reading never reached: the program is not read whole.
        for (int a = 0; a < n; ++a)
            if (m_ops[std::size_t(a)].code == "ResultRow" && m_in[std::size_t(a)].empty())
                return false;
        for (std::uint8_t &c : out.columns)
            c &= FLOWS;
        return true;
    }

private:
    std::vector<Op> m_ops;
    const std::vector<std::uint8_t> &m_columns;
    int m_regs = 0;
    // For each instruction, the union of the register sets arriving from all its predecessors;
    // empty while it is unreached.
    std::vector<std::vector<std::uint8_t>> m_in;
    // Keyed by register: the addresses a Yield or a Return through that register may go to.
    std::map<int, std::set<int>> m_entries, m_returns;
    // Keyed by cursor: the register a pseudo cursor reads its record from, and the cursor that a
    // duplicate shares its rows with.
    std::map<int, int> m_pseudo, m_alias;
    // What each column of a record register and of a cursor's rows can hold.
    std::map<int, std::vector<std::uint8_t>> m_records, m_cursors;
    // The literal last loaded into each register, looked up to find the format of a printf.
    std::map<int, std::string> m_texts;

    // A number's affinity (a table SQLite makes for the query, typed as the column) turns the
    // frame's digits past INT64_MAX into the nearest decimal.
    static std::uint8_t with_affinity(std::uint8_t v, const std::string &affinities, std::size_t k)
    {
        // One letter per column, C, D and E being SQLite's numeric, integer and real. Columns past
        // the string's end get 'A', which converts nothing. With "BD", column 1 holding
        // UNSIGNED|BIG becomes BIG|DECIMAL, while plain UNSIGNED becomes nothing, as its digits
        // fit an integer.
        const char a = k < affinities.size() ? affinities[k] : 'A';
        if ((a == 'C' || a == 'D' || a == 'E') && (v & SQL_FLOW_UNSIGNED) && !(v & SQL_FLOW_TEXT))
            return std::uint8_t((v & ~SQL_FLOW_UNSIGNED) | ((v & SQL_FLOW_BIG) ? SQL_FLOW_DECIMAL : 0));
        return v;
    }

    // Union of two states of equal size. The first arrival counts as a change even if every bit is
    // zero, since the instruction has just become reachable and must be followed.
    static bool merge(std::vector<std::uint8_t> &into, const std::vector<std::uint8_t> &from)
    {
        if (into.empty()) {
            into = from;
            return true;
        }
        bool changed = false;
        for (std::size_t i = 0; i < from.size(); ++i)
            if ((into[i] | from[i]) != into[i]) {
                into[i] |= from[i];
                changed = true;
            }
        return changed;
    }

    // Follows duplicates to the cursor that was opened first, so they all share one set of rows: 5
    // to 3 to 1 gives 1. The hop limit ends the walk if aliases ever form a ring.
    int cursor(int c) const
    {
        for (int hops = 0; hops < 16; ++hops) {
            const auto it = m_alias.find(c);
            if (it == m_alias.end())
                break;
            c = it->second;
        }
        return c;
    }

    // Every address that may run next, whatever the values, since conditions are not evaluated.
    // Addresses may lie outside the program; run skips those.
    std::vector<int> successors(int a) const
    {
        // These either fall through or go to p2. A jump listed in sql_known_instructions but
        // handled neither here nor below would have its target treated as unreached.
        static const std::set<std::string_view> jumps = {
            "If", "IfNot", "IsNull", "NotNull", "Eq", "Ne", "Lt", "Le", "Gt", "Ge", "ElseEq", "IfPos", "IfNotZero",
            "DecrJumpZero", "Once", "Rewind", "Last", "Next", "Prev", "SorterNext", "SorterSort", "Sort", "Found", "NotFound",
            "NoConflict", "NotExists", "IfNoHope", "SeekLT", "SeekLE", "SeekGE", "SeekGT", "SeekRowid", "IdxLT", "IdxLE",
            "IdxGT", "IdxGE", "VFilter", "VNext", "RowSetRead", "RowSetTest", "IfNullRow", "IfSmaller", "SequenceTest",
            "SorterCompare", "MustBeInt", "Filter", "SeekScan", "IfNotOpen", "Program", "FkIfZero", "IsType", "IfEmpty"};
        const Op &op = m_ops[std::size_t(a)];
        auto targets = [](const std::map<int, std::set<int>> &m, int reg) {
            const auto it = m.find(reg);
            return it == m.end() ? std::vector<int>{} : std::vector<int>(it->second.begin(), it->second.end());
        };
        // Gosub does not fall through: the instruction after it is reached by the subroutine's
        // Return, by way of m_returns.
        if (op.code == "Goto" || op.code == "Init" || op.code == "Gosub")
            return {op.p2};
        if (op.code == "Halt")
            return {};
        if (op.code == "Jump")
            return {op.p1, op.p2, op.p3};
        // Goes back to every caller of the subroutine, as the reading does not track which one is
        // active. With p3 set to 1, SQLite falls through when the register holds no return
        // address.
        if (op.code == "Return") {
            std::vector<int> t = targets(m_returns, op.p1);
            if (op.p3 == 1)
                t.push_back(a + 1);
            return t;
        }
        if (op.code == "InitCoroutine")
            return {op.p2 ? op.p2 : a + 1};
        // Control passes between a coroutine and its caller, so it may arrive at the coroutine's
        // start or after any Yield on the same register. The p2 of those Yields is added too:
        // SQLite goes there once the coroutine has ended.
        if (op.code == "Yield" || op.code == "EndCoroutine") {
            std::vector<int> t = targets(m_entries, op.p1);
            t.push_back(a + 1);
            for (std::size_t y = 0; y < m_ops.size(); ++y)
                if (m_ops[y].code == "Yield" && m_ops[y].p1 == op.p1 && m_ops[y].p2)
                    t.push_back(m_ops[y].p2);
            return t;
        }
        if (jumps.count(op.code))
            return {a + 1, op.p2};
        return {a + 1};
    }

    // Applies one instruction to the registers s; answers whether a record or a result grew.
    bool step(int at, std::vector<std::uint8_t> &s, SqlResultFlow &out)
    {
        const Op &op = m_ops[std::size_t(at)];
        const std::string &c = op.code;
        // MAX and MIN compare by the collation SQLite names just before them.
        // Such digits compared with each other (an aggregate's rows, or two arguments), not with a
        // number, which SQLite orders before every text.
        auto text_order = [&](std::string_view name, const std::vector<std::uint8_t> &a, std::size_t least) -> std::uint8_t {
            // least is 1 for an aggregate, whose rows are compared with each other, and 2 for a
            // function, where a single such argument has no other to be compared with.
            std::size_t digits = 0;
            for (std::uint8_t v : a)
                if ((v & (SQL_FLOW_UNSIGNED | SQL_FLOW_BIG)) == (SQL_FLOW_UNSIGNED | SQL_FLOW_BIG) && !(v & SQL_FLOW_TEXT))
                    ++digits;
            // Looks only at the instruction directly before; without a CollSeq there, nothing is
            // flagged.
            const Op *coll = at > 0 && m_ops[std::size_t(at - 1)].code == "CollSeq" ? &m_ops[std::size_t(at - 1)] : nullptr;
            return (name == "max" || name == "min") && digits >= least && coll && coll->p4.rfind(UNSIGNED_COLLATION, 0) != 0
                       ? SQL_FLOW_TEXT_ORDER
                       : 0;
        };
        auto get = [&](int r) -> std::uint8_t { return r >= 0 && r < m_regs ? s[std::size_t(r)] : 0; };
        // Replaces the register's bits instead of adding to them: on this path the old value is
        // gone. Other paths are joined later, in merge.
        auto put = [&](int r, std::uint8_t v) {
            if (r >= 0 && r < m_regs)
                s[std::size_t(r)] = std::uint8_t((v & FLOWS) | WRITTEN);
        };
        bool grew = false;
        // Adds bits to the shared records, rows and results. New bits set grew, which brings
        // another pass so that readers elsewhere see them; lengthening with zeros alone does not.
        auto widen = [&grew](std::vector<std::uint8_t> &into, std::size_t i, std::uint8_t v) {
            if (into.size() <= i)
                into.resize(i + 1, 0);
            if ((into[i] | v) != into[i]) {
                into[i] |= v;
                grew = true;
            }
        };
        auto args = [&](int first, int count) {
            std::vector<std::uint8_t> a;
            if (count < 0) {
                // Any number of arguments: the registers written from the first on.
                for (int r = first; r < first + 16 && (get(r) & WRITTEN); ++r)
                    a.push_back(get(r) & FLOWS);
            } else {
                for (int r = first; r < first + count; ++r)
                    a.push_back(get(r) & FLOWS);
            }
            return a;
        };

        // Where flows enter the program: the caller's bits for column p2, whichever cursor reads
        // it. A column past the list carries nothing.
        if (c == "VColumn") {
            put(op.p3, op.p2 >= 0 && op.p2 < int(m_columns.size()) ? m_columns[std::size_t(op.p2)] : 0);
        } else if (c == "Column") {
            // Reads back what MakeRecord stored, from a record register for a pseudo cursor and
            // from the gathered rows otherwise. With nothing stored yet the result is empty, and a
            // later pass fills it in.
            const auto ps = m_pseudo.find(op.p1);
            const std::vector<std::uint8_t> *row = nullptr;
            if (ps != m_pseudo.end()) {
                const auto it = m_records.find(ps->second);
                row = it == m_records.end() ? nullptr : &it->second;
            } else {
                const auto it = m_cursors.find(cursor(op.p1));
                row = it == m_cursors.end() ? nullptr : &it->second;
            }
            put(op.p3, row && op.p2 >= 0 && op.p2 < int(row->size()) ? (*row)[std::size_t(op.p2)] : 0);
        } else if (c == "Copy") {
            // p3 counts the extra registers, so 0 copies one. All are read before the first is
            // written, since the ranges may overlap.
            std::vector<std::uint8_t> v;
            for (int k = 0; k <= op.p3; ++k)
                v.push_back(get(op.p1 + k));
            for (int k = 0; k <= op.p3; ++k)
                put(op.p2 + k, v[std::size_t(k)]);
        } else if (c == "SCopy" || c == "IntCopy") {
            put(op.p2, get(op.p1));
        } else if (c == "Move") {
            // Here p3 is the exact count. Sources are emptied before the targets are written:
            // moving two registers from 3 to 4 leaves 3 empty and 4 and 5 filled, where the other
            // order would wipe 4.
            std::vector<std::uint8_t> v;
            for (int k = 0; k < op.p3; ++k)
                v.push_back(get(op.p1 + k));
            for (int k = 0; k < op.p3; ++k)
                put(op.p1 + k, 0);
            for (int k = 0; k < op.p3; ++k)
                put(op.p2 + k, v[std::size_t(k)]);
        } else if (c == "Null" || c == "BeginSubrtn") {
            // Clears p2 up to p3, or p2 alone when p3 is smaller.
            for (int r = op.p2; r <= std::max(op.p2, op.p3); ++r)
                put(r, 0);
        } else if (c == "SoftNull") {
            put(op.p1, 0);
        } else if (c == "Integer" || c == "Int64" || c == "Variable" || c == "Rowid" || c == "NewRowid" || c == "Sequence"
                   || c == "Count" || c == "Not" || c == "IsTrue") {
            // Values of their own carry no flow, yet put still marks the register as written,
            // which args relies on when it counts arguments.
            put(op.p2, 0);
        } else if (c == "Real") {
            const double d = std::strtod(op.p4.c_str(), nullptr);
            put(op.p2, (d >= 0x1p63 || d < -0x1p63) ? SQL_FLOW_BIG : 0);
        } else if (c == "String8" || c == "String") {
            m_texts[op.p2] = op.p4;
            put(op.p2, std::uint8_t(SQL_FLOW_TEXT | (text_past_int64(op.p4) ? SQL_FLOW_BIG : 0)));
        } else if (c == "Blob") {
            put(op.p2, SQL_FLOW_TEXT);
        } else if (c == "Or" || c == "And") {
            put(op.p3, 0);
        } else if (c == "Concat") {
            put(op.p3, std::uint8_t(SQL_FLOW_TEXT | ((get(op.p1) | get(op.p2)) & (SQL_FLOW_UNSIGNED | SQL_FLOW_BIG | SQL_FLOW_CLAMPED))));
        } else if (c == "Add" || c == "Subtract" || c == "Multiply" || c == "Divide") {
            put(op.p3, arith(get(op.p1) | get(op.p2)));
        } else if (c == "Remainder" || c == "BitAnd" || c == "BitOr" || c == "ShiftLeft" || c == "ShiftRight") {
            // SQLite works these out on integers, so a number past their range is clamped on the
            // way in.
            put(op.p3, to_integer(get(op.p1) | get(op.p2)));
        } else if (c == "BitNot") {
            put(op.p2, to_integer(get(op.p1)));
        } else if (c == "Cast") {
            // Cast works in place, with the target's affinity letter in p2: D is integer, A and B
            // are blob and text, and the rest are numeric.
            const std::uint8_t v = get(op.p1) & FLOWS;
            if (op.p2 == 'D')
                put(op.p1, to_integer(v));
            else if (op.p2 == 'A' || op.p2 == 'B')
                put(op.p1, std::uint8_t(v | SQL_FLOW_TEXT));
            else
                put(op.p1, arith(v));
        } else if (c == "Function" || c == "PureFunc") {
            // The first argument's register doubles as the key to a literal format; only printf
            // and format make use of it.
            int arity = -1;
            const std::string_view name = function_name(op.p4, &arity);
            const auto fmt = m_texts.find(op.p2);
            const std::vector<std::uint8_t> a = args(op.p2, arity);
            put(op.p3, std::uint8_t(function_flow(name, a, fmt == m_texts.end() ? nullptr : &fmt->second) | text_order(name, a, 2)));
        } else if (c == "AggStep" || c == "AggStep1" || c == "AggInverse") {
            int arity = -1;
            const std::string_view name = function_name(op.p4, &arity);
            const std::vector<std::uint8_t> a = args(op.p2, op.p5);
            // The accumulator p3 is read as well as written, so bits from earlier rows stay. No
            // format is passed, so function_flow assumes the wider case.
            put(op.p3, std::uint8_t(get(op.p3) | function_flow(name, a, nullptr) | text_order(name, a, 1)));
        } else if (c == "AggValue") {
            put(op.p3, get(op.p1));
        } else if (c == "MakeRecord") {
            // Added to rather than replaced, so one record register filled in several places holds
            // the union of them all.
            std::vector<std::uint8_t> &rec = m_records[op.p3];
            for (int k = 0; k < op.p2; ++k)
                widen(rec, std::size_t(k), with_affinity(get(op.p1 + k) & FLOWS, op.p4, std::size_t(k)));
        } else if (c == "Affinity") {
            for (int k = 0; k < op.p2; ++k)
                put(op.p1 + k, with_affinity(get(op.p1 + k), op.p4, std::size_t(k)));
        } else if (c == "Insert" || c == "IdxInsert" || c == "SorterInsert") {
            // Rows are not told apart: each column of a cursor holds the union over everything
            // inserted into it.
            const std::vector<std::uint8_t> rec = m_records[op.p2];
            std::vector<std::uint8_t> &rows = m_cursors[cursor(op.p1)];
            for (std::size_t k = 0; k < rec.size(); ++k)
                widen(rows, k, rec[k]);
        } else if (c == "SorterData" || c == "RowData") {
            // Completes a sorter's round trip: MakeRecord, SorterInsert, this, then Column through
            // the pseudo cursor on register p2.
            const std::vector<std::uint8_t> rows = m_cursors[cursor(op.p1)];
            std::vector<std::uint8_t> &rec = m_records[op.p2];
            for (std::size_t k = 0; k < rows.size(); ++k)
                widen(rec, k, rows[k]);
        } else if (c == "ResultRow") {
            // Several ResultRow instructions, as in the arms of a compound query, add to the same
            // columns.
            for (int k = 0; k < op.p2; ++k)
                widen(out.columns, std::size_t(k), get(op.p1 + k) & FLOWS);
        } else if (c == "Eq" || c == "Ne" || c == "Lt" || c == "Le" || c == "Gt" || c == "Ge") {
            // p1 and p3 are the compared registers and p2 the jump target. The flag is raised
            // once, so it asks for one further pass at most.
            if ((get(op.p1) | get(op.p3)) & SQL_FLOW_INEXACT && !out.compares_inexact) {
                out.compares_inexact = true;
                grew = true;
            }
        }
        return grew;
    }
};

} // namespace

namespace {

// Guards g_rename, which a test may set while another thread reads a query.
std::mutex g_rename_mutex;
std::pair<std::string, std::string> g_rename;

} // namespace

// An instruction added here has to be followed in step unless it moves no value into a register,
// and handled in successors if it can jump. Listing it alone makes run accept the program. The
// views point at literals, so they stay valid.
const std::vector<std::string_view> &sql_known_instructions()
{
    static const std::vector<std::string_view> known = {
        // Followed.
        "VColumn", "Column", "Copy", "SCopy", "IntCopy", "Move", "Null", "BeginSubrtn", "SoftNull", "Integer", "Int64",
        "Variable", "Rowid", "NewRowid", "Sequence", "Count", "Not", "IsTrue", "Or", "And", "Real", "String8", "String",
        "Blob", "Concat", "Add", "Subtract", "Multiply", "Divide", "Remainder", "BitAnd", "BitOr", "ShiftLeft",
        "ShiftRight", "BitNot", "Cast", "Function", "PureFunc", "AggStep", "AggStep1", "AggInverse", "AggValue",
        "MakeRecord", "Affinity", "Insert", "IdxInsert", "SorterInsert", "SorterData", "RowData", "ResultRow", "CollSeq",
        "OpenPseudo", "OpenDup", "SorterOpen",
        // Jumps and calls.
        "Init", "Goto", "Gosub", "Return", "InitCoroutine", "Yield", "EndCoroutine", "Halt", "HaltIfNull", "Jump", "If",
        "IfNot", "IsNull", "NotNull", "Eq", "Ne", "Lt", "Le", "Gt", "Ge", "ElseEq", "IfPos", "IfNotZero", "DecrJumpZero",
        "Once", "Rewind", "Last", "Next", "Prev", "SorterNext", "SorterSort", "Sort", "Found", "NotFound", "NoConflict",
        "NotExists", "IfNoHope", "SeekLT", "SeekLE", "SeekGE", "SeekGT", "SeekRowid", "IdxLT", "IdxLE", "IdxGT", "IdxGE",
        "VFilter", "VNext", "RowSetRead", "RowSetTest", "IfNullRow", "IfSmaller", "SequenceTest", "SorterCompare",
        "MustBeInt", "Filter", "SeekScan", "IfNotOpen", "Program", "FkIfZero", "IsType", "IfEmpty", "Compare",
        "Permutation",
        // In place (the register keeps what can reach it), integers of their own, cursors, checks.
        "AggFinal", "RealAffinity", "AddImm", "ZeroOrNull", "TypeCheck", "Offset", "OffsetLimit", "MemMax", "IdxRowid",
        "RowSetAdd", "FilterAdd", "ClrSubtype", "Param", "Transaction", "TableLock", "ReadCookie", "OpenRead",
        "ReopenIdx", "OpenAutoindex", "OpenEphemeral", "VOpen", "VBegin", "Close", "NullRow", "ColumnsUsed", "SeekHit",
        "SeekEnd", "DeferredSeek", "FinishSeek", "ResetSorter", "ResetCount", "Delete", "IdxDelete", "CursorHint",
        "CursorLock", "CursorUnlock", "ReleaseReg", "Noop", "Explain", "Abortable", "Trace", "Expire"};
    return known;
}

void sql_result_flow_rename_for_test(const std::string &from, const std::string &to)
{
    std::lock_guard<std::mutex> lock(g_rename_mutex);
    g_rename = {from, to};
}

// EXPLAIN compiles the query and lists its program without running it. column_flow is indexed by
// virtual table column.
SqlResultFlow sql_result_flow(sqlite3 *db, const QByteArray &sql, const std::vector<std::uint8_t> &column_flow)
{
    std::pair<std::string, std::string> rename;
    {
        // Copied under the lock and then released, so the lock is not held while SQLite compiles.
        std::lock_guard<std::mutex> lock(g_rename_mutex);
        rename = g_rename;
    }
    SqlResultFlow out;
    sqlite3_stmt *st = nullptr;
    const QByteArray explain = "EXPLAIN " + sql;
    if (sqlite3_prepare_v2(db, explain.constData(), int(explain.size()), &st, nullptr) != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return out;
    }
    std::vector<Op> ops;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Op op;
        // EXPLAIN's columns are the address, the opcode, p1 to p3, p4 and p5. SQLite's text
        // pointers last only until the next step, so the strings are copied.
        const auto *code = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        op.code = code ? code : "";
        if (!rename.first.empty() && op.code == rename.first)
            op.code = rename.second;
        op.p1 = sqlite3_column_int(st, 2);
        op.p2 = sqlite3_column_int(st, 3);
        op.p3 = sqlite3_column_int(st, 4);
        const auto *p4 = reinterpret_cast<const char *>(sqlite3_column_text(st, 5));
        op.p4 = p4 ? std::string(p4, std::size_t(sqlite3_column_bytes(st, 5))) : std::string();
        op.p5 = sqlite3_column_int(st, 6);
        const double real = op.code == "Real" ? std::strtod(op.p4.c_str(), nullptr) : 0;
        // Set for any such literal in the program, whether or not it reaches a result column.
        if (real >= 0x1p63 || real < -0x1p63
            || ((op.code == "String8" || op.code == "String") && text_past_int64(op.p4)))
            out.big_literal = true;
        ops.push_back(std::move(op));
    }
    sqlite3_finalize(st);
    if (ops.empty())
        return out;
    Flow flow(std::move(ops), column_flow);
    out.known = flow.run(out);
    // A failed run may leave some columns filled, so a fresh result is returned with only what
    // holds regardless: the instruction that stopped it and the literal flag.
    if (!out.known) {
        SqlResultFlow unknown;
        unknown.unknown_op = out.unknown_op;
        unknown.big_literal = out.big_literal;
        out = unknown;
    }
    return out;
}

} // namespace velmoracore
