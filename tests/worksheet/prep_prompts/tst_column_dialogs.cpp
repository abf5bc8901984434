// The sort, time sample, quick pivot and join dialogs over real worksheet managers, and every
// dialog that names columns on a long name.
#include "modeling/modeling_prompts/build_model_dialog.h"
#include "modeling/modeling_prompts/group_by_dialog.h"
#include "worksheet/prep_prompts/code_export_dialog.h"
#include "worksheet/prep_prompts/filter_dialog.h"
#include "worksheet/prep_prompts/formula_dialog.h"
#include "worksheet/prep_prompts/graph_dialog.h"
#include "worksheet/prep_prompts/join_dialog.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/prep_prompts/sort_dialog.h"
#include "worksheet/prep_prompts/time_sample_dialog.h"

#include "dialog_fixture.h"
#include "support/button_places.h"
#include "support/modal_box_driver.h"

#include "appdefs/vmr_generic_util.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::Column;
using velmoracore::DataFrame;
using velmoracore::WorksheetManager;

namespace {

// Records the addresses the dialogs open instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Qt calls the handler through the meta-object by the name "open", so the slot has to keep
    // that name and the single QUrl parameter. Registration covers the https scheme alone; an http
    // address would still go to the platform's own handler.
    UrlRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    // URL handlers are registered for the whole process, so the entry is taken out here to give
    // https back to the platform for tests that run later.
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

// Runs the dialog modally and ends it with a real click, returning what exec() returns (Accepted
// or Rejected). The box must contain the requested button, because button() gives null for one it
// lacks.
int press(QDialog &d, QDialogButtonBox *box, QDialogButtonBox::StandardButton button)
{
    // exec() blocks, so the click has to be queued first; the zero timer fires once the dialog's
    // own event loop is running. Using the dialog as context drops the click if the dialog is
    // destroyed before then.
    QTimer::singleShot(0, &d, [box, button] { box->button(button)->click(); });
    return d.exec();
}

// Returns the texts in list order, the placeholder row at index 0 included, so callers either
// expect that row or skip it with mid(1).
QStringList items_of(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// Builds a frame of two rows, with one int64 column holding 1 and 2 for each name. Every column is
// therefore numeric, and names may repeat or equal a placeholder text, which the join tests rely
// on.
DataFrame frame_of(const QStringList &names)
{
    std::vector<Column> cols;
    for (qsizetype i = 0; i < names.size(); ++i)
        cols.push_back(Column::from_int64({1, 2}));
    return DataFrame::from_columns(names, std::move(cols));
}

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data first fills the table of rows
// for the test it is named after. Most tests build a dialog over small lists, read and set its
// widgets through the public `ui` member, and then compare the fields or accessors a caller would
// read.
class TestColumnDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sort_preselection_data();
    void sort_preselection();
    void sort_results();
    void time_sample_preselection_data();
    void time_sample_preselection();
    void time_sample_results();
    void quick_pivot_preselection_data();
    void quick_pivot_preselection();
    void join_names_and_lists();
    void join_key_pairing();
    void join_notes_data();
    void join_notes();
    void join_right_keys_from_first_data();
    void join_advanced_and_help();
    void buttons_keep_their_place_data();
    void buttons_keep_their_place();
    void long_names_keep_dialogs_on_the_screen_data();
    void long_names_keep_dialogs_on_the_screen();
};

// A row gives the columns selected beforehand, then what the five sort rows should show. "six"
// expects the selection to stop at the fifth name, so f gets no row. "unknown" expects the column
// list to stay on its placeholder although the first order list is already set to ascending.
void TestColumnDialogs::sort_preselection_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("columns");  // current column text of rows 1 to 5
    QTest::addColumn<QStringList>("orders");
    const QString S = "Select column", A = "Sort A to Z";
    QTest::newRow("none") << QStringList{} << QStringList{S, S, S, S, S} << QStringList{"", "", "", "", ""};
    QTest::newRow("two") << QStringList{"b", "a"} << QStringList{"b", "a", S, S, S} << QStringList{A, A, "", "", ""};
    QTest::newRow("five") << QStringList{"a", "b", "c", "d", "e"} << QStringList{"a", "b", "c", "d", "e"}
                          << QStringList{A, A, A, A, A};
    QTest::newRow("six") << QStringList{"e", "d", "c", "b", "a", "f"} << QStringList{"e", "d", "c", "b", "a"}
                         << QStringList{A, A, A, A, A};
    QTest::newRow("unknown") << QStringList{"zz"} << QStringList{S, S, S, S, S} << QStringList{A, "", "", "", ""};
}

