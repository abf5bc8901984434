/*
 * Builds the worker files page's navigation pane from its form and places a file tree in the
 * form's layout. The page creates the pane through create_navigation_widgets and hands it out
 * again under its own type.
 */
#include "explorer/machine_disk_source/exp2_wn_file_conn_widget.h"

#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"

namespace velmora {

Exp2WnFileConnNavWidget::Exp2WnFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                                 velmoracore::WebsClientManagerPtr webs_client_mgr)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr)),
      ui(std::make_unique<machine_disk_browsing_form_widget>())
{
    // Creates the layout the tree is added to below, so it has to run first.
    ui->setupUi(this);
    _register_events();
    tree_nav_widget = new Exp2TreeNavWidget(this);
    ui->exp2_node_file_nav_vl->addWidget(tree_nav_widget);
}

Exp2WnFileConnNavWidget::~Exp2WnFileConnNavWidget() = default;

Exp2WnFileConnWidget::Exp2WnFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                           velmoracore::WebsClientManagerPtr webs_client_mgr)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr))
{
}

void Exp2WnFileConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2WnFileConnNavWidget(parent, explore2_task, webs_client_mgr);
}

Exp2WnFileConnNavWidget *Exp2WnFileConnWidget::nav_widget() const
{
    // The cast relies on create_navigation_widgets having run: it stores exactly this type.
    return static_cast<Exp2WnFileConnNavWidget *>(navigation_widget);
}

} // namespace velmora
