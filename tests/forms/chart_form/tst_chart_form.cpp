// The graph form as generated from its Designer file: one table of every named object, the
// empty start of its lists and fields, OK and Cancel, and that it translates nothing.
#include "forms/chart_form/chart_form.h"
#include "support/form_probe.h"

#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <limits>
#include <QToolButton>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
constexpr auto E = QSizePolicy::Expanding;
constexpr int BIG = 16777215;
const QString ROOT = QStringLiteral("GraphDialog");
const QString PANEL = QStringLiteral("advanced_options_frame");
// A spacer item is no QObject and has no name to list, so item lists write it as text: size hint,
// then horizontal and vertical policy. It has to match the probe's wording letter for letter.
const QString ROW_SPACER = QStringLiteral("spacer 40x1 Expanding/Minimum");

// Builds a check for the .more field of a row, where an empty string means the object passes and
// other text names what differs. The cast is unchecked, so it belongs in rows whose class is
// QFrame or derived from it.
std::function<QString(QObject *)> frame_is(QFrame::Shape shape, QFrame::Shadow shadow)
{
    // Captures by copy: the row keeps the check after this function has returned, when references
    // to shape and shadow would dangle.
    return [=](QObject *o) {
        auto *f = static_cast<QFrame *>(o);
        return f->frameShape() == shape && f->frameShadow() == shadow ? QString() : QStringLiteral("frame shape or shadow");
    };
}

// Describes the strips of the advanced panel and the button strip at the bottom. Shadow is
// compared although NoFrame draws no border, since the property keeps its value either way.
// Designated initializers must follow the order in which FormRow declares its fields, so a new
// field goes in at its declared place.
FormRow frame_row(const QString &name, const QString &parent, QFrame::Shadow shadow = QFrame::Raised)
{
    return {.name = name, .cls = "QFrame", .parent = parent, .policy = Pol{P, F}, .more = frame_is(QFrame::NoFrame, shadow)};
}

FormRow row_layout(const QString &name, const QString &parent, const QStringList &items)
{
    return {.name = name, .cls = "QHBoxLayout", .parent = parent, .margins = QMargins(0, 0, 0, 0), .items = items};
}

FormRow fixed(const QString &cls, const QString &name, const QString &parent, const QString &text)
{
    return {.name = name, .cls = cls, .parent = parent, .text = text, .policy = Pol{F, F}};
}

// A widget placed through a layout is a child of the widget that carries the layout, hence ROOT as
// parent, while the cell names the grid. The call for yAxisLabel with 1 and 2 means second row,
// third column.
FormRow grid_label(const QString &name, int row, int col, const QString &text)
{
    return {.name = name, .cls = "QLabel", .parent = ROOT, .cell = Cell{"gridLayout", row, col}, .align = Qt::AlignLeft,
            .text = text, .policy = Pol{F, F}};
}

FormRow grid_combo(const QString &name, int row, int col)
{
    return {.name = name, .cls = "QComboBox", .parent = ROOT, .cell = Cell{"gridLayout", row, col}, .policy = Pol{E, F},
            .more = [](QObject *o) {
                auto *c = static_cast<QComboBox *>(o);
                return c->count() == 0 && c->currentIndex() == -1 && !c->isEditable() ? QString() : QStringLiteral("not empty");
            }};
}