// Checks the state straight after construction, before the user touches anything.
void TestColumnDialogs::sort_preselection()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, orders);
    // One real column carries the placeholder's text, so each column list shows "Select column"
    // twice: at index 0 as the placeholder and at index 7 as the column.
    const QStringList all = {"a", "b", "c", "d", "e", "f", "Select column"};
    SortDialog d(nullptr, all, selected);
    const QComboBox *cols[] = {d.ui.columnComboBox_1, d.ui.columnComboBox_2, d.ui.columnComboBox_3,
                               d.ui.columnComboBox_4, d.ui.columnComboBox_5};
    const QComboBox *ords[] = {d.ui.sortOrderComboBox_1, d.ui.sortOrderComboBox_2, d.ui.sortOrderComboBox_3,
                               d.ui.sortOrderComboBox_4, d.ui.sortOrderComboBox_5};
    for (int r = 0; r < 5; ++r) {
        QCOMPARE(items_of(cols[r]), QStringList{"Select column"} + all);
        QCOMPARE(cols[r]->currentText(), columns.at(r));
        QCOMPARE(ords[r]->currentText(), orders.at(r));
    }
    // Until OK is pressed the result field is still the list handed in, with the sixth or the
    // unknown name kept, and the directions are five times true however many columns were
    // selected.
    QCOMPARE(d.arr_selected_col_name, selected);
    QCOMPARE(d.arr_asc, QList<bool>(5, true));
    QVERIFY(!d.windowIcon().isNull());
}

// Covers what OK writes back, with gaps, repeats and a column named like the placeholder, then OK
// without a choice, and Cancel after an edit.
void TestColumnDialogs::sort_results()
{
    // The resulting list indexes are 0 for the placeholder, 1 for a, 2 for b and 3 for the real
    // column called "Select column".
    const QStringList all = {"a", "b", "Select column"};
    QStringList callers = {"a"};
    SortDialog d(nullptr, all, callers);
    // Row 1 starts out on a from the selection, so this also checks that a changed choice replaces
    // the preselected one.
    d.ui.columnComboBox_1->setCurrentText("b");
    d.ui.sortOrderComboBox_1->setCurrentText("Sort Z to A");
    // This has to be picked by index: setCurrentText takes the first match, which would be the
    // placeholder at index 0.
    d.ui.columnComboBox_3->setCurrentIndex(3); // the column named like the placeholder
    d.ui.columnComboBox_4->setCurrentText("b");
    d.ui.sortOrderComboBox_4->setCurrentIndex(0); // the empty order item counts as ascending
    QCOMPARE(press(d, d.ui.buttonBox, QDialogButtonBox::Ok), int(QDialog::Accepted));
    // Row 1 gives b descending, row 2 is still on its placeholder and is skipped, row 3 gives
    // "Select column", and row 4 gives b again. Both lists close up over the gap and stay
    // parallel, and the repeated column is kept.
    QCOMPARE(d.arr_selected_col_name, QStringList({"b", "Select column", "b"}));
    QCOMPARE(d.arr_asc, QList<bool>({false, true, true}));
    // The dialog fills its own list on OK; the list the caller passed in must stay as it was.
    QCOMPARE(callers, QStringList{"a"});
    SortDialog none(nullptr, all, {});
    QCOMPARE(press(none, none.ui.buttonBox, QDialogButtonBox::Ok), int(QDialog::Accepted));
    // With no column chosen, OK shrinks the directions from the initial five to none, so the two
    // lists have equal length here too.
    QVERIFY(none.arr_selected_col_name.isEmpty() && none.arr_asc.isEmpty());
    SortDialog cancelled(nullptr, all, {"a", "b"});
    // Row 1 is cleared before Cancel to show that widget edits reach the result fields through OK
    // and not while they are made.
    cancelled.ui.columnComboBox_1->setCurrentIndex(0);
    QCOMPARE(press(cancelled, cancelled.ui.buttonBox, QDialogButtonBox::Cancel), int(QDialog::Rejected));
    QCOMPARE(cancelled.arr_selected_col_name, QStringList({"a", "b"}));
    QCOMPARE(cancelled.arr_asc, QList<bool>(5, true));
}

// A selected name counts for whichever list holds it. T is in neither, so both lists stay on their
// first entry, as with no selection. With D2 and D1 selected, the later D1 ends up as the date
// column.
void TestColumnDialogs::time_sample_preselection_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("summary");
    QTest::newRow("none") << QStringList{} << "D1" << "N1";
    QTest::newRow("N2 and D2") << QStringList{"N2", "D2"} << "D2" << "N2";
    QTest::newRow("last date wins") << QStringList{"D2", "D1"} << "D1" << "N1";
    QTest::newRow("text column") << QStringList{"T"} << "D1" << "N1";
}

