// The workflow tree widget: binding with and without a parent identifier, the columns fitted
// to their contents (also after an expansion), headers and icons, and the three warnings.
#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "core/base/log_manager.h"
#include "explorer/pipeline_hierarchy_browsing/exp2_workflows_tree_nav_widget.h"

#include <QHeaderView>
#include <QtTest>

using namespace velmora;
using velmoracore::LogCapture;

namespace {

using Elements = std::vector<WorkflowTreeElement::Ptr>;

// The folder itself carries an empty description, while a child gets its key plus " description".
// icons_by_element_type reads that text back from the name column, so changing the suffix here
// breaks it.
Elements folder_of(const QString &folder, const QStringList &keys)
{
    WorkflowTreeElement::Ptr f = std::make_shared<WorkflowTreeElement>(folder, QString(), WorkflowTreeElementType::FOLDER);
    for (const QString &k : keys)
        f->sub_elements.push_back(std::make_shared<WorkflowTreeElement>(k, k + QStringLiteral(" description"),
                                                                        WorkflowTreeElementType::DAG));
    return {f};
}

// Top-level keys, each with its children's keys: "A[a1 a2]".
QStringList rows_of(const QTreeView *view)
{
    QStringList out;
    const QAbstractItemModel *m = view->model();
    // A view that was never bound has no model and yields an empty list, which is what the row "an
    // identifier keeps an empty view empty" expects.
    if (!m)
        return out;
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex top = m->index(r, 0);
        QStringList kids;
        for (int c = 0; c < m->rowCount(top); ++c)
            kids << m->index(c, 0, top).data().toString();
        // A folder "first" with children f1 and f2 becomes "first[f1 f2]"; a top-level row without
        // children becomes its key followed by "[]".
        out << top.data().toString() + QLatin1Char('[') + kids.join(u' ') + QLatin1Char(']');
    }
    return out;
}

// Both columns as wide as their contents or their header, whichever is wider; the last one
// may be wider still, stretched over what is left of the view.
void verify_fitted(QTreeView *view)
{
    // A failing check in here returns from this helper only. The test is still recorded as failed,
    // but the calling function goes on with its next line.
    for (int c : {WorkflowTreeModel::COLUMN_INDEX_KEY, WorkflowTreeModel::COLUMN_INDEX_NAME}) {
        // QTreeView hides the public size hint of its base.
        const int want = std::max(static_cast<QAbstractItemView *>(view)->sizeHintForColumn(c), view->header()->sectionSizeHint(c));
        if (c == view->header()->count() - 1 && view->header()->stretchLastSection())
            QVERIFY2(view->columnWidth(c) >= want, qPrintable(QString::number(c)));
        else
            QCOMPARE(view->columnWidth(c), want);
    }
}

} // namespace

