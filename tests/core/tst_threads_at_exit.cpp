// No thread of ours runs while the program's static objects are destroyed. The test runs
// itself as a small program that leaves one of the long-lived threads busy and returns from
// main through end_threads, as the application and the worker do; a check registered as
// main returns (so it is the first thing exit() runs) finds any thread of ours still there
// (they carry names beginning "vm-") and ends the program with its own code.

#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/base/thread_stops.h"
#include "core/data/code/python_runtime.h"
#include "core/data/data_frame.h"
#include "core/data/large_buffers.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <qt6keychain/keychain.h>

using namespace velmoracore;

namespace {

constexpr int OURS_AT_EXIT = 7;
constexpr int NOT_STARTED = 9;
constexpr int MAIN_CODE = 3;

QStringList our_threads()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(t + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) {
            const QString name = QString::fromUtf8(comm.readAll()).trimmed();
            if (name.startsWith(QLatin1String("vm-")))
                names << name;
        }
    }
    return names;
}

void no_thread_of_ours_at_exit()
{
    const QStringList left = our_threads();
    if (left.isEmpty())
        return;
    std::fprintf(stderr, "static objects are being destroyed while %s run\n", qPrintable(left.join(QStringLiteral(", "))));
    std::fflush(stderr);
    ::_exit(OURS_AT_EXIT);
}

bool wait_for(const std::function<bool()> &cond)
{
    QDeadlineTimer deadline(velmora_test::wait_ms());
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// The scenarios, each in a program of its own. Returns main's code.
int run_child(const QString &mode, int &argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (mode == u"secret-store") {
        // A job still answering when main returns: the service answers only once its thread
        // is asked to stop, and fails, so the store logs as the job ends.
        static std::atomic<bool> asked{false};
        secret_store_glbl().set_scripted_service([](SecretStore::Op, const QString &, const QString &) {
            asked = true;
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(2);
            return SecretStore::ServiceAnswer{QKeychain::OtherError, QStringLiteral("the service went away"), QString()};
        });
        secret_store_glbl().write(QStringLiteral("key"), QStringLiteral("secret"));
        if (!wait_for([] { return asked.load(); }))
            return NOT_STARTED;
    } else if (mode == u"read-waiting") {
        // A task waits on a service that never answers (the proxy password's read at start):
        // the end answers it at once, so the global pool the application object waits for is
        // done long before the read's time-out.
        static std::atomic<bool> asked{false};
        secret_store_glbl().timeout_msecs = 120000;
        secret_store_glbl().set_scripted_service([](SecretStore::Op, const QString &, const QString &) {
            asked = true;
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(2);
            return SecretStore::ServiceAnswer{QKeychain::OtherError, QStringLiteral("the service went away"), QString()};
        });
        QThreadPool::globalInstance()->start([] {
            if (!secret_store_glbl().read(QStringLiteral("proxy/password")))
                get_logger().info(QStringLiteral("the waiting read was answered"));
        });
        if (!wait_for([] { return asked.load(); }))
            return NOT_STARTED;
    } else if (mode == u"buffer-trim") {
        // A released column block starts the thread that frees kept blocks later.
        void *p = large_buffer_allocate(LARGE_BUFFER_BYTES);
        large_buffer_release(p, LARGE_BUFFER_BYTES);
        if (!wait_for([] { return !our_threads().isEmpty(); }))
            return NOT_STARTED;
    } else if (mode == u"python-held") {
        // Code that swallows its time limit: its caller is answered, the run goes on.
        CodeRunOptions opt;
        opt.time_limit_s = 0.2;
        try {
            PythonRuntime::instance().exec_text(QStringLiteral("import time\n"
                                                               "while True:\n"
                                                               "    try:\n"
                                                               "        time.sleep(0.02)\n"
                                                               "    except BaseException:\n"
                                                               "        pass\n"),
                                                opt);
            return NOT_STARTED;
        } catch (const CodeError &e) {
            if (!e.stopped)
                return NOT_STARTED;
        }
    } else if (mode == u"python-stopped-asleep") {
        // A stopped run in a sleep takes no exception until the sleep ends (ten minutes): its
        // caller is answered at the stop, and the program's end does not wait for the run.
        const QString mark = QDir::home().filePath(QStringLiteral("asleep"));
        CodeRunOptions opt;
        opt.stop_token = [mark] { return QFile::exists(mark); };
        try {
            PythonRuntime::instance().exec_text(QStringLiteral("import time\n"
                                                               "open(%1, 'w').close()\n"
                                                               "while True:\n"
                                                               "    try:\n"
                                                               "        time.sleep(600)\n"
                                                               "    except BaseException:\n"
                                                               "        pass\n")
                                                    .arg(QLatin1Char('\'') + mark + QLatin1Char('\'')),
                                                opt);
            return NOT_STARTED;
        } catch (const CodeError &e) {
            if (!e.stopped)
                return NOT_STARTED;
        }
        // Longer than the sleep: an end that waited for the run would be seen.
        return end_threads(MAIN_CODE, std::chrono::minutes(15));
    } else if (mode == u"after-the-end") {
        end_threads(0);
        secret_store_glbl().set_scripted_service([](SecretStore::Op, const QString &, const QString &) {
            return SecretStore::ServiceAnswer{};
        });
        secret_store_glbl().write(QStringLiteral("key"), QStringLiteral("secret"));
        if (secret_store_glbl().read(QStringLiteral("other")) || secret_store_glbl().is_available())
            return NOT_STARTED;
        void *p = large_buffer_allocate(LARGE_BUFFER_BYTES);
        large_buffer_release(p, LARGE_BUFFER_BYTES);
        if (large_buffers_kept_bytes() != 0)
            return NOT_STARTED;
        try {
            PythonRuntime::instance().exec_text(QStringLiteral("pass"));
            return NOT_STARTED;
        } catch (const CodeError &e) {
            if (!e.message().contains(QLatin1String("while the program ends")))
                return NOT_STARTED;
        }
    } else {
        return NOT_STARTED;
    }
    const int rc = end_threads(MAIN_CODE, std::chrono::seconds(2));
    std::atexit(no_thread_of_ours_at_exit);
    return rc;
}

} // namespace

