// The real velmora executable as a child process on a virtual X display: it unpacks the
// supporting files into a fresh home, shows its window, and ends with exit code 0 after the
// shutdown clean-up once the window is closed as a window manager closes it, or destroyed
// from outside.
#include "support/ends_with_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Depth-first search for a viewable window with the given title.
Window find_window(Display *dpy, Window w, const char *title)
{
    char *name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool match = qstrcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes attrs;
        if (match && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable)
            return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i)
            found = find_window(dpy, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}

void send_delete_window(Display *dpy, Window w)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

} // namespace

class tst_LauncherE2E : public QObject {
    Q_OBJECT

    QProcess m_xvfb;
    QByteArray m_display;

private Q_SLOTS:
    void initTestCase()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed");
        velmoratest::end_with_this_process(m_xvfb);
        m_xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        QVERIFY(m_xvfb.waitForStarted(5000));
        QElapsedTimer t;
        t.start();
        while (!m_xvfb.canReadLine() && t.elapsed() < 10000)
            m_xvfb.waitForReadyRead(200);
        m_display = ':' + m_xvfb.readLine().trimmed();
        QVERIFY2(m_display.size() > 1, "Xvfb gave no display number");
    }

    void cleanupTestCase()
    {
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            m_xvfb.waitForFinished(3000);
        }
    }

    // How the window goes: a window manager's close request, or the X window destroyed by an
    // outside tool (xdotool windowclose) with no request at all. Either way the application
    // ends with its shutdown clean-up.
    void starts_shows_the_window_and_closes_cleanly_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("close request") << false;
        QTest::newRow("window destroyed from outside") << true;
    }

    void starts_shows_the_window_and_closes_cleanly()
    {
        QFETCH(bool, destroyed);
        QTemporaryDir home;
        QTemporaryDir bin;
        // A light desktop for the dark-mode question.
        QFile fake(bin.filePath(QStringLiteral("gsettings")));
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write("#!/bin/sh\necho \"'Adwaita'\"\n");
        fake.close();
        fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/bin:/bin"));
        QProcess app;
        velmoratest::end_with_this_process(app);
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(VELMORA_OUT_DIR "/velmora"), {});
        QVERIFY(app.waitForStarted(5000));

        Display *dpy = XOpenDisplay(m_display.constData());
        QVERIFY(dpy);
        // A window the application makes and drops while it starts may go between the tree's
        // listing and the reading of its name: Xlib's default handler would end this test.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        Window window = 0;
        QElapsedTimer t;
        t.start();
        while (!window && t.elapsed() < 30000 && app.state() == QProcess::Running) {
            window = find_window(dpy, DefaultRootWindow(dpy), "Velmora AI");
            if (!window)
                QTest::qWait(100);
        }
        QVERIFY2(window, qPrintable(QString::fromLocal8Bit(app.readAllStandardError())));

        // Before the window shows, the user's folders exist and the shipped files are unpacked.
        QVERIFY(QFileInfo(home.filePath(QStringLiteral("velmora/samples/boston.csv"))).size() > 0);
        QVERIFY(QFileInfo(home.filePath(QStringLiteral("velmora/user_snippets"))).isDir());
        QVERIFY(!QDir(home.filePath(QStringLiteral("velmora/system_snippets"))).isEmpty());
        QVERIFY(QFileInfo::exists(home.filePath(QStringLiteral(".velmora/supporting_files_version.txt"))));

        QElapsedTimer closing;
        closing.start();
        if (destroyed) {
            XDestroyWindow(dpy, window);
            XFlush(dpy);
        } else {
            send_delete_window(dpy, window);
        }
        QVERIFY2(app.waitForFinished(15000), "the application still runs after its window went");
        // The shutdown clean-up pauses a second for the tunnels to close.
        QVERIFY(closing.elapsed() >= 1000);
        XCloseDisplay(dpy);
        const QString err = QString::fromLocal8Bit(app.readAllStandardError());
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY2(app.exitCode() == 0, qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("Could not")), qPrintable(err));
        QVERIFY(!err.contains(QStringLiteral("Error occurred")));
        // Every thread of its own was stopped and joined before main returned.
        QVERIFY2(!err.contains(QStringLiteral("still running")), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(tst_LauncherE2E)
#include "tst_launcher_e2e.moc"
