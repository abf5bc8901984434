/*
 * Relays three kinds of tree event from the widget to whichever handlers have been connected. The
 * widget calls the on_ methods, these emit the matching signal, and the handlers run inside that
 * call, so control returns to the widget after the last of them is done. A slow handler therefore
 * holds up the tree.
 */
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget_events.h"

namespace velmora {

QMetaObject::Connection Exp2ModelsTreeNavWidgetEvents::connect_load_elements(QObject *context, LoadHandler handler)
{
    // A direct connection passes the two string references straight through without queuing
    // copies, so a handler that needs them after it returns must copy them. Destroying context
    // ends the connection.
    return connect(this, &Exp2ModelsTreeNavWidgetEvents::_on_load_elements, context, std::move(handler), Qt::DirectConnection);
}

void Exp2ModelsTreeNavWidgetEvents::on_load_elements(const QString &prefix_key, const QString &element_uuid)
{
    Q_EMIT _on_load_elements(prefix_key, element_uuid);
}

void Exp2ModelsTreeNavWidgetEvents::disconnect_nav_element_selected(const QMetaObject::Connection &connection)
{
    // A connection tests false when default-constructed or already broken.
    if (connection)
        disconnect(connection);
}

QMetaObject::Connection Exp2ModelsTreeNavWidgetEvents::connect_nav_element_selected(QObject *context, ElementHandler handler)
{
    // The returned handle is what disconnect_nav_element_selected takes to stop this one handler
    // while its context lives on.
    return connect(this, &Exp2ModelsTreeNavWidgetEvents::_on_nav_element_selected, context, std::move(handler),
                   Qt::DirectConnection);
}

void Exp2ModelsTreeNavWidgetEvents::on_nav_element_selected(const ModelLocationTreeElement::Ptr &selected_element)
{
    Q_EMIT _on_nav_element_selected(selected_element);
}

void Exp2ModelsTreeNavWidgetEvents::disconnect_nav_element_double_clicked(const QMetaObject::Connection &connection)
{
    if (connection)
        disconnect(connection);
}

QMetaObject::Connection Exp2ModelsTreeNavWidgetEvents::connect_nav_element_double_clicked(QObject *context,
                                                                                         ElementHandler handler)
{
    return connect(this, &Exp2ModelsTreeNavWidgetEvents::_on_nav_element_double_clicked, context, std::move(handler),
                   Qt::DirectConnection);
}

void Exp2ModelsTreeNavWidgetEvents::on_nav_element_double_clicked(const ModelLocationTreeElement::Ptr &selected_element)
{
    Q_EMIT _on_nav_element_double_clicked(selected_element);
}

} // namespace velmora
