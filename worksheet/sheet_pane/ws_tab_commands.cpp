// The Prepare commands of a worksheet tab: each asks a dialog or an input box for its
// parameters and hands one step (or one per column) to the step runner.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/event_hub/signal_registry.h"
#include "app/notifier/notifier.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/data/expr/expr_parser.h"
#include "core/data/steps/date_parser.h"
#include "core/data/steps/step_executor.h"
#include "core/data/value_format.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/prep_prompts/filter_dialog.h"
#include "worksheet/prep_prompts/formula_dialog.h"
#include "worksheet/prep_prompts/sort_dialog.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QDateTime>
#include <QApplication>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace velmora {

using velmoracore::Scalar;
using velmoracore::Step;
using velmoracore::StepList;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// Callers compare the reply with Yes alone, so a box closed in another way counts as a refusal.
const QMessageBox::StandardButtons YES_NO = QMessageBox::Yes | QMessageBox::No;

// A value as the user reads it: whole numbers in digits, floats in their shortest round-trip
// form (2.0, 1e-05), True/False, texts unchanged, date-times in the frame's text.
QString scalar_text(const Scalar &v)
{
    switch (v.kind()) {
    case Scalar::Kind::NONE:
        // A missing value gives empty text. The quick filter must therefore test is_na first, or a
        // blank cell would be written as a quoted empty text instead of the BLANK keyword.
        return {};
    case Scalar::Kind::INT:
        return QString::number(v.as_int());
    case Scalar::Kind::UINT:
        return QString::number(v.as_uint());
    case Scalar::Kind::FLOAT:
        return QString::fromStdString(velmoracore::format_double_py(v.as_double()));
    case Scalar::Kind::BOOL:
        return v.as_bool() ? QStringLiteral("True") : QStringLiteral("False");
    case Scalar::Kind::TEXT:
        return QString::fromStdString(v.text());
    case Scalar::Kind::DATETIME:
        // The integer behind a date-time is passed on as nanoseconds; printed as a plain integer
        // it would mean nothing to the user.
        return QString::fromStdString(velmoracore::format_datetime_ns(v.as_int()));
    default:
        return v.to_string();
    }
}

// Decides whether a value may stand bare in a filter expression. Date-times, texts and missing
// values answer false; the first two are then quoted, and a missing value has been handled before
// this is asked.
bool is_number_or_bool(const Scalar &v)
{
    switch (v.kind()) {
    case Scalar::Kind::INT:
    case Scalar::Kind::UINT:
    case Scalar::Kind::FLOAT:
    case Scalar::Kind::BOOL:
        return true;
    default:
        return false;
    }
}

QString get_text(QWidget *parent, const QString &title, const QString &label, const QString &proposed, bool *ok)
{
    // Cancel and an empty entry confirmed with OK both give empty text, so callers must read ok to
    // tell them apart.
    return QInputDialog::getText(parent, title, label, QLineEdit::Normal, proposed, ok);
}

} // namespace

// Turns typed text into the value an UPDATE_VALUES step stores. It tries the narrowest reading
// first: missing, then text, signed integer, unsigned integer and at last double. For a number
// column "12" gives the integer 12, "2.5" a double and "abc" stays text.
QVariant WSTab::_change_value_new_value(const QString &text, bool text_column)
{
    // Tested before the column type, so that an empty entry means a missing value in text columns
    // too, not an empty text.
    if (text.isEmpty())
        return QVariant();
    // In a text column digits are text: "007" keeps its zeros.
    if (text_column)
        return text;
    // Accepts a sign, single underscores between digits, a bare leading or trailing point and an
    // exponent: "1_000", ".5", "5." and "-1e3" match, while "1__0", "_1" and "0x10" do not. Being
    // static, the pattern is built once and then shared by later calls.
    static const QRegularExpression number(QStringLiteral(
        R"(^[+-]?(?:(?:\d(?:_?\d)*)(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:[eE][+-]?\d(?:_?\d)*)?$)"));
    static const QRegularExpression whole(QStringLiteral(R"(^[+-]?\d+$)"));
    // Blanks around a number are ignored, so " 12 " becomes 12. The returns that keep text hand
    // back the entry as typed, with its blanks.
    const QString stripped = text.trimmed();
    if (!number.match(stripped).hasMatch())
        return text; // words (inf, nan), blanks and other text stay text
    QString plain = stripped;
    // Neither toLongLong nor strtod reads underscores, so they go once the pattern has proved that
    // each stands between two digits.
    plain.remove(QLatin1Char('_'));
    // A whole number in digits is kept exactly, never rounded through a double.
    if (whole.match(plain).hasMatch()) {
        bool ok = false;
        // Fails on overflow instead of wrapping: 9223372036854775807 still fits, and one more goes
        // on to the unsigned try.
        const qlonglong i = plain.toLongLong(&ok);
        if (ok)
            return i;
        // A negative number too small for 64 signed bits has no unsigned form and goes straight to
        // the double below. So does a positive one past 18446744073709551615.
        if (!plain.startsWith(QLatin1Char('-'))) {
            const qulonglong u = plain.mid(plain.startsWith(QLatin1Char('+')) ? 1 : 0).toULongLong(&ok);
            if (ok)
                return u;
        }
    }
    const double d = std::strtod(plain.toLatin1().constData(), nullptr);
    // An entry such as 1e999 matches the pattern but overflows to infinity, and it is kept as the
    // text the user typed.
    if (!std::isfinite(d))
        return text;
    const double t = std::trunc(d);
    // Whole results of a decimal or exponent form become integers: "2.0" gives 2 and "1e3" gives
    // 1000. The bound stays below 2^63, about 9.223e18, because casting a larger double to
    // qlonglong is undefined; 1e19 therefore stays a double.
    if (t == d && std::fabs(t) < 9.2e18)
        return qlonglong(t);
    return d;
}

