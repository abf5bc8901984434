/*
 * Reads and writes ZIP archives through QuaZip, checking what an archive claims against what it
 * holds. ZipReader::open loads the listing into m_entries and refuses one that cannot be true;
 * read and extract_to take the declared size from there and hand it to read_member, which inflates
 * the data and verifies length and checksum. ZipWriter sends its output to an AtomicFile, so open
 * must come before add or add_file, and commit must come last to finish the archive and the file.
 * Both open methods return false with an optional text, while the reading, extracting, adding and
 * committing methods throw.
 */
#include "core/base/zip_archive.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

namespace velmoracore {

namespace {

// Largest size a QByteArray holds in Qt 6 (its size type is qsizetype, less a header).
constexpr qint64 MAX_BYTE_ARRAY = (qint64(1) << 62);

QString size_text(qint64 bytes)
{
    // KB and MB start at ten units so that small sizes keep their digits: 9000 gives "9000 bytes"
    // and 20480 gives "20 KB". Whole units round down; only GB has a decimal, so 1610612736 gives
    // "1.5 GB".
    if (bytes < 10 * 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 10 * 1024 * 1024)
        return QStringLiteral("%1 KB").arg(bytes / 1024);
    if (bytes < qint64(1) << 30)
        return QStringLiteral("%1 MB").arg(bytes / (1024 * 1024));
    return QStringLiteral("%1 GB").arg(double(bytes) / double(qint64(1) << 30), 0, 'f', 1);
}

} // namespace

ZipReader::ZipReader(QString path) : m_path(std::move(path)) {}
ZipReader::~ZipReader()
{
    if (m_zip && m_zip->isOpen())
        m_zip->close();
}

bool ZipReader::open(QString *error)
{
    if (!QFileInfo(m_path).isFile()) {
        if (error)
            *error = QStringLiteral("File not found: %1").arg(m_path);
        return false;
    }
    m_zip = std::make_unique<QuaZip>(m_path);
    m_zip->setUtf8Enabled(true);
    if (!m_zip->open(QuaZip::mdUnzip)) {
        if (error)
            *error = QStringLiteral("Not a readable ZIP archive: %1").arg(m_path);
        m_zip.reset();
        return false;
    }
    m_entries.clear();
    const auto infos = m_zip->getFileInfoList64();
    for (const auto &i : infos) {
        ZipEntryInfo e;
        e.name = i.name;
        // Sizes beyond qint64 are lies; clamp so that the checks below refuse them.
        e.size = i.uncompressedSize > quint64(INT64_MAX) ? INT64_MAX : qint64(i.uncompressedSize);
        e.compressed_size = i.compressedSize > quint64(INT64_MAX) ? INT64_MAX : qint64(i.compressedSize);
        e.method = i.method;
        // ZIP has no separate folder type in its names; a trailing slash marks a folder, and
        // extract_all relies on this flag.
        e.is_dir = i.name.endsWith(QLatin1Char('/'));
        m_entries << e;
    }
    // Runs once m_entries is full, since it checks that list. On a problem both the archive and
    // the list are dropped, so is_open is false and declared_size finds nothing.
    const QString problem = validate_listing();
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        m_zip->close();
        m_zip.reset();
        m_entries.clear();
        return false;
    }
    return true;
}

// Returns the first problem found, or an empty string when the listing is plausible. It looks only
// at declared values; the data itself is checked in read_member.
QString ZipReader::validate_listing() const
{
    const QString file = QFileInfo(m_path).fileName();
    const qint64 archive_size = file_size();
    QSet<QString> seen;
    seen.reserve(m_entries.size());
    for (const ZipEntryInfo &e : m_entries) {
        // Members are looked up by name alone, so with a duplicate the declared size and the bytes
        // read could belong to different entries.
        if (seen.contains(e.name))
            return QStringLiteral("%1 holds two members named %2; the file is damaged or was altered").arg(file, e.name);
        seen.insert(e.name);
        if (e.compressed_size > archive_size)
            return QStringLiteral("member %1 of %2 declares %3 of compressed data, more than the whole file holds; "
                                  "the file is damaged").arg(e.name, file, size_text(e.compressed_size));
        // Stored members hold their bytes as they are; deflate expands at most about 1032 times.
        if (e.method == 0 && e.size != e.compressed_size)
            return QStringLiteral("member %1 of %2 is stored uncompressed but declares two different sizes; "
                                  "the file is damaged").arg(e.name, file);
        // Dividing the size avoids the overflow that multiplying compressed_size could cause, and
        // the 64 leaves slack for tiny members. With 1000 compressed bytes the quotient may reach
        // 1064, so up to 1099079 bytes are accepted.
        if (e.method == Z_DEFLATED && e.size / 1032 > e.compressed_size + 64)
            return QStringLiteral("member %1 of %2 declares %3, more than its %4 of compressed data can hold; "
                                  "the file is damaged")
                .arg(e.name, file, size_text(e.size), size_text(e.compressed_size));
    }
    return {};
}

