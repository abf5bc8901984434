#include "explorer/sql_source/exp2_relational_conn_widget.h"

namespace velmora {

Exp2RelationalConnNavWidget::Exp2RelationalConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                                         velmoracore::WebsClientManagerPtr webs_client_mgr,
                                                         velmoracore::DefinedConnectionPtr conn)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr), std::move(conn))
{
}

Exp2RelationalConnWidget::Exp2RelationalConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                                   velmoracore::WebsClientManagerPtr webs_client_mgr,
                                                   velmoracore::DefinedConnectionPtr conn)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr), std::move(conn))
{
}

void Exp2RelationalConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2RelationalConnNavWidget(parent, explore2_task, webs_client_mgr, conn);
}

} // namespace velmora