// Resolves the last clicked place to a cell of the current frame. The click is stored as a view
// index, which can differ from the column's place in the frame, so the column states translate one
// into the other. No result means there is nothing to act on, and the caller must stop.
std::optional<WSTab::PickedCell> WSTab::_picked_cell() const
{
    // A negative index stands for no click; the commands that use up a click write -1 into both
    // indexes.
    if (table_cell_click_column_index < 0)
        return std::nullopt;
    const auto &stats = wsm_ptr->ws.col_view_stat_list;
    int pos = -1;
    for (int i = 0; i < stats.size(); ++i)
        if (stats[i].view_index == table_cell_click_column_index) {
            // The place in the state list is used directly as the column's position in the frame.
            // The two must therefore stay in the same order; code that reorders columns on screen
            // has to change view_index, not the list.
            pos = i;
            break;
        }
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    const std::int64_t row = table_cell_click_row_index;
    // A place recorded over another frame (a column or a row past its end) is no cell of this one.
    if (pos < 0 || pos >= df.num_cols() || row < 0 || row >= df.num_rows())
        return std::nullopt;
    PickedCell cell;
    cell.col_pos = pos;
    cell.col_name = df.columns().at(pos);
    cell.type_name = df.column(pos).dtype_name();
    cell.value = df.column(pos).scalar(row);
    return cell;
}

// Sort.

void WSTab::on_sort_column(bool quick_sort, bool quick_sort_is_ascending)
{
    if (!_ws_ready_check())
        return;
    QStringList columns = get_selected_columns(false);
    if (columns.size() > 5) {
        alerts->error(QStringLiteral("Please select 5 or less columns to sort."), {.user_error = true});
        return;
    }
    const QStringList all_columns = wsm_ptr->ws.df.columns();
    QList<bool> ascending;
    // Both branches must leave one direction per column, since the step carries columns and
    // directions as two parallel lists.
    if (!quick_sort) {
        SortDialog dialog(main_frame(), all_columns, columns);
        if (!dialog.exec())
            return;
        // The dialog's choice replaces the sheet's selection altogether; the selection was only
        // its starting point.
        columns = dialog.arr_selected_col_name;
        ascending = dialog.arr_asc;
    } else {
        for (qsizetype i = 0; i < columns.size(); ++i)
            ascending << quick_sort_is_ascending;
    }
    // One sort at a time: the earlier sorts leave the list together with the new one's run,
    // and come back when that run is refused or fails. The list then replays from the loaded
    // rows, so that the new sort's ties are in the order a reopening gives them, not in the
    // order the dropped sort left.
    const StepList previous = wsm_ptr->ws.step_list;
    // Two lists are built without the sorts: kept is what the worksheet holds while the run is
    // pending, and replay is what the run executes. From load, filter, sort, formula, kept becomes
    // load, filter, formula and replay becomes filter, formula, to which the new sort is added.
    // The load step stays out of replay because the run starts from rows already loaded.
    StepList kept;
    StepList replay;
    for (const Step &s : previous)
        if (s.step_type != StepType::SORT) {
            kept << s;
            if (!velmoracore::is_load_step(s.step_type))
                replay << s;
        }
    // Only sorts are left out of kept, so a shorter list proves that there was one.
    const bool had_sort = kept.size() != previous.size();
    if (had_sort)
        wsm_ptr->ws.step_list = kept;
    QVariantList col_list, asc_list;
    for (const QString &c : columns)
        col_list << c;
    for (bool a : ascending)
        asc_list << a;
    const Step step(StepType::SORT, {{StepParam::COLUMN_LIST, col_list}, {StepParam::ASCENDING_LIST, asc_list}});
    // With no earlier sort the rows already stand in the order the list gives, so the new step can
    // run on them without a replay.
    if (!had_sort) {
        _run_step(step);
        return;
    }
    // The callback may come after the tab has been closed; a weak pointer lets it find that out
    // without keeping the tab alive.
    std::weak_ptr<Tab> weak = weak_from_this();
    replay << step;
    // Frames share their columns: the copy is cheap.
    const velmoracore::DataFrame previous_df = wsm_ptr->ws.df;
    // The column states are saved with the rows because the replay may delete, add or rename
    // columns again, and states and frame must match by position.
    const QList<velmoracore::ColViewStat> previous_layout = wsm_ptr->ws.col_view_stat_list;
    _run_step_request(
        {replay, false, true, true, std::nullopt,
         [weak, previous](bool ok) {
             // The size test shows whether the shortened list is still in place: with four steps
             // before and three kept, 3 < 4 restores it, while a list already put back is left
             // alone. A run in progress is not touched either, as its own result handler restores
             // what it must.
             auto self = std::static_pointer_cast<WSTab>(weak.lock());
             // Refused before any run: nothing else holds the list yet.
             if (self && !ok && !self->_step_run_running && self->wsm_ptr->ws.step_list.size() < previous.size())
                 self->wsm_ptr->ws.step_list = previous;
         },
         [previous, previous_df, previous_layout](bool ok, velmoracore::Worksheet &result) {
             // The worksheet as it was, its rows as the earlier sort left them.
             if (!ok) {
                 // Steps, rows and column states go back together. Restoring only the steps would
                 // leave a list that does not describe the rows on screen.
                 result.step_list = previous;
                 result.df = previous_df;
                 result.col_view_stat_list = previous_layout;
             }
         }});
}

