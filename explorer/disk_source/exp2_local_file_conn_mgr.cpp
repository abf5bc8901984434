#include "explorer/disk_source/exp2_local_file_conn_mgr.h"

#include "core/base/vmr_error.h"
#include "explorer/disk_source/exp2_local_file_conn_widget.h"

#include <QDir>

namespace velmora {

Exp2LocalFileConnMgr::Exp2LocalFileConnMgr(velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                           QWidget *conn_holder_widget_, velmoracore::CloudNodePtr node_)
    : Exp2ObjectStorageConnMgr(std::move(conn_), std::move(explore2_task_), conn_holder_widget_, std::move(node_))
{
    auto local = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(conn_conf);
    if (!local)
        throw velmoracore::AssertionError(QStringLiteral("Expected conn_conf type LocalFileConnConf but found : ") +
                                          velmoracore::conn_conf_class_name(conn_conf.get()));
    preview_conn_conf = std::static_pointer_cast<velmoracore::LocalFileConnConf>(local->clone());
}

Exp2LocalFileConnWidget *Exp2LocalFileConnMgr::page_widget() const
{
    return qobject_cast<Exp2LocalFileConnWidget *>(conn_widget.data());
}

void Exp2LocalFileConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::make<Exp2LocalFileConnWidget>(conn_holder_widget.data(), explore2_task);
}

void Exp2LocalFileConnMgr::_set_up() { exp2_tree_type = Exp2Tree::LOCAL_FILE; }

std::optional<QString> Exp2LocalFileConnMgr::get_selected_key() { return QDir::homePath(); }

} // namespace velmora
