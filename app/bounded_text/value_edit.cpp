#include "app/bounded_text/value_edit.h"

#include "app/bounded_text/clipboard_read.h"
#include "app/bounded_text/kept_glyphs_layout.h"
#include "app/bounded_text/text_bounds.h"

#include "core/base/text_cut.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QPointer>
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
#include <QElapsedTimer>
#include <QSyntaxHighlighter>
#include <QGlyphRun>
#include <QHash>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>

namespace velmora {

namespace {

// What ends a block: the line break it stands for, or none (a line of the value goes on in the
// next block). A block without data ends as a "\n" typed: Qt gives a new block none. The block's
// state is a highlighter's, so the end is kept in the block's user data.
enum End : int { LF = -1, SOFT = 1, CR = 2, CRLF = 3, PARAGRAPH = 4, FRAME_START = 5, FRAME_END = 6 };

struct EndData : QTextBlockUserData {
    explicit EndData(int e) : end(e) {}
    int end;
};

int end_of_block(const QTextBlock &b)
{
    const auto *d = dynamic_cast<const EndData *>(b.userData());
    return d ? d->end : LF;
}

void set_end(QTextBlock b, int end)
{
    if (end == LF) {
        if (b.userData())
            b.setUserData(nullptr);
    } else if (auto *d = dynamic_cast<EndData *>(b.userData())) {
        d->end = end;
    } else {
        b.setUserData(new EndData(end));
    }
}

// The characters of the value a block's end stands for.
int end_chars(int end)
{
    return end == SOFT ? 0 : end == CRLF ? 2 : 1;
}

// Whether a place of a text falls inside a pair that is one place of the value: "\r\n", or a
// surrogate pair.
bool splits(const QString &text, qsizetype i)
{
    return i > 0 && i < text.size() &&
           ((text[i - 1] == u'\r' && text[i] == u'\n') || (text[i - 1].isHighSurrogate() && text[i].isLowSurrogate()));
}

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

// Whether a font draws in colour (bitmaps or layers decoded for each layout): it has one of the
// colour tables. Known by the font itself, never by its names: the box Qt draws a character no
// font of the machine has with is a raw font without a family, and asking it for one ends the
// program. Kept for the program's life (never destroyed: the fonts go with the application).
bool colour_font(const QRawFont &font)
{
    if (!font.isValid())
        return false;
    static auto *seen = new QHash<QRawFont, bool>;
    auto it = seen->find(font);
    if (it == seen->end()) {
        bool colour = false;
        for (const char *table : {"CBDT", "COLR", "sbix", "SVG "})
            colour = colour || !font.fontTable(table).isEmpty();
        it = seen->insert(font, colour);
    }
    return *it;
}

// What clusters cost to lay out and draw in one font, in clusters of a plain font: one the font
// machinery draws from a colour font costs COLOUR_COST. Asked of the fonts a layout of the
// cluster uses, once per cluster and font.
class ClusterCosts {
public:
    static ClusterCosts &of(const QFont &font)
    {
        // Never destroyed: the fonts it holds must not outlive the application's font machinery.
        static auto &by_font = *new QHash<QString, ClusterCosts *>;
        ClusterCosts *&costs = by_font[font.key()];
        if (!costs)
            costs = new ClusterCosts(font);
        return *costs;
    }

    qsizetype cost(QStringView cluster)
    {
        bool colour;
        if (cluster.size() == 1) {
            signed char &k = m_single[cluster[0].unicode()];
            if (k < 0)
                k = measure(cluster) ? 1 : 0;
            colour = k == 1;
        } else {
            const QString text = cluster.toString();
            auto it = m_longer.find(text);
            if (it == m_longer.end())
                it = m_longer.insert(text, measure(cluster));
            colour = *it;
        }
        return colour ? ValueEdit::COLOUR_COST : 1;
    }

private:
    explicit ClusterCosts(const QFont &font) : m_font(font), m_single(0x10000, -1) {}

