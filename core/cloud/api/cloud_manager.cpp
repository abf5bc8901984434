/*
 * Runs the one worker process of this computer and keeps the shared records of Cloud Workers,
 * their lists per region and their pooled web-socket clients. A start spawns the program, reads
 * its port and token from a pipe and puts them in the local node's record; a refresh then asks the
 * worker over a client and swaps in a new record with its figures. m_mutex guards the process id,
 * the choice of current records, the lists and the pool, while m_start_mutex lets one start run at
 * a time. Slow steps, such as reaping a process or closing clients, are done with m_mutex
 * released.
 */
#include "core/cloud/api/cloud_manager.h"

#include "core/base/thread_stops.h"

#include "core/base/atomic_file.h"
#include "core/cloud/api/cloud_node_ops.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_instances.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/timed_lock.h"
#include "core/base/vmr_error.h"

#include <cmath>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn, so the worker inherits this program's environment.
extern char **environ;

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace velmoracore {

namespace {
// Reads the worker's first line ("VELMORA_WORKER port=<p> token=<t>") within the time-out.
QByteArray read_first_line(int fd, int timeout_msecs)
{
    // Returns whatever came before the newline, the end of the pipe, the size limit or the
    // time-out, possibly nothing; the caller's pattern decides whether it is a valid line. The
    // size is checked before each read of up to 512 bytes, so the result can reach 4095 + 512 =
    // 4607 bytes.
    QByteArray line;
    QDeadlineTimer deadline(timeout_msecs);
    while (!line.contains('\n') && line.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        // One deadline covers all the reads: a worker that sends its line in pieces does not get
        // the full time-out again for each piece.
        const int left = int(std::max<qint64>(deadline.remainingTime(), 0));
        if (left == 0 || ::poll(&p, 1, left) <= 0)
            break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, n);
    }
    return line;
}

// The worker ends with its parent thread (--exit-with-parent asks the kernel for a signal
// when the thread that started it ends), so every start runs on one thread that lives as
// long as the program: a start from a short-lived task thread would end the worker with it.
// The thread is ended before main returns; a start after that runs on the caller's thread.
int run_on_lasting_thread(const std::function<int()> &job)
{
    struct Spawner {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        // Declared after the mutex, the condition variable and the queue, which its functions use.
        // The function given here sets stopping under the lock, so that loop cannot miss it
        // between testing its condition and going to sleep.
        ThreadGroup thread{"vm-spawner", [this] {
                               {
                                   std::lock_guard lock(m);
                                   stopping = true;
                               }
                               cv.notify_all();
                           }};
        bool started = false;

        void loop()
        {
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [this] { return !jobs.empty() || stopping; });
                    // An empty queue here means stopping. Jobs queued before the stop are still
                    // run first, so no caller is left waiting for a result that never comes.
                    if (jobs.empty())
                        return;
                    next = std::move(jobs.front());
                    jobs.pop_front();
                }
                // Run with the lock released, so other callers can queue their jobs while this one
                // is spawning.
                next();
            }
        }
    };
    static Spawner *spawner = new Spawner; // never destroyed
    std::promise<int> done;
    auto result = done.get_future();
    bool queued = false;
    {
        std::lock_guard lock(spawner->m);
        // The thread is made on first use. When start answers false, started stays false: this job
        // runs on the caller's thread and the next call tries again.
        if (!spawner->started)
            spawner->started = spawner->thread.start([] { spawner->loop(); });
        queued = spawner->started && !spawner->stopping;
        // The job refers to done and job on the caller's stack. That holds because the caller
        // stays in result.get() until set_value has been called.
        if (queued)
            spawner->jobs.push_back([&] { done.set_value(job()); });
    }
    if (!queued)
        return job();
    spawner->cv.notify_one();
    return result.get();
}

// A descriptor of the child process pid, which must be this process's and not yet reaped
// (so the id names it): -1 where the system gives none.
int open_pidfd(pid_t pid)
{
    // Called through syscall, so no wrapper from the C library is needed; a kernel without the
    // call answers -1, and signal_worker then falls back to the process id.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? int(fd) : -1;
}

// Sends sig to the worker known by its descriptor (when there is one), else by its id, which
// the caller holds as its own unreaped child: a process reaped meanwhile gets nothing, and no
// other process ever does.
void signal_worker(pid_t pid, int pidfd, int sig)
{
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
        return;
    }
    // WNOWAIT only looks: the child's status stays there for reap to collect. With WNOHANG an
    // si_pid of 0 means that the child has not ended, so its id still names it and kill reaches
    // the right process.
    siginfo_t info = {};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
        ::kill(pid, sig);
}

