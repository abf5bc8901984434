#pragma once

#include <QPlainTextDocumentLayout>
#include <QTextCursor>

#include <deque>

class QPlainTextEdit;

namespace velmora {

// A plain text box's layout that keeps the glyphs of the last KEPT blocks it lays out: Qt throws
// a block's glyphs away once it is laid out and shapes it again to draw it, and shaping a colour
// glyph (an emoji, a keycap, a flag) loads it again, PNG decode included.
class KeptGlyphsLayout : public QPlainTextDocumentLayout {
public:
    using QPlainTextDocumentLayout::QPlainTextDocumentLayout;
    static constexpr std::size_t KEPT = 512;

    // Gives a box a document of its own so laid out, its default font kept: called before
    // anything else (a highlighter) takes the box's document.
    static void install(QPlainTextEdit *box);

    QRectF blockBoundingRect(const QTextBlock &block) const override;

protected:
    void documentChanged(int from, int removed, int added) override;

private:
    void keep(const QTextBlock &block, bool again);

    std::deque<QTextCursor> m_kept;
};

} // namespace velmora
