// The main window on a real X display (a virtual one of its own): when Qt makes the window
// anew, as it does when a view that draws through the window's renderer (a web page's, a GL
// view) first shows in it, the new window is mapped over everything; every box of ours that
// was up is put back over it. A window destroyed from outside comes back under the quit
// question, and once No closed it nothing of the question is left on the window.
#include "support/own_xvfb.h"
#include "main_win_support.h"

#include <QElapsedTimer>
#include <QAbstractButton>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QToolTip>
#include <QOpenGLWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QWebEngineView>
#include <QtTest>

#include "core/base/log_manager.h"
#include "support/ends_with_test.h"
#include "support/peer_missing.h"
#include "support/picture_diff.h"
#include "support/x_stacking.h"
#include "support/test_waits.h"

#include <QWebEnginePage>

#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>

using namespace velmora;

namespace {

// The virtual display, started before the application object.
QByteArray display_name;

// True when upper is stacked above lower on the test's display.
bool stacked_above(WId upper, WId lower)
{
    Display *dpy = XOpenDisplay(display_name.constData());
    if (!dpy)
        return false;
    const bool above = velmora::stacked_above(dpy, Window(upper), Window(lower));
    XCloseDisplay(dpy);
    return above;
}

// The part of the window the X server shows (what a user sees), in the window's coordinates.
QImage shown(WId window, const QRect &part)
{
    Display *dpy = XOpenDisplay(display_name.constData());
    if (!dpy)
        return {};
    QImage out;
    if (XImage *image = XGetImage(dpy, Window(window), part.x(), part.y(), unsigned(part.width()), unsigned(part.height()),
                                  AllPlanes, ZPixmap)) {
        out = QImage(part.size(), QImage::Format_RGB32);
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x)
                out.setPixel(x, y, QRgb(XGetPixel(image, x, y) | 0xff000000u));
        XDestroyImage(image);
    }
    XCloseDisplay(dpy);
    return out;
}

using velmora_test::differing;

// Our X requests (a paint's flush among them) have reached the X server once it answers one.
void flush_our_requests()
{
    if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        free(xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr));
}

// Tells when a window has painted after the X server exposed it (a box over it went): the
// platform's paint of the exposed part, which the window paints and flushes as it handles it,
// in the window it shows in then (one made anew too).
// Whether the window has painted all of a place: a paint of another part of it (the status
// line's) may come before the one the closed question's place asks for.
class PaintWatch : public QObject {
public:
    void watch(QWidget *window, const QRect &place)
    {
        m_painted = QRegion();
        m_place = place;
        m_window = window;
        window->installEventFilter(this);
        window->windowHandle()->installEventFilter(this);
    }
    bool painted() const { return (QRegion(m_place) - m_painted).isEmpty(); }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        // A window made once more after the answer (one whose page lost its view) paints anew.
        if (o == m_window && e->type() == QEvent::WinIdChange && m_window->windowHandle()) {
            m_painted = QRegion();
            m_window->windowHandle()->installEventFilter(this);
        } else if (o != m_window && e->type() == QEvent::Paint) {
            m_painted += static_cast<QPaintEvent *>(e)->region(); // seen by the test's next look, once the paint has run
        }
        return false;
    }

private:
    QWidget *m_window = nullptr;
    QRect m_place;
    QRegion m_painted;
};

} // namespace

