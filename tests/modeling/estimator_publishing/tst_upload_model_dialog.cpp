// The model deployment dialog through a test picker and a scripted region: its two modes and
// rows, the help buttons, the definition-file and prefix or model picks, the deployments
// listing (a stale one dropped), the checks on OK, the creation task with the dialog locked,
// and the whole flow from the dialog to the model API's address.
#include "modeling/estimator_publishing/estimator_publishing_tasks.h"
#include "modeling/estimator_publishing/model_files_upload_with_dialog.h"
#include "modeling/estimator_publishing/upload_model_dialog.h"
#include "modeling/region_peer.h"

#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_coordinator.h"
#include "core/base/core_def.h"
#include "core/base/core_def_model.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "forms/estimator_publish_form/estimator_publish_form.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "support/held_status_line.h"
#include "support/main_win_fixture.h"
#include "support/button_places.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>

using namespace velmora;
using namespace velmoracore;
using velmora::test::ModalBoxDriver;
using velmoratest::RegionPeer;

namespace {

// Stands in for the user at the picker. Answers are handed out first in, first out, one for each
// time a picker is opened, so a test queues an answer before the click that needs it.
struct Picker {
    // An empty queue acts as a cancelled pick: the scripted picker then returns a null result.
    std::deque<Explore2ResultBasePtr> answers;
    // Copies of the requests in the order they were made. A request is stored before its answer is
    // looked up, so cancelled picks are recorded too.
    QList<std::shared_ptr<Explore2Task>> tasks;
};
// A function-local static lets the captureless picker callback and the test cases share one
// script. It outlives each case, which is why init() empties both lists.
Picker &picker()
{
    static Picker p;
    return p;
}

Explore2ResultBasePtr local_file(const QString &path)
{
    return std::make_shared<Explore2Result>(std::make_shared<LocalFileConnConf>(path), CloudRegions::get_local_region());
}

// The instance id set here is what definition_file_picks expects back in the picker's list of
// allowed workers.
std::shared_ptr<CloudNode> some_worker()
{
    auto n = std::make_shared<CloudNode>();
    n->instance_id = QStringLiteral("i-worker-1");
    n->name = QStringLiteral("builder");
    return n;
}

// The model that already exists in these tests. Its name "churn" and id "m-7" differ from the
// proposed name "churn-model" and from the "m-new" of a created model, so a check can tell which
// one the dialog holds.
ModelMeta churn() { return {QStringLiteral("m-7"), QStringLiteral("churn"), {QStringLiteral("models/marketing"), QStringLiteral("pk-1")}}; }

// Parent folders are made first because QFile does not create them. A file that cannot be opened
// ends the whole run through qFatal, so no case goes on without its input.
void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// Keeps the combo's order, so a comparison with this list checks the order of the entries as well
// as their texts.
QStringList items(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

} // namespace

// The window, the box driver, the two peers and the picker script are shared by every case.
// initTestCase() builds them once, and init() brings the peers and the script back to a known
// state before each case and each data row.
class TstUploadModelDialog : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    // Its count is not reset between cases. Tests therefore take the count first and compare with
    // that value plus the boxes they expect.
    std::unique_ptr<ModalBoxDriver> driver;
    RegionPeer peer_a;
    RegionPeer peer_b;
    std::shared_ptr<K8sRegion> region_a;
    std::shared_ptr<K8sRegion> region_b;
    QString model_conf;

