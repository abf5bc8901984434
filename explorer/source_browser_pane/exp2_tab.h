#pragma once

#include "app/tab/tab.h"
#include "explorer/source_browser_pane/exp2_tab_events.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QPointer>

#include <memory>

class QHBoxLayout;

namespace velmora {

class CloudAppManager;
class Exp2Widget;
class Exp2WidgetMgr;

// The explorer tab: the saved connections per region beside the page of the one on display;
// a confirmed data source leaves it through events.
class Exp2Tab : public Tab {
public:
    Exp2Tab(int tab_id, const QString &tab_name);
    ~Exp2Tab() override;

    TabKind kind() const override { return TabKind::EXPLORER; }
    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    void delete_() override;

    Explore2TaskPtr explore2_task;
    QPointer<QHBoxLayout> primary_h_layout;
    QPointer<Exp2Widget> source_browser_hub;
    std::unique_ptr<Exp2WidgetMgr> source_browser_hub_mgr;
    CloudAppManager *fleet_control = nullptr;
    Exp2TabEvents events;

    void _on_ok(const Explore2ResultBasePtr &explore2_result);
    void _on_current_connection_changed();

protected:
    void _create_widgets() override;
    void _create_actions() override;
    void _register_events();

private:
    bool m_deleted = false;
};

} // namespace velmora
