#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include "support/reachable_build.h"
#include "support/sanitized.h"

#include "core/base/core_def.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/webs_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoratest {

namespace {
// Longer than any stop grace a test gives the worker, with room for a busy machine.
constexpr int STOP_WAIT_MSECS = 20000;

// The fixtures of this test program, for the one that holds the default home.
std::vector<const WorkerFixture *> &fixtures()
{
    static std::vector<const WorkerFixture *> all;
    return all;
}
} // namespace

namespace {
// A request of a test that sets no silence limit of its own waits for its answer as long as the
// worker may be silent within the test's limit, never the application's two minutes: a busy
// machine makes it slower, and a worker that never answers still ends with the request named.
void silent_for_the_test_s_limit()
{
    velmoracore::WebsClient::set_silence_limit([] { return velmora_test::wait_ms(); });
}
} // namespace

WorkerFixture::WorkerFixture(WorkerFixtureOptions opts) : m_opts(std::move(opts))
{
    fixtures().push_back(this);
    silent_for_the_test_s_limit();
}

WorkerFixture::~WorkerFixture()
{
    std::erase(fixtures(), this);
    stop();
    if (m_held_port_fd >= 0)
        ::close(m_held_port_fd);
}

QString WorkerFixture::program() { return QStringLiteral(VELMORA_OUT_DIR "/velmora-worker"); }

QString WorkerFixture::home_with_files_of(const QString &home)
{
    static int made = 0;
    const QString from = QDir(home).canonicalPath();
    QString to;
    do
        to = QDir::cleanPath(home) + QStringLiteral("-files-%1").arg(++made);
    while (QFileInfo::exists(to));
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        const QString target = to + fi.absoluteFilePath().mid(from.size());
        if (fi.isSymLink())
            QFile::link(fi.symLinkTarget(), target);
        else if (fi.isDir())
            QDir().mkpath(target);
        else if (::link(QFile::encodeName(fi.absoluteFilePath()).constData(), QFile::encodeName(target).constData()) != 0)
            QFile::copy(fi.absoluteFilePath(), target);
    }
    return to;
}

QStringList WorkerFixture::test_args(const WorkerFixtureOptions &opts)
{
    QStringList args;
    if (opts.hold_answers_msecs > 0)
        args << QStringLiteral("--hold-answers-ms") << QString::number(opts.hold_answers_msecs);
    if (opts.ignore_stop)
        args << QStringLiteral("--ignore-stop");
    if (opts.figures)
        args << QStringLiteral("--report-figures")
             << QStringLiteral("%1,%2,%3,%4")
                    .arg(opts.figures->free_mem_percentage)
                    .arg(opts.figures->disk_free_percentage)
                    .arg(opts.figures->free_workers)
                    .arg(opts.figures->total_mem_bytes);
    else if (!opts.measured_figures)
        // Free memory as a test wants it, not as the machine has it: a busy machine's low figure
        // would put the worker's low-memory warning on the status line of every test.
        args << QStringLiteral("--report-figures")
             << QStringLiteral("%1,,,%2").arg(WorkerFigures{}.free_mem_percentage).arg(WorkerFigures{}.total_mem_bytes);
    if (opts.busy_state_answers > 0)
        args << QStringLiteral("--busy-state-answers") << QString::number(opts.busy_state_answers);
    if (opts.lose_worker_on_loads > 0)
        args << QStringLiteral("--lose-worker-on-loads") << QString::number(opts.lose_worker_on_loads);
    if (opts.frames_without_rows > 0)
        args << QStringLiteral("--frames-without-rows") << QString::number(opts.frames_without_rows);
    if (opts.idle_worker_secs > 0)
        args << QStringLiteral("--idle-worker-secs") << QString::number(opts.idle_worker_secs);
    if (opts.s3_part_bytes > 0)
        args << QStringLiteral("--s3-part-bytes") << QString::number(opts.s3_part_bytes);
    if (!opts.launch_settings.isEmpty())
        args << QStringLiteral("--launch-settings") << opts.launch_settings;
    if (!opts.address.isEmpty())
        args << QStringLiteral("--address") << opts.address;
    return args + opts.extra_args;
}

