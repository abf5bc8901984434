#pragma once

#include "core/cloud/regions.h"

#include <QObject>

#include <functional>

namespace velmora {

// The region home page's signal hub: both requests carry the page's own region. UI thread.
class Exp2RegionHomePageWidgetEvents : public QObject {
    Q_OBJECT
public:
    void connect_view_models(std::function<void(const velmoracore::CloudRegionPtr &)> handler);
    void on_view_models(const velmoracore::CloudRegionPtr &region);
    void connect_new_connection_request(std::function<void(const velmoracore::CloudRegionPtr &)> handler);
    void on_new_connection_request(const velmoracore::CloudRegionPtr &region);

Q_SIGNALS:
    void _on_view_models(velmoracore::CloudRegionPtr region);
    void _on_new_connection_request(velmoracore::CloudRegionPtr region);
};

} // namespace velmora