    bool measure(QStringView text) const
    {
        QTextLayout layout(text.toString(), m_font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        return std::any_of(runs.begin(), runs.end(), [](const QGlyphRun &run) { return colour_font(run.rawFont()); });
    }

    QFont m_font;
    std::vector<signed char> m_single; // by code unit: -1 not known yet
    QHash<QString, bool> m_longer;
};

// The length of the start of a line that makes one block: clusters costing CHUNK_CLUSTERS at
// most, in CHUNK_CHARS code units at most; it ends between clusters unless one cluster alone is
// longer than that, and never inside a surrogate pair.
qsizetype piece_length(QStringView text, ClusterCosts &costs)
{
    const QStringView window = text.first(std::min<qsizetype>(text.size(), ValueEdit::CHUNK_CHARS + 64));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window.data(), window.size());
    qsizetype cost = 0, at = 0;
    while (at < text.size() && cost < ValueEdit::CHUNK_CLUSTERS) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0 || next <= at)
            break;
        if (next > ValueEdit::CHUNK_CHARS) {
            if (at == 0) {
                at = ValueEdit::CHUNK_CHARS;
                if (text[at - 1].isHighSurrogate())
                    --at;
            }
            break;
        }
        const qsizetype c = costs.cost(window.mid(at, next - at));
        if (cost + c > ValueEdit::CHUNK_CLUSTERS && at > 0)
            break;
        cost += c;
        at = next;
    }
    return at;
}

// What a block's text costs, counted up to limit + 1 at most.
qsizetype text_cost(QStringView text, ClusterCosts &costs, qsizetype limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype cost = 0, at = 0;
    while (cost <= limit) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0 || next <= at)
            break;
        cost += costs.cost(text.mid(at, next - at));
        at = next;
    }
    return cost;
}

// Inserts text at the cursor (no selection), its lines cut into blocks of a bounded cost; the
// block the cursor ends in is given tail as its end.
void insert_pieces(QTextCursor &cursor, QStringView text, int tail)
{
    ClusterCosts &costs = ClusterCosts::of(cursor.document()->defaultFont());
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (;;) {
        qsizetype j = i;
        while (j < n && !is_break(text[j]))
            ++j;
        for (qsizetype p = i; p < j;) {
            qsizetype len = piece_length(text.mid(p, j - p), costs);
            if (len <= 0)
                len = std::min<qsizetype>(j - p, text[p].isHighSurrogate() ? 2 : 1);
            cursor.insertText(text.mid(p, len).toString());
            p += len;
            if (p < j) {
                cursor.insertBlock();
                set_end(cursor.block().previous(), SOFT);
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
        set_end(cursor.block().previous(), end);
        i = next;
    }
    set_end(cursor.block(), tail);
}

} // namespace

ValueEdit::ValueEdit(QWidget *parent) : QPlainTextEdit(parent)
{
    // Set before the highlighters of the code boxes take the document.
    KeptGlyphsLayout::install(this);
    setUndoRedoEnabled(false);
    // The next piece of a load or a copy: a timer of no time runs once the events waiting are
    // handled, where an event loop may run a chain of posted calls whole before it reads them
    // (the offscreen platform's does).
    m_next_piece = new QTimer(this);
    m_next_piece->setSingleShot(true);
    m_next_piece->setInterval(0);
    connect(m_next_piece, &QTimer::timeout, this, [this] {
        if (loading())
            load_more();
        else if (copying())
            copy_more();
    });
    connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
        ++m_changes_seen;
        if (m_collect)
            m_changes.emplace_back(position, removed, added);
    });
}

void ValueEdit::set_value(const QString &value)
{
    stop_copy();
    if (loading()) {
        setReadOnly(m_read_only_after);
        hold_scroll_range(false);
    }
    QTextDocument *doc = document();
    doc->setUndoRedoEnabled(false);
    doc->clear();
    m_pending = value;
    m_pending_from = 0;
    m_read_only_after = isReadOnly();
    m_load_at = QTextCursor(doc);
    m_cursor_after_load = false;
    m_undo.clear();
    m_redo.clear();
    load_more();
    setTextCursor(QTextCursor(doc));
}

