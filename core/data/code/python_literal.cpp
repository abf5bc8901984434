/*
 * Turns Python source text into values without running it, and writes such values back as Python
 * text or as Qt variants. Text first goes through Lexer, which yields a token list that ends in an
 * End token, with Indent and Dedent marking blocks. LiteralReader then walks a half-open range of
 * that list by recursive descent and builds a PyValue. One entry point reads a single literal from
 * the whole text, the other splits top-level code into simple statements and tries the right-hand
 * side of each plain assignment. Broken syntax raises PythonSyntaxError with a position, while an
 * expression that is no literal raises ValueError. The assignment reader catches most of these so
 * that one computed value does not stop the rest.
 */
#include "core/data/code/python_literal.h"

#include <QHash>
#include <QLocale>
#include <QStringList>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <cstdlib>

namespace velmoracore {

// The base message carries the position as text, while what_text, line and column keep the same
// parts separately, so a caller can place the error without parsing the message.
PythonSyntaxError::PythonSyntaxError(const QString &what, int line_, int column_)
    : VMRError(QStringLiteral("%1 (line %2, column %3)").arg(what).arg(line_).arg(column_), QStringLiteral("SyntaxError")),
      what_text(what), line(line_), column(column_)
{
}

namespace {

// One lexical unit with the place where it begins. A default-built token is an End token. Only the
// fields that belong to its kind are filled: number and too_large for numbers, the is_ flags,
// undecodable and bytes for strings.
struct Tok {
    enum T { Name, Number, String, Op, Newline, Indent, Dedent, End };
    T t = End;
    QString text;   // the token as written (a string's decoded text for String)
    int line = 0;
    int col = 0;
    // strings
    bool is_bytes = false;
    // A formatted string is never decoded, so its text stays empty; LiteralReader refuses it as a
    // value.
    bool is_f = false;
    // Kept on the token instead of thrown, so that text holding such a string can still be split
    // into statements. LiteralReader raises the error only if this value is asked for.
    QString undecodable;   // why the value cannot be read (an escape this reader does not resolve)
    QByteArray bytes;
    // numbers
    PyValue number;
    // Set when the integer exceeds the qint64 maximum; number.i is then meaningless and must not
    // be read. LiteralReader::number() checks this flag first.
    bool too_large = false;
};

bool is_id_start(QChar c) { return c == u'_' || c.isLetter(); }
bool is_id_char(QChar c) { return c == u'_' || c.isLetterOrNumber() || c.isMark(); }

// Words that cannot be assigned to, used to reject a target such as True. The words match and case
// are absent because Python lets them name variables.
const QSet<QString> &keywords()
{
    static const QSet<QString> k{"False", "None", "True", "and", "as", "assert", "async", "await", "break",
                                 "class", "continue", "def", "del", "elif", "else", "except", "finally", "for",
                                 "from", "global", "if", "import", "in", "is", "lambda", "nonlocal", "not",
                                 "or", "pass", "raise", "return", "try", "while", "with", "yield"};
    return k;
}

// Single-pass scanner over one text, with p as the only read position. It keeps a reference to the
// text, so the string must outlive the object; both callers here finish run() within the same
// expression that creates it.
class Lexer {
public:
    explicit Lexer(const QString &text) : s(text) {}

    // Scans from the start to the end of the text and hands back the tokens. The last one is an
    // End token, and the loops in the parse functions rely on it to stop without a bounds check.
    QList<Tok> run()
    {
        const int n = s.size();
        bool line_start = true;
        while (p < n) {
            if (line_start && brackets.isEmpty()) {
                line_start = false;
                int width = 0;
                while (p < n && (s[p] == u' ' || s[p] == u'\t' || s[p] == u'\f')) {
                    // A tab moves to the next multiple of 8, and a form feed starts the count
                    // again. One space followed by a tab gives width 1, then (1 / 8 + 1) * 8 = 8.
                    width = s[p] == u'\t' ? (width / 8 + 1) * 8 : s[p] == u'\f' ? 0 : width + 1;
                    ++p;
                }
                if (p >= n)
                    break;
                if (s[p] == u'#' || s[p] == u'\n' || s[p] == u'\r') {
                    while (p < n && s[p] != u'\n' && s[p] != u'\r')
                        ++p;
                    new_line();
                    line_start = true;
                    continue;
                }
                indent_to(width);
            }
            const QChar c = s[p];
            if (c == u' ' || c == u'\t' || c == u'\f') {
                ++p;
            } else if (c == u'#') {
                while (p < n && s[p] != u'\n' && s[p] != u'\r')
                    ++p;
            } else if (c == u'\n' || c == u'\r') {
                if (brackets.isEmpty())
                    emit_newline();
                new_line();
                line_start = true;
            } else if (c == u'\\') {
                // A backslash joins two physical lines. Since line_start is not set here, blanks
                // at the start of the next line count as ordinary spacing and not as indentation.
                // Anything but a line end after the backslash is an error reported at the
                // backslash itself.
                ++p;
                if (p >= n)
                    fail(QStringLiteral("unexpected EOF while parsing"), p);
                if (s[p] != u'\n' && s[p] != u'\r')
                    fail(QStringLiteral("unexpected character after line continuation character"), p - 1);
                new_line();
            } else if (c == u'"' || c == u'\'') {
                string_token(QString(), p);
            } else if (is_id_start(c)) {
                const int start = p;
                while (p < n && is_id_char(s[p]))
                    ++p;
                const QString word = s.mid(start, p - start);
                // A word is a string prefix only if a quote follows it at once. It is compared in
                // lower case, so Rb works like rb, and the token starts at the prefix rather than
                // at the quote.
                static const QSet<QString> prefixes{"r", "u", "b", "br", "rb", "f", "fr", "rf"};
                if (p < n && (s[p] == u'"' || s[p] == u'\'') && prefixes.contains(word.toLower()))
                    string_token(word.toLower(), start);
                else
                    push(Tok::Name, word, start);
            } else if (c.isDigit() || (c == u'.' && p + 1 < n && s[p + 1].isDigit())) {
                number_token();
            } else {
                op_token();
            }
        }
        // Reported at the innermost bracket still open, which tells the user more than the end of
        // the text would.
        if (!brackets.isEmpty())
            throw PythonSyntaxError(QStringLiteral("'%1' was never closed").arg(brackets.last().c), brackets.last().line,
                                    brackets.last().col);
        emit_newline();
        if (block_expected)
            fail(QStringLiteral("expected an indented block"), p);
        // Closes the blocks still open at the end of the text, so that each Indent has its
        // matching Dedent.
        while (indents.size() > 1) {
            indents.removeLast();
            push(Tok::Dedent, QString(), p);
        }
        push(Tok::End, QString(), p);
        return out;
    }

private:
    const QString &s;
    int p = 0;
    int line = 1;
    // Index in the text of the first character of the current line; new_line() updates it together
    // with line, and col_of() needs both to agree.
    int line_begin = 0;
    // Widths of the open blocks, strictly rising from the bottom entry 0. That entry is never
    // removed, so last() is valid and the unwinding in indent_to() stops there at the latest.
    QList<int> indents{0};
    struct Open {
        QChar c;
        int line;
        int col;
    };
    // Opening brackets not yet closed, innermost last, each with its position for the error
    // messages.
    QList<Open> brackets;
    QList<Tok> out;
    // True from the end of a line whose last token is a colon until indent_to() sees the next line
    // of code.
    bool block_expected = false;

