#include "code/snippets/snippet_tree.h"

#include "app/glyph_library/icon_manager.h"

#include <QIcon>

namespace velmora {

QString to_string(SnippetTreeElementType type)
{
    return type == SnippetTreeElementType::CATEGORY ? QStringLiteral("CATEGORY") : QStringLiteral("SNIPPET");
}

SnippetTreeElement::SnippetTreeElement(QString key, SnippetTreeElementType element_type, std::vector<Ptr> sub_elements,
                                       std::optional<velmoracore::SnippetMeta> snippet_meta)
    : TreeElement(), key(std::move(key)), element_type(element_type), sub_elements(std::move(sub_elements)),
      snippet_meta(std::move(snippet_meta))
{
}

std::optional<QString> SnippetTreeElement::description() const
{
    if (element_type != SnippetTreeElementType::SNIPPET || !snippet_meta)
        return std::nullopt;
    return snippet_meta->short_desc;
}

SnippetTreeModel::SnippetTreeModel(QObject *parent, std::vector<SnippetTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

int SnippetTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant SnippetTreeModel::data(const QModelIndex &index, int role) const
{
    const SnippetTreeElement *e = element_at(index);
    if (!e)
        return {};
    const bool snippet = e->element_type == SnippetTreeElementType::SNIPPET && e->snippet_meta;
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == COLUMN_INDEX_SNIPPET)
            return e->key;
        if (index.column() == COLUMN_INDEX_DESC && snippet)
            return e->snippet_meta->short_desc;
        return {};
    case Qt::WhatsThisRole:
        if (!snippet)
            return e->key;
        // Line feeds apart: no one-line query spans two of the texts.
        return e->key + QLatin1Char('\n') + e->snippet_meta->short_desc + QLatin1Char('\n') + e->snippet_meta->long_desc;
    case Qt::DecorationRole:
        if (index.column() != COLUMN_INDEX_SNIPPET)
            return {};
        return e->element_type == SnippetTreeElementType::CATEGORY ? icons_glbl().folder_mini_icon()
                                                                    : icons_glbl().snippets_icon();
    case UUID_ROLE:
        return e->uuid;
    default:
        return {};
    }
}

QVariant SnippetTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role, {HEADER_COLUMN_SNIPPET, HEADER_COLUMN_DESC});
}

QModelIndexList SnippetTreeModel::find_by_text(const QString &text_to_search) const
{
    if (rowCount() == 0)
        return {};
    return match(index(0, 0), Qt::WhatsThisRole, text_to_search, MAX_SEARCH_HITS,
                 Qt::MatchRecursive | Qt::MatchContains);
}

} // namespace velmora
