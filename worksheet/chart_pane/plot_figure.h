#pragma once

#include "core/base/background_tasks.h"
#include "core/data/data_frame.h"

#include <QAbstractSeries>
#include <QChart>
#include <QChartView>
#include <QColor>
#include <QFont>
#include <QGraphicsObject>
#include <QHash>
#include <QImage>
#include <QTransform>
#include <QPointer>
#include <QScatterSeries>
#include <QSet>
#include <QSize>
#include <QStaticText>
#include <QString>
#include <QStringList>
#include <QTextObjectInterface>
#include <QToolBar>
#include <QVariantMap>
#include <QXYSeries>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

class QAbstractAxis;
class QAction;
class QTextLayout;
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
std::vector<QPointF> thin_min_max(const double *xs, const double *ys, std::size_t n, double x0, double x1,
                                  int columns);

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
    velmoracore::run_in_background_or_here([held] { delete held; });
}

class PaintedLayer;

// The view a painted layer is drawn for: the ranges shown along x and y (axis units), the plot
// area's size in pixels of the scene and the device's pixel ratio, and the layer's colour.
struct LayerView {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    QRectF area; // the plot area in the scene
    qreal dpr = 1;
    QRgb color = 0;
    bool operator==(const LayerView &) const = default;
    bool valid() const { return x1 > x0 && y1 > y0 && area.width() >= 1 && area.height() >= 1; }
    // The image covers the device pixels the plot area touches, on the device's own grid.
    QSize pixels() const;
    // Where the plot area starts within the image, and its place in the scene.
    QPointF offset() const;
    QPointF image_at() const;
    // The plot area within the image, in the image's pixels.
    QRectF area_in_image() const { return QRectF(offset(), area.size() * dpr); }
};

// What a painted layer is drawn from, again for every view: the layer's rows on the axes'
// scales, made once in the task that prepared the layer and never changed after, shared by the
// layer and each drawing of it. A zoom, a pan or a resize draws what the rows hold in the new
// view, never a thinning made for another.
class LayerSource {
public:
    virtual ~LayerSource() = default;
    struct Drawn {
        QImage image;      // the plot area's pixels, transparent where nothing is
        qint64 items = 0;  // points, line vertices or bars drawn
        bool stopped = false; // asked to stop: no picture
    };
    // Any thread; throws nothing (a failure gives an empty image). A long drawing looks at
    // `stop` (and at the program's end) between chunks of its rows and then returns at once,
    // stopped, with no picture.
    virtual Drawn render(const LayerView &view, const std::atomic_bool *stop = nullptr) const = 0;
};

// True once a drawing should give up: its stop was asked for, or the program is ending.
bool drawing_stopped(const std::atomic_bool *stop);

// How a long line is stroked.
struct LineLook {
    double width = 1.5;
    Qt::PenStyle style = Qt::SolidLine;
    bool markers = false;
    double marker_size = 6.0;
};
// A long line painted from its points in their order (sorted by x or not, no NaN): each view
// strokes, per pixel column of the image, the first, lowest, highest and last point of each
// run of points within the column, clipped to the view. `thin` false strokes every point: the
// picture the thinned one must match.
std::shared_ptr<const LayerSource> line_source(std::vector<double> xs, std::vector<double> ys, LineLook look,
                                               bool thin = true);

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
    QPointer<PaintedLayer> painted;          // bars, long lines and scatter plots of many points
    QRectF bounds;                // data bounds in axis units
    bool from_zero = false;       // bars and histograms include the baseline
    std::int64_t data_points = 0; // values drawn (before thinning)

    // A histogram's edges and counts, a box plot's figures; empty for other layers (a painted
    // layer's rows are in its source).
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
    // A layer of more points than Qt's series draw in time (a scatter plot, a long line) and
    // every bar layer: what the axes paint it from, for each view.
    std::shared_ptr<const LayerSource> source;
};

// Scatter plots of more points than this are painted by the axes from their rows.
constexpr std::int64_t SCATTER_SERIES_POINTS = 1000;

