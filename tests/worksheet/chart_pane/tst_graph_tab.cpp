// Graph tabs through the real tab manager over a small worksheet: prepared layers, the graph
// dialog's roads, failures, focus and the navigation toolbar, and freeing the tab.
#include "worksheet/chart_pane/graph_tab.h"
#include "app/job_coordination/thread_coordinator.h"
#include "worksheet/chart_pane/graph_prepare_thread.h"

#include "app/event_hub/signal_registry.h"
#include "worksheet/prep_prompts/graph_dialog.h"
#include "app/bounded_text/text_bounds.h"
#include "support/glyph_loads.h"
#include "worksheet/sheet_pane/sheet_pane_fixture.h"
#include "support/test_waits.h"

#include <QCategoryAxis>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QElapsedTimer>
#include <QTimer>
#include <QVBoxLayout>
#include <QXYSeries>
#include <QtTest>

#include <ctime>
#include <malloc.h>

using namespace velmora;
using namespace velmora::test;

namespace {

LayerListPtr layers(QList<GraphLayer> l) { return std::make_shared<LayerList>(std::move(l)); }

std::function<void(QDialog *)> choose(const QString &type, const QString &x, const QString &y, bool add,
                                      const QString &title = {}, bool legend = true) {
    return [=](QDialog *d) {
        auto *g = qobject_cast<GraphDialog *>(d);
        QVERIFY(g);
        g->ui.graphTypeComboBox->setCurrentText(type);
        g->ui.xAxisComboBox->setCurrentText(x.isEmpty() ? GraphDialog::SELECT_COLUMN : x);
        if (!y.isEmpty())
            g->ui.yAxisComboBox->setCurrentText(y);
        if (add)
            g->add_layer();
        g->ui.titleLineEdit->setText(title);
        g->ui.displayLegendCheckBox->setChecked(legend);
    };
}

} // namespace

class TstGraphTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }
    void prepared_layers_draw_without_a_dialog();
    void dialog_roads();
    void drawing_failure_adds_no_tab_data();
    void drawing_failure_adds_no_tab();
    void running_out_of_memory_is_told_as_the_memory_refusal();
    void toolbar_follows_the_current_tab();
    void delete_and_free_release_the_chart();
    void dark_mode_gives_the_dark_style();
    void rows_are_read_in_a_task();
    void large_scatter_through_the_dialog_keeps_the_ui_thread_free();
    void closing_a_tab_being_prepared_never_holds_the_ui_thread_data();
    void closing_a_tab_being_prepared_never_holds_the_ui_thread();
    void long_texts_reach_the_graph_as_what_it_shows_data();
    void long_texts_reach_the_graph_as_what_it_shows();

private:
    std::shared_ptr<GraphTab> last_graph() const {
        for (auto it = fx.tm->tab_list.rbegin(); it != fx.tm->tab_list.rend(); ++it)
            if (auto g = std::dynamic_pointer_cast<GraphTab>(*it))
                return g;
        return nullptr;
    }
    int graph_count() const {
        int n = 0;
        for (const auto &t : fx.tm->tab_list)
            n += t && t->kind() == TabKind::GRAPH;
        return n;
    }
    SheetFixture fx;
};

