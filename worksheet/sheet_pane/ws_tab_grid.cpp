// The grid side of a worksheet tab: the column selection kept in the column view list, the
// grid refresh after loads and runs, cell and header clicks, the highlight band, column
// widths, moving and hiding columns, the selected column's statistics and the copy.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/mini_hist.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/io/csv_writer.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"
#include "worksheet/sheet_pane_jobs/unique_values_thread.h"
#include "worksheet/sheet_pane_layout/ws_colab_widget.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QTableView>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

using velmoracore::ColViewStat;

// Returns the worksheet's own list by reference, so edits made through it change the worksheet at
// once. An entry's position in the list is its column's position in the data frame, while
// view_index is its place on screen; the two drift apart once a column is moved.
QList<ColViewStat> &view_list(velmoracore::WorksheetManager &wsm) { return wsm.ws.col_view_stat_list; }

// The entry at a grid place, or null.
ColViewStat *at_place(QList<ColViewStat> &list, int place)
{
    // A linear search by on-screen place. The pointer refers into the list, so it holds only while
    // no entry is added, removed or reordered; swapping two view_index values leaves it usable.
    for (auto &s : list)
        if (s.view_index == place)
            return &s;
    return nullptr;
}

// The flag and the order number go together: an unselected entry carries -1, so no stale number
// can mix into the next selection's order.
void unselect(ColViewStat &s)
{
    s.is_selected = false;
    s.select_order = -1;
}

} // namespace

// Column selection.

void WSTab::clear_selection()
{
    // The counter restarts even without a worksheet, so the next column picked gets order 0.
    select_order_last_used = 0;
    if (!wsm_ptr)
        return;
    for (auto &stat : view_list(*wsm_ptr))
        unselect(stat);
}

// Returns column names in the order of their selection keys, not in screen order. With
// visible_column_needed, selected columns that are hidden are left out of the result but stay
// selected.
QStringList WSTab::get_selected_columns(bool err_if_not_selected, bool visible_column_needed)
{
    QStringList names;
    if (wsm_ptr) {
        // A sorted copy: the grid model maps its columns to positions in the worksheet's list.
        QList<ColViewStat> sorted = view_list(*wsm_ptr);
        // The stable sort keeps entries with equal keys in list order, which makes the result
        // repeatable.
        std::stable_sort(sorted.begin(), sorted.end(), [](const ColViewStat &a, const ColViewStat &b) {
            return _col_select_order_sorter(a) < _col_select_order_sorter(b);
        });
        for (const auto &s : sorted)
            if (s.is_selected && !(visible_column_needed && s.is_hidden))
                names << s.col_name;
    }
    // The alert does not stop the caller: an empty list is still returned, so a step that needs
    // columns has to test for it.
    if (err_if_not_selected && names.isEmpty())
        alerts->error(QStringLiteral("Please select ") + (visible_column_needed ? QStringLiteral("visible ") : QString()) +
                          QStringLiteral("column(s) for this step."),
                      {.user_error = true});
    return names;
}

// Keeps names rather than places or pointers, because a refresh rebuilds the view list. Hidden
// columns are kept too, and the pick order survives as the order of the names.
void WSTab::save_selected_columns()
{
    arr_prev_selected_columns_ordered = get_selected_columns(false, false);
}

// Selects again what save_selected_columns kept, numbering from 0 in the saved order. A name that
// no longer exists is passed over and not counted, so saving A, B, C and then losing B gives A
// order 0, C order 1 and a result of 2. Entries already selected are not cleared here.
int WSTab::select_previously_selected_columns()
{
    select_order_last_used = 0;
    int count = 0;
    if (wsm_ptr) {
        for (const QString &name : std::as_const(arr_prev_selected_columns_ordered)) {
            for (auto &s : view_list(*wsm_ptr)) {
                if (s.col_name != name)
                    continue;
                s.is_selected = true;
                s.select_order = select_order_last_used++;
                ++count;
            }
        }
    }
    // The saved names serve one restore; a second call without a new save returns 0.
    arr_prev_selected_columns_ordered.clear();
    return count;
}

