#include "explorer/sql_source/exp2_relational_conn_widget.h"

#include "app/common_visuals/sampling_settings_widget.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_link_frame/wrap_row_layout.h"
#include "explorer/source_peek/exp2_preview_widget.h"

namespace velmora {

Exp2RelationalConnWidget::Exp2RelationalConnWidget(QWidget *parent, Explore2TaskPtr explore2_task_,
                                                   velmoracore::WebsClientManagerPtr webs_client_mgr_,
                                                   velmoracore::DefinedConnectionPtr conn_)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task_), std::move(webs_client_mgr_), std::move(conn_))
{
}

void Exp2RelationalConnWidget::create_widgets()
{
    wn_widget = new Exp2WorkerNodeWidget(this);
    conn_vl->addWidget(wn_widget);
    create_navigation_widgets(conn_splitter);
    conn_splitter->addWidget(navigation_widget);
    preview_widget = new Exp2PreviewWidget(conn_splitter);
    conn_splitter->addWidget(preview_widget);
    conn_vl->addWidget(conn_splitter);
    conn_splitter->setSizes({large_height, large_height});
    auto *bottom_row = new WrapRowLayout();
    sampling_settings_widget = new SamplingSettingsWidget(this);
    bottom_row->addWidget(sampling_settings_widget);
    action_buttons_widget = new Exp2ActionButtonsWidget(this);
    bottom_row->addWidget(action_buttons_widget);
    conn_vl->addLayout(bottom_row);
}

void Exp2RelationalConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2RelationalConnNavWidget(parent, explore2_task, webs_client_mgr, conn);
}

} // namespace velmora
