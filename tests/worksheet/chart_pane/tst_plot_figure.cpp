// The plotting facility alone: drawing operations, options, thinning, legends, the canvas,
// the toolbar's image export.
#include "worksheet/chart_pane/plot_figure.h"

#include "app/bounded_text/text_bounds.h"

#include "appdefs/app_def.h"
#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "support/glyph_loads.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QAreaSeries>
#include <QCategoryAxis>
#include <QDate>
#include <QElapsedTimer>
#include <QPainter>
#include <QSemaphore>
#include <QThread>
#include <QSet>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QLineSeries>
#include <QValueAxis>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>

using namespace velmora::plot;
using velmoracore::Column;
using velmoracore::DataFrame;

namespace {

DataFrame frame() {
    return DataFrame::from_columns(
        {"x", "y", "region", "size"},
        {Column::from_double({1, 2, 3, 4, 5}), Column::from_double({10, 30, 20, 50, 40}),
         Column::from_strings({"north", "south", "north", "east", "west"}), Column::from_int64({1, 2, 3, 4, 5})});
}


// Pixels of an image in strong red.
int red_pixels(const QImage &img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            n += qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
        }
    return n;
}

// A bar layer's bars in axis units, each from the baseline.
QList<QRectF> bar_rects(const Artist *a) {
    QList<QRectF> out;
    if (a->painted)
        for (const QRectF &r : a->painted->rects())
            out << r.normalized();
    return out;
}

// The number labels the canvas shows along one axis (below the plot for x, left of it for y),
// as read; every other text is left out.
QList<double> number_labels(PlotCanvas *canvas, Qt::Orientation along, QStringList *texts = nullptr) {
    QList<double> out;
    const QRectF area = canvas->chart()->plotArea();
    for (QGraphicsItem *it : canvas->scene()->items())
        if (auto *t = dynamic_cast<QGraphicsTextItem *>(it); t && t->isVisible()) {
            const QPointF c = t->mapToScene(t->boundingRect().center());
            if (along == Qt::Horizontal ? c.y() < area.bottom() : c.x() > area.left())
                continue;
            bool ok = false;
            const double v = t->toPlainText().toDouble(&ok);
            if (ok) {
                out << v;
                if (texts)
                    *texts << t->toPlainText();
            }
        }
    return out;
}

// True when every value is a whole multiple of one step of 1, 2 or 5 times a power of ten.
bool on_round_steps(QList<double> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.size() < 2)
        return false;
    double step = INFINITY;
    for (int i = 1; i < values.size(); ++i)
        step = std::min(step, values[i] - values[i - 1]);
    const double mag = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    const double m = step / mag;
    if (!(std::abs(m - 1) < 1e-6 || std::abs(m - 2) < 1e-6 || std::abs(m - 5) < 1e-6))
        return false;
    for (double v : values)
        if (std::abs(v / step - std::round(v / step)) > 1e-6)
            return false;
    return true;
}

// Columns of an image row in the bar colour (strong red), and the longest run of other
// columns between the first and the last of them.
struct RowCover {
    int first = -1, last = -1, longest_gap = 0;
};
RowCover red_cover(const QImage &img, int y) {
    RowCover c;
    int gap = 0;
    for (int x = 0; x < img.width(); ++x) {
        const QRgb p = img.pixel(x, y);
        if (qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60) {
            if (c.first < 0)
                c.first = x;
            else
                c.longest_gap = std::max(c.longest_gap, gap);
            c.last = x;
            gap = 0;
        } else if (c.first >= 0) {
            ++gap;
        }
    }
    return c;
}

// The first colour of the cycle (blue) over white: a pixel whose blue stands well above its
// red, antialiased edges included; the grid, axes and texts are grey.
bool marked(QRgb p) { return qBlue(p) - qRed(p) > 60; }

// The cells of `cell` pixels over an area of an image that hold a mark.
QSet<QPoint> marked_cells(const QImage &img, const QRect &area, int cell) {
    QSet<QPoint> out;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (marked(img.pixel(x, y)))
                out.insert(QPoint((x - area.left()) / cell, (y - area.top()) / cell));
    return out;
}

// Where the plot area lies in the canvas's image, and the range it shows.
struct Shown {
    QRectF area; // in the image's pixels
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    QPointF at(double x, double y) const {
        return {area.left() + (x - x0) / (x1 - x0) * area.width(), area.bottom() - (y - y0) / (y1 - y0) * area.height()};
    }
    // The cells compared: whole ones, a few pixels in from the axes' lines.
    QRect inner(int cell) const {
        const QRect r = area.toAlignedRect().adjusted(3, 3, -3, -3);
        return QRect(r.topLeft(), QSize(r.width() / cell * cell, r.height() / cell * cell));
    }
};
Shown shown(const Figure &fig) {
    Shown s;
    s.area = fig.axes()->chart()->plotArea().translated(fig.canvas()->mapFromScene(QPointF(0, 0)) + fig.canvas()->viewport()->pos());
    fig.axes()->view_range(s.x0, s.x1, s.y0, s.y1);
    return s;
}

// Every point drawn straight onto a white image of the canvas's size, as markers of a diameter
// (0: a line through them, in x order), the first colour of the cycle.
QImage direct_draw(const QSize &size, const Shown &v, const std::vector<double> &xs, const std::vector<double> &ys, double marker) {
    QImage img(size, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(v.area);
    const QColor blue(0x1f77b4);
    if (marker > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        const double mx = (v.x1 - v.x0) / v.area.width() * marker, my = (v.y1 - v.y0) / v.area.height() * marker;
        for (std::size_t i = 0; i < xs.size(); ++i)
            if (xs[i] >= v.x0 - mx && xs[i] <= v.x1 + mx && ys[i] >= v.y0 - my && ys[i] <= v.y1 + my)
                p.drawEllipse(v.at(xs[i], ys[i]), marker / 2, marker / 2);
    } else {
        QPolygonF line;
        for (std::size_t i = 0; i < xs.size(); ++i)
            if (xs[i] >= v.x0 - 1 && xs[i] <= v.x1 + 1)
                line << v.at(xs[i], ys[i]);
        p.setPen(QPen(blue, 1.5));
        p.drawPolyline(line);
    }
    return img;
}

// A rectangle dragged with the zoom tool from one point of the data to another.
void drag_zoom(Figure &fig, QPointF from, QPointF to) {
    fig.canvas()->set_mode(PlotCanvas::Mode::ZOOM);
    QChart *chart = fig.axes()->chart();
    QWidget *vp = fig.canvas()->viewport();
    const QPoint a = fig.canvas()->mapFromScene(chart->mapToPosition(from)), b = fig.canvas()->mapFromScene(chart->mapToPosition(to));
    QTest::mousePress(vp, Qt::LeftButton, {}, a);
    QMouseEvent move(QEvent::MouseMove, QPointF(b), vp->mapToGlobal(QPointF(b)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &move);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, b);
}

// Zooms to a range of the data with the zoom tool, in steps of at most twenty times along
// each axis, as a user dragging ever smaller rectangles does.
void zoom_to(Figure &fig, const QRectF &target) {
    for (int step = 0; step < 12; ++step) {
        double x0, x1, y0, y1;
        fig.axes()->view_range(x0, x1, y0, y1);
        QRectF r = target;
        if (r.width() < (x1 - x0) / 20)
            r = QRectF(target.center().x() - (x1 - x0) / 40, r.top(), (x1 - x0) / 20, r.height());
        if (r.height() < (y1 - y0) / 20)
            r = QRectF(r.left(), target.center().y() - (y1 - y0) / 40, r.width(), (y1 - y0) / 20);
        const bool last = r == target;
        // The press lands inside the plot, where the zoom tool starts.
        r = r.intersected(QRectF(QPointF(x0 + (x1 - x0) * 0.02, y0 + (y1 - y0) * 0.02),
                                 QPointF(x1 - (x1 - x0) * 0.02, y1 - (y1 - y0) * 0.02)));
        drag_zoom(fig, r.topLeft(), r.bottomRight());
        if (last)
            return;
    }
}

} // namespace

class TstPlotFigure : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void thinning_keeps_extremes_per_pixel_column();
    void long_line_is_thinned_for_display_only();
    void options_are_checked_before_anything_is_drawn_data();
    void options_are_checked_before_anything_is_drawn();
    void histogram_bins_and_box_plot_figures();
    void bars_on_text_positions();
    void bars_on_shared_positions_stand_side_by_side();
    void text_positions_keep_readable_labels_data();
    void text_positions_keep_readable_labels();
    void many_texts_get_only_the_labels_that_fit();
    void text_axes_lay_out_what_their_labels_show_data();
    void text_axes_lay_out_what_their_labels_show();
    void scatter_sizes_colours_and_their_legend_elements();
    void many_scatter_points_are_thinned_to_the_plot_cells();
    void neighbouring_bars_meet_as_the_data_do();
    void merged_bars_paint_without_stripes();
    void round_ticks_data();
    void round_ticks();
    void number_axes_tick_on_round_values();
    void legends_replace_the_current_one_unless_kept();
    void long_names_draw_a_bounded_start_data();
    void long_names_draw_a_bounded_start();
    void short_titles_look_as_the_chart_draws_them_data();
    void short_titles_look_as_the_chart_draws_them();
    void axes_refuse_mixed_kinds_and_clear_everything();
    void canvas_shows_the_drawing_and_saves_it();
    void dark_style_applies_to_new_figures();
    void painted_layers_zoom_and_pan_as_series_do();
    void zoomed_views_draw_what_the_rows_hold_data();
    void zoomed_views_draw_what_the_rows_hold();
    void zoomed_bars_stand_apart_as_the_rows_do();
    void zoomed_text_bars_cover_what_a_direct_draw_does_data();
    void zoomed_text_bars_cover_what_a_direct_draw_does();
    void a_view_being_drawn_shows_a_busy_sign();
    void thinned_line_draws_the_picture_of_every_point_data();
    void thinned_line_draws_the_picture_of_every_point();
    void line_is_cut_to_the_view_where_it_crosses_data();
    void line_is_cut_to_the_view_where_it_crosses();
    void a_drawing_asked_to_stop_gives_no_picture();
    // Last: it ends the program's pool threads.
    void drawings_stop_when_their_layer_or_the_program_ends();
};

// A zoom dragged on the canvas and a pan narrow and move the axes whether the layer is Qt's
// series (a line) or painted by the axes (bars, a thinned scatter plot).
void TstPlotFigure::painted_layers_zoom_and_pan_as_series_do() {
    std::vector<double> many_x, many_y;
    for (int i = 0; i < 5000; ++i) {
        many_x.push_back(i);
        many_y.push_back(i % 17);
    }
    const DataFrame many = DataFrame::from_columns({"x", "y"}, {Column::from_double(many_x), Column::from_double(many_y)});
    for (const QString &kind : {QStringLiteral("plot"), QStringLiteral("bar"), QStringLiteral("scatter")}) {
        Figure fig(QSize(800, 500));
        const DataFrame df = frame();
        if (kind == "plot")
            fig.axes()->plot(df, "x", "y");
        else if (kind == "bar")
            fig.axes()->bar(df, "x", "y");
        else
            QVERIFY(fig.axes()->scatter(many, "x", "y", std::nullopt, std::nullopt)->painted);
        fig.canvas()->draw();
        fig.canvas()->show();
        QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
        fig.canvas()->set_mode(PlotCanvas::Mode::ZOOM);
        auto *x = qobject_cast<QValueAxis *>(fig.axes()->chart()->axes(Qt::Horizontal).value(0));
        const double before = x->max() - x->min();
        QWidget *vp = fig.canvas()->viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(200, 100));
        QMouseEvent move(QEvent::MouseMove, QPointF(400, 300), vp->mapToGlobal(QPointF(400, 300)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(400, 300));
        const double zoomed = x->max() - x->min();
        QVERIFY2(zoomed < before * 0.5, qPrintable(kind));
        const double left = x->min();
        fig.canvas()->set_mode(PlotCanvas::Mode::PAN);
        QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(400, 200));
        QMouseEvent drag(QEvent::MouseMove, QPointF(300, 200), vp->mapToGlobal(QPointF(300, 200)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &drag);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(300, 200));
        QVERIFY2(x->min() > left, qPrintable(kind)); // dragged left: the view moves right
        QCOMPARE(x->max() - x->min(), zoomed);
        if (kind == "bar")
            QVERIFY(!fig.axes()->artists().front()->painted->bar_pixels().empty());
        fig.axes()->reset_view();
        QCOMPARE(x->max() - x->min(), before);
    }
}

