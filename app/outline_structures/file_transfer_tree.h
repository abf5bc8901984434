#pragma once

#include "app/outline_structures/tree_model.h"

#include <QDateTime>
#include <QHash>

namespace velmora {

// One file of a transfer, with the bytes transferred so far.
class VMRFileTransferTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<VMRFileTransferTreeElement>;

    VMRFileTransferTreeElement(QString file_path, qint64 file_size, double file_epoch,
                               std::vector<Ptr> sub_elements = {});

    QString file_path;
    qint64 file_size = 0;
    double file_epoch = 0;
    qint64 completed_size = 0;
    std::vector<Ptr> sub_elements;
    // Local time without zone.
    QDateTime date_modified;
    QString file_size_text;
    // date_modified as shown, made once (the time never changes).
    QString date_modified_text;

    // Whole percent, capped at 100; 100 for an empty file.
    int completed_percentage() const;
    void increment_completed_size(qint64 transferred_size) { completed_size += transferred_size; }
};

class VMRFileTransferTreeNode : public FamilyTreeNode<VMRFileTransferTreeElement, VMRFileTransferTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class VMRFileTransferTreeModel : public FamilyTreeModel<VMRFileTransferTreeElement, VMRFileTransferTreeNode> {
public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_FILE_PATH = 0;
    static constexpr int COLUMN_INDEX_FILE_SIZE = 1;
    static constexpr int COLUMN_INDEX_FILE_MODIFIED = 2;
    static constexpr int COLUMN_INDEX_COMPLETED_PERCENTAGE = 3;
    static inline const QString HEADER_COLUMN_FILE_PATH = QStringLiteral("File Path");
    static inline const QString HEADER_COLUMN_FILE_SIZE = QStringLiteral("Size");
    static inline const QString HEADER_COLUMN_FILE_MODIFIED = QStringLiteral("Last Modified");
    static inline const QString HEADER_COLUMN_COMPLETED_PERCENTAGE = QStringLiteral("Completed %");

    VMRFileTransferTreeModel(QObject *parent, std::vector<VMRFileTransferTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The first row, depth first from the top, whose path equals file_path exactly.
    QModelIndex find_by_file_path(const QString &file_path) const;
    // Adds a package's bytes to the file's row and announces that row's change alone.
    void increment_completed_size(const QString &file_path, qint64 transferred_size);
    // Sets every top-level file back to 0 bytes.
    void reset_file_transfer_rates();
    bool all_completed() const;

protected:
    void _structure_changed() override { m_paths_stale = true; }
    // Rows answer what's-this with their path and are found by path.
    bool _searchable_by_uuid() const override { return false; }

private:
    const TreeNode *node_for_path(const QString &file_path) const;

    mutable QHash<QString, const TreeNode *> m_paths;
    mutable bool m_paths_stale = true;
};

} // namespace velmora