bool ZipReader::is_open() const { return m_zip && m_zip->isOpen(); }

QList<ZipEntryInfo> ZipReader::entries() const
{
    return is_open() ? m_entries : QList<ZipEntryInfo>{};
}

bool ZipReader::has(const QString &name) const
{
    // Looking a member up also makes it the archive's current file, so this changes the position
    // in m_zip although the method is const.
    return is_open() && m_zip->setCurrentFile(name, QuaZip::csSensitive);
}

qint64 ZipReader::declared_size(const QString &name) const
{
    for (const ZipEntryInfo &e : m_entries)
        if (e.name == name)
            return e.size;
    // -1 rather than 0 marks a missing member, because an empty member really has size 0.
    return -1;
}

qint64 ZipReader::total_declared_size() const
{
    qint64 total = 0;
    // The sum stops at INT64_MAX instead of overflowing, so a caller that compares it with a limit
    // still sees a value that is too large.
    for (const ZipEntryInfo &e : m_entries)
        if (__builtin_add_overflow(total, e.size, &total))
            return INT64_MAX;
    return total;
}

qint64 ZipReader::file_size() const { return QFileInfo(m_path).size(); }

namespace {

// Streams one member through sink in blocks, inflating it here rather than in the archive
// library, so that data running past the declared size is seen and refused, never cut.
template <typename Sink>
void read_member(QuaZip *zip, const QString &path, const QString &name, qint64 declared, Sink &&sink)
{
    const QString file = QFileInfo(path).fileName();
    if (!zip->setCurrentFile(name, QuaZip::csSensitive))
        throw IOError(QStringLiteral("Member %1 not found in %2").arg(name, path));
    QuaZipFileInfo64 info;
    if (!zip->getCurrentFileInfo(&info))
        throw IOError(QStringLiteral("Cannot read member %1 of %2").arg(name, path));
    // Only stored (0) and deflated data can be decoded by the loop below.
    if (info.method != 0 && info.method != Z_DEFLATED)
        throw IOError(QStringLiteral("Member %1 of %2 uses a compression method that is not supported").arg(name, path));
    // Bit 0 of a ZIP entry's flags marks it as encrypted.
    if (info.flags & 1)
        throw IOError(QStringLiteral("Member %1 of %2 is encrypted, which is not supported").arg(name, path));
    QuaZipFile f(zip);
    int method = 0, level = 0;
    // The last argument asks for raw access: f.read then returns the bytes as they lie in the
    // archive, still compressed, and method receives the member's method.
    if (!f.open(QIODevice::ReadOnly, &method, &level, true))
        throw IOError(QStringLiteral("Cannot read member %1 of %2").arg(name, path));
    const auto expands = [&] {
        return IOError(QStringLiteral("Member %1 of %2 expands beyond its declared size; the file may be damaged.")
                              .arg(name, file));
    };
    const auto damaged = [&] { return IOError(QStringLiteral("Member %1 of %2 is damaged").arg(name, path)); };
    constexpr qint64 BLOCK = 1 << 20; // large members (the data) are read in few calls
    std::unique_ptr<char[]> in(new char[BLOCK]);
    std::unique_ptr<char[]> out(new char[BLOCK]);
    z_stream zs{};
    const bool deflated = method == Z_DEFLATED;
    // Negative window bits tell zlib to expect a bare deflate stream, which is how ZIP stores it,
    // without zlib header or trailer.
    if (deflated && inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        throw MemoryError(QStringLiteral("Not enough memory to read %1 of %2").arg(name, file));
    // Frees the inflater on every way out, including exceptions thrown by sink or by the checks
    // below. A stored member never initialised it, hence the flag.
    struct End {
        z_stream *zs;
        bool on;
        ~End() { if (on) inflateEnd(zs); }
    } end{&zs, deflated};
    qint64 total = 0;
    uLong crc = crc32(0, nullptr, 0);
    // A stored member has no end marker, so it counts as finished from the start and only its
    // length and checksum are tested.
    bool finished = !deflated;
    const auto emit_bytes = [&](const char *p, qint64 n) {
        // The check comes before sink, so a caller never receives more than the declared size.
        // With 100 declared and 90 delivered, a block of 20 exceeds the remaining 10 and is
        // refused. Subtracting also avoids overflow in total + n.
        if (n > declared - total)
            throw expands();
        crc = crc32(crc, reinterpret_cast<const Bytef *>(p), uInt(n));
        sink(p, n);
        total += n;
    };
    for (;;) {
        const qint64 n = f.read(in.get(), BLOCK);
        if (n < 0)
            throw damaged();
        if (n == 0)
            break;
        if (!deflated) {
            emit_bytes(in.get(), n);
            continue;
        }
        if (finished)
            throw damaged(); // bytes after the end of the deflate stream
        zs.next_in = reinterpret_cast<Bytef *>(in.get());
        zs.avail_in = uInt(n);
        // One input block can inflate to many output blocks, so the output buffer is emptied and
        // offered again until the input is used up or the stream ends.
        while (zs.avail_in > 0 && !finished) {
            zs.next_out = reinterpret_cast<Bytef *>(out.get());
            zs.avail_out = uInt(BLOCK);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that this call could make no progress, so it is not treated
            // as damage.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw damaged();
            emit_bytes(out.get(), BLOCK - qint64(zs.avail_out));
            if (rc == Z_STREAM_END)
                finished = true;
            else if (rc == Z_BUF_ERROR && zs.avail_out > 0)
                break;
        }
    }
    // What is left in the inflater after the input ran out.
    while (deflated && !finished) {
        // Each pass offers an empty buffer. The loop ends with the stream or when a call produces
        // nothing, so a truncated member cannot keep it running; that member then fails the
        // finished check below.
        zs.next_out = reinterpret_cast<Bytef *>(out.get());
        zs.avail_out = uInt(BLOCK);
        const int rc = inflate(&zs, Z_FINISH);
        const qint64 produced = BLOCK - qint64(zs.avail_out);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            throw damaged();
        emit_bytes(out.get(), produced);
        if (rc == Z_STREAM_END)
            finished = true;
        else if (produced == 0)
            break;
    }
    f.close();
    // The three tests catch different damage: a stream cut off before its end, a member shorter
    // than declared, and altered content of the right length. By now sink has had all the bytes,
    // so callers must discard them when this throws.
    if (!finished || total != declared || crc != info.crc)
        throw damaged();
}

} // namespace

QByteArray ZipReader::read(const QString &name, qint64 max_bytes) const
{
    if (!is_open())
        throw IOError(QStringLiteral("Archive is not open: %1").arg(m_path));
    const qint64 declared = declared_size(name);
    if (declared < 0)
        throw IOError(QStringLiteral("Member %1 not found in %2").arg(name, m_path));
    // Checked before the reserve below, so a huge declared size is refused instead of being
    // allocated.
    if (declared > max_bytes || declared > MAX_BYTE_ARRAY)
        throw IOError(QStringLiteral("Member %1 of %2 declares %3, more than the %4 such a member may hold; "
                                        "the file may be damaged.")
                             .arg(name, QFileInfo(m_path).fileName(), size_text(declared),
                                  size_text(std::min<qint64>(max_bytes, MAX_BYTE_ARRAY))));
    try {
        QByteArray data;
        data.reserve(declared);
        read_member(m_zip.get(), m_path, name, declared, [&](const char *p, qint64 n) { data.append(p, n); });
        return data;
    } catch (const std::bad_alloc &) {
        throw MemoryError(QStringLiteral("Not enough memory to read %1 of %2 (%3); close other worksheets and try again.")
                              .arg(name, QFileInfo(m_path).fileName(), size_text(declared)));
    }
}

void ZipReader::extract_to(const QString &name, const QString &target_file) const
{
    if (!is_open())
        throw IOError(QStringLiteral("Archive is not open: %1").arg(m_path));
    const qint64 declared = declared_size(name);
    if (declared < 0)
        throw IOError(QStringLiteral("Member %1 not found in %2").arg(name, m_path));
    const QString dir = QFileInfo(target_file).absolutePath();
    make_folder(dir);
    // The folder is made first because the free space is asked for through its path, which has to
    // exist.
    const QStorageInfo storage(dir);
    if (storage.isValid() && declared > storage.bytesAvailable())
        throw IOError(QStringLiteral("Member %1 of %2 declares %3, more than the %4 free on the file system of %5; "
                                     "free space there and try again.")
                          .arg(name, QFileInfo(m_path).fileName(), size_text(declared),
                               size_text(storage.bytesAvailable()), storage.rootPath()));
    AtomicFile out(target_file);
    out.open();
    // If this throws, commit is not reached and the partly written temporary goes away with out.
    read_member(m_zip.get(), m_path, name, declared, [&](const char *p, qint64 n) { out.write(p, std::size_t(n)); });
    out.commit();
}

// Stops at the first member that fails; files extracted before it stay on disk. The returned list
// holds files only, not folders, and is empty when the archive is not open.
QStringList ZipReader::extract_all(const QString &target_dir) const
{
    QStringList written;
    for (const ZipEntryInfo &e : entries()) {
        if (!is_safe_member_name(e.name))
            throw IOError(QStringLiteral("Unsafe member name in %1: %2").arg(m_path, e.name));
        const QString target = QDir(target_dir).filePath(e.name);
        // The name check above sees only text. This one follows links on disk, so "a/b" is refused
        // when "a" already exists in the target folder as a link leading elsewhere.
        if (!is_inside(target_dir, target))
            throw IOError(QStringLiteral("Member %1 would be written outside %2").arg(e.name, target_dir));
        if (e.is_dir) {
            make_folder(target);
            continue;
        }
        extract_to(e.name, target);
        written << target;
    }
    return written;
}

// Accepts relative names with forward slashes. Backslashes and a colon in second place are refused
// because Windows reads them as separators and drive letters. Only a whole ".." part is refused,
// so "a..b" passes while "a/../b" does not.
bool ZipReader::is_safe_member_name(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &p : parts)
        if (p == u"..")
            return false;
    return true;
}

