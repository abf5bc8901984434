/*
 * Turns a flat list of slash-separated paths into a forest by inserting them one at a time into
 * root_elements. Each insertion walks down from a matching root, creates the folder levels that
 * are missing, and ends by adding a location or turning an existing element into one.
 */
#include "explorer/estimator_hierarchy_browsing/model_prefix_tree_element_converter.h"

#include <QStringList>

namespace velmora {

using Ptr = ModelLocationTreeElement::Ptr;

namespace {

Ptr new_location(const QString &name, const velmoracore::ModelPrefix &record)
{
    auto e = std::make_shared<ModelLocationTreeElement>(name, std::make_shared<velmoracore::ModelPrefix>(record));
    e->add_sub_element(ModelLocationTreeElement::create_loading_element());
    return e;
}

// Name and children stay as they are. For a path listed twice this replaces the record, so the
// later one wins and no second row appears.
void make_location(ModelLocationTreeElement &e, const velmoracore::ModelPrefix &record)
{
    e.model_prefix = std::make_shared<velmoracore::ModelPrefix>(record);
    e.element_type = ModelLocationTreeElementType::PREFIX;
}

} // namespace

std::vector<Ptr> ModelPrefixTreeElementConverter::convert(const QList<velmoracore::ModelPrefix> &model_prefix_list)
{
    // Without the reset, paths would be merged into the previous forest, whose elements its
    // receiver still shares.
    root_elements = {};
    for (const velmoracore::ModelPrefix &p : model_prefix_list)
        _insert_tree(p);
    return root_elements;
}

void ModelPrefixTreeElementConverter::_insert_tree(const velmoracore::ModelPrefix &model_prefix)
{
    // The split keeps empty parts and yields at least one, even for an empty path, so first() and
    // last() have something to return.
    const QStringList parts = model_prefix.prefix.split(QLatin1Char('/'));
    const QString &first = parts.first();
    Ptr current;
    for (const Ptr &root : root_elements) {
        if (root->name == first) {
            current = root;
            break;
        }
    }
    if (!current) {
        if (parts.size() == 1) {
            root_elements.push_back(new_location(first, model_prefix));
            return;
        }
        current = std::make_shared<ModelLocationTreeElement>(first);
        root_elements.push_back(current);
    } else if (parts.size() == 1) {
        // A one-part path whose root exists: the root itself becomes the location.
        make_location(*current, model_prefix);
        return;
    }
    // Walks the middle parts and leaves the last one for below: for "a/b/c/d" it handles b at 1
    // and c at 2, while for "a/b" it does not run at all.
    for (qsizetype i = 1; i + 1 < parts.size(); ++i) {
        Ptr next;
        for (const Ptr &child : current->sub_elements) {
            if (child->name == parts.at(i)) {
                next = child;
                break;
            }
        }
        if (!next) {
            next = std::make_shared<ModelLocationTreeElement>(parts.at(i));
            current->add_sub_element(next);
        }
        current = next;
    }
    const QString &last = parts.last();
    bool matched = false;
    for (const Ptr &child : current->sub_elements) {
        if (child->name == last) {
            make_location(*child, model_prefix);
            matched = true;
        }
    }
    if (!matched)
        current->add_sub_element(new_location(last, model_prefix));
}

} // namespace velmora
