#pragma once

// The build's programs and libraries where another user (a test's process-limited user) can
// run them: the build folder itself when every folder above it lets others through, else links
// (or copies) of its files, its folders' included, in a folder of the caller's, found through LD_LIBRARY_PATH. A clone
// in a private temporary folder is such a case.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

namespace velmoratest {

inline bool others_reach(const QString &path)
{
    QString p = QFileInfo(path).absoluteFilePath();
    while (!p.isEmpty()) {
        struct stat st;
        if (::stat(QFile::encodeName(p).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (p == QLatin1String("/"))
            break;
        p = QFileInfo(p).path();
    }
    return true;
}

// The folder to run the build's programs from (VELMORA_OUT_DIR, or `dir` filled with its files);
// empty when it could not be made.
inline QString reachable_out_dir(const QString &dir)
{
    const QString out = QStringLiteral(VELMORA_OUT_DIR);
    if (others_reach(out))
        return out;
    // Its folders too: the worker's Python modules lie in out/python.
    const QDir from(out);
    QDirIterator files(out, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo f(files.next());
        const QString to = dir + QLatin1Char('/') + from.relativeFilePath(f.absoluteFilePath());
        const QString folder = QFileInfo(to).path();
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        if (::link(QFile::encodeName(f.absoluteFilePath()).constData(), QFile::encodeName(to).constData()) != 0 &&
            !QFile::copy(f.absoluteFilePath(), to))
            return {};
        ::chmod(QFile::encodeName(to).constData(), 0755);
    }
    return dir;
}

} // namespace velmoratest
