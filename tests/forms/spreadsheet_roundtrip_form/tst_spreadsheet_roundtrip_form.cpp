// The spreadsheet round-trip form as generated from its Designer file: one table of every
// named object with its texts and tooltips to the last blank, the Cancel-only button box,
// where extra room goes, and that it translates nothing.
#include "forms/spreadsheet_roundtrip_form/spreadsheet_roundtrip_form.h"
#include "support/form_probe.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace velmora::test;

namespace {

// Short names for the two policies that recur in the rows, so that Pol{P, F} reads as Preferred
// across and Fixed down.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
// Serves both as the dialog's own object name and as the parent in the rows of its direct
// children.
const QString ROOT = QStringLiteral("XLPrepDialog");

// Builds a check for a row's .more: an empty string means a match, any other string names what
// differs. The cast is unchecked, so use it only on rows whose object is a QFrame. The closure
// captures by copy because it outlives this call, and a reference to the parameters would dangle.
std::function<QString(QObject *)> frame_is(QFrame::Shape shape, QFrame::Shadow shadow, int line_width = 1)
{
    return [=](QObject *o) {
        auto *f = static_cast<QFrame *>(o);
        return f->frameShape() == shape && f->frameShadow() == shadow && f->lineWidth() == line_width
                   ? QString()
                   : QStringLiteral("frame shape, shadow or line width");
    };
}

// Fields not named here keep the defaults of FormRow. Designated initialisers must follow the
// order in which the struct declares its members.
FormRow label(const QString &name, const QString &parent, Pol policy, const QString &text)
{
    return {.name = name, .cls = "QLabel", .parent = parent, .text = text, .policy = policy};
}

// The first argument is the frame that owns the layout and becomes the row's parent; the second
// becomes the row's name. For example, step("frame", "verticalLayout_6", ...) yields a row for
// verticalLayout_6 under frame, with margins of 15 on all sides.
FormRow step(const QString &name, const QString &layout, const QStringList &items)
{
    return {.name = layout, .cls = "QVBoxLayout", .parent = name, .margins = QMargins(15, 15, 15, 15), .items = items};
}

// Widgets and layouts have separate rows. A layout's items are listed in order, widgets by object
// name and spacers as text giving size and then horizontal/vertical policy, so moving an item in
// the form means reordering its list here.
QList<FormRow> table()
{
    const QString step2 = "Analyze your data and make changes as usual. You can:\n - Delete, hide, rename columns\n"
                          " - Filter values and sort\n - Manually update cells to fix data quality issues\n"
                          " - Apply 200+ Excel formulas to create new columns\n"
                          " - You can also use Google Sheets or other Excel compatible app";
    // The blanks before the line breaks and the two full stops at the end belong to the expected
    // text; tidying them here would make the row differ from the form.
    const QString step3 = "Once done with Excel, you can import here and \nVelmora AI will detect the changes you made.\n\n"
                          "You can then review and apply the detected \nchanges to your worksheet..";
    // Shared by all three steps: the spacer between a step's heading and its content, 10 high and
    // Fixed vertically.
    const QString gap = "spacer 20x10 Minimum/Fixed";
    const QSize icon(32, 32);
    return {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Prepare data with Excel or Google Sheets",
         .size = QSize(611, 649)},
        {.name = "verticalLayout_7", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(24, 24, 24, 24),
         .spacing = 24, .items = {"frame", "frame_2", "frame_3", "spacer 1x1 Minimum/Expanding", "buttonBox"}},
        {.name = "frame", .cls = "QFrame", .parent = ROOT, .more = frame_is(QFrame::StyledPanel, QFrame::Raised)},
        step("frame", "verticalLayout_6", {"label_10", gap, "frame_7"}),
        label("label_10", "frame", Pol{P, F}, "Step 1) Export to Excel"),
        {.name = "frame_7", .cls = "QFrame", .parent = "frame", .policy = Pol{P, F},
         .more = frame_is(QFrame::NoFrame, QFrame::Raised)},
        {.name = "horizontalLayout_4", .cls = "QHBoxLayout", .parent = "frame_7", .margins = QMargins(0, 0, 0, 0),
         .items = {"label_11", "samplingTechniqueComboBox", "numberofRowsLineEdit", "label_12",
                   "spacer 10x1 Expanding/Minimum", "exportPushButton"}},
        label("label_11", "frame_7", Pol{F, P}, "Sampling: "),
        {.name = "samplingTechniqueComboBox", .cls = "QComboBox", .parent = "frame_7", .policy = Pol{F, F},
         .more = [](QObject *o) {
             // The form supplies exactly one entry, already selected, and the user cannot type
             // into the box.
             auto *c = static_cast<QComboBox *>(o);
             return c->count() == 1 && c->itemText(0) == QLatin1String("Save All") && c->currentIndex() == 0
                        && !c->isEditable()
                    ? QString()
                    : QStringLiteral("items");
         }},
        {.name = "numberofRowsLineEdit", .cls = "QLineEdit", .parent = "frame_7", .text = "", .policy = Pol{F, F},
         .more = [](QObject *o) {
             // The limit counts characters, not digits: 1000000 fits in seven, while 1,000,000
             // with its separators needs nine.
             auto *e = static_cast<QLineEdit *>(o);
             return e->maxLength() == 7 && e->isEnabled() ? QString() : QStringLiteral("length or state");
         }},
        label("label_12", "frame_7", Pol{F, F}, "rows"),
        {.name = "exportPushButton", .cls = "QPushButton", .parent = "frame_7", .text = "Export to Excel",
         .tip = "Export to Excel with the necessary metadata \nto be able to detect changes later", .policy = Pol{F, F},
         .icon = ":/rc/img/xl_prep/excel_export.png", .icon_size = icon},
        {.name = "frame_2", .cls = "QFrame", .parent = ROOT, .more = frame_is(QFrame::StyledPanel, QFrame::Raised)},
        step("frame_2", "verticalLayout_4", {"label_5", gap, "step2_definition_label"}),
        label("label_5", "frame_2", Pol{P, F}, "Step 2) Edit in Excel"),
        label("step2_definition_label", "frame_2", Pol{F, F}, step2),
        {.name = "frame_3", .cls = "QFrame", .parent = ROOT, .more = frame_is(QFrame::StyledPanel, QFrame::Raised)},
        step("frame_3", "verticalLayout_5", {"label_9", gap, "frame_6"}),
        label("label_9", "frame_3", Pol{P, F}, "Step 3) Import changes"),
        {.name = "frame_6", .cls = "QFrame", .parent = "frame_3", .more = frame_is(QFrame::NoFrame, QFrame::Plain, 0)},
        {.name = "horizontalLayout_3", .cls = "QHBoxLayout", .parent = "frame_6", .margins = QMargins(0, 0, 0, 0),
         .items = {"step3_definition_label", "spacer 30x1 Fixed/Minimum", "spacer 1x0 Expanding/Minimum",
                   "importPushButton"}},
        label("step3_definition_label", "frame_6", Pol{F, F}, step3),
        {.name = "importPushButton", .cls = "QPushButton", .parent = "frame_6", .text = "Import from Excel",
         .tip = "Import an Excel file to detect changes, \nor import a previously detected changes file (*.dp)",
         .policy = Pol{F, F}, .icon = ":/rc/img/xl_prep/excel_import.png", .icon_size = icon},
        {.name = "buttonBox", .cls = "QDialogButtonBox", .parent = ROOT, .more = [](QObject *o) {
             // The flags are compared as a whole, so a further standard button such as Ok fails
             // just as a missing Cancel does.
             auto *b = static_cast<QDialogButtonBox *>(o);
             return b->orientation() == Qt::Horizontal && b->standardButtons() == QDialogButtonBox::Cancel
                    ? QString()
                    : QStringLiteral("buttons");
         }},
    };
}

} // namespace

