/*
 * Presents a tree of shared elements to Qt's item views. An index carries a raw pointer to its
 * TreeNode; a parent node's list owns its children and rootNodes owns the top nodes, so an index
 * is good only while its node lives. Lookups read the row stored in a node instead of searching,
 * so a change to a list must keep those rows equal to the positions. Structural edits resolve the
 * index, announce the rows, change the list, close the announcement and then call
 * _structure_changed.
 */
#include "app/outline_structures/tree_model.h"

#include "core/base/log_manager.h"

#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <string>

namespace velmora {

// A version 4 uuid from the process's seeded generator: one system call per uuid would
// dominate building large trees.
static QString new_uuid()
{
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    QUuid u = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(words), sizeof(words)));
    // The random bits give way where a uuid records its version and variant: a data3 of 0xABCD
    // becomes 0x4BCD, and a first data4 byte of 0xFF becomes 0xBF.
    u.data3 = (u.data3 & 0x0FFF) | 0x4000;
    u.data4[0] = (u.data4[0] & 0x3F) | 0x80;
    return u.toString(QUuid::WithoutBraces);
}

TreeElement::TreeElement(std::optional<QString> uuid, bool disabled)
    : uuid(uuid ? *uuid : new_uuid()), disabled(disabled)
{
}

TreeElement::~TreeElement() = default;

std::size_t TreeElement::hash() const
{
    return std::hash<const void *>{}(this);
}

TreeNode::TreeNode(TreeElementPtr ref, TreeNode *parent, int row)
    : ref(std::move(ref)), parent(parent), row(row)
{
}

TreeNode::~TreeNode() = default;

std::size_t TreeNode::hash() const
{
    if (ref)
        return ref->hash();
    return std::hash<const void *>{}(this);
}

TreeModel::TreeModel(QObject *parent) : QAbstractItemModel(parent), logger(&velmoracore::get_logger())
{
}

TreeModel::~TreeModel() = default;

TreeNode *TreeModel::get_node(const QModelIndex &index)
{
    if (!index.isValid())
        return nullptr;
    // The cast is unchecked: another model's pointer would be read as a TreeNode, so callers test
    // owns() or the model's type first.
    return static_cast<TreeNode *>(index.internalPointer());
}

bool TreeModel::owns(const QModelIndex &index) const
{
    return index.isValid() && index.model() == this && index.internalPointer() != nullptr;
}

QModelIndex TreeModel::index_of(const TreeNode *node, int column) const
{
    if (!node)
        return {};
    return createIndex(node->row, column, const_cast<TreeNode *>(node));
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column < 0)
        return {};
    if (!parent.isValid()) {
        // At the top level a row past the end finds nothing, while under a parent it is clamped:
        // row 5 is invalid among 3 roots but means row 2 among 3 children.
        if (row >= static_cast<int>(rootNodes.size()))
            return {};
        return createIndex(row, column, rootNodes[row].get());
    }
    if (!owns(parent) || parent.column() > 0)
        return {};
    TreeNode *node = get_node(parent);
    const int count = static_cast<int>(node->sub_nodes.size());
    if (count == 0)
        return {};
    // A row past the end stands for the last child.
    if (row >= count)
        row = count - 1;
    return createIndex(row, column, node->sub_nodes[row].get());
}

QModelIndex TreeModel::parent(const QModelIndex &child) const
{
    if (!owns(child))
        return {};
    const TreeNode *node = get_node(child);
    if (!node->parent)
        return {};
    // Column 0 whatever the child's column, because index() and rowCount() give children to column
    // 0 only.
    return createIndex(node->parent->row, 0, node->parent);
}

int TreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return static_cast<int>(rootNodes.size());
    // Children hang off the first column only, as Qt's views expect.
    if (!owns(parent) || parent.column() > 0)
        return 0;
    return static_cast<int>(get_node(parent)->sub_nodes.size());
}

Qt::ItemFlags TreeModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QAbstractItemModel::flags(index);
    if (!index.isValid())
        return result;
    // Both failures are thrown and caught here, so they share one log line and no exception
    // reaches the calling view. The flags from Qt's base class are then returned unchanged.
    try {
        if (!owns(index))
            throw std::runtime_error("index of another model");
        const TreeNode *node = get_node(index);
        if (!node->ref)
            throw std::runtime_error("node without element");
        if (node->ref->disabled) {
            result &= ~Qt::ItemIsEnabled;
            result &= ~Qt::ItemIsSelectable;
        }
    } catch (const std::exception &e) {
        logger->warning(QStringLiteral("Could not set tree item flag: %1").arg(QString::fromUtf8(e.what())), true);
    }
    return result;
}

void TreeModel::add_child(const QModelIndex &index, const TreeElementPtr &child)
{
    if (!owns(index) || !child)
        return;
    TreeNode *node = get_node(index);
    // rowCount() answers 0 for later columns, so an index from column 1 must be moved to column 0
    // before counting, or the new row would be announced at 0.
    const int n = rowCount(index.siblingAtColumn(0));
    beginInsertRows(index.siblingAtColumn(0), n, n);
    node->add_child(child);
    endInsertRows();
    // The hook runs after endInsertRows(), so an override sees rows and lists that agree again.
    _structure_changed();
}

void TreeModel::refresh_children(const QModelIndex &index, const std::vector<TreeElementPtr> &children)
{
    if (!owns(index))
        return;
    const QModelIndex at = index.siblingAtColumn(0);
    TreeNode *node = get_node(at);
    const int count = static_cast<int>(node->sub_nodes.size());
    // An empty list is skipped because its range would be 0 to -1, which is no valid range to
    // announce. Clearing destroys the old nodes with their subtrees, and the new ones then number
    // themselves from 0.
    if (count > 0) {
        beginRemoveRows(at, 0, count - 1);
        node->sub_nodes.clear();
        endRemoveRows();
    }
    if (!children.empty()) {
        beginInsertRows(at, 0, static_cast<int>(children.size()) - 1);
        for (const auto &child : children)
            node->add_child(child);
        endInsertRows();
    }
    _structure_changed();
}

