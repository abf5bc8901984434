/*
 * Walks a folder tree and returns the relative paths of its files in sorted order, paired with a
 * result that gives the reason when the list is empty.
 */
#include "core/net/folder_files.h"

#include "core/base/atomic_file.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace velmoracore {

std::pair<QStringList, OPResult> folder_files(const QString &dir_path)
{
    const QString context = QStringLiteral("Could not read folder %1").arg(dir_path);
    const QFileInfo info(dir_path);
    if (dir_path.isEmpty() || !info.isDir())
        return {{}, OPResult::fail(context, QStringLiteral("There is no such folder"))};
    const QDir root(info.absoluteFilePath());
    QStringList out;
    QDirIterator it(root.path(), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    // Temporary names of AtomicFile are skipped, so a folder that holds nothing else counts as
    // empty and fails.
    while (it.hasNext()) {
        const QFileInfo f(it.next());
        if (f.isFile() && !f.isSymLink() && !AtomicFile::is_temp_name(f.fileName()))
            out << root.relativeFilePath(f.absoluteFilePath());
    }
    // The iterator promises no order, so sorting makes the list repeatable.
    out.sort();
    if (out.isEmpty())
        return {{}, OPResult::fail(context, QStringLiteral("The folder holds no files"))};
    return {out, OPResult::ok()};
}

} // namespace velmoracore
