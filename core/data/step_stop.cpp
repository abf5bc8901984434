#include "core/data/step_stop.h"

namespace velmoracore {

StepStop::StepStop(StopToken token)
{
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
        if (lock.owns_lock() && !s.stopped.load(std::memory_order_relaxed)) {
            s.since.store(0, std::memory_order_relaxed);
            if (s.token())
                s.stopped.store(true, std::memory_order_relaxed);
        }
    }
    if (s.stopped.load(std::memory_order_relaxed))
        throw StepStopped();
}

StepStop::Watch::Watch(const StepStop &stop, std::function<void()> on_stop) : m_stop(stop), m_on_stop(std::move(on_stop))
{
    if (!stop.active())
        return;
    try {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            for (;;) {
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
        m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

} // namespace velmoracore
