// The Cloud Worker home form as generated from its Designer file: its table (names, cells,
// texts with their blanks, pictures, wrapping), the two shared icons, the help link opened in
// the browser, and that it translates and connects nothing.
#include "core/base/core_conf.h"
#include "forms/worker_landing_form/worker_landing_form.h"
#include "support/form_probe.h"
#include "support/url_recorder.h"

#include <QTest>

using namespace velmora::test;

namespace {

constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
const QString ROOT = QStringLiteral("SettingsNodeHomeWidget");
const QString INTRO_START = QStringLiteral(
    "<html><head/><body><p>Some of the Velmora AI functionality require additional software that run in Cloud Workers.</p>"
    "<p>Please <b>choose one or more</b> of the below.  You can <a href=\"");
const QString INTRO_END = QStringLiteral(" to learn more.</p></body></html>");

QString docs_url() { return velmoracore::core_conf_glbl().general__docs_url.default_value(); }

QString html(const QString &paragraph)
{
    return QStringLiteral("<html><head/><body><p>") + paragraph + QStringLiteral("</p></body></html>");
}

// One option box; all four are built by this pattern.
QList<FormRow> box(const QString &stem, const QString &n, const QString &description_name, const QString &picture,
                   const QString &title, const QString &button, const QString &icon, const QString &description)
{
    const QString group = stem + QStringLiteral("_groupbox"), grid = QStringLiteral("container_group_box_gl_") + n,
                  header = stem + QStringLiteral("_header_widget"), img = stem + QStringLiteral("_header_img_label"),
                  label = stem + QStringLiteral("_header_label");
    return {
        {.name = group, .cls = "QGroupBox", .parent = ROOT, .text = "", .policy = Pol{P, F}},
        {.name = grid, .cls = "QGridLayout", .parent = group, .margins = QMargins(-1, -1, -1, -1)},
        {.name = header, .cls = "QWidget", .parent = group, .cell = Cell{grid, 0, 0}, .policy = Pol{P, F}},
        {.name = QStringLiteral("container_header_hl_") + n, .cls = "QHBoxLayout", .parent = header,
         .margins = QMargins(0, 5, 0, 5),
         .items = {img, "spacer 5x20 Fixed/Minimum", label, stem + QStringLiteral("_button")}},
        {.name = img, .cls = "QLabel", .parent = header, .text = "", .policy = Pol{F, F}, .scaled = false,
         .pixmap = ":/rc/img/other/" + picture},
        {.name = label, .cls = "QLabel", .parent = header, .text = title, .policy = Pol{P, F}, .bold = true},
        {.name = stem + QStringLiteral("_button"), .cls = "QPushButton", .parent = header, .text = button,
         .policy = Pol{F, F}, .icon = ":/rc/img/other/" + icon},
        {.name = description_name, .cls = "QLabel", .parent = group, .cell = Cell{grid, 1, 0}, .text = html(description),
         .policy = Pol{P, P}, .wrap = true, .links = true},
    };
}

QList<FormRow> table()
{
    QList<FormRow> rows = {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(609, 630)},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1), .spacing = 12,
         .items = {"node_home_header_widget", "header_label", "spacer 20x20 Minimum/Fixed", "aws_groupbox",
                   "container_groupbox", "saas_groupbox", "k8s_groupbox"}},
        {.name = "node_home_header_widget", .cls = "QWidget", .parent = ROOT, .policy = Pol{P, F}},
        {.name = "container_header_hl", .cls = "QHBoxLayout", .parent = "node_home_header_widget",
         .margins = QMargins(0, 5, 0, 5),
         .items = {"node_home_header_img_label", "spacer 5x20 Fixed/Minimum", "node_home_header_label"}},
        {.name = "node_home_header_img_label", .cls = "QLabel", .parent = "node_home_header_widget", .text = "",
         .policy = Pol{F, F}, .scaled = false, .pixmap = ":/rc/img/toolbar/cloud.png"},
        {.name = "node_home_header_label", .cls = "QLabel", .parent = "node_home_header_widget",
         .text = "Cloud Worker settings", .policy = Pol{P, F}, .bold = true},
        {.name = "header_label", .cls = "QLabel", .parent = ROOT,
         .plain = "Some of the Velmora AI functionality require additional software that run in Cloud Workers.\n"
                  "Please choose one or more of the below. You can check our help page to learn more.",
         .policy = Pol{P, F}, .wrap = false, .links = true,
         .more = [](QObject *o) {
             // The raw text keeps its two blanks after "below." (the visible text folds them).
             const QString t = static_cast<QLabel *>(o)->text();
             if (!t.startsWith(INTRO_START) || !t.endsWith(INTRO_END))
                 return QStringLiteral("introduction is not as given: ") + t;
             return QString();
         }},
    };
    rows << box("aws", "2", "aws_summary_label", "aws.png", "AWS Cloud  >  Ready in 2-5 minutes", " Get Started",
                "power_on.png", "No installation required and runs 100% private on your AWS account. ");
    rows << box("container", "3", "container_summary_label", "container.png", "Local Container >  Ready in 5-10 minutes",
                " Get Started", "power_on.png",
                "Runs offline on your computer using Docker or Podman container technology.");
    rows << box("saas", "4", "saas_summary_label", "saas.png", "Software as a Service  >  Ready in ~24 hours",
                " Contact Us", "contact_us.png",
                "Service fully operated by Velmora AI. Perfect for small to medium-sized workloads.");
    rows << box("k8s", "5", "k8s_header_label1", "k8s.png", "Kubernetes on any cloud or on-prem  >  Ready in 1-2 days",
                " Contact Us", "contact_us.png",
                "Runs on AWS, Azure, Google Cloud or your private data center. Most flexible and powerful.");
    return rows;
}

} // namespace

class TstWorkerLandingForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_page()
    {
        QWidget page;
        Ui_SettingsNodeHomeWidget ui;
        ui.setupUi(&page);
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        QVERIFY(!page.findChild<QObject *>(QStringLiteral("k8s_summary_label")));
        QCOMPARE(ui.k8s_header_label1->objectName(), QStringLiteral("k8s_header_label1"));
    }

    void two_icons_each_shared()
    {
        QWidget page;
        Ui_SettingsNodeHomeWidget ui;
        ui.setupUi(&page);
        QCOMPARE(ui.container_button->icon().cacheKey(), ui.aws_button->icon().cacheKey());
        QCOMPARE(ui.k8s_button->icon().cacheKey(), ui.saas_button->icon().cacheKey());
        QVERIFY(ui.aws_button->icon().cacheKey() != ui.saas_button->icon().cacheKey());
    }

    void help_link_opens_in_the_browser()
    {
        QWidget page;
        Ui_SettingsNodeHomeWidget ui;
        ui.setupUi(&page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        UrlRecorder browser;
        const auto spots = link_spots(ui.header_label);
        QCOMPARE(spots.size(), 1);
        QCOMPARE(spots.first().first, docs_url());
        click_at(ui.header_label, spots.first().second);
        QCOMPARE(browser.opened, QStringList{docs_url()});
    }

    void translates_and_connects_nothing() { check_translates_and_connects_nothing<Ui_SettingsNodeHomeWidget>(); }
};

QTEST_MAIN(TstWorkerLandingForm)
#include "tst_worker_landing_form.moc"
