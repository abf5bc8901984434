#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

// The relational page's navigation pane; X7 puts the SQL editor in it.
class Exp2RelationalConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2RelationalConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                                velmoracore::DefinedConnectionPtr conn = nullptr);
};

// The relational database page; the standard layout until X7 gives it its own arrangement.
class Exp2RelationalConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2RelationalConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                             velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                             velmoracore::DefinedConnectionPtr conn = nullptr);

    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
