/*
 * Runs the move of a worksheet tab to other worker settings as one background task. _run calls
 * _upload first when an upload was requested, then hands everything the replacement tab needs to
 * the signal registry. The two methods share conn_conf and op_result: a finished upload swaps
 * conn_conf for the file on the node, so the new tab opens that file instead of the local source.
 * A source kind that cannot be uploaded is passed on unchanged.
 */
#include "worksheet/sheet_pane_jobs/reconfigure_worksheet_thread.h"

#include "app/event_hub/signal_registry.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/file_transfer_manager.h"
#include "core/conn/vmr_conn.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/io/csv_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velmora {

// A missing step list becomes an empty one here, so existing_steps is never null when _run passes
// it on.
ReconfigureWorksheetThread::ReconfigureWorksheetThread(
    QObject *parent, velmoracore::ConnConfPtr conn_conf_, velmoracore::SamplingSettings sampling_settings_,
    int current_tab_id_, QString current_tab_name_, bool requires_cloud_upload_, velmoracore::CloudNodePtr node_,
    std::optional<velmoracore::StepList> existing_steps_, bool replicate_, const std::optional<QString> &success_msg,
    const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), conn_conf(std::move(conn_conf_)), node(std::move(node_)),
      sampling_settings(std::move(sampling_settings_)), current_tab_id(current_tab_id_),
      current_tab_name(std::move(current_tab_name_)), requires_cloud_upload(requires_cloud_upload_),
      replicate(replicate_),
      existing_steps(std::make_shared<velmoracore::StepList>(existing_steps_.value_or(velmoracore::StepList{})))
{
}

// Defaulted here and not in the header, because the unique_ptr member needs the complete
// FileTransferManager type to delete it, and the header only declares that class.
ReconfigureWorksheetThread::~ReconfigureWorksheetThread() = default;

