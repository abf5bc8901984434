#pragma once

#include "core/data/data_frame.h"
#include "core/os/local_file.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace velmoracore {

// What a preview of a local file shows: the first rows as a frame for data files, the first
// kilobytes as text for other text files, or what a binary file is, with the rows of the
// whole file (none for a binary file) and its size.
// Filled by LocalFile::get_file_read_stats.
struct FileReadStats {
    // Rows and bytes a preview reads at most.
    static constexpr std::int64_t PREVIEW_ROWS = 1000;
    static constexpr std::int64_t PREVIEW_TEXT_BYTES = 64 * 1024;
    // The start of a CSV or JSON value a preview holds: a longer one is cut there, with a warning.
    static constexpr std::int64_t PREVIEW_VALUE_BYTES = 64 * 1024;

    std::optional<DataFrame> preview_df;
    std::optional<QString> preview_text;
    // The whole file's rows: counted, or taken from the file's own metadata, unless
    // rows_estimated says they were scaled from the rows read.
    std::optional<std::int64_t> estimated_rows;
    bool rows_estimated = false;
    std::optional<std::int64_t> file_size;
    // What the read of the preview said of the file (an encoding it fell back to, bytes it
    // replaced), as a load of it says.
    QStringList warnings;
};

} // namespace velmoracore
