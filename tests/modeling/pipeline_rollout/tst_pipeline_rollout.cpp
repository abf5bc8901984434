// Workflow deployment: the widget (regions by hash key, services listed in the background, the
// folder picker and the key it proposes), the dialog's checks, and the deployment on both
// roads: from this computer through the region's console, and through the real worker.
#include "modeling/pipeline_rollout/deploy_dialog.h"
#include "modeling/pipeline_rollout/deploy_with_dialog.h"
#include "modeling/pipeline_rollout/deploy_workflow_widget.h"
#include "modeling/pipeline_rollout/pipeline_rollout_tasks.h"
#include "modeling/pipeline_rollout/workflow_files_deployer.h"
#include "modeling/region_peer.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_coordinator.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "forms/pipeline_rollout_form/pipeline_rollout_form.h"
#include "forms/rollout_form/rollout_form.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <deque>

using namespace velmora;
using namespace velmoracore;
using velmora::test::ModalBoxDriver;
using velmoratest::RegionPeer;

namespace {

// Results the installed picker hands out, front first, one for each pick; once the queue is empty
// a pick yields a null result. init() empties it, so an answer one case did not use cannot reach
// the next.
std::deque<Explore2ResultBasePtr> &answers()
{
    static std::deque<Explore2ResultBasePtr> a;
    return a;
}
// Copies of the tasks the widget passed to the picker. They are copied because the picker gets
// only a reference; folder_picks() reads the last one to check the mode, the button text and the
// connection types.
QList<std::shared_ptr<Explore2Task>> &tasks()
{
    static QList<std::shared_ptr<Explore2Task>> t;
    return t;
}

// Creates the parent folders first, since QFile does not, and truncates, since two cases write the
// same tree below the same home folder. A file that cannot be opened ends the whole run through
// qFatal.
void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// A folder of workflow files with a nested one.
QString make_flows(const QString &root)
{
    // The file in the subfolder shows that the path below the picked folder survives the
    // deployment, slash included.
    write(root + QStringLiteral("/flows/etl/dag.py"), "print('dag')");
    write(root + QStringLiteral("/flows/etl/sql/load.sql"), "select 1");
    return root + QStringLiteral("/flows/etl");
}

// What a region must have received from make_flows(), in the key format of RegionPeer: service,
// workflow key and path below the picked folder, joined by bars. The service is flows-a, the first
// one peer_a lists, and etl is both the folder's name and the key.
const QMap<QString, QByteArray> SENT{{"flows-a|etl|dag.py", "print('dag')"}, {"flows-a|etl|sql/load.sql", "select 1"}};

QStringList items(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// A pick as the widget receives it. With a node the result carries a node file connection, the
// node's region and the node itself; without one it carries a local file connection and the local
// region. The widget tells a worker's folder from a local one by this.
Explore2ResultBasePtr folder(const QString &path, CloudNodePtr node = nullptr)
{
    if (node)
        return std::make_shared<Explore2Result>(std::make_shared<NodeFileConnConf>(path), node->region, node);
    return std::make_shared<Explore2Result>(std::make_shared<LocalFileConnConf>(path), CloudRegions::get_local_region());
}

// A node with just enough fields for a folder pick. It has no address, so it serves the widget
// cases; the deployments take worker.node() or a node built by hand.
CloudNodePtr worker_of(const CloudRegionPtr &region)
{
    auto n = std::make_shared<CloudNode>();
    n->instance_id = QStringLiteral("i-1");
    n->name = QStringLiteral("flow worker");
    n->region = region;
    return n;
}

// The system chooses a free port for the listener, which closes when s goes out of scope. The
// returned port therefore has no listener left, and a connection to it is refused.
int closed_port()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

} // namespace

// The window, the box driver, both peers, the worker and the observer are made once and shared by
// the cases. init() clears what the peers recorded, but not their lists of services, so a case
// that changes such a list, or the manager's region list, puts it back itself.
class TstPipelineRollout : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    // Records the message boxes that appear. Its count is not reset between cases, so a case takes
    // the count first and then expects one more.
    std::unique_ptr<ModalBoxDriver> driver;
    // Console of region_a, listing flows-a and flows-b by default. peer_b is the console of
    // region_b and lists flows-b1, so a list shown for the wrong region is noticed.
    RegionPeer peer_a;
    RegionPeer peer_b;
    std::shared_ptr<K8sRegion> region_a;
    std::shared_ptr<K8sRegion> region_b;
    velmoratest::WorkerFixture worker;
    // Client of a worker made in initTestCase() just for asking about logs and running workers. It
    // stays for the whole run and is left out of worker_ids().
    WebsClientPtr observer;
    // Status bar text read by deploy() straight after the start, before the event loop runs again
    // and the outcome can replace it.
    QString last_status;

