// The filter dialog and its value picker over a real worksheet manager; every clause the dialog
// writes is run through the engine's filter on the fixture.
#include "worksheet/prep_prompts/filter_dialog.h"
#include "worksheet/prep_prompts/pick_unique_value_dialog.h"

#include "dialog_fixture.h"
#include "support/button_places.h"
#include "support/modal_box_driver.h"

#include "appdefs/app_def.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/data/col_stats.h"
#include "core/data/expr/expr_eval.h"

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QtTest>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;

namespace {

// Ticks the picker's rows whose text is listed (row 0, "Select All", only when named first).
DialogAction tick(const QStringList &texts)
{
    // The ticking runs later, when the picker opens, so the texts are captured by value and
    // outlive this call. The loop starts at row 1: row 0 stays unticked whatever the list names,
    // and a list that matches nothing accepts the picker with no tick at all.
    return DialogAction::accept(QStringLiteral("PickValuesDialog"), [texts](QDialog *d) {
        auto *list = d->findChild<QListWidget *>(QStringLiteral("listWidget"));
        for (int row = 1; row < list->count(); ++row)
            if (texts.contains(list->item(row)->text()))
                list->item(row)->setCheckState(Qt::Checked);
    });
}

// Turns the engine's keep mask, one entry per row, into row numbers that a data row can spell out:
// a mask of 1,0,1,0 gives "0,2", and a filter that keeps nothing gives an empty string.
QString kept_rows(const velmoracore::DataFrame &df, const QString &expression)
{
    const std::vector<std::uint8_t> keep = velmoracore::expr::evaluate_filter(df, expression);
    QStringList rows;
    for (std::size_t i = 0; i < keep.size(); ++i)
        if (keep[i])
            rows << QString::number(i);
    return rows.join(u',');
}

// The search starts at index 1 to pass over the placeholder. The fixture has a real column named
// "Select column", and a search from 0 would stop at the placeholder of the same text.
void choose_column(FilterDialog &d, const QString &column)
{
    for (int i = 1; i < d.ui.columnNameComboBox->count(); ++i)
        if (d.ui.columnNameComboBox->itemText(i) == column) {
            d.ui.columnNameComboBox->setCurrentIndex(i);
            return;
        }
    QFAIL("no such column");
}

// Row 0 is included, so expected lists have to name "Select All" or the loading line too.
QStringList texts_of(const QListWidget *list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->item(row)->text();
    return out;
}

} // namespace

// One frame and one manager serve every test function, while each test builds its own dialogs.
// QTest calls the private slots in turn; a slot ending in _data feeds its rows to the slot of the
// same name without the ending.
class TestFilterDialog : public QObject {
    Q_OBJECT
    velmoracore::DataFrame df = test::filter_frame();
    // Members are initialised in the order they are declared, and this one and the two lists below
    // are built from df, so df has to stay above them.
    std::unique_ptr<velmoracore::WorksheetManager> wsm = test::manager_over(df);
    QStringList columns = df.columns();
    QStringList types = df.dtypes();

    // The dialog has no parent, so the caller owns it and puts it in a unique_ptr. The cell has
    // two kinds of nothing: nullopt means no cell was given, while an optional holding an empty
    // QVariant means the cell exists and is blank.
    FilterDialog *make(const QString &column = {}, const std::optional<QVariant> &cell = std::nullopt)
    {
        return new FilterDialog(nullptr, test::provider_of(*wsm), column, cell, columns, types);
    }

private Q_SLOTS:
    void clauses_data();
    void clauses();
    void conditions_and_value_widgets_data();
    void conditions_and_value_widgets();
    void condition_changes_enable_and_pick();
    void condition_box_shows_whole_conditions();
    void construction_presets();
    void ok_keeps_a_refused_row();
    void picker_cancelled_or_empty_changes_nothing();
    void failing_provider_is_reported();
    void tip_and_pick_messages();
    void picker_orders_and_texts_data();
    void picker_orders_and_texts();
    void picker_title_and_maximum();
    void picker_select_all();
    void picker_two_missing_kinds();
    void buttons_keep_their_place_data();
    void buttons_keep_their_place();
};

