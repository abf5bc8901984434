// The Cloud Worker configuration dialog over a real inventory: the real local worker started on
// loopback plus AWS and Kubernetes region records with worker records. The picker is a test
// picker; boxes are answered through the modal box driver.
#include "modeling/modeling_prompts/cloud_worker_config_dialog.h"
#include "modeling/modeling_prompts/model_option.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"

#include "app/common_visuals/sampling_settings_widget.h"
#include "app/glyph_library/icon_manager.h"
#include "appdefs/text_util.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "forms/machine_profile_form/machine_profile_form.h"
#include "support/test_waits.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QStyleOptionComboBox>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QtTest>

#include <type_traits>

#include <unistd.h>

// Builds the dialog afresh for its cases and compares widgets, flags and results with expected
// values, most often from table rows. The cases share process-wide state: the region list in
// CloudAppManagerFactory, the node lists behind cloud_manager_glbl() and the picker callback.
// initTestCase() has to come first, since it creates the manager a dialog needs and starts the
// worker whose record the cases list as `real`. Cases with fixed records then call set_inventory()
// before they build a dialog, while the two about the application's own local worker drive its
// real start and stop. The metatypes declared here let table columns carry optionals, nodes and
// regions.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(velmoracore::CloudNodePtr)
Q_DECLARE_METATYPE(QList<velmoracore::CloudNodePtr>)
Q_DECLARE_METATYPE(QList<velmoracore::CloudRegionPtr>)

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::CloudNode;
using velmoracore::CloudNodePtr;
using velmoracore::CloudRegionPtr;

// Neither enumeration converts to or from its value.
static_assert(!std::is_convertible_v<CloudWorkerConfigTask, int> && !std::is_convertible_v<int, CloudWorkerConfigTask>);
// A plain enum would convert to int by itself, so the int check fails if the type stops being a
// scoped enumeration. The text has to be asked for through model_option_value().
static_assert(!std::is_convertible_v<ModelOption, QString> && !std::is_convertible_v<ModelOption, int>);
static_assert(!std::is_convertible_v<QString, ModelOption>);

namespace {

using Dialog = CloudWorkerConfigDialog;

// The static local is filled at the first call, so each later call returns the same object. A
// record's region and the entry in the region list are therefore one pointer, and a change made to
// the region in one case would stay for the next.
CloudRegionPtr aws()
{
    static auto r = [] {
        auto a = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-east-1"));
        a->long_name = QStringLiteral("US East");
        a->account = QStringLiteral("acct");
        return a;
    }();
    return r;
}

// Shared for the whole run in the same way as aws(). It gives the inventory a second cloud region,
// which selector_data() needs to show the order of regions and that a bound worker hides the other
// regions' workers.
CloudRegionPtr k8s()
{
    static auto r = [] {
        auto k = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-eu"));
        k->long_name = QStringLiteral("Cluster EU");
        return k;
    }();
    return r;
}

// Asked from CloudRegions at each call and not kept here. picker() compares the region the dialog
// passes on with this result by ==, so it counts on getting the same region back each time.
CloudRegionPtr local() { return velmoracore::CloudRegions::get_local_container_region(); }

// The instance id follows from the name, so rec("A", aws()) has the id "i-A" and two records made
// with one name stand for one worker in two objects. A record that is not ready is also STOPPED.
// The memory figures are left unset; cases that want a status line with figures fill them in
// afterwards.
CloudNodePtr rec(const QString &name, const CloudRegionPtr &region, bool ready = true)
{
    auto n = std::make_shared<CloudNode>();
    n->name = name;
    n->instance_id = QStringLiteral("i-") + name;
    n->region = region;
    n->ready = ready;
    n->state = ready ? velmoracore::NodeState::RUNNING : velmoracore::NodeState::STOPPED;
    return n;
}

// A record standing for the worksheet's worker: the same instance, another object.
CloudNodePtr same_instance(const CloudNodePtr &listed)
{
    // The copy keeps the instance id but compares unequal as a pointer. That lets selector() tell
    // whether the dialog hands back the listed record or the one it was constructed with.
    auto n = std::make_shared<CloudNode>(*listed);
    return n;
}

// Takes the fixed entries along with the workers, so an empty inventory gives "Please select" and
// "Start New". Comparing the whole list also catches an entry too many or one in the wrong place.
QStringList entries(const Dialog &d)
{
    QStringList out;
    for (int i = 0; i < d.ui->cloud_nodes_combo->count(); ++i)
        out << d.ui->cloud_nodes_combo->itemText(i);
    return out;
}

// styleSheet() returns the sheet set on the widget itself, not what it takes over from a parent. A
// label inside an emphasised group box therefore counts only if it was given a bold style of its
// own.
bool highlighted(QWidget *w) { return w->styleSheet().contains(QLatin1String("bold")); }

// Builds a dialog without a parent, so the returned pointer is its sole owner and it goes when the
// case ends. The 7 is the parent tab id. A handler passed as on_ok may capture the case's locals
// by reference as long as they are declared before the dialog.
std::unique_ptr<Dialog> make(CloudWorkerConfigTask task = CloudWorkerConfigTask::DEFAULT, CloudNodePtr node = nullptr,
                             std::optional<int> worker_id = std::nullopt, Dialog::OnOk on_ok = {})
{
    return std::make_unique<Dialog>(nullptr, std::move(on_ok), 7,
                                    std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/tmp/sales.csv")),
                                    velmoracore::SamplingSettings(), task, std::move(node), worker_id);
}

// The order of `regions` is the order in which the selector lists their workers. The inventory is
// read by dialogs built later, so this comes before make().
void set_inventory(const QList<CloudRegionPtr> &regions, const QList<QPair<CloudRegionPtr, QList<CloudNodePtr>>> &nodes)
{
    CloudAppManagerFactory::get_singleton().set_region_list(regions);
    // The node lists outlive a case, so all three regions are emptied before the given ones are
    // stored; otherwise workers of an earlier row would turn up in the next one's selector. A
    // further region used by a case has to be added to this list too.
    for (const CloudRegionPtr &r : {aws(), k8s(), local()})
        velmoracore::cloud_manager_glbl().store_node_list(r, {});
    for (const auto &[r, list] : nodes)
        velmoracore::cloud_manager_glbl().store_node_list(r, list);
}

} // namespace

// QtTest runs the private slots in the order of their declaration on one object, with
// initTestCase() before them and cleanup() after each function and each table row. A slot ending
// in _data fills the table for the slot of the same name. The fixture and `real` live as long as
// the object, so the cases share one running worker.
class TstCloudWorkerConfigDialog : public QObject {
    Q_OBJECT
    // Not the default home, which the application's own local worker takes.
    velmoratest::WorkerFixture worker{{.home = QDir::homePath() + QStringLiteral("/fixture-worker-home")}};
    CloudNodePtr real; // the real local worker, listed in the local container region

private Q_SLOTS:
    // The order of the steps matters. The check that make() throws is only meaningful while no
    // manager exists, and both switches are set before create_singleton() so that the manager is
    // built with them in place. A failed check here makes QtTest skip the remaining cases, which
    // could not work without the worker.
    void initTestCase()
    {
        init_glyph_resources();
        // Loading the module does not need the manager; a dialog does.
        QVERIFY_THROWS_EXCEPTION(std::exception, make());
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        real = worker.node();
        // Ties the fixture's record to the region object the cases list it under. The dialog shows
        // a local worker by its region's long name, so the region decides what the selector and
        // the status line say.
        real->region = local();
    }
    // The callback set in picker() refers to that function's locals. Clearing it here, which also
    // happens after a failed check, keeps a later click from calling into variables that are gone.
    void cleanup() { set_exp2_picker({}); }

