#pragma once

#include "core/data/data_frame.h"
#include "worksheet/chart_pane/plot_figure.h"

#include <QList>
#include <QPair>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

// One chart layer: ("type", kind), ("x", column), then by kind ("y", column), ("s", size
// column), ("c", colour column), then one (name, value) pair per typed option.
using GraphLayer = QList<QPair<QString, QString>>;

// The layers of a graph worked out off the UI thread, in order, each on the scales the ones
// before it left, with what the drawing's legends and labels need. A layer that fails ends the
// list: the failure is kept, and the layers before it are still shown, as when each was drawn
// in turn.
struct PreparedGraph {
    struct Layer {
        plot::PreparedLayer layer;
        std::optional<QString> size_axis, color_axis; // a scatter plot's legend columns
    };
    std::vector<Layer> layers;
    QString x_axis, y_axis;
    bool has_plot = false, has_hist = false;
    std::exception_ptr failure;
};

// Draws layer records onto one axes of a figure, adds the legends and labels they ask for and
// repaints the canvas. It only adds to the axes and catches nothing: the graph tab reports.
class GraphDrawer {
public:
    GraphDrawer(velmoracore::DataFrame df, plot::PlotCanvas *canvas, plot::Axes *ax, bool display_legend,
                QList<GraphLayer> layer_struct);

    // Prepares and shows the layers here and now.
    void draw();

    // The layers' data as the axes will show them. It reads only the frame and the records
    // given, so it runs in a task; what the drawing operations throw is kept in the result.
    // Once `stopped` says so, no further layer is made.
    static PreparedGraph prepare(const velmoracore::DataFrame &df, const QList<GraphLayer> &layer_struct,
                                 const plot::Scale &x_scale = {}, const plot::Scale &y_scale = {},
                                 const std::function<bool()> &stopped = {});
    // On the UI thread: adds the prepared layers, their legends and labels, and repaints; a
    // kept failure is thrown after the layers before it are added.
    void show(PreparedGraph prepared);

    // The options of a layer from dict_start_index on: names lower-cased and trimmed, values
    // trimmed with their case kept; "true"/"false" in any case give booleans, decimal numbers
    // integers where exact, anything else stays text. The last of a repeated name wins; zorder
    // and alpha fill in only where the user typed none (absent: no default).
    static plot::Options _create_graph_dict(const GraphLayer &arr_params, int dict_start_index,
                                            std::optional<int> zorder = 0, std::optional<double> alpha = 1.0);

    velmoracore::DataFrame df;
    plot::PlotCanvas *canvas;
    plot::Axes *ax;
    bool display_legend;
    QList<GraphLayer> layer_struct;
};

} // namespace velmora
