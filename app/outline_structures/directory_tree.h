#pragma once

#include "app/outline_structures/tree_model.h"

#include <QDateTime>

namespace velmora {

// A file or folder of the local disk, a Cloud Worker or S3.
class VMRDirectoryTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<VMRDirectoryTreeElement>;

    VMRDirectoryTreeElement(QString name, QString key, QString prefix, std::optional<qint64> size,
                            bool is_folder, std::optional<QDateTime> last_modified,
                            std::vector<Ptr> sub_elements, bool children_loaded,
                            std::optional<qint64> total_rows = std::nullopt, bool disabled = false,
                            bool last_modified_local = false);

    QString name;
    QString key;
    QString prefix;
    std::optional<qint64> size;
    bool is_folder = false;
    // A time in Qt::LocalTime, or one the local listing gives as a fixed-offset local wall
    // clock (last_modified_local), is shown without a zone.
    std::optional<QDateTime> last_modified;
    std::vector<Ptr> sub_elements;
    bool children_loaded = false;
    std::optional<qint64> total_rows;
    // total_rows is scaled from the first rows, not the file's count: shown with "~".
    bool total_rows_estimated = false;
    // The file's size when total_rows was counted (none: the size the row had then).
    std::optional<qint64> total_rows_size;

    QString size_text;
    QString last_modified_text;

    // The "Loading..." child of a folder whose entries are not listed yet.
    static Ptr dummy_element();
    bool needs_load() const { return is_folder && !children_loaded; }
    bool has_sub_element() const { return !needs_load() && !sub_elements.empty(); }
};

// "%Y-%m-%d  %H:%M:%S (%Z)" with the zone's name; a time without zone, and one shown_as_local
// (the local listing's fixed-offset wall clock), ends at the seconds, with no empty brackets.
QString format_tree_time(const QDateTime &time, bool shown_as_local = false);

class VMRDirectoryTreeNode : public FamilyTreeNode<VMRDirectoryTreeElement, VMRDirectoryTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class VMRDirectoryTreeModel : public FamilyTreeModel<VMRDirectoryTreeElement, VMRDirectoryTreeNode> {
public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static constexpr int COLUMN_INDEX_LAST_MODIFIED = 1;
    static constexpr int COLUMN_INDEX_SIZE = 2;
    static constexpr int COLUMN_INDEX_TOTAL_ROWS = 3;
    static inline const QString HEADER_COLUMN_NAME_TEXT = QStringLiteral("Name");
    static inline const QString HEADER_COLUMN_LAST_MODIFIED_TEXT = QStringLiteral("Last Modified");
    static inline const QString HEADER_COLUMN_SIZE_TEXT = QStringLiteral("Size");
    static inline const QString HEADER_COLUMN_TOTAL_ROWS = QStringLiteral("Total Rows");

    VMRDirectoryTreeModel(QObject *parent, std::vector<VMRDirectoryTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The first element, depth first from the top, whose key equals key exactly.
    QModelIndex find_by_key(const QString &key) const;
};

} // namespace velmora
