/*
 * Connects a stored start address to the page that displays it. create_conn_widget builds the
 * page, and _set_up and refresh both go through _display_url, which hands over the same url each
 * time. Browsing inside the page does not change url here, so a refresh returns to the start.
 */
#include "explorer/site_source/exp2_web_page_conn_mgr.h"

#include "cloud/site_view/web_page_widget.h"
#include "explorer/site_source/exp2_web_page_widget.h"

namespace velmora {

Exp2WebPageConnMgr::Exp2WebPageConnMgr(velmoracore::DefinedConnectionPtr conn_, QString url_,
                                       Explore2TaskPtr explore2_task_, QWidget *conn_holder_widget_,
                                       velmoracore::CloudNodePtr node_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_)),
      url(std::move(url_))
{
}

Exp2WebPageWidget *Exp2WebPageConnMgr::page_widget() const
{
    return qobject_cast<Exp2WebPageWidget *>(conn_widget.data());
}

void Exp2WebPageConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2WebPageWidget>(conn_holder_widget.data(), explore2_task);
}

void Exp2WebPageConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::GENERIC_WEB_PAGE;
    _display_url();
}

void Exp2WebPageConnMgr::refresh() { _display_url(); }

void Exp2WebPageConnMgr::_display_url()
{
    // Without an embedded browser the widget writes its warning and shows nothing.
    if (Exp2WebPageWidget *page = page_widget())
        page->site_view->display_web_page(url);
}

} // namespace velmora
