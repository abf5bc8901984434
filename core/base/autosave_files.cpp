#include "core/base/autosave_files.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velmoracore {

namespace {

// This machine, as a short stable text: a folder shared by several machines holds auto-saves
// whose processes this one cannot see.
const QString &machine_tag()
{
    static const QString tag = [] {
        const QByteArray id = QSysInfo::machineUniqueId() + '/' + QSysInfo::machineHostName().toUtf8();
        return QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha1).toHex().left(8));
    }();
    return tag;
}

// The process's start, in clock ticks since boot (field 22 of its stat); empty when it runs no
// more. With its id it names one process: ids are reused, start times with them are not.
QString start_time_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The command name, in parentheses, may hold spaces and parentheses itself.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 3 (the state) is the first after the name: the start time is field 22.
    if (fields.size() < 20)
        return {};
    return QString::fromLatin1(fields[19]);
}

// One file as it stood: a file put in its place since (another program's save, a link) is
// another, though it has the name.
struct FileMark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileMark &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<FileMark> mark_of(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode))
        return FileMark{}; // a link or a folder: never one we wrote
    return FileMark{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// What the program wrote, kept on disk for the runs after this one: one symbolic link per
// auto-save in the per-user folder, named by the file's device, inode, birth, size and times
// as the write left them, pointing at its path. A later run removes a left auto-save only when
// the file still is that one: another program's rewrite, a file the user opened since, a
// name the user linked elsewhere or a file that reused the inode is not.
struct DiskMark {
    quint64 dev = 0, ino = 0, birth = 0, size = 0, mtime = 0, ctime = 0;
    bool operator==(const DiskMark &) const = default;
};

std::optional<DiskMark> disk_mark_of(const QString &path)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    // A link, a folder or a file with a second name the user gave it is not ours alone.
    if (!S_ISREG(sx.stx_mode) || sx.stx_nlink != 1 || !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    const auto ns = [](const statx_timestamp &t) { return quint64(t.tv_sec) * 1000000000u + t.tv_nsec; };
    return DiskMark{quint64(makedev(sx.stx_dev_major, sx.stx_dev_minor)), quint64(sx.stx_ino), ns(sx.stx_btime),
                    quint64(sx.stx_size), ns(sx.stx_mtime), ns(sx.stx_ctime)};
}

const QLatin1String RECORD_PREFIX("autosave-");

QString records_dir() { return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("autosave_records")); }

// The start of the names of a path's records.
QString record_stem(const QString &key)
{
    return RECORD_PREFIX +
           QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16)) +
           QLatin1Char('-');
}

struct DiskRecord {
    QString link;
    DiskMark mark;
};

// The records of the path (normally one; a run killed between two steps of a rewrite can
// leave two).
QList<DiskRecord> records_of(const QString &key)
{
    QList<DiskRecord> found;
    const QString dir = records_dir();
    const QString stem = record_stem(key);
    for (const QString &name : QDir(dir).entryList({stem + QLatin1Char('*')}, QDir::Files | QDir::System | QDir::Hidden)) {
        const QStringList parts = name.mid(stem.size()).split(QLatin1Char('-'));
        if (parts.size() != 6)
            continue;
        DiskMark m;
        quint64 *fields[] = {&m.dev, &m.ino, &m.birth, &m.size, &m.mtime, &m.ctime};
        bool all = true;
        for (int i = 0; i < 6 && all; ++i)
            *fields[i] = parts[i].toULongLong(&all, 16);
        const QString link = QDir(dir).filePath(name);
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buf, PATH_MAX);
        if (all && n > 0 && QFile::decodeName(QByteArray(buf, n)) == key)
            found.append({link, m});
    }
    return found;
}

void drop_records(const QString &key)
{
    for (const DiskRecord &r : records_of(key))
        QFile::remove(r.link);
}

