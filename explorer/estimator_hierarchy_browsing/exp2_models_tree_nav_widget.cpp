/*
 * Shows model locations in a tree view and turns the view's expand, click and double-click signals
 * into calls on the events hub, each carrying the element behind the row. An expanded element that
 * needs its models goes out as a prefix key and a uuid; whoever listens brings the result back
 * through bind_models_tree with the same uuid. The uuid, not a row or an index, ties request and
 * answer together, because the tree may be replaced in between.
 */
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget.h"

#include "core/base/log_manager.h"

#include <QHeaderView>

namespace velmora {

Exp2ModelsTreeNavWidget::Exp2ModelsTreeNavWidget(QWidget *parent) : QWidget(parent), logger(velmoracore::get_logger())
{
    ui.setupUi(this);
    _create_tree_view();
    _create_event_handlers();
    // The slots connected just above dereference events without a check, so it has to exist before
    // the view can emit; with no model set yet, nothing fires earlier.
    events = std::make_unique<Exp2ModelsTreeNavWidgetEvents>();
}

Exp2ModelsTreeNavWidget::~Exp2ModelsTreeNavWidget() = default;

void Exp2ModelsTreeNavWidget::_create_tree_view()
{
    navigate_tree_view = new VMRTreeView(this);
    // Keeps the view from shifting by itself when the current row changes or a drag nears its
    // edge.
    navigate_tree_view->setAutoScroll(false);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->header()->setVisible(true);
    ui.exp2_tree_view_nav_widget_vl->addWidget(navigate_tree_view);
}

void Exp2ModelsTreeNavWidget::_create_event_handlers()
{
    connect(navigate_tree_view, &QTreeView::expanded, this, &Exp2ModelsTreeNavWidget::_on_tree_view_expand);
    connect(navigate_tree_view, &QTreeView::clicked, this, &Exp2ModelsTreeNavWidget::_on_tree_view_item_click);
    connect(navigate_tree_view, &QTreeView::doubleClicked, this, &Exp2ModelsTreeNavWidget::_on_tree_view_item_double_click);
}

ModelLocationTreeModel *Exp2ModelsTreeNavWidget::model() const
{
    // Null until the first bind_models_tree call has set a model, so callers test it.
    return dynamic_cast<ModelLocationTreeModel *>(navigate_tree_view->model());
}

Exp2ModelsTreeNavWidget::ElementPtr Exp2ModelsTreeNavWidget::element_at(const QModelIndex &index)
{
    // The model type is checked before the node is touched: the downcast below is unchecked and
    // holds just for nodes of a ModelLocationTreeModel.
    if (!index.isValid() || !dynamic_cast<const ModelLocationTreeModel *>(index.model()))
        return nullptr;
    TreeNode *node = TreeModel::get_node(index);
    return node ? std::static_pointer_cast<ModelLocationTreeElement>(node->ref) : nullptr;
}

bool Exp2ModelsTreeNavWidget::bind_models_tree(std::vector<ElementPtr> elements,
                                               const std::optional<QString> &parent_element_uuid)
{
    if (!parent_element_uuid || parent_element_uuid->isEmpty()) {
        // Taken before setModel, after which the view reports the new model; a model with some
        // other parent is left to its owner.
        QAbstractItemModel *old = navigate_tree_view->model();
        navigate_tree_view->setModel(new ModelLocationTreeModel(navigate_tree_view, std::move(elements)));
        // The view does not own what it showed; the old tree goes once the view has let go.
        if (old && old->parent() == navigate_tree_view)
            old->deleteLater();
        return true;
    }
    logger.debug(QStringLiteral("Starting to bind elements with uuid: ") + *parent_element_uuid);
    ModelLocationTreeModel *m = model();
    // With no model, or a uuid that is not found, the index is invalid, element_at gives null and
    // the answer is dropped below.
    const QModelIndex index = m ? m->find_by_uuid(*parent_element_uuid) : QModelIndex();
    const ElementPtr parent = element_at(index);
    if (!parent) {
        logger.debug(QStringLiteral("Models for element %1 arrived after the tree was listed anew; dropped")
                         .arg(*parent_element_uuid));
        return false;
    }
    if (parent->has_load_element()) {
        parent->sub_elements = std::move(elements);
    } else {
        // Present children stay in front: 2 children and an answer of 3 give 5, in that order.
        for (auto &e : elements)
            parent->sub_elements.push_back(std::move(e));
    }
    // A non-null parent implies that m is non-null, since the index came from m. The element's
    // list is changed first because the refresh is handed that list.
    m->refresh_children(index, parent->sub_elements);
    return true;
}

Exp2ModelsTreeNavWidget::ElementPtr Exp2ModelsTreeNavWidget::get_selected_element() const
{
    return element_at(navigate_tree_view->currentIndex());
}

void Exp2ModelsTreeNavWidget::_on_tree_view_expand(const QModelIndex &index)
{
    const ElementPtr element = element_at(index);
    // Folder levels carry no model_prefix, so expanding one requests nothing.
    if (element && element->needs_load() && element->model_prefix)
        _load_elements(element->model_prefix->key, element->uuid);
}

void Exp2ModelsTreeNavWidget::_on_tree_view_item_click(const QModelIndex &index)
{
    if (const ElementPtr element = element_at(index))
        events->on_nav_element_selected(element);
}

void Exp2ModelsTreeNavWidget::_on_tree_view_item_double_click(const QModelIndex &index)
{
    // With the mouse, a click comes before the double-click, so selection handlers have already
    // run for this element.
    if (const ElementPtr element = element_at(index))
        events->on_nav_element_double_clicked(element);
}

void Exp2ModelsTreeNavWidget::_load_elements(const QString &model_prefix_key, const QString &element_uuid)
{
    events->on_load_elements(model_prefix_key, element_uuid);
}

} // namespace velmora
