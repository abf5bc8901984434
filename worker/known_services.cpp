#include "worker/known_services.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QLocalSocket>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <sys/un.h>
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

bool accepts(const KnownServices::Running &running)
{
    if (!running.socket.isEmpty()) {
        QLocalSocket s;
        s.connectToServer(running.socket);
        return s.waitForConnected(500);
    }
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(running.port));
    return s.waitForConnected(500);
}

// A Unix socket's path holds at most this many bytes.
constexpr qsizetype MOST_SOCKET_PATH_BYTES = sizeof(sockaddr_un::sun_path) - 1;

// The extra arguments a request may add: those the application sends (MLflow's artifact
// store from its settings, each option with its value), nothing for Jupyter. Any other could
// change the token, the address, the port or the authentication, which are the worker's to set.
void check_start_args(const QString &svc_name, const QStringList &start_args)
{
    static const QStringList mlflow_options{QStringLiteral("--default-artifact-root"),
                                            QStringLiteral("--artifacts-destination")};
    const QStringList allowed = svc_name == QLatin1String("mlflow") ? mlflow_options : QStringList();
    const QString takes = allowed.isEmpty() ? QStringLiteral("no arguments from a request")
                                            : QStringLiteral("only %1 from a request, each with its value")
                                                  .arg(allowed.join(QStringLiteral(" and ")));
    for (qsizetype i = 0; i < start_args.size(); i += 2) {
        // The option's name only: a value of it may be a secret.
        const QString arg = velmoracore::TextCut::start(start_args[i].section(QLatin1Char('='), 0, 0), 80);
        if (!allowed.contains(start_args[i]))
            throw velmoracore::ValueError(
                QStringLiteral("The Cloud Worker does not start %1 with the argument \"%2\": it sets the service's "
                               "token, address and port itself and takes %3")
                    .arg(svc_name, arg, takes));
        if (i + 1 >= start_args.size() || start_args[i + 1].isEmpty() || start_args[i + 1].startsWith(QLatin1Char('-')))
            throw velmoracore::ValueError(
                QStringLiteral("The Cloud Worker does not start %1 with the argument \"%2\" without its value").arg(svc_name, arg));
    }
}

} // namespace

QString &KnownServices::jupyter_program()
{
    static QString program = QStringLiteral("jupyter-notebook");
    return program;
}

KnownServices::KnownServices(QString home, int start_timeout_msecs, QString own_folder)
    : m_home(std::move(home)), m_start_timeout_msecs(start_timeout_msecs),
      m_own_folder(own_folder.isEmpty() ? default_folder() : std::move(own_folder))
{
}

QString KnownServices::default_folder()
{
    return QDir(velmoracore::CoreDef::CONFIG_DIR()).filePath(QStringLiteral("worker_services"));
}

QString KnownServices::service_folder(const QString &svc_name, const QStringList &inner) const
{
    const QString dir = QDir(m_own_folder).filePath(svc_name);
    try {
        for (const QString &path : QStringList{m_own_folder, dir}) {
            velmoracore::make_folder(path);
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        for (const QString &name : inner)
            velmoracore::make_folder(QDir(dir).filePath(name));
    } catch (const velmoracore::VMRError &e) {
        throw velmoracore::SystemError(QStringLiteral("Could not start %1 on this Cloud Worker: %2").arg(svc_name, e.message()));
    }
    return dir;
}

KnownServices::~KnownServices()
{
    for (auto &[name, inst] : m_instances)
        stop(inst.process);
}

void KnownServices::stop(QProcess *process)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished(2000);
    }
    delete process;
}

std::optional<int> KnownServices::port_of(const QString &svc_name) const
{
    const std::optional<Running> running = running_of(svc_name);
    return running ? std::optional<int>(running->port) : std::nullopt;
}

std::optional<KnownServices::Running> KnownServices::running_of(const QString &svc_name) const
{
    QMutexLocker lock(&m_ports_mutex);
    const auto it = m_ports.find(svc_name);
    if (it == m_ports.end())
        return std::nullopt;
    return it->second;
}

void KnownServices::set_port(const QString &svc_name, std::optional<Running> running)
{
    QMutexLocker lock(&m_ports_mutex);
    if (running)
        m_ports[svc_name] = *running;
    else
        m_ports.erase(svc_name);
}

