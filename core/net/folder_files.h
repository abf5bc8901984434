#pragma once

#include "core/base/op_result.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace velmoracore {

// The regular files under a folder, all levels, as paths relative to it with "/" between
// names, sorted. Symbolic links are left out (they may point anywhere), so only what lies in
// the folder is ever sent. A folder that does not exist or holds no file is a failure.
std::pair<QStringList, OPResult> folder_files(const QString &dir_path);

} // namespace velmoracore
