#pragma once

#include "core/base/op_result.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace velmoracore {

struct FileReadStats; // core/data/file_read_stats.h

// Questions about files of the local disk.
struct LocalFile {
    // True for the kinds the application opens itself as worksheets: ".csv", ".xlsx",
    // ".json" and its own worksheet files. Decided by the name only, case-insensitively.
    static bool can_app_open(const QString &file_path);

    // The preview of a file and its figures, from a bounded prefix of the file: the first
    // rows of a data file (CSV and other delimited text, JSON lines or records, Excel), the
    // first kilobytes of any other text file, and for a binary file a text saying what it is
    // (a worksheet file, a zip archive). Throws IOError or ValueError naming the file
    // when it is missing, unreadable or malformed within the rows read. Built into
    // velmoracore_data (it reads through the data readers). max_rows: the rows read at most
    // (FileReadStats::PREVIEW_ROWS); sheet_name: the Excel sheet (empty: the first);
    // exact_count_bytes: text files up to this size have their rows counted to the end, larger
    // ones estimated from the first rows.
    static constexpr std::int64_t EXACT_COUNT_BYTES = std::int64_t(256) << 20;
    static FileReadStats get_file_read_stats(const QString &file_path, std::int64_t max_rows = 1000,
                                             const QString &sheet_name = {},
                                             std::int64_t exact_count_bytes = EXACT_COUNT_BYTES);

    // True when handing the file to the desktop would run it: it has an executable bit, or its
    // kind is a launcher, script or program (".desktop", ".sh", ".exe", ".py"...).
    static bool is_runnable(const QString &file_path);

    // True when the file starts like a zip archive; false also when it cannot be read.
    static bool is_zip_file(const QString &file_path);
    // Creates the folder and any missing folders above it. An existing folder is a success;
    // a file in the way or a refusal of the system is a failure naming the path and the cause.
    static OPResult create_folder(const QString &path);
    // Deletes each key in turn: a file or link, or a folder (with everything under it only when
    // delete_sub_keys; otherwise it must be empty). Stops at the first key that fails, naming it
    // and the cause; the keys before it are gone.
    static OPResult delete_keys(const QStringList &keys, bool delete_sub_keys);
};

} // namespace velmoracore