void TstGraphTab::prepared_layers_draw_without_a_dialog() {
    ModalBoxDriver boxes;
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    runtime_snapshot_glbl().signals->on_create_chart_pane(
        ws.get(), layers({{{"type", "plot"}, {"x", "units"}, {"y", "price"}}}), QStringLiteral("Prices"));
    auto g = last_graph();
    QVERIFY(g);
    QCOMPARE(boxes.dialog_records().size(), 0);
    // Until it is drawn, the tab's frame shares the worksheet's buffers.
    if (g->state() == TabState::PROCESSING)
        QVERIFY(g->df.column("units").shares_storage_with(ws->wsm_ptr->ws.df.column("units")));
    QTRY_COMPARE(g->state(), TabState::READY);
    QCOMPARE(g->tab_name(), ws->tab_name() + " graph");
    QCOMPARE(g->ax->title(), QString("Prices"));
    QVERIFY(g->display_legend);
    QCOMPARE(g->ax->artists().size(), std::size_t(1));
    QCOMPARE(g->ax->artists().front()->data_points, 2); // the row without a price is left out
    QCOMPARE(g->tab_widget->objectName(), AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(g->tab_id));
    QCOMPARE(g->tab_widget->contentsMargins(), QMargins());
    QCOMPARE(g->vbox_layout->count(), 2);
    QCOMPARE(g->vbox_layout->itemAt(0)->widget(), g->figure_canvas.data());
    QCOMPARE(g->vbox_layout->itemAt(1)->widget(), g->busy_label.data());
    QCOMPARE(g->nav_toolbar->parentWidget(), static_cast<QWidget *>(fx.win.get()));
    QVERIFY(fx.win->toolBarArea(g->nav_toolbar) != Qt::NoToolBarArea);
    QVERIFY(g->nav_toolbar->isVisible());
    QCOMPARE(g->get_main_frame_actions_to_hide().size(), 12);
    QCOMPARE(fx.win->toggle_action_lists.last(), GraphTab::main_frame_actions_to_hide());
    // Drawn, the tab keeps what it shows, not the rows: a later step changes nothing of it.
    QCOMPARE(g->df.num_cols(), 0);
    QCOMPARE(g->graph_drawer->df.num_cols(), 0);
    ws->_run_step(sort_step("units", false));
    QTRY_VERIFY(ws->ready());
    QCOMPARE(g->ax->artists().front()->data_points, 2);
}

void TstGraphTab::dialog_roads() {
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    {
        ModalBoxDriver boxes;
        boxes.push_dialog(DialogAction::reject("GraphDialog"));
        runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
        QCOMPARE(boxes.dialog_records().size(), 1);
        QCOMPARE(graph_count(), 0); // cancelled: no tab
    }
    {
        ModalBoxDriver boxes;
        boxes.push_dialog(DialogAction::accept("GraphDialog", [](QDialog *d) {
            choose("plot", "units", "price", true)(d);
            choose("hist", "price", "", true, "Two layers", false)(d);
        }));
        runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
        auto g = last_graph();
        QVERIFY(g);
        QCOMPARE(g->layer_struct.size(), 2);
        QCOMPARE(g->ax->title(), QString("Two layers"));
        QVERIFY(!g->display_legend);
        QTRY_COMPARE(g->state(), TabState::READY);
        QVERIFY(g->ax->legends().isEmpty());
    }
    {
        // OK without adding: the current choices make the one layer.
        ModalBoxDriver boxes;
        boxes.push_dialog(DialogAction::accept("GraphDialog", choose("scatter", "units", "price", false)));
        runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
        auto g = last_graph();
        QCOMPARE(g->layer_struct.size(), 1);
        QCOMPARE(g->layer_struct.first().first().second, QString("scatter"));
        QCOMPARE(graph_count(), 2);
    }
    {
        // OK without a layer and without X: the dialog says why and opens again; cancel then.
        ModalBoxDriver boxes;
        boxes.push_dialog(DialogAction::accept("GraphDialog", choose("plot", "", "", false)));
        boxes.push_dialog(DialogAction::reject("GraphDialog"));
        runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
        QCOMPARE(boxes.dialog_records().size(), 2);
        QVERIFY(boxes.count() >= 1);
        QVERIFY(boxes.records().first().text.contains("X"));
        QCOMPARE(graph_count(), 2);
    }
}

// A graph the data cannot make says why in the box's text, with no stack trace.
void TstGraphTab::drawing_failure_adds_no_tab_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing column") << "plot" << "units" << "missing_col" << "missing_col";
    QTest::newRow("histogram of texts") << "hist" << "region" << ""
                                        << "A histogram needs numbers; the column 'region' holds texts.";
    // Bars stand on X and horizontal bars on Y, which take texts: the refusal says which axis
    // takes what.
    QTest::newRow("horizontal bars with texts as X") << "barh" << "region" << "units"
                                                     << "The X axis of horizontal bars (their lengths) needs numbers; the column "
                                                        "'region' holds texts. Texts, dates and numbers go on the Y axis, where "
                                                        "the bars stand.";
    QTest::newRow("bars with texts as Y") << "bar" << "units" << "region"
                                          << "The Y axis of bars (their heights) needs numbers; the column 'region' holds "
                                             "texts. Texts, dates and numbers go on the X axis, where the bars stand.";
}

