#pragma once

#include <QString>
#include <QStringList>

class QStatusBar;

namespace velmora {

class AppState;

// What the application state and the rest of the application use of the main window's
// status bar. VMRStatusBar (a QStatusBar) implements it; the names and defaults match
// QStatusBar's own where they overlap, so a VMRStatusBar's overrides also hide those.
class StatusBarIface {
public:
    // Unbinds itself from the application state, so that nothing reaches a destroyed bar.
    virtual ~StatusBarIface();

    // Shows a text for msecs milliseconds.
    virtual void showMessage(const QString &text, int msecs = 1000) = 0;
    // Shows a text for msecs milliseconds, in the floating label when use_floating_label.
    virtual void showMessage2(const QString &text, int msecs, bool use_floating_label = true) = 0;
    virtual void clearMessage() = 0;
    // A notice the user must get to read (a warning, a worker that became ready): shown for
    // msecs, and no other message replaces it meanwhile (they show beside it); a notice
    // coming meanwhile joins it.
    // The base shows it as any message.
    virtual void show_notice(const QString &text, int msecs) { showMessage(text, msecs); }
    // Warnings as a notice that says how many there are; the bar opens them all, each whole,
    // when the notice is clicked. The base shows the notice only.
    virtual void show_warnings(const QStringList &warnings, int msecs);
    // The notice's text for these warnings: the first one's first line, after how many there
    // are when that line is not all of them.
    static QString warnings_notice(const QStringList &warnings);
    // Ends a busy text: cleared wherever it still shows; a later text stays.
    virtual void end_message(const QString &text);

    // The widget itself.
    virtual QStatusBar *status_bar() = 0;

    // Set by AppState::set_main_win; the status bar reads the application state through it.
    AppState *runtime_snapshot = nullptr;
};

} // namespace velmora
