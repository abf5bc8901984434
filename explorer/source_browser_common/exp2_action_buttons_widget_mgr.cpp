/*
 * Reads the request once, at construction, for the caption and the first visibility of the button
 * bar; show and hide then change the visibility without asking the request again.
 */
#include "explorer/source_browser_common/exp2_action_buttons_widget_mgr.h"

#include "explorer/source_browser_common/exp2_action_buttons_widget.h"

namespace velmora {

Exp2ActionButtonsWidgetMgr::Exp2ActionButtonsWidgetMgr(Exp2ActionButtonsWidget *action_buttons_widget,
                                                       Explore2TaskPtr explore2_task)
    : action_buttons_widget(action_buttons_widget), explore2_task(std::move(explore2_task))
{
    // The constructor's parameter is already moved from here; inside _initialize the same name
    // means the member.
    _initialize();
}

void Exp2ActionButtonsWidgetMgr::_initialize()
{
    action_buttons_widget->set_ok_button_text(explore2_task->ok_button_text);
    if (explore2_task->can_write())
        show();
    else
        hide();
}

void Exp2ActionButtonsWidgetMgr::show() { action_buttons_widget->setVisible(true); }

void Exp2ActionButtonsWidgetMgr::hide() { action_buttons_widget->setVisible(false); }

} // namespace velmora
