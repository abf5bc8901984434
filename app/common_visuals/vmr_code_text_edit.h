#pragma once

#include "app/bounded_text/value_edit.h"

#include <QStringList>

namespace velmora {

class VMRPythonHighlighter;

// The Python editor: Courier New Medium 6 points above the document's default, no wrapping,
// Python colouring, automatic indentation on Return, four blanks for Tab, one indentation
// level removed by Backspace over blanks, and Home and End within the current line. It holds
// lines of any length (a ValueEdit): read and set the code with value() and set_value().
class VMRCodeTextEdit : public ValueEdit {
    Q_OBJECT
public:
    explicit VMRCodeTextEdit(QWidget *parent, bool highlight_triple_string = false);

    // Line prefixes (after leading white space) that indent the next line one level more.
    QStringList arr_indent_keywords;
    VMRPythonHighlighter *highlighter = nullptr;

    static inline const QString INDENT = QStringLiteral("    ");

protected:
    void keyPressEvent(QKeyEvent *e) override;
};

} // namespace velmora
