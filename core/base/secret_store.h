#pragma once

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QObject;
namespace QKeychain {
class Job;
}

namespace velmoracore {

class ThreadGroup;
struct StoreLoop;
struct StoreJob;

// Tokens, saved passwords and keys, kept in the desktop's secret service (through
// QtKeychain), never in a settings file or a log line. Without a secret service a secret
// lives in memory for this run only, and the user is told once.
// The service is always spoken to from one thread of the store's own. Its answers are kept:
// a key read once (or written or removed) is answered from memory after that. A write or
// removal asked on the application's main thread is handed to the store's thread without
// waiting (the UI never waits on the service); elsewhere an operation blocks its caller until
// the service answers (at most timeout_msecs). The main thread reads only through cached()
// (or a task). A job still open when the program ends its threads is answered at once, as
// the service missing.
class SecretStore {
public:
    enum class Op { Read, Write, Remove };
    // What the service said to one operation (error: a QKeychain::Error; data: a read's secret).
    struct ServiceAnswer {
        int error = 0;
        QString error_text;
        QString data;
    };
    // Tests stand in for the secret service: called on the store's thread for each operation.
    using ScriptedService = std::function<ServiceAnswer(Op op, const QString &key, const QString &secret)>;

    static inline const QString SERVICE = QStringLiteral("Velmora AI");
    static inline const QString UNAVAILABLE_TEXT =
        QStringLiteral("No secret store is available: this password is kept until the application closes.");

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
    // What is known of the key without asking the service: the secret or none (nullopt
    // inside) once known, nullopt when only the service can tell.
    std::optional<std::optional<QString>> cached(const QString &key) const;

    // Called once per run, on the application's main thread, at the first secret saved for
    // this run only, with UNAVAILABLE_TEXT (set by the application to tell the user; a notice
    // found before it is set is passed on when it is set). A failed read or removal only logs.
    void set_unavailable_notice(std::function<void(const QString &)> notice);
    // Every later operation goes to the scripted service instead of the desktop's.
    void set_scripted_service(ScriptedService service);
    // Forgets what this run knows (answers, secrets kept for the run, the service missing,
    // the notice given, the main thread's waits), as a new run would; for tests.
    void reset_for_tests();

    int timeout_msecs = 15000;
    // How many requests went to the secret service so far.
    int service_requests() const;
    // The keys of the reads that waited on the secret service on the application's main thread
    // in this run, in order (each is also logged): the main thread reads through cached() or
    // a task, so any entry here is a fault that froze the window.
    QStringList main_thread_waits() const;
    // Called on the main thread with the key of each such read, before it asks the service;
    // kept through reset_for_tests (the tests' shared check fails the test it happens in).
    void set_main_thread_wait_observer(std::function<void(const QString &key)> observer);
    // Waits (at most msecs) until the service has answered every write and removal handed to
    // it without waiting; false when some are still open. Shutdown calls it.
    bool flush(int msecs);

private:
    struct Answer {
        bool done = false;
        int error = 0;
        QString error_text;
        QString data;
    };
    Answer run(Op op, const QString &key, const QString &secret);
    void mark_unavailable(const QString &why);
    bool write_now(const QString &key, const QString &secret);
    // Hands the operation to the store's thread without waiting for the service.
    void post(Op op, const QString &key, const QString &secret);
    static QKeychain::Job *make_job(Op op, const QString &key, const QString &secret);
    // On the store's thread: starts the operation, calls done with the service's answer.
    void start_on_store_thread(Op op, const QString &key, const QString &secret,
                               std::function<void(const ServiceAnswer &)> done);
    // The store's thread's object, made at the first use, with job counted open until it is
    // answered; null once the program ended its threads (every operation is then answered as
    // the service missing) or when the thread cannot start (why says so).
    QObject *executor(const std::shared_ptr<StoreJob> &job, QString &why);
    // Hands job to the store's thread; answers it at once when there is none.
    void hand_over(Op op, const QString &key, const QString &secret, const std::shared_ptr<StoreJob> &job);
    void tell_thread_to_stop();
    static ServiceAnswer ended_answer();
    void remove_now(const QString &key);
    // Tells the user (once) that a secret is kept for this run only.
    void tell_kept_for_run();

    // std::mutex, not QMutex: Debian's Qt locks inside its library, where the thread checker
    // cannot see the hand-over.
    mutable std::mutex m_mutex;
    std::map<QString, QString> m_session; // secrets kept for this run
    std::map<QString, std::optional<QString>> m_answers; // the service's last word per key
    int m_service_requests = 0;
    QStringList m_main_thread_waits;
    std::function<void(const QString &)> m_wait_observer;
    std::condition_variable m_posts_answered;
    int m_open_posts = 0; // writes and removals handed over and not yet answered
    std::map<std::uint64_t, std::shared_ptr<StoreJob>> m_open; // jobs not yet answered
    std::uint64_t m_last_job = 0;
    bool m_available = true;
    bool m_notice_pending = false;
    bool m_notice_given = false;
    std::function<void(const QString &)> m_notice;
    ScriptedService m_scripted;
    std::shared_ptr<StoreLoop> m_loop;
    bool m_thread_ended = false;
    std::unique_ptr<ThreadGroup> m_threads; // last: joined first as the store goes
};

// The process-wide store (never destroyed; its thread is stopped before main returns).
SecretStore &secret_store_glbl();

} // namespace velmoracore
