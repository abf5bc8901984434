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

void WSTab::_start_refresh_node_memory_stat_thread()
{
    if (wsm_ptr && wsm_ptr->node)
        fleet_control->refresh_node_system_stat(wsm_ptr->node);
}

void WSTab::_start_node_heart_beat_thread()
{
    if (!node || !keep_heart_beat_on)
        return;
    _declared("_start_node_heart_beat_thread");
}

void WSTab::_start_get_experiment_services()
{
    if (dynamic_cast<velmoracore::K8sRegion *>(region.get()))
        _declared("_start_get_experiment_services");
}

// The grid.

void WSTab::_update_tab()
{
    wsm_ptr->ws.reset_col_view_stat_list();
    _update_grid_feed();
}

void WSTab::_update_grid_feed()
{
    auto model = std::make_unique<VMRTM>(&wsm_ptr->ws);
    ui->table_view->setModel(model.get());
    grid_feed = std::move(model); // the previous model goes once the view no longer shows it
    ui->table_view->clearSelection();
    // Widths from the first rows only (the header's sampling), kept within reason for long texts.
    QHeaderView *h = ui->table_view->horizontalHeader();
    h->setResizeContentsPrecision(200);
    ui->table_view->resizeColumnsToContents();
    for (int c = 0; c < h->count(); ++c)
        if (h->sectionSize(c) > 320)
            h->resizeSection(c, 320);
}

void WSTab::clear_selection()
{
    for (auto &stat : wsm_ptr->ws.col_view_stat_list) {
        stat.is_selected = false;
        stat.select_order = -1;
    }
    select_order_last_used = 0;
    if (ui->table_view)
        ui->table_view->clearSelection();
}

QStringList WSTab::get_selected_columns(bool, bool visible_column_needed)
{
    QList<velmoracore::ColViewStat> selected;
    for (const auto &stat : wsm_ptr->ws.col_view_stat_list)
        if (stat.is_selected && !(visible_column_needed && stat.is_hidden))
            selected << stat;
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto &a, const auto &b) { return a.select_order < b.select_order; });
    QStringList names;
    for (const auto &s : selected)
        names << s.col_name;
    return names;
}

void WSTab::_handle_column_selection() { _declared("_handle_column_selection"); }

void WSTab::_on_table_section_pressed(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    column_entered = column_clicked = -1;
    if (index < 0) {
        column_pressed = -1;
        return;
    }
    column_pressed = index;
    _handle_column_selection();
}

void WSTab::_on_table_section_clicked(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (index < 0) {
        previous_column_clicked = column_clicked;
        column_clicked = -1;
        return;
    }
    column_clicked = index;
    column_entered = column_pressed = -1;
    _handle_column_selection();
}

void WSTab::_on_table_section_entered(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (index < 0) {
        column_entered = -1;
        return;
    }
    column_entered = index;
    _handle_column_selection();
}

void WSTab::_on_table_section_right_clicked(const QPoint &point)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    const int col = ui->table_view->horizontalHeader()->logicalIndexAt(point);
    if (col < 0)
        return;
    column_right_clicked = col;
    column_pressed = column_entered = column_clicked = -1;
    _handle_column_selection();
    if (TabAction *a = _find_action(QStringLiteral("data_prep")); a && a->toolbar_action && a->toolbar_action->menu())
        a->toolbar_action->menu()->popup(QCursor::pos() + QPoint(10, 10));
}

void WSTab::_on_table_vertical_scrolled(int value)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    last_displayed_row = value;
}

void WSTab::_on_table_row_pressed(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (index < 0)
        return;
    clear_selection();
    ui->table_view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    ui->table_view->selectRow(index);
    ui->table_view->setSelectionMode(QAbstractItemView::SingleSelection);
}

void WSTab::_on_table_cell_clicked(const QModelIndex &index)
{
    table_cell_click_row_index = index.row();
    table_cell_click_column_index = index.column();
    bool any_selected = false;
    for (const auto &stat : wsm_ptr->ws.col_view_stat_list)
        any_selected = any_selected || stat.is_selected;
    clear_selection();
    if (!any_selected)
        _popup_cell_popup();
}

void WSTab::_on_table_cell_right_clicked(const QPoint &point)
{
    const QModelIndex index = ui->table_view->indexAt(point);
    table_cell_click_row_index = index.row();
    table_cell_click_column_index = index.column();
    _popup_cell_popup();
}

void WSTab::_popup_cell_popup()
{
    if (TabAction *a = _find_action(QStringLiteral("cell_popup")); a && a->popup_menu)
        a->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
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
void WSTab::copy() { _declared("copy"); }
void WSTab::on_toggle_visible_column() { _declared("on_toggle_visible_column"); }
void WSTab::on_move_column_left() { _declared("on_move_column_left"); }
void WSTab::on_move_column_right() { _declared("on_move_column_right"); }
void WSTab::on_xl_prep() { _declared("on_xl_prep"); }
void WSTab::on_snippets() { _declared("on_snippets"); }
void WSTab::_on_model(const std::optional<QString> &, const std::optional<QStringList> &) { _declared("_on_model"); }
void WSTab::on_predict() { _declared("on_predict"); }
void WSTab::on_steps() { _declared("on_steps"); }
void WSTab::on_export_code() { _declared("on_export_code"); }
void WSTab::_on_cloud_reload() { _declared("_on_cloud_reload"); }

} // namespace velmora
