#include "app/bounded_text/value_edit.h"

#include "app/bounded_text/clipboard_read.h"
#include "app/bounded_text/text_bounds.h"

#include "core/base/text_cut.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextBoundaryFinder>
#include <QTimer>

namespace velmora {

namespace {

// What ends a block: the line break it stands for, or none (a line of the value goes on in the
// next block). Qt gives a new block -1, a "\n" typed.
enum End : int { LF = -1, SOFT = ValueEdit::SOFT_END, CR = 2, CRLF = 3, PARAGRAPH = 4, FRAME_START = 5, FRAME_END = 6 };

// The characters a text document takes as a block's end.
bool is_break(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) || c == QChar(0xFDD1);
}

int end_of(QChar c)
{
    switch (c.unicode()) {
    case u'\r':
        return CR;
    case 0x2029:
        return PARAGRAPH;
    case 0xFDD0:
        return FRAME_START;
    case 0xFDD1:
        return FRAME_END;
    default:
        return LF;
    }
}

void append_end(QString &out, int end)
{
    switch (end) {
    case SOFT:
        break;
    case CR:
        out += u'\r';
        break;
    case CRLF:
        out += QStringLiteral("\r\n");
        break;
    case PARAGRAPH:
        out += QChar::ParagraphSeparator;
        break;
    case FRAME_START:
        out += QChar(0xFDD0);
        break;
    case FRAME_END:
        out += QChar(0xFDD1);
        break;
    default:
        out += u'\n';
    }
}

// Inserts text at the cursor (no selection), its lines cut into blocks of a bounded number of
// clusters; the block the cursor ends in is given tail as its end.
void insert_pieces(QTextCursor &cursor, QStringView text, int tail)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (;;) {
        qsizetype j = i;
        while (j < n && !is_break(text[j]))
            ++j;
        for (qsizetype p = i; p < j;) {
            qsizetype len = velmoracore::TextCut::fitting(text.mid(p, j - p), ValueEdit::CHUNK_CLUSTERS, ValueEdit::CHUNK_CHARS);
            if (len <= 0)
                len = std::min<qsizetype>(j - p, text[p].isHighSurrogate() ? 2 : 1);
            cursor.insertText(text.mid(p, len).toString());
            p += len;
            if (p < j) {
                cursor.insertBlock();
                cursor.block().previous().setUserState(SOFT);
            }
        }
        if (j >= n)
            break;
        int end = end_of(text[j]);
        qsizetype next = j + 1;
        if (text[j] == u'\r' && next < n && text[next] == u'\n') {
            end = CRLF;
            ++next;
        }
        cursor.insertBlock();
        cursor.block().previous().setUserState(end);
        i = next;
    }
    cursor.block().setUserState(tail);
}

} // namespace

ValueEdit::ValueEdit(QWidget *parent) : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false);
    setAcceptDrops(false);
    connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
        if (m_collect)
            m_changes.emplace_back(position, removed, added);
    });
}

void ValueEdit::set_value(const QString &value)
{
    if (loading())
        setReadOnly(m_read_only_after);
    QTextDocument *doc = document();
    doc->setUndoRedoEnabled(false);
    doc->clear();
    m_pending = value;
    m_pending_from = 0;
    m_read_only_after = isReadOnly();
    m_load_at = QTextCursor(doc);
    m_cursor_after_load = false;
    load_more();
    setTextCursor(QTextCursor(doc));
}

