/*
 * Builds the entries of a one-column connection tree and shows them through a model. Three
 * factories make the entries for a region, for launching a new worker and for a defined
 * connection, choosing type, uuid, icon and disabled state, and all of them go through the one
 * constructor, which checks worker entries. The model then only reads the element: its name and
 * icon in the name column, its uuid as the what's-this text.
 */
#include "app/outline_structures/explore_conn_tree.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/vmr_error.h"

namespace velmora {

QString to_string(ExploreConnTreeElementType type)
{
    // There is no default case, so a compiler can warn when a new enumerator is not handled. A
    // value outside the enum gives an empty string.
    switch (type) {
    case ExploreConnTreeElementType::NON_WORKER_CONNECTION:
        return QStringLiteral("NON_WORKER_CONNECTION");
    case ExploreConnTreeElementType::WORKER_CONNECTION:
        return QStringLiteral("WORKER_CONNECTION");
    case ExploreConnTreeElementType::REGION:
        return QStringLiteral("REGION");
    case ExploreConnTreeElementType::LAUNCH_NEW:
        return QStringLiteral("LAUNCH_NEW");
    case ExploreConnTreeElementType::DIRECTORY:
        return QStringLiteral("DIRECTORY");
    }
    return {};
}

ExploreConnTreeElement::ExploreConnTreeElement(QString name, velmoracore::CloudRegionPtr region,
                                               ExploreConnTreeElementType element_type, std::optional<QString> uuid,
                                               std::optional<QString> node_instance_id,
                                               std::vector<Ptr> sub_elements, QIcon icon, bool disabled)
    : TreeElement(std::move(uuid), disabled), name(std::move(name)), region(std::move(region)),
      element_type(element_type), node_instance_id(std::move(node_instance_id)),
      sub_elements(std::move(sub_elements)), icon(std::move(icon))
{
    // Runs after the initializer list, since is_worker_connection() reads the member element_type.
    // Only an absent id is refused; an empty string passes. Through make_shared the exception
    // means that no element is created.
    if (is_worker_connection() && !this->node_instance_id)
        throw velmoracore::AssertionError(QStringLiteral("node_instance_id must be provided for worker connection"));
}

ExploreConnTreeElement::Ptr ExploreConnTreeElement::create_launch_new_element(const velmoracore::CloudRegionPtr &region)
{
    // Each launch entry has the same uuid, "LAUNCH_NEW", whatever its region. To tell two of them
    // apart, use the region member, not the uuid.
    return std::make_shared<ExploreConnTreeElement>(QStringLiteral("New Worker"), region,
                                                    ExploreConnTreeElementType::LAUNCH_NEW,
                                                    QStringLiteral("LAUNCH_NEW"), std::nullopt,
                                                    std::vector<Ptr>{}, icons_glbl().launch_icon());
}

ExploreConnTreeElement::Ptr ExploreConnTreeElement::create_region_element(const velmoracore::CloudRegionPtr &region)
{
    // A null region is accepted here: name and uuid become empty strings, and the icon lookup
    // receives a null pointer.
    return std::make_shared<ExploreConnTreeElement>(region ? region->long_name : QString(), region,
                                                    ExploreConnTreeElementType::REGION,
                                                    region ? region->uuid : QString(), std::nullopt,
                                                    std::vector<Ptr>{}, icons_glbl().get_icon_by_region(region.get()));
}

ExploreConnTreeElement::Ptr ExploreConnTreeElement::create_from_defined_connection(const QString &name,
                                                                                   const velmoracore::DefinedConnection &conn)
{
    // Connections that are not workers keep these values, so they are never disabled here, even
    // when conn.ready is false.
    auto type = ExploreConnTreeElementType::NON_WORKER_CONNECTION;
    bool disabled = false;
    if (conn.is_worker_node) {
        type = ExploreConnTreeElementType::WORKER_CONNECTION;
        // The local worker is started when its entry is chosen: its entry is never greyed
        // while it does not run (as at every start of the application). A remote worker
        // that is not ready cannot be used from here.
        disabled = !conn.ready && !(conn.region && conn.region->is_local_container());
    }
    QIcon icon;
    // The order decides when several apply: a connection configuration wins over the model flag,
    // and that over the workflow flag. With none of them the icon stays null and data() returns no
    // decoration.
    if (conn.conn_conf)
        icon = icons_glbl().get_icon_by_conn_type(conn.conn_conf->conn_type);
    else if (conn.is_model_connection)
        icon = icons_glbl().model_icon();
    else if (conn.is_workflow_connection)
        icon = icons_glbl().airflow_icon();
    return std::make_shared<ExploreConnTreeElement>(name, conn.region, type, conn.uuid, conn.node_instance_id,
                                                    std::vector<Ptr>{}, icon, disabled);
}

ExploreConnTreeModel::ExploreConnTreeModel(QObject *parent, std::vector<ExploreConnTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

int ExploreConnTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant ExploreConnTreeModel::data(const QModelIndex &index, int role) const
{
    const ExploreConnTreeElement *e = element_at(index);
    if (!e)
        return {};
    // Comes before the column test, so the uuid is given for a cell of any column.
    if (role == Qt::WhatsThisRole)
        return e->uuid;
    if (index.column() != COLUMN_INDEX_NAME)
        return {};
    if (role == Qt::DisplayRole)
        return e->name;
    // A null icon falls through to the empty QVariant, so the view gets no decoration instead of
    // an empty icon.
    if (role == Qt::DecorationRole && !e->icon.isNull())
        return e->icon;
    return {};
}

QVariant ExploreConnTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role, {HEADER_COLUMN_NAME_TEXT});
}

} // namespace velmora
