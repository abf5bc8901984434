/*
 * Turns the text of an expression into a tree of nodes in two passes. The lexer first cuts the
 * whole text into tokens ending with an End token; a recursive descent parser then walks that
 * list, with one method for each level of precedence, and returns the root. Failures in either
 * pass are thrown as ExprError with a position in the text. Nesting depth and the number of
 * operators are both capped, and code that walks finished trees uses explicit work lists, because
 * operator chains can be far deeper than the nesting limit. The functions at the end collect
 * column names from a tree and write names and texts back in the escaped form that the lexer
 * reads.
 */
#include "core/data/expr/expr_parser.h"

#include <QSet>

#include <cmath>
#include <limits>

namespace velmoracore::expr {

namespace {

// Words such as "and", "not" or "True" have no kind of their own: they arrive as Ident and the
// parser decides by context, since the same word may also name a function.
enum class Tok {
    End,
    Number,
    Text,
    Ident,
    Column,
    LParen,
    RParen,
    LBracket,
    RBracket,
    Comma,
    Dot,
    Op,
};

// For a Number at most one of is_int and is_uint is set. With neither set, only the double is
// meaningful.
struct Token {
    Tok kind = Tok::End;
    int pos = 0; // 1-based
    QString text;
    Op op = Op::None;
    // Filled for integers too, but a double cannot hold every integer above 2^53, so the exact
    // value is in integer.
    double number = 0;
    bool is_int = false;
    bool is_uint = false;
    // When is_uint is set, these are the bits of the unsigned value, so 9223372036854775808 is
    // stored here as the smallest int64. Check the flag before reading the sign.
    std::int64_t integer = 0;
};

// Bounds the recursion and so the stack use. A pair of parentheses costs two levels, one in
// parse_or and one in parse_primary: 99 nested pairs around a number reach 200 and pass, while 100
// pairs fail.
constexpr int kMaxDepth = 200;
// Operator chains build left-deep trees; the evaluator walks them without recursion, so
// this bounds the work, not the stack.
constexpr int kMaxChain = 5000;

// Wording for error messages. Texts and columns are named by kind only, so a long content does not
// swell the message.
QString describe_token(const Token &t)
{
    switch (t.kind) {
    case Tok::End:
        return QStringLiteral("the end of the expression");
    case Tok::Number:
    case Tok::Ident:
        return QStringLiteral("'%1'").arg(t.text);
    case Tok::Text:
        return QStringLiteral("a text");
    case Tok::Column:
        return QStringLiteral("a column");
    default:
        return QStringLiteral("'%1'").arg(t.text);
    }
}

// Keeps a reference to the text, which must outlive the lexer. The index i_ counts UTF-16 units
// from 0, while reported positions start at 1, hence the "+ 1" wherever one is built.
class Lexer {
public:
    explicit Lexer(const QString &s) : s_(s) {}

    // Each branch either moves i_ forward or throws, which is what ends the loop. The End token is
    // appended even for an empty text, and the parser's peek() and take() depend on the list never
    // being empty.
    std::vector<Token> run()
    {
        std::vector<Token> out;
        for (;;) {
            skip_space();
            Token t;
            t.pos = i_ + 1;
            if (i_ >= s_.size()) {
                t.kind = Tok::End;
                out.push_back(t);
                return out;
            }
            const QChar c = s_.at(i_);
            // A dot starts a number only when a digit follows, so ".5" is a number while the dot
            // in "col[a].contains" goes on to lex_punct.
            if (c.isDigit() || (c == QLatin1Char('.') && i_ + 1 < s_.size() && s_.at(i_ + 1).isDigit())) {
                lex_number(t);
            } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
                lex_text(t);
            } else if (c.isLetter() || c == QLatin1Char('_')) {
                const int start = i_;
                while (i_ < s_.size() && (s_.at(i_).isLetterOrNumber() || s_.at(i_) == QLatin1Char('_')))
                    ++i_;
                t.text = s_.mid(start, i_ - start);
                int j = i_;
                // The bracket must follow at once and "col" must be in lower case. With a space,
                // "col [a]" yields a plain identifier, which leaf() refuses with a hint on how to
                // write a column.
                if (t.text == QLatin1String("col") && j < s_.size() && s_.at(j) == QLatin1Char('[')) {
                    i_ = j + 1;
                    lex_column(t);
                } else {
                    t.kind = Tok::Ident;
                }
            } else {
                lex_punct(t);
            }
            out.push_back(std::move(t));
        }
    }

private:
    void skip_space()
    {
        while (i_ < s_.size() && s_.at(i_).isSpace())
            ++i_;
    }

