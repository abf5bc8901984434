#pragma once

#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <memory>

namespace velmora {

class Exp2WorkflowsConnWidget;
class WorkflowsTreeNavWidgetMgr;

// The workflows page: the DAGs of a saved connection's Kubernetes region as a tree. It needs
// no Cloud Worker, hands no result on and subscribes to nothing. Built through make<T>(); a
// region of another kind fails with AssertionError before any loader exists. UI thread,
// except delete_().
class Exp2WorkflowsConnMgr : public Exp2ConnMgr {
public:
    Exp2WorkflowsConnMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                         QWidget *conn_holder_widget);
    ~Exp2WorkflowsConnMgr() override;

    // Made once the tree widget exists; loads once before construction ends.
    std::unique_ptr<WorkflowsTreeNavWidgetMgr> tree_nav_widget_mgr;

    Exp2WorkflowsConnWidget *page_widget() const;

    void create_conn_widget() override;
    void on_display() override {}
    // Lists the DAGs again.
    void refresh() override;
    void _register_events() {}
    // Drops a listing still on its way, so nothing reaches the tree after a delete.
    void _un_register_events() override;

protected:
    void _set_up() override;
};

} // namespace velmora