// Zoomed with the zoom tool on the canvas, painted layers of many rows draw what the rows hold in
// the new view: the cells of the canvas that hold a mark are those of every row in the view
// drawn straight, for scatter plots (20,000 points in the unit square and one far off, zoomed
// to the square; 2M rows zoomed to 1% of x) and long lines (zoomed to 100 of 1M points). The
// image comes from a drawing off the UI thread, as in the window.
void TstPlotFigure::zoomed_views_draw_what_the_rows_hold_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QRectF>("zoom"); // data units
    QTest::newRow("20,001 points to the unit square") << "scatter" << 20000 << QRectF(0, 0, 1, 1);
    QTest::newRow("2M rows to 1% of x") << "spread" << 2000000 << QRectF(1000000, 0, 20000, 1000);
    QTest::newRow("1M-point line to 100 points") << "line" << 1000000 << QRectF(500000, -0.04, 100, 1.08);
    QTest::newRow("whole view") << "spread" << 200000 << QRectF();
}

void TstPlotFigure::zoomed_views_draw_what_the_rows_hold() {
    QFETCH(QString, kind);
    QFETCH(int, rows);
    QFETCH(QRectF, zoom);
    std::vector<double> xs(static_cast<std::size_t>(rows)), ys(static_cast<std::size_t>(rows));
    std::uint64_t seed = 12345;
    auto uniform = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(seed >> 11) / double(1ULL << 53);
    };
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (kind == "scatter") {
            xs[i] = uniform();
            ys[i] = uniform();
        } else if (kind == "spread") {
            xs[i] = double(i);
            ys[i] = double((std::int64_t(i) * 104729) % 1000003) / 1000.0;
        } else {
            xs[i] = double(i);
            ys[i] = double(i % 2); // a zigzag no thinning of the whole line shows when zoomed
        }
    }
    if (kind == "scatter") {
        xs.push_back(100);
        ys.push_back(100);
    }
    const DataFrame df = DataFrame::from_columns({"x", "y"}, {Column::from_double(xs), Column::from_double(ys)});
    Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    Artist *a = kind == "line" ? fig.axes()->plot(df, "x", "y") : fig.axes()->scatter(df, "x", "y", std::nullopt, std::nullopt);
    fig.canvas()->draw();
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    if (!zoom.isNull())
        zoom_to(fig, zoom);
    // The window's road: painted from a drawing made off this thread.
    QTRY_VERIFY_WITH_TIMEOUT(fig.axes()->views_ready(), velmora_test::wait_ms());
    const QImage canvas = fig.canvas()->grab().toImage();
    QVERIFY(fig.axes()->views_ready()); // the labels of the new range took no room from it
    const Shown v = shown(fig);
    if (!zoom.isNull())
        QVERIFY2(v.x1 - v.x0 < (a->bounds.width() + 1) * 0.05, qPrintable(QStringLiteral("%1 %2").arg(v.x0).arg(v.x1)));
    constexpr int cell = 16;
    const QRect inner = v.inner(cell);
    const QSet<QPoint> got = marked_cells(canvas, inner, cell);
    const QSet<QPoint> want = marked_cells(direct_draw(canvas.size(), v, xs, ys, kind == "line" ? 0 : 8), inner, cell);
    QVERIFY2(want.size() > 20, qPrintable(QString::number(want.size())));
    QVERIFY2(got == want, qPrintable(QStringLiteral("%1 cells hold a mark, %2 should; %3 of them do")
                                         .arg(got.size())
                                         .arg(want.size())
                                         .arg(QSet<QPoint>(got).intersect(want).size())));
    fig.canvas()->hide();
}

// 2M bars zoomed to 40 positions: 40 bars apart, as the rows are, not the runs merged for the
// whole view; a pan and a resize keep them apart.
void TstPlotFigure::zoomed_bars_stand_apart_as_the_rows_do() {
    Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    std::vector<double> x(2000000), h(2000000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = double(i);
        h[i] = 2 + double(i % 5);
    }
    fig.axes()->bar(DataFrame::from_columns({"x", "h"}, {Column::from_double(x), Column::from_double(h)}), "x", "h",
                    {{"color", "red"}});
    fig.canvas()->draw();
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    auto runs_along = [&](const QImage &img) {
        const Shown v = shown(fig);
        const int row = int(v.at(0, 1).y());
        int runs = 0;
        bool in = false;
        for (int px = int(v.area.left()) + 2; px < int(v.area.right()) - 2; ++px) {
            const QRgb p = img.pixel(px, row);
            const bool red = qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
            runs += red && !in;
            in = red;
        }
        return runs;
    };
    zoom_to(fig, QRectF(1000000 - 0.5, 0, 40, 6));
    QTRY_VERIFY_WITH_TIMEOUT(fig.axes()->views_ready(), velmora_test::wait_ms());
    const int zoomed = runs_along(fig.canvas()->grab().toImage());
    QVERIFY2(zoomed >= 38 && zoomed <= 41, qPrintable(QString::number(zoomed)));
    fig.axes()->chart()->scroll(-200, 0);
    QTRY_VERIFY_WITH_TIMEOUT(fig.axes()->views_ready(), velmora_test::wait_ms());
    const int panned = runs_along(fig.canvas()->grab().toImage());
    QVERIFY2(panned >= 38 && panned <= 41, qPrintable(QString::number(panned)));
    // A narrower window: the same 40 bars drawn again for its width.
    fig.canvas()->resize(fig.canvas()->width() * 2 / 3, fig.canvas()->height());
    QTRY_VERIFY_WITH_TIMEOUT(fig.axes()->views_ready(), velmora_test::wait_ms());
    const int resized = runs_along(fig.canvas()->grab().toImage());
    QVERIFY2(resized >= 38 && resized <= 41, qPrintable(QString::number(resized)));
    fig.canvas()->hide();
}

// Bars over many distinct texts zoomed with the zoom tool to a few hundred to a few thousand of
// them, at two window sizes: along a row of pixels just inside the bars (above the baseline for
// bars up, below it for bars down), every pixel column a direct draw of the same bars fills at
// least half is painted, and none is painted that no bar comes within a pixel of. A bar of
// value 0 has no height: at a pixel or so per text it leaves a blank column, as drawn straight.
void TstPlotFigure::zoomed_text_bars_cover_what_a_direct_draw_does_data() {
    QTest::addColumn<int>("texts");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("count"); // categories in the zoomed view
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("mixed"); // bars up and down
    for (const QSize size : {QSize(1500, 850), QSize(1000, 560)})
        for (const bool mixed : {false, true})
            for (const auto &[texts, from, count] : std::initializer_list<std::tuple<int, int, int>>{
                     {30000, 12000, 300}, {30000, 12345, 700}, {30000, 20001, 1000}, {30000, 5003, 1300},
                     {30000, 9000, 2000}, {30000, 777, 3500}, {30000, 15000, 8000}, {30000, 0, 30000},
                     {300, 0, 300}, {40, 0, 40}})
                QTest::addRow("%d texts, %d from %d, %dx%d%s", texts, count, from, size.width(), size.height(),
                              mixed ? ", up and down" : "")
                    << texts << from << count << size << mixed;
}

void TstPlotFigure::zoomed_text_bars_cover_what_a_direct_draw_does() {
    QFETCH(int, texts);
    QFETCH(int, from);
    QFETCH(int, count);
    QFETCH(QSize, size);
    QFETCH(bool, mixed);
    std::vector<std::string> names;
    std::vector<double> v;
    for (int i = 0; i < texts; ++i) {
        names.push_back("customer " + std::to_string(i * 7919 % 100003));
        const double h = i % 13;
        v.push_back(mixed && (i * 7) % 3 == 0 ? -h : h);
    }
    Figure fig(size);
    fig.axes()->bar(DataFrame::from_columns({"who", "n"}, {Column::from_strings(names), Column::from_double(v)}), "who", "n",
                    {{"color", "red"}});
    fig.canvas()->draw();
    fig.canvas()->resize(size);
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    const double y_lo = mixed ? -11 : 0, y_hi = 11;
    if (count < texts)
        zoom_to(fig, QRectF(from - 0.5, y_lo, count, y_hi - y_lo));
    QTRY_VERIFY_WITH_TIMEOUT(fig.axes()->views_ready(), velmora_test::wait_ms());
    const QImage img = fig.canvas()->grab().toImage();
    const Shown s = shown(fig);
    // Each bar's pixel extent along x, as a direct draw places it.
    for (const int sign : mixed ? std::vector<int>{1, -1} : std::vector<int>{1}) {
        const int row = int(std::floor(s.at(0, sign * 0.5).y()));
        const int left = int(std::ceil(s.area.left())) + 2, right = int(std::floor(s.area.right())) - 2;
        std::vector<double> cover(std::size_t(right - left), 0.0), near(std::size_t(right - left), 0.0);
        const int first = std::max(0, int(std::floor(s.x0)) - 1), last = std::min(texts - 1, int(std::ceil(s.x1)) + 1);
        for (int k = first; k <= last; ++k) {
            if (v[std::size_t(k)] * sign < 1)
                continue;
            const double a = s.at(k - 0.4, 0).x(), b = s.at(k + 0.4, 0).x();
            for (int x = std::max(left, int(std::floor(a)) - 1); x < std::min(right, int(std::ceil(b)) + 1); ++x) {
                cover[std::size_t(x - left)] += std::max(0.0, std::min(b, x + 1.0) - std::max(a, double(x)));
                near[std::size_t(x - left)] += std::max(0.0, std::min(b + 1, x + 1.0) - std::max(a - 1, double(x)));
            }
        }
        int blank = 0, stray = 0, first_blank = -1;
        for (int x = left; x < right; ++x) {
            const QRgb p = img.pixel(x, row);
            const bool red = qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
            if (!red && cover[std::size_t(x - left)] >= 0.5) {
                ++blank;
                if (first_blank < 0)
                    first_blank = x;
            }
            stray += red && near[std::size_t(x - left)] == 0;
        }
        QVERIFY2(blank == 0 && stray == 0,
                 qPrintable(QStringLiteral("%1 %2: %3 pixel columns blank that a direct draw fills (the first at %4, "
                                           "view %5 .. %6 over %7 px), %8 painted with no bar near")
                                .arg(sign > 0 ? "up" : "down")
                                .arg(row)
                                .arg(blank)
                                .arg(first_blank)
                                .arg(s.x0)
                                .arg(s.x1)
                                .arg(s.area.width())
                                .arg(stray)));
    }
    fig.canvas()->hide();
}

