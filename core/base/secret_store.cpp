#include "core/base/secret_store.h"

#include "core/base/log_manager.h"
#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <qt6keychain/keychain.h>

namespace velmoracore {

// One operation handed to the store's thread. It is answered once: by the service, by its
// caller's time-out, or by the program's end, whichever comes first; later answers are dropped.
struct StoreJob {
    std::uint64_t id = 0;
    std::mutex mutex;
    std::function<void(const SecretStore::ServiceAnswer &)> done;

    // True for the answer that counted.
    bool answer(const SecretStore::ServiceAnswer &a)
    {
        std::function<void(const SecretStore::ServiceAnswer &)> d;
        {
            std::lock_guard lock(mutex);
            d.swap(done);
        }
        if (!d)
            return false;
        d(a);
        return true;
    }
};

namespace {
// What a waiting caller is told; shared with the job, which may answer after it gave up.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    SecretStore::ServiceAnswer answer;
};
} // namespace

SecretStore::SecretStore()
    : m_threads(std::make_unique<ThreadGroup>("vm-secret-store", [this] { tell_thread_to_stop(); }))
{
}

// The thread is told to stop and joined.
SecretStore::~SecretStore() = default;

int SecretStore::service_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_service_requests;
}

QStringList SecretStore::main_thread_waits() const
{
    std::lock_guard lock(m_mutex);
    return m_main_thread_waits;
}

void SecretStore::set_main_thread_wait_observer(std::function<void(const QString &key)> observer)
{
    std::lock_guard lock(m_mutex);
    m_wait_observer = std::move(observer);
}

namespace {
bool on_main_thread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
} // namespace

bool SecretStore::is_available() const
{
    std::lock_guard lock(m_mutex);
    return m_available;
}

void SecretStore::set_unavailable_notice(std::function<void(const QString &)> notice)
{
    bool give = false;
    {
        std::lock_guard lock(m_mutex);
        m_notice = std::move(notice);
        if (m_notice_pending && m_notice && !m_notice_given) {
            m_notice_given = true;
            m_notice_pending = false;
            give = true;
        }
    }
    if (give)
        m_notice(UNAVAILABLE_TEXT);
}

void SecretStore::mark_unavailable(const QString &why)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_available)
            return;
        m_available = false;
    }
    get_logger().warning(QStringLiteral("No secret store is available: secrets are kept for this run only (") + why +
                         QLatin1Char(')'));
}

void SecretStore::tell_kept_for_run()
{
    std::function<void(const QString &)> notice;
    {
        std::lock_guard lock(m_mutex);
        if (m_notice_given)
            return;
        if (m_notice) {
            m_notice_given = true;
            notice = m_notice;
        } else {
            m_notice_pending = true;
        }
    }
    if (!notice)
        return;
    if (on_main_thread()) {
        notice(UNAVAILABLE_TEXT);
    } else if (auto *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [notice] { notice(UNAVAILABLE_TEXT); }, Qt::QueuedConnection);
    }
}

void SecretStore::set_scripted_service(ScriptedService service)
{
    std::lock_guard lock(m_mutex);
    m_scripted = std::move(service);
}

void SecretStore::reset_for_tests()
{
    std::lock_guard lock(m_mutex);
    m_session.clear();
    m_answers.clear();
    m_available = true;
    m_notice_pending = false;
    m_notice_given = false;
    m_main_thread_waits.clear();
}

std::optional<std::optional<QString>> SecretStore::cached(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_session.find(key);
    if (it != m_session.end())
        return std::optional<QString>(it->second);
    const auto known = m_answers.find(key);
    if (known != m_answers.end())
        return known->second;
    if (!m_available)
        return std::optional<QString>();
    return std::nullopt;
}

namespace {

// Calls are handed to the store's thread through Qt's event queue, whose lock the thread
// checker cannot see; this lock, held around the hand-off and taken by the call as it starts,
// makes the hand-off of its captures visible to it.
std::mutex &handoff_lock()
{
    static std::mutex m;
    return m;
}

} // namespace

// A job of the secret service for one operation on one key; never falls back to a plain file.
QKeychain::Job *SecretStore::make_job(Op op, const QString &key, const QString &secret)
{
    QKeychain::Job *job = nullptr;
    if (op == Op::Read) {
        job = new QKeychain::ReadPasswordJob(SERVICE);
    } else if (op == Op::Write) {
        auto *w = new QKeychain::WritePasswordJob(SERVICE);
        w->setTextData(secret);
        job = w;
    } else {
        job = new QKeychain::DeletePasswordJob(SERVICE);
    }
    job->setKey(key);
    job->setInsecureFallback(false);
    return job;
}

