// velmora-graph-bench: the UI thread's longest wait while a graph is made the way the graph tab
// makes it: the layers prepared in a task (GraphDrawer::prepare), then added to the axes, the
// canvas drawn, shown and painted on the UI thread. A 1 ms timer on the UI thread records the
// longest gap between its ticks from the start until the painted graph has settled, and again
// from a zoom to the middle 1% of the plot until the zoomed view is drawn and settled. Its goal is
// a tenth of a second. It is a latency of our own window: no data engine has a figure to set
// beside it, so no peer runs.
//
// The window's road is timed too: a worksheet tab over the rows, the graph dialog's OK, the graph
// tab's task, its drawing and painting, with the same timer from the OK to the settled tab.
//
//   velmora-graph-bench [--rows N]... [--texts N] [--line-zoom]
//   (default: --rows 10000000 for the 50-category graphs, --texts 30000; a 2M scatter always)
//
// Last, the long line of numbers zoomed to 15 x 10 pixels of its whole view, beside the whole
// view and beside matplotlib's Agg drawing both views, and the program's end while a further
// zoom is drawn (--line-zoom: that alone).

#include "app/pane_hub/tab_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/thread_stops.h"
#include "bench/bench_data.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "support/main_win_fixture.h"
#include "worksheet/chart_pane/graph_drawer.h"
#include "worksheet/chart_pane/graph_tab.h"
#include "worksheet/chart_pane/plot_figure.h"
#include "worksheet/prep_prompts/graph_dialog.h"
#include "worksheet/sheet_pane/ws_tab.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QXYSeries>

#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using velmoracore::Column;
using velmoracore::DataFrame;

namespace {

struct Run {
    double longest_wait = 0; // seconds
    double total = 0;        // start to the settled graph
    // A zoom to the middle 1% of x once the graph has settled: the UI thread's longest wait
    // until the zoomed view is drawn and settled, and the time until it is drawn.
    double zoom_wait = -1, zoom_drawn = -1;
    int labels = 0;
    qint64 handed = 0; // points and bars handed to Qt or painted
    // The window's road: resident memory the drawn graph tab added, and what its close gave back.
    double tab_mb = -1, freed_mb = -1, peak_mb = -1;
};

// The resident peak since the last reset_peak(), in MB.
double peak_mb() {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            f >> kb;
            return kb / 1e3;
        }
        std::getline(f, key);
    }
    return -1;
}
void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

double rss_mb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// What the layers hand to Qt's series, and the shapes the axes paint themselves for the view.
qint64 handed_to_qt(plot::Axes *ax) {
    qint64 n = 0;
    for (QAbstractSeries *s : ax->chart()->series())
        if (auto *xy = qobject_cast<QXYSeries *>(s))
            n += xy->count();
    for (const auto &a : ax->artists())
        if (a->painted)
            n += a->painted->drawn_items();
    return n;
}

// The UI thread's longest gap between the ticks of a 1 ms timer.
struct Watchdog {
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer ticks;
    void start() {
        clock.start();
        last = 0;
        longest = 0;
        ticks.setInterval(1);
        QObject::connect(&ticks, &QTimer::timeout, &ticks, [this] {
            const qint64 t = clock.nsecsElapsed();
            longest = std::max(longest, t - last);
            last = t;
        });
        ticks.start();
    }
    double stop() {
        ticks.stop();
        return double(std::max(longest, clock.nsecsElapsed() - last)) / 1e9;
    }
};

