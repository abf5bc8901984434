/*
 * Shows a text with its overlong lines shortened and keeps the full text beside it, so a copy can
 * give back what was left out. Setting a text records which lines were cut and after how many
 * characters. A copy turns the selection's blocks and offsets into places in the full text through
 * that record, with a block's number taken as the line's number.
 */
#include "app/bounded_text/whole_text_view.h"

#include "app/bounded_text/kept_glyphs_layout.h"
#include "app/bounded_text/text_bounds.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>

#include <algorithm>

namespace velmora {

WholeTextView::WholeTextView(QWidget *parent) : QPlainTextEdit(parent)
{
    // Its lines' starts are drawn from the glyphs laid out, not shaped again at each paint.
    KeptGlyphsLayout::install(this);
}

void WholeTextView::set_whole_text(const QString &text, const QString &more)
{
    m_text = text;
    // Cuts and line starts describe the text set before; shown_text() only adds to the cuts, so
    // old ones would stay.
    m_cut.clear();
    m_line_starts.clear();
    setPlainText(shown_text(text, more, &m_cut));
}

QString WholeTextView::shown_text(const QString &text, const QString &more, QHash<int, qsizetype> *cut)
{
    QString out;
    qsizetype start = 0;
    int line_no = 0;
    // The bound is inclusive so that an empty text, or the empty line after a final line feed,
    // still gets its pass; the loop leaves where end meets the text's size.
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        const QStringView line = QStringView(text).mid(start, end - start);
        // A cluster takes at least one character, so a line with no more characters than the limit
        // needs no cluster count.
        if (line.size() > TextBounds::LINE_CLUSTERS && TextBounds::clusters(line, TextBounds::LINE_CLUSTERS) > TextBounds::LINE_CLUSTERS) {
            const qsizetype kept = TextBounds::fitting(line, TextBounds::SHOWN_CLUSTERS,
                                                       qsizetype(TextBounds::SHOWN_CLUSTERS) * TextBounds::CHARS_PER_CLUSTER);
            out += line.first(kept);
            out += more.arg(line.size() - kept);
            if (cut)
                cut->insert(line_no, kept);
        } else {
            out += line;
        }
        if (end == text.size())
            break;
        out += QLatin1Char('\n');
        start = end + 1;
        ++line_no;
    }
    return out;
}

bool WholeTextView::event(QEvent *event)
{
    // A read-only box takes no shortcut of its own, so a window's Copy action (Ctrl+C) would
    // take the key from it and the selection would never be copied.
    if (event->type() == QEvent::ShortcutOverride && isReadOnly()) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            // Once accepted, the key comes back as an ordinary key press, which the base class
            // handles.
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

QMimeData *WholeTextView::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    if (m_cut.isEmpty() || !cursor.hasSelection())
        return QPlainTextEdit::createMimeDataFromSelection();
    const QTextBlock first = document()->findBlock(cursor.selectionStart());
    const QTextBlock last = document()->findBlock(cursor.selectionEnd());
    auto *mime = new QMimeData;
    mime->setText(text_behind(first.blockNumber(), cursor.selectionStart() - first.position(), last.blockNumber(),
                              cursor.selectionEnd() - last.position()));
    return mime;
}

// A place in a shortened line's marker stands for that line's end.
QString WholeTextView::text_behind(int first_line, int first_pos, int last_line, int last_pos) const
{
    if (m_line_starts.isEmpty()) {
        m_line_starts << 0;
        for (qsizetype i = m_text.indexOf(QLatin1Char('\n')); i >= 0; i = m_text.indexOf(QLatin1Char('\n'), i + 1))
            m_line_starts << i + 1;
    }
    // Turns an offset in a shown line into a place in m_text. Say a line of 1,000 characters
    // starts at 0 and keeps 200: offset 200 gives 200, while 201 and beyond lie in the marker and
    // give 1,000, so a selection that ends there takes the hidden rest too.
    const auto at = [&](int line, int pos) -> qsizetype {
        if (line < 0 || line >= m_line_starts.size())
            return m_text.size();
        const qsizetype start = m_line_starts[line];
        const qsizetype length = (line + 1 < m_line_starts.size() ? m_line_starts[line + 1] - 1 : m_text.size()) - start;
        const auto kept = m_cut.constFind(line);
        if (kept != m_cut.cend() && pos > *kept)
            return start + length;
        return start + std::min<qsizetype>(pos, length);
    };
    const qsizetype from = at(first_line, first_pos), to = at(last_line, last_pos);
    return m_text.mid(from, std::max<qsizetype>(0, to - from));
}

} // namespace velmora
