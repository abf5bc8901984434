// The group-by dialog on its form: rows growing as the last one gets a column, and the answer.
#include "modeling/modeling_prompts/group_by_dialog.h"

#include "appdefs/vmr_generic_util.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

using namespace velmora;

namespace {

const QStringList ALL{"region", "Selection", "units", "price"};
const QStringList NUMERIC{"Selection", "units", "price"};

QStringList items_of(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// The group-by selectors of rows 1, 2, ...; the summary (column, method) selectors likewise.
QList<QComboBox *> group_rows(GroupByDialog &d)
{
    return QList<QComboBox *>{d.ui.groupBy1ComboBox} + d.arr_group_by_combo;
}
QComboBox *summary_col(GroupByDialog &d, int row)
{
    return row == 1 ? d.ui.summary1ComboBox : d.arr_summary_combo.at(row - 2);
}
QComboBox *summary_method(GroupByDialog &d, int row)
{
    return row == 1 ? d.ui.summaryMethod1ComboBox : d.arr_summary_method_combo.at(row - 2);
}

} // namespace

class TestGroupByDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void construction();
    void group_by_rows_data();
    void group_by_rows();
    void summary_rows();
    void empty_lists();
    void ok_keeps_its_place_data();
    void ok_keeps_its_place();
};

void TestGroupByDialog::construction()
{
    GroupByDialog d(nullptr, ALL, NUMERIC);
    QCOMPARE(d.windowTitle(), QStringLiteral("Group By & Summarize"));
    QCOMPARE(items_of(d.ui.groupBy1ComboBox), QStringList{"Select"} + ALL);
    QCOMPARE(items_of(d.ui.summary1ComboBox), QStringList{"Select"} + NUMERIC);
    QCOMPARE(items_of(d.ui.summaryMethod1ComboBox), VMRGenericUtil::get_aggregation_gui_options());
    QCOMPARE(d.ui.summaryMethod1ComboBox->currentIndex(), 0);
    QVERIFY(d.arr_group_by_combo.isEmpty());
    QVERIFY(d.arr_summary_combo.isEmpty());
    QCOMPARE(d.last_group_by_id, 1);
    QCOMPARE(d.last_summary_id, 1);
    // Nothing chosen: an empty answer, which the worksheet refuses.
    const auto [cols, agg] = d.get_dialog_output();
    QVERIFY(cols.isEmpty());
    QVERIFY(agg.isEmpty());
}

void TestGroupByDialog::group_by_rows_data()
{
    // Choices made row by row (-1: back to the placeholder), the rows there are then, the answer.
    QTest::addColumn<QList<int>>("choices");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("answer");
    QTest::newRow("one column") << QList<int>{1} << 2 << QStringList{"region"};
    QTest::newRow("a, b, a") << QList<int>{1, 3, 1} << 4 << QStringList{"region", "units", "region"};
    QTest::newRow("a column named Selection counts") << QList<int>{2} << 2 << QStringList{"Selection"};
    QTest::newRow("row 2 cleared after row 3") << QList<int>{1, 3, 4, -2} << 4 << QStringList{"region", "price"};
    QTest::newRow("row 1 changed twice adds one row") << QList<int>{1, -1, 3} << 2 << QStringList{"units"};
}

