#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/file_transfer_def.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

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

// One transfer between any two of the local disk, Cloud Workers and S3, through the workers'
// chunked file records (S3 objects are read and written by the worker the definition names;
// between two workers each file passes through a private local file, between two S3 places
// through a file of the worker's). get_ready lists the source files and opens a worker process;
// transfer moves them below target_folder_path (each path cut by src_path_prefix_to_cut),
// blocking until done, and may run again without a new get_ready. A file that fails (missing,
// a name that would leave the target folder, a refused write) fails alone: the others go on and
// no partial target file is left. A transfer from a local folder to another is refused.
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
    // Moves the status to `to` when it is one of `from`; false otherwise.
    bool _begin(std::initializer_list<FileTransferStatus> from, FileTransferStatus to);
    OPResult _get_ready();
    OPResult _transfer();
    // One file between the local disk and S3, through the worker.
    OPResult _s3_file(const QString &source, const QString &target, bool to_s3,
                      const std::function<void(qint64, qint64)> &progress);
    // One file from the source worker to the target worker, through a private local file.
    OPResult _node_to_node_file(const QString &source, const QString &target,
                                const std::function<void(qint64, qint64)> &progress);
    // One object from S3 to S3, through a file of the worker's own.
    OPResult _cloud_to_cloud_file(const QString &source, const QString &target);
    void _release_worker();
    ProgressCallback m_progress;
    std::shared_ptr<WebsClient> m_client;
    int m_worker_id = -1;
    // The target worker of a transfer between two workers.
    std::shared_ptr<WebsClient> m_target_client;
    int m_target_worker_id = -1;
    std::atomic<FileTransferStatus> m_status{FileTransferStatus::NOT_READY};
    std::mutex m_status_mutex;
};

} // namespace velmoracore
