// The real velmora executable as a child process on a virtual X display: it unpacks the
// supporting files into a fresh home, shows its window, and ends with exit code 0 after the
// shutdown clean-up once the window is closed as a window manager closes it, or destroyed
// from outside; a window destroyed from outside loses no unsaved work and leaves no window
// that answers nothing. There is no window manager: clicks and keys are sent to the window
// as events, at places measured on the application's own layout.
#include "support/ends_with_test.h"
#include "support/reachable_build.h"
#include "support/peer_missing.h"

#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "support/x_stacking.h"
#include "support/x_windows.h"
#include "support/picture_diff.h"

namespace {

// Set in a copy of this test that runs one row once: the file it reads.
constexpr const char *ONE_RUN_ENV = "VELMORA_E2E_ONE_RUN";
// Set with it: which thread start that run refuses (0: none).
constexpr const char *FAIL_AT_ENV = "VELMORA_E2E_FAIL_AT";

// Depth-first search for a viewable window with the given title.
Window find_window(Display *dpy, Window w, const char *title)
{
    return velmoratest::find_viewable_window(dpy, w, title);
}

// The viewable titled windows of the root (there is no window manager: the application's own
// top-levels, its boxes among them), those other than `last` first, `last` at the end.
QList<Window> viewable_top_levels(Display *dpy, Window last)
{
    QList<Window> found;
    bool has_last = false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        // Topmost first: a box shown over others goes before them.
        for (unsigned int i = n; i-- > 0;) {
            char *name = nullptr;
            XWindowAttributes attrs;
            const bool titled = XFetchName(dpy, children[i], &name) && name && *name;
            if (name)
                XFree(name);
            if (!titled || !XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable ||
                attrs.override_redirect)
                continue;
            if (children[i] == last)
                has_last = true;
            else
                found << children[i];
        }
        if (children)
            XFree(children);
    }
    if (has_last)
        found << last;
    return found;
}

// The titles of the viewable windows, for a failure's message.
QStringList viewable_titles(Display *dpy, Window w)
{
    QStringList titles;
    char *name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(dpy, w, &name) && name) {
        if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable)
            titles << QString::fromUtf8(name);
        XFree(name);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i)
            titles << viewable_titles(dpy, children[i]);
        if (children)
            XFree(children);
    }
    return titles;
}

// The last X error of this test's own requests (Xlib's default handler would end the test).
XErrorEvent g_x_error{};
int record_x_error(Display *, XErrorEvent *e)
{
    g_x_error = *e;
    return 0;
}

// Destroys the window as an outside tool does; false when there was none to destroy (the
// application had already let it go).
bool destroy_window(Display *dpy, Window w)
{
    g_x_error = {};
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    return !(g_x_error.error_code == BadWindow && g_x_error.resourceid == w);
}

using velmoratest::send_delete_window;

// Event times that grow: two clicks at the same time would make a double click.
Time next_event_time()
{
    static Time t = 1000;
    return t += 1000;
}

void send_click(Display *dpy, Window w, int x, int y, unsigned int state = 0)
{
    XButtonEvent e{};
    e.time = next_event_time();
    e.state = state;
    e.display = dpy;
    e.window = w;
    e.root = DefaultRootWindow(dpy);
    e.x = x;
    e.y = y;
    e.button = Button1;
    e.same_screen = True;
    e.type = ButtonPress;
    XSendEvent(dpy, w, True, ButtonPressMask, reinterpret_cast<XEvent *>(&e));
    e.type = ButtonRelease;
    e.state |= Button1Mask;
    XSendEvent(dpy, w, True, ButtonReleaseMask, reinterpret_cast<XEvent *>(&e));
    XFlush(dpy);
}

// Keys go to the window that has the focus, as a window manager would give it.
void send_key(Display *dpy, Window w, KeySym key, unsigned int state = 0)
{
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    QTest::qWait(100);
    XKeyEvent e{};
    e.time = next_event_time();
    e.display = dpy;
    e.window = w;
    e.root = DefaultRootWindow(dpy);
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(dpy, key);
    e.state = state;
    e.type = KeyPress;
    XSendEvent(dpy, w, True, KeyPressMask, reinterpret_cast<XEvent *>(&e));
    e.type = KeyRelease;
    XSendEvent(dpy, w, True, KeyReleaseMask, reinterpret_cast<XEvent *>(&e));
    XFlush(dpy);
}

// A key held down (a modifier for a click), then let go.
void send_key_edge(Display *dpy, Window w, KeySym key, bool down)
{
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    QTest::qWait(100);
    XKeyEvent e{};
    e.display = dpy;
    e.window = w;
    e.root = DefaultRootWindow(dpy);
    e.same_screen = True;
    e.time = next_event_time();
    e.keycode = XKeysymToKeycode(dpy, key);
    e.state = down ? 0 : ControlMask;
    e.type = down ? KeyPress : KeyRelease;
    XSendEvent(dpy, w, True, down ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent *>(&e));
    XFlush(dpy);
}

// True when the window's pixel there is the selection's blue (a selected grid column).
bool selected_at(Display *dpy, Window w, int x, int y)
{
    XImage *image = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const int r = int((pixel >> 16) & 0xff), g = int((pixel >> 8) & 0xff), b = int(pixel & 0xff);
    return b > 150 && r < 110 && g > 100 && g < 190;
}

// A viewable menu of ours: a window of the root with no title, as Qt's popups are.
Window find_popup(Display *dpy)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            char *name = nullptr;
            XWindowAttributes attrs;
            const bool titled = XFetchName(dpy, children[i], &name) && name && *name;
            if (name)
                XFree(name);
            if (!titled && XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
                attrs.override_redirect && attrs.width > 50 && attrs.height > 50)
                found = children[i];
        }
        if (children)
            XFree(children);
    }
    return found;
}

QSize window_size(Display *dpy, Window w)
{
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, w, &attrs))
        return {};
    return {attrs.width, attrs.height};
}

// True once most of the window shows more than the black of a window nothing painted (the
// page is light, or dark where the desktop's theme could not be asked).
bool painted(Display *dpy, Window w)
{
    const QSize size = window_size(dpy, w);
    if (size.width() < 10 || size.height() < 10)
        return false;
    int drawn = 0;
    for (int i = 1; i < 10; ++i) {
        for (int j = 1; j < 10; ++j) {
            XImage *image = XGetImage(dpy, w, size.width() * i / 10, size.height() * j / 10, 1, 1, AllPlanes, ZPixmap);
            if (!image)
                continue;
            const unsigned long pixel = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            if (((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff) > 30)
                ++drawn;
        }
    }
    return drawn > 40;
}

// True when the picture holds a drawn page: mostly light, with text on it (a web view not drawn
// yet is one colour, black or white).
bool page_drawn(const QImage &image)
{
    int light = 0, dark = 0, seen = 0;
    for (int y = image.height() / 10; y < image.height() * 9 / 10; y += 2)
        for (int x = image.width() / 10; x < image.width() * 9 / 10; x += 2) {
            const QRgb pixel = image.pixel(x, y);
            const int sum = qRed(pixel) + qGreen(pixel) + qBlue(pixel);
            ++seen;
            light += sum > 600;
            dark += sum < 300;
        }
    return seen > 0 && light > seen / 2 && dark > seen / 500;
}

// The window's picture as the X server holds it.
QImage grab(Display *dpy, Window w)
{
    const QSize size = window_size(dpy, w);
    if (size.isEmpty())
        return {};
    XImage *image = XGetImage(dpy, w, 0, 0, size.width(), size.height(), AllPlanes, ZPixmap);
    if (!image)
        return {};
    QImage out(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            out.setPixel(x, y, QRgb(XGetPixel(image, x, y) | 0xff000000u));
    XDestroyImage(image);
    return out;
}

using velmora_test::differing;

// The pixels of the window in the first colour of the graphs' cycle (a bar graph's bars).
int bar_pixels(Display *dpy, Window w)
{
    const QImage image = grab(dpy, w);
    int n = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            n += std::abs(qRed(pixel) - 0x1f) < 10 && std::abs(qGreen(pixel) - 0x77) < 10 && std::abs(qBlue(pixel) - 0xb4) < 10;
        }
    return n;
}

// A virtual X display of its own, where no other window covers the application's (the
// pixels of a covered window are not kept).
struct OwnDisplay {
    QProcess xvfb;
    QByteArray name;

    ~OwnDisplay()
    {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(3000);
        }
    }

    bool start()
    {
        velmoratest::end_with_this_process(xvfb);
        xvfb.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!xvfb.waitForStarted(velmora_test::wait_ms()))
            return false;
        QElapsedTimer t;
        t.start();
        while (!xvfb.canReadLine() && !velmora_test::near_limit() && xvfb.state() == QProcess::Running)
            xvfb.waitForReadyRead(200);
        name = ':' + xvfb.readLine().trimmed();
        return name.size() > 1;
    }
};

// The application under test: a fresh home, the display, its process.
struct VelmoraRun {
    // Why the last wait for the window's state ended without it.
    QString said;
    // Under /tmp, so that a process-limited user of its own reaches them: the test's own
    // temporary folder is private to it.
    QTemporaryDir home{QStringLiteral("/tmp/velmora-e2e-home-XXXXXX")};
    QTemporaryDir bin{QStringLiteral("/tmp/velmora-e2e-bin-XXXXXX")};
    QProcess app;
    Display *dpy = nullptr;
    // The user it runs as under a process limit, and the limit.
    uid_t uid = 0;
    int nproc = 0;
    // A process of the same user that takes every thread the limit leaves.
    QProcess holder;
    QString holder_said; // why the last hold took no threads
    // The address space it may take (ulimit -v), 0 for no limit; with a process limit only.
    qint64 as_bytes = 0;
    // Further variables of its environment ("NAME=value").
    QStringList extra_env;

