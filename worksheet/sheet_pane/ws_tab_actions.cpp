/*
 * Builds the worksheet tab's grid and commands, and keeps those commands in step with the tab's
 * state. _create_widgets() routes table signals to the tab's handlers, and _create_actions()
 * registers menu, toolbar and cell popup entries under string names. insert_actions() and
 * remove_actions() extend the base class's own versions with the widgets' actions. The names are
 * the shared key: on_reset_toolbar_actions() and gained_focus() address entries by them, so an
 * entry renamed in one place must be renamed in the others. The graph, code and GPT handlers check
 * that the worksheet is ready, then open a pane through signals.
 */
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/preferences_store/app_conf.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/uncaught.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QThread>
#include <QToolBar>

namespace velmora {

// Creates the widget set first, because the connections below take their senders from it: the
// table, its two headers, its vertical scroll bar and the cancel button. The handlers stay in the
// tab; the widgets hold no worksheet logic from here.
void WSTab::_create_widgets()
{
    // The callback passed in leads to _on_comment_entry(), which treats a new comment as a change
    // to the worksheet. It captures this, so it must not be called after the tab is gone.
    ui = new WSTabUI(tab_widget, tab_id, [this]() { _on_comment_entry(); });
    QTableView *tv = ui->table_view;
    QHeaderView *h = tv->horizontalHeader();
    // The lambdas capture this, which Qt cannot track by itself. Giving ctx as the receiver makes
    // Qt drop the connections when that object is destroyed, so no handler is called through them
    // after that.
    QObject *ctx = context();
    // Each handler is guarded: no failure crosses a Qt signal.
    auto guarded = [](auto fn) {
        // The inner lambda accepts whatever arguments a signal sends, so one wrapper serves
        // section numbers, points, model indexes and the button's flag. It keeps its own copy of
        // fn because it is called long after this method has returned.
        return [fn](auto... args) {
            try {
                fn(args...);
            } catch (...) {
                // std::current_exception() yields the failure just caught, whatever its type, so
                // it has to be called inside the catch block.
                velmoracore::report_uncaught_ui_error(std::current_exception());
            }
        };
    };
    // Pressed, clicked and entered are separate stages of one mouse gesture on the header, and
    // each has its own handler. The int is the logical section index, which stays with its column
    // even if header sections are moved on screen.
    QObject::connect(h, &QHeaderView::sectionPressed, ctx, guarded([this](int i) { _on_table_section_pressed(i); }));
    QObject::connect(h, &QHeaderView::sectionClicked, ctx, guarded([this](int i) { _on_table_section_clicked(i); }));
    QObject::connect(h, &QHeaderView::sectionEntered, ctx, guarded([this](int i) { _on_table_section_entered(i); }));
    // Qt emits this signal for a widget whose context menu policy is Qt::CustomContextMenu. The
    // point is in the widget's own coordinates, so a handler must map it before using it as a
    // screen position.
    QObject::connect(h, &QWidget::customContextMenuRequested, ctx,
                     guarded([this](const QPoint &p) { _on_table_section_right_clicked(p); }));
    QObject::connect(tv->verticalScrollBar(), &QScrollBar::valueChanged, ctx,
                     guarded([this](int v) { _on_table_vertical_scrolled(v); }));
    // This is the vertical header, so the index is a row, unlike the three header connections
    // above, where it is a column.
    QObject::connect(tv->verticalHeader(), &QHeaderView::sectionPressed, ctx,
                     guarded([this](int i) { _on_table_row_pressed(i); }));
    QObject::connect(tv, &QAbstractItemView::clicked, ctx,
                     guarded([this](const QModelIndex &i) { _on_table_cell_clicked(i); }));
    // The grid has a context menu handler apart from the header's, so a right click on a cell and
    // one on a column title can lead to different menus.
    QObject::connect(tv, &QWidget::customContextMenuRequested, ctx,
                     guarded([this](const QPoint &p) { _on_table_cell_right_clicked(p); }));
    // The button's checked flag is accepted and dropped, since _cancel_busy_task() takes no
    // argument.
    QObject::connect(ui->step_run_cancel, &QPushButton::clicked, ctx, guarded([this](bool) { _cancel_busy_task(); }));
}

// Registers the tab's commands group by group. A parent is created before the entries that name
// it, and the entries attach to it by name through menu_parent_name, toolbar_parent_name or
// popup_parent_name. Because names identify entries, a command offered in two places is registered
// twice, under two names with the same handler.
void WSTab::_create_actions()
{
    IconManager &ic = icons();
    // Analyze and Prepare use one name as both menu parent and toolbar parent. Steps, Activity and
    // Worker need two: a "_main" entry located in the main menu, and a button entry that carries
    // the toolbar's drop-down. Entries below therefore pass A, A or P, P, but ST, STB or ACT_MAIN,
    // ACTIVITY.
    const QString A = QStringLiteral("analyze"), P = QStringLiteral("data_prep"), ADV = QStringLiteral("advanced_main"),
                  ST = QStringLiteral("steps_main"), STB = QStringLiteral("steps");
    const QString ACT_MAIN = ACTIVITY + QStringLiteral("_main");
    const QString CWC_MAIN = CLOUD_WORKER_CONFIG + QStringLiteral("_main");
    const QString both = QStringLiteral("both");

    // Shorthand for an entry with location "both". The menu and toolbar parents are given
    // separately, and an empty toolbar name leaves the entry without a toolbar parent, as the
    // Advanced group does. The capture by reference is fine because the helper is called within
    // this method and is not stored.
    auto in = [&](const QString &name, const QString &text, const QIcon &icon, std::function<void()> h,
                  const QString &tooltip, const QString &menu, const QString &toolbar, const QString &shortcut = {}) {
        // The handler is moved into the action, so h is empty after this call and must not be used
        // again here.
        create_action({.name = name, .text = text, .icon = icon, .on_action = std::move(h), .location = both,
                       .tooltip = tooltip, .shortcut = shortcut, .menu_parent_name = menu,
                       .toolbar_parent_name = toolbar});
    };

    // Analyze
    create_action({.name = A, .text = QStringLiteral("Analyze"), .icon = ic.analyze_icon(),
                   .on_action = [this]() { on_analyze(); }, .tooltip = QStringLiteral("Statistical Analysis"),
                   .add_drop_down_menu_to_toolbar = true});
    in(QStringLiteral("profile"), QStringLiteral("Profile"), ic.profile_icon(), [this]() { on_profile(); },
       QStringLiteral("Advanced Data Profiling"), A, A);
    in(QStringLiteral("graph"), QStringLiteral("Graph"), ic.graph_icon(), [this]() { on_graph(); }, {}, A, A);
    // Group By and Time Sample appear under both Analyze and Prepare. The "_analyze" and
    // "_data_prep" endings keep their names distinct while both copies call the same method.
    in(QStringLiteral("groupby_columns_analyze"), QStringLiteral("Group By"), ic.groupby_columns_icon(),
       [this]() { on_group_by(); }, QStringLiteral("Group By (Summarize)"), A, A);
    in(QStringLiteral("time_sample_analyze"), QStringLiteral("Time Sample"), ic.time_sample_icon(),
       [this]() { on_time_sample(); }, QStringLiteral("Time Sample to summarize for time and a numeric column"), A, A);
    in(QStringLiteral("stats"), QStringLiteral("Quick Stats"), ic.quick_stats_icon(), [this]() { on_quick_stats(); },
       QStringLiteral("Quick Statistics"), A, A);
    in(QStringLiteral("pivot"), QStringLiteral("Quick Pivot"), ic.quick_pivot_icon(), [this]() { on_quick_pivot(); },
       QStringLiteral("Quick Pivot Table to groupby and summarize"), A, A);

    // Prepare
    TabAction *data_prep = create_action({.name = P, .text = QStringLiteral("Prepare"), .icon = ic.data_prep_icon(),
                                          .on_action = [this]() { on_data_prep(); },
                                          .tooltip = QStringLiteral("Data preparation and cleaning menu"),
                                          .shortcut = QStringLiteral("Ctrl+D"),
                                          .add_drop_down_menu_to_toolbar = true});
    // The Prepare button has no menu entry to carry its key: the button itself does.
    if (data_prep && data_prep->toolbar_action)
        data_prep->toolbar_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+D")));
    in(QStringLiteral("sort_column"), QStringLiteral("Sort"), ic.sort_column_icon(), [this]() { on_sort_column(); }, {},
       P, P);
    // The two directional sorts go to the main menu alone, so their Ctrl+Down and Ctrl+Up keys
    // have an entry to live on. They name no toolbar parent, where the general Sort command stands
    // instead.
    create_action({.name = QStringLiteral("sort_asc"), .text = QStringLiteral("Sort Ascending"),
                   .icon = ic.sort_asc_icon(), .on_action = [this]() { _on_sort_asc(); },
                   .location = QStringLiteral("main_menu"), .shortcut = QStringLiteral("Ctrl+Down"),
                   .menu_parent_name = P});
    create_action({.name = QStringLiteral("sort_desc"), .text = QStringLiteral("Sort Descending"),
                   .icon = ic.sort_desc_icon(), .on_action = [this]() { _on_sort_desc(); },
                   .location = QStringLiteral("main_menu"), .shortcut = QStringLiteral("Ctrl+Up"),
                   .menu_parent_name = P});
    // The same on_filter() is registered once more for the cell popup under "filter_in_popup", so
    // a change to it affects both entries.
    in(QStringLiteral("filter_column"), QStringLiteral("Filter"), ic.filter_column_icon(), [this]() { on_filter(); }, {},
       P, P, QStringLiteral("Ctrl+F"));
    in(QStringLiteral("toggle_visible_column"), QStringLiteral("Show / Hide"), ic.toggle_visible_column_icon(),
       [this]() { on_toggle_visible_column(); }, QStringLiteral("Show / Hide Columns"), P, P);
    in(QStringLiteral("move_left_column"), QStringLiteral("Move Left"), ic.move_left_column_icon(),
       [this]() { on_move_column_left(); }, QStringLiteral("Move selected column(s) to left"), P, P,
       QStringLiteral("Ctrl+Left"));
    in(QStringLiteral("move_right_column"), QStringLiteral("Move Right"), ic.move_right_column_icon(),
       [this]() { on_move_column_right(); }, QStringLiteral("Move selected column(s) to right"), P, P,
       QStringLiteral("Ctrl+Right"));
    in(QStringLiteral("delete_column"), QStringLiteral("Delete"), ic.delete_columns_icon(),
       [this]() { on_delete_column(); }, QStringLiteral("Delete selected column"), P, P);
    in(QStringLiteral("rename_column"), QStringLiteral("Rename"), ic.rename_columns_icon(),
       [this]() { on_rename_column(); }, QStringLiteral("Rename selected column"), P, P, QStringLiteral("Ctrl+R"));
    in(QStringLiteral("split_column"), QStringLiteral("Split"), ic.split_column_icon(), [this]() { on_split_column(); },
       QStringLiteral("Split Column using a certain character or text"), P, P);
    in(QStringLiteral("convert_column_type"), QStringLiteral("Convert"), ic.convert_column_type_icon(),
       [this]() { on_convert_column_type(); }, QStringLiteral("Convert Data Type"), P, P);
    in(QStringLiteral("missing"), QStringLiteral("Missing"), ic.missing_icon(), [this]() { on_handle_missing(); },
       QStringLiteral("Handle missing values"), P, P);
    in(QStringLiteral("groupby_columns_data_prep"), QStringLiteral("Group By"), ic.groupby_columns_icon(),
       [this]() { on_group_by(); }, QStringLiteral("Group By (Summarize)"), P, P);
    in(QStringLiteral("time_sample_data_prep"), QStringLiteral("Time Sample"), ic.time_sample_icon(),
       [this]() { on_time_sample(); }, QStringLiteral("Time Sample to summarize for time and a numeric column"), P, P);
    in(QStringLiteral("categorical_map"), QStringLiteral("Categorical"), ic.categorical_map_icon(),
       [this]() { on_categorical_map(); }, QStringLiteral("Map categorical values to index"), P, P);
    in(QStringLiteral("one_hot"), QStringLiteral("One Hot"), ic.one_hot_icon(), [this]() { on_one_hot(); },
       QStringLiteral("One Hot Encoding for Categorical Columns"), P, P);
    in(QStringLiteral("join"), QStringLiteral("Join"), ic.join_icon(), [this]() { on_join(); },
       QStringLiteral("Join two Worksheets"), P, P);
    in(QStringLiteral("xl_prep"), QStringLiteral("Excel Prep"), ic.xl_prep_icon(), [this]() { on_xl_prep(); },
       QStringLiteral("Data preparation using Excel"), P, P);
    in(QStringLiteral("formula"), QStringLiteral("Formula"), ic.formula_icon(), [this]() { on_formula(); },
       QStringLiteral("Add a Formula"), P, P);
    // The preference is read while the actions are being built. With it off, the entry is not
    // created at all, so code that looks up "snippets" must cope with finding nothing. The
    // Advanced group repeats the same test for "snippet2", and the two need to agree.
    if (preferences_store.preview__view_preview_features())
        in(QStringLiteral("snippets"), QStringLiteral("Snippets"), ic.snippets_icon(), [this]() { on_snippets(); },
           QStringLiteral("View and use code snippets"), P, P);
    in(QStringLiteral("code"), QStringLiteral("Code"), ic.code_icon(), [this]() { on_code(); },
       QStringLiteral("Run custom Python code"), P, P);
    in(QStringLiteral("sql"), QStringLiteral("Query"), ic.sql_icon(), [this]() { on_sql(); },
       QStringLiteral("Run SQL query"), P, P);
    in(QStringLiteral("open_ai_gpt"), QStringLiteral("GPT"), ic.open_ai_icon(), [this]() { on_gpt(); },
       QStringLiteral("Transform data using OpenAI GPT"), P, P);

    // Advanced
    create_action({.name = ADV, .text = QStringLiteral("Advanced"), .icon = ic.analyze_icon(),
                   .location = QStringLiteral("main_menu")});
    if (preferences_store.preview__view_preview_features())
        in(QStringLiteral("snippet2"), QStringLiteral("Snippets"), ic.snippets_icon(), [this]() { on_snippets(); },
           QStringLiteral("View and use code snippets"), ADV, {});
    // The names ending in 2 are second registrations of commands from the Prepare group. They pass
    // an empty toolbar parent, so the Advanced copies do not add a second set of buttons.
    in(QStringLiteral("code2"), QStringLiteral("Code"), ic.code_icon(), [this]() { on_code(); },
       QStringLiteral("Run custom Python code"), ADV, {});
    in(QStringLiteral("sql2"), QStringLiteral("Query"), ic.sql_icon(), [this]() { on_sql(); },
       QStringLiteral("Run SQL query"), ADV, {});
    in(QStringLiteral("open_ai_gpt2"), QStringLiteral("GPT"), ic.open_ai_icon(), [this]() { on_gpt(); },
       QStringLiteral("Transform data using OpenAI GPT"), ADV, {});
    // gained_focus() enables this entry by the name "model" while a model is being built, so the
    // name must match there.
    in(QStringLiteral("model"), QStringLiteral("Model"), ic.model_icon(), [this]() { _on_model(); },
       QStringLiteral("Create AI/ML models to predict the unknown"), ADV, {}, QStringLiteral("Ctrl+M"));
    in(QStringLiteral("predict"), QStringLiteral("Predict"), ic.predict_icon(), [this]() { on_predict(); },
       QStringLiteral("Predict the unknown using AI/ML models"), ADV, {}, QStringLiteral("Ctrl+P"));

    // Steps
    create_action({.name = ST, .text = QStringLiteral("Steps"), .icon = ic.steps_icon(),
                   .location = QStringLiteral("main_menu")});
    // This button entry hangs under ST in the menu and acts as toolbar parent for undo, redo and
    // the log. Clicking it runs on_steps(), while the ST entry above has no handler and serves
    // purely as a container.
    create_action({.name = STB, .text = QStringLiteral("Steps"), .icon = ic.steps_icon(),
                   .on_action = [this]() { on_steps(); },
                   .tooltip = QStringLiteral("View and update all the steps executed so far"),
                   .menu_parent_name = ST, .add_drop_down_menu_to_toolbar = true});
    in(QStringLiteral("undo"), QStringLiteral("Undo"), ic.undo_icon(), [this]() { on_undo(); },
       QStringLiteral("Undo last step"), ST, STB, QStringLiteral("Ctrl+Z"));
    in(QStringLiteral("redo"), QStringLiteral("Redo"), ic.redo_icon(), [this]() { on_redo(); },
       QStringLiteral("Redo last step that was undone"), ST, STB, QStringLiteral("Ctrl+Y"));
    in(QStringLiteral("activity_log"), QStringLiteral("Logs"), ic.activity_log_icon(), [this]() { on_activity_log(); },
       {}, ST, STB);

    // Activity
    create_action({.name = ACT_MAIN, .text = QStringLiteral("Activity"), .icon = ic.activity_icon(),
                   .location = QStringLiteral("main_menu")});
    // The button calls on_activity() with its default arguments. The four entries after it go
    // through _start_activity_task(), which forces the pane visible, so choosing a filter while
    // the pane is open does not close it. on_reset_toolbar_actions() also matches this entry by
    // the ACTIVITY name to change its icon.
    create_action({.name = ACTIVITY, .text = QStringLiteral("Activity"), .icon = ic.activity_icon(),
                   .on_action = [this]() { on_activity(); },
                   .tooltip = QStringLiteral("Open / close activity pane to view system logs and messages from all users"),
                   .shortcut = QStringLiteral("Ctrl+A"), .menu_parent_name = ACT_MAIN,
                   .add_drop_down_menu_to_toolbar = true});
    in(QStringLiteral("view_user_comments_only"), QStringLiteral("View user comments only"), ic.filter_to_show_icon(),
       [this]() { _start_activity_task(ColabTask::VIEW_COMMENTS); },
       QStringLiteral("View user comments only, eliminating system activities"), ACT_MAIN, ACTIVITY);
    in(QStringLiteral("view_system_activities_only"), QStringLiteral("View system activities only"),
       ic.filter_to_show_icon(), [this]() { _start_activity_task(ColabTask::VIEW_SYS_ALL_ACTIVITY); },
       QStringLiteral("View system activities only, eliminating user comments"), ACT_MAIN, ACTIVITY);
    // The filters differ in the ColabTask value they hand over; the pane is opened and refreshed
    // by the same path for each of the four.
    in(QStringLiteral("view_system_activity_errors_only"), QStringLiteral("View system activity errors only"),
       ic.filter_to_remove_icon(), [this]() { _start_activity_task(ColabTask::VIEW_SYS_ERR_ACTIVITY); },
       QStringLiteral("View system activities which are about errors only, eliminating all other activities"),
       ACT_MAIN, ACTIVITY);
    in(QStringLiteral("view_all_activity_popup"), QStringLiteral("View all activities"), ic.activity_icon(),
       [this]() { _start_activity_task(ColabTask::VIEW_ALL); },
       QStringLiteral("View all activities without any filtering"), ACT_MAIN, ACTIVITY);

    // Cloud Worker
    create_action({.name = CWC_MAIN, .text = QStringLiteral("Worker"), .icon = ic.cloud_worker_config_icon(),
                   .location = QStringLiteral("main_menu")});
    // The entries that follow are created whatever the tab's state. on_reset_toolbar_actions()
    // later decides which of them show, depending on whether the tab has a node.
    create_action({.name = CLOUD_WORKER_CONFIG, .text = QStringLiteral("Worker"), .icon = ic.cloud_worker_config_icon(),
                   .on_action = [this]() { _on_cloud_worker_config_clicked(); },
                   .tooltip = QStringLiteral("View and configure Cloud Worker and sampling settings"),
                   .menu_parent_name = CWC_MAIN, .add_drop_down_menu_to_toolbar = true});
    // Shorthand for Worker entries whose whole job is to start one CloudWorkerConfigTask.
    auto cw = [&](const QString &name, const QString &text, const QIcon &icon, CloudWorkerConfigTask task,
                  const QString &tooltip) {
        // The task is captured by value, because the handler runs long after cw has returned and
        // its parameter is gone.
        in(name, text, icon, [this, task]() { start_cloud_worker_config_task(task); }, tooltip, CWC_MAIN,
           CLOUD_WORKER_CONFIG);
    };
    cw(QStringLiteral("upload_to_cloud"), QStringLiteral("Upload To Cloud"), ic.upload_icon(),
       CloudWorkerConfigTask::UPLOAD_TO_CLOUD,
       QStringLiteral("Upload your local data to a Cloud Worker and start using advanced features"));
    cw(QStringLiteral("load_from_original"), QStringLiteral("Load fresh data"), ic.database_icon(),
       CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE,
       QStringLiteral("Load fresh data from its original source and re-apply steps"));
    // Reload uses the general helper rather than cw because it has its own handler instead of a
    // task value, and because cw has no way to pass a shortcut such as F5.
    in(QStringLiteral("refresh_from_cloud"), QStringLiteral("Reload"), ic.reload_icon(), [this]() { _on_cloud_reload(); },
       QStringLiteral("Get fresh data from Cloud Worker using sampling settings"), CWC_MAIN, CLOUD_WORKER_CONFIG,
       QStringLiteral("F5"));
    cw(QStringLiteral("replicate"), QStringLiteral("Replicate"), ic.replicate_icon(), CloudWorkerConfigTask::REPLICATE,
       QStringLiteral("Replicate this tab using the same or different Cloud Worker and sampling settings"));
    cw(QStringLiteral("change_data_source"), QStringLiteral("Change Data Source"), ic.database_icon(),
       CloudWorkerConfigTask::CHANGE_DATA_SOURCE, QStringLiteral("Change data source to read new data"));
    cw(QStringLiteral("change_sampling_settings"), QStringLiteral("Change Sampling"), ic.sample_icon(),
       CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS,
       QStringLiteral("Change sampling settings to reload fresh data and re-execute steps"));
    cw(QStringLiteral("change_engine"), QStringLiteral("Change Data Engine"), ic.engine_icon(),
       CloudWorkerConfigTask::CHANGE_ENGINE,
       QStringLiteral("Change data processing engine to reload fresh data and re-execute steps"));
    cw(QStringLiteral("change_node"), QStringLiteral("Change Cloud Worker"), ic.cloud_icon,
       CloudWorkerConfigTask::CHANGE_NODE, QStringLiteral("Change Cloud Worker to reload fresh data and re-execute steps"));
    cw(QStringLiteral("view_node_details"), QStringLiteral("View Cloud Worker Details"), ic.cloud_icon,
       CloudWorkerConfigTask::VIEW_NODE_DETAILS,
       QStringLiteral("View Cloud Worker instance, capacity and worker information"));

    // Deploy is attached to the Steps menu, although it is registered after the Worker entries.
    // Its toolbar parent is empty, so it does not join the Steps drop-down.
    in(QStringLiteral("export_code"), QStringLiteral("Deploy"), ic.deploy_icon(), [this]() { on_export_code(); },
       QStringLiteral("Export code to run on another system and deploy to production"), ST, {});

    // Grid-cell popup
    const QString CP = QStringLiteral("cell_popup");
    // The popup parent has just a name and a location: no text, icon or handler, since it is a
    // container for the entries below.
    create_action({.name = CP, .location = QStringLiteral("popup")});
    // Shorthand for cell popup entries. They are located in "popup" and attached through
    // popup_parent_name, so they need neither a menu nor a toolbar parent.
    auto pop = [&](const QString &name, const QString &text, const QIcon &icon, std::function<void()> h,
                   const QString &tooltip) {
        create_action({.name = name, .text = text, .icon = icon, .on_action = std::move(h),
                       .location = QStringLiteral("popup"), .tooltip = tooltip, .popup_parent_name = CP});
    };
    pop(QStringLiteral("change_value"), QStringLiteral("Change Values"), ic.change_value_icon(),
        [this]() { on_change_value(); }, QStringLiteral("Change this value to a new one for ALL cells in this column"));
    pop(QStringLiteral("filter_to_remove"), QStringLiteral("Filter to remove cell value"), ic.filter_to_remove_icon(),
        [this]() { _on_filter_to_remove(); }, QStringLiteral("Filter and remove all rows with this value"));
    pop(QStringLiteral("filter_to_show"), QStringLiteral("Filter to keep cell value"), ic.filter_to_show_icon(),
        [this]() { _on_filter_to_show(); },
        QStringLiteral("Filter to remove other values, and only show only this value"));
    // The four comparison filters have one handler per operator, because an action's handler takes
    // no argument that could tell it which entry was chosen. For a cell holding 5, "<" is meant to
    // leave out rows equal to 5 and "<=" to keep them.
    pop(QStringLiteral("filter_to_show_l"), QStringLiteral("Filter to keep <"), ic.filter_to_show_icon(),
        [this]() { _on_filter_to_show_l(); }, QStringLiteral("Filter and only show rows less than this value"));
    pop(QStringLiteral("filter_to_show_le"), QStringLiteral("Filter to keep <="), ic.filter_to_show_icon(),
        [this]() { _on_filter_to_show_le(); },
        QStringLiteral("Filter and only show rows less than or equal to this value"));
    pop(QStringLiteral("filter_to_show_g"), QStringLiteral("Filter to keep >"), ic.filter_to_show_icon(),
        [this]() { _on_filter_to_show_g(); },
        QStringLiteral("Filter and only show rows greater than this value"));
    pop(QStringLiteral("filter_to_show_ge"), QStringLiteral("Filter to keep >="), ic.filter_to_show_icon(),
        [this]() { _on_filter_to_show_ge(); },
        QStringLiteral("Filter and only show rows greater than or equal to this value"));
    // Opens the same filter command as the Prepare group; the separate name keeps it from clashing
    // with "filter_column".
    pop(QStringLiteral("filter_in_popup"), QStringLiteral("Filter menu"), ic.filter_column_icon(),
        [this]() { on_filter(); }, QStringLiteral("Open filter menu"));
}

// Adds the tab's actions on top of what the base class inserts, then wires the two histogram
// filter actions that belong to the widget set.
void WSTab::insert_actions()
{
    SheetPaneBase::insert_actions();
    ui->insert_actions();
    // The action pointer is read from ui after ui->insert_actions() has run, so the connection
    // goes to the action in place at that moment. The lambda takes no parameters, and Qt then
    // drops the checked flag that triggered() sends.
    QObject::connect(ui->action_filter_hist_show_low, &QAction::triggered, context(), [this]() {
        try {
            _on_filter_hist_low();
        } catch (...) {
            velmoracore::report_uncaught_ui_error(std::current_exception());
        }
    });
    QObject::connect(ui->action_filter_hist_show_high, &QAction::triggered, context(), [this]() {
        try {
            _on_filter_hist_high();
        } catch (...) {
            velmoracore::report_uncaught_ui_error(std::current_exception());
        }
    });
    // Until the tab reports itself constructed, ready() is not consulted and the two actions keep
    // the enabled state they have. After that they follow the tab: disabled while it is busy,
    // enabled once it is ready.
    if (is_constructed()) {
        ui->action_filter_hist_show_low->setEnabled(ready());
        ui->action_filter_hist_show_high->setEnabled(ready());
    }
}

void WSTab::remove_actions()
{
    SheetPaneBase::remove_actions();
    ui->remove_actions();
}

// Decides which Worker entries to show from three states, of which exactly one holds. With a node,
// the seven bound entries show. Without one, "load_from_original" shows if the original source can
// be loaded again, and otherwise "upload_to_cloud" is offered. For example, with no node and a
// loadable source, both the upload entry and the seven bound entries are hidden.
void WSTab::on_reset_toolbar_actions()
{
    SheetPaneBase::on_reset_toolbar_actions();
    const bool bound = node != nullptr;
    // The source is examined just when there is no node, because the && stops at a bound tab.
    const bool loadable = !bound && _has_loadable_original_conn_conf();
    const bool upload_offered = !bound && !loadable;
    // These strings must equal the names given in _create_actions(). A mismatch raises no error;
    // the entry would simply be passed over here and keep its former visibility. The list is
    // static, so it is built on the first call and reused.
    static const QStringList bound_entries{
        QStringLiteral("refresh_from_cloud"), QStringLiteral("replicate"),     QStringLiteral("change_data_source"),
        QStringLiteral("change_node"),        QStringLiteral("change_engine"), QStringLiteral("change_sampling_settings"),
        QStringLiteral("view_node_details")};
    // Visibility is set on the popup action alone, and that pointer is tested first because an
    // action may exist without one.
    for (const auto &a : tab_action_list) {
        if (a->name == QLatin1String("upload_to_cloud") && a->popup_action)
            a->popup_action->setVisible(upload_offered);
        if (a->name == QLatin1String("load_from_original") && a->popup_action) {
            a->popup_action->setVisible(loadable);
        } else if (bound_entries.contains(a->name)) {
            if (a->popup_action)
                a->popup_action->setVisible(bound);
        } else if (a->name == ACTIVITY && wsm_ptr && wsm_ptr->has_others_comment_in_activities()) {
            // Reached when the tab has a worksheet manager and that manager reports a comment by
            // someone else. The pointer is tested before the call, so a tab without a manager
            // passes through unharmed.
            change_action_icon(a->name, icons().activity_icon_with_comment());
        }
    }
}

// Restores the signs of a running model build when the user returns to the tab. The base call
// comes first, so whatever it does to actions and widgets, the two settings below have the last
// word.
void WSTab::gained_focus()
{
    SheetPaneBase::gained_focus();
    if (building_model) {
        set_action_enabled(QStringLiteral("model"), true);
        ui->progress_bar->setVisible(true);
    }
}

void WSTab::on_analyze()
{
    show_toolbar_sub_menu(QStringLiteral("analyze"));
}

// Unlike on_analyze(), this first turns off the main frame's toolbar actions and then shows the
// Prepare sub-menu.
void WSTab::on_data_prep()
{
    set_main_frame_toolbar_action_visibility(false);
    show_toolbar_sub_menu(QStringLiteral("data_prep"));
}

void WSTab::on_graph()
{
    if (!_ws_ready_check())
        return;
    // An empty layer list and an empty title open a chart pane with nothing preset.
    // _handle_future_actions() uses the same signal with filled layers when a plot was asked for
    // in advance.
    signals().on_create_chart_pane(this, std::make_shared<LayerList>(), QString());
}

void WSTab::on_code()
{
    if (!_ws_ready_check())
        return;
    signals().on_create_script_pane(this, QStringLiteral("python"));
}

// Opens the same kind of pane as on_code(), told apart by the string passed along. The extra check
// runs after the readiness check, so a tab that is not ready returns before fleet_control is asked
// anything.
void WSTab::on_gpt()
{
    if (!_ws_ready_check())
        return;
    if (!fleet_control->verify_k8s_is_active())
        return;
    signals().on_create_script_pane(this, QStringLiteral("gpt"));
}

} // namespace velmora