class tst_MainWinComeback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (display_name.isEmpty())
            VELMORA_PEER_MISSING("Xvfb is not installed or gave no display");
    }

    void boxes_stay_over_a_window_made_anew_data()
    {
        QTest::addColumn<Qt::WindowModality>("modality");
        QTest::newRow("a box that waits for an answer") << Qt::ApplicationModal;
        QTest::newRow("a box that only tells, not modal") << Qt::NonModal;
    }

    void boxes_stay_over_a_window_made_anew()
    {
        QFETCH(Qt::WindowModality, modality);
        mwtest::TestTheme theme;
        QStringList files;
        MainWin w(&theme, false, &files);
        w.resize(900, 600);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QMessageBox box(QMessageBox::Information, QStringLiteral("Success"), QStringLiteral("Done."), QMessageBox::Ok, &w);
        box.setWindowModality(modality);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QTRY_VERIFY(stacked_above(box.winId(), w.winId()));

        const WId before = w.winId();
        auto *view = new QOpenGLWidget(w.centralWidget());
        view->setGeometry(10, 10, 200, 100);
        view->show();
        QTRY_VERIFY_WITH_TIMEOUT(w.internalWinId() && w.internalWinId() != before, velmora_test::wait_ms());
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY2_WITH_TIMEOUT(stacked_above(box.winId(), w.winId()), "the box lies under the new window", velmora_test::wait_ms());
        QVERIFY(box.isVisible());
    }

    // Windows of ours that Qt itself lets go of and makes again (a tip shown over and over
    // while pastes are refused, a box whose platform window is made anew) were not destroyed
    // from outside: nothing says so, and none is closed; a box destroyed from outside is.
    void only_a_window_destroyed_from_outside_is_said_so()
    {
        mwtest::TestTheme theme;
        QStringList files;
        MainWin w(&theme, false, &files);
        w.resize(900, 600);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        velmoracore::LogCapture log;
        auto *field = new QLineEdit(w.centralWidget());
        field->show();
        for (int i = 0; i < 10; ++i) {
            QToolTip::showText(field->mapToGlobal(QPoint(0, field->height())), QStringLiteral("Too long: %1").arg(i), field);
            QTRY_VERIFY(QToolTip::isVisible());
            QToolTip::hideText();
            QTRY_VERIFY(!QToolTip::isVisible());
        }
        QMessageBox box(QMessageBox::Information, QStringLiteral("Keep"), QStringLiteral("Kept."), QMessageBox::Ok, &w);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        const WId first = box.internalWinId();
        // Qt's own: the platform window goes and comes again under the same widget.
        box.windowHandle()->destroy();
        box.windowHandle()->create();
        box.windowHandle()->setVisible(true);
        QTRY_VERIFY(box.windowHandle()->handle() && box.windowHandle()->winId() != first);
        // The X server's word of the first window's end has come once a later request is answered.
        flush_our_requests();
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(log.count(QStringLiteral("was destroyed from outside")), 0);
        QVERIFY(box.isVisible());
        // From outside: said, and the box closed.
        {
            Display *dpy = XOpenDisplay(display_name.constData());
            QVERIFY(dpy);
            XDestroyWindow(dpy, Window(box.windowHandle()->winId()));
            XCloseDisplay(dpy);
        }
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("was destroyed from outside")), 1, velmora_test::wait_ms());
        QTRY_VERIFY(!box.isVisible());
    }

    void no_question_left_on_a_window_that_came_back_data()
    {
        QTest::addColumn<QString>("view");
        QTest::newRow("a web page, drawn") << QStringLiteral("web page");
        QTest::newRow("a web page whose renderer was killed") << QStringLiteral("web page, renderer killed");
        QTest::newRow("a hidden web page whose renderer was killed") << QStringLiteral("hidden web page, renderer killed");
        QTest::newRow("a hidden web page") << QStringLiteral("hidden web page");
        QTest::newRow("a web view, nothing loaded") << QStringLiteral("empty web view");
        QTest::newRow("widgets only") << QString();
    }

    // The main window destroyed from outside while a box holds an answer: the window comes
    // back under the quit question, and once No closed the question the window shows itself
    // where the question lay, as it did before, whatever views it holds (a page whose renderer
    // ended too), as soon as it has painted there.
    void no_question_left_on_a_window_that_came_back()
    {
        QFETCH(QString, view);
        mwtest::TestTheme theme;
        QStringList files;
        MainWin w(&theme, false, &files);
        w.move(0, 0);
        w.resize(1000, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QWidget *page = nullptr;
        if (view.contains(QLatin1String("web"))) {
            auto *web = new QWebEngineView(w.centralWidget());
            if (view.contains(QLatin1String("web page"))) {
                QSignalSpy loaded(web, &QWebEngineView::loadFinished);
                web->setHtml(QStringLiteral("<html><body style='background:#d4e8f4'><h1>Notebook</h1>"
                                            "<p style='font-size:40px'>print(1)</p></body></html>"));
                QVERIFY(loaded.wait(velmora_test::wait_ms()));
            }
            page = web;
            if (view.endsWith(QLatin1String("renderer killed"))) {
                web->setGeometry(0, 0, 1000, 600);
                web->show();
                QTRY_VERIFY_WITH_TIMEOUT(web->page()->renderProcessPid() > 0, velmora_test::wait_ms());
                QSignalSpy ended(web->page(), &QWebEnginePage::renderProcessTerminated);
                QVERIFY(::kill(pid_t(web->page()->renderProcessPid()), SIGKILL) == 0);
                QVERIFY(ended.wait(velmora_test::wait_ms()));
            }
            if (view.startsWith(QLatin1String("hidden"))) {
                // Another tab is current, of widgets only.
                web->hide();
                auto *sheet = new QWidget(w.centralWidget());
                sheet->setAutoFillBackground(true);
                sheet->setGeometry(0, 0, 1000, 600);
                sheet->show();
                page = sheet;
            }
        }
        if (page) {
            page->setGeometry(0, 0, 1000, 600);
            page->show();
        }
        // The picture once it holds still (the page drawn).
        const QRect whole(0, 0, 1000, 700);
        QImage before;
        for (int same = 0; same < 4 && !velmora_test::near_limit();) {
            QTest::qWait(250);
            const QImage now = shown(w.winId(), whole);
            same = differing(now, before) < 0.0005 ? same + 1 : 0;
            before = now;
        }

        // A box that holds an answer, away from where the question shows.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Keep"), QStringLiteral("Keep it?"),
                        QMessageBox::Yes | QMessageBox::No, &w);
        box.setWindowModality(Qt::ApplicationModal);
        box.move(w.x() + 5, w.y() + 620);
        box.open();
        QVERIFY(QTest::qWaitForWindowExposed(&box));

        // Twice in a row: the window that came back the first time is destroyed in turn.
        for (int round = 1; round <= 2; ++round) {
            // The question's modal loop runs under the destroy's handling: it is answered from
            // inside it, once the window came back under it and is drawn there whole.
            const WId gone = w.winId();
            QRect lay;
            bool answered = false;
            QString waiting = QStringLiteral("the question");
            bool gave_up = false;
            QElapsedTimer since;
            since.start();
            PaintWatch painted;
            QTimer driver;
            driver.setInterval(50);
            QObject::connect(&driver, &QTimer::timeout, [&] {
                auto *question = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                if (!question || question->windowTitle() != QLatin1String("Not Saved") || !question->isVisible() ||
                    !question->internalWinId())
                    return;
                // The question's loop holds the test: past a minute it is answered all the same.
                if (since.elapsed() > 60000) {
                    driver.stop();
                    gave_up = true;
                    QTest::mouseClick(question->button(QMessageBox::No), Qt::LeftButton);
                    return;
                }
                waiting = QStringLiteral("the window back under the question");
                if (!w.internalWinId() || w.internalWinId() == gone || !w.isVisible() || !stacked_above(question->winId(), w.winId()))
                    return;
                const QRect frame = question->frameGeometry();
                lay = QRect(w.mapFromGlobal(frame.topLeft()), frame.size()).intersected(whole);
                const QRect above(0, 0, 1000, lay.top());
                const double changed = differing(shown(w.winId(), above), before.copy(above));
                waiting = QStringLiteral("the window drawn as before above the question (%1 differs)").arg(changed);
                if (lay.isEmpty() || changed >= 0.01)
                    return;
                driver.stop();
                answered = true;
                painted.watch(&w, lay);
                QTest::mouseClick(question->button(QMessageBox::No), Qt::LeftButton);
            });
            driver.start();
            {
                Display *dpy = XOpenDisplay(display_name.constData());
                QVERIFY(dpy);
                XDestroyWindow(dpy, Window(gone));
                XCloseDisplay(dpy);
            }
            QTRY_VERIFY2_WITH_TIMEOUT(answered || gave_up, "no question", velmora_test::wait_ms());
            QVERIFY2(answered, qPrintable(QStringLiteral("waited for ") + waiting));
            QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget() || QApplication::activeModalWidget() == &box, velmora_test::wait_ms());
            // The box is the user's: No kept it.
            QVERIFY(box.isVisible());
            // Where the question lay, the window's own picture once it has painted there: the one
            // of before, and the one a fresh paint gives.
            QTRY_VERIFY2_WITH_TIMEOUT(painted.painted(), "the window never painted the question's place after it went", velmora_test::wait_ms());
            QCoreApplication::processEvents();
            flush_our_requests();
            const QImage expected = before.copy(lay);
            QVERIFY2(differing(shown(w.winId(), lay), expected) < 0.01,
                     qPrintable(QStringLiteral("%1 of the question's place differs once the window painted there (destroy %2)")
                                    .arg(differing(shown(w.winId(), lay), expected))
                                    .arg(round)));
            w.repaint();
            QTRY_VERIFY_WITH_TIMEOUT(differing(shown(w.winId(), lay), expected) < 0.01, velmora_test::wait_ms());
        }
        box.done(QMessageBox::No);
    }
};

int main(int argc, char **argv)
{
    const velmoratest::OwnDisplay display;
    display_name = display.name();
    int rc = 0;
    {
        // Web pages share the window's renderer.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        QApplication app(argc, argv);
        tst_MainWinComeback test;
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "tst_main_win_comeback.moc"
