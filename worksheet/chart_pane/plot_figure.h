#pragma once

#include "core/data/data_frame.h"

#include <QAbstractSeries>
#include <QChart>
#include <QChartView>
#include <QColor>
#include <QGraphicsObject>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QScatterSeries>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QStringList>
#include <QToolBar>
#include <QVariantMap>
#include <QXYSeries>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAbstractAxis;
class QAction;
class QXYSeries;

namespace velmora::plot {

// Named drawing options: lower-case names, values that are booleans, numbers or texts.
// The names each operation takes are listed in option_names(); any other name is refused.
using Options = QVariantMap;

// Option names a drawing operation accepts ("plot", "hist", "boxplot", "bar", "barh",
// "scatter"); empty for an unknown operation.
QStringList option_names(const QString &operation);

// Every layer with more points than this is thinned for display (AppDef's value unless a
// test sets another).
int path_chunk_size();
void set_path_chunk_size(int points);

// The process-wide style: figures made after the call get the dark look.
void use_dark_style(bool dark = true);
bool dark_style();

// Thinning of a line sorted by x for display: for each of `columns` equal slices of
// [x0, x1] the points with the smallest and the largest y, in x order (one point when they
// are the same), plus the nearest point on either side of the range so the line runs on to
// the edges. Points without a number are skipped.
std::vector<QPointF> thin_min_max(const std::vector<double> &xs, const std::vector<double> &ys,
                                  double x0, double x1, int columns);

// Round ticks over [lo, hi]: every step-th value from first, the step 1, 2 or 5 times a power
// of ten, the smallest such step that gives no more than max_ticks ticks; decimals is how many
// the step's labels need.
struct Ticks {
    double first = 0, step = 1;
    int count = 0, decimals = 0;
};
Ticks nice_ticks(double lo, double hi, int max_ticks);

// Frees what a value holds on a pool thread: a graph's columns of numbers take the UI thread
// tenths of a second in free().
template <typename T> void free_in_background(T &&value) {
    auto *held = new std::decay_t<T>(std::forward<T>(value));
    QThreadPool::globalInstance()->start([held] { delete held; });
}

class PaintedLayer;

struct LegendHandle {
    enum class Shape { LINE, PATCH, MARKER };
    Shape shape = Shape::PATCH;
    QColor color;
    double size = 8.0; // marker diameter (pixels)
    double alpha = 1.0;
    Qt::PenStyle style = Qt::SolidLine;
};

struct LegendElements {
    QList<LegendHandle> handles;
    QStringList labels;
};

enum class ArtistKind { LINE, HIST, BOX, BAR, BARH, SCATTER };

// The texts of a text axis in order: one UTF-8 buffer and where each text ends, shared by
// copies until one of them appends. Ten million categories take the memory of their text, not
// of as many QStrings.
class CategoryList {
public:
    qsizetype size() const { return d ? qsizetype(d->ends.size()) : 0; }
    bool isEmpty() const { return size() == 0; }
    std::string_view view(qsizetype i) const;
    QString operator[](qsizetype i) const;
    QString at(qsizetype i) const { return (*this)[i]; }
    void append(std::string_view utf8);
    void append(const QString &text);
    void pop_back();
    QStringList to_list() const;
    bool operator==(const QStringList &other) const;

private:
    struct Data {
        std::string text;
        std::vector<std::uint64_t> ends;
    };
    void detach();
    std::shared_ptr<Data> d;
};

// How one axis maps values: numbers, date-times (milliseconds since the epoch) or texts
// (categories at 0, 1, 2... in order of first appearance).
struct Scale {
    enum class Kind { NONE, NUMBER, DATETIME, CATEGORY };
    Kind kind = Kind::NONE;
    CategoryList categories;
};

// One drawn layer and the Qt series that show it.
class Artist {
public:
    ArtistKind kind = ArtistKind::LINE;
    QString label;
    int zorder = 0;
    std::optional<double> alpha;
    QColor color;
    QList<QPointer<QAbstractSeries>> series; // the chart may delete them first
    QPointer<PaintedLayer> painted;          // bars and thinned scatter plots
    QRectF bounds;                // data bounds in axis units
    bool from_zero = false;       // bars and histograms include the baseline
    std::int64_t data_points = 0; // values drawn (before thinning)