void run_events_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window's road: a worksheet tab over the frame, the graph dialog filled and its OK, then
// the graph tab's task, drawing and painting, until the tab has settled.
Run run_window(const DataFrame &df, const QString &type) {
    Run r;
    test::MainWinFixture win;
    win.resize(1600, 1000);
    win.show();
    CloudAppManagerFactory::create_singleton(&win);
    TabManager tm;
    win.pane_hub = &tm;
    auto ws = std::dynamic_pointer_cast<WSTab>(
        tm.create_sheet_pane(velmoracore::InMemoryConnConf::create(QStringLiteral("bench"), df), QStringLiteral("bench")));
    ws->open();
    tm.add_tab(ws);
    while (ws->_loading || !ws->ready())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    malloc_trim(0);
    const double before_mb = rss_mb();
    reset_peak();
    Watchdog dog;
    // The dialog is answered as a user does once it shows; the timer starts at its OK.
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        auto *dialog = qobject_cast<GraphDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answer.stop();
        dialog->ui.graphTypeComboBox->setCurrentText(type);
        dialog->ui.xAxisComboBox->setCurrentText(QStringLiteral("x"));
        dialog->ui.yAxisComboBox->setCurrentText(QStringLiteral("y"));
        dog.start();
        dialog->accept();
    });
    answer.start();
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
    std::shared_ptr<GraphTab> graph;
    for (const auto &t : tm.tab_list)
        if (auto g = std::dynamic_pointer_cast<GraphTab>(t))
            graph = g;
    if (!graph) {
        r.total = dog.stop();
        return r;
    }
    while (graph->state() != TabState::READY)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Settled once a few more turns of the loop went by with it shown and painted.
    run_events_for(300);
    r.longest_wait = dog.stop();
    r.total = double(dog.clock.nsecsElapsed()) / 1e9;
    r.peak_mb = peak_mb() - before_mb;
    r.handed = handed_to_qt(graph->ax);
    // What the tab holds once its task, and the frees it handed to the pool, are done.
    QThreadPool::globalInstance()->waitForDone();
    malloc_trim(0);
    const double drawn_mb = rss_mb();
    r.tab_mb = drawn_mb - before_mb;
    tm.on_close_tab(graph.get(), -1, -1, false);
    graph.reset();
    run_events_for(100);
    QThreadPool::globalInstance()->waitForDone();
    malloc_trim(0);
    r.freed_mb = drawn_mb - rss_mb();
    tm.on_close_tab(ws.get(), -1, -1, false);
    run_events_for(100);
    win.pane_hub = nullptr;
    return r;
}

// X texts: `distinct` different ones over `rows` rows; Y: small numbers.
DataFrame text_frame(std::int64_t rows, std::int64_t distinct) {
    std::vector<std::string> x;
    std::vector<double> y;
    x.reserve(std::size_t(rows));
    y.reserve(std::size_t(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        x.push_back("value " + std::to_string((i * 7919) % distinct));
        y.push_back(double(i % 97));
    }
    return DataFrame::from_columns({"x", "y"}, {Column::from_strings(x), Column::from_double(y)});
}

DataFrame number_frame(std::int64_t rows) {
    std::vector<double> x(static_cast<std::size_t>(rows)), y(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        x[std::size_t(i)] = double((i * 7919) % rows);
        y[std::size_t(i)] = double(i % 97);
    }
    return DataFrame::from_columns({"x", "y"}, {Column::from_double(x), Column::from_double(y)});
}

// X and Y both spread: a scatter plot that fills its whole plot.
DataFrame spread_frame(std::int64_t rows) {
    std::vector<double> x(static_cast<std::size_t>(rows)), y(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        x[std::size_t(i)] = double(i);
        y[std::size_t(i)] = double((i * 104729) % 1000003) / 1000.0;
    }
    return DataFrame::from_columns({"x", "y"}, {Column::from_double(x), Column::from_double(y)});
}

Run run_graph(const DataFrame &df, const QString &type) {
    Run r;
    plot::Figure fig(QSize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT));
    GraphLayer layer{{"type", type}, {"x", "x"}, {"y", "y"}};
    if (type == QLatin1String("scatter"))
        layer << QPair<QString, QString>{"s", ""} << QPair<QString, QString>{"c", ""};
    const QList<GraphLayer> layers{layer};
    GraphDrawer drawer(df, fig.canvas(), fig.axes(), true, layers);
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer ticks;
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, &ticks, [&] {
        const qint64 t = clock.nsecsElapsed();
        longest = std::max(longest, t - last);
        last = t;
    });
    ticks.start();
    fig.canvas()->resize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT);
    fig.canvas()->show();
    QEventLoop loop;
    const plot::Scale xs = fig.axes()->x_scale(), ys = fig.axes()->y_scale();
    QPointer<QEventLoop> guard(&loop);
    std::thread task([&, xs, ys] {
        auto prepared = std::make_shared<PreparedGraph>(GraphDrawer::prepare(df, layers, xs, ys));
        QMetaObject::invokeMethod(
            &loop,
            [&, prepared] {
                drawer.show(std::move(*prepared));
                // Painted by the event loop, as in the window.
                fig.canvas()->update();
                // The graph has settled once a few more turns of the loop went by with it shown.
                QTimer::singleShot(300, &loop, [&] { loop.quit(); });
            },
            Qt::QueuedConnection);
    });
    loop.exec();
    task.join();
    r.total = double(clock.nsecsElapsed()) / 1e9;
    r.longest_wait = double(std::max(longest, clock.nsecsElapsed() - last)) / 1e9;
    // The zoom: the middle 1% of the plot's width, its whole height, as the zoom tool gives.
    longest = 0;
    last = clock.nsecsElapsed();
    const qint64 zoom_start = last;
    const QRectF area = fig.axes()->chart()->plotArea();
    fig.axes()->chart()->zoomIn(QRectF(area.left() + area.width() * 0.495, area.top(), area.width() * 0.01, area.height()));
    QElapsedTimer waited;
    waited.start();
    while (!fig.axes()->views_ready() && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    r.zoom_drawn = double(clock.nsecsElapsed() - zoom_start) / 1e9;
    run_events_for(300);
    ticks.stop();
    r.zoom_wait = double(std::max(longest, clock.nsecsElapsed() - last)) / 1e9;
    if (auto *c = qobject_cast<QCategoryAxis *>(fig.axes()->chart()->axes(Qt::Horizontal).value(0)))
        r.labels = c->count();
    r.handed = handed_to_qt(fig.axes());
    return r;
}