void TstGraphTab::drawing_failure_adds_no_tab() {
    QFETCH(QString, type);
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QString, reason);
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    ModalBoxDriver boxes;
    GraphLayer layer{{"type", type}, {"x", x}};
    if (!y.isEmpty())
        layer.append({"y", y});
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({layer}), QString());
    // The failure is known when the task that reads the rows ends: the tab goes then.
    QTRY_COMPARE(graph_count(), 0);
    QTRY_COMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.contains("Could not create graph"));
    QVERIFY2(boxes.last().text.contains(reason), qPrintable(boxes.last().text));
    QVERIFY2(boxes.last().detailed_text.isEmpty(), qPrintable(boxes.last().detailed_text));
    // The half-made tab's toolbar is gone from the window.
    for (QToolBar *t : fx.win->findChildren<QToolBar *>())
        QVERIFY(!qobject_cast<plot::NavigationToolbar *>(t));
}

// Memory running out while a graph is made is told as the readers tell it: the refusal's text
// with what to do, no "bad_alloc" and no trace; a fault of the program keeps its trace.
void TstGraphTab::running_out_of_memory_is_told_as_the_memory_refusal() {
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    runtime_snapshot_glbl().signals->on_create_chart_pane(
        ws.get(), layers({{{"type", "plot"}, {"x", "units"}, {"y", "price"}}}), QStringLiteral("Prices"));
    auto g = last_graph();
    QVERIFY(g);
    QTRY_COMPARE(g->state(), TabState::READY);
    ModalBoxDriver boxes;
    g->_tell_graph_failed(std::make_exception_ptr(std::bad_alloc()));
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, QStringLiteral("Could not create graph: There is not enough memory to draw it. Close other "
                                               "worksheets or free memory, or draw a sample of its rows."));
    QCOMPARE(boxes.last().detailed_text, QString());
    g->_tell_graph_failed(std::make_exception_ptr(velmoracore::InternalError(QStringLiteral("a fault"))));
    QCOMPARE(boxes.count(), 2);
    QVERIFY(boxes.last().text.startsWith(QStringLiteral("An error occurred:\n\nCould not create graph")));
    QVERIFY(boxes.last().detailed_text.contains(QStringLiteral("InternalError: a fault")));
}

void TstGraphTab::toolbar_follows_the_current_tab() {
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    const auto one = layers({{{"type", "hist"}, {"x", "units"}}});
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), one, "A");
    auto a = last_graph();
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), one, "B");
    auto b = last_graph();
    QVERIFY(a && b && a != b);
    QVERIFY(b->nav_toolbar->isVisible());
    QVERIFY(!a->nav_toolbar->isVisible());
    fx.win->tab_holder->setCurrentWidget(a->tab_widget);
    QTRY_VERIFY(a->nav_toolbar->isVisible());
    QVERIFY(!b->nav_toolbar->isVisible());
    fx.win->tab_holder->setCurrentWidget(ws->tab_widget);
    QTRY_VERIFY(!a->nav_toolbar->isVisible());
    QVERIFY(!b->nav_toolbar->isVisible());
}

void TstGraphTab::delete_and_free_release_the_chart() {
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({{{"type", "plot"}, {"x", "units"}, {"y", "price"}}}), "");
    auto g = last_graph();
    QPointer<QToolBar> bar = g->nav_toolbar.data();
    QPointer<plot::PlotCanvas> canvas = g->figure_canvas.data();
    g->delete_();
    QVERIFY(!bar);
    QVERIFY(!g->ax && !g->figure_canvas && !g->graph_drawer);
    QVERIFY(canvas && !canvas->isVisible());
    g->delete_(); // twice is harmless

    // Closing through the tab manager frees the chart and leaves a placeholder.
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({{{"type", "hist"}, {"x", "units"}}}), "");
    auto h = last_graph();
    QPointer<QToolBar> hbar = h->nav_toolbar.data();
    const int id = h->tab_id;
    fx.tm->on_close_tab(h.get(), -1, -1, false);
    QVERIFY(!hbar);
    QVERIFY(fx.tm->get_tab(id) == nullptr || fx.tm->get_tab(id)->kind() == TabKind::DELETED);
}

