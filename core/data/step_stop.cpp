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

} // namespace velmoracore
