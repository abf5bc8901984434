// The snippet parameter row: one table over the parameter kinds (which input shows, what it
// starts with, what it reads as), the list's "+" and "-", the help text and the filler, and a
// value that cannot be read.
#include "code/snippets/snippet_param_container.h"

#include "core/base/log_manager.h"
#include "support/modal_box_driver.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleValidator>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QtTest>

using namespace velmora;
using namespace velmora::test;
using velmoracore::SnippetParam;
using velmoracore::SnippetParamTypes;

// Both declarations stand at global scope because Q_DECLARE_METATYPE specialises a Qt template
// there, and placing them inside a namespace would not compile. They let the data tables below
// carry a whole parameter and a callable as columns. Input is an alias of the std::function type
// registered here, so it needs no declaration of its own.
Q_DECLARE_METATYPE(velmoracore::SnippetParam)
Q_DECLARE_METATYPE(std::function<void(velmora::SnippetParamContainer &)>)

namespace {

using Input = std::function<void(SnippetParamContainer &)>;

// Builds the baseline parameter for the tests. The hook runs last, so it can overwrite any preset:
// failing_read_is_logged() changes the name this way and help_and_links() the label text.
SnippetParam param(SnippetParamTypes type, std::function<void(SnippetParam &)> more = {})
{
    SnippetParam p;
    p.name = QStringLiteral("p");
    p.name_for_users = QStringLiteral("Param");
    p.label_text = QStringLiteral("Param");
    p.param_type = type;
    // Calling an empty std::function throws std::bad_function_call, so the default argument has to
    // be tested first.
    if (more)
        more(p);
    return p;
}

// Wraps each value in a value/label map. The label is text while the value keeps its own type:
// qlonglong 3 becomes value 3 with label "3", which lets kinds() check that the row returns the
// number and not its label.
QVariantList choices(const QVariantList &values)
{
    QVariantList out;
    for (const QVariant &v : values)
        out << QVariantMap{{QStringLiteral("value"), v}, {QStringLiteral("label"), v.toString()}};
    return out;
}

// Asks isHidden() and not isVisible(), because the holder is never shown and isVisible() would be
// false for every input. The edit is the fallback and is not tested itself: "edit" means that
// neither of the other two is showing.
QString shown(const SnippetParamContainer &row)
{
    if (!row.ui.param_datetime->isHidden())
        return QStringLiteral("datetime");
    if (!row.ui.param_combo->isHidden())
        return QStringLiteral("combo");
    return QStringLiteral("edit");
}

// The combo puts an empty entry first, so "region" is at index 1 and "units" at index 2.
const QStringList kColumns{QStringLiteral("region"), QStringLiteral("units")};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for its
// namesake. The rows are locals parented to holder; each is destroyed at the end of its test and
// leaves holder's children by itself, so nothing is deleted twice.
class tst_SnippetRows : public QObject {
    Q_OBJECT
    QWidget holder;

private Q_SLOTS:
    // The values streamed into a row must follow the order of the addColumn calls. A null QVariant
    // in the last column means that the row must report no value at all.
    void kinds_data()
    {
        QTest::addColumn<SnippetParam>("p");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("items"); // the choices after the empty first one
        QTest::addColumn<Input>("set");
        QTest::addColumn<QVariant>("value");
        // An empty Input makes kinds() read the row just as it was constructed, so these cases
        // check the starting value.
        const Input none;
        QTest::newRow("choice, default the second value")
            << param(SnippetParamTypes::INT, [](SnippetParam &p) {
                   p.enum_values = choices({qlonglong(1), qlonglong(3)});
                   p.default_value = qlonglong(3);
               })
            << "combo" << QStringList{"1", "3"} << none << QVariant(qlonglong(3));
        // A default outside the choices must leave the empty entry selected: neither "zz" nor the
        // first choice "a" may come back.
        QTest::newRow("choice, default matching nothing")
            << param(SnippetParamTypes::STR, [](SnippetParam &p) {
                   p.enum_values = choices({QStringLiteral("a")});
                   p.default_value = QStringLiteral("zz");
               })
            << "combo" << QStringList{"a"} << none << QVariant();
        // A choice list that is set but empty still shows the combo, with just its empty entry.
        // The "empty text" case leaves enum_values alone and gets the edit.
        QTest::newRow("empty choices")
            << param(SnippetParamTypes::STR, [](SnippetParam &p) { p.enum_values = QVariantList{}; }) << "combo"
            << QStringList{} << none << QVariant();
        // A column parameter's type is its column's: the value is the column's name.
        QTest::newRow("column of floats")
            << param(SnippetParamTypes::FLOAT, [](SnippetParam &p) { p.is_column = true; }) << "combo" << kColumns
            << Input([](SnippetParamContainer &r) { r.ui.param_combo->setCurrentIndex(2); }) << QVariant(QStringLiteral("units"));
        QTest::newRow("boolean default true")
            << param(SnippetParamTypes::BOOL, [](SnippetParam &p) { p.default_value = true; }) << "combo"
            << QStringList{"True", "False"} << none << QVariant(true);
        // Index 2 is "False" after the empty entry and "True". The result must be a real false,
        // not null, or an explicit "False" would look like no choice made.
        QTest::newRow("boolean false is a value")
            << param(SnippetParamTypes::BOOL) << "combo" << QStringList{"True", "False"}
            << Input([](SnippetParamContainer &r) { r.ui.param_combo->setCurrentIndex(2); }) << QVariant(false);
        QTest::newRow("integer 007")
            << param(SnippetParamTypes::INT) << "edit" << QStringList{}
            << Input([](SnippetParamContainer &r) { r.ui.param_edit->setText(QStringLiteral("007")); }) << QVariant(qlonglong(7));
        QTest::newRow("integer 0 is a value")
            << param(SnippetParamTypes::INT) << "edit" << QStringList{}
            << Input([](SnippetParamContainer &r) { r.ui.param_edit->setText(QStringLiteral("0")); }) << QVariant(qlonglong(0));
        QTest::newRow("float default")
            << param(SnippetParamTypes::FLOAT, [](SnippetParam &p) { p.default_value = 0.25; }) << "edit" << QStringList{}
            << none << QVariant(0.25);
        // Blanks are kept untrimmed and count as a value, while the next case expects null for an
        // edit with nothing in it.
        QTest::newRow("text of blanks")
            << param(SnippetParamTypes::STR) << "edit" << QStringList{}
            << Input([](SnippetParamContainer &r) { r.ui.param_edit->setText(QStringLiteral("  ")); }) << QVariant(QStringLiteral("  "));
        QTest::newRow("empty text") << param(SnippetParamTypes::STR) << "edit" << QStringList{} << none << QVariant();
        QTest::newRow("date with a default")
            << param(SnippetParamTypes::DATE, [](SnippetParam &p) { p.default_value = QStringLiteral("2024-01-31"); })
            << "datetime" << QStringList{} << none << QVariant(QStringLiteral("2024-01-31"));
        // A date edit always holds some date, so the row has to tell an untouched one apart and
        // report null.
        QTest::newRow("date untouched") << param(SnippetParamTypes::DATE) << "datetime" << QStringList{} << none << QVariant();
        // Being a column does not turn this kind into a combo of column names, unlike the column
        // of floats above.
        QTest::newRow("date-time set")
            << param(SnippetParamTypes::DATE_TIME, [](SnippetParam &p) { p.is_column = true; }) << "datetime" << QStringList{}
            << Input([](SnippetParamContainer &r) {
                   // The expected text has the same clock time as this UTC value, so a shift to
                   // local time would fail the case wherever the zone differs from UTC.
                   r.ui.param_datetime->setDateTime(QDateTime(QDate(2023, 5, 6), QTime(7, 8, 9), Qt::UTC));
               })
            << QVariant(QStringLiteral("2023-05-06 07:08:09"));
        QTest::newRow("date-time default")
            << param(SnippetParamTypes::DATE_TIME, [](SnippetParam &p) { p.default_value = QStringLiteral("2020-02-03 04:05:06"); })
            << "datetime" << QStringList{} << none << QVariant(QStringLiteral("2020-02-03 04:05:06"));
    }

