// The Cloud settings page layout as generated from its Designer file: its table, its links,
// the option radios, and that it translates and connects nothing.
#include "core/base/core_conf.h"
#include "forms/cluster_setup_form/cluster_setup_form.h"
#include "support/form_probe.h"
#include "support/url_recorder.h"

#include <QApplication>
#include <QTest>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
const QString ROOT = QStringLiteral("SettingsK8sConfWidget");
const QString CLOUD_PAGE = QStringLiteral("https://velmora.example.com/cloud/");
// Non-breaking space, U+00A0. The labels mix it with ordinary spaces, and a string with the wrong
// one looks the same in a failure message but does not match.
const QString NB = QString(QChar(0x00a0));

// One option panel: picture, gap, description lines; the same shape four times.
QList<FormRow> panel(const QString &stem, const QString &hl, const QString &logo, const QStringList &lines)
{
    // Names come from the stem: aws_mp_header gives aws_mp_header_widget, aws_mp_header_img_label
    // and aws_mp_header_label. The layout name is passed in because it follows no such pattern, as
    // k8s_header_hl_3 for vmr_cloud_header shows.
    const QString w = stem + QStringLiteral("_widget"), img = stem + QStringLiteral("_img_label"),
                  label = stem + QStringLiteral("_label");
    // join() puts its separator between lines and not before the first, so the leading star is
    // added by hand: lines A and B become "* A", a newline, "* B". The panel widget named here
    // must also stand in the items of verticalLayout in table().
    return {
        {.name = w, .cls = "QWidget", .parent = ROOT},
        {.name = hl, .cls = "QHBoxLayout", .parent = w, .margins = QMargins(0, 5, 0, 5),
         .items = {"spacer 30x10 Fixed/Minimum", img, "spacer 10x10 Fixed/Minimum", label, "spacer 5x20 Fixed/Minimum"}},
        {.name = img, .cls = "QLabel", .parent = w, .text = "", .max = QSize(75, 75), .policy = Pol{F, F},
         .scaled = true, .pixmap = ":/rc/img/logos/" + logo},
        {.name = label, .cls = "QLabel", .parent = w, .plain = "* " + lines.join("\n* "), .policy = Pol{P, F},
         .wrap = false, .links = true},
    };
}

