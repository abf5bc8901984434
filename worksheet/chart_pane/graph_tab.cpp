#include "worksheet/chart_pane/graph_tab.h"

#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/main_win_iface.h"
#include "app/runtime_snapshot/tab_manager_iface.h"
#include "appdefs/app_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "worksheet/chart_pane/graph_prepare_thread.h"
#include "worksheet/prep_prompts/graph_dialog.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QTimer>

namespace velmora {

GraphTab::GraphTab(int tab_id_, const QString &tab_name, velmoracore::DataFrame df_, const QString &parent_tab_name_,
                   const QStringList &column_list_, const QStringList &type_list_, const QStringList &selected_col_list_,
                   const std::optional<QList<GraphLayer>> &layer_struct_, const QString &graph_title_,
                   const QString &tool_tip_, TabState state_)
    : ChartPaneBase(tab_id_, tab_name, tool_tip_, state_), df(std::move(df_)), parent_tab_name(parent_tab_name_),
      column_list(column_list_), type_list(type_list_), selected_col_list(selected_col_list_),
      layer_struct(layer_struct_.value_or(QList<GraphLayer>())), graph_title(graph_title_) {}

// The toolbar lives in the main window, not in the page: it goes with the tab.
GraphTab::~GraphTab() { delete nav_toolbar.data(); }

QStringList GraphTab::main_frame_actions_to_hide() {
    return {QStringLiteral("copy"),         QStringLiteral("save"),       QStringLiteral("save_as"),
            QStringLiteral("save_toolbar"), QStringLiteral("rename"),     QStringLiteral("export_data"),
            QStringLiteral("apply_steps"),  QStringLiteral("settings_separator"), QStringLiteral("settings"),
            QStringLiteral("help"),         QStringLiteral("about"),      QStringLiteral("cloud")};
}

void GraphTab::_create_widgets() {
    if (runtime_snapshot().is_dark_mode)
        plot::use_dark_style(true); // for every graph tab from now on, as the style is global
    plot::set_path_chunk_size(AppDef::GRAPH_PATH_CHUNK_SIZE);
    tab_widget->setContentsMargins(0, 0, 0, 0);
    vbox_layout = new QVBoxLayout;
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    tab_widget->setLayout(vbox_layout);
    figure = std::make_unique<plot::Figure>(QSize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT));
    figure_canvas = figure->canvas();
    vbox_layout->addWidget(figure_canvas);
    busy_label = new QLabel(tab_widget);
    busy_label->setObjectName(QStringLiteral("graph_busy_label") + QString::number(tab_id));
    busy_label->setAlignment(Qt::AlignCenter);
    busy_label->hide();
    vbox_layout->addWidget(busy_label);
    nav_toolbar = new plot::NavigationToolbar(figure_canvas, figure->axes(), main_frame());
    nav_toolbar->setObjectName(QStringLiteral("graph_nav_toolbar_%1").arg(tab_id));
    nav_toolbar->setVisible(false);
    QObject::connect(nav_toolbar, &plot::NavigationToolbar::image_saved, context(),
                     [](const QString &path, bool ok, const QString &error) {
                         if (ok)
                             notifier().show_status_bar(QStringLiteral("Image saved to ") + path);
                         else
                             notifier().popup_error(QStringLiteral("Could not save image"), {.details = error});
                     });
    ax = figure->axes();
}

QIcon GraphTab::icon() const { return icons().graph_icon(); }

void GraphTab::gained_focus() {
    Tab::gained_focus();
    if (nav_toolbar)
        nav_toolbar->setVisible(true);
}

void GraphTab::lost_focus() {
    if (nav_toolbar)
        nav_toolbar->setVisible(false);
}

bool GraphTab::open(const std::optional<OpenDict> &) {
    try {
        if (layer_struct.isEmpty()) {
            GraphDialog dialog(main_frame(), parent_tab_name, column_list, type_list, selected_col_list);
            // OK without a layer makes one from the current choices; when those do not make
            // one, the dialog (which said why) opens again with them.
            for (;;) {
                if (dialog.exec() != QDialog::Accepted)
                    return false;
                if (dialog.arr_layer.isEmpty())
                    dialog.add_layer();
                if (!dialog.arr_layer.isEmpty())
                    break;
            }
            display_legend = dialog.ui.displayLegendCheckBox->isChecked();
            graph_title = dialog.ui.titleLineEdit->text();
            layer_struct = dialog.arr_layer;
        }
        ax->set_title(graph_title);
        _draw_graph();
        if (main_frame())
            main_frame()->addToolBar(nav_toolbar);
        return true;
    } catch (...) {
        _tell_graph_failed(std::current_exception());
        return false;
    }
}