void write_record(const QString &key, const DiskMark &mark)
{
    const QList<DiskRecord> old = records_of(key);
    try {
        make_folder(records_dir());
    } catch (const VMRError &e) {
        get_logger().warning(QStringLiteral("The auto-save %1 is not recorded (%2): no later run removes it").arg(key, e.message()));
        return;
    }
    const QString link = QDir(records_dir())
                             .filePath(record_stem(key) + QStringLiteral("%1-%2-%3-%4-%5-%6")
                                                              .arg(mark.dev, 0, 16)
                                                              .arg(mark.ino, 0, 16)
                                                              .arg(mark.birth, 0, 16)
                                                              .arg(mark.size, 0, 16)
                                                              .arg(mark.mtime, 0, 16)
                                                              .arg(mark.ctime, 0, 16));
    // The new record first: a kill between the two steps leaves one that names the file as it is.
    if (::symlink(QFile::encodeName(key).constData(), QFile::encodeName(link).constData()) != 0 && errno != EEXIST) {
        get_logger().warning(QStringLiteral("The auto-save %1 is not recorded (%2): no later run removes it")
                                 .arg(key, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    for (const DiskRecord &r : old)
        if (r.link != link)
            QFile::remove(r.link);
}

// True when the file at the path is, on disk, the one a run of this program recorded writing there.
bool recorded_as_written(const QString &key)
{
    const std::optional<DiskMark> now = disk_mark_of(key);
    if (!now)
        return false;
    const QList<DiskRecord> records = records_of(key);
    return std::any_of(records.begin(), records.end(), [&](const DiskRecord &r) { return r.mark == *now; });
}

// Records whose file is gone (removed by hand, a folder deleted) name nothing of ours any more.
void drop_records_of_gone_files()
{
    const QString dir = records_dir();
    for (const QString &name : QDir(dir).entryList({RECORD_PREFIX + QLatin1Char('*')}, QDir::Files | QDir::System | QDir::Hidden)) {
        const QString link = QDir(dir).filePath(name);
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buf, PATH_MAX);
        struct stat st {};
        if (n <= 0 || (::lstat(QByteArray(buf, n).constData(), &st) != 0 && errno == ENOENT))
            QFile::remove(link);
    }
}

std::mutex g_mutex;
// By file_key: the auto-saves this process wrote and still holds, each as it wrote it last,
// and the user's files.
QHash<QString, FileMark> &own_files()
{
    static QHash<QString, FileMark> files;
    return files;
}
QSet<QString> &user_files()
{
    static QSet<QString> files;
    return files;
}
// Auto-saves of ours that became the user's files: their tabs' work is still unsaved.
QSet<QString> &taken_files()
{
    static QSet<QString> files;
    return files;
}

// One text for one place: absolute, through the links of the folders that exist, so that two
// spellings of a path (relative, "..", a linked folder, a folder made since) meet.
QString file_key(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString folder = QFileInfo(absolute).path();
    QString rest = QFileInfo(absolute).fileName();
    while (!folder.isEmpty()) {
        const QString real = QFileInfo(folder).canonicalFilePath();
        if (!real.isEmpty())
            return QDir(real).filePath(rest);
        const QFileInfo up(folder);
        if (up.path() == folder)
            break;
        rest = up.fileName() + QLatin1Char('/') + rest;
        folder = up.path();
    }
    return absolute;
}

// The key's parts when it is one of this program's: machine, pid, start, tab.
bool parse_key(const QString &key, QString *machine, qint64 *pid, QString *start)
{
    const QStringList parts = key.split(QLatin1Char('-'));
    if (parts.size() != 4 || parts[0].size() != 8)
        return false;
    bool ok_pid = false, ok_start = false, ok_n = false;
    *pid = parts[1].toLongLong(&ok_pid);
    parts[2].toULongLong(&ok_start);
    parts[3].toInt(&ok_n);
    if (!ok_pid || !ok_start || !ok_n || *pid <= 0)
        return false;
    *machine = parts[0];
    *start = parts[2];
    return true;
}

bool is_user_file(const QString &path)
{
    const QString key = file_key(path);
    std::lock_guard lock(g_mutex);
    return user_files().contains(key);
}

// Removes the files of the folder that match the name's frame and whose key's owner is gone.
int remove_gone(const QDir &dir, const QString &prefix)
{
    const QString &suffix = CoreDef::APP_FILE_TYPE;
    int removed = 0;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!name.startsWith(prefix) || !name.endsWith(suffix))
            continue;
        const QString key = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (key.contains(QLatin1Char('.')) || !autosave_owner_gone(key))
            continue;
        const QString path = dir.filePath(name);
        // A link is not ours to follow, nor to remove; a file the user opened or saved is the user's.
        if (QFileInfo(path).isSymLink() || is_user_file(path))
            continue;
        const QString place = file_key(path);
        // Only the file a run of ours wrote there, as it left it: the name alone is anyone's.
        if (!recorded_as_written(place)) {
            get_logger().info(QStringLiteral("Kept %1: it has an auto-save's name but is not the file this program "
                                             "wrote there")
                                  .arg(path));
            drop_records(place);
            continue;
        }
        if (QFile::remove(path)) {
            ++removed;
            drop_records(place);
        }
    }
    return removed;
}

} // namespace

