#pragma once

#include "app/job_base/vmr_thread.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "core/base/records_fwd.h"
#include "core/data/step.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Writes the worksheet's rows to a local CSV, Excel or JSON file (picked by the ending, in
// any letter case), or has the Cloud Worker export them, or apply the steps to another
// source and save that, to the output connection. A stopped local write leaves the file as it
// was.
class ExportDataThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    ExportDataThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm,
                     velmoracore::ConnConfPtr output_conn_conf, velmoracore::ConnConfPtr input_conn_conf = nullptr,
                     velmoracore::EngConfPtr node_eng_conf = nullptr,
                     std::optional<velmoracore::StepList> step_list = std::nullopt,
                     const std::optional<QString> &success_msg = std::nullopt,
                     const std::optional<QString> &error_msg = std::nullopt);

    // The worksheet as it stood when the task was made (worksheet_snapshot).
    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::ConnConfPtr output_conn_conf;
    velmoracore::ConnConfPtr input_conn_conf;
    velmoracore::EngConfPtr node_eng_conf;
    std::optional<velmoracore::StepList> step_list;

protected:
    void _run() override;
};

} // namespace velmora
