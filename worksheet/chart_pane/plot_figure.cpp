#include "worksheet/chart_pane/plot_figure.h"

#include "app/bounded_text/text_bounds.h"
#include "appdefs/app_def.h"
#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QAreaSeries>
#include <QBuffer>
#include <QCoreApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QScatterSeries>
#include <QSet>
#include <QTextDocument>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <QValueAxis>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora::plot {

using velmoracore::Column;
using velmoracore::DataFrame;
using velmoracore::DType;

namespace {

std::atomic<int> g_chunk_size{AppDef::GRAPH_PATH_CHUNK_SIZE};
std::atomic<bool> g_dark{false};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The ten-colour cycle every new layer takes its colour from.
const QList<QColor> &palette() {
    static const QList<QColor> p{QColor(0x1f77b4), QColor(0xff7f0e), QColor(0x2ca02c), QColor(0xd62728),
                                 QColor(0x9467bd), QColor(0x8c564b), QColor(0xe377c2), QColor(0x7f7f7f),
                                 QColor(0xbcbd22), QColor(0x17becf)};
    return p;
}

QString op_title(const QString &op) {
    static const QHash<QString, QString> t{{"plot", "a line plot"},     {"hist", "a histogram"},
                                           {"boxplot", "a box plot"},   {"bar", "bars"},
                                           {"barh", "horizontal bars"}, {"scatter", "a scatter plot"}};
    return t.value(op, op);
}

void check_options(const QString &op, const Options &opts) {
    const QStringList known = option_names(op);
    for (auto it = opts.begin(); it != opts.end(); ++it) {
        const QString &name = it.key();
        if (name == QLatin1String("data") || (op == QLatin1String("scatter") && (name == "s" || name == "c")))
            throw velmoracore::TypeError(QStringLiteral("The option '%1' is given twice: %2 sets it itself.")
                                             .arg(name, op_title(op)));
        if (!known.contains(name))
            throw velmoracore::ValueError(
                QStringLiteral("Unknown option '%1' for %2. Options it takes: %3.").arg(name, op_title(op), known.join(", ")));
    }
}

QString option_text(const QVariant &v) {
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    return v.toString();
}

std::optional<double> number_option(const Options &opts, const QString &name, double lo, double hi) {
    auto it = opts.find(name);
    if (it == opts.end())
        return std::nullopt;
    const QVariant &v = it.value();
    const int t = v.typeId();
    if (t != QMetaType::Int && t != QMetaType::LongLong && t != QMetaType::Double)
        throw velmoracore::ValueError(
            QStringLiteral("The option '%1' needs a number, not '%2'.").arg(name, option_text(v)));
    const double d = v.toDouble();
    if (!(d >= lo && d <= hi))
        throw velmoracore::ValueError(QStringLiteral("The option '%1' must lie between %2 and %3, not %4.")
                                          .arg(name)
                                          .arg(lo)
                                          .arg(hi)
                                          .arg(d));
    return d;
}

std::optional<QColor> color_option(const Options &opts) {
    auto it = opts.find(QStringLiteral("color"));
    if (it == opts.end())
        return std::nullopt;
    const QString text = option_text(it.value()).trimmed();
    static const QHash<QString, QColor> short_names{
        {"b", QColor(0x1f77b4)}, {"g", QColor(0x2ca02c)}, {"r", QColor(0xd62728)}, {"c", QColor(0x17becf)},
        {"m", QColor(0xe377c2)}, {"y", QColor(0xbcbd22)}, {"k", QColor(Qt::black)}, {"w", QColor(Qt::white)}};
    if (short_names.contains(text))
        return short_names.value(text);
    if (text.size() == 2 && text[0].toLower() == 'c' && text[1].isDigit())
        return palette()[text[1].digitValue()];
    QColor c = QColor::fromString(text.toLower());
    if (!c.isValid())
        throw velmoracore::ValueError(
            QStringLiteral("The option 'color' needs a colour name or #rrggbb, not '%1'.").arg(text));
    return c;
}

Qt::PenStyle line_style_option(const Options &opts) {
    auto it = opts.find(QStringLiteral("linestyle"));
    if (it == opts.end())
        return Qt::SolidLine;
    const QString t = option_text(it.value()).trimmed();
    static const QHash<QString, Qt::PenStyle> styles{
        {"-", Qt::SolidLine},     {"solid", Qt::SolidLine},     {"--", Qt::DashLine},
        {"dashed", Qt::DashLine}, {":", Qt::DotLine},           {"dotted", Qt::DotLine},
        {"-.", Qt::DashDotLine},  {"dashdot", Qt::DashDotLine}, {"none", Qt::NoPen}};
    if (!styles.contains(t))
        throw velmoracore::ValueError(
            QStringLiteral("The option 'linestyle' takes '-', '--', ':' or '-.', not '%1'.").arg(t));
    return styles.value(t);
}

// Marker shapes by their usual one-letter names; none for "" or "none".
std::optional<QScatterSeries::MarkerShape> marker_option(const Options &opts, bool *given) {
    *given = false;
    auto it = opts.find(QStringLiteral("marker"));
    if (it == opts.end())
        return std::nullopt;
    const QString t = option_text(it.value()).trimmed();
    static const QHash<QString, QScatterSeries::MarkerShape> shapes{
        {"o", QScatterSeries::MarkerShapeCircle},   {".", QScatterSeries::MarkerShapeCircle},
        {"s", QScatterSeries::MarkerShapeRectangle}, {"d", QScatterSeries::MarkerShapeRotatedRectangle},
        {"D", QScatterSeries::MarkerShapeRotatedRectangle}, {"^", QScatterSeries::MarkerShapeTriangle},
        {"*", QScatterSeries::MarkerShapeStar},     {"p", QScatterSeries::MarkerShapePentagon}};
    if (t.isEmpty() || t == QLatin1String("none"))
        return std::nullopt;
    if (!shapes.contains(t))
        throw velmoracore::ValueError(
            QStringLiteral("The option 'marker' takes o . s d ^ * p or none, not '%1'.").arg(t));
    *given = true;
    return shapes.value(t);
}

const Column &column_of(const DataFrame &data, const QString &name) {
    const int i = data.col_index(name);
    if (i < 0)
        throw velmoracore::KeyError(QStringLiteral("The column '%1' is not in the data.").arg(name));
    return data.column(i);
}

bool is_text(DType t) { return t == DType::OBJECT || t == DType::CATEGORY; }

// The label step a text axis was last labelled with.
constexpr char LABEL_STEP[] = "vmr_label_step";
// Bars of one layer at most: one per pixel column of the graph's width.
constexpr std::size_t MAX_BARS_DRAWN = std::size_t(AppDef::GRAPH_FIG_SIZE_WIDTH);
// How much finer than a pixel column a long line's kept points are: zooms to this depth show
// each column's extremes.
constexpr int LINE_ZOOM_DETAIL = 16;
// Box plot outliers drawn at most: one per pixel along the value axis.
constexpr std::size_t MAX_OUTLIERS_DRAWN = std::size_t(AppDef::GRAPH_FIG_SIZE_WIDTH);
// Qt Charts' padding on either side of an axis label.
constexpr double AXIS_LABEL_PADDING = 4.0;

// Numbers of a value column (heights, lengths, sizes): texts are refused, the refusal saying
// which axis takes what where the graph has another that takes texts (hint).
std::vector<double> numbers_of(const Column &c, const QString &name, const QString &what, const QString &hint = {}) {
    if (is_text(c.dtype()) || c.dtype() == DType::DATETIME)
        throw velmoracore::TypeError(
            QStringLiteral("%1 needs numbers; the column '%2' holds %3.%4")
                .arg(what, name, c.dtype() == DType::DATETIME ? QStringLiteral("date-times") : QStringLiteral("texts"),
                     hint.isEmpty() ? QString() : QLatin1Char(' ') + hint));
    std::vector<double> out(std::size_t(c.size()));
    const bool td = c.dtype() == DType::TIMEDELTA;
    for (std::int64_t i = 0; i < c.size(); ++i)
        out[std::size_t(i)] = c.is_na(i) ? NaN : (td ? double(c.value<std::int64_t>(i)) / 1e9 : c.as_double(i));
    return out;
}

QRectF bounds_of(const std::vector<double> &xs, const std::vector<double> &ys) {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (std::isnan(xs[i]) || std::isnan(ys[i]))
            continue;
        x0 = std::min(x0, xs[i]);
        x1 = std::max(x1, xs[i]);
        y0 = std::min(y0, ys[i]);
        y1 = std::max(y1, ys[i]);
    }
    if (x0 > x1)
        return {};
    return QRectF(QPointF(x0, y0), QPointF(x1, y1));
}

QRectF unite(const QRectF &a, const QRectF &b) {
    if (a.isNull() && a.topLeft() == QPointF())
        return b;
    if (b.isNull() && b.topLeft() == QPointF())
        return a;
    return QRectF(QPointF(std::min(a.left(), b.left()), std::min(a.top(), b.top())),
                  QPointF(std::max(a.right(), b.right()), std::max(a.bottom(), b.bottom())));
}

// Linear-interpolation quantile of sorted values (numpy's default).
double quantile_sorted(const std::vector<double> &v, double q) {
    if (v.empty())
        return NaN;
    const double pos = q * double(v.size() - 1);
    const std::size_t lo = std::size_t(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

QString number_label(double v) { return QString::number(v, 'g', 4); }

// Moves the rows that have both positions to the front, in order, and drops the others;
// kept(i, j) is told that row i now stands at j.
template <class Kept>
void keep_placed_rows(std::vector<double> &xs, std::vector<double> &ys, Kept kept) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (std::isnan(xs[i]) || std::isnan(ys[i]))
            continue;
        kept(i, j);
        xs[j] = xs[i];
        ys[j] = ys[i];
        ++j;
    }
    xs.resize(j);
    ys.resize(j);
}

} // namespace

QStringList option_names(const QString &operation) {
    static const QStringList common{"color", "label", "alpha", "zorder"};
    static const QHash<QString, QStringList> extra{
        {"plot", {"linestyle", "linewidth", "marker", "markersize"}},
        {"hist", {"bins", "rwidth"}},
        {"boxplot", {"vert"}},
        {"bar", {}},
        {"barh", {}},
        {"scatter", {"marker", "markersize"}}};
    if (!extra.contains(operation))
        return {};
    return common + extra.value(operation);
}

int path_chunk_size() { return g_chunk_size.load(); }
void set_path_chunk_size(int points) { g_chunk_size.store(std::max(2, points)); }
void use_dark_style(bool dark) { g_dark.store(dark); }
bool dark_style() { return g_dark.load(); }

std::vector<QPointF> thin_min_max(const std::vector<double> &xs, const std::vector<double> &ys, double x0,
                                  double x1, int columns) {
    return thin_min_max(xs.data(), ys.data(), std::min(xs.size(), ys.size()), x0, x1, columns);
}

std::vector<QPointF> thin_min_max(const double *xs, const double *ys, std::size_t n, double x0, double x1,
                                  int columns) {
    std::vector<QPointF> out;
    if (n == 0 || columns < 1)
        return out;
    if (!(x1 > x0)) {
        x0 = -INFINITY;
        x1 = INFINITY;
    }
    const double width = std::isfinite(x1 - x0) ? (x1 - x0) : 0.0;
    auto col_of = [&](double x) {
        if (width <= 0)
            return 0;
        return std::clamp(int((x - x0) / width * columns), 0, columns - 1);
    };
    std::int64_t before = -1, after = -1;
    int cur = -1;
    std::int64_t lo = -1, hi = -1;
    auto flush = [&] {
        if (lo < 0)
            return;
        const std::int64_t a = std::min(lo, hi), b = std::max(lo, hi);
        out.emplace_back(xs[std::size_t(a)], ys[std::size_t(a)]);
        if (b != a)
            out.emplace_back(xs[std::size_t(b)], ys[std::size_t(b)]);
        lo = hi = -1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double x = xs[i], y = ys[i];
        if (std::isnan(x) || std::isnan(y))
            continue;
        if (x < x0) {
            before = std::int64_t(i);
            continue;
        }
        if (x > x1) {
            if (after < 0)
                after = std::int64_t(i);
            continue;
        }
        const int c = col_of(x);
        if (c != cur) {
            flush();
            cur = c;
        }
        if (lo < 0 || y < ys[std::size_t(lo)])
            lo = std::int64_t(i);
        if (hi < 0 || y > ys[std::size_t(hi)])
            hi = std::int64_t(i);
    }
    flush();
    if (before >= 0)
        out.insert(out.begin(), QPointF(xs[std::size_t(before)], ys[std::size_t(before)]));
    if (after >= 0)
        out.emplace_back(xs[std::size_t(after)], ys[std::size_t(after)]);
    return out;
}

Ticks nice_ticks(double lo, double hi, int max_ticks) {
    Ticks t;
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return t;
    if (hi < lo)
        std::swap(lo, hi);
    max_ticks = std::max(1, max_ticks);
    const double span = hi - lo;
    if (!(span > 0)) {
        // One value: one tick on it, labelled as it reads.
        t.first = lo + 0.0;
        t.count = 1;
        auto off = [&](int d) {
            const double scaled = lo * std::pow(10.0, d);
            return std::fabs(scaled - std::round(scaled)) > 1e-9 * std::max(1.0, std::fabs(scaled));
        };
        while (t.decimals < 6 && off(t.decimals))
            ++t.decimals;
        return t;
    }
    const double mag = std::pow(10.0, std::floor(std::log10(span / max_ticks)));
    for (double m : {1.0, 2.0, 5.0, 10.0, 20.0}) {
        t.step = m * mag;
        // A tick at each whole multiple of the step inside the range; rounding never adds one
        // past its ends.
        const double a = std::ceil(lo / t.step - 1e-9), b = std::floor(hi / t.step + 1e-9);
        t.count = int(b - a + 1);
        t.first = a * t.step + 0.0; // no "-0"
        if (t.count <= max_ticks)
            break;
    }
    t.decimals = std::max(0, int(-std::floor(std::log10(t.step) + 1e-9)));
    return t;
}

// ---- PaintedLayer

