#pragma once

#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

class WebPageWidget;

// The page that shows a connection as a web page: one embedded web page filling it, none of
// the standard layout's parts (no Cloud Worker selector, navigation, preview or OK bar).
class Exp2WebPageWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2WebPageWidget(QWidget *parent, Explore2TaskPtr explore2_task, velmoracore::CloudNodePtr node = nullptr,
                      velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                      velmoracore::DefinedConnectionPtr conn = nullptr);

    // The Cloud Worker the web page is bound to; none on the explorer's pages.
    velmoracore::CloudNodePtr node;
    // The embedded web page, the only item of conn_vl; null before create_widgets.
    WebPageWidget *site_view = nullptr;

    void create_widgets() override;
    // The page has no navigation pane.
    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