void ValueEdit::load_more()
{
    // A text of LOAD_CHARS at most comes in at once. A longer one comes in pieces of PIECE_CHARS
    // until LOAD_CHARS or LOAD_MSECS of this turn of the event loop are spent: a piece of colour
    // clusters costs many times one of letters.
    const bool at_once = m_pending.size() <= LOAD_CHARS;
    QElapsedTimer spent;
    spent.start();
    qsizetype loaded = 0;
    do {
        // A piece ends between clusters (a line's block is cut there too), never inside a pair.
        qsizetype n = std::min(at_once ? LOAD_CHARS : PIECE_CHARS, m_pending.size() - m_pending_from);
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
        // While pieces come, the scroll range is read from the blocks' count: measured from the
        // bottom, each piece would lay out its last page of blocks, unseen.
        if (m_pending_from + n < m_pending.size())
            hold_scroll_range(true);
        // What follows the insertion ends as the block it is made in does.
        QTextCursor &cursor = m_load_at;
        cursor.beginEditBlock();
        insert_pieces(cursor, QStringView(m_pending).mid(m_pending_from, n), end_of_block(cursor.block()));
        cursor.endEditBlock();
        m_pending_from += n;
        loaded += n;
    } while (loading() && loaded < LOAD_CHARS && spent.elapsed() < LOAD_MSECS);
    if (loading()) {
        if (!isReadOnly())
            setReadOnly(true);
        m_next_piece->start();
    } else {
        m_pending = QString();
        m_pending_from = 0;
        setReadOnly(m_read_only_after);
        hold_scroll_range(false);
        if (m_cursor_after_load) {
            setTextCursor(m_load_at);
            ensureCursorVisible();
        }
    }
}

void ValueEdit::hold_scroll_range(bool hold)
{
    if (hold == m_holding_range)
        return;
    m_holding_range = hold;
    if (hold)
        m_centre_after = centerOnScroll();
    setCenterOnScroll(hold || m_centre_after);
}

QString ValueEdit::value() const
{
    return value_in(0, document()->characterCount() - 1);
}

QString ValueEdit::value_in(int from, int to) const
{
    const int at = loading() ? m_load_at.position() : -1;
    if (at < from || at > to)
        return value_between(from, to);
    // What a paste still has to add stands at its place.
    QString out = value_between(from, at);
    out += QStringView(m_pending).mid(m_pending_from);
    out += value_between(at, to);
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
            append_end(out, end_of_block(b));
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
        before.emplace_back(b.position(), b.length(), end_of_block(b));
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
            tail = end_of_block(doc->findBlock(position + added));
        }
        known = false;
        const QTextBlock from = doc->findBlock(position), to = doc->findBlock(position + added);
        for (QTextBlock b = from; b.isValid() && b != to; b = b.next())
            set_end(b, LF);
        set_end(to, tail);
        // The highlighter ran before the ends were set: a line comment goes on past a soft end.
        if (auto *highlighter = doc->findChild<QSyntaxHighlighter *>())
            for (QTextBlock b = from; b.isValid(); b = b.next()) {
                highlighter->rehighlightBlock(b);
                if (b == to)
                    break;
            }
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
    record_edit([this, &text] { insert_unrecorded(text); });
}

