/*
 * Replaces the standard page layout with a single web view that takes up conn_vl; create_widgets
 * must run before site_view is used.
 */
#include "explorer/site_source/exp2_web_page_widget.h"

#include "cloud/site_view/web_page_widget.h"

namespace velmora {

Exp2WebPageWidget::Exp2WebPageWidget(QWidget *parent, Explore2TaskPtr explore2_task_, velmoracore::CloudNodePtr node_,
                                     velmoracore::WebsClientManagerPtr webs_client_mgr_,
                                     velmoracore::DefinedConnectionPtr conn_)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task_), std::move(webs_client_mgr_), std::move(conn_)),
      node(std::move(node_))
{
}

void Exp2WebPageWidget::create_widgets()
{
    // A null node is passed on as it is, leaving the web view without a worker.
    site_view = new WebPageWidget(this, node);
    // Without margins the web view's content reaches the edges of its layout cell.
    site_view->setContentsMargins(0, 0, 0, 0);
    conn_vl->addWidget(site_view);
}

void Exp2WebPageWidget::create_navigation_widgets(QWidget *) {}

} // namespace velmora