namespace {

QPainterPath marker_path(QScatterSeries::MarkerShape shape, double d) {
    QPainterPath path;
    const double r = d / 2;
    auto polygon = [&](int corners, double start, double inner) {
        QPolygonF poly;
        const int n = inner > 0 ? corners * 2 : corners;
        for (int i = 0; i < n; ++i) {
            const double rr = inner > 0 && i % 2 ? r * inner : r;
            const double ang = start + 2 * M_PI * i / n;
            poly << QPointF(rr * std::cos(ang), rr * std::sin(ang));
        }
        path.addPolygon(poly);
        path.closeSubpath();
    };
    switch (shape) {
    case QScatterSeries::MarkerShapeRectangle:
        path.addRect(-r, -r, d, d);
        break;
    case QScatterSeries::MarkerShapeRotatedRectangle:
        polygon(4, 0, 0);
        break;
    case QScatterSeries::MarkerShapeTriangle:
        polygon(3, -M_PI / 2, 0);
        break;
    case QScatterSeries::MarkerShapeStar:
        polygon(5, -M_PI / 2, 0.45);
        break;
    case QScatterSeries::MarkerShapePentagon:
        polygon(5, -M_PI / 2, 0);
        break;
    default:
        path.addEllipse(QPointF(0, 0), r, r);
    }
    return path;
}

// Bars (axis units, each from the baseline) as filled for a view over `area`: per pixel line
// along the axis the bars stand on, the extent of the bars that cover it, as whole pixels in
// the coordinates of `area`.
std::vector<QRect> bar_pixel_rects(const std::vector<QRectF> &rects, bool horizontal, double x0, double x1, double y0,
                                   double y1, const QRectF &area) {
    std::vector<QRect> out;
    if (rects.empty() || area.width() < 1 || area.height() < 1 || !(x1 > x0) || !(y1 > y0))
        return out;
    auto px = [&](double v) { return area.left() + (v - x0) / (x1 - x0) * area.width(); };
    auto py = [&](double v) { return area.bottom() - (v - y0) / (y1 - y0) * area.height(); };
    // Along: the axis the bars stand on (x for bars, y for horizontal bars), in pixels.
    const double along_lo = horizontal ? area.top() : area.left();
    const double along_hi = horizontal ? area.bottom() : area.right();
    const int first = int(std::floor(along_lo)), last = int(std::ceil(along_hi)) - 1;
    if (last < first)
        return out;
    const int n = last - first + 1;
    // Per pixel line: the nearest and furthest pixel edge across it.
    std::vector<int> lo(std::size_t(n), std::numeric_limits<int>::max()), hi(std::size_t(n), std::numeric_limits<int>::min());
    struct Span {
        double a, b, c, d; // along from a to b, across from c to d
    };
    std::vector<Span> spans;
    spans.reserve(rects.size());
    // Far outside the plot, pixel numbers would overflow; the clip keeps what shows.
    const double big = 1e7;
    for (const QRectF &r : rects) {
        double a, b, c, d;
        if (horizontal) {
            a = py(r.bottom()), b = py(r.top()); // r: x from 0 to the length, y the band
            c = px(r.left()), d = px(r.right());
        } else {
            a = px(r.left()), b = px(r.right());
            c = py(r.top()), d = py(r.bottom());
        }
        if (a > b)
            std::swap(a, b);
        if (c > d)
            std::swap(c, d);
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d))
            continue;
        if (b < along_lo - 1 || a > along_hi + 1)
            continue;
        spans.push_back({std::clamp(a, -big, big), std::clamp(b, -big, big), std::clamp(c, -big, big), std::clamp(d, -big, big)});
    }
    std::sort(spans.begin(), spans.end(), [](const Span &l, const Span &r) { return l.a < r.a; });
    // In order along the axis: a gap narrower than a pixel cannot be drawn
    // whole: it would fall on some pixel lines and not others, as stripes the data do not have.
    for (std::size_t i = 0; i + 1 < spans.size(); ++i)
        if (spans[i + 1].a > spans[i].b && spans[i + 1].a - spans[i].b < 1.0)
            spans[i].b = spans[i + 1].a;
    for (const Span &sp : spans) {
        const double a = sp.a, b = sp.b, c = sp.c, d = sp.d;
        // The pixel lines whose middle the bar covers; a bar narrower than that keeps the one
        // its middle falls in, so no bar goes missing and neighbours never share a line twice.
        int l0 = int(std::ceil(a - 0.5)), l1 = int(std::ceil(b - 0.5)) - 1;
        if (l1 < l0)
            l0 = l1 = int(std::floor((a + b) / 2));
        l0 = std::max(l0, first);
        l1 = std::min(l1, last);
        int e0 = int(std::lround(c)), e1 = int(std::lround(d));
        if (e1 == e0)
            e1 = e0 + 1; // a bar of any length shows
        for (int l = l0; l <= l1; ++l) {
            lo[std::size_t(l - first)] = std::min(lo[std::size_t(l - first)], e0);
            hi[std::size_t(l - first)] = std::max(hi[std::size_t(l - first)], e1);
        }
    }
    // Neighbouring lines of the same extent as one rectangle.
    for (int i = 0; i < n;) {
        if (lo[std::size_t(i)] > hi[std::size_t(i)]) {
            ++i;
            continue;
        }
        int j = i + 1;
        while (j < n && lo[std::size_t(j)] == lo[std::size_t(i)] && hi[std::size_t(j)] == hi[std::size_t(i)])
            ++j;
        const int l = first + i, e0 = lo[std::size_t(i)], e1 = hi[std::size_t(i)];
        out.push_back(horizontal ? QRect(QPoint(e0, l), QPoint(e1 - 1, first + j - 1))
                                 : QRect(QPoint(l, e0), QPoint(first + j - 1, e1 - 1)));
        i = j;
    }
    return out;
}

} // namespace

QSize LayerView::pixels() const {
    return QSize(int(std::ceil(area.right() * dpr) - std::floor(area.left() * dpr)),
                 int(std::ceil(area.bottom() * dpr) - std::floor(area.top() * dpr)));
}

QPointF LayerView::offset() const {
    return QPointF(area.left() * dpr - std::floor(area.left() * dpr), area.top() * dpr - std::floor(area.top() * dpr));
}

QPointF LayerView::image_at() const {
    return QPointF(std::floor(area.left() * dpr) / dpr, std::floor(area.top() * dpr) / dpr);
}

PaintedLayer::PaintedLayer(QChart *chart, Axes *axes, QColor color, std::shared_ptr<const LayerSource> source,
                           std::vector<QRectF> rects, bool horizontal)
    : QGraphicsObject(chart), m_chart(chart), m_axes(axes), m_color(std::move(color)), m_source(std::move(source)),
      m_rects(std::move(rects)), m_horizontal(horizontal) {
    // Above the grid and axes, among the series; Axes::sync orders it with them.
    setZValue(4);
    // The canvas's zoom and pan take the mouse over the plot, as with Qt's own series.
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    connect(chart, &QChart::plotAreaChanged, this, [this] {
        prepareGeometryChange();
        update();
    });
}

PaintedLayer::~PaintedLayer() {
    // A drawing still running for this layer gives up: no one will show it.
    if (m_stop)
        m_stop->store(true);
    // The rows of a large layer take the UI thread tenths of a second to free; a drawing still
    // running holds its own share and frees them where it ends.
    free_in_background(std::move(m_source));
    free_in_background(std::move(m_rects));
}

void PaintedLayer::set_color(const QColor &c) {
    m_color = c;
    update();
}

QRectF PaintedLayer::boundingRect() const { return m_chart ? m_chart->plotArea() : QRectF(); }

std::vector<QRect> PaintedLayer::bar_pixels() const {
    double x0, x1, y0, y1;
    if (!m_axes || !m_chart || !m_axes->view_range(x0, x1, y0, y1))
        return {};
    return bar_pixel_rects(m_rects, m_horizontal, x0, x1, y0, y1, m_chart->plotArea());
}

LayerView PaintedLayer::current_view(qreal dpr) const {
    LayerView v;
    if (!m_chart || !m_axes || !m_axes->view_range(v.x0, v.x1, v.y0, v.y1))
        return {};
    v.area = m_chart->plotArea();
    v.dpr = dpr;
    v.color = m_color.rgba();
    return v;
}

bool PaintedLayer::view_ready() const {
    const LayerView now = current_view(m_dpr);
    return !m_busy && (!now.valid() || (m_image_view == now && !m_image.isNull()));
}

void PaintedLayer::settle(qreal dpr) {
    m_dpr = dpr;
    const LayerView now = current_view(dpr);
    if (!now.valid() || !m_source || (m_image_view == now && !m_image.isNull()))
        return;
    LayerSource::Drawn d = m_source->render(now);
    m_wanted = now;
    m_image = std::move(d.image);
    m_image_view = now;
    m_drawn_items = d.items;
    update();
}

namespace {
// The same scale on the same area: b is a pan of a (or a itself).
bool same_scale(const LayerView &a, const LayerView &b) {
    auto same = [](double l, double r) { return std::abs(l - r) <= 1e-9 * std::max(std::abs(l), std::abs(r)); };
    return a.area == b.area && a.dpr == b.dpr && a.color == b.color && same(a.x1 - a.x0, b.x1 - b.x0) &&
           same(a.y1 - a.y0, b.y1 - b.y0);
}
} // namespace

void PaintedLayer::request(const LayerView &view) {
    if (view == m_wanted && (m_busy || m_image_view == view))
        return;
    m_wanted = view;
    if (!m_busy)
        start(view);
    else if (m_stop && !same_scale(m_drawing, view))
        // A zoom or a resize leaves nothing of the drawing under way to show; a pan keeps it,
        // moved, until the next one is there.
        m_stop->store(true);
}

