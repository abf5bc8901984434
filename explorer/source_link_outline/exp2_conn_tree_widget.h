#pragma once

#include "app/outline_structures/explore_conn_tree.h"
#include "core/cloud/regions.h"
#include "forms/source_link_outline_form/source_link_outline_form.h"

#include <QMetaObject>
#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class VMRTreeView;

// The connection tree's signal hub: clicks and context-menu requests on elements.
class Exp2ConnTreeWidgetEvents : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const ExploreConnTreeElement::Ptr &)>;

    // receiver null: the handler lives as long as the hub. An error a handler raises goes to
    // the uncaught-error handling.
    QMetaObject::Connection connect_conn_tree_item_right_clicked(const QObject *receiver, Handler handler);
    void on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element);
    QMetaObject::Connection connect_conn_tree_item_clicked(const QObject *receiver, Handler handler);
    // A connection that is not (or no longer) connected is passed over.
    void disconnect_conn_tree_item_clicked(const QMetaObject::Connection &connection);
    void on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element);

Q_SIGNALS:
    void _on_conn_tree_item_right_clicked(const velmora::ExploreConnTreeElement::Ptr &tree_element);
    void _on_conn_tree_item_clicked(const velmora::ExploreConnTreeElement::Ptr &tree_element);
};

// The explorer's tree of saved connections: shows the elements it is given, keeps the
// selected element across rebuilds by uuid, and reports clicks and right-clicks.
class Exp2ConnTreeWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2ConnTreeWidget(QWidget *parent);
    ~Exp2ConnTreeWidget() override;

    void bind_conn_tree(const std::vector<ExploreConnTreeElement::Ptr> &elements);
    // Selects the first element whose uuid is conn_uuid (letter case ignored),
    // without making it current. Before the first bind, or with an empty uuid, nothing.
    void mark_as_selected(const QString &conn_uuid);
    // The region of the view's current element, or null.
    velmoracore::CloudRegionPtr current_region() const;

    std::unique_ptr<Ui_SourceLinkOutlineForm> ui;
    VMRTreeView *conn_tree_view = nullptr;
    Exp2ConnTreeWidgetEvents *events = nullptr;

    void _create_tree_view();
    void _create_event_handlers();
    void _on_tree_view_item_click(const QModelIndex &index);
    void _on_tree_view_item_right_clicked(const QPoint &event);
};

} // namespace velmora
