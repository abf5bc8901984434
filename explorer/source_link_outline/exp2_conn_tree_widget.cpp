/*
 * Shows connection elements in a tree view and passes mouse actions on to subscribers. A click or
 * context-menu request arrives from the view as an index or a point, element_of turns it into an
 * element, and the event hub emits it to the connected handlers. Each bind_conn_tree call replaces
 * the whole model, so the selection is carried over by uuid and not by index.
 */
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"

#include "app/outline_structures/vmr_tree_view.h"
#include "core/base/uncaught.h"

#include <QHeaderView>
#include <QItemSelectionModel>

namespace velmora {

namespace {

// The receiver serves as the connection's context object, so the handler is dropped when the
// receiver is destroyed; without one the hub takes that role. The direct connection runs the
// handler inside the emit, before the on_ method returns.
QMetaObject::Connection connect_handler(Exp2ConnTreeWidgetEvents *hub,
                                        void (Exp2ConnTreeWidgetEvents::*signal)(const ExploreConnTreeElement::Ptr &),
                                        const QObject *receiver, Exp2ConnTreeWidgetEvents::Handler handler)
{
    return QObject::connect(hub, signal, receiver ? receiver : hub,
                            [handler = std::move(handler)](const ExploreConnTreeElement::Ptr &element) {
                                // Exceptions must not travel back through Qt's signal delivery.
                                // Catching here also lets the remaining handlers of the same
                                // signal run.
                                try {
                                    handler(element);
                                } catch (...) {
                                    velmoracore::report_uncaught_ui_error(std::current_exception());
                                }
                            },
                            Qt::DirectConnection);
}

// The element of a valid index of the connection-tree model, or null.
ExploreConnTreeElement::Ptr element_of(const QModelIndex &index)
{
    // The model type is checked before get_node, so an index of some other model is never read as
    // one of this tree's nodes.
    if (!index.isValid() || !dynamic_cast<const ExploreConnTreeModel *>(index.model()))
        return nullptr;
    auto *node = dynamic_cast<ExploreConnTreeNode *>(TreeModel::get_node(index));
    if (!node)
        return nullptr;
    return std::dynamic_pointer_cast<ExploreConnTreeElement>(node->ref);
}

} // namespace

QMetaObject::Connection Exp2ConnTreeWidgetEvents::connect_conn_tree_item_right_clicked(const QObject *receiver,
                                                                                        Handler handler)
{
    return connect_handler(this, &Exp2ConnTreeWidgetEvents::_on_conn_tree_item_right_clicked, receiver,
                           std::move(handler));
}

void Exp2ConnTreeWidgetEvents::on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element)
{
    Q_EMIT _on_conn_tree_item_right_clicked(tree_element);
}

// Keep the returned connection to remove the handler later through
// disconnect_conn_tree_item_clicked.
QMetaObject::Connection Exp2ConnTreeWidgetEvents::connect_conn_tree_item_clicked(const QObject *receiver, Handler handler)
{
    return connect_handler(this, &Exp2ConnTreeWidgetEvents::_on_conn_tree_item_clicked, receiver, std::move(handler));
}

void Exp2ConnTreeWidgetEvents::disconnect_conn_tree_item_clicked(const QMetaObject::Connection &connection)
{
    if (connection)
        QObject::disconnect(connection);
}

void Exp2ConnTreeWidgetEvents::on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element)
{
    Q_EMIT _on_conn_tree_item_clicked(tree_element);
}

Exp2ConnTreeWidget::Exp2ConnTreeWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui_SourceLinkOutlineForm>())
{
    // setupUi comes first because it creates the verticalLayout that _create_tree_view adds to.
    // The hub exists before the view's signals are connected, as their slots use it unchecked.
    ui->setupUi(this);
    _create_tree_view();
    events = new Exp2ConnTreeWidgetEvents;
    // Parenting the hub to the widget ends its life, and its connections, with the widget.
    events->setParent(this);
    _create_event_handlers();
}

