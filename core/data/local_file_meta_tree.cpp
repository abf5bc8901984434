#include "core/data/local_file_meta_tree.h"

#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>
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
    std::vector<QByteArray> names;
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
        names.emplace_back(n);
    }
    if (read_err != 0) {
        ::closedir(dir);
        throw IOError(QStringLiteral("Could not read the folder '%1': %2").arg(folder, cause(read_err)));
    }
    // Sorted by name (bytes, which is code-point order for UTF-8 names).
    std::sort(names.begin(), names.end());
    std::vector<ObjectStorageMeta> metas(names.size());
    const bool utc = get_dates_in_utc;
    auto fill = [&](std::size_t i) {
        ObjectStorageMeta &m = metas[i];
        m.name = QFile::decodeName(names[i]);
        m.key = join(folder, m.name);
        m.prefix = folder;
        struct stat st {};
        // A link is shown as what it leads to; a broken one as itself.
        if (::fstatat(dfd, names[i].constData(), &st, 0) != 0 &&
            ::fstatat(dfd, names[i].constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        m.is_folder = S_ISDIR(st.st_mode);
        if (!m.is_folder)
            m.size = qint64(st.st_size);
        m.last_modified = mtime_of(st, utc);
    };
    // A large folder is read over several threads: its cost is one stat per entry.
    if (names.size() >= 4096) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, names.size(), 1024), [&](const tbb::blocked_range<std::size_t> &r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i)
                fill(i);
        });
    } else {
        for (std::size_t i = 0; i < names.size(); ++i)
            fill(i);
    }
    ::closedir(dir);
    QList<ObjectStorageMeta> out;
    out.reserve(qsizetype(metas.size()));
    for (ObjectStorageMeta &m : metas)
        out.append(std::move(m));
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