// Expected state of the dialog right after setupUi. The root has an empty parent name. A layout
// set on a widget has that widget as parent, as verticalLayout_2 has ROOT; a layout nested in
// another has the outer layout as parent, as gridLayout has verticalLayout_2 and
// horizontalLayout_5 has verticalLayout. Moving a widget to another container changes its own
// parent and the item lists of both layouts.
QList<FormRow> table()
{
    QList<FormRow> rows{
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Graph", .size = QSize(446, 750),
         .policy = Pol{P, QSizePolicy::Minimum}},
        {.name = "verticalLayout_2", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {"addNewGraphFrame", "gridLayout", "spacer 5x5 Minimum/Fixed", "advanced_button", PANEL, "frame"}},
        {.name = "addNewGraphFrame", .cls = "QFrame", .parent = ROOT, .max = QSize(BIG, 32), .policy = Pol{P, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Raised)},
        row_layout("horizontalLayout_9", "addNewGraphFrame", {"label_3", "comboBox_4", ROW_SPACER, "pushButton_2"}),
        {.name = "label_3", .cls = "QLabel", .parent = "addNewGraphFrame", .text = "Graph: ", .max = QSize(BIG, 16),
         .policy = Pol{F, F}},
        {.name = "comboBox_4", .cls = "QComboBox", .parent = "addNewGraphFrame", .max = QSize(200, 26),
         .more = [](QObject *o) {
             // Qt makes the first item added to an empty, non-editable combo box the current one,
             // so index 0 and the text "Add New" follow from the single item.
             auto *c = static_cast<QComboBox *>(o);
             return c->count() == 1 && c->itemText(0) == QLatin1String("Add New") && c->currentIndex() == 0
                        && c->currentText() == QLatin1String("Add New") && !c->isEditable()
                    ? QString()
                    : QStringLiteral("items");
         }},
        {.name = "pushButton_2", .cls = "QPushButton", .parent = "addNewGraphFrame", .text = "Delete Graph",
         .max = QSize(BIG, 32), .policy = Pol{P, F}},
        {.name = "gridLayout", .cls = "QGridLayout", .parent = "verticalLayout_2", .margins = QMargins(0, 0, 0, 0),
         .more = [](QObject *o) {
             // Three rows by four columns make 12 cells. The five labels and five combo boxes fill
             // 10, which leaves the two to the right of graphTypeComboBox empty; a widget added
             // there or a fourth row fails here.
             auto *g = static_cast<QGridLayout *>(o);
             return g->sizeConstraint() == QLayout::SetNoConstraint && g->rowCount() == 3 && g->columnCount() == 4
                        && g->count() == 10 && !g->itemAtPosition(0, 2) && !g->itemAtPosition(0, 3)
                    ? QString()
                    : QStringLiteral("grid shape");
         }},
        // Filled in this order, not row by row.
        grid_label("colorLabel", 2, 2, "Color: "),
        grid_label("xAxisLabel", 1, 0, "X:"),
        grid_combo("colorComboBox", 2, 3),
        grid_label("yAxisLabel", 1, 2, "Y:"),
        grid_combo("graphTypeComboBox", 0, 1),
        grid_label("label_8", 0, 0, "Style: "),
        grid_combo("sizeComboBox", 2, 1),
        grid_combo("yAxisComboBox", 1, 3),
        grid_label("sizeLabel", 2, 0, "Size: "),
        grid_combo("xAxisComboBox", 1, 1),
        {.name = "advanced_button", .cls = "QToolButton", .parent = ROOT, .text = "Advanced Options", .checked = false,
         .more = [](QObject *o) {
             // The right arrow goes with the unchecked state in this row. Text beside icon is what
             // lets the arrow and the words show together: in Qt's default icon-only style the
             // text is hidden.
             auto *b = static_cast<QToolButton *>(o);
             return b->styleSheet() == QLatin1String("border: none;") && b->isCheckable()
                        && b->toolButtonStyle() == Qt::ToolButtonTextBesideIcon && b->arrowType() == Qt::RightArrow
                    ? QString()
                    : QStringLiteral("toggle settings");
         }},
        {.name = PANEL, .cls = "QFrame", .parent = ROOT, .more = frame_is(QFrame::NoFrame, QFrame::Plain)},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = PANEL, .margins = QMargins(-1, -1, -1, -1),
         .items = {"resampleFrame", "layersLabel", "layersListWidget", "advancedAddLayerButtonsFrame", "titleFrame",
                   "horizontalLayout_5", "additionalFeaturesTextEdit"}},
        frame_row("resampleFrame", PANEL),
        row_layout("horizontalLayout_4", "resampleFrame",
                   {"fastUndoCheckBox", "spacer 20x1 Fixed/Minimum", "samplingLabel", "sampleSizeLineEdit", ROW_SPACER}),
        {.name = "fastUndoCheckBox", .cls = "QCheckBox", .parent = "resampleFrame", .text = "Re-Sample",
         .policy = Pol{F, F}, .checked = false},
        fixed("QLabel", "samplingLabel", "resampleFrame", "Random Sample Size:"),
        {.name = "sampleSizeLineEdit", .cls = "QLineEdit", .parent = "resampleFrame", .text = "", .policy = Pol{F, F},
         .more = [](QObject *o) {
             // Without a validator the field takes letters as readily as digits, so code that
             // reads the sample size cannot count on getting a number from it.
             auto *e = static_cast<QLineEdit *>(o);
             // Qt's default bound, or none once the text bounds watch the field.
             return (e->maxLength() == 32767 || e->maxLength() == std::numeric_limits<int>::max()) && !e->validator()
                        ? QString()
                        : QStringLiteral("limited");
         }},
        {.name = "layersLabel", .cls = "QLabel", .parent = PANEL, .text = "Layers:", .policy = Pol{P, F}},
        {.name = "layersListWidget", .cls = "QListWidget", .parent = PANEL, .policy = Pol{E, E},
         .more = [](QObject *o) {
             auto *l = static_cast<QListWidget *>(o);
             return l->count() == 0 && l->currentRow() == -1 ? QString() : QStringLiteral("not empty");
         }},
        frame_row("advancedAddLayerButtonsFrame", PANEL),
        row_layout("horizontalLayout_2", "advancedAddLayerButtonsFrame",
                   {"addLayerPushButton", "deleteLayerPushButton", "updateLayerPushButton", ROW_SPACER}),
        fixed("QPushButton", "addLayerPushButton", "advancedAddLayerButtonsFrame", "Add Layer"),
        fixed("QPushButton", "deleteLayerPushButton", "advancedAddLayerButtonsFrame", "Delete Layer"),
        fixed("QPushButton", "updateLayerPushButton", "advancedAddLayerButtonsFrame", "Update Layer"),
        frame_row("titleFrame", PANEL),
        row_layout("horizontalLayout_3", "titleFrame", {"label_4", "titleLineEdit", "displayLegendCheckBox", ROW_SPACER}),
        fixed("QLabel", "label_4", "titleFrame", "Title :"),
        fixed("QLineEdit", "titleLineEdit", "titleFrame", ""),
        {.name = "displayLegendCheckBox", .cls = "QCheckBox", .parent = "titleFrame", .text = "Display Legend",
         .policy = Pol{F, F}, .checked = true},
        {.name = "horizontalLayout_5", .cls = "QHBoxLayout", .parent = "verticalLayout", .margins = QMargins(0, 0, 0, 0),
         .items = {"additionalFeaturesLabel", "spacer 40x20 Expanding/Minimum", "tipPushButton"}},
        {.name = "additionalFeaturesLabel", .cls = "QLabel", .parent = PANEL, .text = "Additional Features:",
         .policy = Pol{P, F}},
        fixed("QPushButton", "tipPushButton", PANEL, "Features documentation"),
        {.name = "additionalFeaturesTextEdit", .cls = "velmora::ValueEdit", .parent = PANEL, .max = QSize(BIG, 60),
         .policy = Pol{E, P}, .more = [](QObject *o) {
             auto *t = static_cast<velmora::ValueEdit *>(o);
             // The empty document of the form: one empty line, a box that holds lines of any length.
             return t->value().isEmpty() && t->document()->blockCount() == 1
                        && t->placeholderText() == QLatin1String("feature=value")
                    ? QString()
                    : QStringLiteral("text field");
         }},
        frame_row("frame", ROOT),
        row_layout("horizontalLayout", "frame", {"applyPushButton", "buttonBox"}),
        fixed("QPushButton", "applyPushButton", "frame", "Apply"),
        {.name = "buttonBox", .cls = "QDialogButtonBox", .parent = "frame", .more = [](QObject *o) {
             // The flags are compared as a set, so their order has no meaning. Apply is a separate
             // push button beside the box and must not turn up among its standard buttons.
             auto *b = static_cast<QDialogButtonBox *>(o);
             return b->orientation() == Qt::Horizontal && b->standardButtons() == (QDialogButtonBox::Cancel | QDialogButtonBox::Ok)
                    ? QString()
                    : QStringLiteral("buttons");
         }},
    };
    return rows;
}

} // namespace

class TestChartForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void table_of_the_dialog()
    {
        QDialog dialog;
        Ui_ChartForm ui;
        ui.setupUi(&dialog);
        const QStringList diff = check_form(&dialog, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        // The table describes objects by name; these two lines tie the form's own pointers to the
        // layouts in use. The casts are there because QCOMPARE wants the same type on both sides.
        QCOMPARE(dialog.layout(), static_cast<QLayout *>(ui.verticalLayout_2));
        QCOMPARE(ui.advanced_options_frame->layout(), static_cast<QLayout *>(ui.verticalLayout));
    }

    void translates_and_connects_only_ok_and_cancel()
    {
        // The two signals listed are the ones expected to have a connection, written as object
        // name and signal name. A new connection in the form has to be added here.
        check_translates_and_connects_nothing<Ui_ChartForm, QDialog>({"buttonBox.accepted", "buttonBox.rejected"});
    }

    void ok_accepts_and_cancel_rejects_once()
    {
        for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
            QDialog dialog;
            Ui_ChartForm ui;
            ui.setupUi(&dialog);
            QSignalSpy finished(&dialog, &QDialog::finished);
            // exec() blocks, so the click is queued first and runs once the dialog's own event
            // loop turns. The captured references stay valid, because ui and button outlive the
            // exec() call.
            QTimer::singleShot(0, &dialog, [&] { ui.buttonBox->button(button)->click(); });
            // If the button were not connected, exec() would not return and the test would hang
            // here rather than report a mismatch.
            QCOMPARE(dialog.exec(), button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
            // One click must finish the dialog once: a second connection from the box to the
            // dialog would make this 2.
            QCOMPARE(finished.count(), 1);
            // Apply is wired to nothing: shown and clicked, it leaves the dialog open.
            dialog.show();
            // Needs show() first, since finishing exec() hid the dialog and isVisible() would be
            // false whatever Apply did.
            ui.applyPushButton->click();
            QVERIFY(dialog.isVisible());
        }
    }
};

QTEST_MAIN(TestChartForm)
#include "tst_chart_form.moc"
