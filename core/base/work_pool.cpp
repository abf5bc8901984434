#include "core/base/work_pool.h"

#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <pthread.h>

namespace velmoracore {

WorkPool::WorkPool(std::string name, int max_threads, int kept_threads)
    : m_name(std::move(name)), m_max(std::max(1, max_threads)), m_kept(std::clamp(kept_threads, 0, m_max))
{
    std::unique_lock lock(m_mutex);
    try {
        for (int i = 0; i < m_kept; ++i) {
            auto it = m_workers.emplace(m_workers.end());
            try {
                it->thread = std::thread([this, it] { run(it); });
            } catch (...) {
                m_workers.erase(it);
                throw;
            }
            ++m_live;
        }
    } catch (const std::system_error &e) {
        // What was made ends before the refusal leaves the constructor.
        m_stopping = true;
        lock.unlock();
        m_work.notify_all();
        join_all();
        throw SystemError(thread_start_failure(m_name, e));
    }
}

WorkPool::~WorkPool()
{
    wait_for_done();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    join_all();
}

void WorkPool::join_all()
{
    // Each thread is here or with a peer that joins it before it ends itself.
    for (;;) {
        std::list<Worker> left;
        {
            std::lock_guard lock(m_mutex);
            left.splice(left.end(), m_workers);
        }
        if (left.empty())
            break;
        for (Worker &w : left)
            if (w.thread.joinable())
                w.thread.join();
    }
}

void WorkPool::set_expiry_msecs(int msecs)
{
    std::lock_guard lock(m_mutex);
    m_expiry_msecs = msecs;
}

void WorkPool::join_ended(std::unique_lock<std::mutex> &lock)
{
    std::list<Worker> ended;
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        const auto next = std::next(it);
        if (it->done)
            ended.splice(ended.end(), m_workers, it);
        it = next;
    }
    if (ended.empty())
        return;
    // Outside the lock: a thread counted out still runs its exit (its thread-local objects,
    // the system's clean-up), which may wait.
    lock.unlock();
    for (Worker &w : ended)
        w.thread.join();
    lock.lock();
}

void WorkPool::start(std::function<void()> fn)
{
    // Never joins an ended thread: its exit may wait, and the caller (the worker's main thread,
    // which tells clients what it works on) must not wait with it. The pool's own threads join them.
    std::unique_lock lock(m_mutex);
    const int queued = int(m_tasks.size());
    if (queued < m_waiting || m_live >= m_max) {
        m_tasks.push_back(std::move(fn));
        lock.unlock();
        m_work.notify_one();
        return;
    }
    auto it = m_workers.emplace(m_workers.end());
    try {
        it->thread = std::thread([this, it] { run(it); });
    } catch (const std::system_error &e) {
        m_workers.erase(it);
        throw SystemError(thread_start_failure(m_name, e));
    }
    ++m_live;
    m_tasks.push_back(std::move(fn));
    lock.unlock();
    m_work.notify_one();
}

void WorkPool::run(std::list<Worker>::iterator self)
{
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    std::unique_lock lock(m_mutex);
    const bool kept = m_live <= m_kept && !m_stopping;
    while (true) {
        if (m_tasks.empty())
            join_ended(lock);
        if (m_tasks.empty()) {
            if (m_stopping)
                break;
            ++m_waiting;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_expiry_msecs);
            const bool got = kept ? (m_work.wait(lock, [this] { return !m_tasks.empty() || m_stopping; }), true)
                                  : m_work.wait_until(lock, until, [this] { return !m_tasks.empty() || m_stopping; });
            --m_waiting;
            if (!got || m_tasks.empty())
                break; // expired, or the pool ends
        }
        std::function<void()> fn = std::move(m_tasks.front());
        m_tasks.pop_front();
        ++m_running;
        lock.unlock();
        try {
            fn();
        } catch (...) {
        }
        fn = nullptr; // what it holds goes before the task counts itself out
        lock.lock();
        --m_running;
        if (m_running == 0 && m_tasks.empty())
            m_idle.notify_all();
    }
    --m_live;
    self->done = true;
}

bool WorkPool::wait_for_done(int msecs)
{
    std::unique_lock lock(m_mutex);
    const auto done = [this] { return m_running == 0 && m_tasks.empty(); };
    if (msecs < 0) {
        m_idle.wait(lock, done);
        return true;
    }
    return m_idle.wait_for(lock, std::chrono::milliseconds(msecs), done);
}

} // namespace velmoracore
