#pragma once

#include "core/base/op_result.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

namespace velmoracore {
class CoreConf;
class Logger;
}

namespace velmora {

class AppState;

// Base of every background task. A subclass overrides _run, the task body, which runs on
// the task's own thread and reports through op_result and fields of its own; the completion
// handler then runs on the UI thread through the coordinator. Whatever the body does, the
// task ends with a decided op_result and no failure leaves run().
//
// The task's Qt parent is the main window (none while there is none); handling_parent is
// the owner, not owned, checked by the coordinator before the handler runs.
class VMRThread : public QThread {
    Q_OBJECT
public:
    using OnFinished = std::function<void(VMRThread *)>;

    // parent: the owner, required (InternalError "VMRThread parent is none" otherwise).
    // verbose_logging: by default the core setting verbose_logging__threading as it was the
    // first time a task was made in this process.
    explicit VMRThread(QObject *parent, const std::optional<QString> &success_msg = std::nullopt,
                       const std::optional<QString> &error_msg = std::nullopt,
                       std::optional<bool> verbose_logging = std::nullopt);
    ~VMRThread() override;

    // Class-wide handles.
    static AppState &runtime_snapshot();
    static velmoracore::CoreConf &core_conf();
    static velmoracore::Logger &logger();
    // The default of verbose_logging: the core setting, read once per process.
    static bool default_verbose_logging();

    // Drops the payload when no completion handler will take it. Called on the UI thread.
    virtual void purge_payload() {}

    // Seconds since start_time (construction, then the beginning of run), with the fraction.
    double second_passed() const;
    bool success() const { return op_result.success; }

    // The task's identity: a serial number given at construction, never reused.
    quint64 thread_id() const { return m_thread_id; }
    // The bare name of the most derived class, as written in log lines.
    QString class_name() const;

    // Writes "Initialized thread ..." once, when verbose; the constructor cannot name the
    // subclass yet, so this runs on the next event-loop turn or at start, whichever is first.
    void log_initialized_once();

    // Asks the task to stop (QThread's request, which Qt ignores unless the thread runs, and
    // forgets once it has ended); the request is also kept, so that the completion delivery
    // still knows of it after the task ended.
    void requestInterruption();
    bool interruption_was_requested() const;

    // True once run() has ended (read with acquire ordering, so that what the body wrote
    // is visible to the reader, thread checkers included).
    bool run_returned() const { return m_run_returned.load(std::memory_order_acquire); }
    // QThread::wait, then the same ordering as run_returned. True when the thread ended.
    bool join(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // A task still running when what holds it goes is left to the program's end: it is told
    // to stop, taken from its Qt parent (a QThread destroyed while it runs aborts the
    // program) and joined by velmoracore::end_threads before main returns. It deletes itself
    // once it has ended, when an event loop still runs. Nothing is done for a task that
    // does not run. Called on the UI thread.
    static void outlive_owner(VMRThread *task);
    // The same for every running task among the direct children of owner.
    static void outlive_owner_all(QObject *owner);

    QPointer<QObject> handling_parent;
    std::optional<QString> success_msg;
    std::optional<QString> error_msg;
    velmoracore::OPResult op_result;
    QDateTime start_time;
    OnFinished final_on_finished;
    bool postponed_to_run_on_finished = false;
    bool verbose_logging = false;

    // The owner's class name, kept for log lines written after the owner is gone.
    const QString &handling_parent_class() const { return m_parent_class; }
    // True when handling_parent is null because the owner given at construction was
    // destroyed, rather than because the field was cleared.
    bool handling_parent_deleted() const { return handling_parent.isNull() && m_owner.isNull(); }

protected:
    void run() override;
    // The task body. Subclasses override it; the base fails with NotImplementedError.
    virtual void _run();

private:
    const quint64 m_thread_id;
    const QPointer<QObject> m_owner;
    QString m_parent_class;
    QElapsedTimer m_elapsed;
    bool m_init_logged = false;
    std::atomic<bool> m_run_returned{false};
    std::atomic<bool> m_stop_requested{false};
};

} // namespace velmora
