/*
 * Builds the two launch dialogs, one for an AWS region and one for a Kubernetes region, from
 * hand-made images and machine types, then changes their widgets and compares labels, selections,
 * buttons and stored settings. Small factories supply the records, so a test names just the values
 * it depends on. The dialogs read process-wide configuration and OK writes the shut-down minutes
 * back to it, so init() sets known values before a test function runs. Tests reach straight into
 * the ui members and call underscore-named handlers, and a rename there breaks them. Message boxes
 * and opened links are caught by helper objects instead of reaching the user. The last test runs
 * both dialogs over a host window and checks that their buttons stay in place.
 */
#include "appdefs/app_def.h"
#include "cloud/fleet_launchers/cloud_launch_dialog.h"
#include "cloud/fleet_launchers/k8s_launch_dialog.h"
#include "cloud/fleet_launchers/worker_node_namer.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/user_node_conf.h"
#include "core/base/version_number.h"
#include "core/base/vmr_error.h"
#include "forms/cluster_start_form/cluster_start_form.h"
#include "forms/machine_start_form/machine_start_form.h"
#include "support/button_places.h"
#include "support/modal_box_driver.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QSignalSpy>
#include <QApplication>
#include <QClipboard>
#include <QtTest>

#include <climits>

using namespace velmora;
using velmoracore::CloudInstanceTypeDef;
using velmoracore::InstanceTemplate;

namespace {

// The name serves as both id and friendly name, so tests can compare combo box texts with it. The
// day is a day of January 2024, so it must be 1 to 31. The low default versions keep version
// warnings out of tests that are about something else.
InstanceTemplate tmpl(const QString &name, bool gpu, int day, const QString &min = QStringLiteral("0.0.1"),
                      const QString &rec = QStringLiteral("0.0.1"))
{
    InstanceTemplate t;
    t.template_id = name;
    t.friendly_name = name;
    t.is_gpu = gpu;
    t.created_date = QDateTime(QDate(2024, 1, day), QTime(0, 0), Qt::UTC);
    t.min_app_version = min;
    t.rec_app_version = rec;
    return t;
}

// Processor count, memory and network are fixed fillers; tests vary the name, the GPU count and
// the cloud. Power is left at the record's own default, which the list shows as "1x".
CloudInstanceTypeDef type(const QString &name, int gpus = 0, const QString &cloud = QStringLiteral("AWS"))
{
    CloudInstanceTypeDef t;
    t.instance_type = name;
    t.cloud = cloud;
    t.gpu_cores = gpus;
    t.cpu_count = 2;
    t.memory_gb = 8;
    t.network = QStringLiteral("10");
    return t;
}

velmoracore::CloudRegionPtr aws_region()
{
    return std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-east-1"));
}

// The list is out of date order on purpose of the sorting checks: CPU images of days 1, 9 and 5
// must come out as cpu-new, cpu-mid, cpu-old. The two GPU images share day 3, so they show that a
// tie keeps the given order.
QList<InstanceTemplate> both_kinds()
{
    return {tmpl("cpu-old", false, 1), tmpl("gpu-a", true, 3), tmpl("cpu-new", false, 9), tmpl("cpu-mid", false, 5),
            tmpl("gpu-b", true, 3)};
}

QStringList template_names(CloudLaunchDialog &d)
{
    QStringList out;
    for (int i = 0; i < d.ui->instance_template_combobox->count(); ++i)
        out << d.ui->instance_template_combobox->itemText(i);
    return out;
}

// A failed QVERIFY returns from this helper alone. The calling test is marked as failed but goes
// on with the family that was current before.
void choose_family(CloudLaunchDialog &d, const QString &family)
{
    const int i = d.ui->instance_family_combo->findText(family);
    QVERIFY(i >= 0);
    d.ui->instance_family_combo->setCurrentIndex(i);
}

QPushButton *ok_button(CloudLaunchDialog &d) { return d.ui->button_box->button(QDialogButtonBox::Ok); }

// The Kubernetes tests tell images apart by template_id, so friendly name and date stay unset. An
// order of nullopt means the image has none, which differs from 0. Minimum and recommended version
// get the same value, so such an image never recommends more than it requires.
InstanceTemplate image(const QString &ref, std::optional<double> order = std::nullopt, bool gpu = false,
                       const QString &script = QString(), const QString &min = QStringLiteral("0.0.1"))
{
    InstanceTemplate t;
    t.template_id = ref;
    t.order = order;
    t.is_gpu = gpu;
    t.startup_script = script;
    t.min_app_version = min;
    t.rec_app_version = min;
    return t;
}

// A record for the Kubernetes dialog. Several sizes may carry is_default, and names may repeat;
// the tests use both to pin down which entry becomes current.
CloudInstanceTypeDef size(const QString &name, bool is_default = false, int gpus = 0, double mem = 16)
{
    CloudInstanceTypeDef t;
    t.instance_type = name;
    t.cloud = QStringLiteral("k8s");
    t.default_ = is_default;
    t.gpu_cores = gpus;
    t.cpu_count = 4;
    t.memory_gb = mem;
    return t;
}

velmoracore::CloudRegionPtr k8s_region() { return std::make_shared<velmoracore::K8sRegion>(QStringLiteral("eu-k8s")); }

QStringList combo_texts(QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// Catches the links the dialog opens.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this by its name, "open", through the meta-object system. It must
    // stay a slot that takes one QUrl, or the registered handler finds nothing to call.
    void open(const QUrl &url) { opened << url; }
};

} // namespace

