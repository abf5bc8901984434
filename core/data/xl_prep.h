#pragma once

// The spreadsheet round trip: the data-preparation command text (the ".dp" changes file, and
// what an import of an edited workbook detects), and the record an export for the round
// trip leaves in the workbook.
//
// Command text: one command a line; blank lines and lines beginning with "#" are skipped.
// A command is a word (any letter case) followed by its arguments, separated by blanks.
// An argument is a JSON value: a "text" in double quotes (JSON escapes), a number, true,
// false or null. Date-times are texts ("2024-01-31 00:00:00").
//   RENAME "old name" "new name"        rename a column
//   DELETE "a" ["b" ...]                delete columns
//   CONVERT "column" "Integer"          change a column's type: Text, Integer, Decimal,
//                                       Date Time or Boolean
//   REPLACE "column" old new            every cell holding old gets new (null: missing)

#include "core/data/step.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>

namespace velmoracore {

class DataFrame;

namespace xl_prep {

// Sheet names of the record an export for the round trip writes (both hidden).
inline const QString META_SHEET = QStringLiteral("velmora_xl_prep");
inline const QString ROWS_SHEET = QStringLiteral("velmora_xl_prep_rows");
inline const QString FORMAT_MARK = QStringLiteral("velmora-xl-prep");
constexpr int FORMAT_VERSION = 1;

// The types CONVERT takes, as the type-change step names them.
const QStringList &convert_types();

// One argument as the command text writes it.
QString dp_value(const QVariant &value);
// The command lines.
QString dp_rename(const QString &from, const QString &to);
QString dp_delete(const QStringList &columns);
QString dp_convert(const QString &column, const QString &type);
QString dp_replace(const QString &column, const QVariant &old_value, const QVariant &new_value);

// The steps of a command text and the report of its bad lines ("Line 3: ...", one a line;
// "" when every command was read). Never throws for bad commands.
std::pair<StepList, QString> process_commands(const QString &text);

struct Detected {
    QString commands;  // command text, one line a change
    QStringList notes; // what no command expresses, cell by cell
};

// The changes from original (the worksheet rows the sheet was made from, as exported) to
// edited (the sheet as read back). Columns are matched by name, then unmatched ones by
// order when their values mostly agree (a rename).
Detected detect_changes(const DataFrame &original, const DataFrame &edited);

// "B7" for column 1, data row 5 (the header is row 1 of the sheet).
QString cell_ref(int col, std::int64_t data_row);

} // namespace xl_prep
} // namespace velmoracore
