#include "explorer/machine_disk_source/exp2_wn_file_conn_widget.h"

namespace velmora {

Exp2WnFileConnNavWidget::Exp2WnFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                                 velmoracore::WebsClientManagerPtr webs_client_mgr)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr))
{
}

Exp2WnFileConnWidget::Exp2WnFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                           velmoracore::WebsClientManagerPtr webs_client_mgr)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr))
{
}

void Exp2WnFileConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2WnFileConnNavWidget(parent, explore2_task, webs_client_mgr);
}

} // namespace velmora
