/*
 * Checks how the coordinator registers tasks, delivers their finish handlers on the main thread
 * with room between them, detaches them and stops them at shutdown. The timing tests never start a
 * thread: they register a task, call _on_thread_finished by hand and fire the stored timers
 * through ManualTiming. The others start real tasks, which GateThread and HeldThread keep running
 * until the test releases them, and let the event loop bring the completions. One test runs this
 * same executable again as a child process with no threads to spare, which is why main has two
 * paths.
 */
#include "app/job_coordination/thread_coordinator.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "support/threads_held.h"

#include "test_tasks.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace velmora;
using namespace velmoracore;
using namespace std::chrono_literals;
using TimePoint = ThreadCoordinator::TimePoint;

namespace {

// A coordinator whose clock and single-shot timer are driven by the test.
struct ManualTiming {
    // Both hooks keep this object's address, so it must stay in place while the coordinator may
    // still call them. The base lies 24 hours after the clock's zero, so times before it, such as
    // at(-2000), remain ordinary positive time points.
    explicit ManualTiming(ThreadCoordinator &c) : base(TimePoint{} + 24h), clock(base)
    {
        c.now = [this] { return clock; };
        c.single_shot = [this](int msec, std::function<void()> cb) { timers.append({msec, std::move(cb)}); };
    }
    // Takes a double so that a test can ask for parts of a millisecond, such as 9.999, which the
    // coordinator then has to round by itself.
    TimePoint at(double msec) const
    {
        return base + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(msec));
    }
    qint64 msec_of(TimePoint t) const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - base).count(); }

    // Must stay declared before clock: members are initialised in declaration order and clock
    // copies base.
    TimePoint base;
    TimePoint clock;
    // Delay and callback of each timer asked for, in order of request. Nothing fires until a test
    // takes an entry out and calls it.
    QList<std::pair<int, std::function<void()>>> timers;
};

// Holds a coordinator's registry lock from another thread for a while.
class LockHolder {
public:
    // Returns only once the other thread owns the mutex, so whatever the test does next is sure to
    // meet a taken lock.
    LockHolder(QMutex &m, int msec)
        : m_thread([&m, msec, this] {
              m.lock();
              m_locked = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(msec));
              m.unlock();
          })
    {
        while (!m_locked)
            std::this_thread::yield();
    }
    // Blocks until the hold time is over; after the scope ends the mutex is free again.
    ~LockHolder() { m_thread.join(); }

private:
    // Declared before m_thread so that it is initialised before the thread that writes to it
    // starts.
    std::atomic<bool> m_locked{false};
    std::thread m_thread;
};

// Switches the global setting for one scope. The end of the scope sets it to false, not to the
// value it had before, so nested use would turn it off early.
struct VerboseThreading {
    VerboseThreading(bool on) { core_conf_glbl().verbose_logging__threading = on; }
    ~VerboseThreading() { core_conf_glbl().verbose_logging__threading = false; }
};

} // namespace

class TstThreadCoordinator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void task_without_a_thread_fails_to_its_handler();
    void four_tasks_follow_the_timing_table();
    void breathing_room_edges_data();
    void breathing_room_edges();
    void negative_wait_is_reset_and_still_postponed();
    void failing_postponement_delivers_at_once();
    void delivery_rules_data();
    void delivery_rules();
    void bad_or_unknown_ids_only_log();
    void handlers_run_on_ui_thread_one_at_a_time_spaced();
    void interrupted_task_is_purged_not_handled();
    void registration_and_unregistration_logging();
    void running_task_is_not_unregistered();
    void start_fails_after_three_seconds_and_leaves_nothing_behind();
    void busy_lock_times_out_every_locked_operation();
    void detached_tasks_get_no_handler();
    void shutdown_stops_cooperative_and_leaves_stuck_tasks_to_the_end();
    void task_running_past_shutdown_outlives_its_parent();
};