class Axes;

// A layer the axes paint themselves: an image of the plot area drawn off the UI thread from
// the layer's source for the view shown, and drawn again whenever the view or the plot's size
// changes. Until the new image is there, a pan shows the last one moved to the new view.
// Bars: per pixel column (per row for horizontal bars) the extent of the bars that cover it,
// filled on whole pixels, so neighbouring bars meet without a seam and none is drawn twice.
// Scatter plots: one marker per occupied pixel, the last row's, in row order. Long lines: the
// extremes of each pixel column of the rows in view. Qt Charts fills long outlines in time that
// grows faster than their corners, and makes one item per scatter point.
class PaintedLayer : public QGraphicsObject {
    Q_OBJECT
public:
    // Shown over the plot while a view no picture stands in for is drawn.
    static inline const QString BUSY_TEXT = QStringLiteral("Drawing\u2026");

    PaintedLayer(QChart *chart, Axes *axes, QColor color, std::shared_ptr<const LayerSource> source,
                 std::vector<QRectF> rects = {}, bool horizontal = false);
    ~PaintedLayer() override;

    // Bars as thinned for the view of all the data (axis units).
    const std::vector<QRectF> &rects() const { return m_rects; }
    const std::shared_ptr<const LayerSource> &source() const { return m_source; }
    QColor color() const { return m_color; }
    void set_color(const QColor &c);

    // The bars of rects() as filled for the view shown: pixel rectangles, in scene coordinates.
    std::vector<QRect> bar_pixels() const;

    // The view shown now, for a device of that pixel ratio.
    LayerView current_view(qreal dpr) const;
    // True once the image shown is the one of the view shown (nothing being drawn).
    bool view_ready() const;
    // Items drawn in the image shown.
    qint64 drawn_items() const { return m_drawn_items; }
    // Draws the current view here and now (export of a figure, not the window's road).
    void settle(qreal dpr);

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

Q_SIGNALS:
    // The image of the view shown is there.
    void view_drawn();

private:
    void request(const LayerView &view);
    void start(const LayerView &view);
    void drawn(const LayerView &view, LayerSource::Drawn result);

    QChart *m_chart;
    QPointer<Axes> m_axes;
    QColor m_color;
    std::shared_ptr<const LayerSource> m_source;
    std::vector<QRectF> m_rects;
    bool m_horizontal;
    // The view asked for last, the one being drawn, and the image shown with its view.
    LayerView m_wanted;
    bool m_busy = false;
    LayerView m_drawing;
    qreal m_dpr = 1;
    QImage m_image;
    LayerView m_image_view;
    qint64 m_drawn_items = 0;
    // The running drawing's stop: asked for when the layer goes or the view moves on.
    std::shared_ptr<std::atomic_bool> m_stop;
};

// A start of a text that fits a width in a font: the text's first grapheme clusters (a bounded
// number of them) laid out once, and any room fitted from their advances without laying the
// text out again. Laying out costs time for every cluster, and Qt 6.4's FreeType engine loads
// each colour glyph (an emoji, a flag, a keycap, a ZWJ sequence) again, PNG decode included,
// every time it lays it out.
class TextStart {
public:
    // The most clusters laid out, whatever the room.
    static constexpr int MAX_CLUSTERS = 120;

