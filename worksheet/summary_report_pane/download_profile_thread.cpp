/*
 * Polls the worker's node until the profile's HTML file is listed with content, then downloads it
 * into the process's temporary folder. _run() drives it: it creates a worker, asks for the file's
 * status in a loop and lets poll_decision() choose between waiting, downloading and giving up. The
 * outcome leaves through op_result and temp_file, which ProfileTab reads once the thread has
 * finished; a time-out or failed download leaves as an exception instead.
 */
#include "worksheet/summary_report_pane/download_profile_thread.h"

#include "appdefs/app_def.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"

#include <QDir>

namespace velmora {

using namespace velmoracore;

DownloadProfileThread::DownloadProfileThread(QObject *parent, CloudNodePtr node_, QString profile_uuid_, QString tab_name_,
                                             const std::optional<QString> &success_msg,
                                             const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), node(std::move(node_)), profile_uuid(std::move(profile_uuid_)),
      tab_name(std::move(tab_name_)) {}

DownloadProfileThread::Poll DownloadProfileThread::poll_decision(const APIResponse *response,
                                                                 const QString &profile_file_name, double seconds_passed) {
    // A null response or one of another type makes the cast give null, so it counts as "not there
    // yet" and only the clock can end the wait.
    if (const auto *status = dynamic_cast<const GetFileStatusResponse *>(response))
        for (const FileStatus &f : status->file_status_list)
            if (f.file_path.endsWith(profile_file_name) && f.file_size > 0)
                return Poll::FOUND;
    // The cast drops the fraction: 7200.9 seconds becomes 7200 and still waits, 7201.0 times out.
    if (qint64(seconds_passed) > TIME_OUT_SECONDS)
        return Poll::TIME_OUT;
    return Poll::WAIT;
}

QString DownloadProfileThread::node_profile_dir(const CloudNode &n) {
    QString home = node_home_path(n);
    // Trailing slashes go so that the join below adds exactly one: "/home/u//" becomes "/home/u".
    // The size test keeps a bare "/" from being emptied.
    while (home.endsWith(QLatin1Char('/')) && home.size() > 1)
        home.chop(1);
    return home + QStringLiteral("/.velmora/") + CoreDef::DATA_PROFILE_DIR;
}

void DownloadProfileThread::_run() {
    APIManager &api = api_manager_glbl();
    auto [webs_client, worker_id, made] = api.create_worker(node);
    op_result = made;
    // Whatever happens from here on, the task's own worker goes last.
    struct EndWorker {
        // The references stay valid because the guard is destroyed before the locals declared
        // ahead of it. It is built before the success check, so it also runs when creation failed.
        APIManager &api;
        const CloudNodePtr &node;
        int id;
        ~EndWorker() {
            // A destructor is noexcept by default, so an exception escaping from here would end
            // the program.
            try {
                api.kill_worker(node, id);
            } catch (...) {
            }
        }
    } end_worker{api, node, worker_id};
    if (!op_result.success)
        return;

    const QString profile_file_name = profile_uuid + QStringLiteral(".html");
    const QString dir = node_profile_dir(*node);
    const QString node_profile_path = dir + QLatin1Char('/') + profile_file_name;
    GetFileStatusRequest request;
    request.node_path_list = {node_profile_path};
    request.recursive = false;
    for (;;) {
        // Looked at once per cycle, so a stop request takes effect only after the running request
        // and sleep are over.
        if (isInterruptionRequested() || interruption_was_requested()) {
            get_logger().info(INTERRUPTION_TEXT);
            return;
        }
        const APIResponsePtr response = api.get_response(webs_client, request);
        ++status_requests;
        const Poll p = poll_decision(response.get(), profile_file_name, second_passed());
        if (p == Poll::FOUND)
            break;
        if (p == Poll::TIME_OUT)
            throw TimeoutError(TIME_OUT_TEXT);
        // Read anew each cycle, so a changed setting counts from the next wait. Without the clamp,
        // -1 would turn into a huge unsigned sleep.
        QThread::sleep(unsigned(std::max(0, AppDef::SLEEP_TO_RECHECK_PROFILE.load())));
    }
    // The process's own folder: owner-only, emptied at the next start once the process is gone.
    const QString temp_dir = process_temp_dir();
    // Set before the download, so a path here does not prove that the file exists.
    temp_file = QDir(temp_dir).filePath(profile_file_name);
    const OPResult got = api.download_files({.node_path_list = {node_profile_path},
                                             .client_dir_path = temp_dir,
                                             .node_path_to_cut = dir,
                                             .recursive = false,
                                             .skip_unmodified_files = false,
                                             .webs_client = webs_client});
    if (!got.success)
        throw IOError(got.msg.value_or(QStringLiteral("The download failed")) +
                      (got.details ? QStringLiteral("\n") + *got.details : QString()));
    get_logger().debug(QStringLiteral("Profile ready in ") + *temp_file);
    // Replaces the worker-creation result kept so far with the download's own.
    op_result = OPResult();
    op_result.set_success(success_msg.value_or(QStringLiteral("Profile downloaded")));
}

} // namespace velmora
