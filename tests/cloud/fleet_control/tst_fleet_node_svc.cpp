// Replication and the worker log against real velmora-worker processes; the Kubernetes
// launch and the launch without a dialog against a scripted console.
#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/job_base/vmr_thread.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_jobs/launch_vmr_container_thread.h"
#include "cloud/fleet_jobs/node_service_threads.h"
#include "cloud/fleet_jobs/wait_node_until_ready_thread.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/regions.h"
#include "core/os/os_helper.h"
#include "support/held_status_line.h"
#include "support/main_win_fixture.h"
#include "support/failing_opener.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::FailingOpener;
using velmora::test::ModalBoxDriver;
using velmoracore::CloudInstanceTypeDef;
using velmoracore::InstanceTemplate;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Keeps one list entry for the text of each record and leaves out the details, so a test can look
// for a whole message as an entry.
struct LogCatcher {
    LogCatcher()
    {
        // Records may come from task threads, so the list is changed only under the lock.
        id = velmoracore::log_manager_glbl().add_sink([this](const velmoracore::LogRecord &r) {
            std::lock_guard lock(m);
            lines << r.text;
        });
    }
    // Taken out before the members are destroyed, as the sink writes to both the list and the
    // mutex.
    ~LogCatcher() { velmoracore::log_manager_glbl().remove_sink(id); }
    // Hands out a copy made under the lock; the list itself may grow at any moment.
    QStringList all()
    {
        std::lock_guard lock(m);
        return lines;
    }
    int id = 0;
    std::mutex m;
    QStringList lines;
};

// The log viewer double: records the text, then ends as the test says.
struct LogDialogScript {
    // The defaults stand for a viewer closed with OK and without saving, which suits the tests
    // that only want the log fetched.
    bool accepted = true;
    bool save = false;
    // Both lists are filled by the factory when a dialog is made, not when it is run, so their
    // size is the number of viewers opened.
    QStringList shown;
    QStringList titles;
};

// Refers to the script in the test object instead of copying it. The manager may destroy the
// dialog as soon as it is done with it, and the records remain readable.
class ScriptedLogDialog : public CloudAppManager::LogDialogHandle {
public:
    explicit ScriptedLogDialog(LogDialogScript &s) : s(s) {}
    // Returns at once without an event loop, so viewing the log takes no time and needs no driver.
    bool exec() override { return s.accepted; }
    // Reports Save even when the dialog was not accepted. The row "closed saves nothing" relies on
    // this to show that the manager looks at both answers.
    bool save_clicked() const override { return s.save; }
    LogDialogScript &s;
};

// The Kubernetes launch dialog double.
struct K8sDialogScript {
    bool accepted = true;
    // The optional fields are the answers of the user; one left without a value means that nothing
    // was selected. The fields from made onwards go the other way, except that the answers come
    // first: the factory writes down what the manager passed in.
    std::optional<InstanceTemplate> instance_template;
    QString name;
    std::optional<CloudInstanceTypeDef> instance_type;
    std::optional<QString> startup_script;
    // Tells "no dialog was opened" from "a dialog was opened and cancelled", which look alike from
    // outside.
    int made = 0;
    std::optional<QString> subtitle;
    std::optional<QString> extension;
    int templates_given = 0;
};

// Answers each question of the manager from the script. As it holds a reference, a change to the
// script between making and running the dialog would still take effect.
class ScriptedK8sDialog : public CloudAppManager::K8sLaunchDialogHandle {
public:
    explicit ScriptedK8sDialog(K8sDialogScript &s) : s(s) {}
    void set_window_icon(const QIcon &) override {}
    bool exec() override { return s.accepted; }
    std::optional<InstanceTemplate> selected_instance_template() const override { return s.instance_template; }
    QString entered_name() const override { return s.name; }
    std::optional<CloudInstanceTypeDef> selected_instance_type() const override { return s.instance_type; }
    std::optional<QString> startup_script() const override { return s.startup_script; }
    K8sDialogScript &s;
};

// Only the id varies. The tests here go by template_id, both for the selection and for the request
// sent to the console.
InstanceTemplate image(const QString &id)
{
    InstanceTemplate t;
    t.template_id = id;
    t.name = QStringLiteral("velmora-worker");
    t.version = QStringLiteral("1.0.0");
    return t;
}

// The default mark decides in launch_auto(), which takes the marked size; a launch through the
// dialog takes the size the dialog returns.
CloudInstanceTypeDef size(const QString &type, bool is_default)
{
    CloudInstanceTypeDef t;
    t.instance_type = type;
    t.default_ = is_default;
    return t;
}

