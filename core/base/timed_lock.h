#pragma once

#include "core/base/vmr_error.h"

#include <QMutex>

namespace velmoracore {

// Takes a mutex within a time limit (3 s by default) or throws a TimeoutError, so that no
// shared list ever blocks the UI thread for good. Released when the guard goes.
class TimedLockGuard {
public:
    explicit TimedLockGuard(QMutex &mutex, int timeout_msec = 3000) : m_mutex(mutex)
    {
        if (!m_mutex.tryLock(timeout_msec))
            throw TimeoutError(QStringLiteral("Timed out after %1 ms waiting for a lock").arg(timeout_msec));
    }
    ~TimedLockGuard() { m_mutex.unlock(); }
    TimedLockGuard(const TimedLockGuard &) = delete;
    TimedLockGuard &operator=(const TimedLockGuard &) = delete;

private:
    QMutex &m_mutex;
};

} // namespace velmoracore
