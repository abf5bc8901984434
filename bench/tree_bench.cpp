// velmora-tree-bench: the tree models beside QStandardItemModel holding the same rows, both in
// an offscreen QTreeView: building and first paint of a folder of 100,000 entries, searches
// of its last entry, and 1,000,000 progress increments over a 10,000-file transfer.
#include "bench/bench_data.h"
#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/directory_tree.h"
#include "app/outline_structures/file_transfer_tree.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "appdefs/text_util.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardItemModel>
#include <QTreeView>

#include <cstdio>

using namespace velmora;

namespace {
constexpr int DIR_ENTRIES = 100000;
constexpr int FILES = 10000;
// Needs to stay a multiple of FILES, since the size below is an integer quotient: 1000000 / 10000
// gives 100 bytes, so one byte is exactly one percent and every file ends full.
constexpr int INCREMENTS = 1000000;
// Each file takes INCREMENTS / FILES one-byte packages, so every package moves its percentage.
constexpr int FILE_SIZE = INCREMENTS / FILES;

// Resident set size in kB, or -1 when the status file cannot be opened or has no such line. The
// label is six characters long, so a line "VmRSS:   5120 kB" is cut to "5120 kB" and yields 5120.
long rss_kb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Goes through nanoseconds to keep the fraction, because a single search may take well under a
// millisecond.
double ms(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e6;
}

// Pending show and layout events are handled here, so they do not fall into a timing that starts
// later.
void show(QTreeView &view)
{
    view.resize(900, 700);
    view.show();
    QApplication::processEvents();
}

// Builds the model, attaches it, expands the folder and paints once.
template <class Build>
double build_and_paint(QTreeView &view, Build build)
{
    QElapsedTimer t;
    t.start();
    QAbstractItemModel *model = build();
    view.setModel(model);
    // Relies on the folder being the first top-level row; without expansion its children would not
    // be laid out or painted.
    view.expand(model->index(0, 0));
    // Renders synchronously into a discarded pixmap, which forces the layout and paint to happen
    // before the clock is read.
    view.grab();
    return ms(t);
}
} // namespace

