#pragma once

#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "explorer/sql_source/exp2_relational_conn_nav_widget.h"

namespace velmora {

// The relational database page: the Cloud Worker selector, the SQL pane over the preview,
// and a bottom row with the sampling settings left of the OK/Cancel bar. No selected-key
// box: the page's result is a query or a destination table, typed in the SQL pane.
class Exp2RelationalConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2RelationalConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                             velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                             velmoracore::DefinedConnectionPtr conn = nullptr);

    Exp2RelationalConnNavWidget *nav_widget() const { return static_cast<Exp2RelationalConnNavWidget *>(navigation_widget); }

    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