// Until the painted layers show the view shown (at most a minute).
bool wait_drawn(plot::Figure &fig) {
    QElapsedTimer waited;
    waited.start();
    while (!fig.axes()->views_ready() && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return fig.axes()->views_ready();
}

// matplotlib's Agg drawing the line in x order within the view [x0, x1] x [y0, y1]: best of
// three, or -1 when it did not run.
double matplotlib_view(const QString &dir, const std::vector<double> &x, const std::vector<double> &y, double x0,
                       double x1, double y0, double y1) {
    const QString xf = QDir(dir).filePath(QStringLiteral("line_x.f64")), yf = QDir(dir).filePath(QStringLiteral("line_y.f64"));
    for (const auto &[path, v] : {std::pair{xf, &x}, std::pair{yf, &y}}) {
        QFile f(path);
        const qint64 bytes = qint64(v->size() * sizeof(double));
        if (!f.open(QIODevice::WriteOnly) || f.write(reinterpret_cast<const char *>(v->data()), bytes) != bytes)
            return -1;
    }
    const QJsonObject r = run_pandas_script(
        QStringLiteral(VELMORA_BENCH_MATPLOTLIB_SCRIPT),
        {yf, QString::number(AppDef::GRAPH_FIG_SIZE_WIDTH), QString::number(AppDef::GRAPH_FIG_SIZE_HEIGHT),
         QDir(dir).filePath(QStringLiteral("line.png")), xf, QString::number(x0, 'g', 17), QString::number(x1, 'g', 17),
         QString::number(y0, 'g', 17), QString::number(y1, 'g', 17)});
    QFile::remove(xf);
    QFile::remove(yf);
    return r.contains(QLatin1String("draw")) ? r.value(QLatin1String("draw")).toDouble() : -1;
}

// The table's line of numbers drawn whole through the painted layer's road, then zoomed to a
// box of 15 x 10 pixels of that view, as the zoom tool gives: from the zoom until its picture
// is there, beside the whole view's time and beside matplotlib drawing the same views. Then a
// further such zoom and, while it is drawn, the program's end: how long its wait for the
// pool's threads takes. Last of the run: the pool is gone after it.
void line_zoom_and_quit(qint64 rows, const QString &dir) {
    const DataFrame df = number_frame(rows);
    plot::Figure fig(QSize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT));
    const QList<GraphLayer> layers{GraphLayer{{"type", "plot"}, {"x", "x"}, {"y", "y"}}};
    GraphDrawer drawer(df, fig.canvas(), fig.axes(), true, layers);
    fig.canvas()->resize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT);
    fig.canvas()->show();
    PreparedGraph prepared = GraphDrawer::prepare(df, layers, fig.axes()->x_scale(), fig.axes()->y_scale());
    QElapsedTimer clock;
    clock.start();
    drawer.show(std::move(prepared));
    fig.canvas()->update();
    const bool whole_ok = wait_drawn(fig);
    const double whole = double(clock.nsecsElapsed()) / 1e9;
    double wx0, wx1, wy0, wy1;
    fig.axes()->view_range(wx0, wx1, wy0, wy1);
    run_events_for(300);

    const QRectF area = fig.axes()->chart()->plotArea();
    clock.restart();
    fig.axes()->chart()->zoomIn(QRectF(area.center() - QPointF(7.5, 5), QSizeF(15, 10)));
    const bool zoom_ok = wait_drawn(fig);
    const double zoomed = double(clock.nsecsElapsed()) / 1e9;
    const qint64 zoom_items = handed_to_qt(fig.axes());
    double zx0, zx1, zy0, zy1;
    fig.axes()->view_range(zx0, zx1, zy0, zy1);
    run_events_for(300);

    // The line in x order, as the graph sorts it: x = (i * 7919) % rows holds y = i % 97.
    double mpl_whole = -1, mpl_zoom = -1;
    {
        std::int64_t inv = 0, r0 = rows, r1 = 7919, t0 = 0, t1 = 1;
        while (r1) {
            const std::int64_t q = r0 / r1;
            std::tie(r0, r1) = std::pair{r1, r0 - q * r1};
            std::tie(t0, t1) = std::pair{t1, t0 - q * t1};
        }
        if (r0 == 1) {
            inv = (t0 % rows + rows) % rows;
            std::vector<double> x(static_cast<std::size_t>(rows)), y(static_cast<std::size_t>(rows));
            for (std::int64_t k = 0; k < rows; ++k) {
                x[std::size_t(k)] = double(k);
                y[std::size_t(k)] = double(std::int64_t((__int128(k) * inv) % rows) % 97);
            }
            mpl_whole = matplotlib_view(dir, x, y, wx0, wx1, wy0, wy1);
            mpl_zoom = matplotlib_view(dir, x, y, zx0, zx1, zy0, zy1);
        }
    }

    // A further zoom, painted at once so its drawing starts, and the program's end meanwhile.
    fig.axes()->chart()->zoomIn(QRectF(area.center() - QPointF(7.5, 5), QSizeF(15, 10)));
    fig.canvas()->viewport()->repaint();
    const bool running = !fig.axes()->views_ready();
    clock.restart();
    const bool ended = velmoracore::stop_threads(velmoracore::ThreadClock::now() + std::chrono::seconds(60));
    const double quit = double(clock.nsecsElapsed()) / 1e9;

    auto ratio = [](double ours, double theirs) { return theirs > 0 ? QString::asprintf("%.2f", ours / theirs) : QStringLiteral("n/a"); };
    auto mpl = [](double t) { return t > 0 ? fmt_seconds(t) : QStringLiteral("n/a"); };
    std::printf("\n| points | view | velmora: shown to drawn | points stroked | matplotlib (Agg): figure drawn | velmora ÷ matplotlib |\n"
                "|---|---|---|---|---|---|\n");
    std::printf("| %lld | whole | %s%s | | %s | %s |\n", (long long)rows, qPrintable(fmt_seconds(whole)), whole_ok ? "" : " (not drawn)",
                qPrintable(mpl(mpl_whole)), qPrintable(ratio(whole, mpl_whole)));
    std::printf("| %lld | zoom to 15 x 10 px of the whole | %s%s | %lld | %s | %s |\n", (long long)rows, qPrintable(fmt_seconds(zoomed)),
                zoom_ok ? "" : " (not drawn)", (long long)zoom_items, qPrintable(mpl(mpl_zoom)), qPrintable(ratio(zoomed, mpl_zoom)));
    std::printf("  zoom / whole: %.2f (goal: at most 2)\n", zoomed / std::max(1e-9, whole));
    std::printf("  the program's end during a further zoom's drawing (%s at the end): its wait for the pool %s, %s (goal: within 2 s)\n",
                running ? "drawing" : "already drawn", qPrintable(fmt_seconds(quit)), ended ? "ended" : "NOT ended");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's road writes settings: a home of its own, not the user's.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QApplication app(argc, argv);
    check_bench_args(app.arguments(),
                     QStringLiteral("the UI thread's longest wait while a graph is prepared in a task and drawn"),
                     {{QStringLiteral("--texts"), QStringLiteral("N"), QStringLiteral("distinct texts of the free-text graphs")},
                      {QStringLiteral("--line-zoom"), QString(), QStringLiteral("only the long line's small zoom and the end during one")}});
    const QStringList argl = app.arguments();
    BenchArgs args = parse_bench_args(argl);
    if (!argl.contains(QStringLiteral("--rows")))
        args.sizes = {10000000};
    qint64 texts = 30000;
    if (const qsizetype i = argl.indexOf(QStringLiteral("--texts")); i >= 0 && i + 1 < argl.size())
        texts = argl.at(i + 1).toLongLong();

    struct Case {
        QString what;
        QString type;
        std::function<DataFrame()> make;
        qint64 rows;
        bool window = false;
    };
    QList<Case> cases;
    const bool only_zoom = argl.contains(QStringLiteral("--line-zoom"));
    for (const QString &type : {QStringLiteral("bar"), QStringLiteral("plot")})
        cases.append({QStringLiteral("%1 distinct texts").arg(texts), type, [texts] { return text_frame(texts, texts); }, texts});
    cases.append({QStringLiteral("numbers, Y spread"), QStringLiteral("scatter"), [] { return spread_frame(2000000); }, 2000000});
    for (qint64 rows : args.sizes) {
        for (const QString &type : {QStringLiteral("bar"), QStringLiteral("plot")})
            cases.append({QStringLiteral("50 categories"), type, [rows] { return text_frame(rows, 50); }, rows});
        cases.append({QStringLiteral("numbers"), QStringLiteral("plot"), [rows] { return number_frame(rows); }, rows});
        cases.append({QStringLiteral("numbers, Y spread"), QStringLiteral("scatter"), [rows] { return spread_frame(rows); }, rows});
        cases.append({QStringLiteral("numbers"), QStringLiteral("bar"), [rows] { return number_frame(rows); }, rows});
        cases.append({QStringLiteral("numbers, Y spread"), QStringLiteral("scatter"), [rows] { return spread_frame(rows); }, rows, true});
        cases.append({QStringLiteral("numbers"), QStringLiteral("bar"), [rows] { return number_frame(rows); }, rows, true});
        cases.append({QStringLiteral("numbers"), QStringLiteral("plot"), [rows] { return number_frame(rows); }, rows, true});
        cases.append({QStringLiteral("free texts, all distinct"), QStringLiteral("bar"), [rows] { return text_frame(rows, rows); }, rows, true});
    }

    std::printf("| rows | X | graph | road | UI thread's longest wait | start to settled graph | zoom to 1%%: longest wait / "
                "drawn after | X labels | points or bars drawn | tab's memory / freed at its close, peak above the worksheet | goal 0.1 s |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Case &c : cases) {
        if (only_zoom)
            break;
        const DataFrame df = c.make();
        const Run r = c.window ? run_window(df, c.type) : run_graph(df, c.type);
        const QString memory = r.tab_mb < -0.5 && r.freed_mb < -0.5
                                   ? QString()
                                   : QStringLiteral("%1 MB / %2 MB, peak %3 MB")
                                         .arg(std::lround(r.tab_mb))
                                         .arg(std::lround(r.freed_mb))
                                         .arg(std::lround(r.peak_mb));
        const QString zoom = r.zoom_wait < 0 ? QString()
                                             : fmt_seconds(r.zoom_wait) + QStringLiteral(" / ") + fmt_seconds(r.zoom_drawn);
        const double worst = std::max(r.longest_wait, r.zoom_wait);
        std::printf("| %lld | %s | %s | %s | %s | %s | %s | %d | %lld | %s | %s |\n", static_cast<long long>(c.rows),
                    qPrintable(c.what), qPrintable(c.type), c.window ? "dialog's OK to the settled tab" : "prepared, drawn, zoomed",
                    qPrintable(fmt_seconds(r.longest_wait)), qPrintable(fmt_seconds(r.total)), qPrintable(zoom), r.labels,
                    static_cast<long long>(r.handed), qPrintable(memory), worst <= 0.1 ? "met" : "not met");
        std::fflush(stdout);
    }
    line_zoom_and_quit(args.sizes.value(args.sizes.size() - 1, 10000000), home.path());
    return 0;
}