bool ZipReader::is_inside(const QString &dir, const QString &target)
{
    // Resolve what exists; the rest of the path is appended as it is.
    auto resolve = [](const QString &p) {
        QFileInfo fi(QDir::cleanPath(QFileInfo(p).absoluteFilePath()));
        QString existing = fi.absoluteFilePath();
        QString rest;
        // Walks up to the nearest existing folder, because canonicalFilePath gives an empty string
        // for a path that does not exist. For "/data/out/new/f.txt" with only "/data/out" present,
        // existing ends as "/data/out" and rest as "new/f.txt".
        while (!QFileInfo::exists(existing) && existing != u"/") {
            rest = QFileInfo(existing).fileName() + (rest.isEmpty() ? QString() : u'/' + rest);
            existing = QFileInfo(existing).absolutePath();
        }
        QString base = QFileInfo(existing).canonicalFilePath();
        if (base.isEmpty())
            base = existing;
        return rest.isEmpty() ? base : QDir(base).filePath(rest);
    };
    const QString d = resolve(dir);
    const QString t = resolve(target);
    // The added slash keeps "/data/outer" from counting as inside "/data/out"; the root folder
    // already ends with one.
    return t == d || t.startsWith(d.endsWith(u'/') ? d : d + u'/');
}

bool ZipReader::is_zip_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(4);
    // The first signature opens a member's header, the second the closing record with which an
    // archive without members begins. A file shorter than four bytes matches neither.
    return head == QByteArray("PK\x03\x04", 4) || head == QByteArray("PK\x05\x06", 4);
}

