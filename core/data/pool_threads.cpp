#include "core/data/pool_threads.h"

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
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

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

} // namespace

void start_pool_threads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int n = tbb::info::default_concurrency();
        const int room = threads_with_room(n);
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
                for (int i = 0; i < 2000 && arrived.load() < n; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }, tbb::simple_partitioner());
        } catch (const std::exception &) {
            // Threads the pool cannot make now it tries again when work needs them.
        }
    });
}

} // namespace velmoracore
