#include "launcher/global_pool.h"

#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "core/data/io/read_budget.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace velmora {

namespace {

// The threads the application makes past this point: the engine's pool takes one a core
// and leaves 8 to tasks, requests and the secret store. The global pool gets what the
// limit leaves beside them.
int threads_of_the_rest()
{
    return std::max(1, QThread::idealThreadCount()) + 8;
}

// QThread says a thread it could not make only as a warning; the one made on this thread,
// while a pool thread is being made, is caught here.
std::atomic<bool> g_creation_failed{false};
bool g_lost_a_thread = false;
Qt::HANDLE g_watched_thread = nullptr;
QtMessageHandler g_previous_handler = nullptr;

std::atomic<bool> g_any_creation_failed{false};
QtMessageHandler g_watch_previous = nullptr;
// The part of the start whose Qt threads the application cannot run without, and the thread
// that makes them; none once the start is past them.
std::atomic<const char *> g_needed_part{nullptr};
Qt::HANDLE g_needed_by = nullptr;

bool is_creation_error(const QString &message)
{
    return message.startsWith(QLatin1String("QThread::start: Thread creation error"));
}

// The last words of Qt's platform layer while a needed part is made ("could not connect to
// display :0"), which its fatal message after them does not repeat.
QStringList g_platform_words;

// Qt ends a part it cannot make with qFatal, an abort (exit 134): a platform plugin that did
// not load because its display connection failed, as one does short of memory under an
// address-space limit. While a part of the start is made nothing of the user's exists yet,
// so the start ends with its reason and exit 1.
[[noreturn]] void refuse_start_on_fatal(const QString &message)
{
    // Its first sentence: "This application failed to start because no Qt platform plugin could
    // be initialized"; the advice after it (reinstalling) is no help here.
    QString why = message.section(QLatin1Char('\n'), 0, 0).section(QLatin1String(". "), 0, 0).trimmed();
    if (!g_platform_words.isEmpty())
        why += QStringLiteral(" (%1)").arg(g_platform_words.join(QStringLiteral("; ")));
    if (const std::int64_t limit = velmoracore::address_space_limit(); limit >= 0)
        why += QStringLiteral(", with %1 MB of the address space left under %2")
                   .arg(velmoracore::megabytes(velmoracore::address_space_room()), velmoracore::address_limit_words(limit));
    std::fprintf(stderr, "Velmora AI could not start: %s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(1);
}

void watch_creation_error(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool in_needed_part = g_needed_part.load() && QThread::currentThreadId() == g_needed_by;
    if (in_needed_part && context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0 && type != QtDebugMsg &&
        type != QtInfoMsg)
    {
        g_platform_words << message.section(QLatin1Char('\n'), 0, 0).trimmed();
        if (g_platform_words.size() > 3)
            g_platform_words.removeFirst();
    }
    if (type == QtFatalMsg && in_needed_part) {
        // Told as Qt would tell it, then the reason the start ends.
        const QByteArray text = message.toLocal8Bit();
        std::fprintf(stderr, "%s\n", text.constData());
        refuse_start_on_fatal(message);
    }
    if (is_creation_error(message)) {
        g_any_creation_failed = true;
        // qErrnoWarning's form: "QThread::start: Thread creation error (<strerror>)".
        const qsizetype open = message.lastIndexOf(u'(');
        const QString why = open > 0 && message.endsWith(u')') ? message.mid(open + 1, message.size() - open - 2) : QString();
        velmoracore::note_qt_thread_refusal(why);
        // Qt goes on without it (a file box's listing, a pool's job): where no caller of ours
        // tells it, this line does.
        const QByteArray told = why.toLocal8Bit();
        std::fprintf(stderr, "velmora: A thread (one of Qt's) could not start: %s\n", told.isEmpty() ? "the system made none" : told.constData());
        std::fflush(stderr);
        // Qt goes on without the thread and waits for it: the X connection reads no event
        // without its reader, the session bus's opening waits for its thread forever. Nothing
        // of the user's exists yet, and Qt's call cannot be left: the start ends here.
        const char *part = g_needed_part.load();
        if (part && QThread::currentThreadId() == g_needed_by) {
            const QByteArray text = QStringLiteral("A thread (%1) could not start: %2")
                                        .arg(QString::fromLatin1(part), why.isEmpty() ? QStringLiteral("the system made none") : why)
                                        .toLocal8Bit();
            std::fprintf(stderr, "Velmora AI could not start: %s\n", text.constData());
            std::fflush(stderr);
            ::_exit(1);
        }
    }
    if (g_watch_previous) {
        g_watch_previous(type, context, message);
    } else {
        const QByteArray text = message.toLocal8Bit();
        std::fprintf(stderr, "%s\n", text.constData());
    }
}

void catch_creation_error(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (QThread::currentThreadId() == g_watched_thread && is_creation_error(message)) {
        g_creation_failed = true;
        return;
    }
    if (g_previous_handler)
        g_previous_handler(type, context, message);
}

// Whether the system makes a thread now; the error when not. The probe is waited for until
// the system no longer counts it.
bool can_make_thread(std::system_error *error)
{
    std::atomic<pid_t> made{0};
    try {
        std::thread([&made] { made = ::gettid(); }).join();
    } catch (const std::system_error &e) {
        if (error)
            *error = e;
        return false;
    }
    const QString task = QStringLiteral("/proc/self/task/") + QString::number(made.load());
    while (QFileInfo::exists(task))
        std::this_thread::yield();
    return true;
}

[[noreturn]] void refuse()
{
    std::system_error e(std::make_error_code(std::errc::resource_unavailable_try_again));
    can_make_thread(&e);
    throw velmoracore::SystemError(velmoracore::thread_start_failure("Qt's thread pool", e));
}

// How many threads the pool may keep.
int pool_size()
{
    const int ideal = std::max(1, QThread::idealThreadCount());
    rlimit lim{};
    // The limit does not hold for root.
    if (::getuid() == 0 || ::getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return ideal;
    const long long room = (long long)lim.rlim_cur - threads_of_real_user() - threads_of_the_rest();
    return int(std::clamp<long long>(room, 1, ideal));
}

} // namespace

int threads_of_real_user()
{
    const QByteArray uid = QByteArray::number(::getuid());
    int threads = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (!pid.front().isDigit())
            continue;
        QFile status(QStringLiteral("/proc/") + pid + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        bool ours = false;
        int count = 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            // "Uid:	real	effective	saved	filesystem"
            if (line.startsWith("Uid:"))
                ours = line.mid(4).simplified().split(' ').value(0) == uid;
            else if (line.startsWith("Threads:"))
                count = line.mid(8).trimmed().toInt();
        }
        if (ours)
            threads += count;
    }
    return threads;
}

void keep_global_pool_threads()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int size = pool_size();
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(size);
    // Each job holds its thread until all were made, so that the pool makes one for each.
    // The semaphores outlive this call: a job still wakes from them after it returned, and
    // one the pool kept for a thread it could not make may run later.
    struct Gate {
        QSemaphore started, hold;
    };
    const auto gate = std::make_shared<Gate>();
    int made = 0, posted = 0;
    for (; made < size; ++made) {
        if (!can_make_thread(nullptr))
            break;
        g_creation_failed = false;
        g_watched_thread = QThread::currentThreadId();
        g_previous_handler = qInstallMessageHandler(catch_creation_error);
        pool->start([gate] {
            gate->started.release();
            gate->hold.acquire();
        });
        ++posted;
        qInstallMessageHandler(g_previous_handler);
        g_watched_thread = nullptr;
        if (g_creation_failed) {
            g_lost_a_thread = true;
            // Another thread took the room between the probe and this one: the pool may
            // count a thread that never runs, and makes none past it.
            pool->setMaxThreadCount(made + 1);
            break;
        }
        gate->started.acquire();
    }
    gate->hold.release(posted);
    if (made == 0)
        refuse();
    if (!g_creation_failed)
        pool->setMaxThreadCount(made);
    if (made < size) {
        // It goes on with the threads it has; the refusal is told all the same.
        std::system_error e(std::make_error_code(std::errc::resource_unavailable_try_again));
        const QByteArray why = velmoracore::thread_start_failure("Qt's thread pool", e).toLocal8Bit();
        std::fprintf(stderr, "velmora: Qt's thread pool keeps %d of %d threads: %s\n", made, size, why.constData());
        std::fflush(stderr);
    }
}

void watch_qt_thread_failures()
{
    g_watch_previous = qInstallMessageHandler(watch_creation_error);
}

void refuse_start_when_qt_thread_fails(const char *part)
{
    g_needed_by = QThread::currentThreadId();
    g_needed_part = part;
}

bool qt_thread_failed()
{
    return g_any_creation_failed.load() || g_lost_a_thread;
}

bool global_pool_lost_a_thread()
{
    return g_lost_a_thread;
}

bool global_pool_done_within(int msecs)
{
    if (g_lost_a_thread)
        return false;
    // Not QThreadPool::waitForDone: it ends and deletes every thread of the pool, and the
    // next job would need a new one.
    QThreadPool *pool = QThreadPool::globalInstance();
    const QDeadlineTimer deadline(msecs);
    while (pool->activeThreadCount() > 0) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace velmora