void PaintedLayer::start(const LayerView &view) {
    if (!m_source || !view.valid())
        return;
    m_busy = true;
    QPointer<PaintedLayer> self(this);
    std::shared_ptr<const LayerSource> source = m_source;
    m_stop = std::make_shared<std::atomic_bool>(false);
    m_drawing = view;
    // Where no thread can be had the layer is drawn here, late but drawn.
    velmoracore::run_in_background_or_here([self, source, view, stop = m_stop] {
        auto result = std::make_shared<LayerSource::Drawn>();
        try {
            *result = source->render(view, stop.get());
        } catch (...) {
            *result = {};
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, view, result] {
                if (self)
                    self->drawn(view, std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

void PaintedLayer::drawn(const LayerView &view, LayerSource::Drawn result) {
    m_busy = false;
    m_stop.reset();
    // A drawing stopped for a view moved on is followed by the latest; one stopped by the
    // program's end by nothing.
    if (result.stopped) {
        if (!velmoracore::background_ending())
            start(m_wanted);
        return;
    }
    m_image = std::move(result.image);
    m_image_view = view;
    m_drawn_items = result.items;
    update();
    // The view moved on while this one was drawn: the latest only, never each one between.
    if (!(m_wanted == view))
        start(m_wanted);
    else
        Q_EMIT view_drawn();
}

void PaintedLayer::paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) {
    if (!m_chart || !m_axes)
        return;
    m_dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
    const LayerView now = current_view(m_dpr);
    if (!now.valid())
        return;
    request(now);
    const QRectF area = m_chart->plotArea();
    // While the view shown is being drawn and no picture of it can stand in, the plot says so:
    // an empty plot would read as rows that are not there.
    const auto busy_sign = [&] {
        p->save();
        p->setPen(m_chart->palette().color(QPalette::Text));
        p->drawText(area, Qt::AlignCenter, BUSY_TEXT);
        p->restore();
    };
    if (m_image.isNull() || !m_image_view.valid()) {
        busy_sign();
        return;
    }
    p->save();
    p->setClipRect(area);
    const LayerView &iv = m_image_view;
    if (iv == now) {
        p->drawImage(now.image_at(), m_image);
    } else if (same_scale(iv, now)) {
        // A pan: the last image moved to where its view lies in this one, exact where they
        // meet, until the drawing of this one comes. A zoom or a resize shows nothing
        // meanwhile: a stretched image would show what the data do not hold.
        const QPointF shift((iv.x0 - now.x0) / (now.x1 - now.x0) * area.width(),
                            -(iv.y0 - now.y0) / (now.y1 - now.y0) * area.height());
        p->drawImage(now.image_at() + shift, m_image);
    } else {
        busy_sign();
    }
    p->restore();
}

// ---- CategoryList

std::string_view CategoryList::view(qsizetype i) const {
    const std::uint64_t from = i == 0 ? 0 : d->ends[std::size_t(i) - 1];
    return std::string_view(d->text).substr(from, d->ends[std::size_t(i)] - from);
}

QString CategoryList::operator[](qsizetype i) const {
    const std::string_view v = view(i);
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

void CategoryList::detach() {
    if (!d)
        d = std::make_shared<Data>();
    else if (d.use_count() > 1)
        d = std::make_shared<Data>(*d);
}

void CategoryList::append(std::string_view utf8) {
    detach();
    d->text.append(utf8);
    d->ends.push_back(d->text.size());
}

void CategoryList::append(const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    append(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

void CategoryList::pop_back() {
    detach();
    d->ends.pop_back();
    d->text.resize(d->ends.empty() ? 0 : d->ends.back());
}

QStringList CategoryList::to_list() const {
    QStringList out;
    out.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        out << (*this)[i];
    return out;
}

bool CategoryList::operator==(const QStringList &other) const {
    if (other.size() != size())
        return false;
    for (qsizetype i = 0; i < size(); ++i)
        if ((*this)[i] != other[i])
            return false;
    return true;
}

// ---- Artist

QColor Artist::scale_color(double t) {
    // A perceptually even dark-blue to yellow scale.
    static const QList<QColor> stops{QColor(0x440154), QColor(0x3b528b), QColor(0x21918c), QColor(0x5ec962),
                                     QColor(0xfde725)};
    if (std::isnan(t))
        return QColor(0x808080);
    t = std::clamp(t, 0.0, 1.0) * double(stops.size() - 1);
    const int i = std::min(int(t), int(stops.size()) - 2);
    const double f = t - i;
    const QColor &a = stops[i], &b = stops[i + 1];
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * f), float(a.greenF() + (b.greenF() - a.greenF()) * f),
                            float(a.blueF() + (b.blueF() - a.blueF()) * f));
}

double Artist::marker_size_for(double v) const {
    constexpr double smallest = 4.0, largest = 24.0;
    if (std::isnan(v))
        return smallest;
    if (!(size_max > size_min))
        return (smallest + largest) / 2;
    return smallest + (largest - smallest) * (v - size_min) / (size_max - size_min);
}


LegendElements Artist::legend_elements(const QString &prop, double sample_alpha) const {
    LegendElements out;
    auto samples = [](double lo, double hi) {
        std::vector<double> v;
        if (!(hi > lo)) {
            v.push_back(lo);
            return v;
        }
        for (int i = 0; i < 5; ++i)
            v.push_back(lo + (hi - lo) * i / 4.0);
        return v;
    };
    if (prop == QLatin1String("sizes")) {
        if (size_column.isEmpty() || std::isnan(size_min))
            return out;
        for (double v : samples(size_min, size_max)) {
            LegendHandle h;
            h.shape = LegendHandle::Shape::MARKER;
            h.color = color;
            h.size = marker_size_for(v);
            h.alpha = sample_alpha;
            out.handles.append(h);
            out.labels.append(number_label(v));
        }
        return out;
    }
    if (color_column.isEmpty())
        return out;
    if (color_is_category) {
        for (int i = 0; i < color_categories.size(); ++i) {
            LegendHandle h;
            h.shape = LegendHandle::Shape::MARKER;
            h.color = palette()[i % palette().size()];
            h.alpha = sample_alpha;
            out.handles.append(h);
            out.labels.append(color_categories[i]);
        }
        return out;
    }
    if (std::isnan(color_min))
        return out;
    for (double v : samples(color_min, color_max)) {
        LegendHandle h;
        h.shape = LegendHandle::Shape::MARKER;
        h.color = scale_color(color_max > color_min ? (v - color_min) / (color_max - color_min) : 0.5);
        h.alpha = sample_alpha;
        out.handles.append(h);
        out.labels.append(number_label(v));
    }
    return out;
}

// ---- PlotLegend

namespace {
const QStringList &legend_locs() {
    static const QStringList l{"best",       "upper right",  "upper left",   "lower left",
                               "lower right", "right",       "center left",  "center right",
                               "lower center", "upper center", "center"};
    return l;
}
constexpr double kRow = 18.0, kHandle = 26.0, kPad = 6.0;
// What a title lays out before the chart has a size.
constexpr int UNSIZED_TITLE_CLUSTERS = 24;
// The widest a legend's label is drawn.
constexpr double kLabelWidth = 320.0;
// Kept between a title and the edge of its room: the chart measures a title a pixel or two wider
// than its picture, and elides one its room does not hold.
constexpr double kTitleSpare = 4.0;
constexpr QChar kEllipsis(0x2026);
// The most clusters a category's label shows, whatever its room: a label names its category, and
// Qt lays an axis's labels out tens of times as a chart is shown and resized.
constexpr int CATEGORY_LABEL_CLUSTERS = 24;

QStaticText static_text(const QString &text, const QFont &font) {
    QStaticText t(text);
    t.setTextFormat(Qt::PlainText);
    t.prepare(QTransform(), font);
    return t;
}

// A text on one line in a font, laid out as a document lays out a block of it.
std::shared_ptr<const QTextLayout> line_layout(const QString &text, const QFont &font) {
    auto layout = std::make_shared<QTextLayout>(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    layout->createLine();
    layout->endLayout();
    return layout;
}

qreal line_width(const QTextLayout &layout) {
    return layout.lineCount() ? layout.lineAt(0).naturalTextWidth() : 0;
}
} // namespace

namespace {
// The start of a category's text a label may show at most, decoded from the start of its
// UTF-8 only: a value of a million characters is never made whole into a text to label it.
QString category_start(const CategoryList &list, qsizetype i) {
    const std::string_view v = list.view(i);
    if (v.empty())
        return QStringLiteral(" ");
    // One cluster more than a label lays out, three bytes for each code unit at most.
    constexpr std::size_t most = std::size_t(TextBounds::SHOWN_CLUSTERS + 1) * TextBounds::CHARS_PER_CLUSTER * 3;
    if (v.size() <= most)
        return QString::fromUtf8(v.data(), qsizetype(v.size()));
    std::size_t n = most;
    while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80)
        --n;
    const QString start = QString::fromUtf8(v.data(), qsizetype(n));
    return start.left(TextBounds::fitting(start, TextBounds::SHOWN_CLUSTERS,
                                          qsizetype(TextBounds::SHOWN_CLUSTERS) * TextBounds::CHARS_PER_CLUSTER)) +
           QChar(0x2026);
}

// The start of a label's text that fits width in that font, from the advances of its clusters
// each measured alone once: a colour glyph costs Qt a picture's decoding each time it is laid out.
QString fitted_label(const QString &text, const QFont &font, int width, int most_clusters) {
    return TextStart::by_clusters(text, font, most_clusters).fitting(width);
}

// A series' name as Qt's legend would lay it out (hidden, it still measures its markers): the
// start a legend's label shows.
QString series_name(const QString &label, const QChart *chart) {
    return label.isEmpty() ? label : fitted_label(label, chart ? chart->font() : QFont(), int(kLabelWidth), TextStart::MAX_CLUSTERS);
}
} // namespace

// ---- TextStart

TextStart::TextStart(const QString &text, const QFont &font) : m_text(text), m_font(font) {
    if (text.isEmpty())
        return;
    m_layout = line_layout(
        text.left(TextBounds::fitting(text, MAX_CLUSTERS, qsizetype(MAX_CLUSTERS) * TextBounds::CHARS_PER_CLUSTER)),
        font);
    if (!m_layout->lineCount())
        return;
    const QTextLine line = m_layout->lineAt(0);
    // Each cluster's advance, from where the cursor stands before and after it: exact within a
    // run of one direction; a step across runs of both counts more than it takes, never less.
    qreal width = 0, x = line.cursorToX(0);
    for (int pos = 0; pos < m_layout->text().size();) {
        const int next = m_layout->nextCursorPosition(pos);
        if (next <= pos)
            break;
        const qreal nx = line.cursorToX(next);
        width += std::abs(nx - x);
        x = nx;
        pos = next;
        m_ends.push_back(next);
        m_widths.push_back(width);
    }
    m_ellipsis = QFontMetricsF(font).horizontalAdvance(kEllipsis);
}

int TextStart::fitting_clusters(qreal width) const {
    if (m_ends.empty())
        return 0;
    if (m_ends.back() == m_text.size() && m_widths.back() <= width)
        return size();
    return int(std::upper_bound(m_widths.begin(), m_widths.end(), width - m_ellipsis) - m_widths.begin());
}

namespace {
// The advance of one cluster alone in a font, by font and cluster, for each thread that draws.
qreal cluster_advance(const QString &font_key, const QFontMetricsF &metrics, QStringView cluster) {
    thread_local QHash<QString, qreal> advances;
    QString key = font_key;
    key += QChar(0x1F);
    key += cluster;
    if (const auto it = advances.constFind(key); it != advances.cend())
        return *it;
    if (advances.size() > 65536)
        advances.clear();
    const qreal advance = metrics.horizontalAdvance(cluster.toString());
    advances.insert(key, advance);
    return advance;
}
} // namespace

TextStart TextStart::by_clusters(const QString &text, const QFont &font, int most_clusters) {
    TextStart t;
    t.m_text = text;
    t.m_font = font;
    if (text.isEmpty())
        return t;
    const QFontMetricsF metrics(font);
    const QString font_key = font.key();
    const int most = std::clamp(most_clusters, 1, int(MAX_CLUSTERS));
    // The finder reads all it is given: only the start measured.
    const QString start = text.left(TextBounds::fitting(text, most, qsizetype(most) * TextBounds::CHARS_PER_CLUSTER));
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, start);
    qsizetype from = 0;
    qreal width = 0;
    while (int(t.m_ends.size()) < most) {
        const qsizetype to = clusters.toNextBoundary();
        if (to <= from)
            break;
        width += cluster_advance(font_key, metrics, QStringView(start).mid(from, to - from));
        t.m_ends.push_back(to);
        t.m_widths.push_back(width);
        from = to;
    }
    t.m_ellipsis = metrics.horizontalAdvance(kEllipsis);
    return t;
}

qreal TextStart::width(int clusters) const {
    const int k = std::clamp(clusters, 0, size());
    const qreal clusters_width = k > 0 ? m_widths[std::size_t(k - 1)] : 0;
    return whole(k) ? clusters_width : clusters_width + m_ellipsis;
}

QString TextStart::start(int clusters) const {
    if (m_text.isEmpty())
        return {};
    const int k = std::clamp(clusters, 0, size());
    if (k > 0 && k == size() && m_ends.back() == m_text.size())
        return m_text;
    return (k > 0 ? m_text.left(m_ends[std::size_t(k - 1)]) : QString()) + kEllipsis;
}

// ---- FittedTitle

const QString &FittedTitle::fit(const QString &text, const QFont &font, const QColor &color, qreal room, qreal dpr,
                                qreal slack) {
    const bool same = m_start.same(text, font) && color == m_color && dpr == m_dpr && m_clusters >= 0;
    if (!m_start.same(text, font))
        m_start = TextStart(text, font);
    const bool sized = room > 1;
    int k = sized ? m_start.fitting_clusters(room) : std::min(UNSIZED_TITLE_CLUSTERS, m_start.size());
    if (same && (k == m_clusters || (sized && m_size.width() <= room && m_clusters <= k &&
                                     m_clusters >= m_start.fitting_clusters(room - slack))))
        return m_html;
    m_color = color;
    m_dpr = dpr;
    m_clusters = k;
    m_shown = m_start.start(k);
    if (m_shown.isEmpty()) {
        m_size = {};
        m_html.clear();
        m_source.clear();
        m_layout.reset();
        m_on_device = QImage();
        return m_html;
    }
    // Laid out as the chart lays out a title (a document of its font, whose blocks are laid out
    // so), so that a title that fits looks as the chart draws one; the whole text is the one
    // laid out already.
    std::shared_ptr<const QTextLayout> layout =
        m_shown == m_start.layout()->text() ? m_start.layout() : line_layout(m_shown, font);
    // The clusters' advances were taken alone: the start with its "…" may take a little more.
    while (sized && std::ceil(line_width(*layout)) > room && m_clusters > 0) {
        m_clusters = std::min(m_clusters - 1, m_start.fitting_clusters(2 * room - std::ceil(line_width(*layout))));
        m_shown = m_start.start(m_clusters);
        layout = line_layout(m_shown, font);
    }
    m_layout = layout;
    m_width = line_width(*layout);
    m_on_device = QImage();
    const QSizeF size(std::ceil(m_width), std::ceil(layout->lineCount() ? layout->lineAt(0).height() : 0));
    QImage image(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setPen(color);
        layout->draw(&painter, QPointF(0, 0));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    m_size = size;
    // Its size given, the chart measures it without reading the picture.
    m_source = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    m_html = QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%3\">")
                 .arg(m_source)
                 .arg(int(size.width()))
                 .arg(int(size.height()));
    ++m_pictures;
    return m_html;
}

void FittedTitle::draw(QPainter *painter, const QPointF &at, bool centred) const {
    if (!m_layout)
        return;
    const QPointF origin = at + QPointF(centred ? (m_size.width() - m_width) / 2 : 0, 0);
    // On the device, less where the widget lies in its window (a window's backing store is
    // painted with that offset, which resetTransform below keeps).
    QTransform redirection = painter->combinedTransform().inverted() * painter->deviceTransform();
    redirection = QTransform(redirection.m11(), redirection.m12(), redirection.m21(), redirection.m22(), 0, 0);
    const QTransform to_device =
        QTransform::fromTranslate(origin.x(), origin.y()) * painter->combinedTransform() * redirection;
    const QRectF box = to_device.mapRect(QRectF(QPointF(0, 0), m_size)).adjusted(-2, -2, 2, 2);
    const QPoint corner(int(std::floor(box.left())), int(std::floor(box.top())));
    const QTransform inside = to_device * QTransform::fromTranslate(-corner.x(), -corner.y());
    if (m_on_device.isNull() || inside != m_on_device_transform) {
        m_on_device = QImage(QSize(int(std::ceil(box.right())) - corner.x(), int(std::ceil(box.bottom())) - corner.y()),
                             QImage::Format_ARGB32_Premultiplied);
        m_on_device.fill(Qt::transparent);
        QPainter on(&m_on_device);
        on.setTransform(inside);
        on.setPen(m_color);
        m_layout->draw(&on, QPointF(0, 0));
        m_on_device_transform = inside;
    }
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    m_on_device.setDevicePixelRatio(dpr);
    painter->save();
    painter->resetTransform();
    painter->drawImage(QPointF(corner) / dpr, m_on_device);
    painter->restore();
}

// ---- LabelPictures

const LabelPictures::Picture &LabelPictures::of(const QString &shown, const QFont &font, const QColor &color,
                                                 qreal dpr) {
    const QString key = shown + QChar(0x1F) + font.key() + QChar(0x1F) + QString::number(color.rgba()) + QChar(0x1F) +
                        QString::number(dpr);
    if (const auto s = m_sources.constFind(key); s != m_sources.cend())
        if (auto it = m_pictures.constFind(*s); it != m_pictures.cend())
            return **it;
    auto picture = std::make_shared<Picture>();
    picture->shown = shown;
    const std::shared_ptr<const QTextLayout> layout = line_layout(shown, font);
    // At least a pixel: a label of spaces still holds its place on the axis.
    picture->size = QSizeF(std::max(1.0, std::ceil(line_width(*layout))),
                           std::max(1.0, std::ceil(layout->lineCount() ? layout->lineAt(0).height() : 0)));
    picture->image = QImage(QSize(int(std::ceil(picture->size.width() * dpr)), int(std::ceil(picture->size.height() * dpr))),
                            QImage::Format_ARGB32_Premultiplied);
    picture->image.setDevicePixelRatio(dpr);
    picture->image.fill(Qt::transparent);
    {
        QPainter painter(&picture->image);
        painter.setPen(color);
        layout->draw(&painter, QPointF(0, 0));
    }
    const QString source = QStringLiteral("vmr-label:%1").arg(++m_made);
    picture->source = source;
    // Its size given, the axis measures it without reading the picture. Standing on the line's
    // bottom, not on its baseline, it takes a line of text's height: a label no taller than its
    // text, which the axis would otherwise hide as overlapping its neighbours.
    picture->html = QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%3\" style=\"vertical-align: bottom\">")
                        .arg(source)
                        .arg(int(picture->size.width()))
                        .arg(int(picture->size.height()));
    m_sources.insert(key, source);
    return **m_pictures.insert(source, std::move(picture));
}

const LabelPictures::Picture *LabelPictures::named(const QString &source) const {
    const qsizetype mark = source.indexOf(QLatin1Char('#'));
    const auto it = m_pictures.constFind(mark < 0 ? source : source.left(mark));
    return it == m_pictures.cend() ? nullptr : it->get();
}

void LabelPictures::keep_only(const QSet<QString> &sources) {
    for (auto it = m_pictures.begin(); it != m_pictures.end();)
        it = sources.contains(it.key()) ? std::next(it) : m_pictures.erase(it);
    for (auto it = m_sources.begin(); it != m_sources.end();)
        it = m_pictures.contains(*it) ? std::next(it) : m_sources.erase(it);
}

// ---- TitleDrawer

TitleDrawer::TitleDrawer(Axes *axes, std::shared_ptr<LabelPictures> labels, QObject *parent)
    : QObject(parent), m_axes(axes), m_labels(std::move(labels)) {}

QSizeF TitleDrawer::intrinsicSize(QTextDocument *, int, const QTextFormat &format) {
    const QTextImageFormat image = format.toImageFormat();
    return QSizeF(qRound(image.width()), qRound(image.height()));
}

void TitleDrawer::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int, const QTextFormat &format) {
    const QString source = format.toImageFormat().name();
    if (const LabelPictures::Picture *label = m_labels ? m_labels->named(source) : nullptr) {
        // On whole pixels of the device, as text is drawn, unless the item is scaled or turned.
        QTransform redirection = painter->combinedTransform().inverted() * painter->deviceTransform();
        redirection = QTransform(redirection.m11(), redirection.m12(), redirection.m21(), redirection.m22(), 0, 0);
        const QTransform to_device = painter->combinedTransform() * redirection;
        if (to_device.type() > QTransform::TxTranslate) {
            painter->drawImage(QRectF(rect.topLeft(), label->size), label->image);
            return;
        }
        const QPointF at = to_device.map(rect.topLeft());
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->save();
        painter->resetTransform();
        painter->drawImage(QRectF(QPointF(std::round(at.x()), std::round(at.y())) / dpr, label->size), label->image);
        painter->restore();
        return;
    }
    if (const FittedTitle *title = m_axes ? m_axes->title_of(source) : nullptr) {
        // The chart places its own title on whole pixels, and centres an axis's.
        title->draw(painter, rect.topLeft(), title != &m_axes->shown_title());
        return;
    }
    const qsizetype comma = source.indexOf(QLatin1Char(','));
    if (source.startsWith(QLatin1String("data:")) && comma > 0)
        painter->drawImage(rect, QImage::fromData(QByteArray::fromBase64(source.mid(comma + 1).toLatin1())));
}

PlotLegend::PlotLegend(QChart *chart, LegendElements elements, QString loc, QString title)
    : QGraphicsObject(chart), m_chart(chart), m_elements(std::move(elements)), m_loc(std::move(loc)),
      m_title(std::move(title)) {
    // A label or a title drawn is a bounded start of the name; the elements keep it whole.
    double w = 0;
    for (const QString &l : m_elements.labels) {
        m_shown_labels << static_text(TextStart::by_clusters(l, chart->font(), TextStart::MAX_CLUSTERS).fitting(kLabelWidth),
                                      chart->font());
        w = std::max(w, m_shown_labels.back().size().width());
    }
    w += kHandle + 3 * kPad;
    double h = kPad * 2 + kRow * m_elements.labels.size();
    if (!m_title.isEmpty()) {
        QFont bold = chart->font();
        bold.setBold(true);
        m_shown_title = static_text(TextStart::by_clusters(m_title, bold, TextStart::MAX_CLUSTERS).fitting(kLabelWidth), bold);
        w = std::max(w, m_shown_title.size().width() + 2 * kPad);
        h += kRow;
    }
    m_content_size = QSizeF(w, h);
    setZValue(1000);
    connect(chart, &QChart::plotAreaChanged, this, [this] { place(); });
    place();
}

bool PlotLegend::known_loc(const QString &loc) { return legend_locs().contains(loc); }

QStringList PlotLegend::shown_labels() const {
    QStringList out;
    for (const QStaticText &t : m_shown_labels)
        out << t.text();
    return out;
}

QSizeF PlotLegend::content_size() const { return m_content_size; }

QRectF PlotLegend::boundingRect() const {
    if (m_elements.labels.isEmpty() && m_title.isEmpty())
        return {};
    return QRectF(QPointF(0, 0), content_size());
}

void PlotLegend::place() {
    const QRectF area = m_chart->plotArea();
    const QSizeF sz = content_size();
    constexpr double m = 8.0;
    const QString loc = m_loc == QLatin1String("best") ? QStringLiteral("upper right") : m_loc;
    double x = area.right() - sz.width() - m, y = area.top() + m;
    if (loc.contains("left"))
        x = area.left() + m;
    else if (loc == "center" || loc == "lower center" || loc == "upper center")
        x = area.center().x() - sz.width() / 2;
    if (loc.startsWith("lower"))
        y = area.bottom() - sz.height() - m;
    else if (loc == "right" || loc.startsWith("center"))
        y = area.center().y() - sz.height() / 2;
    prepareGeometryChange();
    setPos(x, y);
}

void PlotLegend::paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) {
    const QRectF r = boundingRect();
    if (r.isEmpty())
        return;
    const bool dark = m_chart->theme() == QChart::ChartThemeDark;
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(dark ? QColor(0x808080) : QColor(0xc0c0c0)));
    p->setBrush(dark ? QColor(30, 30, 30, 210) : QColor(255, 255, 255, 210));
    p->drawRoundedRect(r, 3, 3);
    const QColor text = dark ? QColor(0xe0e0e0) : QColor(0x202020);
    double y = kPad;
    if (!m_title.isEmpty()) {
        QFont bold = m_chart->font();
        bold.setBold(true);
        p->setFont(bold);
        p->setPen(text);
        const QSizeF t = m_shown_title.size();
        p->drawStaticText(QPointF(kPad + (r.width() - 2 * kPad - t.width()) / 2, y + (kRow - t.height()) / 2),
                          m_shown_title);
        y += kRow;
    }
    p->setFont(m_chart->font());
    for (int i = 0; i < m_elements.labels.size(); ++i, y += kRow) {
        const LegendHandle h = i < m_elements.handles.size() ? m_elements.handles[i] : LegendHandle{};
        QColor c = h.color;
        c.setAlphaF(float(h.alpha));
        const QRectF hr(kPad, y + 2, kHandle, kRow - 4);
        switch (h.shape) {
        case LegendHandle::Shape::LINE:
            p->setPen(QPen(c, 2, h.style));
            p->drawLine(QPointF(hr.left(), hr.center().y()), QPointF(hr.right(), hr.center().y()));
            break;
        case LegendHandle::Shape::PATCH:
            p->setPen(Qt::NoPen);
            p->setBrush(c);
            p->drawRect(hr.adjusted(4, 2, -4, -2));
            break;
        case LegendHandle::Shape::MARKER: {
            p->setPen(Qt::NoPen);
            p->setBrush(c);
            const double d = std::min(h.size, kRow - 2);
            p->drawEllipse(hr.center(), d / 2, d / 2);
            break;
        }
        }
        p->setPen(text);
        if (i < m_shown_labels.size())
            p->drawStaticText(QPointF(kPad * 2 + kHandle, y + (kRow - m_shown_labels[i].size().height()) / 2),
                              m_shown_labels[i]);
    }
}