void ValueEdit::load_more()
{
    // A piece ends between clusters (a line's block is cut there too), never inside a pair.
    qsizetype n = std::min(LOAD_CHARS, m_pending.size() - m_pending_from);
    if (m_pending_from + n < m_pending.size()) {
        const qsizetype around = m_pending_from + n - 64;
        const QString near = m_pending.mid(around, 128);
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, near);
        clusters.setPosition(64);
        if (!clusters.isAtBoundary())
            clusters.toPreviousBoundary();
        if (clusters.position() > 0)
            n = around + clusters.position() - m_pending_from;
    }
    // What follows the insertion ends as the block it is made in does.
    QTextCursor &cursor = m_load_at;
    cursor.beginEditBlock();
    insert_pieces(cursor, QStringView(m_pending).mid(m_pending_from, n), cursor.block().userState());
    cursor.endEditBlock();
    m_pending_from += n;
    if (loading()) {
        setReadOnly(true);
        QTimer::singleShot(0, this, [this] {
            if (loading())
                load_more();
        });
    } else {
        m_pending = QString();
        m_pending_from = 0;
        setReadOnly(m_read_only_after);
        if (m_cursor_after_load) {
            setTextCursor(m_load_at);
            ensureCursorVisible();
        }
    }
}

QString ValueEdit::value() const
{
    const int end = document()->characterCount() - 1;
    if (!loading())
        return value_between(0, end);
    const int at = m_load_at.position();
    QString out = value_between(0, at);
    out += QStringView(m_pending).mid(m_pending_from);
    out += value_between(at, end);
    return out;
}

QString ValueEdit::value_between(int from, int to) const
{
    QString out;
    const QTextDocument *doc = document();
    for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() <= to; b = b.next()) {
        const int start = std::max(from, b.position()) - b.position();
        const int stop = std::min(to, b.position() + b.length() - 1) - b.position();
        out += QStringView(b.text()).mid(start, stop - start);
        // The block's end, when the range goes past it.
        if (b.next().isValid() && to > b.position() + b.length() - 1)
            append_end(out, b.userState());
    }
    return out;
}

template <typename Edit> void ValueEdit::edit_keeping_ends(Edit edit)
{
    const QTextCursor cursor = textCursor();
    const QTextDocument *doc = document();
    // The ends of the blocks about the edit, before it: Qt merging blocks leaves the merged one
    // the first one's end, where the line it now holds ends as the last one did.
    QTextBlock first = doc->findBlock(cursor.selectionStart()), last = doc->findBlock(cursor.selectionEnd());
    for (int k = 0; k < 3 && first.previous().isValid(); ++k)
        first = first.previous();
    for (int k = 0; k < 3 && last.next().isValid(); ++k)
        last = last.next();
    std::vector<std::tuple<int, int, int>> before;
    for (QTextBlock b = first; b.isValid(); b = b.next()) {
        before.emplace_back(b.position(), b.length(), b.userState());
        if (b == last)
            break;
    }
    m_changes.clear();
    m_collect = true;
    edit();
    m_collect = false;
    bool known = true;
    for (const auto &[position, removed, added] : m_changes) {
        // What followed the removed text ended as its old block did; breaks the edit made are
        // ones typed.
        int tail = LF;
        bool found = false;
        if (known)
            for (const auto &[start, length, end] : before)
                if (position + removed >= start && position + removed < start + length) {
                    tail = end;
                    found = true;
                    break;
                }
        if (!found) {
            // A second change within one edit: the block's end as it stands.
            tail = doc->findBlock(position + added).userState();
        }
        known = false;
        const QTextBlock from = doc->findBlock(position), to = doc->findBlock(position + added);
        for (QTextBlock b = from; b.isValid() && b != to; b = b.next())
            b.setUserState(LF);
        QTextBlock(to).setUserState(tail);
    }
    m_changes.clear();
}

void ValueEdit::remove_selection()
{
    if (!textCursor().hasSelection())
        return;
    edit_keeping_ends([this] {
        QTextCursor c = textCursor();
        c.removeSelectedText();
        setTextCursor(c);
    });
}

void ValueEdit::insert_value_text(const QString &text)
{
    if (isReadOnly())
        return;
    remove_selection();
    QTextCursor c = textCursor();
    if (text.size() > LOAD_CHARS) {
        m_pending = text;
        m_pending_from = 0;
        m_read_only_after = false;
        m_load_at = c;
        m_cursor_after_load = true;
        load_more();
        return;
    }
    const int tail = c.block().userState();
    c.beginEditBlock();
    insert_pieces(c, text, tail);
    c.endEditBlock();
    setTextCursor(c);
    ensureCursorVisible();
}

