#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

// The S3 page's navigation pane; X7 puts the key tree and its loading label in it.
class Exp2S3ConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2S3ConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                        velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr);
};

// The S3 page: the standard layout.
class Exp2S3ConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2S3ConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                     velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                     velmoracore::DefinedConnectionPtr conn = nullptr);

    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
