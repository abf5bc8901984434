/*
 * Drives CloudAppManager through a main-window fixture and checks what a user would notice when
 * workers are launched, started, rebooted, reset, stopped, terminated or cleaned up at shutdown.
 * Button presses are queued in a ModalBoxDriver before the command that opens the box, since the
 * command returns only after the box is closed. The outcome is read from the tasks reported to
 * task_started_observer, the spy on the status line and the driver's records. Tasks go on after a
 * command returns, so later effects are polled with the QTRY macros. The window, the spy and
 * several process-wide settings are shared by the tests, and init() puts back the ones that tests
 * change between them.
 */
#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_base/vmr_thread.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/fleet_jobs/launch_vmr_container_thread.h"
#include "cloud/fleet_jobs/start_node_thread.h"
#include "cloud/fleet_jobs/stop_node_thread.h"
#include "cloud/fleet_jobs/wait_node_until_ready_thread.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/held_status_line.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <mutex>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::InstanceTemplate;

namespace {

// The name is the same for each image, so tests tell images apart by template_id, even where two
// of them carry the same version.
InstanceTemplate image(const QString &id, const QString &version)
{
    InstanceTemplate t;
    t.template_id = id;
    t.name = QStringLiteral("velmora-worker");
    t.version = version;
    return t;
}

// Every log line written while it lives.
struct LogCatcher {
    // The sink keeps a pointer to this object and may be called from task threads, so the text is
    // touched only under the mutex.
    LogCatcher()
    {
        id = velmoracore::log_manager_glbl().add_sink([this](const velmoracore::LogRecord &r) {
            std::lock_guard lock(m);
            // There is a line break between text and details but none after the details, so
            // records run together: text "A" with details "x", then text "B", gives "A\nxB\n".
            // Search for a phrase within one record, not for whole lines.
            text += r.text + QStringLiteral("\n") + r.details.value_or(QString());
        });
    }
    // The destructor body runs before the members are destroyed, so the sink is gone by the time
    // the mutex and the text are.
    ~LogCatcher() { velmoracore::log_manager_glbl().remove_sink(id); }
    // Returns a copy taken under the lock, so a caller can search it while other threads go on
    // logging.
    QString all()
    {
        std::lock_guard lock(m);
        return text;
    }
    int id = 0;
    std::mutex m;
    QString text;
};

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each data row. A slot whose name ends in _data fills the rows for the slot of the same name
// without that ending.
class TstFleetLaunch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before the first init(). The window and the spy made here serve all tests, so a
    // test must not leave messages behind that the next one could mistake for its own.
    void initTestCase()
    {
        // Set before init() constructs the first manager; a later change would come too late for
        // that construction. The flag is static and holds for the managers of the following tests
        // too.
        CloudAppManager::start_account_refresh_on_construction = false;
        // Polls ten times a second, so a worker that has become ready is noticed well within the
        // time limit of the QTRY waits.
        velmoracore::CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC = 100;
        TerminateNodeThread::PAUSE_AFTER_MSEC = 0;
        win = std::make_unique<velmora::test::MainWinFixture>();
        // The spy is bound to this one status bar, so the window has to exist first and has to
        // outlive it.
        status = std::make_unique<QSignalSpy>(win->statusbar, &QStatusBar::messageChanged);
    }