// Follows four finishes through the spacing rule. T2 finishes at 3, just as T1's handler ends, so
// it waits the full 10 and lands at 13. T3 finishes at 4 while a landing at 13 is planned: 9 ms to
// that landing plus 10 gives 19, landing at 23. T4 finishes at 30, when no landing lies ahead and
// 4 ms have passed since the last end at 26, so it waits the remaining 6.
void TstThreadCoordinator::four_tasks_follow_the_timing_table()
{
    VerboseThreading verbose(true);
    LogCapture cap;
    ThreadCoordinator c;
    ManualTiming m(c);
    // Both marks lie two seconds back, so the first finish meets an idle coordinator and is
    // delivered at once.
    c.last_thread_finish_time = m.at(-2000);
    c.final_estimated_thread_landing_time = m.at(-2000);

    QObject owner;
    GateThread t1(&owner), t2(&owner), t3(&owner), t4(&owner);
    GateThread *tasks[] = {&t1, &t2, &t3, &t4};
    QStringList ran;
    for (int i = 0; i < 4; ++i) {
        tasks[i]->final_on_finished = [&, i](VMRThread *) {
            ran << QStringLiteral("T%1@%2").arg(i + 1).arg(m.msec_of(m.clock));
            // Moves the clock inside the handler, so the table can tell that
            // last_thread_finish_time is stamped after the handler: T1 starts at 0 and the stamp
            // reads 3.
            m.clock += 3ms; // each handler takes 3 ms
        };
        // Registered but never started: the finish is reported by hand below, and a task that is
        // not running may be unregistered.
        c._register_thread(tasks[i]);
    }

    struct Row {
        const char *what;
        int task;
        int at_msec;       // after 10:00:00
        int wait;          // of the timer started now; -1 for none
        int landing_after; // final_estimated_thread_landing_time afterwards
        const char *ran;   // handler that ran now, or ""
        int last_finish;   // last_thread_finish_time afterwards
    };
    const Row rows[] = {
        {"T1 finished", 0, 0, -1, -2000, "T1@0", 3},
        {"T2 finished", 1, 3, 10, 13, "", 3},
        {"T3 finished", 2, 4, 19, 23, "", 3},
        {"T2 timer", 1, 13, -1, 23, "T2@13", 16},
        {"T3 timer, 7 ms after the last end", 2, 23, -1, 23, "T3@23", 26},
        {"T4 finished", 3, 30, 6, 36, "", 26},
        {"T4 timer", 3, 36, -1, 36, "T4@36", 39},
    };
    for (const Row &r : rows) {
        m.clock = m.at(r.at_msec);
        ran.clear();
        const qsizetype timers_before = m.timers.size();
        if (QByteArray(r.what).contains("timer")) {
            QVERIFY2(!m.timers.isEmpty(), r.what);
            // Taken out of the list before it is called, so the callback finds the list without
            // its own entry. The first entry is the right one because the planned landings only
            // grow: 13, 23, 36.
            auto cb = m.timers.takeFirst().second;
            cb();
        } else {
            c._on_thread_finished(tasks[r.task]->thread_id());
        }
        if (r.wait < 0) {
            // Firing a timer has already made the list one shorter, so only growth would show a
            // new postponement.
            QVERIFY2(m.timers.size() <= timers_before, r.what);
        } else {
            QVERIFY2(m.timers.size() == timers_before + 1, r.what);
            QCOMPARE(m.timers.last().first, r.wait);
            QVERIFY(tasks[r.task]->postponed_to_run_on_finished);
            // A postponed task stays registered until its handler has run; the timer's arrival
            // looks it up again by id.
            QVERIFY2(c._find_thread(tasks[r.task]->thread_id()).has_value(), r.what);
        }
        QCOMPARE(m.msec_of(c.final_estimated_thread_landing_time), qint64(r.landing_after));
        QCOMPARE(ran.join(u','), QString::fromLatin1(r.ran));
        QCOMPARE(m.msec_of(c.last_thread_finish_time), qint64(r.last_finish));
        if (*r.ran)
            QVERIFY2(!c._find_thread(tasks[r.task]->thread_id()).has_value(), r.what);
    }
    QVERIFY(c.registered_ids().isEmpty());
    // Only T2 waits 10 ms, so the line with this wait and this id must appear once.
    QCOMPARE(cap.count(QStringLiteral("Main thread breathing room: will wait 10 msec to execute on_finished code for %1")
                           .arg(t2.thread_id())),
             1);
}

void TstThreadCoordinator::breathing_room_edges_data()
{
    // Both times are relative to the moment of the finish. A negative landing lies in the past, a
    // positive one is still to come.
    QTest::addColumn<double>("since_last_msec");
    QTest::addColumn<double>("landing_from_now_msec");
    QTest::addColumn<int>("wait"); // -1: delivered at once
    QTest::newRow("exactly 10 ms after the last end") << 10.0 << -1.0 << -1;
    // Elapsed time is cut to whole milliseconds: 9.999 becomes 9, which is under 10, and 10 minus
    // 9 leaves a wait of 1.
    QTest::newRow("9.999 ms counts as 9") << 9.999 << -1.0 << 1;
    QTest::newRow("no time since the last end") << 0.0 << -50.0 << 10;
    QTest::newRow("landing now is not later than now") << 10.0 << 0.0 << -1;
    // Only 5 ms have passed, so the finish is too early. As the planned landing is not in the
    // past, the wait is counted from it, 0 plus 10, and not as the 5 ms still missing.
    QTest::newRow("landing now, too early: second branch") << 5.0 << 0.0 << 10;
    // The last end is long ago, but a landing is still ahead, which alone is enough to postpone.
    // The 4.5 is cut to 4 before the 10 is added.
    QTest::newRow("landing 4.5 ms ahead: 4 plus 10") << 500.0 << 4.5 << 14;
    QTest::newRow("idle for seconds") << 2000.0 << -2000.0 << -1;
}

