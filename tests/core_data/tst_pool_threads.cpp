// The engine's pool when the system refuses a thread start: whichever start is refused, alone
// or with every later one (as a process limit does), the loops give their sums, the program
// ends by itself, and the pool keeps running loops on more than one thread where it can.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include "support/test_waits.h"

#include "core/data/pool_threads.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

const char *ARENAS_ENV = "VELMORA_TEST_ARENAS_UNDER"; // the child's address-space limit in MB; 0: none

// The child's side: under the limit, as a process's start bounds them, one thread a core and
// one more each take an allocation while the others hold theirs; the arenas malloc then has.
int arenas_under_limit()
{
    const rlim_t mb = rlim_t(qEnvironmentVariable(ARENAS_ENV).toLongLong());
    if (mb > 0) {
        const rlimit lim{mb << 20, mb << 20};
        if (::setrlimit(RLIMIT_AS, &lim) != 0)
            return 4;
    }
    velmoracore::bound_malloc_arenas();
    const int threads = int(std::max(1u, std::thread::hardware_concurrency())) + 1;
    std::atomic<int> holding{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            // Written to, so that the allocation is not left out.
            char *volatile p = static_cast<char *>(std::malloc(4096));
            p[0] = 1;
            ++holding;
            while (!done.load())
                std::this_thread::yield();
            std::free(p);
        });
    while (holding.load() < threads)
        std::this_thread::yield();
    char *text = nullptr;
    std::size_t size = 0;
    FILE *f = ::open_memstream(&text, &size);
    ::malloc_info(0, f);
    std::fclose(f);
    done = true;
    for (std::thread &t : ts)
        t.join();
    const int arenas = int(QByteArray(text, qsizetype(size)).count("<heap nr="));
    std::free(text);
    std::printf("%d %d\n", threads, arenas);
    std::fflush(stdout);
    return 0;
}

} // namespace

class TstPoolThreads : public QObject {
    Q_OBJECT

    // The program's run under the shim with the given settings: its exit code, its output
    // and its standard error; -1 when it crashed, -2 when it did not end.
    struct Run {
        int code = -2;
        QString out, err;
    };
    static Run run(const QStringList &env)
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELMORA_THREAD_START_FAILER));
        // Under the address sanitizer the shim comes before its runtime.
        const QString asan = e.value(QStringLiteral("ASAN_OPTIONS"));
        e.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + u':') + QStringLiteral("verify_asan_link_order=0"));
        for (const QString &kv : env)
            e.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
        p.setProcessEnvironment(e);
        p.start(QStringLiteral(VELMORA_POOL_LOOPS), {});
        Run r;
        // Only a hang reaches this bound; the run takes a second or so.
        if (!p.waitForFinished(velmora_test::wait_ms())) {
            p.kill();
            p.waitForFinished();
        } else {
            r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        }
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
        r.err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return r;
    }

    int m_starts = 0;

private Q_SLOTS:
    void initTestCase()
    {
        // Every start the program makes, counted in a run where none is refused.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("starts.log"));
        const Run plain = run({QStringLiteral("VELMORA_THREAD_LOG=") + log});
        QVERIFY2(plain.code == 0, qPrintable(plain.out + u' ' + plain.err));
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_starts = int(f.readAll().count(" ok\n"));
        QVERIFY2(m_starts > 2, qPrintable(QString::number(m_starts)));
    }

    // Under an address-space limit malloc's arenas are bounded only as far as the limit asks:
    // under 3 GB each of the engine's threads (one a core, on up to 15 cores) and the main
    // thread still has an arena of its own, where six were shared and a sort took a third
    // longer; under 1.3 GB their 64 MB reservations stay within a third of the limit, so the
    // start keeps its room.
    // The sanitizer's allocator stands in for malloc's arenas.
#if !VELMORA_SANITIZED_BUILD
    void arenas_are_bounded_only_as_far_as_the_limit_asks_data()
    {
        QTest::addColumn<int>("mb");
        QTest::newRow("no limit") << 0;
        QTest::newRow("3 GB") << 3072;
        QTest::newRow("1.3 GB") << 1331;
        QTest::newRow("800 MB") << 800;
    }
    void arenas_are_bounded_only_as_far_as_the_limit_asks()
    {
        QFETCH(int, mb);
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QString::fromLatin1(ARENAS_ENV), QString::number(mb));
        e.remove(QStringLiteral("MALLOC_ARENA_MAX"));
        p.setProcessEnvironment(e);
        p.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY2(p.waitForFinished(velmora_test::wait_ms()), "the child counting its arenas did not end");
        QCOMPARE(p.exitCode(), 0);
        const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
        QCOMPARE(f.size(), 2);
        const int threads = f[0].toInt(), arenas = f[1].toInt();
        const QString said = QStringLiteral("%1 arenas for %2 threads under %3 MB").arg(arenas).arg(threads).arg(mb);
        qInfo().noquote() << said;
        if (mb == 0 || mb >= 3072)
            QVERIFY2(arenas >= std::min(threads, 16), qPrintable(said));
        if (mb > 0)
            QVERIFY2(std::int64_t(arenas) * 64 <= std::max<std::int64_t>(mb / 3, 2 * 64), qPrintable(said));
    }
#endif

    void refused_start_never_ends_or_holds_the_pool_data()
    {
        QTest::addColumn<QString>("fail");
        for (int n = 1; n <= m_starts + 1; ++n) {
            QTest::addRow("start %d", n) << QString::number(n);
            QTest::addRow("start %d and later", n) << QString::number(n) + u'+';
        }
    }
    void refused_start_never_ends_or_holds_the_pool()
    {
        QFETCH(QString, fail);
        const Run r = run({QStringLiteral("VELMORA_THREAD_FAIL=") + fail});
        QVERIFY2(r.code == 0 && r.out.startsWith(QLatin1String("ok ")),
                 qPrintable(QStringLiteral("%1: %2 / %3").arg(r.code == -2 ? QStringLiteral("no end") : QString::number(r.code), r.out, r.err)));
        // A refusal the pool met is told.
        if (!r.err.isEmpty())
            QVERIFY2(r.err.contains(QLatin1String("could not start: Resource temporarily unavailable")), qPrintable(r.err));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(ARENAS_ENV))
        return arenas_under_limit();
    QCoreApplication app(argc, argv);
    TstPoolThreads t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}
#include "tst_pool_threads.moc"
