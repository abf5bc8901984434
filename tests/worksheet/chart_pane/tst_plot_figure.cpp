// The plotting facility alone: drawing operations, options, thinning, legends, the canvas,
// the toolbar's image export.
#include "worksheet/chart_pane/plot_figure.h"

#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"

#include <QApplication>
#include <QAreaSeries>
#include <QCategoryAxis>
#include <QDate>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QLineSeries>
#include <QValueAxis>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QTemporaryDir>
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

// The corners of a bar layer's bars, four to a bar, over all the shapes they are drawn in.
QList<QPointF> bar_corners(const Artist *a) {
    QList<QPointF> out;
    for (const auto &series : a->series)
        if (auto *area = qobject_cast<QAreaSeries *>(series.data()))
            out << area->upperSeries()->points();
    return out;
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
    void scatter_sizes_colours_and_their_legend_elements();
    void legends_replace_the_current_one_unless_kept();
    void axes_refuse_mixed_kinds_and_clear_everything();
    void canvas_shows_the_drawing_and_saves_it();
    void dark_style_applies_to_new_figures();
};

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
    Artist *a = fig.axes()->plot(df, "x", "y");
    fig.canvas()->draw();
    QCoreApplication::processEvents();
    auto *line = static_cast<QLineSeries *>(a->series.front().data());
    const int columns = int(fig.axes()->chart()->plotArea().width());
    QVERIFY(columns > 10);
    QVERIFY(line->count() <= 2 * columns + 2);
    QCOMPARE(a->data_points, 50000);
    bool low = false;
    double miny = 1e9;
    for (const QPointF &p : line->points()) {
        low = low || (p.x() == 40000 && p.y() == -98);
        miny = std::min(miny, p.y());
    }
    QVERIFY2(low, qPrintable(QString("min %1 count %2").arg(miny).arg(line->count())));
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
    // Five bars, four corners each: half the bin wide.
    auto *area = static_cast<QAreaSeries *>(h->series.front().data());
    QCOMPARE(area->upperSeries()->count(), 20);
    QCOMPARE(area->upperSeries()->at(0).x(), 0.9 - 0.45);

    Figure fig2(QSize(400, 300));
    Artist *b = fig2.axes()->boxplot(df, "w", {{"vert", false}});
    // sorted: 1 1 2 2 2 2 3 3 3 4 100 -> q1 2, median 2, q3 3; 100 lies past 3 + 1.5
    QCOMPARE(b->xs, (std::vector<double>{1, 1, 2, 2, 3, 4, 100}));
    auto *outliers = static_cast<QScatterSeries *>(b->series.back().data());
    QCOMPARE(outliers->count(), 1);
    QCOMPARE(outliers->at(0), QPointF(100, 1)); // horizontal: values along x at y = 1
    QVERIFY(!b->alpha);
}

void TstPlotFigure::bars_on_text_positions() {
    Figure fig(QSize(400, 300));
    const DataFrame df = frame();
    Artist *a = fig.axes()->barh(df, "region", "y", {{"color", "#336699"}});
    QCOMPARE(fig.axes()->y_scale().kind, Scale::Kind::CATEGORY);
    QCOMPARE(fig.axes()->y_scale().categories, (QStringList{"north", "south", "east", "west"}));
    QCOMPARE(a->color, QColor("#336699"));
    // Two rows share "north": two bars side by side in its band, in row order, each as long as
    // its own row; the bands of the other regions hold one bar each, of the band's full width.
    auto *area = static_cast<QAreaSeries *>(a->series.front().data());
    const QList<QPointF> pts = area->upperSeries()->points();
    QCOMPARE(pts.size(), 5 * 4);
    QList<QRectF> north, others;
    for (int i = 0; i + 3 < pts.size(); i += 4) {
        const QRectF r = QRectF(pts[i], pts[i + 2]).normalized(); // (0, band top) to (length, band bottom)
        (r.center().y() < 0.5 ? north : others) << r;
    }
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
    const QList<QPointF> pts = bar_corners(a);
    QList<QRectF> bars;
    for (int i = 0; i + 3 < pts.size(); i += 4)
        bars << QRectF(pts[i], pts[i + 2]).normalized();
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
    const QList<QPointF> many_pts = bar_corners(b);
    QVERIFY(many_pts.size() <= 4 * 4096);
    double top = 0;
    for (const QPointF &p : many_pts)
        top = std::max(top, p.y());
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
        QList<QGraphicsTextItem *> items;
        for (QGraphicsItem *it : fig.canvas()->scene()->items())
            if (auto *t = dynamic_cast<QGraphicsTextItem *>(it); t && t->isVisible() && !t->toPlainText().trimmed().isEmpty())
                items << t;
        // Along the axis, in drawing order.
        std::sort(items.begin(), items.end(), [&](QGraphicsTextItem *a, QGraphicsTextItem *b) {
            const QPointF pa = a->mapToScene(a->boundingRect().center()), pb = b->mapToScene(b->boundingRect().center());
            return horizontal ? pa.y() > pb.y() : pa.x() < pb.x();
        });
        // Every text but the number axis's labels (the canvas shows no title here).
        for (QGraphicsTextItem *t : items) {
            bool number = false;
            t->toPlainText().toDouble(&number);
            if (!number)
                out << t->toPlainText();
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
    const QList<QPointF> corners = bar_corners(bars);
    QVERIFY2(corners.size() / 4 <= velmora::AppDef::GRAPH_FIG_SIZE_WIDTH, qPrintable(QString::number(corners.size() / 4)));
    double top = 0;
    for (const QPointF &p : corners)
        top = std::max(top, p.y());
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
        labels_width += fm.horizontalAdvance(l);
    QVERIFY2(labels_width <= width, qPrintable(QStringLiteral("%1 labels, %2 px of %3").arg(x->count()).arg(labels_width).arg(width)));
    for (const QString &l : x->categoriesLabels())
        QVERIFY2(l.startsWith(QStringLiteral("customer ")), qPrintable(l));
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
    QVERIFY(saved.wait(10000));
    QCOMPARE(saved.first().at(1).toBool(), true);
    QImage back(path);
    QCOMPARE(back.size(), QSize(500, 350));
    bar.save_figure(dir.filePath("missing/dir/chart.png"));
    QVERIFY(saved.wait(10000));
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

QTEST_MAIN(TstPlotFigure)
#include "tst_plot_figure.moc"