void TstPlotFigure::thinning_keeps_extremes_per_pixel_column() {
    std::vector<double> xs, ys;
    for (int i = 0; i < 100000; ++i) {
        xs.push_back(i);
        ys.push_back(std::sin(i / 500.0) + (i == 77777 ? 9.0 : 0.0) - (i == 12345 ? 7.0 : 0.0));
    }
    const auto pts = thin_min_max(xs, ys, 0, 99999, 100);
    QVERIFY(pts.size() <= 200);
    QVERIFY(pts.size() >= 100);
    bool has_max = false, has_min = false;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (i)
            QVERIFY(pts[i].x() > pts[i - 1].x());
        has_max = has_max || pts[i].x() == 77777;
        has_min = has_min || pts[i].x() == 12345;
    }
    QVERIFY(has_max && has_min);
    // A range inside the data keeps one point beyond each edge so the line reaches them.
    const auto part = thin_min_max(xs, ys, 1000, 2000, 10);
    QCOMPARE(part.front().x(), 999.0);
    QCOMPARE(part.back().x(), 2001.0);
    QVERIFY(thin_min_max({}, {}, 0, 1, 10).empty());
}

// A line longer than the chunk size is painted by the axes from all its points: per pixel
// column their extremes, the lowest point among them; the frame is left as it was.
void TstPlotFigure::long_line_is_thinned_for_display_only() {
    set_path_chunk_size(1000);
    std::vector<double> x(50000), y(50000);
    for (int i = 0; i < 50000; ++i) {
        x[std::size_t(i)] = i;
        y[std::size_t(i)] = (i % 7) - (i == 40000 ? 100 : 0); // -98 there, the lowest
    }
    const DataFrame df = DataFrame::from_columns({"x", "y"}, {Column::from_double(x), Column::from_double(y)});
    Figure fig(QSize(600, 400));
    fig.canvas()->show();
    Artist *a = fig.axes()->plot(df, "x", "y", {{"color", "#1f77b4"}});
    fig.canvas()->draw();
    QVERIFY(a->series.isEmpty() && a->painted);
    QCOMPARE(a->data_points, 50000);
    const QImage img = fig.render_image();
    const int columns = int(fig.axes()->chart()->plotArea().width());
    QVERIFY(columns > 10);
    // First, lowest, highest and last of each pixel column, a few columns beyond the edges too.
    QVERIFY2(a->painted->drawn_items() <= 4 * (columns + 8), qPrintable(QString::number(a->painted->drawn_items())));
    // The spike reaches within a pixel or two of the plot's bottom (y -98 is the lowest).
    const Shown v = shown(fig);
    const QPointF low = v.at(40000, -98);
    bool reached = false;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            reached = reached || marked(img.pixel(int(low.x()) + dx, int(low.y()) + dy));
    QVERIFY(reached);
    QCOMPARE(df.column("y").as_double(40000), -98.0); // the data is untouched
    set_path_chunk_size(10000);
}

void TstPlotFigure::options_are_checked_before_anything_is_drawn_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QVariantMap>("opts");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message_part");
    QTest::newRow("unknown name") << "plot" << QVariantMap{{"colour", "red"}} << "ValueError" << "'colour'";
    QTest::newRow("name of another kind") << "plot" << QVariantMap{{"bins", 3}} << "ValueError" << "'bins'";
    QTest::newRow("s on a line") << "plot" << QVariantMap{{"s", "size"}} << "ValueError" << "'s'";
    QTest::newRow("data twice") << "hist" << QVariantMap{{"data", "x"}} << "TypeError" << "'data'";
    QTest::newRow("c twice on scatter") << "scatter" << QVariantMap{{"c", "x"}} << "TypeError" << "'c'";
    QTest::newRow("bad colour") << "plot" << QVariantMap{{"color", "nocolour"}} << "ValueError" << "nocolour";
    QTest::newRow("bad linestyle") << "plot" << QVariantMap{{"linestyle", "~"}} << "ValueError" << "'~'";
    QTest::newRow("alpha out of range") << "bar" << QVariantMap{{"alpha", 2}} << "ValueError" << "alpha";
    QTest::newRow("linewidth as text") << "plot" << QVariantMap{{"linewidth", "wide"}} << "ValueError" << "wide";
    QTest::newRow("fractional bins") << "hist" << QVariantMap{{"bins", 2.5}} << "ValueError" << "bins";
    QTest::newRow("vert as number") << "boxplot" << QVariantMap{{"vert", 1}} << "ValueError" << "vert";
    QTest::newRow("missing column") << "barh" << QVariantMap{} << "KeyError" << "'nope'";
}

void TstPlotFigure::options_are_checked_before_anything_is_drawn() {
    QFETCH(QString, op);
    QFETCH(QVariantMap, opts);
    QFETCH(QString, kind);
    QFETCH(QString, message_part);
    Figure fig(QSize(400, 300));
    Axes *ax = fig.axes();
    const DataFrame df = frame();
    try {
        if (op == "plot")
            ax->plot(df, "x", "y", opts);
        else if (op == "hist")
            ax->hist(df, "y", opts);
        else if (op == "boxplot")
            ax->boxplot(df, "y", opts);
        else if (op == "bar")
            ax->bar(df, "x", "y", opts);
        else if (op == "barh")
            ax->barh(df, "nope", "y", opts);
        else
            ax->scatter(df, "x", "y", std::nullopt, std::nullopt, opts);
        QFAIL("no error");
    } catch (const velmoracore::VMRError &e) {
        QCOMPARE(e.kind(), kind);
        QVERIFY2(e.message().contains(message_part), qPrintable(e.message()));
    }
    QVERIFY(ax->artists().empty());
    QCOMPARE(ax->x_scale().kind, Scale::Kind::NONE);
}

void TstPlotFigure::histogram_bins_and_box_plot_figures() {
    Figure fig(QSize(400, 300));
    const DataFrame df = DataFrame::from_columns(
        {"v", "w"}, {Column::from_double({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, NAN}), Column::from_double({1, 2, 3, 4, 100, 2, 3, 3, 2, 1, 2})});
    Artist *h = fig.axes()->hist(df, "v", {{"bins", 5}, {"rwidth", 0.5}});
    QCOMPARE(h->ys, (std::vector<double>{2, 2, 2, 2, 2})); // the last bin holds 9, its right edge
    QCOMPARE(h->xs.front(), 0.0);
    QCOMPARE(h->xs.back(), 9.0);
    QCOMPARE(h->data_points, 10);
    // Five bars, half the bin wide.
    const QList<QRectF> bins = bar_rects(h);
    QCOMPARE(bins.size(), 5);
    QCOMPARE(bins.first().left(), 0.9 - 0.45);
    QCOMPARE(bins.first().height(), 2.0);

    Figure fig2(QSize(400, 300));
    Artist *b = fig2.axes()->boxplot(df, "w", {{"vert", false}});
    // sorted: 1 1 2 2 2 2 3 3 3 4 100 -> q1 2, median 2, q3 3; 100 lies past 3 + 1.5
    QCOMPARE(b->xs, (std::vector<double>{1, 1, 2, 2, 3, 4, 100}));
    auto *outliers = static_cast<QScatterSeries *>(b->series.back().data());
    QCOMPARE(outliers->count(), 1);
    QCOMPARE(outliers->at(0), QPointF(100, 1)); // horizontal: values along x at y = 1
    QVERIFY(!b->alpha);

    // A million values with a hundred thousand outliers: Qt's series (one item a point) gets
    // one per pixel of the value range at most, the extremes among them.
    std::vector<double> wide(1000000);
    for (int i = 0; i < 1000000; ++i)
        wide[std::size_t(i)] = i % 10 == 0 ? 1000.0 + i : double(i % 7);
    wide[3] = -5e6;
    Figure fig3(QSize(400, 300));
    Artist *w = fig3.axes()->boxplot(DataFrame::from_columns({"w"}, {Column::from_double(wide)}), "w");
    auto *many = static_cast<QScatterSeries *>(w->series.back().data());
    // Painted by the axes from every outlier instead: zoomed to 200 of the values, the 20
    // outliers among them (one every 10) are drawn, one apart from the next.
    QCOMPARE(many->count(), 0);
    QVERIFY(w->painted);
    fig3.canvas()->resize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT);
    fig3.canvas()->draw();
    fig3.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig3.canvas()));
    zoom_to(fig3, QRectF(0.6, 500005, 0.8, 200));
    QTRY_VERIFY_WITH_TIMEOUT(fig3.axes()->views_ready(), velmora_test::wait_ms());
    const QImage img = fig3.canvas()->grab().toImage();
    const Shown v = shown(fig3);
    QVERIFY2(v.y1 - v.y0 < 300, qPrintable(QStringLiteral("%1 %2").arg(v.y0).arg(v.y1)));
    const int column = int(v.at(1.0, 0).x());
    int rings = 0;
    bool in = false;
    for (int py = int(v.area.top()) + 2; py < int(v.area.bottom()) - 2; ++py) {
        bool mark = false;
        for (int dx = -4; dx <= 4; ++dx)
            mark = mark || marked(img.pixel(column + dx, py));
        rings += mark && !in;
        in = mark;
    }
    // One run of marked rows per marker; the box's own lines lie far off.
    QVERIFY2(rings >= 19 && rings <= 21, qPrintable(QStringLiteral("%1 in %2 to %3").arg(rings).arg(v.y0).arg(v.y1)));
    fig3.canvas()->hide();
}

void TstPlotFigure::bars_on_text_positions() {
    Figure fig(QSize(400, 300));
    const DataFrame df = frame();
    Artist *a = fig.axes()->barh(df, "region", "y", {{"color", "#336699"}});
    QCOMPARE(fig.axes()->y_scale().kind, Scale::Kind::CATEGORY);
    QCOMPARE(fig.axes()->y_scale().categories.to_list(), (QStringList{"north", "south", "east", "west"}));
    QCOMPARE(a->color, QColor("#336699"));
    // Two rows share "north": two bars side by side in its band, in row order, each as long as
    // its own row; the bands of the other regions hold one bar each, of the band's full width.
    const QList<QRectF> all = bar_rects(a);
    QCOMPARE(all.size(), 5);
    QList<QRectF> north, others;
    for (const QRectF &r : all) // (0, band top) to (length, band bottom)
        (r.center().y() < 0.5 ? north : others) << r;
    QCOMPARE(north.size(), 2);
    std::sort(north.begin(), north.end(), [](const QRectF &l, const QRectF &r) { return l.top() < r.top(); });
    QCOMPARE(north[0].width(), 10.0);
    QCOMPARE(north[1].width(), 20.0);
    QVERIFY(north[0].bottom() <= north[1].top()); // they do not overlap
    QVERIFY(north[0].top() >= -0.4 - 1e-9 && north[1].bottom() <= 0.4 + 1e-9);
    for (const QRectF &r : others)
        QVERIFY2(std::abs(r.height() - 0.8) < 1e-9, qPrintable(QString::number(r.height())));
    fig.canvas()->draw();
    QVERIFY(qobject_cast<QCategoryAxis *>(fig.axes()->chart()->axes(Qt::Vertical).value(0)));
}

