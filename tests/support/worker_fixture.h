#pragma once

// Runs the real velmora-worker for a test: a free loopback port, a fresh access token and a
// home folder inside the test's temporary HOME. start() returns once the worker answers a
// heartbeat; the destructor stops it.
//
//   velmoratest::WorkerFixture worker;
//   QVERIFY2(worker.start(), qPrintable(worker.error()));
//   auto [client, id, result] = velmoracore::api_manager_glbl().create_worker(worker.node());

#include "core/cloud/cloud_node.h"
#include "support/test_waits.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QProcess;
class QTemporaryDir;

namespace velmoratest {

// Figures the worker reports instead of measuring them.
struct WorkerFigures {
    double free_mem_percentage = 50;
    double disk_free_percentage = 50;
    int free_workers = 8;
    // A machine of a fixed size: half of a small machine's memory would put the model build's
    // low-memory question in every test that builds one. Last, as tests give the others in order.
    qint64 total_mem_bytes = qint64(32) << 30;
};

struct WorkerFixtureOptions {
    // The worker holds every answer this long (late, crossing and timed-out answers).
    int hold_answers_msecs = 0;
    // The worker ignores the stop signal (clean-up must kill it).
    bool ignore_stop = false;
    std::optional<WorkerFigures> figures;
    // The worker measures every figure as the machine has it (its own figures' test only).
    bool measured_figures = false;
    // The first state answers report the worksheet busy, each with one issue "Busy answer N".
    int busy_state_answers = 0;
    // The first worksheet loads find their worker process gone and are answered "404" (as
    // after a worker restart).
    int lose_worker_on_loads = 0;
    // The first frame requests are answered as a success without rows.
    int frames_without_rows = 0;
    // Empty: CoreDef::NODE_HOME_PATH() under the test's HOME, or, for a fixture first started
    // while another fixture's worker runs there, a home of its own beside it (a home serves
    // one worker).
    QString home;
    // An AWS launch's settings file: the worker serves TLS with its certificates.
    QString launch_settings;
    // Frees a worker process no connected client uses after this many seconds (0: the worker's default).
    int idle_worker_secs = 0;
    // S3 objects larger than this are fetched, and files larger than this sent, in parts of this
    // size (0: the worker's default).
    qint64 s3_part_bytes = 0;
    // The worker record's uuid (a launch's: the client finds that launch's TLS material).
    QString uuid;
    // The loopback address the worker listens on and its record names (empty: 127.0.0.1).
    QString address;
    // More command-line options of the worker (the Dask engine's cluster).
    QStringList extra_args;
    // Runs the worker under this limit of processes and threads (RLIMIT_NPROC); as root, which
    // the limit does not hold, as a user of its own with a home of its own under /tmp.
    int nproc_limit = 0;
    // The worker's standard error is kept for errors() instead of going to the test's.
    bool keep_errors = false;
    // The worker sees this many bytes available and free in /proc/meminfo (a copy of it bound
    // over it in a mount namespace of the worker's own; no memory is taken). 0: the machine's.
    // mount_namespace_available() tells whether this machine lets a test make one.
    std::int64_t meminfo_free_bytes = 0;
};

class WorkerFixture {
public:
    explicit WorkerFixture(WorkerFixtureOptions opts = {});
    ~WorkerFixture();
    WorkerFixture(const WorkerFixture &) = delete;
    WorkerFixture &operator=(const WorkerFixture &) = delete;

    // The path of the worker program in the build.
    static QString program();
    // Whether a process here can have a mount namespace of its own (as root, or through a user
    // namespace of its own): meminfo_free_bytes needs one.
    static bool mount_namespace_available();
    // A fresh home beside home holding its files (linked, so large ones cost nothing), for a
    // second worker that reads what a running one's home holds: a home serves one worker.
    static QString home_with_files_of(const QString &home);
    // The arguments that make the worker behave as the options ask.
    static QStringList test_args(const WorkerFixtureOptions &opts);
    // Has the core cloud manager start this program, with no test options but extra_args, as
    // its own local worker, and lists it in the local container region. Empty on success, else
    // the reason.
    static QString start_as_local_worker(const QStringList &extra_args = {});

    // Waits for the port as long as the worker runs, then at most timeout_msecs for its answer.
    bool start(int timeout_msecs = velmora_test::wait_ms());
    // Stops the worker: the stop signal, then a kill if it has not ended by itself in time.
    void stop();
    // Stops the worker and keeps its port bound without listening: a connection to it is
    // refused at once, where on a busy machine another program could take the port and keep a
    // client waiting for an answer that never comes.
    void stop_unreachable();
    // Ends the worker at once, as a crash would.
    void kill_now();
    // Sends the stop signal and waits up to msecs: true when the worker ended by itself,
    // with exit code 0. A worker still running is then killed.
    bool stops_by_itself(int msecs);
    // With keep_errors: what the worker wrote on its standard error so far; its exit code
    // when it ended.
    QString errors();
    // The processes of the user a limited worker runs as (0 without a user of its own).
    int processes_of_limited_user() const;

    QString error() const { return m_error; }
    // A worker record pointing at this worker (a fresh record each call shares nothing).
    std::shared_ptr<velmoracore::CloudNode> node() const { return m_node; }
    QString home() const { return m_home; }
    qint64 pid() const;
    int port() const { return m_node ? m_node->port : 0; }

private:
    WorkerFixtureOptions m_opts;
    std::unique_ptr<QProcess> m_proc;
    std::shared_ptr<velmoracore::CloudNode> m_node;
    QString m_home;
    // The home chosen for an empty home option at the first start.
    QString m_own_home;
    QString m_error;
    QString m_errors;
    std::unique_ptr<QTemporaryDir> m_limited_home;
    std::unique_ptr<QTemporaryDir> m_meminfo_dir; // the copy of /proc/meminfo the worker sees
    int m_held_port_fd = -1;
};

} // namespace velmoratest