void WSTab::_on_sort_asc() { on_sort_column(true, true); }
void WSTab::_on_sort_desc() { on_sort_column(true, false); }

// Delete and rename.

void WSTab::on_delete_column()
{
    if (!_ws_ready_check())
        return;
    const QStringList columns = get_selected_columns();
    if (columns.isEmpty())
        return;
    QVariantList list;
    for (const QString &c : columns)
        list << c;
    // All names travel in one step, unlike the type conversion, which makes a step for each
    // column.
    _run_step(Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list}}));
}

void WSTab::on_rename_column()
{
    if (!_ws_ready_check())
        return;
    if (get_selected_columns().isEmpty())
        return;
    // When this returns, the column states already carry the new names although no step has run.
    // Whatever runs the rename must therefore be able to put the old names back.
    const auto [old_names, new_names] = _get_old_and_new_rename_col_names();
    if (old_names.isEmpty())
        return;
    if (old_names.size() == 1)
        _rename_column(old_names.first(), new_names.first());
    else
        _rename_columns(old_names, new_names);
}

// Asks for a new name for each selected column in turn and returns two lists of equal length,
// where entry i of one belongs to entry i of the other. A cancelled, unchanged, empty or duplicate
// name skips that column only; the prompts for the rest still follow.
std::pair<QStringList, QStringList> WSTab::_get_old_and_new_rename_col_names()
{
    const QStringList columns = get_selected_columns();
    QStringList old_names, new_names;
    // Names are compared in lower case, so "Total" clashes with another column's "total". The list
    // is taken once, before the prompts: a name given up earlier in the same pass does not become
    // free, and two columns cannot swap names in one go.
    QStringList taken;
    for (const auto &stat : wsm_ptr->ws.col_view_stat_list)
        taken << stat.col_name.toLower();
    for (const QString &col : columns) {
        bool ok = false;
        const QString text = get_text(main_frame(), QStringLiteral("Rename Column"), QStringLiteral("New Column Name:"),
                                      col, &ok);
        if (!ok || text == col)
            continue;
        if (text.isEmpty()) {
            alerts->error(QStringLiteral("Column name cannot be empty."), {.user_error = true});
            continue;
        }
        bool duplicate = taken.contains(text.toLower());
        // Also compares with the names accepted in this pass, which the column states do not show
        // yet.
        for (const QString &n : new_names)
            duplicate = duplicate || n.toLower() == text.toLower();
        if (duplicate) {
            alerts->error(QStringLiteral("Column name ") + text + QStringLiteral(" already exists."),
                          {.user_error = true});
            continue;
        }
        old_names << col;
        new_names << text;
    }
    // The states change only after the last prompt. As no accepted name equals an existing one, a
    // state renamed here cannot be found again under a later old name, and the order of the pairs
    // does not matter.
    for (qsizetype i = 0; i < old_names.size(); ++i)
        for (auto &stat : wsm_ptr->ws.col_view_stat_list)
            if (stat.col_name == old_names[i]) {
                stat.col_name = new_names[i];
                break;
            }
    return {old_names, new_names};
}

