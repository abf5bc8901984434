/*
 * Compares an exported table with its edited copy, writes the differences as lines of command
 * text, and reads such text back into steps. detect_changes pairs columns by name, then by
 * content, and emits DELETE, RENAME, CONVERT and REPLACE lines; edits that it does not express as
 * commands become notes. process_commands goes the other way: read_arg splits a line into
 * arguments and command_step builds the step. Both halves share one grammar, so json_text and
 * dp_value must write what read_arg accepts. Cells are compared in the form cell_of gives them, so
 * text that the workbook reader retyped need not count as an edit.
 */
#include "core/data/xl_prep.h"

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/steps/step_executor.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmoracore::xl_prep {

namespace {

// --- reading the command text

struct Arg {
    QVariant value;
    // text_arg goes by this flag, so RENAME 5 "b" is refused while RENAME "5" "b" is accepted.
    bool is_text = false;
};

// Reads one JSON value at pos; throws ValueError naming what is wrong.
Arg read_arg(QStringView line, qsizetype &pos)
{
    // pos must be inside the line and on a non-blank character; on return it stands just after the
    // value. Errors give columns counted from 1 within the trimmed line.
    const qsizetype start = pos;
    const QChar c = line[pos];
    if (c == u'"') {
        QString out;
        ++pos;
        for (;;) {
            if (pos >= line.size())
                throw ValueError(QStringLiteral("the text beginning at column %1 is not closed").arg(start + 1));
            const QChar ch = line[pos++];
            if (ch == u'"')
                break;
            if (ch != u'\\') {
                out += ch;
                continue;
            }
            if (pos >= line.size())
                throw ValueError(QStringLiteral("the text beginning at column %1 is not closed").arg(start + 1));
            const QChar e = line[pos++];
            switch (e.unicode()) {
            case '"': out += u'"'; break;
            case '\\': out += u'\\'; break;
            case '/': out += u'/'; break;
            case 'b': out += u'\b'; break;
            case 'f': out += u'\f'; break;
            case 'n': out += u'\n'; break;
            case 'r': out += u'\r'; break;
            case 't': out += u'\t'; break;
            case 'u': {
                bool ok = false;
                // With fewer than four characters left, ok stays false and the escape is refused.
                // pos is already past the u, so pos - 1 is the backslash's column: a backslash at
                // index 4 leaves pos at 6 and reports column 5.
                const uint code = pos + 4 <= line.size() ? line.mid(pos, 4).toUInt(&ok, 16) : 0;
                if (!ok)
                    throw ValueError(QStringLiteral("bad \\u escape at column %1").arg(pos - 1));
                // Each escape adds one UTF-16 unit, so a character beyond 16 bits takes two
                // escapes, whose units join up in out.
                out += QChar(char16_t(code));
                pos += 4;
                break;
            }
            default:
                throw ValueError(QStringLiteral("unknown escape \\%1 at column %2").arg(e).arg(pos - 1));
            }
        }
        // Without this test "a""b" would pass as two arguments.
        if (pos < line.size() && !line[pos].isSpace())
            throw ValueError(QStringLiteral("a blank must follow the text ending at column %1").arg(pos));
        return {out, true};
    }
    qsizetype end = pos;
    while (end < line.size() && !line[end].isSpace())
        ++end;
    const QStringView word = line.mid(pos, end - pos);
    pos = end;
    if (word == u"null")
        return {QVariant(), false};
    if (word == u"true")
        return {true, false};
    if (word == u"false")
        return {false, false};
    static const QRegularExpression number(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"));
    const QRegularExpressionMatch m = number.match(word.toString());
    if (!m.hasMatch())
        throw ValueError(QStringLiteral("'%1' at column %2 is not a value (texts are written in double quotes)")
                             .arg(word.toString())
                             .arg(start + 1));
    bool ok = false;
    // A fraction or an exponent makes a double, so 2.0 and 2e3 are doubles and 2 is an integer. An
    // integer too large for 64 bits, such as 9223372036854775808, falls through to a double below.
    if (!m.capturedView(2).isEmpty() || !m.capturedView(3).isEmpty())
        return {word.toDouble(), false};
    const qlonglong i = word.toLongLong(&ok);
    if (ok)
        return {i, false};
    return {word.toDouble(), false};
}

QString text_arg(const QList<Arg> &args, int i, const char *what)
{
    if (!args[i].is_text)
        throw ValueError(QStringLiteral("the %1 must be a text in double quotes").arg(QLatin1String(what)));
    return args[i].value.toString();
}

void need_count(const QString &cmd, const QList<Arg> &args, int n, const char *what)
{
    if (args.size() != n)
        throw ValueError(QStringLiteral("%1 takes %2 arguments (%3), not %4").arg(cmd).arg(n).arg(QLatin1String(what)).arg(args.size()));
}

// Argument counts are tested before any argument is used, because text_arg indexes args without a
// check. cmd must already be in upper case, which process_commands sees to.
Step command_step(const QString &cmd, const QList<Arg> &args)
{
    if (cmd == u"RENAME") {
        need_count(cmd, args, 2, "the column and its new name");
        const QString to = text_arg(args, 1, "new name");
        if (to.isEmpty())
            throw ValueError(QStringLiteral("the new name is empty"));
        return Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, text_arg(args, 0, "column")},
                                               {StepParam::TO_COLUMN_NAME, to}});
    }
    if (cmd == u"DELETE") {
        if (args.isEmpty())
            throw ValueError(QStringLiteral("DELETE takes the columns to delete"));
        QStringList cols;
        for (int i = 0; i < args.size(); ++i)
            cols << text_arg(args, i, "column");
        return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, cols}});
    }
    if (cmd == u"CONVERT") {
        need_count(cmd, args, 2, "the column and the type");
        const QString type = text_arg(args, 1, "type");
        // The match is case-sensitive: "Text" passes, "text" does not.
        if (!convert_types().contains(type))
            throw ValueError(QStringLiteral("'%1' is not a type; the types are %2").arg(type, convert_types().join(QStringLiteral(", "))));
        return Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, text_arg(args, 0, "column")},
                                                    {StepParam::COLUMN_TYPE, type}});
    }
    if (cmd == u"REPLACE") {
        need_count(cmd, args, 3, "the column, the old value and the new value");
        // The two values may be of any kind, null included, so they do not go through text_arg.
        return Step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, text_arg(args, 0, "column")},
                                               {StepParam::OLD_VALUE, args[1].value},
                                               {StepParam::NEW_VALUE, args[2].value}});
    }
    throw ValueError(QStringLiteral("unknown command '%1'; the commands are RENAME, DELETE, CONVERT and REPLACE").arg(cmd));
}

