#include "app/common_visuals/vmr_status_bar.h"

#include "app/common_visuals/vmr_floating_label.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QLabel>

#include <algorithm>

namespace velmora {

namespace {

VMRFloatingLabel *make_floating_label(QWidget *parent)
{
    auto *label = new VMRFloatingLabel(parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    label->hide();
    return label;
}

} // namespace

VMRStatusBar::VMRStatusBar(QWidget *parent)
    : QStatusBar(parent),
      status_label(new QLabel(this)),
      floating_status_label(make_floating_label(parent)),
      floating_status_font_metrics(floating_status_label->font())
{
    status_label->setAlignment(Qt::AlignRight);
    addWidget(status_label, 1);
    // Hidden, the bar keeps its place: the window's tabs and toolbar never move when a message
    // comes or goes.
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide_status_bar_timer.setSingleShot(true);
    connect(&hide_status_bar_timer, &QTimer::timeout, this, &VMRStatusBar::_on_status_bar_timer);
    m_beside_timer.setSingleShot(true);
    connect(&m_beside_timer, &QTimer::timeout, this, [this] { status_label->setText(QString()); });
}

VMRStatusBar::~VMRStatusBar()
{
    // Without a parent window the floating label is ours to free.
    if (floating_status_label && !floating_status_label->parent())
        delete floating_status_label.data();
}

bool VMRStatusBar::notice_held() const
{
    return !m_notice.isEmpty() && !m_notice_until.hasExpired() && currentMessage() == m_notice;
}

void VMRStatusBar::show_notice(const QString &message, int msecs)
{
    if (message.isEmpty())
        return;
    // A notice still unread is kept: the new one joins it.
    QString text = message;
    if (notice_held() && !m_notice.contains(message))
        text = m_notice + QStringLiteral("  |  ") + message;
    else if (notice_held())
        text = m_notice;
    const int left = notice_held() ? int(m_notice_until.remainingTime()) : 0;
    msecs = std::max({msecs, left, 1});
    m_notice = text;
    m_notice_until = QDeadlineTimer(msecs);
    QStatusBar::showMessage(text, msecs);
    show();
    keep_shown_for(msecs);
}

void VMRStatusBar::show_beside(const QString &message, int msecs)
{
    status_label->setText(message);
    m_beside_timer.start(std::max(msecs, 1));
    keep_shown_for(msecs);
}

void VMRStatusBar::keep_shown_for(int msecs)
{
    if (time_to_hide && !time_to_hide->hasExpired() && time_to_hide->remainingTime() >= msecs)
        return;
    set_timer_to_hide(msecs);
}

void VMRStatusBar::end_message(const QString &message)
{
    if (message.isEmpty())
        return;
    if (status_label->text() == message) {
        m_beside_timer.stop();
        status_label->setText(QString());
    }
    if (currentMessage() == message && !notice_held())
        QStatusBar::clearMessage();
}

void VMRStatusBar::showMessage(const QString &message, int msecs)
{
    // A notice is not overwritten before its time: what comes meanwhile shows beside it.
    if (!message.isEmpty() && notice_held()) {
        show_beside(message, msecs);
        return;
    }
    QStatusBar::showMessage(message, msecs);
    if (!message.isEmpty()) {
        show();
        set_timer_to_hide(msecs);
    }
}

void VMRStatusBar::show_floating(const QString &message)
{
    QWidget *owner = parentWidget();
    if (!owner || !floating_status_label)
        throw velmoracore::ValueError(QStringLiteral("The status bar has no window to float a label over"));
    floating_status_label->setText(message);
    if (message.isEmpty()) {
        // An empty box in the window colour would only hide what is beneath it.
        floating_status_label->hide();
        return;
    }
    const int msg_width = floating_status_font_metrics.horizontalAdvance(message);
    const int msg_height = floating_status_font_metrics.height();
    const QRect window_rect = owner->window()->geometry();
    floating_status_label->setGeometry(window_rect.width() - msg_width - 38,
                                       window_rect.height() - msg_height - 10, msg_width + 10,
                                       msg_height + 5);
    const QColor c = palette().color(QPalette::Window);
    floating_status_label->setStyleSheet(
        QStringLiteral("background-color: rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()));
    floating_status_label->show();
    floating_status_label->raise();
}

void VMRStatusBar::showMessage2(const QString &message, int msecs, bool use_floating_label)
{
    if (use_floating_label) {
        try {
            show_floating(message);
        } catch (...) {
            if (floating_status_label) {
                floating_status_label->setText(QString());
                floating_status_label->hide();
            }
            if (velmoracore::CoreDef::DEBUG)
                velmoracore::get_logger().warning(QStringLiteral("Could not display floating status label"), true);
            use_floating_label = false;
        }
    }
    if (!use_floating_label) {
        status_label->setText(message);
        if (!message.isEmpty())
            show();
    }
    if (!message.isEmpty()) {
        if (notice_held())
            keep_shown_for(msecs);
        else
            set_timer_to_hide(msecs);
    }
}

void VMRStatusBar::clearMessage()
{
    status_label->setText(QString());
    // Clearing the line ends what was shown for a task, never an unread notice.
    if (!notice_held())
        QStatusBar::clearMessage();
}

void VMRStatusBar::clear_messages_and_hide()
{
    m_notice.clear();
    m_beside_timer.stop();
    QStatusBar::clearMessage();
    status_label->setText(QString());
    hide();
    if (floating_status_label) {
        floating_status_label->setText(QString());
        floating_status_label->hide();
    }
}

bool VMRStatusBar::has_messages() const
{
    return !currentMessage().isEmpty() || !status_label->text().isEmpty()
        || (floating_status_label && !floating_status_label->text().isEmpty());
}

void VMRStatusBar::set_timer_to_hide(int msecs)
{
    try {
        time_to_hide = QDeadlineTimer(std::max(0, msecs));
        hide_status_bar_timer.start(int(time_to_hide->remainingTime()));
    } catch (...) {
        clear_messages_and_hide();
    }
}

void VMRStatusBar::_on_status_bar_timer()
{
    if (!time_to_hide)
        return;
    if (time_to_hide->hasExpired()) {
        clear_messages_and_hide();
        return;
    }
    hide_status_bar_timer.start(int(time_to_hide->remainingTime()));
}

} // namespace velmora