    void lex_number(Token &t)
    {
        const int start = i_;
        bool frac = false;
        while (i_ < s_.size() && s_.at(i_).isDigit())
            ++i_;
        // The dot is taken even when no digit follows. A method therefore cannot be called
        // straight on a number: in "5.contains" the dot joins the number and the letter after it
        // is refused below, whereas "(5).contains" parses.
        if (i_ < s_.size() && s_.at(i_) == QLatin1Char('.')) {
            frac = true;
            ++i_;
            while (i_ < s_.size() && s_.at(i_).isDigit())
                ++i_;
        }
        // The exponent is consumed only if a digit follows the "e" and its optional sign.
        // Otherwise i_ stays on the "e" and the check below reports "2e" as malformed. An exponent
        // also makes the number a decimal, so 1e3 is not an integer.
        if (i_ < s_.size() && (s_.at(i_) == QLatin1Char('e') || s_.at(i_) == QLatin1Char('E'))) {
            int j = i_ + 1;
            if (j < s_.size() && (s_.at(j) == QLatin1Char('+') || s_.at(j) == QLatin1Char('-')))
                ++j;
            if (j < s_.size() && s_.at(j).isDigit()) {
                frac = true;
                i_ = j;
                while (i_ < s_.size() && s_.at(i_).isDigit())
                    ++i_;
            }
        }
        // Stops "12ab" from splitting into a number and a name, and "1.2.3" into two numbers. The
        // message includes the first offending character, as in '12a'.
        if (i_ < s_.size() && (s_.at(i_).isLetter() || s_.at(i_) == QLatin1Char('_') || s_.at(i_) == QLatin1Char('.')))
            throw ExprError(QStringLiteral("Malformed number '%1' at position %2")
                                .arg(s_.mid(start, i_ - start + 1))
                                .arg(start + 1),
                            start + 1);
        t.kind = Tok::Number;
        t.text = s_.mid(start, i_ - start);
        bool ok = false;
        // Unicode digits other than 0-9 pass isDigit; the conversion refuses them.
        t.number = t.text.toDouble(&ok);
        if (!ok)
            throw ExprError(QStringLiteral("Malformed number '%1' at position %2").arg(t.text).arg(start + 1),
                            start + 1);
        // Signed is tried first, so is_uint means a value from 2^63 up to 2^64 - 1. From
        // 18446744073709551616 on both conversions fail, no flag is set and the value lives on as
        // a double only.
        if (!frac) {
            const qlonglong v = t.text.toLongLong(&ok);
            if (ok) {
                t.is_int = true;
                t.integer = v;
            } else if (const qulonglong u = t.text.toULongLong(&ok); ok) {
                t.is_uint = true;
                t.integer = std::int64_t(u);
            }
        }
    }

    void lex_text(Token &t)
    {
        const QChar quote = s_.at(i_);
        const int start = i_;
        ++i_;
        QString out;
        for (;;) {
            if (i_ >= s_.size())
                throw ExprError(QStringLiteral("Text started at position %1 is not closed with %2")
                                    .arg(start + 1)
                                    .arg(quote),
                                start + 1);
            const QChar c = s_.at(i_);
            if (c == QLatin1Char('\\')) {
                if (i_ + 1 >= s_.size())
                    throw ExprError(QStringLiteral("Text started at position %1 is not closed with %2")
                                        .arg(start + 1)
                                        .arg(quote),
                                    start + 1);
                const QChar n = s_.at(i_ + 1);
                if (n == QLatin1Char('n'))
                    out += QLatin1Char('\n');
                else if (n == QLatin1Char('t'))
                    out += QLatin1Char('\t');
                else if (n == QLatin1Char('r'))
                    out += QLatin1Char('\r');
                else
                    out += n;
                i_ += 2;
                continue;
            }
            if (c == quote) {
                ++i_;
                break;
            }
            out += c;
            ++i_;
        }
        t.kind = Tok::Text;
        t.text = out;
    }

