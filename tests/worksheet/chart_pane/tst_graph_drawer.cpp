// The graph drawer over the plotting facility: the option map, each chart kind, layers,
// labels, legends and failures.
#include "worksheet/chart_pane/graph_drawer.h"

#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"

#include <QApplication>
#include <QLineSeries>
#include <QXYSeries>
#include <QtTest>

using namespace velmora;
using velmoracore::Column;
using velmoracore::DataFrame;

// QTest::addColumn and QFETCH carry a layer inside a QVariant, which needs this registration. It
// has to stand at global scope, outside every namespace, and before the first addColumn that uses
// the type.
Q_DECLARE_METATYPE(velmora::GraphLayer)

namespace {

// The ages are out of order on purpose: plot_leaves_the_frame_order can tell a sorted drawing from
// a sorted frame only because row 0 holds 40 and not the smallest age. The hist and legend tests
// also rely on these exact values.
DataFrame frame() {
    return DataFrame::from_columns(
        {"age", "income", "region", "sales"},
        {Column::from_int64({40, 20, 30, 50}), Column::from_double({4.5, 2.5, 3.5, 5.5}),
         Column::from_strings({"north", "south", "east", "west"}), Column::from_double({100, 200, 300, 400})});
}

// The order of the pairs matters: type, x and y come first, and for a scatter s and c follow,
// because the drawer reads these by position.
GraphLayer L(std::initializer_list<QPair<QString, QString>> pairs) { return GraphLayer(pairs); }

// The axes belong to the figure, so ax is good only while fig lives. A test that writes
// draw(...).ax without keeping the result may use it only within that one expression.
struct Drawn {
    std::unique_ptr<plot::Figure> fig;
    plot::Axes *ax;
};

// The drawer itself is gone when this returns, so the tests look at what it left in the figure. An
// error thrown by draw() takes the figure with it, which is why failures() builds its own.
Drawn draw(const QList<GraphLayer> &layers, bool legend = true, const DataFrame &df = frame()) {
    Drawn d{std::make_unique<plot::Figure>(QSize(500, 300)), nullptr};
    d.ax = d.fig->axes();
    // Hidden first, so that a canvas found shown afterwards proves that the drawer showed it.
    d.fig->canvas()->setVisible(false);
    GraphDrawer(df, d.fig->canvas(), d.ax, legend, layers).draw();
    return d;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds, so
// the two names must be kept in step.
class TstGraphDrawer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void option_map_data();
    void option_map();
    void option_map_defaults_fill_in_only_where_untyped();
    void each_kind_alone_data();
    void each_kind_alone();
    void plot_then_scatter_layers();
    void single_barh_labels_its_axes();
    void hist_legend_follows_the_switch();
    void scatter_legends_for_size_and_colour();
    void empty_layer_list_still_repaints();
    void plot_leaves_the_frame_order();
    void failures_data();
    void failures();
};

void TstGraphDrawer::option_map_data() {
    QTest::addColumn<GraphLayer>("pairs");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");
    // The expected value is a QVariant so that its type is part of the case: qint64(2) and 0.5 ask
    // for different types, not only different numbers.
    auto row = [](const char *tag, GraphLayer pairs, const QString &name, const QVariant &value) {
        QTest::newRow(tag) << pairs << name << value;
    };
    row("label keeps its case", L({{"label", "Sales"}}), "label", QString("Sales"));
    row("name lower-cased", L({{"LineWidth", "2"}}), "linewidth", qint64(2));
    row("2.0 is whole", L({{"v", "2.0"}}), "v", qint64(2));
    row("1e3", L({{"v", "1e3"}}), "v", qint64(1000));
    row("0.5", L({{"v", "0.5"}}), "v", 0.5);
    row("blanks around", L({{"v", " 7 "}}), "v", qint64(7));
    row("negative", L({{"v", "-3"}}), "v", qint64(-3));
    row("TRUE", L({{"v", "TRUE"}}), "v", true);
    row("true with a blank", L({{"v", "true "}}), "v", true);
    row("inf stays text", L({{"v", "inf"}}), "v", QString("inf"));
    row("nan stays text", L({{"v", "nan"}}), "v", QString("nan"));
    row("empty stays text", L({{"v", ""}}), "v", QString(""));
    // One underscore between digits is dropped, giving 1000; two in a row, as in the next row,
    // leave the whole value as text.
    row("digit groups", L({{"v", "1_000"}}), "v", qint64(1000));
    row("double underscore is text", L({{"v", "1__0"}}), "v", QString("1__0"));
    row("hex is text", L({{"v", "0x10"}}), "v", QString("0x10"));
    row("name with blanks", L({{"alpha ", " 0.5"}}), "alpha", 0.5);
    // Both names become "alpha" in lower case, so they share one entry and 0.3 replaces 0.2; the
    // size check in option_map would catch a second entry.
    row("last of two wins", L({{"alpha", "0.2"}, {"ALPHA", "0.3"}}), "alpha", 0.3);
}

void TstGraphDrawer::option_map() {
    QFETCH(GraphLayer, pairs);
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    // Reading starts at pair 0, and the two empty defaults add no zorder or alpha, so the map
    // holds the typed option alone.
    const plot::Options m = GraphDrawer::_create_graph_dict(pairs, 0, std::nullopt, std::nullopt);
    QCOMPARE(m.size(), 1);
    QVERIFY(m.contains(name));
    // QVariant compares numbers across types, so a double 2.0 would pass for qint64(2) in the
    // value check; the type needs a check of its own.
    QCOMPARE(m.value(name).typeId(), value.typeId());
    QCOMPARE(m.value(name), value);
}

void TstGraphDrawer::option_map_defaults_fill_in_only_where_untyped() {
    const GraphLayer layer = L({{"type", "plot"}, {"x", "a"}, {"y", "b"}, {"zorder", "9"}});
    // The number after the layer is the position of the first pair read as an option: 3 skips
    // type, x and y and reaches zorder. The typed 9 then beats the default 5, while alpha, not
    // typed, takes 0.7.
    plot::Options m = GraphDrawer::_create_graph_dict(layer, 3, 5, 0.7);
    QCOMPARE(m.value("zorder"), QVariant(qint64(9)));
    QCOMPARE(m.value("alpha"), QVariant(0.7));
    // Starting at 4 passes over the typed zorder as well, so both values are the function's own
    // defaults.
    m = GraphDrawer::_create_graph_dict(layer, 4);
    QCOMPARE(m.value("zorder"), QVariant(qint64(0)));
    QCOMPARE(m.value("alpha"), QVariant(1.0));
    QVERIFY(!GraphDrawer::_create_graph_dict(layer, 4, 0, std::nullopt).contains("alpha"));
}

void TstGraphDrawer::each_kind_alone_data() {
    QTest::addColumn<GraphLayer>("layer");
    QTest::addColumn<int>("kind");
    // Whether the kind asks for the axes' general legend; bars, boxes and scatters do not, even
    // with the legend switch on.
    QTest::addColumn<bool>("general_legend");
    QTest::addColumn<QString>("ylabel");
    QTest::newRow("plot") << L({{"type", "plot"}, {"x", "age"}, {"y", "income"}, {"label", "Income"}})
                          << int(plot::ArtistKind::LINE) << true << "income";
    QTest::newRow("hist") << L({{"type", "hist"}, {"x", "sales"}}) << int(plot::ArtistKind::HIST) << true << "";
    QTest::newRow("boxplot") << L({{"type", "boxplot"}, {"x", "sales"}, {"vert", "true"}})
                             << int(plot::ArtistKind::BOX) << false << "";
    QTest::newRow("bar") << L({{"type", "bar"}, {"x", "region"}, {"y", "sales"}}) << int(plot::ArtistKind::BAR) << false
                         << "sales";
    QTest::newRow("barh") << L({{"type", "barh"}, {"x", "sales"}, {"y", "region"}}) << int(plot::ArtistKind::BARH)
                          << false << "region";
    // s and c are given even when empty because a scatter reads them by position; leaving them out
    // is an error, as failures_data shows.
    QTest::newRow("scatter") << L({{"type", "scatter"}, {"x", "age"}, {"y", "income"}, {"s", ""}, {"c", ""}})
                             << int(plot::ArtistKind::SCATTER) << false << "income";
}

void TstGraphDrawer::each_kind_alone() {
    QFETCH(GraphLayer, layer);
    QFETCH(int, kind);
    QFETCH(bool, general_legend);
    QFETCH(QString, ylabel);
    const Drawn d = draw({layer});
    QCOMPARE(d.ax->artists().size(), std::size_t(1));
    const plot::Artist &a = *d.ax->artists().front();
    QCOMPARE(int(a.kind), kind);
    QCOMPARE(a.zorder, 0);
    // Pair 1 is the x pair, so a single layer's x label is the name of its x column, for barh too.
    QCOMPARE(d.ax->xlabel(), layer.at(1).second);
    QCOMPARE(d.ax->ylabel(), ylabel);
    QCOMPARE(d.ax->current_legend() != nullptr, general_legend);
    // isVisible() also depends on the parents being shown, which this test does not arrange. That
    // the canvas is no longer explicitly hidden is enough to show that the hide in draw() was
    // undone.
    QVERIFY(d.fig->canvas()->isVisible() || d.fig->canvas()->isVisibleTo(nullptr) || !d.fig->canvas()->isHidden());
    // Drawn: by Qt's series, or painted by the axes (bars).
    QVERIFY(!d.ax->chart()->series().isEmpty() || (a.painted && a.painted->isVisible()));
    if (a.kind == plot::ArtistKind::BOX) {
        QVERIFY(!a.alpha);          // a box gets no opacity unless typed
        QCOMPARE(a.bounds.height(), 1.0); // drawn horizontal whatever "vert" said
    } else {
        QCOMPARE(*a.alpha, 1.0);
    }
}

void TstGraphDrawer::plot_then_scatter_layers() {
    const Drawn d = draw({L({{"type", "plot"}, {"x", "age"}, {"y", "income"}}),
                          L({{"type", "scatter"}, {"x", "age"}, {"y", "income"}, {"s", ""}, {"c", ""}})});
    const auto &arts = d.ax->artists();
    QCOMPARE(arts.size(), std::size_t(2));
    QCOMPARE(arts[0]->zorder, 0);
    QCOMPARE(*arts[0]->alpha, 1.0);
    // The second layer gets 5 where the first got 0, and its own opacity default; with two layers
    // neither axis is labelled, unlike the single layers above.
    QCOMPARE(arts[1]->zorder, 5);
    QCOMPARE(*arts[1]->alpha, AppDef::GRAPH_MULTI_LAYER_ALPHA);
    QCOMPARE(d.ax->xlabel(), QString());
    QCOMPARE(d.ax->ylabel(), QString());
    // Drawing order follows zorder: the scatter lies above the line.
    QCOMPARE(d.ax->chart()->series().last(), arts[1]->series.front().data());
    QVERIFY(d.ax->current_legend()); // the plot asks for the general legend
}

void TstGraphDrawer::single_barh_labels_its_axes() {
    const Drawn d = draw({L({{"type", "barh"}, {"x", "sales"}, {"y", "region"}, {"label", "Sales"}})});
    QCOMPARE(d.ax->xlabel(), QString("sales"));
    QCOMPARE(d.ax->ylabel(), QString("region"));
    QCOMPARE(d.ax->y_scale().kind, plot::Scale::Kind::CATEGORY); // positions from region
    QCOMPARE(d.ax->artists().front()->label, QString("Sales"));
    QVERIFY(!d.ax->current_legend());
}

void TstGraphDrawer::hist_legend_follows_the_switch() {
    const GraphLayer h = L({{"type", "hist"}, {"x", "sales"}});
    QVERIFY(draw({h}, true).ax->current_legend());
    QVERIFY(draw({h}, false).ax->legends().isEmpty());
    // The drawer's bar width unless one is typed.
    const Drawn d = draw({h});
    const plot::PaintedLayer *bars = d.ax->artists().front()->painted;
    QVERIFY(bars && !bars->rects().empty());
    // Ten bins over sales from 100 to 400 are 30 wide each, so a bar is 30 times the drawer's
    // relative width.
    const double bin = (400.0 - 100.0) / 10;
    QCOMPARE(bars->rects().front().width(), bin * AppDef::GRAPH_HIST_R_WIDTH);
}

void TstGraphDrawer::scatter_legends_for_size_and_colour() {
    const Drawn d = draw({L({{"type", "scatter"}, {"x", "age"}, {"y", "income"}, {"s", "sales"}, {"c", "region"}})});
    const QList<plot::PlotLegend *> legends = d.ax->legends();
    QCOMPARE(legends.size(), 2);
    QCOMPARE(legends[0]->title(), QString("sales"));
    QCOMPARE(legends[0]->loc(), AppDef::GRAPH_SCATTER_SIZE_LOC);
    QCOMPARE(legends[0]->elements().handles.first().alpha, 0.6);
    QCOMPARE(legends[1]->title(), QString("region"));
    QCOMPARE(legends[1]->loc(), AppDef::GRAPH_SCATTER_COLOR_LOC);
    // The order in which the regions first appear in the frame; sorted, "east" would lead.
    QCOMPARE(legends[1]->elements().labels, (QStringList{"north", "south", "east", "west"}));
    // Both stay when a later layer's legend becomes current.
    const Drawn two = draw({L({{"type", "scatter"}, {"x", "age"}, {"y", "income"}, {"s", "sales"}, {"c", ""}}),
                            L({{"type", "plot"}, {"x", "age"}, {"y", "income"}, {"label", "l"}})});
    // One legend for the sizes and one for the plot; the empty c adds none.
    QCOMPARE(two.ax->legends().size(), 2);
    QCOMPARE(two.ax->current_legend()->elements().labels, QStringList{"l"});
    // No legend at all with the switch off.
    QVERIFY(draw({L({{"type", "scatter"}, {"x", "age"}, {"y", "income"}, {"s", "sales"}, {"c", "region"}})}, false)
                .ax->legends()
                .isEmpty());
}

void TstGraphDrawer::empty_layer_list_still_repaints() {
    const Drawn d = draw({});
    QVERIFY(d.ax->artists().empty());
    QVERIFY(d.ax->legends().isEmpty());
    QCOMPARE(d.ax->xlabel(), QString());
    QVERIFY(!d.fig->canvas()->isHidden());
    QCOMPARE(d.ax->chart()->axes().size(), 2); // the repaint laid the axes out
}

void TstGraphDrawer::plot_leaves_the_frame_order() {
    const DataFrame df = frame();
    const Drawn d = draw({L({{"type", "plot"}, {"x", "age"}, {"y", "income"}})}, true, df);
    // The drawer sorts by x for the line, but the caller's frame must still begin with 40.
    QCOMPARE(df.column("age").value<std::int64_t>(0), std::int64_t(40));
    auto *line = static_cast<QXYSeries *>(d.ax->artists().front()->series.front().data());
    QCOMPARE(line->at(0), QPointF(20, 2.5)); // drawn along sorted x
    QCOMPARE(line->at(3), QPointF(50, 5.5));
}

void TstGraphDrawer::failures_data() {
    QTest::addColumn<QList<GraphLayer>>("layers");
    QTest::addColumn<QString>("message");
    // Layers are drawn in order and a failure does not undo the earlier ones, so this counts the
    // artists left from the layers before the bad one.
    QTest::addColumn<int>("drawn_before");
    // The type is matched with its case, unlike option names, which are lower-cased.
    QTest::newRow("capital type") << QList<GraphLayer>{L({{"type", "Plot"}, {"x", "age"}, {"y", "income"}})}
                                  << "Unknown chart type Plot" << 0;
    QTest::newRow("after a good layer")
        << QList<GraphLayer>{L({{"type", "hist"}, {"x", "sales"}}), L({{"type", "pie"}, {"x", "age"}})}
        << "Unknown chart type pie" << 1;
    QTest::newRow("missing column") << QList<GraphLayer>{L({{"type", "plot"}, {"x", "nope"}, {"y", "income"}})}
                                    << "'nope'" << 0;
    QTest::newRow("unknown option") << QList<GraphLayer>{L({{"type", "bar"}, {"x", "age"}, {"y", "sales"}, {"wibble", "1"}})}
                                    << "'wibble'" << 0;
    // type, x and y fill positions 0 to 2, so the missing s is reported as position 3.
    QTest::newRow("scatter without s and c") << QList<GraphLayer>{L({{"type", "scatter"}, {"x", "age"}, {"y", "income"}})}
                                             << "position 3" << 0;
    // Only a scatter takes s as a column; on a bar it counts as an option and is refused by name.
    QTest::newRow("s on a bar") << QList<GraphLayer>{L({{"type", "bar"}, {"x", "age"}, {"y", "sales"}, {"s", "sales"}})}
                                << "'s'" << 0;
}

void TstGraphDrawer::failures() {
    QFETCH(QList<GraphLayer>, layers);
    QFETCH(QString, message);
    QFETCH(int, drawn_before);
    plot::Figure fig(QSize(400, 300));
    fig.canvas()->hide();
    GraphDrawer drawer(frame(), fig.canvas(), fig.axes(), true, layers);
    try {
        drawer.draw();
        QFAIL("no error");
    } catch (const velmoracore::VMRError &e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    QCOMPARE(int(fig.axes()->artists().size()), drawn_before);
    QVERIFY(fig.canvas()->isHidden()); // no repaint, not shown
}

// The canvas is a widget and needs the application object this macro creates before the slots run.
// The .moc include below is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TstGraphDrawer)
#include "tst_graph_drawer.moc"