    void enumerations();
    void construction();
    void selector_data();
    void selector();
    void start_new();
    void presentation_data();
    void presentation();
    void status_line_data();
    void status_line();
    void details_rows_data();
    void details_rows();
    void details_from_the_real_worker();
    void toggle_on_press();
    void outcome_data();
    void outcome();
    void upload_without_worker_refused();
    void picker();
    void stopped_local_worker_offered_and_started();
    void stopped_worker_figures_dropped();
    void selector_shows_whole_entries();
    void ok_stays_when_the_status_line_shows_data();
    void ok_stays_when_the_status_line_shows();
};

// Pins each number and text, so that inserting or reordering an enumerator shows up as a failure
// here. The last loop then checks that a dialog keeps the task it was given, for each of the nine
// tasks and with no region configured.
void TstCloudWorkerConfigDialog::enumerations()
{
    const QList<std::pair<CloudWorkerConfigTask, int>> tasks = {
        {CloudWorkerConfigTask::DEFAULT, 0},           {CloudWorkerConfigTask::UPLOAD_TO_CLOUD, 1},
        {CloudWorkerConfigTask::CHANGE_DATA_SOURCE, 2}, {CloudWorkerConfigTask::CHANGE_NODE, 3},
        {CloudWorkerConfigTask::CHANGE_ENGINE, 4},      {CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS, 5},
        {CloudWorkerConfigTask::VIEW_NODE_DETAILS, 6},  {CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE, 7},
        {CloudWorkerConfigTask::REPLICATE, 8}};
    for (const auto &[t, v] : tasks)
        QCOMPARE(static_cast<int>(t), v);
    const QList<std::pair<ModelOption, QString>> options = {{ModelOption::PREDICT_OBJECTIVE, "PREDICT_OBJECTIVE"},
                                                            {ModelOption::TIME_SERIES, "TIME_SERIES"},
                                                            {ModelOption::ANOMALY, "ANOMALY"},
                                                            {ModelOption::CLUSTERING, "CLUSTERING"}};
    for (const auto &[o, text] : options)
        QCOMPARE(model_option_value(o), text);
    set_inventory({}, {});
    for (const auto &[t, v] : tasks)
        QCOMPARE(make(t)->task, t);
}

void TstCloudWorkerConfigDialog::construction()
{
    set_inventory({local()}, {{local(), {real}}});
    // Sets up the bare form on a throwaway dialog to learn the button's font size before the
    // dialog changes it. The later check asks for one point more than this, so it holds whatever
    // the platform's default font size is.
    const QFont form_font = [] {
        QDialog d;
        Ui_CloudWorkerConfigDialogBase ui;
        ui.setupUi(&d);
        return ui.node_details_button->font();
    }();
    // Five arguments: the plain view, no worker, no worker id.
    Dialog d(nullptr, {}, 3, std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/tmp/a.csv")),
             velmoracore::SamplingSettings());
    QCOMPARE(d.task, CloudWorkerConfigTask::DEFAULT);
    QVERIFY(!d.node);
    QVERIFY(!d.worker_id);
    QCOMPARE(d.parent_tab_id, 3);
    QVERIFY(!d.reload_requested && !d.replicate_requested);
    const QPixmap header = d.ui->header_img_label->pixmap();
    QVERIFY(!header.isNull() && header.width() <= 50 && header.height() <= 50);
    QCOMPARE(d.ui->node_details_button->font().pointSizeF(), form_font.pointSizeF() + 1);
    QCOMPARE(d.ui->data_source_label->text(), d.conn_conf->friendly_long_desc());
    // With Qt's default text format a path that looks like markup would be rendered as rich text.
    // Plain text shows it character by character; the status line and the value labels of the
    // details panel are held to the same rule.
    QCOMPARE(d.ui->data_source_label->textFormat(), Qt::PlainText);
    QVERIFY(d.ui->conn_img_label->text().isEmpty());

    // Bound to the listed worker: the fill selects it, yet the status line starts empty and hidden.
    auto bound = make(CloudWorkerConfigTask::DEFAULT, real);
    // Here the dialog is given the listed record itself, so the pointers match. selector() covers
    // the harder case, where the worksheet has its own copy of the record.
    QCOMPARE(bound->get_selected_node(), real);
    QVERIFY(bound->ui->selected_node_status_label->text().isEmpty());
    QVERIFY(bound->ui->selected_node_status_label->isHidden());
    // A second refresh keeps one editor and the line hidden.
    SamplingSettingsWidget *editor = bound->sampling_settings_widget;
    bound->refresh_ui();
    QCOMPARE(bound->findChildren<SamplingSettingsWidget *>().size(), 1);
    QCOMPARE(bound->sampling_settings_widget, editor);
    QVERIFY(bound->ui->selected_node_status_label->isHidden());
}

// The rows spell out the selector's rules. Without a worksheet worker the ready workers of each
// region are offered; with one, only those of its region. Workers of these regions that are not
// ready are left out, even if the worksheet is bound to one, and then nothing is preselected.
void TstCloudWorkerConfigDialog::selector_data()
{
    QTest::addColumn<QList<CloudRegionPtr>>("regions");
    QTest::addColumn<QList<CloudNodePtr>>("aws_nodes");
    QTest::addColumn<QList<CloudNodePtr>>("k8s_nodes");
    QTest::addColumn<QList<CloudNodePtr>>("local_nodes");
    QTest::addColumn<int>("bound");          // index into aws_nodes of the worksheet's worker; -1 none
    QTest::addColumn<QStringList>("texts");  // "" stands for the local region's long name
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("selected");   // name of the listed record get_selected_node gives

    const auto A = rec("A", aws()), B = rec("B", aws(), false), C = rec("C", aws()), D = rec("D", aws());
    const auto K = rec("K", k8s()), K2 = rec("K2", k8s(), false);
    const QList<CloudRegionPtr> all = {k8s(), aws(), local()};
    QTest::newRow("no region") << QList<CloudRegionPtr>{} << QList<CloudNodePtr>{} << QList<CloudNodePtr>{}
                               << QList<CloudNodePtr>{} << -1 << QStringList{"Please select", "Start New"} << 0 << "";
    // B is not ready and gets no entry, so the selector reads "Please select" 0, A 1, C 2, D 3.
    // `bound` is 3 as well, but that is D's place in aws_nodes, where B does count. K is missing
    // because the worksheet's worker belongs to the other region.
    QTest::newRow("A B C D, D current") << all << QList<CloudNodePtr>{A, B, C, D} << QList<CloudNodePtr>{K}
                                        << QList<CloudNodePtr>{} << 3
                                        << QStringList{"Please select", "US East - A", "US East - C", "US East - D - current",
                                                       "Start New"}
                                        << 3 << "D";
    QTest::newRow("not-ready worker is not current") << all << QList<CloudNodePtr>{A, B, C} << QList<CloudNodePtr>{K}
                                                     << QList<CloudNodePtr>{} << 1
                                                     << QStringList{"Please select", "US East - A", "US East - C", "Start New"}
                                                     << 0 << "";
    // K2 is the cluster's one worker and is not ready, so the cluster adds no entry at all, not
    // even a heading.
    QTest::newRow("no worker: every region, not-ready skipped")
        << all << QList<CloudNodePtr>{A, C} << QList<CloudNodePtr>{K2} << QList<CloudNodePtr>{}
        << -1 << QStringList{"Please select", "US East - A", "US East - C", "Start New"} << 0 << "";
    // The cluster comes before US East because `all` names it first. The empty text is replaced in
    // selector() by the local region's long name.
    QTest::newRow("no worker: regions in order") << all << QList<CloudNodePtr>{A} << QList<CloudNodePtr>{K}
                                                 << QList<CloudNodePtr>{real} << -1
                                                 << QStringList{"Please select", "Cluster EU - K", "US East - A", "", "Start New"}
                                                 << 0 << "";
    // Both local workers are shown under the region's long name, so the two entries read the same
    // and the name L2 appears nowhere. They remain two entries.
    const auto L2 = rec("L2", local());
    QTest::newRow("two local workers") << QList<CloudRegionPtr>{local()} << QList<CloudNodePtr>{} << QList<CloudNodePtr>{}
                                       << QList<CloudNodePtr>{real, L2} << -1
                                       << QStringList{"Please select", "", "", "Start New"} << 0 << "";
}