    void kinds()
    {
        // QFETCH looks a column up by the variable's name, so these names must match the addColumn
        // strings.
        QFETCH(SnippetParam, p);
        QFETCH(QString, input);
        QFETCH(QStringList, items);
        QFETCH(Input, set);
        QFETCH(QVariant, value);
        SnippetParamContainer row(&holder, p, kColumns, 120);
        QCOMPARE(shown(row), input);
        QCOMPARE(row.ui.param_label->text(), QStringLiteral("Param"));
        // Equal minimum and maximum mean the label is fixed at the width passed to the
        // constructor.
        QCOMPARE(row.ui.param_label->minimumWidth(), 120);
        QCOMPARE(row.ui.param_label->maximumWidth(), 120);
        QVERIFY(row.ui.param_add_button->isHidden());
        QVERIFY(row.ui.param_list_widget->isHidden());
        if (input == QLatin1String("combo")) {
            QStringList texts;
            // Starts at 1 because entry 0 is the empty one, checked separately below.
            for (int i = 1; i < row.ui.param_combo->count(); ++i)
                texts << row.ui.param_combo->itemText(i);
            QCOMPARE(row.ui.param_combo->itemText(0), QString());
            QCOMPARE(texts, items);
        }
        if (set)
            set(row);
        const QVariant got = row.get_current_value();
        // Nullness is compared first, and the type id after the value, because QVariant equality
        // converts between number types: an int 3 would equal the expected qlonglong 3.
        QCOMPARE(got.isNull(), value.isNull());
        if (!value.isNull()) {
            QCOMPARE(got, value);
            QCOMPARE(got.typeId(), value.typeId());
        }
        // Validators and formats by type.
        if (p.param_type == SnippetParamTypes::INT)
            QVERIFY(qobject_cast<const QIntValidator *>(row.ui.param_edit->validator()));
        // The check goes by type alone, so the column of floats must have this validator too,
        // though its input is the combo.
        if (p.param_type == SnippetParamTypes::FLOAT)
            QVERIFY(qobject_cast<const QDoubleValidator *>(row.ui.param_edit->validator()));
        if (p.param_type == SnippetParamTypes::DATE)
            QCOMPARE(row.ui.param_datetime->displayFormat(), QStringLiteral("yyyy-MM-dd"));
    }

