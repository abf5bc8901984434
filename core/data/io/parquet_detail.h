#pragma once

// Internals of the Parquet reader and writer shared with their tests and fuzz target.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace velmoracore {

class DataFrame;
class ReadStop;
struct ParquetReadInfo;

namespace pq {

// Key of the footer entry that records what the Parquet schema cannot say exactly
// (category, timedelta, time zone names, the row labels column).
inline constexpr const char *VELMORA_SCHEMA_KEY = "velmora.schema";
inline constexpr const char *INDEX_COLUMN_NAME = "__index_level_0__";

// Upper bound of the bytes the reader allocates for column values, checked against what the
// footer claims before anything is allocated (default: 80% of physical memory). The fuzz
// target lowers it.
void set_reader_memory_limit(std::int64_t bytes);

// Reads a Parquet file held in memory (its first nrows rows when given); file_name is used in
// error messages.
// stop, when given, is looked at once a page in the threads that decode them.
DataFrame read_parquet_buffer(const std::uint8_t *data, std::size_t size, const QString &file_name,
                              std::optional<std::int64_t> nrows = std::nullopt, ParquetReadInfo *info = nullptr,
                              std::optional<std::pair<std::int64_t, std::int64_t>> groups = std::nullopt,
                              const ReadStop *stop = nullptr);

} // namespace pq
} // namespace velmoracore