void TestColumnDialogs::time_sample_preselection()
{
    QFETCH(QStringList, selected);
    QFETCH(QString, date);
    QFETCH(QString, summary);
    // The arguments after the parent are the date columns, the numeric columns and the selection,
    // which may mix both kinds in any order.
    TimeSampleDialog d(nullptr, {"D1", "D2"}, {"N1", "N2"}, selected);
    QCOMPARE(d.date_column_name(), date);
    QCOMPARE(d.summary_column_name(), summary);
    QCOMPARE(items_of(d.ui.agg_method_combo), VMRGenericUtil::get_aggregation_gui_options());
    QCOMPARE(d.ui.agg_method_combo->currentIndex(), 0);
    QCOMPARE(d.ui.frequency_combo->currentText(), VMRGenericUtil::get_default_time_series_frequency());
    // frequency() returns the code stored with the item, here "D", and not the text the list
    // shows.
    QCOMPARE(d.frequency(), std::optional<QString>(QStringLiteral("D")));
    // The dialog is never shown, so isVisible() would be false for every child. isHidden() tells
    // whether the widget itself was explicitly hidden, which is what matters here.
    QVERIFY(!d.ui.visualize_now_check->isHidden() && !d.ui.visualize_now_label->isHidden());
    QVERIFY(d.ui.visualize_now_check->isChecked());
}

// Checks how the shown choices translate into codes, then a dialog built with the visualize option
// turned off and with no columns at all.
void TestColumnDialogs::time_sample_results()
{
    const auto options = VMRGenericUtil::get_time_series_frequency_options();
    TimeSampleDialog d(nullptr, {"D1"}, {"N1"}, {});
    QCOMPARE(d.ui.frequency_combo->count(), options.size());
    // Text and stored code must come from the same pair in the same order, since frequency() reads
    // the code of the current item.
    for (int i = 0; i < options.size(); ++i) {
        QCOMPARE(d.ui.frequency_combo->itemText(i), options.at(i).first);
        QCOMPARE(d.ui.frequency_combo->itemData(i).toString(), options.at(i).second);
    }
    d.ui.frequency_combo->setCurrentText("Month");
    d.ui.agg_method_combo->setCurrentText("Mean");
    QCOMPARE(press(d, d.ui.buttonBox, QDialogButtonBox::Ok), int(QDialog::Accepted));
    // The user picks "Month" and "Mean"; callers get "M" and "mean". The accessors are read after
    // the dialog has closed, so they still work on the widgets then.
    QCOMPARE(d.frequency(), std::optional<QString>(QStringLiteral("M")));
    QCOMPARE(d.agg_method(), QStringLiteral("mean"));
    // The last argument turns the visualize option off, which must leave the box both hidden and
    // unchecked, so a caller reading it does not see a choice the user never had. Empty column
    // lists give empty names, and the selected x, found in neither, is ignored.
    TimeSampleDialog hidden(nullptr, {}, {}, {"x"}, false);
    QVERIFY(hidden.ui.visualize_now_check->isHidden() && hidden.ui.visualize_now_label->isHidden());
    QVERIFY(!hidden.ui.visualize_now_check->isChecked());
    QCOMPARE(hidden.date_column_name(), QString());
    QCOMPARE(hidden.summary_column_name(), QString());
    QCOMPARE(press(hidden, hidden.ui.buttonBox, QDialogButtonBox::Cancel), int(QDialog::Rejected));
}

// From two selected columns on, the last one becomes the summary if it is numeric, and those
// before it fill the five levels and then the column label. In "4", c1 to c3 become levels and c4
// the summary. A lone column goes to the first level even when numeric. In "2 text" the last
// column is dropped, not moved to a level, and in "8" c7 finds no place because six slots are
// taken.
void TestColumnDialogs::quick_pivot_preselection_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("last_numeric");
    QTest::addColumn<QStringList>("levels"); // L1..L5, column labels
    QTest::addColumn<QString>("summary");
    const QString S = "Select", O = "Select (optional)";
    QTest::newRow("0") << 0 << true << QStringList{S, O, O, O, O, O} << S;
    QTest::newRow("1 numeric") << 1 << true << QStringList{"c1", O, O, O, O, O} << S;
    QTest::newRow("2 numeric") << 2 << true << QStringList{"c1", O, O, O, O, O} << "c2";
    QTest::newRow("2 text") << 2 << false << QStringList{"c1", O, O, O, O, O} << S;
    QTest::newRow("3") << 3 << true << QStringList{"c1", "c2", O, O, O, O} << "c3";
    QTest::newRow("4") << 4 << true << QStringList{"c1", "c2", "c3", O, O, O} << "c4";
    QTest::newRow("5") << 5 << true << QStringList{"c1", "c2", "c3", "c4", O, O} << "c5";
    QTest::newRow("6") << 6 << true << QStringList{"c1", "c2", "c3", "c4", "c5", O} << "c6";
    QTest::newRow("7") << 7 << true << QStringList{"c1", "c2", "c3", "c4", "c5", "c6"} << "c7";
    QTest::newRow("8 text") << 8 << false << QStringList{"c1", "c2", "c3", "c4", "c5", "c6"} << S;
    QTest::newRow("8") << 8 << true << QStringList{"c1", "c2", "c3", "c4", "c5", "c6"} << "c8";
}

