#pragma once

#include <QPlainTextEdit>

#include <functional>

class QMimeData;

namespace velmora {

// A log view that may show less than its text (a long line in part): a copy, a drag or the
// selection clipboard takes the text behind what is selected, not the shortened lines.
class LogTextEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    // The text behind a selection from (line, position) to (line, position) of what is shown;
    // unset, the selection as shown.
    std::function<QString(int first_line, int first_pos, int last_line, int last_pos)> text_behind;

protected:
    QMimeData *createMimeDataFromSelection() const override;
};

} // namespace velmora
