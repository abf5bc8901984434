// velmora-grid-bench: the worksheet grid model over the generated frame in an offscreen grid
// with the worksheet tab's settings. Times building the model, then scrolls a page at a time
// from the top, jumps to the middle and to the end, and counts what the view asked for.
//
//   velmora-grid-bench [--rows N] [--pages P] [--dir DIR] [--copy-rows R]
//   (default: --rows 10000000 --pages 2000 --dir /tmp/velmora-bench)

#include "app/pane_hub/tab_manager.h"
#include "appdefs/app_def.h"
#include "bench/bench_data.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/csv_writer.h"
#include "core/data/step.h"
#include "core/data/worksheet.h"
#include "core/data/worksheet_manager.h"
#include "support/main_win_fixture.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane/ws_tab.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// Counts what the view asks of the model.
struct CountingModel : VMRTM {
    using VMRTM::VMRTM;
    // The view calls the overridden functions through const methods, so the counters must be
    // mutable. They only grow here; the scrolling loops and the jump set them back to zero to get
    // figures per step.
    mutable qint64 cells = 0, headers = 0;
    mutable int max_row = -1;
    QVariant data(const QModelIndex &index, int role) const override
    {
        // Counts requests, not cells: Qt's views call this once per role, so painting one cell
        // adds several.
        ++cells;
        max_row = std::max(max_row, index.row());
        return VMRTM::data(index, role);
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override
    {
        ++headers;
        return VMRTM::headerData(section, o, role);
    }
};

// Takes its own copy, so sorting leaves the caller's samples in measured order. An even count
// gives the upper of the two middle values: 1, 2, 3, 4 has size 4, so index 2, which is 3. No
// samples, as with --pages 0, gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Polls the condition while running this thread's event loop, which lets queued results and timers
// arrive; a plain sleep would hold them back. A condition that already holds returns true before
// any event is handled. Gives up with false after timeout_ms, ten minutes by default.
bool wait_for(const std::function<bool()> &done, int timeout_ms = 600000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The process's peak resident memory in bytes, or 0 when the line is absent. The kernel gives it
// in kB: for "VmHWM: 2048 kB" the six characters of the key are cut, stoll skips the blanks and
// stops before the unit, and 2048 * 1024 gives 2097152.
std::int64_t vm_hwm()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// The worksheet tab over the frame: a sort run and the refresh with three selected columns,
// scrolling with their highlight band, and the copy of the leading 1M rows.
void tab_bench(const velmoracore::DataFrame &df, int pages, qint64 copy_rows)
{
    test::MainWinFixture win;
    win.resize(1400, 900);
    win.show();
    CloudAppManagerFactory::create_singleton(&win);
    TabManager tm;
    win.pane_hub = &tm;
    auto tab = std::dynamic_pointer_cast<WSTab>(
        tm.create_sheet_pane(velmoracore::InMemoryConnConf::create(QStringLiteral("bench"), df), QStringLiteral("bench")));
    tab->open();
    tm.add_tab(tab);
    // All three conditions are needed before the sort is timed: work left over from opening the
    // tab would otherwise run inside the measurement.
    wait_for([&]() { return !tab->_loading && tab->ready() && !tab->_step_run_running; });
    QTableView *tv = tab->ui->table_view;
    tv->resize(1200, 800);
    const QStringList cols = tab->wsm()->ws.df.columns();
    // Three columns picked with Ctrl, as the header slots see them.
    auto select_three = [&]() {
        // Starts from an empty selection, so repeated calls leave the same three columns selected
        // instead of adding to an older choice. The list needs at least eight entries, since the
        // highest index is 7.
        tab->clear_selection();
        auto &list = tab->wsm()->ws.col_view_stat_list;
        for (int i : {1, 4, 7}) {
            list[i].is_selected = true;
            // The shared counter rises with each pick, so columns 1, 4 and 7 get distinct numbers
            // in the order they were picked.
            list[i].select_order = tab->select_order_last_used++;
        }
        tab->_handle_column_selection();
    };
    select_three();

    double t = now_s();
    tab->_run_step(velmoracore::Step(velmoracore::StepType::SORT,
                                     {{velmoracore::StepParam::COLUMN_LIST, QVariantList{cols.value(1)}},
                                      {velmoracore::StepParam::ASCENDING_LIST, QVariantList{false}}}));
    // The step finishes through the event loop, so the clock stops only once the tab is ready
    // again and no step run is marked as running.
    wait_for([&]() { return tab->ready() && !tab->_step_run_running; });
    const double sort_run_s = now_s() - t;
    std::vector<double> update_ms;
    for (int i = 0; i < 5; ++i) {
        // Selecting and saving come before the clock starts, so each of the five samples holds the
        // refresh alone.
        select_three();
        tab->save_selected_columns();
        t = now_s();
        tab->_update_tab();
        update_ms.push_back((now_s() - t) * 1000.0);
    }
    std::printf("tab: sort run of %lld rows (task and refresh) %.3f s; _update_tab with 3 selected columns and "
                "their band: median %.3f ms, max %.3f ms\n",
                (long long)tab->wsm()->ws.df.num_rows(), sort_run_s, median(update_ms),
                *std::max_element(update_ms.begin(), update_ms.end()));

    // Scrolling with the selection: the band follows every page.
    CountingModel counting(&tab->wsm()->ws);
    // The counting model reads the tab's own worksheet, so the view shows the sorted frame. It is
    // a local object, in the view only until the tab's model is put back below.
    tv->setModel(&counting);
    tv->grab();
    // setModel gave the view a new, empty selection model, so the columns must be picked again.
    // The grab before it keeps the first paint out of the page times.
    select_three();
    const int page_rows = std::max(1, tv->verticalScrollBar()->pageStep());
    std::vector<double> page_ms;
    qint64 cells = 0;
    for (int p = 1; p <= pages; ++p) {
        counting.cells = 0;
        t = now_s();
        // The scroll bar clamps values past its maximum, so on a short frame the later pages draw
        // the last view again.
        tv->verticalScrollBar()->setValue(p * page_rows);
        // grab() paints into a pixmap before it returns. Scrolling alone would only schedule a
        // paint, which would fall outside the timed span.
        tv->grab();
        page_ms.push_back((now_s() - t) * 1000.0);
        cells += counting.cells;
    }
    // Counted after the last page, to stand beside the full band: N rows on either side of a
    // middle row make 2N + 1 rows, times three columns.
    const qsizetype band = tv->selectionModel()->selectedIndexes().size();
    std::printf("tab: %d pages scrolled with the band; page median %.2f ms, max %.2f ms; %.0f cell requests per page; "
                "band %lld cells (3 x %d rows)\n",
                pages, median(page_ms), page_ms.empty() ? 0.0 : *std::max_element(page_ms.begin(), page_ms.end()),
                pages ? double(cells) / pages : 0.0, (long long)band,
                2 * AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK + 1);
    tv->setModel(tab->grid_feed.get());

    // The copy: all 12 columns of the leading rows, beside the core's CSV writer on the same table.
    tab->clear_selection();
    // Answers the row count from code, whatever arguments the caller passes. The cast to int
    // relies on the caller's limit to the frame's row count.
    tab->copy_row_count_asker = [&](auto &&...) { return std::pair<int, bool>{int(copy_rows), true}; };
    // The peak never falls during the run, so the difference shows only growth beyond earlier
    // peaks. A copy that fits under the memory reached while loading shows +0.
    const std::int64_t hwm_before = vm_hwm();
    t = now_s();
    tab->_copy_df();
    const double copy_s = now_s() - t;
    const std::int64_t hwm_after = vm_hwm();
    // Read after the second peak reading, so fetching the text and converting it to UTF-8 does not
    // count as memory of the copy.
    const qint64 text_bytes = QGuiApplication::clipboard()->text().toUtf8().size();
    const velmoracore::DataFrame &all = tab->wsm()->ws.df;
    t = now_s();
    const QByteArray bytes = velmoracore::to_csv_bytes(all, {.delimiter = '\t', .max_rows = copy_rows});
    const double text_s = now_s() - t;
    const QString file = QStringLiteral("/tmp/velmora-grid-bench-copy.csv");
    t = now_s();
    velmoracore::write_csv(all, file, {.delimiter = '\t', .max_rows = copy_rows});
    const double write_s = now_s() - t;
    QFile::remove(file);
    std::printf("tab: _copy_df of %lld rows x %d columns: %.3f s (%.0f MB/s of text, %.1f MB); the text alone %.3f s; "
                "the core's CSV file writer %.3f s; peak memory +%.1f MB\n",
                (long long)copy_rows, all.num_cols(), copy_s, double(text_bytes) / 1048576.0 / copy_s,
                double(text_bytes) / 1048576.0, text_s, write_s, double(hwm_after - hwm_before) / 1048576.0);
    (void)bytes;
    // tm is declared after win and so destroyed first; clearing the pointer keeps the window from
    // holding a dead manager.
    win.pane_hub = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, whose constructor picks the platform plugin. A variable that
    // is set but empty also gets the offscreen default.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the worksheet grid model in an offscreen grid"),
                     {{QStringLiteral("--rows"), QStringLiteral("N"), QStringLiteral("rows of the frame (10000000)")},
                      {QStringLiteral("--pages"), QStringLiteral("N"), QStringLiteral("pages scrolled (2000)")},
                      {QStringLiteral("--dir"), QStringLiteral("DIR"), QStringLiteral("folder of the generated data (/tmp/velmora-bench)")},
                      {QStringLiteral("--copy-rows"), QStringLiteral("N"), QStringLiteral("rows of the copy case (1000000)")}}, false);
    qint64 rows = 10000000;
    int pages = 2000;
    QString dir = QStringLiteral("/tmp/velmora-bench");
    qint64 copy_rows = 1000000;
    const QStringList args = app.arguments();
    // Reads name and value in pairs. A last name without a value is skipped: with "--pages 50
    // --rows" the loop ends at i = 3, since 4 < 4 is false, and rows keeps its default.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--pages"))
            pages = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--dir"))
            dir = args[i + 1];
        else if (args[i] == QLatin1String("--copy-rows"))
            copy_rows = args[i + 1].toLongLong();
    }
    const QString csv = bench_csv(dir, rows);
    velmoracore::Worksheet ws;
    // Started after the CSV path is obtained, so the load time leaves out whatever that took.
    double t = now_s();
    ws.df = velmoracore::read_csv(csv);
    ws.reset_col_view_stat_list();
    std::printf("loaded %lld rows x %d columns in %.3f s\n", (long long)ws.df.num_rows(), ws.df.num_cols(), now_s() - t);