namespace {

// Puts the view states' old names back after a rename that did not run.
std::function<void(bool, velmoracore::Worksheet &)> restore_names_on_failure(const QStringList &old_names,
                                                                              const QStringList &new_names)
{
    // The lists are captured by value because the handler may run long after the caller's lists
    // are gone. It searches by new name, which is unambiguous since duplicates were refused at the
    // prompt.
    return [old_names, new_names](bool ok, velmoracore::Worksheet &ws) {
        // After a successful run the states already show the right names.
        if (ok)
            return;
        for (qsizetype i = 0; i < old_names.size(); ++i)
            for (auto &stat : ws.col_view_stat_list)
                if (stat.col_name == new_names[i]) {
                    stat.col_name = old_names[i];
                    break;
                }
    };
}

} // namespace

void WSTab::_rename_column(const QString &old_col_name, const QString &new_col_name)
{
    const Step step(StepType::RENAME_COLUMN,
                    {{StepParam::FROM_COLUMN_NAME, old_col_name}, {StepParam::TO_COLUMN_NAME, new_col_name}});
    // The empty second argument means no follow-up; the third puts the name back in the column
    // states if the step fails.
    _run_step_list_then({step}, {}, restore_names_on_failure({old_col_name}, {new_col_name}));
}

void WSTab::_rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list)
{
    // Pairs are added in the order of the prompts. Both lists must have the same length, as one
    // index reads both.
    velmoracore::StepTableEntries table;
    for (qsizetype i = 0; i < old_col_name_list.size(); ++i)
        table.append({old_col_name_list[i], new_col_name_list[i]});
    const Step step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, velmoracore::make_step_table(table)}});
    _run_step_list_then({step}, {}, restore_names_on_failure(old_col_name_list, new_col_name_list));
}

// Filter and quick filters.

void WSTab::on_filter()
{
    if (!_ws_ready_check())
        return;
    const QStringList selected = get_selected_columns(false);
    QString selected_column;
    std::optional<QVariant> cell_value;
    // A clicked cell gives the dialog a column and a value to start from. Without one, only the
    // first selected column is proposed and cell_value stays unset, which differs from a cell that
    // is set but missing.
    if (!selected.isEmpty() && table_cell_click_column_index > -1) {
        const auto [name, value] = _get_selected_cell_info();
        selected_column = name.value_or(QString());
        // A missing cell goes over as a missing value: the dialog writes the keyword.
        if (name)
            cell_value = value;
    } else {
        for (const auto &stat : wsm_ptr->ws.col_view_stat_list)
            if (stat.is_selected) {
                selected_column = stat.col_name;
                break;
            }
    }
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    std::weak_ptr<Tab> weak = weak_from_this();
    // Answers from a Cloud Worker reach the dialog only while it is open.
    auto context = std::make_shared<QPointer<QObject>>();
    // The provider has to exist before the dialog, whose constructor takes it, so it holds a
    // shared slot that is filled once the dialog is built. The slot is a QPointer and turns null
    // when the dialog is destroyed, so a late caller cannot reach a dead object.
    UniqueValueProvider provider = [weak, context](const QString &col, int rows, const UniqueValueReceiver &receiver) {
        if (auto self = std::static_pointer_cast<WSTab>(weak.lock()))
            self->unique_value_provider(col, rows, receiver, context->data());
    };
    FilterDialog dialog(main_frame(), provider, selected_column, cell_value, df.columns(), df.dtypes());
    *context = &dialog;
    if (!dialog.exec())
        return;
    const QString text = TextBounds::text_of(dialog.ui.filterTextEdit);
    // An empty expression confirmed with OK adds no step.
    if (text.isEmpty())
        return;
    _run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, text}}));
}

// Builds one comparison and runs it as a filter. Without a column name it uses the clicked cell;
// with one, as the histogram actions do, it uses the given number. For a clicked cell holding 3
// and the operator "<=", the result is the column reference followed by <= 3.
void WSTab::_quick_filter(const QString &op, const std::optional<QString> &col_name_to_use,
                          std::optional<double> value_to_use)
{
    QString expression;
    if (!col_name_to_use) {
        const auto cell = _picked_cell();
        if (!cell)
            return;
        const Scalar &v = cell->value;
        QString value;
        // The missing test comes first because a missing cell can sit in a column of any type, and
        // BLANK must stand unquoted to be read as a keyword.
        if (v.is_na())
            value = QStringLiteral("BLANK");
        else if (cell->type_name.startsWith(QLatin1String("object")) || cell->type_name.startsWith(QLatin1String("date")) ||
                 !is_number_or_bool(v))
            value = velmoracore::expr::quote_text_literal(scalar_text(v));
        else
            value = scalar_text(v);
        expression = velmoracore::expr::col_ref(cell->col_name) + QLatin1Char(' ') + op + QLatin1Char(' ') + value;
    } else {
        // The shortest round-trip form reads back as the same double, so a row lying exactly on a
        // bar's edge is not lost to rounding.
        expression = velmoracore::expr::col_ref(*col_name_to_use) + QLatin1Char(' ') + op + QLatin1Char(' ') +
                     QString::fromStdString(velmoracore::format_double_py(value_to_use.value_or(0.0)));
    }
    // The click is used up, since the filter changes which rows stand where. This must come after
    // _picked_cell has read it.
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    _run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, expression}}));
}

