#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <memory>
#include <optional>

class QProcess;
class QTemporaryDir;

namespace velmora::worker {

// The web services the worker runs for the application's tabs: Jupyter (Debian's notebook
// server, on an owner-only socket, its kernels on Unix sockets of its run's owner-only runtime
// folder) and MLflow (an `mlflow` found on PATH, bound to loopback on a free port), one instance
// each, serving the worker's home. Each runs in a folder of its own under own_folder,
// which holds its configuration and state and which no request reaches, so that nothing a
// request writes in home changes how it authenticates or where it listens. Made on the main
// thread, which owns the processes; they are stopped with the worker (and get SIGTERM should
// the worker die).
class KnownServices : public QObject {
public:
    static constexpr int START_TIMEOUT_MSECS = 90000;
    // own_folder empty: default_folder().
    explicit KnownServices(QString home, int start_timeout_msecs = START_TIMEOUT_MSECS, QString own_folder = {});
    ~KnownServices() override;

    // The services' own folder beside the worker's key folder, in the per-user folder.
    static QString default_folder();
    const QString &own_folder() const { return m_own_folder; }

    struct Running {
        // The loopback port it listens on, 0 for a service on a socket.
        int port = 0;
        // The Unix socket it listens on (Jupyter), in its own owner-only folder: no other
        // user of the machine reaches it, where any reaches a loopback port and the pages a
        // server serves without its token.
        QString socket;
        QVariantMap options;
    };
    // Gets or starts the service and waits until it accepts connections. Any thread.
    // Throws ValueError for an unknown service or a start argument the application does not
    // send, and SystemError when it cannot start; a start that ends or does not accept within
    // the time-out is stopped and not kept.
    Running get_or_start(const QString &svc_name, const QStringList &start_args, const QString &backend_store_uri);

    // The loopback port of the service's instance that accepted, none before one has (or after
    // it was stopped). Any thread; never waits on a start.
    std::optional<int> port_of(const QString &svc_name) const;
    // Where the service's instance that accepted listens, as port_of.
    std::optional<Running> running_of(const QString &svc_name) const;

    // The program that runs "jupyter_lab" (tests point it elsewhere).
    static QString &jupyter_program();

private:
    struct Instance {
        QProcess *process = nullptr;
        Running running;
        // Jupyter's runtime folder for this run (its kernels' sockets and connection files,
        // the server's file that holds its token): owner-only, removed with the instance.
        std::shared_ptr<QTemporaryDir> runtime;
    };
    // On the main thread: starts the process; returns the instance with its port.
    Instance start(const QString &svc_name, const QStringList &start_args, const QString &backend_store_uri);

    void set_port(const QString &svc_name, std::optional<Running> running);
    // On the main thread: stops and frees the process.
    static void stop(QProcess *process);

    // Makes the service's own owner-only folder (and those under it); returns its path.
    QString service_folder(const QString &svc_name, const QStringList &inner = {}) const;

    const QString m_home;
    const int m_start_timeout_msecs;
    const QString m_own_folder;
    QMutex m_mutex;
    std::map<QString, Instance> m_instances;
    // The ports of m_instances, read by the service road while a start holds m_mutex.
    mutable QMutex m_ports_mutex;
    std::map<QString, Running> m_ports;
};

} // namespace velmora::worker