void TstThreadCoordinator::breathing_room_edges()
{
    QFETCH(double, since_last_msec);
    QFETCH(double, landing_from_now_msec);
    QFETCH(int, wait);
    ThreadCoordinator c;
    ManualTiming m(c);
    m.clock = m.at(1000);
    c.last_thread_finish_time = m.at(1000 - since_last_msec);
    c.final_estimated_thread_landing_time = m.at(1000 + landing_from_now_msec);
    QObject owner;
    GateThread t(&owner);
    int handled = 0;
    t.final_on_finished = [&](VMRThread *) { ++handled; };
    c._register_thread(&t);

    c._on_thread_finished(t.thread_id());
    if (wait < 0) {
        QCOMPARE(handled, 1);
        QVERIFY(m.timers.isEmpty());
        return;
    }
    QCOMPARE(handled, 0);
    QCOMPARE(m.timers.size(), 1);
    QCOMPARE(m.timers[0].first, wait);
    // The new landing is now plus the whole-millisecond wait. With a landing 4.5 ms ahead it
    // becomes 14, not 14.5.
    QCOMPARE(c.final_estimated_thread_landing_time, m.clock + std::chrono::milliseconds(wait));
    // The timer's arrival is never postponed again, however early it is.
    c.last_thread_finish_time = m.clock;
    m.timers.takeFirst().second();
    QCOMPARE(handled, 1);
    QVERIFY(m.timers.isEmpty());
}

void TstThreadCoordinator::negative_wait_is_reset_and_still_postponed()
{
    LogCapture cap;
    ThreadCoordinator c;
    ManualTiming m(c);
    // With a landing 1 ms ahead the wait becomes 1 plus -5, which is -4, the number in the
    // expected log line.
    c.breathing_room_msec = -5;
    c.last_thread_finish_time = m.at(-100);
    c.final_estimated_thread_landing_time = m.at(1);
    QObject owner;
    GateThread t(&owner);
    int handled = 0;
    t.final_on_finished = [&](VMRThread *) { ++handled; };
    c._register_thread(&t);
    c._on_thread_finished(t.thread_id());
    QVERIFY(cap.contains(u"Thread wait_msec is calculated wrong: -4. Will reset to 0"_qs, LogLevel::ERROR));
    QCOMPARE(c.final_estimated_thread_landing_time, m.clock);
    QCOMPARE(m.timers.size(), 1);
    // A wait reset to 0 still goes through the timer, so the handler has not run when
    // _on_thread_finished returns.
    QCOMPARE(m.timers[0].first, 0);
    QCOMPARE(handled, 0);
}

void TstThreadCoordinator::failing_postponement_delivers_at_once()
{
    LogCapture cap;
    ThreadCoordinator c;
    ManualTiming m(c);
    // Replaces the hook that ManualTiming has just installed, so it must come after m is made.
    c.single_shot = [](int, std::function<void()>) { throw SystemError(u"no timers left"_qs); };
    // No time has passed since the last end, so a wait of 10 is due and the throwing timer is sure
    // to be asked for.
    c.last_thread_finish_time = m.clock; // too early
    QObject owner;
    GateThread t(&owner);
    int handled = 0;
    t.final_on_finished = [&](VMRThread *) { ++handled; };
    c._register_thread(&t);
    c._on_thread_finished(t.thread_id());
    QCOMPARE(handled, 1);
    QVERIFY(cap.contains(QStringLiteral("Could not give thread %1 breathing room. Will continue running immediately")
                             .arg(t.thread_id()),
                         LogLevel::ERROR));
    QVERIFY(!c._find_thread(t.thread_id()));
}

