/*
 * Turns a request's path into a real absolute path inside one home folder, or throws ValueError.
 * The constructor fixes the home path and the device and inode it stands for, and still_home()
 * later compares that pair with what the path names now. resolve() checks twice, on the cleaned
 * text and again after following symbolic links, and resolve_to_change() builds on it with a
 * stricter test. An identity recorded through hold_folder() counts only for objects constructed
 * after it.
 */
#include "worker/home_paths.h"
#include "core/base/atomic_file.h"

#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>

#include <sys/stat.h>

namespace velmora::worker {

namespace {
// Set before any request is served, read by every request after.
std::atomic<bool> g_held{false};
dev_t g_held_dev = 0;
ino_t g_held_ino = 0;

// The slash is added so that /srv/home2 does not count as inside /srv/home; a root of "/" already
// ends with one.
bool inside(const QString &path, const QString &root)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}
} // namespace

HomePaths::HomePaths(const QString &home)
{
    try {
        velmoracore::make_folder(home);
    } catch (const velmoracore::VMRError &) {
        // Reported by the first request that needs it.
    }
    m_home = QFileInfo(home).canonicalFilePath();
    if (m_home.isEmpty())
        m_home = QDir::cleanPath(QFileInfo(home).absoluteFilePath());
    if (g_held.load()) {
        m_dev = g_held_dev;
        m_ino = g_held_ino;
        m_known = true;
    } else if (struct stat st = {}; ::stat(QFile::encodeName(m_home).constData(), &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_known = true;
    }
}

void HomePaths::hold_folder(dev_t dev, ino_t ino)
{
    g_held_dev = dev;
    g_held_ino = ino;
    // Stored last: a thread that reads true here also sees the two plain values written before it.
    g_held.store(true);
}

bool HomePaths::still_home() const
{
    // With no identity recorded there is nothing to compare, so the home counts as unchanged.
    if (!m_known)
        return true;
    struct stat st = {};
    return ::stat(QFile::encodeName(m_home).constData(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

QString HomePaths::home_lost_text() const
{
    return QStringLiteral("The Cloud Worker's home folder %1 is no longer the folder it started on (it was moved, removed "
                          "or replaced): this worker writes nothing there and ends; start the Cloud Worker again to serve "
                          "the folder now at that path")
        .arg(m_home);
}

QString HomePaths::resolve(const QString &path) const
{
    const QString refused = QStringLiteral("The path \"%1\" is outside the Cloud Worker's home folder").arg(path);
    if (path.contains(QChar(0)))
        throw velmoracore::ValueError(refused);
    const QString joined = QDir::isAbsolutePath(path) ? path : m_home + QLatin1Char('/') + path;
    const QString clean = QDir::cleanPath(joined);
    if (!inside(clean, m_home))
        throw velmoracore::ValueError(refused);
    // The part that exists is followed through its symbolic links; it must stay inside too.
    QString probe = clean;
    QString rest;
    QString real;
    for (;;) {
        // exists() follows links, so a dangling link looks missing; isSymLink() stops the walk on
        // it, its canonical path is empty and the path is refused.
        while (!probe.isEmpty() && !QFileInfo::exists(probe) && !QFileInfo(probe).isSymLink()) {
            const int cut = probe.lastIndexOf(QLatin1Char('/'));
            if (cut <= 0)
                break;
            // With only /h/a existing, /h/a/new/x.txt gives rest "/x.txt", then "/new/x.txt", and
            // probe ends as /h/a.
            rest = probe.mid(cut) + rest;
            probe = probe.left(cut);
        }
        real = QFileInfo(probe).canonicalFilePath();
        // A folder that another request removed while it was looked at is walked past.
        if (!real.isEmpty() || QFileInfo::exists(probe) || QFileInfo(probe).isSymLink() || probe.lastIndexOf(QLatin1Char('/')) <= 0)
            break;
    }
    if (real.isEmpty() || !inside(real, m_home))
        throw velmoracore::ValueError(refused);
    // Tested on the followed path, so a link elsewhere in home that leads into a kept folder is
    // refused too.
    for (const QString &kept : m_kept_out)
        if (inside(real + rest, kept))
            throw velmoracore::ValueError(refused);
    return real + rest;
}

QString HomePaths::resolve_to_change(const QString &path) const
{
    const QString resolved = resolve(path);
    // The arguments are the reverse of those in resolve(): here the kept folder lies under the
    // path asked for.
    for (const QString &kept : m_kept_out)
        if (inside(kept, resolved))
            throw velmoracore::ValueError(
                QStringLiteral("The folder \"%1\" holds the Cloud Worker's keys: no request deletes, moves or overwrites it").arg(path));
    return resolved;
}

void HomePaths::keep_out(const QString &folder)
{
    const QString real = QFileInfo(folder).canonicalFilePath();
    m_kept_out << (real.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : real);
}

bool HomePaths::is_home(const QString &resolved) const { return resolved == m_home; }

} // namespace velmora::worker
