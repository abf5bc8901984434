#pragma once

// Reads Python source by Python's own lexical rules without running any of it: literal
// expressions (as ast.literal_eval takes them) and a module's top-level "name = value" lines.

#include "core/base/vmr_error.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <optional>

namespace velmoracore {

// A text that is not Python: the message names the line and column (both from 1).
class PythonSyntaxError : public VMRError {
public:
    PythonSyntaxError(const QString &what, int line, int column);
    QString what_text;
    int line;
    int column;
};

struct PyValue {
    enum class Kind { None, Bool, Int, Float, Complex, Str, Bytes, Ellipsis, List, Tuple, Set, Dict };
    Kind kind = Kind::None;
    bool b = false;
    qint64 i = 0;      // Int (64-bit range; larger integers are refused with their position)
    double real = 0;   // Float, and Complex's real part
    double imag = 0;   // Complex
    QString str;
    QByteArray bytes;
    QList<PyValue> items;                       // List, Tuple, Set
    QList<std::pair<PyValue, PyValue>> entries; // Dict, in written order (a repeated key keeps its first place, last value)

    bool operator==(const PyValue &o) const;
};

struct PyAssignment {
    QString name;                 // empty unless the statement is "name = ..." with one plain-name target
    int line = 0;                 // where the statement begins
    // The right-hand side when it is a literal expression (signs, displays and all).
    std::optional<PyValue> value;
    // True when the right-hand side is one constant as Python's grammar has it: a string or bytes
    // literal (adjacent ones joined, no f-string), an unsigned number, True, False, None or "...",
    // in any parentheses.
    bool is_constant = false;
};

// One literal expression, the whole text. Throws PythonSyntaxError for text that is not Python
// and ValueError for Python that is not a literal.
PyValue parse_python_literal(const QString &text);

// Every top-level simple statement of a module, in order; statements inside blocks are only
// tokenised. Throws PythonSyntaxError for an unclosed quote or bracket, a bad indent or a
// character that is no Python token.
QList<PyAssignment> parse_python_assignments(const QString &text);

// A parsed value as a parameter value: None a null QVariant, bools, 64-bit integers, doubles,
// texts, bytes (QByteArray), lists (list, tuple and set as QVariantList), dicts with text keys
// (QVariantMap, else a list of [key, value] pairs). A complex number and the ellipsis have no
// QVariant form of their own and stay a PyValue, which python_literal writes back as Python.
QVariant py_value_to_variant(const PyValue &value);

// Python's repr of a value ("1j", "(1+2j)", "b'a\\x00'", "Ellipsis" as "...").
QString py_value_repr(const PyValue &value);

} // namespace velmoracore

Q_DECLARE_METATYPE(velmoracore::PyValue)