// The filter keeps the rows that match, so removing a value is written as keeping everything
// unequal to it.
void WSTab::_on_filter_to_remove() { _quick_filter(QStringLiteral("!=")); }
void WSTab::_on_filter_to_show() { _quick_filter(QStringLiteral("==")); }
void WSTab::_on_filter_to_show_l() { _quick_filter(QStringLiteral("<")); }
void WSTab::_on_filter_to_show_le() { _quick_filter(QStringLiteral("<=")); }
void WSTab::_on_filter_to_show_g() { _quick_filter(QStringLiteral(">")); }
void WSTab::_on_filter_to_show_ge() { _quick_filter(QStringLiteral(">=")); }

// The bar-click handler stores the exact edge, which the filter writes as it is.
void WSTab::_on_filter_hist_low()
{
    _quick_filter(ui->mini_hist_filter_action_low_op, last_hist_col_name, ui->mini_hist_filter_action_low_val);
}

void WSTab::_on_filter_hist_high()
{
    _quick_filter(ui->mini_hist_filter_action_high_op, last_hist_col_name, ui->mini_hist_filter_action_high_val);
}

// SQL-friendly column names.

QStringList WSTab::get_not_sql_friendly_cols() const
{
    return velmoracore::steps::get_not_sql_friendly_cols(wsm_ptr->ws.df.columns());
}

// True means either that nothing needed renaming or that the user agreed and the rename was handed
// over; it does not mean that the rename is finished. Work that needs the new names belongs in
// after_rename.
bool WSTab::check_and_confirm_non_sql_friendly_columns(const std::function<void()> &after_rename)
{
    const QStringList bad = get_not_sql_friendly_cols();
    // after_rename is not called on this path, so a caller that relies on it must handle the clean
    // case itself, as on_sql does.
    if (bad.isEmpty())
        return true;
    QString names;
    for (const QString &n : bad)
        names += n + QLatin1Char(' ');
    // Only the text shown in the question is shortened; the step still renames each column that
    // needs it.
    if (names.size() > 100)
        names = names.left(TextBounds::fitting(names, 100, 100)) + QStringLiteral(" ...");
    const auto reply = alerts->question(
        QStringLiteral("The below columns names are not SQL friendly. Would you like to auto rename them? (You can undo "
                       "this change using the steps menu)\n\n") +
            names,
        {.title = QStringLiteral("SQL friendly"), .buttons = YES_NO, .default_button = QMessageBox::Yes});
    if (reply != QMessageBox::Yes)
        return false;
    make_col_names_sql_friendly(after_rename);
    return true;
}

void WSTab::make_col_names_sql_friendly(const std::function<void()> &after_rename)
{
    const velmoracore::StepTableEntries renames = velmoracore::steps::sql_friendly_renames(wsm_ptr->ws.df.columns());
    // With nothing to rename the follow-up runs at once, so a caller waiting for it is not left
    // hanging.
    if (renames.isEmpty()) {
        if (after_rename)
            after_rename();
        return;
    }
    const Step step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, velmoracore::make_step_table(renames)}});
    if (!after_rename) {
        _run_step(step);
        return;
    }
    _run_step_list_then({step}, [after_rename](bool) { after_rename(); });
}

void WSTab::on_sql()
{
    if (!_ws_ready_check())
        return;
    std::weak_ptr<Tab> weak = weak_from_this();
    // Holds only a weak pointer, because it may be called after the rename has run, when the tab
    // may be closed already.
    auto open_sql = [weak]() {
        if (auto self = weak.lock())
            self->signals().on_create_script_pane(self.get(), QStringLiteral("sql"));
    };
    // Needed because the check below returns without calling open_sql when the names are already
    // fine.
    if (get_not_sql_friendly_cols().isEmpty()) {
        open_sql();
        return;
    }
    // After Yes the tab opens once the rename has run, so it sees the new names.
    check_and_confirm_non_sql_friendly_columns(open_sql);
}

// Formula, custom code and snippets.

