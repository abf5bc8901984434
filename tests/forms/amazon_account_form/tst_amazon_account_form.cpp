// The AWS user settings page layout as generated from its Designer file: its table, the
// account links, the user rows and the focus order.
#include "core/base/core_conf.h"
#include "forms/amazon_account_form/amazon_account_form.h"
#include "support/form_probe.h"
#include "support/url_recorder.h"

#include <QTest>

using namespace velmora::test;

namespace {

// Checks the page against a list of rows put together from parts: header() supplies the four rows
// that two groups have in common, and table() adds the rest, building the label and value pairs in
// a loop. The other tests cover what needs a live page: no translation lookups or connections,
// size and direction once shown, and the pages its links open. Each test builds its own page.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
const QString ROOT = QStringLiteral("SettingsAWSUserWidget");
const QString AWS = QStringLiteral(":/rc/img/other/aws.png");
const QString SIGNUP_PAGE = QStringLiteral("https://portal.aws.amazon.com/billing/signup");
// Must begin with the website address from the core configuration, which
// links_open_in_the_browser() checks; if that address changes, this one has to follow.
const QString GUIDE_PAGE = QStringLiteral("https://velmora.example.com/setup-guide/#aws-account");

// The picture and bold title that open two of the groups.
QList<FormRow> header(const QString &group, const QString &w, const QString &hl, const QString &img,
                      const QString &label, const QString &title)
{
    // Only the outer widget is a child of the group; the layout, picture and title are children of
    // that widget. All names are passed in because the two headers number theirs differently, as
    // in license_header_hl and license_header_hl_3.
    return {
        {.name = w, .cls = "QWidget", .parent = group, .policy = Pol{P, F}},
        {.name = hl, .cls = "QHBoxLayout", .parent = w, .margins = QMargins(0, 0, 0, 0),
         .items = {img, "spacer 5x5 Fixed/Minimum", label}},
        {.name = img, .cls = "QLabel", .parent = w, .align = Qt::AlignTop, .text = "", .min = QSize(32, 32),
         .max = QSize(32, 32), .policy = Pol{F, F}, .scaled = false, .pixmap = AWS},
        {.name = label, .cls = "QLabel", .parent = w, .text = title, .policy = Pol{P, F}, .bold = true, .wrap = false},
    };
}

// Serves as the extra check on the form layout's row: empty when all three settings fit, otherwise
// all three values. Qt takes these from the style when a form doesn't set them, so the check pins
// them whatever the style.
QString form_layout_settings(QObject *o)
{
    auto *f = static_cast<QFormLayout *>(o);
    // Alignments are printed in hex: left and vertically centred is 81, left and top is 21. A
    // layout that kept its fields at their size hint would therefore report "growth 0 label 81
    // form 21".
    if (f->fieldGrowthPolicy() != QFormLayout::AllNonFixedFieldsGrow
        || f->labelAlignment() != (Qt::AlignLeft | Qt::AlignVCenter) || f->formAlignment() != (Qt::AlignLeft | Qt::AlignTop))
        return QStringLiteral("growth %1 label %2 form %3")
            .arg(int(f->fieldGrowthPolicy()))
            .arg(int(f->labelAlignment()), 0, 16)
            .arg(int(f->formAlignment()), 0, 16);
    return {};
}

QList<FormRow> table()
{
    // These names recur as a row's own name, as a parent and in item lists, so each is spelled
    // once.
    const QString prep = QStringLiteral("create_aws_acct_group_box"), add = QStringLiteral("new_user_group_box");
    const QString user = QStringLiteral("existing_user_group_box"), fl = QStringLiteral("cloud_conf_fl");
    QList<FormRow> rows = {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(526, 867)},
        {.name = "verticalLayout_2", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, 0, -1, 0),
         .spacing = 12, .items = {prep, add, user}},
        {.name = prep, .cls = "QGroupBox", .parent = ROOT, .align = Qt::AlignTop,
         .text = "2) Ready your AWS cloud account", .policy = Pol{P, F}},
        {.name = "step1_vl", .cls = "QVBoxLayout", .parent = prep, .margins = QMargins(12, 10, -1, 10),
         .items = {"create_aws_acct_header_widget", "create_aws_acct_desc"}},
    };
    // Added in pieces so that a header's rows come right after the group and the layout that hold
    // them.
    rows << header(prep, "create_aws_acct_header_widget", "license_header_hl", "license_img_label", "header_label",
                   "Takes ~3 minutes. This is a one-time task for all users.");
    rows << QList<FormRow>{
        {.name = "create_aws_acct_desc", .cls = "QLabel", .parent = prep,
         .plain = "Create an Amazon Web Services (AWS) cloud account for free.\nView our step-by-step AWS account "
                  "creation guide if you need help.",
         .policy = Pol{P, F}, .wrap = false, .links = true},
        {.name = add, .cls = "QGroupBox", .parent = ROOT, .align = Qt::AlignTop, .text = "4) Activate AWS user",
         .policy = Pol{P, F}},
        {.name = "verticalLayout_3", .cls = "QVBoxLayout", .parent = add, .margins = QMargins(-1, 8, -1, 8),
         .items = {"create_user_button"}},
        {.name = "create_user_button", .cls = "QPushButton", .parent = add, .text = "Activate your AWS user",
         .policy = Pol{F, F}, .icon = AWS},
        {.name = user, .cls = "QGroupBox", .parent = ROOT, .align = Qt::AlignTop, .text = "AWS Cloud User",
         .policy = Pol{P, F}},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = user, .margins = QMargins(-1, 8, -1, 8),
         .items = {"existing_user_group_box_header_widget", fl}},
    };
    rows << header(user, "existing_user_group_box_header_widget", "license_header_hl_3", "license_img_label_2",
                   "header_label_2", "AWS account and user information");
    rows << FormRow{.name = fl, .cls = "QFormLayout", .parent = "verticalLayout", .margins = QMargins(0, 0, -1, -1),
                    .more = form_layout_settings};
    // The first string is the stem of two object names and the second the caption. The order
    // matters, as it decides the row in the form layout.
    const QList<std::pair<QString, QString>> details = {
        {"region", "Region:"}, {"profile", "Profile:"}, {"account_id", "Account id:"},
        {"username", "Username:"}, {"access_key", "Access key ID:"}, {"secret_key", "Secret access key:"}};
    rows << FormRow{.name = "config_label", .cls = "QLabel", .parent = user, .cell = Cell{fl, 0, 0}, .text = "Config:"};
    rows << FormRow{.name = "config_combobox", .cls = "QComboBox", .parent = user, .cell = Cell{fl, 0, 1},
                    .more = [](QObject *o) {
                        return static_cast<QComboBox *>(o)->count() ? QStringLiteral("has items") : QString();
                    }};
    // Row 0 belongs to the config combo, so entry i lands in row i + 1: "region" gives
    // region_label at (1, 0) and region_value_label at (1, 1), and "secret_key" ends in row 6. The
    // delete button's row 7 is written out below, so another entry here means moving that one too.
    for (int i = 0; i < details.size(); ++i) {
        rows << FormRow{.name = details[i].first + "_label", .cls = "QLabel", .parent = user,
                        .cell = Cell{fl, i + 1, 0}, .text = details[i].second};
        rows << FormRow{.name = details[i].first + "_value_label", .cls = "QLabel", .parent = user,
                        .cell = Cell{fl, i + 1, 1}, .text = ""};
    }
    // A nested layout has the outer layout as its parent, here the form layout, while the button
    // inside it belongs to the group box.
    rows << QList<FormRow>{
        {.name = "horizontalLayout_2", .cls = "QHBoxLayout", .parent = fl, .cell = Cell{fl, 7, 1},
         .margins = QMargins(-1, -1, -1, -1), .items = {"spacer 40x20 Expanding/Minimum", "delete_push_button"}},
        {.name = "delete_push_button", .cls = "QPushButton", .parent = user, .text = "Delete", .policy = Pol{F, F},
         .more = [](QObject *o) {
             // The attribute tells a direction set on the button itself from one inherited from
             // the page. Without it, the check would also pass for any button on a left-to-right
             // page.
             return static_cast<QWidget *>(o)->testAttribute(Qt::WA_SetLayoutDirection)
                     && static_cast<QWidget *>(o)->layoutDirection() == Qt::LeftToRight
                 ? QString()
                 : QStringLiteral("layout direction not set left to right");
         }},
    };
    return rows;
}

} // namespace

class TestAmazonAccountForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Makes the compiled-in images available before a page is built; the pictures and the button
    // icon in the table come from them.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_page()
    {
        QWidget page;
        Ui_SettingsAWSUserWidget ui;
        ui.setupUi(&page);
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        // The delete button's row has no label beside it.
        QVERIFY(!ui.cloud_conf_fl->itemAt(7, QFormLayout::LabelRole));
    }

    void translates_and_connects_nothing()
    {
        // Installed before the page exists, so that lookups made during setup are recorded as
        // well.
        RecordingTranslator tr;
        QCoreApplication::installTranslator(&tr);
        QWidget page;
        Ui_SettingsAWSUserWidget ui;
        // Called while none of the ui pointers are set yet, so it must not touch a member. The two
        // calls after setup must then leave the snapshot as it was.
        ui.retranslateUi(&page);
        ui.setupUi(&page);
        const QStringList before = form_snapshot(&page);
        ui.retranslateUi(&page);
        ui.retranslateUi(&page);
        // Comes before the comparisons because a failing QCOMPARE leaves the slot at once.
        QCoreApplication::removeTranslator(&tr);
        QCOMPARE(tr.asked, QStringList());
        QCOMPARE(form_snapshot(&page), before);
        QCOMPARE(form_connections(&page), QStringList());
    }

    void shown_page()
    {
        QWidget page;
        Ui_SettingsAWSUserWidget ui;
        ui.setupUi(&page);
        // The page's direction passes down to children that have none of their own. The delete
        // button has its own and must stay left to right.
        page.setLayoutDirection(Qt::RightToLeft);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(ui.delete_push_button->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(ui.license_img_label->size(), QSize(32, 32));
        // A fixed size policy keeps the button at its hint however wide the group gets.
        QCOMPARE(ui.create_user_button->size(), ui.create_user_button->sizeHint());
        // Compared as a whole, so another widget in the tab order makes this fail.
        QCOMPARE(focus_chain(&page), QStringList({"create_user_button", "config_combobox", "delete_push_button"}));
    }

    void links_open_in_the_browser()
    {
        QWidget page;
        Ui_SettingsAWSUserWidget ui;
        ui.setupUi(&page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(GUIDE_PAGE.startsWith(QString(velmoracore::core_conf_glbl().general__website_url) + u'/'));
        // Has to exist before the first click, so that it catches the addresses the label opens.
        UrlRecorder browser;
        QStringList hrefs;
        // Walks the links in the label, noting each address and clicking at its position. That
        // position depends on the laid out text, which is why the page is shown first.
        for (const auto &[href, at] : link_spots(ui.create_aws_acct_desc)) {
            hrefs << href;
            click_at(ui.create_aws_acct_desc, at);
        }
        QCOMPARE(hrefs, QStringList({SIGNUP_PAGE, GUIDE_PAGE}));
        // Each click must open its own link, once and in the same order.
        QCOMPARE(browser.opened, hrefs);
    }
};

// The moc include has to follow the class, since the generated code refers to its full
// declaration.
QTEST_MAIN(TestAmazonAccountForm)
#include "tst_amazon_account_form.moc"
