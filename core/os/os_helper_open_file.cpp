#include "core/os/os_helper.h"
#include "core/os/local_file.h"

#include "core/base/log_manager.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QStringList>

#include <memory>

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

void OSHelper::open_file(const QString &file_path, OpenFailed failed)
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
    // The opener runs as a child, watched: xdg-open ends with an error when no program takes
    // the file. Its object has no parent and is never deleted while it runs, so an opener still
    // running when the application ends keeps running (QProcess would kill it).
    auto *opener = new QProcess;
    opener->setProcessChannelMode(QProcess::MergedChannels);
    opener->setStandardInputFile(QProcess::nullDevice());
    auto output = std::make_shared<QByteArray>();
    QObject::connect(opener, &QProcess::readyRead, opener, [opener, output] {
        constexpr qsizetype KEPT = 16 * 1024;
        const QByteArray more = opener->readAll();
        if (output->size() < KEPT)
            output->append(more.left(TextCut::utf8_fitting(more, KEPT - output->size())));
    });
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, output, program, file_path, failed](int code, QProcess::ExitStatus status) {
        opener->deleteLater();
        if (status == QProcess::NormalExit && code == 0)
            return;
        output->append(opener->readAll());
        QString details = status == QProcess::NormalExit
                              ? QStringLiteral("%1 ended with exit code %2").arg(program).arg(code)
                              : QStringLiteral("%1 ended abnormally").arg(program);
        const QString said = QString::fromLocal8Bit(*output).trimmed();
        if (!said.isEmpty())
            details += QStringLiteral(":\n") + said;
        get_logger().warning(QStringLiteral("The desktop could not open ") + file_path + QStringLiteral(": ") + details);
        if (failed)
            failed(details);
    });
    // A program that is missing or cannot run is often told only after start() returns, with
    // no finished(): that failure is told as well, once, whichever way it comes.
    const QString not_started = QStringLiteral("Could not start ") + program + QStringLiteral(" to open ") + file_path;
    auto starting = std::make_shared<bool>(true);
    QObject::connect(opener, &QProcess::errorOccurred, opener,
                     [opener, starting, not_started, file_path, failed](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || *starting)
            return;
        opener->deleteLater();
        get_logger().warning(QStringLiteral("The desktop could not open ") + file_path + QStringLiteral(": ") + not_started);
        if (failed)
            failed(not_started);
    });
    opener->start(program, args);
    *starting = false;
    if (opener->state() == QProcess::NotRunning && opener->error() == QProcess::FailedToStart) {
        delete opener;
        throw SystemError(not_started);
    }
}

} // namespace velmoracore

namespace velmoracore {

void OSHelper::open_document(const QString &file_path, OpenFailed failed)
{
    if (LocalFile::is_runnable(file_path)) {
        open_file(QFileInfo(file_path).absolutePath(), std::move(failed));
        return;
    }
    open_file(file_path, std::move(failed));
}

} // namespace velmoracore
