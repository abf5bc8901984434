#pragma once

namespace velmoracore {

// Starts every thread of the engine's pool now. The pool otherwise makes its threads as work
// first needs them, and a thread it cannot make then (memory or the address space short,
// mid-read) ends the process from inside the pool, where no read can catch it; made at the
// program's start they stay for its life. Cheap once they exist.
void start_pool_threads();

} // namespace velmoracore
