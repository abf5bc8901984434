#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"

#include "app/runtime_snapshot/app_state.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_widget.h"
#include "explorer/machine_source/exp2_worker_node_mgr.h"

namespace velmora {

namespace {
velmoracore::CloudNodePtr required(velmoracore::CloudNodePtr node)
{
    if (!node)
        throw velmoracore::SystemError(QStringLiteral("WorkerNodeFile Connection requires node."));
    return node;
}
} // namespace

Exp2WnFileConnMgr::Exp2WnFileConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                     QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    // Checked before the base is built, so that no client is made for a refused page.
    : Exp2ObjectStorageConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_,
                               required(std::move(node_))),
      runtime_snapshot(runtime_snapshot_glbl())
{
    auto file = std::dynamic_pointer_cast<velmoracore::NodeFileConnConf>(conn_conf);
    if (!file)
        throw velmoracore::AssertionError(QStringLiteral("Expected conn_conf type NodeFileConnConf but found : ") +
                                          velmoracore::conn_conf_class_name(conn_conf.get()));
    preview_conn_conf = std::static_pointer_cast<velmoracore::NodeFileConnConf>(file->clone());
}

Exp2WnFileConnMgr::~Exp2WnFileConnMgr() = default;

Exp2WnFileConnWidget *Exp2WnFileConnMgr::page_widget() const
{
    return qobject_cast<Exp2WnFileConnWidget *>(conn_widget.data());
}

void Exp2WnFileConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2WnFileConnWidget>(conn_holder_widget.data(), explore2_task, webs_client_mgr);
}

void Exp2WnFileConnMgr::_set_up()
{
    exp2_tree_type = Exp2Tree::WN_FILE;
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(page_widget()->wn_widget, region, conn, explore2_task, node->uuid);
    wn_mgr->initialize();
}

void Exp2WnFileConnMgr::_un_register_events()
{
    if (wn_mgr)
        wn_mgr->un_register_events();
}

std::optional<QString> Exp2WnFileConnMgr::get_selected_key() { return node->home_path; }

} // namespace velmora
