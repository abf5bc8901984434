#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {

class DataFrame;
struct WriteStop;

enum class ParquetCompression { UNCOMPRESSED, SNAPPY, ZSTD, GZIP };

struct ParquetWriteOptions {
    ParquetCompression compression = ParquetCompression::SNAPPY;
    // Text columns with at most this share of distinct values are dictionary encoded.
    double dictionary_max_ratio = 0.5;
    bool write_statistics = true;
    // Rows per row group; large frames are split so that readers (ours included) decode the
    // groups in parallel.
    qint64 row_group_size = qint64(1) << 17;
    // A file's write asks it as it goes (see AtomicFile).
    const WriteStop *stop = nullptr;
    // Bytes of a page's values before compression, about (at most 4M values a page); other
    // writers put a row group's whole column in one page.
    qint64 page_bytes = qint64(1) << 20;
    // A stream that shares its encoders with others: asked before each next wave of row groups
    // is encoded whether another waits for its turn. If so, the writer first writes the wave it
    // holds, so that it holds no encoded bytes, and calls give_turn, which returns when it may go on.
    std::function<bool()> turn_wanted;
    std::function<void()> give_turn;
};

// Reads a Parquet file with a flat schema. Throws IOError when the file cannot be read and
// ValueError when it is damaged or uses a feature not supported (message names file and reason).
DataFrame read_parquet(const QString &path);

// What a read changed in one column: date-times past datetime64[ns] read as missing (rows),
// decimals rounded to float64.
struct ParquetColumnChange {
    QString column;
    std::int64_t missing_date_times = 0;
    bool rounded_decimals = false;
};

struct ParquetReadInfo {
    std::int64_t total_rows = 0; // rows of the whole file, from its footer
    std::int64_t row_groups = 0; // row groups of the whole file
    // What the read changed, one line each, naming the file ('name.parquet') and the column.
    QStringList warnings;
    std::vector<ParquetColumnChange> changes; // the same, one a changed column, in column order
};
// The warnings of changes, naming the file as shown (a file read in parts tells its parts'
// changes added up, once a column).
QStringList parquet_change_warnings(const QString &shown_name, const std::vector<ParquetColumnChange> &changes);
// With nrows, at most the first nrows rows: only the row groups that hold them are decoded.
// should_stop is asked once a page, between pieces of a large page's decompression and between
// stretches of its values, in the threads that decode them (it must be cheap and thread safe): once true the read throws ReadCancelled,
// keeping nothing.
DataFrame read_parquet(const QString &path, std::optional<std::int64_t> nrows, ParquetReadInfo *info = nullptr,
                       const std::function<bool()> &should_stop = {});

// The memory a read of the file (its first nrows rows) would take, from its footer alone.
// Throws as read_parquet for a file that cannot be read.
std::int64_t parquet_memory_estimate(const QString &path, std::optional<std::int64_t> nrows = std::nullopt);

// Only count row groups from first (first < 0: all of them); a file read in parts, one part per
// range of groups. ValueError for a range the file does not have.
DataFrame read_parquet_row_groups(const QString &path, std::int64_t first, std::int64_t count,
                                  ParquetReadInfo *info = nullptr, std::optional<std::int64_t> nrows = std::nullopt,
                                  const std::function<bool()> &should_stop = {});

// Writes the frame as Parquet to a temporary name beside path, then renames it into place.
void write_parquet(const DataFrame &df, const QString &path, ParquetWriteOptions opts = {});
// What a Parquet file of the frame does not give back, one line per column it names: texts
// holding bytes that are no UTF-8, written as U+FFFD.
QStringList parquet_export_warnings(const DataFrame &df);

// The same Parquet form in memory (data frames sent to and from a Cloud Worker).
QByteArray write_parquet_bytes(const DataFrame &df, ParquetWriteOptions opts = {});
// The same bytes handed to write in order as they are made (a frame streamed to a peer while
// the rest is still being encoded). Throws as write_parquet_bytes; what was written is then void.
void write_parquet_stream(const DataFrame &df, const std::function<void(const char *, std::size_t)> &write,
                          ParquetWriteOptions opts = {});
// should_stop as read_parquet's; info's warnings name the data '(received data)'.
DataFrame read_parquet_bytes(const QByteArray &bytes, const std::function<bool()> &should_stop = {},
                             ParquetReadInfo *info = nullptr);

// One Parquet file made of frames of the same columns, added one after another, so a frame too
// large for memory goes out a part at a time. The bytes go to write in file order; the first
// part fixes the columns (a later part with other names or types throws ValueError, and what was
// written is then void); row labels are not written. finish() writes the footer.
class ParquetPartsWriter {
public:
    explicit ParquetPartsWriter(std::function<void(const char *, std::size_t)> write, ParquetWriteOptions opts = {});
    ~ParquetPartsWriter();
    void add(const DataFrame &part);
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace velmoracore