void TstThreadCoordinator::delivery_rules_data()
{
    // Names what is changed between registration and finish; the test body compares against these
    // exact texts.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("handled");
    QTest::addColumn<int>("purged");
    QTest::addColumn<QString>("error_line");
    QTest::addColumn<QString>("debug_line"); // %1: the task's id
    QTest::newRow("handler runs with the task") << u"handler"_qs << 1 << 0 << QString() << QString();
    QTest::newRow("no handler: payload purged") << u"no handler"_qs << 0 << 1 << QString() << QString();
    QTest::newRow("owner deleted: no handler, payload purged")
        << u"owner deleted"_qs << 0 << 1 << QString()
        << u"Underlying c/c++ instance of QObject is deleted after thread GateThread with id: %1 is finished"_qs;
    QTest::newRow("owner cleared: no handler, payload purged")
        << u"owner none"_qs << 0 << 1 << QString()
        << u"Parent QObject is dead while GateThread thread with id: %1 is still running"_qs;
    QTest::newRow("task object deleted: neither")
        << u"task deleted"_qs << 0 << 0 << QString() << u"Underlying c/c++ instance of GateThread is deleted. id: %1"_qs;
    QTest::newRow("handler throws: logged, still unregistered")
        << u"handler throws"_qs << 1 << 0 << u"Could not run thread on finish code"_qs << QString();
}

void TstThreadCoordinator::delivery_rules()
{
    QFETCH(QString, setup);
    QFETCH(int, handled);
    QFETCH(int, purged);
    QFETCH(QString, error_line);
    QFETCH(QString, debug_line);
    VerboseThreading verbose(true);
    LogCapture cap;
    ThreadCoordinator c;
    ManualTiming m(c);
    // The last end and the planned landing are both a second old, so each row is delivered inside
    // the call and needs no timer.
    c.last_thread_finish_time = m.at(-1000);
    c.final_estimated_thread_landing_time = m.at(-1000);
    auto *owner = new QObject;
    auto *t = new GateThread(owner);
    // Copied now because one row deletes the task before its finish is reported.
    const quint64 id = t->thread_id();
    int calls = 0;
    VMRThread *got = nullptr;
    t->final_on_finished = [&](VMRThread *th) {
        ++calls;
        got = th;
        if (setup == u"handler throws")
            throw ValueError(u"handler broke"_qs);
    };
    c._register_thread(t);
    if (setup == u"no handler")
        t->final_on_finished = nullptr;
    // The task survives this: its owner is not its Qt parent, so deleting the owner does not take
    // the task along.
    if (setup == u"owner deleted")
        delete owner;
    // Clearing the link is not the same as deleting the owner: both purge the payload, but each
    // has its own debug line.
    if (setup == u"owner none")
        t->handling_parent = nullptr;
    const int destroyed_before = GateThread::destroyed;
    int purged_seen = 0;
    if (setup == u"task deleted")
        delete t;
    else
        purged_seen = -1;

    c._on_thread_finished(id);

    if (setup == u"task deleted") {
        QCOMPARE(GateThread::destroyed, destroyed_before + 1);
    } else {
        // Can be read only while the object exists. For the deleted task purged_seen stays 0,
        // which is what its row expects.
        purged_seen = t->purged;
        if (handled)
            QCOMPARE(got, t);
        // The coordinator does not delete a task it has delivered; the object still belongs to
        // whoever made it.
        delete t;
    }
    QCOMPARE(calls, handled);
    QCOMPARE(std::max(purged_seen, 0), purged);
    QVERIFY(!c._find_thread(id)); // stamped and unregistered in every case
    // The handler does not move the clock here, so the stamp equals the current time, also when
    // the handler threw or was never called.
    QCOMPARE(c.last_thread_finish_time, m.clock);
    if (error_line.isEmpty()) {
        QVERIFY(cap.records(LogLevel::ERROR).isEmpty());
    } else {
        QCOMPARE(cap.count(error_line, LogLevel::ERROR), 1);
        // The log line has a fixed text; what the handler threw is found only in the details.
        QVERIFY(cap.records(LogLevel::ERROR)[0].details->contains(u"handler broke"_qs));
    }
    if (!debug_line.isEmpty())
        QCOMPARE(cap.count(debug_line.arg(id), LogLevel::DEBUG), 1);
    if (setup != u"owner deleted")
        delete owner;
}

void TstThreadCoordinator::bad_or_unknown_ids_only_log()
{
    LogCapture cap;
    ThreadCoordinator c;
    // An empty id and 0 are turned away with one message, while a well-formed id that nobody
    // registered gets another. None of them throws.
    c._on_thread_finished(std::nullopt);
    c._on_thread_finished(0);
    c._on_thread_finished(424242);
    QVERIFY(cap.contains(u"thread_id None cannot be located in _on_thread_finished()"_qs, LogLevel::ERROR));
    QVERIFY(cap.contains(u"thread_id 0 cannot be located in _on_thread_finished()"_qs, LogLevel::ERROR));
    QVERIFY(cap.contains(u"Thread finished but could not be located. 424242"_qs, LogLevel::ERROR));
    QCOMPARE(cap.records(LogLevel::ERROR).size(), 3);
}

