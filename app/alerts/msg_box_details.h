#pragma once

#include <QString>

class QMessageBox;

namespace velmora {

// A message box's details, shown under it by its "Show Details..." button. Qt's own details
// box lays out each line whole, and one line naming a long column or value held the window for
// a second: these show such a line's start and how much more there is, while a copy (in the
// details, or the box's own Ctrl+C of what is selected in them) takes the whole text.
struct MsgBoxDetails {
    static inline const QString SHOW = QStringLiteral("Show Details...");
    static inline const QString HIDE = QStringLiteral("Hide Details...");

    // Gives a box its details, hidden until its button is pressed; once, before it is shown.
    static void set(QMessageBox *box, const QString &details);
    // The whole details of a box, whichever way it was given them; empty when it has none.
    static QString of(const QMessageBox *box);
};

} // namespace velmora
