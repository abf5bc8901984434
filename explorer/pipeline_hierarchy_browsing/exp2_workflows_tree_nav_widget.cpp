/*
 * Shows the workflow elements in a tree view that the constructor places in the form's layout.
 * Elements arrive through bind_workflows_tree, which wraps them in a fresh model, swaps it into
 * the view and then refits the columns. The view is the parent of each model made here, and that
 * parent link is how a later bind recognises the model it may delete. Expanding a row refits the
 * columns too.
 */
#include "explorer/pipeline_hierarchy_browsing/exp2_workflows_tree_nav_widget.h"

#include "app/outline_structures/vmr_tree_view.h"
#include "core/base/log_manager.h"

#include <QHeaderView>

namespace velmora {

Exp2WorkflowsTreeNavWidget::Exp2WorkflowsTreeNavWidget(QWidget *parent)
    : QWidget(parent), logger(velmoracore::get_logger())
{
    // The order matters: setupUi creates the layout that _create_tree_view adds to, and
    // _create_event_handlers connects to signals of the view, which must exist by then.
    ui.setupUi(this);
    _create_tree_view();
    _create_event_handlers();
    events = std::make_unique<Exp2WorkflowsTreeNavWidgetEvents>();
}

Exp2WorkflowsTreeNavWidget::~Exp2WorkflowsTreeNavWidget() = default;

void Exp2WorkflowsTreeNavWidget::_create_event_handlers()
{
    connect(navigate_tree_view, &QTreeView::expanded, this, &Exp2WorkflowsTreeNavWidget::_on_tree_view_expand);
    connect(navigate_tree_view, &QTreeView::clicked, this, &Exp2WorkflowsTreeNavWidget::_on_tree_view_item_click);
    connect(navigate_tree_view, &QTreeView::doubleClicked, this,
            &Exp2WorkflowsTreeNavWidget::_on_tree_view_item_double_click);
}

void Exp2WorkflowsTreeNavWidget::_create_tree_view()
{
    navigate_tree_view = new VMRTreeView(this);
    navigate_tree_view->setAutoScroll(false);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->header()->setVisible(true);
    ui.exp2_tree_view_nav_widget_vl->addWidget(navigate_tree_view);
}

void Exp2WorkflowsTreeNavWidget::bind_workflows_tree(const std::vector<WorkflowTreeElement::Ptr> &elements,
                                                     const std::optional<QString> &parent_element_uuid)
{
    // An empty identifier counts as none, so both std::nullopt and "" replace the whole tree.
    if (!parent_element_uuid || parent_element_uuid->isEmpty()) {
        // Built before the old model goes, so a failure leaves the view as it was.
        auto *model = new WorkflowTreeModel(navigate_tree_view, elements);
        // Fetched before setModel, because the view forgets the old model there without deleting
        // it. On the first bind there may be none, hence the null test below.
        QAbstractItemModel *old = navigate_tree_view->model();
        navigate_tree_view->setModel(model);
        // A replaced model of ours is released at once rather than with the view.
        if (old && old->parent() == navigate_tree_view)
            old->deleteLater();
    }
    // Comes after the swap so that the widths are measured on the new rows.
    _resize_columns_to_navigate_tree_view_contents();
}

void Exp2WorkflowsTreeNavWidget::_resize_columns_to_navigate_tree_view_contents()
{
    navigate_tree_view->resizeColumnToContents(WorkflowTreeModel::COLUMN_INDEX_KEY);
    navigate_tree_view->resizeColumnToContents(WorkflowTreeModel::COLUMN_INDEX_NAME);
}

void Exp2WorkflowsTreeNavWidget::_on_tree_view_item_click(const QModelIndex &)
{
    logger.warning(QStringLiteral("_on_tree_view_item_click not implemented"));
}

void Exp2WorkflowsTreeNavWidget::_on_tree_view_item_double_click(const QModelIndex &)
{
    logger.warning(QStringLiteral("_on_tree_view_item_double_click not implemented"));
}

void Exp2WorkflowsTreeNavWidget::_on_tree_view_expand(const QModelIndex &)
{
    // Children that have just become visible can be wider than the rows the columns were last
    // fitted to.
    _resize_columns_to_navigate_tree_view_contents();
    logger.warning(QStringLiteral("_on_tree_view_expand not implemented"));
}

} // namespace velmora