KnownServices::Instance KnownServices::start(const QString &svc_name, const QStringList &start_args,
                                             const QString &backend_store_uri)
{
    const bool jupyter = svc_name == QLatin1String("jupyter_lab");
    const QString program = jupyter ? jupyter_program() : QStandardPaths::findExecutable(QStringLiteral("mlflow"));
    if (program.isEmpty())
        throw velmoracore::SystemError(QStringLiteral("MLflow is not installed on this Cloud Worker"));
    Instance inst;
    if (!jupyter)
        inst.running.port = free_loopback_port();
    // Both read files from their working folder (gunicorn its gunicorn.conf.py), which is
    // their own, never home.
    const QString own = service_folder(jupyter ? QStringLiteral("jupyter") : svc_name,
                                       jupyter ? QStringList{QStringLiteral("config"), QStringLiteral("data"),
                                                             QStringLiteral("runtime"), QStringLiteral("ipython")}
                                               : QStringList());
    if (jupyter) {
        // Its kernels listen on Unix sockets in an owner-only folder of this run: on their five
        // loopback ports (the default TCP transport) any user of the machine read every output
        // of the user's code on IOPub, and the heartbeat echoed anything. Each socket is
        // <runtime>/kernel-<kernel id>-ipc-<n>, which under the service's own folder is often
        // past a socket path's bytes, so the folder is a short one under the system's temporary
        // folder. ipykernel still binds one loopback port, the pipe its forked subprocesses
        // send output through; it drops every message that does not start with a random
        // secret of that kernel.
        inst.runtime = std::make_shared<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("velmora-nb-XXXXXX")));
        if (!inst.runtime->isValid())
            throw velmoracore::SystemError(QStringLiteral("Could not start %1 on this Cloud Worker: no folder for its kernels "
                                                          "in %2: %3")
                                               .arg(svc_name, QDir::tempPath(), inst.runtime->errorString()));
        const QString kernel_socket = QDir(inst.runtime->path())
                                          .filePath(QStringLiteral("kernel-") + QUuid().toString(QUuid::WithoutBraces)
                                                    + QStringLiteral("-ipc-5"));
        if (QFile::encodeName(kernel_socket).size() > MOST_SOCKET_PATH_BYTES)
            throw velmoracore::SystemError(QStringLiteral("Could not start %1 on this Cloud Worker: the path of its kernels' "
                                                          "sockets, such as %2, is longer than a socket's %3 bytes (the "
                                                          "system's temporary folder, TMPDIR, is too long)")
                                               .arg(svc_name, kernel_socket)
                                               .arg(MOST_SOCKET_PATH_BYTES));
    }
    auto *p = new QProcess(this);
    p->setWorkingDirectory(own);
    // Its own log would show the token in its start-up lines: it goes nowhere.
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList args;
    if (jupyter) {
        // The server, its kernels and the Python under them read their configuration only
        // from the service's own folder and the system's: not from home (~/.jupyter,
        // ~/.local, ~/.ipython), where a request can write.
        env.insert(QStringLiteral("JUPYTER_CONFIG_DIR"), QDir(own).filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("JUPYTER_DATA_DIR"), QDir(own).filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("JUPYTER_RUNTIME_DIR"), inst.runtime->path());
        env.insert(QStringLiteral("IPYTHONDIR"), QDir(own).filePath(QStringLiteral("ipython")));
        env.insert(QStringLiteral("PYTHONNOUSERSITE"), QStringLiteral("1"));
        // The token travels in the environment: never on a command line others can read. It
        // is the server's default, which only a configuration file sets otherwise, and none
        // of those it reads is a request's to write.
        const QString token = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
        env.insert(QStringLiteral("JUPYTER_TOKEN"), token);
        // On a socket of its own folder, which only this user opens: on a loopback port any
        // user of the machine got its login page, its version and its files without the token.
        const QString socket = QDir(own).filePath(QStringLiteral("runtime/notebook.sock"));
        if (QFile::encodeName(socket).size() > MOST_SOCKET_PATH_BYTES)
            throw velmoracore::SystemError(QStringLiteral("Could not start %1 on this Cloud Worker: the path of its socket, %2, "
                                                          "is longer than a socket's %3 bytes")
                                               .arg(svc_name, socket)
                                               .arg(MOST_SOCKET_PATH_BYTES));
        // One an earlier run left (the server removes its own when it stops normally).
        QFile::remove(socket);
        inst.running.socket = socket;
        args << QStringLiteral("--no-browser") << QStringLiteral("--sock=") + socket << QStringLiteral("--sock-mode=0600")
             << QStringLiteral("--notebook-dir=") + m_home << QStringLiteral("--KernelManager.transport=ipc");
        // The server refuses root unless told (containers and CI run as root).
        if (::geteuid() == 0)
            args << QStringLiteral("--allow-root");
        inst.running.options.insert(QStringLiteral("token"), token);
    } else {
        args << QStringLiteral("server") << QStringLiteral("--host") << QStringLiteral("127.0.0.1")
             << QStringLiteral("--port") << QString::number(inst.running.port);
        // Its stores stay in home, where the worker writes the runs it builds ("mlruns"),
        // though it runs in its own folder; a request's --artifacts-destination wins.
        env.insert(QStringLiteral("MLFLOW_BACKEND_STORE_URI"),
                   backend_store_uri.isEmpty() ? QDir(m_home).filePath(QStringLiteral("mlruns")) : backend_store_uri);
        env.insert(QStringLiteral("MLFLOW_ARTIFACTS_DESTINATION"), QDir(m_home).filePath(QStringLiteral("mlartifacts")));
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
    check_start_args(svc_name, start_args);
    // The processes belong to the main thread, which lives as long as the worker.
    const auto on_main = [this](const std::function<void()> &f) {
        QMetaObject::invokeMethod(this, f, QThread::currentThread() == thread() ? Qt::DirectConnection
                                                                                : Qt::BlockingQueuedConnection);
    };
    // One start at a time: a second request waits and finds the first one's instance.
    QMutexLocker lock(&m_mutex);
    auto it = m_instances.find(svc_name);
    if (it != m_instances.end()) {
        QProcess *p = it->second.process;
        bool alive = false;
        on_main([&]() { alive = p->state() == QProcess::Running; });
        if (alive)
            return it->second.running;
        set_port(svc_name, std::nullopt);
        on_main([&]() { stop(p); });
        m_instances.erase(it);
    }
    Instance inst;
    std::exception_ptr failure;
    on_main([&]() {
        try {
            inst = start(svc_name, start_args, backend_store_uri);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    // Recorded only once it accepts: a start that failed or hung is stopped, never handed out.
    QDeadlineTimer deadline(m_start_timeout_msecs);
    while (!accepts(inst.running)) {
        bool running = false;
        on_main([&]() { running = inst.process->state() == QProcess::Running; });
        if (!running || deadline.hasExpired()) {
            on_main([&]() { stop(inst.process); });
            throw velmoracore::SystemError(QStringLiteral("%1 did not start on this Cloud Worker").arg(svc_name));
        }
        QThread::msleep(200);
    }
    m_instances[svc_name] = inst;
    set_port(svc_name, inst.running);
    return inst.running;
}

} // namespace velmora::worker
