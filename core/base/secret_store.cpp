#include "core/base/secret_store.h"

#include "core/base/log_manager.h"
#include "core/base/thread_stops.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <mutex>

#include <qt6keychain/keychain.h>

namespace velmoracore {

namespace {
// Shared with the job, which may answer after its caller gave up waiting.
struct Pending {
    QSemaphore done;
    QMutex mutex;
    int error = 0;
    QString error_text;
    QString data;
};
} // namespace

SecretStore::SecretStore()
    : m_open_posts(std::make_shared<QSemaphore>(0)),
      m_threads(std::make_unique<ThreadGroup>("vm-secret-store", [this] { tell_thread_to_stop(); }))
{
}

// The thread is told to stop and joined.
SecretStore::~SecretStore() = default;

int SecretStore::service_requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_service_requests;
}

QStringList SecretStore::main_thread_waits() const
{
    QMutexLocker lock(&m_mutex);
    return m_main_thread_waits;
}

void SecretStore::set_main_thread_wait_observer(std::function<void(const QString &key)> observer)
{
    QMutexLocker lock(&m_mutex);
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
    QMutexLocker lock(&m_mutex);
    return m_available;
}

void SecretStore::set_unavailable_notice(std::function<void(const QString &)> notice)
{
    bool give = false;
    {
        QMutexLocker lock(&m_mutex);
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
        QMutexLocker lock(&m_mutex);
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
        QMutexLocker lock(&m_mutex);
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
    QMutexLocker lock(&m_mutex);
    m_scripted = std::move(service);
}

void SecretStore::reset_for_tests()
{
    QMutexLocker lock(&m_mutex);
    m_session.clear();
    m_answers.clear();
    m_available = true;
    m_notice_pending = false;
    m_notice_given = false;
    m_main_thread_waits.clear();
}

std::optional<std::optional<QString>> SecretStore::cached(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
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
        QMutexLocker lock(&m_mutex);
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
    QSemaphore ready;
    QObject *executor = nullptr; // never freed: a caller may still post to it at the end
    QEventLoop *loop = nullptr;
    QThread *thread = nullptr;
};

namespace {
void run_store_loop(StoreLoop &state)
{
    QEventLoop loop;
    state.executor = new QObject;
    state.loop = &loop;
    state.thread = QThread::currentThread();
    state.ready.release();
    loop.exec();
}
} // namespace

QObject *SecretStore::executor()
{
    std::shared_ptr<StoreLoop> state;
    {
        QMutexLocker lock(&m_mutex);
        if (m_thread_ended)
            return nullptr;
        if (!m_loop) {
            auto made = std::make_shared<StoreLoop>();
            // Stopped and joined before main returns: a job that ends (it logs) while the
            // program's static objects are destroyed corrupts the heap.
            if (!m_threads->start([made] { run_store_loop(*made); }))
                return nullptr;
            m_loop = made;
        }
        ++m_service_requests;
        state = m_loop;
    }
    // Until its loop runs.
    state->ready.acquire();
    state->ready.release();
    return state->executor;
}

void SecretStore::tell_thread_to_stop()
{
    std::shared_ptr<StoreLoop> state;
    {
        QMutexLocker lock(&m_mutex);
        m_thread_ended = true;
        state = m_loop;
    }
    if (!state)
        return;
    state->ready.acquire();
    state->ready.release();
    // A scripted service may watch for the request; the desktop's jobs end with the loop.
    state->thread->requestInterruption();
    QEventLoop *loop = state->loop;
    QMetaObject::invokeMethod(state->executor, [loop] { loop->quit(); }, Qt::QueuedConnection);
}

// The answer when the store's thread has ended with the program.
SecretStore::ServiceAnswer SecretStore::ended_answer()
{
    return ServiceAnswer{QKeychain::NoBackendAvailable, QStringLiteral("the program is ending"), QString()};
}

SecretStore::Answer SecretStore::run(Op op, const QString &key, const QString &secret)
{
    Answer answer;
    if (!QCoreApplication::instance()) {
        answer.error = QKeychain::NoBackendAvailable;
        answer.error_text = QStringLiteral("no application object");
        return answer;
    }
    QObject *store_thread = executor();
    if (!store_thread) {
        const ServiceAnswer a = ended_answer();
        answer.error = a.error;
        answer.error_text = a.error_text;
        return answer;
    }
    auto pending = std::make_shared<Pending>();
    std::unique_lock<std::mutex> handing(handoff_lock());
    QMetaObject::invokeMethod(
        store_thread,
        [this, op, key, secret, pending] {
            { std::lock_guard<std::mutex> handed(handoff_lock()); }
            start_on_store_thread(op, key, secret, [pending](const ServiceAnswer &a) {
                {
                    QMutexLocker lock(&pending->mutex);
                    pending->error = a.error;
                    pending->error_text = a.error_text;
                    pending->data = a.data;
                }
                pending->done.release();
            });
        },
        Qt::QueuedConnection);
    handing.unlock();
    if (!pending->done.tryAcquire(1, timeout_msecs)) {
        answer.error = QKeychain::OtherError;
        answer.error_text = QStringLiteral("no answer within %1 s").arg(timeout_msecs / 1000);
        return answer;
    }
    QMutexLocker lock(&pending->mutex);
    answer.done = true;
    answer.error = pending->error;
    answer.error_text = pending->error_text;
    answer.data = pending->data;
    return answer;
}

bool SecretStore::flush(int msecs)
{
    std::shared_ptr<QSemaphore> ended;
    int posted = 0;
    {
        QMutexLocker lock(&m_mutex);
        ended = m_open_posts;
        posted = m_posted;
        m_posted = 0;
        m_open_posts = std::make_shared<QSemaphore>(0);
    }
    if (posted == 0)
        return true;
    if (ended->tryAcquire(posted, msecs))
        return true;
    get_logger().warning(QStringLiteral("The secret store had not answered every change at shutdown"));
    return false;
}

void SecretStore::post(Op op, const QString &key, const QString &secret)
{
    QObject *store_thread = executor();
    std::shared_ptr<QSemaphore> ended;
    {
        QMutexLocker lock(&m_mutex);
        ++m_posted;
        ended = m_open_posts;
    }
    auto answered = [this, op, key, secret, ended](const ServiceAnswer &a) {
        struct End {
            QSemaphore &s;
            ~End() { s.release(); }
        } end{*ended};
        const int e = a.error;
        if (e == QKeychain::NoError || (op == Op::Remove && (e == QKeychain::EntryNotFound || e == QKeychain::CouldNotDeleteEntry)))
            return;
        mark_unavailable(a.error_text);
        if (op == Op::Write) {
            {
                QMutexLocker lock(&m_mutex);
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
    if (!store_thread) {
        answered(ended_answer());
        return;
    }
    std::unique_lock<std::mutex> handing(handoff_lock());
    QMetaObject::invokeMethod(
        store_thread,
        [this, op, key, secret, answered = std::move(answered)] {
            { std::lock_guard<std::mutex> handed(handoff_lock()); }
            start_on_store_thread(op, key, secret, answered);
        },
        Qt::QueuedConnection);
}

std::optional<QString> SecretStore::read(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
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
            QMutexLocker lock(&m_mutex);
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
        QMutexLocker lock(&m_mutex);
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
                QMutexLocker lock(&m_mutex);
                m_session[key] = secret;
                m_answers.erase(key);
            }
            tell_kept_for_run();
            return false;
        }
        // Known at once; the service is told from the store's thread, in order. Should it
        // refuse, the secret is kept for this run and the user told then.
        {
            QMutexLocker lock(&m_mutex);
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
            QMutexLocker lock(&m_mutex);
            m_session.erase(key);
            m_answers[key] = secret;
            return true;
        }
        mark_unavailable(a.error_text);
    }
    {
        QMutexLocker lock(&m_mutex);
        m_session[key] = secret;
        m_answers.erase(key);
    }
    tell_kept_for_run();
    return false;
}

void SecretStore::remove(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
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
