#include "core/base/thread_stops.h"

#include "core/base/vmr_error.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace velmoracore {

namespace {

struct Stop {
    int id;
    std::string name;
    ThreadStop stop;
};

struct Registry {
    std::mutex mutex;
    bool ended = false;
    int last_id = 0;
    std::vector<Stop> stops;
};

// Never destroyed: threads register from anywhere, at any time.
Registry &registry()
{
    static auto *r = new Registry;
    return *r;
}

// A process whose main did not end its threads (a tool, a test's own main) still has them
// stopped as its application object ends, before the static objects go.
void stop_at_application_end()
{
    std::string left;
    if (!stop_threads(ThreadClock::now() + std::chrono::seconds(15), &left)) {
        std::fprintf(stderr, "velmora: %s still running as the application object ends\n", left.c_str());
        std::fflush(stderr);
    }
}

void watch_application_end() { qAddPostRoutine(stop_at_application_end); }

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watch_application_end)

QString thread_start_failure(const std::string &name, const std::system_error &e)
{
    const int code = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                         ? e.code().value()
                         : 0;
    return QStringLiteral("A thread (%1) could not start: %2")
        .arg(QString::fromStdString(name), code ? QString::fromLocal8Bit(std::strerror(code)) : QString::fromLocal8Bit(e.what()));
}

namespace {
thread_local QString t_qt_thread_refusal;
}

void note_qt_thread_refusal(const QString &why) { t_qt_thread_refusal = why; }

QString last_qt_thread_refusal() { return t_qt_thread_refusal; }

void start_qthread(QThread &thread, const std::string &name)
{
    note_qt_thread_refusal({});
    thread.start();
    if (thread.isRunning() || thread.isFinished())
        return;
    // Qt's own reason, else one asked of a thread made now (the room may have come back).
    const QString qt_why = last_qt_thread_refusal();
    QString why = QStringLiteral("A thread (%1) could not start: %2")
                      .arg(QString::fromStdString(name), qt_why.isEmpty() ? QStringLiteral("the system made none") : qt_why);
    if (qt_why.isEmpty()) {
        try {
            std::thread([] {}).join();
        } catch (const std::system_error &e) {
            why = thread_start_failure(name, e);
        }
    }
    throw SystemError(why);
}

int add_thread_stop(const std::string &name, ThreadStop stop)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.ended)
        return 0;
    r.stops.push_back({++r.last_id, name, std::move(stop)});
    return r.last_id;
}

void remove_thread_stop(int id)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.stops, [id](const Stop &s) { return s.id == id; });
}

bool threads_ended()
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return r.ended;
}

bool stop_threads(ThreadClock::time_point deadline, std::string *still_running)
{
    Registry &r = registry();
    std::vector<Stop> stops;
    {
        std::lock_guard lock(r.mutex);
        r.ended = true;
        stops.swap(r.stops);
    }
    // The stops run without the lock: a stop may wait for a thread that registers meanwhile.
    std::vector<Stop> left;
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
        if (!it->stop(deadline))
            left.push_back(std::move(*it));
    }
    if (left.empty())
        return true;
    std::lock_guard lock(r.mutex);
    for (auto &s : left) {
        if (still_running) {
            if (!still_running->empty())
                *still_running += ", ";
            *still_running += s.name;
        }
        r.stops.push_back(std::move(s));
    }
    return false;
}

int end_threads(int exit_code, std::chrono::milliseconds wait)
{
    std::string left;
    if (stop_threads(ThreadClock::now() + wait, &left))
        return exit_code;
    std::fprintf(stderr, "velmora: %s still running as the program ends; it ends at once\n", left.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code);
}

ThreadGroup::ThreadGroup(std::string name, std::function<void()> tell_stop, std::function<int()> unwaited)
    : m_name(std::move(name)), m_tell_stop(std::move(tell_stop)), m_unwaited(std::move(unwaited))
{
}

void ThreadGroup::join_done_locked()
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->done) {
            // Once every thread counted itself out (its peers it took joined before that).
            if (it->thread.joinable())
                it->thread.join();
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

ThreadGroup::~ThreadGroup()
{
    end_until(ThreadClock::time_point::max());
    std::lock_guard lock(m_mutex);
    if (m_stop_id)
        remove_thread_stop(m_stop_id);
}

bool ThreadGroup::start(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    if (!m_stop_id) {
        m_stop_id = add_thread_stop(m_name, [this](ThreadClock::time_point deadline) { return end_until(deadline); });
        if (!m_stop_id) {
            m_closed = true;
            return false;
        }
    }
    auto it = m_entries.emplace(m_entries.end());
    try {
        // The thread waits for this lock before it counts itself out, so it finds its entry set.
        it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
            pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
            try {
                fn();
            } catch (...) {
            }
            fn = nullptr; // what it holds goes before the thread counts itself out
            // The threads that ended before it are joined here, never by start()'s caller
            // (the UI thread, a worker's main thread): an exit may wait.
            std::list<Entry> ended;
            {
                std::lock_guard done_lock(m_mutex);
                for (auto e = m_entries.begin(); e != m_entries.end();) {
                    const auto next = std::next(e);
                    if (e->done)
                        ended.splice(ended.end(), m_entries, e);
                    e = next;
                }
            }
            for (Entry &e : ended)
                if (e.thread.joinable())
                    e.thread.join();
            {
                std::lock_guard done_lock(m_mutex);
                it->done = true;
                --m_running;
            }
            m_cv.notify_all();
        });
    } catch (const std::system_error &e) {
        // No room for another thread (a process limit, the address space): the caller refuses.
        m_entries.erase(it);
        throw SystemError(thread_start_failure(m_name, e));
    } catch (...) {
        m_entries.erase(it);
        throw;
    }
    ++m_running;
    return true;
}

bool ThreadGroup::end_until(ThreadClock::time_point deadline)
{
    std::function<void()> tell;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        tell.swap(m_tell_stop);
    }
    if (tell)
        tell();
    std::unique_lock lock(m_mutex);
    const auto ended = [this] { return m_running == 0; };
    if (m_unwaited && deadline != ThreadClock::time_point::max()) {
        // The count of unwaited threads changes without this lock: asked again every 20 ms.
        while (!ended()) {
            lock.unlock();
            const int unwaited = m_unwaited();
            lock.lock();
            if (ended())
                break;
            if (m_running <= unwaited || ThreadClock::now() >= deadline)
                return false;
            m_cv.wait_until(lock, std::min(deadline, ThreadClock::now() + std::chrono::milliseconds(20)), ended);
        }
    } else if (deadline == ThreadClock::time_point::max()) {
        m_cv.wait(lock, ended);
    } else if (!m_cv.wait_until(lock, deadline, ended)) {
        return false;
    }
    join_done_locked();
    return true;
}

int ThreadGroup::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

} // namespace velmoracore
