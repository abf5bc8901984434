// The explorer's tree of saved connections: filling from the groups, and the widget's
// selection, clicks and right-clicks.

#include "app/outline_structures/vmr_tree_view.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget_mgr.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTest>

using namespace velmora;
using velmoracore::CloudRegionPtr;
using velmoracore::DefinedConnectionPtr;

namespace {

// Derives the uuid from the name, so "eu" gives "region-eu". The local container constructor takes
// no name, so there the argument reaches the uuid and long_name alone.
CloudRegionPtr make_region(const QString &name, bool local_container = false)
{
    CloudRegionPtr r = local_container ? CloudRegionPtr(std::make_shared<velmoracore::LocalContainerRegion>())
                                       : std::make_shared<velmoracore::CloudRegion>(name);
    r->uuid = QStringLiteral("region-") + name;
    r->long_name = name;
    return r;
}

// One key serves as name, as key and as the end of the uuid, so "f/a" can later be looked up as
// "conn-f/a". The slash inside it is what makes folders.
DefinedConnectionPtr make_conn(const QString &key, const CloudRegionPtr &region, bool can_write = true,
                               bool worker = false)
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->uuid = QStringLiteral("conn-") + key;
    c->name = key;
    c->key = key;
    c->region = region;
    c->can_write = can_write;
    c->conn_conf = std::make_shared<velmoracore::ConnConf>(velmoracore::VMRConn::POSTGRESQL);
    // Marks the connection as a worker that is up. Without ready its tree element would be
    // disabled, which one test below brings about on purpose.
    if (worker) {
        c->is_worker_node = true;
        c->ready = true;
        c->node_instance_id = QStringLiteral("i-1");
    }
    return c;
}

// With branch set, the region becomes a root element with the connections under it. Without it,
// the connections stand at the root themselves and no region element is made.
Exp2DefinedConnectionGroup group_of(const CloudRegionPtr &region, const QList<DefinedConnectionPtr> &conns,
                                    bool branch = true)
{
    Exp2DefinedConnectionGroup g(region, branch);
    g.update_connections(conns, Exp2Tree::DATA_CONNECTION);
    return g;
}

Explore2TaskPtr task(Explore2Mode mode) { return std::make_shared<const Explore2Task>(mode); }

// "R:name[...]" with one letter per kind: Region, Launch-new, Directory, Connection, Worker.
QString describe(const std::vector<ExploreConnTreeElement::Ptr> &elements)
{
    // Writes the tree depth first, with brackets just around non-empty children: a folder a
    // holding connection b gives "D:a[C:b]". Order is kept, so the expected strings check it as
    // well.
    QStringList parts;
    for (const auto &e : elements) {
        QChar k;
        switch (e->element_type) {
        case ExploreConnTreeElementType::REGION: k = 'R'; break;
        case ExploreConnTreeElementType::LAUNCH_NEW: k = 'L'; break;
        case ExploreConnTreeElementType::DIRECTORY: k = 'D'; break;
        case ExploreConnTreeElementType::NON_WORKER_CONNECTION: k = 'C'; break;
        case ExploreConnTreeElementType::WORKER_CONNECTION: k = 'W'; break;
        }
        // An empty name leaves nothing after the colon, which is how nameless folders and
        // connections show up in the expected strings.
        QString s = QString(k) + QLatin1Char(':') + e->name;
        if (!e->sub_elements.empty())
            s += QLatin1Char('[') + describe(e->sub_elements) + QLatin1Char(']');
        parts << s;
    }
    return parts.join(QLatin1Char(','));
}

// Fetches the model from the view on each call, because a rebuild may have replaced it. "<no
// model>" keeps a missing model apart from an empty one, which gives an empty string.
QString describe_model(const Exp2ConnTreeWidget &w)
{
    auto *m = dynamic_cast<ExploreConnTreeModel *>(w.conn_tree_view->model());
    return m ? describe(m->root_elements) : QStringLiteral("<no model>");
}

} // namespace

class TstConnTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void folders_from_keys_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("branch");
        QTest::addColumn<QString>("tree");
        // The last part of a key names the connection and the parts before it name folders.
        // "sales/q2" therefore joins the sales folder that "sales/2023/q1" made, and that folder
        // stays ahead of "hr", which came later.
        const QStringList example{"sales/2023/q1", "hr", "sales/q2"};
        QTest::newRow("worked example in a branch")
            << example << true << "R:eu[L:New Worker,D:sales[D:2023[C:q1],C:q2],C:hr]";
        // Without a branch the keys are not split: the whole key is the displayed name.
        QTest::newRow("worked example flat") << example << false << "C:sales/2023/q1,C:hr,C:sales/q2";
        QTest::newRow("folder made once") << QStringList{"a/b/c", "a/d"} << true << "R:eu[L:New Worker,D:a[D:b[C:c],C:d]]";
        // A folder is looked up among folders only. Neither the launch entry "New Worker" nor the
        // connection "x" is taken for one, so each gets a folder of the same name beside it.
        QTest::newRow("names clash with entries")
            << QStringList{"New Worker/x", "x", "x/y"} << true
            << "R:eu[L:New Worker,D:New Worker[C:x],C:x,D:x[C:y]]";
        // The reverse order: an existing folder x does not absorb the connection x, which is added
        // after it.
        QTest::newRow("folder then connection of its name") << QStringList{"x/y", "x"} << true
                                                           << "R:eu[L:New Worker,D:x[C:y],C:x]";
        // Empty parts are kept, not skipped: "/a" makes a nameless folder, "b/" a nameless
        // connection, and "c//d" a nameless folder inside c.
        QTest::newRow("empty parts") << QStringList{"/a", "b/", "c//d"} << true
                                     << "R:eu[L:New Worker,D:[C:a],D:b[C:],D:c[D:[C:d]]]";
        QTest::newRow("letter case counts") << QStringList{"Sales/q1", "sales/q2"} << true
                                            << "R:eu[L:New Worker,D:Sales[C:q1],D:sales[C:q2]]";
        // The branch and its launch entry appear even when the group is empty.
        QTest::newRow("no connections") << QStringList{} << true << "R:eu[L:New Worker]";
    }
    void folders_from_keys()
    {
        QFETCH(QStringList, keys);
        QFETCH(bool, branch);
        QFETCH(QString, tree);
        const CloudRegionPtr eu = make_region(QStringLiteral("eu"));
        QList<DefinedConnectionPtr> conns;
        for (const QString &k : keys)
            conns << make_conn(k, eu);
        QWidget holder;
        Exp2ConnTreeWidget widget(&holder);
        // Declared after the widget it points to, so it is destroyed before the widget is.
        Exp2ConnTreeWidgetMgr mgr(&widget, task(Explore2Mode::LOAD));
        mgr.show({group_of(eu, conns, branch)});
        QCOMPARE(describe_model(widget), tree);
    }

    void listing_and_launch_entry_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("local_container");
        QTest::addColumn<bool>("worker_conn");
        QTest::addColumn<QString>("tree");
        // The mode travels as int, since no metatype is declared for the enum here, and is cast
        // back when the task is made.
        const int load = int(Explore2Mode::LOAD), save = int(Explore2Mode::SAVE);
        // The group holds a writable connection "rw" and a read-only one "ro" (and a worker
        // connection "w" where asked; it cannot be written).
        QTest::newRow("load") << load << false << false << "R:r[L:New Worker,C:rw,C:ro]";
        // Saving needs a connection that can be written, so "ro" goes, and a new worker is not
        // offered as a target.
        QTest::newRow("save drops read-only") << save << false << false << "R:r[C:rw]";
        // The two select modes read from a connection, so "ro" stays; the launch entry is still
        // absent, as it belongs to LOAD.
        QTest::newRow("select path") << int(Explore2Mode::SELECT_PATH) << false << false << "R:r[C:rw,C:ro]";
        QTest::newRow("select model") << int(Explore2Mode::SELECT_MODEL) << false << false << "R:r[C:rw,C:ro]";
        QTest::newRow("local container without worker") << load << true << false << "R:r[L:New Worker,C:rw,C:ro]";
        // The launch entry goes when both hold: the region is the local container and it already
        // has a worker. The rows around this one drop one condition at a time and keep the entry
        // in LOAD mode.
        QTest::newRow("local container with worker") << load << true << true << "R:r[C:rw,C:ro,W:w]";
        // "w" is not writable, so saving filters it out just like "ro".
        QTest::newRow("save with worker") << save << true << true << "R:r[C:rw]";
        QTest::newRow("other region with worker") << load << false << true << "R:r[L:New Worker,C:rw,C:ro,W:w]";
    }
    void listing_and_launch_entry()
    {
        QFETCH(int, mode);
        QFETCH(bool, local_container);
        QFETCH(bool, worker_conn);
        QFETCH(QString, tree);
        const CloudRegionPtr r = make_region(QStringLiteral("r"), local_container);
        r->long_name = QStringLiteral("r");
        QList<DefinedConnectionPtr> conns{make_conn("rw", r, true), make_conn("ro", r, false)};
        if (worker_conn)
            conns << make_conn("w", r, false, true);
        QWidget holder;
        Exp2ConnTreeWidget widget(&holder);
        Exp2ConnTreeWidgetMgr mgr(&widget, task(Explore2Mode(mode)));
        mgr.show({group_of(r, conns)});
        QCOMPARE(describe_model(widget), tree);
    }

    void hidden_worker_still_removes_the_launch_entry()
    {
        const CloudRegionPtr r = make_region(QStringLiteral("r"), true);
        r->long_name = QStringLiteral("r");
        auto worker = make_conn("w", r, false, true);
        // Gives the worker a type outside the allowed list below, so it is filtered from the tree.
        // The check for an existing worker must still see it; if it ran on the filtered list, "New
        // Worker" would come back.
        worker->conn_conf = std::make_shared<velmoracore::ConnConf>(velmoracore::VMRConn::S3);
        QWidget holder;
        Exp2ConnTreeWidget widget(&holder);
        Exp2ConnTreeWidgetMgr mgr(&widget, std::make_shared<const Explore2Task>(
                                               Explore2Mode::LOAD, Explore2TaskArgs{.allowed_conn_types = QList{
                                                                                        velmoracore::VMRConn::POSTGRESQL}}));
        mgr.show({group_of(r, {make_conn("db", r), worker})});
        QCOMPARE(describe_model(widget), QStringLiteral("R:r[C:db]"));
        // An empty list of groups empties the tree; a flat group never offers the entry.
        mgr.show({});
        // An empty string, not "<no model>", so the view still has a model after being emptied.
        QCOMPARE(describe_model(widget), QString());
        mgr.show({group_of(make_region("f"), {make_conn("x/y", r)}, false)});
        QCOMPARE(describe_model(widget), QStringLiteral("C:x/y"));
    }

    void disabled_element_is_right_clicked_but_not_clicked()
    {
        const CloudRegionPtr eu = make_region(QStringLiteral("eu"));
        auto worker = make_conn("w", eu, false, true);
        // Has to be changed before show, which is when the elements are built from the
        // connections.
        worker->ready = false; // a worker connection that is not ready is disabled
        QWidget holder;
        holder.resize(300, 300);
        auto *widget = new Exp2ConnTreeWidget(&holder);
        widget->resize(300, 300);
        holder.show();
        // Rectangles of items are meaningful once the view has been laid out, so the window must
        // be up before any position is taken.
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        Exp2ConnTreeWidgetMgr mgr(widget, task(Explore2Mode::SELECT_PATH));
        mgr.show({group_of(eu, {worker})});
        QList<ExploreConnTreeElement::Ptr> clicked, right_clicked;
        widget->events->connect_conn_tree_item_clicked(nullptr, [&](const auto &e) { clicked << e; });
        widget->events->connect_conn_tree_item_right_clicked(nullptr, [&](const auto &e) { right_clicked << e; });
        auto *model = dynamic_cast<ExploreConnTreeModel *>(widget->conn_tree_view->model());
        const QRect rect = widget->conn_tree_view->visualRect(model->find_by_uuid(QStringLiteral("conn-w")));
        // visualRect is in viewport coordinates, and an item view takes its mouse events there, so
        // the click goes to the viewport and not to the view.
        QTest::mouseClick(widget->conn_tree_view->viewport(), Qt::LeftButton, {}, rect.center());
        QVERIFY(clicked.isEmpty());
        // Emitted by hand, because a simulated right click does not produce a context menu event.
        // The position is again in viewport coordinates.
        Q_EMIT widget->conn_tree_view->customContextMenuRequested(rect.center());
        QCOMPARE(right_clicked.size(), 1);
        // Listeners do get disabled elements on a right click, so a handler has to look at the
        // flag itself.
        QVERIFY(right_clicked[0]->disabled);
    }

    void selection_clicks_and_current_region()
    {
        const CloudRegionPtr eu = make_region(QStringLiteral("eu"));
        const CloudRegionPtr us = make_region(QStringLiteral("us"));
        QWidget holder;
        holder.resize(400, 600);
        auto *widget = new Exp2ConnTreeWidget(&holder);
        widget->resize(400, 600);
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        QCOMPARE(widget->conn_tree_view->objectName(), QStringLiteral("conn_tree_view"));
        QCOMPARE(widget->conn_tree_view->contextMenuPolicy(), Qt::CustomContextMenu);

        widget->mark_as_selected(QStringLiteral("conn-a")); // before any bind: nothing
        // With no model bound there is no current element, and the region is null instead of an
        // error.
        QVERIFY(!widget->current_region());

        Exp2ConnTreeWidgetMgr mgr(widget, task(Explore2Mode::LOAD));
        // Gives two branches: eu with a folder f holding a, and us with b directly under it. The
        // uuids are "conn-f/a" and "conn-b".
        const QList<Exp2DefinedConnectionGroup> groups{group_of(eu, {make_conn("f/a", eu)}),
                                                       group_of(us, {make_conn("b", us)})};
        mgr.show(groups);
        QCOMPARE(widget->conn_tree_view->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Connections"));

        QList<ExploreConnTreeElement::Ptr> clicked, right_clicked;
        // The returned handle is kept, as it is needed at the end to remove this one listener.
        const auto c = widget->events->connect_conn_tree_item_clicked(
            nullptr, [&](const ExploreConnTreeElement::Ptr &e) { clicked << e; });
        widget->events->connect_conn_tree_item_right_clicked(
            nullptr, [&](const ExploreConnTreeElement::Ptr &e) { right_clicked << e; });

        auto *model = dynamic_cast<ExploreConnTreeModel *>(widget->conn_tree_view->model());
        // The stored uuid is "conn-b": the lookup ignores letter case.
        const QModelIndex b = model->find_by_uuid(QStringLiteral("CONN-B"));
        QVERIFY(b.isValid());
        const QRect rect = widget->conn_tree_view->visualRect(b);
        QVERIFY(!rect.isEmpty()); // every branch is expanded
        QTest::mouseClick(widget->conn_tree_view->viewport(), Qt::LeftButton, {}, rect.center());
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked[0]->uuid, QStringLiteral("conn-b"));
        // The click also made b the current element, and the region is taken from the branch it
        // lies in.
        QCOMPARE(mgr.current_region(), us);

        // A rebuild keeps the selection by uuid, but nothing is current afterwards.
        mgr.show(groups);
        QVERIFY(!mgr.current_region());
        const QModelIndexList selected = widget->conn_tree_view->selectionModel()->selectedIndexes();
        // Selected and current are separate states in a Qt selection model, so a rebuild can
        // restore the first and leave the second empty.
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected[0].data(Qt::DisplayRole).toString(), QStringLiteral("b"));

        // A folder's uuid changes from build to build: it is not selected again.
        model = dynamic_cast<ExploreConnTreeModel *>(widget->conn_tree_view->model());
        // index(0, 0) is the eu region, whose first child in row 0 is the launch entry; the folder
        // f follows in row 1.
        const QModelIndex folder = model->index(0, 0, model->index(0, 0)).siblingAtRow(1);
        QCOMPARE(folder.data().toString(), QStringLiteral("f"));
        // Selects through the model without making the folder current, so the rebuild below is
        // tested on the selection alone.
        widget->conn_tree_view->selectionModel()->select(folder, QItemSelectionModel::ClearAndSelect);
        mgr.show(groups);
        QVERIFY(widget->conn_tree_view->selectionModel()->selectedIndexes().isEmpty());

        // Marking selects without making current; an unknown uuid changes nothing.
        widget->mark_as_selected(QStringLiteral("conn-f/a"));
        // Neither an unknown nor an empty uuid clears what the line above selected, so a still
        // follows as the one selected element.
        widget->mark_as_selected(QStringLiteral("no-such"));
        widget->mark_as_selected(QString());
        // value(0) gives an invalid index for an empty list, so a lost selection fails the
        // comparison instead of reading past the end.
        QCOMPARE(widget->conn_tree_view->selectionModel()->selectedIndexes().value(0).data().toString(), QStringLiteral("a"));
        QVERIFY(!mgr.current_region());

        // Right-clicks: on an element it is reported, on empty space nothing is.
        model = dynamic_cast<ExploreConnTreeModel *>(widget->conn_tree_view->model());
        const QRect eu_rect = widget->conn_tree_view->visualRect(model->index(0, 0));
        Q_EMIT widget->conn_tree_view->customContextMenuRequested(eu_rect.center());
        QCOMPARE(right_clicked.size(), 1);
        QVERIFY(right_clicked[0]->is_region());
        // The seven rows fill just the top of a view 600 high, so a point 5 pixels above the
        // bottom lies below the last of them, where there is no element.
        Q_EMIT widget->conn_tree_view->customContextMenuRequested(QPoint(10, widget->conn_tree_view->viewport()->height() - 5));
        QCOMPARE(right_clicked.size(), 1);
        QCOMPARE(clicked.size(), 1);

        widget->events->disconnect_conn_tree_item_clicked(c);
        // Repeated on purpose: a handle that is already disconnected must be accepted without
        // effect.
        widget->events->disconnect_conn_tree_item_clicked(c);
        QTest::mouseClick(widget->conn_tree_view->viewport(), Qt::LeftButton, {}, eu_rect.center());
        QCOMPARE(clicked.size(), 1);
        // Removing the listener stops the report, not the click: the view still made eu current,
        // while the count of reported clicks stayed at 1.
        QCOMPARE(mgr.current_region(), eu);
    }
};

QTEST_MAIN(TstConnTree)
#include "tst_conn_tree.moc"
