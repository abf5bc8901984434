/*
 * Builds the element tree for the connection view from groups of connections. For each group,
 * show() filters the connections, decides whether to offer the launch entry and has the converter
 * make the elements, then binds the results of all groups in one call. The converter either lists
 * connections flat or sorts them into folders by key under a region root.
 */
#include "explorer/source_link_outline/exp2_conn_tree_widget_mgr.h"

#include "explorer/source_link_outline/exp2_conn_tree_widget.h"

namespace velmora {

std::vector<ExploreConnTreeElement::Ptr> Exp2DefinedConnectionConnTreeElementConverter::convert(
    const QList<velmoracore::DefinedConnectionPtr> &conn_list, const velmoracore::CloudRegionPtr &region,
    bool show_in_a_branch, bool show_launch_element)
{
    std::vector<ExploreConnTreeElement::Ptr> out;
    // In the flat form neither the region nor the launch flag is used.
    if (!show_in_a_branch) {
        for (const auto &conn : conn_list)
            out.push_back(ExploreConnTreeElement::create_from_defined_connection(conn->key, *conn));
        return out;
    }
    // The root is made even for an empty list, so a region without listed connections still shows
    // its branch.
    ExploreConnTreeElement::Ptr root = ExploreConnTreeElement::create_region_element(region);
    if (show_launch_element)
        root->sub_elements.push_back(ExploreConnTreeElement::create_launch_new_element(region));
    for (const auto &conn : conn_list)
        _insert_tree(root, *conn, conn->key);
    out.push_back(root);
    return out;
}

// A key "a/b/c" yields folder a, folder b inside it and the connection as c; a later "a/b/d"
// reuses both folders. A key without a slash goes straight under the root.
void Exp2DefinedConnectionConnTreeElementConverter::_insert_tree(const ExploreConnTreeElement::Ptr &root,
                                                                 const velmoracore::DefinedConnection &conn,
                                                                 const QString &key)
{
    const QStringList parts = key.split(QLatin1Char('/'));
    ExploreConnTreeElement::Ptr current = root;
    // The loop stops before the last part, which names the connection itself. Splitting keeps
    // empty parts, so parts has at least one entry and last() is valid even for an empty key.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        ExploreConnTreeElement::Ptr next;
        for (const auto &child : current->sub_elements) {
            // Names are compared with letter case, so "Dev" and "dev" become two folders.
            if (child->element_type == ExploreConnTreeElementType::DIRECTORY && child->name == parts[i]) {
                next = child;
                break;
            }
        }
        if (!next) {
            // A new folder takes its region from the connection that first needs it.
            next = std::make_shared<ExploreConnTreeElement>(parts[i], conn.region, ExploreConnTreeElementType::DIRECTORY);
            current->sub_elements.push_back(next);
        }
        current = next;
    }
    current->sub_elements.push_back(ExploreConnTreeElement::create_from_defined_connection(parts.last(), conn));
}

Exp2ConnTreeWidgetMgr::Exp2ConnTreeWidgetMgr(Exp2ConnTreeWidget *conn_tree_widget, Explore2TaskPtr explore2_task)
    : conn_tree_widget(conn_tree_widget), converter(std::make_unique<Exp2DefinedConnectionConnTreeElementConverter>()),
      explore2_task(std::move(explore2_task))
{
}

void Exp2ConnTreeWidgetMgr::show(const QList<Exp2DefinedConnectionGroup> &conn_groups)
{
    std::vector<ExploreConnTreeElement::Ptr> roots;
    for (const Exp2DefinedConnectionGroup &group : conn_groups) {
        const QList<velmoracore::DefinedConnectionPtr> listed = _get_filtered_conn_list(group);
        const bool launch = _allow_showing_launch_element(group);
        for (auto &e : converter->convert(listed, group.region, group.show_in_a_branch, launch))
            roots.push_back(std::move(e));
    }
    // Everything is converted before this call, so an error raised above leaves the displayed tree
    // untouched.
    conn_tree_widget->bind_conn_tree(roots);
}

velmoracore::CloudRegionPtr Exp2ConnTreeWidgetMgr::current_region() const { return conn_tree_widget->current_region(); }

QList<velmoracore::DefinedConnectionPtr>
Exp2ConnTreeWidgetMgr::_get_filtered_conn_list(const Exp2DefinedConnectionGroup &conn_group) const
{
    QList<velmoracore::DefinedConnectionPtr> out;
    for (const auto &conn : conn_group.conn_list()) {
        // A task that writes drops read-only connections here; for other tasks can_write is not
        // looked at. Either way conn_allowed must also agree.
        if (explore2_task->can_write() && !conn->can_write)
            continue;
        if (explore2_task->conn_allowed(*conn))
            out.append(conn);
    }
    return out;
}

// Starts from the task's load() and withdraws the entry for a local container region that already
// has a worker node. The group's unfiltered list is searched, so a worker hidden by
// _get_filtered_conn_list still counts.
bool Exp2ConnTreeWidgetMgr::_allow_showing_launch_element(const Exp2DefinedConnectionGroup &conn_group) const
{
    bool allowed = explore2_task->load();
    if (conn_group.region && conn_group.region->is_local_container()) {
        for (const auto &conn : conn_group.conn_list()) {
            if (conn->is_worker_node) {
                allowed = false;
                break;
            }
        }
    }
    return allowed;
}

} // namespace velmora