    ~VelmoraRun()
    {
        release_threads();
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(10000);
        }
        if (dpy)
            XCloseDisplay(dpy);
    }

    // nproc_limit: run as a user of its own under that process limit (as root the limit
    // does not hold), 0 for none.
    bool start(const QByteArray &display, const QStringList &args, int nproc_limit = 0)
    {
        QString out = QStringLiteral(VELMORA_OUT_DIR);
        // A light desktop for the dark-mode question.
        QFile fake(bin.filePath(QStringLiteral("gsettings")));
        if (!fake.open(QIODevice::WriteOnly))
            return false;
        fake.write("#!/bin/sh\necho \"'Adwaita'\"\n");
        fake.close();
        fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        // The tutorial was offered today: no box of its own comes between.
        QDir().mkpath(home.filePath(QStringLiteral(".velmora")));
        QFile conf(home.filePath(QStringLiteral(".velmora/app.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write("[last_check_dates]\ntutorial = " + QByteArray::number(QDateTime::currentSecsSinceEpoch()) +
                   "\nnode_version = " + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + "\n");
        conf.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/bin:/bin"));
        if (nproc_limit > 0) {
            // The other user writes the home and runs the fake gsettings.
            for (const QString &dir : {home.path(), home.filePath(QStringLiteral(".velmora")), bin.path()})
                QFile::setPermissions(dir, QFile::Permissions(0x7777));
            QFile::setPermissions(conf.fileName(), QFile::Permissions(0x6666));
            QFile::setPermissions(fake.fileName(), QFile::Permissions(0x5555));
            const uid_t uid = ::getuid() == 0 ? uid_t(300000 + ::getpid() % 100000 + nproc_limit) : ::getuid();
            this->uid = uid;
            nproc = nproc_limit;
            const pid_t parent = ::getpid();
            const qint64 as = as_bytes;
            app.setChildProcessModifier([uid, nproc_limit, parent, as] {
                if (::getuid() == 0 &&
                    (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                    ::_exit(97);
                const rlimit lim{rlim_t(nproc_limit), rlim_t(nproc_limit)};
                if (::setrlimit(RLIMIT_NPROC, &lim) != 0)
                    ::_exit(98);
                const rlimit space{rlim_t(as), rlim_t(as)};
                if (as > 0 && ::setrlimit(RLIMIT_AS, &space) != 0)
                    ::_exit(96);
                // After the change of user, which clears it.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(99);
            });
            // Its own temporary and runtime folders, and a working folder it reaches: the
            // test's are private to the test (it then met "error creating runtime directory").
            for (const char *name : {"tmp", ".runtime"}) {
                const QString dir = home.filePath(QString::fromLatin1(name));
                QDir().mkpath(dir);
                if (::getuid() == 0 && ::chown(QFile::encodeName(dir).constData(), uid, uid) != 0)
                    return false;
                QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            }
            env.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral(".runtime")));
            app.setWorkingDirectory(home.path());
            // The other user may not reach the build folder.
            out = velmoratest::reachable_out_dir(bin.filePath(QStringLiteral("out")));
            if (out.isEmpty())
                return false;
            if (out != QLatin1String(VELMORA_OUT_DIR))
                env.insert(QStringLiteral("LD_LIBRARY_PATH"), out);
        } else {
            velmoratest::end_with_this_process(app);
        }
        for (const QString &var : extra_env)
            env.insert(var.section(u'=', 0, 0), var.section(u'=', 1));
        app.setProcessEnvironment(env);
        app.start(out + QStringLiteral("/velmora"), args);
        if (!app.waitForStarted(velmora_test::wait_ms()))
            return false;
        dpy = XOpenDisplay(display.constData());
        // A window the application makes and drops may go between the tree's listing and the
        // reading of its name: Xlib's default handler would end this test.
        XSetErrorHandler(record_x_error);
        return dpy != nullptr;
    }

    // From now on the application's user has no thread left to make, whatever the machine:
    // another process of that user takes every one the limit leaves, and each that comes free.
    // False when it could not.
    bool hold_every_thread()
    {
        if (nproc <= 0)
            return false;
        const uid_t as = uid;
        const int limit = nproc;
        const pid_t parent = ::getpid();
        holder.setChildProcessModifier([as, limit, parent] {
            if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 || ::setresuid(as, as, as) != 0))
                ::_exit(97);
            const rlimit lim{rlim_t(limit), rlim_t(limit)};
            if (::setrlimit(RLIMIT_NPROC, &lim) != 0)
                ::_exit(98);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(99);
        });
        holder.setWorkingDirectory(QStringLiteral("/"));
        holder.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QStringLiteral("import sys, threading, time\n"
                                                           "hold, done = threading.Event(), threading.Event()\n"
                                                           "def watch():\n"
                                                           "    sys.stdin.read()\n"
                                                           "    done.set()\n"
                                                           "    hold.set()\n"
                                                           "try:\n"
                                                           "    threading.Thread(target=watch, daemon=True).start()\n"
                                                           "except RuntimeError:\n"
                                                           "    print('held 0', flush=True)\n"
                                                           "    watch()\n"
                                                           "n, told = 0, False\n"
                                                           "while not done.is_set():\n"
                                                           "    try:\n"
                                                           "        threading.Thread(target=hold.wait, daemon=True).start()\n"
                                                           "        n += 1\n"
                                                           "    except RuntimeError:\n"
                                                           "        if not told:\n"
                                                           "            print('held', n, flush=True)\n"
                                                           "            told = True\n"
                                                           "        time.sleep(0.002)\n")});
        // The system refuses the user even the holder's own process: no room is left already.
        // A busy machine starts it late: its start is waited for as long as its answer.
        QElapsedTimer t;
        t.start();
        if (!holder.waitForStarted(velmora_test::wait_ms())) {
            holder_said = QStringLiteral("not started after %1 ms: %2").arg(t.elapsed()).arg(holder.errorString());
            return holder.error() == QProcess::FailedToStart;
        }
        while (!holder.canReadLine() && holder.state() == QProcess::Running && !velmora_test::near_limit())
            holder.waitForReadyRead(100);
        const QByteArray line = holder.readLine();
        if (line.startsWith("held"))
            return true;
        // Why it took nothing, for the failure's message.
        holder_said = QStringLiteral("after %1 ms, %2, exit %3, said '%4', errors '%5'")
                          .arg(t.elapsed())
                          .arg(holder.state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"))
                          .arg(holder.state() == QProcess::Running ? -1 : holder.exitCode())
                          .arg(QString::fromLocal8Bit(line.trimmed()), QString::fromLocal8Bit(holder.readAllStandardError().right(300)));
        return false;
    }

    void release_threads()
    {
        if (holder.state() == QProcess::NotRunning)
            return;
        holder.closeWriteChannel();
        if (!holder.waitForFinished(10000)) {
            holder.kill();
            holder.waitForFinished(10000);
        }
    }

    // The viewable window of that title, waited for while the application runs.
    Window wait_window(const char *title, int msecs = velmora_test::wait_ms(), Window other_than = 0)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < msecs && app.state() == QProcess::Running) {
            const Window w = find_window(dpy, DefaultRootWindow(dpy), title);
            if (w && w != other_than)
                return w;
            QTest::qWait(50);
        }
        return 0;
    }

    bool has_autosave() const
    {
        return !QDir(home.filePath(QStringLiteral(".velmora/autosave"))).entryList(QDir::Files).isEmpty();
    }

    // Past the welcome page to the worksheet of the file given, then a column deleted there,
    // until the step's auto-save shows the worksheet holds unsaved work.
    Window open_worksheet_with_unsaved_work()
    {
        int tries = 0;
        Window main = wait_window("Velmora AI");
        if (!main) {
            said = QStringLiteral("the main window did not show: ") + QString::fromLocal8Bit(app.readAllStandardError()).right(4000);
            return 0;
        }
        const QSize size = window_size(dpy, main);
        QElapsedTimer t;
        t.start();
        // The start button, centred three quarters down the welcome page, until the worksheet
        // of the file is there to take the third column's header and Delete.
        while (!velmora_test::near_limit() && !has_autosave() && app.state() == QProcess::Running) {
            if (const Window refusal = find_window(dpy, DefaultRootWindow(dpy), "Error")) {
                answer_question(refusal, false); // OK, at the place of No
                QTest::qWait(300);
                continue;
            }
            send_click(dpy, main, size.width() / 2, size.height() * 3 / 4);
            QTest::qWait(300);
            send_click(dpy, main, 264, 94);
            QTest::qWait(300);
            send_key(dpy, main, XK_Delete);
            QElapsedTimer step;
            step.start();
            while (!has_autosave() && step.elapsed() < 1000)
                QTest::qWait(50);
            ++tries;
        }
        if (has_autosave())
            return main;
        // What the window showed instead, for the failure's report.
        said = QStringLiteral("no auto-save after %1 tries of the start button, a header and Delete (the application %2); windows: %3; %4")
                   .arg(tries)
                   .arg(app.state() == QProcess::Running ? QStringLiteral("runs") : QStringLiteral("ended"))
                   .arg(viewable_titles(dpy, DefaultRootWindow(dpy)).join(QStringLiteral(", ")),
                        QString::fromLocal8Bit(app.readAllStandardError()).right(4000));
        return 0;
    }

    // A bar graph of the worksheet's two columns ("label", a text, then "value"): the first
    // header selected, Analyze > Graph, bar and Y chosen from their lists, OK. Returns once OK was pressed;
    // the graph tab then prepares its layers.
    // first_header_x: the first column's header, past the row numbers (wider for more rows).
    bool start_bar_graph(Window main, const char *dialog_title, int first_header_x = 150,
                         const std::function<void()> &before_ok = {})
    {
        QElapsedTimer t;
        t.start();
        // Past the welcome page until the worksheet shows its first column selected.
        while (!selected_at(dpy, main, 120, 133) && !velmora_test::near_limit() && app.state() == QProcess::Running) {
            send_click(dpy, main, window_size(dpy, main).width() / 2, window_size(dpy, main).height() * 3 / 4);
            QTest::qWait(500);
            send_click(dpy, main, first_header_x, 94);
            QTest::qWait(500);
        }
        // Analyze, then its second entry: Graph. A click the menu took closes it; one that came
        // before it took clicks is sent again.
        Window dialog = 0;
        while (!dialog && !velmora_test::near_limit() && app.state() == QProcess::Running && !told_error()) {
            Window menu = find_popup(dpy);
            if (!menu) {
                send_click(dpy, main, 68, 8);
                if (!(menu = wait_popup(5000)))
                    continue;
            }
            QTest::qWait(300);
            send_click(dpy, menu, 46, 31);
            if (wait_popup_gone(5000))
                dialog = wait_window_or_error(dialog_title);
        }
        if (!dialog || told_error())
            return false;
        // Style: plot, hist, boxplot, bar.
        if (!choose_in_list(dialog, 111, 21, 3))
            return false;
        // Y: "Select column", label, value; its box ends the row, a fixed way from the right.
        if (!choose_in_list(dialog, window_size(dpy, dialog).width() - 99, 51, 2))
            return false;
        if (before_ok)
            before_ok();
        send_key(dpy, dialog, XK_Return); // OK, the default button
        // Gone, or a box over it says why it cannot be.
        QElapsedTimer gone;
        gone.start();
        while (find_window(dpy, DefaultRootWindow(dpy), dialog_title) && !told_error() && !velmora_test::near_limit() &&
               app.state() == QProcess::Running)
            QTest::qWait(20);
        return !find_window(dpy, DefaultRootWindow(dpy), dialog_title);
    }

    // Whether a box that tells of an error is up.
    bool told_error() const { return find_window(dpy, DefaultRootWindow(dpy), "Error") != 0; }

    // A viewable popup (a menu or a list), waited for while the application runs.
    Window wait_popup(int msecs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < msecs && app.state() == QProcess::Running) {
            if (const Window w = find_popup(dpy))
                return w;
            QTest::qWait(20);
        }
        return 0;
    }

    bool wait_popup_gone(int msecs)
    {
        QElapsedTimer t;
        t.start();
        while (find_popup(dpy) && t.elapsed() < msecs && app.state() == QProcess::Running)
            QTest::qWait(20);
        return !find_popup(dpy);
    }

    // The window of that title, or 0 once a box that tells of an error came instead.
    Window wait_window_or_error(const char *title)
    {
        QElapsedTimer t;
        t.start();
        while (!velmora_test::near_limit() && app.state() == QProcess::Running && !told_error()) {
            if (const Window w = find_window(dpy, DefaultRootWindow(dpy), title))
                return w;
            QTest::qWait(50);
        }
        return 0;
    }

    // The list of the box at (x, y) of the dialog opened, `downs` entries down from its current
    // one taken with Enter; its list shown and gone are what each move waits for (a click before
    // the dialog took clicks is sent again).
    bool choose_in_list(Window dialog, int x, int y, int downs)
    {
        QElapsedTimer t;
        t.start();
        Window list = 0;
        while (!list && !velmora_test::near_limit() && app.state() == QProcess::Running && !told_error()) {
            send_click(dpy, dialog, x, y);
            list = wait_popup(5000);
        }
        if (!list)
            return false;
        for (int i = 0; i < downs; ++i)
            send_key(dpy, dialog, XK_Down);
        send_key(dpy, dialog, XK_Return);
        return wait_popup_gone(velmora_test::wait_ms());
    }

    // The window's picture once it stays the same for a while (a page drawn; a caret's blink
    // aside).
    QImage settled_picture(Window w, int msecs = velmora_test::wait_ms())
    {
        QElapsedTimer t;
        t.start();
        QImage last = grab(dpy, w);
        int same = 0;
        while (t.elapsed() < msecs && app.state() == QProcess::Running) {
            QTest::qWait(250);
            const QImage now = grab(dpy, w);
            same = differing(now, last) < 0.0005 ? same + 1 : 0;
            last = now;
            if (same >= 4)
                return last;
        }
        return {};
    }

    // Help > Help clicked, for a tab with a web page (the documentation's, here its browser's
    // own "can't be reached" page). False when the menu did not open.
    bool open_help(Window main)
    {
        send_click(dpy, main, 420, 8);
        Window menu = 0;
        QElapsedTimer t;
        t.start();
        while (!(menu = find_popup(dpy)) && !velmora_test::near_limit() && app.state() == QProcess::Running)
            QTest::qWait(50);
        if (!menu)
            return false;
        QTest::qWait(300);
        send_click(dpy, menu, 42, 31);
        return true;
    }

    // The Help tab's web page shown in the window. The window is made anew for the page's
    // renderer: the new one and its picture once the page drew in it. Until then the old one
    // may show the tab on its way, and a destroy of it would reach a window already gone.
    std::pair<Window, QImage> show_web_page(Window main)
    {
        const QImage sheet = grab(dpy, main);
        if (!open_help(main))
            return {0, {}};
        QElapsedTimer t;
        t.start();
        while (!velmora_test::near_limit() && app.state() == QProcess::Running) {
            const Window now = wait_window("Velmora AI", velmora_test::wait_ms(), main);
            const QImage page = now ? settled_picture(now, 5000) : QImage();
            if (!page.isNull() && page_drawn(page) && differing(page, sheet) > 0.05 && now == wait_window("Velmora AI"))
                return {now, page};
        }
        return {0, {}};
    }

    // The quit question's buttons, Yes then No, sit at the box's bottom right.
    void answer_question(Window box, bool yes)
    {
        const QSize size = window_size(dpy, box);
        send_click(dpy, box, size.width() - (yes ? 138 : 52), size.height() - 24);
    }

    // The steps the auto-save files hold (their steps.json), empty while there is none.
    QString autosaved_steps() const
    {
        QString steps;
        const QDir dir(home.filePath(QStringLiteral(".velmora/autosave")));
        for (const QString &name : dir.entryList(QDir::Files)) {
            QProcess unzip;
            unzip.start(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read('steps.json').decode())"),
                         dir.filePath(name)});
            if (unzip.waitForFinished(velmora_test::wait_ms()))
                steps += QString::fromUtf8(unzip.readAllStandardOutput());
        }
        return steps;
    }

    // Past the welcome page to the worksheet of the file given, its third column selected,
    // with nothing changed.
    Window open_worksheet()
    {
        const Window main = wait_window("Velmora AI");
        if (!main)
            return 0;
        QElapsedTimer t;
        t.start();
        while (!selected_at(dpy, main, 264, 133) && !velmora_test::near_limit() && app.state() == QProcess::Running) {
            send_click(dpy, main, window_size(dpy, main).width() / 2, window_size(dpy, main).height() * 3 / 4);
            QTest::qWait(500);
            send_click(dpy, main, 264, 94);
            QTest::qWait(500);
        }
        return selected_at(dpy, main, 264, 133) ? main : 0;
    }

    // The first viewable window of those titles that shows, waited for while the application runs.
    std::pair<Window, QByteArray> wait_any_window(const QList<QByteArray> &titles, int msecs = velmora_test::wait_ms())
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < msecs && app.state() == QProcess::Running) {
            for (const QByteArray &title : titles)
                if (const Window w = find_window(dpy, DefaultRootWindow(dpy), title.constData()))
                    return {w, title};
            QTest::qWait(50);
        }
        return {0, {}};
    }

    // A worksheet box opened as a user opens it: Rename Column by its key over the selected
    // third column, the Formula Builder from the Prepare menu. A worksheet still busy says
    // so in a box, which is answered, and the box is asked for again.
    Window open_box(Window main, const QByteArray &title)
    {
        if (title == "Error") {
            // Rename Column's OK on an empty name tells that it cannot be.
            const Window rename = open_box(main, "Rename Column");
            if (!rename)
                return 0;
            send_key(dpy, rename, XK_BackSpace);
            send_key(dpy, rename, XK_Return);
            return wait_window("Error");
        }
        QElapsedTimer t;
        t.start();
        while (!velmora_test::near_limit() && app.state() == QProcess::Running) {
            // A box that came late to an earlier try.
            if (const Window w = find_window(dpy, DefaultRootWindow(dpy), title.constData()))
                return w;
            if (title == "Rename Column") {
                send_click(dpy, main, 264, 94);
                send_key(dpy, main, XK_r, ControlMask);
            } else {
                send_click(dpy, main, 129, 8);
                const Window menu = wait_popup(5000);
                if (!menu)
                    continue; // the click came before the window took it: again
                QTest::qWait(300);
                send_click(dpy, menu, 52, 406); // Formula, fourth from the bottom
            }
            // Neither yet: the key or the click came before the window took it, or the box is
            // late; the next try finds it or asks again (a modal box drops the ask).
            const auto [w, shown] = wait_any_window({title, "Busy"}, 10000);
            if (shown == title)
                return w;
            if (!w)
                continue;
            answer_question(w, false); // OK, at the place of No
            QTest::qWait(500);
        }
        return 0;
    }

    // A change typed into the box, not applied yet: a new name for the column, or the
    // formula 1 into a new column f1.
    void type_change(Window box, const QByteArray &title)
    {
        const QSize size = window_size(dpy, box);
        if (title == "Error")
            return;
        if (title == "Rename Column") {
            for (KeySym key : {XK_r, XK_e, XK_n, XK_a, XK_m, XK_e, XK_d})
                send_key(dpy, box, key); // over the selected old name
            return;
        }
        send_click(dpy, box, 398, size.height() - 121); // the final formula
        send_key(dpy, box, XK_1);
        send_click(dpy, box, 214, size.height() - 63); // the new column's name
        send_key(dpy, box, XK_f);
        send_key(dpy, box, XK_1);
    }

    void press_ok(Window box, const QByteArray &title)
    {
        if (title == "Rename Column") {
            send_key(dpy, box, XK_Return);
            return;
        }
        const QSize size = window_size(dpy, box);
        send_click(dpy, box, size.width() - 53, size.height() - 23);
    }

    // From now on the windows made on the display are seen as they come and go.
    void watch_new_windows()
    {
        XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
        XSync(dpy, False);
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
    }

    // Waits until a window made since watch_new_windows() (a destroyed dialog's comeback) was
    // shown and then hidden or destroyed: the application closed it, so its modal loop ended.
    bool wait_new_window_shown_and_hidden(int msecs)
    {
        QSet<Window> made, shown;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < msecs && app.state() == QProcess::Running) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == CreateNotify && !ev.xcreatewindow.override_redirect)
                    made.insert(ev.xcreatewindow.window);
                else if (ev.type == MapNotify && made.contains(ev.xmap.window))
                    shown.insert(ev.xmap.window);
                else if ((ev.type == UnmapNotify && shown.contains(ev.xunmap.window)) ||
                         (ev.type == DestroyNotify && shown.contains(ev.xdestroywindow.window)))
                    return true;
            }
            QTest::qWait(20);
        }
        return false;
    }
};

} // namespace

