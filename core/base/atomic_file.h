#pragma once

#include <QByteArray>
#include <QString>

#include "core/base/vmr_error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QIODevice;

namespace velmoracore {

// What a write asks as it goes, so that a cancelled one ends before it replaces its target:
// stopped() as each buffer's worth goes to the temporary (any thread; cheap), and keep() once,
// last of all before the rename (the point after which the write has happened: false ends it
// as stopped). Either may be empty.
struct WriteStop {
    std::function<bool()> stopped;
    std::function<bool()> keep;
};

// A write ended by its WriteStop: the temporary is removed and the target stays as it was.
class WriteCancelled : public VMRError {
public:
    explicit WriteCancelled(const QString &message) : VMRError(message, QStringLiteral("CancelledError")) {}
};

// The one way the application writes a file. The bytes go to a temporary file beside the
// target, which replaces the target only once every write, the flush and the sync to disk
// succeeded: a full disk, a failing device or a killed process never leaves a truncated
// file in place of a good one. Every failure throws IOError naming the file and the
// system's reason ("No space left on device").
//
// The temporary is named ".<name>.vmr-tmp-XXXXXXXX" and locked while its writer lives. While
// it exists a link in the per-user folder's "pending_writes" records it (its absolute path,
// device, inode and birth time), so that the next start, or the next write to the same target, removes
// what a killed writer left wherever it wrote (remove_interrupted_writes()). Nothing is
// removed for its name alone: a user's file that only looks like a temporary stays.
class AtomicFile {
public:
    // With owner_only, and for every file under the per-user folder, the file is readable by
    // its owner only. Otherwise a replaced file keeps its permissions and a new one gets the
    // usual ones. The temporary is owner-only from its first byte either way.
    explicit AtomicFile(QString path, bool owner_only = false);
    ~AtomicFile(); // an uncommitted temporary is removed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary (the target's folder must exist).
    void open();
    void write(const char *data, std::size_t size);
    void write(std::string_view s) { write(s.data(), s.size()); }
    void write(const QByteArray &b) { write(b.constData(), std::size_t(b.size())); }
    // A seekable device over the temporary, for writers that take a QIODevice; what fails
    // through it is reported by commit().
    QIODevice *device();
    // The temporary's path, for libraries that write a file by its name; commit() checks and
    // syncs what they wrote.
    QString temp_path() const;
    // Syncs the temporary to disk and renames it over the target.
    void commit();
    // Drops the temporary; the target stays as it was.
    void discard();
    // Asked by write() and commit() from now on (null: never); the caller keeps it alive.
    void set_stop(const WriteStop *stop);

    // The first failure of a write, flush or seek ("Could not write '<path>': <reason>");
    // empty while there was none.
    QString error() const;
    // The system's reason why the temporary cannot grow by bytes now ("No space left on
    // device"), for a library that wrote it by name and lost its own; empty when it can.
    QString room_failure(qint64 bytes = qint64(1) << 20) const;

    const QString &path() const;

    // True for a name the temporaries of this class carry.
    static bool is_temp_name(const QString &file_name);
    // Removes the recorded temporaries beside path that no living writer holds; returns how many.
    static int remove_stale_temps(const QString &path);
    // At start: removes the temporaries that writers of this user's processes left when they
    // were killed, wherever they wrote; a living writer's is kept. Returns how many.
    static int remove_interrupted_writes();
    // Where the links to the temporaries being written are kept.
    static QString pending_writes_dir();

    // Called with the temporary's path once its content is complete, just before it replaces
    // the target (a seam for tests that look at the file while the write is under way).
    using Observer = std::function<void(const QString &temp_path, const QString &target)>;
    static void set_commit_observer(Observer observer);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// A file written in parts over many requests (an upload's part file, ".<name>.vmrpart-<id>"):
// while held it is locked and recorded as AtomicFile's temporaries are, so that the next start
// removes what a killed process left of it. Rename or remove the file before the hold goes.
class RecordedPart {
public:
    // Null when the file cannot be opened; the write then goes on unrecorded.
    static std::unique_ptr<RecordedPart> hold(const QString &path);
    ~RecordedPart();
    RecordedPart(const RecordedPart &) = delete;
    RecordedPart &operator=(const RecordedPart &) = delete;

private:
    RecordedPart() = default;
    int m_fd = -1;
    QString m_pending;
};

using ChunkSink = std::function<void(const std::string &)>;

// Writes the chunks that produce() hands to its sink into path through an AtomicFile.
void write_file_atomically(const QString &path, const std::function<void(const ChunkSink &)> &produce,
                           bool owner_only = false, const WriteStop *stop = nullptr);
void write_file_atomically(const QString &path, const QByteArray &bytes, bool owner_only = false);

// Throws IOError naming the path, and logs it, unless the path is absolute: an empty or
// relative one lands in whatever folder the process runs in, a place nobody chose (a path
// read from freed memory is such a one). Every write of a file asks it first.
void require_absolute_target(const QString &path);
// The path as a log line or a box shows it: what does not print is written as \xNN or \uNNNN.
QString shown_path(const QString &path);

// Creates a folder and its missing parents; those under the per-user folder are created
// owner-only. Throws IOError with the system's reason.
void make_folder(const QString &path);
// True when path lies in the per-user folder (CoreDef::CONFIG_DIR).
bool is_in_config_dir(const QString &path);

} // namespace velmoracore
