// The Container settings page layout as generated from its Designer file: its table, the
// engine choice, the shared refresh icon, the links, the pull command and the stacking order.
#include "core/base/core_conf.h"
#include "forms/local_runtime_form/local_runtime_form.h"
#include "support/form_probe.h"
#include "support/url_recorder.h"

#include <QTest>
#include <QUrl>

using namespace velmora::test;

namespace {

// Pol takes the horizontal policy first and the vertical second, so Pol{P, F} is a widget that may
// widen but keeps the height of its contents.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
const QString ROOT = QStringLiteral("SettingsContainerConfWidget");
const QString TICK = QStringLiteral(":/rc/img/toolbar/checked.png");
const QString REFRESH = QStringLiteral(":/rc/img/toolbar/refresh.png");
const QString DOCKER_PAGE = QStringLiteral("https://docs.docker.com/get-docker/");
const QString PODMAN_PAGE = QStringLiteral("https://podman-desktop.io/");
const QString GUIDE_PAGE = QStringLiteral("https://velmora.example.com/setup-guide/#local-containers");
// TextBrowserInteraction includes link access by keyboard, and QLabel answers that flag with
// strong focus. The two labels using BROWSE therefore turn up in the Tab chain, while the pull
// command label, which has mouse links but no keyboard links, does not.
const auto BROWSE = Qt::TextInteractionFlags(Qt::TextBrowserInteraction);

// Serves as the extra check of the engine combo's row. An empty string means the combo is as
// expected; otherwise the text says what was found. The cast is unchecked, so the row has to name
// a QComboBox.
QString combo_items(QObject *o)
{
    auto *c = static_cast<QComboBox *>(o);
    QStringList got;
    const QStringList icons{":/rc/img/other/docker.png", ":/rc/img/other/podman.png"};
    for (int i = 0; i < c->count(); ++i)
        got << c->itemText(i) + (same_icon_picture(c->itemIcon(i), icons.value(i)) ? "" : "(wrong icon)");
    // Icon faults are written into the item's text, which lets one list comparison cover number,
    // order, text and picture: a wrong second picture gives "Podman(wrong icon)", which differs
    // from "Podman".
    if (got != QStringList{"Docker", "Podman"} || c->currentIndex() != 0 || c->isEditable())
        return "items: " + got.join(u',') + " current " + QString::number(c->currentIndex());
    return {};
}

// Extra check for a QLabel row, empty for a match like combo_items. Shape, shadow and mid-line
// width are separate properties, so a mismatch reports the three numbers found: a sunken
// StyledPanel would read "frame 6/48/0", where Panel has shape 2.
QString sunken_panel(QObject *o)
{
    auto *l = static_cast<QLabel *>(o);
    if (l->frameShape() != QFrame::Panel || l->frameShadow() != QFrame::Sunken || l->midLineWidth() != 0)
        return QStringLiteral("frame %1/%2/%3").arg(l->frameShape()).arg(l->frameShadow()).arg(l->midLineWidth());
    return {};
}

// The pull command the form writes: the worker image reference from the container settings.
QString pull_command()
{
    // host() drops scheme, port and path, because an image reference starts with the bare host.
    // The configured URL needs a scheme: QUrl reads a plain host name as a path, the host would be
    // empty and the command would begin "docker pull /".
    auto &conf = velmoracore::core_conf_glbl();
    return "docker pull " + QUrl(QString(conf.container__registry_url)).host() + u'/' + QString(conf.container__image_name)
        + ":latest";
}

// Expected state of the page, one row per widget or layout, for check_form to compare with the
// real one. Designated initializers must follow the order in which FormRow declares its members,
// so a field added to a row has to go in its proper place. Spacer entries give width x height,
// then horizontal and vertical policy: "spacer 5x5 Minimum/Fixed" is a rigid vertical gap.
QList<FormRow> table()
{
    const QString eng = QStringLiteral("container_groupbox"), img = QStringLiteral("vmr_image_groupbox");
    const QString gl = QStringLiteral("container_group_box_gl");
    const QString notice = QStringLiteral("container_not_ready_widget"), row = QStringLiteral("container_engine_widget");
    const QString head = QStringLiteral("container_header_widget"), vhead = QStringLiteral("vmr_container_header_widget");
    return {
        {.name = ROOT, .cls = "QWidget", .parent = "", .text = "", .size = QSize(636, 523)},
        {.name = "verticalLayout_2", .cls = "QVBoxLayout", .parent = ROOT, .margins = QMargins(-1, -1, -1, -1),
         .items = {eng, "spacer 5x5 Minimum/Fixed", img}},
        // Among the page's children the image group comes first: the engine group is raised last.
        {.name = img, .cls = "QGroupBox", .parent = ROOT, .text = "3) Pull Velmora AI container image", .policy = Pol{P, F}},
        {.name = eng, .cls = "QGroupBox", .parent = ROOT, .text = "2) Configure container engine", .policy = Pol{P, F}},
        {.name = gl, .cls = "QGridLayout", .parent = eng, .margins = QMargins(-1, -1, -1, -1)},
        {.name = notice, .cls = "QWidget", .parent = eng, .cell = Cell{gl, 3, 0}},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = notice, .margins = QMargins(0, 5, 0, 5),
         .items = {"container_not_ready_label", "spacer 5x5 Minimum/Fixed"}},
        {.name = "container_not_ready_label", .cls = "QLabel", .parent = notice,
         .plain = "Container engine is not running. Please start engine and click refresh below.\nIf you haven't "
                  "already, please install docker desktop or install podman desktop for free.",
         .policy = Pol{P, F}, .wrap = false, .links = true, .interaction = BROWSE, .more = [](QObject *o) {
             // Two blanks after the first full stop, a newline between the paragraphs, one blank at the end.
             const QString t = static_cast<QLabel *>(o)->text();
             // The plain text above has single blanks, since rendering rich text collapses white
             // space. The exact spacing can be seen only in the label's source text, which this
             // check reads.
             return t.contains("</span>.  Please") && t.contains("below.</p>\n<p>") && t.endsWith("</p> </body></html>")
                 ? QString()
                 : QStringLiteral("text differs: ") + t;
         }},
        {.name = row, .cls = "QWidget", .parent = eng, .cell = Cell{gl, 2, 0}},
        {.name = "horizontalLayout", .cls = "QHBoxLayout", .parent = row, .margins = QMargins(0, 0, 0, 0),
         .items = {"container_eng_label", "container_eng_combo", "container_ready_label",
                   "refresh_container_status_button", "spacer 40x20 Expanding/Minimum"}},
        {.name = "container_eng_label", .cls = "QLabel", .parent = row, .text = "Container engine:", .policy = Pol{F, F}},
        {.name = "container_eng_combo", .cls = "QComboBox", .parent = row, .more = combo_items},
        {.name = "container_ready_label", .cls = "QLabel", .parent = row, .text = "is installed and running.."},
        {.name = "refresh_container_status_button", .cls = "QPushButton", .parent = row, .text = "Refresh",
         .policy = Pol{F, F}, .icon = REFRESH},
        {.name = head, .cls = "QWidget", .parent = eng, .cell = Cell{gl, 0, 0}, .policy = Pol{P, P}},
        {.name = "container_header_hl", .cls = "QHBoxLayout", .parent = head, .margins = QMargins(0, 5, 0, 5),
         .items = {"container_header_img_label", "spacer 5x20 Fixed/Minimum", "container_header_label",
                   "container_header_ok_img_label"}},
        {.name = "container_header_img_label", .cls = "QLabel", .parent = head, .text = "", .policy = Pol{F, F},
         .scaled = false, .pixmap = ":/rc/img/other/container.png"},
        {.name = "container_header_label", .cls = "QLabel", .parent = head, .text = "Container Setup",
         .policy = Pol{P, F}, .bold = true},
        {.name = "container_header_ok_img_label", .cls = "QLabel", .parent = head, .text = "", .policy = Pol{F, P},
         .scaled = false, .pixmap = TICK},
        {.name = "enable_containers_check", .cls = "QCheckBox", .parent = eng, .cell = Cell{gl, 1, 0},
         .text = "Enable Container Support", .checked = false},
        {.name = "vmr_container_groupbox_vl", .cls = "QVBoxLayout", .parent = img, .margins = QMargins(-1, -1, -1, -1),
         .items = {vhead, "horizontalLayout_2", "spacer 7x7 Minimum/Fixed", "vmr_container_image_label",
                   "spacer 5x5 Minimum/Fixed", "pull_command_label", "spacer 5x5 Minimum/Fixed"}},
        {.name = vhead, .cls = "QWidget", .parent = img, .policy = Pol{P, F}},
        {.name = "vmr_container_header_hl", .cls = "QHBoxLayout", .parent = vhead, .margins = QMargins(0, 5, 0, 5),
         .items = {"vmr_container_header_img_label", "spacer 5x5 Fixed/Minimum", "vmr_container_header_label",
                   "vmr_container_header_ok_img_label"}},
        {.name = "vmr_container_header_img_label", .cls = "QLabel", .parent = vhead, .text = "", .policy = Pol{F, F},
         .scaled = false, .pixmap = ":/rc/img/velmora_32_32.png"},
        {.name = "vmr_container_header_label", .cls = "QLabel", .parent = vhead, .text = "Velmora AI Container image",
         .policy = Pol{P, F}, .bold = true},
        {.name = "vmr_container_header_ok_img_label", .cls = "QLabel", .parent = vhead, .text = "", .policy = Pol{F, F},
         .pixmap = TICK},
        {.name = "horizontalLayout_2", .cls = "QHBoxLayout", .parent = "vmr_container_groupbox_vl",
         .margins = QMargins(-1, -1, -1, -1),
         .items = {"pull_button", "refresh_vmr_container_images_button", "spacer 40x20 Expanding/Minimum"}},
        {.name = "pull_button", .cls = "QPushButton", .parent = img, .text = " Pull (download) Velmora AI container image",
         .tip = "Pull the latest Velmora AI container image which is compatible with your app version",
         .policy = Pol{F, F}, .icon = ":/rc/img/other/download_simple.png"},
        {.name = "refresh_vmr_container_images_button", .cls = "QPushButton", .parent = img, .text = "Refresh",
         .policy = Pol{F, F}, .icon = REFRESH},
        {.name = "vmr_container_image_label", .cls = "QLabel", .parent = img,
         .plain = "No Velmora AI container image found. Please click the pull button above to download.\nYou can also "
                  "manually pull using the below command or by visiting container setup guide.",
         .policy = Pol{P, F}, .wrap = false, .links = true, .interaction = BROWSE},
        {.name = "pull_command_label", .cls = "QLabel", .parent = img, .text = pull_command(), .policy = Pol{F, F},
         .bold = false, .wrap = false,
         .interaction = Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse,
         .more = sunken_panel},
    };
}

} // namespace

