// The reconfiguration task against the real local Cloud Worker: the upload of an in-memory or
// local source, the temporary file's name and life, and the replace request it sends.
#include "jobs_fixture.h"

#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "support/worker_fixture.h"
#include "worksheet/sheet_pane_jobs/reconfigure_worksheet_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

using namespace velmora;
using namespace velmoracore;
using jobstest::run_task;

namespace {

// Holds one emission of the replace signal by value, so a test can read the arguments after the
// slot has returned. The defaults are values no test expects from a real request.
struct ReplaceRequest {
    int current_tab_id = -1;
    CloudNodePtr node;
    ConnConfPtr conn_conf;
    StepListPtr initial_steps;
    bool replicate = false;
    bool on_ui_thread = false;
};

} // namespace

class TstSheetPaneJobsReconfigure : public QObject {
    Q_OBJECT
    velmoratest::WorkerFixture worker;
    QObject owner;
    QObject receiver;
    QList<ReplaceRequest> requests;

    // Loads two rows from a CSV in a temporary folder that is deleted on return. The frame is
    // handed back by value, so what the tests upload has no source file behind it any more.
    static DataFrame small_frame()
    {
        auto wsm = std::make_shared<WorksheetManager>();
        QTemporaryDir dir;
        return jobstest::local_wsm(dir, "a,b\n1,x\n2,y\n")->ws.df;
    }
    // Names of the files in the temporary folder (the upload files, if any are left).
    static QStringList temp_files()
    {
        return QDir(CoreDef::TEMP_DIR()).entryList(QStringList{QStringLiteral("*.csv")}, QDir::Files);
    }

private Q_SLOTS:
    // Runs once for the whole class, so there is a single worker and a single subscription. A
    // second connection would append each request twice and break the counts of 1 and 2 below.
    void initTestCase()
    {
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        runtime_snapshot_glbl().signals->connect_on_replace_sheet_pane(
            &receiver, [this](int id, const CloudNodePtr &node, const ConnConfPtr &conf, const EngConfPtr &,
                              const SamplingSettingsPtr &, const StepListPtr &steps, bool replicate) {
                // The thread is compared here, inside the slot, because only the slot can tell
                // where it was delivered. The engine and sampling settings are dropped as no test
                // reads them.
                requests.append({id, node, conf, steps, replicate, QThread::currentThread() == qApp->thread()});
            });
    }
    // Qt Test calls this before each test function and each data row, so a request from one test
    // is not counted in the next.
    void init() { requests.clear(); }

    void upload_file_names_data();
    void upload_file_names();
    void in_memory_upload();
    void local_file_upload_and_empty_path();
    void failed_transfer_sends_nothing();
    void without_upload();
};

void TstSheetPaneJobsReconfigure::upload_file_names_data()
{
    QTest::addColumn<QString>("tab_name");
    QTest::addColumn<QString>("file_name");
    // The rows fix the naming rule: blanks and slashes turn into underscores and leading dots go.
    // "../x" therefore ends as "_x.csv", a plain name that cannot climb out of the upload folder.
    QTest::newRow("blanks") << "Sales data Q1" << "Sales_data_Q1.csv";
    QTest::newRow("parent folder") << "../x" << "_x.csv";
    QTest::newRow("folder") << "a/b" << "a_b.csv";
    QTest::newRow("hidden") << ".hidden" << "hidden.csv";
}

void TstSheetPaneJobsReconfigure::upload_file_names()
{
    QFETCH(QString, tab_name);
    QFETCH(QString, file_name);
    // The name is worked out by a static function, so these rows need neither a task nor the
    // worker.
    QCOMPARE(ReconfigureWorksheetThread::upload_file_name(tab_name), file_name);
}