void ValueEdit::insert_unrecorded(const QString &text)
{
    remove_selection();
    QTextCursor c = textCursor();
    if (text.size() > LOAD_CHARS) {
        m_pending = text;
        m_pending_from = 0;
        m_read_only_after = false;
        m_load_at = c;
        m_cursor_after_load = true;
        // The box's cursor waits at the paste's place until it is whole: following each piece,
        // it would scroll the box through pages of blocks laid out and never seen.
        QTextCursor waiting = c;
        waiting.setKeepPositionOnInsert(true);
        setTextCursor(waiting);
        load_more();
        return;
    }
    const int tail = end_of_block(c.block());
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

namespace {

// The value behind a large selection, put together when a program asks for it: the selection
// clipboard (X11's primary) is given one at each move of a selection, and putting a selection of
// tens of megabytes together takes the UI thread tenths of a second. Once the box changed, the
// selection it stood for is gone and it gives nothing.
class SelectionLater : public QMimeData {
public:
    SelectionLater(const ValueEdit *box, qsizetype from, qsizetype to, std::function<quint64()> changes)
        : m_box(box), m_from(from), m_to(to), m_changes(std::move(changes)), m_at(m_changes())
    {
    }

    bool hasFormat(const QString &mime_type) const override { return mime_type == QLatin1String("text/plain"); }
    QStringList formats() const override { return {QStringLiteral("text/plain")}; }

protected:
    QVariant retrieveData(const QString &mime_type, QMetaType type) const override
    {
        if (mime_type != QLatin1String("text/plain") || !m_box || m_changes() != m_at)
            return QMimeData::retrieveData(mime_type, type);
        return m_box->value_between(m_box->document_position(m_from), m_box->document_position(m_to));
    }

private:
    QPointer<const ValueEdit> m_box;
    qsizetype m_from, m_to;
    std::function<quint64()> m_changes;
    quint64 m_at;
};

} // namespace

QMimeData *ValueEdit::createMimeDataFromSelection() const
{
    const QTextCursor c = textCursor();
    const int from = c.selectionStart(), to = c.selectionEnd();
    if (!m_copy_now && to - from > LOAD_CHARS)
        return new SelectionLater(this, value_position(from), value_position(to), [this] { return m_changes_seen; });
    auto *data = new QMimeData;
    data->setText(value_between(from, to));
    return data;
}

void ValueEdit::copy_selection()
{
    const QTextCursor c = textCursor();
    if (!c.hasSelection())
        return;
    stop_copy();
    const int from = c.selectionStart(), to = c.selectionEnd();
    if (to - from <= LOAD_CHARS || loading()) {
        QGuiApplication::clipboard()->setText(value_between(from, to));
        return;
    }
    m_copied.clear();
    m_copied.reserve(to - from + (to - from) / 50);
    m_copy_at = from;
    m_copy_to = to;
    m_read_only_before_copy = isReadOnly();
    setReadOnly(true);
    copy_more();
}

void ValueEdit::copy_more()
{
    // Pieces of the document until LOAD_MSECS of this turn of the event loop are spent.
    QElapsedTimer spent;
    spent.start();
    do {
        const int stop = int(std::min<qint64>(m_copy_to, qint64(m_copy_at) + 4 * LOAD_CHARS));
        m_copied += value_between(m_copy_at, stop);
        m_copy_at = stop;
    } while (m_copy_at < m_copy_to && spent.elapsed() < LOAD_MSECS);
    if (m_copy_at < m_copy_to) {
        m_next_piece->start();
        return;
    }
    const QString copied = std::move(m_copied);
    stop_copy();
    QGuiApplication::clipboard()->setText(copied);
}

void ValueEdit::stop_copy()
{
    if (!copying())
        return;
    m_copied = QString();
    m_copy_at = m_copy_to = -1;
    setReadOnly(m_read_only_before_copy);
}

bool ValueEdit::soft_end(const QTextBlock &block)
{
    return block.next().isValid() && end_of_block(block) == SOFT;
}

qsizetype ValueEdit::value_position(int document_position) const
{
    const QTextBlock at = document()->findBlock(document_position);
    qsizetype seen = 0;
    for (QTextBlock b = document()->begin(); b.isValid() && b != at; b = b.next())
        seen += b.length() - 1 + end_chars(end_of_block(b));
    return seen + (document_position - at.position());
}

int ValueEdit::document_position(qsizetype value_position) const
{
    qsizetype seen = 0;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        const qsizetype len = b.length() - 1;
        const bool soft = soft_end(b);
        if (value_position < seen + len || (value_position == seen + len && !soft) || !b.next().isValid())
            return int(b.position() + std::min(value_position - seen, len));
        seen += len + end_chars(end_of_block(b));
        // Between the two characters of "\r\n": the next line's start.
        if (value_position < seen)
            return b.next().position();
    }
    return 0;
}

void ValueEdit::select_value(qsizetype anchor, qsizetype position)
{
    QTextCursor c(document());
    c.setPosition(document_position(anchor));
    c.setPosition(document_position(position), QTextCursor::KeepAnchor);
    setTextCursor(c);
}

std::pair<int, int> ValueEdit::line_bounds(int document_position) const
{
    QTextBlock start = document()->findBlock(document_position), end = start;
    while (start.previous().isValid() && soft_end(start.previous()))
        start = start.previous();
    while (soft_end(end))
        end = end.next();
    return {start.position(), end.position() + end.length() - 1};
}