void SecretStore::start_on_store_thread(Op op, const QString &key, const QString &secret,
                                        std::function<void(const ServiceAnswer &)> done)
{
    ScriptedService scripted;
    {
        std::lock_guard lock(m_mutex);
        scripted = m_scripted;
    }
    if (scripted) {
        done(scripted(op, key, secret));
        return;
    }
    QKeychain::Job *job = make_job(op, key, secret);
    QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)](QKeychain::Job *j) {
        ServiceAnswer a{int(j->error()), j->errorString(), QString()};
        if (auto *r = qobject_cast<QKeychain::ReadPasswordJob *>(j))
            a.data = r->textData();
        done(a);
    });
    job->start();
}

// The store's thread: an event loop on a thread the program's end joins (a QThread's own
// thread cannot be joined; it still runs for a moment after wait() returns).
struct StoreLoop {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    QObject *executor = nullptr; // never freed: a caller may still post to it at the end
    QEventLoop *loop = nullptr;
    QThread *thread = nullptr;

    void wait_ready()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return ready; });
    }
};

namespace {
void run_store_loop(StoreLoop &state)
{
    QEventLoop loop;
    {
        std::lock_guard lock(state.mutex);
        state.executor = new QObject;
        state.loop = &loop;
        state.thread = QThread::currentThread();
        state.ready = true;
    }
    state.cv.notify_all();
    loop.exec();
}
} // namespace

QObject *SecretStore::executor(const std::shared_ptr<StoreJob> &job, QString &why)
{
    std::shared_ptr<StoreLoop> state;
    {
        std::lock_guard lock(m_mutex);
        if (m_thread_ended)
            return nullptr;
        if (!m_loop) {
            auto made = std::make_shared<StoreLoop>();
            // Stopped and joined before main returns: a job that ends (it logs) while the
            // program's static objects are destroyed corrupts the heap.
            try {
                if (!m_threads->start([made] { run_store_loop(*made); }))
                    return nullptr;
            } catch (const VMRError &e) {
                why = e.message();
                return nullptr;
            }
            m_loop = made;
        }
        ++m_service_requests;
        job->id = ++m_last_job;
        m_open.emplace(job->id, job);
        state = m_loop;
    }
    // Until its loop runs.
    state->wait_ready();
    return state->executor;
}

void SecretStore::tell_thread_to_stop()
{
    std::shared_ptr<StoreLoop> state;
    std::map<std::uint64_t, std::shared_ptr<StoreJob>> open;
    {
        std::lock_guard lock(m_mutex);
        m_thread_ended = true;
        state = m_loop;
        open.swap(m_open);
    }
    // No one waits out a time-out for a job the end cuts short.
    for (const auto &[id, job] : open)
        job->answer(ended_answer());
    if (!state)
        return;
    state->wait_ready();
    // A scripted service may watch for the request; the desktop's jobs end with the loop.
    state->thread->requestInterruption();
    QEventLoop *loop = state->loop;
    std::lock_guard handing(handoff_lock());
    QMetaObject::invokeMethod(state->executor, [loop] {
        { std::lock_guard<std::mutex> handed(handoff_lock()); }
        loop->quit();
    }, Qt::QueuedConnection);
}

// The answer when the store's thread has ended with the program.
SecretStore::ServiceAnswer SecretStore::ended_answer()
{
    return ServiceAnswer{QKeychain::NoBackendAvailable, QStringLiteral("the program is ending"), QString()};
}

void SecretStore::hand_over(Op op, const QString &key, const QString &secret, const std::shared_ptr<StoreJob> &job)
{
    QString why;
    QObject *store_thread = executor(job, why);
    if (!store_thread) {
        ServiceAnswer a = ended_answer();
        if (!why.isEmpty())
            a.error_text = why;
        job->answer(a);
        return;
    }
    std::unique_lock<std::mutex> handing(handoff_lock());
    QMetaObject::invokeMethod(
        store_thread,
        [this, op, key, secret, job] {
            { std::lock_guard<std::mutex> handed(handoff_lock()); }
            start_on_store_thread(op, key, secret, [this, job](const ServiceAnswer &a) {
                {
                    std::lock_guard lock(m_mutex);
                    m_open.erase(job->id);
                }
                job->answer(a);
            });
        },
        Qt::QueuedConnection);
}

SecretStore::Answer SecretStore::run(Op op, const QString &key, const QString &secret)
{
    Answer answer;
    if (!QCoreApplication::instance()) {
        answer.error = QKeychain::NoBackendAvailable;
        answer.error_text = QStringLiteral("no application object");
        return answer;
    }
    auto pending = std::make_shared<Pending>();
    auto job = std::make_shared<StoreJob>();
    job->done = [pending](const ServiceAnswer &a) {
        {
            std::lock_guard lock(pending->mutex);
            pending->answer = a;
            pending->done = true;
        }
        pending->cv.notify_all();
    };
    hand_over(op, key, secret, job);
    const ServiceAnswer late{QKeychain::OtherError, QStringLiteral("no answer within %1 s").arg(timeout_msecs / 1000), QString()};
    bool waited_out = false;
    {
        std::unique_lock lock(pending->mutex);
        waited_out = !pending->cv.wait_for(lock, std::chrono::milliseconds(timeout_msecs), [&] { return pending->done; });
    }
    const bool timed_out = waited_out && job->answer(late);
    if (timed_out) {
        std::lock_guard lock(m_mutex);
        m_open.erase(job->id);
    }
    std::lock_guard lock(pending->mutex);
    answer.done = !timed_out;
    answer.error = pending->answer.error;
    answer.error_text = pending->answer.error_text;
    answer.data = pending->answer.data;
    return answer;
}