// The local worker's standard error, passed on to the application's as it comes, its last
// part kept: a worker that cannot start is told in its own words. One thread per worker run,
// ended by the pipe's end (the worker and every process that inherited it ended) or the
// program's.
class WorkerErrors {
public:
    // Takes over fd: the reading thread closes it at the pipe's end, or it is closed here when no
    // thread starts. The thread's function holds a shared pointer, so the object outlives a caller
    // that drops its own.
    static std::shared_ptr<WorkerErrors> follow(int fd)
    {
        auto errors = std::shared_ptr<WorkerErrors>(new WorkerErrors);
        static Readers *readers = new Readers; // never destroyed
        std::lock_guard lock(readers->m);
        bool started = false;
        try {
            started = readers->group.start([errors, fd] { errors->read_until_end(fd, readers->wake[0]); });
        } catch (const VMRError &) {
            // No thread to read it: the worker's words are not kept, and it writes into nothing.
        }
        if (!started) {
            ::close(fd);
            // Marks the object as ended, so that said returns at once with an empty text and does
            // not sit out its whole wait.
            errors->finish();
        }
        return errors;
    }
    // What was said until the pipe ended, or until wait_msecs passed.
    QString said(int wait_msecs)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(wait_msecs), [this] { return m_ended; });
        return QString::fromUtf8(m_tail);
    }

private:
    struct Readers {
        int wake[2] = {-1, -1};
        std::mutex m;
        // Writes one byte to the wake pipe when the readers have to end. The readers poll that
        // pipe but never read from it, so the byte stays there and a single write wakes every one
        // of them.
        ThreadGroup group{"vm-worker-err", [this] {
                              const char c = 0;
                              [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
                          }};
        Readers() { [[maybe_unused]] const int rc = ::pipe2(wake, O_CLOEXEC); }
    };
    static constexpr qsizetype KEPT_BYTES = 8192;

    void read_until_end(int fd, int wake)
    {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // A wait without time-out, ended by output, by the pipe's end or by the wake pipe.
            // Where no wake pipe could be made its descriptor is -1 and only the first entry is
            // polled; p[1].revents then keeps its initial 0.
            if (::poll(p, wake >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (p[1].revents)
                break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // Written in a loop because write may take only part of the buffer. This comes before
            // m_mutex is taken, so a slow standard error does not block a caller of said.
            for (ssize_t at = 0; at < n;) {
                const ssize_t w = ::write(STDERR_FILENO, buf + at, size_t(n - at));
                if (w <= 0 && errno != EINTR)
                    break;
                at += std::max<ssize_t>(w, 0);
            }
            std::lock_guard lock(m_mutex);
            m_tail.append(buf, n);
            // Drops the oldest bytes: 8000 kept plus 500 new make 8500, so the first 308 go and
            // 8192 stay. The cut counts bytes, so it may fall within a line or a multi-byte
            // character.
            if (m_tail.size() > KEPT_BYTES)
                m_tail.remove(0, m_tail.size() - KEPT_BYTES);
        }
        ::close(fd);
        finish();
    }
    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    QByteArray m_tail;
    bool m_ended = false;
};

// How a worker that did not start ended, from its status.
QString ending_of(int status)
{
    // A process killed by signal 9 gives "it ended on signal 9 (...)", with the system's name for
    // the signal in the brackets. start_failure_text recognises a crash by the first words of this
    // text, so the two must be changed together.
    if (WIFSIGNALED(status))
        return QStringLiteral("it ended on signal %1 (%2)").arg(WTERMSIG(status)).arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
    if (WIFEXITED(status))
        return QStringLiteral("it ended with exit code %1").arg(WEXITSTATUS(status));
    return {};
}

// The user's text for a worker that did not start: its own words (without the program's
// name before each line), how it ended, and what the user can do about it.
QString start_failure_text(const QString &said, const QString &ending, bool timed_out, int timeout_msecs)
{
    QStringList lines;
    for (QString line : said.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line = line.trimmed();
        // The prefix is 16 characters long, counting the space after its colon, so mid(16) leaves
        // the message alone; both must change together.
        if (line.startsWith(QLatin1String("velmora-worker: ")))
            line = line.mid(16);
        if (!line.isEmpty())
            lines << line;
    }
    // The last lines are the reason; a long trace keeps its end.
    while (lines.size() > 6)
        lines.removeFirst();
    const QString words = lines.join(QLatin1Char('\n'));
    // Its words say why; how it ended adds to them only a crash.
    const bool crashed = ending.startsWith(QLatin1String("it ended on signal"));
    // The ending is left out when the worker gave its own words and did not crash. Without words
    // the text may read "did not start: it ended with exit code 3". The seconds are a whole-number
    // division, so 30000 gives 30 and 1500 gives 1.
    QString text = timed_out ? QStringLiteral("The local Cloud Worker did not start: it did not answer within %1 seconds")
                                   .arg(timeout_msecs / 1000)
                             : QStringLiteral("The local Cloud Worker did not start") +
                                   (ending.isEmpty() || (!words.isEmpty() && !crashed) ? QString() : QStringLiteral(": ") + ending);
    if (!words.isEmpty())
        text += (timed_out || crashed || words.isEmpty() ? QStringLiteral(".\n\n") : QStringLiteral(":\n\n")) + words;
    // The first match decides, and the worker's own words go before the time-out: a worker that
    // timed out after reporting a held folder gets the advice about the folder. The phrases
    // searched for have to match what the worker program prints.
    QString advice;
    if (words.contains(QLatin1String("is held by another Cloud Worker")))
        advice = QStringLiteral("Another Velmora AI of yours on this computer uses that folder: close it (or stop its local "
                                "Cloud Worker), then open the Local Cloud Worker here again.");
    else if (words.contains(QLatin1String("has no room")))
        advice = QStringLiteral("Free some space on the disk that holds %1, then open the Local Cloud Worker again.")
                     .arg(CoreDef::NODE_HOME_PATH());
    else if (words.contains(QLatin1String("Cannot listen on")))
        advice = QStringLiteral("Another program may hold the port the worker listens on: close it, or wait a moment, and "
                                "open the Local Cloud Worker again.");
    else if (timed_out)
        advice = QStringLiteral("The computer may be very busy: wait a moment and open the Local Cloud Worker again.");
    else
        advice = QStringLiteral("Open the Local Cloud Worker again; if it fails the same way, the log (%1) holds what "
                                "happened, for a report.")
                     .arg(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("logs/velmora.log")));
    return text + QStringLiteral("\n\n") + advice;
}