// ---- Axes

Axes::Axes(QChart *chart, QObject *parent)
    : QObject(parent), m_chart(chart), m_title_drawer(new TitleDrawer(this, m_label_pictures, chart ? static_cast<QObject *>(chart) : this)) {
    if (m_chart)
        connect(m_chart, &QChart::plotAreaChanged, this, [this] {
            m_laid_out_size = m_chart->size();
            adopt_title_items();
            fit_category_labels();
            fit_number_ticks();
            fit_titles();
        });
    if (m_chart)
        m_chart->installEventFilter(this);
}

bool Axes::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_chart && event->type() == QEvent::GraphicsSceneResize)
        fit_titles();
    return QObject::eventFilter(watched, event);
}

void Axes::fit_titles() {
    if (!m_chart)
        return;
    // The plot area of the size the chart now has is not laid out yet: it keeps the margins it
    // had around it, so that the titles fit the room the chart's layout will give them (the
    // chart shows "..." in place of a title wider than that).
    const QRectF area = m_chart->plotArea();
    const QSizeF whole = m_chart->size();
    const auto room = [](qreal plot, qreal laid_out, qreal now) {
        // Never laid out: a short start until the layout says the room.
        if (plot <= 1)
            return qreal(0);
        if (laid_out <= 1)
            return std::min(plot, now);
        return std::clamp(now - (laid_out - plot), qreal(1), now);
    };
    const qreal across = room(area.width(), m_laid_out_size.width(), whole.width());
    const qreal up = room(area.height(), m_laid_out_size.height(), whole.height());
    // The chart's title spans the chart within its layout's margins and its own.
    qreal left = 0, top = 0, right = 0, bottom = 0;
    if (QGraphicsLayout *layout = m_chart->layout())
        layout->getContentsMargins(&left, &top, &right, &bottom);
    const qreal heading =
        whole.width() > 1 ? whole.width() - left - right - m_chart->margins().left() - m_chart->margins().right() : across;
    const QList<QGraphicsView *> views = m_chart->scene() ? m_chart->scene()->views() : QList<QGraphicsView *>{};
    const qreal dpr = views.isEmpty() ? qApp->devicePixelRatio() : views.first()->devicePixelRatioF();
    // A room foreseen before the layout keeps some to spare (the axes' labels may take more of
    // the new size), and a start that fits its room within a tenth is kept: one picture per
    // resize, and a chart that never elides a title again.
    const bool foreseen = m_laid_out_size != whole;
    const auto fit = [&](FittedTitle &title, const QString &text, const QFont &font, const QColor &color,
                         qreal room) -> const QString & {
        const qreal slack = room * 0.1 + 8;
        const qreal kept = std::max(room - kTitleSpare - (foreseen ? slack / 2 : 0), qreal(1.5));
        return title.fit(text, font, color, room <= 1 ? 0 : kept, dpr, slack);
    };
    // A title the chart holds already is not given again: each one given is laid out anew.
    if (m_xaxis) {
        const QString &t = fit(m_xtitle, m_xlabel, m_xaxis->titleFont(), m_xaxis->titleBrush().color(), across);
        if (m_xaxis->titleText() != t)
            m_xaxis->setTitleText(t);
    }
    if (m_yaxis) {
        const QString &t = fit(m_ytitle, m_ylabel, m_yaxis->titleFont(), m_yaxis->titleBrush().color(), up);
        if (m_yaxis->titleText() != t)
            m_yaxis->setTitleText(t);
    }
    const QString &t = fit(m_charttitle, m_title, m_chart->titleFont(), m_chart->titleBrush().color(), heading);
    if (m_chart->title() != t)
        m_chart->setTitle(t);
}

const FittedTitle *Axes::title_of(const QString &source) const {
    if (source.isEmpty())
        return nullptr;
    for (const FittedTitle *t : {&m_xtitle, &m_ytitle, &m_charttitle})
        if (t->source() == source)
            return t;
    return nullptr;
}

QString Axes::shown_label(const QString &label) const {
    const qsizetype from = label.indexOf(QLatin1String("src=\"")), to = label.indexOf(QLatin1Char('"'), from + 5);
    if (from < 0 || to < 0)
        return label;
    const LabelPictures::Picture *picture = m_label_pictures->named(label.mid(from + 5, to - from - 5));
    return picture ? picture->shown : label;
}

void Axes::adopt_title_items() {
    if (!m_chart || !m_title_drawer)
        return;
    // The chart's titles are text items of its own, made with their axes.
    QList<QGraphicsItem *> items = m_chart->childItems();
    while (!items.isEmpty()) {
        QGraphicsItem *item = items.takeLast();
        items += item->childItems();
        if (auto *text = dynamic_cast<QGraphicsTextItem *>(item)) {
            QAbstractTextDocumentLayout *layout = text->document()->documentLayout();
            if (layout->handlerForObject(QTextFormat::ImageObject) != m_title_drawer)
                layout->registerHandler(QTextFormat::ImageObject, m_title_drawer.data());
        }
    }
}

Axes::~Axes() {
    // Series still off the chart are ours; the chart deletes the ones it holds.
    for (auto &a : m_artists) {
        for (QAbstractSeries *s : a->series)
            if (s && !s->chart())
                delete s;
        a->series.clear();
        delete a->painted.data();
        a->painted = nullptr;
    }
    if (m_anchor && !m_anchor->chart())
        delete m_anchor.data();
    // A text axis of many categories takes long to free.
    free_in_background(std::move(m_artists));
    free_in_background(std::move(m_xscale));
    free_in_background(std::move(m_yscale));
}

QColor Axes::next_color() { return palette()[m_color_cycle++ % palette().size()]; }

std::vector<double> Axes::to_axis(const Column &c, Scale &scale, const QString &axis_name) {
    Scale::Kind kind = Scale::Kind::NUMBER;
    if (is_text(c.dtype()))
        kind = Scale::Kind::CATEGORY;
    else if (c.dtype() == DType::DATETIME)
        kind = Scale::Kind::DATETIME;
    if (scale.kind != Scale::Kind::NONE && scale.kind != kind) {
        auto name = [](Scale::Kind k) {
            return k == Scale::Kind::CATEGORY ? QStringLiteral("texts")
                   : k == Scale::Kind::DATETIME ? QStringLiteral("date-times")
                                                 : QStringLiteral("numbers");
        };
        throw velmoracore::TypeError(QStringLiteral("The %1 axis shows %2; this layer's values are %3.")
                                         .arg(axis_name, name(scale.kind), name(kind)));
    }
    scale.kind = kind;
    std::vector<double> out(std::size_t(c.size()));
    // The categories' positions by their text, for this reading only: open addressing over the
    // list's own texts, so no second copy of them is made.
    std::vector<std::uint32_t> slots; // 0: empty, else position + 1
    std::size_t mask = 0;
    auto slot_of = [&](std::string_view t) {
        std::size_t h = std::hash<std::string_view>{}(t) & mask;
        while (slots[h] && scale.categories.view(qsizetype(slots[h] - 1)) != t)
            h = (h + 1) & mask;
        return h;
    };
    auto grow = [&] {
        const std::size_t n = std::max<std::size_t>(64, std::bit_ceil(std::size_t(scale.categories.size()) * 2 + 2));
        slots.assign(n, 0);
        mask = n - 1;
        for (qsizetype i = 0; i < scale.categories.size(); ++i)
            slots[slot_of(scale.categories.view(i))] = std::uint32_t(i + 1);
    };
    auto position_of = [&](std::string_view t) {
        if (std::size_t(scale.categories.size()) * 2 + 2 > slots.size())
            grow();
        const std::size_t h = slot_of(t);
        if (!slots[h]) {
            scale.categories.append(t);
            slots[h] = std::uint32_t(scale.categories.size());
        }
        return int(slots[h] - 1);
    };
    if (kind == Scale::Kind::CATEGORY)
        grow();
    // Plain number columns straight from their buffers: long lines are read here whole.
    if (kind == Scale::Kind::NUMBER && (c.dtype() == DType::FLOAT64 || c.dtype() == DType::INT64)) {
        const std::uint8_t *valid = c.validity_data();
        const std::int64_t n = c.size();
        if (c.dtype() == DType::FLOAT64) {
            const double *v = c.values<double>().data();
            for (std::int64_t i = 0; i < n; ++i)
                out[std::size_t(i)] = valid && !valid[i] ? NaN : v[i];
        } else {
            const std::int64_t *v = c.values<std::int64_t>().data();
            for (std::int64_t i = 0; i < n; ++i)
                out[std::size_t(i)] = valid && !valid[i] ? NaN : double(v[i]);
        }
        return out;
    }
    for (std::int64_t i = 0; i < c.size(); ++i) {
        if (c.is_na(i)) {
            out[std::size_t(i)] = NaN;
            continue;
        }
        switch (kind) {
        case Scale::Kind::CATEGORY: {
            if (c.dtype() == DType::OBJECT) {
                out[std::size_t(i)] = position_of(c.str(i));
            } else {
                const QByteArray t = c.cell_text(i).toUtf8();
                out[std::size_t(i)] = position_of(std::string_view(t.constData(), std::size_t(t.size())));
            }
            break;
        }
        case Scale::Kind::DATETIME:
            out[std::size_t(i)] = double(c.value<std::int64_t>(i)) / 1e6;
            break;
        default:
            out[std::size_t(i)] = c.dtype() == DType::TIMEDELTA ? double(c.value<std::int64_t>(i)) / 1e9 : c.as_double(i);
        }
    }
    return out;
}

namespace {

// The options every layer's look takes, checked here with the others: the colour given, the
// label, the drawing order and the opacity (and a line's width).
void take_style(Artist &a, PreparedLayer &p, const Options &opts, bool line) {
    p.given_color = color_option(opts);
    if (auto it = opts.find("label"); it != opts.end())
        a.label = option_text(it.value());
    if (auto z = number_option(opts, "zorder", -1e9, 1e9))
        a.zorder = int(*z);
    if (auto al = number_option(opts, "alpha", 0.0, 1.0))
        a.alpha = *al;
    if (line)
        p.line_width = number_option(opts, "linewidth", 0.0, 100.0).value_or(1.5);
}

PreparedLayer start_layer(ArtistKind kind, const Options &opts, const Scale &xs, const Scale &ys) {
    PreparedLayer p;
    p.artist = std::make_unique<Artist>();
    p.artist->kind = kind;
    p.opts = opts;
    p.x_scale = xs;
    p.y_scale = ys;
    return p;
}

} // namespace

Artist *Axes::add_artist_layer(std::unique_ptr<Artist> a) {
    for (QAbstractSeries *s : a->series)
        if (s && a->alpha)
            s->setOpacity(*a->alpha);
    m_artists.push_back(std::move(a));
    return m_artists.back().get();
}

Artist *Axes::plot(const DataFrame &data, const QString &x, const QString &y, const Options &opts) {
    return add(prepare_plot(data, x, y, opts, m_xscale, m_yscale));
}
Artist *Axes::hist(const DataFrame &data, const QString &x, const Options &opts) {
    return add(prepare_hist(data, x, opts, m_xscale, m_yscale));
}
Artist *Axes::boxplot(const DataFrame &data, const QString &x, const Options &opts) {
    return add(prepare_boxplot(data, x, opts, m_xscale, m_yscale));
}
Artist *Axes::bar(const DataFrame &data, const QString &x, const QString &height, const Options &opts) {
    return add(prepare_bar(data, x, height, opts, m_xscale, m_yscale));
}
Artist *Axes::barh(const DataFrame &data, const QString &y, const QString &width, const Options &opts) {
    return add(prepare_barh(data, y, width, opts, m_xscale, m_yscale));
}
Artist *Axes::scatter(const DataFrame &data, const QString &x, const QString &y, const std::optional<QString> &s,
                      const std::optional<QString> &c, const Options &opts) {
    return add(prepare_scatter(data, x, y, s, c, opts, m_xscale, m_yscale));
}

namespace {
// Bars on the same position are drawn as one: the tallest above and the lowest below zero,
// which is what overlapping bars of one colour look like.
// Bars that share a position stand side by side in its slot, in row order, so that none hides
// another. Past max_bars in all, a position's rows are taken in runs, each drawn as its
// longest bar up and down, as long lines are thinned for display.
// The rows with a position and a length, by position, each position's lengths in row order.
struct BarRows {
    std::vector<double> lens;
    // Each position and where its lengths start in lens; `first` is empty when every position
    // has one row (its index), else it holds one more entry than `at`, the end.
    std::vector<double> at;
    std::vector<std::uint32_t> first;
    std::size_t size() const { return at.size(); }
    std::size_t begin_of(std::size_t i) const { return first.empty() ? i : first[i]; }
    std::size_t end_of(std::size_t i) const { return first.empty() ? i + 1 : first[i + 1]; }
};
BarRows bar_rows(const std::vector<double> &pos, const std::vector<double> &len) {
    std::vector<std::pair<double, std::uint32_t>> order;
    order.reserve(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i)
        if (!std::isnan(pos[i]) && !std::isnan(len[i]))
            order.emplace_back(pos[i], std::uint32_t(i));
    std::sort(order.begin(), order.end()); // the row breaks ties: row order within a position
    BarRows out;
    out.lens.resize(order.size());
    bool shared = false;
    for (std::size_t j = 0; j < order.size(); ++j) {
        out.lens[j] = len[order[j].second];
        if (j == 0 || order[j].first != order[j - 1].first)
            out.at.push_back(order[j].first);
        else
            shared = true;
    }
    if (shared) {
        out.first.reserve(out.at.size() + 1);
        for (std::size_t j = 0; j < order.size(); ++j)
            if (j == 0 || order[j].first != order[j - 1].first)
                out.first.push_back(std::uint32_t(j));
        out.first.push_back(std::uint32_t(order.size()));
    }
    return out;
}

// The bars of positions [from, to) of the rows, no more than max_bars of them.
std::vector<QRectF> side_by_side_bars(const BarRows &rows, std::size_t from, std::size_t to, double width,
                                      bool horizontal, std::size_t max_bars) {
    std::vector<QRectF> out;
    if (from >= to)
        return out;
    auto lens_of = [&](std::size_t i) {
        return std::pair<const double *, const double *>(rows.lens.data() + rows.begin_of(i), rows.lens.data() + rows.end_of(i));
    };
    auto add = [&](double lo, double hi, double up, double down) {
        for (double v : {up, down}) {
            if (v == 0)
                continue;
            if (horizontal)
                out.emplace_back(QPointF(0, lo), QPointF(v, hi));
            else
                out.emplace_back(QPointF(lo, 0), QPointF(hi, v));
        }
    };
    const std::size_t count = to - from;
    max_bars = std::max<std::size_t>(1, max_bars);
    // More positions than bars fit: runs of neighbouring positions are drawn as one bar each,
    // the run's longest up and down, as a line is thinned per pixel column.
    // Neighbouring runs meet halfway between their positions, as the data's neighbours do; a
    // run leaves a gap only where the data have one: a step between positions wider than twice
    // the runs' own.
    if (count > max_bars) {
        const std::size_t run = (count + max_bars - 1) / max_bars;
        // A step wider than two bars' share of the range starts a run of its own, so no run
        // spans a gap of the data (at most max_bars / 2 such steps fit).
        const double wide = 2 * (rows.at[to - 1] - rows.at[from]) / double(max_bars);
        struct Run {
            double first, last, up = 0, down = 0;
            std::size_t n = 0;
        };
        std::vector<Run> runs;
        for (std::size_t i = from; i < to; ++i) {
            const double p = rows.at[i];
            if (runs.empty() || runs.back().n == run || p - runs.back().last > wide)
                runs.push_back(Run{p, p});
            Run &r = runs.back();
            const auto [b, e] = lens_of(i);
            for (const double *v = b; v != e; ++v) {
                r.up = std::max(r.up, *v);
                r.down = std::min(r.down, *v);
            }
            r.last = p;
            ++r.n;
        }
        auto spacing = [](const Run &r) { return r.n > 1 ? (r.last - r.first) / double(r.n - 1) : 0.0; };
        double lo = runs.front().first - width / 2;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const Run &r = runs[i];
            double hi = r.last + width / 2;
            if (i + 1 < runs.size()) {
                const Run &next = runs[i + 1];
                const double step = next.first - r.last;
                const double usual = std::max({spacing(r), spacing(next), width / 0.8});
                if (step <= 2 * usual)
                    hi = (r.last + next.first) / 2;
            }
            add(lo, hi, r.up, r.down);
            if (i + 1 < runs.size())
                lo = hi == (r.last + runs[i + 1].first) / 2 ? hi : runs[i + 1].first - width / 2;
        }
        return out;
    }
    const std::size_t per_pos = std::max<std::size_t>(1, max_bars / count);
    for (std::size_t i = from; i < to; ++i) {
        const double p = rows.at[i];
        const auto [b, e] = lens_of(i);
        const std::size_t n = std::size_t(e - b);
        const std::size_t slots = std::min(n, per_pos);
        const double slot = width / double(slots);
        // A sliver between neighbours, so that bars of one colour still read as bars.
        const double gap = slots > 1 ? slot * 0.15 : 0;
        for (std::size_t sl = 0; sl < slots; ++sl) {
            double up = 0, down = 0;
            for (std::size_t j = sl * n / slots; j < (sl + 1) * n / slots; ++j) {
                up = std::max(up, b[j]);
                down = std::min(down, b[j]);
            }
            const double lo = p - width / 2 + double(sl) * slot + gap / 2, hi = lo + slot - gap;
            add(lo, hi, up, down);
        }
    }
    return out;
}
double bar_width(const BarRows &rows, bool category) {
    if (category)
        return 0.8;
    double gap = INFINITY;
    for (std::size_t i = 1; i < rows.at.size(); ++i)
        gap = std::min(gap, rows.at[i] - rows.at[i - 1]);
    return 0.8 * (std::isfinite(gap) ? gap : 1.0);
}
} // namespace