    // The dialog is shown rather than executed, so the call returns at once and the test drives it
    // step by step. The caller owns it, and it goes away at the end of the case even if a check
    // fails early.
    std::unique_ptr<UploadModelDialog> dialog(CloudNodePtr node = nullptr, std::optional<QString> path = std::nullopt,
                                              std::optional<QString> name = std::nullopt)
    {
        auto d = std::make_unique<UploadModelDialog>(win.get(), std::move(node), std::move(path), std::move(name));
        d->show();
        return d;
    }
    // A dialog with a local definition file and a prefix picked, its deployments listed.
    std::unique_ptr<UploadModelDialog> ready_dialog()
    {
        auto d = dialog();
        picker().answers.push_back(local_file(model_conf));
        d->ui->model_conf_path_select_tool_button->click();
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/marketing", "pk-1"}));
        d->ui->model_prefix_select_tool_button->click();
        // The QTRY macros contain a bare return, which does not compile in a function that returns
        // a value, hence the lambda around it. On a timeout the failure is recorded but the dialog
        // is still returned. The 2 stands for the Test and Production entries set in init().
        [&] { QTRY_COMPARE_WITH_TIMEOUT(d->ui->model_deployment_combo->count(), 2, velmora_test::wait_ms()); }();
        return d;
    }

private Q_SLOTS:
    void initTestCase()
    {
        init_glyph_resources();
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        driver = std::make_unique<ModalBoxDriver>();
        region_a = peer_a.region(QStringLiteral("k8s-a"));
        region_b = peer_b.region(QStringLiteral("k8s-b"));
        // The accounts the deploy command finds, as a user with two regions has them.
        CloudRegions::set_k8s_configs({region_a->account(), region_b->account()});
        // Set once here and not repeated in init(), although init() calls clear() on this peer.
        // stale_listing_dropped still expects "Staging", so the deployments have to outlast
        // clear().
        peer_b.set_deployments({{"Staging", "dep-stage"}});
        // Replaces the picker for the whole run. No window opens: the request is recorded and the
        // next scripted answer is returned straight away.
        set_exp2_picker([](QWidget *, const Explore2Task &task) {
            picker().tasks << std::make_shared<Explore2Task>(task);
            if (picker().answers.empty())
                return Explore2ResultBasePtr();
            auto a = picker().answers.front();
            picker().answers.pop_front();
            return a;
        });
        model_conf = QDir::homePath() + QStringLiteral("/work/models/m1/model_conf.json");
        write(model_conf, R"({"model_name":"churn"})");
        write(QDir::homePath() + QStringLiteral("/work/models/m1/weights/w.bin"), "w");
        // Lies one folder above the definition file. whole_local_flow lists the uploaded files
        // exactly, so it would fail if anything outside m1 were taken along.
        write(QDir::homePath() + QStringLiteral("/work/models/other.txt"), "private");
    }
    // Qt Test runs this before each case and also before each row of a data-driven case.
    void init()
    {
        // Tasks of an earlier case (a dialog gone before its listing ended) finish first.
        QTRY_VERIFY_WITH_TIMEOUT(thread_coordinator_glbl()._active_thread_dict.isEmpty(), velmora_test::wait_ms());
        // Clearing comes after the wait above. In the other order a late listing from the previous
        // case could still add its call to the new case's record and break the exact comparisons
        // of calls().
        peer_a.clear();
        peer_b.clear();
        picker().answers.clear();
        picker().tasks.clear();
        // The order matters: index 0 is Test and index 1 is Production. creation_locks_the_dialog
        // picks index 1 and expects "dep-prod".
        peer_a.set_deployments({{"Test", "dep-test"}, {"Production", "dep-prod"}});
    }

