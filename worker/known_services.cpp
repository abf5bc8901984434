#include "worker/known_services.h"

#include "core/base/vmr_error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmora::worker {

namespace {

int free_loopback_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw velmoracore::SystemError(QStringLiteral("No free loopback port: ") + probe.errorString());
    return probe.serverPort();
}

bool accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(500);
}

constexpr int START_TIMEOUT_MSECS = 90000;

} // namespace

QString &KnownServices::jupyter_program()
{
    static QString program = QStringLiteral("jupyter-notebook");
    return program;
}

KnownServices::KnownServices(QString home) : m_home(std::move(home)) {}

KnownServices::~KnownServices()
{
    for (auto &[name, inst] : m_instances) {
        if (!inst.process)
            continue;
        inst.process->terminate();
        if (!inst.process->waitForFinished(5000))
            inst.process->kill();
        inst.process->waitForFinished(2000);
        delete inst.process;
    }
}

KnownServices::Instance KnownServices::start(const QString &svc_name, const QStringList &start_args,
                                             const QString &backend_store_uri)
{
    Instance inst;
    inst.running.port = free_loopback_port();
    auto *p = new QProcess(this);
    p->setWorkingDirectory(m_home);
    // Its own log would show the token in its start-up lines: it goes nowhere.
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList args;
    QString program;
    if (svc_name == QLatin1String("jupyter_lab")) {
        program = jupyter_program();
        // The token travels in the environment: never on a command line others can read.
        const QString token = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
        env.insert(QStringLiteral("JUPYTER_TOKEN"), token);
        args << QStringLiteral("--no-browser") << QStringLiteral("--ip=127.0.0.1")
             << QStringLiteral("--port=%1").arg(inst.running.port) << QStringLiteral("--port-retries=0")
             << QStringLiteral("--notebook-dir=") + m_home;
        // The server refuses root unless told (containers and CI run as root).
        if (::geteuid() == 0)
            args << QStringLiteral("--allow-root");
        inst.running.options.insert(QStringLiteral("token"), token);
    } else {
        program = QStandardPaths::findExecutable(QStringLiteral("mlflow"));
        if (program.isEmpty())
            throw velmoracore::SystemError(QStringLiteral("MLflow is not installed on this Cloud Worker"));
        args << QStringLiteral("server") << QStringLiteral("--host") << QStringLiteral("127.0.0.1")
             << QStringLiteral("--port") << QString::number(inst.running.port);
        if (!backend_store_uri.isEmpty())
            env.insert(QStringLiteral("MLFLOW_BACKEND_STORE_URI"), backend_store_uri);
    }
    args << start_args;
    p->setProcessEnvironment(env);
    // The service ends with the worker, however the worker ends.
    p->setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    p->start(program, args);
    if (!p->waitForStarted(10000)) {
        const QString why = p->errorString();
        delete p;
        throw velmoracore::SystemError(QStringLiteral("Could not start %1 on this Cloud Worker: %2").arg(svc_name, why));
    }
    inst.process = p;
    return inst;
}

KnownServices::Running KnownServices::get_or_start(const QString &svc_name, const QStringList &start_args,
                                                   const QString &backend_store_uri)
{
    if (svc_name != QLatin1String("jupyter_lab") && svc_name != QLatin1String("mlflow"))
        throw velmoracore::ValueError(QStringLiteral("Unknown service: ") + svc_name);
    // One start at a time: a second request waits and finds the first one's instance.
    QMutexLocker lock(&m_mutex);
    auto it = m_instances.find(svc_name);
    if (it != m_instances.end()) {
        QProcess *p = it->second.process;
        bool alive = false;
        QMetaObject::invokeMethod(this, [&]() { alive = p->state() == QProcess::Running; },
                                  QThread::currentThread() == thread() ? Qt::DirectConnection
                                                                       : Qt::BlockingQueuedConnection);
        if (alive)
            return it->second.running;
        QMetaObject::invokeMethod(this, [&]() { delete p; },
                                  QThread::currentThread() == thread() ? Qt::DirectConnection
                                                                       : Qt::BlockingQueuedConnection);
        m_instances.erase(it);
    }
    // The processes belong to the main thread, which lives as long as the worker.
    Instance inst;
    std::exception_ptr failure;
    QMetaObject::invokeMethod(this, [&]() {
        try {
            inst = start(svc_name, start_args, backend_store_uri);
        } catch (...) {
            failure = std::current_exception();
        }
    }, QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
    m_instances[svc_name] = inst;
    QDeadlineTimer deadline(START_TIMEOUT_MSECS);
    while (!accepts(inst.running.port)) {
        bool running = false;
        QMetaObject::invokeMethod(this, [&]() { running = inst.process->state() == QProcess::Running; },
                                  QThread::currentThread() == thread() ? Qt::DirectConnection
                                                                       : Qt::BlockingQueuedConnection);
        if (!running || deadline.hasExpired())
            throw velmoracore::SystemError(QStringLiteral("%1 did not start on this Cloud Worker").arg(svc_name));
        QThread::msleep(200);
    }
    return inst.running;
}

} // namespace velmora::worker
