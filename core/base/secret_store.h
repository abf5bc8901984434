#pragma once

#include <QMutex>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QThread;
class QObject;

namespace velmoracore {

// Tokens, saved passwords and keys, kept in the desktop's secret service (through
// QtKeychain), never in a settings file or a log line. Without a secret service a secret
// lives in memory for this run only, and the user is told once.
// Every operation blocks its caller until the service answers (at most timeout_msecs); the
// service is always spoken to from one thread of the store's own.
class SecretStore {
public:
    static inline const QString SERVICE = QStringLiteral("Velmora AI");
    static inline const QString UNAVAILABLE_TEXT =
        QStringLiteral("No secret store is available: logins and keys are kept for this run only.");

    SecretStore();
    ~SecretStore();
    SecretStore(const SecretStore &) = delete;
    SecretStore &operator=(const SecretStore &) = delete;

    // The secret stored under the key; none when there is none (or the store cannot answer).
    std::optional<QString> read(const QString &key);
    // Stores the secret. True when the secret service holds it; false: kept for this run.
    bool write(const QString &key, const QString &secret);
    // Forgets the secret, here and in the secret service.
    void remove(const QString &key);
    // False once the secret service failed to answer in this run.
    bool is_available() const;

    // Called once per run, on the thread that found the store missing, with UNAVAILABLE_TEXT
    // (set by the application to tell the user; a notice found before it is set is passed on
    // when it is set).
    void set_unavailable_notice(std::function<void(const QString &)> notice);

    int timeout_msecs = 15000;

private:
    enum class Op { Read, Write, Remove };
    struct Answer {
        bool done = false;
        int error = 0;
        QString error_text;
        QString data;
    };
    Answer run(Op op, const QString &key, const QString &secret);
    void mark_unavailable(const QString &why);

    mutable QMutex m_mutex;
    std::map<QString, QString> m_session; // secrets kept for this run
    bool m_available = true;
    bool m_notice_pending = false;
    bool m_notice_given = false;
    std::function<void(const QString &)> m_notice;
    QThread *m_thread = nullptr;
    QObject *m_executor = nullptr;
};

// The process-wide store (never destroyed: its thread lives until the process ends).
SecretStore &secret_store_glbl();

} // namespace velmoracore