QString new_autosave_key()
{
    static std::atomic<int> next{0};
    return autosave_key_of_process(::getpid(), ++next);
}

QString autosave_key_of_process(qint64 pid, int n)
{
    const QString start = start_time_of(pid);
    if (start.isEmpty())
        return {};
    return QStringLiteral("%1-%2-%3-%4").arg(machine_tag()).arg(pid).arg(start).arg(n);
}

bool autosave_owner_gone(const QString &key)
{
    QString machine, start;
    qint64 pid = 0;
    if (!parse_key(key, &machine, &pid, &start) || machine != machine_tag())
        return false;
    return start_time_of(pid) != start;
}

void record_autosave(const QString &path)
{
    const QString key = file_key(path);
    const std::optional<FileMark> mark = mark_of(path);
    const std::optional<DiskMark> disk = disk_mark_of(key);
    {
        std::lock_guard lock(g_mutex);
        if (mark && mark->ino && disk)
            own_files().insert(key, *mark);
        else
            own_files().remove(key);
    }
    if (mark && mark->ino && disk)
        write_record(key, *disk);
    else
        drop_records(key);
}

void forget_autosave(const QString &path)
{
    const QString key = file_key(path);
    {
        std::lock_guard lock(g_mutex);
        own_files().remove(key);
        taken_files().remove(key);
    }
    drop_records(key);
}

void claim_user_file(const QString &path)
{
    const QString key = file_key(path);
    if (key.isEmpty())
        return;
    {
        std::lock_guard lock(g_mutex);
        if (own_files().remove(key))
            taken_files().insert(key);
        user_files().insert(key);
    }
    // The user's from now on, in later runs and in the run that wrote it too.
    drop_records(key);
}

bool may_write_autosave(const QString &path)
{
    const QString key = file_key(path);
    if (key.isEmpty())
        return false;
    const std::optional<FileMark> present = mark_of(path);
    std::lock_guard lock(g_mutex);
    if (user_files().contains(key))
        return false;
    if (!present)
        return true;
    // Ours only as we left it, and not claimed since by another run of ours.
    const auto own = own_files().constFind(key);
    if (own == own_files().cend() || !(*own == *present))
        return false;
    return recorded_as_written(key);
}

bool autosave_marks_work(const QString &path)
{
    const QString key = file_key(path);
    if (key.isEmpty() || !mark_of(path))
        return false;
    std::lock_guard lock(g_mutex);
    return own_files().contains(key) || taken_files().contains(key);
}

void remove_autosave(const QString &path)
{
    const QString key = file_key(path);
    std::optional<FileMark> own;
    {
        std::lock_guard lock(g_mutex);
        if (const auto it = own_files().constFind(key); it != own_files().cend()) {
            own = *it;
            own_files().erase(it);
        }
        taken_files().remove(key);
    }
    if (own && mark_of(path) == own && recorded_as_written(key))
        QFile::remove(path);
    drop_records(key);
}

void remove_own_autosaves()
{
    QHash<QString, FileMark> files;
    {
        std::lock_guard lock(g_mutex);
        files.swap(own_files());
        taken_files().clear();
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (mark_of(it.key()) == it.value() && recorded_as_written(it.key()))
            QFile::remove(it.key());
        drop_records(it.key());
    }
}

int remove_left_autosaves(const QString &worksheet_file, const QString &user)
{
    const QFileInfo fi(worksheet_file);
    QString stem = fi.fileName();
    if (stem.endsWith(CoreDef::APP_FILE_TYPE))
        stem.chop(CoreDef::APP_FILE_TYPE.size());
    return remove_gone(fi.dir(), QStringLiteral(".") + stem + QStringLiteral(".") + user + QStringLiteral("."));
}

int remove_left_autosaves_in(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return 0;
    // "<uuid>.<key>": the prefix is any name up to its last dot.
    const QString &suffix = CoreDef::APP_FILE_TYPE;
    int removed = 0;
    QSet<QString> prefixes;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (!name.endsWith(suffix))
            continue;
        const QString middle = name.left(name.size() - suffix.size());
        const qsizetype dot = middle.lastIndexOf(QLatin1Char('.'));
        if (dot > 0)
            prefixes.insert(middle.left(dot + 1));
    }
    for (const QString &prefix : std::as_const(prefixes))
        removed += remove_gone(dir, prefix);
    drop_records_of_gone_files();
    return removed;
}

} // namespace velmoracore
