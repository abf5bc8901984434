// The ad-hoc graph dialog: construction and preselection, layers from the current choices
// (records, list texts, refusals), deleting layers, the rows shown per graph type, the
// advanced section and the documentation address.
#include "worksheet/prep_prompts/graph_dialog.h"

#include "app/glyph_library/icon_manager.h"
#include "appdefs/app_def.h"
#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "support/button_places.h"
#include "support/form_probe.h"
#include "support/modal_box_driver.h"
#include "support/url_recorder.h"

#include <QListWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;

namespace {

// The last name is spelled like the placeholder of the X and Y lists, so text alone cannot tell a
// chosen column from no choice; only an index above 0 can. The order matters too: behind the
// placeholder, "city" sits at index 3 and "Select column" at index 5.
const QStringList COLUMNS{"age", "income", "city", "score", "Select column"};

// Keeps the order and any repeats and counts the placeholder at index 0, so a comparison also
// fails on a misplaced or doubled entry.
QStringList items_of(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// Chooses a column by name (the placeholder for an empty name), past the placeholder entry.
void choose(QComboBox *combo, const QString &name)
{
    // Going back to the placeholder first means that an empty name, or one not in the list, ends
    // there instead of on an earlier choice. An unknown name is not reported.
    combo->setCurrentIndex(0);
    // Starting at 1 lets the name "Select column" find the real column and not the entry at index
    // 0.
    for (int i = 1; i < combo->count(); ++i)
        if (combo->itemText(i) == name) {
            combo->setCurrentIndex(i);
            return;
        }
}

// A layer is an ordered run of name and value pairs in which a name may occur twice, so it is
// flattened to strings and not to a map. An empty name with an empty value comes out as "=".
QStringList flat(const GraphLayer &layer)
{
    QStringList out;
    for (const auto &[name, value] : layer)
        out << name + u'=' + value;
    return out;
}

// The keys have to equal the texts of the graph type list, because callers pass an entry's text or
// the value of a record's "type". An unknown keyword yields a null icon. Callers compare
// cacheKey(), which copies of one QIcon share, while two icons loaded separately would differ.
QIcon kind_icon(const QString &keyword)
{
    IconManager &i = VMRDialog::icons();
    const QHash<QString, QIcon> icons{{"plot", i.graph_plot_icon()},       {"hist", i.graph_hist_icon()},
                                      {"boxplot", i.graph_boxplot_icon()}, {"bar", i.graph_bar_icon()},
                                      {"barh", i.graph_barh_icon()},       {"scatter", i.graph_scatter_icon()}};
    return icons.value(keyword);
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". Every test builds its own dialogs, so choices and layers do not carry over, and
// the tests read the dialog's widgets and its layer list directly.
class TestGraphDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the other tests. Resources linked in from a static library are not
    // registered unless something refers to them, and without them the icons would have no images.
    // The macro must not be used inside a namespace, which is one reason to keep this class at
    // global scope.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void construction()
    {
        // Declared before the dialog so that it is destroyed after it; a parent that went first
        // would try to delete a child living on the stack.
        QWidget parent;
        // The "%1" in the name shows up a title that goes through arg() again after the name was
        // put in, and the quotes and the accented letter have to arrive in the title unchanged.
        GraphDialog d(&parent, QStringLiteral("sales %1 \"q3\" é"), COLUMNS, {"int", "float", "str", "int", "str"}, {});
        QCOMPARE(d.parentWidget(), &parent);
        QCOMPARE(d.windowTitle(), QStringLiteral("Ad-hoc graph for sales %1 \"q3\" é"));
        QCOMPARE(d.windowIcon().cacheKey(), VMRDialog::icons().graph_icon().cacheKey());
        QVERIFY(d.arr_layer.isEmpty());
        QCOMPARE(d.arr_type, QStringList({"int", "float", "str", "int", "str"}));
        // The dialog is never shown here, so isVisible() would be false for all its widgets.
        // isHidden() tells which ones were hidden on purpose.
        QVERIFY(d.ui.addNewGraphFrame->isHidden());
        QVERIFY(d.ui.applyPushButton->isHidden());
        QVERIFY(d.ui.updateLayerPushButton->isHidden());
        QCOMPARE(items_of(d.ui.graphTypeComboBox), QStringList({AppDef::GRAPH_PLOT, AppDef::GRAPH_HIST, AppDef::GRAPH_BOXPLOT,
                                                                AppDef::GRAPH_BAR, AppDef::GRAPH_BARH, AppDef::GRAPH_SCATTER}));
        for (int i = 0; i < d.ui.graphTypeComboBox->count(); ++i)
            QCOMPARE(d.ui.graphTypeComboBox->itemIcon(i).cacheKey(), kind_icon(d.ui.graphTypeComboBox->itemText(i)).cacheKey());
        QCOMPARE(d.ui.graphTypeComboBox->currentText(), AppDef::GRAPH_PLOT);
        QCOMPARE(items_of(d.ui.xAxisComboBox), QStringList{GraphDialog::SELECT_COLUMN} + COLUMNS);
        QCOMPARE(items_of(d.ui.yAxisComboBox), QStringList{GraphDialog::SELECT_COLUMN} + COLUMNS);
        QCOMPARE(items_of(d.ui.sizeComboBox), QStringList{GraphDialog::SELECT_COLUMN_OPTIONAL} + COLUMNS);
        QCOMPARE(items_of(d.ui.colorComboBox), QStringList{GraphDialog::SELECT_COLUMN_OPTIONAL} + COLUMNS);
        QCOMPARE(d.ui.additionalFeaturesTextEdit->placeholderText(),
                 QStringLiteral("feature=value\nSample feature:\nlinestyle=--\n"));
        // The sample feature is placeholder text only, so a layer added from an untouched dialog
        // gets no features from it.
        QVERIFY(d.ui.additionalFeaturesTextEdit->value().isEmpty());
        QVERIFY(!d.advanced_options_on());
        QVERIFY(d.ui.advanced_options_frame->isHidden());
        QVERIFY(!d.ui.yAxisComboBox->isHidden());
        QVERIFY(d.ui.sizeComboBox->isHidden() && d.ui.colorComboBox->isHidden());
        QCOMPARE(d.ui.layersListWidget->count(), 0);
        QVERIFY(d.ui.titleLineEdit->text().isEmpty());
        QVERIFY(d.ui.displayLegendCheckBox->isChecked());
        // A bare form built from the same Ui class gives the font size before the dialog changes
        // it. Measuring against it, and not against a fixed number, keeps the check independent of
        // the platform's default font.
        QDialog plain;
        Ui_ChartForm base;
        base.setupUi(&plain);
        QCOMPARE(d.ui.advanced_button->font().pointSize(), base.advanced_button->font().pointSize() + 1);

        // With no columns each list still holds its placeholder, and a preselected name that is
        // not among the columns adds no entry.
        GraphDialog empty(nullptr, QStringLiteral("t"), {}, {}, {"age"});
        QCOMPARE(items_of(empty.ui.xAxisComboBox), QStringList{GraphDialog::SELECT_COLUMN});
        QCOMPARE(items_of(empty.ui.colorComboBox), QStringList{GraphDialog::SELECT_COLUMN_OPTIONAL});
    }

    // The handlers the dialog wires, and nothing on the resample row, which stays as built.
    void connections_and_resample_row()
    {
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {});
        QStringList wired = test::form_connections(&d);
        // The comparison below depends on order, so a newly wired signal must be entered at its
        // sorted place in the expected list.
        wired.sort();
        wired.removeDuplicates(); // clicked() and clicked(bool) are one signal
        // (The toggle's press is shown by advanced_section_on_press.)
        QCOMPARE(wired, QStringList({"addLayerPushButton.clicked", "buttonBox.accepted",
                                     "buttonBox.rejected", "colorComboBox.currentIndexChanged",
                                     "deleteLayerPushButton.clicked", "graphTypeComboBox.currentIndexChanged",
                                     "sizeComboBox.currentIndexChanged", "tipPushButton.clicked",
                                     "xAxisComboBox.currentIndexChanged", "yAxisComboBox.currentIndexChanged"}));
        QVERIFY(!d.ui.fastUndoCheckBox->isChecked());
        QVERIFY(d.ui.sampleSizeLineEdit->text().isEmpty());
        QCOMPARE(d.ui.samplingLabel->text(), QStringLiteral("Random Sample Size:"));
    }

    void preselection_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QStringList>("shown"); // X, Y, size, colour
        // The required lists (X, Y) and the optional ones (size, colour) have different
        // placeholder texts, hence two short names for the rows below.
        const QString x = GraphDialog::SELECT_COLUMN, o = GraphDialog::SELECT_COLUMN_OPTIONAL;
        QTest::newRow("none") << QStringList{} << QStringList{x, x, o, o};
        QTest::newRow("two") << QStringList{"income", "age"} << QStringList{"income", "age", o, o};
        // The names fill X, Y, size and colour in that order, and the fifth has no list left to go
        // to.
        QTest::newRow("five, first four used") << QStringList{"age", "income", "city", "score", "age"}
                                               << QStringList{"age", "income", "city", "score"};
        // An unknown name uses up its position: "nope" leaves Y on the placeholder, and "city"
        // still goes to size instead of moving up to Y.
        QTest::newRow("unknown stays on the placeholder") << QStringList{"age", "nope", "city"}
                                                          << QStringList{"age", x, "city", o};
        // A column named like the placeholder is a column, not the placeholder.
        QTest::newRow("placeholder-named column") << QStringList{"Select column"} << QStringList{"Select column", x, o, o};
    }

