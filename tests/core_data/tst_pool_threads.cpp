// The engine's pool when the system refuses a thread start: whichever start is refused, alone
// or with every later one (as a process limit does), the loops give their sums, the program
// ends by itself, and the pool keeps running loops on more than one thread where it can.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include "support/test_waits.h"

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

QTEST_GUILESS_MAIN(TstPoolThreads)
#include "tst_pool_threads.moc"
