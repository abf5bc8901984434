#pragma once

#include "core/data/data_frame.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace velmoracore {

enum class DataFileKind { CSV, JSON, XLSX, PARQUET, UNKNOWN };

// The kind of a data file by its extension (".csv", ".tsv", ".txt", ".json", ".jsonl",
// ".xlsx", ".parquet"; letter case ignored).
DataFileKind data_file_kind(const QString &path);

// What a read learned of its source's rows beyond those it took.
struct SourceExtent {
    // Rows of the source were left out of the read; unset when the read could not tell.
    std::optional<bool> rows_left_out;
    // The source's rows, when the read counted them.
    std::optional<std::int64_t> source_rows;
    // Rows the read took from the source (before a sample of them was drawn).
    std::int64_t rows_read = 0;
};

struct DataFileReadOptions {
    QString sheet_name;                 // Excel: empty for the first sheet
    // Stop after this many rows (CSV, JSON lines, JSON arrays of records, Excel sheets); the
    // rest of the file is not parsed. A JSON object of columns cannot be cut: ValueError.
    std::optional<std::int64_t> nrows;
    QStringList *warnings = nullptr;    // receives what the read noticed without failing
    // Refuse the read (MemoryError) when what it takes passes the free memory less the
    // margin: before it starts, by the estimate, and again as it goes (CSV).
    bool check_free_memory = false;
    // With nrows: whether rows past them were left out, and the count when the reader knows it.
    SourceExtent *extent = nullptr;
    // Polled as the read goes, in the read's threads (it must be cheap and thread safe): a CSV
    // read's every pass once a piece, its UTF-16 or Windows-1252 decode, a JSON parse and an
    // Excel part's XML every megabyte or so, a Parquet read once a page. Once true the read
    // throws ReadCancelled and nothing is kept.
    std::function<bool()> should_stop;
};

// About the memory such a read takes: CSV and JSON from a sample of their rows as the
// readers make them (8 bytes a number, a text's bytes and offset, the masks of gaps) and the
// rows the file holds by the bytes the sample took; an Excel sheet a quarter of its XML, its
// texts twice over (xlsx_memory_estimate);
// Parquet what its footer declares. IOError when the file cannot be read.
std::int64_t estimate_read_bytes(const QString &path, const DataFileReadOptions &opts = {});

// Reads a local data file of any supported kind. Throws IOError / ValueError with the file
// name and reason; NotImplementedError for an unknown kind; MemoryError for a read refused
// for want of free memory.
DataFrame read_data_file(const QString &path, const DataFileReadOptions &opts = {});

} // namespace velmoracore
