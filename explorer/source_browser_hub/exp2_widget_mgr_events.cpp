/*
 * Each connect_ function ties a handler to one signal, with the hub as both sender and context,
 * and its on_ partner emits that signal. Bindings last as long as the hub; connecting twice adds a
 * second handler, and handlers run in the order they were connected. An emit with nothing
 * connected does nothing.
 */
#include "explorer/source_browser_hub/exp2_widget_mgr_events.h"

namespace velmora {

void Exp2WidgetMgrEvents::connect_ok(std::function<void(const Explore2ResultBasePtr &)> handler)
{
    // Because the context is the hub, an emit from another thread is queued to the hub's thread
    // instead of running the handler in place.
    connect(this, &Exp2WidgetMgrEvents::_on_ok, this, std::move(handler));
}
void Exp2WidgetMgrEvents::on_ok(const Explore2ResultBasePtr &explore2_result) { Q_EMIT _on_ok(explore2_result); }

void Exp2WidgetMgrEvents::connect_cancel(std::function<void()> handler)
{
    connect(this, &Exp2WidgetMgrEvents::_on_cancel, this, std::move(handler));
}
void Exp2WidgetMgrEvents::on_cancel() { Q_EMIT _on_cancel(); }

void Exp2WidgetMgrEvents::connect_current_connection_mgr_changed(std::function<void()> handler)
{
    connect(this, &Exp2WidgetMgrEvents::_on_current_connection_mgr_changed, this, std::move(handler));
}
void Exp2WidgetMgrEvents::on_current_connection_mgr_changed() { Q_EMIT _on_current_connection_mgr_changed(); }

void Exp2WidgetMgrEvents::connect_new_connection_request(std::function<void(const velmoracore::CloudRegionPtr &)> handler)
{
    connect(this, &Exp2WidgetMgrEvents::_on_new_connection_request, this, std::move(handler));
}
void Exp2WidgetMgrEvents::on_new_connection_request(const velmoracore::CloudRegionPtr &region)
{
    Q_EMIT _on_new_connection_request(region);
}

} // namespace velmora