    TextStart() = default;
    TextStart(const QString &text, const QFont &font);
    // The first `most_clusters` clusters measured one by one, without laying the text out: each
    // distinct cluster of a font is laid out once for the process (a label of ten flags lays out
    // one flag). The sum of their advances leaves out kerning and joining, and so may be a
    // little more than the text takes; no layout().
    static TextStart by_clusters(const QString &text, const QFont &font, int most_clusters);
    const QString &text() const { return m_text; }
    const QFont &font() const { return m_font; }
    bool same(const QString &text, const QFont &font) const { return text == m_text && font == m_font; }
    // Clusters laid out.
    int size() const { return int(m_ends.size()); }
    // How many of them fit `width` with a "…" after them, or all of them when the whole text fits.
    int fitting_clusters(qreal width) const;
    // The start of that many clusters, with "…" unless it is the whole text ("…" alone for none).
    QString start(int clusters) const;
    QString fitting(qreal width) const { return start(fitting_clusters(width)); }
    // True when that many clusters are the whole text.
    bool whole(int clusters) const { return clusters > 0 && clusters == size() && m_ends.back() == m_text.size(); }
    // The width of that start as fitted: its clusters' advances, with the "…"'s unless whole.
    qreal width(int clusters) const;
    // The clusters laid out, on one line; null for no text.
    const std::shared_ptr<const QTextLayout> &layout() const { return m_layout; }

private:
    QString m_text;
    QFont m_font;
    std::shared_ptr<const QTextLayout> m_layout;
    std::vector<qsizetype> m_ends; // code units to the end of each cluster laid out
    std::vector<qreal> m_widths;   // the width of the start up to each of them
    qreal m_ellipsis = 0;
};

// A title of the chart or of an axis shown as a picture of the start of its text that fits its
// room. Qt's chart measures and lays out a title's text several times at every layout: it is
// given the picture (an image of a given size, in rich text), which it measures and places
// without laying out any text. The picture is made again only when what it shows changes: the
// start, the font, the colour or the device's pixel ratio.
class FittedTitle {
public:
    // The rich text the chart is given for `text` fitted to `room` pixels; empty for no text.
    // `room` <= 1 (no layout yet) gives a short start. The start shown is kept while it fits the
    // room and no fewer clusters than fit `room - slack`, so a resize by a little makes no
    // new picture.
    const QString &fit(const QString &text, const QFont &font, const QColor &color, qreal room, qreal dpr,
                       qreal slack = 0);
    // The start shown ("…" when cut), and the size of its picture.
    const QString &shown() const { return m_shown; }
    QSizeF size() const { return m_size; }
    // Pictures made so far.
    int pictures() const { return m_pictures; }
    // The picture's source, as the rich text names it.
    const QString &source() const { return m_source; }
    // Draws the start shown with the picture's top left at `at`, as the chart draws a title's
    // text: glyph for glyph where its layout would put them. The picture is whole pixels wide:
    // `centred` where the chart centres it to a fraction of a pixel (an axis's title), the text
    // stands centred in it. Drawn once for each place on the device's pixels, then copied.
    void draw(QPainter *painter, const QPointF &at, bool centred) const;

private:
    TextStart m_start;
    int m_clusters = -1; // in the start shown
    std::shared_ptr<const QTextLayout> m_layout; // of the start shown
    qreal m_width = 0;                           // its own, within the picture's
    QString m_source;
    mutable QImage m_on_device;
    mutable QTransform m_on_device_transform;
    QString m_shown;
    QColor m_color;
    qreal m_dpr = 0;
    QSizeF m_size;
    QString m_html;
    int m_pictures = 0;
};

// Pictures of the category labels an axis shows, by the name their rich text gives them. Qt's
// axis measures, elides and lays out each label's text several times at every layout of the
// chart (a colour glyph's picture decoded each time): it is given a picture of a known size
// instead, laid out once here and drawn by the title drawer.
class LabelPictures {
public:
    struct Picture {
        QString shown; // the start it shows
        QString source; // the name its rich text gives it
        QString html;   // what the axis is given
        QImage image;  // at the device's pixel ratio
        QSizeF size;
    };
    // The picture of `shown` in that font and colour; made when it is not there yet.
    const Picture &of(const QString &shown, const QFont &font, const QColor &color, qreal dpr);
    // The picture a rich text names ("#" and a number after the name tell twins apart); null for none.
    const Picture *named(const QString &source) const;
    // Lets go of every picture but those named.
    void keep_only(const QSet<QString> &sources);
    // Pictures made so far, and held now.
    int made() const { return m_made; }
    qsizetype held() const { return m_pictures.size(); }

private:
    QHash<QString, std::shared_ptr<Picture>> m_pictures; // by source
    QHash<QString, QString> m_sources;                        // by shown text, font, colour and ratio
    int m_made = 0;
};