    // Called with i_ just after "col[". The name runs to the first unescaped ']' with its spaces
    // kept, so col[a\]b] names the column a]b. A name ending in a backslash must double it, or the
    // backslash would escape the closing bracket.
    void lex_column(Token &t)
    {
        QString name;
        for (;;) {
            if (i_ >= s_.size())
                throw ExprError(QStringLiteral("Column name started at position %1 is not closed with ']'")
                                    .arg(t.pos),
                                t.pos);
            const QChar c = s_.at(i_);
            // Only "\]" and "\\" are escapes; any other backslash is part of the name, so
            // a name typed without escaping (col[C:\data]) still reads as written.
            if (c == QLatin1Char('\\') && i_ + 1 < s_.size()
                && (s_.at(i_ + 1) == QLatin1Char(']') || s_.at(i_ + 1) == QLatin1Char('\\'))) {
                name += s_.at(i_ + 1);
                i_ += 2;
                continue;
            }
            if (c == QLatin1Char(']')) {
                ++i_;
                break;
            }
            name += c;
            ++i_;
        }
        t.kind = Tok::Column;
        t.text = name;
        t.pos += 4; // the name's own position, after "col["
    }

    void lex_punct(Token &t)
    {
        const QChar c = s_.at(i_);
        // At the end of the text this is a null character, which matches none of the second
        // characters tested below.
        const QChar n = i_ + 1 < s_.size() ? s_.at(i_ + 1) : QChar();
        auto two = [&](Op op, const char *txt) {
            t.kind = Tok::Op;
            t.op = op;
            t.text = QLatin1String(txt);
            i_ += 2;
        };
        auto one = [&](Tok k, Op op = Op::None) {
            t.kind = k;
            t.op = op;
            t.text = QString(c);
            ++i_;
        };
        switch (c.unicode()) {
        case '(':
            return one(Tok::LParen);
        case ')':
            return one(Tok::RParen);
        case '[':
            return one(Tok::LBracket);
        case ']':
            return one(Tok::RBracket);
        case ',':
            return one(Tok::Comma);
        case '.':
            return one(Tok::Dot);
        case '+':
            return one(Tok::Op, Op::Add);
        case '-':
            return one(Tok::Op, Op::Sub);
        case '*':
            return one(Tok::Op, Op::Mul);
        case '/':
            return one(Tok::Op, Op::Div);
        case '%':
            return one(Tok::Op, Op::Mod);
        case '=':
            // A single '=' gets its own message, because writing it for a comparison is an easy
            // slip that the general "unexpected character" text would not explain.
            if (n == QLatin1Char('='))
                return two(Op::Eq, "==");
            throw ExprError(QStringLiteral("Use '==' to compare, at position %1").arg(i_ + 1), i_ + 1);
        case '!':
            if (n == QLatin1Char('='))
                return two(Op::Ne, "!=");
            break;
        case '<':
            if (n == QLatin1Char('='))
                return two(Op::Le, "<=");
            if (n == QLatin1Char('>'))
                return two(Op::Ne, "<>");
            return one(Tok::Op, Op::Lt);
        case '>':
            if (n == QLatin1Char('='))
                return two(Op::Ge, ">=");
            return one(Tok::Op, Op::Gt);
        default:
            break;
        }
        // The character whole: past U+FFFF it is two units.
        const bool pair = c.isHighSurrogate() && i_ + 1 < s_.size() && s_[i_ + 1].isLowSurrogate();
        throw ExprError(QStringLiteral("Unexpected character '%1' at position %2").arg(s_.mid(i_, pair ? 2 : 1)).arg(i_ + 1), i_ + 1);
    }

