#include "explorer/disk_source/exp2_local_file_conn_widget.h"

#include "explorer/machine_source/exp2_worker_node_widget.h"

namespace velmora {

Exp2LocalFileConnNavWidget::Exp2LocalFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task))
{
}

Exp2LocalFileConnWidget::Exp2LocalFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task))
{
}

void Exp2LocalFileConnWidget::create_widgets()
{
    Exp2ConnBaseWidget::create_widgets();
    wn_widget->setVisible(false); // local files need no Cloud Worker
}

void Exp2LocalFileConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2LocalFileConnNavWidget(parent, explore2_task);
}

} // namespace velmora
