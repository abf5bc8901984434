#pragma once

#include "forms/teamwork_form/teamwork_form.h"
#include "forms/teamwork_incoming_form/teamwork_incoming_form.h"
#include "forms/teamwork_outgoing_form/teamwork_outgoing_form.h"
#include "worksheet/sheet_pane_layout/colab_task.h"

#include "core/data/activity_log.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// The bubble of a comment by another user, or of a system entry.
class WSColabInboundMsgWidget : public QWidget {
public:
    WSColabInboundMsgWidget(const velmoracore::Activity &activity, QWidget *parent = nullptr);
    Ui_TeamworkIncomingForm ui;
};

// The bubble of a comment by the current user.
class WSColabOutboundMsgWidget : public QWidget {
public:
    WSColabOutboundMsgWidget(const velmoracore::Activity &activity, QWidget *parent = nullptr);
    Ui_TeamworkOutgoingForm ui;
};

// The activity pane: the worksheet's activity entries, filtered, and a box to add a comment.
class WSColabWidget : public QWidget {
public:
    WSColabWidget(std::function<void()> on_comment_entry, QWidget *parent = nullptr);

    // Keeps wsm for later comments; a given task becomes the filter. Lists the entries that pass.
    void initialize(velmoracore::WorksheetManager *wsm, std::optional<ColabTask> task = std::nullopt);
    static bool passes(const velmoracore::Activity &activity, ColabTask task);
    void _on_add_msg_button_clicked();

    // The bubbles shown, in order.
    QList<QWidget *> bubbles() const;

    Ui_TeamworkForm ui;
    ColabTask task = ColabTask::VIEW_ALL;
    velmoracore::WorksheetManager *wsm = nullptr;

private:
    std::function<void()> m_on_comment_entry;
};

} // namespace velmora
