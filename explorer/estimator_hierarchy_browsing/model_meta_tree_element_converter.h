#pragma once

#include "app/outline_structures/model_location_tree.h"
#include "core/cloud/model_meta.h"

#include <QList>

#include <vector>

namespace velmora {

// One model element per model of a location, in the console's order.
class ModelMetaTreeElementConverter {
public:
    static std::vector<ModelLocationTreeElement::Ptr> convert(const QList<velmoracore::ModelMeta> &model_list);
};

} // namespace velmora
