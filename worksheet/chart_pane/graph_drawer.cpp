/*
 * Turns layer records into plotted layers in two halves. The first reads the frame and the records
 * into a PreparedGraph without touching an axes, each layer starting from the scales the previous
 * one ended with. The second moves those layers onto the axes, adds legends and labels, and
 * repaints. An error in the first half travels inside the result and is rethrown by the second, so
 * the halves can run on different threads.
 */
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
    // Underscores must sit between digits: "1_000", "5." and ".5" match, while "1__0", "_1" and
    // "1_" do not. Being static, the pattern is compiled once.
    static const QRegularExpression re(
        QStringLiteral(R"(^[+-]?(?:\d(?:_?\d)*(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:[eE][+-]?\d(?:_?\d)*)?$)"));
    if (!re.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double d = QString(text).remove(QLatin1Char('_')).toDouble(&ok);
    // Text can match the pattern and still fail here: "1e999" overflows a double, so it stays
    // text.
    if (!ok)
        return std::nullopt;
    return d;
}

// The reference points into the layer, so it lasts only while the layer is unchanged. The error
// names the layer by its first value, the chart type.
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
    // A start past the end reads no pairs, leaving only the defaults below.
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
        // "1e3" becomes the integer 1000 and "0.5" stays a double. The bound is just under 2^63
        // and is tested before the cast, which would be undefined for a larger value.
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
    // Only the name's presence counts: a typed zorder that was kept as text still blocks the
    // default.
    if (zorder && !map.contains(QStringLiteral("zorder")))
        map.insert(QStringLiteral("zorder"), qint64(*zorder));
    if (alpha && !map.contains(QStringLiteral("alpha")))
        map.insert(QStringLiteral("alpha"), *alpha);
    return map;
}

PreparedGraph GraphDrawer::prepare(const velmoracore::DataFrame &df, const QList<GraphLayer> &layer_struct,
                                   const plot::Scale &x_scale, const plot::Scale &y_scale,
                                   const std::function<bool()> &stopped) {
    PreparedGraph out;
    plot::Scale xs = x_scale, ys = y_scale;
    try {
        // The stop is polled between layers, so one already begun is finished. Stopping records no
        // failure: the result is merely shorter, and the caller must ask again whether it was
        // stopped.
        for (int i = 0; i < layer_struct.size() && !(stopped && stopped()); ++i) {
            const GraphLayer &layer = layer_struct.at(i);
            // Later layers get higher values: the third, i = 2, gets 10.
            const int zorder = 5 * i;
            const double alpha = i == 0 ? 1.0 : AppDef::GRAPH_MULTI_LAYER_ALPHA;
            const QString type = at(layer, 0);
            PreparedGraph::Layer step;
            if (type == AppDef::GRAPH_PLOT) {
                out.x_axis = at(layer, 1);
                out.y_axis = at(layer, 2);
                const plot::Options opts = _create_graph_dict(layer, 3, zorder, alpha);
                // A line runs along its x values; the frame itself keeps its order. Only the two
                // columns drawn are sorted, not every column of the worksheet.
                velmoracore::DataFrame sorted = df;
                // Without the x column there is nothing to sort by, so the whole frame goes on and
                // prepare_plot meets the unknown name itself.
                if (df.has_column(out.x_axis)) {
                    QStringList drawn{out.x_axis};
                    // A column plotted against itself is selected once.
                    if (out.y_axis != out.x_axis && df.has_column(out.y_axis))
                        drawn << out.y_axis;
                    sorted = velmoracore::steps::sort(df.select(drawn), {out.x_axis}, {true});
                }
                step.layer = plot::Axes::prepare_plot(sorted, out.x_axis, out.y_axis, opts, xs, ys);
                out.has_plot = true;
            } else if (type == AppDef::GRAPH_HIST) {
                out.x_axis = at(layer, 1);
                plot::Options opts = _create_graph_dict(layer, 2, zorder, alpha);
                if (!opts.contains(QStringLiteral("rwidth")))
                    opts.insert(QStringLiteral("rwidth"), AppDef::GRAPH_HIST_R_WIDTH);
                step.layer = plot::Axes::prepare_hist(df, out.x_axis, opts, xs, ys);
                out.has_hist = true;
            } else if (type == AppDef::GRAPH_BOXPLOT) {
                out.x_axis = at(layer, 1);
                plot::Options opts = _create_graph_dict(layer, 2, zorder, std::nullopt);
                // Inserted after the typed options, so unlike rwidth above it replaces a typed
                // value.
                opts.insert(QStringLiteral("vert"), false);
                step.layer = plot::Axes::prepare_boxplot(df, out.x_axis, opts, xs, ys);
            } else if (type == AppDef::GRAPH_BAR) {
                out.x_axis = at(layer, 1);
                out.y_axis = at(layer, 2);
                step.layer = plot::Axes::prepare_bar(df, out.x_axis, out.y_axis, _create_graph_dict(layer, 3, zorder, alpha), xs, ys);
            } else if (type == AppDef::GRAPH_BARH) {
                out.x_axis = at(layer, 1);
                out.y_axis = at(layer, 2);
                // The y column goes first here, the reverse of the bar call, while x_axis and
                // y_axis keep the record's order for the labels.
                step.layer =
                    plot::Axes::prepare_barh(df, out.y_axis, out.x_axis, _create_graph_dict(layer, 3, zorder, alpha), xs, ys);
            } else if (type == AppDef::GRAPH_SCATTER) {
                out.x_axis = at(layer, 1);
                out.y_axis = at(layer, 2);
                // Both entries must exist even when no column is chosen: empty text means none, a
                // missing entry throws. Options therefore start at 5.
                const QString size_text = at(layer, 3), color_text = at(layer, 4);
                if (!size_text.isEmpty())
                    step.size_axis = size_text;
                if (!color_text.isEmpty())
                    step.color_axis = color_text;
                step.layer = plot::Axes::prepare_scatter(df, out.x_axis, out.y_axis, step.size_axis, step.color_axis,
                                                         _create_graph_dict(layer, 5, zorder, alpha), xs, ys);
            } else {
                throw velmoracore::ValueError(QStringLiteral("Unknown chart type %1").arg(type));
            }
            // Read before the step is moved into the list.
            xs = step.layer.x_scale;
            ys = step.layer.y_scale;
            out.layers.push_back(std::move(step));
        }
    } catch (...) {
        // The call still returns normally, with the finished layers in place, so callers must
        // check failure or pass the result to show().
        out.failure = std::current_exception();
    }
    return out;
}

