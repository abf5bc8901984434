#include "worksheet/chart_pane/graph_drawer.h"

#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"
#include "core/data/steps/step_executor.h"

#include <QRegularExpression>

#include <cmath>

namespace velmora {

namespace {

// A decimal number as Python's float() reads it: sign, fraction, exponent, single
// underscores between digits; no hexadecimal, and inf/nan are left to stay text.
std::optional<double> parse_decimal(const QString &text) {
    static const QRegularExpression re(
        QStringLiteral(R"(^[+-]?(?:\d(?:_?\d)*(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:[eE][+-]?\d(?:_?\d)*)?$)"));
    if (!re.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double d = QString(text).remove(QLatin1Char('_')).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return d;
}

const QString &at(const GraphLayer &layer, int pos) {
    if (pos >= layer.size())
        throw velmoracore::IndexError(QStringLiteral("The %1 layer has no value at position %2.")
                                          .arg(layer.isEmpty() ? QString() : layer.first().second)
                                          .arg(pos));
    return layer.at(pos).second;
}

} // namespace

GraphDrawer::GraphDrawer(velmoracore::DataFrame df_, plot::PlotCanvas *canvas_, plot::Axes *ax_, bool display_legend_,
                         QList<GraphLayer> layer_struct_)
    : df(std::move(df_)), canvas(canvas_), ax(ax_), display_legend(display_legend_),
      layer_struct(std::move(layer_struct_)) {}

plot::Options GraphDrawer::_create_graph_dict(const GraphLayer &arr_params, int dict_start_index,
                                              std::optional<int> zorder, std::optional<double> alpha) {
    plot::Options map;
    for (int i = std::max(0, dict_start_index); i < arr_params.size(); ++i) {
        const QString name = arr_params.at(i).first.trimmed().toLower();
        const QString raw = arr_params.at(i).second.trimmed();
        const QString lower = raw.toLower();
        if (lower == QLatin1String("true")) {
            map.insert(name, true);
            continue;
        }
        if (lower == QLatin1String("false")) {
            map.insert(name, false);
            continue;
        }
        if (const auto d = parse_decimal(raw)) {
            // An exact whole number within range becomes an integer.
            if (std::isfinite(*d) && std::fabs(*d) < 9.2e18 && double(qint64(*d)) == *d)
                map.insert(name, qint64(*d));
            else
                map.insert(name, *d);
            continue;
        }
        map.insert(name, raw);
    }
    if (zorder && !map.contains(QStringLiteral("zorder")))
        map.insert(QStringLiteral("zorder"), qint64(*zorder));
    if (alpha && !map.contains(QStringLiteral("alpha")))
        map.insert(QStringLiteral("alpha"), *alpha);
    return map;
}

void GraphDrawer::_draw_graph_layers() {
    QString x_axis, y_axis;
    bool has_plot = false, has_hist = false;
    for (int i = 0; i < layer_struct.size(); ++i) {
        const GraphLayer &layer = layer_struct.at(i);
        const int zorder = 5 * i;
        const double alpha = i == 0 ? 1.0 : AppDef::GRAPH_MULTI_LAYER_ALPHA;
        const QString type = at(layer, 0);
        if (type == AppDef::GRAPH_PLOT) {
            x_axis = at(layer, 1);
            y_axis = at(layer, 2);
            const plot::Options opts = _create_graph_dict(layer, 3, zorder, alpha);
            // A line runs along its x values; the frame itself keeps its order.
            const velmoracore::DataFrame sorted =
                df.has_column(x_axis) ? velmoracore::steps::sort(df, {x_axis}, {true}) : df;
            ax->plot(sorted, x_axis, y_axis, opts);
            has_plot = true;
        } else if (type == AppDef::GRAPH_HIST) {
            x_axis = at(layer, 1);
            plot::Options opts = _create_graph_dict(layer, 2, zorder, alpha);
            if (!opts.contains(QStringLiteral("rwidth")))
                opts.insert(QStringLiteral("rwidth"), AppDef::GRAPH_HIST_R_WIDTH);
            ax->hist(df, x_axis, opts);
            has_hist = true;
        } else if (type == AppDef::GRAPH_BOXPLOT) {
            x_axis = at(layer, 1);
            plot::Options opts = _create_graph_dict(layer, 2, zorder, std::nullopt);
            opts.insert(QStringLiteral("vert"), false);
            ax->boxplot(df, x_axis, opts);
        } else if (type == AppDef::GRAPH_BAR) {
            x_axis = at(layer, 1);
            y_axis = at(layer, 2);
            ax->bar(df, x_axis, y_axis, _create_graph_dict(layer, 3, zorder, alpha));
        } else if (type == AppDef::GRAPH_BARH) {
            x_axis = at(layer, 1);
            y_axis = at(layer, 2);
            ax->barh(df, y_axis, x_axis, _create_graph_dict(layer, 3, zorder, alpha));
        } else if (type == AppDef::GRAPH_SCATTER) {
            x_axis = at(layer, 1);
            y_axis = at(layer, 2);
            const QString size_text = at(layer, 3), color_text = at(layer, 4);
            const std::optional<QString> size_axis = size_text.isEmpty() ? std::nullopt : std::optional(size_text);
            const std::optional<QString> color_axis = color_text.isEmpty() ? std::nullopt : std::optional(color_text);
            plot::Artist *scatter =
                ax->scatter(df, x_axis, y_axis, size_axis, color_axis, _create_graph_dict(layer, 5, zorder, alpha));
            if (display_legend) {
                if (size_axis) {
                    auto *legend_size = ax->legend(scatter->legend_elements(QStringLiteral("sizes"), 0.6),
                                                   AppDef::GRAPH_SCATTER_SIZE_LOC, *size_axis);
                    ax->add_artist(legend_size);
                }
                if (color_axis) {
                    auto *legend_color =
                        ax->legend(scatter->legend_elements(), AppDef::GRAPH_SCATTER_COLOR_LOC, *color_axis);
                    ax->add_artist(legend_color);
                }
            }
        } else {
            throw velmoracore::ValueError(QStringLiteral("Unknown chart type %1").arg(type));
        }
    }
    if (layer_struct.size() == 1) {
        ax->set_xlabel(x_axis);
        ax->set_ylabel(y_axis);
    }
    if (display_legend && (has_plot || has_hist))
        ax->legend();
}

void GraphDrawer::draw() {
    _draw_graph_layers();
    canvas->draw();
    canvas->setVisible(true);
}

} // namespace velmora
