#pragma once

// How long a test waits for an event that decides its outcome (a process's end, a signal, a
// condition under QTRY_*): until the test's own CTest limit is near, never a window of seconds,
// so a busy machine makes a test slower and not failed. velmora_test passes the limit (in
// seconds, the sanitizers' longer one included) as VELMORA_TEST_TIMEOUT; the margin leaves time
// for the failure's report before CTest ends the run. A wait meant to expire (proving that
// nothing happened) keeps its own window.

#include <QDeadlineTimer>
#include <QtGlobal>

#include <algorithm>

namespace velmora_test {

inline qint64 limit_msecs()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("VELMORA_TEST_TIMEOUT", &ok);
    // Run by hand, outside CTest: the helper's longest usual limit.
    return (ok && seconds > 0 ? seconds : 600) * qint64(1000);
}

// Taken when the test program starts (a static's initialisation), since the limit counts from then.
inline const QDeadlineTimer test_deadline{limit_msecs() - std::max<qint64>(5000, limit_msecs() / 10)};

// True once the test's limit is near: the end of a polling loop that waits for an event.
inline bool near_limit()
{
    return test_deadline.hasExpired();
}

// Milliseconds left until shortly before the test's limit, at least one second.
inline int wait_ms()
{
    return int(std::max<qint64>(1000, test_deadline.remainingTime()));
}

} // namespace velmora_test
