/*
 * Builds the pane that browses local files and the page that hosts it, with the page's Cloud
 * Worker widget hidden.
 */
#include "explorer/disk_source/exp2_local_file_conn_widget.h"

#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"

namespace velmora {

Exp2LocalFileConnNavWidget::Exp2LocalFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task)), ui(std::make_unique<disk_browsing_form_widget>())
{
    ui->setupUi(this);
    // Runs while tree_nav_widget is still null, and as a virtual call in a constructor it reaches
    // this class's version even in a derived object.
    _register_events();
    tree_nav_widget = new Exp2TreeNavWidget(this);
    // The layout used here is made by setupUi, so that call has to stay ahead.
    ui->disk_source_nav_vl->addWidget(tree_nav_widget);
}

Exp2LocalFileConnNavWidget::~Exp2LocalFileConnNavWidget() = default;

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

Exp2LocalFileConnNavWidget *Exp2LocalFileConnWidget::nav_widget() const
{
    // The unchecked cast relies on create_navigation_widgets storing exactly this type.
    return static_cast<Exp2LocalFileConnNavWidget *>(navigation_widget);
}

} // namespace velmora