// The tests that build a page here use a new one each time, so no widget state passes between
// them. The table test reads the page without showing it; those for geometry, focus order and
// links show the window and wait for it first, because positions and visibility mean little before
// the layout has run.
class TestLocalRuntimeForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest calls initTestCase before the first test. Q_INIT_RESOURCE registers resources that sit
    // in a static library and that the linker might otherwise leave out; without them the
    // ":/rc/img" paths would give empty pictures. The macro cannot be used inside a namespace.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_page()
    {
        QWidget page;
        Ui_SettingsContainerConfWidget ui;
        ui.setupUi(&page);
        const QStringList diff = check_form(&page, table());
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        // The label's row takes its expected text from pull_command() too, so it would follow a
        // changed setting. This literal pins the outcome: host of the registry URL, slash, image
        // name, tag latest.
        QCOMPARE(pull_command(), QStringLiteral("docker pull registry.example.com/velmora/worker:latest"));
    }

    void translates_and_connects_nothing()
    {
        check_translates_and_connects_nothing<Ui_SettingsContainerConfWidget, QWidget>();
    }

    void engine_choice_and_shared_icon()
    {
        QWidget page;
        Ui_SettingsContainerConfWidget ui;
        ui.setupUi(&page);
        // On a combo that is not editable, setCurrentText changes nothing when no item matches.
        // The form starts at index 0, so arriving at 1 shows that the entry was found.
        ui.container_eng_combo->setCurrentText(QStringLiteral("Podman"));
        QCOMPARE(ui.container_eng_combo->currentIndex(), 1);
        // cacheKey is equal for copies of one QIcon, whereas two icons loaded separately from the
        // same file have different keys. Equality thus proves sharing, which a comparison of
        // pictures could not.
        QCOMPARE(ui.refresh_vmr_container_images_button->icon().cacheKey(),
                 ui.refresh_container_status_button->icon().cacheKey());
        QVERIFY(ui.pull_button->icon().cacheKey() != ui.refresh_container_status_button->icon().cacheKey());
    }

    void shown_page_order_and_stack()
    {
        QWidget page;
        Ui_SettingsContainerConfWidget ui;
        ui.setupUi(&page);
        // The height is far above the designed 523, leaving spare room that a group without a
        // fixed height could take up.
        page.resize(636, 1200);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Nothing is hidden; the grid shows header, switch, engine row, notice from the top.
        for (QWidget *w : std::initializer_list<QWidget *>{ui.container_header_ok_img_label, ui.vmr_container_header_ok_img_label,
                           ui.container_not_ready_widget, ui.container_ready_label})
            QVERIFY(w->isVisible());
        // y() is relative to the parent, and these four widgets share the engine group as parent,
        // so the numbers can be compared. The order matches grid rows 0 to 3 in the table.
        QVERIFY(ui.container_header_widget->y() < ui.enable_containers_check->y());
        QVERIFY(ui.enable_containers_check->y() < ui.container_engine_widget->y());
        QVERIFY(ui.container_engine_widget->y() < ui.container_not_ready_widget->y());
        // Fixed heights: a taller page leaves the groups as tall as their contents.
        QCOMPARE(ui.vmr_image_groupbox->height(), ui.vmr_image_groupbox->sizeHint().height());
        QCOMPARE(ui.pull_command_label->size(), ui.pull_command_label->sizeHint());
        // The engine group lies above the image group in the stacking order.
        QVERIFY(page.children().indexOf(ui.container_groupbox) > page.children().indexOf(ui.vmr_image_groupbox));
        // Tab order follows the creation of the widgets and not their place on screen. The notice
        // label comes first although it sits in the lowest grid row, and the enable switch follows
        // the engine row it stands above.
        QCOMPARE(focus_chain(&page),
                 QStringList({"container_not_ready_label", "container_eng_combo", "refresh_container_status_button",
                              "enable_containers_check", "pull_button", "refresh_vmr_container_images_button",
                              "vmr_container_image_label"}));
        // The pull command takes focus by a click (keyboard selection), not by Tab.
        QCOMPARE(ui.pull_command_label->focusPolicy(), Qt::ClickFocus);
    }

    void links_open_in_the_browser()
    {
        QWidget page;
        Ui_SettingsContainerConfWidget ui;
        ui.setupUi(&page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The slash makes the configured address match up to the end of the host; without it, a
        // setting cut short by one letter would still be a prefix. A setting that itself ends in a
        // slash fails, as the prefix would then hold two.
        QVERIFY(GUIDE_PAGE.startsWith(QString(velmoracore::core_conf_glbl().general__website_url) + u'/'));
        const QList<std::pair<QLabel *, QStringList>> labels = {
            {ui.container_not_ready_label, {DOCKER_PAGE, PODMAN_PAGE}},
            {ui.vmr_container_image_label, {GUIDE_PAGE}},
        };
        for (const auto &[label, want] : labels) {
            const QString before = label->text();
            // A new recorder for each label, made before the clicks, so that opened holds the
            // addresses of this label's links and nothing from the previous one.
            UrlRecorder browser;
            QStringList hrefs;
            for (const auto &[href, at] : link_spots(label)) {
                hrefs << href;
                click_at(label, at);
            }
            // Two comparisons separate two faults: hrefs shows a wrong or misplaced target in the
            // text, browser.opened a link that a click does not pass on. For the notice label both
            // must list the Docker page and then the Podman page.
            QCOMPARE(hrefs, want);
            QCOMPARE(browser.opened, want);
            QCOMPARE(label->text(), before);
        }
    }
};

QTEST_MAIN(TestLocalRuntimeForm)
#include "tst_local_runtime_form.moc"