class tst_LauncherE2E : public QObject {
    Q_OBJECT

    QProcess m_xvfb;
    QByteArray m_display;
    QTemporaryDir m_big_file;
    // A folder of files the runs of other users read, removed at the end.
    QString m_big_shared;
    // The thread starts of each flow of the thread start tests, when none is refused.
    QMap<QString, int> m_thread_starts;

private Q_SLOTS:
    void initTestCase()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            VELMORA_PEER_MISSING("Xvfb is not installed");
        velmoratest::end_with_this_process(m_xvfb);
        // Without -noreset the server starts over once its last client goes, and a run that
        // connects just then (after a killed one) is refused.
        m_xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-noreset")});
        QVERIFY(m_xvfb.waitForStarted(velmora_test::wait_ms()));
        QElapsedTimer t;
        t.start();
        while (!m_xvfb.canReadLine() && !velmora_test::near_limit() && m_xvfb.state() == QProcess::Running)
            m_xvfb.waitForReadyRead(200);
        m_display = ':' + m_xvfb.readLine().trimmed();
        QVERIFY2(m_display.size() > 1, "Xvfb gave no display number");
    }

    void cleanupTestCase()
    {
        if (!m_big_shared.isEmpty())
            QDir(m_big_shared).removeRecursively();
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
        QVERIFY(app.waitForStarted(velmora_test::wait_ms()));

        Display *dpy = XOpenDisplay(m_display.constData());
        QVERIFY(dpy);
        // A window the application makes and drops while it starts may go between the tree's
        // listing and the reading of its name: Xlib's default handler would end this test.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        Window window = 0;
        QElapsedTimer t;
        t.start();
        while (!window && !velmora_test::near_limit() && app.state() == QProcess::Running) {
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
        QVERIFY2(app.waitForFinished(velmora_test::wait_ms()), "the application still runs after its window went");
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

    // A window destroyed from outside while the application holds unsaved work: the main
    // window a second time while the quit question is up, or a modal dialog over it. The
    // work is kept, the question comes back, and the main window answers a close again
    // (its question proves both); Yes then ends the application cleanly.
    void destroyed_windows_keep_unsaved_work_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("web_page");
        QTest::newRow("main window destroyed twice while the question is up") << QStringLiteral("main twice") << QString();
        QTest::newRow("main window destroyed once") << QStringLiteral("main once") << QString();
        QTest::newRow("modal dialog destroyed") << QStringLiteral("dialog") << QString();
        // A web page draws through the window's renderer, which went with the window.
        QTest::newRow("main window destroyed once, a web page shown") << QStringLiteral("main once") << QStringLiteral("shown");
        QTest::newRow("main window destroyed twice, a web page shown") << QStringLiteral("main twice") << QStringLiteral("shown");
        // Destroyed as the page opens, while Qt makes the window anew for the page's renderer:
        // the destroy comes to the application once its window is the new one.
        QTest::newRow("main window destroyed as a web page opens") << QStringLiteral("main once") << QStringLiteral("opening");
    }

    void destroyed_windows_keep_unsaved_work()
    {
        QFETCH(QString, what);
        QFETCH(QString, web_page);
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("cars.csv"));
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_TEST_DATA_DIR "/csv/cars.csv"), file));
        VelmoraRun run;
        QVERIFY(run.start(m_display, {file}));
        Window main = run.open_worksheet_with_unsaved_work();
        QVERIFY2(main, qPrintable(run.said));
        QImage page;
        if (web_page == QLatin1String("shown")) {
            std::tie(main, page) = run.show_web_page(main);
            QVERIFY2(main, "the web page did not show");
        }

        if (web_page == QLatin1String("opening")) {
            QVERIFY2(run.open_help(main), "the Help menu did not open");
            // Qt may have let the window go before the destroy came (a busy test): then the new one.
            if (!destroy_window(run.dpy, main)) {
                main = run.wait_window("Velmora AI", velmora_test::wait_ms(), main);
                QVERIFY2(main && destroy_window(run.dpy, main), "no window to destroy as the page opened");
            }
        } else if (what.startsWith(QLatin1String("main"))) {
            QVERIFY2(destroy_window(run.dpy, main), "the window to destroy was gone already");
        }
        if (what.startsWith(QLatin1String("main"))) {
            // Waited for while the application runs: a busy machine makes it later, never
            // absent (a web page's window takes its renderer along).
            Window box = run.wait_window("Not Saved", velmora_test::wait_ms());
            QVERIFY2(box, "no question after the window was destroyed");
            main = run.wait_window("Velmora AI", velmora_test::wait_ms(), main);
            QVERIFY2(main, "no window came back under the question");
            if (what == QLatin1String("main twice")) {
                QVERIFY2(destroy_window(run.dpy, main), "the window that came back was gone already");
                main = run.wait_window("Velmora AI", velmora_test::wait_ms(), main);
                QVERIFY2(main, "no window came back after the second destroy");
                box = run.wait_window("Not Saved", velmora_test::wait_ms());
                QVERIFY2(box, "the question went with the second destroy");
            }
            // The question stays over the window that came back.
            QTRY_VERIFY_WITH_TIMEOUT(velmora::stacked_above(run.dpy, box, main), velmora_test::wait_ms());
            run.answer_question(box, false); // No: keep the work
            QTRY_VERIFY_WITH_TIMEOUT(!find_window(run.dpy, DefaultRootWindow(run.dpy), "Not Saved"), velmora_test::wait_ms());
            if (!page.isNull()) {
                // Where the question lay the window shows itself again: its picture is the one
                // it had before it went, nothing of the question's left on it.
                const QImage after = run.settled_picture(main);
                QVERIFY2(run.app.state() == QProcess::Running, qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError())));
                const double changed = differing(after, page);
                QVERIFY2(changed < 0.005, qPrintable(QStringLiteral("%1 of the window differs").arg(changed)));
            }
        } else {
            // The filter box of the selected column, modal over the worksheet.
            send_click(run.dpy, main, 264, 94);
            send_key(run.dpy, main, XK_f, ControlMask);
            const Window dialog = run.wait_window("Filter Data");
            QVERIFY2(dialog, "the filter box did not open");
            run.watch_new_windows();
            XDestroyWindow(run.dpy, dialog);
            XFlush(run.dpy);
            // The destroyed window is gone at once; the application's answer is its dialog
            // back in a new window and then closed. Until then the dialog's modal loop runs,
            // and a close sent to the main window would be dropped as a blocked window's.
            QVERIFY2(run.wait_new_window_shown_and_hidden(velmora_test::wait_ms()), "the destroyed dialog was not closed");
        }
        QCOMPARE(run.app.state(), QProcess::Running);

        // The window answers a close, and the work is still there to ask about.
        send_delete_window(run.dpy, main);
        const Window again = run.wait_window("Not Saved", velmora_test::wait_ms());
        QVERIFY2(again, "the main window answered no close, or the work was gone");
        run.answer_question(again, true);
        QVERIFY2(run.app.waitForFinished(velmora_test::wait_ms()), "the application still runs after Yes");
        const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
        QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.app.exitCode() == 0, qPrintable(err));
        // Yes let the work go: its auto-save, which nothing reads again, went with it.
        QVERIFY2(!run.has_autosave(),
                 qPrintable(QDir(run.home.filePath(QStringLiteral(".velmora/autosave"))).entryList(QDir::Files).join(u' ')));
    }

    // The application killed while a worksheet holds unsaved work leaves its auto-save, which
    // nothing reads again: the next start removes it once it opens a worksheet, and a close
    // with nothing changed leaves the folder empty.
    void auto_save_left_by_a_kill_goes_at_the_next_start()
    {
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("cars.csv"));
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_TEST_DATA_DIR "/csv/cars.csv"), file));
        VelmoraRun run;
        QVERIFY(run.start(m_display, {file}));
        QVERIFY2(run.open_worksheet_with_unsaved_work(), qPrintable(run.said));
        const QDir dir(run.home.filePath(QStringLiteral(".velmora/autosave")));
        const QStringList left = dir.entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left.size(), 1);
        run.app.kill();
        QVERIFY(run.app.waitForFinished(velmora_test::wait_ms()));
        XCloseDisplay(run.dpy);
        run.dpy = nullptr;
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden), left);

        QVERIFY(run.start(m_display, {file}));
        const Window main = run.open_worksheet();
        QVERIFY2(main, qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError())));
        QTRY_VERIFY2_WITH_TIMEOUT(dir.entryList(QDir::Files | QDir::Hidden).isEmpty(),
                                  qPrintable(dir.entryList(QDir::Files | QDir::Hidden).join(u' ')), velmora_test::wait_ms());
        send_delete_window(run.dpy, main);
        QVERIFY2(run.app.waitForFinished(velmora_test::wait_ms()), "the application still runs after its window closed");
        QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.app.exitCode(), 0);
        QVERIFY(dir.entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // The main window destroyed from outside while a box of a worksheet is up with a change
    // typed into it: the window comes back and the quit question names the box, with or
    // without unsaved work besides. No keeps the box and what it holds, and its OK applies
    // the change, which the next close asks about; Yes closes the box and the process ends
    // by itself. A box that only tells (an error) holds nothing: the application ends with
    // it, unasked.
    void destroyed_under_a_box_keeps_its_change_data()
    {
        QTest::addColumn<QByteArray>("box");
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<bool>("quit");
        QTest::newRow("Rename Column, nothing unsaved, No") << QByteArray("Rename Column") << false << false;
        QTest::newRow("Formula Builder, nothing unsaved, No") << QByteArray("Formula Builder") << false << false;
        QTest::newRow("Rename Column, unsaved work, Yes") << QByteArray("Rename Column") << true << true;
        QTest::newRow("Formula Builder, nothing unsaved, Yes") << QByteArray("Formula Builder") << false << true;
        QTest::newRow("an error told, nothing unsaved: no question") << QByteArray("Error") << false << true;
    }

    void destroyed_under_a_box_keeps_its_change()
    {
        QFETCH(QByteArray, box);
        QFETCH(bool, unsaved);
        QFETCH(bool, quit);
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("cars.csv"));
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_TEST_DATA_DIR "/csv/cars.csv"), file));
        VelmoraRun run;
        QVERIFY(run.start(m_display, {file}));
        Window main = unsaved ? run.open_worksheet_with_unsaved_work() : run.open_worksheet();
        QVERIFY2(main, qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError())));
        QCOMPARE(run.has_autosave(), unsaved);
        const auto windows = [&run] {
            return (QStringLiteral("windows: ") +
                    viewable_titles(run.dpy, DefaultRootWindow(run.dpy)).join(QStringLiteral(", ")))
                .toLocal8Bit();
        };

        Window dialog = run.open_box(main, box);
        QVERIFY2(dialog, windows().constData());
        run.type_change(dialog, box);
        XDestroyWindow(run.dpy, main);
        XFlush(run.dpy);
        if (box == "Error") {
            QVERIFY2(run.app.waitForFinished(velmora_test::wait_ms()), windows().constData());
            QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
            QCOMPARE(run.app.exitCode(), 0);
            return;
        }
        // With nothing unsaved the box alone is what the question is about.
        const Window question = run.wait_window("Not Saved");
        QVERIFY2(question, windows().constData());
        main = run.wait_window("Velmora AI", velmora_test::wait_ms(), main);
        QVERIFY2(main, "the main window did not come back");

        if (quit) {
            run.answer_question(question, true);
            // Nothing else is done: the box goes with the question and the process ends.
            QVERIFY2(run.app.waitForFinished(velmora_test::wait_ms()), windows().constData());
            const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
            QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
            QVERIFY2(run.app.exitCode() == 0, qPrintable(err));
            return;
        }

        run.answer_question(question, false);
        QTRY_VERIFY_WITH_TIMEOUT(!find_window(run.dpy, DefaultRootWindow(run.dpy), "Not Saved"), velmora_test::wait_ms());
        // The box is still up over the window, holding what was typed; its OK applies it.
        dialog = run.wait_window(box.constData());
        QVERIFY2(dialog, windows().constData());
        run.press_ok(dialog, box);
        const QString change = box == "Rename Column" ? QStringLiteral("\"TO_COLUMN_NAME\": \"renamed\"")
                                                      : QStringLiteral("\"NEW_COLUMN_NAME\": \"f1\"");
        QTRY_VERIFY_WITH_TIMEOUT(run.autosaved_steps().contains(change), velmora_test::wait_ms());

        // The change is work the next close asks about; Yes ends the application.
        send_delete_window(run.dpy, main);
        const Window again = run.wait_window("Not Saved");
        QVERIFY2(again, windows().constData());
        run.answer_question(again, true);
        QVERIFY2(run.app.waitForFinished(velmora_test::wait_ms()), windows().constData());
        QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.app.exitCode(), 0);
    }

    // The window closed while a large graph is prepared, by each road and at several moments
    // of its work, and after the graph's tab was closed: the task the graph left running is
    // never destroyed with the window (which aborted the program); the application ends with
    // exit code 0.
    void closed_while_a_graph_is_prepared_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("after_msec");
        QTest::newRow("close request at once") << QStringLiteral("close") << 0;
        QTest::newRow("close request after 300 ms") << QStringLiteral("close") << 300;
        QTest::newRow("close request after 2 s") << QStringLiteral("close") << 2000;
        QTest::newRow("window destroyed after 300 ms") << QStringLiteral("destroy") << 300;
        QTest::newRow("graph tab closed, then the window") << QStringLiteral("tab") << 0;
    }

    void closed_while_a_graph_is_prepared()
    {
        QFETCH(QString, road);
        QFETCH(int, after_msec);
        const QString file = m_big_file.filePath(QStringLiteral("big10.csv"));
        if (!QFileInfo::exists(file)) {
            // Ten million rows of 200,000 texts: the bar's layers take their time.
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QByteArray chunk = "label,value\n";
            for (qint64 i = 0; i < 10000000; ++i) {
                chunk += 't' + QByteArray::number((i * 7919) % 200000) + ',' + QByteArray::number(i % 977) + '\n';
                if (chunk.size() > (4 << 20)) {
                    QVERIFY(out.write(chunk) == chunk.size());
                    chunk.clear();
                }
            }
            QVERIFY(out.write(chunk) == chunk.size());
        }
        VelmoraRun run;
        QVERIFY(run.start(m_display, {file}));
        const Window main = run.wait_window("Velmora AI");
        QVERIFY(main);
        QVERIFY2(run.start_bar_graph(main, "Ad-hoc graph for big10"),
                 qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError())));
        if (after_msec > 0)
            QTest::qWait(after_msec);
        if (road == QLatin1String("destroy")) {
            XDestroyWindow(run.dpy, main);
            XFlush(run.dpy);
        } else {
            if (road == QLatin1String("tab"))
                send_key(run.dpy, main, XK_w, ControlMask);
            send_delete_window(run.dpy, main);
        }
        QVERIFY2(run.app.waitForFinished(velmora_test::wait_ms()),
                 qPrintable(QStringLiteral("the application still runs after its window went; windows: ") +
                            viewable_titles(run.dpy, DefaultRootWindow(run.dpy)).join(QStringLiteral(", "))));
        const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
        QCOMPARE(run.app.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.app.exitCode() == 0, qPrintable(err));
        QVERIFY2(!err.contains(QLatin1String("Destroyed while thread")), qPrintable(err));
    }

    // Where each thread of a process that does not end waits, when gdb is there to say.
    static QString threads_of(qint64 pid)
    {
        if (pid <= 0 || QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty())
            return {};
        QProcess gdb;
        gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"), QStringLiteral("-ex"),
                                          QStringLiteral("thread apply all bt 25")});
        if (!gdb.waitForFinished(60000))
            gdb.kill();
        return QStringLiteral("\n") + QString::fromLocal8Bit(gdb.readAllStandardOutput());
    }

    // Under every process limit the application either refuses to start with its reason or
    // shows its window painted, and a close then ends it; it never hangs. The limits run
    // side by side, each as a user of its own (as root); as another user they would count
    // each other's threads, so there they run one after the other.
    void starts_or_refuses_under_every_process_limit()
    {
        const int side_by_side = ::getuid() == 0 ? 8 : 1;
        struct Row {
            int limit = 0;
            std::unique_ptr<OwnDisplay> display;
            std::unique_ptr<VelmoraRun> run;
            Window window = 0;
            bool closed = false;
            QElapsedTimer since; // the start, then the close
        };
        std::vector<Row> rows;
        for (int limit = 2; limit <= 64; ++limit)
            rows.push_back({limit, nullptr, nullptr, 0, false, {}});
        QStringList faults;
        int refused = 0, shown = 0;
        size_t next = 0;
        std::vector<Row *> running;
        while (next < rows.size() || !running.empty()) {
            while (next < rows.size() && int(running.size()) < side_by_side) {
                Row &row = rows[next++];
                row.display = std::make_unique<OwnDisplay>();
                QVERIFY2(row.display->start(), "Xvfb gave no display");
                row.run = std::make_unique<VelmoraRun>();
                QVERIFY2(row.run->start(row.display->name, {}, row.limit), qPrintable(QString::number(row.limit)));
                row.since.start();
                running.push_back(&row);
            }
            QTest::qWait(100);
            for (auto it = running.begin(); it != running.end();) {
                Row &row = **it;
                VelmoraRun &run = *row.run;
                const QString name = QStringLiteral("nproc %1: ").arg(row.limit);
                bool done = false;
                if (run.app.state() == QProcess::NotRunning) {
                    const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
                    const QString code = QString::number(run.app.exitCode()) + u' ';
                    if (run.app.exitStatus() != QProcess::NormalExit)
                        faults << name + QStringLiteral("crashed ") + err;
                    else if (row.closed && run.app.exitCode() != 0)
                        faults << name + QStringLiteral("ended with ") + code + err;
                    else if (!row.closed && (run.app.exitCode() != 1 || !err.contains(QLatin1String("Velmora AI could not start: ")) ||
                                             !err.contains(QLatin1String("Resource temporarily unavailable"))))
                        faults << name + QStringLiteral("no window and no refusal with its reason: ") + code + err;
                    else
                        ++(row.closed ? shown : refused);
                    done = true;
                } else if (!row.closed) {
                    if (!row.window)
                        row.window = find_window(run.dpy, DefaultRootWindow(run.dpy), "Velmora AI");
                    if (row.window && painted(run.dpy, row.window)) {
                        send_delete_window(run.dpy, row.window);
                        row.closed = true;
                        row.since.start();
                    }
                }
                // Generous beside a busy machine: a start takes seconds.
                if (!done && velmora_test::near_limit()) {
                    faults << name +
                                  (row.closed ? QStringLiteral("still runs after its window closed: ")
                                              : row.window ? QStringLiteral("its window is never painted: ")
                                                           : QStringLiteral("neither a window nor an end: ")) +
                                  QString::fromLocal8Bit(run.app.readAllStandardError()) + threads_of(run.app.processId());
                    done = true;
                }
                if (done) {
                    qInfo("nproc %d: %s after %lld ms", row.limit, row.closed ? "closed" : row.window ? "window" : "no window",
                          qint64(row.since.elapsed()));
                    row.run.reset();
                    row.display.reset();
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const QString &fault : faults)
            qWarning("%s", qPrintable(fault));
        qInfo("%d limits refused, %d showed the window", refused, shown);
        QVERIFY2(faults.isEmpty(), "some limits gave neither a refusal nor a window that paints and ends (above)");
        // Both roads are taken: the smallest limits leave no room, the largest enough.
        QVERIFY(refused > 0);
        QVERIFY(shown > 0);
    }
    // Under the process limits where the application's window shows but little room is left,
    // a graph of a small worksheet is drawn or refused with its reason (a thread that could
    // not start), and the close then ends the application: it never waits for a job that
    // cannot come.
    // held: the limit is reached by another process of the user before OK, so the graph's
    // thread cannot start on any machine and the refusal is what the row shows.
    void graph_and_close_under_a_process_limit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("held");
        for (int limit = 30; limit <= 40; ++limit)
            QTest::newRow(qPrintable(QStringLiteral("nproc %1").arg(limit))) << limit << false;
        for (int limit : {36, 37, 48})
            QTest::newRow(qPrintable(QStringLiteral("nproc %1, no thread left at the graph").arg(limit))) << limit << true;
    }

    void graph_and_close_under_a_process_limit()
    {
        QFETCH(int, limit);
        QFETCH(bool, held);
        OwnDisplay display;
        QVERIFY2(display.start(), "Xvfb gave no display");
        VelmoraRun run;
        const QString file = run.home.filePath(QStringLiteral("small.csv"));
        {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QByteArray text = "label,value\n";
            for (int i = 0; i < 2000; ++i)
                // Labels as wide as the large graph test's: its clicks find the first column.
                text += 't' + QByteArray::number(100000000000 + i % 7) + ',' + QByteArray::number(i % 97 + 3) + '\n';
            QVERIFY(out.write(text) == text.size());
        }
        QFile::setPermissions(file, QFile::Permissions(0x4444));
        QVERIFY(run.start(display.name, {file}, limit));
        const Window main = run.wait_window("Velmora AI", velmora_test::wait_ms());
        if (!main) {
            QVERIFY2(!held, "no window to refuse the graph in");
            QVERIFY2(run.app.state() == QProcess::NotRunning || run.app.waitForFinished(velmora_test::wait_ms()), "neither a window nor an end");
            const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
            QVERIFY2(run.app.exitCode() == 1 && err.contains(QLatin1String("Velmora AI could not start: ")) &&
                         err.contains(QLatin1String("Resource temporarily unavailable")),
                     qPrintable(err));
            qInfo("refused at the start");
            return;
        }
        const QString log = run.home.filePath(QStringLiteral(".velmora/logs/velmora.log"));
        auto log_text = [&log] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        // The load, then the graph, each done or refused with its reason in a box.
        bool holding = false;
        const bool asked = run.start_bar_graph(main, "Ad-hoc graph for small", 100, [&] {
            if (held)
                holding = run.hold_every_thread();
        });
        QVERIFY2(holding || !held, qPrintable("no process took the threads the limit leaves: " + run.holder_said));
        Window refusal = asked ? 0 : find_window(run.dpy, DefaultRootWindow(run.dpy), "Error");
        QVERIFY2(asked || refusal, qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError()) + QStringLiteral("\nwindows: ") +
                                              viewable_titles(run.dpy, DefaultRootWindow(run.dpy)).join(QStringLiteral(", "))));
        const char *refused_step = asked ? "Could not create graph" : "Thread LoaderThread";
        // The graph's bars, or a box that says why there is none.
        QElapsedTimer t;
        t.start();
        bool drawn = false;
        while (!drawn && !refusal && !velmora_test::near_limit() && run.app.state() == QProcess::Running) {
            refusal = find_window(run.dpy, DefaultRootWindow(run.dpy), "Error");
            drawn = bar_pixels(run.dpy, main) > 2000;
            if (!drawn && !refusal)
                QTest::qWait(100);
        }
        QVERIFY2(drawn || refusal, qPrintable(QStringLiteral("neither the graph nor a refusal; windows: ") +
                                              viewable_titles(run.dpy, DefaultRootWindow(run.dpy)).join(QStringLiteral(", "))));
        QVERIFY2(!held || refusal, "the graph was drawn with no thread to make it");
        if (refusal) {
            // A refusal is the user's to read, not a fault whose trace is in the details: the
            // box's first line, as logged, says why.
            const QString text = log_text();
            const qsizetype at = text.indexOf(QLatin1String(refused_step));
            QVERIFY2(at >= 0, qPrintable(text));
            const QString line = text.mid(at).section(QLatin1Char('\n'), 0, 0);
            QVERIFY2(line.contains(QLatin1String("could not start: Resource temporarily unavailable")), qPrintable(text.mid(at)));
            QVERIFY2(!text.mid(at).contains(QLatin1String("InternalError")), qPrintable(text.mid(at)));
            qInfo("%s refused", asked ? "graph" : "load");
            answer_question_ok(run, refusal);
        } else {
            qInfo("graph drawn");
        }
        // The close too has no thread to make while held: it ends all the same.
        send_delete_window(run.dpy, main);
        if (!run.app.waitForFinished(velmora_test::wait_ms())) {
            // The whole of it: QTest cuts a long message short.
            qWarning("%s", qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError()) + threads_of(run.app.processId())));
            QFAIL("still runs after its window closed (its threads above)");
        }
        run.release_threads();
        const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
        QVERIFY2(run.app.exitStatus() == QProcess::NormalExit, qPrintable(QStringLiteral("crashed: ") + err));
        QVERIFY2(run.app.exitCode() == 0, qPrintable(err));
    }

    // Under a short process limit, with an address-space limit or not, every close ends the
    // application whatever was refused before it: a graph whose thread could not start, a
    // load refused mid-read, closed while it reads or once its refusal was told. Each row
    // starts the application RUNS times, side by side (each a copy of this test that runs
    // the row once), as the rare ends that never came were 1 in 7.
    void every_close_ends_after_a_refused_graph_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("as_gb");
        QTest::addColumn<QString>("refused");
        for (int limit : {36, 40, 48})
            QTest::addRow("nproc %d", limit) << limit << 0 << QStringLiteral("graph");
    }
    void every_close_ends_after_a_refused_graph() { closes_after_a_refusal(); }

    // A close 0.5 s into the load, before or after its refusal comes, and a close once the
    // refusal was told and answered.
    void every_close_ends_after_a_refused_load_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("as_gb");
        QTest::addColumn<QString>("refused");
        const std::pair<int, int> reading[]{{48, 6}, {48, 3}, {36, 2}};
        for (const auto &[limit, gb] : reading)
            QTest::addRow("nproc %d, as %d GB, closed while it reads", limit, gb) << limit << gb << QStringLiteral("reading");
        // Limits where the read is refused: a read that fits would take a whole file's memory in
        // each of the runs side by side. (With malloc's arenas bounded under the limit, 4 GB
        // leaves the read room.)
        const std::pair<int, int> told[]{{48, 3}, {40, 3}, {36, 3}};
        for (const auto &[limit, gb] : told)
            QTest::addRow("nproc %d, as %d GB, closed after its refusal", limit, gb) << limit << gb << QStringLiteral("told");
    }
    void every_close_ends_after_a_refused_load() { closes_after_a_refusal(); }

    // Whichever thread start of a flow fails, the application tells the refusal and a close
    // (and the answers the user then gives) ends it. Under a process limit which start fails is
    // down to chance; here a shim refuses the Nth, for every N the flow makes: their count comes
    // from a run where none is refused, with a margin for runs that make a few more. Each row
    // takes a range of N, four runs side by side.
    // graph: a bar graph of a small worksheet, then a close; load: Ctrl+O on a CSV of a million
    // rows, then a close 0.5 s into its read.
    void every_close_ends_whichever_thread_start_of_a_graph_fails_data() { thread_start_ranges(); }
    void every_close_ends_whichever_thread_start_of_a_graph_fails() { closes_whichever_thread_start_fails(QStringLiteral("graph")); }
    void every_close_ends_whichever_thread_start_of_a_load_fails_data() { thread_start_ranges(); }
    void every_close_ends_whichever_thread_start_of_a_load_fails() { closes_whichever_thread_start_fails(QStringLiteral("load")); }

