// velmora-graph-bench: the UI thread's longest wait while a graph is made the way the graph tab
// makes it: the layers prepared in a task (GraphDrawer::prepare), then added to the axes, the
// canvas drawn, shown and painted on the UI thread. A 1 ms timer on the UI thread records the
// longest gap between its ticks from the start until the painted graph has settled. Its goal is
// a tenth of a second. It is a latency of our own window: no data engine has a figure to set
// beside it, so no peer runs.
//
//   velmora-graph-bench [--rows N]... [--texts N]
//   (default: --rows 10000000 for the 50-category graphs, --texts 30000)

#include "appdefs/app_def.h"
#include "bench/bench_data.h"
#include "core/data/data_frame.h"
#include "worksheet/chart_pane/graph_drawer.h"
#include "worksheet/chart_pane/plot_figure.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <cstdio>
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
    int labels = 0;
};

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

Run run_graph(const DataFrame &df, const QString &type) {
    Run r;
    plot::Figure fig(QSize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT));
    const QList<GraphLayer> layers{{{"type", type}, {"x", "x"}, {"y", "y"}}};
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
    ticks.stop();
    r.longest_wait = double(std::max(longest, clock.nsecsElapsed() - last)) / 1e9;
    if (auto *c = qobject_cast<QCategoryAxis *>(fig.axes()->chart()->axes(Qt::Horizontal).value(0)))
        r.labels = c->count();
    return r;
}

} // namespace

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    check_bench_args(app.arguments(),
                     QStringLiteral("the UI thread's longest wait while a graph is prepared in a task and drawn"),
                     {{QStringLiteral("--texts"), QStringLiteral("N"), QStringLiteral("distinct texts of the free-text graphs")}});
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
    };
    QList<Case> cases;
    for (const QString &type : {QStringLiteral("bar"), QStringLiteral("plot")})
        cases.append({QStringLiteral("%1 distinct texts").arg(texts), type, [texts] { return text_frame(texts, texts); }, texts});
    for (qint64 rows : args.sizes) {
        for (const QString &type : {QStringLiteral("bar"), QStringLiteral("plot")})
            cases.append({QStringLiteral("50 categories"), type, [rows] { return text_frame(rows, 50); }, rows});
        cases.append({QStringLiteral("numbers"), QStringLiteral("plot"), [rows] { return number_frame(rows); }, rows});
    }

    std::printf("| rows | X | graph | UI thread's longest wait | start to settled graph | X labels | goal 0.1 s |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const Case &c : cases) {
        const DataFrame df = c.make();
        const Run r = run_graph(df, c.type);
        std::printf("| %lld | %s | %s | %s | %s | %d | %s |\n", static_cast<long long>(c.rows), qPrintable(c.what),
                    qPrintable(c.type), qPrintable(fmt_seconds(r.longest_wait)), qPrintable(fmt_seconds(r.total)),
                    r.labels, r.longest_wait <= 0.1 ? "met" : "not met");
        std::fflush(stdout);
    }
    return 0;
}
