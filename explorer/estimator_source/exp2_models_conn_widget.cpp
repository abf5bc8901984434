#include "explorer/estimator_source/exp2_models_conn_widget.h"

#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget.h"
#include "explorer/estimator_peek/exp2_model_preview_widget.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"

namespace velmora {

Exp2ModelsConnNavWidget::Exp2ModelsConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task))
{
    ui.setupUi(this);
    _register_events();
    tree_nav_widget = new Exp2ModelsTreeNavWidget(this);
    ui.estimator_source_nav_vl->addWidget(tree_nav_widget);
}

Exp2ModelsConnWidget::Exp2ModelsConnWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task))
{
}

void Exp2ModelsConnWidget::create_widgets()
{
    Exp2ConnBaseWidget::create_widgets();
    wn_widget->setVisible(false); // models need no Cloud Worker
    preview_widget = new Exp2ModelPreviewWidget(conn_splitter);
}

void Exp2ModelsConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2ModelsConnNavWidget(parent, explore2_task);
}

Exp2ModelsConnNavWidget *Exp2ModelsConnWidget::nav_widget() const
{
    return static_cast<Exp2ModelsConnNavWidget *>(navigation_widget);
}

Exp2ModelPreviewWidget *Exp2ModelsConnWidget::model_preview_widget() const
{
    return static_cast<Exp2ModelPreviewWidget *>(preview_widget);
}

} // namespace velmora
