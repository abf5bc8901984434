/*
 * Fetches files or folders from the worksheet's Cloud Worker into a local folder with one call to
 * the API manager, made on the task's thread. The constructor only stores the arguments, and a
 * failed download leaves the run as an exception.
 */
#include "worksheet/sheet_pane_jobs/download_files_thread.h"

#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

DownloadFilesThread::DownloadFilesThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                         QStringList node_path_list_, QString client_dir_, QString node_path_to_cut_,
                                         bool recursive_, bool skip_unmodified_files_,
                                         std::optional<QVariantMap> dynamic_args_,
                                         const std::optional<QString> &success_msg,
                                         const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), node_path_list(std::move(node_path_list_)),
      client_dir(std::move(client_dir_)), node_path_to_cut(std::move(node_path_to_cut_)), recursive(recursive_),
      skip_unmodified_files(skip_unmodified_files_), dynamic_args(std::move(dynamic_args_))
{
}

// The result is kept in a local and op_result is not written here, so throwing is the only way a
// failure gets out. The message joins both texts: "Disk full" with the details "3 files left"
// becomes two lines, and a result without a message falls back to a general one.
void DownloadFilesThread::_run()
{
    // Both wsm and its api_manager must be set, as they are used without a test. dynamic_args is
    // not part of the request.
    const velmoracore::OPResult result = wsm->api_manager->download_files({.node_path_list = node_path_list,
                                                                           .client_dir_path = client_dir,
                                                                           .node_path_to_cut = node_path_to_cut,
                                                                           .recursive = recursive,
                                                                           .skip_unmodified_files = skip_unmodified_files,
                                                                           .webs_client = wsm->client()});
    // The client reports a failed download as its result: it must not end as a success.
    if (!result.success)
        throw velmoracore::IOError(result.msg.value_or(QStringLiteral("The download failed")) +
                                   (result.details ? QStringLiteral("\n") + *result.details : QString()));
}

} // namespace velmora
