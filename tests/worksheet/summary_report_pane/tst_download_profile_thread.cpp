// Waiting for and fetching a data profile: the polling decision, and the whole road on the
// real Cloud Worker (the worker builds the page, the task polls, downloads and ends its worker).
#include "worksheet/summary_report_pane/download_profile_thread.h"

#include "app/job_coordination/thread_manager.h"
#include "appdefs/app_def.h"
#include "core/base/private_folders.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <QtTest>

using namespace velmora;
using namespace velmoracore;
using velmoratest::WorkerFixture;

// Tests fetching a generated data profile at two levels. The table test feeds hand-made file
// status answers and waiting times to the polling decision and compares wait, found or timed out.
// The other tests run the whole task on its own thread against the worker started in initTestCase,
// let events run until the completion handler is called, and read the outcome from the task's
// fields. The recheck pause is a process-wide setting, so the test that changes it sets it back.
Q_DECLARE_METATYPE(std::shared_ptr<velmoracore::APIResponse>)

namespace {

// True tells that the completion handler ran before the timeout, not that the task succeeded, so
// callers check task.success() as well. qWaitFor keeps this thread's event loop turning while the
// task works.
bool run_task(VMRThread &task, int timeout_msecs = 60000) {
    ThreadManager mgr;
    bool handled = false;
    mgr.start_thread(&task, [&](VMRThread *) { handled = true; }, false);
    return QTest::qWaitFor([&] { return handled; }, timeout_msecs);
}

// An empty list gives an answer that holds no files, which is a different case from the null
// pointer passed by the row "none".
std::shared_ptr<APIResponse> status(std::initializer_list<std::pair<QString, qint64>> files) {
    auto r = std::make_shared<GetFileStatusResponse>();
    for (const auto &[path, size] : files) {
        FileStatus f;
        f.file_path = path;
        f.file_size = size;
        r->file_status_list.append(f);
    }
    return r;
}

} // namespace

class TstDownloadProfileThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void poll_decision_data();
    void poll_decision();
    void profile_built_polled_and_downloaded();
    void interruption_ends_the_wait_and_the_worker();
    void failing_worker_creation_sends_nothing();

private:
    WorkerFixture m_worker;
    QObject m_owner;
};

void TstDownloadProfileThread::initTestCase() {
    QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
    AppDef::SLEEP_TO_RECHECK_PROFILE = 0;
}

void TstDownloadProfileThread::poll_decision_data() {
    using P = DownloadProfileThread::Poll;
    // QTest keeps a column's values by metatype, which is why the shared pointer type is declared
    // as one at the top.
    QTest::addColumn<std::shared_ptr<APIResponse>>("response");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("decision");
    const QString f = "/h/.velmora/data_profiles/u1.html";
    QTest::newRow("being written") << status({{f, 0}}) << 3.0 << int(P::WAIT);
    QTest::newRow("finished") << status({{f, 10}}) << 3.0 << int(P::FOUND);
    // Found although the folder differs: the test passes just u1.html, so the file name at the end
    // of the path decides.
    QTest::newRow("longer path") << status({{"/mnt/x/u1.html", 5}}) << 3.0 << int(P::FOUND);
    QTest::newRow("another file") << status({{"/h/u2.html", 5}}) << 3.0 << int(P::WAIT);
    QTest::newRow("second entry") << status({{"/h/u2.html", 5}, {f, 1}}) << 3.0 << int(P::FOUND);
    QTest::newRow("none") << std::shared_ptr<APIResponse>() << 3.0 << int(P::WAIT);
    QTest::newRow("another kind") << std::shared_ptr<APIResponse>(std::make_shared<OPResultResponse>()) << 3.0
                                  << int(P::WAIT);
    QTest::newRow("empty list") << status({}) << 3.0 << int(P::WAIT);
    QTest::newRow("7200.9 s") << status({}) << 7200.9 << int(P::WAIT);
    // Size 0 means still being written, so at 7201.0 seconds the wait ends. The next row has the
    // same time but a finished file, and the file wins.
    QTest::newRow("7201 s nothing") << status({{f, 0}}) << 7201.0 << int(P::TIME_OUT);
    QTest::newRow("7201 s finished") << status({{f, 9}}) << 7201.0 << int(P::FOUND);
}

