#pragma once

#include "app/outline_structures/directory_tree.h"

#include <QObject>
#include <QString>

#include <functional>

namespace velmora {

// The file tree widget's signal hub: load requests, selection, double-click, load completion.
// UI thread only; every emission reaches its handlers directly, in connection order.
class Exp2TreeNavWidgetEvents : public QObject {
    Q_OBJECT
public:
    using LoadHandler = std::function<void(const QString &prefix, const QString &element_uuid)>;
    using ElementHandler = std::function<void(const VMRDirectoryTreeElement::Ptr &element)>;
    using Handler = std::function<void()>;

    // Each connect returns the connection; the handler stops with context (never null).
    QMetaObject::Connection connect_load_elements(QObject *context, LoadHandler handler);
    // Ends a load subscription (a manager replaced or destroyed); a gone connection does nothing.
    void disconnect_load_elements(const QMetaObject::Connection &connection);
    void on_load_elements(const QString &prefix, const QString &element_uuid);

    // Disconnecting a connection that is gone, or was never made, does nothing.
    void disconnect_nav_element_selected(const QMetaObject::Connection &connection);
    QMetaObject::Connection connect_nav_element_selected(QObject *context, ElementHandler handler);
    void on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &selected_element);

    void disconnect_nav_element_double_clicked(const QMetaObject::Connection &connection);
    QMetaObject::Connection connect_nav_element_double_clicked(QObject *context, ElementHandler handler);
    void on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &selected_element);

    QMetaObject::Connection connect_load_completed(QObject *context, Handler handler);
    void on_load_completed();

Q_SIGNALS:
    void _on_load_elements(const QString &prefix, const QString &element_uuid);
    void _on_nav_element_selected(const velmora::VMRDirectoryTreeElement::Ptr &element);
    void _on_nav_element_double_clicked(const velmora::VMRDirectoryTreeElement::Ptr &element);
    void _on_load_completed();
};

} // namespace velmora