// Writes a text so that read_arg gets it back unchanged. Escaping the line feed matters most:
// process_commands splits at line feeds before it looks at quotes, so a raw one in a column name
// would cut the command in two.
QString json_text(const QString &s)
{
    QString out;
    out.reserve(s.size() + 2);
    out += u'"';
    for (QChar c : s) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

// --- comparing cells

// A cell as the workbook shows it: missing and empty text are alike; numbers and booleans
// compare as numbers; date-times and durations by their nanoseconds.
struct Cell {
    // kind tells which member counts: s for TEXT, d for the other kinds except NA. s does not own
    // its characters, so a Cell must not outlive the text it was made from.
    enum Kind : std::uint8_t { NA, NUM, BOOL, TEXT, DT, TD } kind = NA;
    double d = 0;
    std::string_view s;
};

// A text cell as the workbook reader takes it: missing markers, numbers and truth words
// are read as such, so an unchanged text compares equal to what comes back.
Cell text_cell(std::string_view s)
{
    // Matching is exact, so "NA" is missing while "na" goes on and ends as text.
    static const std::unordered_set<std::string_view> na = {
        "",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",  "NA",       "NULL", "NaN",    "None",     "n/a",  "nan",  "null"};
    if (na.count(s))
        return {};
    std::string_view t = s;
    // std::from_chars does not accept a leading plus sign.
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    double d = 0;
    if (!t.empty()) {
        const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        // The whole text must be used up: "12" is a number, "12 kg" is not. A number outside the
        // range of a double is not taken here either.
        if (r.ec == std::errc() && r.ptr == t.data() + t.size())
            return {Cell::NUM, d, {}};
    }
    std::string low(s);
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity")
        return {Cell::NUM, HUGE_VAL, {}};
    if (low == "-inf" || low == "-infinity")
        return {Cell::NUM, -HUGE_VAL, {}};
    if (s == "True" || s == "TRUE" || s == "true")
        return {Cell::BOOL, 1, {}};
    if (s == "False" || s == "FALSE" || s == "false")
        return {Cell::BOOL, 0, {}};
    return {Cell::TEXT, 0, s};
}

Cell cell_of(const Column &c, std::int64_t r)
{
    if (c.is_na(r))
        return {};
    switch (c.dtype()) {
    case DType::BOOL: return {Cell::BOOL, double(c.value<std::uint8_t>(r)), {}};
    case DType::OBJECT:
    case DType::CATEGORY: return text_cell(c.str(r));
    // A present-day date is about 1.7e18 nanoseconds, where neighbouring doubles lie 256 apart;
    // that loss is well inside the 1000 that same() allows.
    case DType::DATETIME: return {Cell::DT, double(c.value<std::int64_t>(r)), {}};
    case DType::TIMEDELTA: return {Cell::TD, double(c.value<std::int64_t>(r)), {}};
    default: return {Cell::NUM, c.as_double(r), {}};
    }
}

// The kinds must agree first, so BOOL 1 and NUM 1 differ. A text cell has been through text_cell
// by now, so the text "5" equals the number 5.
bool same(const Cell &a, const Cell &b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case Cell::NA: return true;
    case Cell::TEXT: return a.s == b.s;
    case Cell::BOOL: return a.d == b.d;
    case Cell::DT:
    case Cell::TD: return std::fabs(a.d - b.d) <= 1000.0; // the workbook keeps microseconds
    // The tolerance is relative: 0.1 + 0.2 and 0.3 differ by about 5.6e-17 against a bound of
    // 3e-15 and match. Near zero it shrinks with the values, so 0 and 1e-20 differ.
    case Cell::NUM: {
        if (a.d == b.d)
            return true;
        // Excel keeps 15 significant digits.
        return std::fabs(a.d - b.d) <= 1e-14 * std::max(std::fabs(a.d), std::fabs(b.d));
    }
    }
    return false;
}

// The family of a column's cells, for telling a type change.
Cell::Kind family(const Column &c)
{
    // Goes by the column's type, not by its cells: a text column holding "1" and "2" is TEXT here
    // although cell_of gives NUM for both. That is why detect_changes also asks agreement().
    switch (c.dtype()) {
    case DType::BOOL: return Cell::BOOL;
    case DType::OBJECT:
    case DType::CATEGORY: return Cell::TEXT;
    case DType::DATETIME: return Cell::DT;
    case DType::TIMEDELTA: return Cell::TD;
    default: return Cell::NUM;
    }
}

// The type-change step's name for a column read from the workbook; empty when none fits.
QString convert_type_for(const Column &edited)
{
    // A duration column gets no name, so no CONVERT is written for it. The names returned must be
    // in convert_types(), or command_step would refuse the line.
    const DType t = edited.dtype();
    if (dtype_is_integer(t))
        return QStringLiteral("Integer");
    if (dtype_is_float(t))
        return QStringLiteral("Decimal");
    switch (t) {
    case DType::BOOL: return QStringLiteral("Boolean");
    case DType::OBJECT:
    case DType::CATEGORY: return QStringLiteral("Text");
    case DType::DATETIME: return QStringLiteral("Date Time");
    default: return {};
    }
}

// A cell's value for a command: texts for date-times, as the value-change step reads them.
QVariant command_value(const Column &c, std::int64_t r)
{
    if (c.is_na(r))
        return {};
    const Scalar s = c.scalar(r);
    if (s.kind() == Scalar::Kind::DATETIME || s.kind() == Scalar::Kind::TIMEDELTA)
        return s.to_string();
    // 3.0 is written as 3. The bound is 2 to the 53rd power, below which a double holds each whole
    // number exactly; it also keeps infinities and values too large for qlonglong out of the cast.
    if (s.kind() == Scalar::Kind::FLOAT) {
        const double d = s.as_double();
        // Whole numbers read from a workbook are written as integers.
        if (std::floor(d) == d && std::fabs(d) < 9.007199254740992e15)
            return qlonglong(d);
    }
    return s.to_variant();
}

QString shown(const Column &c, std::int64_t r)
{
    return c.is_na(r) ? QStringLiteral("(empty)") : QStringLiteral("'%1'").arg(c.cell_text(r));
}

// The share of rows whose cells agree.
double agreement(const Column &a, const Column &b)
{
    // Columns without rows agree fully. This avoids a division by zero, lets unmatched columns of
    // two empty tables pair up as a rename, and keeps detect_changes from trying a CONVERT on
    // them.
    const std::int64_t n = std::min(a.size(), b.size());
    if (n == 0)
        return 1.0;
    std::int64_t same_cells = 0;
    for (std::int64_t r = 0; r < n; ++r)
        same_cells += same(cell_of(a, r), cell_of(b, r));
    return double(same_cells) / double(n);
}

// edited must have at least as many rows as orig; detect_changes calls this for equal row counts
// only. Take A, A, B, B edited to X, X, B, C: A has two holders, both now X, and gives one
// REPLACE, while B has two holders but one change and gives a cell note.
void compare_values(const QString &name, int edited_pos, const Column &orig, const Column &edited, QStringList &lines,
                    QStringList &notes)
{
    const std::int64_t n = orig.size();
    // Changed rows grouped by their original value; a group becomes one REPLACE when every
    // row holding that value took the same new value.
    struct Group {
        std::int64_t first_row = -1;
        std::vector<std::int64_t> changed;
        std::int64_t holders = 0;
    };
    std::unordered_map<std::string, Group> groups;
    // The map has no useful order, so this list keeps the groups in the order of their first
    // changed row, and the commands and notes follow it.
    std::vector<std::string> order;
    // The leading kind digit keeps BOOL 1 and NUM 1 apart, whose bytes in d are the same. Missing
    // cells share one key and so form a group of their own.
    auto key_of = [](const Cell &c) {
        std::string k(1, char('0' + c.kind));
        if (c.kind == Cell::TEXT)
            k.append(c.s);
        else if (c.kind != Cell::NA)
            k.append(reinterpret_cast<const char *>(&c.d), sizeof c.d);
        return k;
    };
    // Found in a pass of its own, so an unedited column returns before any key is built.
    std::vector<std::uint8_t> changed(std::size_t(n), 0);
    bool any = false;
    for (std::int64_t r = 0; r < n; ++r)
        if (!same(cell_of(orig, r), cell_of(edited, r))) {
            changed[std::size_t(r)] = 1;
            any = true;
        }
    if (!any)
        return;
    for (std::int64_t r = 0; r < n; ++r) {
        const Cell o = cell_of(orig, r);
        const bool ch = changed[std::size_t(r)];
        // Only values that changed somewhere need their holders counted.
        auto it = groups.find(key_of(o));
        if (it == groups.end()) {
            if (!ch)
                continue;
            it = groups.emplace(key_of(o), Group{}).first;
            order.push_back(it->first);
        }
        if (ch)
            it->second.changed.push_back(r);
    }
    // Second pass: holders of each changed value (rows before its first change included).
    for (std::int64_t r = 0; r < n; ++r) {
        auto it = groups.find(key_of(cell_of(orig, r)));
        if (it != groups.end())
            ++it->second.holders;
    }
    // Rows sorted or shuffled in the sheet change every cell: past this many a column's
    // cells are counted, not listed, so the report stays readable and small.
    constexpr int kMaxCellNotes = 100;
    int cell_notes = 0;
    std::int64_t unlisted = 0;
    for (const std::string &k : order) {
        const Group &g = groups[k];
        const std::int64_t r0 = g.changed.front();
        // A value held by one row only is a cell edit, not a change of that value.
        bool uniform = g.holders >= 2 && std::int64_t(g.changed.size()) == g.holders;
        // Each new value is measured against the first with the tolerance of same(), and the
        // REPLACE is then written with the values of row r0.
        const Cell new0 = cell_of(edited, r0);
        for (std::size_t i = 1; uniform && i < g.changed.size(); ++i)
            uniform = same(cell_of(edited, g.changed[i]), new0);
        if (uniform) {
            lines << dp_replace(name, command_value(orig, r0), command_value(edited, r0));
            continue;
        }
        for (std::int64_t r : g.changed) {
            // The limit holds per call, thus per column: 250 single edits give 100 notes and one
            // closing note for the other 150. REPLACE lines are not limited.
            if (cell_notes == kMaxCellNotes) {
                ++unlisted;
                continue;
            }
            ++cell_notes;
            notes << QStringLiteral("Cell %1 of column '%2' was changed from %3 to %4; a change of single cells "
                                    "cannot be made a step and is left out.")
                         .arg(cell_ref(edited_pos, r), name, shown(orig, r), shown(edited, r));
        }
    }
    if (unlisted > 0)
        notes << QStringLiteral("%1 more cells of column '%2' were changed; changes of single cells cannot be made "
                                "steps and are left out.")
                     .arg(unlisted)
                     .arg(name);
}

} // namespace

