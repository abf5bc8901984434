// Tree framework: node building, index/parent/rowCount under Qt's model checks, the structure
// operations and their row signals, flags, searches by uuid, hashes, and the tree view that
// drops presses on disabled entries.
#include "app/outline_structures/directory_tree.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "app/outline_structures/workflow_tree.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QApplication>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;

namespace {
using W = WorkflowTreeElement;
using WT = WorkflowTreeElementType;

W::Ptr wf(const QString &key, std::vector<W::Ptr> subs = {}, WT type = WT::FOLDER)
{
    return std::make_shared<W>(key, key + "-name", type, std::move(subs));
}

// r0 (a, b, c), r1 (d (e)), r2
std::vector<W::Ptr> fixture()
{
    return {wf("r0", {wf("a", {}, WT::DAG), wf("b", {}, WT::DAG), wf("c", {}, WT::DAG)}),
            wf("r1", {wf("d", {wf("e", {}, WT::DAG)})}), wf("r2")};
}

QString key_at(const QAbstractItemModel &m, const QModelIndex &i)
{
    return m.data(i.siblingAtColumn(0), Qt::DisplayRole).toString();
}

using Dir = VMRDirectoryTreeElement;
Dir::Ptr folder_not_loaded(const QString &key)
{
    return std::make_shared<Dir>(key, key, QString(), std::nullopt, true, std::nullopt,
                                 std::vector<Dir::Ptr>{Dir::dummy_element()}, false);
}
Dir::Ptr file(const QString &key)
{
    return std::make_shared<Dir>(key, key, QString(), 10, false, std::nullopt, std::vector<Dir::Ptr>{}, true);
}
} // namespace

