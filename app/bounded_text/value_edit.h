#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>

#include <functional>
#include <tuple>
#include <vector>

class QMimeData;
class QTimer;
class QTextBlock;

namespace velmora {

// A plain text box that holds a text whole, whatever its lines' length (the box that edits a long
// value, the code and SQL boxes): a text box lays out a line (a block) whole at every key, so each
// line of the text is shown as blocks of at most CHUNK_CLUSTERS grapheme clusters (a line or two
// of the box: larger blocks cost each key and each view the layout of more than is shown), and the
// breaks between them ("soft" ends) are no part of the text. value() gives it back exact: its
// characters, its line breaks as they were ("\n", "\r", "\r\n", U+2029), none added.
// Qt's own undo is off, as it would give back breaks of its own: the box keeps its own, of the
// edits to the value. A block's soft end is kept in its user data, so a highlighter keeps the
// block states. Read and write the text through value() and set_value() only.
class ValueEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ValueEdit(QWidget *parent = nullptr);

    // A value (or a paste) of more than LOAD_CHARS characters is shown from its start at once
    // and the rest is added in pieces from the event loop, the box read-only meanwhile: a
    // document takes tenths of a second per million characters it is given.
    void set_value(const QString &value);
    QString value() const;
    bool loading() const { return m_pending_from < m_pending.size(); }
    static constexpr qsizetype LOAD_CHARS = 50'000;
    static constexpr qsizetype PIECE_CHARS = 5'000;
    static constexpr qint64 LOAD_MSECS = 20;
    // Inserts text at the cursor in place of the selection, as a paste does.
    void insert_value_text(const QString &text);
    // Pastes what the clipboard holds, read once.
    void paste_from_clipboard();
    // Gives the clipboard the value behind the selection. A large selection is put together in
    // pieces from the event loop, the box read-only meanwhile, and given whole once it is.
    void copy_selection();
    bool copying() const { return m_copy_to >= 0; }

    // Whether the line a block holds goes on in the next block.
    static bool soft_end(const QTextBlock &block);
    // Where a document position is in the value, and back (before a soft end, the next block's
    // start is the same place of the value: this gives the next block's).
    qsizetype value_position(int document_position) const;
    int document_position(qsizetype value_position) const;
    // Selects the value's characters from anchor to position.
    void select_value(qsizetype anchor, qsizetype position);
    // The value's characters between two document positions.
    QString value_between(int from, int to) const;
    // The value's text between two document positions, a paste still loading included.
    QString value_in(int from, int to) const;

    // The value's own undo: each edit is kept as what it removed and inserted at its place in
    // the value, typing run together, so an undo gives the value back exact however it is cut.
    bool can_undo() const { return !m_undo.empty(); }
    bool can_redo() const { return !m_redo.empty(); }
    // A block holds clusters costing CHUNK_CLUSTERS at most: a cluster drawn from a colour font
    // (an emoji, a keycap, a flag) costs COLOUR_COST, as the bitmaps it is drawn from are decoded
    // at each layout and paint.
    static constexpr qsizetype CHUNK_CLUSTERS = 100;
    static constexpr qsizetype CHUNK_CHARS = 1'000;
    static constexpr qsizetype COLOUR_COST = 5;

    // Hidden, as they would read or give the text with the breaks of its blocks: value() and
    // set_value() hold it whole.
    QString toPlainText() const = delete;
    void setPlainText(const QString &) = delete;
    void appendPlainText(const QString &) = delete;
    void insertPlainText(const QString &) = delete;

public Q_SLOTS:
    void undo();
    void redo();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    QMimeData *createMimeDataFromSelection() const override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

    // Runs an edit of the value, kept for Undo (typing: run together with the typing before it).
    // The edit is at the cursor, unless anywhere (a drop).
    void record_edit(const std::function<void()> &edit, bool typing = false, bool anywhere = false);
    // The document positions of the start and end of the line of the value a position is in.
    std::pair<int, int> line_bounds(int document_position) const;

private:
    // Runs an edit Qt makes, then gives the blocks it touched the ends they stand for.
    template <typename Edit> void edit_keeping_ends(Edit edit);
    void remove_selection();
    void insert_unrecorded(const QString &text);
    // Replaces count characters of the value at a place with text (an undo's or redo's step).
    void replace_value(qsizetype at, qsizetype count, const QString &text);
    // Cuts the blocks about the cursor back into bounded pieces, once an edit grew them.
    void rechunk_about_cursor();

    void load_more();
    void copy_more();
    void stop_copy();
    // Lays out no blocks for the scroll bar's range (Qt's centring on scroll reads it from the
    // blocks' count), keeping the box's own centring for after.
    void hold_scroll_range(bool hold);

    QTimer *m_next_piece = nullptr; // the next piece of a load or a copy
    QString m_copied; // a copy being put together, of the document from m_copy_at to m_copy_to
    int m_copy_at = -1, m_copy_to = -1;
    bool m_read_only_before_copy = false;
    bool m_press_on_selection = false;
    bool m_copy_now = false; // the selection's data is made at once, for a cut or a drag
    quint64 m_changes_seen = 0; // the document's changes, which a selection's data made later follows
    QString m_pending; // the text being added, from m_pending_from on, at m_load_at
    qsizetype m_pending_from = 0;
    QTextCursor m_load_at;
    bool m_cursor_after_load = false; // a paste leaves the cursor after it
    bool m_read_only_after = false;
    bool m_holding_range = false;
    bool m_centre_after = false;
    bool m_collect = false;
    std::vector<std::tuple<int, int, int>> m_changes; // position, removed, added

    struct Change {
        qsizetype at;
        QString removed, inserted;
        bool typing;
    };
    std::vector<Change> m_undo, m_redo;
    bool m_recording = false;
};

} // namespace velmora
