/*
 * Turns the figures of a Cloud Worker into a table row and serves that row to a Qt view. The
 * element's constructor formats the texts up front, so data() mostly hands out stored strings and
 * does no formatting while the view paints. hash() extends the values of to_dict() with the free
 * memory and disk figures, which gives one number to compare two readings of a row by. Icon and
 * text colour are worked out from the element's state on each request.
 */
#include "app/outline_structures/cloud_node_tree.h"

#include "app/glyph_library/icon_manager.h"
#include "appdefs/text_util.h"
#include "core/data/value_format.h"

#include <QBrush>
#include <QColor>
#include <QIcon>

#include <cmath>
#include <string>

namespace velmora {

using velmoracore::NodeState;

// Shares its formatter with hash(), so a number reads the same in a cell and in the hashed text.
static QString number_text(double v)
{
    return QString::fromStdString(velmoracore::format_double_py(v));
}

// Absent core counts become 0.0 and can't be told from a real zero afterwards, while the other
// figures keep their absence. In the body, name, instance_id and instance_type mean the
// parameters, which are already moved from, so read the members through this-> if a text ever
// needs them.
VMRCloudNodeTreeElement::VMRCloudNodeTreeElement(NodeState state, bool ready, QString name, QString instance_id,
                                                 QString instance_type, std::optional<double> cpu_cores,
                                                 std::optional<double> gpu_cores,
                                                 std::optional<double> total_memory_gb,
                                                 std::optional<double> free_memory_gb,
                                                 std::optional<double> free_memory_percentage,
                                                 std::optional<qint64> disk_total, std::optional<qint64> disk_free,
                                                 std::optional<double> disk_free_percentage,
                                                 std::optional<int> workers, std::optional<int> max_workers,
                                                 std::vector<Ptr> sub_elements)
    : TreeElement(), state(state), ready(ready), name(std::move(name)), instance_id(std::move(instance_id)),
      instance_type(std::move(instance_type)), cpu_cores(cpu_cores.value_or(0.0)),
      gpu_cores(gpu_cores.value_or(0.0)), total_mem_gb(total_memory_gb), free_mem_gb(free_memory_gb),
      free_mem_percentage(free_memory_percentage), disk_total(disk_total), disk_free(disk_free),
      disk_free_percentage(disk_free_percentage), workers(workers), max_workers(max_workers),
      sub_elements(std::move(sub_elements))
{
    // Readiness wins over the state. A node that is neither ready nor RUNNING keeps an empty text,
    // so a stopped one doesn't claim to be waiting.
    if (ready)
        ready_text = QStringLiteral("Ready!");
    else if (state == NodeState::RUNNING)
        ready_text = QStringLiteral("Waiting..");
    // Memory amounts test for presence alone, so a reported 0 still gets a text with its unit,
    // unlike the percentages and disk sizes below.
    if (total_mem_gb)
        total_mem_text = number_text(*total_mem_gb) + QStringLiteral(" GB");
    if (free_mem_gb)
        free_mem_text = number_text(*free_mem_gb) + QStringLiteral(" GB");
    // A zero percentage is treated like an absent one and leaves the cell blank.
    if (free_mem_percentage && *free_mem_percentage != 0.0)
        free_memory_percentage_text = number_text(*free_mem_percentage);
    if (disk_total && *disk_total != 0)
        disk_total_text = TextUtil::bytes_to_text(*disk_total);
    if (disk_free && *disk_free != 0)
        disk_free_text = TextUtil::bytes_to_text(*disk_free);
    // Half-way values go to the even integer (the default rounding mode).
    if (disk_free_percentage && *disk_free_percentage != 0.0)
        disk_free_percentage_text = QString::number(static_cast<qint64>(std::nearbyint(*disk_free_percentage)));
}

// Keeps the value's own type inside the QVariant. hash() relies on this when it picks out doubles
// by type id.
template <class T>
static QVariant opt(const std::optional<T> &v)
{
    return v ? QVariant::fromValue(*v) : QVariant();
}

std::vector<std::pair<QString, QVariant>> VMRCloudNodeTreeElement::to_dict() const
{
    return {
        {QStringLiteral("state"), velmoracore::node_state_name(state)},
        {QStringLiteral("ready"), ready},
        {QStringLiteral("name"), name},
        {QStringLiteral("instance_type"), instance_type},
        {QStringLiteral("cpu_cores"), cpu_cores},
        {QStringLiteral("gpu_cores"), gpu_cores},
        {QStringLiteral("total_mem_gb"), opt(total_mem_gb)},
        {QStringLiteral("disk_total"), opt(disk_total)},
        {QStringLiteral("workers"), opt(workers)},
        {QStringLiteral("max_workers"), opt(max_workers)},
        {QStringLiteral("instance_id"), instance_id},
    };
}

// Builds one "key=value" line per entry and hashes the whole text. std::hash promises equal
// results only within one run of the program, so the number must not be stored or sent elsewhere.
std::size_t VMRCloudNodeTreeElement::hash() const
{
    auto entries = to_dict();
    // These four go into the local copy, so callers of to_dict() don't see them. The display texts
    // need no entries because they derive from values already listed.
    entries.emplace_back(QStringLiteral("free_mem_gb"), opt(free_mem_gb));
    entries.emplace_back(QStringLiteral("free_mem_percentage"), opt(free_mem_percentage));
    entries.emplace_back(QStringLiteral("disk_free"), opt(disk_free));
    entries.emplace_back(QStringLiteral("disk_free_percentage"), opt(disk_free_percentage));
    std::string text;
    for (const auto &[key, value] : entries) {
        text += key.toStdString();
        text += '=';
        // Absence gets its own word, so missing workers ("workers=None") and zero workers
        // ("workers=0") give different texts.
        if (!value.isValid())
            text += "None";
        else if (value.typeId() == QMetaType::Double)
            text += velmoracore::format_double_py(value.toDouble());
        else
            text += value.toString().toStdString();
        // The line end keeps neighbouring values apart; without it the end of one value could run
        // into the next key.
        text += '\n';
    }
    return std::hash<std::string>{}(text);
}

VMRCloudNodeTreeModel::VMRCloudNodeTreeModel(QObject *parent, std::vector<VMRCloudNodeTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

// The parent is ignored because rows at every level have the same columns.
int VMRCloudNodeTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

// An unset text becomes an invalid QVariant, which Qt views take as no data for the cell.
static QVariant text_or_none(const std::optional<QString> &t)
{
    return t ? QVariant(*t) : QVariant();
}

// States not listed give a null icon, which data() turns into an invalid QVariant. A RUNNING node
// shares the orange icon with the starting states until it is ready.
static QIcon state_icon(const VMRCloudNodeTreeElement &e)
{
    IconManager &icons = icons_glbl();
    switch (e.state) {
    case NodeState::RUNNING:
        return e.ready ? icons.start_icon() : icons.start_orange_icon();
    case NodeState::PENDING:
    case NodeState::STARTING:
    case NodeState::CAPACITY_NOT_AVAILABLE:
        return icons.start_orange_icon();
    case NodeState::STOPPING:
    case NodeState::SHUTTING_DOWN:
    case NodeState::STOPPED:
        return icons.stop_icon();
    case NodeState::TERMINATED:
        return icons.terminate_icon();
    default:
        return {};
    }
}

// Returns string literals, so the pointer stays valid and nobody frees it. STOPPED and TERMINATED
// have icons of their own in state_icon() but share the default gray here.
static const char *state_colour(const VMRCloudNodeTreeElement &e)
{
    switch (e.state) {
    case NodeState::RUNNING:
        return e.ready ? "green" : "orange";
    case NodeState::PENDING:
    case NodeState::STARTING:
    case NodeState::CAPACITY_NOT_AVAILABLE:
        return "orange";
    case NodeState::STOPPING:
    case NodeState::SHUTTING_DOWN:
        return "darkGray";
    default:
        return "gray";
    }
}

QVariant VMRCloudNodeTreeModel::data(const QModelIndex &index, int role) const
{
    // A null element means the index has no row behind it, and every role then answers with no
    // data.
    const VMRCloudNodeTreeElement *e = element_at(index);
    if (!e)
        return {};
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case COLUMN_INDEX_STATE:
            return velmoracore::node_state_text(e->state);
        case COLUMN_INDEX_READY:
            return e->ready_text;
        case COLUMN_INDEX_NAME:
            return e->name;
        case COLUMN_INDEX_TYPE:
            return e->instance_type;
        case COLUMN_INDEX_CPU_CORES:
            return e->cpu_cores;
        case COLUMN_INDEX_GPU_CORES:
            // Zero cores, which also stands for an unknown count, shows as blank. Both branches
            // are wrapped in QVariant because the conditional operator needs one common type.
            return e->gpu_cores > 0 ? QVariant(e->gpu_cores) : QVariant(QString());
        case COLUMN_INDEX_TOTAL_MEM:
            return text_or_none(e->total_mem_text);
        case COLUMN_INDEX_FREE_MEM:
            return text_or_none(e->free_mem_text);
        case COLUMN_INDEX_FREE_MEM_PERCENTAGE:
            return text_or_none(e->free_memory_percentage_text);
        case COLUMN_INDEX_DISK_TOTAL:
            return text_or_none(e->disk_total_text);
        case COLUMN_INDEX_DISK_FREE:
            return text_or_none(e->disk_free_text);
        case COLUMN_INDEX_DISK_FREE_PERCENTAGE:
            return text_or_none(e->disk_free_percentage_text);
        case COLUMN_INDEX_WORKERS:
            return opt(e->workers);
        case COLUMN_INDEX_MAX_WORKERS:
            return opt(e->max_workers);
        case COLUMN_INDEX_INSTANCE_ID:
            return e->instance_id;
        default:
            return {};
        }
    // Gives the row's uuid whatever the column, so a row can be identified from any of its cells.
    case Qt::WhatsThisRole:
        return e->uuid;
    case Qt::DecorationRole: {
        if (column != COLUMN_INDEX_STATE)
            return {};
        const QIcon icon = state_icon(*e);
        return icon.isNull() ? QVariant() : QVariant(icon);
    }
    // The state's colour applies to the whole row, and only the free disk percentage cell can
    // override it.
    case Qt::ForegroundRole: {
        const char *colour = state_colour(*e);
        // Compares the unrounded value: 9.6 is displayed as "10" yet turns red, while exactly 10.0
        // keeps the row's colour. An absent percentage keeps it too.
        if (column == COLUMN_INDEX_DISK_FREE_PERCENTAGE && e->disk_free_percentage && *e->disk_free_percentage < 10.0)
            colour = "red";
        return QBrush(QColor::fromString(QLatin1String(colour)));
    }
    default:
        return {};
    }
}

QVariant VMRCloudNodeTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The texts must stand in the order of the COLUMN_INDEX_ constants, 0 to 14, or headings end
    // up over the wrong columns.
    return header_text(section, orientation, role,
                       {HEADER_COLUMN_STATE_TEXT, HEADER_COLUMN_READY_TEXT, HEADER_COLUMN_NAME_TEXT,
                        HEADER_COLUMN_TYPE_TEXT, HEADER_COLUMN_CPU_CORES_TEXT, HEADER_COLUMN_GPU_CORES_TEXT,
                        HEADER_COLUMN_TOTAL_MEM_TEXT, HEADER_COLUMN_FREE_MEM_TEXT,
                        HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT, HEADER_COLUMN_DISK_TOTAL_TEXT,
                        HEADER_COLUMN_DISK_FREE_TEXT, HEADER_COLUMN_DISK_FREE_PERCENTAGE_TEXT,
                        HEADER_COLUMN_WORKERS_TEXT, HEADER_COLUMN_MAX_WORKERS_TEXT,
                        HEADER_COLUMN_INSTANCE_ID_TEXT});
}

} // namespace velmora
