#include "core/base/atomic_file.h"

#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velmoracore {

namespace {

const QString TEMP_MARK = QStringLiteral(".vmr-tmp-");
constexpr int TEMP_RANDOM_CHARS = 8;
constexpr std::size_t BUFFER_BYTES = std::size_t(1) << 18;
constexpr qint64 WRITEBACK_BYTES = qint64(8) << 20;

QMutex &observer_mutex()
{
    static QMutex m;
    return m;
}

AtomicFile::Observer &observer()
{
    static AtomicFile::Observer o;
    return o;
}

QString reason(int errnum) { return QString::fromLocal8Bit(std::strerror(errnum)); }

QByteArray local(const QString &path) { return QFile::encodeName(path); }

// The process's umask, read without changing it (umask() itself would race other threads).
mode_t current_umask()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint v = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(v);
            }
        }
    }
    return 022;
}

// ".<name>.vmr-tmp-", shortened so that the whole temporary name fits a file name's limit.
QString temp_prefix(const QString &file_name)
{
    QString name = file_name;
    const int room = 255 - 1 - int(TEMP_MARK.size()) - TEMP_RANDOM_CHARS;
    // Whole characters come off: half of one would be a name that reads back as another.
    while (!name.isEmpty() && local(name).size() > room)
        name.chop(name.size() > 1 && name.back().isLowSurrogate() && name[name.size() - 2].isHighSurrogate() ? 2 : 1);
    return QLatin1Char('.') + name + TEMP_MARK;
}

QString random_suffix()
{
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString s;
    for (int i = 0; i < TEMP_RANDOM_CHARS; ++i)
        s += QLatin1Char(chars[QRandomGenerator::global()->bounded(int(sizeof chars - 1))]);
    return s;
}

bool same_file(int fd, const QByteArray &path)
{
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The path with its existing part resolved (symbolic links, "..").
QString resolved(const QString &path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    while (!QFileInfo::exists(existing) && existing != u"/") {
        const QFileInfo fi(existing);
        rest = rest.isEmpty() ? fi.fileName() : fi.fileName() + u'/' + rest;
        existing = fi.absolutePath();
    }
    QString base = QFileInfo(existing).canonicalFilePath();
    if (base.isEmpty())
        base = existing;
    return rest.isEmpty() ? base : QDir(base).filePath(rest);
}

const QByteArray PENDING_PREFIX = QByteArrayLiteral("write-");

// What tells a file from one that later took its name and, as file systems reuse them, its
// inode number: its birth time (0 where the file system keeps none).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t birth = 0; // nanoseconds
    mode_t mode = 0;
};

std::optional<FileId> file_id(int dirfd, const char *path, int flags)
{
    struct statx sx {};
    if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    FileId id;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = ino_t(sx.stx_ino);
    id.mode = mode_t(sx.stx_mode);
    if (sx.stx_mask & STATX_BTIME)
        id.birth = std::uint64_t(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
    return id;
}

std::optional<FileId> file_id_of(int fd) { return file_id(fd, "", AT_EMPTY_PATH); }
std::optional<FileId> file_id_at(const QByteArray &path) { return file_id(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW); }

// A pending entry is a symbolic link named "write-<device>-<inode>-<birth>-<random>" whose
// target is the temporary's absolute path: the start removes a file only where the name, the
// place and the file itself are the ones this program recorded. Entries of older versions
// have no birth part, and are never matched.
struct PendingEntry {
    QByteArray tmp; // absolute
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t birth = 0; // 0: not recorded
    bool is(const FileId &f) const
    {
        // Without a birth time nothing tells the file from one that took its name and reused
        // inode since: such a file is kept.
        return S_ISREG(f.mode) && f.dev == dev && f.ino == ino && birth != 0 && f.birth == birth;
    }
};

// An upload's part file, ".<name>.vmrpart-<transfer id>", recorded as a temporary is.
bool is_part_name(const QString &file_name)
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("\\..+\\.vmrpart-[A-Za-z0-9-]{1,64}")));
    return re.match(file_name).hasMatch();
}

