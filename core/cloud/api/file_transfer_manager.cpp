#include "core/cloud/api/file_transfer_manager.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/webs_client.h"
#include "core/data/conn_conf.h"

#include <QFileInfo>

namespace velmoracore {

FileTransferManager::FileTransferManager(FileTransferDef transfer_def_) : transfer_def(std::move(transfer_def_)) {}

FileTransferManager::~FileTransferManager() = default;

void FileTransferManager::_release_worker()
{
    if (!m_client)
        return;
    // The worker process opened for the transfer ends with it (its result is not needed).
    try {
        api_manager_glbl().kill_worker(transfer_def.target_node, m_worker_id);
        m_client->close();
    } catch (...) {
    }
    m_client.reset();
}

OPResult FileTransferManager::get_ready()
{
    if (!transfer_def.target_node)
        return OPResult::fail(QStringLiteral("No Cloud Worker to transfer the files to"));
    const bool local_source = !transfer_def.src_conn_conf || transfer_def.src_conn_conf->conn_type == VMRConn::LOCAL_FILE;
    const bool node_target = transfer_def.target_conn_conf && transfer_def.target_conn_conf->conn_type == VMRConn::NODE_FILE;
    if (!local_source || !node_target || transfer_def.src_node)
        return OPResult::fail(QStringLiteral("Only local files can be transferred to a Cloud Worker"));
    for (const QString &p : std::as_const(transfer_def.src_path_list))
        if (!QFileInfo(p).isFile())
            return OPResult::fail(QStringLiteral("Cannot read %1: not a file").arg(p));
    auto [client, worker_id, made] = api_manager_glbl().create_worker(transfer_def.target_node);
    if (!made.success)
        return made;
    m_client = client;
    m_worker_id = worker_id;
    return OPResult::ok(QStringLiteral("Ready to transfer"));
}

OPResult FileTransferManager::transfer()
{
    if (!m_client)
        return OPResult::fail(QStringLiteral("The transfer is not ready"));
    handler.target_file_status_list.clear();
    QString folder = transfer_def.target_folder_path;
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    OPResult last = OPResult::ok(QStringLiteral("Nothing to transfer"));
    for (const QString &src : std::as_const(transfer_def.src_path_list)) {
        QString rel = src;
        if (!transfer_def.src_path_prefix_to_cut.isEmpty() && rel.startsWith(transfer_def.src_path_prefix_to_cut))
            rel = rel.mid(transfer_def.src_path_prefix_to_cut.size());
        while (rel.startsWith(QLatin1Char('/')))
            rel.remove(0, 1);
        const QString target = folder.isEmpty() ? rel : folder + QLatin1Char('/') + rel;
        last = api_manager_glbl().upload_file(src, target, m_client);
        handler.target_file_status_list.append({target, last.success});
        if (!last.success) {
            _release_worker();
            return last;
        }
    }
    _release_worker();
    return OPResult::ok(QStringLiteral("Upload completed"));
}

} // namespace velmoracore
