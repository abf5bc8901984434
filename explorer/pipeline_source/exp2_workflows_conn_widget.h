#pragma once

#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

class Exp2WorkflowsConnNavWidget;

// The workflows page: the standard layout with its Cloud Worker selector hidden (workflows
// need no Cloud Worker) and the workflows navigation pane.
class Exp2WorkflowsConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2WorkflowsConnWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    // The navigation pane as its own kind; null before create_navigation_widgets.
    Exp2WorkflowsConnNavWidget *workflows_nav_widget() const;

    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