    // A null QVariant stands for an argument that is not given, while QVariant("") is one that is
    // given but empty. The last row depends on that difference.
    void modes_and_rows_data()
    {
        QTest::addColumn<bool>("with_node");
        QTest::addColumn<QVariant>("path");
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<bool>("file_row");
        QTest::addColumn<bool>("name_row");
        // The file row is hidden when worker and path are both given, as here. The later rows with
        // just one of them, or neither, show it.
        QTest::newRow("after a build") << true << QVariant("/home/u/m/model_conf.json") << QVariant("churn-model") << false << true;
        QTest::newRow("from the explorer") << false << QVariant() << QVariant() << true << false;
        QTest::newRow("a path without its worker") << false << QVariant("/m/model_conf.json") << QVariant() << true << false;
        QTest::newRow("a worker without a path") << true << QVariant() << QVariant() << true << false;
        // An empty name still counts as a proposal, so the name row is shown; what matters is
        // whether the optional holds a value, not its text.
        QTest::newRow("an empty proposed name") << false << QVariant() << QVariant("") << true << true;
    }
    void modes_and_rows()
    {
        QFETCH(bool, with_node);
        QFETCH(QVariant, path);
        QFETCH(QVariant, name);
        QFETCH(bool, file_row);
        QFETCH(bool, name_row);
        auto d = dialog(with_node ? some_worker() : nullptr, path.isNull() ? std::nullopt : std::optional(path.toString()),
                        name.isNull() ? std::nullopt : std::optional(name.toString()));
        const auto &ui = *d->ui;
        // The casts give the braced list a single element type, which a range-for over mixed
        // widget pointers needs.
        for (QWidget *w : {static_cast<QWidget *>(ui.model_conf_path_label), static_cast<QWidget *>(ui.model_conf_path_line_edit),
                           static_cast<QWidget *>(ui.model_conf_path_select_tool_button), static_cast<QWidget *>(ui.model_def_help_button)})
            QCOMPARE(w->isVisible(), file_row);
        for (QWidget *w : {static_cast<QWidget *>(ui.model_name_label), static_cast<QWidget *>(ui.model_name_line_edit),
                           static_cast<QWidget *>(ui.model_name_help_button)})
            QCOMPARE(w->isVisible(), name_row);
        // The deployment row stays hidden in every row of the data, since nothing has been picked
        // yet; prefix_and_model_picks checks that a pick brings it up.
        QVERIFY(!ui.model_deployment_combo->isVisible() && !ui.model_deployment_label->isVisible());
        QVERIFY(ui.model_prefix_line_edit->isVisible() && ui.model_prefix_line_edit->isReadOnly());
        QCOMPARE(ui.model_prefix_line_edit->placeholderText(), QStringLiteral("Select model prefix by clicking [...]"));
        QCOMPARE(ui.model_conf_path_line_edit->placeholderText(), QStringLiteral("Select model.json file by clicking [...]"));
        // Holds for the rows that pass a path as well: a path given to the constructor is not
        // shown in the line edit.
        QVERIFY(ui.model_conf_path_line_edit->text().isEmpty());
        // A null QVariant converts to an empty string, so the same comparison covers the rows
        // without a proposed name.
        QCOMPARE(ui.model_name_line_edit->text(), name.toString());
        QVERIFY(!d->region());
        QVERIFY(d->width() >= 500);
    }

    void help_buttons()
    {
        auto d = dialog();
        // Some of these buttons sit in rows that are hidden at this point. click() depends on a
        // button being enabled, not on its being visible, so their help is tested as well.
        for (QToolButton *b : {d->ui->model_def_help_button, d->ui->model_prefix_help_button, d->ui->model_name_help_button,
                               d->ui->model_deployment_help_button}) {
            const int before = driver->count();
            // The click is queued so that it runs from the event loop while the test is already
            // waiting below. A direct call could stay inside a modal box until that box is closed.
            QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
            QTRY_COMPARE_WITH_TIMEOUT(driver->count(), before + 1, velmora_test::wait_ms());
            // The count alone does not show that the box has gone. The next button is pressed once
            // no modal window but the dialog itself is left.
            QTRY_VERIFY(!QApplication::activeModalWidget() || QApplication::activeModalWidget() == d.get());
            QCOMPARE(driver->last().title, QStringLiteral("Help"));
            QCOMPARE(driver->last().text, b->toolTip());
            QVERIFY(!b->toolTip().isEmpty());
        }
    }

    void definition_file_picks()
    {
        auto d = dialog(some_worker());
        // Kept here because the worker was moved into the dialog and the dialog lets go of it
        // later in this case.
        const CloudNodePtr worker = d->node;
        // The picker offers the worker's files and local ones.
        picker().answers.push_back(std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>("models/m1/model.json"),
                                                                    nullptr, worker));
        d->ui->model_conf_path_select_tool_button->click();
        const Explore2Task &first = *picker().tasks.last();
        QCOMPARE(first.mode, Explore2Mode::SELECT_PATH);
        QCOMPARE(first.ok_button_text, QStringLiteral("Select model .json file"));
        QCOMPARE(*first.allowed_conn_types, QList<VMRConn>({VMRConn::NODE_FILE, VMRConn::LOCAL_FILE}));
        // Just the dialog's own worker is listed, so the files of other workers are not on offer.
        QCOMPARE(*first.allowed_node_instance_ids, QStringList{"i-worker-1"});
        QCOMPARE(*d->model_conf_path, QStringLiteral("models/m1/model.json"));
        QCOMPARE(d->node, worker);
        QCOMPARE(d->ui->model_conf_path_line_edit->text(), QStringLiteral("models/m1/model.json"));

