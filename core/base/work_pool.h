#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace velmoracore {

// A pool of threads for requests, in place of QThreadPool, which loses a task whose thread
// the system cannot make (a process limit) and then waits for it forever. Here a task that
// finds no thread, where none can be made, is refused with the reason; the caller answers
// with it. Tasks beyond max_threads wait for a thread of the pool, as in QThreadPool. Idle
// threads beyond the kept ones end after a while; kept threads are made at once and live
// with the pool, so that what they serve is answered whatever else holds the system's
// threads.
class WorkPool {
public:
    // name: the threads' name (at most 15 characters shown).
    explicit WorkPool(std::string name, int max_threads, int kept_threads = 0);
    // Waits for every task.
    ~WorkPool();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // Runs fn on a thread of the pool. Throws SystemError ("A thread (name) could not
    // start: <reason>") when no thread is free and none can be made; fn is then not run.
    // fn must not throw.
    void start(std::function<void()> fn);
    // False when tasks still run at the end of msecs (negative: no end).
    bool wait_for_done(int msecs = -1);
    int max_threads() const { return m_max; }
    // Seconds an idle thread beyond the kept ones waits for a task before it ends.
    void set_expiry_msecs(int msecs);

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void run(std::list<Worker>::iterator self);
    // With the lock held: joins the threads that ended, the lock let go meanwhile.
    void join_ended(std::unique_lock<std::mutex> &lock);
    // Once stopping: joins every thread, those a peer took to join included.
    void join_all();

    const std::string m_name;
    const int m_max;
    const int m_kept;
    int m_expiry_msecs = 30000;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::list<Worker> m_workers;
    int m_live = 0;
    int m_waiting = 0; // threads waiting for a task
    int m_running = 0; // tasks being run
    bool m_stopping = false;
};

} // namespace velmoracore
