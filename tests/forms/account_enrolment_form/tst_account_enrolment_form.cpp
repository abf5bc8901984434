// The add-cloud-user dialog layout as generated from its Designer file: its table, the field
// grid, the initial states, the focus order, the masked secret edit, and that it translates
// and connects nothing.
#include "forms/account_enrolment_form/account_enrolment_form.h"
#include "support/form_probe.h"

#include <QTest>

using namespace velmora::test;

namespace {

// Builds the dialog afresh in every test and compares it with one list of expected rows, so a
// change to the form means a change to one row here. What can be said of a single object sits in
// table(); table_of_the_dialog() adds the facts that have no row, such as empty grid cells, empty
// combos and enabled state. Focus order, geometry and typing need a window on screen, so
// shown_dialog() shows the form first. The tests share only the constants and no dialog, so text
// typed in one can't reach another.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
constexpr auto E = QSizePolicy::Expanding;
const QString ROOT = QStringLiteral("AddCloudUserDialog");
const QString HEAD = QStringLiteral("header_widget");
const QString FRAME = QStringLiteral("frame");
// Nested at row 1, column 0 of gridLayout. Cells in it count from zero: column 0 holds the labels
// and column 1 the editors, so "Email:" at {G2, 8, 0} belongs to email_edit at {G2, 8, 1}. The
// checkboxes in rows 2, 6, 9 and 10 carry their own text in column 1.
const QString G2 = QStringLiteral("gridLayout_2");

// Widgets of the frame in creation order; unset checks stay unchecked by the table.
QList<FormRow> table()
{
    // A field that a row leaves out takes FormRow's default. C++ wants designated initialisers in
    // the order the members are declared, so a field added to a row has to go in its declared
    // place or the list won't compile.
    return {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Activate AWS Cloud User", .size = QSize(589, 470),
         .policy = Pol{P, P}},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {HEAD, FRAME, "process_status_label", "horizontalLayout"}},
        {.name = HEAD, .cls = "QWidget", .parent = ROOT, .policy = Pol{P, F}},
        {.name = "license_header_hl_3", .cls = "QHBoxLayout", .parent = HEAD, .margins = QMargins(12, 0, 0, 0),
         .items = {"header_img_label", "spacer 5x20 Fixed/Minimum", "header_label_3"}},
        {.name = "header_img_label", .cls = "QLabel", .parent = HEAD, .text = "", .min = QSize(32, 32),
         .max = QSize(32, 32), .policy = Pol{F, F}, .scaled = false, .pixmap = ":/rc/img/other/aws.png"},
        {.name = "header_label_3", .cls = "QLabel", .parent = HEAD, .text = "AWS user activation", .policy = Pol{P, F},
         .bold = true, .wrap = false},
        {.name = FRAME, .cls = "QFrame", .parent = ROOT, .policy = Pol{P, F},
         .more = [](QObject *o) {
             // Hooks like this one return an empty string when the object fits and a short
             // complaint when it doesn't. The cast is unchecked and relies on cls in the same row
             // being a QFrame.
             auto *f = static_cast<QFrame *>(o);
             return f->frameShape() == QFrame::NoFrame && f->frameShadow() == QFrame::Plain ? QString()
                                                                                           : QStringLiteral("draws a frame");
         }},
        {.name = "gridLayout", .cls = "QGridLayout", .parent = FRAME, .margins = QMargins(-1, -1, -1, -1)},
        {.name = G2, .cls = "QGridLayout", .parent = "gridLayout", .cell = Cell{"gridLayout", 1, 0},
         .margins = QMargins(-1, -1, -1, -1)},
        {.name = "username_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 7, 0}, .text = "New AWS username:"},
        {.name = "email_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 8, 0}, .text = "Email:"},
        {.name = "aws_secret_key_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 4, 0},
         .text = "Secret access key:"},
        {.name = "create_new_user_checkbox", .cls = "QCheckBox", .parent = FRAME, .cell = Cell{G2, 6, 1},
         .text = "Create a new and minimum privileged AWS user", .checked = false},
        {.name = "mfe_edit", .cls = "QLineEdit", .parent = FRAME, .cell = Cell{G2, 11, 1}, .text = "",
         .placeholder = "arn:aws:iam::[your AWS account #]:mfa/[your user name]"},
        {.name = "username_edit", .cls = "QLineEdit", .parent = FRAME, .cell = Cell{G2, 7, 1}, .text = "",
         .min = QSize(380, 0)},
        {.name = "aws_access_key_edit", .cls = "QLineEdit", .parent = FRAME, .cell = Cell{G2, 3, 1}, .text = ""},
        {.name = "enable_mfa_check", .cls = "QCheckBox", .parent = FRAME, .cell = Cell{G2, 10, 1},
         .text = "Use Multi-Factor Authentication (MFA)", .checked = false},
        {.name = "aws_secret_key_edit", .cls = "QLineEdit", .parent = FRAME, .cell = Cell{G2, 4, 1}, .text = "",
         .echo = QLineEdit::Password},
        {.name = "email_edit", .cls = "QLineEdit", .parent = FRAME, .cell = Cell{G2, 8, 1}, .text = ""},
        {.name = "aws_access_key_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 3, 0}, .text = "Access key ID:"},
        {.name = "aws_local_profile_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 1, 0},
         .text = "AWS Local Profile:"},
        {.name = "is_vmr_admin_check", .cls = "QCheckBox", .parent = FRAME, .cell = Cell{G2, 9, 1},
         .text = "Make this user an admin for Velmora AI tasks", .checked = true},
        {.name = "i_will_enter_my_credentials_checkbox", .cls = "QCheckBox", .parent = FRAME, .cell = Cell{G2, 2, 1},
         .text = "Manually enter AWS credentials", .checked = false},
        {.name = "aws_local_profile_combobox", .cls = "QComboBox", .parent = FRAME, .cell = Cell{G2, 1, 1},
         .min = QSize(400, 0)},
        {.name = "mfa_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 11, 0}, .text = "MFA device:"},
        {.name = "cloud_region_combo", .cls = "QComboBox", .parent = FRAME, .cell = Cell{G2, 0, 1}},
        {.name = "region_label", .cls = "QLabel", .parent = FRAME, .cell = Cell{G2, 0, 0}, .text = "Region:"},
        {.name = "process_status_label", .cls = "QLabel", .parent = ROOT, .align = {}, .text = "status", .policy = Pol{P, F},
         .more = [](QObject *o) {
             // Compares the whole alignment value, and on a mismatch prints it in hex to show
             // which flags are set. A label left at Qt's default of left and vertically centred
             // (0x1 | 0x80) would report "alignment 81", while the expected value is 82.
             const Qt::Alignment a = static_cast<QLabel *>(o)->alignment();
             return a == (Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter) ? QString()
                                                                                : QStringLiteral("alignment %1").arg(int(a), 0, 16);
         }},
        {.name = "horizontalLayout", .cls = "QHBoxLayout", .parent = "verticalLayout", .margins = QMargins(-1, -1, -1, -1),
         .items = {"no_cloud_account_button", "spacer 40x20 Expanding/Minimum", "button_box"}},
        {.name = "no_cloud_account_button", .cls = "QPushButton", .parent = ROOT, .text = "No cloud account?",
         .policy = Pol{P, F}},
        {.name = "button_box", .cls = "QDialogButtonBox", .parent = ROOT, .policy = Pol{E, F},
         .more = [](QObject *o) {
             auto *b = static_cast<QDialogButtonBox *>(o);
             // standardButtons() doesn't report buttons added with a custom text, so the count is
             // checked too: OK, Cancel and one custom button would still pass the first test but
             // give a size of 3.
             return b->standardButtons() == (QDialogButtonBox::Ok | QDialogButtonBox::Cancel) && b->buttons().size() == 2
                     && b->orientation() == Qt::Horizontal
                 ? QString()
                 : QStringLiteral("buttons are not OK and Cancel");
         }},
    };
}

} // namespace

class TestAccountEnrolmentForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Registers the compiled-in images, which a linker may drop when they come from a static
    // library; the ":/rc/img/other/aws.png" pixmap in the table needs them. Qt forbids this macro
    // inside a namespace, so it has to stay in a class at global scope.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_dialog()
    {
        QDialog dialog;
        Ui_AccountEnrolmentForm ui;
        ui.setupUi(&dialog);
        const QStringList diff = check_form(&dialog, table());
        // Joined line by line, so one run reports every difference instead of only the first.
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        // Row 0 of the outer grid and row 5 of the field grid stay empty.
        QVERIFY(!ui.gridLayout->itemAtPosition(0, 0));
        // itemAtPosition() also finds an item that merely spans into a cell, so a null here rules
        // out a stretched neighbour as well.
        for (int col = 0; col < 2; ++col)
            QVERIFY(!ui.gridLayout_2->itemAtPosition(5, col));
        // The manual credentials checkbox in column 1 has its own text, so its row has no label.
        QVERIFY(!ui.gridLayout_2->itemAtPosition(2, 0));
        // Both lists start empty. An item kept in the form would stand ahead of those appended
        // later.
        QCOMPARE(ui.cloud_region_combo->count(), 0);
        QCOMPARE(ui.aws_local_profile_combobox->count(), 0);
        // The dialog isn't shown in this test, so isVisible() would be false for all of them;
        // isHidden() is true only for a child that was hidden explicitly. The search is recursive
        // and also takes in the buttons inside button_box.
        for (QWidget *w : dialog.findChildren<QWidget *>())
            QVERIFY2(w->isEnabled() && !w->isHidden(), qPrintable(w->objectName()));
    }

    void translates_and_connects_nothing()
    {
        check_translates_and_connects_nothing<Ui_AccountEnrolmentForm, QDialog>();
        QDialog dialog;
        Ui_AccountEnrolmentForm ui;
        ui.setupUi(&dialog);
        // Running it again after setup must leave the title at its literal text.
        ui.retranslateUi(&dialog);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Activate AWS Cloud User"));
    }

    void shown_dialog()
    {
        QDialog dialog;
        Ui_AccountEnrolmentForm ui;
        ui.setupUi(&dialog);
        dialog.show();
        // Positions and sizes count only once the layouts have run for a shown window, so nothing
        // is measured before this.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QStringList chain = focus_chain(&dialog);
        const QStringList order{"aws_local_profile_combobox", "i_will_enter_my_credentials_checkbox", "aws_access_key_edit",
                                "aws_secret_key_edit",        "create_new_user_checkbox",             "username_edit",
                                "email_edit",                 "is_vmr_admin_check",                   "enable_mfa_check",
                                "mfe_edit"};
        // The chain may start at another widget, so the expected run is cut out from its first
        // member: found at index 1, it covers entries 1 to 10. The check for -1 comes before the
        // cut and prints the whole chain if the profile combo is missing.
        const qsizetype at = chain.indexOf(order.first());
        QVERIFY2(at >= 0, qPrintable(chain.join(u' ')));
        QCOMPARE(chain.mid(at, order.size()), order);
        // These two lie outside the ordered run; only their presence is asserted, not their place.
        QVERIFY(chain.contains(QStringLiteral("cloud_region_combo")));
        QVERIFY(chain.contains(QStringLiteral("no_cloud_account_button")));

        // Top to bottom: header, fields, status line, bottom row; the picture at its own size.
        QVERIFY(ui.header_widget->y() < ui.frame->y());
        // y() is relative to the parent, and these widgets are all direct children of the dialog,
        // so the values can be compared directly.
        QVERIFY(ui.frame->y() < ui.process_status_label->y());
        QVERIFY(ui.process_status_label->y() < ui.button_box->y());
        QVERIFY(ui.no_cloud_account_button->x() < ui.button_box->x());
        QCOMPARE(ui.header_img_label->size(), QSize(32, 32));
        QVERIFY(!ui.header_img_label->hasScaledContents());

        // The secret shows masked and reads back exactly as typed, blanks and all.
        ui.aws_secret_key_edit->setFocus();
        // Goes through key events, so a validator, input mask or trimming on the edit would show
        // up as a changed text. The sample has blanks at both ends and inside, mixed case, a slash
        // and a plus.
        QTest::keyClicks(ui.aws_secret_key_edit, QStringLiteral(" aB/+9 x "));
        QCOMPARE(ui.aws_secret_key_edit->text(), QStringLiteral(" aB/+9 x "));
        // displayText() is what gets painted and text() the real content; the password echo mode
        // makes them differ.
        QVERIFY(ui.aws_secret_key_edit->displayText() != ui.aws_secret_key_edit->text());
        // Setting the text from code is a separate path from typing, and it must replace the typed
        // content rather than add to it.
        ui.aws_secret_key_edit->setText(QStringLiteral("wJuaoMHzmHKAO/D6ANUZS+yTwIjjVP"));
        QCOMPARE(ui.aws_secret_key_edit->text(), QStringLiteral("wJuaoMHzmHKAO/D6ANUZS+yTwIjjVP"));
    }
};

// The class is declared in a .cpp file, so its moc output has to be included below for the
// meta-object to link.
QTEST_MAIN(TestAccountEnrolmentForm)
#include "tst_account_enrolment_form.moc"
