#pragma once

#include "app/outline_structures/workflow_tree.h"
#include "explorer/pipeline_hierarchy_browsing/exp2_workflows_tree_nav_widget_events.h"
#include "forms/hierarchy_browsing_form/hierarchy_browsing_form.h"

#include <QModelIndex>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {
class Logger;
}

namespace velmora {

class VMRTreeView;

// The workflows page's navigation tree: folders and DAGs in two columns, "Key" and "Name".
// It loads nothing itself; the loader hands it the elements through bind_workflows_tree.
// Clicks, double-clicks and expansions only write a warning (an expansion also refits the
// columns). UI thread only.
class Exp2WorkflowsTreeNavWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2WorkflowsTreeNavWidget(QWidget *parent);
    ~Exp2WorkflowsTreeNavWidget() override;

    velmoracore::Logger &logger;
    hierarchy_browsing_form_widget ui;
    // A child of this widget; it owns the current model.
    VMRTreeView *navigate_tree_view = nullptr;
    std::unique_ptr<Exp2WorkflowsTreeNavWidgetEvents> events;

    // Without a parent identifier (none or empty) the view gets a new model over elements, in
    // place of the one before, all rows collapsed. With one, the view keeps its rows (binding
    // below an element is not done). Both columns are then fitted to their contents.
    void bind_workflows_tree(const std::vector<WorkflowTreeElement::Ptr> &elements,
                             const std::optional<QString> &parent_element_uuid = std::nullopt);

    void _create_event_handlers();
    void _create_tree_view();
    void _resize_columns_to_navigate_tree_view_contents();
    void _on_tree_view_item_click(const QModelIndex &index);
    void _on_tree_view_item_double_click(const QModelIndex &index);
    void _on_tree_view_expand(const QModelIndex &index);
};

} // namespace velmora
