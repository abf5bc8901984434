// The worksheet tab's summarising commands: group by, time sample, join, the snippet library,
// and the analysis views (quick statistics, quick pivot, data profile) with their completions,
// plus the follow-up actions taken after a step run.
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "code/snippets/snippet_dialog.h"
#include "core/base/log_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling_settings.h"
#include "core/data/worksheet_manager.h"
#include "modeling/modeling_prompts/group_by_dialog.h"
#include "worksheet/prep_prompts/join_dialog.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/prep_prompts/time_sample_dialog.h"
#include "worksheet/sheet_pane_jobs/col_stats_thread.h"
#include "worksheet/sheet_pane_jobs/quick_pivot_thread.h"
#include "worksheet/sheet_pane_jobs/register_model_thread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>

#include <QTimer>

namespace velmora {

using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;
using velmoracore::VMRConn;
using velmoracore::VMREng;

namespace {

const QMessageBox::StandardButtons YES_NO = QMessageBox::Yes | QMessageBox::No;

// As the busy bar and the status line name the tasks.
const QString QUICK_STATS_NAME = QStringLiteral("Quick Statistics");
// Each of these names is passed to _watch_busy_task() when the task starts and again to
// _told_stopped() when it ends, so both ends speak of the task in the same words.
const QString QUICK_PIVOT_NAME = QStringLiteral("Quick Pivot");

// Matches by lower-case prefix, so the bit width does not matter: "int64", "uint8" and "float32"
// count as numeric, while "bool" and "object" do not.
bool is_numeric_type_name(const QString &t)
{
    return t.startsWith(QLatin1String("int")) || t.startsWith(QLatin1String("uint")) ||
           t.startsWith(QLatin1String("float"));
}

// Types and column names are paired by position. The result keeps the frame's column order and is
// empty when no column is numeric.
QStringList numeric_columns(const velmoracore::DataFrame &df)
{
    QStringList out;
    const QStringList types = df.dtypes();
    for (int i = 0; i < df.num_cols(); ++i)
        if (is_numeric_type_name(types.at(i)))
            out << df.columns().at(i);
    return out;
}

// Tells data held by the application from data that a worker reads. on_join() relies on it to
// refuse a pair with one table on each side.
bool is_app_side(VMRConn c)
{
    return c == VMRConn::IN_MEMORY || c == VMRConn::LOCAL_FILE;
}

// Treats an invalid or null variant, an empty map and an empty string as no value. Other types
// count as a value as soon as they are not null; their content is not examined.
bool has_value(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return false;
    if (v.metaType().id() == QMetaType::QVariantMap)
        return !v.toMap().isEmpty();
    if (v.metaType().id() == QMetaType::QString)
        return !v.toString().isEmpty();
    return true;
}

// A chart layer in the registry's record form.
LayerRecord layer_record(const QVariant &layer)
{
    // Turns a list of two-item lists, such as [["type", "plot"], ["x", "day"]], into ordered key
    // and value strings. An item that does not have exactly two parts is left out, and a variant
    // that is not a list gives an empty record.
    LayerRecord rec;
    for (const QVariant &pair : layer.toList()) {
        const QVariantList kv = pair.toList();
        if (kv.size() == 2)
            rec.append({kv.at(0).toString(), kv.at(1).toString()});
    }
    return rec;
}

} // namespace

// Group by.

void WSTab::on_group_by()
{
    if (!_ws_ready_check())
        return;
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    // The dialog receives the full column list and, separately, the numeric ones, so it can tell
    // which columns are fit for numeric summaries.
    GroupByDialog dialog(main_frame(), df.columns(), numeric_columns(df));
    // An input error shows its message and then the same dialog again, with the user's choices.
    for (;;) {
        if (!dialog.exec())
            return;
        const auto [group_by, agg] = dialog.get_dialog_output();
        if (group_by.isEmpty()) {
            alerts->error(QStringLiteral("Please select one or more columns to group by."), {.user_error = true});
            continue;
        }
        if (agg.isEmpty()) {
            alerts->error(QStringLiteral("Please select one or more columns to summarize (aggregate)."),
                          {.user_error = true});
            continue;
        }
        // The step parameter holds a list of variants, so the names are copied over one by one, in
        // the order the user's selection was returned.
        QVariantList cols;
        for (const QString &c : group_by)
            cols << c;
        Step step(StepType::GROUP_BY,
                  {{StepParam::COLUMN_LIST, cols}, {StepParam::GROUP_BY_AGG_DICT, velmoracore::make_step_table(agg)}});
        const auto settings = sampling_settings();
        // The null and optional tests stand before the dereferences, so missing settings fall
        // through to the ordinary run below. With a node sample of 1000000 rows and an application
        // sample of 10000, the step runs on the node, since the local copy would summarise just
        // part of the rows. With equal sizes it takes the ordinary path.
        if (node && settings && settings->sample_size_node && settings->sample_size_app &&
            *settings->sample_size_node > *settings->sample_size_app) {
            const QString waiting = QStringLiteral("Waiting for group by result from Cloud Worker since it has more rows..");
            notifier().show_status_bar(waiting);
            step.run_on_node = true;
            // The text is captured by value because the callback runs after this method has
            // returned, and end_status_bar() is given the same string that was shown. The success
            // flag is ignored, so the waiting message is ended after a failure as well.
            _run_step_list_then({step}, [waiting](bool) { notifier().end_status_bar(waiting); });
            return;
        }
        _run_step(step);
        return;
    }
}

// Time sample.

QVariantList WSTab::_generate_plot_struct(const QString &x_1, const QString &y_1, const std::optional<QString> &x_2,
                                          const std::optional<QString> &y_2)
{
    // A layer is an ordered list of key and value pairs: type, x and y. layer_record() later turns
    // this shape into the chart registry's form.
    auto layer = [](const QString &x, const QString &y) {
        return QVariantList{QVariantList{QStringLiteral("type"), QStringLiteral("plot")},
                            QVariantList{QStringLiteral("x"), x}, QVariantList{QStringLiteral("y"), y}};
    };
    // The QVariant around a layer keeps it as one nested element. Streaming a bare QVariantList
    // into out would append its three pairs instead of the layer.
    QVariantList out{QVariant(layer(x_1, y_1))};
    // The second layer needs both of its columns. If either is missing or empty, the result has
    // one layer.
    if (x_2 && y_2 && !x_2->isEmpty() && !y_2->isEmpty())
        out << QVariant(layer(*x_2, *y_2));
    return out;
}

void WSTab::on_time_sample(const std::optional<QStringList> &initial_selected_col_list, bool visualize_now_checked)
{
    // The menu entries are disabled while busy; the model-building flow's call is checked too,
    // and a refusal leaves its queued follow-up in place.
    if (!_ws_ready_check())
        return;
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    // Sorts the columns into two lists by type. A type containing "date", such as
    // "datetime64[ns]", goes to the dates; the numeric test is tried on the rest, and a column
    // matching neither is not offered.
    QStringList dates, numbers;
    const QStringList types = df.dtypes();
    for (int i = 0; i < df.num_cols(); ++i) {
        if (types.at(i).contains(QLatin1String("date")))
            dates << df.columns().at(i);
        else if (is_numeric_type_name(types.at(i)))
            numbers << df.columns().at(i);
    }
    // Both lists are checked before the dialog is built, since it could not be completed without
    // at least one column of each kind.
    if (dates.isEmpty()) {
        alerts->warning(QStringLiteral("No date columns detected.\n\nYou need at least one date column to calculate "
                                       "time sampled summary."));
        return;
    }
    if (numbers.isEmpty()) {
        alerts->warning(QStringLiteral("No numeric columns detected.\n\nYou need at least one numeric column "
                                       "calculate the time sampled summary for."));
        return;
    }
    // A caller's list is used if it has entries. An absent list and an empty one are treated
    // alike, and the current selection in the grid takes their place.
    const QStringList selected = initial_selected_col_list && !initial_selected_col_list->isEmpty()
                                     ? *initial_selected_col_list
                                     : get_selected_columns(false, true);
    TimeSampleDialog dialog(main_frame(), dates, numbers, selected, visualize_now_checked);
    // Repeats until both columns are chosen or the user cancels. The dialog is created outside the
    // loop, so a refused attempt does not lose the other choices.
    for (;;) {
        if (!dialog.exec())
            return;
        if (dialog.date_column_name().isEmpty()) {
            alerts->error(QStringLiteral("Please select date column"), {.user_error = true});
            continue;
        }
        if (dialog.summary_column_name().isEmpty()) {
            alerts->error(QStringLiteral("Please select a column"), {.user_error = true});
            continue;
        }
        break;
    }
    // The plot is queued before the step is started, so it is already waiting when the step's
    // completion comes to _handle_future_actions(). Queued afterwards, it could miss that
    // completion.
    if (dialog.ui.visualize_now_check->isChecked())
        _add_future_action(FutureAction(
            FutureActionType::VISUALIZE_PLOT,
            QVariantMap{{QStringLiteral("layer_struct"),
                         _generate_plot_struct(dialog.date_column_name(), dialog.summary_column_name())}}));
    // A frequency that was not set is stored as an empty string, so the parameter is present in
    // the step either way.
    _run_step(Step(StepType::TIME_SAMPLE, {{StepParam::TIME_SAMPLE_DATE_COL, dialog.date_column_name()},
                                           {StepParam::TIME_SAMPLE_SUMMARY_COL, dialog.summary_column_name()},
                                           {StepParam::TIME_SAMPLE_AGG_METHOD, dialog.agg_method()},
                                           {StepParam::TIME_SAMPLE_FREQUENCY, dialog.frequency().value_or(QString())}}));
}

// Actions are appended here and taken from the front by _pop_future_action(), so they run in the
// order in which they were queued.
void WSTab::_add_future_action(const FutureAction &future_action)
{
    _future_action_list.append(future_action);
}

// Returns a copy of the next action and leaves the queue as it is; _pop_future_action() is the one
// that removes it.
std::optional<FutureAction> WSTab::_peek_at_future_action() const
{
    if (_future_action_list.isEmpty())
        return std::nullopt;
    return _future_action_list.first();
}

// The empty test is required, because takeFirst() must not be called on an empty list.
std::optional<FutureAction> WSTab::_pop_future_action()
{
    if (_future_action_list.isEmpty())
        return std::nullopt;
    return _future_action_list.takeFirst();
}

void WSTab::_handle_future_actions()
{
    // Actions wait for a completion that finds the tab ready.
    if (!ready())
        return;
    // One action is taken per call, and after the readiness test, so a tab that is still busy
    // loses nothing. With two actions queued, the second stays for a later call.
    const std::optional<FutureAction> action = _pop_future_action();
    if (!action)
        return;
    const QVariantMap extra = action->extra_params.value_or(QVariantMap());
    if (action->future_action_type == FutureActionType::MODEL_TIME_SERIES) {
        // Stays unset when the key is missing or its value is null, which lets _on_model() tell
        // "no selection given" from an actual list of columns.
        std::optional<QStringList> columns;
        if (extra.contains(QStringLiteral("selected_column_list")) &&
            !extra.value(QStringLiteral("selected_column_list")).isNull())
            columns = extra.value(QStringLiteral("selected_column_list")).toStringList();
        // The build dialog is worked in: it opens once this completion has returned.
        QTimer::singleShot(0, context(), [this, columns] { _on_model(ModelOption::TIME_SERIES, columns); });
        return;
    }
    // An action of another type has already left the queue by now, so it is dropped here without
    // effect.
    if (!(action->future_action_type == FutureActionType::VISUALIZE_PLOT))
        return;
    // A missing title gives an invalid variant, and that converts to an empty string.
    const QString title = extra.value(QStringLiteral("graph_title")).toString();
    auto layers = std::make_shared<LayerList>();
    if (extra.contains(QStringLiteral("layer_struct"))) {
        for (const QVariant &layer : extra.value(QStringLiteral("layer_struct")).toList())
            layers->append(layer_record(layer));
    } else {
        const QStringList cols = wsm_ptr->ws.df.columns();
        // Without stored layers, the plot is derived from the result's shape: the first column is
        // the shared x axis and the other two are the y values. Columns day, actual and forecast
        // give day against actual and day against forecast. Any other number of columns has no
        // such reading, so it is logged and nothing opens.
        if (cols.size() != 3) {
            logger().error(QStringLiteral("If no layer_struct is provided, Dataframe must have 3 columns to visualize"));
            return;
        }
        for (const QVariant &layer : _generate_plot_struct(cols[0], cols[1], cols[0], cols[2]))
            layers->append(layer_record(layer));
    }
    // The layers travel in a shared pointer, so they stay alive for as long as a receiver keeps
    // hold of them.
    signals().on_create_chart_pane(this, layers, title);
}

// Join.

void WSTab::on_join()
{
    if (!_ws_ready_check())
        return;
    // Held across the dialog: a replacement may close a tab meanwhile; the held managers stay
    // readable, and a closed right-hand tab is noticed afterwards.
    const std::shared_ptr<Tab> self = shared_from_this();
    const QList<std::shared_ptr<velmoracore::WorksheetManager>> held = runtime_snapshot_glbl().get_active_wsm_shared_list();
    // Bare pointers for the dialog and the searches below. They own nothing and stay valid because
    // held keeps the managers alive until this method returns, so held must not be narrowed to a
    // smaller scope.
    QList<velmoracore::WorksheetManager *> wsm_list;
    for (const auto &w : held)
        wsm_list << w.get();
    if (wsm_list.size() < 2) {
        notifier().popup_error(QStringLiteral("Please open another worksheet to join with."), {.user_error = true});
        return;
    }
    // The first selected column, if there is one, is handed to the dialog as a starting choice.
    const QStringList selected = get_selected_columns(false);
    JoinDialog dialog(main_frame(), tab_name(), wsm_list,
                      selected.isEmpty() ? std::nullopt : std::optional<QString>(selected.first()));
    // AUTO stands in when no node engine is configured. The two engine questions below let AUTO
    // through, so a tab without a node is not asked about its engine.
    const VMREng eng = node_eng_conf ? node_eng_conf->eng : VMREng::AUTO;
    const QString eng_text = velmoracore::vmr_eng_name(eng);
    // Returns true for an explicit Yes and nothing else. No is the default button, so pressing
    // Enter declines.
    auto yes = [this](const QString &title, const QString &msg) {
        return alerts->question(msg, {.title = title, .buttons = YES_NO, .default_button = QMessageBox::No}) ==
               QMessageBox::Yes;
    };
    auto user_error = [](const QString &msg) { notifier().popup_error(msg, {.user_error = true}); };
    for (;;) {
        // The dialog runs its own event loop, during which this tab may be deleted. self keeps the
        // object alive, so its state can still be read here and the join given up.
        if (!dialog.exec() || state() == TabState::DELETED)
            return;
        // The right-hand tab may have closed while the dialog was open.
        for (velmoracore::WorksheetManager *w : wsm_list)
            if (w->tab_name() == dialog.ui.right_ws_combo->currentData().toString()) {
                // Asks for the active list afresh instead of using the copy taken before the
                // dialog. Comparing addresses is reliable because held still owns the old manager,
                // so its address cannot have been reused by a new one.
                if (!runtime_snapshot_glbl().get_active_wsm_list().contains(w)) {
                    notifier().popup_error(QStringLiteral("The other worksheet was closed."), {.user_error = true});
                    return;
                }
                break;
            }
        // The displayed text is reduced to a bare keyword: "Cross (Cartesian)" becomes "cross
        // (cartesian)", then "cross". The comparisons below and the step itself use this
        // lower-case form.
        QString technique = dialog.ui.join_technique_combo->currentText().toLower();
        if (technique.contains(QLatin1Char('(')))
            technique = technique.left(technique.indexOf(QLatin1Char('('))).trimmed();
        // The question is evaluated last, so it appears just for a right join on one of the two
        // RAPIDS engines. Declining leaves the join altogether, whereas a missing key returns the
        // user to the dialog.
        if (technique == QLatin1String("right") && (eng == VMREng::RAPIDS || eng == VMREng::RAPIDS_DASK) &&
            !yes(QStringLiteral("Right Join?"),
                 eng_text + QStringLiteral(" might not execute right join..\n\nWould you like to try it anyways?")))
            return;
        // A cross join pairs rows without comparing keys, so the two key checks below are skipped
        // for it.
        const bool cross = technique == QLatin1String("cross");
        QString left_key = dialog.ui.left_col_combo->currentData().toString();
        QString right_key = dialog.ui.right_col_combo->currentData().toString();
        if (!cross && left_key.isEmpty()) {
            user_error(QStringLiteral("Please select left worksheet column to join on"));
            continue;
        }
        if (!cross && right_key.isEmpty()) {
            user_error(QStringLiteral("Please select right worksheet column to join on"));
            continue;
        }
        // An empty suffix is replaced, so the step has text with which to mark overlapping column
        // names.
        QString suffix = dialog.ui.suffix_edit->text();
        if (suffix.isEmpty())
            suffix = QStringLiteral("_right");
        const bool summary = dialog.ui.add_summary_check->isChecked();
        if (cross) {
            // On an engine other than pandas or AUTO, the user meets two questions in turn: this
            // one about the engine, then the one about size. The size matters because 10000 left
            // rows and 5000 right rows give 50000000 result rows.
            if (eng != VMREng::PANDAS && eng != VMREng::AUTO &&
                !yes(QStringLiteral("Cross Join?"),
                     eng_text + QStringLiteral(" engine might not execute Cross (Cartesian) join\n\nWould you like to "
                                               "try it anyways?")))
                return;
            // The combo boxes may still hold columns from an earlier choice, so the keys are
            // cleared and the step does not carry keys that have no meaning for it.
            left_key.clear();
            right_key.clear();
            if (!yes(QStringLiteral("Cross Join?"),
                     QStringLiteral("Cross (Cartesian) join is rarely used and will result in:\n( left rows count x "
                                    "right row count )\nnumber of rows, and quite often it will be too big to fit in "
                                    "memory.\n\nWould you like to continue with cross join operation?")))
                return;
        }
        const QString right_tab = dialog.ui.right_ws_combo->currentData().toString();
        if (right_tab.isEmpty()) {
            user_error(QStringLiteral("Please select a right worksheet to join with."));
            continue;
        }
        // Looked up by tab name, taking the first match. It stays null if no manager has that
        // name, and right_conf is then null too, which ends this attempt before right is
        // dereferenced.
        velmoracore::WorksheetManager *right = nullptr;
        for (velmoracore::WorksheetManager *w : wsm_list)
            if (w->tab_name() == right_tab) {
                right = w;
                break;
            }
        QVariant stored;
        if (right) {
            // An export step is preferred over the load step because it records where the data was
            // written after the worksheet's later work. Without one, the first LOAD step gives the
            // source.
            if (right->ws.export_data_step) {
                stored = right->ws.export_data_step->step_params.value(StepParam::CONN_CONF);
            } else {
                for (const Step &s : right->ws.step_list)
                    if (s.step_type == StepType::LOAD) {
                        stored = s.step_params.value(StepParam::CONN_CONF);
                        break;
                    }
            }
        }
        // Empty stored values are kept away from the factory, so a missing source ends in the
        // message below rather than in a configuration built from nothing.
        velmoracore::ConnConfPtr right_conf = has_value(stored) ? velmoracore::ConnConfFactory::create_or_get(stored)
                                                                : nullptr;
        if (!right_conf) {
            user_error(QStringLiteral("Could not find the data source of the right worksheet."));
            continue;
        }
        // The stored form leaves out a database's password and a bucket's keys; the right
        // worksheet's own configuration of that source has them, for the worker to read it.
        if (right->conn_conf && right->conn_conf->conn_type == right_conf->conn_type &&
            right->conn_conf->to_dict() == right_conf->to_dict())
            right_conf = right->conn_conf->clone();
        // A left worksheet with no connection configuration counts as a local file, and so as held
        // by the application. The next two tests refuse a mixed pair in either direction, since
        // one side would be out of reach of whatever runs the join. Past them, both tables are on
        // the same side.
        const bool left_app = is_app_side(conn_conf ? conn_conf->conn_type : VMRConn::LOCAL_FILE);
        const bool right_app = is_app_side(right_conf->conn_type);
        if (!left_app && right_app) {
            user_error(QStringLiteral("Since Left worksheet is loaded using a Cloud Worker, Right worksheet also needs "
                                      "to be read using Cloud Worker.\n\nPlease consider temporarily uploading the "
                                      "file to a Cloud Worker location. Such as: Node file, S3 etc."));
            continue;
        }
        if (left_app && !right_app) {
            user_error(QStringLiteral("Since Right worksheet is loaded using a Cloud Worker, left worksheet also needs "
                                      "to be read using Cloud Worker.\n\nPlease consider temporarily uploading it to "
                                      "a Cloud Worker location. Such as: Node file, S3 etc."));
            continue;
        }
        // Applies to local files alone; an in-memory source already has the form that is built
        // here.
        if (right_conf->conn_type == VMRConn::LOCAL_FILE) {
            // A snapshot of the right data as the application holds it: the right worksheet's
            // own later runs replace its frame, never this copy's columns.
            const velmoracore::DataFrame right_df = right->ws.original_df ? *right->ws.original_df : right->ws.df;
            // The configuration's own worksheet id is preferred, and the right worksheet's id
            // fills in when that is empty, so the in-memory source can be traced to a worksheet.
            const QString uuid = right_conf->ws_uuid.isEmpty() ? right->ws.ws_uuid : right_conf->ws_uuid;
            // From here the step refers to the copied frame rather than to the file.
            right_conf = velmoracore::InMemoryConnConf::create(uuid, right_df);
        }
        // The step carries the right table's source, id and name along with the join options, so
        // running it does not depend on the dialog or on the local variables of this method.
        Step step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(right_conf)},
                                   {StepParam::RIGHT_WS_UUID, right->ws.ws_uuid},
                                   {StepParam::RIGHT_WS_NAME, right->tab_name()},
                                   {StepParam::LEFT_KEY_COLUMN_NAME, left_key},
                                   {StepParam::RIGHT_KEY_COLUMN_NAME, right_key},
                                   {StepParam::JOIN_TECHNIQUE, technique},
                                   {StepParam::JOIN_SUFFIX_FOR_OVERLAP, suffix},
                                   {StepParam::JOIN_SUMMARY_COLUMN, summary}});
        // Added just when there is a node engine, so the absence of this parameter marks a join
        // set up without one.
        if (node_eng_conf)
            step.step_params.insert(StepParam::NODE_ENG_CONF, node_eng_conf->to_dict());
        _run_step(step);
        notifier().show_status_bar(QStringLiteral("Starting join ") + wsm_ptr->tab_name() + QStringLiteral(" with ") +
                                   right->tab_name());
        return;
    }
}

