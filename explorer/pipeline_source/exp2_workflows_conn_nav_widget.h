#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "forms/pipeline_browsing_form/pipeline_browsing_form.h"

namespace velmora {

class Exp2WorkflowsTreeNavWidget;

// The workflows page's navigation pane: the holder form with the workflow tree widget as its
// one item. It needs no Cloud Worker and no connection.
class Exp2WorkflowsConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2WorkflowsConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    pipeline_browsing_form_widget ui;
    // A child of this pane, the only item of ui.pipeline_source_nav_vl.
    Exp2WorkflowsTreeNavWidget *tree_nav_widget = nullptr;

    void _register_events() {}
};

} // namespace velmora