void TstCloudWorkerConfigDialog::selector()
{
    QFETCH(QList<CloudRegionPtr>, regions);
    QFETCH(QList<CloudNodePtr>, aws_nodes);
    QFETCH(QList<CloudNodePtr>, k8s_nodes);
    QFETCH(QList<CloudNodePtr>, local_nodes);
    QFETCH(int, bound);
    QFETCH(QStringList, texts);
    QFETCH(int, current);
    QFETCH(QString, selected);
    set_inventory(regions, {{aws(), aws_nodes}, {k8s(), k8s_nodes}, {local(), local_nodes}});
    // QFETCH made a local copy, so filling in the blanks leaves the table row as it was. The name
    // is read from the region object, which spares the table from repeating it.
    for (QString &t : texts)
        if (t.isEmpty())
            t = local()->long_name;
    // For a bound row the dialog gets a copy of the listed record, as a worksheet would hold it. A
    // dialog that looked for its worker by pointer would find none and stay on "Please select".
    auto d = make(CloudWorkerConfigTask::CHANGE_NODE, bound >= 0 ? same_instance(aws_nodes[bound]) : nullptr);
    QCOMPARE(entries(*d), texts);
    QCOMPARE(d->ui->cloud_nodes_combo->currentIndex(), current);
    const CloudNodePtr got = d->get_selected_node();
    if (selected.isEmpty()) {
        QVERIFY(!got);
    } else {
        QVERIFY(got);
        QCOMPARE(got->name, selected);
        // The listed record itself, not the worksheet's own.
        QVERIFY(std::find(aws_nodes.begin(), aws_nodes.end(), got) != aws_nodes.end());
        QVERIFY(got != d->node);
    }
    // Choosing "Please select" afterwards gives none and hides the line.
    d->ui->cloud_nodes_combo->setCurrentIndex(d->ui->cloud_nodes_combo->count() > 2 ? 1 : 0);
    // The line before chose the first worker, so that this reset has something to undo. With only
    // two entries index 1 would be "Start New", hence the test for more than two.
    d->_set_selected_node_as_none();
    QCOMPARE(d->ui->cloud_nodes_combo->currentIndex(), 0);
    QVERIFY(!d->get_selected_node());
    QVERIFY(d->ui->selected_node_status_label->isHidden());
}

// Separates moving over "Start New" from choosing it. With an empty inventory one Down key goes
// from "Please select" at index 0 straight to it at index 1.
void TstCloudWorkerConfigDialog::start_new()
{
    ModalBoxDriver boxes;
    // Arrowing onto "Start New" launches nothing and keeps the dialog open.
    set_inventory({}, {});
    {
        auto d = make();
        d->show();
        QComboBox *combo = d->ui->cloud_nodes_combo;
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(combo->currentData().toString(), Dialog::LAUNCH_NEW);
        QVERIFY(d->isVisible());
        QCOMPARE(boxes.count(), 0);
        // Activated with no region at all: the dialog closes as cancelled, then the box.
        boxes.push(ModalAction::press(QMessageBox::Ok));
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        // A key step on a closed QComboBox emits activated() as well, so the dialog has to tell it
        // from a real choice. Letting the event loop turn once keeps the key step apart from the
        // signal sent by hand on the next line.
        QTest::qWait(0);
        // The handler runs within the emit: the dialog is rejected and the message box opened and
        // answered before it returns, which is why the counts can be checked at once. The answer
        // has to be queued beforehand, because a modal box blocks until it is pressed.
        Q_EMIT combo->activated(combo->currentIndex());
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QVERIFY(!d->isVisible());
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text,
                 QStringLiteral("You do not have an active Cloud Worker configuration. Please open settings to configure."));
    }
}

// `hidden` and `emphasised` hold object names from the form. `hidden` is judged against the six
// widgets listed in presentation(), while `emphasised` has to name every bold widget in the whole
// dialog. The task is stored as an int, there being no metatype declared for the enumeration
// above.
void TstCloudWorkerConfigDialog::presentation_data()
{
    QTest::addColumn<int>("task");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text"); // "" the default
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("emphasised");
    QTest::addColumn<bool>("details_open");
    using T = CloudWorkerConfigTask;
    const QString cwc = "Cloud Worker Configuration";
    QTest::newRow("DEFAULT") << int(T::DEFAULT) << cwc << "" << QStringList{} << QStringList{} << false;
    QTest::newRow("UPLOAD_TO_CLOUD")
        << int(T::UPLOAD_TO_CLOUD) << "Move to Cloud"
        << "Please select a Cloud Worker below to upload the data and start using Cloud Worker features right away"
        << QStringList{"data_source_group_box", "sampling_settings_groupbox", "reload_button", "replicate_button",
                       "node_details_button"}
        << QStringList{} << false;
    QTest::newRow("CHANGE_DATA_SOURCE") << int(T::CHANGE_DATA_SOURCE) << cwc << "" << QStringList{}
                                        << QStringList{"data_source_group_box", "data_source_label", "data_source_tool_button"}
                                        << false;
    QTest::newRow("CHANGE_NODE") << int(T::CHANGE_NODE) << cwc << "" << QStringList{}
                                 << QStringList{"cloud_node_settings_group_box", "cloud_nodes_combo"} << false;
    QTest::newRow("CHANGE_ENGINE") << int(T::CHANGE_ENGINE) << cwc << "" << QStringList{}
                                   << QStringList{"advanced_settings_push_button", "selected_advanced_settings_description_label",
                                                  "sampling_settings_groupbox"}
                                   << false;
    QTest::newRow("CHANGE_SAMPLING_SETTINGS") << int(T::CHANGE_SAMPLING_SETTINGS) << cwc << "" << QStringList{}
                                              << QStringList{"sampling_settings_groupbox"} << false;
    // The one row whose panel is open from the start; in the other rows the arrow points right and
    // the details frame is not visible.
    QTest::newRow("VIEW_NODE_DETAILS") << int(T::VIEW_NODE_DETAILS) << cwc << "" << QStringList{}
                                       << QStringList{"node_details_button"} << true;
    QTest::newRow("LOAD_FROM_ORIGINAL_SOURCE")
        << int(T::LOAD_FROM_ORIGINAL_SOURCE) << "Load from original source"
        << "Please select a Cloud Worker below in order to load fresh data and re-apply steps. You can switch to an "
           "entirely new data source as well."
        << QStringList{"reload_button", "node_details_button"}
        << QStringList{"cloud_node_settings_group_box", "cloud_nodes_combo"} << false;
    QTest::newRow("REPLICATE") << int(T::REPLICATE) << cwc << "" << QStringList{} << QStringList{"replicate_button"} << false;
}