// Snippets.

void WSTab::on_snippets()
{
    if (!_ws_ready_check())
        return;
    SnippetDialog dialog(main_frame(), this);
    if (!dialog.exec())
        return;
    // An accepted dialog may still yield no step. That case is logged and nothing runs, so the
    // worksheet is left unchanged.
    const auto step = dialog.get_current_snippet_as_step();
    if (!step) {
        logger().warning(QStringLiteral("Received step as None from snippet dialog"));
        return;
    }
    _run_step(*step);
}

// Quick statistics.

void WSTab::on_quick_stats()
{
    if (!_ws_ready_check())
        return;
    // The task gets the shared worksheet manager itself, not a bare pointer, along with the texts
    // for success and failure.
    auto *task = new QuickStatThread(main_frame(), wsm_ptr, QStringLiteral("Quick stat generated"),
                                     QStringLiteral("Could not generate quick stat"));
    // The tab is marked busy and the task is watched before the thread starts, so both are in
    // place when _quick_stat_finished() comes to undo them, however soon that is.
    set_ready(false);
    _watch_busy_task(task, QUICK_STATS_NAME);
    // The completion reads the result from the task, so the release has to come after it. Swapping
    // the two calls would have the handler read a task already given up.
    thread_manager->start_thread(task, [this](VMRThread *t) {
        _quick_stat_finished(t);
        WSTab::_release_task(t);
    });
}