QList<FormRow> table()
{
    QList<FormRow> rows = {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(890, 984)},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {"cloud_header_widget", "cloud_explanation_header_label", "license_selection_hl",
                   "vmr_cloud_header_widget", "enterprise_license_header_widget", "aws_mp_header_widget",
                   "local_header_widget", "next_steps_widget", "directing_you_to_saas_label", "k8s_groupbox",
                   "spacer 20x26 Minimum/Expanding"}},
        {.name = "cloud_header_widget", .cls = "QWidget", .parent = ROOT},
        {.name = "_2", .cls = "QHBoxLayout", .parent = "cloud_header_widget", .margins = QMargins(0, -1, -1, -1),
         .items = {"cloud_header_img_label", "cloud_header_label", "spacer 5x20 Fixed/Minimum"}},
        {.name = "cloud_header_img_label", .cls = "QLabel", .parent = "cloud_header_widget", .text = "",
         .policy = Pol{F, F}, .scaled = false, .pixmap = ":/rc/img/toolbar/cloud.png"},
        {.name = "cloud_header_label", .cls = "QLabel", .parent = "cloud_header_widget", .text = "Cloud settings",
         .policy = Pol{P, F}, .bold = true},
        {.name = "cloud_explanation_header_label", .cls = "QLabel", .parent = ROOT,
         .plain = "Please choose one or more of the below options to go online. " + NB + " Learn more" + NB + " | " + NB
             + "Comparison Table",
         .policy = Pol{P, F}, .links = true},
        {.name = "license_selection_hl", .cls = "QHBoxLayout", .parent = "verticalLayout",
         .margins = QMargins(-1, 10, -1, 15),
         .items = {"vmr_cloud_radio", "enterprise_license_radio", "aws_mp_radio", "local_radio",
                   "spacer 40x20 Expanding/Minimum"}},
        {.name = "vmr_cloud_radio", .cls = "QRadioButton", .parent = ROOT, .text = "Velmora AI SaaS", .bold = true,
         .checked = true},
        {.name = "enterprise_license_radio", .cls = "QRadioButton", .parent = ROOT, .text = "Enterprise Cloud",
         .policy = Pol{P, F}, .checked = false},
        {.name = "aws_mp_radio", .cls = "QRadioButton", .parent = ROOT, .text = "AWS Marketplace", .policy = Pol{P, F},
         .checked = false},
        {.name = "local_radio", .cls = "QRadioButton", .parent = ROOT, .text = "Simulate Online", .policy = Pol{P, F},
         .checked = false},
    };
    // Appending a list to a QList adds its elements, so this puts four rows into the same flat
    // table: widget, layout, picture and description. The position of the panel on the page is
    // fixed by the items of verticalLayout, not by the order of these calls.
    rows << panel("vmr_cloud_header", "k8s_header_hl_3", "velmora_cloud.png",
                  {"No deployment or configuration required", "Ideal for data up to 100s of millions of rows"});
    rows << panel("enterprise_license_header", "k8s_header_hl_2", "enterprise_cloud.png",
                  {"Private to your organization", "Easily handle data volumes of billions of rows",
                   "Open source, can run anywhere, auto heals & auto scales",
                   "Ready in ~24 hours & Velmora AI managed option available"});
    rows << panel("aws_mp_header", "aws_mp_header_hl", "aws_cloud.png",
                  {"Runs on your AWS cloud account private", "GPU option available for improved AutoML",
                   "Forever free AMI available, ready in 2-5 minutes",
                   "Requires Velmora AI or Enterprise Cloud options for GPT"});
    rows << panel("local_header", "local_header_hl_5", "local_cloud.png",
                  {"Run additional software on your computer", "Simulates the online experience by using containers",
                   "Supports Docker Desktop or Podman, ready in 5-10 minutes",
                   "Requires Velmora AI or Enterprise Cloud options for GPT"});
    // Despite the name, k8s_groupbox is a plain QWidget without a title of its own, so its heading
    // is a separate label in cell (1, 0) of the grid.
    const QString acct = QStringLiteral("k8s_groupbox"), row = QStringLiteral("k8s_add_new_widget");
    const QString gl = QStringLiteral("k8s_group_box_gl");
    // The type is spelled out because a bare braced list cannot stand on the right of an operator
    // like this one. In next_steps_widget an equal expanding spacer at either end keeps the three
    // buttons centred, whatever the width.
    rows << QList<FormRow>{
        {.name = "next_steps_widget", .cls = "QWidget", .parent = ROOT},
        {.name = "horizontalLayout", .cls = "QHBoxLayout", .parent = "next_steps_widget",
         .margins = QMargins(42, 42, 42, 42), .spacing = 20,
         .items = {"spacer 40x20 Expanding/Minimum", "ent_cloud_button", "aws_button", "container_button",
                   "spacer 40x20 Expanding/Minimum"}},
        {.name = "ent_cloud_button", .cls = "QPushButton", .parent = "next_steps_widget",
         .text = "  Contact us to setup new", .policy = Pol{F, F}, .icon = ":/rc/img/other/contact_us.png",
         .icon_size = QSize(32, 32)},
        {.name = "aws_button", .cls = "QPushButton", .parent = "next_steps_widget", .text = "  Get Started",
         .policy = Pol{F, F}, .icon = ":/rc/img/other/aws.png", .icon_size = QSize(32, 32)},
        {.name = "container_button", .cls = "QPushButton", .parent = "next_steps_widget", .text = "  Get Started",
         .policy = Pol{F, F}, .icon = ":/rc/img/other/docker.png", .icon_size = QSize(32, 32)},
        {.name = "directing_you_to_saas_label", .cls = "QLabel", .parent = ROOT, .align = Qt::AlignHCenter,
         .plain = "Opening " + CLOUD_PAGE
             + " on your browser.\nOnce you are done in the browser, please click the Login button below.",
         .policy = Pol{P, F}, .links = true},
        {.name = acct, .cls = "QWidget", .parent = ROOT},
        {.name = gl, .cls = "QGridLayout", .parent = acct, .margins = QMargins(-1, 18, -1, -1)},
        {.name = "k8s_group_header", .cls = "QLabel", .parent = acct, .cell = Cell{gl, 1, 0},
         .text = "Already have an account?"},
        {.name = row, .cls = "QWidget", .parent = acct, .cell = Cell{gl, 4, 0}},
        {.name = "horizontalLayout_2", .cls = "QHBoxLayout", .parent = row, .margins = QMargins(-1, -1, -1, -1),
         .items = {"k8s_add_new_button", "change_password_button", "k8s_edit_button", "k8s_delete_button",
                   "spacer 40x20 Expanding/Minimum"}},
        {.name = "k8s_add_new_button", .cls = "QPushButton", .parent = row, .text = " Login",
         .icon = ":/rc/img/other/login.png", .icon_size = QSize(24, 24)},
        {.name = "change_password_button", .cls = "QPushButton", .parent = row, .text = " Change Password",
         .icon = ":/rc/img/other/change_password.png", .icon_size = QSize(24, 24)},
        {.name = "k8s_edit_button", .cls = "QPushButton", .parent = row, .text = " Edit",
         .icon = ":/rc/img/mini/pencil.png", .icon_size = QSize(24, 24)},
        {.name = "k8s_delete_button", .cls = "QPushButton", .parent = row, .text = " Delete",
         .icon = ":/rc/img/toolbar/cancel.png", .icon_size = QSize(24, 24)},
        {.name = "k8s_cluster_list_widget", .cls = "QListWidget", .parent = acct, .cell = Cell{gl, 3, 0},
         .max = QSize(16777215, 75)},
        {.name = "k8s_group_footer", .cls = "QLabel", .parent = acct, .cell = Cell{gl, 5, 0},
         .plain = "* You can use multiple Velmora AI Cloud services at different geographic locations. " + NB
             + "Learn more",
         .wrap = false, .links = true},
    };
    return rows;
}

} // namespace

class TestClusterSetupForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the tests. A resource compiled into a static library may be dropped by the
    // linker unless it is named like this, and paths that start with :/rc would then load no
    // picture. The macro does not work inside a namespace, so the class stays outside the one
    // above.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    // A row says where a widget sits but not that a cell is free, so the empty rows of the account
    // grid are checked apart from the table.
    void table_of_the_page()
    {
        QWidget page;
        Ui_ClusterSetupForm ui;
        ui.setupUi(&page);
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        // Rows 0 and 2 of the account grid stay empty; the list shows above the button row.
        QVERIFY(!ui.k8s_group_box_gl->itemAtPosition(0, 0) && !ui.k8s_group_box_gl->itemAtPosition(2, 0));
    }

    void translates_and_connects_nothing()
    {
        // Called with no list of signals, so no connection is expected, unlike the chart form,
        // whose OK and Cancel are wired.
        check_translates_and_connects_nothing<Ui_ClusterSetupForm, QWidget>();
    }

    void radios_exclude_each_other()
    {
        QWidget page;
        Ui_ClusterSetupForm ui;
        ui.setupUi(&page);
        const QList<QRadioButton *> radios{ui.vmr_cloud_radio, ui.enterprise_license_radio, ui.aws_mp_radio,
                                           ui.local_radio};
        // The count guards the list above: a fifth radio button would fail here instead of
        // slipping past the loops.
        QCOMPARE(page.findChildren<QRadioButton *>().size(), 4);
        for (QRadioButton *r : radios) {
            QVERIFY(r->autoExclusive());
            // Auto-exclusion works among buttons with the same parent, here the page, and gives
            // way to a QButtonGroup if there is one. With no group, moving a radio into a
            // container of its own would let two be checked at once.
            QCOMPARE(r->group(), nullptr);
        }
        // Four clicks with four comparisons each, 16 in all. The first click lands on
        // vmr_cloud_radio, which starts checked, and shows that clicking a checked radio does not
        // clear it.
        for (QRadioButton *pick : radios) {
            pick->click();
            for (QRadioButton *r : radios)
                QCOMPARE(r->isChecked(), r == pick);
        }
    }

    void links_open_in_the_browser()
    {
        QWidget page;
        Ui_ClusterSetupForm ui;
        ui.setupUi(&page);
        page.show();
        // Link positions depend on the laid-out text, so the page has to be on screen before they
        // are looked up and clicked.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QString site = velmoracore::core_conf_glbl().general__website_url;
        // The added slash makes the match end at a path boundary; without it a longer host name
        // that begins with the same letters would pass too.
        QVERIFY(CLOUD_PAGE.startsWith(site + u'/'));
        // Targets stand in the order in which the links are found in the label. The first label
        // has two: the page itself and the same page with the #comparison anchor.
        const QList<std::pair<QLabel *, QStringList>> labels = {
            {ui.cloud_explanation_header_label, {CLOUD_PAGE, CLOUD_PAGE + "#comparison"}},
            {ui.directing_you_to_saas_label, {CLOUD_PAGE}},
            {ui.k8s_group_footer, {CLOUD_PAGE}},
        };
        for (const auto &[label, want] : labels) {
            // Made anew for each label, so opened holds just the clicks of that label.
            UrlRecorder browser;
            const auto spots = link_spots(label);
            QStringList hrefs;
            for (const auto &[href, at] : spots) {
                hrefs << href;
                click_at(label, at);
            }
            // Two separate failures: this one means the label holds other links than expected, the
            // next that a click on a link did not open its target.
            QCOMPARE(hrefs, want);
            QCOMPARE(browser.opened, want);
        }
    }

    void account_group_and_focus()
    {
        QWidget page;
        Ui_ClusterSetupForm ui;
        ui.setupUi(&page);
        for (int i = 0; i < 20; ++i)
            ui.k8s_cluster_list_widget->addItem(QStringLiteral("cloud %1").arg(i));
        // A height of 2000 against the form's 984 leaves room to spare, so a list that stays at 75
        // or less is held by its maximum, not by a cramped page.
        page.resize(890, 2000);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(ui.k8s_cluster_list_widget->height() <= 75);
        // No tab order is set: Tab follows creation, the list after the button row it stands above.
        // Tab enters the exclusive radios at the checked one; arrows move among them.
        QCOMPARE(focus_chain(&page),
                 QStringList({"vmr_cloud_radio", "ent_cloud_button", "aws_button", "container_button", "k8s_add_new_button",
                              "change_password_button", "k8s_edit_button", "k8s_delete_button",
                              "k8s_cluster_list_widget"}));
        // The two y values can be compared because both widgets are children of k8s_groupbox.
        // Creation order puts the buttons first, while the grid puts the list above them, in row 3
        // against row 4.
        QVERIFY(ui.k8s_cluster_list_widget->y() < ui.k8s_add_new_widget->y());
    }
};

QTEST_MAIN(TestClusterSetupForm)
#include "tst_cluster_setup_form.moc"