void ValueEdit::record_edit(const std::function<void()> &edit, bool typing, bool anywhere)
{
    if (m_recording) {
        edit();
        return;
    }
    m_recording = true;
    // An edit at the cursor is read in the blocks about the selection, before and after it, so a
    // key costs what it touches, not the value's length; an edit elsewhere (a drop) is read whole.
    const QTextDocument *doc = document();
    const bool whole = anywhere || loading();
    int from = 0, to = 0;
    if (!whole) {
        const QTextCursor cursor = textCursor();
        QTextBlock first = doc->findBlock(cursor.selectionStart()), last = doc->findBlock(cursor.selectionEnd());
        for (int k = 0; k < 3 && first.previous().isValid(); ++k)
            first = first.previous();
        for (int k = 0; k < 3 && last.next().isValid(); ++k)
            last = last.next();
        from = first.position();
        to = last.position() + last.length() - 1;
    }
    const int count_before = doc->characterCount();
    const QString before = whole ? value() : value_in(from, to);
    edit();
    const QString after = whole ? value() : value_in(from, to + doc->characterCount() - count_before);
    m_recording = false;
    rechunk_about_cursor();
    // What changed: the text between the longest common start and end, never inside a pair.
    const qsizetype nb = before.size(), na = after.size(), n = std::min(nb, na);
    qsizetype p = 0;
    while (p < n && before[p] == after[p])
        ++p;
    qsizetype s = 0;
    while (s < n - p && before[nb - 1 - s] == after[na - 1 - s])
        ++s;
    if (p == nb && p == na)
        return;
    while (p > 0 && (splits(before, p) || splits(after, p)))
        --p;
    while (s > 0 && (splits(before, nb - s) || splits(after, na - s)))
        --s;
    const qsizetype at = whole ? 0 : value_position(from);
    Change e{at + p, before.mid(p, nb - s - p), after.mid(p, na - s - p), typing};
    m_redo.clear();
    if (typing && e.removed.isEmpty() && !m_undo.empty()) {
        Change &last = m_undo.back();
        // Typing runs together within a line, as a word processor's does.
        if (last.typing && last.at + last.inserted.size() == e.at && last.inserted.size() < 10'000) {
            last.inserted += e.inserted;
            return;
        }
    }
    m_undo.push_back(std::move(e));
}

void ValueEdit::replace_value(qsizetype at, qsizetype count, const QString &text)
{
    QTextCursor c(document());
    c.setPosition(document_position(at));
    c.setPosition(document_position(at + count), QTextCursor::KeepAnchor);
    setTextCursor(c);
    insert_unrecorded(text);
    rechunk_about_cursor();
}

void ValueEdit::undo()
{
    if (loading() || isReadOnly() || m_undo.empty())
        return;
    Change e = std::move(m_undo.back());
    m_undo.pop_back();
    m_recording = true;
    replace_value(e.at, e.inserted.size(), e.removed);
    m_recording = false;
    e.typing = false;
    m_redo.push_back(std::move(e));
    ensureCursorVisible();
}

void ValueEdit::redo()
{
    if (loading() || isReadOnly() || m_redo.empty())
        return;
    Change e = std::move(m_redo.back());
    m_redo.pop_back();
    m_recording = true;
    replace_value(e.at, e.removed.size(), e.inserted);
    m_recording = false;
    m_undo.push_back(std::move(e));
    ensureCursorVisible();
}

void ValueEdit::rechunk_about_cursor()
{
    // An edit grows or merges only the blocks about the cursor: each is cut again once it holds
    // twice what a block is cut to.
    QTextDocument *doc = document();
    ClusterCosts &costs = ClusterCosts::of(doc->defaultFont());
    QTextBlock b = textCursor().block();
    if (b.previous().isValid())
        b = b.previous();
    for (int k = 0; k < 3 && b.isValid(); ++k) {
        for (;;) {
            const QString text = b.text();
            if (text.size() <= 2 * CHUNK_CLUSTERS / COLOUR_COST ||
                (text.size() <= 2 * CHUNK_CHARS && text_cost(text, costs, 2 * CHUNK_CLUSTERS) <= 2 * CHUNK_CLUSTERS))
                break;
            const qsizetype len = piece_length(text, costs);
            if (len <= 0 || len >= text.size())
                break;
            // One edit: the highlighter runs once the ends are set.
            const int end = end_of_block(b);
            QTextCursor c(doc);
            c.beginEditBlock();
            c.setPosition(b.position() + int(len));
            c.insertBlock();
            set_end(c.block().previous(), SOFT);
            set_end(c.block(), end);
            c.endEditBlock();
            b = c.block();
        }
        b = b.next();
    }
}

