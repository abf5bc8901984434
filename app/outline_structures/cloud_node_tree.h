/*
 * Declares the row, node and model types behind the Cloud Workers table. An element holds the raw
 * figures together with the texts its constructor derived from them, and the model reads both
 * through a column index. Elements are held by shared pointers and passed to the model as root
 * rows, each of which can carry sub-elements. Changing a raw figure later doesn't update its text,
 * so new figures call for a new element.
 */
#pragma once

#include "app/outline_structures/tree_model.h"
#include "core/cloud/cloud_node.h"

#include <QVariant>

#include <utility>

namespace velmora {

// One Cloud Worker row of the Cloud Workers tab. Display texts are made once, here.
class VMRCloudNodeTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<VMRCloudNodeTreeElement>;

    // The figures default to absent, so a node that hasn't reported any can be built from its
    // state, readiness and three names alone.
    VMRCloudNodeTreeElement(velmoracore::NodeState state, bool ready, QString name, QString instance_id,
                            QString instance_type, std::optional<double> cpu_cores = std::nullopt,
                            std::optional<double> gpu_cores = std::nullopt,
                            std::optional<double> total_memory_gb = std::nullopt,
                            std::optional<double> free_memory_gb = std::nullopt,
                            std::optional<double> free_memory_percentage = std::nullopt,
                            std::optional<qint64> disk_total = std::nullopt,
                            std::optional<qint64> disk_free = std::nullopt,
                            std::optional<double> disk_free_percentage = std::nullopt,
                            std::optional<int> workers = std::nullopt,
                            std::optional<int> max_workers = std::nullopt, std::vector<Ptr> sub_elements = {});

    velmoracore::NodeState state;
    bool ready;
    QString name;
    QString instance_id;
    QString instance_type;
    // 0.0 when the count was not given; the same holds for gpu_cores.
    double cpu_cores;
    double gpu_cores;
    // Unset means not reported, which hash() keeps distinct from zero.
    std::optional<double> total_mem_gb;
    std::optional<double> free_mem_gb;
    std::optional<double> free_mem_percentage;
    // In bytes, as the text conversion expects, and 64 bits wide because disk sizes exceed the
    // range of int.
    std::optional<qint64> disk_total;
    std::optional<qint64> disk_free;
    // On a scale of 0 to 100, not a fraction: the model's low-disk colour starts below 10.0.
    std::optional<double> disk_free_percentage;
    std::optional<int> workers;
    std::optional<int> max_workers;
    // Shares ownership of the child rows with whoever else holds their pointers.
    std::vector<Ptr> sub_elements;

    // Empty rather than unset when there is nothing to say.
    QString ready_text;
    // This and the texts below stay unset when there is nothing to show, and the model then
    // returns no data for the cell.
    std::optional<QString> total_mem_text;
    std::optional<QString> free_mem_text;
    std::optional<QString> free_memory_percentage_text;
    std::optional<QString> disk_total_text;
    std::optional<QString> disk_free_text;
    // A whole number without a percent sign: 12.5 gives "12", 13.5 gives "14", and 0.4 gives "0"
    // because only an exact zero is left out.
    std::optional<QString> disk_free_percentage_text;

    // The eleven identifying values, in order; an absent value is an invalid QVariant.
    std::vector<std::pair<QString, QVariant>> to_dict() const;
    // Covers everything the row shows, so a refresh with new figures replaces the model.
    std::size_t hash() const override;
};

// Passes its own type to the base template, so the shared tree code can work with this node class
// directly. The constructors are inherited unchanged.
class VMRCloudNodeTreeNode : public FamilyTreeNode<VMRCloudNodeTreeElement, VMRCloudNodeTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class VMRCloudNodeTreeModel : public FamilyTreeModel<VMRCloudNodeTreeElement, VMRCloudNodeTreeNode> {
public:
    // Must stay one above the highest index below (14 + 1 = 15), or the last columns vanish from
    // the view or an empty one appears.
    static constexpr int COLUMN_COUNT = 15;
    // Column positions from left to right. Moving or adding one also means changing the list in
    // headerData() and the switch in data().
    static constexpr int COLUMN_INDEX_STATE = 0;
    static constexpr int COLUMN_INDEX_READY = 1;
    static constexpr int COLUMN_INDEX_NAME = 2;
    static constexpr int COLUMN_INDEX_TYPE = 3;
    static constexpr int COLUMN_INDEX_CPU_CORES = 4;
    static constexpr int COLUMN_INDEX_GPU_CORES = 5;
    static constexpr int COLUMN_INDEX_TOTAL_MEM = 6;
    static constexpr int COLUMN_INDEX_FREE_MEM = 7;
    static constexpr int COLUMN_INDEX_FREE_MEM_PERCENTAGE = 8;
    static constexpr int COLUMN_INDEX_DISK_TOTAL = 9;
    static constexpr int COLUMN_INDEX_DISK_FREE = 10;
    static constexpr int COLUMN_INDEX_DISK_FREE_PERCENTAGE = 11;
    static constexpr int COLUMN_INDEX_WORKERS = 12;
    static constexpr int COLUMN_INDEX_MAX_WORKERS = 13;
    static constexpr int COLUMN_INDEX_INSTANCE_ID = 14;
    // Heading texts, one per column. Being inline, each is a single object shared by all sources
    // that include this header.
    static inline const QString HEADER_COLUMN_STATE_TEXT = QStringLiteral("Status");
    static inline const QString HEADER_COLUMN_READY_TEXT = QStringLiteral("Ready?");
    static inline const QString HEADER_COLUMN_NAME_TEXT = QStringLiteral("Name");
    static inline const QString HEADER_COLUMN_TYPE_TEXT = QStringLiteral("Type");
    static inline const QString HEADER_COLUMN_CPU_CORES_TEXT = QStringLiteral("vCPU");
    static inline const QString HEADER_COLUMN_GPU_CORES_TEXT = QStringLiteral("GPU");
    static inline const QString HEADER_COLUMN_TOTAL_MEM_TEXT = QStringLiteral("Total Memory");
    static inline const QString HEADER_COLUMN_FREE_MEM_TEXT = QStringLiteral("Free Memory");
    static inline const QString HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT = QStringLiteral("Free Mem %");
    static inline const QString HEADER_COLUMN_DISK_TOTAL_TEXT = QStringLiteral("Total Disk");
    static inline const QString HEADER_COLUMN_DISK_FREE_TEXT = QStringLiteral("Free Disk");
    static inline const QString HEADER_COLUMN_DISK_FREE_PERCENTAGE_TEXT = QStringLiteral("Free Disk %");
    static inline const QString HEADER_COLUMN_WORKERS_TEXT = QStringLiteral("Processes");
    static inline const QString HEADER_COLUMN_MAX_WORKERS_TEXT = QStringLiteral("Max Processes");
    static inline const QString HEADER_COLUMN_INSTANCE_ID_TEXT = QStringLiteral("Instance Id");

    // Takes the root list by value and moves it on to the base, so a caller can hand over its
    // vector without copying.
    VMRCloudNodeTreeModel(QObject *parent, std::vector<VMRCloudNodeTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    // Answers the display, what's-this, decoration and foreground roles; other roles get an
    // invalid QVariant.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

} // namespace velmora
