#pragma once

#include "app/outline_structures/model_location_tree.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget_events.h"
#include "forms/hierarchy_browsing_form/hierarchy_browsing_form.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {
class Logger;
}

namespace velmora {

// The model location tree of the models page: prefix path parts, model locations and, once a
// location is expanded, its models. It fetches nothing: a location that needs its models is
// announced through `events` and the loader answers with bind_models_tree. UI thread only.
class Exp2ModelsTreeNavWidget : public QWidget {
    Q_OBJECT
public:
    using ElementPtr = ModelLocationTreeElement::Ptr;

    explicit Exp2ModelsTreeNavWidget(QWidget *parent);
    ~Exp2ModelsTreeNavWidget() override;

    velmoracore::Logger &logger;
    hierarchy_browsing_form_widget ui;
    VMRTreeView *navigate_tree_view = nullptr;
    std::unique_ptr<Exp2ModelsTreeNavWidgetEvents> events;

    // Without a parent uuid (none or empty) the elements become the whole tree; otherwise they
    // go under that element (replacing its placeholder, else after its children). A parent no
    // longer in the tree (it was listed anew meanwhile) drops the answer: false.
    bool bind_models_tree(std::vector<ElementPtr> elements, const std::optional<QString> &parent_element_uuid = std::nullopt);
    // The current row's element; null with no model or no current row.
    ElementPtr get_selected_element() const;

    void _create_tree_view();
    void _create_event_handlers();
    void _on_tree_view_expand(const QModelIndex &index);
    void _on_tree_view_item_click(const QModelIndex &index);
    void _on_tree_view_item_double_click(const QModelIndex &index);
    void _load_elements(const QString &model_prefix_key, const QString &element_uuid);

    ModelLocationTreeModel *model() const;
    // The element behind an index of a model location model, or null.
    static ElementPtr element_at(const QModelIndex &index);
};

} // namespace velmora