void TstGraphTab::dark_mode_gives_the_dark_style() {
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    runtime_snapshot_glbl().is_dark_mode = true;
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({{{"type", "hist"}, {"x", "units"}}}), "");
    runtime_snapshot_glbl().is_dark_mode = false;
    auto g = last_graph();
    QCOMPARE(g->ax->chart()->theme(), QChart::ChartThemeDark);
    // The style is global: a later tab keeps it.
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({{{"type", "hist"}, {"x", "units"}}}), "");
    QCOMPARE(last_graph()->ax->chart()->theme(), QChart::ChartThemeDark);
    plot::use_dark_style(false);
}

// A bar graph over 30,000 distinct texts: the call that opens the tab returns before the rows
// are read, the tab shows it is busy, and the graph comes when the task ends, labelled with
// only what fits.
void TstGraphTab::rows_are_read_in_a_task() {
    QByteArray csv = "who,n\n";
    for (int i = 0; i < 30000; ++i)
        csv += "customer " + QByteArray::number(i) + "," + QByteArray::number(i % 13) + "\n";
    auto ws = fx.open_ready(fx.write(QStringLiteral("many.csv"), csv));
    QVERIFY(ws);
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({{{"type", "bar"}, {"x", "who"}, {"y", "n"}}}),
                                                          QStringLiteral("Many"));
    auto g = last_graph();
    QVERIFY(g);
    QCOMPARE(g->state(), TabState::PROCESSING);
    QVERIFY(g->ax->artists().empty());
    // While the task runs the tab shows the busy line, not an empty chart.
    fx.win->tab_holder->setCurrentWidget(g->tab_widget);
    QVERIFY(g->busy_label->isVisibleTo(g->tab_widget));
    QVERIFY2(g->busy_label->text().startsWith(QStringLiteral("Preparing the graph of 30")), qPrintable(g->busy_label->text()));
    QVERIFY(!g->figure_canvas->isVisibleTo(g->tab_widget));
    QTRY_COMPARE_WITH_TIMEOUT(g->state(), TabState::READY, velmora_test::wait_ms());
    QVERIFY(!g->busy_label->isVisibleTo(g->tab_widget));
    QVERIFY(g->figure_canvas->isVisibleTo(g->tab_widget));
    QCOMPARE(g->ax->artists().size(), std::size_t(1));
    QCOMPARE(g->ax->x_scale().categories.size(), 30000);
    auto *x = qobject_cast<QCategoryAxis *>(g->ax->chart()->axes(Qt::Horizontal).value(0));
    QVERIFY(x);
    QTRY_VERIFY(g->ax->chart()->plotArea().width() > 1);
    QVERIFY2(x->count() * 10 <= g->ax->chart()->plotArea().width(), qPrintable(QString::number(x->count())));
}

