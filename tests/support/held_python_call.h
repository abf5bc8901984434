#pragma once

// A Python call that keeps the interpreter lock until the test lets it go: the code calls
// flock() through ctypes.PyDLL (which does not release the lock) on a file the test has locked,
// so nothing can end it from inside, and it ends the moment the test releases the file. A held
// call then takes as long as the test chooses, never CPU time.

#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmoratest {

class HeldPythonCall {
public:
    HeldPythonCall()
    {
        m_path = m_dir.filePath(QStringLiteral("held.lock"));
        m_fd = ::open(m_path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~HeldPythonCall() { release(); }
    HeldPythonCall(const HeldPythonCall &) = delete;
    HeldPythonCall &operator=(const HeldPythonCall &) = delete;

    bool ok() const { return m_fd >= 0 || m_released; }

    // Python statements, indented by `indent`, that block holding the interpreter lock until
    // release().
    QString statements(const QString &indent = QStringLiteral("    ")) const
    {
        return QStringLiteral("%1import ctypes, os\n"
                              "%1_held_fd = os.open(%2, os.O_RDWR)\n"
                              "%1ctypes.PyDLL(None).flock(_held_fd, 2)\n"
                              "%1os.close(_held_fd)\n")
            .arg(indent, literal(m_path));
    }

    void release()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
            m_fd = -1;
            m_released = true;
        }
    }

private:
    static QString literal(const QString &s)
    {
        QString out = QStringLiteral("'");
        for (const QChar c : s) {
            if (c == QLatin1Char('\\') || c == QLatin1Char('\''))
                out += QLatin1Char('\\');
            out += c;
        }
        return out + QLatin1Char('\'');
    }

    QTemporaryDir m_dir;
    QString m_path;
    int m_fd = -1;
    bool m_released = false;
};

} // namespace velmoratest
