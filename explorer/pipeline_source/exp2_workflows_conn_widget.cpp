/*
 * Adapts the standard explorer page to workflows by supplying its own navigation pane and hiding
 * the worker selector.
 */
#include "explorer/pipeline_source/exp2_workflows_conn_widget.h"

#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/pipeline_source/exp2_workflows_conn_nav_widget.h"

namespace velmora {

Exp2WorkflowsConnWidget::Exp2WorkflowsConnWidget(QWidget *parent, Explore2TaskPtr explore2_task_)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task_))
{
}

Exp2WorkflowsConnNavWidget *Exp2WorkflowsConnWidget::workflows_nav_widget() const
{
    return qobject_cast<Exp2WorkflowsConnNavWidget *>(navigation_widget);
}

void Exp2WorkflowsConnWidget::create_widgets()
{
    // The base builds the standard parts, so wn_widget can be touched only afterwards. A child
    // hidden explicitly stays hidden when Qt shows the page.
    Exp2ConnBaseWidget::create_widgets();
    wn_widget->hide();
}

void Exp2WorkflowsConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2WorkflowsConnNavWidget(parent, explore2_task);
}

} // namespace velmora
