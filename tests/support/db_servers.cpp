#include "support/db_servers.h"
#include "support/ends_with_test.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

namespace velmoratest {

namespace {
const QString PG_BIN = QStringLiteral("/usr/lib/postgresql/15/bin/");

int free_port()
{
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

bool is_root() { return ::geteuid() == 0; }

// A process's start time (field 22 of /proc/PID/stat), which tells it from a later one with the
// same pid; empty when there is no such process.
QByteArray started_at(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.readAll();
    // The command name, in parentheses, may hold spaces: count from its end.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields[19] : QByteArray();
}

const char OWNER_FILE[] = "owner";

// A killed test (a time-out kills it at once) leaves its servers' data folders: each start
// removes those whose test is gone.
void remove_orphaned_folders(const QString &base)
{
    const QDir dir(base);
    for (const QString &name : dir.entryList({QStringLiteral("velmora-db-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile owner(dir.filePath(name + QLatin1Char('/') + QLatin1String(OWNER_FILE)));
        if (!owner.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> f = owner.readAll().trimmed().split(' ');
        owner.close();
        if (f.size() == 2 && started_at(f[0].toLongLong()) == f[1])
            continue;
        QDir(dir.filePath(name)).removeRecursively();
    }
}

// A process outside this one's tree (ctest's time-out kills the test's whole tree) that removes
// the folder once this process has gone, killed with -9 too, and the servers whose pids it was
// told with it: it waits for the end of the pipe whose writing end only this process holds.
// Returns that end, or -1.
int sweep_when_gone(const QString &folder)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const QByteArray path = QFile::encodeName(folder);
    static const char script[] = "pids=$(cat); for p in $pids; do while kill -0 \"$p\" 2>/dev/null; do sleep 0.1; done; done; "
                                 "rm -rf -- \"$0\"";
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls safe after a fork of a threaded process, up to the exec.
        if (::fork() != 0)
            ::_exit(0);
        ::setsid();
        ::dup2(fds[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execl("/bin/sh", "sh", "-c", script, path.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    if (child < 0) {
        ::close(fds[1]);
        return -1;
    }
    ::waitpid(child, nullptr, 0);
    return fds[1];
}

// Gives the folder to the server's user, so the server (run as that user) can write it.
bool hand_over(const QString &path)
{
    if (!is_root())
        return true;
    const passwd *pw = ::getpwnam("nobody");
    return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}
} // namespace

DbServer::DbServer(Kind kind) : m_kind(kind) {}

DbServer::~DbServer() { stop(); }

QStringList DbServer::as_server_user(const QString &program, const QStringList &args) const
{
    if (!is_root())
        return QStringList{program} + args;
    // setpriv execs the server itself, so the process the test holds is the server; the change
    // of user clears the parent-death signal, so setpriv asks for it again after.
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--clear-groups"),
                       QStringLiteral("--pdeathsig=") + (m_kind == Kind::Postgres ? QStringLiteral("SIGQUIT") : QStringLiteral("SIGKILL")),
                       QStringLiteral("--"), program} +
           args;
}

bool DbServer::run(const QString &program, const QStringList &args, QString *out, int timeout_msecs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), PASSWORD);
    // The server's user cannot reach a test's private temporary folder.
    if (m_dir)
        env.insert(QStringLiteral("TMPDIR"), m_dir->path());
    p.setProcessEnvironment(env);
    // Nothing to read: a prompt for input ends at once instead of waiting out the limit.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(velmora_test::wait_ms())) {
        m_error = program + QStringLiteral(" could not start: ") + p.errorString();
        return false;
    }
    // An unfinished process reads as a normal exit with code 0: a hang is a failure, not success.
    const bool finished = p.waitForFinished(timeout_msecs);
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    const QString text = QString::fromUtf8(p.readAll());
    if (out)
        *out = text;
    if (!finished) {
        m_error = program + QStringLiteral(" did not finish within ") + QString::number(timeout_msecs / 1000) +
                  QStringLiteral(" s: ") + text.right(2000);
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = program + QStringLiteral(" failed: ") + text.right(2000);
        return false;
    }
    return true;
}

bool DbServer::start(int timeout_msecs)
{
    // The server's user must reach the folder: a test's own temporary folder is private to it.
    const QString base = is_root() ? QStringLiteral("/tmp") : QDir::tempPath();
    remove_orphaned_folders(base);
    m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/velmora-db-XXXXXX"));
    if (!m_dir->isValid() || !hand_over(m_dir->path())) {
        m_error = QStringLiteral("No data folder for the database server");
        return false;
    }
    // A killed test's folders (PostgreSQL's and MariaDB's take 80 MB or more each) go at once,
    // not at some later start.
    if (m_sweeper >= 0)
        ::close(m_sweeper);
    m_sweeper = sweep_when_gone(m_dir->path());
    {
        // Appears whole or not at all: another test's start reads a half-written owner file as
        // an orphan's and removes the folder under this one.
        QSaveFile owner(m_dir->filePath(QLatin1String(OWNER_FILE)));
        if (!owner.open(QIODevice::WriteOnly) ||
            owner.write(QByteArray::number(QCoreApplication::applicationPid()) + ' ' +
                        started_at(QCoreApplication::applicationPid()) + '\n') < 0 ||
            !owner.commit()) {
            m_error = QStringLiteral("No owner file in the database server's data folder");
            return false;
        }
    }
    const QString dir = m_dir->path();
    const QString data = dir + QStringLiteral("/data");
    if (m_kind == Kind::Postgres) {
        const QString pwfile = dir + QStringLiteral("/pw");
        {
            QFile f(pwfile);
            if (!f.open(QIODevice::WriteOnly)) {
                m_error = QStringLiteral("No password file for the database server: ") + f.errorString();
                return false;
            }
            f.write(PASSWORD.toUtf8() + "\n");
        }
        hand_over(pwfile);
        QStringList init = as_server_user(PG_BIN + QStringLiteral("initdb"),
                                          {QStringLiteral("-D"), data, QStringLiteral("-A"), QStringLiteral("scram-sha-256"),
                                           QStringLiteral("-U"), USER, QStringLiteral("--pwfile=") + pwfile,
                                           QStringLiteral("--no-sync"), QStringLiteral("-E"), QStringLiteral("UTF8")});
        if (!run(init.takeFirst(), init))
            return false;
    } else {
        if (!run(QStringLiteral("mariadb-install-db"),
                 {QStringLiteral("--no-defaults"), QStringLiteral("--datadir=") + data,
                  QStringLiteral("--user=") + (is_root() ? QStringLiteral("nobody") : qEnvironmentVariable("USER")),
                  QStringLiteral("--auth-root-authentication-method=normal"), QStringLiteral("--skip-test-db")}))
            return false;
    }
    // The free port is let go before the server takes it, so another test's server can take it
    // first: the server then stops on its bind, and starts again on another port.
    const QDeadlineTimer deadline(timeout_msecs);
    for (int attempt = 0;; ++attempt) {
        m_port = attempt == 0 && m_first_port ? m_first_port : free_port();
        if (launch(data) && wait_ready(deadline))
            break;
        if (attempt >= 7 || deadline.hasExpired() || !lost_port())
            return false;
    }
    m_error.clear();
    if (m_kind == Kind::Postgres) {
        QString ignored;
        return run(QStringLiteral("psql"), {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                            QString::number(m_port), QStringLiteral("-U"), USER, QStringLiteral("-d"),
                                            QStringLiteral("postgres"), QStringLiteral("-c"),
                                            QStringLiteral("create database ") + DATABASE},
                   &ignored);
    }
    return admin_sql(QStringLiteral("CREATE DATABASE %1; CREATE USER '%2'@'%' IDENTIFIED BY '%3'; "
                                    "GRANT ALL ON *.* TO '%2'@'%';")
                         .arg(DATABASE, USER, PASSWORD));
}

bool DbServer::launch(const QString &data)
{
    const QString dir = m_dir->path();
    m_proc = std::make_unique<QProcess>();
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    m_proc->setStandardOutputFile(dir + QStringLiteral("/server.log"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), dir);
    m_proc->setProcessEnvironment(env);
    // PostgreSQL's immediate stop (SIGQUIT) takes its children with it.
    end_with_this_process(*m_proc, m_kind == Kind::Postgres ? SIGQUIT : SIGKILL);
    QStringList server =
        m_kind == Kind::Postgres
            ? as_server_user(PG_BIN + QStringLiteral("postgres"),
                             {QStringLiteral("-D"), data, QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-h"),
                              QStringLiteral("127.0.0.1"), QStringLiteral("-k"), dir, QStringLiteral("-F")})
            : as_server_user(QStringLiteral("/usr/sbin/mariadbd"),
                             {QStringLiteral("--no-defaults"), QStringLiteral("--datadir=") + data,
                              QStringLiteral("--port=") + QString::number(m_port), QStringLiteral("--bind-address=127.0.0.1"),
                              QStringLiteral("--socket=") + dir + QStringLiteral("/sock"), QStringLiteral("--skip-name-resolve"),
                              QStringLiteral("--skip-log-bin"), QStringLiteral("--pid-file=") + dir + QStringLiteral("/pid"),
                              QStringLiteral("--tmpdir=") + dir,
                              // As PostgreSQL's -F: a commit waits for no disk flush, which beside
                              // other servers' on a busy machine's disk made a million-row write
                              // take minutes.
                              QStringLiteral("--innodb-flush-log-at-trx-commit=0"), QStringLiteral("--skip-innodb-doublewrite")});
    m_proc->start(server.takeFirst(), server);
    if (!m_proc->waitForStarted(velmora_test::wait_ms())) {
        m_error = QStringLiteral("The database server could not start: ") + m_proc->errorString();
        return false;
    }
    // The folder goes after the server, which ends with this process.
    if (m_sweeper >= 0) {
        const QByteArray pid = QByteArray::number(m_proc->processId()) + '\n';
        (void)!::write(m_sweeper, pid.constData(), size_t(pid.size()));
    }
    return true;
}

bool DbServer::server_running() const
{
    // The state follows the server's end only when asked: no event loop runs here.
    if (m_proc->state() == QProcess::Running)
        m_proc->waitForFinished(0);
    return m_proc->state() == QProcess::Running;
}

bool DbServer::wait_ready(const QDeadlineTimer &deadline)
{
    const QString dir = m_dir->path();
    // Asked through the server's own socket in its folder: over TCP, a lost port could be
    // answered by another test's server.
    QString last;
    while (!deadline.hasExpired()) {
        if (!server_running())
            break;
        QString ignored;
        const bool ok = m_kind == Kind::Postgres
                            ? run(QStringLiteral("psql"), {QStringLiteral("-h"), dir, QStringLiteral("-p"), QString::number(m_port),
                                                           QStringLiteral("-U"), USER, QStringLiteral("-d"), QStringLiteral("postgres"),
                                                           QStringLiteral("-c"), QStringLiteral("select 1")},
                                  &ignored, 10000)
                            : run(QStringLiteral("mariadb"), {QStringLiteral("--no-defaults"), QStringLiteral("-S"),
                                                              dir + QStringLiteral("/sock"), QStringLiteral("-u"), QStringLiteral("root"),
                                                              QStringLiteral("-e"), QStringLiteral("select 1")},
                                  &ignored, 10000);
        if (ok && server_running())
            return true;
        last = m_error;
        QThread::msleep(200);
    }
    m_error = QStringLiteral("The database server did not answer: ") + last + QStringLiteral("\n") +
              QString::fromUtf8(server_log().right(2000));
    return false;
}

QByteArray DbServer::server_log() const
{
    QFile log(m_dir->path() + QStringLiteral("/server.log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

bool DbServer::lost_port() const
{
    if (m_proc && server_running())
        return false;
    const QByteArray log = server_log();
    return log.contains("Address already in use") || log.contains("could not bind") ||
           log.contains("could not create any TCP/IP sockets") || log.contains("Bind on TCP/IP port");
}

bool DbServer::admin_sql(const QString &sql, QString *out)
{
    if (!m_dir)
        return false;
    if (m_kind == Kind::Postgres) {
        return run(QStringLiteral("psql"), {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                            QString::number(m_port), QStringLiteral("-U"), USER, QStringLiteral("-d"),
                                            DATABASE, QStringLiteral("-v"),
                                            QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-At"), QStringLiteral("-c"), sql},
                   out);
    }
    QStringList args{QStringLiteral("--no-defaults"), QStringLiteral("-S"), m_dir->path() + QStringLiteral("/sock"),
                     QStringLiteral("-u"), QStringLiteral("root"), QStringLiteral("-N"), QStringLiteral("-B")};
    if (!sql.startsWith(QLatin1String("CREATE DATABASE")))
        args << DATABASE;
    args << QStringLiteral("-e") << sql;
    return run(QStringLiteral("mariadb"), args, out);
}

void DbServer::stop()
{
    if (m_proc && m_proc->state() != QProcess::NotRunning) {
        // PostgreSQL's fast shutdown is SIGINT (SIGTERM waits for its clients).
        ::kill(pid_t(m_proc->processId()), m_kind == Kind::Postgres ? SIGINT : SIGTERM);
        if (!m_proc->waitForFinished(15000)) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
    }
    m_proc.reset();
    m_dir.reset();
    if (m_sweeper >= 0) {
        ::close(m_sweeper);
        m_sweeper = -1;
    }
}

} // namespace velmoratest