std::optional<PendingEntry> read_pending(const QByteArray &link, const QByteArray &name)
{
    const QList<QByteArray> parts = name.mid(PENDING_PREFIX.size()).split('-');
    if (parts.size() != 3 && parts.size() != 4)
        return std::nullopt; // an older entry, which named the file only
    bool dev_ok = false, ino_ok = false, birth_ok = true;
    PendingEntry e;
    e.dev = dev_t(parts[0].toULongLong(&dev_ok, 16));
    e.ino = ino_t(parts[1].toULongLong(&ino_ok, 16));
    if (parts.size() == 4)
        e.birth = parts[2].toULongLong(&birth_ok, 16);
    if (!dev_ok || !ino_ok || !birth_ok)
        return std::nullopt;
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.constData(), buf, PATH_MAX);
    if (n <= 0 || buf[0] != '/')
        return std::nullopt; // a relative name would resolve against wherever this start runs
    e.tmp = QByteArray(buf, qsizetype(n));
    const QString file_name = QFileInfo(QFile::decodeName(e.tmp)).fileName();
    if (!AtomicFile::is_temp_name(file_name) && !is_part_name(file_name))
        return std::nullopt;
    return e;
}

// Names the temporary in the pending writes' folder for the next start; empty when that
// folder cannot be had (the write goes on without it).
QString register_pending(const QString &tmp, int fd)
{
    const QString dir = AtomicFile::pending_writes_dir();
    try {
        make_folder(dir);
    } catch (const IOError &) {
        return {};
    }
    const std::optional<FileId> st = file_id_of(fd);
    if (!st)
        return {};
    const QByteArray target = local(QFileInfo(tmp).absoluteFilePath());
    const QString id = QStringLiteral("%1-%2-%3-")
                           .arg(qulonglong(st->dev), 0, 16)
                           .arg(qulonglong(st->ino), 0, 16)
                           .arg(qulonglong(st->birth), 0, 16);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString link = QDir(dir).filePath(QString::fromLatin1(PENDING_PREFIX) + id + random_suffix() + random_suffix());
        if (::symlink(target.constData(), local(link).constData()) == 0)
            return link;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// Opens and locks a temporary without waiting: -1 while its writer holds it (or it is gone).
int lock_if_abandoned(const QByteArray &p)
{
    const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // Only a temporary whose writer is gone can be locked here.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, p))
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

class AtomicFileDevice : public QIODevice {
public:
    explicit AtomicFileDevice(AtomicFile::Impl &impl) : m_impl(impl) {}
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;
    qint64 size() const override;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override;

private:
    AtomicFile::Impl &m_impl;
};

struct AtomicFile::Impl {
    QString path;   // as given
    QString target; // what is replaced: the file a symbolic link points to
    QString tmp;
    QString pending; // the link that names tmp for the next start
    bool owner_only = false;
    int fd = -1;
    bool committed = false;
    std::vector<char> buf;
    std::size_t buf_len = 0;
    qint64 fd_pos = 0; // where the next flushed byte goes
    qint64 extent = 0; // the file's size once the buffer is flushed
    qint64 writeback_from = 0; // where the bytes not yet handed to the disk begin
    QString error;     // the first failure, reported by commit()
    std::unique_ptr<AtomicFileDevice> device;
    const WriteStop *stop = nullptr;

    void check_stop() const
    {
        if (stop && stop->stopped && stop->stopped())
            throw WriteCancelled(QStringLiteral("The write of '%1' was cancelled: nothing was written").arg(QFileInfo(path).fileName()));
    }

    [[noreturn]] void fail(int errnum)
    {
        if (error.isEmpty())
            error = QStringLiteral("Could not write '%1': %2").arg(path, reason(errnum));
        throw IOError(error);
    }

    void raw_write(const char *p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                fail(errno);
            }
            if (w == 0)
                fail(ENOSPC);
            p += w;
            n -= std::size_t(w);
            fd_pos += w;
        }
        extent = std::max(extent, fd_pos);
        start_writeback();
    }

    // A large file is handed to the disk while it is being written, so the sync of commit()
    // waits for its last part only, not for all of it. Failures show in that sync.
    void start_writeback()
    {
#ifdef __linux__
        if (fd_pos < writeback_from || fd_pos - writeback_from < WRITEBACK_BYTES) {
            writeback_from = std::min(writeback_from, fd_pos);
            return;
        }
        ::sync_file_range(fd, off_t(writeback_from), off_t(fd_pos - writeback_from), SYNC_FILE_RANGE_WRITE);
        writeback_from = fd_pos;
#endif
    }

    void flush()
    {
        if (buf_len == 0)
            return;
        const std::size_t n = buf_len;
        buf_len = 0;
        raw_write(buf.data(), n);
    }

    void write(const char *p, std::size_t n)
    {
        if (fd < 0)
            throw IOError(QStringLiteral("Could not write '%1': the file is not open").arg(path));
        if (!error.isEmpty())
            throw IOError(error);
        // Once a buffer's worth, not for every small write.
        if (buf_len + n > buf.size()) {
            check_stop();
            flush();
        }
        if (n >= buf.size()) {
            raw_write(p, n);
            return;
        }
        std::memcpy(buf.data() + buf_len, p, n);
        buf_len += n;
        extent = std::max(extent, fd_pos + qint64(buf_len));
    }

    void seek(qint64 pos)
    {
        flush();
        if (::lseek(fd, off_t(pos), SEEK_SET) < 0)
            fail(errno);
        fd_pos = pos;
    }

    void close_fd()
    {
        if (fd >= 0)
            ::close(fd); // also drops the lock
        fd = -1;
        // The temporary is renamed or removed (or its writer gives it up): nothing to clean.
        if (!pending.isEmpty())
            ::unlink(local(pending).constData());
        pending.clear();
    }

    void discard()
    {
        if (fd >= 0 && !tmp.isEmpty())
            ::unlink(local(tmp).constData()); // while still locked, so no cleaner races it
        close_fd();
        if (device && device->isOpen())
            device->close();
    }
};