void GraphTab::_tell_graph_failed(const std::exception_ptr &failure) {
    const std::exception_ptr error = GraphPrepareThread::as_refusal(failure);
    const QString trace = velmoracore::Err::get_err_traceback(error);
    // A graph the data or the system cannot make is a refusal: its reason is the box's first
    // line, logged as told. Only a fault of the program keeps its trace in the details.
    if (GraphPrepareThread::is_refusal(error)) {
        const QString told = QStringLiteral("Could not create graph: ") + velmoracore::Err::message_of(error);
        logger().warning(told);
        notifier().popup_error(told, {.user_error = true});
    } else {
        logger().error(QStringLiteral("Could not create graph\n") + trace);
        notifier().popup_error(QStringLiteral("Could not create graph"), {.details = trace});
    }
}

void GraphTab::_draw_graph() {
    set_state(TabState::PROCESSING);
    // No empty chart while the rows are read: the busy line says what is being made.
    if (busy_label && figure_canvas) {
        busy_label->setText(QStringLiteral("Preparing the graph of %1 rows").arg(QLocale().toString(qlonglong(df.num_rows()))));
        figure_canvas->setVisible(false);
        busy_label->setVisible(true);
    }
    graph_drawer = std::make_unique<GraphDrawer>(df, figure_canvas, ax, display_legend, layer_struct);
    // The rows are read in a task: the UI thread only adds what the plot shows.
    auto *task = new GraphPrepareThread(main_frame(), df, layer_struct, ax->x_scale(), ax->y_scale());
    prepare_task = task;
    thread_manager->start_thread(task, [this](VMRThread *t) {
        // The handler runs from the coordinator's copy; the task goes once it has left run().
        t->final_on_finished = nullptr;
        QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
        if (t->isFinished())
            t->deleteLater();
        _graph_prepared(static_cast<GraphPrepareThread *>(t));
    });
}

void GraphTab::_graph_prepared(GraphPrepareThread *task) {
    if (!graph_drawer || !ax)
        return;
    try {
        if (!task->success() && task->op_result.user_error)
            throw velmoracore::ValueError(task->op_result.msg.value_or(QString()));
        if (!task->success() || !task->prepared)
            throw velmoracore::InternalError(task->op_result.msg.value_or(QStringLiteral("The graph's data could not be prepared")) +
                                             QLatin1Char('\n') + task->op_result.details.value_or(QString()));
        PreparedGraph prepared = std::move(*task->prepared);
        task->prepared.reset();
        // The tab keeps what it draws: the rows it was drawn from go, off the UI thread.
        plot::free_in_background(std::move(df));
        df = velmoracore::DataFrame();
        plot::free_in_background(std::move(graph_drawer->df));
        graph_drawer->df = velmoracore::DataFrame();
        if (busy_label)
            busy_label->setVisible(false);
        graph_drawer->show(std::move(prepared));
        set_state(TabState::READY);
    } catch (...) {
        _tell_graph_failed(std::current_exception());
        // As when drawing fails before the tab is added: the half-made tab goes.
        const int my_id = tab_id;
        QTimer::singleShot(0, context(), [my_id]() {
            AppState &state = runtime_snapshot_glbl();
            if (state.main_win && state.main_win->get_pane_hub())
                state.main_win->get_pane_hub()->close_tab_by_id(my_id);
        });
    }
}

void GraphTab::remove_nav_toolbar() {
    if (!nav_toolbar)
        return;
    if (main_frame())
        main_frame()->removeToolBar(nav_toolbar);
    delete nav_toolbar.data();
}

void GraphTab::clear_chart() {
    if (ax) {
        ax->clear();
        ax = nullptr;
    }
    if (figure_canvas) {
        figure_canvas->close();
        figure_canvas = nullptr;
    }
}

void GraphTab::delete_() {
    Tab::delete_();
    // The preparing task is told to stop and goes once it has ended; nothing here waits for it,
    // and the rows and layers go off this thread.
    if (VMRThread *task = prepare_task.data()) {
        task->requestInterruption();
        QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
        if (task->isFinished())
            task->deleteLater();
    }
    plot::free_in_background(std::move(df));
    df = velmoracore::DataFrame();
    if (graph_drawer) {
        plot::free_in_background(std::move(graph_drawer->df));
        graph_drawer->df = velmoracore::DataFrame();
    }
    try {
        remove_nav_toolbar();
        clear_chart();
        if (graph_drawer) {
            graph_drawer->df = velmoracore::DataFrame();
            graph_drawer.reset();
        }
    } catch (...) {
        logger().debug(QStringLiteral("Could not clear graph\n") + velmoracore::Err::get_err_traceback());
    }
}

} // namespace velmora
