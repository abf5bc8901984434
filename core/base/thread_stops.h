#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <QString>

class QThread;

namespace velmoracore {

// No thread of ours runs while the program's static objects are destroyed: a thread that logs
// or frees memory while exit() tears down what it uses corrupts the heap. Each long-lived
// thread registers how it is told to stop; end_threads() stops and joins them all before main
// returns (the application's launcher, the worker's main, every test's main), and once it
// has run no new thread starts. A thread that will not end in time leaves the process no
// choice but to end at once, without destroying anything under it.

using ThreadClock = std::chrono::steady_clock;
// Tells one thread (or group) to stop and waits for it until the deadline: true once ended.
using ThreadStop = std::function<bool(ThreadClock::time_point deadline)>;

// Registers a stop, run by end_threads (the latest registered first); returns its id. 0 once
// the threads were ended: the caller must then not start its thread (it works without one,
// or refuses).
int add_thread_stop(const std::string &name, ThreadStop stop);
// Forgets a stop (its thread was joined by its owner).
void remove_thread_stop(int id);
// True once end_threads (or the application object's end) has run.
bool threads_ended();
// Runs every registered stop against one deadline; false when some thread is still running
// at it (their names in still_running, the stops kept for a later try).
bool stop_threads(ThreadClock::time_point deadline, std::string *still_running = nullptr);
// Stops and joins every registered thread, then returns exit_code. When some thread does not
// end within wait, says so on the standard error and ends the process with exit_code at once
// (standard streams flushed), so that nothing it reaches is destroyed while it runs.
int end_threads(int exit_code, std::chrono::milliseconds wait = std::chrono::seconds(15));

// The user's text for a thread that could not start ("A thread (vm-python) could not start:
// Resource temporarily unavailable"): a process limit or the address space is full.
QString thread_start_failure(const std::string &name, const std::system_error &e);
// The reason Qt gave on this thread for the last thread it could not start ("Resource
// temporarily unavailable"; QThread only warns it), empty when none since the note was cleared.
// The application's message handler notes it.
void note_qt_thread_refusal(const QString &why);
QString last_qt_thread_refusal();
// Starts a QThread, which only warns when the system makes no thread for it; that case
// throws SystemError with the reason (asked of a thread made now), as a thread of ours.
void start_qthread(QThread &thread, const std::string &name);

// Threads one part of the program starts and the program's end joins. Each thread carries
// the name (at most 15 characters, shown by the system's tools and in core dumps).
class ThreadGroup {
public:
    // tell_stop asks the group's threads to end; called without the group's lock, once.
    // unwaited, when given, counts the group's running threads that nobody waits for any more
    // (code that was stopped and cannot be from inside, as Python in a sleep): once only those
    // are left, a stop no longer waits for them and says the group still runs, so that the
    // program ends at once.
    explicit ThreadGroup(std::string name, std::function<void()> tell_stop = {}, std::function<int()> unwaited = {});
    // Tells the threads to stop and joins them, however long they take.
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;

    // Runs fn on a new thread of the group; false (nothing started) once the program's
    // threads were ended. fn must not throw. A thread the system cannot make throws
    // SystemError with the reason.
    bool start(std::function<void()> fn);
    // Tells the threads to stop and joins them; false when some still run at the deadline.
    bool end_until(ThreadClock::time_point deadline);
    int running() const;

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void join_done_locked();

    const std::string m_name;
    std::function<void()> m_tell_stop;
    std::function<int()> m_unwaited;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::list<Entry> m_entries;
    int m_running = 0;
    int m_stop_id = 0;
    bool m_closed = false;
};

} // namespace velmoracore