class TstWorkflowTreeWidget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Registers the image resource by hand, since a resource linked in from a static library is
    // not registered by itself. The macro cannot be used inside a namespace, which works here
    // because the class sits at global scope.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void starts_empty()
    {
        QWidget holder;
        // The holder owns the widget as its Qt parent, so it is destroyed when the stack-allocated
        // holder goes out of scope and needs no delete.
        auto *w = new Exp2WorkflowsTreeNavWidget(&holder);
        QCOMPARE(w->objectName(), QStringLiteral("exp2_tree_view_nav_widget"));
        QCOMPARE(w->navigate_tree_view->objectName(), QStringLiteral("navigate_tree_view"));
        QCOMPARE(w->navigate_tree_view->parentWidget(), w);
        QCOMPARE(w->ui.exp2_tree_view_nav_widget_vl->count(), 1);
        QCOMPARE(w->ui.exp2_tree_view_nav_widget_vl->itemAt(0)->widget(), w->navigate_tree_view);
        QVERIFY(!w->navigate_tree_view->hasAutoScroll());
        QVERIFY(!w->navigate_tree_view->header()->isHidden());
        // No model exists until the first bind. This differs from binding an empty list, which
        // gives a model with no rows.
        QVERIFY(!w->navigate_tree_view->model());
        QVERIFY(w->events);
    }

    void bind_by_parent_identifier_data()
    {
        QTest::addColumn<bool>("bound_before");
        // The parent has three states to tell apart: absent, present but empty, and present with
        // text. The first two must both replace the tree; the last must leave the view as it was.
        QTest::addColumn<std::optional<QString>>("parent");
        QTest::addColumn<QStringList>("rows");
        const QStringList second{"second[s1]"};
        QTest::newRow("none replaces") << true << std::optional<QString>() << second;
        QTest::newRow("empty text replaces") << true << std::optional<QString>(QString()) << second;
        QTest::newRow("an identifier keeps the rows") << true << std::optional<QString>(QStringLiteral("u-1"))
                                                      << QStringList{"first[f1 f2]"};
        QTest::newRow("an identifier keeps an empty view empty") << false << std::optional<QString>(QStringLiteral("u-1"))
                                                                 << QStringList();
        QTest::newRow("none on an empty view") << false << std::optional<QString>() << second;
    }

    void bind_by_parent_identifier()
    {
        QFETCH(bool, bound_before);
        QFETCH(std::optional<QString>, parent);
        QFETCH(QStringList, rows);
        QWidget holder;
        auto *w = new Exp2WorkflowsTreeNavWidget(&holder);
        QTreeView *view = w->navigate_tree_view;
        if (bound_before) {
            w->bind_workflows_tree(folder_of(QStringLiteral("first"), {"f1", "f2"}));
            // Expansion serves as a second witness. A fresh model starts collapsed, so a folder
            // that is still expanded after the next bind shows that the old model was left in
            // place.
            view->expandAll();
        }
        // Null in the rows that start unbound, so the pointer comparison below also proves that an
        // identifier creates no model on an empty view.
        QAbstractItemModel *before = view->model();
        w->bind_workflows_tree(folder_of(QStringLiteral("second"), {"s1"}), parent);
        QCOMPARE(rows_of(view), rows);
        if (parent && !parent->isEmpty())
            QCOMPARE(view->model(), before);
        else
            QCOMPARE(view->model()->parent(), view); // the view owns its model
        // Skipped when an identifier met an unbound view, because there is still no model to ask.
        if (view->model()) {
            // With "none replaces" the first tree was expanded but the parent is absent, so the
            // expected value is false. With "u-1" on a bound view all three conditions hold and
            // the folder must still be expanded.
            QCOMPARE(view->isExpanded(view->model()->index(0, 0)), bound_before && parent && !parent->isEmpty());
            verify_fitted(view);
        }
    }

    void empty_list_headers_and_fitting()
    {
        QWidget holder;
        auto *w = new Exp2WorkflowsTreeNavWidget(&holder);
        // An empty list still installs a model, so the headers can be read and the columns sized
        // although there is no row.
        w->bind_workflows_tree({});
        QTreeView *view = w->navigate_tree_view;
        QCOMPARE(view->model()->rowCount(), 0);
        QCOMPARE(view->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Key"));
        QCOMPARE(view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Name"));
        // Without rows there is no content to measure, so the header's size hint decides the width
        // of both columns.
        verify_fitted(view);
        QVERIFY(view->columnWidth(0) > 0); // fitted to the header text
    }

    void icons_by_element_type()
    {
        QWidget holder;
        auto *w = new Exp2WorkflowsTreeNavWidget(&holder);
        w->bind_workflows_tree(folder_of(QStringLiteral("DAGs"), {"etl"}));
        const QAbstractItemModel *m = w->navigate_tree_view->model();
        const QModelIndex folder = m->index(0, 0);
        const QModelIndex dag = m->index(0, 0, folder);
        // QIcon has no equality operator, so icons are compared by cache key. Copies of one icon
        // share the key, while an icon built anew from the same image gets another, so this relies
        // on the icon manager handing out the same icon on repeated calls.
        auto key = [](const QModelIndex &i) { return i.data(Qt::DecorationRole).value<QIcon>().cacheKey(); };
        QCOMPARE(key(folder), icons_glbl().folder_mini_icon().cacheKey());
        QCOMPARE(key(dag), icons_glbl().airflow_icon().cacheKey());
        QVERIFY(!m->index(0, 1, folder).data(Qt::DecorationRole).isValid()); // the key column only
        QCOMPARE(m->index(0, 1, folder).data().toString(), QStringLiteral("etl description"));
    }

    void clicks_and_expansion_only_warn()
    {
        QWidget holder;
        holder.resize(500, 300);
        auto *w = new Exp2WorkflowsTreeNavWidget(&holder);
        // The holder has no layout that would stretch its child, so the widget is given its size
        // directly.
        w->resize(500, 300);
        // Longer than the folder's key on purpose: the column can grow on expansion only if the
        // child row needs more room than the folder row and the header.
        const QString long_key = QStringLiteral("a_dag_whose_identifier_is_much_longer_than_the_folder_row");
        w->bind_workflows_tree(folder_of(QStringLiteral("DAGs"), {long_key}));
        holder.show();
        // The clicks below need real geometry, so the test waits until the window is on screen
        // before it asks for any row's position.
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        QTreeView *view = w->navigate_tree_view;
        const QModelIndex folder = view->model()->index(0, 0);
        // Taken while the folder is collapsed, as the baseline that the width after the expansion
        // has to exceed.
        const int collapsed_width = view->columnWidth(0);

        LogCapture log;
        // visualRect answers in viewport coordinates, and item views receive their mouse events on
        // the viewport, so the clicks go there and not to the view itself.
        const QPoint at = view->visualRect(folder).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(log.count(QStringLiteral("_on_tree_view_item_click not implemented"), velmoracore::LogLevel::WARNING), 1);
        // One selected row contributes at most two indexes, one for each column.
        QVERIFY(view->selectionModel()->selectedIndexes().size() <= 2); // the view's own selection only

        log.clear();
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(log.count(QStringLiteral("_on_tree_view_item_double_click not implemented"), velmoracore::LogLevel::WARNING), 1);

        // A double click on a row with children also toggles its expansion by QTreeView's default,
        // so a warning about expanding may already be in the log. Clearing it keeps the count
        // below to the explicit expand.
        log.clear();
        // Expanding a folder that is already open emits no signal. Collapsing first guarantees
        // that the next line causes a real expansion, whatever state the double click left behind.
        view->collapse(folder);
        view->expand(folder);
        QCOMPARE(log.count(QStringLiteral("_on_tree_view_expand not implemented"), velmoracore::LogLevel::WARNING), 1);
        // The refit now counts the child row, which is wider than the folder's.
        QVERIFY(view->columnWidth(0) > collapsed_width);
        verify_fitted(view);
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its generated meta-object code has to be
// included after it, as the last line does.
QTEST_MAIN(TstWorkflowTreeWidget)
#include "tst_workflow_tree_widget.moc"
