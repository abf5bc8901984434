#pragma once

#include "core/base/op_result.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace velmoracore {

struct FileReadStats; // core/data/file_read_stats.h

// Questions about files of the local disk.
struct LocalFile {
    // True for a file that loads as data: a kind the data readers read (data_file_kind), letter
    // case ignored; Parquet only for an engine that reads it (reads_parquet). A ".txt" is as
    // often notes as a table: it is opened as text, never loaded. Decided by the name only;
    // every file page asks this. Built into velmoracore_data (it asks the readers).
    static bool loads_as_data(const QString &file_path, bool reads_parquet);
    // True for the kinds the application opens itself as worksheets: what loads as data on
    // its own engine (which leaves Parquet to a Cloud Worker) and its own worksheet files.
    // Built into velmoracore_data.
    static bool can_app_open(const QString &file_path);

    // Why the path is no file to read, in the user's words: a folder (choose a file in it), a
    // device, a named pipe or a socket, whose reads would block or never end. Empty for a
    // regular file or a link to one, and for a path that is not there (its read names that).
    static QString refusal_to_read(const QString &file_path);
    // What Local Files and every other file page say to a Load of a folder.
    static constexpr const char *SELECT_FILE_TO_LOAD_MSG = "Please select a file to load, not a folder";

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
    // should_stop: asked as the data readers go (see DataFileReadOptions::should_stop); once
    // true the preview throws ReadCancelled.
    static FileReadStats get_file_read_stats(const QString &file_path, std::int64_t max_rows = 1000,
                                             const QString &sheet_name = {},
                                             std::int64_t exact_count_bytes = EXACT_COUNT_BYTES,
                                             const std::function<bool()> &should_stop = {});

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
