#include "core/data/io/file_reader.h"
#include "core/os/local_file.h"

#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/xlsx.h"
#include "core/data/large_buffers.h"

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

CsvReadOptions csv_options(const QString &path, const DataFileReadOptions &opts) {
    CsvReadOptions o;
    o.nrows = opts.nrows;
    o.should_stop = opts.should_stop;
    if (QFileInfo(path).suffix().toLower() == QLatin1String("tsv"))
        o.delimiter = '\t';
    return o;
}

JsonLayout json_layout(const QString &path) {
    return QFileInfo(path).suffix().toLower() == QLatin1String("json") ? JsonLayout::AUTO : JsonLayout::LINES;
}

// What a read's threads take beside its frame as they parse (their stacks and heaps), for the
// need a failed allocation states.
constexpr std::int64_t THREADS_WORKING_BYTES = std::int64_t(8) << 20;

// What stands for a CSV file too large to map for its estimate.
constexpr qint64 SAMPLE_HEAD_BYTES = qint64(2) << 20;

// A JSON read's peak over the frame it makes: its columns grow in place and are copied into
// the frame as they go, a few stretches at a time; beside them, what its parts keep in the heap
// (json_lines_parts_bytes).
constexpr double JSON_PEAK_OVER_FRAME = 1.08;


// What stands for JSON lines that cannot be mapped for their estimate.
constexpr qint64 JSON_SAMPLE_HEAD_BYTES = qint64(8) << 20;

// What a read takes by the frame of its rows: bytes a row (at the peak) and rows.
struct ReadEstimate {
    double bytes_per_row = 0;
    std::int64_t rows = 0;
    std::int64_t fixed = 0; // what is not in rows (a size-based figure)
    std::int64_t bytes() const { return fixed + std::int64_t(bytes_per_row * double(rows)); }
};

std::int64_t text_bytes(const QString &path, std::optional<std::int64_t> nrows);

// line_ends_in_spots for a file that cannot be mapped: its spots read one at a time.
std::int64_t line_ends_in_file_spots(QFile &f, std::int64_t size) {
    constexpr std::int64_t SPOTS = 16, SPOT_BYTES = std::int64_t(64) << 10;
    if (size < 4 * SPOTS * SPOT_BYTES)
        return -1;
    std::int64_t ends = 0;
    for (std::int64_t k = 0; k < SPOTS; ++k) {
        if (!f.seek((size - SPOT_BYTES) * k / (SPOTS - 1)))
            return -1;
        const QByteArray spot = f.read(SPOT_BYTES);
        if (spot.size() != SPOT_BYTES)
            return -1;
        ends += std::int64_t(spot.count('\n'));
    }
    return std::int64_t(double(ends) / double(SPOTS * SPOT_BYTES) * double(size));
}

// The first megabytes of a file for a sample, fewer where a process's address-space limit
// leaves no room for them; empty when not even a few kilobytes fit.
QByteArray sample_head(QFile &f, std::int64_t size) {
    for (std::int64_t bytes = JSON_SAMPLE_HEAD_BYTES; bytes >= (std::int64_t(64) << 10); bytes /= 8) {
        try {
            f.seek(0);
            return f.read(std::min(size, bytes));
        } catch (const std::bad_alloc &) {
        }
    }
    return {};
}