void TestGroupByDialog::group_by_rows()
{
    QFETCH(QList<int>, choices);
    QFETCH(int, rows);
    QFETCH(QStringList, answer);
    GroupByDialog d(nullptr, ALL, NUMERIC);
    // A positive entry picks that item in the next row; -n puts row n back at its placeholder
    // and makes row n the next one to pick in.
    int row = 0;
    for (int i = 0; i < choices.size(); ++i) {
        const int c = choices.at(i);
        if (c < 0) {
            group_rows(d).at(-c - 1)->setCurrentIndex(0);
            row = -c - 1;
            continue;
        }
        group_rows(d).at(row)->setCurrentIndex(c);
        ++row;
    }
    QCOMPARE(group_rows(d).size(), rows);
    QCOMPARE(d.last_group_by_id, rows);
    QCOMPARE(d.get_dialog_output().first, answer);
    // Added rows: their own placeholder, names and tooltips, in the frame's layout.
    QComboBox *second = d.arr_group_by_combo.first();
    QCOMPARE(second->objectName(), QStringLiteral("group_by_combo_2"));
    QCOMPARE(second->itemText(0), QStringLiteral("Select (optional)"));
    QCOMPARE(second->toolTip(), QStringLiteral("Group by this column, after grouping by with the previous 1 columns"));
    QCOMPARE(second->toolTipDuration(), 5000);
    QCOMPARE(second->parentWidget(), d.ui.groupByFrame);
    QCOMPARE(d.ui.groupByLayout->indexOf(second), 2);
    QCOMPARE(second->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(second->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(!second->isEditable());
}

void TestGroupByDialog::summary_rows()
{
    GroupByDialog d(nullptr, ALL, NUMERIC);
    const QStringList methods = VMRGenericUtil::get_aggregation_gui_options();
    QVERIFY(methods.size() >= 2);
    // Rows (units, first), (price, second), (units, first), then a free row 4.
    summary_col(d, 1)->setCurrentText(QStringLiteral("units"));
    summary_col(d, 2)->setCurrentText(QStringLiteral("price"));
    summary_method(d, 2)->setCurrentIndex(1);
    summary_col(d, 3)->setCurrentText(QStringLiteral("units"));
    QCOMPARE(d.last_summary_id, 4);
    QCOMPARE(d.arr_summary_combo.size(), 3);
    QCOMPARE(d.arr_summary_method_combo.size(), 3);
    const QString first = VMRGenericUtil::aggregation_gui_to_code_text(methods.at(0));
    const QString second = VMRGenericUtil::aggregation_gui_to_code_text(methods.at(1));
    velmoracore::StepTableEntries expected{{"units", QVariantList{first, first}}, {"price", QVariantList{second}}};
    QCOMPARE(d.get_dialog_output().second, expected);

    // Row 1 back at "Select": rows below still count. A column named "Selection" counts too.
    summary_col(d, 1)->setCurrentIndex(0);
    summary_col(d, 4)->setCurrentText(QStringLiteral("Selection"));
    QCOMPARE(d.last_summary_id, 5);
    expected = {{"price", QVariantList{second}}, {"units", QVariantList{first}}, {"Selection", QVariantList{first}}};
    QCOMPARE(d.get_dialog_output().second, expected);

    // Row n in grid row n - 1, the method beside its column; names and tooltips.
    for (int n = 2; n <= 5; ++n) {
        QCOMPARE(d.ui.summaryGridLayout->itemAtPosition(n - 1, 0)->widget(), summary_col(d, n));
        QCOMPARE(d.ui.summaryGridLayout->itemAtPosition(n - 1, 1)->widget(), summary_method(d, n));
        QCOMPARE(summary_col(d, n)->objectName(), QStringLiteral("summary_combo_%1").arg(n));
        QCOMPARE(summary_method(d, n)->objectName(), QStringLiteral("summary_method_combo_%1").arg(n));
    }
    QCOMPARE(summary_col(d, 2)->itemText(0), QStringLiteral("Select (optional)"));
    QCOMPARE(summary_col(d, 2)->toolTip(), QStringLiteral("Column to summarize (aggregate) \nOnly showing numeric columns"));
    QCOMPARE(summary_method(d, 2)->toolTip(), QStringLiteral("Summary (aggregation) method"));
    QCOMPARE(items_of(summary_method(d, 2)), methods);
    QCOMPARE(summary_col(d, 2)->parentWidget(), d.ui.summaryFrame);
}

void TestGroupByDialog::empty_lists()
{
    GroupByDialog d(nullptr, {}, {});
    QCOMPARE(d.ui.groupBy1ComboBox->count(), 1);
    QCOMPARE(d.ui.summary1ComboBox->count(), 1);
    QVERIFY(d.arr_group_by_combo.isEmpty());
    const auto [cols, agg] = d.get_dialog_output();
    QVERIFY(cols.isEmpty());
    QVERIFY(agg.isEmpty());
}

void TestGroupByDialog::ok_keeps_its_place_data()
{
    QTest::addColumn<QSize>("window");
    QTest::newRow("1600x1000") << QSize(1600, 1000);
    QTest::newRow("1100x720") << QSize(1100, 720);
}

// Each choice adds a row, and OK and Cancel stay where the pointer left them: the dialog
// neither widens nor grows, whatever the rows hold.
void TestGroupByDialog::ok_keeps_its_place()
{
    QFETCH(QSize, window);
    QWidget main;
    main.resize(window);
    main.show();
    GroupByDialog d(&main, ALL, NUMERIC);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QPushButton *ok = d.ui.buttonBox->button(QDialogButtonBox::Ok);
    const QPoint at = ok->mapToGlobal(QPoint(0, 0));
    const QSize size = d.size();
    auto choose = [&](QComboBox *c) {
        c->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), c);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QApplication::processEvents();
    };
    for (int row = 0; row < 8; ++row) {
        choose(group_rows(d).at(row));
        choose(summary_col(d, row + 1));
        QCOMPARE(ok->mapToGlobal(QPoint(0, 0)), at);
        QCOMPARE(d.size(), size);
    }
    QCOMPARE(group_rows(d).size(), 9);
    // Every row is still reachable: the last one can be scrolled to and chosen in.
    QComboBox *last = group_rows(d).last();
    d.rows_scroll_area->ensureWidgetVisible(last);
    QTRY_VERIFY(!last->visibleRegion().isEmpty());
    choose(last);
    QCOMPARE(group_rows(d).size(), 10);
}

QTEST_MAIN(TestGroupByDialog)
#include "tst_group_by_dialog.moc"
