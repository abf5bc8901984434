#include "worksheet/sheet_pane_layout/ws_colab_widget.h"

#include "core/data/worksheet_manager.h"

#include <QScrollBar>
#include <QTimer>

namespace velmora {

namespace {

QString when(const velmoracore::Activity &a)
{
    return a.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

WSColabInboundMsgWidget::WSColabInboundMsgWidget(const velmoracore::Activity &activity, QWidget *parent)
    : QWidget(parent)
{
    setup_teamwork_incoming_form(ui, this);
    const bool is_sys = activity.kind == velmoracore::Activity::Kind::SYSTEM;
    ui.username_label->setText(is_sys ? QStringLiteral("System") : activity.author);
    ui.date_time_label->setText(when(activity));
    ui.content_label->setTextFormat(Qt::PlainText); // outside input: markup shows as typed
    ui.content_label->setText(activity.text);
    if (is_sys && activity.state == velmoracore::Activity::State::ERROR)
        ui.content_label->setStyleSheet(QStringLiteral("background-color: rgb(255, 222, 222);\nborder-radius: 10px;\n"
                                                       "padding: 5px 5px 5px 5px;"));
}

WSColabOutboundMsgWidget::WSColabOutboundMsgWidget(const velmoracore::Activity &activity, QWidget *parent)
    : QWidget(parent)
{
    setup_teamwork_outgoing_form(ui, this);
    ui.date_time_label->setText(when(activity));
    ui.content_label->setTextFormat(Qt::PlainText);
    ui.content_label->setText(activity.text);
}

WSColabWidget::WSColabWidget(std::function<void()> on_comment_entry, QWidget *parent)
    : QWidget(parent), m_on_comment_entry(std::move(on_comment_entry))
{
    setup_teamwork_form(ui, this);
    ui.scroll_area_vl->addStretch(1);
    connect(ui.add_msg_tool_button, &QToolButton::clicked, this, [this]() { _on_add_msg_button_clicked(); });
}

bool WSColabWidget::passes(const velmoracore::Activity &a, ColabTask task)
{
    using K = velmoracore::Activity::Kind;
    switch (task) {
    case ColabTask::VIEW_COMMENTS:
        return a.kind == K::COMMENT;
    case ColabTask::VIEW_SYS_ALL_ACTIVITY:
        return a.kind == K::SYSTEM;
    case ColabTask::VIEW_SYS_ERR_ACTIVITY:
        return a.kind == K::SYSTEM && a.state == velmoracore::Activity::State::ERROR;
    default:
        return true;
    }
}

QList<QWidget *> WSColabWidget::bubbles() const
{
    QList<QWidget *> out;
    for (int i = 0; i < ui.scroll_area_vl->count(); ++i)
        if (QWidget *w = ui.scroll_area_vl->itemAt(i)->widget())
            out << w;
    return out;
}

void WSColabWidget::initialize(velmoracore::WorksheetManager *wsm_, std::optional<ColabTask> task_)
{
    wsm = wsm_;
    if (task_)
        task = *task_;
    for (QWidget *w : bubbles()) {
        ui.scroll_area_vl->removeWidget(w);
        delete w;
    }
    if (!wsm)
        return;
    // A snapshot of the entries (the list is shared, not copied).
    const QList<velmoracore::Activity> entries = wsm->ws.activity_log.entries();
    const QString me = velmoracore::ActivityLog::current_author();
    int at = ui.scroll_area_vl->count() - 1; // before the stretch
    for (const auto &a : entries) {
        if (!passes(a, task))
            continue;
        QWidget *bubble = nullptr;
        if (a.kind == velmoracore::Activity::Kind::COMMENT && a.author == me)
            bubble = new WSColabOutboundMsgWidget(a, ui.scroll_area_widget_contents);
        else
            bubble = new WSColabInboundMsgWidget(a, ui.scroll_area_widget_contents);
        ui.scroll_area_vl->insertWidget(at++, bubble);
    }
    // Newest entries last, in view.
    QTimer::singleShot(0, this, [this]() {
        ui.scroll_area->verticalScrollBar()->setValue(ui.scroll_area->verticalScrollBar()->maximum());
    });
}

void WSColabWidget::_on_add_msg_button_clicked()
{
    const QString text = ui.msg_text_edit->toPlainText();
    if (text.isEmpty() || !wsm)
        return;
    wsm->add_comment(text);
    ui.msg_text_edit->clear();
    if (m_on_comment_entry)
        m_on_comment_entry();
}

} // namespace velmora