// What JSON lines take by the rows of their first megabytes, scaled to the file's size; none
// when those lines do not read.
std::optional<ReadEstimate> json_lines_head_estimate(const QString &path, std::int64_t size, const DataFileReadOptions &opts) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray head = sample_head(f, size);
    if (head.isEmpty())
        return std::nullopt;
    if (head.size() < size) {
        const qsizetype end = head.lastIndexOf('\n');
        if (end <= 0)
            return std::nullopt; // a line longer than the head
        head.truncate(end + 1);
    }
    try {
        const DataFrame sample = read_json_bytes(head, JsonLayout::LINES, QFileInfo(path).fileName());
        if (sample.num_rows() <= 0)
            return std::nullopt;
        ReadEstimate est;
        est.bytes_per_row = double(sample.memory_usage()) / double(sample.num_rows()) * JSON_PEAK_OVER_FRAME;
        est.fixed = opts.nrows && *opts.nrows >= 0 ? 0 : json_lines_parts_bytes(size, sample.num_cols());
        est.rows = std::int64_t(double(sample.num_rows()) * double(size) / double(head.size()));
        if (const std::int64_t ends = line_ends_in_file_spots(f, size); ends > 0 && head.count('\n') > 0)
            est.rows = std::max<std::int64_t>(std::int64_t(double(sample.num_rows()) / double(head.count('\n')) * double(ends)),
                                              sample.num_rows());
        if (opts.nrows && *opts.nrows >= 0)
            est.rows = std::min(est.rows, *opts.nrows);
        return est;
    } catch (const VMRError &) {
        return std::nullopt;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// What a JSON array of records takes by the records of its first megabytes, scaled to the
// file's size; none when they do not read as records (a nested value cut, a record longer than
// the head).
std::optional<ReadEstimate> json_records_head_estimate(const QString &path, std::int64_t size, const DataFileReadOptions &opts) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray head = sample_head(f, size);
    qsizetype first = 0;
    while (first < head.size() && (head[first] == ' ' || head[first] == '\n' || head[first] == '\r' || head[first] == '\t'))
        ++first;
    if (first >= head.size() || head[first] != '[')
        return std::nullopt;
    if (head.size() < size) {
        // Up to the last record's end followed by a comma, closed.
        qsizetype end = head.size();
        while ((end = head.lastIndexOf(',', end - 1)) > 0) {
            qsizetype b = end - 1;
            while (b > 0 && (head[b] == ' ' || head[b] == '\n' || head[b] == '\r' || head[b] == '\t'))
                --b;
            if (head[b] == '}') {
                head.truncate(b + 1);
                head += ']';
                break;
            }
        }
        if (end <= 0)
            return std::nullopt;
    }
    try {
        const DataFrame sample = read_json_bytes(head, JsonLayout::RECORDS, QFileInfo(path).fileName());
        if (sample.num_rows() <= 0)
            return std::nullopt;
        ReadEstimate est;
        est.bytes_per_row = double(sample.memory_usage()) / double(sample.num_rows()) * JSON_PEAK_OVER_FRAME;
        est.rows = std::int64_t(double(sample.num_rows()) * double(size) / double(head.size()));
        if (opts.nrows && *opts.nrows >= 0)
            est.rows = std::min(est.rows, *opts.nrows);
        return est;
    } catch (const VMRError &) {
        return std::nullopt;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

ReadEstimate estimate_text_read(const QString &path, const DataFileReadOptions &opts) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Could not open '%1': %2").arg(path, f.errorString()));
    const std::int64_t size = f.size();
    ReadEstimate est;
    if (size <= 0)
        return est;
    if (data_file_kind(path) == DataFileKind::CSV) {
        const uchar *map = f.map(0, size);
        CsvMemoryEstimate csv;
        if (map) {
            csv = estimate_csv_memory(reinterpret_cast<const char *>(map), size, csv_options(path, opts));
            f.unmap(const_cast<uchar *>(map));
        } else {
            // No room to map it whole (an address-space limit): its first megabytes stand for
            // it, their rows and converted text scaled to the file's size. The file's size is
            // no figure of its frame.
            const QByteArray head = f.read(std::min<std::int64_t>(size, SAMPLE_HEAD_BYTES));
            if (head.isEmpty()) {
                est.fixed = text_bytes(path, opts.nrows);
                return est;
            }
            csv = estimate_csv_memory(head.constData(), head.size(), csv_options(path, opts));
            if (head.size() < size) {
                const double scale = double(size) / double(head.size());
                std::int64_t rows = std::int64_t(double(csv.rows) * scale);
                // As many rows a line end as the head holds (one at most: its rows are scaled from
                // its first ones), and the line ends spots spread over the file hold.
                const std::int64_t head_ends = std::int64_t(head.count('\n'));
                if (const std::int64_t ends = line_ends_in_file_spots(f, size); ends > 0 && head_ends > 0)
                    rows = std::max<std::int64_t>(std::int64_t(std::min(1.0, double(csv.rows) / double(head_ends)) * double(ends)),
                                                  std::min<std::int64_t>(csv.rows, head_ends));
                if (opts.nrows && *opts.nrows >= 0)
                    rows = std::min(rows, *opts.nrows);
                csv.text_copy = std::int64_t(double(csv.text_copy) * scale);
                csv.rows = rows;
            }
        }
        est.bytes_per_row = csv.bytes_per_row * CSV_PEAK_OVER_FRAME;
        est.rows = csv.rows;
        est.fixed = csv.text_copy;
        return est;
    }
    f.close();
    const JsonLayout layout = json_layout(path);
    bool sampled = true;
    try {
        // An object of columns cannot be read in part: its size stands for it.
        if ((layout == JsonLayout::AUTO ? detect_json_layout(path) : layout) == JsonLayout::COLUMNS) {
            est.fixed = text_bytes(path, opts.nrows);
            return est;
        }
        constexpr std::int64_t SAMPLE_ROWS = 2000;
        JsonReadInfo info;
        const std::int64_t want = opts.nrows && *opts.nrows >= 0 ? std::min(*opts.nrows, SAMPLE_ROWS) : SAMPLE_ROWS;
        const DataFrame sample = read_json(path, layout, want, &info, nullptr, opts.should_stop);
        if (sample.num_rows() <= 0)
            return est;
        est.bytes_per_row = double(sample.memory_usage()) / double(sample.num_rows()) * JSON_PEAK_OVER_FRAME;
        est.rows = sample.num_rows();
        if (layout == JsonLayout::LINES && !(opts.nrows && *opts.nrows >= 0))
            est.fixed = json_lines_parts_bytes(size, sample.num_cols());
        if (!info.complete && info.bytes_parsed > 0) {
            est.rows = std::int64_t(double(sample.num_rows()) * double(size) / double(info.bytes_parsed));
            // JSON lines: a record a line, and the lines as spots spread over the file hold them.
            QFile lines(path);
            const uchar *map = layout == JsonLayout::LINES && lines.open(QIODevice::ReadOnly) ? lines.map(0, size) : nullptr;
            if (map) {
                const char *d = reinterpret_cast<const char *>(map);
                const std::int64_t sample_ends = std::int64_t(std::count(d, d + std::min<std::int64_t>(info.bytes_parsed, size), '\n'));
                if (const std::int64_t ends = line_ends_in_spots(d, 0, size); ends > 0 && sample_ends > 0)
                    est.rows = std::max<std::int64_t>(std::int64_t(double(sample.num_rows()) / double(sample_ends) * double(ends)),
                                                      sample.num_rows());
                lines.unmap(const_cast<uchar *>(map));
            }
            if (opts.nrows && *opts.nrows >= 0)
                est.rows = std::min(est.rows, *opts.nrows);
        }
    } catch (const ReadCancelled &) {
        throw;
    } catch (const VMRError &) {
        sampled = false;
    } catch (const std::bad_alloc &) {
        sampled = false;
    }
    if (!sampled) {
        // The read itself names what is wrong. A sample that found no room (to map the file, or
        // to parse it, under an address-space limit) is taken from the first records' megabytes,
        // as a CSV file's is; without one the text's bytes stand for its frame, at a read's peak
        // over it.
        est = ReadEstimate{};
        const std::optional<ReadEstimate> head =
            layout == JsonLayout::LINES ? json_lines_head_estimate(path, size, opts) : json_records_head_estimate(path, size, opts);
        if (head)
            return *head;
        est.fixed = std::int64_t(double(text_bytes(path, opts.nrows)) * JSON_PEAK_OVER_FRAME);
    }
    return est;
}

// Whether the reader stopped before rows that follow; unset when it cannot tell.
DataFrame read_by_kind(const QString &path, const DataFileReadOptions &opts, const ReadMemoryWatch *watch,
                       std::optional<bool> &left_out) {
    switch (data_file_kind(path)) {
    case DataFileKind::CSV: {
        CsvReadOptions o = csv_options(path, opts);
        o.memory_watch = watch;
        CsvReadInfo info;
        DataFrame df = read_csv(path, o, &info);
        if (opts.warnings)
            *opts.warnings << info.warnings;
        left_out = info.rows_left_out;
        return df;
    }
    case DataFileKind::JSON: {
        JsonReadInfo info;
        DataFrame df = read_json(path, json_layout(path), opts.nrows, &info, watch, opts.should_stop);
        if (opts.warnings)
            *opts.warnings << info.warnings;
        left_out = !info.complete;
        return df;
    }
    case DataFileKind::XLSX: {
        XlsxReadInfo info;
        DataFrame df = read_xlsx(path, opts.sheet_name, opts.nrows, &info, opts.should_stop);
        left_out = !info.complete;
        return df;
    }
    case DataFileKind::PARQUET: {
        left_out = false; // read whole; the caller cuts it
        ParquetReadInfo info;
        DataFrame df = read_parquet(path, std::nullopt, &info, opts.should_stop);
        if (opts.warnings)
            *opts.warnings << info.warnings;
        return df;
    }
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
    if (const QString why = LocalFile::refusal_to_read(path); !why.isEmpty())
        throw IOError(why);
    switch (data_file_kind(path)) {
    case DataFileKind::CSV:
    case DataFileKind::JSON: return estimate_text_read(path, opts).bytes();
    case DataFileKind::UNKNOWN: return text_bytes(path, opts.nrows);
    case DataFileKind::XLSX: {
        const std::int64_t est = xlsx_memory_estimate(path);
        return est >= 0 ? est : QFileInfo(path).size();
    }
    case DataFileKind::PARQUET: return parquet_memory_estimate(path, opts.nrows);
    }
    return QFileInfo(path).size();
}

DataFrame read_data_file(const QString &path, const DataFileReadOptions &opts) {
    if (!QFileInfo::exists(path))
        throw IOError(QStringLiteral("File not found: %1").arg(path));
    // A folder has no rows; a pipe's or a device's read would wait or never end.
    if (const QString why = LocalFile::refusal_to_read(path); !why.isEmpty())
        throw IOError(why);
    std::optional<ReadMemoryWatch> watch;
    std::optional<ScopedReadBudget> within_free;
    // A failed allocation of the read states what the read takes.
    std::optional<ScopedReadNeed> need;
    // A read refused before it starts gives back what its estimate took, too.
    try {
        if (opts.check_free_memory) {
            const QString name = QFileInfo(path).fileName();
            const DataFileKind kind = data_file_kind(path);
            if (kind == DataFileKind::CSV || kind == DataFileKind::JSON) {
                // The sample decides only whether to start; the read then counts what it holds.
                watch.emplace(name);
                const std::int64_t estimate = estimate_text_read(path, opts).bytes();
                // The CSV and JSON readers map the whole file.
                const std::int64_t mapped = QFileInfo(path).size();
                need.emplace(estimate + THREADS_WORKING_BYTES, mapped);
                watch->maps(mapped);
                // Under an address-space limit the read's threads take their working room of it
                // too, as a failed allocation's words count it.
                const std::int64_t working = address_space_limit() >= 0 ? THREADS_WORKING_BYTES : 0;
                watch->start(estimate + working, text_bytes(path, opts.nrows) + working);
            } else {
                // A Parquet reader's own check counts the same need before it allocates, and its
                // refusal names the column, the rows and the row groups that make it.
                const std::int64_t estimate = estimate_read_bytes(path, opts);
                // The Parquet reader maps the whole file too.
                need.emplace(estimate + THREADS_WORKING_BYTES, kind == DataFileKind::PARQUET ? QFileInfo(path).size() : 0);
                if (kind != DataFileKind::PARQUET)
                    check_free_memory_for_read(name, estimate + THREADS_WORKING_BYTES);
                // Their readers count what the file declares as they go, against what is free.
                const std::int64_t free = free_memory_bytes();
                within_free.emplace(readable_memory(free), free);
            }
        }
        std::optional<bool> left_out;
        DataFrame df = read_by_kind(path, opts, watch ? &*watch : nullptr, left_out);
        // Every reader looks at the stop as it goes; a stop that comes after its last look still
        // drops what it read.
        if (opts.should_stop && opts.should_stop())
            throw ReadCancelled(QStringLiteral("The read of '%1' was cancelled: nothing was read").arg(QFileInfo(path).fileName()));
        if (opts.extent) {
            SourceExtent &e = *opts.extent;
            e = SourceExtent{};
            e.rows_read = df.num_rows();
            if (!opts.nrows || df.num_rows() < *opts.nrows) {
                // Fewer rows than the bound: the read reached the end of the source.
                e.rows_left_out = false;
            } else if (df.num_rows() > *opts.nrows) {
                // A reader that reads whole (Parquet): it counted them all.
                e.rows_left_out = true;
            } else {
                e.rows_left_out = left_out;
            }
            if (e.rows_left_out && (!*e.rows_left_out || df.num_rows() > *opts.nrows))
                e.source_rows = df.num_rows();
        }
        return df;
    } catch (const ReadCancelled &) {
        // A stopped read's columns would stay a few seconds in the keep for the next step:
        // nothing of it is kept, so they go back now, as a refused read's do.
        give_back_after_refusal();
        throw;
    } catch (const MemoryError &e) {
        // A refused read gives back what it took before it is told, and states what it takes.
        give_back_after_refusal();
        const QString said = stating_need(e.message(), ScopedReadNeed::current(), QFileInfo(path).fileName());
        if (said != e.message())
            throw MemoryError(said);
        throw;
    } catch (const std::bad_alloc &) {
        // The reader's buffers are gone with the exception; the caller's frame is untouched.
        give_back_after_refusal();
        const QString name = QFileInfo(path).fileName();
        throw MemoryError(out_of_memory_message(name, QStringLiteral("Not enough memory to read %1: close other worksheets or "
                                                                     "free memory, or load a sample of its rows.")
                                                          .arg(name)));
    }
}

} // namespace velmoracore
