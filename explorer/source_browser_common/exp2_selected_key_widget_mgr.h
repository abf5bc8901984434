#pragma once

#include "explorer/source_browser_records/explore2_task.h"

#include <QString>

#include <optional>

namespace velmora {

class Exp2SelectedKeyWidget;

// What the pages use of the selected-key box: shown at once for a request that writes.
class Exp2SelectedKeyWidgetMgr {
public:
    Exp2SelectedKeyWidgetMgr(Exp2SelectedKeyWidget *selected_key_widget, Explore2TaskPtr explore2_task);

    // A key (an empty one too) replaces the text; without one the text stays.
    void show(const std::optional<QString> &key = std::nullopt);
    void hide();
    // The line edit's text, as set by show or typed by the user.
    QString selected_key() const;

    Exp2SelectedKeyWidget *selected_key_widget;
    Explore2TaskPtr explore2_task;
};

} // namespace velmora