void WSTab::on_formula()
{
    if (!_ws_ready_check())
        return;
    FormulaDialog dialog(main_frame(), wsm_ptr->ws.df);
    if (!dialog.exec())
        return;
    velmoracore::StepParams params{{StepParam::NEW_COLUMN_NAME, dialog.ui.newColumnNameLineEdit->text()},
                      {StepParam::FORMULA_EXPRESSION, dialog.get_formula_text()}};
    // The parameter is added only when the formula uses such functions, so a plain formula's step
    // has no entry for it.
    if (!dialog.arr_used_udf.isEmpty())
        params.insert(StepParam::UDF_DEF_CODE_LIST, dialog.arr_used_udf);
    _run_step(Step(StepType::RUN_FORMULA, params));
}

void WSTab::apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name, bool run_on_node)
{
    // The code is stored encoded in both kinds of step. Only the RUN_CODE step also carries a flag
    // that says so.
    const QString encoded = velmoracore::encode_code_block(custom_code);
    Step step;
    if (is_sql) {
        // The query finds its data under this name, so a missing one is refused before any step is
        // made.
        if (sql_table_name.isEmpty()) {
            alerts->error(QStringLiteral("No SQL table name defined."), {.user_error = true});
            return;
        }
        step = Step(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, encoded}, {StepParam::TABLE_NAME, sql_table_name}});
    } else {
        step = Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, encoded}, {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    }
    // Set only on request; otherwise the step keeps its own default for where it runs.
    if (run_on_node)
        step.run_on_node = true;
    _run_step(step);
}

// Column types.

void WSTab::on_convert_column_type()
{
    if (!_ws_ready_check())
        return;
    // The order is tied to the preselected numbers below, and the words before the bracket become
    // the step's type name. Moving or rewording an entry means changing those places as well.
    const QStringList entries{
        QStringLiteral("Text (ABC)"), QStringLiteral("Integer (123)"), QStringLiteral("Decimal (123.45)"),
        QStringLiteral("Date Time (%1)").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
        QStringLiteral("Boolean (True/False)")};
    const QStringList columns = get_selected_columns(false);
    if (columns.isEmpty()) {
        alerts->error(QStringLiteral("Please select column(s) to change data type."), {.user_error = true});
        return;
    }
    StepList steps;
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    for (const QString &col : columns) {
        const int pos = df.col_index(col);
        // A column not found in the frame gets an empty type name, matches none of the tests and
        // is offered Text.
        const QString t = pos >= 0 ? df.column(pos).dtype_name() : QString();
        int preselected = 0;
        if (t == QLatin1String("object"))
            preselected = 0;
        else if (t.startsWith(QLatin1String("int")) || t.startsWith(QLatin1String("uint")))
            preselected = 1;
        else if (t.startsWith(QLatin1String("float")))
            preselected = 2;
        else if (t.startsWith(QLatin1String("datetime")))
            preselected = 3;
        else if (t == QLatin1String("bool"))
            preselected = 4;
        bool ok = false;
        // The label sizes the dialog: a long name shows its start, as wide as 60 characters.
        const QFontMetrics metrics(QApplication::font("QLabel"));
        const QString name = TextBounds::fitted(col, metrics, 60 * metrics.averageCharWidth());
        const QString chosen = QInputDialog::getItem(main_frame(), QStringLiteral("Convert Data Type"),
                                                     QStringLiteral("[") + name + QStringLiteral("] new data type:"),
                                                     entries, preselected, false, &ok);
        // Cancel skips this column only; conversions already chosen stay in the list.
        if (!ok)
            continue;
        // Cuts off the example in brackets and the blank before it. In "Decimal (123.45)" the
        // bracket is at index 8, so the first 7 characters, "Decimal", remain.
        const QString type = chosen.left(chosen.indexOf(QLatin1Char('(')) - 1);
        steps << Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_TYPE, type}});
    }
    // The conversions run together after the last prompt, so no column changes while the user is
    // still choosing.
    if (!steps.isEmpty())
        _run_step_list(steps);
}

void WSTab::_infer_data_types()
{
    StepList steps;
    // Only date-time columns are converted here, without asking. The type name must be the same
    // text that on_convert_column_type cuts from its entry.
    for (const QString &col : velmoracore::steps::infer_datetime_columns(wsm_ptr->ws.df))
        steps << Step(StepType::CHANGE_COLUMN_TYPE,
                      {{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}});
    if (!steps.isEmpty())
        _run_step_list(steps, false, false, false);
}

// Missing values.