    // Columns count from 1 in UTF-16 units. It holds only for positions on the current line, so a
    // token that spans lines must take its column before new_line() runs.
    int col_of(int pos) const { return pos - line_begin + 1; }
    [[noreturn]] void fail(const QString &what, int pos) const { throw PythonSyntaxError(what, line, col_of(pos)); }

    // Steps over one line end, taking CR LF as a single one, and counts the line. At the end of
    // the text p stays put but the line is still counted.
    void new_line()
    {
        if (p < s.size() && s[p] == u'\r') {
            ++p;
            if (p < s.size() && s[p] == u'\n')
                ++p;
        } else if (p < s.size() && s[p] == u'\n') {
            ++p;
        }
        ++line;
        line_begin = p;
    }

    // Stamps the token with the current line and the column of pos. The returned reference points
    // into the list, so it holds only until the next token is added.
    Tok &push(Tok::T t, const QString &text, int pos)
    {
        Tok tok;
        tok.t = t;
        tok.text = text;
        tok.line = line;
        tok.col = col_of(pos);
        out.append(tok);
        return out.last();
    }

    // Ends a logical line. It does nothing when there is no token yet or the last one is already a
    // Newline, Indent or Dedent, so no empty statement ever shows up in the list.
    void emit_newline()
    {
        if (out.isEmpty() || out.last().t == Tok::Newline || out.last().t == Tok::Indent || out.last().t == Tok::Dedent)
            return;
        block_expected = out.last().t == Tok::Op && out.last().text == u':';
        push(Tok::Newline, QString(), p);
    }

    // Compares the width of a new line of code with the open blocks. Deeper opens exactly one
    // block, and only after a colon; shallower closes blocks until the widths meet. With blocks at
    // 0, 4 and 8, width 4 gives one Dedent, while width 6 also removes 8 but then meets 4 and
    // fails.
    void indent_to(int width)
    {
        if (width > indents.last()) {
            if (!block_expected)
                fail(QStringLiteral("unexpected indent"), p);
            indents.append(width);
            push(Tok::Indent, QString(), p);
        } else {
            if (block_expected)
                fail(QStringLiteral("expected an indented block"), p);
            while (width < indents.last()) {
                indents.removeLast();
                push(Tok::Dedent, QString(), p);
            }
            if (width != indents.last())
                fail(QStringLiteral("unindent does not match any outer indentation level"), p);
        }
        block_expected = false;
    }

    // Takes the longest operator at p and keeps the bracket stack in step with it. Every bracket
    // passes through here as a single character, since none of the longer operators contains one.
    void op_token()
    {
        // The first match wins, so an operator must stand before any shorter one it starts with:
        // "**=" before "**". Single characters are tried only after the whole list.
        static const QStringList ops{"**=", "//=", ">>=", "<<=", "...", "->", ":=", "==", "!=", "<=", ">=", "+=",
                                     "-=", "*=", "/=", "%=", "&=", "|=", "^=", "@=", "**", "//", "<<", ">>"};
        static const QString singles = QStringLiteral("+-*/%&|^~<>()[]{},:;.=@");
        for (const QString &op : ops) {
            if (QStringView(s).mid(p).startsWith(op)) {
                push(Tok::Op, op, p);
                p += op.size();
                return;
            }
        }
        const QChar c = s[p];
        if (!singles.contains(c)) {
            if (c.unicode() < 128)
                fail(QStringLiteral("invalid syntax"), p);
            // Named whole, as Python names it: a character past U+FFFF is two units here.
            const char32_t code = c.isHighSurrogate() && p + 1 < s.size() && s[p + 1].isLowSurrogate()
                                      ? QChar::surrogateToUcs4(c, s[p + 1])
                                      : char32_t(c.unicode());
            fail(QStringLiteral("invalid character '%1' (U+%2)")
                     .arg(QString::fromUcs4(&code, 1), QString::number(uint(code), 16).toUpper().rightJustified(4, u'0')),
                 p);
        }
        if (c == u'(' || c == u'[' || c == u'{') {
            brackets.append({c, line, col_of(p)});
        } else if (c == u')' || c == u']' || c == u'}') {
            if (brackets.isEmpty())
                fail(QStringLiteral("unmatched '%1'").arg(c), p);
            // The closing bracket must pair with the innermost open one, so "([)]" fails at the
            // ")" because "[" is still open.
            const QChar open = brackets.last().c;
            const QChar want = open == u'(' ? u')' : open == u'[' ? u']' : u'}';
            if (c != want)
                fail(QStringLiteral("closing parenthesis '%1' does not match opening parenthesis '%2'").arg(c).arg(open), p);
            brackets.removeLast();
        }
        push(Tok::Op, QString(c), p);
        ++p;
    }