// Expects the thread started by on_quick_stats(); the static_cast performs no check, so passing
// another kind of task here would be undefined behaviour.
void WSTab::_quick_stat_finished(VMRThread *t)
{
    auto *task = static_cast<QuickStatThread *>(t);
    // Readiness is restored before the outcome is examined, so a stopped or failed run does not
    // leave the tab busy.
    set_ready(true);
    // _end_busy_task() is called as an argument, so the watch ends in each case, and its result
    // helps decide whether the user has been told of a stop. If so, the ordinary result message is
    // skipped.
    if (_told_stopped(task, QUICK_STATS_NAME, _end_busy_task(task)))
        return;
    notifier().notify_thread_result(task);
    // The frame is copied into a new shared pointer because the task is released right after this
    // method returns, while the new view may need the data for longer.
    if (task->success() && task->quick_stat_df)
        signals().on_display_in_memory_conn(std::make_shared<velmoracore::DataFrame>(*task->quick_stat_df),
                                            tab_name() + QStringLiteral(" stats"));
}

// Quick pivot.

void WSTab::on_quick_pivot()
{
    if (!_ws_ready_check())
        return;
    const QStringList selected = get_selected_columns(false);
    const velmoracore::DataFrame &df = wsm_ptr->ws.df;
    QuickPivotDialog dialog(main_frame(), df.columns(), numeric_columns(df), selected);
    // An index above 0 counts as a choice. Index 0 is taken as the unselected entry, and -1, which
    // Qt reports when nothing is current, fails the same test.
    auto chose = [](const QComboBox *c) { return c->currentIndex() > 0; };
    // Asks again until a summary column and a first grouping level are chosen. The other levels
    // and the column label are optional.
    for (;;) {
        if (!dialog.exec())
            return;
        if (!chose(dialog.ui.summaryColumnComboBox)) {
            notifier().popup_error(QStringLiteral("Please select summary column to calculate the summary for"),
                                   {.user_error = true});
            continue;
        }
        if (!chose(dialog.ui.groupByL1ComboBox)) {
            notifier().popup_error(QStringLiteral("Please select at least one column to group by"), {.user_error = true});
            continue;
        }
        break;
    }
    const QString value_column = dialog.ui.summaryColumnComboBox->currentText();
    // Left unset when no label column is chosen, so the task can tell that from a column name.
    std::optional<QString> column_name;
    if (chose(dialog.ui.columnLabelComboBox))
        column_name = dialog.ui.columnLabelComboBox->currentText();
    const QString method = dialog.ui.summaryMethodComboBox->currentText();
    QStringList levels;
    // Unselected levels are skipped without leaving a gap: with levels 1 and 3 chosen and 2 left
    // open, the list has two names, in box order.
    for (const QComboBox *c : {dialog.ui.groupByL1ComboBox, dialog.ui.groupByL2ComboBox, dialog.ui.groupByL3ComboBox,
                               dialog.ui.groupByL4ComboBox, dialog.ui.groupByL5ComboBox})
        if (chose(c))
            levels << c->currentText();
    auto *task = new QuickPivotThread(main_frame(), wsm_ptr, value_column, levels, column_name, method,
                                      QStringLiteral("Quick pivot generated"),
                                      QStringLiteral("Could not generate quick pivot"));
    // Follows the same start and finish order as on_quick_stats(): busy and watched first, then
    // started, with the release after the completion.
    set_ready(false);
    _watch_busy_task(task, QUICK_PIVOT_NAME);
    thread_manager->start_thread(task, [this](VMRThread *t) {
        _quick_pivot_finished(t);
        WSTab::_release_task(t);
    });
}