void TstCloudWorkerConfigDialog::presentation()
{
    QFETCH(int, task);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, emphasised);
    QFETCH(bool, details_open);
    // The dialog is bound to a listed, ready worker in each row, so differences between the rows
    // come from the task alone.
    set_inventory({local()}, {{local(), {real}}});
    auto d = make(static_cast<CloudWorkerConfigTask>(task), real);
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QCOMPARE(d->windowTitle(), title);
    if (text.isEmpty())
        QVERIFY(d->ui->title_label->text().startsWith(QLatin1String("View and edit the Cloud Worker configuration")));
    else
        QCOMPARE(d->ui->title_label->text(), text);
    const QStringList all = {"data_source_group_box", "sampling_settings_groupbox", "cloud_node_settings_group_box",
                             "reload_button", "replicate_button", "node_details_button"};
    for (const QString &name : all) {
        auto *w = d->findChild<QWidget *>(name);
        QVERIFY2(w, qPrintable(name));
        // isHidden() speaks of the widget's own state, not of its parents'. A widget that merely
        // sits in a hidden box is not reported, so the table has to name just those the dialog
        // hides themselves.
        QCOMPARE(w->isHidden(), hidden.contains(name));
    }
    QVERIFY(d->ui->buttonBox->isVisible());
    // Collects every bold widget rather than testing the expected ones, so emphasis on a widget
    // the table does not name fails too. Both lists are sorted because findChildren() follows the
    // object tree, not the order in the table.
    QStringList lit;
    for (QWidget *w : d->findChildren<QWidget *>())
        if (highlighted(w))
            lit << w->objectName();
    std::sort(lit.begin(), lit.end());
    std::sort(emphasised.begin(), emphasised.end());
    QCOMPARE(lit, emphasised);
    QCOMPARE(d->is_node_details_visible(), details_open);
    QCOMPARE(d->ui->cloud_node_details_frame->isVisible(), details_open);
    QCOMPARE(d->ui->node_details_button->arrowType(), details_open ? Qt::DownArrow : Qt::RightArrow);
}

void TstCloudWorkerConfigDialog::status_line_data()
{
    QTest::addColumn<CloudNodePtr>("node");
    QTest::addColumn<QString>("line"); // "" hidden
    auto w1 = rec("w-1", aws());
    w1->free_mem_gb = 12.5;
    w1->free_mem_percentage = 39.1;
    auto whole = rec("w-2", aws());
    whole->free_mem_gb = 12;
    // 12 and 12.0 are the same double, so the record carries a flag to say the figure is whole,
    // and the line then reads "12GB". The percentage keeps its decimal: 40.0 is written "40.0%".
    whole->free_mem_gb_is_whole = true;
    whole->free_mem_percentage = 40.0;
    // The record's name must not reach the line: a worker in the local container region goes by
    // the region's long name.
    auto loc = rec("ignored", local());
    loc->free_mem_gb = 3.25;
    loc->free_mem_percentage = 10.5;
    QTest::newRow("worker") << w1 << "w-1 has 12.5GB free memory (39.1%)";
    QTest::newRow("whole gigabytes") << whole << "w-2 has 12GB free memory (40.0%)";
    QTest::newRow("local container: the region's name")
        << loc << local()->long_name + QStringLiteral(" has 3.25GB free memory (10.5%)");
    QTest::newRow("none") << CloudNodePtr() << "";
    // Figures not fetched yet show no blanks in their place.
    QTest::newRow("figures not known yet") << rec("w-3", aws()) << "";
    // With the percentage unset the brackets go as well, so the line ends after "free memory"
    // instead of showing an empty pair.
    auto no_pct = rec("w-4", aws());
    no_pct->free_mem_gb = 4;
    no_pct->free_mem_gb_is_whole = true;
    QTest::newRow("gigabytes without a percentage") << no_pct << "w-4 has 4GB free memory";
}

// The layouts differ between these tasks. "Move to Cloud" hides the data source and sampling
// boxes, so its dialog has less in it to take up a change in height than the other two.
void TstCloudWorkerConfigDialog::ok_stays_when_the_status_line_shows_data()
{
    QTest::addColumn<int>("task");
    QTest::newRow("default") << int(CloudWorkerConfigTask::DEFAULT);
    QTest::newRow("Move to Cloud") << int(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    QTest::newRow("change worker") << int(CloudWorkerConfigTask::CHANGE_NODE);
}

// Choosing a worker shows its status line; OK and the dialog stay where they were, and again
// when the line goes. The choice is made as a user makes it, with keys on the selector.
void TstCloudWorkerConfigDialog::ok_stays_when_the_status_line_shows()
{
    QFETCH(int, task);
    // A line wider than the dialog as it opened.
    auto w1 = rec("analytics-worker-eu-west-1-large-memory-optimised-for-wide-tables", aws());
    w1->free_mem_gb = 18.45;
    w1->free_mem_percentage = 78.38;
    // Not ready, so it gets no entry in the selector: the keys pass "Please select", w1, w3 and
    // "Start New". It is shown by the direct calls in the second loop instead.
    auto w2 = rec("w-2", aws(), false);
    // A line of words that wraps past the room the line keeps.
    auto w3 = rec("analytics worker of the west region with large memory kept for the wide tables of the team", aws());
    w3->free_mem_gb = 2.5;
    w3->free_mem_percentage = 10.25;
    set_inventory({aws()}, {{aws(), {w1, w2, w3}}});
    auto d = make(CloudWorkerConfigTask(task));
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QPushButton *ok = d->ui->buttonBox->button(QDialogButtonBox::Ok);
    QVERIFY(ok);
    // Pending events are handled first, so that a layout still under way cannot hide a shift. The
    // rectangle is in the dialog's own coordinates, so a move of the window does not count, but a
    // change in the button's place or size does.
    auto where = [&] {
        QApplication::processEvents();
        return QRect(ok->mapTo(d.get(), QPoint()), ok->size());
    };
    const QRect before = where();
    const QSize size = d->size();
    QComboBox *combo = d->ui->cloud_nodes_combo;
    combo->setFocus();
    // The window system may grant focus some time after setFocus(), and the keys below go to
    // whichever widget has it. Without the wait the first ones could miss the selector.
    QTRY_COMPARE(QApplication::focusWidget(), combo);
    // Home goes to index 0 and each Down moves one further, so `i` keeps step with the current
    // entry. "Start New" is passed over for the comparison; reaching it by key launches nothing.
    for (int i = 0; i < combo->count(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), i == 0 ? Qt::Key_Home : Qt::Key_Down);
        if (combo->currentText().startsWith(QStringLiteral("Start New")))
            continue;
        QCOMPARE(where(), before);
        QCOMPARE(d->size(), size);
    }
    // Calls the update directly, which reaches w2 and also the null node that takes the line away
    // again. With the null last, the loop covers both the appearing and the disappearing of the
    // line.
    for (const CloudNodePtr &n : {w1, w2, w3, CloudNodePtr()}) {
        d->_update_selected_node_info(n);
        // A line is expected for each real record, w2 included: it has no figures, but it is
        // stopped, and that is worth a line. A ready worker without figures has none, as
        // status_line_data() shows.
        QCOMPARE(d->ui->selected_node_status_label->isHidden(), !n);
        QCOMPARE(where(), before);
        // What the line cannot show is in its tooltip, whole; its text stays whole.
        if (n == w3) {
            // Polled, as the tooltip may follow only once the label has been laid out at its final
            // width.
            QTRY_VERIFY2(d->ui->selected_node_status_label->toolTip().contains(n->name),
                         qPrintable(d->ui->selected_node_status_label->toolTip()));
            QVERIFY(d->ui->selected_node_status_label->text().contains(n->name));
        }
        QCOMPARE(d->size(), size);
    }
}

