// The real executable started under an address-space limit (ulimit -v): it shows its window and
// closes cleanly, or ends with its reason and exit 1; it never aborts. Each thread's own
// allocation arena took 64 MB of the space, and the start aborted on an unhandled bad_alloc at
// 1.3 GB; later a start whose display connection failed there ended in Qt's abort of its
// platform plugin (exit 134).
#include "support/test_waits.h"
#include "support/ends_with_test.h"
#include "support/own_xvfb.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

// Xlib's macros go after Qt's headers.
#include "support/x_windows.h"

class TstStartMemory : public QObject {
    Q_OBJECT
    QProcess m_xvfb;
    QByteArray m_display;

private Q_SLOTS:
    void initTestCase()
    {
        m_display = ":" + velmoratest::start_own_xvfb(m_xvfb);
        QVERIFY2(m_display.size() > 1, "Xvfb did not start");
    }

    void a_start_short_of_address_space_never_aborts_data()
    {
        QTest::addColumn<int>("mib");
        QTest::addColumn<bool>("must_show");
        QTest::addColumn<bool>("display"); // false: a display no server answers
        // Beside the limits that aborted or crashed, one that always held. The aborts of the
        // platform plugin came in a few starts of many at 1.2-1.5 GB: each limit is tried
        // several times.
        for (int mib : {800, 1000})
            QTest::newRow(qPrintable(QStringLiteral("%1 MB").arg(mib))) << mib << false << true;
        for (int run = 1; run <= 4; ++run)
            for (int mib : {1200, 1300, 1400, 1500})
                QTest::newRow(qPrintable(QStringLiteral("%1 MB, start %2").arg(mib).arg(run))) << mib << false << true;
        QTest::newRow("1300 MB shows the window") << 1300 << true << true;
        QTest::newRow("3000 MB") << 3000 << true << true;
        // The platform plugin's connection refused, as it was short of memory: the same road
        // every time.
        QTest::newRow("1300 MB, no display answers") << 1300 << false << false;
        QTest::newRow("no limit, no display answers") << 0 << false << false;
    }

    void a_start_short_of_address_space_never_aborts()
    {
        QFETCH(int, mib);
        QFETCH(bool, must_show);
        QFETCH(bool, display);
        QTemporaryDir home;
        QDir().mkpath(home.filePath(QStringLiteral(".velmora")));
        QFile conf(home.filePath(QStringLiteral(".velmora/app.conf")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // No first-day boxes come between.
        conf.write("[last_check_dates]\ntutorial = " + QByteArray::number(QDateTime::currentSecsSinceEpoch()) +
                   "\nnode_version = " + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + "\n");
        conf.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        // A socket path that no server listens on.
        env.insert(QStringLiteral("DISPLAY"), display ? QString::fromLatin1(m_display) : QStringLiteral("unix:") + home.filePath(QStringLiteral("none")) + QStringLiteral(":0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("MALLOC_ARENA_MAX"));
        QProcess app;
        velmoratest::end_with_this_process(app);
        app.setProcessEnvironment(env);
        const rlim_t bytes = mib > 0 ? rlim_t(mib) << 20 : RLIM_INFINITY;
        app.setChildProcessModifier([bytes] {
            const rlimit space{bytes, bytes};
            if (::setrlimit(RLIMIT_AS, &space) != 0)
                ::_exit(96);
        });
        app.start(QStringLiteral(VELMORA_OUT_DIR "/velmora"), {});
        QVERIFY2(app.waitForStarted(velmora_test::wait_ms()), "the application did not start");
        Display *dpy = XOpenDisplay(m_display.constData());
        QVERIFY(dpy);
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        Window window = 0;
        // Until the window shows or the process ends, whichever comes.
        while (!window && app.state() == QProcess::Running) {
            window = velmoratest::find_viewable_window(dpy, DefaultRootWindow(dpy), "Velmora AI");
            if (!window)
                app.waitForFinished(100);
        }
        if (window) {
            velmoratest::send_delete_window(dpy, window);
            QVERIFY2(app.waitForFinished(velmora_test::wait_ms()), "the application did not end once its window was closed");
        }
        XCloseDisplay(dpy);
        const QString err = QString::fromLocal8Bit(app.readAllStandardError());
        QVERIFY2(app.exitStatus() == QProcess::NormalExit, qPrintable(QStringLiteral("crashed: ") + err.right(2000)));
        QVERIFY2(!err.contains(QStringLiteral("unhandled error")) && !err.contains(QStringLiteral("destroying locked mutex")),
                 qPrintable(err.right(2000)));
        if (window) {
            QVERIFY2(app.exitCode() == 0, qPrintable(err.right(2000)));
        } else {
            QVERIFY2(!must_show, qPrintable(err.right(2000)));
            QCOMPARE(app.exitCode(), 1);
            QVERIFY2(err.contains(QStringLiteral("Velmora AI could not start: ")), qPrintable(err.right(2000)));
            // The platform plugin's refusal names what the connection said, and the limit.
            if (!display) {
                const QString said = err.mid(err.indexOf(QStringLiteral("Velmora AI could not start: ")));
                QVERIFY2(said.contains(QStringLiteral("platform plugin")) && said.contains(QStringLiteral("could not connect to display")),
                         qPrintable(said));
                QVERIFY2((mib > 0) == said.contains(QStringLiteral("address-space limit")), qPrintable(said));
            }
        }
    }

    void cleanupTestCase()
    {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(velmora_test::wait_ms()))
            m_xvfb.kill();
    }
};

QTEST_GUILESS_MAIN(TstStartMemory)
#include "tst_start_memory.moc"
