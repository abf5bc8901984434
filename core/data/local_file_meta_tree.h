#pragma once

#include "core/cloud/api/api_def.h"

#include <QList>
#include <QString>

namespace velmoracore {

// Lists folders of the local disk as storage records, one level (or max_level + 1 levels) per
// call. Keys are full paths; the empty prefix lists the user's home folder and the file-system
// root. A folder whose entries are not included is NOT_LOADED. Safe from any thread.
class LocalFileMetaTree {
public:
    // max_level: how many levels below the asked folder are included (0: its own entries).
    // get_dates_in_utc: modification times in UTC instead of local time. Local times are the
    // local wall clock as fixed-offset times (Qt::UTC where the offset is 0), the zone's offsets
    // looked up once per listing; outside 1970 to 2038 they are Qt's local times.
    explicit LocalFileMetaTree(int max_level = 0, bool get_dates_in_utc = false);

    int max_level = 0;
    bool get_dates_in_utc = false;

    // The entries of the folder prefix, sorted by name. Throws IOError naming the folder and
    // the cause when it cannot be read (missing, not a folder, refused).
    QList<ObjectStorageMeta> get_tree(const QString &prefix) const;

private:
    QList<ObjectStorageMeta> list_level(const QString &folder, int level) const;
};

} // namespace velmoracore