// Turns the click state left by the header handlers into selection flags. A value of -1 means
// nothing is pending, and the first matching branch wins: right click, Ctrl click, Shift click,
// drag, plain click. With nothing pending, as after a column move, the flags stay as they are and
// only the statistics and the band are brought up to date.
void WSTab::_handle_column_selection()
{
    AppState &app = runtime_snapshot();
    // The flags can outlive the key, for instance when it was released while another window had
    // the focus. This test only clears them; it does not set them.
    if (QApplication::keyboardModifiers() == Qt::NoModifier) {
        app.ctl_pressed = false;
        app.shift_pressed = false;
    }
    if (wsm_ptr) {
        QList<ColViewStat> &list = view_list(*wsm_ptr);
        auto select = [this](ColViewStat &s) {
            s.is_selected = true;
            s.select_order = select_order_last_used++;
        };
        if (column_right_clicked > -1) {
            const int r = column_right_clicked;
            const ColViewStat *hit = at_place(list, r);
            // A right click inside the selection keeps it, so the menu can act on several columns.
            // A right click on an unselected column makes that column the whole selection.
            if (!hit || !hit->is_selected) {
                for (auto &s : list) {
                    if (s.view_index == r)
                        select(s);
                    else
                        unselect(s);
                }
            }
            column_right_clicked = -1;
        } else if (app.ctl_pressed && column_clicked > -1) {
            const int c = column_clicked;
            for (auto &s : list) {
                if (s.view_index != c)
                    continue;
                // Ctrl toggles the clicked column and leaves the others alone. A column switched
                // off and on again gets a fresh number and so moves to the end of the pick order.
                if (s.is_selected)
                    unselect(s);
                else
                    select(s);
            }
            previous_column_clicked = c;
            column_clicked = -1;
        } else if (app.shift_pressed && column_clicked > -1) {
            const int c = column_clicked;
            // The anchor is the column of the last handled click. If it is no longer selected, the
            // Shift click selects nothing but still becomes the next anchor.
            const int a = previous_column_clicked;
            bool anchor_selected = false;
            for (const auto &s : list)
                if (s.view_index == a && s.is_selected) {
                    anchor_selected = true;
                    break;
                }
            if (anchor_selected) {
                for (auto &s : list) {
                    // The anchor itself is left out, so it keeps its earlier order number. From
                    // anchor 2 to click 5 this takes places 3, 4 and 5; from anchor 5 to click 2
                    // it takes 2, 3 and 4. Anchor and click on the same place give an empty range.
                    const bool in_range = a < c ? (a < s.view_index && s.view_index <= c)
                                                : (c <= s.view_index && s.view_index < a);
                    if (in_range)
                        select(s);
                }
            }
            previous_column_clicked = c;
            column_clicked = -1;
        } else if (column_pressed > -1 && column_entered > -1) {
            // Sorting the two ends lets a drag run either way: pressed at 4 and entered at 2
            // selects places 2 to 4. Everything outside is unselected, so the selection shrinks
            // again when the drag turns back.
            const int lo = std::min(column_pressed, column_entered);
            const int hi = std::max(column_pressed, column_entered);
            for (auto &s : list) {
                if (lo <= s.view_index && s.view_index <= hi) {
                    select(s);
                    // Marks that a drag made this selection, so that the click reported when the
                    // button is released does not reduce it to one column.
                    drag_selecting = true;
                } else {
                    unselect(s);
                }
            }
        } else if (column_clicked > -1) {
            const int c = column_clicked;
            // The click that ends a drag only uses up the mark and moves the anchor; the dragged
            // range stays selected.
            if (drag_selecting) {
                drag_selecting = false;
            } else {
                for (auto &s : list) {
                    if (s.view_index == c)
                        select(s);
                    else
                        unselect(s);
                }
            }
            previous_column_clicked = c;
            column_clicked = -1;
        }
    }
    // Runs without a worksheet too: the selection then counts as empty and the statistics are
    // hidden.
    _handle_col_stats_change();
    _highlight_selected_columns();
}

void WSTab::_on_table_section_pressed(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    // Clearing column_entered separates this press from an earlier drag. Until a section is
    // entered, the drag branch has only one end and the selection does not change.
    column_entered = column_clicked = -1;
    if (index < 0) {
        column_pressed = -1;
        return;
    }
    column_pressed = index;
    _handle_column_selection();
}

void WSTab::_on_table_section_entered(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (index < 0) {
        column_entered = -1;
        return;
    }
    // column_pressed is left alone because it is the fixed end of the drag. If no section is
    // pressed, entering one selects nothing.
    column_entered = index;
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
    // Both drag ends must be cleared before the call. The drag branch is tested before the plain
    // click and would otherwise take this click as more dragging.
    column_entered = column_pressed = -1;
    _handle_column_selection();
}