// Many rows on few positions: every row's bar is drawn while they fit, none over another; past
// the bound a position's runs of rows show their longest bars, so the tallest is never lost.
void TstPlotFigure::bars_on_shared_positions_stand_side_by_side() {
    std::vector<std::string> kinds;
    std::vector<double> values;
    for (int i = 0; i < 30; ++i) {
        kinds.push_back(i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c");
        values.push_back(i);
    }
    Figure fig(QSize(600, 400));
    Artist *a = fig.axes()->bar(DataFrame::from_columns({"kind", "v"}, {Column::from_strings(kinds), Column::from_double(values)}),
                                "kind", "v");
    QList<QRectF> bars = bar_rects(a);
    QCOMPARE(bars.size(), 29); // the row of value 0 has no height
    std::sort(bars.begin(), bars.end(), [](const QRectF &l, const QRectF &r) { return l.left() < r.left(); });
    for (int i = 1; i < bars.size(); ++i)
        QVERIFY2(bars[i - 1].right() <= bars[i].left() + 1e-9, qPrintable(QString::number(i)));
    // Category "a" holds rows 0, 3, ... 27: its bars, left to right, in row order.
    QList<double> a_heights;
    for (const QRectF &r : bars)
        if (r.center().x() < 0.5)
            a_heights << r.height();
    QCOMPARE(a_heights, (QList<double>{3, 6, 9, 12, 15, 18, 21, 24, 27}));

    // A hundred thousand rows on two positions: bounded bars, the largest value still drawn.
    std::vector<std::string> two;
    std::vector<double> many;
    for (int i = 0; i < 100000; ++i) {
        two.push_back(i % 2 ? "odd" : "even");
        many.push_back(i == 77777 ? 1e6 : double(i % 100));
    }
    Artist *b = fig.axes()->bar(DataFrame::from_columns({"kind", "v"}, {Column::from_strings(two), Column::from_double(many)}),
                                "kind", "v");
    const QList<QRectF> many_bars = bar_rects(b);
    QVERIFY(many_bars.size() <= 4096);
    double top = 0;
    for (const QRectF &r : many_bars)
        top = std::max(top, r.bottom());
    QCOMPARE(top, 1e6);
}

void TstPlotFigure::text_positions_keep_readable_labels_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("horizontal");
    QTest::newRow("60 dates, wide") << 60 << QSize(1200, 500) << false;
    QTest::newRow("60 dates, narrow") << 60 << QSize(500, 350) << false;
    QTest::newRow("5 dates, all shown") << 5 << QSize(1000, 350) << false;
    QTest::newRow("400 dates") << 400 << QSize(900, 400) << false;
    QTest::newRow("200 dates down the y axis") << 200 << QSize(600, 400) << true;
}

// Text dates along an axis: every label shown reads whole, in order, and the labels spread over
// the whole axis; with room for all, all are shown. A wider canvas shows more.
void TstPlotFigure::text_positions_keep_readable_labels() {
    QFETCH(int, rows);
    QFETCH(QSize, size);
    QFETCH(bool, horizontal);
    QStringList days;
    std::vector<std::string> texts;
    std::vector<double> ys;
    for (int i = 0; i < rows; ++i) {
        days << QDate(2024, 1, 1).addDays(i).toString(Qt::ISODate);
        texts.push_back(days.last().toStdString());
        ys.push_back(i % 7);
    }
    const DataFrame df = DataFrame::from_columns({"day", "n"}, {Column::from_strings(texts), Column::from_double(ys)});
    Figure fig(size);
    if (horizontal)
        fig.axes()->barh(df, "day", "n");
    else
        fig.axes()->plot(df, "day", "n");
    fig.canvas()->draw();
    fig.render_image();
    QCoreApplication::processEvents();
    fig.render_image();
    auto shown_labels = [&] {
        QStringList out;
        // A text item shows its text, or a category's picture.
        auto text_of = [&](QGraphicsTextItem *t) {
            const QString html = t->toHtml(), shown = fig.axes()->shown_label(html);
            return shown == html ? t->toPlainText() : shown;
        };
        QList<QGraphicsTextItem *> items;
        for (QGraphicsItem *it : fig.canvas()->scene()->items())
            if (auto *t = dynamic_cast<QGraphicsTextItem *>(it); t && t->isVisible() && !text_of(t).trimmed().isEmpty())
                items << t;
        // Along the axis, in drawing order.
        std::sort(items.begin(), items.end(), [&](QGraphicsTextItem *a, QGraphicsTextItem *b) {
            const QPointF pa = a->mapToScene(a->boundingRect().center()), pb = b->mapToScene(b->boundingRect().center());
            return horizontal ? pa.y() > pb.y() : pa.x() < pb.x();
        });
        // Every text but the number axis's labels (the canvas shows no title here).
        for (QGraphicsTextItem *t : items) {
            bool number = false;
            text_of(t).toDouble(&number);
            if (!number)
                out << text_of(t);
        }
        return out;
    };
    const QStringList shown = shown_labels();
    QVERIFY2(shown.size() >= std::min(rows, 3), qPrintable(shown.join(", ")));
    for (const QString &l : shown)
        QVERIFY2(days.contains(l), qPrintable(shown.join(", ")));
    for (int i = 1; i < shown.size(); ++i)
        QVERIFY2(days.indexOf(shown[i - 1]) < days.indexOf(shown[i]), qPrintable(shown.join(", ")));
    const int step = days.indexOf(shown[1]) - days.indexOf(shown[0]);
    QVERIFY2(days.indexOf(shown.first()) < step && days.indexOf(shown.last()) + step >= rows - 1,
             qPrintable(shown.join(", ")));
    if (rows <= 5)
        QCOMPARE(shown, days);
    // A zoom on a third of the axis: the labels still read whole, and no fewer show.
    if (rows >= 60 && !horizontal) {
        QAbstractAxis *x = fig.axes()->chart()->axes(Qt::Horizontal).value(0);
        x->setRange(rows / 3.0, rows * 2 / 3.0);
        QCoreApplication::processEvents();
        fig.render_image();
        QCoreApplication::processEvents();
        const QStringList zoomed = shown_labels();
        for (const QString &l : zoomed)
            QVERIFY2(days.contains(l), qPrintable(zoomed.join(", ")));
        QVERIFY2(zoomed.size() >= std::min<int>(shown.size(), 3), qPrintable(zoomed.join(", ") + " / " + shown.join(", ")));
        QVERIFY2(days.indexOf(zoomed.first()) >= rows / 3 - 1 && days.indexOf(zoomed.last()) <= rows * 2 / 3 + 1,
                 qPrintable(zoomed.join(", ")));
        fig.axes()->reset_view();
        QCoreApplication::processEvents();
    }
    // The labels follow the canvas's size.
    fig.canvas()->resize(size.width() * 2, size.height() * 2);
    QCoreApplication::processEvents();
    fig.render_image();
    QCoreApplication::processEvents();
    const QStringList wider = shown_labels();
    for (const QString &l : wider)
        QVERIFY2(days.contains(l), qPrintable(wider.join(", ")));
    QVERIFY2(wider.size() >= shown.size(), qPrintable(wider.join(", ") + " / " + shown.join(", ")));
}

// Bars over 30,000 distinct texts: no more bars than the plot can show; before the plot has a
// size no label is made, and once it has one, no more labels than fit its width side by side.
void TstPlotFigure::many_texts_get_only_the_labels_that_fit() {
    constexpr int n = 30000;
    std::vector<std::string> names;
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        names.push_back("customer " + std::to_string(i * 7919 % 100003));
        v.push_back(i % 13);
    }
    const DataFrame df = DataFrame::from_columns({"who", "n"}, {Column::from_strings(names), Column::from_double(v)});
    Figure fig(QSize(900, 500));
    Axes *ax = fig.axes();
    const Artist *bars = ax->bar(df, "who", "n");
    QCOMPARE(ax->x_scale().categories.size(), n);
    // No more bars than the graph has pixel columns, the tallest still among them.
    const QList<QRectF> drawn = bar_rects(bars);
    QVERIFY2(drawn.size() <= velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, qPrintable(QString::number(drawn.size())));
    double top = 0;
    for (const QRectF &r : drawn)
        top = std::max(top, r.bottom());
    QCOMPARE(top, 12.0);
    ax->chart()->setGeometry(QRectF()); // as a chart not laid out yet
    fig.canvas()->draw();
    auto *x = qobject_cast<QCategoryAxis *>(ax->chart()->axes(Qt::Horizontal).value(0));
    QVERIFY(x);
    if (ax->chart()->plotArea().width() <= 1)
        QCOMPARE(x->count(), 0);
    fig.canvas()->resize(900, 500);
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    QTRY_VERIFY(ax->chart()->plotArea().width() > 100);
    QTRY_VERIFY(x->count() > 0);
    const double width = ax->chart()->plotArea().width();
    const QFontMetricsF fm(x->labelsFont());
    double labels_width = 0;
    for (const QString &l : x->categoriesLabels())
        labels_width += fm.horizontalAdvance(ax->shown_label(l));
    QVERIFY2(labels_width <= width, qPrintable(QStringLiteral("%1 labels, %2 px of %3").arg(x->count()).arg(labels_width).arg(width)));
    for (const QString &l : x->categoriesLabels())
        QVERIFY2(ax->shown_label(l).startsWith(QStringLiteral("customer ")), qPrintable(ax->shown_label(l)));
}

void TstPlotFigure::text_axes_lay_out_what_their_labels_show_data() {
    QTest::addColumn<QString>("unit");
    QTest::newRow("flags") << QStringLiteral("\U0001F1EB\U0001F1F7");
    QTest::newRow("keycaps") << QStringLiteral("1\u20E3");
    QTest::newRow("letters") << QStringLiteral("ab");
}

// Texts on both axes, 40 values of one long start: the glyphs laid out as the graph is shown
// and at each resize follow the clusters its labels show, however often Qt's axes measure and
// lay their labels out (a colour glyph's picture is decoded at every layout), and a paint lays
// out none. Each label reads the start of its category, cut where it is longer than its room.
void TstPlotFigure::text_axes_lay_out_what_their_labels_show() {
    QFETCH(QString, unit);
    QStringList values;
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        values << unit.repeated(200) + QString::number(i % 20);
        texts.push_back(values.last().toStdString());
    }
    const DataFrame df = DataFrame::from_columns({"t"}, {Column::from_strings(texts)});
    Figure fig(QSize(900, 600));
    Axes *ax = fig.axes();
    ax->scatter(df, "t", "t", std::nullopt, std::nullopt);
    long loads = velmora_test::glyph_loads();
    fig.canvas()->draw();
    QList<QCategoryAxis *> axes;
    for (QAbstractAxis *a : ax->chart()->axes())
        if (auto *c = qobject_cast<QCategoryAxis *>(a))
            axes << c;
    QCOMPARE(axes.size(), 2);
    auto shown_clusters = [&] {
        qsizetype n = 0;
        for (QCategoryAxis *c : axes)
            for (const QString &l : c->categoriesLabels())
                n += velmora::TextBounds::clusters(ax->shown_label(l));
        return n;
    };
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    QTRY_VERIFY(axes[0]->count() > 0 && axes[1]->count() > 0);
    fig.canvas()->repaint();
    QList<long> steps{velmora_test::glyph_loads() - loads};
    QList<qsizetype> shown{shown_clusters()};
    for (QSize size : {QSize(700, 450), QSize(1100, 720), QSize(1600, 1000)}) {
        loads = velmora_test::glyph_loads();
        fig.canvas()->resize(size);
        QApplication::processEvents();
        fig.canvas()->repaint();
        steps << velmora_test::glyph_loads() - loads;
        shown << shown_clusters();
    }
    loads = velmora_test::glyph_loads();
    for (int i = 0; i < 5; ++i)
        fig.canvas()->repaint();
    const long repaint_loads = velmora_test::glyph_loads() - loads;
    qInfo() << "glyphs loaded at the show and each resize" << steps << "for clusters shown" << shown
            << "; by 5 paints" << repaint_loads;
    for (qsizetype i = 0; i < steps.size(); ++i)
        QVERIFY2(steps[i] <= 3 * shown[i] + 40,
                 qPrintable(QStringLiteral("step %1: %2 glyphs loaded for %3 clusters shown").arg(i).arg(steps[i]).arg(shown[i])));
    QVERIFY2(repaint_loads <= 8, qPrintable(QString::number(repaint_loads)));
    // The start of its category, as many whole clusters as fit, and two categories of one
    // start never merged into one label.
    for (QCategoryAxis *c : axes) {
        QSet<QString> seen;
        for (const QString &l : c->categoriesLabels()) {
            QString text = ax->shown_label(l);
            while (text.endsWith(QChar(velmora::TextBounds::ZERO_WIDTH_SPACE)))
                text.chop(1);
            QVERIFY2(text.endsWith(QChar(0x2026)) && text.size() > 1 && values[0].startsWith(text.chopped(1)), qPrintable(text));
            QVERIFY2(!seen.contains(l), qPrintable(text));
            seen.insert(l);
        }
        QVERIFY(c->count() >= 3);
    }
}

