#pragma once

#include "app/outline_structures/model_location_tree.h"

#include <QObject>
#include <QString>

#include <functional>

namespace velmora {

// The model location tree's signal hub: a prefix needs its models, an element was clicked,
// an element was double-clicked. UI thread only; every emission reaches its handlers
// directly, in connection order.
class Exp2ModelsTreeNavWidgetEvents : public QObject {
    Q_OBJECT
public:
    using LoadHandler = std::function<void(const QString &prefix_key, const QString &element_uuid)>;
    using ElementHandler = std::function<void(const ModelLocationTreeElement::Ptr &element)>;

    // Each connect returns the connection; the handler stops with context (never null).
    QMetaObject::Connection connect_load_elements(QObject *context, LoadHandler handler);
    void on_load_elements(const QString &prefix_key, const QString &element_uuid);

    // Disconnecting a connection that is gone, or was never made, does nothing.
    void disconnect_nav_element_selected(const QMetaObject::Connection &connection);
    QMetaObject::Connection connect_nav_element_selected(QObject *context, ElementHandler handler);
    void on_nav_element_selected(const ModelLocationTreeElement::Ptr &selected_element);

    void disconnect_nav_element_double_clicked(const QMetaObject::Connection &connection);
    QMetaObject::Connection connect_nav_element_double_clicked(QObject *context, ElementHandler handler);
    void on_nav_element_double_clicked(const ModelLocationTreeElement::Ptr &selected_element);

Q_SIGNALS:
    void _on_load_elements(const QString &prefix_key, const QString &element_uuid);
    void _on_nav_element_selected(const velmora::ModelLocationTreeElement::Ptr &element);
    void _on_nav_element_double_clicked(const velmora::ModelLocationTreeElement::Ptr &element);
};

} // namespace velmora