    void wait_idle(DeployWorkflowWidget &w)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!w.listing_services(), velmora_test::wait_ms());
    }
    // Counts how often the kill request is named in the logs, or gives -1 when no log response
    // came. The logs grow over the whole run, so callers compare a value from before the
    // deployment with one from after it.
    int kill_requests()
    {
        auto logs = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(observer, ViewLogsRequest(), 30000));
        return logs ? int(logs->logs.count(QStringLiteral("KillWorkerRequest"))) : -1;
    }
    // Ids of the running workers without the observer's own, which would otherwise always be in
    // the list. Equal lists before and after a deployment mean that the worker made for it is
    // gone.
    QList<int> worker_ids()
    {
        auto stat = std::dynamic_pointer_cast<GetSystemStatResponse>(
            api_manager_glbl().get_response(observer, GetSystemStatRequest(), 30000));
        QList<int> ids = stat ? stat->worker_id_list : QList<int>{};
        ids.removeAll(observer->worker_id);
        return ids;
    }
    // Runs one deployment and returns the popup that reports it.
    velmora::test::ModalBoxRecord deploy(const QString &dir, const QString &key, CloudNodePtr node = nullptr)
    {
        // Taken before the start, so that the report of this deployment is the one counted and not
        // a box of an earlier case.
        const int boxes = driver->count();
        auto deployer = std::make_shared<WorkflowFilesDeployer>(win.get(), region_a, QStringLiteral("flows-a"), key, dir, node);
        deployer->start_deployment();
        last_status = win->statusbar->currentMessage();
        // Giving up the local reference before the wait makes each deployment also show that it
        // survives without its caller.
        deployer.reset(); // held by its task from here
        // On a timeout the macro leaves with a plain return, which does not compile in a function
        // that returns a value. The lambda gives that return a void function to leave.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms()); }();
        return driver->last();
    }

