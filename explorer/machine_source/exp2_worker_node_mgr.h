#pragma once

#include "core/base/records_fwd.h"
#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmora {

class CloudAppManager;
class Exp2WorkerNodeWidget;

// The logic behind a page's Cloud Worker selector: its header, the region's ready workers,
// the chosen worker. This is its least form (no automatic launch, no reload, no following
// of worker-list changes yet).
class Exp2WorkerNodeMgr {
public:
    // Throws like CloudAppManagerFactory::get_singleton before the Cloud Worker manager exists.
    Exp2WorkerNodeMgr(Exp2WorkerNodeWidget *wn_widget, velmoracore::CloudRegionPtr region,
                      velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                      std::optional<QString> node_uuid = std::nullopt);

    Exp2WorkerNodeWidget *wn_widget;
    velmoracore::CloudRegionPtr region;
    velmoracore::DefinedConnectionPtr conn;
    Explore2TaskPtr explore2_task;
    std::optional<QString> node_uuid;
    CloudAppManager &fleet_control;
    std::optional<QList<velmoracore::CloudNodePtr>> node_list;

    void initialize();
    velmoracore::CloudNodePtr get_current_node() const;
    void un_register_events() {}
    void set_header_icon_desc();

private:
    void _load_cloud_nodes();
};

} // namespace velmora
