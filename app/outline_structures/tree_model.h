#pragma once

#include <QAbstractItemModel>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {
class Logger;
}

namespace velmora {

// One entry of a tree, shared between its builder and the models shown over it.
class TreeElement {
public:
    explicit TreeElement(std::optional<QString> uuid = std::nullopt, bool disabled = false);
    virtual ~TreeElement();

    QString uuid;
    // Shown, but neither selectable nor clickable.
    bool disabled = false;

    // Identity unless a family hashes its content.
    virtual std::size_t hash() const;
};

using TreeElementPtr = std::shared_ptr<TreeElement>;

// The model's wrapper of one element: its parent, its row and its child nodes (owned).
class TreeNode {
public:
    TreeNode(TreeElementPtr ref, TreeNode *parent, int row);
    virtual ~TreeNode();

    TreeElementPtr ref;
    TreeNode *parent = nullptr;
    int row = 0;
    std::vector<std::unique_ptr<TreeNode>> sub_nodes;

    virtual std::vector<std::unique_ptr<TreeNode>> _get_children() { return {}; }
    // Appends a node for item; the element's own child list is left alone.
    virtual void add_child(const TreeElementPtr &item) { (void)item; }
    // A node of this family for item at row under this node (not yet in sub_nodes); null when
    // item is of another family.
    virtual std::unique_ptr<TreeNode> make_child(const TreeElementPtr &item, int row)
    {
        (void)item;
        (void)row;
        return nullptr;
    }

    std::size_t hash() const;
};

// A family's node: builds its whole subtree from the element's sub_elements when made.
template <class Elem, class Node>
class FamilyTreeNode : public TreeNode {
public:
    using ElemPtr = std::shared_ptr<Elem>;

    FamilyTreeNode(const ElemPtr &ref, TreeNode *parent, int row) : TreeNode(ref, parent, row)
    {
        sub_nodes = _get_children();
    }

    Elem *element() const { return static_cast<Elem *>(ref.get()); }

    std::vector<std::unique_ptr<TreeNode>> _get_children() override
    {
        std::vector<std::unique_ptr<TreeNode>> nodes;
        if (!ref)
            return nodes;
        const auto &subs = element()->sub_elements;
        nodes.reserve(subs.size());
        for (std::size_t i = 0; i < subs.size(); ++i)
            nodes.push_back(std::make_unique<Node>(subs[i], this, static_cast<int>(i)));
        return nodes;
    }

    void add_child(const TreeElementPtr &item) override
    {
        auto elem = std::dynamic_pointer_cast<Elem>(item);
        if (!elem)
            return;
        sub_nodes.push_back(std::make_unique<Node>(elem, this, static_cast<int>(sub_nodes.size())));
    }

    std::unique_ptr<TreeNode> make_child(const TreeElementPtr &item, int row) override
    {
        auto elem = std::dynamic_pointer_cast<Elem>(item);
        if (!elem)
            return nullptr;
        return std::make_unique<Node>(elem, this, row);
    }
};

// The item model over a tree of nodes; an index's internal pointer is its node.
class TreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TreeModel(QObject *parent);
    ~TreeModel() override;

    using QObject::parent;

    std::vector<std::unique_ptr<TreeNode>> rootNodes;
    velmoracore::Logger *logger = nullptr;

    virtual std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() { return {}; }

    // The node behind an index; null for the invalid index.
    static TreeNode *get_node(const QModelIndex &index);

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Appends one child node under index, announced as one inserted row.
    void add_child(const QModelIndex &index, const TreeElementPtr &child);
    // Replaces the children of the node behind index with nodes for children.
    void refresh_children(const QModelIndex &index, const std::vector<TreeElementPtr> &children);
    template <class E>
    void refresh_children(const QModelIndex &index, const std::vector<std::shared_ptr<E>> &children)
    {
        refresh_children(index, std::vector<TreeElementPtr>(children.begin(), children.end()));
    }
    // Changes to one level that leave the other rows (and what hangs under them) alone, each
    // announced as those rows only. insert_children puts nodes for children at row (0 to the
    // row count); remove_children takes rows first to last; child_changed redraws one row.
    void insert_children(const QModelIndex &index, int row, const std::vector<TreeElementPtr> &children);
    void remove_children(const QModelIndex &index, int first, int last);
    void child_changed(const QModelIndex &child);
    // The first element, depth first from the top, whose uuid equals the text (any letter case).
    QModelIndex find_by_uuid(const QString &uuid) const;
    // Asks the views to draw every row again.
    void reset_data();
    // Takes the node behind index out of the tree.
    void delete_node(const QModelIndex &index);

    std::size_t hash() const;

    // The index of a node of this model in the given column.
    QModelIndex index_of(const TreeNode *node, int column = 0) const;

protected:
    // True when index was made by this model and carries a node.
    bool owns(const QModelIndex &index) const;
    // The first node, depth first from the top, for which wanted holds.
    const TreeNode *find_first(const std::function<bool(const TreeNode *)> &wanted) const;
    // False for a family whose what's-this text is not its uuid (then nothing is found by uuid).
    virtual bool _searchable_by_uuid() const { return true; }
    // Called after every change of the node tree's shape.
    virtual void _structure_changed() {}
    // The header text of section among titles, for the horizontal display role only.
    static QVariant header_text(int section, Qt::Orientation orientation, int role,
                                const QStringList &titles);
};

// A family's model: keeps its root elements and builds one node per element at once.
template <class Elem, class Node>
class FamilyTreeModel : public TreeModel {
public:
    using ElemPtr = std::shared_ptr<Elem>;

    FamilyTreeModel(QObject *parent, std::vector<ElemPtr> root_elements)
        : TreeModel(parent), root_elements(std::move(root_elements))
    {
        rootNodes = _get_root_nodes();
    }

    std::vector<ElemPtr> root_elements;

    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override
    {
        std::vector<std::unique_ptr<TreeNode>> nodes;
        nodes.reserve(root_elements.size());
        for (std::size_t i = 0; i < root_elements.size(); ++i)
            nodes.push_back(std::make_unique<Node>(root_elements[i], nullptr, static_cast<int>(i)));
        return nodes;
    }

protected:
    // The element behind an index of this model, or null.
    Elem *element_at(const QModelIndex &index) const
    {
        if (!owns(index))
            return nullptr;
        return static_cast<Elem *>(get_node(index)->ref.get());
    }
};

} // namespace velmora
