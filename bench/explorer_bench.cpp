// velmora-explorer-bench: one folder level of many files listed and bound into the explorer's
// file tree, from the local disk and through the real velmora-worker (pages of 1,000), beside
// Debian's Python listing the same folder with os.scandir and stat. Memory of both processes
// is sampled during each listing and read again once the tree has let the listing go.
//
//   velmora-explorer-bench [--entries N]... [--dir DIR]   (default 50,000 and 100,000 entries)
#include "bench_data.h"

#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/api/storage_listing.h"
#include "core/data/conn_conf.h"
#include "explorer/source_hierarchy_browsing/api_based_tree_nav_widget_mgr.h"
#include "explorer/source_hierarchy_browsing/local_file_tree_nav_widget_mgr.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace velmora;

namespace {


double mb(std::int64_t b) { return double(b) / (1024.0 * 1024.0); }

// Returns the folder level_N under root, reusing it when it already holds exactly n plain files.
// Subfolders and hidden files do not enter that count. With any other count the folder is removed
// and written again from nothing, so a half-made one is never measured.
QString make_folder(const QString &root, qint64 n)
{
    const QString dir = QDir(root).filePath(QStringLiteral("level_%1").arg(n));
    if (QDir(dir).entryList(QDir::Files).size() == n)
        return dir;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    for (qint64 i = 0; i < n; ++i) {
        // The number is padded to six digits, so i = 42 gives file_000042.csv.
        QFile f(QDir(dir).filePath(QStringLiteral("file_%1.csv").arg(i, 6, 10, QLatin1Char('0'))));
        f.open(QIODevice::WriteOnly);
        f.write("a,b\n");
    }
    return dir;
}

// Drops the tree's listing and lets the deferred deletions run.
void release(Exp2TreeNavWidget &w)
{
    // Nothing here runs app.exec(), so objects handed to deleteLater() would linger and still
    // count as memory. qWait handles events and the deferred deletions; five rounds give deletions
    // that queue further ones time to finish, about 100 ms in all.
    w.bind_elements({});
    for (int i = 0; i < 5; ++i)
        QTest::qWait(20);
}

} // namespace

