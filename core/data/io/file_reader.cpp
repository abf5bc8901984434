#include "core/data/io/file_reader.h"

#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace velmoracore {

DataFileKind data_file_kind(const QString &path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("csv") || ext == QLatin1String("tsv") || ext == QLatin1String("txt"))
        return DataFileKind::CSV;
    if (ext == QLatin1String("json") || ext == QLatin1String("jsonl") || ext == QLatin1String("ndjson"))
        return DataFileKind::JSON;
    if (ext == QLatin1String("xlsx"))
        return DataFileKind::XLSX;
    if (ext == QLatin1String("parquet") || ext == QLatin1String("pq"))
        return DataFileKind::PARQUET;
    return DataFileKind::UNKNOWN;
}

namespace {

DataFrame read_by_kind(const QString &path, const DataFileReadOptions &opts) {
    switch (data_file_kind(path)) {
    case DataFileKind::CSV: {
        CsvReadOptions o;
        o.nrows = opts.nrows;
        if (QFileInfo(path).suffix().toLower() == QLatin1String("tsv"))
            o.delimiter = '\t';
        CsvReadInfo info;
        DataFrame df = read_csv(path, o, &info);
        if (opts.warnings)
            *opts.warnings << info.warnings;
        return df;
    }
    case DataFileKind::JSON: {
        const QString ext = QFileInfo(path).suffix().toLower();
        return read_json(path, ext == QLatin1String("json") ? JsonLayout::AUTO : JsonLayout::LINES, opts.nrows);
    }
    case DataFileKind::XLSX: return read_xlsx(path, opts.sheet_name, opts.nrows);
    case DataFileKind::PARQUET: return read_parquet(path);
    case DataFileKind::UNKNOWN: break;
    }
    throw NotImplementedError(QStringLiteral("Reading this file type is not supported: %1").arg(QFileInfo(path).fileName()));
}

// A bounded read of text takes its first lines: their bytes, scaled from those of the first
// megabytes.
std::int64_t text_bytes(const QString &path, std::optional<std::int64_t> nrows) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Could not open '%1': %2").arg(path, f.errorString()));
    const std::int64_t size = f.size();
    if (!nrows || *nrows < 0)
        return size;
    const QByteArray head = f.read(std::int64_t(4) << 20);
    const std::int64_t lines = std::max<std::int64_t>(head.count('\n'), 1);
    const double per_line = double(head.size()) / double(lines);
    return std::min<std::int64_t>(size, std::int64_t(per_line * double(*nrows + 1)) + 1);
}

} // namespace

std::int64_t estimate_read_bytes(const QString &path, const DataFileReadOptions &opts) {
    if (!QFileInfo::exists(path))
        throw IOError(QStringLiteral("File not found: %1").arg(path));
    switch (data_file_kind(path)) {
    case DataFileKind::CSV:
    case DataFileKind::JSON:
    case DataFileKind::UNKNOWN: return text_bytes(path, opts.nrows);
    case DataFileKind::XLSX: {
        ZipReader zip(path);
        if (!zip.open())
            return QFileInfo(path).size();
        return zip.total_declared_size() / 4;
    }
    case DataFileKind::PARQUET: return parquet_memory_estimate(path, opts.nrows);
    }
    return QFileInfo(path).size();
}

DataFrame read_data_file(const QString &path, const DataFileReadOptions &opts) {
    if (!QFileInfo::exists(path))
        throw IOError(QStringLiteral("File not found: %1").arg(path));
    try {
        return read_by_kind(path, opts);
    } catch (const std::bad_alloc &) {
        // The reader's buffers are gone with the exception; the caller's frame is untouched.
        throw MemoryError(QStringLiteral("Not enough memory to read %1: close other worksheets or free memory, or "
                                         "load a sample of its rows.")
                              .arg(QFileInfo(path).fileName()));
    }
}

} // namespace velmoracore