ZipWriter::ZipWriter(QString path) : m_path(std::move(path)) {}

ZipWriter::~ZipWriter()
{
    // Closed while m_file still exists, because the archive writes its remaining data through that
    // file's device.
    if (m_zip && m_zip->isOpen())
        m_zip->close();
    // An uncommitted AtomicFile removes its temporary.
}

QString ZipWriter::failure(const QString &what) const
{
    // The system's reason, when the failure came from writing the file (a write, or the
    // flush of a seek the archive made to finish a member).
    const QString why = m_file ? m_file->error() : QString();
    return why.isEmpty() ? what : why;
}

bool ZipWriter::open(QString *error)
{
    // Only IOError becomes a false return; other exceptions pass through to the caller.
    try {
        // Before its folder is made: a relative path's would be made where the process runs.
        require_absolute_target(m_path);
        make_folder(QFileInfo(m_path).absolutePath());
        m_file = std::make_unique<AtomicFile>(m_path);
        m_file->open();
    } catch (const IOError &e) {
        if (error)
            *error = e.message();
        m_file.reset();
        return false;
    }
    m_zip = std::make_unique<QuaZip>(m_file->device());
    // Otherwise QuaZip would close the device together with the archive, and AtomicFile still
    // needs it for its commit.
    m_zip->setAutoClose(false);
    m_zip->setUtf8Enabled(true);
    if (!m_zip->open(QuaZip::mdCreate)) {
        if (error)
            *error = failure(QStringLiteral("Cannot create %1").arg(m_path));
        // The archive goes before the file whose device it uses; the error text is fetched
        // earlier, since failure reads m_file.
        m_zip.reset();
        m_file.reset();
        return false;
    }
    return true;
}

