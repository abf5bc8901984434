#pragma once

// A scripted secret service that takes its time, for tests that the UI thread never waits on
// the secret store. It holds secrets in memory. Each request first posts a probe to the UI
// thread and waits for it to run (at most 10 s), then takes a further 300 ms: a request during
// which the probe never ran had the UI thread waiting on it (blocked()). The store itself
// records every read made on the UI thread that had to ask the service
// (SecretStore::main_thread_waits()), whichever path made it.
//
//   velmoratest::SlowSecretStore store;
//   velmoracore::secret_store_glbl().set_scripted_service(store.service());

#include "core/base/secret_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>
#include <QMetaObject>
#include <QMutex>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

#include <qt6keychain/keychain.h>

namespace velmoratest {

class SlowSecretStore {
public:
    using SecretStore = velmoracore::SecretStore;

    SecretStore::ScriptedService service()
    {
        return [this](SecretStore::Op op, const QString &key, const QString &secret) {
            auto probe = std::make_shared<std::atomic<bool>>(false);
            QMetaObject::invokeMethod(qApp, [probe] { *probe = true; }, Qt::QueuedConnection);
            QDeadlineTimer deadline(10000);
            while (!*probe && !deadline.hasExpired())
                QThread::msleep(5);
            QThread::msleep(300);
            QMutexLocker lock(&m_mutex);
            ++m_requests;
            if (op == SecretStore::Op::Read)
                m_reads << key;
            if (!*probe)
                m_blocked << key;
            SecretStore::ServiceAnswer a;
            if (op == SecretStore::Op::Write)
                m_held[key] = secret;
            else if (op == SecretStore::Op::Remove ? !m_held.remove(key) : !m_held.contains(key))
                a.error = QKeychain::EntryNotFound;
            else if (op == SecretStore::Op::Read)
                a.data = m_held.value(key);
            return a;
        };
    }
    void put(const QString &key, const QString &secret)
    {
        QMutexLocker lock(&m_mutex);
        m_held[key] = secret;
    }
    std::optional<QString> held(const QString &key) const
    {
        QMutexLocker lock(&m_mutex);
        return m_held.contains(key) ? std::optional<QString>(m_held.value(key)) : std::nullopt;
    }
    QStringList blocked() const
    {
        QMutexLocker lock(&m_mutex);
        return m_blocked;
    }
    int requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    // The keys of the reads answered, in order.
    QStringList reads() const
    {
        QMutexLocker lock(&m_mutex);
        return m_reads;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_held.clear();
        m_blocked.clear();
        m_reads.clear();
        m_requests = 0;
    }

private:
    mutable QMutex m_mutex;
    QMap<QString, QString> m_held;
    QStringList m_blocked;
    QStringList m_reads;
    int m_requests = 0;
};

} // namespace velmoratest