private:
    void thread_start_ranges()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        constexpr int STEP = 30;
        for (int first = 1; first < 240; first += STEP)
            QTest::addRow("starts %d to %d", first, first + STEP - 1) << first << first + STEP - 1;
    }

    void closes_whichever_thread_start_fails(const QString &flow)
    {
        QFETCH(int, first);
        QFETCH(int, last);
        if (qEnvironmentVariableIsSet(FAIL_AT_ENV)) {
            one_close_after_thread_start_n(flow, qEnvironmentVariableIntValue(FAIL_AT_ENV), qEnvironmentVariable(ONE_RUN_ENV));
            return;
        }
        QString file;
        if (flow == QLatin1String("load")) {
            file = big_csv(1000000);
            QVERIFY(!file.isEmpty());
        }
        // Four side by side: each is an application with its own display.
        constexpr int SIDE_BY_SIDE = 4;
        QMap<int, QString> outcomes;
        QStringList faults;
        int starts = 0;
        const auto run_each = [&](const QList<int> &fail_at) {
            std::vector<std::pair<int, std::unique_ptr<QProcess>>> running;
            qsizetype next = 0;
            while (next < fail_at.size() || !running.empty()) {
                while (next < fail_at.size() && int(running.size()) < SIDE_BY_SIDE) {
                    auto p = std::make_unique<QProcess>();
                    velmoratest::end_with_this_process(*p);
                    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                    env.insert(QString::fromLatin1(ONE_RUN_ENV), file);
                    env.insert(QString::fromLatin1(FAIL_AT_ENV), QString::number(fail_at[next]));
                    p->setProcessEnvironment(env);
                    p->start(QCoreApplication::applicationFilePath(),
                             {QString::fromLatin1(QTest::currentTestFunction()) + u':' + QString::fromLatin1(QTest::currentDataTag()),
                              QStringLiteral("-maxwarnings"), QStringLiteral("0")});
                    QVERIFY(p->waitForStarted(velmora_test::wait_ms()));
                    running.emplace_back(fail_at[next++], std::move(p));
                }
                QTest::qWait(200);
                for (auto it = running.begin(); it != running.end();) {
                    QProcess &p = *it->second;
                    if (p.state() != QProcess::NotRunning) {
                        ++it;
                        continue;
                    }
                    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
                    static const QRegularExpression said(QStringLiteral("QINFO  : .* outcome: ([^\\n]*)"));
                    static const QRegularExpression counted(QStringLiteral("QINFO  : .* thread starts: (\\d+)"));
                    const auto m = said.match(out);
                    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 || !m.hasMatch())
                        faults << QStringLiteral("start %1 refused: ").arg(it->first) + out + QString::fromLocal8Bit(p.readAllStandardError());
                    else
                        outcomes[it->first] = m.captured(1);
                    if (const auto c = counted.match(out); c.hasMatch() && it->first == 0)
                        starts = c.captured(1).toInt();
                    it = running.erase(it);
                }
            }
        };
        if (!m_thread_starts.contains(flow)) {
            run_each({0});
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
            QVERIFY2(starts > 5, qPrintable(QStringLiteral("a run with every start let made %1").arg(starts)));
            m_thread_starts[flow] = starts;
        }
        starts = m_thread_starts[flow];
        qInfo("%s: %d thread starts when none is refused", qPrintable(flow), starts);
        // The last row takes what is left past it, if the flow makes more.
        if (last >= 210)
            last = std::max(last, starts + 3);
        QList<int> fail_at;
        for (int n = first; n <= std::min(last, starts + 3); ++n)
            fail_at << n;
        run_each(fail_at);
        for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
            qInfo("start %d refused: %s", it.key(), qPrintable(it.value()));
        for (const QString &fault : faults)
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 of %2 runs failed (above)").arg(faults.size()).arg(fail_at.size())));
    }