bool ValueEdit::event(QEvent *event)
{
    // Undo and Redo are the box's own, before a window's shortcut takes them.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
            (key->key() == Qt::Key_Y && key->modifiers() == Qt::ControlModifier)) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ValueEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Undo)) {
        undo();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Redo) || (event->key() == Qt::Key_Y && event->modifiers() == Qt::ControlModifier)) {
        redo();
        event->accept();
        return;
    }
    // Copy puts the value behind the selection together in pieces; Select All changes no value.
    if (event->matches(QKeySequence::Copy)) {
        copy_selection();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    QTextCursor c = textCursor();
    const QTextCursor::MoveMode mode = event->modifiers() & Qt::ShiftModifier ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
    // The two sides of a break between a line's blocks are one place of the value: a step left
    // or right across it starts from its far side.
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        const QTextBlock block = c.block();
        if (event->key() == Qt::Key_Left && c.atBlockStart() && block.previous().isValid() && soft_end(block.previous())) {
            c.setPosition(block.previous().position() + block.previous().length() - 1, mode);
            setTextCursor(c);
        } else if (event->key() == Qt::Key_Right && c.atBlockEnd() && soft_end(block)) {
            c.setPosition(block.next().position(), mode);
            setTextCursor(c);
        }
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Unwrapped, Home and End go to the start and end of the line of the value, not of its block.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    const bool unwrapped = wordWrapMode() == QTextOption::NoWrap || lineWrapMode() == QPlainTextEdit::NoWrap;
    if ((event->key() == Qt::Key_Home || event->key() == Qt::Key_End) && mods == Qt::NoModifier && unwrapped) {
        const auto [start, end] = line_bounds(c.position());
        c.setPosition(event->key() == Qt::Key_Home ? start : end, mode);
        setTextCursor(c);
        event->accept();
        return;
    }
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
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
            soft_end(c.block().previous()) && c.block().previous().length() > 1) {
            c.setPosition(c.block().previous().position() + c.block().previous().length() - 1);
            setTextCursor(c);
        } else if (event->key() == Qt::Key_Delete && c.atBlockEnd() && soft_end(c.block()) && c.block().next().length() > 1) {
            c.setPosition(c.block().next().position());
            setTextCursor(c);
        }
    }
    // Keys that move or select only, or that the box takes no text from (Escape, Insert), change
    // no value: no need to compare it (a comparison reads the blocks the selection covers).
    const QString typed = event->text();
    const bool types = !typed.isEmpty() && (typed.front().isPrint() || typed.front() == u'\t' ||
                                            typed.front() == u'\r' || typed.front() == u'\n');
    const bool moves = !types && event->key() != Qt::Key_Backspace && event->key() != Qt::Key_Delete &&
                       !event->matches(QKeySequence::Cut) && !event->matches(QKeySequence::DeleteEndOfWord) &&
                       !event->matches(QKeySequence::DeleteStartOfWord) && !event->matches(QKeySequence::DeleteEndOfLine) &&
                       !event->matches(QKeySequence::DeleteCompleteLine);
    if (moves) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const bool typing = !event->text().isEmpty() && event->text().front().isPrint() && !(mods & Qt::ControlModifier);
    // A cut gives the clipboard the value behind the selection at once: it is gone after.
    const bool now = m_copy_now;
    m_copy_now = event->matches(QKeySequence::Cut);
    record_edit([this, event] { edit_keeping_ends([this, event] { QPlainTextEdit::keyPressEvent(event); }); }, typing);
    m_copy_now = now;
}

void ValueEdit::dropEvent(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    if (isReadOnly() || loading() || !data || !data->hasText()) {
        event->ignore();
        return;
    }
    const qsizetype at = value_position(cursorForPosition(event->position().toPoint()).position());
    const bool from_here = event->source() == this || event->source() == viewport();
    const QTextCursor c = textCursor();
    const qsizetype from = value_position(c.selectionStart()), to = value_position(c.selectionEnd());
    if (from_here && from < at && at < to) {
        event->ignore();
        return;
    }
    const bool move = from_here && event->dropAction() == Qt::MoveAction && from < to;
    const QString text = data->text();
    record_edit([&] {
        qsizetype place = at;
        if (move) {
            remove_selection();
            if (place >= to)
                place -= to - from;
        }
        select_value(place, place);
        insert_unrecorded(text);
    }, false, true);
    // A move within the box is made here: the drag's start takes nothing away after it.
    event->setDropAction(from_here ? Qt::CopyAction : event->proposedAction());
    event->accept();
    setFocus();
}

