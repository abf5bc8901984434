#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QuaZip;

namespace velmoracore {

class AtomicFile;

struct ZipEntryInfo {
    QString name;
    qint64 size = 0;            // uncompressed
    qint64 compressed_size = 0;
    int method = 0;             // 0 stored, 8 deflated
    bool is_dir = false;
};

// Reads a ZIP archive. Member names are checked before anything is written to disk.
class ZipReader {
public:
    explicit ZipReader(QString path);
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    // Opens the archive; on failure error says why (missing file, not a ZIP archive, two
    // members of one name, a member whose declared sizes its bytes cannot hold).
    bool open(QString *error = nullptr);
    bool is_open() const;
    const QString &path() const { return m_path; }

    QList<ZipEntryInfo> entries() const;
    bool has(const QString &name) const;
    // Declared size of the member (-1 when missing).
    qint64 declared_size(const QString &name) const;
    // Sum of the declared sizes of all members, and the archive's own size.
    qint64 total_declared_size() const;
    qint64 file_size() const;
    // The member's bytes. Throws IOError when it is missing or damaged, declares more than
    // max_bytes (checked before anything is read) or expands beyond its declared size, and
    // MemoryError when memory runs out.
    QByteArray read(const QString &name, qint64 max_bytes = qint64(4) << 30) const;

    // Extracts one member to a file path (written to a temporary name, then renamed). A member
    // declaring more than the target's file system has free is refused before anything is
    // written; one expanding beyond its declared size is refused and nothing is kept.
    void extract_to(const QString &name, const QString &target_file) const;
    // Extracts every member under target_dir, refusing unsafe names; returns the files
    // written. Throws IOError on the first failure, leaving what was written so far.
    QStringList extract_all(const QString &target_dir) const;

    // True for a relative name with no drive letter, no backslash and no ".." part.
    static bool is_safe_member_name(const QString &name);
    // True when the target lies inside dir once both are resolved.
    static bool is_inside(const QString &dir, const QString &target);
    // True when the file starts with a ZIP signature.
    static bool is_zip_file(const QString &path);

private:
    QString validate_listing() const;

    QString m_path;
    std::unique_ptr<QuaZip> m_zip;
    QList<ZipEntryInfo> m_entries;
};

// Writes a ZIP archive through an AtomicFile: commit() syncs it and renames it into place,
// so a failure never leaves a truncated archive instead of a good one.
class ZipWriter {
public:
    explicit ZipWriter(QString path);
    ~ZipWriter(); // discards the temporary file when not committed
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    bool open(QString *error = nullptr);
    // Adds a member; level 0 stores, 1-9 deflates. Throws IOError on failure.
    void add(const QString &name, const QByteArray &data, int level = 6);
    void add_file(const QString &name, const QString &source_path, int level = 6);
    // Closes the archive and moves it into place. Throws IOError on failure.
    void commit();

private:
    QString failure(const QString &what) const;

    QString m_path;
    std::unique_ptr<AtomicFile> m_file;
    std::unique_ptr<QuaZip> m_zip;
};

} // namespace velmoracore
