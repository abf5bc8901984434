#pragma once

#include "app/outline_structures/explore_conn_tree.h"
#include "explorer/source_browser_records/exp2_defined_connection_group.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace velmora {

class Exp2ConnTreeWidget;

// Turns one region's listed connections into tree elements: a region branch (with the
// "New Worker" entry first when offered) holding folders made from the "/"-separated keys,
// or, outside a branch, one element per connection named by its whole key.
class Exp2DefinedConnectionConnTreeElementConverter {
public:
    std::vector<ExploreConnTreeElement::Ptr> convert(const QList<velmoracore::DefinedConnectionPtr> &conn_list,
                                                     const velmoracore::CloudRegionPtr &region,
                                                     bool show_in_a_branch = true, bool show_launch_element = false);
    // Descends through folder elements only: a connection or launch entry of the same name
    // as a key's folder part gets a folder beside it.
    static void _insert_tree(const ExploreConnTreeElement::Ptr &root, const velmoracore::DefinedConnection &conn,
                             const QString &key);
};

// Fills the explorer's connection tree from the connection groups, filtered for the request.
class Exp2ConnTreeWidgetMgr {
public:
    Exp2ConnTreeWidgetMgr(Exp2ConnTreeWidget *conn_tree_widget, Explore2TaskPtr explore2_task);

    // Rebuilds the whole tree; an error leaves the tree as it was and reaches the caller.
    void show(const QList<Exp2DefinedConnectionGroup> &conn_groups);
    velmoracore::CloudRegionPtr current_region() const;

    QList<velmoracore::DefinedConnectionPtr> _get_filtered_conn_list(const Exp2DefinedConnectionGroup &conn_group) const;
    bool _allow_showing_launch_element(const Exp2DefinedConnectionGroup &conn_group) const;

    Exp2ConnTreeWidget *conn_tree_widget;
    std::unique_ptr<Exp2DefinedConnectionConnTreeElementConverter> converter;
    Explore2TaskPtr explore2_task;
};

} // namespace velmora
