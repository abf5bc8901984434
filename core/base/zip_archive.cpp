#include "core/base/zip_archive.h"

#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace velmoracore {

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
    return true;
}

bool ZipReader::is_open() const { return m_zip && m_zip->isOpen(); }

QList<ZipEntryInfo> ZipReader::entries() const
{
    QList<ZipEntryInfo> out;
    if (!is_open())
        return out;
    const auto infos = m_zip->getFileInfoList64();
    for (const auto &i : infos) {
        ZipEntryInfo e;
        e.name = i.name;
        e.size = qint64(i.uncompressedSize);
        e.compressed_size = qint64(i.compressedSize);
        e.is_dir = i.name.endsWith(QLatin1Char('/'));
        out << e;
    }
    return out;
}

bool ZipReader::has(const QString &name) const
{
    return is_open() && m_zip->setCurrentFile(name, QuaZip::csSensitive);
}

QByteArray ZipReader::read(const QString &name, qint64 max_bytes) const
{
    if (!is_open())
        throw IOError(QStringLiteral("Archive is not open: %1").arg(m_path));
    if (!m_zip->setCurrentFile(name, QuaZip::csSensitive))
        throw IOError(QStringLiteral("Member %1 not found in %2").arg(name, m_path));
    QuaZipFile f(m_zip.get());
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Cannot read member %1 of %2").arg(name, m_path));
    QByteArray data;
    char buf[1 << 16];
    for (;;) {
        const qint64 n = f.read(buf, sizeof buf);
        if (n < 0) {
            f.close();
            throw IOError(QStringLiteral("Member %1 of %2 is damaged").arg(name, m_path));
        }
        if (n == 0)
            break;
        if (data.size() + n > max_bytes) {
            f.close();
            throw IOError(QStringLiteral("Member %1 of %2 is too large").arg(name, m_path));
        }
        data.append(buf, n);
    }
    f.close();
    if (f.getZipError() != UNZ_OK)
        throw IOError(QStringLiteral("Member %1 of %2 is damaged").arg(name, m_path));
    return data;
}

void ZipReader::extract_to(const QString &name, const QString &target_file) const
{
    const QByteArray data = read(name);
    make_folder(QFileInfo(target_file).absolutePath());
    write_file_atomically(target_file, data);
}

QStringList ZipReader::extract_all(const QString &target_dir) const
{
    QStringList written;
    for (const ZipEntryInfo &e : entries()) {
        if (!is_safe_member_name(e.name))
            throw IOError(QStringLiteral("Unsafe member name in %1: %2").arg(m_path, e.name));
        const QString target = QDir(target_dir).filePath(e.name);
        if (!is_inside(target_dir, target))
            throw IOError(QStringLiteral("Member %1 would be written outside %2").arg(e.name, target_dir));
        if (e.is_dir) {
            QDir().mkpath(target);
            continue;
        }
        extract_to(e.name, target);
        written << target;
    }
    return written;
}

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
    return t == d || t.startsWith(d.endsWith(u'/') ? d : d + u'/');
}

bool ZipReader::is_zip_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(4);
    return head == QByteArray("PK\x03\x04", 4) || head == QByteArray("PK\x05\x06", 4);
}

ZipWriter::ZipWriter(QString path) : m_path(std::move(path)) {}

ZipWriter::~ZipWriter()
{
    if (m_zip && m_zip->isOpen())
        m_zip->close();
    // An uncommitted AtomicFile removes its temporary.
}

QString ZipWriter::failure(const QString &what) const
{
    // The system's reason, when the failure came from writing the file.
    const QString why = m_file ? m_file->device()->errorString() : QString();
    return why.startsWith(QStringLiteral("Could not write")) ? why : what;
}

bool ZipWriter::open(QString *error)
{
    try {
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
    m_zip->setAutoClose(false);
    m_zip->setUtf8Enabled(true);
    if (!m_zip->open(QuaZip::mdCreate)) {
        if (error)
            *error = failure(QStringLiteral("Cannot create %1").arg(m_path));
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
    if (!ZipReader::is_safe_member_name(name))
        throw ValueError(QStringLiteral("Unsafe member name: %1").arg(name));
    const int method = level <= 0 ? 0 : Z_DEFLATED;
    return f.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0, method, level <= 0 ? 0 : level);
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
    while (written && !src.atEnd()) {
        const QByteArray chunk = src.read(1 << 20);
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
    m_zip->close();
    const bool ok = m_zip->getZipError() == ZIP_OK;
    m_zip.reset();
    if (!ok)
        throw IOError(failure(QStringLiteral("Cannot finish %1").arg(m_path)));
    m_file->commit();
}

} // namespace velmoracore