void TstCloudWorkerConfigDialog::status_line()
{
    QFETCH(CloudNodePtr, node);
    QFETCH(QString, line);
    set_inventory({}, {});
    auto d = make();
    // The label starts with a stale text and visible. A row that expects no line thus proves that
    // the text is cleared and the label hidden, which an untouched label would pass without any
    // work done.
    d->ui->selected_node_status_label->setText(QStringLiteral("old"));
    d->ui->selected_node_status_label->show();
    d->_update_selected_node_info(node);
    QCOMPARE(d->ui->selected_node_status_label->text(), line);
    QCOMPARE(d->ui->selected_node_status_label->isHidden(), line.isEmpty());
    QCOMPARE(d->ui->selected_node_status_label->textFormat(), Qt::PlainText);
}

// The nine values are listed in the order in which details_rows() reads the labels, and a figure
// that is not known is an empty text. The records have no GPU count set, which shows as "0" and
// not as a blank.
void TstCloudWorkerConfigDialog::details_rows_data()
{
    QTest::addColumn<CloudNodePtr>("node");
    QTest::addColumn<std::optional<int>>("worker_id");
    // cpu, gpu, total, free, free %, workers, process id, os pid, memory used
    QTest::addColumn<QStringList>("values");
    auto base = [](double memory_gb) {
        auto n = rec("w-1", aws());
        n->instance_type_def.instance_type = QStringLiteral("m5.xlarge");
        n->instance_type_def.cpu_count = 4;
        n->instance_type_def.memory_gb = memory_gb;
        n->version = QStringLiteral("1.2.0");
        return n;
    };
    // Adds statistics to a base record. Only worker id 5 is in the list, so the process id and its
    // memory belong to that id alone. Free memory and the number of workers are fields of the node
    // itself, so they show whatever id is asked for.
    auto with_stat = [&](double memory_gb, std::optional<qint64> pid, std::optional<qint64> rss) {
        auto n = base(memory_gb);
        CloudNode::SystemStat s;
        s.worker_id_list = {5};
        s.process_id = pid;
        s.process_rss_bytes = rss;
        n->system_stat = s;
        n->free_mem_bytes = 2147483648LL;
        n->workers_count = 2;
        return n;
    };
    // The expected byte texts come from the same helper library the application uses, so these
    // rows check which figure lands in which label and leave the wording of units aside.
    const QString two_gb = TextUtil::bytes_to_text(2147483648LL), rss = TextUtil::bytes_to_text(1048576);
    // 2147483648 bytes are 2 GiB, and 2 of 16 is 12.5 percent, shown as "12".
    QTest::newRow("2 GiB free of 16 GB") << with_stat(16, 42, 1048576) << std::optional<int>(5)
                                         << QStringList{"4", "0", "16 GB", two_gb, "12", "2", "5", "42", rss};
    // 2 of 15.5 is about 12.9 percent and still shows "12": the fraction is cut off, not rounded.
    // The total keeps its fraction here, while 16 is written without one.
    QTest::newRow("a fraction of a gigabyte") << with_stat(15.5, 42, 1048576) << std::optional<int>(5)
                                              << QStringList{"4", "0", "15.5 GB", two_gb, "12", "2", "5", "42", rss};
    // With no statistics the memory, worker and process figures stay blank, yet the id 5 is shown,
    // since it comes from the dialog's argument and not from the node.
    QTest::newRow("no statistics") << base(16) << std::optional<int>(5)
                                   << QStringList{"4", "0", "16 GB", "", "", "", "5", "", ""};
    QTest::newRow("no worker id") << with_stat(16, 42, 1048576) << std::optional<int>()
                                  << QStringList{"4", "0", "16 GB", two_gb, "12", "2", "", "", ""};
    // The id 9 is shown as given, but it is not in the worker's list, so its process id and memory
    // are blank. Figures of id 5 must not be shown in their place.
    QTest::newRow("an id the worker does not hold") << with_stat(16, 42, 1048576) << std::optional<int>(9)
                                                    << QStringList{"4", "0", "16 GB", two_gb, "12", "2", "9", "", ""};
    QTest::newRow("pid without memory") << with_stat(16, 42, std::nullopt) << std::optional<int>(5)
                                        << QStringList{"4", "0", "16 GB", two_gb, "12", "2", "5", "42", ""};
    // A total of 0 leaves no share to work out, so the percentage is blank, where a division would
    // have no usable result. The free memory itself is still shown.
    QTest::newRow("memory_gb 0") << with_stat(0, 42, 1048576) << std::optional<int>(5)
                                 << QStringList{"4", "0", "0 GB", two_gb, "", "2", "5", "42", rss};
}

void TstCloudWorkerConfigDialog::details_rows()
{
    QFETCH(CloudNodePtr, node);
    QFETCH(std::optional<int>, worker_id);
    QFETCH(QStringList, values);
    set_inventory({aws()}, {{aws(), {node}}});
    auto d = make(CloudWorkerConfigTask::VIEW_NODE_DETAILS, node, worker_id);
    const auto &u = *d->ui;
    // These six are the same in each row because the records share one base. The region label
    // gives the region's short name, "us-east-1", not the long name the selector uses.
    QCOMPARE(QStringList({u.region_name_value_label->text(), u.cloud_node_name_value_label->text(),
                          u.instance_id_value_label->text(), u.instance_type_value_label->text(),
                          u.cloud_node_state_value_label->text(), u.node_version_value_label->text()}),
             QStringList({"us-east-1", "w-1", "i-w-1", "m5.xlarge", velmoracore::node_state_text(node->state), "1.2.0"}));
    QCOMPARE(QStringList({u.cpu_value_label->text(), u.gpu_value_label->text(), u.total_memory_value_label->text(),
                          u.free_memory_value_label->text(), u.free_memory_percentage_value_label->text(),
                          u.workers_value_label->text(), u.worker_id_value_label->text(), u.process_id_value_label->text(),
                          u.worker_memory_value_label->text()}),
             values);
    // Picks the labels by the end of their object name, so a value label added to the panel later
    // is held to plain text without a change here.
    for (QLabel *l : d->ui->cloud_node_details_frame->findChildren<QLabel *>())
        if (l->objectName().endsWith(QLatin1String("_value_label")))
            QCOMPARE(l->textFormat(), Qt::PlainText);
}