namespace {

// x * a / 255 on each of the four bytes of a premultiplied pixel.
inline std::uint32_t byte_mul(std::uint32_t x, std::uint32_t a) {
    std::uint32_t t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

// A transparent image of the view's plot area in device pixels.
QImage blank_image(const LayerView &v) {
    QImage img(v.pixels(), QImage::Format_ARGB32_Premultiplied);
    if (img.isNull())
        return img;
    img.setDevicePixelRatio(v.dpr);
    img.fill(Qt::transparent);
    return img;
}

// A marker's coverage in device pixels, its centre on pixel (half, half).
struct MarkerMask {
    int side = 1, half = 0;
    std::vector<std::uint8_t> alpha;
};
MarkerMask marker_mask(QScatterSeries::MarkerShape shape, double size, qreal dpr, bool hollow = false) {
    MarkerMask m;
    m.side = std::max(1, int(std::ceil((size + 2) * dpr)));
    if (m.side % 2 == 0)
        ++m.side;
    m.half = m.side / 2;
    QImage img(m.side, m.side, QImage::Format_Alpha8);
    img.fill(0);
    {
        QPainter ip(&img);
        ip.setRenderHint(QPainter::Antialiasing);
        if (hollow) {
            ip.setPen(QPen(Qt::black, 1.0));
            ip.setBrush(Qt::NoBrush);
        } else {
            ip.setPen(Qt::NoPen);
            ip.setBrush(Qt::black);
        }
        ip.translate(m.half + 0.5, m.half + 0.5);
        ip.scale(dpr, dpr);
        ip.drawPath(marker_path(shape, size));
    }
    m.alpha.resize(std::size_t(m.side) * std::size_t(m.side));
    for (int y = 0; y < m.side; ++y)
        std::memcpy(m.alpha.data() + std::size_t(y) * std::size_t(m.side), img.constScanLine(y), std::size_t(m.side));
    return m;
}

// One marker of an opaque colour over the image, centred on pixel (cx, cy).
void stamp(QImage &img, const MarkerMask &m, int cx, int cy, QRgb color) {
    const int x0 = cx - m.half, y0 = cy - m.half;
    const int ya = std::max(0, -y0), yb = std::min(m.side, img.height() - y0);
    const int xa = std::max(0, -x0), xb = std::min(m.side, img.width() - x0);
    const std::uint32_t c = color | 0xff000000u;
    for (int y = ya; y < yb; ++y) {
        auto *dst = reinterpret_cast<std::uint32_t *>(img.scanLine(y0 + y)) + x0;
        const std::uint8_t *src = m.alpha.data() + std::size_t(y) * std::size_t(m.side);
        for (int x = xa; x < xb; ++x) {
            const std::uint32_t a = src[x];
            if (!a)
                continue;
            const std::uint32_t s = a == 255 ? c : byte_mul(c, a);
            dst[x] = s + byte_mul(dst[x], 255 - qAlpha(s));
        }
    }
}

// A scatter plot's rows with a position, in row order: each view keeps, per pixel a marker is
// centred on, the last row's (and the largest marker's when sizes differ), stamped in row
// order. What is drawn is what every row drawn in turn would leave.
class ScatterSource : public LayerSource {
public:
    std::vector<double> xs, ys;
    std::vector<std::uint8_t> classes; // per row, the marker size class; empty: class 0
    std::vector<QRgb> colors;          // per row; empty: the layer's colour
    std::vector<double> class_sizes;
    QScatterSeries::MarkerShape shape = QScatterSeries::MarkerShapeCircle;
    bool hollow = false; // outlines (a box plot's outliers)

    Drawn render(const LayerView &v, const std::atomic_bool *stop) const override {
        Drawn out;
        if (!v.valid())
            return out;
        out.image = blank_image(v);
        if (out.image.isNull())
            return out;
        std::vector<MarkerMask> masks;
        int margin = 0;
        for (double sz : class_sizes) {
            masks.push_back(marker_mask(shape, sz, v.dpr, hollow));
            margin = std::max(margin, masks.back().half);
        }
        if (masks.empty())
            return out;
        const int W = out.image.width(), H = out.image.height();
        const int GW = W + 2 * margin, GH = H + 2 * margin;
        const double sx = v.area.width() * v.dpr / (v.x1 - v.x0), sy = v.area.height() * v.dpr / (v.y1 - v.y0);
        const QPointF o = v.offset();
        const bool sized = !classes.empty() && masks.size() > 1;
        std::vector<std::uint32_t> last(std::size_t(GW) * std::size_t(GH), 0), largest;
        if (sized)
            largest.assign(last.size(), 0);
        auto cell = [&](std::size_t i, int &cx, int &cy) -> std::int64_t {
            const double X = o.x() + (xs[i] - v.x0) * sx, Y = o.y() + (v.y1 - ys[i]) * sy;
            if (!(X >= -margin && X < W + margin && Y >= -margin && Y < H + margin))
                return -1;
            cx = int(std::floor(X));
            cy = int(std::floor(Y));
            return std::int64_t(cy + margin) * GW + (cx + margin);
        };
        const std::size_t n = std::min(xs.size(), ys.size());
        int cx = 0, cy = 0;
        Drawn stopped;
        stopped.stopped = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % (1 << 16) == 0 && drawing_stopped(stop))
                return stopped;
            const std::int64_t c = cell(i, cx, cy);
            if (c < 0)
                continue;
            last[std::size_t(c)] = std::uint32_t(i + 1);
            if (sized) {
                std::uint32_t &l = largest[std::size_t(c)];
                if (!l || classes[i] > classes[l - 1])
                    l = std::uint32_t(i + 1);
            }
        }
        const QRgb own = v.color;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % (1 << 16) == 0 && drawing_stopped(stop))
                return stopped;
            const std::int64_t c = cell(i, cx, cy);
            if (c < 0)
                continue;
            if (last[std::size_t(c)] != i + 1 && !(sized && largest[std::size_t(c)] == i + 1))
                continue;
            const std::size_t k = classes.empty() ? 0 : std::min<std::size_t>(classes[i], masks.size() - 1);
            stamp(out.image, masks[k], cx, cy, colors.empty() ? own : colors[i]);
            ++out.items;
        }
        return out;
    }
};

// Where the segment a-b lies within r: false when it misses r; a_moved / b_moved say which
// end was cut at r's edge.
bool clip_segment(const QRectF &r, QPointF &a, QPointF &b, bool &a_moved, bool &b_moved) {
    const QPointF d = b - a;
    double t0 = 0, t1 = 1;
    // The part of the segment with p * t <= q.
    auto edge = [&](double p, double q) {
        if (p == 0)
            return q >= 0;
        const double t = q / p;
        if (p < 0) {
            if (t > t1)
                return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0)
                return false;
            t1 = std::min(t1, t);
        }
        return true;
    };
    if (!edge(-d.x(), a.x() - r.left()) || !edge(d.x(), r.right() - a.x()) || !edge(-d.y(), a.y() - r.top()) ||
        !edge(d.y(), r.bottom() - a.y()))
        return false;
    a_moved = t0 > 0;
    b_moved = t1 < 1;
    const QPointF from = a;
    if (a_moved)
        a = from + t0 * d;
    if (b_moved)
        b = from + t1 * d;
    return true;
}

// A long line in its points' order: each view strokes, per pixel column of its image, the
// first, lowest, highest and last point of each run of points within the column (the pixels
// the run's segments cover there), the line cut to the view before QPainter sees it. A line
// sorted by x scans only the points about the view's range, one on either side included.
class LineSource : public LayerSource {
public:
    std::vector<double> xs, ys;
    LineLook look;
    bool thin = true;
    bool sorted = true;

    Drawn render(const LayerView &v, const std::atomic_bool *stop) const override {
        Drawn out;
        if (!v.valid())
            return out;
        out.image = blank_image(v);
        if (out.image.isNull())
            return out;
        auto stopped = [] {
            Drawn d;
            d.stopped = true;
            return d;
        };
        const std::size_t n = std::min(xs.size(), ys.size());
        const int W = out.image.width(), H = out.image.height();
        const bool stroked = look.style != Qt::NoPen;
        // How far outside the image a point or a segment may still ink it.
        const double reach = std::max(stroked ? look.width * v.dpr : 0.0, look.markers ? look.marker_size * v.dpr : 0.0);
        const double margin = std::ceil(reach / 2) + 2;
        const QRectF box(-margin, -margin, W + 2 * margin, H + 2 * margin);
        const double sx = v.area.width() * v.dpr / (v.x1 - v.x0), sy = v.area.height() * v.dpr / (v.y1 - v.y0);
        const QPointF o = v.offset();
        auto at = [&](std::size_t i) { return QPointF(o.x() + (xs[i] - v.x0) * sx, o.y() + (v.y1 - ys[i]) * sy); };
        std::size_t from = 0, to = n;
        if (sorted) {
            const double lo = v.x0 + (box.left() - o.x()) / sx, hi = v.x0 + (box.right() - o.x()) / sx;
            const auto b = xs.begin(), e = xs.begin() + std::ptrdiff_t(n);
            from = std::size_t(std::lower_bound(b, e, lo) - b);
            to = std::size_t(std::upper_bound(b, e, hi) - b);
            from = from > 0 ? from - 1 : 0;
            to = std::min(n, to + 1);
        }
        constexpr std::size_t CHUNK = 1 << 16;
        std::vector<QPointF> pts;
        if (!thin) {
            pts.reserve(to > from ? to - from : 0);
            for (std::size_t i = from; i < to; ++i) {
                if ((i - from) % CHUNK == 0 && drawing_stopped(stop))
                    return stopped();
                pts.push_back(at(i));
            }
        } else {
            // A run's column: the image's pixel column, or one key for all left of the box and
            // one for all right of it (segments between such points miss the image: their
            // first and last points suffice).
            constexpr std::int64_t LEFT = std::numeric_limits<std::int64_t>::min(), RIGHT = std::numeric_limits<std::int64_t>::max();
            std::int64_t cur = 0;
            bool open = false;
            std::size_t first = 0, low = 0, high = 0, last = 0;
            auto flush = [&] {
                if (!open)
                    return;
                std::size_t keep[4];
                int k = 0;
                keep[k++] = first;
                if (cur != LEFT && cur != RIGHT) {
                    keep[k++] = std::min(low, high);
                    keep[k++] = std::max(low, high);
                }
                keep[k++] = last;
                for (int j = 0; j < k; ++j)
                    if (j == 0 || keep[j] != keep[j - 1])
                        pts.push_back(at(keep[j]));
            };
            for (std::size_t i = from; i < to; ++i) {
                if ((i - from) % CHUNK == 0 && drawing_stopped(stop))
                    return stopped();
                const double X = o.x() + (xs[i] - v.x0) * sx;
                const std::int64_t key = X < box.left() ? LEFT : X >= box.right() ? RIGHT : std::int64_t(std::floor(X));
                if (!open || key != cur) {
                    flush();
                    open = true;
                    cur = key;
                    first = low = high = last = i;
                    continue;
                }
                last = i;
                if (ys[i] < ys[low])
                    low = i;
                if (ys[i] > ys[high])
                    high = i;
            }
            flush();
        }
        QPainter p(&out.image);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor color = QColor::fromRgba(v.color);
        qint64 handed = 0;
        if (stroked) {
            QPen pen(color);
            pen.setWidthF(look.width * v.dpr);
            pen.setStyle(look.style);
            p.setPen(pen);
            // Segment by segment: the raster engine fills a stroke as one outline, and a long
            // outline crossing itself thousands of times takes seconds to fill. A dashed line
            // keeps its pattern running along pieces of a few segments.
            const std::size_t piece = look.style == Qt::SolidLine ? 1 : 8;
            std::vector<QPointF> run;
            auto stroke = [&] {
                for (std::size_t i = 0; i + 1 < run.size(); i += piece)
                    p.drawPolyline(run.data() + i, int(std::min(piece + 1, run.size() - i)));
                handed += run.size() >= 2 ? qint64(run.size()) : 0;
                run.clear();
            };
            for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
                if (i % 256 == 0 && drawing_stopped(stop))
                    return stopped();
                QPointF a = pts[i], b = pts[i + 1];
                bool a_moved = false, b_moved = false;
                if (!std::isfinite(a.x()) || !std::isfinite(a.y()) || !std::isfinite(b.x()) || !std::isfinite(b.y()) ||
                    !clip_segment(box, a, b, a_moved, b_moved)) {
                    stroke();
                    continue;
                }
                if (run.empty() || a_moved) {
                    stroke();
                    run.push_back(a);
                }
                run.push_back(b);
                if (b_moved)
                    stroke();
            }
            stroke();
        }
        if (look.markers) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            const double r = look.marker_size * v.dpr / 2;
            for (std::size_t i = 0; i < pts.size(); ++i) {
                if (i % 256 == 0 && drawing_stopped(stop))
                    return stopped();
                if (!box.contains(pts[i]))
                    continue;
                p.drawEllipse(pts[i], r, r);
                if (!stroked)
                    ++handed;
            }
        }
        out.items = handed;
        return out;
    }
};

// Bars by position: each view draws the positions within it, side by side or in runs as
// bars_for_view thins them for that view's width.
class BarSource : public LayerSource {
public:
    BarRows rows;
    double width = 0.8;
    bool horizontal = false;