// Grid refresh.

void WSTab::_update_tab()
{
    // A position recorded over the previous frame means nothing over the new one.
    table_cell_click_row_index = table_cell_click_column_index = -1;
    try {
        // The order matters: the list is rebuilt, then the model is built over it, then widths are
        // applied to the model's columns. The saved selection comes last, because
        // _update_grid_feed clears the selection.
        wsm_ptr->ws.reset_col_view_stat_list();
        _update_grid_feed();
        restore_column_widths();
        const int n = select_previously_selected_columns();
        if (n >= 1)
            _handle_column_selection();
        // _handle_column_selection leaves the panel untouched if it already shows a column of this
        // name. Drawing again from the cache replaces figures left from before the refresh, or
        // hides the panel if the cache has none.
        if (n == 1)
            display_col_stats();
    } catch (...) {
        // The tab becomes READY on failure as well, so an error does not leave it in its earlier
        // state; the exception still goes on to the caller.
        set_state(TabState::READY);
        throw;
    }
    set_state(TabState::READY);
}

void WSTab::_update_grid_feed()
{
    // The previous model goes first (the view falls back to an empty model meanwhile).
    grid_feed.reset();
    // The model gets a pointer to the worksheet, so it has to be replaced or dropped before that
    // worksheet goes away. The view does not own its model; grid_feed does.
    grid_feed = std::make_unique<VMRTM>(&wsm_ptr->ws);
    grid_feed->header_font = ui->table_view->horizontalHeader()->font();
    ui->table_view->setModel(grid_feed.get());
    // Hidden columns show as 1-pixel slivers: the style's minimum would widen them.
    ui->table_view->horizontalHeader()->setMinimumSectionSize(1);
    if (QItemSelectionModel *sel = ui->table_view->selectionModel())
        sel->clear();
    // Also restarts the order counter. A caller that wants the old selection back must restore it
    // after this method, as _update_tab does.
    clear_selection();
    refresh_model_view();
}

namespace {
// Opens the protected reset pair of a model for the view refresh.
struct ResetAccess : QAbstractTableModel {
    static void reset(QAbstractItemModel *m)
    {
        auto *a = static_cast<ResetAccess *>(m);
        a->beginResetModel();
        a->endResetModel();
    }
};
} // namespace

// Makes the view read everything again after places or hidden flags have changed. A model reset
// also drops the view's selection, so callers that keep columns selected have to draw the band
// again.
void WSTab::refresh_model_view()
{
    if (!ui || !ui->table_view)
        return;
    // The reset is limited to this tab's own model, since the view may be holding another one
    // while the feed is being replaced.
    if (QAbstractItemModel *m = ui->table_view->model(); m && m == grid_feed.get())
        ResetAccess::reset(m);
}

// Rows, cells and headers.

void WSTab::_on_table_row_pressed(int index)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (index < 0)
        return;
    clear_selection();
    QTableView *tv = ui->table_view;
    // selectRow does nothing under single selection of items, so the mode and behaviour are
    // widened for this one call and then put back for ordinary cell clicks.
    tv->setSelectionMode(QAbstractItemView::ContiguousSelection);
    tv->setSelectionBehavior(QAbstractItemView::SelectRows);
    tv->selectRow(index);
    tv->setSelectionMode(QAbstractItemView::SingleSelection);
    tv->setSelectionBehavior(QAbstractItemView::SelectItems);
}

void WSTab::_on_table_cell_clicked(const QModelIndex &index)
{
    // A plain click picks the cell only: its menu is the right button's or the menu key's,
    // so the keys typed next (Ctrl+S) reach the grid.
    table_cell_click_row_index = index.row();
    table_cell_click_column_index = index.column();
    // A picked cell and selected columns exclude each other, so the column flags and their
    // statistics go.
    clear_selection();
    _hide_col_stats();
}

void WSTab::_on_table_cell_right_clicked(const QPoint &point)
{
    const QModelIndex index = ui->table_view->indexAt(point);
    // A point outside the cells records -1 for both. The menu still opens, and
    // _get_selected_cell_info then reports no cell.
    table_cell_click_row_index = index.isValid() ? index.row() : -1;
    table_cell_click_column_index = index.isValid() ? index.column() : -1;
    _popup_cell_popup();
}