    const QString &s_;
    int i_ = 0;
};

// Ignores case, so "and", "And" and "AND" are all the same operator word.
bool is_word(const Token &t, const char *w)
{
    return t.kind == Tok::Ident && t.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
}

// Parse errors are built outside the recursive descent: the text and its temporaries then
// take no room in the frames of the nesting levels (task threads may have small stacks).
[[noreturn]] [[gnu::noinline]] void fail_at(const char *text, int pos)
{
    throw ExprError(QString::fromLatin1(text).arg(pos), pos);
}

[[noreturn]] [[gnu::noinline]] void fail_name(const char *text, const QString &name, int pos)
{
    throw ExprError(QString::fromLatin1(text).arg(name).arg(pos), pos);
}

// Names both ends of the problem: for "(1" it expects ')' at position 3 to close the '(' at
// position 1.
[[noreturn]] [[gnu::noinline]] void fail_close(const Token &found, int open_pos)
{
    throw ExprError(QStringLiteral("Expected ')' at position %1 to close '(' at position %2 but found %3")
                        .arg(found.pos)
                        .arg(open_pos)
                        .arg(describe_token(found)),
                    found.pos);
}

// Reports the token that was met instead, at that token's position.
[[noreturn]] [[gnu::noinline]] void fail_expected(const char *what, const Token &found)
{
    throw ExprError(QStringLiteral("Expected %1 at position %2 but found %3")
                        .arg(QLatin1String(what))
                        .arg(found.pos)
                        .arg(describe_token(found)),
                    found.pos);
}

// Each parse method consumes the tokens of its own construct and leaves the next one for its
// caller. From loosest to tightest the levels are or, and, not, comparisons, + and -, * / and %,
// signs, method calls. References returned by peek() and take() stay valid during the whole parse
// because the token list is not changed after construction.
class Parser {
public:
    explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

    NodePtr run()
    {
        // Also reached by a text of nothing but spaces. Position 0 stands for no place in the
        // text, since real positions start at 1.
        if (peek().kind == Tok::End)
            throw ExprError(QStringLiteral("The expression is empty"), 0);
        NodePtr n = parse_or();
        // parse_or stops at the first token it cannot use, so leftovers must be refused here: "1
        // 2" would otherwise parse as 1.
        if (peek().kind != Tok::End)
            throw ExprError(QStringLiteral("Unexpected %1 at position %2").arg(describe_token(peek())).arg(peek().pos),
                            peek().pos);
        return n;
    }

private:
    const Token &peek(int ahead = 0) const
    {
        // Reading past the end gives the End token again, so looking ahead needs no length check.
        const size_t k = std::min(p_ + size_t(ahead), t_.size() - 1);
        return t_[k];
    }
    // p_ may run past the list, but the index is clamped, so taking End repeatedly keeps returning
    // End.
    const Token &take() { return t_[std::min(p_++, t_.size() - 1)]; }

    // Put one in every method that can re-enter itself through nested input. If the constructor
    // throws, the destructor does not run and depth_ stays raised, which has no effect because the
    // error abandons the parser.
    struct DepthGuard {
        explicit DepthGuard(Parser &p) : p_(p)
        {
            if (++p_.depth_ > kMaxDepth)
                fail_at("The expression is nested too deeply at position %1", p_.peek().pos);
        }
        ~DepthGuard() { --p_.depth_; }
        Parser &p_;
    };

    // True when the word cannot be a function name because no "(" follows.
    bool is_logic_word(const char *w) const
    {
        return is_word(peek(), w) && peek(1).kind != Tok::LParen;
    }

    // All nodes with two operands are made here, so that operators_ counts them all. The count is
    // for the whole expression and never goes down. A chain such as 1 < col[a] <= 3 costs three:
    // two comparisons and the And that joins them.
    [[gnu::noinline]] NodePtr binary(Op op, int pos, NodePtr l, NodePtr r)
    {
        if (++operators_ > kMaxChain)
            throw ExprError(QStringLiteral("The expression is too long at position %1 (more than %2 operators)")
                                .arg(pos)
                                .arg(kMaxChain),
                            pos);
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::Binary;
        n->op = op;
        n->pos = pos;
        n->args.push_back(std::move(l));
        n->args.push_back(std::move(r));
        return n;
    }

    // The entry for any full expression: the root, the inside of parentheses, and each argument or
    // list item. The loop builds to the left, so a or b or c becomes (a or b) or c, and a long
    // chain uses no extra nesting levels.
    NodePtr parse_or()
    {
        DepthGuard g(*this);
        NodePtr l = parse_and();
        // After an operand, "or" / "and" are always the operators, also before "(";
        // only at the start of an operand may they name the OR() / AND() functions.
        while (is_word(peek(), "or")) {
            const int pos = take().pos;
            l = binary(Op::Or, pos, std::move(l), parse_and());
        }
        return l;
    }

