/*
 * Each pair of methods hides one private signal: a connect method attaches a std::function to it,
 * and the matching on_ method emits it with the arguments unchanged. Handlers are bound to a
 * context object, so Qt drops a connection when its context is destroyed. The hub keeps no list of
 * subscribers, so a caller that wants to stop earlier must hold on to the returned connection.
 */
#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget_events.h"

#include "core/base/vmr_error.h"

namespace velmora {

namespace {
QObject *checked(QObject *context)
{
    // Checked before connect runs, so a null context throws and leaves no connection behind.
    if (!context)
        throw velmoracore::TypeError(QStringLiteral("A handler of the file tree needs a context object"));
    return context;
}
} // namespace

QMetaObject::Connection Exp2TreeNavWidgetEvents::connect_load_elements(QObject *context, LoadHandler handler)
{
    // Every call adds a connection: a handler registered twice runs twice per emission, so a
    // caller that replaces its handler disconnects the old one first.
    return connect(this, &Exp2TreeNavWidgetEvents::_on_load_elements, checked(context), std::move(handler));
}

void Exp2TreeNavWidgetEvents::disconnect_load_elements(const QMetaObject::Connection &connection)
{
    // Ends just this one connection; other handlers of the same signal stay.
    QObject::disconnect(connection);
}

void Exp2TreeNavWidgetEvents::on_load_elements(const QString &prefix, const QString &element_uuid)
{
    Q_EMIT _on_load_elements(prefix, element_uuid);
}

void Exp2TreeNavWidgetEvents::disconnect_nav_element_selected(const QMetaObject::Connection &connection)
{
    QObject::disconnect(connection);
}

QMetaObject::Connection Exp2TreeNavWidgetEvents::connect_nav_element_selected(QObject *context, ElementHandler handler)
{
    return connect(this, &Exp2TreeNavWidgetEvents::_on_nav_element_selected, checked(context), std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_nav_element_selected(const VMRDirectoryTreeElement::Ptr &selected_element)
{
    Q_EMIT _on_nav_element_selected(selected_element);
}

void Exp2TreeNavWidgetEvents::disconnect_nav_element_double_clicked(const QMetaObject::Connection &connection)
{
    QObject::disconnect(connection);
}

QMetaObject::Connection Exp2TreeNavWidgetEvents::connect_nav_element_double_clicked(QObject *context, ElementHandler handler)
{
    return connect(this, &Exp2TreeNavWidgetEvents::_on_nav_element_double_clicked, checked(context), std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_nav_element_double_clicked(const VMRDirectoryTreeElement::Ptr &selected_element)
{
    Q_EMIT _on_nav_element_double_clicked(selected_element);
}

QMetaObject::Connection Exp2TreeNavWidgetEvents::connect_load_completed(QObject *context, Handler handler)
{
    return connect(this, &Exp2TreeNavWidgetEvents::_on_load_completed, checked(context), std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_load_completed()
{
    Q_EMIT _on_load_completed();
}

} // namespace velmora
