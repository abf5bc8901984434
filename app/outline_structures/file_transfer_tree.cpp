/*
 * Shows the files of a transfer with their size, time and progress, and updates the progress as
 * bytes arrive. increment_completed_size() finds the row by path, adds the bytes to its element
 * and signals the one changed cell, upon which data() computes the percentage afresh. The lookup
 * goes through a hash of node pointers that is rebuilt at the first search after the tree's
 * structure has changed. Resetting and the test for completion go over the top-level elements
 * only.
 */
#include "app/outline_structures/file_transfer_tree.h"

#include "app/outline_structures/directory_tree.h"
#include "appdefs/text_util.h"

#include <cmath>

namespace velmora {

VMRFileTransferTreeElement::VMRFileTransferTreeElement(QString file_path, qint64 file_size, double file_epoch,
                                                       std::vector<Ptr> sub_elements)
    : TreeElement(), file_path(std::move(file_path)), file_size(file_size), file_epoch(file_epoch),
      sub_elements(std::move(sub_elements))
{
    // floor() rounds towards the past for times before 1970 too, where a bare cast would round
    // towards zero: -1.5 ms becomes -2, not -1.
    date_modified = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(file_epoch * 1000.0)), Qt::LocalTime);
    date_modified_text = format_tree_time(date_modified);
    if (file_size != 0)
        file_size_text = TextUtil::bytes_to_text(file_size);
}

// The division rounds down, so 999 of 1000 bytes give 99, and a file with a positive size reaches
// 100 only with its last byte. all_completed() relies on this.
int VMRFileTransferTreeElement::completed_percentage() const
{
    // Also keeps a size of 0 away from the division below.
    if (file_size <= 0)
        return 100;
    if (completed_size <= 0)
        return 0;
    if (completed_size >= file_size)
        return 100;
    // In integers: 29 of 100 is 29 (in doubles 0.29 * 100 falls just short of it).
    return static_cast<int>((static_cast<__int128>(completed_size) * 100) / file_size);
}

VMRFileTransferTreeModel::VMRFileTransferTreeModel(QObject *parent,
                                                   std::vector<VMRFileTransferTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

int VMRFileTransferTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant VMRFileTransferTreeModel::data(const QModelIndex &index, int role) const
{
    const VMRFileTransferTreeElement *e = element_at(index);
    if (!e)
        return {};
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case COLUMN_INDEX_FILE_PATH:
            return e->file_path;
        case COLUMN_INDEX_FILE_SIZE:
            return e->file_size_text;
        case COLUMN_INDEX_FILE_MODIFIED:
            return e->date_modified_text;
        case COLUMN_INDEX_COMPLETED_PERCENTAGE:
            // Returned as a number, not as text.
            return e->completed_percentage();
        default:
            return {};
        }
    }
    if (role == Qt::WhatsThisRole)
        return e->file_path;
    return {};
}

QVariant VMRFileTransferTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role,
                       {HEADER_COLUMN_FILE_PATH, HEADER_COLUMN_FILE_SIZE, HEADER_COLUMN_FILE_MODIFIED,
                        HEADER_COLUMN_COMPLETED_PERCENTAGE});
}

const TreeNode *VMRFileTransferTreeModel::node_for_path(const QString &file_path) const
{
    // The stored pointers are valid only as long as the nodes are, so a structure change must set
    // this flag before the next search.
    if (m_paths_stale) {
        // Depth first from the top; the first row of a path keeps it.
        m_paths.clear();
        find_first([&](const TreeNode *node) {
            const QString &path = static_cast<const VMRFileTransferTreeElement *>(node->ref.get())->file_path;
            // QHash::insert() would replace the earlier node, so a path that occurs twice needs
            // this test.
            if (!m_paths.contains(path))
                m_paths.insert(path, node);
            // Never reports a match, which makes find_first() visit every node.
            return false;
        });
        m_paths_stale = false;
    }
    return m_paths.value(file_path, nullptr);
}

QModelIndex VMRFileTransferTreeModel::find_by_file_path(const QString &file_path) const
{
    return index_of(node_for_path(file_path), 0);
}

void VMRFileTransferTreeModel::increment_completed_size(const QString &file_path, qint64 transferred_size)
{
    const TreeNode *node = node_for_path(file_path);
    // Bytes for an unknown path are ignored, without a signal.
    if (!node)
        return;
    static_cast<VMRFileTransferTreeElement *>(node->ref.get())->increment_completed_size(transferred_size);
    // Only the percentage cell changes; one cell keeps the views' update cheap.
    const QModelIndex cell = index_of(node, COLUMN_INDEX_COMPLETED_PERCENTAGE);
    Q_EMIT dataChanged(cell, cell, {Qt::DisplayRole});
}

void VMRFileTransferTreeModel::reset_file_transfer_rates()
{
    // The reset makes attached views read all rows again, at the cost of their selection and
    // expanded state. That is why single packages do not use it.
    beginResetModel();
    for (const auto &e : root_elements)
        e->completed_size = 0;
    endResetModel();
}

bool VMRFileTransferTreeModel::all_completed() const
{
    // True for an empty list as well.
    for (const auto &e : root_elements)
        if (e->completed_percentage() < 100)
            return false;
    return true;
}

} // namespace velmora