    // Long lines keep their points, thinned to a bounded number, so a zoom can thin them again.
    std::vector<double> xs, ys;
    Qt::PenStyle line_style = Qt::SolidLine;

    // Scatter layers: the size and colour columns' values, for the legend elements.
    QString size_column, color_column;
    double size_min = 0, size_max = 0;
    bool color_is_category = false;
    double color_min = 0, color_max = 0;
    QStringList color_categories;

    // "sizes" for sample markers of the sizes (with that opacity), anything else (or an empty
    // text) for the colours. A layer without that column gives no elements.
    LegendElements legend_elements(const QString &prop = {}, double alpha = 1.0) const;

    // Marker diameter for a size value, colour for a colour value (scatter).
    double marker_size_for(double v) const;
    static QColor scale_color(double t); // t in [0, 1] on the colour scale
};

// A layer worked out for the axes: its values on the axes' scales and the shapes to draw,
// no more of them than the plot can show. Made by Axes::prepare_*, which read only the frame
// and the scales given, so they may run off the UI thread; Axes::add shows it.
struct PreparedLayer {
    std::unique_ptr<Artist> artist; // without series or colour
    Options opts;
    std::optional<QColor> given_color;
    Scale x_scale, y_scale; // the axes' scales once the layer is added
    // A line: its points as shown.
    std::vector<QPointF> points;
    bool markers = false;
    double marker_size = 6.0;
    double line_width = 1.5;
    // Bars and histograms: each rectangle from the baseline.
    bool has_bars = false;
    std::vector<QRectF> rects;
    // A box plot.
    struct Box {
        double q1 = 0, med = 0, q3 = 0, wlo = 0, whi = 0;
        bool vert = true;
        std::vector<double> outliers;
    };
    std::optional<Box> box;
    // A scatter plot: its points by marker size class, with their colours.
    std::optional<QScatterSeries::MarkerShape> shape;
    std::vector<QList<QPointF>> class_points;
    std::vector<QHash<int, QHash<QXYSeries::PointConfiguration, QVariant>>> class_config;
    std::vector<double> class_sizes;
    // A scatter plot of more points than Qt's series draw in time: one point for each occupied
    // cell of a grid of a few pixels, the last row's, in row order.
    struct Mark {
        QPointF at;
        QRgb color = 0; // 0: the layer's colour
        float size = 8;
    };
    std::vector<Mark> marks;
    bool thinned = false;
};

// Scatter plots of more points than this are thinned to the cells of the plot (see Mark).
constexpr std::int64_t SCATTER_SERIES_POINTS = 1000;
// The grid cell, in pixels of the graph's size, a thinned scatter plot keeps one point of.
constexpr int SCATTER_CELL_PIXELS = 3;

class Axes;

// A layer the axes paint themselves from shapes in axis units. Bars: per pixel column (per
// row for horizontal bars) the extent of the bars that cover it, filled on whole pixels, so
// neighbouring bars meet without a seam and none is drawn twice. Thinned scatter plots: one
// marker image stamped per point. Qt Charts fills long outlines in time that grows faster than
// their corners, and makes one item per scatter point.
class PaintedLayer : public QGraphicsObject {
    Q_OBJECT
public:
    PaintedLayer(QChart *chart, Axes *axes, QColor color, bool horizontal, std::vector<QRectF> rects,
                 std::vector<PreparedLayer::Mark> marks, QScatterSeries::MarkerShape shape);

    const std::vector<QRectF> &rects() const { return m_rects; }
    const std::vector<PreparedLayer::Mark> &marks() const { return m_marks; }
    QColor color() const { return m_color; }
    void set_color(const QColor &c);