namespace {
// A user no other process runs as, so that the limit counts this worker's threads only.
uid_t limited_uid() { return uid_t(200000 + ::getpid() % 100000); }

// A copy of /proc/meminfo that says bytes are available and free.
bool write_meminfo(const QString &path, std::int64_t bytes)
{
    QFile in(QStringLiteral("/proc/meminfo"));
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray out;
    for (const QByteArray &line : in.readAll().split('\n')) {
        if (line.startsWith("MemAvailable:") || line.startsWith("MemFree:"))
            out += line.left(line.indexOf(':') + 1) + ' ' + QByteArray::number(qlonglong(bytes / 1024)) + " kB\n";
        else if (!line.isEmpty())
            out += line + '\n';
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// In a child about to run the worker: a mount namespace of its own (in a user namespace of its
// own where it is not root), its mounts private, and file bound over /proc/meminfo. Only calls
// a child may make between its fork and its exec.
bool bind_meminfo_in_child(const char *file, uid_t uid, gid_t gid)
{
    const auto write_all = [](const char *path, const char *text) {
        const int fd = ::open(path, O_WRONLY);
        if (fd < 0)
            return false;
        const ssize_t n = ::write(fd, text, std::strlen(text));
        ::close(fd);
        return n == ssize_t(std::strlen(text));
    };
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        char map[64];
        std::snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
        if (!write_all("/proc/self/uid_map", map) || !write_all("/proc/self/setgroups", "deny"))
            return false;
        std::snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
        if (!write_all("/proc/self/gid_map", map))
            return false;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Nothing mounted here reaches the machine's own mounts.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(file, "/proc/meminfo", nullptr, MS_BIND, nullptr) == 0;
}

void chown_tree(const QString &dir, uid_t uid)
{
    ::chown(QFile::encodeName(dir).constData(), uid, uid);
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::lchown(QFile::encodeName(it.next()).constData(), uid, uid);
}
} // namespace

bool WorkerFixture::mount_namespace_available()
{
    static const bool available = [] {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), ::getuid() == 0 ? QStringList{QStringLiteral("--mount"), QStringLiteral("true")}
                                                               : QStringList{QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                                                                             QStringLiteral("true")});
        return probe.waitForFinished(velmora_test::wait_ms()) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    }();
    return available;
}

