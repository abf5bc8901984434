#pragma once

#include "app/job_base/vmr_thread.h"

#include <memory>

namespace velmoracore {
class FileTransferManager;
}

namespace velmora {

// Prepares a transfer off the UI thread: the manager lists the files it covers.
class GetReadyThread : public VMRThread {
    Q_OBJECT
public:
    GetReadyThread(QObject *parent, std::shared_ptr<velmoracore::FileTransferManager> file_transfer_mgr,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    // Shared with the tab: a closed tab never frees what the task holds.
    const std::shared_ptr<velmoracore::FileTransferManager> file_transfer_mgr;

protected:
    void _run() override;
};

// Runs a prepared transfer off the UI thread.
class TransferThread : public VMRThread {
    Q_OBJECT
public:
    TransferThread(QObject *parent, std::shared_ptr<velmoracore::FileTransferManager> file_transfer_mgr,
                   const std::optional<QString> &success_msg = std::nullopt,
                   const std::optional<QString> &error_msg = std::nullopt);

    const std::shared_ptr<velmoracore::FileTransferManager> file_transfer_mgr;

protected:
    void _run() override;
};

} // namespace velmora