void TstSheetPaneJobsReconfigure::in_memory_upload()
{
    // Removing the folder forces the task to create it, so the permission check below sees the
    // task's own choice. It also clears old CSV files that would spoil the check for leftovers.
    QDir(CoreDef::TEMP_DIR()).removeRecursively();
    auto source = InMemoryConnConf::create(QStringLiteral("u1"), small_frame());
    SamplingSettings settings;
    ReconfigureWorksheetThread task(&owner, source, settings, 7, QStringLiteral("Sales data Q1"), true, worker.node(),
                                    StepList{}, false, QStringLiteral("done"), QStringLiteral("failed"));
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.msg.value_or(QString()) + task.op_result.details.value_or(QString())));
    // The folder was made owner-only; the file is gone after the upload.
    QCOMPARE(QFileInfo(CoreDef::TEMP_DIR()).permissions() & 0x0077, QFileDevice::Permissions());
    QVERIFY(temp_files().isEmpty());
    // An in-memory source has no file name, so the upload takes its name from the tab. A local
    // file keeps its own name instead, as the next test shows.
    QCOMPARE(task.upload_node_file_path.value_or(QString()),
             CoreDef::UPLOAD_FOLDER_IN_NODE + QStringLiteral("/Sales_data_Q1.csv"));
    QVERIFY(QFile::exists(QDir(worker.home()).filePath(*task.upload_node_file_path)));
    // One request, queued to the UI thread, for the uploaded file.
    QTRY_COMPARE(requests.size(), 1);
    const ReplaceRequest &r = requests.first();
    // The task ran on its own thread, so this holds only if the request was handed over to the UI
    // thread.
    QVERIFY(r.on_ui_thread);
    QCOMPARE(r.current_tab_id, 7);
    // The source went in as an in-memory configuration; the request must carry one of another type
    // that points at the uploaded copy.
    auto *nf = dynamic_cast<NodeFileConnConf *>(r.conn_conf.get());
    QVERIFY(nf);
    QCOMPARE(nf->file_path, *task.upload_node_file_path);
    QVERIFY(r.initial_steps && r.initial_steps->isEmpty());
    QCOMPARE(r.node, worker.node());
}

void TstSheetPaneJobsReconfigure::local_file_upload_and_empty_path()
{
    QTemporaryDir dir;
    const QString path = jobstest::write_file(dir.filePath(QStringLiteral("mine.csv")), "a\n1\n");
    // The tab is called "t" while the file is mine.csv, so the expected upload path tells which of
    // the two names was used.
    ReconfigureWorksheetThread task(&owner, std::make_shared<LocalFileConnConf>(path), SamplingSettings(), 3,
                                    QStringLiteral("t"), true, worker.node());
    QVERIFY(run_task(task));
    QVERIFY(task.success());
    QVERIFY(QFile::exists(path)); // the user's file stays
    QCOMPARE(task.upload_node_file_path.value_or(QString()), CoreDef::UPLOAD_FOLDER_IN_NODE + QStringLiteral("/mine.csv"));
    QTRY_COMPARE(requests.size(), 1);

    // Without this the request of the first upload would still be in the list when the empty path
    // is checked for sending none.
    requests.clear();
    ReconfigureWorksheetThread empty(&owner, std::make_shared<LocalFileConnConf>(QString()), SamplingSettings(), 3,
                                     QStringLiteral("t"), true, worker.node(), std::nullopt, false, std::nullopt,
                                     QStringLiteral("Could not reconfigure"));
    QVERIFY(run_task(empty));
    QVERIFY(!empty.success());
    QVERIFY(empty.op_result.msg.value_or(QString()).contains(QStringLiteral("file_path must not be None. file_path: ")));
    // A missing request cannot be awaited, so the event loop runs for a moment to let a wrongly
    // queued one arrive before the list is checked.
    QTest::qWait(50);
    QVERIFY(requests.isEmpty());
}

