/*
 * Lets the coordinator report a result, a cancel, a change of current page or a request for a new
 * connection without knowing who listens.
 */
#pragma once

#include "core/base/records_fwd.h"
#include "explorer/source_browser_records/explore2_result.h"

#include <QObject>

#include <functional>

namespace velmora {

// The explorer coordinator's signal hub, through which it reports to its host. UI thread.
class Exp2WidgetMgrEvents : public QObject {
    Q_OBJECT
public:
    // No connection handle is returned, so whatever a handler captures has to stay valid for as
    // long as the hub can emit.
    void connect_ok(std::function<void(const Explore2ResultBasePtr &)> handler);
    void on_ok(const Explore2ResultBasePtr &explore2_result);
    void connect_cancel(std::function<void()> handler);
    void on_cancel();
    void connect_current_connection_mgr_changed(std::function<void()> handler);
    void on_current_connection_mgr_changed();
    void connect_new_connection_request(std::function<void(const velmoracore::CloudRegionPtr &)> handler);
    void on_new_connection_request(const velmoracore::CloudRegionPtr &region);

Q_SIGNALS:
    // Parameter types are spelled with their full namespace because moc records them as written,
    // and string-based or queued connections look them up by that spelling.
    void _on_ok(velmora::Explore2ResultBasePtr explore2_result);
    void _on_cancel();
    void _on_current_connection_mgr_changed();
    void _on_new_connection_request(velmoracore::CloudRegionPtr region);
};

} // namespace velmora
