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

} // namespace velmoratest
