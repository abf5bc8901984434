/*
 * Exports a worksheet to a spreadsheet file and imports changes from one, each working on a
 * snapshot taken in its constructor. Both runs go through run_until_stopped with op_result, and
 * both hand the task's stop token to the long work.
 */
#include "worksheet/sheet_pane_jobs/xl_export_thread.h"

#include "core/base/atomic_file.h"
#include "core/base/file_path_util.h"
#include "core/data/step_stop.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane_jobs/worksheet_snapshot.h"

#include <QFile>

namespace velmora {

XLExportThread::XLExportThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                               QString export_file_path_, std::optional<QString> sampling_technique_,
                               std::optional<qint64> sample_size_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(worksheet_snapshot(wsm_)), export_file_path(std::move(export_file_path_)),
      sampling_technique(std::move(sampling_technique_)), sample_size(sample_size_)
{
}

void XLExportThread::_run()
{
    run_until_stopped(op_result, [&] {
        const velmoracore::WriteStop stop{stop_token(*this), {}};
        // An unset sampling technique is passed as an empty string, while an unset sample size
        // stays an empty optional.
        op_result = wsm->export_to_xl(export_file_path, sampling_technique.value_or(QString()), sample_size, true, &stop);
    });
}

XLImportThread::XLImportThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                               QString import_file_path_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(worksheet_snapshot(wsm_)), import_file_path(std::move(import_file_path_))
{
}

void XLImportThread::_run()
{
    // Made outside the lambda because both branches use it: the text branch asks it once, the
    // spreadsheet branch passes it on.
    const auto stop = stop_token(*this);
    run_until_stopped(op_result, [&] {
        // A ".dp" file is taken as plain text and does not go through import_from_xl.
        if (velmoracore::FilePathUtil::has_extension(import_file_path, QStringLiteral(".dp"))) {
            QFile f(import_file_path);
            if (!f.open(QIODevice::ReadOnly)) {
                op_result = velmoracore::OPResult::fail(QStringLiteral("Could not read ") + import_file_path +
                                                        QStringLiteral(": ") + f.errorString());
                return;
            }
            // Windows line ends become single newlines, so "a\r\nb" is kept as "a\nb".
            QString text = QString::fromUtf8(f.readAll()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            // Asked after the read and before the text is stored, so an import stopped during the
            // read leaves dp_content unset.
            if (stop())
                throw velmoracore::StepStopped();
            dp_content = std::move(text);
            return;
        }
        // All three are kept whatever the outcome: a refusal still brings its notes.
        velmoracore::WorksheetManager::XLImportResult r = wsm->import_from_xl(import_file_path, stop);
        dp_content = r.changes;
        dp_err_warning = r.errors_and_warnings;
        op_result = r.op_result;
    });
}

} // namespace velmora
