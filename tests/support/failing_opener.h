#pragma once

#include "core/os/os_helper.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <functional>

namespace velmora::test {

// A desktop opener that starts and then fails as xdg-open does with no program for a file's
// kind: a script named xdg-open first on PATH that says so and exits 3. While one lives the
// core's test hand-over is off, so the real road (a watched child process) is taken; both
// come back as they were when it goes.
class FailingOpener {
public:
    static constexpr int EXIT_CODE = 3;

    explicit FailingOpener(std::function<void(const QString &)> handler_after = {})
        : m_old_path(qgetenv("PATH")), m_handler_after(std::move(handler_after))
    {
        QFile script(m_bin.filePath(QStringLiteral("xdg-open")));
        if (script.open(QIODevice::WriteOnly)) {
            script.write("#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\"\nexit 3\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", m_bin.path().toLocal8Bit() + ':' + m_old_path);
        velmoracore::OSHelper::set_open_file_handler({});
    }
    ~FailingOpener()
    {
        qputenv("PATH", m_old_path);
        velmoracore::OSHelper::set_open_file_handler(m_handler_after);
    }
    FailingOpener(const FailingOpener &) = delete;
    FailingOpener &operator=(const FailingOpener &) = delete;

    bool valid() const { return m_bin.isValid(); }

private:
    QTemporaryDir m_bin;
    QByteArray m_old_path;
    std::function<void(const QString &)> m_handler_after;
};

} // namespace velmora::test