bool AtomicFileDevice::seek(qint64 pos)
{
    try {
        m_impl.seek(pos);
    } catch (const IOError &e) {
        setErrorString(e.message());
        return false;
    }
    return QIODevice::seek(pos);
}

qint64 AtomicFileDevice::size() const { return m_impl.extent; }

qint64 AtomicFileDevice::writeData(const char *data, qint64 len)
{
    try {
        m_impl.write(data, std::size_t(len));
    } catch (const IOError &e) {
        setErrorString(e.message());
        return -1;
    }
    return len;
}

AtomicFile::AtomicFile(QString path, bool owner_only) : d(std::make_unique<Impl>())
{
    d->path = std::move(path);
    d->owner_only = owner_only;
}

AtomicFile::~AtomicFile()
{
    if (!d->committed)
        d->discard();
}

const QString &AtomicFile::path() const { return d->path; }

QString AtomicFile::temp_path() const { return d->tmp; }

void AtomicFile::open()
{
    if (d->fd >= 0)
        return;
    require_absolute_target(d->path);
    const QFileInfo given(d->path);
    d->target = given.isSymLink() ? QFileInfo(given.symLinkTarget()).absoluteFilePath() : given.absoluteFilePath();
    const QFileInfo target(d->target);
    if (target.isDir())
        throw IOError(QStringLiteral("Could not write '%1': %2").arg(d->path, reason(EISDIR)));
    remove_stale_temps(d->target);
    const QString prefix = QDir(target.absolutePath()).filePath(temp_prefix(target.fileName()));
    for (int attempt = 0;; ++attempt) {
        const QString tmp = prefix + random_suffix();
        const QByteArray tmp_local = local(tmp);
        const int fd = ::open(tmp_local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100)
                continue;
            throw IOError(QStringLiteral("Could not write '%1': %2").arg(d->path, reason(errno)));
        }
        // Held until the temporary is renamed or removed; a cleaner that got in between the
        // creation and the lock has removed this name, so another is taken.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (!same_file(fd, tmp_local)) {
            ::close(fd);
            continue;
        }
        d->fd = fd;
        d->tmp = tmp;
        // Named for the next start only once locked: a start that sees the link sees the lock.
        d->pending = register_pending(tmp, fd);
        break;
    }
    d->buf.resize(BUFFER_BYTES);
    d->buf_len = 0;
    d->fd_pos = 0;
    d->extent = 0;
    d->error.clear();
    d->committed = false;
}

void AtomicFile::write(const char *data, std::size_t size) { d->write(data, size); }

QIODevice *AtomicFile::device()
{
    if (!d->device)
        d->device = std::make_unique<AtomicFileDevice>(*d);
    if (!d->device->isOpen())
        d->device->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    return d->device.get();
}