class TstThreadsAtExit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void busy_threads_end_before_static_objects_data();
    void busy_threads_end_before_static_objects();
};

void TstThreadsAtExit::busy_threads_end_before_static_objects_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("said");
    QTest::newRow("a secret store job still answering") << "secret-store" << "No secret store is available" << QString();
    QTest::newRow("a read waiting on a service that never answers") << "read-waiting" << "the waiting read was answered" << QString();
    QTest::newRow("the kept blocks' trimmer") << "buffer-trim" << QString() << QString();
    // One that cannot be stopped cannot be joined: the program ends at once, with main's code.
    QTest::newRow("a Python run that swallows its limit")
        << "python-held" << QString() << "vm-python still running as the program ends; it ends at once";
    QTest::newRow("a stopped Python run asleep for ten minutes")
        << "python-stopped-asleep" << QString() << "vm-python still running as the program ends; it ends at once";
    QTest::newRow("uses after the end start no thread") << "after-the-end" << "the program is ending" << QString();
}

void TstThreadsAtExit::busy_threads_end_before_static_objects()
{
    QFETCH(QString, mode);
    QFETCH(QString, logged);
    QFETCH(QString, said);
    QTemporaryDir home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    child.setProcessEnvironment(env);
    QElapsedTimer took;
    took.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    QVERIFY(child.waitForFinished(velmora_test::wait_ms()));
    // No end waits out a job's time-out (two minutes in the read's case).
    QVERIFY2(took.elapsed() < 60000, qPrintable(QString::number(took.elapsed())));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == MAIN_CODE, qPrintable(QString::number(child.exitCode()) + QLatin1Char(' ') + err));
    if (said.isEmpty())
        QVERIFY2(!err.contains(QLatin1String("still running")), qPrintable(err));
    else
        QVERIFY2(err.contains(said), qPrintable(err));
    if (!logged.isEmpty()) {
        // The job ended (and logged) before the program did.
        QFile log(home.filePath(QStringLiteral(".velmora/logs/velmora.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(log.readAll()).contains(logged));
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0)
        return run_child(QString::fromLocal8Bit(argv[2]), argc, argv);
    QCoreApplication app(argc, argv);
    TstThreadsAtExit t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_threads_at_exit.moc"