// Builds the selection c1 to cn out of eight columns and compares the seven lists with the row.
void TestColumnDialogs::quick_pivot_preselection()
{
    QFETCH(int, n);
    QFETCH(bool, last_numeric);
    QFETCH(QStringList, levels);
    QFETCH(QString, summary);
    QStringList all, numeric, selected;
    for (int i = 1; i <= 8; ++i) {
        all << QStringLiteral("c%1").arg(i);
        // Only the last selected column can be left out of the numeric list. With n at 0 no index
        // matches, so all eight are numeric.
        if (i != n || last_numeric)
            numeric << QStringLiteral("c%1").arg(i);
    }
    for (int i = 1; i <= n; ++i)
        selected << QStringLiteral("c%1").arg(i);
    QuickPivotDialog d(nullptr, all, numeric, selected);
    const QComboBox *lists[] = {d.ui.groupByL1ComboBox, d.ui.groupByL2ComboBox, d.ui.groupByL3ComboBox,
                                d.ui.groupByL4ComboBox, d.ui.groupByL5ComboBox, d.ui.columnLabelComboBox};
    for (int k = 0; k < 6; ++k) {
        QCOMPARE(lists[k]->currentText(), levels.at(k));
        // The first entry is skipped because its text differs between lists: "Select" for the
        // first level, "Select (optional)" for the others. What follows must be the full column
        // list, whatever was preselected.
        QCOMPARE(items_of(lists[k]).mid(1), all);
    }
    QCOMPARE(d.ui.summaryColumnComboBox->currentText(), summary);
    QCOMPARE(items_of(d.ui.summaryColumnComboBox).mid(1), numeric);
    QCOMPARE(d.ui.summaryMethodComboBox->currentText(), QStringLiteral("Average"));
    QVERIFY(!d.windowIcon().isNull());
}

// Checks the shortened tab name, the contents of the lists, the defaults left by an immediate OK,
// and how the left sheet and its key are found.
void TestColumnDialogs::join_names_and_lists()
{
    struct Case {
        QString name;
        QString shown;
    };
    // The cut falls after 20 UTF-16 units, and a name of exactly 20 already gets the two dots,
    // while 19 is shown as it is. In the two names below, 19 letters put the first unit of a
    // two-unit character in the 20th place, so a plain cut would split it.
    const QString n19(19, u'a'), n20(20, u'b'), n25 = QString(20, u'c') + "ddddd";
    // An emoji or a keycap straddling the cut is left out whole.
    const QString emoji = QString(19, u'e') + QString::fromUtf8("\U0001F600d"), keycap = QString(19, u'k') + QString::fromUtf8("1\u20E3");
    for (const Case &c : {Case{n19, n19}, Case{n20, n20 + ".."}, Case{n25, QString(20, u'c') + ".."},
                          Case{emoji, QString(19, u'e') + ".."}, Case{keycap, QString(19, u'k') + ".."}}) {
        // The dialog receives raw pointers to these managers, so they are declared before it and
        // are destroyed after it.
        auto left = test::manager_over(frame_of({"id", "name"}), c.name);
        auto b = test::manager_over(frame_of({"x"}), "B");
        auto cc = test::manager_over(frame_of({"y"}), "C");
        JoinDialog d(nullptr, c.name, {left.get(), b.get(), cc.get()});
        QCOMPARE(d.tab_name_to_display, c.shown);
        QCOMPARE(d.windowTitle(), "Join " + c.shown + " with another worksheet");
        QCOMPARE(d.ui.left_ws_label->text(), c.shown);
        // The left sheet is in the list handed over as well, yet it must not be offered as its own
        // join partner.
        QCOMPARE(items_of(d.ui.right_ws_combo), QStringList({"Please Select", "B", "C"}));
        // The placeholder row carries no data, so an invalid currentData() means nothing was
        // chosen. The text cannot tell this, since a real column may be called "Please Select".
        QVERIFY(!d.ui.right_ws_combo->itemData(0).isValid());
        QCOMPARE(d.ui.right_ws_combo->itemData(2).toString(), QStringLiteral("C"));
        QCOMPARE(items_of(d.ui.left_col_combo), QStringList({"Please Select", "id", "name"}));
        QCOMPARE(d.ui.left_col_combo->itemData(2).toString(), QStringLiteral("name"));
        QVERIFY(!d.left_wsm_is_on_node);
        QVERIFY(!d.ui.left_ws_img_label->pixmap().isNull());
        QCOMPARE(d.ui.left_ws_img_label->pixmap().size(), QSize(32, 32));
        QVERIFY(!d.ui.join_technique_img_label->pixmap().isNull());
        QVERIFY(d.ui.notes_widget->isHidden() && d.ui.advanced_options_widget->isHidden());
        QVERIFY(d.ui.notes_label->text().isEmpty());
        // Accepted at once: the form's defaults, no choices.
        QCOMPARE(press(d, d.ui.buttonBox, QDialogButtonBox::Ok), int(QDialog::Accepted));
        QCOMPARE(d.ui.join_technique_combo->currentText(), QStringLiteral("Left (Default)"));
        QVERIFY(!d.ui.left_col_combo->currentData().isValid() && !d.ui.right_ws_combo->currentData().isValid());
        QVERIFY(!d.ui.right_col_combo->currentData().isValid());
        QCOMPARE(d.ui.suffix_edit->text(), QStringLiteral("_right"));
        QVERIFY(!d.ui.add_summary_check->isChecked());
    }
    auto left = test::manager_over(frame_of({"id"}), "A");
    // Giving the left manager a node is what makes the dialog report it as being on one.
    left->node = std::make_shared<velmoracore::CloudNode>();
    auto b = test::manager_over(frame_of({"id"}), "B");
    // The left sheet comes second here, which shows that it is found by its tab name and not by
    // its position in the list.
    JoinDialog on_node(nullptr, "A", {b.get(), left.get()}, QStringLiteral("id"));
    QVERIFY(on_node.left_wsm_is_on_node);
    QCOMPARE(on_node.ui.left_col_combo->currentData().toString(), QStringLiteral("id"));
    // Column names are matched with case: "ID" does not select "id", and the list stays on its
    // placeholder.
    JoinDialog unknown(nullptr, "A", {b.get(), left.get()}, QStringLiteral("ID"));
    QCOMPARE(unknown.ui.left_col_combo->currentIndex(), 0);
}