void TestFilterDialog::clauses_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("mode"); // none, typed, dt, pick, preset
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("rows"); // rows the engine keeps; "-" when the text is not run
    const QString ge = ">= Greater Than and Equal";
    QTest::newRow("first clause") << "" << "price" << ge << "typed" << "10" << "col[price] >= 10" << "1,2";
    // Text that does not end in a joiner gets " and" and a line break before the new clause. Rows
    // 1 and 2 pass the price test and row 1 alone is also Paris.
    QTest::newRow("joined by and") << "col[price] >= 10" << "city" << "== Equals" << "typed" << "Paris"
                                   << "col[price] >= 10 and\ncol[city] == 'Paris'" << "1";
    // A trailing "or" is taken as the user's own joiner, so one blank follows it and no "and" is
    // put in. The apostrophe in the value gets a backslash, without which it would end the quoted
    // text early.
    QTest::newRow("dangling or") << "col[price] == 5 or" << "city" << "Starts With" << "typed" << "O'H"
                                 << "col[price] == 5 or col[city].startswith('O\\'H')" << "0,2";
    // Blanks and line breaks after the joiner do not hide it. They stay in the text as they were,
    // and the clause follows after one more blank.
    QTest::newRow("dangling and, blanks after") << "col[price] > 1 and  \n\n" << "flag" << "Is True" << "none" << ""
                                                << "col[price] > 1 and  \n\n col[flag] == True" << "0,2";
    // The joiner counts in lower case alone: after "AND" the dialog still adds its own "and". The
    // dash keeps the resulting text away from the engine.
    QTest::newRow("AND in capitals") << "col[price] > 1 AND" << "flag" << "Is False" << "none" << ""
                                     << "col[price] > 1 AND and\ncol[flag] == False" << "-";
    // A joiner needs a blank before it. Here "and" is the tail of a longer word, so the usual
    // joining text is added.
    QTest::newRow("and without blank") << "x1and" << "flag" << "Is True" << "none" << ""
                                       << "x1and and\ncol[flag] == True" << "-";
    // An editor holding blanks is not an empty editor, so the joining text is added just as it is
    // after a clause.
    QTest::newRow("editor of blanks") << "  \n" << "flag" << "Is True" << "none" << ""
                                      << "  \n and\ncol[flag] == True" << "-";
    // Row 3 has no price and is kept: a blank counts as different from 10. The ordering tests
    // below drop that row.
    QTest::newRow("!=") << "" << "price" << "!= Does Not Equal" << "typed" << "10" << "col[price] != 10" << "0,2,3";
    // One-character operators are followed by two blanks in the label. The test looks labels up by
    // their whole text, so the spacing has to match.
    QTest::newRow(">") << "" << "price" << ">  Greater Than" << "typed" << "5" << "col[price] > 5" << "1,2";
    QTest::newRow("<") << "" << "price" << "<  Less Than" << "typed" << "10" << "col[price] < 10" << "0";
    QTest::newRow("<=") << "" << "price" << "<= Less Than and Equal" << "typed" << "10" << "col[price] <= 10" << "0,1";
    // In a number column typed text goes in without quotes, which lets another column or a sum
    // stand as the value. Row 3 drops out because a blank does not equal itself here; finding
    // blanks takes the BLANK keyword.
    QTest::newRow("number typed as is") << "" << "price" << "== Equals" << "typed" << "col[price]" << "col[price] == col[price]" << "0,1,2";
    QTest::newRow("is blank") << "" << "price" << "Is Blank" << "none" << "" << "col[price] == BLANK" << "3";
    QTest::newRow("is not blank") << "" << "city" << "Is Not Blank" << "none" << "" << "col[city] != BLANK" << "0,1,2";
    // A closing bracket inside a quoted value is left alone, unlike one inside a column name, as
    // the "escaped name" row shows.
    QTest::newRow("ends with") << "" << "city" << "Ends With" << "typed" << "x]" << "col[city].endswith('x]')" << "2";
    // After C++ escaping, the value is one backslash and the clause holds two, so that the engine
    // reads one again.
    QTest::newRow("contains backslash") << "" << "city" << "Contains" << "typed" << "\\" << "col[city].contains('\\\\')" << "2";
    // Text typed in list form is passed on as a list, not wrapped in quotes as one piece of text,
    // even though city is a text column.
    QTest::newRow("typed list stays") << "" << "city" << "== Equals" << "typed" << "['Rome']" << "col[city] == ['Rome']" << "";
    // The bar separates the texts to tick. The list comes out in the picker's order, with O'Hare
    // before Paris, not in the order named here, and each entry is quoted and escaped on its own.
    QTest::newRow("in list picked") << "" << "city" << "Is in List" << "pick" << "Paris|O'Hare \\ x]"
                                    << "col[city] == ['O\\'Hare \\\\ x]', 'Paris']" << "0,1,2";
    // Picked numbers are written without quotes. The blank in row 3 is in neither 5 nor 10, so it
    // is kept beside row 2.
    QTest::newRow("not in list numbers") << "" << "price" << "Is not in List" << "pick" << "5|10"
                                         << "col[price] != [5, 10]" << "2,3";
    // A single pick under a non-list condition gives a plain quoted value without brackets, and
    // its escapes are applied once, not again when the clause is added.
    QTest::newRow("single pick quoted") << "" << "city" << "== Equals" << "pick" << "O'Hare \\ x]"
                                        << "col[city] == 'O\\'Hare \\\\ x]'" << "2";
    // The decimal part survives the way from picker to clause: 3.0 does not shrink to 3.
    QTest::newRow("float pick") << "" << "ratio" << "== Equals" << "pick" << "3.0" << "col[ratio] == 3.0" << "0,2";
    QTest::newRow("date editor") << "" << "when" << "<  Less Than" << "dt" << "2024-02-01 00:00:00"
                                 << "col[when] < '2024-02-01 00:00:00'" << "0,1,2";
    // QDateTime is no finer than a millisecond, so a picked moment with one nanosecond cannot
    // travel through the date editor's value alone. Were the fraction lost, the clause would match
    // row 0, which is exactly midnight, instead of row 2.
    QTest::newRow("date single pick ns") << "" << "when" << "== Equals" << "pick" << "2024-01-31 00:00:00.000000001"
                                         << "col[when] == '2024-01-31 00:00:00.000000001'" << "2";
    QTest::newRow("date single pick us") << "" << "when" << "== Equals" << "pick" << "2024-01-31 00:00:00.000001"
                                         << "col[when] == '2024-01-31 00:00:00.000001'" << "1";
    // Rows 0, 1 and 2 of this column lie within a microsecond of each other. Keeping 0 and 1 but
    // not 2 shows that list members are compared at full precision.
    QTest::newRow("date list") << "" << "when" << "Is in List" << "pick" << "2024-01-31 00:00:00|2024-01-31 00:00:00.000001"
                               << "col[when] == ['2024-01-31 00:00:00', '2024-01-31 00:00:00.000001']" << "0,1";
    QTest::newRow("bool") << "" << "flag" << "Is True" << "none" << "" << "col[flag] == True" << "0,2";
    // In a column name the closing bracket and the backslash are escaped, since they would
    // otherwise end or change the name, while the apostrophe needs nothing inside brackets.
    QTest::newRow("escaped name") << "" << "we]ird 'na\\me" << "== Equals" << "typed" << "b"
                                  << "col[we\\]ird 'na\\\\me] == 'b'" << "1";
    // The dialog has to tell the placeholder from a column of the same name by its place in the
    // box, not by its text.
    QTest::newRow("placeholder-named column") << "" << "Select column" << "== Equals" << "typed" << "2"
                                              << "col[Select column] == 2" << "1";
    // BLANK typed by hand into a text column is ordinary text and gets quotes. The next rows reach
    // the bare keyword by picking the "Blank" row instead.
    QTest::newRow("text BLANK is text") << "" << "city" << "== Equals" << "typed" << "BLANK" << "col[city] == 'BLANK'" << "";
    QTest::newRow("picked blank, text") << "" << "city" << "== Equals" << "pick" << "Blank" << "col[city] == BLANK" << "3";
    QTest::newRow("picked blank, number") << "" << "price" << "== Equals" << "pick" << "Blank" << "col[price] == BLANK" << "3";
    QTest::newRow("picked blank, date") << "" << "when" << "== Equals" << "pick" << "Blank" << "col[when] == BLANK" << "3";
    // Inside a list the keyword stays bare next to quoted text, so blanks and named cities can be
    // kept by one clause: rows 0 and 1 are Paris and row 3 is blank.
    QTest::newRow("picked blank in list") << "" << "city" << "Is in List" << "pick" << "Blank|Paris"
                                          << "col[city] == [BLANK, 'Paris']" << "0,1,3";
    // "preset" opens the dialog on a blank cell and touches no value field, so the clause rests on
    // what the constructor filled in.
    QTest::newRow("preset blank, number") << "" << "price" << "== Equals" << "preset" << "" << "col[price] == BLANK" << "3";
    QTest::newRow("preset blank, text") << "" << "city" << "== Equals" << "preset" << "" << "col[city] == BLANK" << "3";
    QTest::newRow("preset blank, date") << "" << "when" << "== Equals" << "preset" << "" << "col[when] == BLANK" << "3";
}

