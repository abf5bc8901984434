#include "explorer/source_browser_pane/exp2_tab.h"

#include "cloud/fleet_control/cloud_app_manager.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"

#include <QHBoxLayout>
#include <QWidget>

namespace velmora {

Exp2Tab::Exp2Tab(int tab_id, const QString &tab_name)
    : Tab(tab_id, tab_name),
      explore2_task(std::make_shared<const Explore2Task>(Explore2Mode::LOAD, Explore2TaskArgs{
                                                                                  .models_allowed = true,
                                                                                  .select_model_versions_allowed = true,
                                                                                  .workflows_allowed = true,
                                                                              }))
{
}

Exp2Tab::~Exp2Tab() = default;

void Exp2Tab::_create_widgets()
{
    primary_h_layout = new QHBoxLayout(tab_widget);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(0, 0, 0, 0);
    source_browser_hub = new Exp2Widget(tab_widget, explore2_task);
    primary_h_layout->addWidget(source_browser_hub);
    // The factory has no later hook: the coordinator comes right after its widget.
    source_browser_hub_mgr = std::make_unique<Exp2WidgetMgr>(source_browser_hub.data(), explore2_task);
    fleet_control = &CloudAppManagerFactory::get_singleton();
}

void Exp2Tab::_create_actions() { _register_events(); }

void Exp2Tab::_register_events()
{
    source_browser_hub_mgr->events->connect_ok([this](const Explore2ResultBasePtr &r) { _on_ok(r); });
    source_browser_hub_mgr->events->connect_current_connection_mgr_changed([this] { _on_current_connection_changed(); });
}

bool Exp2Tab::open(const std::optional<OpenDict> &)
{
    source_browser_hub_mgr->initialize();
    return true;
}

void Exp2Tab::_on_ok(const Explore2ResultBasePtr &explore2_result)
{
    events.on_explore2_ok(std::dynamic_pointer_cast<Explore2Result>(explore2_result));
}

void Exp2Tab::_on_current_connection_changed() {}

void Exp2Tab::delete_()
{
    if (m_deleted)
        return;
    m_deleted = true;
    Tab::delete_();
    if (source_browser_hub_mgr)
        source_browser_hub_mgr->delete_();
}

} // namespace velmora