    // Sits below parse_or and so binds tighter: a or b and c is a or (b and c).
    NodePtr parse_and()
    {
        NodePtr l = parse_not();
        while (is_word(peek(), "and")) {
            const int pos = take().pos;
            l = binary(Op::And, pos, std::move(l), parse_not());
        }
        return l;
    }

    NodePtr parse_not()
    {
        // Lower-case "not" is always the operator, as in Python ("not (x) == 1" negates the
        // comparison); "NOT(" in capitals is the catalogue function.
        if (is_logic_word("not") || (peek().kind == Tok::Ident && peek().text == QLatin1String("not"))) {
            // "not not not x" recurses in this method without passing through parse_or or
            // parse_primary, so it needs a guard of its own.
            DepthGuard g(*this);
            const int pos = take().pos;
            auto n = std::make_unique<Node>();
            n->kind = NodeKind::Unary;
            n->op = Op::Not;
            n->pos = pos;
            // The operand is another "not" or a whole comparison and ends before "and": not col[a]
            // == 1 and col[b] becomes (not (col[a] == 1)) and col[b].
            n->args.push_back(parse_not());
            return n;
        }
        return parse_cmp();
    }

    static bool is_cmp(Op op)
    {
        return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge;
    }

    // Copies everything except the children, which clone() attaches. A field added to Node has to
    // be copied here too, or repeated operands in chained comparisons would lose it.
    [[gnu::noinline]] static NodePtr copy_fields(const Node &n)
    {
        auto c = std::make_unique<Node>();
        c->kind = n.kind;
        c->pos = n.pos;
        c->op = n.op;
        c->number = n.number;
        c->is_int = n.is_int;
        c->is_uint = n.is_uint;
        c->integer = n.integer;
        c->text = n.text;
        c->flag = n.flag;
        return c;
    }

    // Without recursion: the operand may be a long operator chain.
    [[gnu::noinline]] static NodePtr clone(const Node &root)
    {
        NodePtr out = copy_fields(root);
        std::vector<std::pair<const Node *, Node *>> work{{&root, out.get()}};
        while (!work.empty()) {
            const auto [src, dst] = work.back();
            work.pop_back();
            // Children are appended in source order, so operands keep their sides. The raw
            // pointers in the work list survive growth of the vectors, because each node lives in
            // its own heap block and only the owning pointers move.
            for (const auto &a : src->args) {
                dst->args.push_back(copy_fields(*a));
                work.emplace_back(a.get(), dst->args.back().get());
            }
        }
        return out;
    }

    // Chained comparisons read as in Python: 1 < col[a] <= 3 is 1 < col[a] and col[a] <= 3.
    NodePtr parse_cmp()
    {
        NodePtr first = parse_add();
        NodePtr chain;
        const Node *middle = first.get();
        while (peek().kind == Tok::Op && is_cmp(peek().op)) {
            const Token &op = take();
            NodePtr r = parse_add();
            if (r->kind == NodeKind::List && op.op != Op::Eq && op.op != Op::Ne)
                fail_at("A list can only be compared with == or != (at position %1)", op.pos);
            // Taken before r is moved into the comparison. The node itself stays where it is, so
            // the pointer remains good for the next round.
            const Node *next = r.get();
            // A node has one owner, so the operand shared by two comparisons must exist twice. For
            // 1 < col[a] <= 3 the first round builds 1 < col[a] and remembers col[a]; the second
            // compares a copy of it with 3 and joins both with And. In the first round nothing is
            // shared yet, so the operand is moved.
            NodePtr cmp = binary(op.op, op.pos, chain ? clone(*middle) : std::move(first), std::move(r));
            middle = next;
            chain = chain ? binary(Op::And, op.pos, std::move(chain), std::move(cmp)) : std::move(cmp);
        }
        return chain ? std::move(chain) : std::move(first);
    }

