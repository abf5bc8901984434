#pragma once

#include "app/outline_structures/tree_model.h"
#include "core/cloud/model_meta.h"

namespace velmora {

enum class ModelLocationTreeElementType { PREFIX, PREFIX_PART, MODEL, LOADING };

QString to_string(ModelLocationTreeElementType type);

// A model prefix, a part of a prefix's path, a registered model, or the loading placeholder.
class ModelLocationTreeElement : public TreeElement {
public:
    using Ptr = std::shared_ptr<ModelLocationTreeElement>;

    // Refused with an AssertionError when name, model_prefix and model_meta are all absent.
    explicit ModelLocationTreeElement(std::optional<QString> name = std::nullopt,
                                      std::shared_ptr<velmoracore::ModelPrefix> model_prefix = nullptr,
                                      std::shared_ptr<velmoracore::ModelMeta> model_meta = nullptr,
                                      std::vector<Ptr> sub_elements = {});

    std::optional<QString> name;
    std::shared_ptr<velmoracore::ModelPrefix> model_prefix;
    std::shared_ptr<velmoracore::ModelMeta> model_meta;
    std::vector<Ptr> sub_elements;
    ModelLocationTreeElementType element_type;

    // Appends sub_element, dropping the placeholder when it is the only child.
    void add_sub_element(const Ptr &sub_element);
    bool has_load_element() const;
    bool has_model_sub_element() const;
    // The disabled "Loading.." child of a prefix whose models are not fetched yet.
    static Ptr create_loading_element();
    bool needs_load() const;
    bool is_model_prefix() const { return element_type == ModelLocationTreeElementType::PREFIX; }
    bool is_model() const { return element_type == ModelLocationTreeElementType::MODEL; }
};

class ModelLocationTreeNode : public FamilyTreeNode<ModelLocationTreeElement, ModelLocationTreeNode> {
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class ModelLocationTreeModel : public FamilyTreeModel<ModelLocationTreeElement, ModelLocationTreeNode> {
public:
    static constexpr int COLUMN_COUNT = 1;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static inline const QString HEADER_COLUMN_NAME = QStringLiteral("Name");

    ModelLocationTreeModel(QObject *parent, std::vector<ModelLocationTreeElement::Ptr> root_elements);

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

} // namespace velmora
