#pragma once

#include "app/job_base/vmr_thread.h"
#include "app/tab/chart_pane_base.h"
#include "core/data/data_frame.h"
#include "worksheet/chart_pane/graph_drawer.h"
#include "worksheet/chart_pane/plot_figure.h"

#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <optional>

namespace velmora {

// A tab showing one layered chart of a worksheet's data: drawn from the layers it was given,
// or from those the user composes in the graph dialog.
class GraphTab : public ChartPaneBase {
public:
    // The twelve main-window commands hidden while a graph tab is current.
    static QStringList main_frame_actions_to_hide();
    ~GraphTab() override;

    bool open(const std::optional<OpenDict> &open_dict = std::nullopt) override;
    void delete_() override;
    void gained_focus() override;
    void lost_focus() override;
    QIcon icon() const override;
    QStringList get_main_frame_actions_to_hide() override { return main_frame_actions_to_hide(); }
    void remove_nav_toolbar() override;
    void clear_chart() override;

    // Starts the task that prepares the layers; the tab is drawn and ready when it ends.
    void _draw_graph();
    void _graph_prepared(class GraphPrepareThread *task);
    // Tells why the graph could not be made: a refusal by its reason, a fault with its trace.
    void _tell_graph_failed(const std::exception_ptr &error);

    // A shared copy of the worksheet's frame, which later steps on the worksheet never change,
    // until the graph is drawn: the tab then keeps only what it draws.
    velmoracore::DataFrame df;
    QString parent_tab_name;
    QStringList column_list;
    QStringList type_list;
    QStringList selected_col_list;
    bool display_legend = true;
    QList<GraphLayer> layer_struct;
    QString graph_title;
    std::unique_ptr<GraphDrawer> graph_drawer;

    // The task preparing the layers, until it has gone.
    QPointer<VMRThread> prepare_task;

    QPointer<QVBoxLayout> vbox_layout;
    // In the canvas's place while the layers are prepared, as a worksheet's busy line is.
    QPointer<QLabel> busy_label;
    std::unique_ptr<plot::Figure> figure;
    QPointer<plot::PlotCanvas> figure_canvas;
    QPointer<plot::NavigationToolbar> nav_toolbar;
    QPointer<plot::Axes> ax;

protected:
    template <typename T, typename... Args>
    friend std::shared_ptr<T> make_tab(Args &&...args);
    GraphTab(int tab_id, const QString &tab_name, velmoracore::DataFrame df, const QString &parent_tab_name,
             const QStringList &column_list, const QStringList &type_list, const QStringList &selected_col_list,
             const std::optional<QList<GraphLayer>> &layer_struct = std::nullopt, const QString &graph_title = QString(),
             const QString &tool_tip = QString(), TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override {}
};

} // namespace velmora
