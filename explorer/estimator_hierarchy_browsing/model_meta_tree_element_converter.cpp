/*
 * Wraps each listed model in a tree element of its own; an empty list gives an empty vector.
 */
#include "explorer/estimator_hierarchy_browsing/model_meta_tree_element_converter.h"

namespace velmora {

std::vector<ModelLocationTreeElement::Ptr> ModelMetaTreeElementConverter::convert(const QList<velmoracore::ModelMeta> &model_list)
{
    std::vector<ModelLocationTreeElement::Ptr> elements;
    elements.reserve(model_list.size());
    // Each element gets its own copy of the record, so it outlives the list.
    for (const velmoracore::ModelMeta &m : model_list)
        elements.push_back(std::make_shared<ModelLocationTreeElement>(
            std::nullopt, nullptr, std::make_shared<velmoracore::ModelMeta>(m)));
    return elements;
}

} // namespace velmora
