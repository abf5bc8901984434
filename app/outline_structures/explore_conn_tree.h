/*
 * Declares the entries of the connection tree, the node type that wraps them and the model that
 * shows them in a single column. An entry's element_type decides what it stands for, and the is_
 * tests read nothing else. The static factories set type, uuid and icon together, so callers need
 * not match them by hand. Columns, titles and cell contents come from the model's overrides, while
 * the tree structure is left to the FamilyTreeModel base.
 */
#pragma once

#include "app/outline_structures/tree_model.h"
#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"

#include <QIcon>

namespace velmora {

// The first two values are what is_connection() accepts. DIRECTORY answers false to every is_ test
// of the element.
enum class ExploreConnTreeElementType { NON_WORKER_CONNECTION, WORKER_CONNECTION, REGION, LAUNCH_NEW, DIRECTORY };

// The member's name, which is also its value.
QString to_string(ExploreConnTreeElementType type);

// One entry of the explorer's connection tree.
class ExploreConnTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<ExploreConnTreeElement>;

    // Throws an AssertionError for a WORKER_CONNECTION without node_instance_id, so the default
    // for that argument suits the other types only.
    ExploreConnTreeElement(QString name, velmoracore::CloudRegionPtr region, ExploreConnTreeElementType element_type,
                           std::optional<QString> uuid = std::nullopt,
                           std::optional<QString> node_instance_id = std::nullopt,
                           std::vector<Ptr> sub_elements = {}, QIcon icon = QIcon(), bool disabled = false);

    QString name;
    // May be null; the factories test it before reading from it.
    velmoracore::CloudRegionPtr region;
    ExploreConnTreeElementType element_type;
    // Must be present for a worker connection. Only the constructor checks this, so a later change
    // of element_type or of this field has to keep the rule itself.
    std::optional<QString> node_instance_id;
    // The factories leave this empty.
    std::vector<Ptr> sub_elements;
    // A null icon shows none.
    QIcon icon;

    bool is_non_worker_connection() const { return element_type == ExploreConnTreeElementType::NON_WORKER_CONNECTION; }
    bool is_worker_connection() const { return element_type == ExploreConnTreeElementType::WORKER_CONNECTION; }
    bool is_connection() const { return is_worker_connection() || is_non_worker_connection(); }
    bool is_launch_new() const { return element_type == ExploreConnTreeElementType::LAUNCH_NEW; }
    bool is_region() const { return element_type == ExploreConnTreeElementType::REGION; }

    static Ptr create_launch_new_element(const velmoracore::CloudRegionPtr &region);
    static Ptr create_region_element(const velmoracore::CloudRegionPtr &region);
    static Ptr create_from_defined_connection(const QString &name, const velmoracore::DefinedConnection &conn);
};

// Passes itself to its base as a template argument, so that the base can work with the concrete
// node type. It adds only the inherited constructors.
class ExploreConnTreeNode : public FamilyTreeNode<ExploreConnTreeElement, ExploreConnTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class ExploreConnTreeModel : public FamilyTreeModel<ExploreConnTreeElement, ExploreConnTreeNode> {
public:
    // Has to agree with the column indexes below and with the number of titles headerData()
    // passes.
    static constexpr int COLUMN_COUNT = 1;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static inline const QString HEADER_COLUMN_NAME_TEXT = QStringLiteral("Connections");

    ExploreConnTreeModel(QObject *parent, std::vector<ExploreConnTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

} // namespace velmora
