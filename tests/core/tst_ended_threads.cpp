// Starting work never waits for a thread that ended its last task and is still leaving (its
// thread-local objects, the system's clean-up): the caller may be the worker's main thread,
// which tells every client what it works on, or the UI thread.
#include "core/base/thread_stops.h"
#include "core/base/work_pool.h"
#include "support/test_waits.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace velmoracore;

namespace {
// Holds the exit of the thread that made it until the test lets it go.
struct ExitGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> leaving{false};
    void let_go()
    {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};
struct HeldExit {
    std::shared_ptr<ExitGate> gate;
    ~HeldExit()
    {
        if (!gate)
            return;
        gate->leaving = true;
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->open; });
    }
};
thread_local HeldExit t_held;
} // namespace

class TstEndedThreads : public QObject {
    Q_OBJECT

    // start(task) on the pool or group; the first task's thread ends after it and is held leaving.
    static void starts_beside_a_held_exit(const std::function<void(std::function<void()>)> &start)
    {
        auto gate = std::make_shared<ExitGate>();
        auto open = qScopeGuard([&] { gate->let_go(); });
        start([gate] { t_held.gate = gate; });
        QTRY_VERIFY_WITH_TIMEOUT(gate->leaving.load(), velmora_test::wait_ms());
        std::atomic<bool> started{false}, ran{false};
        std::thread caller([&] {
            start([&] { ran = true; });
            started = true;
        });
        auto join = qScopeGuard([&] {
            gate->let_go();
            caller.join();
        });
        // Both before the ended thread is let go.
        QTRY_VERIFY_WITH_TIMEOUT(started.load() && ran.load(), velmora_test::wait_ms());
        QVERIFY(gate->leaving);
    }

private Q_SLOTS:
    void a_pool_starts_while_an_ended_thread_leaves()
    {
        WorkPool pool("tst-pool", 4);
        pool.set_expiry_msecs(1);
        starts_beside_a_held_exit([&](std::function<void()> fn) { pool.start(std::move(fn)); });
    }

    void a_group_starts_while_an_ended_thread_leaves()
    {
        ThreadGroup group("tst-group", [] {});
        // A group that refused would leave the task unrun, which the check sees.
        starts_beside_a_held_exit([&](std::function<void()> fn) { group.start(std::move(fn)); });
    }
};

QTEST_GUILESS_MAIN(TstEndedThreads)
#include "tst_ended_threads.moc"