// command_step accepts exactly these names for CONVERT and lists them in its error text. The list
// is built once and handed out by reference.
const QStringList &convert_types()
{
    static const QStringList types{QStringLiteral("Text"), QStringLiteral("Integer"), QStringLiteral("Decimal"),
                                   QStringLiteral("Date Time"), QStringLiteral("Boolean")};
    return types;
}

QString dp_value(const QVariant &v)
{
    // An invalid QVariant and a typed null are written alike; read_arg turns the word back into an
    // invalid QVariant.
    if (!v.isValid() || v.isNull())
        return QStringLiteral("null");
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toString();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        // read_arg knows no number form for infinity or NaN, so these go out as quoted text.
        if (!std::isfinite(d))
            return json_text(v.toString());
        // Seventeen digits bring a double back exactly. The g format drops the point from whole
        // values, so 2.0 gives 2 and needs the .0 to be read as a double again; 1e+20 needs
        // nothing, as its exponent has the same effect.
        QString t = QString::number(d, 'g', 17);
        if (!t.contains(u'.') && !t.contains(u'e'))
            t += QStringLiteral(".0");
        return t;
    }
    case QMetaType::QDateTime: return json_text(v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    default: return json_text(v.toString());
    }
}

QString dp_rename(const QString &from, const QString &to)
{
    return QStringLiteral("RENAME ") + json_text(from) + u' ' + json_text(to);
}

