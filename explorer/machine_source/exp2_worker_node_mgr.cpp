#include "explorer/machine_source/exp2_worker_node_mgr.h"

#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/data/conn_conf.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "forms/machine_source_form/machine_source_form.h"

#include <QLabel>
#include <QPixmap>

namespace velmora {

Exp2WorkerNodeMgr::Exp2WorkerNodeMgr(Exp2WorkerNodeWidget *wn_widget_, velmoracore::CloudRegionPtr region_,
                                     velmoracore::DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_,
                                     std::optional<QString> node_uuid_)
    : wn_widget(wn_widget_),
      region(std::move(region_)),
      conn(std::move(conn_)),
      explore2_task(std::move(explore2_task_)),
      node_uuid(std::move(node_uuid_)),
      fleet_control(CloudAppManagerFactory::get_singleton())
{
    set_header_icon_desc();
}

void Exp2WorkerNodeMgr::set_header_icon_desc()
{
    if (!wn_widget || !conn || !conn->conn_conf)
        return;
    wn_widget->ui->conn_description_label->setText(conn->conn_conf->friendly_desc());
    wn_widget->ui->conn_img_label->setText(QString());
    if (const auto path = velmoracore::VMRConnIcons::get_icon_path(conn->conn_conf->conn_type))
        wn_widget->ui->conn_img_label->setPixmap(
            QPixmap(*path).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void Exp2WorkerNodeMgr::initialize()
{
    if (node_uuid && !node_uuid->isEmpty())
        wn_widget->set_constant_node(*node_uuid);
    _load_cloud_nodes();
}

void Exp2WorkerNodeMgr::_load_cloud_nodes()
{
    const CloudAppManager::NodeList nodes = fleet_control.get_node_list(region);
    node_list = nodes ? *nodes : QList<velmoracore::CloudNodePtr>{};
    wn_widget->bind_nodes(*node_list);
}

velmoracore::CloudNodePtr Exp2WorkerNodeMgr::get_current_node() const
{
    return wn_widget ? wn_widget->get_current_node() : nullptr;
}

} // namespace velmora
