#include "core/base/background_tasks.h"

#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "core/base/work_pool.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace velmoracore {

namespace {

const char *const POOL_NAME = "vm-background";

struct BackgroundPool {
    std::mutex mutex;
    std::unique_ptr<WorkPool> pool;
    bool ended = false;
    std::atomic_bool ending{false};
};

// Never destroyed: a job may still be handed in while static objects go.
BackgroundPool &background_pool()
{
    static auto *pool = new BackgroundPool;
    return *pool;
}

bool end_background_pool(ThreadClock::time_point deadline)
{
    BackgroundPool &b = background_pool();
    WorkPool *pool = nullptr;
    {
        std::lock_guard lock(b.mutex);
        b.ended = true;
        b.ending = true;
        pool = b.pool.get();
    }
    if (!pool)
        return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ThreadClock::now()).count();
    if (!pool->wait_for_done(deadline == ThreadClock::time_point::max() ? -1 : int(std::clamp<long long>(left, 0, 1 << 30))))
        return false;
    std::lock_guard lock(b.mutex);
    b.pool.reset(); // its idle threads are joined
    return true;
}

} // namespace

bool background_ending() { return background_pool().ending.load(std::memory_order_relaxed); }

void run_in_background(std::function<void()> fn)
{
    BackgroundPool &b = background_pool();
    std::lock_guard lock(b.mutex);
    if (b.ended)
        throw SystemError(QStringLiteral("A thread (%1) could not start: the program is ending").arg(QLatin1String(POOL_NAME)));
    if (!b.pool) {
        if (!add_thread_stop(POOL_NAME, end_background_pool)) {
            b.ended = true;
            throw SystemError(
                QStringLiteral("A thread (%1) could not start: the program is ending").arg(QLatin1String(POOL_NAME)));
        }
        b.pool = std::make_unique<WorkPool>(POOL_NAME, std::max(2, QThread::idealThreadCount()));
    }
    b.pool->start(std::move(fn));
}

void run_in_background_or_here(std::function<void()> fn)
{
    // Kept here until the pool took it: a refusal leaves fn to run on this thread.
    auto held = std::make_shared<std::function<void()>>(std::move(fn));
    try {
        run_in_background([held] { (*held)(); });
    } catch (const SystemError &e) {
        // Told on the standard error: this may run as the program ends, its log gone.
        const QByteArray why = e.message().toLocal8Bit();
        std::fprintf(stderr, "velmora: %s: the work runs on the calling thread\n", why.constData());
        std::fflush(stderr);
        (*held)();
    }
}

} // namespace velmoracore