// Polls every 20 ms until the child has been collected, and answers false if it still runs when
// the time is up. The deadline is tested after waitpid, so a wait of 0 still makes one attempt.
// ECHILD also counts as ended: the status was collected elsewhere, and *status_out gets -1 for
// unknown.
bool reap(qint64 pid, int wait_msecs, int *status_out = nullptr)
{
    QDeadlineTimer deadline(wait_msecs);
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_t(pid), &status, WNOHANG);
        if (r == pid_t(pid) || (r < 0 && errno == ECHILD)) {
            if (status_out)
                *status_out = r == pid_t(pid) ? status : -1;
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}
} // namespace

CloudManager::CloudManager()
    : m_local_region(std::static_pointer_cast<LocalContainerRegion>(CloudRegions::get_local_container_region())),
      m_local_node(std::make_shared<LocalTestCloudNode>())
{
    m_local_node->region = m_local_region;
    m_local_node->state = NodeState::STOPPED;
    // The application's folder is known to Qt only once an application object exists. A manager
    // made without one keeps worker_program as it was, and it has to be set before a start can
    // succeed.
    if (QCoreApplication::instance())
        worker_program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velmora-worker"));
}

CloudManager::~CloudManager() { clean_up_workers_for_all_regions(); }

QList<CloudRegionPtr> CloudManager::cloud_region_list() const { return {m_local_region}; }

QList<CloudNodePtr> CloudManager::node_list() const { return {local_node()}; }

std::shared_ptr<LocalTestCloudNode> CloudManager::local_node() const
{
    TimedLockGuard guard(m_mutex);
    return m_local_node;
}

namespace {
// Copies by the record's real type. Copying through the base class alone would cut off the fields
// that a local or AWS node adds. The derived types are tried first because the last line accepts
// any node.
CloudNodePtr copy_record(const CloudNode &node)
{
    if (const auto *local = dynamic_cast<const LocalTestCloudNode *>(&node))
        return std::make_shared<LocalTestCloudNode>(*local);
    if (const auto *aws = dynamic_cast<const AWSCloudNode *>(&node))
        return std::make_shared<AWSCloudNode>(*aws);
    return std::make_shared<CloudNode>(node);
}
} // namespace

// Gives the caller a private copy to fill in and hand to replace_record. The copy starts from the
// record now in use, not from the caller's, which may be an older one with the same uuid; only a
// node that is not stored is copied from the argument.
CloudNodePtr CloudManager::copy_of_current(const CloudNode &node) const
{
    TimedLockGuard guard(m_mutex);
    if (m_local_node->uuid == node.uuid)
        return copy_record(*m_local_node);
    for (const auto &[key, list] : m_region_nodes)
        if (list)
            for (const auto &n : *list)
                if (n && n->uuid == node.uuid)
                    return copy_record(*n);
    return copy_record(node);
}