QString ReconfigureWorksheetThread::upload_file_name(const QString &tab_name)
{
    // Works on UTF-16 units, replacing one for one: "Sales 2024/Q1" becomes "Sales_2024_Q1.csv",
    // and an accented letter becomes "_" because only ASCII letters and digits are kept.
    QString name;
    name.reserve(tab_name.size() + 4);
    for (const QChar c : tab_name) {
        const bool keep = (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('_') ||
                          c == QLatin1Char('-') || c == QLatin1Char('.');
        name += keep ? c : QLatin1Char('_');
    }
    // Leading dots go after the replacement, so "..a b" first becomes "..a_b" and ends as
    // "a_b.csv".
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    return name + QStringLiteral(".csv");
}

void ReconfigureWorksheetThread::_run()
{
    bool uploaded = false;
    if (requires_cloud_upload) {
        // Decided before _upload runs, since a successful upload replaces conn_conf with a node
        // file and the same test would then be false. It means that an upload applies to this
        // source, not that one has succeeded.
        uploaded = conn_conf && (conn_conf->conn_type == velmoracore::VMRConn::IN_MEMORY ||
                                 conn_conf->conn_type == velmoracore::VMRConn::LOCAL_FILE);
        _upload();
        // Only an upload that ran can fail the request.
        if (uploaded && !op_result.success)
            return;
    }
    // The registry gets its own shared copies of the settings, so the new tab does not depend on
    // this task's members.
    auto eng_conf = std::make_shared<velmoracore::EngConf>(sampling_settings.create_eng_conf());
    auto settings = std::make_shared<velmoracore::SamplingSettings>(sampling_settings);
    SignalRegistry *registry = runtime_snapshot().signals;
    if (!registry)
        throw velmoracore::InternalError(QStringLiteral("No signal registry to ask for the new tab"));
    // Comes last, because conn_conf must already point at the uploaded file by now.
    registry->on_replace_sheet_pane(current_tab_id, node, conn_conf, eng_conf, settings,
                                                      existing_steps, replicate);
}

void ReconfigureWorksheetThread::_upload()
{
    using velmoracore::VMRConn;
    // A null conn_conf gets LOCAL_FILE only so that kind has a value; the test below still skips
    // the upload. On a skip op_result and conn_conf stay untouched, and _run goes on to the new
    // tab.
    const VMRConn kind = conn_conf ? conn_conf->conn_type : VMRConn::LOCAL_FILE;
    if (!conn_conf || (kind != VMRConn::IN_MEMORY && kind != VMRConn::LOCAL_FILE)) {
        logger().warning(QStringLiteral("conn_type : ") +
                         (conn_conf ? velmoracore::to_string(kind) : QStringLiteral("None")) +
                         QStringLiteral(" is not available to upload to cloud. Skipping upload"));
        return;
    }
    QString clean_up_path;
    QString file_path;
    // Called on both the normal and the throwing path. It acts only when clean_up_path is set,
    // which happens for the CSV written here and not for a local file source, so the user's own
    // file is not deleted.
    auto clean_up = [&]() {
        if (!clean_up_path.isEmpty() && QFile::exists(clean_up_path) && !QFile::remove(clean_up_path))
            throw velmoracore::IOError(QStringLiteral("Cannot delete the temporary file ") + clean_up_path);
    };
    try {
        // An in-memory frame has no file to send, so it is first written as a CSV; a local file is
        // sent from where it lies.
        if (auto *mem = dynamic_cast<velmoracore::InMemoryConnConf *>(conn_conf.get())) {
            const QString folder = velmoracore::ensure_temp_dir();
            const QString path = QDir(folder).filePath(upload_file_name(current_tab_name));
            // The cleaned name cannot leave the folder; checked all the same before writing.
            if (QFileInfo(path).absolutePath() != QFileInfo(folder).absoluteFilePath())
                throw velmoracore::ValueError(QStringLiteral("The upload file would leave the temporary folder: ") + path);
            velmoracore::write_csv(mem->df, path);
            clean_up_path = path;
            file_path = path;
        } else if (auto *lf = dynamic_cast<velmoracore::LocalFileConnConf *>(conn_conf.get())) {
            file_path = lf->file_path;
        }
        // Catches a local file source with an empty path, and also a conn_conf whose conn_type
        // passed the check above but whose class matched neither cast.
        if (file_path.isEmpty())
            throw velmoracore::ValueError(QStringLiteral("file_path must not be None. file_path: ") + file_path);
        velmoracore::FileTransferDef def;
        def.src_conn_conf = std::make_shared<velmoracore::LocalFileConnConf>();
        def.src_node = nullptr;
        def.target_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>();
        def.target_node = node;
        def.src_path_list = QStringList{file_path};
        def.target_folder_path = velmoracore::CoreDef::UPLOAD_FOLDER_IN_NODE;
        // The prefix is the folder of the source: for "/data/in/sales.csv" it is "/data/in".
        def.src_path_prefix_to_cut = QFileInfo(file_path).path();
        def.skip_if_not_changed = false;
        file_transfer_mgr = std::make_unique<velmoracore::FileTransferManager>(def);
        // The transfer starts only when this step succeeds. Otherwise its failure stays in
        // op_result, where _run finds it and stops before asking for a new tab.
        op_result = file_transfer_mgr->get_ready();
        if (op_result.success) {
            op_result = file_transfer_mgr->transfer();
            // A failed transfer leaves the source as it was (no path, no new connection).
            if (op_result.success) {
                // Read only after a successful transfer. One source path was given, so the first
                // entry is taken as its target.
                const auto &status = file_transfer_mgr->handler.target_file_status_list;
                if (status.isEmpty())
                    throw velmoracore::ValueError(QStringLiteral("The transfer reported no target file"));
                upload_node_file_path = status.first().file_path;
                // From here on the task describes the node's copy; file_path still holds the local
                // path for the log line below.
                conn_conf = std::make_shared<velmoracore::NodeFileConnConf>(*upload_node_file_path);
                logger().debug(QStringLiteral("Upload local file : ") + file_path + QStringLiteral(" to node  (") +
                               *upload_node_file_path + QStringLiteral(") finished."));
            }
        }
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
}

} // namespace velmora
