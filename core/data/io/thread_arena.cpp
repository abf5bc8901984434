#include "core/data/io/thread_arena.h"

#include <tbb/info.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace velmoracore {

tbb::task_arena &thread_arena(int threads)
{
    // More threads than the machine runs at once gain nothing, and the bound keeps the sizes one
    // thread can ask for, so the arenas it keeps, few.
    static const int most = std::max({1, int(std::thread::hardware_concurrency()), tbb::info::default_concurrency()});
    threads = std::clamp(threads, 1, most);
    thread_local std::vector<std::pair<int, std::unique_ptr<tbb::task_arena>>> arenas;
    for (auto &[n, arena] : arenas)
        if (n == threads)
            return *arena;
    arenas.emplace_back(threads, std::make_unique<tbb::task_arena>(threads));
    return *arenas.back().second;
}

} // namespace velmoracore
