#pragma once

// The one way outside names and values enter code: a Python string literal (escaped) and an
// SQL identifier (embedded double quotes doubled). Sample code, inserted column names and the
// snippet parameter assigner use them, so no name or value can change the code around it.

#include <QString>
#include <QVariant>

namespace velmoracore {

// 'text' with backslashes, quotes and control characters escaped; always one line.
QString python_string_literal(const QString &text);
// A Python literal of a parameter value: None, True/False, integers, floats (nan, inf as
// float('nan') ...), text, lists of these. Throws ValueError for other values.
QString python_literal(const QVariant &value);
// "name" with every embedded " doubled.
QString sql_identifier(const QString &name);

} // namespace velmoracore
