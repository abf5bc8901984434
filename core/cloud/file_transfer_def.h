#pragma once

#include "core/base/records_fwd.h"

#include <QString>
#include <QStringList>

namespace velmoracore {

// Between which places a transfer moves files: the local disk, a Cloud Worker (node) and
// cloud storage (S3).
enum class FileTransferType {
    LOCAL_TO_NODE,
    LOCAL_TO_CLOUD,
    NODE_TO_LOCAL,
    NODE_TO_NODE,
    NODE_TO_CLOUD,
    CLOUD_TO_LOCAL,
    CLOUD_TO_NODE,
    CLOUD_TO_CLOUD,
    LOCAL_TO_LOCAL,
};

enum class FileTransferStatus { NOT_READY, PREPARING, READY, IN_PROGRESS, COMPLETED, FAILED };

// One transfer of files between the local disk, Cloud Workers and S3.
class FileTransferDef {
public:
    ConnConfPtr src_conn_conf;
    CloudNodePtr src_node;
    QStringList src_path_list;
    // Cut from the front of each source path to give its path below the target folder.
    QString src_path_prefix_to_cut;
    ConnConfPtr target_conn_conf;
    CloudNodePtr target_node;
    QString target_folder_path;
    bool skip_if_not_changed = false;

    // Derived from the places above: a worker's files (with a node), S3, or the local disk.
    FileTransferType file_transfer_type() const;
    // Display texts: where from (the paths, or how many), and where to.
    QString source_text() const;
    QString target_text() const;
};

} // namespace velmoracore