// Each measurement has its own block, so its view is destroyed before the next one starts. The
// exit status reflects correctness checks, not speed.
int main(int argc, char **argv)
{
    // Must precede the QApplication constructor, which picks the platform plugin. A value already
    // set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the tree models beside QStandardItemModel in an offscreen view"),
                     {}, false);
    // Called before any timer starts, so whatever the first call does is not charged to a model.
    icons_glbl();

    const QDateTime when(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    std::printf("velmora-tree-bench (times in ms; lower is better)\n\n");

    // ---- a folder of 100,000 entries
    double ours_build = 0, peer_build = 0, by_key = 0, by_uuid = 0;
    {
        VMRTreeView view;
        show(view);
        VMRDirectoryTreeModel *model = nullptr;
        // Creating the elements is part of the timed work, just as creating the items is for the
        // peer model.
        ours_build = build_and_paint(view, [&]() {
            std::vector<VMRDirectoryTreeElement::Ptr> entries;
            entries.reserve(DIR_ENTRIES);
            for (int i = 0; i < DIR_ENTRIES; ++i) {
                const QString name = QStringLiteral("file_%1.csv").arg(i);
                entries.push_back(std::make_shared<VMRDirectoryTreeElement>(
                    name, QStringLiteral("data/") + name, QStringLiteral("data/"), 1024 + i, false, when,
                    std::vector<VMRDirectoryTreeElement::Ptr>{}, false));
            }
            auto folder = std::make_shared<VMRDirectoryTreeElement>(
                QStringLiteral("data"), QStringLiteral("data/"), QString(), std::nullopt, true, when,
                std::move(entries), true);
            model = new VMRDirectoryTreeModel(&view, {folder});
            return model;
        });
        const QString last_key = QStringLiteral("data/file_%1.csv").arg(DIR_ENTRIES - 1);
        // Read from the element itself and fetched before the timer starts, so only the lookup is
        // measured.
        const QString last_uuid = model->root_elements[0]->sub_elements.back()->uuid;
        QElapsedTimer t;
        t.start();
        const QModelIndex k = model->find_by_key(last_key);
        by_key = ms(t);
        t.restart();
        const QModelIndex u = model->find_by_uuid(last_uuid);
        by_uuid = ms(t);
        // Both searches must agree on row 99999. The validity test is needed because two invalid
        // indexes compare equal.
        if (!k.isValid() || k != u || k.row() != DIR_ENTRIES - 1) {
            std::fprintf(stderr, "search found the wrong entry\n");
            return 1;
        }
    }
    {
        VMRTreeView view;
        show(view);
        peer_build = build_and_paint(view, [&]() {
            // The view is the parent and deletes the model, since setModel takes no ownership.
            auto *model = new QStandardItemModel(&view);
            model->setHorizontalHeaderLabels({"Name", "Last Modified", "Size", "Total Rows"});
            auto *folder = new QStandardItem(icons_glbl().folder_mini_icon(), QStringLiteral("data"));
            const QIcon icon = icons_glbl().table_mini_icon();
            const QString date = format_tree_time(when);
            for (int i = 0; i < DIR_ENTRIES; ++i) {
                QList<QStandardItem *> row{new QStandardItem(icon, QStringLiteral("file_%1.csv").arg(i)),
                                           new QStandardItem(format_tree_time(when)),
                                           new QStandardItem(TextUtil::bytes_to_text(1024 + i)),
                                           new QStandardItem(QString())};
                folder->appendRow(row);
            }
            // The folder joins the model only once it is filled, so the model sees one row
            // insertion instead of 100,000.
            model->appendRow({folder, new QStandardItem(date), new QStandardItem(), new QStandardItem()});
            return model;
        });
    }
    std::printf("folder of %d entries, build + first paint: outline_structures %.1f, QStandardItemModel %.1f\n",
                DIR_ENTRIES, ours_build, peer_build);
    std::printf("last entry: find_by_key %.2f, find_by_uuid %.2f\n\n", by_key, by_uuid);

    // ---- 1,000,000 increments over 10,000 files
    QStringList paths;
    // Built once outside the timed loops and shared by both halves, so string formatting is not
    // measured.
    for (int i = 0; i < FILES; ++i)
        paths << QStringLiteral("/data/transfer/file_%1.bin").arg(i);
    double ours_inc = 0, peer_inc = 0;
    long rss_before = 0, rss_after = 0;
    qsizetype changes = 0, resets = 0;
    {
        std::vector<VMRFileTransferTreeElement::Ptr> files;
        for (int i = 0; i < FILES; ++i)
            files.push_back(std::make_shared<VMRFileTransferTreeElement>(paths[i], qint64(FILE_SIZE), 1.7e9));
        VMRTreeView view;
        auto *model = new VMRFileTransferTreeModel(&view, std::move(files));
        view.setModel(model);
        show(view);
        view.grab();
        qsizetype changed = 0;
        QObject::connect(model, &QAbstractItemModel::dataChanged, [&]() { ++changed; });
        QObject::connect(model, &QAbstractItemModel::modelReset, [&]() { ++resets; });
        // Zero bytes leave the progress unchanged, yet the signal counter is already connected, so
        // this call is counted too. Running it before rss_before keeps the table out of the memory
        // growth.
        model->increment_completed_size(paths[0], 0);  // the path table is built on first use
        rss_before = rss_kb();
        QElapsedTimer t;
        t.start();
        // Round robin: file 0 is hit at i = 0, 10000, 20000 and so on, 100 times in all, gaining
        // one percent per pass.
        for (int i = 0; i < INCREMENTS; ++i)
            model->increment_completed_size(paths[i % FILES], 1);
        // Taken before events are processed, so repaints still queued are left out of the time but
        // are done before memory is read again.
        ours_inc = ms(t);
        QApplication::processEvents();
        rss_after = rss_kb();
        // Takes off the signal from the zero-byte call: 1000001 seen becomes 1000000.
        changes = changed - 1;
    }
    {
        // Declared before the view so that it is destroyed after it.
        QStandardItemModel model;
        for (int i = 0; i < FILES; ++i)
            model.appendRow({new QStandardItem(paths[i]), new QStandardItem(TextUtil::bytes_to_text(FILE_SIZE)),
                             new QStandardItem(QString()), new QStandardItem()});
        VMRTreeView view;
        view.setModel(&model);
        show(view);
        view.grab();
        // The items hold only a percentage, so byte counts are kept here.
        std::vector<qint64> done(FILES, 0);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < INCREMENTS; ++i) {
            const int row = i % FILES;
            done[row] += 1;
            // The 37th byte gives 37 * 100 / 100 = 37. The value differs on every call, which
            // matters because setData skips the change signal for an equal value.
            model.item(row, 3)->setData(int(done[row] * 100 / FILE_SIZE), Qt::DisplayRole);
        }
        peer_inc = ms(t);
    }
    std::printf("%d increments over %d files (view attached): outline_structures %.1f (%.3f us each), "
                "QStandardItemModel setData %.1f (%.3f us each)\n",
                INCREMENTS, FILES, ours_inc, ours_inc * 1000 / INCREMENTS, peer_inc, peer_inc * 1000 / INCREMENTS);
    std::printf("dataChanged %lld, resets %lld; resident memory %ld kB before, %ld kB after the increments\n",
                static_cast<long long>(changes), static_cast<long long>(resets), rss_before, rss_after);
    // Fails unless each increment produced exactly one dataChanged and the model was never reset.
    return (changes == INCREMENTS && resets == 0) ? 0 : 1;
}
