#pragma once

#include "core/base/op_result.h"
#include "core/base/records_fwd.h"
#include "core/cloud/file_transfer_def.h"

#include <QList>
#include <QString>

#include <memory>

namespace velmoracore {

class WebsClient;

// Where one transferred file ended up.
struct TargetFileStatus {
    QString file_path;
    bool transferred = false;
};

struct FileTransferHandler {
    QList<TargetFileStatus> target_file_status_list;
};

// One transfer of local files to a Cloud Worker's folder, through the worker's chunked file
// records. get_ready opens a worker process on the target node; transfer sends every source
// file below target_folder_path (each path cut by src_path_prefix_to_cut) and blocks until
// it is done. Other sources and targets (S3, worker to worker) are not supported yet.
class FileTransferManager {
public:
    explicit FileTransferManager(FileTransferDef transfer_def);
    ~FileTransferManager();

    OPResult get_ready();
    OPResult transfer();

    FileTransferDef transfer_def;
    FileTransferHandler handler;

private:
    void _release_worker();
    std::shared_ptr<WebsClient> m_client;
    int m_worker_id = -1;
};

} // namespace velmoracore