void TstPlotFigure::scatter_sizes_colours_and_their_legend_elements() {
    Figure fig(QSize(400, 300));
    const DataFrame df = frame();
    Artist *a = fig.axes()->scatter(df, "x", "y", QStringLiteral("size"), QStringLiteral("region"), {{"alpha", 0.5}});
    // Size classes, smallest first; colours per point.
    QCOMPARE(a->data_points, 5);
    auto *smallest = static_cast<QScatterSeries *>(a->series.front().data());
    auto *largest = static_cast<QScatterSeries *>(a->series.back().data());
    QCOMPARE(smallest->count(), 1);
    QCOMPARE(smallest->at(0), QPointF(1, 10));
    QCOMPARE(largest->at(0), QPointF(5, 40));
    QVERIFY(smallest->markerSize() < largest->markerSize());
    QColor north;
    for (QAbstractSeries *sr : a->series) {
        auto *xy = static_cast<QScatterSeries *>(sr);
        for (int i = 0; i < xy->count(); ++i)
            if (xy->at(i).x() == 1 || xy->at(i).x() == 3) {
                const QColor col = xy->pointConfiguration(i).value(QXYSeries::PointConfiguration::Color).value<QColor>();
                QVERIFY(col.isValid());
                if (north.isValid())
                    QCOMPARE(col, north); // both rows are "north"
                north = col;
            }
    }
    const LegendElements sizes = a->legend_elements("sizes", 0.6);
    QCOMPARE(sizes.labels, (QStringList{"1", "2", "3", "4", "5"}));
    QCOMPARE(sizes.handles.first().alpha, 0.6);
    QVERIFY(sizes.handles.first().size < sizes.handles.last().size);
    QCOMPARE(a->legend_elements().labels, (QStringList{"north", "south", "east", "west"}));
    // Without the columns there is nothing to describe.
    Artist *plain = fig.axes()->scatter(df, "x", "y", std::nullopt, std::nullopt);
    QVERIFY(plain->legend_elements("sizes").labels.isEmpty());
    QVERIFY(plain->legend_elements().labels.isEmpty());
    QCOMPARE(plain->series.size(), 1);
    QVERIFY(static_cast<QScatterSeries *>(plain->series.front().data())->pointsConfiguration().isEmpty());
}

// Half a million points: Qt is handed one point per occupied cell of a few pixels, painted by
// the axes; an outlier alone in its cell and the colours' legend survive the thinning.
void TstPlotFigure::many_scatter_points_are_thinned_to_the_plot_cells() {
    constexpr int n = 500000;
    std::vector<double> x(n), y(n);
    std::vector<std::string> kind(n);
    for (int i = 0; i < n; ++i) {
        x[std::size_t(i)] = double((std::int64_t(i) * 7919) % 1000);
        y[std::size_t(i)] = double((std::int64_t(i) * 104729) % 1000) / 10.0;
        kind[std::size_t(i)] = i % 2 ? "odd" : "even";
    }
    x[12345] = 5000; // far right, alone
    y[12345] = 50;
    const DataFrame df = DataFrame::from_columns({"x", "y", "kind"}, {Column::from_double(x), Column::from_double(y), Column::from_strings(kind)});
    Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    Artist *a = fig.axes()->scatter(df, "x", "y", std::nullopt, QStringLiteral("kind"));
    QCOMPARE(a->data_points, n);
    QVERIFY(a->series.isEmpty());
    QVERIFY(a->painted);
    QCOMPARE(a->bounds.right(), 5000.0);
    QCOMPARE(a->legend_elements().labels, (QStringList{"even", "odd"}));
    // Painted: no more markers than the plot has pixels, the outlier's among them, in both
    // colours of the category scale.
    fig.canvas()->draw();
    const QImage img = fig.render_image();
    const QSizeF area = fig.axes()->chart()->plotArea().size();
    QVERIFY2(a->painted->drawn_items() > 100 && a->painted->drawn_items() <= qint64(area.width() * area.height()),
             qPrintable(QString::number(a->painted->drawn_items())));
    const QPointF outlier = shown(fig).at(5000, 50);
    const QColor at_outlier = img.pixelColor(outlier.toPoint());
    QVERIFY2(at_outlier == QColor(0x1f77b4) || at_outlier == QColor(0xff7f0e), qPrintable(at_outlier.name()));
    int blue = 0, orange = 0;
    for (int py = 0; py < img.height(); ++py)
        for (int px = 0; px < img.width(); ++px) {
            const QColor c = img.pixelColor(px, py);
            blue += c == QColor(0x1f77b4);
            orange += c == QColor(0xff7f0e);
        }
    QVERIFY2(blue > 1000 && orange > 1000, qPrintable(QStringLiteral("%1 %2").arg(blue).arg(orange)));
}

namespace {
// Bars at whole-number positions 0 .. n-1 (a gap from `gap_from` for `gap` positions), heights
// between 1 and 10.
DataFrame bar_frame(int n, int gap_from = -1, int gap = 0) {
    std::vector<double> x, h;
    for (int i = 0; i < n; ++i) {
        x.push_back(i >= gap_from && gap_from >= 0 ? i + gap : i);
        h.push_back(1 + (i * 37) % 10);
    }
    return DataFrame::from_columns({"x", "h"}, {Column::from_double(x), Column::from_double(h)});
}
} // namespace

// Far more neighbouring positions than bars drawn: each drawn bar takes in a run of them and
// meets the next exactly; where the data leave a wide gap, the bars do too.
void TstPlotFigure::neighbouring_bars_meet_as_the_data_do() {
    Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    Artist *a = fig.axes()->bar(bar_frame(200000), "x", "h");
    QList<QRectF> bars = bar_rects(a);
    std::sort(bars.begin(), bars.end(), [](const QRectF &l, const QRectF &r) { return l.left() < r.left(); });
    QVERIFY(bars.size() > 100 && bars.size() <= velmora::AppDef::GRAPH_FIG_SIZE_WIDTH);
    for (int i = 1; i < bars.size(); ++i)
        QVERIFY2(bars[i - 1].right() == bars[i].left(),
                 qPrintable(QStringLiteral("bar %1 ends at %2, the next starts at %3").arg(i).arg(bars[i - 1].right()).arg(bars[i].left())));
    QCOMPARE(bars.first().left(), -0.4);
    QCOMPARE(bars.last().right(), 199999.4);

    Figure gapped(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    QList<QRectF> split = bar_rects(gapped.axes()->bar(bar_frame(200000, 100000, 50000), "x", "h"));
    std::sort(split.begin(), split.end(), [](const QRectF &l, const QRectF &r) { return l.left() < r.left(); });
    int gaps = 0;
    for (int i = 1; i < split.size(); ++i) {
        QVERIFY(split[i - 1].right() <= split[i].left());
        if (split[i - 1].right() < split[i].left()) {
            ++gaps;
            QVERIFY(split[i - 1].right() < 100000 && split[i].left() > 149999);
        }
    }
    QCOMPARE(gaps, 1);
}

// Two million neighbouring positions as painted: along a row of pixels just above the
// baseline, every pixel column from the first bar to the last is filled; the data's own gap
// stays blank.
void TstPlotFigure::merged_bars_paint_without_stripes() {
    for (int gap : {0, 500000}) {
        Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
        fig.axes()->bar(bar_frame(2000000, 1000000, gap), "x", "h", {{"color", "red"}});
        fig.canvas()->draw();
        QCoreApplication::processEvents();
        const QImage img = fig.render_image();
        // The row a quarter of the lowest bar's height above the baseline.
        auto *y = qobject_cast<QValueAxis *>(fig.axes()->chart()->axes(Qt::Vertical).value(0));
        QVERIFY(y);
        const QRectF area = fig.axes()->chart()->plotArea();
        const int row = int(area.bottom() - (0.25 - y->min()) / (y->max() - y->min()) * area.height());
        const RowCover c = red_cover(img, row);
        QVERIFY(c.first >= 0 && c.last - c.first > area.width() * 0.8);
        if (gap == 0)
            QVERIFY2(c.longest_gap == 0, qPrintable(QStringLiteral("%1 blank columns between bars").arg(c.longest_gap)));
        else
            QVERIFY2(c.longest_gap > area.width() * 0.15, qPrintable(QString::number(c.longest_gap)));
    }
}

void TstPlotFigure::round_ticks_data() {
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<int>("max_ticks");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("decimals");
    QTest::newRow("unit range") << 0.0 << 1.0 << 6 << 0.0 << 0.2 << 6 << 1;
    QTest::newRow("ids with padding") << -99999.0 << 2099999.0 << 8 << 0.0 << 500000.0 << 5 << 0;
    QTest::newRow("small values") << 0.2 << 4.9 << 6 << 1.0 << 1.0 << 4 << 0;
    QTest::newRow("more room, finer") << 0.2 << 4.9 << 12 << 0.5 << 0.5 << 9 << 1;
    QTest::newRow("negative") << -3.7 << -1.2 << 5 << -3.5 << 0.5 << 5 << 1;
    QTest::newRow("thousandths") << 0.001 << 0.0015 << 5 << 0.001 << 0.0002 << 3 << 4;
    QTest::newRow("across zero") << -12.0 << 37.0 << 6 << -10.0 << 10.0 << 5 << 0;
    QTest::newRow("large, offset") << 1234567.0 << 1234987.0 << 5 << 1234600.0 << 100.0 << 4 << 0;
    QTest::newRow("ends on ticks") << 0.0 << 100.0 << 5 << 0.0 << 50.0 << 3 << 0;
    QTest::newRow("one value") << 42.0 << 42.0 << 5 << 42.0 << 1.0 << 1 << 0;
    QTest::newRow("one fraction") << 2.5 << 2.5 << 5 << 2.5 << 1.0 << 1 << 1;
    QTest::newRow("reversed") << 10.0 << 0.0 << 3 << 0.0 << 5.0 << 3 << 0;
}

// Ticks on round values inside the range: 1, 2 or 5 times a power of ten, no more than asked.
void TstPlotFigure::round_ticks() {
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(int, max_ticks);
    QFETCH(double, first);
    QFETCH(double, step);
    QFETCH(int, count);
    QFETCH(int, decimals);
    const Ticks t = nice_ticks(lo, hi, max_ticks);
    QVERIFY2(std::abs(t.first - first) <= 1e-9 * std::max(1.0, std::abs(first)), qPrintable(QString::number(t.first, 'g', 17)));
    QVERIFY2(std::abs(t.step - step) <= 1e-12 * std::max(1.0, step), qPrintable(QString::number(t.step, 'g', 17)));
    QCOMPARE(t.count, count);
    QCOMPARE(t.decimals, decimals);
    QVERIFY(t.count <= max_ticks);
    const double mantissa = t.step / std::pow(10.0, std::floor(std::log10(t.step) + 1e-9));
    QVERIFY2(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9,
             qPrintable(QString::number(mantissa)));
    const double a = std::min(lo, hi), b = std::max(lo, hi);
    for (int i = 0; i < t.count; ++i) {
        const double v = t.first + i * t.step;
        QVERIFY(v >= a - 1e-9 * std::max(1.0, std::abs(a)) && v <= b + 1e-9 * std::max(1.0, std::abs(b)));
        // The label reads the value exactly at that many decimals.
        const QString label = QString::number(v, 'f', t.decimals);
        QVERIFY2(std::abs(label.toDouble() - v) <= 1e-9 * std::max(1.0, std::abs(v)), qPrintable(label));
    }
}

// An id column and small heights as drawn: both axes tick on round values within their range,
// and keep doing so after a zoom.
void TstPlotFigure::number_axes_tick_on_round_values() {
    std::vector<double> id, v;
    for (int i = 0; i < 20000; ++i) {
        id.push_back(i * 100.0);
        v.push_back(0.2 + (i % 48) / 10.0);
    }
    Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    fig.axes()->scatter(DataFrame::from_columns({"id", "v"}, {Column::from_double(id), Column::from_double(v)}), "id", "v",
                        std::nullopt, std::nullopt);
    fig.canvas()->draw();
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    auto check = [&](Qt::Orientation o) {
        auto *ax = qobject_cast<QValueAxis *>(fig.axes()->chart()->axes(o).value(0));
        QVERIFY(ax);
        QCOMPARE(ax->tickType(), QValueAxis::TicksDynamic);
        const double step = ax->tickInterval();
        const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        QVERIFY2(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9,
                 qPrintable(QString::number(step)));
        QVERIFY2(std::abs(std::remainder(ax->tickAnchor(), step)) < 1e-9 * step, qPrintable(QString::number(ax->tickAnchor())));
        QVERIFY(ax->tickAnchor() >= ax->min() && ax->tickAnchor() < ax->min() + step);
        const int decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
        QCOMPARE(ax->labelFormat(), QStringLiteral("%.%1f").arg(decimals));
        const int ticks = int(std::floor((ax->max() - ax->tickAnchor()) / step)) + 1;
        QVERIFY2(ticks >= 2 && ticks <= 20, qPrintable(QString::number(ticks)));
    };
    check(Qt::Horizontal);
    check(Qt::Vertical);
    // As read on the canvas: round values inside the data's range, no "-99999.0" or "450000.8".
    fig.render_image();
    QCoreApplication::processEvents();
    for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
        auto *ax = qobject_cast<QValueAxis *>(fig.axes()->chart()->axes(o).value(0));
        QStringList texts;
        const QList<double> labels = number_labels(fig.canvas(), o, &texts);
        QVERIFY2(on_round_steps(labels), qPrintable(texts.join(", ")));
        for (double v : labels)
            QVERIFY2(v >= ax->min() && v <= ax->max(), qPrintable(texts.join(", ")));
    }
    auto *x = qobject_cast<QValueAxis *>(fig.axes()->chart()->axes(Qt::Horizontal).value(0));
    QCOMPARE(x->labelFormat(), QStringLiteral("%.0f"));
    QCOMPARE(x->tickAnchor(), 0.0);
    x->setRange(1234.5, 1789.25);
    check(Qt::Horizontal);
    QVERIFY(x->tickInterval() <= 100);
}

