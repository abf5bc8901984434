#include "explorer/bucket_source/exp2_s3_conn_widget.h"

namespace velmora {

Exp2S3ConnNavWidget::Exp2S3ConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                         velmoracore::WebsClientManagerPtr webs_client_mgr)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr))
{
}

Exp2S3ConnWidget::Exp2S3ConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                   velmoracore::WebsClientManagerPtr webs_client_mgr,
                                   velmoracore::DefinedConnectionPtr conn)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr), std::move(conn))
{
}

void Exp2S3ConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2S3ConnNavWidget(parent, explore2_task, webs_client_mgr);
}

} // namespace velmora
