// The tree families: cell data per (element, column, role), the element rules and their
// checks, searches by key and by path, and the progress of file transfers.
#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/cloud_node_tree.h"
#include "app/outline_structures/directory_tree.h"
#include "app/outline_structures/explore_conn_tree.h"
#include "app/outline_structures/file_transfer_tree.h"
#include "app/outline_structures/model_location_tree.h"
#include "app/outline_structures/workflow_tree.h"
#include "appdefs/text_util.h"
#include "core/base/vmr_error.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBrush>
#include <QIcon>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QTreeView>

using namespace velmora;
using velmoracore::NodeState;

namespace {
// Checks tree elements and the item models built over them. Elements derive their texts, kinds and
// load state when they are built or changed, and the models turn them into cells, icons, colours
// and flags. Most tests build a few elements, wrap them in a model and read cells by row, column
// and role; others change an element and then tell the model. Where a QAbstractItemModelTester is
// attached with this mode, a broken model rule ends the run at once.
constexpr auto Fatal = QAbstractItemModelTester::FailureReportingMode::Fatal;

// QIcon has no equality operator, so icons are compared by cache key, which copies of one icon
// share. An invalid variant yields a null icon and the key 0, so tests for a missing icon check
// isValid() instead.
qint64 icon_key(const QVariant &v)
{
    return v.value<QIcon>().cacheKey();
}

using Dir = VMRDirectoryTreeElement;
// Splits the key at its last slash: "a/b.csv" gives the name "b.csv" and the parent "a", while "x"
// gives an empty parent. The size is 10 unless given, and the row count stays unset.
Dir::Ptr dfile(const QString &key, std::optional<qint64> size = 10, std::optional<qint64> rows = std::nullopt)
{
    const QString name = key.section('/', -1);
    return std::make_shared<Dir>(name, key, key.section('/', 0, -2), size, false, std::nullopt,
                                 std::vector<Dir::Ptr>{}, false, rows);
}
// With loaded false, the subs passed in are dropped and one placeholder takes their place, so
// callers pass {} there. With loaded true, an empty list means a folder known to have no content.
Dir::Ptr dfolder(const QString &key, std::vector<Dir::Ptr> subs, bool loaded)
{
    if (!loaded)
        subs = {Dir::dummy_element()};
    return std::make_shared<Dir>(key.section('/', -1), key, QString(), std::nullopt, true, std::nullopt,
                                 std::move(subs), loaded);
}

using CN = VMRCloudNodeTreeElement;
// Only the state, the ready flag and the free disk percentage vary. The other values are fixed, so
// a difference in icon or colour between rows comes from these three.
CN::Ptr worker(NodeState state, bool ready, std::optional<double> disk_pct = std::nullopt)
{
    return std::make_shared<CN>(state, ready, "w", "i-1", "m5.large", 2.0, std::nullopt, 16.0, 8.0, 50.0,
                                qint64(1000), qint64(0), disk_pct, 1, 4);
}
} // namespace