void TstThreadCoordinator::handlers_run_on_ui_thread_one_at_a_time_spaced()
{
    // Real tasks, real queued arrivals and the coordinator's own timers, measured on a clock
    // the test drives: a postponed delivery moves the clock to the time it was planned for,
    // and each handler takes 3 ms of it. A loaded machine then cannot shift the timing.
    ThreadCoordinator c;
    TimePoint clock = TimePoint{} + 24h;
    c.now = [&clock] { return clock; };
    c.last_thread_finish_time = clock - 1s;
    c.final_estimated_thread_landing_time = clock - 1s;
    // A copy of the coordinator's own timer, taken before the hook is replaced, so that the
    // callbacks still arrive through the event loop.
    const auto real_single_shot = c.single_shot;
    QList<int> waits;
    c.single_shot = [&](int msec, std::function<void()> callback) {
        waits << msec;
        // Fixed when the wait is asked for, not when the timer fires, since handlers move the
        // clock in between.
        const TimePoint planned = clock + std::chrono::milliseconds(msec);
        real_single_shot(0, [&clock, planned, callback = std::move(callback)] {
            // The clock must never run backwards: if it has already passed the planned time, it
            // keeps its value.
            clock = std::max(clock, planned);
            callback();
        });
    };

    QObject owner;
    constexpr int n = 6;
    std::vector<std::unique_ptr<GateThread>> tasks;
    QList<TimePoint> starts;
    QList<QThread *> threads;
    bool in_handler = false;
    bool overlapped = false;
    for (int i = 0; i < n; ++i) {
        tasks.push_back(std::make_unique<GateThread>(&owner));
        c.start_thread(tasks.back().get(), [&](VMRThread *th) {
            // Still set if another handler is running at this moment, as would happen if one were
            // delivered from inside another.
            overlapped |= in_handler;
            in_handler = true;
            starts << clock;
            threads << QThread::currentThread();
            QVERIFY(th->success());
            clock += 3ms;
            in_handler = false;
        });
    }
    // Each task is held at its gate, so none can have finished and left the registry yet.
    QCOMPARE(c.registered_ids().size(), n);
    for (auto &t : tasks)
        t->release = true; // all end together
    QTRY_COMPARE_WITH_TIMEOUT(starts.size(), n, velmora_test::wait_ms());
    QTRY_VERIFY(c.registered_ids().isEmpty());
    QVERIFY(!overlapped);
    for (QThread *th : threads)
        QCOMPARE(th, QCoreApplication::instance()->thread());
    // If all finish at clock 0, the first handler ends at 3 and the next ones wait 10, 20, 30, 40
    // and 50 ms, starting at 13, 23, 33, 43 and 53.
    QCOMPARE(waits.size(), n - 1); // all but the first were postponed once
    for (int k = 1; k < n; ++k)
        QVERIFY2(starts[k] - starts[k - 1] >= 10ms,
                 qPrintable(QStringLiteral("handler %1 started %2 ms after the one before")
                                .arg(k)
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(starts[k] - starts[k - 1])
                                         .count())));
}

void TstThreadCoordinator::interrupted_task_is_purged_not_handled()
{
    ThreadCoordinator c;
    QObject owner;
    GateThread t(&owner);
    int handled = 0;
    c.start_thread(&t, [&](VMRThread *) { ++handled; });
    // Waits for the task to run, so the request reaches a live body.
    QTRY_VERIFY(t.isRunning());
    t.requestInterruption();
    QTRY_VERIFY(c.registered_ids().isEmpty());
    // The body returns normally after the request, yet its result is not handed on: the
    // interruption alone decides that the payload is purged.
    QCOMPARE(handled, 0);
    QCOMPARE(t.purged, 1);
}

