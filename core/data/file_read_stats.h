#pragma once

#include "core/data/data_frame.h"
#include "core/os/local_file.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace velmoracore {

// What a preview of a local file shows: the first rows as a frame for data files, or the
// first kilobytes as text for other files, with the row estimate of the whole file and its
// size. Filled by LocalFile::get_file_read_stats.
struct FileReadStats {
    // Rows and bytes a preview reads at most.
    static constexpr std::int64_t PREVIEW_ROWS = 1000;
    static constexpr std::int64_t PREVIEW_TEXT_BYTES = 64 * 1024;

    std::optional<DataFrame> preview_df;
    std::optional<QString> preview_text;
    std::optional<std::int64_t> estimated_rows;
    std::optional<std::int64_t> file_size;
};

} // namespace velmoracore
