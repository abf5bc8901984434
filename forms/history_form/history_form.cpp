#include "forms/history_form/history_form.h"

#include "core/base/vmr_error.h"

#include <QMimeData>
#include <QTextBlock>

namespace velmora {

void setup_history_form(Ui_HistoryForm &ui, QDialog *dialog)
{
    if (!dialog)
        throw velmoracore::TypeError(QStringLiteral("setupUi needs the dialog to build on"));
    ui.setupUi(dialog);
}

QMimeData *LogTextEdit::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    if (!text_behind || !cursor.hasSelection())
        return QPlainTextEdit::createMimeDataFromSelection();
    const QTextBlock first = document()->findBlock(cursor.selectionStart());
    const QTextBlock last = document()->findBlock(cursor.selectionEnd());
    auto *mime = new QMimeData;
    mime->setText(text_behind(first.blockNumber(), cursor.selectionStart() - first.position(), last.blockNumber(),
                              cursor.selectionEnd() - last.position()));
    return mime;
}

} // namespace velmora
