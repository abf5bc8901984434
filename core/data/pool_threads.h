#pragma once

namespace velmoracore {

// Starts every thread of the engine's pool now. The pool otherwise makes its threads as work
// first needs them, and a thread it cannot make then (memory or the address space short,
// mid-read) ends the process from inside the pool, where no read can catch it; made at the
// program's start they stay for its life. Where the system allows fewer threads (a process
// limit), the pool takes only what it can make now and leaves a few to the rest of the
// program. Cheap once they exist.
void start_pool_threads();

} // namespace velmoracore