void WSTab::on_handle_missing()
{
    if (!_ws_ready_check())
        return;
    const QStringList columns = get_selected_columns(false);
    // Stays as it is when no column is selected, where deleting rows is the one technique offered.
    QString technique = QStringLiteral("delete");
    QVariant custom_value;
    if (columns.isEmpty()) {
        if (alerts->question(QStringLiteral("No column selected. \n\nWould you like to handle missing values for all columns?"),
                             {.title = QStringLiteral("Handle missing for all columns?"), .buttons = YES_NO,
                              .default_button = QMessageBox::Yes}) != QMessageBox::Yes)
            return;
        if (alerts->question(QStringLiteral("Would you like to delete all rows that has missing values?"),
                             {.title = QStringLiteral("Delete missing?"), .buttons = YES_NO,
                              .default_button = QMessageBox::Yes}) != QMessageBox::Yes) {
            alerts->information(QStringLiteral("Since no technique is selected missing values will not be handled.\n"
                                               "Please select individual columns and try again"),
                                {.title = QStringLiteral("No method selected")});
            return;
        }
    } else {
        const QStringList entries{QStringLiteral("Delete rows with missing values"),
                                  QStringLiteral("Replace missing values with column average"),
                                  QStringLiteral("Replace missing values with column minimum"),
                                  QStringLiteral("Replace missing values with column maximum"),
                                  QStringLiteral("Replace missing values with a custom value"),
                                  QStringLiteral("Polynomial interpolation (needs to be sorted in natural order)")};
        bool ok = false;
        const QString chosen = QInputDialog::getItem(main_frame(), QStringLiteral("Handle missing values"),
                                                     QStringLiteral("Please select technique:"), entries, 0, false, &ok);
        const QString lower = chosen.toLower();
        // Maps the chosen sentence to the step's keyword. Each entry contains exactly one of these
        // words, so their order has no effect; a new entry must keep it that way.
        for (const char *k : {"delete", "average", "minimum", "maximum", "polynomial", "custom"})
            if (lower.contains(QLatin1String(k))) {
                technique = QLatin1String(k);
                break;
            }
        // The second prompt reuses ok, so a cancel at either prompt is caught by the one test
        // below.
        if (ok && technique == QLatin1String("custom"))
            custom_value = get_text(main_frame(), QStringLiteral("Handle missing values"),
                                    QStringLiteral("Please enter a custom value to replace missing values with:"),
                                    QStringLiteral("0"), &ok);
        // This test protects the rows: technique starts as "delete", so without it a cancelled
        // dialog would go on and delete them.
        if (!ok)
            return;
    }
    // With no selection the list stays empty, which by the question asked above stands for all
    // columns.
    QVariantList list;
    for (const QString &c : columns)
        list << c;
    Step step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                         {StepParam::COLUMN_LIST, list},
                                         {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom_value}});
    if (technique == QLatin1String("polynomial")) {
        if (!fleet_control->verify_wn_is_active())
            return;
        // Interpolation runs on a worker only. Without one the step is dropped, not queued: the
        // upload opens a replacing tab, and the user chooses the command again there.
        if (!node) {
            if (ask_for_uploading_file_to_cloud_node())
                start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
            return;
        }
        step.run_on_node = true;
    }
    _run_step(step);
}

bool WSTab::ask_for_uploading_file_to_cloud_node()
{
    // Only asks; starting the upload after a Yes is left to the caller.
    return alerts->question(QStringLiteral("This operation requires a Velmora AI Cloud Worker.\n\nWould you like to "
                                           "upload your data to a Cloud Worker?"),
                            {.title = QStringLiteral("Cloud Worker required"), .buttons = YES_NO,
                             .default_button = QMessageBox::Yes,
                             .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")}) ==
           QMessageBox::Yes;
}

// Categorical map and one-hot.

static std::optional<QString> one_column_for_encoding(WSTab &tab, const QStringList &columns, const QString &none,
                                                      const QString &many)
{
    // No result means that the user has already been told why, so callers simply return. The
    // messages come from the caller because splitting a column uses this check as well.
    if (columns.isEmpty()) {
        tab.alerts->error(none, {.user_error = true});
        return std::nullopt;
    }
    if (columns.size() > 1) {
        tab.alerts->error(many, {.user_error = true});
        return std::nullopt;
    }
    return columns.first();
}

void WSTab::on_categorical_map()
{
    if (!_ws_ready_check())
        return;
    const auto col = one_column_for_encoding(*this, get_selected_columns(false),
                                             QStringLiteral("Please select a column to create categorical mapping."),
                                             QStringLiteral("Please select only one column to create categorical mapping."));
    if (!col)
        return;
    // The type question comes before the unique count, so a column refused here is not counted at
    // all. No is the default in both questions, so a hasty Enter does not start the mapping.
    if (wsm_ptr->ws.df.column(*col).dtype_name() != QLatin1String("object") &&
        alerts->question(QStringLiteral("Categorical mapping is usually done on Text columns. \n\nDo you want to continue?"),
                         {.title = QStringLiteral("Categorical mapping for non-text?"), .buttons = YES_NO,
                          .default_button = QMessageBox::No}) != QMessageBox::Yes)
        return;
    // The count is taken from the worksheet object; the question appears only when it is above the
    // limit, not when it equals it.
    const std::int64_t count = wsm_ptr->get_unique_values_count(*col);
    if (count > AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN &&
        alerts->question(QStringLiteral("Selected column ") + *col + QStringLiteral(" has ") + QString::number(count) +
                             QStringLiteral(" unique values. \n\nDo you want to continue?"),
                         {.title = QStringLiteral("Many Unique Values"), .buttons = YES_NO,
                          .default_button = QMessageBox::No}) != QMessageBox::Yes)
        return;
    bool ok = false;
    const QString suffix = get_text(main_frame(), QStringLiteral("Categorical Map for ") + *col,
                                    QStringLiteral("Please enter a suffix for new column name:"),
                                    QStringLiteral("category"), &ok);
    if (!ok)
        return;
    _run_step(Step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, *col}, {StepParam::COLUMN_SUFFIX, suffix}}));
}

