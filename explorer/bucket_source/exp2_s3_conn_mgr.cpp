#include "explorer/bucket_source/exp2_s3_conn_mgr.h"

#include "explorer/bucket_source/exp2_s3_conn_widget.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"

namespace velmora {

Exp2S3ConnMgr::Exp2S3ConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                             QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    : Exp2ObjectStorageConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_)),
      s3_conn_conf(std::dynamic_pointer_cast<velmoracore::S3ConnConf>(conn_conf))
{
    if (s3_conn_conf)
        preview_conn_conf = std::static_pointer_cast<velmoracore::S3ConnConf>(s3_conn_conf->clone());
}

Exp2S3ConnMgr::~Exp2S3ConnMgr() = default;

Exp2S3ConnWidget *Exp2S3ConnMgr::page_widget() const { return qobject_cast<Exp2S3ConnWidget *>(conn_widget.data()); }

void Exp2S3ConnMgr::create_conn_widget()
{
    conn_widget =
        Exp2ConnBaseWidget::make<Exp2S3ConnWidget>(conn_holder_widget.data(), explore2_task, webs_client_mgr, conn);
}

void Exp2S3ConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::DATA_CONNECTION;
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(page_widget()->wn_widget, region, conn, explore2_task);
    wn_mgr->initialize();
}

void Exp2S3ConnMgr::_un_register_events()
{
    if (wn_mgr)
        wn_mgr->un_register_events();
}

void Exp2S3ConnMgr::on_nav_tree_item_delete_request() { logger.warning(QStringLiteral("Can not delete for s3 connections.")); }

} // namespace velmora
