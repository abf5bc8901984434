#include "core/base/secret_store.h"

#include "core/base/log_manager.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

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

SecretStore::SecretStore() = default;

SecretStore::~SecretStore()
{
    if (m_thread) {
        m_thread->quit();
        m_thread->wait(2000);
    }
}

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
    std::function<void(const QString &)> notice;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_available)
            return;
        m_available = false;
        if (m_notice && !m_notice_given) {
            m_notice_given = true;
            notice = m_notice;
        } else if (!m_notice_given) {
            m_notice_pending = true;
        }
    }
    get_logger().warning(UNAVAILABLE_TEXT + QStringLiteral(" (") + why + QLatin1Char(')'));
    if (notice)
        notice(UNAVAILABLE_TEXT);
}

SecretStore::Answer SecretStore::run(Op op, const QString &key, const QString &secret)
{
    Answer answer;
    if (!QCoreApplication::instance()) {
        answer.error = QKeychain::NoBackendAvailable;
        answer.error_text = QStringLiteral("no application object");
        return answer;
    }
    QObject *executor = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_thread) {
            m_thread = new QThread;
            m_thread->setObjectName(QStringLiteral("secret-store"));
            m_executor = new QObject;
            m_executor->moveToThread(m_thread);
            m_thread->start();
        }
        // Read under the lock that the first caller made it under.
        executor = m_executor;
    }
    auto pending = std::make_shared<Pending>();
    // The call is handed to the store's thread through Qt's event queue, whose lock the thread
    // checker cannot see; this lock makes the hand-off of its captures visible to it.
    static std::mutex handoff;
    std::unique_lock<std::mutex> handing(handoff);
    QMetaObject::invokeMethod(
        executor,
        [op, key, secret, pending] {
            { std::lock_guard<std::mutex> handed(handoff); }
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
            QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job *j) {
                {
                    QMutexLocker lock(&pending->mutex);
                    pending->error = j->error();
                    pending->error_text = j->errorString();
                    if (auto *r = qobject_cast<QKeychain::ReadPasswordJob *>(j))
                        pending->data = r->textData();
                }
                pending->done.release();
            });
            job->start();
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

std::optional<QString> SecretStore::read(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_session.find(key);
        if (it != m_session.end())
            return it->second;
        if (!m_available)
            return std::nullopt;
    }
    const Answer a = run(Op::Read, key, QString());
    if (a.error == QKeychain::NoError)
        return a.data;
    if (a.error != QKeychain::EntryNotFound)
        mark_unavailable(a.error_text);
    return std::nullopt;
}

bool SecretStore::write(const QString &key, const QString &secret)
{
    if (is_available()) {
        const Answer a = run(Op::Write, key, secret);
        if (a.error == QKeychain::NoError) {
            QMutexLocker lock(&m_mutex);
            m_session.erase(key);
            return true;
        }
        mark_unavailable(a.error_text);
    }
    QMutexLocker lock(&m_mutex);
    m_session[key] = secret;
    return false;
}

void SecretStore::remove(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        m_session.erase(key);
    }
    if (!is_available())
        return;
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