        // A local file in capitals is a definition file too; the worker is then dropped.
        picker().answers.push_back(local_file("/data/m2/MODEL.JSON"));
        d->ui->model_conf_path_select_tool_button->click();
        QCOMPARE(*d->model_conf_path, QStringLiteral("/data/m2/MODEL.JSON"));
        QVERIFY(!d->node);
        // This third pick is made to see the next request: once a local file has replaced the
        // worker, the list of allowed workers must be empty and no longer hold "i-worker-1".
        picker().answers.push_back(local_file("/data/m3/model.json"));
        d->ui->model_conf_path_select_tool_button->click();
        QCOMPARE(*picker().tasks.last()->allowed_node_instance_ids, QStringList());

        // Not a .json file, or not a file of a worker or this computer: nothing is taken.
        const int boxes = driver->count();
        picker().answers.push_back(local_file("/data/m4/model.csv"));
        QMetaObject::invokeMethod(d->ui->model_conf_path_select_tool_button, "click", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        QVERIFY(driver->last().text.startsWith(QStringLiteral("You have not selected a .json file and model loading might fail.")));
        QVERIFY(driver->last().text.endsWith(CoreDefModel::MODEL_CONF_JSON_FILE_NAME));
        // The name ends in .json, so it is the kind of place and not the extension that gets this
        // answer refused.
        picker().answers.push_back(std::make_shared<Explore2Result>(std::make_shared<S3ConnConf>("bucket/m.json"), nullptr));
        QMetaObject::invokeMethod(d->ui->model_conf_path_select_tool_button, "click", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 2, velmora_test::wait_ms());
        QCOMPARE(driver->last().title, QStringLiteral("Warning"));
        QTRY_VERIFY(!QApplication::activeModalWidget() || QApplication::activeModalWidget() == d.get());
        // Both refused answers must leave the last good pick, /data/m3/model.json, in the stored
        // path and in the line edit alike.
        QCOMPARE(*d->model_conf_path, QStringLiteral("/data/m3/model.json"));
        QCOMPARE(d->ui->model_conf_path_line_edit->text(), QStringLiteral("/data/m3/model.json"));
    }