// Ten million numeric X and Y through the graph dialog's OK: the rows are thinned in the task,
// Qt is handed no more points than the plot's cells, and the UI thread's events keep coming
// while the tab is made, drawn and painted (a 1 ms timer's longest gap; its bound is a loose
// one, the points handed to Qt the tight one).
void TstGraphTab::large_scatter_through_the_dialog_keeps_the_ui_thread_free() {
    constexpr int rows = 10000000;
    QByteArray csv;
    csv.reserve(rows * 16);
    csv += "x,y\n";
    for (int i = 0; i < rows; ++i) {
        csv += QByteArray::number(i);
        csv += ',';
        csv += QByteArray::number((std::int64_t(i) * 7919) % 1000003);
        csv += '\n';
    }
    const QString path = fx.write(QStringLiteral("large.csv"), csv);
    csv = QByteArray();
    runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
    auto ws = fx.last_ws_tab();
    QVERIFY(ws);
    QTRY_VERIFY_WITH_TIMEOUT(!ws->_loading && ws->state() != TabState::PROCESSING, velmora_test::wait_ms());
    QCOMPARE(ws->wsm_ptr->ws.df.num_rows(), std::int64_t(rows));

    QElapsedTimer clock;
    qint64 last = 0, longest = 0, ticks = 0;
    QTimer watchdog;
    watchdog.setInterval(1);
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [&] {
        const qint64 t = clock.elapsed();
        longest = std::max(longest, t - last);
        last = t;
        ++ticks;
    });
    ModalBoxDriver boxes;
    boxes.push_dialog(DialogAction::accept("GraphDialog", choose("scatter", "x", "y", false, "Large")));
    clock.start();
    watchdog.start();
    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
    auto g = last_graph();
    QVERIFY(g);
    QTRY_COMPARE_WITH_TIMEOUT(g->state(), TabState::READY, velmora_test::wait_ms());
    fx.win->tab_holder->setCurrentWidget(g->tab_widget);
    g->figure_canvas->grab(); // painted, as the window does
    QTest::qWait(20);
    watchdog.stop();
    longest = std::max(longest, clock.elapsed() - last);
    QVERIFY(boxes.records().isEmpty());

    QCOMPARE(g->ax->artists().size(), std::size_t(1));
    const plot::Artist &a = *g->ax->artists().front();
    QCOMPARE(a.data_points, std::int64_t(rows));
    QCOMPARE(a.bounds, QRectF(QPointF(0, 0), QPointF(rows - 1, 1000002)));
    qint64 handed = 0;
    for (QAbstractSeries *sr : g->ax->chart()->series())
        if (auto *xy = qobject_cast<QXYSeries *>(sr))
            handed += xy->count();
    // Qt's series get none of it: the axes paint the layer, no more markers than the plot has
    // pixels, drawn off the UI thread.
    QCOMPARE(handed, 0);
    QVERIFY(a.painted);
    QTRY_VERIFY_WITH_TIMEOUT(g->ax->views_ready(), velmora_test::wait_ms());
    const QSizeF area = g->ax->chart()->plotArea().size();
    handed = a.painted->drawn_items();
    QVERIFY2(handed > 1000 && handed <= qint64(area.width() * area.height()), qPrintable(QString::number(handed)));
    // The tab lets go of the frame; the layer keeps its positions once, for later views.
    QCOMPARE(g->df.num_cols(), 0);
    QVERIFY(a.xs.capacity() == 0 && a.ys.capacity() == 0);
    qInfo("%lld points handed to Qt, the UI thread away for %lld ms at the most", handed, longest);
    QVERIFY(ticks > 10);
    QVERIFY2(longest < 5000, qPrintable(QStringLiteral("the UI thread was away for %1 ms").arg(longest)));
}

namespace {
// The CPU time this thread has used, in milliseconds: what the UI thread itself does, however
// busy the machine is.
double thread_cpu_msec() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}
} // namespace

void TstGraphTab::closing_a_tab_being_prepared_never_holds_the_ui_thread_data() {
    QTest::addColumn<bool>("texts"); // x as distinct texts, else numbers
    QTest::newRow("bars over numbers") << false;
    QTest::newRow("bars over texts") << true;
}