    void preselection()
    {
        QFETCH(QStringList, selected);
        QFETCH(QStringList, shown);
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, selected);
        QCOMPARE((QStringList{d.ui.xAxisComboBox->currentText(), d.ui.yAxisComboBox->currentText(),
                              d.ui.sizeComboBox->currentText(), d.ui.colorComboBox->currentText()}),
                 shown);
        // The list is kept as it was passed in, including names that matched no column and names
        // beyond the fourth.
        QCOMPARE(d.arr_selected_columns, selected);
        // The text comparison above would also pass if X had stayed on its placeholder, so the
        // index has to settle it.
        if (selected == QStringList{"Select column"})
            QVERIFY(d.ui.xAxisComboBox->currentIndex() > 0);
    }

    void selected_columns_emptied_by_the_first_change()
    {
        const QStringList mine{"age", "income"};
        for (int which = 0; which < 4; ++which) {
            GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, mine);
            // Scatter is not the initial type, so this is a real change of type, and the check
            // after it shows that such a change leaves the selected columns alone. Only the four
            // column lists empty them.
            d.ui.graphTypeComboBox->setCurrentText(AppDef::GRAPH_SCATTER);
            QCOMPARE(d.arr_selected_columns, mine);
            QComboBox *lists[] = {d.ui.xAxisComboBox, d.ui.yAxisComboBox, d.ui.sizeComboBox, d.ui.colorComboBox};
            // Index 3 is a change for all four lists: X stands at 1, Y at 2, size and colour at 0.
            // Index 2 would be no change for Y, so its signal would not fire and the list would
            // stay filled.
            lists[which]->setCurrentIndex(3);
            QVERIFY(d.arr_selected_columns.isEmpty());
            // The dialog empties its own list, not the one the caller handed over.
            QCOMPARE(mine, QStringList({"age", "income"}));
        }
    }

    // An empty "record" marks a row whose layer must be refused, and then "shown" holds the
    // message box text instead of the list text. A row for an accepted layer therefore always
    // needs a record.
    void add_layer_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("columns"); // X, Y, size, colour; "" the placeholder
        QTest::addColumn<QString>("features");
        QTest::addColumn<QStringList>("record"); // name=value; empty when refused
        QTest::addColumn<QString>("shown");      // the list text, or the message of the refusal
        // The refusal ends with the offending line itself, which the refused rows append to this
        // text.
        const QString fmt = QStringLiteral("Please use feature_name=some_value format\nfor the below feature.\n");
        // In the second list size is "score" and colour is "city", so a swap of the two would show
        // in the scatter rows.
        const QStringList ai{"age", "income", "", ""}, all{"age", "income", "score", "city"};
        const QStringList plot{"type=plot", "x=age", "y=income"};
        QTest::newRow("plot") << AppDef::GRAPH_PLOT << ai << "" << plot << "Plot (X: age, Y: income)";
        QTest::newRow("plot with a feature") << AppDef::GRAPH_PLOT << ai << "linestyle=--" << plot + QStringList{"linestyle=--"}
                                             << "Plot (X: age, Y: income, linestyle: --)";
        QTest::newRow("trailing line break") << AppDef::GRAPH_PLOT << ai << "lw=2\n" << plot + QStringList{"lw=2"}
                                             << "Plot (X: age, Y: income, lw: 2)";
        QTest::newRow("empty lines skipped") << AppDef::GRAPH_PLOT << ai << "\na=1\n\nb=2" << plot + QStringList{"a=1", "b=2"}
                                             << "Plot (X: age, Y: income, a: 1, b: 2)";
        // Quotes are removed before a line is checked for being empty: these four quote characters
        // leave nothing, so the line is skipped and not refused.
        QTest::newRow("only quotes") << AppDef::GRAPH_PLOT << ai << "\"''\"" << plot << "Plot (X: age, Y: income)";
        // One equals sign is all a line needs. Splitting "=" gives an empty name and an empty
        // value, kept as a pair and listed as ", : ".
        QTest::newRow("only equals") << AppDef::GRAPH_PLOT << ai << "=" << plot + QStringList{"="}
                                     << "Plot (X: age, Y: income, : )";
        QTest::newRow("empty value") << AppDef::GRAPH_PLOT << ai << "k=" << plot + QStringList{"k="}
                                     << "Plot (X: age, Y: income, k: )";
        // Nothing is trimmed: "lw = 2" becomes the name "lw " and the value " 2", which explains
        // the blank before the colon and the two after it.
        QTest::newRow("blanks kept") << AppDef::GRAPH_PLOT << ai << "lw = 2" << plot + QStringList{"lw = 2"}
                                     << "Plot (X: age, Y: income, lw :  2)";
        QTest::newRow("quotes removed") << AppDef::GRAPH_PLOT << ai << "color='red'\nlabel=\"a b\""
                                        << plot + QStringList{"color=red", "label=a b"}
                                        << "Plot (X: age, Y: income, color: red, label: a b)";
        // Features are appended after the fixed entries and replace nothing, so a feature called
        // "x" stands beside the X axis, and both of its lines survive in the order typed.
        QTest::newRow("repeated and fixed names") << AppDef::GRAPH_BAR << ai << "x=1\nx=2"
                                                  << QStringList{"type=bar", "x=age", "y=income", "x=1", "x=2"}
                                                  << "Bar (X: age, Y: income, x: 1, x: 2)";
        // All four columns are chosen, yet only X reaches the record, because the graph type
        // decides which lists are read.
        QTest::newRow("histogram ignores Y, size and colour")
            << AppDef::GRAPH_HIST << all << "bins=5" << QStringList{"type=hist", "x=age", "bins=5"} << "Histogram (X: age, bins: 5)";
        QTest::newRow("box plot without Y") << AppDef::GRAPH_BOXPLOT << QStringList{"age", "", "", ""} << ""
                                            << QStringList{"type=boxplot", "x=age"} << "Boxplot (X: age)";
        QTest::newRow("horizontal bars ignore size") << AppDef::GRAPH_BARH << all << ""
                                                     << QStringList{"type=barh", "x=age", "y=income"}
                                                     << "Horizontal Bar (X: age, Y: income)";
        // For a scatter graph the size and colour entries are always in the record, with empty
        // values when nothing is chosen. The list text shows those as None.
        QTest::newRow("scatter without size and colour")
            << AppDef::GRAPH_SCATTER << ai << "" << QStringList{"type=scatter", "x=age", "y=income", "s=", "c="}
            << "Scatter Plot (X: age, Y: income, Size: None, Color: None)";
        QTest::newRow("scatter with all") << AppDef::GRAPH_SCATTER << all << "alpha=0.5"
                                          << QStringList{"type=scatter", "x=age", "y=income", "s=score", "c=city", "alpha=0.5"}
                                          << "Scatter Plot (X: age, Y: income, Size: score, Color: city, alpha: 0.5)";
        QTest::newRow("scatter with colour only") << AppDef::GRAPH_SCATTER << QStringList{"age", "income", "", "city"} << ""
                                                  << QStringList{"type=scatter", "x=age", "y=income", "s=", "c=city"}
                                                  << "Scatter Plot (X: age, Y: income, Size: None, Color: city)";
        // The chosen index decides whether a column was picked, so a column spelled like the
        // placeholder is accepted.
        QTest::newRow("placeholder-named column") << AppDef::GRAPH_HIST << QStringList{"Select column", "", "", ""} << ""
                                                  << QStringList{"type=hist", "x=Select column"} << "Histogram (X: Select column)";

        QTest::newRow("no X") << AppDef::GRAPH_HIST << QStringList{"", "income", "", ""} << "" << QStringList{}
                              << "Please select a column for X Axis.";
        QTest::newRow("plot without Y") << AppDef::GRAPH_PLOT << QStringList{"age", "", "", ""} << "a=1" << QStringList{}
                                        << "Please select a column for Y Axis.";
        // A chosen size does not make up for the missing Y, which scatter needs just as plot does.
        QTest::newRow("scatter without Y") << AppDef::GRAPH_SCATTER << QStringList{"age", "", "score", ""} << ""
                                           << QStringList{} << "Please select a column for Y Axis.";
        // Blanks are not an empty line: three spaces are not skipped, and having no equals sign
        // they are refused.
        QTest::newRow("blanks only") << AppDef::GRAPH_PLOT << ai << "   " << QStringList{} << fmt + "   ";
        // Exactly one equals sign is allowed, so a feature's value cannot contain one.
        QTest::newRow("two equals") << AppDef::GRAPH_PLOT << ai << "a=b=c" << QStringList{} << fmt + "a=b=c";
        // One bad line refuses the whole layer, including the good "lw=2" before it. The message
        // quotes the line after its quotes were removed: 'bad' line is reported as bad line.
        QTest::newRow("no equals after a good line") << AppDef::GRAPH_PLOT << ai << "lw=2\n'bad' line" << QStringList{}
                                                     << fmt + "bad line";
    }

    void add_layer()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, columns);
        QFETCH(QString, features);
        QFETCH(QStringList, record);
        QFETCH(QString, shown);
        // Has to exist before the click, because click() does not return while a modal box is
        // open.
        ModalBoxDriver boxes;
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {});
        d.ui.graphTypeComboBox->setCurrentText(type);
        QComboBox *lists[] = {d.ui.xAxisComboBox, d.ui.yAxisComboBox, d.ui.sizeComboBox, d.ui.colorComboBox};
        // Lists that the graph type hides are set as well, so the rows prove that their choices
        // are left out of the record.
        for (int i = 0; i < 4; ++i)
            choose(lists[i], columns.at(i));
        d.ui.additionalFeaturesTextEdit->set_value(features);
        d.ui.addLayerPushButton->click();
        if (record.isEmpty()) {
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, shown);
            QCOMPARE(boxes.last().title, QStringLiteral("Error"));
            QVERIFY(d.arr_layer.isEmpty());
            QCOMPARE(d.ui.layersListWidget->count(), 0);
            // A refusal must not cost the user any input: each list is still on a column exactly
            // where the row named one, and the features text is unchanged.
            for (int i = 0; i < 4; ++i)
                QCOMPARE(lists[i]->currentIndex() > 0, !columns.at(i).isEmpty());
            QCOMPARE(d.ui.additionalFeaturesTextEdit->value(), features);
            return;
        }
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(d.arr_layer.size(), 1);
        QCOMPARE(flat(d.arr_layer.first()), record);
        QCOMPARE(d.ui.layersListWidget->count(), 1);
        QCOMPARE(d.ui.layersListWidget->item(0)->text(), shown);
        // The first entry of a record is the type, and mid(5) cuts off "type=", so "type=hist"
        // looks up the icon for "hist".
        QCOMPARE(d.ui.layersListWidget->item(0)->icon().cacheKey(), kind_icon(record.first().mid(5)).cacheKey());
        // Ready for the next layer: the columns on their placeholders, no features, the type kept.
        for (QComboBox *c : lists)
            QCOMPARE(c->currentIndex(), 0);
        QVERIFY(d.ui.additionalFeaturesTextEdit->value().isEmpty());
        QCOMPARE(d.ui.graphTypeComboBox->currentText(), type);
        QCOMPARE(d.ui.layersListWidget->currentRow(), -1);
    }

    void unknown_graph_type_reaches_the_caller()
    {
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {"age"});
        // The dialog offers only known types, so an unknown one has to be put into the list by
        // hand.
        d.ui.graphTypeComboBox->addItem(QStringLiteral("pie"));
        d.ui.graphTypeComboBox->setCurrentText(QStringLiteral("pie"));
        try {
            // Called directly and not through the button, because Qt does not support exceptions
            // passing through its signal and event handling. Here the error reaches the catch
            // below.
            d.add_layer();
            QFAIL("no error");
        } catch (const velmoracore::InternalError &e) {
            QCOMPARE(e.message(), QStringLiteral("Unknown graph type: pie"));
        }
        // The error comes before anything is stored, so no half-built layer is left behind.
        QVERIFY(d.arr_layer.isEmpty());
    }

    void delete_layer()
    {
        ModalBoxDriver boxes;
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {});
        // There are no layers and no current row yet, so the click must end in the message and
        // nothing else.
        d.ui.deleteLayerPushButton->click();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, QStringLiteral("Please select a layer to delete."));
        // Two equal layers, then a third; deleting the second row removes the second layer.
        for (const char *y : {"income", "income", "score"}) {
            // Adding a layer puts the lists back on their placeholders, so both axes have to be
            // chosen again in every round.
            choose(d.ui.xAxisComboBox, QStringLiteral("age"));
            choose(d.ui.yAxisComboBox, y);
            d.add_layer();
        }
        QCOMPARE(d.arr_layer.size(), 3);
        QCOMPARE(d.arr_layer.at(0), d.arr_layer.at(1));
        // Rebuilding the list leaves no row current.
        d.ui.deleteLayerPushButton->click();
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(d.arr_layer.size(), 3);
        d.ui.layersListWidget->setCurrentRow(1);
        d.ui.deleteLayerPushButton->click();
        QCOMPARE(boxes.count(), 2);
        // Only one of the two equal layers may go. Removing by value could take both and leave a
        // single layer.
        QCOMPARE(d.arr_layer.size(), 2);
        // The third layer has moved from index 2 to 1, in the records and in the list alike. A row
        // number serves as the index of its layer, so the two must keep the same order.
        QCOMPARE(flat(d.arr_layer.at(1)), QStringList({"type=plot", "x=age", "y=score"}));
        QCOMPARE(d.ui.layersListWidget->count(), 2);
        QCOMPARE(d.ui.layersListWidget->item(1)->text(), QStringLiteral("Plot (X: age, Y: score)"));
        // With no row current after a deletion, a second click on the button asks for a selection
        // instead of removing the next layer.
        QCOMPARE(d.ui.layersListWidget->currentRow(), -1);
        QVERIFY(d.ui.layersListWidget->selectedItems().isEmpty());
    }

    void rows_by_graph_type_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("y");
        QTest::addColumn<bool>("size_and_colour");
        QTest::newRow("plot") << AppDef::GRAPH_PLOT << true << false;
        QTest::newRow("hist") << AppDef::GRAPH_HIST << false << false;
        QTest::newRow("boxplot") << AppDef::GRAPH_BOXPLOT << false << false;
        QTest::newRow("bar") << AppDef::GRAPH_BAR << true << false;
        QTest::newRow("barh") << AppDef::GRAPH_BARH << true << false;
        QTest::newRow("scatter") << AppDef::GRAPH_SCATTER << true << true;
    }

    void rows_by_graph_type()
    {
        QFETCH(QString, type);
        QFETCH(bool, y);
        QFETCH(bool, size_and_colour);
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {"age", "income", "city", "score"});
        // isVisible() is true only when the whole chain of parents is shown, so the dialog has to
        // be on screen for the checks below.
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // Scatter shows every row, so the type under test has to hide what it does not use.
        // Starting from plot, the size and colour rows would be hidden already and prove nothing.
        d.ui.graphTypeComboBox->setCurrentText(AppDef::GRAPH_SCATTER);
        d.ui.graphTypeComboBox->setCurrentText(type);
        QCOMPARE(d.ui.yAxisLabel->isVisible(), y);
        QCOMPARE(d.ui.yAxisComboBox->isVisible(), y);
        for (QWidget *w : std::initializer_list<QWidget *>{d.ui.sizeLabel, d.ui.sizeComboBox, d.ui.colorLabel, d.ui.colorComboBox})
            QCOMPARE(w->isVisible(), size_and_colour);
        QVERIFY(d.ui.xAxisComboBox->isVisible() && d.ui.label_8->isVisible() && d.ui.xAxisLabel->isVisible());
        QVERIFY(!d.ui.advanced_options_frame->isVisible());
        // Hidden lists keep their choices, shown again as they were.
        d.ui.graphTypeComboBox->setCurrentText(AppDef::GRAPH_SCATTER);
        QCOMPARE((QStringList{d.ui.yAxisComboBox->currentText(), d.ui.sizeComboBox->currentText(),
                              d.ui.colorComboBox->currentText()}),
                 QStringList({"income", "city", "score"}));
        QVERIFY(d.ui.colorComboBox->isVisible());
    }

    void advanced_section_on_press()
    {
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {});
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // Taken before the section is first opened. Closing it must bring back exactly this
        // height, not just a smaller one.
        const int closed_height = d.height();
        // The press alone switches the section; a release outside the button changes nothing more.
        QTest::mousePress(d.ui.advanced_button, Qt::LeftButton);
        QVERIFY(d.advanced_options_on());
        QCOMPARE(d.ui.advanced_button->arrowType(), Qt::DownArrow);
        QVERIFY(d.ui.advanced_options_frame->isVisible());
        // Letting go outside the button completes no click, so the button's checked state does not
        // change, while the section opened by the press stays open.
        QTest::mouseRelease(d.ui.advanced_button, Qt::LeftButton, {}, QPoint(-40, -40));
        QVERIFY(d.ui.advanced_options_frame->isVisible());
        QVERIFY(d.height() > closed_height);
        // Open, the section stays whatever the graph type.
        d.ui.graphTypeComboBox->setCurrentText(AppDef::GRAPH_HIST);
        QVERIFY(d.ui.advanced_options_frame->isVisible());
        d.ui.graphTypeComboBox->setCurrentText(AppDef::GRAPH_PLOT);
        // This press closes the section, and the release over the button completes a click, which
        // turns the checked state on.
        QTest::mouseClick(d.ui.advanced_button, Qt::LeftButton);
        QVERIFY(!d.advanced_options_on());
        QCOMPARE(d.ui.advanced_button->arrowType(), Qt::RightArrow);
        QVERIFY(!d.ui.advanced_options_frame->isVisible());
        QCOMPARE(d.height(), closed_height);
        // Checked by the one full click, yet closed: the arrow decides, not the checked state.
        QVERIFY(d.ui.advanced_button->isChecked());
    }

    void documentation_address_data()
    {
        // Both spellings of the base address must give the same page, with exactly one slash
        // before the path.
        QTest::addColumn<QString>("docs_url");
        QTest::newRow("ending with /") << "https://docs.example.org/guide/";
        QTest::newRow("without /") << "https://docs.example.org/guide";
    }

    void documentation_address()
    {
        QFETCH(QString, docs_url);
        // This writes to the configuration shared by the whole process, and the value stays after
        // the test, so another test that depends on the address has to set its own.
        velmoracore::core_conf_glbl().general__docs_url = docs_url;
        test::UrlRecorder urls;
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {});
        d.ui.tipPushButton->click();
        QCOMPARE(urls.opened, QStringList{"https://docs.example.org/guide/" + AppDef::GRAPH_FEATURES_DOCS_PATH});
        // The expected address above is right only while the path has no leading slash; with one,
        // the expectation itself would hold a double slash.
        QVERIFY(!AppDef::GRAPH_FEATURES_DOCS_PATH.startsWith(u'/'));
    }

    void accepted_without_layers()
    {
        GraphDialog d(nullptr, QStringLiteral("t"), COLUMNS, {}, {"age", "income"});
        // exec() blocks until the dialog closes, so the click is queued beforehand and runs once
        // the dialog's event loop has started.
        QTimer::singleShot(0, &d, [&] { d.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); });
        QCOMPARE(d.exec(), int(QDialog::Accepted));
        // OK alone adds no layer and leaves the choices standing, so the caller can still add one
        // after the dialog has closed.
        QVERIFY(d.arr_layer.isEmpty());
        // What the graph tab then does: the standing choices become the one layer.
        d.add_layer();
        // value(0) gives an empty layer when the list is empty, so a failure shows as a mismatch
        // and not as an access out of range.
        QCOMPARE(flat(d.arr_layer.value(0)), QStringList({"type=plot", "x=age", "y=income"}));
        QVERIFY(d.ui.titleLineEdit->text().isEmpty());
        QVERIFY(d.ui.displayLegendCheckBox->isChecked());
    }

    // The shared rows supply the "window" column that the test fetches as a QSize.
    void buttons_keep_their_place_data() { test::add_window_sizes(); }

    // Each choice leaves OK and Cancel where the pointer left them and the dialog's size as it
    // was: a kind with fewer axes or more, a long column and a short one, layers added and deleted.
    void buttons_keep_their_place()
    {
        using test::choose_item;
        QFETCH(QSize, window);
        // Like any parent on the stack, this has to be declared before the dialog so that it
        // outlives it.
        test::HostWindow main(window);
        const QString long_name = test::LONG_COLUMN_NAME;
        GraphDialog d(&main, QStringLiteral("t"), {"a", long_name, "b"}, {"int", "float", "int"}, {});
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The layers are in the advanced section, which grows the dialog as the user asks.
        test::click(d.ui.advanced_button);
        QVERIFY(d.advanced_options_on());
        // Returns true so that a step can join the click and the check of the layer count in one
        // expression.
        auto add = [&] {
            test::click(d.ui.addLayerPushButton);
            return true;
        };
        // The steps run in order and build on each other. Each returns whether it worked, and
        // adding a layer clears the columns, so the scatter steps choose X and Y anew. The layer
        // count goes 1, 2, then 1 after the deletion, so moving or dropping a step breaks the
        // later counts.
        const QString moved = test::moves_over(d, d.ui.buttonBox, {
            {"hist, no Y", [&] { return choose_item(d.ui.graphTypeComboBox, AppDef::GRAPH_HIST); }},
            {"long X", [&] { return choose_item(d.ui.xAxisComboBox, long_name); }},
            {"hist layer added", [&] { return add() && d.ui.layersListWidget->count() == 1; }},
            {"scatter, Y, size and color", [&] { return choose_item(d.ui.graphTypeComboBox, AppDef::GRAPH_SCATTER); }},
            {"long Y, short X", [&] { return choose_item(d.ui.yAxisComboBox, long_name) && choose_item(d.ui.xAxisComboBox, "a"); }},
            {"long color", [&] { return choose_item(d.ui.colorComboBox, long_name); }},
            {"scatter layer added", [&] { return add() && d.ui.layersListWidget->count() == 2; }},
            {"plot, Y only", [&] { return choose_item(d.ui.graphTypeComboBox, AppDef::GRAPH_PLOT); }},
            {"first layer deleted", [&] {
                 QListWidget *list = d.ui.layersListWidget;
                 // visualItemRect() is in viewport coordinates, so the click goes to the viewport
                 // and not to the list widget. It makes the row current, without which the delete
                 // button would only open its message box.
                 QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
                 test::click(d.ui.deleteLayerPushButton);
                 return list->count() == 1;
             }},
            {"boxplot", [&] { return choose_item(d.ui.graphTypeComboBox, AppDef::GRAPH_BOXPLOT); }},
        });
        // An empty text means that nothing moved; otherwise it becomes the failure message.
        QVERIFY2(moved.isEmpty(), qPrintable(moved));
    }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file, and it has to stay below the
// class.
QTEST_MAIN(TestGraphDialog)
#include "tst_graph_dialog.moc"
