#pragma once

#include "app/outline_structures/model_location_tree.h"
#include "core/cloud/model_meta.h"

#include <QList>

#include <vector>

namespace velmora {

// Lays a region's model locations out as a forest: each path is split on "/" (parts taken
// as they are, empty ones included), shared leading parts become shared folder levels, and
// every location becomes an element holding the loading placeholder until its models come.
// Nothing is sorted. One conversion at a time per instance; UI thread.
class ModelPrefixTreeElementConverter {
public:
    ModelPrefixTreeElementConverter() = default;

    // A new forest for the whole list, in its order; a forest handed out earlier is not touched.
    std::vector<ModelLocationTreeElement::Ptr> convert(const QList<velmoracore::ModelPrefix> &model_prefix_list);
    void _insert_tree(const velmoracore::ModelPrefix &model_prefix);

    std::vector<ModelLocationTreeElement::Ptr> root_elements;
};

} // namespace velmora
