// The secure login dialog layout as generated from its Designer file: its table, the tab
// order, the two standard buttons, and that it translates and connects nothing.
#include "forms/cluster_signin_form/cluster_signin_form.h"
#include "support/form_probe.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTest>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
constexpr auto E = QSizePolicy::Expanding;
const QString ROOT = QStringLiteral("SettingsK8sLoginDialog");
// The grid layout and the widget it is set on differ by the suffix: rows in the grid name GRID as
// parent and GL in their cell.
const QString GL = QStringLiteral("login_widget_gl");
const QString GRID = QStringLiteral("login_widget");

FormRow label(const QString &name, int row, const QString &text)
{
    return {.name = name, .cls = "QLabel", .parent = GRID, .cell = Cell{GL, row, 2}, .text = text};
}

// Fields go in column 3, beside the label with the same row number in column 2. Echo and
// placeholder have defaults for a plain field such as email_line_edit; the three password fields
// pass Password, so what is typed is masked.
FormRow edit(const QString &name, int row, QLineEdit::EchoMode echo = QLineEdit::Normal, const QString &placeholder = {})
{
    return {.name = name, .cls = "QLineEdit", .parent = GRID, .cell = Cell{GL, row, 3}, .text = "",
            .placeholder = placeholder, .policy = Pol{E, F}, .echo = echo,
            .more = [](QObject *o) {
                return static_cast<QLineEdit *>(o)->inputMask().isEmpty() ? QString() : QStringLiteral("has a mask");
            }};
}

// Rows are not listed from top to bottom; the number passed to label() and edit() gives the place.
// Row 4, for instance, pairs password_label with password_line_edit, though another entry stands
// between them.
QList<FormRow> table()
{
    const auto pw = QLineEdit::Password;
    return {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Secure Login", .size = QSize(492, 355),
         .min = QSize(450, 0)},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {"header_widget", GRID, "button_box_widget"}},
        {.name = "header_widget", .cls = "QWidget", .parent = ROOT, .policy = Pol{P, F}},
        {.name = "header_widget_hl", .cls = "QHBoxLayout", .parent = "header_widget", .margins = QMargins(-1, 0, 5, 0),
         .spacing = 5, .items = {"header_icon_label", "spacer 5x20 Fixed/Minimum", "header_label"}},
        {.name = "header_icon_label", .cls = "QLabel", .parent = "header_widget", .text = "", .policy = Pol{F, F},
         .scaled = false, .pixmap = ":/rc/img/other/login.png"},
        {.name = "header_label", .cls = "QLabel", .parent = "header_widget", .text = "Login to Velmora AI Cloud Service",
         .bold = true},
        {.name = GRID, .cls = "QWidget", .parent = ROOT, .policy = Pol{P, P}},
        {.name = GL, .cls = "QGridLayout", .parent = GRID, .margins = QMargins(-1, -1, -1, 18)},
        label("email_label", 1, "Email:"),
        label("password_reset_label", 2, "Reset code:"),
        edit("password_current_line_edit", 3, pw),
        edit("password_reset_line_edit", 2, QLineEdit::Normal, "We emailed you a password reset code"),
        edit("host_url_line_edit", 0, QLineEdit::Normal, "E.g. https://cloud.yourcompany.example"),
        edit("email_line_edit", 1),
        label("host_url_label", 0, "Service:"),
        {.name = "save_password_checkbox", .cls = "QCheckBox", .parent = GRID, .cell = Cell{GL, 6, 3},
         .text = "Save password", .policy = Pol{F, F}, .checked = true},
        label("password_label", 4, "New password:"),
        label("password_again_label", 5, "New password again:"),
        edit("password_line_edit", 4, pw),
        label("password_current_label", 3, "Current password:"),
        edit("password_again_line_edit", 5, pw),
        {.name = "button_box_widget", .cls = "QWidget", .parent = ROOT},
        {.name = "button_box_hl", .cls = "QHBoxLayout", .parent = "button_box_widget", .margins = QMargins(12, 0, -1, 0),
         .items = {"forgot_password_button", "spacer 40x20 Expanding/Minimum", "button_box"}},
        {.name = "forgot_password_button", .cls = "QPushButton", .parent = "button_box_widget",
         .text = "Forgot Password", .icon = ":/rc/img/other/forgot_password.png"},
        {.name = "button_box", .cls = "QDialogButtonBox", .parent = "button_box_widget", .policy = Pol{E, F},
         .more = [](QObject *o) {
             auto *b = static_cast<QDialogButtonBox *>(o);
             // standardButtons() reports just the standard ones, so the count of 2 is what catches
             // a custom button added to the box.
             return b->standardButtons() == (QDialogButtonBox::Ok | QDialogButtonBox::Cancel) && b->buttons().size() == 2
                 ? QString()
                 : QStringLiteral("buttons are not Ok and Cancel");
         }},
    };
}

} // namespace

class TestClusterSigninForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Must run before the table test, which compares the pictures of header_icon_label and
    // forgot_password_button by resource path.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_dialog()
    {
        QDialog dialog;
        Ui_ClusterSigninForm ui;
        ui.setupUi(&dialog);
        const QStringList diff = check_form(&dialog, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        // Columns 0 and 1 are unused over the seven rows, which makes 14 empty cells.
        // itemAtPosition() also returns null outside the grid, so a smaller grid would pass this
        // loop.
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 2; ++col)
                QVERIFY(!ui.login_widget_gl->itemAtPosition(row, col));
        // The checkbox in row 6 has no label beside it.
        QVERIFY(!ui.login_widget_gl->itemAtPosition(6, 2));
    }

    void translates_and_connects_nothing()
    {
        check_translates_and_connects_nothing<Ui_ClusterSigninForm, QDialog>();
        // Ok reaches nothing: the dialog that uses the form connects its own handlers.
        QDialog dialog;
        Ui_ClusterSigninForm ui;
        ui.setupUi(&dialog);
        QSignalSpy finished(&dialog, &QDialog::finished);
        // The box still emits accepted and rejected on these clicks; with nothing connected the
        // dialog is not finished, so one count of 0 covers both.
        ui.button_box->button(QDialogButtonBox::Ok)->click();
        ui.button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(finished.count(), 0);
    }

    void tab_order_and_sizes()
    {
        QDialog dialog;
        Ui_ClusterSigninForm ui;
        ui.setupUi(&dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The tab order runs down the grid by row, while the table lists the fields in another
        // order, with password_current_line_edit first. A new field needs its place in this list.
        QCOMPARE(focus_chain(&dialog),
                 QStringList({"host_url_line_edit", "email_line_edit", "password_reset_line_edit",
                              "password_current_line_edit", "password_line_edit", "password_again_line_edit",
                              "save_password_checkbox", "forgot_password_button"}));
        // Heights are taken at the starting size to serve as the reference after the resize.
        const int header = ui.header_widget->height(), line = ui.email_line_edit->height();
        // Too narrow and much taller on purpose: the minimum width of 450 must win over 300, and
        // the extra height must not stretch the header or the fields, whose vertical policy is
        // Fixed.
        dialog.resize(300, 900);
        // Retries for a while, since the window system may apply the size of a shown window later.
        QTRY_COMPARE(dialog.width(), 450);
        QCOMPARE(ui.header_widget->height(), header);
        QCOMPARE(ui.email_line_edit->height(), line);
    }
};

QTEST_MAIN(TestClusterSigninForm)
#include "tst_cluster_signin_form.moc"