    void list_of_integers()
    {
        // The driver is in place before the first click, since it records the message boxes that
        // the clicks raise.
        ModalBoxDriver boxes;
        SnippetParamContainer row(&holder, param(SnippetParamTypes::INT, [](SnippetParam &p) {
                                      p.is_list = true;
                                      p.docs = QStringLiteral("Row ids");
                                  }),
                                  kColumns, 80);
        QVERIFY(!row.ui.param_add_button->isHidden());
        QVERIFY(!row.ui.param_help_label->isHidden());
        QVERIFY(row.ui.right_spacer_widget->isHidden());
        // Nothing typed: the add message, nothing added.
        row.ui.param_add_button->click();
        QCOMPARE(boxes.last().text, QStringLiteral("Please enter value for 'Param' to add to the list"));
        QCOMPARE(row.ui.param_list_widget->count(), 0);
        // A lone minus sign cannot be read: the message, and it stays in the edit.
        row.ui.param_edit->setText(QStringLiteral("-"));
        row.ui.param_add_button->click();
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(row.ui.param_edit->text(), QStringLiteral("-"));
        // A repeated 12 and a 0 show that duplicates are kept and that zero is not taken for
        // missing input. The edit must be empty after each add, ready for the next value.
        for (const char *v : {"12", "0", "12"}) {
            row.ui.param_edit->setText(QString::fromLatin1(v));
            row.ui.param_add_button->click();
            QVERIFY(row.ui.param_edit->text().isEmpty());
        }
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(row.ui.param_list_widget->count(), 3);
        QVERIFY(!row.ui.param_list_widget->isHidden() && !row.ui.param_remove_button->isHidden());
        QVERIFY(row.ui.param_help_label->isHidden());
        QVERIFY(!row.ui.right_spacer_widget->isHidden());
        // Typed items: an integer list gives numbers.
        QCOMPARE(row.get_current_value(), QVariant(QVariantList{qlonglong(12), qlonglong(0), qlonglong(12)}));
        // "-" with nothing selected, then with two items selected.
        row.ui.param_remove_button->click();
        QCOMPARE(boxes.last().text, QStringLiteral("Please select items to remove from the list of 'Param'"));
        // Rows 0 and 2 are removed together, which needs a list that allows multiple selection;
        // with single selection the second call would drop the first and leave 12 and 0. The gap
        // also catches removal by stale row numbers, as row 2 becomes row 1 once row 0 is gone.
        row.ui.param_list_widget->item(0)->setSelected(true);
        row.ui.param_list_widget->item(2)->setSelected(true);
        row.ui.param_remove_button->click();
        QCOMPARE(row.get_current_value(), QVariant(QVariantList{qlonglong(0)}));
        row.ui.param_list_widget->item(0)->setSelected(true);
        row.ui.param_remove_button->click();
        // Removing the last item brings back the starting layout, with the help text in view
        // again.
        QVERIFY(row.ui.param_list_widget->isHidden() && row.ui.param_remove_button->isHidden());
        QVERIFY(!row.ui.param_help_label->isHidden());
        // Empty list: the input's value alone, zero included; nothing typed gives an empty list.
        row.ui.param_edit->setText(QStringLiteral("0"));
        QCOMPARE(row.get_current_value(), QVariant(QVariantList{qlonglong(0)}));
        row.ui.param_edit->clear();
        // With nothing to report, a list parameter gives an empty list, where a single one gives
        // null.
        QCOMPARE(row.get_current_value(), QVariant(QVariantList{}));
    }