bool WorkerFixture::start(int timeout_msecs)
{
    stop();
    if (m_held_port_fd >= 0) {
        ::close(m_held_port_fd);
        m_held_port_fd = -1;
    }
    m_errors.clear();
    if (m_opts.home.isEmpty() && m_own_home.isEmpty()) {
        // One home serves one worker: the default one goes to the first fixture, and one
        // started while another's worker runs there gets a home of its own beside it, kept
        // over its restarts.
        const QString shared = velmoracore::CoreDef::NODE_HOME_PATH();
        // The application's own local worker takes it too.
        const bool taken = velmoracore::cloud_manager_glbl().local_worker_running() ||
                           std::any_of(fixtures().begin(), fixtures().end(), [&](const WorkerFixture *f) {
                               return f != this && f->m_home == shared && f->m_proc && f->m_proc->state() != QProcess::NotRunning;
                           });
        static int made = 0;
        m_own_home = taken ? shared + QStringLiteral("-%1").arg(++made) : shared;
    }
    m_home = m_opts.home.isEmpty() ? m_own_home : m_opts.home;
    m_proc = std::make_unique<QProcess>();
    QString worker = program();
    if (m_opts.nproc_limit > 0) {
        const bool root = ::getuid() == 0;
        if (root) {
            m_limited_home = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/velmora-limited-XXXXXX"));
            ::chmod(QFile::encodeName(m_limited_home->path()).constData(), 0755);
            m_home = m_limited_home->filePath(QStringLiteral("node_home"));
            QDir().mkpath(m_home);
            chown_tree(m_limited_home->path(), limited_uid());
            // After the change of owner: a link shares its file with the build folder.
            const QString bin = reachable_out_dir(m_limited_home->filePath(QStringLiteral("bin")));
            if (bin.isEmpty()) {
                m_error = QStringLiteral("velmora-worker could not be put where another user reaches it");
                return false;
            }
            worker = bin + QStringLiteral("/velmora-worker");
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HOME"), m_limited_home->path());
            env.insert(QStringLiteral("LD_LIBRARY_PATH"), bin);
            m_proc->setProcessEnvironment(env);
            // A folder that user reaches: the Dask cluster's processes start in the worker's
            // own (a build in a private folder left them none, and none started).
            m_proc->setWorkingDirectory(m_limited_home->path());
        }
        const rlim_t limit = rlim_t(m_opts.nproc_limit);
        // Taken here: in the child, getpid() is the worker's own.
        const uid_t uid = limited_uid();
        m_proc->setChildProcessModifier([root, limit, uid] {
            if (root) {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                    ::_exit(126);
            }
            const rlimit lim{limit, limit};
            if (::setrlimit(RLIMIT_NPROC, &lim) != 0)
                ::_exit(126);
        });
    }
    if (m_opts.meminfo_free_bytes > 0) {
        // nproc_limit's own modifier is not kept beside this one: the two are not asked together.
        m_meminfo_dir = std::make_unique<QTemporaryDir>();
        const QString copy = m_meminfo_dir->filePath(QStringLiteral("meminfo"));
        if (!m_meminfo_dir->isValid() || !write_meminfo(copy, m_opts.meminfo_free_bytes)) {
            m_error = QStringLiteral("the copy of /proc/meminfo for the worker could not be written");
            return false;
        }
        const QByteArray file = QFile::encodeName(copy);
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        m_proc->setChildProcessModifier([file, uid, gid] {
            if (!bind_meminfo_in_child(file.constData(), uid, gid))
                ::_exit(125);
        });
    }
    QDir().mkpath(m_home);
    m_proc->setProcessChannelMode(m_opts.keep_errors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    // The worker ends with the test (and its cluster's processes with it), even one that aborts
    // or is killed.
    m_proc->start(worker, QStringList{QStringLiteral("--home"), m_home, QStringLiteral("--port"), QStringLiteral("0"),
                                         QStringLiteral("--exit-with-parent")} +
                                 test_args(m_opts));
    if (!m_proc->waitForStarted(timeout_msecs)) {
        m_error = QStringLiteral("velmora-worker did not start: ") + m_proc->errorString();
        return false;
    }
    // The port comes when the worker listens, however long its start takes (an instrumented
    // build's takes long on a busy machine); a worker that ends first has said why.
    while (!m_proc->canReadLine() && m_proc->state() == QProcess::Running && !velmora_test::near_limit())
        m_proc->waitForReadyRead(1000);
    if (!m_proc->canReadLine() && m_proc->state() == QProcess::Running) {
        m_error = QStringLiteral("velmora-worker did not report its port before the test's limit");
        return false;
    }
    QDeadlineTimer deadline(timeout_msecs);
    const QString line = QString::fromUtf8(m_proc->readLine()).trimmed();
    static const QRegularExpression re(QStringLiteral("^VELMORA_WORKER port=(\\d+) token=([A-Za-z0-9_-]+)$"));
    const auto m = re.match(line);
    if (!m.hasMatch()) {
        m_error = QStringLiteral("velmora-worker did not report its port");
        if (m_opts.keep_errors)
            m_error += QStringLiteral(": ") + errors();
        return false;
    }
    m_node = std::make_shared<velmoracore::CloudNode>();
    m_node->uuid = m_opts.uuid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : m_opts.uuid;
    m_node->name = QStringLiteral("test worker");
    m_node->instance_id = QStringLiteral("test-worker");
    m_node->dns_address = m_opts.address.isEmpty() ? QStringLiteral("127.0.0.1") : m_opts.address;
    m_node->port = m.captured(1).toInt();
    m_node->set_access_token(m.captured(2));
    m_node->home_path = m_home;
    m_node->state = velmoracore::NodeState::RUNNING;

    // Ready when it answers a heartbeat (on a client of its own, closed after).
    velmoracore::WebsClient probe(m_node);
    while (true) {
        try {
            probe.connect_(5000);
            const auto answer = probe.send(velmoracore::HeartBeatRequest(), std::max<int>(5000, m_opts.hold_answers_msecs * 2 + 5000));
            if (answer.record.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool()) {
                m_node->ready = true;
                return true;
            }
        } catch (const velmoracore::VMRError &e) {
            m_error = e.message();
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

void WorkerFixture::stop()
{
    if (!m_proc)
        return;
    if (m_proc->state() != QProcess::NotRunning) {
        m_proc->terminate();
        // The worker ends itself within its stop grace (its clusters and services closed);
        // a kill before then orphans what it was closing, as the application never does.
        if (!m_proc->waitForFinished(m_opts.ignore_stop ? 1000 : STOP_WAIT_MSECS)) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
    }
    m_proc.reset();
}

void WorkerFixture::stop_unreachable()
{
    stop();
    if (!m_node || m_held_port_fd >= 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // No SO_REUSEADDR: with it, a server setting it too could bind the port beside ours and listen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(quint16(m_node->port));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // Taken already, or its closed connections still wait: a port of our own stands in.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ::close(fd);
            return;
        }
        m_node->port = ntohs(addr.sin_port);
    }
    m_node->dns_address = QStringLiteral("127.0.0.1");
    m_held_port_fd = fd;
}

void WorkerFixture::kill_now()
{
    if (m_proc && m_proc->state() != QProcess::NotRunning) {
        m_proc->kill();
        m_proc->waitForFinished(5000);
    }
}

bool WorkerFixture::stops_by_itself(int msecs)
{
    if (!m_proc || m_proc->state() == QProcess::NotRunning)
        return false;
    m_proc->terminate();
    const bool ended = m_proc->waitForFinished(msecs);
    if (!ended) {
        m_proc->kill();
        m_proc->waitForFinished(5000);
    }
    m_errors += QString::fromLocal8Bit(m_proc->readAllStandardError());
    return ended && m_proc->exitStatus() == QProcess::NormalExit && m_proc->exitCode() == 0;
}

QString WorkerFixture::errors()
{
    if (!m_proc)
        return m_errors;
    if (m_proc->state() == QProcess::NotRunning) {
        m_proc->waitForFinished(0);
        m_errors += QString::fromLocal8Bit(m_proc->readAllStandardError());
        return m_errors + (m_proc->exitStatus() == QProcess::NormalExit ? QStringLiteral(" (exit code %1)").arg(m_proc->exitCode())
                                                                       : QStringLiteral(" (crashed)"));
    }
    m_errors += QString::fromLocal8Bit(m_proc->readAllStandardError());
    return m_errors;
}

int WorkerFixture::processes_of_limited_user() const
{
    if (m_opts.nproc_limit <= 0 || ::getuid() != 0)
        return 0;
    const QByteArray uid = QByteArray::number(limited_uid());
    int n = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(QStringLiteral("/proc/") + pid + QStringLiteral("/status"));
        if (!pid.front().isDigit() || !status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("Uid:")) {
                n += line.mid(4).simplified().split(' ').value(0) == uid;
                break;
            }
    }
    return n;
}

qint64 WorkerFixture::pid() const { return m_proc ? m_proc->processId() : 0; }

QString WorkerFixture::start_as_local_worker(const QStringList &extra_args)
{
    silent_for_the_test_s_limit();
    auto &cm = velmoracore::cloud_manager_glbl();
    cm.worker_program = program();
    cm.extra_worker_args = test_args({}) + extra_args;
    // An instrumented worker takes long to report its port on a busy machine.
    const auto started = cm.start_local_worker(VELMORA_SANITIZED ? 600000 : 30000);
    if (!started.success)
        return started.msg.value_or(QStringLiteral("The local worker did not start"));
    const auto listed = cm.refresh_node_list(cm.local_region());
    if (!listed.success)
        return listed.msg.value_or(QStringLiteral("The local worker was not listed"));
    return QString();
}

} // namespace velmoratest