    QTableView view;
    WSTabUI::set_table_view_settings(&view);
    view.resize(1200, 800);
    view.show();
    // Taken with the frame loaded and the view shown but without a model, so the later difference
    // covers only the model and the view's setup for it.
    const std::int64_t rss_before = rss_anon();

    const double build_s = best_of(5, [&]() { CountingModel m(&ws); });
    CountingModel model(&ws);
    t = now_s();
    view.setModel(&model);
    view.grab();
    const double first_paint_s = now_s() - t;
    // The view's own bookkeeping (one header section per row) is Qt's; what follows must stay flat.
    const std::int64_t rss_shown = rss_anon();

    const int page_rows = std::max(1, view.verticalScrollBar()->pageStep());
    // A column counts as visible when its left edge lies within the viewport, even if its right
    // part is cut off. With a viewport of 1000 and columns of 300, the edges 0, 300, 600 and 900
    // count and 1200 does not, which gives 4.
    const int visible_cols = view.horizontalHeader()->count() - [&]() {
        int hidden = 0;
        for (int c = 0; c < view.horizontalHeader()->count(); ++c)
            if (view.columnViewportPosition(c) < 0 || view.columnViewportPosition(c) > view.viewport()->width())
                ++hidden;
        return hidden;
    }();
    std::vector<double> page_ms;
    qint64 cells = 0, headers = 0;
    for (int p = 1; p <= pages; ++p) {
        model.cells = model.headers = 0;
        t = now_s();
        view.verticalScrollBar()->setValue(p * page_rows);
        view.grab();
        page_ms.push_back((now_s() - t) * 1000.0);
        cells += model.cells;
        headers += model.headers;
    }
    // Resets the counters itself, so they describe the latest jump only. The figures for the end
    // are therefore read right after the second call.
    auto jump = [&](int row) {
        model.cells = 0;
        model.max_row = -1;
        t = now_s();
        view.verticalScrollBar()->setValue(row);
        view.grab();
        return (now_s() - t) * 1000.0;
    };
    const double mid_ms = jump(int(ws.df.num_rows() / 2));
    // The maximum puts the last page in view, so the highest row asked for should be the row count
    // less one: 9999999 of 10000000.
    const double end_ms = jump(view.verticalScrollBar()->maximum());
    const qint64 end_cells = model.cells;
    const int end_max_row = model.max_row;
    const std::int64_t rss_after = rss_anon();

