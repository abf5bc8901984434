#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/file_transfer_def.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace velmoracore {

class WebsClient;

// Where one transferred file ended up.
struct TargetFileStatus {
    QString file_path;
    bool transferred = false;
    // Why the file was not transferred; empty when it was.
    QString message;
};

struct FileTransferHandler {
    // One status per source file, as get_ready listed them (file_path is the source path).
    QList<FileStatus> source_file_status_list;
    QList<TargetFileStatus> target_file_status_list;
};

// One transfer between the local disk and a Cloud Worker or S3, in either direction, through
// the worker's chunked file records (S3 objects are read and written by the worker the
// definition names, one GET or PUT per object). get_ready lists the source files and opens a worker process;
// transfer moves them below target_folder_path (each path cut by src_path_prefix_to_cut),
// blocking until done, and may run again without a new get_ready. A file that fails (missing,
// a name that would leave the target folder, a refused write) fails alone: the others go on and
// no partial target file is left. Other pairs of places are refused with a message.
class FileTransferManager {
public:
    // (source file path, bytes of it moved since the last call), called from the transfer's thread.
    using ProgressCallback = std::function<void(const QString &, qint64)>;

    explicit FileTransferManager(FileTransferDef transfer_def, ProgressCallback progress_callback = {});
    ~FileTransferManager();

    FileTransferStatus status() const { return m_status.load(); }
    OPResult get_ready();
    OPResult transfer();

    // The target path of a source path, refused (ValueError) when it would leave the folder.
    QString target_path_of(const QString &source_path) const;

    FileTransferDef transfer_def;
    FileTransferHandler handler;

private:
    OPResult _get_ready();
    OPResult _transfer();
    // One file between the local disk and S3, through the worker.
    OPResult _s3_file(const QString &source, const QString &target, bool to_s3,
                      const std::function<void(qint64, qint64)> &progress);
    void _release_worker();
    ProgressCallback m_progress;
    std::shared_ptr<WebsClient> m_client;
    int m_worker_id = -1;
    std::atomic<FileTransferStatus> m_status{FileTransferStatus::NOT_READY};
};

} // namespace velmoracore
