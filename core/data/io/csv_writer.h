#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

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
// fields, fields quoted only when they need it, zoned date-times as their wall time and UTC
// offset (as pandas writes them). The file is written under a temporary
// name and renamed into place, so a failure leaves any earlier file untouched.
// Throws IOError when the file cannot be written.
void write_csv(const DataFrame &df, const QString &path, const CsvWriteOptions &opts = {});

// The CSV text of a frame (small frames: previews, clipboard, tests).
QByteArray to_csv_bytes(const DataFrame &df, const CsvWriteOptions &opts = {});

// What a CSV of the frame does not give back as readers (ours and pandas') read it, one line
// per column it names: texts that read as missing values (empty, "NA", "null", ...).
QStringList csv_export_warnings(const DataFrame &df);

// The same over the parts of one file, written one after another.
class CsvExportCheck {
public:
    void add(const DataFrame &part);
    QStringList warnings() const;

private:
    QStringList m_names;
    std::vector<std::int64_t> m_counts;
    std::vector<QStringList> m_seen; // the first few texts, as shown
    std::vector<QString> m_unknown_zones; // of zoned columns with a value, written as UTC
    std::vector<std::int64_t> m_not_utf8; // texts holding bytes that are no UTF-8, written as U+FFFD
    std::vector<std::int64_t> m_nul;      // texts holding a NUL, which pandas' reader ends them at
};

} // namespace velmoracore
