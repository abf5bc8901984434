#include "worksheet/sheet_pane_jobs/xl_export_thread.h"

#include "core/data/worksheet_manager.h"

namespace velmora {

XLExportThread::XLExportThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                               QString export_file_path_, std::optional<QString> sampling_technique_,
                               std::optional<qint64> sample_size_, const std::optional<QString> &success_msg,
                               const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), wsm(std::move(wsm_)), export_file_path(std::move(export_file_path_)),
      sampling_technique(std::move(sampling_technique_)), sample_size(sample_size_)
{
}

void XLExportThread::_run()
{
    op_result = wsm->export_to_xl(export_file_path, sampling_technique.value_or(QString()), sample_size, true);
}

} // namespace velmora