// The steps run in a fixed order: column, editor text, queued picker answer, condition, value,
// Add. The column comes before the condition because choosing a column refills the condition box.
void TestFilterDialog::clauses()
{
    QFETCH(QString, before);
    QFETCH(QString, column);
    QFETCH(QString, condition);
    QFETCH(QString, mode);
    QFETCH(QString, value);
    QFETCH(QString, after);
    QFETCH(QString, rows);
    ModalBoxDriver driver;
    // QVariant() here is a cell that exists and is empty; make() with no arguments passes no cell
    // at all. The preset mode also names the column up front, so choose_column is skipped for it.
    std::unique_ptr<FilterDialog> d(mode == "preset" ? make(column, QVariant()) : make());
    if (mode != "preset")
        choose_column(*d, column);
    d->ui.filterTextEdit->set_value(before);
    // Queued before the condition is set, because "Is in List" and "Is not in List" open the modal
    // picker at once and the driver must already hold the answer.
    if (mode == "pick")
        driver.push_dialog(tick(value.split(u'|')));
    const int index = d->ui.filterConditionComboBox->findText(condition);
    QVERIFY(index >= 0);
    d->ui.filterConditionComboBox->setCurrentIndex(index);
    // The list conditions have opened the picker by now. A click here as well would open a second
    // one with no answer waiting, so the button is for the other conditions.
    if (mode == "pick" && !condition.startsWith("Is in") && !condition.startsWith("Is not in"))
        d->ui.pickValueToolButton->click();
    if (mode == "typed")
        d->ui.filterValueLineEdit->setText(value);
    // The time of day is dropped and midnight UTC is set, so the result does not shift with the
    // time zone of the machine running the test.
    if (mode == "dt")
        d->ui.filterValueDateTimeEdit->setDateTime(QDateTime::fromString(value, "yyyy-MM-dd hh:mm:ss").date().startOfDay(QTimeZone::utc()));
    // A picker answer still waiting would mean that the picker did not open, and the clause below
    // would then be judged without the pick.
    QCOMPARE(driver.pending_dialog_actions(), 0);
    d->ui.addPushButton->click();
    QCOMPARE(driver.count(), 0); // no refusal
    QCOMPARE(d->ui.filterTextEdit->value(), after);
    // Adding a clause empties the line edit, whether its text was typed, picked or preset. In the
    // two modes left out the test does not put a value there.
    if (mode != "dt" && mode != "none")
        QVERIFY(d->ui.filterValueLineEdit->text().isEmpty());
    // An empty expectation skips the engine just as a dash does, so for "typed list stays" and
    // "text BLANK is text" the clause's wording is what gets compared.
    if (!rows.isEmpty() && rows != "-")
        QCOMPARE(kept_rows(df, after), rows);
}

void TestFilterDialog::conditions_and_value_widgets_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("line_shown");
    QTest::addColumn<bool>("date_shown");
    QTest::addColumn<bool>("pick_shown");
    QTest::addColumn<bool>("enabled");
    // A true/false column needs no value, so its three value widgets are both hidden and disabled;
    // the other types show the pick button and one of the two editors.
    QTest::newRow("bool") << "bool" << 4 << "Is True" << false << false << false << false;
    QTest::newRow("date") << "datetime64[ns]" << 10 << "== Equals" << false << true << true << true;
    // Plain text has one condition fewer than the other non-bool types: the four ordering tests
    // are absent, and three tests on the start, end or content of the text take their place.
    QTest::newRow("object") << "object" << 9 << "== Equals" << true << false << true << true;
    QTest::newRow("category") << "category" << 10 << "== Equals" << true << false << true << true;
    QTest::newRow("time span") << "timedelta64[ns]" << 10 << "== Equals" << true << false << true << true;
    QTest::newRow("number") << "int64" << 10 << "== Equals" << true << false << true << true;
}

