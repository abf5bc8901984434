#pragma once

#include <QList>
#include <QStringList>

class QComboBox;
class QLabel;
class QWidget;

namespace velmora {

// Keeps a dialog's widgets, and so its OK and Cancel, where the pointer left them as the user's
// choices change what the dialog says: a line that comes and goes keeps its room, a text keeps
// the lines it was given, a selector is as wide as its widest entry from the start.
class PlaceKeeper {
public:
    // The label wraps its words in exactly `lines` lines of the width the layout gives it, hidden
    // or shown: a longer text is cut in its paint, the last line elided, and is whole in its
    // tooltip; the label's text stays whole.
    static void keep_lines(QLabel *label, int lines);
    // The word-wrapped label, which shows one of texts at a time, is as tall as the tallest of them
    // would be at the width the layout gives it, whichever it shows.
    static void keep_room_of_tallest(QLabel *label, const QStringList &texts);
    // The label, which shows one of texts at a time, each in the lines it holds, is as large as the
    // largest of them from the start, hidden or shown.
    static void keep_room_of_largest(QLabel *label, const QStringList &texts);
    // The widget keeps its room in the layout while hidden.
    static void keep_room_when_hidden(QWidget *widget);
    // The widgets, which sit in one box layout and show one at a time, take turns in one place,
    // where the first of them in the layout stood, a place as large as the largest of them
    // whichever shows.
    static void take_turns(const QList<QWidget *> &widgets);
    // The width at which a combo box paints its longest entry whole: the text, the icon with its
    // gap, and the frame and arrow the style draws around the label.
    static int width_for_entries(const QComboBox *combo);
};

} // namespace velmora