    std::printf("model build (best of 5): %.4f ms\n", build_s * 1000.0);
    std::printf("first paint: %.2f ms\n", first_paint_s * 1000.0);
    std::printf("pages scrolled: %d of %d rows; page time median %.2f ms, max %.2f ms\n", pages, page_rows,
                median(page_ms), page_ms.empty() ? 0.0 : *std::max_element(page_ms.begin(), page_ms.end()));
    std::printf("asked per page: %.0f cell requests, %.0f header requests (visible: %d rows x %d columns)\n",
                pages ? double(cells) / pages : 0.0, pages ? double(headers) / pages : 0.0, page_rows + 1, visible_cols);
    std::printf("jump to middle: %.2f ms; jump to end: %.2f ms, %lld cell requests, last row asked %d of %lld\n", mid_ms,
                end_ms, (long long)end_cells, end_max_row, (long long)ws.df.num_rows());
    std::printf("memory: the view's setup %+.1f MB (Qt's header sections), scrolling and jumps %+.1f MB\n",
                double(rss_shown - rss_before) / 1048576.0, double(rss_after - rss_shown) / 1048576.0);
    view.setModel(nullptr);
    // Caps keep this part short and within the data: at most 200 pages, and no more copied rows
    // than exist. With --rows 500000 the default copy of 1000000 becomes 500000, so the printed
    // rate matches the rows really written.
    tab_bench(ws.df, std::min(pages, 200), std::min<qint64>(copy_rows, ws.df.num_rows()));
    return 0;
}
