#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

// The Cloud Worker files page's navigation pane; X7 puts the worker's file tree in it.
class Exp2WnFileConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2WnFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                            velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr);
};

// The Cloud Worker files page: the standard layout.
class Exp2WnFileConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2WnFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                         velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr);

    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