namespace {

// Opens a member for writing; the caller writes its bytes and closes it.
bool open_member(QuaZipFile &f, const QString &name, int level)
{
    // The same rule as in extract_all, so a name refused there cannot be written here.
    if (!ZipReader::is_safe_member_name(name))
        throw ValueError(QStringLiteral("Unsafe member name: %1").arg(name));
    // Level 0 and negative levels store the bytes uncompressed; that includes -1, which zlib
    // itself takes as its default level.
    const int method = level <= 0 ? 0 : Z_DEFLATED;
    // A member made on Unix carries its mode; without one, unzip makes files nobody can read.
    QuaZipNewInfo info(name);
    info.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return f.open(QIODevice::WriteOnly, info, nullptr, 0, method, level <= 0 ? 0 : level);
}

} // namespace

void ZipWriter::add(const QString &name, const QByteArray &data, int level)
{
    if (!m_zip || !m_zip->isOpen())
        throw IOError(QStringLiteral("Archive is not open: %1").arg(m_path));
    QuaZipFile f(m_zip.get());
    if (!open_member(f, name, level))
        throw IOError(failure(QStringLiteral("Cannot add %1 to %2").arg(name, m_path)));
    const bool written = f.write(data) == data.size();
    f.close();
    // Closing the member flushes its last data and can fail by itself, so the ZIP error is read
    // after close, and a short write is remembered from before it.
    if (!written || f.getZipError() != ZIP_OK)
        throw IOError(failure(QStringLiteral("Cannot write %1 to %2").arg(name, m_path)));
}

void ZipWriter::add_file(const QString &name, const QString &source_path, int level)
{
    if (!m_zip || !m_zip->isOpen())
        throw IOError(QStringLiteral("Archive is not open: %1").arg(m_path));
    QFile src(source_path);
    if (!src.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Cannot read %1: %2").arg(source_path, src.errorString()));
    QuaZipFile f(m_zip.get());
    if (!open_member(f, name, level))
        throw IOError(failure(QStringLiteral("Cannot add %1 to %2").arg(name, m_path)));
    bool written = true;
    // Copies in blocks of 1 MiB, so the source file is never held in memory whole.
    while (written && !src.atEnd()) {
        const QByteArray chunk = src.read(1 << 20);
        // An empty chunk is a failure only when the source reports an error; otherwise writing
        // zero bytes succeeds and atEnd decides whether to go on.
        if (chunk.isEmpty() && src.error() != QFileDevice::NoError) {
            f.close();
            throw IOError(QStringLiteral("Cannot read %1: %2").arg(source_path, src.errorString()));
        }
        written = f.write(chunk) == chunk.size();
    }
    f.close();
    if (!written || f.getZipError() != ZIP_OK)
        throw IOError(failure(QStringLiteral("Cannot write %1 to %2").arg(name, m_path)));
}

void ZipWriter::commit()
{
    if (!m_zip || !m_file)
        throw IOError(QStringLiteral("Archive is not open: %1").arg(m_path));
    // Closing writes the ZIP directory at the end of the file, so it must precede the file's
    // commit. Its result is read before the reset destroys the object.
    m_zip->close();
    const bool ok = m_zip->getZipError() == ZIP_OK;
    // From here on add and add_file report that the archive is not open, and a second commit
    // throws. If closing failed, m_file stays uncommitted.
    m_zip.reset();
    if (!ok)
        throw IOError(failure(QStringLiteral("Cannot finish %1").arg(m_path)));
    m_file->commit();
}

} // namespace velmoracore
