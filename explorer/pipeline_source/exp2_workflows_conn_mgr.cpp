/*
 * Ties the workflows page to its DAG loader. create_conn_widget has to run before _set_up, which
 * takes the tree widget out of the finished page, builds the loader on it and starts the first
 * listing. refresh goes through the same loader, so it needs a completed _set_up.
 */
#include "explorer/pipeline_source/exp2_workflows_conn_mgr.h"

#include "core/base/vmr_error.h"
#include "explorer/pipeline_hierarchy_browsing/workflows_tree_nav_widget_mgr.h"
#include "explorer/pipeline_source/exp2_workflows_conn_nav_widget.h"
#include "explorer/pipeline_source/exp2_workflows_conn_widget.h"

namespace velmora {

Exp2WorkflowsConnMgr::Exp2WorkflowsConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                           QWidget *conn_holder_widget_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_)
{
}

// Defined here because the header only declares WorkflowsTreeNavWidgetMgr, and unique_ptr needs
// the full type to delete it.
Exp2WorkflowsConnMgr::~Exp2WorkflowsConnMgr() = default;

Exp2WorkflowsConnWidget *Exp2WorkflowsConnMgr::page_widget() const
{
    return qobject_cast<Exp2WorkflowsConnWidget *>(conn_widget.data());
}

void Exp2WorkflowsConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2WorkflowsConnWidget>(conn_holder_widget.data(), explore2_task);
}

void Exp2WorkflowsConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::AIRFLOW;
    // Checked before the loader is made; a null region fails here too.
    if (!std::dynamic_pointer_cast<velmoracore::K8sRegion>(region))
        throw velmoracore::AssertionError();
    tree_nav_widget_mgr = std::make_unique<WorkflowsTreeNavWidgetMgr>(
        page_widget()->workflows_nav_widget()->tree_nav_widget, region, explore2_task);
    _register_events();
    tree_nav_widget_mgr->initialize();
}

void Exp2WorkflowsConnMgr::refresh() { tree_nav_widget_mgr->refresh(); }

void Exp2WorkflowsConnMgr::_un_register_events()
{
    if (tree_nav_widget_mgr)
        tree_nav_widget_mgr->drop_pending_results();
}

} // namespace velmora