    // Groups to the left, which matters for subtraction: 10 - 3 - 2 is (10 - 3) - 2, giving 5 and
    // not 9.
    NodePtr parse_add()
    {
        NodePtr l = parse_mul();
        while (peek().kind == Tok::Op && (peek().op == Op::Add || peek().op == Op::Sub)) {
            const Token &op = take();
            l = binary(op.op, op.pos, std::move(l), parse_mul());
        }
        return l;
    }

    // Operands come from parse_unary, so a sign belongs to its nearest operand: -col[a] * 2 is
    // (-col[a]) * 2.
    NodePtr parse_mul()
    {
        NodePtr l = parse_unary();
        while (peek().kind == Tok::Op && (peek().op == Op::Mul || peek().op == Op::Div || peek().op == Op::Mod)) {
            const Token &op = take();
            l = binary(op.op, op.pos, std::move(l), parse_unary());
        }
        return l;
    }

    NodePtr parse_unary()
    {
        if (peek().kind == Tok::Op && (peek().op == Op::Sub || peek().op == Op::Add)) {
            DepthGuard g(*this);
            const Token &op = take();
            NodePtr child = parse_unary();
            // A plus sign leaves no trace in the tree, whatever its operand is.
            if (op.op == Op::Add)
                return child;
            // Fold the sign into a number so that -9223372036854775808 and -1.5 stay literals.
            if (child->kind == NodeKind::Number) {
                // Negated for integers as well, to keep the double in step with the integer field.
                child->number = -child->number;
                if (child->is_int) {
                    // 2^63 (the same bits as -2^63) is unsigned
                    if (child->integer == std::numeric_limits<std::int64_t>::min()) {
                        // Negating the smallest int64 would overflow, so only the flags change.
                        // This is met with a doubled sign: in --9223372036854775808 the inner
                        // minus gives -2^63 and the outer one turns it back into unsigned 2^63.
                        child->is_int = false;
                        child->is_uint = true;
                    } else {
                        child->integer = -child->integer;
                    }
                } else if (child->is_uint) {
                    // -2^63 is the smallest int64; below it only a decimal remains
                    child->is_uint = false;
                    // The lexer reads 9223372036854775808 as unsigned, with exactly these bits, so
                    // setting is_int is enough to make the literal -9223372036854775808 exact.
                    if (child->integer == std::numeric_limits<std::int64_t>::min())
                        child->is_int = true;
                }
                // The folded number now starts at its sign, and errors about it should point
                // there.
                child->pos = op.pos;
                return child;
            }
            auto n = std::make_unique<Node>();
            n->kind = NodeKind::Unary;
            n->op = Op::Neg;
            n->pos = op.pos;
            n->args.push_back(std::move(child));
            return n;
        }
        return parse_postfix();
    }

    // Methods bind tighter than a sign, and each one takes the result so far as its target. The
    // calls are read in a loop, so depth_ alone would not notice a long chain; the local counter
    // adds it.
    NodePtr parse_postfix()
    {
        NodePtr n = parse_primary();
        int chained = 0;
        while (peek().kind == Tok::Dot) {
            // each method nests its target one level deeper
            if (depth_ + ++chained > kMaxDepth)
                fail_at("The expression is nested too deeply at position %1", peek().pos);
            n = parse_method(std::move(n));
        }
        return n;
    }

    // Builds a node whose first argument is the target and whose second is the value looked for.
    // Method names are accepted in any case and stored in lower case.
    [[gnu::noinline]] NodePtr parse_method(NodePtr target)
    {
        const Token &dot = take();
        if (peek().kind != Tok::Ident)
            fail_at("Expected a method name after '.' at position %1", dot.pos + 1);
        const Token &name = take();
        const QString lname = name.text.toLower();
        if (lname != QLatin1String("startswith") && lname != QLatin1String("endswith")
            && lname != QLatin1String("contains"))
            fail_name("Unknown method '%1' at position %2 (use startswith, endswith or contains)", name.text, name.pos);
        auto m = std::make_unique<Node>();
        m->kind = NodeKind::Method;
        m->pos = name.pos;
        m->text = lname;
        m->args.push_back(std::move(target));
        expect(Tok::LParen, "'('");
        parse_args(*m, Tok::RParen, "')'");
        // The target is already in args, so two entries mean exactly one value between the
        // parentheses.
        if (m->args.size() != 2)
            fail_name("%1 takes one value at position %2", lname, name.pos);
        return m;
    }