void TestFilterDialog::conditions_and_value_widgets()
{
    QFETCH(QString, type);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(bool, line_shown);
    QFETCH(bool, date_shown);
    QFETCH(bool, pick_shown);
    QFETCH(bool, enabled);
    // The tested type belongs to the second column and the first is a fixed int64, so a dialog
    // that took its type from the wrong position would fail in every row but the last.
    FilterDialog d(nullptr, test::provider_of(*wsm), "c", 7, {"a", "c"}, {"int64", type});
    QCOMPARE(d.selected_column_type, type);
    QCOMPARE(d.ui.filterConditionComboBox->count(), count);
    QCOMPARE(d.ui.filterConditionComboBox->currentText(), first);
    QCOMPARE(d.ui.filterConditionComboBox->count(), FilterDialog::conditions_for_type(type).size());
    // The dialog is not shown in this test, so isVisible() would be false for every child.
    // isHidden() reports whether the widget itself was told to hide, which is what the column type
    // decides.
    QCOMPARE(!d.ui.filterValueLineEdit->isHidden(), line_shown);
    QCOMPARE(!d.ui.filterValueDateTimeEdit->isHidden(), date_shown);
    QCOMPARE(!d.ui.pickValueToolButton->isHidden(), pick_shown);
    QCOMPARE(d.ui.filterValueLineEdit->isEnabled(), enabled);
    QCOMPARE(d.ui.filterValueDateTimeEdit->isEnabled(), enabled);
    QCOMPARE(d.ui.pickValueToolButton->isEnabled(), enabled);
    // The cell's value is pre-filled after the column handler, whatever the field's state.
    QCOMPARE(d.ui.filterValueLineEdit->text(), QStringLiteral("7"));
    if (type == "object")
        QCOMPARE(FilterDialog::conditions_for_type(type),
                 QStringList({"== Equals", "!= Does Not Equal", "Starts With", "Ends With", "Contains", "Is Blank",
                              "Is Not Blank", "Is in List", "Is not in List"}));
    if (type == "int64")
        QCOMPARE(FilterDialog::conditions_for_type(type),
                 QStringList({"== Equals", "!= Does Not Equal", ">  Greater Than", "<  Less Than",
                              ">= Greater Than and Equal", "<= Less Than and Equal", "Is Blank", "Is Not Blank",
                              "Is in List", "Is not in List"}));
}

void TestFilterDialog::condition_changes_enable_and_pick()
{
    ModalBoxDriver driver;
    // The added nanoseconds are 3723 seconds, or 3600 + 120 + 3, so the editor has to show
    // 01:02:03 on that day.
    std::unique_ptr<FilterDialog> d(make("when", QVariant::fromValue(velmoracore::DateTimeNs{test::NS_2024_01_31 + 3723000000000LL})));
    QCOMPARE(d->ui.filterValueDateTimeEdit->text(), QStringLiteral("2024-01-31 01:02:03"));
    d->ui.filterConditionComboBox->setCurrentText("Is Blank");
    QVERIFY(!d->ui.filterValueLineEdit->isEnabled() && !d->ui.filterValueDateTimeEdit->isEnabled() &&
            !d->ui.pickValueToolButton->isEnabled());
    QVERIFY(!d->ui.filterValueDateTimeEdit->isHidden()); // nothing is hidden
    // With a date cell the value goes into the date editor, and the line edit behind it stays
    // empty.
    QVERIFY(d->ui.filterValueLineEdit->text().isEmpty());
    d->ui.filterConditionComboBox->setCurrentText("== Equals");
    QVERIFY(d->ui.filterValueLineEdit->isEnabled() && d->ui.filterValueDateTimeEdit->isEnabled() &&
            d->ui.pickValueToolButton->isEnabled());
    // Disabling and enabling again must not reset the editor: a user who tries "Is Blank" and
    // returns finds the same moment.
    QCOMPARE(d->ui.filterValueDateTimeEdit->text(), QStringLiteral("2024-01-31 01:02:03"));
    // A list condition opens the picker at once; the placeholder empties the conditions.
    driver.push_dialog(DialogAction::reject(QStringLiteral("PickValuesDialog")));
    d->ui.filterConditionComboBox->setCurrentText("Is in List");
    QCOMPARE(driver.dialog_records().size(), 1);
    // The count takes in the missing value: three distinct moments and one blank make 4.
    QCOMPARE(driver.dialog_records().at(0).title, QStringLiteral("when (4 unique values)"));
    d->ui.filterTextEdit->set_value("keep");
    // Going back to the placeholder clears the conditions and brings the line edit back in place
    // of the date editor. The last real column stays in selected_column, and filter text already
    // written is not touched.
    d->ui.columnNameComboBox->setCurrentIndex(0);
    QCOMPARE(d->ui.filterConditionComboBox->count(), 0);
    QCOMPARE(d->selected_column, QStringLiteral("when"));
    QVERIFY(!d->ui.filterValueLineEdit->isHidden() && d->ui.filterValueDateTimeEdit->isHidden());
    QCOMPARE(d->ui.filterTextEdit->value(), QStringLiteral("keep"));
}

// A dialog opened with no column, then given a number column with the keyboard: each
// condition the box offers shows whole.
void TestFilterDialog::condition_box_shows_whole_conditions()
{
    // The box is empty at this point and gets its conditions after the window is on screen, so a
    // width worked out from the empty box would cut the longer texts.
    std::unique_ptr<FilterDialog> d(make());
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QComboBox *columns_box = d->ui.columnNameComboBox;
    columns_box->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), columns_box);
    // One step down from the placeholder lands on the first real column, price, whose number type
    // brings the long ordering conditions.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QCOMPARE(columns_box->currentText(), QStringLiteral("price"));
    QComboBox *box = d->ui.filterConditionComboBox;
    QVERIFY(box->count() > 0 && box->findText(QStringLiteral(">= Greater Than and Equal")) >= 0);
    // The field's width is the same for every item; choosing one would run its own road
    // (a list condition opens the picker).
    QCoreApplication::processEvents();
    // The arrow and the frame take part of the box's width, so the style is asked for the text
    // field alone. Comparing with the full width would pass while letters were still cut off.
    QStyleOptionComboBox opt;
    opt.initFrom(box);
    opt.currentText = box->currentText();
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box);
    for (int i = 0; i < box->count(); ++i) {
        const int needed = box->fontMetrics().horizontalAdvance(box->itemText(i));
        QVERIFY2(field.width() >= needed,
                 qPrintable(QStringLiteral("%1: %2 of %3").arg(box->itemText(i)).arg(field.width()).arg(needed)));
    }
}