// Creates the missing folders first, so nested paths can be given directly. A failed QVERIFY
// returns from this helper only, and the calling test goes on to its own checks. The file is
// closed, and so flushed, on return.
void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened gives an empty array, just as an empty file does.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each test gets its own manager, while the window, the spy and the hooks for dialogs, saving and
// opening files are installed once. The hooks read the members below when they are called, so a
// test only sets those members before it gives its command.
class TstFleetNodeSvc : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The hooks are static and capture this object, so they reach the managers of all tests.
    // Nothing in them is copied from the scripts at installation, which is why init() can reset
    // the scripts without installing anything again.
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        // The readiness waits after the scripted launches give up soon.
        velmoracore::CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC = 100;
        // One second is enough here, since most scripted consoles list no worker that could become
        // ready. k8s_launch_is_followed_until_ready() needs longer and raises the limit for
        // itself.
        velmoracore::cloud_lifecycle_conf_glbl().cloud__wait_until_ready_timeout_secs = 1;
        win = std::make_unique<velmora::test::MainWinFixture>();
        status = std::make_unique<QSignalSpy>(win->statusbar, &QStatusBar::messageChanged);
        // Log text and title are recorded here because the double does not get them; it only knows
        // how to end.
        CloudAppManager::set_log_dialog_factory([this](QWidget *, const QString &log, const QString &title) {
            log_script.shown << log;
            log_script.titles << title;
            return std::make_unique<ScriptedLogDialog>(log_script);
        });
        // Recording the filter also records that the file dialog was asked for at all: an empty
        // save_filters proves that nothing was offered for saving.
        CloudAppManager::set_save_log_file_dialog([this](const QString &filter) {
            save_filters << filter;
            return save_answer;
        });
        // Records what the manager offers to the dialog. The region, the list of sizes and the
        // flag are not recorded, so they are left unnamed.
        CloudAppManager::set_k8s_launch_dialog_factory(
            [this](QWidget *, const velmoracore::CloudRegionPtr &, const QList<InstanceTemplate> &templates,
                   const QList<CloudInstanceTypeDef> &, const std::optional<QString> &subtitle, bool,
                   const std::optional<QString> &extension) {
                ++k8s_script.made;
                k8s_script.subtitle = subtitle;
                k8s_script.extension = extension;
                k8s_script.templates_given = int(templates.size());
                return std::make_unique<ScriptedK8sDialog>(k8s_script);
            });
        // Takes the place of the desktop's opener: the path is written down and no program is
        // started on the machine that runs the tests.
        velmoracore::OSHelper::set_open_file_handler([this](const QString &p) { opened << p; });
    }

    // The handler captures the test object, so it is emptied before that object is destroyed.
    void cleanupTestCase() { velmoracore::OSHelper::set_open_file_handler({}); }

    // Assigning fresh scripts keeps the objects where they are, so the hooks go on seeing them,
    // while records and answers of the previous test are dropped.
    void init()
    {
        m = std::make_unique<CloudAppManager>(win.get());
        tasks.clear();
        // Stores the thread pointers, so that tests can cast a task to its class and ask for its
        // result. The list does not own them.
        m->task_started_observer = [this](VMRThread *t) { tasks.append(t); };
        win->statusbar->clearMessage();
        // Emptied after the status line was cleared, because clearing can emit a message too.
        status->clear();
        log_script = {};
        save_answer.clear();
        save_filters.clear();
        opened.clear();
        k8s_script = {};
    }

    // Waits with the event loop running, so that completions are delivered to a manager that still
    // exists. The driver deals with boxes they open; an open box would otherwise keep the test
    // from ending.
    void cleanup()
    {
        ModalBoxDriver closer;
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        m.reset();
    }

    // --- worker log

    void log_is_fetched_shown_and_saved_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("opens_folder");
        QTest::addColumn<bool>("opener_fails");
        QTest::newRow("OK saves nothing") << true << false << QString() << false << false;
        // Save is set although the dialog was closed. Closing has to win, so neither a file dialog
        // nor a file may follow.
        QTest::newRow("closed saves nothing") << false << true << QString() << false << false;
        // The chosen name is used as it is: "worker log" must not turn into "worker log.log".
        QTest::newRow("Save, name kept without suffix") << true << true << QStringLiteral("worker log") << false << false;
        QTest::newRow("Save as .log") << true << true << QStringLiteral("w.log") << false << false;
        // Opening a file with this name could run it instead of showing it, so the folder that
        // holds it is opened.
        QTest::newRow("a script name opens its folder") << true << true << QStringLiteral("run.sh") << true << false;
        // The log is saved as usual in this row; only showing it afterwards goes wrong, and that
        // gets a box of its own.
        QTest::newRow("the desktop's opener fails") << true << true << QStringLiteral("w.log") << false << true;
    }

    // Follows one request through all its stages: the task, the refused second request, the
    // viewer, the file dialog, the file on disk and the opener. Rows that save nothing leave the
    // test halfway, after checking that none of the later stages took place.
    void log_is_fetched_shown_and_saved()
    {
        QFETCH(bool, accepted);
        QFETCH(bool, save);
        QFETCH(QString, file_name);
        QFETCH(bool, opens_folder);
        QFETCH(bool, opener_fails);
        // Made only in the row that needs it, and declared before the worker and the driver, so it
        // stays in force until both are gone.
        std::optional<FailingOpener> failing;
        if (opener_fails)
            failing.emplace([this](const QString &p) { opened << p; });
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->name = QStringLiteral("w-log");
        // Something to read in the worker's log: a worker process made and ended.
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(node);
        QVERIFY(made.success);
        QVERIFY(velmoracore::api_manager_glbl().kill_worker(node, id).success);

        QTemporaryDir dir;
        // Without a file name the path stays empty, and so does the answer of the file dialog.
        const QString path = file_name.isEmpty() ? QString() : dir.filePath(file_name);
        if (!path.isEmpty()) {
            write_file(path, QByteArray("an older, longer text that must be replaced entirely\n"));
            save_answer = {path};
        }
        log_script.accepted = accepted;
        log_script.save = save;
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        m->get_node_logs(node);
        // The flag is set within the call, before the task has an answer. That is what makes the
        // second request below meet a load in progress.
        QVERIFY(m->loading_node_logs);
        QCOMPARE(last_status(), QStringLiteral("Loading logs of w-log"));
        QCOMPARE(tasks.size(), 1);
        QVERIFY(qobject_cast<NodeLogsThread *>(tasks[0]));
        // A second request while the first loads: the busy box, no task.
        m->get_node_logs(node);
        // The completion may run while that box is open, its own boxes included.
        const auto has_text = [&](const QString &text) {
            // Searches all boxes instead of checking the last one, since the order depends on
            // whether the task completes while the busy box is open.
            return std::any_of(driver.records().begin(), driver.records().end(), [&](const auto &r) { return r.text == text; });
        };
        QVERIFY(has_text(QStringLiteral("Already loading Cloud Worker logs, please retry again soon.")));
        QCOMPARE(tasks.size(), 1);

        // The viewer is made when the completion runs, so its record also marks the moment from
        // which the flag must be free again.
        QTRY_COMPARE_WITH_TIMEOUT(log_script.shown.size(), 1, velmora_test::wait_ms());
        QVERIFY(!m->loading_node_logs);
        QCOMPARE(log_script.titles, QStringList{QStringLiteral("Cloud Worker Log")});
        const QString log = log_script.shown[0];
        QVERIFY2(log.contains(QStringLiteral("CreateWorkerRequest done")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("KillWorkerRequest done")));
        // The text needs real line breaks and not the two characters that stand for one;
        // log_text_and_failure_text() shows the conversion.
        QVERIFY(log.contains(QLatin1Char('\n')));
        // A log line names the kind only, never the request's fields (the access token).
        QVERIFY(!log.contains(node->access_token()));

        if (!accepted || !save) {
            QVERIFY(save_filters.isEmpty());
            // Nothing should happen any more, and that cannot be waited for. A short run of the
            // event loop gives an unwanted box or opener the chance to turn up before the counts
            // are checked.
            QTest::qWait(50);
            QCOMPARE(driver.count(), 1);
            QVERIFY(opened.isEmpty());
            return;
        }
        QCOMPARE(save_filters, QStringList{QStringLiteral("Log File (*.log)")});
        QCOMPARE(read_file(path), log.toUtf8()); // exact text, replaced, no suffix added
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".log")));
        if (opener_fails) {
            // The opener's exit is told in the explorer's box, with what it said.
            const QString told = QStringLiteral("The system could not open w.log.\n\nPlease open it with a program of your choice.");
            QTRY_VERIFY_WITH_TIMEOUT(has_text(told), velmora_test::wait_ms());
            const auto box = std::find_if(driver.records().begin(), driver.records().end(),
                                          [&](const auto &r) { return r.text == told; });
            QVERIFY2(box->detailed_text.contains(QStringLiteral("exit code 3")), qPrintable(box->detailed_text));
            QVERIFY(opened.isEmpty());
        } else {
            // For "run.sh" the one path opened is the folder; for the other names it is the file
            // itself. The list must match exactly, so opening both would fail too.
            QCOMPARE(opened, QStringList{opens_folder ? QFileInfo(path).absolutePath() : path});
        }
        // The busy box and the saved notice make 2. A failing opener adds its own box, which makes
        // 3.
        QTRY_COMPARE(driver.count(), opener_fails ? 3 : 2);
        QVERIFY(has_text(QStringLiteral("Cloud Worker log saved to ") + path));
        for (const auto &r : driver.records())
            QVERIFY2(!r.text.contains(QStringLiteral("Opening file")), qPrintable(r.text));
    }

    // A failed save has to name the path, open nothing, leave the folder as it was and free the
    // flag, so that the log can be asked for again.
    void log_save_failure_names_the_path()
    {
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        QTemporaryDir dir;
        // A "folder" that is a file cannot be written into, whoever runs the test.
        const QString locked = dir.filePath(QStringLiteral("locked"));
        write_file(locked, QByteArray("a file"));
        const QString path = locked + QStringLiteral("/w.log");
        save_answer = {path};
        log_script.save = true;
        ModalBoxDriver driver;
        m->get_node_logs(worker.node());
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 1, velmora_test::wait_ms());
        QVERIFY2(driver.last().text.contains(QStringLiteral("Could not save Cloud Worker log to ") + path), qPrintable(driver.last().text));
        QVERIFY(opened.isEmpty());
        // Hidden files are listed as well, so a temporary file left behind by the failed save
        // would show up here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("locked")});
        QCOMPARE(read_file(locked), QByteArray("a file"));
        QVERIFY(!m->loading_node_logs);
    }

    // The flag must be freed on each way out of a load, or the manager would answer all later
    // requests with the busy box. Two ways are tried here: a task that fails, and one whose
    // completion is skipped.
    void log_failure_and_skipped_completion_free_the_flag()
    {
        // A worker that is gone: an error popup led by the task's text, no viewer.
        auto gone = std::make_shared<velmoracore::CloudNode>();
        gone->name = QStringLiteral("gone");
        gone->dns_address = QStringLiteral("127.0.0.1");
        gone->port = 1;
        // No press is queued and just one box is expected. The record above points at a port where
        // no worker is expected to answer, so the task ends with an error.
        ModalBoxDriver driver;
        m->get_node_logs(gone);
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 1, velmora_test::wait_ms());
        QVERIFY2(driver.last().text.contains(QStringLiteral("Could not complete loading Cloud Worker logs")),
                 qPrintable(driver.last().text));
        QVERIFY(log_script.shown.isEmpty());
        QVERIFY(!m->loading_node_logs);

        // A completion that is skipped (the task asked to stop) still frees the flag.
        velmoratest::WorkerFixture worker({.hold_answers_msecs = 500});
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        // Drops the task of the first half, so that index 0 is the request to the second worker.
        tasks.clear();
        m->get_node_logs(worker.node());
        QCOMPARE(tasks.size(), 1);
        // This only sets a flag on the thread and does not end it. The worker holds its answers
        // for 500 msecs, so the request to stop comes while the task is still busy.
        tasks[0]->requestInterruption();
        QTRY_VERIFY_WITH_TIMEOUT(!m->loading_node_logs, velmora_test::wait_ms());
        QVERIFY(log_script.shown.isEmpty());
        // The proof that the flag is really free: this request gets a task of its own, and its log
        // reaches the viewer.
        m->get_node_logs(worker.node());
        QCOMPARE(tasks.size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(log_script.shown.size(), 1, velmora_test::wait_ms());
    }

    void log_text_and_failure_text()
    {
        QCOMPARE(NodeLogsThread::with_line_breaks(QStringLiteral("a\\nb\nc\\\\nd")), QStringLiteral("a\nb\nc\\\nd"));
        velmoracore::OPResult failed = velmoracore::OPResult::fail(QStringLiteral("Boom"), QStringLiteral("Trace"));
        QCOMPARE(NodeLogsThread::failure_text(failed), QStringLiteral("Could not view Cloud Worker logs. Message:\nBoom\n\nTrace"));
    }

    // --- replication

    void replication_copies_every_file()
    {
        // Both homes lie in one temporary folder, which is declared first and so is removed only
        // after the two workers that use it are gone.
        QTemporaryDir homes;
        velmoratest::WorkerFixture source({.home = homes.filePath(QStringLiteral("src"))});
        velmoratest::WorkerFixture target({.home = homes.filePath(QStringLiteral("dst"))});
        QVERIFY2(source.start(), qPrintable(source.error()));
        QVERIFY2(target.start(), qPrintable(target.error()));
        auto &api = velmoracore::api_manager_glbl();
        const qint64 saved_chunk = api.chunk_size;
        api.chunk_size = 1000; // several chunks per file, the middle ones in parallel
        // The chunk size belongs to the shared API object. A guard puts it back, because a failing
        // QVERIFY returns from the middle of the test and would skip a plain assignment at the
        // end.
        struct Restore {
            velmoracore::APIManager &api;
            qint64 chunk;
            ~Restore() { api.chunk_size = chunk; }
        } restore{api, saved_chunk};

        QMap<QString, QByteArray> files;
        // 10007 bytes in chunks of 1000 make ten full chunks and a last one of 7. Random content
        // means that chunks put together in the wrong order, or bytes treated as text, would be
        // noticed.
        QByteArray big(10 * 1000 + 7, Qt::Uninitialized);
        for (auto &c : big)
            c = char(QRandomGenerator::global()->bounded(256));
        files[QStringLiteral("big.bin")] = big;
        // 3000 bytes are three full chunks with no remainder, the case in which a count of chunks
        // is easily one too high or too low.
        files[QStringLiteral("exact.bin")] = big.left(3000);
        // A file without content has no chunk to send, but it still belongs to the copy.
        files[QStringLiteral("empty.txt")] = QByteArray();
        // A path with two levels of folders, a space and brackets: the folders have to be created
        // on the target, and the brackets must not be read as a pattern.
        files[QStringLiteral("nested/deeper/notes [1].txt")] = QByteArray("hello\nworld\n");
        files[QStringLiteral(".hidden")] = QByteArray("h");
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            write_file(source.home() + QLatin1Char('/') + it.key(), it.value());
        // The target already has an older big.bin, which must be replaced, and a file the source
        // does not know, which must survive. Replication adds and overwrites but does not mirror
        // deletions.
        write_file(target.home() + QStringLiteral("/big.bin"), QByteArray("stale"));
        write_file(target.home() + QStringLiteral("/own.txt"), QByteArray("stays"));

        m->replicate_node(source.node(), target.node());
        QCOMPARE(last_status(), QStringLiteral("Replicating ..."));
        QCOMPARE(tasks.size(), 1);
        QVERIFY(qobject_cast<ReplicateNodeThread *>(tasks[0]));
        // Waiting for the end of all tasks, rather than for the text, makes the last status
        // message the final outcome, be it good or bad.
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        QVERIFY2(last_status().startsWith(QStringLiteral("Replicating Cloud Worker finished successfully")),
                 qPrintable(last_status()));
        // Compares whole contents and prints the name of the file that differs, which is more use
        // than a dump of binary data.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY2(read_file(target.home() + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
        QCOMPARE(read_file(target.home() + QStringLiteral("/own.txt")), QByteArray("stays"));
        // The worker processes of the copy are ended.
        QVERIFY(source.node()->worker_id_list.isEmpty());
    }

    // The source works and the target does not answer, so the task fails. The outcome must be a
    // box only: neither the box nor any status text may claim success.
    void replication_failure_is_a_popup_without_the_intro()
    {
        velmoratest::WorkerFixture source;
        QVERIFY2(source.start(), qPrintable(source.error()));
        auto gone = std::make_shared<velmoracore::CloudNode>();
        gone->name = QStringLiteral("gone");
        gone->dns_address = QStringLiteral("127.0.0.1");
        gone->port = 1;
        ModalBoxDriver driver;
        // Set up before the command, so that it sees the busy line from its first appearance.
        velmora::test::HeldStatusLine held(win->statusbar, QStringLiteral("Replicating ..."));
        m->replicate_node(source.node(), gone);
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 1, velmora_test::wait_ms());
        QVERIFY(!driver.last().text.contains(QStringLiteral("finished successfully")));
        // The busy line ends with the task, also when the outcome is a box.
        QCOMPARE(held.times_shown, 1);
        QVERIFY(win->statusbar->currentMessage() != QStringLiteral("Replicating ..."));
        // Goes through all messages since init(), as a false success text might have been shown
        // briefly and then replaced.
        for (const auto &s : *status)
            QVERIFY(!s.value(0).toString().contains(QStringLiteral("finished successfully")));
    }

    // --- Kubernetes launch

    void k8s_launch_without_catalogue_loads_it_once_data()
    {
        // The columns say which half of the catalogue the region already has. Either half missing
        // is enough to hold back the dialog and start the load.
        QTest::addColumn<bool>("templates");
        QTest::addColumn<bool>("types");
        QTest::newRow("neither") << false << false;
        QTest::newRow("templates only") << true << false;
        QTest::newRow("sizes only") << false << true;
    }

    // The dialog cannot offer a choice without both images and sizes. The launch shows a notice
    // instead and starts one load, and a retry during that load must not start another.
    void k8s_launch_without_catalogue_loads_it_once()
    {
        QFETCH(bool, templates);
        QFETCH(bool, types);
        ScriptedHttpServer console;
        // The console answers the catalogue late, so the load is still running on the retry.
        console.set_response("GET", "/api/v1/instance_templates",
                             {200, R"({"instance_templates":[]})", "application/json", {}, 1500});
        console.set_response("GET", "/api/v1/instance_types", ScriptedResponse::json(200, QByteArray(R"({"instance_types":[]})")));
        const auto region = k8s_region(console);
        if (templates)
            m->set_instance_templates(region, {image(QStringLiteral("t1"))});
        if (types)
            m->set_instance_types(region, {size(QStringLiteral("small"), true)});
        // Loads are compared with this starting value, so the result does not depend on what the
        // manager did before.
        const int loads = m->template_loads_started();
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        m->launch_with_dialog(region);
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().text,
                 QStringLiteral("Loading available Cloud Worker types for Cluster K\n\nPlease retry in a moment."));
        QCOMPARE(m->template_loads_started(), loads + 1);
        QCOMPARE(k8s_script.made, 0);
        // A retry while the load runs: the notice again, no second load.
        m->launch_with_dialog(region);
        QCOMPARE(driver.count(), 2);
        QCOMPARE(m->template_loads_started(), loads + 1);
        // The console is local to this test, while the manager lives until cleanup(). The load is
        // waited for here, so that the console is not taken away from under it.
        QTRY_VERIFY_WITH_TIMEOUT(!m->is_loading_templates(region), velmora_test::wait_ms());
    }

    // Checks both directions of the dialog: what the manager passes to it, and that its answers
    // arrive unchanged in the request to the console.
    void k8s_dialog_reaches_the_console()
    {
        ScriptedHttpServer console;
        console.set_response("POST", "/api/v1/workers",
                             ScriptedResponse::json(200, QByteArray(R"({"worker":{"instance_id":"k-1","name":"W","state":"pending"}})")));
        console.set_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(R"({"workers":[]})")));
        const auto region = k8s_region(console);
        m->set_instance_templates(region, {image(QStringLiteral("t1")), image(QStringLiteral("t2"))});
        m->set_instance_types(region, {size(QStringLiteral("small"), true)});
        // The second image is chosen, so a launch that simply took the first one of the list would
        // send t1 and be caught.
        k8s_script.instance_template = image(QStringLiteral("t2"));
        k8s_script.instance_type = size(QStringLiteral("small"), true);
        k8s_script.name = QStringLiteral("W");
        k8s_script.startup_script = QStringLiteral("pip install x");
        // The counter for automatic names must still be 7 afterwards, because the name W was typed
        // in.
        velmoracore::core_conf_glbl().cloud__latest_node_number = 7;
        // The setting is global and adds a parameter to the request when it is on. It is switched
        // off, so that the absence of additional_params below means something.
        velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification = false;
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        m->launch_with_dialog(region, QStringLiteral("Needs a worker"), QStringLiteral("gpu"));
        QCOMPARE(k8s_script.made, 1);
        QCOMPARE(k8s_script.subtitle, std::optional<QString>(QStringLiteral("Needs a worker")));
        QCOMPARE(k8s_script.extension, std::optional<QString>(QStringLiteral("gpu")));
        QCOMPARE(k8s_script.templates_given, 2);
        // At least one, not exactly one: while the launch notice is open the task may complete and
        // bring further boxes. The notice itself is the first record.
        QVERIFY(driver.count() >= 1);
        QCOMPARE(driver.records()[0].title, QStringLiteral("Cloud Worker"));
        QCOMPARE(driver.records()[0].text, QStringLiteral("Launching Cloud W. It should be ready in a moment."));
        QCOMPARE(int(velmoracore::core_conf_glbl().cloud__latest_node_number), 7); // not an automatic name
        QVERIFY(!tasks.isEmpty());
        auto *task = qobject_cast<LaunchVmrContainerThread *>(tasks[0]);
        QVERIFY(task);
        // Once the body of the task has returned, its request has been answered, so the list of
        // requests can be read without another wait.
        QTRY_VERIFY_WITH_TIMEOUT(task->run_returned(), velmora_test::wait_ms());
        const auto sent = launch_requests(console);
        QCOMPARE(sent.size(), 1);
        const QJsonObject body = sent[0].json().object();
        QCOMPARE(body.value("name").toString(), QStringLiteral("W"));
        QCOMPARE(body.value("template_id").toString(), QStringLiteral("t2"));
        QCOMPARE(body.value("instance_type").toString(), QStringLiteral("small"));
        QCOMPARE(body.value("startup_script").toString(), QStringLiteral("pip install x"));
        QVERIFY(!body.contains("additional_params"));
        // The completion follows the new worker.
        QTRY_VERIFY_WITH_TIMEOUT(tasks.size() >= 2, velmora_test::wait_ms());
        // The second task is the wait for the new worker, which only a successful launch leads to.
        QVERIFY(qobject_cast<WaitNodeUntilReadyThread *>(tasks[1]));
    }

    // The whole Kubernetes road: the console starts a worker that is a real velmora-worker,
    // the region is listed again, the wait reaches the worker and the ready box names it.
    void k8s_launch_is_followed_until_ready()
    {
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        ScriptedHttpServer console;
        // The launch answer has no address, port or token, and its state is pending. The wait can
        // therefore reach the worker only with the data from the later listing.
        console.set_response("POST", "/api/v1/workers",
                             ScriptedResponse::json(200, QByteArray(R"({"worker":{"instance_id":"k-9","name":"W9","state":"pending"}})")));
        const QJsonObject listed{{"instance_id", "k-9"},
                                 {"name", "W9"},
                                 {"state", "running"},
                                 {"ready", true},
                                 {"dns_address", "127.0.0.1"},
                                 {"port", worker.port()},
                                 {"access_token", worker.node()->access_token()}};
        console.set_response("GET", "/api/v1/workers",
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"workers", QJsonArray{listed}}})));
        // Overrides the one second set in initTestCase(), as here the wait is meant to succeed.
        // The guard below restores it even when a check fails.
        velmoracore::cloud_lifecycle_conf_glbl().cloud__wait_until_ready_timeout_secs = 60;
        struct Restore {
            ~Restore() { velmoracore::cloud_lifecycle_conf_glbl().cloud__wait_until_ready_timeout_secs = 1; }
        } restore;
        const auto region = k8s_region(console);
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        QStringList lines;
        // Collects the messages in a local list. The context is the test object, which lives
        // longer than that list, so the guard on the next line disconnects on every way out.
        const auto conn = connect(win->statusbar, &QStatusBar::messageChanged, this, [&](const QString &t) { lines << t; });
        const auto unwatch = qScopeGuard([conn] { disconnect(conn); });
        m->launch_k8s(region, image(QStringLiteral("t1")), size(QStringLiteral("small"), true), QStringLiteral("W9"));
        // Told on the status line, not in a box.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(lines.begin(), lines.end(),
                                             [](const QString &t) { return t.startsWith(QStringLiteral("Your Cloud Worker is ready: W9.")); }),
                                 velmora_test::wait_ms());
        // The ready notice belongs on the status line, so no recorded box may start with it.
        QVERIFY(std::none_of(driver.records().begin(), driver.records().end(),
                             [](const auto &r) { return r.text.startsWith(QStringLiteral("Your Cloud Worker is ready")); }));
        // The record now held for the region must be marked ready, since that is the state other
        // commands and the window go by.
        const auto node = m->find_node_by_instance_id(QStringLiteral("k-9"), region);
        QVERIFY(node && node->ready);
    }

    void k8s_dialog_cancelled_or_without_answers_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("has_template");
        QTest::addColumn<bool>("has_size");
        // A missing image is treated as an error and throws, while a cancelled dialog or a missing
        // size ends the launch quietly.
        QTest::addColumn<bool>("raises");
        QTest::newRow("cancelled") << false << true << true << false;
        QTest::newRow("no size") << true << true << false << false;
        QTest::newRow("no image") << true << false << true << true;
    }

    // In all rows the launch has to stop before anything visible happens: no task, no box and no
    // request to the console.
    void k8s_dialog_cancelled_or_without_answers()
    {
        QFETCH(bool, accepted);
        QFETCH(bool, has_template);
        QFETCH(bool, has_size);
        QFETCH(bool, raises);
        ScriptedHttpServer console;
        const auto region = k8s_region(console);
        // With both halves of the catalogue in place no load is needed, so the dialog is reached
        // and any request counted at the end would be a launch.
        m->set_instance_templates(region, {image(QStringLiteral("t1"))});
        m->set_instance_types(region, {size(QStringLiteral("small"), true)});
        k8s_script.accepted = accepted;
        if (has_template)
            k8s_script.instance_template = image(QStringLiteral("t1"));
        if (has_size)
            k8s_script.instance_type = size(QStringLiteral("small"), true);
        ModalBoxDriver driver;
        bool raised = false;
        try {
            m->launch_with_dialog(region);
        } catch (const velmoracore::InternalError &e) {
            // The message is compared too, so an internal error with another text leaves the flag
            // false and fails the row.
            raised = e.message() == QStringLiteral("No Instance Template found to launch a new Cloud Worker");
        }
        QCOMPARE(raised, raises);
        QVERIFY(tasks.isEmpty());
        QCOMPARE(driver.count(), 0);
        QCOMPARE(console.request_count(), 0);
    }

    // The rows lack the id, lack the name, or carry an address with a space and a semicolon, which
    // cannot be part of a host name. Each message is a fragment of the details the task must give.
    void k8s_bad_launch_answer_fails_and_stores_nothing_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("no instance id") << QByteArray(R"({"worker":{"name":"W"}})") << QStringLiteral("names no new Cloud Worker");
        QTest::newRow("no name") << QByteArray(R"({"worker":{"instance_id":"k-1"}})") << QStringLiteral("names no new Cloud Worker");
        QTest::newRow("bad address") << QByteArray(R"({"worker":{"instance_id":"k-1","name":"W","dns_address":"a b;rm"}})")
                                     << QStringLiteral("neither a host name nor an IP address");
    }

    // The console replies with status 200 each time, so it is the content of the answer that the
    // task has to refuse. A refused answer must not leave a worker in the region's list.
    void k8s_bad_launch_answer_fails_and_stores_nothing()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, message);
        ScriptedHttpServer console;
        console.set_response("POST", "/api/v1/workers", ScriptedResponse::json(200, answer));
        console.set_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(R"({"workers":[]})")));
        const auto region = k8s_region(console);
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        m->launch_k8s(region, image(QStringLiteral("t1")), size(QStringLiteral("small"), true), QStringLiteral("W"));
        QCOMPARE(tasks.size(), 1);
        auto *task = qobject_cast<LaunchVmrContainerThread *>(tasks[0]);
        QTRY_VERIFY_WITH_TIMEOUT(task->run_returned(), velmora_test::wait_ms());
        QVERIFY(!task->success());
        // On failure the task has no node, so the completion has nothing it could store or wait
        // for.
        QVERIFY(!task->node);
        // The reason is looked for in the details; when there are none, the empty text simply
        // fails the check.
        QVERIFY2(task->op_result.details.value_or(QString()).contains(message), qPrintable(task->op_result.details.value_or(QString())));
        // Both states are correct: no list yet, or the empty list that the refresh has fetched
        // from the console.
        QVERIFY(!velmoracore::cloud_manager_glbl().get_node_list(region) ||
                velmoracore::cloud_manager_glbl().get_node_list(region)->isEmpty());
        // Reported, the region refreshed, and no readiness wait.
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        // One box announces the launch and the other reports its failure. The task list still has
        // its single entry, so no readiness wait was started.
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 2, velmora_test::wait_ms());
        QCOMPARE(tasks.size(), 1);
    }

    // Runs the launch thread directly, without the manager, so that the setting can be changed
    // between its construction and its start.
    void bypass_setting_reaches_the_launch_request()
    {
        ScriptedHttpServer console;
        console.set_response("POST", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(R"({"worker":{"name":"W"}})")));
        const auto region = k8s_region(console);
        auto task = std::make_unique<LaunchVmrContainerThread>(win.get(), region, velmoracore::CloudInstanceConfig(image("t1"), "W"),
                                                               size("small", true));
        // Read when the body runs, not at construction.
        velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification = true;
        task->start();
        // Waits for the thread itself, with a deadline. After that the request is complete and the
        // setting can be switched off for the tests that follow.
        QVERIFY(task->join(QDeadlineTimer(velmora_test::wait_ms())));
        velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification = false;
        const auto sent = launch_requests(console);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].json().object().value("additional_params").toString(), QStringLiteral("bypass_ssl_verification=true"));
        // No startup script was given, so the field is left out of the request altogether instead
        // of being sent empty.
        QVERIFY(!sent[0].json().object().contains("startup_script"));
    }

    // --- launch without a dialog

    void launch_auto_cases_data()
    {
        // A count of -1 means that the list is not set at all, which the manager may treat
        // differently from a list with no entries.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("templates");
        QTest::addColumn<int>("types"); // -1: never loaded; otherwise how many, the second one default
        QTest::addColumn<QString>("warning");
        QTest::newRow("never loaded") << "k8s" << -1 << -1
                                      << "Can not Auto launch node. Default instance type couldn't found for region : ";
        // One size gives only s0, and the mark goes to index 1, so the region has sizes but no
        // default.
        QTest::newRow("no default size") << "k8s" << 1 << 1
                                         << "Can not Auto launch node. Default instance type couldn't found for region : ";
        // The default size is found here, so the search gets as far as the image and the warning
        // names the template instead.
        QTest::newRow("no image") << "k8s" << -1 << 2
                                  << "Can not Auto launch node. Default instance template couldn't found for region : ";
        QTest::newRow("launches") << "k8s" << 2 << 2 << "";
        // Images and a default size are there, so the refusal can only be due to the kind of
        // region.
        QTest::newRow("AWS") << "aws" << 2 << 2 << "Auto Launch for region : ";
    }

    // An automatic launch asks nothing and loads nothing: what it needs is either there, or the
    // launch is given up with a line in the log. A successful one takes the first image, the
    // default size and the next number for its name.
    void launch_auto_cases()
    {
        QFETCH(QString, kind);
        QFETCH(int, templates);
        QFETCH(int, types);
        QFETCH(QString, warning);
        ScriptedHttpServer console;
        console.set_response("POST", "/api/v1/workers",
                             ScriptedResponse::json(200, QByteArray(R"({"worker":{"instance_id":"k-1","name":"worker-4"}})")));
        console.set_response("GET", "/api/v1/workers", ScriptedResponse::json(200, QByteArray(R"({"workers":[]})")));
        velmoracore::CloudRegionPtr region;
        if (kind == QLatin1String("aws"))
            region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        else
            region = k8s_region(console);
        QList<InstanceTemplate> tl;
        // With -1 the loop does not run, and the check further down keeps the empty list from
        // being set.
        for (int i = 0; i < templates; ++i)
            tl << image(QStringLiteral("t%1").arg(i));
        QList<CloudInstanceTypeDef> sl;
        for (int i = 0; i < types; ++i)
            sl << size(QStringLiteral("s%1").arg(i), i == 1);
        if (templates >= 0)
            m->set_instance_templates(region, tl);
        if (types >= 0)
            m->set_instance_types(region, sl);
        // The last number used is 3, so the two launches below must be called worker-4 and
        // worker-5.
        velmoracore::core_conf_glbl().cloud__latest_node_number = 3;
        const int loads = m->template_loads_started();
        LogCatcher log;
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        m->launch_auto(region);
        QCOMPARE(m->template_loads_started(), loads); // no refresh
        if (!warning.isEmpty()) {
            QVERIFY(tasks.isEmpty());
            QCOMPARE(driver.count(), 0);
            // The warning ends with the name of the region, and for AWS a few more words follow
            // it. The log is searched for this whole text.
            QString expected = warning + region->name;
            if (kind == QLatin1String("aws"))
                expected += QStringLiteral(" is not implemented");
            QVERIFY2(log.all().contains(expected), qPrintable(log.all().join('|')));
            // A launch that was given up must not use up a number, or the names would have gaps.
            QCOMPARE(int(velmoracore::core_conf_glbl().cloud__latest_node_number), 3);
            return;
        }
        // value(0) gives a null pointer for an empty list and the cast passes it on, so a missing
        // task fails the check instead of reading beyond the end.
        QVERIFY(qobject_cast<LaunchVmrContainerThread *>(tasks.value(0)));
        QCOMPARE(driver.records().value(0).text, QStringLiteral("Launching Cloud worker-4. It should be ready in a moment."));
        QCOMPARE(int(velmoracore::core_conf_glbl().cloud__latest_node_number), 4);
        QTRY_VERIFY_WITH_TIMEOUT(tasks[0]->run_returned(), velmora_test::wait_ms());
        // The next automatic launch gets the next number.
        const int before = int(tasks.size());
        m->launch_auto(region);
        // The list may meanwhile hold the readiness wait of the first launch, so the new task is
        // looked up at the position noted before the call.
        QVERIFY(qobject_cast<LaunchVmrContainerThread *>(tasks.value(before)));
        // Boxes from the first launch can come in between, so all records are searched for the
        // second notice.
        QVERIFY(std::any_of(driver.records().begin(), driver.records().end(), [](const auto &r) {
            return r.text == QStringLiteral("Launching Cloud worker-5. It should be ready in a moment.");
        }));
        QTRY_VERIFY_WITH_TIMEOUT(tasks[before]->run_returned(), velmora_test::wait_ms());
        const auto sent = launch_requests(console);
        QCOMPARE(sent.size(), 2);
        // t0 is the first image of the list and s1 the size marked as default; the automatic
        // launch has picked both by itself.
        QCOMPARE(sent[0].json().object().value("template_id").toString(), QStringLiteral("t0"));
        QCOMPARE(sent[0].json().object().value("instance_type").toString(), QStringLiteral("s1"));
        QVERIFY(!sent[0].json().object().contains("startup_script"));
    }