// For each size this makes the folder, times Python, then the local manager, then the worker's
// manager on the same tree widget, and prints one table row. Stage timings and row-count
// mismatches go to standard error, which keeps the table on standard output intact.
int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin while being constructed; the
    // benchmark then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("a folder level listed into the explorer's file tree, locally and through the worker, beside os.scandir"),
                     {{QStringLiteral("--entries"), QStringLiteral("N"), QStringLiteral("entries of the folder; repeatable (50000, 100000)")}});
    QList<qint64> sizes;
    QStringList rest;
    const QStringList raw = app.arguments().mid(1);
    for (int i = 0; i < raw.size(); ++i) {
        // Takes the option together with its value, so "--entries 5000 --dir /x" leaves only
        // "--dir /x" for the shared parser.
        if (raw[i] == QLatin1String("--entries") && i + 1 < raw.size())
            sizes << raw[++i].toLongLong();
        else
            rest << raw[i];
    }
    rest.prepend(app.arguments().value(0)); // parse_bench_args skips the program's name
    // Only dir is read from this result; the entry counts come from sizes.
    const BenchArgs args = parse_bench_args(rest);
    if (sizes.isEmpty())
        sizes = {50000, 100000};
    QDir().mkpath(args.dir);
    // No start-up account refresh: the trees need only the worker started here.
    CloudAppManager::start_account_refresh_on_construction = false;
    CloudAppManagerFactory::create_singleton();

    std::printf("| entries | Python os.scandir + stat | local listing + binding | worker listing + binding (pages of 1,000) "
                "| application memory, peak / after | worker memory, peak / after |\n|---|---|---|---|---|---|\n");
    for (qint64 n : sizes) {
        const QString dir = make_folder(args.dir, n);
        // The worker writes its connector scripts into its home, the listed folder.
        const auto rows_now = [&] {
            // Counts folders, hidden and system entries too, so the figure can be above n. The
            // trees' row counts are checked against it, not against n.
            return int(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).size());
        };
        const int local_rows = rows_now();
        const QJsonObject py = run_pandas_script(QStringLiteral(VELMORA_EXPLORER_BENCH_PY_SCRIPT), {dir, QStringLiteral("3")});
        // Without a "seconds" value this is -1, which fmt_seconds prints as "n/a".
        const double py_s = py.value(QStringLiteral("seconds")).toDouble(-1);

        QWidget host;
        // The host owns the tree and deletes it at the end of this size's pass; the managers
        // created below only borrow it and are gone by then.
        auto *w = new Exp2TreeNavWidget(&host);
        host.resize(800, 600);
        host.show();

        // Local: the best of three listings of the level, each bound as the tree's top level.
        auto local = make_tree_nav_widget_mgr<LocalFileTreeNavWidgetMgr>(std::make_shared<velmoracore::LocalFileConnConf>(), w);
        double local_s = 1e9;
        std::int64_t app_peak = 0;
        for (int run = 0; run < 3; ++run) {
            // Emptying the tree comes before the sampler and the clock start, so neither the
            // previous run's listing nor its deletion is charged to this run.
            release(*w);
            PeakSampler peak(0, 5);
            const double t0 = now_s();
            local->_load_tree_view_elements(dir);
            // Work the load has posted to the event loop is handled inside the timed span.
            QCoreApplication::processEvents();
            local_s = std::min(local_s, now_s() - t0);
            app_peak = std::max(app_peak, peak.finish());
            if (w->model()->rowCount() != local_rows)
                std::fprintf(stderr, "local listing has %d rows\n", w->model()->rowCount());
        }
        {
            // Where the local time goes: the listing, the conversion, the binding.
            release(*w);
            double t0 = now_s();
            auto listing = local->local_file_meta_tree.get_tree(dir);
            const double list_s = now_s() - t0;
            t0 = now_s();
            auto elements = local->_convert_to_tree_element_list(listing);
            const double conv_s = now_s() - t0;
            t0 = now_s();
            w->bind_elements(std::move(elements));
            const double bind_s = now_s() - t0;
            t0 = now_s();
            velmoracore::LocalFileMetaTree(0, true).get_tree(dir);
            const double utc_s = now_s() - t0;
            std::fprintf(stderr, "local %lld: list %.3f s (in UTC %.3f s), convert %.3f s, bind %.3f s\n", (long long)n,
                         list_s, utc_s, conv_s, bind_s);
        }
        // Read while the tree is still full, so the later difference is the change on letting go:
        // 300 MB before and 180 MB after prints as -120.0.
        const std::int64_t app_before = rss_anon(0);
        release(*w);
        const std::int64_t app_after_local = rss_anon(0) - app_before;
        local.reset();

        // Through the worker, its home the folder itself: the manager's first listing.
        QProcess worker;
        worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        worker.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velmora-worker")),
                     {QStringLiteral("--home"), dir, QStringLiteral("--exit-with-parent")});
        worker.waitForStarted(10000);
        // Waits for a complete line, so the pattern below never sees half a port or token.
        while (!worker.canReadLine())
            worker.waitForReadyRead(10000);
        const auto m = QRegularExpression(QStringLiteral("port=(\\d+) token=(\\S+)")).match(QString::fromUtf8(worker.readLine()));
        if (!m.hasMatch()) {
            std::fprintf(stderr, "velmora-worker did not start\n");
            return 1;
        }
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->uuid = QStringLiteral("bench");
        node->dns_address = QStringLiteral("127.0.0.1");
        node->port = m.captured(1).toInt();
        node->set_access_token(m.captured(2));
        auto wcm = std::make_shared<velmoracore::WebsClientManager>(node);
        wcm->get_webs_client(); // connected before the clock starts
        // Counted again because the worker may have added entries to the folder since the local
        // count.
        const int worker_rows = rows_now();
        {
            // The worker road's transport alone: the same pages asked for directly, in the
            // packed form with pages by index, and in the JSON form one page after the other.
            auto [client, ok] = wcm->get_webs_client();
            velmoracore::GetObjectStorageMetaRequest level_req;
            level_req.conn_conf = velmoracore::NodeFileConnConf().to_dict();
            // At most 1,000 entries a page, so 50,000 entries need at least 50 pages.
            level_req.max_size = 1000;
            const double t_level = now_s();
            const auto level = velmoracore::storage_listing::get_level(velmoracore::api_manager_glbl(), client, level_req);
            std::fprintf(stderr, "worker %lld: pages alone %.3f s (%lld entries, %d pages)\n", (long long)n, now_s() - t_level,
                         level.response ? (long long)level.response->meta_list.size() : -1LL, level.pages_requested);
            velmoracore::GetObjectStorageMetaRequest req;
            req.conn_conf = velmoracore::NodeFileConnConf().to_dict();
            req.max_size = 1000;
            const double t0 = now_s();
            qsizetype got = 0;
            // Each request needs the token from the page before it, so these pages cannot overlap.
            // With 2,500 entries the tokens lead to pages of 1,000, 1,000 and 500, and the last
            // has none. A failed page also ends the loop, which then shows as a low entry count.
            for (;;) {
                auto page = std::dynamic_pointer_cast<velmoracore::GetObjectStorageMetaResponse>(
                    velmoracore::api_manager_glbl().get_response(client, req));
                if (!page || !page->op_result.success)
                    break;
                got += page->meta_list.size();
                if (!page->next_token)
                    break;
                req.starting_token = page->next_token;
            }
            std::fprintf(stderr, "worker %lld: pages alone in the JSON form %.3f s (%lld entries)\n", (long long)n, now_s() - t0,
                         (long long)got);
        }
        int done = 0;
        // Connected once for all three runs, since they share the tree; with host as context the
        // connection ends before the counter could be used after its scope.
        w->events->connect_load_completed(&host, [&] { ++done; });
        double worker_s = 1e9;
        std::int64_t w_peak = 0, w_after = 0, app_peak_w = 0;
        for (int run = 0; run < 3; ++run) {
            release(*w);
            // Taken after the release, so a completion signalled while emptying the tree cannot
            // pass for this run's load.
            const int target = done + 1;
            const std::int64_t w0 = rss_anon(worker.processId());
            PeakSampler wp(worker.processId(), 5);
            PeakSampler ap(0, 5);
            const double t0 = now_s();
            // Creating the manager starts the listing, so its construction belongs inside the
            // clock. It has to stay alive until the load completes.
            auto mgr = make_tree_nav_widget_mgr<WorkerNodeTreeNavWidgetMgr>(std::make_shared<velmoracore::NodeFileConnConf>(), w, wcm);
            // Sleeps until events arrive instead of spinning, which would take processor time from
            // the worker being measured.
            while (done < target)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            worker_s = std::min(worker_s, now_s() - t0);
            w_peak = std::max(w_peak, wp.finish());
            app_peak_w = std::max(app_peak_w, ap.finish());
            // What the worker still holds beyond its level before this run. Unlike the peaks,
            // which keep the highest of three runs, this keeps the last run's value.
            w_after = rss_anon(worker.processId()) - w0;
            if (!w->model() || w->model()->rowCount() != worker_rows)
                std::fprintf(stderr, "worker listing has %d rows\n", w->model() ? w->model()->rowCount() : -1);
        }
        // The last manager went with the loop's scope, so the difference covers the tree's own
        // listing, read the same way as on the local road.
        const std::int64_t app_before_w = rss_anon(0);
        release(*w);
        const std::int64_t app_after_w = rss_anon(0) - app_before_w;
        std::printf("| %lld | %s | %s | %s | local %+.1f / %+.1f MB, worker road %+.1f / %+.1f MB | %+.1f / %+.1f MB |\n",
                    (long long)n, qPrintable(fmt_seconds(py_s)), qPrintable(fmt_seconds(local_s)),
                    qPrintable(fmt_seconds(worker_s)), mb(app_peak), mb(app_after_local), mb(app_peak_w), mb(app_after_w),
                    mb(w_peak), mb(w_after));
        std::fflush(stdout);
        // Each size has a worker of its own because its home is that size's folder; this one gets
        // up to five seconds to end before the next starts.
        worker.terminate();
        worker.waitForFinished(5000);
    }
    // Done while the QApplication still exists, as it is destroyed only when main returns.
    CloudAppManagerFactory::destroy_singleton();
    return 0;
}