// Follows the right key while the left key and the right sheet change. A new left key moves the
// right one only when a column of exactly that name exists there.
void TestColumnDialogs::join_key_pairing()
{
    auto left = test::manager_over(frame_of({"customer_id", "ID", "Please Select", "other"}), "A");
    // The right list becomes: 0 placeholder, 1 id, 2 and 3 customer_id, 4 the column called
    // "Please Select". The repeated name and the placeholder's double are there to test which
    // index gets picked.
    auto b = test::manager_over(frame_of({"id", "customer_id", "customer_id", "Please Select"}), "B");
    auto c = test::manager_over(frame_of({"zz"}), "C");
    JoinDialog d(nullptr, "A", {left.get(), b.get(), c.get()}, QStringLiteral("customer_id"));
    // Before a right sheet is chosen the key list is wholly empty, without even a placeholder.
    QCOMPARE(d.ui.right_col_combo->count(), 0);
    d.ui.right_ws_combo->setCurrentText("B");
    QCOMPARE(items_of(d.ui.right_col_combo), QStringList({"Please Select", "id", "customer_id", "customer_id", "Please Select"}));
    // The left key was set in the constructor, so choosing the sheet pairs the keys at once, and
    // the first of the two equal names wins.
    QCOMPARE(d.ui.right_col_combo->currentIndex(), 2);
    d.ui.left_col_combo->setCurrentText("other"); // not on the right: the right key stays
    QCOMPARE(d.ui.right_col_combo->currentIndex(), 2);
    d.ui.left_col_combo->setCurrentText("ID"); // "id" does not pair
    QCOMPARE(d.ui.right_col_combo->currentIndex(), 2);
    // Going back to the left placeholder clears the right key, unlike choosing a left column that
    // has no partner.
    d.ui.left_col_combo->setCurrentIndex(0);
    QCOMPARE(d.ui.right_col_combo->currentIndex(), 0);
    d.ui.left_col_combo->setCurrentIndex(3); // a column named like the placeholder pairs by name
    // The match is 4 and not 0, so the search for a partner must pass over the placeholder row.
    QCOMPARE(d.ui.right_col_combo->currentIndex(), 4);
    d.ui.left_col_combo->setCurrentText("customer_id");
    d.ui.right_ws_combo->setCurrentText("C"); // the previous right key is not kept
    QCOMPARE(items_of(d.ui.right_col_combo), QStringList({"Please Select", "zz"}));
    QCOMPARE(d.ui.right_col_combo->currentIndex(), 0);
    // With the sheet deselected the key list keeps its placeholder row, which differs from the
    // empty list at the start.
    d.ui.right_ws_combo->setCurrentIndex(0);
    QCOMPARE(items_of(d.ui.right_col_combo), QStringList({"Please Select"}));
    QVERIFY(d.ui.notes_label->text().isEmpty() && d.ui.notes_widget->isHidden());
}

// The note depends on where the left sheet is, whether the right one has an export, and whether it
// has steps beyond its load. On a node an export is announced as the source of the data; for a
// local left sheet the same export does not stop the warning about unsaved changes. Unchanged
// sheets without an export give no note.
void TestColumnDialogs::join_notes_data()
{
    QTest::addColumn<bool>("left_on_node");
    QTest::addColumn<bool>("exported");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("note");
    // The name is 25 letters long, so the notes must show its first 20 and two dots, the same cut
    // as for the left sheet's title.
    const QString name(25, u'r');
    const QString N = QString(20, u'r') + "..";
    const QString help = "Please click the help button to learn more.";
    QTest::newRow("node, exported") << true << true << 1
                                    << "The last data export location of " + N + " will be used for the join.\n" + help;
    QTest::newRow("node, changed") << true << false << 3
                                   << "Please note: \n" + N + " has changes made but not saved.\nThe original data will be "
                                      "used for the join.\nIf you prefer your changes to take effect, please export data for " +
                                          N + " before you join.\n" + help;
    QTest::newRow("node, unchanged") << true << false << 1 << "";
    QTest::newRow("local, exported and changed") << false << true << 3
                                                 << "Please note: \n" + N + " has changes made but not saved.\nThe original "
                                                    "data will be used for the join.\nPlease use Cloud Worker data locations "
                                                    "for more flexible joins.\n" + help;
    QTest::newRow("local, unchanged") << false << false << 1 << "";
}

