#include "explorer/site_source/exp2_web_page_conn_mgr.h"

#include "explorer/site_source/exp2_web_page_conn_widget.h"

namespace velmora {

Exp2WebPageConnMgr::Exp2WebPageConnMgr(velmoracore::DefinedConnectionPtr conn_, QString url_,
                                       Explore2TaskPtr explore2_task_, QWidget *conn_holder_widget_,
                                       velmoracore::CloudNodePtr node_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_)),
      url(std::move(url_))
{
}

Exp2WebPageConnWidget *Exp2WebPageConnMgr::page_widget() const
{
    return qobject_cast<Exp2WebPageConnWidget *>(conn_widget.data());
}

void Exp2WebPageConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2WebPageConnWidget>(conn_holder_widget.data(), explore2_task);
}

void Exp2WebPageConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::GENERIC_WEB_PAGE;
    page_widget()->display_url(url);
}

void Exp2WebPageConnMgr::refresh() { page_widget()->display_url(url); }

} // namespace velmora
