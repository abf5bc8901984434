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
void WSTab::apply_custom_code(const QString &, bool, const QString &, bool) { _declared("apply_custom_code"); }
void WSTab::on_delete_column() { _declared("on_delete_column"); }
void WSTab::on_profile() { _declared("on_profile"); }
void WSTab::on_group_by() { _declared("on_group_by"); }
void WSTab::on_time_sample() { _declared("on_time_sample"); }
void WSTab::on_quick_stats() { _declared("on_quick_stats"); }
void WSTab::on_quick_pivot() { _declared("on_quick_pivot"); }
void WSTab::on_sort_column(bool, bool) { _declared("on_sort_column"); }
void WSTab::_on_sort_asc() { on_sort_column(true, true); }
void WSTab::_on_sort_desc() { on_sort_column(true, false); }
void WSTab::on_filter() { _declared("on_filter"); }
void WSTab::on_rename_column() { _declared("on_rename_column"); }
void WSTab::on_split_column() { _declared("on_split_column"); }
void WSTab::on_convert_column_type() { _declared("on_convert_column_type"); }
void WSTab::on_handle_missing() { _declared("on_handle_missing"); }
void WSTab::on_categorical_map() { _declared("on_categorical_map"); }
void WSTab::on_one_hot() { _declared("on_one_hot"); }
void WSTab::on_join() { _declared("on_join"); }
void WSTab::on_xl_prep() { _declared("on_xl_prep"); }
void WSTab::on_formula() { _declared("on_formula"); }
void WSTab::on_snippets() { _declared("on_snippets"); }
void WSTab::_on_model(const std::optional<QString> &, const std::optional<QStringList> &) { _declared("_on_model"); }
void WSTab::on_predict() { _declared("on_predict"); }
void WSTab::on_export_code() { _declared("on_export_code"); }
void WSTab::_on_cloud_reload() { _declared("_on_cloud_reload"); }
void WSTab::on_change_value() { _declared("on_change_value"); }
void WSTab::_quick_filter(const QString &) { _declared("_quick_filter"); }
void WSTab::_on_filter_hist_low() { _declared("_on_filter_hist_low"); }
void WSTab::_on_filter_hist_high() { _declared("_on_filter_hist_high"); }

} // namespace velmora