void WSTab::_popup_cell_popup()
{
    for (const auto &a : tab_action_list)
        if (a->name == QStringLiteral("cell_popup") && a->location == QStringLiteral("popup") && a->popup_menu)
            a->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
}

void WSTab::_on_table_section_right_clicked(const QPoint &point)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    const QModelIndex index = ui->table_view->indexAt(point);
    if (!index.isValid())
        return;
    column_right_clicked = index.column();
    // Removes every other pending click, so that only the right click is left to handle.
    column_pressed = column_entered = column_clicked = -1;
    _handle_column_selection();
    for (const auto &a : tab_action_list) {
        if (a->name != QStringLiteral("data_prep"))
            continue;
        // The action's own popup menu is preferred, with the toolbar button's menu as the
        // fallback. An action with neither is passed over, and the loop ends at the first menu
        // shown.
        QMenu *menu = a->popup_menu ? a->popup_menu.data()
                                    : (a->toolbar_action ? a->toolbar_action->menu() : nullptr);
        if (!menu)
            continue;
        menu->popup(QCursor::pos() + QPoint(10, 10));
        break;
    }
}

// Tells two empty results apart: no name means no cell is picked, while a name with an invalid
// QVariant means the cell exists but its value is missing.
std::pair<std::optional<QString>, QVariant> WSTab::_get_selected_cell_info() const
{
    if (!wsm_ptr || table_cell_click_column_index == -1)
        return {std::nullopt, QVariant()};
    const auto &list = wsm_ptr->ws.col_view_stat_list;
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    // Translates the clicked place into a frame column. If the entry at list position 3 has been
    // moved to place 0, a click on place 0 finds i = 3 and reads column 3 of the frame.
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].view_index != table_cell_click_column_index)
            continue;
        // A position recorded over another frame is no cell of this one.
        if (i >= df.num_cols() || table_cell_click_row_index < 0 || table_cell_click_row_index >= df.num_rows())
            return {std::nullopt, QVariant()};
        const velmoracore::Scalar v = df.cell(table_cell_click_row_index, int(i));
        return {df.col_name(int(i)), v.is_na() ? QVariant() : v.to_variant()};
    }
    return {std::nullopt, QVariant()};
}

// Answers in one of two ways. Without a node the values are fetched here and the receiver runs
// before this method returns; with a node a task fetches them and the receiver runs later. Callers
// must cope with both.
void WSTab::unique_value_provider(const QString &col_name, int rows_to_return,
                                  std::function<void(const QVariantList &)> unique_value_receiver,
                                  QObject *receiver_context)
{
    if (!wsm_ptr->node) {
        unique_value_receiver(wsm_ptr->get_unique_values(col_name, rows_to_return));
        return;
    }
    auto *task = new UniqueValuesThread(main_frame(), wsm_ptr, col_name, rows_to_return);
    QPointer<QObject> guard = receiver_context;
    // A null guard alone is ambiguous: there may have been no context, or it may have been
    // destroyed. This flag records which, so a call without a context still gets its answer.
    const bool guarded = receiver_context != nullptr;
    thread_manager->start_thread(task, [guard, guarded, receiver = std::move(unique_value_receiver)](VMRThread *t) {
        auto *u = static_cast<UniqueValuesThread *>(t);
        WSTab::_release_task(t);
        if (guarded && !guard)
            return; // the dialog that asked has closed
        // On failure the receiver is not called at all; the user sees the reason in the status bar
        // instead.
        if (!u->success()) {
            Tab::notifier().notify_thread_result(u, {.force_status_bar = true});
            return;
        }
        receiver(u->unique_values);
    });
}

// The highlight band.