// A bar graph of millions of rows closed while its layers are prepared: the task is told to
// stop, and neither it nor what it made is waited for or freed on the UI thread. A timer probe
// reads the UI thread's own CPU time between its ticks, from the close until the task has been
// handled and has gone.
void TstGraphTab::closing_a_tab_being_prepared_never_holds_the_ui_thread() {
    QFETCH(bool, texts);
    const int rows = texts ? 1000000 : 2000000;
    std::vector<double> x(static_cast<std::size_t>(rows)), y(static_cast<std::size_t>(rows));
    std::vector<std::string> names;
    for (int i = 0; i < rows; ++i) {
        x[std::size_t(i)] = double(i);
        y[std::size_t(i)] = double(1 + (std::int64_t(i) * 7919) % 1000003);
        if (texts)
            names.push_back("c" + std::to_string(i));
    }
    using velmoracore::Column;
    const velmoracore::DataFrame df = velmoracore::DataFrame::from_columns(
        {"x", "y"}, {texts ? Column::from_strings(names) : Column::from_double(x), Column::from_double(y)});
    names = {};
    auto ws = fx.open_ready(fx.csv());
    QVERIFY(ws);
    ws->wsm_ptr->ws.df = df;
    ws->wsm_ptr->reset_col_view_stat_list();

    runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers({{{"type", "bar"}, {"x", "x"}, {"y", "y"}}}), "");
    auto g = last_graph();
    QVERIFY(g);
    QCOMPARE(g->state(), TabState::PROCESSING);
    QPointer<VMRThread> task = g->prepare_task.data();
    QVERIFY(task);
    const quint64 id = task->thread_id();
    std::weak_ptr<GraphTab> gone = g;

    double last = thread_cpu_msec(), longest = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const double t = thread_cpu_msec();
        longest = std::max(longest, t - last);
        last = t;
    });
    probe.start();
    const double before = thread_cpu_msec();
    fx.tm->on_close_tab(g.get(), -1, -1, false);
    const double closing = thread_cpu_msec() - before;
    g.reset();
    // The task ends and is handled; it goes, and what it made with it, off this thread.
    QTRY_VERIFY_WITH_TIMEOUT(!thread_coordinator_glbl()._find_thread(id), velmora_test::wait_ms());
    QTRY_VERIFY_WITH_TIMEOUT(!task, velmora_test::wait_ms());
    QTest::qWait(50);
    probe.stop();
    longest = std::max({longest, closing, thread_cpu_msec() - last});
    qInfo("closing took %.1f ms of the UI thread's time, its longest stretch %.1f ms", closing, longest);
    QVERIFY2(longest < 100, qPrintable(QStringLiteral("the UI thread worked %1 ms at once").arg(longest)));
    QVERIFY(gone.expired() || gone.lock()->state() == TabState::DELETED);
}

void TstGraphTab::long_texts_reach_the_graph_as_what_it_shows_data() {
    QTest::addColumn<QString>("unit"); // one character or cluster of the long values
    QTest::addColumn<int>("repeat");
    QTest::addColumn<int>("rows");
    for (int rows : {4, 40}) {
        QTest::addRow("545,455 characters, %d rows", rows) << QStringLiteral("a") << 545455 << rows;
        QTest::addRow("10,000 keycaps, %d rows", rows) << QStringLiteral("1\u20E3") << 10000 << rows;
        QTest::addRow("10,000 flags, %d rows", rows) << QStringLiteral("\U0001F1EB\U0001F1F7") << 10000 << rows;
    }
}

namespace {
// Bytes the heap holds in use: what a tab takes and gives back, whatever the allocator keeps.
qint64 heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}
} // namespace

