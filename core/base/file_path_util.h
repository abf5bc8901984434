#pragma once

#include <QString>

namespace velmoracore {

// Path helpers shared by the save dialogs and the tasks that write what they chose.
struct FilePathUtil {
    // True when path ends with ext (".csv"), whatever the letter case.
    static bool has_extension(const QString &path, const QString &ext)
    {
        return path.endsWith(ext, Qt::CaseInsensitive);
    }
};

} // namespace velmoracore