void TstPlotFigure::legends_replace_the_current_one_unless_kept() {
    Figure fig(QSize(400, 300));
    Axes *ax = fig.axes();
    const DataFrame df = frame();
    ax->plot(df, "x", "y", {{"label", "Sales"}, {"linestyle", "--"}});
    ax->hist(df, "y");
    QPointer<PlotLegend> first = ax->legend(LegendElements{{LegendHandle{}}, {"one"}}, "upper left", "First");
    QPointer<PlotLegend> second = ax->legend(LegendElements{{LegendHandle{}}, {"two"}}, "lower right");
    QVERIFY(!first); // replaced and not kept
    ax->add_artist(second);
    PlotLegend *general = ax->legend();
    QVERIFY(second);
    QCOMPARE(ax->current_legend(), general);
    QCOMPARE(ax->legends(), (QList<PlotLegend *>{second.data(), general}));
    QCOMPARE(general->elements().labels, QStringList{"Sales"}); // only labelled layers
    QCOMPARE(general->elements().handles.first().style, Qt::DashLine);
    try {
        ax->legend(LegendElements{}, "somewhere");
        QFAIL("no error");
    } catch (const velmoracore::ValueError &e) {
        QVERIFY(e.message().contains("somewhere"));
    }
    QCOMPARE(ax->current_legend(), general);
}

void TstPlotFigure::long_names_draw_a_bounded_start_data() {
    QTest::addColumn<QString>("unit");
    QTest::newRow("letters") << QStringLiteral("ab ");
    QTest::newRow("emoji") << QString::fromUtf8("👍");
    QTest::newRow("keycaps") << QString::fromUtf8("1\u20E3");
    QTest::newRow("flags") << QString::fromUtf8("🇫🇷");
    QTest::newRow("ZWJ families") << QString::fromUtf8("👨\u200D👩\u200D👧");
    QTest::newRow("variation selectors") << QString::fromUtf8("\u2764\uFE0F");
    QTest::newRow("combining marks") << QString::fromUtf8("e\u0301\u0323");
    QTest::newRow("right to left") << QString::fromUtf8("שלום ");
}

// A column's name of 10,000 characters as the x label, the y label, the title, a legend's label
// and a legend's title: each is drawn as a start that fits its room and is kept whole, and the
// text the chart lays out again at every layout costs nothing: showing the graph and resizing
// it twice loads a few glyphs for each cluster shown (the whole name in the axis title held
// the window for seconds; a start of it given as text to the chart, which lays it out many
// times per layout, still took 0.1-0.4 s).
void TstPlotFigure::long_names_draw_a_bounded_start() {
    QFETCH(QString, unit);
    QString name;
    while (name.size() + unit.size() <= 10'000)
        name += unit;
    Figure fig(QSize(900, 600));
    Axes *ax = fig.axes();
    const DataFrame df = frame();
    ax->plot(df, "x", "y", {{"label", name}});
    ax->set_xlabel(name);
    ax->set_ylabel(name);
    ax->set_title(name);
    PlotLegend *legend = ax->legend();
    ax->add_artist(legend);
    PlotLegend *titled = ax->legend(LegendElements{{LegendHandle{}}, {name}}, "lower left", name);
    const long loads_before = velmora_test::glyph_loads();
    QElapsedTimer shown;
    shown.start();
    fig.canvas()->resize(900, 600);
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    fig.canvas()->repaint();
    const qint64 show_ms = shown.elapsed();
    const QSizeF wide = ax->shown_xlabel().size();
    QElapsedTimer resized;
    resized.start();
    fig.canvas()->resize(700, 500);
    QApplication::processEvents();
    fig.canvas()->repaint();
    const qint64 resize_ms = resized.elapsed();
    const QSizeF narrow = ax->shown_xlabel().size();
    fig.canvas()->resize(1100, 720);
    QApplication::processEvents();
    fig.canvas()->repaint();
    const long loads = velmora_test::glyph_loads() - loads_before;
    // What is shown is drawn again at every paint without being laid out again.
    const long painted_before = velmora_test::glyph_loads();
    for (int i = 0; i < 10; ++i)
        fig.canvas()->repaint();
    const long repaint_loads = velmora_test::glyph_loads() - painted_before;

    QCOMPARE(ax->xlabel(), name);
    QCOMPARE(legend->elements().labels, QStringList{name});
    QCOMPARE(titled->title(), name);
    // What is drawn is a start of the name that fits its room, a bounded number of clusters
    // whatever they are.
    const QRectF area = ax->chart()->plotArea();
    const QString drawn[] = {ax->shown_xlabel().shown(),        ax->shown_ylabel().shown(),
                             ax->shown_title().shown(),         legend->shown_labels().value(0),
                             titled->shown_labels().value(0),   titled->shown_title()};
    qsizetype clusters = 0;
    for (const QString &d : drawn) {
        QVERIFY2(d.size() < name.size() && d.endsWith(QChar(0x2026)), qPrintable(d));
        QVERIFY(name.startsWith(d.chopped(1)));
        const qsizetype n = velmora::TextBounds::clusters(d);
        QVERIFY(n <= TextStart::MAX_CLUSTERS + 1);
        clusters += n;
    }
    QVERIFY(ax->shown_xlabel().size().width() <= area.width());
    QVERIFY(ax->shown_ylabel().size().width() <= area.height());
    QVERIFY(ax->shown_title().size().width() <= ax->chart()->size().width());
    QVERIFY(legend->boundingRect().width() < 400 && titled->boundingRect().width() < 400);
    // Refitted to each size, and never elided again by the chart ("..." in place of a title).
    QVERIFY(narrow.width() < wide.width() && wide.width() < ax->shown_xlabel().size().width());
    for (QGraphicsItem *it : fig.canvas()->scene()->items())
        if (auto *t = dynamic_cast<QGraphicsTextItem *>(it); t && t->isVisible())
            QVERIFY(t->toPlainText() != QLatin1String("..."));
    // Each title's picture is made about once for each of the three sizes (and short before the
    // first), and the chart's layouts lay out none of its text: the glyphs loaded are a few for
    // each cluster shown (the chart's own layouts of the text loaded some thirty).
    for (const FittedTitle *t : {&ax->shown_xlabel(), &ax->shown_ylabel(), &ax->shown_title()})
        QVERIFY2(t->pictures() <= 7, qPrintable(QString::number(t->pictures())));
    QVERIFY2(loads <= 8 * clusters, qPrintable(QStringLiteral("%1 glyphs loaded").arg(loads)));
    QVERIFY2(repaint_loads < clusters, qPrintable(QStringLiteral("%1 glyphs loaded by 10 paints").arg(repaint_loads)));
    qInfo("shown in %lld ms, resized in %lld ms; %ld glyphs loaded for %lld clusters shown, %ld by 10 paints", show_ms,
          resize_ms, loads, qint64(clusters), repaint_loads);
}

void TstPlotFigure::short_titles_look_as_the_chart_draws_them_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("dark");
    // A text of another font whose line is a fraction of a pixel taller: the chart keeps whole
    // pixels for a picture, so the plot may stand a fraction away.
    QTest::addColumn<bool>("whole_pixels");
    QTest::newRow("letters") << QStringLiteral("sales per region") << false << true;
    QTest::newRow("letters, dark") << QStringLiteral("sales per region") << true << true;
    QTest::newRow("emoji, flags, keycaps") << QString::fromUtf8("👍 sales 🇫🇷 1\u20E3") << false << true;
    // Drawn as written: the chart reads the text it is given as rich text.
    QTest::newRow("markup") << QStringLiteral("a<b>c</b> &amp; d") << false << true;
    QTest::newRow("accents and CJK") << QString::fromUtf8("Größe café 日本") << false << false;
}

