/*
 * Fills the navigation pane with the workflow tree widget; setupUi must come first because it
 * creates the layout that takes the tree.
 */
#include "explorer/pipeline_source/exp2_workflows_conn_nav_widget.h"

#include "explorer/pipeline_hierarchy_browsing/exp2_workflows_tree_nav_widget.h"

namespace velmora {

Exp2WorkflowsConnNavWidget::Exp2WorkflowsConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task_)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task_))
{
    ui.setupUi(this);
    _register_events();
    tree_nav_widget = new Exp2WorkflowsTreeNavWidget(this);
    ui.pipeline_source_nav_vl->addWidget(tree_nav_widget);
}

} // namespace velmora