Exp2ConnTreeWidget::~Exp2ConnTreeWidget() = default;

void Exp2ConnTreeWidget::_create_tree_view()
{
    conn_tree_view = new VMRTreeView(this);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(conn_tree_view->sizePolicy().hasHeightForWidth());
    conn_tree_view->setSizePolicy(policy);
    conn_tree_view->setObjectName(QStringLiteral("conn_tree_view"));
    conn_tree_view->header()->setVisible(true);
    // With this policy the view emits customContextMenuRequested, the signal behind the
    // right-click event; under the default policy it would not.
    conn_tree_view->setContextMenuPolicy(Qt::CustomContextMenu);
    ui->verticalLayout->addWidget(conn_tree_view);
}

void Exp2ConnTreeWidget::_create_event_handlers()
{
    connect(conn_tree_view, &QTreeView::clicked, this, &Exp2ConnTreeWidget::_on_tree_view_item_click);
    connect(conn_tree_view, &QWidget::customContextMenuRequested, this,
            &Exp2ConnTreeWidget::_on_tree_view_item_right_clicked);
}

void Exp2ConnTreeWidget::_on_tree_view_item_click(const QModelIndex &index)
{
    const ExploreConnTreeElement::Ptr element = element_of(index);
    // The assertion is compiled out of release builds, where the test below simply drops such a
    // click.
    Q_ASSERT_X(element, "Exp2ConnTreeWidget", "the clicked index carries no connection-tree node");
    if (element)
        events->on_conn_tree_item_clicked(element);
}

// For a scroll area Qt gives the point in viewport coordinates, which is what indexAt expects. A
// right-click on empty space yields an invalid index and no event.
void Exp2ConnTreeWidget::_on_tree_view_item_right_clicked(const QPoint &event)
{
    if (const ExploreConnTreeElement::Ptr element = element_of(conn_tree_view->indexAt(event)))
        events->on_conn_tree_item_right_clicked(element);
}

void Exp2ConnTreeWidget::bind_conn_tree(const std::vector<ExploreConnTreeElement::Ptr> &elements)
{
    // The uuid must be read before setModel, which installs a new selection model and so loses the
    // old selection. Before the first bind there is no selection model at all.
    QString remembered;
    const QModelIndexList selected =
        conn_tree_view->selectionModel() ? conn_tree_view->selectionModel()->selectedIndexes() : QModelIndexList();
    if (!selected.isEmpty()) {
        if (const ExploreConnTreeElement::Ptr element = element_of(selected.first()))
            remembered = element->uuid;
    }
    QAbstractItemModel *old = conn_tree_view->model();
    auto *model = new ExploreConnTreeModel(conn_tree_view, elements);
    conn_tree_view->setModel(model);
    // The view holds the new model; the former one is released once pending events are done.
    if (old)
        old->deleteLater();
    // A newly set model starts collapsed.
    conn_tree_view->expandAll();
    // If the remembered element is gone from the new tree, nothing is selected. Only the selection
    // is restored: the current index is not, so current_region can return null after a rebuild
    // although an element is highlighted.
    if (!remembered.isEmpty())
        mark_as_selected(remembered);
}

void Exp2ConnTreeWidget::mark_as_selected(const QString &conn_uuid)
{
    auto *model = dynamic_cast<ExploreConnTreeModel *>(conn_tree_view->model());
    if (!model || conn_uuid.isEmpty())
        return;
    const QModelIndex index = model->find_by_uuid(conn_uuid);
    // Selecting from code does not emit clicked, so subscribers of the hub are not told.
    if (index.isValid())
        conn_tree_view->selectionModel()->select(index, QItemSelectionModel::SelectCurrent);
}

// Follows the current index, which can differ from the selected element that mark_as_selected
// sets.
velmoracore::CloudRegionPtr Exp2ConnTreeWidget::current_region() const
{
    const ExploreConnTreeElement::Ptr element = element_of(conn_tree_view->currentIndex());
    return element ? element->region : nullptr;
}

} // namespace velmora
