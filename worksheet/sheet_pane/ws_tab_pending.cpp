// The worksheet operations owned by the step runner, the grid interaction, the preparation
// commands, model building and saving: the least the tab needs now; their own work lands later.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/regions.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane_jobs/step_thread.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QAction>
#include <QMainWindow>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>

namespace velmora {

// Step runs.

void WSTab::_start_get_experiment_services()
{
    if (dynamic_cast<velmoracore::K8sRegion *>(region.get()))
        _declared("_start_get_experiment_services");
}

// Cloud Worker configuration.

void WSTab::_on_cloud_worker_config_clicked()
{
    if (node)
        start_cloud_worker_config_task(CloudWorkerConfigTask::DEFAULT);
    else
        start_cloud_worker_config_task(_has_loadable_original_conn_conf() ? CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE
                                                                          : CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
}

void WSTab::start_cloud_worker_config_task(CloudWorkerConfigTask)
{
    if (!fleet_control->verify_wn_is_active())
        return;
    _start_refresh_node_memory_stat_thread();
    _declared("start_cloud_worker_config_task");
}

// Commands whose work lands with their own subsystems.

void WSTab::save(SaveMode::Value) { _declared("save"); }
void WSTab::on_xl_prep() { _declared("on_xl_prep"); }
void WSTab::_on_model(const std::optional<QString> &, const std::optional<QStringList> &) { _declared("_on_model"); }
void WSTab::on_predict() { _declared("on_predict"); }
void WSTab::on_export_code() { _declared("on_export_code"); }
void WSTab::_on_cloud_reload() { _declared("_on_cloud_reload"); }

} // namespace velmora