class Axes;

// Draws the pictures of a figure's titles in the chart's own title items: each as the text it
// shows (a picture drawn by Qt's image handler sits a fraction of a pixel away from where the
// text would, and an axis title is rotated as a picture, not as glyphs). A picture it does not
// know (its axes gone) is drawn as it is.
class TitleDrawer : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    // It lives as long as the chart whose items it draws, which may outlive the axes; so do the
    // label pictures it draws.
    TitleDrawer(Axes *axes, std::shared_ptr<LabelPictures> labels, QObject *parent);
    QSizeF intrinsicSize(QTextDocument *doc, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int position,
                    const QTextFormat &format) override;

private:
    QPointer<Axes> m_axes;
    std::shared_ptr<LabelPictures> m_labels;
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
    // What it shows of each label and of its title: a start that fits its width.
    QStringList shown_labels() const;
    QString shown_title() const { return m_shown_title.text(); }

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
    // Laid out once: a legend is measured and painted many times.
    QList<QStaticText> m_shown_labels;
    QStaticText m_shown_title;
    QSizeF m_content_size;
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
    // The titles as the chart shows them.
    const FittedTitle &shown_xlabel() const { return m_xtitle; }
    const FittedTitle &shown_ylabel() const { return m_ytitle; }
    const FittedTitle &shown_title() const { return m_charttitle; }
    // The title whose picture has that source; null for none.
    const FittedTitle *title_of(const QString &source) const;
    // What a category label handed to an axis shows (the start of its category); its text for
    // any other label.
    QString shown_label(const QString &label) const;
    const LabelPictures &label_pictures() const { return *m_label_pictures; }
    // Has the chart's text items draw the titles' and labels' pictures with the title drawer.
    void adopt_title_items();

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
    // Has every painted layer draw the view shown again.
    void rethin();
    // True when every painted layer shows the image of the view shown.
    bool views_ready() const;
    // The range shown along x and y (axis units); false before the axes exist.
    bool view_range(double &x0, double &x1, double &y0, double &y1) const;
    // Puts the ticks of the number axes on round values for the range shown and the plot's size.
    void fit_number_ticks();
    // Labels every n-th category of a text axis, n as small as lets each label read whole in
    // the plot area's size and the range shown; run again as either changes.
    void fit_category_labels();
    // Gives the axes and the chart titles that fit their room: the picture of a start of each
    // label, since the chart lays out the text it is given several times at every layout.
    void fit_titles();

protected:
    // A resize of the chart fits the titles before its layout measures them.
    bool eventFilter(QObject *watched, QEvent *event) override;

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
    FittedTitle m_xtitle, m_ytitle, m_charttitle;
    std::shared_ptr<LabelPictures> m_label_pictures = std::make_shared<LabelPictures>();
    QPointer<TitleDrawer> m_title_drawer; // the chart's
    // The chart's size when its plot area was last laid out: the margins around that area.
    QSizeF m_laid_out_size;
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
    // The starts of the categories labelled, each laid out once, by axis and category: a label
    // is fitted to any room from its clusters' advances.
    QHash<quint64, TextStart> m_label_starts;
    // The pictures each axis shows, and the ones it showed before (its items show them until
    // the chart lays them out again).
    QStringList m_label_sources[2][2];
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
    void paintEvent(QPaintEvent *e) override;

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

    // The figure as shown, each painted layer drawn for its view first (on this thread: for
    // export and tests, not the window's road).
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

    // Renders once the painted layers show the view, and writes off the UI thread;
    // image_saved reports the end.
    void save_figure(const QString &path);

Q_SIGNALS:
    void image_saved(const QString &path, bool ok, const QString &error);

private:
    void on_save();
    QPointer<PlotCanvas> m_canvas;
    QPointer<Axes> m_axes;
    QAction *m_home, *m_zoom, *m_pan, *m_save;
    int m_save_waits = 0; // turns a save waited for the painted layers' view
};

} // namespace velmora::plot
