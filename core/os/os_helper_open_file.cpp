#include "core/os/os_helper.h"
#include "core/os/local_file.h"

#include "core/base/vmr_error.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QStringList>

namespace velmoracore {

namespace {
QMutex g_open_mutex;
std::function<void(const QString &)> g_open_handler;
} // namespace

void OSHelper::set_open_file_handler(std::function<void(const QString &)> handler)
{
    QMutexLocker lock(&g_open_mutex);
    g_open_handler = std::move(handler);
}

void OSHelper::open_file(const QString &file_path)
{
    std::function<void(const QString &)> handler;
    {
        QMutexLocker lock(&g_open_mutex);
        handler = g_open_handler;
    }
    if (handler) {
        handler(file_path);
        return;
    }
    if (!QFileInfo::exists(file_path))
        throw SystemError(QStringLiteral("No file or folder at ") + file_path);

    // The core has no GUI library, so the desktop's opener is started as a program. The path
    // is one absolute argument: no shell sees it and it never reads as an option.
    const QString path = QFileInfo(file_path).absoluteFilePath();
#if defined(Q_OS_WIN)
    const QString program = QStringLiteral("explorer.exe");
    const QStringList args{QDir::toNativeSeparators(path)};
#else
    const QString program = is_mac() ? QStringLiteral("open") : QStringLiteral("xdg-open");
    const QStringList args{path};
#endif
    if (!QProcess::startDetached(program, args))
        throw SystemError(QStringLiteral("Could not start ") + program + QStringLiteral(" to open ") + file_path);
}

} // namespace velmoracore

namespace velmoracore {

void OSHelper::open_document(const QString &file_path)
{
    if (LocalFile::is_runnable(file_path)) {
        open_file(QFileInfo(file_path).absolutePath());
        return;
    }
    open_file(file_path);
}

} // namespace velmoracore
