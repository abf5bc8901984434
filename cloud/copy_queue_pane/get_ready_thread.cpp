/*
 * Two background tasks that each hand their whole job to one call on a shared transfer manager,
 * get_ready() in the first and transfer() in the second, and keep what the call returns in the
 * inherited op_result.
 */
#include "cloud/copy_queue_pane/get_ready_thread.h"

#include "core/cloud/api/file_transfer_manager.h"

namespace velmora {

GetReadyThread::GetReadyThread(QObject *parent, std::shared_ptr<velmoracore::FileTransferManager> mgr,
                               const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), file_transfer_mgr(std::move(mgr))
{
}

void GetReadyThread::_run()
{
    op_result = file_transfer_mgr->get_ready();
}

TransferThread::TransferThread(QObject *parent, std::shared_ptr<velmoracore::FileTransferManager> mgr,
                               const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), file_transfer_mgr(std::move(mgr))
{
}

void TransferThread::_run()
{
    op_result = file_transfer_mgr->transfer();
}

} // namespace velmora
