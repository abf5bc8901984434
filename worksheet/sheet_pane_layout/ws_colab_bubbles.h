#pragma once

#include "forms/teamwork_feed_form/teamwork_feed_form.h"
#include "forms/teamwork_incoming_form/teamwork_incoming_form.h"
#include "forms/teamwork_outgoing_form/teamwork_outgoing_form.h"

#include "core/data/activity_log.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmora {

class AppState;

// The strftime pattern of every bubble's date line.
inline constexpr const char *DATE_STRING_PATTERN = "%d %b %y, %a %H:%M:%S";

// A time as the bubbles show it: in the user's time zone, with English month and day names
// whatever the system locale.
QString format_bubble_date(const QDateTime &time);

// The bubble of a comment by the current user.
class WSColabOutboundMsgWidget : public QWidget {
public:
    explicit WSColabOutboundMsgWidget(QWidget *parent, std::optional<velmoracore::Activity> activity_log = std::nullopt);
    void _set_colors_for_mode();

    Ui_TeamworkOutgoingForm ui;
    AppState &runtime_snapshot;
    std::optional<velmoracore::Activity> activity_log;
};

// The bubble of a comment by another user, headed by that user's name.
class WSColabInboundMsgWidget : public QWidget {
public:
    explicit WSColabInboundMsgWidget(QWidget *parent, std::optional<velmoracore::Activity> activity_log = std::nullopt);
    void _set_colors_for_mode();

    Ui_TeamworkIncomingForm ui;
    AppState &runtime_snapshot;
    std::optional<velmoracore::Activity> activity_log;
};

// The bubble of a system entry, in red when it records a failure.
class WSColabActivityWidget : public QWidget {
public:
    explicit WSColabActivityWidget(QWidget *parent, std::optional<velmoracore::Activity> activity_log = std::nullopt);
    void _set_colors_for_mode();

    Ui_TeamworkFeedForm ui;
    AppState &runtime_snapshot;
    std::optional<velmoracore::Activity> activity_log;
};

} // namespace velmora
