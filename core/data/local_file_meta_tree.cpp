#include "core/data/local_file_meta_tree.h"

#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoracore {

namespace {

QString cause(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Joins without doubling the separator of the root.
QString join(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QDateTime mtime_of(const struct stat &st, bool utc)
{
    const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return utc ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime::fromMSecsSinceEpoch(ms);
}

ObjectStorageMeta folder_entry(const QString &name, const QString &key, const QString &prefix, bool utc)
{
    ObjectStorageMeta m;
    m.name = name;
    m.key = key;
    m.prefix = prefix;
    m.is_folder = true;
    struct stat st {};
    if (::stat(QFile::encodeName(key).constData(), &st) == 0)
        m.last_modified = mtime_of(st, utc);
    return m;
}

} // namespace

LocalFileMetaTree::LocalFileMetaTree(int max_level, bool get_dates_in_utc)
    : max_level(max_level), get_dates_in_utc(get_dates_in_utc)
{
}

QList<ObjectStorageMeta> LocalFileMetaTree::get_tree(const QString &prefix) const
{
    if (prefix.isEmpty()) {
        // The top level: the home folder and the root, each to be listed when opened.
        const QString home = QDir::homePath();
        QList<ObjectStorageMeta> top;
        top << folder_entry(QDir(home).dirName(), home, QString(), get_dates_in_utc);
        if (home != QLatin1String("/"))
            top << folder_entry(QStringLiteral("/"), QStringLiteral("/"), QString(), get_dates_in_utc);
        return top;
    }
    return list_level(prefix, 0);
}

QList<ObjectStorageMeta> LocalFileMetaTree::list_level(const QString &folder, int level) const
{
    const QByteArray native = QFile::encodeName(folder);
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        throw IOError(QStringLiteral("Could not read the folder '%1': %2").arg(folder, cause(errno)));
    const int dfd = ::dirfd(dir);
    QList<ObjectStorageMeta> out;
    int read_err = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(dir);
        if (!e) {
            read_err = errno;
            break;
        }
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        ObjectStorageMeta m;
        m.name = QFile::decodeName(n);
        m.key = join(folder, m.name);
        m.prefix = folder;
        struct stat st {};
        // A link is shown as what it leads to; a broken one as itself.
        if (::fstatat(dfd, n, &st, 0) != 0 && ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.append(std::move(m));
            continue;
        }
        m.is_folder = S_ISDIR(st.st_mode);
        if (!m.is_folder)
            m.size = qint64(st.st_size);
        m.last_modified = mtime_of(st, get_dates_in_utc);
        out.append(std::move(m));
    }
    ::closedir(dir);
    if (read_err != 0)
        throw IOError(QStringLiteral("Could not read the folder '%1': %2").arg(folder, cause(read_err)));
    std::sort(out.begin(), out.end(), [](const ObjectStorageMeta &a, const ObjectStorageMeta &b) { return a.name < b.name; });
    for (ObjectStorageMeta &m : out) {
        if (!m.is_folder)
            continue;
        if (level < max_level) {
            try {
                m.children = list_level(m.key, level + 1);
                m.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
            } catch (const IOError &) {
                // An unreadable sub-folder stays to be listed (and reported) when opened.
                m.children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
            }
        } else {
            m.children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
        }
    }
    return out;
}

} // namespace velmoracore
