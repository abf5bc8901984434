#pragma once

#include "app/job_base/vmr_thread.h"

#include <QList>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QObject;

namespace velmoracore {
class CoreConf;
class Logger;
}

namespace velmora {

// The one coordinator of background tasks: every task is started through it (by way of an
// owner's ThreadManager), it keeps the registry of started tasks whose completion has not
// been delivered, runs completion handlers on the UI thread one at a time with breathing
// room between them, detaches handlers of owners that go away, and stops what still runs
// at shutdown.
//
// A task is named by its thread id (VMRThread::thread_id, a serial number never reused).
// Every lock taker uses a 3-second try-lock and throws TimeoutError when it fails.
// Completion timing uses a monotonic clock, so a clock change cannot postpone handlers.
class ThreadCoordinator {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr int BREATHING_ROOM_MSEC = 10;
    static velmoracore::Logger &logger();
    static velmoracore::CoreConf &core_conf();

    // To be made on the UI thread (the completion callbacks run on the thread it was made on).
    ThreadCoordinator();
    ~ThreadCoordinator();
    ThreadCoordinator(const ThreadCoordinator &) = delete;
    ThreadCoordinator &operator=(const ThreadCoordinator &) = delete;

    // Stores the handler (may be empty), registers the task and starts it. When the task
    // cannot be registered (lock time-out) it is not started, nothing stays connected or
    // stored, and the TimeoutError reaches the caller.
    void start_thread(VMRThread *thread, VMRThread::OnFinished final_on_finished);

    void _register_thread(VMRThread *new_thread);
    void _unregister_thread(quint64 dying_thread_id);
    // nullopt when the id is not registered; a null pointer when it is registered but the
    // task object has been deleted.
    std::optional<QPointer<VMRThread>> _find_thread(quint64 thread_id);

    // Completion delivery, on the UI thread.
    void _on_thread_finished(std::optional<quint64> thread_id);
    int _calculate_breathing_room_msec(TimePoint now, qint64 msec_since_last_on_finished);

    // Detaches the completion handlers of the registered tasks named in the list.
    void disconnect_vmr_threads(const QList<quint64> &thread_id_list);

    // At the end of the process: asks every running task to stop and waits for them against
    // one shared deadline; what still runs then is left to the program's end (logged), see
    // VMRThread::outlive_owner.
    void kill_running_threads();
    void _quit_threads();
    void _wait_threads();

    struct Entry {
        quint64 thread_id = 0;
        QPointer<VMRThread> thread;
        QString class_name; // kept for log lines about a deleted task
    };
    // The registry, in registration order.
    QList<Entry> _active_thread_dict;
    QMutex _active_thread_lock;
    TimePoint last_thread_finish_time;
    TimePoint final_estimated_thread_landing_time;

    // The registered ids, in order (a copy, taken without the lock on the UI thread).
    QList<quint64> registered_ids() const;

    // Settings of this instance; tests shorten the waits.
    int breathing_room_msec = BREATHING_ROOM_MSEC;
    int lock_timeout_msec = 3000;
    int shutdown_wait_msec = 1000;
    // The clock and the single-shot timer; tests replace them to drive the timing by hand.
    std::function<TimePoint()> now;
    std::function<void(int msec, std::function<void()> callback)> single_shot;

private:
    bool verbose() const;
    QString ids_text() const;
    static qint64 msec_between(TimePoint from, TimePoint to);

    QObject *m_context; // lives on the UI thread; gives the callbacks their thread
};

// The process-wide coordinator, made on first use (on the UI thread).
ThreadCoordinator &thread_coordinator_glbl();

} // namespace velmora