void TstDownloadProfileThread::poll_decision() {
    QFETCH(std::shared_ptr<APIResponse>, response);
    QFETCH(double, seconds);
    QFETCH(int, decision);
    QCOMPARE(int(DownloadProfileThread::poll_decision(response.get(), "u1.html", seconds)), decision);
}

void TstDownloadProfileThread::profile_built_polled_and_downloaded() {
    QFile csv(QDir(m_worker.home()).filePath("sales.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write("region,units\nnorth,3\nsouth,5\n");
    csv.close();
    auto [client, id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(csv.fileName()).to_dict();
    load.eng_conf = EngConf().to_dict();
    // The data is loaded first because the profile request below names no source, just a uuid and
    // a title.
    QVERIFY(api_manager_glbl().get_op_result(client, load).success);
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    CreateProfileRequest req;
    req.profile_uuid = uuid;
    // The angle brackets check that the title is escaped as HTML in the page.
    req.profile_title = "Sales <profile>";
    QVERIFY(api_manager_glbl().get_op_result(client, req).success);

    DownloadProfileThread task(&m_owner, m_worker.node(), uuid, "Sales data profile", QString("Started advanced profile"),
                               QString("Could not create advanced profile"));
    QVERIFY(run_task(task));
    QVERIFY2(task.success(), qPrintable(task.op_result.details.value_or(QString())));
    QCOMPARE(task.op_result.msg.value_or(QString()), QString("Started advanced profile"));
    QVERIFY(task.status_requests >= 1);
    QVERIFY(task.temp_file);
    QCOMPARE(QFileInfo(*task.temp_file).absolutePath(), QFileInfo(process_temp_dir()).absoluteFilePath());
    QFile page(*task.temp_file);
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QByteArray html = page.readAll();
    QVERIFY(html.contains("<title>Sales &lt;profile&gt;</title>"));
    QVERIFY(html.endsWith("</html>\n"));
}

void TstDownloadProfileThread::interruption_ends_the_wait_and_the_worker() {
    AppDef::SLEEP_TO_RECHECK_PROFILE = 1;
    DownloadProfileThread task(&m_owner, m_worker.node(), "never-written", "t");
    ThreadManager mgr;
    bool handled = false;
    mgr.start_thread(&task, [&](VMRThread *) { handled = true; }, false);
    // At least one status request must have gone out, so that the interruption meets the polling
    // loop and not a task that has yet to start.
    QTRY_VERIFY_WITH_TIMEOUT(task.status_requests >= 1, velmora_test::wait_ms());
    task.requestInterruption();
    // Joining before temp_file is read means the thread no longer writes it.
    QVERIFY(task.join(QDeadlineTimer(velmora_test::wait_ms())));
    QVERIFY(!task.temp_file);
    // Gives a completion already queued for this thread the time to arrive; without it the check
    // below could pass too early.
    QTest::qWait(50);
    QVERIFY(!handled); // no completion after an interruption
    AppDef::SLEEP_TO_RECHECK_PROFILE = 0;
}

void TstDownloadProfileThread::failing_worker_creation_sends_nothing() {
    // A copy, so that the fixture's own node keeps its port for the other tests.
    auto node = std::make_shared<CloudNode>(*m_worker.node());
    node->port = 1; // nothing listens there
    DownloadProfileThread task(&m_owner, node, "x", "t", std::nullopt, QString("Could not create advanced profile"));
    QVERIFY(run_task(task));
    QVERIFY(!task.success());
    QCOMPARE(task.status_requests.load(), 0);
    QVERIFY(!task.temp_file);
}

QTEST_MAIN(TstDownloadProfileThread)
#include "tst_download_profile_thread.moc"