// Graphs of every kind with X and Y over texts hundreds of thousands of characters long (or ten
// thousand emoji clusters) through the graph dialog's OK: each text the graph hands Qt (axis
// labels, series names, legend labels) is a start no longer than it shows, the glyphs laid out
// while the tab is made, painted and resized follow what it shows (and the UI thread's longest
// stretch, loosely, the same), the tab takes about what the same graph over short texts takes,
// and gives it back when it closes.
void TstGraphTab::long_texts_reach_the_graph_as_what_it_shows() {
    QFETCH(QString, unit);
    QFETCH(int, repeat);
    QFETCH(int, rows);
    ModalBoxDriver boxes;
    // Two worksheets of the same shape: short texts, and long ones differing only at their ends.
    auto sheet = [&](const QString &name, bool long_texts) {
        QByteArray csv = "id,t\n";
        const QByteArray body = long_texts ? unit.repeated(repeat).toUtf8() : QByteArray("v");
        for (int i = 0; i < rows; ++i)
            csv += QByteArray::number(i) + ",\"" + body + QByteArray::number(i % (rows / 2)) + "\"\n";
        auto ws = fx.open_ready(fx.write(name, csv));
        if (ws)
            fx.win->tab_holder->setCurrentWidget(ws->tab_widget);
        return ws;
    };
    struct Kind {
        QString type, x, y;
        QList<GraphLayer> layers; // given straight, for what the dialog does not choose
    };
    const QList<Kind> kinds{{"plot", "t", "id", {}},
                            {"bar", "t", "id", {}},
                            {"barh", "id", "t", {}},
                            {"scatter", "t", "t", {}},
                            {"hist", "t", "", {}},
                            {"boxplot", "t", "", {}},
                            {"scatter", "", "", {{{"type", "scatter"}, {"x", "t"}, {"y", "id"}, {"s", ""}, {"c", "t"}}}},
                            {"plot", "", "", {{{"type", "plot"}, {"x", "id"}, {"y", "id"}, {"label", unit.repeated(repeat)}}}}};
    const qsizetype bound = qsizetype(TextBounds::SHOWN_CLUSTERS) * TextBounds::CHARS_PER_CLUSTER + 8;

    double last = thread_cpu_msec(), longest = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        const double t = thread_cpu_msec();
        longest = std::max(longest, t - last);
        last = t;
    });
    std::shared_ptr<WSTab> short_ws, long_ws;
    {
        // The colour font is opened once, at its first glyph: not the graph's work.
        QImage warm(64, 64, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&warm);
        p.drawText(QPointF(0, 32), unit);
    }
    // What one graph takes while shown and keeps once closed, with what it handed Qt checked.
    auto graph = [&](const std::shared_ptr<WSTab> &ws, const Kind &k, qint64 *taken, qint64 *kept) {
        fx.win->resize(1600, 1000);
        fx.win->grab(); // the worksheet painted: not the graph's work
        QTest::qWait(1);
        malloc_trim(0);
        const qint64 before = heap_in_use();
        const long glyphs = velmora_test::glyph_loads();
        last = thread_cpu_msec();
        longest = 0;
        probe.start();
        const int shown_boxes = boxes.records().size();
        if (k.layers.isEmpty()) {
            boxes.push_dialog(DialogAction::accept("GraphDialog", choose(k.type, k.x, k.y, false, "Long", true)));
            runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get());
        } else {
            runtime_snapshot_glbl().signals->on_create_chart_pane(ws.get(), layers(k.layers), QStringLiteral("Long"));
        }
        auto g = last_graph();
        if (k.type == "hist" || k.type == "boxplot") {
            // Numbers needed: refused, with a word naming the column and none of its values.
            QTRY_VERIFY(boxes.records().size() > shown_boxes);
            QVERIFY2(boxes.records().last().text.size() < 400, qPrintable(boxes.records().last().text.left(400)));
            probe.stop();
            QVERIFY2(longest < 3000, qPrintable(QStringLiteral("%1 over %3 texts: the UI thread worked %2 ms at once").arg(k.type).arg(longest).arg(ws == long_ws ? "long" : "short")));
            *taken = *kept = 0;
            return;
        }
        QVERIFY(g);
        QTRY_COMPARE_WITH_TIMEOUT(g->state(), TabState::READY, velmora_test::wait_ms());
        fx.win->tab_holder->setCurrentWidget(g->tab_widget);
        QTRY_VERIFY(g->ax->chart()->plotArea().width() > 1);
        g->figure_canvas->grab();
        // The clusters the graph's texts show: its axes' labels, legends, titles and series names.
        auto shown_clusters = [&] {
            qsizetype n = 0;
            for (QAbstractAxis *axis : g->ax->chart()->axes())
                if (auto *c = qobject_cast<QCategoryAxis *>(axis))
                    for (const QString &l : c->categoriesLabels())
                        n += TextBounds::clusters(g->ax->shown_label(l));
            for (plot::PlotLegend *l : g->ax->legends()) {
                for (const QString &label : l->shown_labels())
                    n += TextBounds::clusters(label);
                n += TextBounds::clusters(l->shown_title());
            }
            for (const plot::FittedTitle *t : {&g->ax->shown_xlabel(), &g->ax->shown_ylabel(), &g->ax->shown_title()})
                n += TextBounds::clusters(t->shown());
            for (QAbstractSeries *sr : g->ax->chart()->series())
                n += TextBounds::clusters(sr->name());
            return n;
        };
        // Glyphs loaded, clusters shown and the UI thread's longest stretch: at the opening, then at each resize.
        QList<long> loaded{velmora_test::glyph_loads() - glyphs};
        QList<qsizetype> shown{shown_clusters()};
        QList<double> stretch{longest};
        for (QSize size : {QSize(1100, 720), QSize(1600, 1000)}) {
            const long at = velmora_test::glyph_loads();
            longest = 0;
            fx.win->resize(size);
            QTest::qWait(1);
            g->figure_canvas->grab();
            loaded << velmora_test::glyph_loads() - at;
            shown << shown_clusters();
            stretch << longest;
        }
        probe.stop();
        longest = *std::max_element(stretch.begin(), stretch.end());
        QVERIFY2(longest < 3000, qPrintable(QStringLiteral("%1 over %3 texts: the UI thread worked %2 ms at once").arg(k.type).arg(longest).arg(ws == long_ws ? "long" : "short")));
        // The work of laying the texts out follows what the plot shows, however often Qt measures
        // and lays out what it is given: about a glyph for each cluster shown, and the graph's
        // numbers and the dialog's few (the loose bound on time above, this the tight one).
        for (qsizetype i = 0; i < loaded.size(); ++i)
            QVERIFY2(loaded[i] <= 3 * shown[i] + 600,
                     qPrintable(QStringLiteral("%1, %2: %3 glyphs loaded for %4 clusters shown").arg(k.type, i ? QStringLiteral("a resize") : QStringLiteral("the opening")).arg(loaded[i]).arg(shown[i])));
        const long glyphs_loaded = velmora_test::glyph_loads() - glyphs;
        for (QAbstractAxis *axis : g->ax->chart()->axes())
            if (auto *c = qobject_cast<QCategoryAxis *>(axis))
                for (const QString &label : c->categoriesLabels()) {
                    const QString l = g->ax->shown_label(label);
                    QVERIFY2(l.size() <= bound, qPrintable(QStringLiteral("%1: a label of %2 characters").arg(k.type).arg(l.size())));
                    QVERIFY(l.size() < 100 || QFontMetricsF(c->labelsFont()).horizontalAdvance(l) <= g->ax->chart()->size().width());
                }
        for (QAbstractSeries *sr : g->ax->chart()->series())
            QVERIFY2(sr->name().size() <= bound, qPrintable(QStringLiteral("%1: a series named in %2 characters").arg(k.type).arg(sr->name().size())));
        for (plot::PlotLegend *l : g->ax->legends())
            for (const QString &label : l->shown_labels())
                QVERIFY2(label.size() <= bound, qPrintable(QStringLiteral("%1: a legend label of %2 characters").arg(k.type).arg(label.size())));
        *taken = heap_in_use() - before;
        qInfo("%s over %s texts: %ld glyphs loaded (%s for %s clusters shown), the UI thread's longest stretch %.1f ms (%s)",
              qPrintable(k.type), ws == long_ws ? "long" : "short", glyphs_loaded,
              qPrintable(QDebug::toString(loaded)), qPrintable(QDebug::toString(shown)), longest,
              qPrintable(QDebug::toString(stretch)));
        fx.tm->on_close_tab(g.get(), -1, -1, false);
        g.reset();
        QTRY_VERIFY(!last_graph());
        QTest::qWait(1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY_WITH_TIMEOUT((malloc_trim(0), heap_in_use() - before < (8 << 20)), velmora_test::wait_ms());
        *kept = heap_in_use() - before;
    };
    short_ws = sheet("short.csv", false);
    long_ws = sheet("long.csv", true);
    QVERIFY(short_ws && long_ws);
    for (const Kind &k : kinds) {
        qint64 short_taken = 0, short_kept = 0, long_taken = 0, long_kept = 0;
        graph(short_ws, k, &short_taken, &short_kept);
        if (QTest::currentTestFailed())
            return;
        graph(long_ws, k, &long_taken, &long_kept);
        if (QTest::currentTestFailed())
            return;
        qInfo("%s: short texts take %lld KB, long ones %lld KB, kept %lld KB once closed", qPrintable(k.type),
              short_taken >> 10, long_taken >> 10, long_kept >> 10);
        // The last row's worksheets may still be freed on a pool thread while the first graph is
        // measured: a graph takes no less than nothing.
        QVERIFY2(long_taken - std::max<qint64>(short_taken, 0) < (50 << 20), qPrintable(QStringLiteral("%1 took %2 MB more").arg(k.type).arg((long_taken - short_taken) >> 20)));
    }
}

QTEST_MAIN(TstGraphTab)
#include "tst_graph_tab.moc"
