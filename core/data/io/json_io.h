#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace velmoracore {

class DataFrame;
class ReadMemoryWatch;
struct WriteStop;

enum class JsonLayout {
    AUTO,    // records array, object of columns, or JSON lines, told apart by the text
    RECORDS, // [{"a": 1, "b": "x"}, ...]
    COLUMNS, // {"a": [1, 2]} or {"a": {"0": 1, "1": 2}}
    LINES,   // one record object per line
};

// Reads JSON into a frame. Columns appear in the order of their first key; a record
// without a key gives a missing value. Whole numbers are int64 (float64 with a missing
// value or a decimal), true/false bool, text object; nested values are kept as JSON text.
// Throws IOError when the file cannot be read and ValueError naming file, line and column
// for malformed JSON.
DataFrame read_json(const QString &path, JsonLayout layout = JsonLayout::AUTO);

// Where a bounded read stopped.
struct JsonReadInfo {
    std::int64_t bytes_parsed = 0; // bytes of the text parsed for the rows read
    bool complete = false;         // the whole text was read
    // What the read changed, one line each, naming the file and the column: texts and names
    // with a lone surrogate escape, read with U+FFFD in its place.
    QStringList warnings;
};

// Reads at most nrows records of a records array or of JSON lines; what follows them is not
// parsed. An object of columns cannot be cut that way: with nrows it fails with ValueError
// (detect_json_layout tells it beforehand).
// A memory watch is told what the columns hold as the read goes (it stops it by throwing).
// should_stop is asked every megabyte or so parsed, in the read's threads (it must be cheap and
// thread safe): once true the read throws ReadCancelled, keeping nothing.
// A preview's read of nrows records keeps each value (a text, or a nested value's JSON text) up
// to preview_value_bytes, with a warning naming the columns cut.
DataFrame read_json(const QString &path, JsonLayout layout, std::optional<std::int64_t> nrows,
                    JsonReadInfo *info = nullptr, const ReadMemoryWatch *memory_watch = nullptr,
                    const std::function<bool()> &should_stop = {}, std::int64_t preview_value_bytes = 0);

// RECORDS, LINES or COLUMNS of a file, told from its first value (its first line when the
// value is longer). Throws IOError when it cannot be read, ValueError when it does not start
// as JSON.
JsonLayout detect_json_layout(const QString &path);

// What a whole read of JSON lines of text_bytes with columns columns holds beside its frame at
// its peak: a read in parallel parts keeps a few tens of kilobytes of each column of each part
// in the heap, and the stretches its threads copy into the frame.
std::int64_t json_lines_parts_bytes(std::int64_t text_bytes, int columns);
DataFrame read_json_bytes(const QByteArray &bytes, JsonLayout layout = JsonLayout::AUTO,
                          const QString &name = QStringLiteral("<data>"));

// Writes the frame as a JSON array of records (missing values as null, date-times as ISO
// text, zoned ones in UTC marked "Z" as pandas writes them), under a temporary name renamed
// into place. Throws IOError.
// stop: asked as the file is written (see AtomicFile).
void write_json(const DataFrame &df, const QString &path, const WriteStop *stop = nullptr);
QByteArray to_json_records(const DataFrame &df);

// What the file does not give back, one line each: the column names of a frame without rows
// (an array of records holds none), a name two columns share.
QStringList json_export_warnings(const DataFrame &df);

} // namespace velmoracore
