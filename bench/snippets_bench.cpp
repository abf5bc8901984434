// velmora-snippets-bench: the snippet library's two costs beside a peer measured in the same run.
//
//   velmora-snippets-bench [--rows N]... [--dir DIR] [--no-pandas]
//
// 1. A snippet test (the shipped "clip outliers" on unit_price) on a 10,000-row Top and Random
//    sample of the generated file, through TestSnippetThread and the task coordinator: the
//    sampling, the run and the result table, from the frame already in memory. Beside it,
//    Debian's python3 with pandas takes the same sample of the same file, already loaded, and
//    calls the same function with the same arguments (bench/snippets_bench.py). The extra
//    memory is the peak of the process's anonymous memory over the frame already held (after
//    one untimed run that starts the interpreter).
// 2. The catalogue search, per keystroke, over a generated catalogue of 1,000 snippets in 20
//    categories: the model's search and the new model over its hits, as the dialog does,
//    beside a QSortFilterProxyModel with recursive filtering on name and description over a
//    QStandardItemModel of the same catalogue.
#include "bench/bench_data.h"
#include "code/snippets/snippet_tree.h"
#include "code/snippets/test_snippet_thread.h"
#include "app/job_coordination/thread_manager.h"
#include "core/data/io/csv_reader.h"
#include "worksheet/grid_feed/vmrtm.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimer>

#include <optional>

#include <cstdio>

using namespace velmora;