void WSTab::_quick_pivot_finished(VMRThread *t)
{
    auto *task = static_cast<QuickPivotThread *>(t);
    set_ready(true);
    // As with quick statistics, the watch is ended first, and a stop the user already knows of
    // produces no second message.
    if (_told_stopped(task, QUICK_PIVOT_NAME, _end_busy_task(task)))
        return;
    notifier().notify_thread_result(task);
    // The frame is copied out of the task before its release. A missing summary text is passed on
    // as an empty string.
    if (task->success() && task->quick_pivot_df)
        signals().on_display_in_memory_conn(std::make_shared<velmoracore::DataFrame>(*task->quick_pivot_df),
                                            tab_name() + QStringLiteral(" pivot"),
                                            task->quick_pivot_summary.value_or(QString()));
}

// Data profile.

void WSTab::on_profile()
{
    if (!_ws_ready_check())
        return;
    // Checked before the node test, so the offer to upload is not made when this check fails.
    if (!fleet_control->verify_wn_is_active())
        return;
    // The profile needs a node. Without one, the user can start an upload, and this call ends
    // there: no follow-up is queued, so the profile has to be asked for again afterwards.
    if (!node) {
        if (ask_for_uploading_file_to_cloud_node())
            start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        return;
    }
    const bool compare = _profile_compare_to_original();
    const QString name = tab_name();
    // The first letter is raised and the rest lowered, so a tab named "mySheet" gets the title
    // "Mysheet Profile". The report name passed beside it keeps the tab's own spelling.
    const QString title = name.left(1).toUpper() + name.mid(1).toLower() + QStringLiteral(" Profile");
    // Unlike the two quick commands, this does not mark the tab busy or watch the task, so the tab
    // stays ready while the profile is being started.
    auto *task = new CreateProfileThread(main_frame(), wsm_ptr, name + QStringLiteral(" profile"), title, compare,
                                         QStringLiteral("Started creating advanced profile generated"),
                                         QStringLiteral("Could not generate advanced profile"));
    thread_manager->start_thread(task, [this](VMRThread *t) {
        _start_creating_profile_thread_finished(t);
        WSTab::_release_task(t);
    });
}

