#pragma once

#include <QList>
#include <QStringList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace velmoracore {

class DataFrame;
struct WriteStop;

// Reads the first sheet of an .xlsx workbook, or the sheet named sheet_name. The first row
// holds the column labels. Throws IOError when the file cannot be read, ValueError when it
// is damaged or the sheet does not exist.
DataFrame read_xlsx(const QString &path, const QString &sheet_name = {});

// Where a bounded read stopped.
struct XlsxReadInfo {
    bool complete = false;                // the whole sheet was parsed
    std::optional<std::int64_t> total_rows; // the sheet's data rows: counted, or from its dimension
    QStringList warnings;                 // what the read noticed without failing (a preview's cut values)
};

// Reads at most nrows data rows; the sheet's rows past them are not parsed (its shared
// strings are still read whole). should_stop is asked every megabyte or so of XML its parts
// inflate to, and before each column is built: once true the read throws ReadCancelled.
// preview_value_bytes > 0 (a preview): each text holds at most its first that many bytes, to a
// character's end, and info's warnings name the columns cut.
DataFrame read_xlsx(const QString &path, const QString &sheet_name, std::optional<std::int64_t> nrows,
                    XlsxReadInfo *info = nullptr, const std::function<bool()> &should_stop = {},
                    std::int64_t preview_value_bytes = 0);

// About the memory a read of the workbook takes: its sheets' markup a quarter of what it holds
// as values, but the texts written in it (inline or shared strings, told from the first
// megabyte of each part) twice over, as the read holds them and then their columns; -1 when
// the file is no archive.
std::int64_t xlsx_memory_estimate(const QString &path);

// Writes the frame to one sheet (header row, no index column) through a temporary name.
// Throws ValueError when the frame has more rows than a sheet holds (CoreDef::MAX_EXCEL_ROWS).
void write_xlsx(const DataFrame &df, const QString &path);

// A further sheet written after the first, e.g. what a round trip compares against.
struct XlsxSheet {
    QString name;
    const DataFrame *df = nullptr;
    bool hidden = false;
};
// What a workbook of the frame does not give back, one line per column it names: infinities
// (written as texts), nanoseconds (a cell holds times to the microsecond), zones (a zoned
// column is written as its wall times), empty texts (written as empty cells, which read as
// missing values).
QStringList xlsx_export_warnings(const DataFrame &df);

// The frame on the first sheet ("Sheet1"), then the further sheets in order.
// stop: asked before the workbook replaces its target (see AtomicFile).
void write_xlsx(const DataFrame &df, const QString &path, const QList<XlsxSheet> &more_sheets, const WriteStop *stop = nullptr);

} // namespace velmoracore
