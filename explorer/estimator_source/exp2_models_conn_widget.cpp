#include "explorer/estimator_source/exp2_models_conn_widget.h"

#include "explorer/machine_source/exp2_worker_node_widget.h"

namespace velmora {

Exp2ModelsConnNavWidget::Exp2ModelsConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task))
{
}

Exp2ModelsConnWidget::Exp2ModelsConnWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task))
{
}

void Exp2ModelsConnWidget::create_widgets()
{
    Exp2ConnBaseWidget::create_widgets();
    wn_widget->setVisible(false); // models need no Cloud Worker
}

void Exp2ModelsConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2ModelsConnNavWidget(parent, explore2_task);
}

} // namespace velmora