void TestFilterDialog::construction_presets()
{
    {
        std::unique_ptr<FilterDialog> d(make());
        QCOMPARE(d->ui.columnNameComboBox->currentIndex(), 0);
        QCOMPARE(d->ui.columnNameComboBox->itemText(0), FilterDialog::SELECT_COLUMN);
        QCOMPARE(d->ui.filterConditionComboBox->count(), 0);
        QVERIFY(!d->ui.filterValueLineEdit->isHidden() && d->ui.filterValueDateTimeEdit->isHidden());
        QVERIFY(d->highlighter);
        QVERIFY(!d->windowIcon().isNull());
    }
    {
        // A column that is not in the list leaves the box on the placeholder, yet the name is
        // remembered with an empty type, and the cell's value is filled in all the same.
        std::unique_ptr<FilterDialog> d(make("nope", 0));
        QCOMPARE(d->ui.columnNameComboBox->currentIndex(), 0);
        QCOMPARE(d->selected_column, QStringLiteral("nope"));
        QVERIFY(d->selected_column_type.isEmpty());
        QCOMPARE(d->ui.filterValueLineEdit->text(), QStringLiteral("0"));
    }
    {
        std::unique_ptr<FilterDialog> d(make("ratio", 3.0));
        QCOMPARE(d->ui.filterValueLineEdit->text(), QStringLiteral("3.0"));
        QCOMPARE(d->ui.filterConditionComboBox->currentText(), QStringLiteral("== Equals"));
    }
    {
        // An empty cell of a date column: the keyword stands in the value field.
        std::unique_ptr<FilterDialog> d(make("when", QVariant()));
        // A date editor has no empty state, so for a blank cell the line edit is shown with the
        // keyword, although the column holds dates.
        QCOMPARE(d->ui.filterValueLineEdit->text(), QStringLiteral("BLANK"));
        QVERIFY(!d->ui.filterValueLineEdit->isHidden());
        // Editing the keyword makes it the user's text again.
        d->ui.filterValueLineEdit->setFocus();
        d->ui.filterValueLineEdit->clear();
        // Key presses send textEdited as a user's typing does, which setText() does not. The
        // letters end up the same as before, but they now count as text.
        QTest::keyClicks(d->ui.filterValueLineEdit, "BLANK");
        d->ui.addPushButton->click();
        // Compare the "preset blank, date" row of clauses_data, where the untouched keyword gives
        // col[when] == BLANK without quotes.
        QCOMPARE(d->ui.filterTextEdit->value(), QStringLiteral("col[when] == 'BLANK'"));
    }
    {
        // Two columns of one name: pre-selection takes the first, each keeps its own type.
        FilterDialog d(nullptr, test::provider_of(*wsm), "x", std::nullopt, {"x", "x"}, {"bool", "object"});
        // Index 0 is the placeholder, so the first of the twin columns sits at 1 and the second at
        // 2. The type has to be looked up by position, since the name would give "bool" for both.
        QCOMPARE(d.ui.columnNameComboBox->currentIndex(), 1);
        QCOMPARE(d.selected_column_type, QStringLiteral("bool"));
        d.ui.columnNameComboBox->setCurrentIndex(2);
        QCOMPARE(d.selected_column_type, QStringLiteral("object"));
    }
}

// OK with an empty editor first tries to add the row being filled in. If that is refused, the
// dialog reports why and stays open with its choices; if it succeeds, the dialog closes with the
// new clause.
void TestFilterDialog::ok_keeps_a_refused_row()
{
    ModalBoxDriver driver;
    std::unique_ptr<FilterDialog> d(make("city"));
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(driver.count(), 1);
    QCOMPARE(driver.last().text, QStringLiteral("Please enter values to filter on,\nor select them using the ... button."));
    QVERIFY(d->isVisible());
    QCOMPARE(d->ui.filterConditionComboBox->currentText(), QStringLiteral("== Equals"));
    // The refusal depends on what is missing: the absent value was reported above, and with the
    // placeholder chosen the absent column is reported instead.
    d->ui.columnNameComboBox->setCurrentIndex(0);
    d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(driver.last().text, QStringLiteral("Please select a column to filter."));
    QVERIFY(d->isVisible());
    choose_column(*d, "city");
    d->ui.filterValueLineEdit->setText("Rome");
    d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    // The count is still 2 after the two refusals, so this OK raised no message.
    QCOMPARE(driver.count(), 2);
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Accepted));
    QCOMPARE(d->ui.filterTextEdit->value(), QStringLiteral("col[city] == 'Rome'"));
    // A non-empty editor (blanks only) is handed over as it is.
    std::unique_ptr<FilterDialog> e(make("city"));
    e->ui.filterTextEdit->set_value("  ");
    e->ui.filterValueLineEdit->setText("Rome");
    // exec() blocks until the dialog closes, so the click is queued beforehand and fires once
    // exec() runs its event loop.
    QTimer::singleShot(0, e.get(), [&] { e->ui.buttonBox->button(QDialogButtonBox::Ok)->click(); });
    QCOMPARE(e->exec(), int(QDialog::Accepted));
    // Two blanks are enough for OK to leave the row alone: the typed Rome is not added and the
    // dialog accepts without a message.
    QCOMPARE(e->ui.filterTextEdit->value(), QStringLiteral("  "));
    std::unique_ptr<FilterDialog> f(make("city"));
    QTimer::singleShot(0, f.get(), [&] { f->ui.buttonBox->button(QDialogButtonBox::Cancel)->click(); });
    QCOMPARE(f->exec(), int(QDialog::Rejected));
}

