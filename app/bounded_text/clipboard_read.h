#pragma once

#include <QClipboard>
#include <QString>

#include <optional>

namespace velmora {

// The clipboard's text for a paste. On X11 another program owns it, and Qt waits five seconds,
// three times over, for an owner that never answers: such an owner is asked here instead, on a
// connection of our own, and one that has not answered within OWNER_WAIT_MSECS (from one
// answer to the next, for a large text sent in parts) gives nothing. Qt's own clipboard and other
// platforms are read through Qt.
struct ClipboardRead {
    static constexpr int OWNER_WAIT_MSECS = 1000;
    // std::nullopt when the owner did not answer; an empty text when there is nothing to paste.
    static std::optional<QString> text(QClipboard::Mode mode = QClipboard::Clipboard);
    // Whether the clipboard (or the selection) may hold something to paste, asked of the window
    // system only, never of the owner: a menu's Paste is offered from it without a wait, and
    // reads the clipboard once it is chosen.
    static bool offered(QClipboard::Mode mode = QClipboard::Clipboard);
    // What a paste that got no answer says.
    static QString no_answer_word();
};

} // namespace velmora
