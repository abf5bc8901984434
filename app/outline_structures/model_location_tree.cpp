/*
 * Shows model prefixes, parts of prefixes and models as a one-column tree whose prefixes can be
 * filled later. The constructor derives an element's type from the arguments it was given, and the
 * type then steers the icon and the loading logic. A placeholder child marks a prefix that is
 * still to be loaded: needs_load() detects it, and add_sub_element() removes it when the first
 * real child arrives.
 */
#include "app/outline_structures/model_location_tree.h"

#include "app/glyph_library/icon_manager.h"
#include "core/base/vmr_error.h"

#include <QIcon>

namespace velmora {

QString to_string(ModelLocationTreeElementType type)
{
    switch (type) {
    case ModelLocationTreeElementType::PREFIX:
        return QStringLiteral("PREFIX");
    case ModelLocationTreeElementType::PREFIX_PART:
        return QStringLiteral("PREFIX_PART");
    case ModelLocationTreeElementType::MODEL:
        return QStringLiteral("MODEL");
    case ModelLocationTreeElementType::LOADING:
        return QStringLiteral("LOADING");
    }
    return {};
}

ModelLocationTreeElement::ModelLocationTreeElement(std::optional<QString> name,
                                                   std::shared_ptr<velmoracore::ModelPrefix> model_prefix,
                                                   std::shared_ptr<velmoracore::ModelMeta> model_meta,
                                                   std::vector<Ptr> sub_elements)
    : TreeElement(), name(std::move(name)), model_prefix(std::move(model_prefix)),
      model_meta(std::move(model_meta)), sub_elements(std::move(sub_elements))
{
    // A name that is present but empty counts as assigned.
    if (!this->name && !this->model_prefix && !this->model_meta)
        throw velmoracore::AssertionError(QStringLiteral("name or model_meta or model_prefix must be assigned"));
    // The order matters when several arguments are given: a model_meta makes the element a MODEL
    // even if a model_prefix came with it. A name passed in is kept; otherwise it is taken from
    // the model or from the prefix's key. A name alone gives a PREFIX_PART.
    if (this->model_meta) {
        element_type = ModelLocationTreeElementType::MODEL;
        if (!this->name)
            this->name = this->model_meta->name;
    } else if (this->model_prefix) {
        element_type = ModelLocationTreeElementType::PREFIX;
        if (!this->name)
            this->name = this->model_prefix->key;
    } else {
        element_type = ModelLocationTreeElementType::PREFIX_PART;
    }
}

void ModelLocationTreeElement::add_sub_element(const Ptr &sub_element)
{
    // Must run before the append: with a second child present, has_load_element() would no longer
    // recognise the placeholder.
    if (has_load_element())
        sub_elements.clear();
    sub_elements.push_back(sub_element);
}

bool ModelLocationTreeElement::has_load_element() const
{
    // The size test comes first because front() on an empty vector is undefined.
    return sub_elements.size() == 1 && sub_elements.front()
           && sub_elements.front()->element_type == ModelLocationTreeElementType::LOADING;
}

bool ModelLocationTreeElement::has_model_sub_element() const
{
    // Looks at direct children only, so a model below a PREFIX_PART child does not count. Null
    // children are skipped.
    for (const auto &e : sub_elements)
        if (e && e->element_type == ModelLocationTreeElementType::MODEL)
            return true;
    return false;
}

ModelLocationTreeElement::Ptr ModelLocationTreeElement::create_loading_element()
{
    auto e = std::make_shared<ModelLocationTreeElement>(QStringLiteral("Loading.."));
    // With just a name, the constructor has set PREFIX_PART. Without this line has_load_element()
    // would not find the placeholder, and it would get a folder icon.
    e->element_type = ModelLocationTreeElementType::LOADING;
    e->disabled = true;
    return e;
}

bool ModelLocationTreeElement::needs_load() const
{
    // The placeholder counts for any element type. Without it, only a PREFIX can need loading, and
    // it does so for as long as no direct child is a MODEL: one holding just PREFIX_PART children
    // still returns true.
    if (has_load_element())
        return true;
    return is_model_prefix() && !has_model_sub_element();
}

ModelLocationTreeModel::ModelLocationTreeModel(QObject *parent, std::vector<ModelLocationTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

int ModelLocationTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant ModelLocationTreeModel::data(const QModelIndex &index, int role) const
{
    const ModelLocationTreeElement *e = element_at(index);
    if (!e)
        return {};
    if (role == Qt::WhatsThisRole)
        return e->uuid;
    if (index.column() != COLUMN_INDEX_NAME)
        return {};
    // The name is optional, so it is unwrapped here, and an absent one gives an empty QVariant.
    if (role == Qt::DisplayRole)
        return e->name ? QVariant(*e->name) : QVariant();
    if (role == Qt::DecorationRole) {
        switch (e->element_type) {
        case ModelLocationTreeElementType::PREFIX:
        case ModelLocationTreeElementType::PREFIX_PART:
            return icons_glbl().folder_mini_icon();
        case ModelLocationTreeElementType::MODEL:
            return icons_glbl().model_icon();
        case ModelLocationTreeElementType::LOADING:
            return {};
        }
    }
    return {};
}

QVariant ModelLocationTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role, {HEADER_COLUMN_NAME});
}

} // namespace velmora