QString dp_delete(const QStringList &columns)
{
    // An empty list would leave a bare DELETE, which command_step refuses; detect_changes calls
    // this only when there is something to delete.
    QString out = QStringLiteral("DELETE");
    for (const QString &c : columns)
        out += u' ' + json_text(c);
    return out;
}

QString dp_convert(const QString &column, const QString &type)
{
    return QStringLiteral("CONVERT ") + json_text(column) + u' ' + json_text(type);
}

QString dp_replace(const QString &column, const QVariant &old_value, const QVariant &new_value)
{
    return QStringLiteral("REPLACE ") + json_text(column) + u' ' + dp_value(old_value) + u' ' + dp_value(new_value);
}

// A bad line adds an error and no step, and the lines after it are still read. The steps may
// therefore be incomplete, and the caller must look at the error text to know.
std::pair<StepList, QString> process_commands(const QString &text)
{
    StepList steps;
    QStringList errors;
    int line_no = 0;
    for (QStringView raw : QStringView(text).split(u'\n')) {
        // Blank and comment lines count too, so the number in an error fits the text as the user
        // sees it.
        ++line_no;
        const QStringView line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        qsizetype pos = 0;
        while (pos < line.size() && !line[pos].isSpace())
            ++pos;
        // The command word runs to the first blank and may be in any case: rename becomes RENAME.
        const QString cmd = line.left(pos).toString().toUpper();
        try {
            QList<Arg> args;
            for (;;) {
                // read_arg needs a non-blank character at pos, so blanks are skipped before the
                // end of the line is tested.
                while (pos < line.size() && line[pos].isSpace())
                    ++pos;
                if (pos >= line.size())
                    break;
                args.append(read_arg(line, pos));
            }
            steps.append(command_step(cmd, args));
        } catch (const VMRError &e) {
            errors << QStringLiteral("Line %1: %2").arg(line_no).arg(e.message());
        }
    }
    return {steps, errors.join(u'\n')};
}

