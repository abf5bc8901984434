#pragma once

// A read's stop (DataFileReadOptions::should_stop) as every reader's passes look at it.

#include "core/base/vmr_error.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

namespace velmoracore {

// A read ended by its should_stop: nothing of it is kept.
class ReadCancelled : public VMRError {
public:
    explicit ReadCancelled(const QString &message) : VMRError(message, QStringLiteral("CancelledError")) {}
};

// A read's stop as its passes look at it, from any of its threads. Once one has seen it, the
// others see it without asking the caller again; a pass that sees it skips its work left and
// the read ends with ReadCancelled.
class ReadStop {
public:
    ReadStop(const std::function<bool()> &fn, const QString &name) : m_fn(fn), m_name(name) {}
    ReadStop(const ReadStop &) = delete;
    ReadStop &operator=(const ReadStop &) = delete;
    // Whether the caller gave a stop at all: without one the passes skip their counting.
    bool active() const { return bool(m_fn); }
    bool operator()() const {
        if (m_seen.load(std::memory_order_relaxed))
            return true;
        if (!m_fn || !m_fn())
            return false;
        m_seen.store(true, std::memory_order_relaxed);
        return true;
    }
    void check() const {
        if ((*this)())
            throw cancelled();
    }
    ReadCancelled cancelled() const {
        return ReadCancelled(QStringLiteral("The read of '%1' was cancelled: nothing was read").arg(m_name));
    }

private:
    const std::function<bool()> &m_fn;
    const QString m_name;
    mutable std::atomic<bool> m_seen{false};
};

// Asks a stop once every so many units (bytes or values) of a pass in one thread: a compare a
// unit, the caller's function once a stretch, so a pass over gigabytes answers a Cancel within
// a stretch's time and costs nothing measurable. Without a stop it never asks.
class StopPacer {
public:
    // About a millisecond of any reader's work: a Cancel waits for no more than a few of them.
    static constexpr std::int64_t BYTES = std::int64_t(1) << 20;

    StopPacer(const ReadStop *stop, std::int64_t every = BYTES)
        : m_stop(stop && stop->active() ? stop : nullptr), m_every(every),
          m_next(m_stop ? every : std::numeric_limits<std::int64_t>::max()) {}
    // done: the units of the pass so far (a position, a count).
    void at(std::int64_t done) {
        if (done >= m_next) [[unlikely]] {
            m_next = done + m_every;
            m_stop->check();
        }
    }
    // Whether the stop was seen, without throwing (for code that must unwind by itself).
    bool seen_at(std::int64_t done) {
        if (done >= m_next) [[unlikely]] {
            m_next = done + m_every;
            return (*m_stop)();
        }
        return false;
    }

private:
    const ReadStop *m_stop;
    std::int64_t m_every;
    std::int64_t m_next;
};

} // namespace velmoracore
