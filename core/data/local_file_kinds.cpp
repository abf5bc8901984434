// The file kinds the pages load as data, from the readers' own list: a kind a reader gains is
// loaded everywhere.
#include "core/base/core_def.h"
#include "core/data/io/file_reader.h"
#include "core/os/local_file.h"

#include <QFileInfo>

namespace velmoracore {

bool LocalFile::loads_as_data(const QString &file_path, bool reads_parquet)
{
    switch (data_file_kind(file_path)) {
    case DataFileKind::UNKNOWN: return false;
    case DataFileKind::PARQUET: return reads_parquet;
    case DataFileKind::CSV: return QFileInfo(file_path).suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) != 0;
    case DataFileKind::JSON:
    case DataFileKind::XLSX: return true;
    }
    return false;
}

bool LocalFile::can_app_open(const QString &file_path)
{
    return loads_as_data(file_path, false) || file_path.endsWith(CoreDef::APP_FILE_TYPE, Qt::CaseInsensitive);
}

} // namespace velmoracore