void WSTab::_highlight_selected_columns()
{
    if (!wsm_ptr || !ui || !ui->table_view)
        return;
    // Without rows no band can show the selection: the headers do, drawn again.
    if (grid_feed && grid_feed->rowCount() == 0 && grid_feed->columnCount() > 0)
        Q_EMIT grid_feed->headerDataChanged(Qt::Horizontal, 0, grid_feed->columnCount() - 1);
    const auto &list = view_list(*wsm_ptr);
    // Leaving before clearSelection keeps a row or cell selection in the view when no column is
    // selected.
    if (std::none_of(list.begin(), list.end(), [](const ColViewStat &s) { return s.is_selected; }))
        return;
    QTableView *tv = ui->table_view;
    const int n = AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK;
    // The band covers n rows on each side of the scroll position, cut to the rows that exist. With
    // n = 50, position 20 and 60 rows, it runs from row 0 to row 59. With no rows, last becomes -1
    // and the check below ends the work.
    const int first = std::max(0, last_displayed_row - n);
    int last = last_displayed_row + n;
    const int rows = tv->model() ? tv->model()->rowCount() : 0;
    if (last >= rows)
        last = rows - 1;
    tv->clearSelection();
    if (last < first)
        return;
    // Rows first to last of each selected column, added to one selection: the cells the
    // band's rectangle covers, also for a column scrolled out of view.
    QItemSelection band;
    QAbstractItemModel *m = tv->model();
    for (const auto &s : list) {
        if (!s.is_selected)
            continue;
        band.select(m->index(first, s.view_index), m->index(last, s.view_index));
    }
    // One select call for the whole band makes the view handle a single selection change instead
    // of one for each column.
    if (QItemSelectionModel *sel = tv->selectionModel())
        sel->select(band, QItemSelectionModel::Select);
}

void WSTab::_on_table_vertical_scrolled(int value)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    // The band reaches only a limited number of rows from this position, so it must be drawn again
    // on scrolling or it would run out.
    last_displayed_row = value;
    if (!wsm_ptr)
        return;
    for (const auto &s : view_list(*wsm_ptr))
        if (s.is_selected) {
            _highlight_selected_columns();
            return;
        }
}

// Column widths.

void WSTab::store_column_widths()
{
    if (!wsm_ptr || !ui || !ui->table_view)
        return;
    auto &list = view_list(*wsm_ptr);
    const qsizetype n = list.size();
    // Hidden columns are skipped because on screen they are 0 or 1 pixel wide; storing that would
    // lose the width they should return to.
    for (qsizetype i = 0; i < n; ++i)
        if (!list[i].is_hidden)
            list[i].width = ui->table_view->columnWidth(list[i].view_index);
}

void WSTab::restore_column_widths()
{
    if (!wsm_ptr || !ui || !ui->table_view)
        return;
    QTableView *tv = ui->table_view;
    auto &list = view_list(*wsm_ptr);
    const qsizetype n = list.size();
    for (qsizetype i = 0; i < n; ++i) {
        const ColViewStat &r = list[i];
        if (r.is_hidden) {
            const ColViewStat *right = at_place(list, r.view_index + 1);
            // In a run of hidden columns only the rightmost shows a pixel. With places 3, 4 and 5
            // hidden, the widths are 0, 0 and 1, so the run appears as one thin line.
            tv->setColumnWidth(r.view_index, right && right->is_hidden ? 0 : 1);
            continue;
        }
        if (tv->columnWidth(r.view_index) != r.width)
            tv->setColumnWidth(r.view_index, r.width);
        // A width of 50 or less, including one not set yet, is shown as 100: 30 becomes 100 while
        // 51 stays. The stored width is not changed here.
        if (tv->columnWidth(r.view_index) <= 50)
            tv->setColumnWidth(r.view_index, 100);
    }
}

// Moving and hiding columns.

namespace {

// The places and hidden flags the worksheet's file keeps of its columns.
QList<std::pair<int, bool>> layout_of(const QList<ColViewStat> &list)
{
    QList<std::pair<int, bool>> out;
    out.reserve(list.size());
    for (const ColViewStat &s : list)
        out.append({s.view_index, s.is_hidden});
    return out;
}

} // namespace

// Takes the layout as it was before the edit and compares it with the present one. An edit without
// effect, such as moving the first column left, does not mark the worksheet as changed.
void WSTab::_column_layout_changed(const QList<std::pair<int, bool>> &before)
{
    // The file keeps where the columns stand and which are hidden: a change of them is a change
    // of the worksheet, recorded and asked about at close as a step's is, on every road.
    if (layout_of(view_list(*wsm_ptr)) != before)
        ws_changed();
}

