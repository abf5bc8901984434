#pragma once

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/read_stop.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace velmoracore {

class ReadMemoryWatch;

struct CsvReadOptions {
    // 0: detect among comma, semicolon, tab and bar from the first lines.
    char delimiter = 0;
    // The first record holds the column labels; without it the labels are "0", "1", ...
    bool header = true;
    // Read at most this many data rows (the rest of the file is not parsed).
    std::optional<std::int64_t> nrows;
    // 0: as many threads as the machine has.
    int max_threads = 0;
    // Bytes of text parsed as one piece; 0 chooses from the file size and thread count.
    std::int64_t chunk_bytes = 0;
    // Checked as the read learns its size and grows; it throws MemoryError to stop the read.
    const ReadMemoryWatch *memory_watch = nullptr;
    // Asked by every pass once a piece, in the piece's thread (it must be cheap and thread
    // safe): once true the read ends with ReadCancelled, keeping nothing.
    std::function<bool()> should_stop;
    // A preview's read of nrows rows: each value past the header is kept up to this many bytes
    // (whole characters), with a warning naming the columns cut; 0 keeps every value whole.
    std::int64_t preview_value_bytes = 0;
};


// What a read noticed without failing, for the load's result.
struct CsvReadInfo {
    QStringList warnings;
    // A read of nrows rows stopped before a record that follows them.
    bool rows_left_out = false;
};

// Reads a CSV file into a frame, inferring column types as pandas' read_csv does: whole
// numbers int64 (uint64 past the int64 range; text past that), any missing value or
// decimal makes float64, True/False bool (with missing cells marked missing), the rest text.
// Blank lines before the header are skipped; a first data row with k more fields than the
// header holds k row labels. The file is memory-mapped and parsed in parallel. A byte-order
// mark decides the encoding: UTF-8, or UTF-16 (little- or big-endian), whose text must be
// well-formed (ValueError naming the byte otherwise; UTF-32 is refused); so do UTF-16's bytes
// without a mark (see text_encoding). Without either, text that is UTF-8 but for some bytes
// has those replaced by U+FFFD (with a warning in info); text without any multi-byte UTF-8
// sequence is read as Windows-1252 (with a warning). NUL bytes are kept in values with a
// warning; a text of nothing else is refused.
// Throws IOError when the file cannot be read, MemoryError when its table does not fit in
// memory, ValueError for an empty file, a row with more fields than the header, a quoted
// field left open or a header beyond the reader's limits (the message names the file and
// the line).
DataFrame read_csv(const QString &path, const CsvReadOptions &opts = {}, CsvReadInfo *info = nullptr);

// Whether a field's text (unquoted) reads as a missing value: empty, or one of pandas' markers.
bool csv_text_reads_as_gap(std::string_view field);

// A read's peak over the frame it makes: the parser's pieces outgrow their rows a little (a read
// whose rows are counted first takes its frame and little more; one in pieces takes more, and
// counts it as it goes).
inline constexpr double CSV_PEAK_OVER_FRAME = 1.12;

// The memory a read of the text will take, from its first rows as the reader makes them:
// their frame's bytes a row, and the rows the text holds by the bytes those rows take; and the
// copy of the text the read holds beside them when it converts it to UTF-8 (UTF-16, or bytes
// that are no UTF-8), by the first rows' copy.
struct CsvMemoryEstimate {
    double bytes_per_row = 0;
    std::int64_t rows = 0;
    std::int64_t text_copy = 0;
    std::int64_t bytes() const { return std::int64_t(bytes_per_row * double(rows)); }
    // The read's peak: its frame with the pieces beside it, and the converted text.
    std::int64_t peak_bytes() const {
        return std::int64_t(std::min(bytes_per_row * CSV_PEAK_OVER_FRAME * double(rows) + double(text_copy), 9.0e18));
    }
};
CsvMemoryEstimate estimate_csv_memory(const char *data, std::int64_t size, const CsvReadOptions &opts = {});

// The line ends of [begin, end) of a text, counted in spots spread over it and scaled to it; -1
// when it is too short to have spots (count it instead). A text's first lines are often
// unlike the rest (their numbers shorter), so rows counted by their bytes alone were a sixth
// too many.
std::int64_t line_ends_in_spots(const char *data, std::int64_t begin, std::int64_t end);

// The same parser over bytes in memory; name is used in messages.
DataFrame read_csv_bytes(const QByteArray &bytes, const CsvReadOptions &opts = {},
                         const QString &name = QStringLiteral("<data>"), CsvReadInfo *info = nullptr);

// The records after the header of CSV text, tokenised as the reader does (a quote opens a
// field only at its start; blank lines are skipped). With max_records >= 0 the scan stops
// there; end is the byte just past that record, -1 when the text holds fewer, and more tells
// whether another follows it. Delimiter 0:
// detected as the reader detects it. stop is looked at as the scan goes (a count of a whole
// file's records is a pass over it).
struct CsvRecordScan {
    std::int64_t records = 0;
    std::int64_t header_end = 0;
    std::int64_t end = -1;
    // With max_records >= 0: a record follows the last one wanted.
    bool more = false;
};
CsvRecordScan scan_csv_records(const char *data, std::int64_t size, char delimiter = 0, std::int64_t max_records = -1,
                               const ReadStop *stop = nullptr);

// The choices read_data_file's reader makes for a CSV file, for readers outside it (the Dask
// engine, generated code) to make the same: the delimiter (a tab for ".tsv", else detected; 0
// when the header holds no candidate: one column), the encoding ("utf-16" for a text whose
// mark says UTF-16, "utf-16-le"/"utf-16-be" for one without a mark whose bytes show it, and
// "utf-32" for UTF-32's mark, which the reader refuses), which must then be
// well-formed; else "utf-8", or "cp1252" for a text without any multi-byte UTF-8 sequence but
// other bytes past ASCII; bytes either cannot read become U+FFFD), the lines of blanks skipped
// before the header. The quote is always '"'
// and the decimal mark '.'. A file that cannot be read gives the defaults.
struct CsvFileChoices {
    char delimiter = ',';
    QString encoding = QStringLiteral("utf-8");
    int blank_lines = 0;
    // What a read of the whole file says of its bytes, as read_csv words it (its NULs, the
    // bytes no UTF-8 holds), for an engine that reads it otherwise.
    QStringList warnings;
};
CsvFileChoices csv_file_choices(const QString &path);

// The delimiter detected for the start of a text (',', ';', '\t' or '|'; ',' when unsure;
// 0 when the first line that is not blank holds none of them: one column).
char detect_csv_delimiter(const char *data, std::size_t size);

} // namespace velmoracore
