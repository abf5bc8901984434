#pragma once

#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>

namespace velmora {

// The saved connections of one region, per tree kind. Changed only by update_connections.
class Exp2DefinedConnectionGroup {
public:
    explicit Exp2DefinedConnectionGroup(velmoracore::CloudRegionPtr region, bool show_in_a_branch = true);

    velmoracore::CloudRegionPtr region;
    // False: the connections stand at the connection tree's top level (the local machine).
    bool show_in_a_branch;
    std::map<Exp2Tree, QList<velmoracore::DefinedConnectionPtr>> _conn_map;

    // The region's hash key: groups are filed and found by it.
    QString hash_key() const;
    // Replaces the kind's connections whole (an empty list is stored like any other).
    void update_connections(const QList<velmoracore::DefinedConnectionPtr> &conn_list, Exp2Tree exp2_tree_type);
    // A new list: local files, worker files, models, workflows, experiments, then data connections.
    QList<velmoracore::DefinedConnectionPtr> conn_list() const;
    velmoracore::DefinedConnectionPtr default_conn() const;
    velmoracore::DefinedConnectionPtr find_conn(const QString &uuid) const;
};

} // namespace velmora