void TestFilterDialog::picker_cancelled_or_empty_changes_nothing()
{
    ModalBoxDriver driver;
    std::unique_ptr<FilterDialog> d(make("city"));
    d->ui.filterValueLineEdit->setText("typed");
    // A row is ticked before the rejection, so the test shows that Cancel throws away ticks and
    // not merely that an untouched picker does nothing.
    driver.push_dialog(DialogAction::reject(QStringLiteral("PickValuesDialog"), [](QDialog *p) {
        p->findChild<QListWidget *>()->item(1)->setCheckState(Qt::Checked);
    }));
    d->ui.pickValueToolButton->click();
    QCOMPARE(d->ui.filterValueLineEdit->text(), QStringLiteral("typed"));
    // Accepting with nothing ticked must not wipe the field or write an empty list into it.
    driver.push_dialog(tick({}));
    d->ui.pickValueToolButton->click();
    QCOMPARE(d->ui.filterValueLineEdit->text(), QStringLiteral("typed"));
    QCOMPARE(driver.dialog_records().size(), 2);
    // A several-value pick on a date column shows the list in the line edit.
    std::unique_ptr<FilterDialog> w(make("when"));
    // One date would fit the date editor but two values do not, so the widgets swap and the line
    // edit takes the list. Blank leads because the picker lists it first.
    driver.push_dialog(tick({"2024-01-31 00:00:00", "Blank"}));
    w->ui.pickValueToolButton->click();
    QVERIFY(w->ui.filterValueDateTimeEdit->isHidden() && !w->ui.filterValueLineEdit->isHidden());
    QCOMPARE(w->ui.filterValueLineEdit->text(), QStringLiteral("[BLANK, '2024-01-31 00:00:00']"));
}

void TestFilterDialog::failing_provider_is_reported()
{
    int reported = 0;
    QString what;
    // The handler writes to this function's locals by reference, so it must not stay installed
    // after the test; the last line takes it off again.
    velmoracore::set_ui_thread_error_handler([&](std::exception_ptr e) {
        ++reported;
        // An exception_ptr cannot be read directly. Rethrowing it and catching by the base type is
        // the way to its message.
        try {
            std::rethrow_exception(e);
        } catch (const std::exception &err) {
            what = QString::fromUtf8(err.what());
        }
    });
    ModalBoxDriver driver;
    driver.push_dialog(DialogAction::accept()); // would answer a picker, were one shown
    UniqueValueProvider failing = [](const QString &, int, const UniqueValueReceiver &) {
        throw velmoracore::KeyError(QStringLiteral("no column"));
    };
    FilterDialog d(nullptr, failing, "city", std::nullopt, columns, types);
    d.ui.filterTextEdit->set_value("col[price] > 1");
    d.ui.filterValueLineEdit->setText("Par");
    // The provider throws while the button's click is being handled. The error has to reach the
    // handler rather than pass out through Qt's event code, which does not support that.
    d.ui.pickValueToolButton->click();
    QCOMPARE(reported, 1);
    QVERIFY(what.contains("no column"));
    // The answer queued above is still waiting, so no picker came up after the failure. The typed
    // value and the filter text are checked next and must be as they were.
    QCOMPARE(driver.pending_dialog_actions(), 1);
    QCOMPARE(d.ui.filterValueLineEdit->text(), QStringLiteral("Par"));
    QCOMPARE(d.ui.filterTextEdit->value(), QStringLiteral("col[price] > 1"));
    velmoracore::set_ui_thread_error_handler({});
}

void TestFilterDialog::tip_and_pick_messages()
{
    ModalBoxDriver driver;
    std::unique_ptr<FilterDialog> d(make());
    d->ui.tipPushButton->click();
    QCOMPARE(driver.last().title, QStringLiteral("Info"));
    QCOMPARE(driver.last().text,
             QStringLiteral("Filter Tips:\nYou can use the top section to add filters\n\nOr, you can manually type in the "
                            "filter box  \n\nComplex filters can be created with\n( ) and or not * / - +   such as:\n\n"
                            "(col[A] > col[B] or col[C] == 1) and col[D] < 2 \n\n2 * col[A] < col[B] / 3\n\nnot col[A] < 1\n\n"));
    // No column is chosen in this dialog, so the button answers with a message instead of opening
    // a picker, which would have no column to list.
    d->ui.pickValueToolButton->click();
    QCOMPARE(driver.last().text, QStringLiteral("Please select a column to pick values."));
    QCOMPARE(driver.last().title, QStringLiteral("Error"));
}

void TestFilterDialog::picker_orders_and_texts_data()
{
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("texts") << QVariantList{"pear", "apple", "fig"} << QStringList{"Select All", "apple", "fig", "pear"};
    QTest::newRow("numbers and none") << QVariantList{qlonglong(7), QVariant(), qlonglong(-2)}
                                      << QStringList{"Select All", "Blank", "-2", "7"};
    // A NaN is treated as missing, like the empty value in the row above, and gives the same list.
    QTest::newRow("numbers and nan") << QVariantList{qlonglong(7), std::nan(""), qlonglong(-2)}
                                     << QStringList{"Select All", "Blank", "-2", "7"};
    // The two values are equal as numbers, so they keep the order in which they came, 3.0 before
    // 3, and both stay because their texts differ.
    QTest::newRow("3 and 3.0") << QVariantList{3.0, qlonglong(3), 2.5} << QStringList{"Select All", "2.5", "3.0", "3"};
    // Kinds are grouped before they are ordered: numbers, integer or not, then texts, then dates.
    // Zero nanoseconds is the start of 1970.
    QTest::newRow("mixed kinds") << QVariantList{"b", QVariant::fromValue(velmoracore::DateTimeNs{0}), qlonglong(2), "a", 1.5}
                                 << QStringList{"Select All", "1.5", "2", "a", "b", "1970-01-01 00:00:00"};
    // Dates are ordered by moment, whatever order they arrive in. The fraction is left out when
    // zero, has six digits for whole microseconds and nine when nanoseconds are present.
    QTest::newRow("fractions") << QVariantList{QVariant::fromValue(velmoracore::DateTimeNs{test::NS_2024_01_31 + 1}),
                                               QVariant::fromValue(velmoracore::DateTimeNs{test::NS_2024_01_31 + 1000}),
                                               QVariant::fromValue(velmoracore::DateTimeNs{test::NS_2024_01_31})}
                               << QStringList{"Select All", "2024-01-31 00:00:00", "2024-01-31 00:00:00.000000001",
                                              "2024-01-31 00:00:00.000001"};
    QTest::newRow("empty") << QVariantList{} << QStringList{"Select All"};
}