void TreeModel::insert_children(const QModelIndex &index, int row, const std::vector<TreeElementPtr> &children)
{
    if (!owns(index) || children.empty())
        return;
    const QModelIndex at = index.siblingAtColumn(0);
    TreeNode *node = get_node(at);
    auto &list = node->sub_nodes;
    row = std::clamp(row, 0, static_cast<int>(list.size()));
    std::vector<std::unique_ptr<TreeNode>> made;
    made.reserve(children.size());
    // All nodes are made before anything is announced, since a begun insertion cannot be called
    // off. Row 0 is only a placeholder until the renumbering below.
    for (const auto &child : children) {
        auto n = node->make_child(child, 0);
        if (!n)
            return; // another family's element: nothing is inserted
        made.push_back(std::move(n));
    }
    const int count = static_cast<int>(made.size());
    // With 4 children, row 2 and 3 new nodes, rows 2 to 4 are announced; the loop then renumbers 2
    // to 6, covering the new nodes and the siblings pushed down. This comes before
    // endInsertRows(), when views may start asking for parents.
    beginInsertRows(at, row, row + count - 1);
    list.insert(list.begin() + row, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    for (int r = row, n = static_cast<int>(list.size()); r < n; ++r)
        list[r]->row = r;
    endInsertRows();
    _structure_changed();
}

void TreeModel::remove_children(const QModelIndex &index, int first, int last)
{
    if (!owns(index))
        return;
    const QModelIndex at = index.siblingAtColumn(0);
    TreeNode *node = get_node(at);
    auto &list = node->sub_nodes;
    if (first < 0 || last < first || last >= static_cast<int>(list.size()))
        return;
    beginRemoveRows(at, first, last);
    // The end of erase is exclusive, hence the + 1: first 1 and last 2 of 5 children erase two
    // nodes, and the old rows 3 and 4 become 1 and 2.
    list.erase(list.begin() + first, list.begin() + last + 1);
    for (int r = first, n = static_cast<int>(list.size()); r < n; ++r)
        list[r]->row = r;
    endRemoveRows();
    _structure_changed();
}

void TreeModel::child_changed(const QModelIndex &child)
{
    if (!owns(child))
        return;
    // The whole row is reported, from column 0 to the last; the tree's shape is the same, so
    // _structure_changed is not called.
    Q_EMIT dataChanged(child.siblingAtColumn(0), child.siblingAtColumn(columnCount(child.parent()) - 1));
}

const TreeNode *TreeModel::find_first(const std::function<bool(const TreeNode *)> &wanted) const
{
    // Depth first, each node before its children, without recursion (trees can be deep).
    std::vector<const TreeNode *> stack;
    // Pushed in reverse so that the first root is popped first. With roots A and B, and C and D
    // under A, the visiting order is A, C, D, B.
    for (auto it = rootNodes.rbegin(); it != rootNodes.rend(); ++it)
        stack.push_back(it->get());
    while (!stack.empty()) {
        const TreeNode *node = stack.back();
        stack.pop_back();
        if (wanted(node))
            return node;
        for (auto it = node->sub_nodes.rbegin(); it != node->sub_nodes.rend(); ++it)
            stack.push_back(it->get());
    }
    return nullptr;
}

QModelIndex TreeModel::find_by_uuid(const QString &uuid) const
{
    if (uuid.isEmpty())
        return {};
    if (!_searchable_by_uuid())
        return {};
    // Every searchable family's what's-this text is the uuid, alone or followed by "##":
    // comparing the uuids themselves finds the same entry without building those texts.
    const TreeNode *found = find_first([&](const TreeNode *node) {
        return node->ref && node->ref->uuid.compare(uuid, Qt::CaseInsensitive) == 0;
    });
    return index_of(found, 0);
}

void TreeModel::reset_data()
{
    Q_EMIT dataChanged(QModelIndex(), QModelIndex());
}

void TreeModel::delete_node(const QModelIndex &index)
{
    if (!owns(index))
        return;
    const QModelIndex at = index.siblingAtColumn(0);
    TreeNode *node = get_node(at);
    // The parent index is taken while the node still exists; the erase below destroys it and
    // leaves both index and at pointing to nothing usable.
    const QModelIndex p = parent(at);
    auto &list = node->parent ? node->parent->sub_nodes : rootNodes;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto &n) { return n.get() == node; });
    if (it == list.end())
        return;
    const int r = static_cast<int>(it - list.begin());
    beginRemoveRows(p, r, r);
    it = list.erase(it);
    // Later siblings move up; their recorded rows follow so parent() stays right.
    for (; it != list.end(); ++it)
        (*it)->row -= 1;
    endRemoveRows();
    _structure_changed();
}

std::size_t TreeModel::hash() const
{
    if (rootNodes.empty())
        return std::hash<const void *>{}(this);
    std::string text;
    // Only root hashes are joined, in row order, so reordering the roots changes the text. Deeper
    // nodes count only if an element's own hash() includes them.
    for (const auto &node : rootNodes)
        text += std::to_string(node->hash());
    return std::hash<std::string>{}(text);
}

QVariant TreeModel::header_text(int section, Qt::Orientation orientation, int role, const QStringList &titles)
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    if (section < 0 || section >= titles.size())
        return {};
    return titles.at(section);
}

} // namespace velmora