// Letters count in base 26 without a zero, hence the - 1 at each turn: column 25 gives Z, 26 gives
// AA and 27 gives AB. Data row 0 lies below the header, so column 0 and row 0 give A2.
QString cell_ref(int col, std::int64_t data_row)
{
    QString letters;
    for (int c = col + 1; c > 0; c = (c - 1) / 26)
        letters.prepend(QChar(u'A' + (c - 1) % 26));
    return letters + QString::number(data_row + 2);
}

Detected detect_changes(const DataFrame &original, const DataFrame &edited)
{
    Detected out;
    QStringList lines;
    const int no = original.num_cols();
    const int ne = edited.num_cols();
    // The two arrays mirror each other and -1 means unpaired, so each pairing must set both. What
    // is left at -1 becomes a DELETE on the original side and a note on the edited side.
    std::vector<int> match_of_orig(std::size_t(no), -1);
    std::vector<int> match_of_edit(std::size_t(ne), -1);
    for (int i = 0; i < no; ++i) {
        const int j = edited.col_index(original.col_name(i));
        // The second test keeps a repeated original name from claiming an edited column that is
        // already taken.
        if (j >= 0 && match_of_edit[std::size_t(j)] < 0) {
            match_of_orig[std::size_t(i)] = j;
            match_of_edit[std::size_t(j)] = i;
        }
    }
    const bool same_rows = original.num_rows() == edited.num_rows();
    // Unmatched columns taken in order: a new name over mostly the same values is a rename.
    QStringList renames;
    {
        // j moves past an edited column only once that column is paired. With a, b, c edited to a,
        // c2, column b fails against c2 and j stays, then c matches it: the result is DELETE "b"
        // and RENAME "c" "c2".
        int j = 0;
        for (int i = 0; i < no; ++i) {
            if (match_of_orig[std::size_t(i)] >= 0)
                continue;
            while (j < ne && match_of_edit[std::size_t(j)] >= 0)
                ++j;
            if (j >= ne)
                break;
            // Half is enough, such as 2 equal cells in 4 rows. With different row counts no pair
            // is tried, so a renamed column appears as a DELETE and as an added column in the
            // notes.
            if (same_rows && agreement(original.column(i), edited.column(j)) >= 0.5) {
                match_of_orig[std::size_t(i)] = j;
                match_of_edit[std::size_t(j)] = i;
                renames << dp_rename(original.col_name(i), edited.col_name(j));
                ++j;
            }
        }
    }
    QStringList deleted;
    for (int i = 0; i < no; ++i)
        if (match_of_orig[std::size_t(i)] < 0)
            deleted << original.col_name(i);
    // DELETE and RENAME lines find their columns by the original names, CONVERT and REPLACE lines
    // by the edited ones, so the renames must stand before the lines the loop below adds.
    if (!deleted.isEmpty())
        lines << dp_delete(deleted);
    lines << renames;
    for (int j = 0; j < ne; ++j)
        if (match_of_edit[std::size_t(j)] < 0)
            out.notes << QStringLiteral("Column '%1' was added; a new column of typed values cannot be made a step "
                                        "and is left out.")
                             .arg(edited.col_name(j));
    // Rows are paired by position, which means nothing once the counts differ. DELETE lines
    // already written stay in the result.
    if (!same_rows) {
        const std::int64_t d = edited.num_rows() - original.num_rows();
        out.notes << QStringLiteral("%1 row(s) were %2; adding or deleting rows cannot be made a step, so no cell "
                                    "of the sheet was compared.")
                         .arg(std::abs(d))
                         .arg(d > 0 ? QStringLiteral("added") : QStringLiteral("deleted"));
    }

    for (int j = 0; j < ne && same_rows; ++j) {
        const int i = match_of_edit[std::size_t(j)];
        if (i < 0)
            continue;
        const QString name = edited.col_name(j);
        // Taken as a copy because a successful conversion replaces it below.
        Column orig = original.column(i);
        const Column &edit = edited.column(j);
        // Another family alone does not prove a type change: the texts "1" and "2" read back as
        // integers still agree fully and give no CONVERT. A column that was emptied says nothing
        // about its type, so it is left out as well.
        if (family(orig) != family(edit) && edit.null_count() < edit.size() && agreement(orig, edit) < 1.0) {
            const QString type = convert_type_for(edit);
            if (!type.isEmpty()) {
                try {
                    const DataFrame one = DataFrame::from_columns({name}, {orig});
                    // The conversion is tried on a table of this one column, and CONVERT is
                    // written only if the result falls in the family of the edited column.
                    const DataFrame conv = steps::change_column_type(one, name, type);
                    const Column &c = conv.column(0);
                    if (family(c) == family(edit)) {
                        lines << dp_convert(name, type);
                        // From here on the cells are compared as converted. The REPLACE lines,
                        // which follow this CONVERT, thus name old values in the new type, and
                        // cells that the conversion alone explains are not reported.
                        orig = c;
                    }
                } catch (const VMRError &) {
                    // Values that do not convert: the cells are reported one by one below.
                }
            }
        }
        compare_values(name, j, orig, edit, lines, out.notes);
    }
    // The last line gets its line feed too, because import_from_xl counts commands by them; no
    // commands give an empty text.
    out.commands = lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
    return out;
}

} // namespace velmoracore::xl_prep
