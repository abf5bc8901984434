#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace velmora::worker {

// Confines the paths a worker is given to its home folder.
class HomePaths {
public:
    explicit HomePaths(const QString &home);

    // The home folder, absolute and without symbolic links.
    const QString &home() const { return m_home; }

    // The absolute path inside home of a path given relative to home or absolute. Throws
    // ValueError for a path that leaves home: "..", an absolute path elsewhere, or a path
    // through a symbolic link that points out.
    QString resolve(const QString &path) const;
    // resolve() for a path a request deletes, moves or writes over: refused also when it is a
    // folder that holds the one kept out (a home at the account's own home holds the key
    // folder's parent, the per-user folder).
    QString resolve_to_change(const QString &path) const;
    // True when the path is the home folder itself.
    bool is_home(const QString &resolved) const;
    // A folder of the worker's own (its keys, its services' configuration) that resolve()
    // refuses even when it lies in home; each call adds one.
    void keep_out(const QString &folder);

    // Whether home() still names the folder this worker holds: the one its lock is on (see
    // hold_folder), else the one it found at its start. A folder renamed, removed or replaced
    // by another at that path is not: what the worker wrote by the path would go elsewhere.
    bool still_home() const;
    // The refusal a request gets once still_home() is false.
    QString home_lost_text() const;

    // The folder the process's lock holds, by device and inode, recorded once at its start.
    static void hold_folder(dev_t dev, ino_t ino);

private:
    QString m_home;
    QStringList m_kept_out;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    bool m_known = false;
};

} // namespace velmora::worker
