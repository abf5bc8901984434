#pragma once

#include "app/job_base/vmr_thread.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "core/base/records_fwd.h"

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Writes the worksheet file to a local file or a Cloud Worker file, with or without data,
// off the UI thread, from a copy taken when the task is made (comments and steps added during
// the save stay out of the file). The tab records the new location when the task succeeded; a
// stopped save leaves the file as it was.
class SaveWSThread : public VMRThread, public CancellableTask {
    Q_OBJECT
public:
    SaveWSThread(QObject *parent, std::shared_ptr<velmoracore::WorksheetManager> wsm, velmoracore::ConnConfPtr conn_conf,
                 bool include_data = true);

    std::shared_ptr<velmoracore::WorksheetManager> wsm;
    velmoracore::ConnConfPtr conn_conf;
    bool include_data = true;

protected:
    void _run() override;
};

} // namespace velmora
