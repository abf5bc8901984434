#include "app/bounded_text/kept_glyphs_layout.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

namespace velmora {

void KeptGlyphsLayout::install(QPlainTextEdit *box)
{
    auto *doc = new QTextDocument(box);
    doc->setDocumentLayout(new KeptGlyphsLayout(doc));
    doc->setDefaultFont(box->document()->defaultFont());
    box->setDocument(doc);
}

QRectF KeptGlyphsLayout::blockBoundingRect(const QTextBlock &block) const
{
    // Known again at each layout, so a block whose cursor an edit moved away is let go too.
    if (block.isValid() && block.layout()->lineCount() == 0)
        const_cast<KeptGlyphsLayout *>(this)->keep(block, true);
    return QPlainTextDocumentLayout::blockBoundingRect(block);
}

void KeptGlyphsLayout::documentChanged(int from, int removed, int added)
{
    // An edit within a block lays it out at once, before its paint.
    const QTextBlock block = document()->findBlock(from);
    if (block.isValid() && block == document()->findBlock(std::max(0, from + std::max(removed, added) - 1)))
        keep(block, false);
    QPlainTextDocumentLayout::documentChanged(from, removed, added);
}

void KeptGlyphsLayout::keep(const QTextBlock &block, bool again)
{
    QTextLayout *layout = block.layout();
    if (layout->cacheEnabled() && !again)
        return;
    layout->setCacheEnabled(true);
    // Known by a cursor, which follows its block through edits; a block it no longer stands on
    // only loses its glyphs early.
    m_kept.emplace_back(block);
    if (m_kept.size() <= KEPT)
        return;
    const QTextBlock oldest = m_kept.front().block();
    m_kept.pop_front();
    if (oldest.isValid() && oldest.layout()->cacheEnabled()) {
        // Its glyphs and lines go (a block's layout reads the block's text, never its own): it
        // is laid out again when next asked for.
        oldest.layout()->setCacheEnabled(false);
        oldest.layout()->setText(QString());
    }
}

} // namespace velmora