// The static structure is checked by comparing a freshly built dialog with the rows of table().
// The other tests cover what a table cannot show: the connections, what a click does to the
// dialog, and how the layout shares out added space. Each of them creates its own dialog, so the
// order in which they run does not matter.
class TestSpreadsheetRoundtripForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the other tests. Resources linked in from a static library may not register
    // themselves, and this macro does it explicitly. It must be used outside any namespace,
    // because it declares a function that has to be found at global scope.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_dialog()
    {
        QDialog dialog;
        Ui_SpreadsheetRoundtripForm ui;
        ui.setupUi(&dialog);
        // The differences come back as a list and are joined one per line, so a single failure
        // message shows them all.
        const QStringList diff = check_form(&dialog, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
    }

    void translates_and_connects_only_the_box()
    {
        check_translates_and_connects_nothing<Ui_SpreadsheetRoundtripForm, QDialog>(
            {"buttonBox.accepted", "buttonBox.rejected"});
    }

    void cancel_rejects_and_nothing_accepts()
    {
        QDialog dialog;
        Ui_SpreadsheetRoundtripForm ui;
        ui.setupUi(&dialog);
        QCOMPARE(ui.buttonBox->buttons().size(), 1);
        // exec blocks in its own event loop, so the click has to be queued beforehand; the zero
        // timer fires once that loop runs. With the dialog as context object, the timer cannot
        // fire after the dialog is gone.
        QTimer::singleShot(0, &dialog, [&] { ui.buttonBox->button(QDialogButtonBox::Cancel)->click(); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // The form's buttons end nothing: the dialog's own handlers accept.
        QSignalSpy finished(&dialog, &QDialog::finished);
        // The spy is created after exec has returned, so the finish caused by Cancel is not
        // counted. The dialog is shown again without blocking, so the two clicks act on an open
        // dialog.
        dialog.show();
        ui.exportPushButton->click();
        ui.importPushButton->click();
        QCOMPARE(finished.count(), 0);
    }

    void extra_room_goes_to_the_spacers()
    {
        QDialog dialog;
        Ui_SpreadsheetRoundtripForm ui;
        ui.setupUi(&dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Reference positions are taken after exposure, when the layout has run. Both rectangles
        // are in the dialog's coordinates, as frame and button box are its direct children.
        const QRect frame = ui.frame->geometry(), box = ui.buttonBox->geometry();
        dialog.resize(dialog.width() + 300, dialog.height() + 300);
        // A resize may reach the layout later, so this polls until the box has moved: a bottom
        // edge at 600 must arrive at 900. Once it has, the layout is settled and the plain
        // comparisons below need no waiting. The expanding spacer above the box takes up the 300.
        QTRY_COMPARE(ui.buttonBox->geometry().bottom(), box.bottom() + 300);
        // The steps keep their height at the top; the buttons stay at the right end of their rows.
        QCOMPARE(ui.frame->geometry().top(), frame.top());
        QCOMPARE(ui.frame->height(), frame.height());
        // QRect::right() is left + width - 1, so in a row 500 wide a flush button ends at 499.
        // This relies on the row's zero margins and on the expanding spacer in front of the
        // button.
        QCOMPARE(ui.exportPushButton->geometry().right(), ui.frame_7->width() - 1);
        QCOMPARE(ui.importPushButton->geometry().right(), ui.frame_6->width() - 1);
    }
};

QTEST_MAIN(TestSpreadsheetRoundtripForm)
#include "tst_spreadsheet_roundtrip_form.moc"