// Each slot ending in _data fills the rows for the slot of the same name without that ending,
// which runs once per row. QFETCH looks columns up by name and type, so a column renamed or
// retyped in one place must change in the other too.
class TstTreeFamilies : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- files
    void directory_texts()
    {
        // The same date and clock time in two time specs: only the UTC one gets a zone suffix, and
        // the local one is shown bare.
        QDateTime local(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::LocalTime);
        QDateTime utc(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::UTC);
        // A size of 0 is treated like an unknown size and gives no text. The folder below shows
        // none either, although it carries 4096.
        Dir zero("z", "z", "", 0, false, local, {}, false);
        Dir none("n", "n", "", std::nullopt, false, std::nullopt, {}, false);
        Dir big_folder("f", "f", "", 4096, true, utc, {}, true);
        Dir sized("s", "s", "", 2048, false, std::nullopt, {}, false);
        QCOMPARE(zero.size_text, QString());
        QCOMPARE(none.size_text, QString());
        QCOMPARE(big_folder.size_text, QString());
        QCOMPARE(sized.size_text, TextUtil::bytes_to_text(2048));
        QCOMPARE(none.last_modified_text, QString());
        QCOMPARE(zero.last_modified_text, QStringLiteral("2024-03-05  07:08:09"));
        QCOMPARE(big_folder.last_modified_text, QStringLiteral("2024-03-05  07:08:09 (UTC)"));
    }

    void directory_icons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<qint64>("expected");
        IconManager &i = icons_glbl();
        // The folder flag is tested before the suffix, so a folder whose name ends in .csv still
        // gets the folder icon.
        QTest::newRow("folder named x.csv") << "x.csv" << true << i.folder_mini_icon().cacheKey();
        QTest::newRow("csv") << "a.csv" << false << i.table_mini_icon().cacheKey();
        // Suffixes are matched with case: "REPORT.CSV" falls through to the icon for other files,
        // although "a.csv" gets the table icon.
        QTest::newRow("upper-case suffix") << "REPORT.CSV" << false << i.other_mini_icon().cacheKey();
        QTest::newRow("part") << "x.part" << false << i.table_mini_icon().cacheKey();
        QTest::newRow("parquet") << "x.parquet" << false << i.table_mini_icon().cacheKey();
        QTest::newRow("xlsx") << "x.xlsx" << false << i.xl_mini_icon().cacheKey();
        QTest::newRow("worksheet") << "w.vmr" << false << i.velmora_mini_icon.cacheKey();
        QTest::newRow("ipynb") << "n.ipynb" << false << i.notebook_mini_icon().cacheKey();
        QTest::newRow("sh") << "r.sh" << false << i.script_mini_icon().cacheKey();
        QTest::newRow("py") << "r.py" << false << i.python_mini_icon().cacheKey();
        QTest::newRow("other") << "r.txt" << false << i.other_mini_icon().cacheKey();
    }
    void directory_icons()
    {
        QFETCH(QString, name);
        QFETCH(bool, folder);
        QFETCH(qint64, expected);
        auto e = std::make_shared<Dir>(name, name, "", 1, folder, std::nullopt, std::vector<Dir::Ptr>{}, true);
        VMRDirectoryTreeModel m(nullptr, {e});
        QCOMPARE(icon_key(m.data(m.index(0, 0), Qt::DecorationRole)), expected);
        // The icon belongs to the first column only; the next one must return an invalid variant,
        // or a view would paint the icon twice in a row.
        QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
    }

    void directory_cells()
    {
        auto placeholder = Dir::dummy_element();
        auto f = dfolder("data", {}, false);
        // Swaps the helper's own placeholder for one the test holds, so that its uuid can be
        // compared below.
        f->sub_elements = {placeholder};
        VMRDirectoryTreeModel m(nullptr, {f, dfile("a.csv", 10, std::nullopt), dfile("b.csv", 10, 0),
                                          dfile("c.csv", 10, 12345)});
        QAbstractItemModelTester t(&m, Fatal);
        // Row 1 has no row count and row 2 has a count of 0. Both cells stay empty, so a reader of
        // the table can't tell them apart.
        QCOMPARE(m.data(m.index(1, 3)).toString(), QString());
        QCOMPARE(m.data(m.index(2, 3)).toString(), QString());
        QCOMPARE(m.data(m.index(3, 3)).toString(), TextUtil::rows_to_text(12345));
        const QModelIndex p = m.index(0, 0, m.index(0, 0));
        QCOMPARE(m.data(p).toString(), QStringLiteral("Loading..."));
        // Without any flags the placeholder can be neither selected nor enabled, so a user can't
        // act on a row that stands for no file.
        QCOMPARE(m.flags(p), Qt::NoItemFlags);
        QCOMPARE(icon_key(m.data(p, Qt::DecorationRole)), icons_glbl().other_mini_icon().cacheKey());
        // The text is uuid, "##", key, "##". The placeholder's key is empty, so the two separators
        // meet and form "####".
        QCOMPARE(m.data(p, Qt::WhatsThisRole).toString(), placeholder->uuid + "####");
        // All four columns return the same text, so it can be read from whichever cell was hit.
        // For this row it ends in "##a.csv##".
        for (int c = 0; c < 4; ++c)
            QCOMPARE(m.data(m.index(1, c), Qt::WhatsThisRole).toString(), m.root_elements[1]->uuid + "##a.csv##");
        QVERIFY(!m.data(m.index(1, 0), Qt::ToolTipRole).isValid());
        QCOMPARE(m.headerData(3, Qt::Horizontal).toString(), QStringLiteral("Total Rows"));
        QVERIFY(!m.headerData(0, Qt::Vertical).isValid());
        QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
        QVERIFY(!m.headerData(4, Qt::Horizontal).isValid());
        QCOMPARE(VMRDirectoryTreeModel::COLUMN_INDEX_SIZE, 2);
    }

    void directory_load_state()
    {
        auto unloaded = dfolder("u", {}, false);
        auto empty_loaded = dfolder("e", {}, true);
        auto loaded = dfolder("l", {dfile("l/x")}, true);
        auto f = dfile("x");
        // The placeholder doesn't count as a sub-element: this folder holds one, yet
        // has_sub_element() is false.
        QVERIFY(unloaded->needs_load() && !unloaded->has_sub_element());
        // What decides here is the loaded flag, not the number of children: a folder that was
        // loaded and found empty isn't loaded again.
        QVERIFY(!empty_loaded->needs_load() && !empty_loaded->has_sub_element());
        QVERIFY(!loaded->needs_load() && loaded->has_sub_element());
        QVERIFY(!f->needs_load() && !f->has_sub_element());
        auto d = Dir::dummy_element();
        // Each call makes a new element with its own uuid, so the placeholders of two folders can
        // be told apart.
        QVERIFY(d->disabled && d->key.isEmpty() && !d->is_folder && d->uuid != Dir::dummy_element()->uuid);
    }

    void find_by_key_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("root_row");  // -1: not found
        QTest::newRow("exact") << "a/b.csv" << 1;
        QTest::newRow("other case") << "A/B.csv" << -1;
        // "a/c.csv" is the tail of the existing key "xa/c.csv". Keys must match as a whole, so
        // nothing is found.
        QTest::newRow("end of another key") << "a/c.csv" << -1;
        QTest::newRow("below an unloaded folder") << "u/in.csv" << -1;
        // The placeholder's key is empty, so an empty key matches it. It sits below the unloaded
        // folder "u", which is root row 0.
        QTest::newRow("empty finds the placeholder") << "" << 0;
    }
    void find_by_key()
    {
        QFETCH(QString, key);
        QFETCH(int, root_row);
        VMRDirectoryTreeModel m(nullptr, {dfolder("u", {}, false), dfile("a/b.csv"), dfile("a/B.csv"),
                                          dfile("xa/c.csv")});
        const QModelIndex found = m.find_by_key(key);
        if (root_row < 0) {
            QVERIFY(!found.isValid());
            return;
        }
        QVERIFY(found.isValid());
        // A hit may lie one level down, as the placeholder does, so it is lifted to its root
        // before the row is compared.
        const QModelIndex top = found.parent().isValid() ? found.parent() : found;
        QCOMPARE(top.row(), root_row);
    }

    void find_by_key_after_load()
    {
        auto u = dfolder("u", {}, false);
        VMRDirectoryTreeModel m(nullptr, {u});
        QAbstractItemModelTester t(&m, Fatal);
        QVERIFY(!m.find_by_key("u/in.csv").isValid());
        // The element is changed first and the model told afterwards. The sub-elements and the
        // loaded flag are set together, as needs_load() would otherwise still ask for a load.
        u->sub_elements = {dfile("u/in.csv")};
        u->children_loaded = true;
        m.refresh_children(m.index(0, 0), u->sub_elements);
        QCOMPARE(m.find_by_key("u/in.csv"), m.index(0, 0, m.index(0, 0)));
        // The placeholder went away with the refresh, so an empty key no longer finds anything.
        QVERIFY(!m.find_by_key("").isValid());
        VMRDirectoryTreeModel empty(nullptr, {});
        QVERIFY(!empty.find_by_key("x").isValid());
    }

    // ---- Cloud Workers
    void cloud_texts()
    {
        // An element with values unset or zero where possible. The argument order matters: unset
        // cores, a 1.0 that is read back from column 5, a total memory of 0.0 and an unset free
        // memory.
        CN e(NodeState::STOPPED, true, "n", "i", "t", std::nullopt, 1.0, 0.0, std::nullopt, 0.0, qint64(0),
             qint64(0), 0.0, std::nullopt, std::nullopt);
        // The ready flag wins over the state: even a stopped worker says "Ready!" when the flag is
        // set.
        QCOMPARE(e.ready_text, QStringLiteral("Ready!"));
        QCOMPARE(e.cpu_cores, 0.0);
        // Zero total memory still gives a text, unlike the zero percentages and disk sizes checked
        // below, which give none.
        QCOMPARE(e.total_mem_text.value(), QStringLiteral("0.0 GB"));
        QVERIFY(!e.free_mem_text);
        QVERIFY(!e.free_memory_percentage_text && !e.disk_total_text && !e.disk_free_text);
        QVERIFY(!e.disk_free_percentage_text);
        CN waiting(NodeState::RUNNING, false, "n", "i", "t", 4.0, 0.0, 16.0, 7.25, 45.5, qint64(2048), qint64(1024));
        QCOMPARE(waiting.ready_text, QStringLiteral("Waiting.."));
        QCOMPARE(waiting.total_mem_text.value(), QStringLiteral("16.0 GB"));
        // The decimals follow the value, with at least one: 16.0 becomes "16.0 GB" and 7.25
        // becomes "7.25 GB".
        QCOMPARE(waiting.free_mem_text.value(), QStringLiteral("7.25 GB"));
        QCOMPARE(waiting.free_memory_percentage_text.value(), QStringLiteral("45.5"));
        QCOMPARE(waiting.disk_total_text.value(), TextUtil::bytes_to_text(2048));
        CN idle(NodeState::STOPPED, false, "n", "i", "t");
        // Not being ready gives "Waiting.." for the running worker above, but no text for a
        // stopped one.
        QCOMPARE(idle.ready_text, QString());
        VMRCloudNodeTreeModel m(nullptr, {std::make_shared<CN>(e), std::make_shared<CN>(waiting)});
        QAbstractItemModelTester t(&m, Fatal);
        QCOMPARE(m.data(m.index(0, 5)).toDouble(), 1.0);
        // Column 5 passes 1.0 through as a number, but shows 0.0 as an empty text.
        QCOMPARE(m.data(m.index(1, 5)).toString(), QString());
        // The core count reaches the view as a double, not as a formatted text.
        QCOMPARE(m.data(m.index(1, 4)).typeId(), int(QMetaType::Double));
        QVERIFY(!m.data(m.index(0, 12)).isValid());
        QCOMPARE(m.data(m.index(0, 0)).toString(), velmoracore::node_state_text(NodeState::STOPPED));
        QCOMPARE(m.data(m.index(0, 14)).toString(), QStringLiteral("i"));
        QCOMPARE(m.headerData(12, Qt::Horizontal).toString(), QStringLiteral("Processes"));
        QCOMPARE(m.headerData(14, Qt::Horizontal).toString(), QStringLiteral("Instance Id"));
        QVERIFY(!m.headerData(15, Qt::Horizontal).isValid());
        QCOMPARE(VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_TOTAL, 9);
    }

    void cloud_disk_percentage_data()
    {
        QTest::addColumn<double>("pct");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("red");
        // The text rounds halves to the even neighbour: 12.5 gives "12", 13.5 gives "14", 8.5
        // gives "8" and 9.5 gives "10".
        QTest::newRow("12.5") << 12.5 << "12" << false;
        QTest::newRow("13.5") << 13.5 << "14" << false;
        // The colour is chosen from the raw value, not from the rounded text: 9.99 reads "10" but
        // is below 10 and so red, while 10.0 reads "10" and is green.
        QTest::newRow("9.99") << 9.99 << "10" << true;
        QTest::newRow("9.9") << 9.9 << "10" << true;
        QTest::newRow("10.0") << 10.0 << "10" << false;
        QTest::newRow("9.5") << 9.5 << "10" << true;
        QTest::newRow("8.5") << 8.5 << "8" << true;
        // Zero shows no text, yet the cell is still coloured red, as the value is below the limit.
        QTest::newRow("0.0") << 0.0 << "" << true;
    }
    void cloud_disk_percentage()
    {
        QFETCH(double, pct);
        QFETCH(QString, text);
        QFETCH(bool, red);
        // A running, ready worker has the state colour green, so a red cell here can only come
        // from the percentage.
        VMRCloudNodeTreeModel m(nullptr, {worker(NodeState::RUNNING, true, pct)});
        const QModelIndex cell = m.index(0, VMRCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE_PERCENTAGE);
        QCOMPARE(m.data(cell).toString(), text);
        const QColor colour = m.data(cell, Qt::ForegroundRole).value<QBrush>().color();
        QCOMPARE(colour, red ? QColor::fromString("red") : QColor::fromString("green"));
        // Other cells keep the state colour.
        QCOMPARE(m.data(m.index(0, 2), Qt::ForegroundRole).value<QBrush>().color(), QColor::fromString("green"));
    }

    void cloud_states_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("colour");
        // Running is the state where the ready flag is varied: a ready worker is green, one that
        // isn't ready looks like a pending or starting one.
        QTest::newRow("running ready") << int(NodeState::RUNNING) << true << "start" << "green";
        QTest::newRow("running waiting") << int(NodeState::RUNNING) << false << "start_orange" << "orange";
        QTest::newRow("pending") << int(NodeState::PENDING) << false << "start_orange" << "orange";
        QTest::newRow("starting") << int(NodeState::STARTING) << false << "start_orange" << "orange";
        QTest::newRow("stopping") << int(NodeState::STOPPING) << false << "stop" << "darkGray";
        QTest::newRow("shutting down") << int(NodeState::SHUTTING_DOWN) << false << "stop" << "darkGray";
        QTest::newRow("stopped") << int(NodeState::STOPPED) << false << "stop" << "gray";
        QTest::newRow("terminated") << int(NodeState::TERMINATED) << false << "terminate" << "gray";
        QTest::newRow("unknown") << int(NodeState::UNKNOWN) << false << "" << "gray";
    }
    void cloud_states()
    {
        QFETCH(int, state);
        QFETCH(bool, ready);
        QFETCH(QString, icon);
        QFETCH(QString, colour);
        // The state travels through the table as an int and is cast back here.
        VMRCloudNodeTreeModel m(nullptr, {worker(NodeState(state), ready)});
        IconManager &i = icons_glbl();
        const QVariant deco = m.data(m.index(0, 0), Qt::DecorationRole);
        const QMap<QString, qint64> keys{{"start", i.start_icon().cacheKey()},
                                         {"start_orange", i.start_orange_icon().cacheKey()},
                                         {"stop", i.stop_icon().cacheKey()},
                                         {"terminate", i.terminate_icon().cacheKey()}};
        // An unknown state must give no decoration at all, rather than a variant that holds a null
        // icon.
        if (icon.isEmpty())
            QVERIFY(!deco.isValid());
        else
            QCOMPARE(icon_key(deco), keys[icon]);
        QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
        // Read from column 3 to show that the state colour is not limited to the cell with the
        // icon.
        QCOMPARE(m.data(m.index(0, 3), Qt::ForegroundRole).value<QBrush>().color(), QColor::fromString(colour));
    }

    void cloud_hashes()
    {
        // Varies free memory, free disk and one optional count, and keeps the rest fixed, so two
        // hashes can differ only through these.
        auto base = [](double free_mem, qint64 disk_free, std::optional<int> workers = 1) {
            return std::make_shared<CN>(NodeState::RUNNING, true, "w", "i-1", "m5", 2.0, 0.0, 16.0, free_mem,
                                        50.0, qint64(1000), disk_free, 20.0, workers, 4);
        };
        // Two separately built elements with equal values must hash alike, so the hash can't
        // depend on object identity.
        QCOMPARE(base(8.0, 10)->hash(), base(8.0, 10)->hash());
        QVERIFY(base(8.0, 10)->hash() != base(7.0, 10)->hash());
        QVERIFY(base(8.0, 10)->hash() != base(8.0, 11)->hash());
        // An unset count must not hash like the default of 1.
        QVERIFY(base(8.0, 10)->hash() != base(8.0, 10, std::nullopt)->hash());
        VMRCloudNodeTreeModel a(nullptr, {base(8.0, 10)}), b(nullptr, {base(8.0, 10)}), c(nullptr, {base(7.0, 10)});
        // The model's hash follows its elements, so comparing two models by hash shows whether
        // their content differs without walking the rows.
        QCOMPARE(a.hash(), b.hash());
        QVERIFY(a.hash() != c.hash());
        // The result is an ordered list of pairs, so positions matter: the state comes first, as
        // its name and not its number, and the instance id comes last.
        const auto d = base(8.0, 10)->to_dict();
        QCOMPARE(d.size(), std::size_t(11));
        QCOMPARE(d[0].first, QStringLiteral("state"));
        QCOMPARE(d[0].second.toString(), QStringLiteral("RUNNING"));
        QCOMPARE(d[10].first, QStringLiteral("instance_id"));
    }

    // ---- explorer connections
    void explore_connections()
    {
        // The region gets a long name and a fixed uuid, so the checks can tell which fields the
        // element takes over. It shows "US East", not "us-east-1".
        auto region = std::make_shared<velmoracore::AWSRegion>("us-east-1");
        region->uuid = "region-uuid";
        region->long_name = "US East";
        auto r = ExploreConnTreeElement::create_region_element(region);
        QCOMPARE(r->name, QStringLiteral("US East"));
        QCOMPARE(r->uuid, QStringLiteral("region-uuid"));
        QVERIFY(r->is_region() && !r->is_connection());
        // Both elements share the fixed uuid "LAUNCH_NEW", so this uuid is not unique within a
        // tree.
        auto l1 = ExploreConnTreeElement::create_launch_new_element(region);
        auto l2 = ExploreConnTreeElement::create_launch_new_element(region);
        QCOMPARE(l1->uuid, QStringLiteral("LAUNCH_NEW"));
        QCOMPARE(l1->name, QStringLiteral("New Worker"));
        QVERIFY(l1->is_launch_new());
        auto dir = std::make_shared<ExploreConnTreeElement>("folder", region, ExploreConnTreeElementType::DIRECTORY);
        // A directory answers false to all the kind checks, worker and non-worker connection
        // included, so a false from one of them doesn't imply the other.
        QVERIFY(!dir->is_region() && !dir->is_connection() && !dir->is_launch_new() && !dir->disabled);
        QVERIFY(!dir->is_worker_connection() && !dir->is_non_worker_connection() && dir->icon.isNull());
        r->sub_elements = {l1, dir};
        ExploreConnTreeModel m(nullptr, {r, l2});
        QAbstractItemModelTester t(&m, Fatal);
        // One "LAUNCH_NEW" element lies below root row 0, the other is root row 1. The search
        // returns the nested one, so it goes down into a root's children before it moves to the
        // next root.
        QCOMPARE(m.find_by_uuid("LAUNCH_NEW"), m.index(0, 0, m.index(0, 0)));
        QCOMPARE(icon_key(m.data(m.index(0, 0, m.index(0, 0)), Qt::DecorationRole)), icons_glbl().launch_icon().cacheKey());
        QVERIFY(!m.data(m.index(1, 0, m.index(0, 0)), Qt::DecorationRole).isValid());
        QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Connections"));
        QVERIFY(!m.headerData(1, Qt::Horizontal).isValid());
        QCOMPARE(m.columnCount(m.index(0, 0)), 1);
    }

    void explore_from_defined_connection_data()
    {
        QTest::addColumn<bool>("conf");
        QTest::addColumn<bool>("model");
        QTest::addColumn<bool>("workflow");
        QTest::addColumn<bool>("worker");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("disabled");
        // The flags overlap on purpose to fix the order in which an icon is chosen: connection
        // conf, then model, then workflow. The element also stays enabled although ready is false,
        // since it isn't a worker.
        QTest::newRow("conf beats model") << true << true << false << false << false << "conf" << false;
        QTest::newRow("model beats workflow") << false << true << true << false << true << "model" << false;
        QTest::newRow("workflow") << false << false << true << false << true << "airflow" << false;
        QTest::newRow("no icon") << false << false << false << false << true << "" << false;
        // Only a worker connection that isn't ready is disabled; the rows without a worker stay
        // enabled whatever their ready flag says.
        QTest::newRow("worker not ready") << true << false << false << true << false << "conf" << true;
        QTest::newRow("worker ready") << true << false << false << true << true << "conf" << false;
    }
    void explore_from_defined_connection()
    {
        QFETCH(bool, conf);
        QFETCH(bool, model);
        QFETCH(bool, workflow);
        QFETCH(bool, worker);
        QFETCH(bool, ready);
        QFETCH(QString, icon);
        QFETCH(bool, disabled);
        velmoracore::DefinedConnection c;
        c.uuid = "conn-uuid";
        c.region = std::make_shared<velmoracore::LocalRegion>("local");
        if (conf)
            c.conn_conf = std::make_shared<velmoracore::ConnConf>(velmoracore::VMRConn::LOCAL_FILE);
        c.is_model_connection = model;
        c.is_workflow_connection = workflow;
        c.is_worker_node = worker;
        c.ready = ready;
        // A worker connection needs an instance id, or creating the element throws, as
        // element_checks() shows.
        if (worker)
            c.node_instance_id = "i-9";
        auto e = ExploreConnTreeElement::create_from_defined_connection("name", c);
        QCOMPARE(e->uuid, QStringLiteral("conn-uuid"));
        QCOMPARE(e->region, c.region);
        QCOMPARE(e->is_worker_connection(), worker);
        QCOMPARE(e->is_non_worker_connection(), !worker);
        QVERIFY(e->is_connection());
        QCOMPARE(e->disabled, disabled);
        IconManager &i = icons_glbl();
        // Stays 0 for the conf and empty cases, which are compared in their own branches below and
        // never read it.
        qint64 want = 0;
        if (icon == "model")
            want = i.model_icon().cacheKey();
        else if (icon == "airflow")
            want = i.airflow_icon().cacheKey();
        if (icon.isEmpty())
            QVERIFY(e->icon.isNull());
        else if (icon == "conf")  // built anew on each lookup: compare the pictures
            QCOMPARE(e->icon.pixmap(16).toImage(),
                     i.get_icon_by_conn_type(velmoracore::VMRConn::LOCAL_FILE).pixmap(16).toImage());
        else
            QCOMPARE(e->icon.cacheKey(), want);
    }

    void element_checks()
    {
        // The instance id is left unset. QFAIL is reached only if the call returns normally, so a
        // missing exception fails the test.
        velmoracore::DefinedConnection c;
        c.is_worker_node = true;
        try {
            ExploreConnTreeElement::create_from_defined_connection("x", c);
            QFAIL("a worker connection without instance id was accepted");
        } catch (const velmoracore::AssertionError &e) {
            QCOMPARE(e.message(), QStringLiteral("node_instance_id must be provided for worker connection"));
        }
        try {
            // Built with no name, prefix or model, leaving nothing from which a kind or a display
            // name could be taken.
            ModelLocationTreeElement e;
            QFAIL("an element without name, prefix or model was accepted");
        } catch (const velmoracore::AssertionError &e) {
            QCOMPARE(e.message(), QStringLiteral("name or model_meta or model_prefix must be assigned"));
        }
    }

    // ---- file transfers
    void transfer_percentage_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<int>("pct");
        // In floating point 29 / 100.0 * 100 comes out just below 29 and would be cut to 28. The
        // row for 57 of 100 catches the same error.
        QTest::newRow("29 of 100") << qint64(100) << qint64(29) << 29;
        QTest::newRow("1 of 3") << qint64(3) << qint64(1) << 33;
        QTest::newRow("57 of 100") << qint64(100) << qint64(57) << 57;
        // The percentage is cut, not rounded: 99.9 gives 99, so an unfinished transfer doesn't
        // read 100.
        QTest::newRow("999 of 1000") << qint64(1000) << qint64(999) << 99;
        QTest::newRow("all") << qint64(100) << qint64(100) << 100;
        QTest::newRow("none") << qint64(5) << qint64(0) << 0;
        // More bytes than the size are capped at 100, where the plain ratio would give 150.
        QTest::newRow("1500 of 1000") << qint64(1000) << qint64(1500) << 100;
        // A size of 0 counts as complete, which also avoids a division by zero.
        QTest::newRow("empty file") << qint64(0) << qint64(7) << 100;
        QTest::newRow("huge file") << qint64(1) << qint64(0) << 0;
    }
    void transfer_percentage()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, done);
        QFETCH(int, pct);
        VMRFileTransferTreeElement e("f", size, 0.0);
        e.increment_completed_size(done);
        QCOMPARE(e.completed_percentage(), pct);
        // Half of 2^60 bytes times 100 is about 5.8e19, beyond the qint64 maximum of about 9.2e18.
        // Multiplying before dividing in qint64 would overflow; the result must still be 50.
        VMRFileTransferTreeElement big("b", qint64(1) << 60, 0.0);
        big.increment_completed_size((qint64(1) << 59) + 1);
        QCOMPARE(big.completed_percentage(), 50);
    }

    void transfer_model()
    {
        auto child = std::make_shared<VMRFileTransferTreeElement>("dir/c.bin", 10, 0.0);
        auto a = std::make_shared<VMRFileTransferTreeElement>("a.bin", 1000, 1700000000.5);
        // Shares its path with the element above, to show which of two equal paths receives the
        // progress.
        auto dup = std::make_shared<VMRFileTransferTreeElement>("a.bin", 1000, 0.0);
        auto empty = std::make_shared<VMRFileTransferTreeElement>("e.bin", 0, 0.0);
        auto parent = std::make_shared<VMRFileTransferTreeElement>("dir", 10, 0.0,
                                                                   std::vector<VMRFileTransferTreeElement::Ptr>{child});
        VMRFileTransferTreeModel m(nullptr, {a, dup, empty, parent});
        QAbstractItemModelTester t(&m, Fatal);
        QTreeView view;
        view.setModel(&m);
        // The spies are created after the model is built, so they count only what the steps below
        // cause.
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
        // An empty file shows no size, yet its completed column reads 100.
        QCOMPARE(m.data(m.index(2, 1)).toString(), QString());
        QCOMPARE(m.data(m.index(2, 3)).toInt(), 100);
        QCOMPARE(m.data(m.index(0, 3)).typeId(), int(QMetaType::Int));
        // A local time carries no zone, so no empty brackets follow it.
        QVERIFY(!m.data(m.index(0, 2)).toString().endsWith(")"));
        QVERIFY(m.data(m.index(0, 2)).toString().contains("  "));
        QCOMPARE(m.data(m.index(0, 2), Qt::WhatsThisRole).toString(), QStringLiteral("a.bin"));
        QVERIFY(!m.data(m.index(0, 4)).isValid());
        QVERIFY(!m.data(m.index(0, 0), Qt::DecorationRole).isValid());
        // This model doesn't find its elements by uuid; progress is addressed by path instead,
        // which is also what the WhatsThis role returns.
        QVERIFY(!m.find_by_uuid(a->uuid).isValid());
        QCOMPARE(m.headerData(3, Qt::Horizontal).toString(), QStringLiteral("Completed %"));

        // 290 of 1000 bytes make 29 percent. The change is reported once for row 0, ending at the
        // percentage column, and without a model reset, which would make views drop their
        // selection and expanded rows.
        m.increment_completed_size("a.bin", 290);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].value<QModelIndex>().row(), 0);
        QCOMPARE(changed[0][1].value<QModelIndex>(), m.index(0, 3));
        QCOMPARE(reset.size(), 0);
        QCOMPARE(m.data(m.index(0, 3)).toInt(), 29);
        // Of two equal paths the first row gets the bytes, and the second stays at 0.
        QCOMPARE(dup->completed_size, 0);
        m.increment_completed_size("dir/c.bin", 5);
        QCOMPARE(child->completed_size, 5);
        // A nested element is found by its full path, and its signal carries the parent's index
        // (row 3), not a root position.
        QCOMPARE(changed[1][0].value<QModelIndex>().parent(), m.index(3, 0));
        // Another case, a shortened path and a trailing slash must all miss. Misses are silent:
        // the signal count stays at 2.
        for (const QString &miss : {"A.bin", "a.bi", "a.bin/"})
            m.increment_completed_size(miss, 1);
        QCOMPARE(changed.size(), 2);
        QVERIFY(!m.all_completed());
        // Reported as one model reset. The root a.bin goes back to 0 while the nested child keeps
        // its 5 bytes, and the empty file still reads 100.
        m.reset_file_transfer_rates();
        QCOMPARE(reset.size(), 1);
        QCOMPARE(a->completed_size, 0);
        QCOMPARE(child->completed_size, 5);
        QCOMPARE(m.data(m.index(2, 3)).toInt(), 100);
        // After a row goes, the path table follows.
        m.delete_node(m.index(0, 0));
        // With the first a.bin deleted, the path now leads to its duplicate, which takes all 1000
        // bytes. A stale table would still point at the removed element.
        m.increment_completed_size("a.bin", 1000);
        QCOMPARE(dup->completed_size, 1000);
        VMRFileTransferTreeModel none(nullptr, {});
        // An unknown path on a model without rows must simply do nothing.
        none.increment_completed_size("a.bin", 1);
    }

    // ---- model locations
    void model_location_kinds_data()
    {
        QTest::addColumn<bool>("has_name");
        QTest::addColumn<bool>("has_prefix");
        QTest::addColumn<bool>("has_model");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        // The kind is settled by a model first, then a prefix, then a bare name. The display name
        // has its own order: a given name, then the model's name, then the prefix key "a/b".
        QTest::newRow("model and name") << true << true << true << "MODEL" << "given";
        QTest::newRow("model alone") << false << false << true << "MODEL" << "model-name";
        QTest::newRow("model and prefix") << false << true << true << "MODEL" << "model-name";
        QTest::newRow("prefix and name") << true << true << false << "PREFIX" << "given";
        QTest::newRow("prefix alone") << false << true << false << "PREFIX" << "a/b";
        QTest::newRow("name alone") << true << false << false << "PREFIX_PART" << "given";
    }
    void model_location_kinds()
    {
        QFETCH(bool, has_name);
        QFETCH(bool, has_prefix);
        QFETCH(bool, has_model);
        QFETCH(QString, kind);
        QFETCH(QString, name);
        auto prefix = std::make_shared<velmoracore::ModelPrefix>();
        prefix->key = "a/b";
        auto meta = std::make_shared<velmoracore::ModelMeta>();
        meta->name = "model-name";
        // Both objects exist in each run, but are handed over only when the row asks for them;
        // nullptr and nullopt mean absent.
        ModelLocationTreeElement e(has_name ? std::optional<QString>("given") : std::nullopt,
                                   has_prefix ? prefix : nullptr, has_model ? meta : nullptr);
        QCOMPARE(to_string(e.element_type), kind);
        QCOMPARE(e.name.value(), name);
        QCOMPARE(e.is_model(), kind == "MODEL");
        QCOMPARE(e.is_model_prefix(), kind == "PREFIX");
        // A name that is set but empty still counts as given, so the element is a PREFIX_PART and
        // no assertion is raised.
        ModelLocationTreeElement empty_name(QString(""));
        QCOMPARE(to_string(empty_name.element_type), QStringLiteral("PREFIX_PART"));
    }

    void model_location_load_rules_data()
    {
        QTest::addColumn<QString>("kind");      // PREFIX or PREFIX_PART
        QTest::addColumn<QString>("children");  // L placeholder, M model, P part
        QTest::addColumn<bool>("has_load");
        QTest::addColumn<bool>("needs_load");
        QTest::newRow("prefix, placeholder") << "PREFIX" << "L" << true << true;
        // A prefix without children still needs a load, whereas a part without children, further
        // down, doesn't.
        QTest::newRow("prefix, none") << "PREFIX" << "" << false << true;
        QTest::newRow("prefix, parts") << "PREFIX" << "P" << false << true;
        // A placeholder next to another child no longer counts as the load element, so has_load is
        // false here.
        QTest::newRow("prefix, placeholder and part") << "PREFIX" << "LP" << false << true;
        // A model among the children marks the prefix as loaded; parts alone, as in the row above,
        // don't.
        QTest::newRow("prefix, model") << "PREFIX" << "PM" << false << false;
        QTest::newRow("part, placeholder") << "PREFIX_PART" << "L" << true << true;
        QTest::newRow("part, none") << "PREFIX_PART" << "" << false << false;
        QTest::newRow("part, model") << "PREFIX_PART" << "M" << false << false;
    }
    void model_location_load_rules()
    {
        QFETCH(QString, kind);
        QFETCH(QString, children);
        QFETCH(bool, has_load);
        QFETCH(bool, needs_load);
        std::vector<ModelLocationTreeElement::Ptr> subs;
        for (QChar c : children) {
            if (c == 'L')
                subs.push_back(ModelLocationTreeElement::create_loading_element());
            else if (c == 'M')
                subs.push_back(std::make_shared<ModelLocationTreeElement>(std::nullopt, nullptr,
                                                                          std::make_shared<velmoracore::ModelMeta>()));
            else
                subs.push_back(std::make_shared<ModelLocationTreeElement>(QString("part")));
        }
        auto prefix = std::make_shared<velmoracore::ModelPrefix>();
        // Only the prefix argument separates the two kinds; the name "e" is given in both cases.
        ModelLocationTreeElement e(QString("e"), kind == "PREFIX" ? prefix : nullptr, nullptr, subs);
        QCOMPARE(e.has_load_element(), has_load);
        QCOMPARE(e.needs_load(), needs_load);
        // Adding drops the placeholder only when it is the one child.
        const std::size_t before = e.sub_elements.size();
        auto added = std::make_shared<ModelLocationTreeElement>(QString("new"));
        e.add_sub_element(added);
        // A lone "L" is replaced, so the size stays 1. For "LP" nothing is dropped and the size
        // goes from 2 to 3.
        QCOMPARE(e.sub_elements.size(), has_load ? std::size_t(1) : before + 1);
        QCOMPARE(e.sub_elements.back(), added);
    }

    void model_location_model()
    {
        auto l1 = ModelLocationTreeElement::create_loading_element();
        auto l2 = ModelLocationTreeElement::create_loading_element();
        // Placeholders get separate uuids, so a lookup by uuid can't confuse those of two
        // prefixes.
        QVERIFY(l1->uuid != l2->uuid && l1->disabled && l2->disabled);
        QCOMPARE(l1->name.value(), QStringLiteral("Loading.."));
        QVERIFY(!l1->is_model_prefix() && !l1->is_model());
        auto prefix = std::make_shared<velmoracore::ModelPrefix>();
        prefix->key = "p";
        auto p = std::make_shared<ModelLocationTreeElement>(std::nullopt, prefix, nullptr,
                                                            std::vector<ModelLocationTreeElement::Ptr>{l1});
        auto model = std::make_shared<ModelLocationTreeElement>(std::nullopt, nullptr,
                                                                std::make_shared<velmoracore::ModelMeta>(
                                                                    velmoracore::ModelMeta{"id", "m", {}}));
        ModelLocationTreeModel m(nullptr, {p, std::make_shared<ModelLocationTreeElement>(QString("part")), model});
        QAbstractItemModelTester t(&m, Fatal);
        IconManager &i = icons_glbl();
        QCOMPARE(icon_key(m.data(m.index(0, 0), Qt::DecorationRole)), i.folder_mini_icon().cacheKey());
        // A part without a prefix object gets the same folder icon as a prefix; only a model looks
        // different.
        QCOMPARE(icon_key(m.data(m.index(1, 0), Qt::DecorationRole)), i.folder_mini_icon().cacheKey());
        QCOMPARE(icon_key(m.data(m.index(2, 0), Qt::DecorationRole)), i.model_icon().cacheKey());
        const QModelIndex loading = m.index(0, 0, m.index(0, 0));
        // Here the placeholder has no icon, unlike the one in the directory tree, which gets the
        // icon for other files.
        QVERIFY(!m.data(loading, Qt::DecorationRole).isValid());
        QCOMPARE(m.flags(loading), Qt::NoItemFlags);
        QCOMPARE(m.data(m.index(2, 0)).toString(), QStringLiteral("m"));
        QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
        QVERIFY(!m.headerData(1, Qt::Horizontal).isValid());
        // Fetched models replace the placeholder.
        p->sub_elements = {model};
        // The new children are set on the element before the refresh, and the same list is passed
        // on. The parent index is looked up by uuid, so this step doesn't rely on a fixed row.
        m.refresh_children(m.find_by_uuid(p->uuid), p->sub_elements);
        QCOMPARE(m.data(m.index(0, 0, m.index(0, 0))).toString(), QStringLiteral("m"));
        // The prefix now holds a model child, which ends its need to load.
        QVERIFY(!p->needs_load());
    }

    // ---- workflows
    void workflows()
    {
        using WE = WorkflowTreeElement;
        // A DAG below another DAG, to show that not only folders can have children.
        auto dag_child = std::make_shared<WE>("inner", "", WorkflowTreeElementType::DAG);
        auto dag = std::make_shared<WE>("dag1", "Daily", WorkflowTreeElementType::DAG, std::vector<WE::Ptr>{dag_child});
        auto root = std::make_shared<WE>("DAGs", "", WorkflowTreeElementType::FOLDER, std::vector<WE::Ptr>{dag});
        // A folder without children gets no placeholder: its row count is 0 below.
        auto lone = std::make_shared<WE>("empty", "", WorkflowTreeElementType::FOLDER);
        WorkflowTreeModel m(nullptr, {root, lone});
        QAbstractItemModelTester t(&m, Fatal);
        IconManager &i = icons_glbl();
        QCOMPARE(m.data(m.index(0, 0)).toString(), QStringLiteral("DAGs"));
        QCOMPARE(m.data(m.index(0, 1)).toString(), QString());
        QCOMPARE(icon_key(m.data(m.index(0, 0), Qt::DecorationRole)), i.folder_mini_icon().cacheKey());
        // As in the other trees, the icon is given for column 0 only.
        QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
        const QModelIndex d = m.index(0, 0, m.index(0, 0));
        // The icon follows the element type and not the position or the number of children: the
        // DAG gets its own icon although it has a child like a folder.
        QCOMPARE(icon_key(m.data(d, Qt::DecorationRole)), i.airflow_icon().cacheKey());
        QCOMPARE(m.rowCount(d), 1);
        QCOMPARE(m.rowCount(m.index(1, 0)), 0);
        QCOMPARE(icon_key(m.data(m.index(1, 0), Qt::DecorationRole)), i.folder_mini_icon().cacheKey());
        QCOMPARE(m.find_by_uuid(dag->uuid), d);
        QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Key"));
        QCOMPARE(m.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Name"));
        QVERIFY(!m.headerData(1, Qt::Vertical).isValid());
        QCOMPARE(to_string(WorkflowTreeElementType::DAG), QStringLiteral("DAG"));
    }
};

// Icons and the QTreeView need an application object, which this macro creates before it runs the
// slots.
QTEST_MAIN(TstTreeFamilies)
#include "tst_tree_families.moc"