class TstTreeFramework : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void element_identity()
    {
        W a("k", "n", WT::DAG), b("k", "n", WT::DAG);
        static const QRegularExpression uuid_re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$");
        QVERIFY(uuid_re.match(a.uuid).hasMatch());
        QVERIFY(a.uuid != b.uuid);
        TreeElement given(QStringLiteral("My-Id"));
        QCOMPARE(given.uuid, QStringLiteral("My-Id"));
        QVERIFY(!given.disabled);
    }

    void nodes_mirror_elements()
    {
        WorkflowTreeModel m(nullptr, fixture());
        QAbstractItemModelTester t(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QCOMPARE(m.rowCount(), 3);
        const QModelIndex r0 = m.index(0, 0);
        QCOMPARE(m.rowCount(r0), 3);
        QCOMPARE(m.rowCount(m.index(2, 0)), 0);
        for (int i = 0; i < 3; ++i) {
            TreeNode *n = TreeModel::get_node(m.index(i, 0, r0));
            QCOMPARE(n->row, i);
            QCOMPARE(n->parent, TreeModel::get_node(r0));
        }
        QVERIFY(TreeModel::get_node(QModelIndex()) == nullptr);
        QCOMPARE(m.parent(m.index(0, 0, r0)), r0);
        QVERIFY(!m.parent(r0).isValid());
        // The parent of a grandchild carries the parent's own row.
        const QModelIndex d = m.index(0, 0, m.index(1, 0));
        QCOMPARE(m.parent(m.index(0, 0, d)).row(), 0);
        QCOMPARE(m.columnCount(r0), 2);
        QCOMPARE(m.columnCount(), 2);
    }

    void index_where_no_node_exists()
    {
        WorkflowTreeModel m(nullptr, fixture());
        const QModelIndex r0 = m.index(0, 0);
        // Past the end under a node with children: its last child.
        QCOMPARE(key_at(m, m.index(5, 0, r0)), QStringLiteral("c"));
        QVERIFY(!m.index(0, 0, m.index(2, 0)).isValid());
        QVERIFY(!m.index(-1, 0, r0).isValid());
        QVERIFY(!m.index(-1, 0).isValid());
        QVERIFY(!m.index(3, 0).isValid());
        WorkflowTreeModel empty(nullptr, {});
        QCOMPARE(empty.rowCount(), 0);
        QVERIFY(!empty.index(0, 0).isValid());
        QVERIFY(!empty.find_by_uuid("x").isValid());
        // An index of another model is never read as ours.
        WorkflowTreeModel other(nullptr, fixture());
        QCOMPARE(m.rowCount(other.index(0, 0)), 0);
        QVERIFY(!m.data(other.index(0, 0)).isValid());
        QCOMPARE(m.flags(other.index(0, 0)), Qt::NoItemFlags);
    }

    void refresh_children_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("children");
        QTest::addColumn<QList<QList<int>>>("removed");
        QTest::addColumn<QList<QList<int>>>("inserted");
        QTest::newRow("placeholder, three") << 1 << 3 << QList<QList<int>>{{0, 0}} << QList<QList<int>>{{0, 2}};
        QTest::newRow("placeholder, none") << 1 << 0 << QList<QList<int>>{{0, 0}} << QList<QList<int>>{};
        QTest::newRow("childless, two") << 0 << 2 << QList<QList<int>>{} << QList<QList<int>>{{0, 1}};
    }
    void refresh_children()
    {
        QFETCH(int, before);
        QFETCH(int, children);
        QFETCH(QList<QList<int>>, removed);
        QFETCH(QList<QList<int>>, inserted);
        auto f = before ? folder_not_loaded("f") : std::make_shared<Dir>("f", "f", QString(), std::nullopt, true,
                                                                       std::nullopt, std::vector<Dir::Ptr>{}, true);
        const std::vector<Dir::Ptr> original_subs = f->sub_elements;
        VMRDirectoryTreeModel m(nullptr, {f, file("g")});
        QAbstractItemModelTester t(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy rem(&m, &QAbstractItemModel::rowsAboutToBeRemoved);
        QSignalSpy ins(&m, &QAbstractItemModel::rowsAboutToBeInserted);
        std::vector<Dir::Ptr> fresh;
        for (int i = 0; i < children; ++i)
            fresh.push_back(i == 0 ? folder_not_loaded(QString("f/s%1").arg(i)) : file(QString("f/s%1").arg(i)));
        const QModelIndex fi = m.index(0, 0);
        m.refresh_children(fi, fresh);
        QList<QList<int>> got_rem, got_ins;
        for (const auto &s : rem) {
            QCOMPARE(s[0].value<QModelIndex>(), fi);
            got_rem.append({s[1].toInt(), s[2].toInt()});
        }
        for (const auto &s : ins) {
            QCOMPARE(s[0].value<QModelIndex>(), fi);
            got_ins.append({s[1].toInt(), s[2].toInt()});
        }
        QCOMPARE(got_rem, removed);
        QCOMPARE(got_ins, inserted);
        QCOMPARE(m.rowCount(fi), children);
        for (int i = 0; i < children; ++i)
            QCOMPARE(TreeModel::get_node(m.index(i, 0, fi))->row, i);
        if (children)  // the new folder brings its own placeholder child
            QCOMPARE(m.rowCount(m.index(0, 0, fi)), 1);
        QCOMPARE(f->sub_elements, original_subs);
    }

    void add_child_announces_one_row()
    {
        auto elements = fixture();
        WorkflowTreeModel m(nullptr, elements);
        QAbstractItemModelTester t(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy ins(&m, &QAbstractItemModel::rowsInserted);
        const QModelIndex r0 = m.index(0, 0);
        m.add_child(r0, wf("new", {wf("deep")}));
        QCOMPARE(ins.size(), 1);
        QCOMPARE(ins[0][1].toInt(), 3);
        QCOMPARE(ins[0][2].toInt(), 3);
        QCOMPARE(TreeModel::get_node(m.index(3, 0, r0))->row, 3);
        QCOMPARE(m.rowCount(m.index(3, 0, r0)), 1);
        QCOMPARE(elements[0]->sub_elements.size(), std::size_t(3));
    }

    void delete_node_renumbers_siblings()
    {
        // The middle root: r2 moves up to row 1.
        WorkflowTreeModel m2(nullptr, fixture());
        QAbstractItemModelTester t2(&m2, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy rem2(&m2, &QAbstractItemModel::rowsRemoved);
        m2.delete_node(m2.index(1, 0));
        QCOMPARE(rem2.size(), 1);
        QVERIFY(!rem2[0][0].value<QModelIndex>().isValid());
        QCOMPARE(rem2[0][1].toInt(), 1);
        QCOMPARE(m2.rowCount(), 2);
        QCOMPARE(key_at(m2, m2.index(1, 0)), QStringLiteral("r2"));
        QCOMPARE(TreeModel::get_node(m2.index(1, 0))->row, 1);
        // A child: later siblings' parents and rows stay right.
        const QModelIndex r0 = m2.index(0, 0);
        m2.delete_node(m2.index(1, 0, r0));
        QCOMPARE(rem2.size(), 2);
        QCOMPARE(rem2[1][0].value<QModelIndex>(), r0);
        QCOMPARE(m2.rowCount(r0), 2);
        const QModelIndex c = m2.index(1, 0, r0);
        QCOMPARE(key_at(m2, c), QStringLiteral("c"));
        QCOMPARE(m2.parent(c), r0);
        QCOMPARE(TreeModel::get_node(c)->row, 1);
        // The grandchild of a moved node reports that node at its new row.
        WorkflowTreeModel m3(nullptr, fixture());
        QAbstractItemModelTester t3(&m3, QAbstractItemModelTester::FailureReportingMode::Fatal);
        m3.delete_node(m3.index(0, 0));
        const QModelIndex e = m3.index(0, 0, m3.index(0, 0, m3.index(0, 0)));
        QCOMPARE(key_at(m3, e), QStringLiteral("e"));
        QCOMPARE(m3.parent(m3.parent(e)), m3.index(0, 0));
    }

    void flags_data()
    {
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("flags");
        QTest::newRow("enabled") << false << true << int(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QTest::newRow("disabled") << true << true << 0;
        QTest::newRow("invalid") << false << false << 0;
    }
    void flags()
    {
        QFETCH(bool, disabled);
        QFETCH(bool, valid);
        QFETCH(int, flags);
        auto e = wf("x");
        e->disabled = disabled;
        WorkflowTreeModel m(nullptr, {e});
        QCOMPARE(int(m.flags(valid ? m.index(0, 1) : QModelIndex())), flags);
    }

    void find_by_uuid()
    {
        auto elements = fixture();
        WorkflowTreeModel m(nullptr, elements);
        const QString e_uuid = elements[1]->sub_elements[0]->sub_elements[0]->uuid;
        // Below a node no view has expanded, written in capitals.
        QCOMPARE(key_at(m, m.find_by_uuid(e_uuid.toUpper())), QStringLiteral("e"));
        QVERIFY(!m.find_by_uuid(QString()).isValid());
        // A uuid that begins another one does not find it.
        auto longer = std::make_shared<W>("L", "", WT::DAG);
        auto shorter = std::make_shared<W>("S", "", WT::DAG);
        longer->uuid = "abc-123";
        shorter->uuid = "abc";
        WorkflowTreeModel m2(nullptr, {longer, shorter});
        QCOMPARE(key_at(m2, m2.find_by_uuid("abc")), QStringLiteral("S"));
        QVERIFY(!m2.find_by_uuid("ab").isValid());
        // The first launch-style duplicate in tree order wins.
        auto dup1 = wf("first"), dup2 = wf("second");
        dup1->uuid = dup2->uuid = "same";
        WorkflowTreeModel m3(nullptr, {wf("p", {dup1}), dup2});
        QCOMPARE(key_at(m3, m3.find_by_uuid("same")), QStringLiteral("first"));
        // The file family's "uuid##key##" text is still found by its uuid.
        auto f = file("x/y.csv");
        VMRDirectoryTreeModel dm(nullptr, {folder_not_loaded("x"), f});
        QCOMPARE(dm.find_by_uuid(f->uuid).row(), 1);
    }

    void hashes()
    {
        auto elements = fixture();
        WorkflowTreeModel a(nullptr, elements), b(nullptr, elements);
        QCOMPARE(a.hash(), b.hash());
        WorkflowTreeModel c(nullptr, fixture());
        QVERIFY(a.hash() != c.hash());
        WorkflowTreeModel e1(nullptr, {}), e2(nullptr, {});
        QVERIFY(e1.hash() != e2.hash());
    }

    void reset_data_keeps_view_state()
    {
        auto elements = fixture();
        WorkflowTreeModel m(nullptr, elements);
        VMRTreeView view;
        view.setModel(&m);
        view.resize(400, 300);
        view.show();
        const QModelIndex r1 = m.index(1, 0);
        view.expand(r1);
        const QModelIndex d = m.index(0, 0, r1);
        view.selectionModel()->setCurrentIndex(d, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
        elements[1]->sub_elements[0]->name = "changed";
        m.reset_data();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(reset.size(), 0);
        QVERIFY(view.isExpanded(r1));
        QCOMPARE(view.currentIndex(), d);
        QVERIFY(view.selectionModel()->isSelected(d));
        QCOMPARE(m.data(m.index(0, 1, r1)).toString(), QStringLiteral("changed"));
    }

    void view_setup()
    {
        VMRTreeView view;
        QTreeView plain;
        QVERIFY(qobject_cast<DisabledElementsAreNotClickableDelegate *>(view.itemDelegate()));
        QCOMPARE(view.styleSheet(), QStringLiteral("QTreeView::item { padding: 2px 0; }"));
        QCOMPARE(view.selectionMode(), plain.selectionMode());
        QCOMPARE(view.editTriggers(), plain.editTriggers());
        QCOMPARE(view.header()->isHidden(), plain.header()->isHidden());
    }

    void view_press_rule_data()
    {
        QTest::addColumn<int>("target");  // 0 enabled, 1 disabled, 2 empty space
        QTest::addColumn<bool>("selects");
        QTest::addColumn<bool>("clicks");
        QTest::newRow("enabled") << 0 << true << true;
        QTest::newRow("disabled") << 1 << false << false;
        QTest::newRow("empty space") << 2 << false << false;
    }
    void view_press_rule()
    {
        QFETCH(int, target);
        QFETCH(bool, selects);
        QFETCH(bool, clicks);
        auto on = wf("on"), off = wf("off"), cur = wf("current");
        off->disabled = true;
        WorkflowTreeModel m(nullptr, {cur, on, off});
        VMRTreeView view;
        view.setModel(&m);
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setCurrentIndex(m.index(0, 0));
        QSignalSpy pressed(&view, &QAbstractItemView::pressed);
        QSignalSpy clicked(&view, &QAbstractItemView::clicked);
        QPoint at;
        if (target == 2)
            at = QPoint(10, view.viewport()->height() - 5);
        else
            at = view.visualRect(m.index(target + 1, 0)).center();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        const QModelIndex hit = m.index(target + 1, 0);
        if (selects) {
            QCOMPARE(view.currentIndex(), hit);
            QVERIFY(view.selectionModel()->isSelected(hit));
        } else if (target == 1) {
            QCOMPARE(view.currentIndex(), m.index(0, 0));
            QVERIFY(!view.selectionModel()->isSelected(hit));
        }
        QCOMPARE(clicked.size() > 0, clicks);
        QCOMPARE(pressed.size() > 0, clicks);
    }

    void delegate_editor_event_data()
    {
        QTest::addColumn<int>("flags");
        QTest::newRow("selectable and enabled") << int(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QTest::newRow("enabled only") << int(Qt::ItemIsEnabled);
        QTest::newRow("none") << 0;
        QTest::newRow("enabled and checkable") << int(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    }
    void delegate_editor_event()
    {
        QFETCH(int, flags);
        // A plain model lets the flags be anything, checkable included.
        QStandardItemModel m;
        auto *item = new QStandardItem("x");
        item->setFlags(Qt::ItemFlags(flags));
        item->setCheckState(Qt::Unchecked);
        m.appendRow(item);
        DisabledElementsAreNotClickableDelegate d;
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 100, 20);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 10), QPointF(5, 10), Qt::LeftButton,
                            Qt::LeftButton, Qt::NoModifier);
        QVERIFY(!d.editorEvent(&release, &m, option, m.index(0, 0)));
        QCOMPARE(item->checkState(), Qt::Unchecked);
    }
};

QTEST_MAIN(TstTreeFramework)
#include "tst_tree_framework.moc"
