#include "core/data/io/file_reader.h"

#include "core/base/vmr_error.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"

#include <QFileInfo>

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

} // namespace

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