    void expect(Tok k, const char *what)
    {
        if (peek().kind != k)
            fail_expected(what, peek());
        take();
    }

    // Call it after the opening bracket is taken; it consumes the closing one. Arguments are
    // appended, which parse_method relies on to keep its target first. An empty pair adds nothing.
    // A trailing comma is an error: in f(1,) the parser wants a value at position 5 and finds ')'.
    void parse_args(Node &into, Tok close, const char *close_text)
    {
        if (peek().kind == close) {
            take();
            return;
        }
        for (;;) {
            into.args.push_back(parse_or());
            if (peek().kind == Tok::Comma) {
                take();
                continue;
            }
            expect(close, close_text);
            return;
        }
    }

    // The token is taken before its kind is checked, so a token that cannot start a value is
    // refused in leaf(), with its own position.
    NodePtr parse_primary()
    {
        DepthGuard g(*this);
        const Token &t = take();
        switch (t.kind) {
        case Tok::LParen: {
            // Parentheses make no node, but they do break a comparison chain: (1 < 2) < 3 compares
            // the result of the first comparison with 3, while 1 < 2 < 3 is two comparisons joined
            // by And.
            NodePtr inner = parse_or();
            if (peek().kind != Tok::RParen)
                fail_close(peek(), t.pos);
            take();
            return inner;
        }
        case Tok::LBracket: {
            auto n = std::make_unique<Node>();
            n->pos = t.pos;
            n->kind = NodeKind::List;
            parse_args(*n, Tok::RBracket, "']'");
            // Only direct items are checked. A list passed to a function inside a list is allowed,
            // because the item is then the call.
            for (const auto &item : n->args)
                if (item->kind == NodeKind::List)
                    fail_at("A list cannot hold a list (at position %1)", item->pos);
            return n;
        }
        case Tok::Ident:
            // Any name followed by "(" is a call, decided before leaf() gives words such as BLANK
            // or True their meaning. The name is stored in upper case, so sum( and SUM( are the
            // same, and whether such a function exists is not checked here.
            if (peek().kind == Tok::LParen) {
                take();
                auto n = std::make_unique<Node>();
                n->pos = t.pos;
                n->kind = NodeKind::Call;
                n->text = t.text.toUpper();
                parse_args(*n, Tok::RParen, "')'");
                return n;
            }
            return leaf(t);
        default:
            return leaf(t);
        }
    }

    // A value that holds no other: number, text, column, True/False, BLANK.
    [[gnu::noinline]] static NodePtr leaf(const Token &t)
    {
        auto n = std::make_unique<Node>();
        n->pos = t.pos;
        switch (t.kind) {
        case Tok::Number:
            n->kind = NodeKind::Number;
            n->number = t.number;
            n->is_int = t.is_int;
            n->is_uint = t.is_uint;
            n->integer = t.integer;
            return n;
        case Tok::Text:
            n->kind = NodeKind::Text;
            n->text = t.text;
            return n;
        case Tok::Column:
            n->kind = NodeKind::Column;
            n->text = t.text;
            return n;
        case Tok::Ident:
            // Only these three spellings count, so "tRUE" is an unknown name, while BLANK below is
            // accepted in any case.
            if (t.text == QLatin1String("True") || t.text == QLatin1String("TRUE") || t.text == QLatin1String("true")) {
                n->kind = NodeKind::Bool;
                n->flag = true;
                return n;
            }
            if (t.text == QLatin1String("False") || t.text == QLatin1String("FALSE") || t.text == QLatin1String("false")) {
                n->kind = NodeKind::Bool;
                n->flag = false;
                return n;
            }
            if (t.text.compare(QLatin1String("BLANK"), Qt::CaseInsensitive) == 0) {
                n->kind = NodeKind::Blank;
                return n;
            }
            if (t.text == QLatin1String("col"))
                fail_at("Write a column as col[name], at position %1", t.pos);
            fail_name("Unknown name '%1' at position %2 (write columns as col[name] and texts in quotes)", t.text, t.pos);
        case Tok::End:
            fail_at("The expression ends too early at position %1: a value is missing", t.pos);
        default:
            throw ExprError(QStringLiteral("Expected a value at position %1 but found %2").arg(t.pos).arg(describe_token(t)),
                            t.pos);
        }
    }

