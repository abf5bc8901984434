/*
 * Turns a stop request into StepStopped exceptions inside running passes, and frees a stopped
 * step's containers on a background thread. Copies of a StepStop share one State, so a stop seen
 * through one ends the passes using the others. StepStop::rows calls ask() when enough rows have
 * gathered, check() calls it at once, and Watch calls check() from its own thread. Separately,
 * tell_step writes to the list that the innermost StepTold on the calling thread has set.
 */
#include "core/data/step_stop.h"

#include "core/base/thread_stops.h"

#include <malloc.h>

#include <deque>

namespace velmoracore {

namespace {
// One pointer per thread: a warning told on a thread without its own StepTold is dropped. The list
// is not owned and must outlive the StepTold that set it.
thread_local QStringList *told_to = nullptr;
}

void tell_step(const QString &warning)
{
    if (told_to && !told_to->contains(warning))
        told_to->append(warning);
}

// Keeping the previous target lets scopes nest; they must end in reverse order, on the thread that
// opened them.
StepTold::StepTold(QStringList *to) : m_before(told_to) { told_to = to; }

StepTold::~StepTold() { told_to = m_before; }

StepStop::StepStop(StopToken token)
{
    // An empty token leaves m_state null, which makes each look a single pointer test.
    if (token) {
        m_state = std::make_shared<State>();
        m_state->token = std::move(token);
    }
}

void StepStop::check() const
{
    if (!m_state)
        return;
    m_state->since.store(0, std::memory_order_relaxed);
    ask();
}

void StepStop::ask() const
{
    State &s = *m_state;
    {
        // Another thread asking now answers for this one's rows too.
        std::unique_lock lock(s.asking, std::try_to_lock);
        // A thread that finds the mutex taken does not wait but goes on to the flag below. The
        // flag is not cleared again, so the token is not called after it has answered true.
        if (lock.owns_lock() && !s.stopped.load(std::memory_order_relaxed)) {
            s.since.store(0, std::memory_order_relaxed);
            if (s.token())
                s.stopped.store(true, std::memory_order_relaxed);
        }
    }
    if (s.stopped.load(std::memory_order_relaxed))
        throw StepStopped();
}

// Keeps a reference to stop, which must outlive the watch. on_stop runs at most once, on the
// watching thread, and must not throw, since nothing there catches it.
StepStop::Watch::Watch(const StepStop &stop, std::function<void()> on_stop) : m_stop(stop), m_on_stop(std::move(on_stop))
{
    if (!stop.active())
        return;
    try {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            for (;;) {
                // Asking and on_stop run unlocked, so the destructor can set m_done meanwhile.
                lock.unlock();
                bool stopped = false;
                try {
                    m_stop.check();
                } catch (const StepStopped &) {
                    stopped = true;
                }
                if (stopped && m_on_stop)
                    m_on_stop();
                lock.lock();
                // Set after on_stop, so with a stop already requested the constructor returns only
                // once on_stop has run.
                m_looked = true;
                m_cv.notify_all();
                if (stopped || m_done)
                    return;
                m_cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_done; });
                if (m_done)
                    return;
            }
        });
    } catch (const std::system_error &) {
        return; // the pass runs unwatched; the phase's end still looks
    }
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_looked; });
}

StepStop::Watch::~Watch()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the change cannot fall between the watcher's test of m_done and
        // its wait. The join below still waits for a running on_stop.
        m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

namespace {

// A queue served by one thread, which starts with the first container handed over. m_mutex guards
// the queue, the count, the hook and both flags.
class AsideFreer {
public:
    void put(std::unique_ptr<FreedAside> held) noexcept
    {
        {
            std::lock_guard lock(m_mutex);
            // If the thread cannot start or push_back throws, held still owns the container, and
            // the reset below frees it after the lock is released.
            try {
                if (start_locked()) {
                    m_queue.push_back(std::move(held));
                    ++m_pending;
                }
            } catch (...) {
            }
        }
        m_cv.notify_all();
        held.reset(); // not handed over: freed here
    }
    int pending() noexcept
    {
        std::lock_guard lock(m_mutex);
        return m_pending;
    }
    void set_hook(std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    bool start_locked()
    {
        if (m_stopping)
            return false;
        if (!m_started) {
            // A failed start leaves m_started false, so the next put tries again.
            if (!m_thread.start([this] { loop(); }))
                return false;
            m_started = true;
        }
        return true;
    }
    void stop() noexcept
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_cv.notify_all();
    }
    void loop() noexcept
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // An empty queue here means stopping; containers still queued are freed before the
            // thread ends.
            if (m_queue.empty())
                return;
            std::unique_ptr<FreedAside> held = std::move(m_queue.front());
            m_queue.pop_front();
            const std::function<void()> hook = m_stopping ? nullptr : m_hook;
            lock.unlock();
            if (hook)
                hook();
            held.reset();
            lock.lock();
            // Lowered after the free, so pending() also counts the container being freed at the
            // moment.
            --m_pending;
            // Three containers waiting together cost one trim, after the last.
            if (m_queue.empty()) {
                // What the stopped step held goes back to the system, as a refused step's does.
                lock.unlock();
                ::malloc_trim(0);
                lock.lock();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<FreedAside>> m_queue;
    std::function<void()> m_hook;
    int m_pending = 0;
    bool m_started = false, m_stopping = false;
    // Last: joined before the members it uses go.
    ThreadGroup m_thread{"vm-free-aside", [this] { stop(); }};
};

AsideFreer &aside_freer()
{
    static AsideFreer freer;
    return freer;
}

} // namespace

void free_aside(std::unique_ptr<FreedAside> held) noexcept
{
    aside_freer().put(std::move(held));
}

int freeing_aside() noexcept
{
    return aside_freer().pending();
}

void set_free_aside_hook(std::function<void()> before_free)
{
    aside_freer().set_hook(std::move(before_free));
}

} // namespace velmoracore
