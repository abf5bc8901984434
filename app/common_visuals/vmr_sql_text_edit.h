#pragma once

#include "app/bounded_text/value_edit.h"

namespace velmora {

class VMRSQLHighlighter;

// The SQL editor: Courier New Medium 3 points above the document's default, no wrapping,
// SQL colouring; keys as in QPlainTextEdit. It holds lines of any length (a ValueEdit): read and
// set the query with value() and set_value().
class VMRSQLTextEdit : public ValueEdit {
    Q_OBJECT
public:
    explicit VMRSQLTextEdit(QWidget *parent);

    VMRSQLHighlighter *highlighter = nullptr;
};

} // namespace velmora
