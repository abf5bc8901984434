// Run by tst_pool_threads under the thread start shim: starts the engine's pool as the
// application does, then runs rounds of loops on it from this thread and from a second one (as
// tasks do). Prints "ok threads=<seen> pool=<size>" and returns 0 when every loop's sum is right
// and the pool still runs loops on more than one thread where it has more.
#include "core/base/thread_stops.h"
#include "core/data/pool_threads.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace {

bool rounds(int seed)
{
    for (int r = 0; r < 200; ++r) {
        const long n = 1 + (r * 7919L + seed) % 3000;
        std::atomic<long> sum{0};
        tbb::parallel_for(0L, n, [&](long i) { sum += i; });
        if (sum != n * (n - 1) / 2)
            return false;
    }
    return true;
}

} // namespace

int main()
{
    velmoracore::start_pool_threads();
    const int pool = int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    // A loop that holds its tasks until a second thread takes one (for at most 30 s): a pool
    // that lost its threads runs it on this one alone.
    const std::size_t want = pool > 1 ? 2 : 1;
    std::mutex m;
    std::set<std::thread::id> seen;
    tbb::parallel_for(0, 64, [&](int) {
        {
            std::lock_guard lock(m);
            seen.insert(std::this_thread::get_id());
        }
        for (int i = 0; i < 30000; ++i) {
            {
                std::lock_guard lock(m);
                if (seen.size() >= want)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }, tbb::simple_partitioner());
    bool ok = true;
    std::thread other;
    std::atomic<bool> other_ok{true};
    try {
        other = std::thread([&] { other_ok = rounds(1); });
    } catch (const std::system_error &) {
        other_ok = rounds(1); // refused: its rounds run here
    }
    ok = rounds(0) && ok;
    if (other.joinable())
        other.join();
    ok = ok && other_ok;
    std::printf("%s threads=%zu pool=%d\n", ok && seen.size() >= want ? "ok" : "wrong", seen.size(), pool);
    std::fflush(stdout);
    // As the application's and the worker's mains end.
    return velmoracore::end_threads(ok && seen.size() >= want ? 0 : 1);
}
