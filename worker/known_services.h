#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>

class QProcess;

namespace velmora::worker {

// The web services the worker runs for the application's tabs: Jupyter (Debian's notebook
// server) and MLflow (an `mlflow` found on PATH), one instance each, bound to loopback on a
// free port in the worker's home. Made on the main thread, which owns the processes; they are
// stopped with the worker (and get SIGTERM should the worker die).
class KnownServices : public QObject {
public:
    explicit KnownServices(QString home);
    ~KnownServices() override;

    struct Running {
        int port = 0;
        QVariantMap options;
    };
    // Gets or starts the service and waits until it accepts connections. Any thread.
    // Throws ValueError for an unknown service and SystemError when it cannot start.
    Running get_or_start(const QString &svc_name, const QStringList &start_args, const QString &backend_store_uri);

    // The program that runs "jupyter_lab" (tests point it elsewhere).
    static QString &jupyter_program();

private:
    struct Instance {
        QProcess *process = nullptr;
        Running running;
    };
    // On the main thread: starts the process; returns the instance with its port.
    Instance start(const QString &svc_name, const QStringList &start_args, const QString &backend_store_uri);

    const QString m_home;
    QMutex m_mutex;
    std::map<QString, Instance> m_instances;
};

} // namespace velmora::worker