bool SecretStore::flush(int msecs)
{
    std::unique_lock lock(m_mutex);
    if (m_posts_answered.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return m_open_posts == 0; }))
        return true;
    lock.unlock();
    get_logger().warning(QStringLiteral("The secret store had not answered every change at shutdown"));
    return false;
}

void SecretStore::post(Op op, const QString &key, const QString &secret)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_open_posts;
    }
    auto job = std::make_shared<StoreJob>();
    job->done = [this, op, key, secret](const ServiceAnswer &a) {
        struct End {
            SecretStore &store;
            ~End()
            {
                {
                    std::lock_guard lock(store.m_mutex);
                    --store.m_open_posts;
                }
                store.m_posts_answered.notify_all();
            }
        } end{*this};
        const int e = a.error;
        if (e == QKeychain::NoError || (op == Op::Remove && (e == QKeychain::EntryNotFound || e == QKeychain::CouldNotDeleteEntry)))
            return;
        mark_unavailable(a.error_text);
        if (op == Op::Write) {
            {
                std::lock_guard lock(m_mutex);
                // Unless a later write or removal of the key came meanwhile.
                const auto known = m_answers.find(key);
                if (known == m_answers.end() || known->second != secret)
                    return;
                m_session[key] = secret;
                m_answers.erase(key);
            }
            tell_kept_for_run();
        }
    };
    hand_over(op, key, secret, job);
}

std::optional<QString> SecretStore::read(const QString &key)
{
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_session.find(key);
        if (it != m_session.end())
            return it->second;
        // What this run knows stays known when the service fails: a write still on its way
        // to a failing service is moved to the run's own secrets only as its failure comes.
        const auto known = m_answers.find(key);
        if (known != m_answers.end())
            return known->second;
        if (!m_available)
            return std::nullopt;
    }
    if (on_main_thread()) {
        std::function<void(const QString &)> observer;
        {
            std::lock_guard lock(m_mutex);
            m_main_thread_waits.append(key);
            observer = m_wait_observer;
        }
        get_logger().warning(QStringLiteral("The UI thread waits on the secret store for ") + key);
        if (observer)
            observer(key);
    }
    const Answer a = run(Op::Read, key, QString());
    if (a.error == QKeychain::NoError || a.error == QKeychain::EntryNotFound) {
        const std::optional<QString> value =
            a.error == QKeychain::NoError ? std::optional<QString>(a.data) : std::nullopt;
        std::lock_guard lock(m_mutex);
        m_answers[key] = value;
        return value;
    }
    mark_unavailable(a.error_text);
    return std::nullopt;
}

bool SecretStore::write(const QString &key, const QString &secret)
{
    if (on_main_thread()) {
        if (!is_available()) {
            {
                std::lock_guard lock(m_mutex);
                m_session[key] = secret;
                m_answers.erase(key);
            }
            tell_kept_for_run();
            return false;
        }
        // Known at once; the service is told from the store's thread, in order. Should it
        // refuse, the secret is kept for this run and the user told then.
        {
            std::lock_guard lock(m_mutex);
            m_answers[key] = secret;
            m_session.erase(key);
        }
        post(Op::Write, key, secret);
        return true;
    }
    return write_now(key, secret);
}

bool SecretStore::write_now(const QString &key, const QString &secret)
{
    if (is_available()) {
        const Answer a = run(Op::Write, key, secret);
        if (a.error == QKeychain::NoError) {
            std::lock_guard lock(m_mutex);
            m_session.erase(key);
            m_answers[key] = secret;
            return true;
        }
        mark_unavailable(a.error_text);
    }
    {
        std::lock_guard lock(m_mutex);
        m_session[key] = secret;
        m_answers.erase(key);
    }
    tell_kept_for_run();
    return false;
}

void SecretStore::remove(const QString &key)
{
    {
        std::lock_guard lock(m_mutex);
        m_session.erase(key);
        m_answers[key] = std::nullopt;
    }
    if (!is_available())
        return;
    if (on_main_thread()) {
        post(Op::Remove, key, QString());
        return;
    }
    remove_now(key);
}

void SecretStore::remove_now(const QString &key)
{
    const Answer a = run(Op::Remove, key, QString());
    if (a.error != QKeychain::NoError && a.error != QKeychain::EntryNotFound && a.error != QKeychain::CouldNotDeleteEntry)
        mark_unavailable(a.error_text);
}

SecretStore &secret_store_glbl()
{
    static SecretStore *store = new SecretStore;
    return *store;
}

} // namespace velmoracore