void WSTab::on_move_column_left()
{
    if (!_ws_ready_check())
        return;
    // Widths are read while the view still shows the old places. They are stored with each entry,
    // so a width follows its column when restore_column_widths applies it at the new place.
    store_column_widths();
    auto &list = view_list(*wsm_ptr);
    const auto before = layout_of(list);
    const int n = int(list.size());
    // Going left to right moves a selected block as one. With A B C D and B, C selected, B swaps
    // with A, then C swaps with A, giving B C A D. A block at the left edge stays put, as a
    // selected neighbour is not swapped. Only places change, not the frame's columns.
    for (int p = 0; p < n; ++p) {
        ColViewStat *a = at_place(list, p);
        if (!a || !a->is_selected)
            continue;
        ColViewStat *b = at_place(list, p - 1);
        if (b && !b->is_selected)
            std::swap(a->view_index, b->view_index);
    }
    refresh_model_view();
    restore_column_widths();
    _handle_column_selection();
    _column_layout_changed(before);
}

void WSTab::on_move_column_right()
{
    if (!_ws_ready_check())
        return;
    store_column_widths();
    auto &list = view_list(*wsm_ptr);
    const auto before = layout_of(list);
    const int n = int(list.size());
    // The mirror of the left move has to run from right to left. With A B C D and B, C selected, C
    // swaps with D first, then B swaps with D, giving A D B C. In the other direction, B would be
    // blocked by the selected C.
    for (int p = n - 1; p >= 0; --p) {
        ColViewStat *a = at_place(list, p);
        if (!a || !a->is_selected)
            continue;
        ColViewStat *b = at_place(list, p + 1);
        if (b && !b->is_selected)
            std::swap(a->view_index, b->view_index);
    }
    refresh_model_view();
    restore_column_widths();
    // No click is pending here, so this keeps the selection and draws the band that the model
    // reset removed.
    _handle_column_selection();
    _column_layout_changed(before);
}

// One command both hides and reveals. Without a selection it offers to show all hidden columns;
// with one it hides the selected columns, unless a hidden column is among them, in which case it
// reveals. Either way, no column stays selected after a selection was acted on.
void WSTab::on_toggle_visible_column()
{
    if (!_ws_ready_check())
        return;
    auto &list = view_list(*wsm_ptr);
    const auto before = layout_of(list);
    const bool any_selected = std::any_of(list.begin(), list.end(), [](const ColViewStat &s) { return s.is_selected; });
    const bool any_hidden = std::any_of(list.begin(), list.end(), [](const ColViewStat &s) { return s.is_hidden; });
    if (!any_selected) {
        if (any_hidden) {
            const auto answer = alerts->question(
                QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"),
                {.title = QStringLiteral("Make all columns visible?"),
                 .buttons = QMessageBox::Yes | QMessageBox::No,
                 .default_button = QMessageBox::Yes});
            if (answer == QMessageBox::Yes) {
                for (auto &s : list)
                    s.is_hidden = false;
                restore_column_widths();
                refresh_model_view();
                _column_layout_changed(before);
            }
        } else {
            alerts->error(QStringLiteral("Please select column(s) to hide."), {.user_error = true});
        }
        return;
    }
    // The widths must be stored before the flags change, while the columns about to be hidden
    // still have their real width on screen.
    store_column_widths();
    const bool reveal = std::any_of(list.begin(), list.end(),
                                    [](const ColViewStat &s) { return s.is_selected && s.is_hidden; });
    if (!reveal) {
        for (auto &s : list)
            if (s.is_selected) {
                s.is_hidden = true;
                unselect(s);
            }
    } else {
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!list[i].is_selected)
                continue;
            const int place = list[i].view_index;
            // Finds the nearest visible column on each side of the selected place, then shows
            // everything between them. With places 2 and 3 hidden and 3 selected, left is 1 and
            // right is 4, so both hidden columns appear. The starting values stand for no visible
            // neighbour and let the range reach the edge of the list.
            int left = -1;
            int right = 100000000;
            for (const auto &v : list) {
                if (v.is_hidden)
                    continue;
                if (left <= v.view_index && v.view_index <= place)
                    left = v.view_index;
                if (place <= v.view_index && v.view_index <= right)
                    right = v.view_index;
            }
            for (auto &m : list)
                if (left <= m.view_index && m.view_index <= right) {
                    m.is_hidden = false;
                    // Also unselects the other columns of the run, so the outer loop passes over
                    // them instead of working out the same range again.
                    unselect(m);
                }
        }
    }
    restore_column_widths();
    refresh_model_view();
    ui->table_view->clearSelection();
    _column_layout_changed(before);
}

// Column statistics.

