#pragma once

#include "forms/teamwork_form/teamwork_form.h"
#include "worksheet/sheet_pane_layout/colab_task.h"
#include "worksheet/sheet_pane_layout/ws_colab_bubbles.h"

#include "core/data/activity_log.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

namespace velmoracore {
class CoreConf;
class Logger;
class WorksheetManager;
} // namespace velmoracore

namespace velmora {

class AppState;

// The activity pane: the worksheet's activity log as a column of bubbles, filtered, held at
// the newest entry, and an editor that hands new comments to the worksheet.
class WSColabWidget : public QWidget {
public:
    WSColabWidget(QWidget *parent, std::function<void()> on_comment_entry);

    // Shows wsm's log under task (the last filter when none is given), replacing every bubble.
    void initialize(velmoracore::WorksheetManager *wsm, std::optional<ColabTask> task = std::nullopt);
    QList<velmoracore::Activity> _get_filtered_logs() const;
    bool _filter_log_by_task(const velmoracore::Activity &activity_log) const;
    void _clear_activity_widgets();
    void _append_activity_widget(const velmoracore::Activity &activity_log);
    void _on_add_msg_button_clicked();
    void _on_scroll_bar_move_to_bottom(int, int max_index);

    // The bubbles shown, oldest first (the same as widgets).
    QList<QWidget *> bubbles() const { return widgets; }

    velmoracore::Logger &logger;
    AppState &runtime_snapshot;
    velmoracore::WorksheetManager *wsm = nullptr;
    ColabTask task = ColabTask::VIEW_ALL;
    std::function<void()> _on_comment_entry;
    // Test seam: takes a new comment in place of the worksheet's log (null: the log).
    std::function<void(const QString &text)> comment_sink;
    velmoracore::CoreConf &core_conf;
    Ui_TeamworkForm ui;
    QList<QWidget *> widgets;
};

} // namespace velmora
