/*
 * Assembles the layout shared by explorer pages as one column with a splitter in the middle. The
 * constructor makes only the column and the splitter. _complete_construction then clears the part
 * pointers, has create_widgets fill them and calls register_events last, so that handlers can
 * count on the parts being there. A page kind that keeps the standard create_widgets must override
 * create_navigation_widgets, since the base version throws.
 */
#include "explorer/source_link_frame/exp2_conn_base_widget.h"

#include "app/common_visuals/sampling_settings_widget.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/vmr_error.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/wrap_row_layout.h"

namespace velmora {

Exp2ConnBaseWidget::Exp2ConnBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task_,
                                       velmoracore::WebsClientManagerPtr webs_client_mgr_,
                                       velmoracore::DefinedConnectionPtr conn_)
    : QWidget(parent),
      explore2_task(std::move(explore2_task_)),
      logger(velmoracore::get_logger()),
      runtime_snapshot(runtime_snapshot_glbl()),
      webs_client_mgr(std::move(webs_client_mgr_)),
      conn(std::move(conn_))
{
    conn_vl = new QVBoxLayout(this);
    conn_vl->setContentsMargins(0, 0, 0, 0);
    conn_vl->setObjectName(QStringLiteral("conn_vl"));
    // The splitter joins the column only in create_widgets, so an override that replaces that
    // method has to place it itself.
    conn_splitter = new QSplitter(this);
    conn_splitter->setOrientation(Qt::Vertical);
    conn_splitter->setObjectName(QStringLiteral("conn_splitter"));
}

Exp2ConnBaseWidget::~Exp2ConnBaseWidget() = default;

void Exp2ConnBaseWidget::_complete_construction()
{
    // Whatever a page kind put in the part fields before is dropped: create_widgets builds them.
    wn_widget = nullptr;
    preview_widget = nullptr;
    sampling_settings_widget = nullptr;
    selected_key_widget = nullptr;
    action_buttons_widget = nullptr;
    navigation_widget = nullptr;
    create_widgets();
    register_events();
}

void Exp2ConnBaseWidget::create_widgets()
{
    wn_widget = new Exp2WorkerNodeWidget(this);
    conn_vl->addWidget(wn_widget);
    // The navigation pane goes in before the preview because splitter order is top to bottom.
    create_navigation_widgets(conn_splitter);
    preview_widget = new Exp2PreviewWidget(conn_splitter);
    conn_splitter->addWidget(preview_widget);
    conn_vl->addWidget(conn_splitter);
    // QSplitter scales these to the height it has, so equal values ask for an even split: 2000 and
    // 2000 in 600 pixels come to about 300 each, minimum sizes permitting.
    conn_splitter->setSizes({large_height, large_height});
    selected_key_widget = new Exp2SelectedKeyWidget(this);
    conn_vl->addWidget(selected_key_widget);
    auto *bottom_row = new WrapRowLayout();
    action_buttons_widget = new Exp2ActionButtonsWidget(this);
    sampling_settings_widget = new SamplingSettingsWidget(this);
    // Order matters: WrapRowLayout puts its first item at the left and its second at the right,
    // and places no third.
    bottom_row->addWidget(sampling_settings_widget);
    bottom_row->addWidget(action_buttons_widget);
    conn_vl->addLayout(bottom_row);
}

void Exp2ConnBaseWidget::create_navigation_widgets(QWidget *) { throw velmoracore::NotImplementedError(); }

} // namespace velmora
