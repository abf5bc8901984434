#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>

#include <tuple>
#include <vector>

class QMimeData;

namespace velmora {

// A plain text box that edits a value whole, whatever its lines' length: a text box lays out a
// line (a block) whole at every key, so each line of the value is shown as blocks of at most
// CHUNK_CLUSTERS grapheme clusters (a line or two of the box: larger blocks cost each key and each
// view the layout of more than is shown), and the breaks between them are no part of the value.
// value() gives it back exact: its characters, its line breaks as they were ("\n", "\r",
// "\r\n", U+2029), none added. Undo is off, as Qt's would give back breaks of its own.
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
    static constexpr qsizetype LOAD_CHARS = 200'000;
    // Inserts text at the cursor in place of the selection, as a paste does.
    void insert_value_text(const QString &text);
    // Pastes what the clipboard holds, read once.
    void paste_from_clipboard();

    // A block's user state when the line goes on in the next block.
    static constexpr int SOFT_END = 1;
    static constexpr qsizetype CHUNK_CLUSTERS = 100;
    static constexpr qsizetype CHUNK_CHARS = 1'000;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    QMimeData *createMimeDataFromSelection() const override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Runs an edit Qt makes, then gives the blocks it touched the ends they stand for.
    template <typename Edit> void edit_keeping_ends(Edit edit);
    void remove_selection();
    QString value_between(int from, int to) const;

    void load_more();

    QString m_pending; // the text being added, from m_pending_from on, at m_load_at
    qsizetype m_pending_from = 0;
    QTextCursor m_load_at;
    bool m_cursor_after_load = false; // a paste leaves the cursor after it
    bool m_read_only_after = false;
    bool m_collect = false;
    std::vector<std::tuple<int, int, int>> m_changes; // position, removed, added
};

} // namespace velmora
