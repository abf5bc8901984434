/*
 * Keeps what a page hands its navigation pane and shows or hides the whole pane through
 * setVisible.
 */
#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"

#include "app/runtime_snapshot/app_state.h"

namespace velmora {

// The logger and the runtime snapshot are references to shared objects the pane does not own; the
// pointer arguments are moved into members.
Exp2ConnNavBaseWidget::Exp2ConnNavBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task_,
                                             velmoracore::WebsClientManagerPtr webs_client_mgr_,
                                             velmoracore::DefinedConnectionPtr conn_)
    : QWidget(parent),
      logger(velmoracore::get_logger()),
      explore2_task(std::move(explore2_task_)),
      runtime_snapshot(runtime_snapshot_glbl()),
      webs_client_mgr(std::move(webs_client_mgr_)),
      conn(std::move(conn_))
{
}

Exp2ConnNavBaseWidget::~Exp2ConnNavBaseWidget() = default;

void Exp2ConnNavBaseWidget::hide() { setVisible(false); }

void Exp2ConnNavBaseWidget::display() { setVisible(true); }

} // namespace velmora
