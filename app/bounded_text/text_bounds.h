#pragma once

#include <QString>
#include <QStringView>
#include <QStyledItemDelegate>

class QFontMetrics;
class QLabel;
class QLineEdit;
class QMenu;
class QWidget;

namespace velmora {

// How much of a text the window lays out and paints. Laying out text costs time for every
// grapheme cluster, and far more for one drawn from a colour font (an emoji, a flag, a keycap, a
// family joined by ZWJ), so a widget never lays out more clusters than it can show, whatever they
// are: a cell, a header, a title or a combo box's label paints an elided start of its text, a
// line edit holding a value longer than it lays out shows an elided start of it and is edited in
// a box, and a paste that would give a text box that lays out whole lines (a QTextEdit, a plain
// QPlainTextEdit) more than it lays out at once is refused with a word. The boxes that hold
// lines in bounded blocks (ValueEdit: the value box and every box of the application a user
// types lines into) take any paste whole. A widget never changes a value: the field and the
// data hold it whole.
//
// The bounds hold for every widget of the application: install() (run when the application
// starts) watches every line edit, text box, combo box and item view as it is made and polished.
struct TextBounds {
    // A line edit lays out its whole text at every paint and key: past this many grapheme
    // clusters (or code units, as one cluster may carry any number of marks) it shows an elided
    // start of its value and holds the whole of it.
    static constexpr qsizetype LINE_EDIT_CLUSTERS = 300;
    static constexpr qsizetype LINE_EDIT_CHARS = 3'000;
    // What a cell, a header, a title or a tip shows of a text at most, in clusters.
    static constexpr int SHOWN_CLUSTERS = 300;
    // Code units a shown start may take per cluster at most.
    static constexpr int CHARS_PER_CLUSTER = 8;
    // A rich text box lays out its whole document: it holds at most this many characters.
    static constexpr qsizetype BOX_CHARS = 20'000;
    // A plain text box lays out only the lines it shows: it holds at most this many characters
    // (a ValueEdit, any number)...
    static constexpr qsizetype PLAIN_BOX_CHARS = 1'000'000;
    // ...and, in either, no line longer than this, as the line being edited is laid out whole at
    // every key, and a box that does not wrap draws its lines whole.
    static constexpr qsizetype LINE_CLUSTERS = 1'000;
    static constexpr qsizetype LINE_CHARS = 10'000;
    // How many characters wide a combo box holding a longer text than a cell shows is made.
    static constexpr int LONG_COMBO_CHARS = 30;

    // The grapheme clusters of text, counted up to limit + 1 at most.
    static qsizetype clusters(QStringView text, qsizetype limit = -1);
    // The length of the longest start of text with at most max_clusters grapheme clusters and
    // max_chars code units; it ends between clusters unless one cluster alone is longer than
    // max_chars, and never inside a surrogate pair.
    static qsizetype fitting(QStringView text, qsizetype max_clusters, qsizetype max_chars);
    // How many clusters can cross a width in that font at most (the narrowest characters).
    static int chars_for_width(const QFontMetrics &metrics, int width);
    // The start of text that fits max_clusters clusters, with "…" when cut.
    static QString shown(const QString &text, int max_clusters = SHOWN_CLUSTERS);
    // The start of text that fits width in that font, with "…" when cut, laying out no more
    // than a start of it: a name set into a label, which grows its dialog to the whole text.
    static QString fitted(const QString &text, const QFontMetrics &metrics, int width);
    // The text with each word wider than room in that font made breakable between any two of
    // its grapheme clusters (a zero-width space): a word-wrapped label wraps only at spaces and
    // grows its window to its widest word (a path, a long column name, a peer's token).
    // A text broken so stays so.
    static QString breakable(const QString &text, const QFontMetrics &metrics, int room);
    static constexpr char16_t ZERO_WIDTH_SPACE = 0x200B;
    // Sets a word-wrapped label's text from outside (a path, a name, a peer's reason), each word
    // wider than WIDE_WORD breakable: the label never widens its window.
    static void set_wrapped_text(QLabel *label, const QString &text);
    static constexpr int WIDE_WORD = 300;
    // Why a paste of text into that text box at its cursor is refused, or empty when the box's
    // content with it fits.
    static QString paste_refusal(const QString &text, const QWidget *box);
    // The word a field gives when a paste was refused or a value is shown in part: a tip at the
    // field, also kept in the field's "text_bound_word" property.
    static void tell(QWidget *field, const QString &word);
    // Whether a line edit's text is longer than it lays out.
    static bool is_long(QStringView text);
    // Sets a line edit's text whole, never laying out more of it than it shows: the way to fill
    // a field with a value from the data. Any other setText works too, at the cost of one layout.
    static void set_text(QLineEdit *edit, const QString &text);
    // Whether a line edit holds a value it shows in part (its whole text, an elided view).
    static bool shows_in_part(const QLineEdit *edit);
    // The box that edits a line edit's whole value, opened by a double-click, F2 or a key typed
    // into a field that shows its value in part; OK sets the value. Null when none is open.
    static QWidget *open_value_box(QLineEdit *edit);

    // The edit menu of a line edit, a spin box or a text box (Undo to Select All, a spin box's
    // steps), as Qt's own but reading no clipboard: Paste is offered while the clipboard has an
    // owner (ClipboardRead::offered) and reads it once when chosen. Its actions are named as
    // Qt's ("edit-undo", ..., "edit-paste", "edit-delete", "select-all"). The fields of Qt's
    // own classes get it at a right-click; null for any other widget.
    static QMenu *edit_menu(QWidget *field);

    // A text box the program fills with a value longer than a line of it lays out (a filter
    // on a long value from the data) holds it whole and shows a read-only start of it, until
    // a short text is set; text_of gives the whole value whichever it shows.
    static void set_box_text(QWidget *box, const QString &text);
    static QString text_of(const QWidget *box);

    // Watches the application's widgets (idempotent; needs a QApplication).
    static void install();
};

// The item delegate of every view that uses the default one: a cell is elided from a start of
// its text that covers its width, never from the whole text.
class BoundedTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // How many clusters of a text a cell of this width lays out.
    static int shown_chars(const QStyleOptionViewItem &option);

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};

} // namespace velmora