void WSTab::_handle_col_stats_change()
{
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() != 1) {
        _hide_col_stats();
        return;
    }
    const QString &c = selected.first();
    // A drag or repeated click calls this often. If the panel already shows this column, neither a
    // redraw nor a new task is needed.
    if (ui && ui->mini_hist_action && ui->mini_hist_action->isVisible() && last_hist_col_name == c)
        return;
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    const int pos = df.col_index(c);
    // A column not found in the frame gives an empty type name, which matches no prefix and so
    // ends in hiding the panel.
    const QString type_name = pos >= 0 ? df.column(pos).dtype_name() : QString();
    static const QStringList prefixes{QStringLiteral("int"), QStringLiteral("uint"), QStringLiteral("float"),
                                      QStringLiteral("bool")};
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const QString &p) { return type_name.startsWith(p); })) {
        _hide_col_stats();
        return;
    }
    // The cache is tried first, and a task starts only if nothing could be shown from it.
    if (!display_col_stats(c))
        _start_col_stats_thread(c);
}

// Draws from the cache alone and returns whether it succeeded; it starts no computation. Without a
// name, or with an empty one, it uses the single visible selected column.
bool WSTab::display_col_stats(const std::optional<QString> &col_name_arg)
{
    try {
        QString col_name = col_name_arg.value_or(QString());
        if (col_name.isEmpty()) {
            const QStringList selected = get_selected_columns(false, true);
            if (selected.size() != 1)
                return false;
            col_name = selected.first();
        }
        last_hist_col_name = col_name;
        const velmoracore::ColStats *entry = nullptr;
        for (const auto &s : std::as_const(col_stats_cache_list))
            if (s.col_name == col_name) {
                entry = &s;
                break;
            }
        if (!entry) {
            _hide_col_stats();
            return false;
        }
        const QVariantMap &st = entry->stats;
        const qint64 count = qint64(st.value(QStringLiteral("count")).toDouble());
        ui->mini_hist->update_stats(entry->hist_values, entry->bin_edges, count, st.value(QStringLiteral("min")),
                                    st.value(QStringLiteral("25%")), st.value(QStringLiteral("50%")),
                                    st.value(QStringLiteral("75%")), st.value(QStringLiteral("max")),
                                    st.value(QStringLiteral("mean")), st.value(QStringLiteral("std")),
                                    entry->is_boolean_field);
        ui->display_mini_hist();
        _display_status_bar_stats(count, st.value(QStringLiteral("mean")).toDouble(),
                                  st.value(QStringLiteral("std")).toDouble());
        return true;
    } catch (...) {
        // Statistics are an extra, so a failure here is logged and reported as false rather than
        // passed on. Hiding the panel may throw as well, hence the inner try.
        logger().debug(QStringLiteral("Cannot show histogram\n") +
                       velmoracore::Err::describe(std::current_exception()));
        try {
            _hide_col_stats();
        } catch (...) {
        }
        return false;
    }
}

void WSTab::_display_status_bar_stats(qint64 total_rows, double mean, double std_var)
{
    // The sum is derived from the count and the mean without another pass over the data: 4 rows
    // with a mean of 2.5 give 10. It therefore carries the rounding of the mean.
    const double sum = double(total_rows) * mean;
    const QString text = QStringLiteral(" Count: ") + number_format_util.format_number(QVariant::fromValue(total_rows)) +
                         QStringLiteral("   |   Sum: ") + number_format_util.format_number(sum) +
                         QStringLiteral("   |   Std Dev: ") + number_format_util.format_number(std_var) +
                         QStringLiteral(" ");
    notifier().show_status_bar2(text);
}

void WSTab::_start_col_stats_thread(const QString &selected_column_name)
{
    auto *task = new ColStatsThread(main_frame(), wsm_ptr, selected_column_name);
    // The task reads this frame, never the worksheet a later run replaces.
    task->df = wsm_ptr->ws.df;
    // Stamps the task with the present generation, so its result can be recognised as outdated if
    // the cache is cleared while it runs.
    task->cache_generation = col_stats_generation;
    thread_manager->start_thread(task, [this](VMRThread *t) {
        _release_task(t);
        _col_stats_thread_finished(t);
    });
}

