#pragma once

#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmoracore {

// A saved connection: how the explorer lists and opens it. The kinds below are told apart
// by their class (the explorer picks a page by it); a plain DefinedConnection is a data
// connection whose configuration decides its page.
class DefinedConnection {
public:
    DefinedConnection() = default;
    virtual ~DefinedConnection() = default;

    QString uuid;
    QString name;
    // Slash-separated place of the connection in the explorer's tree.
    QString key;
    // The navigation path the user gave ("Finance/Sales"), unset when none.
    std::optional<QString> tree_path;
    // Short description shown beside the name.
    QString friendly_desc;
    // Absent for model and workflow connections.
    ConnConfPtr conn_conf;
    CloudRegionPtr region;
    // The user may edit and delete it.
    bool editable = false;
    // Data can be written through it.
    bool can_write = false;
    bool is_model_connection = false;
    bool is_workflow_connection = false;
    // Reached through one Cloud Worker, named by node_instance_id.
    bool is_worker_node = false;
    bool ready = false;
    std::optional<QString> node_instance_id;
};

using DefinedConnectionPtr = std::shared_ptr<DefinedConnection>;

// The local machine's files.
class LocalFileConnection : public DefinedConnection {
public:
    LocalFileConnection()
    {
        can_write = true;
        ready = true;
    }
};

// The files of one Cloud Worker.
class NodeFileConnection : public DefinedConnection {
public:
    NodeFileConnection()
    {
        can_write = true;
        is_worker_node = true;
    }
};

// The models deployed in a Kubernetes region.
class ModelsConnection : public DefinedConnection {
public:
    ModelsConnection()
    {
        is_model_connection = true;
        ready = true;
    }
};

// The workflows of a region.
class WorkflowsConnection : public DefinedConnection {
public:
    WorkflowsConnection()
    {
        is_workflow_connection = true;
        ready = true;
    }
};

} // namespace velmoracore