namespace {

const QString kSnippet = QStringLiteral(VELMORA_SNIPPETS_BENCH_SNIPPET);

struct Run {
    double t = -1;
    double mem_mb = 0;
    qint64 rows = 0;
};

Run snippet_test(const velmoracore::DataFrame &df, const QString &method, const QString &code)
{
    Run r;
    QObject owner;
    ThreadManager tm;
    auto once = [&](bool timed) {
        // The coordinator spaces completions 10 ms apart: let the previous one age first.
        QEventLoop pause;
        QTimer::singleShot(30, &pause, &QEventLoop::quit);
        pause.exec();
        std::optional<PeakSampler> peak;
        if (timed)
            peak.emplace();
        QEventLoop loop;
        const double t0 = now_s();
        auto *t = new TestSnippetThread(&owner, df, method, 10000, kSnippet, code,
                                        {{QStringLiteral("column"), QStringLiteral("unit_price")}});
        tm.start_thread(t, [&](VMRThread *done) {
            auto *task = static_cast<TestSnippetThread *>(done);
            if (!task->success())
                std::fprintf(stderr, "snippet test failed: %s\n", qPrintable(task->op_result.msg.value_or(QString())));
            // What the dialog does with the result: a grid model over it.
            VMRTM model(nullptr, task->test_df.value_or(velmoracore::DataFrame()));
            r.rows = model.rowCount();
            loop.quit();
        });
        loop.exec();
        const double took = now_s() - t0;
        if (timed) {
            r.t = r.t < 0 ? took : std::min(r.t, took);
            r.mem_mb = std::max(r.mem_mb, peak->finish() / 1048576.0);
        }
        t->join();
        delete t;
    };
    once(false); // the interpreter's start-up is not the test's
    for (int i = 0; i < 3; ++i)
        once(true);
    return r;
}

// The catalogue: 20 categories of 50 snippets, names and descriptions from a small vocabulary.
std::vector<SnippetTreeElement::Ptr> catalogue()
{
    static const QStringList words{"clip", "normalise", "column", "rolling", "mean", "group", "rank", "median", "text",
                                   "date", "lag", "bin", "outlier", "fill", "missing", "percent", "total", "regex",
                                   "duplicate", "scale"};
    std::vector<SnippetTreeElement::Ptr> cats;
    for (int c = 0; c < 20; ++c) {
        std::vector<SnippetTreeElement::Ptr> snippets;
        for (int s = 0; s < 50; ++s) {
            const int n = c * 50 + s;
            velmoracore::SnippetMeta m;
            m.name_for_users = QStringLiteral("%1 %2 %3").arg(words[n % 20], words[(n / 20) % 20]).arg(n);
            m.short_desc = QStringLiteral("Changes a %1 by its %2 within each %3.").arg(words[(n * 7) % 20], words[(n * 3) % 20], words[(n * 11) % 20]);
            m.long_desc = QStringLiteral("Longer text about %1 and %2, number %3.").arg(words[(n * 13) % 20], words[(n * 17) % 20]).arg(n);
            snippets.push_back(std::make_shared<SnippetTreeElement>(m.name_for_users, SnippetTreeElementType::SNIPPET,
                                                                    std::vector<SnippetTreeElement::Ptr>{}, m));
        }
        cats.push_back(std::make_shared<SnippetTreeElement>(QStringLiteral("Category %1").arg(c), SnippetTreeElementType::CATEGORY,
                                                            std::move(snippets)));
    }
    return cats;
}

int count_rows(const QAbstractItemModel &m, const QModelIndex &parent = {})
{
    int n = 0;
    for (int r = 0; r < m.rowCount(parent); ++r)
        n += 1 + count_rows(m, m.index(r, 0, parent));
    return n;
}

void search_bench()
{
    const auto elements = catalogue();
    SnippetTreeModel original(nullptr, elements);
    QStandardItemModel standard;
    for (const auto &c : elements) {
        auto *cat = new QStandardItem(c->key);
        for (const auto &s : c->sub_elements)
            cat->appendRow({new QStandardItem(s->key),
                            new QStandardItem(s->snippet_meta->short_desc + QLatin1Char('\n') + s->snippet_meta->long_desc)});
        standard.appendRow({cat, new QStandardItem()});
    }
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&standard);
    proxy.setRecursiveFilteringEnabled(true);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    proxy.setFilterKeyColumn(-1);
    const QString typed = QStringLiteral("normalise column");
    int ours_hits = 0, peer_hits = 0;
    const int keys = int(typed.size()) - 2;
    const double ours = best_of(5, [&] {
        for (int i = 3; i <= typed.size(); ++i) {
            std::vector<SnippetTreeElement::Ptr> hits;
            for (const QModelIndex &x : original.find_by_text(typed.left(i)))
                hits.push_back(std::dynamic_pointer_cast<SnippetTreeElement>(TreeModel::get_node(x)->ref));
            SnippetTreeModel shown(nullptr, hits);
            ours_hits = count_rows(shown);
        }
    });
    const double peer = best_of(5, [&] {
        for (int i = 3; i <= typed.size(); ++i) {
            proxy.setFilterFixedString(typed.left(i));
            peer_hits = count_rows(proxy);
        }
    });
    std::printf("| search, 1,000 snippets, per keystroke | %.3f ms (%d rows shown at the end) | %.3f ms (%d rows) | %.2f |\n",
                ours * 1000 / keys, ours_hits, peer * 1000 / keys, peer_hits, ours / peer);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the snippet library's costs beside a peer"),
                     {});
    BenchArgs args = parse_bench_args(app.arguments());
    if (!app.arguments().contains(QStringLiteral("--rows")))
        args.sizes = {10000000};
    QFile f(kSnippet);
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    const QString code = QString::fromUtf8(f.readAll());
    std::printf("| rows | operation | velmora | pandas | velmora ÷ pandas | velmora peak MB added |\n|---|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = bench_csv(args.dir, rows);
        const QJsonObject theirs = args.pandas ? run_pandas_script(QStringLiteral(VELMORA_SNIPPETS_BENCH_PANDAS_SCRIPT), {csv, kSnippet})
                                               : QJsonObject();
        const velmoracore::DataFrame df = velmoracore::read_csv(csv);
        for (const auto &[method, key] : {std::pair{QStringLiteral("TOP"), "top"}, std::pair{QStringLiteral("RANDOM"), "random"}}) {
            const Run r = snippet_test(df, method, code);
            const double p = theirs.value(QLatin1String(key)).toDouble(-1);
            std::printf("| %lld | snippet test, %s 10,000 (%lld rows out) | %s | %s | %s | %.1f |\n", rows, qPrintable(method.toLower()),
                        r.rows, qPrintable(fmt_seconds(r.t)), qPrintable(fmt_seconds(p)),
                        p > 0 ? qPrintable(QString::number(r.t / p, 'f', 2)) : "n/a", r.mem_mb);
        }
    }
    std::printf("\n| operation | velmora | QSortFilterProxyModel | velmora ÷ peer |\n|---|---|---|---|\n");
    search_bench();
    return 0;
}