void AtomicFile::commit()
{
    if (d->committed)
        return;
    if (d->fd < 0)
        throw IOError(QStringLiteral("Could not write '%1': the file is not open").arg(d->path));
    try {
        if (!d->error.isEmpty())
            throw IOError(d->error);
        d->flush();
        const QByteArray tmp_local = local(d->tmp);
        // A library that wrote the temporary by its name may have made a new file of it.
        int sync_fd = d->fd;
        if (!same_file(d->fd, tmp_local)) {
            sync_fd = ::open(tmp_local.constData(), O_RDONLY | O_CLOEXEC);
            if (sync_fd < 0)
                d->fail(errno);
        }
        int rc;
        while ((rc = ::fsync(sync_fd)) != 0 && errno == EINTR) {
        }
        const int sync_errno = errno;
        if (sync_fd != d->fd)
            ::close(sync_fd);
        if (rc != 0)
            d->fail(sync_errno);

        mode_t mode = 0600;
        struct stat st {};
        if (!d->owner_only && !is_in_config_dir(d->target)) {
            if (::stat(local(d->target).constData(), &st) == 0)
                mode = st.st_mode & 07777;
            else
                mode = 0666 & ~current_umask();
        }
        // Last before the rename: a cancel that came meanwhile ends the write here.
        d->check_stop();
        if (d->stop && d->stop->keep && !d->stop->keep())
            throw WriteCancelled(QStringLiteral("The write of '%1' was cancelled: nothing was written").arg(QFileInfo(d->path).fileName()));
        {
            QMutexLocker lock(&observer_mutex());
            if (observer())
                observer()(d->tmp, d->target);
        }
        ::chmod(tmp_local.constData(), mode); // a file system without modes keeps its own
        // Renamed while still locked, so that no cleaner takes it for a stale one.
        if (::rename(tmp_local.constData(), local(d->target).constData()) != 0)
            d->fail(errno);
    } catch (...) {
        d->discard();
        throw;
    }
    d->committed = true;
    d->close_fd();
    if (d->device && d->device->isOpen())
        d->device->close();
    // The rename itself reaches the disk with the folder.
    const int dir_fd = ::open(local(QFileInfo(d->target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

void AtomicFile::discard() { d->discard(); }

void AtomicFile::set_stop(const WriteStop *stop) { d->stop = stop; }

QString AtomicFile::error() const { return d->error; }

QString AtomicFile::room_failure(qint64 bytes) const
{
    if (d->fd < 0)
        return {};
    struct stat st {};
    if (::fstat(d->fd, &st) != 0)
        return reason(errno);
    // Only asks for room beyond the end: nothing written is changed, and the temporary is
    // dropped or rewritten anyway.
    const int rc = ::posix_fallocate(d->fd, off_t(st.st_size), off_t(bytes));
    if (rc == 0) {
        if (::ftruncate(d->fd, st.st_size) != 0)
            return reason(errno);
        return {};
    }
    return rc == EOPNOTSUPP || rc == EINVAL ? QString() : reason(rc);
}

bool AtomicFile::is_temp_name(const QString &file_name)
{
    // Anchored at the very end: "$" alone also matches before a final newline.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral("\\..*\\.vmr-tmp-[a-z0-9]{%1}").arg(TEMP_RANDOM_CHARS)));
    return re.match(file_name).hasMatch();
}

namespace {

// Removes what the pending entries record, once its writer is gone; with prefix, only the
// temporaries whose path begins with it. Returns how many.
int remove_recorded(const QByteArray *prefix)
{
    const QByteArray dir = local(AtomicFile::pending_writes_dir());
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return 0;
    QList<QByteArray> names;
    while (const dirent *e = ::readdir(d))
        if (std::strncmp(e->d_name, PENDING_PREFIX.constData(), std::size_t(PENDING_PREFIX.size())) == 0)
            names << QByteArray(e->d_name);
    ::closedir(d);
    int removed = 0;
    for (const QByteArray &name : names) {
        const QByteArray link = dir + '/' + name;
        const std::optional<PendingEntry> entry = read_pending(link, name);
        if (!entry) {
            ::unlink(link.constData()); // not one this program can stand by: what it names stays
            continue;
        }
        if (prefix && !entry->tmp.startsWith(*prefix))
            continue;
        const std::optional<FileId> st = file_id_at(entry->tmp);
        if (!st) {
            if (errno == ENOENT)
                ::unlink(link.constData()); // renamed into place or removed already
            continue;
        }
        if (!entry->is(*st)) {
            ::unlink(link.constData()); // another file took the name since, even on the same inode
            continue;
        }
        const int fd = lock_if_abandoned(entry->tmp);
        if (fd < 0)
            continue; // its writer is alive
        const std::optional<FileId> locked = file_id_of(fd);
        if (locked && entry->is(*locked) && ::unlink(entry->tmp.constData()) == 0)
            ++removed;
        ::unlink(link.constData());
        ::close(fd);
    }
    return removed;
}

} // namespace

int AtomicFile::remove_stale_temps(const QString &path)
{
    const QFileInfo fi(path);
    const QByteArray prefix = local(QDir(fi.absolutePath()).filePath(temp_prefix(fi.fileName())));
    return remove_recorded(&prefix);
}

QString AtomicFile::pending_writes_dir() { return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("pending_writes")); }

int AtomicFile::remove_interrupted_writes() { return remove_recorded(nullptr); }

void AtomicFile::set_commit_observer(Observer o)
{
    QMutexLocker lock(&observer_mutex());
    observer() = std::move(o);
}

std::unique_ptr<RecordedPart> RecordedPart::hold(const QString &path)
{
    const int fd = ::open(local(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::unique_ptr<RecordedPart> p(new RecordedPart);
    p->m_fd = fd;
    p->m_pending = register_pending(path, fd);
    return p;
}

RecordedPart::~RecordedPart()
{
    if (!m_pending.isEmpty())
        ::unlink(local(m_pending).constData());
    if (m_fd >= 0)
        ::close(m_fd);
}

void write_file_atomically(const QString &path, const std::function<void(const ChunkSink &)> &produce, bool owner_only,
                           const WriteStop *stop)
{
    AtomicFile f(path, owner_only);
    f.set_stop(stop);
    f.open();
    produce([&](const std::string &s) { f.write(s); });
    f.commit();
}

void write_file_atomically(const QString &path, const QByteArray &bytes, bool owner_only)
{
    AtomicFile f(path, owner_only);
    f.open();
    f.write(bytes);
    f.commit();
}

QString shown_path(const QString &path)
{
    QString shown;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        const bool pair = c.isHighSurrogate() && i + 1 < path.size() && path[i + 1].isLowSurrogate();
        const char32_t code = pair ? QChar::surrogateToUcs4(c, path[i + 1]) : c.unicode();
        if (QChar::isPrint(code) || code == U' ')
            shown += pair ? path.mid(i, 2) : QString(c);
        else if (code < 0x100)
            shown += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(uint(code), 4, 16, QLatin1Char('0'));
        i += pair;
    }
    return shown;
}

void require_absolute_target(const QString &path)
{
    if (!path.isEmpty() && QDir::isAbsolutePath(path))
        return;
    const QString message =
        path.isEmpty()
            ? QStringLiteral("Could not write a file: it was given no path")
            : QStringLiteral("Could not write '%1': the path is not absolute, so the file would land in the folder the "
                             "program runs in (%2)")
                  .arg(shown_path(path), shown_path(QDir::currentPath()));
    get_logger().error(message);
    throw IOError(message);
}

bool is_in_config_dir(const QString &path)
{
    const QString dir = resolved(CoreDef::CONFIG_DIR());
    const QString p = resolved(path);
    return p == dir || p.startsWith(dir.endsWith(u'/') ? dir : dir + u'/');
}

void make_folder(const QString &path)
{
    const QString abs = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString p = abs;
    while (!QFileInfo(p).exists() && p != u"/") {
        missing.prepend(p);
        p = QFileInfo(p).absolutePath();
    }
    if (!QFileInfo(p).isDir())
        throw IOError(QStringLiteral("Cannot create folder %1: %2").arg(path, reason(ENOTDIR)));
    for (const QString &m : missing) {
        const mode_t mode = is_in_config_dir(m) ? 0700 : 0777;
        if (::mkdir(local(m).constData(), mode) != 0 && errno != EEXIST)
            throw IOError(QStringLiteral("Cannot create folder %1: %2").arg(path, reason(errno)));
    }
    if (!QFileInfo(abs).isDir())
        throw IOError(QStringLiteral("Cannot create folder %1: %2").arg(path, reason(ENOTDIR)));
}

} // namespace velmoracore