// Finds the record now in use for the node's uuid, since a refresh replaces records and a holder
// may still have an old one. A node that is not stored, or null, comes back unchanged.
CloudNodePtr CloudManager::current_record(const CloudNodePtr &node) const
{
    if (!node)
        return node;
    TimedLockGuard guard(m_mutex);
    if (m_local_node && m_local_node->uuid == node->uuid)
        return m_local_node;
    for (const auto &[key, list] : m_region_nodes)
        if (list)
            for (const auto &n : *list)
                if (n && n->uuid == node->uuid)
                    return n;
    return node;
}

// Swaps the record in wherever its uuid occurs: as the local node and in each region's list. Lists
// are not edited in place; a changed copy takes the old one's position in the map, so a reader
// that got a list earlier can go on iterating over it.
void CloudManager::replace_record(const CloudNodePtr &record)
{
    TimedLockGuard guard(m_mutex);
    if (record->uuid == m_local_node->uuid)
        if (auto local = std::dynamic_pointer_cast<LocalTestCloudNode>(record))
            m_local_node = local;
    for (auto &[key, list] : m_region_nodes) {
        if (!list)
            continue;
        bool found = false;
        QList<CloudNodePtr> nodes = *list;
        for (auto &n : nodes)
            if (n && n->uuid == record->uuid) {
                n = record;
                found = true;
            }
        if (found)
            list = std::make_shared<const QList<CloudNodePtr>>(nodes);
    }
}

CloudNodePtr CloudManager::find_node_by_instance_id(const QString &instance_id, const CloudRegionPtr &region) const
{
    // The region's stored list; without a region, every list and the local worker.
    QList<std::shared_ptr<const QList<CloudNodePtr>>> lists;
    if (region) {
        lists.append(get_node_list(region));
    } else {
        {
            TimedLockGuard guard(m_mutex);
            for (const auto &[key, list] : m_region_nodes)
                lists.append(list);
        }
        // Done after the lock's scope has closed, because node_list takes m_mutex itself through
        // local_node.
        lists.append(std::make_shared<const QList<CloudNodePtr>>(node_list()));
    }
    for (const auto &list : lists)
        if (list)
            for (const auto &n : *list)
                if (n && n->instance_id == instance_id)
                    return n;
    return nullptr;
}

// The caller holds m_mutex. The descriptor and the id are cleared together, so that a later signal
// cannot use one without the other.
void CloudManager::forget_local_worker() const
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
    m_pid = 0;
}

bool CloudManager::local_worker_running() const
{
    TimedLockGuard guard(m_mutex);
    if (m_pid <= 0)
        return false;
    // Reaped here, the id is no longer this worker's: it is forgotten at once.
    const pid_t r = ::waitpid(pid_t(m_pid), nullptr, WNOHANG);
    // A result of 0 from waitpid means that the child exists and has not ended.
    if (r == 0)
        return true;
    if (r == pid_t(m_pid) || (r < 0 && errno == ECHILD)) {
        get_logger().info(QStringLiteral("The local Cloud Worker (process %1) has ended").arg(m_pid));
        forget_local_worker();
    }
    return false;
}

qint64 CloudManager::local_worker_pid() const
{
    // Run first for its side effect: a worker that has ended is reaped and forgotten, so the id
    // returned is 0 and not that of a dead process.
    local_worker_running();
    TimedLockGuard guard(m_mutex);
    return m_pid;
}