void TstCloudWorkerConfigDialog::details_from_the_real_worker()
{
    // A worker process on the real worker, then a statistics refresh.
    auto [client, id, result] = velmoracore::api_manager_glbl().create_worker(real);
    QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
    // A refresh stores a new record with the figures; the one given stays as it was.
    CloudNodePtr fresh;
    // The new record comes back through the second argument. `fresh` has to be listed and bound
    // from here on, as `real` was not given the statistics.
    QVERIFY(velmoracore::cloud_manager_glbl().refresh_node(real, &fresh).success);
    QVERIFY(fresh && fresh->system_stat);
    set_inventory({local()}, {{local(), {fresh}}});
    auto d = make(CloudWorkerConfigTask::VIEW_NODE_DETAILS, fresh, id);
    const auto &u = *d->ui;
    QCOMPARE(u.instance_type_value_label->text(), QStringLiteral("local.container"));
    // The worker runs on this machine, so the processor count it reports has to match what the
    // system tells the test.
    QCOMPARE(u.cpu_value_label->text(), QString::number(sysconf(_SC_NPROCESSORS_ONLN)));
    // Total memory is the test worker's fixed figure; free memory is a byte text of the share it
    // reports, whatever the machine has.
    const double total_gb = u.total_memory_value_label->text().chopped(3).toDouble();
    // chopped(3) takes off the " GB", so "16 GB" becomes 16. The small tolerance is for the digits
    // lost when the figure was turned into text.
    QVERIFY(std::abs(total_gb - double(velmoratest::WorkerFigures{}.total_mem_bytes) / (1024.0 * 1024 * 1024)) < 0.01);
    QVERIFY(!u.free_memory_value_label->text().isEmpty());
    const int pct = u.free_memory_percentage_value_label->text().toInt();
    const double fixed_pct = velmoratest::WorkerFigures{}.free_mem_percentage;
    // The label holds a whole number with its fraction cut off, so it can lie almost one below the
    // exact share, as 12.9 becomes 12. A difference of up to 1 is therefore accepted.
    QVERIFY2(std::abs(pct - fixed_pct) <= 1, qPrintable(QString::number(pct) + " vs " + QString::number(fixed_pct)));
    QCOMPARE(u.worker_id_value_label->text(), QString::number(id));
    QCOMPARE(u.process_id_value_label->text(), QString::number(worker.pid()));
    QVERIFY(!u.worker_memory_value_label->text().isEmpty());
    QCOMPARE(u.workers_value_label->text(), QString::number(fresh->system_stat->worker_id_list.size()));
    // An id the worker does not hold has no process figures.
    QCOMPARE(fresh->get_worker_stat(id + 1000), (std::pair<std::optional<qint64>, std::optional<qint64>>()));
}

// The panel turns at the press of the button, not at its release. Press and release are sent apart
// to show that the release does not turn it back, and a second press closes the panel. The dialog
// also has to grow taller to make room when it opens.
void TstCloudWorkerConfigDialog::toggle_on_press()
{
    set_inventory({}, {});
    auto d = make();
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QVERIFY(!d->is_node_details_visible());
    const int closed_height = d->height();
    QTest::mousePress(d->ui->node_details_button, Qt::LeftButton);
    QVERIFY(d->is_node_details_visible());
    QVERIFY(d->ui->cloud_node_details_frame->isVisible());
    QVERIFY(d->height() > closed_height);
    QTest::mouseRelease(d->ui->node_details_button, Qt::LeftButton);
    QVERIFY(d->is_node_details_visible());
    QTest::mousePress(d->ui->node_details_button, Qt::LeftButton);
    QVERIFY(!d->is_node_details_visible());
    QVERIFY(!d->ui->cloud_node_details_frame->isVisible());
    QTest::mouseRelease(d->ui->node_details_button, Qt::LeftButton);
}

// `calls` is how often the OK handler runs: once for each way of accepting, not at all when the
// dialog is rejected. Reload and Replicate accept as OK does and differ by the flag they leave
// set.
void TstCloudWorkerConfigDialog::outcome_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("reload");
    QTest::addColumn<bool>("replicate");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("calls");
    QTest::newRow("OK") << "ok" << false << false << int(QDialog::Accepted) << 1;
    QTest::newRow("Reload") << "reload" << true << false << int(QDialog::Accepted) << 1;
    QTest::newRow("Replicate") << "replicate" << false << true << int(QDialog::Accepted) << 1;
    QTest::newRow("Cancel") << "cancel" << false << false << int(QDialog::Rejected) << 0;
    QTest::newRow("Escape") << "escape" << false << false << int(QDialog::Rejected) << 0;
    QTest::newRow("close") << "close" << false << false << int(QDialog::Rejected) << 0;
}

void TstCloudWorkerConfigDialog::outcome()
{
    QFETCH(QString, how);
    QFETCH(bool, reload);
    QFETCH(bool, replicate);
    QFETCH(int, result);
    QFETCH(int, calls);
    set_inventory({local()}, {{local(), {real}}});
    int called = 0;
    bool exec_returned = false, hidden_in_handler = false;
    // The dialog is opened for REPLICATE in each row, yet only the Replicate button may set the
    // flag; the OK row expects it to stay false. The handler notes whether the dialog was already
    // hidden and accepted while exec() had not returned, which is the moment a caller may act on.
    auto d = make(CloudWorkerConfigTask::REPLICATE, real, std::nullopt, [&](Dialog *dlg) {
        ++called;
        hidden_in_handler = !dlg->isVisible() && dlg->result() == QDialog::Accepted && !exec_returned;
    });
    // Queued before exec(), which blocks. The timer fires once the dialog's own event loop is
    // running, and as the dialog is its context it is dropped should the dialog go first.
    QTimer::singleShot(0, d.get(), [&]() {
        if (how == "ok")
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        else if (how == "reload")
            d->ui->reload_button->click();
        else if (how == "replicate")
            d->ui->replicate_button->click();
        else if (how == "cancel")
            d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        else if (how == "escape")
            QTest::keyClick(d.get(), Qt::Key_Escape);
        else
            d->close();
    });
    const int code = d->exec();
    exec_returned = true;
    QCOMPARE(code, result);
    QCOMPARE(called, calls);
    QCOMPARE(d->reload_requested, reload);
    QCOMPARE(d->replicate_requested, replicate);
    if (calls)
        QVERIFY(hidden_in_handler);
    // The choice can still be read after the dialog has closed, also when it was cancelled.
    QCOMPARE(d->get_selected_node(), real);
}