    void float_and_boolean_items_data()
    {
        QTest::addColumn<SnippetParam>("p");
        QTest::addColumn<Input>("set");
        QTest::addColumn<QString>("item");
        // The item's text must keep a decimal part, so a typed "2" is listed as "2.0" and "1e3" as
        // "1000.0".
        QTest::newRow("2 as a float") << param(SnippetParamTypes::FLOAT, [](SnippetParam &p) { p.is_list = true; })
                                      << Input([](SnippetParamContainer &r) { r.ui.param_edit->setText(QStringLiteral("2")); })
                                      << "2.0";
        QTest::newRow("1e3") << param(SnippetParamTypes::FLOAT, [](SnippetParam &p) { p.is_list = true; })
                             << Input([](SnippetParamContainer &r) { r.ui.param_edit->setText(QStringLiteral("1e3")); })
                             << "1000.0";
        QTest::newRow("True") << param(SnippetParamTypes::BOOL, [](SnippetParam &p) { p.is_list = true; })
                              << Input([](SnippetParamContainer &r) { r.ui.param_combo->setCurrentIndex(1); }) << "True";
    }

    void float_and_boolean_items()
    {
        QFETCH(SnippetParam, p);
        QFETCH(Input, set);
        QFETCH(QString, item);
        ModalBoxDriver boxes;
        SnippetParamContainer row(&holder, p, kColumns, 80);
        set(row);
        row.ui.param_add_button->click();
        // Checked before item(0) is used: QCOMPARE leaves the test on failure, and item(0) is a
        // null pointer when nothing was added.
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(row.ui.param_list_widget->item(0)->text(), item);
        // After an add the combo goes back to its empty entry, as the edit is cleared in
        // list_of_integers().
        if (!row.ui.param_combo->isHidden())
            QCOMPARE(row.ui.param_combo->currentIndex(), 0);
    }

    void help_and_links()
    {
        SnippetParamContainer plain(&holder, param(SnippetParamTypes::STR), kColumns, 80);
        QVERIFY(plain.ui.param_help_label->isHidden());
        QVERIFY(!plain.ui.right_spacer_widget->isHidden());
        // Outside text: markup shown as text, only web addresses become links.
        SnippetParamContainer helped(&holder, param(SnippetParamTypes::STR, [](SnippetParam &p) {
                                         // The text mixes raw tags, two file addresses and one web
                                         // address whose "&" needs escaping inside a link.
                                         p.docs = QStringLiteral("<b>x</b> <img src=\"file:///etc/a.png\"> file:///etc/passwd "
                                                                 "see https://example.com/doc?a=1&b=2");
                                         p.label_text = QStringLiteral("<i>Label</i>");
                                     }),
                                     kColumns, 80);
        const QString help = helped.ui.param_help_label->text();
        QVERIFY(!help.contains(QStringLiteral("<b>")) && !help.contains(QStringLiteral("<img")));
        QVERIFY(help.contains(QStringLiteral("&lt;img src=&quot;file:///etc/a.png&quot;&gt;")));
        // Exactly one link: neither file address may become clickable.
        QCOMPARE(help.count(QStringLiteral("<a href")), 1);
        QVERIFY(help.contains(QStringLiteral("<a href=\"https://example.com/doc?a=1&amp;b=2\">")));
        // A QLabel detects rich text by default, and text() returns the same string either way, so
        // the format is what proves the tags are not rendered.
        QCOMPARE(helped.ui.param_label->textFormat(), Qt::PlainText);
        QCOMPARE(helped.ui.param_label->text(), QStringLiteral("<i>Label</i>"));
    }

    void failing_read_is_logged()
    {
        velmoracore::LogCapture log;
        SnippetParamContainer row(&holder, param(SnippetParamTypes::FLOAT, [](SnippetParam &p) { p.name = QStringLiteral("ratio"); }),
                                  kColumns, 80);
        // "1e" is an unfinished exponent: a double validator accepts it as intermediate input, yet
        // it does not convert to a number.
        row.ui.param_edit->setText(QStringLiteral("1e"));
        QVERIFY(row.get_current_value().isNull());
        // The log line carries the parameter's name, "ratio", and not its label "Param".
        QVERIFY(log.contains(QStringLiteral("Could not get value for snippet param ratio"), velmoracore::LogLevel::ERROR));
    }

    void text_width()
    {
        QCOMPARE(SnippetParamContainer::get_text_width(QString()), 10);
        // The width of real text depends on the font in use, so this case has only a lower bound.
        QVERIFY(SnippetParamContainer::get_text_width(QStringLiteral("Column")) > 10);
    }
};

// Creates the QApplication before the test object, which the QWidget member holder requires. The
// moc include below is needed because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(tst_SnippetRows)
#include "tst_snippet_rows.moc"