void GraphDrawer::show(PreparedGraph prepared) {
    for (PreparedGraph::Layer &step : prepared.layers) {
        // Only the layer is moved out; the step's axis names stay usable for the legends below.
        plot::Artist *artist = ax->add(std::move(step.layer));
        if (artist->kind != plot::ArtistKind::SCATTER || !display_legend)
            continue;
        if (step.size_axis) {
            auto *legend_size = ax->legend(artist->legend_elements(QStringLiteral("sizes"), 0.6),
                                           AppDef::GRAPH_SCATTER_SIZE_LOC, *step.size_axis);
            ax->add_artist(legend_size);
        }
        if (step.color_axis) {
            auto *legend_color = ax->legend(artist->legend_elements(), AppDef::GRAPH_SCATTER_COLOR_LOC, *step.color_axis);
            ax->add_artist(legend_color);
        }
    }
    if (prepared.failure) {
        // Copied first, because the next line moves the whole result away. Throwing here skips the
        // labels and the repaint.
        const std::exception_ptr failure = prepared.failure;
        plot::free_in_background(std::move(prepared));
        std::rethrow_exception(failure);
    }
    // The names are those of the last layer prepared, so they describe the chart only when it has
    // one. A lone histogram or box plot leaves y_axis empty.
    if (layer_struct.size() == 1) {
        ax->set_xlabel(prepared.x_axis);
        ax->set_ylabel(prepared.y_axis);
    }
    if (display_legend && (prepared.has_plot || prepared.has_hist))
        ax->legend();
    canvas->draw();
    // GraphTab hides the canvas while its task runs, so it has to be shown again here.
    canvas->setVisible(true);
    // What the axes did not take is freed off the UI thread.
    plot::free_in_background(std::move(prepared));
}

void GraphDrawer::draw() { show(prepare(df, layer_struct, ax->x_scale(), ax->y_scale())); }

} // namespace velmora