void ValueEdit::paste_from_clipboard()
{
    // One read, bounded as every paste's: an owner that never answers gives nothing, and says so.
    const std::optional<QString> read = ClipboardRead::text();
    if (!read)
        TextBounds::tell(this, ClipboardRead::no_answer_word());
    else if (!read->isEmpty())
        insert_value_text(*read);
}

void ValueEdit::insertFromMimeData(const QMimeData *source)
{
    if (source && source->hasText())
        insert_value_text(source->text());
}

QMimeData *ValueEdit::createMimeDataFromSelection() const
{
    const QTextCursor c = textCursor();
    auto *data = new QMimeData;
    data->setText(value_between(c.selectionStart(), c.selectionEnd()));
    return data;
}

void ValueEdit::keyPressEvent(QKeyEvent *event)
{
    QTextCursor c = textCursor();
    // The two sides of a break between a line's blocks are one place of the value: a step left
    // or right across it starts from its far side.
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        const QTextCursor::MoveMode mode = event->modifiers() & Qt::ShiftModifier ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
        const QTextBlock block = c.block();
        if (event->key() == Qt::Key_Left && c.atBlockStart() && block.previous().isValid() &&
            block.previous().userState() == SOFT) {
            c.setPosition(block.previous().position() + block.previous().length() - 1, mode);
            setTextCursor(c);
        } else if (event->key() == Qt::Key_Right && c.atBlockEnd() && block.next().isValid() && block.userState() == SOFT) {
            c.setPosition(block.next().position(), mode);
            setTextCursor(c);
        }
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier &&
        !(event->modifiers() & Qt::ShiftModifier)) {
        insert_value_text(QStringLiteral("\n"));
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste_from_clipboard();
        event->accept();
        return;
    }
    // A break between a line's blocks is no character: Backspace and Delete at it take the
    // character on its other side.
    if (!c.hasSelection() && mods == Qt::NoModifier) {
        if (event->key() == Qt::Key_Backspace && c.atBlockStart() && c.block().previous().isValid() &&
            c.block().previous().userState() == SOFT && c.block().previous().length() > 1) {
            c.setPosition(c.block().previous().position() + c.block().previous().length() - 1);
            setTextCursor(c);
        } else if (event->key() == Qt::Key_Delete && c.atBlockEnd() && c.block().next().isValid() &&
                   c.block().userState() == SOFT && c.block().next().length() > 1) {
            c.setPosition(c.block().next().position());
            setTextCursor(c);
        }
    }
    edit_keeping_ends([this, event] { QPlainTextEdit::keyPressEvent(event); });
}

void ValueEdit::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    if (!menu)
        return;
    // Cut and Delete go through the edit that keeps the blocks' ends; Paste through the insert.
    if (QAction *cut = menu->findChild<QAction *>(QStringLiteral("edit-cut"))) {
        QObject::disconnect(cut, &QAction::triggered, nullptr, nullptr);
        connect(cut, &QAction::triggered, this, [this] {
            QGuiApplication::clipboard()->setText(value_between(textCursor().selectionStart(), textCursor().selectionEnd()));
            remove_selection();
        });
    }
    if (QAction *del = menu->findChild<QAction *>(QStringLiteral("edit-delete"))) {
        QObject::disconnect(del, &QAction::triggered, nullptr, nullptr);
        connect(del, &QAction::triggered, this, [this] { remove_selection(); });
    }
    if (QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"))) {
        QObject::disconnect(paste, &QAction::triggered, nullptr, nullptr);
        connect(paste, &QAction::triggered, this, [this] { paste_from_clipboard(); });
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

} // namespace velmora
