#include "core/data/local_file_meta_tree.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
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

qint64 mtime_ms(const struct stat &st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

qint64 floor_div(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

QDateTime mtime_of(const struct stat &st, bool utc)
{
    const qint64 ms = mtime_ms(st);
    return utc ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime::fromMSecsSinceEpoch(ms);
}

int c_offset(qint64 s)
{
    const time_t t = time_t(s);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    return int(tm.tm_gmtoff);
}

// Times the fixed-offset form covers; outside it (before 1970, far ahead) Qt's own local time
// is kept, whatever rules it applies there.
constexpr qint64 OFFSET_RANGE_START_S = 0;
constexpr qint64 OFFSET_RANGE_END_S = qint64(1) << 31;

// The local zone's offsets over one listing's range of times: the C library's offset at the
// earliest time and after each of the zone's transitions inside the range, so that an entry
// costs a search among a few segments instead of Qt's local conversion, which re-reads the
// zone under one lock for every value. Each segment's ends are checked against the C library
// (what Qt's local time shows); where they disagree, every entry asks the C library itself.
class LocalOffsets {
public:
    LocalOffsets(qint64 lo_s, qint64 hi_s)
    {
        ::tzset();
        m_starts.push_back(lo_s);
        m_offsets.push_back(c_offset(lo_s));
        if (hi_s <= lo_s)
            return;
        const QTimeZone zone = QTimeZone::systemTimeZone();
        if (zone.isValid()) {
            const auto list = zone.transitions(QDateTime::fromSecsSinceEpoch(lo_s + 1, QTimeZone::utc()),
                                               QDateTime::fromSecsSinceEpoch(hi_s, QTimeZone::utc()));
            for (const QTimeZone::OffsetData &t : list) {
                const qint64 at = t.atUtc.toSecsSinceEpoch();
                if (at <= m_starts.back() || at > hi_s)
                    continue;
                const int off = c_offset(at);
                if (c_offset(at - 1) != m_offsets.back())
                    m_exact = false;
                if (off == m_offsets.back())
                    continue; // a change of name only
                m_starts.push_back(at);
                m_offsets.push_back(off);
            }
        }
        if (c_offset(hi_s) != m_offsets.back())
            m_exact = false;
    }

    int offset_at(qint64 s) const
    {
        if (!m_exact)
            return c_offset(s);
        if (m_starts.size() == 1)
            return m_offsets.front();
        const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), s);
        return m_offsets[std::size_t(it - m_starts.begin()) - 1];
    }

private:
    std::vector<qint64> m_starts;
    std::vector<int> m_offsets;
    bool m_exact = true;
};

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
        // A file being saved (or one a killed save left) is not shown.
        if (n[0] == '.' && std::strstr(n, ".vmr-tmp-") && AtomicFile::is_temp_name(QFile::decodeName(n)))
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
    constexpr qint64 NO_TIME = std::numeric_limits<qint64>::min();
    std::vector<qint64> mtimes(utc ? 0 : names.size(), NO_TIME);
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
        if (utc)
            m.last_modified = QDateTime::fromMSecsSinceEpoch(mtime_ms(st), Qt::UTC);
        else
            mtimes[i] = mtime_ms(st);
    };
    // A large folder is read over several threads: its cost is one stat per entry.
    auto for_each_entry = [&](auto &&body) {
        if (names.size() >= 4096) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, names.size(), 1024),
                              [&](const tbb::blocked_range<std::size_t> &r) {
                                  for (std::size_t i = r.begin(); i != r.end(); ++i)
                                      body(i);
                              });
        } else {
            for (std::size_t i = 0; i < names.size(); ++i)
                body(i);
        }
    };
    for_each_entry(fill);
    ::closedir(dir);
    if (!utc) {
        // Local times: the zone's offsets looked up once for the listing's range.
        qint64 lo = std::numeric_limits<qint64>::max(), hi = std::numeric_limits<qint64>::min();
        for (const qint64 ms : mtimes) {
            const qint64 s = ms == NO_TIME ? NO_TIME : floor_div(ms, 1000);
            if (s >= OFFSET_RANGE_START_S && s < OFFSET_RANGE_END_S) {
                lo = std::min(lo, s);
                hi = std::max(hi, s);
            }
        }
        const std::optional<LocalOffsets> offsets = lo <= hi ? std::optional<LocalOffsets>(std::in_place, lo, hi) : std::nullopt;
        for_each_entry([&](std::size_t i) {
            const qint64 ms = mtimes[i];
            if (ms == NO_TIME)
                return;
            const qint64 s = floor_div(ms, 1000);
            ObjectStorageMeta &m = metas[i];
            if (offsets && s >= OFFSET_RANGE_START_S && s < OFFSET_RANGE_END_S) {
                m.last_modified = QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offsets->offset_at(s));
            } else {
                m.last_modified = QDateTime::fromMSecsSinceEpoch(ms);
            }
        });
    }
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