    // The bars as filled for the view shown: pixel rectangles, in scene coordinates.
    std::vector<QRect> bar_pixels() const;

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    QChart *m_chart;
    QPointer<Axes> m_axes;
    QColor m_color;
    bool m_horizontal;
    std::vector<QRectF> m_rects;
    std::vector<PreparedLayer::Mark> m_marks;
    QScatterSeries::MarkerShape m_shape;
};

// A legend drawn over the plot area at a named place ("upper right", "lower left", "center",
// "best", ...).
class PlotLegend : public QGraphicsObject {
    Q_OBJECT
public:
    PlotLegend(QChart *chart, LegendElements elements, QString loc, QString title);

    const LegendElements &elements() const { return m_elements; }
    const QString &loc() const { return m_loc; }
    const QString &title() const { return m_title; }

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;
    void place();

    static bool known_loc(const QString &loc);

private:
    QSizeF content_size() const;
    QChart *m_chart;
    LegendElements m_elements;
    QString m_loc;
    QString m_title;
};

// The one set of axes of a figure: drawing operations, legends, labels and title.
// Every operation throws the project's error (KeyError for a missing column, ValueError or
// TypeError for a refused option or value) before it adds anything.
class Axes : public QObject {
    Q_OBJECT
public:
    explicit Axes(QChart *chart, QObject *parent = nullptr);
    ~Axes() override;

    Artist *plot(const velmoracore::DataFrame &data, const QString &x, const QString &y, const Options &opts = {});
    Artist *hist(const velmoracore::DataFrame &data, const QString &x, const Options &opts = {});
    Artist *boxplot(const velmoracore::DataFrame &data, const QString &x, const Options &opts = {});
    // Bars at positions from `x` with heights from `height`.
    Artist *bar(const velmoracore::DataFrame &data, const QString &x, const QString &height, const Options &opts = {});
    // Horizontal bars at positions from `y` with lengths from `width`.
    Artist *barh(const velmoracore::DataFrame &data, const QString &y, const QString &width, const Options &opts = {});
    Artist *scatter(const velmoracore::DataFrame &data, const QString &x, const QString &y,
                    const std::optional<QString> &s, const std::optional<QString> &c, const Options &opts = {});

    // The same operations in two halves: the layer worked out on the scales given (any
    // thread; nothing changes), then added to these axes (UI thread).
    static PreparedLayer prepare_plot(const velmoracore::DataFrame &data, const QString &x, const QString &y,
                                      const Options &opts, const Scale &xs, const Scale &ys);
    static PreparedLayer prepare_hist(const velmoracore::DataFrame &data, const QString &x, const Options &opts,
                                      const Scale &xs, const Scale &ys);
    static PreparedLayer prepare_boxplot(const velmoracore::DataFrame &data, const QString &x, const Options &opts,
                                         const Scale &xs, const Scale &ys);
    static PreparedLayer prepare_bar(const velmoracore::DataFrame &data, const QString &x, const QString &height,
                                     const Options &opts, const Scale &xs, const Scale &ys);
    static PreparedLayer prepare_barh(const velmoracore::DataFrame &data, const QString &y, const QString &width,
                                      const Options &opts, const Scale &xs, const Scale &ys);
    static PreparedLayer prepare_scatter(const velmoracore::DataFrame &data, const QString &x, const QString &y,
                                         const std::optional<QString> &s, const std::optional<QString> &c,
                                         const Options &opts, const Scale &xs, const Scale &ys);
    Artist *add(PreparedLayer layer);

    // A legend of the labelled layers, or of the given handles; it becomes the current legend
    // and the previous one goes unless add_artist kept it.
    PlotLegend *legend();
    PlotLegend *legend(const LegendElements &elements, const QString &loc, const QString &title = {});
    void add_artist(PlotLegend *legend);
    PlotLegend *current_legend() const { return m_current_legend; }
    QList<PlotLegend *> legends() const; // kept ones, then the current one

    void set_xlabel(const QString &text);
    void set_ylabel(const QString &text);
    void set_title(const QString &text);
    QString xlabel() const { return m_xlabel; }
    QString ylabel() const { return m_ylabel; }
    QString title() const { return m_title; }