    // Reads a numeric literal without sign; signs are separate operators that LiteralReader joins
    // later. Integers with a 0x, 0o or 0b prefix are tried first, because the decimal pattern
    // would accept their leading zero alone.
    void number_token()
    {
        // Allows one underscore between digits but none at either end and no two in a row. For
        // "1__0" only "1" matches, and the check on the following characters then rejects the
        // rest.
        static const QString dp = QStringLiteral("[0-9](?:_?[0-9])*");
        static const QString pf = QStringLiteral("(?:(?:%1)?\\.%1|%1\\.)").arg(dp);
        static const QRegularExpression radix(QStringLiteral("0(?:[xX](?:_?[0-9a-fA-F])+|[oO](?:_?[0-7])+|[bB](?:_?[01])+)"));
        // The order of the alternatives matters, as the first that fits is taken: were plain
        // digits tried first, "1e5" would end after the "1".
        static const QRegularExpression dec(QStringLiteral("(?:(?:%1|%2)[eE][+-]?%2|%1|%2)([jJ])?").arg(pf, dp));
        const int start = p;
        Tok tok;
        QRegularExpressionMatch m = radix.match(s, p, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        QString digits;
        if (m.hasMatch()) {
            p += m.capturedLength();
            digits = m.captured().mid(2).remove(u'_');
            const QChar base = m.captured().at(1).toLower();
            bool ok = false;
            const qulonglong v = digits.toULongLong(&ok, base == u'x' ? 16 : base == u'o' ? 8 : 2);
            tok.number.kind = PyValue::Kind::Int;
            // A value can fit 64 unsigned bits and still be too large here. 0xFFFFFFFFFFFFFFFF
            // converts without error but exceeds the qint64 maximum, so it is flagged as well.
            tok.too_large = !ok || v > qulonglong(std::numeric_limits<qint64>::max());
            tok.number.i = qint64(v);
        } else {
            m = dec.match(s, p, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            if (!m.hasMatch())
                fail(QStringLiteral("invalid decimal literal"), p);
            p += m.capturedLength();
            QString body = m.captured();
            const bool imag = !m.captured(1).isEmpty();
            if (imag)
                body.chop(1);
            // The conversions below do not know underscores: strtod would stop at the first one.
            body.remove(u'_');
            // An imaginary literal counts as floating point even without a point or exponent, so
            // "2j" becomes a complex number with imag 2.0.
            const bool is_float = imag || body.contains(u'.') || body.contains(u'e') || body.contains(u'E');
            if (is_float) {
                const double v = std::strtod(body.toLatin1().constData(), nullptr);
                tok.number.kind = imag ? PyValue::Kind::Complex : PyValue::Kind::Float;
                (imag ? tok.number.imag : tok.number.real) = v;
            } else {
                // Zeros alone are accepted, such as "00"; a leading zero with any digit from 1 to
                // 9 after it is refused, such as "007".
                if (body.size() > 1 && body.startsWith(u'0') && body.contains(QRegularExpression(QStringLiteral("[1-9]"))))
                    fail(QStringLiteral("leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers"), start);
                bool ok = false;
                const qulonglong v = body.toULongLong(&ok, 10);
                tok.number.kind = PyValue::Kind::Int;
                tok.too_large = !ok || v > qulonglong(std::numeric_limits<qint64>::max());
                tok.number.i = qint64(v);
            }
        }
        if (p < s.size() && (is_id_char(s[p]))) {
            // "1if x else y" is Python: a keyword may follow a number directly.
            int e = p;
            // Takes the whole run of identifier characters after the number and accepts it only if
            // it is one of these keywords. "0xfor" is therefore the number 0xf followed by "or",
            // while "12ab" is an error at the start of the number.
            while (e < s.size() && is_id_char(s[e]))
                ++e;
            static const QSet<QString> after{"and", "else", "for", "if", "in", "is", "not", "or"};
            if (!after.contains(s.mid(p, e - p)))
                fail(m.captured().startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? QStringLiteral("invalid hexadecimal literal")
                                                                                         : QStringLiteral("invalid decimal literal"),
                     start);
        }
        Tok &t = push(Tok::Number, s.mid(start, p - start), start);
        t.number = tok.number;
        t.too_large = tok.too_large;
    }

    // Finds the end of the literal first and resolves escapes afterwards, so that an escaped quote
    // cannot end it. On entry p is at the opening quote, while start is at the prefix if there is
    // one.
    void string_token(const QString &prefix, int start)
    {
        // Saved before scanning, because a literal over several lines moves line and line_begin
        // on.
        const int start_line = line;
        const int start_col = col_of(start);
        const QChar q = s[p];
        // Three equal quotes open a long string. For an empty string such as '' the test fails,
        // and the second quote then closes it at once.
        const bool triple = QStringView(s).mid(p).startsWith(QString(3, q));
        p += triple ? 3 : 1;
        const int body_begin = p;
        int body_end = -1;
        while (body_end < 0) {
            if (p >= s.size() || (!triple && (s[p] == u'\n' || s[p] == u'\r'))) {
                throw PythonSyntaxError(QStringLiteral("%1 (detected at line %2)")
                                            .arg(triple ? QStringLiteral("unterminated triple-quoted string literal")
                                                        : QStringLiteral("unterminated string literal"))
                                            .arg(line),
                                        start_line, start_col);
            }
            const QChar c = s[p];
            if (c == u'\\') {
                // The character after a backslash is skipped unseen, in raw strings too, so a
                // quote there does not close the literal. An escaped line end goes through
                // new_line() to keep the line count right, and is allowed even in a single-quoted
                // string.
                ++p;
                if (p < s.size()) {
                    if (s[p] == u'\n' || s[p] == u'\r')
                        new_line();
                    else
                        ++p;
                }
            } else if (c == u'\n' || c == u'\r') {
                new_line();
            } else if (c == q && (!triple || QStringView(s).mid(p).startsWith(QString(3, q)))) {
                body_end = p;
                p += triple ? 3 : 1;
            } else {
                ++p;
            }
        }
        Tok tok;
        tok.t = Tok::String;
        tok.line = start_line;
        tok.col = start_col;
        tok.is_bytes = prefix.contains(u'b');
        tok.is_f = prefix.contains(u'f');
        const bool raw = prefix.contains(u'r');
        // Line ends inside a literal read as "\n", as Python's reader sees them.
        QString body = s.mid(body_begin, body_end - body_begin);
        body.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
        if (tok.is_bytes) {
            for (QChar c : body)
                if (c.unicode() > 127)
                    throw PythonSyntaxError(QStringLiteral("bytes can only contain ASCII literal characters"), start_line, start_col);
        }
        if (!tok.is_f)
            decode(body, raw, tok, start_line, start_col);
        // Appended directly and not through push(), which would record the line where the literal
        // ends.
        out.append(tok);
    }

    static int hex_value(QChar c)
    {
        const ushort u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    }

    // Resolves the escapes of a literal body into code points, then stores them as bytes or as
    // UTF-16 text. Errors carry the position where the literal starts, not that of the escape.
    static void decode(const QString &body, bool raw, Tok &tok, int line, int col)
    {
        // For bytes each entry fits one char: the body was checked to be ASCII, \x gives at most
        // 255, and octal escapes are masked.
        QList<uint> cps;   // code points (bytes: 0..255)
        const int n = body.size();
        for (int i = 0; i < n; ++i) {
            const QChar c = body[i];
            if (raw || c != u'\\' || i + 1 >= n) {
                // Joins a surrogate pair into one code point. A lone surrogate is kept as it is.
                if (c.isHighSurrogate() && i + 1 < n && body[i + 1].isLowSurrogate()) {
                    cps.append(QChar::surrogateToUcs4(c, body[i + 1]));
                    ++i;
                } else {
                    cps.append(c.unicode());
                }
                continue;
            }
            const QChar e = body[++i];
            const ushort u = e.unicode();
            // The value 0xFFFFFFFF is no character but a marker: a backslash before a line end
            // adds nothing to the string.
            static const QHash<ushort, uint> simple{{'\n', 0xFFFFFFFF}, {'\\', '\\'}, {'\'', '\''}, {'"', '"'}, {'a', 7},
                                                    {'b', 8}, {'f', 12}, {'n', 10}, {'r', 13}, {'t', 9}, {'v', 11}};
            const auto kind = tok.is_bytes ? QStringLiteral("bytes: truncated \\xXX escape")
                                           : QStringLiteral("(unicode error) truncated \\xXX escape");
            if (simple.contains(u)) {
                if (simple[u] != 0xFFFFFFFF)
                    cps.append(simple[u]);
            } else if (u >= '0' && u <= '7') {
                // Takes one to three octal digits. "\101" runs through 1, then 1 * 8 + 0 = 8, then
                // 8 * 8 + 1 = 65, the letter A. Three digits can reach 511, so for bytes "\777" is
                // cut to 255.
                uint v = u - '0';
                for (int k = 0; k < 2 && i + 1 < n && body[i + 1] >= u'0' && body[i + 1] <= u'7'; ++k)
                    v = v * 8 + (body[++i].unicode() - '0');
                cps.append(tok.is_bytes ? (v & 0xFF) : v);
            } else if (u == 'x' || (!tok.is_bytes && (u == 'u' || u == 'U'))) {
                // These escapes need an exact number of hex digits, and a missing one is an error.
                // Eight digits still fit the 32 bits of v, so the range check after the loop sees
                // the true value.
                const int want = u == 'x' ? 2 : u == 'u' ? 4 : 8;
                uint v = 0;
                for (int k = 0; k < want; ++k) {
                    if (i + 1 >= n || hex_value(body[i + 1]) < 0) {
                        const QString what = u == 'x' ? kind
                                                      : QStringLiteral("(unicode error) truncated \\%1%2 escape")
                                                            .arg(e)
                                                            .arg(QString(want, u'X'));
                        throw PythonSyntaxError(what, line, col);
                    }
                    v = v * 16 + uint(hex_value(body[++i]));
                }
                if (v > 0x10FFFF)
                    throw PythonSyntaxError(QStringLiteral("(unicode error) illegal Unicode character"), line, col);
                cps.append(v);
            } else if (u == 'N' && !tok.is_bytes) {
                // Character names need Unicode's name table; the value is left unread.
                tok.undecodable = QStringLiteral("a \\N{...} escape");
                cps.append('\\');
                cps.append(u);
            } else {
                cps.append('\\');
                --i;
            }
        }
        if (tok.is_bytes) {
            for (uint v : cps)
                tok.bytes.append(char(v));
        } else {
            for (uint v : cps) {
                // QString holds UTF-16, so a code point above U+FFFF must be split into its two
                // surrogates.
                if (v > 0xFFFF) {
                    tok.text += QChar(QChar::highSurrogate(v));
                    tok.text += QChar(QChar::lowSurrogate(v));
                } else {
                    tok.text += QChar(char16_t(v));
                }
            }
        }
    }
};

bool is_number(const PyValue &v)
{
    return v.kind == PyValue::Kind::Bool || v.kind == PyValue::Kind::Int || v.kind == PyValue::Kind::Float ||
           v.kind == PyValue::Kind::Complex;
}

// Python's equality of dictionary keys and set members: 1, 1.0 and True are one key.
bool same_key(const PyValue &a, const PyValue &b)
{
    if (is_number(a) && is_number(b)) {
        auto re = [](const PyValue &v) {
            return v.kind == PyValue::Kind::Bool ? double(v.b) : v.kind == PyValue::Kind::Int ? double(v.i) : v.real;
        };
        if (a.kind == PyValue::Kind::Int && b.kind == PyValue::Kind::Int)
            return a.i == b.i;
        return re(a) == re(b) && (a.kind == PyValue::Kind::Complex ? a.imag : 0.0) == (b.kind == PyValue::Kind::Complex ? b.imag : 0.0);
    }
    return a == b;
}

// Recursive-descent reader over the tokens from begin up to, but not including, end. The token at
// end must exist, because errors about missing input are reported at its position. It refers to
// the caller's token list without owning it.
class LiteralReader {
public:
    LiteralReader(const QList<Tok> &toks, int begin, int end) : t(toks), i(begin), e(end) {}

    // Reads the one value that must fill the range. Leftover tokens are an error of one of two
    // kinds: "1 2" is broken syntax, while "1 if x else 2" is proper Python that is just not a
    // literal.
    PyValue whole()
    {
        PyValue v = sequence_or_item(QString());
        if (i < e) {
            // Two operands side by side ("1 2", "'a' b") are no expression at all.
            static const QSet<QString> joiners{"and", "else", "for", "if", "in", "is", "not", "or"};
            if (t[i].t == Tok::Number || t[i].t == Tok::String || (t[i].t == Tok::Name && !joiners.contains(t[i].text)))
                throw PythonSyntaxError(QStringLiteral("invalid syntax"), t[i].line, t[i].col);
            not_literal(t[i]);
        }
        return v;
    }

private:
    const QList<Tok> &t;
    int i;
    int e;

    // Picks the error type for a token that does not fit. Closers, separators and the end of a
    // line mean broken syntax; other tokens, such as a name or an operator, mean an expression
    // that would have to be evaluated, hence ValueError.
    [[noreturn]] static void not_literal(const Tok &tok)
    {
        static const QSet<QString> never_here{")", "]", "}", ";", "=", ",", ":"};
        if ((tok.t == Tok::Op && never_here.contains(tok.text)) || tok.t == Tok::Newline || tok.t == Tok::End)
            throw PythonSyntaxError(QStringLiteral("invalid syntax"), tok.line, tok.col);
        throw ValueError(QStringLiteral("Not a literal at line %1, column %2: %3")
                             .arg(tok.line)
                             .arg(tok.col)
                             .arg(tok.t == Tok::End || tok.t == Tok::Newline ? QStringLiteral("end of text") : tok.text));
    }

    // False at the end of the range as well. A loop waiting for a closer therefore goes on to
    // item(), which throws there, so an unfinished list cannot loop forever.
    bool at_op(const char *op) const { return i < e && t[i].t == Tok::Op && t[i].text == QLatin1String(op); }

    // Items separated by commas up to closer (empty: the end); one item without a comma is itself.
    PyValue sequence_or_item(const QString &closer)
    {
        // Tested after each comma so that a trailing one is accepted: "(1,)" ends as a tuple of
        // one item, while "(1)" never meets a comma and is returned as plain 1.
        auto at_close = [&]() { return closer.isEmpty() ? i >= e : at_op(closer.toLatin1().constData()); };
        PyValue first = item();
        if (!at_op(","))
            return first;
        PyValue tuple;
        tuple.kind = PyValue::Kind::Tuple;
        tuple.items.append(first);
        while (at_op(",")) {
            ++i;
            if (at_close())
                break;
            tuple.items.append(item());
        }
        return tuple;
    }

    void expect(const char *op)
    {
        if (!at_op(op))
            not_literal(i < e ? t[i] : t[e]);
        ++i;
    }

    // Reads one value and leaves i just behind it. Containers call back into this method for their
    // members, so nesting uses the call stack. Whatever is no bracket, string, name or ellipsis is
    // left to the number methods, which refuse anything else.
    PyValue item()
    {
        if (i >= e)
            not_literal(t[e]);
        const Tok &tok = t[i];
        PyValue v;
        if (tok.t == Tok::Op && tok.text == u'(') {
            ++i;
            if (at_op(")")) {
                ++i;
                v.kind = PyValue::Kind::Tuple;
                return v;
            }
            v = sequence_or_item(QStringLiteral(")"));
            expect(")");
            return v;
        }
        if (tok.t == Tok::Op && tok.text == u'[') {
            ++i;
            v.kind = PyValue::Kind::List;
            while (!at_op("]")) {
                v.items.append(item());
                if (!at_op(","))
                    break;
                ++i;
            }
            expect("]");
            return v;
        }
        if (tok.t == Tok::Op && tok.text == u'{') {
            ++i;
            v.kind = PyValue::Kind::Dict;
            bool first = true;
            while (!at_op("}")) {
                PyValue key = item();
                // Only the first member decides between the two kinds: without a colon after it
                // this is a set. An empty pair of braces never gets here and stays a dict.
                if (first && !at_op(":"))
                    v.kind = PyValue::Kind::Set;
                first = false;
                if (v.kind == PyValue::Kind::Dict) {
                    expect(":");
                    PyValue value = item();
                    bool found = false;
                    // A repeated key takes the new value but keeps the first key and its place, so
                    // {1: 'a', True: 'b'} becomes {1: 'b'}.
                    for (auto &entry : v.entries) {
                        if (same_key(entry.first, key)) {
                            entry.second = value;
                            found = true;
                        }
                    }
                    if (!found)
                        v.entries.append({key, value});
                } else {
                    // A repeated member is dropped and the first one stays.
                    bool found = false;
                    for (const PyValue &m : v.items)
                        found = found || same_key(m, key);
                    if (!found)
                        v.items.append(key);
                }
                if (!at_op(","))
                    break;
                ++i;
            }
            expect("}");
            return v;
        }
        if (tok.t == Tok::String)
            return strings();
        if (tok.t == Tok::Op && tok.text == QLatin1String("...")) {
            ++i;
            v.kind = PyValue::Kind::Ellipsis;
            return v;
        }
        if (tok.t == Tok::Name) {
            ++i;
            if (tok.text == QLatin1String("True") || tok.text == QLatin1String("False")) {
                v.kind = PyValue::Kind::Bool;
                v.b = tok.text == QLatin1String("True");
                return v;
            }
            // A newly built PyValue stands for None here, so this depends on the default kind of
            // the type.
            if (tok.text == QLatin1String("None"))
                return v;
            // The one call that is accepted, since Python has no literal for an empty set.
            // py_value_repr() writes the empty set in this form, so it can be read back.
            if (tok.text == QLatin1String("set") && at_op("(") && i + 1 < e && t[i + 1].t == Tok::Op && t[i + 1].text == u')') {
                i += 2;
                v.kind = PyValue::Kind::Set;
                return v;
            }
            --i;
            not_literal(tok);
        }
        // A number, signed or not, and a real part joined to an imaginary one ("1-2j").
        v = signed_number();
        // Only an imaginary number may follow the sign. "1-2j" gives real 1.0 and imag -2.0,
        // whereas "1+2" is arithmetic and is refused at the 2. A left side that is already complex
        // is not joined any further.
        if ((at_op("+") || at_op("-")) && v.kind != PyValue::Kind::Complex && i + 1 < e && t[i + 1].t == Tok::Number) {
            const bool minus = t[i].text == u'-';
            ++i;
            const PyValue right = number();
            if (right.kind != PyValue::Kind::Complex)
                not_literal(t[i - 1]);
            PyValue c;
            c.kind = PyValue::Kind::Complex;
            c.real = v.kind == PyValue::Kind::Int ? double(v.i) : v.real;
            c.imag = minus ? -right.imag : right.imag;
            return c;
        }
        return v;
    }

    // Reads one unsigned number. An oversized integer is reported here and not in the lexer, so it
    // does no harm in a statement whose value is never read.
    PyValue number()
    {
        const Tok &tok = t[i];
        if (tok.t != Tok::Number)
            not_literal(tok);
        if (tok.too_large)
            throw ValueError(QStringLiteral("Integer too large at line %1, column %2: %3").arg(tok.line).arg(tok.col).arg(tok.text));
        ++i;
        return tok.number;
    }

    PyValue signed_number()
    {
        if (at_op("-") || at_op("+")) {
            const bool minus = t[i].text == u'-';
            ++i;
            if (i >= e)
                not_literal(t[e]);
            // "-(1)" is "-1": parentheses leave no trace in Python's tree.
            int parens = 0;
            while (at_op("(")) {
                ++parens;
                ++i;
            }
            PyValue v = number();
            while (parens-- > 0)
                expect(")");
            // All three parts are negated whatever the kind, as the unused ones do not matter. The
            // integer cannot overflow, because number() lets nothing above the qint64 maximum
            // through. For "-2j" the real part becomes -0.0, which py_value_repr() tells apart
            // from 0.0.
            if (minus) {
                v.i = -v.i;
                v.real = -v.real;
                v.imag = -v.imag;
            }
            return v;
        }
        return number();
    }

    // Joins neighbouring string tokens into one value, as Python does. A bytes token has empty
    // text and a text token has empty bytes, so both fields can be appended without asking for the
    // kind.
    PyValue strings()
    {
        const Tok &first = t[i];
        PyValue v;
        v.kind = first.is_bytes ? PyValue::Kind::Bytes : PyValue::Kind::Str;
        bool formatted = false;
        QString undecodable;
        while (i < e && t[i].t == Tok::String) {
            const Tok &tok = t[i];
            if (tok.is_bytes != first.is_bytes)
                throw PythonSyntaxError(QStringLiteral("cannot mix bytes and nonbytes literals"), first.line, first.col);
            formatted = formatted || tok.is_f;
            if (!tok.undecodable.isEmpty())
                undecodable = tok.undecodable;
            v.str += tok.text;
            v.bytes += tok.bytes;
            ++i;
        }
        // Checked only after the whole run, so mixing bytes with text is reported first, as a
        // syntax error.
        if (formatted)
            throw ValueError(QStringLiteral("Not a literal at line %1, column %2: a formatted string").arg(first.line).arg(first.col));
        if (!undecodable.isEmpty())
            throw ValueError(QStringLiteral("Cannot read %1 at line %2, column %3").arg(undecodable).arg(first.line).arg(first.col));
        return v;
    }
};

// Drops parentheses that wrap the whole of [b, e).
void strip_parens(const QList<Tok> &t, int &b, int &e)
{
    // Parentheses around the whole right-hand side do not matter.
    while (e - b >= 2 && t[b].t == Tok::Op && t[b].text == u'(' && t[e - 1].t == Tok::Op && t[e - 1].text == u')') {
        // The first bracket must close at the very last token. In "(a) + (b)" the depth falls to 0
        // at the first ")", so nothing is stripped, while "((a))" loses both pairs, one per round.
        int depth = 0;
        bool wraps = true;
        for (int k = b; k < e - 1 && wraps; ++k) {
            if (t[k].t == Tok::Op && (t[k].text == u'(' || t[k].text == u'[' || t[k].text == u'{'))
                ++depth;
            else if (t[k].t == Tok::Op && (t[k].text == u')' || t[k].text == u']' || t[k].text == u'}'))
                --depth;
            wraps = depth > 0;
        }
        if (!wraps)
            break;
        ++b;
        --e;
    }
}

// Tells whether the range, apart from outer parentheses, is a single constant: one unsigned
// number, True, False, None, an ellipsis, or one or more neighbouring strings that are not
// formatted. A signed number such as "-1" is two tokens and does not count, nor does a tuple.
bool is_constant(const QList<Tok> &t, int b, int e)
{
    strip_parens(t, b, e);
    // Nothing is left after stripping "()", and the empty tuple is no constant.
    if (b >= e)
        return false;
    if (e - b == 1) {
        const Tok &tok = t[b];
        if (tok.t == Tok::Number)
            return true;
        if (tok.t == Tok::Op)
            return tok.text == QLatin1String("...");
        if (tok.t == Tok::Name)
            return tok.text == QLatin1String("True") || tok.text == QLatin1String("False") || tok.text == QLatin1String("None");
    }
    for (int k = b; k < e; ++k)
        if (t[k].t != Tok::String || t[k].is_f)
            return false;
    return true;
}

} // namespace

// Stricter than same_key(): the kinds must match, so 1, 1.0 and True all differ here. Members and
// entries are compared in the order in which they are stored.
bool PyValue::operator==(const PyValue &o) const
{
    if (kind != o.kind)
        return false;
    // NaN equals NaN here, unlike in C++ and Python, so that a value holding one still equals its
    // own copy.
    auto same_double = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    switch (kind) {
    case Kind::None:
    case Kind::Ellipsis:
        return true;
    case Kind::Bool:
        return b == o.b;
    case Kind::Int:
        return i == o.i;
    case Kind::Float:
        return same_double(real, o.real);
    case Kind::Complex:
        return same_double(real, o.real) && same_double(imag, o.imag);
    case Kind::Str:
        return str == o.str;
    case Kind::Bytes:
        return bytes == o.bytes;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set:
        return items == o.items;
    case Kind::Dict:
        return entries == o.entries;
    }
    return false;
}

// Reads text that must hold exactly one literal on one logical line. A second line of code,
// leftover tokens or empty text is a syntax error, and ValueError marks expressions that are not
// literals.
PyValue parse_python_literal(const QString &text)
{
    // Leading blanks are taken, as Python's own literal reader does.
    qsizetype start = 0;
    // Without this the lexer would take the blanks for an unexpected indent. Error columns count
    // from the first character that is kept.
    while (start < text.size() && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    const QList<Tok> toks = Lexer(text.mid(start)).run();
    int end = 0;
    while (end < toks.size() && toks[end].t != Tok::Newline && toks[end].t != Tok::End)
        ++end;
    for (int k = end; k < toks.size(); ++k)
        if (toks[k].t != Tok::Newline && toks[k].t != Tok::End)
            throw PythonSyntaxError(QStringLiteral("invalid syntax"), toks[k].line, toks[k].col);
    if (end == 0)
        throw PythonSyntaxError(QStringLiteral("invalid syntax"), 1, 1);
    return LiteralReader(toks, 0, end).whole();
}

// Returns one entry for each simple statement at the top level, whether or not it assigns
// anything. Lexer errors leave the function, so text that cannot be split into tokens gives no
// result at all.
QList<PyAssignment> parse_python_assignments(const QString &text)
{
    const QList<Tok> toks = Lexer(text).run();
    QList<PyAssignment> result;
    int depth = 0;
    int k = 0;
    // Statements that begin with these words are skipped whole, including a body on the same line
    // as in "if x: y = 1". Indented bodies are skipped through depth.
    static const QSet<QString> compound{"if", "while", "for", "def", "class", "with", "try", "async",
                                        "except", "finally", "else", "elif"};
    while (k < toks.size() && toks[k].t != Tok::End) {
        if (toks[k].t == Tok::Indent || toks[k].t == Tok::Dedent) {
            depth += toks[k].t == Tok::Indent ? 1 : -1;
            ++k;
            continue;
        }
        int line_end = k;
        while (toks[line_end].t != Tok::Newline && toks[line_end].t != Tok::End)
            ++line_end;
        const Tok &head = toks[k];
        // The words match and case open a block only if the line ends in a colon; otherwise they
        // are ordinary names, as in "match = 1". A leading @ is a decorator.
        const bool is_compound = (head.t == Tok::Name && compound.contains(head.text)) ||
                                 (head.t == Tok::Op && head.text == u'@') ||
                                 (head.t == Tok::Name && (head.text == QLatin1String("match") || head.text == QLatin1String("case")) &&
                                  toks[line_end - 1].t == Tok::Op && toks[line_end - 1].text == u':');
        if (depth == 0 && !is_compound) {
            int b = k;
            while (b < line_end) {
                // Finds the end of one statement at a semicolon outside brackets and notes the
                // equals signs on the way. Those inside brackets are keyword arguments, and those
                // between lambda and its colon are default values, so "f = lambda x=1: x" has just
                // one.
                int e = b;
                int nesting = 0;
                QList<int> equals;
                bool in_lambda = false;
                for (; e < line_end; ++e) {
                    const Tok &tok = toks[e];
                    if (tok.t == Tok::Op) {
                        if (tok.text == u'(' || tok.text == u'[' || tok.text == u'{')
                            ++nesting;
                        else if (tok.text == u')' || tok.text == u']' || tok.text == u'}')
                            --nesting;
                        else if (nesting == 0 && tok.text == u';')
                            break;
                        else if (nesting == 0 && tok.text == u':')
                            in_lambda = false;
                        else if (nesting == 0 && tok.text == u'=' && !in_lambda)
                            equals.append(e);
                    } else if (tok.t == Tok::Name && nesting == 0 && tok.text == QLatin1String("lambda")) {
                        in_lambda = true;
                    }
                }
                // Skips the empty piece between or after semicolons. A statement that is no plain
                // assignment still gets an entry, with only its line filled in.
                if (e > b) {
                    PyAssignment a;
                    a.line = toks[b].line;
                    // A chained "a = b = 1" has two signs and gets neither name nor value.
                    // Augmented forms such as "+=" are operators of their own and have none.
                    if (equals.size() == 1) {
                        const int eq = equals.first();
                        int tb = b;
                        int te = eq;
                        strip_parens(toks, tb, te);
                        // The name is set only for a single identifier, so "(x) = 1" gives x,
                        // while "a.b = 1" and "x: int = 1" leave it empty though their value is
                        // still read.
                        if (te == tb + 1 && toks[tb].t == Tok::Name && !keywords().contains(toks[tb].text))
                            a.name = toks[tb].text;
                        if (eq + 1 < e) {
                            // A right-hand side that is no literal, such as a call, leaves the
                            // value at its default, and reading goes on with the next statement.
                            try {
                                a.value = LiteralReader(toks, eq + 1, e).whole();
                            } catch (const ValueError &) {
                            } catch (const PythonSyntaxError &) {
                                if (toks[eq + 1].t == Tok::String)
                                    throw;   // mixed bytes and text is Python's error too
                            }
                            // Worked out from the tokens, independent of whether the value could
                            // be read: "-1" has a value but is no constant, while a plain string
                            // with a \N{...} escape is a constant without a readable value.
                            a.is_constant = is_constant(toks, eq + 1, e);
                        }
                    }
                    result.append(a);
                }
                b = e + 1;
            }
        }
        k = line_end;
        if (toks[k].t == Tok::Newline)
            ++k;
    }
    return result;
}

} // namespace velmoracore

namespace velmoracore {

namespace {

// Uses the fewest digits that still read back as the same double. The added ".0" keeps the kind:
// 2.0 would otherwise be written as "2" and read back as an integer.
QString float_repr(double d)
{
    if (std::isnan(d))
        return QStringLiteral("nan");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    QString t = QString::number(d, 'g', QLocale::FloatingPointShortest);
    if (!t.contains(u'.') && !t.contains(u'e') && !t.contains(u'n'))
        t += QStringLiteral(".0");
    return t;
}

// The imaginary part as Python writes it: without ".0" for whole numbers.
QString imag_repr(double d)
{
    QString t = float_repr(d);
    if (t.endsWith(QLatin1String(".0")))
        t.chop(2);
    return t;
}

} // namespace

// Writes a value as Python source, going into containers recursively. Strings are always put in
// single quotes, with any single quote inside escaped.
QString py_value_repr(const PyValue &v)
{
    switch (v.kind) {
    case PyValue::Kind::None: return QStringLiteral("None");
    case PyValue::Kind::Ellipsis: return QStringLiteral("...");
    case PyValue::Kind::Bool: return v.b ? QStringLiteral("True") : QStringLiteral("False");
    case PyValue::Kind::Int: return QString::number(v.i);
    case PyValue::Kind::Float: return float_repr(v.real);
    case PyValue::Kind::Complex: {
        // A real part of +0.0 is left out, giving "2j". With -0.0 the longer form in parentheses
        // is used, so that the sign is not lost silently.
        if (v.real == 0 && !std::signbit(v.real))
            return imag_repr(v.imag) + u'j';
        // The imaginary part brings its own minus sign, so a plus is added only when there is
        // none: 1 and -2 give "(1-2j)", 1 and 2 give "(1+2j)".
        const QString im = imag_repr(v.imag);
        return u'(' + imag_repr(v.real) + (im.startsWith(u'-') ? QString() : QStringLiteral("+")) + im + QStringLiteral("j)");
    }
    case PyValue::Kind::Str: {
        QString out = QStringLiteral("'");
        for (QChar c : v.str) {
            if (c == u'\\' || c == u'\'')
                out += u'\\' + QString(c);
            else if (c == u'\n')
                out += QStringLiteral("\\n");
            else if (c == u'\r')
                out += QStringLiteral("\\r");
            else if (c == u'\t')
                out += QStringLiteral("\\t");
            else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
        return out + u'\'';
    }
    case PyValue::Kind::Bytes: {
        QString out = QStringLiteral("b'");
        for (char ch : v.bytes) {
            const unsigned char c = static_cast<unsigned char>(ch);
            if (c == '\\' || c == '\'')
                out += u'\\' + QString(QChar(c));
            else if (c == '\n')
                out += QStringLiteral("\\n");
            else if (c == '\r')
                out += QStringLiteral("\\r");
            else if (c == '\t')
                out += QStringLiteral("\\t");
            else if (c < 0x20 || c >= 0x7f)
                out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
            else
                out += QChar(c);
        }
        return out + u'\'';
    }
    case PyValue::Kind::List:
    case PyValue::Kind::Tuple:
    case PyValue::Kind::Set: {
        QStringList parts;
        for (const PyValue &e : v.items)
            parts << py_value_repr(e);
        if (v.kind == PyValue::Kind::List)
            return u'[' + parts.join(QStringLiteral(", ")) + u']';
        // Empty braces would read back as a dict, hence the call form.
        if (v.kind == PyValue::Kind::Set)
            return parts.isEmpty() ? QStringLiteral("set()") : u'{' + parts.join(QStringLiteral(", ")) + u'}';
        // A tuple of one item needs the trailing comma, since "(5)" is just the number 5.
        return u'(' + parts.join(QStringLiteral(", ")) + (parts.size() == 1 ? QStringLiteral(",)") : QStringLiteral(")"));
    }
    case PyValue::Kind::Dict: {
        QStringList parts;
        for (const auto &[k, e] : v.entries)
            parts << py_value_repr(k) + QStringLiteral(": ") + py_value_repr(e);
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    }
    return {};
}

// Converts for code that works with QVariant. None becomes an invalid variant, and lists, tuples
// and sets all become a QVariantList, so the difference between them is lost.
QVariant py_value_to_variant(const PyValue &v)
{
    switch (v.kind) {
    case PyValue::Kind::None: return QVariant();
    case PyValue::Kind::Bool: return v.b;
    case PyValue::Kind::Int: return qlonglong(v.i);
    case PyValue::Kind::Float: return v.real;
    case PyValue::Kind::Str: return v.str;
    case PyValue::Kind::Bytes: return v.bytes;
    case PyValue::Kind::List:
    case PyValue::Kind::Tuple:
    case PyValue::Kind::Set: {
        QVariantList out;
        for (const PyValue &e : v.items)
            out << py_value_to_variant(e);
        return out;
    }
    case PyValue::Kind::Dict: {
        // A dict becomes a map only if all its keys are text, which also holds for an empty one.
        // QVariantMap sorts by key, so the written order is not kept in that form.
        bool text_keys = true;
        for (const auto &entry : v.entries)
            text_keys = text_keys && entry.first.kind == PyValue::Kind::Str;
        if (text_keys) {
            QVariantMap m;
            for (const auto &[k, e] : v.entries)
                m.insert(k.str, py_value_to_variant(e));
            return m;
        }
        // Other keys have no place in a QVariantMap, so the dict turns into a list of two-item
        // lists in written order: {1: 'a'} gives [[1, 'a']].
        QVariantList pairs;
        for (const auto &[k, e] : v.entries)
            pairs << QVariant(QVariantList{py_value_to_variant(k), py_value_to_variant(e)});
        return pairs;
    }
    case PyValue::Kind::Complex:
    case PyValue::Kind::Ellipsis:
        // These two kinds have no plain Qt counterpart, so the PyValue itself is wrapped, and a
        // receiver must unpack it as that type.
        return QVariant::fromValue(v);
    }
    return {};
}

} // namespace velmoracore
