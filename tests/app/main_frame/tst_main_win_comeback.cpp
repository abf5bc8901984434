// The main window on a real X display (a virtual one of its own): when Qt makes the window
// anew, as it does when a view that draws through the window's renderer (a web page's, a GL
// view) first shows in it, the new window is mapped over everything; every box of ours that
// was up is put back over it.
#include "main_win_support.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QOpenGLWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "support/x_stacking.h"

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

} // namespace

class tst_MainWinComeback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (display_name.isEmpty())
            QSKIP("Xvfb is not installed");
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
        QTRY_VERIFY_WITH_TIMEOUT(w.internalWinId() && w.internalWinId() != before, 30000);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY2_WITH_TIMEOUT(stacked_above(box.winId(), w.winId()), "the box lies under the new window", 30000);
        QVERIFY(box.isVisible());
    }
};

int main(int argc, char **argv)
{
    // The display is there before the application object connects to it.
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    QProcess server;
    if (!xvfb.isEmpty()) {
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        if (server.waitForStarted(5000)) {
            QElapsedTimer t;
            t.start();
            while (!server.canReadLine() && t.elapsed() < 30000 && server.state() == QProcess::Running)
                server.waitForReadyRead(200);
            const QByteArray number = server.readLine().trimmed();
            if (!number.isEmpty()) {
                display_name = ':' + number;
                qputenv("DISPLAY", display_name);
                qputenv("QT_QPA_PLATFORM", "xcb");
            }
        }
    }
    int rc = 0;
    {
        QApplication app(argc, argv);
        tst_MainWinComeback test;
        rc = QTest::qExec(&test, argc, argv);
    }
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        server.waitForFinished(3000);
    }
    return rc;
}

#include "tst_main_win_comeback.moc"
