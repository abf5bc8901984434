#pragma once

#include <tbb/task_arena.h>

namespace velmoracore {

// This thread's arena of `threads` threads, made on first use and kept while the thread lives.
// TBB holds what an arena took long after it ends, so a long-running process that made one for
// every read grew by every read.
tbb::task_arena &thread_arena(int threads);

} // namespace velmoracore
