#pragma once

#include <functional>

namespace velmoracore {

// Short jobs off the calling thread (freeing memory, a picture drawn or written, a worker
// process ended), in place of QThreadPool's global pool: that pool loses a job whose thread
// the system cannot make (a process limit) and then waits for it forever as the application
// object ends. The pool's threads end with end_threads().

// Runs fn on a thread of the background pool. Throws SystemError with the reason when no
// thread can be had (or the program's threads were ended); fn is then not run. fn must not
// throw.
void run_in_background(std::function<void()> fn);
// As run_in_background, but runs fn on the calling thread when no thread can be had: for
// work that must be done (memory freed, a result the caller waits for).
void run_in_background_or_here(std::function<void()> fn);
// True once the program's end began waiting for the pool: a long job looks between its
// chunks and gives up, so the end does not wait for it.
bool background_ending();

} // namespace velmoracore
