// velmora-grid-bench: the worksheet grid model over the generated frame in an offscreen grid
// with the worksheet tab's settings. Times building the model, then scrolls a page at a time
// from the top, jumps to the middle and to the end, and counts what the view asked for.
//
//   velmora-grid-bench [--rows N] [--pages P] [--dir DIR]
//   (default: --rows 10000000 --pages 2000 --dir /tmp/velmora-bench)

#include "bench/bench_data.h"
#include "core/data/io/csv_reader.h"
#include "core/data/worksheet.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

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

std::int64_t rss_anon()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stoll(line.substr(8)) * 1024;
    return 0;
}

// Counts what the view asks of the model.
struct CountingModel : VMRTM {
    using VMRTM::VMRTM;
    mutable qint64 cells = 0, headers = 0;
    mutable int max_row = -1;
    QVariant data(const QModelIndex &index, int role) const override
    {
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

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qint64 rows = 10000000;
    int pages = 2000;
    QString dir = QStringLiteral("/tmp/velmora-bench");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--pages"))
            pages = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--dir"))
            dir = args[i + 1];
    }
    const QString csv = bench_csv(dir, rows);
    velmoracore::Worksheet ws;
    double t = now_s();
    ws.df = velmoracore::read_csv(csv);
    ws.reset_col_view_stat_list();
    std::printf("loaded %lld rows x %d columns in %.3f s\n", (long long)ws.df.num_rows(), ws.df.num_cols(), now_s() - t);

    QTableView view;
    WSTabUI::set_table_view_settings(&view);
    view.resize(1200, 800);
    view.show();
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
    auto jump = [&](int row) {
        model.cells = 0;
        model.max_row = -1;
        t = now_s();
        view.verticalScrollBar()->setValue(row);
        view.grab();
        return (now_s() - t) * 1000.0;
    };
    const double mid_ms = jump(int(ws.df.num_rows() / 2));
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
    return 0;
}
