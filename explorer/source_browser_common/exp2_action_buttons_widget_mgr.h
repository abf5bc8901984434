#pragma once

#include "explorer/source_browser_records/explore2_task.h"

namespace velmora {

class Exp2ActionButtonsWidget;

// Applies one explorer request to a page's OK and Cancel bar: the OK caption, and visible at
// once only when the request writes.
class Exp2ActionButtonsWidgetMgr {
public:
    Exp2ActionButtonsWidgetMgr(Exp2ActionButtonsWidget *action_buttons_widget, Explore2TaskPtr explore2_task);

    void show();
    void hide();

    Exp2ActionButtonsWidget *action_buttons_widget;
    Explore2TaskPtr explore2_task;

    void _initialize();
};

} // namespace velmora
