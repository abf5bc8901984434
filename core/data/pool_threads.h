#pragma once

namespace velmoracore {

// Starts every thread of the engine's pool now. The pool otherwise makes its threads as work
// first needs them, and a thread it cannot make then (memory or the address space short,
// mid-read) ends the process from inside the pool, where no read can catch it; made at the
// program's start they stay for its life. Where the system allows fewer threads (a process
// limit), the pool takes only what it can make now and leaves a few to the rest of the
// program. Cheap once they exist.
void start_pool_threads();

// Under an address-space limit (ulimit -v), bounds the number of malloc's arenas where the limit
// asks for it: each thread's own arena takes 64 MB of the address space however little it
// holds, and with a few dozen threads they alone passed a limit of 1.3 GB at the start. The
// arenas keep within a third of the limit; where the limit holds all malloc would make, there
// is no bound. A process calls it first thing; start_pool_threads calls it too. The user's own
// MALLOC_ARENA_MAX is kept.
void bound_malloc_arenas();

} // namespace velmoracore