private:
    // A path typed into the file box as a user does, then Enter.
    static void type_path(VelmoraRun &run, Window box, const QString &file)
    {
        for (const QChar c : file) {
            const KeySym key = c == u'/' ? XK_slash : c == u'-' ? XK_minus : c == u'.' ? XK_period : KeySym(c.unicode());
            send_key(run.dpy, box, key);
        }
        send_key(run.dpy, box, XK_Return);
    }

    struct Closed {
        int closes = 0;
        bool ended = false;
    };
    // Closes every window the application shows as a user does until it ends: a box that tells
    // is answered, and the boxes go before the main window, whose close Qt drops while a modal
    // box is up over it (the flow may have left its dialog open on a busy machine). Five rounds
    // at most; each waits for the end as long as the run may last. One that still runs has its
    // standard error, windows and threads written out.
    static Closed close_until_it_ends(VelmoraRun &run)
    {
        Closed c;
        for (int round = 0; round < 5 && run.app.state() == QProcess::Running; ++round) {
            if (const Window box = find_window(run.dpy, DefaultRootWindow(run.dpy), "Error"))
                answer_question_ok(run, box);
            const Window main = find_window(run.dpy, DefaultRootWindow(run.dpy), "Velmora AI");
            const QList<Window> windows = viewable_top_levels(run.dpy, main);
            for (const Window w : windows)
                send_delete_window(run.dpy, w);
            c.closes += !windows.isEmpty();
            // Until it ends, or its windows change (one went, a box came): then the next round
            // closes what is left.
            const QSet<Window> closed(windows.cbegin(), windows.cend());
            QElapsedTimer t;
            t.start();
            while (run.app.state() == QProcess::Running && !velmora_test::near_limit() && !run.app.waitForFinished(200)) {
                const QList<Window> now = viewable_top_levels(run.dpy, 0);
                if (QSet<Window>(now.cbegin(), now.cend()) != closed)
                    break;
            }
        }
        if (run.app.state() == QProcess::Running)
            run.app.waitForFinished(velmora_test::wait_ms());
        c.ended = run.app.state() == QProcess::NotRunning;
        if (!c.ended)
            // The whole of it: QTest cuts a long message short.
            qWarning("%s", qPrintable(QString::fromLocal8Bit(run.app.readAllStandardError()) + QStringLiteral("\nwindows: ") +
                                     viewable_titles(run.dpy, DefaultRootWindow(run.dpy)).join(QStringLiteral(", ")) +
                                     threads_of(run.app.processId())));
        return c;
    }

    void closes_after_a_refusal()
    {
        QFETCH(int, limit);
        QFETCH(int, as_gb);
        QFETCH(QString, refused);
        if (qEnvironmentVariableIsSet(ONE_RUN_ENV)) {
            one_close_after_a_refusal(limit, qint64(as_gb) << 30, refused);
            return;
        }
        QString big;
        if (refused != QLatin1String("graph")) {
            big = big_csv();
            QVERIFY(!big.isEmpty());
        }
        constexpr int RUNS = 20;
        const int side_by_side = ::getuid() == 0 ? 10 : 1;
        QStringList faults;
        QMap<QString, int> outcomes;
        std::vector<std::unique_ptr<QProcess>> running;
        int started = 0;
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        const auto collect = [&](QProcess &p) {
            const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
            static const QRegularExpression said(QStringLiteral("QINFO  : .* outcome: ([^\\n]*)"));
            const auto m = said.match(out);
            if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 || !m.hasMatch())
                faults << out + QString::fromLocal8Bit(p.readAllStandardError());
            else
                ++outcomes[m.captured(1)];
        };
        while (started < RUNS || !running.empty()) {
            while (started < RUNS && int(running.size()) < side_by_side) {
                auto p = std::make_unique<QProcess>();
                velmoratest::end_with_this_process(*p);
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert(QString::fromLatin1(ONE_RUN_ENV), big);
                p->setProcessEnvironment(env);
                p->start(QCoreApplication::applicationFilePath(),
                         {QString::fromLatin1(QTest::currentTestFunction()) + u':' + row, QStringLiteral("-maxwarnings"), QStringLiteral("0")});
                QVERIFY(p->waitForStarted(velmora_test::wait_ms()));
                running.push_back(std::move(p));
                ++started;
            }
            QTest::qWait(200);
            for (auto it = running.begin(); it != running.end();) {
                if ((*it)->state() == QProcess::NotRunning) {
                    collect(**it);
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
            qInfo("%d of %d: %s", it.value(), RUNS, qPrintable(it.key()));
        for (const QString &fault : faults)
            qWarning("%s", qPrintable(fault));
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 of %2 runs failed (above)").arg(faults.size()).arg(RUNS)));
        // The refusal the row is about came, in some runs at least (a start refused under
        // the limits is a refusal too, but not the one asked for); a close 0.5 s into a load
        // may come before its refusal or stop it.
        if (refused == QLatin1String("reading"))
            return;
        const QString asked = refused == QLatin1String("graph") ? QStringLiteral("graph refused") : QStringLiteral("load refused");
        QVERIFY2(std::any_of(outcomes.keyBegin(), outcomes.keyEnd(), [&](const QString &o) { return o.startsWith(asked); }),
                 qPrintable(QStringLiteral("no run met the refusal asked for")));
    }

    // A CSV of 10 million rows (or those given) and five columns (about 1.1 GB), as the
    // benchmark's, made once for every run: a place each run's own user reads.
    QString big_csv(qint64 rows = 10000000)
    {
        // Its path is typed into the file box: small letters, digits and signs only.
        const QString dir = QStringLiteral("/tmp/velmora-e2e-big-%1").arg(QCoreApplication::applicationPid());
        if (m_big_shared.isEmpty()) {
            // A killed run's folder goes with the next: its process is gone.
            for (const QFileInfo &old : QDir(QStringLiteral("/tmp")).entryInfoList({QStringLiteral("velmora-e2e-big-*")}, QDir::Dirs)) {
                const QString pid = old.fileName().section(u'-', -1);
                if (!QFileInfo::exists(QStringLiteral("/proc/") + pid))
                    QDir(old.filePath()).removeRecursively();
            }
            QDir(dir).removeRecursively();
            if (!QDir().mkpath(dir))
                return {};
            m_big_shared = dir;
            QFile::setPermissions(dir, QFile::Permissions(0x7755));
        }
        const QString file = dir + QStringLiteral("/rows%1.csv").arg(rows);
        if (QFileInfo::exists(file))
            return file;
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return {};
        QByteArray chunk = "id,name,amount,day,note\n";
        for (qint64 i = 0; i < rows; ++i) {
            chunk += QByteArray::number(i) + ",name" + QByteArray::number(i % 100003) + ',' + QByteArray::number(double(i * 37 % 100000) / 100) +
                     ",2024-" + QByteArray::number(1 + i % 12) + '-' + QByteArray::number(1 + i % 28) + ",a note of row " +
                     QByteArray::number(i % 9973) + " with some words in it and a few more after them\n";
            if (chunk.size() > (4 << 20)) {
                if (out.write(chunk) != chunk.size())
                    return {};
                chunk.clear();
            }
        }
        if (out.write(chunk) != chunk.size())
            return {};
        out.close();
        QFile::setPermissions(file, QFile::Permissions(0x4444));
        return file;
    }

    // One run of the test above with the nth thread start refused (0: none, its starts
    // counted); says its outcome in a line "outcome: ...".
    void one_close_after_thread_start_n(const QString &flow, int n, QString file)
    {
        OwnDisplay display;
        QVERIFY2(display.start(), "Xvfb gave no display");
        VelmoraRun run;
        const QString threads_log = run.home.filePath(QStringLiteral("thread-starts.log"));
        // Mesa's software renderer on one thread, as the application has it under a process
        // limit: its own threads, when refused, go without a word and without harm.
        run.extra_env = {QStringLiteral("LD_PRELOAD=") + QStringLiteral(VELMORA_THREAD_START_FAILER),
                         QStringLiteral("VELMORA_THREAD_LOG=") + threads_log, QStringLiteral("LP_NUM_THREADS=0")};
        if (n > 0)
            run.extra_env << QStringLiteral("VELMORA_THREAD_FAIL=%1").arg(n);
        const bool graph = flow == QLatin1String("graph");
        if (graph) {
            file = run.home.filePath(QStringLiteral("small.csv"));
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QByteArray text = "label,value\n";
            for (int i = 0; i < 2000; ++i)
                text += 't' + QByteArray::number(100000000000 + i % 7) + ',' + QByteArray::number(i % 97 + 3) + '\n';
            QVERIFY(out.write(text) == text.size());
        }
        QVERIFY(run.start(display.name, graph ? QStringList{file} : QStringList()));
        // Whether the shim refused a start, and the application's own word on it: its log, or
        // what it wrote before it had one.
        const auto refused_start = [&] {
            QFile f(threads_log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains(" refused\n");
        };
        const auto told = [&](const QString &err) {
            QFile f(run.home.filePath(QStringLiteral(".velmora/logs/velmora.log")));
            const QString text = err + (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString());
            static const QRegularExpression refusal(QStringLiteral("([^\\n]*could not start: Resource temporarily unavailable)"));
            const auto m = refusal.match(text);
            return m.hasMatch() ? m.captured(1).trimmed() : QString();
        };
        const Window main = run.wait_window("Velmora AI", velmora_test::wait_ms());
        if (!main) {
            QVERIFY2(run.app.state() == QProcess::NotRunning || run.app.waitForFinished(velmora_test::wait_ms()),
                     qPrintable(QStringLiteral("neither a window nor an end") + threads_of(run.app.processId())));
            const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
            QVERIFY2(run.app.exitStatus() == QProcess::NormalExit && run.app.exitCode() == 1 &&
                         err.contains(QLatin1String("Velmora AI could not start: ")) && !told(err).isEmpty(),
                     qPrintable(QStringLiteral("ended with %1 (%2): %3")
                                    .arg(run.app.exitCode())
                                    .arg(run.app.exitStatus() == QProcess::NormalExit ? "exit" : "crash", err)));
            qInfo("outcome: start refused: %s", qPrintable(told(err)));
            return;
        }
        if (graph) {
            // The worksheet of the file (past the welcome page, its first column selected), or
            // a box that says why there is none.
            QElapsedTimer t;
            t.start();
            Window box = 0;
            while (!selected_at(run.dpy, main, 120, 133) && !velmora_test::near_limit() && run.app.state() == QProcess::Running &&
                   !(box = find_window(run.dpy, DefaultRootWindow(run.dpy), "Error"))) {
                send_click(run.dpy, main, window_size(run.dpy, main).width() / 2, window_size(run.dpy, main).height() * 3 / 4);
                QTest::qWait(500);
                send_click(run.dpy, main, 100, 94);
                QTest::qWait(500);
            }
            const bool asked = !box && run.start_bar_graph(main, "Ad-hoc graph for small", 100);
            // The graph's bars, or a box that says why there is none; a graph not asked for has
            // its box up already, if any.
            bool drawn = false;
            t.restart();
            while (!box && !drawn && !velmora_test::near_limit() && run.app.state() == QProcess::Running) {
                box = find_window(run.dpy, DefaultRootWindow(run.dpy), "Error");
                drawn = asked && bar_pixels(run.dpy, main) > 2000;
                if (!asked)
                    break;
                QTest::qWait(100);
            }
            // With every start let, the flow is whole: its count of starts is what the rows take.
            if (n == 0)
                QVERIFY2(drawn, qPrintable(QStringLiteral("no graph with every thread start let; windows: ") +
                                           viewable_titles(run.dpy, DefaultRootWindow(run.dpy)).join(QStringLiteral(", "))));
            if (box)
                answer_question_ok(run, box);
        } else {
            // The welcome page's start button, clicked until the page goes; then Ctrl+O, the
            // file's path typed into the box and Enter, and the close 0.5 s into the read.
            const QImage welcome = run.settled_picture(main);
            QVERIFY2(!welcome.isNull(), "the welcome page never settled");
            QElapsedTimer t;
            t.start();
            while (differing(grab(run.dpy, main), welcome) < 0.2 && !velmora_test::near_limit() && run.app.state() == QProcess::Running &&
                   !find_window(run.dpy, DefaultRootWindow(run.dpy), "Error")) {
                const QSize size = window_size(run.dpy, main);
                send_click(run.dpy, main, size.width() / 2, size.height() * 3 / 4);
                QTest::qWait(300);
            }
            Window box = 0;
            t.restart();
            while (!box && !velmora_test::near_limit() && run.app.state() == QProcess::Running &&
                   !find_window(run.dpy, DefaultRootWindow(run.dpy), "Error")) {
                send_key(run.dpy, main, XK_o, ControlMask);
                box = run.wait_window("Open File", 3000);
            }
            if (box) {
                QTest::qWait(500);
                type_path(run, box, file);
                t.restart();
                while (find_window(run.dpy, DefaultRootWindow(run.dpy), "Open File") && !velmora_test::near_limit())
                    QTest::qWait(20);
                QTest::qWait(500);
            }
        }
        const auto [closes, ended] = close_until_it_ends(run);
        if (!ended)
            QFAIL(qPrintable(QStringLiteral("still runs after %1 close(s) (its threads above)").arg(closes)));
        const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
        QVERIFY2(run.app.exitStatus() == QProcess::NormalExit && run.app.exitCode() == 0,
                 qPrintable(QStringLiteral("ended with %1 (%2): %3")
                                .arg(run.app.exitCode())
                                .arg(run.app.exitStatus() == QProcess::NormalExit ? "exit" : "crash", err)));
        QFile starts(threads_log);
        QVERIFY(starts.open(QIODevice::ReadOnly));
        const QByteArray starts_text = starts.readAll();
        if (n == 0)
            qInfo("thread starts: %lld", qint64(starts_text.count(" ok\n")));
        // A start refused is told, whatever it was for, but one of Mesa's driver: it goes on
        // without its thread, and no word of ours can come from inside it.
        const bool refused = refused_start();
        const qsizetype at = starts_text.indexOf(" refused\n");
        const qsizetype caller = at + 9; // its first frame's line
        const bool drivers = at >= 0 && starts_text.mid(caller, starts_text.indexOf('\n', caller) - caller).contains("_dri.so");
        if (refused && drivers) {
            qInfo("outcome: a start of Mesa's driver refused, closed %d time(s)", closes);
            return;
        }
        QVERIFY2(!refused || !told(err).isEmpty(),
                 qPrintable(QStringLiteral("start %1 was refused and nothing said so: ").arg(n) + err +
                            QString::fromUtf8(starts_text.mid(starts_text.indexOf(" refused\n") - 8, 3000))));
        qInfo("outcome: %s, closed %d time(s)", refused ? qPrintable(told(err)) : "nothing refused", closes);
    }

    // One run of a row of the tests above; says its outcome in a line
    // "outcome: ...".
    void one_close_after_a_refusal(int limit, qint64 as_bytes, const QString &refused)
    {
        OwnDisplay display;
        QVERIFY2(display.start(), "Xvfb gave no display");
        VelmoraRun run;
        run.as_bytes = as_bytes;
        QString file = qEnvironmentVariable(ONE_RUN_ENV);
        if (refused == QLatin1String("graph")) {
            file = run.home.filePath(QStringLiteral("small.csv"));
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QByteArray text = "label,value\n";
            for (int i = 0; i < 2000; ++i)
                text += 't' + QByteArray::number(100000000000 + i % 7) + ',' + QByteArray::number(i % 97 + 3) + '\n';
            QVERIFY(out.write(text) == text.size());
            out.close();
            QFile::setPermissions(file, QFile::Permissions(0x4444));
        }
        const bool by_the_file_box = refused == QLatin1String("reading");
        QVERIFY(run.start(display.name, by_the_file_box ? QStringList() : QStringList{file}, limit));
        const Window main = run.wait_window("Velmora AI", velmora_test::wait_ms());
        if (!main) {
            QVERIFY2(run.app.state() == QProcess::NotRunning || run.app.waitForFinished(velmora_test::wait_ms()), "neither a window nor an end");
            const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
            QVERIFY2(run.app.exitStatus() == QProcess::NormalExit && run.app.exitCode() == 1 &&
                         err.contains(QLatin1String("Velmora AI could not start: ")),
                     qPrintable(QStringLiteral("ended with %1 (%2): %3")
                                    .arg(run.app.exitCode())
                                    .arg(run.app.exitStatus() == QProcess::NormalExit ? "exit" : "crash", err)));
            qInfo("outcome: start refused");
            return;
        }
        QString outcome;
        if (refused == QLatin1String("graph")) {
            bool holding = false;
            const bool asked = run.start_bar_graph(main, "Ad-hoc graph for small", 100, [&] { holding = run.hold_every_thread(); });
            QVERIFY2(holding, qPrintable("no process took the threads the limit leaves: " + run.holder_said));
            outcome = asked ? QStringLiteral("graph refused") : QStringLiteral("load's thread refused");
            const Window box = run.wait_window("Error", velmora_test::wait_ms());
            QVERIFY2(box, "no refusal");
            answer_question_ok(run, box);
        } else {
            // The welcome page's start button, clicked until the page goes: the worksheet of
            // the file given, or the window's menus.
            const QImage welcome = run.settled_picture(main);
            QVERIFY2(!welcome.isNull(), "the welcome page never settled");
            QElapsedTimer t;
            t.start();
            while (differing(grab(run.dpy, main), welcome) < 0.2 && !velmora_test::near_limit() && run.app.state() == QProcess::Running) {
                const QSize size = window_size(run.dpy, main);
                send_click(run.dpy, main, size.width() / 2, size.height() * 3 / 4);
                QTest::qWait(300);
            }
            if (by_the_file_box) {
                // Ctrl+O, the file's path typed into the box and Enter; the close 0.5 s later.
                Window box = 0;
                t.restart();
                while (!box && !velmora_test::near_limit() && run.app.state() == QProcess::Running) {
                    send_key(run.dpy, main, XK_o, ControlMask);
                    box = run.wait_window("Open File", 3000);
                }
                QVERIFY2(box, "no file box");
                QTest::qWait(500);
                type_path(run, box, file);
                // The box takes the path and goes: the load has begun.
                t.restart();
                while (find_window(run.dpy, DefaultRootWindow(run.dpy), "Open File") && !velmora_test::near_limit())
                    QTest::qWait(20);
                QVERIFY2(!find_window(run.dpy, DefaultRootWindow(run.dpy), "Open File"), "the file box did not take the path");
                QTest::qWait(500);
            } else {
                // Its refusal, or the load done: the worksheet's first header then takes a click.
                t.restart();
                Window box = 0;
                while (!box && !velmora_test::near_limit() && run.app.state() == QProcess::Running) {
                    box = find_window(run.dpy, DefaultRootWindow(run.dpy), "Error");
                    if (!box) {
                        send_click(run.dpy, main, 150, 94);
                        if (selected_at(run.dpy, main, 120, 133))
                            break;
                        QTest::qWait(200);
                    }
                }
                QVERIFY2(box || selected_at(run.dpy, main, 120, 133),
                         qPrintable(QStringLiteral("neither the worksheet nor a refusal; ") +
                                    (run.app.state() == QProcess::Running
                                         ? QStringLiteral("it runs")
                                         : QStringLiteral("it ended with %1 (%2): %3")
                                               .arg(run.app.exitCode())
                                               .arg(run.app.exitStatus() == QProcess::NormalExit ? "exit" : "crash",
                                                    QString::fromLocal8Bit(run.app.readAllStandardError())))));
                if (box)
                    answer_question_ok(run, box);
            }
        }
        const auto [closes, ended] = close_until_it_ends(run);
        if (!ended)
            QFAIL(qPrintable(QStringLiteral("still runs after %1 close(s) (its threads above)").arg(closes)));
        run.release_threads();
        const QString err = QString::fromLocal8Bit(run.app.readAllStandardError());
        QVERIFY2(run.app.exitStatus() == QProcess::NormalExit && run.app.exitCode() == 0,
                 qPrintable(QStringLiteral("ended with %1 (%2): %3")
                                .arg(run.app.exitCode())
                                .arg(run.app.exitStatus() == QProcess::NormalExit ? "exit" : "crash", err)));
        if (outcome.isEmpty()) {
            // The load's refusal as the log tells it, shown or not (it may come after the close).
            QFile log(run.home.filePath(QStringLiteral(".velmora/logs/velmora.log")));
            const QByteArray text = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
            outcome = text.contains("Not enough memory to read") ? QStringLiteral("load refused")
                      : text.contains("Thread LoaderThread")    ? QStringLiteral("load's thread refused")
                                                                : QStringLiteral("no refusal");
        }
        qInfo("outcome: %s, %s, closed %d time(s)", qPrintable(outcome), qPrintable(refused), closes);
    }

private Q_SLOTS:
    // The box's one button, OK, at the place of the question's No.
    static void answer_question_ok(VelmoraRun &run, Window box)
    {
        run.answer_question(box, false);
        QElapsedTimer t;
        t.start();
        while (find_window(run.dpy, DefaultRootWindow(run.dpy), "Error") && !velmora_test::near_limit())
            QTest::qWait(50);
    }
};

QTEST_GUILESS_MAIN(tst_LauncherE2E)
#include "tst_launcher_e2e.moc"