void TstSheetPaneJobsReconfigure::failed_transfer_sends_nothing()
{
    // This test stops its worker, so it starts one of its own and leaves the shared one running
    // for the other tests.
    velmoratest::WorkerFixture down(velmoratest::WorkerFixtureOptions{.home = velmoratest::WorkerFixture::home_with_files_of(worker.home())});
    QVERIFY2(down.start(), qPrintable(down.error()));
    // The node record is taken while the worker is up; the task then gets a valid record whose
    // worker no longer answers.
    const CloudNodePtr gone = down.node();
    down.stop_unreachable();
    auto source = InMemoryConnConf::create(QStringLiteral("u2"), small_frame());
    ReconfigureWorksheetThread task(&owner, source, SamplingSettings(), 5, QStringLiteral("Gone tab"), true, gone);
    QVERIFY(run_task(task));
    QVERIFY(!task.success());
    QVERIFY(!task.upload_node_file_path);
    QCOMPARE(task.conn_conf, ConnConfPtr(source)); // as passed
    QVERIFY(temp_files().isEmpty());
    QTest::qWait(50);
    QVERIFY(requests.isEmpty());
}

// Covers the two ways a request goes out without an upload: the caller did not ask for one, or the
// source is of a type that cannot be uploaded.
void TstSheetPaneJobsReconfigure::without_upload()
{
    // The file does not exist, so the success of both tasks shows that the path is passed on
    // unread.
    auto source = std::make_shared<LocalFileConnConf>(QStringLiteral("/data/never_read.csv"));
    ReconfigureWorksheetThread a(&owner, source, SamplingSettings(), 9, QStringLiteral("t"), false, nullptr,
                                 std::nullopt, true);
    ReconfigureWorksheetThread b(&owner, source, SamplingSettings(), 9, QStringLiteral("t"), false);
    QVERIFY(run_task(a));
    QVERIFY(run_task(b));
    QVERIFY(a.success() && !a.upload_node_file_path);
    QTRY_COMPARE(requests.size(), 2);
    // The tasks ran one after the other, so the first entry belongs to the first task. The
    // comparison is between pointers: the very same configuration object must come through.
    QCOMPARE(requests[0].conn_conf, ConnConfPtr(source));
    QVERIFY(requests[0].replicate);
    // Each request gets a list of its own.
    QVERIFY(requests[0].initial_steps->isEmpty() && requests[1].initial_steps->isEmpty());
    // Compares the pointers, not the contents, which are both empty. With a shared list, steps
    // added for one request would show up in the other.
    QVERIFY(requests[0].initial_steps != requests[1].initial_steps);

    // A source already on a Cloud Worker cannot be uploaded: a warning, and the request still
    // goes out with the source as passed.
    requests.clear();
    // The sink may be called on the task's thread while the test owns the list, so both sides take
    // this lock.
    QMutex m;
    QStringList warnings;
    const int sink = log_manager_glbl().add_sink([&](const LogRecord &r) {
        QMutexLocker lock(&m);
        if (r.level == LogLevel::WARNING && r.text.contains(QStringLiteral("upload to cloud")))
            warnings << r.text;
    });
    auto on_worker = std::make_shared<NodeFileConnConf>(QStringLiteral("data/on_worker.csv"));
    ReconfigureWorksheetThread c(&owner, on_worker, SamplingSettings(), 4, QStringLiteral("t"), true, worker.node());
    QVERIFY(run_task(c));
    // The sink refers to locals of this function, so it has to be removed before they go out of
    // scope.
    log_manager_glbl().remove_sink(sink);
    QVERIFY(c.success() && !c.upload_node_file_path);
    QTRY_COMPARE(requests.size(), 1);
    QCOMPARE(requests[0].conn_conf, ConnConfPtr(on_worker));
    QMutexLocker lock(&m);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("conn_type : ")) &&
                 warnings.first().endsWith(QStringLiteral(" is not available to upload to cloud. Skipping upload")),
             qPrintable(warnings.first()));
}

QTEST_MAIN(TstSheetPaneJobsReconfigure)
#include "tst_sheet_pane_jobs_reconfigure.moc"