void TestFilterDialog::picker_orders_and_texts()
{
    QFETCH(QVariantList, values);
    QFETCH(QStringList, rows);
    // This provider answers inside the constructor, so the rows can be read on the next line
    // without running an event loop.
    PickUniqueValueDialog p(nullptr, [&](const QString &, int, const UniqueValueReceiver &r) { r(values); }, "c");
    QCOMPARE(texts_of(p.ui.listWidget), rows);
    // The title counts the values received, not the list rows, which are one more because of
    // "Select All". An empty answer gives 0.
    QCOMPARE(p.windowTitle(), QStringLiteral("c (%1 unique values)").arg(values.size()));
    for (int row = 0; row < p.ui.listWidget->count(); ++row) {
        QCOMPARE(p.ui.listWidget->item(row)->checkState(), Qt::Unchecked);
        // The flags are compared as a whole, so an extra one, such as editable or draggable, fails
        // the test too.
        QCOMPARE(p.ui.listWidget->item(row)->flags(), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
}

void TestFilterDialog::picker_title_and_maximum()
{
    // Over the worksheet: the provider is asked for one more than the most listed.
    int calls = 0, asked = 0;
    {
        PickUniqueValueDialog p(nullptr, test::provider_of(*wsm, &calls, &asked), "city");
        QCOMPARE(calls, 1);
        // Asking for one more than can be listed is how the picker tells a column with exactly the
        // maximum from one with more, without fetching everything.
        QCOMPARE(asked, AppDef::MAX_UNIQUE_VALUES_TO_GET + 1);
        // City has four cells but three unique values: Paris fills two rows and counts once, and
        // the blank counts as a value.
        QCOMPARE(p.windowTitle(), QStringLiteral("city (3 unique values)"));
        QCOMPARE(texts_of(p.ui.listWidget), QStringList({"Select All", "Blank", "O'Hare \\ x]", "Paris"}));
    }
    // Loading: a provider that answers later.
    UniqueValueReceiver later;
    // The receiver is kept aside and not called, which holds the dialog in its loading state until
    // the test calls it below.
    PickUniqueValueDialog loading(nullptr, [&](const QString &, int, const UniqueValueReceiver &r) { later = r; }, "c");
    QCOMPARE(loading.windowTitle(), QStringLiteral("Loading unique values for c.."));
    QCOMPARE(texts_of(loading.ui.listWidget), QStringList({"Calculating unique values"}));
    // An item without a check state returns an invalid variant for this role, and Qt then draws no
    // box. The loading line is therefore not something to tick.
    QVERIFY(!loading.ui.listWidget->item(0)->data(Qt::CheckStateRole).isValid()); // no check box
    later({qlonglong(1)});
    QCOMPARE(texts_of(loading.ui.listWidget), QStringList({"Select All", "1"}));
    for (const int n : {AppDef::MAX_UNIQUE_VALUES_TO_GET, AppDef::MAX_UNIQUE_VALUES_TO_GET + 1}) {
        // Each value occurs twice, since i % n runs through 0 to n - 1 two times. The limit must
        // therefore apply to unique values and not to cells: 1000 values in 2000 rows are not cut.
        std::vector<std::int64_t> v(std::size_t(n) * 2);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = std::int64_t(i % std::size_t(n));
        auto many = test::manager_over(velmoracore::DataFrame::from_columns({"n"}, {velmoracore::Column::from_int64(v)}));
        ModalBoxDriver driver;
        PickUniqueValueDialog p(nullptr, test::provider_of(*many), "n");
        // The first pass sits exactly on the limit and must raise no message. The second is one
        // over: it gets the message but the same list length and title as the first, because the
        // extra value is dropped.
        const bool cut = n > AppDef::MAX_UNIQUE_VALUES_TO_GET;
        QCOMPARE(driver.count(), cut ? 1 : 0);
        QCOMPARE(p.ui.listWidget->count(), AppDef::MAX_UNIQUE_VALUES_TO_GET + 1);
        QCOMPARE(p.windowTitle(), QStringLiteral("n (%1 unique values)").arg(AppDef::MAX_UNIQUE_VALUES_TO_GET));
        if (cut)
            QCOMPARE(driver.last().text, QStringLiteral("An error occurred:\n\nn column has many unique values.\n"
                                                        "Only displaying first 1000."));
    }
}

void TestFilterDialog::picker_select_all()
{
    // One of the values has the same text as the header row, which is what the last part of the
    // test needs.
    PickUniqueValueDialog p(nullptr, [](const QString &, int, const UniqueValueReceiver &r) {
        r({"x", "Select All", "y"});
    }, "c");
    QListWidget *list = p.ui.listWidget;
    QCOMPARE(texts_of(list), QStringList({"Select All", "Select All", "x", "y"}));
    auto state_of = [&](int row) { return list->item(row)->checkState(); };
    // A click on the box: Qt has toggled it when the signal comes.
    list->item(0)->setCheckState(Qt::Checked);
    // Setting a check state in code does not send itemClicked, so a real click on the box is
    // imitated in two steps: first the new state, then the signal.
    Q_EMIT list->itemClicked(list->item(0));
    QVERIFY(state_of(1) == Qt::Checked && state_of(2) == Qt::Checked && state_of(3) == Qt::Checked);
    list->item(2)->setCheckState(Qt::Unchecked);
    Q_EMIT list->itemClicked(list->item(2));
    // Unticking one value does not flow back: the header keeps its tick though not every row has
    // one.
    QVERIFY(state_of(0) == Qt::Checked && state_of(2) == Qt::Unchecked);
    // A click on the text gives the present state to every row again; the keyboard does not.
    p.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p));
    const QRect r = list->visualItemRect(list->item(0));
    // Five pixels from the right edge is well away from the check box, so Qt sends the click
    // without toggling. Row 0 is still ticked and hands that state to row 2 again.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(r.right() - 5, r.center().y()));
    QCOMPARE(state_of(0), Qt::Checked);
    QCOMPARE(state_of(2), Qt::Checked);
    // This change comes with no click, as one made by the keyboard would, so the value rows keep
    // their ticks.
    list->item(0)->setCheckState(Qt::Unchecked);
    QCOMPARE(state_of(2), Qt::Checked);
    // A value row whose text is "Select All" acts like row 0.
    list->item(1)->setCheckState(Qt::Unchecked);
    Q_EMIT list->itemClicked(list->item(1));
    // The click was on row 1, so the picker goes by the row's text and not by its number.
    QVERIFY(state_of(2) == Qt::Unchecked && state_of(3) == Qt::Unchecked);
}