// A title that fits is drawn whole, as the chart draws a title of that text: the figure is the
// chart given the text itself, pixel for pixel, axes' titles turned and centred included (a
// picture of the title drawn by the chart stood half a pixel away and was turned as a
// picture, its glyphs' edges otherwise).
void TstPlotFigure::short_titles_look_as_the_chart_draws_them() {
    QFETCH(QString, name);
    QFETCH(bool, dark);
    QFETCH(bool, whole_pixels);
    use_dark_style(dark);
    Figure fig(QSize(640, 480));
    use_dark_style(false);
    Axes *ax = fig.axes();
    ax->plot(frame(), "x", "y");
    ax->set_xlabel(name);
    ax->set_ylabel(name);
    ax->set_title(name);
    fig.canvas()->draw();
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    const QImage ours = fig.canvas()->grab().toImage();
    for (const FittedTitle *t : {&ax->shown_xlabel(), &ax->shown_ylabel(), &ax->shown_title()})
        QCOMPARE(t->shown(), name);
    const auto count_differing = [](const QImage &a_image, const QImage &b_image, qint64 *far) {
        qint64 differing = 0;
        for (int y = 0; y < a_image.height(); ++y)
            for (int x = 0; x < a_image.width(); ++x) {
                const QRgb a = a_image.pixel(x, y), b = b_image.pixel(x, y);
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                differing += d > 0;
                *far += d > 96;
            }
        return differing;
    };

    // Inside a window, away from its corner, as the graph tab shows it: a window is painted with
    // each widget's offset in it, and the titles keep their places.
    {
        QWidget host;
        auto *layout = new QVBoxLayout(&host);
        layout->setContentsMargins(37, 23, 0, 0);
        layout->addWidget(fig.canvas());
        host.resize(640 + 37, 480 + 23);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTRY_COMPARE(fig.canvas()->size(), QSize(640, 480));
        const QImage in_window = host.grab().toImage().copy(QRect(fig.canvas()->pos(), fig.canvas()->size()));
        qint64 far = 0;
        const qint64 differing = count_differing(ours.convertToFormat(in_window.format()), in_window, &far);
        QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 pixels differ in a window").arg(differing)));
        layout->removeWidget(fig.canvas());
        fig.canvas()->setParent(nullptr);
    }

    // The chart's own drawing of the text, the axes kept from fitting it again.
    QChart *chart = ax->chart();
    const QSignalBlocker quiet(chart);
    chart->axes(Qt::Horizontal).value(0)->setTitleText(name.toHtmlEscaped());
    chart->axes(Qt::Vertical).value(0)->setTitleText(name.toHtmlEscaped());
    chart->setTitle(name.toHtmlEscaped());
    QApplication::sendPostedEvents();
    const QImage theirs = fig.canvas()->grab().toImage();
    QCOMPARE(ours.size(), theirs.size());
    qint64 far = 0;
    const qint64 differing = count_differing(ours, theirs, &far);
    QVERIFY2(whole_pixels ? differing == 0 : far == 0,
             qPrintable(QStringLiteral("%1 pixels differ, %2 by much").arg(differing).arg(far)));
}

void TstPlotFigure::axes_refuse_mixed_kinds_and_clear_everything() {
    Figure fig(QSize(400, 300));
    Axes *ax = fig.axes();
    const DataFrame df = frame();
    ax->plot(df, "x", "y");
    try {
        ax->bar(df, "region", "y");
        QFAIL("no error");
    } catch (const velmoracore::TypeError &e) {
        QVERIFY(e.message().contains("numbers"));
    }
    QCOMPARE(ax->artists().size(), std::size_t(1));
    QCOMPARE(ax->x_scale().kind, Scale::Kind::NUMBER);
    ax->set_title("T");
    ax->set_xlabel("X");
    ax->legend();
    fig.canvas()->draw();
    QCOMPARE(fig.axes()->chart()->series().size(), 1);
    ax->clear();
    QVERIFY(ax->artists().empty());
    QVERIFY(ax->legends().isEmpty());
    QCOMPARE(ax->title(), QString());
    QCOMPARE(fig.axes()->chart()->series().size(), 0);
    // After a clear the axes take any kind again.
    ax->bar(df, "region", "y");
    QCOMPARE(ax->x_scale().kind, Scale::Kind::CATEGORY);
}

void TstPlotFigure::canvas_shows_the_drawing_and_saves_it() {
    Figure fig(QSize(500, 350));
    const DataFrame df = frame();
    const QImage blank = fig.render_image();
    fig.axes()->bar(df, "x", "y", {{"color", "red"}});
    fig.canvas()->draw();
    QCoreApplication::processEvents();
    const QImage drawn = fig.render_image();
    QCOMPARE(drawn.size(), QSize(500, 350));
    QCOMPARE(red_pixels(blank), 0);
    QVERIFY(red_pixels(drawn) > 5000);
    // One set of axis labels: the first layout's are gone.
    int labels = 0;
    for (QGraphicsItem *it : fig.canvas()->scene()->items())
        if (auto *t = dynamic_cast<QGraphicsTextItem *>(it); t && t->isVisible() && t->toPlainText() == "1.05")
            ++labels;
    QCOMPARE(labels, 0);

    NavigationToolbar bar(fig.canvas(), fig.axes());
    QCOMPARE(bar.actions().size(), 4);
    bar.zoom_action()->trigger();
    QCOMPARE(fig.canvas()->mode(), PlotCanvas::Mode::ZOOM);
    bar.pan_action()->trigger();
    QCOMPARE(fig.canvas()->mode(), PlotCanvas::Mode::PAN);
    QVERIFY(!bar.zoom_action()->isChecked());
    // Zoom in, then back to the whole view.
    fig.axes()->chart()->zoom(3.0);
    bar.home_action()->trigger();
    auto *xaxis = qobject_cast<QValueAxis *>(fig.axes()->chart()->axes(Qt::Horizontal).value(0));
    QVERIFY(xaxis);
    QVERIFY(xaxis->min() < 1 && xaxis->max() > 5);

    QTemporaryDir dir;
    QSignalSpy saved(&bar, &NavigationToolbar::image_saved);
    const QString path = dir.filePath("chart.png");
    bar.save_figure(path);
    QVERIFY(saved.wait(velmora_test::wait_ms()));
    QCOMPARE(saved.first().at(1).toBool(), true);
    QImage back(path);
    QCOMPARE(back.size(), QSize(500, 350));
    bar.save_figure(dir.filePath("missing/dir/chart.png"));
    QVERIFY(saved.wait(velmora_test::wait_ms()));
    QCOMPARE(saved.last().at(1).toBool(), false);
    QVERIFY(!saved.last().at(2).toString().isEmpty());
}

void TstPlotFigure::dark_style_applies_to_new_figures() {
    Figure before(QSize(300, 200));
    QVERIFY(before.axes()->chart()->theme() != QChart::ChartThemeDark);
    use_dark_style(true);
    Figure after(QSize(300, 200));
    QCOMPARE(after.axes()->chart()->theme(), QChart::ChartThemeDark);
    use_dark_style(false);
}

namespace {
// A layer source whose drawings wait until the test lets them go.
class HeldSource : public LayerSource {
public:
    mutable QSemaphore go;
    Drawn render(const LayerView &v, const std::atomic_bool *) const override {
        go.acquire();
        Drawn d;
        d.image = QImage(v.pixels(), QImage::Format_ARGB32_Premultiplied);
        d.image.fill(Qt::transparent);
        return d;
    }
};

// Dark pixels (text) in the middle of the plot area, where the line of the test's axes is not.
int dark_in_middle(const QImage &img, const Shown &v) {
    const QRect mid = QRectF(v.area.center() - QPointF(80, 15), QSizeF(160, 30)).toAlignedRect();
    int n = 0;
    for (int y = mid.top(); y <= mid.bottom(); ++y)
        for (int x = mid.left(); x <= mid.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            n += qRed(p) < 110 && qGreen(p) < 110 && qBlue(p) < 110;
        }
    return n;
}
} // namespace

// Until a view's picture is drawn (the first one, or after a zoom, which no earlier picture can
// stand in for), the plot shows that it is being drawn rather than an empty plot; the sign goes
// with the picture.
void TstPlotFigure::a_view_being_drawn_shows_a_busy_sign() {
    Figure fig(QSize(velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, velmora::AppDef::GRAPH_FIG_SIZE_HEIGHT));
    fig.axes()->plot(DataFrame::from_columns({"x", "y"}, {Column::from_double({0, 100}), Column::from_double({0, 0.5})}), "x", "y");
    auto source = std::make_shared<HeldSource>();
    auto let_go = qScopeGuard([&] { source->go.release(100); });
    auto *layer = new PaintedLayer(fig.axes()->chart(), fig.axes(), Qt::red, source);
    fig.canvas()->draw();
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    QVERIFY(!layer->view_ready());
    const int drawing = dark_in_middle(fig.canvas()->grab().toImage(), shown(fig));
    QVERIFY2(drawing > 20, qPrintable(QString::number(drawing)));
    source->go.release(100);
    QTRY_VERIFY_WITH_TIMEOUT(layer->view_ready(), velmora_test::wait_ms());
    QCOMPARE(dark_in_middle(fig.canvas()->grab().toImage(), shown(fig)), 0);

    // A zoom: the next picture is held again.
    source->go.acquire(source->go.available());
    drag_zoom(fig, QPointF(20, 0.1), QPointF(80, 0.9));
    QVERIFY(!layer->view_ready());
    const int zoomed = dark_in_middle(fig.canvas()->grab().toImage(), shown(fig));
    QVERIFY2(zoomed > 20, qPrintable(QString::number(zoomed)));
    source->go.release(100);
    QTRY_VERIFY_WITH_TIMEOUT(layer->view_ready(), velmora_test::wait_ms());
    QCOMPARE(dark_in_middle(fig.canvas()->grab().toImage(), shown(fig)), 0);
    fig.canvas()->hide();
}

namespace {
// A view of [x0, x1] x [y0, y1] on a w x h plot area.
LayerView line_view(double x0, double x1, double y0, double y1, int w = 300, int h = 200, qreal dpr = 1) {
    LayerView v;
    v.dpr = dpr;
    v.x0 = x0;
    v.x1 = x1;
    v.y0 = y0;
    v.y1 = y1;
    v.area = QRectF(10, 10, w, h);
    v.color = qRgb(200, 0, 0);
    return v;
}

// A wave with noise, n points: in x order, or visited in a scrambled order.
void walk(int n, bool scrambled, std::vector<double> &xs, std::vector<double> &ys) {
    xs.assign(std::size_t(n), 0);
    ys.assign(std::size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        const int at = scrambled ? int((std::int64_t(i) * 7919) % n) : i;
        xs[std::size_t(i)] = at;
        ys[std::size_t(i)] = 100 * std::sin(at / 700.0) + double((std::int64_t(at) * 104729) % 201 - 100) / 2;
    }
}
} // namespace