private Q_SLOTS:
    void initTestCase()
    {
        init_glyph_resources();
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        driver = std::make_unique<ModalBoxDriver>();
        // The regions of two accounts, so that the manager's own refreshes keep them.
        K8sConfig a, b;
        a.host_url = peer_a.server.url_text();
        a.email = QStringLiteral("a@example.com");
        b.host_url = peer_b.server.url_text();
        b.email = QStringLiteral("b@example.com");
        CloudRegions::set_k8s_configs({a, b});
        const auto k8s = CloudRegions::get_k8s_regions();
        QCOMPARE(k8s.size(), 2);
        // In the region combo index 0 is "Please Select", so region_a is index 1 and region_b
        // index 2. The cases choose regions by these numbers, which rest on the order of the
        // configurations above.
        region_a = k8s[0];
        region_b = k8s[1];
        region_a->long_name = QStringLiteral("k8s-a (long)");
        region_b->long_name = QStringLiteral("k8s-b (long)");
        peer_b.set_services({"flows-b1"});
        CloudAppManagerFactory::create_singleton(win.get()).set_region_list({region_a, region_b});
        // The installed picker opens no window: it notes the task and returns the next prepared
        // answer at once. A case must therefore queue its answer before it clicks the tool button.
        set_exp2_picker([](QWidget *, const Explore2Task &task) {
            tasks() << std::make_shared<Explore2Task>(task);
            if (answers().empty())
                return Explore2ResultBasePtr();
            auto a = answers().front();
            answers().pop_front();
            return a;
        });
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);
        observer = client;
    }
    void init()
    {
        // Tasks of an earlier case (a dialog gone before its listing ended) finish first.
        QTRY_VERIFY_WITH_TIMEOUT(thread_coordinator_glbl()._active_thread_dict.isEmpty(), velmora_test::wait_ms());
        // Cleared only after the wait above, because a request of a task still running would
        // otherwise be recorded as a call of the new case.
        peer_a.clear();
        peer_b.clear();
        answers().clear();
        tasks().clear();
    }

    void fresh_widget()
    {
        DeployWorkflowWidget w(win.get());
        QCOMPARE(items(w.ui->region_combo), QStringList({"Please Select", "k8s-a (long)", "k8s-b (long)"}));
        // The entry shows the long name but carries the region's hash key as its data, so the
        // region is found without relying on the shown text.
        QCOMPARE(w.ui->region_combo->itemData(1).toString(), region_a->hash_key());
        QCOMPARE(w.ui->workflow_service_combo->count(), 0);
        QVERIFY(!w.selected_region() && !w.selected_node());
        QVERIFY(w.workflow_service_key().isEmpty() && w.workflow_files_dir().isEmpty() && w.workflow_key().isEmpty());
        // A listing would run in the background, so the peers get a moment to receive one before
        // the next line states that none was asked for.
        QTest::qWait(50);
        QVERIFY(peer_a.calls().isEmpty() && peer_b.calls().isEmpty());
    }

    void no_region_no_widget()
    {
        auto &mgr = CloudAppManagerFactory::get_singleton();
        mgr.set_region_list({});
        // Without any Kubernetes region the widget refuses to be built, which is why the command
        // has to check for regions before it makes the dialog.
        QVERIFY_THROWS_EXCEPTION(AssertionError, DeployWorkflowWidget(win.get()));
        // The command says why in one sentence and builds no dialog.
        const int boxes = driver->count();
        DeployWithDialog(win.get()).start();
        QCOMPARE(driver->count(), boxes + 1);
        QCOMPARE(driver->last().text, DeployWithDialog::NO_K8S_REGION_MSG);
        // The manager is shared, and the later cases need both regions again.
        mgr.set_region_list({region_a, region_b});
    }

    void services_listed_in_the_background()
    {
        DeployWorkflowWidget w(win.get());
        w.ui->region_combo->setCurrentIndex(1);
        // Checked before the event loop runs again: the combo is locked from the moment the region
        // is chosen until its listing has ended.
        QVERIFY(!w.ui->workflow_service_combo->isEnabled());
        wait_idle(w);
        QCOMPARE(items(w.ui->workflow_service_combo), QStringList({"flows-a", "flows-b"}));
        QVERIFY(w.ui->workflow_service_combo->isEnabled());
        QCOMPARE(w.selected_region(), region_a);
        QCOMPARE(w.workflow_service_key(), QStringLiteral("flows-a"));
        w.ui->workflow_service_combo->setCurrentIndex(1);
        QCOMPARE(w.workflow_service_key(), QStringLiteral("flows-b"));
        // "Please Select" leaves no service of the earlier region to choose.
        w.ui->region_combo->setCurrentIndex(0);
        QVERIFY(!w.selected_region());
        QCOMPARE(w.ui->workflow_service_combo->count(), 0);
    }

    void no_usable_service_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("listing fails") << true;
        QTest::newRow("no service") << false;
    }
    // A failed listing and an empty one end the same way for the user: one warning box and a
    // single "Not defined" entry.
    void no_usable_service()
    {
        QFETCH(bool, fails);
        if (fails)
            peer_b.fail(RegionPeer::SERVICES);
        else
            peer_b.set_services({});
        DeployWorkflowWidget w(win.get());
        const int boxes = driver->count();
        w.ui->region_combo->setCurrentIndex(2);
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        QCOMPARE(driver->last().text, QStringLiteral("There is no 'WorkflowService' defined or you do not have permission to use.\n"
                                                     "Please contact your system administrator."));
        QCOMPARE(items(w.ui->workflow_service_combo), QStringList{"Not defined"});
        // The key is then the text of that entry and not empty, so code that needs a real service
        // has to ask has_workflow_service() instead of testing the key.
        QCOMPARE(w.workflow_service_key(), QStringLiteral("Not defined"));
        QVERIFY(!w.has_workflow_service());
        peer_b.set_services({"flows-b1"});
    }

    void answer_of_an_earlier_region_dropped()
    {
        DeployWorkflowWidget w(win.get());
        // The hold has to be in place before the region is chosen, since the request goes out from
        // then on.
        const auto held = peer_a.hold(RegionPeer::SERVICES);
        LogCapture log;
        w.ui->region_combo->setCurrentIndex(1);
        // Waits until the first request has reached peer_a. Only then is there an answer of an
        // earlier region on its way when the selection changes.
        QTRY_COMPARE_WITH_TIMEOUT(peer_a.calls(), QStringList{RegionPeer::SERVICES}, velmora_test::wait_ms());
        w.ui->region_combo->setCurrentIndex(2);
        // This returns although peer_a still holds its answer: the widget counts as idle once the
        // listing of the region now selected has ended.
        wait_idle(w);
        QCOMPARE(items(w.ui->workflow_service_combo), QStringList{"flows-b1"});
        held->release();
        // The log line marks the moment the late answer was handled. Without this wait the final
        // check could run before that answer arrived and would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Workflow services of an earlier region dropped")), velmora_test::wait_ms());
        QCOMPARE(items(w.ui->workflow_service_combo), QStringList{"flows-b1"});
    }

    void folder_picks()
    {
        DeployWorkflowWidget w(win.get());
        answers().push_back(folder("/data/flows/etl"));
        w.ui->workflow_files_location_tool_button->click();
        const Explore2Task &t = *tasks().last();
        QCOMPARE(t.mode, Explore2Mode::SELECT_PATH);
        QCOMPARE(t.ok_button_text, QStringLiteral("Select workflow files directory"));
        QCOMPARE(*t.allowed_conn_types, QList<VMRConn>({VMRConn::LOCAL_FILE, VMRConn::NODE_FILE}));
        QCOMPARE(w.workflow_files_dir(), QStringLiteral("/data/flows/etl"));
        // The proposed key is the last part of the path, so /data/flows/etl gives etl.
        QCOMPARE(w.workflow_key(), QStringLiteral("etl"));
        QVERIFY(!w.selected_node() && w.ui->region_combo->isEnabled());

        // A worker's folder selects the worker's region, lists its services and locks the region.
        const CloudNodePtr node = worker_of(region_b);
        answers().push_back(folder("flows/daily/", node));
        w.ui->workflow_files_location_tool_button->click();
        QCOMPARE(w.workflow_key(), QString()); // a path ending in a separator
        QCOMPARE(w.selected_node(), node);
        QCOMPARE(w.selected_region(), region_b);
        QVERIFY(!w.ui->region_combo->isEnabled());
        wait_idle(w);
        QCOMPARE(items(w.ui->workflow_service_combo), QStringList{"flows-b1"});
        // A second folder of the same region asks nothing again; typed texts are kept until then.
        answers().push_back(folder("flows/hourly", node));
        w.ui->workflow_files_location_tool_button->click();
        // peer_b was asked once, by the first folder of this worker; the second pick keeps the
        // same region and adds no request.
        QCOMPARE(peer_b.calls(), QStringList{RegionPeer::SERVICES});
        w.ui->workflow_key_line_edit->setText(QStringLiteral("my-key"));
        QCOMPARE(w.workflow_key(), QStringLiteral("my-key"));

        // A worker of a region that is not listed, or a connection of another kind: refused.
        const int boxes = driver->count();
        answers().push_back(folder("flows/x", worker_of(std::make_shared<K8sRegion>("elsewhere"))));
        // A refusal opens a modal box, which would block a direct click. The queued click runs
        // inside the wait below, so the case can go on counting boxes.
        QMetaObject::invokeMethod(w.ui->workflow_files_location_tool_button, "click", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        answers().push_back(std::make_shared<Explore2Result>(std::make_shared<S3ConnConf>("b/flows"), nullptr));
        QMetaObject::invokeMethod(w.ui->workflow_files_location_tool_button, "click", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 2, velmora_test::wait_ms());
        QVERIFY(driver->last().text.startsWith(QStringLiteral("Please select a folder containing workflow files")));
        // Lets the refused pick return completely after its box has closed, before the state is
        // compared.
        QTest::qWait(20);
        // A refused pick changes nothing: the node and the folder of the last accepted pick,
        // flows/hourly, are still there.
        QCOMPARE(w.selected_node(), node);
        QCOMPARE(w.workflow_files_dir(), QStringLiteral("flows/hourly"));

        // A local folder afterwards: "Please Select", unlocked, no services.
        answers().push_back(folder("/data/flows/weekly"));
        w.ui->workflow_files_location_tool_button->click();
        QVERIFY(!w.selected_node() && !w.selected_region());
        QVERIFY(w.ui->region_combo->isEnabled());
        QCOMPARE(w.ui->workflow_service_combo->count(), 0);
        QCOMPARE(w.workflow_key(), QStringLiteral("weekly"));
    }

    // The region column is a combo index: 0 is no region, 1 is region_a with services, 2 is
    // region_b with its services taken away. Each refused row lacks exactly one thing, so its
    // message can only come from that check; a row without a message must be accepted.
    void dialog_checks_data()
    {
        QTest::addColumn<int>("region");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");
        QTest::newRow("no region") << 0 << "/f/etl" << "etl" << "Please select a region.";
        QTest::newRow("no service") << 2 << "/f/etl" << "etl" << "Please select a workflow service of the region.";
        QTest::newRow("no folder") << 1 << "" << "etl" << "Please select the folder that holds the workflow files.";
        // Two blanks count as no key, so the check looks at more than the length of the text.
        QTest::newRow("blank key") << 1 << "/f/etl" << "  " << "Please enter a workflow key.";
        QTest::newRow("all there") << 1 << "/f/etl" << "etl" << "";
    }
    void dialog_checks()
    {
        QFETCH(int, region);
        QFETCH(QString, dir);
        QFETCH(QString, key);
        QFETCH(QString, message);
        if (region == 2)
            peer_b.set_services({});
        DeployDialog d(win.get());
        d.show();
        QCOMPARE(d.ui->deploy_container_layout->count(), 1);
        const int boxes = driver->count();
        d.pipeline_rollout_widget->ui->region_combo->setCurrentIndex(region);
        // Index 0 starts no listing, so there is nothing to wait for. Index 2 also brings up the
        // widget's own warning, which has to be counted before the second baseline is taken below.
        if (region) {
            wait_idle(*d.pipeline_rollout_widget);
            if (region == 2)
                QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms()); // the "no service" warning
        }
        // Both texts are set directly instead of through the picker, so no key is proposed and no
        // region gets locked; each row decides on its own what is filled in.
        d.pipeline_rollout_widget->ui->workflow_files_location_line_edit->setText(dir);
        d.pipeline_rollout_widget->ui->workflow_key_line_edit->setText(key);
        QCOMPARE(d.missing_choice(), message);
        const int before = driver->count();
        // Queued, because OK on an incomplete dialog opens a modal box and a direct click would
        // not return until that box is closed.
        QMetaObject::invokeMethod(d.ui->buttonBox->button(QDialogButtonBox::Ok), "click", Qt::QueuedConnection);
        if (message.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), velmora_test::wait_ms());
            QCOMPARE(d.result(), int(QDialog::Accepted));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(driver->count(), before + 1, velmora_test::wait_ms());
            QCOMPARE(driver->last().text, message);
            QVERIFY(d.isVisible());
        }
        peer_b.set_services({"flows-b1"});
    }

    // The main window's command: the dialog, then a deployment of the local folder through
    // the region's console, reported in a popup.
    void local_road_from_the_command()
    {
        const QString dir = make_flows(QDir::homePath() + QStringLiteral("/work"));
        // start() blocks while its dialog is open, so the steps are scheduled beforehand and run
        // in the dialog's own event loop.
        QTimer::singleShot(0, this, [dir] {
            auto *d = qobject_cast<DeployDialog *>(QApplication::activeModalWidget());
            QVERIFY(d);
            answers().push_back(folder(dir));
            d->pipeline_rollout_widget->ui->workflow_files_location_tool_button->click();
            d->pipeline_rollout_widget->ui->region_combo->setCurrentIndex(1);
            // Both services of peer_a must be listed before OK, otherwise the dialog would refuse
            // for want of a service.
            QTRY_COMPARE_WITH_TIMEOUT(d->pipeline_rollout_widget->ui->workflow_service_combo->count(), 2, velmora_test::wait_ms());
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        const int boxes = driver->count();
        DeployWithDialog(win.get()).start();
        QTRY_COMPARE_WITH_TIMEOUT(driver->count(), boxes + 1, velmora_test::wait_ms());
        QCOMPARE(driver->last().text, QStringLiteral("Workflow deployment completed successfully"));
        // No key and no service were chosen by hand here: etl was proposed from the folder and
        // flows-a is the first entry of the list.
        QCOMPARE(peer_a.workflow_files(), SENT);
        // The closing request names the files by their paths below the picked folder, in this
        // order, and carries nothing else.
        QCOMPARE(peer_a.bodies(RegionPeer::WORKFLOW_DEPLOY).first(),
                 QJsonObject({{"files", QJsonArray({"dag.py", "sql/load.sql"})}}));
    }

    void cancel_starts_nothing()
    {
        QTimer::singleShot(0, this, [] {
            if (auto *d = qobject_cast<DeployDialog *>(QApplication::activeModalWidget()))
                d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        });
        const int boxes = driver->count();
        DeployWithDialog(win.get()).start();
        // Gives a deployment started by mistake time to show itself through a request or a box
        // before both are ruled out.
        QTest::qWait(100);
        QCOMPARE(driver->count(), boxes);
        QVERIFY(peer_a.calls().isEmpty());
    }

    void local_road_failure()
    {
        const QString dir = make_flows(QDir::homePath() + QStringLiteral("/work"));
        // Only the closing request fails; the files before it are still accepted. The case
        // therefore covers an error after the uploads.
        peer_a.fail(RegionPeer::WORKFLOW_DEPLOY);
        LogCapture log;
        const auto box = deploy(dir, QStringLiteral("etl"));
        QCOMPARE(last_status, QStringLiteral("Workflow deployment started..."));
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY(box.text.contains(QStringLiteral("Deploy workflow failed. Please check app logs for more details.")));
        // The box stays general and points to the logs, so the message that names the workflow is
        // looked for there, exactly once.
        QCOMPARE(log.count(QStringLiteral("Error deploying message : op_result msg Could not deploy workflow etl"), LogLevel::ERROR), 1);
    }

    void worker_road()
    {
        // The folder is made below the worker's home and passed as flows/etl, so the relative path
        // is resolved on the worker's side.
        make_flows(worker.home());
        const QList<int> ids = worker_ids();
        const int kills = kill_requests();
        const auto box = deploy(QStringLiteral("flows/etl"), QStringLiteral("etl"), worker.node());
        QCOMPARE(box.text, QStringLiteral("Workflow deployment completed successfully"));
        QCOMPARE(peer_a.workflow_files(), SENT); // sent by the worker
        // The worker made for the deployment has ended by the time the box is up, and the next
        // line shows that exactly one kill request did it.
        QCOMPARE(worker_ids(), ids);
        QCOMPARE(kill_requests(), kills + 1);
    }

    void worker_road_refusals_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::newRow("outside the home") << "/etc";
        QTest::newRow("the home itself") << "";
    }
    // A folder outside the worker's home and the home itself are both refused before any file
    // reaches the console.
    void worker_road_refusals()
    {
        QFETCH(QString, dir);
        const int kills = kill_requests();
        // The home is known only once the worker runs, so the row leaves the folder out and it is
        // filled in here.
        const auto box = deploy(dir.isEmpty() ? worker.home() : dir, QStringLiteral("etl"), worker.node());
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY(peer_a.workflow_files().isEmpty());
        // A refusal comes after a worker has been made, so that worker has to be ended just as
        // after a success.
        QCOMPARE(kill_requests(), kills + 1);
    }

    void worker_road_without_worker_process()
    {
        auto node = std::make_shared<CloudNode>();
        node->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        node->dns_address = QStringLiteral("127.0.0.1");
        // The node is marked as running, but nothing listens on its port, so no worker can be made
        // on it. That is why the count of kill requests must stay the same below and the console
        // must see no call.
        node->port = closed_port();
        node->state = NodeState::RUNNING;
        const int kills = kill_requests();
        LogCapture log;
        const auto box = deploy(QStringLiteral("flows/etl"), QStringLiteral("etl"), node);
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY(peer_a.calls().isEmpty());
        QCOMPARE(kill_requests(), kills);
        QCOMPARE(log.count(QStringLiteral("Error deploying message : op_result msg "), LogLevel::ERROR), 1);
    }
};

QTEST_MAIN(TstPipelineRollout)
#include "tst_pipeline_rollout.moc"
