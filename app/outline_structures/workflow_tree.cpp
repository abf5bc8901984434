/*
 * Shows workflows and their folders as a two-column tree of key and name. The base templates turn
 * the elements into nodes and handle navigation; the code here only answers what a cell or header
 * displays, reading straight from the element behind the index.
 */
#include "app/outline_structures/workflow_tree.h"

#include "app/glyph_library/icon_manager.h"

#include <QIcon>

namespace velmora {

QString to_string(WorkflowTreeElementType type)
{
    return type == WorkflowTreeElementType::DAG ? QStringLiteral("DAG") : QStringLiteral("FOLDER");
}

WorkflowTreeElement::WorkflowTreeElement(QString key, QString name, WorkflowTreeElementType element_type,
                                         std::vector<Ptr> sub_elements)
    : TreeElement(), key(std::move(key)), name(std::move(name)), element_type(element_type),
      sub_elements(std::move(sub_elements))
{
}

// The base constructor has already built the nodes when this body runs, and its virtual calls
// cannot reach an override added in this class.
WorkflowTreeModel::WorkflowTreeModel(QObject *parent, std::vector<WorkflowTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

int WorkflowTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant WorkflowTreeModel::data(const QModelIndex &index, int role) const
{
    const WorkflowTreeElement *e = element_at(index);
    if (!e)
        return {};
    switch (role) {
    // The same uuid is given for both columns; find_by_uuid() relies on this text being the uuid.
    case Qt::WhatsThisRole:
        return e->uuid;
    case Qt::DisplayRole:
        if (index.column() == COLUMN_INDEX_KEY)
            return e->key;
        if (index.column() == COLUMN_INDEX_NAME)
            return e->name;
        return {};
    // One icon per row, beside the key; other columns return an empty value.
    case Qt::DecorationRole:
        if (index.column() != COLUMN_INDEX_KEY)
            return {};
        return e->element_type == WorkflowTreeElementType::FOLDER ? icons_glbl().folder_mini_icon()
                                                                  : icons_glbl().airflow_icon();
    default:
        return {};
    }
}

QVariant WorkflowTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role, {HEADER_COLUMN_KEY, HEADER_COLUMN_NAME});
}

} // namespace velmora
