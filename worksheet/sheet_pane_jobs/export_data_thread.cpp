/*
 * Exports a worksheet's data, either to a local file written here or through a request to its
 * Cloud Worker. The type of the output connection picks the way, and an input connection turns the
 * task into applying a step list to that source. The local way picks a writer by file extension
 * and can be stopped during the write; the worker's way polls the Cancel while it waits. Both
 * leave the outcome in op_result and mark a stop in stopped.
 */
#include "worksheet/sheet_pane_jobs/export_data_thread.h"

#include "core/base/atomic_file.h"
#include "core/base/file_path_util.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/step_secrets.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane_jobs/worksheet_snapshot.h"

namespace velmora {

// wsm holds what worksheet_snapshot returns, taken while the task is constructed, and not the
// manager passed in.
ExportDataThread::ExportDataThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                   velmoracore::ConnConfPtr output_conn_conf_, velmoracore::ConnConfPtr input_conn_conf_,
                                   velmoracore::EngConfPtr node_eng_conf_, std::optional<velmoracore::StepList> step_list_,
                                   const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(worksheet_snapshot(wsm_)), output_conn_conf(std::move(output_conn_conf_)),
      input_conn_conf(std::move(input_conn_conf_)), node_eng_conf(std::move(node_eng_conf_)),
      step_list(std::move(step_list_))
{
}

void ExportDataThread::_run()
{
    using velmoracore::FilePathUtil;
    const bool apply_steps_operation = input_conn_conf != nullptr;
    // A null output connection fails this cast as well and goes on to the worker request.
    if (const auto *out = dynamic_cast<const velmoracore::LocalFileConnConf *>(output_conn_conf.get())) {
        if (apply_steps_operation) {
            if (!dynamic_cast<const velmoracore::LocalFileConnConf *>(input_conn_conf.get()))
                throw velmoracore::ValueError(
                    QStringLiteral("If output is local file for apply steps, input must be local file too"));
            throw velmoracore::NotImplementedError(QString());
        }
        const QString &path = out->file_path;
        // Stays empty if no extension matches, which is how an unsupported file type is recognised
        // further down.
        std::optional<velmoracore::OPResult> wrote;
        // The writers get a pointer to this object, so it is declared outside the body and lives
        // until the write is over.
        const velmoracore::WriteStop stop{stop_token(*this), {}};
        run_until_stopped(op_result, [&] {
            if (FilePathUtil::has_extension(path, QStringLiteral(".csv")))
                wrote = wsm->export_to_csv(path, &stop);
            else if (FilePathUtil::has_extension(path, QStringLiteral(".xlsx")))
                wrote = wsm->export_to_xl(path, {}, std::nullopt, false, &stop);
            else if (FilePathUtil::has_extension(path, QStringLiteral(".json")))
                wrote = wsm->export_to_json(path, &stop);
        });
        // This test has to come before the one on wrote: a stopped write leaves wrote empty too
        // and would be reported as an unsupported file type.
        if (stopped)
            return;
        if (wrote) {
            // The task's own success text, with what the file could not hold.
            if (!wrote->warnings.isEmpty()) {
                op_result = velmoracore::OPResult({.success = true, .msg = success_msg});
                op_result.warnings = wrote->warnings;
            }
        } else
            // A refusal of what was asked, not a fault: its reason is the message, with no trace.
            op_result = velmoracore::OPResult::fail(
                QStringLiteral("Exporting to file type not implemented: ") + path +
                    QStringLiteral(" (a local export writes CSV, Excel and JSON files; a Cloud Worker writes Parquet)"),
                std::nullopt, true);
        return;
    }
    // From here on the worker does the export. The request carries only what is set: steps and
    // source for applying steps, and the output connection and engine settings if they are given.
    velmoracore::ExportDataRequest request;
    if (apply_steps_operation) {
        // Applying steps needs the list itself; an absent list is an error, while an empty one
        // passes this test.
        if (!step_list)
            throw velmoracore::ValueError(QStringLiteral("Step list is required for Apply Steps operation"));
        request.step_dict_list = velmoracore::steps_to_wire(*step_list);
        // The stored secrets are joined to the connection before it is turned into the form sent
        // to the worker.
        request.source_conn_conf = velmoracore::worker_dict_of(*velmoracore::with_stored_secrets(input_conn_conf));
    }
    if (output_conn_conf)
        request.conn_conf = velmoracore::worker_dict_of(*velmoracore::with_stored_secrets(output_conn_conf));
    if (node_eng_conf)
        request.eng_conf = node_eng_conf->to_dict();
    // The Cancel stops the export on the worker, which says what it stopped.
    op_result = wsm->api_manager->get_op_result(wsm->client(), request, [this] { return cancel_requested.load(); });
    // A Cancel that comes too late to prevent a success does not count as a stop, so the finished
    // export is reported as such. Only a failed result after a Cancel marks the task as stopped,
    // and its message is kept as the worker's word on it.
    if (cancel_requested && !op_result.success) {
        stopped = true;
        stop_said = op_result.msg;
    }
}

} // namespace velmora