void ValueEdit::mousePressEvent(QMouseEvent *event)
{
    const QTextCursor c = textCursor();
    const int at = cursorForPosition(event->position().toPoint()).position();
    m_press_on_selection =
        event->button() == Qt::LeftButton && c.hasSelection() && at >= c.selectionStart() && at <= c.selectionEnd();
    QPlainTextEdit::mousePressEvent(event);
}

void ValueEdit::mouseMoveEvent(QMouseEvent *event)
{
    // A drag of the selection to another widget may take it away when it ends: as an edit.
    // A drag carries the value behind the selection as it was when it started. Only a press on
    // the selection starts one: a move that extends a selection changes no value.
    const bool now = m_copy_now;
    m_copy_now = m_press_on_selection && (event->buttons() & Qt::LeftButton) && textCursor().hasSelection();
    if (m_copy_now && !isReadOnly() && !loading())
        record_edit([this, event] { edit_keeping_ends([this, event] { QPlainTextEdit::mouseMoveEvent(event); }); }, false, true);
    else
        QPlainTextEdit::mouseMoveEvent(event);
    m_copy_now = now;
}

void ValueEdit::contextMenuEvent(QContextMenuEvent *event)
{
    // Made as Qt's, reading no clipboard: Qt's asks the clipboard's owner, and waits on one that
    // never answers.
    QMenu *menu = TextBounds::edit_menu(this);
    if (!menu)
        return;
    // Undo and Redo are the box's own; Cut and Delete go through the edit that keeps the
    // blocks' ends; Paste through the insert.
    const bool editable = !isReadOnly() && !loading();
    if (QAction *undo_action = menu->findChild<QAction *>(QStringLiteral("edit-undo"))) {
        QObject::disconnect(undo_action, &QAction::triggered, nullptr, nullptr);
        undo_action->setEnabled(editable && can_undo());
        connect(undo_action, &QAction::triggered, this, &ValueEdit::undo);
    }
    if (QAction *redo_action = menu->findChild<QAction *>(QStringLiteral("edit-redo"))) {
        QObject::disconnect(redo_action, &QAction::triggered, nullptr, nullptr);
        redo_action->setEnabled(editable && can_redo());
        connect(redo_action, &QAction::triggered, this, &ValueEdit::redo);
    }
    if (QAction *cut = menu->findChild<QAction *>(QStringLiteral("edit-cut"))) {
        QObject::disconnect(cut, &QAction::triggered, nullptr, nullptr);
        cut->setEnabled(editable && cut->isEnabled());
        connect(cut, &QAction::triggered, this, [this] {
            QGuiApplication::clipboard()->setText(value_between(textCursor().selectionStart(), textCursor().selectionEnd()));
            record_edit([this] { remove_selection(); });
        });
    }
    if (QAction *copy = menu->findChild<QAction *>(QStringLiteral("edit-copy"))) {
        QObject::disconnect(copy, &QAction::triggered, nullptr, nullptr);
        connect(copy, &QAction::triggered, this, &ValueEdit::copy_selection);
    }
    if (QAction *del = menu->findChild<QAction *>(QStringLiteral("edit-delete"))) {
        QObject::disconnect(del, &QAction::triggered, nullptr, nullptr);
        del->setEnabled(editable && del->isEnabled());
        connect(del, &QAction::triggered, this, [this] { record_edit([this] { remove_selection(); }); });
    }
    if (QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"))) {
        QObject::disconnect(paste, &QAction::triggered, nullptr, nullptr);
        paste->setEnabled(editable && paste->isEnabled());
        // Once the menu is gone and the box has its focus back, which would hide its word.
        connect(paste, &QAction::triggered, this, [this] { QTimer::singleShot(0, this, [this] { paste_from_clipboard(); }); });
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

} // namespace velmora