void TestColumnDialogs::join_notes()
{
    QFETCH(bool, left_on_node);
    QFETCH(bool, exported);
    QFETCH(int, steps);
    QFETCH(QString, note);
    auto left = test::manager_over(frame_of({"id"}), "L");
    if (left_on_node)
        left->node = std::make_shared<velmoracore::CloudNode>();
    const QString right_name(25, u'r');
    auto right = test::manager_over(frame_of({"id"}), right_name);
    // The first step is the load, so one step stands for an unchanged sheet, and three stand for a
    // sheet sorted twice since loading.
    for (int i = 0; i < steps; ++i)
        right->ws.step_list.append(velmoracore::Step(i == 0 ? velmoracore::StepType::LOAD : velmoracore::StepType::SORT));
    if (exported)
        right->ws.export_data_step = velmoracore::Step(velmoracore::StepType::SAVE);
    JoinDialog d(nullptr, "L", {left.get(), right.get()});
    // Index 1 is the right sheet, as the left one is not listed. Changing the index is what makes
    // the dialog compose the note.
    d.ui.right_ws_combo->setCurrentIndex(1);
    QCOMPARE(d.ui.notes_label->text(), note);
    // The surrounding widget must be hidden exactly when there is no text, so that no empty note
    // area is shown.
    QCOMPARE(d.ui.notes_widget->isHidden(), note.isEmpty());
    QCOMPARE(items_of(d.ui.right_ws_combo).at(1), right_name); // the list shows whole names
}

// The right keys offered are the columns of the data as first loaded, not of the sheet's current
// state. Current columns serve as a fallback when the first data is gone, and that case is logged.
void TestColumnDialogs::join_right_keys_from_first_data()
{
    QStringList warnings;
    // Collects the text of warnings alone, so other log records made on the way do not disturb the
    // comparisons below.
    const int sink = velmoracore::log_manager_glbl().add_sink([&](const velmoracore::LogRecord &r) {
        if (r.level == velmoracore::LogLevel::WARNING)
            warnings << r.text;
    });
    auto left = test::manager_over(frame_of({"id"}), "L");
    auto right = test::manager_over(frame_of({"id", "removed_later"}), "R");
    // Current and first data now differ in one column, so the list reveals which of the two it was
    // read from.
    right->ws.df = frame_of({"id", "added_later"});
    JoinDialog d(nullptr, "L", {left.get(), right.get()}, QStringLiteral("id"));
    d.ui.right_ws_combo->setCurrentText("R");
    QCOMPARE(items_of(d.ui.right_col_combo), QStringList({"Please Select", "id", "removed_later"}));
    QCOMPARE(d.ui.right_col_combo->currentData().toString(), QStringLiteral("id"));
    QVERIFY(warnings.isEmpty());
    right->ws.original_df.reset();
    // Setting a combo box to the index it already has emits no change, so the selection passes
    // through the placeholder to make the dialog read the columns again.
    d.ui.right_ws_combo->setCurrentIndex(0);
    d.ui.right_ws_combo->setCurrentText("R");
    QCOMPARE(items_of(d.ui.right_col_combo), QStringList({"Please Select", "id", "added_later"}));
    QCOMPARE(warnings, QStringList{"Joining to a ws in UI and original_df is None?"});
    velmoracore::log_manager_glbl().remove_sink(sink);
}

