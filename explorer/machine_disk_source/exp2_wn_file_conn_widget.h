#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "forms/machine_disk_browsing_form/machine_disk_browsing_form.h"

#include <memory>

namespace velmora {

class Exp2TreeNavWidget;

// The Cloud Worker files page's navigation pane: a holder around the worker's file tree,
// shown from the start (no loading state).
class Exp2WnFileConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2WnFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                            velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr);
    ~Exp2WnFileConnNavWidget() override;

    std::unique_ptr<machine_disk_browsing_form_widget> ui;
    Exp2TreeNavWidget *tree_nav_widget = nullptr;

    virtual void _register_events() {}
};

// The Cloud Worker files page: the standard layout.
class Exp2WnFileConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2WnFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                         velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr);

    void create_navigation_widgets(QWidget *parent) override;
    Exp2WnFileConnNavWidget *nav_widget() const;
};

} // namespace velmora