    // The cloud manager, the local images and the known services belong to the process, not to a
    // test. They are set again here, so that no test depends on which one ran before it.
    void init()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        // failed_start_refreshes_at_once() points this at a program that does not exist, so the
        // proper one is put back before each test.
        cm.worker_program = velmoratest::WorkerFixture::program();
        cm.extra_worker_args = velmoratest::WorkerFixture::test_args({});
        // No value is not the same as an empty list: with no value a local launch goes ahead,
        // while the empty list in no_image_question() leads to the question about a missing image.
        velmoracore::CloudNodeOps::set_local_images(std::nullopt);
        // busy_ports() fills this table. An entry left over from it could name a port in use and
        // change the text of the starting box in another test.
        velmoracore::TCPTunnelManager::known_services().clear();
        m = std::make_unique<CloudAppManager>(win.get());
        tasks.clear();
        // Class names are stored instead of pointers, so the list stays readable after a task is
        // gone. The names carry their namespace, as in "velmora::StopNodeThread".
        m->task_started_observer = [this](VMRThread *t) { tasks.append(t->metaObject()->className()); };
        // A notice of the test before stays readable for a while: each test starts on a free line.
        win->statusbar->clear_messages_and_hide();
        // Clearing the status line can itself emit messageChanged, so the spy is emptied after it
        // and not before.
        status->clear();
    }

    // The order matters: first the tasks end, then the manager goes, and the worker process is
    // stopped last, when no task of this manager can still be talking to it.
    void cleanup()
    {
        // Let every task end before the manager goes (closing the boxes their completions open).
        ModalBoxDriver closer;
        // The macro runs the event loop while it waits. Without that the queued completions of the
        // tasks would not be delivered and the count could not fall to zero.
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        m.reset();
        velmoracore::cloud_manager_glbl().stop_local_worker();
    }

    // The whole local path on the real worker: launch, the ready notice with its warm-up
    // note on the status line (no box), the one-container warning, terminate.
    void local_launch_end_to_end()
    {
        QStringList order;
        // One press is queued, for the starting box. That the count is still 1 once the worker is
        // ready shows that the ready notice opened no box.
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        std::optional<int> initial_wait;
        // This takes the place of the observer set in init(), so it has to append the class name
        // itself. The initial wait is copied out at the start of the task, so the test need not
        // hold on to the thread.
        m->task_started_observer = [&](VMRThread *t) {
            tasks.append(t->metaObject()->className());
            if (auto *w = qobject_cast<WaitNodeUntilReadyThread *>(t))
                initial_wait = w->initial_wait_secs;
        };
        // The counter only has a meaning as a difference, so it is read before the launch and
        // compared after the completion.
        const int refreshes = m->refresh_tasks_started();
        const auto region = velmoracore::CloudRegions::get_local_container_region();
        // The two texts are the subtitle and the extension meant for a launch dialog. A local
        // launch opens no such dialog, so they must have no effect.
        m->launch_with_dialog(region, QStringLiteral("ignored"), QStringLiteral("ignored"));
        QCOMPARE(tasks, QStringList{QStringLiteral("velmora::LaunchVmrContainerThread")});
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.records()[0].title, QStringLiteral("Starting Cloud Worker"));
        QCOMPARE(driver.records()[0].text, QStringLiteral("Starting your Cloud Worker.\n\nIt should be ready in less than a minute."));

        // A local worker's name is never shown.
        QTRY_VERIFY_WITH_TIMEOUT(told(QStringLiteral("Your Cloud Worker is ready. Please note that fresh Cloud Workers need "
                                                     "to warm up")),
                                 velmora_test::wait_ms());
        QVERIFY(m->refresh_tasks_started() > refreshes); // the completion refreshed at once
        QCOMPARE(initial_wait, std::optional<int>(1));
        QCOMPARE(driver.count(), 1);
        auto &cm = velmoracore::cloud_manager_glbl();
        QVERIFY(cm.local_worker_running());
        QVERIFY(cm.local_node()->ready);

        // A second launch: only the one-container warning.
        tasks.clear();
        // The queued press is used up by now; the driver still records and closes the warning. The
        // empty task list shows that the launch was turned down before a thread was made.
        m->launch_local_container(region);
        QCOMPARE(driver.count(), 2);
        QVERIFY(driver.last().text.startsWith(QStringLiteral("You can only run one local container on your laptop.")));
        QVERIFY(tasks.isEmpty());

        // Terminate: a local worker's question has no name lines; No leaves it running.
        driver.push(ModalAction::press(QMessageBox::No));
        m->terminate_node(cm.local_node());
        QCOMPARE(driver.last().title, QStringLiteral("Terminating Cloud Worker"));
        QCOMPARE(driver.last().text, QStringLiteral("Would you like to continue terminating cloud worker?\n\nPlease note that "
                                                    "you will lose the data on Cloud Worker's local disk."));
        QCOMPARE(driver.last().default_button, QMessageBox::No);
        QVERIFY(tasks.isEmpty());
        QVERIFY(cm.local_worker_running());
        driver.push(ModalAction::press(QMessageBox::Yes));
        // Read after the question was answered with No, so a higher count later can only come from
        // the round answered with Yes.
        const int before_terminate = m->refresh_tasks_started();
        m->terminate_node(cm.local_node());
        QCOMPARE(tasks, QStringList{QStringLiteral("velmora::TerminateNodeThread")});
        // The follow-up interval is recorded when the termination completes. Waiting for it first
        // is what allows the checks below to look at the refresh count and the worker process
        // without waiting again.
        QTRY_VERIFY_WITH_TIMEOUT(!m->follow_up_refresh_intervals.isEmpty(), velmora_test::wait_ms());
        QCOMPARE(m->follow_up_refresh_intervals, QList<int>{12000});
        QVERIFY(m->refresh_tasks_started() > before_terminate); // refreshed at once, and again later
        QVERIFY(!cm.local_worker_running());
    }

    // The button is stored as an int, which Qt Test can carry without registering the enum, and is
    // cast back to a StandardButton in the test.
    void no_image_question_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("opens_settings");
        QTest::newRow("Yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("No") << int(QMessageBox::No) << false;
    }

    // Both answers end without a launch. Yes differs only in asking for the settings to be opened
    // at the container tab, once.
    void no_image_question()
    {
        QFETCH(int, answer);
        QFETCH(bool, opens_settings);
        // An empty list, as opposed to no value, says that the images were looked up and there are
        // none.
        velmoracore::CloudNodeOps::set_local_images(QList<InstanceTemplate>{});
        QStringList settings;
        // Serves as the context of the connection. It is declared after the list that the handler
        // fills, so it is destroyed first and the handler is disconnected while the list still
        // exists.
        QObject receiver;
        runtime_snapshot_glbl().signals->connect_to_on_settings(&receiver, [&](const QString &, const QString &tab) {
            settings.append(tab);
        });
        ModalBoxDriver driver({ModalAction::press(QMessageBox::StandardButton(answer))});
        m->launch_local_container(velmoracore::CloudRegions::get_local_container_region());
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().title, QStringLiteral("No Velmora AI container image"));
        QCOMPARE(driver.last().default_button, QMessageBox::Yes);
        QCOMPARE(settings, opens_settings ? QStringList{QStringLiteral("container_tab")} : QStringList{});
        QVERIFY(tasks.isEmpty());
    }

    // An empty pick means that no choice dialog may appear, and an empty started means that no
    // launch task may be made.
    void version_choice_data()
    {
        QTest::addColumn<QList<InstanceTemplate>>("images");
        QTest::addColumn<QString>("pick"); // empty: no dialog expected
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("started"); // template id started, empty: none
        // The version "a" occurs twice on purpose. Picking it must start t1 and not t3, so the
        // first image with the chosen version wins, and the dialog lists the duplicate as it is.
        const QList<InstanceTemplate> aba{image("t1", "a"), image("t2", "b"), image("t3", "a")};
        QTest::newRow("a, b, a: pick a") << aba << "a" << true << "t1";
        QTest::newRow("a, b, a: pick b") << aba << "b" << true << "t2";
        QTest::newRow("cancelled") << aba << "b" << false << "";
        QTest::newRow("one version: no dialog") << QList<InstanceTemplate>{image("t9", "z")} << "" << true << "t9";
        // With a single image there is nothing to choose, but an empty version cannot be launched
        // either: no dialog, no box and no task.
        QTest::newRow("one empty version: nothing") << QList<InstanceTemplate>{image("t8", "")} << "" << true << "";
    }

    // Follows one choice from the list of images to the template id in the launch task. The
    // observer here records that id and leaves the tasks list alone.
    void version_choice()
    {
        QFETCH(QList<InstanceTemplate>, images);
        QFETCH(QString, pick);
        QFETCH(bool, ok);
        QFETCH(QString, started);
        velmoracore::CloudNodeOps::set_local_images(images);
        QString started_id;
        // A failing QVERIFY in here returns only from the lambda, though the test is still marked
        // as failed. The id is stored first, so the comparison at the end has it in any case.
        m->task_started_observer = [&](VMRThread *t) {
            if (auto *l = qobject_cast<LaunchVmrContainerThread *>(t)) {
                started_id = l->instance_config.instance_template->template_id;
                QVERIFY(l->region->is_local_container());
                QCOMPARE(l->instance_type_def.instance_type, QStringLiteral("local.container"));
            }
        };
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        if (!pick.isEmpty())
            driver.push_dialog(DialogAction::item(pick, ok));
        m->launch_local_container(velmoracore::CloudRegions::get_local_container_region());
        if (!pick.isEmpty()) {
            QCOMPARE(driver.dialog_records().size(), 1);
            QCOMPARE(driver.dialog_records()[0].title, QStringLiteral("Start new Cloud Worker"));
            QCOMPARE(driver.dialog_records()[0].label_text, QStringLiteral("Container image version to use:"));
            QCOMPARE(driver.dialog_records()[0].items, (QStringList{"a", "b", "a"}));
        } else {
            QVERIFY(driver.dialog_records().isEmpty());
        }
        QCOMPARE(started_id, started);
        // Choice dialogs are recorded apart from message boxes, so this counts the starting box
        // alone: one after a launch, none after a cancel or an empty version.
        QCOMPARE(driver.count(), started.isEmpty() ? 0 : 1); // cancel and empty version: silent
    }

    // The number says how many of the two known services have their port taken; the text is how
    // the starting box has to name them.
    void busy_ports_data()
    {
        QTest::addColumn<int>("busy");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "";
        QTest::newRow("one") << 1 << "A service";
        QTest::newRow("two") << 2 << "A, B services";
    }

    void busy_ports()
    {
        QFETCH(int, busy);
        QFETCH(QString, text);
        // Two servers keep their ports occupied. The third only finds a free one: it listens while
        // the others do, so its port differs from theirs.
        QTcpServer a, b, c;
        QVERIFY(a.listen(QHostAddress::LocalHost) && b.listen(QHostAddress::LocalHost) && c.listen(QHostAddress::LocalHost));
        // The port has to be read while the server listens, as serverPort() gives 0 after close().
        const quint16 free_port = c.serverPort();
        c.close();
        auto &known = velmoracore::TCPTunnelManager::known_services();
        // With busy = 1, A gets the port held by the first server and B gets the free one, so only
        // A may be named. With busy = 0 both share the free port and the normal text must appear.
        known = {{QStringLiteral("A"), busy >= 1 ? a.serverPort() : free_port},
                 {QStringLiteral("B"), busy >= 2 ? b.serverPort() : free_port}};
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        m->launch_local_container(velmoracore::CloudRegions::get_local_container_region());
        // Started in every case; under load it may end, and its wait begin, while the box is open.
        QVERIFY(!tasks.isEmpty());
        QCOMPARE(tasks.first(), QStringLiteral("velmora::LaunchVmrContainerThread"));
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().title, QStringLiteral("Starting Cloud Worker"));
        if (busy == 0) {
            QCOMPARE(driver.last().text, QStringLiteral("Starting your Cloud Worker.\n\nIt should be ready in less than a minute."));
        } else {
            QCOMPARE(driver.last().text,
                     QStringLiteral("Starting your Cloud Worker.\n\nIMPORTANT: Cloud worker container might not start since ") + text +
                         QStringLiteral(" ports are already being used.\n\nPlease consider freeing up these ports on your computer."));
        }
    }

    // Start, reboot, stop and reset on the real local worker.
    void lifecycle_on_the_real_worker()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        const auto region = velmoracore::CloudRegions::get_local_container_region();
        // The observer captures this variable by reference, so after each new assignment below it
        // reads the ready flag of the record then in use.
        auto node = cm.local_node();
        ModalBoxDriver driver;
        int reported_waits = 0;
        std::optional<int> last_wait;
        QList<bool> ready_at_task;
        m->task_started_observer = [&](VMRThread *t) {
            tasks.append(t->metaObject()->className());
            // The flag is sampled at the moment a task starts, which is the only way to prove that
            // a command marked the worker before it began the work.
            ready_at_task.append(node->ready);
            if (auto *w = qobject_cast<WaitNodeUntilReadyThread *>(t)) {
                ++reported_waits;
                last_wait = w->initial_wait_secs;
            }
        };
        // Start a stopped worker: no change check before the task, "Starting" and the name.
        m->start_or_reboot(node, false);
        // Read before the test waits for anything, so the last message is the one the command
        // itself has shown.
        QCOMPARE(status->last().value(0).toString(), QStringLiteral("Starting ") + node->name);
        QTRY_VERIFY_WITH_TIMEOUT(told(QStringLiteral("Your Cloud Worker is ready.")), velmora_test::wait_ms());
        // Each way of bringing up a worker has its own first pause: this constant for a start,
        // another for a reboot, and 1 for the launch in local_launch_end_to_end().
        QCOMPARE(last_wait, std::optional<int>(velmoracore::CloudLifecycleDef::STARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC));
        QCOMPARE(driver.count(), 0);
        QVERIFY(cm.local_worker_running());
        // The notice stays readable for a while; the next command's line is watched here.
        win->statusbar->clear_messages_and_hide();
        status->clear();

        // Reboot: marked and checked before its status text and task. A refresh replaced the
        // record: a command acts on the one the UI shows now.
        node = cm.local_node();
        // Gives the record a process id to lose. Without it the check that the reboot empties the
        // list would pass even if the reboot did nothing.
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(node);
        QVERIFY(made.success);
        QVERIFY(!node->worker_id_list.isEmpty());
        // Counts change notices from here on. The handler below copies the count when the
        // "Rebooting" text appears: 1 means that the change was announced before the text, and -1
        // that the text was never shown.
        QSignalSpy changed(m->events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        int changes_at_status = -1;
        auto conn = connect(win->statusbar, &QStatusBar::messageChanged, this, [&](const QString &t) {
            if (t.startsWith(QStringLiteral("Rebooting")))
                changes_at_status = int(changed.count());
        });
        const qint64 pid_before = cm.local_worker_pid();
        tasks.clear();
        ready_at_task.clear();
        m->start_or_reboot(node, true);
        // The context object is the test class, which outlives this function, while the handler
        // writes to a local variable. It has to be disconnected by hand.
        disconnect(conn);
        QVERIFY(node->worker_id_list.isEmpty());
        QCOMPARE(changes_at_status, 1);
        QCOMPARE(ready_at_task, QList<bool>{false});
        QTRY_VERIFY_WITH_TIMEOUT(told(QStringLiteral("Your Cloud Worker is ready.")), velmora_test::wait_ms());
        QCOMPARE(driver.count(), 0);
        QCOMPARE(last_wait, std::optional<int>(velmoracore::CloudLifecycleDef::RESTARTING_LOCAL_CONTAINER_NODE_INITIAL_SLEEP_SEC));
        QVERIFY(cm.local_worker_pid() != pid_before);

        // Reset: No leaves it alone; Yes restarts the service off the UI thread.
        win->statusbar->clear_messages_and_hide();
        status->clear();
        node = cm.local_node();
        driver.push(ModalAction::press(QMessageBox::No));
        const qint64 pid_reset = cm.local_worker_pid();
        tasks.clear();
        m->reset_node(node);
        QCOMPARE(driver.last().title, QStringLiteral("Reset?"));
        QCOMPARE(driver.last().default_button, QMessageBox::Yes);
        QVERIFY(node->ready && tasks.isEmpty());
        driver.push(ModalAction::press(QMessageBox::Yes));
        m->reset_node(node);
        QCOMPARE(status->last().value(0).toString(), QStringLiteral("Resetting Cloud Worker service .."));
        QVERIFY(!node->ready); // marked before the request
        QCOMPARE(tasks.size(), 1);
        // Two conditions in one wait: the process must be another one than before the reset, and
        // it must be running.
        QTRY_VERIFY_WITH_TIMEOUT(cm.local_worker_pid() != pid_reset && cm.local_worker_running(), velmora_test::wait_ms());

        // Stop: no SSD question; marked not ready and checked right after its task starts.
        // Its busy line ends with the task.
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        win->statusbar->clear_messages_and_hide();
        tasks.clear();
        // Taken as a difference, since earlier steps have opened boxes. The local worker is
        // stopped without a question; stop_question_with_local_ssd() covers the case that asks.
        const int boxes = driver.count();
        const QString stopping = QStringLiteral("Stopping ") + node->name;
        velmora::test::HeldStatusLine held(win->statusbar, stopping);
        m->stop_node(node);
        QCOMPARE(driver.count(), boxes);
        QCOMPARE(tasks, QStringList{QStringLiteral("velmora::StopNodeThread")});
        QVERIFY(!node->ready);
        QCOMPARE(win->statusbar->currentMessage(), stopping);
        // The process can be gone before the task's completion has run. The second wait covers the
        // completion, which ends the busy line checked after it.
        QTRY_VERIFY_WITH_TIMEOUT(!cm.local_worker_running(), velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        QCOMPARE(held.times_shown, 1);
        QVERIFY(win->statusbar->currentMessage() != stopping);
        // The list still has a single entry although the same manager has done a start, a reboot
        // and a reset before.
        QTRY_COMPARE_WITH_TIMEOUT(m->follow_up_refresh_intervals, QList<int>{12000}, velmora_test::wait_ms());

        // Not ready: reset refuses with the information box only.
        node->ready = false;
        m->reset_node(node);
        QCOMPARE(driver.last().text,
                 QStringLiteral("Cloud Worker is not in ready state. Please wait until it is ready or reboot instead"));
    }

    // The worker program does not exist, so the start task fails. The user must get one box, the
    // list must be refreshed so that it shows the true state, and no readiness wait may follow.
    void failed_start_refreshes_at_once()
    {
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = QStringLiteral("/nonexistent/velmora-worker");
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        const int refreshes = m->refresh_tasks_started();
        m->start_or_reboot(cm.local_node(), false);
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 1, velmora_test::wait_ms());
        // The reason may stand in the main text or in the details of the box; either place is
        // accepted.
        QVERIFY(driver.last().text.contains(QStringLiteral("Could not start Cloud Worker")) ||
                driver.last().detailed_text.contains(QStringLiteral("Could not start Cloud Worker")));
        QTRY_VERIFY_WITH_TIMEOUT(m->refresh_tasks_started() > refreshes, velmora_test::wait_ms());
        QVERIFY(!tasks.contains(QStringLiteral("velmora::WaitNodeUntilReadyThread")));
    }

    // The record is made by hand and has no process behind it. That is enough, because the answer
    // No ends the command before a task is made.
    void stop_question_with_local_ssd()
    {
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->name = QStringLiteral("w1");
        node->region = velmoracore::CloudRegions::get_local_container_region();
        // This value alone brings up the question, and it is quoted in the text: 100 becomes
        // "100GB".
        node->instance_type_def.local_ssd = 100;
        node->ready = true;
        ModalBoxDriver driver({ModalAction::press(QMessageBox::No)});
        m->stop_node(node);
        QCOMPARE(driver.last().title, QStringLiteral("Stopping Cloud Worker with local SSD"));
        QVERIFY(driver.last().text.startsWith(QStringLiteral("This Cloud Worker has 100GB SSD temporary storage.\n\n")));
        QCOMPARE(driver.last().default_button, QMessageBox::No);
        QVERIFY(node->ready && tasks.isEmpty());
    }

    // Shutdown: ready workers with processes get a kill; a process that has ended already is
    // no failure (nothing logged); an unreachable one is logged and does not hold the step;
    // no process is left.
    void shutdown_clean_up()
    {
        // Homes of their own: the default one is the local worker's.
        velmoratest::WorkerFixture w1({.home = QDir::homePath() + QStringLiteral("/first-home")}),
            w2({.home = QDir::homePath() + QStringLiteral("/second-home")});
        // Answers are held for 60 seconds, twice the limit of 30 checked below. A clean-up that
        // waited for this worker's answer would therefore fail the test.
        velmoratest::WorkerFixtureOptions slow_opts;
        slow_opts.hold_answers_msecs = 60000;
        slow_opts.home = QDir::homePath() + QStringLiteral("/slow-home");
        velmoratest::WorkerFixture slow(slow_opts);
        QVERIFY2(w1.start() && w2.start() && slow.start(), qPrintable(w1.error() + w2.error() + slow.error()));
        auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-test-1"));
        auto n1 = w1.node(), n2 = w2.node(), n3 = slow.node(), idle = w2.node();
        n1->name = QStringLiteral("first");
        n2->name = QStringLiteral("second");
        n3->name = QStringLiteral("slow");
        for (auto &n : {n1, n2, n3, idle})
            n->region = region, n->ready = true;
        // The client is kept, since a heartbeat sent through it after the clean-up tells whether
        // the process is really gone.
        auto [c2, id2, made2] = velmoracore::api_manager_glbl().create_worker(n2);
        QVERIFY(made2.success);
        n1->worker_id_list = {4242}; // not on that worker (ended already): nothing to fail
        n2->worker_id_list = {id2};
        n3->worker_id_list = {1};
        idle->worker_id_list.clear();
        // The clean-up goes by regions, so the records are stored under the region and the region
        // is then put in the manager's list.
        velmoracore::cloud_manager_glbl().store_node_list(region, {n1, n2, n3, idle});
        m->set_region_list({region, velmoracore::CloudRegions::get_local_container_region()});
        // The local worker runs too: it stops last.
        QVERIFY(velmoracore::cloud_manager_glbl().start_local_worker().success);
        const qint64 local_pid = velmoracore::cloud_manager_glbl().local_worker_pid();
        // Half a second per unanswered kill instead of the normal limit. The value is static and
        // stays changed, which is harmless to other tests here as this is the last one.
        CloudAppManager::CLEAN_UP_KILL_TIMEOUT_MSEC = 500;
        // Made right before the clean-up, so that messages from setting up the workers cannot
        // satisfy or spoil the checks of the log.
        LogCatcher catcher;
        QElapsedTimer took;
        took.start();
        m->clean_up_workers_for_all_regions();
        QVERIFY2(took.elapsed() < 30000, "an unreachable worker held the clean-up");
        const QString log = catcher.all();
        QVERIFY2(!log.contains(QStringLiteral("Could not kill processes of first")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("Could not kill processes of slow in us-test-1.")));
        QVERIFY(!log.contains(QStringLiteral("Could not kill processes of second")));
        velmoracore::HeartBeatRequest hb;
        QVERIFY(!velmoracore::api_manager_glbl().get_op_result(c2, hb).success); // its process is gone
        QVERIFY(!velmoracore::cloud_manager_glbl().local_worker_running());
        // Signal 0 delivers nothing and only asks whether the process exists, so -1 is the answer
        // hoped for. The pid was read while the worker was still running.
        QCOMPARE(::kill(pid_t(local_pid), 0), -1);
    }

private:
    // Members are destroyed in reverse order: the manager goes before the spy, and the spy before
    // the window that both depend on.
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<QSignalSpy> status;
    // A status-line text that starts so was shown since the spy was last cleared.
    bool told(const QString &start) const
    {
        // Looks through all recorded messages and not just the current one, so a notice that was
        // soon replaced still counts. Comparing the start only leaves the tail, such as the
        // warm-up note, free to vary.
        return std::any_of(status->begin(), status->end(),
                           [&](const QList<QVariant> &a) { return a.value(0).toString().startsWith(start); });
    }
    std::unique_ptr<CloudAppManager> m;
    // Filled by the observer set in init(). Tests clear it between steps, so that a comparison
    // covers the last command alone.
    QStringList tasks;
};

// Creates the application object that the widgets need. The generated file included after it is
// required because a class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TstFleetLaunch)
#include "tst_fleet_launch.moc"