    const std::vector<std::unique_ptr<Artist>> &artists() const { return m_artists; }
    const Scale &x_scale() const { return m_xscale; }
    const Scale &y_scale() const { return m_yscale; }
    QChart *chart() const { return m_chart.data(); }

    // Removes every layer, legend, label and the title.
    void clear();
    // Puts the series on the chart in drawing order and fits the axes to the data.
    void sync();
    // Back to the view that shows all the data.
    void reset_view();
    // Thins the long lines again for the x range shown.
    void rethin();
    // The range shown along x and y (axis units); false before the axes exist.
    bool view_range(double &x0, double &x1, double &y0, double &y1) const;
    // Puts the ticks of the number axes on round values for the range shown and the plot's size.
    void fit_number_ticks();
    // Labels every n-th category of a text axis, n as small as lets each label read whole in
    // the plot area's size and the range shown; run again as either changes.
    void fit_category_labels();

private:
    Artist *add_artist_layer(std::unique_ptr<Artist> a);
    static std::vector<double> to_axis(const velmoracore::Column &c, Scale &scale, const QString &axis_name);
    QColor next_color();
    void rebuild_axes();
    void drop_legend(PlotLegend *l);

    QPointer<QChart> m_chart;
    std::vector<std::unique_ptr<Artist>> m_artists;
    Scale m_xscale, m_yscale;
    QString m_xlabel, m_ylabel, m_title;
    PlotLegend *m_current_legend = nullptr;
    QList<PlotLegend *> m_kept_legends;
    QAbstractAxis *m_xaxis = nullptr;
    QAbstractAxis *m_yaxis = nullptr;
    // An empty series on the axes: Qt's zoom and scroll move the axes of the chart's series,
    // and painted layers have none.
    QPointer<QAbstractSeries> m_anchor;
    int m_color_cycle = 0;
    bool m_syncing = false;
    bool m_fitting_labels = false;
};

// The Qt widget showing a figure: zoom by a dragged rectangle, pan by dragging.
class PlotCanvas : public QChartView {
    Q_OBJECT
public:
    enum class Mode { NONE, ZOOM, PAN };
    explicit PlotCanvas(QChart *chart, Axes *axes, QWidget *parent = nullptr);

    // Renders the figure again (after drawing).
    void draw();
    void set_mode(Mode m);
    Mode mode() const { return m_mode; }

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    QPointer<Axes> m_axes; // the figure may go first
    Mode m_mode = Mode::NONE;
    QPoint m_last;
    bool m_panning = false;
};

// A figure of a given size: its chart, axes and canvas.
class Figure : public QObject {
    Q_OBJECT
public:
    explicit Figure(QSize size, QObject *parent = nullptr);
    ~Figure() override;

    Axes *axes() const { return m_axes; }
    PlotCanvas *canvas() const { return m_canvas; }
    QSize size() const { return m_size; }

    QImage render_image() const;
    // Writes the figure as PNG through a temporary renamed when whole; throws IOError with the reason.
    static void write_png(const QImage &image, const QString &path);

private:
    QSize m_size;
    QChart *m_chart = nullptr;
    Axes *m_axes = nullptr;
    QPointer<PlotCanvas> m_canvas;
};

// The navigation toolbar bound to a canvas: reset view, zoom to a rectangle, pan, save as PNG.
class NavigationToolbar : public QToolBar {
    Q_OBJECT
public:
    NavigationToolbar(PlotCanvas *canvas, Axes *axes, QWidget *parent = nullptr);

    QAction *home_action() const { return m_home; }
    QAction *zoom_action() const { return m_zoom; }
    QAction *pan_action() const { return m_pan; }
    QAction *save_action() const { return m_save; }

    // Renders now and writes off the UI thread; image_saved reports the end.
    void save_figure(const QString &path);

Q_SIGNALS:
    void image_saved(const QString &path, bool ok, const QString &error);

private:
    void on_save();
    QPointer<PlotCanvas> m_canvas;
    QPointer<Axes> m_axes;
    QAction *m_home, *m_zoom, *m_pan, *m_save;
};

} // namespace velmora::plot
