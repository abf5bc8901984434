#include "explorer/sql_source/exp2_relational_conn_mgr.h"

#include "core/base/vmr_error.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"
#include "explorer/sql_source/exp2_relational_conn_widget.h"

namespace velmora {

Exp2RelationalConnMgr::Exp2RelationalConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                             QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    : Exp2ConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_))
{
    auto relational = std::dynamic_pointer_cast<velmoracore::RelationalConnConf>(conn_conf);
    if (!relational)
        throw velmoracore::AssertionError();
    preview_conn_conf = std::static_pointer_cast<velmoracore::RelationalConnConf>(relational->clone());
}

Exp2RelationalConnMgr::~Exp2RelationalConnMgr() = default;

Exp2RelationalConnWidget *Exp2RelationalConnMgr::page_widget() const
{
    return qobject_cast<Exp2RelationalConnWidget *>(conn_widget.data());
}

void Exp2RelationalConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2RelationalConnWidget>(conn_holder_widget.data(), explore2_task,
                                                                     webs_client_mgr, conn);
}

void Exp2RelationalConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::DATA_CONNECTION;
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(page_widget()->wn_widget, region, conn, explore2_task);
    wn_mgr->initialize();
}

void Exp2RelationalConnMgr::_un_register_events()
{
    if (wn_mgr)
        wn_mgr->un_register_events();
}

bool Exp2RelationalConnMgr::can_install_driver() const
{
    return conn_conf && velmoracore::is_extension(conn_conf->conn_type);
}

} // namespace velmora