    Drawn render(const LayerView &v, const std::atomic_bool *) const override {
        Drawn out;
        if (!v.valid())
            return out;
        out.image = blank_image(v);
        if (out.image.isNull())
            return out;
        const double lo = horizontal ? v.y0 : v.x0, hi = horizontal ? v.y1 : v.x1;
        std::size_t from = std::size_t(std::lower_bound(rows.at.begin(), rows.at.end(), lo - width) - rows.at.begin());
        std::size_t to = std::size_t(std::upper_bound(rows.at.begin(), rows.at.end(), hi + width) - rows.at.begin());
        // A neighbour on either side: the edge bars meet it as in the whole view.
        from = from > 0 ? from - 1 : 0;
        to = std::min(rows.size(), to + 1);
        const QRectF area = v.area_in_image();
        const int along = int(horizontal ? area.height() : area.width());
        const std::vector<QRectF> rects = side_by_side_bars(rows, from, to, width, horizontal, std::size_t(std::max(1, along)));
        const std::vector<QRect> pixels = bar_pixel_rects(rects, horizontal, v.x0, v.x1, v.y0, v.y1, area);
        QPainter p(&out.image);
        p.setRenderHint(QPainter::Antialiasing, false);
        const QColor color = QColor::fromRgba(v.color);
        for (const QRect &r : pixels)
            p.fillRect(r, color);
        out.items = qint64(rects.size());
        return out;
    }
};

} // namespace

bool drawing_stopped(const std::atomic_bool *stop) {
    return (stop && stop->load(std::memory_order_relaxed)) || velmoracore::background_ending();
}

std::shared_ptr<const LayerSource> line_source(std::vector<double> xs, std::vector<double> ys, LineLook look, bool thin) {
    auto src = std::make_shared<LineSource>();
    src->sorted = std::is_sorted(xs.begin(), xs.end());
    src->xs = std::move(xs);
    src->ys = std::move(ys);
    src->look = look;
    src->thin = thin;
    return src;
}

PreparedLayer Axes::prepare_plot(const DataFrame &data, const QString &x, const QString &y, const Options &opts,
                                 const Scale &xs, const Scale &ys) {
    check_options("plot", opts);
    const Column &cx = column_of(data, x), &cy = column_of(data, y);
    PreparedLayer p = start_layer(ArtistKind::LINE, opts, xs, ys);
    Artist *a = p.artist.get();
    a->xs = to_axis(cx, p.x_scale, "x");
    a->ys = to_axis(cy, p.y_scale, "y");
    a->line_style = line_style_option(opts);
    marker_option(opts, &p.markers);
    p.marker_size = number_option(opts, "markersize", 0.0, 200.0).value_or(6.0);
    take_style(*a, p, opts, true);
    a->data_points = 0;
    for (std::size_t i = 0; i < a->xs.size(); ++i)
        if (!std::isnan(a->xs[i]) && !std::isnan(a->ys[i]))
            ++a->data_points;
    a->bounds = bounds_of(a->xs, a->ys);
    if (a->data_points > path_chunk_size()) {
        // Painted by the axes from all its points, in x order, for each view.
        keep_placed_rows(a->xs, a->ys, [](std::size_t, std::size_t) {});
        p.source = line_source(std::move(a->xs), std::move(a->ys), LineLook{p.line_width, a->line_style, p.markers, p.marker_size});
        a->xs = {};
        a->ys = {};
    } else {
        p.points.reserve(std::size_t(a->data_points));
        for (std::size_t i = 0; i < a->xs.size(); ++i)
            if (!std::isnan(a->xs[i]) && !std::isnan(a->ys[i]))
                p.points.emplace_back(a->xs[i], a->ys[i]);
        // Short lines keep nothing else.
        a->xs.clear();
        a->ys.clear();
    }
    return p;
}

PreparedLayer Axes::prepare_hist(const DataFrame &data, const QString &x, const Options &opts, const Scale &xs,
                                 const Scale &ys) {
    check_options("hist", opts);
    const Column &c = column_of(data, x);
    std::vector<double> v = numbers_of(c, x, QStringLiteral("A histogram"));
    const int bins = int(number_option(opts, "bins", 1, 1e6).value_or(10));
    if (opts.contains("bins") && opts.value("bins").typeId() == QMetaType::Double)
        throw velmoracore::ValueError(QStringLiteral("The option 'bins' needs a whole number, not '%1'.")
                                          .arg(opts.value("bins").toString()));
    const double rwidth = number_option(opts, "rwidth", 0.0, 1.0).value_or(1.0);
    PreparedLayer p = start_layer(ArtistKind::HIST, opts, xs, ys);
    Artist *a = p.artist.get();
    take_style(*a, p, opts, false);
    double lo = INFINITY, hi = -INFINITY;
    std::int64_t n = 0;
    for (double d : v)
        if (!std::isnan(d)) {
            lo = std::min(lo, d);
            hi = std::max(hi, d);
            ++n;
        }
    std::vector<double> counts(std::size_t(bins), 0.0), edges;
    if (n > 0) {
        if (lo == hi) {
            lo -= 0.5;
            hi += 0.5;
        }
        const double w = (hi - lo) / bins;
        for (int i = 0; i <= bins; ++i)
            edges.push_back(lo + w * i);
        for (double d : v) {
            if (std::isnan(d))
                continue;
            int b = int((d - lo) / w);
            counts[std::size_t(std::clamp(b, 0, bins - 1))] += 1; // the last bin holds its right edge
        }
        auto src = std::make_shared<BarSource>();
        for (int i = 0; i < bins; ++i) {
            src->rows.at.push_back((edges[std::size_t(i)] + edges[std::size_t(i) + 1]) / 2);
            src->rows.lens.push_back(counts[std::size_t(i)]);
        }
        src->width = w * rwidth;
        p.rects = side_by_side_bars(src->rows, 0, src->rows.size(), src->width, false, MAX_BARS_DRAWN);
        p.source = std::move(src);
        p.has_bars = true;
        a->bounds = QRectF(QPointF(edges.front(), 0), QPointF(edges.back(), *std::max_element(counts.begin(), counts.end())));
    }
    a->xs = edges;
    a->ys = counts;
    a->from_zero = true;
    a->data_points = n;
    if (xs.kind == Scale::Kind::CATEGORY || xs.kind == Scale::Kind::DATETIME || ys.kind == Scale::Kind::CATEGORY ||
        ys.kind == Scale::Kind::DATETIME)
        throw velmoracore::TypeError(QStringLiteral("A histogram needs number axes; this chart's axes show texts or date-times."));
    p.x_scale.kind = p.y_scale.kind = Scale::Kind::NUMBER;
    return p;
}

PreparedLayer Axes::prepare_boxplot(const DataFrame &data, const QString &x, const Options &opts, const Scale &xs,
                                    const Scale &ys) {
    check_options("boxplot", opts);
    const Column &c = column_of(data, x);
    std::vector<double> v = numbers_of(c, x, QStringLiteral("A box plot"));
    bool vert = true;
    if (auto it = opts.find("vert"); it != opts.end()) {
        if (it.value().typeId() != QMetaType::Bool)
            throw velmoracore::ValueError(
                QStringLiteral("The option 'vert' needs true or false, not '%1'.").arg(option_text(it.value())));
        vert = it.value().toBool();
    }
    if (xs.kind == Scale::Kind::CATEGORY || xs.kind == Scale::Kind::DATETIME || ys.kind == Scale::Kind::CATEGORY ||
        ys.kind == Scale::Kind::DATETIME)
        throw velmoracore::TypeError(QStringLiteral("A box plot needs number axes; this chart's axes show texts or date-times."));
    PreparedLayer p = start_layer(ArtistKind::BOX, opts, xs, ys);
    Artist *a = p.artist.get();
    take_style(*a, p, opts, false);
    v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return std::isnan(d); }), v.end());
    std::sort(v.begin(), v.end());
    a->data_points = std::int64_t(v.size());
    if (!v.empty()) {
        PreparedLayer::Box box;
        box.vert = vert;
        box.q1 = quantile_sorted(v, 0.25);
        box.med = quantile_sorted(v, 0.5);
        box.q3 = quantile_sorted(v, 0.75);
        const double iqr = box.q3 - box.q1;
        // Whiskers reach the furthest values within 1.5 IQR of the box; the rest are outliers.
        box.wlo = box.q1;
        box.whi = box.q3;
        for (double d : v)
            if (d >= box.q1 - 1.5 * iqr) {
                box.wlo = std::min(d, box.q1);
                break;
            }
        for (auto it = v.rbegin(); it != v.rend(); ++it)
            if (*it <= box.q3 + 1.5 * iqr) {
                box.whi = std::max(*it, box.q3);
                break;
            }
        for (double d : v)
            if (d < box.wlo || d > box.whi)
                box.outliers.push_back(d);
        // Past the bound the outliers are painted by the axes from all of them, for each view,
        // as hollow markers like Qt's series draws.
        if (box.outliers.size() > MAX_OUTLIERS_DRAWN) {
            auto src = std::make_shared<ScatterSource>();
            src->class_sizes = {6.0};
            src->hollow = true;
            src->xs.reserve(box.outliers.size());
            src->ys.reserve(box.outliers.size());
            for (double d : box.outliers) {
                src->xs.push_back(vert ? 1.0 : d);
                src->ys.push_back(vert ? d : 1.0);
            }
            p.source = std::move(src);
            std::vector<double>().swap(box.outliers);
        }
        const double lo = v.front(), hi = v.back();
        a->bounds = vert ? QRectF(QPointF(0.5, lo), QPointF(1.5, hi)) : QRectF(QPointF(lo, 0.5), QPointF(hi, 1.5));
        a->xs = {lo, box.wlo, box.q1, box.med, box.q3, box.whi, hi};
        p.box = std::move(box);
    }
    p.x_scale.kind = p.y_scale.kind = Scale::Kind::NUMBER;
    return p;
}

PreparedLayer Axes::prepare_bar(const DataFrame &data, const QString &x, const QString &height, const Options &opts,
                                const Scale &xs0, const Scale &ys0) {
    check_options("bar", opts);
    const Column &cx = column_of(data, x), &ch = column_of(data, height);
    PreparedLayer p = start_layer(ArtistKind::BAR, opts, xs0, ys0);
    std::vector<double> pos = to_axis(cx, p.x_scale, "x");
    std::vector<double> len = numbers_of(ch, height, QStringLiteral("The Y axis of bars (their heights)"),
                                         QStringLiteral("Texts, dates and numbers go on the X axis, where the bars stand."));
    if (p.y_scale.kind != Scale::Kind::NONE && p.y_scale.kind != Scale::Kind::NUMBER)
        throw velmoracore::TypeError(QStringLiteral("The y axis does not show numbers; bars need them."));
    p.y_scale.kind = Scale::Kind::NUMBER;
    Artist *a = p.artist.get();
    take_style(*a, p, opts, false);
    auto src = std::make_shared<BarSource>();
    src->rows = bar_rows(pos, len);
    const double w = bar_width(src->rows, p.x_scale.kind == Scale::Kind::CATEGORY);
    src->width = w;
    p.rects = side_by_side_bars(src->rows, 0, src->rows.size(), w, false, MAX_BARS_DRAWN);
    p.source = std::move(src);
    p.has_bars = true;
    a->bounds = bounds_of(pos, len).adjusted(-w / 2, 0, w / 2, 0);
    a->from_zero = true;
    a->data_points = 0;
    for (std::size_t i = 0; i < pos.size(); ++i)
        a->data_points += !std::isnan(pos[i]) && !std::isnan(len[i]);
    return p;
}

PreparedLayer Axes::prepare_barh(const DataFrame &data, const QString &y, const QString &width, const Options &opts,
                                 const Scale &xs0, const Scale &ys0) {
    check_options("barh", opts);
    const Column &cy = column_of(data, y), &cw = column_of(data, width);
    PreparedLayer p = start_layer(ArtistKind::BARH, opts, xs0, ys0);
    std::vector<double> pos = to_axis(cy, p.y_scale, "y");
    std::vector<double> len = numbers_of(cw, width, QStringLiteral("The X axis of horizontal bars (their lengths)"),
                                         QStringLiteral("Texts, dates and numbers go on the Y axis, where the bars stand."));
    if (p.x_scale.kind != Scale::Kind::NONE && p.x_scale.kind != Scale::Kind::NUMBER)
        throw velmoracore::TypeError(QStringLiteral("The x axis does not show numbers; horizontal bars need them."));
    p.x_scale.kind = Scale::Kind::NUMBER;
    Artist *a = p.artist.get();
    take_style(*a, p, opts, false);
    auto src = std::make_shared<BarSource>();
    src->rows = bar_rows(pos, len);
    const double h = bar_width(src->rows, p.y_scale.kind == Scale::Kind::CATEGORY);
    src->width = h;
    src->horizontal = true;
    p.rects = side_by_side_bars(src->rows, 0, src->rows.size(), h, true, MAX_BARS_DRAWN);
    p.source = std::move(src);
    p.has_bars = true;
    a->bounds = bounds_of(len, pos).adjusted(0, -h / 2, 0, h / 2);
    a->from_zero = true;
    for (std::size_t i = 0; i < pos.size(); ++i)
        a->data_points += !std::isnan(pos[i]) && !std::isnan(len[i]);
    return p;
}

PreparedLayer Axes::prepare_scatter(const DataFrame &data, const QString &x, const QString &y,
                                    const std::optional<QString> &s, const std::optional<QString> &c,
                                    const Options &opts, const Scale &xs0, const Scale &ys0) {
    check_options("scatter", opts);
    const Column &cx = column_of(data, x), &cy = column_of(data, y);
    PreparedLayer p = start_layer(ArtistKind::SCATTER, opts, xs0, ys0);
    Artist *a = p.artist.get();
    a->xs = to_axis(cx, p.x_scale, "x");
    a->ys = to_axis(cy, p.y_scale, "y");
    std::vector<double> sizes, colors;
    if (s) {
        sizes = numbers_of(column_of(data, *s), *s, QStringLiteral("Marker sizes"));
        a->size_column = *s;
        a->size_min = INFINITY;
        a->size_max = -INFINITY;
        for (double d : sizes)
            if (!std::isnan(d)) {
                a->size_min = std::min(a->size_min, d);
                a->size_max = std::max(a->size_max, d);
            }
        if (a->size_min > a->size_max)
            a->size_min = a->size_max = NaN;
    }
    if (c) {
        const Column &cc = column_of(data, *c);
        a->color_column = *c;
        if (is_text(cc.dtype())) {
            Scale cats;
            colors = to_axis(cc, cats, "colour");
            a->color_is_category = true;
            // The legend shows a start of each; the frame keeps the values whole.
            a->color_categories.reserve(cats.categories.size());
            for (qsizetype i = 0; i < cats.categories.size(); ++i)
                a->color_categories.append(category_start(cats.categories, i));
        } else {
            colors = numbers_of(cc, *c, QStringLiteral("Marker colours"));
            a->color_min = INFINITY;
            a->color_max = -INFINITY;
            for (double d : colors)
                if (!std::isnan(d)) {
                    a->color_min = std::min(a->color_min, d);
                    a->color_max = std::max(a->color_max, d);
                }
            if (a->color_min > a->color_max)
                a->color_min = a->color_max = NaN;
        }
    }
    bool has_marker = false;
    p.shape = marker_option(opts, &has_marker);
    const double marker_size = number_option(opts, "markersize", 0.0, 200.0).value_or(8.0);
    take_style(*a, p, opts, false);
    // Sizes go by classes, one series each: Qt 6.4 misplaces markers given a size of their own.
    constexpr int size_classes = 8;
    const int n_series = s ? size_classes : 1;
    const bool spread = a->size_max > a->size_min;
    auto class_of = [&](std::size_t i) {
        if (!s || std::isnan(sizes[i]))
            return 0;
        return spread ? int(std::lround((sizes[i] - a->size_min) / (a->size_max - a->size_min) * (size_classes - 1)))
                      : size_classes / 2;
    };
    auto color_of = [&](std::size_t i) {
        if (a->color_is_category)
            return std::isnan(colors[i]) ? QColor(0x808080) : palette()[int(colors[i]) % palette().size()];
        return Artist::scale_color(a->color_max > a->color_min ? (colors[i] - a->color_min) / (a->color_max - a->color_min)
                                                               : 0.5);
    };
    for (int k = 0; k < n_series; ++k)
        p.class_sizes.push_back(s ? a->marker_size_for(spread ? a->size_min + (a->size_max - a->size_min) * k / (size_classes - 1)
                                                              : a->size_min)
                                  : marker_size);
    a->bounds = bounds_of(a->xs, a->ys);
    for (std::size_t i = 0; i < a->xs.size(); ++i)
        a->data_points += !std::isnan(a->xs[i]) && !std::isnan(a->ys[i]);
    if (a->data_points > SCATTER_SERIES_POINTS) {
        // More points than Qt's series place in time (one item each): painted by the axes from
        // every row with a position, for each view.
        auto src = std::make_shared<ScatterSource>();
        src->shape = p.shape.value_or(QScatterSeries::MarkerShapeCircle);
        src->class_sizes = p.class_sizes;
        const std::size_t n = std::size_t(a->data_points);
        if (s)
            src->classes.resize(n);
        if (c)
            src->colors.resize(n);
        keep_placed_rows(a->xs, a->ys, [&](std::size_t i, std::size_t j) {
            if (s)
                src->classes[j] = std::uint8_t(class_of(i));
            if (c)
                src->colors[j] = color_of(i).rgb();
        });
        src->xs = std::move(a->xs);
        src->ys = std::move(a->ys);
        p.source = std::move(src);
    } else {
        p.class_points.resize(std::size_t(n_series));
        p.class_config.resize(std::size_t(n_series));
        for (std::size_t i = 0; i < a->xs.size(); ++i) {
            if (std::isnan(a->xs[i]) || std::isnan(a->ys[i]))
                continue;
            const int cls = class_of(i);
            const int k = int(p.class_points[std::size_t(cls)].size());
            p.class_points[std::size_t(cls)].append(QPointF(a->xs[i], a->ys[i]));
            if (c)
                p.class_config[std::size_t(cls)][k][QXYSeries::PointConfiguration::Color] = color_of(i);
        }
    }
    // The layer keeps what it draws, not the rows.
    std::vector<double>().swap(a->xs); // "= {}" would keep the capacity
    std::vector<double>().swap(a->ys);
    return p;
}

