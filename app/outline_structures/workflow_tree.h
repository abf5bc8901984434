/*
 * Declares the workflow family of the tree: an element with its children, the node wrapping it and
 * the two-column model over both. Elements are handed to the model's constructor, which builds the
 * matching nodes at once.
 */
#pragma once

#include "app/outline_structures/tree_model.h"

namespace velmora {

enum class WorkflowTreeElementType { DAG, FOLDER };

QString to_string(WorkflowTreeElementType type);

// A scheduled workflow or a folder of them.
class WorkflowTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<WorkflowTreeElement>;

    WorkflowTreeElement(QString key, QString name, WorkflowTreeElementType element_type,
                        std::vector<Ptr> sub_elements = {});

    QString key;
    QString name;
    WorkflowTreeElementType element_type;
    // Read when a node is made; later changes to this list do not reach existing nodes by
    // themselves.
    std::vector<Ptr> sub_elements;
};

// Passing itself as Node makes the base create children of this same type, down to elements
// without sub_elements.
class WorkflowTreeNode : public FamilyTreeNode<WorkflowTreeElement, WorkflowTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class WorkflowTreeModel : public FamilyTreeModel<WorkflowTreeElement, WorkflowTreeNode> {
public:
    // The column indexes must stay below this count and follow the title order used in
    // headerData().
    static constexpr int COLUMN_COUNT = 2;
    static constexpr int COLUMN_INDEX_KEY = 0;
    static constexpr int COLUMN_INDEX_NAME = 1;
    static inline const QString HEADER_COLUMN_KEY = QStringLiteral("Key");
    static inline const QString HEADER_COLUMN_NAME = QStringLiteral("Name");

    WorkflowTreeModel(QObject *parent, std::vector<WorkflowTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

} // namespace velmora
