#pragma once

#include "app/runtime_snapshot/status_bar_iface.h"

#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

#include <optional>

class QLabel;

namespace velmora {

class VMRFloatingLabel;

// The main window's status bar. It is on screen only while it has a message: showMessage
// (the temporary message) and showMessage2 (the in-bar label, or a floating label over the
// window's bottom-right corner) arm one deadline, and when the latest message's time is up
// every message is cleared and the bar and the floating label hide.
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
    void end_message(const QString &message) override;
    // A notice is shown and its time is not up.
    bool notice_held() const;
    void clear_messages_and_hide();
    bool has_messages() const;
    // The bar may clear and hide msecs from now; replaces any earlier deadline.
    void set_timer_to_hide(int msecs);

    QLabel *status_label = nullptr;
    QPointer<VMRFloatingLabel> floating_status_label;
    QFontMetrics floating_status_font_metrics;
    // Single-shot, armed for the time left to the deadline.
    QTimer hide_status_bar_timer;
    // On a monotonic clock; absent until the first message.
    std::optional<QDeadlineTimer> time_to_hide;

private Q_SLOTS:
    void _on_status_bar_timer();

private:
    void show_floating(const QString &message);
    // Shown in the bar's own label, beside a held notice, for msecs.
    void show_beside(const QString &message, int msecs);
    // A deadline that only moves later.
    void keep_shown_for(int msecs);
    QString m_notice;
    QDeadlineTimer m_notice_until;
    QTimer m_beside_timer;
};

} // namespace velmora
