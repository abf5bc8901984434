// velmora-worker: the local Cloud Worker. Prints one line on standard output when it listens,
// "VELMORA_WORKER port=<port> token=<token>", for the process that started it; the token is
// fresh on every start and is written nowhere else.

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "core/data/io/read_budget.h"
#include "core/data/pool_threads.h"
#include "core/data/code/python_runtime.h"
#include "worker/home_paths.h"
#include "worker/s3_objects.h"
#include "worker/worker_server.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>
#include <QThreadPool>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>

using namespace velmora::worker;

namespace {
int g_stop_pipe[2] = {-1, -1};
// Read by the stop clock, a thread of its own that no other thread can hold up.
int g_clock_pipe[2] = {-1, -1};
// Told by the program's end that the worker ended in time.
struct StopClock {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};

void on_stop_signal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &c, 1);
    [[maybe_unused]] const ssize_t m = ::write(g_clock_pipe[1], &c, 1);
}

// The processes below this one (services, their children, a cluster's processes, what a
// user's code started), read from /proc; orphans among them are ours as the subreaper.
// Zombies count apart: they make no children, and the worker's own are reaped.
struct Tree {
    std::vector<pid_t> live;
    int zombies = 0;
};
Tree descendants()
{
    struct Proc {
        pid_t pid, parent;
        bool zombie;
    };
    std::vector<Proc> all;
    if (DIR *d = ::opendir("/proc")) {
        while (const dirent *e = ::readdir(d)) {
            char *end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0)
                continue;
            buf[n] = '\0';
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const char *close = std::strrchr(buf, ')');
            if (!close)
                continue;
            char state = 0;
            long ppid = 0;
            if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2)
                all.push_back({pid_t(pid), pid_t(ppid), state == 'Z' || state == 'X'});
        }
        ::closedir(d);
    }
    Tree tree;
    std::vector<pid_t> found{::getpid()};
    for (size_t at = 0; at < found.size(); ++at)
        for (const Proc &p : all)
            if (p.parent == found[at]) {
                found.push_back(p.pid);
                if (p.zombie)
                    ++tree.zombies;
                else
                    tree.live.push_back(p.pid);
            }
    return tree;
}

// From here on no thread of this process starts a process: a filter of the system calls of
// every thread, which no code in them can lift, refuses fork, vfork and a clone that makes a
// process (posix_spawn's included); clone3 is answered as missing, so that a new thread falls
// back to clone. A clone that shares the memory without waiting for an exec stays allowed:
// no library starts a program that way, and the leak checker of a sanitizer build starts its
// tracer so at exit. False where the kernel refuses the filter.
bool stop_making_processes()
{
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr std::uint32_t arg0_low = offsetof(seccomp_data, args[0]) + (__BYTE_ORDER == __LITTLE_ENDIAN ? 0 : 4);
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM), // another ABI's calls
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1), // x32 calls
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 6, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0_low),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VFORK, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), const_cast<sock_filter *>(filter)};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
#endif
}

// Ends every process below this one, whatever their code (or a thread of this one) does:
// first no thread here starts another process, then SIGKILL goes to the whole tree, round
// after round, until two rounds in a row find none left. A process with SIGKILL pending
// makes no child, and one made just before is found by the next round (below its parent, or
// below this process once its parent died), so the rounds end.
void kill_descendants()
{
    if (!stop_making_processes())
        std::fprintf(stderr, "velmora-worker: cannot stop this process from starting others (%s)\n", std::strerror(errno));
    // Bounded, should the filter be missing and a thread here keep forking.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The tree is frozen whole before any of it dies: a process that sees a peer die (the
    // resource tracker's users, a cluster's processes, this one's Python) would start another
    // or write its complaint while the rest are being killed.
    std::vector<pid_t> frozen;
    for (int still = 0; still < 2 && std::chrono::steady_clock::now() < until;) {
        bool found = false;
        for (const pid_t pid : descendants().live)
            if (std::find(frozen.begin(), frozen.end(), pid) == frozen.end()) {
                ::kill(pid, SIGSTOP);
                frozen.push_back(pid);
                found = true;
            }
        still = found ? 0 : still + 1;
    }
    for (const pid_t pid : frozen)
        ::kill(pid, SIGKILL);
    int empty_rounds = 0;
    while (empty_rounds < 2 && std::chrono::steady_clock::now() < until) {
        const Tree tree = descendants();
        for (const pid_t pid : tree.live)
            ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
        }
        if (!tree.live.empty()) {
            empty_rounds = 0;
        } else {
            ++empty_rounds;
            // Killed processes are still being torn down (their orphans moved to this one).
            std::this_thread::sleep_for(std::chrono::milliseconds(tree.zombies > 0 ? 5 : 1));
        }
    }
}

