// The real velmora-worker started with values it cannot serve with: each is refused with its
// reason on standard error and a non-zero end, never replaced by a default; good values start.

#include "support/worker_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using velmoratest::WorkerFixture;

class TstWorkerStartValues : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // %HOME% is a fresh folder of the test's, %FILE% a plain file.
    QStringList args_of(QStringList args) const
    {
        for (QString &a : args) {
            a.replace(QStringLiteral("%HOME%"), m_dir.filePath(QStringLiteral("home")));
            a.replace(QStringLiteral("%FILE%"), m_dir.filePath(QStringLiteral("a-file")));
        }
        return args << QStringLiteral("--exit-with-parent");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile f(m_dir.filePath(QStringLiteral("a-file")));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    void bad_values_are_refused_with_their_reason_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        const QStringList home{QStringLiteral("--home"), QStringLiteral("%HOME%")};
        const QString port = QStringLiteral("--port wants a whole number from 0 to 65535, not \"%1\"");
        for (const char *p : {"-1", "70000", "abc", "", "1.5", "65536"})
            QTest::addRow("port %s", p) << home + QStringList{QStringLiteral("--port"), QString::fromLatin1(p)}
                                        << port.arg(QString::fromLatin1(p));
        QTest::newRow("no home") << QStringList{QStringLiteral("--port"), QStringLiteral("0")} << "--home is missing";
        QTest::newRow("an empty home") << QStringList{QStringLiteral("--home"), QString()} << "--home is missing";
        QTest::newRow("home in /proc") << QStringList{QStringLiteral("--home"), QStringLiteral("/proc")}
                                       << "--home /proc is not a folder the worker can write";
        QTest::newRow("home below /proc") << QStringList{QStringLiteral("--home"), QStringLiteral("/proc/velmora-home")}
                                          << "--home /proc/velmora-home cannot be made";
        QTest::newRow("home a file") << QStringList{QStringLiteral("--home"), QStringLiteral("%FILE%")} << "cannot be made";
        const QString grace = QStringLiteral("--stop-grace-secs wants a number of seconds above 0 and at most 1000000, not \"%1\"");
        for (const char *g : {"nan", "inf", "-inf", "0", "-1", "1e9", "abc"})
            QTest::addRow("stop grace %s", g) << home + QStringList{QStringLiteral("--stop-grace-secs"), QString::fromLatin1(g)}
                                              << grace.arg(QString::fromLatin1(g));
        QTest::newRow("code test limit nan") << home + QStringList{QStringLiteral("--code-test-time-limit-secs"), QStringLiteral("nan")}
                                             << "--code-test-time-limit-secs wants a number of seconds above 0";
        QTest::newRow("idle secs abc") << home + QStringList{QStringLiteral("--idle-worker-secs"), QStringLiteral("abc")}
                                       << "--idle-worker-secs wants a whole number from 1 to 2147483647, not \"abc\"";
        QTest::newRow("idle secs past int") << home + QStringList{QStringLiteral("--idle-worker-secs"), QStringLiteral("4294967297")}
                                            << "--idle-worker-secs wants a whole number from 1 to 2147483647";
        QTest::newRow("dask processes -2") << home + QStringList{QStringLiteral("--dask-processes"), QStringLiteral("-2")}
                                           << "--dask-processes wants a whole number from 0 to 2147483647, not \"-2\"";
        QTest::newRow("unsent budget 1k") << home + QStringList{QStringLiteral("--unsent-budget-bytes"), QStringLiteral("1k")}
                                          << "--unsent-budget-bytes wants a whole number of at least 1048576";
    }
    void bad_values_are_refused_with_their_reason()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        QProcess p;
        p.start(WorkerFixture::program(), args_of(args));
        QVERIFY2(p.waitForStarted(30000), qPrintable(p.errorString()));
        // A refusal ends the process on its own; a worker that started would print its line.
        QVERIFY2(p.waitForFinished(120000), "the worker did not end");
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(!out.contains(QStringLiteral("VELMORA_WORKER")), qPrintable(out));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() != 0, qPrintable(err));
        QVERIFY2(err.contains(says), qPrintable(err));
    }

    void good_values_start_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("defaults") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%")};
        QTest::newRow("bounds") << QStringList{QStringLiteral("--home"), QStringLiteral("%HOME%/deeper"), QStringLiteral("--port"),
                                               QStringLiteral(" 0"), QStringLiteral("--stop-grace-secs"), QStringLiteral("0.5"),
                                               QStringLiteral("--code-test-time-limit-secs"), QStringLiteral("1e6"),
                                               QStringLiteral("--dask-processes"), QStringLiteral("0"),
                                               QStringLiteral("--memory-budget-bytes"), QStringLiteral("0")};
    }
    void good_values_start()
    {
        QFETCH(QStringList, args);
        QProcess p;
        p.start(WorkerFixture::program(), args_of(args));
        QVERIFY2(p.waitForStarted(30000), qPrintable(p.errorString()));
        QDeadlineTimer deadline(120000);
        while (!p.canReadLine() && p.state() == QProcess::Running && !deadline.hasExpired())
            p.waitForReadyRead(1000);
        const QString line = QString::fromUtf8(p.readLine());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        p.terminate();
        QVERIFY(p.waitForFinished(60000));
        QVERIFY2(line.startsWith(QStringLiteral("VELMORA_WORKER port=")), qPrintable(line + err));
        QCOMPARE(p.exitCode(), 0);
        // Its write check leaves nothing in the home.
        const QDir home(args_of(args).at(1));
        QVERIFY2(home.entryList({QStringLiteral(".velmora-write-check*")}, QDir::Files | QDir::Hidden).isEmpty(),
                 qPrintable(home.path()));
    }
};

QTEST_GUILESS_MAIN(TstWorkerStartValues)
#include "tst_worker_start_values.moc"