// Moving data needs a target, so OK without a worker is answered with a box and has no other
// effect: the dialog stays open, the handler is not called and the task is unchanged. The press
// for the box is queued at the start because click() does not return until the box is answered.
void TstCloudWorkerConfigDialog::upload_without_worker_refused()
{
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::Ok)});
    set_inventory({local()}, {{local(), {real}}});
    int called = 0;
    auto d = make(CloudWorkerConfigTask::UPLOAD_TO_CLOUD, nullptr, std::nullopt, [&](Dialog *) { ++called; });
    d->show();
    QVERIFY(!d->get_selected_node());
    d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text, QStringLiteral("Please select a Cloud Worker to move the data to."));
    QVERIFY(d->isVisible());
    QCOMPARE(called, 0);
    QCOMPARE(d->task, CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    // With a worker chosen the same OK goes through.
    d->ui->cloud_nodes_combo->setCurrentIndex(1);
    // Index 1 is `real`, the first entry after "Please select". Only one box press was queued, so
    // this OK has to go through without another box.
    d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(called, 1);
    QCOMPARE(d->result(), int(QDialog::Accepted));
}

void TstCloudWorkerConfigDialog::picker()
{
    set_inventory({local(), aws()}, {{local(), {real}}, {aws(), {rec("A", aws())}}});
    Explore2ResultBasePtr answer;
    QList<std::optional<QList<CloudRegionPtr>>> asked;
    QStringList ok_texts;
    // The callback returns whatever `answer` holds at the time of the click, so each step sets it
    // first and null stands for a cancelled picker. `asked` keeps the regions passed with each
    // call, where an empty optional means no limit.
    set_exp2_picker([&](QWidget *, const Explore2Task &t) {
        asked << t.regions;
        ok_texts << t.ok_button_text;
        return answer;
    });
    auto d = make(CloudWorkerConfigTask::DEFAULT, real, std::nullopt);
    // Opens the panel up front, so the steps below can tell a panel left alone from one that was
    // closed.
    d->_show_cloud_node_details();
    const auto conn_before = d->conn_conf;
    const auto settings_before = d->get_selected_sampling_settings();
    const QSize size_before = d->size();

    // Cancelled: nothing changes. A chosen worker limits the picker to its region.
    d->ui->data_source_tool_button->click();
    // click() runs the handler and the test picker before it returns, so the results can be
    // compared without waiting.
    QCOMPARE(asked.size(), 1);
    QCOMPARE(ok_texts.last(), QStringLiteral("Select"));
    QVERIFY(asked.last() && asked.last()->size() == 1 && asked.last()->first() == local());
    QCOMPARE(d->conn_conf, conn_before);
    QCOMPARE(d->get_selected_sampling_settings(), settings_before);
    QCOMPARE(d->get_selected_node(), real);
    QVERIFY(d->is_node_details_visible());
    QCOMPARE(d->size(), size_before);

    // A source of another kind keeps the selection and the panel.
    auto s3 = std::make_shared<velmoracore::S3ConnConf>(QStringLiteral("bucket/x.csv"));
    velmoracore::SamplingSettings picked_settings;
    picked_settings.sample_size_app = 5;
    // The source was picked from the AWS region while the chosen worker is the local one. The
    // worker stays selected all the same; the region of the result does not move the selector.
    answer = std::make_shared<Explore2Result>(s3, aws(), nullptr, nullptr,
                                              std::make_shared<velmoracore::SamplingSettings>(picked_settings));
    d->ui->data_source_tool_button->click();
    QCOMPARE(d->conn_conf, velmoracore::ConnConfPtr(s3));
    QCOMPARE(d->ui->data_source_label->text(), s3->friendly_long_desc());
    QCOMPARE(d->get_selected_sampling_settings(), std::optional<velmoracore::SamplingSettings>(picked_settings));
    QCOMPARE(d->get_selected_node(), real);
    QVERIFY(d->is_node_details_visible());

    // A local file resets the selector and closes the panel; without settings the editor keeps its own.
    auto file = std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/tmp/other.csv"));
    // This result carries no sampling settings. The dialog's own pointer to picked settings
    // becomes null, but the editor still holds the sample size of 5 from the step before, and that
    // is what get_selected_sampling_settings() returns.
    answer = std::make_shared<Explore2Result>(file, local());
    d->ui->data_source_tool_button->click();
    QCOMPARE(d->conn_conf, velmoracore::ConnConfPtr(file));
    QVERIFY(!d->get_selected_node());
    QCOMPARE(d->ui->cloud_nodes_combo->currentIndex(), 0);
    QVERIFY(!d->is_node_details_visible());
    QVERIFY(!d->_sampling_settings);
    QCOMPARE(d->get_selected_sampling_settings(), std::optional<velmoracore::SamplingSettings>(picked_settings));
    // With no worker chosen the picker offers every region.
    d->ui->data_source_tool_button->click();
    QVERIFY(!asked.last());
    // Four clicks and three accepted sources later there is still one editor, so a change of
    // source updates it and leaves no second one behind.
    QCOMPARE(d->findChildren<SamplingSettingsWidget *>().size(), 1);
}

// The application's own local worker, stopped: the selector offers it, choosing it starts it,
// and once it is ready the same entry stays chosen and OK takes it.
void TstCloudWorkerConfigDialog::stopped_local_worker_offered_and_started()
{
    auto &cm = velmoracore::cloud_manager_glbl();
    // Returns an error text, empty when the worker has started. This is the application's own
    // local worker, a different one from the fixture the other cases use.
    const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    cm.stop_local_worker();
    // Refreshes the list after the stop, so that the dialog built below finds the worker recorded
    // as stopped. Stopped cloud workers get no entry, but this one does, with a suffix that says
    // so.
    QVERIFY(cm.refresh_node_list(cm.local_region()).success);
    CloudAppManagerFactory::get_singleton().set_region_list({cm.local_region()});
    const QString name = cm.local_region()->long_name;

    // No answer is queued, as no box is expected. The records are searched at the end for a
    // failure to start.
    ModalBoxDriver boxes;
    int called = 0;
    auto d = make(CloudWorkerConfigTask::UPLOAD_TO_CLOUD, nullptr, std::nullopt, [&](Dialog *) { ++called; });
    d->show();
    QCOMPARE(entries(*d), (QStringList{"Please select", name + Dialog::STOPPED_SUFFIX, "Start New"}));
    QComboBox *combo = d->ui->cloud_nodes_combo;
    // Arrowing onto it starts nothing; choosing it does.
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentIndex(), 1);
    QVERIFY(!cm.local_worker_running());
    QVERIFY(d->ui->selected_node_status_label->text().contains(QStringLiteral("stopped")));
    QTest::qWait(0);
    Q_EMIT combo->activated(1);
    // The entry changes to its starting suffix within the signal, before the worker runs. The two
    // waits below then follow it in stages: first the process is running, then the suffix goes
    // because the worker is listed as ready.
    QCOMPARE(combo->itemText(1), name + Dialog::STARTING_SUFFIX);
    QTRY_VERIFY_WITH_TIMEOUT(cm.local_worker_running(), velmora_test::wait_ms());
    QTRY_COMPARE_WITH_TIMEOUT(combo->itemText(1), name, velmora_test::wait_ms());
    QCOMPARE(combo->currentIndex(), 1);
    const CloudNodePtr chosen = d->get_selected_node();
    // The dialog has to give the ready record by now; one still marked as stopped would let OK
    // accept a worker that cannot take the data.
    QVERIFY(chosen && chosen->ready);
    d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(called, 1);
    QCOMPARE(d->result(), int(QDialog::Accepted));
    for (const auto &b : boxes.records())
        QVERIFY2(!b.text.contains(QStringLiteral("Could not")), qPrintable(b.text));
    // Ends the process this case started, so that later cases do not find it running.
    cm.stop_local_worker();
}