    // Its last element is the End token, which peek() and take() fall back on.
    std::vector<Token> t_;
    size_t p_ = 0;
    int depth_ = 0;
    int operators_ = 0;
};

} // namespace

// Takes the tree apart with a list instead of letting each child destroy its own children, which
// would recurse once per level and could exhaust the stack on a chain of thousands of operators.
// Each node taken from the list has its children moved out first, so its own destructor finds
// nothing left to do.
Node::~Node()
{
    std::vector<NodePtr> pending;
    for (auto &a : args)
        pending.push_back(std::move(a));
    while (!pending.empty()) {
        NodePtr n = std::move(pending.back());
        pending.pop_back();
        for (auto &a : n->args)
            pending.push_back(std::move(a));
        n->args.clear();
    }
}

// Negation and subtraction share the same sign, so the text alone does not identify the operator.
// The switch has no default, which lets a compiler warn when a new operator is not handled.
QString op_text(Op op)
{
    switch (op) {
    case Op::None: return QString();
    case Op::Neg: return QStringLiteral("-");
    case Op::Not: return QStringLiteral("not");
    case Op::Add: return QStringLiteral("+");
    case Op::Sub: return QStringLiteral("-");
    case Op::Mul: return QStringLiteral("*");
    case Op::Div: return QStringLiteral("/");
    case Op::Mod: return QStringLiteral("%");
    case Op::Eq: return QStringLiteral("==");
    case Op::Ne: return QStringLiteral("!=");
    case Op::Lt: return QStringLiteral("<");
    case Op::Le: return QStringLiteral("<=");
    case Op::Gt: return QStringLiteral(">");
    case Op::Ge: return QStringLiteral(">=");
    case Op::And: return QStringLiteral("and");
    case Op::Or: return QStringLiteral("or");
    }
    return QString();
}

ExprError::ExprError(const QString &message, int position) : ValueError(message), m_position(position)
{
}

// The whole text is cut into tokens before any parsing, so a bad character is reported ahead of an
// earlier syntax error: "1 2 $" complains about the '$' at position 5, not the '2' at position 3.
NodePtr parse(const QString &text)
{
    Lexer lx(text);
    Parser p(lx.run());
    return p.run();
}

// Lists each column once, in the order of first appearance, so col[b] + col[a] * col[b] gives b,
// a. Names are compared exactly, including case. Operands copied for chained comparisons add no
// duplicates.
QStringList referenced_columns(const Node &root)
{
    QStringList out;
    QSet<QString> seen;
    std::vector<const Node *> todo{&root}; // depth first, left to right, without recursion
    while (!todo.empty()) {
        const Node *n = todo.back();
        todo.pop_back();
        if (n->kind == NodeKind::Column && !seen.contains(n->text)) {
            seen.insert(n->text);
            out << n->text;
        }
        // Pushed from last to first because the list is read from its end, which makes the
        // leftmost child come out next.
        for (auto it = n->args.rbegin(); it != n->args.rend(); ++it)
            todo.push_back(it->get());
    }
    return out;
}

// The reverse of what lex_column does: a]b becomes a\]b and C:\data becomes C:\\data. An opening
// bracket needs no escape, as the lexer gives it no meaning inside a name.
QString escape_column_name(const QString &name)
{
    QString out;
    out.reserve(name.size() + 2);
    for (QChar c : name) {
        if (c == QLatin1Char(']') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// Use this to put a column name into an expression; lexing the result gives one column token with
// the same name.
QString col_ref(const QString &name)
{
    return QStringLiteral("col[") + escape_column_name(name) + QLatin1Char(']');
}

// Writes a literal that lex_text reads back to the same value: it's becomes 'it\'s'. Backslashes
// must be doubled, or a value holding a backslash and an n would come back as a line break. Real
// line breaks are written as they are, which the lexer accepts inside quotes.
QString quote_text_literal(const QString &value)
{
    QString out = QStringLiteral("'");
    for (QChar c : value) {
        if (c == QLatin1Char('\'') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('\'');
    return out;
}

} // namespace velmoracore::expr
