#pragma once

#include "app/runtime_snapshot/status_bar_iface.h"

#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

#include <optional>

class QDialog;
class QLabel;
class QPaintEvent;
class QShowEvent;

namespace velmora {

class VMRFloatingLabel;

// The main window's status bar. It is on screen only while it has a message: showMessage
// (the temporary message) and showMessage2 (the in-bar label, or a floating label over the
// window's bottom-right corner) arm one deadline, and when the latest message's time is up
// every message is cleared and the bar and the floating label hide.
// The line's two texts, the temporary message (message_label, on the left) and the in-bar
// label (status_label, on the right), are widgets of their own that share the bar's width
// and never overlap: a text that does not fit is elided and shown whole in its tooltip.
class VMRStatusBar : public QStatusBar, public StatusBarIface {
    Q_OBJECT
public:
    explicit VMRStatusBar(QWidget *parent);
    ~VMRStatusBar() override;

    QStatusBar *status_bar() override { return this; }

public Q_SLOTS:
    // These replace QStatusBar's slots of the same names.
    void showMessage(const QString &message, int msecs = 1000) override;
    void showMessage2(const QString &message, int msecs, bool use_floating_label = true) override;
    void clearMessage() override;

public:
    void show_notice(const QString &message, int msecs) override;
    void show_warnings(const QStringList &warnings, int msecs) override;
    // The warnings the notice on the line stands for; a click on it opens them all.
    bool warnings_clickable() const;
    // Opens (or raises) the window that shows every warning of the notice, each whole.
    void open_warnings();
    QPointer<QDialog> warnings_window;
    // Once the notice's time is up, warnings not yet opened stay reachable here, on the bar's
    // right end, until they are opened or others replace them.
    QLabel *unread_warnings = nullptr;
    void end_message(const QString &message) override;
    // A notice is shown and its time is not up.
    bool notice_held() const;
    void clear_messages_and_hide();
    bool has_messages() const;
    // The bar may clear and hide msecs from now; replaces any earlier deadline.
    void set_timer_to_hide(int msecs);

    QLabel *status_label = nullptr;
    // Shows currentMessage(); QStatusBar's own drawing of it is switched off.
    QLabel *message_label = nullptr;
    QPointer<VMRFloatingLabel> floating_status_label;
    QFontMetrics floating_status_font_metrics;
    // Single-shot, armed for the time left to the deadline.
    QTimer hide_status_bar_timer;
    // On a monotonic clock; absent until the first message.
    std::optional<QDeadlineTimer> time_to_hide;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void _on_status_bar_timer();

private:
    void show_floating(const QString &message);
    // The floating label's place: over the window's bottom-right corner, or just above the
    // bar while the bar is on screen, so that it covers none of the bar's texts.
    void _place_floating();
    void _set_status_text(const QString &text);
    // Shown in the bar's own label, beside a held notice, for msecs.
    void show_beside(const QString &message, int msecs);
    // A deadline that only moves later.
    void keep_shown_for(int msecs);
    // Holds text as the notice for msecs at least, and as long as the notice held before.
    void _hold_notice(const QString &text, int msecs);
    QWidget *m_line = nullptr;
    QString m_notice;
    QDeadlineTimer m_notice_until;
    QTimer m_beside_timer;
    // Shows unread_warnings while warnings are unread and their notice is not on the line.
    void _show_unread();
    // The notice's warnings; those not opened yet, of any notice; those the window shows.
    QStringList m_warnings;
    QStringList m_unread;
    QStringList m_shown_warnings;
    QString m_warnings_notice;
};

} // namespace velmora
