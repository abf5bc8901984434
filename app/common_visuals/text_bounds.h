#pragma once

#include <QString>
#include <QStringView>
#include <QStyledItemDelegate>

class QFontMetrics;
class QLineEdit;
class QWidget;

namespace velmora {

// How much of a text the window lays out and paints. Laying out text costs time for every
// character, and a hundred times more for an emoji (each one a colour bitmap read from its font),
// so a widget never lays out more than it can show: a line edit keeps a bounded text, a cell or a
// header shows a bounded prefix, and a paste into a text box that would give it more than it lays
// out at once is refused with a word. The whole value stays in the data.
//
// The bounds hold for every widget of the application: install() (run when the application
// starts) watches every line edit, text box, combo box and item view as it is polished.
struct TextBounds {
    // A line edit lays out its whole text at every paint: it keeps at most this many characters...
    static constexpr int LINE_EDIT_CHARS = 10'000;
    // ...and at most this many colour glyphs (emoji), in a line edit or in one paste.
    static constexpr qsizetype COLOUR_GLYPHS = 200;
    // What a cell, a header or a tip shows of a text at most.
    static constexpr int SHOWN_CHARS = 300;
    // A rich text box lays out its whole document: a paste adds at most this many characters.
    static constexpr qsizetype BOX_PASTE_CHARS = 10'000;
    // A plain text box lays out only what it shows: a paste adds at most this many characters...
    static constexpr qsizetype PLAIN_PASTE_CHARS = 100'000;
    // ...and no line longer than this, as a long line is laid out whole at every edit.
    static constexpr qsizetype LINE_CHARS = 10'000;
    // How many characters wide a combo box holding a longer text than a cell shows is made.
    static constexpr int LONG_COMBO_CHARS = 30;

    // Whether a character is drawn from a colour bitmap (emoji and pictographs).
    static bool is_colour_glyph(char32_t c);
    static qsizetype colour_glyphs(QStringView text);
    // The length of the longest start of text with at most max_chars characters and max_colour
    // colour glyphs, never half of a surrogate pair.
    static qsizetype fitting(QStringView text, qsizetype max_chars, qsizetype max_colour = COLOUR_GLYPHS);
    // How many characters can cross a width in that font at most (the narrowest ones).
    static int chars_for_width(const QFontMetrics &metrics, int width);
    // The start of text that fits max_chars characters, with "…" when cut.
    static QString shown(const QString &text, int max_chars = SHOWN_CHARS);
    // Why a paste of text into that text box is refused, or empty when it fits.
    static QString paste_refusal(const QString &text, const QWidget *box);
    // The word a field gives when a paste was cut or refused: a tip at the field, also kept in
    // the field's "text_bound_word" property.
    static void tell(QWidget *field, const QString &word);
    // Cuts a line edit's text to its bounds, with a word; false when it fitted.
    static bool bound_line_edit(QLineEdit *edit);

    // Watches the application's widgets (idempotent; needs a QApplication).
    static void install();
};

// The item delegate of every view that uses the default one: a cell is elided from a start of
// its text that covers its width, never from the whole text.
class BoundedTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // How many characters of a text a cell of this width lays out.
    static int shown_chars(const QStyleOptionViewItem &option);

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};

} // namespace velmora
