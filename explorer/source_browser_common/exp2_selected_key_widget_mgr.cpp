/*
 * Shows and hides the selected-key box and reads the key straight from its line edit, so no second
 * copy can differ from what the user sees. The request decides the first visibility only.
 */
#include "explorer/source_browser_common/exp2_selected_key_widget_mgr.h"

#include "explorer/source_browser_common/exp2_selected_key_widget.h"

namespace velmora {

Exp2SelectedKeyWidgetMgr::Exp2SelectedKeyWidgetMgr(Exp2SelectedKeyWidget *selected_key_widget,
                                                   Explore2TaskPtr explore2_task)
    : selected_key_widget(selected_key_widget), explore2_task(std::move(explore2_task))
{
    // this-> is needed: the parameter of the same name has been moved from.
    if (this->explore2_task->can_write())
        show();
    else
        hide();
}

void Exp2SelectedKeyWidgetMgr::show(const std::optional<QString> &key)
{
    if (key)
        selected_key_widget->ui->selected_key_line_edit->setText(*key);
    selected_key_widget->setVisible(true);
}

void Exp2SelectedKeyWidgetMgr::hide() { selected_key_widget->setVisible(false); }

QString Exp2SelectedKeyWidgetMgr::selected_key() const { return selected_key_widget->ui->selected_key_line_edit->text(); }

} // namespace velmora
