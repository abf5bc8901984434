#pragma once

// A virtual X display of the test's own, started before anything connects to one: Xvfb picks a
// free display number and says it on its standard output. The server ends with the test.

#include "support/ends_with_test.h"
#include "support/test_waits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace velmoratest {

// The display's number, or empty when there is no Xvfb or it gave none within wait_msecs.
inline QByteArray start_own_xvfb(QProcess &server, int wait_msecs = velmora_test::wait_ms())
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty())
        return {};
    end_with_this_process(server);
    server.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                           QStringLiteral("-noreset")});
    if (!server.waitForStarted(velmora_test::wait_ms()))
        return {};
    QElapsedTimer t;
    t.start();
    while (!server.canReadLine() && t.elapsed() < wait_msecs && server.state() == QProcess::Running)
        server.waitForReadyRead(200);
    return server.readLine().trimmed();
}

// A test program's own display, there before its application object connects to it and ended
// after that object is gone: made first in main, where it sets DISPLAY for the program.
class OwnDisplay {
public:
    OwnDisplay()
    {
        const QByteArray number = start_own_xvfb(m_server);
        if (!number.isEmpty()) {
            m_name = ':' + number;
            qputenv("DISPLAY", m_name);
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
    }
    ~OwnDisplay()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(3000);
        }
    }
    OwnDisplay(const OwnDisplay &) = delete;
    OwnDisplay &operator=(const OwnDisplay &) = delete;
    // ":N", or empty when no display of its own could be had.
    const QByteArray &name() const { return m_name; }

private:
    QProcess m_server;
    QByteArray m_name;
};

} // namespace velmoratest