// Loading, saving and changing a column's type do not count as changes. Steps LOAD and
// CHANGE_COLUMN_TYPE return false without a question, since there is nothing worth comparing,
// while LOAD and GROUP_BY lead to the question. No is the default, as the comparison takes longer.
bool WSTab::_profile_compare_to_original()
{
    bool changed = false;
    for (const Step &s : wsm_ptr->ws.step_list)
        changed = changed || (s.step_type != StepType::LOAD && s.step_type != StepType::SAVE &&
                              s.step_type != StepType::CHANGE_COLUMN_TYPE);
    if (!changed)
        return false;
    return alerts->question(QStringLiteral("Would you like to compare the current data with the original state while "
                                           "creating the profile?\n\nOnly compare if required since this operation "
                                           "takes longer to perform."),
                            {.title = QStringLiteral("Compare to Original?"), .buttons = YES_NO,
                             .default_button = QMessageBox::No}) == QMessageBox::Yes;
}

void WSTab::_start_creating_profile_thread_finished(VMRThread *t)
{
    auto *task = static_cast<CreateProfileThread *>(t);
    // Both outcomes are announced to the user here and then recorded in the worksheet's own system
    // log, which is where the activity views can find them later.
    notifier().notify_thread_result(task);
    if (task->success()) {
        wsm_ptr->add_sys_log_success(QStringLiteral("Creating ") + tab_name() + QStringLiteral(" profile"));
        // The report pane is given the id produced by the task. node and the tab name are read now
        // rather than when the task began, so a tab renamed meanwhile appears under its new name.
        signals().on_create_summary_report_pane(node, tab_name() + QStringLiteral(" profile"), task->profile_uuid);
    } else {
        wsm_ptr->add_sys_log_err(QStringLiteral("Could not create ") + tab_name() + QStringLiteral(" profile"));
    }
}

} // namespace velmora
