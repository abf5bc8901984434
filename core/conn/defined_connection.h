#pragma once

#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmoracore {

// A saved connection: how the explorer lists and opens it.
class DefinedConnection {
public:
    virtual ~DefinedConnection() = default;

    QString uuid;
    QString name;
    // Slash-separated place of the connection in the explorer's tree.
    QString key;
    // Absent for model and workflow connections.
    ConnConfPtr conn_conf;
    CloudRegionPtr region;
    bool is_model_connection = false;
    bool is_workflow_connection = false;
    // Reached through one Cloud Worker, named by node_instance_id.
    bool is_worker_node = false;
    bool ready = false;
    std::optional<QString> node_instance_id;
};

using DefinedConnectionPtr = std::shared_ptr<DefinedConnection>;

} // namespace velmoracore