[[noreturn]] void end_now(int rc)
{
    // Past this point what this process's own threads say is their reaction to being cut
    // short (a child gone, a pipe closed), not news: the ending was said already.
    std::fflush(stdout);
    std::fflush(stderr);
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    kill_descendants();
    ::_exit(rc);
}

QByteArray fresh_token()
{
    QByteArray raw(32, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(raw.data()),
                                         reinterpret_cast<quint32 *>(raw.data() + raw.size()));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A start value the worker cannot serve with is refused with its reason, never replaced by a
// default: "-1", "70000" or "abc" as a port is not a free one. A value is read whole: its
// digits and nothing else (no blank, sign or trailing text), as what is typed may not be
// what was meant.
bool whole_text(const QString &text, qint64 &out)
{
    if (text.isEmpty() || text.size() > 19)
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    out = text.toLongLong(&ok);
    return ok;
}

bool whole_value(const QCommandLineParser &parser, const QString &name, qint64 low, qint64 high, qint64 &out)
{
    const QString text = parser.value(name);
    qint64 v = 0;
    if (whole_text(text, v) && v >= low && v <= high) {
        out = v;
        return true;
    }
    if (high == std::numeric_limits<qint64>::max())
        std::fprintf(stderr, "velmora-worker: --%s wants a whole number of at least %lld, not \"%s\"\n", qPrintable(name),
                     static_cast<long long>(low), qPrintable(text));
    else
        std::fprintf(stderr, "velmora-worker: --%s wants a whole number from %lld to %lld, not \"%s\"\n", qPrintable(name),
                     static_cast<long long>(low), static_cast<long long>(high), qPrintable(text));
    return false;
}

template <class T>
bool whole_value(const QCommandLineParser &parser, const QString &name, qint64 low, T &out)
{
    qint64 v = 0;
    if (!whole_value(parser, name, low, qint64(std::numeric_limits<T>::max()), v))
        return false;
    out = T(v);
    return true;
}

// Seconds that feed a timer of milliseconds: their milliseconds must fit its int.
constexpr qint64 MOST_TIMER_SECONDS = std::numeric_limits<int>::max() / 1000;
bool timer_seconds(const QCommandLineParser &parser, const QString &name, int &out)
{
    qint64 v = 0;
    if (!whole_value(parser, name, 1, MOST_TIMER_SECONDS, v))
        return false;
    out = int(v);
    return true;
}

// A decimal number as written: digits with at most one point, nothing else ("nan", "inf",
// blanks, signs and exponents are no number of seconds: "1e3" may be a typing slip for 13).
bool decimal_text(const QString &text, double &out)
{
    static const QRegularExpression form(QStringLiteral("^(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)$"));
    if (!form.match(text).hasMatch())
        return false;
    bool ok = false;
    out = text.toDouble(&ok);
    return ok && std::isfinite(out);
}

// Seconds that are at least a millisecond, the waits' unit, and few enough that their
// milliseconds fit the waits that take them.
constexpr double MOST_SECONDS = 1e6;
bool seconds_value(const QCommandLineParser &parser, const QString &name, double &out)
{
    const QString text = parser.value(name);
    double v = 0;
    if (decimal_text(text, v) && v > 0 && v <= MOST_SECONDS) {
        if (std::llround(v * 1000) < 1) {
            std::fprintf(stderr, "velmora-worker: --%s wants at least 0.001 seconds, its waits' unit: \"%s\" would be no wait\n",
                         qPrintable(name), qPrintable(text));
            return false;
        }
        out = v;
        return true;
    }
    std::fprintf(stderr, "velmora-worker: --%s wants a number of seconds above 0 and at most %.0f, not \"%s\"\n",
                 qPrintable(name), MOST_SECONDS, qPrintable(text));
    return false;
}

// An address as written: an IPv4 address of four dotted numbers or an IPv6 address, with no
// blank or other text around it (Qt's parse takes " 127.0.0.1" and "127.1").
bool address_text(const QString &text, QHostAddress &out)
{
    static const QRegularExpression v4(QStringLiteral("^[0-9]{1,3}(?:\\.[0-9]{1,3}){3}$"));
    static const QRegularExpression v6(QStringLiteral("^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(?:%[0-9A-Za-z_.-]+)?$"));
    if (!v4.match(text).hasMatch() && !v6.match(text).hasMatch())
        return false;
    out = QHostAddress(text);
    return !out.isNull();
}

// Why a Dask scheduler's address cannot be reached as written (empty: it can, or none is
// named): [scheme://]host:port, a scheme dask.distributed connects with, a host name or
// address ([...] for IPv6) and a port from 1 to 65535, nothing else. Refused at the start,
// not at the first Dask load.
QString scheduler_address_refusal(const QString &address)
{
    if (address.isEmpty())
        return {};
    static const QRegularExpression form(QStringLiteral(
        "^(?:(?:tcp|tls|ucx|ws|wss)://)?(?:[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\]):([0-9]{1,5})$"));
    const QRegularExpressionMatch m = form.match(address);
    const int port = m.hasMatch() ? m.captured(1).toInt() : 0;
    if (port >= 1 && port <= 65535)
        return {};
    return QStringLiteral("the Dask scheduler's address wants the form [tcp://]host:port with a port from 1 to 65535, not \"%1\"")
        .arg(address);
}

// The test figures: a percentage from 0 to 100, free processes and total bytes as whole
// numbers; an empty one is measured. False with the reason on standard error.
bool report_figures(const QString &given, WorkerService &service)
{
    const QStringList f = given.split(QLatin1Char(','));
    if (f.size() != 3 && f.size() != 4) {
        std::fprintf(stderr, "velmora-worker: --report-figures wants three or four values, not \"%s\"\n", qPrintable(given));
        return false;
    }
    const char *names[] = {"free memory %", "free disk %", "free processes", "total memory bytes"};
    double pct[2] = {0, 0};
    qint64 whole[2] = {0, 0};
    for (int i = 0; i < int(f.size()); ++i) {
        if (f[i].isEmpty())
            continue;
        const bool ok = i < 2 ? decimal_text(f[i], pct[i]) && pct[i] <= 100
                              : whole_text(f[i], whole[i - 2]) && (i == 2 ? whole[0] <= std::numeric_limits<int>::max() : whole[1] > 0);
        if (!ok) {
            std::fprintf(stderr, "velmora-worker: --report-figures: the %s wants %s, not \"%s\"\n", names[i],
                         i < 2 ? "a number from 0 to 100" : i == 2 ? "a whole number" : "a whole number above 0",
                         qPrintable(f[i]));
            return false;
        }
    }
    if (!f[0].isEmpty())
        service.fixed_free_mem_percentage = pct[0];
    if (!f[1].isEmpty())
        service.fixed_disk_free_percentage = pct[1];
    if (!f[2].isEmpty())
        service.fixed_free_workers = int(whole[0]);
    if (f.size() == 4 && !f[3].isEmpty())
        service.fixed_total_mem_bytes = whole[1];
    return true;
}

bool hold_home(const QString &home);

// The home must be a folder this process can write, and this worker's alone: made as the
// service makes it, held, then a file made and removed in it.
bool usable_home(const QString &home)
{
    try {
        velmoracore::make_folder(home);
    } catch (const velmoracore::VMRError &e) {
        std::fprintf(stderr, "velmora-worker: --home %s cannot be made: %s\n", qPrintable(home), qPrintable(e.message()));
        return false;
    }
    // Held before anything of the home is written or cleared.
    if (!hold_home(home))
        return false;
    QByteArray probe = QFile::encodeName(QDir(home).filePath(QStringLiteral(".velmora-write-check-XXXXXX")));
    const int fd = ::mkstemp(probe.data());
    // A file system with no room left takes the name but not the bytes: the check writes a
    // block, as every file the worker keeps needs one.
    const auto written = [fd] {
        char block[4096] = {};
        errno = 0;
        return ::write(fd, block, sizeof block) == ssize_t(sizeof block) && ::fsync(fd) == 0;
    };
    if (fd >= 0 && !written()) {
        const int why = errno;
        ::close(fd);
        ::unlink(probe.constData());
        std::fprintf(stderr, "velmora-worker: --home %s has no room for the worker's files: %s\n", qPrintable(home),
                     std::strerror(why == 0 ? ENOSPC : why));
        return false;
    }
    if (fd < 0) {
        std::fprintf(stderr, "velmora-worker: --home %s is not a folder the worker can write: %s\n", qPrintable(home),
                     std::strerror(errno));
        return false;
    }
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

// The address a process listens on, read from its descriptors and the kernel's socket tables
// ("127.0.0.1:5000"): its first listening socket, as a worker makes its own before any other
// (a Dask cluster's scheduler listens in it too); empty when they cannot be read (another
// user's process).
QString listening_address(long pid)
{
    std::map<QByteArray, long> fd_of_inode;
    const QByteArray fds = "/proc/" + QByteArray::number(qlonglong(pid)) + "/fd";
    if (DIR *d = ::opendir(fds.constData())) {
        while (const dirent *e = ::readdir(d)) {
            char target[128];
            const QByteArray link = fds + '/' + e->d_name;
            const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
            if (n > 0 && std::strncmp(target, "socket:[", 8) == 0 && target[n - 1] == ']')
                fd_of_inode[QByteArray(target + 8, int(n - 9))] = std::strtol(e->d_name, nullptr, 10);
        }
        ::closedir(d);
    }
    QString found;
    long found_fd = -1;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile f(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (fd_of_inode.empty() || !f.open(QIODevice::ReadOnly))
            continue;
        const bool v6 = std::strcmp(table, "tcp6") == 0;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
            const QList<QByteArray> col = lines[i].simplified().split(' ');
            const auto fd = col.size() >= 10 && col[3] == "0A" ? fd_of_inode.find(col[9]) : fd_of_inode.end();
            if (fd == fd_of_inode.end() || (found_fd >= 0 && fd->second > found_fd))
                continue;
            const QList<QByteArray> local = col[1].split(':');
            if (local.size() != 2)
                continue;
            // The address in the kernel's byte order, 32 bits at a time.
            const QByteArray hex = QByteArray::fromHex(local[0]);
            QByteArray raw(hex.size(), '\0');
            for (qsizetype w = 0; w + 4 <= hex.size(); w += 4)
                qToBigEndian<quint32>(qFromLittleEndian<quint32>(hex.constData() + w), raw.data() + w);
            QHostAddress address;
            if (!v6 && raw.size() == 4)
                address = QHostAddress(qFromBigEndian<quint32>(raw.constData()));
            else if (v6 && raw.size() == 16)
                address = QHostAddress(reinterpret_cast<const quint8 *>(raw.constData()));
            const uint port = local[1].toUInt(nullptr, 16);
            if (address.isNull() || port == 0)
                continue;
            found = address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
                                                                         : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
            found_fd = fd->second;
        }
    }
    return found;
}

// Who holds the flock on that file (device and inode), from the kernel's list of locks: its
// process id, or 0 when none is listed (a holder in another process namespace).
long lock_holder(dev_t dev, ino_t ino)
{
    QFile f(QStringLiteral("/proc/locks"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray where = QByteArray::number(major(dev), 16).rightJustified(2, '0') + ':' +
                             QByteArray::number(minor(dev), 16).rightJustified(2, '0') + ':' + QByteArray::number(qulonglong(ino));
    for (const QByteArray &line : f.readAll().split('\n')) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:56789 0 EOF"; a waiter's line has "->" after its number.
        const QList<QByteArray> col = line.simplified().split(' ');
        if (col.size() >= 6 && col[1] == "FLOCK" && col[3] == "WRITE" && col[5] == where)
            return col[4].toLong();
    }
    return 0;
}

// One worker at a time serves a home: two would write the same uploads, exports and services'
// files. The lock is a flock on the home folder itself, held by a descriptor no child keeps
// (close-on-exec), so the kernel frees it when this process ends however it ends, and it adds
// no file to the home. A home held by another worker is refused with who holds it.
bool hold_home(const QString &home)
{
    const int fd = ::open(QFile::encodeName(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velmora-worker: --home %s cannot be opened: %s\n", qPrintable(home), std::strerror(errno));
        return false;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        // The descriptor stays open as long as this process lives; the folder it holds is the
        // one the worker serves, whatever its path names later (watch_home).
        if (struct stat st = {}; ::fstat(fd, &st) == 0)
            HomePaths::hold_folder(st.st_dev, st.st_ino);
        return true;
    }
    const int why = errno;
    struct stat st = {};
    const long holder = why == EWOULDBLOCK && ::fstat(fd, &st) == 0 ? lock_holder(st.st_dev, st.st_ino) : 0;
    ::close(fd);
    if (why != EWOULDBLOCK) {
        std::fprintf(stderr, "velmora-worker: --home %s cannot be locked for this worker: %s\n", qPrintable(home), std::strerror(why));
        return false;
    }
    QString who = QStringLiteral("another Cloud Worker");
    if (holder > 0) {
        who += QStringLiteral(" (process %1").arg(holder);
        if (const QString address = listening_address(holder); !address.isEmpty())
            who += QStringLiteral(", listening on ") + address;
        who += QLatin1Char(')');
    }
    std::fprintf(stderr, "velmora-worker: --home %s is held by %s: a home serves one worker at a time; stop that one or "
                         "give this one a home of its own\n",
                 qPrintable(home), qPrintable(who));
    return false;
}
// The lock is on the folder, the worker's paths name it by its path: renamed or removed and
// another folder made at the path, a second worker could lock that one while this one went on
// writing into it by the path. So the worker ends, with its reason, as soon as its home is
// no longer the folder it locked: told by the kernel when the folder or a folder above it is
// moved or removed, and looked at each second for what it does not tell (a mount over the
// path). Requests are refused from that moment (WorkerService::handle).
void watch_home(const HomePaths &paths, QCoreApplication &app)
{
    const auto check = [&paths] {
        if (paths.still_home())
            return;
        static bool told = false;
        if (told)
            return;
        told = true;
        std::fprintf(stderr, "velmora-worker: --home %s is no longer the folder this worker locked at its start (it was "
                             "moved, removed or replaced): the worker ends, so that it writes nothing into another folder; "
                             "start it again to serve the folder now at that path\n",
                     qPrintable(paths.home()));
        std::fflush(stderr);
        QCoreApplication::exit(1);
    };
    if (const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); fd >= 0) {
        for (QString dir = paths.home(); !dir.isEmpty();) {
            ::inotify_add_watch(fd, QFile::encodeName(dir).constData(), IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR);
            const int cut = dir.lastIndexOf(QLatin1Char('/'));
            dir = cut > 0 ? dir.left(cut) : QString();
        }
        auto *events = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
        QObject::connect(events, &QSocketNotifier::activated, &app, [fd, check] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            check();
        });
    }
    auto *timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, &app, check);
    timer->start(1000);
    check();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-worker"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("address"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"), QStringLiteral("127.0.0.1")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (default: a free one)."), QStringLiteral("port"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("home"), QStringLiteral("The worker's home folder."), QStringLiteral("folder")});
    parser.addOption({QStringLiteral("exit-with-parent"), QStringLiteral("End when the starting process ends.")});
    parser.addOption({QStringLiteral("launch-settings"),
                      QStringLiteral("Serve TLS with the certificate, key and client CA of this launch settings file."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("idle-worker-secs"),
                      QStringLiteral("Free a worker process no connected client uses after this many seconds (default 600)."),
                      QStringLiteral("secs"), QStringLiteral("600")});
    parser.addOption({QStringLiteral("s3-part-bytes"),
                      QStringLiteral("Fetch S3 objects larger than this in ranged parts of this size (default 64 MiB)."),
                      QStringLiteral("bytes"), QString::number(S3Objects::part_bytes)});
    parser.addOption({QStringLiteral("bulk-frame-timeout-secs"),
                      QStringLiteral("Close a connection whose request under way gets less than 32 KiB a second over this many "
                                     "seconds (default 30)."),
                      QStringLiteral("secs"), QStringLiteral("30")});
    parser.addOption({QStringLiteral("unsent-budget-bytes"),
                      QStringLiteral("What the connections' buffers and the frames' encoders share in memory; answers "
                                     "past a connection's buffer wait on disk (default 256 MiB)."),
                      QStringLiteral("bytes"), QString::number(qint64(256) << 20)});
    parser.addOption({QStringLiteral("spool-budget-bytes"),
                      QStringLiteral("What the connections' spool files hold on disk in all before the connection holding "
                                     "most is closed (default 8 GiB)."),
                      QStringLiteral("bytes"), QString::number(qint64(8) << 30)});
    parser.addOption({QStringLiteral("send-timeout-secs"),
                      QStringLiteral("Close a connection whose peer takes its answers slower than 32 KiB a second over this "
                                     "many seconds (default 30)."),
                      QStringLiteral("secs"), QStringLiteral("30")});
    parser.addOption({QStringLiteral("bulk-idle-timeout-secs"),
                      QStringLiteral("Close a bulk connection with nothing under way for this many seconds (default 60)."),
                      QStringLiteral("secs"), QStringLiteral("60")});
    parser.addOption({QStringLiteral("dask-scheduler"),
                      QStringLiteral("The Dask engine's scheduler, e.g. tcp://10.0.0.5:8786 (default: one local cluster that serves every worksheet)."),
                      QStringLiteral("address")});
    parser.addOption({QStringLiteral("dask-tls-ca"), QStringLiteral("The CA file (PEM) the Dask scheduler's certificate is checked with."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("dask-tls-cert"), QStringLiteral("The client certificate (PEM) shown to the Dask scheduler."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("dask-tls-key"), QStringLiteral("The key (PEM) of the client certificate for the Dask scheduler."),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("memory-budget-bytes"),
                      QStringLiteral("Bytes of a Dask cluster's rows the worker takes into its own memory, as a model build's "
                                     "or a sample's; exports take slices of a quarter of it (default: half of the machine's memory)."),
                      QStringLiteral("bytes"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("dask-processes"),
                      QStringLiteral("Processes of a local Dask cluster (default: one per core)."), QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("dask-block-bytes"),
                      QStringLiteral("Bytes of a CSV file per Dask partition (default 32 MiB)."), QStringLiteral("bytes"),
                      QString::number(qint64(32) << 20)});
    // Test options: the fixture holds answers back and makes a worker that ignores a stop.
    parser.addOption({QStringLiteral("hold-answers-ms"), QStringLiteral("Hold every answer this long (tests)."), QStringLiteral("ms"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("progress-interval-ms"),
                      QStringLiteral("Tell each client this often which of its requests still run (0: never)."), QStringLiteral("ms"),
                      QStringLiteral("5000")});
    parser.addOption({QStringLiteral("ignore-stop"), QStringLiteral("Ignore the stop signal (tests).")});
    parser.addOption({QStringLiteral("no-bulk-road"), QStringLiteral("Offer no bulk road, as an older worker (tests).")});
    parser.addOption({QStringLiteral("report-figures"),
                      QStringLiteral("Report these figures: free memory %, free disk %, free processes and, if given, total "
                                     "memory bytes; an empty one is measured (tests)."),
                      QStringLiteral("mem,disk,free[,total]")});
    parser.addOption({QStringLiteral("busy-state-answers"), QStringLiteral("Answer this many state requests as busy (tests)."), QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("lose-worker-on-loads"),
                      QStringLiteral("Free the named worker process before this many worksheet loads, which are answered 404 (tests)."),
                      QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("frames-without-rows"),
                      QStringLiteral("Answer this many frame requests as a success without rows (tests)."), QStringLiteral("n"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("code-test-time-limit-secs"),
                      QStringLiteral("Seconds a client's code test may run (default 300)."), QStringLiteral("secs"),
                      QStringLiteral("300")});
    parser.addOption({QStringLiteral("stop-grace-secs"),
                      QStringLiteral("After a stop signal, end within this many seconds whatever Python or a request does "
                                     "(default 2)."),
                      QStringLiteral("secs"), QStringLiteral("2")});
    parser.addOption({QStringLiteral("hold-model-builds"),
                      QStringLiteral("Hold this many model builds in their run until they are stopped (tests)."),
                      QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("hold-frames"),
                      QStringLiteral("Hold this many frames of more than one wave of row groups at their first wave's end until they are stopped (tests)."),
                      QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("hold-cancels-ms"),
                      QStringLiteral("A cancel waits this long after ending its request's reads, before it looks for the request (tests)."),
                      QStringLiteral("ms"), QStringLiteral("0")});
    // A start the worker cannot serve ends as every refused value does, with its reason.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "velmora-worker: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "velmora-worker: takes only options, not \"%s\"\n", qPrintable(parser.positionalArguments().join(u' ')));
        return 2;
    }

    if (parser.isSet(QStringLiteral("exit-with-parent"))) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            return 1;
    }
    // Orphans of the worker's own children (a service's workers, a kernel, a cluster's
    // processes) become its children, so that the worker ends them with itself.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (parser.isSet(QStringLiteral("ignore-stop"))) {
        std::signal(SIGTERM, SIG_IGN);
    } else if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0 && ::pipe2(g_clock_pipe, O_CLOEXEC) == 0) {
        // A stop signal ends the event loop, so that the worker closes its Dask clusters and
        // their processes before it exits.
        struct sigaction sa = {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        auto *stop = new QSocketNotifier(g_stop_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }

    WorkerOptions opts;
    if (!address_text(parser.value(QStringLiteral("address")), opts.address)) {
        std::fprintf(stderr, "velmora-worker: --address wants an IPv4 address of four numbers or an IPv6 address, "
                             "nothing around it, not \"%s\"\n",
                     qPrintable(parser.value(QStringLiteral("address"))));
        return 2;
    }
    qint64 port = 0;
    if (!whole_value(parser, QStringLiteral("port"), 0, 65535, port))
        return 2;
    opts.port = quint16(port);
    // Every starter names the home; a worker never falls back to a folder nobody chose.
    if (!parser.isSet(QStringLiteral("home")) || parser.value(QStringLiteral("home")).isEmpty()) {
        std::fprintf(stderr, "velmora-worker: --home is missing: the worker's home folder must be named\n");
        return 2;
    }
    opts.home = parser.value(QStringLiteral("home"));
    if (!usable_home(opts.home))
        return 2;
    if (!whole_value(parser, QStringLiteral("hold-answers-ms"), 0, opts.hold_answers_msecs) ||
        !whole_value(parser, QStringLiteral("progress-interval-ms"), 0, opts.progress_interval_msecs) ||
        !timer_seconds(parser, QStringLiteral("idle-worker-secs"), opts.idle_worker_secs) ||
        !timer_seconds(parser, QStringLiteral("bulk-frame-timeout-secs"), opts.bulk_frame_timeout_secs) ||
        !whole_value(parser, QStringLiteral("unsent-budget-bytes"), 1024 * 1024, opts.unsent_budget_bytes) ||
        !whole_value(parser, QStringLiteral("spool-budget-bytes"), 1024 * 1024, opts.spool_budget_bytes) ||
        !timer_seconds(parser, QStringLiteral("send-timeout-secs"), opts.send_timeout_secs) ||
        !timer_seconds(parser, QStringLiteral("bulk-idle-timeout-secs"), opts.bulk_idle_timeout_secs))
        return 2;
    opts.bulk_road = !parser.isSet(QStringLiteral("no-bulk-road"));
    qint64 part = 0;
    if (!whole_value(parser, QStringLiteral("s3-part-bytes"), 1024, std::numeric_limits<qint64>::max(), part))
        return 2;
    S3Objects::part_bytes = part;
    // In a container the application chooses the token and hands it over in the environment.
    const QByteArray given = qgetenv("VELMORA_WORKER_TOKEN");
    opts.token = given.isEmpty() ? fresh_token() : given;
    qunsetenv("VELMORA_WORKER_TOKEN");

    if (parser.isSet(QStringLiteral("launch-settings"))) {
        QString why;
        if (!read_launch_settings(parser.value(QStringLiteral("launch-settings")), opts, why)) {
            std::fprintf(stderr, "velmora-worker: %s\n", qPrintable(why));
            return 2;
        }
    }
    // 0 processes: one per core; 0 bytes: half of the memory.
    if (!whole_value(parser, QStringLiteral("dask-processes"), 0, opts.dask_processes) ||
        !whole_value(parser, QStringLiteral("memory-budget-bytes"), 0, opts.memory_budget_bytes) ||
        !whole_value(parser, QStringLiteral("dask-block-bytes"), 1024, opts.dask_block_bytes))
        return 2;
    // A scheduler named on the command line wins over the launch settings' one.
    if (parser.isSet(QStringLiteral("dask-scheduler")))
        opts.dask_scheduler = parser.value(QStringLiteral("dask-scheduler"));
    if (const QString why = scheduler_address_refusal(opts.dask_scheduler); !why.isEmpty()) {
        std::fprintf(stderr, "velmora-worker: %s\n", qPrintable(why));
        return 2;
    }
    if (parser.isSet(QStringLiteral("dask-tls-ca")) || parser.isSet(QStringLiteral("dask-tls-cert"))
        || parser.isSet(QStringLiteral("dask-tls-key"))) {
        opts.dask_tls_ca_file = parser.value(QStringLiteral("dask-tls-ca"));
        opts.dask_tls_cert_file = parser.value(QStringLiteral("dask-tls-cert"));
        opts.dask_tls_key_file = parser.value(QStringLiteral("dask-tls-key"));
    }
    const int tls_files = int(!opts.dask_tls_ca_file.isEmpty()) + int(!opts.dask_tls_cert_file.isEmpty())
                          + int(!opts.dask_tls_key_file.isEmpty());
    if (tls_files != 0 && tls_files != 3) {
        std::fprintf(stderr, "velmora-worker: the Dask scheduler's TLS files go together: a CA, a certificate and a key\n");
        return 2;
    }
    // What exports and uploads cut short by a stop left goes before anything lists the home:
    // only the temporaries the pending writes record, never a file of the home by its name.
    velmoracore::AtomicFile::remove_interrupted_writes();
    // One budget for the whole worker: a read takes no more than the worker's memory budget.
    {
        const std::int64_t physical = std::int64_t(::sysconf(_SC_PHYS_PAGES)) * std::int64_t(::sysconf(_SC_PAGE_SIZE));
        const std::int64_t worker_budget = opts.memory_budget_bytes > 0 ? opts.memory_budget_bytes : physical / 2;
        if (worker_budget > 0)
            velmoracore::set_reader_memory_budget(std::min(velmoracore::reader_memory_budget(), worker_budget));
    }
    double code_limit = 0, grace_secs = 0;
    if (!seconds_value(parser, QStringLiteral("code-test-time-limit-secs"), code_limit) ||
        !seconds_value(parser, QStringLiteral("stop-grace-secs"), grace_secs))
        return 2;
    if (g_clock_pipe[0] >= 0) {
        // The stop clock starts with the signal, not when the event loop sees it: whatever the
        // threads do (a request's pool waited for, code that sleeps or loops, a clean-up that
        // needs Python), the worker and every process below it end within the grace. A worker
        // that ends in time stops the clock before main returns. It is the first thread made,
        // so that a process limit leaves it room; a worker that cannot keep its grace does not
        // start.
        const auto grace = std::chrono::milliseconds(qint64(grace_secs * 1000));
        static StopClock *stop_clock = new StopClock;
        static velmoracore::ThreadGroup *clock_thread = new velmoracore::ThreadGroup("vm-stop-clock", [] {
            {
                std::lock_guard lock(stop_clock->mutex);
                stop_clock->ended = true;
            }
            stop_clock->cv.notify_all();
            const char c = 0;
            [[maybe_unused]] const ssize_t n = ::write(g_clock_pipe[1], &c, 1);
        });
        try {
            clock_thread->start([grace] {
                char c = 0;
                while (::read(g_clock_pipe[0], &c, 1) < 0 && errno == EINTR) {
                }
                std::unique_lock lock(stop_clock->mutex);
                if (stop_clock->cv.wait_for(lock, grace, [] { return stop_clock->ended; }))
                    return;
                lock.unlock();
                std::fprintf(stderr, "velmora-worker: still busy after the stop grace; ending without waiting\n");
                end_now(0);
            });
        } catch (const velmoracore::VMRError &e) {
            std::fprintf(stderr, "velmora-worker: %s\n", qPrintable(e.message()));
            return velmoracore::end_threads(1);
        }
    }
    // The engine's threads are made while memory is there, not in the middle of a request.
    velmoracore::start_pool_threads();
    std::unique_ptr<WorkerServer> owned;
    try {
        owned = std::make_unique<WorkerServer>(opts);
    } catch (const velmoracore::VMRError &e) {
        std::fprintf(stderr, "velmora-worker: %s\n", qPrintable(e.message()));
        return velmoracore::end_threads(1);
    }
    WorkerServer &server = *owned;
    if (parser.isSet(QStringLiteral("report-figures")) && !report_figures(parser.value(QStringLiteral("report-figures")), server.service()))
        return velmoracore::end_threads(2);
    int busy = 0, lose = 0, no_rows = 0, held_builds = 0, held_cancels = 0, held_frames = 0;
    if (!whole_value(parser, QStringLiteral("busy-state-answers"), 0, busy) ||
        !whole_value(parser, QStringLiteral("lose-worker-on-loads"), 0, lose) ||
        !whole_value(parser, QStringLiteral("frames-without-rows"), 0, no_rows) ||
        !whole_value(parser, QStringLiteral("hold-model-builds"), 0, held_builds) ||
        !whole_value(parser, QStringLiteral("hold-cancels-ms"), 0, held_cancels) ||
        !whole_value(parser, QStringLiteral("hold-frames"), 0, held_frames))
        return velmoracore::end_threads(2);
    server.service().busy_state_answers = busy;
    server.service().lose_worker_on_loads = lose;
    server.service().frames_without_rows = no_rows;
    server.service().hold_model_builds = held_builds;
    server.service().hold_cancels_msecs = held_cancels;
    server.service().hold_frames = held_frames;
    server.service().code_test_time_limit_s = code_limit;
    velmoracore::PythonRuntime::set_restart_advice(QStringLiteral("restart the Cloud Worker"));
    try {
        server.listen();
    } catch (const velmoracore::VMRError &e) {
        std::fprintf(stderr, "velmora-worker: %s\n", qPrintable(e.message()));
        return velmoracore::end_threads(1);
    }
    if (!opts.address.isLoopback() && !opts.serves_tls())
        std::fprintf(stderr, "velmora-worker: listening on %s without TLS: reach it only through a loopback "
                             "port of the host or a TLS front, never directly over a network\n",
                     qPrintable(opts.address.toString()));
    watch_home(server.service().paths(), app);
    std::printf("VELMORA_WORKER port=%u token=%s\n", unsigned(server.port()), opts.token.constData());
    std::fflush(stdout);
    const int rc = app.exec();
    // Every worksheet's session ends with the server, then the local cluster.
    owned.reset();
    end_dask_engine();
    // Requests still running with the global pool end with the process.
    if (!QThreadPool::globalInstance()->waitForDone(int(grace_secs * 1000)) || !velmoracore::PythonRuntime::lock_free_within(200))
        end_now(rc);
    kill_descendants();
    return velmoracore::end_threads(rc, std::chrono::milliseconds(qint64(grace_secs * 1000)));
}
