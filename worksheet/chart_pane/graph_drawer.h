#pragma once

#include "core/data/data_frame.h"
#include "worksheet/chart_pane/plot_figure.h"

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace velmora {

// One chart layer: ("type", kind), ("x", column), then by kind ("y", column), ("s", size
// column), ("c", colour column), then one (name, value) pair per typed option.
using GraphLayer = QList<QPair<QString, QString>>;

// Draws layer records onto one axes of a figure, adds the legends and labels they ask for and
// repaints the canvas. It only adds to the axes and catches nothing: the graph tab reports.
class GraphDrawer {
public:
    GraphDrawer(velmoracore::DataFrame df, plot::PlotCanvas *canvas, plot::Axes *ax, bool display_legend,
                QList<GraphLayer> layer_struct);

    void draw();

    // The options of a layer from dict_start_index on: names lower-cased and trimmed, values
    // trimmed with their case kept; "true"/"false" in any case give booleans, decimal numbers
    // integers where exact, anything else stays text. The last of a repeated name wins; zorder
    // and alpha fill in only where the user typed none (absent: no default).
    static plot::Options _create_graph_dict(const GraphLayer &arr_params, int dict_start_index,
                                            std::optional<int> zorder = 0, std::optional<double> alpha = 1.0);

    void _draw_graph_layers();

    velmoracore::DataFrame df;
    plot::PlotCanvas *canvas;
    plot::Axes *ax;
    bool display_legend;
    QList<GraphLayer> layer_struct;
};

} // namespace velmora
