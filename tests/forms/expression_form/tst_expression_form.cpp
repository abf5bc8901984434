// The formula builder form as generated from its Designer file: one table of its 56 named
// objects, the placeholder tree with its icons and no sorting, the formula field's start, the
// minimum size, and that it translates and connects nothing.
#include "forms/expression_form/expression_form.h"
#include "support/form_probe.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMimeData>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>

using namespace velmora::test;

namespace {

// Short names keep the rows of the table readable; the pairs in Pol are given as horizontal, then
// vertical policy.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
constexpr auto E = QSizePolicy::Expanding;
// Equal to Qt's QWIDGETSIZE_MAX, meaning no limit. QSize(300, BIG) therefore bounds only the width
// and QSize(BIG, 80) only the height.
constexpr int BIG = 16777215;
// Names that several rows refer to are constants, so a parent, a cell and an item list cannot
// drift apart through a typing slip.
const QString ROOT = QStringLiteral("FormulaDialog");
const QString UDF = QStringLiteral("udfGroupBox");
const QString ADD = QStringLiteral("addFunctionGroupBox");
const QString FINAL = QStringLiteral("finalFormulaGroupBox");
const QString GRID = QStringLiteral("addFunctionGridLayout");
const QString FGRID = QStringLiteral("formulaGridLayout");
const QString IMG = QStringLiteral(":/rc/img/formula/");
// In Qt, AlignTrailing has the same value as AlignRight, and AlignLeading the same as AlignLeft.
// The extra flags add no bits, so both constants compare equal to the plain side plus vertical
// centring.
const Qt::Alignment RIGHT = Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter;
const Qt::Alignment LEFT = Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter;

// Returns a check for the "more" field of a row. Like the other checks here, it answers with an
// empty string when the object fits and otherwise with a short text naming what differs.
std::function<QString(QObject *)> frame_is(QFrame::Shape shape, QFrame::Shadow shadow, int line_width = 1)
{
    // Captures by value, because the check runs long after this function has returned and its
    // parameters are gone.
    return [=](QObject *o) {
        // The cast is unchecked, so this may be used only in rows whose class derives from QFrame.
        auto *f = static_cast<QFrame *>(o);
        return f->frameShape() == shape && f->frameShadow() == shadow && f->lineWidth() == line_width
                   ? QString()
                   : QStringLiteral("frame shape, shadow or line width");
    };
}

// For layout rows only, since the object is cast to QLayout without a check. It covers the two
// layouts held at a fixed size.
std::function<QString(QObject *)> constraint_is(QLayout::SizeConstraint c)
{
    return [=](QObject *o) {
        return static_cast<QLayout *>(o)->sizeConstraint() == c ? QString() : QStringLiteral("size constraint");
    };
}

// Checks alignment, wrapping and text format together. The format defaults to AutoText, Qt's own
// default; the row of testFunctionResultLabel asks for PlainText instead.
std::function<QString(QObject *)> label_is(Qt::Alignment align, bool wrap, Qt::TextFormat format = Qt::AutoText)
{
    return [=](QObject *o) {
        auto *l = static_cast<QLabel *>(o);
        return l->alignment() == align && l->wordWrap() == wrap && l->textFormat() == format ? QString()
                                                                                             : QStringLiteral("label settings");
    };
}

// Shared by the two line edits that hold a row number as text "0". An input mask would be a change
// in behaviour, so its absence is checked as well.
std::function<QString(QObject *)> row_field()
{
    return [](QObject *o) {
        auto *e = static_cast<QLineEdit *>(o);
        return e->inputMask().isEmpty() && e->alignment() == LEFT ? QString() : QStringLiteral("row field settings");
    };
}

// Builds the row of one small arrow button. The four buttons differ in name, parent, picture and
// policy, while the empty text and the 14x14 icon size are common. Two of the four pass no policy:
// the "previous" button of the function test and the "next" button of the formula test.
FormRow chevron(const QString &name, const QString &parent, const QString &image, std::optional<Pol> policy)
{
    return {.name = name, .cls = "QToolButton", .parent = parent, .text = "", .policy = policy, .icon = IMG + image,
            .icon_size = QSize(14, 14)};
}

// Expected state of the dialog, one row per named object, grouped by the dialog's areas from top
// to bottom. A widget's parent is the widget that owns it, while a nested layout names the layout
// around it: runUDFPushButton belongs to the group box although horizontalLayout_3 places it.
// Fields a row leaves out keep their defaults. To add an object to the form, add its row and also
// its entry in the item list or cell of its layout.
QList<FormRow> table()
{
    // Two margin values shared by the layout rows: zero on all sides, or -1 on all sides.
    const QMargins none(0, 0, 0, 0), dflt(-1, -1, -1, -1);
    // Item lists follow layout order. A spacer has no name, so it is written as its size hint and
    // its horizontal and vertical policies, as in "spacer 20x5 Minimum/Fixed", and the same text
    // may occur twice in one list.
    return {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Formula Builder", .size = QSize(800, 827),
         .min = QSize(800, 650), .policy = Pol{P, P}},
        {.name = "verticalLayout_3", .cls = "QVBoxLayout", .parent = ROOT, .margins = dflt,
         .items = {"searchFrame", UDF, "functionsTreeWidget", ADD, FINAL, "bottomButtonsHorizontalLayout"}},
        {.name = "searchFrame", .cls = "QFrame", .parent = ROOT, .policy = Pol{P, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Raised)},
        {.name = "horizontalLayout", .cls = "QHBoxLayout", .parent = "searchFrame", .margins = none,
         .items = {"searchLabel", "searchLineEdit"}},
        {.name = "searchLabel", .cls = "QLabel", .parent = "searchFrame", .text = "Search :", .more = [](QObject *o) {
             // The label also has a horizontal stretch of 2, which a Pol pair as used in this
             // table does not carry, so the row checks its whole size policy by hand.
             const QSizePolicy p = static_cast<QWidget *>(o)->sizePolicy();
             return p.horizontalPolicy() == F && p.verticalPolicy() == F && p.horizontalStretch() == 2 && p.verticalStretch() == 0
                        ? QString()
                        : QStringLiteral("policy");
         }},
        {.name = "searchLineEdit", .cls = "QLineEdit", .parent = "searchFrame", .text = "",
         .policy = Pol{E, F}}, // QLineEdit's own

        {.name = UDF, .cls = "QGroupBox", .parent = ROOT, .text = "User Defined Function (UDF)"},
        {.name = "udfGroupBoxVerticalLayout", .cls = "QVBoxLayout", .parent = UDF, .margins = dflt,
         .items = {"codePlaceholderFrame", "horizontalLayout_3", "spacer 20x5 Minimum/Fixed", "udfTestResultLabel",
                   "spacer 20x5 Minimum/Fixed", "horizontalLayout_6"}},
        {.name = "codePlaceholderFrame", .cls = "QFrame", .parent = UDF, .more = frame_is(QFrame::NoFrame, QFrame::Plain, 0)},
        {.name = "horizontalLayout_3", .cls = "QHBoxLayout", .parent = "udfGroupBoxVerticalLayout", .margins = none,
         .items = {"runUDFPushButton", "testUDFLineEdit"}},
        {.name = "runUDFPushButton", .cls = "QPushButton", .parent = UDF, .text = "Test Run"},
        {.name = "testUDFLineEdit", .cls = "QLineEdit", .parent = UDF, .text = "udf_my_sine(123)",
         .placeholder = "e.g. udf_my_sine(123)", .policy = Pol{E, F}},
        {.name = "udfTestResultLabel", .cls = "QLabel", .parent = UDF, .text = ""},
        {.name = "horizontalLayout_6", .cls = "QHBoxLayout", .parent = "udfGroupBoxVerticalLayout", .margins = none,
         .items = {"registerUDFPushButton", "ignoreUDFPushButton", "spacer 40x20 Expanding/Minimum"}},
        {.name = "registerUDFPushButton", .cls = "QPushButton", .parent = UDF, .text = " Register UDF ", .policy = Pol{P, F}},
        {.name = "ignoreUDFPushButton", .cls = "QPushButton", .parent = UDF, .text = " Ignore and return back ",
         .policy = Pol{P, F}},

        {.name = "functionsTreeWidget", .cls = "QTreeWidget", .parent = ROOT, .min = QSize(0, 120), .policy = Pol{E, E},
         .more = [](QObject *o) {
             // Settings without a field of their own in the table. Sorting has to be off because
             // placeholder_tree() expects the entries in the order in which they were built.
             auto *t = static_cast<QTreeWidget *>(o);
             return t->columnCount() == 2 && t->hasAutoScroll() && t->autoScrollMargin() == 20 && t->itemsExpandable()
                        && !t->isAnimated() && !t->allColumnsShowFocus() && !t->isHeaderHidden()
                        && t->expandsOnDoubleClick() && !t->isSortingEnabled() && !t->header()->isHidden()
                    ? QString()
                    : QStringLiteral("tree settings");
         }},

        {.name = ADD, .cls = "QGroupBox", .parent = ROOT, .text = "Add Function", .policy = Pol{QSizePolicy::MinimumExpanding, F}},
        {.name = "verticalLayout_2", .cls = "QVBoxLayout", .parent = ADD, .margins = dflt, .items = {GRID, "paramErrorLabel"}},
        {.name = GRID, .cls = "QGridLayout", .parent = "verticalLayout_2", .margins = none, .more = [](QObject *o) {
             // Seven items fill a grid of four rows and three columns: one in row 0, three in row
             // 1, two in row 2 and one in row 3.
             auto *g = static_cast<QGridLayout *>(o);
             // itemAtPosition() also finds items that span a cell. The empty cell (0, 1) therefore
             // shows that the description label does not reach into the next column, and (2, 0)
             // that nothing lies left of the Add button's frame.
             return g->count() == 7 && !g->itemAtPosition(0, 1) && !g->itemAtPosition(2, 0) ? QString() : QStringLiteral("cells");
         }},
        {.name = "testFunctionResultLabel", .cls = "QLabel", .parent = ADD, .cell = Cell{GRID, 3, 2}, .text = "Result",
         .max = QSize(300, BIG), .policy = Pol{P, P}, .more = label_is(Qt::AlignLeft | Qt::AlignVCenter, true, Qt::PlainText)},
        {.name = "paramTest1LineEdit", .cls = "QLineEdit", .parent = ADD, .cell = Cell{GRID, 1, 2}, .text = "", .policy = Pol{P, F}},
        {.name = "functionDescriptionLabel", .cls = "QLabel", .parent = ADD, .cell = Cell{GRID, 0, 0},
         .text = "Function Description", .policy = Pol{P, F}, .wrap = true},
        {.name = "param1Label", .cls = "QLabel", .parent = ADD, .cell = Cell{GRID, 1, 0}, .text = "Param 1 :",
         .policy = Pol{QSizePolicy::Minimum, F}, .more = label_is(RIGHT, false)},
        {.name = "param1ComboBox", .cls = "QComboBox", .parent = ADD, .cell = Cell{GRID, 1, 1}, .policy = Pol{E, F},
         .more = [](QObject *o) {
             // The row needs its own check because the entries, their order and the current one
             // all matter.
             auto *c = static_cast<QComboBox *>(o);
             QStringList items;
             for (int i = 0; i < c->count(); ++i)
                 items << c->itemText(i);
             // The prompt is a real entry at index 0, not a placeholder text, so the current text
             // of an untouched box is the prompt and not an empty string.
             return c->isEditable() && items == QStringList({"Select column or type value", "Col1", "Col2", "Col3"})
                        && c->currentIndex() == 0 && c->currentText() == QLatin1String("Select column or type value")
                    ? QString()
                    : QStringLiteral("items");
         }},
        {.name = "addFunctionButtonFrame", .cls = "QFrame", .parent = ADD, .cell = Cell{GRID, 2, 1}, .policy = Pol{P, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Raised)},
        {.name = "horizontalLayout_2", .cls = "QHBoxLayout", .parent = "addFunctionButtonFrame", .margins = none,
         .items = {"spacer 66x1 Expanding/Minimum", "addFunctionPushButton"}},
        {.name = "addFunctionPushButton", .cls = "QPushButton", .parent = "addFunctionButtonFrame", .text = "Add",
         .policy = Pol{F, F}},
        {.name = "testFunctionButtonsFrame", .cls = "QFrame", .parent = ADD, .cell = Cell{GRID, 2, 2}, .policy = Pol{P, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Raised)},
        {.name = "testFunctionButtonsFrameHorizontalLayout", .cls = "QHBoxLayout", .parent = "testFunctionButtonsFrame",
         .margins = none, .items = {"testFunctionCheckBox", "testFunctionDetailsFrame"}},
        {.name = "testFunctionCheckBox", .cls = "QCheckBox", .parent = "testFunctionButtonsFrame", .text = "Test",
         .policy = Pol{F, F}, .checked = false, .more = [](QObject *o) {
             // Left-to-right is also what a widget inherits by default in most setups, so the
             // direction alone proves little. The attribute tells that it was set on the check box
             // itself and will not follow its parent.
             auto *w = static_cast<QWidget *>(o);
             return w->layoutDirection() == Qt::LeftToRight && w->testAttribute(Qt::WA_SetLayoutDirection)
                        ? QString()
                        : QStringLiteral("layout direction");
         }},
        {.name = "testFunctionDetailsFrame", .cls = "QFrame", .parent = "testFunctionButtonsFrame", .policy = Pol{F, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Plain)},
        {.name = "horizontalLayout_4", .cls = "QHBoxLayout", .parent = "testFunctionDetailsFrame", .margins = none,
         .items = {"testFunctionUsingRowLineEdit", "prevRowTestFuncToolButton", "nextRowTestFuncToolButton"}},
        {.name = "testFunctionUsingRowLineEdit", .cls = "QLineEdit", .parent = "testFunctionDetailsFrame", .text = "0",
         .policy = Pol{P, F}, .more = row_field()},
        chevron("prevRowTestFuncToolButton", "testFunctionDetailsFrame", "up-chevron.png", std::nullopt),
        chevron("nextRowTestFuncToolButton", "testFunctionDetailsFrame", "down-chevron.png", Pol{F, F}),
        {.name = "paramErrorLabel", .cls = "QLabel", .parent = ADD, .text = "Param error info"},

        {.name = FINAL, .cls = "QGroupBox", .parent = ROOT, .text = "Final Formula", .policy = Pol{P, P}},
        {.name = "verticalLayout_5", .cls = "QVBoxLayout", .parent = FINAL, .margins = dflt, .items = {"formulaTextEdit", FGRID}},
        {.name = "formulaTextEdit", .cls = "velmora::ValueEdit", .parent = FINAL, .max = QSize(BIG, 80), .policy = Pol{E, P},
         .more = [](QObject *o) {
             // The field is cast to its own class because value() is not part of QTextEdit.
             auto *t = static_cast<velmora::ValueEdit *>(o);
             // Even an empty text document has one block, so a count of 1 with an empty value
             // means there are no stray blank lines at the start.
             return t->value().isEmpty() && t->document()->blockCount() == 1
                    ? QString()
                    : QStringLiteral("formula field");
         }},
        {.name = FGRID, .cls = "QGridLayout", .parent = "verticalLayout_5", .margins = none, .more = [](QObject *o) {
             // The four cells are checked from the grid's side here, in addition to the Cell
             // entries of the objects placed in it.
             auto *g = static_cast<QGridLayout *>(o);
             if (g->sizeConstraint() != QLayout::SetNoConstraint || g->count() != 4)
                 return QStringLiteral("grid");
             // Row 0 must be empty and row 1 filled in columns 0 to 3. With the count of 4 checked
             // before, there is no room for an item anywhere else.
             for (int c = 0; c < 4; ++c)
                 if (g->itemAtPosition(0, c) || !g->itemAtPosition(1, c))
                     return QStringLiteral("cells outside row 1");
             // Reached only when no check above has returned a complaint; the empty string reports
             // a match.
             return QString();
         }},
        {.name = "testFormulaHorizontalLayout", .cls = "QHBoxLayout", .parent = FGRID, .cell = Cell{FGRID, 1, 2},
         .margins = QMargins(0, 0, 0, 0), .items = {"testFormulaCheckBox", "testFormulaFrame"},
         .more = constraint_is(QLayout::SetFixedSize)},
        {.name = "testFormulaCheckBox", .cls = "QCheckBox", .parent = FINAL, .text = "Test", .policy = Pol{F, F},
         .checked = false},
        {.name = "testFormulaFrame", .cls = "QFrame", .parent = FINAL, .policy = Pol{F, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Raised)},
        {.name = "horizontalLayout_5", .cls = "QHBoxLayout", .parent = "testFormulaFrame", .margins = none,
         .items = {"testFormulaUsingRowLineEdit", "prevRowTestFormulaToolButton", "nextRowTestFormulaToolButton"}},
        {.name = "testFormulaUsingRowLineEdit", .cls = "QLineEdit", .parent = "testFormulaFrame", .text = "0",
         .policy = Pol{F, F}, .more = row_field()},
        chevron("prevRowTestFormulaToolButton", "testFormulaFrame", "up-chevron.png", Pol{F, F}),
        chevron("nextRowTestFormulaToolButton", "testFormulaFrame", "down-chevron.png", std::nullopt),
        {.name = "newColumnNameLabel", .cls = "QLabel", .parent = FINAL, .cell = Cell{FGRID, 1, 0}, .text = "New Column Name :",
         .policy = Pol{F, F}, .more = label_is(RIGHT, false)},
        {.name = "newColumnNameLineEdit", .cls = "QLineEdit", .parent = FINAL, .cell = Cell{FGRID, 1, 1}, .text = "",
         .policy = Pol{F, F}},
        {.name = "testFormulaResultLabel", .cls = "QLabel", .parent = FINAL, .cell = Cell{FGRID, 1, 3}, .text = "Result",
         .policy = Pol{E, P}, .more = label_is(LEFT, true)},

        {.name = "bottomButtonsHorizontalLayout", .cls = "QHBoxLayout", .parent = "verticalLayout_3", .margins = none,
         .items = {"addUDFPushButton", "editUDFPushButton", "deleteUDFPushButton", "spacer 1x1 Expanding/Minimum",
                   "cancelPushButton", "okPushButton"},
         .more = constraint_is(QLayout::SetFixedSize)},
        {.name = "addUDFPushButton", .cls = "QPushButton", .parent = ROOT, .text = "Add UDF",
         .tip = "Add a new User Defined Function by coding in Python"},
        {.name = "editUDFPushButton", .cls = "QPushButton", .parent = ROOT, .text = "Edit UDF"},
        {.name = "deleteUDFPushButton", .cls = "QPushButton", .parent = ROOT, .text = "Delete UDF"},
        {.name = "cancelPushButton", .cls = "QPushButton", .parent = ROOT, .text = "Cancel", .policy = Pol{P, F}},
        {.name = "okPushButton", .cls = "QPushButton", .parent = ROOT, .text = "OK", .policy = Pol{P, F}},
    };
}