void WSTab::on_one_hot()
{
    if (!_ws_ready_check())
        return;
    const auto col = one_column_for_encoding(*this, get_selected_columns(false),
                                             QStringLiteral("Please select a column to create one hot encoding."),
                                             QStringLiteral("Please select only one column to create one hot encoding."));
    if (!col)
        return;
    // Here the count also tells how many columns the step would add, so it is checked before the
    // prefix is asked for.
    const std::int64_t count = wsm_ptr->get_unique_values_count(*col);
    if (count > AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN &&
        alerts->question(QStringLiteral("Selected column ") + *col + QStringLiteral(" has ") + QString::number(count) +
                             QStringLiteral(" unique values.\nA new column will be created for each unique value. "
                                            "\n\nDo you want to continue?"),
                         {.title = QStringLiteral("Many Unique Values"), .buttons = YES_NO,
                          .default_button = QMessageBox::No}) != QMessageBox::Yes)
        return;
    bool ok = false;
    // The column's own name is proposed, which keeps the new columns recognisable beside their
    // source.
    const QString prefix = get_text(main_frame(), QStringLiteral("One Hot Encoding for ") + *col,
                                    QStringLiteral("Please enter a prefix for new column names:"), *col, &ok);
    if (!ok)
        return;
    _run_step(Step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, *col}, {StepParam::COLUMN_PREFIX, prefix}}));
}

// Split and change values.

void WSTab::on_split_column()
{
    if (!_ws_ready_check())
        return;
    const auto col = one_column_for_encoding(*this, get_selected_columns(false),
                                             QStringLiteral("Please select a column to split."),
                                             QStringLiteral("Please select only one column to split."));
    if (!col)
        return;
    bool ok = false;
    // The delimiter is passed on exactly as typed and may be longer than one character; a blank
    // counts too.
    const QString sep = get_text(main_frame(), QStringLiteral("Split ") + *col,
                                 QStringLiteral("Please enter a delimiter character, \nor text to use while splitting "
                                                "the column:"),
                                 QStringLiteral(","), &ok);
    if (!ok)
        return;
    _run_step(Step(StepType::SPLIT_COLUMN,
                   {{StepParam::COLUMN_NAME, *col}, {StepParam::SPLIT_USING, sep}, {StepParam::NUMBER_OF_SPLITS, -1}}));
}

void WSTab::on_change_value()
{
    if (!_ws_ready_check())
        return;
    // Both values are copied out here, before the click is cleared below. No name means that no
    // cell was picked.
    const auto [name, old_value] = _get_selected_cell_info();
    if (!name)
        return;
    const int pos = wsm_ptr->ws.df.col_index(*name);
    const bool text_column = pos >= 0 && wsm_ptr->ws.df.column(pos).dtype_name() == QLatin1String("object");
    // Cleared before the prompt, so a cancel uses up the click as well and the user must pick the
    // cell again.
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    bool ok = false;
    const QString text =
        get_text(main_frame(), QStringLiteral("Change value for ") + *name,
                 QStringLiteral("ALL rows with the current value for this column \nwill be replaced with the new one. "
                                "\n\nPlease enter new value:"),
                 old_value.isNull() ? QString() : scalar_text(Scalar::from_variant(old_value)), &ok);
    if (!ok)
        return;
    // An empty entry turns the matching values into missing ones. An unedited 2.0 in a number
    // column comes back as the integer 2, and an edited date-time goes into the step as text.
    _run_step(Step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, *name},
                                             {StepParam::OLD_VALUE, old_value},
                                             {StepParam::NEW_VALUE, _change_value_new_value(text, text_column)}}));
}

} // namespace velmora
