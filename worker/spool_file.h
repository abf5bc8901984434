#pragma once

// A request body or an answer larger than a connection's buffer is written here as it arrives or
// is made: a file with no name in the worker's home, which goes with its last descriptor however the process ends, so
// nothing is left behind and nothing is ever listed.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

namespace velmora::worker {

class SpoolFile {
public:
    // Null when the folder takes no file.
    static std::shared_ptr<SpoolFile> create(const QString &dir)
    {
        const QByteArray path = QFile::encodeName(dir);
        int fd = -1;
#ifdef O_TMPFILE
        fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
        if (fd < 0) {
            // A file system without unnamed files: named for as long as it takes to unlink it.
            QByteArray name = path + "/.vmr-spool-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0)
                ::unlink(name.constData());
        }
        if (fd < 0)
            return nullptr;
        return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
    }
    ~SpoolFile() { ::close(m_fd); }
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    bool append(const char *p, qint64 n)
    {
        while (n > 0) {
            const ssize_t w = ::pwrite(m_fd, p, size_t(n), off_t(m_size));
            if (w <= 0)
                return false;
            p += w;
            n -= w;
            m_size += w;
        }
        return true;
    }
    qint64 size() const { return m_size; }
    // Where the request's bytes start (after a web-socket message's envelope).
    qint64 body_from = 0;
    qint64 body_size() const { return m_size - body_from; }
    // Up to n bytes from offset into memory (the envelope ahead of a web-socket message's bytes).
    QByteArray read(qint64 offset, qint64 n) const
    {
        QByteArray out(qsizetype(std::max<qint64>(0, std::min(n, m_size - offset))), Qt::Uninitialized);
        qint64 at = 0;
        while (at < out.size()) {
            const ssize_t r = ::pread(m_fd, out.data() + at, size_t(out.size() - at), off_t(offset + at));
            if (r <= 0)
                return {};
            at += r;
        }
        return out;
    }
    int fd() const { return m_fd; }
    // Gives the disk back for bytes already sent (the file keeps its size; a system that cannot
    // punch keeps them until the file goes).
    void release(qint64 offset, qint64 n) const
    {
#ifdef FALLOC_FL_PUNCH_HOLE
        if (n > 0)
            (void)::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(n));
#endif
    }

private:
    explicit SpoolFile(int fd) : m_fd(fd) {}
    int m_fd;
    qint64 m_size = 0;
};

} // namespace velmora::worker