void TstThreadCoordinator::registration_and_unregistration_logging()
{
    LogCapture cap;
    {
        VerboseThreading verbose(true);
        ThreadCoordinator c;
        QObject owner;
        GateThread loud(&owner, true), quiet(&owner, false);
        c._register_thread(&loud);
        c._register_thread(&quiet);
        const QString loud_id = QString::number(loud.thread_id());
        QVERIFY(cap.contains(u"Registering thread to active thread list GateThread. id: "_qs + loud_id, LogLevel::DEBUG));
        // The list is written before the new task is added, so the first registration shows it
        // empty.
        QCOMPARE(cap.count(u"Current threads list: []"_qs), 1);
        QCOMPARE(cap.count(u"Registering thread"_qs), 1); // the quiet task's own flag is off
        c._unregister_thread(quiet.thread_id());
        // Written before the removal, so the leaving task is still listed, in order of
        // registration. The quiet task's own flag does not silence this line.
        QVERIFY(cap.contains(QStringLiteral("Unregistering thread id: %1. Current threads list: [%2, %1]")
                                 .arg(quiet.thread_id())
                                 .arg(loud.thread_id())));
        core_conf_glbl().verbose_logging__threading = false;
        cap.clear();
        // This task's own flag is on, but the global setting is now off, and unregistering follows
        // the setting.
        c._unregister_thread(loud.thread_id());
        c._unregister_thread(31337); // not registered: nothing at all
        QVERIFY(cap.records().isEmpty());
        QVERIFY(c.registered_ids().isEmpty());
    }
}

void TstThreadCoordinator::running_task_is_not_unregistered()
{
    LogCapture cap;
    ThreadCoordinator c;
    QObject owner;
    GateThread t(&owner);
    c.start_thread(&t, nullptr);
    QTRY_VERIFY(t.isRunning());
    // Refused with an error line and no exception; the task stays registered so that its real
    // finish can still be delivered.
    c._unregister_thread(t.thread_id());
    QVERIFY(cap.contains(QStringLiteral("Trying to unregister thread while it is still running GateThread. id: %1")
                             .arg(t.thread_id()),
                         LogLevel::ERROR));
    const auto found = c._find_thread(t.thread_id()); // the lock was released
    QVERIFY(found && found->data() == &t);
    t.release = true;
    QTRY_VERIFY(c.registered_ids().isEmpty());
    // It was started without a handler, so its normal finish ends in a purge.
    QCOMPARE(t.purged, 1);
}

void TstThreadCoordinator::start_fails_after_three_seconds_and_leaves_nothing_behind()
{
    LogCapture cap;
    ThreadCoordinator c;
    QCOMPARE(c.lock_timeout_msec, 3000);
    QObject owner;
    GateThread t(&owner);
    // The gate is open from the start, so the run by hand further down ends at once.
    t.release = true;
    int handled = 0;
    QElapsedTimer waited;
    {
        // The hold of 3300 ms outlasts the 3000 ms timeout, so the attempt has to give up before
        // the lock comes free. The scope then waits for the release, and registered_ids() below
        // finds a free lock.
        LockHolder holder(c._active_thread_lock, 3300);
        waited.start();
        QVERIFY_THROWS_EXCEPTION(TimeoutError, c.start_thread(&t, [&](VMRThread *) { ++handled; }));
        QVERIFY2(waited.elapsed() >= 2900, qPrintable(QString::number(waited.elapsed())));
    }
    QVERIFY(!t.isRunning() && !t.isFinished());
    // The handler given to start_thread must not stay on a task that was never started.
    QVERIFY(!t.final_on_finished);
    QVERIFY(c.registered_ids().isEmpty());
    QVERIFY(cap.records().isEmpty());
    // Nothing stays connected: running the task by hand reaches no coordinator callback.
    t.start();
    QVERIFY(t.join(QDeadlineTimer(velmora_test::wait_ms())));
    // Turns the event loop, so that a completion still queued for the main thread would arrive
    // before the counts are checked.
    QTest::qWait(50);
    QCOMPARE(handled, 0);
    QVERIFY(cap.records(LogLevel::ERROR).isEmpty());
}

void TstThreadCoordinator::busy_lock_times_out_every_locked_operation()
{
    LogCapture cap;
    ThreadCoordinator c;
    c.lock_timeout_msec = 50;
    QObject owner;
    GateThread t(&owner);
    c._register_thread(&t);
    t.final_on_finished = [](VMRThread *) {};
    {
        // Five calls of 50 ms each take about 250 ms, well inside the 400 ms hold, so each of them
        // meets the taken lock.
        LockHolder holder(c._active_thread_lock, 400);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, c._register_thread(&t));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, c._unregister_thread(t.thread_id()));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, c._find_thread(t.thread_id()));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, c.disconnect_vmr_threads({t.thread_id()}));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, c._on_thread_finished(t.thread_id()));
    }
    QVERIFY(t.final_on_finished); // not detached
    // The second registration of the same task was refused by the timeout and left no duplicate
    // behind.
    QCOMPARE(c.registered_ids(), QList<quint64>{t.thread_id()});
    QVERIFY(cap.records().isEmpty());
}

