#pragma once

#include "explorer/area_landing/exp2_region_home_page_widget_events.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "forms/area_landing_form/area_landing_form.h"

#include <QWidget>

#include <memory>

namespace velmoracore {
class Logger;
}

namespace velmora {

class CloudAppManager;

// The landing page of one region in the explorer: its name and icon, and the New Connection,
// New Worker and View Models buttons (only for a load task; Models only for Kubernetes).
// Built once per region by the explorer coordinator; nothing on it changes afterwards.
class Exp2RegionHomePageWidget : public QWidget {
    Q_OBJECT
public:
    // Throws "Cloud App manager is None" before the Cloud Worker manager exists.
    Exp2RegionHomePageWidget(QWidget *parent, velmoracore::CloudRegionPtr region, Explore2TaskPtr explore2_task);
    ~Exp2RegionHomePageWidget() override;

    velmoracore::Logger &logger;
    std::unique_ptr<Ui_AreaLandingForm> ui;
    const velmoracore::CloudRegionPtr region;
    const Explore2TaskPtr explore2_task;
    CloudAppManager &fleet_control;
    std::unique_ptr<Exp2RegionHomePageWidgetEvents> events;

private:
    void _initialize();
    void _register_events();
    void _on_new_worker();
    void _on_view_models();
    void _on_new_connection_request();
};

} // namespace velmora