OPResult CloudManager::start_local_worker(int timeout_msecs)
{
    // A second caller waits here until the first start is over, then finds the worker running and
    // returns success without spawning another.
    QMutexLocker start_lock(&m_start_mutex);
    if (local_worker_running())
        return OPResult::ok();
    // The worker a stop is ending holds the home until it has ended: a start meets its lock.
    for (QDeadlineTimer ending(stop_grace_msecs + 10000); !ending.hasExpired();) {
        {
            // The lock is held for the check alone, since the stop needs it to clear m_ending_pid.
            // A stop waits up to stop_grace_msecs after SIGTERM and 5000 ms after SIGKILL, so the
            // extra 10000 ms leave it a margin. When that time runs out the start goes ahead.
            TimedLockGuard guard(m_mutex);
            if (m_ending_pid == 0)
                break;
        }
        QThread::msleep(20);
    }
    if (!QFileInfo(worker_program).isExecutable())
        return OPResult::fail(QStringLiteral("The local Cloud Worker did not start: its program %1 is missing or cannot be "
                                             "run.\n\nInstall Velmora AI again, so that the worker program is beside the "
                                             "application, then open the Local Cloud Worker again.")
                                  .arg(worker_program));
    try {
        make_folder(CoreDef::NODE_HOME_PATH());
    } catch (const VMRError &e) {
        return OPResult::fail(e.message());
    }
    std::vector<std::string> args{worker_program.toStdString(), "--home", CoreDef::NODE_HOME_PATH().toStdString(),
                                  "--exit-with-parent"};
    for (const QString &a : extra_worker_args)
        args.push_back(a.toStdString());
    // Filled only when args is complete: adding another string could move the earlier ones and
    // leave these pointers dangling. args must also live until posix_spawn has returned.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2], errs[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return OPResult::fail(QStringLiteral("Cannot start the local Cloud Worker: ") + QString::fromLocal8Bit(std::strerror(errno)));
    if (::pipe2(errs, O_CLOEXEC) != 0) {
        // Saved before the closes, which may overwrite errno.
        const int why = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return OPResult::fail(QStringLiteral("Cannot start the local Cloud Worker: ") + QString::fromLocal8Bit(std::strerror(why)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipes are close-on-exec, so their original descriptors vanish in the worker. The copies
    // made by dup2 do not carry that flag and remain as its standard output and standard error.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errs[1], STDERR_FILENO);
    pid_t pid = 0;
    const int rc = run_on_lasting_thread([&] { return ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ); });
    // The write ends are closed next in this process. Were they left open, the pipes would not end
    // with the worker, and both read_first_line and the error reader would go on waiting for a
    // process that is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(errs[1]);
    // posix_spawn returns the error number itself and does not report through errno, so rc goes to
    // strerror.
    if (rc != 0) {
        ::close(fds[0]);
        ::close(errs[0]);
        return OPResult::fail(QStringLiteral("Cannot start the local Cloud Worker: ") + QString::fromLocal8Bit(std::strerror(rc)));
    }
    // Taken while the worker is an unreaped child of ours, so that it names that process.
    const int pidfd = open_pidfd(pid);
    // The reader owns errs[0] from here on. It starts before the wait for the first line, so a
    // worker that writes many errors early does not block on a full pipe.
    const std::shared_ptr<WorkerErrors> errors = WorkerErrors::follow(errs[0]);
    const QDeadlineTimer answer_deadline(timeout_msecs);
    const QString line = QString::fromUtf8(read_first_line(fds[0], timeout_msecs)).trimmed();
    ::close(fds[0]);
    // A line "VELMORA_WORKER port=40123 token=ab-9" gives 40123 and "ab-9". The pattern is
    // anchored at both ends, so extra text on the line, or a line cut short before the token,
    // counts as no answer.
    static const QRegularExpression re(QStringLiteral("^VELMORA_WORKER port=(\\d+) token=([A-Za-z0-9_-]+)$"));
    const auto m = re.match(line);
    if (!m.hasMatch()) {
        // Its line never came: it ended first (its words say why), or it did not answer in time.
        int status = -1;
        bool ended = reap(pid, 0, &status);
        // Its output closed before the time-out: it is ending.
        if (!ended && !answer_deadline.hasExpired())
            ended = reap(pid, 5000, &status);
        const bool timed_out = !ended && answer_deadline.hasExpired();
        // A worker still alive is ended here, so that a failed start leaves no process holding the
        // home folder. The status goes back to -1 because the SIGKILL is this program's own and
        // must not be told to the user as a crash.
        if (!ended) {
            signal_worker(pid, pidfd, SIGKILL);
            reap(pid, 5000);
            status = -1;
        }
        if (pidfd >= 0)
            ::close(pidfd);
        // The worker has ended by now, but its last words may still be in the pipe; this gives the
        // reader up to 5 seconds to reach the end.
        const QString said = errors->said(5000);
        const QString text = start_failure_text(said, status == -1 ? QString() : ending_of(status), timed_out, timeout_msecs);
        get_logger().error(text);
        return OPResult::fail(text);
    }
    {
        // From here the manager owns the process and its descriptor. forget_local_worker or
        // stop_local_worker closes the descriptor later.
        TimedLockGuard guard(m_mutex);
        m_pid = pid;
        m_pidfd = pidfd;
    }
    // The record that worksheets and clients hold learns the worker's address.
    const auto local = local_node();
    local->port = m.captured(1).toInt();
    local->set_access_token(m.captured(2));
    local->home_path = CoreDef::NODE_HOME_PATH();
    local->state = NodeState::RUNNING;
    local->ready = true;
    get_logger().info(QStringLiteral("Local Cloud Worker started (process %1, port %2)").arg(pid).arg(local->port));
    return OPResult::ok();
}

void CloudManager::stop_local_worker()
{
    qint64 pid;
    int pidfd;
    {
        // A worker that ended by itself is reaped and forgotten here: nothing is signalled.
        local_worker_running();
        TimedLockGuard guard(m_mutex);
        // Taking the id out makes this call the only one to signal and reap the process: a second
        // stop finds 0, and local_worker_running no longer waits for it. m_ending_pid keeps the id
        // visible to start_local_worker, which holds back until it is cleared.
        pid = m_pid;
        pidfd = m_pidfd;
        m_pid = 0;
        m_pidfd = -1;
        if (pid > 0)
            m_ending_pid = pid;
    }
    const auto closed = qScopeGuard([pidfd] {
        if (pidfd >= 0)
            ::close(pidfd);
    });
    // Runs on each way out. The comparison matters when two stops overlap: one that found no
    // worker has pid 0 and leaves the other's m_ending_pid alone.
    const auto ended = qScopeGuard([this, pid] {
        TimedLockGuard guard(m_mutex);
        if (m_ending_pid == pid)
            m_ending_pid = 0;
    });
    const auto local = local_node();
    // Clients go before the process does, and the record is reset even when no worker was running,
    // so the address and figures of one that ended by itself do not linger.
    flush_webs_client_pool(local->uuid);
    local->ready = false;
    local->state = NodeState::STOPPED;
    local->worker_id_list.clear();
    local->drop_figures();
    local->set_access_token({});
    if (pid <= 0)
        return;
    // Still this program's unreaped child (only this manager reaps it, and it was running
    // above), signalled through its descriptor where there is one.
    signal_worker(pid_t(pid), pidfd, SIGTERM);
    // SIGTERM gives the worker stop_grace_msecs to end on its own; only then is it killed. The
    // second reap collects the killed process, so that it does not remain as a zombie.
    if (!reap(pid, stop_grace_msecs)) {
        get_logger().warning(QStringLiteral("The local Cloud Worker did not stop; ending it"));
        signal_worker(pid_t(pid), pidfd, SIGKILL);
        reap(pid, 5000);
    }
}

void CloudManager::clean_up_workers_for_all_regions()
{
    stop_local_worker();
    QList<WebsClientPtr> all;
    {
        // The pool is emptied under the lock, and the clients are closed after its release, so a
        // slow close does not hold up other users of m_mutex.
        TimedLockGuard guard(m_mutex);
        for (auto &[uuid, list] : m_pool)
            all += list;
        m_pool.clear();
    }
    for (const auto &c : all)
        c->close();
}

std::shared_ptr<const QList<CloudNodePtr>> CloudManager::get_node_list(const CloudRegionPtr &region) const
{
    if (!region)
        return nullptr;
    {
        TimedLockGuard guard(m_mutex);
        const auto it = m_region_nodes.find(region->hash_key());
        if (it != m_region_nodes.end())
            return it->second;
    }
    // Before anything has been stored, the local regions still have their one worker to show. For
    // other regions null means that no list has been stored yet, which differs from an empty list.
    if (region->is_local_container() || region->is_local())
        return std::make_shared<const QList<CloudNodePtr>>(QList<CloudNodePtr>{local_node()});
    return nullptr;
}

OPResult CloudManager::refresh_node_list(const CloudRegionPtr &region, const QString &username)
{
    if (!region)
        return OPResult::fail(QStringLiteral("No region given"));
    if (region->is_k8s())
        return refresh_k8s_node_list(region, username);
    if (region->is_aws())
        return refresh_node_list(region, nullptr, username);
    // The local region (this computer) and the local container region list the one local worker.
    if (!region->is_local_container() && !region->is_local())
        return OPResult::fail(QStringLiteral("Listing the Cloud Workers of region %1 is not available").arg(region->name));
    // A new record each time: the records readers hold are never written.
    OPResult result = OPResult::ok();
    // Set by refresh_node only when it succeeds; the failure branches below make their own record.
    // When result is a success, record is therefore set by the time it is stored.
    CloudNodePtr record;
    // Kept to notice a restart during the request: if process 100 was asked and 200 runs when the
    // failure comes back, the failure belongs to the old one and 200 is asked.
    const qint64 asked = local_worker_pid();
    bool running = local_worker_running();
    if (running) {
        result = refresh_node(local_node(), &record);
        // A worker stopped while it was asked (the user's Stop, Reboot or Reset) is no failure
        // of the listing: the one that runs now is asked, or none is listed as stopped.
        if (!result.success && local_worker_pid() != asked && local_worker_running())
            result = refresh_node(local_node(), &record);
        if (!result.success && !local_worker_running()) {
            running = false;
            result = OPResult::ok();
        } else if (!result.success) {
            // The worker runs but gave no good answer: its record is marked as not ready and keeps
            // its last figures, and the failure goes to the caller.
            record = copy_of_current(*local_node());
            record->ready = false;
            replace_record(record);
        }
    }
    if (!running) {
        record = copy_of_current(*local_node());
        record->ready = false;
        record->state = NodeState::STOPPED;
        record->drop_figures();
        replace_record(record);
    }
    if (result.success)
        store_node_list(region, {record});
    return result;
}

OPResult CloudManager::list_current_instance_templates(const CloudRegionPtr &region, bool is_public,
                                                      QList<InstanceTemplate> &out)
{
    out.clear();
    if (!region)
        return OPResult::fail(QStringLiteral("No region given"));
    if (region->is_k8s())
        return list_k8s_instance_templates(region, is_public, out);
    if (region->is_aws())
        return list_aws_instance_templates(region, nullptr, is_public, out);
    if (!region->is_local_container())
        return OPResult::fail(QStringLiteral("Listing the worker images of region %1 is not available").arg(region->name));
    // The images found on this computer are listed when there is an answer. Otherwise a single
    // entry stands for the worker program, with the version the worker last reported, or 1.0.0
    // before any report.
    if (const auto images = CloudNodeOps::local_images()) {
        out = *images;
        return OPResult::ok();
    }
    InstanceTemplate t;
    t.template_id = QStringLiteral("local");
    t.name = QStringLiteral("velmora-worker");
    const QString version = local_node()->version;
    t.version = version.isEmpty() ? QStringLiteral("1.0.0") : version;
    out.append(t);
    return OPResult::ok();
}

OPResult CloudManager::list_instance_types(const CloudRegionPtr &region, QList<CloudInstanceTypeDef> &out)
{
    out.clear();
    if (!region)
        return OPResult::fail(QStringLiteral("No region given"));
    if (region->is_k8s())
        return list_k8s_instance_types(region, out);
    if (region->is_aws()) {
        out = CloudInstances::filter(QStringLiteral("AWS"));
        return OPResult::ok();
    }
    if (!region->is_local_container())
        return OPResult::fail(QStringLiteral("Listing the worker sizes of region %1 is not available").arg(region->name));
    CloudInstanceTypeDef d;
    d.instance_type = QStringLiteral("local.container");
    d.family = QStringLiteral("local");
    // The thread count Qt reports for this machine. refresh_node replaces it in the node's own
    // record when the worker reports its CPU count.
    d.cpu_count = QThread::idealThreadCount();
    d.default_ = true;
    out.append(d);
    return OPResult::ok();
}

void CloudManager::store_node_list(const CloudRegionPtr &region, const QList<CloudNodePtr> &nodes)
{
    if (!region)
        return;
    // The stored list is const and replaced as a whole, so those who hold the previous one keep an
    // unchanging view.
    auto list = std::make_shared<const QList<CloudNodePtr>>(nodes);
    TimedLockGuard guard(m_mutex);
    m_region_nodes[region->hash_key()] = list;
}

OPResult CloudManager::refresh_node(const CloudNodePtr &node, CloudNodePtr *refreshed)
{
    if (!node)
        return OPResult::fail(QStringLiteral("No Cloud Worker given"));
    try {
        WebsClientPtr via;
        // An open connection is reused, the last connected one in the pool if there are several.
        // Otherwise a client is made for this request alone; it is not added to the pool here.
        for (const auto &c : pooled_clients(node->uuid))
            if (c->is_connected())
                via = c;
        if (!via) {
            via = std::make_shared<WebsClient>(node);
            via->connect_();
        }
        const APIResponsePtr resp = api_manager_glbl().get_response(via, GetSystemStatRequest());
        const auto *st = dynamic_cast<const GetSystemStatResponse *>(resp.get());
        if (!resp->op_result.success || !st)
            return resp->op_result;
        // The figures go into a copy that nobody else holds yet, and replace_record publishes it
        // only when it is complete, so readers do not see a half-filled record.
        CloudNodePtr fresh = copy_of_current(*node);
        fresh->free_mem_percentage = st->free_mem_percentage;
        fresh->disk_free_percentage = st->disk_free_percentage;
        fresh->disk_total = st->disk_total_bytes;
        fresh->disk_free = st->disk_free_bytes;
        fresh->free_workers = st->free_workers;
        fresh->max_workers = st->max_workers;
        fresh->home_path = st->home_path;
        fresh->version = st->worker_version;
        CloudNode::SystemStat stat;
        stat.total_mem_bytes = st->total_mem_bytes;
        stat.free_mem_bytes = st->free_mem_bytes;
        stat.cpu_count = st->cpu_count;
        stat.gpu_count = st->gpu_count.value_or(0);
        stat.worker_id_list = st->worker_id_list;
        stat.process_id = st->process_id;
        stat.process_rss_bytes = st->process_rss_bytes;
        fresh->system_stat = stat;
        fresh->free_mem_bytes = st->free_mem_bytes;
        // Gigabytes to two places: the tab and the worker boxes show the number as it is.
        const auto gb = [](std::optional<qint64> bytes) -> std::optional<double> {
            if (!bytes)
                return std::nullopt;
            // For example 16000000000 bytes are 14.901 GB; times 100 and rounded that is 1490,
            // which gives 14.9. An unknown amount stays unset and does not turn into 0.
            return std::round(double(*bytes) / (1024.0 * 1024.0 * 1024.0) * 100.0) / 100.0;
        };
        fresh->total_mem_gb = gb(st->total_mem_bytes);
        fresh->free_mem_gb = gb(st->free_mem_bytes);
        fresh->free_mem_gb_is_whole = false;
        fresh->cpu_cores = st->cpu_count ? std::optional<double>(*st->cpu_count) : std::nullopt;
        fresh->gpu_cores = double(stat.gpu_count);
        fresh->workers_count = int(st->worker_id_list.size());
        if (fresh->region && fresh->region->is_local_container()) {
            // The local worker runs on the type the manager lists for its region, sized as the
            // machine reports itself.
            QList<CloudInstanceTypeDef> types;
            // The listed type gives the name and family; the worker's own memory and CPU figures
            // are then written over it where it sent them.
            if (list_instance_types(fresh->region, types).success && !types.isEmpty())
                fresh->instance_type_def = types.first();
            if (st->total_mem_bytes)
                fresh->instance_type_def.memory_gb = *gb(st->total_mem_bytes);
            if (st->cpu_count)
                fresh->instance_type_def.cpu_count = *st->cpu_count;
        }
        fresh->ready = true;
        fresh->state = NodeState::RUNNING;
        replace_record(fresh);
        if (refreshed)
            *refreshed = fresh;
        return resp->op_result;
    } catch (const VMRError &e) {
        // A VMRError from connecting or asking becomes a failed result, and the stored record
        // stays as it was.
        OPResult r;
        r.set_error(e.message());
        return r;
    }
}

void CloudManager::add_to_pool(const WebsClientPtr &client)
{
    if (!client || !client->node)
        return;
    TimedLockGuard guard(m_mutex);
    auto &list = m_pool[client->node->uuid];
    // Adding the same client twice keeps one entry, so it is neither offered nor closed twice.
    if (!list.contains(client))
        list.append(client);
}

void CloudManager::remove_from_pool(const WebsClientPtr &client)
{
    if (!client || !client->node)
        return;
    {
        TimedLockGuard guard(m_mutex);
        const auto it = m_pool.find(client->node->uuid);
        if (it != m_pool.end()) {
            it->second.removeAll(client);
            // The entry goes with its last client, so uuids of nodes no longer used do not pile up
            // in the map.
            if (it->second.isEmpty())
                m_pool.erase(it);
        }
    }
    // Also reached for a client that was not in the pool: it is closed either way.
    client->close();
}

// Empties one node's pool and closes its clients. The ids of the worker processes they were tied
// to are returned, so that a caller can end those; a client with a negative worker_id has none and
// is left out.
QList<int> CloudManager::flush_webs_client_pool(const QString &node_uuid)
{
    QList<WebsClientPtr> list;
    {
        TimedLockGuard guard(m_mutex);
        const auto it = m_pool.find(node_uuid);
        if (it != m_pool.end()) {
            list = it->second;
            m_pool.erase(it);
        }
    }
    QList<int> ids;
    for (const auto &c : list) {
        if (c->worker_id >= 0)
            ids.append(c->worker_id);
        c->close();
    }
    return ids;
}

QList<WebsClientPtr> CloudManager::pooled_clients(const QString &node_uuid) const
{
    TimedLockGuard guard(m_mutex);
    // Looked up with find, since indexing the map would add an empty entry for an unknown uuid.
    // The caller gets its own list and can go through it without the lock.
    const auto it = m_pool.find(node_uuid);
    return it == m_pool.end() ? QList<WebsClientPtr>{} : it->second;
}

CloudManager &cloud_manager_glbl()
{
    static CloudManager manager;
    // Pooled clients run a thread each; they must end while the application object still
    // exists, or their thread's objects are never freed.
    static const bool release_at_exit = [] {
        // The routine runs when the application object is destroyed and calls this function again
        // by then, when manager is fully built. The static flag around it registers it just once,
        // however often the manager is asked for.
        qAddPostRoutine([] { cloud_manager_glbl().release_pooled_clients(); });
        return true;
    }();
    (void)release_at_exit;
    return manager;
}

// Closes the pooled clients only; the local worker is left running until the manager's destructor
// stops it. Swapping the map out empties the pool in one step, and a client added meanwhile goes
// into the new map and is not closed here.
void CloudManager::release_pooled_clients()
{
    std::map<QString, QList<WebsClientPtr>> all;
    {
        TimedLockGuard guard(m_mutex);
        all.swap(m_pool);
    }
    for (auto &[uuid, list] : all)
        for (const auto &c : list)
            c->close();
}

} // namespace velmoracore