private:
    // Gives an empty text when nothing was shown since the spy was cleared, as last() must not be
    // called on an empty list.
    QString last_status() const { return status->isEmpty() ? QString() : status->last().value(0).toString(); }

    // Builds a region whose console address is that of the scripted server, so whatever the
    // manager sends for the region arrives there. The long name is set because the loading notice
    // quotes it.
    std::shared_ptr<velmoracore::K8sRegion> k8s_region(ScriptedHttpServer &console)
    {
        velmoracore::K8sConfig c;
        c.host_url = console.url_text();
        c.email = QStringLiteral("k@example.org");
        auto r = std::make_shared<velmoracore::K8sRegion>(c.host_url);
        r->k8s_config = c;
        r->long_name = QStringLiteral("Cluster K");
        return r;
    }

    // Picks out the launches by method and path. The listing uses the same path with GET, so the
    // path alone would count refreshes as well. The order of arrival is kept.
    static QList<velmoratest::RecordedRequest> launch_requests(ScriptedHttpServer &console)
    {
        QList<velmoratest::RecordedRequest> out;
        for (const auto &r : console.requests())
            if (r.method == "POST" && r.path == QLatin1String("/api/v1/workers"))
                out << r;
        return out;
    }

    // Declared in this order so that the manager is destroyed first, then the spy and finally the
    // window they both use.
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<QSignalSpy> status;
    std::unique_ptr<CloudAppManager> m;
    QList<VMRThread *> tasks;
    LogDialogScript log_script;
    // What the file dialog answers: one path in the tests that save, and an empty list otherwise.
    QStringList save_answer;
    QStringList save_filters;
    // Paths handed to the opener hook, in order. An empty list shows that nothing was opened.
    QStringList opened;
    K8sDialogScript k8s_script;
};

// Provides the main function and the application object for the widgets. The generated file after
// it holds the meta-object code of the class, which is defined in this source file.
QTEST_MAIN(TstFleetNodeSvc)
#include "tst_fleet_node_svc.moc"