// The tree as rows: "top text|icon" and "  child col0|col1".
QStringList tree_rows(QTreeWidget *t)
{
    // Two levels are read, top entries and their children. An entry without a description still
    // gets its bar, so "Text" becomes "Text|", while a child shows as "  SIN|Sin function".
    QStringList rows;
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
        QTreeWidgetItem *top = t->topLevelItem(i);
        rows << top->text(0) + u'|' + top->text(1);
        // The two leading spaces keep a child distinct from a top entry, so an item moved to the
        // other level changes the result.
        for (int c = 0; c < top->childCount(); ++c)
            rows << QStringLiteral("  ") + top->child(c)->text(0) + u'|' + top->child(c)->text(1);
    }
    return rows;
}

} // namespace

// The tests share no members, and each builds its own dialog. The one common step is the resource
// setup, which QtTest runs once before the first test.
class TestExpressionForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Registers the compiled-in pictures by hand, which is needed when they come from a static
    // library whose registration code the linker may drop. The icon checks read files under
    // ":/rc/img/formula/". The macro must not be used inside a namespace, and this class is
    // outside the anonymous one.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_dialog()
    {
        QDialog dialog;
        Ui_ExpressionForm ui;
        ui.setupUi(&dialog);
        // Compares the dialog with the table and collects the differences, so one run can report
        // several mismatches instead of stopping at the first.
        const QStringList diff = check_form(&dialog, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
    }

    // Checks the tree's header, rows and pictures first, then retranslates, shows the dialog and
    // clicks the header, since those steps could disturb the order.
    void placeholder_tree()
    {
        QDialog dialog;
        Ui_ExpressionForm ui;
        ui.setupUi(&dialog);
        QTreeWidget *t = ui.functionsTreeWidget;
        QCOMPARE(t->headerItem()->text(0), QStringLiteral("Function"));
        QCOMPARE(t->headerItem()->text(1), QStringLiteral("Description"));
        // Eight top entries and three children. The exact match also guards the loop below, which
        // uses the index of a top entry to pick from a list of eight icon names.
        QCOMPARE(tree_rows(t), QStringList({"User Defined Functions|", "Text|", "  APPEND|Appends text one after another",
                                            "Statistics Functions|", "Recently Used|", "ML|", "Math|", "  SIN|Sin function",
                                            "  ADD|Adds Numbers", "Logic Functions|", "Date Functions|"}));
        // In the order of the top entries: index 4 is "ML" with "brain", index 5 is "Math" with
        // "calculator". Moving an entry means moving its name here too.
        const QStringList icons{"udf", "text", "statistics", "clock", "brain", "calculator", "logical", "calendar"};
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            QTreeWidgetItem *top = t->topLevelItem(i);
            // Compares the picture with the resource file, and prints the icon's name on failure
            // because the loop index would not appear in the message.
            QVERIFY2(same_icon_picture(top->icon(0), IMG + icons.at(i) + ".png"), qPrintable(icons.at(i)));
            // Pictures belong to column 0 of the top entries; their description column and their
            // children carry none.
            QVERIFY(top->icon(1).isNull());
            for (int c = 0; c < top->childCount(); ++c)
                QVERIFY(top->child(c)->icon(0).isNull());
        }
        // No sorting, after the build and after another retranslation: a header click keeps the order.
        const QStringList before = tree_rows(t);
        // Writes the texts again, which would reorder the entries if sorting were on or were
        // switched on along the way.
        ui.retranslateUi(&dialog);
        QVERIFY(!t->isSortingEnabled());
        dialog.show();
        // The click needs a header that is laid out on screen, so the test waits until the window
        // is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The header view receives mouse events through its viewport, so the click is sent there,
        // 5 pixels into the first section.
        QTest::mouseClick(t->header()->viewport(), Qt::LeftButton, {}, QPoint(t->header()->sectionPosition(0) + 5, 5));
        // With sorting on, the click would put "Date Functions" or "User Defined Functions" at the
        // top according to direction, and in the first case the list would differ at once; "ML"
        // and "Math" would change places as well.
        QCOMPARE(tree_rows(t), before);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Formula Builder"));
    }

    void translates_and_connects_nothing() { check_translates_and_connects_nothing<Ui_ExpressionForm, QDialog>(); }

    // Offers the field a clipboard that holds both rich and plain text, and expects the plain
    // version to arrive.
    void formula_field_takes_plain_text()
    {
        QDialog dialog;
        Ui_ExpressionForm ui;
        ui.setupUi(&dialog);
        // Created with new and never deleted here, because the clipboard takes ownership in
        // setMimeData(). A local object would be destroyed twice.
        auto *rich = new QMimeData;
        rich->setHtml(QStringLiteral("<b>bold</b> <i>x</i>"));
        // Both formats carry the same words, so the result shows that the words arrive once and
        // without markup. This replaces the content of the system clipboard for the rest of the
        // run.
        rich->setText(QStringLiteral("bold x"));
        QApplication::clipboard()->setMimeData(rich);
        ui.formulaTextEdit->paste();
        QCOMPARE(ui.formulaTextEdit->value(), QStringLiteral("bold x"));
    }

    void minimum_size_holds()
    {
        QDialog dialog;
        Ui_ExpressionForm ui;
        ui.setupUi(&dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Asks for less than the 800x650 minimum in both directions; Qt raises a resize request to
        // the widget's minimum size.
        dialog.resize(400, 300);
        // The width must land exactly on the minimum, while the height is checked as a lower bound
        // only.
        QCOMPARE(dialog.width(), 800);
        QVERIFY(dialog.height() >= 650);
    }
};

// Creates the QApplication that the dialogs and the clipboard need, then runs the slots. The moc
// output follows at the end of the file because it refers to the class defined above.
QTEST_MAIN(TestExpressionForm)
#include "tst_expression_form.moc"