void WSTab::_col_stats_thread_finished(VMRThread *t)
{
    auto *task = static_cast<ColStatsThread *>(t);
    if (!task->success()) {
        notifier().notify_thread_result(task, {.force_status_bar = true});
        return;
    }
    if (!task->col_stats)
        return;
    // Figures of the data before a run never show over the data after it.
    if (task->cache_generation != col_stats_generation)
        return;
    // Replacing an entry of the same name keeps one entry per column. display_col_stats takes the
    // first match, so an older duplicate would hide the new figures.
    bool replaced = false;
    for (auto &s : col_stats_cache_list)
        if (s.col_name == task->col_name) {
            s = *task->col_stats;
            replaced = true;
        }
    if (!replaced)
        col_stats_cache_list.append(*task->col_stats);
    display_col_stats(task->col_name);
}

void WSTab::_hide_col_stats()
{
    if (ui)
        ui->hide_mini_hist();
    notifier().show_status_bar2(QString());
}

void WSTab::clear_col_stats_cache()
{
    col_stats_cache_list = {};
    // Emptying the list is not enough, as a running task could still add old figures. A task
    // started at generation 3 finds 4 here when it ends, and its result is dropped.
    ++col_stats_generation;
}

// Copy.

void WSTab::copy()
{
    if (ui && ui->colab_widget && ui->colab_widget->isVisible()) {
        for (QWidget *bubble : ui->colab_widget->widgets) {
            auto *label = bubble ? bubble->findChild<QLabel *>(QStringLiteral("content_label")) : nullptr;
            if (!label) {
                logger().error(QStringLiteral("Collaboration widget does not have child ui.content_label"));
                continue;
            }
            const QString text = label->selectedText();
            if (text.isEmpty())
                continue;
            QGuiApplication::clipboard()->setText(text);
            notifier().show_status_bar(QStringLiteral("Copied selected text in the Activity section.."));
            return;
        }
    }
    _copy_df();
}

void WSTab::_copy_df()
{
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    // A frame without columns counts as having no rows, so the user is not asked about rows that
    // hold nothing.
    const qint64 r = df.num_cols() ? df.num_rows() : 0;
    qint64 n = r;
    if (r > AppDef::COPY_ROWS_ASK_IF_BIGGER) {
        const QString title = QStringLiteral("Copy Worksheet content");
        const QString label = QStringLiteral("Worksheet has ") + QString::number(r) +
                              QStringLiteral(" rows.\nHow many would you like to copy?");
        // The dialog works with int, so a larger row count is capped at the largest int before the
        // conversion.
        const int max = int(std::min<qint64>(r, std::numeric_limits<int>::max()));
        std::pair<int, bool> answer;
        // When set, this function stands in for the dialog. It gets the same texts and limits and
        // returns the number with a flag for acceptance.
        if (copy_row_count_asker) {
            answer = copy_row_count_asker(title, label, int(AppDef::COPY_ROWS_ASK_IF_BIGGER), 1, max, 1000);
        } else {
            bool ok = false;
            const int v = QInputDialog::getInt(main_frame(), title, label, int(AppDef::COPY_ROWS_ASK_IF_BIGGER), 1, max,
                                               1000, &ok);
            answer = {v, ok};
        }
        n = std::min<qint64>(answer.first, r);
        // A cancelled question leaves the clipboard as it was.
        if (!answer.second)
            return;
    }
    // Selected visible columns are copied in pick order. An empty result means the whole frame, in
    // the frame's own column order and with hidden columns included.
    const QStringList cols = get_selected_columns(false, true);
    // The chosen columns share the frame's buffers; the row limit goes to the writer, so no
    // rows are copied.
    const velmoracore::DataFrame table = cols.isEmpty() ? df : df.select(cols);
    // Handed over as UTF-8 text: no second, wider copy of a large text (readers get it as text).
    auto *mime = new QMimeData;
    mime->setData(QStringLiteral("text/plain"), velmoracore::to_csv_bytes(table, {.delimiter = '\t', .max_rows = n}));
    // The clipboard takes ownership of the mime object, so it must not be deleted or used after
    // this call.
    QGuiApplication::clipboard()->setMimeData(mime);
    const int m = int(cols.size());
    notifier().show_status_bar(QString::number(n) + QStringLiteral(" rows") +
                               (m > 0 ? QStringLiteral(" and ") + QString::number(m) + QStringLiteral(" columns ")
                                      : QStringLiteral(" ")) +
                               QStringLiteral("copied to the clipboard"));
}

} // namespace velmora