// A worker's figures from before its Stop never show while it starts again: the line says it
// starts, then gives the figures the started worker reports, if any yet.
void TstCloudWorkerConfigDialog::stopped_worker_figures_dropped()
{
    auto &cm = velmoracore::cloud_manager_glbl();
    const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QVERIFY(cm.refresh_node_list(cm.local_region()).success);
    CloudAppManagerFactory::get_singleton().set_region_list({cm.local_region()});
    // Figures no machine reports, as the running worker's last ones.
    const CloudNodePtr running = cm.local_node();
    running->free_mem_gb = 1234.56;
    running->free_mem_percentage = 66.06;
    running->free_mem_bytes = qint64(1234.56 * 1024 * 1024 * 1024);
    const QString name = cm.local_region()->long_name;
    {
        auto d = make(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        d->show();
        d->ui->cloud_nodes_combo->setCurrentIndex(1);
        QCOMPARE(d->ui->selected_node_status_label->text(), name + QStringLiteral(" has 1234.56GB free memory (66.06%)"));
    }

    // Goes through the manager the application uses for a stop. The figures are gone from the same
    // record as soon as the call returns, while the stop itself takes time and is waited for.
    CloudAppManagerFactory::get_singleton().stop_node(running);
    QVERIFY(!running->free_mem_gb && !running->free_mem_percentage && !running->free_mem_bytes);
    QTRY_VERIFY_WITH_TIMEOUT(!cm.local_worker_running() && cm.local_node()->state == velmoracore::NodeState::STOPPED, velmora_test::wait_ms());
    QVERIFY(cm.refresh_node_list(cm.local_region()).success);

    ModalBoxDriver boxes;
    auto d = make(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    d->show();
    QComboBox *combo = d->ui->cloud_nodes_combo;
    QCOMPARE(combo->itemText(1), name + Dialog::STOPPED_SUFFIX);
    combo->setCurrentIndex(1);
    QCOMPARE(d->ui->selected_node_status_label->text(), name + QStringLiteral(" is stopped: choosing it starts it"));
    Q_EMIT combo->activated(1);
    QCOMPARE(d->ui->selected_node_status_label->text(), name + QStringLiteral(" is starting.."));
    // Every line shown until the started worker is listed ready.
    QStringList lines;
    // The macro evaluates its expression again at each poll, so the comma expression adds the
    // current line to the list and then tests the entry. The outer parentheses keep the comma from
    // splitting the macro's arguments. The list holds the lines seen at the polls, and one more is
    // added after the wait.
    QTRY_VERIFY_WITH_TIMEOUT((lines << d->ui->selected_node_status_label->text(), combo->itemText(1) == name), velmora_test::wait_ms());
    lines << d->ui->selected_node_status_label->text();
    for (const QString &line : lines)
        QVERIFY2(!line.contains(QStringLiteral("1234.56")) && !line.contains(QStringLiteral("66.06")), qPrintable(line));
    // The figure may still be unset at this point. An empty optional does not equal 1234.56, so
    // that passes, as does a new figure from the started worker.
    QVERIFY(d->get_selected_node() && !(d->get_selected_node()->free_mem_gb == 1234.56));
    cm.stop_local_worker();
}

// The selector and its open list show every entry whole, also one listed after the dialog
// opened, and the chosen worker's figures reach its status line when they arrive.
void TstCloudWorkerConfigDialog::selector_shows_whole_entries()
{
    set_inventory({aws()}, {{aws(), {rec("w-1", aws())}}});
    auto d = make(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QComboBox *combo = d->ui->cloud_nodes_combo;
    const CloudNodePtr later = rec("a-worker-with-a-much-longer-name-than-the-first-one", aws());
    velmoracore::cloud_manager_glbl().store_node_list(aws(), {rec("w-1", aws()), later});
    // Stands in for the notice that a region's workers have changed, sent after the new list is
    // stored so that the open dialog reads the longer one.
    CloudAppManagerFactory::get_singleton().events->on_cloud_nodes_changed(aws());
    const QString longest = aws()->long_name + QStringLiteral(" - ") + later->name;
    // "Please select" is 0 and w-1 is 1, so the late worker is 2. value() gives an empty text if
    // the entry is missing, which fails the comparison instead of reading past the end.
    QCOMPARE(entries(*d).value(2), longest);
    // Lets the layout settle, so that the width measured below is the one the selector has after
    // the long entry arrived.
    QCoreApplication::processEvents();
    combo->setCurrentIndex(2);
    // The label's room as the style paints it: the edit field less the icon.
    QStyleOptionComboBox opt;
    opt.initFrom(combo);
    opt.editable = false;
    const int room = combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo).width() -
                     combo->iconSize().width() - 4;
    const int text = combo->fontMetrics().horizontalAdvance(longest);
    QVERIFY2(room >= text, qPrintable(QStringLiteral("%1 < %2").arg(room).arg(text)));
    combo->showPopup();
    QTRY_VERIFY(combo->view()->isVisible());
    // The open list is as wide as the selector: its entry has the same room.
    QVERIFY(combo->view()->window()->width() >= combo->width());
    // The list's delegate adds the menu item's room to the text's own width.
    QStyleOptionViewItem item;
    item.initFrom(combo->view());
    item.rect = QRect(0, 0, combo->view()->fontMetrics().horizontalAdvance(longest), combo->view()->fontMetrics().height());
    // Asks the delegate what the long entry needs with its margins and compares that with the
    // viewport, the part of the list that is really drawn in. The bare text width would be too
    // small a measure.
    const int item_width = combo->view()->itemDelegate()->sizeHint(item, combo->model()->index(2, 0)).width();
    QVERIFY2(combo->view()->viewport()->width() >= item_width,
             qPrintable(QStringLiteral("%1 < %2").arg(combo->view()->viewport()->width()).arg(item_width)));
    combo->hidePopup();

    // Figures fetched later reach the line of the chosen worker.
    QVERIFY(d->ui->selected_node_status_label->isHidden());
    // Another object with the same name, and so with the same instance id. The dialog has to
    // recognise its chosen worker by that and show the new figures, though it holds a different
    // pointer.
    auto fresh = rec(later->name, aws());
    fresh->free_mem_gb = 2.5;
    fresh->free_mem_percentage = 50.0;
    CloudAppManagerFactory::get_singleton().events->on_node_refreshed(fresh);
    QCOMPARE(d->ui->selected_node_status_label->text(), later->name + QStringLiteral(" has 2.5GB free memory (50.0%)"));
    QVERIFY(!d->ui->selected_node_status_label->isHidden());
}

// Writes a main() with a QApplication, which the dialogs need. The class is declared in a source
// file, so its generated meta-object code is included below it.
QTEST_MAIN(TstCloudWorkerConfigDialog)
#include "tst_cloud_worker_config_dialog.moc"