Artist *Axes::add(PreparedLayer p) {
    Artist &a = *p.artist;
    a.color = p.given_color.value_or(next_color());
    switch (a.kind) {
    case ArtistKind::LINE: {
        if (p.source) {
            if (m_chart)
                a.painted = new PaintedLayer(m_chart, this, a.color, std::move(p.source));
            break;
        }
        auto *series = new QLineSeries;
        series->setName(series_name(a.label, m_chart));
        series->setColor(a.color);
        QPen pen(a.color);
        pen.setWidthF(p.line_width);
        pen.setStyle(a.line_style);
        series->setPen(pen);
        if (p.markers) {
            series->setPointsVisible(true);
            series->setMarkerSize(p.marker_size);
        }
        series->replace(QList<QPointF>(p.points.begin(), p.points.end()));
        a.series.append(series);
        break;
    }
    case ArtistKind::HIST:
    case ArtistKind::BAR:
    case ArtistKind::BARH:
        // Painted by the axes: Qt Charts fills long outlines slowly, and shapes of a few bars
        // each leave a blended seam wherever two of them meet.
        if (p.has_bars && m_chart)
            a.painted = new PaintedLayer(m_chart, this, a.color, std::move(p.source), std::move(p.rects),
                                         a.kind == ArtistKind::BARH);
        break;
    case ArtistKind::BOX:
        if (p.box) {
            const PreparedLayer::Box &b = *p.box;
            const bool vert = b.vert;
            auto P = [vert](double along, double across) { return vert ? QPointF(across, along) : QPointF(along, across); };
            auto *upper = new QLineSeries, *lower = new QLineSeries;
            if (vert) {
                upper->append({P(b.q3, 0.75), P(b.q3, 1.25)});
                lower->append({P(b.q1, 0.75), P(b.q1, 1.25)});
            } else {
                upper->append({P(b.q1, 1.25), P(b.q3, 1.25)});
                lower->append({P(b.q1, 0.75), P(b.q3, 0.75)});
            }
            auto *box = new QAreaSeries(upper, lower);
            QColor fill = a.color;
            box->setColor(fill);
            box->setBorderColor(fill.darker(150));
            box->setName(series_name(a.label, m_chart));
            auto *median = new QLineSeries;
            median->append({P(b.med, 0.75), P(b.med, 1.25)});
            median->setPen(QPen(QColor(0xff7f0e), 2));
            auto whisker = [&](double from, double to) {
                auto *w = new QLineSeries;
                w->append({P(to, 0.9), P(to, 1.1), P(to, 1.0), P(from, 1.0)});
                w->setPen(QPen(fill.darker(120), 1.5));
                return w;
            };
            a.series << box << median << whisker(b.q1, b.wlo) << whisker(b.q3, b.whi);
            auto *outliers = new QScatterSeries;
            outliers->setMarkerSize(6);
            outliers->setColor(Qt::transparent);
            outliers->setBorderColor(fill);
            for (double d : b.outliers)
                outliers->append(P(d, 1.0));
            a.series << outliers;
            if (p.source && m_chart)
                a.painted = new PaintedLayer(m_chart, this, fill, std::move(p.source));
        }
        break;
    case ArtistKind::SCATTER:
        if (p.source && m_chart)
            a.painted = new PaintedLayer(m_chart, this, a.color, std::move(p.source));
        for (std::size_t k = 0; k < p.class_points.size(); ++k) {
            auto *sr = new QScatterSeries;
            sr->setName(series_name(a.label, m_chart));
            sr->setColor(a.color);
            sr->setMarkerShape(p.shape.value_or(QScatterSeries::MarkerShapeCircle));
            sr->setMarkerSize(p.class_sizes[k]);
            sr->setBorderColor(Qt::transparent);
            sr->replace(p.class_points[k]);
            if (!p.class_config[k].isEmpty())
                sr->setPointsConfiguration(p.class_config[k]);
            a.series.append(sr);
        }
        break;
    }
    if (a.painted) {
        a.painted->setOpacity(a.alpha.value_or(1.0));
        a.painted->setVisible(false); // shown by sync, with the axes it is drawn on
    }
    m_xscale = std::move(p.x_scale);
    m_yscale = std::move(p.y_scale);
    Artist *added = add_artist_layer(std::move(p.artist));
    // What is left of the layer (the series hold their own copies) goes off this thread.
    free_in_background(std::move(p));
    return added;
}

// ---- legends

void Axes::drop_legend(PlotLegend *l) {
    if (l && !m_kept_legends.contains(l))
        delete l;
}

PlotLegend *Axes::legend() {
    LegendElements e;
    for (const auto &a : m_artists) {
        if (a->label.isEmpty())
            continue;
        LegendHandle h;
        h.color = a->color;
        h.alpha = a->alpha.value_or(1.0);
        h.shape = a->kind == ArtistKind::LINE      ? LegendHandle::Shape::LINE
                  : a->kind == ArtistKind::SCATTER ? LegendHandle::Shape::MARKER
                                                   : LegendHandle::Shape::PATCH;
        h.style = a->line_style;
        e.handles.append(h);
        e.labels.append(a->label);
    }
    return legend(e, QStringLiteral("best"));
}

PlotLegend *Axes::legend(const LegendElements &elements, const QString &loc, const QString &title) {
    if (!PlotLegend::known_loc(loc))
        throw velmoracore::ValueError(QStringLiteral("Unknown legend place '%1'.").arg(loc));
    if (!m_chart)
        throw velmoracore::ValueError(QStringLiteral("The chart is closed."));
    drop_legend(m_current_legend);
    m_current_legend = new PlotLegend(m_chart, elements, loc, title);
    return m_current_legend;
}

void Axes::add_artist(PlotLegend *legend) {
    if (legend && !m_kept_legends.contains(legend))
        m_kept_legends.append(legend);
}

QList<PlotLegend *> Axes::legends() const {
    QList<PlotLegend *> out = m_kept_legends;
    if (m_current_legend && !out.contains(m_current_legend))
        out.append(m_current_legend);
    return out;
}

void Axes::set_xlabel(const QString &text) {
    m_xlabel = text;
    fit_titles();
}
void Axes::set_ylabel(const QString &text) {
    m_ylabel = text;
    fit_titles();
}
void Axes::set_title(const QString &text) {
    m_title = text;
    fit_titles();
}

void Axes::clear() {
    for (auto &a : m_artists) {
        for (QAbstractSeries *s : a->series) {
            if (!s)
                continue;
            if (m_chart && s->chart() == m_chart)
                m_chart->removeSeries(s);
            delete s;
        }
        a->series.clear();
        delete a->painted.data();
        a->painted = nullptr;
    }
    free_in_background(std::move(m_artists));
    m_artists.clear();
    for (PlotLegend *l : legends())
        delete l;
    m_kept_legends.clear();
    m_current_legend = nullptr;
    free_in_background(std::move(m_xscale));
    free_in_background(std::move(m_yscale));
    m_xscale = m_yscale = Scale{};
    m_color_cycle = 0;
    m_xlabel.clear();
    m_ylabel.clear();
    set_title({});
    rebuild_axes();
}

void Axes::rebuild_axes() {
    if (!m_chart)
        return;
    m_label_starts.clear();
    // An axis of the right kind is kept.
    auto make = [this](QAbstractAxis *old, const Scale &sc, Qt::Alignment where) -> QAbstractAxis * {
        QAbstractAxis *ax = nullptr;
        if (sc.kind == Scale::Kind::DATETIME) {
            ax = qobject_cast<QDateTimeAxis *>(old);
            if (!ax) {
                auto *d = new QDateTimeAxis;
                d->setFormat(QStringLiteral("yyyy-MM-dd"));
                ax = d;
            }
        } else if (sc.kind == Scale::Kind::CATEGORY) {
            auto *c = qobject_cast<QCategoryAxis *>(old);
            if (!c)
                c = new QCategoryAxis;
            // Labelled by fit_category_labels once the categories are known.
            c->setProperty(LABEL_STEP, QVariant());
            ax = c;
        } else {
            ax = qobject_cast<QValueAxis *>(old);
            if (!ax || qobject_cast<QCategoryAxis *>(old))
                ax = new QValueAxis;
        }
        if (ax != old) {
            if (old) {
                // Hidden first: the axis's drawing goes only when the event loop next runs.
                old->setVisible(false);
                m_chart->removeAxis(old);
                old->deleteLater();
            }
            m_chart->addAxis(ax, where);
        }
        return ax;
    };
    QAbstractAxis *old_x = m_xaxis, *old_y = m_yaxis;
    m_xaxis = make(old_x, m_xscale, Qt::AlignBottom);
    m_yaxis = make(old_y, m_yscale, Qt::AlignLeft);
    fit_titles();
    // A zoom or a pan: long lines thinned again, painted layers and ticks follow.
    auto on_range = [this] {
        for (auto &a : m_artists)
            if (a->painted)
                a->painted->update();
        if (m_syncing)
            return;
        rethin();
        fit_number_ticks();
    };
    for (QAbstractAxis *ax : {m_xaxis, m_yaxis}) {
        if (ax == (ax == m_xaxis ? old_x : old_y))
            continue;
        if (auto *v = qobject_cast<QValueAxis *>(ax))
            connect(v, &QValueAxis::rangeChanged, this, on_range);
        else if (auto *d = qobject_cast<QDateTimeAxis *>(ax))
            connect(d, &QDateTimeAxis::rangeChanged, this, on_range);
    }
    // A zoom on a text axis shows fewer categories, each with more room.
    for (QAbstractAxis *ax : {m_xaxis, m_yaxis})
        if (auto *c = qobject_cast<QCategoryAxis *>(ax); c && (ax == m_xaxis ? ax != old_x : ax != old_y))
            connect(c, &QValueAxis::rangeChanged, this, [this] { fit_category_labels(); });
    fit_category_labels();
}

void Axes::fit_category_labels() {
    if (!m_chart || m_fitting_labels)
        return;
    m_fitting_labels = true;
    const QRectF area = m_chart->plotArea();
    const QList<QGraphicsView *> views = m_chart->scene() ? m_chart->scene()->views() : QList<QGraphicsView *>{};
    const qreal dpr = views.isEmpty() ? qApp->devicePixelRatio() : views.first()->devicePixelRatioF();
    bool relabelled = false;
    auto fit = [&](QAbstractAxis *axis, const Scale &sc, bool along_x) {
        QStringList *sources = m_label_sources[along_x ? 0 : 1];
        auto *c = qobject_cast<QCategoryAxis *>(axis);
        if (!c || sc.kind != Scale::Kind::CATEGORY) {
            relabelled = relabelled || !sources[0].isEmpty() || !sources[1].isEmpty();
            sources[0].clear();
            sources[1].clear();
            return;
        }
        const int n = int(sc.categories.size());
        const int first = std::clamp(int(std::ceil(c->min() - 0.5)), 0, std::max(0, n - 1));
        const int last = std::clamp(int(std::floor(c->max() + 0.5)), first, std::max(0, n - 1));
        const int shown = last - first + 1;
        const double extent = along_x ? area.width() : area.height();
        // A label is never laid out past the room it can have: each category's start is
        // measured once, to the most clusters a label shows, and fitted to any room from its
        // clusters' advances; only the start shown is laid out, for its picture.
        const QFont font = c->labelsFont();
        auto start_of = [&](int i) -> const TextStart & {
            const quint64 key = (quint64(along_x) << 63) | quint64(quint32(i));
            auto it = m_label_starts.find(key);
            if (it == m_label_starts.end() || !(it->font() == font)) {
                if (m_label_starts.size() > 4096)
                    m_label_starts.clear();
                it = m_label_starts.insert(key, TextStart::by_clusters(category_start(sc.categories, i), font,
                                                                       CATEGORY_LABEL_CLUSTERS));
            }
            return *it;
        };
        auto clusters_in = [&](int i, double room) { return start_of(i).fitting_clusters(std::max(1.0, room)); };
        // The categories labelled with a step: all of them at 1, else every step-th one half a
        // step in from its group's start, so the first does not stick out past the axis and a
        // pan keeps the same categories labelled.
        auto labelled_at = [&](int step) {
            QList<int> out;
            if (step == 1) {
                for (int i = first; i <= last; ++i)
                    out << i;
            } else {
                for (int i = first / step * step + step / 2; i <= last; i += step)
                    if (i >= first)
                        out << i;
            }
            return out;
        };
        // Qt gives each label an equal share of the axis (one share more than there are
        // labels) less its padding on both sides, and cuts a longer label to "...": the room
        // one label needs, with a gap to its neighbours. Only the labels a step would show are
        // measured, each within the share that step gives it, so the work follows what the plot can show, not the categories nor their length.
        const QFontMetricsF fm(c->labelsFont());
        const double pad = 2 * AXIS_LABEL_PADDING;
        const double across = fm.height() * 1.3 + pad;
        const double gap = fm.averageCharWidth() * 2 + pad;
        auto share_of = [&](const QList<int> &indices) { return extent / double(indices.size() + 1) - gap; };
        auto need_of = [&](const QList<int> &indices) {
            if (!along_x)
                return across;
            const double room = share_of(indices);
            double widest = 0;
            for (int i : indices) {
                const TextStart &t = start_of(i);
                const int k = clusters_in(i, room);
                // A label cut to a room of a few words is shown so; in less it asks for twice that.
                const double cut = room >= fm.averageCharWidth() * 12 ? room : 2 * std::max(room, 1.0);
                widest = std::max(widest, t.whole(k) ? t.width(k) : cut);
            }
            return widest + gap;
        };
        auto fit_count = [&](double need) { return std::max(1.0, std::floor(extent / need) - 1); };
        int step = 0; // no labels while the plot has no size yet: they come when it gets one
        QList<int> indices;
        if (n > 0 && extent > 1) {
            // No label is narrower than a few characters: no smaller step can do.
            const double narrowest = along_x ? fm.averageCharWidth() * 5 + pad : across;
            step = std::max(1, int(std::ceil(shown / fit_count(narrowest))));
            for (int round = 0;; ++round) {
                indices = labelled_at(step);
                const double room = fit_count(need_of(indices));
                if (indices.size() <= room || step >= shown)
                    break;
                int next = std::max(step + 1, int(std::ceil(shown / room)));
                if (round >= 4)
                    next = std::max(next, step * 2);
                step = std::min(next, shown);
            }
        }
        // Across the x axis a label has its share, a few pixels to spare as Qt measures a text a
        // little wider and cuts a label it finds too wide, laying it out at each try; up the y axis, a
        // tenth of the chart's width, and room for a few words in any case.
        const int width = step == 0 ? 0
                          : along_x ? int(std::floor(share_of(indices) + gap - pad)) - 4
                                    : int(std::max(m_chart->size().width() / 10, fm.averageCharWidth() * 24));
        // A label stands centred on its category: one near either end of the x axis has no more
        // room than lies between its category and the chart's edge.
        const double span = c->max() - c->min();
        const double chart_width = m_chart->size().width();
        auto room_of = [&](int i) -> int {
            if (!along_x || span <= 0)
                return width;
            const double centre = area.left() + (i - c->min()) / span * extent;
            return std::max(0, std::min(width, int(std::floor(2 * std::min(centre, chart_width - centre))) - 8));
        };
        // The labels as they would be shown: the axis is left as it is while they are the same.
        QList<int> key{step, first, last};
        QList<int> shown_clusters;
        for (int i : std::as_const(indices))
            shown_clusters << clusters_in(i, room_of(i));
        if (step > 0)
            key += shown_clusters;
        if (c->property(LABEL_STEP).value<QList<int>>() == key)
            return;
        c->setProperty(LABEL_STEP, QVariant::fromValue(key));
        relabelled = true;
        sources[1] = std::move(sources[0]);
        sources[0].clear();
        for (const QString &l : c->categoriesLabels())
            c->remove(l);
        c->setStartValue(first - 0.5);
        if (step == 0)
            return;
        // At step 1 each label is centred in its category's band; past it each stands at its
        // own category with the room of step bands.
        c->setLabelsPosition(step == 1 ? QCategoryAxis::AxisLabelsPositionCenter
                                       : QCategoryAxis::AxisLabelsPositionOnValue);
        const QColor color = c->labelsBrush().color();
        // The axis keys its labels by their text: two categories cut to the same start name its
        // picture apart (a text after the picture would be laid out, and wrapped, by the axis).
        QHash<QString, int> used;
        for (qsizetype j = 0; j < indices.size(); ++j) {
            const int i = indices[j];
            const TextStart &t = start_of(i);
            // The clusters' advances leave out what a layout adds: a picture wider than its room
            // the axis would cut as rich text.
            int k = shown_clusters[j];
            const LabelPictures::Picture *picture = &m_label_pictures->of(t.start(k), font, color, dpr);
            while (picture->size.width() > room_of(i) && k > 0)
                picture = &m_label_pictures->of(t.start(--k), font, color, dpr);
            sources[0] << picture->source;
            const int twins = used[picture->source]++;
            const QString l = twins == 0 ? picture->html
                                         : QString(picture->html).replace(picture->source + QLatin1Char('"'),
                                                                          picture->source + QStringLiteral("#%1\"").arg(twins));
            c->append(l, step == 1 ? i + 0.5 : double(i));
        }
    };
    fit(m_xaxis, m_xscale, true);
    fit(m_yaxis, m_yscale, false);
    if (relabelled) {
        QSet<QString> kept;
        for (const auto &axis : m_label_sources)
            for (const QStringList &turn : axis)
                for (const QString &source : turn)
                    kept.insert(source);
        m_label_pictures->keep_only(kept);
        adopt_title_items();
        // The axes' label items are remade as the chart's layout ends, and the view repaints
        // only where the new ones stand: the old ones stayed on the screen between them.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_chart && m_chart->scene())
                    for (QGraphicsView *view : m_chart->scene()->views())
                        view->viewport()->update();
            },
            Qt::QueuedConnection);
    }
    m_fitting_labels = false;
}

