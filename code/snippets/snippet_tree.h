#pragma once

#include "app/outline_structures/tree_model.h"
#include "core/data/code/snippet_helper.h"

#include <QList>
#include <QModelIndex>

#include <optional>

namespace velmora {

enum class SnippetTreeElementType { CATEGORY, SNIPPET };

// "CATEGORY" or "SNIPPET".
QString to_string(SnippetTreeElementType type);

// A snippet folder (its snippets below it) or one snippet file; never changed once made, and
// shared by every model shown over it.
class SnippetTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<SnippetTreeElement>;

    SnippetTreeElement(QString key, SnippetTreeElementType element_type, std::vector<Ptr> sub_elements = {},
                       std::optional<velmoracore::SnippetMeta> snippet_meta = std::nullopt);

    // The first column: a category's name, a snippet's name_for_users.
    QString key;
    SnippetTreeElementType element_type;
    std::vector<Ptr> sub_elements;
    // Set for a snippet only.
    std::optional<velmoracore::SnippetMeta> snippet_meta;

    // A snippet's short description; none for a category.
    std::optional<QString> description() const;
};

class SnippetTreeNode : public FamilyTreeNode<SnippetTreeElement, SnippetTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

// Two columns: the name with its icon, and a snippet's short description.
class SnippetTreeModel : public FamilyTreeModel<SnippetTreeElement, SnippetTreeNode> {
public:
    static constexpr int COLUMN_COUNT = 2;
    static constexpr int COLUMN_INDEX_SNIPPET = 0;
    static constexpr int COLUMN_INDEX_DESC = 1;
    static inline const QString HEADER_COLUMN_SNIPPET = QStringLiteral("Snippet");
    static inline const QString HEADER_COLUMN_DESC = QStringLiteral("Description");
    // At most this many hits per search.
    static constexpr int MAX_SEARCH_HITS = 100;
    // The element's uuid, in a role of its own: the search text (what's-this role) holds only
    // what users read, so a query never matches a uuid.
    static constexpr int UUID_ROLE = Qt::UserRole + 1;

    SnippetTreeModel(QObject *parent, std::vector<SnippetTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Column-0 indexes whose search text holds text_to_search (any letter case), depth first
    // from the top, at most MAX_SEARCH_HITS.
    QModelIndexList find_by_text(const QString &text_to_search) const;

    // The element behind an index of this model, or null.
    SnippetTreeElement *element(const QModelIndex &index) const { return element_at(index); }
};

} // namespace velmora
