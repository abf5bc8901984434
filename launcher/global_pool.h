#pragma once

namespace velmora {

// Qt's raster engine splits the drawing of a large image over Qt's global thread pool and
// waits for every part; a part whose thread the system could not make (a process limit) is
// never run, and the window then waits forever, unpainted. So the pool's threads are made
// here, at the start, and kept for the process's life: the pool never makes one later. It
// gets at most what the process limit leaves beside the threads the rest of the application
// makes, and at least one. Throws SystemError with the reason when not one can be made.
void keep_global_pool_threads();
// True when the pool counts a thread the system did not make: it then never ends its wait
// for it, and the process ends without waiting.
bool global_pool_lost_a_thread();
// Waits up to msecs for the pool's jobs to end, keeping its threads: Qt's own jobs posted
// later, as the application object ends, run on them, where a thread made then might not
// be had (the pool would count it and its final wait would never end). False when a job
// still runs or one was lost.
bool global_pool_done_within(int msecs);

// From now on, every thread Qt asks the system for and does not get is seen, whichever
// thread asked: a pool of Qt's own (a host name lookup's, one a library makes) counts it as
// running and waits for it forever as the application object ends.
void watch_qt_thread_failures();
// Until called again with nullptr, a thread that Qt asks for on this thread for the part named
// (one the application cannot run without: the X connection's event reader, the session
// bus's) and does not get ends the start at once, told on stderr with exit code 1: Qt would
// go on without it and wait for it forever. Needs watch_qt_thread_failures().
void refuse_start_when_qt_thread_fails(const char *part);
// True once some thread Qt asked for could not be made.
bool qt_thread_failed();

// The threads (and processes) that count against the real user's process limit now: the
// system counts every thread of every process of that user.
int threads_of_real_user();

} // namespace velmora