// The thinned line and the line of every point give the same pixels in a view, zoomed or not,
// the line sorted by x or not; anti-aliasing may shade a pixel differently by a little where
// the two outlines' edges meet in another order.
void TstPlotFigure::thinned_line_draws_the_picture_of_every_point_data() {
    // The view: x from, x to, half its height about the line's y at its middle, the plot's
    // size and pixel ratio.
    QTest::addColumn<bool>("scrambled");
    QTest::addColumn<QList<double>>("view");
    QTest::addColumn<int>("style");
    const int solid = int(Qt::SolidLine);
    QTest::newRow("whole") << false << QList<double>{0, 20000, 200, 300, 200, 1} << solid;
    QTest::newRow("zoomed x") << false << QList<double>{5000, 8000, 120, 300, 200, 1} << solid;
    QTest::newRow("small zoom") << false << QList<double>{7000, 7600, 15, 300, 200, 1} << solid;
    QTest::newRow("zoom past the end") << false << QList<double>{19000, 21000, 150, 300, 200, 1} << solid;
    QTest::newRow("small zoom, pixel ratio 2") << false << QList<double>{12000, 12300, 10, 120, 80, 2} << solid;
    QTest::newRow("dashed") << false << QList<double>{5000, 8000, 120, 300, 200, 1} << int(Qt::DashLine);
    QTest::newRow("unsorted whole") << true << QList<double>{0, 20000, 200, 300, 200, 1} << solid;
    QTest::newRow("unsorted small zoom") << true << QList<double>{7000, 7600, 15, 300, 200, 1} << solid;
}

void TstPlotFigure::thinned_line_draws_the_picture_of_every_point() {
    QFETCH(bool, scrambled);
    QFETCH(QList<double>, view);
    QFETCH(int, style);
    constexpr int n = 20000;
    std::vector<double> xs, ys;
    walk(n, scrambled, xs, ys);
    const double mid = std::round((view[0] + view[1]) / 2);
    double at_mid = 0;
    for (int i = 0; i < n; ++i)
        if (xs[std::size_t(i)] == mid)
            at_mid = ys[std::size_t(i)];
    const LayerView v = line_view(view[0], view[1], at_mid - view[2], at_mid + view[2], int(view[3]), int(view[4]), view[5]);
    const LineLook look{1.5, Qt::PenStyle(style), false, 6};
    const auto thinned = line_source(xs, ys, look, true)->render(v);
    const auto every = line_source(xs, ys, look, false)->render(v);
    QCOMPARE(thinned.image.size(), every.image.size());
    QVERIFY(!thinned.stopped && !every.stopped);
    if (!scrambled && view[1] - view[0] > 3 * view[3] * view[5])
        QVERIFY2(thinned.items <= 4 * (thinned.image.width() + 8) && thinned.items * 2 < every.items,
                 qPrintable(QStringLiteral("%1 of %2").arg(thinned.items).arg(every.items)));
    // Any ink within a pixel of (x, y).
    auto near = [](const QImage &img, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (img.rect().contains(x + dx, y + dy) && qAlpha(img.pixel(x + dx, y + dy)) > 0)
                    return true;
        return false;
    };
    qint64 inked = 0, ink_thinned = 0, ink_every = 0;
    for (int y = 0; y < every.image.height(); ++y)
        for (int x = 0; x < every.image.width(); ++x) {
            const int a = qAlpha(thinned.image.pixel(x, y)), b = qAlpha(every.image.pixel(x, y));
            inked += b > 0;
            ink_thinned += a;
            ink_every += b;
            // A pixel of the line lost or added: ink in one, none about it in the other.
            if ((a > 128 && !near(every.image, x, y)) || (b > 128 && !near(thinned.image, x, y)))
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2: thinned %3, every point %4").arg(x).arg(y).arg(a).arg(b)));
        }
    QVERIFY2(inked > 100, qPrintable(QString::number(inked)));
    // In all, the same ink within a few percent: a thick stroke's edge beside a column's
    // extremes is shaded otherwise, and a dash pattern runs along a shorter line.
    QVERIFY2(std::abs(ink_thinned - ink_every) * 20 <= ink_every,
             qPrintable(QStringLiteral("ink %1 thinned, %2 of every point").arg(ink_thinned).arg(ink_every)));
}

// Segments whose points lie far outside the view still draw where they cross it, on their
// own slope: every inked pixel lies on the line between the points, and the line is inked
// where it crosses the view's edges and middle.
void TstPlotFigure::line_is_cut_to_the_view_where_it_crosses_data() {
    QTest::addColumn<QList<QPointF>>("points");
    QTest::newRow("from far left, steep slope") << QList<QPointF>{{-1e7, 0}, {1e5, 100}};
    QTest::newRow("across, far on both sides") << QList<QPointF>{{-1e12, 30}, {1e12, 70}};
    QTest::newRow("down through, far above and below") << QList<QPointF>{{40, 1e9}, {60, -1e9}};
    QTest::newRow("corner to corner, out of x order") << QList<QPointF>{{300, 300}, {-200, -200}};
    QTest::newRow("a point beside the view") << QList<QPointF>{{-5, 50}, {50, 50}};
}

void TstPlotFigure::line_is_cut_to_the_view_where_it_crosses() {
    QFETCH(QList<QPointF>, points);
    // Many points outside too, sorted or not, so a long line's road is taken.
    std::vector<double> xs, ys;
    for (const QPointF &p : points) {
        xs.push_back(p.x());
        ys.push_back(p.y());
    }
    const LayerView v = line_view(0, 100, 0, 100, 200, 200);
    for (bool thin : {true, false}) {
        const auto d = line_source(xs, ys, LineLook{}, thin)->render(v);
        QVERIFY(!d.image.isNull());
        const QPointF o = v.offset();
        auto px = [&](QPointF p) { return QPointF(o.x() + (p.x() - v.x0) * 2, o.y() + (v.y1 - p.y()) * 2); };
        const QPointF a = px(points[0]), b = px(points[1]);
        const QPointF dir = (b - a) / std::hypot(b.x() - a.x(), b.y() - a.y());
        auto distance = [&](QPointF p) { return std::abs((p.x() - a.x()) * dir.y() - (p.y() - a.y()) * dir.x()); };
        int inked = 0;
        for (int y = 0; y < d.image.height(); ++y)
            for (int x = 0; x < d.image.width(); ++x)
                if (qAlpha(d.image.pixel(x, y)) > 0) {
                    ++inked;
                    const double off = distance(QPointF(x + 0.5, y + 0.5));
                    QVERIFY2(off < 2.5, qPrintable(QStringLiteral("ink at %1,%2 is %3 px off the line").arg(x).arg(y).arg(off)));
                }
        QVERIFY2(inked >= 150, qPrintable(QString::number(inked)));
        // Inked where the line crosses the middle row or column of the view.
        const bool steep = std::abs(dir.y()) > std::abs(dir.x());
        const double t = steep ? (100 - a.y()) / dir.y() : (100 - a.x()) / dir.x();
        const QPoint mid = (a + t * dir).toPoint();
        bool hit = false;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                hit = hit || qAlpha(d.image.pixel(mid.x() + dx, mid.y() + dy)) > 100;
        QVERIFY2(hit, qPrintable(QStringLiteral("nothing at %1,%2").arg(mid.x()).arg(mid.y())));
    }
}

// A drawing whose stop was asked for gives up before it draws: no picture, said so.
void TstPlotFigure::a_drawing_asked_to_stop_gives_no_picture() {
    std::vector<double> xs, ys;
    walk(200000, false, xs, ys);
    const std::atomic_bool stop{true}, go{false};
    for (bool thin : {true, false}) {
        const auto line = line_source(xs, ys, LineLook{}, thin);
        const auto stopped = line->render(line_view(0, 200000, -3000, 3000), &stop);
        QVERIFY(stopped.stopped);
        QVERIFY(stopped.image.isNull());
        const auto drawn = line->render(line_view(0, 200000, -3000, 3000), &go);
        QVERIFY(!drawn.stopped);
        QVERIFY(!drawn.image.isNull() && drawn.items > 0);
    }
    Figure fig(QSize(400, 300));
    std::vector<double> sx(300000), sy(300000);
    for (std::size_t i = 0; i < sx.size(); ++i) {
        sx[i] = double(i % 1000);
        sy[i] = double((i * 7919) % 1000);
    }
    Artist *a = fig.axes()->scatter(DataFrame::from_columns({"x", "y"}, {Column::from_double(sx), Column::from_double(sy)}), "x", "y", std::nullopt, std::nullopt);
    QVERIFY(a->painted);
    const auto scatter = a->painted->source()->render(line_view(0, 1000, 0, 1000), &stop);
    QVERIFY(scatter.stopped && scatter.image.isNull());
    QVERIFY(!a->painted->source()->render(line_view(0, 1000, 0, 1000), &go).image.isNull());
}

namespace {
// A drawing that runs until it is told to stop, and says when it started and ended.
class EndlessSource : public LayerSource {
public:
    mutable QSemaphore started, ended;
    Drawn render(const LayerView &, const std::atomic_bool *stop) const override {
        started.release();
        while (!drawing_stopped(stop))
            QThread::msleep(1);
        ended.release();
        Drawn d;
        d.stopped = true;
        return d;
    }
};
} // namespace

// A drawing on the pool ends once its view is zoomed away from, once its layer goes (its tab
// closed) and once the program ends: the end's wait for the pool's threads is not kept
// waiting by it.
void TstPlotFigure::drawings_stop_when_their_layer_or_the_program_ends() {
    Figure fig(QSize(400, 300));
    fig.axes()->plot(DataFrame::from_columns({"x", "y"}, {Column::from_double({0, 100}), Column::from_double({0, 1})}), "x", "y");
    fig.canvas()->draw();
    fig.canvas()->show();
    QVERIFY(QTest::qWaitForWindowExposed(fig.canvas()));
    auto source = std::make_shared<EndlessSource>();
    auto *layer = new PaintedLayer(fig.axes()->chart(), fig.axes(), Qt::red, source);
    fig.canvas()->viewport()->repaint();
    QVERIFY(source->started.tryAcquire(1, 60000));
    QVERIFY(!source->ended.tryAcquire());
    // A zoom: the drawing of the old view gives up and the new view's begins.
    drag_zoom(fig, QPointF(20, 0.2), QPointF(60, 0.8));
    fig.canvas()->viewport()->repaint();
    QVERIFY(source->ended.tryAcquire(1, 60000));
    QTRY_VERIFY_WITH_TIMEOUT(source->started.available() > 0, velmora_test::wait_ms());
    source->started.acquire();
    QVERIFY(!source->ended.tryAcquire());
    delete layer;
    QVERIFY(source->ended.tryAcquire(1, 60000));

    auto *kept = new PaintedLayer(fig.axes()->chart(), fig.axes(), Qt::red, source);
    fig.canvas()->viewport()->repaint();
    QVERIFY(source->started.tryAcquire(1, 60000));
    QVERIFY(!source->ended.tryAcquire());
    // The program's end: its wait for the pool returns, the drawing having given up.
    QVERIFY(velmoracore::stop_threads(velmoracore::ThreadClock::now() + std::chrono::seconds(60)));
    QVERIFY(source->ended.tryAcquire());
    QCoreApplication::processEvents();
    QVERIFY(!kept->view_ready());
}

QTEST_MAIN(TstPlotFigure)
#include "tst_plot_figure.moc"
