// A Qt thread of ours that the system cannot make (a process limit) is an error with its
// reason, never a wait without end. Each case runs in a child of its own, as a user of its
// own (as root the limit does not hold), with every thread the limit allows already taken.

#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/tcp_forwarder.h"
#include "support/threads_held.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace velmoracore;

namespace {

const char *CASE_ENV = "VELMORA_TEST_QTHREAD_CASE";
constexpr int TOLD = 0;
constexpr int NOT_TOLD = 4;

void start_case(const QByteArray &name)
{
    if (name == "qthread") {
        QThread thread;
        start_qthread(thread, "plain");
    } else if (name == "tcp_forwarder") {
        TcpForwarder tunnel(QStringLiteral("127.0.0.1"), 9, false);
    } else if (name == "webs_client") {
        WebsClient client(nullptr);
    }
}

// The child's side: the threads the limit allows are taken, then the case starts its own.
int run_case(int &argc, char **argv)
{
    if (::getuid() == 0) {
        const uid_t uid = uid_t(400000 + ::getpid() % 100000);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return 2;
    }
    QCoreApplication app(argc, argv);
    const rlimit lim{8, 8};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0)
        return 2;
    std::optional<velmoratest::ThreadsHeld> held(std::in_place);
    int rc = NOT_TOLD;
    try {
        start_case(qgetenv(CASE_ENV));
    } catch (const VMRError &e) {
        std::printf("%s\n", qPrintable(e.message()));
        if (e.message().contains(QLatin1String("could not start: Resource temporarily unavailable")))
            rc = TOLD;
    }
    std::fflush(stdout);
    held.reset();
    return rc;
}

} // namespace

class TstQThreadStart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void told_with_the_reason_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("thread");
        QTest::newRow("a QThread") << QByteArray("qthread") << QStringLiteral("plain");
        // Its listen waited on the thread that never ran.
        QTest::newRow("tunnel") << QByteArray("tcp_forwarder") << QStringLiteral("tcp_forwarder");
        // Its requests waited their whole time for a thread that never ran.
        QTest::newRow("worker client") << QByteArray("webs_client") << QStringLiteral("webs_client");
    }

    void told_with_the_reason()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, thread);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(CASE_ENV), QString::fromLatin1(name));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        const bool ended = child.waitForFinished(velmora_test::wait_ms());
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        QVERIFY2(ended, "the start waits without end");
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == TOLD,
                 qPrintable(QString::number(child.exitCode()) + u' ' + out + QString::fromLocal8Bit(child.readAllStandardError())));
        QVERIFY2(out.contains(QStringLiteral("A thread (%1) could not start: ").arg(thread)), qPrintable(out));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(CASE_ENV))
        return run_case(argc, argv);
    QCoreApplication app(argc, argv);
    TstQThreadStart t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_qthread_start.moc"