void Axes::sync() {
    if (!m_chart)
        return;
    m_syncing = true;
    for (QAbstractSeries *s : m_chart->series())
        m_chart->removeSeries(s);
    std::vector<Artist *> order;
    for (auto &a : m_artists)
        order.push_back(a.get());
    std::stable_sort(order.begin(), order.end(), [](Artist *l, Artist *r) { return l->zorder < r->zorder; });
    rebuild_axes();
    // Painted layers stand among the series (at Qt Charts' series level) in drawing order:
    // below every series when none comes before them, else above.
    bool series_before = false;
    int painted_rank = 0;
    for (Artist *a : order) {
        if (a->painted) {
            a->painted->setZValue(series_before ? 4.01 + 0.001 * painted_rank : 3.9 + 0.001 * painted_rank);
            a->painted->setVisible(true);
            a->painted->update();
            ++painted_rank;
        }
        for (QAbstractSeries *s : a->series) {
            if (!s)
                continue;
            series_before = true;
            m_chart->addSeries(s);
            s->attachAxis(m_xaxis);
            s->attachAxis(m_yaxis);
            if (a->alpha)
                s->setOpacity(*a->alpha);
        }
    }
    if (painted_rank > 0) {
        if (!m_anchor) {
            auto *anchor = new QLineSeries;
            anchor->setPen(Qt::NoPen);
            m_anchor = anchor;
        }
        m_chart->addSeries(m_anchor);
        m_anchor->attachAxis(m_xaxis);
        m_anchor->attachAxis(m_yaxis);
    }
    m_syncing = false;
    reset_view();
}

void Axes::reset_view() {
    if (!m_xaxis || !m_yaxis)
        return;
    QRectF b;
    bool zero_x = false, zero_y = false;
    for (auto &a : m_artists) {
        if (a->bounds.isNull() && a->bounds.topLeft() == QPointF())
            continue;
        b = unite(b, a->bounds);
        zero_y = zero_y || (a->from_zero && a->kind != ArtistKind::BARH);
        zero_x = zero_x || (a->from_zero && a->kind == ArtistKind::BARH);
    }
    if (b.isNull() && b.topLeft() == QPointF())
        b = QRectF(0, 0, 1, 1);
    double x0 = b.left(), x1 = b.right(), y0 = b.top(), y1 = b.bottom();
    if (zero_x)
        x0 = std::min(x0, 0.0), x1 = std::max(x1, 0.0);
    if (zero_y)
        y0 = std::min(y0, 0.0), y1 = std::max(y1, 0.0);
    auto pad = [](double &lo, double &hi, bool keep_zero) {
        if (hi <= lo) {
            lo -= 0.5;
            hi += 0.5;
            return;
        }
        const double m = (hi - lo) * 0.05;
        if (!(keep_zero && lo == 0))
            lo -= m;
        if (!(keep_zero && hi == 0))
            hi += m;
    };
    if (m_xscale.kind != Scale::Kind::CATEGORY)
        pad(x0, x1, zero_x);
    else
        x0 = -0.5, x1 = std::max<double>(double(m_xscale.categories.size()) - 0.5, 0.5);
    if (m_yscale.kind != Scale::Kind::CATEGORY)
        pad(y0, y1, zero_y);
    else
        y0 = -0.5, y1 = std::max<double>(double(m_yscale.categories.size()) - 0.5, 0.5);
    m_syncing = true;
    auto set_range = [](QAbstractAxis *ax, double lo, double hi) {
        if (auto *d = qobject_cast<QDateTimeAxis *>(ax)) {
            d->setRange(QDateTime::fromMSecsSinceEpoch(qint64(lo)), QDateTime::fromMSecsSinceEpoch(qint64(hi)));
            return;
        }
        // The old step over a far wider range would have Qt lay out a tick at every step: a
        // fixed few until fit_number_ticks gives the new range its own.
        if (auto *v = qobject_cast<QValueAxis *>(ax); v && v->tickType() == QValueAxis::TicksDynamic)
            v->setTickType(QValueAxis::TicksFixed);
        ax->setRange(lo, hi);
    };
    set_range(m_xaxis, x0, x1);
    set_range(m_yaxis, y0, y1);
    m_syncing = false;
    rethin();
    fit_number_ticks();
}

bool Axes::view_range(double &x0, double &x1, double &y0, double &y1) const {
    auto range = [](QAbstractAxis *ax, double &lo, double &hi) {
        if (auto *v = qobject_cast<QValueAxis *>(ax)) {
            lo = v->min();
            hi = v->max();
            return true;
        }
        if (auto *d = qobject_cast<QDateTimeAxis *>(ax)) {
            lo = double(d->min().toMSecsSinceEpoch());
            hi = double(d->max().toMSecsSinceEpoch());
            return true;
        }
        return false;
    };
    return m_xaxis && m_yaxis && range(m_xaxis, x0, x1) && range(m_yaxis, y0, y1);
}

void Axes::fit_number_ticks() {
    if (!m_chart)
        return;
    const QRectF area = m_chart->plotArea();
    auto fit = [&](QAbstractAxis *axis, bool along_x) {
        auto *v = qobject_cast<QValueAxis *>(axis);
        if (!v || qobject_cast<QCategoryAxis *>(axis))
            return;
        // Room for a label of several digits between ticks.
        const double extent = along_x ? area.width() : area.height();
        const int max_ticks = extent > 1 ? std::max(2, int(extent / (along_x ? 90.0 : 45.0))) : 6;
        const Ticks t = nice_ticks(v->min(), v->max(), max_ticks);
        if (t.count < 1)
            return;
        const QString format = QStringLiteral("%.%1f").arg(t.decimals);
        if (v->tickType() == QValueAxis::TicksDynamic && v->tickAnchor() == t.first && v->tickInterval() == t.step &&
            v->labelFormat() == format)
            return;
        v->setTickType(QValueAxis::TicksDynamic);
        v->setTickAnchor(t.first);
        v->setTickInterval(t.step);
        v->setLabelFormat(format);
    };
    fit(m_xaxis, true);
    fit(m_yaxis, false);
}

void Axes::rethin() {
    // Each painted layer asks for the view shown when it paints next.
    for (auto &a : m_artists)
        if (a->painted)
            a->painted->update();
}

bool Axes::views_ready() const {
    for (const auto &a : m_artists)
        if (a->painted && a->painted->isVisible() && !a->painted->view_ready())
            return false;
    return true;
}

// ---- PlotCanvas

PlotCanvas::PlotCanvas(QChart *chart, Axes *axes, QWidget *parent) : QChartView(chart, parent), m_axes(axes) {
    setRenderHint(QPainter::Antialiasing);
    setObjectName(QStringLiteral("plot_canvas"));
}

void PlotCanvas::draw() {
    if (!m_axes)
        return;
    m_axes->sync();
    for (PlotLegend *l : m_axes->legends())
        l->place();
    viewport()->update();
    update();
}

void PlotCanvas::set_mode(Mode m) {
    m_mode = m;
    setRubberBand(m == Mode::ZOOM ? QChartView::RectangleRubberBand : QChartView::NoRubberBand);
    setCursor(m == Mode::PAN ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

void PlotCanvas::mousePressEvent(QMouseEvent *e) {
    if (m_mode == Mode::PAN && e->button() == Qt::LeftButton) {
        m_panning = true;
        m_last = e->position().toPoint();
        setCursor(Qt::ClosedHandCursor);
        e->accept();
        return;
    }
    QChartView::mousePressEvent(e);
}

void PlotCanvas::mouseMoveEvent(QMouseEvent *e) {
    if (m_panning) {
        const QPoint p = e->position().toPoint();
        const QPoint d = p - m_last;
        m_last = p;
        chart()->scroll(-d.x(), d.y());
        e->accept();
        return;
    }
    QChartView::mouseMoveEvent(e);
}

void PlotCanvas::mouseReleaseEvent(QMouseEvent *e) {
    if (m_panning) {
        m_panning = false;
        setCursor(Qt::OpenHandCursor);
        e->accept();
        return;
    }
    // The view's right click zooms out; ours keeps it for the context of the window.
    if (e->button() == Qt::RightButton && m_mode != Mode::ZOOM) {
        e->accept();
        return;
    }
    QChartView::mouseReleaseEvent(e);
}

void PlotCanvas::paintEvent(QPaintEvent *e) {
    // Label items the chart made since its labels were given draw their pictures too.
    if (m_axes)
        m_axes->adopt_title_items();
    QChartView::paintEvent(e);
}

void PlotCanvas::resizeEvent(QResizeEvent *e) {
    QChartView::resizeEvent(e);
    if (m_axes)
        m_axes->rethin();
}

// ---- Figure

Figure::Figure(QSize size, QObject *parent) : QObject(parent), m_size(size) {
    m_chart = new QChart;
    m_chart->legend()->hide();
    if (dark_style()) {
        m_chart->setTheme(QChart::ChartThemeDark);
        m_chart->setBackgroundBrush(QColor(0x1e1e1e));
    }
    m_axes = new Axes(m_chart, this);
    m_canvas = new PlotCanvas(m_chart, m_axes);
    m_canvas->resize(size);
    m_canvas->setMinimumSize(QSize(200, 150));
    m_axes->sync();
}

Figure::~Figure() {
    // A canvas nobody took goes with its figure; one placed in a window belongs to it, and
    // the axes must let go of its chart first.
    delete m_axes;
    m_axes = nullptr;
    if (m_canvas && !m_canvas->parent())
        delete m_canvas.data();
}

QImage Figure::render_image() const {
    if (!m_canvas)
        return {};
    // The first grab lays the chart out, so the painted layers know their view.
    QImage image = m_canvas->grab().toImage();
    if (!m_axes || m_axes->views_ready())
        return image;
    for (const auto &a : m_axes->artists())
        if (a->painted)
            a->painted->settle(m_canvas->devicePixelRatioF());
    return m_canvas->grab().toImage();
}

void Figure::write_png(const QImage &image, const QString &path) {
    // Whole or not at all: a full disk or a kill leaves the old file.
    velmoracore::AtomicFile f(path);
    f.open();
    if (!image.save(f.device(), "PNG"))
        throw velmoracore::IOError(QStringLiteral("Could not write %1 as PNG").arg(path));
    f.commit();
}

// ---- NavigationToolbar

NavigationToolbar::NavigationToolbar(PlotCanvas *canvas, Axes *axes, QWidget *parent)
    : QToolBar(parent), m_canvas(canvas), m_axes(axes) {
    setObjectName(QStringLiteral("plot_navigation_toolbar"));
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_home = addAction(QStringLiteral("Reset view"), this, [this] {
        if (m_axes)
            m_axes->reset_view();
    });
    m_home->setToolTip(QStringLiteral("Back to the view of all the data"));
    m_zoom = addAction(QStringLiteral("Zoom"));
    m_zoom->setCheckable(true);
    m_zoom->setToolTip(QStringLiteral("Zoom to a rectangle dragged with the mouse"));
    m_pan = addAction(QStringLiteral("Pan"));
    m_pan->setCheckable(true);
    m_pan->setToolTip(QStringLiteral("Move the view by dragging"));
    connect(m_zoom, &QAction::toggled, this, [this](bool on) {
        if (on)
            m_pan->setChecked(false);
        if (m_canvas)
            m_canvas->set_mode(on ? PlotCanvas::Mode::ZOOM : (m_pan->isChecked() ? PlotCanvas::Mode::PAN : PlotCanvas::Mode::NONE));
    });
    connect(m_pan, &QAction::toggled, this, [this](bool on) {
        if (on)
            m_zoom->setChecked(false);
        if (m_canvas)
            m_canvas->set_mode(on ? PlotCanvas::Mode::PAN : (m_zoom->isChecked() ? PlotCanvas::Mode::ZOOM : PlotCanvas::Mode::NONE));
    });
    m_save = addAction(QStringLiteral("Save image"), this, &NavigationToolbar::on_save);
    m_save->setToolTip(QStringLiteral("Save the chart as a PNG image"));
}

void NavigationToolbar::on_save() {
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save image"), QString(),
                                                QStringLiteral("PNG image (*.png)"));
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".png");
    save_figure(path);
}

void NavigationToolbar::save_figure(const QString &path) {
    if (!m_canvas) {
        Q_EMIT image_saved(path, false, QStringLiteral("The chart is closed."));
        return;
    }
    // The painted layers' images of the view shown first: a zoom just made is still drawn.
    if (m_axes && !m_axes->views_ready() && m_save_waits < 200) {
        ++m_save_waits;
        QTimer::singleShot(25, this, [this, path] { save_figure(path); });
        return;
    }
    m_save_waits = 0;
    const QImage image = m_canvas->grab().toImage();
    QPointer<NavigationToolbar> self(this);
    velmoracore::run_in_background_or_here([self, image, path] {
        QString error;
        try {
            Figure::write_png(image, path);
        } catch (const velmoracore::VMRError &e) {
            error = e.message();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, path, error] {
                if (self)
                    Q_EMIT self->image_saved(path, error.isEmpty(), error);
            },
            Qt::QueuedConnection);
    });
}

} // namespace velmora::plot