void TstThreadCoordinator::detached_tasks_get_no_handler()
{
    ThreadCoordinator c;
    QObject owner;
    GateThread a(&owner, true), b(&owner), other(&owner);
    int handled_a = 0, handled_b = 0, handled_other = 0;
    c.start_thread(&a, [&](VMRThread *) { ++handled_a; });
    c.start_thread(&b, [&](VMRThread *) { ++handled_b; });
    c.start_thread(&other, [&](VMRThread *) { ++handled_other; });
    // Made after the three starts, so it sees only what detaching writes.
    LogCapture cap;
    // The gates are still closed, so no task can finish before it is detached. The unknown id is
    // passed over, and so is the empty list in the next call.
    c.disconnect_vmr_threads({a.thread_id(), b.thread_id(), 99999});
    c.disconnect_vmr_threads({});
    QCOMPARE(cap.count(QStringLiteral("Disconnecting thread on_finished event GateThread id: %1").arg(a.thread_id())), 1);
    QCOMPARE(cap.count(u"Disconnecting thread"_qs), 1); // b is not verbose
    for (GateThread *t : {&a, &b, &other})
        t->release = true;
    QTRY_VERIFY(c.registered_ids().isEmpty());
    QCOMPARE(handled_a + handled_b, 0);
    // A detached task is still followed to its end: it leaves the registry and is purged like a
    // task that never had a handler.
    QCOMPARE(a.purged + b.purged, 2);
    QCOMPARE(handled_other, 1);
}

void TstThreadCoordinator::shutdown_stops_cooperative_and_leaves_stuck_tasks_to_the_end()
{
    ThreadCoordinator c;
    {
        LogCapture cap;
        // With nothing registered there is nobody to wait for, but the call still writes its line.
        c.kill_running_threads();
        QVERIFY(cap.contains(u"Killing active threads"_qs, LogLevel::DEBUG));
    }
    QObject owner;
    GateThread ended(&owner), coop1(&owner), coop2(&owner);
    HeldThread stuck(&owner);
    ended.release = true;
    c.start_thread(&ended, nullptr);
    QVERIFY(ended.join(QDeadlineTimer(velmora_test::wait_ms()))); // finished, completion not yet delivered
    c.start_thread(&coop1, nullptr);
    c.start_thread(&stuck, nullptr);
    c.start_thread(&coop2, nullptr);
    QTRY_VERIFY(coop1.isRunning() && coop2.isRunning() && stuck.isRunning());

    LogCapture cap;
    QElapsedTimer took;
    took.start();
    c.kill_running_threads(); // as at the end of the process: no event loop runs now
    const qint64 ms = took.elapsed();

    QVERIFY(!coop1.isRunning() && !coop2.isRunning());
    // The stuck one is not cut off: it runs on, asked to stop, until the program's end.
    QVERIFY(stuck.isRunning());
    QVERIFY(stuck.interruption_was_requested());
    // The stuck task uses up the waiting time of about a second. The cooperative ones look for a
    // stop every millisecond and add next to nothing; the upper bound would show further long
    // waits piling up.
    QVERIFY2(ms >= 900 && ms < 2500, qPrintable(QString::number(ms)));
    const auto warnings = cap.records(LogLevel::WARNING);
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings[0].text.contains(QStringLiteral("HeldThread id: %1 did not stop").arg(stuck.thread_id())));
    QVERIFY(cap.records(LogLevel::ERROR).isEmpty());
    // No event loop ran during the call, so no completion was delivered: the stopped tasks are
    // still listed, in the order they were started.
    QCOMPARE(c.registered_ids(),
             (QList<quint64>{ended.thread_id(), coop1.thread_id(), stuck.thread_id(), coop2.thread_id()}));
    // The task is a local variable and heeds no stop request, so it must be released and joined
    // before it goes out of scope.
    stuck.release = true;
    QVERIFY(stuck.join(QDeadlineTimer(velmora_test::wait_ms())));
}

