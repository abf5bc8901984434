#pragma once

#include <QString>

#include <cstdint>

namespace velmoracore {

class DataFrame;
struct WriteStop;

struct CsvWriteOptions {
    char delimiter = ',';
    bool header = true;
    int max_threads = 0; // 0: all cores
    std::int64_t max_rows = -1; // only the leading rows (negative: all), without copying the frame
    const WriteStop *stop = nullptr; // a file's write asks it as it goes (see AtomicFile)
};

// Writes the frame as CSV: UTF-8, header row, no index column, missing values as empty
// fields, fields quoted only when they need it. The file is written under a temporary
// name and renamed into place, so a failure leaves any earlier file untouched.
// Throws IOError when the file cannot be written.
void write_csv(const DataFrame &df, const QString &path, const CsvWriteOptions &opts = {});

// The CSV text of a frame (small frames: previews, clipboard, tests).
QByteArray to_csv_bytes(const DataFrame &df, const CsvWriteOptions &opts = {});

} // namespace velmoracore
