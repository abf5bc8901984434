/*
 * Shows a worksheet's activity log as a filtered column of bubbles and passes newly typed comments
 * on. A refresh through initialize drops all bubbles and builds new ones from the entries that
 * pass the current filter. A new comment goes to comment_sink if one is set, otherwise to the
 * worksheet, and the owner's callback is told afterwards.
 */
#include "worksheet/sheet_pane_layout/ws_colab_widget.h"

#include "app/alerts/msg_box.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"

#include <QScrollBar>

namespace velmora {

using velmoracore::Activity;

WSColabWidget::WSColabWidget(QWidget *parent, std::function<void()> on_comment_entry)
    : QWidget(parent),
      logger(velmoracore::log_manager_glbl().get_logger()),
      runtime_snapshot(runtime_snapshot_glbl()),
      _on_comment_entry(std::move(on_comment_entry)),
      core_conf(velmoracore::core_conf_glbl())
{
    setup_teamwork_form(ui, this);
    connect(ui.add_msg_tool_button, &QToolButton::clicked, this, [this]() { _on_add_msg_button_clicked(); });
    // The scroll range changes only once the layout has taken in a new bubble, so scrolling on
    // this signal reaches the true bottom; scrolling right after adding would use the old maximum.
    connect(ui.scroll_area->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this](int min, int max) { _on_scroll_bar_move_to_bottom(min, max); });
}

void WSColabWidget::initialize(velmoracore::WorksheetManager *wsm_, std::optional<ColabTask> task_)
{
    // The pointer is kept without ownership, so the worksheet manager must outlive its use here.
    // Null is allowed: the log then counts as empty and the pane ends up cleared.
    wsm = wsm_;
    if (task_)
        task = *task_;
    _clear_activity_widgets();
    for (const Activity &a : _get_filtered_logs())
        _append_activity_widget(a);
}

QList<Activity> WSColabWidget::_get_filtered_logs() const
{
    QList<Activity> out;
    if (!wsm)
        return out;
    for (const Activity &a : wsm->ws.activity_log.entries())
        if (_filter_log_by_task(a))
            out << a;
    return out;
}

bool WSColabWidget::_filter_log_by_task(const Activity &a) const
{
    switch (task) {
    case ColabTask::VIEW_COMMENTS:
        return a.kind == Activity::Kind::COMMENT;
    case ColabTask::VIEW_SYS_ALL_ACTIVITY:
        return a.kind == Activity::Kind::SYSTEM;
    case ColabTask::VIEW_SYS_ERR_ACTIVITY:
        return a.kind == Activity::Kind::SYSTEM && a.state == Activity::State::ERROR;
    case ColabTask::VIEW_ALL:
        break;
    }
    return true;
}

void WSColabWidget::_clear_activity_widgets()
{
    for (QWidget *w : widgets) {
        w->setParent(nullptr);
        delete w;
    }
    // The list must not keep the deleted pointers, or the next refresh would delete them a second
    // time.
    widgets.clear();
}

void WSColabWidget::_append_activity_widget(const Activity &a)
{
    QWidget *bubble = nullptr;
    // A comment is the user's own only if its author equals the current username exactly. Entries
    // that are not comments get the activity bubble whoever wrote them.
    if (a.kind == Activity::Kind::COMMENT && a.author == QString(core_conf.current_username))
        bubble = new WSColabOutboundMsgWidget(this, a);
    else if (a.kind == Activity::Kind::COMMENT)
        bubble = new WSColabInboundMsgWidget(this, a);
    else
        bubble = new WSColabActivityWidget(this, a);
    ui.scroll_area_vl->setAlignment(Qt::AlignBottom);
    ui.scroll_area_vl->addWidget(bubble, 0, Qt::AlignBottom);
    widgets << bubble;
}

void WSColabWidget::_on_add_msg_button_clicked()
{
    const QString text = ui.msg_text_edit->value();
    if (text.isEmpty())
        return;
    // Never refreshed: no worksheet to hold the comment.
    if (!wsm)
        return;
    try {
        if (comment_sink)
            comment_sink(text);
        else
            wsm->add_comment(text);
    } catch (const std::exception &e) {
        // The typed text stays in the editor so nothing is lost.
        const QString details = dynamic_cast<const velmoracore::VMRError *>(&e)
                                    ? static_cast<const velmoracore::VMRError &>(e).message()
                                    : QString::fromUtf8(e.what());
        logger.error(QStringLiteral("Adding a comment failed: ") + details);
        MsgBox(this).error(QStringLiteral("The comment could not be added."), {.details = details});
        return;
    }
    // Reached only when the comment was accepted. No bubble is added here, so the callback is the
    // owner's chance to refresh the pane.
    ui.msg_text_edit->set_value(QString());
    if (_on_comment_entry)
        _on_comment_entry();
}

void WSColabWidget::_on_scroll_bar_move_to_bottom(int, int max_index)
{
    ui.scroll_area->verticalScrollBar()->setValue(max_index);
}

} // namespace velmora