// Qt Test runs the private slots as test functions, except for reserved names such as init() and
// those ending in _data.
class TstFleetLaunchers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function, and before each data row of a data-driven one. The
    // configuration outlives a test, so without this a counter of INT_MAX or a stored 120 would
    // leak into the next. The numbers are picked apart by the tests: 41 leads to a proposed 42,
    // and 20 against 100 shows whether the CPU or the GPU disk default was used.
    void init()
    {
        velmoracore::CoreDef::DEBUG = false;
        velmoracore::core_conf_glbl().cloud__latest_node_number = 41;
        velmoracore::core_conf_glbl().cloud__default_cpu_node_disk_size = 20;
        velmoracore::core_conf_glbl().cloud__default_gpu_node_disk_size = 100;
        velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes = 45;
    }

    void namer_proposes_counter_plus_one_and_writes_nothing()
    {
        auto &conf = velmoracore::core_conf_glbl();
        const QString prefix = AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX;
        // Asked twice in a row, the namer must give 42 both times. The counter check that follows
        // proves that a proposal alone does not advance the stored number.
        QCOMPARE(WorkerNodeNamer::get_auto_node_name(), prefix + QStringLiteral("42"));
        QCOMPARE(WorkerNodeNamer::get_auto_node_name(), prefix + QStringLiteral("42"));
        QCOMPARE(int(conf.cloud__latest_node_number), 41);
        // Two dialogs without a launch between them propose the same name.
        CloudLaunchDialog a(nullptr, aws_region(), both_kinds());
        CloudLaunchDialog b(nullptr, aws_region(), both_kinds());
        QCOMPARE(a.entered_name(), prefix + QStringLiteral("42"));
        QCOMPARE(b.entered_name(), prefix + QStringLiteral("42"));

        // The counter is read at each call, so a launch in between moves the proposal on.
        conf.cloud__latest_node_number = 42;
        QCOMPARE(WorkerNodeNamer::get_auto_node_name(), prefix + QStringLiteral("43"));
        // The top of the counter's range goes on counting instead of wrapping negative.
        conf.cloud__latest_node_number = INT_MAX;
        // The sum is done in 64 bits, because INT_MAX + 1 in int overflows, which is undefined.
        // The expected name ends in 2147483648.
        QCOMPARE(WorkerNodeNamer::get_auto_node_name(), prefix + QString::number(qint64(INT_MAX) + 1));
    }

    void version_parser_is_strict_and_numeric()
    {
        using velmoracore::VersionNumber;
        // Parts compare as numbers, 10 above 9. Compared as text, "24.10.0" would sort before
        // "24.9.0".
        QVERIFY(VersionNumber::parse("24.10.0") > VersionNumber::parse("24.9.0"));
        // A missing trailing part counts as zero, so two parts can equal three.
        QVERIFY(VersionNumber::parse("24.1") == VersionNumber::parse("24.1.0"));
        QVERIFY(VersionNumber::parse("1.2.3") < VersionNumber::parse("1.3"));
        // Each of these must throw instead of being read in part: words, a letter after a digit,
        // no text, an empty middle part, a prefix, a leading space, a minus sign, and a trailing
        // dot that leaves the last part empty.
        for (const char *bad : {"latest", "1.2a", "", "1..2", "v1.2", " 1.2", "-1.2", "1.2."})
            QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, VersionNumber::parse(QString::fromLatin1(bad)));
    }

    void aws_opening_state()
    {
        // Set before the dialog is built, because the expected disk size is there as soon as it
        // opens. 33 differs from the 20 of init(), so the check proves that the value comes from
        // the configuration.
        velmoracore::core_conf_glbl().cloud__default_cpu_node_disk_size = 33;
        CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
        QVERIFY(!d.advanced_options_on());
        // The dialog is not shown in this test, so isVisible() would be false for all its
        // children. isHidden() reports an explicit hide and works without showing the window.
        QVERIFY(d.ui->advanced_options_widget->isHidden());
        QCOMPARE(d.ui->instance_type_warning_label->text(), QString());
        QCOMPARE(d.ui->instance_template_warning_label->text(), QString());
        QCOMPARE(d.ui->disk_size_edit->text(), QStringLiteral("33"));
        QCOMPARE(d.entered_disk_size(), std::optional<int>(33));
        QCOMPARE(d.windowTitle(), QStringLiteral("Start new AWS Cloud Worker"));
        // The first family's first offered type is current, with the newest CPU image.
        QVERIFY(d.selected_cloud_instance_type_def());
        QCOMPARE(d.selected_instance_template()->friendly_name, QStringLiteral("cpu-new"));

        // Kept to compare with after a full cycle: opening must make the dialog taller, and
        // closing must bring back exactly this height, not one grown by the section.
        const int closed_height = d.height();
        d._on_advanced_button();
        QVERIFY(d.advanced_options_on());
        QCOMPARE(d.ui->advanced_button->arrowType(), Qt::DownArrow);
        QVERIFY(!d.ui->advanced_options_widget->isHidden());
        QVERIFY(d.height() > closed_height);
        d._on_advanced_button();
        QVERIFY(!d.advanced_options_on());
        QCOMPARE(d.height(), closed_height);

        // The disk size takes 0 to 999 only; an emptied edit answers none.
        QTest::keyClicks(d.ui->disk_size_edit, QString());
        d.ui->disk_size_edit->clear();
        // Typed key by key, because setText() is not held back by a line edit's validator. The
        // minus and the letter are refused, 1, 2 and 3 are taken, and 4, 5 and 6 no longer fit
        // into three digits.
        QTest::keyClicks(d.ui->disk_size_edit, QStringLiteral("-12a3456"));
        QCOMPARE(d.ui->disk_size_edit->text(), QStringLiteral("123"));
        d.ui->disk_size_edit->clear();
        QCOMPARE(d.entered_disk_size(), std::nullopt);
        QTest::keyClicks(d.ui->disk_size_edit, QStringLiteral("0"));
        // Zero is a size the user gave and must stay distinct from the none of an empty edit.
        QCOMPARE(d.entered_disk_size(), std::optional<int>(0));
        // A name of blanks comes back as typed; entered_name() neither trims it nor puts the
        // proposed name in its place.
        d.ui->name_edit->setText(QStringLiteral("  "));
        QCOMPARE(d.entered_name(), QStringLiteral("  "));
    }

    // Follows the type list through reloads and family changes, and checks what a change of type
    // carries along: the details card, the disk size, the images and the state of OK.
    void aws_type_list_and_default()
    {
        CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
        auto current = [&] { return d.selected_cloud_instance_type_def()->instance_type; };
        struct Case {
            bool debug;
            QStringList names;
            QString expected;
        };
        // Without DEBUG, m5.large is chosen wherever it stands, and the first type if it is
        // missing. With DEBUG, t3.small is a candidate too and the later of the two wins:
        // t3.small, m5.large gives m5.large, and the reverse order gives t3.small.
        const QList<Case> cases{
            {false, {"c5.xlarge", "r5.xlarge", "m5.large"}, "m5.large"},
            {false, {"c5.xlarge", "t3.small", "r5.xlarge"}, "c5.xlarge"},
            {true, {"t3.small", "m5.large"}, "m5.large"},
            {true, {"m5.large", "t3.small"}, "t3.small"},
            {false, {"m5.large", "t3.small"}, "m5.large"},
        };
        for (const Case &c : cases) {
            // Must be set before the load, which picks the current type. The same dialog is
            // reused, so a load also has to replace the list of the previous case.
            velmoracore::CoreDef::DEBUG = c.debug;
            QList<CloudInstanceTypeDef> list;
            for (const QString &n : c.names)
                list << type(n);
            d._load_instance_types(list);
            QCOMPARE(current(), c.expected);
        }
        // The rest of this function needs the normal rule again; init() would restore it no sooner
        // than the next test.
        velmoracore::CoreDef::DEBUG = false;

        // Local records are skipped in any case; the type change runs once after a refill.
        d._load_instance_types({type("local.container", 0, "Local"), type("m5.xlarge"), type("x", 0, "LOCAL.box")});
        QCOMPARE(d.ui->instance_type_combo->count(), 1);
        QCOMPARE(d.ui->instance_type_combo->itemText(0), QStringLiteral("1x | m5.xlarge"));

        // A family of local records only: no type, the not-available card, disk size and
        // images left as they were.
        choose_family(d, QStringLiteral("g4dn"));
        // A GPU type brings the GPU default of 100 and the GPU images. Both differ from the CPU
        // values, so the checks after the next change can tell "left alone" from "reset".
        QCOMPARE(d.ui->disk_size_edit->text(), QStringLiteral("100"));
        const QStringList gpu_images = template_names(d);
        QCOMPARE(gpu_images, QStringList({"gpu-a", "gpu-b"}));
        choose_family(d, QStringLiteral("local"));
        QCOMPARE(d.ui->instance_type_combo->count(), 0);
        QVERIFY(!d.selected_cloud_instance_type_def());
        QCOMPARE(d.ui->instance_details_label->text(), QStringLiteral("<ul><li>Cloud Worker not available</li></ul>"));
        QCOMPARE(d.ui->disk_size_edit->text(), QStringLiteral("100"));
        QCOMPARE(template_names(d), gpu_images);
        QVERIFY(!ok_button(d)->isEnabled());

        // Another type overwrites a typed disk size with the type's default.
        choose_family(d, QStringLiteral("m5"));
        QCOMPARE(current(), QStringLiteral("m5.large"));
        d.ui->disk_size_edit->setText(QStringLiteral("555"));
        // m5.large is at index 0, so index 1 is a real change of type. Typed sizes do not survive
        // it: 555 becomes the CPU default, 20.
        d.ui->instance_type_combo->setCurrentIndex(1);
        QCOMPARE(d.ui->disk_size_edit->text(), QStringLiteral("20"));
        QCOMPARE(template_names(d), QStringList({"cpu-new", "cpu-mid", "cpu-old"}));
        QVERIFY(ok_button(d)->isEnabled());
    }

    // The text functions are static, so the cards are checked on bare records with no dialog.
    void aws_card_texts()
    {
        CloudInstanceTypeDef g5;
        g5.instance_type = "g5.xlarge";
        g5.power = 2.0;
        g5.cpu_count = 4;
        g5.gpu_cores = 1;
        g5.memory_gb = 16.0;
        // The word "fast" does not follow from the disk's size: 250 GB on this type goes without
        // it, while 100 GB on p4d.24xlarge below has it.
        g5.local_ssd = 250;
        g5.network = "~10";
        QCOMPARE(CloudLaunchDialog::_get_instance_type_text(g5), QStringLiteral("2x | g5.xlarge"));
        QCOMPARE(CloudLaunchDialog::_get_instance_type_text(g5, true),
                 QStringLiteral("<ul><li><b>2x power g5.xlarge</b></li><li>4 Intel vCPUs</li><li>1 Nvidia A10 GPU</li>"
                                "<li>16GB Memory</li><li>250GB temporary SSD storage</li>"
                                "<li>Up to 10Gb network bandwidth</li></ul>"));

        // The strings in has must occur in the card and those in lacks must not. Checking pieces
        // keeps a case to the one detail it is about; the full layout is compared once above.
        struct Case {
            QString name;
            double power;
            int gpus;
            double mem;
            int ssd;
            QString network;
            QStringList has;
            QStringList lacks;
        };
        // A leading tilde turns on the replacement, and then for all tildes: "~25~" gives "Up to
        // 25Up to ", while "1~0" stays as it is. The GPU model is looked up by exact case, so
        // "G4dn" and the unlisted "g6" leave a gap of three spaces. No GPUs or no disk drops that
        // line whole. Name and network are escaped, since the card is HTML.
        const QList<Case> cases{
            {"p3.8xlarge", 4, 4, 0.5, 100, "10", {"4 Nvidia V100 GPUs", "0.5GB Memory", "100GB temporary", "<li>10Gb"}, {"fast"}},
            {"p4d.24xlarge", 4.5, 8, 1152, 100, "1~0", {"4.5x power", "Nvidia A100 GPUs", "100GB fast & temporary", "1~0Gb"}, {}},
            {"g6.xlarge", 1, 1, 4, 0, "~25~", {"<li>1   GPU</li>", "Up to 25Up to Gb"}, {"SSD"}},
            {"G4dn.xlarge", 1, 2, 4, 0, "5", {"<li>2   GPUs</li>"}, {"T4"}},
            {"g4dn.xlarge", 1, 0, 4, 0, "5", {}, {"GPU"}},
            {"<b>x</b>", 1, 0, 4, 0, "<i>5", {"&lt;b&gt;x&lt;/b&gt;", "&lt;i&gt;5"}, {"<b>x</b>", "<i>"}},
        };
        for (const Case &c : cases) {
            CloudInstanceTypeDef t;
            t.instance_type = c.name;
            t.power = c.power;
            t.gpu_cores = c.gpus;
            t.memory_gb = c.mem;
            t.local_ssd = c.ssd;
            t.network = c.network;
            const QString card = CloudLaunchDialog::_get_instance_type_text(t, true);
            for (const QString &s : c.has)
                QVERIFY2(card.contains(s), qPrintable(c.name + ": " + card));
            for (const QString &s : c.lacks)
                QVERIFY2(!card.contains(s), qPrintable(c.name + ": " + card));
        }
    }

    void aws_ok_checks()
    {
        // No type: refused, stays open, nothing stored.
        {
            // Created before the dialog, so it is in place when OK opens a message box. It keeps
            // the number of boxes and the text of the last one.
            test::ModalBoxDriver boxes;
            CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
            choose_family(d, QStringLiteral("local"));
            QSignalSpy accepted(&d, &QDialog::accepted);
            // Emits the button box's signal directly. OK is disabled without a type, and click()
            // on a disabled button does nothing, so this is how the handler's own check is
            // reached.
            d.ui->button_box->accepted();
            QCOMPARE(accepted.size(), 0);
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Worker type"));
            QVERIFY(d.ui->instance_type_warning_label->isHidden());
        }
        // No image for the type's kind: refused as well.
        {
            test::ModalBoxDriver boxes;
            // The dialog opens on a CPU type, and the one image given is for GPUs. The image list
            // is therefore empty although the type is valid.
            CloudLaunchDialog d(nullptr, aws_region(), {tmpl("gpu-only", true, 1)});
            QVERIFY(!d.selected_instance_template());
            QSignalSpy accepted(&d, &QDialog::accepted);
            d.ui->button_box->accepted();
            QCOMPARE(accepted.size(), 0);
            QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Worker version"));
        }
        // A complete choice accepts, once, and stores the shut-down minutes.
        {
            test::ModalBoxDriver boxes;
            CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
            d.ui->auto_shutdown_line_edit->setText(QStringLiteral("120"));
            QSignalSpy accepted(&d, &QDialog::accepted);
            // This time the real button is used, which also proves that it is enabled for a
            // complete choice.
            ok_button(d)->click();
            QCOMPARE(accepted.size(), 1);
            QCOMPARE(boxes.count(), 0);
            QCOMPARE(int(velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes), 120);
        }
    }

    void shutdown_row_shown_and_stored()
    {
        struct Shown {
            int stored;
            bool checked;
            QString text;
        };
        // Zero and negative values both mean off. The box is then unchecked and the field shows 90
        // instead of the stored number, so the user has a usable value when checking it.
        for (const Shown &s : {Shown{45, true, "45"}, Shown{0, false, "90"}, Shown{-1, false, "90"}}) {
            velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes = s.stored;
            CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
            QCOMPARE(d.ui->auto_shutdown_check->isChecked(), s.checked);
            QCOMPARE(d.ui->auto_shutdown_line_edit->text(), s.text);
        }

        struct Stored {
            bool checked;
            QString text;
            std::optional<int> expected; // none: refused, the old value stays
        };
        // Unchecked stores -1 whatever the field holds, even nothing. Checked stores the number:
        // "007" gives 7, and "99999999999", too large for an int, is held at INT_MAX. An empty
        // field is refused only while the box is checked.
        const QList<Stored> cases{
            {true, "120", 120}, {false, "120", -1}, {true, "007", 7}, {true, "0", 0}, {true, "", std::nullopt},
            {false, "", -1}, {true, "99999999999", INT_MAX},
        };
        for (const Stored &c : cases) {
            // Set again for each case, because init() runs once for the whole function and the
            // case before may have stored its own number.
            velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes = 45;
            test::ModalBoxDriver boxes;
            CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
            d.ui->auto_shutdown_check->setChecked(c.checked);
            d.ui->auto_shutdown_line_edit->setText(c.text);
            QSignalSpy accepted(&d, &QDialog::accepted);
            ok_button(d)->click();
            QCOMPARE(accepted.size(), c.expected ? 1 : 0);
            // For a refused case value_or(45) expects the number set above, which proves that the
            // refusal came before the store.
            QCOMPARE(int(velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes), c.expected.value_or(45));
            if (!c.expected)
                QCOMPARE(boxes.last().text, QStringLiteral("Please enter the minutes of inactivity"));
        }

        // The minutes field takes digits only; Cancel stores nothing.
        velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes = 45;
        CloudLaunchDialog d(nullptr, aws_region(), both_kinds());
        d.ui->auto_shutdown_line_edit->clear();
        // The minus, the dot, the space and the letter are dropped one by one, so "-1.5 a" leaves
        // "15", not a rounded or negative number.
        QTest::keyClicks(d.ui->auto_shutdown_line_edit, QStringLiteral("-1.5 a"));
        QCOMPARE(d.ui->auto_shutdown_line_edit->text(), QStringLiteral("15"));
        QSignalSpy rejected(&d, &QDialog::rejected);
        d.ui->button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(rejected.size(), 1);
        QCOMPARE(int(velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes), 45);
    }

    // The warning has two grades. Below the minimum version it disables OK; between the minimum
    // and the recommended version it informs and leaves OK enabled.
    void version_warning()
    {
        const QString needs = QStringLiteral("not compatible with your app");
        const QString recommends = QStringLiteral("Recommended App version");
        struct Case {
            QString app, min, rec;
            QString warning; // the text it contains; empty: none shown
            bool ok_enabled;
        };
        // The bounds are inclusive: an app at the minimum is allowed, and one at the recommended
        // version gets no warning. 24.10.0 against 24.9.0 shows that the numeric comparison is
        // used here. In the last case the minimum cannot be parsed, and that ends the check
        // without a warning, even though 99.0 is recommended.
        const QList<Case> cases{
            {"24.1.0", "24.2.0", "24.2.0", needs, false},
            {"24.1.0", "24.1.0", "24.3.0", recommends, true},
            {"24.3.0", "24.1.0", "24.3.0", QString(), true},
            {"24.10.0", "24.9.0", "24.9.0", QString(), true},
            {"24.1.0", "latest", "99.0", QString(), true},
        };
        for (const Case &c : cases) {
            CloudLaunchDialog d(nullptr, aws_region(), {tmpl("img", false, 1, c.min, c.rec)});
            // Setting the field does not update the dialog by itself, so the handler is called to
            // repeat the check with this version.
            d.app_version = c.app;
            d._on_instance_template_changed();
            auto *label = d.ui->instance_template_warning_label;
            QCOMPARE(!label->isHidden(), !c.warning.isEmpty());
            QCOMPARE(ok_button(d)->isEnabled(), c.ok_enabled);
            if (!c.warning.isEmpty()) {
                QVERIFY(label->text().contains(c.warning));
                QVERIFY(label->text().contains(c.app));
                // Either grade opens the advanced section, which starts closed.
                QVERIFY(d.advanced_options_on());
            }
        }
        // The exact required-version text.
        CloudLaunchDialog d(nullptr, aws_region(), {tmpl("new", false, 2, "24.2.0"), tmpl("old", false, 1)});
        d.app_version = QStringLiteral("24.1.0");
        d._on_instance_template_changed();
        QCOMPARE(d.ui->instance_template_warning_label->text(),
                 QStringLiteral("A new Cloud Worker version is available but not compatible with your app\n"
                                "Current App version : 24.1.0\nMin required App version : 24.2.0 \n"
                                "Please upgrade your app, or choose an older Cloud Worker version"));
        // An older image clears the warning and enables OK, the section stays open.
        d.ui->instance_template_combobox->setCurrentIndex(1);
        QVERIFY(d.ui->instance_template_warning_label->isHidden());
        QVERIFY(ok_button(d)->isEnabled());
        QVERIFY(d.advanced_options_on());
    }

    void gpu_type_switching_to_too_new_image_keeps_ok_disabled()
    {
        // The GPU image needs 99.0.0, far above the app version used here, while the CPU image
        // fits. OK thus depends on the images that come with a type, not on the type alone.
        QList<InstanceTemplate> list{tmpl("cpu", false, 1), tmpl("gpu-new", true, 2, "99.0.0")};
        CloudLaunchDialog d(nullptr, aws_region(), list);
        // Set before the family changes, so that the check made while the images are refilled
        // already uses it.
        d.app_version = QStringLiteral("24.1.0");
        choose_family(d, QStringLiteral("g4dn"));
        QCOMPARE(d.selected_instance_template()->friendly_name, QStringLiteral("gpu-new"));
        QVERIFY(!ok_button(d)->isEnabled());
        // Another GPU type refills with the same image: OK stays disabled.
        d.ui->instance_type_combo->setCurrentIndex(1);
        // The image is the same before and after, so nothing about it changes. If OK were enabled
        // merely because a type is selected, this is where it would show.
        QVERIFY(!ok_button(d)->isEnabled());
        // A CPU family with a usable image enables it again.
        choose_family(d, QStringLiteral("m5"));
        QVERIFY(ok_button(d)->isEnabled());
    }
    void k8s_sizes_and_capacity()
    {
        const QList<InstanceTemplate> images{image("r/velmora:1.0")};
        {
            // Two sizes are marked as default and the later one, C, wins. "Larger capacity" is
            // added behind the given sizes and is not one of them.
            K8sLaunchDialog d(nullptr, k8s_region(), images, {size("A", true), size("B"), size("C", true)});
            QCOMPARE(combo_texts(d.ui->instance_type_combo), QStringList({"A", "B", "C", "Larger capacity"}));
            QCOMPARE(d.selected_instance_type()->instance_type, QStringLiteral("C"));
            QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        }
        {
            // Both sizes are named "A" and the second is the default. The selection goes by name
            // and stops at the first match, so index 0 with no GPUs becomes current, not the entry
            // with 2.
            CloudInstanceTypeDef second = size("A", true, 2);
            K8sLaunchDialog d(nullptr, k8s_region(), images, {size("A"), second});
            QCOMPARE(d.ui->instance_type_combo->currentIndex(), 0);
            QCOMPARE(d.selected_instance_type()->gpu_cores, 0);
        }
        {
            LinkCatcher links;
            // Handlers for both schemes keep a browser from opening. The http one is needed as
            // well, to show that the foreign link is not passed on.
            QDesktopServices::setUrlHandler(QStringLiteral("https"), &links, "open");
            QDesktopServices::setUrlHandler(QStringLiteral("http"), &links, "open");
            // Must be set before the dialog is built, since its text contains the address. The
            // trailing slash must not be doubled: the link has a single slash before
            // "larger-capacity".
            velmoracore::core_conf_glbl().general__website_url = QStringLiteral("https://velmora.example.com/");
            K8sLaunchDialog d(nullptr, k8s_region(), images, {});
            QCOMPARE(combo_texts(d.ui->instance_type_combo), QStringList({"Larger capacity"}));
            QVERIFY(!d.selected_instance_type());
            QVERIFY(!d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
            const QString text = d.ui->instance_details_label->text();
            QVERIFY(text.contains(QStringLiteral("<a href=\"https://velmora.example.com/larger-capacity\">check alternatives</a>")));
            QVERIFY(text.startsWith(QStringLiteral("Your current cloud setup does not offer larger capacity.<br/> Please ")));
            Q_EMIT d.ui->instance_details_label->linkActivated(QStringLiteral("https://velmora.example.com/larger-capacity"));
            // A link other than the dialog's own is ignored, so the list below holds one address
            // after two activations.
            Q_EMIT d.ui->instance_details_label->linkActivated(QStringLiteral("http://elsewhere.example.com/"));
            QCOMPARE(links.opened, QList<QUrl>({QUrl(QStringLiteral("https://velmora.example.com/larger-capacity"))}));
            // The handlers are process-wide and point to a local object, so they are taken out
            // before it goes out of scope.
            QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
            QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
            // OK cannot be reached by the button, and its handler refuses too.
            test::ModalBoxDriver boxes;
            QSignalSpy accepted(&d, &QDialog::accepted);
            Q_EMIT d.ui->button_box->accepted();
            QCOMPARE(accepted.size(), 0);
            QCOMPARE(boxes.last().text, QStringLiteral("Please select cloud worker type"));
        }
        struct Cap {
            CloudInstanceTypeDef t;
            QString text;
        };
        // Whole amounts print without decimals, 16.0 as "16", and fractions keep theirs. The
        // plural "GPUs" is used for 1 too, and zero has its own wording. The text leaves out the
        // size's name, so the markup in the last one does not appear.
        for (const Cap &c : {Cap{size("a", false, 0, 16.0), "&bull; 4 CPUs<br/>&bull; 16GB Memory<br/>&bull; No GPUs"},
                             Cap{size("b", false, 1, 1.5), "&bull; 4 CPUs<br/>&bull; 1.5GB Memory<br/>&bull; 1 GPUs"},
                             Cap{size("<b>c</b>", false, 2, 0.5), "&bull; 4 CPUs<br/>&bull; 0.5GB Memory<br/>&bull; 2 GPUs"}})
            QCOMPARE(K8sLaunchDialog::_get_instance_type_text(c.t), c.text);
        // A size name with markup is listed as written.
        K8sLaunchDialog d(nullptr, k8s_region(), images, {size("<b>big</b>")});
        QCOMPARE(d.ui->instance_type_combo->itemText(0), QStringLiteral("<b>big</b>"));
    }

    void k8s_template_order()
    {
        auto ids = [](K8sLaunchDialog &d) {
            QStringList out;
            for (int i = 0; i < d.ui->instance_template_combobox->count(); ++i)
                out << d.ui->instance_template_combobox->itemText(i);
            return out;
        };
        // Higher orders come first, equal ones keep the given sequence, and an image without one
        // follows: 10 (c), 5 (a), 5 (d), none (b).
        const QList<InstanceTemplate> given{image("a", 5), image("b"), image("c", 10), image("d", 5)};
        K8sLaunchDialog d(nullptr, k8s_region(), given, {size("A")});
        QCOMPARE(ids(d), QStringList({"c", "a", "d", "b"}));
        QCOMPARE(d._instance_templates.first().template_id, QStringLiteral("a")); // the given list keeps its order
        // No order is not the lowest possible value: y comes ahead of z at -1000000 and of x at
        // -2000000. As y is also given before z, a tie between those two would look the same.
        K8sLaunchDialog low(nullptr, k8s_region(), {image("x", -2000000), image("y"), image("z", -1000000)}, {size("A")});
        QCOMPARE(ids(low), QStringList({"y", "z", "x"}));
        // With 2.5 among the orders, the expected list is the given one, p, q, r, and not the
        // highest-first r, q, p. A change to a plain descending sort of doubles would break this
        // case.
        K8sLaunchDialog frac(nullptr, k8s_region(), {image("p", 1), image("q", 2.5), image("r", 3)}, {size("A")});
        QCOMPARE(ids(frac), QStringList({"p", "q", "r"}));
    }

    void k8s_display_texts_and_extensions()
    {
        struct Case {
            QString ref;
            QString display;
            std::optional<QString> ext;
        };
        // Hyphens and colons count only in the right place: "my-registry" is no extension and port
        // 5000 is no version. Within the image name each colon turns into " v", so "abc:2:1" reads
        // "Abc v2 v1". The extension name needs a tag after it: without one the text still shows
        // "Abc" but the name is none, while "velmora-:1.0" gives an empty name, which is not none.
        // A reference that does not fit the pattern is shown unchanged.
        const QList<Case> cases{
            {"registry.example.com/velmora:24.1.0", "Core v24.1.0", std::nullopt},
            {"registry.example.com/velmora-snowflake:24.1.0", "Core + Snowflake v24.1.0", "snowflake"},
            {"registry.example.com/velmora-abc:2:1", "Core + Abc v2 v1", "abc"},
            {"r.example.com/velmora/velmora-postgresql:1.0", "Core + PostgreSQL v1.0", "postgresql"},
            {"my-registry.example.com/velmora:2.0", "Core v2.0", std::nullopt},
            {"my-registry.example.com/velmora-abc:2.0", "Core + Abc v2.0", "abc"},
            {"localhost:5000/velmora-abc:1.0", "Core + Abc v1.0", "abc"},
            {"localhost:5000/velmora:1.0", "Core v1.0", std::nullopt},
            {"registry.example.com/velmora-:1.0", "Core +  v1.0", ""},
            {"registry.example.com/velmora-abc", "Core + Abc", std::nullopt},
            {"docker.io/other/image:1.0", "docker.io/other/image:1.0", std::nullopt},
        };
        for (const Case &c : cases) {
            QCOMPARE(K8sLaunchDialog::_get_instance_template_user_friendly_text(c.ref), c.display);
            QCOMPARE(K8sLaunchDialog::_get_extension_name(image(c.ref)), c.ext);
        }
        QCOMPARE(K8sLaunchDialog::_get_extension_friendly_name("snowflake"), QStringLiteral("Snowflake connectivity"));
        // An extension without a friendly name of its own is put in capitals, with its hyphen as a
        // space.
        QCOMPARE(K8sLaunchDialog::_get_extension_friendly_name("my-thing"), QStringLiteral("MY THING"));
    }

    void k8s_extension_summary_name_and_script()
    {
        const QString prefix = AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX; // "worker-"
        // The orders fall from 3 to 0, so the sorted list equals this one and the indexes below
        // can be read off it. Two images carry "abc", one with a script and one without.
        const QList<InstanceTemplate> images{image("r/velmora:1.0", 3), image("r/velmora-abc:1.0", 2, false, "echo abc"),
                                             image("r/velmora-abc:0.9", 1), image("r/velmora-zzz:1.0", 0, false, "")};
        {
            // Two images match the requested extension; the first in the sorted list, at index 1,
            // is chosen. The extension also goes into the proposed name, between the prefix and
            // the counter.
            K8sLaunchDialog d(nullptr, k8s_region(), images, {size("A")}, QStringLiteral("Needs abc"), false,
                              QStringLiteral("abc"));
            QCOMPARE(d.ui->instance_template_combobox->currentIndex(), 1);
            QCOMPARE(d.extension, std::optional<QString>("abc"));
            QCOMPARE(d.entered_name(), QStringLiteral("worker-abc-42"));
            QCOMPARE(d.ui->feature_summary_label->text(), QStringLiteral("ABC<br/> with startup script"));
            QVERIFY(!d.ui->feature_summary_label->isHidden());
            QCOMPARE(d.startup_script(), std::optional<QString>("echo abc"));
            QCOMPARE(d.ui->subtitle_label->text(), QStringLiteral("Needs abc"));
            QVERIFY(!d.ui->subtitle_label->isHidden());

            // An untouched script follows the template; a typed one stays; the name is replaced.
            d.ui->instance_template_combobox->setCurrentIndex(2);
            // This image has no script, and an empty editor is reported as none, so the summary
            // loses its second line.
            QCOMPARE(d.startup_script(), std::nullopt);
            QCOMPARE(d.ui->feature_summary_label->text(), QStringLiteral("ABC"));
            // A script of a 1 MB line pasted after a click is the script whole.
            d.resize(700, 600);
            // The click, the focus and the paste need a window that is really on screen, so this
            // part shows the dialog and hides it again afterwards.
            d.show();
            QVERIFY(QTest::qWaitForWindowExposed(&d));
            QString script = QStringLiteral("echo ");
            // The size counts UTF-16 units, not bytes. The start and each round add 5 units, so
            // the loop ends at exactly 1000000. There is no line break in it, and the combining
            // mark and the CJK characters make it more than plain ASCII.
            while (script.size() < 1'000'000)
                script += QString::fromUtf8("1\u20E3漢字 ");
            QTest::mouseClick(d.ui->startup_script_edit->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
            // Focus may arrive some time after the click. The paste goes to whatever widget has
            // the focus, so sending it earlier could miss the editor.
            QTRY_COMPARE(QApplication::focusWidget(), d.ui->startup_script_edit);
            QApplication::clipboard()->setText(script);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
            // The editor may still be taking in the text after the key press returns, and a
            // comparison before loading() ends could see part of it.
            QTRY_VERIFY(!d.ui->startup_script_edit->loading());
            // QVERIFY on the comparison, not QCOMPARE, keeps a million characters out of the
            // failure message.
            QVERIFY(d.startup_script() == script);
            d.hide();
            // A single space is the shortest script that still counts as typed. It must survive
            // the next change of image as it is, whereas "mine", typed as the name, is replaced by
            // the new proposal.
            d.ui->startup_script_edit->set_value(QStringLiteral(" "));
            d.ui->name_edit->setText(QStringLiteral("mine"));
            d.ui->instance_template_combobox->setCurrentIndex(1);
            QCOMPARE(d.startup_script(), std::optional<QString>(" "));
            QCOMPARE(d.entered_name(), QStringLiteral("worker-abc-42"));
            d.ui->instance_template_combobox->setCurrentIndex(0);
            QVERIFY(!d.has_extension());
            QCOMPARE(d.entered_name(), prefix + QStringLiteral("42"));
            // Without an extension and with a blank script there is nothing to sum up, so the
            // title goes along with the text.
            QVERIFY(d.ui->feature_summary_label->isHidden() && d.ui->feature_title_label->isHidden());
        }
        {
            // Upper-case request: no match; no subtitle: the label is hidden.
            K8sLaunchDialog d(nullptr, k8s_region(), images, {size("A")}, std::nullopt, true, QStringLiteral("ABC"));
            QCOMPARE(d.ui->instance_template_combobox->currentIndex(), 0);
            QVERIFY(d.ui->subtitle_label->isHidden());
            QCOMPARE(d.entered_name(), prefix + QStringLiteral("42"));
        }
        {
            // A script without an extension.
            K8sLaunchDialog d(nullptr, k8s_region(), {image("r/velmora:1.0", 0, false, "run")}, {size("A")});
            // The script alone is enough to show the summary, with a wording of its own as there
            // is no extension to name.
            QCOMPARE(d.ui->feature_summary_label->text(), QStringLiteral("Has startup script"));
            QVERIFY(!d.ui->feature_title_label->isHidden());
        }
    }

    void k8s_gpu_size_and_version_warning()
    {
        // The falling orders keep the list as given: a CPU image, a GPU image that needs version
        // 99.0, and a GPU image that fits. The first GPU image is thus the one that cannot be
        // used.
        const QList<InstanceTemplate> images{image("r/velmora:1.0", 3), image("r/velmora:2.0", 2, true, "", "99.0"),
                                             image("r/velmora:1.5", 1, true)};
        K8sLaunchDialog d(nullptr, k8s_region(), images, {size("cpu", true), size("gpu", false, 1)});
        d.app_version = QStringLiteral("24.1.0");
        d._on_instance_template_changed();
        QVERIFY(!d.advanced_options_on());
        QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        // A GPU size switches to the first GPU image, which needs a newer application: OK stays off.
        d.ui->instance_type_combo->setCurrentIndex(1);
        QVERIFY(d.advanced_options_on());
        QCOMPARE(d.selected_instance_template()->template_id, QStringLiteral("r/velmora:2.0"));
        QVERIFY(!d.ui->instance_template_warning_label->isHidden());
        QVERIFY(!d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        // A usable GPU image enables it; back to the CPU size keeps the GPU image.
        d.ui->instance_template_combobox->setCurrentIndex(2);
        QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        // The switch works one way: a GPU size moves off a CPU image, but a CPU size accepts a GPU
        // image and leaves the user's choice alone.
        d.ui->instance_type_combo->setCurrentIndex(0);
        QCOMPARE(d.selected_instance_template()->template_id, QStringLiteral("r/velmora:1.5"));
        // Larger capacity disables OK, a size enables it again.
        d.ui->instance_type_combo->setCurrentIndex(2);
        QVERIFY(!d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        d.ui->instance_type_combo->setCurrentIndex(0);
        QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());

        // OK stores the minutes and accepts.
        velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes = 45;
        d.ui->auto_shutdown_line_edit->setText(QStringLiteral("30"));
        QSignalSpy accepted(&d, &QDialog::accepted);
        d.ui->button_box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(int(velmoracore::user_node_conf_glbl().user_settings__auto_shut_down_minutes), 30);
    }

    // Qt Test pairs this with buttons_keep_their_place() by the _data suffix and runs that
    // function once for each row. The rows must supply the "window" column that it fetches.
    void buttons_keep_their_place_data() { test::add_window_sizes(); }

    // Each choice leaves OK and Cancel where the pointer left them and the dialog's size as it
    // was: another family or type (another card of details), a GPU type, an image that warns of
    // the application's version and one that does not, an image with an extension. The advanced
    // section is opened first, as the user asks; it grows the dialog.
    void buttons_keep_their_place()
    {
        using test::choose_item;
        QFETCH(QSize, window);
        test::HostWindow main(window);
        // Takes the common base class, so both dialogs can use it. It returns a bool because
        // QVERIFY contains a plain return, which does not compile in a lambda with a result; the
        // callers check the answer.
        auto show = [](LaunchDialogBase &d, QToolButton *advanced) {
            d.show();
            if (!QTest::qWaitForWindowExposed(&d))
                return false;
            // The button toggles, so a click on a section that is already open would close it.
            if (!d.advanced_options_on()) // a warning at the start opened it
                test::click(advanced);
            return true;
        };
        {
            // The images cover all outcomes for app 24.1.0: cpu-new needs 99.0.0 and disables OK,
            // cpu-old gives no warning, and gpu-a only recommends 99.0.0. The steps therefore
            // change the warning text as well as the card.
            CloudLaunchDialog d(&main, aws_region(),
                                {tmpl("cpu-new", false, 9, "99.0.0"), tmpl("cpu-old", false, 1), tmpl("gpu-a", true, 3, "0.0.1", "99.0.0")});
            d.app_version = QStringLiteral("24.1.0");
            QVERIFY(show(d, d.ui->advanced_button));
            QVERIFY(d.advanced_options_on());
            // The inner lambda copies the pointer and the key. It runs after step() has returned,
            // when references to these parameters would dangle.
            auto step = [&](QComboBox *c, int key) { return [c, key] { return test::key_to(c, key); }; };
            // The steps run on one dialog and build on each other: "another GPU type" needs the
            // GPU family chosen just before it. An empty result means that nothing moved;
            // otherwise it goes into the failure message.
            const QString moved = test::moves_over(d, d.ui->button_box, {
                {"older image, no warning", [&] { return choose_item(d.ui->instance_template_combobox, "cpu-old"); }},
                {"newer image, its warning", [&] { return choose_item(d.ui->instance_template_combobox, "cpu-new"); }},
                {"another type", step(d.ui->instance_type_combo, Qt::Key_End)},
                {"GPU family", [&] { return choose_item(d.ui->instance_family_combo, "g4dn"); }},
                {"another GPU type", step(d.ui->instance_type_combo, Qt::Key_End)},
                {"CPU family", [&] { return choose_item(d.ui->instance_family_combo, "m5"); }},
                {"older image again", [&] { return choose_item(d.ui->instance_template_combobox, "cpu-old"); }},
            });
            QVERIFY2(moved.isEmpty(), qPrintable("cloud: " + moved));
        }
        {
            // The second image has an extension, a script and a version that is too new, so
            // choosing it changes the summary and the warning together. The third has a script but
            // no extension.
            const QList<InstanceTemplate> images{image("r/velmora:1.0", 3), image("r/velmora-jupyter:2.0", 2, false, "run", "99.0"),
                                                 image("r/velmora:1.5", 1, true, "start")};
            // The last size has a long name and a three-digit memory value, which would widen a
            // dialog that fits itself to its texts.
            K8sLaunchDialog d(&main, k8s_region(), images, {size("cpu", true), size("gpu", false, 1), size("a much larger size of memory", false, 0, 512)});
            d.app_version = QStringLiteral("24.1.0");
            QVERIFY(show(d, d.ui->advanced_button));
            QVERIFY(d.advanced_options_on());
            const QString moved = test::moves_over(d, d.ui->button_box, {
                {"image with an extension, its warning", [&] { return test::key_to(d.ui->instance_template_combobox, Qt::Key_Down); }},
                {"image with a script", [&] { return test::key_to(d.ui->instance_template_combobox, Qt::Key_End); }},
                {"plain image", [&] { return test::key_to(d.ui->instance_template_combobox, Qt::Key_Home); }},
                {"GPU size", [&] { return test::key_to(d.ui->instance_type_combo, Qt::Key_Down); }},
                {"large size", [&] { return test::key_to(d.ui->instance_type_combo, Qt::Key_End); }},
                {"CPU size", [&] { return test::key_to(d.ui->instance_type_combo, Qt::Key_Home); }},
            });
            QVERIFY2(moved.isEmpty(), qPrintable("k8s: " + moved));
        }
    }
};

// Supplies main() with an application object, which must exist before any widget is built. The moc
// file is included below because the classes with Q_OBJECT are defined in this source file and not
// in a header.
QTEST_MAIN(TstFleetLaunchers)
#include "tst_fleet_launchers.moc"