    void prefix_and_model_picks()
    {
        auto d = dialog(nullptr, std::nullopt, QStringLiteral("churn-model"));
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/marketing", "pk-1"}));
        d->ui->model_prefix_select_tool_button->click();
        const Explore2Task &task = *picker().tasks.last();
        QCOMPARE(task.mode, Explore2Mode::SELECT_MODEL_PATH);
        QCOMPARE(task.ok_button_text, QStringLiteral("Select model prefix or model"));
        QVERIFY(task.only_with_model_write_access && task.models_allowed);
        // The list is present but empty: no file connections are allowed in this picker, while
        // models_allowed opens the models.
        QCOMPARE(*task.allowed_conn_types, QList<VMRConn>());
        QCOMPARE(d->region(), region_a);
        QCOMPARE(d->ui->model_prefix_line_edit->text(), QStringLiteral("models/marketing"));
        QCOMPARE(d->ui->model_name_line_edit->text(), QStringLiteral("churn-model")); // the proposal stays
        QCOMPARE(d->ui->model_name_line_edit->placeholderText(), QStringLiteral("Enter new model name"));
        QVERIFY(d->ui->model_deployment_combo->isVisible());
        // The row appears with the pick itself, but its entries come from a listing that runs as a
        // task, so they are waited for.
        QTRY_COMPARE_WITH_TIMEOUT(items(d->ui->model_deployment_combo), QStringList({"Test", "Production"}), velmora_test::wait_ms());

        // An existing model: its name, read-only.
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, std::nullopt, churn(), ModelVersionInfo{"2", {}}));
        d->ui->model_prefix_select_tool_button->click();
        QCOMPARE(d->ui->model_name_line_edit->text(), QStringLiteral("churn"));
        QVERIFY(d->ui->model_name_line_edit->isReadOnly());
        QCOMPARE(d->state->model_meta->model_id, QStringLiteral("m-7"));
        // A prefix again: editable, and the model's name is not kept.
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/sales", "pk-2"}));
        d->ui->model_prefix_select_tool_button->click();
        QVERIFY(!d->ui->model_name_line_edit->isReadOnly());
        QVERIFY(d->ui->model_name_line_edit->text().isEmpty());
        // A cancelled pick and an empty answer change nothing.
        d->ui->model_prefix_select_tool_button->click();
        // Names region_b but holds neither a prefix nor a model. Had it been taken, region() below
        // would give region_b.
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_b));
        d->ui->model_prefix_select_tool_button->click();
        QCOMPARE(d->region(), region_a);
    }

    // Every pick empties the list at once, and the listing of an earlier pick is dropped.
    void stale_listing_dropped()
    {
        auto d = dialog();
        // Holding back peer_a's reply keeps the first listing under way while the second pick is
        // made, which fixes the order in which the two listings end.
        const auto held = peer_a.hold(RegionPeer::DEPLOYMENTS);
        LogCapture log;
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/a", "pk-a"}));
        d->ui->model_prefix_select_tool_button->click();
        // The first listing must have reached the peer before the second pick. Otherwise there
        // might be no old reply to come in late.
        QTRY_COMPARE_WITH_TIMEOUT(peer_a.calls(), QStringList{RegionPeer::DEPLOYMENTS}, velmora_test::wait_ms());
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_b, ModelPrefix{"models/b", "pk-b"}));
        d->ui->model_prefix_select_tool_button->click();
        // Checked without a wait: the list has to be empty as soon as the click returns, before
        // region_b has answered.
        QCOMPARE(d->ui->model_deployment_combo->count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(items(d->ui->model_deployment_combo), QStringList{"Staging"}, velmora_test::wait_ms());
        held->release();
        // The log line shows that the late reply was really handled. Without this wait the
        // comparison below could pass merely because the old listing had not ended yet.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Model deployments of an earlier pick dropped")), velmora_test::wait_ms());
        QCOMPARE(items(d->ui->model_deployment_combo), QStringList{"Staging"});
        QCOMPARE(d->ui->model_deployment_combo->currentData().value<ModelDeployment>().key, QStringLiteral("dep-stage"));
    }

    void failed_listing_goes_to_the_status_bar()
    {
        peer_a.fail(RegionPeer::DEPLOYMENTS);
        auto d = dialog();
        const int boxes = driver->count();
        LogCapture log;
        picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/a", "pk-a"}));
        d->ui->model_prefix_select_tool_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Could not get the model deployments"), LogLevel::ERROR), velmora_test::wait_ms());
        // By the time the error is logged no box may have come up, since a failed listing does not
        // interrupt the user.
        QCOMPARE(driver->count(), boxes);
        QCOMPARE(d->ui->model_deployment_combo->count(), 0);
    }

    // The rows follow the order of the checks. Each of the first four passes one check more than
    // the row before it and stops at the next: file, location, name, deployment. The last three
    // fill in everything and fail on the folder.
    void ok_checks_data()
    {
        QTest::addColumn<QString>("path");   // "" none
        QTest::addColumn<bool>("pick");      // a prefix picked
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("no_deployments");
        QTest::addColumn<QString>("message");
        const QString conf = QDir::homePath() + QStringLiteral("/work/models/m1/model_conf.json");
        QTest::newRow("nothing") << "" << false << "" << false << "You must select model config path (model.json)";
        QTest::newRow("no location") << conf << false << "" << false << "You must select model prefix or model";
        QTest::newRow("no name") << conf << true << "" << false << "You must select model or enter a new model name";
        QTest::newRow("no deployment") << conf << true << "churn" << true << "You must select model deployment";
        const QString own = QStringLiteral("Please keep the model's files in a folder of their own.");
        // The definition file's folder is what gets uploaded, so a file lying directly in the home
        // folder would take the whole home folder with it. The next two rows apply the same rule
        // to a root and to the working folder.
        QTest::newRow("home folder") << QDir::homePath() + "/model_conf.json" << true << "churn" << false << own;
        QTest::newRow("a root") << "/model_conf.json" << true << "churn" << false << own;
        QTest::newRow("working folder") << CoreDef::WORKING_DIR() + "/model_conf.json" << true << "churn" << false << own;
    }
    void ok_checks()
    {
        QFETCH(QString, path);
        QFETCH(bool, pick);
        QFETCH(QString, name);
        QFETCH(bool, no_deployments);
        QFETCH(QString, message);
        if (no_deployments)
            peer_a.set_deployments({});
        auto d = dialog();
        // The path is set directly, without the picker, so a row can name a file such as
        // /model_conf.json without creating it.
        if (!path.isEmpty())
            d->model_conf_path = path;
        if (pick) {
            d->_explore2_model_prefix_task_complete(Explore2ModelResult(region_a, ModelPrefix{"models/m", "pk-1"}));
            // In the row without deployments the combo is empty both before and after the listing,
            // so its count says nothing. The recorded call shows that the listing was at least
            // asked for.
            QTRY_COMPARE_WITH_TIMEOUT(peer_a.calls(), QStringList{RegionPeer::DEPLOYMENTS}, velmora_test::wait_ms());
            if (!no_deployments)
                QTRY_COMPARE_WITH_TIMEOUT(d->ui->model_deployment_combo->count(), 2, velmora_test::wait_ms());
        }
        d->ui->model_name_line_edit->setText(name);
        const int boxes = driver->count();
        QMetaObject::invokeMethod(d->ui->buttonBox->button(QDialogButtonBox::Ok), "click", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        QCOMPARE(driver->last().text, message);
        QCOMPARE(driver->last().title, QStringLiteral("Error"));
        // Something that must not happen cannot be waited for. The short pause gives a wrongly
        // accepted dialog or a wrongly sent request time to show up before the two checks below.
        QTest::qWait(50);
        QVERIFY(d->isVisible());
        QVERIFY(!peer_a.calls().contains(RegionPeer::CREATE_MODEL));
    }

    // While the model is created nothing can be changed and the dialog cannot be left; it
    // closes as accepted only once the creation succeeded.
    void creation_locks_the_dialog()
    {
        auto d = ready_dialog();
        d->ui->model_name_line_edit->setText(QStringLiteral("Churn v2"));
        d->ui->model_deployment_combo->setCurrentIndex(1);
        // The hold is on the second step, so the dialog is tested halfway through: the model has
        // been requested but the version has no reply yet.
        const auto held = peer_a.hold(RegionPeer::CREATE_VERSION);
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // Checked right after the click, with no event loop in between: the lock has to be in
        // place before the click returns, or a quick second click could start another creation.
        QVERIFY(d->creating());
        for (QWidget *w : {static_cast<QWidget *>(d->ui->buttonBox), static_cast<QWidget *>(d->ui->model_conf_path_select_tool_button),
                           static_cast<QWidget *>(d->ui->model_prefix_select_tool_button),
                           static_cast<QWidget *>(d->ui->model_deployment_combo)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        QTRY_VERIFY_WITH_TIMEOUT(peer_a.calls().contains(RegionPeer::CREATE_VERSION), velmora_test::wait_ms());
        // Three ways of leaving are tried: the Escape key, closing the window and calling
        // reject(). Each must be refused while the creation runs.
        QTest::keyClick(d.get(), Qt::Key_Escape);
        d->close();
        d->reject();
        QVERIFY(d->isVisible());
        held->release();
        QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), velmora_test::wait_ms());
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(d->model_meta->model_id, QStringLiteral("m-new"));
        // Index 1 chosen above is Production, so its key "dep-prod" must be the one stored with
        // the version, not its display name.
        QCOMPARE(d->model_meta_version->model_deployment, QStringLiteral("dep-prod"));
        QCOMPARE(d->upload_region, region_a);
        QCOMPARE(peer_a.bodies(RegionPeer::CREATE_MODEL).first().value("name").toString(), QStringLiteral("Churn v2"));
        // isEnabled() does not depend on visibility, so the unlocking can be checked on the dialog
        // after it has closed.
        QVERIFY(d->ui->buttonBox->isEnabled());
    }

    void failed_creation_keeps_the_dialog_open()
    {
        auto d = ready_dialog();
        // An empty name is refused in ok_checks, but three blanks pass. The body checked at the
        // end shows that they are sent untrimmed.
        d->ui->model_name_line_edit->setText(QStringLiteral("   "));  // blanks are a name
        peer_a.fail(RegionPeer::CREATE_MODEL);
        const int boxes = driver->count();
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        // The box and the end of the creating state are waited for separately, so the test does
        // not depend on which comes first.
        QTRY_VERIFY_WITH_TIMEOUT(!d->creating(), velmora_test::wait_ms());
        QVERIFY(d->isVisible());
        QVERIFY(d->ui->buttonBox->isEnabled() && d->ui->model_prefix_select_tool_button->isEnabled());
        // Both results must stay null after a failure, so that nothing can be read from the dialog
        // as if a model had been created.
        QVERIFY(!d->model_meta && !d->model_meta_version);
        QCOMPARE(peer_a.bodies(RegionPeer::CREATE_MODEL).first().value("name").toString(), QStringLiteral("   "));
    }

    void existing_model_is_versioned()
    {
        // With a worker and a path given, no definition file has to be picked; the model is the
        // one thing left to choose.
        auto d = dialog(some_worker(), QStringLiteral("models/m1/model_conf.json"));
        d->_explore2_model_prefix_task_complete(Explore2ModelResult(region_a, std::nullopt, churn()));
        QTRY_COMPARE_WITH_TIMEOUT(d->ui->model_deployment_combo->count(), 2, velmora_test::wait_ms());
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), velmora_test::wait_ms());
        // The exact list shows that the existing model is looked up with GET_MODEL and then given
        // a version, and that CREATE_MODEL is not called.
        QCOMPARE(peer_a.calls(), QStringList({RegionPeer::DEPLOYMENTS, RegionPeer::GET_MODEL, RegionPeer::CREATE_VERSION}));
        QCOMPARE(d->model_meta->model_id, QStringLiteral("m-7"));
    }

    // From the explorer: the file and prefix are picked in the dialog, the folder of the
    // definition file goes to the model host, and the address is shown without its query.
    void whole_local_flow()
    {
        const int boxes = driver->count();
        // start() does not return while the modal dialog is open, so the user's part is scheduled
        // beforehand. The timer fires inside the dialog's own event loop, where
        // activeModalWidget() finds it.
        QTimer::singleShot(0, this, [this] {
            auto *d = qobject_cast<UploadModelDialog *>(QApplication::activeModalWidget());
            QVERIFY(d);
            picker().answers.push_back(local_file(model_conf));
            d->ui->model_conf_path_select_tool_button->click();
            picker().answers.push_back(std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/marketing", "pk-1"}));
            d->ui->model_prefix_select_tool_button->click();
            QTRY_COMPARE_WITH_TIMEOUT(d->ui->model_deployment_combo->count(), 2, velmora_test::wait_ms());
            d->ui->model_name_line_edit->setText(QStringLiteral("churn"));
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        // Created before start(), so that it is already watching when the busy line first appears.
        velmora::test::HeldStatusLine held(win->statusbar, ModelFilesUploader::BUSY_LINE);
        ModelFilesUploadWithDialog(win.get()).start();
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        // The end of the address is made of the picked prefix "models/marketing" and the entered
        // name "churn".
        QCOMPARE(driver->last().text, QStringLiteral("Model deployment completed successfully.\n\nModel API URL:\n"
                                                     "https://models.example.com/serving/models/marketing/churn"));
        // The busy line ends with the upload.
        QCOMPARE(held.times_shown, 1);
        QVERIFY(win->statusbar->currentMessage() != ModelFilesUploader::BUSY_LINE);
        // The names are relative to the definition file's folder, so the subfolder is kept in
        // "weights/w.bin".
        QCOMPARE(peer_a.model_files().keys(), QStringList({"model_conf.json", "weights/w.bin"}));
        QCOMPARE(peer_a.calls().last(), RegionPeer::PUBLISH);
    }

    // Without a region that has a model host the command says so and opens no dialog.
    void no_model_host()
    {
        CloudRegions::set_k8s_configs({});
        bool opened = false;
        QObject guard; // the check goes with this case
        // If a dialog did open, it is rejected here so that start() can return. The case then
        // fails on the flag instead of hanging.
        QTimer::singleShot(0, &guard, [&opened] {
            if (auto *d = qobject_cast<UploadModelDialog *>(QApplication::activeModalWidget())) {
                opened = true;
                d->reject();
            }
        });
        const int boxes = driver->count();
        ModelFilesUploadWithDialog(win.get()).start();
        // The accounts are global state and are put back before the first check. A failed check
        // returns from the function at once and would otherwise leave the later cases without
        // regions.
        CloudRegions::set_k8s_configs({region_a->account(), region_b->account()});
        QVERIFY(!opened);
        // Compared without a wait: the message must have been shown and closed by the time start()
        // returns.
        QCOMPARE(driver->count(), boxes + 1);
        QCOMPARE(driver->last().text, ModelFilesUploadWithDialog::NO_MODEL_HOST_MSG);
        QVERIFY(picker().tasks.isEmpty());
        QVERIFY(peer_a.calls().isEmpty());
    }

    void cancelled_flow_does_nothing()
    {
        QTimer::singleShot(0, this, [] {
            if (auto *d = qobject_cast<UploadModelDialog *>(QApplication::activeModalWidget()))
                d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        });
        const int boxes = driver->count();
        ModelFilesUploadWithDialog(win.get(), nullptr, QString(model_conf)).start();
        // Leaves time for a box or a request that might still follow the cancel, as neither may
        // come.
        QTest::qWait(100);
        QCOMPARE(driver->count(), boxes);
        QVERIFY(peer_a.calls().isEmpty());
    }

    // A failed upload is always a popup, naming what stays on the region.
    void failed_upload_is_a_popup()
    {
        peer_a.fail(RegionPeer::PUBLISH);
        // Built directly, without the dialog, so that the one failing step is the publishing. The
        // "3" given as the version is the number expected in the message below.
        auto uploader = std::make_shared<ModelFilesUploader>(win.get(), region_a, churn(),
                                                             ModelMetaVersion{"v-1", "3", "dep-test"}, model_conf);
        const int boxes = driver->count();
        uploader->start_upload();
        uploader.reset(); // held by its task from here
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        QCOMPARE(driver->last().title, QStringLiteral("Error"));
        QVERIFY(driver->last().text.contains(QStringLiteral("Model churn version 3 was created but not published.")));
    }

    // Supplies the "window" column fetched below, so the case runs once for each window size.
    void buttons_keep_their_place_data() { test::add_window_sizes(); }

    // Each pick leaves OK and Cancel where the pointer left them and the dialog's size as it was:
    // a long definition path, a prefix (its name and deployment rows come, then the listing), an
    // existing model, a prefix again.
    void buttons_keep_their_place()
    {
        QFETCH(QSize, window);
        win->resize(window);
        auto d = dialog();
        // Positions are compared in this case, so the dialog has to be on screen before the first
        // one is taken.
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        // Makes one step of the sequence below. The step runs later, when this call has ended, so
        // it captures the button and the answer by value.
        auto pick = [&](QAbstractButton *b, Explore2ResultBasePtr answer) {
            return [this, b, answer] {
                picker().answers.push_back(answer);
                test::click(b);
                // True when the answer was taken from the queue, which shows that the click
                // reached the button and the picker was opened. A click that missed would leave
                // the answer there and make the step fail.
                return picker().answers.empty();
            };
        };
        const QString long_conf = QDir::homePath() + QStringLiteral("/work/models/m1/model_conf.json");
        // The steps build on each other and must keep this order. The listing step waits for both
        // deployments, so that filling the combo is covered by the check as well.
        const QString moved = test::moves_over(*d, d->ui->buttonBox, {
            {"definition file", pick(d->ui->model_conf_path_select_tool_button, local_file(long_conf))},
            {"prefix, its rows", pick(d->ui->model_prefix_select_tool_button,
                                      std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/marketing", "pk-1"}))},
            {"its deployments listed", [&] {
                 return QTest::qWaitFor([&] { return d->ui->model_deployment_combo->count() == 2; }, velmora_test::wait_ms());
             }},
            {"an existing model", pick(d->ui->model_prefix_select_tool_button,
                                       std::make_shared<Explore2ModelResult>(region_a, std::nullopt, churn(), ModelVersionInfo{"2", {}}))},
            {"a prefix again", pick(d->ui->model_prefix_select_tool_button,
                                    std::make_shared<Explore2ModelResult>(region_a, ModelPrefix{"models/sales", "pk-2"}))},
        });
        // The text returned says what moved. An empty one means that nothing did, and otherwise it
        // becomes the failure message.
        QVERIFY2(moved.isEmpty(), qPrintable(moved));
    }
};

// Provides main() with an application object and runs the private slots as cases. The .moc file is
// included below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TstUploadModelDialog)
#include "tst_upload_model_dialog.moc"