// The main window is every task's Qt parent: a task still running once the shutdown gave up
// on it, or when the window goes without one, leaves the window's children and is joined at
// the program's end, so the window's end destroys no running thread (which aborts).
void TstThreadCoordinator::task_running_past_shutdown_outlives_its_parent()
{
    ThreadCoordinator c;
    // The held task never stops by itself, so the whole wait is spent on it; a short one keeps the
    // test quick.
    c.shutdown_wait_msec = 50;
    QObject owner;
    auto *window = new QObject;
    auto *held = new HeldThread(&owner);
    auto *ended = new GateThread(&owner);
    // A plain object takes the place of the main window. The tasks are on the heap because a Qt
    // parent deletes its children.
    held->setParent(window);
    ended->setParent(window);
    ended->release = true;
    c.start_thread(held, nullptr);
    c.start_thread(ended, nullptr);
    QVERIFY(ended->join(QDeadlineTimer(velmora_test::wait_ms())));
    QTRY_VERIFY(held->isRunning());

    c.kill_running_threads();
    QVERIFY(held->isRunning());
    QVERIFY(held->interruption_was_requested());
    QCOMPARE(held->parent(), nullptr);
    // Already ended, so it keeps its parent and is deleted along with the window.
    QCOMPARE(ended->parent(), window);

    // Without the shutdown: the window's own end leaves a running child too.
    auto *second = new HeldThread(&owner);
    second->setParent(window);
    c.start_thread(second, nullptr);
    QTRY_VERIFY(second->isRunning());
    // Takes the window's children directly, with no coordinator involved, and asks the running one
    // to stop as the shutdown does.
    VMRThread::outlive_owner_all(window);
    QCOMPARE(second->parent(), nullptr);
    QVERIFY(second->interruption_was_requested());
    // Deletes only the ended task with it; the two running ones have no parent any more.
    delete window;

    // Once ended each goes by itself.
    const QPointer<VMRThread> watch_held(held), watch_second(second);
    held->release = true;
    second->release = true;
    // Nobody here deletes the two tasks. The pointers turn null once the objects have gone, and
    // this wait runs the event loop meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(watch_held.isNull() && watch_second.isNull(), velmora_test::wait_ms());
}

namespace {
const char *NO_THREADS_ENV = "VELMORA_TEST_NO_THREADS";
constexpr int HANDLED_WITH_REASON = 0;

// The child's side: every thread the process limit allows is taken, then a task is started.
int start_without_threads(int &argc, char **argv)
{
    // As root the limit does not hold: a user no other process runs as.
    if (::getuid() == 0) {
        // The process limit is counted per user, so the id is derived from the process id: 1234567
        // gives 234567.
        const uid_t uid = uid_t(200000 + ::getpid() % 100000);
        // Groups come first and the user last, because once root is given up the process may no
        // longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return 2;
    }
    // Soft and hard limit alike. Threads count towards it too, which is what makes starting one
    // fail.
    const rlimit lim{8, 8};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0)
        return 2;
    QCoreApplication app(argc, argv);
    std::optional<velmoratest::ThreadsHeld> held(std::in_place);
    int rc = 3;
    {
        ThreadCoordinator c;
        QObject owner;
        GateThread t(&owner);
        // Should a thread be made after all, the body ends at once and the success leads to code 3
        // instead of a hang.
        t.release = true;
        QString told;
        bool handled = false;
        c.start_thread(&t, [&](VMRThread *th) {
            handled = true;
            told = th->op_result.msg.value_or(QString());
        });
        // The handler arrives through the event loop, and no exec() runs here, so events are
        // handled in short turns until it has been called or the time is up.
        QDeadlineTimer deadline(velmora_test::wait_ms());
        while (!handled && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The parent process reads this line to check the wording of the reason.
        std::printf("%s\n", qPrintable(told));
        if (handled && !t.success() && told.contains(QLatin1String("could not start")))
            rc = HANDLED_WITH_REASON;
        else if (!handled)
            rc = 4;
    }
    // Gives the held threads back only after the coordinator and the task are gone, so the
    // shortage lasts for the whole attempt.
    held.reset();
    return rc;
}
} // namespace

// A task the system makes no thread for (a process limit) fails with the reason, and its
// handler is told as after any failure; the program goes on.
void TstThreadCoordinator::task_without_a_thread_fails_to_its_handler()
{
    // Done in a child process because an unprivileged process cannot raise a lowered hard limit
    // again, nor return to root, and the other tests need their threads.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(NO_THREADS_ENV), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(velmora_test::wait_ms()));
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    // A crash would show here: the program must live through the missing thread, not just report
    // it.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == HANDLED_WITH_REASON,
             qPrintable(QString::number(child.exitCode()) + u' ' + out + QString::fromLocal8Bit(child.readAllStandardError())));
    // The task's own error message, "failed", comes first and the reason follows it.
    QVERIFY2(out.contains(QLatin1String("failed: A thread (GateThread) could not start: ")), qPrintable(out));
}

int main(int argc, char **argv)
{
    // Decided before any application object exists, since the child lowers its limit first and
    // then makes its own, and a process may have only one.
    if (qEnvironmentVariableIsSet(NO_THREADS_ENV))
        return start_without_threads(argc, argv);
    QCoreApplication app(argc, argv);
    TstThreadCoordinator t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_thread_coordinator.moc"