// An empty value and a NaN are two different values to the provider. They are not merged: each
// gets a row reading "Blank", each counts in the title, and the role marks both as missing so they
// can be told from a real text "Blank".
void TestFilterDialog::picker_two_missing_kinds()
{
    PickUniqueValueDialog p(nullptr, [](const QString &, int, const UniqueValueReceiver &r) {
        r({qlonglong(4), QVariant(), std::nan(""), qlonglong(1)});
    }, "c");
    QCOMPARE(texts_of(p.ui.listWidget), QStringList({"Select All", "Blank", "Blank", "1", "4"}));
    QVERIFY(p.ui.listWidget->item(1)->data(PickUniqueValueDialog::MISSING_ROLE).toBool());
    QVERIFY(p.ui.listWidget->item(2)->data(PickUniqueValueDialog::MISSING_ROLE).toBool());
    QVERIFY(!p.ui.listWidget->item(3)->data(PickUniqueValueDialog::MISSING_ROLE).toBool());
    QCOMPARE(p.windowTitle(), QStringLiteral("c (4 unique values)"));
}

void TestFilterDialog::buttons_keep_their_place_data()
{
    test::add_window_sizes();
}

// Each choice leaves OK and Cancel where the pointer left them and the dialog's size as it was:
// a column of each kind (its conditions and value field change with it), a long name and a short
// one, a condition that takes no value, a clause added.
void TestFilterDialog::buttons_keep_their_place()
{
    using test::choose_item;
    QFETCH(QSize, window);
    // The host window is the dialog's parent and is declared before it, so the dialog is destroyed
    // first and the parent does not delete it.
    test::HostWindow main(window);
    const QString long_name = test::LONG_COLUMN_NAME;
    using velmoracore::Column;
    const auto frame = velmoracore::DataFrame::from_columns(
        {"n", long_name, "flag", "when", "t"},
        {Column::from_int64({1, 2}), Column::from_strings({"a", "b"}), Column::from_bool({true, false}),
         Column::from_datetime({test::NS_2024_01_31, test::NS_2024_01_31}), Column::from_strings({"x", "y"})});
    auto sheet = test::manager_over(frame);
    FilterDialog d(&main, test::provider_of(*sheet), {}, std::nullopt, frame.columns(), frame.dtypes());
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // Each step has a name for the failure text and returns whether it could be carried out. The
    // steps build on each other: "Starts With" needs the text column chosen before it, and the
    // typed value goes to the short text column.
    const QString moved = test::moves_over(d, d.ui.buttonBox, {
        {"numeric column", [&] { return choose_item(d.ui.columnNameComboBox, "n"); }},
        {"long text column", [&] { return choose_item(d.ui.columnNameComboBox, long_name); }},
        {"Starts With", [&] { return choose_item(d.ui.filterConditionComboBox, "Starts With"); }},
        {"bool column", [&] { return choose_item(d.ui.columnNameComboBox, "flag"); }},
        {"Is Blank", [&] { return choose_item(d.ui.filterConditionComboBox, "Is Blank"); }},
        {"date column", [&] { return choose_item(d.ui.columnNameComboBox, "when"); }},
        {"short text column", [&] { return choose_item(d.ui.columnNameComboBox, "t"); }},
        {"a value typed and added", [&] {
             if (!test::key_to(d.ui.filterValueLineEdit, Qt::Key_End))
                 return false;
             // Two hundred letters give a clause far longer than the others, which would widen the
             // dialog if the editor grew with its content.
             QTest::keyClicks(QApplication::focusWidget(), QString(200, u'v'));
             test::click(d.ui.addPushButton);
             return !d.ui.filterTextEdit->value().isEmpty();
         }},
        {"placeholder", [&] { return choose_item(d.ui.columnNameComboBox, "Select column"); }},
    });
    QVERIFY2(moved.isEmpty(), qPrintable(moved));
}

// QTEST_MAIN supplies main() with a QApplication, which widgets need. The class has Q_OBJECT
// inside a .cpp file, so the generated moc file has to be included after it.
QTEST_MAIN(TestFilterDialog)
#include "tst_filter_dialog.moc"