// Checks that the advanced options open and close with their button, then which address the help
// button opens and when.
void TestColumnDialogs::join_advanced_and_help()
{
    auto left = test::manager_over(frame_of({"id"}), "L");
    auto right = test::manager_over(frame_of({"id"}), "R");
    JoinDialog d(nullptr, "L", {left.get(), right.get()});
    QVERIFY(!d.advanced_options_on());
    d.ui.advanced_button->click();
    QVERIFY(d.advanced_options_on());
    QCOMPARE(d.ui.advanced_button->arrowType(), Qt::DownArrow);
    QVERIFY(!d.ui.advanced_options_widget->isHidden());
    d.ui.advanced_button->click();
    QVERIFY(!d.advanced_options_on());
    QVERIFY(d.ui.advanced_options_widget->isHidden());
    // A bare dialog set up from the same form gives the font size before the dialog class adjusts
    // it, so the check for one point more holds under any default font.
    QDialog plain;
    Ui_join_dialog base;
    base.setupUi(&plain);
    QCOMPARE(d.ui.advanced_button->font().pointSize(), base.advanced_button->font().pointSize() + 1);

    UrlRecorder urls;
    // Each help click blocks in a message box until it is answered, so the three answers must be
    // queued before the first click. They are used in order: No, then Yes twice.
    ModalBoxDriver driver({ModalAction::press(QMessageBox::No), ModalAction::press(QMessageBox::Yes),
                           ModalAction::press(QMessageBox::Yes)});
    d.ui.help_button->click();
    QCOMPARE(driver.count(), 1);
    QCOMPARE(driver.last().title, QStringLiteral("Join Help"));
    QCOMPARE(driver.last().text, d.ui.help_button->toolTip() + "\n\nWould you like to view the help page to learn more? ");
    QCOMPARE(driver.last().buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(driver.last().default_button, QMessageBox::Yes);
    // Answering No must open nothing; the recorder is still empty after the first click.
    QVERIFY(urls.opened.isEmpty());
    velmoracore::core_conf_glbl().general__docs_url = QStringLiteral("https://docs.example.org/guide");
    d.ui.help_button->click();
    // The second address differs in scheme and has a trailing slash, yet both must lead to the
    // same https page with single slashes. A result left on http would not reach the recorder.
    velmoracore::core_conf_glbl().general__docs_url = QStringLiteral("http://docs.example.org/guide/");
    d.ui.help_button->click();
    QCOMPARE(urls.opened, QList<QUrl>({QUrl("https://docs.example.org/guide/join/"),
                                       QUrl("https://docs.example.org/guide/join/")}));
}

void TestColumnDialogs::buttons_keep_their_place_data()
{
    // The rows come from a shared helper and must supply the `window` column that the test fetches
    // as a QSize.
    test::add_window_sizes();
}

// Each choice a user makes leaves OK and Cancel where the pointer left them, and the dialog's
// size as it was: a long column name or a short one, a worksheet that brings a note, and back.
void TestColumnDialogs::buttons_keep_their_place()
{
    using test::choose_item;
    QFETCH(QSize, window);
    test::HostWindow main(window);
    const QString long_name = test::LONG_COLUMN_NAME;
    const QStringList names{"id", long_name, "when", "x"};
    // Waits until the window is really exposed, because button positions mean little before the
    // first layout on screen.
    auto show = [](QDialog &d) {
        d.show();
        return QTest::qWaitForWindowExposed(&d);
    };
    {
        SortDialog d(&main, names, {});
        QVERIFY(show(d));
        // Every step has a label and a callable that reports whether its choice took effect. The
        // returned text describes what went wrong and is empty when OK and Cancel stayed put, so
        // it can serve as the failure message.
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            {"long column", [&] { return choose_item(d.ui.columnComboBox_1, long_name); }},
            {"short column", [&] { return choose_item(d.ui.columnComboBox_2, "x"); }},
            {"Z to A", [&] { return choose_item(d.ui.sortOrderComboBox_1, "Sort Z to A"); }},
            {"none", [&] { return choose_item(d.ui.columnComboBox_1, "Select column"); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable("sort: " + moved));
    }
    {
        // The long name is in both lists, so either one could widen the dialog on its own.
        TimeSampleDialog d(&main, {"when", long_name}, {"x", long_name}, {}, true);
        QVERIFY(show(d));
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            {"long date column", [&] { return choose_item(d.ui.date_column_combo, long_name); }},
            {"long summary column", [&] { return choose_item(d.ui.summary_column_combo, long_name); }},
            {"short columns", [&] { return choose_item(d.ui.date_column_combo, "when") && choose_item(d.ui.summary_column_combo, "x"); }},
            {"visualize off", [&] { return test::key_to(d.ui.visualize_now_check, Qt::Key_Space) && !d.ui.visualize_now_check->isChecked(); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable("time sample: " + moved));
    }
    {
        QuickPivotDialog d(&main, names, {"x", long_name}, {});
        QVERIFY(show(d));
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            {"long level", [&] { return choose_item(d.ui.groupByL1ComboBox, long_name); }},
            {"long summary", [&] { return choose_item(d.ui.summaryColumnComboBox, long_name); }},
            {"short level", [&] { return choose_item(d.ui.groupByL2ComboBox, "x"); }},
            {"long label", [&] { return choose_item(d.ui.columnLabelComboBox, long_name); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable("quick pivot: " + moved));
    }
    {
        auto left = test::manager_over(frame_of(names), "L");
        // With the left sheet on a node, the changed sheet brings the longest of the notes, and
        // the exported one brings a note although it has no changes.
        left->node = std::make_shared<velmoracore::CloudNode>();
        auto changed = test::manager_over(frame_of({"id", long_name}), QString(25, u'r'));
        // A load and two sorts make this a changed sheet; its 25-letter name also has to be cut
        // inside the note.
        for (int i = 0; i < 3; ++i)
            changed->ws.step_list.append(velmoracore::Step(i == 0 ? velmoracore::StepType::LOAD : velmoracore::StepType::SORT));
        auto exported = test::manager_over(frame_of({"id"}), "E");
        exported->ws.export_data_step = velmoracore::Step(velmoracore::StepType::SAVE);
        // Without steps or an export this sheet brings no note, so choosing it after the others
        // checks that the dialog does not shrink again.
        auto plain = test::manager_over(frame_of({"x"}), "P");
        JoinDialog d(&main, "L", {left.get(), changed.get(), exported.get(), plain.get()});
        QVERIFY(show(d));
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            {"long left key", [&] { return choose_item(d.ui.left_col_combo, long_name); }},
            // The longest note is read whole in its room, not cut.
            {"changed sheet, its note", [&] { return choose_item(d.ui.right_ws_combo, changed->tab_name()) && !d.grab().isNull() &&
                                                     d.ui.notes_label->toolTip().isEmpty(); }},
            {"long right key", [&] { return choose_item(d.ui.right_col_combo, long_name); }},
            {"exported sheet, its note", [&] { return choose_item(d.ui.right_ws_combo, "E"); }},
            {"plain sheet, no note", [&] { return choose_item(d.ui.right_ws_combo, "P"); }},
            {"none", [&] { return choose_item(d.ui.right_ws_combo, "Please Select"); }},
            {"short left key", [&] { return choose_item(d.ui.left_col_combo, "x"); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable("join: " + moved));
    }
}

// Crosses twelve dialogs with each kind of long name. The dialog text is also the key by which the
// test picks what to build, so a new entry here needs a branch there.
void TestColumnDialogs::long_names_keep_dialogs_on_the_screen_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("name");
    const auto names = test::long_data_names();
    for (const char *dialog : {"group by", "quick pivot", "sort", "filter", "join", "time sample", "formula",
                               "graph", "build model", "pick value", "code export", "excel prep"})
        for (const auto &[kind, name] : names)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(dialog), QLatin1String(kind))))
                << QString::fromLatin1(dialog) << name;
}

// A column named by a long text from the data (a whole header line of emoji, keycaps or
// letters) leaves each dialog that names it no wider than the screen, its OK inside it; the
// dialog still holds the name whole.
void TestColumnDialogs::long_names_keep_dialogs_on_the_screen()
{
    QFETCH(QString, dialog);
    QFETCH(QString, name);
    const QSize screen(1600, 1000);
    test::HostWindow main(screen);
    // The long name stands among short ones, and the dialogs below mostly get it preselected too,
    // so that it is the current text of a list and not merely one of its entries.
    const QStringList names{"id", name, "when", "x"};
    const DataFrame frame = frame_of(names);
    auto sheet = test::manager_over(frame, "L");
    auto other = test::manager_over(frame_of({name, "y"}), "R");
    const UniqueValueProvider provider = test::provider_of(*sheet);
    // Declared after the sheets and the provider, so the dialog is destroyed before the objects it
    // was given.
    std::unique_ptr<QDialog> d;
    if (dialog == "group by")
        d = std::make_unique<GroupByDialog>(&main, names, QStringList{name, "x"});
    else if (dialog == "quick pivot")
        d = std::make_unique<QuickPivotDialog>(&main, names, QStringList{name, "x"}, QStringList{name});
    else if (dialog == "sort")
        d = std::make_unique<SortDialog>(&main, names, QStringList{name});
    else if (dialog == "filter")
        d = std::make_unique<FilterDialog>(&main, provider, name, QVariant(1), names, frame.dtypes());
    else if (dialog == "join")
        d = std::make_unique<JoinDialog>(&main, "L", QList<WorksheetManager *>{sheet.get(), other.get()}, name);
    else if (dialog == "time sample")
        d = std::make_unique<TimeSampleDialog>(&main, QStringList{"when", name}, QStringList{name, "x"}, QStringList{name});
    else if (dialog == "formula")
        d = std::make_unique<FormulaDialog>(&main, frame);
    else if (dialog == "graph")
        d = std::make_unique<GraphDialog>(&main, "L", names, QStringList{"int", "int", "int", "int"}, QStringList{name});
    else if (dialog == "build model")
        d = std::make_unique<BuildModelDialog>(&main, *sheet, "L", std::nullopt, QStringList{name});
    else if (dialog == "pick value")
        d = std::make_unique<PickUniqueValueDialog>(&main, provider, name);
    else if (dialog == "code export")
        d = std::make_unique<CodeExportDialog>(&main, name);
    else if (dialog == "excel prep")
        d = std::make_unique<XLPrepDialog>(&main, name, 4, true);
    // A dialog text that matches no branch leaves the pointer null; this stops the row here
    // instead of letting it crash on show().
    QVERIFY(d);
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    // Lets pending layout and resize events finish, so the final size is measured and not a
    // passing one.
    QApplication::processEvents();
    // Returns a description of what lies outside the screen, or an empty text when everything
    // fits.
    const QString off = test::off_the_screen(*d, screen);
    QVERIFY2(off.isEmpty(), qPrintable(off));
}

// Creates the application object that widgets need before any test runs. The moc output is
// included below because classes with Q_OBJECT are defined in this source file and not in a
// header.
QTEST_MAIN(TestColumnDialogs)
#include "tst_column_dialogs.moc"
