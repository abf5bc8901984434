#include "launcher/global_pool.h"

#include "support/reachable_build.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Run under a process limit: the pool's threads made, a first job waited for as the end of
// the application waits, then every thread the limit leaves taken (the window's helper
// processes take them so), and a job posted as Qt posts one while the application object
// ends. It must run, and the application object's own wait for the pool must end.
int pool_child(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QThreadPool *pool = QThreadPool::globalInstance();
    try {
        velmora::keep_global_pool_threads();
    } catch (...) {
        std::puts("refused");
        return 2;
    }
    pool->start([] {});
    if (!velmora::global_pool_done_within(15000)) {
        std::puts("not done");
        return 3;
    }
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> hogs;
    for (int i = 0; i < 4096; ++i) {
        try {
            hogs.emplace_back([&] {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return release; });
            });
        } catch (const std::system_error &) {
            break;
        }
    }
    const bool bound = hogs.size() < 4096;
    QSemaphore ran;
    pool->start([&ran] { ran.release(); });
    const bool done = ran.tryAcquire(1, 30000);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread &t : hogs)
        t.join();
    std::puts(!bound ? "no limit" : done ? "ran" : "lost");
    std::fflush(stdout);
    return done && bound ? 0 : 4;
}

} // namespace

class tst_GlobalPool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A job Qt posts after the end's wait for the pool, when the process limit leaves no new
    // thread, runs on a thread the pool kept, and the process then ends.
    void a_job_after_the_end_wait_runs_on_a_kept_thread()
    {
        const QString self = QCoreApplication::applicationFilePath();
        if (::getuid() == 0 && !velmoratest::others_reach(self))
            QSKIP("the test's program is not where another user reaches it");
        // As root, which the limit does not hold, a user of its own; else room above what
        // this user runs now.
        const bool root = ::getuid() == 0;
        const uid_t uid = root ? uid_t(250000 + ::getpid() % 50000) : ::getuid();
        const rlim_t limit = rlim_t((root ? 0 : velmora::threads_of_real_user()) + 64);
        QProcess child;
        child.setChildProcessModifier([root, uid, limit] {
            if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(97);
            const rlimit lim{limit, limit};
            if (::setrlimit(RLIMIT_NPROC, &lim) != 0)
                ::_exit(98);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(self, {QStringLiteral("--pool-child")});
        QVERIFY(child.waitForStarted(velmora_test::wait_ms()));
        const bool ended = child.waitForFinished(velmora_test::wait_ms());
        const QString out = QString::fromLocal8Bit(child.readAll());
        if (!ended) {
            child.kill();
            child.waitForFinished(10000);
        }
        QVERIFY2(ended, qPrintable(QStringLiteral("the process never ended: ") + out));
        QVERIFY2(out.contains(QLatin1String("ran")), qPrintable(out));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--pool-child") == 0)
        return pool_child(argc, argv);
    QCoreApplication app(argc, argv);
    tst_GlobalPool test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_global_pool.moc"
