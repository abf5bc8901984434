#include "core/data/pool_threads.h"

#include "core/base/thread_stops.h"

#include <QFile>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmoracore {

namespace {

// What the process's address space holds now (VmSize).
std::int64_t address_space_used()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().split(' ').value(0).toLongLong() * std::int64_t(::sysconf(_SC_PAGE_SIZE));
}

// The threads the address space has room for: each takes its stack and, once it allocates,
// an allocator arena's reservation (64 MB); half of the room stays for the data.
int threads_with_room(int wanted)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return wanted;
    constexpr std::int64_t PER_THREAD = std::int64_t(72) << 20;
    const std::int64_t room = std::int64_t(lim.rlim_cur) - address_space_used();
    return int(std::clamp<std::int64_t>(room / 2 / PER_THREAD, 1, wanted));
}

// How many more threads this process can make now, up to wanted: a process limit
// (RLIMIT_NPROC counts every thread of the user) or a control group may allow fewer than the
// cores. Made here, where a failure is caught, they end before the pool makes its own.
int threads_that_start(int wanted)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> made;
    made.reserve(std::size_t(wanted));
    for (int i = 0; i < wanted; ++i) {
        try {
            made.emplace_back([&] {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return release; });
            });
        } catch (const std::system_error &e) {
            // The pool goes on with fewer threads; the refusal is told all the same.
            const QByteArray why = thread_start_failure("the engine's pool", e).toLocal8Bit();
            std::fprintf(stderr, "velmora: the engine's pool takes at most %d of %d threads: %s\n", int(made.size()), wanted,
                         why.constData());
            std::fflush(stderr);
            break;
        }
    }
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread &t : made)
        t.join();
    return int(made.size());
}

// Threads kept free for the program's own (tasks, requests, the secret store) when the system
// allows fewer threads than the pool would take.
constexpr int KEPT_FOR_OTHERS = 8;

} // namespace

void start_pool_threads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int n = tbb::info::default_concurrency();
        // A pool thread that cannot be made ends the process from inside the pool (when
        // another pool thread is the one making it), so the pool is bounded to the threads that
        // can start now, leaving some to the rest of the program; it never grows past that.
        const int startable = threads_that_start(n - 1 + KEPT_FOR_OTHERS);
        const int room = std::min(threads_with_room(n), std::max(1, startable - KEPT_FOR_OTHERS + 1));
        if (room < n) {
            // Held for the process's life: the pool never grows past what the cap holds.
            static std::unique_ptr<tbb::global_control> bound;
            bound = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, std::size_t(room));
            n = room;
        }
        if (n <= 1)
            return;
        // One task a thread, each waiting (a bounded time) until all have begun, so that the
        // pool has to bring every thread up to run them.
        std::atomic<int> arrived{0};
        try {
            tbb::parallel_for(0, n, [&](int) {
                ++arrived;
                for (int i = 0; i < 10000 && arrived.load() < n; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }, tbb::simple_partitioner());
        } catch (const std::exception &e) {
            // Threads the pool cannot make now it tries again when work needs them; the
            // refusal is told all the same (TBB's form: "pthread_create has failed: <why>").
            const QString text = QString::fromLocal8Bit(e.what());
            const QString why = text.contains(QLatin1String(": ")) ? text.section(QLatin1String(": "), 1) : text;
            std::fprintf(stderr, "velmora: the engine's pool starts with fewer threads: A thread (the engine's pool) could not start: %s\n",
                         why.toLocal8Bit().constData());
            std::fflush(stderr);
        }
    });
}

} // namespace velmoracore
